// The partition writes of an installation pass as one table, and the loop
// that makes them: the master board's images, then the slave board's.

#define REPORT_MODULE "update_comm"
#include "base/report.h"
#include "base/text.h"
#include "install/boot_guard.h"
#include "install/install.h"
#include "package/sub_image.h"

// A failed web/activex or configuration write does not stop the pass: the
// device still boots without them, and the writes after them are still
// made. But the pass is no success: the first such failure is what it
// returns once its writes are done. A failed kernel, program, tv
// configuration or boot loader write stops the pass at once.
constexpr InstallWrite g_astInstallWrites[INSTALL_WRITE_COUNT] = {
    {.eComponent = COMP_UIMAGE,
     .ulSelect = COMP_UIMAGE,
     .bRemountFirst = false,
     .pszAnnounce = "update uImage......\n",
     .iEntrySink = REPORT_BOTH,
     .eOnFailure = INSTALL_STOP,
     .pszFailed = "update uImage failed.\n",
     .uiRateAfter = 60},
    {.eComponent = COMP_PROGRAM,
     .ulSelect = COMP_PROGRAM,
     .bRemountFirst = false,
     .pszAnnounce = "update program......\n",
     .iEntrySink = REPORT_LOG_ONLY,
     .eOnFailure = INSTALL_STOP,
     .pszFailed = "update program failed.\n",
     .uiRateAfter = 65},
    {.eComponent = COMP_TVCONFIG,
     .ulSelect = COMP_TVCONFIG,
     .bRemountFirst = false,
     .pszAnnounce = "update tvconfig......\n",
     .iEntrySink = REPORT_LOG_ONLY,
     .eOnFailure = INSTALL_STOP,
     .pszFailed = "update tvconfig failed.\n",
     .uiRateAfter = 70},
    {.eComponent = COMP_ACTIVEX,
     .ulSelect = COMP_ACTIVEX,
     .bRemountFirst = false,
     .pszAnnounce = "update web oem activex & logo......\n",
     .iEntrySink = REPORT_LOG_ONLY,
     .eOnFailure = INSTALL_DEFER,
     .pszFailed = nullptr,
     .uiRateAfter = 80},
    {.eComponent = COMP_UBOOT,
     .ulSelect = COMP_UBOOT,
     .bRemountFirst = false,
     .pszAnnounce = "loading u-boot.bin....\n",
     .iEntrySink = REPORT_LOG_ONLY,
     .eOnFailure = INSTALL_STOP,
     .pszFailed = "update uboot failed.\n",
     .uiRateAfter = 85},
    {.eComponent = COMP_CONFIG,
     .ulSelect = COMP_CONFIG,
     .bRemountFirst = true,
     .pszAnnounce = "loading config....\n",
     .iEntrySink = REPORT_LOG_ONLY,
     .eOnFailure = INSTALL_DEFER,
     .pszFailed = nullptr,
     .uiRateAfter = 0},
    // A pass for the master's kernel, program or boot loader also updates
    // the slave board's counterpart.
    {.eComponent = COMP_UIMAGE_SLAVE,
     .ulSelect = COMP_UIMAGE | COMP_UIMAGE_SLAVE,
     .bRemountFirst = false,
     .pszAnnounce = "update slave uImage......\n",
     .iEntrySink = REPORT_LOG_ONLY,
     .eOnFailure = INSTALL_STOP,
     .pszFailed = "update slave uImage failed.\n",
     .uiRateAfter = 90},
    {.eComponent = COMP_PROGRAM_SLAVE,
     .ulSelect = COMP_PROGRAM | COMP_PROGRAM_SLAVE,
     .bRemountFirst = false,
     .pszAnnounce = "update slave program......\n",
     .iEntrySink = REPORT_LOG_ONLY,
     .eOnFailure = INSTALL_STOP,
     .pszFailed = "update slave program failed.\n",
     .uiRateAfter = 95},
    {.eComponent = COMP_UBOOT_SLAVE,
     .ulSelect = COMP_UBOOT | COMP_UBOOT_SLAVE,
     .bRemountFirst = false,
     .pszAnnounce = "loading slave u-boot.bin....\n",
     .iEntrySink = REPORT_LOG_ONLY,
     .eOnFailure = INSTALL_STOP,
     .pszFailed = "update uboot failed.\n",
     .uiRateAfter = 0},
};

namespace {

// A component with a partition that had no write would never be written.
static_assert(component::HasRowEach(
                  g_astInstallWrites, [](const InstallWrite &stRow) { return stRow.eComponent; },
                  [](const Component &stComp) { return stComp.ePair != PAIR_NONE; }),
              "every component with a partition has its write");

// The master board's writes come first, then the slave board's.
constexpr bool SlavesLast()
{
    for (size_t i = 0; i < INSTALL_WRITE_COUNT; ++i) {
        if (component::ByBit(g_astInstallWrites[i].eComponent)->bSlave !=
            (i >= static_cast<size_t>(INSTALL_WRITE_FIRST_SLAVE))) {
            return false;
        }
    }
    return true;
}
static_assert(SlavesLast(), "the slave images' writes are the last rows");

const SubImageEntry g_stNoEntry = {};

// The size of the row's partition on this board; 0 without a map.
uint32_t PartitionSize(const FlashProfile *pstProfile, const InstallWrite &stRow)
{
    const PartitionEntry *pstPart =
        install::MapEntry(pstProfile, install::WriteComponent(stRow).ePosition);
    return pstPart != nullptr ? pstPart->Size : 0;
}

// The row's (slot, device) pair on this board.
const ProfileSlot &RowPair(const FlashProfile *pstProfile, const InstallWrite &stRow)
{
    return pstProfile->Slots[install::WriteComponent(stRow).ePair];
}

// The configuration partition is mounted on /var/runtime: make it read-only
// before it is erased beneath it.
void RemountConfig(const InstallEnv *pstEnv)
{
    UPDATE_REPORT("remount config mtd as read-only\n");
    int iKind = pstEnv->pstOps->pfnRootfsKind();
    if (iKind == ROOTFS_YAFFS2) {
        (void)pstEnv->pstOps->pfnSystemCmd(
            "mount -o remount,ro -t yaffs2 /dev/mtdblock3 /var/runtime");
    } else if (iKind == ROOTFS_JFFS2 || iKind == ROOTFS_SQUASHFS) {
        (void)pstEnv->pstOps->pfnSystemCmd(
            "mount -o remount,ro -t jffs2 /dev/mtdblock3 /var/runtime");
    } else {
        UPDATE_REPORT("remount nothing\n");
    }
}

// Before the first erase of a boot partition in a pass the boot loader is
// told that an update is under way, naming every boot partition the pass
// rewrites, so that a board cut off anywhere in them boots its recovery
// path. A failure to tell it is reported and the update goes on, as it did
// before there was a state.
void MarkUpdateState(const InstallEnv *pstEnv, const InstallContext *pstCtx)
{
    const uint32_t ulPass = install::PassGuarded(pstEnv, *pstCtx->pstFileStruct, pstCtx->ulFlags);
    const uint32_t ulNew = ulPass & ~install::GuardStateMarked(pstCtx->pstGuard);
    if (ulNew == 0) {
        return;
    }
    install::GuardMarkState(pstCtx->pstGuard, ulNew);
    char szWords[GUARD_TEXT_SIZE];
    install::ComponentWords(ulPass, szWords, sizeof(szWords));
    (void)pstEnv->pstOps->pfnChangeUpdateState(pstEnv->pstProfile, szWords, "");
}

// The write of one row: the entry at the slot of its pair (an empty entry
// when the board has no such pair) with the digest the pass's check took of
// it, to the pair's device. A failure goes into *pstFailure with that device.
int WriteRow(const InstallEnv *pstEnv, const InstallContext *pstCtx, const InstallWrite &stRow,
             Failure *pstFailure)
{
    const FlashProfile *pstProfile = pstEnv->pstProfile;
    const RangeDigest *pstDigest = nullptr;
    const SubImageEntry *pstEntry =
        install::RowEntry(pstProfile, *pstCtx->pstFileStruct, stRow, &pstDigest);
    char szName[text::EscapedSize(sizeof(pstEntry->FileName))];
    (void)text::Escape(szName, sizeof(szName), pstEntry->FileName, sizeof(pstEntry->FileName));

    // A partition the board boots from is marked before its erase: from
    // then on until its read-back a failed run must not restart the board.
    const uint32_t ulGuarded = stRow.eComponent & install::BootCritical(pstProfile);
    const bool bGuard = ulGuarded != 0 && package::SubImagePresent(pstEntry);
    if (bGuard) {
        MarkUpdateState(pstEnv, pstCtx);
        install::GuardBegin(pstCtx->pstGuard, ulGuarded);
    }
    UPDATE_REPORT_TO(stRow.iEntrySink,
                     "read FileName:%s, FileLength:%d, FileOffset: %d, FlashOffset:%d\n",
                     szName, static_cast<int>(pstEntry->FileLength),
                     static_cast<int>(pstEntry->FileOffset),
                     static_cast<int>(pstEntry->FlashOffset));
    const FlashWriteRequest stReq =
        install::RowRequest(pstProfile, stRow, pstEntry, pstCtx->pszBinFile, pstDigest);
    int iRet = pstEnv->pstOps->pfnWritePartition(&stReq);
    if (bGuard && iRet == 0) {
        install::GuardWritten(pstCtx->pstGuard, ulGuarded);
    }
    if (iRet != 0) {
        (void)failure::FailOn(pstFailure, iRet, stReq.pszDevice, "the %s write failed",
                              install::WriteComponent(stRow).pszWriteName);
    }
    return iRet;
}

}  // namespace

bool install::RowSelected(const FlashProfile *pstProfile, uint32_t ulFlags,
                          const InstallWrite &stRow)
{
    return (ulFlags & stRow.ulSelect) != 0 &&
           (!install::WriteComponent(stRow).bSlave || PartitionSize(pstProfile, stRow) != 0);
}

const SubImageEntry *install::RowEntry(const FlashProfile *pstProfile,
                                       const UniqueFileStruct &stTable, const InstallWrite &stRow,
                                       const RangeDigest **ppstDigest)
{
    const ProfileSlot &stPair = RowPair(pstProfile, stRow);
    *ppstDigest = nullptr;
    if (!board_profile::HasPair(stPair)) {
        return &g_stNoEntry;
    }
    *ppstDigest = stTable.digest(static_cast<uint32_t>(stPair.Slot));
    return package::GetSubImage(stTable, static_cast<uint32_t>(stPair.Slot));
}

FlashWriteRequest install::RowRequest(const FlashProfile *pstProfile, const InstallWrite &stRow,
                                     const SubImageEntry *pstEntry, const char *pszFile,
                                     const RangeDigest *pstDigest)
{
    return FlashWriteRequest{
        .pstProfile = pstProfile,
        .pszDevice = RowPair(pstProfile, stRow).Device,
        .pstPart = install::MapEntry(pstProfile, install::WriteComponent(stRow).ePosition),
        .pszFile = pszFile,
        .ulFileOffset = pstEntry->FileOffset,
        .ulLength = pstEntry->FileLength,
        .ulFlashOffset = pstEntry->FlashOffset,
        .pstDigest = pstDigest,
    };
}

const PartitionEntry *install::MapEntry(const FlashProfile *pstProfile, int iPosition)
{
    return pstProfile->PartitionMap != nullptr ? &pstProfile->PartitionMap[iPosition] : nullptr;
}

int install::RunPassWrites(const InstallEnv *pstEnv, const InstallContext *pstCtx,
                           const InstallWrite *pstRows, int iRows, Failure *pstDeferred)
{
    for (int i = 0; i < iRows; ++i) {
        const InstallWrite &stRow = pstRows[i];
        if (install::RowSelected(pstEnv->pstProfile, pstCtx->ulFlags, stRow)) {
            if (stRow.bRemountFirst) {
                RemountConfig(pstEnv);
            }
            UPDATE_REPORT("%s", stRow.pszAnnounce);
            Failure stWrite = {};
            int iRet = WriteRow(pstEnv, pstCtx, stRow, &stWrite);
            // A package found changed stops every write after it, whatever
            // the row would do with a failure of its own.
            const bool bStop = iRet == UPDATE_PACKAGE_CHANGED ||
                               (iRet != 0 && stRow.eOnFailure == INSTALL_STOP);
            if (bStop) {
                if (iRet != UPDATE_PACKAGE_CHANGED) {
                    UPDATE_REPORT_LOG("%s", stRow.pszFailed);
                }
                failure::Gather(pstCtx->pstFailure, stWrite);
                return iRet;
            }
            failure::Gather(pstDeferred, stWrite);
        }
        if (stRow.uiRateAfter != 0) {
            pstEnv->pstOps->pfnSetRate(stRow.uiRateAfter);
        }
    }
    return 0;
}

int install::CheckWrittenPartitions(const InstallEnv *pstEnv, const InstallContext *pstCtx,
                                    const InstallPass *pstPasses, int iPasses)
{
    const FlashProfile *pstProfile = pstEnv->pstProfile;
    InstallContext stPass = *pstCtx;
    uint32_t ulChecked = 0; // rows, by index: each partition is read once
    for (int p = 0; p < iPasses; ++p) {
        stPass.ulFlags = install::PassFlags(pstPasses[p].ulFlags, pstCtx->pstRequest->UpdateType,
                                            pstProfile->SupportMask);
        for (int i = 0; i < INSTALL_WRITE_COUNT; ++i) {
            const InstallWrite &stRow = g_astInstallWrites[i];
            if ((ulChecked & (1u << i)) != 0 ||
                !install::RowSelected(pstProfile, stPass.ulFlags, stRow)) {
                continue;
            }
            ulChecked |= 1u << i;
            const RangeDigest *pstDigest = nullptr;
            const SubImageEntry *pstEntry =
                install::RowEntry(pstProfile, *pstCtx->pstFileStruct, stRow, &pstDigest);
            // What only erases (the configuration) or writes nothing (an
            // empty slot) leaves no bytes of the package to compare.
            const FlashWriteRequest stReq =
                install::RowRequest(pstProfile, stRow, pstEntry, pstCtx->pszBinFile, pstDigest);
            if (flash::WriteEffect(WRITER_PACKAGE, &stReq) != WRITE_LANDS) {
                continue;
            }
            if (pstEnv->pstOps->pfnCheckPartition(&stReq) != 0) {
                return UPDATE_REPORT_FAILURE_ON(
                    pstCtx->pstFailure, -1, stReq.pszDevice,
                    "update check flash failed: the %s partition (mtd:%s) no longer "
                    "holds what was written.\n",
                    install::WriteComponent(stRow).pszWriteName,
                    stReq.pszDevice != nullptr ? stReq.pszDevice : "(none)");
            }
        }
    }
    return 0;
}

uint32_t install::PassGuarded(const InstallEnv *pstEnv, const UniqueFileStruct &stTable,
                              uint32_t ulFlags)
{
    const FlashProfile *pstProfile = pstEnv->pstProfile;
    const uint32_t ulCritical = install::BootCritical(pstProfile);
    uint32_t ulGuarded = 0;
    for (const InstallWrite &stRow : g_astInstallWrites) {
        const uint32_t ulComponent = stRow.eComponent & ulCritical;
        if (ulComponent == 0 || !install::RowSelected(pstProfile, ulFlags, stRow)) {
            continue;
        }
        const RangeDigest *pstDigest = nullptr;
        if (package::SubImagePresent(install::RowEntry(pstProfile, stTable, stRow, &pstDigest))) {
            ulGuarded |= ulComponent;
        }
    }
    return ulGuarded;
}
