#include "base/cmd_runner.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/stdout_capture.h"
#include "support/temp_dir.h"

namespace {

// Child programs: small scripts in a private directory.
class CmdRunner : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_dir.Path().empty());
        // Records its arguments beside itself and exits with their count.
        m_args = m_dir.Write("args", "#!/bin/sh\n"
                                     "printf '[%s]' \"$@\" > \"$(dirname \"$0\")/args.out\"\n"
                                     "exit $#\n",
                             0755);
        m_exit7 = m_dir.Write("exit7", "#!/bin/sh\nexit 7\n", 0755);
        // Stops itself; a helper continues it once it is seen stopped.
        m_stop = m_dir.Write("stop", "#!/bin/sh\n"
                                     "( while ! grep -q '^State:.*T' /proc/$$/status; do sleep 0.01; "
                                     "done; kill -CONT $$ ) &\n"
                                     "kill -STOP $$\n"
                                     "wait\n"
                                     "exit 3\n",
                             0755);
        m_kill = m_dir.Write("kill9", "#!/bin/sh\nkill -9 $$\nexit 0\n", 0755);
    }

    std::string ArgsSeen() const { return TempDir::Read(m_dir.File("args.out")); }

    // Runs the command text with the console captured.
    int Exec(const std::string &cmd, std::string *pOut)
    {
        StdoutCapture capture;
        int iRet = FUNC_ExecCmd(cmd.c_str());
        *pOut = capture.Finish();
        return iRet;
    }

    TempDir m_dir;
    std::string m_args;
    std::string m_exit7;
    std::string m_stop;
    std::string m_kill;
};

} // namespace

TEST_F(CmdRunner, CommandTextAndWordLimits)
{
    // Padding with trailing blanks adds no word.
    auto padded = [](const std::string &cmd, size_t len) {
        return cmd + std::string(len - cmd.size(), ' ');
    };
    auto words = [&](int n, const std::string &last) {
        std::string cmd = m_args;
        for (int i = 1; i < n; ++i) {
            cmd += " w";
        }
        return cmd + " " + last;
    };
    struct Case {
        const char *pszName;
        std::string cmd;
        int iResult;
        std::string console;
    };
    const Case aCases[] = {
        {"511 characters", padded(m_exit7, 511), 7, ""},
        {"512 characters", padded(m_exit7, 512), -1, "Invalid argument: cmd len 512\n"},
        {"600 characters", padded(m_exit7, 600), -1, "Invalid argument: cmd len 600\n"},
        {"30 words", words(29, "w"), 29, ""},
        {"31 words", words(30, "abcde"), -1, "Invalid argument: arg num 30 arg len 5\n"},
        {"63-character word", m_args + " " + std::string(63, 'a'), 1, ""},
        {"64-character word", m_args + " x " + std::string(64, 'a'), -1,
         "Invalid argument: arg num 2 arg len 64\n"},
    };
    for (const Case &c : aCases) {
        std::string out;
        EXPECT_EQ(Exec(c.cmd, &out), c.iResult) << c.pszName;
        EXPECT_EQ(out, c.console) << c.pszName;
    }
    // The 63-character word reached the child whole.
    EXPECT_EQ(ArgsSeen(), "[" + std::string(63, 'a') + "]");
}

TEST_F(CmdRunner, RunsOfBlanksAndTabsAreOneSeparator)
{
    struct Case {
        std::string cmd;
        int iResult;
        std::string args;
    };
    const Case aCases[] = {
        {m_args + " a b", 2, "[a][b]"},
        {" \t  " + m_args + " \t a  \t\t b \t ", 2, "[a][b]"},
        {m_args + "\t-e\t'x'\t\"y\"", 3, "[-e]['x'][\"y\"]"},
        {m_args, 0, "[]"},
    };
    for (const Case &c : aCases) {
        std::string out;
        EXPECT_EQ(Exec(c.cmd, &out), c.iResult) << c.cmd;
        EXPECT_EQ(out, "") << c.cmd;
        EXPECT_EQ(ArgsSeen(), c.args) << c.cmd;
    }
}

TEST_F(CmdRunner, ChildOutcomes)
{
    std::string out;
    // The program path is taken as it stands: no search of PATH.
    EXPECT_EQ(Exec("/nonexistent/prog -x", &out), 1);
    EXPECT_EQ(out, "Failed to exe cmd No such file or directory\n");
    EXPECT_EQ(Exec("true", &out), 1);
    EXPECT_EQ(out, "Failed to exe cmd No such file or directory\n");
    std::string plain = m_dir.Write("plain", "#!/bin/sh\nexit 0\n", 0644);
    EXPECT_EQ(Exec(plain, &out), 1);
    EXPECT_EQ(out, "Failed to exe cmd Permission denied\n");

    EXPECT_EQ(Exec(m_exit7, &out), 7);
    EXPECT_EQ(out, "");

    // The runner waits on through a stop to the child's end. What it sees
    // of the stop and the continue depends on when its wait runs: a continue
    // that comes first replaces the stop in what the kernel reports (seen on
    // a busy machine), and the child's end can come before either is
    // collected.
    EXPECT_EQ(Exec(m_stop, &out), 3);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        out, m, std::regex(R"((?:(\d+) stopped by signal 19\n)?(?:(\d+) continued by signal\n)?)")))
        << out;
    if (m[1].matched && m[2].matched) {
        EXPECT_EQ(m[1].str(), m[2].str());
    }

    EXPECT_EQ(Exec(m_kill, &out), -1);
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(\d+ killed by signal 9\n)"))) << out;
}

TEST_F(CmdRunner, ArgvKeepsBlanksInsideOneWord)
{
    std::vector<std::string> words = {m_args, "a b", "", "\tc"};
    std::vector<char *> argv;
    for (std::string &w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    StdoutCapture capture;
    int iRet = FUNC_ExecArgv(argv.data());
    std::string out = capture.Finish();
    EXPECT_EQ(iRet, 3);
    EXPECT_EQ(out, "");
    EXPECT_EQ(ArgsSeen(), "[a b][][\tc]");
}

TEST(SystemCmd, MapsTheShellStatus)
{
    struct Case {
        const char *pszCmd;
        int iResult;
    };
    const Case aCases[] = {
        {"true", 0},
        {"exit 2", 2},
        {"exit 255", 255},
        {"/nonexistent/prog", 127},
        {"nonexistent_update_test_prog", 127},
        {"false; exit 0", 0},
        {"kill -9 $$", -1},
    };
    for (const Case &c : aCases) {
        StdoutCapture capture;
        int iRet = FUNC_SystemCmd(c.pszCmd);
        (void)capture.Finish();
        EXPECT_EQ(iRet, c.iResult) << c.pszCmd;
    }
}
