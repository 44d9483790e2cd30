#include "install/result_report.h"

#include "base/component.h"
#include "base/report.h"
#include "flash/board_profile.h"

namespace {

// In bit order; the hand-over bit and the tv configuration have no name in
// the report.
void ReportEach(uint32_t ulUpdateType)
{
    for (const Component &stComp : g_astComponents) {
        if ((ulUpdateType & stComp.eBit) != 0 && stComp.pszReportName != nullptr) {
            UPDATE_REPORT("update %s success!\n", stComp.pszReportName);
        }
    }
}

} // namespace

void install::ShowResultFor(const UpdateRequest *pstRequest, uint32_t ulSupportMask)
{
    uint32_t ulUpdateType = pstRequest->UpdateType;
    if ((ulUpdateType & COMP_HANDOVER) != 0) {
        return;
    }
    if (component::SelectsAllGroup(ulUpdateType, ulSupportMask)) {
        UPDATE_REPORT("update all success!\n");
        return;
    }
    ReportEach(ulUpdateType);
}

void UPDATE_ShowResult(const FlashProfile *pstProfile, const UpdateRequest *pstRequest)
{
    // Without a profile there is no support mask to compare with, so even a full selection is
    // listed by component.
    if (pstProfile == nullptr) {
        if ((pstRequest->UpdateType & COMP_HANDOVER) == 0) {
            ReportEach(pstRequest->UpdateType);
        }
        return;
    }
    install::ShowResultFor(pstRequest, pstProfile->SupportMask);
}
