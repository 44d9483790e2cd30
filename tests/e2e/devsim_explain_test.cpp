// devsim's text report explains a run: the updater's result behind its
// exit status (also when the board went down for the reboot it asked for),
// the update log's last lines on a failure, and the console with its
// progress updates folded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/devsim_harness.h"
#include "support/temp_dir.h"
#include "support/test_package.h"
#include "support/test_text.h"

using devsim_test::DevsimReport;
using devsim_test::DevsimRun;

namespace {

// Both vectors are taken by value and moved into the run, so callers can pass braced lists or a
// named vector they still need. With Text set, a test can read the text report in r.Text beside
// the parsed report in r.Root from one and the same run.
DevsimReport TextRun(std::vector<std::string> options, std::vector<std::string> command)
{
    DevsimRun run;
    run.Options = std::move(options);
    run.Command = std::move(command);
    run.Text = true;
    return RunDevsim(run);
}

}  // namespace

// The README's own-package example, failing as a newcomer's package fails.
TEST(DevsimExplains, FailingUpdatesShowTheirResultAndReason)
{
    TempDir dir;
    std::string kernel = dir.Write("kernel.bin", std::string(3000, 'k'));
    struct Case {
        const char *pszName;
        std::vector<std::string> vecBuild;
        std::vector<std::string> vecDevsim;
        // An exit status keeps only the low eight bits of the result, so a negative result r shows
        // up as 256 + r: -3 becomes 253, -2 becomes 254 and -4 becomes 252.
        int iStatus;
        // A row that ends in a line end also pins the end of the report's line. The "not newer"
        // row has none, so further text may follow it there.
        const char *pszMeaning;
        // Matched as a substring. The CRC row stops before the counted value, which depends on the
        // bytes of the package built.
        const char *pszLogReason;
    } const astCases[] = {
        {"board not compatible", {"--pub-version", "RXT20P02", "--compat", "OTHER-BOARD"}, {}, 253,
         "command exited with status 253: -3, board not compatible\n", "Board type is not compatible."},
        {"the same, reboot recorded", {"--pub-version", "RXT20P02", "--compat", "OTHER-BOARD"},
         {"--reboot", "record"}, 253, "command exited with status 253: -3, board not compatible\n",
         "Board type is not compatible."},
        {"not newer", {"--pub-version", "RXT20P01", "--compat", "NVR-DEVSIM"}, {}, 254,
         "command exited with status 254: -2, not newer than the running firmware",
         "Local version bigger than or equal as update version, not need update!"},
        {"CRC", {"--pub-version", "RXT20P02", "--compat", "NVR-DEVSIM", "--crc", "5"}, {}, 252,
         "command exited with status 252: -4, CRC mismatch\n", "Read head crc: 5, count file crc: "},
    };
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.pszName);
        // Each case builds to this same path, so a failed build has to end the test: a run after
        // it could pick up the previous case's package.
        std::string pkg = dir.File("Program.bin");
        std::vector<std::string> build = {"build", "-o", pkg, "--allow-refused", "--image", "3=" + kernel};
        build.insert(build.end(), c.vecBuild.begin(), c.vecBuild.end());
        ASSERT_EQ(RunTestPkgtool(build).iStatus, 0);
        // By the rules of VER_CompareVersion, RXT20P01 has the Value 420010000 and RXT20P02 has
        // 420020000, so P02 ranks as newer, while the "not newer" row's P01 compares equal.
        std::vector<std::string> options = {"--board", "0", "--pub", "RXT20P01", "--time-scale", "50",
                                            "--put", pkg + ":/mnt/usb/Program.bin"};
        options.insert(options.end(), c.vecDevsim.begin(), c.vecDevsim.end());
        DevsimReport r = TextRun(options, {"update", "-local", "/mnt/usb", "all", "-wait"});
        ASSERT_TRUE(r.Ok) << r.Error;
        EXPECT_TRUE(r.Exited()) << r.Text;
        EXPECT_EQ(r.ExitCode(), c.iStatus) << r.Text;
        EXPECT_TRUE(r.RebootRequested());
        EXPECT_TRUE(Contains(r.Text, c.pszMeaning)) << r.Text;
        // Turns the status back into the signed result, for example 253 - 256 = -3. This holds
        // only for negative results, which all rows here have.
        EXPECT_EQ(r.Root["exit"]["result"].Int(), c.iStatus - 256);
        // The reason, from the update log, below the result.
        size_t log = r.Text.find("  update.log, last lines:\n");
        ASSERT_NE(log, std::string::npos) << r.Text;
        // The search starts at the heading's position, so the same words printed earlier in the
        // report, such as in the console part, cannot satisfy it.
        EXPECT_NE(r.Text.find(c.pszLogReason, log), std::string::npos) << r.Text;
    }
}

// A clean run names no failure and shows no log lines.
TEST(DevsimExplains, SuccessIsTheResultZero)
{
    TempDir dir;
    std::string pkg = dir.File("Program.bin");
    ASSERT_EQ(RunTestPkgtool({"build", "-o", pkg, "--pub-version", "RXT20P02", "--compat", "NVR-DEVSIM", "--image",
                              "3=" + dir.Write("kernel.bin", std::string(3000, 'k'))})
                  .iStatus,
              0);
    DevsimReport r = TextRun({"--board", "0", "--pub", "RXT20P01", "--time-scale", "50", "--put",
                              pkg + ":/mnt/usb/Program.bin"},
                             {"update", "-local", "/mnt/usb", "uImage"});
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_TRUE(Contains(r.Text, "command exited with status 0: 0, success\n")) << r.Text;
    // This is the heading the failing cases search for, without its indent and colon. If its
    // wording changes, this check would pass without proving anything, so change both together.
    EXPECT_FALSE(Contains(r.Text, "update.log, last lines")) << r.Text;
    EXPECT_TRUE(r.Root["reboot"]["command_spared"].True());
}

// Carriage-return progress shows its last state, a repeated line once with
// its count; the JSON report keeps the console as it came.
TEST(DevsimExplains, ConsoleProgressIsFolded)
{
    // The doubled backslashes leave \r and \n for the shell's printf to interpret, and %% prints
    // one percent sign. The prompt stays without a line end for 0.2 seconds, so the output also
    // holds a line that is completed late.
    const std::string script =
        "printf 'start\\n'; printf '\\rErasing 1 - 10%%'; printf '\\rErasing 2 - 50%%'; printf '\\rErasing 3 - 100%%\\n';"
        "for i in 1 2 3 4 5; do echo 'no process found'; done; printf 'Are you sure? (y/n) '; sleep 0.2; echo; echo end";
    DevsimReport r = TextRun({"--board", "2"}, {"sh", "-c", script});
    ASSERT_TRUE(r.Ok) << r.Error;
    // Three carriage-return states fold into the last one with the count 3. Five equal lines
    // become one line and "4 more times", as the line shown is not counted again.
    EXPECT_TRUE(Contains(r.Text, "start\nErasing 3 - 100%  (3 progress updates)\nno process found\n"
                                 "(the line above 4 more times)\nAre you sure? (y/n) \nend\n"))
        << r.Text;
    EXPECT_TRUE(Contains(r.Console(), "\rErasing 1 - 10%\rErasing 2 - 50%\rErasing 3 - 100%\n")) << r.Console();

    DevsimReport rawRun = TextRun({"--board", "2", "--raw-console"}, {"sh", "-c", script});
    ASSERT_TRUE(rawRun.Ok) << rawRun.Error;
    // The same script unfolded: an earlier progress state is still there, and the repeated line
    // appears at least twice in a row.
    EXPECT_TRUE(Contains(rawRun.Text, "\rErasing 2 - 50%\rErasing 3 - 100%\nno process found\nno process found\n"))
        << rawRun.Text;
}
