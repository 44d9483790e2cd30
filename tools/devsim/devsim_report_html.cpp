// The picture of a run: one self-contained HTML page (no script, no file or
// address outside it) with the result and its meaning at the top, the chip
// and each partition at erase-block resolution (what was erased, written,
// left alone, bad), the bytes erased and written per partition, and a time
// line of the run: the command, its progress, the status files, every
// platform tool call with its duration, the faults and the reboot request.
#include <algorithm>
#include <cinttypes>
#include <map>
#include <sstream>

#include "devsim_explain.h"
#include "devsim_report.h"

namespace devsim {

// Replays the op log in order, noting for each block the index of its last erase and its last
// write, then settles each state from which came last, the CRCs and the bad block list. Entry b of
// the result stands for the chip range that starts at b * EraseSize. Without a chip, or with an
// erase size of 0, which could not divide the chip, the result is empty.
std::vector<BlockInfo> ChipBlocks(const Report &r)
{
    std::vector<BlockInfo> blocks;
    if (!r.HasChip || r.Chip.EraseSize == 0) return blocks;
    const uint64_t erase = r.Chip.EraseSize;
    const size_t count = static_cast<size_t>(r.Chip.Size / erase);
    blocks.resize(count);
    // Positions in r.Ops, with -1 for never, so that comparing the two tells which operation came
    // last.
    std::vector<long> lastErase(count, -1), lastWrite(count, -1);
    for (size_t i = 0; i < r.Ops.size(); ++i) {
        const FlashOp &op = r.Ops[i];
        // An empty operation inside a block would still pass the loop's test below: at offset
        // 0x100 with length 0, block 0 starts before end and would count an erase.
        if (op.Length == 0) continue;
        uint64_t end = op.Offset + op.Length;
        for (uint64_t b = op.Offset / erase; b < count && b * erase < end; ++b) {
            // Clips the operation to the block. With 0x20000 blocks, a write of 0x2000 bytes at
            // 0x1F000 gives 0x1000 bytes to block 0 and 0x1000 to block 1.
            uint64_t lo = std::max(op.Offset, b * erase), hi = std::min(end, (b + 1) * erase);
            if (op.Kind == "erase") {
                // An erase counts once for each block it touches, even when it covers only part of
                // one.
                ++blocks[b].Erases;
                lastErase[b] = static_cast<long>(i);
            } else {
                // Bytes add up over all writes, so a block written twice can show more bytes than
                // it holds.
                blocks[b].Written += hi - lo;
                lastWrite[b] = static_cast<long>(i);
            }
        }
    }
    for (size_t b = 0; b < count; ++b) {
        // A block without a CRC in both lists counts as not changed.
        bool changed = b < r.BlocksBefore.size() && b < r.BlocksAfter.size() && r.BlocksBefore[b] != r.BlocksAfter[b];
        BlockInfo &info = blocks[b];
        // Bad wins over whatever the log says of the block. The list holds chip offsets, so the
        // start of the block is what must match.
        if (std::find(r.BadBlocks.begin(), r.BadBlocks.end(), b * erase) != r.BadBlocks.end()) {
            info.State = BLOCK_BAD;
        } else if (lastWrite[b] > lastErase[b]) {
            // Written after its last erase, or written and never erased (-1). An erase at index 3
            // and a write at index 5 end here; the other way round the block counts as erased.
            info.State = changed ? BLOCK_WRITTEN_NEW : BLOCK_WRITTEN_OTHER;
        } else if (lastErase[b] >= 0) {
            // The last operation was an erase, so earlier writes are gone. The CRCs are not asked:
            // a block that was blank before is shown as erased too.
            info.State = BLOCK_ERASED;
        } else {
            // No operation touched the block, so a CRC that differs means its content changed
            // outside the log.
            info.State = changed ? BLOCK_WRITTEN_OTHER : BLOCK_UNCHANGED;
        }
    }
    return blocks;
}

namespace {

// Class is both the CSS class that colours a block in kStyle and the word its tooltip shows; Label
// is the legend's text. BlockInfo::State indexes kStates directly, so a new BlockState needs an
// entry at the same position and a rule in kStyle.
struct StateStyle {
    const char *Class;
    const char *Label;
};

// Indexed by BlockState.
constexpr StateStyle kStates[] = {
    {"unchanged", "unchanged: neither erased nor written"},
    {"erased", "erased: nothing written since"},
    {"written-new", "written: new content"},
    {"written-other", "written, but the same content as before (or changed without a write: a fault)"},
    {"bad", "bad block"},
};

// Makes text fit for element content and for attributes in double quotes. Single quotes pass
// unchanged, so an attribute holding escaped text must be written with double quotes. The loop
// takes unsigned chars because bytes from 0x80 up, as in UTF-8, could otherwise be negative and
// fall into the control character case.
std::string Escape(const std::string &text)
{
    std::string out;
    for (unsigned char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\r': out += "\\r"; break;
        default:
            // Control characters become visible text, such as \x1b for an escape byte. Newline and
            // tab stay, since the pre blocks lay them out.
            if (c < 0x20 && c != '\n' && c != '\t') {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

// Uses a larger unit for KiB only when nothing is lost, but rounds from 1 MiB up: 131072 gives
// "128 KiB", 1536 gives "1536 B", 1572864 gives "1.5 MiB".
std::string Size(uint64_t bytes)
{
    if (bytes >= (1u << 20)) {
        return bytes % (1u << 20) == 0 ? std::to_string(bytes >> 20) + " MiB"
                                       : FormatDouble("%.1f MiB", static_cast<double>(bytes) / (1u << 20));
    }
    if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " B";
}

// A bar of a byte count against the largest: at least a sliver when not 0.
std::string BarWidth(uint64_t bytes, uint64_t most)
{
    // The largest count gets 12em: 1 MiB against 4 MiB gives 3.00. The divisor must not be 0,
    // which WritePartitions ensures by starting its maximum at 1.
    double em = 12.0 * static_cast<double>(bytes) / static_cast<double>(most);
    if (bytes != 0) em = std::max(em, 0.15);
    return FormatDouble("%.2f", em);
}

// The second address is the first byte after the range, so adjoining ranges share a number.
std::string Range(uint64_t offset, uint64_t size)
{
    return Hex(offset) + "-" + Hex(offset + size) + " (" + Size(size) + ")";
}

// RenderHtml puts this into the page's head, which keeps the page in one file. The class names are
// tied to kStates and to the names the writers below emit, such as touched, bar e and bar w;
// renaming one side alone loses the styling.
const char kStyle[] =
    "body{font-family:sans-serif;margin:1.5em;color:#222}"
    "h1{font-size:1.4em;margin:.2em 0}h2{font-size:1.15em;margin-top:1.6em}"
    "header{padding:.8em 1em;border-radius:6px}header.ok{background:#e3f6e3}header.fail{background:#fbe3e3}"
    "header p{margin:.3em 0}"
    ".legend span.b{display:inline-block;vertical-align:middle;margin:0 .3em 0 1em}"
    ".map{display:flex;flex-wrap:wrap;gap:1px;max-width:66em;margin:.3em 0 1em}"
    ".b{width:9px;height:9px;box-sizing:border-box}"
    ".unchanged{background:#d8d8d8}.erased{background:#fff;border:1px solid #999}"
    ".written-new{background:#2e9e44}.written-other{background:#f0a020}.bad{background:#000}"
    ".chip{position:relative;height:3.2em;border:2px solid #444;border-radius:4px;max-width:66em;"
    "background:repeating-linear-gradient(90deg,#eee,#eee 6px,#e4e4e4 6px,#e4e4e4 12px)}"
    ".part{position:absolute;top:0;bottom:0;border:1px solid #557;background:#cdd6ee;overflow:hidden;"
    "font-size:.7em;padding:1px;box-sizing:border-box}.part.touched{background:#9fd4a8}"
    "table{border-collapse:collapse}td,th{padding:.15em .6em;text-align:right;font-size:.9em}"
    "th{background:#eee}td.l,th.l{text-align:left}"
    ".bar{display:inline-block;height:.7em}.bar.e{background:#999}.bar.w{background:#2e9e44}"
    "pre{background:#f6f6f6;padding:.6em;max-height:30em;overflow:auto;font-size:.85em}"
    "svg text{font-size:11px}";

void WriteHeader(const Report &r, std::ostringstream &h)
{
    // A command that never ran also gets the failure colour, whatever RunFailed answers for it.
    bool failed = RunFailed(r) || !r.End.Ran;
    h << "<header id=\"result\" class=\"" << (failed ? "fail" : "ok") << "\">";
    h << "<h1>" << Escape(ResultLine(r)) << "</h1>";
    h << "<p>board " << r.Board << " (" << (r.HasChip ? (r.Nand ? "NAND" : "NOR") : "no raw flash") << "), "
      << SecondsText(r.Seconds) << " s, time scale " << FormatDouble("%g", r.TimeScale) << "; command:";
    for (const auto &w : r.Command) h << " " << Escape(w);
    h << "</p><p>reboot requested: " << (r.Reboot.Requested ? "yes" : "no");
    if (r.Reboot.CommandSpared) h << " (by the command itself, which was left to end with its result)";
    if (r.UpdateRate.Present) h << "; /tmp/update_rate.log: " << Escape(r.UpdateRate.Text);
    h << "</p>";
    if (r.Boot.Checked) {
        h << "<p id=\"boot\">boot: " << Escape(r.Boot.Verdict) << ": " << Escape(r.Boot.Reason) << "</p>";
    }
    if (r.Boot.Checked) {
        // What the boot loader would do next (--boot).
        const BootReport &b = r.Boot;
        h << "<div id=\"boot\"><p><b>boot: " << Escape(b.Verdict) << "</b>: " << Escape(b.Reason) << "; environment: "
          << Escape(b.EnvCopy.empty() ? "no valid copy" : b.EnvCopy)
          << (b.Flag ? ", upgrade_available=1 update_state=" + Escape(b.UpdateState) : std::string(", no update flag"))
          << "</p><ul>";
        for (const auto &p : b.Parts) {
            h << "<li>" << Escape(p.Role + " " + p.Dev + ": " + p.State + (p.Detail.empty() ? "" : " (" + p.Detail + ")"))
              << "</li>";
        }
        h << "</ul></div>";
    }
    // Only a failed updater run gets the tail of its log up here, to show the reason at once;
    // RenderHtml adds the whole log at the end of the page.
    if (failed && CommandIsUpdater(r) && r.UpdateLog.Present) {
        h << "<p>update.log, last lines:</p><pre id=\"reason\">";
        for (const auto &line : LastLines(r.UpdateLog.Text, 8)) h << Escape(line) << "\n";
        h << "</pre>";
    }
    h << "</header>\n";
}

void WriteLegend(std::ostringstream &h)
{
    h << "<p class=\"legend\">";
    for (const auto &s : kStates) h << "<span class=\"b " << s.Class << "\"></span>" << s.Label;
    h << "</p>\n";
}

// Builds one block's tooltip as plain text; WriteBlocks escapes it. The number and range are those
// of the chip even in a partition's map, so a block can be matched between the two maps. The
// caller's prefix must end in a space.
std::string BlockTitle(const Report &r, const std::vector<BlockInfo> &blocks, size_t b, const std::string &where)
{
    const BlockInfo &info = blocks[b];
    std::string t = where + "block " + std::to_string(b) + ": chip " + Range(b * r.Chip.EraseSize, r.Chip.EraseSize) +
                    ", " + kStates[info.State].Class;
    if (info.Erases) t += ", erased " + std::to_string(info.Erases) + "x";
    if (info.Written) t += ", " + std::to_string(info.Written) + " bytes written";
    return t;
}

// Draws the blocks that overlap a range given in chip offsets. With 0x20000 blocks, offset 0x20000
// and size 0x40000 draw blocks 1 and 2. A range that starts or ends inside a block draws that
// block whole, so two partitions sharing one both show it. The blocks must come from ChipBlocks
// for the same report, since the index is worked out from its erase size.
void WriteBlocks(const Report &r, const std::vector<BlockInfo> &blocks, uint64_t offset, uint64_t size,
                 const std::string &where, const std::string &id, std::ostringstream &h)
{
    const uint64_t erase = r.Chip.EraseSize;
    h << "<div class=\"map\" id=\"" << id << "\">";
    for (uint64_t b = offset / erase; b < blocks.size() && b * erase < offset + size; ++b) {
        h << "<span class=\"b " << kStates[blocks[b].State].Class << "\" title=\""
          << Escape(BlockTitle(r, blocks, b, where)) << "\"></span>";
    }
    h << "</div>\n";
}

// The chip as a chip: its partitions laid on it at their offsets, and its
// blocks.
void WriteChip(const Report &r, const std::vector<BlockInfo> &blocks, std::ostringstream &h)
{
    const ChipReport &c = r.Chip;
    h << "<section id=\"chip\"><h2>Chip " << Escape(c.Name) << ": " << Size(c.Size) << ", erase block "
      << Size(c.EraseSize) << ", page " << Size(c.WriteSize) << (c.CrcBefore != c.CrcAfter ? ", changed" : ", unchanged")
      << "</h2>\n<div class=\"chip\" title=\"" << Escape(c.Name + ": " + Range(0, c.Size)) << "\">";
    for (const auto &pr : r.Partitions) {
        const Partition &p = pr.Part;
        // Drawn as well, the window would lie over the real partitions. The test for a chip size
        // of 0 protects the divisions below.
        if (p.Position == 0 || p.Size == 0 || c.Size == 0) continue;  // the chip's own window
        // Percentages let the boxes follow the width of the drawn chip: on a 64 MiB chip, a
        // partition of 8 MiB at 16 MiB gets left 25.000% and width 12.500%.
        double left = 100.0 * static_cast<double>(p.Offset) / static_cast<double>(c.Size);
        double width = 100.0 * static_cast<double>(p.Size) / static_cast<double>(c.Size);
        // Goes by the operations and not the CRCs, so a partition rewritten with the same content
        // is highlighted too.
        bool touched = pr.Erases || pr.Writes;
        h << "<div class=\"part" << (touched ? " touched" : "") << "\" style=\"left:" << FormatDouble("%.3f", left)
          << "%;width:" << FormatDouble("%.3f", width) << "%\" title=\""
          << Escape(p.Dev() + " " + p.Name + ": " + Range(p.Offset, p.Size)) << "\">" << Escape(p.Name) << "</div>";
    }
    h << "</div>\n";
    WriteLegend(h);
    WriteBlocks(r, blocks, 0, c.Size, c.Name + " ", "chip-blocks", h);
    h << "</section>\n";
}

// Writes the table for every board, then one block map per partition when there is a raw chip.
// Both ways out must close the section. Position 0, the chip's own window, is left out of the
// table and the maps.
void WritePartitions(const Report &r, const std::vector<BlockInfo> &blocks, std::ostringstream &h)
{
    h << "<section id=\"partitions\"><h2>Partitions</h2>\n<table><tr><th class=\"l\">device</th><th class=\"l\">"
         "name</th><th>offset</th><th>size</th><th>erased</th><th>written</th><th class=\"l\">erased / written</th>"
         "<th class=\"l\">state</th></tr>\n";
    // One scale serves both bars of all rows, so their lengths can be compared across partitions.
    // Starting at 1 keeps BarWidth from dividing by 0 when nothing was erased or written.
    uint64_t most = 1;
    for (const auto &pr : r.Partitions) most = std::max({most, pr.ErasedBytes, pr.WrittenBytes});
    for (const auto &pr : r.Partitions) {
        const Partition &p = pr.Part;
        if (p.Position == 0) continue;
        h << "<tr class=\"prow\" data-dev=\"" << p.Dev() << "\"><td class=\"l\">" << p.Dev() << "</td><td class=\"l\">"
          << Escape(p.Name) << "</td><td>" << Hex(p.Offset) << "</td><td>" << Size(p.Size) << "</td><td>"
          << pr.ErasedBytes << "</td><td>" << pr.WrittenBytes << "</td><td class=\"l\"><span class=\"bar e\" style=\"width:"
          << BarWidth(pr.ErasedBytes, most) << "em\"></span><br><span class=\"bar w\" style=\"width:"
          << BarWidth(pr.WrittenBytes, most) << "em\"></span></td><td class=\"l\">" << (pr.Changed() ? "changed" : "unchanged")
          << (pr.Violations.empty() ? "" : ", FLASH RULE VIOLATIONS") << "</td></tr>\n";
    }
    h << "</table>\n";
    if (!r.HasChip) {
        h << "</section>\n";
        return;
    }
    for (const auto &pr : r.Partitions) {
        const Partition &p = pr.Part;
        if (p.Position == 0) continue;
        h << "<h3>" << p.Dev() << " " << Escape(p.Name) << ": " << Escape(Range(p.Offset, p.Size)) << ", erased "
          << pr.ErasedBytes << " bytes, written " << pr.WrittenBytes << " bytes</h3>\n";
        std::string id = "map-mtd" + std::to_string(p.Mtd);
        WriteBlocks(r, blocks, p.Offset, p.Size, p.Dev() + " " + p.Name + " ", id, h);
    }
    h << "</section>\n";
}

// One event of the time line.
struct Event {
    std::string Kind;  // command, progress, download, tool, fault, reboot
    int64_t Ms = 0;
    int64_t EndMs = -1;  // a span, or -1
    std::string Label;
    // Plain text for the tooltip, like Label for the drawing; WriteTimeline escapes both.
    std::string Title;
    bool Failed = false;  // a tool call that did not succeed
};

// Collects the events source by source, not sorted by time. WriteTimeline relies on the order
// within a source: it joins the progress points in the order they come and gives out tool lanes in
// the order of the list.
std::vector<Event> Events(const Report &r)
{
    std::vector<Event> ev;
    if (r.CommandStartMs >= 0) {
        // When the end of the command is not known, its bar runs to the end of the run.
        int64_t end = r.CommandEndMs >= 0 ? r.CommandEndMs : static_cast<int64_t>(r.Seconds * 1000);
        ev.push_back({"command", r.CommandStartMs, end, "command", ResultLine(r)});
    }
    for (const auto &s : r.RateHistory) {
        // A removed file keeps its place as an event. On the progress row its label is read as a
        // number, which gives 0, so the curve drops to the foot there.
        std::string v = s.Present ? s.Text : "(removed)";
        while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
        ev.push_back({"progress", s.Ms, -1, v, "/tmp/update_rate.log: " + v + " at " + std::to_string(s.Ms) + " ms"});
    }
    for (const auto &s : r.DownloadHistory) {
        std::string v = s.Present ? s.Text : "(removed)";
        while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
        ev.push_back({"download", s.Ms, -1, v, "/tmp/download_stat.log: " + v + " at " + std::to_string(s.Ms) + " ms"});
    }
    for (const auto &t : r.Tools) {
        // A record without a start time has no place on the line.
        if (t.Ms < 0) continue;
        // An end that was not told is -1 and becomes the start: a call at 1200 then shows as
        // lasting 0 ms instead of a negative time, and is still drawn as a span.
        int64_t end = std::max(t.EndMs, t.Ms);
        // The status is compared as text, so anything but exactly "0", an empty status included,
        // marks the call as failed.
        ev.push_back({"tool", t.Ms, end, t.Tool,
                      t.Tool + " (" + std::to_string(end - t.Ms) + " ms, status " + t.Status + ")" +
                          (t.Error.empty() ? "" : ": " + t.Error) + "\n" + t.Json,
                      t.Status != "0"});
    }
    for (const auto &a : r.Applets) {
        ev.push_back({"applet", a.Ms, std::max(a.EndMs, a.Ms), a.Name,
                      "the updater's " + a.Name + " " + a.Args + " (" + std::to_string(std::max(a.EndMs, a.Ms) - a.Ms) +
                          " ms)"});
    }
    for (const auto &f : r.Faults) {
        // The number only places the event; the tooltip shows the time as it was logged. Text that
        // does not begin with a number lands at 0.
        ev.push_back({"fault", std::atoll(f.Ms.c_str()), -1, f.Kind, "fault " + f.Line + " at " + f.Ms + " ms"});
    }
    for (const auto &s : r.Reboot.Signals) {
        ev.push_back({"reboot", std::atoll(s.Ms.c_str()), -1, s.Kind,
                      s.Kind + " requested by " + s.By + " (pid " + s.Pid + ") at " + s.Ms + " ms"});
    }
    return ev;
}

// Works in two steps: first the time scale, the tool lanes and the row heights, then the drawing,
// which needs all three. The list of events must not change in between, because the lanes are
// looked up by the address of each event.
void WriteTimeline(const Report &r, std::ostringstream &h)
{
    std::vector<Event> ev = Events(r);
    int64_t span = static_cast<int64_t>(r.Seconds * 1000);
    // Stretches the scale to the latest event, so one logged after the measured duration still
    // falls inside the drawing.
    for (const auto &e : ev) span = std::max({span, e.Ms, e.EndMs});
    // X divides by the span, which would be 0 for a run without duration or events.
    span = std::max<int64_t>(span, 1);
    const int left = 80, width = 900, rowH = 22;
    // The order fixes the rows from top to bottom and also picks the entry in colors below, so
    // both lists must change together.
    const char *rows[] = {"command", "progress", "download", "tool", "fault", "reboot"};  // applets on the tool row
    // Tools that overlap in time take lanes of their own.
    std::vector<int64_t> laneEnds;
    std::map<const Event *, int> lane;
    for (const auto &e : ev) {
        if (e.Kind != "tool" && e.Kind != "applet") continue;
        // Takes the first lane that is free when the call begins, and opens a new one if none is.
        size_t l = 0;
        while (l < laneEnds.size() && laneEnds[l] > e.Ms) ++l;
        if (l == laneEnds.size()) laneEnds.push_back(0);
        // Holds the lane a little longer than the call, so that neighbours do not touch. With a
        // span of 60000 the extra is 300 ms, or 4.5 px: after a call ending at 1000, one starting
        // at 1200 goes to the next lane.
        laneEnds[l] = e.EndMs + std::max<int64_t>(1, span / 200);
        lane[&e] = static_cast<int>(l);
    }
    // Keeps one lane's height for the row when no tool ran.
    const int toolLanes = std::max<int>(1, static_cast<int>(laneEnds.size()));
    // Gives the top of a row by adding up the heights above it; a name that is no row gives the
    // bottom of the last one, which the height uses. With two tool lanes the tops are 20, 42, 108,
    // 130, 174 and 196, the bottom is 218 and the drawing is 248 high.
    auto rowY = [&](const std::string &kind) {
        int y = 20;
        for (const char *k : rows) {
            if (kind == k) return y;
            y += (std::string(k) == "tool" ? toolLanes : (std::string(k) == "progress" ? 3 : 1)) * rowH;
        }
        return y;
    };
    const int height = rowY("") + 30;
    auto X = [&](int64_t ms) { return left + static_cast<double>(ms) * width / static_cast<double>(span); };

    h << "<section id=\"timeline\"><h2>Time line (ms of the run, real time; board time is " << FormatDouble("%g", r.TimeScale)
      << " times as long)</h2>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << left + width + 20 << "\" height=\""
      << height << "\">";
    for (const char *k : rows) {
        h << "<text x=\"4\" y=\"" << rowY(k) + 14 << "\">" << k << "</text>";
        h << "<line x1=\"" << left << "\" x2=\"" << left + width << "\" y1=\"" << rowY(k) << "\" y2=\"" << rowY(k)
          << "\" stroke=\"#eee\"/>";
    }
    for (int i = 0; i <= 10; ++i) {
        // Multiplies before dividing, so the labels lose less than 1 ms: a span of 12345 gives
        // 1234 for the first step.
        int64_t ms = span * i / 10;
        h << "<line x1=\"" << FormatDouble("%.1f", X(ms)) << "\" x2=\"" << FormatDouble("%.1f", X(ms)) << "\" y1=\"16\" y2=\""
          << height - 20 << "\" stroke=\"#ddd\"/><text x=\"" << FormatDouble("%.1f", X(ms) - 10) << "\" y=\"" << height - 6
          << "\">" << ms << "</text>";
    }
    const char *colors[] = {"#557", "#2e9e44", "#3a7bd5", "#8a5cc2", "#d33", "#e07b00"};
    // Negative means no progress point yet; drawn points start at 80, the left margin.
    double lastX = -1, lastY = -1;
    for (const auto &e : ev) {
        size_t ci = 0;
        while (ci < 6 && e.Kind != rows[ci]) ++ci;
        // An applet has no row name of its own, so its colour is chosen here. A failed call then
        // overrides either colour.
        const char *color = e.Kind == "applet" ? "#b07cc6" : colors[ci < 6 ? ci : 0];
        if (e.Failed) color = "#d33";
        const bool onToolRow = e.Kind == "tool" || e.Kind == "applet";
        // Applets share the row of the tools, and each lane moves its bar down by one row height.
        int y = rowY(onToolRow ? "tool" : e.Kind) + (onToolRow ? lane[&e] * rowH : 0);
        h << "<g class=\"ev\" data-kind=\"" << e.Kind << "\" data-ms=\"" << e.Ms << "\"><title>" << Escape(e.Title)
          << "</title>";
        if (e.Kind == "progress") {
            // The rate as a height: 0 at the row's foot, 100 at its top.
            int value = std::atoi(e.Label.c_str());
            // Scales the value to the 54 px usable in the three-row band. With y at 42, a value of
            // 0 lies at 104, 100 at about 50.5 and 101 at 50; larger values are held at 101 so
            // that they stay in the row.
            double py = y + 3.0 * rowH - 4 - (std::min(value, 101) * (3.0 * rowH - 12) / 101.0);
            // Draws a step, first across at the old height and then up or down to the new one,
            // because the file kept its value until the next change.
            if (lastX >= 0) {
                h << "<polyline fill=\"none\" stroke=\"" << color << "\" points=\"" << FormatDouble("%.1f", lastX) << ","
                  << FormatDouble("%.1f", lastY) << " " << FormatDouble("%.1f", X(e.Ms)) << "," << FormatDouble("%.1f", lastY)
                  << " " << FormatDouble("%.1f", X(e.Ms)) << "," << FormatDouble("%.1f", py) << "\"/>";
            }
            h << "<circle cx=\"" << FormatDouble("%.1f", X(e.Ms)) << "\" cy=\"" << FormatDouble("%.1f", py)
              << "\" r=\"3\" fill=\"" << (value == 101 ? "#d33" : color) << "\"/><text x=\"" << FormatDouble("%.1f", X(e.Ms) + 3)
              << "\" y=\"" << FormatDouble("%.1f", py - 4) << "\">" << Escape(e.Label) << "</text>";
            lastX = X(e.Ms);
            lastY = py;
        } else if (e.EndMs >= 0) {
            // A call too short to see still gets 2 px. The label is written only in bars wider
            // than 40 px.
            double w = std::max(2.0, X(e.EndMs) - X(e.Ms));
            h << "<rect x=\"" << FormatDouble("%.1f", X(e.Ms)) << "\" y=\"" << y + 3 << "\" width=\"" << FormatDouble("%.1f", w)
              << "\" height=\"" << rowH - 6 << "\" fill=\"" << color << "\" opacity=\"0.75\"/><text x=\""
              << FormatDouble("%.1f", X(e.Ms) + 2) << "\" y=\"" << y + 15 << "\" fill=\"#fff\">"
              << (w > 40 ? Escape(e.Label) : "") << "</text>";
        } else {
            // A moment without duration is a diamond whose top and bottom points mark the exact
            // time; the label stands to its right.
            h << "<path d=\"M" << FormatDouble("%.1f", X(e.Ms)) << " " << y + 3 << " l5 8 l-5 8 l-5 -8 z\" fill=\"" << color
              << "\"/><text x=\"" << FormatDouble("%.1f", X(e.Ms) + 6) << "\" y=\"" << y + 15 << "\">" << Escape(e.Label)
              << "</text>";
        }
        h << "</g>";
    }
    h << "</svg>\n";
    h << "<p>The tool row holds the platform tools (nandwrite, tftp, ...) and the updater's own flashcp and "
         "flash_eraseall (lighter); an applet ended by a signal is in the maps only.</p>\n";
    h << "</section>\n";
}

}  // namespace

// Puts the page together from top to bottom. The blocks are worked out once and shared by the
// chip's map and the partitions' maps, so both show the same states. Without a raw chip the chip
// section is left out and WritePartitions writes only its table.
std::string RenderHtml(const Report &r)
{
    std::ostringstream h;
    h << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>devsim: board " << r.Board << ", "
      << Escape(ResultLine(r)) << "</title><style>" << kStyle << "</style></head><body>\n";
    WriteHeader(r, h);
    std::vector<BlockInfo> blocks = ChipBlocks(r);
    if (r.HasChip) WriteChip(r, blocks, h);
    WritePartitions(r, blocks, h);
    WriteTimeline(r, h);
    h << "<section id=\"console\"><h2>Console</h2><pre>" << Escape(FoldConsole(r.Console)) << "</pre></section>\n";
    if (r.UpdateLog.Present) {
        h << "<section id=\"log\"><h2>/var/log/update.log</h2><pre>" << Escape(r.UpdateLog.Text) << "</pre></section>\n";
    }
    h << "</body></html>\n";
    return h.str();
}

}  // namespace devsim
