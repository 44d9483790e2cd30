#pragma once

#include "base/unique_fd.h"
#include "fetch/load_bin.h"

// The first look at a package: fetch it, then read its version record and
// compatibility list as the raw leading fields of the file.

// Fetches the package (UPDATE_LoadBinFileAt) and reads the first
// PACKAGE_HEAD_SIZE bytes into pszHead and the next PACKAGE_COMPAT_SIZE bytes
// into pszCompatList; both buffers are supplied zeroed by the caller, and a
// shorter package leaves the rest of them zero. A package fetched by tftp or
// ftp is opened at the local package file, any other at the remote name.
//
// 0, the non-zero result of the fetch, or -1 when the package cannot be
// opened or read.
[[nodiscard]] int UPDATE_GetVersionAt(const FetchPaths *pstPaths, const UpdateRequest *pstRequest,
                                      const char *pszRemoteName, char *pszHead,
                                      char *pszCompatList);

namespace fetch {

// The same fetch, then the package opened where UPDATE_GetVersionAt opens it
// and handed over open, for a run that takes everything from one read of
// it. 0, the fetch's result, or -1 when it cannot be opened (reported as
// UPDATE_GetVersionAt reports it).
[[nodiscard]] int OpenPackageAt(const FetchPaths *pstPaths, const UpdateRequest *pstRequest,
                                const char *pszRemoteName, UniqueFd *pstFd);
[[nodiscard]] int OpenPackage(const UpdateRequest *pstRequest, const char *pszRemoteName,
                              UniqueFd *pstFd);

} // namespace fetch
