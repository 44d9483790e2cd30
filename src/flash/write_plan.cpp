// Choosing the tool commands of one partition write. Nothing runs here: the
// plan is decided first, then carried out by flash::RunWritePlan.

#include <cinttypes>
#include <cstring>
#include <initializer_list>

#include "base/failure.h"
#include "base/text.h"
#include "flash/partition_writer.h"

namespace {

// Turns a write request into argv-style commands plus the flags that steer their execution.
// PlanWrite picks PlanPackage or PlanImage by the writer kind; these match the device against the
// board profile, choose erase, write and read-back, and let the Build helpers assemble commands
// word by word through AddWord and AddNumber. The shared state is the WritePlan: words are
// appended and flags mostly just raised, with nothing here resetting them, so the caller must pass
// a fresh plan. CheckRange stands apart and tests a range against its partition.
void AddWord(FlashCommand *pstCmd, const char *pszWord)
{
    if (pstCmd->iArgc >= FLASH_CMD_MAX_ARGS) {
        return;  // cannot happen: no command of ours is that long
    }
    const char *pszSep = pstCmd->iArgc > 0 ? " " : "";
    // The length keeps growing past the limit, which is how RunCommand later recognises a command
    // it must refuse. "tool" then "flashcp" counts 4, then 4 + 1 + 7 = 12.
    pstCmd->ulTextLen += strlen(pszSep) + strlen(pszWord);
    // A text over the buffer stays over: the command is refused and its text
    // never shown, so no cut text is kept.
    if (pstCmd->ulTextLen <= CMD_TEXT_MAX) {
        (void)text::Append(pstCmd->szText, sizeof(pstCmd->szText), pszSep);
        (void)text::Append(pstCmd->szText, sizeof(pstCmd->szText), pszWord);
    } else {
        pstCmd->szText[0] = '\0';
    }
    // The pointer is stored, not a copy, so the request's device and file strings must outlive the
    // plan. The null after it keeps the vector terminated at whatever word the build stops.
    pstCmd->apszArgv[pstCmd->iArgc++] = pszWord;
    pstCmd->apszArgv[pstCmd->iArgc] = nullptr;
}

void AddNumber(FlashCommand *pstCmd, uint32_t ulValue)
{
    if (pstCmd->iNumbers >= FLASH_CMD_NUMBERS) {
        return;
    }
    // The digits live in the command's own slot because AddWord keeps just the pointer; a local
    // buffer would be gone before the command runs.
    char *pszNum = pstCmd->aszNumber[pstCmd->iNumbers++];
    (void)text::Format(pszNum, FLASH_NUMBER_SIZE, "%u", ulValue);
    AddWord(pstCmd, pszNum);
}

void AddWords(FlashCommand *pstCmd, std::initializer_list<const char *> words)
{
    for (const char *pszWord : words) {
        AddWord(pstCmd, pszWord);
    }
}

// tool flash_eraseall DEVICE
void BuildErase(FlashCommand *pstCmd, const char *pszTool, const char *pszDevice)
{
    AddWords(pstCmd, {pszTool, "flash_eraseall", pszDevice});
}

// tool flashcp -g OFF -l LEN -o FLASHOFF FILE TARGET
void BuildNorWrite(FlashCommand *pstCmd, const char *pszTool, const FlashWriteRequest *pstReq,
                   const char *pszTarget)
{
    // Numbers go out in decimal: file offset 4096, length 65536 and flash offset 131072 give "-g
    // 4096 -l 65536 -o 131072".
    AddWords(pstCmd, {pszTool, "flashcp", "-g"});
    AddNumber(pstCmd, pstReq->ulFileOffset);
    AddWord(pstCmd, "-l");
    AddNumber(pstCmd, pstReq->ulLength);
    AddWord(pstCmd, "-o");
    AddNumber(pstCmd, pstReq->ulFlashOffset);
    AddWords(pstCmd, {pstReq->pszFile, pszTarget});
}

// tool flashcp ... FILE /dev/mtd0: the package writer addresses the whole
// NOR chip at the package's flash offset.
void BuildChipWrite(FlashCommand *pstCmd, const char *pszApplets, const FlashWriteRequest *pstReq)
{
    BuildNorWrite(pstCmd, pszApplets, pstReq, WRITER_NOR_CHIP);
}

// tool flashcp ... FILE DEVICE: the image writer writes the device itself.
void BuildDeviceWrite(FlashCommand *pstCmd, const char *pszApplets, const FlashWriteRequest *pstReq)
{
    BuildNorWrite(pstCmd, pszApplets, pstReq, pstReq->pszDevice);
}

// nandwrite_mboot -g OFF -l LEN -m FILE
void BuildBootWrite(FlashCommand *pstCmd, const char *, const FlashWriteRequest *pstReq)
{
    AddWords(pstCmd, {WRITER_NANDWRITE_MBOOT, "-g"});
    AddNumber(pstCmd, pstReq->ulFileOffset);
    AddWord(pstCmd, "-l");
    AddNumber(pstCmd, pstReq->ulLength);
    AddWords(pstCmd, {"-m", pstReq->pszFile});
}

// ubiupdatevol /dev/ubi0_0 --skip OFF -s LEN FILE
void BuildUbiWrite(FlashCommand *pstCmd, const char *, const FlashWriteRequest *pstReq)
{
    AddWords(pstCmd, {WRITER_UBIUPDATEVOL, WRITER_UBI_VOLUME, "--skip"});
    AddNumber(pstCmd, pstReq->ulFileOffset);
    AddWord(pstCmd, "-s");
    AddNumber(pstCmd, pstReq->ulLength);
    AddWord(pstCmd, pstReq->pszFile);
}

// nandwrite -o|-p DEVICE -g OFF -l LEN -m FILE
void BuildNandWrite(FlashCommand *pstCmd, const char *pszMode, const FlashWriteRequest *pstReq)
{
    AddWords(pstCmd, {WRITER_NANDWRITE, pszMode, pstReq->pszDevice, "-g"});
    AddNumber(pstCmd, pstReq->ulFileOffset);
    AddWord(pstCmd, "-l");
    AddNumber(pstCmd, pstReq->ulLength);
    AddWords(pstCmd, {"-m", pstReq->pszFile});
}

// -o for the program and web file systems, whose images carry the
// out-of-band bytes of every page.
void BuildNandOobWrite(FlashCommand *pstCmd, const char *, const FlashWriteRequest *pstReq)
{
    BuildNandWrite(pstCmd, "-o", pstReq);
}

// -p for plain images.
void BuildNandPlainWrite(FlashCommand *pstCmd, const char *, const FlashWriteRequest *pstReq)
{
    BuildNandWrite(pstCmd, "-p", pstReq);
}

// The write tools: how each command is built, and where and how what it
// wrote is read back.
enum WriteTool {
    TOOL_NONE,
    TOOL_FLASHCP_CHIP,
    TOOL_FLASHCP_DEVICE,
    TOOL_NANDWRITE_MBOOT,
    TOOL_UBIUPDATEVOL,
    TOOL_NANDWRITE_OOB,
    TOOL_NANDWRITE_PLAIN,
    TOOL_COUNT,
};

struct ToolRow {
    WriteTool eTool;
    void (*pfnBuild)(FlashCommand *pstCmd, const char *pszApplets, const FlashWriteRequest *pstReq);
    int iVerify;
    const char *pszVerifyDevice; // null: the request's device
    bool bAtFlashOffset;         // the range starts at the flash offset there, else at 0
    bool bOnChip;                // that offset counts from the chip's start, not the partition's
};

constexpr ToolRow g_astTools[] = {
    {.eTool = TOOL_NONE, .pfnBuild = nullptr, .iVerify = VERIFY_NONE, .pszVerifyDevice = nullptr,
     .bAtFlashOffset = false, .bOnChip = false},
    {.eTool = TOOL_FLASHCP_CHIP, .pfnBuild = BuildChipWrite, .iVerify = VERIFY_NOR,
     .pszVerifyDevice = WRITER_NOR_CHIP, .bAtFlashOffset = true, .bOnChip = true},
    {.eTool = TOOL_FLASHCP_DEVICE, .pfnBuild = BuildDeviceWrite, .iVerify = VERIFY_NOR,
     .pszVerifyDevice = nullptr, .bAtFlashOffset = true, .bOnChip = false},
    // The boot loader tool writes the u-boot partition like nandwrite does.
    {.eTool = TOOL_NANDWRITE_MBOOT, .pfnBuild = BuildBootWrite, .iVerify = VERIFY_NAND,
     .pszVerifyDevice = nullptr, .bAtFlashOffset = false, .bOnChip = false},
    {.eTool = TOOL_UBIUPDATEVOL, .pfnBuild = BuildUbiWrite, .iVerify = VERIFY_VOLUME,
     .pszVerifyDevice = WRITER_UBI_VOLUME, .bAtFlashOffset = false, .bOnChip = false},
    {.eTool = TOOL_NANDWRITE_OOB, .pfnBuild = BuildNandOobWrite, .iVerify = VERIFY_NAND_OOB,
     .pszVerifyDevice = nullptr, .bAtFlashOffset = false, .bOnChip = false},
    {.eTool = TOOL_NANDWRITE_PLAIN, .pfnBuild = BuildNandPlainWrite, .iVerify = VERIFY_NAND,
     .pszVerifyDevice = nullptr, .bAtFlashOffset = false, .bOnChip = false},
};

constexpr bool ToolsInOrder()
{
    for (int i = 0; i < TOOL_COUNT; ++i) {
        if (g_astTools[i].eTool != i) {
            return false;
        }
    }
    return true;
}
static_assert(sizeof(g_astTools) / sizeof(g_astTools[0]) == TOOL_COUNT && ToolsInOrder(),
              "one row per write tool, in the order of WriteTool");

// The root file system a rule asks for.
enum RootfsRule {
    ROOTFS_ANY,    // whatever the kernel runs on (the image writer never asks)
    ROOTFS_NONE,   // none of the three probes answers
    ROOTFS_YAFFS2, // a yaffs2 root, whatever else answers
};

// The part the device plays on the board: the device of one of the
// profile's pairs, compared by text.
enum DeviceRole {
    ROLE_ANY,
    ROLE_CONFIG,
    ROLE_UBOOT,
    ROLE_TVCONFIG,
    ROLE_FILESYSTEM, // the program or the web/activex partition
};

enum RuleAction {
    ACTION_WRITE,         // the tool's write, on NAND into a partition erased first
    ACTION_ERASE,         // the partition only erased, whatever the range
    ACTION_CLEAN_RUNTIME, // /var/runtime cleared, the flash untouched
};

// One writer rule: when it applies (writer, flash kind, root file system,
// device role), and the commands it makes. The first row that applies
// decides; the last row of each writer and flash kind applies to every
// write left.
struct WriteRule {
    int iWriter;
    uint32_t ulFlashKind; // FLASH_KIND_NOR, or FLASH_KIND_NAND for every other kind
    RootfsRule eRootfs;
    DeviceRole eRole;

    RuleAction eAction;
    const char *pszApplets; // the multi-call binary of the erase (and of flashcp)
    WriteTool eTool;
    bool bScrub; // the partition is erased when the package changed under a written attempt
    int iMark;
    bool bSyncMmap; // NVRAM "sync_mmap" = "1" after the write
};

constexpr WriteRule g_astWriteRules[] = {
    // The package writer on NOR: the one command is tried up to ten times,
    // each attempt erasing as it writes.
    {.iWriter = WRITER_PACKAGE, .ulFlashKind = FLASH_KIND_NOR, .eRootfs = ROOTFS_ANY,
     .eRole = ROLE_CONFIG,
     .eAction = ACTION_ERASE, .pszApplets = WRITER_UPDATER_TOOL, .eTool = TOOL_NONE,
     .bScrub = false, .iMark = WRITE_MARK_NONE, .bSyncMmap = false},
    {.iWriter = WRITER_PACKAGE, .ulFlashKind = FLASH_KIND_NOR, .eRootfs = ROOTFS_ANY,
     .eRole = ROLE_ANY,
     .eAction = ACTION_WRITE, .pszApplets = WRITER_UPDATER_TOOL, .eTool = TOOL_FLASHCP_CHIP,
     .bScrub = true, .iMark = WRITE_MARK_NONE, .bSyncMmap = false},
    // The package writer on NAND. The configuration is mounted from flash
    // only under a known root file system; without one it lives in
    // /var/runtime alone.
    {.iWriter = WRITER_PACKAGE, .ulFlashKind = FLASH_KIND_NAND, .eRootfs = ROOTFS_NONE,
     .eRole = ROLE_CONFIG,
     .eAction = ACTION_CLEAN_RUNTIME, .pszApplets = WRITER_UPDATER_TOOL, .eTool = TOOL_NONE,
     .bScrub = false, .iMark = WRITE_MARK_NONE, .bSyncMmap = false},
    {.iWriter = WRITER_PACKAGE, .ulFlashKind = FLASH_KIND_NAND, .eRootfs = ROOTFS_ANY,
     .eRole = ROLE_CONFIG,
     .eAction = ACTION_ERASE, .pszApplets = WRITER_UPDATER_TOOL, .eTool = TOOL_NONE,
     .bScrub = false, .iMark = WRITE_MARK_NONE, .bSyncMmap = false},
    // Boards that boot without a known root file system take their boot
    // loader through its own tool and the tv configuration as a UBI volume.
    {.iWriter = WRITER_PACKAGE, .ulFlashKind = FLASH_KIND_NAND, .eRootfs = ROOTFS_NONE,
     .eRole = ROLE_UBOOT,
     .eAction = ACTION_WRITE, .pszApplets = WRITER_UPDATER_TOOL, .eTool = TOOL_NANDWRITE_MBOOT,
     .bScrub = true, .iMark = WRITE_MARK_BOOTLOAD, .bSyncMmap = false},
    {.iWriter = WRITER_PACKAGE, .ulFlashKind = FLASH_KIND_NAND, .eRootfs = ROOTFS_NONE,
     .eRole = ROLE_TVCONFIG,
     .eAction = ACTION_WRITE, .pszApplets = WRITER_UPDATER_TOOL, .eTool = TOOL_UBIUPDATEVOL,
     .bScrub = true, .iMark = WRITE_MARK_BOOTLOAD, .bSyncMmap = true},
    {.iWriter = WRITER_PACKAGE, .ulFlashKind = FLASH_KIND_NAND, .eRootfs = ROOTFS_YAFFS2,
     .eRole = ROLE_FILESYSTEM,
     .eAction = ACTION_WRITE, .pszApplets = WRITER_UPDATER_TOOL, .eTool = TOOL_NANDWRITE_OOB,
     .bScrub = true, .iMark = WRITE_MARK_PROGRAM, .bSyncMmap = false},
    {.iWriter = WRITER_PACKAGE, .ulFlashKind = FLASH_KIND_NAND, .eRootfs = ROOTFS_ANY,
     .eRole = ROLE_ANY,
     .eAction = ACTION_WRITE, .pszApplets = WRITER_UPDATER_TOOL, .eTool = TOOL_NANDWRITE_PLAIN,
     .bScrub = true, .iMark = WRITE_MARK_NONE, .bSyncMmap = false},
    // The image writer: the device's own tools, whatever the root file
    // system, the image written to its partition's own device.
    {.iWriter = WRITER_IMAGE, .ulFlashKind = FLASH_KIND_NOR, .eRootfs = ROOTFS_ANY,
     .eRole = ROLE_CONFIG,
     .eAction = ACTION_ERASE, .pszApplets = WRITER_DEVICE_TOOL, .eTool = TOOL_NONE,
     .bScrub = false, .iMark = WRITE_MARK_NONE, .bSyncMmap = false},
    {.iWriter = WRITER_IMAGE, .ulFlashKind = FLASH_KIND_NOR, .eRootfs = ROOTFS_ANY,
     .eRole = ROLE_ANY,
     .eAction = ACTION_WRITE, .pszApplets = WRITER_DEVICE_TOOL, .eTool = TOOL_FLASHCP_DEVICE,
     .bScrub = false, .iMark = WRITE_MARK_NONE, .bSyncMmap = false},
    {.iWriter = WRITER_IMAGE, .ulFlashKind = FLASH_KIND_NAND, .eRootfs = ROOTFS_ANY,
     .eRole = ROLE_CONFIG,
     .eAction = ACTION_ERASE, .pszApplets = WRITER_DEVICE_TOOL, .eTool = TOOL_NONE,
     .bScrub = false, .iMark = WRITE_MARK_NONE, .bSyncMmap = false},
    {.iWriter = WRITER_IMAGE, .ulFlashKind = FLASH_KIND_NAND, .eRootfs = ROOTFS_ANY,
     .eRole = ROLE_FILESYSTEM,
     .eAction = ACTION_WRITE, .pszApplets = WRITER_DEVICE_TOOL, .eTool = TOOL_NANDWRITE_OOB,
     .bScrub = false, .iMark = WRITE_MARK_PROGRAM, .bSyncMmap = false},
    {.iWriter = WRITER_IMAGE, .ulFlashKind = FLASH_KIND_NAND, .eRootfs = ROOTFS_ANY,
     .eRole = ROLE_ANY,
     .eAction = ACTION_WRITE, .pszApplets = WRITER_DEVICE_TOOL, .eTool = TOOL_NANDWRITE_PLAIN,
     .bScrub = false, .iMark = WRITE_MARK_NONE, .bSyncMmap = false},
};

// Every writer and flash kind ends in a row for every write left, so that
// each request finds its rule; a writing row names a tool.
constexpr bool RulesComplete()
{
    for (int iWriter : {WRITER_PACKAGE, WRITER_IMAGE}) {
        for (uint32_t ulKind : {uint32_t{FLASH_KIND_NOR}, uint32_t{FLASH_KIND_NAND}}) {
            bool bLast = false;
            for (const WriteRule &stRule : g_astWriteRules) {
                bLast = bLast || (stRule.iWriter == iWriter && stRule.ulFlashKind == ulKind &&
                                  stRule.eRootfs == ROOTFS_ANY && stRule.eRole == ROLE_ANY);
            }
            if (!bLast) {
                return false;
            }
        }
    }
    for (const WriteRule &stRule : g_astWriteRules) {
        if ((stRule.eAction == ACTION_WRITE) != (stRule.eTool != TOOL_NONE)) {
            return false;
        }
    }
    return true;
}
static_assert(RulesComplete(), "each writer and flash kind has a rule for every write");

// An absent profile device never matches.
bool IsDevice(const FlashProfile *pstProfile, int iPair, const char *pszDevice)
{
    // Without a profile no partition is special, so on NAND everything is planned as a plain
    // image.
    if (pstProfile == nullptr) {
        return false;
    }
    const char *pszProfileDevice = pstProfile->Slots[iPair].Device;
    return pszProfileDevice != nullptr && strcmp(pszProfileDevice, pszDevice) == 0;
}

bool Plays(DeviceRole eRole, const FlashWriteRequest *pstReq)
{
    const FlashProfile *pstProfile = pstReq->pstProfile;
    const char *pszDevice = pstReq->pszDevice;
    switch (eRole) {
    case ROLE_CONFIG:
        return IsDevice(pstProfile, PAIR_CONFIG, pszDevice);
    case ROLE_UBOOT:
        return IsDevice(pstProfile, PAIR_UBOOT, pszDevice);
    case ROLE_TVCONFIG:
        return IsDevice(pstProfile, PAIR_TVCONFIG, pszDevice);
    case ROLE_FILESYSTEM:
        return IsDevice(pstProfile, PAIR_PROGRAM, pszDevice) ||
               IsDevice(pstProfile, PAIR_ACTIVEX, pszDevice);
    case ROLE_ANY:
        break;
    }
    return true;
}

bool Runs(RootfsRule eRootfs, const RootfsState &stRootfs)
{
    switch (eRootfs) {
    case ROOTFS_NONE:
        return !stRootfs.bYaffs2 && !stRootfs.bJffs2 && !stRootfs.bSquashfs;
    case ROOTFS_YAFFS2:
        return stRootfs.bYaffs2;
    case ROOTFS_ANY:
        break;
    }
    return true;
}

// The board's flash kind as the rules know it: NOR, or written as NAND
// (also without a board).
uint32_t RuleFlashKind(const FlashProfile *pstProfile)
{
    return pstProfile != nullptr && pstProfile->FlashKind == FLASH_KIND_NOR
               ? static_cast<uint32_t>(FLASH_KIND_NOR)
               : static_cast<uint32_t>(FLASH_KIND_NAND);
}

const WriteRule *FindRule(int iWriter, const FlashWriteRequest *pstReq, const RootfsState &stRootfs)
{
    const uint32_t ulKind = RuleFlashKind(pstReq->pstProfile);
    for (const WriteRule &stRule : g_astWriteRules) {
        if (stRule.iWriter == iWriter && stRule.ulFlashKind == ulKind &&
            Runs(stRule.eRootfs, stRootfs) && Plays(stRule.eRole, pstReq)) {
            return &stRule;
        }
    }
    return nullptr;
}

// The commands of a rule for a request.
void PlanFrom(const WriteRule &stRule, const FlashWriteRequest *pstReq, WritePlan *pstPlan)
{
    if (stRule.eAction == ACTION_CLEAN_RUNTIME) {
        pstPlan->bCleanRuntime = true;
        return;
    }
    // A range of no bytes has nothing to write: flashcp would take the whole
    // source file for it (the package, copied over the chip from its first
    // byte), and on NAND the erase would blank the partition for nothing.
    if (stRule.eAction == ACTION_WRITE && pstReq->ulLength == 0) {
        pstPlan->bNoData = true;
        return;
    }
    // A NOR tool erases as it writes, so its one command is what is tried;
    // on NAND the partition is erased once before the write.
    const bool bNor = stRule.ulFlashKind == FLASH_KIND_NOR;
    pstPlan->bNor = bNor;
    if (!bNor) {
        pstPlan->bHasErase = true;
        BuildErase(&pstPlan->stErase, stRule.pszApplets, pstReq->pszDevice);
    }
    if (stRule.eAction == ACTION_ERASE) {
        if (bNor) {
            pstPlan->bHasWrite = true;
            BuildErase(&pstPlan->stWrite, stRule.pszApplets, pstReq->pszDevice);
        }
        return;
    }
    const ToolRow &stTool = g_astTools[stRule.eTool];
    pstPlan->bHasWrite = true;
    stTool.pfnBuild(&pstPlan->stWrite, stRule.pszApplets, pstReq);
    pstPlan->iVerify = stTool.iVerify;
    pstPlan->pszVerifyDevice =
        stTool.pszVerifyDevice != nullptr ? stTool.pszVerifyDevice : pstReq->pszDevice;
    pstPlan->ulVerifyOffset = stTool.bAtFlashOffset ? pstReq->ulFlashOffset : 0;
    pstPlan->bOnChip = stTool.bOnChip;
    pstPlan->bHasScrub = stRule.bScrub;
    if (stRule.bScrub) {
        BuildErase(&pstPlan->stScrub, stRule.pszApplets, pstReq->pszDevice);
    }
    pstPlan->iMark = stRule.iMark;
    pstPlan->bSyncMmap = stRule.bSyncMmap;
}

int NoPartition(Failure *pstFailure)
{
    return failure::Fail(pstFailure, -1, "the board's partition map has no partition for it");
}

// The map's name field may fill its whole size, with no end mark.
struct PartitionName {
    char sz[PARTITION_NAME_SIZE + 1];
};

PartitionName NameOf(const PartitionEntry *pstPart)
{
    PartitionName stName = {};
    (void)text::Format(stName.sz, sizeof(stName.sz), "%.*s",
                       static_cast<int>(sizeof(pstPart->Name)), pstPart->Name);
    return stName;
}

// Whether what the plan puts into flash lies inside the partition: the
// chip's bytes ulVerifyOffset .. +ulLength on NOR, else that many bytes
// from the partition's (or its volume's) start.
int CheckLanding(const FlashWriteRequest *pstReq, const WritePlan &stPlan, Failure *pstFailure)
{
    const PartitionEntry *pstPart = pstReq->pstPart;
    if (pstPart == nullptr || pstPart->Size == 0) {
        return NoPartition(pstFailure);
    }
    const uint64_t ullEnd = uint64_t{stPlan.ulVerifyOffset} + pstReq->ulLength;
    if (stPlan.bOnChip) {
        const uint64_t ullPartEnd = uint64_t{pstPart->Offset} + pstPart->Size;
        if (stPlan.ulVerifyOffset < pstPart->Offset || ullEnd > ullPartEnd) {
            const PartitionName stName = NameOf(pstPart);
            return failure::FailOn(pstFailure, -1, stName.sz,
                                   "flash range 0x%08" PRIx64 "-0x%08" PRIx64
                                   " lies outside partition %s (0x%08" PRIx64 "-0x%08" PRIx64 ")",
                                   uint64_t{stPlan.ulVerifyOffset}, ullEnd, stName.sz,
                                   uint64_t{pstPart->Offset}, ullPartEnd);
        }
        return 0;
    }
    if (ullEnd > pstPart->Size) {
        const PartitionName stName = NameOf(pstPart);
        return failure::FailOn(pstFailure, -1, stName.sz,
                               "%" PRIu64 " bytes do not fit partition %s (%" PRIu32 " bytes)",
                               ullEnd, stName.sz, pstPart->Size);
    }
    return 0;
}

// One root file system of each kind the rules tell apart: none known, and
// each probe alone (a rule that asks for two at once adds their pair here).
constexpr RootfsState g_astRootfsKinds[] = {
    {.bYaffs2 = false, .bJffs2 = false, .bSquashfs = false},
    {.bYaffs2 = true, .bJffs2 = false, .bSquashfs = false},
    {.bYaffs2 = false, .bJffs2 = true, .bSquashfs = false},
    {.bYaffs2 = false, .bJffs2 = false, .bSquashfs = true},
};

constexpr size_t ROOTFS_KINDS = sizeof(g_astRootfsKinds) / sizeof(g_astRootfsKinds[0]);

// The plans of a request under each root file system the rules tell apart,
// as the checks before a write judge it. The file only names the tools'
// source, and a device the board lacks plays no role (its write fails when
// it is made): where the range lands depends on neither. 0, or -1 when a
// plan cannot be made.
int PlanEach(int iWriter, const FlashWriteRequest *pstReq, FlashWriteRequest *pstJudged,
             WritePlan (&astPlans)[ROOTFS_KINDS])
{
    *pstJudged = *pstReq;
    if (pstJudged->pszFile == nullptr) {
        pstJudged->pszFile = "";
    }
    if (pstJudged->pszDevice == nullptr) {
        pstJudged->pszDevice = "";
    }
    for (size_t i = 0; i < ROOTFS_KINDS; ++i) {
        if (flash::PlanWrite(iWriter, pstJudged, &g_astRootfsKinds[i], &astPlans[i]) != 0) {
            return -1;
        }
    }
    return 0;
}

} // namespace

int flash::WriteEffect(int iWriter, const FlashWriteRequest *pstReq)
{
    FlashWriteRequest stReq;
    WritePlan astPlans[ROOTFS_KINDS];
    // A write that cannot be planned counts as one that lands: the fit
    // check then refuses it instead of passing it by.
    if (PlanEach(iWriter, pstReq, &stReq, astPlans) != 0) {
        return WRITE_LANDS;
    }
    int iEffect = WRITE_NOTHING;
    for (const WritePlan &stPlan : astPlans) {
        const int iThis = stPlan.bNoData                   ? WRITE_NOTHING
                          : stPlan.iVerify != VERIFY_NONE ? WRITE_LANDS
                                                          : WRITE_ERASE_ONLY;
        iEffect = iThis > iEffect ? iThis : iEffect;
    }
    return iEffect;
}

int flash::CheckWriteFits(int iWriter, const FlashWriteRequest *pstReq, Failure *pstFailure)
{
    FlashWriteRequest stReq;
    WritePlan astPlans[ROOTFS_KINDS];
    if (PlanEach(iWriter, pstReq, &stReq, astPlans) != 0) {
        return failure::Fail(pstFailure, -1, "the write cannot be planned");
    }
    for (const WritePlan &stPlan : astPlans) {
        if (!stPlan.bNoData && stPlan.iVerify != VERIFY_NONE &&
            CheckLanding(&stReq, stPlan, pstFailure) != 0) {
            return -1;
        }
    }
    return 0;
}

int flash::PlanWrite(int iWriter, const FlashWriteRequest *pstReq, const RootfsState *pstRootfs,
                     WritePlan *pstPlan)
{
    if (pstReq == nullptr || pstPlan == nullptr || pstReq->pszDevice == nullptr ||
        pstReq->pszFile == nullptr) {
        return -1;
    }
    const RootfsState stNone = {false, false, false};
    const WriteRule *pstRule = FindRule(iWriter, pstReq, pstRootfs != nullptr ? *pstRootfs : stNone);
    if (pstRule == nullptr) {
        return -1;
    }
    PlanFrom(*pstRule, pstReq, pstPlan);
    return 0;
}
