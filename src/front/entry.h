#pragma once

// The process entry: the first argument picks a job through the applet
// table; every command line that names no applet reaches UPDATE_Main.

// An applet entry: argv[0] holds the applet's own name; the result becomes
// the process exit status.
typedef int (*UPDATE_APPLET_FN)(int argc, char **argv);

typedef struct {
    const char *pszName;
    // Null for "update": that row dispatches again on the words after it.
    UPDATE_APPLET_FN pfnEntry;
} UPDATE_APPLET_S;

// The table row whose name equals the word exactly, or null. A word that
// begins with "-" is an option, never an applet.
const UPDATE_APPLET_S *UPDATE_FindApplet(const char *pszWord);

namespace front {

// Dispatches the first argument through the applet table; everything else
// reaches UPDATE_Main. Returns the process exit status.
int ProcessEntry(int argc, char **argv);

} // namespace front

// The update entry.
int UPDATE_Main(int argc, char **argv);
