#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/run_result.h"

// The update package Program.bin as the device reads it (all integers
// little-endian, offsets absolute):
//
//   0     256 bytes   version record: inner$reserved$public$crcSum
//   256   1792 bytes  compatibility list: board types separated by '$'
//   2048  4 bytes     sub-image count (0 is invalid)
//   2052  144 x count sub-image table, slot 0 first
//   ...   up to 4096  not read
//   4096  to the end  the body every byte of which enters the package CRC

constexpr uint32_t PACKAGE_HEAD_OFFSET = 0;
constexpr uint32_t PACKAGE_HEAD_SIZE = 256;
constexpr uint32_t PACKAGE_COMPAT_OFFSET = 256;
constexpr uint32_t PACKAGE_COMPAT_SIZE = 1792;
constexpr uint32_t PACKAGE_COUNT_OFFSET = 2048;
constexpr uint32_t PACKAGE_TABLE_OFFSET = 2052;
constexpr uint32_t PACKAGE_BODY_OFFSET = 4096;
// The package is read with signed 32-bit offsets: every sub-image ends below
// this.
constexpr uint32_t PACKAGE_OFFSET_LIMIT = 0x80000000u;
// Both the CRC check and the extraction go through one buffer this big.
constexpr uint32_t PACKAGE_PIECE_SIZE = 262144;

// Significant lengths of the version record's fields.
constexpr uint32_t HEAD_INNER_VERSION_LEN = 128;
constexpr uint32_t HEAD_RESERVED_LEN = 32;
constexpr uint32_t HEAD_PUB_VERSION_LEN = 128;
constexpr uint32_t HEAD_CRC_SUM_LEN = 16;
constexpr uint32_t HEAD_FIELD_COUNT = 4;

struct PackageHeader {
    char head[PACKAGE_HEAD_SIZE];
    char compatlist[PACKAGE_COMPAT_SIZE];
    uint32_t ulCount;
};

struct SubImageEntry {
    char FileName[128];
    uint32_t FileLength;  // 0: the slot is empty
    uint32_t FileOffset;  // absolute offset of the first byte in the package
    uint32_t FlashOffset; // NOR: from the start of the whole chip
    uint32_t Reserved;
};

static_assert(sizeof(PackageHeader) == PACKAGE_TABLE_OFFSET, "PackageHeader layout");
static_assert(offsetof(PackageHeader, compatlist) == PACKAGE_COMPAT_OFFSET, "compatlist offset");
static_assert(offsetof(PackageHeader, ulCount) == PACKAGE_COUNT_OFFSET, "count offset");
static_assert(sizeof(SubImageEntry) == 144, "SubImageEntry layout");
static_assert(offsetof(SubImageEntry, FileLength) == 128, "FileLength offset");
static_assert(offsetof(SubImageEntry, FileOffset) == 132, "FileOffset offset");
static_assert(offsetof(SubImageEntry, FlashOffset) == 136, "FlashOffset offset");
static_assert(offsetof(SubImageEntry, Reserved) == 140, "reserved offset");

// The largest sub-image count the reader accepts. The boards' profiles use
// slots up to 14 (a table of 15 entries); a count beyond this cap is a
// damaged or hostile header, refused before anything is allocated, so the
// memory and the log of a refused package stay those of a valid one.
constexpr uint32_t PACKAGE_MAX_SUB_IMAGES = 64;

// What the package CRC check read of one byte range of the package: the
// package CRC just before the range's first byte and just after its last.
// A copy of the range (the flash it was written to) holds the bytes the
// check read when the package CRC, continued from uiStartCrc over the copy,
// ends at uiEndCrc. So the digest costs the check nothing but a note at the
// range's two ends, and it is a CRC-32 of the range as good as one of its
// own: the result differs from uiEndCrc exactly when the CRC of the
// difference is not 0.
//
// Where the signature policy is not "off" the check also takes each range's
// SHA-256 in the same read: a CRC can be matched by whoever may change the
// package, a SHA-256 cannot, so the flash and every extracted sub-image are
// compared with that instead.
struct RangeDigest {
    uint32_t uiStartCrc;
    uint32_t uiEndCrc;
    bool bValid; // false: not read by a check (or not yet)
    bool bSha;   // aucSha holds the range's SHA-256
    unsigned char aucSha[32];
};

// The result of a run whose package was found changed after its check (the
// code of a CRC mismatch): nothing more of it is erased, written or run.
constexpr int UPDATE_PACKAGE_CHANGED = RUN_CRC_MISMATCH;

// What the one read of a package that a table was taken from found of the
// whole file: whether it reached the end, and the package CRC it computed.
// The passes compare that CRC instead of reading the package again.
struct PackageReadResult {
    bool bWhole;
    uint32_t uiCrc;
};

// The sub-image table read from a package (pstFileStruct) with its count.
// Owns the entries, and the digest of each entry's range that the last CRC
// check of the package took; whoever holds it releases both by letting it
// go.
class UniqueFileStruct {
public:
    UniqueFileStruct() = default;
    UniqueFileStruct(SubImageEntry *pstFileStruct, uint32_t ulCount)
        : m_pstFileStruct(pstFileStruct), m_ulCount(pstFileStruct != nullptr ? ulCount : 0)
    {
    }
    ~UniqueFileStruct() { release(); }
    UniqueFileStruct(UniqueFileStruct &&other) noexcept
        : m_pstFileStruct(other.m_pstFileStruct), m_pstDigests(other.m_pstDigests),
          m_ulCount(other.m_ulCount), m_bHasRead(other.m_bHasRead), m_stRead(other.m_stRead)
    {
        other.m_bHasRead = false;
        other.m_pstFileStruct = nullptr;
        other.m_pstDigests = nullptr;
        other.m_ulCount = 0;
    }
    UniqueFileStruct &operator=(UniqueFileStruct &&other) noexcept
    {
        if (this != &other) {
            release();
            m_pstFileStruct = other.m_pstFileStruct;
            m_pstDigests = other.m_pstDigests;
            m_ulCount = other.m_ulCount;
            m_bHasRead = other.m_bHasRead;
            m_stRead = other.m_stRead;
            other.m_bHasRead = false;
            other.m_pstFileStruct = nullptr;
            other.m_pstDigests = nullptr;
            other.m_ulCount = 0;
        }
        return *this;
    }
    UniqueFileStruct(const UniqueFileStruct &) = delete;
    UniqueFileStruct &operator=(const UniqueFileStruct &) = delete;

    // The entries, slot 0 first (null when nothing was read).
    const SubImageEntry *get() const { return m_pstFileStruct; }
    uint32_t count() const { return m_ulCount; }
    explicit operator bool() const { return m_pstFileStruct != nullptr; }
    void reset() { release(); }

    // The digest of a slot's range from the last check, or null when no
    // check read it (no check yet, an empty slot, a range the check does
    // not cover, a slot beyond the table).
    const RangeDigest *digest(uint32_t ulSlot) const
    {
        if (m_pstDigests == nullptr || ulSlot >= m_ulCount || !m_pstDigests[ulSlot].bValid) {
            return nullptr;
        }
        return &m_pstDigests[ulSlot];
    }
    // The digest of the range of an entry of this table (as GetSubImage
    // gives it), or null.
    const RangeDigest *digestOf(const SubImageEntry *pstEntry) const
    {
        if (m_pstFileStruct == nullptr || pstEntry < m_pstFileStruct ||
            pstEntry >= m_pstFileStruct + m_ulCount) {
            return nullptr;
        }
        return digest(static_cast<uint32_t>(pstEntry - m_pstFileStruct));
    }
    // One digest per entry for a check to fill, all invalid; null when there
    // is no table or no memory for them.
    RangeDigest *resetDigests()
    {
        if (m_pstFileStruct == nullptr) {
            return nullptr;
        }
        if (m_pstDigests == nullptr) {
            m_pstDigests = static_cast<RangeDigest *>(calloc(m_ulCount, sizeof(RangeDigest)));
        } else {
            for (uint32_t i = 0; i < m_ulCount; ++i) {
                m_pstDigests[i] = RangeDigest{};
            }
        }
        return m_pstDigests;
    }
    // The digests a check is filling (after resetDigests()).
    RangeDigest *checkDigests() { return m_pstDigests; }

    // The whole-file result of the read this table was taken from; null
    // when the table was read on its own.
    const PackageReadResult *readResult() const { return m_bHasRead ? &m_stRead : nullptr; }
    void setReadResult(const PackageReadResult &stRead)
    {
        m_stRead = stRead;
        m_bHasRead = true;
    }

private:
    void release()
    {
        free(m_pstFileStruct);
        free(m_pstDigests);
        m_pstFileStruct = nullptr;
        m_pstDigests = nullptr;
        m_ulCount = 0;
        m_bHasRead = false;
    }

    SubImageEntry *m_pstFileStruct = nullptr;
    RangeDigest *m_pstDigests = nullptr;
    uint32_t m_ulCount = 0;
    bool m_bHasRead = false;
    PackageReadResult m_stRead = {};
};

// Steps at which reading the table can fail, for callers that report in
// their own words (the host tools).
enum FileStructResult {
    FILESTRUCT_OK = 0,
    FILESTRUCT_SEEK_FAILED = 1,  // could not seek to the count
    FILESTRUCT_NO_COUNT = 2,     // the count could not be read, or is 0
    FILESTRUCT_ALLOC_FAILED = 3, // no memory
    FILESTRUCT_READ_FAILED = 4,  // reading the table failed
    FILESTRUCT_TOO_MANY = 5,     // a count above PACKAGE_MAX_SUB_IMAGES
};

// Reads the sub-image count and table of the package at the path and hands
// the table over; an empty table on failure. Every step and failure is
// reported.
[[nodiscard]] UniqueFileStruct UPDATE_ReadFileStruct(const char *pszBinFile);

// Package CRC of an open package: every byte from offset 4096 to the end,
// read in 256 KiB pieces through one buffer. 0 with *puCrc set, or -1. Does
// not close fd.
[[nodiscard]] int UPDATE_CountCrc(int fd, uint32_t *puCrc);

// 0 when the package at the path has the expected CRC, -1 when it does not or
// it cannot be checked.
[[nodiscard]] int UPDATE_CheckCrc(uint32_t uiCrcSum, const char *pszBinFile);

// What the one read of a package took from its first bytes: the version
// record, the compatibility list, the count and the table, as raw as they
// stand in the file, from the same bytes that the CRC, the signature and
// the range digests of that read cover. Nothing of a package run is taken
// from any other read of these fields.
struct PackageRead {
    bool bRangeSha;                          // asked: take every range's SHA-256 too
    char szHead[PACKAGE_HEAD_SIZE + 1];      // NUL-terminated whatever the file holds
    char szCompat[PACKAGE_COMPAT_SIZE + 1];
    uint32_t ulCount;
    int iTableResult;                        // FileStructResult
    uint64_t ullSize;                        // the file's size when the read began
    UniqueFileStruct stTable;                // with the digests and the read's result
};

// The version record split into its fields, each cut to its significant
// length. The record ends at its first NUL; one that fills its whole field
// ends at the field's last byte but one, as the admission check reads it.
struct VersionRecord {
    char szInnerVersion[HEAD_INNER_VERSION_LEN + 1];
    char szReserved[HEAD_RESERVED_LEN + 1];
    char szPubVersion[HEAD_PUB_VERSION_LEN + 1];
    char szCrcSum[HEAD_CRC_SUM_LEN + 1];
    uint32_t ulFieldCount; // fields present, at most 4
    uint32_t uiCrcSum;     // expected CRC; 0 when the record has no crcSum
};

namespace package {

// A little-endian 32-bit field of the package.
inline uint32_t Le32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The entry of a slot. A slot at or beyond the table's count, or of an empty
// table, reads as an all-zero entry, that is absent; never null.
const SubImageEntry *GetSubImage(const UniqueFileStruct &stTable, uint32_t ulSlot);

// True when the entry carries a sub-image (FileLength is not 0).
inline bool SubImagePresent(const SubImageEntry *pstEntry)
{
    return pstEntry != nullptr && pstEntry->FileLength != 0;
}

// Reads count and table from an open package without reporting. The count
// read (also on a later failure) is stored in *pulCount when not null. A
// package that ends inside its table is accepted: the missing entries stay
// all zero. Fields are converted from little-endian.
[[nodiscard]] int ReadFileStructFd(int fd, UniqueFileStruct *pstTable, uint32_t *pulCount);

// The check of a package whose table the run holds: the same one read, which
// also takes the digest of every entry's range (RangeDigest) for the writers
// to compare the flash with. The digests of a failed check are all invalid.
[[nodiscard]] int CheckCrcTable(uint32_t uiCrcSum, const char *pszBinFile,
                                UniqueFileStruct *pstTable);

// Takes version record, compatibility list, count and table from the
// first ulHave bytes of a package of ullFileSize bytes (the first piece of
// its one read) into pstRead; ReportPackageRead checks the table. Reports
// nothing; the FileStructResult (also in pstRead).
int ParseHeadBytes(const unsigned char *pucHead, size_t ulHave, uint64_t ullFileSize,
                   PackageRead *pstRead);

// Reports what ParseHeadBytes found as reading the version record and the
// table by name reports it (the head and list to the log, the count, every
// fault of the table). 0 when the table may be used, else -1.
[[nodiscard]] int ReportPackageRead(const PackageRead *pstRead, const char *pszBinFile);

// The digest of a range of a file that no check read (a forced run, a single
// image): the range's own CRC, read now. 0, or -1 when the file cannot be
// read or ends inside the range.
[[nodiscard]] int DigestFileRange(const char *pszFile, uint32_t ulOffset, uint32_t ulLength,
                                  RangeDigest *pstDigest);

// Reads the range of the file again and tells whether it still holds what
// the check read (RangeMatcher): 0 when it does, 1 when it does not, -1 when
// it cannot be read.
[[nodiscard]] int CheckFileRange(const char *pszFile, uint32_t ulOffset, uint32_t ulLength,
                                 const RangeDigest *pstDigest);

// The crcSum text as the reader converts it (atoi with saturation at the
// signed 32-bit bounds), as its 32-bit pattern: "-1" gives 0xFFFFFFFF,
// "4294967295" gives 0x7FFFFFFF.
uint32_t CrcSumToCrc(const char *pszCrcSum);

// Splits a version record into a VersionRecord without changing it.
void ParseVersionRecord(const char *pszHead, size_t ulHeadCap, VersionRecord *pstRecord);

} // namespace package
