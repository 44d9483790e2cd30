#include "package/package_format.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "base/io.h"
#include "base/report.h"
#include "base/unique_fd.h"
#include "package/check_pass.h"
#include "package/crc.h"
#include "package/range_match.h"
#include "package/sha256.h"

namespace {

// The page size of every board and host we run on; the buffer starts on
// such a boundary.
constexpr size_t kPieceAlign = 4096;

} // namespace

namespace {

// One buffer for the whole check: a package never sits in memory whole.
// It starts on a page boundary like the cached pages the kernel copies
// from: a buffer 16 bytes past one, where malloc puts a block of this
// size, made that copy five times slower on our x86 build host.
UniqueBuffer NewPieceBuffer()
{
    void *pvBuf = nullptr;
    if (posix_memalign(&pvBuf, kPieceAlign, PACKAGE_PIECE_SIZE) != 0) {
        return UniqueBuffer();
    }
    UniqueBuffer buf(static_cast<unsigned char *>(pvBuf));
    memset(buf.get(), 0, PACKAGE_PIECE_SIZE);
    return buf;
}

void FeedSinks(const CheckSink *pstSinks, size_t ulSinks, uint64_t ullOffset,
               const unsigned char *pucData, size_t ulLen)
{
    const uint64_t ullEnd = ullOffset + ulLen;
    for (size_t i = 0; i < ulSinks; ++i) {
        const CheckSink &stSink = pstSinks[i];
        if (stSink.ullFrom >= ullEnd) {
            continue;
        }
        uint64_t ullSkip = stSink.ullFrom > ullOffset ? stSink.ullFrom - ullOffset : 0;
        stSink.pfnFeed(stSink.pvCtx, ullOffset + ullSkip, pucData + ullSkip,
                       static_cast<size_t>(ulLen - ullSkip));
    }
}

// Reads from ullOffset on to the end of the file, feeding each piece; at
// explicit offsets, so that whoever else reads the descriptor meanwhile (the
// signature's look at its trailer) cannot move the pass. *pullEnd where the
// file ended.
int FeedRest(int fd, unsigned char *pucBuf, uint64_t ullOffset, const CheckSink *pstSinks,
             size_t ulSinks, uint64_t *pullEnd)
{
    for (;;) {
        ssize_t lRead =
            io::PreadFull(fd, pucBuf, PACKAGE_PIECE_SIZE, static_cast<off_t>(ullOffset));
        if (lRead < 0) {
            return CHECK_PASS_READ_FAILED;
        }
        if (lRead == 0) {
            break;
        }
        FeedSinks(pstSinks, ulSinks, ullOffset, pucBuf, static_cast<size_t>(lRead));
        ullOffset += static_cast<uint64_t>(lRead);
    }
    *pullEnd = ullOffset;
    return CHECK_PASS_OK;
}

} // namespace

int package::RunCheckPass(int fd, const CheckSink *pstSinks, size_t ulSinks)
{
    UniqueBuffer buf = NewPieceBuffer();
    if (!buf) {
        return CHECK_PASS_NO_MEMORY;
    }
    uint64_t ullStart = UINT64_MAX;
    for (size_t i = 0; i < ulSinks; ++i) {
        ullStart = std::min(ullStart, pstSinks[i].ullFrom);
    }
    if (ulSinks == 0 || lseek(fd, static_cast<off_t>(ullStart), SEEK_SET) < 0) {
        return CHECK_PASS_SEEK_FAILED;
    }
    // The package is read once from start to end: let the kernel read ahead
    // further. Only a hint; the check reads the same either way.
    (void)posix_fadvise(fd, static_cast<off_t>(ullStart), 0, POSIX_FADV_SEQUENTIAL);
    uint64_t ullEnd = 0;
    return FeedRest(fd, buf.get(), ullStart, pstSinks, ulSinks, &ullEnd);
}

int package::StartPass(int fd, PassStart *pstStart)
{
    pstStart->buf = NewPieceBuffer();
    pstStart->ulHave = 0;
    if (!pstStart->buf) {
        return CHECK_PASS_NO_MEMORY;
    }
    struct stat stFile;
    if (fstat(fd, &stFile) != 0) {
        return CHECK_PASS_READ_FAILED;
    }
    pstStart->ullSize = stFile.st_size > 0 ? static_cast<uint64_t>(stFile.st_size) : 0;
    (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    ssize_t lRead = io::PreadFull(fd, pstStart->buf.get(), PACKAGE_PIECE_SIZE, 0);
    if (lRead < 0) {
        return CHECK_PASS_READ_FAILED;
    }
    pstStart->ulHave = static_cast<size_t>(lRead);
    return CHECK_PASS_OK;
}

int package::FinishPass(int fd, const PassStart *pstStart, const CheckSink *pstSinks,
                        size_t ulSinks)
{
    FeedSinks(pstSinks, ulSinks, 0, pstStart->buf.get(), pstStart->ulHave);
    uint64_t ullEnd = pstStart->ulHave;
    if (pstStart->ulHave == PACKAGE_PIECE_SIZE) {
        int iRet = FeedRest(fd, pstStart->buf.get(), pstStart->ulHave, pstSinks, ulSinks, &ullEnd);
        if (iRet != CHECK_PASS_OK) {
            return iRet;
        }
    }
    // A file that another process makes longer or shorter meanwhile is not
    // the file whose header was parsed.
    return ullEnd == pstStart->ullSize ? CHECK_PASS_OK : CHECK_PASS_CHANGED;
}

void package::ReportCheckPass(int iResult)
{
    switch (iResult) {
    case CHECK_PASS_OK:
        break;
    case CHECK_PASS_NO_MEMORY:
        UPDATE_REPORT_CONSOLE("malloc head memery failed!\n");
        break;
    case CHECK_PASS_SEEK_FAILED:
        UPDATE_REPORT_CONSOLE("lseek packet file failed!\n");
        break;
    default:
        UPDATE_REPORT_CONSOLE("read head file failed!\n");
        break;
    }
}

namespace {

void FeedCrc(void *pvCtx, uint64_t /*ullOffset*/, const unsigned char *pucData, size_t ulLen)
{
    auto *puiCrc = static_cast<uint32_t *>(pvCtx);
    *puiCrc = FUNC_CrcMpeg2(*puiCrc, pucData, ulLen);
}

} // namespace

CheckSink package::CrcSink(uint32_t *puiCrc)
{
    return CheckSink{PACKAGE_BODY_OFFSET, puiCrc, FeedCrc};
}

namespace {

// A range the package CRC covers: one that starts inside the header gets no
// digest (such a table is refused anyway).
bool CoveredByTheCrc(const SubImageEntry &stEntry)
{
    return stEntry.FileLength != 0 && stEntry.FileOffset >= PACKAGE_BODY_OFFSET;
}

} // namespace

// One end of a sub-image range: where the check notes the running CRC.
struct CrcDigestSink::Cut {
    uint64_t ullAt;
    uint32_t ulSlot;
    bool bEnd;
};

// The ends of every range the CRC covers, in file order. A range that starts
// inside the header is not covered and gets no digest; one that reaches past
// the end of the file keeps its end unnoted and so stays invalid.
CrcDigestSink::CrcDigestSink(UniqueFileStruct *pstTable)
    : m_uiCrc(UPDATE_CRC_MPEG2_INIT), m_pstTable(pstTable)
{
    if (pstTable == nullptr || !*pstTable) {
        return;
    }
    m_pstDigests = pstTable->resetDigests();
    const uint32_t ulEntries = pstTable->count();
    m_pstCuts = static_cast<Cut *>(calloc(2 * static_cast<size_t>(ulEntries), sizeof(Cut)));
    m_pucEnds = static_cast<unsigned char *>(calloc(ulEntries, 1));
    if (m_pstDigests == nullptr || m_pstCuts == nullptr || m_pucEnds == nullptr) {
        m_bOk = false;
        return;
    }
    for (uint32_t i = 0; i < ulEntries; ++i) {
        const SubImageEntry &stEntry = pstTable->get()[i];
        if (!CoveredByTheCrc(stEntry)) {
            continue;
        }
        m_pstCuts[m_ulCuts++] = Cut{stEntry.FileOffset, i, false};
        m_pstCuts[m_ulCuts++] =
            Cut{static_cast<uint64_t>(stEntry.FileOffset) + stEntry.FileLength, i, true};
    }
    std::sort(m_pstCuts, m_pstCuts + m_ulCuts,
              [](const Cut &a, const Cut &b) { return a.ullAt < b.ullAt; });
}

CrcDigestSink::~CrcDigestSink()
{
    free(m_pstCuts);
    free(m_pucEnds);
}

CheckSink CrcDigestSink::Sink()
{
    return CheckSink{PACKAGE_BODY_OFFSET, this, Feed};
}

// Folds a piece into the CRC, noting the CRC at every range end that falls
// inside it or at its end.
void CrcDigestSink::Feed(void *pvCtx, uint64_t ullOffset, const unsigned char *pucData,
                         size_t ulLen)
{
    auto *pstSelf = static_cast<CrcDigestSink *>(pvCtx);
    size_t ulDone = 0;
    while (pstSelf->m_ulNext < pstSelf->m_ulCuts &&
           pstSelf->m_pstCuts[pstSelf->m_ulNext].ullAt <= ullOffset + ulLen) {
        const Cut &stCut = pstSelf->m_pstCuts[pstSelf->m_ulNext++];
        size_t ulTo = static_cast<size_t>(stCut.ullAt - ullOffset);
        pstSelf->m_uiCrc = FUNC_CrcMpeg2(pstSelf->m_uiCrc, pucData + ulDone, ulTo - ulDone);
        ulDone = ulTo;
        RangeDigest &stDigest = pstSelf->m_pstDigests[stCut.ulSlot];
        (stCut.bEnd ? stDigest.uiEndCrc : stDigest.uiStartCrc) = pstSelf->m_uiCrc;
        pstSelf->m_pucEnds[stCut.ulSlot] |= stCut.bEnd ? 2 : 1;
    }
    pstSelf->m_uiCrc = FUNC_CrcMpeg2(pstSelf->m_uiCrc, pucData + ulDone, ulLen - ulDone);
}

void CrcDigestSink::Finish()
{
    if (m_pstDigests == nullptr || m_pucEnds == nullptr) {
        return;
    }
    // A range that ends where the file does was noted with the last piece;
    // one that reaches past it never was.
    for (uint32_t i = 0; i < m_pstTable->count(); ++i) {
        m_pstDigests[i].bValid = m_pucEnds[i] == 3;
    }
}

// One range's SHA-256 while the feed passes through it.
struct RangeShaSink::Range {
    uint64_t ullFrom;
    uint64_t ullTo;
    uint32_t ulSlot;
    uint64_t ullFed;
    Sha256 *pstSha;
};

// The same ranges as the CRC digests: the CRC-covered ones.
RangeShaSink::RangeShaSink(UniqueFileStruct *pstTable) : m_pstTable(pstTable)
{
    if (pstTable == nullptr || !*pstTable || pstTable->checkDigests() == nullptr) {
        m_bOk = pstTable == nullptr || !*pstTable;
        return;
    }
    const uint32_t ulEntries = pstTable->count();
    m_pstRanges = static_cast<Range *>(calloc(ulEntries > 0 ? ulEntries : 1, sizeof(Range)));
    if (m_pstRanges == nullptr) {
        m_bOk = false;
        return;
    }
    for (uint32_t i = 0; i < ulEntries; ++i) {
        const SubImageEntry &stEntry = pstTable->get()[i];
        if (!CoveredByTheCrc(stEntry)) {
            continue;
        }
        auto *pstSha = new (std::nothrow) Sha256;
        if (pstSha == nullptr || pstSha->Init() != 0) {
            delete pstSha;
            m_bOk = false;
            return;
        }
        m_pstRanges[m_ulRanges++] =
            Range{stEntry.FileOffset, static_cast<uint64_t>(stEntry.FileOffset) + stEntry.FileLength,
                  i, 0, pstSha};
    }
}

RangeShaSink::~RangeShaSink()
{
    for (size_t i = 0; i < m_ulRanges; ++i) {
        delete m_pstRanges[i].pstSha;
    }
    free(m_pstRanges);
}

CheckSink RangeShaSink::Sink()
{
    return CheckSink{PACKAGE_BODY_OFFSET, this, Feed};
}

void RangeShaSink::Feed(void *pvCtx, uint64_t ullOffset, const unsigned char *pucData,
                        size_t ulLen)
{
    auto *pstSelf = static_cast<RangeShaSink *>(pvCtx);
    const uint64_t ullEnd = ullOffset + ulLen;
    for (size_t i = 0; i < pstSelf->m_ulRanges; ++i) {
        Range &stRange = pstSelf->m_pstRanges[i];
        uint64_t ullFrom = std::max(ullOffset, stRange.ullFrom);
        uint64_t ullTo = std::min(ullEnd, stRange.ullTo);
        if (ullFrom >= ullTo) {
            continue;
        }
        stRange.pstSha->Update(pucData + (ullFrom - ullOffset),
                               static_cast<size_t>(ullTo - ullFrom));
        stRange.ullFed += ullTo - ullFrom;
    }
}

void RangeShaSink::Finish()
{
    RangeDigest *pstDigests = m_pstTable != nullptr ? m_pstTable->checkDigests() : nullptr;
    if (pstDigests == nullptr) {
        return;
    }
    for (size_t i = 0; i < m_ulRanges; ++i) {
        Range &stRange = m_pstRanges[i];
        RangeDigest &stDigest = pstDigests[stRange.ulSlot];
        stDigest.bSha = stRange.ullFed == stRange.ullTo - stRange.ullFrom &&
                        stRange.pstSha->Final(stDigest.aucSha) == 0;
    }
}

int UPDATE_CountCrc(int fd, uint32_t *puCrc)
{
    uint32_t uiCrc = UPDATE_CRC_MPEG2_INIT;
    const CheckSink stSink = package::CrcSink(&uiCrc);
    int iRet = package::RunCheckPass(fd, &stSink, 1);
    if (iRet != CHECK_PASS_OK) {
        package::ReportCheckPass(iRet);
        return -1;
    }
    *puCrc = uiCrc;
    return 0;
}

int UPDATE_CheckCrc(uint32_t uiCrcSum, const char *pszBinFile)
{
    return package::CheckCrcTable(uiCrcSum, pszBinFile, nullptr);
}

int package::CheckCrcTable(uint32_t uiCrcSum, const char *pszBinFile, UniqueFileStruct *pstTable)
{
    CrcDigestSink stSink(pstTable);
    UniqueFd fd(open(pszBinFile, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        UPDATE_REPORT_LOG("open file %s failed!\n", pszBinFile);
        return -1;
    }
    int iRet = stSink.Ok() ? CHECK_PASS_OK : CHECK_PASS_NO_MEMORY;
    if (iRet == CHECK_PASS_OK) {
        const CheckSink stPass = stSink.Sink();
        iRet = package::RunCheckPass(fd.get(), &stPass, 1);
    }
    fd.reset();
    if (iRet != CHECK_PASS_OK) {
        package::ReportCheckPass(iRet);
        UPDATE_REPORT_LOG("Count crc failed!\n");
        return -1;
    }
    UPDATE_REPORT_LOG("Read head crc: %u, count file crc: %u.\n", uiCrcSum, stSink.Crc());
    if (stSink.Crc() != uiCrcSum) {
        return -1;
    }
    stSink.Finish();
    return 0;
}

namespace {

// Reads a range of the file at the path in pieces and hands each to
// fnPiece. 0; 1 when the file ends inside the range; -1 when it cannot be
// opened or read.
template <typename Fn>
int ReadFileRange(const char *pszFile, uint32_t ulOffset, uint32_t ulLength, Fn fnPiece)
{
    UniqueFd fd(open(pszFile, O_RDONLY | O_CLOEXEC));
    UniqueBuffer buf(PACKAGE_PIECE_SIZE);
    if (!fd || !buf) {
        return -1;
    }
    uint64_t ullDone = 0;
    while (ullDone < ulLength) {
        size_t ulWant = static_cast<size_t>(
            std::min<uint64_t>(PACKAGE_PIECE_SIZE, static_cast<uint64_t>(ulLength) - ullDone));
        ssize_t lRead = io::PreadFull(fd.get(), buf.get(), ulWant,
                                      static_cast<off_t>(ulOffset + ullDone));
        if (lRead <= 0) {
            return lRead < 0 ? -1 : 1;
        }
        fnPiece(buf.get(), static_cast<size_t>(lRead));
        ullDone += static_cast<uint64_t>(lRead);
    }
    return 0;
}

} // namespace

int package::DigestFileRange(const char *pszFile, uint32_t ulOffset, uint32_t ulLength,
                             RangeDigest *pstDigest)
{
    *pstDigest = RangeDigest{};
    pstDigest->uiStartCrc = UPDATE_CRC_MPEG2_INIT;
    pstDigest->uiEndCrc = UPDATE_CRC_MPEG2_INIT;
    uint32_t uiCrc = UPDATE_CRC_MPEG2_INIT;
    if (ReadFileRange(pszFile, ulOffset, ulLength, [&](const unsigned char *pucData, size_t ulLen) {
            uiCrc = FUNC_CrcMpeg2(uiCrc, pucData, ulLen);
        }) != 0) {
        return -1;
    }
    pstDigest->uiEndCrc = uiCrc;
    pstDigest->bValid = true;
    return 0;
}

int package::CheckFileRange(const char *pszFile, uint32_t ulOffset, uint32_t ulLength,
                            const RangeDigest *pstDigest)
{
    RangeMatcher stMatch(pstDigest);
    if (!stMatch.Ok()) {
        return -1;
    }
    int iRet = ReadFileRange(pszFile, ulOffset, ulLength,
                             [&](const unsigned char *pucData, size_t ulLen) {
                                 stMatch.Update(pucData, ulLen);
                             });
    if (iRet != 0) {
        return iRet; // a range the file no longer holds whole is not the checked one
    }
    return stMatch.Matches() ? 0 : 1;
}
