#include "install/uboot_prompt.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <termios.h>
#include <unistd.h>

#include "base/io.h"
#include "base/report.h"

namespace {

const char g_szWarning[] =
    "\r\nplease make sure the device will not be powered off or rebooted while updating!";
const char g_szConfirm[] = "\r\nplease confirm (y/n):";

// The console settings the prompt found, while it has them changed. They go
// back once, on whichever way out comes first: the answer, the watchdog
// giving up on a question nobody answers, or SIGTERM.
int g_iPromptFd = -1;
struct termios g_stPromptSaved;
std::atomic<bool> g_bPromptChanged{false};
// The question is on the console, its answer not yet read.
std::atomic<bool> g_bPromptWaiting{false};
struct sigaction g_stTermBefore;

bool RestorePromptTerminal(void)
{
    // A lock-free exchange and tcsetattr: both fit a signal handler.
    if (!g_bPromptChanged.exchange(false)) {
        return false;
    }
    int iSaved = errno;
    (void)tcsetattr(g_iPromptFd, TCSANOW, &g_stPromptSaved);
    errno = iSaved;
    return true;
}

// SIGTERM keeps its effect (the end of the process); the console just gets
// its settings back first.
void OnTerminate(int iSignal)
{
    (void)RestorePromptTerminal();
    signal(iSignal, SIG_DFL);
    raise(iSignal);
}

void Echo(int iOutFd, const char *pszText, size_t ulLen)
{
    // A console that cannot be written to does not change the answer.
    (void)io::WriteFull(iOutFd, pszText, ulLen);
}

} // namespace

int UPDATE_ReadAnswerAt(int iInFd, int iOutFd, char *pszAnswer, size_t cap)
{
    size_t ulLen = 0;
    bool bEscape = false;
    bool bBracket = false;
    pszAnswer[0] = '\0';
    for (;;) {
        unsigned char ucChar = 0;
        ssize_t lRead = read(iInFd, &ucChar, 1);
        if (lRead < 0 && errno == EINTR) {
            continue;
        }
        if (lRead <= 0) {
            // End of input or a dead terminal: the answer is what was typed.
            pszAnswer[ulLen] = '\0';
            return -1;
        }
        if (ucChar == '\r') {
            pszAnswer[ulLen] = '\0';
            return 0;
        }
        if (ucChar == '\b') {
            if (ulLen > 0) {
                --ulLen;
                Echo(iOutFd, "\b \b", 3);
            }
            continue;
        }
        if (ucChar == 27) {
            bEscape = true;
            continue;
        }
        if (ucChar == '[') {
            if (bEscape) {
                bBracket = true;
            }
            continue;
        }
        if (ucChar >= 'A' && ucChar <= 'D' && bBracket) {
            // The tail of a cursor-key sequence.
            bEscape = false;
            bBracket = false;
            continue;
        }
        if (ucChar < 32 || ucChar > 126) {
            continue;
        }
        // A full answer takes no more: the character is neither stored nor
        // echoed, so the screen shows what will be judged.
        if (ulLen + 1 >= cap) {
            continue;
        }
        pszAnswer[ulLen++] = static_cast<char>(ucChar);
        Echo(iOutFd, reinterpret_cast<const char *>(&ucChar), 1);
    }
}

int UPDATE_ConfirmUbootAt(int iInFd, int iOutFd)
{
    struct termios stSaved;
    memset(&stSaved, 0, sizeof(stSaved));
    bool bSaved = tcgetattr(iInFd, &stSaved) == 0;
    struct termios stWork = stSaved;
    stWork.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);

    g_bPromptWaiting.store(true);
    Echo(iOutFd, g_szWarning, sizeof(g_szWarning) - 1);
    Echo(iOutFd, g_szConfirm, sizeof(g_szConfirm) - 1);

    // Nothing is put back when the settings could not be read: there is
    // nothing sound to put back then.
    if (bSaved) {
        g_iPromptFd = iInFd;
        g_stPromptSaved = stSaved;
        struct sigaction stTerm;
        memset(&stTerm, 0, sizeof(stTerm));
        stTerm.sa_handler = OnTerminate;
        sigemptyset(&stTerm.sa_mask);
        (void)sigaction(SIGTERM, &stTerm, &g_stTermBefore);
        g_bPromptChanged.store(true);
    }
    // TCSAFLUSH: keys pressed before the question was asked are no answer.
    if (tcsetattr(iInFd, TCSAFLUSH, &stWork) != 0) {
        UPDATE_REPORT_LOG("Set Attributes First Failed!\n");
    }
    cfmakeraw(&stWork);
    if (tcsetattr(iInFd, TCSAFLUSH, &stWork) != 0) {
        UPDATE_REPORT_LOG("Set Attributes Second Failed!\n");
    }
    char szAnswer[UBOOT_ANSWER_SIZE];
    (void)UPDATE_ReadAnswerAt(iInFd, iOutFd, szAnswer, sizeof(szAnswer));
    g_bPromptWaiting.store(false);
    if (bSaved) {
        (void)RestorePromptTerminal();
        (void)sigaction(SIGTERM, &g_stTermBefore, nullptr);
    }

    if (strcmp(szAnswer, "yes") == 0 || strcmp(szAnswer, "y") == 0) {
        return 0;
    }
    return -1;
}

bool install::AbandonUbootPrompt(void)
{
    (void)RestorePromptTerminal();
    return g_bPromptWaiting.exchange(false);
}

int UPDATE_ConfirmUboot(void)
{
    // The prompt goes straight to the descriptor; what stdio still holds for
    // the console must come out before it.
    fflush(stdout);
    return UPDATE_ConfirmUbootAt(STDIN_FILENO, STDOUT_FILENO);
}
