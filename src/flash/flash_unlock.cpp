// Unlocking a NOR chip after a run, so that the running system can write its
// own partitions again.

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>

#include "base/report.h"
#include "base/unique_fd.h"
#include "flash/partition_writer.h"

// Asks the MTD driver for the chip's size, then unlocks that whole range with one request. Each
// step needs the one before it, so a failure is reported with its errno text and ends the
// function; the caller gets no result.
void FUNC_UnlockFlashAt(const char *pszDevice, uint32_t ulFlashKind)
{
    if (ulFlashKind != FLASH_KIND_NOR) {
        return;
    }
    UniqueFd fd(open(pszDevice, O_RDWR | O_CLOEXEC));
    if (!fd) {
        UPDATE_REPORT("failed to open %s, error %s!\n", pszDevice, strerror(errno));
        return;
    }
    struct mtd_info_user stInfo;
    memset(&stInfo, 0, sizeof(stInfo));
    if (ioctl(fd.get(), MEMGETINFO, &stInfo) != 0) {
        UPDATE_REPORT("failed to get mtd info, error %s\n", strerror(errno));
        return;
    }
    struct erase_info_user stRange;
    memset(&stRange, 0, sizeof(stRange));
    stRange.start = 0;
    // The length comes from MEMGETINFO: a chip reporting 0x1000000 bytes is unlocked from 0
    // through 0xffffff.
    stRange.length = stInfo.size;
    if (ioctl(fd.get(), MEMUNLOCK, &stRange) != 0) {
        UPDATE_REPORT("failed to unlock flash, error %s\n", strerror(errno));
    } else {
        UPDATE_REPORT("unlock flash success!\n");
    }
}
