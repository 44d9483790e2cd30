#pragma once

#include "install/install.h"

// The installation driver wired to the device: its fixed places in /tmp, the
// operations of the other subsystems and the selected board. Each call is the
// driver's InstallEnv form of the same name; without a selected board there
// is nothing to install onto and each returns -1.

// The device's paths and operations.
const InstallPaths *UPDATE_DefaultInstallPaths(void);
const InstallOps *UPDATE_DefaultInstallOps(void);

[[nodiscard]] int UPDATE_InstallPackage(InstallContext *pstCtx);
[[nodiscard]] int UPDATE_InstallComponent(InstallContext *pstCtx);
[[nodiscard]] int UPDATE_WriteComponents(InstallContext *pstCtx, PackageLink *pstLink);
[[nodiscard]] int UPDATE_WriteSlaveImages(const InstallContext *pstCtx);
