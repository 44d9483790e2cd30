// Carrying out a write plan: the erase, the write up to ten times with a
// second between attempts (on NAND each from an erased partition), each
// attempt read back from flash, and the reports the installation's log
// relies on.

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "base/file_lease.h"
#include "base/io.h"
#include "base/report.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "flash/partition_writer.h"

namespace {

constexpr size_t ERASED_CHECK_CHUNK = 128 * 1024;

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

// The NAND erase, with its reports; 0 or the erase command's result.
int RunErase(const WritePlan *pstPlan)
{
    ReportCommand(&pstPlan->stErase);
    int iRet = RunCommand(&pstPlan->stErase);
    if (iRet != 0) {
        UPDATE_REPORT_LOG("Erase flash failed, err=%d\n", iRet);
        UPDATE_REPORT("Erase flash failed.\n");
    }
    return iRet;
}

// Whether every good block of the partition still reads erased. A NAND page
// takes one program between erases: an attempt that failed after writing
// some pages must not be followed by one that programs them again. Anything
// that cannot be read or told apart counts as written.
bool StillErased(const char *pszDevice)
{
    UniqueFd fd(open(pszDevice, O_RDONLY | O_CLOEXEC));
    struct mtd_info_user stInfo;
    memset(&stInfo, 0, sizeof(stInfo));
    if (!fd || ioctl(fd.get(), MEMGETINFO, &stInfo) != 0 || stInfo.erasesize == 0) {
        return false;
    }
    bool bBadBlockTest = true;
    // Large reads: the check runs over the whole partition after every
    // failed attempt.
    UniqueBuffer buf(ERASED_CHECK_CHUNK);
    if (!buf) {
        return false;
    }
    unsigned char *pucBuf = buf.get();
    for (uint64_t ullBlock = 0; ullBlock < stInfo.size; ullBlock += stInfo.erasesize) {
        if (bBadBlockTest) {
            loff_t llOffset = static_cast<loff_t>(ullBlock);
            int iBad = ioctl(fd.get(), MEMGETBADBLOCK, &llOffset);
            if (iBad > 0) {
                continue;  // skipped by the erase and by the write tools
            }
            if (iBad < 0) {
                if (errno != EOPNOTSUPP) {
                    return false;
                }
                bBadBlockTest = false;
            }
        }
        uint64_t ullEnd = ullBlock + stInfo.erasesize;
        for (uint64_t ullAt = ullBlock; ullAt < ullEnd; ullAt += ERASED_CHECK_CHUNK) {
            size_t ulLen = ullEnd - ullAt < ERASED_CHECK_CHUNK ? ullEnd - ullAt : ERASED_CHECK_CHUNK;
            if (io::PreadFull(fd.get(), pucBuf, ulLen, static_cast<off_t>(ullAt)) !=
                static_cast<ssize_t>(ulLen)) {
                return false;
            }
            // All bytes 0xff: the first is, and each equals the next.
            if (pucBuf[0] != 0xff || memcmp(pucBuf, pucBuf + 1, ulLen - 1) != 0) {
                return false;
            }
        }
    }
    return true;
}

// Whether the range of the package still holds what its check read, looked
// at right before anything is erased for it (and before every attempt that
// reads it again): a package changed after its check is refused before its
// erase, not found after its write. The run's lease on the package answers
// that without a read; a package that takes no lease (a file system
// without leases) is read again and compared with the digest. 0, or
// UPDATE_PACKAGE_CHANGED (reported; also when the package can no longer be
// read).
int RecheckRange(const FlashWriteRequest *pstReq, const RangeDigest *pstCheck)
{
    // A writer waits on the package's lease: it may not have changed a byte
    // yet, but nothing more is taken from a file someone is changing.
    if (file_lease::Broken()) {
        UPDATE_REPORT("package %s was opened for writing by another process, nothing more of it "
                      "is written to mtd:%s.\n",
                      pstReq->pszFile, pstReq->pszDevice);
        return UPDATE_PACKAGE_CHANGED;
    }
    // An unbroken lease says no byte changed since the check: nobody has
    // had the file open for writing, and the tools, given its name, still
    // find that file there. Without one the range is read again.
    if (pstCheck == nullptr || (file_lease::Held() && file_lease::Names(pstReq->pszFile))) {
        return 0;
    }
    int iRet = package::CheckFileRange(pstReq->pszFile, pstReq->ulFileOffset, pstReq->ulLength,
                                       pstCheck);
    if (iRet == 0) {
        return 0;
    }
    UPDATE_REPORT("package %s changed after its check (range %u+%u), nothing more of it is "
                  "written to mtd:%s.\n",
                  pstReq->pszFile, pstReq->ulFileOffset, pstReq->ulLength, pstReq->pszDevice);
    return UPDATE_PACKAGE_CHANGED;
}

// Up to WRITE_ATTEMPTS tries of the plan's write; 0 on the first success,
// -1 after the last failure, UPDATE_PACKAGE_CHANGED when pstCheck (the
// check's digest, null for none) finds the range changed before an attempt.
// An attempt succeeds only when the flash reads
// back as the digest says; one that does not is a failed attempt. On NAND a
// retry starts from an erased partition: after an attempt that wrote
// anything the partition is erased again first, and a failing erase ends
// the write with its result.
int RunWithRetries(const FlashWriteRequest *pstReq, const WritePlan *pstPlan,
                   const RangeDigest *pstDigest, const RangeDigest *pstCheck)
{
    bool bNor = pstPlan->bNor;
    for (int n = 0; n < WRITE_ATTEMPTS; ++n) {
        // A NOR attempt erases as it writes; a NAND retry writes again.
        if (bNor || n > 0) {
            int iChanged = RecheckRange(pstReq, pstCheck);
            if (iChanged != 0) {
                // The attempt before read the changed file: what it left
                // in flash is not the package, so no byte of it stays.
                if (n > 0 && pstPlan->bHasScrub) {
                    ReportCommand(&pstPlan->stScrub);
                    if (RunCommand(&pstPlan->stScrub) != 0) {
                        UPDATE_REPORT("Erase flash failed.\n");
                    }
                }
                return iChanged;
            }
        }
        if (n > 0 && pstPlan->bHasErase && !StillErased(pstReq->pszDevice)) {
            int iErase = RunErase(pstPlan);
            if (iErase != 0) {
                return iErase;
            }
        }
        int iRet = RunCommand(&pstPlan->stWrite);
        if (iRet == 0) {
            if (flash::VerifyWrite(pstReq, pstPlan, pstDigest) == 0) {
                return 0;
            }
            iRet = -1;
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
    text::Copy(stEnv.szName, sizeof(stEnv.szName), "sync_mmap");
    text::Copy(stEnv.szValue, sizeof(stEnv.szValue), "1");
    // The volume is written; a flag that cannot be set is reported by the
    // NVRAM call and does not undo the write.
    (void)SetEnvToFlash(&stEnv);
}

}  // namespace

int flash::RunWritePlan(const FlashWriteRequest *pstReq, const WritePlan *pstPlan)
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
    RangeDigest stOwnDigest = {};
    const RangeDigest *pstDigest = pstReq->pstDigest;
    // Only a digest of the check says what the range must still hold.
    const RangeDigest *pstCheck = pstDigest != nullptr && pstDigest->bValid ? pstDigest : nullptr;
    if (pstPlan->iVerify != VERIFY_NONE && (pstDigest == nullptr || !pstDigest->bValid)) {
        // A file that cannot be read fails the write itself; the digest then
        // stays invalid and no attempt can count.
        (void)package::DigestFileRange(pstReq->pszFile, pstReq->ulFileOffset, pstReq->ulLength,
                                       &stOwnDigest);
        pstDigest = &stOwnDigest;
    }

    if (pstPlan->bNor) {
        ReportCommand(&pstPlan->stWrite);
        int iRet = RunWithRetries(pstReq, pstPlan, pstDigest, pstCheck);
        if (iRet != 0) {
            return iRet == UPDATE_PACKAGE_CHANGED ? iRet : -1;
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

    if (pstPlan->bHasErase && pstPlan->bHasWrite) {
        int iChanged = RecheckRange(pstReq, pstCheck);
        if (iChanged != 0) {
            return iChanged;
        }
    }

    if (pstPlan->bHasErase) {
        int iRet = RunErase(pstPlan);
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
        int iRet = RunWithRetries(pstReq, pstPlan, pstDigest, pstCheck);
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
