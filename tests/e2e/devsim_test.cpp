// The device sandbox itself: its namespaces and private directories, the
// flash windows and kernel files it builds from the board's partition map,
// the NVRAM driver, the reboot request, time scaling and its platform tools.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "support/devsim_harness.h"
#include "support/temp_dir.h"
#include "support/test_data.h"

using devsim_test::DevsimReport;
using devsim_test::DevsimRun;
using devsim_test::Json;
using devsim_test::RunDevsim;

namespace {

// Fields that are not set here keep DevsimRun's defaults. A test that needs another one, such as
// Timeout, fills a DevsimRun itself.
DevsimReport RunOn(std::vector<std::string> options, std::vector<std::string> command)
{
    DevsimRun run;
    run.Options = std::move(options);
    run.Command = std::move(command);
    return RunDevsim(run);
}

// The script travels as one argument to sh -c, so its pipes, redirections and loops are carried
// out by the shell inside the sandbox and not by the host's.
DevsimReport Shell(std::vector<std::string> options, const std::string &script)
{
    return RunOn(std::move(options), {"sh", "-c", script});
}

}  // namespace

// The script prints one fact per line and the checks read them back by text. A probe that must
// fail prints a word only when it succeeds, and the directories that must be writable print one
// only when they are not.
TEST(DevsimSandbox, CommandRunsPrivatelyUnderItsOwnInit)
{
    // The process id keeps the name apart from that of another test process, whose file in the
    // host's /tmp would otherwise fail the access check below.
    std::string marker = "devsim-e2e-marker-" + std::to_string(getpid());
    // tail drops the two heading lines of /proc/net/dev, so what is left is one interface name per
    // line. The sleeps between the writes to update_rate.log keep the three values apart in time.
    DevsimReport r = Shell({"--board", "2"},
                           "echo pid=$$; cat /proc/1/comm; hostname; echo here > /tmp/" + marker +
                               "; tail -n +3 /proc/net/dev | cut -d: -f1 | tr -d ' '; "
                               "touch /usr/devsim-probe 2>/dev/null && echo usr-writable; "
                               "touch /etc/devsim-probe 2>/dev/null && echo etc-writable; "
                               "for d in /var/log /var/runtime/log /var/devcap /mnt/usb; do touch $d/w || echo $d-ro; done; "
                               "echo 10 > /tmp/update_rate.log; sleep 0.3; echo 60 > /tmp/update_rate.log; sleep 0.3; "
                               "echo 100 > /tmp/update_rate.log");
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_EQ(r.ExitCode(), 0) << r.Console();
    const std::string c = r.Console();
    // The line end belongs to the search text: without it a process id such as 12 would match
    // "pid=1" as well.
    EXPECT_EQ(c.find("pid=1\n"), std::string::npos) << c;
    EXPECT_NE(c.find("\ninit\ndevice\nlo\n"), std::string::npos) << c;  // own init, host name, only loopback
    EXPECT_EQ(c.find("writable"), std::string::npos) << c;
    // Covers the four directories of the loop at once, since each failed touch prints the
    // directory's name followed by "-ro".
    EXPECT_EQ(c.find("-ro"), std::string::npos) << c;
    EXPECT_TRUE(HasTmpFile(r, "/tmp/" + marker));
    EXPECT_NE(access(("/tmp/" + marker).c_str(), F_OK), 0) << "the host's /tmp was written";

    // The status file as it ended and as it was seen on the way.
    EXPECT_EQ(r.Root["status_files"]["update_rate"]["final"].Str(), "100\n");
    std::vector<std::string> seen;
    for (const auto &s : r.Root["status_files"]["update_rate"]["history"].Items()) seen.push_back(s["text"].Str());
    // The shell's redirection empties the file before echo fills it, yet the expected history
    // holds whole values only, with no empty text between them.
    EXPECT_EQ(seen, (std::vector<std::string>{"10\n", "60\n", "100\n"}));
    // The script never writes the download status file, and a file that is not there has a null
    // final text rather than an empty one.
    EXPECT_TRUE(r.Root["status_files"]["download_stat"]["final"].IsNull());
}

// Two runs: one whose setup leaves a server behind for the command to use, and one whose setup
// fails, so that the command must not start.
TEST(DevsimSandbox, SetupStartsServersOnThePrivateLoopback)
{
    TempDir dir;
    std::string page = dir.Write("index.txt", "served inside\n");
    // The server goes to the background, so the setup ends with status 0 perhaps before the port
    // is open. The command therefore retries up to 100 times, 0.1 s apart, and -f makes curl fail
    // on an HTTP error instead of printing the error page.
    DevsimReport r = Shell({"--board", "2", "--put", page + ":/srv/www/index.txt", "--setup",
                            "python3 -m http.server --bind 127.0.0.1 8080 --directory /srv/www >/dev/null 2>&1 &"},
                           "for i in $(seq 100); do curl -sf http://127.0.0.1:8080/index.txt && exit 0; sleep 0.1; done; exit 1");
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_EQ(r.ExitCode(), 0) << r.Console();
    EXPECT_EQ(r.Root["stdout"].Str(), "served inside\n");
    EXPECT_EQ(r.Root["setup"]["status"].Str(), "exit 0");

    // A failing setup stops the run before the command.
    DevsimReport f = Shell({"--board", "2", "--setup", "echo no server; exit 3"}, "echo ran");
    // Ok stays true although the setup failed: the run as such gave a report, and the failure is
    // read from the exit and setup entries.
    ASSERT_TRUE(f.Ok) << f.Error;
    EXPECT_FALSE(f.Root["exit"]["ran"].True());
    // 125 stands for a command that was not run. It differs from the setup's own status 3 and from
    // the 124 of a timeout.
    EXPECT_EQ(f.ExitCode(), 125);
    EXPECT_EQ(f.Root["setup"]["output"].Str(), "no server\n");
    EXPECT_EQ(f.Console(), "");
}

TEST(DevsimSandbox, TimeoutKillsTheWholeSandbox)
{
    DevsimRun run;
    run.Options = {"--board", "2"};
    // One sleep is a background child and the other holds the shell, so ending the shell alone
    // would leave a process behind.
    run.Command = {"sh", "-c", "sleep 60 & sleep 60"};
    run.Timeout = 1;
    DevsimReport r = RunDevsim(run);
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_TRUE(r.TimedOut());
    // The same status that timeout(1) gives for a command that ran out of time.
    EXPECT_EQ(r.ExitCode(), 124);
    // The bound lies far above the limit of 1 s, to allow for a slow machine, and far below the 60
    // s that either sleep would take.
    EXPECT_LT(r.Root["seconds"].Num(), 10.0);
}

TEST(DevsimSandbox, TimeScaleShortensSleepsAndSpeedsUpClocks)
{
    // The three waits add up to 10 + 5 + 5 = 20 board seconds, which at a scale of 100 are 0.2 s
    // of real time. The rest of the 5 s allowed below is for starting the processes.
    DevsimReport r = Shell({"--board", "2", "--time-scale", "100"},
                           "date +%s; sleep 10; date +%s; "
                           "python3 -c 'import time; t=time.monotonic(); time.sleep(5); print(round(time.monotonic()-t))'; "
                           "python3 -c 'import select, time; t=time.monotonic(); select.poll().poll(5000); "
                           "print(round(time.monotonic()-t))'");
    ASSERT_TRUE(r.Ok) << r.Error;
    ASSERT_EQ(r.ExitCode(), 0) << r.Console();
    EXPECT_LT(r.Root["seconds"].Num(), 5.0);
    long long before = 0, after = 0, slept = 0, waited = 0;
    // The script prints four numbers, one per line: two wall clock times and two rounded
    // durations. Any other output, such as a Python traceback, gives fewer than 4 conversions and
    // stops the test here.
    ASSERT_EQ(std::sscanf(r.Console().c_str(), "%lld\n%lld\n%lld\n%lld", &before, &after, &slept, &waited), 4)
        << r.Console();
    EXPECT_GE(after - before, 10);  // the wall clock saw the whole sleep
    // The room above the 10 seconds looks wide but is not: 50 board seconds are half a second of
    // real delay at this scale.
    EXPECT_LE(after - before, 60);
    // The monotonic clock of another process saw the sleep, and so did the
    // wait of a poll; a busy machine adds its own delays, a hundredfold.
    EXPECT_GE(slept, 5);
    // Here the room is 25 board seconds, a quarter of a real second.
    EXPECT_LE(slept, 30);
    EXPECT_GE(waited, 5);
    EXPECT_LE(waited, 30);
}

// Values that stand for no time at all are in the history, in order, with
// the removals between them.
TEST(DevsimSandbox, StatusFileHistoryHoldsEveryPublication)
{
    // There is no sleep between the writes, so a reader that only looked at the files now and then
    // would miss values. The last removal names its file relative to the working directory, not by
    // its full path.
    DevsimReport r = Shell({"--board", "2"},
                           "for v in 1 2 3 4 5 6; do echo $v > /tmp/update_rate.log; done; "
                           "rm /tmp/update_rate.log; echo 7 > /tmp/update_rate.log; "
                           "printf 'Stat:1,DownladRate:0' > /tmp/download_stat.log; "
                           "printf 'Stat:0,DownladRate:50' > /tmp/download_stat.log; "
                           "cd /tmp && rm -rf download_stat.log");
    ASSERT_TRUE(r.Ok) << r.Error;
    ASSERT_EQ(r.ExitCode(), 0) << r.Console();
    // Turns a history into plain strings so that it can be compared as one list. An entry with a
    // null text is a removal and becomes "<removed>", which keeps its place between the values.
    auto texts = [&](const char *file) {
        std::vector<std::string> out;
        for (const auto &s : r.Root["status_files"][file]["history"].Items()) {
            out.push_back(s["text"].IsNull() ? "<removed>" : s["text"].Str());
        }
        return out;
    };
    EXPECT_EQ(texts("update_rate"),
              (std::vector<std::string>{"1\n", "2\n", "3\n", "4\n", "5\n", "6\n", "<removed>", "7\n"}));
    EXPECT_EQ(texts("download_stat"),
              (std::vector<std::string>{"Stat:1,DownladRate:0", "Stat:0,DownladRate:50", "<removed>"}));
    // The removal came last, so there is no final text even though the history holds two values.
    EXPECT_TRUE(r.Root["status_files"]["download_stat"]["final"].IsNull());
}

TEST(DevsimFlash, EraseOfOnePartitionChangesOnlyItsWindow)
{
    // The chip starts out filled with zeros, so that the 0xff bytes left by the erase stand out
    // from everything that was not touched.
    DevsimReport r = RunOn({"--board", "0", "--fill", "0"}, {"update", "flash_eraseall", "/dev/mtd6"});
    ASSERT_TRUE(r.Ok) << r.Error;
    ASSERT_EQ(r.ExitCode(), 0) << r.Console();
    const Json &mtd6 = r.Partition("/dev/mtd6");
    EXPECT_EQ(mtd6["name"].Str(), "ActiveX");
    EXPECT_TRUE(mtd6["changed"].True());
    EXPECT_EQ(mtd6["erases"].Int(), 40);  // 0x500000 in blocks of 0x20000
    EXPECT_EQ(mtd6["erased_bytes"].Int(), 0x500000);
    EXPECT_EQ(mtd6["writes"].Int(), 0);
    for (const auto &p : r.Root["partitions"].Items()) {
        const std::string dev = p["dev"].Str();
        if (dev == "/dev/mtd6" || dev == "/dev/mtd0") continue;  // mtd0 is the whole chip
        EXPECT_FALSE(p["changed"].True()) << dev;
        EXPECT_EQ(p["erases"].Int(), 0) << dev;
    }
    // Partition 0 spans the whole chip, so a change in any window is a change of it too.
    EXPECT_TRUE(r.Changed("/dev/mtd0"));
    EXPECT_EQ(r.Root["violations"].Size(), 0u);

    std::vector<unsigned char> chip = r.ReadChip();
    ASSERT_EQ(chip.size(), 0x8000000u);
    // The window starts at 0x7b00000 and ends at 0x7b00000 + 0x500000 = 0x8000000, the end of the
    // chip. This check and the next one together cover every byte of it.
    EXPECT_TRUE(AllBytes(chip, 0, 0x7b00000, 0x00));
    EXPECT_TRUE(AllBytes(chip, 0x7b00000, 0x500000, 0xff));
}

TEST(DevsimFlash, ProcMtdAndDevicesFollowThePartitionMap)
{
    // /dev/mtdN: map positions 0 to 8 keep their numbers, the rest follow
    // from 9 on (slave partitions, then tvconfig, the second env, the logos
    // and erasecnt), as the boards' profiles name them.
    struct Case {
        int board;
        std::vector<std::string> lines;  // some lines of /proc/mtd
        const char *absent;              // a device the board does not have
    } cases[] = {
        {0, {"mtd6: 00500000 00020000 \"ActiveX\"", "mtd7: 00020000 00020000 \"backenv\"",
             "mtd9: 00040000 00020000 \"bootlogo_zh.gz\"", "mtd12: 00020000 00020000 \"erasecnt\""}, "/dev/mtd13"},
        {3, {"mtd0: 02000000 00010000 \"chip\"", "mtd9: 00020000 00010000 \"uboot_slave\"",
             "mtd11: 00600000 00010000 \"program_slave\""}, "/dev/mtd15"},
        {6, {"mtd9: 00a00000 00020000 \"tvconfig\"", "mtd10: 00200000 00020000 \"env\""}, "/dev/mtd16"},
        {4, {"mtd5: 00600000 00010000 \"program\""}, "/dev/mtd6"},  // no ActiveX, backenv or custom
    };
    for (const auto &c : cases) {
        // On a board that is as expected the test -e fails. The exit 0 keeps that wanted failure
        // from becoming the status of the command.
        DevsimReport r = Shell({"--board", std::to_string(c.board)},
                               std::string("cat /proc/mtd; test -e ") + c.absent + " && echo unexpected; exit 0");
        ASSERT_TRUE(r.Ok) << r.Error;
        for (const auto &l : c.lines) EXPECT_NE(r.Console().find(l + "\n"), std::string::npos) << c.board << ": " << l << "\n" << r.Console();
        EXPECT_EQ(r.Console().find("unexpected"), std::string::npos) << c.board;
        // One copy is taken because both iterators given to std::count must belong to the same
        // string.
        const std::string c2 = r.Console();
        size_t lines = static_cast<size_t>(std::count(c2.begin(), c2.end(), '\n'));
        // The equality also needs the probe for the absent device to have printed nothing, since
        // its word would be one more line.
        EXPECT_EQ(r.Root["partitions"].Size() + 1, lines) << "one /proc/mtd line per partition and the heading";
    }

    // The disk board has no raw flash.
    DevsimReport disk = Shell({"--board", "5"}, "cat /proc/mtd; ls /dev | grep -c mtd");
    ASSERT_TRUE(disk.Ok) << disk.Error;
    // Only the heading of /proc/mtd is left, and grep counts 0 matching names. grep -c ends with
    // status 1 when it counts none, so the exit code is not checked here.
    EXPECT_EQ(disk.Console(), "dev:    size   erasesize  name\n0\n");
    EXPECT_TRUE(disk.Root["chip"].IsNull());
}

// First the root file system option, seen through the kernel command line, then the options that
// set the identity files, and last a board without its version file.
TEST(DevsimKernel, BoardFilesTakeTheOptions)
{
    struct Case {
        const char *rootfs;
        // The file system name that the command line must contain, or null when it must contain
        // none of them.
        const char *marker;
    } cases[] = {{"yaffs2", "yaffs2"}, {"jffs2", "jffs2"}, {"squashfs", "squashfs"}, {"none", nullptr}};
    for (const auto &c : cases) {
        DevsimReport r = Shell({"--board", "2", "--rootfs", c.rootfs}, "cat /proc/cmdline");
        ASSERT_TRUE(r.Ok) << r.Error;
        const std::string line = r.Console();
        for (const char *m : {"yaffs2", "jffs2", "squashfs"}) {
            bool named = line.find(m) != std::string::npos;
            // True for just the one name that was asked for: with jffs2 the line must name jffs2
            // and neither of the others. A null marker makes the right side false for all three.
            EXPECT_EQ(named, c.marker && std::string(c.marker) == m) << c.rootfs << ": " << line;
        }
        EXPECT_EQ(r.Root["cmdline"].Str(), line);
    }

    TempDir dir;
    std::string nvram = dir.Write("nvram", "MAC_ADDRESS=02:00:00:00:00:01\n");
    // The boot loader revision is given a value and its file is also declared absent. The absence
    // wins, so the script's cat fails and prints "no-rev".
    DevsimReport r = Shell({"--board", "2", "--board-type", "QMX-T540-K28@32-P", "--uboot-rev", "V1.57", "--pub", "RXT22P15",
                            "--inn", "KXTWL742S516J28A", "--nvram-file", nvram, "--absent", "/proc/uboot_rev"},
                           "cat /proc/board_type /.version /proc/nvram; cat /proc/uboot_rev 2>/dev/null || echo no-rev; "
                           "echo r > /proc/rmc/test");
    ASSERT_TRUE(r.Ok) << r.Error;
    // The text follows the order of the cat arguments: the board type, the three lines of the
    // version file, then the NVRAM file exactly as it was written above.
    EXPECT_EQ(r.Console(), "QMX-T540-K28@32-P\nPUB:RXT22P15\nINN:KXTWL742S516J28A\nBUILD:2024-01-01 12:00:00\n"
                           "MAC_ADDRESS=02:00:00:00:00:01\nno-rev\n");
    // What the script wrote to /proc/rmc/test is kept in the report as the reset hook, with its
    // line end.
    EXPECT_EQ(r.Root["reboot"]["reset_hook"].Str(), "r\n");

    DevsimReport none = Shell({"--board", "2", "--no-version"}, "cat /.version");
    ASSERT_TRUE(none.Ok) << none.Error;
    EXPECT_NE(none.ExitCode(), 0);
}

TEST(DevsimKernel, NvramRequestIsRecorded)
{
    // The record is a name padded with zeros to 64 bytes and a value padded to 1024, 1088 bytes in
    // all. It is a bytearray because Python's ioctl then returns the call's own result, the 0 that
    // is printed. For immutable bytes it would return a copy of the buffer.
    const char *script =
        "import fcntl\n"
        "fd = open('/dev/hal_nvram', 'r+b', buffering=0)\n"
        "rec = bytearray(b'sync_mmap'.ljust(64, b'\\0') + b'1'.ljust(1024, b'\\0'))\n"
        "print(fcntl.ioctl(fd, 0x40615, rec))\n"
        "try:\n"
        "    fcntl.ioctl(fd, 0x40616, rec)\n"
        "except OSError as e:\n"
        "    print(e.errno)\n";
    DevsimReport r = RunOn({"--board", "2"}, {"python3", "-c", script});
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_EQ(r.ExitCode(), 0) << r.Console();
    EXPECT_EQ(r.Console(), "0\n22\n");  // stored; any other request: EINVAL
    // One entry for two requests: the refused one leaves no record. The size is asserted first
    // because the next lines index entry 0.
    ASSERT_EQ(r.Root["nvram"].Size(), 1u);
    EXPECT_EQ(r.Root["nvram"][0]["name"].Str(), "sync_mmap");
    EXPECT_EQ(r.Root["nvram"][0]["value"].Str(), "1");
}

// Who sends the signal decides the outcome. When a child of the command sends it, the command ends
// by signal 15. When the command sends it itself, it is spared and runs to its own exit. With the
// record option nothing is ended at all.
TEST(DevsimReboot, SigtermToInitIsTheRebootRequest)
{
    // The platform's reboot signals process 1; the board then goes down.
    DevsimReport r = Shell({"--board", "2"}, "reboot; sleep 5; echo still-running");
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_TRUE(r.RebootRequested());
    EXPECT_EQ(r.Signal(), 15);
    EXPECT_EQ(r.Console().find("still-running"), std::string::npos);
    EXPECT_EQ(r.ToolCalls("reboot").size(), 1u);
    // Less than the script's sleep of 5 s, so the run cannot have waited for it.
    EXPECT_LT(r.Root["seconds"].Num(), 4.0);

    // The console is line-buffered as on the board's terminal: what a
    // process printed with stdio before the reboot ended it is not lost.
    DevsimReport printed = RunOn({"--board", "2"}, {"python3", "-c",
                                                   "import ctypes, os, time\n"
                                                   "libc = ctypes.CDLL(None)\n"
                                                   "libc.printf(b'System reboot now...\\n')\n"
                                                   "os.system('kill -TERM 1')\n"
                                                   "time.sleep(5)\n"});
    ASSERT_TRUE(printed.Ok) << printed.Error;
    // os.system starts a shell of its own, so the sender is a child and the Python process, which
    // is the command, is ended by the signal.
    EXPECT_EQ(printed.Signal(), 15);
    EXPECT_EQ(printed.Console(), "System reboot now...\n");

    // A command that asks for the reboot itself is left the end of its
    // reboot sequence while the rest of the board goes down: its exit
    // status is its result.
    DevsimReport own = Shell({"--board", "2"}, "kill -TERM 1; sleep 5; exit 7");
    ASSERT_TRUE(own.Ok) << own.Error;
    EXPECT_TRUE(own.RebootRequested());
    EXPECT_TRUE(own.Exited());
    // kill is built into sh, so here the command is the sender. Its sleep is ended with the rest
    // of the board, after which the shell goes on to its last statement and leaves with 7.
    EXPECT_EQ(own.ExitCode(), 7);
    EXPECT_TRUE(own.Root["reboot"]["command_spared"].True());
    EXPECT_LT(own.Root["seconds"].Num(), 4.0) << "the rest of the board (the sleep) went down at once";

    // Only recorded: the command goes on to its own end.
    DevsimReport rec = Shell({"--board", "2", "--reboot", "record"}, "kill -TERM 1; echo still-running");
    ASSERT_TRUE(rec.Ok) << rec.Error;
    EXPECT_TRUE(rec.RebootRequested());
    EXPECT_EQ(rec.ExitCode(), 0);
    EXPECT_EQ(rec.Console(), "still-running\n");
    ASSERT_EQ(rec.Root["reboot"]["signals"].Size(), 1u);
    // The sender is named as sh and not as kill, again because the shell sends the signal itself.
    EXPECT_EQ(rec.Root["reboot"]["signals"][0]["by"].Str(), "sh");

    // The updater's fixed reboot command line, shortened by time scaling.
    DevsimReport fixed = Shell({"--board", "2", "--tmp-reboot", "--reboot", "record", "--time-scale", "50"},
                               "sleep 3;/tmp/reboot;sleep 1;reboot;sleep 2;echo r > /proc/rmc/test");
    // The sleeps add up to 3 + 1 + 2 = 6 board seconds, about 0.12 s at a scale of 50.
    ASSERT_TRUE(fixed.Ok) << fixed.Error;
    EXPECT_TRUE(fixed.Root["reboot"]["tmp_reboot"].True());
    EXPECT_TRUE(fixed.RebootRequested());
    // The write to the reset hook comes after the reboot in the command line, so it is reached
    // only because the request was recorded and not carried out.
    EXPECT_EQ(fixed.Root["reboot"]["reset_hook"].Str(), "r\n");
    EXPECT_LT(fixed.Root["seconds"].Num(), 4.0);
}

// The image is 290000 bytes taken from offset 1000 of the source. With the second block bad, its
// first 131072 bytes land in block 0 and the other 158928 start at block 2.
TEST(DevsimTools, NandwriteSkipsBadBlocksAndFailsWhenTold)
{
    TempDir dir;
    const size_t block = 0x20000;
    // The source must reach at least to 1000 + 290000 = 291000 bytes.
    std::vector<unsigned char> data = PatternBytes(300000, 7);
    std::string file = dir.File("image.bin");
    ASSERT_TRUE(WriteFile(file, data.data(), data.size()));
    // Program partition of board 0; its second block is bad. Two injected
    // failures, then the write goes through.
    DevsimReport r = Shell({"--board", "0", "--bad", "/dev/mtd5:0x20000", "--tool-fail", "nandwrite=2", "--put", file + ":/tmp/p.bin"},
                           "for i in 1 2 3; do nandwrite -p /dev/mtd5 -g 1000 -l 290000 -m /tmp/p.bin; echo $?; done");
    ASSERT_TRUE(r.Ok) << r.Error;
    // The two injected failures print nothing on standard output, so it begins with their two
    // statuses. The status of the third call is searched for instead, as the tool may print text
    // before it.
    EXPECT_EQ(r.Root["stdout"].Str().substr(0, 4), "1\n1\n") << r.Console();
    EXPECT_NE(r.Root["stdout"].Str().find("\n0\n"), std::string::npos) << r.Console();
    auto calls = r.ToolCalls("nandwrite");
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_TRUE((*calls[0])["injected"].True());
    EXPECT_TRUE((*calls[1])["injected"].True());
    EXPECT_EQ((*calls[2])["status"].Int(), 0);
    ASSERT_EQ((*calls[2])["skipped_bad"].Size(), 1u);
    // The offset is counted from the start of the partition, in the same form as the option gave
    // it.
    EXPECT_EQ((*calls[2])["skipped_bad"][0].Str(), "0x20000");

    std::vector<unsigned char> part = r.ReadPartition("/dev/mtd5");
    ASSERT_EQ(part.size(), 0x6880000u);
    const size_t len = 290000;
    // Rounds up to whole pages of 2048 bytes: 290000 needs 142 pages, which is 290816 bytes, so
    // 816 bytes of padding follow the data.
    const size_t padded = (len + 2047) / 2048 * 2048;
    EXPECT_TRUE(std::equal(part.begin(), part.begin() + block, data.begin() + 1000));
    EXPECT_TRUE(AllBytes(part, block, block, 0xff));  // the bad block is left alone
    // The data goes on after the bad block where it stopped before it: the target offset moves by
    // two blocks, the source offset by only one.
    EXPECT_TRUE(std::equal(part.begin() + 2 * block, part.begin() + 2 * block + (len - block), data.begin() + 1000 + block));
    // The end of the data lies at block + len, not at len, because the skipped block pushes
    // everything after it one block further.
    EXPECT_TRUE(AllBytes(part, block + len, padded - len, 0xff));
    // No fill was asked for in this run, and whatever lies behind the last page written must still
    // read as 0xff.
    EXPECT_TRUE(AllBytes(part, block + padded, part.size() - block - padded, 0xff));
    EXPECT_GT(r.Partition("/dev/mtd5")["writes"].Int(), 0);
    EXPECT_FALSE(r.Changed("/dev/mtd4"));
    EXPECT_EQ(r.Root["violations"].Size(), 0u);

    // A write fault given by partition and offset fires there, once.
    DevsimReport f = Shell({"--board", "0", "--fault", "write-eio:/dev/mtd4:0x1000:count=1", "--put", file + ":/tmp/p.bin"},
                           "nandwrite -p /dev/mtd4 -l 8192 /tmp/p.bin; echo $?; nandwrite -p /dev/mtd4 -l 8192 /tmp/p.bin; echo $?");
    ASSERT_TRUE(f.Ok) << f.Error;
    // The fault lies at 0x1000 = 4096, inside the 8192 bytes written, so the first call hits it.
    // With count=1 it is then used up, and the same command succeeds.
    EXPECT_EQ(f.Root["stdout"].Str(), "1\n0\n") << f.Console();
    auto failed = f.ToolCalls("nandwrite");
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_NE((*failed[0])["error"].Str().find("write failed"), std::string::npos) << (*failed[0])["error"].Str();
    std::vector<unsigned char> kernel = f.ReadPartition("/dev/mtd4");
    ASSERT_FALSE(kernel.empty());
    // Without -g the image is taken from its first byte, unlike in the run above.
    EXPECT_TRUE(std::equal(kernel.begin(), kernel.begin() + 8192, data.begin()));
}

// Neither tool finds its target by an MTD number on its command line: one is given no device at
// all and the other a UBI volume. The test reads back the partitions that should have received the
// data.
TEST(DevsimTools, BootLoaderAndUbiWritersFindTheirPartitions)
{
    TempDir dir;
    std::vector<unsigned char> data = PatternBytes(5000, 3);
    std::string file = dir.File("img.bin");
    ASSERT_TRUE(WriteFile(file, data.data(), data.size()));
    // Board 6 keeps a tvconfig partition (/dev/mtd9) behind the UBI volume.
    DevsimReport r = Shell({"--board", "6", "--rootfs", "none", "--put", file + ":/tmp/img.bin"},
                           "nandwrite_mboot -g 100 -l 4000 -m /tmp/img.bin && "
                           "ubiupdatevol /dev/ubi0_0 --skip 0 -s 5000 /tmp/img.bin");
    ASSERT_TRUE(r.Ok) << r.Error;
    ASSERT_EQ(r.ExitCode(), 0) << r.Console();
    std::vector<unsigned char> boot = r.ReadPartition("/dev/mtd1");
    std::vector<unsigned char> tv = r.ReadPartition("/dev/mtd9");
    ASSERT_FALSE(boot.empty());
    ASSERT_FALSE(tv.empty());
    EXPECT_TRUE(std::equal(boot.begin(), boot.begin() + 4000, data.begin() + 100));
    // 4000 bytes fill two pages of 2048 only in part, so the remaining 96 bytes up to 4096 are
    // padding.
    EXPECT_TRUE(AllBytes(boot, 4000, 4096 - 4000, 0xff));
    // The data written to the volume is found in the MTD partition from its first byte on, with no
    // UBI headers before it.
    EXPECT_TRUE(std::equal(tv.begin(), tv.begin() + 5000, data.begin()));
    EXPECT_EQ(r.ToolCalls("ubiupdatevol").size(), 1u);
    EXPECT_EQ((*r.ToolCalls("nandwrite_mboot")[0])["device"].Str(), "/dev/mtd1");
}

TEST(DevsimTools, TransferToolsFetchFromServersInside)
{
    TempDir dir;
    std::vector<unsigned char> data = PatternBytes(70000, 9);
    std::string file = dir.File("Program.bin");
    ASSERT_TRUE(WriteFile(file, data.data(), data.size()));
    // background=YES lets vsftpd detach so that the setup command can end. Its secure_chroot_dir
    // has to exist, which is why the setup creates that directory first.
    std::string conf = dir.Write("vsftpd.conf",
                                 "listen=YES\nlisten_address=127.0.0.1\nanonymous_enable=YES\nno_anon_password=YES\n"
                                 "anon_root=/srv/ftp\nlocal_enable=NO\nwrite_enable=NO\nsecure_chroot_dir=/tmp/ftp-empty\n"
                                 "seccomp_sandbox=NO\nbackground=YES\nrun_as_launching_user=YES\n");
    if (access("/usr/sbin/in.tftpd", X_OK) != 0 || access("/usr/sbin/vsftpd", X_OK) != 0) {
        GTEST_SKIP() << "in.tftpd or vsftpd is not installed (scripts/bootstrap installs them)";
    }
    // The same file is placed in the trees of both servers. The FTP copy lies in a subdirectory,
    // so the remote path given to ftpget has a directory part.
    DevsimReport r = Shell({"--board", "2", "--put", file + ":/srv/tftp/Program.bin", "--put", file + ":/srv/ftp/up/Program.bin",
                            "--put", conf + ":/etc-ftp/vsftpd.conf", "--setup", "in.tftpd -l -s /srv/tftp -a 127.0.0.1:69",
                            "--setup", "mkdir -p /tmp/ftp-empty && vsftpd /etc-ftp/vsftpd.conf"},
                           "tftp -g -r Program.bin -l /tmp/Program.bin 127.0.0.1 -b 8192; echo tftp=$?; "
                           "tftp -g -r missing.bin -l /tmp/missing.bin 127.0.0.1 -b 8192 2>/dev/null; echo tftp=$?; "
                           "for i in $(seq 50); do ftpget -u anonymous -p x 127.0.0.1 /tmp/ftp.bin up/Program.bin 2>/dev/null && break; "
                           "sleep 0.1; done; echo ftp=$?");
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_EQ(r.Root["stdout"].Str(), "tftp=0\ntftp=1\nftp=0\n") << r.Console() << r.Root["setup"]["output"].Str();
    std::string got;
    ASSERT_TRUE(r.ReadDeviceFile("/tmp/Program.bin", got));
    EXPECT_EQ(got, std::string(data.begin(), data.end()));
    ASSERT_TRUE(r.ReadDeviceFile("/tmp/ftp.bin", got));
    EXPECT_EQ(got, std::string(data.begin(), data.end()));
    EXPECT_FALSE(r.ReadDeviceFile("/tmp/missing.bin", got)) << "a failed transfer leaves no file";
    auto tftp = r.ToolCalls("tftp");
    // The failed transfer is recorded as a call as well, so there are two. The fields below are
    // those of the first, which succeeded.
    ASSERT_EQ(tftp.size(), 2u);
    EXPECT_EQ((*tftp[0])["remote"].Str(), "Program.bin");
    EXPECT_EQ((*tftp[0])["local"].Str(), "/tmp/Program.bin");
    EXPECT_EQ((*tftp[0])["server"].Str(), "127.0.0.1");
}

TEST(DevsimTools, DeviceToolsAndApplicationsAreRecorded)
{
    // pidof prints the ids of both applications on one line, so wc -w counts them. The sleep after
    // killall leaves time for the end of the daemon to be noticed before the command itself ends.
    DevsimReport r = Shell({"--board", "2", "--apps"},
                           "pidof daemon core | wc -w; echo 'lang=en' > /tmp/cfginfo.txt; loadtools /tmp/cfginfo.txt CfgInfo; "
                           "rm /tmp/cfginfo.txt; flash_tool w /tmp/none.gz; echo tool=$?; "
                           "touch /var/runtime/before; mount -o remount,ro -t yaffs2 /dev/mtdblock3 /var/runtime; "
                           "touch /var/runtime/after 2>/dev/null || echo read-only; killall daemon; sleep 0.3");
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_EQ(r.Root["stdout"].Str(), "2\ntool=1\nread-only\n") << r.Console();
    auto load = r.ToolCalls("loadtools");
    ASSERT_EQ(load.size(), 1u);
    EXPECT_EQ((*load[0])["argv"][2].Str(), "CfgInfo");
    // The script deletes its own file right after the call, so this text can only come from the
    // copy that was kept. The saved path is one of the device, and the device's root lies below
    // the state directory.
    std::vector<unsigned char> saved = ReadFileBytes(r.StateDir + "/root" + (*load[0])["saved"].Str());
    EXPECT_EQ(std::string(saved.begin(), saved.end()), "lang=en\n");
    EXPECT_EQ((*r.ToolCalls("flash_tool")[0])["status"].Int(), 1);
    auto mount = r.ToolCalls("mount");
    ASSERT_EQ(mount.size(), 1u);
    // The seven words are mount, -o, remount,ro, -t, yaffs2, the device and the mount point, so
    // the arguments are recorded as they were given.
    EXPECT_EQ((*mount[0])["argv"].Size(), 7u);
    EXPECT_TRUE((*mount[0])["applied"].True());

    ASSERT_EQ(r.Root["apps"].Size(), 2u);
    for (const auto &a : r.Root["apps"].Items()) {
        // Only the daemon was sent a signal, so the other application must not be reported as
        // stopped.
        EXPECT_EQ(a["stopped"].True(), a["name"].Str() == "daemon") << a["name"].Str();
    }
    // 15 is SIGTERM, which killall sends when it is given no signal.
    EXPECT_EQ(r.Root["apps"][0]["end"].Str(), "caught signal 15");
}

TEST(DevsimSandbox, UserNamespaceGivesTheSameBoard)
{
    DevsimReport r = RunOn({"--board", "0", "--fill", "0", "--userns"}, {"update", "flash_eraseall", "/dev/mtd7"});
    ASSERT_TRUE(r.Ok) << r.Error;
    ASSERT_EQ(r.ExitCode(), 0) << r.Console();
    EXPECT_TRUE(r.Changed("/dev/mtd7"));
    EXPECT_FALSE(r.Changed("/dev/mtd6"));
    // This partition is 0x20000 bytes long, exactly one erase block.
    EXPECT_EQ(r.Partition("/dev/mtd7")["erases"].Int(), 1);
}

// Faults at points of board time: a killed updater leaves its children to
// run on, a killed second stage is the package's updater alone, a power cut
// ends everything at once and takes /tmp with it.
TEST(DevsimFaults, KillsAtAPointOfBoardTime)
{
    // Ten board seconds at ten times are 1 s: the command is killed long
    // before its own end, its background child finishes its work.
    DevsimReport r = Shell({"--board", "2", "--time-scale", "10", "--kill-at", "10"},
                           "(sleep 30; echo done > /tmp/orphan) & exec sleep 100");
    ASSERT_TRUE(r.Ok) << r.Error;
    // The script's exec puts sleep in the place of the shell, so the process that is killed is the
    // command itself.
    EXPECT_EQ(r.Signal(), 9);
    ASSERT_EQ(r.Root["faults"].Size(), 1u);
    EXPECT_EQ(r.Root["faults"][0]["kind"].Str(), "kill-update");
    std::string orphan;
    // The child ends its work at 30 board seconds, about 3 s of real time and so 2 s after the
    // kill. The file can be there only if the run waited for it.
    EXPECT_TRUE(r.ReadDeviceFile("/tmp/orphan", orphan));
    EXPECT_EQ(orphan, "done\n");
    // Below the 10 s of real time that the command's own 100 board seconds would have taken.
    EXPECT_LT(r.Root["seconds"].Num(), 8.0);

    // The second stage as the relaunch starts it; the first stage sees it
    // end by the signal and goes on.
    DevsimReport s = Shell({"--board", "2", "--time-scale", "10", "--kill-at", "30:second"},
                           "bash -c 'exec -a /tmp/busybox yes update' >/dev/null; echo second=$?");
    ASSERT_TRUE(s.Ok) << s.Error;
    EXPECT_EQ(s.ExitCode(), 0);
    // A shell reports a child ended by a signal as 128 plus its number, here 128 + 9. The text is
    // searched for and not compared whole, as the shell may add a line of its own about the killed
    // child.
    EXPECT_NE(s.Console().find("second=137\n"), std::string::npos) << s.Console();
    ASSERT_EQ(s.Root["faults"].Size(), 1u);
    EXPECT_EQ(s.Root["faults"][0]["kind"].Str(), "kill-second");
    // "none" is the detail for a kill that found no process, as the next run shows.
    EXPECT_NE(s.Root["faults"][0]["detail"].Str(), "none");

    // Nothing to kill, and a time after the command's end: said so.
    DevsimReport none = Shell({"--board", "2", "--time-scale", "10", "--kill-at", "1:second", "--power-cut-at", "1000"},
                              "sleep 3");
    ASSERT_TRUE(none.Ok) << none.Error;
    EXPECT_EQ(none.ExitCode(), 0);
    // Each fault that was asked for has an entry, whether or not it had an effect; the detail
    // tells the two cases apart.
    ASSERT_EQ(none.Root["faults"].Size(), 2u);
    EXPECT_EQ(none.Root["faults"][0]["detail"].Str(), "none");
    EXPECT_EQ(none.Root["faults"][1]["kind"].Str(), "power-cut");
    EXPECT_EQ(none.Root["faults"][1]["detail"].Str(), "not-reached");
}

// The cut comes at 3 board seconds, 0.3 s of real time, while both sleeps are running. Neither a
// later line of the script nor its file in /tmp may appear in the report.
TEST(DevsimFaults, PowerCutEndsEveryProcessAndLosesTmp)
{
    DevsimReport r = Shell({"--board", "2", "--time-scale", "10", "--power-cut-at", "3"},
                           "echo kept > /var/log/x; echo lost > /tmp/x; sleep 100 & sleep 100; echo after");
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_EQ(r.Signal(), 9);
    EXPECT_EQ(r.Console(), "");
    EXPECT_TRUE(r.Root["tmp_lost"].True());
    EXPECT_EQ(r.Root["tmp_files"].Size(), 0u);
    EXPECT_EQ(r.Root["faults"][0]["kind"].Str(), "power-cut");
    // Each sleep alone would last 10 s of real time, so a run that waited for either one would go
    // over this bound.
    EXPECT_LT(r.Root["seconds"].Num(), 9.0);
}

TEST(DevsimFaults, CommandsAtPointsOfBoardTimeAndASmallTmp)
{
    // A command changes a file while the device's command runs. It replaces
    // the file whole, and the device's command reads it long after, so that
    // a busy machine's slow shell cannot show a half-written file.
    TempDir dir;
    std::string first = dir.Write("pkg", "first\n");
    // The change is due at board second 2 and the read at 20, which leaves 1.8 s of real time
    // between them. mv within one directory is a rename, so a reader sees the old file or the new
    // one.
    DevsimReport r = Shell({"--board", "2", "--time-scale", "10", "--put", first + ":/tmp/pkg", "--at",
                            "2:echo changed > /tmp/pkg.new && mv /tmp/pkg.new /tmp/pkg"},
                           "sleep 20; cat /tmp/pkg");
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_EQ(r.Console(), "changed\n");
    EXPECT_EQ(r.Root["faults"][0]["kind"].Str(), "run");

    // /tmp of 64 KiB: what was put there is in it, a larger file does not
    // fit, and the report shows /tmp as it ended.
    std::string seed = dir.Write("seed", "seeded\n");
    DevsimReport small = Shell({"--board", "2", "--tmp-size", "65536", "--put", seed + ":/tmp/seed"},
                               "cat /tmp/seed; head -c 100000 /dev/zero > /tmp/big || echo full");
    ASSERT_TRUE(small.Ok) << small.Error;
    // The 100000 bytes do not fit into 65536, so head fails and the shell prints "full". Only
    // standard output is compared, because head's own message goes to standard error.
    EXPECT_EQ(small.Root["stdout"].Str(), "seeded\nfull\n");
    EXPECT_TRUE(HasTmpFile(small, "/tmp/seed"));
    EXPECT_TRUE(HasTmpFile(small, "/tmp/big"));
    std::string big;
    EXPECT_TRUE(small.ReadDeviceFile("/tmp/big", big));
    // The failed write leaves a shortened file behind. Only an upper limit is checked, as the seed
    // file takes part of the same space.
    EXPECT_LE(big.size(), 65536u);
}
