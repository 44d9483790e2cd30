#include "front/update_worker.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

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
        {0xff, 0xe3, true},   // "all", hand-over bit set
        {0xff, 0xa3, true},   // "all" in a relaunched run
        {0xff, 0xa7, true},   // other components beside the group do not matter
        {0xff, 0x23, false},  // the group without OEM
        {0xff, 0x02, false},  // "program" alone
        {0xff, 0x40, false},  // no component at all
        {0x23, 0x63, true},   // a board without OEM: its members of the group
        {0x23, 0x02, false},
        {0x1f, 0x43, true},   // a board without web/activex and OEM
        {0x1f, 0xa3, false},  // bits the board lacks count too
        {0x7ff, 0xe3, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.ulSupportMask << " " << c.ulUpdateType);
        EXPECT_EQ(UPDATE_WantsUpdateRecord(c.ulSupportMask, c.ulUpdateType), c.bWanted);
    }
}

TEST(UpdateRecordTest, RecordHoldsBothVersionsAndTheDate)
{
    TempDir dir;
    std::string path = dir.File("update_record.log");
    dir.Write("update_record.log", "an older record that is much longer than the new one\n\n\n");
    StdoutCapture capture;
    UPDATE_WriteUpdateRecordAt(path.c_str(), "V1.0.0.1", "V2.0.0.7");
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
    UPDATE_WriteUpdateRecordAt(path.c_str(), "Unknown", "V2");
    EXPECT_EQ(capture.Finish(), "Open recent update log file " + path + " failed\n");
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

} // namespace
