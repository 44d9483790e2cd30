// Process 1 of the sandbox: starts the board's applications and the set-up
// commands, runs the command with the console, fires the faults at their
// board time, takes SIGTERM as the reboot request and ends every process
// at the close. Its log (init.log) is what the report reads of the run.
#include <dirent.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <poll.h>
#include <unistd.h>

#include "sandbox_inside.h"
#include "sandbox_paths.h"

namespace devsim {
namespace {

// Board time the command is left after its own reboot request: the
// updater's remaining waits (two and one seconds) and its last signals.
constexpr double kRebootTailMs = 10000.0;

struct Init {
    const Options *opt = nullptr;
    std::vector<std::string> env;
    std::vector<char *> envp;
    int64_t start = 0;
    int log = -1;
    int sfd = -1;      // the signals process 1 takes
    int devnull = -1;  // the standard input of its children
    sigset_t handled;
    pid_t command = -1;
    bool commandDone = false;
    bool rebootRequested = false;
    bool shuttingDown = false;
    int64_t killAt = -1;
    // The command's own reboot request: the rest of the board goes down,
    // the command is left the end of its reboot sequence (the updater's
    // last waits and signals) so that its result is its exit status, and is
    // killed only when it does not come by commandKillAt.
    bool commandSpared = false;
    int64_t commandKillAt = -1;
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

    // Every process of the board but one.
    void KillAllBut(pid_t keep, int sig)
    {
        for (pid_t p : ProcessIds()) {
            if (p != keep) kill(p, sig);
        }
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
                Exec({"/bin/sh", "-c", AsUser(f.Command)});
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

    // A command given as "user=UID:CMD" runs CMD as that user (and group,
    // without supplementary groups): an unprivileged local user of the
    // board. Returns the command to run; a user that cannot be taken ends
    // the child with 126.
    std::string AsUser(const std::string &cmd)
    {
        if (cmd.compare(0, 5, "user=") != 0) return cmd;
        size_t colon = cmd.find(':');
        char *end = nullptr;
        unsigned long uid = std::strtoul(cmd.c_str() + 5, &end, 10);
        if (colon == std::string::npos || end != cmd.c_str() + colon || colon == 5) {
            std::fprintf(stderr, "devsim: bad user in %s\n", cmd.c_str());
            _exit(126);
        }
        const uid_t id = static_cast<uid_t>(uid);
        if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0 || getuid() != id) {
            std::fprintf(stderr, "devsim: cannot become user %lu: %s\n", uid, std::strerror(errno));
            _exit(126);
        }
        // The flash emulator is the kernel's part: a user's process reaches
        // the devices as the kernel lets it (not at all), not through the
        // emulator's root-only state.
        envp.erase(std::remove_if(envp.begin(), envp.end(),
                                  [](const char *e) { return e != nullptr && std::strncmp(e, "LD_PRELOAD=", 11) == 0; }),
                   envp.end());
        return cmd.substr(colon + 1);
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
                killAt = NowMs() + static_cast<int64_t>(opt->RebootGrace * 1000);
                if (from == command) {
                    commandSpared = true;
                    commandKillAt = killAt + static_cast<int64_t>(kRebootTailMs / opt->TimeScale);
                    Log("reboot spares " + std::to_string(command));
                    KillAllBut(command, SIGTERM);
                } else {
                    kill(-1, SIGTERM);
                }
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
                if (commandSpared) {
                    KillAllBut(command, SIGKILL);
                } else {
                    kill(-1, SIGKILL);
                }
                killAt = -1;
            }
            if (commandKillAt >= 0 && now >= commandKillAt) {
                if (!commandDone) kill(command, SIGKILL);
                commandKillAt = -1;
            }
            FireDue(now);
            int64_t wait = 1000;
            if (until >= 0) wait = std::min(wait, until - now);
            if (killAt >= 0) wait = std::min(wait, killAt - now);
            if (commandKillAt >= 0) wait = std::min(wait, commandKillAt - now);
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

// Process 1's start: its environment for the children, its log, the
// signals it takes through a signalfd.
void OpenInit(const Options &opt, Init &init)
{
    init.opt = &opt;
    // init.log counts from the run's epoch, as the status records and the
    // tools' records do, so that all of them lie on one time axis.
    init.start = EpochMs();
    init.env = SandboxEnv(opt);
    for (auto &e : init.env) init.envp.push_back(const_cast<char *>(e.c_str()));
    init.envp.push_back(nullptr);
    init.log = open(DEVSIM_INIT_LOG, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (init.log < 0) Die("cannot open", DEVSIM_INIT_LOG);

    sigemptyset(&init.handled);
    for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2, SIGQUIT, SIGPWR}) sigaddset(&init.handled, s);
    sigprocmask(SIG_BLOCK, &init.handled, nullptr);
    init.sfd = signalfd(-1, &init.handled, SFD_CLOEXEC | SFD_NONBLOCK);
    if (init.sfd < 0) Die("cannot open", "a signalfd");
    init.devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
}

// A /tmp of its own size and its seed, the host directory of what was put
// there: the script runs with the seed as $1, to its end.
void CopyTmp(Init &init, int tmpSeed, const std::string &script)
{
    pid_t pid = fork();
    if (pid == 0) {
        init.ChildReset();
        dup2(init.devnull, 0);
        int fd = dup(tmpSeed);  // without FD_CLOEXEC: the copy reaches it by path
        init.Exec({"/bin/sh", "-c", script, "sh", "/proc/self/fd/" + std::to_string(fd)});
    }
    if (pid > 0) init.Loop(init.sfd, [&] { return init.reaped.count(pid) != 0; });
}

// The device's applications. Each is running under its own name, with its
// stop signals held for it, before the command starts: a command that looks
// for them or stops them at once finds them as on a booted board.
void StartApps(Init &init)
{
    sigset_t stops;
    sigemptyset(&stops);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) sigaddset(&stops, s);
    for (const char *name : {"daemon", "core"}) {
        int exec[2];
        if (pipe2(exec, O_CLOEXEC) != 0) exec[0] = exec[1] = -1;
        pid_t pid = fork();
        if (pid == 0) {
            init.ChildReset();
            sigprocmask(SIG_BLOCK, &stops, nullptr);
            dup2(init.devnull, 0);
            init.Exec({std::string(DEVSIM_BIN_DIR) + "/" + name});
        }
        if (exec[1] >= 0) close(exec[1]);
        if (exec[0] >= 0) {
            // The write end closes with the exec (or the child's end).
            char c;
            while (pid > 0 && read(exec[0], &c, 1) < 0 && errno == EINTR) {
            }
            close(exec[0]);
        }
        if (pid > 0) {
            init.apps.emplace_back(pid, name);
            init.Log(std::string("app ") + name + " " + std::to_string(pid) + " started");
        }
    }
}

// Setup commands (servers and the like), each to its end; false at the
// first that fails.
bool RunSetups(Init &init)
{
    for (const auto &cmd : init.opt->Setups) {
        pid_t pid = fork();
        if (pid == 0) {
            init.ChildReset();
            int fd = open(DEVSIM_SETUP_LOG, O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(init.devnull, 0);
            dup2(fd, 1);
            dup2(fd, 2);
            init.Exec({"/bin/sh", "-c", init.AsUser(cmd)});
        }
        int status = -1;
        if (pid > 0) {
            init.Loop(init.sfd, [&] { return init.reaped.count(pid) != 0; });
            status = init.reaped[pid];
        }
        init.Log("setup " + init.Describe(status));
        if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) return false;
    }
    return true;
}

// The command, with the console, to its end and the end of what a killed
// command left running; its exit code.
int RunCommand(Init &init, int outFd, int errFd, int stdinFd)
{
    pid_t pid = fork();
    if (pid == 0) {
        init.ChildReset();
        dup2(stdinFd >= 0 ? stdinFd : init.devnull, 0);
        dup2(outFd, 1);
        dup2(errFd, 2);
        init.Exec(init.opt->Command);
    }
    init.command = pid;
    init.Log("command started " + std::to_string(pid));
    int status = 0;
    if (pid > 0) {
        init.Arm(NowMs());
        init.Loop(init.sfd, [&] { return init.commandDone; });
        status = init.reaped[pid];
        // A killed updater leaves its children running on the board
        // (a flash write, its second stage): they go on to their end.
        init.Loop(init.sfd, [&] {
            // Each ends as a child of process 1 or of another of them.
            for (pid_t o : init.orphans) {
                if (!init.reaped.count(o) && kill(o, 0) == 0 && !init.powerCut) return false;
            }
            return true;
        });
    }
    return pid < 0 ? 125 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Close: every remaining process is asked to end, then killed; after a
// power cut what RAM held is gone.
void CloseBoard(Init &init, int outFd, int errFd)
{
    // Faults whose time came after the command's end never happened.
    for (const auto &p : init.pending) init.Log("fault " + p.second->Kind + " not-reached");
    init.pending.clear();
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
    init.Loop(init.sfd, none, NowMs() + 500);
    kill(-1, SIGKILL);
    init.Loop(init.sfd, none, NowMs() + 2000);
    if (init.powerCut) {
        pid_t pid = fork();
        if (pid == 0) {
            init.ChildReset();
            init.Exec({"/bin/sh", "-c", "find /tmp -mindepth 1 -delete"});
        }
        if (pid > 0) init.Loop(init.sfd, [&] { return init.reaped.count(pid) != 0; });
        init.Log("tmp lost");
    }
}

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
    OpenInit(opt, init);
    // A /tmp of its own size starts with what was put there for the run.
    if (tmpSeed >= 0) CopyTmp(init, tmpSeed, "cp -a \"$1\"/. /tmp/");
    // Only the command gets the console.
    fcntl(outFd, F_SETFD, FD_CLOEXEC);
    fcntl(errFd, F_SETFD, FD_CLOEXEC);
    if (opt.Apps) StartApps(init);

    int code = 125;
    if (RunSetups(init)) {
        code = RunCommand(init, outFd, errFd, stdinFd);
    } else {
        init.commandDone = true;
        init.Log("command not run");
    }
    CloseBoard(init, outFd, errFd);
    // One file system: the trees shown at their own paths under /tmp (a
    // project that lies there) stay out of the copy.
    if (tmpSeed >= 0) CopyTmp(init, tmpSeed, "find \"$1\" -mindepth 1 -delete; cp -ax /tmp/. \"$1\"/");
    init.Log("end");
    _exit(code);
}

}  // namespace devsim
