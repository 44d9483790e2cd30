#pragma once

#include <cstddef>

#include "base/run_result.h"
#include "base/status.h"
#include "front/cmdline.h"

// Run control of a package run: the move of the running program to memory,
// the single-instance count, the start lines of the update log, the worker
// thread, the watchdog over it and the restart of the device.
//
// Operations that touch fixed device paths come twice: the ...At
// form takes the paths or the operations it relies on, the plain form passes
// the device's own.

#define RUN_SELF_LINK "/proc/self/exe"
#define RUN_MEMORY_COPY "/tmp/memupdate"
#define RUN_RELAUNCHED_COPY "/tmp/busybox"
#define RUN_RESET_HOOK "/proc/rmc/test"

enum {
    RUN_SELF_PATH_SIZE = 64, // the running program's path must fit this
    RUN_START_LINE_SIZE = 512,
    RUN_PID_LINE_SIZE = 500,
    // Polls without activity that the watchdog lets pass; one more ends
    // the watch with WATCH_STALLED.
    WATCH_IDLE_LIMIT = 600,
    WATCH_STALLED = RUN_STALLED,
};

// Makes sure the program runs from /tmp/memupdate (or as a package's own
// updater from /tmp/busybox), so that the flash it may rewrite is not the
// one it runs from. Otherwise copies itself there and re-executes the copy
// with ppszArgv, which does not return on success. 0 to go on in this
// process; non-zero when the path cannot be read, the copy fails or the
// execv returns.
[[nodiscard]] int UPDATE_RunFromMemoryAt(const char *pszSelfLink, const char *pszMemoryCopy,
                                         const char *pszRelaunched, char **ppszArgv);
[[nodiscard]] int UPDATE_RunFromMemory(char **ppszArgv);

// Number of running processes of the name, by pidof into pszResultFile
// (removed afterwards); -1 for an absent name or an unreadable result.
[[nodiscard]] int FUNC_CountPidAt(const char *pszResultFile, const char *pszName);
[[nodiscard]] int FUNC_CountPid(const char *pszName);

// The start lines of a run: the masked command line (both sinks) and the
// request's transfer settings, password masked (log only).
void UPDATE_LogStart(int iArgc, char **ppszArgv, const UpdateRequest *pstRequest);

typedef void *(*UPDATE_WORKER_FN)(void *pArg);

// Starts the detached worker thread running pfnWorker(pvArg); pvArg must
// outlive the thread. 0, or -1 when no thread could be made.
[[nodiscard]] int UPDATE_StartWorker(UPDATE_WORKER_FN pfnWorker, void *pvArg);

// One look of the watchdog at the run.
struct WatchSample {
    UpdateStatus stStatus; // this run's own status (copied under the status lock)
    bool bHandOver;        // while this run waits for a second stage it started
};

// The watchdog over the worker. pfnPoll takes one sample, pfnSleep waits
// between polls. Ends with the worker's error code when it publishes one
// (reported as "err:%d!"), 0 when it is done or past 99 percent, and
// WATCH_STALLED, unreported, after WATCH_IDLE_LIMIT + 1 polls without
// activity. Activity is any change of the published progress (a pass that
// starts again at 60 makes progress too), and every poll while a second
// stage runs: that stage watches its own stalls, and its first stage must
// not end the run under it while it writes.
int UPDATE_WatchAt(void (*pfnPoll)(WatchSample *pstOut), void (*pfnSleep)(unsigned int));
// The same on the process's status, once a second. A stall is published as
// a failure (101) and reported as "err:-5!" on a line of its own, after the
// console got back from the u-boot question whatever that question changed.
int UPDATE_Watch(void);

// Restarts the device: three rounds of sleep, sync and SIGTERM to init (6, 2
// and 1 seconds), then the byte "r" into the reset hook. Returns; the
// shutdown ends the process.
void UPDATE_Reboot(void);

namespace run_control {

// Counts the process numbers on the first line of a pidof output file: 1 for
// a non-empty line plus 1 for each blank in it; -1 when no line can be read.
[[nodiscard]] int CountPidFile(const char *pszResultFile);

// Joins the arguments from position 0 on, each followed by one blank, into
// pszOut (cut at cap-1 characters); the word after "-p" or "-password" is
// written as the password mask.
void JoinArgsMasked(int iArgc, char **ppszArgv, char *pszOut, size_t cap);

// 1 when this program runs as a package's own updater started by a first
// stage (from /tmp/busybox).
int RunsAsSecondStage(void);

} // namespace run_control
