// The C library entry points that the simulated board needs. Each one
// forwards to the real function unless its path or descriptor belongs to a
// simulated device or a redirected kernel file.
//
// An open device descriptor is a real descriptor of a small placeholder file
// beside the chip file: it survives fork, exec, dup and shell redirections
// like a device would, its file offset is the device position, and a
// process started later recognises it by the placeholder's inode.
#include "mtdsim.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

// The hooks work only if the dynamic linker finds them under the C library's own names, so they
// need C linkage and must stay exported even in a build with hidden visibility.
#define MTDSIM_EXPORT extern "C" __attribute__((visibility("default")))

extern "C" {
// The C library exports these names for calls its headers generate: the _2 forms come from
// fortified open calls without a mode, the xstat family from stat calls that carry a version
// number first.
int __open_2(const char *, int);
int __open64_2(const char *, int);
int __openat_2(int, const char *, int);
int __openat64_2(int, const char *, int);
int __xstat(int, const char *, struct stat *);
int __xstat64(int, const char *, struct stat64 *);
int __lxstat(int, const char *, struct stat *);
int __lxstat64(int, const char *, struct stat64 *);
int __fxstat(int, int, struct stat *);
int __fxstat64(int, int, struct stat64 *);
int __fxstatat(int, int, const char *, struct stat *, int);
int __fxstatat64(int, int, const char *, struct stat64 *, int);
}

namespace mtdsim {

// All pointers are null until ResolveReal has run, so a hook must call Ready before it uses one.
Real g_stReal;

namespace {

// Size of the descriptor table. OpenDevice refuses a descriptor at or above it, because the other
// hooks could not recognise it later.
constexpr int FD_CAP = 65536;
// Window 0 has code 1 and the third NVRAM device has code 0x802. Starting windows at 1 keeps 0
// free to mean "no device".
constexpr int CODE_NVRAM = 0x800; // codes below are window index + 1
constexpr int CODE_MASK = 0xfff;
// The access mode sits just above the 12 code bits. Window 1 (code 2) opened with O_RDWR (2) is
// stored as 2 | (2 << 12) = 0x2002.
constexpr int ACCESS_SHIFT = 12;
constexpr unsigned long NVRAM_SET_REQUEST = 0x40615;

pthread_once_t g_stOnce = PTHREAD_ONCE_INIT;
// Stays false without a configuration. CodeOfName, Redirected and Mapped then report nothing
// special and every call goes to the real function.
bool g_bActive = false;
// Per descriptor: 0, or the device code with the open access mode above it.
int32_t g_aiFds[FD_CAP];

// RTLD_NEXT searches the objects loaded after this one, so the lookup gives the next definition
// and not the hook itself. A name that is not found leaves a null pointer, which DoFcntl tests for
// in the case of fcntl64.
template <typename T> void Resolve(T *ppfn, const char *pszName)
{
    *ppfn = reinterpret_cast<T>(dlsym(RTLD_NEXT, pszName));
}

// Has to come first in Init, since the later steps call through these pointers. The 64 variants
// are looked up separately because on a 32-bit system they take other types than the plain ones.
void ResolveReal()
{
    Resolve(&g_stReal.open, "open");
    Resolve(&g_stReal.open64, "open64");
    Resolve(&g_stReal.openat, "openat");
    Resolve(&g_stReal.openat64, "openat64");
    Resolve(&g_stReal.close, "close");
    Resolve(&g_stReal.read, "read");
    Resolve(&g_stReal.write, "write");
    Resolve(&g_stReal.pread, "pread");
    Resolve(&g_stReal.pwrite, "pwrite");
    Resolve(&g_stReal.pread64, "pread64");
    Resolve(&g_stReal.pwrite64, "pwrite64");
    Resolve(&g_stReal.lseek, "lseek");
    Resolve(&g_stReal.lseek64, "lseek64");
    Resolve(&g_stReal.ioctl, "ioctl");
    Resolve(&g_stReal.fstat, "fstat");
    Resolve(&g_stReal.stat, "stat");
    Resolve(&g_stReal.lstat, "lstat");
    Resolve(&g_stReal.fstatat, "fstatat");
    Resolve(&g_stReal.fstat64, "fstat64");
    Resolve(&g_stReal.stat64, "stat64");
    Resolve(&g_stReal.lstat64, "lstat64");
    Resolve(&g_stReal.fstatat64, "fstatat64");
    Resolve(&g_stReal.statx, "statx");
    Resolve(&g_stReal.access, "access");
    Resolve(&g_stReal.faccessat, "faccessat");
    Resolve(&g_stReal.dup, "dup");
    Resolve(&g_stReal.dup2, "dup2");
    Resolve(&g_stReal.dup3, "dup3");
    Resolve(&g_stReal.fcntl, "fcntl");
    Resolve(&g_stReal.fcntl64, "fcntl64");
    Resolve(&g_stReal.fopen, "fopen");
    Resolve(&g_stReal.fopen64, "fopen64");
    Resolve(&g_stReal.fdopen, "fdopen");
}

// Both numbers are needed: an inode number is unique only within its own file system.
bool SameFile(const struct stat64 &stFile, dev_t stDev, ino64_t stIno)
{
    return stFile.st_dev == stDev && stFile.st_ino == stIno;
}

// The device code of a placeholder file, or 0.
int CodeOfFile(const struct stat64 &stFile)
{
    // Comparing identity instead of a name works where only a descriptor is at hand, as with one
    // inherited across exec.
    for (int i = 0; i < g_stConfig.iWindows; ++i) {
        const Window &stWin = g_stConfig.astWindows[i];
        if (SameFile(stFile, stWin.stDev, stWin.stIno)) {
            return i + 1;
        }
    }
    for (int i = 0; i < g_stConfig.iNvram; ++i) {
        const Nvram &stNvram = g_stConfig.astNvram[i];
        if (SameFile(stFile, stNvram.stDev, stNvram.stIno)) {
            return CODE_NVRAM + i;
        }
    }
    return 0;
}

// Numbers outside the table are ignored, so close(-1) can pass through here. Each entry is one
// independent word that orders no other data, hence relaxed atomics are enough to keep threads
// from seeing a torn value.
void SetFd(int iFd, int32_t iValue)
{
    if (iFd >= 0 && iFd < FD_CAP) {
        __atomic_store_n(&g_aiFds[iFd], iValue, __ATOMIC_RELAXED);
    }
}

// A number outside the table gives 0, the same as an ordinary file.
int32_t ValueOf(int iFd)
{
    if (iFd < 0 || iFd >= FD_CAP) {
        return 0;
    }
    return __atomic_load_n(&g_aiFds[iFd], __ATOMIC_RELAXED);
}

// Descriptors inherited across exec: find those that point at placeholders.
void AdoptInherited()
{
    // This runs inside pthread_once, so the calls below that have hooks go through g_stReal: a
    // hooked name would call Ready again and wait for the routine that is already running.
    DIR *pstDir = opendir("/proc/self/fd");
    if (pstDir == nullptr) {
        return;
    }
    int iDirFd = dirfd(pstDir);
    while (struct dirent *pstEntry = readdir(pstDir)) {
        // Skips "." and "..", the entries that are not descriptor numbers.
        if (pstEntry->d_name[0] < '0' || pstEntry->d_name[0] > '9') {
            continue;
        }
        int iFd = atoi(pstEntry->d_name);
        struct stat64 stFile;
        // The listing also shows the descriptor opendir itself uses, which is gone after closedir.
        if (iFd == iDirFd || g_stReal.fstat64(iFd, &stFile) != 0) {
            continue;
        }
        int iCode = CodeOfFile(stFile);
        if (iCode != 0) {
            // OpenDevice opens the placeholder with the caller's access mode, so the kernel still
            // knows it after exec and the table entry can be rebuilt in full.
            int iAccess = g_stReal.fcntl(iFd, F_GETFL) & O_ACCMODE;
            SetFd(iFd, iCode | (iAccess << ACCESS_SHIFT));
        }
    }
    closedir(pstDir);
}

// Runs once per process image. The order matters: real functions first, then the configuration and
// chips, then the inherited descriptors, which are matched against the placeholders' identities.
void Init()
{
    ResolveReal();
    const char *pszConfig = getenv("MTDSIM_CONFIG");
    // An unset or empty variable is no error: the real functions are resolved by now and the hooks
    // only forward.
    if (pszConfig == nullptr || pszConfig[0] == '\0') {
        return;
    }
    // A board that cannot be built must not fall back to the host's files.
    if (!LoadConfig(pszConfig) || !PrepareChips()) {
        Complain("giving up (MTDSIM_CONFIG=%s)\n", pszConfig);
        // _exit skips the exit handlers and stdio flushing of a program whose main may not have
        // started yet.
        _exit(127);
    }
    AdoptInherited();
    // Raised last, when the configuration and the descriptor table are both complete.
    g_bActive = true;
}

// Each hook starts here, directly or through its helper, because another library's constructor may
// open a file before StartUp has run. Threads that arrive during setup wait until it is finished.
inline void Ready()
{
    pthread_once(&g_stOnce, Init);
}

// Does the setup at load time, so that a bad configuration normally stops the program before main
// and not at its first file call.
__attribute__((constructor)) void StartUp()
{
    Ready();
}

// The device code for a device's own name, or 0.
int CodeOfName(const char *pszPath)
{
    // Only absolute names are compared, and character by character: "/dev//mtd1" does not match
    // "/dev/mtd1" here. CodeOfPath brings such spellings into the plain form first.
    if (!g_bActive || pszPath == nullptr || pszPath[0] != '/') {
        return 0;
    }
    for (int i = 0; i < g_stConfig.iWindows; ++i) {
        if (strcmp(g_stConfig.astWindows[i].szPath, pszPath) == 0) {
            return i + 1;
        }
    }
    for (int i = 0; i < g_stConfig.iNvram; ++i) {
        if (strcmp(g_stConfig.astNvram[i].szPath, pszPath) == 0) {
            return CODE_NVRAM + i;
        }
    }
    return 0;
}

// The device code for a path as the kernel resolves it, or 0: a device's
// own name, or a path that leads to one through links (a link in /tmp to
// /dev/mtd1 opens the flash, as it would on the board). With bFollow false
// a link as the last component is the link itself (O_NOFOLLOW, lstat).
int CodeOfPath(const char *pszPath, bool bFollow = true)
{
    int iCode = CodeOfName(pszPath);
    // Without bFollow the literal name is the only test, so a link to a device gives 0 and the
    // caller handles the link itself.
    if (iCode != 0 || !bFollow || !g_bActive || pszPath == nullptr || pszPath[0] == '\0') {
        return iCode;
    }
    // Each step: the directories' links resolved, then the last
    // component's link followed, as the kernel walks a path (the device's
    // name need not exist as a file here).
    char szCur[PATH_MAX];
    const size_t ulPath = strlen(pszPath);
    // A path too long for the buffer counts as no device, and the real call then reports on it.
    if (ulPath >= sizeof(szCur)) {
        return 0;
    }
    memcpy(szCur, pszPath, ulPath + 1);
    // Linux also gives up after 40 links in one lookup. A loop of links ends with 0 here, and the
    // real call returns the error.
    for (int iHop = 0; iHop < 40; ++iHop) {
        char *pszSlash = strrchr(szCur, '/');
        // For a name directly under the root, such as "/x", there is no directory part to resolve.
        if (pszSlash != nullptr && pszSlash != szCur) {
            *pszSlash = '\0';
            char szDir[PATH_MAX];
            // realpath needs an existing directory. If it fails, the path is left as written and
            // still compared below.
            const bool bDir = realpath(szCur, szDir) != nullptr;
            *pszSlash = '/';
            const size_t ulBase = strlen(pszSlash);
            const size_t ulDir = bDir ? strlen(szDir) : 0;
            if (bDir && ulDir + ulBase < sizeof(szCur)) {
                // Example: "/tmp/d/mtd1" with /tmp/d linked to /dev. The tail "/mtd1" (5
                // characters) moves to offset 4, then "/dev" fills the front, giving "/dev/mtd1".
                // The tail must move first, since a longer directory would overwrite it, and
                // memmove is needed because the two ranges can overlap.
                memmove(szCur + ulDir, pszSlash, ulBase + 1);
                memcpy(szCur, szDir, ulDir);
            }
        }
        iCode = CodeOfName(szCur);
        if (iCode != 0) {
            return iCode;
        }
        char szTarget[PATH_MAX];
        // readlink fails both for a missing name and for one that is not a link. Either way the
        // walk ends without a device. It adds no terminator, so one byte of the buffer is kept
        // back for it.
        ssize_t lLen = readlink(szCur, szTarget, sizeof(szTarget) - 1);
        if (lLen <= 0) {
            return 0;
        }
        szTarget[lLen] = '\0';
        size_t ulKeep = 0;
        // A relative target counts from the directory of the link, so the part up to and including
        // the last slash stays. "/tmp/flash" with target "../dev/mtd1" keeps 5 characters and
        // becomes "/tmp/../dev/mtd1", which the next round resolves to "/dev/mtd1".
        if (szTarget[0] != '/') {
            char *pszLast = strrchr(szCur, '/');
            ulKeep = pszLast != nullptr ? static_cast<size_t>(pszLast - szCur) + 1 : 0;
        }
        // The test uses >= so that the terminator still fits.
        if (ulKeep + static_cast<size_t>(lLen) >= sizeof(szCur)) {
            return 0;
        }
        memcpy(szCur + ulKeep, szTarget, static_cast<size_t>(lLen) + 1);
    }
    return 0;
}

// The path to use instead of a redirected kernel file's, else the path.
const char *Redirected(const char *pszPath)
{
    // Only the exact absolute name is redirected; links to it are not followed. The result is
    // either the caller's own pointer or one into g_stConfig, so nobody frees it.
    if (!g_bActive || pszPath == nullptr || pszPath[0] != '/') {
        return pszPath;
    }
    for (int i = 0; i < g_stConfig.iFiles; ++i) {
        if (strcmp(g_stConfig.astFiles[i].szPath, pszPath) == 0) {
            return g_stConfig.astFiles[i].szSource;
        }
    }
    return pszPath;
}

// Needs a valid nonzero code, as 0 would index before the first window. The identity is handed out
// as pointers into g_stConfig so that OpenDevice can update it in place.
const char *PlaceholderOf(int iCode, dev_t **ppDev, ino64_t **ppIno)
{
    if (iCode >= CODE_NVRAM) {
        Nvram &stNvram = g_stConfig.astNvram[iCode - CODE_NVRAM];
        *ppDev = &stNvram.stDev;
        *ppIno = &stNvram.stIno;
        return stNvram.szPlaceholder;
    }
    Window &stWin = g_stConfig.astWindows[iCode - 1];
    *ppDev = &stWin.stDev;
    *ppIno = &stWin.stIno;
    return stWin.szPlaceholder;
}

// The device value of an open descriptor, checked against the file it
// really points at: a descriptor closed behind our back (close_range, a
// raw system call) and reused for another file is no device any more.
int32_t Mapped(int iFd)
{
    if (!g_bActive) {
        return 0;
    }
    // The table is checked first, so ordinary descriptors cost no extra system call.
    int32_t iValue = ValueOf(iFd);
    if (iValue == 0) {
        return 0;
    }
    dev_t *pDev;
    ino64_t *pIno;
    (void)PlaceholderOf(iValue & CODE_MASK, &pDev, &pIno);
    struct stat64 stFile;
    // A failing fstat means the descriptor is closed. In both cases the stale entry is cleared,
    // and later calls on that number return at the table check above.
    if (g_stReal.fstat64(iFd, &stFile) != 0 || !SameFile(stFile, *pDev, *pIno)) {
        SetFd(iFd, 0);
        return 0;
    }
    return iValue;
}

// Only the access mode and O_CLOEXEC reach the placeholder. Flags such as O_TRUNC or O_APPEND are
// dropped, since the file serves for its identity and offset and holds no device data.
int OpenDevice(int iCode, int iFlags)
{
    dev_t *pDev;
    ino64_t *pIno;
    const char *pszPlaceholder = PlaceholderOf(iCode, &pDev, &pIno);
    int iAccess = iFlags & O_ACCMODE;
    // An access field with both bits set is none of the three usual modes. It is stored as O_RDWR,
    // which neither DevRead nor DevWrite refuses.
    if (iAccess == O_ACCMODE) {
        iAccess = O_RDWR;
    }
    int iFd = g_stReal.open64(pszPlaceholder, iAccess | (iFlags & O_CLOEXEC) | O_CREAT, 0644);
    if (iFd < 0) {
        return -1;
    }
    // Without a table entry, reads and writes on this descriptor would go to the placeholder file
    // itself, so the open fails as if the process had run out of descriptors.
    if (iFd >= FD_CAP) {
        g_stReal.close(iFd);
        errno = EMFILE;
        return -1;
    }
    struct stat64 stFile;
    // The stored identity must follow the new file, or Mapped would drop this descriptor at its
    // first use.
    if (g_stReal.fstat64(iFd, &stFile) == 0 && !SameFile(stFile, *pDev, *pIno)) {
        // Someone removed the placeholder and the open made a new one.
        *pDev = stFile.st_dev;
        *pIno = stFile.st_ino;
    }
    SetFd(iFd, iCode | (iAccess << ACCESS_SHIFT));
    return iFd;
}

// Undoes the packing of the table value: 0x2002 >> 12 gives 2, which is O_RDWR.
int Access(int32_t iValue)
{
    return (iValue >> ACCESS_SHIFT) & O_ACCMODE;
}

// Returns null for an NVRAM device, which has no window. Callers either test for that or have
// sorted out NVRAM codes before.
const Window *WindowOf(int32_t iValue)
{
    int iCode = iValue & CODE_MASK;
    return iCode >= CODE_NVRAM ? nullptr : &g_stConfig.astWindows[iCode - 1];
}

// A read or write at the descriptor's position (or at *pllAt for the
// positioned calls), which moves the position like the kernel would.
template <typename Transfer>
ssize_t DevTransfer(int iFd, int32_t iValue, int iRefusedAccess, const off64_t *pllAt,
                    Transfer transfer)
{
    // NVRAM devices are reached through ioctl alone; reading or writing one fails with EINVAL.
    const Window *pstWin = WindowOf(iValue);
    if (pstWin == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // Reads pass O_WRONLY here and writes pass O_RDONLY, so one comparison serves both and O_RDWR
    // passes either way.
    if (Access(iValue) == iRefusedAccess) {
        errno = EBADF;
        return -1;
    }
    // The position is the placeholder's own kernel offset and not a variable here, so duplicated
    // descriptors and forked processes share it.
    off64_t llPos = pllAt != nullptr ? *pllAt : g_stReal.lseek64(iFd, 0, SEEK_CUR);
    // Catches a negative offset given to pread or pwrite before the cast would turn it into a huge
    // unsigned position.
    if (llPos < 0) {
        errno = EINVAL;
        return -1;
    }
    ssize_t lRet = transfer(*pstWin, static_cast<uint64_t>(llPos));
    // Only bytes really transferred move the position: 512 bytes read at 4096 leave it at 4608. An
    // error, a zero result or a positioned call leaves it alone.
    if (lRet > 0 && pllAt == nullptr) {
        g_stReal.lseek64(iFd, llPos + lRet, SEEK_SET);
    }
    return lRet;
}

ssize_t DevRead(int iFd, int32_t iValue, void *pBuf, size_t ulLen, const off64_t *pllAt)
{
    return DevTransfer(iFd, iValue, O_WRONLY, pllAt, [&](const Window &stWin, uint64_t ullPos) {
        return WindowRead(stWin, ullPos, pBuf, ulLen);
    });
}

ssize_t DevWrite(int iFd, int32_t iValue, const void *pBuf, size_t ulLen, const off64_t *pllAt)
{
    return DevTransfer(iFd, iValue, O_RDONLY, pllAt, [&](const Window &stWin, uint64_t ullPos) {
        return WindowWrite(stWin, ullPos, pBuf, ulLen);
    });
}

off64_t DevSeek(int iFd, int32_t iValue, off64_t llOffset, int iWhence)
{
    const Window *pstWin = WindowOf(iValue);
    // For NVRAM the seek simply acts on the placeholder file.
    if (pstWin == nullptr) {
        return g_stReal.lseek64(iFd, llOffset, iWhence);
    }
    off64_t llBase;
    switch (iWhence) {
    case SEEK_SET:
        llBase = 0;
        break;
    case SEEK_CUR:
        llBase = g_stReal.lseek64(iFd, 0, SEEK_CUR);
        break;
    case SEEK_END:
        // The end is that of the simulated window; the placeholder's length says nothing about the
        // device size.
        llBase = static_cast<off64_t>(pstWin->ullSize);
        break;
    default:
        errno = EINVAL;
        return -1;
    }
    // With a window of 131072 bytes, SEEK_END and -4096 give 126976. SEEK_END and 0 give 131072,
    // which is still allowed, while one byte more is refused.
    off64_t llPos = llBase + llOffset;
    // As the MTD driver: a position from 0 up to the device size.
    if (llPos < 0 || static_cast<uint64_t>(llPos) > pstWin->ullSize) {
        errno = EINVAL;
        return -1;
    }
    // The target is already absolute. A regular file accepts an offset past its end, so the small
    // placeholder can hold any position in the window.
    return g_stReal.lseek64(iFd, llPos, SEEK_SET);
}

// A value set in aullInfo replaces the real one, and INFO_AS_CHIP means "no override". This
// changes only what MEMGETINFO reports: DevSeek keeps using the window's real size.
uint64_t Reported(const Window &stWin, int iField, uint64_t ullActual)
{
    return stWin.aullInfo[iField] == INFO_AS_CHIP ? ullActual : stWin.aullInfo[iField];
}

// Must not be called for an NVRAM value, as WindowOf would return null; DevIoctl branches off
// before that.
int WindowIoctl(int32_t iValue, unsigned long ulRequest, void *pArg)
{
    const Window &stWin = *WindowOf(iValue);
    const Chip &stChip = g_stConfig.astChips[stWin.iChip];
    bool bWritable = Access(iValue) != O_RDONLY;
    switch (ulRequest) {
    case MEMGETINFO: {
        auto *pstInfo = static_cast<struct mtd_info_user *>(pArg);
        // Fields that are not set below, padding included, reach the caller as zero.
        memset(pstInfo, 0, sizeof(*pstInfo));
        pstInfo->type = stChip.bNand ? MTD_NANDFLASH : MTD_NORFLASH;
        pstInfo->flags = stChip.bNand ? MTD_CAP_NANDFLASH : MTD_CAP_NORFLASH;
        // The fields of mtd_info_user are 32 bits wide, so only the low 32 bits of a larger value
        // are reported.
        pstInfo->size = static_cast<uint32_t>(Reported(stWin, INFO_SIZE, stWin.ullSize));
        pstInfo->erasesize =
            static_cast<uint32_t>(Reported(stWin, INFO_ERASESIZE, stChip.uiEraseSize));
        pstInfo->writesize =
            static_cast<uint32_t>(Reported(stWin, INFO_WRITESIZE, stChip.uiWriteSize));
        pstInfo->oobsize = stChip.uiOobSize;
        return 0;
    }
    case MEMERASE:
    case MEMERASE64: {
        // Erasing changes the chip, so like locking and unlocking it needs a descriptor opened for
        // writing.
        if (!bWritable) {
            errno = EPERM;
            return -1;
        }
        // The two requests differ in their argument: MEMERASE passes 32-bit start and length,
        // MEMERASE64 passes 64-bit ones.
        if (ulRequest == MEMERASE) {
            const auto *pstErase = static_cast<const struct erase_info_user *>(pArg);
            return WindowErase(stWin, pstErase->start, pstErase->length);
        }
        const auto *pstErase = static_cast<const struct erase_info_user64 *>(pArg);
        return WindowErase(stWin, pstErase->start, pstErase->length);
    }
    case MEMGETBADBLOCK:
        return WindowBadBlock(stWin, *static_cast<const long long *>(pArg));
    case MEMUNLOCK:
    case MEMLOCK: {
        if (!bWritable) {
            errno = EPERM;
            return -1;
        }
        const auto *pstRange = static_cast<const struct erase_info_user *>(pArg);
        if (ulRequest == MEMLOCK) {
            // Widening before the addition matters. Start 0xFFFFF000 plus length 0x2000 would wrap
            // to 0x1000 in 32 bits and pass, while in 64 bits it is 0x100001000. Locking checks
            // the range and records nothing.
            return pstRange->start + static_cast<uint64_t>(pstRange->length) <= stWin.ullSize
                       ? 0
                       : (errno = EINVAL, -1);
        }
        return WindowUnlock(stWin, pstRange->start, pstRange->length);
    }
    case MEMISLOCKED:
        // No lock state is kept, so every block is reported as unlocked, even after a MEMLOCK.
        return 0;
    // No regions means that one erase size holds for the whole device.
    case MEMGETREGIONCOUNT:
        *static_cast<int *>(pArg) = 0;
        return 0;
    default:
        // ENOTTY is the usual answer to a request that a device does not know.
        errno = ENOTTY;
        return -1;
    }
}

int DevIoctl(int32_t iValue, unsigned long ulRequest, void *pArg)
{
    int iCode = iValue & CODE_MASK;
    if (iCode >= CODE_NVRAM) {
        // The kernel takes a request as 32 bits. A caller that kept it in a signed int can have
        // the upper half of the long filled with sign bits, so that half is ignored.
        if ((ulRequest & 0xffffffffUL) != NVRAM_SET_REQUEST) {
            errno = EINVAL;
            return -1;
        }
        return NvramStore(g_stConfig.astNvram[iCode - CODE_NVRAM], pArg);
    }
    return WindowIoctl(iValue, ulRequest, pArg);
}

// On Linux, 90 is the character major of MTD devices and 10 that of the miscellaneous devices,
// among which minor 144 is nvram.
unsigned int MajorOf(int iCode)
{
    return iCode >= CODE_NVRAM ? 10U : 90U;
}

unsigned int MinorOf(int iCode)
{
    // NVRAM devices count up from 144, so a second one gets 145. Windows carry their own minor in
    // the configuration.
    return iCode >= CODE_NVRAM ? 144U + static_cast<unsigned int>(iCode - CODE_NVRAM)
                               : g_stConfig.astWindows[iCode - 1].uiMinor;
}

// The C library's stat calls for each of its two records: on a 64-bit
// system the same layout twice, on a 32-bit one struct stat has 32-bit
// sizes and inode numbers and struct stat64 the large ones, and a program
// built with 64-bit offsets calls only the second family.
template <typename StatT> struct StatCalls;

// Lets StatPath, StatFd and StatAt be written once for both records. The general template has no
// body, so using another record type fails to compile.
template <> struct StatCalls<struct stat> {
    static int Stat(const char *p, struct stat *b) { return g_stReal.stat(p, b); }
    static int Lstat(const char *p, struct stat *b) { return g_stReal.lstat(p, b); }
    static int Fstat(int d, struct stat *b) { return g_stReal.fstat(d, b); }
    static int Fstatat(int d, const char *p, struct stat *b, int f) { return g_stReal.fstatat(d, p, b, f); }
};

template <> struct StatCalls<struct stat64> {
    static int Stat(const char *p, struct stat64 *b) { return g_stReal.stat64(p, b); }
    static int Lstat(const char *p, struct stat64 *b) { return g_stReal.lstat64(p, b); }
    static int Fstat(int d, struct stat64 *b) { return g_stReal.fstat64(d, b); }
    static int Fstatat(int d, const char *p, struct stat64 *b, int f) { return g_stReal.fstatat64(d, p, b, f); }
};

// What stat shows for a device: a character device with the MTD numbers.
template <typename StatT> void MakeDevStat(int iCode, StatT *pstBuf)
{
    // Only these fields are replaced. Inode, owner and times stay those of the placeholder the
    // record was filled from.
    pstBuf->st_mode = S_IFCHR | 0660;
    pstBuf->st_rdev = makedev(MajorOf(iCode), MinorOf(iCode));
    pstBuf->st_size = 0;
    pstBuf->st_blocks = 0;
    pstBuf->st_nlink = 1;
}

template <typename StatT> int StatDevice(int iCode, StatT *pstBuf)
{
    dev_t *pDev;
    ino64_t *pIno;
    // The real stat of the placeholder fills the record first. If it fails, its errno goes to the
    // caller.
    if (StatCalls<StatT>::Stat(PlaceholderOf(iCode, &pDev, &pIno), pstBuf) != 0) {
        return -1;
    }
    MakeDevStat(iCode, pstBuf);
    return 0;
}

template <typename StatT> int StatPath(const char *pszPath, StatT *pstBuf, bool bFollow)
{
    Ready();
    // The device test comes before redirection. For lstat on a link that leads to a device the
    // code is 0, and the link itself is shown.
    int iCode = CodeOfPath(pszPath, bFollow);
    if (iCode != 0) {
        return StatDevice(iCode, pstBuf);
    }
    const char *pszUse = Redirected(pszPath);
    return bFollow ? StatCalls<StatT>::Stat(pszUse, pstBuf) : StatCalls<StatT>::Lstat(pszUse, pstBuf);
}

template <typename StatT> int StatFd(int iFd, StatT *pstBuf)
{
    Ready();
    int32_t iValue = Mapped(iFd);
    // Runs after Mapped, which makes a system call of its own, so that the errno the caller sees
    // is from this call.
    int iRet = StatCalls<StatT>::Fstat(iFd, pstBuf);
    if (iRet == 0 && iValue != 0) {
        MakeDevStat(iValue & CODE_MASK, pstBuf);
    }
    return iRet;
}

template <typename StatT> int StatAt(int iDirFd, const char *pszPath, StatT *pstBuf, int iFlags)
{
    Ready();
    // AT_EMPTY_PATH with an empty path asks about the descriptor itself, which may be an open
    // device.
    if (pszPath != nullptr && pszPath[0] == '\0' && (iFlags & AT_EMPTY_PATH) != 0) {
        return StatFd(iDirFd, pstBuf);
    }
    // Links are followed only for absolute paths and those relative to the working directory.
    // CodeOfPath resolves from there, so a path relative to another directory would be looked up
    // in the wrong place.
    int iCode = CodeOfPath(pszPath, (iFlags & AT_SYMLINK_NOFOLLOW) == 0 &&
                                        (iDirFd == AT_FDCWD || (pszPath != nullptr && pszPath[0] == '/')));
    if (iCode != 0) {
        return StatDevice(iCode, pstBuf);
    }
    return StatCalls<StatT>::Fstatat(iDirFd, Redirected(pszPath), pstBuf, iFlags);
}

int DoOpen(int iDirFd, const char *pszPath, int iFlags, mode_t uiMode, bool bLarge)
{
    Ready();
    // O_NOFOLLOW fails on a link as the kernel would; O_EXCL makes a new
    // file or fails, whatever the name leads to.
    const bool bFollow = (iFlags & O_NOFOLLOW) == 0 &&
                         (iFlags & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL) &&
                         (iDirFd == AT_FDCWD || (pszPath != nullptr && pszPath[0] == '/'));
    int iCode = CodeOfPath(pszPath, bFollow);
    if (iCode != 0) {
        return OpenDevice(iCode, iFlags);
    }
    if ((iFlags & O_CREAT) != 0 && pszPath != nullptr) {
        // Reached only for paths that are not devices, before the real open and with the caller's
        // path as given, not the redirected one.
        CreatingFile(pszPath);
    }
    const char *pszUse = Redirected(pszPath);
    if (iDirFd == AT_FDCWD) {
        // The variant the program called is kept, since on a 32-bit system open64 allows large
        // files and open does not.
        return bLarge ? g_stReal.open64(pszUse, iFlags, uiMode)
                      : g_stReal.open(pszUse, iFlags, uiMode);
    }
    return bLarge ? g_stReal.openat64(iDirFd, pszUse, iFlags, uiMode)
                  : g_stReal.openat(iDirFd, pszUse, iFlags, uiMode);
}

bool TakesMode(int iFlags)
{
    // O_TMPFILE contains the O_DIRECTORY bit, so the whole mask is compared. Testing for any
    // common bit would make a plain O_DIRECTORY open look as if it passed a mode.
    return (iFlags & O_CREAT) != 0 || (iFlags & O_TMPFILE) == O_TMPFILE;
}

// "r+b" gives O_RDWR and "we" gives O_WRONLY | O_CLOEXEC. A mode that starts with another letter
// gives -1, which DoFopen turns into EINVAL.
int FlagsOfMode(const char *pszMode)
{
    int iFlags = 0;
    bool bPlus = strchr(pszMode, '+') != nullptr;
    switch (pszMode[0]) {
    case 'r':
        iFlags = bPlus ? O_RDWR : O_RDONLY;
        break;
    case 'w':
    case 'a':
        iFlags = bPlus ? O_RDWR : O_WRONLY;
        break;
    default:
        return -1;
    }
    if (strchr(pszMode, 'e') != nullptr) {
        iFlags |= O_CLOEXEC;
    }
    return iFlags;
}

ssize_t CookieRead(void *pCookie, char *pBuf, size_t ulLen)
{
    // The cookie is the descriptor number itself stored in the pointer, so no memory has to be
    // allocated or freed for a stream.
    int iFd = static_cast<int>(reinterpret_cast<intptr_t>(pCookie));
    int32_t iValue = Mapped(iFd);
    return iValue != 0 ? DevRead(iFd, iValue, pBuf, ulLen, nullptr) : (errno = EBADF, -1);
}

ssize_t CookieWrite(void *pCookie, const char *pBuf, size_t ulLen)
{
    int iFd = static_cast<int>(reinterpret_cast<intptr_t>(pCookie));
    int32_t iValue = Mapped(iFd);
    ssize_t lRet = iValue != 0 ? DevWrite(iFd, iValue, pBuf, ulLen, nullptr) : (errno = EBADF, -1);
    // stdio takes 0 for "nothing more"; an error must stay one.
    return lRet < 0 ? 0 : lRet;
}

int CookieSeek(void *pCookie, off64_t *pllPos, int iWhence)
{
    int iFd = static_cast<int>(reinterpret_cast<intptr_t>(pCookie));
    int32_t iValue = Mapped(iFd);
    if (iValue == 0) {
        errno = EBADF;
        return -1;
    }
    // The position goes both ways: it enters as the offset for iWhence and leaves as the resulting
    // absolute position, as fopencookie expects.
    off64_t llRet = DevSeek(iFd, iValue, *pllPos, iWhence);
    if (llRet < 0) {
        return -1;
    }
    *pllPos = llRet;
    return 0;
}

// fclose ends here, so the stream owns the descriptor and closes it.
int CookieClose(void *pCookie)
{
    int iFd = static_cast<int>(reinterpret_cast<intptr_t>(pCookie));
    SetFd(iFd, 0);
    return g_stReal.close(iFd);
}

// A stdio stream on a device: stdio's own reads would bypass the hooks, so
// the stream goes through the device operations; fileno still gives the
// descriptor for ioctl.
FILE *WrapStream(int iFd, const char *pszMode)
{
    cookie_io_functions_t stIo = {CookieRead, CookieWrite, CookieSeek, CookieClose};
    FILE *pstFile = fopencookie(reinterpret_cast<void *>(static_cast<intptr_t>(iFd)), pszMode, stIo);
    // The descriptor stays open on failure. DoFopen closes the one it opened itself, while fdopen
    // leaves it to its caller.
    if (pstFile == nullptr) {
        return nullptr;
    }
    // A cookie stream has no descriptor of its own. Setting this glibc field makes fileno work and
    // ties the code to glibc's FILE layout.
    pstFile->_fileno = iFd;
    return pstFile;
}

FILE *DoFopen(const char *pszPath, const char *pszMode, bool bLarge)
{
    Ready();
    int iCode = CodeOfPath(pszPath);
    if (iCode != 0) {
        int iFlags = FlagsOfMode(pszMode);
        if (iFlags < 0) {
            errno = EINVAL;
            return nullptr;
        }
        int iFd = OpenDevice(iCode, iFlags);
        if (iFd < 0) {
            return nullptr;
        }
        FILE *pstFile = WrapStream(iFd, pszMode);
        if (pstFile == nullptr) {
            SetFd(iFd, 0);
            g_stReal.close(iFd);
        }
        return pstFile;
    }
    const char *pszUse = Redirected(pszPath);
    return bLarge ? g_stReal.fopen64(pszUse, pszMode) : g_stReal.fopen(pszUse, pszMode);
}

int DoAccess(int iDirFd, const char *pszPath, int iMode, int iFlags, bool bAt)
{
    Ready();
    if (CodeOfPath(pszPath) != 0) {
        // Devices can be read and written but not executed, in line with the 0660 mode that
        // MakeDevStat shows. F_OK has no bits set and succeeds.
        if ((iMode & X_OK) != 0) {
            errno = EACCES;
            return -1;
        }
        return 0;
    }
    const char *pszUse = Redirected(pszPath);
    return bAt ? g_stReal.faccessat(iDirFd, pszUse, iMode, iFlags) : g_stReal.access(pszUse, iMode);
}

void CopyFd(int iFrom, int iTo)
{
    // Mapped rather than ValueOf, so a stale source entry is not passed on. The target is written
    // even when the source is no device, which clears a mark left from its earlier use.
    SetFd(iTo, Mapped(iFrom));
}

mode_t ModeArg(int iFlags, va_list ap)
{
    // Reading an argument the caller did not pass is undefined, so the flags decide whether there
    // is one.
    return TakesMode(iFlags) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

} // namespace
} // namespace mtdsim

using namespace mtdsim;

MTDSIM_EXPORT int open(const char *pszPath, int iFlags, ...)
{
    va_list ap;
    va_start(ap, iFlags);
    mode_t uiMode = ModeArg(iFlags, ap);
    va_end(ap);
    return DoOpen(AT_FDCWD, pszPath, iFlags, uiMode, false);
}

MTDSIM_EXPORT int open64(const char *pszPath, int iFlags, ...)
{
    va_list ap;
    va_start(ap, iFlags);
    mode_t uiMode = ModeArg(iFlags, ap);
    va_end(ap);
    return DoOpen(AT_FDCWD, pszPath, iFlags, uiMode, true);
}

MTDSIM_EXPORT int openat(int iDirFd, const char *pszPath, int iFlags, ...)
{
    va_list ap;
    va_start(ap, iFlags);
    mode_t uiMode = ModeArg(iFlags, ap);
    va_end(ap);
    return DoOpen(iDirFd, pszPath, iFlags, uiMode, false);
}

MTDSIM_EXPORT int openat64(int iDirFd, const char *pszPath, int iFlags, ...)
{
    va_list ap;
    va_start(ap, iFlags);
    mode_t uiMode = ModeArg(iFlags, ap);
    va_end(ap);
    return DoOpen(iDirFd, pszPath, iFlags, uiMode, true);
}

MTDSIM_EXPORT int __open_2(const char *pszPath, int iFlags)
{
    // These fortified entry points are for calls without a mode argument, hence the 0.
    return DoOpen(AT_FDCWD, pszPath, iFlags, 0, false);
}

MTDSIM_EXPORT int __open64_2(const char *pszPath, int iFlags)
{
    return DoOpen(AT_FDCWD, pszPath, iFlags, 0, true);
}

MTDSIM_EXPORT int __openat_2(int iDirFd, const char *pszPath, int iFlags)
{
    return DoOpen(iDirFd, pszPath, iFlags, 0, false);
}

MTDSIM_EXPORT int __openat64_2(int iDirFd, const char *pszPath, int iFlags)
{
    return DoOpen(iDirFd, pszPath, iFlags, 0, true);
}

MTDSIM_EXPORT FILE *fopen(const char *pszPath, const char *pszMode)
{
    return DoFopen(pszPath, pszMode, false);
}

MTDSIM_EXPORT FILE *fopen64(const char *pszPath, const char *pszMode)
{
    return DoFopen(pszPath, pszMode, true);
}

MTDSIM_EXPORT FILE *fdopen(int iFd, const char *pszMode) __THROW
{
    Ready();
    if (Mapped(iFd) != 0) {
        // The device stream takes over iFd, and closing the stream closes it through CookieClose.
        return WrapStream(iFd, pszMode);
    }
    return g_stReal.fdopen(iFd, pszMode);
}

MTDSIM_EXPORT int close(int iFd)
{
    Ready();
    // The entry is cleared before the real close. Once closed, the number can be reused by another
    // thread at once, and clearing afterwards could wipe out a device that thread has just opened.
    SetFd(iFd, 0);
    return g_stReal.close(iFd);
}

MTDSIM_EXPORT ssize_t read(int iFd, void *pBuf, size_t ulLen)
{
    Ready();
    int32_t iValue = Mapped(iFd);
    return iValue != 0 ? DevRead(iFd, iValue, pBuf, ulLen, nullptr) : g_stReal.read(iFd, pBuf, ulLen);
}

MTDSIM_EXPORT ssize_t write(int iFd, const void *pBuf, size_t ulLen)
{
    Ready();
    int32_t iValue = Mapped(iFd);
    return iValue != 0 ? DevWrite(iFd, iValue, pBuf, ulLen, nullptr)
                       : g_stReal.write(iFd, pBuf, ulLen);
}

MTDSIM_EXPORT ssize_t pread(int iFd, void *pBuf, size_t ulLen, off_t llAt)
{
    Ready();
    int32_t iValue = Mapped(iFd);
    if (iValue == 0) {
        return g_stReal.pread(iFd, pBuf, ulLen, llAt);
    }
    // DevRead takes a pointer to a 64-bit position, and off_t may be narrower. A non-null pointer
    // also tells it to leave the descriptor's own position alone.
    off64_t llPos = llAt;
    return DevRead(iFd, iValue, pBuf, ulLen, &llPos);
}

MTDSIM_EXPORT ssize_t pread64(int iFd, void *pBuf, size_t ulLen, off64_t llAt)
{
    Ready();
    int32_t iValue = Mapped(iFd);
    return iValue != 0 ? DevRead(iFd, iValue, pBuf, ulLen, &llAt)
                       : g_stReal.pread64(iFd, pBuf, ulLen, llAt);
}

MTDSIM_EXPORT ssize_t pwrite(int iFd, const void *pBuf, size_t ulLen, off_t llAt)
{
    Ready();
    int32_t iValue = Mapped(iFd);
    if (iValue == 0) {
        return g_stReal.pwrite(iFd, pBuf, ulLen, llAt);
    }
    off64_t llPos = llAt;
    return DevWrite(iFd, iValue, pBuf, ulLen, &llPos);
}

MTDSIM_EXPORT ssize_t pwrite64(int iFd, const void *pBuf, size_t ulLen, off64_t llAt)
{
    Ready();
    int32_t iValue = Mapped(iFd);
    return iValue != 0 ? DevWrite(iFd, iValue, pBuf, ulLen, &llAt)
                       : g_stReal.pwrite64(iFd, pBuf, ulLen, llAt);
}

MTDSIM_EXPORT off_t lseek(int iFd, off_t llOffset, int iWhence) __THROW
{
    Ready();
    int32_t iValue = Mapped(iFd);
    if (iValue == 0) {
        return g_stReal.lseek(iFd, llOffset, iWhence);
    }
    // A 32-bit off_t cannot say a position past 2 GiB of a large device, as
    // the kernel refuses such a seek without O_LARGEFILE.
    off64_t llRet = DevSeek(iFd, iValue, llOffset, iWhence);
    // With a 32-bit off_t, position 0x80000000 would turn into a negative number and differ from
    // the original. A failed seek passes as -1 with the errno of DevSeek, and with a 64-bit off_t
    // the two are equal.
    if (llRet != static_cast<off_t>(llRet)) {
        errno = EOVERFLOW;
        return -1;
    }
    return static_cast<off_t>(llRet);
}

MTDSIM_EXPORT off64_t lseek64(int iFd, off64_t llOffset, int iWhence) __THROW
{
    Ready();
    int32_t iValue = Mapped(iFd);
    return iValue != 0 ? DevSeek(iFd, iValue, llOffset, iWhence)
                       : g_stReal.lseek64(iFd, llOffset, iWhence);
}

MTDSIM_EXPORT int ioctl(int iFd, unsigned long ulRequest, ...) __THROW
{
    va_list ap;
    va_start(ap, ulRequest);
    // ioctl has one optional word-sized argument. It is fetched before the request is looked at
    // and passed on unchanged.
    void *pArg = va_arg(ap, void *);
    va_end(ap);
    Ready();
    int32_t iValue = Mapped(iFd);
    return iValue != 0 ? DevIoctl(iValue, ulRequest, pArg) : g_stReal.ioctl(iFd, ulRequest, pArg);
}

MTDSIM_EXPORT int fstat(int iFd, struct stat *pstBuf) __THROW
{
    // The type of the buffer selects the template version, so the same body serves fstat and
    // fstat64.
    return StatFd(iFd, pstBuf);
}

MTDSIM_EXPORT int fstat64(int iFd, struct stat64 *pstBuf) __THROW
{
    return StatFd(iFd, pstBuf);
}

MTDSIM_EXPORT int stat(const char *pszPath, struct stat *pstBuf) __THROW
{
    return StatPath(pszPath, pstBuf, true);
}

MTDSIM_EXPORT int stat64(const char *pszPath, struct stat64 *pstBuf) __THROW
{
    return StatPath(pszPath, pstBuf, true);
}

MTDSIM_EXPORT int lstat(const char *pszPath, struct stat *pstBuf) __THROW
{
    return StatPath(pszPath, pstBuf, false);
}

MTDSIM_EXPORT int lstat64(const char *pszPath, struct stat64 *pstBuf) __THROW
{
    return StatPath(pszPath, pstBuf, false);
}

MTDSIM_EXPORT int fstatat(int iDirFd, const char *pszPath, struct stat *pstBuf, int iFlags) __THROW
{
    return StatAt(iDirFd, pszPath, pstBuf, iFlags);
}

MTDSIM_EXPORT int fstatat64(int iDirFd, const char *pszPath, struct stat64 *pstBuf,
                            int iFlags) __THROW
{
    return StatAt(iDirFd, pszPath, pstBuf, iFlags);
}

// The versioned forms that programs built against older C libraries call.
MTDSIM_EXPORT int __xstat(int, const char *pszPath, struct stat *pstBuf)
{
    // The leading version number, which names a record layout, is ignored; the record is filled as
    // struct stat is declared in this build.
    return StatPath(pszPath, pstBuf, true);
}

MTDSIM_EXPORT int __xstat64(int, const char *pszPath, struct stat64 *pstBuf)
{
    return StatPath(pszPath, pstBuf, true);
}

MTDSIM_EXPORT int __lxstat(int, const char *pszPath, struct stat *pstBuf)
{
    return StatPath(pszPath, pstBuf, false);
}

MTDSIM_EXPORT int __lxstat64(int, const char *pszPath, struct stat64 *pstBuf)
{
    return StatPath(pszPath, pstBuf, false);
}

MTDSIM_EXPORT int __fxstat(int, int iFd, struct stat *pstBuf)
{
    return StatFd(iFd, pstBuf);
}

MTDSIM_EXPORT int __fxstat64(int, int iFd, struct stat64 *pstBuf)
{
    return StatFd(iFd, pstBuf);
}

MTDSIM_EXPORT int __fxstatat(int, int iDirFd, const char *pszPath, struct stat *pstBuf, int iFlags)
{
    return StatAt(iDirFd, pszPath, pstBuf, iFlags);
}

MTDSIM_EXPORT int __fxstatat64(int, int iDirFd, const char *pszPath, struct stat64 *pstBuf,
                               int iFlags)
{
    return StatAt(iDirFd, pszPath, pstBuf, iFlags);
}

MTDSIM_EXPORT int statx(int iDirFd, const char *pszPath, int iFlags, unsigned int uiMask,
                        struct statx *pstBuf) __THROW
{
    Ready();
    int iCode = 0;
    const char *pszUse = pszPath;
    int iUseDir = iDirFd;
    int iUseFlags = iFlags;
    if (pszPath[0] == '\0' && (iFlags & AT_EMPTY_PATH) != 0) {
        // The descriptor already refers to the placeholder, so the real statx can use it as it is
        // and only the result is changed. Mapped gives 0 for an ordinary file, which leaves the
        // code at 0.
        iCode = Mapped(iDirFd) & CODE_MASK;
    } else {
        iCode = CodeOfPath(pszPath, (iFlags & AT_SYMLINK_NOFOLLOW) == 0 &&
                                        (iDirFd == AT_FDCWD || pszPath[0] == '/'));
        if (iCode != 0) {
            dev_t *pDev;
            ino64_t *pIno;
            pszUse = PlaceholderOf(iCode, &pDev, &pIno);
            // The placeholder's path has nothing to do with the caller's directory descriptor, so
            // that is replaced too.
            iUseDir = AT_FDCWD;
            iUseFlags = iFlags & ~AT_EMPTY_PATH;
        } else {
            pszUse = Redirected(pszPath);
        }
    }
    int iRet = g_stReal.statx(iUseDir, pszUse, iUseFlags, uiMask, pstBuf);
    if (iRet == 0 && iCode != 0) {
        // Set whatever fields uiMask asked for, as otherwise a caller could see the placeholder's
        // regular-file type or its size. The field stx_mask stays as the kernel returned it.
        pstBuf->stx_mode = static_cast<uint16_t>(S_IFCHR | 0660);
        pstBuf->stx_rdev_major = MajorOf(iCode);
        pstBuf->stx_rdev_minor = MinorOf(iCode);
        pstBuf->stx_size = 0;
        pstBuf->stx_blocks = 0;
        pstBuf->stx_nlink = 1;
    }
    return iRet;
}

MTDSIM_EXPORT int access(const char *pszPath, int iMode) __THROW
{
    return DoAccess(AT_FDCWD, pszPath, iMode, 0, false);
}

MTDSIM_EXPORT int faccessat(int iDirFd, const char *pszPath, int iMode, int iFlags) __THROW
{
    return DoAccess(iDirFd, pszPath, iMode, iFlags, true);
}

MTDSIM_EXPORT int dup(int iFd) __THROW
{
    Ready();
    int iRet = g_stReal.dup(iFd);
    if (iRet >= 0) {
        CopyFd(iFd, iRet);
    }
    return iRet;
}

MTDSIM_EXPORT int dup2(int iFd, int iTo) __THROW
{
    Ready();
    int iRet = g_stReal.dup2(iFd, iTo);
    // dup2 onto the same number changes nothing, so the entry can stay as it is.
    if (iRet >= 0 && iFd != iTo) {
        CopyFd(iFd, iTo);
    }
    return iRet;
}

MTDSIM_EXPORT int dup3(int iFd, int iTo, int iFlags) __THROW
{
    Ready();
    int iRet = g_stReal.dup3(iFd, iTo, iFlags);
    // No test for equal numbers is needed, because dup3 fails with EINVAL for them.
    if (iRet >= 0) {
        CopyFd(iFd, iTo);
    }
    return iRet;
}

// fcntl64 is what a 32-bit program with 64-bit offsets calls: its lock
// commands take struct flock64, which only the C library's fcntl64 reads as
// such.
static int DoFcntl(int iFd, int iCmd, va_list ap, bool bLarge)
{
    Ready();
    // Every fcntl argument is one word: an int or a pointer.
    void *pArg = va_arg(ap, void *);
    // Falls back to fcntl where the C library has no separate fcntl64.
    auto pfnFcntl = bLarge && g_stReal.fcntl64 != nullptr ? g_stReal.fcntl64 : g_stReal.fcntl;
    int iRet = pfnFcntl(iFd, iCmd, pArg);
    // Only these two commands return a new descriptor. The result of others, such as the flags
    // from F_GETFL, must not be used as an index into the table.
    if (iRet >= 0 && (iCmd == F_DUPFD || iCmd == F_DUPFD_CLOEXEC)) {
        CopyFd(iFd, iRet);
    }
    return iRet;
}

MTDSIM_EXPORT int fcntl(int iFd, int iCmd, ...)
{
    va_list ap;
    va_start(ap, iCmd);
    int iRet = DoFcntl(iFd, iCmd, ap, false);
    // C requires va_end in the function that called va_start, so DoFcntl only reads from the list.
    va_end(ap);
    return iRet;
}

MTDSIM_EXPORT int fcntl64(int iFd, int iCmd, ...)
{
    va_list ap;
    va_start(ap, iCmd);
    int iRet = DoFcntl(iFd, iCmd, ap, true);
    va_end(ap);
    return iRet;
}
