#include "front/update_worker.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "base/cmd_runner.h"
#include "base/component.h"
#include "base/report.h"
#include "base/shell_command.h"
#include "base/status.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "base/work_files.h"
#include "fetch/version_probe.h"
#include "flash/board_profile.h"
#include "flash/boot_env.h"
#include "front/install_device.h"
#include "install/install.h"
#include "install/uboot_prompt.h"
#include "package/package_format.h"
#include "package/package_sign.h"
#include "package/sub_image.h"
#include "version/admission.h"
#include "version/identity.h"

namespace {

std::atomic<bool> g_bAppsStopped{false};

enum { WORKER_RECORD_CMD_SIZE = 512 };

// Every failure of the pipeline ends here: the watchdog ends the run with
// the code.
void Fail(const Failure &stFailure)
{
    UPDATE_ReportError(stFailure.iCode);
}

// What the steps of one package run share. The run owns it, so what it
// holds is released when the run ends, after the outcome is published.
struct PackageRun {
    const UpdateRequest *pstRequest;
    const BuildSettings *pstSettings;
    const FlashProfile *pstProfile;
    BootGuard *pstGuard;
    char szRemoteName[WORKER_NAME_SIZE];
    char szBinFile[WORKER_NAME_SIZE];
    // The package, kept open from its one read to the end of the run, and
    // what that read took of it: version record and compatibility list
    // (each a terminated text whatever the package holds), table, digests.
    UniqueFd binFd;
    PackageRead stRead;
    UniqueFileStruct stFileStruct;
    uint32_t uiCrcSum;
    AdmissionVersions stVersions; // what the admission read of both versions
    // The first failure of the run, from where it happened (the installation
    // driver's, with its partition) or from the step that gave only its code.
    Failure stFailure;
};

// Fetches the package and reads it once: version record, compatibility
// list, sub-image table, signature, CRC and the digests of every range, all
// from the same bytes. 0 or the run's error code.
int FetchPackage(PackageRun &stRun)
{
    if (UPDATE_GetBinPath(stRun.pstRequest, stRun.szRemoteName, stRun.szBinFile) != 0) {
        // The package's directory is too long for its name (reported): nothing
        // would be fetched or opened that was asked for.
        return -1;
    }
    int iRet = fetch::OpenPackage(stRun.pstRequest, stRun.szRemoteName, &stRun.binFd);
    if (iRet != 0) {
        return UPDATE_REPORT_FAILURE(&stRun.stFailure, iRet, "compare version failed.\n");
    }
    // The run keeps the package open from its check to its end, under a
    // read lease. The package stays where it is: a fetched one at
    // /tmp/Program.bin, where a later run resumes or takes it, a local one
    // where the user put it; the install works on it under a private name
    // (package::KeepPrivately).
    iRet = package::HoldLease(stRun.binFd.get(), stRun.szBinFile);
    if (iRet != 0) {
        return iRet;
    }
    // Who made the package is settled here, before anything else is done
    // with it: the admission's answer, the boot environment refresh, the
    // passes.
    iRet = package::ReadVerified(stRun.pstSettings, stRun.binFd.get(), stRun.szBinFile,
                                  &stRun.stRead);
    if (package::CheckReported(iRet)) {
        UPDATE_RemoveRunFiles();
        return iRet;
    }
    if (iRet == UPDATE_PACKAGE_CHANGED) {
        return iRet;
    }
    if (iRet != 0) {
        return UPDATE_REPORT_FAILURE(&stRun.stFailure, -1,
                                     stRun.stRead.iTableResult == FILESTRUCT_READ_FAILED
                                         ? "compare version failed.\n"
                                         : "update failed! please try again!\n");
    }
    stRun.stFileStruct = std::move(stRun.stRead.stTable);
    return 0;
}

// The prompt and the refresh speak of the boot loader alone.
static_assert(component::BitsWhere(&Component::bConfirm) == COMP_UBOOT &&
                  component::BitsWhere(&Component::bRefreshesBootEnv) == COMP_UBOOT,
              "only the boot loader is confirmed and refreshes the boot environment");

// Whether the package may be installed: who made it, the user's word for a
// boot loader written here, then the board and the version, which give the
// expected CRC. 0 or the run's error code.
int AdmitPackage(PackageRun &stRun)
{
    int iRet = 0;
    const uint32_t ulUpdateType = stRun.pstRequest->UpdateType;
    if ((ulUpdateType & component::BitsWhere(&Component::bConfirm)) != 0 &&
        (ulUpdateType & COMP_HANDOVER) == 0) {
        UPDATE_REPORT("warning: it will be a risk to update u-boot!");
        if (UPDATE_ConfirmUboot() != 0) {
            return UPDATE_REPORT_FAILURE(&stRun.stFailure, -1,
                                         "\r\nuser quit updating u-boot.bin!\n");
        }
    }

    iRet = UPDATE_CheckUpdateValid(stRun.pstRequest->ForceFlag, stRun.stRead.szHead,
                                   stRun.stRead.szCompat, &stRun.uiCrcSum, &stRun.stVersions);
    // An old release, forced or not, stays below the floor this firmware
    // was shipped with.
    if (iRet == 0) {
        iRet = UPDATE_CheckVersionFloor(stRun.pstSettings, stRun.stVersions.szImagePubVersion);
    }
    if (iRet != 0) {
        return UPDATE_REPORT_FAILURE(&stRun.stFailure, iRet, "check update valid failed.\n");
    }
    return 0;
}

// A boot loader update refreshes the boot environment's CRCs first when it
// needs it. 0 or -1.
int RefreshBootEnv(PackageRun &stRun)
{
    if ((stRun.pstRequest->UpdateType & component::BitsWhere(&Component::bRefreshesBootEnv)) == 0) {
        return 0;
    }
    if (UPDATE_CheckEnvUpdate(&stRun.stVersions) == 1) {
        int iRet = UPDATE_UpdateEnvCrc(&stRun.stVersions);
        if (iRet != 0) {
            return UPDATE_REPORT_FAILURE(&stRun.stFailure, -1,
                                         "\nfailed to update back env iRet %d.\n", iRet);
        }
        UPDATE_REPORT("\nsuccess to update envcrc bakenvcrc. \n");
    } else {
        UPDATE_REPORT("\nno need to update envcrc bakenvcrc. \n");
    }
    fflush(stdout);
    return 0;
}

// The writes of every pass on this board, looked at before anything is
// written: the boot environment refresh of a u-boot request already writes.
// An installation and a check-only run ask the same one place, so a check
// answers what the installation would. 0 or -1 (reported).
int CheckWrites(PackageRun &stRun)
{
    if (install::CheckRequestWrites(stRun.pstProfile, stRun.pstRequest->UpdateType,
                                    stRun.stFileStruct, &stRun.stFailure) == 0) {
        return 0;
    }
    stRun.stFileStruct.reset();
    if (stRun.pstRequest->CheckFlag == 1) {
        UPDATE_RemoveRunFiles();
    }
    return -1;
}

// A check-only run ends with the package's CRC as its one read computed it:
// done, or the run's error code, nothing installed.
int CheckOnly(PackageRun &stRun)
{
    int iRet = package::Check(stRun.pstSettings, stRun.uiCrcSum, true, stRun.szBinFile,
                              &stRun.stFileStruct);
    if (iRet != 0) {
        if (!package::CheckReported(iRet)) {
            iRet = UPDATE_REPORT_FAILURE(&stRun.stFailure, -4, "update check crc failed.\n");
        }
        stRun.stFileStruct.reset();
        UPDATE_RemoveRunFiles();
        return iRet;
    }
    stRun.stFileStruct.reset();
    UPDATE_SetStatus(0, 0, 1);
    return 0;
}

// Stops the applications, installs the package and records the versions of
// a full update. 0 or the run's error code.
int Install(PackageRun &stRun)
{
    // From here on the package is the checked file under its private name:
    // its own name is not opened again (a fetched package stays there for a
    // later run to resume or take).
    char szKept[WORK_PATH_SIZE];
    const char *pszInstallFrom = szKept;
    const int iKept = package::KeepPrivately(stRun.binFd.get(), stRun.szBinFile, szKept, sizeof(szKept));
    if (iKept == package::KEEP_NO_ROOM) {
        // A package on a medium larger than the room in /tmp is installed
        // from where it lies, as before it had a private name: it stays
        // under the lease, its name must lead to the checked file before
        // every erase, and every write is read back against the check's
        // digests. A hand-over, which needs the copy, fails in its pass.
        UPDATE_REPORT("package %s is installed from where it lies.\n", stRun.szBinFile);
        pszInstallFrom = stRun.szBinFile;
    } else if (iKept != 0) {
        return UPDATE_REPORT_FAILURE(&stRun.stFailure, -1, "update failed! please try again!\n");
    }
    UPDATE_StopApps();

    InstallContext stContext = {};
    stContext.pstRequest = stRun.pstRequest;
    stContext.pszBinFile = pszInstallFrom;
    stContext.pBinFd = &stRun.binFd;
    stContext.pstFileStruct = &stRun.stFileStruct;
    stContext.uiCrcSum = stRun.uiCrcSum;
    stContext.pstFailure = &stRun.stFailure;
    stContext.pstGuard = stRun.pstGuard;
    int iRet = UPDATE_InstallPackage(stRun.pstSettings, stRun.pstProfile, &stContext);
    if (iRet != 0) {
        // The driver's own failure, with its partition, comes first.
        (void)UPDATE_REPORT_FAILURE(&stRun.stFailure, iRet,
                                    "update failed! please try again!, ulRet=%d\n", iRet);
        stRun.stFileStruct.reset();
        return iRet;
    }
    UPDATE_SetRate(99);
    UPDATE_SetRate(100);

    if (stRun.pstProfile != nullptr &&
        update_worker::WantsUpdateRecord(stRun.pstProfile->SupportMask, stRun.pstRequest->UpdateType)) {
        // After the admission check the record reads as its first field, the
        // package's inner version.
        update_worker::WriteUpdateRecord(stRun.stRead.szHead);
    }

    UPDATE_REPORT("done!\n");
    stRun.stFileStruct.reset();
    UPDATE_RemoveTmpFiles();
    return 0;
}

// The pipeline of one package run: every step reports its own failure, and
// the first failure ends the run with its code, which the watchdog takes. The
// package file itself is left to the entry's clean-up or the reboot after a
// failure.
void LoadUpdate(const WorkerInput *pstInput)
{
    UPDATE_REPORT_LOG("UPDATE_LoadUpdate\n");

    UPDATE_REPORT("cp lib and tools.\n");
    (void)UPDATE_CleanRuntime();

    const UpdateRequest *pstRequest = pstInput->pstRequest;
    PackageRun stRun = {};
    stRun.pstRequest = pstRequest;
    stRun.pstSettings = pstInput->pstSettings;
    stRun.pstProfile = pstInput->pstProfile;
    stRun.pstGuard = pstInput->pstGuard;
    int iRet = FetchPackage(stRun);
    if (iRet == 0) {
        iRet = AdmitPackage(stRun);
    }
    if (iRet == 0) {
        iRet = CheckWrites(stRun);
    }
    if (iRet == 0) {
        iRet = RefreshBootEnv(stRun);
    }
    if (iRet == 0) {
        iRet = pstRequest->CheckFlag == 1 ? CheckOnly(stRun) : Install(stRun);
    }
    if (iRet != 0) {
        failure::GatherCode(&stRun.stFailure, iRet);
        Fail(stRun.stFailure);
    }
}

} // namespace

void *UPDATE_LoadUpdate(void *pInput)
{
    WorkerInput *pstInput = static_cast<WorkerInput *>(pInput);
    LoadUpdate(pstInput);
    pstInput->bFinished.store(true);
    return nullptr;
}

bool update_worker::Finished(const WorkerInput *pstInput)
{
    return pstInput->bFinished.load();
}

int UPDATE_CleanRuntime(void)
{
    (void)FUNC_SystemCmd("rm -rf /var/runtime/*.ko >> /var/log/update.log 2>&1");
    (void)FUNC_SystemCmd("rm -rf /var/runtime/*.sh >> /var/log/update.log 2>&1");
    sleep(1);
    return 0;
}

void UPDATE_StopApps(void)
{
    if (g_bAppsStopped.exchange(true)) {
        return;
    }
    (void)system("killall daemon core");
}

bool update_worker::WantsUpdateRecord(uint32_t ulSupportMask, uint32_t ulUpdateType)
{
    return component::SelectsAllGroup(ulUpdateType, ulSupportMask);
}

void update_worker::WriteUpdateRecordAt(const char *pszPath, const char *pszPrevious,
                                 const char *pszUpgraded)
{
    UniqueFile fp(fopen(pszPath, "w+e"));
    if (!fp) {
        UPDATE_REPORT_CONSOLE("Open recent update log file %s failed\n", pszPath);
        return;
    }
    fprintf(fp.get(), "Previous Verion: %s\n", pszPrevious);
    fprintf(fp.get(), "Upgraded Verion: %s\n", pszUpgraded);
    fflush(fp.get());

    char szCmd[WORKER_RECORD_CMD_SIZE];
    if (ShellCommand(szCmd, sizeof(szCmd)).Text("date>>").Word(pszPath).Ok()) {
        (void)FUNC_SystemCmd(szCmd);
    }
}

void update_worker::WriteUpdateRecord(const char *pszUpgraded)
{
    LocalVersion stLocal;
    memset(&stLocal, 0, sizeof(stLocal));
    (void)text::Copy(stLocal.szPubVersion, sizeof(stLocal.szPubVersion), "Unknown");
    (void)text::Copy(stLocal.szInnerVersion, sizeof(stLocal.szInnerVersion), "Unknown");
    // An unreadable version file leaves "Unknown" as the previous version.
    (void)FUNC_GetLocalVersion(&stLocal);
    update_worker::WriteUpdateRecordAt(WORKER_RECORD_PATH, stLocal.szInnerVersion, pszUpgraded);
}
