#pragma once

#include "install/install.h"

// The installation driver wired to the device: its fixed places in /tmp, the
// operations of the other subsystems, and the build's settings and the board
// the worker hands over. Each call is the driver's InstallEnv form of the
// same name; without a board there is nothing to install onto and each
// returns -1.

namespace front {

// The device's paths and operations.
const InstallPaths *DefaultInstallPaths(void);
const InstallOps *DefaultInstallOps(void);

} // namespace front

[[nodiscard]] int UPDATE_InstallPackage(const BuildSettings *pstSettings,
                                        const FlashProfile *pstProfile, InstallContext *pstCtx);
[[nodiscard]] int UPDATE_InstallComponent(const BuildSettings *pstSettings,
                                          const FlashProfile *pstProfile, InstallContext *pstCtx);
[[nodiscard]] int UPDATE_WriteComponents(const BuildSettings *pstSettings,
                                         const FlashProfile *pstProfile, InstallContext *pstCtx,
                                         PackageLink *pstLink);
[[nodiscard]] int UPDATE_WriteSlaveImages(const BuildSettings *pstSettings,
                                          const FlashProfile *pstProfile,
                                          const InstallContext *pstCtx);
