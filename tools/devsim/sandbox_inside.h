#pragma once

// What the parts of the sandbox share: the clocks, the end of a sandbox
// process that cannot go on, and the inside that process 1 sets up
// (devsim_mounts.cpp) before it starts anything.

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "devsim.h"

namespace devsim {

// The clocks by the system call itself, as the host sees them.
inline int64_t NowNs(clockid_t clock)
{
    struct timespec ts;
    syscall(SYS_clock_gettime, clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

inline int64_t NowMs()
{
    return NowNs(CLOCK_MONOTONIC) / 1000000;
}

// The sandbox's clock epoch on the monotonic clock (DEVSIM_TIME_BASE, taken
// by devsim when the run starts), in ms; now when it is not set. Every
// time in the run's records counts from it.
inline int64_t EpochMs()
{
    const char *base = std::getenv("DEVSIM_TIME_BASE");
    const char *space = base != nullptr ? std::strchr(base, ' ') : nullptr;
    return space != nullptr ? std::atoll(space + 1) / 1000000 : NowMs();
}

// Reports what failed, with errno, and ends the process with status 125.
[[noreturn]] void Die(const char *what, const std::string &detail);

// The sandbox's mounts, in the namespaces just entered. Returns, when /tmp
// is a tmpfs of its own (--tmp-size), a descriptor of the state's /tmp
// directory that the tmpfs covers (the files put there before the run are
// copied in from it, and what /tmp holds at the end is copied back for the
// report); -1 otherwise.
int SetupMounts(const Options &opt, const Layout &layout, const State &state, bool userns);

// The loopback network, with a second address so that address lookups
// find an IPv4 address.
void LoopbackUp();

// The environment of every process that process 1 starts.
std::vector<std::string> SandboxEnv(const Options &opt);

}  // namespace devsim
