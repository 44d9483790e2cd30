// The package fetch and the first stage of a relaunch on a simulated board,
// against real servers inside the sandbox's private network: tftpd-hpa, an
// FTP server that checks the account, and a TFTP port that never answers.
// The operations run through fetch_driver on the device's own paths; the
// packages are built by pkgtool.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "support/devsim_harness.h"
#include "support/temp_dir.h"
#include "support/test_package.h"

using devsim_test::DevsimReport;
using devsim_test::DevsimRun;
using devsim_test::RunDevsim;

namespace {

using Words = std::vector<std::string>;

const std::string kPeers = std::string(UPDATE_TEST_SOURCE_DIR) + "/tests/e2e/peers";
const char kDriverInside[] = "/srv/bin/fetch_driver";

// Starts a server in the background and waits until it has made its ready file.
std::string StartServer(const std::string &strCmd, const std::string &strReady)
{
    return strCmd + " >/tmp/server.out 2>&1 & i=0; while [ ! -e " + strReady +
           " ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done; [ -e " + strReady + " ]";
}

std::string TftpServer()
{
    return "in.tftpd -l -s /srv/tftp -a 127.0.0.1:69";
}

std::string FtpServer(const std::string &strUser, const std::string &strPassword)
{
    return StartServer("/usr/bin/python3 /srv/peers/ftp_server.py '" + strUser + "' '" +
                           strPassword + "' /srv/ftp /tmp/ftpd.ready /tmp/ftpd.log",
                       "/tmp/ftpd.ready");
}

std::string SilentServer()
{
    return StartServer("/usr/bin/python3 /srv/peers/silent_udp.py /tmp/silent.ready",
                       "/tmp/silent.ready");
}

// The package's updater: records its words one per line in brackets, exits
// with iStatus.
std::string UpdaterScript(int iStatus)
{
    return "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > "
           "/tmp/second.words\nexit " +
           std::to_string(iStatus) + "\n";
}

struct PackageShape {
    int iUpdaterStatus = 0; // the updater's exit status; negative: no updater
    std::string strCrc;     // another crcSum text, when not empty
};

// Builds Program.bin with pkgtool: web/activex at slot 5, the updater at slot
// 8 (the activex slot of board 0 plus three), or an empty slot 8 before slot 9.
std::string BuildPackage(const TempDir &dir, const PackageShape &stShape)
{
    std::string strWeb = dir.Write("web.img", std::string(5000, 'w'));
    Words vecArgs = {"build",           "-o",         dir.File("Program.bin"),
                     "--inner-version", "V1.0.0",     "--pub-version",
                     "V5.2.0.7",        "--compat",   "NVR-DEVSIM",
                     "--image",         "5=" + strWeb};
    if (stShape.iUpdaterStatus >= 0) {
        std::string strUpdater = dir.Write("busybox", UpdaterScript(stShape.iUpdaterStatus), 0755);
        vecArgs.insert(vecArgs.end(), {"--image", "8=" + strUpdater});
    } else {
        std::string strOem = dir.Write("oem.img", "oem");
        vecArgs.insert(vecArgs.end(), {"--image", "9=" + strOem});
    }
    if (!stShape.strCrc.empty()) {
        vecArgs.insert(vecArgs.end(), {"--crc", stShape.strCrc});
    }
    PkgtoolRun stRun = RunTestPkgtool(vecArgs);
    EXPECT_EQ(stRun.iStatus, 0) << stRun.strErr;
    return dir.File("Program.bin");
}

// Runs the driver in the sandbox of board 0 with the peers and the driver in
// place and the given setup and files.
DevsimReport RunDriver(const std::string &strMode, const Words &vecWords, Words vecOptions)
{
    DevsimRun run;
    run.Options = {"--board", "0",
                   "--put",   std::string(UPDATE_TEST_FETCH_DRIVER) + ":" + kDriverInside,
                   "--put",   kPeers + "/ftp_server.py:/srv/peers/ftp_server.py",
                   "--put",   kPeers + "/silent_udp.py:/srv/peers/silent_udp.py"};
    run.Options.insert(run.Options.end(), vecOptions.begin(), vecOptions.end());
    run.Command = {kDriverInside, strMode};
    run.Command.insert(run.Command.end(), vecWords.begin(), vecWords.end());
    return RunDevsim(run);
}

std::string DeviceFile(const DevsimReport &r, const std::string &strPath)
{
    std::string strText;
    return r.ReadDeviceFile(strPath, strText) ? strText : std::string("<absent>");
}

bool HavePeers()
{
    return access("/usr/sbin/in.tftpd", X_OK) == 0 &&
           system("/usr/bin/python3 -c 'import pyftpdlib' 2>/dev/null") == 0;
}

#define REQUIRE_PEERS()                                                                            \
    if (!HavePeers()) {                                                                            \
        GTEST_SKIP()                                                                               \
            << "in.tftpd or pyftpdlib is not installed (scripts/bootstrap installs them)";         \
    }

TEST(FetchE2e, TftpFetchesThePackage)
{
    REQUIRE_PEERS();
    TempDir dir;
    std::string strPackage = BuildPackage(dir, {});
    DevsimReport r =
        RunDriver("probe", {"-tftp", "127.0.0.1", "all"},
                  {"--put", strPackage + ":/srv/tftp/Program.bin", "--setup", TftpServer()});
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_EQ(r.ExitCode(), 0) << r.Console();
    EXPECT_NE(r.Console().find("loading Program.bin....done!"), std::string::npos) << r.Console();
    EXPECT_NE(r.Console().find("\nhead:V1.0.0$$V5.2.0.7$"), std::string::npos) << r.Console();
    EXPECT_EQ(DeviceFile(r, "/tmp/Program.bin"), TempDir::Read(strPackage));
    EXPECT_NE(
        r.UpdateLog().find("loading cmd: mkdir -p '/tmp'; tftp -g -r 'Program.bin' -l "
                           "'/tmp/Program.bin' '127.0.0.1' -b 8192 2>> '/var/log/update.log'"),
        std::string::npos)
        << r.UpdateLog();
    auto vecCalls = r.ToolCalls("tftp");
    ASSERT_EQ(vecCalls.size(), 1u);
    EXPECT_EQ((*vecCalls[0])["remote"].Str(), "Program.bin");
    EXPECT_EQ((*vecCalls[0])["local"].Str(), "/tmp/Program.bin");
}

// A server directory full of shell syntax is asked for as it stands and
// nothing of it runs.
TEST(FetchE2e, ServerPathWithShellSyntaxIsData)
{
    REQUIRE_PEERS();
    TempDir dir;
    std::string strPackage = BuildPackage(dir, {});
    const std::string strPath =
        "f w;touch /tmp/pwned1;/$(touch /tmp/pwned2)/`touch /tmp/pwned3`'q\"";
    DevsimReport r = RunDriver(
        "probe", {"-tftp", "127.0.0.1", "-path", strPath, "all"},
        {"--put", strPackage + ":/srv/tftp/" + strPath + "/Program.bin", "--setup", TftpServer()});
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_EQ(r.ExitCode(), 0) << r.Console();
    auto vecCalls = r.ToolCalls("tftp");
    ASSERT_EQ(vecCalls.size(), 1u);
    EXPECT_EQ((*vecCalls[0])["remote"].Str(), strPath + "/Program.bin");
    EXPECT_EQ(DeviceFile(r, "/tmp/Program.bin"), TempDir::Read(strPackage));
    for (const char *pszPwned : {"/tmp/pwned1", "/tmp/pwned2", "/tmp/pwned3"}) {
        EXPECT_EQ(DeviceFile(r, pszPwned), "<absent>") << pszPwned << " was made by the shell";
    }
}

TEST(FetchE2e, ServerThatNeverAnswersCostsThreeAttempts)
{
    REQUIRE_PEERS();
    // The client's own timeout is long; the sandbox's clock runs faster.
    DevsimReport r = RunDriver("probe", {"-tftp", "127.0.0.1", "all"},
                               {"--time-scale", "1000", "--setup", SilentServer()});
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_EQ(r.ExitCode(), 255) << r.Console();
    EXPECT_NE(r.Console().find("loading Program.bin....load bin file failed! please try again!"
                               "Get remote bin file failed."),
              std::string::npos)
        << r.Console();
    EXPECT_EQ(r.ToolCalls("tftp").size(), 3u);
    EXPECT_EQ(DeviceFile(r, "/tmp/Program.bin"), "<absent>");
}

// The FTP server checks the account: the right one fetches, a wrong password
// is refused three times. The password shows nowhere.
TEST(FetchE2e, FtpAccountIsCheckedAndThePasswordNeverShown)
{
    REQUIRE_PEERS();
    TempDir dir;
    std::string strPackage = BuildPackage(dir, {});
    const std::string strPassword = "Pw7;q";
    struct Case {
        const char *pszPassword;
        int iExit;
        size_t ulCalls;
        const char *pszLogin;
    } astCases[] = {
        {"Pw7;q", 0, 1, "login ok fwuser\n"},
        {"Pw7;x", 255, 3, "login failed fwuser\nlogin failed fwuser\nlogin failed fwuser\n"},
    };
    for (const Case &c : astCases) {
        DevsimReport r = RunDriver(
            "probe",
            {"-ftp", "127.0.0.1", "-u", "fwuser", "-p", c.pszPassword, "-path", "fw", "all"},
            {"--time-scale", "10", "--put", strPackage + ":/srv/ftp/fw/Program.bin", "--setup",
             FtpServer("fwuser", strPassword)});
        ASSERT_TRUE(r.Ok) << r.Error;
        EXPECT_EQ(r.ExitCode(), c.iExit) << r.Console() << DeviceFile(r, "/tmp/server.out");
        EXPECT_EQ(r.ToolCalls("ftpget").size(), c.ulCalls);
        EXPECT_EQ(DeviceFile(r, "/tmp/ftpd.log"), c.pszLogin);
        EXPECT_NE(
            r.UpdateLog().find("ftpget -u 'fwuser' -p '******' '127.0.0.1' '/tmp/Program.bin' "
                               "'fw/Program.bin'"),
            std::string::npos)
            << r.UpdateLog();
        EXPECT_EQ(r.UpdateLog().find("Pw7"), std::string::npos);
        EXPECT_EQ(r.Console().find("Pw7"), std::string::npos);
        if (c.iExit == 0) {
            EXPECT_EQ(DeviceFile(r, "/tmp/Program.bin"), TempDir::Read(strPackage));
        }
    }
}

std::string LaunchCmd(const std::string &strDir, const std::string &strWords)
{
    return "chmod +x '/tmp/busybox'; '/tmp/busybox' update -local '" + strDir + "' " + strWords +
           " -loop";
}

// Unknown words hand the run to the package's updater with the request
// encoded; its status is the result.
TEST(FetchE2e, RelaunchRunsThePackagesUpdater)
{
    REQUIRE_PEERS();
    for (int iStatus : {0, 3}) {
        TempDir dir;
        PackageShape stShape;
        stShape.iUpdaterStatus = iStatus;
        std::string strPackage = BuildPackage(dir, stShape);
        DevsimReport r =
            RunDriver("relaunch", {"-tftp", "127.0.0.1", "all", "-wait", "-newopt"},
                      {"--put", strPackage + ":/srv/tftp/Program.bin", "--setup", TftpServer()});
        ASSERT_TRUE(r.Ok) << r.Error;
        EXPECT_EQ(r.ExitCode(), iStatus) << r.Console();
        EXPECT_EQ(DeviceFile(r, "/tmp/second.words"),
                  "[update]\n[-local]\n[/tmp/]\n[all]\n[-w]\n[-newopt]\n[-loop]\n");
        std::string strCmd = LaunchCmd("/tmp/", "'all' '-w' '-newopt'");
        EXPECT_NE(r.Console().find("Launch update cmd (" + strCmd + ")\n"), std::string::npos)
            << r.Console();
        EXPECT_EQ(r.Console().find("Launch update cmd (" + strCmd + ") failed\n") !=
                      std::string::npos,
                  iStatus != 0)
            << r.Console();
    }
}

// A package directory full of shell syntax reaches the second stage as one word.
TEST(FetchE2e, RelaunchPassesTheDirectoryAsData)
{
    TempDir dir;
    std::string strPackage = BuildPackage(dir, {});
    const std::string strDir = "/mnt/usb/p k;touch /tmp/pwned1;$(touch /tmp/pwned2)'x";
    DevsimReport r =
        RunDriver("relaunch", {"-local", strDir, "uImage", "-z$(touch${IFS}/tmp/pwned3)"},
                  {"--put", strPackage + ":" + strDir + "/Program.bin"});
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_EQ(r.ExitCode(), 0) << r.Console();
    EXPECT_EQ(DeviceFile(r, "/tmp/second.words"),
              "[update]\n[-local]\n[" + strDir +
                  "/]\n[uImage]\n[-z$(touch${IFS}/tmp/pwned3)]\n[-loop]\n");
    for (const char *pszPwned : {"/tmp/pwned1", "/tmp/pwned2", "/tmp/pwned3"}) {
        EXPECT_EQ(DeviceFile(r, pszPwned), "<absent>") << pszPwned << " was made by the shell";
    }
}

// A package with a wrong CRC or without an updater is not run.
TEST(FetchE2e, RelaunchRunsNothingOfARefusedPackage)
{
    REQUIRE_PEERS();
    struct Case {
        PackageShape stShape;
        int iExit;
        const char *pszConsole;
    } astCases[] = {
        {{0, "12345"}, 252, "update check crc failed."},
        {{-1, ""}, 255, "RelocateUpdate failed."},
    };
    for (const Case &c : astCases) {
        TempDir dir;
        std::string strPackage = BuildPackage(dir, c.stShape);
        DevsimReport r =
            RunDriver("relaunch", {"-tftp", "127.0.0.1", "all", "-newopt"},
                      {"--put", strPackage + ":/srv/tftp/Program.bin", "--setup", TftpServer()});
        ASSERT_TRUE(r.Ok) << r.Error;
        EXPECT_EQ(r.ExitCode(), c.iExit) << r.Console();
        EXPECT_NE(r.Console().find(c.pszConsole), std::string::npos) << r.Console();
        EXPECT_EQ(r.Console().find("Launch update cmd"), std::string::npos) << r.Console();
        EXPECT_EQ(DeviceFile(r, "/tmp/busybox"), "<absent>");
        EXPECT_EQ(DeviceFile(r, "/tmp/second.words"), "<absent>");
        EXPECT_EQ(DeviceFile(r, "/tmp/update_rate.log"), "101");
    }
}

} // namespace
