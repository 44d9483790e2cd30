#pragma once

#include "install/single_image.h"

// The single-image run wired to the device: images in /tmp, the device's own
// flash tools through the image writer, the applications stopped once per
// process.

// UPDATE_LoadSingleImageAt on the device for the board of pstProfile: -1
// without a board, and UPDATE_SIGNATURE_REFUSED where only signed packages
// may install (a single image carries no signature).
[[nodiscard]] int UPDATE_LoadSingleImage(const FlashProfile *pstProfile,
                                         const UpdateRequest *pstRequest);
