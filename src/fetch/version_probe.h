#pragma once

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
[[nodiscard]] int UPDATE_GetVersion(const UpdateRequest *pstRequest, const char *pszRemoteName,
                                    char *pszHead, char *pszCompatList);
