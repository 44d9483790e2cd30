#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "install/result_report.h"
#include "support/stdout_capture.h"

namespace {

TEST(ResultReportTest, LinesOfEachSelection)
{
    struct Case {
        uint32_t ulUpdateType;
        uint32_t ulSupportMask;
        const char *pszConsole;
    } astCases[] = {
        // The board's members of the group, and nothing but them.
        {0xa3, 0xff, "update all success!\n"},
        {0x23, 0x7f, "update all success!\n"},
        {0xa3 | 0x04 | 0x400, 0x7ff, "update all success!\n"},
        {0x04 | 0x08, 0xff, "update uboot success!\nupdate config success!\n"},
        {0x23, 0xff, "update uImage success!\nupdate program success!\nupdate activex success!\n"},
        {0x01 | 0x10 | 0x80 | 0x100 | 0x200 | 0x400, 0x7ff,
         "update uImage success!\nupdate bootlogo success!\nupdate oem success!\n"
         "update slave_uboot success!\nupdate slave_kernel success!\nupdate slave_program "
         "success!\n"},
        {0x800, 0xff, ""},
        // A run that could hand over was reported by the package's updater.
        {0xe3, 0xff, ""},
        {0x44, 0xff, ""},
    };
    for (const Case &c : astCases) {
        UpdateRequest stRequest;
        memset(&stRequest, 0, sizeof(stRequest));
        stRequest.UpdateType = static_cast<uint16_t>(c.ulUpdateType);
        StdoutCapture capture;
        UPDATE_ShowResultFor(&stRequest, c.ulSupportMask);
        EXPECT_EQ(capture.Finish(), c.pszConsole) << std::hex << c.ulUpdateType;
    }
}

} // namespace
