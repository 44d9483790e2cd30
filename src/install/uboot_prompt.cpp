#include "install/uboot_prompt.h"

#include <cerrno>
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

// Gives the terminal back the settings it had before the prompt, whichever
// way the prompt is left. Nothing is restored when the settings could not be
// read: there is nothing sound to put back then.
class TerminalRestore {
public:
    TerminalRestore(int iFd, const struct termios &stSaved, bool bArmed)
        : m_iFd(iFd), m_stSaved(stSaved), m_bArmed(bArmed)
    {
    }
    ~TerminalRestore()
    {
        if (m_bArmed) {
            int iSaved = errno;
            (void)tcsetattr(m_iFd, TCSANOW, &m_stSaved);
            errno = iSaved;
        }
    }
    TerminalRestore(const TerminalRestore &) = delete;
    TerminalRestore &operator=(const TerminalRestore &) = delete;

private:
    int m_iFd;
    struct termios m_stSaved;
    bool m_bArmed;
};

void Echo(int iOutFd, const char *pszText, size_t ulLen)
{
    // A console that cannot be written to does not change the answer.
    (void)FUNC_WriteFull(iOutFd, pszText, ulLen);
}

} // namespace

int UPDATE_ReadAnswerFrom(int iInFd, int iOutFd, char *pszAnswer, size_t cap)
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

int UPDATE_ReadAnswer(char *pszAnswer)
{
    return UPDATE_ReadAnswerFrom(STDIN_FILENO, STDOUT_FILENO, pszAnswer, UBOOT_ANSWER_SIZE);
}

int UPDATE_ConfirmUbootOn(int iInFd, int iOutFd)
{
    struct termios stSaved;
    memset(&stSaved, 0, sizeof(stSaved));
    bool bSaved = tcgetattr(iInFd, &stSaved) == 0;
    struct termios stWork = stSaved;
    stWork.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);

    Echo(iOutFd, g_szWarning, sizeof(g_szWarning) - 1);
    Echo(iOutFd, g_szConfirm, sizeof(g_szConfirm) - 1);

    char szAnswer[UBOOT_ANSWER_SIZE];
    {
        TerminalRestore stRestore(iInFd, stSaved, bSaved);
        // TCSAFLUSH: keys pressed before the question was asked are no answer.
        if (tcsetattr(iInFd, TCSAFLUSH, &stWork) != 0) {
            UPDATE_REPORT_LOG("Set Attributes First Failed!\n");
        }
        cfmakeraw(&stWork);
        if (tcsetattr(iInFd, TCSAFLUSH, &stWork) != 0) {
            UPDATE_REPORT_LOG("Set Attributes Second Failed!\n");
        }
        (void)UPDATE_ReadAnswerFrom(iInFd, iOutFd, szAnswer, sizeof(szAnswer));
    }

    if (strcmp(szAnswer, "yes") == 0 || strcmp(szAnswer, "y") == 0) {
        return 0;
    }
    return -1;
}

int UPDATE_ConfirmUboot(void)
{
    // The prompt goes straight to the descriptor; what stdio still holds for
    // the console must come out before it.
    fflush(stdout);
    return UPDATE_ConfirmUbootOn(STDIN_FILENO, STDOUT_FILENO);
}
