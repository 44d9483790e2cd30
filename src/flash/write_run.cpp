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

// One run of the erase command, with the reports of a failed erase; 0 or
// the command's result.
int RunErase(const FlashCommand *pstErase)
{
    ReportCommand(pstErase);
    int iRet = RunCommand(pstErase);
    if (iRet != 0) {
        UPDATE_REPORT_LOG("Erase flash failed, err=%d\n", iRet);
        UPDATE_REPORT("Erase flash failed.\n");
    }
    return iRet;
}

// Up to WRITE_ATTEMPTS tries of the plan's write command; an attempt counts
// only when the flash reads back as the digest says. 0 on the first such
// attempt, -1 after the last failure, or the result of a failed erase. A
// NAND attempt that wrote something the flash does not hold is followed by
// an erase of the partition: the next attempt needs erased pages.
int RunWithRetries(const FlashWriteRequest *pstReq, const WritePlan *pstPlan,
                   const RangeDigest *pstDigest)
{
    const FlashCommand *pstCmd = &pstPlan->stWrite;
    const bool bNor = pstPlan->bNor;
    for (int n = 0; n < WRITE_ATTEMPTS; ++n) {
        int iRet = RunCommand(pstCmd);
        bool bWrote = false;
        if (iRet == 0) {
            if (FUNC_VerifyWrite(pstReq, pstPlan, pstDigest) == 0) {
                return 0;
            }
            iRet = -1;
            bWrote = true;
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
        if (bWrote && pstPlan->bHasErase) {
            iRet = RunErase(&pstPlan->stErase);
            if (iRet != 0) {
                return iRet;
            }
        }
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

    // What the flash must hold afterwards: the check's digest of the range,
    // or, where no check read it, the range as the file holds it now.
    RangeDigest stOwnDigest = {0, 0, false};
    const RangeDigest *pstDigest = pstReq->pstDigest;
    if (pstPlan->iVerify != VERIFY_NONE && (pstDigest == nullptr || !pstDigest->bValid)) {
        // A file that cannot be read fails the write itself; the digest then
        // stays invalid and no attempt can count.
        (void)FUNC_DigestFileRange(pstReq->pszFile, pstReq->ulFileOffset, pstReq->ulLength,
                                   &stOwnDigest);
        pstDigest = &stOwnDigest;
    }

    if (pstPlan->bNor) {
        ReportCommand(&pstPlan->stWrite);
        if (RunWithRetries(pstReq, pstPlan, pstDigest) != 0) {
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
        int iRet = RunErase(&pstPlan->stErase);
        if (iRet != 0) {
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
        int iRet = RunWithRetries(pstReq, pstPlan, pstDigest);
        if (iRet != 0) {
            return iRet;
        }
        if (pstPlan->bSyncMmap) {
            SetSyncMmap();
        }
    }

    UPDATE_REPORT("Write flash over.\n");
    return 0;
}
