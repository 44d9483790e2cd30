#pragma once

#include <cstdint>
#include <iterator>

#include "base/component.h"

// The boards of the family as they are written down: one row each, under
// the key that is its place in the table. The number of keys, the profiles
// and the key tables the look-ups search are all made from these rows when
// the updater is compiled (src/flash/board_profile.cpp); a board is added by
// its row alone.

enum {
    FLASH_KIND_NOR = 1,
    FLASH_KIND_NAND = 2,

    PARTITION_MAP_SIZE = 18,
    PARTITION_NAME_SIZE = 16,
};

struct PartitionEntry {
    char Name[PARTITION_NAME_SIZE];
    uint32_t Offset;
    uint32_t Size;
    uint32_t EraseSize;
    uint32_t Flag;
};

// A pair with a null Device is absent; slot 0 with a device is a real pair.
struct ProfileSlot {
    int32_t Slot;
    const char *Device;
};

namespace board_table {

// A pair without a device; its slot is never read.
inline constexpr ProfileSlot kNoPair = {0, nullptr};

} // namespace board_table

// One board as it is written down: its profile, every pair under the name
// of its role, so that a value cannot land on another component's position
// unseen, and its partition map. A pair left out is absent. Pairs 0, 2, 7, 8
// and 9 are board data the updater never reads; they keep their numbers as
// names.
struct BoardRow {
    uint32_t FirstWord;
    uint32_t FlashKind;
    uint32_t SupportMask;
    ProfileSlot Pair0 = board_table::kNoPair;
    ProfileSlot Uboot = board_table::kNoPair;
    ProfileSlot Pair2 = board_table::kNoPair;
    ProfileSlot Config = board_table::kNoPair;
    ProfileSlot UImage = board_table::kNoPair;
    ProfileSlot Program = board_table::kNoPair;
    ProfileSlot Activex = board_table::kNoPair;
    ProfileSlot Pair7 = board_table::kNoPair;
    ProfileSlot Pair8 = board_table::kNoPair;
    ProfileSlot Pair9 = board_table::kNoPair;
    ProfileSlot UbootSlave = board_table::kNoPair;
    ProfileSlot UImageSlave = board_table::kNoPair;
    ProfileSlot ProgramSlave = board_table::kNoPair;
    ProfileSlot TvConfig = board_table::kNoPair;
    // The components every board boots from; a board adds what its boot
    // also reads.
    uint32_t BootMask = component::BitsWhere(&Component::bBootCritical);
    // The boot script's view of an update cut short; on for every board.
    uint32_t EnvUpdateState = 1;
    PartitionEntry Map[PARTITION_MAP_SIZE];
};

// The boards, one row each, in the order of their keys (a row's key is its
// position). Every map has 18 positions: 0 chip, 1 uboot, 2 env, 3 config,
// 4 kernel, 5 program, 6 ActiveX, 7 backenv, 8 custom, 9 uboot_slave,
// 10 kernel_slave, 11 program_slave, 12-14 boot logos, 15 env, 16 tvconfig,
// 17 erasecnt. An empty position is all zero.
#define EMPTY {}

inline constexpr BoardRow g_astBoards[] = {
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

// The board keys, 0 to PROFILE_KEY_COUNT - 1: one for each row.
inline constexpr int PROFILE_KEY_COUNT = static_cast<int>(std::size(g_astBoards));
