// What the passes of a request would write, looked at before any of them
// runs: every sub-image must fit the partition of the component it names,
// and a request must leave something installed.

#include "install/install.h"

#include "base/text.h"
#include "flash/partition_writer.h"

namespace {

const PartitionEntry *MapEntry(const FlashProfile *pstProfile, int iPosition)
{
    return pstProfile->PartitionMap != nullptr ? &pstProfile->PartitionMap[iPosition] : nullptr;
}

} // namespace

uint32_t UPDATE_CheckPassWrites(const FlashProfile *pstProfile, const UniqueFileStruct &stTable,
                                uint32_t ulFlags, InstallFaultFn pfnFault, void *pvCtx,
                                uint32_t *pulInstalls)
{
    uint32_t ulFaults = 0;
    for (const InstallWrite &stWrite : g_astInstallWrites) {
        if ((ulFlags & stWrite.ulSelect) == 0) {
            continue;
        }
        const PartitionEntry *pstPart = MapEntry(pstProfile, stWrite.iPosition);
        if (stWrite.bSlave && (pstPart == nullptr || pstPart->Size == 0)) {
            continue;
        }
        const SubImageEntry *pstEntry = FUNC_PairSubImage(pstProfile, stTable, stWrite.iPair, 0);
        if (pstEntry == nullptr) {
            continue;
        }
        // The configuration partition is only erased: its range is never
        // used, and erasing it is what the request asks for.
        if (stWrite.iPair == PAIR_CONFIG) {
            ++*pulInstalls;
            continue;
        }
        if (!UPDATE_SubImagePresent(pstEntry)) {
            continue;
        }
        char szWhy[256];
        if (FUNC_CheckFlashRange(pstPart, pstProfile->FlashKind, pstEntry->FileLength,
                                 pstEntry->FlashOffset, szWhy, sizeof(szWhy)) != 0) {
            ++ulFaults;
            if (pfnFault != nullptr) {
                char szText[384];
                (void)FUNC_FormatText(szText, sizeof(szText), "%s image: %s", stWrite.pszName,
                                      szWhy);
                pfnFault(szText, pvCtx);
            }
            continue;
        }
        ++*pulInstalls;
    }
    if ((ulFlags & (COMP_OEM | COMP_LOGO)) != 0 && (ulFlags & COMP_UBOOT) == 0) {
        const SubImageEntry *pstCustom =
            FUNC_PairSubImage(pstProfile, stTable, PAIR_ACTIVEX, SLOT_CUSTOM_AFTER_ACTIVEX);
        if (UPDATE_SubImagePresent(pstCustom)) {
            ++*pulInstalls;
        }
    }
    return ulFaults;
}
