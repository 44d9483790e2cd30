// A whole package update on the simulated board, with the writers' read-back
// of every partition write and without it (the same updater built with a
// read-back that accepts every attempt at once, bench/stub). Each iteration
// is one devsim run: the board's flash prepared, the updater installing
// kernel, program and web files from a local package, the report. The
// updater's own waits are shortened a hundred times, as in the tests, so
// the ratio is the read-back's cost beside everything else a run does.

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench_files.h"
#include "bench_ratio.h"
#include "pkg_writer.h"
#include "support/test_data.h"

namespace {

BenchPackage g_package;

// Kernel, program and web files of 6, 40 and 4 MiB for board 0.
bool MakePackage()
{
    if (!g_package.Make("update_run_bench")) {
        return false;
    }
    PkgSpec stSpec;
    stSpec.strInnerVersion = "KXTBENCH0000001";
    stSpec.strPubVersion = "RXT20P02";  // newer than devsim's RXT20P01
    stSpec.vecCompat = {"NVR-DEVSIM"};
    const size_t aulSizes[] = {6u << 20, 40u << 20, 4u << 20};
    for (uint32_t i = 0; i < 3; ++i) {
        PkgImage stImage;
        stImage.ulSlot = 3 + i;
        stImage.strData = RandomText(aulSizes[i], 20 + i);
        stSpec.vecImages.push_back(stImage);
    }
    std::string strError;
    if (PKG_WritePackage(stSpec, g_package.Path().c_str(), &strError) != 0) {
        fprintf(stderr, "package: %s\n", strError.c_str());
        return false;
    }
    return true;
}

// One devsim run of the updater at pszUpdater; true when it installed.
bool RunUpdate(const char *pszUpdater)
{
    std::vector<std::string> vecArgs = {BENCH_DEVSIM, "--quiet", "--board", "0", "--time-scale", "100",
                                        "--update", pszUpdater, "--put",
                                        g_package.Path() + ":/mnt/usb/Program.bin", "--",
                                        "update", "-local", "/mnt/usb", "all", "-wait"};
    std::vector<char *> vecArgv;
    for (std::string &s : vecArgs) {
        vecArgv.push_back(&s[0]);
    }
    vecArgv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        int iNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (iNull >= 0) {
            dup2(iNull, 1);
        }
        execv(vecArgv[0], vecArgv.data());
        _exit(127);
    }
    int iStatus = 0;
    while (waitpid(pid, &iStatus, 0) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0;
}

void BM_UpdateWithReadBack(benchmark::State &state)
{
    for (auto _ : state) {
        if (!RunUpdate(BENCH_UPDATE)) {
            state.SkipWithError("the update failed");
            break;
        }
    }
}

void BM_UpdateWithoutReadBack(benchmark::State &state)
{
    for (auto _ : state) {
        if (!RunUpdate(BENCH_UPDATE_NO_READBACK)) {
            state.SkipWithError("the update failed");
            break;
        }
    }
}

BENCHMARK(BM_UpdateWithReadBack)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_UpdateWithoutReadBack)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

int main(int argc, char **argv)
{
    if (!MakePackage()) {
        return 1;
    }
    RatioReporter reporter;
    int iRet = RunWithRatios(argc, argv, &reporter);
    if (iRet != 0) {
        return iRet;
    }
    double dWith = reporter.Seconds("BM_UpdateWithReadBack/iterations:3/real_time");
    double dWithout = reporter.Seconds("BM_UpdateWithoutReadBack/iterations:3/real_time");
    PairedRatios stPaired =
        PairedRatioRuns([] { return RunUpdate(BENCH_UPDATE_NO_READBACK); },
                        [] { return RunUpdate(BENCH_UPDATE); }, [] { return true; }, 9);
    if (dWith > 0 && dWithout > 0 && !stPaired.vecSorted.empty()) {
        printf("\nWhole update of 50 MiB (kernel, program, web) on the simulated board, with the "
               "read-back vs without: %s the time, runs in turn (median, middle half and "
               "extremes; %.2fx from the benchmarks above, %.2f s vs %.2f s; expected well "
               "under 1.3x)\n",
               stPaired.Text().c_str(), dWith / dWithout, dWith, dWithout);
    }
    return 0;
}
