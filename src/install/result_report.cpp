/*
 * Prints success lines from the request's bits alone, not from what was written. A request with
 * the hand-over bit prints nothing. A selection matching the board's whole supported group gets
 * one line, others a line per named bit.
 */
#include "install/result_report.h"

#include "base/report.h"
#include "flash/board_profile.h"

namespace {

// Component names by bit number; bit 6 (hand-over) has none, and nothing
// above bit 10 is reported.
const char *const g_apszComponentNames[] = {
    "uImage", "program", "uboot", "config", "bootlogo", "activex",
    nullptr,  "oem",     "slave_uboot", "slave_kernel", "slave_program",
};

void ReportEach(uint32_t ulUpdateType)
{
    const unsigned int uiNames = sizeof(g_apszComponentNames) / sizeof(g_apszComponentNames[0]);
    for (unsigned int uiBit = 0; uiBit < uiNames; ++uiBit) {
        if ((ulUpdateType & (1u << uiBit)) != 0 && g_apszComponentNames[uiBit] != nullptr) {
            UPDATE_REPORT("update %s success!\n", g_apszComponentNames[uiBit]);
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
    // Bits outside COMP_ALL are masked off: they neither prevent this line nor get one of their
    // own.
    if (((ulSupportMask ^ ulUpdateType) & COMP_ALL) == 0) {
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
