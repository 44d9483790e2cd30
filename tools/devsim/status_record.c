/* Publications of the web interface's status files, part of the preloaded
 * library.
 *
 * The updater rewrites /tmp/update_rate.log and /tmp/download_stat.log whole
 * at each publication, and some values stand for no more than a few
 * microseconds: the installation step that a finished transfer turns into 82
 * is replaced at once by the next step. devsim's polling of the files from
 * outside misses such values. Here every publication is recorded as it is
 * made: after each write to one of the files, and after a file is renamed
 * over one of them (the updater replaces them whole that way), the file's
 * content is appended to the record, and an unlink of one is recorded as
 * its removal. What stands at the name and is not a regular file (a fifo or
 * link a user put there) is recorded as found, never opened through. Writes
 * that the C library makes itself (stdio) are not seen; the updater and the
 * shell write these files with write.
 *
 * Record (DEVSIM_STATUS_LOG): "<ms> <name> <length>\n" followed by length
 * bytes of content, or the length -1 for a removal; ms is real time since
 * the sandbox's epoch (DEVSIM_TIME_BASE). The calls on descriptors are raw
 * system calls: the flash emulator, preloaded before this library, reaches
 * write through it, and no C library function may call back into here.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "preload.h"
#include "sandbox_paths.h"

static const char *const g_apszWatched[] = {"/tmp/update_rate.log", "/tmp/download_stat.log"};
static const char *const g_apszNames[] = {"update_rate", "download_stat"};
enum { WATCHED = 2, CONTENT_CAP = 4096 };

/* The watched file at a path, or -1. */
static int WatchedPath(const char *pszPath)
{
    for (int i = 0; i < WATCHED; ++i) {
        if (strcmp(pszPath, g_apszWatched[i]) == 0) {
            return i;
        }
    }
    return -1;
}

static int WatchedBaseName(const char *pszPath)
{
    const char *pszSlash = strrchr(pszPath, '/');
    const char *pszBase = pszSlash != NULL ? pszSlash + 1 : pszPath;
    for (int i = 0; i < WATCHED; ++i) {
        if (strcmp(pszBase, strrchr(g_apszWatched[i], '/') + 1) == 0) {
            return i;
        }
    }
    return -1;
}

/* The path a descriptor stands for; false when it has none. */
static int FdPath(int fd, char *pszOut, size_t ulCap)
{
    char szLink[64];
    snprintf(szLink, sizeof(szLink), "/proc/self/fd/%d", fd);
    long lLen = syscall(SYS_readlinkat, AT_FDCWD, szLink, pszOut, ulCap - 1);
    if (lLen <= 0) {
        return 0;
    }
    pszOut[lLen] = '\0';
    return 1;
}

/* Real ms since the run's epoch, read past the time scaling. */
int64_t DevsimSandboxMs(void)
{
    const char *pszBase = getenv("DEVSIM_TIME_BASE");
    long long llBaseMono = 0;
    if (pszBase != NULL) {
        const char *pszSpace = strchr(pszBase, ' ');
        if (pszSpace != NULL) {
            llBaseMono = strtoll(pszSpace + 1, NULL, 10);
        }
    }
    struct timespec stNow;
    syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &stNow);
    int64_t llNow = (int64_t)stNow.tv_sec * 1000000000LL + stNow.tv_nsec;
    return (llNow - llBaseMono) / 1000000LL;
}

/* Appends one record; pcContent null records a removal. */
static void Record(int iWatched, const char *pcContent, long lLen)
{
    char acRecord[128 + CONTENT_CAP];
    int iHead = snprintf(acRecord, 128, "%lld %s %ld\n", (long long)DevsimSandboxMs(), g_apszNames[iWatched],
                         pcContent != NULL ? lLen : -1L);
    if (iHead <= 0 || iHead >= 128) {
        return;
    }
    size_t ulLen = (size_t)iHead;
    if (pcContent != NULL) {
        memcpy(acRecord + ulLen, pcContent, (size_t)lLen);
        ulLen += (size_t)lLen;
    }
    long fd = syscall(SYS_openat, AT_FDCWD, DEVSIM_STATUS_LOG, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;  /* not in a sandbox */
    }
    long lDone = syscall(SYS_write, fd, acRecord, ulLen);
    (void)lDone;
    syscall(SYS_close, fd);
}

static void RecordContent(int iWatched)
{
    char acContent[CONTENT_CAP];
    long lLen = 0;
    long fd = syscall(SYS_openat, AT_FDCWD, g_apszWatched[iWatched],
                      O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return;
    }
    struct stat stFile;
    if (syscall(SYS_fstat, fd, &stFile) != 0 || !S_ISREG(stFile.st_mode)) {
        syscall(SYS_close, fd);
        static const char s_acOther[] = "<not a regular file>";
        Record(iWatched, s_acOther, (long)sizeof(s_acOther) - 1);
        return;
    }
    while (lLen < CONTENT_CAP) {
        long n = syscall(SYS_read, fd, acContent + lLen, (size_t)(CONTENT_CAP - lLen));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        lLen += n;
    }
    syscall(SYS_close, fd);
    Record(iWatched, acContent, lLen);
}

ssize_t write(int fd, const void *pvData, size_t ulLen)
{
    long lRet = syscall(SYS_write, fd, pvData, ulLen);
    if (lRet > 0) {
        int iErr = errno;
        char szPath[4096];
        int iWatched = FdPath(fd, szPath, sizeof(szPath)) ? WatchedPath(szPath) : -1;
        if (iWatched >= 0) {
            RecordContent(iWatched);
        }
        errno = iErr;
    }
    return (ssize_t)lRet;
}

/* A path that unlinkat was given, made absolute; false when it is none of
 * the watched files. */
static int UnlinkedWatched(int iDirFd, const char *pszPath)
{
    if (pszPath == NULL || WatchedBaseName(pszPath) < 0) {
        return -1;
    }
    if (pszPath[0] == '/') {
        return WatchedPath(pszPath);
    }
    char szFull[4096];
    if (iDirFd == AT_FDCWD) {
        long lLen = syscall(SYS_getcwd, szFull, sizeof(szFull));
        if (lLen <= 0) {
            return -1;
        }
    } else if (!FdPath(iDirFd, szFull, sizeof(szFull))) {
        return -1;
    }
    size_t ulLen = strlen(szFull);
    if (ulLen + 1 + strlen(pszPath) + 1 > sizeof(szFull)) {
        return -1;
    }
    szFull[ulLen] = '/';
    memcpy(szFull + ulLen + 1, pszPath, strlen(pszPath) + 1);
    return WatchedPath(szFull);
}

int unlinkat(int iDirFd, const char *pszPath, int iFlags)
{
    int iWatched = UnlinkedWatched(iDirFd, pszPath);
    long lRet = syscall(SYS_unlinkat, iDirFd, pszPath, iFlags);
    if (lRet == 0 && iWatched >= 0) {
        int iErr = errno;
        Record(iWatched, NULL, 0);
        errno = iErr;
    }
    return (int)lRet;
}

int unlink(const char *pszPath)
{
    return unlinkat(AT_FDCWD, pszPath, 0);
}

/* A file renamed over a watched name is its new content. */
static void RenamedOver(long lRet, int iDirFd, const char *pszNew)
{
    if (lRet != 0) {
        return;
    }
    int iErr = errno;
    int iWatched = UnlinkedWatched(iDirFd, pszNew);
    if (iWatched >= 0) {
        RecordContent(iWatched);
    }
    errno = iErr;
}

int renameat2(int iOldDirFd, const char *pszOld, int iNewDirFd, const char *pszNew, unsigned int uiFlags)
{
    long lRet = syscall(SYS_renameat2, iOldDirFd, pszOld, iNewDirFd, pszNew, uiFlags);
    RenamedOver(lRet, iNewDirFd, pszNew);
    return (int)lRet;
}

int renameat(int iOldDirFd, const char *pszOld, int iNewDirFd, const char *pszNew)
{
    return renameat2(iOldDirFd, pszOld, iNewDirFd, pszNew, 0);
}

int rename(const char *pszOld, const char *pszNew)
{
    return renameat2(AT_FDCWD, pszOld, AT_FDCWD, pszNew, 0);
}
