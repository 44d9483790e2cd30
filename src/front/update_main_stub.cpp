#include "front/entry.h"

// Placeholder until the update run control is built: nothing is installed,
// so the run must not look successful.
int UPDATE_Main(int argc, char **argv)
{
    (void)argc;
    (void)argv;
    return -1;
}
