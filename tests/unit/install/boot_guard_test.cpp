#include "install/boot_guard.h"

#include <gtest/gtest.h>

namespace {

// The record, the update_state words and the reports name the partitions in
// one fixed order, whatever order the request's bits have: a first stage
// and the boot script read those words.
TEST(BootGuard, NamesEveryPartitionInTheGuardsOrder)
{
    char szText[GUARD_TEXT_SIZE];
    install::ComponentWords(0xffff, szText, sizeof(szText));
    EXPECT_STREQ(szText, "u-boot uImage program config web tvconfig slave-u-boot slave-uImage "
                         "slave-program");

    const FlashProfile *pstProfile = nullptr;
    ASSERT_EQ(board_profile::Select(7, &pstProfile), 0);
    install::DescribeComponents(pstProfile, COMP_PROGRAM_SLAVE | COMP_TVCONFIG | COMP_UIMAGE | COMP_UBOOT,
                                szText, sizeof(szText));
    EXPECT_STREQ(szText, "u-boot (/dev/mtd1), uImage (/dev/mtd4), tvconfig (-), slave-program (/dev/mtd11)");
}

} // namespace
