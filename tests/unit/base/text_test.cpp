#include "base/text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(CopyText, CutsAtCapacityAndTerminates)
{
    char field[8];
    memset(field, 'x', sizeof(field));
    EXPECT_FALSE(text::Copy(field, sizeof(field), "0123456789"));
    EXPECT_STREQ(field, "0123456");
    EXPECT_TRUE(text::Copy(field, sizeof(field), "abc"));
    EXPECT_STREQ(field, "abc");
    // The first copy left digits in bytes 4 to 6, so Copy itself must zero the tail.
    for (size_t i = 3; i < sizeof(field); ++i) {
        EXPECT_EQ(field[i], '\0');
    }
}

TEST(FormatText, ReportsTruncation)
{
    char buf[6];
    EXPECT_TRUE(text::Format(buf, sizeof(buf), "%d", 12345));
    EXPECT_FALSE(text::Format(buf, sizeof(buf), "%d", 123456));
    char cmd[8] = "ab";
    EXPECT_TRUE(text::Append(cmd, sizeof(cmd), "cde"));
    // This would need 11 bytes with the terminator, so nothing is appended.
    EXPECT_FALSE(text::Append(cmd, sizeof(cmd), "fghij"));
    EXPECT_STREQ(cmd, "abcde");
}

TEST(EscapeText, OnlyPrintableAsciiPassesAndNoEscapeIsCut)
{
    struct Case {
        const char *pszName;
        std::string strIn;
        size_t ulLen; // bytes of strIn looked at
        size_t ulCap;
        const char *pszOut;
        bool bWhole;
    } const astCases[] = {
        {"plain", "uImage-1.2", 10, 64, "uImage-1.2", true},
        {"terminal escape", "\x1b[2Jx", 5, 64, "\\x1b[2Jx", true},
        {"line forged in a log", "a\r\nUpdate success", 18, 64, "a\\x0d\\x0aUpdate success", true},
        {"backslash, DEL, high bytes", std::string("\\\x7f\xff\x9b", 4), 4, 64,
         "\\x5c\\x7f\\xff\\x9b", true},
        {"ends at its NUL", std::string("ab\0cd", 5), 5, 64, "ab", true},
        {"ends at its length", "abcdef", 3, 64, "abc", true},
        {"cut before an escape, never inside", "ab\x01", 3, 6, "ab", false},
        {"exactly full", "ab\x01", 3, 7, "ab\\x01", true},
    };
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.pszName);
        char szOut[64];
        memset(szOut, 'z', sizeof(szOut));
        EXPECT_EQ(text::Escape(szOut, c.ulCap, c.strIn.data(), c.ulLen), c.bWhole);
        EXPECT_STREQ(szOut, c.pszOut);
    }
}
