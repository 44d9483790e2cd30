// pkgtool boards: the built-in board profiles and partition maps as the
// updater holds them, so that a firmware team sees which slot each
// component takes, where its partition lies and how FlashOffset is read.
#include "pkg_boards.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/component.h"
#include "flash/board_profile.h"
#include "pkg_json.h"

namespace {

// Walks the component table rather than the bits of the mask, so the names come in table order and
// a bit that no component has adds nothing. A mask of 0 gives an empty string, which PrintText
// shows as "()".
std::string Components(uint32_t ulMask)
{
    std::string strOut;
    for (const Component &stComp : g_astComponents) {
        if ((ulMask & stComp.eBit) != 0) {
            strOut += (strOut.empty() ? "" : " ") + std::string(stComp.pszToolName);
        }
    }
    return strOut;
}

// The length is bounded by the field's size, so a name that fills the whole field without a NUL is
// still read correctly.
std::string PartName(const PartitionEntry &stEntry)
{
    return std::string(stEntry.Name, strnlen(stEntry.Name, sizeof(stEntry.Name)));
}

// The slots found from the activex slot A: the package's updater at A + 3,
// its OEM archive at A + 5; -1 without an activex pair.
int SlotAfterActivex(const FlashProfile &stProfile, int iAfter)
{
    // With the activex pair at slot 2, an iAfter of 3 gives 5. HasPair has to be asked first, or
    // an absent pair would yield a slot number that looks real.
    const ProfileSlot &stPair = stProfile.Slots[PAIR_ACTIVEX];
    return board_profile::HasPair(stPair) ? stPair.Slot + iAfter : -1;
}

// Every board of the tables, in key order, without selecting it (the
// selection writes the profile's map pointer).
template <typename Fn>
void ForEachBoard(Fn fnBoard)
{
    // A key is passed on only when both its profile and its partition map are found, so board
    // numbers can have gaps and fnBoard may dereference both without a test. The map comes from
    // the map table, not from the profile's own pointer.
    for (int iKey = 0; iKey < PROFILE_KEY_COUNT; ++iKey) {
        const FlashProfileKey *pstProfileKey = FUNC_FindProfile(iKey);
        const PartitionMapKey *pstMapKey = FUNC_FindPartitionMap(iKey);
        if (pstProfileKey != nullptr && pstMapKey != nullptr) {
            fnBoard(iKey, *pstProfileKey->Profile, pstMapKey->Map);
        }
    }
}

// Both printers choose between these two texts by one test, FlashKind == FLASH_KIND_NOR; any other
// kind gets the NAND text.
const char *kNorOffset = "absolute: FlashOffset counts from the start of the whole chip, so an "
                         "image lies inside its partition's range on the chip";
const char *kNandOffset = "not used: the NAND writers write each image from the start of its "
                          "partition";

void PrintJson()
{
    JsonWriter json(stdout);
    json.Open().Key("boards").OpenArray();
    ForEachBoard([&json](int iKey, const FlashProfile &stProfile, const PartitionEntry *pstMap) {
        const bool bNor = stProfile.FlashKind == FLASH_KIND_NOR;
        json.Open().Key("board").Int(iKey);
        json.Key("flash").String(bNor ? "NOR" : "NAND");
        // The raw kind is written beside the name, because "flash" says NAND for every value that
        // is not NOR.
        json.Key("flash_kind").Unsigned(stProfile.FlashKind);
        json.Key("support_mask").Unsigned(stProfile.SupportMask);
        json.Key("components").OpenArray();
        for (const Component &stComp : g_astComponents) {
            if ((stProfile.SupportMask & stComp.eBit) != 0) {
                json.String(stComp.pszToolName);
            }
        }
        json.CloseArray();
        json.Key("flash_offset_absolute").Bool(bNor);
        json.Key("flash_offset").String(bNor ? kNorOffset : kNandOffset);
        json.Key("slots").OpenArray();
        for (int iPair = 0; iPair < PROFILE_PAIR_COUNT; ++iPair) {
            const ProfileSlot &stPair = stProfile.Slots[iPair];
            // A null device marks a pair this board does not have. It is skipped before Device is
            // used as a string, and the pairs after it keep their own index in "pair".
            if (stPair.Device == nullptr) {
                continue;
            }
            const Component *pstComp = component::ByPair(iPair);
            json.Open().Key("pair").Int(iPair);
            json.Key("slot").Int(stPair.Slot);
            json.Key("device").String(stPair.Device);
            // A pair that no component claims still gets both keys, as null, so the slot objects
            // all have the same set of keys.
            if (pstComp != nullptr) {
                json.Key("component").String(pstComp->pszWriteName);
                json.Key("partition").Int(static_cast<int>(pstComp->ePosition));
            } else {
                json.Key("component").Null();
                json.Key("partition").Null();
            }
            json.Close();
        }
        json.CloseArray();
        // Without an activex pair these two are written as -1, not as null.
        json.Key("updater_slot").Int(SlotAfterActivex(stProfile, SLOT_UPDATER_AFTER_ACTIVEX));
        json.Key("oem_slot").Int(SlotAfterActivex(stProfile, SLOT_CUSTOM_AFTER_ACTIVEX));
        json.Key("partitions").OpenArray();
        for (int iPos = 0; iPos < PARTITION_MAP_SIZE; ++iPos) {
            const PartitionEntry &stEntry = pstMap[iPos];
            // Both tests must hold before an entry is dropped: one with a name but size 0 is still
            // listed. "position" is the index in the map, so skipped entries show as gaps.
            if (stEntry.Size == 0 && stEntry.Name[0] == '\0') {
                continue;
            }
            json.Open().Key("position").Int(iPos);
            json.Key("name").String(PartName(stEntry));
            json.Key("offset").Unsigned(stEntry.Offset);
            json.Key("size").Unsigned(stEntry.Size);
            json.Key("erase_size").Unsigned(stEntry.EraseSize);
            json.Key("flag").Unsigned(stEntry.Flag).Close();
        }
        // Closes the partitions array and then the board's object; the boards array stays open
        // until every board has been visited.
        json.CloseArray().Close();
    });
    json.CloseArray().Close();
    fputc('\n', stdout);
}

void PrintText()
{
    ForEachBoard([](int iKey, const FlashProfile &stProfile, const PartitionEntry *pstMap) {
        const bool bNor = stProfile.FlashKind == FLASH_KIND_NOR;
        printf("%sboard %d: %s flash, components 0x%x (%s)\n", iKey == 0 ? "" : "\n", iKey,
               bNor ? "NOR" : "NAND", stProfile.SupportMask,
               Components(stProfile.SupportMask).c_str());
        printf("  FlashOffset:   %s\n", bNor ? kNorOffset : kNandOffset);
        const ProfileSlot &stUboot = stProfile.Slots[PAIR_UBOOT];
        // The 8 is the length of "/dev/mtd", so this compares a prefix: "/dev/mtd3" matches and
        // "/dev/mmcblk0" does not. The device of the U-Boot pair decides the line for the whole
        // board.
        if (stUboot.Device != nullptr && strncmp(stUboot.Device, "/dev/mtd", 8) != 0) {
            printf("  (its components go to block devices: no raw flash)\n");
        }
        printf("  %-15s  %4s  %-18s  %s\n", "component", "slot", "device", "partition");
        std::string strUnread;
        for (int iPair = 0; iPair < PROFILE_PAIR_COUNT; ++iPair) {
            const ProfileSlot &stPair = stProfile.Slots[iPair];
            if (stPair.Device == nullptr) {
                continue;
            }
            const Component *pstComp = component::ByPair(iPair);
            if (pstComp == nullptr) {
                // Collected here and printed after the table, so that the rows stay together. Each
                // item brings its own leading space, as in " 7 (slot 9, /dev/mtd9)", which is why
                // the format that prints them has none after the colon.
                strUnread += " " + std::to_string(iPair) + " (slot " + std::to_string(stPair.Slot) +
                             ", " + stPair.Device + ")";
                continue;
            }
            // ePosition has to be a valid index into the map, 0 to PARTITION_MAP_SIZE - 1. Size
            // alone decides whether the partition counts as empty here, even when the entry has a
            // name.
            const PartitionEntry &stEntry = pstMap[pstComp->ePosition];
            printf("  %-15s  %4d  %-18s  %d %s\n", pstComp->pszWriteName, stPair.Slot, stPair.Device,
                   static_cast<int>(pstComp->ePosition),
                   stEntry.Size != 0 ? PartName(stEntry).c_str() : "(empty on this board)");
        }
        const int iUpdater = SlotAfterActivex(stProfile, SLOT_UPDATER_AFTER_ACTIVEX);
        // One test serves both lines, since both slots are counted from the same activex pair. The
        // "+ 3" and "+ 5" in the texts are written out and must change together with the
        // constants.
        if (iUpdater >= 0) {
            printf("  %-15s  %4d  (activex slot + 3)\n", "package updater", iUpdater);
            printf("  %-15s  %4d  (activex slot + 5)\n", "OEM archive",
                   SlotAfterActivex(stProfile, SLOT_CUSTOM_AFTER_ACTIVEX));
        } else {
            printf("  (no activex slot: no package updater, no OEM archive)\n");
        }
        if (!strUnread.empty()) {
            printf("  pairs the updater does not read:%s\n", strUnread.c_str());
        }
        printf("  %3s  %-16s  %10s  %10s  %10s  %10s  %s\n", "pos", "partition", "offset", "end",
               "size", "erase size", "flag");
        for (int iPos = 0; iPos < PARTITION_MAP_SIZE; ++iPos) {
            const PartitionEntry &stEntry = pstMap[iPos];
            if (stEntry.Size == 0 && stEntry.Name[0] == '\0') {
                continue;
            }
            // The end is exclusive and is summed in 64 bits: offset 0xffff0000 with size 0x10000
            // gives 0x100000000, where a 32-bit sum would wrap to 0.
            printf("  %3d  %-16s  0x%08x  0x%08" PRIx64 "  0x%08x  0x%08x  %u%s\n", iPos,
                   PartName(stEntry).c_str(), stEntry.Offset,
                   uint64_t{stEntry.Offset} + stEntry.Size, stEntry.Size, stEntry.EraseSize,
                   stEntry.Flag, iPos == PART_CHIP ? "  (the whole chip)" : "");
        }
    });
}

} // namespace

int PKG_PrintBoards(bool bJson)
{
    if (bJson) {
        PrintJson();
    } else {
        PrintText();
    }
    return 0;
}
