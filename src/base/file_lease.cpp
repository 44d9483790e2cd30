#include "base/file_lease.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>

namespace {

// Set from the signal handler, read by every thread.
std::atomic<bool> g_bBroken{false};
std::atomic<bool> g_bHandler{false};
std::atomic<bool> g_bHeld{false};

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

int lease::Hold(int fd)
{
    // The notice is SIGIO, whose default would end the run: its handler
    // comes first.
    if (!InstallHandler()) {
        return -1;
    }
    while (fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    g_bHeld.store(true);
    return 0;
}

bool lease::Held(void)
{
    return g_bHeld.load();
}

bool lease::Broken(void)
{
    return g_bBroken.load();
}
