#pragma once

// Dispatches the first argument through the applet table; everything else
// reaches UPDATE_Main. Returns the process exit status.
int UPDATE_ProcessEntry(int argc, char **argv);

// The update entry.
int UPDATE_Main(int argc, char **argv);
