// The package fetch and the two-stage relaunch in whole update runs on a
// simulated board, against real servers inside the sandbox's private
// network: tftpd-hpa, an FTP server that checks the account, and a TFTP port
// that never answers. The packages are built by pkgtool; the fetch runs are
// check-only, so they fetch and check and install nothing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "support/devsim_harness.h"
#include "support/temp_dir.h"
#include "support/test_package.h"
#include "support/test_text.h"

using devsim_test::DevsimReport;
using devsim_test::DevsimRun;
using devsim_test::RunDevsim;

namespace {

using Words = std::vector<std::string>;

const std::string kPeers = std::string(UPDATE_TEST_SOURCE_DIR) + "/tests/e2e/peers";

// Starts a server in the background and waits until it has made its ready
// file. The sleeps shrink with the sandbox's time scale, so the count allows
// a few real seconds for a Python server to start on a busy machine.
std::string StartServer(const std::string &strCmd, const std::string &strReady)
{
    return strCmd + " >/tmp/server.out 2>&1 & i=0; while [ ! -e " + strReady +
           " ] && [ $i -lt 6000 ]; do sleep 0.05; i=$((i+1)); done; [ -e " + strReady + " ]";
}

const char kTftpServer[] = "in.tftpd -l -s /srv/tftp -a 127.0.0.1:69";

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

// The package's updater as a script: records its words one per line in
// brackets, exits with iStatus.
std::string UpdaterScript(int iStatus)
{
    return "#!/bin/sh\n"
           "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > /tmp/second.words\n"
           "exit " +
           std::to_string(iStatus) + "\n";
}

enum UpdaterKind {
    UPDATER_SCRIPT, // the recording script
    UPDATER_REAL,   // this build's updater
    UPDATER_NONE,   // the slot stays empty
};

struct PackageShape {
    UpdaterKind eUpdater = UPDATER_SCRIPT;
    int iStatus = 0;    // the script's exit status
    std::string strCrc; // another crcSum text, when not empty
};

// Program.bin for the simulated board, newer than its firmware: kernel and
// web/activex images, the updater at slot 8 (board 0's activex slot plus
// three) or an empty slot 8 before the OEM archive at slot 10.
std::string BuildPackage(const TempDir &dir, const PackageShape &stShape)
{
    Words vecArgs = {"build", "-o", dir.File("Program.bin"), "--inner-version", "V1.0.0",
                     "--pub-version", "RXT20P02", "--compat", "NVR-DEVSIM"};
    vecArgs.push_back("--image");
    vecArgs.push_back("3=" + dir.Write("uImage", std::string(4000, 'k')));
    vecArgs.push_back("--image");
    vecArgs.push_back("5=" + dir.Write("web.img", std::string(5000, 'w')));
    if (stShape.eUpdater == UPDATER_SCRIPT) {
        vecArgs.push_back("--image");
        vecArgs.push_back("8=" + dir.Write("busybox", UpdaterScript(stShape.iStatus), 0755));
    } else if (stShape.eUpdater == UPDATER_REAL) {
        vecArgs.push_back("--image");
        vecArgs.push_back(std::string("8=") + UPDATE_TEST_UPDATER_PATH);
    } else {
        vecArgs.push_back("--image");
        vecArgs.push_back("10=" + dir.Write("custom.zip", "oem"));
    }
    if (!stShape.strCrc.empty()) {
        vecArgs.push_back("--crc");
        vecArgs.push_back(stShape.strCrc);
    }
    PkgtoolRun stRun = RunTestPkgtool(vecArgs);
    EXPECT_EQ(stRun.iStatus, 0) << stRun.strErr;
    return dir.File("Program.bin");
}

// A whole update run on board 0 with the peers' programs in place.
DevsimReport RunUpdate(const Words &vecWords, const Words &vecOptions)
{
    DevsimRun run;
    run.Options = {"--board",      "0",
                   "--reboot",     "record",
                   "--time-scale", "100",
                   "--put",        kPeers + "/ftp_server.py:/srv/peers/ftp_server.py",
                   "--put",        kPeers + "/silent_udp.py:/srv/peers/silent_udp.py"};
    run.Options.insert(run.Options.end(), vecOptions.begin(), vecOptions.end());
    run.Command = {"update"};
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
        GTEST_SKIP() << "in.tftpd or pyftpdlib is missing (scripts/bootstrap installs them)";     \
    }

TEST(FetchE2e, TftpFetchesThePackage)
{
    REQUIRE_PEERS();
    TempDir dir;
    std::string strPackage = BuildPackage(dir, {});
    DevsimReport r = RunUpdate({"-tftp", "127.0.0.1", "all", "-check"},
                               {"--put", strPackage + ":/srv/tftp/Program.bin", "--setup", kTftpServer});
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_EQ(r.ExitCode(), 0) << r.Console();
    EXPECT_TRUE(Contains(r.Console(), "loading Program.bin....\ndone!\n")) << r.Console();
    // The tool writes into the private directory; the package then takes
    // its name.
    EXPECT_TRUE(Contains(r.UpdateLog(), "]loading cmd: mkdir -p /tmp; tftp -g -r Program.bin -l "
                                   "/tmp/update.private/Program.bin 127.0.0.1 -b 8192 2>> "
                                   "/var/log/update.log\n"))
        << r.UpdateLog();
    EXPECT_TRUE(Contains(r.UpdateLog(), "]open file:/tmp/Program.bin\n")) << r.UpdateLog();
    EXPECT_TRUE(Contains(r.UpdateLog(), "]read head:V1.0.0$$RXT20P02$")) << r.UpdateLog();
    auto vecCalls = r.ToolCalls("tftp");
    ASSERT_EQ(vecCalls.size(), 1u);
    EXPECT_EQ((*vecCalls[0])["remote"].Str(), "Program.bin");
    EXPECT_EQ((*vecCalls[0])["local"].Str(), "/tmp/update.private/Program.bin");
    EXPECT_FALSE(r.RebootRequested());
}

// A server directory full of shell syntax is asked for as it stands, and
// nothing of it runs.
TEST(FetchE2e, ServerPathWithShellSyntaxIsData)
{
    REQUIRE_PEERS();
    TempDir dir;
    std::string strPackage = BuildPackage(dir, {});
    const std::string strPath =
        "f w;touch /tmp/pwned1;/$(touch /tmp/pwned2)/`touch /tmp/pwned3`'q\"";
    DevsimReport r = RunUpdate({"-tftp", "127.0.0.1", "-path", strPath, "all", "-check"},
                               {"--put", strPackage + ":/srv/tftp/" + strPath + "/Program.bin",
                                "--setup", kTftpServer});
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_EQ(r.ExitCode(), 0) << r.Console();
    auto vecCalls = r.ToolCalls("tftp");
    ASSERT_EQ(vecCalls.size(), 1u);
    EXPECT_EQ((*vecCalls[0])["remote"].Str(), strPath + "/Program.bin");
    for (const char *pszPwned : {"/tmp/pwned1", "/tmp/pwned2", "/tmp/pwned3"}) {
        EXPECT_EQ(DeviceFile(r, pszPwned), "<absent>") << pszPwned << " was made by the shell";
    }
}

TEST(FetchE2e, ServerThatNeverAnswersCostsThreeAttempts)
{
    REQUIRE_PEERS();
    // The sandbox's tftp gives up on a silent server after seconds, as the
    // device's client does.
    DevsimReport r = RunUpdate({"-tftp", "127.0.0.1", "all", "-check"}, {"--setup", SilentServer()});
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_EQ(r.ExitCode(), 255) << r.Console();
    EXPECT_TRUE(Contains(r.Console(), "loading Program.bin....\nload bin file failed! please try again!\n"
                                 "Get remote bin file failed.\ncompare version failed.\n"))
        << r.Console();
    auto vecCalls = r.ToolCalls("tftp");
    EXPECT_EQ(vecCalls.size(), 3u);
    for (const auto *pstCall : vecCalls) {
        EXPECT_EQ((*pstCall)["curl_status"].Int(), 28) << "the client timed out";
    }
    EXPECT_EQ(DeviceFile(r, "/tmp/Program.bin"), "<absent>");
    EXPECT_FALSE(r.RebootRequested());
}

// The FTP server checks the account: the right one fetches, a wrong password
// is refused three times. The password shows nowhere.
TEST(FetchE2e, FtpAccountIsCheckedAndThePasswordNeverShown)
{
    REQUIRE_PEERS();
    TempDir dir;
    std::string strPackage = BuildPackage(dir, {});
    struct Case {
        const char *pszPassword;
        int iExit;
        size_t ulCalls;
        const char *pszLogins;
    } astCases[] = {
        {"Pw7;q", 0, 1, "login ok fwuser\n"},
        {"Pw7;x", 255, 3, "login failed fwuser\nlogin failed fwuser\nlogin failed fwuser\n"},
    };
    for (const Case &c : astCases) {
        DevsimReport r = RunUpdate(
            {"-ftp", "127.0.0.1", "-u", "fwuser", "-p", c.pszPassword, "-path", "fw", "all",
             "-check"},
            {"--put", strPackage + ":/srv/ftp/fw/Program.bin", "--setup",
             FtpServer("fwuser", "Pw7;q")});
        ASSERT_TRUE(r.Ok) << r.Error;
        EXPECT_EQ(r.ExitCode(), c.iExit) << r.Console() << DeviceFile(r, "/tmp/server.out");
        EXPECT_EQ(r.ToolCalls("ftpget").size(), c.ulCalls);
        EXPECT_EQ(DeviceFile(r, "/tmp/ftpd.log"), c.pszLogins);
        EXPECT_TRUE(Contains(r.UpdateLog(), "]loading cmd: mkdir -p /tmp; ftpget -u fwuser -p ****** "
                                       "127.0.0.1 /tmp/update.private/Program.bin fw/Program.bin 2>> "
                                       "/var/log/update.log\n"))
            << r.UpdateLog();
        EXPECT_FALSE(Contains(r.UpdateLog(), "Pw7")) << r.UpdateLog();
        EXPECT_FALSE(Contains(r.Console(), "Pw7")) << r.Console();
    }
}

std::string LaunchCmd(const std::string &strDir, const std::string &strWords)
{
    return "chmod +x /tmp/busybox; /tmp/busybox update -local " + strDir + " " + strWords +
           " -loop";
}

// Unknown words hand the run to the package's updater with the request
// encoded; its status is the run's result.
TEST(FetchE2e, RelaunchRunsThePackagesUpdater)
{
    REQUIRE_PEERS();
    for (int iStatus : {0, 3}) {
        TempDir dir;
        PackageShape stShape;
        stShape.iStatus = iStatus;
        std::string strPackage = BuildPackage(dir, stShape);
        DevsimReport r =
            RunUpdate({"-tftp", "127.0.0.1", "all", "-wait", "-newopt"},
                      {"--put", strPackage + ":/srv/tftp/Program.bin", "--setup", kTftpServer});
        ASSERT_TRUE(r.Ok) << r.Error;
        EXPECT_EQ(r.ExitCode(), iStatus) << r.Console();
        EXPECT_EQ(DeviceFile(r, "/tmp/second.words"),
                  "[update]\n[-local]\n[/tmp/update.private/]\n[all]\n[-w]\n[-newopt]\n[-loop]\n");
        std::string strCmd = LaunchCmd("/tmp/update.private/", "all -w -newopt");
        EXPECT_TRUE(Contains(r.Console(), "Launch update cmd (" + strCmd + ")\n")) << r.Console();
        EXPECT_EQ(Contains(r.Console(), "Launch update cmd (" + strCmd + ") failed\n"), iStatus != 0)
            << r.Console();
        EXPECT_FALSE(r.RebootRequested());
    }
}

// A package directory full of shell syntax is only data (the second stage
// is handed the private directory), and an unknown word reaches the second
// stage as one word.
TEST(FetchE2e, RelaunchPassesTheDirectoryAsData)
{
    TempDir dir;
    std::string strPackage = BuildPackage(dir, {});
    const std::string strDir = "/mnt/usb/p k;touch /tmp/pwned1;$(touch /tmp/pwned2)'x";
    DevsimReport r = RunUpdate({"-local", strDir, "uImage", "-z$(touch${IFS}/tmp/pwned3)"},
                               {"--put", strPackage + ":" + strDir + "/Program.bin"});
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_EQ(r.ExitCode(), 0) << r.Console();
    EXPECT_EQ(DeviceFile(r, "/tmp/second.words"),
              "[update]\n[-local]\n[/tmp/update.private/]\n[uImage]\n[-z$(touch${IFS}/tmp/"
              "pwned3)]\n[-loop]\n");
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
        {{UPDATER_SCRIPT, 0, "12345"}, 252, "update check crc failed.\n"},
        {{UPDATER_NONE, 0, ""}, 255, "RelocateUpdate failed.\n"},
    };
    for (const Case &c : astCases) {
        TempDir dir;
        std::string strPackage = BuildPackage(dir, c.stShape);
        DevsimReport r =
            RunUpdate({"-tftp", "127.0.0.1", "all", "-newopt"},
                      {"--put", strPackage + ":/srv/tftp/Program.bin", "--setup", kTftpServer});
        ASSERT_TRUE(r.Ok) << r.Error;
        EXPECT_EQ(r.ExitCode(), c.iExit) << r.Console();
        EXPECT_TRUE(Contains(r.Console(), c.pszConsole)) << r.Console();
        EXPECT_FALSE(Contains(r.Console(), "Launch update cmd")) << r.Console();
        EXPECT_EQ(DeviceFile(r, "/tmp/busybox"), "<absent>");
        EXPECT_EQ(DeviceFile(r, "/tmp/second.words"), "<absent>");
        EXPECT_EQ(DeviceFile(r, "/tmp/update_rate.log"), "101");
        EXPECT_FALSE(r.Root["chip"]["changed"].True());
    }
}

// The package's updater is this updater, which knows the unknown word no
// better: the second stage cannot replace itself, fails, and no third stage
// starts.
TEST(FetchE2e, SecondStageNeverStartsAThird)
{
    TempDir dir;
    PackageShape stShape;
    stShape.eUpdater = UPDATER_REAL;
    std::string strPackage = BuildPackage(dir, stShape);
    DevsimReport r = RunUpdate({"-local", "/mnt/usb", "all", "-bogus"},
                               {"--put", strPackage + ":/mnt/usb/Program.bin"});
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_EQ(r.ExitCode(), 255) << r.Console();
    std::string strCmd = LaunchCmd("/tmp/update.private/", "all -bogus");
    const std::string &strConsole = r.Console();
    size_t ulLaunch = strConsole.find("Launch update cmd (" + strCmd + ")\n");
    size_t ulSecond = strConsole.find("RelocateUpdate failed.\n", ulLaunch);
    size_t ulFailed = strConsole.find("Launch update cmd (" + strCmd + ") failed\n", ulLaunch);
    EXPECT_NE(ulLaunch, std::string::npos) << strConsole;
    EXPECT_NE(ulSecond, std::string::npos) << strConsole;
    EXPECT_NE(ulFailed, std::string::npos) << strConsole;
    EXPECT_LT(ulSecond, ulFailed) << strConsole;
    // One launch only: the second stage ran no command of its own.
    EXPECT_EQ(strConsole.find("Launch update cmd (", ulLaunch + 1), ulFailed) << strConsole;
    EXPECT_FALSE(r.Root["chip"]["changed"].True());
}

} // namespace
