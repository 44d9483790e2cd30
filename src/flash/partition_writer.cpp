// The partition writers of the running device: the board's profile, the
// kernel's root file system, the fixed tool paths.

#include "flash/partition_writer.h"

#include "version/identity.h"

// Gathers what a write depends on, has flash::PlanWrite decide the commands and gives the plan to
// flash::RunWritePlan. Both public writers pack their arguments into a request and meet in
// WriteWith, differing in writer kind and digest.
void flash::ProbeRootfs(RootfsState *pstRootfs)
{
    // The probes answer 0 for a match, so the comparison turns that into true.
    pstRootfs->bYaffs2 = FUNC_IsRootfsYaffs2() == 0;
    pstRootfs->bJffs2 = FUNC_IsRootfsJffs2() == 0;
    pstRootfs->bSquashfs = FUNC_IsRootfsSquashfs() == 0;
}

namespace {

// The plan of a request for a writer, with the root file system probed
// anew for the package writer: the writers keep no state.
int Plan(int iWriter, const FlashWriteRequest *pstReq, WritePlan *pstPlan)
{
    RootfsState stRootfs = {false, false, false};
    if (iWriter == WRITER_PACKAGE) {
        flash::ProbeRootfs(&stRootfs);
    }
    return flash::PlanWrite(iWriter, pstReq, &stRootfs, pstPlan);
}

int WriteWith(int iWriter, const FlashWriteRequest *pstReq)
{
    WritePlan stPlan;
    if (Plan(iWriter, pstReq, &stPlan) != 0) {
        return -1;
    }
    return flash::RunWritePlan(pstReq, &stPlan);
}

}  // namespace

int FUNC_WritePartition(const FlashWriteRequest *pstReq)
{
    return WriteWith(WRITER_PACKAGE, pstReq);
}

int FUNC_WriteImage(const FlashWriteRequest *pstReq)
{
    return WriteWith(WRITER_IMAGE, pstReq);
}

int flash::CheckWrittenPartition(const FlashWriteRequest *pstReq)
{
    WritePlan stPlan;
    if (Plan(WRITER_PACKAGE, pstReq, &stPlan) != 0) {
        return -1;
    }
    // A write that puts nothing of the package into flash leaves nothing to
    // compare.
    if (!stPlan.bHasWrite || stPlan.iVerify == VERIFY_NONE) {
        return 0;
    }
    return flash::VerifyWrite(pstReq, &stPlan, pstReq->pstDigest);
}

void FUNC_UnlockFlash(const FlashProfile *pstProfile)
{
    // Without a profile there is no flash kind to test, so the chip is not opened.
    if (pstProfile == nullptr) {
        return;
    }
    FUNC_UnlockFlashAt(WRITER_NOR_CHIP, pstProfile->FlashKind);
}
