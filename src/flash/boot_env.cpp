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
    FUNC_CopyText(pszOut, IDENTITY_BUFFER, pszIn);
}

}  // namespace

int FUNC_IsImageBefore2215(const char *pszImagePubVersion)
{
    char szVersion[IDENTITY_BUFFER];
    CopyPadded(szVersion, pszImagePubVersion);
    int iMain = strncmp(szVersion + 3, "22", 2);
    if (iMain < 0) {
        return 1;
    }
    return (iMain == 0 && strncmp(szVersion + 6, "15", 2) < 0) ? 1 : 0;
}

uint32_t FUNC_EnvSizeFor(const char *pszImagePubVersion)
{
    return FUNC_IsImageBefore2215(pszImagePubVersion) ? ENV_SIZE_BEFORE_2215 : ENV_SIZE_FROM_2215;
}

int FUNC_DecideEnvUpdate(const char *pszLocalInnerVersion, const char *pszImagePubVersion,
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
    if (FUNC_IsImageBefore2215(pszImagePubVersion)) {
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

void FUNC_SetEnvCrc(unsigned char *pucEnv, uint32_t ulSize)
{
    uint32_t ulCrc = FUNC_Crc32(0, pucEnv + ENV_CRC_BYTES, ulSize - ENV_CRC_BYTES);
    pucEnv[0] = static_cast<unsigned char>(ulCrc);
    pucEnv[1] = static_cast<unsigned char>(ulCrc >> 8);
    pucEnv[2] = static_cast<unsigned char>(ulCrc >> 16);
    pucEnv[3] = static_cast<unsigned char>(ulCrc >> 24);
}

namespace {

// One environment copy on its device.
struct EnvCopy {
    const char *pszDevice;
    const char *pszRole;  // "Env" or "BakEnv" in the reports
    UniqueFd fd;
    UniqueBuffer buffer;
};

bool SeekStart(const EnvCopy *pstCopy)
{
    if (lseek(pstCopy->fd.get(), 0, SEEK_SET) != 0) {
        UPDATE_REPORT("Failed to opt file postion\n");
        return false;
    }
    return true;
}

// Writes a copy's buffer, still as it was read, back to its erased device.
// Best effort: the refresh fails anyway.
void RestoreCopy(const EnvCopy *pstCopy, uint32_t ulSize)
{
    if (lseek(pstCopy->fd.get(), 0, SEEK_SET) == 0) {
        (void)FUNC_WriteFull(pstCopy->fd.get(), pstCopy->buffer.get(), ulSize);
    }
}

}  // namespace

int FUNC_RefreshEnvCrc(const char *pszEnvDevice, const char *pszBakDevice, uint32_t ulSize)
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
    FLASH_ERASE_INFO_S stFhEraseInfo;
    memset(&stFhEraseInfo, 0, sizeof(stFhEraseInfo));
    for (EnvCopy &stCopy : astCopy) {
        memset(stCopy.buffer.get(), 0, ulSize);
    }

    for (EnvCopy &stCopy : astCopy) {
        stCopy.fd.reset(open(stCopy.pszDevice, O_RDWR | O_SYNC | O_CLOEXEC));
        if (!stCopy.fd) {
            UPDATE_REPORT("Failed to open %s\n", stCopy.pszDevice);
            return -1;
        }
    }

    // A copy shorter than the length reads short; the rest stays zero and is
    // covered by the CRC like the boot loader covers it.
    for (EnvCopy &stCopy : astCopy) {
        if (!SeekStart(&stCopy)) {
            return -1;
        }
        if (FUNC_ReadFull(stCopy.fd.get(), stCopy.buffer.get(), ulSize) < 0) {
            UPDATE_REPORT("%s Failed to read flash\n", stCopy.pszRole);
            return -1;
        }
    }
    for (EnvCopy &stCopy : astCopy) {
        if (!SeekStart(&stCopy)) {
            return -1;
        }
    }

    stFhEraseInfo.ulStart = 0;
    stFhEraseInfo.ulLength = ulSize;
    for (int i = 0; i < 2; ++i) {
        int lRet = ioctl(astCopy[i].fd.get(), MEMERASE, &stFhEraseInfo);
        if (lRet != 0) {
            UPDATE_REPORT("%s Failed to erase flash stFhEraseInfo (0x%x, 0x%x), lRet=%d\n",
                          astCopy[i].pszRole, stFhEraseInfo.ulStart, stFhEraseInfo.ulLength, lRet);
            if (i == 1) {
                // The environment is erased already and the backup cannot
                // take the length (a backup partition smaller than the
                // image's environment, or a failing block): put the
                // environment back as it was read, so that the boot loader
                // still finds one good copy.
                RestoreCopy(&astCopy[0], ulSize);
            }
            return -1;
        }
    }

    for (EnvCopy &stCopy : astCopy) {
        FUNC_SetEnvCrc(stCopy.buffer.get(), ulSize);
    }

    for (EnvCopy &stCopy : astCopy) {
        if (!SeekStart(&stCopy)) {
            return -1;
        }
        if (FUNC_WriteFull(stCopy.fd.get(), stCopy.buffer.get(), ulSize) < 0) {
            UPDATE_REPORT("Failed to wirte bakenv");
            return -1;
        }
    }
    return 0;
}
