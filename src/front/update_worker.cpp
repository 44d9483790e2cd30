#include "front/update_worker.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "base/cmd_runner.h"
#include "base/report.h"
#include "base/shell_quote.h"
#include "base/status.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "fetch/version_probe.h"
#include "flash/board_profile.h"
#include "flash/boot_env.h"
#include "front/install_device.h"
#include "install/uboot_prompt.h"
#include "package/package_format.h"
#include "package/package_sign.h"
#include "version/admission.h"
#include "version/identity.h"

namespace {

std::atomic<bool> g_bAppsStopped{false};
std::atomic<bool> g_bWorkerFinished{false};

enum { WORKER_RECORD_CMD_SIZE = 512 };

// Every failure of the pipeline ends here: the watchdog ends the run with
// the code.
void Fail(int iCode)
{
    UPDATE_ReportError(iCode);
}

// The pipeline of one package run. What it allocates is released on every
// way out by its guards; the package file itself is left to the entry's
// clean-up or the reboot after a failure.
void LoadUpdate(const UpdateRequest *pstRequest, const FlashProfile *pstProfile)
{
    const uint32_t ulUpdateType = pstRequest->UpdateType;
    const int iForceFlag = pstRequest->ForceFlag;
    const int iCheckFlag = pstRequest->CheckFlag;
    UPDATE_REPORT_LOG("UPDATE_LoadUpdate\n");

    UPDATE_REPORT("cp lib and tools.\n");
    (void)UPDATE_CleanRuntime();

    // The version record is read as 256 raw bytes; the extra zero byte keeps
    // it a terminated text whatever the package holds.
    char szHead[ADMISSION_HEAD_SIZE + 1] = {0};
    UniqueBuffer compatList(ADMISSION_COMPATLIST_SIZE + 1);
    if (!compatList) {
        UPDATE_REPORT("compare version failed.\n");
        Fail(-1);
        return;
    }
    char *pszCompatList = compatList.chars();
    memset(pszCompatList, 0, ADMISSION_COMPATLIST_SIZE + 1);

    char szRemoteName[WORKER_NAME_SIZE] = {0};
    char szBinFile[WORKER_NAME_SIZE] = {0};
    if (UPDATE_GetBinPath(pstRequest, szRemoteName, szBinFile) != 0) {
        // The package's directory is too long for its name (reported): nothing
        // would be fetched or opened that was asked for.
        Fail(-1);
        return;
    }

    int iRet = UPDATE_GetVersion(pstRequest, szRemoteName, szHead, pszCompatList);
    if (iRet != 0) {
        UPDATE_REPORT("compare version failed.\n");
        Fail(iRet);
        return;
    }

    UniqueFileStruct stFileStruct = UPDATE_ReadFileStruct(szBinFile);
    if (!stFileStruct) {
        UPDATE_REPORT("update failed! please try again!\n");
        Fail(-1);
        return;
    }

    // Who made the package is settled before anything else is done with it:
    // the admission's answer, the boot environment refresh, the passes.
    iRet = UPDATE_CheckPackage(0, 0, szBinFile);
    if (iRet != 0) {
        stFileStruct.reset();
        UPDATE_RemoveRunFiles();
        Fail(iRet);
        return;
    }

    if ((ulUpdateType & COMP_UBOOT) != 0 && (ulUpdateType & COMP_HANDOVER) == 0) {
        UPDATE_REPORT("warning: it will be a risk to update u-boot!");
        if (UPDATE_ConfirmUboot() != 0) {
            UPDATE_REPORT("\r\nuser quit updating u-boot.bin!\n");
            Fail(-1);
            return;
        }
    }

    uint32_t uiCrcSum = 0;
    AdmissionVersions stVersions = {};
    iRet = UPDATE_CheckUpdateValid(iForceFlag, szHead, pszCompatList, &uiCrcSum, &stVersions);
    if (iRet != 0) {
        UPDATE_REPORT("check update valid failed.\n");
        Fail(iRet);
        return;
    }

    if ((ulUpdateType & COMP_UBOOT) != 0) {
        if (UPDATE_CheckEnvUpdate(&stVersions) == 1) {
            iRet = UPDATE_UpdateEnvCrc(&stVersions);
            if (iRet != 0) {
                UPDATE_REPORT("\nfailed to update back env iRet %d.\n", iRet);
                Fail(-1);
                return;
            }
            UPDATE_REPORT("\nsuccess to update envcrc bakenvcrc. \n");
        } else {
            UPDATE_REPORT("\nno need to update envcrc bakenvcrc. \n");
        }
        fflush(stdout);
    }

    compatList = UniqueBuffer();

    if (iCheckFlag == 1) {
        iRet = UPDATE_CheckPackage(uiCrcSum, 1, szBinFile);
        if (iRet != 0) {
            if (iRet != UPDATE_SIGNATURE_REFUSED) {
                UPDATE_REPORT("update check crc failed.\n");
                iRet = -4;
            }
            stFileStruct.reset();
            UPDATE_RemoveRunFiles();
            Fail(iRet);
            return;
        }
        stFileStruct.reset();
        UPDATE_SetStatus(0, 0, 1);
        return;
    }

    UPDATE_StopApps();

    InstallContext stContext = {};
    stContext.pstRequest = pstRequest;
    stContext.pszBinFile = szBinFile;
    stContext.pstFileStruct = &stFileStruct;
    stContext.uiCrcSum = uiCrcSum;
    iRet = UPDATE_InstallPackage(pstProfile, &stContext);
    if (iRet != 0) {
        UPDATE_REPORT("update failed! please try again!, ulRet=%d\n", iRet);
        stFileStruct.reset();
        Fail(iRet);
        return;
    }
    UPDATE_SetRate(99);
    UPDATE_SetRate(100);

    if (pstProfile != nullptr && UPDATE_WantsUpdateRecord(pstProfile->SupportMask, ulUpdateType)) {
        // After the admission check the record reads as its first field, the
        // package's inner version.
        UPDATE_WriteUpdateRecord(szHead);
    }

    UPDATE_REPORT("done!\n");
    stFileStruct.reset();
    UPDATE_RemoveTmpFiles();
}

} // namespace

void *UPDATE_LoadUpdate(void *pInput)
{
    const WorkerInput *pstInput = static_cast<const WorkerInput *>(pInput);
    LoadUpdate(pstInput->pstRequest, pstInput->pstProfile);
    g_bWorkerFinished.store(true);
    return nullptr;
}

int UPDATE_WorkerFinished(void)
{
    return g_bWorkerFinished.load() ? 1 : 0;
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

bool UPDATE_WantsUpdateRecord(uint32_t ulSupportMask, uint32_t ulUpdateType)
{
    return ((ulSupportMask ^ ulUpdateType) & COMP_ALL) == 0;
}

void UPDATE_WriteUpdateRecordAt(const char *pszPath, const char *pszPrevious,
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

    char szCmd[WORKER_RECORD_CMD_SIZE] = "date>>";
    if (FUNC_AppendShellWord(szCmd, sizeof(szCmd), pszPath)) {
        (void)FUNC_SystemCmd(szCmd);
    }
}

void UPDATE_WriteUpdateRecord(const char *pszUpgraded)
{
    LocalVersion stLocal;
    memset(&stLocal, 0, sizeof(stLocal));
    (void)FUNC_CopyText(stLocal.szPubVersion, sizeof(stLocal.szPubVersion), "Unknown");
    (void)FUNC_CopyText(stLocal.szInnerVersion, sizeof(stLocal.szInnerVersion), "Unknown");
    // An unreadable version file leaves "Unknown" as the previous version.
    (void)FUNC_GetLocalVersion(&stLocal);
    UPDATE_WriteUpdateRecordAt(WORKER_RECORD_PATH, stLocal.szInnerVersion, pszUpgraded);
}
