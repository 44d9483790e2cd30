#include "package/package_format.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <unistd.h>

#include "base/io.h"
#include "base/report.h"
#include "base/unique_fd.h"
#include "package/crc.h"

namespace {

struct FreeDeleter {
    void operator()(unsigned char *p) const { free(p); }
};

// The page size of every board and host we run on; the buffer starts on
// such a boundary.
constexpr size_t kPieceAlign = 4096;

} // namespace

int UPDATE_CountCrc(int fd, uint32_t *puCrc)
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
    if (lseek(fd, PACKAGE_BODY_OFFSET, SEEK_SET) < 0) {
        UPDATE_REPORT_CONSOLE("lseek packet file failed!\n");
        return -1;
    }
    // The body is read once from start to end: let the kernel read ahead
    // further. Only a hint; the check reads the same either way.
    (void)posix_fadvise(fd, PACKAGE_BODY_OFFSET, 0, POSIX_FADV_SEQUENTIAL);
    uint32_t uiCrc = UPDATE_CRC_MPEG2_INIT;
    for (;;) {
        ssize_t lRead = FUNC_ReadFull(fd, buf.get(), PACKAGE_PIECE_SIZE);
        if (lRead < 0) {
            UPDATE_REPORT_CONSOLE("read head file failed!\n");
            return -1;
        }
        if (lRead == 0) {
            break;
        }
        uiCrc = FUNC_CrcMpeg2(uiCrc, buf.get(), static_cast<size_t>(lRead));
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
