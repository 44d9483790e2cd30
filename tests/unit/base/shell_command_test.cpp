#include "base/shell_command.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The parts of one command, in order, with what each adds to the text.
struct Part {
    enum Kind { TEXT, FORMAT, WORD, QUOTED } eKind;
    const char *pszValue;
    const char *pszAdds;
};

void Add(ShellCommand &cmd, const Part &part)
{
    switch (part.eKind) {
    case Part::TEXT:
        cmd.Text(part.pszValue);
        break;
    case Part::FORMAT:
        cmd.Format(part.pszValue, 8192);
        break;
    case Part::WORD:
        cmd.Word(part.pszValue);
        break;
    case Part::QUOTED:
        cmd.Quoted(part.pszValue);
        break;
    }
}

const std::vector<Part> kParts = {
    {Part::TEXT, "tftp -g -r ", "tftp -g -r "},
    {Part::WORD, "dir/Program.bin", "dir/Program.bin"},          // plain: stands as it is
    {Part::TEXT, " -l ", " -l "},
    {Part::WORD, "a b'c$(id)`id`", "'a b'\\''c$(id)`id`'"},       // one quoted word
    {Part::TEXT, " ", " "},
    {Part::QUOTED, "127.0.0.1", "'127.0.0.1'"},                  // quoted even when plain
    {Part::TEXT, " ", " "},
    {Part::WORD, "", "''"},                                      // an empty value is a word too
    {Part::FORMAT, " -b %d", " -b 8192"},
};

} // namespace

TEST(ShellCommand, PartsMakeTheCommandInOrder)
{
    std::string strWhole;
    for (const Part &part : kParts) {
        strWhole += part.pszAdds;
    }
    char szCmd[128];
    ShellCommand cmd(szCmd, sizeof(szCmd));
    for (const Part &part : kParts) {
        Add(cmd, part);
    }
    ASSERT_TRUE(cmd.Finish());
    EXPECT_EQ(std::string(szCmd), strWhole);
}

// Whatever part does not fit, the build fails, keeps only the whole parts
// before it and skips every later one, even one that would still fit.
TEST(ShellCommand, APartThatDoesNotFitFailsTheWholeCommand)
{
    std::string strWhole;
    for (const Part &part : kParts) {
        strWhole += part.pszAdds;
    }
    for (size_t ulCap = 1; ulCap <= strWhole.size() + 1; ++ulCap) {
        std::vector<char> buf(ulCap + 1, 'x');
        ShellCommand cmd(buf.data(), ulCap);
        std::string strFitted;
        bool bFailed = false;
        for (const Part &part : kParts) {
            Add(cmd, part);
            if (!bFailed && strFitted.size() + strlen(part.pszAdds) < ulCap) {
                strFitted += part.pszAdds;
            } else {
                bFailed = true;
            }
        }
        cmd.Text("x"); // would fit after a failed part: skipped all the same
        if (!bFailed && strFitted.size() + 1 < ulCap) {
            strFitted += "x";
        } else {
            bFailed = true;
        }
        EXPECT_EQ(cmd.Ok(), !bFailed) << "cap " << ulCap;
        EXPECT_EQ(std::string(buf.data()), strFitted) << "cap " << ulCap;
        EXPECT_EQ(cmd.Finish(), !bFailed) << "cap " << ulCap;
        if (bFailed) {
            EXPECT_EQ(std::string(buf.data(), ulCap), std::string(ulCap, '\0')) << "cap " << ulCap;
        }
        EXPECT_EQ(buf[ulCap], 'x') << "cap " << ulCap; // nothing beyond the capacity
    }
    char c = 'x';
    ShellCommand none(&c, 0);
    EXPECT_FALSE(none.Text("").Ok());
    EXPECT_EQ(c, 'x');
}
