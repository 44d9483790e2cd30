#pragma once

#include <cstddef>
#include <cstdint>

#include "package/package_format.h"

// Sub-images as files of their own (the package's updater, the OEM archive)
// and the two checks on where a package lies.

// Where a fetched package is kept; a package there is never copied again.
#define UPDATE_LOCAL_PACKAGE "/tmp/Program.bin"
// The file name that ends a package path; what stands before it is the
// package's home directory.
#define UPDATE_PACKAGE_NAME "Program.bin"

// Writes ulLength bytes of the package from ulOffset on into a new file at
// pszUnpackFileName (created or truncated, mode 0777 before the umask). Stops
// early, successfully, at the end of the package. 0 or -1; an output file
// opened before a failure stays with what was written.
[[nodiscard]] int UPDATE_UnpackFile(const char *pszBinFile, uint32_t ulOffset, uint32_t ulLength,
                                    const char *pszUnpackFileName);

// Where a sub-image is extracted from in a run that read its package once:
// the package kept open, and the digest that read took of the range.
struct VerifiedRange {
    int iBinFd;
    const RangeDigest *pstDigest;
};

namespace package {

// Writes the range (ulOffset, ulLength) of the package open at
// pstFrom->iBinFd into a new file at pszOut as UPDATE_UnpackFile does
// (same reports), hashing the bytes as they are copied, and keeps the file
// only when they are what the check read. 0; -1 (reported); or
// UPDATE_PACKAGE_CHANGED when the bytes are not the checked ones (the file
// is emptied and removed, and reported): nothing of it may be run or used.
[[nodiscard]] int ExtractVerified(const VerifiedRange *pstFrom, const char *pszBinFile,
                                  uint32_t ulOffset, uint32_t ulLength, const char *pszOut);

// Copies the whole package open at iBinFd into a new file at pszOut (mode
// 0600), for a second stage that takes it from there: from the descriptor
// the check read, never by the package's name. 0, or -1 (logged; the copy
// is removed; errno says why).
[[nodiscard]] int CopyOpenPackage(int iBinFd, const char *pszBinFile, const char *pszOut);

// Takes the read lease on the package open at iBinFd (base/file_lease.h)
// before its check. 0, also when the file system offers no lease (logged:
// the ranges are then read again before each erase); UPDATE_PACKAGE_CHANGED
// (reported) when another process has it open for writing.
[[nodiscard]] int HoldLease(int iBinFd, const char *pszBinFile);

// Gives the package open at iBinFd (checked, under its lease) a name in the
// private directory, "Program.bin" there, into pszOut (cap bytes): every
// later step (the flash tools, a second stage) is handed that name, never
// the package's own, which its owner or another root process could rename
// another file over. A hard link of the open file costs nothing; a package
// on another file system (or one that cannot be linked) is copied from the
// descriptor, which costs its size in RAM. A package that already has that
// name (a second stage's) keeps it. 0; KEEP_NO_ROOM (logged, the part of
// the copy removed) when only the copy failed for want of room in the
// private directory's file system; or -1 (reported).
enum { KEEP_NO_ROOM = 1 };
[[nodiscard]] int KeepPrivately(int iBinFd, const char *pszBinFile, char *pszOut, size_t cap);

} // namespace package

// 1 when the path lies on tmpfs or ramfs, 0 otherwise (also when unknown).
[[nodiscard]] int UPDATE_IsRamFs(const char *pszPath);

namespace package {

// 1 when the package must be copied into RAM before installation: it is not
// pszLocalPackage itself and does not lie on a RAM filesystem.
[[nodiscard]] int NeedRelocate(const char *pszBinFile, const char *pszLocalPackage);

} // namespace package

// package::NeedRelocate against /tmp/Program.bin.
[[nodiscard]] int UPDATE_NeedRelocate(const char *pszBinFile);

// The package's home directory: the text in front of the first
// "Program.bin" of the path, "." when nothing stands there. 0 or -1.
[[nodiscard]] int UPDATE_GetBinDir(const char *pszBinFile, char *pszDir, size_t ulCap);
