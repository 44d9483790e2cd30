#include "install/install.h"

// Placeholder until the installation driver is built: nothing is written, so
// the run must fail rather than report components installed.
int UPDATE_InstallPackage(InstallContext *pstContext)
{
    (void)pstContext;
    return -1;
}
