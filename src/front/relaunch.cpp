#define REPORT_MODULE "update_comm"
#include "front/relaunch.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <utility>

#include "base/cmd_runner.h"
#include "base/component.h"
#include "base/failure.h"
#include "base/file_lease.h"
#include "base/io.h"
#include "base/report.h"
#include "base/shell_command.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "base/work_files.h"
#include "front/instance_lock.h"
#include "front/run_control.h"
#include "package/package_sign.h"
#include "package/sub_image.h"
#include "version/admission.h"

const RelaunchPaths g_stRelaunchPaths = {
    .pstFetch = &g_stFetchPaths,
    .pszUpdater = RELAUNCH_UPDATER_PATH,
};

namespace {

// The updater's entry: three slots after the board's activex slot. A board
// without an activex slot has no place for it.
const SubImageEntry *FindUpdaterEntry(const FlashProfile *pstProfile,
                                      const UniqueFileStruct &stTable)
{
    return board_profile::PairSubImage(pstProfile, stTable, PAIR_ACTIVEX, SLOT_UPDATER_AFTER_ACTIVEX);
}

} // namespace

namespace {

// What the launch of the second stage is made of: the package, kept open
// from its one read until the second stage has ended, its directory and the
// parameter string.
struct Launch {
    UniqueFd binFd;
    char szBinDir[RELAUNCH_NAME_SIZE];
    char szUpdatePara[UPDATE_PARA_SIZE];
};

// The first stage up to the launch: fetch, checks and extraction of the
// updater into *pstLaunch. 0, or the failure's code, recorded in *pstFailure
// for the caller to publish.
int PrepareLaunch(const RelaunchPaths *pstPaths, const BuildSettings *pstSettings,
                  const FlashProfile *pstProfile, const UpdateRequest *pstRequest,
                  const char *pszUnknown, Launch *pstLaunch, Failure *pstFailure)
{
    char szRemoteName[RELAUNCH_NAME_SIZE] = {};
    char szBinFile[RELAUNCH_NAME_SIZE] = {};
    auto &szBinDir = pstLaunch->szBinDir;
    auto &szUpdatePara = pstLaunch->szUpdatePara;
    UniqueFd &binFd = pstLaunch->binFd;
    const StatusFiles *pstStatus = pstPaths->pstFetch->pstStatus;

    // The web interface must not read the last run's result while this one
    // fetches; a second stage leaves its first stage's value standing.
    if (!run_control::RunsAsSecondStage()) {
        UPDATE_SetRateAt(pstStatus, 0);
    }

    // Everything the second stage's command line is made of is known before
    // the fetch: a command that could never be launched fetches nothing.
    if (UPDATE_GetBinPathAt(pstPaths->pstFetch, pstRequest, szRemoteName, szBinFile) != 0 ||
        UPDATE_GetBinDir(szBinFile, szBinDir, sizeof(szBinDir)) != 0 ||
        UPDATE_EncodePara(pstRequest, pszUnknown, szUpdatePara) != 0 ||
        relaunch::CheckLaunchFits(pstPaths->pszUpdater, szBinDir, szUpdatePara, pszUnknown) != 0 ||
        relaunch::CheckLaunchFits(pstPaths->pszUpdater, WORK_PRIVATE_DIR, szUpdatePara,
                                  pszUnknown) != 0) {
        return failure::GatherCode(pstFailure, -1);
    }

    int iRet = UPDATE_LoadBinFileAt(pstPaths->pstFetch, pstRequest, szRemoteName);
    if (iRet != 0) {
        return UPDATE_REPORT_FAILURE(pstFailure, iRet, "Get File failed.\n");
    }

    // One read of the package gives its table, its version record's CRC and
    // the digest the updater is extracted against; nothing of it is read by
    // name again.
    binFd = UniqueFd(open(szBinFile, O_RDONLY | O_CLOEXEC));
    if (binFd && package::HoldLease(binFd.get(), szBinFile) != 0) {
        return failure::GatherCode(pstFailure, UPDATE_PACKAGE_CHANGED);
    }
    PackageRead stRead = {};
    iRet = binFd ? package::ReadVerified(pstSettings, binFd.get(), szBinFile, &stRead) : -1;
    if (package::CheckReported(iRet)) {
        // A package nobody trusts does not stay for a later run to take.
        UPDATE_RemoveRunFilesAt(pstStatus);
        return failure::GatherCode(pstFailure, iRet);
    }
    if (iRet == UPDATE_PACKAGE_CHANGED) {
        return failure::GatherCode(pstFailure, iRet);
    }
    if (iRet != 0) {
        if (!binFd) {
            UPDATE_REPORT("Get patifition failed. BinFile:%s\n", szBinFile);
        }
        return UPDATE_REPORT_FAILURE(pstFailure, -1, "update failed! please try again!\n");
    }
    UniqueFileStruct stTable = std::move(stRead.stTable);

    // Nothing of a package runs before its CRC is known to be right and its
    // signature, as the policy asks, known to be good.
    VersionRecord stRecord;
    package::ParseVersionRecord(stRead.szHead, sizeof(stRead.szHead), &stRecord);
    iRet = package::Check(pstSettings, stRecord.uiCrcSum, true, szBinFile, &stTable);
    if (iRet != 0) {
        return UPDATE_REPORT_FAILURE(pstFailure, -4, "update check crc failed.\n");
    }

    // The package's own updater would make its own admission: an old
    // release below the floor is not run at all.
    iRet = UPDATE_CheckVersionFloor(pstSettings, stRecord.szPubVersion);
    if (iRet != 0) {
        UPDATE_RemoveRunFilesAt(pstStatus);
        return failure::GatherCode(pstFailure, iRet);
    }

    const SubImageEntry *pstUpdater = FindUpdaterEntry(pstProfile, stTable);
    if (!package::SubImagePresent(pstUpdater)) {
        return UPDATE_REPORT_FAILURE(pstFailure, -1, "RelocateUpdate failed.\n");
    }

    const VerifiedRange stFrom = {binFd.get(), stTable.digestOf(pstUpdater)};
    iRet = UPDATE_ReplaceUpdateAt(pstPaths->pszUpdater, pstUpdater, szBinFile, &stFrom);
    if (iRet != 0) {
        return UPDATE_REPORT_FAILURE(pstFailure, iRet, "RelocateUpdate failed.\n");
    }

    // The second stage is handed the checked file under its private name,
    // as its package directory: whatever is renamed over the package's own
    // name meanwhile is not what it reads.
    char szKept[WORK_PATH_SIZE];
    if (package::KeepPrivately(binFd.get(), szBinFile, szKept, sizeof(szKept)) != 0 ||
        UPDATE_GetBinDir(szKept, szBinDir, sizeof(szBinDir)) != 0) {
        return UPDATE_REPORT_FAILURE(pstFailure, -1, "RelocateUpdate failed.\n");
    }
    if (file_lease::Broken()) {
        return UPDATE_REPORT_FAILURE(
            pstFailure, UPDATE_PACKAGE_CHANGED,
            "package %s was opened for writing by another process, not handed over.\n",
            szBinFile);
    }
    return 0;
}

} // namespace

int UPDATE_RelocateUpdateAt(const RelaunchPaths *pstPaths, const BuildSettings *pstSettings,
                            const FlashProfile *pstProfile, const UpdateRequest *pstRequest,
                            const char *pszUnknown)
{
    int iRet = UPDATE_CheckRemote(pstRequest, pstProfile->SupportMask);
    if (iRet != 0) {
        report::CloseLog();
        return iRet;
    }
    Launch stLaunch = {};
    Failure stFailure = {};
    if (PrepareLaunch(pstPaths, pstSettings, pstProfile, pstRequest, pszUnknown, &stLaunch,
                      &stFailure) != 0) {
        UPDATE_ReportErrorAt(pstPaths->pstFetch->pstStatus, stFailure.iCode);
        return stFailure.iCode;
    }
    const StatusFiles *pstStatus = pstPaths->pstFetch->pstStatus;
    iRet = UPDATE_LaunchUpdateAt(pstPaths->pszUpdater, stLaunch.szBinDir, stLaunch.szUpdatePara);
    // The second stage leaves the value that says an installation is done
    // to the stage that holds the whole request: this one.
    if (iRet == 0 && pstRequest->CheckFlag == 0 && pstRequest->DebugFlag == 0) {
        UPDATE_SetRateAt(pstStatus, 100);
    }
    return iRet;
}

int UPDATE_RelocateUpdate(const BuildSettings *pstSettings, const FlashProfile *pstProfile,
                          const UpdateRequest *pstRequest, const char *pszUnknown)
{
    if (pstSettings == nullptr || pstProfile == nullptr) {
        return -1;
    }
    return UPDATE_RelocateUpdateAt(&g_stRelaunchPaths, pstSettings, pstProfile, pstRequest,
                                   pszUnknown);
}

int UPDATE_ReplaceUpdateAt(const char *pszUpdater, const SubImageEntry *pstEntry,
                           const char *pszBinFile, const VerifiedRange *pstFrom)
{
    UPDATE_REPORT_LOG("replace update ......\n");
    char szName[text::EscapedSize(sizeof(pstEntry->FileName))];
    (void)text::Escape(szName, sizeof(szName), pstEntry->FileName, sizeof(pstEntry->FileName));
    UPDATE_REPORT_LOG("read FileName:%s, FileLength:%d, FileOffset: %d, pszBinFile: %s\n",
                      szName,
                      static_cast<int>(pstEntry->FileLength),
                      static_cast<int>(pstEntry->FileOffset), pszBinFile);
    int iRet = pstFrom != nullptr
                   ? package::ExtractVerified(pstFrom, pszBinFile, pstEntry->FileOffset,
                                              pstEntry->FileLength, pszUpdater)
                   : UPDATE_UnpackFile(pszBinFile, pstEntry->FileOffset, pstEntry->FileLength,
                                       pszUpdater);
    if (iRet != 0) {
        UPDATE_REPORT_LOG("unpack update to %s failed.\n", pszUpdater);
        return iRet;
    }
    return 0;
}

int UPDATE_ReplaceUpdate(const SubImageEntry *pstEntry, const char *pszBinFile,
                         const VerifiedRange *pstFrom)
{
    return UPDATE_ReplaceUpdateAt(RELAUNCH_UPDATER_PATH, pstEntry, pszBinFile, pstFrom);
}

namespace {

// The component word of the mask, appended; false when it does not fit.
bool AppendComponentWord(uint32_t ulMask, int iStrict, char *pszUpdatePara)
{
    const char *pszWord = component::HandOnWord(ulMask);
    if (pszWord == nullptr && iStrict == 0) {
        pszWord = component::kAllWord;
    }
    return pszWord == nullptr || text::AppendFormat(pszUpdatePara, UPDATE_PARA_SIZE, "%s ", pszWord);
}

} // namespace

void UPDATE_EncodeFile(uint32_t ulMask, int iStrict, char *pszUpdatePara)
{
    (void)AppendComponentWord(ulMask, iStrict, pszUpdatePara);
}

void UPDATE_EncodeOption(int iForce, int iReboot, char *pszUpdatePara)
{
    // Both words or neither: a second stage that got " -f" without " -w"
    // would reboot against the request.
    char szWords[16];
    text::Copy(szWords, sizeof(szWords), iForce == 1 ? " -f" : "");
    (void)text::Append(szWords, sizeof(szWords), iReboot == 1 ? " -r" : " -w");
    (void)text::Append(pszUpdatePara, UPDATE_PARA_SIZE, szWords);
}

int UPDATE_EncodePara(const UpdateRequest *pstRequest, const char *pszUnknown,
                      char *pszUpdatePara)
{
    // Built aside so that a string that does not fit leaves the caller's
    // buffer as it was.
    char szPara[UPDATE_PARA_SIZE];
    text::Copy(szPara, sizeof(szPara), pszUpdatePara);

    bool bOk = AppendComponentWord(pstRequest->UpdateType & ~static_cast<uint32_t>(COMP_HANDOVER),
                                   1, szPara);
    if (bOk && pstRequest->ForceFlag == 1) {
        bOk = text::Append(szPara, sizeof(szPara), "-f ");
    }
    if (bOk && pstRequest->RebootFlag == 0) {
        bOk = text::Append(szPara, sizeof(szPara), "-w ");
    }
    // A check-only or diagnostic request stays one in the second stage,
    // whatever else that stage understands of it.
    if (bOk && pstRequest->CheckFlag == 1) {
        bOk = text::Append(szPara, sizeof(szPara), "-check ");
    }
    if (bOk && pstRequest->DebugFlag == 1) {
        bOk = text::Append(szPara, sizeof(szPara), "-d ");
    }
    const size_t ulRoom = sizeof(szPara) - 1 - strlen(szPara);
    if (bOk && pszUnknown != nullptr) {
        bOk = text::Append(szPara, sizeof(szPara), pszUnknown);
        if (!bOk) {
            UPDATE_REPORT(REPORT_TOO_LONG_FMT, "unknown words", static_cast<unsigned>(ulRoom));
        }
    }
    if (!bOk) {
        return -1;
    }
    text::Copy(pszUpdatePara, UPDATE_PARA_SIZE, szPara);
    return 0;
}

int relaunch::BuildLaunchCmd(const char *pszUpdater, const char *pszBinDir, const char *pszUpdatePara,
                             char *pszCmd, size_t ulCap)
{
    // Plain names stand as they are; anything else is quoted, so that each
    // is exactly one word.
    ShellCommand cmd(pszCmd, ulCap);
    cmd.Text("chmod +x ").Word(pszUpdater).Text("; ").Word(pszUpdater);
    cmd.Text(" update -local ").Word(pszBinDir);

    // Each blank-separated word of the parameter string is one word for the
    // second stage, whatever characters it holds.
    const char *p = pszUpdatePara;
    while (cmd.Ok() && *p != '\0') {
        if (*p == ' ') {
            ++p;
            continue;
        }
        size_t ulLen = strcspn(p, " ");
        char szWord[UPDATE_PARA_SIZE];
        if (ulLen >= sizeof(szWord)) {
            return -1;
        }
        memcpy(szWord, p, ulLen);
        szWord[ulLen] = '\0';
        cmd.Text(" ").Word(szWord);
        p += ulLen;
    }
    return cmd.Text(" -loop").Ok() ? 0 : -1;
}

int relaunch::CheckLaunchFits(const char *pszUpdater, const char *pszBinDir,
                              const char *pszUpdatePara, const char *pszUnknown)
{
    char szCmd[RELAUNCH_CMD_SIZE];
    if (relaunch::BuildLaunchCmd(pszUpdater, pszBinDir, pszUpdatePara, szCmd, sizeof(szCmd)) == 0) {
        return 0;
    }
    // Which input leaves no room: the package directory on its own, or the
    // words after it.
    const size_t ulMax = sizeof(szCmd) - 1;
    if (relaunch::BuildLaunchCmd(pszUpdater, pszBinDir, "", szCmd, sizeof(szCmd)) != 0) {
        size_t ulFixed = 0;
        if (relaunch::BuildLaunchCmd(pszUpdater, "/", "", szCmd, sizeof(szCmd)) == 0) {
            ulFixed = strlen(szCmd) - 1;
        }
        UPDATE_REPORT(REPORT_TOO_LONG_FMT, "package directory",
                      static_cast<unsigned>(ulFixed < ulMax ? ulMax - ulFixed : 0));
        return -1;
    }
    // Each word of the parameter string stands in the command with one
    // blank, as it does in the string.
    size_t ulRoom = ulMax - strlen(szCmd);
    if (pszUnknown != nullptr && pszUnknown[0] != '\0') {
        size_t ulOthers = strlen(pszUpdatePara) - strlen(pszUnknown);
        UPDATE_REPORT(REPORT_TOO_LONG_FMT, "unknown words",
                      static_cast<unsigned>(ulRoom > ulOthers ? ulRoom - ulOthers : 0));
    } else {
        UPDATE_REPORT(REPORT_TOO_LONG_FMT, "update parameters", static_cast<unsigned>(ulRoom));
    }
    return -1;
}

int UPDATE_LaunchUpdateAt(const char *pszUpdater, const char *pszBinDir, const char *pszUpdatePara)
{
    char szCmd[RELAUNCH_CMD_SIZE];
    if (relaunch::CheckLaunchFits(pszUpdater, pszBinDir, pszUpdatePara, nullptr) != 0 ||
        relaunch::BuildLaunchCmd(pszUpdater, pszBinDir, pszUpdatePara, szCmd, sizeof(szCmd)) != 0) {
        return -1;
    }
    UPDATE_REPORT_LOG("%s\n", szCmd);
    UPDATE_REPORT("Launch update cmd (%s)\n", szCmd);
    // Only the updater this run extracted runs as the second stage; a file
    // a user put at the name in its place never does.
    if (work_files::CheckMadeByRun(pszUpdater) != 0) {
        UPDATE_REPORT("Launch update cmd (%s) failed\n", szCmd);
        return -1;
    }
    // The second stage holds this run's instance lock with it for as long
    // as it lives, and the watchdog knows it is alive meanwhile.
    status::SetHandOver(true);
    instance_lock::Pass(true);
    int iRet = FUNC_SystemCmd(szCmd);
    instance_lock::Pass(false);
    status::SetHandOver(false);
    if (iRet != 0) {
        UPDATE_REPORT("Launch update cmd (%s) failed\n", szCmd);
    }
    return iRet;
}

int UPDATE_LaunchUpdate(const char *pszBinDir, const char *pszUpdatePara)
{
    return UPDATE_LaunchUpdateAt(RELAUNCH_UPDATER_PATH, pszBinDir, pszUpdatePara);
}
