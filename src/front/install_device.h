#pragma once

#include "install/install.h"

// The installation driver wired to the device: its fixed places in /tmp, the
// operations of the other subsystems, and the build's settings and the board
// the worker hands over. It is the driver's InstallEnv form of the same
// name; without a board there is nothing to install onto and it returns -1.

[[nodiscard]] int UPDATE_InstallPackage(const BuildSettings *pstSettings,
                                        const FlashProfile *pstProfile, InstallContext *pstCtx);
