#include "unit/fetch/fetch_child.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/report.h"
#include "base/status.h"
#include "fetch/web_fetch.h"
#include "support/web_peers.h"

extern char **environ;

namespace {

const char kEnvDir[] = "UPDATE_FETCH_CHILD_DIR";
const char kEnvKind[] = "UPDATE_FETCH_CHILD_KIND";
const char kEnvUrl[] = "UPDATE_FETCH_CHILD_URL";
const char kEnvParam[] = "UPDATE_FETCH_CHILD_PARAM";
const char kEnvRate[] = "UPDATE_FETCH_CHILD_RATE_AFTER";
const char kEnvFetches[] = "UPDATE_FETCH_CHILD_FETCHES";

// The child's exit status when it could not get a private mount namespace.
const int kNoNamespace = 97;
// How much faster the child's clocks run under time scaling.
const char kTimeScale[] = "10";

// The child: runs the job that its environment describes, leaves the result
// beside the run's files and ends without returning into the test program.
[[noreturn]] void RunChildJob(const std::string &sDir)
{
    int fd = open((sDir + "/console.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    fflush(stdout);
    if (fd >= 0) {
        dup2(fd, 1);
        close(fd);
    }
    std::string sRate = FetchRateFile(sDir);
    std::string sDownload = FetchDownloadFile(sDir);
    std::string sPackage = FetchPackageFile(sDir);
    std::string sPsResult = sDir + "/psResult";
    StatusMemory stMemory;
    StatusFiles stFiles = {sRate.c_str(), sDownload.c_str(), sPackage.c_str(), sPsResult.c_str(),
                           &stMemory};
    (void)report::OpenLog((sDir + "/update.log").c_str());
    status::Reset();

    const char *pszKind = getenv(kEnvKind);
    const char *pszUrl = getenv(kEnvUrl);
    const char *pszParam = getenv(kEnvParam);
    const char *pszRate = getenv(kEnvRate);
    const char *pszFetches = getenv(kEnvFetches);
    const int iFetches = pszFetches != nullptr ? atoi(pszFetches) : 1;
    int iRet = 0;
    for (int i = 0; i < iFetches && iRet == 0; ++i) {
        if (pszKind != nullptr && strcmp(pszKind, "ota") == 0) {
            iRet = fetch::OtaAt(&stFiles, pszUrl != nullptr ? pszUrl : "",
                                pszParam != nullptr ? pszParam : "");
        } else {
            iRet = fetch::HttpAt(&stFiles, pszUrl != nullptr ? pszUrl : "");
        }
    }
    unsigned int uiRate = pszRate != nullptr ? static_cast<unsigned int>(atoi(pszRate)) : 0;
    if (uiRate != 0) {
        UPDATE_SetRateAt(&stFiles, uiRate);
    }
    UpdateStatus stStatus;
    status::Get(&stStatus);
    report::CloseLog();
    fflush(stdout);

    char szResult[64];
    // Wait reads the three numbers back in this order: result, error, progress. A line "0 0 50" is
    // a successful fetch with progress 50.
    snprintf(szResult, sizeof(szResult), "%d %d %d\n", iRet, stStatus.Error, stStatus.Progress);
    WriteFile(sDir + "/result.tmp", szResult);
    // The rename puts the finished file in place in one step, so a child killed earlier leaves no
    // half-written result.
    rename((sDir + "/result.tmp").c_str(), (sDir + "/result").c_str());
    _exit(0);
}

// Runs before the test program's main when this process is such a child,
// so that no test of the program runs in it.
bool RunChildIfAsked()
{
    const char *pszDir = getenv(kEnvDir);
    // An empty directory counts as not set, and the process goes on as the normal test program.
    if (pszDir == nullptr || pszDir[0] == '\0') {
        return false;
    }
    RunChildJob(pszDir);
}

// Nothing reads the value; its initialiser is what matters. It runs among the static initialisers,
// whose order across source files is not fixed, so the child's job must not depend on a
// dynamically initialised global of another file.
[[maybe_unused]] const bool g_bIsChild = RunChildIfAsked();

// The sandbox's preloaded library (time scaling, console buffering), where
// the build has it.
std::string TimeScaleLibrary()
{
    static const char s_szLib[] = UPDATE_TEST_BINARY_DIR "/tools/devsim/libdevsim_preload.so";
    return access(s_szLib, R_OK) == 0 ? s_szLib : "";
}

bool IsOurVariable(const char *pszEntry)
{
    static const char *const s_apszNames[] = {
        kEnvDir,      kEnvKind,            kEnvUrl,            kEnvParam,     kEnvRate,
        kEnvFetches,
        "LD_PRELOAD", "DEVSIM_TIME_SCALE", "DEVSIM_TIME_BASE", "ASAN_OPTIONS",
    };
    for (const char *pszName : s_apszNames) {
        size_t ulLen = strlen(pszName);
        if (strncmp(pszEntry, pszName, ulLen) == 0 && pszEntry[ulLen] == '=') {
            return true;
        }
    }
    return false;
}

long long Nanoseconds(clockid_t iClock)
{
    timespec stTs = {};
    clock_gettime(iClock, &stTs);
    // The cast comes before the multiplication, so it is done in 64 bits even where time_t has 32.
    // 2 s and 5 ns give 2000000005.
    return static_cast<long long>(stTs.tv_sec) * 1000000000LL + stTs.tv_nsec;
}

} // namespace

std::string FetchRateFile(const std::string &sDir)
{
    return sDir + "/update_rate.log";
}

std::string FetchDownloadFile(const std::string &sDir)
{
    return sDir + "/download_stat.log";
}

std::string FetchPackageFile(const std::string &sDir)
{
    return sDir + "/Program.bin";
}

std::string ReadLikeWebInterface(const std::string &sPath)
{
    int fd = open(sPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return "<missing>";
    }
    // Waits while another process holds the exclusive lock, and tries again when a signal
    // interrupts the wait.
    while (flock(fd, LOCK_SH) != 0 && errno == EINTR) {
    }
    std::string sText;
    char acBuf[1024];
    for (;;) {
        ssize_t n = read(fd, acBuf, sizeof(acBuf));
        if (n <= 0) {
            break;
        }
        sText.append(acBuf, static_cast<size_t>(n));
    }
    flock(fd, LOCK_UN);
    close(fd);
    return sText;
}

bool FetchTimeScaleAvailable()
{
    return !TimeScaleLibrary().empty();
}

FetchChild::~FetchChild()
{
    // After Wait m_pid is -1, so a process number that has been reaped, and perhaps given out
    // again, is never signalled here. The waitpid keeps the killed child from staying a zombie.
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        int iStatus = 0;
        waitpid(m_pid, &iStatus, 0);
    }
}

bool FetchChild::Start()
{
    char szSelf[4096];
    ssize_t n = readlink("/proc/self/exe", szSelf, sizeof(szSelf) - 1);
    if (n <= 0) {
        return false;
    }
    szSelf[n] = '\0';

    std::vector<std::string> vEnv;
    for (char **pp = environ; *pp != nullptr; ++pp) {
        if (!IsOurVariable(*pp)) {
            vEnv.emplace_back(*pp);
        }
    }
    vEnv.push_back(std::string(kEnvDir) + "=" + m_job.sDir);
    vEnv.push_back(std::string(kEnvKind) + "=" + m_job.sKind);
    vEnv.push_back(std::string(kEnvUrl) + "=" + m_job.sUrl);
    vEnv.push_back(std::string(kEnvParam) + "=" + m_job.sOtaParam);
    vEnv.push_back(std::string(kEnvRate) + "=" + std::to_string(m_job.uiRateAfter));
    vEnv.push_back(std::string(kEnvFetches) + "=" + std::to_string(m_job.uiFetches));
    std::string sAsan = getenv("ASAN_OPTIONS") != nullptr ? getenv("ASAN_OPTIONS") : "";
    if (m_job.bScaled && FetchTimeScaleAvailable()) {
        vEnv.push_back("LD_PRELOAD=" + TimeScaleLibrary());
        vEnv.push_back(std::string("DEVSIM_TIME_SCALE=") + kTimeScale);
        vEnv.push_back("DEVSIM_TIME_BASE=" + std::to_string(Nanoseconds(CLOCK_REALTIME)) + " " +
                       std::to_string(Nanoseconds(CLOCK_MONOTONIC)));
        // The sanitizer runtime wants to be first; the preload comes first
        // here on purpose.
        sAsan += sAsan.empty() ? "verify_asan_link_order=0" : ":verify_asan_link_order=0";
    }
    if (!sAsan.empty()) {
        vEnv.push_back("ASAN_OPTIONS=" + sAsan);
    }

    std::string sResolv = m_job.sDir + "/resolv.conf";
    if (m_job.bLoopbackResolver) {
        WriteFile(sResolv, "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
    }
    // Each run starts with a log and console of its own.
    for (const char *pszName : {"/result", "/update.log", "/console.txt"}) {
        unlink((m_job.sDir + pszName).c_str());
    }

    std::vector<char *> vEnvp;
    for (std::string &s : vEnv) {
        vEnvp.push_back(s.data());
    }
    vEnvp.push_back(nullptr);
    // Should the child not take its job, it runs no test at all.
    std::string sFilter = "--gtest_filter=-*";
#if defined(UPDATE_TEST_EMULATOR)
    // A device build's tests run under qemu-user; so must their child.
    char szEmulator[] = UPDATE_TEST_EMULATOR;
    char *apszArgv[] = {szEmulator, szSelf, sFilter.data(), nullptr};
#else
    char *apszArgv[] = {szSelf, sFilter.data(), nullptr};
#endif
    std::string sOut = m_job.sDir + "/child.out";
    bool bNamespace = !m_job.sCaBundle.empty() || m_job.bLoopbackResolver;

    pid_t ppid = getpid();
    m_pid = fork();
    if (m_pid < 0) {
        return false;
    }
    if (m_pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != ppid) {
            _exit(127);
        }
        if (bNamespace) {
            // What the sandbox does for the updater: its own view of /etc,
            // seen by this process only.
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                _exit(kNoNamespace);
            }
            if (!m_job.sCaBundle.empty() &&
                mount(m_job.sCaBundle.c_str(), "/etc/ssl/certs/ca-certificates.crt", nullptr,
                      MS_BIND, nullptr) != 0) {
                _exit(kNoNamespace);
            }
            if (m_job.bLoopbackResolver &&
                mount(sResolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
                _exit(kNoNamespace);
            }
        }
        int fd = open(sOut.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        execve(apszArgv[0], apszArgv, vEnvp.data());
        _exit(127);
    }
    return true;
}

bool FetchChild::Running()
{
    return webpeers::Running(m_pid);
}

FetchOutcome FetchChild::Wait(int iTimeout)
{
    FetchOutcome stOut;
    if (m_pid <= 0) {
        return stOut;
    }
    int iStatus = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(iTimeout);
    pid_t iDone = 0;
    while ((iDone = waitpid(m_pid, &iStatus, WNOHANG)) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            // iDone stays 0 on this path, so the exit status is not examined, but the files are
            // still read and show how far the run got.
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &iStatus, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    m_pid = -1;
    if (iDone > 0 && WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == kNoNamespace) {
        stOut.bNoNamespace = true;
        return stOut;
    }
    stOut.sLog = ReadFile(m_job.sDir + "/update.log");
    stOut.sConsole = ReadFile(m_job.sDir + "/console.txt");
    std::string sResult = ReadFile(m_job.sDir + "/result");
    // Only three parsed numbers count as a completed run.
    stOut.bRan = sscanf(sResult.c_str(), "%d %d %d", &stOut.iResult, &stOut.iError,
                        &stOut.iProgress) == 3;
    return stOut;
}
