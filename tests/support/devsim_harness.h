#pragma once

// Runs commands on a simulated board with devsim and reads its JSON report.
//
//     devsim_test::DevsimRun run;
//     run.Options = {"--board", "0", "--fill", "0"};
//     run.Command = {"update", "flash_eraseall", "/dev/mtd6"};
//     devsim_test::DevsimReport r = devsim_test::RunDevsim(run);
//     ASSERT_TRUE(r.Ok) << r.Error;
//     EXPECT_EQ(r.ExitCode(), 0) << r.Console();
//     EXPECT_TRUE(r.Changed("/dev/mtd6"));
//     std::vector<unsigned char> img = r.ReadPartition("/dev/mtd6");
//
// The state directory (chip image, root tree) is kept until the report is
// destroyed; DEVSIM_TEST_KEEP=1 in the environment keeps it for good and
// prints where.
//
// The report's members (Root[...]):
//   exit            {ran, exited, status, signal, code, timed_out, interrupted}
//   seconds         real run time; time_scale
//   console, stdout, stderr       the command's output (console: both, in order)
//   update_log, update_record     /var/log/update.log, /var/runtime/log/
//                   update_record.log as they ended (null when absent)
//   status_files    {update_rate, download_stat}: {final (null when absent),
//                   history [{ms, text}]}: each change, text null for a
//                   removal; every publication as the sandbox recorded it
//                   (files written with open, write and close; removals),
//                   or sampled every 20 ms for a file with no record
//   chip            {name, file, size, erasesize, writesize, crc_before,
//                   crc_after, changed} (null on a board without raw flash)
//   partitions      [{dev, mtd, position, name, offset, size, erasesize,
//                   crc_before, crc_after, changed, erases, erased_bytes,
//                   writes, written_bytes, unlocks, violations [{offset, text}]}]
//   partitions_left_out  map entries that are no device (not whole blocks)
//   violations      [{chip, offset, text}]: flash rule breaches, all partitions
//   reboot          {requested, signals [{kind, ms, pid, by}], reset_hook
//                   (what was written to /proc/rmc/test), tmp_reboot}
//   tools           [{tool, argv, pid, status, ...}]: one record per call of
//                   nandwrite, nandwrite_mboot, ubiupdatevol (device, file,
//                   file_offset, length, written, skipped_bad, error,
//                   injected), tftp, ftpget (server, remote, local,
//                   curl_status), loadtools, flash_tool (saved: a copy of
//                   the file, path inside), mount, reboot, tmp_reboot
//   nvram           [{name, value}]: requests 0x40615 to /dev/hal_nvram
//   apps            [{name, pid, stopped, end, phase}]: "daemon" and "core"
//                   (--apps); stopped is true when they ended during the run
//   tmp_files       [{path, type, size | target}]: /tmp as it was left
//   faults          [{ms, kind, detail}]: --kill-at, --power-cut-at and --at
//                   as they happened (kill-update, kill-second with the pids
//                   or "none", power-cut, run and run-end); tmp_lost after a
//                   power cut
//   setup           {status, output} of the --setup commands
//   board, flash, rootfs, board_type, uboot_rev, cmdline, update, command,
//   state_dir

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/test_files.h"

namespace devsim_test {

// A parsed JSON value. Absent members and out-of-range items read as null.
class Json {
public:
    enum Type { Null, Bool, Number, String, Array, Object };

    Type Kind() const { return m_type; }
    bool IsNull() const { return m_type == Null; }
    const Json &operator[](const std::string &key) const;
    const Json &operator[](const char *key) const { return (*this)[std::string(key)]; }
    const Json &operator[](size_t index) const;
    const Json &operator[](int index) const { return (*this)[static_cast<size_t>(index)]; }
    size_t Size() const;  // items of an array, members of an object
    const std::vector<Json> &Items() const { return m_items; }
    const std::vector<std::pair<std::string, Json>> &Members() const { return m_members; }
    std::string Str() const { return m_type == String ? m_text : std::string(); }
    long long Int() const { return static_cast<long long>(m_number); }
    double Num() const { return m_number; }
    bool True() const { return m_type == Bool && m_bool; }

    // Parses a whole text; false (with the reason in err) when it is not
    // one JSON value.
    static bool Parse(const std::string &text, Json &out, std::string *err = nullptr);

private:
    friend class JsonParser;
    Type m_type = Null;
    bool m_bool = false;
    double m_number = 0;
    std::string m_text;
    std::vector<Json> m_items;
    std::vector<std::pair<std::string, Json>> m_members;
};

struct DevsimRun {
    std::vector<std::string> Options;  // devsim options, e.g. {"--board", "3"}
    std::vector<std::string> Command;  // the command inside the sandbox
    double Timeout = 120;              // real seconds before devsim kills the run
    bool Text = false;                 // the text report on standard output (DevsimReport::Text)
};

class DevsimReport {
public:
    DevsimReport() = default;
    ~DevsimReport();
    DevsimReport(DevsimReport &&other) noexcept;
    DevsimReport &operator=(DevsimReport &&other) noexcept;
    DevsimReport(const DevsimReport &) = delete;
    DevsimReport &operator=(const DevsimReport &) = delete;

    bool Ok = false;       // devsim ran and gave a report
    std::string Error;     // why not (devsim's own messages included)
    int DevsimStatus = -1; // devsim's exit status
    Json Root;             // the whole report
    std::string StateDir;  // the kept state directory
    std::string Text;      // with DevsimRun::Text: the console as passed through and the summary

    // The command's end: ExitCode() is its status, 128 + signal, 124 after
    // the timeout, 125 when it did not run.
    int ExitCode() const { return static_cast<int>(Root["exit"]["code"].Int()); }
    bool Exited() const { return Root["exit"]["exited"].True(); }
    int Signal() const { return Root["exit"]["signal"].IsNull() ? 0 : static_cast<int>(Root["exit"]["signal"].Int()); }
    bool TimedOut() const { return Root["exit"]["timed_out"].True(); }
    std::string Console() const { return Root["console"].Str(); }
    std::string UpdateLog() const { return Root["update_log"].Str(); }
    bool RebootRequested() const { return Root["reboot"]["requested"].True(); }

    // The report entry of a partition ("/dev/mtd6"), null when absent.
    const Json &Partition(const std::string &dev) const;
    bool Changed(const std::string &dev) const { return Partition(dev)["changed"].True(); }
    // The records of one platform tool ("nandwrite", "tftp", "reboot"...).
    std::vector<const Json *> ToolCalls(const std::string &tool) const;

    // The chip image after the run, or one partition's window of it.
    std::string ChipFile() const { return Root["chip"]["file"].Str(); }
    std::vector<unsigned char> ReadChip() const;
    std::vector<unsigned char> ReadPartition(const std::string &dev) const;
    // A file of the device's tree after the run, by its path inside
    // ("/var/runtime/log/update_record.log"); false when it is absent.
    std::string HostPath(const std::string &insidePath) const;
    bool ReadDeviceFile(const std::string &insidePath, std::string &out) const;

private:
    friend DevsimReport RunDevsim(const struct DevsimRun &run);
    void Clean();
    std::string m_tempDir;
};

// Runs devsim with --json, --quiet, --keep and --timeout added (with
// DevsimRun::Text: --report instead of --json and --quiet).
DevsimReport RunDevsim(const DevsimRun &run);

std::string DevsimBinary();

// True when the run left a file at path in the device's /tmp.
bool HasTmpFile(const DevsimReport &r, const std::string &path);

}  // namespace devsim_test
