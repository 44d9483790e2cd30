#include "flash/board_profile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "board_key.h"
#include "support/stdout_capture.h"
#include "support/temp_dir.h"

namespace {

// One pair a board is expected to have; pairs left out of a list are expected to be absent.
struct PairCase {
    int iPair;
    int iSlot;
    const char *pszDevice; // null: absent pair
};

// Walks all pair indexes rather than just the listed ones, so a pair that appears in a table
// without being expected fails as well. For an absent pair only the null device counts; its slot
// number is not compared. The ASSERT protects the string comparison from a null device, and it
// leaves this helper only, not the calling test.
void ExpectPairs(const FlashProfile *pstProfile, const std::vector<PairCase> &present)
{
    for (int i = 0; i < PROFILE_PAIR_COUNT; ++i) {
        const PairCase *pstWant = nullptr;
        for (const PairCase &c : present) {
            if (c.iPair == i) {
                pstWant = &c;
            }
        }
        SCOPED_TRACE("pair " + std::to_string(i));
        if (pstWant == nullptr) {
            EXPECT_EQ(pstProfile->Slots[i].Device, nullptr);
        } else {
            ASSERT_NE(pstProfile->Slots[i].Device, nullptr);
            EXPECT_STREQ(pstProfile->Slots[i].Device, pstWant->pszDevice);
            EXPECT_EQ(pstProfile->Slots[i].Slot, pstWant->iSlot);
        }
    }
}

const FlashProfile *Select(int iKey)
{
    const FlashProfile *pstProfile = nullptr;
    EXPECT_EQ(board_profile::Select(iKey, &pstProfile), 0);
    return pstProfile;
}

} // namespace

TEST(BoardProfile, ShippedProfileAndMapInFull)
{
    const BuildSettings stSettings = board_key::Settings();
    const FlashProfile *pstProfile = nullptr;
    ASSERT_EQ(FUNC_GetFlashProfile(&stSettings, &pstProfile), 0);
    ASSERT_NE(pstProfile, nullptr);
    EXPECT_EQ(pstProfile, FUNC_FindProfile(0)->Profile);
    EXPECT_EQ(pstProfile->FirstWord, 1u);
    EXPECT_EQ(pstProfile->FlashKind, static_cast<uint32_t>(FLASH_KIND_NAND));
    EXPECT_EQ(pstProfile->SupportMask, 0xffu);
    // u-boot in slot 0 is a real pair; the updater and the customisation
    // archive follow the activex slot 5 at 8 and 10.
    ExpectPairs(pstProfile, {{1, 0, "/dev/mtd1"},
                             {2, 1, "/dev/mtd2"},
                             {3, 2, "/dev/mtd3"},
                             {4, 3, "/dev/mtd4"},
                             {5, 4, "/dev/mtd5"},
                             {6, 5, "/dev/mtd6"},
                             {7, 9, "/dev/mtd7"}});
    EXPECT_EQ(pstProfile->Slots[PAIR_ACTIVEX].Slot + SLOT_UPDATER_AFTER_ACTIVEX, 8);
    EXPECT_EQ(pstProfile->Slots[PAIR_ACTIVEX].Slot + SLOT_CUSTOM_AFTER_ACTIVEX, 10);

    const PartitionEntry astWant[PARTITION_MAP_SIZE] = {
        {"chip", 0x0, 0x8000000, 0x20000, 1},
        {"uboot", 0x0, 0xc0000, 0x20000, 1},
        {"env", 0xc0000, 0x80000, 0x20000, 1},
        {"config", 0x200000, 0x800000, 0x20000, 1},
        {"kernel", 0xa00000, 0x800000, 0x20000, 1},
        {"program", 0x1200000, 0x6880000, 0x20000, 1},
        {"ActiveX", 0x7b00000, 0x500000, 0x20000, 1},
        {"backenv", 0x7aa0000, 0x20000, 0x20000, 1},
        {"custom", 0x7ac0000, 0x40000, 0x20000, 1},
        {},
        {},
        {},
        {"bootlogo_zh.gz", 0x1c0000, 0x40000, 0x20000, 0},
        {"bootlogo_en.gz", 0x180000, 0x40000, 0x20000, 0},
        {"bootlogo_non.gz", 0x140000, 0x40000, 0x20000, 0},
        {},
        {},
        {"erasecnt", 0x7a80000, 0x20000, 0x20000, 1},
    };
    const PartitionEntry *pstMap = pstProfile->PartitionMap;
    ASSERT_NE(pstMap, nullptr);
    EXPECT_EQ(pstMap, FUNC_FindPartitionMap(0)->Map);
    for (int i = 0; i < PARTITION_MAP_SIZE; ++i) {
        SCOPED_TRACE("position " + std::to_string(i));
        // Whole names including the zero padding.
        EXPECT_EQ(memcmp(pstMap[i].Name, astWant[i].Name, PARTITION_NAME_SIZE), 0);
        EXPECT_EQ(pstMap[i].Offset, astWant[i].Offset);
        EXPECT_EQ(pstMap[i].Size, astWant[i].Size);
        EXPECT_EQ(pstMap[i].EraseSize, astWant[i].EraseSize);
        EXPECT_EQ(pstMap[i].Flag, astWant[i].Flag);
    }
}

TEST(BoardProfile, NorSlaveBoard)
{
    const FlashProfile *pstProfile = Select(3);
    ASSERT_NE(pstProfile, nullptr);
    EXPECT_EQ(pstProfile->FirstWord, 0u);
    EXPECT_EQ(pstProfile->FlashKind, static_cast<uint32_t>(FLASH_KIND_NOR));
    EXPECT_EQ(pstProfile->SupportMask, 0x7ffu);
    ExpectPairs(pstProfile, {{1, 0, "/dev/mtd1"},
                             {2, 1, "/dev/mtd2"},
                             {3, 2, "/dev/mtd3"},
                             {4, 3, "/dev/mtd4"},
                             {5, 4, "/dev/mtd5"},
                             {6, 5, "/dev/mtd6"},
                             {7, 9, "/dev/mtd8"},
                             {8, 1, "/dev/mtd2"},
                             {9, 7, "/dev/mtd2"},
                             {10, 11, "/dev/mtd9"},
                             {11, 12, "/dev/mtd10"},
                             {12, 13, "/dev/mtd11"}});
    const PartitionEntry *pstMap = pstProfile->PartitionMap;
    ASSERT_EQ(pstMap, FUNC_FindPartitionMap(3)->Map);
    EXPECT_STREQ(pstMap[PART_CHIP].Name, "chip");
    EXPECT_EQ(pstMap[PART_CHIP].Size, 0x2000000u);
    EXPECT_EQ(pstMap[PART_PROGRAM].Offset, 0x570000u);
    EXPECT_EQ(pstMap[PART_PROGRAM].Size, 0xf50000u);
    EXPECT_EQ(pstMap[PART_UBOOT_SLAVE].Size, 0x20000u);
    EXPECT_EQ(pstMap[PART_KERNEL_SLAVE].Size, 0x300000u);
    EXPECT_EQ(pstMap[PART_PROGRAM_SLAVE].Offset, 0x1a00000u);
    EXPECT_EQ(pstMap[PART_PROGRAM_SLAVE].Size, 0x600000u);
    // The logos of this board keep flag 1, and it has no erase counter.
    EXPECT_EQ(pstMap[PART_BOOTLOGO_NON].Flag, 1u);
    EXPECT_EQ(pstMap[PART_BOOTLOGO_NON].EraseSize, 0x10000u);
    EXPECT_EQ(pstMap[PART_ERASECNT].Size, 0u);
    EXPECT_EQ(pstMap[PART_ERASECNT].Name[0], '\0');
}

TEST(BoardProfile, DiskBoard)
{
    const FlashProfile *pstProfile = Select(5);
    ASSERT_NE(pstProfile, nullptr);
    EXPECT_EQ(pstProfile->FlashKind, static_cast<uint32_t>(FLASH_KIND_NOR));
    EXPECT_EQ(pstProfile->SupportMask, 0x107fu);
    ExpectPairs(pstProfile, {{0, 0, "/dev/parttable"},
                             {1, 1, "/dev/sda1"},
                             {2, 10, "/dev/bootlogo_zh"},
                             {3, 2, "/dev/sda7"},
                             {4, 3, "/dev/sda3"},
                             {5, 4, "/dev/sda8"},
                             {6, 5, "/dev/sda6"},
                             {8, 6, "/dev/bootlogo_en"},
                             {9, 7, "/dev/bootlogo_non"},
                             {11, 14, "/dev/sda5"}});
    const PartitionEntry *pstMap = pstProfile->PartitionMap;
    ASSERT_EQ(pstMap, FUNC_FindPartitionMap(5)->Map);
    EXPECT_STREQ(pstMap[PART_CHIP].Name, "ssd_or_emmc");
    EXPECT_EQ(pstMap[PART_CHIP].Size, 0u);
    EXPECT_STREQ(pstMap[PART_UBOOT].Name, "boot");
    EXPECT_STREQ(pstMap[PART_CONFIG].Name, "cfg");
    EXPECT_EQ(pstMap[PART_CONFIG].Size, 0x40000000u);
    EXPECT_EQ(pstMap[PART_PROGRAM].Offset, 0x80000000u);
    EXPECT_EQ(pstMap[PART_CUSTOM].Flag, 0u);
    // Only the slave kernel position is filled.
    EXPECT_EQ(pstMap[PART_UBOOT_SLAVE].Size, 0u);
    EXPECT_EQ(pstMap[PART_KERNEL_SLAVE].Size, 0x8000000u);
    EXPECT_EQ(pstMap[PART_PROGRAM_SLAVE].Size, 0u);
}

TEST(BoardProfile, NandSlaveBoard)
{
    const FlashProfile *pstProfile = Select(7);
    ASSERT_NE(pstProfile, nullptr);
    EXPECT_EQ(pstProfile->FirstWord, 1u);
    EXPECT_EQ(pstProfile->FlashKind, static_cast<uint32_t>(FLASH_KIND_NAND));
    EXPECT_EQ(pstProfile->SupportMask, 0x7ffu);
    EXPECT_EQ(pstProfile->Slots[PAIR_UBOOT_SLAVE].Slot, 11);
    EXPECT_STREQ(pstProfile->Slots[PAIR_UBOOT_SLAVE].Device, "/dev/mtd9");
    EXPECT_EQ(pstProfile->Slots[PAIR_UIMAGE_SLAVE].Slot, 12);
    EXPECT_STREQ(pstProfile->Slots[PAIR_UIMAGE_SLAVE].Device, "/dev/mtd10");
    EXPECT_EQ(pstProfile->Slots[PAIR_PROGRAM_SLAVE].Slot, 13);
    EXPECT_STREQ(pstProfile->Slots[PAIR_PROGRAM_SLAVE].Device, "/dev/mtd11");
    EXPECT_EQ(pstProfile->Slots[PAIR_TVCONFIG].Device, nullptr);
    const PartitionEntry *pstMap = pstProfile->PartitionMap;
    ASSERT_EQ(pstMap, FUNC_FindPartitionMap(7)->Map);
    EXPECT_EQ(pstMap[PART_UBOOT_SLAVE].Offset, 0x7440000u);
    EXPECT_EQ(pstMap[PART_UBOOT_SLAVE].Size, 0x80000u);
    EXPECT_EQ(pstMap[PART_KERNEL_SLAVE].Size, 0x300000u);
    EXPECT_EQ(pstMap[PART_PROGRAM_SLAVE].Offset, 0x77c0000u);
    EXPECT_EQ(pstMap[PART_PROGRAM_SLAVE].Size, 0x840000u);
    EXPECT_EQ(pstMap[PART_ERASECNT].Offset, 0x6aa0000u);
    // Positions the board shares with the shipped map.
    EXPECT_EQ(pstMap[PART_ENV].Offset, 0xc0000u);
    EXPECT_EQ(pstMap[PART_ENV].Size, 0x80000u);
}

// Each key must lead to records that carry the same key and are shared with no other. If two keys
// shared one, a change made for one board would show up on another.
TEST(BoardProfile, EveryKeyHasItsOwnRecords)
{
    for (int iKey = 0; iKey < PROFILE_KEY_COUNT; ++iKey) {
        const FlashProfileKey *pstProfileKey = FUNC_FindProfile(iKey);
        const PartitionMapKey *pstMapKey = FUNC_FindPartitionMap(iKey);
        ASSERT_NE(pstProfileKey, nullptr) << iKey;
        ASSERT_NE(pstMapKey, nullptr) << iKey;
        EXPECT_EQ(pstProfileKey->Key, iKey);
        EXPECT_EQ(pstMapKey->Key, iKey);
        // Comparing with the lower keys covers each combination once: key 3 is held against 0, 1
        // and 2.
        for (int j = 0; j < iKey; ++j) {
            EXPECT_NE(pstProfileKey->Profile, FUNC_FindProfile(j)->Profile);
            EXPECT_NE(pstMapKey->Map, FUNC_FindPartitionMap(j)->Map);
        }
    }
}

TEST(BoardProfile, MissingKeyFailsWithoutTouchingTables)
{
    const FlashProfile *pstSelected = nullptr;
    ASSERT_EQ(board_profile::Select(0, &pstSelected), 0);
    const PartitionEntry *apstBefore[PROFILE_KEY_COUNT];
    for (int i = 0; i < PROFILE_KEY_COUNT; ++i) {
        apstBefore[i] = FUNC_FindProfile(i)->Profile->PartitionMap;
    }
    for (int iKey : {-1, int(PROFILE_KEY_COUNT), 100}) {
        EXPECT_EQ(FUNC_FindProfile(iKey), nullptr);
        EXPECT_EQ(FUNC_FindPartitionMap(iKey), nullptr);
        const FlashProfile *pstOut = pstSelected;
        EXPECT_EQ(board_profile::Select(iKey, &pstOut), -1);
        EXPECT_EQ(pstOut, pstSelected);
    }
    for (int i = 0; i < PROFILE_KEY_COUNT; ++i) {
        EXPECT_EQ(FUNC_FindProfile(i)->Profile->PartitionMap, apstBefore[i]);
    }
}

// SetUp only names the list file and does not create it. The test of the unreadable file relies on
// that; the others call Write first.
class MtdCount : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.ok());
        m_path = m_dir.File("mtd");
    }
    void Write(const std::string &text) { ASSERT_TRUE(WriteFile(m_path, text)); }
    TempDir m_dir;
    std::string m_path;
};

namespace {
// Shared by the tests because a plain function has no object to record into. A test clears it
// before it passes Record on, or it would see the commands of an earlier one.
std::vector<std::string> g_vecCommands;
int Record(const char *pszCmd)
{
    g_vecCommands.emplace_back(pszCmd);
    return 1; // as killall does when the thread is missing
}
} // namespace

// The heading starts with "dev:" and adds nothing to the count, so nine lines give 8. That count
// then drives the commands for mtd0 to mtd7, in this order. Record reports failure each time, so
// all eight commands also show that one failing kill does not end the loop.
TEST_F(MtdCount, EightDevicesGiveEightKillCommands)
{
    std::string text = "dev:    size   erasesize  name\n";
    for (int i = 0; i < 8; ++i) {
        char szLine[80];
        snprintf(szLine, sizeof(szLine), "mtd%d: 00100000 00020000 \"part%d\"\n", i, i);
        text += szLine;
    }
    Write(text);
    int iCount = FUNC_GetMtdCountAt(m_path.c_str());
    EXPECT_EQ(iCount, 8);

    g_vecCommands.clear();
    StdoutCapture capture;
    FUNC_StopJffs2GcAt(iCount, Record);
    std::string console = capture.Finish();
    // Stops here on a wrong number, because the loop below indexes the vector up to 7.
    ASSERT_EQ(g_vecCommands.size(), 8u);
    std::string expected;
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(g_vecCommands[static_cast<size_t>(i)],
                  "killall -9 jffs2_gcd_mtd" + std::to_string(i));
        expected += "kill cmd killall -9 jffs2_gcd_mtd" + std::to_string(i) + "\n";
    }
    // One report line per command.
    EXPECT_EQ(console, expected);
}

TEST_F(MtdCount, CountsOnlyLineStarts)
{
    // A line longer than the 511-character buffer whose continuation starts
    // with "mtd" counts once.
    std::string text = "dev:    size   erasesize  name\n";
    // The text up to and including the opening quote is 25 characters, and 25 + 486 = 511 fills
    // the buffer exactly. The next read then begins with "mtd9", which must not be taken for a new
    // line.
    text += "mtd0: 00100000 00020000 \"" + std::string(486, 'x') + "mtd9\"\n";
    // Here "mtd" stands behind another character, an empty line follows, and the last entry has no
    // line end. Only that last one counts, which with mtd0 makes 2.
    text += "xmtd1\n\nmtd1: 00100000 00020000 \"b\"";
    Write(text);
    EXPECT_EQ(FUNC_GetMtdCountAt(m_path.c_str()), 2);
}

// The failure is reported on the console and the count is 0, not a negative value, so it can go
// straight to the stop routine, which then issues no command.
TEST_F(MtdCount, UnreadableFileCountsNoDevices)
{
    StdoutCapture capture;
    int iCount = FUNC_GetMtdCountAt(m_path.c_str());
    std::string console = capture.Finish();
    EXPECT_EQ(iCount, 0);
    EXPECT_EQ(console, "Failed to open No such file or directory\n");
    g_vecCommands.clear();
    FUNC_StopJffs2GcAt(0, Record);
    EXPECT_TRUE(g_vecCommands.empty());
}
