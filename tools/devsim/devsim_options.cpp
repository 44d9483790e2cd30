// devsim's command line: the usage text and the options, read into Options.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devsim.h"
#include "package/package_sign.h"

namespace {

// Nothing ties this text to the parsers below: an option is known only through its Flag or Take
// call in one of the five ...Option functions, so a new or changed option needs an edit in both
// places.
const char kUsage[] =
    "usage: devsim [OPTIONS] [--] [COMMAND [ARGS...]]\n"
    "Runs COMMAND (default: a shell) on a simulated board: private namespaces, the\n"
    "device's directories, emulated flash at /dev/mtdN, the board's /proc files,\n"
    "its platform tools; then reports what changed.\n"
    "\n"
    "Board:\n"
    "  --board N             board profile and partition map key (default 0)\n"
    "  --rootfs KIND         yaffs2, jffs2, squashfs or none, named in /proc/cmdline\n"
    "  --cmdline TEXT        the whole kernel command line instead\n"
    "  --board-type TEXT     /proc/board_type (default NVR-DEVSIM)\n"
    "  --uboot-rev TEXT      /proc/uboot_rev (default 2.58.0)\n"
    "  --pub V --inn V --build 'DATE TIME'   the lines of /.version\n"
    "  --version-file FILE   /.version as FILE holds it; --no-version: none\n"
    "  --nvram-file FILE     /proc/nvram as FILE holds it\n"
    "  --absent PATH         leave out one of /proc/board_type, /proc/uboot_rev,\n"
    "                        /proc/cmdline, /proc/mtd, /proc/nvram, /proc/rmc/test\n"
    "Flash:\n"
    "  --fill BYTE           initial content of the chip (default 0xff)\n"
    "  --chip-image FILE     initial content of the whole chip\n"
    "  --flash DEV=FILE      FILE placed at the start of partition DEV\n"
    "  --bad [DEV:]OFFSET    the erase block at OFFSET (of DEV, or of the chip) is bad\n"
    "  --fault KIND:[DEV:]OFFSET[:count=K][:bit=B][:file=PATH:at=N[:xor=HEX]]\n"
    "                        write-eio, short-write, erase-eio, flip-read, or a power\n"
    "                        cut in a write or erase there: cut-write, cut-erase;\n"
    "                        flip-write (stored with the bit flipped, the write\n"
    "                        succeeds) or tamper (erasing the block flips the bit\n"
    "                        of byte N of PATH, a file inside; xor=HEX: those bytes\n"
    "                        XORed in from N on instead)\n"
    "  --fault tamper-create:TRIGGER:file=PATH:at=N[:count=K][:bit=B][:xor=HEX]\n"
    "                        the same change of PATH when the updater creates the\n"
    "                        file TRIGGER (/tmp/busybox, /tmp/custom.zip, ...)\n"
    "  --no-badblocks        the NAND chip answers no bad block requests\n"
    "  --writesize N         page size (default 2048 on NAND, 1 on NOR)\n"
    "  --oobsize N           spare bytes per NAND page (default 0): nandwrite -o then\n"
    "                        takes records of a page and its N spare bytes\n"
    "Tools and processes:\n"
    "  --tool-fail TOOL=N    TOOL (nandwrite, tftp, loadtools, ...) fails N times\n"
    "  --tool-delay TOOL=SEC the flash writer TOOL (nandwrite, ...) takes SEC\n"
    "                        seconds of board time before each write\n"
    "  --apps                start the applications \"daemon\" and \"core\"\n"
    "  --tmp-reboot          provide /tmp/reboot (it records its call)\n"
    "  --reboot kill|record  on the reboot request end all processes (default)\n"
    "                        or only record it\n"
    "  --reboot-grace SEC    between SIGTERM and SIGKILL at the reboot (default 1)\n"
    "  --update PATH         the updater for /usr/bin/update and /bin/busybox (default:\n"
    "                        the build's update, or its update_boardN for --board N)\n"
    "  --keyring FILE        the keyring of trusted package signing keys, installed\n"
    "                        where the updater looks for it (default: the build's\n"
    "                        test keyring, test-keys/keyring.pem)\n"
    "  --no-keyring          install no keyring\n"
    "  --revoked-keys FILE   the revocation list, installed beside the keyring\n"
    "  --version-floor FILE  the version floor, installed beside the keyring\n"
    "  --put FILE:PATH       copy host FILE to PATH on the device\n"
    "  --setup CMD           run CMD (sh -c) inside before the command, e.g. servers\n"
    "  --env NAME=VALUE      add to the command's environment\n"
    "  --bind DIR[:PATH]     show host DIR read-only at PATH (default: the same);\n"
    "                        a host file over a file, e.g. a CA bundle over\n"
    "                        /etc/ssl/certs/ca-certificates.crt\n"
    "  --stdin FILE          the command's standard input\n"
    "  --time-scale N        clocks run and sleeps end N times faster\n"
    "Faults at a point of board time (SEC seconds after the command started):\n"
    "  --kill-at SEC[:second] SIGKILL the command (the updater), or its second stage\n"
    "                        (the package's updater, /tmp/busybox update ...); the\n"
    "                        processes it leaves go on to their end\n"
    "  --power-cut-at SEC    every process of the board killed at once, /tmp lost\n"
    "  --at SEC:CMD          run CMD (sh -c) inside, e.g. to change the package;\n"
    "                        CMD as user=UID:CMD runs it as that unprivileged user\n"
    "                        (so does --setup user=UID:CMD, before the command)\n"
    "  --tmp-size BYTES      /tmp is a tmpfs of this size (a full /tmp)\n"
    "  --timeout SEC         kill the sandbox after SEC real seconds\n"
    "  --userns              use a user namespace even as root\n"
    "  --mtdsim PATH         the flash emulator library\n"
    "Report:\n"
    "  --json                print the report as JSON on standard output (the\n"
    "                        command's console then goes to standard error)\n"
    "  --report FILE         write the JSON report to FILE\n"
    "  --html FILE           write the run's page to FILE: the result, the chip and\n"
    "                        every partition at erase-block resolution, the bytes\n"
    "                        erased and written, the time line (one HTML file)\n"
    "  --keep DIR            keep the state (chip image, root tree) in DIR\n"
    "  --quiet               do not pass the console through\n"
    "  --boot                say what the boot loader would do afterwards: boot the\n"
    "                        new or the old firmware, enter recovery (update flag\n"
    "                        set) or fail (kernel checked as bootm checks a uImage)\n"
    "  --raw-console         pass it through as it comes: carriage-return progress\n"
    "                        updates and repeated lines are otherwise folded (the\n"
    "                        JSON report's console is always the raw one)\n";

// An empty error means help was asked for: the text goes to standard output with exit status 0.
// Otherwise the error line and the text go to standard error with status 125, the status Die uses
// too. The parsers rely on this never returning: after a failed check they go straight on to use
// the value.
[[noreturn]] void Usage(const std::string &error)
{
    if (!error.empty()) std::fprintf(stderr, "devsim: %s\n", error.c_str());
    std::fputs(kUsage, error.empty() ? stdout : stderr);
    std::exit(error.empty() ? 0 : 125);
}

// Accepts the text only if strtod consumes all of it: "1.5" passes, "1.5s" leaves end at the "s"
// and fails. out is written even on failure, so callers look at the result first. Limits such as
// "not negative" are left to the callers.
bool ParseNumber(const std::string &text, double &out)
{
    char *end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so a value left from an
    // earlier call would make a good number look bad.
    errno = 0;
    out = std::strtod(text.c_str(), &end);
    // The test for empty text is needed: strtod converts nothing there and leaves end at the
    // terminator, which would otherwise pass as 0.
    return errno == 0 && end && *end == '\0' && !text.empty();
}

// "[DEV:]OFFSET" with DEV a /dev path.
bool DevOffset(const std::string &text, std::string &dev, uint64_t &off)
{
    // Cleared first, so that an empty dev tells the caller the offset counts from the start of the
    // chip. "/dev/mtd3:4096" gives dev "/dev/mtd3" and off 4096; plain "4096" gives an empty dev.
    dev.clear();
    std::string num = text;
    if (text.rfind("/dev/", 0) == 0) {
        size_t colon = text.find(':');
        if (colon == std::string::npos) return false;
        dev = text.substr(0, colon);
        num = text.substr(colon + 1);
    }
    return devsim::ParseU64(num, off);
}

// Keeps empty fields: "a::b" gives "a", "" and "b", and a trailing separator gives a last empty
// field. Even empty text gives one field, which is why ParseFault may read parts[0] without a
// check.
std::vector<std::string> Split(const std::string &text, char sep)
{
    std::vector<std::string> out;
    size_t i = 0;
    for (;;) {
        size_t j = text.find(sep, i);
        out.push_back(text.substr(i, j == std::string::npos ? std::string::npos : j - i));
        if (j == std::string::npos) break;
        i = j + 1;
    }
    return out;
}

// One option of the command line: its name and value, the value either
// inline (--name=value) or the next word.
struct Arg {
    int Argc;
    char **Argv;
    // A reference to the loop index of ParseArgs: when Take uses up the next word, the loop goes
    // on after that word instead of reading it as an option.
    int &Index;
    std::string Name;
    std::string Value;
    bool Inline = false;

    // Cuts a "--" word at its first '=', so "--env=A=B" becomes Name "--env" and Value "A=B".
    // Words with a single dash are left whole. "--keep=" counts as inline with an empty value, so
    // Take will not reach for the next word.
    Arg(int argc, char **argv, int &index) : Argc(argc), Argv(argv), Index(index), Name(argv[index])
    {
        size_t eq = Name.find('=');
        if (Name.rfind("--", 0) == 0 && eq != std::string::npos) {
            Value = Name.substr(eq + 1);
            Name = Name.substr(0, eq);
            Inline = true;
        }
    }
    // Matches an option without a value; "--json=1" ends in the usage error instead of being read
    // as "--json". When the name differs nothing changes, so the next test can try the same Arg.
    bool Flag(const char *name)
    {
        if (Name != name) return false;
        if (Inline) Usage(Name + " takes no value");
        return true;
    }
    // Matches an option with a value and fetches that value. On a mismatch it leaves Value and
    // Index alone, which lets the option functions try one name after another. A match without an
    // inline value moves Index, so a second matching Take on the same Arg would swallow another
    // word.
    bool Take(const char *name)
    {
        if (Name != name) return false;
        if (!Inline) {
            if (Index + 1 >= Argc) Usage(Name + " needs a value");
            // The next word is taken whatever it looks like: in "--keep --json" the value of
            // --keep is "--json".
            Value = Argv[++Index];
        }
        return true;
    }
};

// The options of the board: its identity, version and kernel files.
bool BoardOption(Arg &a, devsim::Options &opt)
{
    // Has to be a reference: Value is often still empty here and is filled by the Take call that
    // matches further down. A copy would miss it. The other option functions do the same.
    const std::string &value = a.Value;
    double d = 0;
    if (a.Flag("-h") || a.Flag("--help")) {
        Usage("");
    } else if (a.Take("--board")) {
        // The comparison with the truncated value refuses fractions: 2.5 becomes 2 and differs,
        // while "2.0" is accepted as board 2.
        if (!ParseNumber(value, d) || d < 0 || d != static_cast<int>(d)) Usage("bad --board " + value);
        opt.Board = static_cast<int>(d);
    } else if (a.Take("--rootfs")) {
        if (value != "yaffs2" && value != "jffs2" && value != "squashfs" && value != "none") Usage("bad --rootfs " + value);
        opt.Rootfs = value;
    } else if (a.Take("--cmdline")) {
        opt.Cmdline = value;
    } else if (a.Take("--board-type")) {
        opt.BoardType = value;
    } else if (a.Take("--uboot-rev")) {
        opt.UbootRev = value;
    } else if (a.Take("--version-file")) {
        opt.VersionFile = value;
    } else if (a.Take("--pub")) {
        opt.Pub = value;
    } else if (a.Take("--inn")) {
        opt.Inn = value;
    } else if (a.Take("--build")) {
        opt.Build = value;
    } else if (a.Flag("--no-version")) {
        opt.NoVersion = true;
    } else if (a.Take("--nvram-file")) {
        opt.NvramFile = value;
    } else if (a.Take("--absent")) {
        opt.Absent.push_back(value);
    } else {
        // Not an option of this group. The Arg is unchanged, so ParseArgs can hand it to the next
        // function.
        return false;
    }
    return true;
}

// --fault KIND:[DEV:]OFFSET[:count=K][:bit=B][:file=PATH:at=N[:xor=HEX]], or
// tamper-create:TRIGGER:...
void ParseFault(const std::string &value, devsim::Options &opt)
{
    // Every ':' separates, so a path given in a field cannot hold one.
    // "flip-read:/dev/mtd2:4096:count=2" gives four parts: the kind, the device, the offset and
    // one field.
    auto parts = Split(value, ':');
    devsim::FaultOption f;
    std::string dev;
    uint64_t u = 0;
    // k walks through parts. After the kind it stands on the trigger or on the optional device;
    // both branches below leave it on the last part they used, and the field loop starts with ++k.
    size_t k = 1;
    f.Kind = parts[0];
    if (f.Kind != "write-eio" && f.Kind != "short-write" && f.Kind != "erase-eio" && f.Kind != "flip-read" &&
        f.Kind != "cut-write" && f.Kind != "cut-erase" && f.Kind != "flip-write" && f.Kind != "tamper" &&
        f.Kind != "tamper-create") {
        Usage("bad fault kind in --fault " + value);
    }
    if (f.Kind == "tamper-create") {
        // Not a place of the flash: the chip only keeps its count.
        if (k >= parts.size() || parts[k].rfind("/", 0) != 0 || parts[k].find_first_of(" \t") != std::string::npos) {
            Usage("tamper-create takes the path of a file the updater creates: " + value);
        }
        f.Trigger = parts[k];
    } else {
        // The device is optional: k steps past it only when it is there, so that it stands on the
        // offset in both forms. The number is stored as typed, even when it counts from the start
        // of DEV; dev travels with the fault in opt.Faults to tell the two apart.
        if (k < parts.size() && parts[k].rfind("/dev/", 0) == 0) dev = parts[k++];
        if (k >= parts.size() || !devsim::ParseU64(parts[k], f.ChipOffset)) Usage("bad offset in --fault " + value);
    }
    // The fields may come in any order, and a repeated one replaces the earlier value. A known
    // name with a bad value matches no branch and ends as "bad field": "bit=8" fails the test u <
    // 8.
    for (++k; k < parts.size(); ++k) {
        if (parts[k].rfind("count=", 0) == 0 && devsim::ParseU64(parts[k].substr(6), u)) {
            f.Count = static_cast<long>(u);
        } else if (parts[k].rfind("bit=", 0) == 0 && devsim::ParseU64(parts[k].substr(4), u) && u < 8) {
            f.Bit = static_cast<int>(u);
        } else if (parts[k].rfind("file=/", 0) == 0 && parts[k].find_first_of(" \t") == std::string::npos) {
            // The test asks for "file=/" but only the five characters "file=" are cut off, so the
            // path keeps its leading slash.
            f.File = parts[k].substr(5);
        } else if (parts[k].rfind("at=", 0) == 0 && devsim::ParseU64(parts[k].substr(3), u)) {
            f.At = u;
        } else if (parts[k].rfind("xor=", 0) == 0 && parts[k].size() > 4 && parts[k].size() % 2 == 0 &&
                   parts[k].size() <= 4 + 64 &&
                   parts[k].find_first_not_of("0123456789abcdefABCDEF", 4) == std::string::npos) {
            // Kept as hex text, not as bytes. "xor=" is four characters long, so an even total
            // length means an even number of digits; at most 64 digits, or 32 bytes, pass.
            // "xor=0aFF" stores "0aFF", two bytes.
            f.Xor = parts[k].substr(4);
        } else {
            Usage("bad field " + parts[k] + " in --fault");
        }
    }
    const bool bTamper = f.Kind == "tamper" || f.Kind == "tamper-create";
    // Refuses both mismatches at once: a tamper fault without a file, and a file given with
    // another kind. It has to wait until all fields are read, as their order is free.
    if (bTamper != !f.File.empty()) Usage("a tamper fault, and only it, takes file=PATH");
    if (!bTamper && !f.Xor.empty()) Usage("only a tamper fault takes xor=HEX");
    opt.Faults.emplace_back(dev, f);
}

// The options of the flash: the chip's content, geometry and faults.
bool FlashOption(Arg &a, devsim::Options &opt)
{
    const std::string &value = a.Value;
    uint64_t u = 0;
    if (a.Take("--fill")) {
        if (!devsim::ParseU64(value, u) || u > 255) Usage("bad --fill " + value);
        opt.Fill = static_cast<int>(u);
    } else if (a.Take("--chip-image")) {
        opt.ChipImage = value;
    } else if (a.Take("--flash")) {
        // The first '=' separates, so FILE may contain more of them: "/dev/mtd1=a=b.bin" gives the
        // device "/dev/mtd1" and the file "a=b.bin".
        size_t e = value.find('=');
        if (e == std::string::npos) Usage("--flash needs DEV=FILE");
        opt.Flash.emplace_back(value.substr(0, e), value.substr(e + 1));
    } else if (a.Take("--bad")) {
        std::string dev;
        if (!DevOffset(value, dev, u)) Usage("bad --bad " + value);
        opt.Bad.emplace_back(dev, u);
    } else if (a.Take("--fault")) {
        ParseFault(value, opt);
    } else if (a.Flag("--no-badblocks")) {
        opt.NoBadBlocks = true;
    } else if (a.Take("--oobsize")) {
        if (!devsim::ParseU64(value, u) || u > 4096) Usage("bad --oobsize " + value);
        opt.OobSize = u;
    } else if (a.Take("--writesize")) {
        if (!devsim::ParseU64(value, u) || u == 0) Usage("bad --writesize " + value);
        opt.WriteSize = u;
    } else {
        return false;
    }
    return true;
}

// The options of the tools and processes on the board.
bool ToolOption(Arg &a, devsim::Options &opt)
{
    const std::string &value = a.Value;
    double d = 0;
    uint64_t u = 0;
    if (a.Take("--tool-delay")) {
        size_t e = value.find('=');
        // The missing '=' must be tested first: npos + 1 wraps to 0, and the whole text would be
        // parsed as the number. Delays may be fractions, as in "nandwrite=0.5"; the count of
        // --tool-fail goes through ParseU64 instead.
        if (e == std::string::npos || e == 0 || !ParseNumber(value.substr(e + 1), d) || d < 0) Usage("--tool-delay needs TOOL=SEC");
        opt.ToolDelay.emplace_back(value.substr(0, e), d);
    } else if (a.Take("--tool-fail")) {
        size_t e = value.find('=');
        if (e == std::string::npos || e == 0 || !devsim::ParseU64(value.substr(e + 1), u)) Usage("--tool-fail needs TOOL=N");
        opt.ToolFail.emplace_back(value.substr(0, e), static_cast<long>(u));
    } else if (a.Flag("--apps")) {
        opt.Apps = true;
    } else if (a.Flag("--tmp-reboot")) {
        opt.TmpReboot = true;
    } else if (a.Take("--reboot")) {
        if (value != "kill" && value != "record") Usage("--reboot takes kill or record");
        opt.RebootKills = value == "kill";
    } else if (a.Take("--reboot-grace")) {
        if (!ParseNumber(value, d) || d < 0) Usage("bad --reboot-grace " + value);
        opt.RebootGrace = d;
    } else if (a.Take("--update")) {
        opt.Update = value;
    } else if (a.Take("--keyring")) {
        opt.Keyring = value;
    } else if (a.Flag("--no-keyring")) {
        // Options apply in the order given, so a --keyring after this one sets the path again. The
        // files of opt.BesideKeyring are not touched.
        opt.Keyring.clear();
    } else if (a.Take("--revoked-keys")) {
        // The installed name comes first and the host file second, the reverse of the pairs in
        // opt.Puts.
        opt.BesideKeyring.emplace_back(KEYRING_REVOKED_NAME, value);
    } else if (a.Take("--version-floor")) {
        opt.BesideKeyring.emplace_back(KEYRING_FLOOR_NAME, value);
    } else if (a.Take("--mtdsim")) {
        opt.Mtdsim = value;
    } else {
        return false;
    }
    return true;
}

// The options of what the sandbox holds and runs besides the command.
bool SandboxOption(Arg &a, devsim::Options &opt)
{
    const std::string &value = a.Value;
    if (a.Take("--put")) {
        // Searching from the end for ":/" lets the host name contain colons: "a:b.bin:/tmp/x"
        // gives "a:b.bin" and "/tmp/x". The cut at c + 1 keeps the slash of the device path.
        size_t c = value.rfind(":/");
        if (c == std::string::npos || c == 0) Usage("--put needs FILE:/PATH");
        opt.Puts.emplace_back(value.substr(0, c), value.substr(c + 1));
    } else if (a.Take("--setup")) {
        opt.Setups.push_back(value);
    } else if (a.Take("--env")) {
        // An empty value is fine, an empty name is not. SandboxEnv uses the name to drop an
        // earlier entry before adding this one, so --env can replace a default such as PATH, and
        // the last of several settings of one name wins.
        if (value.find('=') == std::string::npos || value[0] == '=') Usage("--env needs NAME=VALUE");
        opt.Env.push_back(value);
    } else if (a.Take("--bind")) {
        // Here the first ':' separates, so the host path cannot contain one. Without a colon,
        // substr(0, npos) yields the whole value, and the same path is used inside.
        size_t c = value.find(':');
        std::string host = value.substr(0, c);
        std::string inside = c == std::string::npos ? host : value.substr(c + 1);
        // SetupMounts appends the inside path directly to the root directory's path, so it must
        // begin with a slash.
        if (host.empty() || host[0] != '/' || inside.empty() || inside[0] != '/') Usage("--bind needs absolute paths");
        opt.Binds.emplace_back(host, inside);
    } else if (a.Take("--stdin")) {
        opt.StdinFile = value;
    } else if (a.Flag("--userns")) {
        opt.Userns = true;
    } else {
        return false;
    }
    return true;
}

// --kill-at SEC[:second], --power-cut-at SEC, --at SEC:CMD
void ParseTimedFault(const std::string &name, const std::string &value, devsim::Options &opt)
{
    devsim::TimedFault f;
    std::string when = value;
    double d = 0;
    if (name == "--at") {
        // Only the first ':' separates, so the command keeps its own: "5:user=1000:id" runs
        // "user=1000:id" at second 5.
        size_t c = value.find(':');
        if (c == std::string::npos || c + 1 >= value.size()) Usage("--at needs SEC:CMD");
        when = value.substr(0, c);
        f.Command = value.substr(c + 1);
        f.Kind = "run";
    } else if (name == "--kill-at") {
        f.Kind = "kill-update";
        // "30" kills the command after 30 seconds; "30:second" turns the kind into "kill-second"
        // and leaves "30" as the time. Other words after the colon are refused.
        size_t c = value.find(':');
        if (c != std::string::npos) {
            if (value.substr(c + 1) != "second") Usage("--kill-at takes SEC or SEC:second");
            f.Kind = "kill-second";
            when = value.substr(0, c);
        }
    } else {
        // Reached for --power-cut-at, the remaining name RunOption passes. A further name added to
        // that call needs a branch of its own, or it would become a power cut.
        f.Kind = "power-cut";
    }
    // One check serves all three options. For a power cut, when is still the whole value, so "5:x"
    // is refused here as a bad time.
    if (!ParseNumber(when, d) || d < 0) Usage("bad time in " + name + " " + value);
    f.BoardSeconds = d;
    // Kept in command line order, not sorted by time.
    opt.Timed.push_back(f);
}

// The options of the run's time, its faults and its report.
bool RunOption(Arg &a, devsim::Options &opt)
{
    const std::string &value = a.Value;
    double d = 0;
    uint64_t u = 0;
    if (a.Take("--time-scale")) {
        if (!ParseNumber(value, d) || d < 1) Usage("--time-scale takes a number of at least 1");
        opt.TimeScale = d;
    } else if (a.Take("--timeout")) {
        if (!ParseNumber(value, d) || d < 0) Usage("bad --timeout " + value);
        opt.Timeout = d;
    } else if (a.Take("--kill-at") || a.Take("--power-cut-at") || a.Take("--at")) {
        // At most one Take of the condition matches, as || stops at the first; a.Name then says
        // which option it was.
        ParseTimedFault(a.Name, value, opt);
    } else if (a.Take("--tmp-size")) {
        // SetupMounts mounts a tmpfs on /tmp when TmpSize is above 0, so every size accepted here
        // turns it on.
        if (!devsim::ParseU64(value, u) || u < 4096) Usage("--tmp-size takes a number of bytes of at least 4096");
        opt.TmpSize = u;
    } else if (a.Take("--keep")) {
        opt.Keep = value;
    } else if (a.Flag("--json")) {
        opt.Json = true;
    } else if (a.Take("--report")) {
        opt.ReportFile = value;
    } else if (a.Take("--html")) {
        opt.HtmlFile = value;
    } else if (a.Flag("--quiet")) {
        opt.Quiet = true;
    } else if (a.Flag("--boot")) {
        opt.Boot = true;
    } else if (a.Flag("--raw-console")) {
        opt.RawConsole = true;
    } else {
        return false;
    }
    return true;
}

}  // namespace

namespace devsim {

// Reads options up to "--" or the first word that is not one; the rest is the command, with its
// own options untouched. In "--board 2 ls -l", Take moves i onto "2", the loop steps to "ls" and
// stops, and Command becomes "ls", "-l".
void ParseArgs(int argc, char **argv, Options &opt)
{
    int i = 1;
    for (; i < argc; ++i) {
        if (std::string(argv[i]) == "--") {
            // Steps over the "--" itself, so that it does not become the first word of the
            // command.
            ++i;
            break;
        }
        // An empty word or a lone "-" also starts the command.
        if (std::strlen(argv[i]) < 2 || argv[i][0] != '-') break;
        Arg a(argc, argv, i);
        // The && chain stops at the first function that knows the option, so its value is consumed
        // once. An option unknown to all five is an error.
        if (!BoardOption(a, opt) && !FlashOption(a, opt) && !ToolOption(a, opt) && !SandboxOption(a, opt) &&
            !RunOption(a, opt)) {
            Usage("unknown option " + a.Name);
        }
    }
    for (; i < argc; ++i) opt.Command.push_back(argv[i]);
    // Command is never empty after this: without one, a shell is run.
    if (opt.Command.empty()) opt.Command.push_back("/bin/sh");
}

}  // namespace devsim
