#include "base/text.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(CopyText, CutsAtCapacityAndTerminates)
{
    char field[8];
    memset(field, 'x', sizeof(field));
    EXPECT_FALSE(FUNC_CopyText(field, sizeof(field), "0123456789"));
    EXPECT_STREQ(field, "0123456");
    EXPECT_TRUE(FUNC_CopyText(field, sizeof(field), "abc"));
    EXPECT_STREQ(field, "abc");
    for (size_t i = 3; i < sizeof(field); ++i) {
        EXPECT_EQ(field[i], '\0');
    }
}

TEST(FormatText, ReportsTruncation)
{
    char buf[6];
    EXPECT_TRUE(FUNC_FormatText(buf, sizeof(buf), "%d", 12345));
    EXPECT_FALSE(FUNC_FormatText(buf, sizeof(buf), "%d", 123456));
    char cmd[8] = "ab";
    EXPECT_TRUE(FUNC_AppendText(cmd, sizeof(cmd), "cde"));
    EXPECT_FALSE(FUNC_AppendText(cmd, sizeof(cmd), "fghij"));
    EXPECT_STREQ(cmd, "abcde");
}
