#pragma once

#include <cstddef>
#include <cstdint>

#include "base/build_settings.h"
#include "base/component.h"
#include "flash/board_table.h"
#include "package/package_format.h"

// Built-in board flash profiles and partition maps. Each board of the family
// has one profile (flash kind, supported components, slot and device of each
// component) and one partition map of 18 fixed positions.

enum {
    PROFILE_PAIR_COUNT = 14,
};

namespace board_profile {

// Each component's pair and partition lie in every profile and map.
constexpr bool ComponentsFit()
{
    for (const Component &stComp : g_astComponents) {
        if (static_cast<int>(stComp.ePair) >= PROFILE_PAIR_COUNT ||
            static_cast<int>(stComp.ePosition) >= PARTITION_MAP_SIZE ||
            (stComp.ePair == PAIR_NONE) != (stComp.ePosition == PART_NONE)) {
            return false;
        }
    }
    return true;
}
static_assert(ComponentsFit(), "a component's pair and partition lie in the board tables");

} // namespace board_profile

// Entries found relative to the activex slot A of a package.
enum {
    SLOT_UPDATER_AFTER_ACTIVEX = 3,
    SLOT_CUSTOM_AFTER_ACTIVEX = 5,
};

struct FlashProfile {
    uint32_t FirstWord;
    uint32_t FlashKind;
    uint32_t SupportMask;
    ProfileSlot Slots[PROFILE_PAIR_COUNT];
    const PartitionEntry *PartitionMap; // the board's map
    // Components whose partitions the board needs to boot: a failed run that
    // began to rewrite one of them leaves the board running, not rebooting.
    uint32_t BootMask;
    // 1: the boot environment carries the update state (upgrade_available,
    // update_state) while a boot partition is being rewritten; 0 for a boot
    // loader that must not see those variables.
    uint32_t EnvUpdateState;
};

struct FlashProfileKey {
    int Key;
    const FlashProfile *Profile;
};

struct PartitionMapKey {
    int Key;
    const PartitionEntry *Map; // PARTITION_MAP_SIZE entries
};

// Looks the key up in the profile table (one entry per board row); null when
// absent.
const FlashProfileKey *FUNC_FindProfile(int iKey);
// Looks the key up in the partition map table; null when absent.
const PartitionMapKey *FUNC_FindPartitionMap(int iKey);

// Selects as board_profile::Select does, for the board key of the build's
// settings. The entry selects once and hands the profile to everything that
// works on the board.
[[nodiscard]] int FUNC_GetFlashProfile(const BuildSettings *pstSettings,
                                       const FlashProfile **ppstProfile);

// Number of MTD devices listed in the given /proc/mtd text file (lines that
// start with "mtd"); 0, with a report, when it cannot be read.
int FUNC_GetMtdCountAt(const char *pszProcMtd);
// The same for /proc/mtd.
int FUNC_GetMtdCount(void);

// Reports and runs (through pfnRun) the kill command of devices 0 to
// iMtdCount-1; the results are not checked.
void FUNC_StopJffs2GcAt(int iMtdCount, int (*pfnRun)(const char *pszCmd));
// Kills the jffs2 garbage-collector thread of every MTD device in /proc/mtd,
// through the shell.
void FUNC_StopJffs2Gc(void);

namespace board_profile {

// Whether the board has the pair: a device, and a slot that can index a
// package's sub-image table.
constexpr bool HasPair(const ProfileSlot &stPair)
{
    return stPair.Device != nullptr && stPair.Slot >= 0;
}

// True for the keys that have a built-in profile and partition map (0 to
// PROFILE_KEY_COUNT - 1).
// Each executable's build key is checked with it when it is compiled, so
// that no updater is built that would find no board.
constexpr bool IsKey(int iKey)
{
    return iKey >= 0 && iKey < PROFILE_KEY_COUNT;
}

// The entry ulAfter slots after the slot of pair iPair in a package's
// sub-image table (an empty entry past the table's end); null when the board
// has no such pair: counting from a slot it does not have would pick another
// component's image.
const SubImageEntry *PairSubImage(const FlashProfile *pstProfile,
                                  const UniqueFileStruct &stTable, int iPair,
                                  uint32_t ulAfter);

// Hands out the profile of iKey, which points at its partition map. 0 on
// success, -1 when the key is missing in either table (*ppstProfile is not
// touched then). The table is read-only: a selection changes no board.
[[nodiscard]] int Select(int iKey, const FlashProfile **ppstProfile);

// Builds the command that kills the jffs2 garbage-collector thread of MTD
// device iMtd; false when it does not fit cap.
[[nodiscard]] bool BuildJffs2KillCmd(int iMtd, char *pszCmd, size_t cap);

} // namespace board_profile
