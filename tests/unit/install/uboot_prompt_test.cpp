#include "install/uboot_prompt.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <ostream>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

const std::string kPrompt =
    "\r\nplease make sure the device will not be powered off or rebooted while updating!"
    "\r\nplease confirm (y/n):";

// What a terminal with the given output settings shows for text written
// while they were in force.
std::string AsShown(const std::string &text, const struct termios &t)
{
    if (!(t.c_oflag & OPOST) || !(t.c_oflag & ONLCR)) {
        return text;
    }
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            out += '\r';
        }
        out += c;
    }
    return out;
}

bool SameSettings(const struct termios &a, const struct termios &b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && memcmp(a.c_cc, b.c_cc, sizeof(a.c_cc)) == 0 &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

bool IsRaw(int fd)
{
    struct termios t;
    return tcgetattr(fd, &t) == 0 && !(t.c_lflag & (ICANON | ECHO | ISIG)) && !(t.c_oflag & OPOST);
}

// Moves whatever the terminal has shown so far into out.
void Drain(int master, std::string &out, int timeoutMs)
{
    struct pollfd p = {master, POLLIN, 0};
    while (poll(&p, 1, timeoutMs) > 0 && (p.revents & POLLIN)) {
        char buf[1024];
        ssize_t n = read(master, buf, sizeof(buf));
        if (n <= 0) {
            break;
        }
        out.append(buf, static_cast<size_t>(n));
        timeoutMs = 0;
    }
}

// What a cooked terminal echoes for typed keys: a carriage return is taken as
// a line feed, and output processing shows that as CR LF.
std::string CookedEcho(const std::string &keys, const struct termios &t)
{
    std::string text = keys;
    if (t.c_iflag & ICRNL) {
        for (char &c : text) {
            if (c == '\r') {
                c = '\n';
            }
        }
    }
    return AsShown(text, t);
}

// Keys written to the master are taken in by the line discipline later, in
// its own time. Waits until the terminal has shown at least size bytes.
void DrainUntil(int master, std::string &out, size_t size, Clock::time_point deadline)
{
    while (out.size() < size && Clock::now() < deadline) {
        Drain(master, out, 5);
    }
    EXPECT_GE(out.size(), size) << "the terminal never showed: " << out;
}

// Reads the rest of what the terminal shows once no one holds its slave side
// any more: the master reports the end only after the last byte, so nothing
// written before the close is left behind, however late it is delivered.
void DrainToEnd(int master, std::string &out)
{
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
        struct pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0) {
            continue;
        }
        char buf[1024];
        ssize_t n = read(master, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    ADD_FAILURE() << "the terminal output never ended";
}

struct PromptRun {
    int iResult = 99;        // what UPDATE_ConfirmUboot returned in the child
    std::string shown;       // everything the terminal showed
    bool bRestored = false;  // the terminal had its old settings back afterwards
    struct termios before = {};
};

// Runs UPDATE_ConfirmUboot in a child whose standard input and output are a
// fresh pseudo-terminal, as on the device's console. The keys are typed once
// the prompt has put the terminal into raw mode; hangUp closes the terminal
// after them instead of leaving it open.
PromptRun RunPrompt(const std::string &keys, bool hangUp = false, const std::string &early = "")
{
    PromptRun run;
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "openpty: " << strerror(errno);
        return run;
    }
    EXPECT_EQ(tcgetattr(slave, &run.before), 0);
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
    if (!early.empty()) {
        // Typed before the question: must not count as its answer. The prompt
        // starts only once the terminal holds the keys as a line and has
        // echoed them; keys still on their way in are no keys typed before.
        EXPECT_EQ(write(master, early.data(), early.size()), static_cast<ssize_t>(early.size()));
        int iQueued = 0;
        while ((ioctl(slave, TIOCINQ, &iQueued) != 0 ||
                iQueued < static_cast<int>(early.size())) &&
               Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(iQueued, static_cast<int>(early.size())) << "the terminal never took the keys";
        DrainUntil(master, run.shown, CookedEcho(early, run.before).size(), deadline);
    }

    // Where the terminal output stands once the prompt has been shown.
    const size_t ulPrompted = run.shown.size() + AsShown(kPrompt, run.before).size();

    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        // The terminal's hang-up must end the answer, not the process.
        signal(SIGHUP, SIG_IGN);
        close(master);
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, STDIN_FILENO);
        dup2(slave, STDOUT_FILENO);
        close(slave);
        int iRet = UPDATE_ConfirmUboot();
        _exit(iRet == 0 ? 0 : (iRet == -1 ? 1 : 2));
    }
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        close(master);
        close(slave);
        return run;
    }

    while (!IsRaw(slave) && Clock::now() < deadline) {
        Drain(master, run.shown, 1);
    }
    EXPECT_TRUE(IsRaw(slave)) << "the prompt never switched the terminal to raw mode";
    if (!keys.empty()) {
        EXPECT_EQ(write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    if (hangUp) {
        // Hang up only once the prompt has echoed every key, that is, read it:
        // a hang-up discards what is still unread.
        DrainUntil(master, run.shown, ulPrompted + keys.size(), deadline);
        close(master);
        master = -1;
    }

    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
        if (master >= 0) {
            Drain(master, run.shown, 5);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "the prompt did not return";
    } else if (WIFEXITED(status)) {
        run.iResult = WEXITSTATUS(status) == 0 ? 0 : (WEXITSTATUS(status) == 1 ? -1 : 98);
    }
    if (master >= 0) {
        struct termios after;
        run.bRestored = tcgetattr(slave, &after) == 0 && SameSettings(after, run.before);
        close(slave);
        DrainToEnd(master, run.shown);
        close(master);
    } else {
        close(slave);
    }
    return run;
}

struct AnswerCase {
    const char *name;
    std::string keys;
    int iResult;
    std::string echo;
};

// Failures name the case rather than dump its bytes.
void PrintTo(const AnswerCase &c, std::ostream *os)
{
    *os << c.name;
}

const AnswerCase kAnswers[] = {
    {"yes", "yes\r", 0, "yes"},
    {"y", "y\r", 0, "y"},
    {"no", "no\r", -1, "no"},
    {"backspace edits the answer", "yn\b\r", 0, "yn\b \b"},
    {"backspace on an empty answer writes nothing", "\b\by\r", 0, "y"},
    {"up arrow is swallowed", "\x1b[Ayes\r", 0, "yes"},
    {"cursor keys inside the answer are swallowed", "ye\x1b[D\x1b[C\x1b[Bs\r", 0, "yes"},
    {"capitals are a refusal", "YES\r", -1, "YES"},
    {"capital Y is a refusal", "Y\r", -1, "Y"},
    {"a leading blank is a refusal", " yes\r", -1, " yes"},
    {"an empty answer is a refusal", "\r", -1, ""},
    {"line feed does not end the answer", "ye\ns\r", 0, "yes"},
    {"control bytes, delete and high bytes are ignored", "y\x7f\x01\xff\x80" "es\r", 0, "yes"},
    {"a letter A to D is kept outside a sequence", "yA\r", -1, "yA"},
    {"a bracket alone is never stored", "[y\r", 0, "y"},
    {"escape alone swallows nothing", "\x1byes\r", 0, "yes"},
    {"the sequence tail is swallowed later", "\x1b[yB\r", 0, "y"},
    {"text after the carriage return is not read", "y\rno\r", 0, "y"},
};

class UbootPrompt : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(UbootPrompt, JudgesTheTypedAnswerAndRestoresTheTerminal)
{
    const AnswerCase &c = GetParam();
    PromptRun run = RunPrompt(c.keys);
    EXPECT_EQ(run.iResult, c.iResult);
    // The prompt is written while the old settings hold; the echo is ours
    // alone, in raw mode.
    EXPECT_EQ(run.shown, AsShown(kPrompt, run.before) + c.echo);
    EXPECT_TRUE(run.bRestored);
}

INSTANTIATE_TEST_SUITE_P(Answers, UbootPrompt, ::testing::ValuesIn(kAnswers),
                         [](const ::testing::TestParamInfo<AnswerCase> &info) {
                             return "case" + std::to_string(info.index);
                         });

TEST(UbootPromptTerminal, KeysTypedBeforeTheQuestionAreDiscarded)
{
    PromptRun run = RunPrompt("n\r", false, "yes\r");
    EXPECT_EQ(run.iResult, -1);
    // The terminal itself echoed the early keys while it was still cooked.
    EXPECT_EQ(run.shown, CookedEcho("yes\r", run.before) + AsShown(kPrompt, run.before) + "n");
    EXPECT_TRUE(run.bRestored);
}

TEST(UbootPromptTerminal, AnswerStopsAt511Characters)
{
    // The 512th character is not stored, so 511 backspaces empty the answer.
    std::string keys = std::string(511, 'a') + "b" + std::string(511, '\b') + "yes\r";
    std::string echo = std::string(511, 'a');
    for (int i = 0; i < 511; ++i) {
        echo += "\b \b";
    }
    PromptRun run = RunPrompt(keys);
    EXPECT_EQ(run.iResult, 0);
    EXPECT_EQ(run.shown, AsShown(kPrompt, run.before) + echo + "yes");
    EXPECT_TRUE(run.bRestored);
}

TEST(UbootPromptTerminal, HangUpEndsTheAnswer)
{
    struct {
        std::string keys;
        int iResult;
    } cases[] = {{"yes", 0}, {"y", 0}, {"n", -1}, {"", -1}, {"ye", -1}};
    for (const auto &c : cases) {
        PromptRun run = RunPrompt(c.keys, true);
        EXPECT_EQ(run.iResult, c.iResult) << "typed: " << c.keys;
    }
}

// Standard input that is no terminal at all: the settings cannot be changed,
// the answer is still read and judged, and the end of input ends it.
TEST(UbootPromptNoTerminal, EndOfInputEndsTheAnswer)
{
    struct {
        std::string input;
        int iResult;
        std::string echo;
    } cases[] = {{"yes", 0, "yes"}, {"", -1, ""}, {"no", -1, "no"}, {"y\n", 0, "y"},
                 {"yes\rrest", 0, "yes"}};
    for (const auto &c : cases) {
        int in[2];
        int out[2];
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        ASSERT_EQ(write(in[1], c.input.data(), c.input.size()),
                  static_cast<ssize_t>(c.input.size()));
        close(in[1]);
        EXPECT_EQ(UPDATE_ConfirmUbootAt(in[0], out[1]), c.iResult) << c.input;
        close(in[0]);
        close(out[1]);
        std::string shown;
        Drain(out[0], shown, 0);
        close(out[0]);
        EXPECT_EQ(shown, kPrompt + c.echo);
    }
}

TEST(UbootPromptNoTerminal, ReaderReportsHowTheAnswerEnded)
{
    int in[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(write(in[1], "ab\rcd", 5), 5);
    close(in[1]);
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(devnull, 0);
    char answer[UBOOT_ANSWER_SIZE];
    EXPECT_EQ(UPDATE_ReadAnswerAt(in[0], devnull, answer, sizeof(answer)), 0);
    EXPECT_STREQ(answer, "ab");
    EXPECT_EQ(UPDATE_ReadAnswerAt(in[0], devnull, answer, sizeof(answer)), -1);
    EXPECT_STREQ(answer, "cd");
    close(in[0]);
    // A small buffer holds what fits and stays terminated.
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(write(in[1], "abcd\r", 5), 5);
    close(in[1]);
    char small[3];
    EXPECT_EQ(UPDATE_ReadAnswerAt(in[0], devnull, small, sizeof(small)), 0);
    EXPECT_STREQ(small, "ab");
    close(in[0]);
    close(devnull);
}

} // namespace
