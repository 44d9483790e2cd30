/*
 * Checks that copying, formatting and appending into a fixed-size array stay within its capacity
 * and report whether the text fitted.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cstring>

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
