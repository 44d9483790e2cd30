#pragma once

// The report of a run as data: what the command printed and returned, what
// it left in the status files, the update log and /tmp, how each partition
// changed (CRC before and after, erases and writes from the flash
// emulator's op log, flash rule violations), the reboot request, the
// platform tools' records, the NVRAM writes and the stop of the device's
// applications. GatherReport reads it from the run's files; the two
// renderers turn it into the JSON report (the tests' oracle) and the
// human-readable summary.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "devsim.h"

namespace devsim {

// A text the run may or may not have left (a file, a line of a log).
struct OptionalText {
    bool Present = false;
    std::string Text;
};

struct CommandEnd {
    bool Ran = false;     // init saw the command end
    bool Exited = false;  // by exit (else by a signal)
    int Status = -1;
    int Signal = -1;
    int Code = 125;  // devsim's exit code: the command's, 124 after a timeout, 125 when it did not run
    bool TimedOut = false;
    bool Interrupted = false;
};

// The numbers that init's log carries (board milliseconds, process ids) stay
// the text it wrote: the report shows them as they were logged.
struct RebootSignal {
    std::string Kind;  // reboot, halt or poweroff
    std::string Ms;
    std::string Pid;
    std::string By;
};

struct RebootReport {
    bool Requested = false;  // SIGTERM to init or the reboot tool
    std::vector<RebootSignal> Signals;
    bool CommandSpared = false;  // the command asked itself and was left to end
    std::string ResetHook;    // what was written to /proc/rmc/test
    bool TmpReboot = false;   // /tmp/reboot was run
};

struct FaultEvent {
    std::string Ms;
    std::string Line;    // "KIND DETAIL" as logged
    std::string Kind;
    std::string Detail;
};

struct AppReport {
    std::string Name;
    std::string Pid;
    std::string End;    // how it ended ("exit 0", "caught signal 15"), "" while it runs
    std::string Phase;  // when: run (while the command ran), reboot or end

    bool Stopped() const { return Phase == "run"; }
};

// One record of a platform tool, as the tool wrote it, with the members the
// summary names.
struct ToolRecord {
    std::string Json;
    std::string Tool;
    std::string Status;
    std::string Error;
    int64_t Ms = -1;     // when it began and ended (ms of the run), -1: not told
    int64_t EndMs = -1;
};

// A run of the updater's own flashcp or flash_eraseall (ms of the run).
struct AppletRun {
    int64_t Ms = 0;
    int64_t EndMs = 0;
    std::string Name;
    std::string Args;
};

// One erase or write of the chip, from the flash emulator's op log.
struct FlashOp {
    std::string Kind;  // erase or write
    uint64_t Offset = 0;  // of the chip
    uint64_t Length = 0;
};

struct ChipReport {
    std::string Name;
    OptionalText File;  // left out when the state is removed
    uint64_t Size = 0;
    uint64_t EraseSize = 0;
    uint64_t WriteSize = 0;
    uint32_t CrcBefore = 0;
    uint32_t CrcAfter = 0;
};

struct Violation {
    std::string Chip;
    uint64_t Offset = 0;  // of the chip; of the partition in PartitionReport
    std::string Text;
};

struct PartitionReport {
    Partition Part;
    uint32_t CrcBefore = 0;
    uint32_t CrcAfter = 0;
    uint64_t Erases = 0;
    uint64_t ErasedBytes = 0;
    uint64_t Writes = 0;
    uint64_t WrittenBytes = 0;
    uint64_t Unlocks = 0;
    std::vector<Violation> Violations;

    bool Changed() const { return CrcBefore != CrcAfter; }
};

struct LeftOutPartition {
    Partition Part;
    std::string Reason;
};

struct NvramWrite {
    std::string Name;
    std::string Value;
};

struct TmpEntry {
    std::string Path;
    std::string Type;  // file, dir or link
    std::string Target;
    int64_t Size = 0;
};

// One partition the boot needs, as the boot check found it: old (as before
// the run), new (rewritten whole), broken; Detail says why it is broken.
struct BootPart {
    std::string Role;  // u-boot, kernel, rootfs, slave ...
    std::string Dev;
    std::string State;
    std::string Detail;
};

// What the boot loader would do after the run (--boot): boot the new or the
// old firmware, enter recovery (the update flag is set), or fail.
struct BootReport {
    bool Checked = false;
    std::string Verdict;  // new, old, recovery, fail
    std::string Reason;
    std::string EnvCopy;  // the copy the boot loader reads, "" for none valid
    bool Flag = false;    // upgrade_available=1 there
    std::string UpdateState;
    std::vector<BootPart> Parts;
};

struct Report {
    // The board and the command.
    int Board = 0;
    bool HasChip = false;  // false on the disk board: no raw flash
    bool Nand = false;
    std::string Rootfs;
    std::string BoardType;
    std::string UbootRev;
    std::string Cmdline;
    std::string Update;
    std::vector<std::string> Command;
    CommandEnd End;
    double Seconds = 0;
    double TimeScale = 1;
    double Timeout = 0;
    OptionalText SetupStatus;
    OptionalText SetupOutput;
    std::string Console;
    std::string Stdout;
    std::string Stderr;

    // Logs and status files.
    OptionalText UpdateLog;
    OptionalText UpdateRecord;
    OptionalText UpdateRate;
    OptionalText DownloadStat;
    std::vector<Snapshot> RateHistory;
    std::vector<Snapshot> DownloadHistory;

    // Flash.
    ChipReport Chip;  // when HasChip
    std::vector<PartitionReport> Partitions;
    std::vector<LeftOutPartition> LeftOut;
    std::vector<Violation> Violations;
    uint64_t OplogUnreadableLines = 0;
    std::vector<FlashOp> Ops;             // the chip's erases and writes, in order
    std::vector<uint32_t> BlocksBefore;   // CRC of each erase block before and after
    std::vector<uint32_t> BlocksAfter;
    std::vector<uint64_t> BadBlocks;      // chip offsets of the blocks made bad
    int64_t CommandStartMs = -1;          // the command's start and end (ms of the run)
    int64_t CommandEndMs = -1;

    // The rest of the board.
    RebootReport Reboot;
    std::vector<FaultEvent> Faults;
    bool TmpLost = false;
    std::vector<ToolRecord> Tools;
    std::vector<AppletRun> Applets;  // that ended by returning or exiting
    std::vector<NvramWrite> Nvram;
    std::vector<AppReport> Apps;
    std::vector<TmpEntry> TmpFiles;
    OptionalText StateDir;

    // The boot check (--boot).
    BootReport Boot;
};

Report GatherReport(const Options &opt, const Layout &layout, const State &state, const RunResult &run,
                    const ChipCrcs &before, const ChipCrcs &after);
// The boot check of the board as the run left it (the chip file, the
// partitions' reports and the tools' records of r; on a yaffs2 board with
// spare bytes, the root file system read back with them and extracted by
// unyaffs).
BootReport CheckBoot(const Options &opt, const Layout &layout, const State &state, const Report &r);
std::string RenderJson(const Report &report);
std::string RenderText(const Report &report);
// One self-contained HTML page: the result, the chip and partition maps,
// the time line.
std::string RenderHtml(const Report &report);

// What a run left in one erase block of the chip.
enum BlockState {
    BLOCK_UNCHANGED = 0,
    BLOCK_ERASED = 1,        // erased, nothing written since
    BLOCK_WRITTEN_NEW = 2,   // written, and it differs from before
    BLOCK_WRITTEN_OTHER = 3, // written with what it held, or changed without a write
    BLOCK_BAD = 4,
};

struct BlockInfo {
    int State = BLOCK_UNCHANGED;
    uint64_t Erases = 0;
    uint64_t Written = 0;  // bytes
};

// Every erase block of the chip, from the op log and the blocks' CRCs.
std::vector<BlockInfo> ChipBlocks(const Report &report);

// A number in a printf format of one double conversion, however long.
inline std::string FormatDouble(const char *format, double value)
{
    int n = std::snprintf(nullptr, 0, format, value);
    if (n <= 0) return std::string();
    std::vector<char> text(static_cast<size_t>(n) + 1);
    std::snprintf(text.data(), text.size(), format, value);
    return std::string(text.data(), static_cast<size_t>(n));
}

// The run's duration as both reports give it.
inline std::string SecondsText(double seconds) { return FormatDouble("%.3f", seconds); }

}  // namespace devsim
