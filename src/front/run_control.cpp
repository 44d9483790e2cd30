#include "front/run_control.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/cmd_runner.h"
#include "base/io.h"
#include "base/report.h"
#include "base/shell_command.h"
#include "base/unique_fd.h"
#include "base/work_files.h"
#include "fetch/load_bin.h"
#include "front/instance_lock.h"
#include "install/uboot_prompt.h"

namespace {

// Command lines of this module: a program path or process name quoted, and
// the fixed parts around it.
enum { RUN_CMD_SIZE = 512 };

bool IsPasswordOption(const char *pszWord)
{
    return strcmp(pszWord, "-p") == 0 || strcmp(pszWord, "-password") == 0;
}

void PollStatus(WatchSample *pstOut)
{
    status::Get(&pstOut->stStatus);
    pstOut->bHandOver = status::HandOverRunning();
}

// The running program's path into szSelf (RUN_SELF_PATH_SIZE bytes); false
// when it cannot be read or does not fit (errno says why).
bool ReadSelfPath(const char *pszSelfLink, char *pszSelf)
{
    memset(pszSelf, 0, RUN_SELF_PATH_SIZE);
    ssize_t lLen = readlink(pszSelfLink, pszSelf, RUN_SELF_PATH_SIZE);
    if (lLen > RUN_SELF_PATH_SIZE - 1) {
        // A path that fills the buffer may have been cut: copying a cut path
        // would start some other program. readlink itself sets no error.
        errno = ENAMETOOLONG;
        return false;
    }
    if (lLen < 0) {
        return false;
    }
    pszSelf[lLen] = '\0';
    return true;
}

void SleepSeconds(unsigned int uiSeconds)
{
    sleep(uiSeconds);
}

} // namespace

int UPDATE_RunFromMemoryAt(const char *pszSelfLink, const char *pszMemoryCopy,
                           const char *pszRelaunched, char **ppszArgv)
{
    char szSelf[RUN_SELF_PATH_SIZE];
    if (!ReadSelfPath(pszSelfLink, szSelf)) {
        UPDATE_REPORT("read update link failed, error: %s\n", strerror(errno));
        return -1;
    }
    if (strcmp(szSelf, pszMemoryCopy) == 0 || strcmp(szSelf, pszRelaunched) == 0) {
        return 0;
    }

    // cp writes into the private directory only, and the copy is moved to
    // its name: whatever a user put at that name (a link to a flash device,
    // say) is replaced, never written through.
    char szScratch[WORK_PATH_SIZE];
    char szCmd[RUN_CMD_SIZE];
    if (!work_files::ScratchFor(pszMemoryCopy, szScratch, sizeof(szScratch)) ||
        !ShellCommand(szCmd, sizeof(szCmd))
             .Text("cp -f ")
             .Word(szSelf)
             .Text(" ")
             .Word(szScratch)
             .Ok()) {
        UPDATE_REPORT_LOG("failed to exec cmd %s, iRet %d\n", szCmd, -1);
        return -1;
    }
    int iRet = FUNC_SystemCmd(szCmd);
    if (iRet != 0) {
        UPDATE_REPORT_LOG("failed to exec cmd %s, iRet %d\n", szCmd, iRet);
        return iRet;
    }
    if (chmod(szScratch, WORK_EXEC_MODE) != 0 || work_files::MoveInto(szScratch, pszMemoryCopy) != 0) {
        UPDATE_REPORT_LOG("failed to exec cmd %s, iRet %d\n", szCmd, -1);
        return -1;
    }

    fflush(stdout);
    // The copy goes on with the run's instance lock: no other run may start
    // between this image and the next.
    instance_lock::Pass(true);
    iRet = execv(pszMemoryCopy, ppszArgv);
    instance_lock::Pass(false);
    UPDATE_REPORT_LOG("failed to start progress %s \n", pszMemoryCopy);
    return iRet;
}

int run_control::RunsAsSecondStage(void)
{
    char szSelf[RUN_SELF_PATH_SIZE];
    return ReadSelfPath(RUN_SELF_LINK, szSelf) && strcmp(szSelf, RUN_RELAUNCHED_COPY) == 0 ? 1
                                                                                          : 0;
}

int UPDATE_RunFromMemory(char **ppszArgv)
{
    return UPDATE_RunFromMemoryAt(RUN_SELF_LINK, RUN_MEMORY_COPY, RUN_RELAUNCHED_COPY, ppszArgv);
}

int run_control::CountPidFile(const char *pszResultFile)
{
    char szCmd[RUN_CMD_SIZE];
    if (!ShellCommand(szCmd, sizeof(szCmd)).Text("cat ").Word(pszResultFile).Ok()) {
        UPDATE_REPORT_LOG("FUNC_CountPid(),open pipeline err");
        return -1;
    }
    UniquePopen output(popen(szCmd, "re"));
    if (!output) {
        UPDATE_REPORT_LOG("FUNC_CountPid(),open pipeline err");
        return -1;
    }
    char szLine[RUN_PID_LINE_SIZE + 1] = {0};
    if (fgets(szLine, sizeof(szLine), output.get()) == nullptr) {
        UPDATE_REPORT_LOG("fgets psResult file failed\n");
        return -1;
    }
    // Only the line counts: the command's status says nothing more.
    output.reset();

    int iCount = szLine[0] != '\0' ? 1 : 0;
    for (const char *p = szLine; *p != '\0'; ++p) {
        if (*p == ' ') {
            ++iCount;
        }
    }
    return iCount;
}

int FUNC_CountPidAt(const char *pszResultFile, const char *pszName)
{
    if (pszName == nullptr) {
        return -1;
    }
    // The shell's redirection writes into the private directory only; the
    // result is moved to its name, so that a fifo there cannot hold the run
    // and a link there cannot send the output anywhere.
    char szScratch[WORK_PATH_SIZE];
    char szCmd[RUN_CMD_SIZE];
    if (!work_files::ScratchFor(pszResultFile, szScratch, sizeof(szScratch)) ||
        !ShellCommand(szCmd, sizeof(szCmd))
             .Text("pidof ")
             .Quoted(pszName)
             .Text(" > ")
             .Word(szScratch)
             .Ok()) {
        // A name too long for the command is not counted; the run goes on as
        // for an unreadable result.
        return -1;
    }
    (void)system(szCmd);
    if (work_files::MoveInto(szScratch, pszResultFile) != 0) {
        (void)work_files::Remove(szScratch);
        return -1;
    }

    int iCount = run_control::CountPidFile(pszResultFile);
    if (iCount < 0) {
        return -1;
    }
    UPDATE_REPORT_LOG("Runing %s count is: %d\n", pszName, iCount);

    char szRemove[RUN_CMD_SIZE];
    if (ShellCommand(szRemove, sizeof(szRemove)).Text("rm -rf ").Word(pszResultFile).Ok()) {
        (void)system(szRemove);
    }
    return iCount;
}

int FUNC_CountPid(const char *pszName)
{
    return FUNC_CountPidAt(STATUS_PSRESULT_FILE, pszName);
}

void run_control::JoinArgsMasked(int iArgc, char **ppszArgv, char *pszOut, size_t cap)
{
    if (cap == 0) {
        return;
    }
    memset(pszOut, 0, cap);
    size_t ulUsed = 0;
    bool bMaskNext = false;
    for (int i = 0; i < iArgc && ppszArgv[i] != nullptr; ++i) {
        const char *pszWord = bMaskNext ? UPDATE_PASSWORD_MASK : ppszArgv[i];
        bMaskNext = IsPasswordOption(ppszArgv[i]);
        // The word and its blank, as much as still fits: the joined line is
        // cut at cap-1 characters.
        for (const char *p = pszWord; *p != '\0' && ulUsed + 1 < cap; ++p) {
            pszOut[ulUsed++] = *p;
        }
        if (ulUsed + 1 < cap) {
            pszOut[ulUsed++] = ' ';
        }
    }
}

void UPDATE_LogStart(int iArgc, char **ppszArgv, const UpdateRequest *pstRequest)
{
    char szLine[RUN_START_LINE_SIZE];
    run_control::JoinArgsMasked(iArgc, ppszArgv, szLine, sizeof(szLine));
    UPDATE_REPORT("Start update process: %s\n", szLine);
    UPDATE_REPORT_LOG("TransType:%u, UpdateType:%u, ForceFlag:%u, remote:%s, user:%s, "
                      "password:%s\n",
                      static_cast<unsigned int>(pstRequest->TransType),
                      static_cast<unsigned int>(pstRequest->UpdateType),
                      static_cast<unsigned int>(pstRequest->ForceFlag), pstRequest->RemoteAddr,
                      pstRequest->UserName, UPDATE_PASSWORD_MASK);
}

int UPDATE_StartWorker(UPDATE_WORKER_FN pfnWorker, void *pvArg)
{
    pthread_attr_t stAttr;
    if (pthread_attr_init(&stAttr) != 0) {
        return -1;
    }
    int iRet = -1;
    if (pthread_attr_setdetachstate(&stAttr, PTHREAD_CREATE_DETACHED) == 0) {
        pthread_t tid;
        if (pthread_create(&tid, &stAttr, pfnWorker, pvArg) == 0) {
            iRet = 0;
        }
    }
    pthread_attr_destroy(&stAttr);
    return iRet;
}

int UPDATE_WatchAt(void (*pfnPoll)(WatchSample *pstOut), void (*pfnSleep)(unsigned int))
{
    UPDATE_REPORT("Begin to start watch!\n");
    int iLast = 0;
    int iIdle = 0;
    while (iIdle <= WATCH_IDLE_LIMIT) {
        WatchSample stSample = {};
        pfnPoll(&stSample);
        const UpdateStatus &stStatus = stSample.stStatus;
        if (stStatus.Error != 0) {
            UPDATE_REPORT("err:%d!\n", stStatus.Error);
            return stStatus.Error;
        }
        if (stStatus.Done == 1 || stStatus.Progress > 99) {
            return 0;
        }
        if (stStatus.Progress != iLast || stSample.bHandOver) {
            iLast = stStatus.Progress;
            iIdle = 0;
        } else {
            ++iIdle;
        }
        pfnSleep(1);
    }
    return WATCH_STALLED;
}

int UPDATE_Watch(void)
{
    int iResult = UPDATE_WatchAt(PollStatus, SleepSeconds);
    if (iResult == WATCH_STALLED) {
        // The worker may be stuck at the u-boot question, with the console
        // in raw mode and the cursor after the prompt.
        if (install::AbandonUbootPrompt()) {
            UPDATE_REPORT_CONSOLE("\n");
        }
        UPDATE_ReportError(WATCH_STALLED);
        UPDATE_REPORT("err:%d!\n", WATCH_STALLED);
    }
    return iResult;
}

void UPDATE_Reboot(void)
{
    static const unsigned int s_auiDelays[] = {6, 2, 1};
    for (unsigned int uiDelay : s_auiDelays) {
        sleep(uiDelay);
        sync();
        (void)kill(1, SIGTERM);
    }
    UniqueFd fd(open(RUN_RESET_HOOK, O_WRONLY | O_CLOEXEC));
    if (fd) {
        (void)io::WriteFull(fd.get(), "r", 1);
    }
}
