// The slave board's kernel, program and boot loader, written after the
// master's images of a pass from the same package, on boards whose partition
// map has partitions for them: the slave rows of the pass's write table.

#include "install/install.h"

int UPDATE_WriteSlaveImagesAt(const InstallEnv *pstEnv, const InstallContext *pstCtx)
{
    // Every slave write stops the pass when it fails: nothing is deferred.
    Failure stDeferred = {};
    return install::RunPassWrites(pstEnv, pstCtx, g_astInstallWrites + INSTALL_WRITE_FIRST_SLAVE,
                                  INSTALL_WRITE_COUNT - INSTALL_WRITE_FIRST_SLAVE, &stDeferred);
}
