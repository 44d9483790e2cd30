// Carrying out a write plan: the erase once, the write up to ten times with a
// second between attempts, and the reports the installation's log relies on.

#include <cstring>
#include <unistd.h>

#include "base/report.h"
#include "base/text.h"
#include "flash/partition_writer.h"

namespace {

// One attempt of a command. A command whose text would not fit the command
// buffer fails like a command over the runner's limits, without running.
int RunCommand(const FlashCommand *pstCmd)
{
    if (pstCmd->ulTextLen > CMD_TEXT_MAX) {
        UPDATE_REPORT("Invalid argument: cmd len %d\n", static_cast<int>(pstCmd->ulTextLen));
        return -1;
    }
    return FUNC_ExecArgv(const_cast<char *const *>(pstCmd->apszArgv));
}

void ReportCommand(const FlashCommand *pstCmd)
{
    if (pstCmd->ulTextLen <= CMD_TEXT_MAX) {
        UPDATE_REPORT("%s\n", pstCmd->szText);
    }
}

// Up to WRITE_ATTEMPTS tries; 0 on the first success, -1 after the last
// failure.
int RunWithRetries(const FlashCommand *pstCmd, bool bNor)
{
    for (int n = 0; n < WRITE_ATTEMPTS; ++n) {
        int iRet = RunCommand(pstCmd);
        if (iRet == 0) {
            return 0;
        }
        if (bNor) {
            UPDATE_REPORT("NOR flash write failed[%d] error [%d]\n", n, iRet);
        } else {
            UPDATE_REPORT("NAND flash write failed[%d].\n", n);
        }
        if (n == WRITE_ATTEMPTS - 1) {
            break;
        }
        sleep(WRITE_RETRY_SECONDS);
    }
    if (bNor) {
        UPDATE_REPORT("NOR flash write final failed.\n");
    } else {
        UPDATE_REPORT("NAND flash write final failed.\n");
    }
    return -1;
}

void SetSyncMmap(void)
{
    NVRAM_ENV_S stEnv;
    memset(&stEnv, 0, sizeof(stEnv));
    FUNC_CopyText(stEnv.szName, sizeof(stEnv.szName), "sync_mmap");
    FUNC_CopyText(stEnv.szValue, sizeof(stEnv.szValue), "1");
    // The volume is written; a flag that cannot be set is reported by the
    // NVRAM call and does not undo the write.
    (void)SetEnvToFlash(&stEnv);
}

}  // namespace

int FUNC_RunWritePlan(const FlashWriteRequest *pstReq, const WritePlan *pstPlan)
{
    UPDATE_REPORT("Begin write flash, mtd:%s\n", pstReq->pszDevice);

    // An empty slot: the package does not carry this component, which keeps
    // what it has.
    if (pstPlan->bNoData) {
        UPDATE_REPORT("No data to write to mtd:%s, flash left as it is.\n", pstReq->pszDevice);
        return 0;
    }

    if (pstPlan->bNor) {
        ReportCommand(&pstPlan->stWrite);
        if (RunWithRetries(&pstPlan->stWrite, true) != 0) {
            return -1;
        }
        UPDATE_REPORT("Write flash over.\n");
        return 0;
    }

    if (pstPlan->bCleanRuntime) {
        (void)FUNC_SystemCmd(WRITER_RUNTIME_CLEAN);
        UPDATE_REPORT("rm -rf /var/runtime/*.\n");
        return 0;
    }

    // A write command that cannot run is known to fail before anything
    // runs: erasing first would leave the partition blank for nothing.
    if (pstPlan->bHasErase && pstPlan->bHasWrite && pstPlan->stWrite.ulTextLen > CMD_TEXT_MAX) {
        UPDATE_REPORT("Invalid argument: cmd len %d\n", static_cast<int>(pstPlan->stWrite.ulTextLen));
        return -1;
    }

    if (pstPlan->bHasErase) {
        ReportCommand(&pstPlan->stErase);
        int iRet = RunCommand(&pstPlan->stErase);
        if (iRet != 0) {
            UPDATE_REPORT_LOG("Erase flash failed, err=%d\n", iRet);
            UPDATE_REPORT("Erase flash failed.\n");
            return iRet;
        }
    }

    if (pstPlan->bHasWrite) {
        if (pstPlan->iMark == WRITE_MARK_BOOTLOAD) {
            UPDATE_REPORT_CONSOLE("MTD_BOOTLOAD\n");
        } else if (pstPlan->iMark == WRITE_MARK_PROGRAM) {
            UPDATE_REPORT_CONSOLE("MTD_PROGRAM\n");
        }
        ReportCommand(&pstPlan->stWrite);
        if (RunWithRetries(&pstPlan->stWrite, false) != 0) {
            return -1;
        }
        if (pstPlan->bSyncMmap) {
            SetSyncMmap();
        }
    }

    UPDATE_REPORT("Write flash over.\n");
    return 0;
}
