// The slave board's kernel, program and boot loader, written after the
// master's images of a pass from the same package, on boards whose partition
// map has partitions for them.

#include "base/report.h"
#include "install/install.h"

namespace {

using SlaveImage = InstallWrite;

const SlaveImage &g_stSlaveKernel = g_astInstallWrites[INSTALL_WRITE_SLAVE_KERNEL];
const SlaveImage &g_stSlaveProgram = g_astInstallWrites[INSTALL_WRITE_SLAVE_PROGRAM];
const SlaveImage &g_stSlaveUboot = g_astInstallWrites[INSTALL_WRITE_SLAVE_UBOOT];

const SubImageEntry g_stNoEntry = {};

uint32_t PartitionSize(const FlashProfile *pstProfile, int iPosition)
{
    return pstProfile->PartitionMap != nullptr ? pstProfile->PartitionMap[iPosition].Size : 0;
}

bool Selected(const InstallEnv *pstEnv, const InstallContext *pstCtx, const SlaveImage &stImage)
{
    return (pstCtx->ulFlags & stImage.ulSelect) != 0 &&
           PartitionSize(pstEnv->pstProfile, stImage.iPosition) != 0;
}

int WriteSlave(const InstallEnv *pstEnv, const InstallContext *pstCtx, const SlaveImage &stImage)
{
    const FlashProfile *pstProfile = pstEnv->pstProfile;
    const ProfileSlot &stPair = pstProfile->Slots[stImage.iPair];
    const SubImageEntry *pstEntry = &g_stNoEntry;
    const RangeDigest *pstDigest = nullptr;
    if (stPair.Device != nullptr && stPair.Slot >= 0) {
        pstEntry = UPDATE_GetSubImage(*pstCtx->pstFileStruct, static_cast<uint32_t>(stPair.Slot));
        pstDigest = pstCtx->pstFileStruct->digest(static_cast<uint32_t>(stPair.Slot));
    }
    UPDATE_REPORT_LOG("read FileName:%.128s, FileLength:%d, FileOffset: %d, FlashOffset:%d\n",
                      pstEntry->FileName, static_cast<int>(pstEntry->FileLength),
                      static_cast<int>(pstEntry->FileOffset),
                      static_cast<int>(pstEntry->FlashOffset));
    return pstEnv->pstOps->pfnWritePartition(
        stPair.Device, pstCtx->pszBinFile, PartitionSize(pstProfile, stImage.iPosition),
        pstProfile->FlashKind, pstEntry->FileOffset, pstEntry->FileLength, pstEntry->FlashOffset,
        pstDigest);
}

}  // namespace

int UPDATE_WriteSlaveImagesAt(const InstallEnv *pstEnv, const InstallContext *pstCtx)
{
    const InstallOps *pstOps = pstEnv->pstOps;

    if (Selected(pstEnv, pstCtx, g_stSlaveKernel)) {
        UPDATE_REPORT("update slave uImage......\n");
        int iRet = WriteSlave(pstEnv, pstCtx, g_stSlaveKernel);
        if (iRet != 0) {
            UPDATE_REPORT_LOG("update slave uImage failed.\n");
            return iRet;
        }
    }
    pstOps->pfnSetRate(90);

    if (Selected(pstEnv, pstCtx, g_stSlaveProgram)) {
        UPDATE_REPORT("update slave program......\n");
        int iRet = WriteSlave(pstEnv, pstCtx, g_stSlaveProgram);
        if (iRet != 0) {
            UPDATE_REPORT_LOG("update slave program failed.\n");
            return iRet;
        }
    }
    pstOps->pfnSetRate(95);

    if (Selected(pstEnv, pstCtx, g_stSlaveUboot)) {
        UPDATE_REPORT("loading slave u-boot.bin....\n");
        int iRet = WriteSlave(pstEnv, pstCtx, g_stSlaveUboot);
        if (iRet != 0) {
            UPDATE_REPORT_LOG("update uboot failed.\n");
            return iRet;
        }
    }
    return 0;
}
