#pragma once

#include <cstddef>
#include <cstdint>

#include "base/unique_fd.h"
#include "package/package_format.h"

// The check pass: one sequential read of a package through one 256 KiB
// buffer, handed to every consumer that needs the package's bytes (the body's
// CRC, the signature's digest), so that a package is read once per check
// however many things are computed from it.

// A consumer of the pass. It sees, in file order and once each, every byte
// from ullFrom to the end of the file; ullOffset is the file offset of the
// first byte handed over.
struct CheckSink {
    uint64_t ullFrom;
    void *pvCtx;
    void (*pfnFeed)(void *pvCtx, uint64_t ullOffset, const unsigned char *pucData, size_t ulLen);
};

enum CheckPassResult {
    CHECK_PASS_OK = 0,
    CHECK_PASS_NO_MEMORY = 1,
    CHECK_PASS_SEEK_FAILED = 2,
    CHECK_PASS_READ_FAILED = 3,
    CHECK_PASS_CHANGED = 4, // the file grew or shrank while it was read
};

// A check pass that begins with the package's first piece in memory, so
// that what is taken from the header (table, version record, signature
// block) comes from the bytes the pass then hashes: StartPass reads the
// piece, the caller looks at it and chooses its sinks, FinishPass feeds
// them the piece and the rest of the file.
struct PassStart {
    UniqueBuffer buf;
    size_t ulHave = 0;     // bytes of the first piece
    uint64_t ullSize = 0;  // the file's size when the pass began
};

namespace package {

// Reads the open package from the lowest ullFrom of the sinks to its end and
// feeds each sink its part. Reports nothing; a CheckPassResult. Does not
// close fd.
[[nodiscard]] int RunCheckPass(int fd, const CheckSink *pstSinks, size_t ulSinks);

// Reads the first piece of the open package from offset 0. A
// CheckPassResult.
[[nodiscard]] int StartPass(int fd, PassStart *pstStart);
// Feeds the sinks the first piece and every byte after it. A
// CheckPassResult; CHECK_PASS_CHANGED when the bytes read are not as many
// as the file held when the pass began.
[[nodiscard]] int FinishPass(int fd, const PassStart *pstStart, const CheckSink *pstSinks,
                             size_t ulSinks);

// Reports a failed pass with the package CRC's console messages.
void ReportCheckPass(int iResult);

// A sink that folds the bytes from offset 4096 on into a package CRC.
// *puiCrc must start as UPDATE_CRC_MPEG2_INIT.
CheckSink CrcSink(uint32_t *puiCrc);

} // namespace package

// The package CRC sink of a check that also takes the digest of every range
// of a sub-image table (RangeDigest): the running CRC noted at both ends of
// each range the CRC covers, in the same feed. The table's digests are
// cleared when it is made and become valid with Finish(), which the check
// calls only after a whole pass whose CRC matched; until then, and after
// any failure, the table has none.
class CrcDigestSink {
public:
    // pstTable may be null: then only the CRC.
    explicit CrcDigestSink(UniqueFileStruct *pstTable);
    ~CrcDigestSink();
    CrcDigestSink(const CrcDigestSink &) = delete;
    CrcDigestSink &operator=(const CrcDigestSink &) = delete;

    // False when there was no memory for the digests.
    bool Ok() const { return m_bOk; }
    CheckSink Sink();
    uint32_t Crc() const { return m_uiCrc; }
    // Marks every digest whose two ends were noted valid.
    void Finish();

    struct Cut;

private:
    static void Feed(void *pvCtx, uint64_t ullOffset, const unsigned char *pucData, size_t ulLen);

    uint32_t m_uiCrc;
    UniqueFileStruct *m_pstTable;
    RangeDigest *m_pstDigests = nullptr;
    Cut *m_pstCuts = nullptr;
    unsigned char *m_pucEnds = nullptr;
    size_t m_ulCuts = 0;
    size_t m_ulNext = 0;
    bool m_bOk = true;
};

// The SHA-256 of every range of a sub-image table, taken in the same feed as
// its CRC digests (after CrcDigestSink made the table's digests). A range
// gets its SHA-256 only when every one of its bytes was fed.
class RangeShaSink {
public:
    explicit RangeShaSink(UniqueFileStruct *pstTable);
    ~RangeShaSink();
    RangeShaSink(const RangeShaSink &) = delete;
    RangeShaSink &operator=(const RangeShaSink &) = delete;

    bool Ok() const { return m_bOk; }
    CheckSink Sink();
    void Finish();

    struct Range;

private:
    static void Feed(void *pvCtx, uint64_t ullOffset, const unsigned char *pucData, size_t ulLen);

    UniqueFileStruct *m_pstTable;
    Range *m_pstRanges = nullptr;
    size_t m_ulRanges = 0;
    bool m_bOk = true;
};
