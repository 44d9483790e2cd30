// devsim: runs a command (normally the real updater) on a simulated board
// and reports what it did. See the usage text (devsim_options.cpp) and README.md.
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board_key.h"
#include "devsim.h"
#include "devsim_report.h"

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

// The pieces the options left out, as absolute paths; false when the
// updater cannot be run.
bool FindPieces(devsim::Options &opt)
{
    if (opt.Update.empty()) {
        // The updater selects its board by the key it was built with: for
        // another board take the variant built for it, when there is one.
        opt.Update = devsim::Piece("update", DEVSIM_UPDATE_PATH);
        if (opt.Board != board_key::Settings().iBoardKey) {
            std::string variant = opt.Update + "_board" + std::to_string(opt.Board);
            if (access(variant.c_str(), X_OK) == 0) {
                opt.Update = variant;
            } else {
                std::fprintf(stderr, "devsim: note: %s is built for board %d (no %s)\n", opt.Update.c_str(),
                             board_key::Settings().iBoardKey, variant.c_str());
            }
        }
    }
    if (opt.Mtdsim.empty()) opt.Mtdsim = devsim::Piece("libmtdsim.so", DEVSIM_MTDSIM_LIB);
    opt.Update = Absolute(opt.Update);
    opt.Mtdsim = Absolute(opt.Mtdsim);
    for (auto &p : opt.Puts) p.first = Absolute(p.first);
    opt.Keyring = Absolute(opt.Keyring);
    for (auto &f : opt.BesideKeyring) f.second = Absolute(f.second);
    if (access(opt.Update.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "devsim: the updater %s cannot be run (--update PATH)\n", opt.Update.c_str());
        return false;
    }
    if (opt.Mtdsim.empty() || access(opt.Mtdsim.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "devsim: the flash emulator library is missing (--mtdsim PATH); no flash or kernel files\n");
        opt.Mtdsim.clear();
    }
    return true;
}

// The state directory: the one --keep names, which must not hold a state
// yet, or a new one under TMPDIR that is removed after the run.
bool MakeStateDir(const devsim::Options &opt, devsim::State &state)
{
    if (!opt.Keep.empty()) {
        state.Dir = Absolute(opt.Keep);
        if (!devsim::MakeDirs(state.Dir)) {
            std::fprintf(stderr, "devsim: cannot create %s\n", state.Dir.c_str());
            return false;
        }
        if (access((state.Dir + "/root").c_str(), F_OK) == 0) {
            std::fprintf(stderr, "devsim: %s already holds a sandbox state\n", state.Dir.c_str());
            return false;
        }
        return true;
    }
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/devsim.XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        std::fprintf(stderr, "devsim: cannot make a state directory: %s\n", std::strerror(errno));
        return false;
    }
    state.Dir = buf.data();
    state.Remove = true;
    return true;
}

// The report goes into the kept state, to --report and to standard output:
// the JSON form with --json, else the summary after the console.
void PublishReport(const devsim::Options &opt, const devsim::State &state, const devsim::RunResult &run,
                   const devsim::Report &report)
{
    std::string json = devsim::RenderJson(report);
    if (!state.Remove) devsim::WriteFile(state.Dir + "/report.json", json);
    // The console as it came, beside the report that folds it.
    if (!state.Remove) devsim::WriteFile(state.Dir + "/console.txt", run.Console);
    if (!opt.ReportFile.empty() && !devsim::WriteFile(opt.ReportFile, json)) {
        std::fprintf(stderr, "devsim: cannot write %s\n", opt.ReportFile.c_str());
    }
    if (!opt.HtmlFile.empty() && !devsim::WriteFile(opt.HtmlFile, devsim::RenderHtml(report))) {
        std::fprintf(stderr, "devsim: cannot write %s\n", opt.HtmlFile.c_str());
    }
    if (opt.Json) {
        std::fputs(json.c_str(), stdout);
    } else {
        if (!run.Console.empty() && run.Console.back() != '\n' && !opt.Quiet) std::fputc('\n', stdout);
        std::fputs(devsim::RenderText(report).c_str(), stdout);
    }
    std::fflush(stdout);
}

// Prepares the board, runs the command on it and reports; devsim's exit
// code.
int RunAndReport(const devsim::Options &opt, const devsim::Layout &layout, devsim::State &state)
{
    std::string err;
    if (!devsim::PrepareState(opt, layout, state, err)) {
        std::fprintf(stderr, "devsim: %s\n", err.c_str());
        return 125;
    }
    devsim::ChipCrcs before, after;
    devsim::ComputeCrcs(layout, state, before);
    devsim::RunResult run;
    std::fflush(stdout);
    devsim::RunSandbox(opt, layout, state, run);
    if (!run.Error.empty()) std::fprintf(stderr, "devsim: %s\n", run.Error.c_str());
    devsim::ComputeCrcs(layout, state, after);
    devsim::Report report = devsim::GatherReport(opt, layout, state, run, before, after);
    if (opt.Boot) report.Boot = devsim::CheckBoot(opt, layout, state, report);
    PublishReport(opt, state, run, report);
    return report.End.Code;
}

}  // namespace

int main(int argc, char **argv)
{
    devsim::Options opt;
    opt.Keyring = DEVSIM_TEST_KEYRING;
    devsim::ParseArgs(argc, argv, opt);
    if (!FindPieces(opt)) return 125;
    devsim::Layout layout;
    std::string err;
    if (!devsim::BuildLayout(opt, layout, err)) {
        std::fprintf(stderr, "devsim: %s\n", err.c_str());
        return 125;
    }
    devsim::State state;
    if (!MakeStateDir(opt, state)) return 125;
    int code = RunAndReport(opt, layout, state);
    if (state.Remove) nftw(state.Dir.c_str(), RemoveEntry, 32, FTW_DEPTH | FTW_PHYS);
    return code;
}


