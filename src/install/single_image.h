#pragma once

#include "front/cmdline.h"

// The diagnostic single-image run ("-debug"): one raw component image,
// fetched on its own and written to its partition without package, version
// check or CRC.

// 0 when the image was written; -1 for an unsupported selection or a failed
// fetch; otherwise the writer's failure code.
[[nodiscard]] int UPDATE_LoadSingleImage(const UpdateRequest *pstRequest);
