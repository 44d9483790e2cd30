// The inside of the sandbox as process 1 makes it before anything runs:
// its root tree (the host's system directories read-only, the device's
// own directories, /dev with the board's MTD devices), its loopback
// network and the environment of its processes.
#include <arpa/inet.h>
#include <linux/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "mount_flags.h"
#include "sandbox_inside.h"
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

[[noreturn]] void Die(const char *what, const std::string &detail)
{
    std::fprintf(stderr, "devsim: %s %s: %s\n", what, detail.c_str(), std::strerror(errno));
    std::fflush(stderr);
    _exit(125);
}

namespace {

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

}  // namespace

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

}  // namespace devsim
