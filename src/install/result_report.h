#pragma once

#include <cstdint>

#include "base/request.h"
#include "flash/board_profile.h"

// The closing lines of a successful run: which components were updated.

namespace install {

// Reports "update all success!" when the selection holds exactly the board's
// members of the "all" group, otherwise one "update %s success!" line per
// selected component that has a name. A run that may hand over (bit 0x040,
// every run started without "-loop") reports nothing: the package's own
// updater reports for it.
void ShowResultFor(const UpdateRequest *pstRequest, uint32_t ulSupportMask);

} // namespace install

// The same on the board of pstProfile. Without a profile there is no group
// to compare with, and each selected component is reported.
void UPDATE_ShowResult(const FlashProfile *pstProfile, const UpdateRequest *pstRequest);
