#include "package/package_format.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "base/io.h"
#include "base/report.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "package/table_check.h"

namespace {

const SubImageEntry g_stAbsentEntry = {};

void EntryFromLittleEndian(SubImageEntry *pstEntry)
{
    unsigned char aucRaw[12];
    memcpy(aucRaw, &pstEntry->FileLength, sizeof(aucRaw));
    pstEntry->FileLength = package::Le32(aucRaw);
    pstEntry->FileOffset = package::Le32(aucRaw + 4);
    pstEntry->FlashOffset = package::Le32(aucRaw + 8);
    // The name is printed with %s by the writers' log lines: a package whose
    // name fills the whole field must not make them read past the entry.
    pstEntry->FileName[sizeof(pstEntry->FileName) - 1] = '\0';
}

// A table can hold as many faults as entries: the first few name what is
// wrong, the rest are only counted, so that the log of a refused package
// stays a few lines whatever its header says.
constexpr uint32_t kFaultLines = 3;

void ReportTableFault(const TableFault *pstFault, void *pvCtx)
{
    uint32_t *pulShown = static_cast<uint32_t *>(pvCtx);
    if (*pulShown >= kFaultLines) {
        return;
    }
    ++*pulShown;
    char szText[package::TABLE_FAULT_TEXT_SIZE];
    (void)package::FormatTableFault(pstFault, szText, sizeof(szText));
    UPDATE_REPORT("%s.\n", szText);
}

// How reading a table went, in the reader's words. Nothing of a package
// whose table points outside it, into its unprotected header or beyond what
// offsets can reach is ever used: every fault is named, then the package is
// refused as a whole. 0 when the table may be used, else -1.
int ReportTableRead(int iRet, uint32_t ulCount, const UniqueFileStruct &stTable, uint64_t ullSize,
                    const char *pszBinFile)
{
    switch (iRet) {
    case FILESTRUCT_OK: {
        UPDATE_REPORT("sub image count %lu\n", static_cast<unsigned long>(ulCount));
        uint32_t ulShown = 0;
        uint32_t ulFaults =
            package::CheckFileStruct(stTable, ulCount, ullSize, ReportTableFault, &ulShown);
        if (ulFaults != 0) {
            if (ulFaults > ulShown) {
                UPDATE_REPORT("%lu more faults of the sub image table.\n",
                              static_cast<unsigned long>(ulFaults - ulShown));
            }
            UPDATE_REPORT("Invalid sub image table, package refused. BinFile:%s\n", pszBinFile);
            return -1;
        }
        return 0;
    }
    case FILESTRUCT_SEEK_FAILED:
        UPDATE_REPORT("lseek image file failed. BinFile:%s\n", pszBinFile);
        break;
    case FILESTRUCT_NO_COUNT:
        UPDATE_REPORT("Read image file failed. BinFile:%s\n", pszBinFile);
        break;
    case FILESTRUCT_TOO_MANY:
        UPDATE_REPORT("sub image count %lu is more than %lu, package refused. BinFile:%s\n",
                      static_cast<unsigned long>(ulCount),
                      static_cast<unsigned long>(PACKAGE_MAX_SUB_IMAGES), pszBinFile);
        break;
    case FILESTRUCT_ALLOC_FAILED:
        UPDATE_REPORT("sub image count %lu\n", static_cast<unsigned long>(ulCount));
        UPDATE_REPORT("malloc pstFileStruct failed.\n");
        break;
    default:
        UPDATE_REPORT("sub image count %lu\n", static_cast<unsigned long>(ulCount));
        UPDATE_REPORT("Read image file failed.\n");
        break;
    }
    return -1;
}

} // namespace

const SubImageEntry *package::GetSubImage(const UniqueFileStruct &stTable, uint32_t ulSlot)
{
    if (!stTable || ulSlot >= stTable.count()) {
        return &g_stAbsentEntry;
    }
    return stTable.get() + ulSlot;
}

namespace {

// Entries that at least begin inside a file of ullSize bytes: those beyond
// it read as all zero, as a slot past the table's end does.
uint32_t EntriesInFile(uint32_t ulCount, uint64_t ullSize)
{
    uint64_t ullInFile = ullSize > PACKAGE_TABLE_OFFSET
                             ? (ullSize - PACKAGE_TABLE_OFFSET + sizeof(SubImageEntry) - 1) /
                                   sizeof(SubImageEntry)
                             : 0;
    return ullInFile < ulCount ? static_cast<uint32_t>(ullInFile) : ulCount;
}

} // namespace

int package::ParseHeadBytes(const unsigned char *pucHead, size_t ulHave, uint64_t ullFileSize,
                            PackageRead *pstRead)
{
    pstRead->stTable.reset();
    memset(pstRead->szHead, 0, sizeof(pstRead->szHead));
    memset(pstRead->szCompat, 0, sizeof(pstRead->szCompat));
    pstRead->ulCount = 0;
    pstRead->ullSize = ullFileSize;
    // Short fields stay zero, as the version probe reads a short package.
    auto Take = [&](char *pszTo, size_t ulAt, size_t ulSize) {
        if (ulHave > ulAt) {
            memcpy(pszTo, pucHead + ulAt, std::min(ulSize, ulHave - ulAt));
        }
    };
    Take(pstRead->szHead, PACKAGE_HEAD_OFFSET, PACKAGE_HEAD_SIZE);
    Take(pstRead->szCompat, PACKAGE_COMPAT_OFFSET, PACKAGE_COMPAT_SIZE);
    unsigned char aucCount[4] = {0, 0, 0, 0};
    Take(reinterpret_cast<char *>(aucCount), PACKAGE_COUNT_OFFSET, sizeof(aucCount));
    const uint32_t ulCount = package::Le32(aucCount);
    pstRead->ulCount = ulCount;
    int &iResult = pstRead->iTableResult;
    if (ulCount == 0) {
        return iResult = FILESTRUCT_NO_COUNT;
    }
    if (ulCount > PACKAGE_MAX_SUB_IMAGES) {
        return iResult = FILESTRUCT_TOO_MANY;
    }
    // Every kept entry comes from these bytes: the largest table there can
    // be lies inside the first piece of the read.
    static_assert(PACKAGE_TABLE_OFFSET + uint64_t{PACKAGE_MAX_SUB_IMAGES} * sizeof(SubImageEntry) <=
                      PACKAGE_PIECE_SIZE,
                  "the table is parsed from the first piece of the check's read");
    const uint32_t ulKept = EntriesInFile(ulCount, ullFileSize < ulHave ? ullFileSize : ulHave);
    const size_t ulBytes = static_cast<size_t>(ulKept) * sizeof(SubImageEntry);
    auto *pstFileStruct =
        static_cast<SubImageEntry *>(calloc(ulKept > 0 ? ulKept : 1, sizeof(SubImageEntry)));
    if (pstFileStruct == nullptr) {
        return iResult = FILESTRUCT_ALLOC_FAILED;
    }
    UniqueFileStruct stTable(pstFileStruct, ulKept);
    if (ulHave > PACKAGE_TABLE_OFFSET) {
        memcpy(pstFileStruct, pucHead + PACKAGE_TABLE_OFFSET,
               std::min(ulBytes, ulHave - PACKAGE_TABLE_OFFSET));
    }
    for (uint32_t i = 0; i < ulKept; ++i) {
        EntryFromLittleEndian(&pstFileStruct[i]);
    }
    pstRead->stTable = std::move(stTable);
    return iResult = FILESTRUCT_OK;
}

int package::ReportPackageRead(const PackageRead *pstRead, const char *pszBinFile)
{
    // A field that fills its whole size has no NUL of its own: print no more
    // than the field.
    UPDATE_REPORT_LOG("read head:%.*s, compatlist: %.*s\n", static_cast<int>(PACKAGE_HEAD_SIZE),
                      pstRead->szHead, static_cast<int>(PACKAGE_COMPAT_SIZE), pstRead->szCompat);
    return ReportTableRead(pstRead->iTableResult, pstRead->ulCount, pstRead->stTable,
                           pstRead->ullSize, pszBinFile);
}

int package::ReadFileStructFd(int fd, UniqueFileStruct *pstTable, uint32_t *pulCount)
{
    pstTable->reset();
    if (pulCount != nullptr) {
        *pulCount = 0;
    }
    if (lseek(fd, PACKAGE_COUNT_OFFSET, SEEK_SET) < 0) {
        return FILESTRUCT_SEEK_FAILED;
    }
    // The count starts as 0: a package that ends inside the count field reads
    // as the bytes that are there.
    unsigned char aucCount[4] = {0, 0, 0, 0};
    if (io::ReadFull(fd, aucCount, sizeof(aucCount)) < 0) {
        return FILESTRUCT_NO_COUNT;
    }
    uint32_t ulCount = package::Le32(aucCount);
    if (pulCount != nullptr) {
        *pulCount = ulCount;
    }
    if (ulCount == 0) {
        return FILESTRUCT_NO_COUNT;
    }
    if (ulCount > PACKAGE_MAX_SUB_IMAGES) {
        return FILESTRUCT_TOO_MANY;
    }
    // Memory follows the file, never the count alone: only the entries that
    // at least begin inside the file are kept. Those beyond it would read as
    // all zero, which is what a slot past the table's end reads as anyway.
    struct stat stFile;
    if (fstat(fd, &stFile) != 0) {
        return FILESTRUCT_READ_FAILED;
    }
    uint64_t ullSize = stFile.st_size > 0 ? static_cast<uint64_t>(stFile.st_size) : 0;
    uint32_t ulKept = EntriesInFile(ulCount, ullSize);
    size_t ulBytes = static_cast<size_t>(ulKept) * sizeof(SubImageEntry);
    // One entry at least, so that a table of nothing is still a table.
    auto *pstFileStruct =
        static_cast<SubImageEntry *>(calloc(ulKept > 0 ? ulKept : 1, sizeof(SubImageEntry)));
    if (pstFileStruct == nullptr) {
        return FILESTRUCT_ALLOC_FAILED;
    }
    UniqueFileStruct stTable(pstFileStruct, ulKept);
    // A short read is accepted: entries beyond the end of the file stay zero.
    if (io::ReadFull(fd, pstFileStruct, ulBytes) < 0) {
        return FILESTRUCT_READ_FAILED;
    }
    for (uint32_t i = 0; i < ulKept; ++i) {
        EntryFromLittleEndian(&pstFileStruct[i]);
    }
    *pstTable = std::move(stTable);
    return FILESTRUCT_OK;
}

UniqueFileStruct UPDATE_ReadFileStruct(const char *pszBinFile)
{
    UniqueFd fd(open(pszBinFile, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        UPDATE_REPORT("Get patifition failed. BinFile:%s\n", pszBinFile);
        return UniqueFileStruct();
    }
    UniqueFileStruct stTable;
    uint32_t ulCount = 0;
    int iRet = package::ReadFileStructFd(fd.get(), &stTable, &ulCount);
    struct stat stFile;
    if (iRet == FILESTRUCT_OK && fstat(fd.get(), &stFile) != 0) {
        UPDATE_REPORT("Read image file failed. BinFile:%s\n", pszBinFile);
        return UniqueFileStruct();
    }
    uint64_t ullSize =
        iRet == FILESTRUCT_OK && stFile.st_size > 0 ? static_cast<uint64_t>(stFile.st_size) : 0;
    if (ReportTableRead(iRet, ulCount, stTable, ullSize, pszBinFile) != 0) {
        return UniqueFileStruct();
    }
    return stTable;
}

uint32_t package::CrcSumToCrc(const char *pszCrcSum)
{
    const char *p = pszCrcSum;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) {
        ++p;
    }
    bool bNegative = false;
    if (*p == '+' || *p == '-') {
        bNegative = *p == '-';
        ++p;
    }
    // Accumulate in 64 bits and stop growing once past the 32-bit range, so
    // long digit strings saturate instead of wrapping.
    int64_t llValue = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (llValue <= static_cast<int64_t>(INT32_MAX) + 1) {
            llValue = llValue * 10 + (*p - '0');
        }
    }
    if (bNegative) {
        llValue = -llValue;
    }
    if (llValue > INT32_MAX) {
        llValue = INT32_MAX;
    } else if (llValue < INT32_MIN) {
        llValue = INT32_MIN;
    }
    return static_cast<uint32_t>(static_cast<int32_t>(llValue));
}

void package::ParseVersionRecord(const char *pszHead, size_t ulHeadCap, VersionRecord *pstRecord)
{
    memset(pstRecord, 0, sizeof(*pstRecord));
    // A record without its NUL ends at its last byte but one, as the
    // admission check reads it: the CRC this finds must be the one the
    // admitted package is checked against.
    size_t ulLen = ulHeadCap > 0 ? strnlen(pszHead, ulHeadCap - 1) : 0;
    char *apszField[HEAD_FIELD_COUNT] = {pstRecord->szInnerVersion, pstRecord->szReserved,
                                         pstRecord->szPubVersion, pstRecord->szCrcSum};
    const size_t aulCap[HEAD_FIELD_COUNT] = {
        sizeof(pstRecord->szInnerVersion), sizeof(pstRecord->szReserved),
        sizeof(pstRecord->szPubVersion), sizeof(pstRecord->szCrcSum)};

    size_t ulStart = 0;
    for (uint32_t f = 0; f < HEAD_FIELD_COUNT && ulStart <= ulLen; ++f) {
        const char *pszDollar =
            static_cast<const char *>(memchr(pszHead + ulStart, '$', ulLen - ulStart));
        size_t ulEnd = pszDollar != nullptr ? static_cast<size_t>(pszDollar - pszHead) : ulLen;
        size_t ulTake = ulEnd - ulStart;
        if (ulTake > aulCap[f] - 1) {
            ulTake = aulCap[f] - 1;
        }
        memcpy(apszField[f], pszHead + ulStart, ulTake);
        apszField[f][ulTake] = '\0';
        pstRecord->ulFieldCount = f + 1;
        if (pszDollar == nullptr) {
            break;
        }
        ulStart = ulEnd + 1;
    }
    pstRecord->uiCrcSum =
        pstRecord->ulFieldCount == HEAD_FIELD_COUNT ? package::CrcSumToCrc(pstRecord->szCrcSum) : 0;
}
