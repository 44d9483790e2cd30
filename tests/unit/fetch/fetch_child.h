#pragma once

// A fetch run in a process of its own, the way the updater makes it: the
// "-mycloud" or "-ota" fetch with its status files, package, update log and
// console in one directory. The test meanwhile plays the web interface and
// reads the status files under the same lock a reader takes. The child is
// this test executable again, so it can be given what the sandbox gives the
// updater: its time scaling (libcurl's 30-second stall limit passes sooner),
// a CA bundle of the test in place of the system's, a resolver that asks
// nobody outside.

#include <string>
#include <sys/types.h>

struct FetchJob {
    std::string sKind = "http"; // "http" (-mycloud) or "ota" (-ota)
    std::string sUrl;
    std::string sOtaParam;
    std::string sDir;             // the run's files
    unsigned int uiRateAfter = 0; // progress the run publishes after the fetch (0: none)
    unsigned int uiFetches = 1;   // fetches in the one process (the version probe's, then the load's)
    bool bScaled = false;         // the sandbox's time scaling, where it is built
    std::string sCaBundle;        // seen as /etc/ssl/certs/ca-certificates.crt
    bool bLoopbackResolver = false; // name look-ups go to 127.0.0.1, where nobody answers
};

struct FetchOutcome {
    bool bRan = false;        // the child ran the fetch to its end
    bool bNoNamespace = false; // no private mount namespace could be made here
    int iResult = 0;          // the fetch's result
    int iError = 0;           // UpdateStatus afterwards
    int iProgress = 0;
    std::string sLog;         // the update log
    std::string sConsole;     // what it printed
};

// The files of a run in sDir.
std::string FetchRateFile(const std::string &sDir);
std::string FetchDownloadFile(const std::string &sDir);
std::string FetchPackageFile(const std::string &sDir);

// What a reader of the status file sees: its content read under a shared
// flock; "<missing>" when it does not exist.
std::string ReadLikeWebInterface(const std::string &sPath);

// True when the sandbox's time-scaling library is built, so that bScaled
// shortens the stall limit (otherwise such a run takes the real 30 seconds).
bool FetchTimeScaleAvailable();

class FetchChild {
public:
    explicit FetchChild(FetchJob stJob) : m_job(std::move(stJob)) {}
    ~FetchChild();
    FetchChild(const FetchChild &) = delete;
    FetchChild &operator=(const FetchChild &) = delete;

    bool Start();
    bool Running();
    // Waits for the child (killed after iTimeout seconds) and collects.
    FetchOutcome Wait(int iTimeout = 300);

private:
    FetchJob m_job;
    pid_t m_pid = -1;
};

inline FetchOutcome RunFetch(const FetchJob &stJob)
{
    FetchChild child(stJob);
    if (!child.Start()) {
        return FetchOutcome{};
    }
    return child.Wait();
}
