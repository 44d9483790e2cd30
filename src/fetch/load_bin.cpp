#include "fetch/load_bin.h"

#include <cstring>
#include <unistd.h>

#include "base/cmd_runner.h"
#include "base/report.h"
#include "base/shell_command.h"
#include "base/text.h"
#include "base/work_files.h"
#include "fetch/fetch_method.h"
#include "package/sub_image.h"

const FetchPaths g_stFetchPaths = {
    .pszLocalPackage = FETCH_LOCAL_PACKAGE,
    .pszTmpDir = FETCH_TMP_DIR,
    .pszLogFile = UPDATE_LOG_PATH,
    .pstStatus = &g_stStatusFiles,
};

namespace {

// Where a transfer tool writes the package: the private directory, under
// the package file's own name.
bool TransferScratch(const FetchPaths *pstPaths, char *pszOut, size_t cap)
{
    const char *pszSlash = strrchr(pstPaths->pszLocalPackage, '/');
    return work_files::PrivatePath(pszSlash != nullptr ? pszSlash + 1 : pstPaths->pszLocalPackage,
                                  pszOut, cap);
}

// pszPassword is the ftp password word; null puts the password mask in its
// place as it stands, for the log line. A method without a command leaves
// pszCmd empty and gives 0.
int BuildLoadCmdInto(const FetchPaths *pstPaths, const UpdateRequest *pstRequest,
                     const char *pszRemoteName, const char *pszPassword, char *pszCmd, size_t ulCap)
{
    memset(pszCmd, 0, ulCap);
    const fetch::Method *pstMethod = fetch::FindMethod(pstRequest->TransType);
    if (pstMethod->pfnPackageCmd == nullptr) {
        return 0;
    }
    // The tool writes into the private directory only; the package is moved
    // to its name once it is whole, so that nothing a user put at that name
    // (a link to a flash device, say) is written through.
    char szScratch[FETCH_NAME_SIZE];
    if (!TransferScratch(pstPaths, szScratch, sizeof(szScratch))) {
        return -1;
    }
    const fetch::CmdWords stWords = {pstRequest, pszRemoteName, szScratch, pszPassword};
    ShellCommand cmd(pszCmd, ulCap);
    pstMethod->pfnPackageCmd(cmd, pstPaths, &stWords);
    return cmd.Finish() ? 0 : -1;
}

} // namespace

int UPDATE_GetBinPathAt(const FetchPaths *pstPaths, const UpdateRequest *pstRequest,
                        char *pszRemoteName, char *pszLocalPath)
{
    memset(pszRemoteName, 0, FETCH_NAME_SIZE);
    memset(pszLocalPath, 0, FETCH_NAME_SIZE);
    const fetch::Method *pstMethod = fetch::FindMethod(pstRequest->TransType);

    if (pstRequest->PathFlag == 1) {
        if (!text::Format(pszRemoteName, FETCH_NAME_SIZE, "%s/%s", pstRequest->FilePath,
                          FETCH_PACKAGE_NAME)) {
            memset(pszRemoteName, 0, FETCH_NAME_SIZE);
            UPDATE_REPORT(REPORT_TOO_LONG_FMT, "package directory",
                          static_cast<unsigned>(FETCH_NAME_SIZE - sizeof("/" FETCH_PACKAGE_NAME)));
            return -1;
        }
        text::Copy(pszLocalPath, FETCH_NAME_SIZE,
                   pstMethod->bKeptInPlace ? pszRemoteName : pstPaths->pszLocalPackage);
        // A package used where it lies has its directory taken from its path
        // later, by the installation and the relaunch: a path that would not
        // give this directory back is refused before anything is done.
        char szDir[FETCH_NAME_SIZE];
        if (pstMethod->bKeptInPlace && UPDATE_GetBinDir(pszLocalPath, szDir, sizeof(szDir)) != 0) {
            memset(pszRemoteName, 0, FETCH_NAME_SIZE);
            memset(pszLocalPath, 0, FETCH_NAME_SIZE);
            return -1;
        }
        // A second stage is handed its first stage's checked package in the
        // private directory: taken only from a directory that is still that
        // root-only one.
        if (pstMethod->bKeptInPlace && strcmp(szDir, WORK_PRIVATE_DIR) == 0 &&
            work_files::CheckPrivateDir(szDir) != 0) {
            UPDATE_REPORT("package directory %s is not the run's private directory, update "
                          "refused.\n",
                          szDir);
            memset(pszRemoteName, 0, FETCH_NAME_SIZE);
            memset(pszLocalPath, 0, FETCH_NAME_SIZE);
            return -1;
        }
        return 0;
    }

    // A download stores the package at the local package file, where it is
    // then found.
    if (pstMethod->pfnDownload != nullptr) {
        text::Copy(pszRemoteName, FETCH_NAME_SIZE, pstPaths->pszLocalPackage);
    } else {
        text::Copy(pszRemoteName, FETCH_NAME_SIZE, FETCH_PACKAGE_NAME);
    }
    text::Copy(pszLocalPath, FETCH_NAME_SIZE, pstPaths->pszLocalPackage);
    return 0;
}

int UPDATE_GetBinPath(const UpdateRequest *pstRequest, char *pszRemoteName, char *pszLocalPath)
{
    return UPDATE_GetBinPathAt(&g_stFetchPaths, pstRequest, pszRemoteName, pszLocalPath);
}

int fetch::BuildLoadCmdAt(const FetchPaths *pstPaths, const UpdateRequest *pstRequest,
                          const char *pszRemoteName, const char *pszPassword, char *pszCmd)
{
    memset(pszCmd, 0, FETCH_CMD_SIZE);
    return BuildLoadCmdInto(pstPaths, pstRequest, pszRemoteName,
                            pszPassword != nullptr ? pszPassword : "", pszCmd, FETCH_CMD_MAX + 1);
}

int UPDATE_MakeLoadCmdAt(const FetchPaths *pstPaths, const UpdateRequest *pstRequest,
                         const char *pszRemoteName, char *pszCmd)
{
    const fetch::Method *pstMethod = fetch::FindMethod(pstRequest->TransType);
    if (pstMethod->pfnPackageCmd != nullptr) {
        return fetch::BuildLoadCmdAt(pstPaths, pstRequest, pszRemoteName, pstRequest->Password,
                                     pszCmd);
    }
    memset(pszCmd, 0, FETCH_CMD_SIZE);
    // The web transfers download at once and report their own failure.
    if (pstMethod->pfnDownload != nullptr) {
        return pstMethod->pfnDownload(pstPaths, pstRequest);
    }
    return 0;
}

int UPDATE_LoadBinFileAt(const FetchPaths *pstPaths, const UpdateRequest *pstRequest,
                         const char *pszRemoteName)
{
    char szCmd[FETCH_CMD_SIZE];
    memset(szCmd, 0, sizeof(szCmd));
    int iRet = UPDATE_MakeLoadCmdAt(pstPaths, pstRequest, pszRemoteName, szCmd);
    const bool bCommand = fetch::FindMethod(pstRequest->TransType)->pfnPackageCmd != nullptr;
    if (iRet != 0 && bCommand) {
        // Only the server directory can make a transfer command too long:
        // the address, user and password fields are short.
        size_t ulFixed = FETCH_CMD_MAX;
        if (fetch::BuildLoadCmdAt(pstPaths, pstRequest, "/" FETCH_PACKAGE_NAME,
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
    if (!bCommand) {
        // A package used where it lies (-local) in a directory that others
        // may write is taken only when it is the system's own: any user can
        // put a package of theirs at /tmp/Program.bin.
        if (fetch::FindMethod(pstRequest->TransType)->pfnDownload == nullptr &&
            work_files::CheckUsableInPlace(pszRemoteName) != 0) {
            UPDATE_REPORT("update refused: %s: not a file of root's that only root may write.\n",
                          pszRemoteName);
            return -1;
        }
        return 0;
    }

    UPDATE_REPORT("loading Program.bin....\n");
    // The log line is the same command with the mask as the password word.
    // The mask may be longer than a short password, so the line gets room
    // beyond the command's limit.
    char szLogCmd[2 * FETCH_CMD_SIZE];
    if (BuildLoadCmdInto(pstPaths, pstRequest, pszRemoteName, nullptr, szLogCmd,
                         sizeof(szLogCmd)) == 0) {
        UPDATE_REPORT_LOG("loading cmd: %s\n", szLogCmd);
    }

    char szScratch[FETCH_NAME_SIZE];
    if (!TransferScratch(pstPaths, szScratch, sizeof(szScratch))) {
        return -1;
    }
    for (int iAttempt = 0; iAttempt < FETCH_ATTEMPTS; ++iAttempt) {
        // Each attempt starts on a file of its own.
        if (work_files::Remove(szScratch) == 0 && FUNC_SystemCmd(szCmd) == 0 &&
            work_files::MoveInto(szScratch, pstPaths->pszLocalPackage) == 0) {
            UPDATE_REPORT("done!\n");
            return 0;
        }
        sleep(FETCH_RETRY_PAUSE);
    }
    (void)work_files::Remove(szScratch);
    UPDATE_REPORT("load bin file failed! please try again!\n");
    return -1;
}
