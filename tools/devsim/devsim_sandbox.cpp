// The sandbox: private mount, PID, network, UTS and IPC namespaces (inside a
// user namespace for an ordinary user), a root tree that shows the host's
// system directories read-only and the device's directories writable, and
// process 1 (devsim_init.cpp), which starts the board's processes, runs the
// command, takes SIGTERM as the reboot request and ends everything at the
// close.
//
// Process tree: devsim (host side: console, status polling, timeout) ->
// a middle process that enters the namespaces -> process 1 of the sandbox
// -> setup commands, the dummy applications and the command.
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "devsim_explain.h"
#include "sandbox_inside.h"

namespace devsim {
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

// What every process of the sandbox finds in its environment: the console
// pipe to line-buffer, the clock epoch and the time scale.
void ExportRunSettings(const Options &opt, int consoleFd)
{
    // Processes writing to the console pipe line-buffer it, as on a terminal.
    struct stat console;
    if (fstat(consoleFd, &console) == 0) {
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
}

void UnexportRunSettings()
{
    unsetenv("DEVSIM_TIME_BASE");
    unsetenv("DEVSIM_TIME_SCALE");
    unsetenv("DEVSIM_CONSOLE");
}

// The pipes between the host side and the sandbox: the command's standard
// output and error, and the one that tells the host process 1's id.
struct Pipes {
    int Out[2];
    int Err[2];
    int Pid[2];
};

// The middle process: enters the namespaces, starts process 1 and ends
// with its status.
[[noreturn]] void RunMiddle(const Options &opt, const Layout &layout, const State &state, const Pipes &pipes,
                            int stdinFd, uid_t uid, gid_t gid)
{
    bool userns = opt.Userns || geteuid() != 0;
    close(pipes.Out[0]);
    close(pipes.Err[0]);
    close(pipes.Pid[0]);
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
    int out = fcntl(pipes.Out[1], F_DUPFD, 3);
    int err = fcntl(pipes.Err[1], F_DUPFD, 3);
    pid_t init = fork();
    if (init == 0) {
        close(pipes.Pid[1]);
        SandboxInit(opt, layout, state, out, err, stdinFd);
    }
    ssize_t n = write(pipes.Pid[1], &init, sizeof init);
    (void)n;
    close(out);
    close(err);
    int status = 0;
    while (init > 0 && waitpid(init, &status, 0) < 0 && errno == EINTR) {
    }
    _exit(init < 0 ? 125 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

volatile sig_atomic_t g_interrupted = 0;

// The host side of a run: passes the console through, samples the status
// files and watches the time until the sandbox and its writers are gone.
struct HostWatch {
    const Options &opt;
    RunResult &result;
    pid_t middle;
    pid_t init;
    int64_t start;
    int fds[2];
    bool pipeOpen[2] = {true, true};
    bool exited = false;
    int status = 0;
    ConsoleFolder folders[2];

    void Show(int i, const std::string &text)
    {
        if (text.empty()) return;
        ssize_t w = write(i == 0 ? (opt.Json ? 2 : 1) : 2, text.data(), text.size());
        (void)w;
    }

    // A change of a status file since its last sample.
    void Sample(const std::string &path, std::vector<Snapshot> &hist)
    {
        Snapshot s;
        s.Ms = NowMs() - start;
        s.Present = ReadBoardFile(path, s.Text);
        if (s.Present && s.Text.empty()) return;  // caught between truncation and write
        if (hist.empty() ? !s.Present : (hist.back().Present == s.Present && hist.back().Text == s.Text)) return;
        hist.push_back(s);
    }

    // Whatever the command wrote to its console since the last poll.
    int PassThrough()
    {
        struct pollfd p[2] = {{pipeOpen[0] ? fds[0] : -1, POLLIN, 0}, {pipeOpen[1] ? fds[1] : -1, POLLIN, 0}};
        int r = poll(p, 2, 20);
        for (int i = 0; i < 2 && r > 0; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[65536];
            ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                pipeOpen[i] = false;
                continue;
            }
            std::string chunk(buf, static_cast<size_t>(n));
            result.Console += chunk;
            (i == 0 ? result.Stdout : result.Stderr) += chunk;
            if (!opt.Quiet) Show(i, opt.RawConsole ? chunk : folders[i].Feed(chunk));
        }
        return r;
    }

    void Watch(const State &state)
    {
        const std::string rate = state.Root + "/tmp/update_rate.log";
        const std::string dl = state.Root + "/tmp/download_stat.log";
        while (pipeOpen[0] || pipeOpen[1] || !exited) {
            int r = PassThrough();
            Sample(rate, result.RateHistory);
            Sample(dl, result.DownloadHistory);
            if (!exited && waitpid(middle, &status, WNOHANG) == middle) exited = true;
            bool overtime = opt.Timeout > 0 && NowMs() - start > static_cast<int64_t>(opt.Timeout * 1000);
            if (!exited && (overtime || g_interrupted)) {
                if (overtime) result.TimedOut = true;
                if (g_interrupted) result.Interrupted = true;
                // Killing process 1 ends every process of the sandbox.
                if (init > 0) kill(init, SIGKILL);
                kill(middle, SIGKILL);
            }
            if (exited && (pipeOpen[0] || pipeOpen[1]) && r == 0) {
                // Process 1 is gone and so is every writer; drain and stop.
                break;
            }
        }
    }
};

}  // namespace

int RunSandbox(const Options &opt, const Layout &layout, const State &state, RunResult &result)
{
    Pipes pipes;
    if (pipe2(pipes.Out, O_CLOEXEC) != 0 || pipe2(pipes.Err, O_CLOEXEC) != 0 || pipe2(pipes.Pid, O_CLOEXEC) != 0) {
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
    ExportRunSettings(opt, pipes.Out[1]);
    uid_t uid = geteuid();
    gid_t gid = getegid();
    int64_t start = NowMs();
    pid_t middle = fork();
    if (middle < 0) {
        result.Error = std::string("cannot fork: ") + std::strerror(errno);
        return -1;
    }
    if (middle == 0) RunMiddle(opt, layout, state, pipes, stdinFd, uid, gid);
    close(pipes.Out[1]);
    close(pipes.Err[1]);
    close(pipes.Pid[1]);
    if (stdinFd > 0) close(stdinFd);
    pid_t init = -1;
    if (read(pipes.Pid[0], &init, sizeof init) != static_cast<ssize_t>(sizeof init)) init = -1;
    close(pipes.Pid[0]);
    result.Started = init > 0;

    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = [](int) { g_interrupted = 1; };
    struct sigaction oldInt, oldTerm;
    sigaction(SIGINT, &sa, &oldInt);
    sigaction(SIGTERM, &sa, &oldTerm);
    HostWatch watch{opt, result, middle, init, start, {pipes.Out[0], pipes.Err[0]}, {true, true}, false, 0, {}};
    watch.Watch(state);
    if (!opt.Quiet && !opt.RawConsole) {
        // What the folders held back comes last, on a line of its own.
        std::string out = watch.folders[0].Finish(), err = watch.folders[1].Finish();
        watch.Show(0, out);
        if (!err.empty() && !result.Console.empty() && result.Console.back() != '\n') err = "\n" + err;
        watch.Show(1, err);
    }
    close(pipes.Out[0]);
    close(pipes.Err[0]);
    RecordedHistories(state, result);
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
    result.Seconds = static_cast<double>(NowMs() - start) / 1000.0;
    UnexportRunSettings();
    int status = watch.status;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace devsim
