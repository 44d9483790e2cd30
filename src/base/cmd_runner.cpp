/*
 * Starts child programs and turns their wait status into a plain result. FUNC_SystemCmd leaves
 * parsing to the shell, while FUNC_ExecCmd cuts the text into fixed-size word slots and passes
 * them to FUNC_ExecArgv, which forks, learns through a pipe whether the exec worked, and then
 * waits for the child to end.
 */
#include "base/cmd_runner.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/io.h"
#include "base/report.h"
#include "base/text.h"
#include "base/unique_fd.h"

int FUNC_SystemCmd(const char *pszCmd)
{
    int iStatus = system(pszCmd);
    if (iStatus == 0) {
        return 0;
    }
    // system() returns a wait status rather than an exit code, so a shell exit of 3 has to be
    // unpacked before it is returned.
    if (iStatus > 0 && WIFEXITED(iStatus)) {
        return WEXITSTATUS(iStatus);
    }
    return -1;
}

int FUNC_ExecCmd(const char *pszCmd)
{
    size_t len = strlen(pszCmd);
    if (len > CMD_TEXT_MAX) {
        UPDATE_REPORT("Invalid argument: cmd len %d\n", static_cast<int>(len));
        return -1;
    }

    // One block holds 31 slots of 64 bytes, 1984 in all; the slot beyond the 30 words leaves room
    // for the terminating null pointer.
    UniqueBuffer block(static_cast<size_t>(CMD_WORD_MAX + 1) * CMD_WORD_SIZE);
    if (!block) {
        return errno;
    }
    char *apszArgv[CMD_WORD_MAX + 1];
    for (int i = 0; i <= CMD_WORD_MAX; ++i) {
        apszArgv[i] = block.chars() + static_cast<size_t>(i) * CMD_WORD_SIZE;
        apszArgv[i][0] = '\0';
    }

    // strtok_r writes NULs into the text it splits, so it works on a copy. The length check above
    // guarantees that 511 characters and their NUL fit.
    char szWork[CMD_TEXT_MAX + 1];
    text::Copy(szWork, sizeof(szWork), pszCmd);

    int iCount = 0;
    char *pszSave = nullptr;
    for (char *pszWord = strtok_r(szWork, " \t", &pszSave); pszWord != nullptr;
         pszWord = strtok_r(nullptr, " \t", &pszSave)) {
        size_t wordLen = strlen(pszWord);
        // Checked before the copy: a 31st word has no slot, and a word of 64 characters would
        // leave no room for its NUL. No child exists yet, so refusing has no side effects.
        if (iCount >= CMD_WORD_MAX || wordLen >= CMD_WORD_SIZE) {
            UPDATE_REPORT("Invalid argument: arg num %d arg len %d\n", iCount,
                          static_cast<int>(wordLen));
            return -1;
        }
        text::Copy(apszArgv[iCount], CMD_WORD_SIZE, pszWord);
        ++iCount;
    }

    char *pszSaved = apszArgv[iCount];
    // execv finds the end of the arguments by a null pointer, which replaces the first unused
    // slot.
    apszArgv[iCount] = nullptr;
    int iRet = FUNC_ExecArgv(apszArgv);
    apszArgv[iCount] = pszSaved;
    return iRet;
}

int FUNC_ExecArgv(char *const argv[])
{
    // The child can report nothing itself: after vfork it shares the parent's
    // memory, so stdio and the log lock are off limits. It sends the exec
    // error number through a close-on-exec pipe and the parent reports it.
    int aiPipe[2] = {-1, -1};
    // A failed pipe2 is tolerated: both ends stay at -1 and the program still runs, only without
    // the exec error message.
    bool bHavePipe = pipe2(aiPipe, O_CLOEXEC) == 0;
    UniqueFd readEnd(bHavePipe ? aiPipe[0] : -1);
    UniqueFd writeEnd(bHavePipe ? aiPipe[1] : -1);

    pid_t pid = vfork();
    if (pid < 0) {
        UPDATE_REPORT("Failed to vfork %s\n", strerror(errno));
        return pid;
    }
    if (pid == 0) {
        execv(argv[0], argv);
        // execv returns only on failure; its errno is saved before write can change it.
        int iErr = errno;
        if (writeEnd.get() >= 0) {
            (void)!write(writeEnd.get(), &iErr, sizeof(iErr));
        }
        // _exit skips the exit handlers and stdio flushing, which belong to the parent whose
        // memory is shared.
        _exit(1);
    }
    // The parent's write end must be closed before reading, or end of file would never arrive. A
    // successful exec closes the child's copy, so the read gets 0 bytes; a failed one delivers a
    // whole int.
    writeEnd.reset();
    if (readEnd.valid()) {
        int iErr = 0;
        if (io::ReadFull(readEnd.get(), &iErr, sizeof(iErr)) == static_cast<ssize_t>(sizeof(iErr))) {
            UPDATE_REPORT("Failed to exe cmd %s\n", strerror(iErr));
        }
    }

    int iStatus = 0;
    for (;;) {
        // Stops and continues are also returned here. They are reported and the wait goes on,
        // since only an exit or a killing signal ends the child.
        pid_t w = waitpid(pid, &iStatus, WUNTRACED | WCONTINUED);
        if (w != pid) {
            if (w < 0 && errno == EINTR) {
                continue;
            }
            UPDATE_REPORT("Failed to waitpid %s\n", strerror(errno));
            return -1;
        }
        if (WIFSIGNALED(iStatus)) {
            UPDATE_REPORT("%d killed by signal %d\n", static_cast<int>(pid), WTERMSIG(iStatus));
        } else if (WIFSTOPPED(iStatus)) {
            UPDATE_REPORT("%d stopped by signal %d\n", static_cast<int>(pid), WSTOPSIG(iStatus));
        } else if (WIFCONTINUED(iStatus)) {
            UPDATE_REPORT("%d continued by signal\n", static_cast<int>(pid));
        }
        if (WIFEXITED(iStatus) || WIFSIGNALED(iStatus)) {
            break;
        }
    }
    if (WIFSIGNALED(iStatus)) {
        return -1;
    }
    return WEXITSTATUS(iStatus);
}
