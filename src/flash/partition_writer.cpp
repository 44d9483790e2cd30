// The partition writers of the running device: the board's profile, the
// kernel's root file system, the fixed tool paths.

#include "flash/partition_writer.h"

#include "version/identity.h"

void flash::ProbeRootfs(RootfsState *pstRootfs)
{
    pstRootfs->bYaffs2 = FUNC_IsRootfsYaffs2() == 0;
    pstRootfs->bJffs2 = FUNC_IsRootfsJffs2() == 0;
    pstRootfs->bSquashfs = FUNC_IsRootfsSquashfs() == 0;
}

namespace {

int WriteWith(int iWriter, const FlashProfile *pstProfile, const FlashWriteRequest *pstReq)
{
    RootfsState stRootfs = {false, false, false};
    if (iWriter == WRITER_PACKAGE) {
        // Probed on every call: the writers keep no state.
        flash::ProbeRootfs(&stRootfs);
    }
    WritePlan stPlan;
    if (flash::PlanWrite(iWriter, pstReq, pstProfile, &stRootfs, &stPlan) != 0) {
        return -1;
    }
    return flash::RunWritePlan(pstReq, &stPlan);
}

}  // namespace

int FUNC_WritePartition(const FlashProfile *pstProfile, const char *pszDevice, const char *pszFile,
                        uint32_t ulPartSize, uint32_t ulFlashKind, uint32_t ulFileOffset,
                        uint32_t ulLength, uint32_t ulFlashOffset, const RangeDigest *pstDigest)
{
    FlashWriteRequest stReq = {pszDevice, pszFile,  ulPartSize,    ulFlashKind,
                               ulFileOffset, ulLength, ulFlashOffset, pstDigest};
    return WriteWith(WRITER_PACKAGE, pstProfile, &stReq);
}

int FUNC_WriteImage(const FlashProfile *pstProfile, const char *pszDevice, const char *pszFile,
                    uint32_t ulPartSize, uint32_t ulFlashKind, uint32_t ulFileOffset,
                    uint32_t ulLength, uint32_t ulFlashOffset)
{
    FlashWriteRequest stReq = {pszDevice, pszFile,  ulPartSize,    ulFlashKind,
                               ulFileOffset, ulLength, ulFlashOffset, nullptr};
    return WriteWith(WRITER_IMAGE, pstProfile, &stReq);
}

int flash::CheckWrittenPartition(const FlashProfile *pstProfile, const char *pszDevice,
                                 const char *pszFile, uint32_t ulPartSize, uint32_t ulFlashKind,
                                 uint32_t ulFileOffset, uint32_t ulLength, uint32_t ulFlashOffset,
                                 const RangeDigest *pstDigest)
{
    FlashWriteRequest stReq = {pszDevice, pszFile,  ulPartSize,    ulFlashKind,
                               ulFileOffset, ulLength, ulFlashOffset, pstDigest};
    RootfsState stRootfs = {false, false, false};
    flash::ProbeRootfs(&stRootfs);
    WritePlan stPlan;
    if (flash::PlanWrite(WRITER_PACKAGE, &stReq, pstProfile, &stRootfs, &stPlan) != 0) {
        return -1;
    }
    // A write that puts nothing of the package into flash leaves nothing to
    // compare.
    if (!stPlan.bHasWrite || stPlan.iVerify == VERIFY_NONE) {
        return 0;
    }
    return flash::VerifyWrite(&stReq, &stPlan, pstDigest);
}

void FUNC_UnlockFlash(const FlashProfile *pstProfile)
{
    if (pstProfile == nullptr) {
        return;
    }
    FUNC_UnlockFlashAt(WRITER_NOR_CHIP, pstProfile->FlashKind);
}
