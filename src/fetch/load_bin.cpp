#include "fetch/load_bin.h"

#include <cstring>
#include <unistd.h>

#include "base/cmd_runner.h"
#include "base/report.h"
#include "base/shell_quote.h"
#include "base/text.h"
#include "fetch/web_fetch.h"

const FetchPaths g_stFetchPaths = {
    .pszLocalPackage = FETCH_LOCAL_PACKAGE,
    .pszTmpDir = FETCH_TMP_DIR,
    .pszLogFile = UPDATE_LOG_PATH,
    .pstStatus = &g_stStatusFiles,
};

namespace {

// Appends fixed text and shell words in turn; the first part that does not
// fit makes every later call fail, so a cut command is never complete. A
// word of plain name characters stands as it is; anything else is quoted,
// so that each is always exactly one word.
class CmdBuilder {
public:
    CmdBuilder(char *pszCmd, size_t ulCap) : m_pszCmd(pszCmd), m_ulCap(ulCap)
    {
        m_pszCmd[0] = '\0';
    }
    CmdBuilder &Text(const char *pszText)
    {
        m_bOk = m_bOk && FUNC_AppendText(m_pszCmd, m_ulCap, pszText);
        return *this;
    }
    CmdBuilder &Word(const char *pszWord)
    {
        m_bOk = m_bOk && FUNC_AppendShellWord(m_pszCmd, m_ulCap, pszWord);
        return *this;
    }
    // True when the whole command fitted; otherwise the buffer is emptied.
    bool Finish()
    {
        if (!m_bOk) {
            memset(m_pszCmd, 0, m_ulCap);
        }
        return m_bOk;
    }

private:
    char *m_pszCmd;
    size_t m_ulCap;
    bool m_bOk = true;
};

// pszPassword is the ftp password word; null puts the password mask in its
// place as it stands, for the log line.
int BuildLoadCmd(const FetchPaths *pstPaths, const UpdateRequest *pstRequest,
                 const char *pszRemoteName, const char *pszPassword, char *pszCmd, size_t ulCap)
{
    memset(pszCmd, 0, ulCap);
    CmdBuilder cmd(pszCmd, ulCap);

    if (pstRequest->TransType == TRANS_TFTP) {
        cmd.Text("mkdir -p ").Word(pstPaths->pszTmpDir);
        cmd.Text("; tftp -g -r ").Word(pszRemoteName);
        cmd.Text(" -l ").Word(pstPaths->pszLocalPackage);
        cmd.Text(" ").Word(pstRequest->RemoteAddr);
        cmd.Text(" -b 8192 2>> ").Word(pstPaths->pszLogFile);
        return cmd.Finish() ? 0 : -1;
    }
    if (pstRequest->TransType == TRANS_FTP) {
        cmd.Text("mkdir -p ").Word(pstPaths->pszTmpDir);
        cmd.Text("; ftpget -u ").Word(pstRequest->UserName);
        cmd.Text(" -p ");
        if (pszPassword != nullptr) {
            cmd.Word(pszPassword);
        } else {
            cmd.Text(UPDATE_PASSWORD_MASK);
        }
        cmd.Text(" ").Word(pstRequest->RemoteAddr);
        cmd.Text(" ").Word(pstPaths->pszLocalPackage);
        cmd.Text(" ").Word(pszRemoteName);
        cmd.Text(" 2>> ").Word(pstPaths->pszLogFile);
        return cmd.Finish() ? 0 : -1;
    }
    return 0;
}

} // namespace

int UPDATE_GetBinPathAt(const FetchPaths *pstPaths, const UpdateRequest *pstRequest,
                        char *pszRemoteName, char *pszLocalPath)
{
    memset(pszRemoteName, 0, FETCH_NAME_SIZE);
    memset(pszLocalPath, 0, FETCH_NAME_SIZE);

    if (pstRequest->PathFlag == 1) {
        if (!FUNC_FormatText(pszRemoteName, FETCH_NAME_SIZE, "%s/%s", pstRequest->FilePath,
                             FETCH_PACKAGE_NAME)) {
            memset(pszRemoteName, 0, FETCH_NAME_SIZE);
            UPDATE_REPORT(REPORT_TOO_LONG_FMT, "package directory",
                          static_cast<unsigned>(FETCH_NAME_SIZE - sizeof("/" FETCH_PACKAGE_NAME)));
            return -1;
        }
        if (pstRequest->TransType == TRANS_TFTP || pstRequest->TransType == TRANS_FTP) {
            FUNC_CopyText(pszLocalPath, FETCH_NAME_SIZE, pstPaths->pszLocalPackage);
        } else {
            FUNC_CopyText(pszLocalPath, FETCH_NAME_SIZE, pszRemoteName);
        }
        return 0;
    }

    if (pstRequest->TransType == TRANS_MYCLOUD || pstRequest->TransType == TRANS_OTA) {
        FUNC_CopyText(pszRemoteName, FETCH_NAME_SIZE, pstPaths->pszLocalPackage);
    } else {
        FUNC_CopyText(pszRemoteName, FETCH_NAME_SIZE, FETCH_PACKAGE_NAME);
    }
    FUNC_CopyText(pszLocalPath, FETCH_NAME_SIZE, pstPaths->pszLocalPackage);
    return 0;
}

int UPDATE_GetBinPath(const UpdateRequest *pstRequest, char *pszRemoteName, char *pszLocalPath)
{
    return UPDATE_GetBinPathAt(&g_stFetchPaths, pstRequest, pszRemoteName, pszLocalPath);
}

int UPDATE_BuildLoadCmdAt(const FetchPaths *pstPaths, const UpdateRequest *pstRequest,
                          const char *pszRemoteName, const char *pszPassword, char *pszCmd)
{
    memset(pszCmd, 0, FETCH_CMD_SIZE);
    return BuildLoadCmd(pstPaths, pstRequest, pszRemoteName,
                        pszPassword != nullptr ? pszPassword : "", pszCmd, FETCH_CMD_MAX + 1);
}

int UPDATE_MakeLoadCmdAt(const FetchPaths *pstPaths, const UpdateRequest *pstRequest,
                         const char *pszRemoteName, char *pszCmd)
{
    switch (pstRequest->TransType) {
    case TRANS_TFTP:
    case TRANS_FTP:
        return UPDATE_BuildLoadCmdAt(pstPaths, pstRequest, pszRemoteName, pstRequest->Password,
                                     pszCmd);
    // The web transfers download at once and report their own failure.
    case TRANS_MYCLOUD:
        memset(pszCmd, 0, FETCH_CMD_SIZE);
        return UPDATE_FetchHttpAt(pstPaths->pstStatus, pstRequest->Url);
    case TRANS_OTA:
        memset(pszCmd, 0, FETCH_CMD_SIZE);
        return UPDATE_FetchOtaAt(pstPaths->pstStatus, pstRequest->Url, pstRequest->OtaParam);
    default:
        memset(pszCmd, 0, FETCH_CMD_SIZE);
        return 0;
    }
}

int UPDATE_MakeLoadCmd(const UpdateRequest *pstRequest, const char *pszRemoteName, char *pszCmd)
{
    return UPDATE_MakeLoadCmdAt(&g_stFetchPaths, pstRequest, pszRemoteName, pszCmd);
}

int UPDATE_LoadBinFileAt(const FetchPaths *pstPaths, const UpdateRequest *pstRequest,
                         const char *pszRemoteName)
{
    char szCmd[FETCH_CMD_SIZE];
    memset(szCmd, 0, sizeof(szCmd));
    int iRet = UPDATE_MakeLoadCmdAt(pstPaths, pstRequest, pszRemoteName, szCmd);
    if (iRet != 0 && (pstRequest->TransType == TRANS_TFTP || pstRequest->TransType == TRANS_FTP)) {
        // Only the server directory can make a transfer command too long:
        // the address, user and password fields are short.
        size_t ulFixed = FETCH_CMD_MAX;
        if (UPDATE_BuildLoadCmdAt(pstPaths, pstRequest, "/" FETCH_PACKAGE_NAME,
                                  pstRequest->Password, szCmd) == 0) {
            ulFixed = strlen(szCmd);
        }
        UPDATE_REPORT(REPORT_TOO_LONG_FMT, "server directory",
                      static_cast<unsigned>(FETCH_CMD_MAX - ulFixed));
        return iRet;
    }
    if (iRet != 0) {
        UPDATE_REPORT("Get remote bin file failed.\n");
        return iRet;
    }
    if (pstRequest->TransType != TRANS_TFTP && pstRequest->TransType != TRANS_FTP) {
        return 0;
    }

    UPDATE_REPORT("loading Program.bin....\n");
    // The log line is the same command with the mask as the password word.
    // The mask may be longer than a short password, so the line gets room
    // beyond the command's limit.
    char szLogCmd[2 * FETCH_CMD_SIZE];
    if (BuildLoadCmd(pstPaths, pstRequest, pszRemoteName, nullptr, szLogCmd, sizeof(szLogCmd)) ==
        0) {
        UPDATE_REPORT_LOG("loading cmd: %s\n", szLogCmd);
    }

    for (int iAttempt = 0; iAttempt < FETCH_ATTEMPTS; ++iAttempt) {
        if (FUNC_SystemCmd(szCmd) == 0) {
            UPDATE_REPORT("done!\n");
            return 0;
        }
        sleep(FETCH_RETRY_PAUSE);
    }
    UPDATE_REPORT("load bin file failed! please try again!\n");
    return -1;
}

int UPDATE_LoadBinFile(const UpdateRequest *pstRequest, const char *pszRemoteName)
{
    return UPDATE_LoadBinFileAt(&g_stFetchPaths, pstRequest, pszRemoteName);
}
