#pragma once

#include <cstddef>
#include <cstdint>

#include "base/cmd_runner.h"
#include "base/failure.h"
#include "flash/board_profile.h"
#include "package/package_format.h"

// Partition writers: every byte that goes into flash passes through here.
// The tools run as child programs on argument vectors built here, so a path
// from the caller always reaches the tool as one argument, blanks and all.

enum {
    WRITE_ATTEMPTS = 10,       // tries of every write (and of the NOR config erase)
    WRITE_RETRY_SECONDS = 1,   // wait between two tries
    FLASH_CMD_MAX_ARGS = 12,   // the longest tool command has 10 words
    FLASH_CMD_NUMBERS = 3,     // file offset, length, flash offset
    FLASH_NUMBER_SIZE = 12,    // an unsigned 32-bit number in decimal
};

// Programs and fixed arguments of the flash tools.
#define WRITER_UPDATER_TOOL "/tmp/busybox"   // the package's or this program's applets
#define WRITER_DEVICE_TOOL "/bin/busybox"    // the device's own multi-call binary
#define WRITER_NANDWRITE "/usr/sbin/nandwrite"
#define WRITER_NANDWRITE_MBOOT "/usr/sbin/nandwrite_mboot"
#define WRITER_UBIUPDATEVOL "/usr/sbin/ubiupdatevol"
#define WRITER_UBI_VOLUME "/dev/ubi0_0"
#define WRITER_NOR_CHIP "/dev/mtd0"           // the package writer addresses the whole NOR chip
#define WRITER_RUNTIME_CLEAN "rm -rf /var/runtime/*"

// The NVRAM driver and its "store one named value" request.
#define NVRAM_DEVICE_PATH "/dev/hal_nvram"
enum : unsigned long { NVRAM_REQ_SET_ENV = 0x40615 };
enum { NVRAM_NAME_SIZE = 64, NVRAM_VALUE_SIZE = 1024 };

// One record handed to the NVRAM driver; both texts zero-padded.
struct NVRAM_ENV_S {
    char szName[NVRAM_NAME_SIZE];
    char szValue[NVRAM_VALUE_SIZE];
};

// What a planned write does to flash (flash::WriteEffect).
enum WriteEffectKind {
    WRITE_NOTHING = 0,
    WRITE_ERASE_ONLY = 1,
    WRITE_LANDS = 2,
};

// Which writer plans a write: the package writer, or the single-image writer
// of the diagnostic run.
enum WriterKind {
    WRITER_PACKAGE = 0,
    WRITER_IMAGE = 1,
};

// Root file system the kernel was started with. The three probes are
// independent, so more than one can be set.
struct RootfsState {
    bool bYaffs2;
    bool bJffs2;
    bool bSquashfs;
};

// One partition write, as every caller describes it: the install's passes,
// the single image, the slave images, the final read-back and the checks
// before the first write. The board's profile says the flash kind and which
// device plays which role; pstPart is the device's entry of the board's
// partition map (null: the map has none), which the range must fit.
// pstDigest is what the package's CRC check read of the range; without one
// (a forced run, a single image) the writer takes the range's digest itself
// before it writes.
struct FlashWriteRequest {
    const FlashProfile *pstProfile;
    const char *pszDevice;
    const PartitionEntry *pstPart;
    const char *pszFile;
    uint32_t ulFileOffset;
    uint32_t ulLength;
    uint32_t ulFlashOffset;
    const RangeDigest *pstDigest;
};

// One tool command: its argument vector, ready for FUNC_ExecArgv, and the
// same words joined by single blanks for the report. The vector points into
// the record itself (the numbers) and at the request's texts, so a command is
// built in place and never copied.
struct FlashCommand {
    FlashCommand() = default;
    FlashCommand(const FlashCommand &) = delete;
    FlashCommand &operator=(const FlashCommand &) = delete;

    int iArgc = 0;
    const char *apszArgv[FLASH_CMD_MAX_ARGS + 1] = {};
    char aszNumber[FLASH_CMD_NUMBERS][FLASH_NUMBER_SIZE] = {};
    int iNumbers = 0;
    // The report text, and its full length. A command whose text does not
    // fit in the command buffer is refused like a command over the runner's
    // limits: every attempt of it fails, and a NAND write that long is
    // refused before its erase.
    char szText[CMD_TEXT_MAX + 1] = {};
    size_t ulTextLen = 0;
};

enum WriteMark {
    WRITE_MARK_NONE = 0,
    WRITE_MARK_BOOTLOAD = 1,  // console "MTD_BOOTLOAD"
    WRITE_MARK_PROGRAM = 2,   // console "MTD_PROGRAM"
};

// How a write is read back from flash after each attempt the tool reports
// as a success; a range that does not read back as the package had it is a
// failed attempt.
enum VerifyKind {
    VERIFY_NONE = 0,
    VERIFY_NOR = 1,      // the range at its flash offset of the device
    VERIFY_NAND = 2,     // from the device's start, skipping bad blocks as the NAND tools do
    VERIFY_NAND_OOB = 3, // the same for an image that carries out-of-band data after
                         // every page (nandwrite -o): the data bytes are compared
    VERIFY_VOLUME = 4,   // a UBI volume: from its start, as the volume reads
};

// What one write does, decided before anything runs.
struct WritePlan {
    bool bNoData = false;        // an empty range: nothing runs, the partition stays
    bool bNor = false;           // NOR: stWrite alone, tried up to ten times
    bool bCleanRuntime = false;  // NAND config without a known root file system:
                                 // only clear /var/runtime, flash untouched
    bool bHasErase = false;      // NAND: stErase runs once before the write
    FlashCommand stErase;
    bool bHasWrite = false;      // the command tried up to ten times
    FlashCommand stWrite;
    // The erase of the whole partition run when the package is found
    // changed after an attempt that wrote from it: no byte the check did
    // not read stays in flash.
    bool bHasScrub = false;
    FlashCommand stScrub;
    int iMark = WRITE_MARK_NONE;
    bool bSyncMmap = false;      // after the write: NVRAM "sync_mmap" = "1"
    int iVerify = VERIFY_NONE;   // how each successful attempt is read back
    const char *pszVerifyDevice = nullptr; // the device read back
    uint32_t ulVerifyOffset = 0; // where the range starts in it (VERIFY_NOR)
    bool bOnChip = false;        // that offset counts from the chip's start (the package
                                 // writer on NOR), else from the partition's
};

// Writes the range (ulFileOffset, ulLength) of a package file at its flash
// offset into the partition of pszDevice, for the request's board, and
// reads it back after each attempt against pstDigest (the package check's
// digest of the range; null: taken from the file before the write).
[[nodiscard]] int FUNC_WritePartition(const FlashWriteRequest *pstReq);

// Writes a single image file (callers pass offset 0, its length, flash
// offset 0 and no digest: the image is compared with what it held right
// before its write) with the device's own tools.
[[nodiscard]] int FUNC_WriteImage(const FlashWriteRequest *pstReq);

// Stores one NVRAM value through /dev/hal_nvram (flash::SetNvramValue).
[[nodiscard]] int SetEnvToFlash(NVRAM_ENV_S *pstEnv);

// Unlocks the whole NOR chip at pszDevice; nothing on any other flash kind.
// Failures are reported, never returned: the run goes on.
void FUNC_UnlockFlashAt(const char *pszDevice, uint32_t ulFlashKind);
// The same for /dev/mtd0 and the flash kind of pstProfile (nothing without
// a board).
void FUNC_UnlockFlash(const FlashProfile *pstProfile);

namespace flash {

// Decides the commands of one write for the given writer, the request's
// profile (whose devices are compared by text; null matches nothing, and
// writes as NAND) and root file system
// (ignored by the image writer). A write of no bytes (an empty slot of the
// package) plans nothing: the tools read a length of 0 as "the whole file"
// and the NAND erase would come first. The config partition, which is only
// erased, is planned whatever the length. Returns 0; -1 when the request
// lacks a device or file.
[[nodiscard]] int PlanWrite(int iWriter, const FlashWriteRequest *pstReq,
                            const RootfsState *pstRootfs, WritePlan *pstPlan);

// What a write of a request does, by the rule that plans it, under any
// root file system the rules tell apart: WRITE_LANDS when bytes of the file
// land in flash, else WRITE_ERASE_ONLY when it only erases (or clears
// /var/runtime), else WRITE_NOTHING (an empty range plans nothing).
[[nodiscard]] int WriteEffect(int iWriter, const FlashWriteRequest *pstReq);

// Whether the write of a request fits its partition (pstReq->pstPart),
// decided before anything is erased, by the same rule that plans the write,
// under every root file system the rules tell apart: on NOR the package
// writer addresses the whole chip at the package's FlashOffset, so
// FlashOffset .. FlashOffset + ulLength must lie inside the partition;
// every other write lands at its offset from the partition's start (NAND
// and single images at the start), so it must end within the partition's
// size. A write that lands nothing always fits. 0, or -1 with the range and
// the partition described in *pstFailure (its device: the partition's
// name).
[[nodiscard]] int CheckWriteFits(int iWriter, const FlashWriteRequest *pstReq,
                                 Failure *pstFailure);

// Runs a plan with the reports and retries of the writers. Before anything
// is erased for a range the check took a digest of, and before every
// attempt after the first (each NOR attempt erases as it writes), the
// range is read from the package again and compared with that digest: a
// package changed after its check ends the write with UPDATE_PACKAGE_CHANGED
// before the erase, and when an attempt had already written from it the
// partition is erased (stScrub). On NAND a retry
// after an attempt that left the partition no longer erased erases it again
// first, so no page is programmed twice. Returns 0 on success (also for an
// empty range, which touches nothing), -1 when every write attempt failed or
// the NAND write command cannot run (nothing is erased then), the erase
// command's result when a NAND erase (the first or a retry's) failed.
[[nodiscard]] int RunWritePlan(const FlashWriteRequest *pstReq, const WritePlan *pstPlan);

// Reads back the range a plan's write attempt has just written and compares
// it with the digest (the package CRC continued over what the flash holds
// must end where the check's did). 0 when the flash holds the range; -1,
// reported with the partition and the first differing offset, when it does
// not or cannot be read.
[[nodiscard]] int VerifyWrite(const FlashWriteRequest *pstReq, const WritePlan *pstPlan,
                              const RangeDigest *pstDigest);

// Reads back what FUNC_WritePartition with the same request wrote (the
// range as its plan lays it out in the partition, the root file system
// probed again) and compares it with the request's digest. 0 when the flash
// holds it (also for a write that puts no bytes of the package there); -1,
// reported as VerifyWrite reports it, when it does not.
[[nodiscard]] int CheckWrittenPartition(const FlashWriteRequest *pstReq);

// Reads the three root file system probes.
void ProbeRootfs(RootfsState *pstRootfs);

// Stores one NVRAM value through the driver at pszDevice. 0, or -1 after a
// console message.
[[nodiscard]] int SetNvramValue(const char *pszDevice, NVRAM_ENV_S *pstEnv);

} // namespace flash
