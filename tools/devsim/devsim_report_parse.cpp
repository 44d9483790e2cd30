// Reads the report of a run from what it left: init's log, the platform
// tools' records, the flash emulator's op log, the NVRAM log, the status
// files, the update log and the device's /tmp. One reader per source; each
// takes the text of its source, so that what it makes of a line is all in
// one place.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "devsim_report.h"
#include "sandbox_paths.h"

namespace devsim {
namespace {

std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// The blank-separated words of a line; with max, the last of max words is
// the rest of the line.
std::vector<std::string> Words(const std::string &line, size_t max = 0)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        if (i >= line.size()) break;
        if (max && out.size() + 1 == max) {
            out.push_back(line.substr(i));
            break;
        }
        size_t j = line.find(' ', i);
        if (j == std::string::npos) j = line.size();
        out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

// The value of "key":NUMBER or "key":"TEXT" in one of our own records.
std::string Member(const std::string &json, const std::string &key)
{
    std::string k = "\"" + key + "\":";
    size_t at = json.find(k);
    if (at == std::string::npos) return std::string();
    at += k.size();
    if (at < json.size() && json[at] == '"') {
        size_t end = at + 1;
        while (end < json.size() && json[end] != '"') end += json[end] == '\\' ? 2 : 1;
        return json.substr(at + 1, end - at - 1);
    }
    size_t end = json.find_first_of(",}", at);
    return json.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

OptionalText ReadOptional(const std::string &path)
{
    OptionalText t;
    t.Present = ReadFile(path, t.Text);
    return t;
}

// A line of init's log: "MS fault KIND [DETAIL]" or "MS tmp lost".
void ReadFaultLine(const std::string &line, Report &r)
{
    auto f = Words(line, 3);
    if (f.size() < 3) return;
    if (f[1] == "fault") {
        auto kind = Words(f[2], 2);
        r.Faults.push_back({f[0], f[2], kind[0], kind.size() > 1 ? kind[1] : ""});
    }
    if (f[1] == "tmp" && f[2] == "lost") r.TmpLost = true;
}

// "MS app NAME PID started", or "MS app NAME PID HOW HOW PHASE" at its end.
void ReadAppLine(const std::vector<std::string> &w, std::vector<AppReport> &apps)
{
    if (w[4] == "started") {
        apps.push_back({w[2], w[3], "", ""});
        return;
    }
    auto rest = Words(w[4] + (w.size() > 5 ? " " + w[5] : ""));
    if (rest.size() < 3) return;
    for (auto &a : apps) {
        if (a.Pid == w[3]) {
            a.End = rest[0] + " " + rest[1];
            a.Phase = rest[2];
        }
    }
}

// init's log: how the command ended, the set-up's status, the reboot
// signals, the applications, the faults and the loss of /tmp.
void ReadInitLog(const std::string &text, Report &r)
{
    for (const auto &line : Lines(text)) {
        ReadFaultLine(line, r);
        auto w = Words(line, 6);
        if (w.size() < 3) continue;
        if (w[1] == "command" && w[2] == "started") r.CommandStartMs = std::atoll(w[0].c_str());
        if (w[1] == "command" && w.size() >= 4 && (w[2] == "exit" || w[2] == "signal")) {
            r.CommandEndMs = std::atoll(w[0].c_str());
            r.End.Ran = true;
            r.End.Exited = w[2] == "exit";
            (r.End.Exited ? r.End.Status : r.End.Signal) = std::atoi(w[3].c_str());
        } else if (w[1] == "setup" && w.size() >= 4) {
            r.SetupStatus = {true, w[2] + " " + w[3]};
        } else if (w[1] == "reboot" && w[2] == "spares") {
            r.Reboot.CommandSpared = true;
        } else if ((w[1] == "reboot" || w[1] == "halt" || w[1] == "poweroff") && w.size() >= 5) {
            r.Reboot.Signals.push_back({w[1], w[0], w[3], w[4]});
        } else if (w[1] == "app" && w.size() >= 5) {
            ReadAppLine(w, r.Apps);
        }
    }
}

// The tools' records; those of the applications' stand-ins tell only how
// an application was stopped.
void ReadToolsLog(const std::string &text, Report &r)
{
    for (const auto &line : Lines(text)) {
        if (line.empty() || line[0] != '{') continue;
        std::string name = Member(line, "tool");
        if (name == "daemon" || name == "core") {
            if (Member(line, "event") != "stop") continue;
            for (auto &a : r.Apps) {
                if (a.Pid == Member(line, "pid")) a.End = "caught signal " + Member(line, "signal");
            }
            continue;
        }
        std::string ms = Member(line, "ms"), endMs = Member(line, "end_ms");
        r.Tools.push_back({line, name, Member(line, "status"), Member(line, "error"),
                           ms.empty() ? -1 : std::atoll(ms.c_str()), endMs.empty() ? -1 : std::atoll(endMs.c_str())});
        if (name == "reboot") r.Reboot.Requested = true;
        if (name == "tmp_reboot") r.Reboot.TmpReboot = true;
    }
}

// The applets' log: "START END NAME ARGS..." (applet_record.c).
void ReadAppletsLog(const std::string &text, Report &r)
{
    for (const auto &line : Lines(text)) {
        auto w = Words(line, 4);
        if (w.size() < 3) continue;
        r.Applets.push_back({std::atoll(w[0].c_str()), std::atoll(w[1].c_str()), w[2], w.size() > 3 ? w[3] : ""});
    }
}

// The blocks the flash emulator was told to hold bad: "bad chip=C offset=O".
void ReadBadBlocks(const std::string &text, Report &r)
{
    for (const auto &line : Lines(text)) {
        if (line.compare(0, 4, "bad ") != 0) continue;
        size_t at = line.find(" offset=");
        uint64_t off = 0;
        if (at != std::string::npos && ParseU64(line.substr(at + 8), off)) r.BadBlocks.push_back(off);
    }
}

void ReadNvramLog(const std::string &text, Report &r)
{
    for (const auto &line : Lines(text)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) r.Nvram.push_back({line.substr(0, eq), line.substr(eq + 1)});
    }
}

// One line of the flash emulator's op log: "KIND WHERE OFFSET LENGTH" or
// "violation CHIP OFFSET TEXT".
struct Op {
    std::string Kind;
    std::string Where;  // chip name, or the device path of an unlock
    uint64_t Offset = 0;
    uint64_t Length = 0;
    std::string Text;
};

bool ParseOp(const std::string &line, Op &op)
{
    auto w = Words(line, 4);
    if (w.size() < 3) return false;
    op.Kind = w[0];
    op.Where = w[1];
    if (!ParseU64(w[2], op.Offset)) return false;
    if (op.Kind == "violation") {
        op.Text = w.size() > 3 ? w[3] : "";
        return true;
    }
    return w.size() >= 4 && ParseU64(w[3], op.Length);
}

std::vector<Op> ReadOplog(const std::string &text, uint64_t &badLines)
{
    std::vector<Op> ops;
    badLines = 0;
    for (const auto &line : Lines(text)) {
        Op op;
        if (ParseOp(line, op)) {
            ops.push_back(op);
        } else {
            ++badLines;
        }
    }
    return ops;
}

uint64_t Overlap(uint64_t a, uint64_t alen, uint64_t b, uint64_t blen)
{
    uint64_t lo = std::max(a, b);
    uint64_t hi = std::min(a + alen, b + blen);
    return hi > lo ? hi - lo : 0;
}

// What the ops did to one partition.
void CountPartitionOps(const std::vector<Op> &ops, const std::string &chip, PartitionReport &pr)
{
    const Partition &p = pr.Part;
    for (const auto &op : ops) {
        if (op.Kind == "unlock") {
            if (op.Where == p.Dev()) ++pr.Unlocks;
            continue;
        }
        if (op.Where != chip) continue;
        if (op.Kind == "violation") {
            if (op.Offset >= p.Offset && op.Offset < p.Offset + p.Size) {
                pr.Violations.push_back({op.Where, op.Offset - p.Offset, op.Text});
            }
            continue;
        }
        uint64_t ov = Overlap(op.Offset, op.Length, p.Offset, p.Size);
        if (!ov) continue;
        if (op.Kind == "erase") {
            ++pr.Erases;
            pr.ErasedBytes += ov;
        } else if (op.Kind == "write") {
            ++pr.Writes;
            pr.WrittenBytes += ov;
        }
    }
}

void ReadFlash(const Layout &layout, const State &state, const std::string &oplog, const ChipCrcs &before,
               const ChipCrcs &after, Report &r)
{
    std::vector<Op> ops = ReadOplog(oplog, r.OplogUnreadableLines);
    for (const auto &op : ops) {
        if (op.Kind == "violation") r.Violations.push_back({op.Where, op.Offset, op.Text});
        if ((op.Kind == "erase" || op.Kind == "write") && op.Where == layout.ChipName) {
            r.Ops.push_back({op.Kind, op.Offset, op.Length});
        }
    }
    r.BlocksBefore = before.Blocks;
    r.BlocksAfter = after.Blocks;
    if (layout.HasChip) {
        r.Chip = {layout.ChipName, {!state.Remove, state.ChipFile}, layout.ChipSize, layout.EraseSize, layout.WriteSize,
                  before.Chip, after.Chip};
    }
    for (size_t i = 0; i < layout.Parts.size(); ++i) {
        PartitionReport pr;
        pr.Part = layout.Parts[i];
        pr.CrcBefore = i < before.Parts.size() ? before.Parts[i] : 0;
        pr.CrcAfter = i < after.Parts.size() ? after.Parts[i] : 0;
        CountPartitionOps(ops, layout.ChipName, pr);
        r.Partitions.push_back(pr);
    }
    for (const auto &l : layout.LeftOut) r.LeftOut.push_back({l.first, l.second});
}

// Whether a path of the device is, or leads to, one of the trees that the
// sandbox shows at their own paths (the project's sources and build). When
// the project lies under /tmp, their mount points stand in the device's /tmp
// although nothing on the board put them there.
bool LeadsToBoundTree(const std::string &inside)
{
    for (const char *d : {DEVSIM_SOURCE_DIR, DEVSIM_BINARY_DIR}) {
        const std::string tree = std::string(d) + "/";
        if (*d && tree.compare(0, inside.size() + 1, inside + "/") == 0) return true;
    }
    return false;
}

std::vector<std::string> SortedNames(const std::string &hostDir)
{
    std::vector<std::string> names;
    DIR *d = opendir(hostDir.c_str());
    if (!d) return names;
    while (dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// The files of a tree in name order, directories before what they hold;
// at most 1000 entries and 8 levels below the top.
void ListTree(const std::string &hostDir, const std::string &inside, int depth, std::vector<TmpEntry> &out)
{
    for (const auto &n : SortedNames(hostDir)) {
        if (out.size() >= 1000) return;
        std::string h = hostDir + "/" + n;
        TmpEntry e;
        e.Path = inside + "/" + n;
        if (LeadsToBoundTree(e.Path)) continue;
        struct stat st;
        if (lstat(h.c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t len = readlink(h.c_str(), target, sizeof target - 1);
            target[len > 0 ? len : 0] = '\0';
            e.Type = "link";
            e.Target = target;
            out.push_back(e);
        } else if (S_ISDIR(st.st_mode)) {
            e.Type = "dir";
            out.push_back(e);
            if (depth < 8) ListTree(h, e.Path, depth + 1, out);
        } else if (S_ISREG(st.st_mode)) {
            e.Type = "file";
            e.Size = st.st_size;
            out.push_back(e);
        } else {
            // A fifo or socket someone left is not a file the run made.
            e.Type = S_ISFIFO(st.st_mode) ? "fifo" : S_ISSOCK(st.st_mode) ? "socket" : "device";
            out.push_back(e);
        }
    }
}

void ReadCommand(const Options &opt, const Layout &layout, const RunResult &run, const std::string &rd, Report &r)
{
    r.Board = layout.Board;
    r.HasChip = layout.HasChip;
    r.Nand = layout.Nand;
    r.Rootfs = opt.Rootfs;
    r.BoardType = opt.BoardType;
    r.UbootRev = opt.UbootRev;
    ReadFile(rd + "/kernel/cmdline", r.Cmdline);
    r.Update = opt.Update;
    r.Command = opt.Command;
    r.Seconds = run.Seconds;
    r.TimeScale = opt.TimeScale;
    r.Timeout = opt.Timeout;
    r.SetupOutput = ReadOptional(rd + "/setup.log");
    r.Console = run.Console;
    r.Stdout = run.Stdout;
    r.Stderr = run.Stderr;
}

void ReadStatusFiles(const std::string &root, const RunResult &run, Report &r)
{
    r.UpdateLog = ReadOptional(root + "/var/log/update.log");
    r.UpdateRecord = ReadOptional(root + "/var/runtime/log/update_record.log");
    r.UpdateRate.Present = ReadBoardFile(root + "/tmp/update_rate.log", r.UpdateRate.Text);
    r.DownloadStat.Present = ReadBoardFile(root + "/tmp/download_stat.log", r.DownloadStat.Text);
    r.RateHistory = run.RateHistory;
    r.DownloadHistory = run.DownloadHistory;
}

void SetExitCode(const RunResult &run, CommandEnd &end)
{
    end.TimedOut = run.TimedOut;
    end.Interrupted = run.Interrupted;
    if (run.TimedOut) {
        end.Code = 124;
    } else if (!end.Ran) {
        end.Code = 125;
    } else {
        end.Code = end.Exited ? end.Status : 128 + end.Signal;
    }
}

}  // namespace

Report GatherReport(const Options &opt, const Layout &layout, const State &state, const RunResult &run,
                    const ChipCrcs &before, const ChipCrcs &after)
{
    const std::string &rd = state.RunDir;
    Report r;
    std::string text;
    ReadCommand(opt, layout, run, rd, r);
    ReadFile(rd + "/init.log", text);
    ReadInitLog(text, r);
    ReadFile(rd + "/tools.log", text);
    ReadToolsLog(text, r);
    for (const auto &s : r.Reboot.Signals) {
        if (s.Kind == "reboot") r.Reboot.Requested = true;
    }
    ReadFile(rd + "/kernel/rmc_test", r.Reboot.ResetHook);
    SetExitCode(run, r.End);
    ReadStatusFiles(state.Root, run, r);
    ReadFile(rd + "/oplog", text);
    ReadFlash(layout, state, text, before, after, r);
    text.clear();
    ReadFile(rd + "/applets.log", text);
    ReadAppletsLog(text, r);
    ReadFile(rd + "/mtdsim.conf", text);
    ReadBadBlocks(text, r);
    ReadFile(rd + "/nvram.log", text);
    ReadNvramLog(text, r);
    ListTree(state.Root + "/tmp", "/tmp", 0, r.TmpFiles);
    r.StateDir = {!state.Remove, state.Dir};
    return r;
}

}  // namespace devsim
