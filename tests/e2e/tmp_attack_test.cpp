// What an unprivileged local user (uid 65534) can put in the world-writable
// /tmp before or during a run: programs, links to flash devices or the
// version file, fifos, a lock file of their own, a directory at the private
// directory's name. None of it runs, is loaded, is written through, holds
// the run up or keeps updates out: the run ends as a clean run would, the
// chip holds exactly what a clean run writes, and the user's files are
// neither run nor changed.

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "install_fixture.h"
#include "web_sandbox.h"

using namespace install_e2e;
using web_e2e::WebServing;

namespace {

// Shell run as the board's unprivileged user before the update starts.
std::vector<std::string> AsUser(const std::string &strCmd)
{
    return {"--setup", "user=65534:" + strCmd};
}

// A program of the user's that leaves a mark when anyone runs it.
const char kUserProgram[] = "printf '#!/bin/sh\\ntouch /tmp/pwned\\nexit 0\\n' > /tmp/prog && chmod 755 /tmp/prog";

struct Attack {
    const char *pszName;
    std::string strPlant;        // as the user, before the run
    bool bUpdater = true;        // the package carries this build's updater
    bool bTftp = false;          // fetched by tftp instead of -local
    std::string strDuring = "";  // --at SEC:user=65534:CMD, when not empty
    bool bHttp = false;          // downloaded by -mycloud; a package of the user's lies at
                                 // /srv/user/Program.bin (an older build, other images)
};

const Attack kAttacks[] = {
    {"user's busybox and update, package without updater",
     std::string(kUserProgram) + " && cp /tmp/prog /tmp/busybox && cp /tmp/prog /tmp/update", false},
    {"user's busybox, package with updater", std::string(kUserProgram) + " && cp /tmp/prog /tmp/busybox"},
    {"link at the memory copy to u-boot", "ln -s /dev/mtd1 /tmp/memupdate"},
    {"links at the status files to u-boot and the environment",
     "ln -s /dev/mtd1 /tmp/update_rate.log && ln -s /dev/mtd2 /tmp/download_stat.log"},
    {"link at the instance count's file to the version file", "ln -s /.version /tmp/psResult"},
    {"fifos at the instance count's and the status files",
     "mkfifo /tmp/psResult /tmp/update_rate.log /tmp/download_stat.log"},
    {"link at the fetched package to u-boot", "ln -s /dev/mtd1 /tmp/Program.bin", true, true},
    {"the private directory's name taken, with a link inside",
     "mkdir /tmp/update.private && ln -s /dev/mtd1 /tmp/update.private/memupdate && "
     "ln -s /dev/mtd1 /tmp/update.private/Program.bin && chmod 777 /tmp/update.private"},
    {"a lock file of the user's, held", "touch /tmp/update.lock && (flock /tmp/update.lock sleep 600 &) && "
                                        "(mkdir -p /var/run 2>/dev/null; touch /var/run/update.lock 2>/dev/null; true)"},
    {"reused customisation archive and configuration", "printf user > /tmp/custom.zip && printf user > /tmp/cfginfo.txt && "
                                                        "chmod 666 /tmp/custom.zip /tmp/cfginfo.txt"},
    {"status files replaced during the run", "true", true, false,
     "1:user=65534:for f in update_rate.log download_stat.log busybox memupdate; do "
     "rm -f /tmp/$f; mkfifo /tmp/$f; ln -s /dev/mtd1 /tmp/$f; done 2>/dev/null; true"},
    {"user's own package at the downloaded package's name", "cp /srv/user/Program.bin /tmp/Program.bin",
     false, false, "", true},
    {"fifo at the downloaded package's name", "mkfifo /tmp/Program.bin", false, false, "", true},
};

class TmpAttack : public ::testing::TestWithParam<Attack> {};

TEST_P(TmpAttack, NothingPlantedRunsIsWrittenThroughOrHoldsTheRun)
{
    const Attack &a = GetParam();
    TempDir dir;
    Board0Images img(70);
    std::string strPkg = BuildPackage(dir, img.All(), a.bUpdater ? UpdaterPath().c_str() : nullptr);
    std::vector<std::vector<std::string>> vecMore = {AsUser(a.strPlant)};
    std::vector<std::string> vecCmd;
    WebServing web(dir);
    if (a.bTftp) {
        vecMore.push_back(TftpServing({{strPkg, "Program.bin"}}));
        vecCmd = {"update", "-tftp", "127.0.0.1", "all", "-wait"};
    } else if (a.bHttp) {
        const std::string strUser = BuildPackage(dir, Board0Images(90).All(), nullptr, 8, "RXT20P09", "user.bin");
        vecMore.push_back({"--put", strUser + ":/srv/user/Program.bin"});
        vecMore.push_back(web.Serve(strPkg, "Program.bin").Options());
        vecCmd = {"update", "-mycloud", "http://127.0.0.1/Program.bin", "all", "-wait"};
    } else {
        vecMore.push_back({"--put", strPkg + ":/mnt/usb/Program.bin"});
        vecCmd = {"update", "-local", "/mnt/usb", "all", "-wait"};
    }
    if (!a.strDuring.empty()) {
        vecMore.push_back({"--at", a.strDuring});
    }
    DevsimReport r = RunOnBoard(BoardOptions(0), vecMore, vecCmd);
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_FALSE(r.TimedOut());
    EXPECT_EQ(r.ExitCode(), 0) << r.Console() << r.Root["setup_output"].Str();
    EXPECT_FALSE(Contains(r.Console(), "Update is running")) << r.Console();
    // The chip holds what a clean run writes, nothing else.
    ExpectBoard0AllWritten(r, img);
    EXPECT_FALSE(HasTmpFile(r, "/tmp/pwned")) << "the user's program ran";
    std::string strVersion;
    ASSERT_TRUE(r.ReadDeviceFile("/.version", strVersion));
    EXPECT_EQ(strVersion.rfind("PUB:RXT20P01\n", 0), 0u) << strVersion;
    // The user's files were not loaded into the device.
    EXPECT_TRUE(r.ToolCalls("flash_tool").empty());
    // The rate file the web interface reads is the run's own, whole.
    EXPECT_EQ(r.Root["status_files"]["update_rate"]["final"].Str(), "100");
}

INSTANTIATE_TEST_SUITE_P(Cases, TmpAttack, ::testing::ValuesIn(kAttacks),
                         [](const ::testing::TestParamInfo<Attack> &info) {
                             std::string s;
                             for (const char *p = info.param.pszName; *p != '\0'; ++p) {
                                 s += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return s;
                         });

// A single image fetched by tftp while a link to u-boot stands at its name:
// the image lands in its own partition only.
TEST(TmpAttackSingle, LinkAtTheImageNameIsReplaced)
{
    TempDir dir;
    std::string strKernel = PatternText(200000, 71);
    std::string strFile = dir.Write("uImage", strKernel);
    DevsimReport r = RunOnBoard(BoardOptions(0),
                                {AsUser("ln -s /dev/mtd1 /tmp/uImage && mkfifo /tmp/update_rate.log"),
                                 TftpServing({{strFile, "uImage"}})},
                                {"update", "-d", "-tftp", "127.0.0.1", "uImage"});
    ASSERT_TRUE(r.Ok) << r.Error;
    ASSERT_EQ(r.ExitCode(), 0) << r.Console();
    ExpectNandImage(r, "/dev/mtd4", strKernel);
    ExpectOnlyChanged(r, {"/dev/mtd4"});
}

// The diagnostic run uses only what the system put in /tmp itself: an image
// that was not fetched, and the reboot program that a failed run starts,
// are a user's when the user put them there, and then neither reaches flash
// nor runs; the system's own (root's, written by nobody else) still do.
struct SingleAttack {
    const char *pszName;
    std::vector<std::string> vecMore; // devsim options: the user's plant or root's files
    std::vector<std::string> vecCmd;
    bool bWritten;                    // the kernel partition gets /tmp/uImage
    bool bRebootProgram;              // /tmp/reboot runs (devsim's own, --tmp-reboot)
};

TEST(TmpAttackSingle, OnlyTheSystemsOwnImageAndRebootProgramAreUsed)
{
    TempDir dir;
    const std::string strKernel = PatternText(200000, 73);
    const std::string strImage = dir.Write("uImage", strKernel);
    const std::vector<std::string> vecFailing = {"update", "-d", "-tftp", "127.0.0.1", "uImage"};
    const std::vector<std::string> vecInPlace = {"update", "-d", "-mycloud", "http://127.0.0.1:1/x", "uImage"};
    const SingleAttack kCases[] = {
        {"user's reboot program after a failed run", AsUser(std::string(kUserProgram) + " && cp /tmp/prog /tmp/reboot"),
         vecFailing, false, false},
        {"the system's reboot program after a failed run", {"--tmp-reboot"}, vecFailing, false, true},
        {"user's image at the name, not fetched",
         AsUser("head -c 200000 /dev/zero | tr '\\0' U > /tmp/uImage && chmod 644 /tmp/uImage"), vecInPlace, false,
         false},
        {"the system's image at the name, not fetched", {"--put", strImage + ":/tmp/uImage"}, vecInPlace, true, false},
    };
    for (const SingleAttack &c : kCases) {
        SCOPED_TRACE(c.pszName);
        DevsimReport r = RunOnBoard(BoardOptions(0), {c.vecMore}, c.vecCmd);
        ASSERT_TRUE(r.Ok) << r.Error;
        EXPECT_EQ(r.ExitCode() == 0, c.bWritten) << r.Console();
        EXPECT_FALSE(HasTmpFile(r, "/tmp/pwned")) << "the user's program ran";
        EXPECT_EQ(r.Root["reboot"]["tmp_reboot"].True(), c.bRebootProgram);
        if (c.bWritten) {
            ExpectNandImage(r, "/dev/mtd4", strKernel);
            ExpectOnlyChanged(r, {"/dev/mtd4"});
        } else {
            // A failed diagnostic run restarts the device all the same.
            EXPECT_TRUE(r.RebootRequested());
            ExpectOnlyChanged(r, {});
        }
    }
}

// A package named where it lies in /tmp ("-local /tmp", as a second stage
// is started) is installed only when it is the system's own: a user's own
// package put at /tmp/Program.bin reaches no flash.
TEST(TmpAttackLocal, OnlyTheSystemsOwnPackageInTmpIsInstalled)
{
    TempDir dir;
    Board0Images img(75);
    const std::string strPkg = BuildPackage(dir, img.All());
    struct Case {
        const char *pszName;
        std::vector<std::string> vecMore;
        bool bInstalled;
    } const kCases[] = {
        {"user's own package", {"--put", strPkg + ":/srv/user/Program.bin", "--setup",
                                "user=65534:cp /srv/user/Program.bin /tmp/Program.bin"}, false},
        {"the system's own package", {"--put", strPkg + ":/tmp/Program.bin"}, true},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.pszName);
        DevsimReport r = RunOnBoard(BoardOptions(0), {c.vecMore}, {"update", "-local", "/tmp", "all", "-wait"});
        ASSERT_TRUE(r.Ok) << r.Error;
        EXPECT_EQ(r.ExitCode() == 0, c.bInstalled) << r.Console();
        if (c.bInstalled) {
            ExpectBoard0AllWritten(r, img);
        } else {
            EXPECT_TRUE(Contains(r.Console(), "update refused: /tmp/Program.bin: not a file of root's that only "
                                              "root may write.\n"))
                << r.Console();
            ExpectOnlyChanged(r, {});
        }
    }
}

// The failure value reaches the web interface even when /tmp has filled up
// by the time the run fails: the user fills it while the fetch from a
// server that is not there is retried.
TEST(TmpAttackFull, FailureIsShownWithTmpFull)
{
    DevsimReport r = RunOnBoard(
        {"--board", "0", "--fill", "0", "--reboot", "record", "--tmp-size", "33554432", "--at",
         "0.5:user=65534:i=0; while dd if=/dev/zero of=/tmp/fill$i bs=1048576 count=1 2>/dev/null; do "
         "i=$((i+1)); done; while dd if=/dev/zero of=/tmp/fill$i bs=4096 count=1 2>/dev/null; do "
         "i=$((i+1)); done; true"},
        {}, {"update", "-ftp", "127.0.0.1", "all", "-wait"});
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_NE(r.ExitCode(), 0) << r.Console();
    EXPECT_TRUE(Contains(r.Console(), "load bin file failed! please try again!")) << r.Console();
    EXPECT_EQ(r.Root["status_files"]["update_rate"]["final"].Str(), "101");
    EXPECT_TRUE(HasTmpFile(r, "/tmp/fill0")) << "the user did fill /tmp";
}

// The same for the end of a run that succeeds: the user fills /tmp once the
// first write has begun, and the web interface still sees 100.
TEST(TmpAttackFull, SuccessIsShownWithTmpFull)
{
    TempDir dir;
    Board0Images img(74);
    std::string strPkg = BuildPackage(dir, img.All());
    DevsimReport r = RunOnBoard(
        {"--board", "0", "--fill", "0", "--reboot", "record", "--time-scale", "10", "--tmp-size", "16777216",
         "--tool-delay", "nandwrite=5"},
        {{"--put", strPkg + ":/mnt/usb/Program.bin", "--at",
          "0:user=65534:until pidof nandwrite >/dev/null; do sleep 0.01; done; i=0; while dd if=/dev/zero "
          "of=/tmp/fill$i bs=65536 count=1 2>/dev/null; do i=$((i+1)); done; while dd if=/dev/zero "
          "of=/tmp/fillb$i bs=512 count=1 2>/dev/null; do i=$((i+1)); done; true"}},
        {"update", "-local", "/mnt/usb", "all", "-wait"});
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_EQ(r.ExitCode(), 0) << r.Console();
    ExpectBoard0AllWritten(r, img);
    EXPECT_EQ(r.Root["status_files"]["update_rate"]["final"].Str(), "100");
    EXPECT_TRUE(HasTmpFile(r, "/tmp/fill0")) << "the user did fill /tmp";
}

// A second stage never shows 100: when its first stage is killed before the
// whole request is done, the web interface does not see a finished run.
TEST(TmpAttackStages, SecondStageLeavesTheFinalValueToItsFirstStage)
{
    TempDir dir;
    Board0Images img(72);
    std::string strPkg = BuildPackage(dir, img.All(), UpdaterPath().c_str());
    std::vector<std::string> vecFast = BoardOptions(0);
    vecFast.insert(vecFast.end(), {"--tool-delay", "nandwrite=20"});
    const std::string strScript = "update -local /mnt/usb all -wait > /tmp/first.out 2>&1 &\n"
                                  "first=$!\n"
                                  "until pidof nandwrite >/dev/null; do sleep 1; done\n"
                                  "kill -9 $first\n"
                                  "while pidof busybox >/dev/null; do sleep 1; done\n";
    DevsimReport r = RunOnBoard(vecFast, {{"--put", strPkg + ":/mnt/usb/Program.bin"}}, {"sh", "-c", strScript});
    ASSERT_TRUE(r.Ok) << r.Error;
    ExpectBoard0AllWritten(r, img);
    EXPECT_TRUE(Contains(r.UpdateLog(), "update all success!")) << r.UpdateLog();
    for (const std::string &s : RateHistory(r)) {
        EXPECT_NE(s, "100");
    }
}

} // namespace

namespace {

// devsim itself reads the status files as it finds them: a fifo or a link
// a user left there is reported, never waited on or followed.
TEST(TmpAttackDevsim, StatusFilesAreReportedAsFound)
{
    DevsimReport r = RunOnBoard(BoardOptions(0),
                                {AsUser("mkfifo /tmp/update_rate.log && ln -s /dev/mtd1 /tmp/download_stat.log")},
                                {"sh", "-c", "sleep 0.2"});
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_FALSE(r.TimedOut());
    EXPECT_EQ(r.Root["status_files"]["update_rate"]["final"].Str(), "<fifo>");
    EXPECT_EQ(r.Root["status_files"]["download_stat"]["final"].Str(), "<link to /dev/mtd1>");
    // The list of what /tmp holds names them as what they are.
    std::string strTypes;
    for (const Json &f : r.Root["tmp_files"].Items()) {
        strTypes += f["path"].Str() + " " + f["type"].Str() + "\n";
    }
    EXPECT_TRUE(Contains(strTypes, "/tmp/update_rate.log fifo\n")) << strTypes;
    EXPECT_TRUE(Contains(strTypes, "/tmp/download_stat.log link\n")) << strTypes;
}

} // namespace
