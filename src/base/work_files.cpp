#include "base/work_files.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "base/io.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace {

#define WORK_SELF_EXE "/proc/self/exe"

enum {
    // Someone who plants a new thing at a name each time the last one was
    // removed gets this many turns, then the call fails.
    WORK_ATTEMPTS = 8,
    // Deeper directory trees of a user's are left where they were moved.
    WORK_REMOVE_DEPTH = 32,
    // Files made by this process that CheckMadeByRun knows; the oldest is
    // forgotten first. A run makes a handful.
    WORK_MADE_SLOTS = 64,
};

// A file this process made, held by an O_PATH descriptor: while it is
// held its inode number cannot pass to a file someone else makes after it
// was removed. A removed one is let go at the next look.
struct Made {
    int fd;
    dev_t dev;
    ino_t ino;
};

// The private directory of this process, once prepared.
char g_szDir[WORK_PATH_SIZE];
int g_iDirFd = -1;

std::mutex g_madeLock;
Made g_astMade[WORK_MADE_SLOTS] = {};
size_t g_ulNext = 0;

std::atomic<unsigned int> g_uiSerial{0};

// Under g_madeLock: lets go of the files that no longer have a name.
void PruneMade(void)
{
    for (Made &stMade : g_astMade) {
        struct stat st;
        if (stMade.fd > 0 && (fstat(stMade.fd, &st) != 0 || st.st_nlink == 0)) {
            close(stMade.fd);
            stMade = Made{};
        }
    }
}

// Records the open file iFd as made by this process.
void Record(int iFd)
{
    char szSelf[64];
    if (!text::Format(szSelf, sizeof(szSelf), "/proc/self/fd/%d", iFd)) {
        return;
    }
    const int iHeld = open(szSelf, O_PATH | O_CLOEXEC);
    struct stat st;
    if (iHeld < 0) {
        return;
    }
    if (fstat(iHeld, &st) != 0) {
        close(iHeld);
        return;
    }
    std::lock_guard<std::mutex> guard(g_madeLock);
    PruneMade();
    // A free slot first; when all are taken, the oldest goes.
    Made *pstSlot = nullptr;
    for (Made &stMade : g_astMade) {
        if (stMade.fd <= 0) {
            pstSlot = &stMade;
            break;
        }
    }
    if (pstSlot == nullptr) {
        pstSlot = &g_astMade[g_ulNext % WORK_MADE_SLOTS];
        ++g_ulNext;
        close(pstSlot->fd);
    }
    *pstSlot = {iHeld, st.st_dev, st.st_ino};
}

bool WasMade(const struct stat &st)
{
    std::lock_guard<std::mutex> guard(g_madeLock);
    PruneMade();
    for (const Made &stMade : g_astMade) {
        if (stMade.fd > 0 && stMade.dev == st.st_dev && stMade.ino == st.st_ino) {
            return true;
        }
    }
    return false;
}

bool IsPrivateDir(const struct stat &st)
{
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 07777) == 0700;
}

// Removes everything inside the open directory iDirFd, never following a
// link. false when something could not be removed.
bool EmptyDir(int iDirFd, int iDepth)
{
    if (iDepth > WORK_REMOVE_DEPTH) {
        errno = ELOOP;
        return false;
    }
    UniqueDir dir(Fdopendir(UniqueFd(dup(iDirFd))));
    if (!dir) {
        return false;
    }
    bool bOk = true;
    for (struct dirent *pEntry = readdir(dir.get()); pEntry != nullptr;
         pEntry = readdir(dir.get())) {
        const char *pszName = pEntry->d_name;
        if (strcmp(pszName, ".") == 0 || strcmp(pszName, "..") == 0) {
            continue;
        }
        struct stat st;
        if (fstatat(iDirFd, pszName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue; // gone meanwhile
        }
        if (!S_ISDIR(st.st_mode)) {
            if (unlinkat(iDirFd, pszName, 0) != 0 && errno != ENOENT) {
                bOk = false;
            }
            continue;
        }
        UniqueFd sub(openat(iDirFd, pszName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub || !EmptyDir(sub.get(), iDepth + 1) ||
            (unlinkat(iDirFd, pszName, AT_REMOVEDIR) != 0 && errno != ENOENT)) {
            bOk = false;
        }
    }
    return bOk;
}

// A name for a fresh file beside pszPath, or in the private directory when
// one is prepared.
bool TempName(const char *pszPath, char *pszOut, size_t cap, bool bPrivate)
{
    const unsigned int uiSerial = g_uiSerial.fetch_add(1);
    if (bPrivate) {
        char szName[64];
        return text::Format(szName, sizeof(szName), ".new.%ld.%u", static_cast<long>(getpid()),
                            uiSerial) &&
               work_files::PrivatePath(szName, pszOut, cap);
    }
    return text::Format(pszOut, cap, "%s.new.%ld.%u", pszPath, static_cast<long>(getpid()),
                        uiSerial);
}

int MoveOver(const char *pszFrom, const char *pszTo, bool bRecord);

// Writes the bytes into a new file at pszTemp and renames it over pszPath.
// EXDEV from the rename is left for the caller to try elsewhere.
int WriteAndRename(const char *pszTemp, const char *pszPath, const void *pvData, size_t ulLen,
                   mode_t uMode)
{
    UniqueFd fd(open(pszTemp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                     uMode & 07777));
    if (!fd) {
        return -1;
    }
    if (fchmod(fd.get(), uMode & 07777) != 0 || io::WriteFull(fd.get(), pvData, ulLen) < 0) {
        const int iErr = errno;
        (void)unlink(pszTemp);
        errno = iErr;
        return -1;
    }
    fd.reset();
    // Status files are read, never run: not worth a record.
    if (MoveOver(pszTemp, pszPath, false) != 0) {
        const int iErr = errno;
        (void)unlink(pszTemp);
        errno = iErr;
        return -1;
    }
    return 0;
}

} // namespace

bool work_files::ParentDir(const char *pszPath, char *pszOut, size_t cap)
{
    const char *pszSlash = strrchr(pszPath, '/');
    if (pszSlash == nullptr || pszSlash == pszPath) {
        text::Copy(pszOut, cap, pszSlash == nullptr ? "." : "/");
        return true;
    }
    const size_t ulLen = static_cast<size_t>(pszSlash - pszPath);
    if (ulLen >= cap) {
        return false;
    }
    memcpy(pszOut, pszPath, ulLen);
    pszOut[ulLen] = '\0';
    return true;
}

int work_files::PrepareAt(const char *pszDir, bool bFresh)
{
    char szParent[WORK_PATH_SIZE];
    struct stat stParent;
    if (!work_files::ParentDir(pszDir, szParent, sizeof(szParent))) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // In a directory that others may write and that is not sticky, they
    // could rename the private directory away under the run.
    if (stat(szParent, &stParent) != 0) {
        return -1;
    }
    if ((stParent.st_mode & S_IWOTH) != 0 && (stParent.st_mode & S_ISVTX) == 0) {
        errno = EPERM;
        return -1;
    }
    if (strlen(pszDir) >= sizeof(g_szDir)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (g_iDirFd >= 0) {
        close(g_iDirFd);
        g_iDirFd = -1;
        g_szDir[0] = '\0';
    }

    for (int iAttempt = 0; iAttempt < WORK_ATTEMPTS; ++iAttempt) {
        UniqueFd fd(open(pszDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) {
            if (errno == ENOENT) {
                // Made with 0700 under any umask, and checked below like
                // anything that was there.
                if (mkdir(pszDir, 0700) == 0) {
                    (void)chmod(pszDir, 0700);
                } else if (errno != EEXIST) {
                    return -1;
                }
                continue;
            }
            if (errno != ELOOP && errno != ENOTDIR) {
                return -1;
            }
            // A link or a file: not ours.
            if (work_files::Remove(pszDir) != 0) {
                return -1;
            }
            continue;
        }
        struct stat st;
        if (fstat(fd.get(), &st) != 0) {
            return -1;
        }
        if (!IsPrivateDir(st)) {
            fd.reset();
            if (work_files::Remove(pszDir) != 0) {
                return -1;
            }
            continue;
        }
        // Only root could have made it and only root writes in it, so what
        // an earlier run left there is only stale, never planted.
        if (bFresh && !EmptyDir(fd.get(), 0)) {
            return -1;
        }
        text::Copy(g_szDir, sizeof(g_szDir), pszDir);
        g_iDirFd = fd.release();
        return 0;
    }
    errno = EEXIST;
    return -1;
}

int work_files::Prepare(bool bFresh)
{
    return work_files::PrepareAt(WORK_PRIVATE_DIR, bFresh);
}

const char *work_files::PrivateDir(void)
{
    return g_iDirFd >= 0 ? g_szDir : nullptr;
}

void work_files::RemovePrivateDir(void)
{
    if (g_iDirFd < 0) {
        return;
    }
    (void)work_files::Remove(g_szDir);
    close(g_iDirFd);
    g_iDirFd = -1;
    g_szDir[0] = '\0';
}

int work_files::CheckPrivateDir(const char *pszDir)
{
    struct stat st;
    if (pszDir == nullptr || lstat(pszDir, &st) != 0 || !IsPrivateDir(st)) {
        return -1;
    }
    return 0;
}

bool work_files::PrivatePath(const char *pszName, char *pszOut, size_t cap)
{
    const char *pszDir = work_files::PrivateDir();
    if (pszDir == nullptr) {
        errno = ENOENT;
        return false;
    }
    if (!text::Format(pszOut, cap, "%s/%s", pszDir, pszName)) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

bool work_files::ScratchFor(const char *pszPath, char *pszOut, size_t cap)
{
    const char *pszSlash = strrchr(pszPath, '/');
    return work_files::PrivatePath(pszSlash != nullptr ? pszSlash + 1 : pszPath, pszOut, cap) &&
           work_files::Remove(pszOut) == 0;
}

int work_files::Remove(const char *pszPath)
{
    struct stat st;
    if (lstat(pszPath, &st) != 0) {
        return errno == ENOENT ? 0 : -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        if (unlink(pszPath) != 0 && errno != ENOENT) {
            return -1;
        }
        // A file this run made is held until it has no name: let go of it
        // now, or its bytes keep their room in /tmp (RAM) until the next
        // file is made, and a copy made right after finds /tmp full.
        std::lock_guard<std::mutex> guard(g_madeLock);
        PruneMade();
        return 0;
    }
    // A directory is moved aside first, so that the name is free at once
    // whatever its owner keeps putting into it, then emptied and removed.
    char szAside[WORK_PATH_SIZE];
    const char *pszGone = pszPath;
    for (int iAttempt = 0; iAttempt < WORK_ATTEMPTS; ++iAttempt) {
        if (!text::Format(szAside, sizeof(szAside), "%s.gone.%ld.%u", pszPath,
                          static_cast<long>(getpid()), g_uiSerial.fetch_add(1))) {
            break;
        }
        if (renameat2(AT_FDCWD, pszPath, AT_FDCWD, szAside, RENAME_NOREPLACE) == 0) {
            pszGone = szAside;
            break;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    UniqueFd fd(open(pszGone, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) {
        (void)EmptyDir(fd.get(), 0);
    }
    if (rmdir(pszGone) != 0 && errno != ENOENT) {
        // Left in place under its other name: the name itself is free.
        return pszGone == pszPath ? -1 : 0;
    }
    return 0;
}

int work_files::Create(const char *pszPath, mode_t uMode)
{
    for (int iAttempt = 0; iAttempt < WORK_ATTEMPTS; ++iAttempt) {
        struct stat st;
        if (lstat(pszPath, &st) == 0) {
            if (S_ISREG(st.st_mode)) {
                // The program this is part of may run from the name.
                UniqueFd probe(open(pszPath, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY |
                                                 O_CLOEXEC));
                if (!probe && errno == ETXTBSY) {
                    return -1;
                }
            }
            if (work_files::Remove(pszPath) != 0) {
                return -1;
            }
        } else if (errno != ENOENT) {
            return -1;
        }
        UniqueFd fd(open(pszPath,
                         O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                         uMode & 07777));
        if (!fd) {
            if (errno == EEXIST) {
                continue;
            }
            return -1;
        }
        if (fchmod(fd.get(), uMode & 07777) != 0 || fcntl(fd.get(), F_SETFL, 0) != 0) {
            return -1;
        }
        Record(fd.get());
        return fd.release();
    }
    errno = EEXIST;
    return -1;
}

int work_files::MoveInto(const char *pszFrom, const char *pszTo)
{
    return MoveOver(pszFrom, pszTo, true);
}

namespace {

int MoveOver(const char *pszFrom, const char *pszTo, bool bRecord)
{
    for (int iAttempt = 0; iAttempt < WORK_ATTEMPTS; ++iAttempt) {
        if (rename(pszFrom, pszTo) == 0) {
            // Root's name in a sticky directory: nobody else can change what
            // it names now.
            UniqueFd fd(bRecord ? open(pszTo, O_PATH | O_NOFOLLOW | O_CLOEXEC) : -1);
            if (fd) {
                Record(fd.get());
            }
            return 0;
        }
        if (errno != EISDIR && errno != ENOTEMPTY && errno != EEXIST && errno != ENOTDIR) {
            return -1;
        }
        // A directory stands in the way (or the move is one onto a file).
        if (work_files::Remove(pszTo) != 0) {
            return -1;
        }
    }
    errno = EEXIST;
    return -1;
}

} // namespace

int work_files::Replace(const char *pszPath, const void *pvData, size_t ulLen, mode_t uMode)
{
    char szTemp[WORK_PATH_SIZE];
    if (work_files::PrivateDir() != nullptr) {
        if (!TempName(pszPath, szTemp, sizeof(szTemp), true)) {
            return -1;
        }
        if (WriteAndRename(szTemp, pszPath, pvData, ulLen, uMode) == 0) {
            return 0;
        }
        if (errno != EXDEV) {
            return -1;
        }
    }
    // No private directory on the file's file system: a fresh file beside
    // it, made with O_EXCL, does as well.
    if (!TempName(pszPath, szTemp, sizeof(szTemp), false)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return WriteAndRename(szTemp, pszPath, pvData, ulLen, uMode);
}

int work_files::OpenRegular(const char *pszPath)
{
    UniqueFd fd(open(pszPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        if (errno == ELOOP || errno == ENXIO) {
            errno = EINVAL;
        }
        return -1;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) {
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    if (fcntl(fd.get(), F_SETFL, 0) != 0) {
        return -1;
    }
    return fd.release();
}

int work_files::CheckMadeByRun(const char *pszPath)
{
    struct stat st;
    if (lstat(pszPath, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || st.st_nlink != 1) {
        return -1;
    }
    if (WasMade(st)) {
        return 0;
    }
    struct stat stSelf;
    if (stat(WORK_SELF_EXE, &stSelf) == 0 && stSelf.st_dev == st.st_dev &&
        stSelf.st_ino == st.st_ino) {
        return 0;
    }
    return -1;
}

int work_files::CheckSystemOwn(const char *pszPath)
{
    struct stat stName;
    struct stat stFile;
    if (lstat(pszPath, &stName) != 0 || stName.st_uid != geteuid() || stat(pszPath, &stFile) != 0 ||
        !S_ISREG(stFile.st_mode) || stFile.st_uid != geteuid() ||
        (stFile.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return -1;
    }
    return 0;
}

int work_files::CheckUsableInPlace(const char *pszPath)
{
    // The deepest directory of the path that exists: where the file is, or
    // where someone could still make the directories that lead to it.
    char szDir[WORK_PATH_SIZE];
    struct stat stDir;
    if (!work_files::ParentDir(pszPath, szDir, sizeof(szDir))) {
        return -1;
    }
    while (stat(szDir, &stDir) != 0) {
        char szUp[WORK_PATH_SIZE];
        if (errno != ENOENT || strcmp(szDir, "/") == 0 || strcmp(szDir, ".") == 0 ||
            !work_files::ParentDir(szDir, szUp, sizeof(szUp))) {
            return -1;
        }
        text::Copy(szDir, sizeof(szDir), szUp);
    }
    if ((stDir.st_mode & S_IWOTH) == 0) {
        return 0;
    }
    // Where others may write, only a sticky directory of this process's user
    // keeps a file of that user's in place.
    if ((stDir.st_mode & S_ISVTX) == 0 || stDir.st_uid != geteuid()) {
        return -1;
    }
    return work_files::CheckSystemOwn(pszPath);
}
