/*
 * Tests the code that runs around an update: the watch loop over its status, the start lines with
 * the password masked, the count of running instances, and the relaunch from a copy of the
 * program. The watch tests replace the clock and the status with functions that read a script
 * through one global pointer, so thousands of polls take no real time. The remaining tests use
 * real files, links, processes and shell commands below a temporary directory. Console output is
 * caught by a StdoutCapture around the call and compared after Finish, while log text is read back
 * from the log file.
 */
#include "front/run_control.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/report.h"
#include "base/text.h"
#include "support/components.h"
#include "support/stdout_capture.h"
#include "support/temp_dir.h"
#include "support/work_dir.h"

namespace {

// argv built from words, with the terminating null pointer execv needs.
struct Argv {
    // The pointers are taken only after the words have reached their final place in m_words. A
    // copied Argv would still point into the strings of the original, so build one per use and
    // keep it alive during the call.
    explicit Argv(std::vector<std::string> words) : m_words(std::move(words))
    {
        for (std::string &word : m_words) {
            m_ptrs.push_back(word.data());
        }
        m_ptrs.push_back(nullptr);
    }
    // Counts the words without the closing null pointer, as argc does, so m_ptrs is one entry
    // longer than this.
    int Argc() const { return static_cast<int>(m_words.size()); }
    char **Get() { return m_ptrs.data(); }

    std::vector<std::string> m_words;
    std::vector<char *> m_ptrs;
};

// ---------------------------------------------------------------------------
// The watchdog, on a scripted status and a counting sleep.

struct WatchScript {
    // Status returned at each poll: entry i for poll i, the last one for
    // every later poll.
    std::vector<WatchSample> steps;
    // Doubles as the index of the next step: it is raised after each read and so ends as the
    // number of polls made.
    int polls = 0;
    int sleeps = 0;
    bool sleptOtherThanOne = false;
};
// The poll and sleep hooks are plain function pointers with no context argument, so they find
// their script here. It must be set before UPDATE_WatchAt runs, because neither hook checks for
// null.
WatchScript *g_pstScript = nullptr;

void ScriptedPoll(WatchSample *pstOut)
{
    // A script needs at least one step, since size() - 1 would wrap round on an empty one. With
    // steps {50, 40}, polls 0 and 1 read those two values and poll 2 onwards reads 40 again.
    size_t i = static_cast<size_t>(g_pstScript->polls);
    *pstOut = g_pstScript->steps[std::min(i, g_pstScript->steps.size() - 1)];
    ++g_pstScript->polls;
}

// Returns at once and only notes the request, which lets a stall of 601 polls be tested without
// waiting ten minutes.
void CountingSleep(unsigned int uiSeconds)
{
    ++g_pstScript->sleeps;
    if (uiSeconds != 1) {
        g_pstScript->sleptOtherThanOne = true;
    }
}

// The trailing 0 says that no second stage is at work; HandedOver sets it to 1, and that mark
// alone keeps the idle count from ending the watch.
WatchSample Status(int iError, int iProgress, int iDone)
{
    return WatchSample{UpdateStatus{iError, iProgress, iDone}, 0};
}

WatchSample Progress(int iProgress)
{
    return Status(0, iProgress, 0);
}

// This run's own progress while its second stage runs.
WatchSample HandedOver(int iProgress)
{
    return WatchSample{UpdateStatus{0, iProgress, 0}, 1};
}

std::vector<WatchSample> Repeat(size_t ulCount, WatchSample stSample)
{
    return std::vector<WatchSample>(ulCount, stSample);
}

// Puts the parts one after another, so a long script can be written as runs of equal samples.
std::vector<WatchSample> Join(std::vector<std::vector<WatchSample>> parts)
{
    std::vector<WatchSample> out;
    for (const auto &part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// One script with its expected end: the return value of the watch and the number of the poll at
// which it must return.
struct WatchCase {
    const char *name;
    std::vector<WatchSample> steps;
    int result;
    int polls;
};

TEST(WatchTest, EndsOnErrorDoneProgressOrStall)
{
    // Poll 1 brings the new value 10 and polls 2 to 601 are 600 idle ones, which is still allowed.
    // The 20 at poll 602 restarts the count, and 601 further idle polls end the watch at 602 + 601
    // = 1203.
    std::vector<WatchSample> rising(601, Progress(10));
    rising.push_back(Progress(20)); // poll 602: a new value
    // One more 10 than above: polls 2 to 602 are 601 idle ones, so the watch ends at poll 602 and
    // never reads the 20.
    std::vector<WatchSample> risingTooLate(602, Progress(10));
    risingTooLate.push_back(Progress(20));
    // Three passes, each publishing 60 ... 95 again after a long write.
    std::vector<WatchSample> passes =
        Join({Repeat(550, Progress(60)), {Progress(95)}, Repeat(550, Progress(60)),
              {Progress(95)}, Repeat(550, Progress(60)), {Progress(100)}});
    // A second stage that works 700 polls without publishing anything the
    // first stage would see, then the first stage's own 99 and 100.
    std::vector<WatchSample> handOver =
        Join({{Progress(20)}, Repeat(700, HandedOver(20)), {Progress(99), Progress(100)}});
    // After the second stage has ended, the idle count starts again.
    std::vector<WatchSample> handOverEnds =
        Join({{Progress(20)}, Repeat(700, HandedOver(20)), {Progress(20)}});

    // The watch starts from progress 0, so a constant 0 is idle from the first poll and stalls at
    // 601, while a constant 10 costs one poll more. In the case that leaves the hand-over, the 700
    // marked polls don't count; poll 702 is the first idle one, and the 601st falls on 702 + 600 =
    // 1302.
    const WatchCase cases[] = {
        {"no progress at all", {Progress(0)}, WATCH_STALLED, 601},
        {"progress 10, then nothing", {Progress(10)}, WATCH_STALLED, 602},
        {"progress that goes down is a change", {Progress(50), Progress(40)}, WATCH_STALLED,
         603},
        {"600 idle polls are let pass", rising, WATCH_STALLED, 602 + 601},
        {"the 601st idle poll ends the watch", risingTooLate, WATCH_STALLED, 602},
        {"passes that start again at 60", passes, 0, static_cast<int>(passes.size())},
        {"a second stage at work", handOver, 0, static_cast<int>(handOver.size())},
        {"the end of the second stage", handOverEnds, WATCH_STALLED,
         static_cast<int>(handOverEnds.size()) + 600},
        {"progress 100 ends at that poll", {Progress(10), Progress(100)}, 0, 2},
        {"progress above 99 counts as finished", {Progress(100)}, 0, 1},
        {"99 is not finished", {Progress(99)}, WATCH_STALLED, 602},
        {"done flag", {Progress(0), Status(0, 0, 1)}, 0, 2},
        {"error -4", {Progress(20), Status(-4, 20, 0)}, -4, 2},
        {"error wins over progress 100", {Status(-1, 100, 1)}, -1, 1},
        {"an error ends a hand-over too", {HandedOver(20), Status(-1, 20, 0)}, -1, 2},
    };
    for (const WatchCase &c : cases) {
        SCOPED_TRACE(c.name);
        WatchScript script;
        script.steps = c.steps;
        g_pstScript = &script;
        StdoutCapture capture;
        int iResult = UPDATE_WatchAt(ScriptedPoll, CountingSleep);
        std::string console = capture.Finish();
        g_pstScript = nullptr;

        EXPECT_EQ(iResult, c.result);
        // A stall is noticed only after the sleep that follows the last poll, so 601 polls go with
        // 601 sleeps. An error or a finished update returns straight from the poll, so two polls
        // go with one sleep.
        EXPECT_EQ(script.polls, c.polls);
        // One second after every poll that did not end the watch.
        EXPECT_EQ(script.sleeps, c.result == WATCH_STALLED ? c.polls : c.polls - 1);
        EXPECT_FALSE(script.sleptOtherThanOne);
        // Only a real error code adds a line to the console; a stall and a success both leave the
        // opening line alone.
        std::string expected = "Begin to start watch!\n";
        if (c.result != 0 && c.result != WATCH_STALLED) {
            expected += "err:" + std::to_string(c.result) + "!\n";
        }
        EXPECT_EQ(console, expected);
    }
}

// ---------------------------------------------------------------------------
// The start lines.

class LogStartTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(report::OpenLog(m_dir.File("update.log").c_str()), 0); }
    void TearDown() override { report::CloseLog(); }

    std::string Log() const { return TempDir::Read(m_dir.File("update.log")); }

    TempDir m_dir;
};

// Checks both start lines: the joined command line, which goes to console and log, and the summary
// of the request, which goes to the log only.
TEST_F(LogStartTest, PasswordIsMaskedInBothLines)
{
    struct Case {
        std::vector<std::string> words;
        const char *joined;
    };
    const Case cases[] = {
        {{"update", "-ftp", "10.0.0.1", "all", "-p", "secret", "-u", "admin"},
         "update -ftp 10.0.0.1 all -p ****** -u admin "},
        {{"update", "-ftp", "10.0.0.1", "-password", "secret", "program"},
         "update -ftp 10.0.0.1 -password ****** program "},
        // Every word that follows the option is masked, also when it is the
        // option again; an option standing last has nothing to mask.
        {{"update", "-ftp", "10.0.0.1", "-p", "-p", "secret", "all"},
         "update -ftp 10.0.0.1 -p ****** ****** all "},
        {{"update", "-ftp", "10.0.0.1", "all", "-p"}, "update -ftp 10.0.0.1 all -p "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.joined);
        Argv argv(c.words);
        // The request carries the same password as most of the argument lists, so one search for
        // it in the log covers both lines.
        UpdateRequest stRequest = {};
        stRequest.TransType = TRANS_FTP;
        stRequest.UpdateType = kAllHandedOver;
        stRequest.ForceFlag = 1;
        (void)text::Copy(stRequest.RemoteAddr, sizeof(stRequest.RemoteAddr), "10.0.0.1");
        (void)text::Copy(stRequest.UserName, sizeof(stRequest.UserName), "admin");
        (void)text::Copy(stRequest.Password, sizeof(stRequest.Password), "secret");
        // A fresh log per case.
        ASSERT_EQ(report::OpenLog(m_dir.File("update.log").c_str()), 0);
        report::CloseLog();
        // The summary line is the same in all the cases, so text left by an earlier case would
        // satisfy the search below even if this call logged nothing.
        m_dir.Write("update.log", "");
        ASSERT_EQ(report::OpenLog(m_dir.File("update.log").c_str()), 0);

        StdoutCapture capture;
        UPDATE_LogStart(argv.Argc(), argv.Get(), &stRequest);
        std::string console = capture.Finish();
        std::string log = Log();

        EXPECT_EQ(console, std::string("Start update process: ") + c.joined + "\n");
        // The leading bracket closes the prefix that the log puts before its text; the console
        // line has no such prefix.
        EXPECT_NE(log.find(std::string("]Start update process: ") + c.joined + "\n"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("]TransType:1, UpdateType:227, ForceFlag:1, remote:10.0.0.1, "
                           "user:admin, password:******\n"),
                  std::string::npos)
            << log;
        // The second line is for the log only.
        EXPECT_EQ(console.find("TransType"), std::string::npos);
        EXPECT_EQ(log.find("secret"), std::string::npos) << log;
    }
}

TEST(JoinArgsTest, JoinedLineIsCutAt511Characters)
{
    Argv argv({"update", "-local", std::string(600, 'd'), "all"});
    char szOut[RUN_START_LINE_SIZE];
    // Filled with a visible character so that a missing terminator shows up as a wrong length
    // instead of being hidden by zero bytes.
    memset(szOut, 'x', sizeof(szOut));
    run_control::JoinArgsMasked(argv.Argc(), argv.Get(), szOut, sizeof(szOut));
    std::string joined(szOut);
    EXPECT_EQ(joined.size(), 511u);
    // The words "update -local " take 14 characters, which leaves 497 for the long one; its tail
    // and the word "all" are lost.
    EXPECT_EQ(joined, "update -local " + std::string(511 - 14, 'd'));
}

// ---------------------------------------------------------------------------
// The instance count.

TEST(CountPidTest, CountsTheNumbersOnTheFirstLine)
{
    TempDir dir;
    struct Case {
        const char *text;
        int count;
    };
    // Only the first line counts, so "1 2 3" followed by a line "4 5" gives 3. An empty file gives
    // -1 rather than 0, the same answer as for a file that does not exist.
    const Case cases[] = {
        {"4711\n", 1},
        {"4711 4712\n", 2},
        {"1 2 3\n4 5\n", 3},
        {"", -1},
    };
    std::string log = dir.File("update.log");
    ASSERT_EQ(report::OpenLog(log.c_str()), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::string path = dir.Write("psResult", c.text);
        EXPECT_EQ(run_control::CountPidFile(path.c_str()), c.count);
    }
    EXPECT_EQ(run_control::CountPidFile(dir.File("missing").c_str()), -1);
    report::CloseLog();
    // Each unreadable result is one whole line of the log.
    std::string text = TempDir::Read(log);
    // Two inputs were unreadable, the empty file and the missing one, so the message must be there
    // twice. The bracket and the newline in the pattern pin it to a whole line.
    size_t first = text.find("]fgets psResult file failed\n");
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_NE(text.find("]fgets psResult file failed\n", first + 1), std::string::npos) << text;
}

// Starts a process whose name is the given program copy.
pid_t StartNamed(const std::string &path)
{
    pid_t pid = fork();
    if (pid == 0) {
        execl(path.c_str(), path.c_str(), "30", static_cast<char *>(nullptr));
        // Reached only if execl fails. _exit leaves without running the exit handlers and buffered
        // output that the child inherited from the test program.
        _exit(127);
    }
    return pid;
}

TEST(CountPidTest, CountsRunningProcessesOfTheName)
{
    TempDir dir;
    PrivateWorkDir work(dir.File("private"));
    ASSERT_TRUE(work.ok());
    // The process id keeps the name apart from other test runs on the same machine. Linux keeps 15
    // characters of a process name, and seven letters plus a seven-digit id stay within that.
    std::string name = "rcprobe" + std::to_string(getpid());
    std::string program = dir.File(name);
    ASSERT_EQ(system(("cp /bin/sleep " + program).c_str()), 0);
    std::string result = dir.File("psResult");

    EXPECT_EQ(FUNC_CountPidAt(result.c_str(), name.c_str()), -1) << "none runs yet";

    pid_t first = StartNamed(program);
    pid_t second = StartNamed(program);
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    // Until its exec a child still bears the name of the test program, so the count is repeated up
    // to 50 times with 20 ms between tries, and stops as soon as it reaches 2.
    int iCount = -1;
    // Give both children the moment they need to exec.
    for (int i = 0; i < 50 && iCount != 2; ++i) {
        usleep(20000);
        iCount = FUNC_CountPidAt(result.c_str(), name.c_str());
    }
    EXPECT_EQ(iCount, 2);
    EXPECT_NE(access(result.c_str(), F_OK), 0) << "the result file is removed";

    // A fifo at the result's name holds nothing up, a link there sends the
    // output nowhere.
    const std::string victim = dir.Write("version", "PUB:1\n");
    for (int iLink = 0; iLink < 2; ++iLink) {
        // The first round plants a fifo, where opening for writing would wait for a reader; the
        // second plants a link, through which the output would overwrite the victim file.
        ASSERT_EQ(iLink ? symlink(victim.c_str(), result.c_str()) : mkfifo(result.c_str(), 0666), 0);
        EXPECT_EQ(FUNC_CountPidAt(result.c_str(), name.c_str()), 2);
        EXPECT_EQ(TempDir::Read(victim), "PUB:1\n");
        EXPECT_NE(access(result.c_str(), F_OK), 0);
    }

    // The children would sleep for 30 seconds. They are killed and then waited for, so that
    // neither remains as a zombie.
    kill(first, SIGKILL);
    kill(second, SIGKILL);
    waitpid(first, nullptr, 0);
    waitpid(second, nullptr, 0);

    EXPECT_EQ(FUNC_CountPidAt(result.c_str(), nullptr), -1);
}

TEST(CountPidTest, NameReachesTheShellAsOneWord)
{
    TempDir dir;
    std::string marker = dir.File("pwned");
    // Put into a command unquoted, this name would end the first command and run touch, and the
    // marker file would appear. The count itself does not matter here.
    std::string name = "x; touch " + marker + "; y";
    (void)FUNC_CountPidAt(dir.File("psResult").c_str(), name.c_str());
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

// ---------------------------------------------------------------------------
// The move to memory.

TEST(RunFromMemoryTest, GoesOnWhenAlreadyRunningFromMemory)
{
    TempDir dir;
    std::string memory = dir.File("memupdate");
    std::string relaunched = dir.File("busybox");
    Argv argv({"update", "-local", "/mnt/usb", "all"});
    // Neither target exists as a file, so the answer has to come from the text of the link alone.
    // Both the copy's own path and the relaunched name mean that no further copy is needed.
    for (const std::string &target : {memory, relaunched}) {
        SCOPED_TRACE(target);
        std::string link = dir.File("self");
        unlink(link.c_str());
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
        StdoutCapture capture;
        EXPECT_EQ(
            UPDATE_RunFromMemoryAt(link.c_str(), memory.c_str(), relaunched.c_str(), argv.Get()),
            0);
        EXPECT_EQ(capture.Finish(), "");
        EXPECT_NE(access(memory.c_str(), F_OK), 0) << "no copy made";
    }
}

TEST(RunFromMemoryTest, RefusesAPathThatDoesNotFit)
{
    TempDir dir;
    std::string memory = dir.File("memupdate");
    Argv argv({"update", "all"});
    struct Case {
        std::string target; // empty: the link is a plain file
        const char *error;
    };
    // A slash and 63 letters make 64 characters, one more than fits. The empty target leaves a
    // plain file in place of the link, which readlink refuses as an invalid argument.
    const Case cases[] = {
        {"/" + std::string(63, 'p'), "File name too long"},
        {"", "Invalid argument"},
    };
    for (const Case &c : cases) {
        std::string link = dir.File("self");
        unlink(link.c_str());
        if (c.target.empty()) {
            dir.Write("self", "not a link");
        } else {
            ASSERT_EQ(symlink(c.target.c_str(), link.c_str()), 0);
        }
        StdoutCapture capture;
        int iRet = UPDATE_RunFromMemoryAt(link.c_str(), memory.c_str(), dir.File("busybox").c_str(),
                                          argv.Get());
        std::string console = capture.Finish();
        EXPECT_EQ(iRet, -1);
        EXPECT_EQ(console, std::string("read update link failed, error: ") + c.error + "\n");
        EXPECT_NE(access(memory.c_str(), F_OK), 0);
    }
}

TEST(RunFromMemoryTest, CopiesItselfAndRunsTheCopyWithTheSameWords)
{
    TempDir dir;
    PrivateWorkDir work(dir.File("private"));
    ASSERT_TRUE(work.ok());
    // A program path with a blank and a quote: the copy command must take it
    // as one word.
    std::string program = dir.File("my prog'x");
    std::string seen = dir.File("seen");
    dir.Write("my prog'x", "#!/bin/sh\nprintf '%s|' \"$0\" \"$@\" > " + seen + "\n", 0755);
    std::string memory = dir.File("memupdate");
    std::string link = dir.File("self");
    ASSERT_EQ(symlink(program.c_str(), link.c_str()), 0);
    // A longer temporary path would be refused before any copy is made, and the test would fail
    // for the wrong reason.
    ASSERT_LT(program.size(), 64u);
    // Whatever stood at the copy's name (a link to a flash device, a fifo, a
    // user's directory) is replaced, never written through.
    const std::string victim = dir.Write("mtd1", "u-boot");
    // Each plant function puts something at the copy's name and returns 0 on success, like the
    // system calls it wraps.
    const struct {
        const char *pszName;
        std::function<int()> plant;
    } cases[] = {
        {"nothing", [] { return 0; }},
        {"link", [&] { return symlink(victim.c_str(), memory.c_str()); }},
        {"fifo", [&] { return mkfifo(memory.c_str(), 0666); }},
        {"directory", [&] { return mkdir(memory.c_str(), 0777); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pszName);
        // Clears the copy that the previous case left, since symlink, mkfifo and mkdir all fail on
        // an existing name. The output file goes too, so an old result cannot pass for a new one.
        ASSERT_EQ(work_files::Remove(memory.c_str()), 0);
        ASSERT_EQ(c.plant(), 0);
        remove(seen.c_str());
        // A successful relaunch replaces the calling process, so it runs in a child. Status 0 then
        // comes from the script itself; 3 means the call returned 0 without a relaunch, and 4 that
        // it returned an error.
        pid_t pid = fork();
        if (pid == 0) {
            Argv argv({"update", "-local", "/mnt/usb", "all"});
            int iRet = UPDATE_RunFromMemoryAt(link.c_str(), memory.c_str(),
                                              dir.File("busybox").c_str(), argv.Get());
            _exit(iRet == 0 ? 3 : 4); // only reached when execv did not happen
        }
        int iStatus = 0;
        ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
        ASSERT_TRUE(WIFEXITED(iStatus));
        EXPECT_EQ(WEXITSTATUS(iStatus), 0);
        EXPECT_EQ(TempDir::Read(memory), TempDir::Read(program));
        // Copying through the planted link would have changed this file.
        EXPECT_EQ(TempDir::Read(victim), "u-boot");
        // The shell names the script by the path it was started from; the
        // words after it are the vector as given.
        EXPECT_EQ(TempDir::Read(seen), memory + "|-local|/mnt/usb|all|");
    }
}

TEST(RunFromMemoryTest, FailedCopyIsReturned)
{
    TempDir dir;
    std::string link = dir.File("self");
    // The link leads to a program that does not exist, so the copy command fails and the call
    // returns here instead of replacing the test process.
    ASSERT_EQ(symlink(dir.File("gone").c_str(), link.c_str()), 0);
    Argv argv({"update", "all"});
    StdoutCapture capture;
    int iRet = UPDATE_RunFromMemoryAt(link.c_str(), dir.File("memupdate").c_str(),
                                      dir.File("busybox").c_str(), argv.Get());
    std::string console = capture.Finish();
    EXPECT_NE(iRet, 0);
    // The failure goes to the log only, which is not open yet at this point.
    EXPECT_EQ(console.find("failed to exec cmd"), std::string::npos);
}

} // namespace
