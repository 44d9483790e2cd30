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

int boot_env::IsImageBefore2215(const char *pszImagePubVersion)
{
    char szVersion[IDENTITY_BUFFER];
    CopyPadded(szVersion, pszImagePubVersion);
    int iMain = strncmp(szVersion + 3, "22", 2);
    if (iMain < 0) {
        return 1;
    }
    return (iMain == 0 && strncmp(szVersion + 6, "15", 2) < 0) ? 1 : 0;
}

uint32_t boot_env::SizeFor(const char *pszImagePubVersion)
{
    return boot_env::IsImageBefore2215(pszImagePubVersion) ? ENV_SIZE_BEFORE_2215 : ENV_SIZE_FROM_2215;
}

int boot_env::DecideUpdate(const char *pszLocalInnerVersion, const char *pszImagePubVersion,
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
    if (boot_env::IsImageBefore2215(pszImagePubVersion)) {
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

void boot_env::SetCrc(unsigned char *pucEnv, uint32_t ulSize)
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
    size_t ulRead = 0;      // bytes the device gave, up to ENV_BUFFER_SIZE
    uint32_t ulValidLen = 0; // as read: the length its CRC holds for, 0 for none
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

// The buffers and devices of both copies, with the refresh's reports.
bool OpenCopies(EnvCopy *astCopy, const char *pszEnvDevice, const char *pszBakDevice)
{
    astCopy[0].pszDevice = pszEnvDevice;
    astCopy[0].pszRole = "Env";
    astCopy[1].pszDevice = pszBakDevice;
    astCopy[1].pszRole = "BakEnv";

    astCopy[0].buffer = UniqueBuffer(ENV_BUFFER_SIZE);
    if (!astCopy[0].buffer) {
        UPDATE_REPORT("malloc environment failed.\n");
        return false;
    }
    astCopy[1].buffer = UniqueBuffer(ENV_BUFFER_SIZE);
    if (!astCopy[1].buffer) {
        UPDATE_REPORT("malloc environment_bak failed.\n");
        return false;
    }
    for (int i = 0; i < 2; ++i) {
        memset(astCopy[i].buffer.get(), 0, ENV_BUFFER_SIZE);
    }
    for (int i = 0; i < 2; ++i) {
        astCopy[i].fd.reset(open(astCopy[i].pszDevice, O_RDWR | O_SYNC | O_CLOEXEC));
        if (!astCopy[i].fd) {
            UPDATE_REPORT("Failed to open %s\n", astCopy[i].pszDevice);
            return false;
        }
    }
    return true;
}

// Whether the copy's device holds ulSize bytes: a copy written over a
// partition's end is cut by the driver after the erase.
bool DeviceHolds(const EnvCopy *pstCopy, uint32_t ulSize)
{
    struct mtd_info_user stInfo;
    memset(&stInfo, 0, sizeof(stInfo));
    if (ioctl(pstCopy->fd.get(), MEMGETINFO, &stInfo) != 0) {
        UPDATE_REPORT("%s Failed to get mtd info of %s\n", pstCopy->pszRole, pstCopy->pszDevice);
        return false;
    }
    if (stInfo.size < ulSize) {
        UPDATE_REPORT("%s on %s holds 0x%x bytes, the environment takes 0x%x: nothing written.\n",
                      pstCopy->pszRole, pstCopy->pszDevice, stInfo.size, ulSize);
        return false;
    }
    return true;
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
    if (CrcHolds(pucBuf, pstCopy->ulRead, ENV_SIZE_FROM_2215)) {
        pstCopy->ulValidLen = ENV_SIZE_FROM_2215;
    } else if (CrcHolds(pucBuf, pstCopy->ulRead, ENV_SIZE_BEFORE_2215)) {
        pstCopy->ulValidLen = ENV_SIZE_BEFORE_2215;
    } else {
        pstCopy->ulValidLen = 0;
    }
    return true;
}

// Erases the copy's length, writes its buffer and reads it back: true when
// the flash holds the buffer, CRC and all. The writer of every change of a
// copy.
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

int boot_env::RefreshCrc(const char *pszEnvDevice, const char *pszBakDevice, uint32_t ulSize)
{
    if (ulSize <= ENV_CRC_BYTES || ulSize > ENV_BUFFER_SIZE) {
        return -1;
    }

    EnvCopy astCopy[2];
    if (!OpenCopies(astCopy, pszEnvDevice, pszBakDevice)) {
        return -1;
    }
    // Both copies must take the refresh's length before the first is
    // erased: finding out at the second would leave the first rewritten for
    // a boot loader whose other copy cannot follow.
    for (const EnvCopy &stCopy : astCopy) {
        if (!DeviceHolds(&stCopy, ulSize)) {
            return -1;
        }
    }
    for (EnvCopy &stCopy : astCopy) {
        if (!ReadCopy(&stCopy, ulSize)) {
            return -1;
        }
    }
    // A CRC computed over damaged bytes would hand the boot loader a valid
    // but empty or corrupt environment: a damaged copy gets the data of the
    // valid one, and with no valid copy there is nothing to refresh from.
    const int iValid = astCopy[0].ulValidLen != 0 ? 0 : (astCopy[1].ulValidLen != 0 ? 1 : -1);
    if (iValid < 0) {
        UPDATE_REPORT("No valid environment on %s or %s: nothing refreshed.\n", pszEnvDevice,
                      pszBakDevice);
        return -1;
    }
    int iFirst = 0;
    for (int i = 0; i < 2; ++i) {
        if (astCopy[i].ulValidLen == 0) {
            memcpy(astCopy[i].buffer.get() + ENV_CRC_BYTES,
                   astCopy[iValid].buffer.get() + ENV_CRC_BYTES, ulSize - ENV_CRC_BYTES);
            UPDATE_REPORT("%s on %s is damaged: rewritten from %s.\n", astCopy[i].pszRole,
                          astCopy[i].pszDevice, astCopy[iValid].pszDevice);
            iFirst = i;
        }
        boot_env::SetCrc(astCopy[i].buffer.get(), ulSize);
    }

    // One copy is done completely, read back included, before the other is
    // touched, so that the boot loader finds a valid copy whenever the
    // power goes. A damaged copy goes first: while it is rewritten the
    // other one still holds. After a failed first copy the second, valid,
    // is left as it is.
    EnvCopy *pstFirst = &astCopy[iFirst];
    EnvCopy *pstSecond = &astCopy[1 - iFirst];
    pstFirst->iOutcome = RefreshCopy(pstFirst, ulSize) ? COPY_REFRESHED : COPY_FAILED;
    if (pstFirst->iOutcome == COPY_REFRESHED) {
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

namespace {

// The end of the variable list: the index after the zero byte of its empty
// last text; 0 when the list does not end within ulLen.
size_t ListEnd(const unsigned char *pucData, size_t ulLen)
{
    size_t ulAt = 0;
    while (ulAt < ulLen) {
        if (pucData[ulAt] == 0) {
            return ulAt + 1;
        }
        const void *pvNul = memchr(pucData + ulAt, 0, ulLen - ulAt);
        if (pvNul == nullptr) {
            return 0;
        }
        ulAt = static_cast<size_t>(static_cast<const unsigned char *>(pvNul) - pucData) + 1;
    }
    return 0;
}

// Whether the text at pszEntry (up to its '=' or its end) is the name.
bool NameIs(const char *pszEntry, const char *pszName)
{
    size_t ulName = strlen(pszName);
    return strncmp(pszEntry, pszName, ulName) == 0 &&
           (pszEntry[ulName] == '=' || pszEntry[ulName] == '\0');
}

bool Edited(const char *pszEntry, const boot_env::EnvVar *astVars, size_t ulVars)
{
    for (size_t i = 0; i < ulVars; ++i) {
        if (NameIs(pszEntry, astVars[i].pszName)) {
            return true;
        }
    }
    return false;
}

}  // namespace

int boot_env::EditVars(unsigned char *pucData, size_t ulLen, const EnvVar *astVars, size_t ulVars)
{
    const size_t ulEnd = ListEnd(pucData, ulLen);
    if (ulEnd == 0) {
        return -1;
    }
    UniqueBuffer list(ulLen);
    if (!list) {
        return -1;
    }
    unsigned char *pucNew = list.get();
    size_t ulNew = 0;
    auto Append = [&](const char *pszText, size_t ulText) {
        if (ulNew + ulText > ulLen) {
            return false;
        }
        memcpy(pucNew + ulNew, pszText, ulText);
        ulNew += ulText;
        return true;
    };
    for (size_t ulAt = 0; pucData[ulAt] != 0; ulAt += strlen(reinterpret_cast<char *>(pucData) + ulAt) + 1) {
        const char *pszEntry = reinterpret_cast<const char *>(pucData + ulAt);
        if (!Edited(pszEntry, astVars, ulVars) && !Append(pszEntry, strlen(pszEntry) + 1)) {
            return -1;
        }
    }
    for (size_t i = 0; i < ulVars; ++i) {
        if (astVars[i].pszValue == nullptr) {
            continue;
        }
        if (!Append(astVars[i].pszName, strlen(astVars[i].pszName)) || !Append("=", 1) ||
            !Append(astVars[i].pszValue, strlen(astVars[i].pszValue) + 1)) {
            return -1;
        }
    }
    if (!Append("", 1)) {
        return -1;
    }
    if (ulNew == ulEnd && memcmp(pucNew, pucData, ulEnd) == 0) {
        return 0;
    }
    const unsigned char ucPad = ulEnd < ulLen ? pucData[ulEnd] : 0;
    memcpy(pucData, pucNew, ulNew);
    for (size_t ulAt = ulNew; ulAt < ulEnd; ++ulAt) {
        pucData[ulAt] = ucPad;
    }
    return 1;
}

bool boot_env::GetVar(const unsigned char *pucData, size_t ulLen, const char *pszName, char *pszOut,
                     size_t cap)
{
    const size_t ulEnd = ListEnd(pucData, ulLen);
    if (ulEnd == 0) {
        return false;
    }
    for (size_t ulAt = 0; pucData[ulAt] != 0; ulAt += strlen(reinterpret_cast<const char *>(pucData) + ulAt) + 1) {
        const char *pszEntry = reinterpret_cast<const char *>(pucData + ulAt);
        if (NameIs(pszEntry, pszName) && pszEntry[strlen(pszName)] == '=') {
            text::Copy(pszOut, cap, pszEntry + strlen(pszName) + 1);
            return true;
        }
    }
    return false;
}

namespace {

// Whether the blank-separated list holds the word.
bool HasWord(const char *pszList, const char *pszWord, size_t ulWord)
{
    for (const char *p = pszList; *p != '\0';) {
        while (*p == ' ') {
            ++p;
        }
        size_t ulLen = strcspn(p, " ");
        if (ulLen == ulWord && ulLen != 0 && strncmp(p, pszWord, ulLen) == 0) {
            return true;
        }
        p += ulLen;
    }
    return false;
}

// Appends the words of pszFrom that pszSkip and the list do not hold. false
// when the list would not fit.
bool AddWords(char *pszList, size_t cap, const char *pszFrom, const char *pszSkip)
{
    for (const char *p = pszFrom; *p != '\0';) {
        while (*p == ' ') {
            ++p;
        }
        size_t ulLen = strcspn(p, " ");
        if (ulLen != 0 && !HasWord(pszList, p, ulLen) && !HasWord(pszSkip, p, ulLen)) {
            size_t ulUsed = strlen(pszList);
            size_t ulNeed = ulUsed + (ulUsed != 0 ? 1 : 0) + ulLen;
            if (ulNeed >= cap) {
                return false;
            }
            if (ulUsed != 0) {
                pszList[ulUsed++] = ' ';
            }
            memcpy(pszList + ulUsed, p, ulLen);
            pszList[ulUsed + ulLen] = '\0';
        }
        p += ulLen;
    }
    return true;
}

// The copy's data with its update state changed as asked; the result of
// EditVars.
int EditState(EnvCopy *pstCopy, const char *pszAdd, const char *pszRemove)
{
    unsigned char *pucData = pstCopy->buffer.get() + ENV_CRC_BYTES;
    const size_t ulLen = pstCopy->ulValidLen - ENV_CRC_BYTES;
    char szOld[boot_env::ENV_STATE_SIZE] = {};
    (void)boot_env::GetVar(pucData, ulLen, ENV_UPDATE_STATE, szOld, sizeof(szOld));
    char szState[boot_env::ENV_STATE_SIZE] = {};
    if (!AddWords(szState, sizeof(szState), szOld, pszRemove) ||
        !AddWords(szState, sizeof(szState), pszAdd, pszRemove)) {
        return -1;
    }
    const bool bSet = szState[0] != '\0';
    const boot_env::EnvVar astVars[] = {
        {ENV_UPGRADE_AVAILABLE, bSet ? "1" : nullptr},
        {ENV_UPDATE_STATE, bSet ? szState : nullptr},
    };
    return boot_env::EditVars(pucData, ulLen, astVars, 2);
}

}  // namespace

int boot_env::ChangeUpdateState(const char *pszEnvDevice, const char *pszBakDevice,
                               const char *pszAdd, const char *pszRemove)
{
    EnvCopy astCopy[2];
    if (!OpenCopies(astCopy, pszEnvDevice, pszBakDevice)) {
        return -1;
    }
    int iValid = 0;
    // The environment first: it is the copy the boot loader reads first, so
    // from its read-back on the new state is what the board boots with,
    // while the backup still holds the old state for a cut in between.
    for (EnvCopy &stCopy : astCopy) {
        if (!ReadCopy(&stCopy, ENV_SIZE_FROM_2215)) {
            return -1;
        }
        // A partition smaller than both lengths (the small NOR boards' 64
        // KiB) can only hold a boot loader's environment over its own
        // size: that is the length the running boot loader validates it
        // with.
        struct mtd_info_user stInfo;
        memset(&stInfo, 0, sizeof(stInfo));
        if (stCopy.ulValidLen == 0 && ioctl(stCopy.fd.get(), MEMGETINFO, &stInfo) == 0 &&
            stInfo.size > ENV_CRC_BYTES && stInfo.size < ENV_SIZE_FROM_2215 &&
            CrcHolds(stCopy.buffer.get(), stCopy.ulRead, stInfo.size)) {
            stCopy.ulValidLen = stInfo.size;
        }
        if (stCopy.ulValidLen == 0) {
            UPDATE_REPORT("%s on %s has no valid CRC: update state not written there.\n",
                          stCopy.pszRole, stCopy.pszDevice);
            continue;
        }
        ++iValid;
        int iEdit = EditState(&stCopy, pszAdd, pszRemove);
        if (iEdit < 0) {
            UPDATE_REPORT("%s on %s: no room for the update state.\n", stCopy.pszRole,
                          stCopy.pszDevice);
            return -1;
        }
        if (iEdit == 0) {
            continue;
        }
        boot_env::SetCrc(stCopy.buffer.get(), stCopy.ulValidLen);
        if (!RefreshCopy(&stCopy, stCopy.ulValidLen)) {
            UPDATE_REPORT("%s on %s: update state not written.\n", stCopy.pszRole,
                          stCopy.pszDevice);
            return -1;
        }
    }
    if (iValid == 0) {
        UPDATE_REPORT("No valid environment on %s or %s: update state not written.\n",
                      pszEnvDevice, pszBakDevice);
        return -1;
    }
    char szState[ENV_STATE_SIZE] = {};
    for (const EnvCopy &stCopy : astCopy) {
        if (stCopy.ulValidLen != 0) {
            (void)boot_env::GetVar(stCopy.buffer.get() + ENV_CRC_BYTES,
                                  stCopy.ulValidLen - ENV_CRC_BYTES, ENV_UPDATE_STATE, szState,
                                  sizeof(szState));
            break;
        }
    }
    if (szState[0] != '\0') {
        UPDATE_REPORT("boot environment: " ENV_UPGRADE_AVAILABLE "=1 " ENV_UPDATE_STATE "=%s\n",
                      szState);
    } else {
        UPDATE_REPORT("boot environment: update state cleared\n");
    }
    return 0;
}
