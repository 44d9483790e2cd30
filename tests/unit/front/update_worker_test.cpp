#include "front/update_worker.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/components.h"
#include "support/stdout_capture.h"
#include "support/temp_dir.h"

namespace {

TEST(UpdateRecordTest, WrittenOnlyForTheBoardsWholeAllGroup)
{
    struct Case {
        uint32_t ulSupportMask;
        uint32_t ulUpdateType;
        bool bWanted;
    };
    const Case cases[] = {
        {kBoardMaster, kAllHandedOver, true},  // "all", hand-over bit set
        {kBoardMaster, COMP_ALL, true},        // "all" in a relaunched run
        // Other components beside the group do not matter.
        {kBoardMaster, COMP_ALL | COMP_UBOOT, true},
        {kBoardMaster, kAllWithoutOem, false},  // the group without OEM
        {kBoardMaster, COMP_PROGRAM, false},    // "program" alone
        {kBoardMaster, COMP_HANDOVER, false},   // no component at all
        // A board without OEM: its members of the group.
        {kAllWithoutOem, kAllWithoutOem | COMP_HANDOVER, true},
        {kAllWithoutOem, COMP_PROGRAM, false},
        // A board without web/activex and OEM.
        {kBoardSmall, COMP_HANDOVER | COMP_UIMAGE | COMP_PROGRAM, true},
        {kBoardSmall, COMP_ALL, false},  // bits the board lacks count too
        {kBoardWithSlave, kAllHandedOver, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.ulSupportMask << " " << c.ulUpdateType);
        EXPECT_EQ(update_worker::WantsUpdateRecord(c.ulSupportMask, c.ulUpdateType), c.bWanted);
    }
}

TEST(UpdateRecordTest, RecordHoldsBothVersionsAndTheDate)
{
    TempDir dir;
    std::string path = dir.File("update_record.log");
    dir.Write("update_record.log", "an older record that is much longer than the new one\n\n\n");
    StdoutCapture capture;
    update_worker::WriteUpdateRecordAt(path.c_str(), "V1.0.0.1", "V2.0.0.7");
    EXPECT_EQ(capture.Finish(), "");
    std::string text = TempDir::Read(path);
    EXPECT_TRUE(std::regex_match(text, std::regex("Previous Verion: V1\\.0\\.0\\.1\n"
                                                  "Upgraded Verion: V2\\.0\\.0\\.7\n"
                                                  "[^\n]*[0-9]{2}:[0-9]{2}:[0-9]{2}[^\n]*\n")))
        << text;
}

TEST(UpdateRecordTest, MissingDirectoryCostsTheRecordOnly)
{
    TempDir dir;
    std::string path = dir.File("log/update_record.log");
    StdoutCapture capture;
    update_worker::WriteUpdateRecordAt(path.c_str(), "Unknown", "V2");
    EXPECT_EQ(capture.Finish(), "Open recent update log file " + path + " failed\n");
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

} // namespace
