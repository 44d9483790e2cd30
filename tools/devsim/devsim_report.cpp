// The report of a run: what the command printed and returned, what it left
// in the status files, the update log and /tmp, how each partition changed
// (CRC before and after, erases and writes from the flash emulator's op
// log, flash rule violations), the reboot request, the platform tools'
// records, the NVRAM writes and the stop of the device's applications.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "devsim.h"
#include "json_text.h"
#include "sandbox_paths.h"

namespace devsim {
namespace {

// Renders the outcome of a run twice from the same data: as one JSON object, returned, and as a
// short text for people. BuildReports reads the logs in the run directory and the files left in
// the device's root, so both must still exist when it is called. It goes through init.log first,
// then lets tools.log amend the list of applications, settles the exit code, and only then appends
// the JSON members in order. Flash activity comes from the op log through ReadOplog and is shared
// out to partitions with Overlap. The small helpers split lines, pick out values and quote text.
std::string Q(const std::string &s) { return DevsimJsonQuote(s); }

// Keeps a missing file (null) apart from an empty one (an empty string).
std::string OptText(bool present, const std::string &text) { return present ? Q(text) : "null"; }

// A final newline adds no empty line, but empty lines in between are kept: "a\n\nb\n" gives "a",
// "" and "b". A last line without a newline counts too.
std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// Runs of spaces count as one separator; tabs do not separate. With max set, the last word takes
// the rest of the line with its spaces: "w nand 0 bad  page" with max 4 ends in "bad  page". Zero
// means no limit.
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
    // This is a text search, not a JSON parser. The first match wins, at whatever depth, and the
    // value must follow the colon without a space.
    std::string k = "\"" + key + "\":";
    size_t at = json.find(k);
    // A missing key and an empty text both come back as an empty string.
    if (at == std::string::npos) return std::string();
    at += k.size();
    if (at < json.size() && json[at] == '"') {
        // A backslash skips the character after it, so an escaped quote does not end the text. The
        // result keeps its escapes as written.
        size_t end = at + 1;
        while (end < json.size() && json[end] != '"') end += json[end] == '\\' ? 2 : 1;
        return json.substr(at + 1, end - at - 1);
    }
    // A number ends at the next comma or brace: in {"tool":"tftp","status":1} the status is "1".
    size_t end = json.find_first_of(",}", at);
    return json.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// One line of the op log. A violation carries Text and leaves Length at 0; the other kinds carry
// Length and leave Text empty.
struct Op {
    std::string Kind;
    std::string Where;  // chip name, or the device path of an unlock
    uint64_t Offset = 0;
    uint64_t Length = 0;
    std::string Text;
};

// A line reads KIND WHERE OFFSET and then a length, as in "erase nand0 0 131072", or free text for
// a violation. Lines that do not fit are counted in badLines and skipped, so one damaged line does
// not lose the rest.
std::vector<Op> ReadOplog(const std::string &path, size_t &badLines)
{
    std::vector<Op> ops;
    badLines = 0;
    std::string text;
    // With no readable log the result is empty and badLines stays 0.
    if (!ReadFile(path, text)) return ops;
    for (const auto &line : Lines(text)) {
        // The limit of four keeps the text of a violation in one piece.
        auto w = Words(line, 4);
        Op op;
        if (w.size() < 3) {
            ++badLines;
            continue;
        }
        op.Kind = w[0];
        op.Where = w[1];
        if (!ParseU64(w[2], op.Offset)) {
            ++badLines;
            continue;
        }
        if (op.Kind == "violation") {
            op.Text = w.size() > 3 ? w[3] : "";
        } else if (w.size() < 4 || !ParseU64(w[3], op.Length)) {
            ++badLines;
            continue;
        }
        ops.push_back(op);
    }
    return ops;
}

// Bytes shared by two ranges given as start and length. For 100+50 and 120+100, lo is 120 and hi
// is 150, which gives 30. Ranges that are apart or only touch give 0; the comparison also keeps
// the unsigned subtraction from wrapping.
uint64_t Overlap(uint64_t a, uint64_t alen, uint64_t b, uint64_t blen)
{
    uint64_t lo = std::max(a, b);
    uint64_t hi = std::min(a + alen, b + blen);
    return hi > lo ? hi - lo : 0;
}

// Whether a path of the device is, or leads to, one of the trees that the
// sandbox shows at their own paths (the project's sources and build). When
// the project lies under /tmp, their mount points stand in the device's /tmp
// although nothing on the board put them there.
bool LeadsToBoundTree(const std::string &inside)
{
    for (const char *d : {DEVSIM_SOURCE_DIR, DEVSIM_BINARY_DIR}) {
        const std::string tree = std::string(d) + "/";
        // Comparing with a slash on both sides matches whole path components: for the tree
        // "/tmp/p/src", "/tmp/p" matches and "/tmp/pr" does not. Paths below the tree do not
        // match, but ListTree never reaches them, since it does not enter a path that matches.
        if (*d && tree.compare(0, inside.size() + 1, inside + "/") == 0) return true;
    }
    return false;
}

// Appends one object per entry to out, which must already hold the opening bracket. hostDir is the
// path to read and inside the path to print; they grow in step. count is shared by the whole
// recursion.
void ListTree(const std::string &hostDir, const std::string &inside, std::string &out, int depth, size_t &count)
{
    DIR *d = opendir(hostDir.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
    }
    // The names are collected and the directory closed before going deeper, so the recursion holds
    // one open directory at a time.
    closedir(d);
    // readdir gives no fixed order; sorting makes reports of equal trees equal.
    std::sort(names.begin(), names.end());
    for (const auto &n : names) {
        // Limits the whole listing, not each directory, to 1000 entries.
        if (count >= 1000) return;
        std::string h = hostDir + "/" + n;
        std::string i = inside + "/" + n;
        if (LeadsToBoundTree(i)) continue;
        struct stat st;
        // lstat does not follow links, so a link is listed as itself and a link to a directory is
        // not entered. An entry whose status cannot be read is left out.
        if (lstat(h.c_str(), &st) != 0) continue;
        ++count;
        if (out.size() > 1) out += ',';
        out += "{\"path\":" + Q(i);
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t len = readlink(h.c_str(), target, sizeof target - 1);
            // readlink adds no terminator, hence the spare byte in the call. On failure len is -1
            // and the target becomes empty.
            target[len > 0 ? len : 0] = '\0';
            out += ",\"type\":\"link\",\"target\":" + Q(target) + "}";
        } else if (S_ISDIR(st.st_mode)) {
            out += ",\"type\":\"dir\"}";
            // Entries at depth 8 are still listed, but directories among them are not opened.
            if (depth < 8) ListTree(h, i, out, depth + 1, count);
        } else {
            // Whatever is neither a link nor a directory ends up here, sockets and pipes included.
            out += ",\"type\":\"file\",\"size\":" + std::to_string(st.st_size) + "}";
        }
    }
}

std::string History(const std::vector<Snapshot> &hist)
{
    std::string out = "[";
    for (size_t i = 0; i < hist.size(); ++i) {
        if (i) out += ',';
        out += "{\"ms\":" + std::to_string(hist[i].Ms) + ",\"text\":" + OptText(hist[i].Present, hist[i].Text) + "}";
    }
    return out + "]";
}

}  // namespace

// Returns the JSON and sets exitCode and human. exitCode is computed from the logs and run; its
// value on entry is not used.
std::string BuildReports(const Options &opt, const Layout &layout, const State &state, const RunResult &run,
                         const ChipCrcs &before, const ChipCrcs &after, int &exitCode, std::string &human)
{
    const std::string &root = state.Root;
    const std::string &rd = state.RunDir;
    std::string j = "{\"devsim\":1";
    std::ostringstream h;

    // The command and how it ended.
    std::string initLog;
    ReadFile(rd + "/init.log", initLog);
    bool ran = false, exited = false;
    int status = -1, signal = -1;
    std::string setupStatus;
    std::string reboots = "[";
    std::string apps = "[";
    // Pid stays text because it is compared with the pids in the logs and printed as it stands.
    // End and Phase remain empty until a log line reports the end.
    struct App {
        std::string Name, Pid, End, Phase;
    };
    std::vector<App> appList;
    std::string faults = "[";
    std::vector<std::string> faultLines;
    bool tmpLost = false;
    for (const auto &line : Lines(initLog)) {
        // Three words at most, so that f[2] holds the whole description of a fault. It is then cut
        // once more into the kind and the remaining detail.
        auto f = Words(line, 3);
        if (f.size() >= 3 && f[1] == "fault") {
            auto kind = Words(f[2], 2);
            if (faults.size() > 1) faults += ',';
            faults += "{\"ms\":" + f[0] + ",\"kind\":" + Q(kind[0]) + ",\"detail\":" + Q(kind.size() > 1 ? kind[1] : "") + "}";
            faultLines.push_back(f[2]);
        }
        if (f.size() >= 3 && f[1] == "tmp" && f[2] == "lost") tmpLost = true;
        // Split again with a higher limit, because the other kinds of line have more fields than a
        // fault.
        auto w = Words(line, 6);
        if (w.size() < 3) continue;
        const std::string &ms = w[0];
        // "3000 command exit 0" sets status to 0 and "3000 command signal 9" sets signal to 9. The
        // one not reported stays at -1.
        if (w[1] == "command" && w.size() >= 4 && (w[2] == "exit" || w[2] == "signal")) {
            ran = true;
            exited = w[2] == "exit";
            (exited ? status : signal) = std::atoi(w[3].c_str());
        } else if (w[1] == "setup" && w.size() >= 4) {
            setupStatus = w[2] + " " + w[3];
        } else if ((w[1] == "reboot" || w[1] == "halt" || w[1] == "poweroff") && w.size() >= 5) {
            if (reboots.size() > 1) reboots += ',';
            reboots += "{\"kind\":" + Q(w[1]) + ",\"ms\":" + ms + ",\"pid\":" + w[3] + ",\"by\":" + Q(w.size() > 4 ? w[4] : "") + "}";
        } else if (w[1] == "app" && w.size() >= 5) {
            if (w[4] == "started") {
                // "50 app core 12 started" adds an entry. A line about the end of a process has an
                // effect only if its start came earlier in the log.
                appList.push_back({w[2], w[3], "", ""});
            } else {
                // The sixth word holds the rest of the line, so both are joined and split anew.
                // "9000 app core 12 exit 0 run" gives "exit", "0" and "run": End becomes "exit 0"
                // and Phase "run".
                auto rest = Words(w[4] + (w.size() > 5 ? " " + w[5] : ""));
                for (auto &a : appList) {
                    if (a.Pid == w[3] && rest.size() >= 3) {
                        a.End = rest[0] + " " + rest[1];
                        a.Phase = rest[2];
                    }
                }
            }
        }
    }
    reboots += "]";
    faults += "]";

    std::string toolsLog;
    ReadFile(rd + "/tools.log", toolsLog);
    std::string tools = "[";
    std::vector<std::string> toolLines;
    for (const auto &line : Lines(toolsLog)) {
        // Records are copied into the array as they stand, so each must be a complete JSON object
        // on one line.
        if (line.empty() || line[0] != '{') continue;
        std::string name = Member(line, "tool");
        // Records of the two applications go to appList and not to the tools. A stop record
        // replaces the End taken from init.log, so this loop has to come after that one; Phase is
        // left alone.
        if (name == "daemon" || name == "core") {
            if (Member(line, "event") == "stop") {
                for (auto &a : appList) {
                    if (a.Pid == Member(line, "pid")) a.End = "caught signal " + Member(line, "signal");
                }
            }
            continue;
        }
        if (tools.size() > 1) tools += ',';
        tools += line;
        toolLines.push_back(line);
    }
    tools += "]";
    for (size_t i = 0; i < appList.size(); ++i) {
        const App &a = appList[i];
        if (i) apps += ',';
        // Only the phase "run" counts as stopped. An application without an end line has an empty
        // phase and is reported as not stopped.
        apps += "{\"name\":" + Q(a.Name) + ",\"pid\":" + a.Pid + ",\"stopped\":" + (a.Phase == "run" ? "true" : "false") +
                ",\"end\":" + Q(a.End) + ",\"phase\":" + Q(a.Phase) + "}";
    }
    apps += "]";

    // An entry of kind halt or poweroff does not count as a reboot request; a record of the reboot
    // tool does, even without an entry in init.log.
    bool rebootRequested = reboots.find("\"kind\":\"reboot\"") != std::string::npos;
    for (const auto &t : toolLines) {
        if (Member(t, "tool") == "reboot") rebootRequested = true;
    }
    std::string hook;
    ReadFile(rd + "/kernel/rmc_test", hook);
    bool tmpReboot = false;
    for (const auto &t : toolLines) {
        if (Member(t, "tool") == "tmp_reboot") tmpReboot = true;
    }

    // A timeout takes precedence, even if the command had ended by then. 125 means that the
    // command did not run. A signal gives 128 plus its number, so signal 9 gives 137.
    if (run.TimedOut) {
        exitCode = 124;
    } else if (!ran) {
        exitCode = 125;
    } else {
        exitCode = exited ? status : 128 + signal;
    }

    j += ",\"board\":" + std::to_string(layout.Board);
    j += ",\"flash\":" + Q(layout.HasChip ? (layout.Nand ? "nand" : "nor") : "none");
    j += ",\"rootfs\":" + Q(opt.Rootfs);
    std::string cmdline;
    ReadFile(rd + "/kernel/cmdline", cmdline);
    j += ",\"board_type\":" + Q(opt.BoardType) + ",\"uboot_rev\":" + Q(opt.UbootRev) + ",\"cmdline\":" + Q(cmdline);
    j += ",\"update\":" + Q(opt.Update);
    j += ",\"command\":[";
    for (size_t i = 0; i < opt.Command.size(); ++i) j += (i ? "," : "") + Q(opt.Command[i]);
    j += "]";
    // At most one of status and signal is a number. Both are null when the command did not run,
    // while code is a number in each case.
    j += ",\"exit\":{\"ran\":" + std::string(ran ? "true" : "false") + ",\"exited\":" + (exited ? "true" : "false") +
         ",\"status\":" + (exited ? std::to_string(status) : "null") +
         ",\"signal\":" + (ran && !exited ? std::to_string(signal) : "null") + ",\"code\":" + std::to_string(exitCode) +
         ",\"timed_out\":" + (run.TimedOut ? "true" : "false") + ",\"interrupted\":" +
         (run.Interrupted ? "true" : "false") + "}";
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.3f", run.Seconds);
    j += ",\"seconds\":" + std::string(secs);
    char scale[32];
    std::snprintf(scale, sizeof scale, "%.6g", opt.TimeScale);
    j += ",\"time_scale\":" + std::string(scale);
    std::string setupOut;
    bool hasSetup = ReadFile(rd + "/setup.log", setupOut);
    j += ",\"setup\":{\"status\":" + OptText(!setupStatus.empty(), setupStatus) + ",\"output\":" + Q(hasSetup ? setupOut : "") + "}";
    j += ",\"console\":" + Q(run.Console) + ",\"stdout\":" + Q(run.Stdout) + ",\"stderr\":" + Q(run.Stderr);

    std::string text;
    bool has = ReadFile(root + "/var/log/update.log", text);
    j += ",\"update_log\":" + OptText(has, text);
    // text and has are reused for this file, so the previous member must have been appended before
    // this read.
    has = ReadFile(root + "/var/runtime/log/update_record.log", text);
    j += ",\"update_record\":" + OptText(has, text);
    // These two get variables of their own because the text for people prints them again near the
    // end.
    std::string rate, dl;
    bool hasRate = ReadFile(root + "/tmp/update_rate.log", rate);
    bool hasDl = ReadFile(root + "/tmp/download_stat.log", dl);
    j += ",\"status_files\":{\"update_rate\":{\"final\":" + OptText(hasRate, rate) + ",\"history\":" + History(run.RateHistory) +
         "},\"download_stat\":{\"final\":" + OptText(hasDl, dl) + ",\"history\":" + History(run.DownloadHistory) + "}}";

    // Flash.
    size_t badLines = 0;
    std::vector<Op> ops = ReadOplog(rd + "/oplog", badLines);
    std::string viol = "[";
    // This list covers the whole log with offsets on the chip. The lists of the partitions below
    // repeat the entries that fall inside them, with offsets from the partition's start; one
    // outside all partitions shows up only here.
    for (const auto &op : ops) {
        if (op.Kind != "violation") continue;
        if (viol.size() > 1) viol += ',';
        viol += "{\"chip\":" + Q(op.Where) + ",\"offset\":" + Q(Hex(op.Offset)) + ",\"text\":" + Q(op.Text) + "}";
    }
    viol += "]";
    j += ",\"chip\":";
    if (layout.HasChip) {
        // The path of the chip file is given only if the state is kept; otherwise it is null.
        j += "{\"name\":" + Q(layout.ChipName) + ",\"file\":" + OptText(!state.Remove, state.ChipFile) +
             ",\"size\":" + std::to_string(layout.ChipSize) + ",\"erasesize\":" + std::to_string(layout.EraseSize) +
             ",\"writesize\":" + std::to_string(layout.WriteSize) + ",\"crc_before\":" + Q(Hex(before.Chip)) +
             ",\"crc_after\":" + Q(Hex(after.Chip)) + ",\"changed\":" + (before.Chip != after.Chip ? "true" : "false") + "}";
    } else {
        j += "null";
    }
    j += ",\"partitions\":[";
    h << "devsim: board " << layout.Board << " (" << (layout.HasChip ? (layout.Nand ? "NAND" : "NOR") : "no raw flash")
      << "), rootfs " << opt.Rootfs << ", " << secs << " s\n";
    if (run.TimedOut) h << "  timed out after " << opt.Timeout << " s\n";
    if (!ran) {
        h << "  the command did not run";
        if (!setupStatus.empty()) h << " (setup: " << setupStatus << ")";
        h << "\n";
        // Setup output is shown to people only when the command did not run, where it may tell
        // why. The JSON holds it in both cases.
        if (hasSetup && !setupOut.empty()) h << "  setup output:\n" << setupOut << (setupOut.back() == '\n' ? "" : "\n");
    } else if (exited) {
        h << "  command exited with status " << status << "\n";
    } else {
        h << "  command ended by signal " << signal << "\n";
    }
    h << "  reboot requested: " << (rebootRequested ? "yes" : "no") << (hook.find('r') != std::string::npos ? ", reset hook written" : "")
      << (tmpReboot ? ", /tmp/reboot run" : "") << "\n";
    for (size_t i = 0; i < layout.Parts.size(); ++i) {
        const Partition &p = layout.Parts[i];
        uint64_t erases = 0, erased = 0, writes = 0, written = 0, unlocks = 0;
        std::string pv = "[";
        for (const auto &op : ops) {
            // Unlocks name a device path and not a chip, so they must be handled before the
            // comparison with the chip's name, which would drop them.
            if (op.Kind == "unlock") {
                if (op.Where == p.Dev()) ++unlocks;
                continue;
            }
            if (op.Where != layout.ChipName) continue;
            // A violation has no length, so Overlap would give 0 for it. It is placed by its
            // offset instead.
            if (op.Kind == "violation") {
                if (op.Offset >= p.Offset && op.Offset < p.Offset + p.Size) {
                    if (pv.size() > 1) pv += ',';
                    pv += "{\"offset\":" + Q(Hex(op.Offset - p.Offset)) + ",\"text\":" + Q(op.Text) + "}";
                }
                continue;
            }
            // An operation across a border counts in both partitions, each with its own share of
            // the bytes. With two partitions of 131072 bytes, an erase of 131072 bytes at 65536
            // adds one erase and 65536 bytes to each.
            uint64_t ov = Overlap(op.Offset, op.Length, p.Offset, p.Size);
            if (!ov) continue;
            if (op.Kind == "erase") {
                ++erases;
                erased += ov;
            } else if (op.Kind == "write") {
                ++writes;
                written += ov;
            }
        }
        pv += "]";
        // The CRCs are matched by index, so both lists must be in the order of layout.Parts. A
        // missing entry counts as 0.
        uint32_t cb = i < before.Parts.size() ? before.Parts[i] : 0;
        uint32_t ca = i < after.Parts.size() ? after.Parts[i] : 0;
        if (i) j += ',';
        j += "{\"dev\":" + Q(p.Dev()) + ",\"mtd\":" + std::to_string(p.Mtd) + ",\"position\":" + std::to_string(p.Position) +
             ",\"name\":" + Q(p.Name) + ",\"offset\":" + std::to_string(p.Offset) + ",\"size\":" + std::to_string(p.Size) +
             ",\"erasesize\":" + std::to_string(p.EraseSize) + ",\"crc_before\":" + Q(Hex(cb)) + ",\"crc_after\":" + Q(Hex(ca)) +
             ",\"changed\":" + (cb != ca ? "true" : "false") + ",\"erases\":" + std::to_string(erases) +
             ",\"erased_bytes\":" + std::to_string(erased) + ",\"writes\":" + std::to_string(writes) +
             ",\"written_bytes\":" + std::to_string(written) + ",\"unlocks\":" + std::to_string(unlocks) +
             ",\"violations\":" + pv + "}";
        // People see only partitions that changed or were touched; a size above 2 means that pv
        // holds more than "[]". Unlocks alone do not bring up a line.
        if (cb != ca || erases || writes || pv.size() > 2) {
            h << "  " << p.Dev() << " " << p.Name << ": " << (cb != ca ? "changed" : "unchanged") << ", " << erases
              << " erase(s) " << erased << " bytes, " << writes << " write(s) " << written << " bytes";
            if (pv.size() > 2) h << ", VIOLATIONS";
            h << "\n";
        }
    }
    j += "],\"partitions_left_out\":[";
    for (size_t i = 0; i < layout.LeftOut.size(); ++i) {
        const Partition &p = layout.LeftOut[i].first;
        // The std::string is needed, since two C string literals cannot be added with +.
        j += (i ? "," : "") + std::string("{\"position\":") + std::to_string(p.Position) + ",\"name\":" + Q(p.Name) +
             ",\"offset\":" + std::to_string(p.Offset) + ",\"size\":" + std::to_string(p.Size) +
             ",\"reason\":" + Q(layout.LeftOut[i].second) + "}";
    }
    j += "],\"violations\":" + viol + ",\"oplog_unreadable_lines\":" + std::to_string(badLines);

    j += ",\"reboot\":{\"requested\":" + std::string(rebootRequested ? "true" : "false") + ",\"signals\":" + reboots +
         ",\"reset_hook\":" + Q(hook) + ",\"tmp_reboot\":" + (tmpReboot ? "true" : "false") + "}";
    j += ",\"faults\":" + faults + ",\"tmp_lost\":" + (tmpLost ? "true" : "false");
    for (const auto &f : faultLines) h << "  fault " << f << "\n";
    if (tmpLost) h << "  /tmp lost with the power\n";
    j += ",\"tools\":" + tools;
    for (const auto &t : toolLines) {
        h << "  tool " << Member(t, "tool") << " status " << Member(t, "status");
        std::string e = Member(t, "error");
        // Member returns an empty string for a record without an error, and then no parentheses
        // are printed.
        if (!e.empty()) h << " (" << e << ")";
        h << "\n";
    }

    std::string nv;
    ReadFile(rd + "/nvram.log", nv);
    j += ",\"nvram\":[";
    bool first = true;
    for (const auto &line : Lines(nv)) {
        // The first '=' separates, so "a=b=c" gives the name "a" and the value "b=c".
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        j += (first ? "" : ",") + std::string("{\"name\":") + Q(line.substr(0, eq)) + ",\"value\":" + Q(line.substr(eq + 1)) + "}";
        // A flag, not an index, decides on the comma, because lines without '=' are skipped.
        first = false;
        h << "  nvram " << line << "\n";
    }
    j += "]";
    j += ",\"apps\":" + apps;
    for (const auto &a : appList) h << "  app " << a.Name << ": " << (a.Phase == "run" ? "stopped" : "not stopped") << " (" << a.End << ")\n";

    // Starts with the bracket because ListTree puts a comma once out is longer than one character.
    std::string tmp = "[";
    size_t count = 0;
    ListTree(root + "/tmp", "/tmp", tmp, 0, count);
    tmp += "]";
    j += ",\"tmp_files\":" + tmp;
    if (count) h << "  files left in /tmp: " << count << "\n";
    // Adds a newline if the file does not end in one. The test for empty comes first because
    // back() needs at least one character.
    if (hasRate) h << "  /tmp/update_rate.log: " << rate << (rate.empty() || rate.back() == '\n' ? "" : "\n");
    if (hasDl) h << "  /tmp/download_stat.log: " << dl << (dl.empty() || dl.back() == '\n' ? "" : "\n");
    if (viol.size() > 2) h << "  flash rule violations: see the JSON report\n";

    j += ",\"state_dir\":" + OptText(!state.Remove, state.Dir);
    if (!state.Remove) h << "  state kept in " << state.Dir << "\n";
    j += "}\n";
    human = h.str();
    return j;
}

}  // namespace devsim
