#include "applets/flashcp.h"

#include "applets/applet_util.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t FLASHCP_CHUNK = 8192;

// One carriage-return line: the label, the count so far of the total and the
// percentage in 32-bit arithmetic, as the web page scraping it expects.
void ShowProgress(const char *pszLabel, unsigned long ulDone, unsigned long ulTotal)
{
    uint32_t uiDone = static_cast<uint32_t>(ulDone);
    uint32_t uiTotal = static_cast<uint32_t>(ulTotal);
    unsigned int uiPercent = uiTotal == 0 ? uiDone * 100U : uiDone * 100U / uiTotal;
    printf("\r%s: %lu/%lu (%u%%) ", pszLabel, ulDone, ulTotal, uiPercent);
    fflush(nullptr);
}

// An option's number as the device's 32-bit strtoul reads it (base 0): a
// value beyond 32 bits saturates at 0xffffffff instead of keeping only its
// low bits, which would turn an oversized length into 0, "the whole file",
// or an oversized offset into the start of the partition. A minus sign
// wraps the value as strtoul does.
uint32_t ParseNumber(const char *pszText)
{
    const char *p = pszText;
    while (isspace(static_cast<unsigned char>(*p))) {
        ++p;
    }
    bool bNegative = *p == '-';
    errno = 0;
    unsigned long long ullValue = strtoull(pszText, nullptr, 0);
    if (errno == ERANGE) {
        return UINT32_MAX;
    }
    unsigned long long ullMagnitude = bNegative ? 0ULL - ullValue : ullValue;
    if (ullMagnitude > UINT32_MAX) {
        return UINT32_MAX;
    }
    uint32_t uiMagnitude = static_cast<uint32_t>(ullMagnitude);
    return bNegative ? 0U - uiMagnitude : uiMagnitude;
}

// NAND takes whole pages only: every chunk must start and end on a page, or
// the driver refuses it after the range was erased. So the page size must
// divide the chunk (a power of two up to it) and the range lie on pages.
void CheckNandRange(const char *pszDev, const struct mtd_info_user *pstInfo,
                    uint32_t uiFlashOffset, uint32_t uiLength)
{
    uint32_t uiPage = pstInfo->writesize;
    if (uiPage == 0 || FLASHCP_CHUNK % uiPage != 0) {
        applets::Fail("%s: NAND page size %u does not divide the %zu-byte write chunk", pszDev,
                     uiPage, FLASHCP_CHUNK);
    }
    if (uiFlashOffset % uiPage != 0 || uiLength % uiPage != 0) {
        applets::Fail("%s: range 0x%x+0x%x does not start and end on %u-byte NAND pages", pszDev,
                     uiFlashOffset, uiLength, uiPage);
    }
}

[[noreturn]] void Usage(const char *pszName)
{
    fprintf(stderr, "Usage: %s [-v] -g file_offset -l file_length -o flash_offset\n", pszName);
    exit(1);
}

// What the options ask for: the byte range of the file and where it goes on
// the device. A length of 0 stands for the whole file.
struct CopyRange {
    uint32_t uiFileOffset;
    uint32_t uiLength;
    uint32_t uiFlashOffset;
};

CopyRange ParseOptions(int argc, char **argv)
{
    CopyRange stRange = {0, 0, 0};
    int iOpt;
    while ((iOpt = getopt(argc, argv, ":hg:l:o:")) != -1) {
        switch (iOpt) {
        case 'g':
            stRange.uiFileOffset = ParseNumber(optarg);
            break;
        case 'l':
            stRange.uiLength = ParseNumber(optarg);
            break;
        case 'o':
            stRange.uiFlashOffset = ParseNumber(optarg);
            break;
        default:
            Usage(argv[0]);
        }
    }
    return stRange;
}

// The device's geometry, read and checked before anything of it is erased.
void ReadMtdInfo(int iDev, const char *pszDev, struct mtd_info_user *pstInfo)
{
    memset(pstInfo, 0, sizeof(*pstInfo));
    if (ioctl(iDev, MEMGETINFO, pstInfo) < 0) {
        applets::Fail("%s is not a MTD flash device", pszDev);
    }
    applets::CheckGeometryOrExit(pszDev, pstInfo);
}

// The length of the whole file. Lengths are 32-bit: a larger file would keep
// only the low bits of its size and put a piece of it in for the whole.
uint32_t WholeFileLength(const char *pszFile, const struct stat *pstFile)
{
    if (static_cast<unsigned long long>(pstFile->st_size) > UINT32_MAX) {
        applets::Fail("'%s' is too large: %llu bytes, at most 4294967295", pszFile,
                     static_cast<unsigned long long>(pstFile->st_size));
    }
    return static_cast<uint32_t>(pstFile->st_size);
}

// Every erase block the range will touch, one request per block, so that a
// failure names the block that refused.
void EraseRange(int iDev, const char *pszDev, const struct mtd_info_user *pstInfo,
                const CopyRange *pstRange)
{
    uint32_t uiBlocks = (pstInfo->erasesize + pstRange->uiLength - 1) / pstInfo->erasesize;
    struct erase_info_user stEraseInfo;
    stEraseInfo.start = pstRange->uiFlashOffset;
    stEraseInfo.length = pstInfo->erasesize;
    for (uint32_t i = 1; i <= uiBlocks; ++i) {
        ShowProgress("Erasing block", i, uiBlocks);
        errno = 0;
        if (ioctl(iDev, MEMERASE, &stEraseInfo) < 0) {
            applets::Fail("erase error at 0x%llx on %s (error %s)",
                         static_cast<unsigned long long>(stEraseInfo.start), pszDev,
                         strerror(errno));
        }
        stEraseInfo.start += pstInfo->erasesize;
    }
    printf("\n");
    fflush(nullptr);
}

// The write pass (bVerify false) or the verify pass over the same range:
// both start again from the range's first byte in the file and on flash.
void CopyPass(bool bVerify, int iFile, int iDev, const char *pszDev, const CopyRange *pstRange,
              unsigned char *pucData, unsigned char *pucBack)
{
    const uint32_t uiLength = pstRange->uiLength;
    APPLET_SeekOrExit(iFile, pstRange->uiFileOffset);
    APPLET_SeekOrExit(iDev, pstRange->uiFlashOffset);
    unsigned long ulDone = 0;
    size_t ulChunk = FLASHCP_CHUNK;
    while (ulDone < uiLength) {
        unsigned long ulLeft = uiLength - ulDone;
        if (ulLeft < FLASHCP_CHUNK) {
            ulChunk = ulLeft;
        }
        ShowProgress(bVerify ? "Verifying kb" : "Writing kb", ulDone / 1024, uiLength / 1024UL);
        APPLET_ReadExactOrExit(iFile, pucData, ulChunk);
        if (!bVerify) {
            errno = 0;
            ssize_t lRet = APPLET_WriteFull(iDev, pucData, ulChunk);
            if (lRet < static_cast<ssize_t>(ulChunk)) {
                applets::Fail("write error at 0x%lx on %s, write returned %d (error %s)", ulDone,
                             pszDev, static_cast<int>(lRet), strerror(errno));
            }
        } else {
            APPLET_ReadExactOrExit(iDev, pucBack, ulChunk);
            if (memcmp(pucData, pucBack, ulChunk) != 0) {
                applets::Fail("verification mismatch at 0x%lx", ulDone);
            }
        }
        ulDone += ulChunk;
    }
    printf("\n");
    fflush(nullptr);
}

} // namespace

int flashcp(int argc, char **argv)
{
    UniqueBuffer data = APPLET_AllocOrExit(FLASHCP_CHUNK);
    UniqueBuffer back = APPLET_AllocOrExit(FLASHCP_CHUNK);

    CopyRange stRange = ParseOptions(argc, argv);
    if (argc - optind < 2) {
        applets::Fail("%s needs a source file and a MTD device", argv[0]);
    }
    const char *pszFile = argv[optind];
    const char *pszDev = argv[optind + 1];

    UniqueFd file(APPLET_OpenOrExit(pszFile, O_RDONLY));
    struct stat stFile;
    if (fstat(file.get(), &stFile) != 0) {
        applets::Fail("can't stat '%s' (error %s)", pszFile, strerror(errno));
    }
    UniqueFd dev(APPLET_OpenOrExit(pszDev, O_RDWR | O_SYNC));

    struct mtd_info_user stMtdInfo;
    ReadMtdInfo(dev.get(), pszDev, &stMtdInfo);
    if (stRange.uiLength == 0) {
        stRange.uiLength = WholeFileLength(pszFile, &stFile);
    }
    if (stMtdInfo.type == MTD_NANDFLASH || stMtdInfo.type == MTD_MLCNANDFLASH) {
        CheckNandRange(pszDev, &stMtdInfo, stRange.uiFlashOffset, stRange.uiLength);
    }

    EraseRange(dev.get(), pszDev, &stMtdInfo, &stRange);
    CopyPass(false, file.get(), dev.get(), pszDev, &stRange, data.get(), back.get());
    CopyPass(true, file.get(), dev.get(), pszDev, &stRange, data.get(), back.get());
    return 0;
}
