#pragma once

#include <cstddef>
#include <cstdint>

#include "package/package_format.h"

// The one read of a package that its CRC check makes. Besides the package
// CRC it serves every consumer of the same bytes in the same pass: the
// digests of the sub-image ranges (kept in the table) and any sink added
// here, each fed every piece in file order. A package is read once per
// check however many of them there are.

struct PackageSink {
    // One piece of the package at its absolute offset.
    void (*pfnFeed)(void *pvSink, uint64_t ullOffset, const unsigned char *pucData, size_t ulLen);
    void *pvSink;
};

enum { PACKAGE_PASS_SINKS = 4 };

struct PackagePass {
    UniqueFileStruct *pstTable; // when set, its range digests are taken
    PackageSink astSinks[PACKAGE_PASS_SINKS];
    int iSinks;
};

// Adds a sink; false when the pass has no room for another.
[[nodiscard]] bool FUNC_AddPackageSink(PackagePass *pstPass, const PackageSink &stSink);

// UPDATE_CountCrc with the pass's consumers fed from the same read. The
// table's digests are valid only after a read that reached the end of the
// file; a failure leaves them all invalid.
[[nodiscard]] int UPDATE_CountCrcPass(int fd, PackagePass *pstPass, uint32_t *puCrc);

// UPDATE_CheckCrc with the pass: the same reports and results. After a
// mismatch the table's digests are invalid as well.
[[nodiscard]] int UPDATE_CheckCrcPass(uint32_t uiCrcSum, const char *pszBinFile,
                                      PackagePass *pstPass);
