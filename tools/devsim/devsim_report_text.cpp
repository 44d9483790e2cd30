// The human-readable summary of a run's report: how the command ended, the
// reboot request, each partition that was touched, and what else the run
// left behind; the JSON report holds the rest.
#include <sstream>

#include "devsim_report.h"

namespace devsim {
namespace {

// A file's text on its own line(s), ended by a newline.
std::string EndedLine(const std::string &text)
{
    // The empty() test must come first, since back() on an empty string is undefined. A text "ok"
    // gains a newline, while "ok\n" is returned as it stands.
    return text + (text.empty() || text.back() == '\n' ? "" : "\n");
}

void WriteEnd(const Report &r, std::ostringstream &h)
{
    h << "devsim: board " << r.Board << " (" << (r.HasChip ? (r.Nand ? "NAND" : "NOR") : "no raw flash")
      << "), rootfs " << r.Rootfs << ", " << SecondsText(r.Seconds) << " s\n";
    // This line adds to the ending reported below and does not replace it.
    if (r.End.TimedOut) h << "  timed out after " << r.Timeout << " s\n";
    // Ran is tested before Exited, so Status and Signal are read only for a command that ran.
    if (!r.End.Ran) {
        h << "  the command did not run";
        if (r.SetupStatus.Present) h << " (setup: " << r.SetupStatus.Text << ")";
        h << "\n";
        // Setup output appears only when the command did not run. EndedLine keeps the reboot line
        // below from joining its last line.
        if (r.SetupOutput.Present && !r.SetupOutput.Text.empty()) h << "  setup output:\n" << EndedLine(r.SetupOutput.Text);
    } else if (r.End.Exited) {
        h << "  command exited with status " << r.End.Status << "\n";
    } else {
        h << "  command ended by signal " << r.End.Signal << "\n";
    }
    // The two suffixes are tested apart from Requested, so "no, /tmp/reboot run" is a possible
    // result. The hook counts as written if its text holds an 'r' at any position.
    h << "  reboot requested: " << (r.Reboot.Requested ? "yes" : "no")
      << (r.Reboot.ResetHook.find('r') != std::string::npos ? ", reset hook written" : "")
      << (r.Reboot.TmpReboot ? ", /tmp/reboot run" : "") << "\n";
}

// Only the partitions that the run touched.
void WritePartitions(const Report &r, std::ostringstream &h)
{
    for (const auto &pr : r.Partitions) {
        // The counters are tested as well as Changed(): with Changed() false and Writes at 3, the
        // partition is still listed, as "unchanged" with 3 write(s).
        if (!pr.Changed() && !pr.Erases && !pr.Writes && pr.Violations.empty()) continue;
        h << "  " << pr.Part.Dev() << " " << pr.Part.Name << ": " << (pr.Changed() ? "changed" : "unchanged") << ", "
          << pr.Erases << " erase(s) " << pr.ErasedBytes << " bytes, " << pr.Writes << " write(s) " << pr.WrittenBytes
          << " bytes";
        if (!pr.Violations.empty()) h << ", VIOLATIONS";
        h << "\n";
    }
}

// Each entry depends on its own flag or list, so whatever is absent or empty adds no line.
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
    if (!r.TmpFiles.empty()) h << "  files left in /tmp: " << r.TmpFiles.size() << "\n";
    if (r.UpdateRate.Present) h << "  /tmp/update_rate.log: " << EndedLine(r.UpdateRate.Text);
    if (r.DownloadStat.Present) h << "  /tmp/download_stat.log: " << EndedLine(r.DownloadStat.Text);
    // This tests the report's own list, apart from the per-partition lists that WritePartitions
    // flags.
    if (!r.Violations.empty()) h << "  flash rule violations: see the JSON report\n";
    if (r.StateDir.Present) h << "  state kept in " << r.StateDir.Text << "\n";
}

}  // namespace

std::string RenderText(const Report &r)
{
    std::ostringstream h;
    // The helpers append to one stream, so the order of these calls is the order of the text.
    WriteEnd(r, h);
    WritePartitions(r, h);
    WriteBoard(r, h);
    return h.str();
}

}  // namespace devsim
