#include "base/shell_quote.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace {

// Runs the command through the real shell and returns its output.
std::string RunShell(const std::string &cmd)
{
    std::string out;
    UniquePopen shell(popen(cmd.c_str(), "re"));
    if (!shell) {
        return "<popen failed>";
    }
    char acBuf[4096];
    size_t n;
    while ((n = fread(acBuf, 1, sizeof(acBuf), shell.get())) > 0) {
        out.append(acBuf, n);
    }
    // The marker makes the comparison fail even if the output was right but the shell ended with
    // an error.
    if (shell.Close() != 0) {
        out += "<shell failed>";
    }
    return out;
}

// Cycles through the special characters one byte at a time, so the word ends at exactly 511 bytes.
std::string LongHostileWord()
{
    const std::string pieces = "a'b\"$(id)`id`;|&*?\n\t -x\\!~{}[]#";
    std::string word;
    while (word.size() < 511) {
        word += pieces[word.size() % pieces.size()];
    }
    return word;
}

} // namespace

TEST(ShellQuote, HostileWordsReachTheShellAsOneWordByteForByte)
{
    const std::vector<std::string> aWords = {
        "plain",
        "it's",
        "''",
        "a\"b\"",
        "$(touch /tmp/update_quote_pwned)",
        "`touch /tmp/update_quote_pwned`",
        "$HOME ${PATH}",
        "a; rm -rf /tmp/x",
        "a | cat",
        "a & b",
        "a && b || c",
        "line1\nline2\n",
        "*",
        "/tmp/*",
        "-n",
        "--",
        "-e \\n",
        "",
        " ",
        "\t",
        "a\\'b",
        "\xff\xfe high bytes",
        LongHostileWord(),
    };
    ASSERT_EQ(aWords.back().size(), 511u);
    for (const std::string &word : aWords) {
        char szQuoted[4096];
        ASSERT_TRUE(shell_quote::Quote(word.c_str(), szQuoted, sizeof(szQuoted))) << word;
        // The count of words the shell sees, then the word itself.
        std::string cmd = std::string("set -- ") + szQuoted + "; printf '%s:' \"$#\"; printf %s " +
                          szQuoted;
        EXPECT_EQ(RunShell(cmd), "1:" + word) << "word: [" << word << "] quoted: " << szQuoted;
    }
    EXPECT_NE(access("/tmp/update_quote_pwned", F_OK), 0);
}

TEST(ShellQuote, WordThatDoesNotFitIsRefusedWithEmptyOutput)
{
    struct Case {
        const char *pszText;
        size_t needed; // bytes of the quoted word with its terminator
    };
    const Case aCases[] = {
        {"", 3},
        {"abc", 6},
        {"it's", 10},
        {"''", 11},
    };
    for (const Case &c : aCases) {
        std::vector<char> buf(c.needed + 8, 'x');
        EXPECT_TRUE(shell_quote::Quote(c.pszText, buf.data(), c.needed)) << c.pszText;
        EXPECT_EQ(strlen(buf.data()), c.needed - 1);
        for (size_t cap = 1; cap < c.needed; ++cap) {
            std::fill(buf.begin(), buf.end(), 'x');
            EXPECT_FALSE(shell_quote::Quote(c.pszText, buf.data(), cap)) << c.pszText << " cap " << cap;
            EXPECT_EQ(buf[0], '\0') << c.pszText << " cap " << cap;
        }
    }
    std::string word = LongHostileWord();
    char szQuoted[512];
    memset(szQuoted, 'x', sizeof(szQuoted));
    EXPECT_FALSE(shell_quote::Quote(word.c_str(), szQuoted, sizeof(szQuoted)));
    EXPECT_STREQ(szQuoted, "");
}

TEST(ShellQuote, AppendKeepsTheCommandWholeOrUnchanged)
{
    char szCmd[24] = "rm -f ";
    ASSERT_TRUE(shell_quote::AppendQuoted(szCmd, sizeof(szCmd), "a b"));
    EXPECT_STREQ(szCmd, "rm -f 'a b'");
    EXPECT_TRUE(shell_quote::AppendQuoted(szCmd, sizeof(szCmd), "x'y"));
    EXPECT_STREQ(szCmd, "rm -f 'a b''x'\\''y'");
    // Five bytes are left: "'zzz'" and its terminator need six, "'zz'" five.
    EXPECT_FALSE(shell_quote::AppendQuoted(szCmd, sizeof(szCmd), "zzz"));
    EXPECT_STREQ(szCmd, "rm -f 'a b''x'\\''y'");
    EXPECT_TRUE(shell_quote::AppendQuoted(szCmd, sizeof(szCmd), "zz"));
    EXPECT_STREQ(szCmd, "rm -f 'a b''x'\\''y''zz'");
}

TEST(AppendShellWord, QuotesOnlyWhatNeedsIt)
{
    struct {
        const char *text;
        const char *expected;
    } const cases[] = {
        {"/tmp/Program.bin", "rm /tmp/Program.bin"},
        {"a-b_c.9", "rm a-b_c.9"},
        {"", "rm ''"},
        {"a b", "rm 'a b'"},
        {"x;$(y)", "rm 'x;$(y)'"},
        {"it's", "rm 'it'\\''s'"},
        {"*", "rm '*'"},
    };
    for (const auto &c : cases) {
        char cmd[64] = "rm ";
        ASSERT_TRUE(shell_quote::AppendWord(cmd, sizeof(cmd), c.text)) << c.text;
        EXPECT_STREQ(cmd, c.expected);
    }
    char small[6] = "rm ";
    EXPECT_FALSE(shell_quote::AppendWord(small, sizeof(small), "abc"));
    EXPECT_STREQ(small, "rm ");
}
