// Preloaded into the download benchmark's own transfer for one of its rows
// only: the write callback's pause returns at once, so that the row shows
// what the transfer costs without it.

#include <unistd.h>

extern "C" int usleep(useconds_t) // NOLINT: stands in for the C library's
{
    return 0;
}
