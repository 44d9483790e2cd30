#pragma once

#include <cstddef>
#include <mtd/mtd-user.h>
#include <sys/types.h>

#include "base/unique_fd.h"

// Fail-and-exit helpers shared by the flash applets. An applet runs as a
// child of the partition writer, which looks at the exit status alone, so
// every failure writes one "update: " message to standard error and ends the
// process at once with status 1. Library and worker code never uses these.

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

namespace applets {

// Writes "update: " and the formatted text plus a line end to standard error
// and exits with status 1.
[[noreturn]] void Fail(const char *pszFmt, ...) __attribute__((format(printf, 1, 2)));

// Refuses, before anything is erased, a device whose geometry no erase loop
// can work with: an erase size of 0 (the loop would never advance, or divide
// by it), a size of 0 (the progress divides by it) or a size that is not a
// whole number of erase blocks (the last erase would run past the end after
// all others were done). Failure: "%s reports an erase size of 0", "%s
// reports a size of 0" or "%s: size 0x%x is not a multiple of the erase size
// 0x%x".
void CheckGeometryOrExit(const char *pszDev, const struct mtd_info_user *pstInfo);

} // namespace applets
