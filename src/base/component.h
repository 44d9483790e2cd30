#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// The components an update can select, each described once: its bit of the
// request, the words that name it, the names each output gives it, and where
// a board keeps it. The command line, the relaunch, the installation passes,
// the writes, the boot guard, the single-image run, the result report and
// pkgtool all read their component facts from g_astComponents, the orders
// the boot guard and the single-image run go through them in included; what
// a layer does with a component of its own (its writes) stays in that
// layer's own table, keyed by the component's bit.

// ComponentMask bits of UpdateRequest::UpdateType; one row each below.
enum ComponentBit : uint16_t {
    COMP_UIMAGE = 0x001,
    COMP_PROGRAM = 0x002,
    COMP_UBOOT = 0x004,
    COMP_CONFIG = 0x008,
    COMP_LOGO = 0x010,
    COMP_ACTIVEX = 0x020,
    COMP_HANDOVER = 0x040, // the run may hand each pass to the package's updater
    COMP_OEM = 0x080,
    COMP_UBOOT_SLAVE = 0x100,
    COMP_UIMAGE_SLAVE = 0x200,
    COMP_PROGRAM_SLAVE = 0x400,
    COMP_TVCONFIG = 0x800,
    COMP_ALL = 0x0a3, // the "all" group: kernel, program, web/activex, OEM
};

// Positions of the (slot, device) pairs in a board's profile. The others
// (0, 2, 7, 8, 9) are board data the updater never reads.
enum ProfilePair {
    PAIR_NONE = -1, // a component without a partition of its own
    PAIR_UBOOT = 1,
    PAIR_CONFIG = 3,
    PAIR_UIMAGE = 4,
    PAIR_PROGRAM = 5,
    PAIR_ACTIVEX = 6,
    PAIR_UBOOT_SLAVE = 10,
    PAIR_UIMAGE_SLAVE = 11,
    PAIR_PROGRAM_SLAVE = 12,
    PAIR_TVCONFIG = 13,
};

// Positions in a board's partition map.
enum PartitionPosition {
    PART_NONE = -1, // a component without a partition of its own
    PART_CHIP = 0,
    PART_UBOOT = 1,
    PART_ENV = 2,
    PART_CONFIG = 3,
    PART_KERNEL = 4,
    PART_PROGRAM = 5,
    PART_ACTIVEX = 6,
    PART_BACKENV = 7,
    PART_CUSTOM = 8,
    PART_UBOOT_SLAVE = 9,
    PART_KERNEL_SLAVE = 10,
    PART_PROGRAM_SLAVE = 11,
    PART_BOOTLOGO_ZH = 12,
    PART_BOOTLOGO_EN = 13,
    PART_BOOTLOGO_NON = 14,
    PART_ENV2 = 15,
    PART_TVCONFIG = 16,
    PART_ERASECNT = 17,
};

enum {
    COMPONENT_WORD_COUNT = 3, // command words of one component, at most
};

// One component. A null name: that output does not name the component.
struct Component {
    ComponentBit eBit;
    // The command words that select it (where the board supports it).
    const char *apszWords[COMPONENT_WORD_COUNT] = {};
    // The word that hands a pass of it alone to the package's updater.
    const char *pszHandOnWord = nullptr;
    // "update %s success!" after a run that installed it.
    const char *pszReportName = nullptr;
    // The file name of its installation pass (the hard link's, the failure
    // message's).
    const char *pszPassFile = nullptr;
    // Its word in the record of incomplete writes, in the boot environment's
    // update_state and in the reports of a run that stopped short.
    const char *pszGuardName = nullptr;
    // Where those name it: by ascending rank. 0 for a component without a
    // partition.
    int iGuardRank = 0;
    // Its partition in the refusals before a write and in a failed read-back.
    const char *pszWriteName = nullptr;
    // The remote and local file name of its single image.
    const char *pszImageFile = nullptr;
    // Where the single-image run's selection tries it: the lowest rank the
    // request holds wins. 0 for a component without a single image.
    int iImageRank = 0;
    // Its name in pkgtool's listings.
    const char *pszToolName = nullptr;
    // The profile pair of its device and sub-image slot, and the map
    // position of its partition.
    ProfilePair ePair = PAIR_NONE;
    PartitionPosition ePosition = PART_NONE;
    // Every board needs its partition to boot (the boot loader, the kernel
    // and the root file system of both boards): a run that began to rewrite
    // it and failed leaves the board running.
    bool bBootCritical = false;
    // Written to the slave board: the usage lists it, with pszUsage, only
    // where the board supports it.
    bool bSlave = false;
    const char *pszUsage = nullptr;
    // Writing it here is a risk the user confirms first.
    bool bConfirm = false;
    // Its run refreshes the boot environment's CRCs before anything is
    // written.
    bool bRefreshesBootEnv = false;
    // Brought by the customisation archive: a pass of it installs something
    // when the package has that archive.
    bool bCustomisation = false;
    // A pass of it leaves the customisation archive alone.
    bool bSkipsCustomisation = false;
};

// In bit order, one row per bit.
inline constexpr Component g_astComponents[] = {
    {.eBit = COMP_UIMAGE,
     .apszWords = {"uImage"},
     .pszHandOnWord = "uImage",
     .pszReportName = "uImage",
     .pszPassFile = "uImage.bin",
     .pszGuardName = "uImage",
     .iGuardRank = 2,
     .pszWriteName = "uImage",
     .pszImageFile = "uImage",
     .iImageRank = 1,
     .pszToolName = "uImage",
     .ePair = PAIR_UIMAGE,
     .ePosition = PART_KERNEL,
     .bBootCritical = true},
    {.eBit = COMP_PROGRAM,
     .apszWords = {"program", "program.img"},
     .pszHandOnWord = "program",
     .pszReportName = "program",
     .pszPassFile = "Program.bin",
     .pszGuardName = "program",
     .iGuardRank = 3,
     .pszWriteName = "program",
     .pszImageFile = "program.img",
     .iImageRank = 2,
     .pszToolName = "program",
     .ePair = PAIR_PROGRAM,
     .ePosition = PART_PROGRAM,
     .bBootCritical = true},
    {.eBit = COMP_UBOOT,
     .apszWords = {"u-boot", "u-boot.bin", "uboot"},
     .pszHandOnWord = "uboot",
     .pszReportName = "uboot",
     .pszPassFile = "Uboot.bin",
     .pszGuardName = "u-boot",
     .iGuardRank = 1,
     .pszWriteName = "u-boot",
     .pszImageFile = "u-boot.bin",
     .iImageRank = 4,
     .pszToolName = "u-boot",
     .ePair = PAIR_UBOOT,
     .ePosition = PART_UBOOT,
     .bBootCritical = true,
     .bConfirm = true,
     .bRefreshesBootEnv = true,
     .bSkipsCustomisation = true},
    {.eBit = COMP_CONFIG,
     .apszWords = {"config", "config.img"},
     .pszHandOnWord = "config",
     .pszReportName = "config",
     .pszPassFile = "Config.bin",
     .pszGuardName = "config",
     .iGuardRank = 4,
     .pszWriteName = "config",
     .pszToolName = "config",
     .ePair = PAIR_CONFIG,
     .ePosition = PART_CONFIG},
    // Written by the customisation step, not by a write of its own.
    {.eBit = COMP_LOGO,
     .pszReportName = "bootlogo",
     .pszPassFile = "Bootlog.bin",
     .pszToolName = "logo",
     .bCustomisation = true},
    {.eBit = COMP_ACTIVEX,
     .apszWords = {"activex", "activex.img"},
     .pszHandOnWord = "activex",
     .pszReportName = "activex",
     .pszPassFile = "Activex.bin",
     .pszGuardName = "web",
     .iGuardRank = 5,
     .pszWriteName = "activex",
     .pszImageFile = "activex.img",
     .iImageRank = 3,
     .pszToolName = "activex",
     .ePair = PAIR_ACTIVEX,
     .ePosition = PART_ACTIVEX},
    // Not a component: the parser sets it, and no pass is made of it alone.
    {.eBit = COMP_HANDOVER, .pszPassFile = "Update.bin", .pszToolName = "handover"},
    // Loaded by the customisation step, not by a write of its own.
    {.eBit = COMP_OEM,
     .pszReportName = "oem",
     .pszPassFile = "Oem.bin",
     .pszToolName = "oem",
     .bCustomisation = true},
    {.eBit = COMP_UBOOT_SLAVE,
     .apszWords = {"slaveuboot"},
     .pszHandOnWord = "slaveuboot",
     .pszReportName = "slave_uboot",
     .pszPassFile = "SlaveUboot.bin",
     .pszGuardName = "slave-u-boot",
     .iGuardRank = 7,
     .pszWriteName = "slave u-boot",
     .pszImageFile = "u-boot_slave.bin",
     .iImageRank = 5,
     .pszToolName = "u-boot_slave",
     .ePair = PAIR_UBOOT_SLAVE,
     .ePosition = PART_UBOOT_SLAVE,
     .bBootCritical = true,
     .bSlave = true,
     .pszUsage = "        slaveuboot      update slave uboot of device"},
    {.eBit = COMP_UIMAGE_SLAVE,
     .apszWords = {"slavekernel"},
     .pszHandOnWord = "slavekernel",
     .pszReportName = "slave_kernel",
     .pszPassFile = "SlaveKernel.bin",
     .pszGuardName = "slave-uImage",
     .iGuardRank = 8,
     .pszWriteName = "slave uImage",
     .pszImageFile = "uImage_slave",
     .iImageRank = 6,
     .pszToolName = "uImage_slave",
     .ePair = PAIR_UIMAGE_SLAVE,
     .ePosition = PART_KERNEL_SLAVE,
     .bBootCritical = true,
     .bSlave = true,
     .pszUsage = "        slavekernel     update slave kernel of device"},
    {.eBit = COMP_PROGRAM_SLAVE,
     .apszWords = {"slaveprogram"},
     .pszHandOnWord = "slaveprogram",
     .pszReportName = "slave_program",
     .pszPassFile = "SlaveProgram.bin",
     .pszGuardName = "slave-program",
     .iGuardRank = 9,
     .pszWriteName = "slave program",
     .pszImageFile = "program_slave.img",
     .iImageRank = 7,
     .pszToolName = "program_slave",
     .ePair = PAIR_PROGRAM_SLAVE,
     .ePosition = PART_PROGRAM_SLAVE,
     .bBootCritical = true,
     .bSlave = true,
     .pszUsage = "        slaveprogram    update slave program of device"},
    // The package's updater gets no word for it: a pass of it alone is
    // always installed here.
    {.eBit = COMP_TVCONFIG,
     .apszWords = {"tvconfig", "tvconfig.img"},
     .pszPassFile = "TvConfig.bin",
     .pszGuardName = "tvconfig",
     .iGuardRank = 6,
     .pszWriteName = "tvconfig",
     .pszToolName = "tvconfig",
     .ePair = PAIR_TVCONFIG,
     .ePosition = PART_TVCONFIG},
};

inline constexpr size_t COMPONENT_COUNT = sizeof(g_astComponents) / sizeof(g_astComponents[0]);

namespace component {

// The word that selects the "all" group and names it to a second stage.
inline constexpr const char *kAllWord = "all";

// The row of the one component bit ulBit; nullptr for anything else (no
// bit, several bits, a bit no row has).
constexpr const Component *ByBit(uint32_t ulBit)
{
    for (const Component &stComp : g_astComponents) {
        if (stComp.eBit == ulBit) {
            return &stComp;
        }
    }
    return nullptr;
}

// Whether ulBit is one component's bit (the compile-time checks ask this
// rather than compare ByBit with null, which not every compiler can do then).
constexpr bool IsComponent(uint32_t ulBit)
{
    for (const Component &stComp : g_astComponents) {
        if (stComp.eBit == ulBit) {
            return true;
        }
    }
    return false;
}

// The component whose device and slot are the profile's pair iPair;
// nullptr for the pairs no component has.
constexpr const Component *ByPair(int iPair)
{
    for (const Component &stComp : g_astComponents) {
        if (stComp.ePair != PAIR_NONE && stComp.ePair == iPair) {
            return &stComp;
        }
    }
    return nullptr;
}

// The bits of the components that have the fact pFact.
constexpr uint32_t BitsWhere(bool Component::*pFact)
{
    uint32_t ulBits = 0;
    for (const Component &stComp : g_astComponents) {
        if (stComp.*pFact) {
            ulBits |= stComp.eBit;
        }
    }
    return ulBits;
}

// Whether a pass of the components ulPassFlags loads the package's
// customisation archive (when it has one).
constexpr bool PassLoadsCustomisation(uint32_t ulPassFlags)
{
    return (ulPassFlags & BitsWhere(&Component::bSkipsCustomisation)) == 0;
}

// Whether ulMask holds exactly the board's members of the "all" group: for
// each of them, the mask has it when the board supports it.
constexpr bool SelectsAllGroup(uint32_t ulMask, uint32_t ulSupportMask)
{
    return ((ulSupportMask ^ ulMask) & COMP_ALL) == 0;
}

// The bits a command word selects: one component's, or the "all" group's;
// 0 for a word that names none. Compared exactly.
uint16_t WordBits(const char *pszWord);

// The word that names ulMask to the package's updater: the hand-on word of
// a component alone, or "all" for exactly the group; nullptr for any other
// mask.
const char *HandOnWord(uint32_t ulMask);

// The table's own rules, checked when it is compiled: one bit per row, in
// ascending order, and no command word twice.
constexpr bool RowsAreBitOrdered()
{
    uint32_t ulPrevious = 0;
    for (const Component &stComp : g_astComponents) {
        const uint32_t ulBit = stComp.eBit;
        if (ulBit == 0 || (ulBit & (ulBit - 1)) != 0 || ulBit <= ulPrevious) {
            return false;
        }
        ulPrevious = ulBit;
    }
    return true;
}

constexpr bool WordsAreUnique()
{
    for (size_t i = 0; i < COMPONENT_COUNT * COMPONENT_WORD_COUNT; ++i) {
        const char *pszWord = g_astComponents[i / COMPONENT_WORD_COUNT].apszWords[i % COMPONENT_WORD_COUNT];
        if (pszWord == nullptr) {
            continue;
        }
        if (std::string_view(pszWord) == kAllWord) {
            return false;
        }
        for (size_t j = i + 1; j < COMPONENT_COUNT * COMPONENT_WORD_COUNT; ++j) {
            const char *pszOther =
                g_astComponents[j / COMPONENT_WORD_COUNT].apszWords[j % COMPONENT_WORD_COUNT];
            if (pszOther != nullptr && std::string_view(pszWord) == pszOther) {
                return false;
            }
        }
    }
    return true;
}

// Every component of the "all" group has a row.
constexpr bool GroupHasRows()
{
    for (uint32_t ulBit = 1; ulBit <= COMP_ALL; ulBit <<= 1) {
        if ((COMP_ALL & ulBit) != 0 && !IsComponent(ulBit)) {
            return false;
        }
    }
    return true;
}

// A component with a partition is named where its partition is: in the
// guard's record and in the refusals of its write; an image is written to
// a partition.
constexpr bool PartitionsAreNamed()
{
    for (const Component &stComp : g_astComponents) {
        const bool bPartition = stComp.ePair != PAIR_NONE;
        if ((bPartition && (stComp.pszGuardName == nullptr || stComp.pszWriteName == nullptr)) ||
            (!bPartition && stComp.pszImageFile != nullptr)) {
            return false;
        }
    }
    return true;
}

// A slave image has its command word and its usage line, and only slave
// images have a usage line of their own.
constexpr bool SlavesAreListed()
{
    for (const Component &stComp : g_astComponents) {
        if (stComp.bSlave != (stComp.pszUsage != nullptr) ||
            (stComp.bSlave && stComp.apszWords[0] == nullptr)) {
            return false;
        }
    }
    return true;
}

// The number of rows that have a place in the order of the rank field pRank.
constexpr size_t RankedCount(int Component::*pRank)
{
    size_t ulCount = 0;
    for (const Component &stComp : g_astComponents) {
        ulCount += stComp.*pRank != 0 ? 1 : 0;
    }
    return ulCount;
}

// The rows that have a place in the order of the rank field pRank, by
// ascending rank: the order a layer goes through its components in, made
// from the rows when it is compiled.
template <int Component::*pRank>
constexpr std::array<const Component *, RankedCount(pRank)> InRankOrder()
{
    std::array<const Component *, RankedCount(pRank)> apstOrder = {};
    size_t ulUsed = 0;
    for (const Component &stComp : g_astComponents) {
        if (stComp.*pRank == 0) {
            continue;
        }
        size_t i = ulUsed++;
        for (; i > 0 && apstOrder[i - 1]->*pRank > stComp.*pRank; --i) {
            apstOrder[i] = apstOrder[i - 1];
        }
        apstOrder[i] = &stComp;
    }
    return apstOrder;
}

// For a layer that goes through components in the order of pRank: whether
// exactly the components fnNeeds holds for have a place in it, each a place
// of its own (no rank twice, none below 0).
template <typename Needs>
constexpr bool RanksFit(int Component::*pRank, Needs fnNeeds)
{
    for (size_t i = 0; i < COMPONENT_COUNT; ++i) {
        const int iRank = g_astComponents[i].*pRank;
        if (iRank < 0 || (iRank != 0) != fnNeeds(g_astComponents[i])) {
            return false;
        }
        for (size_t j = i + 1; j < COMPONENT_COUNT; ++j) {
            if (iRank != 0 && g_astComponents[j].*pRank == iRank) {
                return false;
            }
        }
    }
    return true;
}

// For a layer's own table, keyed by component (fnKey gives a row's bit):
// whether it has exactly one row for each component fnNeeds holds for, and
// none for anything else. A component added to g_astComponents that a layer
// must know then fails that layer's compilation until its row is there.
template <typename Row, size_t N, typename Key, typename Needs>
constexpr bool HasRowEach(const Row (&astRows)[N], Key fnKey, Needs fnNeeds)
{
    for (const Component &stComp : g_astComponents) {
        int iRows = 0;
        for (const Row &stRow : astRows) {
            iRows += fnKey(stRow) == stComp.eBit ? 1 : 0;
        }
        if (iRows != (fnNeeds(stComp) ? 1 : 0)) {
            return false;
        }
    }
    for (const Row &stRow : astRows) {
        if (!IsComponent(fnKey(stRow))) {
            return false;
        }
    }
    return true;
}

static_assert(RowsAreBitOrdered(), "one component bit per row, in ascending order");
static_assert(PartitionsAreNamed(), "a component's partition has its names");
static_assert(WordsAreUnique(), "a command word selects one component");
static_assert(GroupHasRows(), "the \"all\" group is made of components");
static_assert(SlavesAreListed(), "a slave image has its usage line");
// A pass is one component or the "all" group: one that brings
// customisation never also leaves it alone.
static_assert(PassLoadsCustomisation(COMP_ALL) &&
                  (BitsWhere(&Component::bCustomisation) &
                   BitsWhere(&Component::bSkipsCustomisation)) == 0,
              "a pass that brings customisation loads it");

} // namespace component
