// The human-readable summary of a run's report: how the command ended, the
// reboot request, each partition that was touched, and what else the run
// left behind; the JSON report holds the rest.
#include <sstream>

#include "devsim_explain.h"
#include "devsim_report.h"

namespace devsim {
namespace {

// A file's text on its own line(s), ended by a newline.
std::string EndedLine(const std::string &text)
{
    // Empty text stays empty and gets no newline; testing for it first also keeps back() from
    // being called on an empty string.
    return text + (text.empty() || text.back() == '\n' ? "" : "\n");
}

void WriteEnd(const Report &r, std::ostringstream &h)
{
    h << "devsim: board " << r.Board << " (" << (r.HasChip ? (r.Nand ? "NAND" : "NOR") : "no raw flash")
      << "), rootfs " << r.Rootfs << ", " << SecondsText(r.Seconds) << " s\n";
    // A timeout does not replace the result: this line comes in addition to whichever branch
    // follows.
    if (r.End.TimedOut) h << "  timed out after " << r.Timeout << " s\n";
    // Ran is set only by an exit or signal line for the command in init's log, so a run without
    // such a line takes this branch.
    if (!r.End.Ran) {
        h << "  the command did not run";
        if (r.SetupStatus.Present) h << " (setup: " << r.SetupStatus.Text << ")";
        h << "\n";
        if (r.SetupOutput.Present && !r.SetupOutput.Text.empty()) h << "  setup output:\n" << EndedLine(r.SetupOutput.Text);
    } else {
        h << "  " << ResultLine(r) << "\n";
    }
    // Requested comes from a reboot record in tools.log or a reboot signal in init's log; halt or
    // poweroff signals alone leave it at "no".
    h << "  reboot requested: " << (r.Reboot.Requested ? "yes" : "no")
      << (r.Reboot.ResetHook.find('r') != std::string::npos ? ", reset hook written" : "")
      << (r.Reboot.TmpReboot ? ", /tmp/reboot run" : "") << "\n";
    if (r.Reboot.CommandSpared) {
        h << "  (the command asked for the reboot itself: the rest of the board went down then, the command\n"
             "  was left the end of its reboot sequence, so that its exit status is its result)\n";
    }
}

// A failed run's reason, as the updater logged it.
void WriteFailure(const Report &r, std::ostringstream &h)
{
    if (!r.End.Ran || !RunFailed(r) || !CommandIsUpdater(r) || !r.UpdateLog.Present) return;
    h << "  update.log, last lines:\n";
    for (const auto &line : LastLines(r.UpdateLog.Text, 8)) {
        // The cut counts bytes: a line of 250 prints its first 200 and "...", one of exactly 200
        // prints whole.
        h << "    " << (line.size() > 200 ? line.substr(0, 200) + "..." : line) << "\n";
    }
}

// Only the partitions that the run touched.
void WritePartitions(const Report &r, std::ostringstream &h)
{
    for (const auto &pr : r.Partitions) {
        // Contents and operations are tested separately, so a partition that was erased and
        // rewritten with the same data is still listed, as "unchanged". Unlocks alone do not list
        // it.
        if (!pr.Changed() && !pr.Erases && !pr.Writes && pr.Violations.empty()) continue;
        // Bytes count only the part of an operation inside this partition. An erase of 0x20000
        // bytes at 0x10000, across a border at 0x20000, adds one erase and 0x10000 bytes to each
        // side.
        h << "  " << pr.Part.Dev() << " " << pr.Part.Name << ": " << (pr.Changed() ? "changed" : "unchanged") << ", "
          << pr.Erases << " erase(s) " << pr.ErasedBytes << " bytes, " << pr.Writes << " write(s) " << pr.WrittenBytes
          << " bytes";
        if (!pr.Violations.empty()) h << ", VIOLATIONS";
        h << "\n";
    }
}

void WriteBoard(const Report &r, std::ostringstream &h)
{
    for (const auto &f : r.Faults) h << "  fault " << f.Line << "\n";
    if (r.TmpLost) h << "  /tmp lost with the power\n";
    for (const auto &t : r.Tools) {
        h << "  tool " << t.Tool << " status " << t.Status;
        if (!t.Error.empty()) h << " (" << t.Error << ")";
        h << "\n";
    }
    for (const auto &n : r.Nvram) h << "  nvram " << n.Name << "=" << n.Value << "\n";
    for (const auto &a : r.Apps) {
        h << "  app " << a.Name << ": " << (a.Stopped() ? "stopped" : "not stopped") << " (" << a.End << ")\n";
    }
    // Directories, links and other entries count too, and ListTree stops at 1000, so 1000 can mean
    // more.
    if (!r.TmpFiles.empty()) h << "  files left in /tmp: " << r.TmpFiles.size() << "\n";
    if (r.UpdateRate.Present) h << "  /tmp/update_rate.log: " << EndedLine(r.UpdateRate.Text);
    if (r.DownloadStat.Present) h << "  /tmp/download_stat.log: " << EndedLine(r.DownloadStat.Text);
    // This list also holds violations outside every partition, so the line can appear with no
    // partition marked above.
    if (!r.Violations.empty()) h << "  flash rule violations: see the JSON report\n";
    if (r.StateDir.Present) h << "  state kept in " << r.StateDir.Text << "\n";
}

void WriteBoot(const Report &r, std::ostringstream &h)
{
    // GatherReport does not fill Boot, so the boot check's result must be stored in the report
    // before RenderText is called.
    if (!r.Boot.Checked) return;
    const BootReport &b = r.Boot;
    h << "  boot: " << b.Verdict << ": " << b.Reason << "\n";
    h << "    environment: " << (b.EnvCopy.empty() ? "no valid copy" : b.EnvCopy)
      << (b.Flag ? ", upgrade_available=1 update_state=" + b.UpdateState : std::string(", no update flag")) << "\n";
    for (const auto &p : b.Parts) {
        h << "    " << p.Role << " " << p.Dev << ": " << p.State << (p.Detail.empty() ? "" : " (" + p.Detail + ")") << "\n";
    }
}

}  // namespace

std::string RenderText(const Report &r)
{
    std::ostringstream h;
    WriteEnd(r, h);
    WriteFailure(r, h);
    WritePartitions(r, h);
    WriteBoard(r, h);
    WriteBoot(r, h);
    return h.str();
}

}  // namespace devsim
