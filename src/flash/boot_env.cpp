// Boot environment refresh: the decision and the rewrite of both copies.

#include "flash/boot_env.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "base/io.h"
#include "base/report.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "package/crc.h"

static_assert(sizeof(FLASH_ERASE_INFO_S) == sizeof(struct erase_info_user),
              "the erase request must have the kernel's layout");

namespace {

enum {
    IDENTITY_BUFFER = 128,  // the probes' and the admission check's buffers
};

// The two firmware lines whose boot loader may carry an environment of the
// other generation, and the two boards of them that never need the refresh.
const char *const s_apszEnvInnerVersions[] = {"KXTWL742S516J28", "PXTWL742S514J46"};
const size_t ENV_INNER_CHARS = 15;
const char *const s_apszEnvExcludedBoards[] = {"QMX-T540-K28@32-P", "QMX-T540-K28@64-P"};
const size_t ENV_BOARD_CHARS = 19;

// Boot loader revisions from 58 on write the environment length of the
// images from 22.15.
const char *const ENV_UBOOT_REV_FIXED = "58";

// A copy of a version text in a zero-filled buffer of the size the system
// keeps it in, so that fixed positions past its end read as zero bytes.
void CopyPadded(char *pszOut, const char *pszIn)
{
    text::Copy(pszOut, IDENTITY_BUFFER, pszIn);
}

}  // namespace

int bootenv::IsImageBefore2215(const char *pszImagePubVersion)
{
    char szVersion[IDENTITY_BUFFER];
    CopyPadded(szVersion, pszImagePubVersion);
    int iMain = strncmp(szVersion + 3, "22", 2);
    if (iMain < 0) {
        return 1;
    }
    return (iMain == 0 && strncmp(szVersion + 6, "15", 2) < 0) ? 1 : 0;
}

uint32_t bootenv::SizeFor(const char *pszImagePubVersion)
{
    return bootenv::IsImageBefore2215(pszImagePubVersion) ? ENV_SIZE_BEFORE_2215 : ENV_SIZE_FROM_2215;
}

int bootenv::DecideUpdate(const char *pszLocalInnerVersion, const char *pszImagePubVersion,
                          const char *pszBoardType, const char *pszUbootRev)
{
    bool bLine = false;
    for (const char *pszInner : s_apszEnvInnerVersions) {
        if (strncmp(pszLocalInnerVersion, pszInner, ENV_INNER_CHARS) == 0) {
            bLine = true;
        }
    }
    if (!bLine) {
        return 0;
    }
    for (const char *pszBoard : s_apszEnvExcludedBoards) {
        if (strncmp(pszBoardType, pszBoard, ENV_BOARD_CHARS) == 0) {
            return 0;
        }
    }
    if (bootenv::IsImageBefore2215(pszImagePubVersion)) {
        UPDATE_REPORT("Image need to update env\n");
        return 1;
    }
    char szRev[IDENTITY_BUFFER];
    CopyPadded(szRev, pszUbootRev);
    if (strncmp(szRev + 2, ENV_UBOOT_REV_FIXED, 2) < 0) {
        UPDATE_REPORT("Local need to update env\n");
        return 1;
    }
    return 0;
}

void bootenv::SetCrc(unsigned char *pucEnv, uint32_t ulSize)
{
    uint32_t ulCrc = FUNC_Crc32(0, pucEnv + ENV_CRC_BYTES, ulSize - ENV_CRC_BYTES);
    pucEnv[0] = static_cast<unsigned char>(ulCrc);
    pucEnv[1] = static_cast<unsigned char>(ulCrc >> 8);
    pucEnv[2] = static_cast<unsigned char>(ulCrc >> 16);
    pucEnv[3] = static_cast<unsigned char>(ulCrc >> 24);
}

namespace {

enum CopyOutcome {
    COPY_UNTOUCHED = 0,
    COPY_REFRESHED,
    COPY_FAILED,
};

// One environment copy on its device.
struct EnvCopy {
    const char *pszDevice;
    const char *pszRole;  // "Env" or "BakEnv" in the reports
    UniqueFd fd;
    UniqueBuffer buffer;
    size_t ulRead = 0;    // bytes the device gave, up to ENV_BUFFER_SIZE
    bool bValid = false;  // as read: its CRC holds for one of the two lengths
    int iOutcome = COPY_UNTOUCHED;
};

bool SeekStart(const EnvCopy *pstCopy)
{
    if (lseek(pstCopy->fd.get(), 0, SEEK_SET) != 0) {
        UPDATE_REPORT("Failed to opt file postion\n");
        return false;
    }
    return true;
}

// Whether bytes 0-3 hold the CRC of bytes 4 to ulSize-1, little-endian.
bool CrcHolds(const unsigned char *pucEnv, size_t ulRead, uint32_t ulSize)
{
    if (ulRead < ulSize) {
        return false;
    }
    uint32_t ulStored = static_cast<uint32_t>(pucEnv[0]) | static_cast<uint32_t>(pucEnv[1]) << 8 |
                        static_cast<uint32_t>(pucEnv[2]) << 16 |
                        static_cast<uint32_t>(pucEnv[3]) << 24;
    return ulStored == FUNC_Crc32(0, pucEnv + ENV_CRC_BYTES, ulSize - ENV_CRC_BYTES);
}

// Reads the copy: the refresh's length must come (a short read leaves the
// rest zero, covered by the CRC like the boot loader covers it); the bytes
// up to the other generation's length only tell whether the copy is valid
// for that boot loader, so a failure there costs nothing.
bool ReadCopy(EnvCopy *pstCopy, uint32_t ulSize)
{
    if (!SeekStart(pstCopy)) {
        return false;
    }
    unsigned char *pucBuf = pstCopy->buffer.get();
    ssize_t lRead = io::ReadFull(pstCopy->fd.get(), pucBuf, ulSize);
    if (lRead < 0) {
        UPDATE_REPORT("%s Failed to read flash\n", pstCopy->pszRole);
        return false;
    }
    pstCopy->ulRead = static_cast<size_t>(lRead);
    if (pstCopy->ulRead == ulSize && ulSize < ENV_BUFFER_SIZE) {
        ssize_t lMore = io::ReadFull(pstCopy->fd.get(), pucBuf + ulSize, ENV_BUFFER_SIZE - ulSize);
        if (lMore > 0) {
            pstCopy->ulRead += static_cast<size_t>(lMore);
        }
    }
    pstCopy->bValid = CrcHolds(pucBuf, pstCopy->ulRead, ENV_SIZE_FROM_2215) ||
                      CrcHolds(pucBuf, pstCopy->ulRead, ENV_SIZE_BEFORE_2215);
    return true;
}

// Erases the copy's length, writes its buffer and reads it back: true when
// the flash holds the buffer, CRC and all.
bool RefreshCopy(EnvCopy *pstCopy, uint32_t ulSize)
{
    FLASH_ERASE_INFO_S stFhEraseInfo;
    stFhEraseInfo.ulStart = 0;
    stFhEraseInfo.ulLength = ulSize;
    int lRet = ioctl(pstCopy->fd.get(), MEMERASE, &stFhEraseInfo);
    if (lRet != 0) {
        UPDATE_REPORT("%s Failed to erase flash stFhEraseInfo (0x%x, 0x%x), lRet=%d\n",
                      pstCopy->pszRole, stFhEraseInfo.ulStart, stFhEraseInfo.ulLength, lRet);
        return false;
    }
    if (!SeekStart(pstCopy)) {
        return false;
    }
    if (io::WriteFull(pstCopy->fd.get(), pstCopy->buffer.get(), ulSize) < 0) {
        UPDATE_REPORT("Failed to wirte bakenv");
        return false;
    }
    if (!SeekStart(pstCopy)) {
        return false;
    }
    unsigned char aucBack[4096];
    for (uint32_t ulAt = 0; ulAt < ulSize; ulAt += sizeof(aucBack)) {
        size_t ulLen = ulSize - ulAt < sizeof(aucBack) ? ulSize - ulAt : sizeof(aucBack);
        if (io::ReadFull(pstCopy->fd.get(), aucBack, ulLen) != static_cast<ssize_t>(ulLen) ||
            memcmp(aucBack, pstCopy->buffer.get() + ulAt, ulLen) != 0) {
            UPDATE_REPORT("%s Failed to verify flash\n", pstCopy->pszRole);
            return false;
        }
    }
    return true;
}

void ReportOutcome(const EnvCopy *pstCopy)
{
    static const char *const s_apszOutcome[] = {"left as it was", "refreshed", "refresh failed"};
    UPDATE_REPORT("%s on %s: %s.\n", pstCopy->pszRole, pstCopy->pszDevice,
                  s_apszOutcome[pstCopy->iOutcome]);
}

}  // namespace

int bootenv::RefreshCrc(const char *pszEnvDevice, const char *pszBakDevice, uint32_t ulSize)
{
    if (ulSize <= ENV_CRC_BYTES || ulSize > ENV_BUFFER_SIZE) {
        return -1;
    }

    EnvCopy astCopy[2];
    astCopy[0].pszDevice = pszEnvDevice;
    astCopy[0].pszRole = "Env";
    astCopy[1].pszDevice = pszBakDevice;
    astCopy[1].pszRole = "BakEnv";

    astCopy[0].buffer = UniqueBuffer(ENV_BUFFER_SIZE);
    if (!astCopy[0].buffer) {
        UPDATE_REPORT("malloc environment failed.\n");
        return -1;
    }
    astCopy[1].buffer = UniqueBuffer(ENV_BUFFER_SIZE);
    if (!astCopy[1].buffer) {
        UPDATE_REPORT("malloc environment_bak failed.\n");
        return -1;
    }
    for (EnvCopy &stCopy : astCopy) {
        memset(stCopy.buffer.get(), 0, ENV_BUFFER_SIZE);
    }

    for (EnvCopy &stCopy : astCopy) {
        stCopy.fd.reset(open(stCopy.pszDevice, O_RDWR | O_SYNC | O_CLOEXEC));
        if (!stCopy.fd) {
            UPDATE_REPORT("Failed to open %s\n", stCopy.pszDevice);
            return -1;
        }
    }
    for (EnvCopy &stCopy : astCopy) {
        if (!ReadCopy(&stCopy, ulSize)) {
            return -1;
        }
        bootenv::SetCrc(stCopy.buffer.get(), ulSize);
    }

    // One copy is done completely, read back included, before the other is
    // touched, so that the boot loader finds a valid copy whenever the
    // power goes. A copy that is broken already goes first: while it is
    // rewritten the other one still holds.
    int iFirst = (astCopy[0].bValid && !astCopy[1].bValid) ? 1 : 0;
    EnvCopy *pstFirst = &astCopy[iFirst];
    EnvCopy *pstSecond = &astCopy[1 - iFirst];
    pstFirst->iOutcome = RefreshCopy(pstFirst, ulSize) ? COPY_REFRESHED : COPY_FAILED;
    // After a failed first copy the second is left as it is, unless it is
    // broken itself: then writing it from memory is all there is to win.
    if (pstFirst->iOutcome == COPY_REFRESHED || !pstSecond->bValid) {
        pstSecond->iOutcome = RefreshCopy(pstSecond, ulSize) ? COPY_REFRESHED : COPY_FAILED;
    }
    if (astCopy[0].iOutcome == COPY_REFRESHED && astCopy[1].iOutcome == COPY_REFRESHED) {
        return 0;
    }
    for (const EnvCopy &stCopy : astCopy) {
        ReportOutcome(&stCopy);
    }
    return -1;
}
