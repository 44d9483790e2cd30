#pragma once

// The flashcp applet: erases the erase blocks a byte range of a file will
// occupy on an MTD device, writes the range and reads it back to verify it.
// argv[0] is the applet's own name. Returns 0; every failure exits with 1.
int flashcp(int argc, char **argv);
