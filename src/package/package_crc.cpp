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
    void operator()(unsigned char *p) const { free(p); }
};

// The page size of every board and host we run on; the buffer starts on
// such a boundary.
constexpr size_t kPieceAlign = 4096;

} // namespace

int FUNC_RunCheckPass(int fd, const CheckSink *pstSinks, size_t ulSinks)
{
    // One buffer for the whole check: a package never sits in memory whole.
    // It starts on a page boundary like the cached pages the kernel copies
    // from: a buffer 16 bytes past one, where malloc puts a block of this
    // size, made that copy five times slower on our x86 build host.
    void *pvBuf = nullptr;
    if (posix_memalign(&pvBuf, kPieceAlign, PACKAGE_PIECE_SIZE) != 0) {
        return CHECK_PASS_NO_MEMORY;
    }
    std::unique_ptr<unsigned char, FreeDeleter> buf(static_cast<unsigned char *>(pvBuf));
    memset(buf.get(), 0, PACKAGE_PIECE_SIZE);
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
    uint64_t ullOffset = ullStart;
    for (;;) {
        ssize_t lRead = FUNC_ReadFull(fd, buf.get(), PACKAGE_PIECE_SIZE);
        if (lRead < 0) {
            return CHECK_PASS_READ_FAILED;
        }
        if (lRead == 0) {
            break;
        }
        const uint64_t ullEnd = ullOffset + static_cast<uint64_t>(lRead);
        for (size_t i = 0; i < ulSinks; ++i) {
            const CheckSink &stSink = pstSinks[i];
            if (stSink.ullFrom >= ullEnd) {
                continue;
            }
            uint64_t ullSkip = stSink.ullFrom > ullOffset ? stSink.ullFrom - ullOffset : 0;
            stSink.pfnFeed(stSink.pvCtx, ullOffset + ullSkip, buf.get() + ullSkip,
                           static_cast<size_t>(static_cast<uint64_t>(lRead) - ullSkip));
        }
        ullOffset = ullEnd;
    }
    return CHECK_PASS_OK;
}

void FUNC_ReportCheckPass(int iResult)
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

CheckSink FUNC_CrcSink(uint32_t *puiCrc)
{
    return CheckSink{PACKAGE_BODY_OFFSET, puiCrc, FeedCrc};
}

int UPDATE_CountCrc(int fd, uint32_t *puCrc)
{
    uint32_t uiCrc = UPDATE_CRC_MPEG2_INIT;
    const CheckSink stSink = FUNC_CrcSink(&uiCrc);
    int iRet = FUNC_RunCheckPass(fd, &stSink, 1);
    if (iRet != CHECK_PASS_OK) {
        FUNC_ReportCheckPass(iRet);
        return -1;
    }
    *puCrc = uiCrc;
    return 0;
}

int UPDATE_CheckCrc(uint32_t uiCrcSum, const char *pszBinFile)
{
    UniqueFd fd(open(pszBinFile, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        UPDATE_REPORT_LOG("open file %s failed!\n", pszBinFile);
        return -1;
    }
    uint32_t uiCrc = 0;
    if (UPDATE_CountCrc(fd.get(), &uiCrc) != 0) {
        fd.reset();
        UPDATE_REPORT_LOG("Count crc failed!\n");
        return -1;
    }
    fd.reset();
    UPDATE_REPORT_LOG("Read head crc: %u, count file crc: %u.\n", uiCrcSum, uiCrc);
    return uiCrc == uiCrcSum ? 0 : -1;
}
