// Choosing the tool commands of one partition write. Nothing runs here: the
// plan is decided first, then carried out by flash::RunWritePlan.

#include <cinttypes>
#include <cstring>
#include <initializer_list>

#include "base/failure.h"
#include "base/text.h"
#include "flash/partition_writer.h"

namespace {

void AddWord(FlashCommand *pstCmd, const char *pszWord)
{
    if (pstCmd->iArgc >= FLASH_CMD_MAX_ARGS) {
        return;  // cannot happen: no command of ours is that long
    }
    const char *pszSep = pstCmd->iArgc > 0 ? " " : "";
    pstCmd->ulTextLen += strlen(pszSep) + strlen(pszWord);
    // A text over the buffer stays over: the command is refused and its text
    // never shown, so no cut text is kept.
    if (pstCmd->ulTextLen <= CMD_TEXT_MAX) {
        (void)text::Append(pstCmd->szText, sizeof(pstCmd->szText), pszSep);
        (void)text::Append(pstCmd->szText, sizeof(pstCmd->szText), pszWord);
    } else {
        pstCmd->szText[0] = '\0';
    }
    pstCmd->apszArgv[pstCmd->iArgc++] = pszWord;
    pstCmd->apszArgv[pstCmd->iArgc] = nullptr;
}

void AddNumber(FlashCommand *pstCmd, uint32_t ulValue)
{
    if (pstCmd->iNumbers >= FLASH_CMD_NUMBERS) {
        return;
    }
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
    AddWords(pstCmd, {pszTool, "flashcp", "-g"});
    AddNumber(pstCmd, pstReq->ulFileOffset);
    AddWord(pstCmd, "-l");
    AddNumber(pstCmd, pstReq->ulLength);
    AddWord(pstCmd, "-o");
    AddNumber(pstCmd, pstReq->ulFlashOffset);
    AddWords(pstCmd, {pstReq->pszFile, pszTarget});
}

// nandwrite_mboot -g OFF -l LEN -m FILE
void BuildBootWrite(FlashCommand *pstCmd, const FlashWriteRequest *pstReq)
{
    AddWords(pstCmd, {WRITER_NANDWRITE_MBOOT, "-g"});
    AddNumber(pstCmd, pstReq->ulFileOffset);
    AddWord(pstCmd, "-l");
    AddNumber(pstCmd, pstReq->ulLength);
    AddWords(pstCmd, {"-m", pstReq->pszFile});
}

// ubiupdatevol /dev/ubi0_0 --skip OFF -s LEN FILE
void BuildUbiWrite(FlashCommand *pstCmd, const FlashWriteRequest *pstReq)
{
    AddWords(pstCmd, {WRITER_UBIUPDATEVOL, WRITER_UBI_VOLUME, "--skip"});
    AddNumber(pstCmd, pstReq->ulFileOffset);
    AddWord(pstCmd, "-s");
    AddNumber(pstCmd, pstReq->ulLength);
    AddWord(pstCmd, pstReq->pszFile);
}

// nandwrite -o|-p DEVICE -g OFF -l LEN -m FILE: -o for the program and web
// file systems, -p for plain images.
void BuildNandWrite(FlashCommand *pstCmd, const char *pszMode, const FlashWriteRequest *pstReq)
{
    AddWords(pstCmd, {WRITER_NANDWRITE, pszMode, pstReq->pszDevice, "-g"});
    AddNumber(pstCmd, pstReq->ulFileOffset);
    AddWord(pstCmd, "-l");
    AddNumber(pstCmd, pstReq->ulLength);
    AddWords(pstCmd, {"-m", pstReq->pszFile});
}

// How the write is read back afterwards.
void SetVerify(WritePlan *pstPlan, int iKind, const char *pszDevice, uint32_t ulOffset)
{
    pstPlan->iVerify = iKind;
    pstPlan->pszVerifyDevice = pszDevice;
    pstPlan->ulVerifyOffset = ulOffset;
}

// A range of no bytes has nothing to write: flashcp would take the whole
// source file for it (the package, copied over the chip from its first
// byte), and on NAND the erase would blank the partition for nothing.
bool NoData(const FlashWriteRequest *pstReq, WritePlan *pstPlan)
{
    pstPlan->bNoData = pstReq->ulLength == 0;
    return pstPlan->bNoData;
}

// An absent profile device never matches.
bool IsDevice(const FlashProfile *pstProfile, int iPair, const char *pszDevice)
{
    if (pstProfile == nullptr) {
        return false;
    }
    const char *pszProfileDevice = pstProfile->Slots[iPair].Device;
    return pszProfileDevice != nullptr && strcmp(pszProfileDevice, pszDevice) == 0;
}

// The board's flash kind: NOR, or written as NAND (also without a board).
bool IsNor(const FlashWriteRequest *pstReq)
{
    return pstReq->pstProfile != nullptr && pstReq->pstProfile->FlashKind == FLASH_KIND_NOR;
}

void PlanPackage(const FlashWriteRequest *pstReq, const RootfsState *pstRootfs, WritePlan *pstPlan)
{
    const FlashProfile *pstProfile = pstReq->pstProfile;
    const char *pszDevice = pstReq->pszDevice;
    bool bKnownRootfs = pstRootfs->bYaffs2 || pstRootfs->bJffs2 || pstRootfs->bSquashfs;
    bool bConfig = IsDevice(pstProfile, PAIR_CONFIG, pszDevice);
    bool bUboot = IsDevice(pstProfile, PAIR_UBOOT, pszDevice);
    bool bTvconfig = IsDevice(pstProfile, PAIR_TVCONFIG, pszDevice);
    bool bProgram = pstRootfs->bYaffs2 && (IsDevice(pstProfile, PAIR_PROGRAM, pszDevice) ||
                                           IsDevice(pstProfile, PAIR_ACTIVEX, pszDevice));
    bool bBoot = !bKnownRootfs && (bUboot || bTvconfig);

    if (IsNor(pstReq)) {
        if (bConfig) {
            pstPlan->bNor = true;
            pstPlan->bHasWrite = true;
            BuildErase(&pstPlan->stWrite, WRITER_UPDATER_TOOL, pszDevice);
        } else if (!NoData(pstReq, pstPlan)) {
            pstPlan->bNor = true;
            pstPlan->bHasWrite = true;
            BuildNorWrite(&pstPlan->stWrite, WRITER_UPDATER_TOOL, pstReq, WRITER_NOR_CHIP);
            SetVerify(pstPlan, VERIFY_NOR, WRITER_NOR_CHIP, pstReq->ulFlashOffset);
            pstPlan->bHasScrub = true;
            BuildErase(&pstPlan->stScrub, WRITER_UPDATER_TOOL, pszDevice);
        }
        return;
    }

    if (bConfig && !bKnownRootfs) {
        pstPlan->bCleanRuntime = true;
        return;
    }
    if (!bConfig && NoData(pstReq, pstPlan)) {
        return;
    }
    pstPlan->bHasErase = true;
    BuildErase(&pstPlan->stErase, WRITER_UPDATER_TOOL, pszDevice);
    pstPlan->bHasScrub = !bConfig;
    BuildErase(&pstPlan->stScrub, WRITER_UPDATER_TOOL, pszDevice);
    if (bConfig) {
        return;
    }
    pstPlan->bHasWrite = true;
    if (bBoot) {
        if (bUboot) {
            // The boot loader tool writes the u-boot partition like
            // nandwrite does.
            BuildBootWrite(&pstPlan->stWrite, pstReq);
            SetVerify(pstPlan, VERIFY_NAND, pszDevice, 0);
        } else {
            BuildUbiWrite(&pstPlan->stWrite, pstReq);
            SetVerify(pstPlan, VERIFY_VOLUME, WRITER_UBI_VOLUME, 0);
        }
        pstPlan->iMark = WRITE_MARK_BOOTLOAD;
    } else if (bProgram) {
        BuildNandWrite(&pstPlan->stWrite, "-o", pstReq);
        SetVerify(pstPlan, VERIFY_NAND_OOB, pszDevice, 0);
        pstPlan->iMark = WRITE_MARK_PROGRAM;
    } else {
        BuildNandWrite(&pstPlan->stWrite, "-p", pstReq);
        SetVerify(pstPlan, VERIFY_NAND, pszDevice, 0);
    }
    pstPlan->bSyncMmap = !bKnownRootfs && bTvconfig;
}

void PlanImage(const FlashWriteRequest *pstReq, WritePlan *pstPlan)
{
    const FlashProfile *pstProfile = pstReq->pstProfile;
    const char *pszDevice = pstReq->pszDevice;
    bool bConfig = IsDevice(pstProfile, PAIR_CONFIG, pszDevice);
    bool bProgram = IsDevice(pstProfile, PAIR_PROGRAM, pszDevice) ||
                    IsDevice(pstProfile, PAIR_ACTIVEX, pszDevice);

    if (IsNor(pstReq)) {
        if (bConfig) {
            pstPlan->bNor = true;
            pstPlan->bHasWrite = true;
            BuildErase(&pstPlan->stWrite, WRITER_DEVICE_TOOL, pszDevice);
        } else if (!NoData(pstReq, pstPlan)) {
            pstPlan->bNor = true;
            pstPlan->bHasWrite = true;
            BuildNorWrite(&pstPlan->stWrite, WRITER_DEVICE_TOOL, pstReq, pszDevice);
            SetVerify(pstPlan, VERIFY_NOR, pszDevice, pstReq->ulFlashOffset);
        }
        return;
    }

    if (!bConfig && NoData(pstReq, pstPlan)) {
        return;
    }
    pstPlan->bHasErase = true;
    BuildErase(&pstPlan->stErase, WRITER_DEVICE_TOOL, pszDevice);
    if (bConfig) {
        return;
    }
    pstPlan->bHasWrite = true;
    if (bProgram) {
        BuildNandWrite(&pstPlan->stWrite, "-o", pstReq);
        SetVerify(pstPlan, VERIFY_NAND_OOB, pszDevice, 0);
        pstPlan->iMark = WRITE_MARK_PROGRAM;
    } else {
        BuildNandWrite(&pstPlan->stWrite, "-p", pstReq);
        SetVerify(pstPlan, VERIFY_NAND, pszDevice, 0);
    }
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

} // namespace

int flash::CheckRange(const PartitionEntry *pstPart, uint32_t ulFlashKind, uint32_t ulLength,
                      uint32_t ulFlashOffset, Failure *pstFailure)
{
    if (pstPart == nullptr || pstPart->Size == 0) {
        return NoPartition(pstFailure);
    }
    const uint64_t ullPartEnd = uint64_t{pstPart->Offset} + pstPart->Size;
    if (ulFlashKind == FLASH_KIND_NOR) {
        const uint64_t ullEnd = uint64_t{ulFlashOffset} + ulLength;
        if (ulFlashOffset < pstPart->Offset || ullEnd > ullPartEnd) {
            const PartitionName stName = NameOf(pstPart);
            return failure::FailOn(pstFailure, -1, stName.sz,
                                   "flash range 0x%08" PRIx64 "-0x%08" PRIx64
                                   " lies outside partition %s (0x%08" PRIx64 "-0x%08" PRIx64 ")",
                                   uint64_t{ulFlashOffset}, ullEnd, stName.sz,
                                   uint64_t{pstPart->Offset}, ullPartEnd);
        }
        return 0;
    }
    return flash::CheckSize(pstPart, ulLength, pstFailure);
}

int flash::CheckSize(const PartitionEntry *pstPart, uint32_t ulLength, Failure *pstFailure)
{
    if (pstPart == nullptr || pstPart->Size == 0) {
        return NoPartition(pstFailure);
    }
    if (ulLength > pstPart->Size) {
        const PartitionName stName = NameOf(pstPart);
        return failure::FailOn(pstFailure, -1, stName.sz,
                               "%" PRIu32 " bytes do not fit partition %s (%" PRIu32 " bytes)",
                               ulLength, stName.sz, pstPart->Size);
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
    if (iWriter == WRITER_IMAGE) {
        PlanImage(pstReq, pstPlan);
        return 0;
    }
    RootfsState stNone = {false, false, false};
    PlanPackage(pstReq, pstRootfs != nullptr ? pstRootfs : &stNone, pstPlan);
    return 0;
}
