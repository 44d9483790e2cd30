/*
 * Runs ShowResultFor over a table of update types and support masks and compares everything it
 * prints on stdout with the exact text expected. Each request is zeroed except for its type, so a
 * row depends on nothing but that type and the mask.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "install/result_report.h"
#include "support/components.h"
#include "support/stdout_capture.h"

namespace {

TEST(ResultReportTest, LinesOfEachSelection)
{
    // The first rows turn on how selection and mask meet: kAllWithoutOem gives the single "all"
    // line on a board without OEM, but three component lines on kBoardMaster, whose OEM member is
    // not selected.
    struct Case {
        uint32_t ulUpdateType;
        uint32_t ulSupportMask;
        const char *pszConsole;
    } astCases[] = {
        // The board's members of the group, and nothing but them.
        {COMP_ALL, kBoardMaster, "update all success!\n"},
        {kAllWithoutOem, kBoardWithoutOem, "update all success!\n"},
        {COMP_ALL | COMP_UBOOT | COMP_PROGRAM_SLAVE, kBoardWithSlave, "update all success!\n"},
        {COMP_UBOOT | COMP_CONFIG, kBoardMaster, "update uboot success!\nupdate config success!\n"},
        {kAllWithoutOem, kBoardMaster,
         "update uImage success!\nupdate program success!\nupdate activex success!\n"},
        {COMP_UIMAGE | COMP_LOGO | COMP_OEM | kSlaveComponents, kBoardWithSlave,
         "update uImage success!\nupdate bootlogo success!\nupdate oem success!\n"
         "update slave_uboot success!\nupdate slave_kernel success!\nupdate slave_program "
         "success!\n"},
        {COMP_TVCONFIG, kBoardMaster, ""},
        // A run that could hand over was reported by the package's updater.
        {kAllHandedOver, kBoardMaster, ""},
        {COMP_HANDOVER | COMP_UBOOT, kBoardMaster, ""},
    };
    for (const Case &c : astCases) {
        UpdateRequest stRequest;
        memset(&stRequest, 0, sizeof(stRequest));
        // The cast keeps 16 bits, so a component bit above 0x8000 would vanish here.
        stRequest.UpdateType = static_cast<uint16_t>(c.ulUpdateType);
        StdoutCapture capture;
        install::ShowResultFor(&stRequest, c.ulSupportMask);
        EXPECT_EQ(capture.Finish(), c.pszConsole) << std::hex << c.ulUpdateType;
    }
}

} // namespace
