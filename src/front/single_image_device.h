#pragma once

#include "base/build_settings.h"
#include "install/single_image.h"

// The single-image run wired to the device: images in /tmp, the device's own
// flash tools through the image writer, the applications stopped once per
// process.

// UPDATE_LoadSingleImageAt on the device for the board of pstProfile, its
// boot partition marked in pstGuard: -1 without a board, settings or guard,
// and UPDATE_SIGNATURE_REFUSED where the settings' policy lets only signed
// packages install (a single image carries no signature).
[[nodiscard]] int UPDATE_LoadSingleImage(const BuildSettings *pstSettings,
                                         const FlashProfile *pstProfile, BootGuard *pstGuard,
                                         const UpdateRequest *pstRequest, Failure *pstFailure);
