#pragma once

// devsim: runs a command (normally the real updater) on a simulated board.
// Shared declarations of its parts: the board layout and the sandbox.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace devsim {

// One MTD device of the simulated board: /dev/mtd<Mtd>, a window into the
// chip taken from position Position of the board's partition map.
struct Partition {
    int Mtd = 0;
    int Position = 0;
    std::string Name;
    uint64_t Offset = 0;
    uint64_t Size = 0;
    uint64_t EraseSize = 0;

    std::string Dev() const { return "/dev/mtd" + std::to_string(Mtd); }
};

struct Layout {
    int Board = 0;
    bool Nand = true;
    bool HasChip = false;      // false on the disk board: no raw flash
    std::string ChipName;      // "nand0" or "nor0"
    uint64_t ChipSize = 0;
    uint64_t EraseSize = 0;
    uint64_t WriteSize = 0;
    std::vector<Partition> Parts;  // in /dev/mtdN order
    // Map positions that cannot be presented as MTD devices (not aligned to
    // the chip's erase blocks), with the reason.
    std::vector<std::pair<Partition, std::string>> LeftOut;

    const Partition *Find(const std::string &dev) const;
    const Partition *AtPosition(int position) const;
};

struct FaultOption {
    std::string Kind;  // write-eio, short-write, erase-eio, flip-read, cut-write, cut-erase,
                       // flip-write, tamper, tamper-create
    uint64_t ChipOffset = 0;
    long Count = -1;
    int Bit = -1;
    std::string File;  // tamper: the file whose byte flips
    uint64_t At = 0;   // tamper: that byte
    std::string Trigger; // tamper-create: the path whose creation changes the file
    std::string Xor;     // tamper: hex bytes XORed in from At on instead of one bit
};

// A fault at a point of board time, counted from the command's start.
struct TimedFault {
    double BoardSeconds = 0;
    std::string Kind;  // kill-update, kill-second, power-cut, run
    std::string Command;  // run: the shell command
};

struct Options {
    int Board = 0;
    std::string Rootfs = "yaffs2";
    std::string Cmdline;  // empty: built from Rootfs
    std::string BoardType = "NVR-DEVSIM";
    std::string UbootRev = "2.58.0";
    std::string VersionFile;  // host file copied to /.version
    std::string Pub = "RXT20P01";
    std::string Inn = "DEVSIM0000000000";
    std::string Build = "2024-01-01 12:00:00";
    bool NoVersion = false;
    std::string NvramFile;
    std::vector<std::string> Absent;  // kernel files left out
    std::string ChipImage;
    int Fill = 0xff;
    std::vector<std::pair<std::string, std::string>> Flash;  // device, host file
    std::vector<std::pair<std::string, uint64_t>> Bad;       // device ("" = chip), offset
    std::vector<std::pair<std::string, FaultOption>> Faults; // device ("" = chip), fault
    bool NoBadBlocks = false;
    uint64_t WriteSize = 0;
    uint64_t OobSize = 0;  // spare bytes per NAND page the devices report
    std::vector<std::pair<std::string, long>> ToolFail;
    std::vector<std::pair<std::string, double>> ToolDelay;  // tool, board seconds per write
    bool Apps = false;
    bool TmpReboot = false;
    bool RebootKills = true;
    double RebootGrace = 1.0;  // real seconds between SIGTERM and SIGKILL
    std::vector<std::pair<std::string, std::string>> Puts;  // host file, inside path
    std::vector<std::string> Setups;
    std::string Update;
    std::string Keyring;  // host file installed as the updater's keyring; empty: none
    // Host files installed beside the keyring, by their name there (the
    // revocation list, the version floor).
    std::vector<std::pair<std::string, std::string>> BesideKeyring;
    std::string Mtdsim;
    double TimeScale = 1.0;
    std::vector<TimedFault> Timed;
    uint64_t TmpSize = 0;  // 0: /tmp is a plain directory of the state
    double Timeout = 0.0;
    std::vector<std::string> Env;
    std::vector<std::pair<std::string, std::string>> Binds;  // host, inside
    std::string StdinFile;
    bool Userns = false;
    std::string Keep;
    bool Json = false;
    std::string ReportFile;
    std::string HtmlFile;  // the run's page
    bool Quiet = false;
    bool Boot = false;  // --boot: say what the boot loader would do
    bool RawConsole = false;  // pass the console through unfolded
    std::vector<std::string> Command;
};

// Reads the command line; ends devsim with the usage text on --help (status
// 0) and on a bad option (status 125).
void ParseArgs(int argc, char **argv, Options &opt);

// Board layout from the built-in profile and partition map of the key.
bool BuildLayout(const Options &opt, Layout &layout, std::string &err);

// The state directory and everything devsim prepares in it before the run.
struct State {
    std::string Dir;
    std::string Root;      // Dir/root: the sandbox's root tree
    std::string RunDir;    // Root/run/devsim
    std::string UsrLayer;  // Dir/usr.layer: the tools laid over /usr
    std::string ChipFile;  // host path of the chip file
    bool Remove = false;   // removed after the run (no --keep)
};

bool PrepareState(const Options &opt, const Layout &layout, State &state, std::string &err);

// What the run gave, as the host saw it.
struct Snapshot {
    int64_t Ms = 0;
    bool Present = false;
    std::string Text;
};

struct RunResult {
    bool Started = false;
    bool TimedOut = false;
    bool Interrupted = false;
    std::string Console;
    std::string Stdout;
    std::string Stderr;
    std::vector<Snapshot> RateHistory;
    std::vector<Snapshot> DownloadHistory;
    double Seconds = 0.0;
    std::string Error;
};

int RunSandbox(const Options &opt, const Layout &layout, const State &state, RunResult &result);

// Sandbox process 1 (runs inside the namespaces); never returns.
[[noreturn]] void SandboxInit(const Options &opt, const Layout &layout, const State &state, int outFd, int errFd,
                              int stdinFd);

// CRC-32 of each window, for the before/after comparison.
struct ChipCrcs {
    uint32_t Chip = 0;
    std::vector<uint32_t> Parts;
    std::vector<uint32_t> Blocks;  // each erase block of the chip
};
bool ComputeCrcs(const Layout &layout, const State &state, ChipCrcs &out);

// The report of the run: devsim_report.h.

// devsim's own pieces: its tool, its preload library, the flash emulator
// and the updater. An installed devsim (PREFIX/bin/devsim, the updater
// beside it, the rest in PREFIX/libexec/update) takes the installed ones;
// one that runs from its build tree takes what the build made (pszBuilt).
// InstalledPieces: PREFIX/libexec/update of an installed devsim, else "".
const std::string &InstalledPieces();
std::string Piece(const char *pszName, const char *pszBuilt);

// Small helpers.
bool ReadFile(const std::string &path, std::string &out);
// A file of the board that anyone there may have replaced (a status file in
// /tmp): read only when a regular file stands there, never through a link
// or a fifo; otherwise out says what was found ("<fifo>", "<link to X>",
// "<directory>", "<other>") and the result is still true. false: nothing
// there.
bool ReadBoardFile(const std::string &path, std::string &out);
bool WriteFile(const std::string &path, const std::string &text, int mode = 0644);
bool MakeDirs(const std::string &path, int mode = 0755);
std::string Hex(uint64_t value);
bool ParseU64(const std::string &text, uint64_t &out);

}  // namespace devsim
