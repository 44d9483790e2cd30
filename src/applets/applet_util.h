#pragma once

#include <cstddef>
#include <sys/types.h>

#include "base/unique_fd.h"

// Fail-and-exit helpers shared by the flash applets. An applet runs as a
// child of the partition writer, which looks at the exit status alone, so
// every failure writes one "update: " message to standard error and ends the
// process at once with status 1. Library and worker code never uses these.

// Writes "update: " and the formatted text plus a line end to standard error
// and exits with status 1.
[[noreturn]] void APPLET_Fail(const char *pszFmt, ...) __attribute__((format(printf, 1, 2)));

// Opens the path (always close-on-exec); failure: "can't open '%s' (error %s)".
[[nodiscard]] int APPLET_OpenOrExit(const char *pszPath, int iFlags);

// Seeks to an absolute offset; failure: "lseek(%lu) (error %s)".
void APPLET_SeekOrExit(int iFd, unsigned long ulOffset);

// Reads exactly ulCount bytes, repeating partial and interrupted reads; end of
// file or an error first: "short read". A count of 0 reads nothing.
void APPLET_ReadExactOrExit(int iFd, void *pBuf, size_t ulCount);

// Writes ulCount bytes, repeating partial and interrupted writes. Returns the
// bytes written, or the failing write's result when nothing was written.
[[nodiscard]] ssize_t APPLET_WriteFull(int iFd, const void *pBuf, size_t ulCount);

// Issues the request; failure: "ioctl %#x failed (error %s)". Returns the
// request's (non-negative) result.
int APPLET_IoctlOrExit(int iFd, unsigned long ulRequest, void *pArg);

// Allocates ulSize bytes; failure: "out-of-memory".
[[nodiscard]] UniqueBuffer APPLET_AllocOrExit(size_t ulSize);
