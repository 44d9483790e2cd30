#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "base/cmd_runner.h"
#include "base/report.h"
#include "base/status.h"
#include "base/work_files.h"
#include "board_key.h"
#include "flash/board_profile.h"
#include "flash/boot_env.h"
#include "flash/partition_writer.h"
#include "front/cmdline.h"
#include "front/entry.h"
#include "front/instance_lock.h"
#include "front/relaunch.h"
#include "front/run_control.h"
#include "front/single_image_device.h"
#include "front/update_worker.h"
#include "install/boot_guard.h"
#include "install/result_report.h"
#include "install/uboot_prompt.h"

namespace {

// Restarts the device after a failed single-image run, whatever the request
// says about rebooting. The device may provide a reboot program in /tmp; it
// is run only when it is the system's own (root's, written by nobody else):
// any user can put a program of theirs at that name, and this runs as root.
#define SINGLE_IMAGE_REBOOT_PROGRAM "/tmp/reboot"
#define SINGLE_IMAGE_REBOOT_CMD "sleep 3;" SINGLE_IMAGE_REBOOT_PROGRAM ";sleep 1;reboot;sleep 2;echo r > /proc/rmc/test"
#define SINGLE_IMAGE_REBOOT_CMD_PLAIN "sleep 3;sleep 1;reboot;sleep 2;echo r > /proc/rmc/test"

// How long the entry waits, after the watch, for the worker to return, in
// steps of 100 ms: the worker still writes the update record and removes the
// package after it published 100, and must not be cut off by the end of the
// process.
enum { WORKER_END_WAIT_STEPS = 600 };

char g_szUnknown[UPDATE_UNKNOWN_SIZE];

// The run's request. It stays reachable here for as long as a worker may
// still read it; it is released only when no worker runs.
UpdateRequest *g_pstRequest = nullptr;

// What the worker is handed (WorkerInput), kept here for as long as it may
// run.
WorkerInput g_stWorkerInput;

// Set when this process prepared the run's private work directory as the
// run's first stage.
bool g_bOwnsWorkDir = false;

bool WaitWorkerEnd(void)
{
    for (int i = 0; i < WORKER_END_WAIT_STEPS; ++i) {
        if (update_worker::Finished(&g_stWorkerInput)) {
            return true;
        }
        usleep(100000);
    }
    return update_worker::Finished(&g_stWorkerInput);
}

void ReleaseRequest(void)
{
    free(g_pstRequest);
    g_pstRequest = nullptr;
}

// What a run that touches the work files needs before it does: the instance
// lock (a second run is refused, whatever name or path started it) and
// signal dispositions that a console cannot turn into a half-written
// partition. The dispositions pass on to every command the run starts: a
// flash command whose console went away must go on as well. SIGTERM, the
// system's shutdown, keeps its default. 0, or -1 when the run must not go
// on.
int EnterRun(void)
{
    int iLock = instance_lock::Take();
    if (iLock == INSTANCE_LOCK_BUSY) {
        UPDATE_REPORT_CONSOLE("Update is running, please wait.\n");
        return -1;
    }
    if (iLock != INSTANCE_LOCK_HELD) {
        UPDATE_REPORT_CONSOLE("Open lock file %s failed\n", RUN_INSTANCE_LOCK);
        return -1;
    }
    // The private work directory, under the lock: a first stage starts it
    // empty, a stage started with the lock goes on with what its first
    // stage put there.
    const bool bSecondStage = run_control::RunsAsSecondStage() != 0;
    if (work_files::Prepare(instance_lock::TakenHere() && !bSecondStage) != 0) {
        UPDATE_REPORT_CONSOLE("Open work directory %s failed: %s\n", WORK_PRIVATE_DIR,
                              strerror(errno));
        return -1;
    }
    g_bOwnsWorkDir = !bSecondStage;
    status::SetSecondStage(bSecondStage);
    // Whatever /tmp holds later, the end of the run can still be shown.
    (void)status::ReserveFinalRates();
    // A console write that fails is just lost; a hang-up and the console's
    // interrupt and quit keys must not stop an erase or write in progress.
    static const int s_aiIgnored[] = {SIGPIPE, SIGHUP, SIGINT, SIGQUIT};
    for (int iSignal : s_aiIgnored) {
        (void)signal(iSignal, SIG_IGN);
    }
    return 0;
}

int ShowInformation(const UpdateRequest *pstRequest, uint32_t ulSupportMask)
{
    switch (pstRequest->InfoMode) {
    case INFO_INNER_VERSION:
        UPDATE_ShowVersion(INFO_INNER_VERSION);
        break;
    case INFO_VERSION:
        UPDATE_ShowVersion(INFO_VERSION);
        break;
    default:
        UPDATE_PrintUsage(ulSupportMask);
        break;
    }
    fflush(stdout);
    return 0;
}

// The end of every way out after the request was made: the entry always
// flushes standard output before it returns.
int Leave(int iResult, bool bReleaseRequest)
{
    if (bReleaseRequest) {
        ReleaseRequest();
    }
    // The first stage's work files go with its run; a second stage's are
    // its first stage's.
    if (g_bOwnsWorkDir) {
        work_files::RemovePrivateDir();
    }
    fflush(stdout);
    return iResult;
}

// What the run works on: the build's settings, the board, and the record
// of the boot partitions the run begins.
struct RunBoard {
    const BuildSettings *pstSettings;
    const FlashProfile *pstProfile;
    BootGuard *pstGuard;
};

// The entry's own decisions after the run. The reboot and check-only flags
// are taken from the request before the worker starts: the request is the
// worker's to read until it returns.
struct RunEnd {
    int iResult;
    int iRebootFlag;
    int iCheckFlag;
    bool bWorkerDone;
};

// The way into a package or single-image run: the work files' lock, the run
// from memory, the single-instance count, the update log with its start
// lines, the server address and the reset of the published rate. 0 to go on;
// otherwise the result to leave with (a log that was opened is closed again).
int EnterUpdateRun(int argc, char **argv, const UpdateRequest *pstRequest, const RunBoard &stBoard)
{
    if (EnterRun() != 0) {
        return -1;
    }

    if (UPDATE_RunFromMemory(argv) != 0) {
        UPDATE_Reboot();
        return -1;
    }

    if (FUNC_CountPid(argv[0]) > 1) {
        UPDATE_REPORT_CONSOLE("Update is running, please wait.\n");
        return -1;
    }

    (void)report::OpenLog(UPDATE_LOG_PATH);
    UPDATE_LogStart(argc, argv, pstRequest);

    // A run of this boot that left a boot partition incomplete is not over
    // until a run rewrites it: its record carries over.
    (void)install::LoadGuardRecordAt(UPDATE_INCOMPLETE_RECORD, stBoard.pstGuard);

    int iResult = UPDATE_CheckRemote(pstRequest, stBoard.pstProfile->SupportMask);
    if (iResult != 0) {
        report::CloseLog();
        return iResult;
    }

    // The web interface must not read the last run's result while this one
    // fetches. A second stage leaves its first stage's value standing.
    if (!run_control::RunsAsSecondStage()) {
        UPDATE_SetRate(0);
    }
    return 0;
}

// After a failure, and after a success that left a partition of an earlier
// run incomplete: true when the board must not be restarted, because a
// partition it boots from is not as a package has it. Says which, keeps the
// record for the next run, and leaves the failure code and the published
// 101 as they are.
bool StayUp(const RunBoard &stBoard, bool bFailed)
{
    const FlashProfile *pstProfile = stBoard.pstProfile;
    const uint32_t ulIncomplete = install::GuardIncomplete(stBoard.pstGuard);
    const uint32_t ulBegun = install::GuardBegun(stBoard.pstGuard);
    if (!bFailed && (ulBegun & ~ulIncomplete) != 0) {
        // Every partition this run rewrote is read back: the boot loader may
        // start them again.
        char szWords[GUARD_TEXT_SIZE];
        install::ComponentWords(ulBegun & ~ulIncomplete, szWords, sizeof(szWords));
        (void)UPDATE_ChangeUpdateState(pstProfile, "", szWords);
    }
    if (install::SaveGuardRecordAt(UPDATE_INCOMPLETE_RECORD, stBoard.pstGuard, pstProfile,
                                   bFailed) != 0) {
        UPDATE_REPORT("failed to write %s, error %s\n", UPDATE_INCOMPLETE_RECORD, strerror(errno));
    }
    if (ulIncomplete == 0 && (!bFailed || ulBegun == 0)) {
        return false;
    }
    char szParts[GUARD_TEXT_SIZE];
    install::DescribeComponents(pstProfile, ulIncomplete != 0 ? ulIncomplete : ulBegun, szParts,
                                sizeof(szParts));
    UPDATE_REPORT("Update %s. Partitions not completely updated: %s. No reboot: run the update "
                  "again.\n",
                  bFailed ? "failed" : "done", szParts);
    return true;
}

// The diagnostic run in this thread. A failure closes the log, removes the
// run's files and restarts the device, whatever the request says about
// rebooting; the entry then only leaves.
int RunSingleImage(const RunBoard &stBoard, const UpdateRequest *pstRequest)
{
    Failure stFailure = {};
    // A code the run returned without a record of it still fails the run.
    failure::GatherCode(&stFailure, UPDATE_LoadSingleImage(stBoard.pstSettings, stBoard.pstProfile,
                                                           stBoard.pstGuard, pstRequest,
                                                           &stFailure));
    if (failure::Failed(stFailure)) {
        UPDATE_REPORT("load or update failed!\n");
        const bool bStay = StayUp(stBoard, true);
        report::CloseLog();
        UPDATE_RemoveRunFiles();
        if (!bStay) {
            (void)FUNC_SystemCmd(work_files::CheckSystemOwn(SINGLE_IMAGE_REBOOT_PROGRAM) == 0
                                     ? SINGLE_IMAGE_REBOOT_CMD
                                     : SINGLE_IMAGE_REBOOT_CMD_PLAIN);
        }
    }
    return stFailure.iCode;
}

// The package run: the worker started on the request and watched. A failed
// run is to restart the device; a failed check-only run is not, and removes
// the run's files instead. false when the worker could not start (reported, the
// log closed, the device restarting): the entry then only leaves.
bool RunPackage(const RunBoard &stBoard, UpdateRequest *pstRequest, RunEnd *pstEnd)
{
    if (UPDATE_InitStatusLock() != 0) {
        UPDATE_REPORT("Init mutex failed!\n");
        report::CloseLog();
        UPDATE_Reboot();
        return false;
    }
    g_stWorkerInput.pstRequest = pstRequest;
    g_stWorkerInput.pstSettings = stBoard.pstSettings;
    g_stWorkerInput.pstProfile = stBoard.pstProfile;
    g_stWorkerInput.pstGuard = stBoard.pstGuard;
    if (UPDATE_StartWorker(UPDATE_LoadUpdate, &g_stWorkerInput) != 0) {
        UPDATE_REPORT("load or update failed!\n");
        report::CloseLog();
        UPDATE_Reboot();
        return false;
    }
    pstEnd->iResult = UPDATE_Watch();
    // A stalled worker is left to the end of the process; any other is
    // about to return or has returned.
    pstEnd->bWorkerDone = pstEnd->iResult != WATCH_STALLED && WaitWorkerEnd();
    if (pstEnd->iResult != 0) {
        if (pstEnd->iCheckFlag == 0) {
            if (StayUp(stBoard, true)) {
                pstEnd->iRebootFlag = 0;
            } else {
                UPDATE_REPORT("Update failed. System reboot soon...\n");
                pstEnd->iRebootFlag = 1;
            }
        } else {
            UPDATE_REPORT("load or update failed!err:%d\n", pstEnd->iResult);
            pstEnd->iRebootFlag = 0;
            UPDATE_RemoveRunFiles();
        }
    }
    return true;
}

// After the run: the NOR flash unlocked, the installed components reported
// after a success, the restart when the run asks for it (a failed package run
// always does), never after a check-only run, the log closed. The request
// stays when a stalled worker may still read it.
int FinishRun(const RunBoard &stBoard, const UpdateRequest *pstRequest, const RunEnd *pstEnd)
{
    const FlashProfile *pstProfile = stBoard.pstProfile;
    FUNC_UnlockFlash(pstProfile);

    bool bStay = false;
    if (pstEnd->iResult == 0) {
        UPDATE_ShowResult(pstProfile, pstRequest);
        if (pstEnd->iCheckFlag == 0) {
            bStay = StayUp(stBoard, false);
        }
    }

    if (pstEnd->iRebootFlag == 1 && pstEnd->iCheckFlag == 0 && !bStay) {
        if (pstEnd->iResult == 0) {
            UPDATE_REPORT("Update success. System reboot now...");
        }
        UPDATE_Reboot();
    }

    report::CloseLog();
    return Leave(pstEnd->iResult, pstEnd->bWorkerDone);
}

} // namespace

int UPDATE_Main(int argc, char **argv)
{
    memset(g_szUnknown, 0, sizeof(g_szUnknown));
    status::Reset();

    // The build's settings and the board they name, taken once, and the
    // record of the boot partitions this run begins: everything this run
    // does on the board is handed them. They outlive this call, as a stalled
    // worker may still use them while the process ends.
    static const BuildSettings s_stSettings = board_key::Settings();
    static BootGuard s_stGuard;
    const BuildSettings *pstSettings = &s_stSettings;
    const FlashProfile *pstProfile = nullptr;
    if (FUNC_GetFlashProfile(pstSettings, &pstProfile) != 0) {
        return -1;
    }
    const RunBoard stBoard = {pstSettings, pstProfile, &s_stGuard};
    const uint32_t ulSupportMask = pstProfile->SupportMask;

    if (argc <= 1) {
        UPDATE_PrintUsage(ulSupportMask);
        return Leave(-1, false);
    }

    g_pstRequest = static_cast<UpdateRequest *>(calloc(1, sizeof(UpdateRequest)));
    if (g_pstRequest == nullptr) {
        UPDATE_Reboot();
        return -1;
    }
    UpdateRequest *pstRequest = g_pstRequest;

    if (UPDATE_ParseArgs(argc, argv, pstRequest, g_szUnknown, ulSupportMask) == -1) {
        // The relaunch fetches the package and extracts its updater: work
        // files of a run like any other.
        if (EnterRun() != 0) {
            return Leave(-1, true);
        }
        return Leave(UPDATE_RelocateUpdate(pstSettings, pstProfile, pstRequest, g_szUnknown), true);
    }

    if (pstRequest->FixFlag == 1) {
        // The fix operation has nothing to do on this system.
        return Leave(0, true);
    }

    if (pstRequest->UpdateType == 0) {
        return Leave(ShowInformation(pstRequest, ulSupportMask), true);
    }

    int iResult = EnterUpdateRun(argc, argv, pstRequest, stBoard);
    if (iResult != 0) {
        return Leave(iResult, true);
    }

    RunEnd stEnd = {0, pstRequest->RebootFlag, pstRequest->CheckFlag, true};
    if (pstRequest->DebugFlag == 1) {
        stEnd.iResult = RunSingleImage(stBoard, pstRequest);
        if (stEnd.iResult != 0) {
            return Leave(stEnd.iResult, true);
        }
    } else if (!RunPackage(stBoard, pstRequest, &stEnd)) {
        return Leave(-1, true);
    }
    return FinishRun(stBoard, pstRequest, &stEnd);
}
