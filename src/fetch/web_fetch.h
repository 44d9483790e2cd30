#pragma once

#include "base/status.h"

// The package fetch for the two web transfers: "-mycloud" (HTTP or HTTPS
// download) and "-ota" (OTA request). Each downloads the package to the
// package file at once and reports a failure in the fetch's own words. The
// package fetch calls these for TransType 5 and 6; the ...At forms take the
// status file names (the package goes to pstFiles->pszPackageFile).

namespace fetch {

// 0 when the package is in place; otherwise the download's non-zero result,
// reported as "download version failed.".
[[nodiscard]] int HttpAt(const StatusFiles *pstFiles, const char *pszUrl);

// 0 when the package is in place; otherwise the request's non-zero result,
// reported as "OTA download version failed".
[[nodiscard]] int OtaAt(const StatusFiles *pstFiles, const char *pszUrl,
                        const char *pszOtaParam);

} // namespace fetch
