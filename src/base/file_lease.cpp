#include "base/file_lease.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

// Set from the signal handler, read by every thread.
std::atomic<bool> g_bBroken{false};
std::atomic<bool> g_bHandler{false};
std::atomic<bool> g_bHeld{false};
// The leased file, written before g_bHeld is set.
dev_t g_stDev = 0;
ino_t g_stIno = 0;

// The kernel's notice that a writer waits: noted, nothing else. The lease
// stays, so the writer keeps waiting while the run stops.
void OnLeaseBreak(int)
{
    g_bBroken.store(true);
}

bool InstallHandler(void)
{
    if (g_bHandler.load()) {
        return true;
    }
    struct sigaction stAction;
    memset(&stAction, 0, sizeof(stAction));
    stAction.sa_handler = OnLeaseBreak;
    stAction.sa_flags = SA_RESTART;
    sigemptyset(&stAction.sa_mask);
    if (sigaction(SIGIO, &stAction, nullptr) != 0) {
        return false;
    }
    g_bHandler.store(true);
    return true;
}

} // namespace

int file_lease::Hold(int fd)
{
    // The notice is SIGIO, whose default would end the run: its handler
    // comes first.
    if (!InstallHandler()) {
        return -1;
    }
    struct stat stFile;
    if (fstat(fd, &stFile) != 0) {
        return -1;
    }
    while (fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    g_stDev = stFile.st_dev;
    g_stIno = stFile.st_ino;
    g_bHeld.store(true);
    return 0;
}

bool file_lease::Held(void)
{
    return g_bHeld.load();
}

bool file_lease::Names(const char *pszPath)
{
    struct stat stNamed;
    return g_bHeld.load() && stat(pszPath, &stNamed) == 0 && stNamed.st_dev == g_stDev &&
           stNamed.st_ino == g_stIno;
}

bool file_lease::Broken(void)
{
    return g_bBroken.load();
}
