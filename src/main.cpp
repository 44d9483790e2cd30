// Process entry: the applet table picks flashcp or flash_eraseall by the
// first argument; every other command line goes to the update entry.
#include "front/entry.h"

int main(int argc, char **argv)
{
    return front::ProcessEntry(argc, argv);
}
