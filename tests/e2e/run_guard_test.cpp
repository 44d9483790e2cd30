// What a run must withstand on the simulated board: a second run while it
// writes, an orphaned second stage, a hand-over and passes that take long
// but make progress, a console that goes away or sends signals, check-only
// requests that a newer updater would understand, the u-boot question left
// unanswered, the last run's progress value and inputs that are too long.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "install_fixture.h"

using namespace install_e2e;

namespace {

// Board 0 a hundred times faster than real time: the long waits of these
// runs (minutes of board time) take seconds. With --tool-delay each flash
// write of the platform's nandwrite takes that many board seconds.
std::vector<std::string> FastBoard(double dWriteSeconds = 0)
{
    std::vector<std::string> opts = BoardOptions(0);
    opts.insert(opts.end(), {"--time-scale", "100"});
    if (dWriteSeconds > 0) {
        opts.insert(opts.end(), {"--tool-delay", "nandwrite=" + std::to_string(dWriteSeconds)});
    }
    return opts;
}

std::vector<std::string> Put(const std::string &strHost, const std::string &strInside)
{
    return {"--put", strHost + ":" + strInside};
}

// A package updater that is a shell script.
std::string ScriptUpdater(const TempDir &dir, const std::string &strBody)
{
    return dir.Write("updater.sh", "#!/bin/sh\n" + strBody, 0755);
}

// Waits in the sandbox until a nandwrite is at work.
const char kUntilWriting[] = "until pidof nandwrite >/dev/null; do sleep 1; done\n";

// A second run, whatever its words or the name it was started by, is
// refused while the first one writes; the first one's partitions hold its
// own images, and the second package's updater never ran.
TEST(RunGuard, SecondRunsAreRefusedWhileAWriteIsInProgress)
{
    TempDir dir;
    Board0Images first(10);
    Board0Images second(20);
    std::string strFirst = BuildPackage(dir, first.All(), nullptr, 8, kPackagePub, "first.bin");
    std::string strSecond = BuildPackage(
        dir, second.All(), ScriptUpdater(dir, "touch /tmp/second-ran\n").c_str(), 8, kPackagePub,
        "second.bin");
    const std::string strScript = std::string("update -local /mnt/usb all -wait > /tmp/first.out 2>&1 &\n"
                                              "first=$!\n") +
                                  kUntilWriting +
                                  "update -local /mnt/other all -wait -newopt\n"
                                  "echo \"unknown=$?\"\n"
                                  "/usr/bin/update -local /mnt/other all -check\n"
                                  "echo \"path=$?\"\n"
                                  "wait $first\n"
                                  "echo \"first=$?\"\n";
    DevsimReport r = RunOnBoard(FastBoard(100),
                                {Put(strFirst, "/mnt/usb/Program.bin"), Put(strSecond, "/mnt/other/Program.bin")},
                                {"sh", "-c", strScript});
    ASSERT_TRUE(r.Ok) << r.Error;
    const std::string c = r.Console();
    EXPECT_TRUE(Contains(c, "Update is running, please wait.\nunknown=255\n")) << c;
    EXPECT_TRUE(Contains(c, "Update is running, please wait.\npath=255\n")) << c;
    EXPECT_TRUE(Contains(c, "first=0\n")) << c;
    ExpectBoard0AllWritten(r, first);
    EXPECT_FALSE(HasTmpFile(r, "/tmp/second-ran"));
    // The refused runs got no further than the lock: one run in the log.
    EXPECT_EQ(r.UpdateLog().find("Start update process: update -local /mnt/other"), std::string::npos);
}

// A second stage whose first stage was killed goes on with the lock: a new
// run beside it is refused, and the orphan finishes its partitions.
TEST(RunGuard, OrphanedSecondStageKeepsNewRunsOut)
{
    TempDir dir;
    Board0Images img(30);
    std::string strPkg = BuildPackage(dir, img.All(), UpdaterPath().c_str());
    const std::string strScript = std::string("update -local /mnt/usb all -wait > /tmp/first.out 2>&1 &\n"
                                              "first=$!\n") +
                                  kUntilWriting +
                                  "kill -9 $first\n"
                                  "update -local /mnt/usb all -check\n"
                                  "echo \"beside=$?\"\n"
                                  "while pidof busybox >/dev/null; do sleep 1; done\n";
    DevsimReport r = RunOnBoard(FastBoard(100), {Put(strPkg, "/mnt/usb/Program.bin")}, {"sh", "-c", strScript});
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_TRUE(Contains(r.Console(), "Update is running, please wait.\nbeside=255\n")) << r.Console();
    ExpectBoard0AllWritten(r, img);
    EXPECT_TRUE(Contains(r.UpdateLog(), "update all success!")) << r.UpdateLog();
}

// A package's updater that works 700 seconds without a word before it
// installs: its first stage waits for it (and keeps new runs out
// meanwhile) instead of ending the run as stalled. The stand-in then runs
// this updater as the second stage, so that the flash holds the package
// when the first stage reads it back.
TEST(RunGuard, HandOverThatWorks700Seconds)
{
    TempDir dir;
    Board0Images img(40);
    std::string strPkg = BuildPackage(
        dir, img.All(),
        ScriptUpdater(dir, "touch /tmp/stage-started\nsleep 700\n"
                           "cp \"$(command -v update)\" /tmp/busybox.real && "
                           "mv /tmp/busybox.real /tmp/busybox && exec /tmp/busybox \"$@\"\n")
            .c_str());
    const std::string strScript = "update -local /mnt/usb all -wait &\n"
                                  "first=$!\n"
                                  "until [ -e /tmp/stage-started ]; do sleep 1; done\n"
                                  "update -local /mnt/usb all -check\n"
                                  "echo \"beside=$?\"\n"
                                  "wait $first\n"
                                  "echo \"first=$?\"\n";
    DevsimReport r = RunOnBoard(FastBoard(), {Put(strPkg, "/mnt/usb/Program.bin")}, {"sh", "-c", strScript});
    ASSERT_TRUE(r.Ok) << r.Error;
    const std::string c = r.Console();
    EXPECT_TRUE(Contains(c, "Update is running, please wait.\nbeside=255\n")) << c;
    EXPECT_TRUE(Contains(c, "first=0\n")) << c;
    EXPECT_FALSE(Contains(c, "err:")) << c;
    EXPECT_FALSE(r.RebootRequested());
    const std::vector<std::string> vecRates = RateHistory(r);
    ASSERT_GE(vecRates.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(vecRates.begin(), vecRates.begin() + 2),
              (std::vector<std::string>{"0", "20"}));
    EXPECT_EQ(std::vector<std::string>(vecRates.end() - 2, vecRates.end()),
              (std::vector<std::string>{"99", "100"}));
    ExpectBoard0AllWritten(r, img);
    EXPECT_GE(r.Root["seconds"].Num() * r.Root["time_scale"].Num(), 700.0);
}

// Three passes whose writes take 400 seconds each: every pass publishes 60
// and more again, which is progress, though never above the last pass's 95.
TEST(RunGuard, ThreePassesOfSlowWrites)
{
    TempDir dir;
    Board0Images img(50);
    std::string strPkg = BuildPackage(dir, img.All());
    DevsimReport r = RunOnBoard(FastBoard(400), {Put(strPkg, "/mnt/usb/Program.bin")},
                                {"update", "-local", "/mnt/usb", "uImage", "program", "activex", "-wait"});
    ASSERT_TRUE(r.Ok) << r.Error;
    ASSERT_EQ(r.ExitCode(), 0) << r.Console();
    ExpectBoard0AllWritten(r, img);
    std::vector<std::string> rates = RateHistory(r);
    EXPECT_EQ(std::count(rates.begin(), rates.end(), "60"), 3) << ::testing::PrintToString(rates);
    EXPECT_EQ(rates.back(), "100");
    EXPECT_GE(r.Root["seconds"].Num() * r.Root["time_scale"].Num(), 1200.0);
}

// A console that goes away or sends signals does not stop the run: a pipe
// closed after 3000 bytes of a long erase, and a hang-up, Ctrl-C and the
// quit key sent to the whole process group while a partition is written.
TEST(RunGuard, ConsoleCannotStopTheRun)
{
    struct Case {
        const char *name;
        std::string script;
    };
    const Case cases[] = {
        {"closed pipe", "(update -local /mnt/usb all -wait; echo \"rc=$?\" > /tmp/rc) | head -c 3000 > /dev/null\n"
                        "cat /tmp/rc\n"},
        {"signals", std::string("env --default-signal=HUP,INT,QUIT setsid update -local /mnt/usb all -wait "
                                "> /tmp/out 2>&1 &\n"
                                "run=$!\n") +
                        kUntilWriting +
                        "kill -HUP -$run; kill -INT -$run; kill -QUIT -$run\n"
                        "wait $run\n"
                        "echo \"rc=$?\"\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Board0Images img(60);
        std::string strPkg = BuildPackage(dir, img.All());
        DevsimReport r = RunOnBoard(FastBoard(c.script.find("kill") != std::string::npos ? 100 : 0),
                                    {Put(strPkg, "/mnt/usb/Program.bin")}, {"sh", "-c", c.script});
        ASSERT_TRUE(r.Ok) << r.Error;
        EXPECT_TRUE(Contains(r.Console(), "rc=0\n")) << r.Console();
        ExpectBoard0AllWritten(r, img);
        for (const Json *t : r.ToolCalls("nandwrite")) {
            EXPECT_EQ((*t)["status"].Int(), 0);
        }
        EXPECT_TRUE(Contains(r.UpdateLog(), "]done!\n")) << r.UpdateLog();
    }
}

// A check-only request with a word only a newer updater knows: that updater
// is told it is a check, so nothing is written and nothing reboots.
TEST(RunGuard, CheckOnlyStaysCheckOnlyThroughTheRelaunch)
{
    TempDir dir;
    Board0Images img(70);
    std::string strPkg =
        BuildPackage(dir, img.All(), ScriptUpdater(dir, "echo \"$@\" > /tmp/stage-words\n").c_str());
    DevsimReport r = RunOnBoard(FastBoard(), {Put(strPkg, "/mnt/usb/Program.bin")},
                                {"sh", "-c", "update -local /mnt/usb all -check -newopt; echo \"rc=$?\"; "
                                             "cat /tmp/stage-words"});
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_TRUE(Contains(r.Console(), "rc=0\nupdate -local /tmp/update.private/ all -check -newopt -loop\n")) << r.Console();
    EXPECT_FALSE(r.RebootRequested());
    EXPECT_FALSE(r.Root["chip"]["changed"].True());
}

// The u-boot question nobody answers on a real terminal: the stall ends the
// run with -5, publishes 101, reports on a line of its own and gives the
// terminal back its settings.
TEST(RunGuard, StallAtTheUbootQuestionRestoresTheTerminal)
{
    TempDir dir;
    std::string strPkg = BuildPackage(dir, {{0, PatternText(1000, 81)}});
    const char *pszPty = R"(
import fcntl, os, select, sys, termios
master, slave = os.openpty()
before = termios.tcgetattr(slave)
pid = os.fork()
if pid == 0:
    os.setsid()
    fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
    for fd in (0, 1, 2):
        os.dup2(slave, fd)
    os.execvp('update', ['update', '-local', '/mnt/usb', 'u-boot', '-loop'])
out = b''
status = None
while True:
    ready, _, _ = select.select([master], [], [], 0.2)
    if ready:
        out += os.read(master, 65536)
    elif status is not None:
        break
    if status is None:
        done, st = os.waitpid(pid, os.WNOHANG)
        if done:
            status = st
after = termios.tcgetattr(slave)
sys.stdout.write(out.decode('latin-1'))
print('exit=%d restored=%s' % (os.waitstatus_to_exitcode(status), before == after))
)";
    DevsimReport r = RunOnBoard(FastBoard(), {Put(strPkg, "/mnt/usb/Program.bin")}, {"python3", "-c", pszPty});
    ASSERT_TRUE(r.Ok) << r.Error;
    const std::string c = r.Console();
    EXPECT_TRUE(Contains(c, "please confirm (y/n):\r\nerr:-5!\r\nUpdate failed. System reboot soon...\r\n")) << c;
    EXPECT_TRUE(Contains(c, "exit=251 restored=True\n")) << c;
    EXPECT_EQ(r.Root["status_files"]["update_rate"]["final"].Str(), "101");
    EXPECT_TRUE(r.RebootRequested());
    EXPECT_FALSE(r.Root["chip"]["changed"].True());
}

// The previous run's 100 gives way to a fresh value before the fetch.
TEST(RunGuard, LastRunsResultIsNotShownDuringTheFetch)
{
    TempDir dir;
    Board0Images img(90);
    std::string strPkg = BuildPackage(dir, img.All());
    std::string strStale = dir.Write("stale_rate", "100");
    DevsimReport r = RunOnBoard(FastBoard(), {TftpServing({{strPkg, "Program.bin"}}), Put(strStale, "/tmp/update_rate.log")},
                                {"update", "-tftp", "127.0.0.1", "all", "-wait"});
    ASSERT_TRUE(r.Ok) << r.Error;
    ASSERT_EQ(r.ExitCode(), 0) << r.Console();
    std::vector<std::string> rates = RateHistory(r);
    ASSERT_GE(rates.size(), 2u);
    EXPECT_EQ(rates.front(), "0");
    EXPECT_EQ(rates[1], "60");
    ExpectBoard0AllWritten(r, img);
}

// Inputs too long for where they must go are refused with their name and
// limit, before anything is fetched or written.
TEST(RunGuard, OverLongInputsAreNamed)
{
    TempDir dir;
    Board0Images img(100);
    std::string strPkg = BuildPackage(dir, img.All(), UpdaterPath().c_str());
    const std::string strBase = "chmod +x /tmp/busybox; /tmp/busybox update -local /mnt/usb/ -loop";
    const std::string strTftp =
        "mkdir -p /tmp; tftp -g -r /Program.bin -l /tmp/update.private/Program.bin 127.0.0.1 -b 8192 2>> "
        "/var/log/update.log";
    struct Case {
        std::vector<std::string> words;
        std::string message;
    };
    const Case cases[] = {
        // The second stage's words: "all -w " and the unknown ones.
        {{"-local", "/mnt/usb", "all", "-wait", std::string(510, 'u')},
         "unknown words too long: at most 504 characters\n"},
        {{"-local", "/mnt/usb", "all", "-wait", std::string(460, 'u')},
         "unknown words too long: at most " + std::to_string(511 - strBase.size() - 7) + " characters\n"},
        {{"-local", "/mnt/usb", "all", std::string(600, 'u')},
         "unknown words too long: at most 511 characters\n"},
        {{"-local", "/" + std::string(511, 'd'), "all", "-wait"},
         "package directory too long: at most 499 characters\n"},
        {{"-tftp", "127.0.0.1", "all", "-wait", "-path", "/" + std::string(470, 'd')},
         "server directory too long: at most " + std::to_string(511 - strTftp.size()) + " characters\n"},
        {{"-ota", "http://127.0.0.1:9/ota", std::string(600, 'A'), "all", "-wait"},
         "OTA param too long: at most 508 characters\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> command = {"update"};
        command.insert(command.end(), c.words.begin(), c.words.end());
        DevsimReport r = RunOnBoard(FastBoard(), {Put(strPkg, "/mnt/usb/Program.bin")}, command);
        ASSERT_TRUE(r.Ok) << r.Error;
        EXPECT_EQ(r.ExitCode(), 255) << r.Console();
        EXPECT_TRUE(Contains(r.Console(), c.message)) << r.Console();
        EXPECT_FALSE(Contains(r.Console(), "Launch update cmd")) << r.Console();
        EXPECT_TRUE(r.ToolCalls("tftp").empty());
        EXPECT_FALSE(r.Root["chip"]["changed"].True());
        const Json &download = r.Root["status_files"]["download_stat"]["final"];
        EXPECT_TRUE(download.IsNull() || download.Str() == "Stat:4,DownladRate:0") << download.Str();
    }
}

// An OTA parameter that is not base64 leaves the download status failed.
TEST(RunGuard, RefusedOtaParamLeavesTheDownloadFailed)
{
    DevsimReport r = RunOnBoard(FastBoard(), {}, {"update", "-ota", "http://127.0.0.1:9/ota", "!!!", "all", "-wait"});
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_EQ(r.ExitCode(), 255) << r.Console();
    EXPECT_TRUE(Contains(r.Console(), "OTA param is not base64 text (3 characters), request not sent.\n")) << r.Console();
    EXPECT_EQ(r.Root["status_files"]["download_stat"]["final"].Str(), "Stat:4,DownladRate:0");
    EXPECT_EQ(r.Root["status_files"]["update_rate"]["final"].Str(), "101");
}

}  // namespace
