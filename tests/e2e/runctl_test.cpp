// Run control of a package run on the simulated board: the check-only run,
// the refusals of the worker pipeline, the watchdog over a stuck worker, the
// single-instance rule and the move of the program to /tmp/memupdate.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "support/devsim_harness.h"
#include "support/temp_dir.h"
#include "support/test_package.h"
#include "support/test_text.h"

using devsim_test::DevsimReport;
using devsim_test::DevsimRun;
using devsim_test::Json;
using devsim_test::RunDevsim;

namespace {

// The board devsim simulates: its type and running public version.
const char *const kBoardType = "NVR-DEVSIM";
const char *const kNewer = "RXT20P02";
const char *const kSame = "RXT20P01";
const char *const kOlder = "RXT19P05";

const char *const kTftpSetup = "in.tftpd -l -s /srv/tftp -a 127.0.0.1:69";

// Exit status of a run result.
int Status(int iResult)
{
    return iResult & 0xff;
}

// A package with a program image; compatible with the simulated board unless
// another list is given.
std::string BuildPackage(const TempDir &dir, const char *pszPub, const char *pszCompat = nullptr)
{
    PkgSpec stPkg = MakeTestPackageSpec(pszPub, pszCompat != nullptr ? pszCompat : kBoardType);
    AddTestImage(&stPkg, 4, std::string(6000, 'p'));
    AddTestImage(&stPkg, 5, std::string(3000, 'w'));
    std::string path = dir.File(std::string("pkg_") + pszPub + ".bin");
    EXPECT_TRUE(BuildTestPackage(path, stPkg));
    return path;
}

DevsimReport RunOnBoard(std::vector<std::string> options, std::vector<std::string> command)
{
    DevsimRun run;
    // Waits twenty times shorter: the watchdog's 601 seconds stay half a
    // minute of real time, more than a run takes on a loaded machine.
    run.Options = {"--board", "0", "--reboot", "record", "--time-scale", "20"};
    run.Options.insert(run.Options.end(), options.begin(), options.end());
    run.Command = std::move(command);
    return RunDevsim(run);
}

// Seconds of the stamp ("YYYY-MM-DD HH:MM:SS") of the first log record that
// holds the part, on a scale where only differences count; -1 when no such
// record is found or its stamp is unreadable.
long LogStampSeconds(const std::string &log, const std::string &part)
{
    size_t at = log.find(part);
    if (at == std::string::npos) {
        return -1;
    }
    size_t start = log.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    struct tm stStamp = {};
    if (sscanf(log.c_str() + start, "%d-%d-%d %d:%d:%d", &stStamp.tm_year, &stStamp.tm_mon,
               &stStamp.tm_mday, &stStamp.tm_hour, &stStamp.tm_min, &stStamp.tm_sec) != 6) {
        return -1;
    }
    stStamp.tm_year -= 1900;
    stStamp.tm_mon -= 1;
    return static_cast<long>(timegm(&stStamp));
}

// The history of the rate file as its texts (null for a removal).
std::vector<std::string> RateHistory(const DevsimReport &r)
{
    std::vector<std::string> out;
    for (const Json &h : r.Root["status_files"]["update_rate"]["history"].Items()) {
        out.push_back(h["text"].IsNull() ? "<removed>" : h["text"].Str());
    }
    return out;
}

// What every run that got as far as the worker leaves behind: the start
// lines with their module and line stamp, in the log once.
void ExpectStarted(const DevsimReport &r, const std::string &words)
{
    std::string log = r.UpdateLog();
    EXPECT_EQ(Count(log, "]Start update process: " + words + " \n"), 1u) << log;
    EXPECT_EQ(Count(log, "]Begin to start watch!\n"), 1u) << log;
    EXPECT_TRUE(Contains(log, "]UPDATE_LoadUpdate\n")) << log;
    EXPECT_TRUE(Contains(log, "]cp lib and tools.\n")) << log;
    EXPECT_EQ(Count(r.Console(), "Start update process: " + words + " \n"), 1u) << r.Console();
}

void ExpectFlashUntouched(const DevsimReport &r)
{
    EXPECT_FALSE(r.Root["chip"]["changed"].True());
    EXPECT_TRUE(r.ToolCalls("nandwrite").empty());
    EXPECT_TRUE(r.Root["violations"].Items().empty());
}

void ExpectRebootRequested(const DevsimReport &r)
{
    EXPECT_TRUE(r.RebootRequested());
    EXPECT_EQ(r.Root["reboot"]["signals"].Size(), 3u);
    EXPECT_EQ(r.Root["reboot"]["reset_hook"].Str(), "r");
}

TEST(RunControl, CheckOnlyRunOfAGoodPackageSucceedsWithoutReboot)
{
    TempDir dir;
    std::string pkg = BuildPackage(dir, kNewer);
    DevsimReport r = RunOnBoard({"--apps", "--put", pkg + ":/mnt/usb/Program.bin"},
                                {"update", "-local", "/mnt/usb", "all", "-check"});
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_EQ(r.ExitCode(), 0) << r.Console();
    ExpectStarted(r, "update -local /mnt/usb all -check");
    EXPECT_FALSE(r.RebootRequested());
    EXPECT_FALSE(Contains(r.Console(), "reboot")) << r.Console();
    EXPECT_FALSE(Contains(r.Console(), "failed")) << r.Console();
    ExpectFlashUntouched(r);
    // No installation progress, and no transfer: the rate file gets only
    // the fresh value of the run's start, and no download status is written.
    EXPECT_EQ(RateHistory(r), std::vector<std::string>{"0"});
    EXPECT_TRUE(r.Root["status_files"]["download_stat"]["history"].Items().empty());
    // A check installs nothing, so the applications keep running and no
    // record is written.
    for (const Json &app : r.Root["apps"].Items()) {
        EXPECT_FALSE(app["stopped"].True()) << app["name"].Str();
    }
    EXPECT_TRUE(r.Root["update_record"].IsNull());
    std::string kept;
    EXPECT_TRUE(r.ReadDeviceFile("/mnt/usb/Program.bin", kept));
    EXPECT_TRUE(HasTmpFile(r, "/tmp/memupdate"));
}

TEST(RunControl, CheckOnlyRunWithAFlippedBodyByteEndsWithMinus4)
{
    TempDir dir;
    std::string pkg = BuildPackage(dir, kNewer);
    ASSERT_TRUE(PatchTestFile(pkg, 4096 + 100, "\x01"));
    DevsimReport r = RunOnBoard({"--setup", kTftpSetup, "--put", pkg + ":/srv/tftp/Program.bin"},
                                {"update", "-tftp", "127.0.0.1", "all", "-check"});
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_EQ(r.ExitCode(), Status(-4)) << r.Console();
    ExpectStarted(r, "update -tftp 127.0.0.1 all -check");
    EXPECT_TRUE(Contains(r.Console(),
                    "update check crc failed.\nerr:-4!\nload or update failed!err:-4\n"))
        << r.Console();
    EXPECT_FALSE(r.RebootRequested());
    EXPECT_FALSE(Contains(r.Console(), "reboot")) << r.Console();
    ExpectFlashUntouched(r);
    // The fetched package is gone; the failure's 101 was published and then
    // removed by the entry's clean-up.
    EXPECT_EQ(r.ToolCalls("tftp").size(), 1u);
    EXPECT_FALSE(HasTmpFile(r, "/tmp/Program.bin"));
    EXPECT_FALSE(HasTmpFile(r, "/tmp/update_rate.log"));
    // The fresh value of the start, then the CRC check's clean-up removes
    // the rate file before the failure's 101, and the entry's clean-up
    // removes that again.
    EXPECT_EQ(RateHistory(r), (std::vector<std::string>{"0", "<removed>", "101", "<removed>"}));
}

struct RefusalCase {
    const char *name;
    const char *pub;    // package public version; null: no package at all
    const char *compat; // null: the simulated board
    std::vector<std::string> devsimOptions;
    std::vector<std::string> words; // after "update -local /mnt/usb"
    int result;
    std::vector<std::string> console; // in this order
};

void PrintTo(const RefusalCase &c, std::ostream *pOut)
{
    *pOut << c.name;
}

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, EndsTheRunWithItsCode)
{
    const RefusalCase &c = GetParam();
    TempDir dir;
    std::vector<std::string> options = c.devsimOptions;
    if (c.pub != nullptr) {
        options.push_back("--put");
        options.push_back(BuildPackage(dir, c.pub, c.compat) + ":/mnt/usb/Program.bin");
    }
    std::vector<std::string> command = {"update", "-local", "/mnt/usb"};
    command.insert(command.end(), c.words.begin(), c.words.end());
    DevsimReport r = RunOnBoard(options, command);
    ASSERT_TRUE(r.Ok) << r.Error;

    std::string words = "update -local /mnt/usb";
    for (const std::string &w : c.words) {
        words += " " + w;
    }
    ExpectStarted(r, words);
    EXPECT_EQ(r.ExitCode(), Status(c.result)) << r.Console();
    size_t at = 0;
    for (const std::string &part : c.console) {
        size_t found = r.Console().find(part, at);
        EXPECT_NE(found, std::string::npos) << "missing in order: " << part << "\n" << r.Console();
        at = found == std::string::npos ? at : found + part.size();
    }
    ExpectFlashUntouched(r);
    // Nothing is ever reported installed that was not.
    EXPECT_FALSE(Contains(r.Console(), "success")) << r.Console();
    EXPECT_TRUE(r.Root["update_record"].IsNull());

    bool bCheck = false;
    for (const std::string &w : c.words) {
        bCheck = bCheck || w == "-check";
    }
    if (c.result == 0) {
        EXPECT_FALSE(r.RebootRequested());
        EXPECT_EQ(RateHistory(r), std::vector<std::string>{"0"});
    } else if (bCheck) {
        EXPECT_FALSE(r.RebootRequested());
        EXPECT_TRUE(Contains(r.Console(), "load or update failed!err:" + std::to_string(c.result) +
                                         "\n"));
        EXPECT_FALSE(HasTmpFile(r, "/tmp/update_rate.log"));
    } else {
        // A failed run always reboots, and leaves the failure in the rate
        // file for the web interface until then.
        EXPECT_TRUE(Contains(r.Console(), "Update failed. System reboot soon...\n")) << r.Console();
        ExpectRebootRequested(r);
        EXPECT_EQ(r.Root["status_files"]["update_rate"]["final"].Str(), "101");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Refusal,
    ::testing::Values(
        RefusalCase{"IncompatibleBoard",
                    kNewer,
                    "N9000$NVR-DEVSIM2",
                    {},
                    {"all"},
                    -3,
                    {"Board type is not compatible.\n", "check update valid failed.\n",
                     "err:-3!\n", "Update failed. System reboot soon...\n"}},
        RefusalCase{"NotNewer",
                    kSame,
                    nullptr,
                    {},
                    {"all", "-check"},
                    -2,
                    {"Local version bigger than or equal as update version, not need update!\n",
                     "check update valid failed.\n", "err:-2!\n"}},
        RefusalCase{"OlderButForced", kOlder, nullptr, {}, {"all", "-force", "-check"}, 0, {}},
        RefusalCase{"ForcedOnAnIncompatibleBoard",
                    kOlder,
                    "N9000",
                    {},
                    {"all", "-force", "-check"},
                    -3,
                    {"Board type is not compatible.\n", "err:-3!\n"}},
        RefusalCase{"UnreadableVersionFile",
                    kNewer,
                    nullptr,
                    {"--no-version"},
                    {"all"},
                    -2,
                    {"check update valid failed.\n", "err:-2!\n"}},
        RefusalCase{"MissingLocalPackage",
                    nullptr,
                    nullptr,
                    {},
                    {"all"},
                    -1,
                    {"Get version failed (error No such file or directory)\ncompare version failed.\n",
                     "err:-1!\n"}}),
    [](const ::testing::TestParamInfo<RefusalCase> &info) { return info.param.name; });

TEST(RunControl, InstallationStepStopsTheApplications)
{
    TempDir dir;
    std::string pkg = BuildPackage(dir, kNewer);
    DevsimReport r = RunOnBoard({"--apps", "--put", pkg + ":/mnt/usb/Program.bin"},
                                {"update", "-local", "/mnt/usb", "all"});
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_EQ(r.ExitCode(), 0) << r.Console();
    ASSERT_EQ(r.Root["apps"].Size(), 2u);
    for (const Json &app : r.Root["apps"].Items()) {
        EXPECT_TRUE(app["stopped"].True()) << app["name"].Str();
    }
}

// A worker stuck at the u-boot question (standard input open, nobody
// answering) makes no progress: the watchdog ends the run after 601 polls.
// Only a run that may not hand over ("-loop") asks the question.
// Meanwhile a second instance is refused, and the stuck one runs from its
// copy in /tmp.
TEST(RunControl, StuckWorkerEndsWithMinus5AfterTheStallLimit)
{
    TempDir dir;
    std::string pkg = BuildPackage(dir, kNewer);
    const std::string script =
        "mkfifo /tmp/silent\n"
        "update -local /mnt/usb u-boot -loop 0<>/tmp/silent &\n"
        "first=$!\n"
        "until grep -q 'risk to update u-boot' /var/log/update.log 2>/dev/null ||"
        " ! kill -0 $first 2>/dev/null; do sleep 1; done\n"
        "echo \"exe=$(readlink /proc/$first/exe)\"\n"
        "update -local /mnt/usb all -check < /dev/null\n"
        "echo \"second=$?\"\n"
        "wait $first\n"
        "echo \"first=$?\"\n";
    // This run waits for the stall limit itself: fifty times faster. Each
    // poll's real-time slack on a busy machine counts that many times over in
    // board time, so the scale stays where the bound below holds under load.
    DevsimReport r = RunOnBoard({"--put", pkg + ":/mnt/usb/Program.bin", "--time-scale", "50"},
                                {"sh", "-c", script});
    ASSERT_TRUE(r.Ok) << r.Error;
    const std::string console = r.Console();
    EXPECT_TRUE(Contains(console, "exe=/tmp/memupdate\n")) << console;
    EXPECT_TRUE(Contains(console, "Update is running, please wait.\nsecond=255\n")) << console;
    EXPECT_TRUE(Contains(console, "first=" + std::to_string(Status(-5)) + "\n")) << console;
    // The stall is a failure like any other, reported on a line of its own
    // after the question that nobody answered.
    EXPECT_TRUE(Contains(console, "warning: it will be a risk to update u-boot!")) << console;
    EXPECT_TRUE(Contains(console, "\nerr:-5!\nUpdate failed. System reboot soon...\n")) << console;
    EXPECT_EQ(r.Root["status_files"]["update_rate"]["final"].Str(), "101");
    ExpectRebootRequested(r);
    ExpectFlashUntouched(r);

    // Only the first instance reached the log.
    std::string log = r.UpdateLog();
    EXPECT_EQ(Count(log, "]Start update process: "), 1u) << log;
    EXPECT_EQ(Count(log, "]Begin to start watch!\n"), 1u) << log;
    EXPECT_TRUE(Contains(log, "]Update failed. System reboot soon...\n")) << log;

    // 601 polls a second apart, in board time: from the watch's start to its
    // end as the log stamps them. The sandbox's own start-up and the reboot
    // delays stay out of it, so a busy machine cannot push it over the bound.
    long lWatch = LogStampSeconds(log, "]Begin to start watch!\n");
    long lFailed = LogStampSeconds(log, "]Update failed. System reboot soon...\n");
    ASSERT_GE(lWatch, 0) << log;
    ASSERT_GE(lFailed, 0) << log;
    EXPECT_GE(lFailed - lWatch, 601) << log;
    EXPECT_LT(lFailed - lWatch, 601 + 120) << log;
}

// Started as /tmp/memupdate, the program neither copies itself again nor
// re-executes.
TEST(RunControl, RunFromTheMemoryCopyIsNotCopiedAgain)
{
    TempDir dir;
    std::string pkg = BuildPackage(dir, kNewer);
    const std::string script =
        "cp /usr/bin/update /tmp/memupdate && touch -d @1000000000 /tmp/memupdate\n"
        "/tmp/memupdate -local /mnt/usb all -check\n"
        "echo \"rc=$?\"\n"
        "echo \"mtime=$(stat -c %Y /tmp/memupdate)\"\n"
        "update -local /mnt/usb all -check\n"
        "echo \"rc=$?\"\n"
        "cmp /usr/bin/update /tmp/memupdate && echo same\n";
    DevsimReport r = RunOnBoard({"--put", pkg + ":/mnt/usb/Program.bin"}, {"sh", "-c", script});
    ASSERT_TRUE(r.Ok) << r.Error;
    const std::string console = r.Console();
    EXPECT_TRUE(Contains(console, "rc=0\nmtime=1000000000\n")) << console;
    // Started from elsewhere, it makes a fresh copy and runs through once.
    EXPECT_TRUE(Contains(console, "rc=0\nsame\n")) << console;
    EXPECT_EQ(Count(r.UpdateLog(), "]Start update process: "), 2u);
}

// The u-boot question of a run that may not hand over: "n" ends the run
// before the admission, "y" lets it go on to the boot environment check.
TEST(RunControl, UbootQuestionDecidesBeforeTheAdmission)
{
    TempDir dir;
    // With a boot loader image: a check answers what the install would do,
    // and an install of u-boot from a package without one installs nothing.
    PkgSpec stPkg = MakeTestPackageSpec(kNewer, kBoardType);
    AddTestImage(&stPkg, 0, std::string(3000, 'u'));
    std::string pkg = dir.File("pkg_uboot.bin");
    ASSERT_TRUE(BuildTestPackage(pkg, stPkg));
    struct Case {
        const char *answer;
        int result;
        const char *console;
    };
    const Case cases[] = {
        {"n\r", -1, "\r\nuser quit updating u-boot.bin!\nerr:-1!\nload or update failed!err:-1\n"},
        {"y\r", 0, "\nno need to update envcrc bakenvcrc. \n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        std::string answer = dir.Write("answer", c.answer);
        DevsimReport r = RunOnBoard({"--stdin", answer, "--put", pkg + ":/mnt/usb/Program.bin"},
                                    {"update", "-local", "/mnt/usb", "u-boot", "-loop", "-check"});
        ASSERT_TRUE(r.Ok) << r.Error;
        EXPECT_EQ(r.ExitCode(), Status(c.result)) << r.Console();
        EXPECT_TRUE(Contains(r.Console(), "warning: it will be a risk to update u-boot!\r\nplease"))
            << r.Console();
        EXPECT_TRUE(Contains(r.Console(), c.console)) << r.Console();
        EXPECT_EQ(Contains(r.UpdateLog(), "]Board Compatible"), c.result == 0) << r.UpdateLog();
        EXPECT_FALSE(r.RebootRequested());
        ExpectFlashUntouched(r);
    }
}

// A boot loader image larger than its partition is refused before the boot
// environment is looked at: its refresh is already a write. The check-only
// run answers the same.
TEST(RunControl, UbootThatDoesNotFitIsRefusedBeforeTheEnvironment)
{
    TempDir dir;
    PkgSpec stPkg = MakeTestPackageSpec(kNewer, kBoardType);
    AddTestImage(&stPkg, 0, std::string(0xc0000 + 0x20000, 'u'));
    std::string pkg = dir.File("pkg_uboot.bin");
    ASSERT_TRUE(BuildTestPackage(pkg, stPkg));
    std::string answer = dir.Write("answer", "y\r");
    for (const char *pszCheck : {"-wait", "-check"}) {
        SCOPED_TRACE(pszCheck);
        DevsimReport r = RunOnBoard({"--stdin", answer, "--put", pkg + ":/mnt/usb/Program.bin"},
                                    {"update", "-local", "/mnt/usb", "u-boot", "-loop", pszCheck});
        ASSERT_TRUE(r.Ok) << r.Error;
        EXPECT_EQ(r.ExitCode(), Status(-1)) << r.Console();
        EXPECT_TRUE(Contains(r.Console(), "update refused: u-boot image: 917504 bytes do not fit "
                                          "partition uboot (786432 bytes).\n"))
            << r.Console();
        EXPECT_FALSE(Contains(r.Console(), "envcrc")) << r.Console();
        EXPECT_FALSE(Contains(r.Console(), "Update success")) << r.Console();
        ExpectFlashUntouched(r);
    }
}

// A program path that does not fit the 64-byte link buffer cannot be copied
// safely: the run is refused and the device restarted.
TEST(RunControl, ProgramPathTooLongForTheMemoryCopy)
{
    TempDir dir;
    std::string pkg = BuildPackage(dir, kNewer);
    const std::string longDir = "/tmp/" + std::string(60, 'd');
    const std::string script = "mkdir -p " + longDir + " && cp /usr/bin/update " + longDir +
                               "/update\n" + longDir + "/update -local /mnt/usb all -check\n" +
                               "echo \"rc=$?\"\n";
    DevsimReport r = RunOnBoard({"--put", pkg + ":/mnt/usb/Program.bin"}, {"sh", "-c", script});
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_TRUE(Contains(r.Console(), "read update link failed, error: File name too long\nrc=255\n"))
        << r.Console();
    ExpectRebootRequested(r);
    EXPECT_FALSE(HasTmpFile(r, "/tmp/memupdate"));
    // Refused before the log is opened.
    EXPECT_EQ(r.UpdateLog(), "");
}

// A bad server address ends the run before any worker starts, without a
// reboot.
TEST(RunControl, InvalidRemoteAddressEndsBeforeTheWorker)
{
    DevsimReport r = RunOnBoard({}, {"update", "-tftp", "1.2.3", "all", "-wait"});
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_EQ(r.ExitCode(), Status(-1)) << r.Console();
    EXPECT_TRUE(Contains(r.Console(), "invalid remote address: 1.2.3\n")) << r.Console();
    std::string log = r.UpdateLog();
    EXPECT_TRUE(Contains(log, "]Start update process: update -tftp 1.2.3 all -wait \n")) << log;
    EXPECT_TRUE(Contains(log, "]invalid remote address: 1.2.3\n")) << log;
    EXPECT_FALSE(Contains(log, "Begin to start watch!")) << log;
    EXPECT_FALSE(r.RebootRequested());
    EXPECT_TRUE(RateHistory(r).empty());
}

// A failed diagnostic single-image run restarts the device with its fixed
// command, whatever "-wait" says, and removes the run's files.
TEST(RunControl, FailedSingleImageRunRestartsTheDevice)
{
    DevsimReport r = RunOnBoard({}, {"update", "-tftp", "127.0.0.1", "uImage", "-debug", "-wait"});
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_EQ(r.ExitCode(), Status(-1)) << r.Console();
    EXPECT_TRUE(Contains(r.Console(), "load or update failed!\n")) << r.Console();
    EXPECT_TRUE(Contains(r.UpdateLog(), "]load or update failed!\n")) << r.UpdateLog();
    EXPECT_FALSE(Contains(r.UpdateLog(), "Begin to start watch!")) << r.UpdateLog();
    EXPECT_TRUE(r.RebootRequested());
    EXPECT_EQ(r.ToolCalls("reboot").size(), 1u);
    // echo writes its line end after the r.
    EXPECT_EQ(r.Root["reboot"]["reset_hook"].Str(), "r\n");
    EXPECT_FALSE(HasTmpFile(r, "/tmp/update_rate.log"));
    ExpectFlashUntouched(r);
}

} // namespace
