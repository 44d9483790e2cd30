#include "flash/board_profile.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/cmd_runner.h"
#include "base/request.h"
#include "base/report.h"
#include "base/shell_command.h"
#include "base/unique_fd.h"

namespace {

// A pair without a device; its slot is never read.
constexpr ProfileSlot kNoPair = {0, nullptr};

// One board as it is written down: its profile, every pair under the name
// of its role, so that a value cannot land on another component's position
// unseen, and its partition map. A pair left out is absent. Pairs 0, 2, 7, 8
// and 9 are board data the updater never reads; they keep their numbers as
// names.
struct BoardRow {
    uint32_t FirstWord;
    uint32_t FlashKind;
    uint32_t SupportMask;
    ProfileSlot Pair0 = kNoPair;
    ProfileSlot Uboot = kNoPair;
    ProfileSlot Pair2 = kNoPair;
    ProfileSlot Config = kNoPair;
    ProfileSlot UImage = kNoPair;
    ProfileSlot Program = kNoPair;
    ProfileSlot Activex = kNoPair;
    ProfileSlot Pair7 = kNoPair;
    ProfileSlot Pair8 = kNoPair;
    ProfileSlot Pair9 = kNoPair;
    ProfileSlot UbootSlave = kNoPair;
    ProfileSlot UImageSlave = kNoPair;
    ProfileSlot ProgramSlave = kNoPair;
    ProfileSlot TvConfig = kNoPair;
    // The components every board boots from; a board adds what its boot
    // also reads.
    uint32_t BootMask = component::BootCriticalBits();
    // The boot script's view of an update cut short; on for every board.
    uint32_t EnvUpdateState = 1;
    PartitionEntry Map[PARTITION_MAP_SIZE];
};

// The one place where a role becomes its position in Slots. The profile
// points at the row's own map.
constexpr FlashProfile Profile(const BoardRow &stRow)
{
    FlashProfile stProfile = {};
    stProfile.FirstWord = stRow.FirstWord;
    stProfile.FlashKind = stRow.FlashKind;
    stProfile.SupportMask = stRow.SupportMask;
    stProfile.Slots[0] = stRow.Pair0;
    stProfile.Slots[PAIR_UBOOT] = stRow.Uboot;
    stProfile.Slots[2] = stRow.Pair2;
    stProfile.Slots[PAIR_CONFIG] = stRow.Config;
    stProfile.Slots[PAIR_UIMAGE] = stRow.UImage;
    stProfile.Slots[PAIR_PROGRAM] = stRow.Program;
    stProfile.Slots[PAIR_ACTIVEX] = stRow.Activex;
    stProfile.Slots[7] = stRow.Pair7;
    stProfile.Slots[8] = stRow.Pair8;
    stProfile.Slots[9] = stRow.Pair9;
    stProfile.Slots[PAIR_UBOOT_SLAVE] = stRow.UbootSlave;
    stProfile.Slots[PAIR_UIMAGE_SLAVE] = stRow.UImageSlave;
    stProfile.Slots[PAIR_PROGRAM_SLAVE] = stRow.ProgramSlave;
    stProfile.Slots[PAIR_TVCONFIG] = stRow.TvConfig;
    stProfile.PartitionMap = stRow.Map;
    stProfile.BootMask = stRow.BootMask;
    stProfile.EnvUpdateState = stRow.EnvUpdateState;
    return stProfile;
}

// The boards, one row each, in the order of their keys (a row's key is its
// position). Every map has 18 positions: 0 chip, 1 uboot, 2 env, 3 config,
// 4 kernel, 5 program, 6 ActiveX, 7 backenv, 8 custom, 9 uboot_slave,
// 10 kernel_slave, 11 program_slave, 12-14 boot logos, 15 env, 16 tvconfig,
// 17 erasecnt. An empty position is all zero.
#define EMPTY {}

constexpr BoardRow g_astBoards[] = {
    // 0: NAND, the shipped board.
    {.FirstWord = 1,
     .FlashKind = FLASH_KIND_NAND,
     .SupportMask = 0xff,
     .Uboot = {0, "/dev/mtd1"},
     .Pair2 = {1, "/dev/mtd2"},
     .Config = {2, "/dev/mtd3"},
     .UImage = {3, "/dev/mtd4"},
     .Program = {4, "/dev/mtd5"},
     .Activex = {5, "/dev/mtd6"},
     .Pair7 = {9, "/dev/mtd7"},
     .Map = {
         {"chip", 0x0, 0x8000000, 0x20000, 1},
         {"uboot", 0x0, 0xc0000, 0x20000, 1},
         {"env", 0xc0000, 0x80000, 0x20000, 1},
         {"config", 0x200000, 0x800000, 0x20000, 1},
         {"kernel", 0xa00000, 0x800000, 0x20000, 1},
         {"program", 0x1200000, 0x6880000, 0x20000, 1},
         {"ActiveX", 0x7b00000, 0x500000, 0x20000, 1},
         {"backenv", 0x7aa0000, 0x20000, 0x20000, 1},
         {"custom", 0x7ac0000, 0x40000, 0x20000, 1},
         EMPTY,
         EMPTY,
         EMPTY,
         {"bootlogo_zh.gz", 0x1c0000, 0x40000, 0x20000, 0},
         {"bootlogo_en.gz", 0x180000, 0x40000, 0x20000, 0},
         {"bootlogo_non.gz", 0x140000, 0x40000, 0x20000, 0},
         EMPTY,
         EMPTY,
         {"erasecnt", 0x7a80000, 0x20000, 0x20000, 1},
     }},
    // 1: NAND without web/activex.
    {.FirstWord = 1,
     .FlashKind = FLASH_KIND_NAND,
     .SupportMask = 0x1f,
     .Uboot = {0, "/dev/mtd1"},
     .Pair2 = {1, "/dev/mtd2"},
     .Config = {2, "/dev/mtd3"},
     .UImage = {3, "/dev/mtd4"},
     .Program = {4, "/dev/mtd5"},
     .Pair7 = {9, "/dev/mtd6"},
     .Map = {
         {"chip", 0x0, 0x8000000, 0x20000, 1},
         {"uboot", 0x0, 0xc0000, 0x20000, 1},
         {"env", 0xc0000, 0x80000, 0x20000, 1},
         {"config", 0x200000, 0xa00000, 0x20000, 1},
         {"kernel", 0xc00000, 0x800000, 0x20000, 1},
         {"program", 0x1400000, 0x5f80000, 0x20000, 1},
         {"ActiveX", 0x7400000, 0xc00000, 0x20000, 1},
         {"backenv", 0x73a0000, 0x20000, 0x20000, 1},
         {"custom", 0x73c0000, 0x40000, 0x20000, 1},
         EMPTY,
         EMPTY,
         EMPTY,
         {"bootlogo_zh.gz", 0x1c0000, 0x40000, 0x20000, 0},
         {"bootlogo_en.gz", 0x180000, 0x40000, 0x20000, 0},
         {"bootlogo_non.gz", 0x140000, 0x40000, 0x20000, 0},
         EMPTY,
         EMPTY,
         {"erasecnt", 0x7380000, 0x20000, 0x20000, 1},
     }},
    // 2: NAND.
    {.FirstWord = 1,
     .FlashKind = FLASH_KIND_NAND,
     .SupportMask = 0x1f,
     .Uboot = {0, "/dev/mtd1"},
     .Pair2 = {1, "/dev/mtd2"},
     .Config = {2, "/dev/mtd3"},
     .UImage = {3, "/dev/mtd4"},
     .Program = {4, "/dev/mtd5"},
     .Activex = {5, "/dev/mtd6"},
     .Pair7 = {9, "/dev/mtd7"},
     .Map = {
         {"chip", 0x0, 0x1000000, 0x10000, 1},
         {"uboot", 0x0, 0x40000, 0x10000, 1},
         {"env", 0x40000, 0x10000, 0x10000, 1},
         {"config", 0x50000, 0x60000, 0x10000, 1},
         {"kernel", 0xb0000, 0x1b0000, 0x10000, 1},
         {"program", 0x260000, 0xc80000, 0x10000, 1},
         {"ActiveX", 0xf00000, 0x100000, 0x10000, 1},
         {"backenv", 0xee0000, 0x10000, 0x10000, 1},
         {"custom", 0xef0000, 0x10000, 0x10000, 1},
         EMPTY,
         EMPTY,
         EMPTY,
         {"bootlogo_zh.gz", 0x41000, 0x5000, 0x10000, 0},
         {"bootlogo_en.gz", 0x46000, 0x5000, 0x10000, 0},
         {"bootlogo_non.gz", 0x4b000, 0x5000, 0x10000, 0},
         EMPTY,
         EMPTY,
         EMPTY,
     }},
    // 3: NOR with a slave board.
    {.FirstWord = 0,
     .FlashKind = FLASH_KIND_NOR,
     .SupportMask = 0x7ff,
     .Uboot = {0, "/dev/mtd1"},
     .Pair2 = {1, "/dev/mtd2"},
     .Config = {2, "/dev/mtd3"},
     .UImage = {3, "/dev/mtd4"},
     .Program = {4, "/dev/mtd5"},
     .Activex = {5, "/dev/mtd6"},
     .Pair7 = {9, "/dev/mtd8"},
     .Pair8 = {1, "/dev/mtd2"},
     .Pair9 = {7, "/dev/mtd2"},
     .UbootSlave = {11, "/dev/mtd9"},
     .UImageSlave = {12, "/dev/mtd10"},
     .ProgramSlave = {13, "/dev/mtd11"},
     .Map = {
         {"chip", 0x0, 0x2000000, 0x10000, 1},
         {"uboot", 0x0, 0x60000, 0x10000, 1},
         {"env", 0x60000, 0x10000, 0x10000, 1},
         {"config", 0xa0000, 0x1d0000, 0x10000, 1},
         {"kernel", 0x270000, 0x300000, 0x10000, 1},
         {"program", 0x570000, 0xf50000, 0x10000, 1},
         {"ActiveX", 0x14e0000, 0x200000, 0x10000, 1},
         {"backenv", 0x14c0000, 0x10000, 0x10000, 1},
         {"custom", 0x14d0000, 0x10000, 0x10000, 1},
         {"uboot_slave", 0x16e0000, 0x20000, 0x10000, 1},
         {"kernel_slave", 0x1700000, 0x300000, 0x10000, 1},
         {"program_slave", 0x1a00000, 0x600000, 0x10000, 1},
         {"bootlogo_zh.gz", 0x70000, 0x10000, 0x10000, 1},
         {"bootlogo_en.gz", 0x80000, 0x10000, 0x10000, 1},
         {"bootlogo_non.gz", 0x90000, 0x10000, 0x10000, 1},
         EMPTY,
         EMPTY,
         EMPTY,
     }},
    // 4: NOR, web/activex on mtd7.
    {.FirstWord = 1,
     .FlashKind = FLASH_KIND_NOR,
     .SupportMask = 0xff,
     .Uboot = {0, "/dev/mtd1"},
     .Pair2 = {1, "/dev/mtd2"},
     .Config = {2, "/dev/mtd3"},
     .UImage = {3, "/dev/mtd4"},
     .Program = {4, "/dev/mtd5"},
     .Activex = {5, "/dev/mtd7"},
     .Pair7 = {9, "/dev/mtd8"},
     .Pair8 = {1, "/dev/mtd2"},
     .Pair9 = {7, "/dev/mtd2"},
     .Map = {
         {"chip", 0x0, 0x800000, 0x10000, 1},
         {"uboot", 0x0, 0x40000, 0x10000, 1},
         {"env", 0x40000, 0x10000, 0x10000, 1},
         {"config", 0x50000, 0x60000, 0x10000, 1},
         {"kernel", 0xb0000, 0x150000, 0x10000, 1},
         {"program", 0x200000, 0x600000, 0x10000, 1},
         EMPTY,
         EMPTY,
         EMPTY,
         EMPTY,
         EMPTY,
         EMPTY,
         {"bootlogo_zh.gz", 0x41000, 0x5000, 0x10000, 0},
         {"bootlogo_en.gz", 0x46000, 0x5000, 0x10000, 0},
         {"bootlogo_non.gz", 0x4b000, 0x5000, 0x10000, 0},
         EMPTY,
         EMPTY,
         EMPTY,
     }},
    // 5: the disk board (ssd or emmc partitions).
    {.FirstWord = 1,
     .FlashKind = FLASH_KIND_NOR,
     .SupportMask = 0x107f,
     .Pair0 = {0, "/dev/parttable"},
     .Uboot = {1, "/dev/sda1"},
     .Pair2 = {10, "/dev/bootlogo_zh"},
     .Config = {2, "/dev/sda7"},
     .UImage = {3, "/dev/sda3"},
     .Program = {4, "/dev/sda8"},
     .Activex = {5, "/dev/sda6"},
     .Pair8 = {6, "/dev/bootlogo_en"},
     .Pair9 = {7, "/dev/bootlogo_non"},
     .UImageSlave = {14, "/dev/sda5"},
     .Map = {
         {"ssd_or_emmc", 0x0, 0x0, 0x20000, 1},
         {"boot", 0x100000, 0x4000000, 0x20000, 1},
         {"env", 0x4100000, 0x100000, 0x20000, 1},
         {"cfg", 0x1c300000, 0x40000000, 0x20000, 1},
         {"kernel", 0x4200000, 0x8000000, 0x20000, 1},
         {"program", 0x80000000, 0x40000000, 0x20000, 1},
         {"ActiveX", 0x14300000, 0x8000000, 0x20000, 1},
         {"backenv", 0xc200000, 0x100000, 0x20000, 1},
         {"custom", 0x5c600000, 0x100000, 0x20000, 0},
         EMPTY,
         {"kernel_slave", 0xc300000, 0x8000000, 0x20000, 1},
         EMPTY,
         {"bootlogo_zh.gz", 0x5c400000, 0x100000, 0x20000, 0},
         {"bootlogo_en.gz", 0x5c300000, 0x100000, 0x20000, 0},
         {"bootlogo_non.gz", 0x5c500000, 0x100000, 0x20000, 0},
         EMPTY,
         EMPTY,
         EMPTY,
     }},
    // 6: NAND with a tv configuration partition.
    {.FirstWord = 1,
     .FlashKind = FLASH_KIND_NAND,
     .SupportMask = 0x8ff,
     .Uboot = {0, "/dev/mtd1"},
     .Config = {2, "/dev/mtd3"},
     .UImage = {3, "/dev/mtd4"},
     .Program = {4, "/dev/mtd5"},
     .Activex = {5, "/dev/mtd6"},
     .Pair7 = {9, "/dev/mtd7"},
     .TvConfig = {14, "/dev/mtd9"},
     .Map = {
         {"chip", 0x1c0000, 0x7e40000, 0x20000, 1},
         {"uboot", 0x1c0000, 0x480000, 0x20000, 1},
         {"fenv", 0x840000, 0x80000, 0x20000, 1},
         {"config", 0xa40000, 0x800000, 0x20000, 1},
         {"kernel", 0x1240000, 0x1200000, 0x20000, 1},
         {"program", 0x2440000, 0x4500000, 0x20000, 1},
         {"ActiveX", 0x7400000, 0xc00000, 0x20000, 1},
         {"backenv", 0x6960000, 0x20000, 0x20000, 1},
         {"custom", 0x7380000, 0x80000, 0x20000, 1},
         EMPTY,
         EMPTY,
         EMPTY,
         {"bootlogo_zh.gz", 0x9c0000, 0x80000, 0x20000, 0},
         {"bootlogo_en.gz", 0x940000, 0x80000, 0x20000, 0},
         {"bootlogo_non.gz", 0x8c0000, 0x80000, 0x20000, 0},
         {"env", 0x640000, 0x200000, 0x20000, 1},
         {"tvconfig", 0x6980000, 0xa00000, 0x20000, 1},
         {"erasecnt", 0x6940000, 0x20000, 0x20000, 1},
     }},
    // 7: NAND with a slave board.
    {.FirstWord = 1,
     .FlashKind = FLASH_KIND_NAND,
     .SupportMask = 0x7ff,
     .Uboot = {0, "/dev/mtd1"},
     .Pair2 = {1, "/dev/mtd2"},
     .Config = {2, "/dev/mtd3"},
     .UImage = {3, "/dev/mtd4"},
     .Program = {4, "/dev/mtd5"},
     .Activex = {5, "/dev/mtd6"},
     .Pair7 = {9, "/dev/mtd8"},
     .Pair8 = {1, "/dev/mtd2"},
     .Pair9 = {7, "/dev/mtd2"},
     .UbootSlave = {11, "/dev/mtd9"},
     .UImageSlave = {12, "/dev/mtd10"},
     .ProgramSlave = {13, "/dev/mtd11"},
     .Map = {
         {"chip", 0x0, 0x8000000, 0x20000, 1},
         {"uboot", 0x0, 0xc0000, 0x20000, 1},
         {"env", 0xc0000, 0x80000, 0x20000, 1},
         {"config", 0x2c0000, 0xa00000, 0x20000, 1},
         {"kernel", 0xcc0000, 0x800000, 0x20000, 1},
         {"program", 0x14c0000, 0x55e0000, 0x20000, 1},
         {"ActiveX", 0x6ac0000, 0x800000, 0x20000, 1},
         {"backenv", 0x72c0000, 0x80000, 0x20000, 1},
         {"custom", 0x7340000, 0x100000, 0x20000, 1},
         {"uboot_slave", 0x7440000, 0x80000, 0x20000, 1},
         {"kernel_slave", 0x74c0000, 0x300000, 0x20000, 1},
         {"program_slave", 0x77c0000, 0x840000, 0x20000, 1},
         {"bootlogo_zh.gz", 0x140000, 0x80000, 0x20000, 0},
         {"bootlogo_en.gz", 0x1c0000, 0x80000, 0x20000, 0},
         {"bootlogo_non.gz", 0x240000, 0x80000, 0x20000, 0},
         EMPTY,
         EMPTY,
         {"erasecnt", 0x6aa0000, 0x20000, 0x20000, 1},
     }},
    // 8: NAND.
    {.FirstWord = 1,
     .FlashKind = FLASH_KIND_NAND,
     .SupportMask = 0xff,
     .Uboot = {0, "/dev/mtd1"},
     .Pair2 = {1, "/dev/mtd2"},
     .Config = {2, "/dev/mtd3"},
     .UImage = {3, "/dev/mtd4"},
     .Program = {4, "/dev/mtd5"},
     .Activex = {5, "/dev/mtd6"},
     .Pair7 = {9, "/dev/mtd7"},
     .Map = {
         {"chip", 0x0, 0x8000000, 0x20000, 1},
         {"uboot", 0x0, 0xc0000, 0x20000, 1},
         {"fenv", 0x140000, 0x80000, 0x20000, 1},
         {"config", 0x340000, 0xa00000, 0x20000, 1},
         {"kernel", 0xd40000, 0x800000, 0x20000, 1},
         {"program", 0x1ec0000, 0x6140000, 0x20000, 1},
         {"ActiveX", 0x1540000, 0x7e0000, 0x20000, 1},
         {"backenv", 0x1d40000, 0x80000, 0x20000, 1},
         {"custom", 0x1dc0000, 0x100000, 0x20000, 1},
         EMPTY,
         EMPTY,
         EMPTY,
         {"bootlogo_zh.gz", 0x1c0000, 0x80000, 0x20000, 0},
         {"bootlogo_en.gz", 0x240000, 0x80000, 0x20000, 0},
         {"bootlogo_non.gz", 0x2c0000, 0x80000, 0x20000, 0},
         {"env", 0xc0000, 0x80000, 0x20000, 1},
         EMPTY,
         {"erasecnt", 0x1d20000, 0x20000, 0x20000, 1},
     }},
};

#undef EMPTY

static_assert(std::size(g_astBoards) == PROFILE_KEY_COUNT, "one board row for each key");

// The profiles and the key tables the look-ups search, made from the board
// rows when this is compiled: entry i of each is made by make(i).
template <typename T, typename Make, size_t... I>
constexpr std::array<T, sizeof...(I)> PerBoard(Make make, std::index_sequence<I...>)
{
    return {{make(I)...}};
}
constexpr auto kBoardKeys = std::make_index_sequence<PROFILE_KEY_COUNT>{};

constexpr std::array<FlashProfile, PROFILE_KEY_COUNT> g_astProfiles = PerBoard<FlashProfile>(
    [](size_t i) { return Profile(g_astBoards[i]); }, kBoardKeys);
constexpr std::array<FlashProfileKey, PROFILE_KEY_COUNT> g_astProfileKeys =
    PerBoard<FlashProfileKey>(
        [](size_t i) { return FlashProfileKey{static_cast<int>(i), &g_astProfiles[i]}; },
        kBoardKeys);
constexpr std::array<PartitionMapKey, PROFILE_KEY_COUNT> g_astMapKeys = PerBoard<PartitionMapKey>(
    [](size_t i) { return PartitionMapKey{static_cast<int>(i), g_astBoards[i].Map}; }, kBoardKeys);

} // namespace

const SubImageEntry *profile::PairSubImage(const FlashProfile *pstProfile,
                                           const UniqueFileStruct &stTable, int iPair,
                                           uint32_t ulAfter)
{
    const ProfileSlot &stPair = pstProfile->Slots[iPair];
    if (!profile::HasPair(stPair)) {
        return nullptr;
    }
    return package::GetSubImage(stTable, static_cast<uint32_t>(stPair.Slot) + ulAfter);
}

const FlashProfileKey *FUNC_FindProfile(int iKey)
{
    for (const FlashProfileKey &stEntry : g_astProfileKeys) {
        if (stEntry.Key == iKey) {
            return &stEntry;
        }
    }
    return nullptr;
}

const PartitionMapKey *FUNC_FindPartitionMap(int iKey)
{
    for (const PartitionMapKey &stEntry : g_astMapKeys) {
        if (stEntry.Key == iKey) {
            return &stEntry;
        }
    }
    return nullptr;
}

int profile::Select(int iKey, const FlashProfile **ppstProfile)
{
    if (ppstProfile == nullptr) {
        return -1;
    }
    // The profile already points at its board's map: selecting writes
    // nothing but the caller's pointer.
    const FlashProfileKey *pstProfileKey = FUNC_FindProfile(iKey);
    if (pstProfileKey == nullptr || FUNC_FindPartitionMap(iKey) == nullptr) {
        return -1;
    }
    *ppstProfile = pstProfileKey->Profile;
    return 0;
}

int FUNC_GetFlashProfile(const BuildSettings *pstSettings, const FlashProfile **ppstProfile)
{
    return profile::Select(pstSettings->iBoardKey, ppstProfile);
}

int FUNC_GetMtdCountAt(const char *pszProcMtd)
{
    UniqueFile file(fopen(pszProcMtd, "re"));
    if (!file) {
        UPDATE_REPORT("Failed to open %s\n", strerror(errno));
        return 0;
    }
    int iCount = 0;
    char szLine[512];
    // Only the start of a line may name a device: the rest of a line longer
    // than the buffer comes back as a further piece and must not count.
    bool bLineStart = true;
    while (fgets(szLine, sizeof(szLine), file.get()) != nullptr) {
        if (bLineStart && strncmp(szLine, "mtd", 3) == 0) {
            ++iCount;
        }
        size_t len = strlen(szLine);
        bLineStart = len > 0 && szLine[len - 1] == '\n';
    }
    return iCount;
}

int FUNC_GetMtdCount(void)
{
    return FUNC_GetMtdCountAt("/proc/mtd");
}

bool profile::BuildJffs2KillCmd(int iMtd, char *pszCmd, size_t cap)
{
    return ShellCommand(pszCmd, cap).Format("killall -9 jffs2_gcd_mtd%d", iMtd).Ok();
}

void FUNC_StopJffs2GcAt(int iMtdCount, int (*pfnRun)(const char *))
{
    for (int i = 0; i < iMtdCount; ++i) {
        char szCmd[64];
        if (!profile::BuildJffs2KillCmd(i, szCmd, sizeof(szCmd))) {
            continue;
        }
        UPDATE_REPORT("kill cmd %s\n", szCmd);
        // A device without a collector thread makes killall fail; nothing to do.
        (void)pfnRun(szCmd);
    }
}

void FUNC_StopJffs2Gc(void)
{
    FUNC_StopJffs2GcAt(FUNC_GetMtdCount(), FUNC_SystemCmd);
}
