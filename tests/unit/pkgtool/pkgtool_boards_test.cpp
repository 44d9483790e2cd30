// pkgtool boards shows the board profile table itself: every profile's
// flash kind, pairs and partition map, read here from the same table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "flash/board_profile.h"
#include "support/test_package.h"
#include "support/test_text.h"

TEST(PkgtoolBoards, ListsEveryProfileFromTheTable)
{
    PkgtoolRun json = RunTestPkgtool({"boards", "--json"});
    PkgtoolRun text = RunTestPkgtool({"boards"});
    ASSERT_EQ(json.iStatus, 0) << json.strErr;
    ASSERT_EQ(text.iStatus, 0) << text.strErr;
    EXPECT_EQ(json.strOut.find('\n'), json.strOut.size() - 1) << "one line of JSON";
    for (int iKey = 0; iKey < PROFILE_KEY_COUNT; ++iKey) {
        SCOPED_TRACE(iKey);
        const FlashProfile &stProfile = *FUNC_FindProfile(iKey)->Profile;
        const PartitionEntry *pstMap = FUNC_FindPartitionMap(iKey)->Map;
        const bool bNor = stProfile.FlashKind == FLASH_KIND_NOR;
        EXPECT_TRUE(Contains(json.strOut, "{\"board\": " + std::to_string(iKey) + ", \"flash\": \"" +
                                              (bNor ? "NOR" : "NAND") + "\", \"flash_kind\": " +
                                              std::to_string(stProfile.FlashKind) + ", \"support_mask\": " +
                                              std::to_string(stProfile.SupportMask) + ","));
        EXPECT_TRUE(Contains(text.strOut, "board " + std::to_string(iKey) + ": " + (bNor ? "NOR" : "NAND") +
                                              " flash, components "));
        for (int iPair = 0; iPair < PROFILE_PAIR_COUNT; ++iPair) {
            const ProfileSlot &stPair = stProfile.Slots[iPair];
            if (stPair.Device != nullptr) {
                EXPECT_TRUE(Contains(json.strOut, "{\"pair\": " + std::to_string(iPair) + ", \"slot\": " +
                                                      std::to_string(stPair.Slot) + ", \"device\": \"" +
                                                      stPair.Device + "\""))
                    << "pair " << iPair;
            }
        }
        for (int iPos = 0; iPos < PARTITION_MAP_SIZE; ++iPos) {
            const PartitionEntry &e = pstMap[iPos];
            if (e.Size == 0 && e.Name[0] == '\0') {
                continue;
            }
            EXPECT_TRUE(Contains(json.strOut, "{\"position\": " + std::to_string(iPos) + ", \"name\": \"" +
                                                  e.Name + "\", \"offset\": " + std::to_string(e.Offset) +
                                                  ", \"size\": " + std::to_string(e.Size) + ", \"erase_size\": " +
                                                  std::to_string(e.EraseSize) + ", \"flag\": " +
                                                  std::to_string(e.Flag) + "}"))
                << "position " << iPos;
        }
    }
    // The shipped NAND board and a NOR board with a slave, as a newcomer
    // reads them: slot, device, partition, and how FlashOffset counts.
    for (const char *pszLine :
         {"board 0: NAND flash, components 0xff (uImage program u-boot config logo activex handover oem)\n"
          "  FlashOffset:   not used: the NAND writers write each image from the start of its partition\n",
          "  program             4  /dev/mtd5           5 program\n",
          "  package updater     8  (activex slot + 3)\n  OEM archive        10  (activex slot + 5)\n",
          "board 3: NOR flash, components 0x7ff",
          "  FlashOffset:   absolute: FlashOffset counts from the start of the whole chip",
          "  slave program      13  /dev/mtd11          11 program_slave\n",
          "    5  program           0x00570000  0x014c0000  0x00f50000  0x00010000  1\n",
          "(its components go to block devices: no raw flash)"}) {
        EXPECT_TRUE(Contains(text.strOut, pszLine)) << pszLine << "\nin\n" << text.strOut;
    }
    EXPECT_TRUE(Contains(json.strOut, "\"board\": 3, \"flash\": \"NOR\"")) << json.strOut;
    EXPECT_EQ(RunTestPkgtool({"boards", "--bogus"}).iStatus, 2);
}
