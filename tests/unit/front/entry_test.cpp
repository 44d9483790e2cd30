// The process entry picks the job by the first argument.
#include "applets/flash_eraseall.h"
#include "applets/flashcp.h"
#include "front/entry.h"
#include "support/mtdsim_harness.h"

#include <gtest/gtest.h>

using namespace mtdsim_test;

namespace {

// One word for the lookup and the row it must give. A found row may still have no function:
// "update" yields a row whose pfnEntry is null, which is different from no row at all.
struct FindCase {
    const char *pszWord;
    const char *pszName; // the row found, or null
    UPDATE_APPLET_FN pfnEntry;
};

TEST(FindApplet, MatchesWholeNamesOnlyAndNeverAnOption)
{
    const FindCase astCases[] = {
        {"update", "update", nullptr},
        {"flashcp", "flashcp", flashcp},
        {"flash_eraseall", "flash_eraseall", flash_eraseall},
        {"-flashcp", nullptr, nullptr},
        {"-update", nullptr, nullptr},
        {"Flashcp", nullptr, nullptr},
        {"flash_erase", nullptr, nullptr},
        {"flashcpx", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (const FindCase &c : astCases) {
        const UPDATE_APPLET_S *pstApplet = UPDATE_FindApplet(c.pszWord);
        if (c.pszName == nullptr) {
            EXPECT_EQ(pstApplet, nullptr) << c.pszWord;
            continue;
        }
        // An assert, not an expect, because the next lines read through the pointer.
        ASSERT_NE(pstApplet, nullptr) << c.pszWord;
        EXPECT_STREQ(pstApplet->pszName, c.pszName);
        EXPECT_EQ(pstApplet->pfnEntry, c.pfnEntry) << c.pszWord;
    }
}

// Command lines that reach the update entry end there with the usage text
// and -1 (status 255), or with the version printout and 0.
struct DispatchCase {
    const char *pszName;
    std::vector<std::string> args; // after argv[0]; "@DEV@" the device
    int iStatus;
    // Compared as a beginning, so an empty text accepts whatever stands on stderr; an empty
    // pszOutHas does the same for stdout.
    const char *pszErrStart;
    const char *pszOutHas = "";
};

// GoogleTest finds this by argument lookup and prints the case's name in place of the raw bytes of
// the struct.
void PrintTo(const DispatchCase &c, std::ostream *pOut)
{
    *pOut << c.pszName;
}

class Dispatch : public ::testing::TestWithParam<DispatchCase> {};

// Runs the real binary in a child process, since the exit status is part of the result: a return
// of -1 arrives here as 255. Leading "update" words are passed over, so "update update flashcp -v"
// still ends in the usage text of flashcp with status 1.
TEST_P(Dispatch, RunsTheNamedJob)
{
    SimBoard board;
    board.Describe("chip name=nor file=@DIR@/nor.bin type=nor size=0x20000 erasesize=0x10000 "
                   "writesize=1\n"
                   "mtd path=@DIR@/dev/mtd1 chip=nor offset=0 size=0x20000\n");
    std::vector<std::string> argv{UpdateBinary()};
    for (std::string arg : GetParam().args) {
        // The device path is known only once the board exists, so the case table holds a
        // placeholder, replaced only where it is the whole word.
        argv.push_back(arg == "@DEV@" ? board.Path("dev/mtd1") : arg);
    }
    ChildResult result = board.Run(argv);
    EXPECT_EQ(result.iStatus, GetParam().iStatus) << result.err;
    // With position 0, rfind can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(result.err.rfind(GetParam().pszErrStart, 0), 0U) << result.err;
    EXPECT_NE(result.out.find(GetParam().pszOutHas), std::string::npos) << result.out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Dispatch,
    ::testing::Values(
        DispatchCase{"ProgramNameAlone", {}, 255, "", "\nUsage: update PROTOCOL"},
        DispatchCase{"UpdateThenOption", {"update", "-v"}, 0, "", "Current version: "},
        DispatchCase{"DashFlashcpIsNoApplet", {"-flashcp", "-v"}, 255, "",
                     "\nUsage: update PROTOCOL"},
        DispatchCase{"UpdateWordsThenEraseall", {"update", "flash_eraseall", "@DEV@"}, 0, ""},
        DispatchCase{"UpdateTwiceThenFlashcp", {"update", "update", "flashcp", "-v"}, 1,
                     "Usage: flashcp "},
        DispatchCase{"EraseallByName", {"flash_eraseall", "@DEV@"}, 0, ""}),
    [](const ::testing::TestParamInfo<DispatchCase> &info) { return info.param.pszName; });

// argv[0] is the path of the binary here, yet the usage text must begin with the applet's word.
TEST(Dispatch, AppletSeesItsOwnNameWhateverTheProgramIsCalled)
{
    SimBoard board;
    board.Describe("");
    ChildResult result = board.Run({UpdateBinary(), "flashcp", "-h"});
    EXPECT_EQ(result.err, "Usage: flashcp [-v] -g file_offset -l file_length -o flash_offset\n");
}

} // namespace
