// devsim: runs a command (normally the real updater) on a simulated board
// and reports what it did. See the usage text below and README.md.
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board_key.h"
#include "devsim.h"

#ifndef DEVSIM_UPDATE_PATH
#define DEVSIM_UPDATE_PATH ""
#endif
#ifndef DEVSIM_TEST_KEYRING
#define DEVSIM_TEST_KEYRING ""
#endif
#ifndef DEVSIM_MTDSIM_LIB
#define DEVSIM_MTDSIM_LIB ""
#endif
#ifndef DEVSIM_PIECES_FROM_BIN
#define DEVSIM_PIECES_FROM_BIN "../libexec/update"
#endif

namespace devsim {

namespace {

// The directory this devsim runs from, and its installed pieces' directory
// when they lie beside it.
struct Home {
    std::string BinDir;
    std::string Pieces;
};

const Home &FindHome()
{
    static const Home home = [] {
        Home h;
        char self[4096];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) return h;
        self[n] = '\0';
        std::string path(self);
        h.BinDir = path.substr(0, path.rfind('/'));
        std::string pieces = h.BinDir + "/" DEVSIM_PIECES_FROM_BIN;
        char real[4096];
        if (access((pieces + "/devsim-tool").c_str(), X_OK) == 0 && realpath(pieces.c_str(), real) != nullptr) {
            h.Pieces = real;
        }
        return h;
    }();
    return home;
}

}  // namespace

const std::string &InstalledPieces()
{
    return FindHome().Pieces;
}

std::string Piece(const char *pszName, const char *pszBuilt)
{
    const Home &h = FindHome();
    if (h.Pieces.empty()) return pszBuilt;
    if (std::strcmp(pszName, "update") == 0) return h.BinDir + "/update";
    return h.Pieces + "/" + pszName;
}

}  // namespace devsim

namespace {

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
    "  --fault KIND:[DEV:]OFFSET[:count=K][:bit=B][:file=PATH:at=N]\n"
    "                        write-eio, short-write, erase-eio, flip-read, or a power\n"
    "                        cut in a write or erase there: cut-write, cut-erase;\n"
    "                        flip-write (stored with the bit flipped, the write\n"
    "                        succeeds) or tamper (erasing the block flips the bit\n"
    "                        of byte N of PATH, a file inside)\n"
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
    "  --at SEC:CMD          run CMD (sh -c) inside, e.g. to change the package\n"
    "  --tmp-size BYTES      /tmp is a tmpfs of this size (a full /tmp)\n"
    "  --timeout SEC         kill the sandbox after SEC real seconds\n"
    "  --userns              use a user namespace even as root\n"
    "  --mtdsim PATH         the flash emulator library\n"
    "Report:\n"
    "  --json                print the report as JSON on standard output (the\n"
    "                        command's console then goes to standard error)\n"
    "  --report FILE         write the JSON report to FILE\n"
    "  --keep DIR            keep the state (chip image, root tree) in DIR\n"
    "  --quiet               do not pass the console through\n";

[[noreturn]] void Usage(const std::string &error)
{
    if (!error.empty()) std::fprintf(stderr, "devsim: %s\n", error.c_str());
    std::fputs(kUsage, error.empty() ? stdout : stderr);
    std::exit(error.empty() ? 0 : 125);
}

bool ParseNumber(const std::string &text, double &out)
{
    char *end = nullptr;
    errno = 0;
    out = std::strtod(text.c_str(), &end);
    return errno == 0 && end && *end == '\0' && !text.empty();
}

// "[DEV:]OFFSET" with DEV a /dev path.
bool DevOffset(const std::string &text, std::string &dev, uint64_t &off)
{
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

void ParseArgs(int argc, char **argv, devsim::Options &opt)
{
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a.size() < 2 || a[0] != '-') break;
        std::string value;
        bool inlineValue = false;
        size_t eq = a.find('=');
        if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = a.substr(eq + 1);
            a = a.substr(0, eq);
            inlineValue = true;
        }
        auto flag = [&](const char *name) {
            if (a != name) return false;
            if (inlineValue) Usage(a + " takes no value");
            return true;
        };
        auto take = [&](const char *name) {
            if (a != name) return false;
            if (!inlineValue) {
                if (i + 1 >= argc) Usage(a + " needs a value");
                value = argv[++i];
            }
            return true;
        };
        double d = 0;
        uint64_t u = 0;
        if (flag("-h") || flag("--help")) {
            Usage("");
        } else if (take("--board")) {
            if (!ParseNumber(value, d) || d < 0 || d != static_cast<int>(d)) Usage("bad --board " + value);
            opt.Board = static_cast<int>(d);
        } else if (take("--rootfs")) {
            if (value != "yaffs2" && value != "jffs2" && value != "squashfs" && value != "none") Usage("bad --rootfs " + value);
            opt.Rootfs = value;
        } else if (take("--cmdline")) {
            opt.Cmdline = value;
        } else if (take("--board-type")) {
            opt.BoardType = value;
        } else if (take("--uboot-rev")) {
            opt.UbootRev = value;
        } else if (take("--version-file")) {
            opt.VersionFile = value;
        } else if (take("--pub")) {
            opt.Pub = value;
        } else if (take("--inn")) {
            opt.Inn = value;
        } else if (take("--build")) {
            opt.Build = value;
        } else if (flag("--no-version")) {
            opt.NoVersion = true;
        } else if (take("--nvram-file")) {
            opt.NvramFile = value;
        } else if (take("--absent")) {
            opt.Absent.push_back(value);
        } else if (take("--fill")) {
            if (!devsim::ParseU64(value, u) || u > 255) Usage("bad --fill " + value);
            opt.Fill = static_cast<int>(u);
        } else if (take("--chip-image")) {
            opt.ChipImage = value;
        } else if (take("--flash")) {
            size_t e = value.find('=');
            if (e == std::string::npos) Usage("--flash needs DEV=FILE");
            opt.Flash.emplace_back(value.substr(0, e), value.substr(e + 1));
        } else if (take("--bad")) {
            std::string dev;
            if (!DevOffset(value, dev, u)) Usage("bad --bad " + value);
            opt.Bad.emplace_back(dev, u);
        } else if (take("--fault")) {
            auto parts = Split(value, ':');
            devsim::FaultOption f;
            std::string dev;
            size_t k = 1;
            f.Kind = parts[0];
            if (f.Kind != "write-eio" && f.Kind != "short-write" && f.Kind != "erase-eio" && f.Kind != "flip-read" &&
                f.Kind != "cut-write" && f.Kind != "cut-erase" && f.Kind != "flip-write" && f.Kind != "tamper") {
                Usage("bad fault kind in --fault " + value);
            }
            if (k < parts.size() && parts[k].rfind("/dev/", 0) == 0) dev = parts[k++];
            if (k >= parts.size() || !devsim::ParseU64(parts[k], f.ChipOffset)) Usage("bad offset in --fault " + value);
            for (++k; k < parts.size(); ++k) {
                if (parts[k].rfind("count=", 0) == 0 && devsim::ParseU64(parts[k].substr(6), u)) {
                    f.Count = static_cast<long>(u);
                } else if (parts[k].rfind("bit=", 0) == 0 && devsim::ParseU64(parts[k].substr(4), u) && u < 8) {
                    f.Bit = static_cast<int>(u);
                } else if (parts[k].rfind("file=/", 0) == 0 && parts[k].find_first_of(" \t") == std::string::npos) {
                    f.File = parts[k].substr(5);
                } else if (parts[k].rfind("at=", 0) == 0 && devsim::ParseU64(parts[k].substr(3), u)) {
                    f.At = u;
                } else {
                    Usage("bad field " + parts[k] + " in --fault");
                }
            }
            if ((f.Kind == "tamper") != !f.File.empty()) Usage("a tamper fault, and only it, takes file=PATH");
            opt.Faults.emplace_back(dev, f);
        } else if (flag("--no-badblocks")) {
            opt.NoBadBlocks = true;
        } else if (take("--oobsize")) {
            if (!devsim::ParseU64(value, u) || u > 4096) Usage("bad --oobsize " + value);
            opt.OobSize = u;
        } else if (take("--writesize")) {
            if (!devsim::ParseU64(value, u) || u == 0) Usage("bad --writesize " + value);
            opt.WriteSize = u;
        } else if (take("--tool-delay")) {
            size_t e = value.find('=');
            if (e == std::string::npos || e == 0 || !ParseNumber(value.substr(e + 1), d) || d < 0) Usage("--tool-delay needs TOOL=SEC");
            opt.ToolDelay.emplace_back(value.substr(0, e), d);
        } else if (take("--tool-fail")) {
            size_t e = value.find('=');
            if (e == std::string::npos || e == 0 || !devsim::ParseU64(value.substr(e + 1), u)) Usage("--tool-fail needs TOOL=N");
            opt.ToolFail.emplace_back(value.substr(0, e), static_cast<long>(u));
        } else if (flag("--apps")) {
            opt.Apps = true;
        } else if (flag("--tmp-reboot")) {
            opt.TmpReboot = true;
        } else if (take("--reboot")) {
            if (value != "kill" && value != "record") Usage("--reboot takes kill or record");
            opt.RebootKills = value == "kill";
        } else if (take("--reboot-grace")) {
            if (!ParseNumber(value, d) || d < 0) Usage("bad --reboot-grace " + value);
            opt.RebootGrace = d;
        } else if (take("--update")) {
            opt.Update = value;
        } else if (take("--keyring")) {
            opt.Keyring = value;
        } else if (flag("--no-keyring")) {
            opt.Keyring.clear();
        } else if (take("--mtdsim")) {
            opt.Mtdsim = value;
        } else if (take("--put")) {
            size_t c = value.rfind(":/");
            if (c == std::string::npos || c == 0) Usage("--put needs FILE:/PATH");
            opt.Puts.emplace_back(value.substr(0, c), value.substr(c + 1));
        } else if (take("--setup")) {
            opt.Setups.push_back(value);
        } else if (take("--env")) {
            if (value.find('=') == std::string::npos || value[0] == '=') Usage("--env needs NAME=VALUE");
            opt.Env.push_back(value);
        } else if (take("--bind")) {
            size_t c = value.find(':');
            std::string host = value.substr(0, c);
            std::string inside = c == std::string::npos ? host : value.substr(c + 1);
            if (host.empty() || host[0] != '/' || inside.empty() || inside[0] != '/') Usage("--bind needs absolute paths");
            opt.Binds.emplace_back(host, inside);
        } else if (take("--stdin")) {
            opt.StdinFile = value;
        } else if (take("--time-scale")) {
            if (!ParseNumber(value, d) || d < 1) Usage("--time-scale takes a number of at least 1");
            opt.TimeScale = d;
        } else if (take("--timeout")) {
            if (!ParseNumber(value, d) || d < 0) Usage("bad --timeout " + value);
            opt.Timeout = d;
        } else if (take("--kill-at") || take("--power-cut-at") || take("--at")) {
            devsim::TimedFault f;
            std::string when = value;
            if (a == "--at") {
                size_t c = value.find(':');
                if (c == std::string::npos || c + 1 >= value.size()) Usage("--at needs SEC:CMD");
                when = value.substr(0, c);
                f.Command = value.substr(c + 1);
                f.Kind = "run";
            } else if (a == "--kill-at") {
                f.Kind = "kill-update";
                size_t c = value.find(':');
                if (c != std::string::npos) {
                    if (value.substr(c + 1) != "second") Usage("--kill-at takes SEC or SEC:second");
                    f.Kind = "kill-second";
                    when = value.substr(0, c);
                }
            } else {
                f.Kind = "power-cut";
            }
            if (!ParseNumber(when, d) || d < 0) Usage("bad time in " + a + " " + value);
            f.BoardSeconds = d;
            opt.Timed.push_back(f);
        } else if (take("--tmp-size")) {
            if (!devsim::ParseU64(value, u) || u < 4096) Usage("--tmp-size takes a number of bytes of at least 4096");
            opt.TmpSize = u;
        } else if (flag("--userns")) {
            opt.Userns = true;
        } else if (take("--keep")) {
            opt.Keep = value;
        } else if (flag("--json")) {
            opt.Json = true;
        } else if (take("--report")) {
            opt.ReportFile = value;
        } else if (flag("--quiet")) {
            opt.Quiet = true;
        } else {
            Usage("unknown option " + a);
        }
    }
    for (; i < argc; ++i) opt.Command.push_back(argv[i]);
    if (opt.Command.empty()) opt.Command.push_back("/bin/sh");
}

int RemoveEntry(const char *path, const struct stat *, int flag, struct FTW *)
{
    return flag == FTW_DP ? rmdir(path) : unlink(path);
}

std::string Absolute(const std::string &path)
{
    if (path.empty() || path[0] == '/') return path;
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return path;
    return std::string(cwd) + "/" + path;
}

}  // namespace

int main(int argc, char **argv)
{
    devsim::Options opt;
    opt.Keyring = DEVSIM_TEST_KEYRING;
    ParseArgs(argc, argv, opt);
    if (opt.Update.empty()) {
        // The updater selects its board by the key it was built with: for
        // another board take the variant built for it, when there is one.
        opt.Update = devsim::Piece("update", DEVSIM_UPDATE_PATH);
        if (opt.Board != FUNC_BoardKey()) {
            std::string variant = opt.Update + "_board" + std::to_string(opt.Board);
            if (access(variant.c_str(), X_OK) == 0) {
                opt.Update = variant;
            } else {
                std::fprintf(stderr, "devsim: note: %s is built for board %d (no %s)\n", opt.Update.c_str(),
                             FUNC_BoardKey(), variant.c_str());
            }
        }
    }
    if (opt.Mtdsim.empty()) opt.Mtdsim = devsim::Piece("libmtdsim.so", DEVSIM_MTDSIM_LIB);
    opt.Update = Absolute(opt.Update);
    opt.Mtdsim = Absolute(opt.Mtdsim);
    for (auto &p : opt.Puts) p.first = Absolute(p.first);
    opt.Keyring = Absolute(opt.Keyring);
    if (access(opt.Update.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "devsim: the updater %s cannot be run (--update PATH)\n", opt.Update.c_str());
        return 125;
    }
    if (opt.Mtdsim.empty() || access(opt.Mtdsim.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "devsim: the flash emulator library is missing (--mtdsim PATH); no flash or kernel files\n");
        opt.Mtdsim.clear();
    }

    devsim::Layout layout;
    std::string err;
    if (!devsim::BuildLayout(opt, layout, err)) {
        std::fprintf(stderr, "devsim: %s\n", err.c_str());
        return 125;
    }

    devsim::State state;
    if (!opt.Keep.empty()) {
        state.Dir = Absolute(opt.Keep);
        if (!devsim::MakeDirs(state.Dir)) {
            std::fprintf(stderr, "devsim: cannot create %s\n", state.Dir.c_str());
            return 125;
        }
        if (access((state.Dir + "/root").c_str(), F_OK) == 0) {
            std::fprintf(stderr, "devsim: %s already holds a sandbox state\n", state.Dir.c_str());
            return 125;
        }
    } else {
        const char *tmp = getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/devsim.XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) {
            std::fprintf(stderr, "devsim: cannot make a state directory: %s\n", std::strerror(errno));
            return 125;
        }
        state.Dir = buf.data();
        state.Remove = true;
    }

    int code = 125;
    if (!devsim::PrepareState(opt, layout, state, err)) {
        std::fprintf(stderr, "devsim: %s\n", err.c_str());
    } else {
        devsim::ChipCrcs before, after;
        devsim::ComputeCrcs(layout, state, before);
        devsim::RunResult run;
        std::fflush(stdout);
        devsim::RunSandbox(opt, layout, state, run);
        if (!run.Error.empty()) std::fprintf(stderr, "devsim: %s\n", run.Error.c_str());
        devsim::ComputeCrcs(layout, state, after);
        std::string human;
        std::string json = devsim::BuildReports(opt, layout, state, run, before, after, code, human);
        if (!state.Remove) devsim::WriteFile(state.Dir + "/report.json", json);
        if (!opt.ReportFile.empty() && !devsim::WriteFile(opt.ReportFile, json)) {
            std::fprintf(stderr, "devsim: cannot write %s\n", opt.ReportFile.c_str());
        }
        if (opt.Json) {
            std::fputs(json.c_str(), stdout);
        } else {
            if (!run.Console.empty() && run.Console.back() != '\n' && !opt.Quiet) std::fputc('\n', stdout);
            std::fputs(human.c_str(), stdout);
        }
        std::fflush(stdout);
    }
    if (state.Remove) nftw(state.Dir.c_str(), RemoveEntry, 32, FTW_DEPTH | FTW_PHYS);
    return code;
}
