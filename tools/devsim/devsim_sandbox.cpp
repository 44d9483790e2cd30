// The sandbox: private mount, PID, network, UTS and IPC namespaces (inside a
// user namespace for an ordinary user), a root tree that shows the host's
// system directories read-only and the device's directories writable, and
// process 1, which starts the board's processes, runs the command, takes
// SIGTERM as the reboot request and ends everything at the close.
//
// Process tree: devsim (host side: console, status polling, timeout) ->
// a middle process that enters the namespaces -> process 1 of the sandbox
// -> setup commands, the dummy applications and the command.
#include <arpa/inet.h>
#include <linux/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <unistd.h>

#include "devsim.h"
#include "mount_flags.h"
#include "sandbox_paths.h"

#ifndef DEVSIM_SOURCE_DIR
#define DEVSIM_SOURCE_DIR ""
#endif
#ifndef DEVSIM_BINARY_DIR
#define DEVSIM_BINARY_DIR ""
#endif
#ifndef DEVSIM_PRELOAD_LIB
#define DEVSIM_PRELOAD_LIB ""
#endif

#ifndef MOUNT_ATTR_RDONLY
#define MOUNT_ATTR_RDONLY 0x00000001
#endif
#ifndef AT_RECURSIVE
#define AT_RECURSIVE 0x8000
#endif

namespace devsim {
namespace {

int64_t NowMs()
{
    struct timespec ts;
    syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t NowNs(clockid_t clock)
{
    struct timespec ts;
    syscall(SYS_clock_gettime, clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// ------------------------------------------------------------ inside

[[noreturn]] void Die(const char *what, const std::string &detail)
{
    std::fprintf(stderr, "devsim: %s %s: %s\n", what, detail.c_str(), std::strerror(errno));
    std::fflush(stderr);
    _exit(125);
}

struct mount_attr_s {
    uint64_t attr_set;
    uint64_t attr_clr;
    uint64_t propagation;
    uint64_t userns_fd;
};

// Binds a host directory read-only at the same or another place in the
// new root, with everything mounted below it.
void BindReadOnly(const std::string &from, const std::string &to)
{
    if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) Die("cannot bind", from);
    mount_attr_s attr = {MOUNT_ATTR_RDONLY, 0, 0, 0};
    if (syscall(SYS_mount_setattr, AT_FDCWD, to.c_str(), AT_RECURSIVE, &attr, sizeof attr) == 0) return;
    // Older kernels: the top mount at least; locked flags must be kept.
    unsigned long keep = DevsimLockedMountFlags(to.c_str());
    if (mount(nullptr, to.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | keep, nullptr) != 0) {
        Die("cannot make read-only", to);
    }
}

void BindFile(const std::string &from, const std::string &to)
{
    if (access(to.c_str(), F_OK) != 0) {
        int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd >= 0) close(fd);
    }
    if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) Die("cannot bind", from);
}

bool IsDir(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The host's top-level system entries: symbolic links (merged /usr) are
// repeated, real directories shown read-only.
void MirrorSystem(const std::string &root)
{
    for (const char *name : {"bin", "sbin", "lib", "lib32", "lib64", "libx32"}) {
        std::string host = std::string("/") + name;
        struct stat st;
        if (lstat(host.c_str(), &st) != 0) continue;
        std::string inside = root + host;
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t n = readlink(host.c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = '\0';
            unlink(inside.c_str());
            if (symlink(target, inside.c_str()) != 0 && errno != EEXIST) Die("cannot link", inside);
        } else if (S_ISDIR(st.st_mode)) {
            MakeDirs(inside);
            BindReadOnly(host, inside);
        }
    }
}

void MakeDevice(const std::string &dev, bool userns, const std::string &name, mode_t type, unsigned major_, unsigned minor_)
{
    std::string path = dev + "/" + name;
    if (!userns && mknod(path.c_str(), type | 0660, makedev(major_, minor_)) == 0) return;
    // No device nodes in a user namespace: an empty file marks the place
    // (the flash emulator answers for it by path).
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0660);
    if (fd >= 0) close(fd);
}

void SetupDev(const std::string &root, const Layout &layout, bool userns)
{
    const std::string dev = root + "/dev";
    if (mount("tmpfs", dev.c_str(), "tmpfs", MS_NOSUID, "mode=755,size=1m") != 0) Die("cannot mount", dev);
    for (const char *n : {"null", "zero", "full", "random", "urandom", "tty"}) {
        BindFile(std::string("/dev/") + n, dev + "/" + n);
    }
    mkdir((dev + "/pts").c_str(), 0755);
    if (mount("devpts", (dev + "/pts").c_str(), "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=620") ==
        0) {
        if (symlink("pts/ptmx", (dev + "/ptmx").c_str()) != 0) Die("cannot link", dev + "/ptmx");
    } else {
        BindFile("/dev/ptmx", dev + "/ptmx");
    }
    mkdir((dev + "/shm").c_str(), 01777);
    mount("tmpfs", (dev + "/shm").c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
    int links = symlink("/proc/self/fd", (dev + "/fd").c_str()) | symlink("/proc/self/fd/0", (dev + "/stdin").c_str()) |
                symlink("/proc/self/fd/1", (dev + "/stdout").c_str()) | symlink("/proc/self/fd/2", (dev + "/stderr").c_str());
    (void)links;
    // The flash devices: mtd character devices (major 90, minor 2N) and
    // mtdblock block devices (major 31), as on the board.
    for (const auto &p : layout.Parts) {
        MakeDevice(dev, userns, "mtd" + std::to_string(p.Mtd), S_IFCHR, 90, static_cast<unsigned>(2 * p.Mtd));
        MakeDevice(dev, userns, "mtdblock" + std::to_string(p.Mtd), S_IFBLK, 31, static_cast<unsigned>(p.Mtd));
    }
    int fd = open((dev + "/hal_nvram").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0660);
    if (fd >= 0) close(fd);
}

void LoopbackUp()
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) Die("cannot open a socket", "for lo");
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0) Die("cannot read flags of", "lo");
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) Die("cannot bring up", "lo");
    // With only 127.0.0.1 the C library's address lookup with AI_ADDRCONFIG
    // finds no IPv4 address at all (the loopback address does not count),
    // and servers such as in.tftpd cannot resolve their bind address. A
    // second loopback address, 127.0.0.2/32, counts.
    std::memset(&ifr, 0, sizeof ifr);
    std::strncpy(ifr.ifr_name, "lo:1", IFNAMSIZ - 1);
    struct sockaddr_in *sin = reinterpret_cast<struct sockaddr_in *>(&ifr.ifr_addr);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(0x7f000002);
    if (ioctl(s, SIOCSIFADDR, &ifr) != 0) Die("cannot add 127.0.0.2 to", "lo");
    sin->sin_addr.s_addr = htonl(0xffffffff);
    if (ioctl(s, SIOCSIFNETMASK, &ifr) != 0) Die("cannot set the netmask of", "lo:1");
    close(s);
}

// Escapes a path for an overlay option list.
std::string OverlayPath(const std::string &path)
{
    std::string out;
    for (char c : path) {
        if (c == ':' || c == ',' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// Returns, when /tmp is a tmpfs of its own (--tmp-size), a descriptor of the
// state's /tmp directory that the tmpfs covers: the files put there before
// the run are copied in from it, and what /tmp holds at the end is copied
// back for the report. -1 otherwise.
int SetupMounts(const Options &opt, const Layout &layout, const State &state, bool userns)
{
    const std::string &root = state.Root;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Die("cannot make private", "/");
    if (mount(root.c_str(), root.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) Die("cannot bind", root);
    int tmpSeed = -1;
    if (opt.TmpSize > 0) {
        const std::string tmp = root + "/tmp";
        tmpSeed = open(tmp.c_str(), O_PATH | O_DIRECTORY);
        std::string size = "mode=1777,size=" + std::to_string(opt.TmpSize);
        if (tmpSeed < 0 || mount("tmpfs", tmp.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, size.c_str()) != 0) {
            Die("cannot mount", tmp);
        }
    }

    // /usr: the host's, with the platform tools laid over it, read-only.
    std::string lower = "lowerdir=" + OverlayPath(state.UsrLayer) + ":/usr";
    if (mount("overlay", (root + "/usr").c_str(), "overlay", MS_RDONLY, lower.c_str()) != 0) Die("cannot mount", "/usr");
    BindFile(opt.Update, root + "/usr/bin/update");
    MirrorSystem(root);
    BindReadOnly("/etc", root + "/etc");
    if (IsDir("/opt")) BindReadOnly("/opt", root + "/opt");

    // The trees the command and tools come from, at their own paths.
    std::vector<std::pair<std::string, std::string>> binds;
    // An installed devsim has no such trees, only its pieces' directory.
    if (!InstalledPieces().empty()) {
        binds.emplace_back(InstalledPieces(), InstalledPieces());
    } else {
        for (const char *d : {DEVSIM_SOURCE_DIR, DEVSIM_BINARY_DIR}) {
            if (*d && IsDir(d)) binds.emplace_back(d, d);
        }
    }
    for (const auto &b : opt.Binds) binds.push_back(b);
    // Outer trees first, so that a tree inside another one stays visible.
    std::sort(binds.begin(), binds.end(),
              [](const auto &a, const auto &b) { return a.second.size() < b.second.size(); });
    for (const auto &b : binds) {
        std::string to = root + b.second;
        struct stat st;
        if (stat(b.first.c_str(), &st) != 0) Die("cannot bind", b.first);
        if (S_ISDIR(st.st_mode)) {
            if (!MakeDirs(to)) Die("cannot create", to);
        } else if (access(to.c_str(), F_OK) != 0) {
            // A file is shown over a file: under a read-only tree such as
            // /etc only in place of one that is there.
            size_t slash = to.rfind('/');
            int fd = -1;
            if (MakeDirs(to.substr(0, slash))) fd = open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0) Die("cannot create", to);
            close(fd);
        }
        BindReadOnly(b.first, to);
    }

    // The config partition is a file system of its own on the board,
    // mounted at /var/runtime: a mount point here too, so that it can be
    // remounted read-only.
    const std::string runtime = root + "/var/runtime";
    if (mount(runtime.c_str(), runtime.c_str(), nullptr, MS_BIND, nullptr) != 0) Die("cannot bind", runtime);

    SetupDev(root, layout, userns);
    if (mount("proc", (root + "/proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        Die("cannot mount", "/proc");
    }
    // sysfs of the private network; not every setting allows it.
    mount("sysfs", (root + "/sys").c_str(), "sysfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);

    std::string old = root + "/.oldroot";
    mkdir(old.c_str(), 0700);
    if (syscall(SYS_pivot_root, root.c_str(), old.c_str()) != 0) Die("cannot pivot to", root);
    if (chdir("/") != 0) Die("cannot enter", "/");
    if (umount2("/.oldroot", MNT_DETACH) != 0) Die("cannot detach", "the host root");
    rmdir("/.oldroot");
    return tmpSeed;
}

std::vector<std::string> SandboxEnv(const Options &opt)
{
    std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "USER=root", "LOGNAME=root",
                                    "SHELL=/bin/sh"};
    if (const char *t = getenv("TERM")) env.push_back(std::string("TERM=") + t);
    std::string preload;
    if (!opt.Mtdsim.empty()) preload = opt.Mtdsim;
    std::string ownPreload = Piece("libdevsim_preload.so", DEVSIM_PRELOAD_LIB);
    if (!ownPreload.empty()) preload += (preload.empty() ? "" : ":") + ownPreload;
    if (!preload.empty()) env.push_back("LD_PRELOAD=" + preload);
    env.push_back(std::string("MTDSIM_CONFIG=") + DEVSIM_MTDSIM_CONF);
    for (const char *k : {"DEVSIM_TIME_BASE", "DEVSIM_TIME_SCALE", "DEVSIM_CONSOLE"}) {
        if (const char *v = getenv(k)) env.push_back(std::string(k) + "=" + v);
    }
    // The sanitizer build of update runs with the preloaded libraries ahead
    // of its runtime.
    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    if (asan.find("verify_asan_link_order") == std::string::npos) {
        asan += (asan.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
    }
    env.push_back("ASAN_OPTIONS=" + asan);
    for (const char *k : {"UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char *v = getenv(k)) env.push_back(std::string(k) + "=" + v);
    }
    for (const auto &e : opt.Env) {
        std::string key = e.substr(0, e.find('='));
        env.erase(std::remove_if(env.begin(), env.end(), [&](const std::string &x) { return x.compare(0, key.size() + 1, key + "=") == 0; }),
                  env.end());
        env.push_back(e);
    }
    return env;
}

struct Init {
    const Options *opt = nullptr;
    std::vector<std::string> env;
    std::vector<char *> envp;
    int64_t start = 0;
    int log = -1;
    sigset_t handled;
    pid_t command = -1;
    bool commandDone = false;
    bool rebootRequested = false;
    bool shuttingDown = false;
    int64_t killAt = -1;
    std::vector<std::pair<pid_t, std::string>> apps;
    std::map<pid_t, int> reaped;  // the status of every child seen ending

    // Faults at points of board time, armed when the command starts.
    std::vector<std::pair<int64_t, const TimedFault *>> pending;
    std::vector<pid_t> orphans;  // what a killed command left running
    std::map<pid_t, std::string> faultRuns;  // --at commands still running
    bool powerCut = false;

    void Arm(int64_t commandStart)
    {
        for (const auto &f : opt->Timed) {
            pending.emplace_back(commandStart + static_cast<int64_t>(f.BoardSeconds * 1000.0 / opt->TimeScale), &f);
        }
    }

    // Every process below pid, by the parent links of /proc.
    std::vector<pid_t> Descendants(pid_t pid)
    {
        std::map<pid_t, pid_t> parent;
        for (pid_t p : ProcessIds()) {
            std::string stat;
            if (!ReadFile("/proc/" + std::to_string(p) + "/stat", stat)) continue;
            size_t close = stat.rfind(')');
            int ppid = 0;
            if (close == std::string::npos || std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) != 1) continue;
            parent[p] = ppid;
        }
        std::vector<pid_t> out;
        for (const auto &e : parent) {
            for (pid_t up = e.second; up > 1; up = parent.count(up) ? parent[up] : 0) {
                if (up == pid) {
                    out.push_back(e.first);
                    break;
                }
            }
        }
        return out;
    }

    std::vector<pid_t> ProcessIds()
    {
        std::vector<pid_t> out;
        if (DIR *d = opendir("/proc")) {
            while (struct dirent *e = readdir(d)) {
                char *end = nullptr;
                long v = std::strtol(e->d_name, &end, 10);
                if (end && *end == '\0' && v > 1) out.push_back(static_cast<pid_t>(v));
            }
            closedir(d);
        }
        return out;
    }

    // The package's updater as the relaunch starts it: /tmp/busybox update ...
    std::vector<pid_t> SecondStages()
    {
        std::vector<pid_t> out;
        for (pid_t p : ProcessIds()) {
            std::string cmdline;
            if (!ReadFile("/proc/" + std::to_string(p) + "/cmdline", cmdline)) continue;
            if (cmdline.compare(0, 20, std::string("/tmp/busybox\0update\0", 20)) == 0) out.push_back(p);
        }
        return out;
    }

    void Fire(const TimedFault &f)
    {
        if (f.Kind == "kill-update") {
            if (commandDone) {
                Log("fault kill-update none");
                return;
            }
            orphans = Descendants(command);
            kill(command, SIGKILL);
            std::string left;
            for (pid_t p : orphans) left += " " + std::to_string(p) + ":" + Comm(p);
            Log("fault kill-update " + std::to_string(command) + left);
        } else if (f.Kind == "kill-second") {
            std::string hit;
            for (pid_t p : SecondStages()) {
                kill(p, SIGKILL);
                hit += " " + std::to_string(p);
            }
            Log("fault kill-second" + (hit.empty() ? std::string(" none") : hit));
        } else if (f.Kind == "power-cut") {
            // The board loses its power: nothing gets a chance to clean up.
            kill(-1, SIGKILL);
            powerCut = true;
            Log("fault power-cut");
        } else if (f.Kind == "run") {
            pid_t pid = fork();
            if (pid == 0) {
                ChildReset();
                int fd = open(DEVSIM_SETUP_LOG, O_WRONLY | O_CREAT | O_APPEND, 0644);
                int null = open("/dev/null", O_RDONLY);
                dup2(null, 0);
                dup2(fd, 1);
                dup2(fd, 2);
                Exec({"/bin/sh", "-c", f.Command});
            }
            if (pid > 0) faultRuns[pid] = f.Command;
            Log("fault run " + std::to_string(pid));
        }
    }

    void FireDue(int64_t now)
    {
        for (size_t i = 0; i < pending.size();) {
            if (pending[i].first <= now) {
                const TimedFault *f = pending[i].second;
                pending.erase(pending.begin() + static_cast<long>(i));
                Fire(*f);
            } else {
                ++i;
            }
        }
    }

    void Log(const std::string &line)
    {
        std::string l = std::to_string(NowMs() - start) + " " + line + "\n";
        ssize_t n = write(log, l.data(), l.size());
        (void)n;
    }

    // Child side after fork: plain signals, the sandbox environment.
    void ChildReset()
    {
        sigprocmask(SIG_UNBLOCK, &handled, nullptr);
        for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
        prctl(PR_SET_PDEATHSIG, 0);
    }

    [[noreturn]] void Exec(const std::vector<std::string> &argv)
    {
        std::vector<char *> a;
        for (const auto &s : argv) a.push_back(const_cast<char *>(s.c_str()));
        a.push_back(nullptr);
        environ = envp.data();
        execvp(a[0], a.data());
        std::fprintf(stderr, "devsim: cannot run %s: %s\n", a[0], std::strerror(errno));
        _exit(127);
    }

    std::string Describe(int status)
    {
        if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
        if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
        return "status " + std::to_string(status);
    }

    const char *Phase() { return commandDone ? "end" : (rebootRequested ? "reboot" : "run"); }

    void Reaped(pid_t pid, int status)
    {
        reaped[pid] = status;
        for (auto &a : apps) {
            if (a.first == pid) {
                Log("app " + a.second + " " + std::to_string(pid) + " " + Describe(status) + " " + Phase());
                a.first = -1;
            }
        }
        if (pid == command) {
            Log("command " + Describe(status));
            commandDone = true;
        }
        auto run = faultRuns.find(pid);
        if (run != faultRuns.end()) {
            Log("fault run-end " + Describe(status));
            faultRuns.erase(run);
        }
    }

    void ReapAll()
    {
        int status = 0;
        pid_t pid;
        while ((pid = waitpid(-1, &status, WNOHANG)) > 0) Reaped(pid, status);
    }

    std::string Comm(pid_t pid)
    {
        std::string comm;
        if (pid > 0 && ReadFile("/proc/" + std::to_string(pid) + "/comm", comm)) {
            while (!comm.empty() && comm.back() == '\n') comm.pop_back();
        }
        return comm.empty() ? "?" : comm;
    }

    void Signal(const signalfd_siginfo &si)
    {
        int sig = static_cast<int>(si.ssi_signo);
        if (sig == SIGCHLD) {
            ReapAll();
            return;
        }
        pid_t from = static_cast<pid_t>(si.ssi_pid);
        const char *what = sig == SIGTERM ? "reboot" : sig == SIGUSR1 ? "halt" : sig == SIGUSR2 ? "poweroff" : "signal";
        Log(std::string(what) + " " + std::to_string(sig) + " " + std::to_string(from) + " " + Comm(from));
        if (sig == SIGTERM && !commandDone) {
            rebootRequested = true;
            if (opt->RebootKills && !shuttingDown) {
                // The board goes down: every process is asked to end, then
                // killed.
                shuttingDown = true;
                kill(-1, SIGTERM);
                killAt = NowMs() + static_cast<int64_t>(opt->RebootGrace * 1000);
            }
        }
    }

    // Waits for signals until done() or the timeout (real ms, -1 none).
    template <typename Done>
    void Loop(int sfd, Done done, int64_t until = -1)
    {
        while (!done()) {
            int64_t now = NowMs();
            if (until >= 0 && now >= until) return;
            if (killAt >= 0 && now >= killAt) {
                kill(-1, SIGKILL);
                killAt = -1;
            }
            FireDue(now);
            int64_t wait = 1000;
            if (until >= 0) wait = std::min(wait, until - now);
            if (killAt >= 0) wait = std::min(wait, killAt - now);
            for (const auto &p : pending) wait = std::min(wait, p.first - now);
            struct pollfd p = {sfd, POLLIN, 0};
            int r = poll(&p, 1, static_cast<int>(std::max<int64_t>(wait, 0)));
            if (r > 0) {
                signalfd_siginfo si;
                while (read(sfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) Signal(si);
            }
            ReapAll();
        }
    }
};

}  // namespace

[[noreturn]] void SandboxInit(const Options &opt, const Layout &layout, const State &state, int outFd, int errFd,
                              int stdinFd)
{
    bool userns = opt.Userns || geteuid() != 0;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int tmpSeed = SetupMounts(opt, layout, state, userns);
    LoopbackUp();
    sethostname("device", 6);
    prctl(PR_SET_NAME, "init");

    Init init;
    init.opt = &opt;
    init.start = NowMs();
    init.env = SandboxEnv(opt);
    for (auto &e : init.env) init.envp.push_back(const_cast<char *>(e.c_str()));
    init.envp.push_back(nullptr);
    init.log = open(DEVSIM_INIT_LOG, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (init.log < 0) Die("cannot open", DEVSIM_INIT_LOG);

    sigemptyset(&init.handled);
    for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2, SIGQUIT, SIGPWR}) sigaddset(&init.handled, s);
    sigprocmask(SIG_BLOCK, &init.handled, nullptr);
    int sfd = signalfd(-1, &init.handled, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sfd < 0) Die("cannot open", "a signalfd");

    int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    // A /tmp of its own size starts with what was put there for the run.
    auto copyTmp = [&](const std::string &script) {
        pid_t pid = fork();
        if (pid == 0) {
            init.ChildReset();
            dup2(devnull, 0);
            int fd = dup(tmpSeed);  // without FD_CLOEXEC: the copy reaches it by path
            init.Exec({"/bin/sh", "-c", script, "sh", "/proc/self/fd/" + std::to_string(fd)});
        }
        if (pid > 0) init.Loop(sfd, [&] { return init.reaped.count(pid) != 0; });
    };
    if (tmpSeed >= 0) copyTmp("cp -a \"$1\"/. /tmp/");
    // Only the command gets the console.
    fcntl(outFd, F_SETFD, FD_CLOEXEC);
    fcntl(errFd, F_SETFD, FD_CLOEXEC);

    // The device's applications.
    if (opt.Apps) {
        for (const char *name : {"daemon", "core"}) {
            pid_t pid = fork();
            if (pid == 0) {
                init.ChildReset();
                dup2(devnull, 0);
                init.Exec({std::string(DEVSIM_BIN_DIR) + "/" + name});
            }
            if (pid > 0) {
                init.apps.emplace_back(pid, name);
                init.Log(std::string("app ") + name + " " + std::to_string(pid) + " started");
            }
        }
    }

    // Setup commands (servers and the like), each to its end.
    bool setupOk = true;
    for (const auto &cmd : opt.Setups) {
        pid_t pid = fork();
        if (pid == 0) {
            init.ChildReset();
            int fd = open(DEVSIM_SETUP_LOG, O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(devnull, 0);
            dup2(fd, 1);
            dup2(fd, 2);
            init.Exec({"/bin/sh", "-c", cmd});
        }
        int status = -1;
        if (pid > 0) {
            init.Loop(sfd, [&] { return init.reaped.count(pid) != 0; });
            status = init.reaped[pid];
        }
        init.Log("setup " + init.Describe(status));
        if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
            setupOk = false;
            break;
        }
    }

    int code = 125;
    if (setupOk) {
        pid_t pid = fork();
        if (pid == 0) {
            init.ChildReset();
            dup2(stdinFd >= 0 ? stdinFd : devnull, 0);
            dup2(outFd, 1);
            dup2(errFd, 2);
            init.Exec(opt.Command);
        }
        init.command = pid;
        init.Log("command started " + std::to_string(pid));
        int status = 0;
        if (pid > 0) {
            init.Arm(NowMs());
            init.Loop(sfd, [&] { return init.commandDone; });
            status = init.reaped[pid];
            // A killed updater leaves its children running on the board
            // (a flash write, its second stage): they go on to their end.
            init.Loop(sfd, [&] {
                // Each ends as a child of process 1 or of another of them.
                for (pid_t o : init.orphans) {
                    if (!init.reaped.count(o) && kill(o, 0) == 0 && !init.powerCut) return false;
                }
                return true;
            });
        }
        code = pid < 0 ? 125 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else {
        init.commandDone = true;
        init.Log("command not run");
    }

    // Faults whose time came after the command's end never happened.
    for (const auto &p : init.pending) init.Log("fault " + p.second->Kind + " not-reached");
    init.pending.clear();
    // Close: every remaining process is asked to end, then killed.
    init.commandDone = true;
    close(outFd);
    close(errFd);
    kill(-1, SIGTERM);
    auto none = [&] {
        init.ReapAll();
        siginfo_t si;
        std::memset(&si, 0, sizeof si);
        return waitid(P_ALL, 0, &si, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
    };
    init.Loop(sfd, none, NowMs() + 500);
    kill(-1, SIGKILL);
    init.Loop(sfd, none, NowMs() + 2000);
    // Power lost: what RAM held is gone.
    if (init.powerCut) {
        pid_t pid = fork();
        if (pid == 0) {
            init.ChildReset();
            init.Exec({"/bin/sh", "-c", "find /tmp -mindepth 1 -delete"});
        }
        if (pid > 0) init.Loop(sfd, [&] { return init.reaped.count(pid) != 0; });
        init.Log("tmp lost");
    }
    // One file system: the trees shown at their own paths under /tmp (a
    // project that lies there) stay out of the copy.
    if (tmpSeed >= 0) copyTmp("find \"$1\" -mindepth 1 -delete; cp -ax /tmp/. \"$1\"/");
    init.Log("end");
    _exit(code);
}

namespace {

// The publications that the preloaded library recorded (status_record.c)
// replace the polled history of a file: polling misses values that stand
// for microseconds. The history keeps its form: changes only, nothing
// before the file first appears, no empty file.
void RecordedHistories(const State &state, RunResult &result)
{
    std::string log;
    if (!ReadFile(state.RunDir + "/status.log", log)) return;
    std::vector<Snapshot> rate, dl;
    size_t at = 0;
    while (at < log.size()) {
        size_t eol = log.find('\n', at);
        if (eol == std::string::npos) break;
        long long ms = 0, len = 0;
        char name[32] = "";
        if (std::sscanf(log.substr(at, eol - at).c_str(), "%lld %31s %lld", &ms, name, &len) != 3) break;
        at = eol + 1;
        Snapshot snap;
        snap.Ms = ms;
        snap.Present = len >= 0;
        if (len > 0) {
            if (at + static_cast<size_t>(len) > log.size()) break;
            snap.Text = log.substr(at, static_cast<size_t>(len));
            at += static_cast<size_t>(len);
        }
        std::vector<Snapshot> &hist = std::strcmp(name, "update_rate") == 0 ? rate : dl;
        if (snap.Present && snap.Text.empty()) continue;  // emptied by another writer meanwhile
        if (hist.empty() ? !snap.Present : (hist.back().Present == snap.Present && hist.back().Text == snap.Text)) continue;
        hist.push_back(snap);
    }
    if (!rate.empty()) result.RateHistory = rate;
    if (!dl.empty()) result.DownloadHistory = dl;
}

}  // namespace

int RunSandbox(const Options &opt, const Layout &layout, const State &state, RunResult &result)
{
    bool userns = opt.Userns || geteuid() != 0;
    int outPipe[2], errPipe[2], pidPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0 || pipe2(pidPipe, O_CLOEXEC) != 0) {
        result.Error = std::string("cannot make pipes: ") + std::strerror(errno);
        return -1;
    }
    int stdinFd = 0;
    if (!opt.StdinFile.empty()) {
        stdinFd = open(opt.StdinFile.c_str(), O_RDONLY | O_CLOEXEC);
        if (stdinFd < 0) {
            result.Error = "cannot open " + opt.StdinFile;
            return -1;
        }
    }
    // Processes writing to the console pipe line-buffer it, as on a terminal.
    struct stat console;
    if (fstat(outPipe[1], &console) == 0) {
        std::string id = std::to_string(static_cast<unsigned long long>(console.st_dev)) + ":" +
                         std::to_string(static_cast<unsigned long long>(console.st_ino));
        setenv("DEVSIM_CONSOLE", id.c_str(), 1);
    }
    // All processes of the sandbox share one clock epoch.
    std::string base = std::to_string(NowNs(CLOCK_REALTIME)) + " " + std::to_string(NowNs(CLOCK_MONOTONIC));
    setenv("DEVSIM_TIME_BASE", base.c_str(), 1);
    char scale[64];
    std::snprintf(scale, sizeof scale, "%.6g", opt.TimeScale);
    setenv("DEVSIM_TIME_SCALE", scale, 1);

    uid_t uid = geteuid();
    gid_t gid = getegid();
    int64_t start = NowMs();
    pid_t middle = fork();
    if (middle < 0) {
        result.Error = std::string("cannot fork: ") + std::strerror(errno);
        return -1;
    }
    if (middle == 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        close(pidPipe[0]);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int flags = CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWUTS | CLONE_NEWIPC;
        if (userns) flags |= CLONE_NEWUSER;
        if (unshare(flags) != 0) Die("cannot enter", "new namespaces");
        if (userns) {
            WriteFile("/proc/self/setgroups", "deny");
            if (!WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
                !WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
                Die("cannot map", "the user");
            }
        }
        // The command's pipes must survive the exec of the command.
        int out = fcntl(outPipe[1], F_DUPFD, 3);
        int err = fcntl(errPipe[1], F_DUPFD, 3);
        pid_t init = fork();
        if (init == 0) {
            close(pidPipe[1]);
            SandboxInit(opt, layout, state, out, err, stdinFd);
        }
        ssize_t n = write(pidPipe[1], &init, sizeof init);
        (void)n;
        close(out);
        close(err);
        int status = 0;
        while (init > 0 && waitpid(init, &status, 0) < 0 && errno == EINTR) {
        }
        _exit(init < 0 ? 125 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    close(outPipe[1]);
    close(errPipe[1]);
    close(pidPipe[1]);
    if (stdinFd > 0) close(stdinFd);
    pid_t init = -1;
    if (read(pidPipe[0], &init, sizeof init) != static_cast<ssize_t>(sizeof init)) init = -1;
    close(pidPipe[0]);
    result.Started = init > 0;

    // Host side: pass the console through, sample the status files, watch
    // the time.
    static volatile sig_atomic_t interrupted = 0;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = [](int) { interrupted = 1; };
    struct sigaction oldInt, oldTerm;
    sigaction(SIGINT, &sa, &oldInt);
    sigaction(SIGTERM, &sa, &oldTerm);

    const std::string rate = state.Root + "/tmp/update_rate.log";
    const std::string dl = state.Root + "/tmp/download_stat.log";
    auto sample = [&](const std::string &path, std::vector<Snapshot> &hist) {
        Snapshot s;
        s.Ms = NowMs() - start;
        s.Present = ReadFile(path, s.Text);
        if (s.Present && s.Text.empty()) return;  // caught between truncation and write
        if (hist.empty() ? !s.Present : (hist.back().Present == s.Present && hist.back().Text == s.Text)) return;
        hist.push_back(s);
    };
    bool outOpen = true, errOpen = true, exited = false;
    int status = 0;
    int liveOut = opt.Json ? 2 : 1;
    while (outOpen || errOpen || !exited) {
        struct pollfd p[2] = {{outOpen ? outPipe[0] : -1, POLLIN, 0}, {errOpen ? errPipe[0] : -1, POLLIN, 0}};
        int r = poll(p, 2, 20);
        for (int i = 0; i < 2 && r > 0; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[65536];
            ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                (i == 0 ? outOpen : errOpen) = false;
                continue;
            }
            std::string chunk(buf, static_cast<size_t>(n));
            result.Console += chunk;
            (i == 0 ? result.Stdout : result.Stderr) += chunk;
            if (!opt.Quiet) {
                ssize_t w = write(i == 0 ? liveOut : 2, buf, static_cast<size_t>(n));
                (void)w;
            }
        }
        sample(rate, result.RateHistory);
        sample(dl, result.DownloadHistory);
        if (!exited && waitpid(middle, &status, WNOHANG) == middle) exited = true;
        bool overtime = opt.Timeout > 0 && NowMs() - start > static_cast<int64_t>(opt.Timeout * 1000);
        if (!exited && (overtime || interrupted)) {
            if (overtime) result.TimedOut = true;
            if (interrupted) result.Interrupted = true;
            // Killing process 1 ends every process of the sandbox.
            if (init > 0) kill(init, SIGKILL);
            kill(middle, SIGKILL);
        }
        if (exited && (outOpen || errOpen) && r == 0) {
            // Process 1 is gone and so is every writer; drain and stop.
            break;
        }
    }
    close(outPipe[0]);
    close(errPipe[0]);
    RecordedHistories(state, result);
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
    result.Seconds = static_cast<double>(NowMs() - start) / 1000.0;
    unsetenv("DEVSIM_TIME_BASE");
    unsetenv("DEVSIM_TIME_SCALE");
    unsetenv("DEVSIM_CONSOLE");
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace devsim
