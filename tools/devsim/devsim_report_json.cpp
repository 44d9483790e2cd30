// The JSON form of a run's report: the oracle of the end-to-end tests,
// which read its members by name (tests/support/devsim_harness.h lists
// them). Members keep their order and number formats from run to run.
#include "base/run_result.h"
#include "devsim_explain.h"
#include "devsim_report.h"
#include "json_text.h"

namespace devsim {
namespace {

// Adds its members to the object that RenderJson has open. Like the other writers here, it must
// close every object and array it opens, because Close ends the innermost one and a missing call
// would nest the following members wrongly.
void WriteCommand(const Report &r, DevsimJsonWriter &w)
{
    w.Int("board", r.Board).Text("flash", r.HasChip ? (r.Nand ? "nand" : "nor") : "none").Text("rootfs", r.Rootfs);
    w.Text("board_type", r.BoardType).Text("uboot_rev", r.UbootRev).Text("cmdline", r.Cmdline);
    w.Text("update", r.Update).Array("command");
    // Array elements have no name, hence the null key.
    for (const auto &word : r.Command) w.Text(nullptr, word);
    w.Close();
    const CommandEnd &e = r.End;
    w.Object("exit").Bool("ran", e.Ran).Bool("exited", e.Exited);
    // The keys are written in every case, with null where they do not apply: an exit gives a
    // status and no signal, death by a signal the reverse. The test of Ran below keeps the default
    // signal of -1 out of the report when the command did not run.
    if (e.Exited) {
        w.Int("status", e.Status);
    } else {
        w.Null("status");
    }
    if (e.Ran && !e.Exited) {
        w.Int("signal", e.Signal);
    } else {
        w.Null("signal");
    }
    w.Int("code", e.Code).Bool("timed_out", e.TimedOut).Bool("interrupted", e.Interrupted);
    // The updater's result behind its exit status, e.g. -3 for 253.
    std::string meaning = ResultMeaning(r);
    // ResultMeaning decides whether the status stands for an updater result at all; an empty text
    // gives null for both members.
    if (!meaning.empty()) {
        w.Int("result", run_result::FromExitStatus(e.Status)).Text("meaning", run_result::Meaning(run_result::FromExitStatus(e.Status)));
    } else {
        w.Null("result").Null("meaning");
    }
    w.Close();
    // Formatted here and passed as finished text, so the digits stay fixed: 1.5 seconds reads
    // 1.500.
    w.Raw("seconds", SecondsText(r.Seconds)).Raw("time_scale", FormatDouble("%.6g", r.TimeScale));
    w.Object("setup").OptText("status", r.SetupStatus.Present, r.SetupStatus.Text);
    // Missing setup output becomes an empty text, while the status goes through OptText with its
    // Present flag.
    w.Text("output", r.SetupOutput.Present ? r.SetupOutput.Text : "").Close();
    w.Text("console", r.Console).Text("stdout", r.Stdout).Text("stderr", r.Stderr);
}

// Writes one status file as its content at the end of the run and its earlier snapshots. A
// snapshot whose Present is false records that the file was absent at that time. The two closes at
// the end are for the history and the object.
void WriteStatusFile(const char *key, const OptionalText &final, const std::vector<Snapshot> &history,
                     DevsimJsonWriter &w)
{
    w.Object(key).OptText("final", final.Present, final.Text).Array("history");
    for (const auto &s : history) w.Object().Int("ms", s.Ms).OptText("text", s.Present, s.Text).Close();
    w.Close().Close();
}

void WriteLogs(const Report &r, DevsimJsonWriter &w)
{
    w.OptText("update_log", r.UpdateLog.Present, r.UpdateLog.Text);
    w.OptText("update_record", r.UpdateRecord.Present, r.UpdateRecord.Text);
    w.Object("status_files");
    WriteStatusFile("update_rate", r.UpdateRate, r.RateHistory, w);
    WriteStatusFile("download_stat", r.DownloadStat, r.DownloadHistory, w);
    w.Close();
}

void WritePartition(const PartitionReport &pr, DevsimJsonWriter &w)
{
    const Partition &p = pr.Part;
    w.Object().Text("dev", p.Dev()).Int("mtd", p.Mtd).Int("position", p.Position).Text("name", p.Name);
    w.Uint("offset", p.Offset).Uint("size", p.Size).Uint("erasesize", p.EraseSize);
    w.Text("crc_before", Hex(pr.CrcBefore)).Text("crc_after", Hex(pr.CrcAfter)).Bool("changed", pr.Changed());
    w.Uint("erases", pr.Erases).Uint("erased_bytes", pr.ErasedBytes).Uint("writes", pr.Writes);
    w.Uint("written_bytes", pr.WrittenBytes).Uint("unlocks", pr.Unlocks).Array("violations");
    // These offsets count from the start of the partition; the list that WriteFlash writes for the
    // whole chip uses chip offsets.
    for (const auto &v : pr.Violations) w.Object().Text("offset", Hex(v.Offset)).Text("text", v.Text).Close();
    w.Close().Close();
}

void WriteFlash(const Report &r, DevsimJsonWriter &w)
{
    // Without raw flash the chip is null, yet the partitions and the lists after them are still
    // written.
    if (r.HasChip) {
        const ChipReport &c = r.Chip;
        w.Object("chip").Text("name", c.Name).OptText("file", c.File.Present, c.File.Text).Uint("size", c.Size);
        w.Uint("erasesize", c.EraseSize).Uint("writesize", c.WriteSize).Text("crc_before", Hex(c.CrcBefore));
        w.Text("crc_after", Hex(c.CrcAfter)).Bool("changed", c.CrcBefore != c.CrcAfter).Close();
    } else {
        w.Null("chip");
    }
    w.Array("partitions");
    for (const auto &pr : r.Partitions) WritePartition(pr, w);
    w.Close().Array("partitions_left_out");
    for (const auto &l : r.LeftOut) {
        w.Object().Int("position", l.Part.Position).Text("name", l.Part.Name).Uint("offset", l.Part.Offset);
        w.Uint("size", l.Part.Size).Text("reason", l.Reason).Close();
    }
    w.Close().Array("violations");
    for (const auto &v : r.Violations) w.Object().Text("chip", v.Chip).Text("offset", Hex(v.Offset)).Text("text", v.Text).Close();
    w.Close().Uint("oplog_unreadable_lines", r.OplogUnreadableLines);
}

void WriteBoard(const Report &r, DevsimJsonWriter &w)
{
    w.Object("reboot").Bool("requested", r.Reboot.Requested).Array("signals");
    for (const auto &s : r.Reboot.Signals) {
        // The time and the process id go in as the text that was logged, so that text must itself
        // be a valid JSON number. The same holds for the faults and the applications below.
        w.Object().Text("kind", s.Kind).Raw("ms", s.Ms).Raw("pid", s.Pid).Text("by", s.By).Close();
    }
    w.Close().Text("reset_hook", r.Reboot.ResetHook).Bool("tmp_reboot", r.Reboot.TmpReboot);
    w.Bool("command_spared", r.Reboot.CommandSpared).Close();
    w.Array("applets");
    for (const auto &a : r.Applets) {
        w.Object().Int("ms", a.Ms).Int("end_ms", a.EndMs).Text("name", a.Name).Text("args", a.Args).Close();
    }
    w.Close();
    w.Array("faults");
    for (const auto &f : r.Faults) w.Object().Raw("ms", f.Ms).Text("kind", f.Kind).Text("detail", f.Detail).Close();
    w.Close().Bool("tmp_lost", r.TmpLost).Array("tools");
    // Each record is already JSON from the tool and goes in unchanged as one array element.
    for (const auto &t : r.Tools) w.Raw(nullptr, t.Json);
    w.Close().Array("nvram");
    for (const auto &n : r.Nvram) w.Object().Text("name", n.Name).Text("value", n.Value).Close();
    w.Close().Array("apps");
    for (const auto &a : r.Apps) {
        w.Object().Text("name", a.Name).Raw("pid", a.Pid).Bool("stopped", a.Stopped()).Text("end", a.End);
        w.Text("phase", a.Phase).Close();
    }
    w.Close().Array("tmp_files");
    for (const auto &e : r.TmpFiles) {
        w.Object().Text("path", e.Path).Text("type", e.Type);
        // Only a link has a target and only a file a size; a directory has neither member.
        if (e.Type == "link") w.Text("target", e.Target);
        if (e.Type == "file") w.Int("size", e.Size);
        w.Close();
    }
    w.Close().OptText("state_dir", r.StateDir.Present, r.StateDir.Text);
    // The boot check is the last part of the report, so returning here skips nothing else. A
    // member added later belongs before this test.
    if (!r.Boot.Checked) {
        w.Null("boot");
        return;
    }
    const BootReport &b = r.Boot;
    w.Object("boot").Text("verdict", b.Verdict).Text("reason", b.Reason);
    // An empty name means that no valid copy was found, and is passed on as not present.
    w.OptText("env_copy", !b.EnvCopy.empty(), b.EnvCopy).Bool("upgrade_available", b.Flag);
    w.Text("update_state", b.UpdateState).Array("parts");
    for (const auto &p : b.Parts) {
        w.Object().Text("role", p.Role).Text("dev", p.Dev).Text("state", p.State).Text("detail", p.Detail).Close();
    }
    w.Close().Close();
}

}  // namespace

// The order of the four calls is the order of the members in the output. Each must leave the
// writer at the depth where it found it, since the last Close is meant for the outermost object.
std::string RenderJson(const Report &r)
{
    DevsimJsonWriter w;
    w.Object().Int("devsim", 1);
    WriteCommand(r, w);
    WriteLogs(r, w);
    WriteFlash(r, w);
    WriteBoard(r, w);
    w.Close();
    return w.Result() + "\n";
}

}  // namespace devsim
