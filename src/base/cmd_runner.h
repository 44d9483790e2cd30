#pragma once

// Running other programs: through the shell for command lines that need its
// features, or directly on an argument vector for the flash tools, so that a
// failing or killed child is seen precisely.

// Limits of a command text run without a shell.
enum {
    CMD_TEXT_MAX = 511,  // characters of the whole text
    CMD_WORD_MAX = 30,   // words
    CMD_WORD_SIZE = 64,  // bytes per word slot (63 characters)
};

// Runs the text with system(). 0, the shell's non-zero exit status, or -1
// when system() failed or the shell was ended by a signal.
int FUNC_SystemCmd(const char *pszCmd);

// Splits the text at blanks and tabs (no quoting) and runs the first word as
// a program path with the rest as arguments. -1 for a text or word over the
// limits; otherwise the result of FUNC_ExecArgv.
int FUNC_ExecCmd(const char *pszCmd);

// Runs argv[0] with argv (null-terminated) and waits for it: its exit status,
// -1 when it was killed by a signal or the wait failed, the negative vfork
// result when no child could be made. A program that cannot be started ends
// its child with status 1.
int FUNC_ExecArgv(char *const argv[]);
