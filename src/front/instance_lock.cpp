#include "front/instance_lock.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/work_files.h"
#include "base/unique_fd.h"

namespace {

// The process's own lock.
instance_lock::InstanceLock g_stLock;

// Open files are named here by number; a process inherits its parent's.
#define SELF_FD_DIR "/proc/self/fd"

// A file replaced between open and lock is retried this often.
enum { LOCK_ATTEMPTS = 3 };

bool SameFile(const struct stat &stA, const struct stat &stB)
{
    return stA.st_dev == stB.st_dev && stA.st_ino == stB.st_ino;
}

// A descriptor this process has open on the lock file (inherited from the
// stage that started it), or -1.
int FindInheritedFd(const struct stat &stLock)
{
    UniqueDir dir(opendir(SELF_FD_DIR));
    if (!dir) {
        return -1;
    }
    const int iDirFd = dirfd(dir.get());
    for (struct dirent *pEntry = readdir(dir.get()); pEntry != nullptr;
         pEntry = readdir(dir.get())) {
        char *pszEnd = nullptr;
        long lFd = strtol(pEntry->d_name, &pszEnd, 10);
        if (pszEnd == pEntry->d_name || *pszEnd != '\0' || lFd < 0 || lFd == iDirFd) {
            continue;
        }
        struct stat stFd;
        if (fstat(static_cast<int>(lFd), &stFd) == 0 && S_ISREG(stFd.st_mode) &&
            SameFile(stFd, stLock)) {
            return static_cast<int>(lFd);
        }
    }
    return -1;
}

// The lock's directory must be one that no user can write: a user who
// could make the lock file first, or remove it under a run, could keep every
// update out or let two in. A missing directory is made (by root, 0755).
bool LockDirSafe(const char *pszPath)
{
    char szDir[RUN_LOCK_PATH_SIZE];
    if (!work_files::ParentDir(pszPath, szDir, sizeof(szDir))) {
        return false;
    }
    struct stat st;
    if (stat(szDir, &st) != 0) {
        if (errno != ENOENT || mkdir(szDir, 0755) != 0 || stat(szDir, &st) != 0) {
            return false;
        }
    }
    return S_ISDIR(st.st_mode) && (st.st_uid == 0 || st.st_uid == geteuid()) &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

int LockNow(int iFd)
{
    int iRet;
    do {
        iRet = flock(iFd, LOCK_EX | LOCK_NB);
    } while (iRet != 0 && errno == EINTR);
    return iRet;
}

} // namespace

int instance_lock::TakeAt(InstanceLock *pstLock, const char *pszPath)
{
    if (pstLock->iFd >= 0) {
        return INSTANCE_LOCK_HELD;
    }
    if (!LockDirSafe(pszPath)) {
        return INSTANCE_LOCK_FAILED;
    }
    for (int iAttempt = 0; iAttempt < LOCK_ATTEMPTS; ++iAttempt) {
        struct stat stPath;
        int iInherited = stat(pszPath, &stPath) == 0 ? FindInheritedFd(stPath) : -1;
        UniqueFd fd(iInherited >= 0 ? iInherited
                                    : open(pszPath,
                                           O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK |
                                               O_NOCTTY,
                                           0600));
        if (!fd) {
            return INSTANCE_LOCK_FAILED;
        }
        struct stat stOpen;
        if (fstat(fd.get(), &stOpen) != 0 || !S_ISREG(stOpen.st_mode) ||
            stOpen.st_uid != geteuid()) {
            return INSTANCE_LOCK_FAILED;
        }
        // An inherited descriptor stays open across exec; from here on only
        // a deliberate pass lets it reach a child.
        if (fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0) {
            return INSTANCE_LOCK_FAILED;
        }
        // Locking the open file that already holds the lock (the parent
        // stage's) succeeds at once; any other open file of it waits for
        // nobody: a run that holds it is a run in progress.
        if (LockNow(fd.get()) != 0) {
            // An inherited descriptor that cannot take it is not the
            // holder's open file: closing it changes nothing.
            return errno == EWOULDBLOCK ? INSTANCE_LOCK_BUSY : INSTANCE_LOCK_FAILED;
        }
        // Whoever removed and made the file again between the stat and the
        // lock made a lock nobody else looks at: take the one at the path.
        struct stat stFd;
        struct stat stNow;
        if (fstat(fd.get(), &stFd) == 0 && stat(pszPath, &stNow) == 0 && SameFile(stFd, stNow)) {
            pstLock->bTakenHere = iInherited < 0;
            pstLock->iFd = fd.release();
            return INSTANCE_LOCK_HELD;
        }
    }
    return INSTANCE_LOCK_FAILED;
}

int instance_lock::Take(void)
{
    return instance_lock::TakeAt(&g_stLock, RUN_INSTANCE_LOCK);
}

void instance_lock::Pass(bool bPass)
{
    if (g_stLock.iFd >= 0) {
        (void)fcntl(g_stLock.iFd, F_SETFD, bPass ? 0 : FD_CLOEXEC);
    }
}

bool instance_lock::TakenHere(void)
{
    return g_stLock.iFd >= 0 && g_stLock.bTakenHere;
}

void instance_lock::DropAt(InstanceLock *pstLock)
{
    if (pstLock->iFd >= 0) {
        close(pstLock->iFd);
        pstLock->iFd = -1;
    }
}
