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

uint32_t install::CheckPassWrites(const FlashProfile *pstProfile, const UniqueFileStruct &stTable,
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
        const SubImageEntry *pstEntry = profile::PairSubImage(pstProfile, stTable, stWrite.iPair, 0);
        if (pstEntry == nullptr) {
            continue;
        }
        // The configuration partition is only erased: its range is never
        // used, and erasing it is what the request asks for.
        if (stWrite.iPair == PAIR_CONFIG) {
            ++*pulInstalls;
            continue;
        }
        if (!package::SubImagePresent(pstEntry)) {
            continue;
        }
        char szWhy[256];
        if (flash::CheckRange(pstPart, pstProfile->FlashKind, pstEntry->FileLength,
                              pstEntry->FlashOffset, szWhy, sizeof(szWhy)) != 0) {
            ++ulFaults;
            if (pfnFault != nullptr) {
                char szText[384];
                (void)text::Format(szText, sizeof(szText), "%s image: %s", stWrite.pszName,
                                   szWhy);
                pfnFault(szText, pvCtx);
            }
            continue;
        }
        ++*pulInstalls;
    }
    if ((ulFlags & (COMP_OEM | COMP_LOGO)) != 0 && (ulFlags & COMP_UBOOT) == 0) {
        const SubImageEntry *pstCustom =
            profile::PairSubImage(pstProfile, stTable, PAIR_ACTIVEX, SLOT_CUSTOM_AFTER_ACTIVEX);
        if (package::SubImagePresent(pstCustom)) {
            ++*pulInstalls;
        }
    }
    return ulFaults;
}
