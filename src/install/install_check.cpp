// What the passes of a request would write, looked at before any of them
// runs: every sub-image must fit the partition of the component it names,
// and a request must leave something installed.

#define REPORT_MODULE "update_comm"
#include "install/install.h"

#include "base/report.h"
#include "base/text.h"
#include "flash/partition_writer.h"

uint32_t install::CheckPassWrites(const FlashProfile *pstProfile, const UniqueFileStruct &stTable,
                                  uint32_t ulFlags, InstallFaultFn pfnFault, void *pvCtx,
                                  uint32_t *pulInstalls)
{
    uint32_t ulFaults = 0;
    for (const InstallWrite &stWrite : g_astInstallWrites) {
        // The rows the pass writes, each with its entry, as the pass takes
        // them.
        if (!install::RowSelected(pstProfile, ulFlags, stWrite)) {
            continue;
        }
        const RangeDigest *pstDigest = nullptr;
        const SubImageEntry *pstEntry = install::RowEntry(pstProfile, stTable, stWrite, &pstDigest);
        // The pass's own rule for this write: the configuration is only
        // erased, an empty slot (or one the board has no pair for) writes
        // nothing.
        const FlashWriteRequest stReq =
            install::RowRequest(pstProfile, stWrite, pstEntry, nullptr, pstDigest);
        if (flash::WriteEffect(WRITER_PACKAGE, &stReq) == WRITE_NOTHING) {
            continue;
        }
        Failure stFailure = {};
        if (flash::CheckWriteFits(WRITER_PACKAGE, &stReq, &stFailure) != 0) {
            ++ulFaults;
            if (pfnFault != nullptr) {
                char szText[384];
                (void)text::Format(szText, sizeof(szText), "%s image: %s",
                                   install::WriteComponent(stWrite).pszWriteName,
                                   stFailure.szText);
                pfnFault(szText, pvCtx);
            }
            continue;
        }
        ++*pulInstalls;
    }
    if ((ulFlags & component::BitsWhere(&Component::bCustomisation)) != 0 &&
        component::PassLoadsCustomisation(ulFlags)) {
        const SubImageEntry *pstCustom =
            board_profile::PairSubImage(pstProfile, stTable, PAIR_ACTIVEX, SLOT_CUSTOM_AFTER_ACTIVEX);
        if (package::SubImagePresent(pstCustom)) {
            ++*pulInstalls;
        }
    }
    return ulFaults;
}

namespace {

// Each fault is reported; the request's failure keeps the first.
void ReportWriteFault(const char *pszText, void *pvFailure)
{
    (void)UPDATE_REPORT_FAILURE(static_cast<Failure *>(pvFailure), -1, "update refused: %s.\n",
                                pszText);
}

} // namespace

int install::CheckRequestWrites(const FlashProfile *pstProfile, uint32_t ulUpdateType,
                                const UniqueFileStruct &stTable, Failure *pstFailure)
{
    if (pstProfile == nullptr) {
        failure::GatherCode(pstFailure, -1);
        return -1;
    }
    InstallPass astPasses[INSTALL_MAX_PASSES];
    int iPasses = install::PlanPasses(ulUpdateType, pstProfile->SupportMask, astPasses);
    uint32_t ulFaults = 0;
    uint32_t ulInstalls = 0;
    for (int i = 0; i < iPasses; ++i) {
        uint32_t ulFlags =
            install::PassFlags(astPasses[i].ulFlags, ulUpdateType, pstProfile->SupportMask);
        ulFaults += install::CheckPassWrites(pstProfile, stTable, ulFlags, ReportWriteFault,
                                             pstFailure, &ulInstalls);
    }
    if (ulFaults != 0) {
        return UPDATE_REPORT_FAILURE(
            pstFailure, -1, "package does not fit the partitions of this board, nothing written.\n");
    }
    if (ulInstalls == 0) {
        return UPDATE_REPORT_FAILURE(pstFailure, -1,
                                     "nothing to install: the package has no image of the "
                                     "selected components for this board.\n");
    }
    return 0;
}
