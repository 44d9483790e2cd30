#include "package/package_format.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <unistd.h>

#include "base/io.h"
#include "base/report.h"
#include "base/unique_fd.h"
#include "package/check_pass.h"
#include "package/crc.h"

namespace {

struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};

// The page size of every board and host we run on; the buffer starts on
// such a boundary.
constexpr size_t kPieceAlign = 4096;

// One end of a sub-image range: where the check notes the running CRC.
struct RangeCut {
    uint64_t ullAt;
    uint32_t ulSlot;
    bool bEnd;
};

// The ends of every range the CRC covers, in file order. A range that starts
// inside the header is not covered and gets no digest; one that reaches past
// the end of the file keeps its end uncut and so stays invalid.
struct RangeCuts {
    std::unique_ptr<RangeCut, FreeDeleter> cuts;
    size_t ulCount = 0;
    size_t ulNext = 0;
    RangeDigest *pstDigests = nullptr;
    // Which ends each digest has; both make it valid.
    std::unique_ptr<unsigned char, FreeDeleter> ends;
};

bool PrepareCuts(UniqueFileStruct *pstTable, RangeCuts *pstCuts)
{
    if (pstTable == nullptr || !*pstTable) {
        return true;
    }
    pstCuts->pstDigests = pstTable->resetDigests();
    if (pstCuts->pstDigests == nullptr) {
        return false;
    }
    const uint32_t ulEntries = pstTable->count();
    pstCuts->cuts.reset(static_cast<RangeCut *>(calloc(2 * static_cast<size_t>(ulEntries),
                                                       sizeof(RangeCut))));
    pstCuts->ends.reset(static_cast<unsigned char *>(calloc(ulEntries, 1)));
    if (!pstCuts->cuts || !pstCuts->ends) {
        return false;
    }
    RangeCut *pstCut = pstCuts->cuts.get();
    size_t n = 0;
    for (uint32_t i = 0; i < ulEntries; ++i) {
        const SubImageEntry &stEntry = pstTable->get()[i];
        if (stEntry.FileLength == 0 || stEntry.FileOffset < PACKAGE_BODY_OFFSET) {
            continue;
        }
        pstCut[n++] = RangeCut{stEntry.FileOffset, i, false};
        pstCut[n++] = RangeCut{static_cast<uint64_t>(stEntry.FileOffset) + stEntry.FileLength, i,
                               true};
    }
    std::sort(pstCut, pstCut + n,
              [](const RangeCut &a, const RangeCut &b) { return a.ullAt < b.ullAt; });
    pstCuts->ulCount = n;
    return true;
}

void NoteCut(RangeCuts *pstCuts, const RangeCut &stCut, uint32_t uiCrc)
{
    RangeDigest &stDigest = pstCuts->pstDigests[stCut.ulSlot];
    unsigned char &ucEnds = pstCuts->ends.get()[stCut.ulSlot];
    if (stCut.bEnd) {
        stDigest.uiEndCrc = uiCrc;
        ucEnds |= 2;
    } else {
        stDigest.uiStartCrc = uiCrc;
        ucEnds |= 1;
    }
}

// Folds a piece that starts at ullPos into the CRC, noting the CRC at every
// range end that falls inside it or at its end.
uint32_t FoldPiece(RangeCuts *pstCuts, uint32_t uiCrc, uint64_t ullPos,
                   const unsigned char *pucData, size_t ulLen)
{
    size_t ulDone = 0;
    const RangeCut *pstCut = pstCuts->cuts.get();
    while (pstCuts->ulNext < pstCuts->ulCount &&
           pstCut[pstCuts->ulNext].ullAt <= ullPos + ulLen) {
        const RangeCut &stCut = pstCut[pstCuts->ulNext++];
        size_t ulTo = static_cast<size_t>(stCut.ullAt - ullPos);
        uiCrc = FUNC_CrcMpeg2(uiCrc, pucData + ulDone, ulTo - ulDone);
        ulDone = ulTo;
        NoteCut(pstCuts, stCut, uiCrc);
    }
    return FUNC_CrcMpeg2(uiCrc, pucData + ulDone, ulLen - ulDone);
}

void InvalidateDigests(UniqueFileStruct *pstTable)
{
    if (pstTable != nullptr) {
        (void)pstTable->resetDigests();
    }
}

} // namespace

bool FUNC_AddPackageSink(PackagePass *pstPass, const PackageSink &stSink)
{
    if (pstPass->iSinks >= PACKAGE_PASS_SINKS) {
        return false;
    }
    pstPass->astSinks[pstPass->iSinks++] = stSink;
    return true;
}

int UPDATE_CountCrcPass(int fd, PackagePass *pstPass, uint32_t *puCrc)
{
    // One buffer for the whole check: a package never sits in memory whole.
    // It starts on a page boundary like the cached pages the kernel copies
    // from: a buffer 16 bytes past one, where malloc puts a block of this
    // size, made that copy five times slower on our x86 build host.
    void *pvBuf = nullptr;
    if (posix_memalign(&pvBuf, kPieceAlign, PACKAGE_PIECE_SIZE) != 0) {
        UPDATE_REPORT_CONSOLE("malloc head memery failed!\n");
        return -1;
    }
    std::unique_ptr<unsigned char, FreeDeleter> buf(static_cast<unsigned char *>(pvBuf));
    memset(buf.get(), 0, PACKAGE_PIECE_SIZE);
    UniqueFileStruct *pstTable = pstPass != nullptr ? pstPass->pstTable : nullptr;
    RangeCuts stCuts;
    if (!PrepareCuts(pstTable, &stCuts)) {
        InvalidateDigests(pstTable);
        UPDATE_REPORT_CONSOLE("malloc head memery failed!\n");
        return -1;
    }
    if (lseek(fd, PACKAGE_BODY_OFFSET, SEEK_SET) < 0) {
        UPDATE_REPORT_CONSOLE("lseek packet file failed!\n");
        return -1;
    }
    // The body is read once from start to end: let the kernel read ahead
    // further. Only a hint; the check reads the same either way.
    (void)posix_fadvise(fd, PACKAGE_BODY_OFFSET, 0, POSIX_FADV_SEQUENTIAL);
    uint32_t uiCrc = UPDATE_CRC_MPEG2_INIT;
    uint64_t ullPos = PACKAGE_BODY_OFFSET;
    for (;;) {
        ssize_t lRead = FUNC_ReadFull(fd, buf.get(), PACKAGE_PIECE_SIZE);
        if (lRead < 0) {
            InvalidateDigests(pstTable);
            UPDATE_REPORT_CONSOLE("read head file failed!\n");
            return -1;
        }
        size_t ulRead = static_cast<size_t>(lRead);
        if (stCuts.ulCount != 0) {
            uiCrc = FoldPiece(&stCuts, uiCrc, ullPos, buf.get(), ulRead);
        } else {
            uiCrc = FUNC_CrcMpeg2(uiCrc, buf.get(), ulRead);
        }
        if (ulRead == 0) {
            break;
        }
        for (int i = 0; pstPass != nullptr && i < pstPass->iSinks; ++i) {
            const PackageSink &stSink = pstPass->astSinks[i];
            stSink.pfnFeed(stSink.pvSink, ullPos, buf.get(), ulRead);
        }
        ullPos += ulRead;
    }
    for (uint32_t i = 0; stCuts.pstDigests != nullptr && i < pstTable->count(); ++i) {
        stCuts.pstDigests[i].bValid = stCuts.ends.get()[i] == 3;
    }
    *puCrc = uiCrc;
    return 0;
}

int UPDATE_CountCrc(int fd, uint32_t *puCrc)
{
    return UPDATE_CountCrcPass(fd, nullptr, puCrc);
}

int UPDATE_CheckCrcPass(uint32_t uiCrcSum, const char *pszBinFile, PackagePass *pstPass)
{
    UniqueFileStruct *pstTable = pstPass != nullptr ? pstPass->pstTable : nullptr;
    InvalidateDigests(pstTable);
    UniqueFd fd(open(pszBinFile, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        UPDATE_REPORT_LOG("open file %s failed!\n", pszBinFile);
        return -1;
    }
    uint32_t uiCrc = 0;
    if (UPDATE_CountCrcPass(fd.get(), pstPass, &uiCrc) != 0) {
        fd.reset();
        UPDATE_REPORT_LOG("Count crc failed!\n");
        return -1;
    }
    fd.reset();
    UPDATE_REPORT_LOG("Read head crc: %u, count file crc: %u.\n", uiCrcSum, uiCrc);
    if (uiCrc != uiCrcSum) {
        // Digests of bytes that are not the package's: nothing may be
        // compared with them.
        InvalidateDigests(pstTable);
        return -1;
    }
    return 0;
}

int UPDATE_CheckCrc(uint32_t uiCrcSum, const char *pszBinFile)
{
    return UPDATE_CheckCrcPass(uiCrcSum, pszBinFile, nullptr);
}

int UPDATE_CheckCrcTable(uint32_t uiCrcSum, const char *pszBinFile, UniqueFileStruct *pstTable)
{
    PackagePass stPass = {};
    stPass.pstTable = pstTable;
    return UPDATE_CheckCrcPass(uiCrcSum, pszBinFile, &stPass);
}

int FUNC_DigestFileRange(const char *pszFile, uint32_t ulOffset, uint32_t ulLength,
                         RangeDigest *pstDigest)
{
    *pstDigest = RangeDigest{UPDATE_CRC_MPEG2_INIT, UPDATE_CRC_MPEG2_INIT, false};
    UniqueFd fd(open(pszFile, O_RDONLY | O_CLOEXEC));
    UniqueBuffer buf(PACKAGE_PIECE_SIZE);
    if (!fd || !buf) {
        return -1;
    }
    uint32_t uiCrc = UPDATE_CRC_MPEG2_INIT;
    uint64_t ullDone = 0;
    while (ullDone < ulLength) {
        size_t ulWant = static_cast<size_t>(
            std::min<uint64_t>(PACKAGE_PIECE_SIZE, static_cast<uint64_t>(ulLength) - ullDone));
        ssize_t lRead = FUNC_PreadFull(fd.get(), buf.get(), ulWant,
                                       static_cast<off_t>(ulOffset + ullDone));
        if (lRead <= 0) {
            return -1;
        }
        uiCrc = FUNC_CrcMpeg2(uiCrc, buf.get(), static_cast<size_t>(lRead));
        ullDone += static_cast<uint64_t>(lRead);
    }
    pstDigest->uiEndCrc = uiCrc;
    pstDigest->bValid = true;
    return 0;
}
