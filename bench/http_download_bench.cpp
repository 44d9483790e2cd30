// The "-mycloud" download of a 64 MiB package from a local nginx through
// UPDATE_DownloadHttpAt against the curl command-line tool fetching the same
// URL in the same run ("curl -o"). Each download runs as a process of its
// own, so that its peak memory is its own; the peak is also taken for an
// 8 MiB package, to show that it does not grow with the package. The run's
// files lie on tmpfs where there is one (/tmp on the device is RAM).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "../tests/support/web_peers.h"
#include "base/status.h"
#include "bench_files.h"
#include "bench_ratio.h"
#include "fetch/http_download.h"

namespace {

constexpr size_t kLargePackage = 64u << 20;
constexpr size_t kSmallPackage = 8u << 20;

// SetUp fills this before the benchmarks run and TearDown removes the whole tree. It stays empty
// when the directory could not be made.
std::string g_strDir;
// Path of this very executable, read in main, so that RunChild can start it again in download
// mode.
std::string g_strSelf;
webpeers::Nginx g_nginx;

// The download as the updater makes it, in this process: exit status 0 when
// the package is complete.
int DownloadChild(const char *pszUrl, const char *pszDir)
{
    // Named locals, so that the c_str() pointers put into stFiles stay valid for the whole
    // download.
    std::string strDir = pszDir;
    std::string strRate = strDir + "/update_rate.log";
    std::string strDownload = strDir + "/download_stat.log";
    std::string strPackage = strDir + "/Program.bin";
    std::string strPs = strDir + "/psResult";
    StatusFiles stFiles = {strRate.c_str(), strDownload.c_str(), strPackage.c_str(), strPs.c_str()};
    return UPDATE_DownloadHttpAt(&stFiles, pszUrl) == 0 ? 0 : 1;
}

// The defaults stand for a failed run: RunChild returns them untouched when fork or wait4 fails.
// The time spans fork to exit, so process start is counted for both tools alike. The peak is
// ru_maxrss, which Linux gives in KiB.
struct ChildRun {
    bool bOk = false;
    double dSeconds = 0;
    long lPeakKiB = 0;
};

ChildRun RunChild(const std::vector<std::string> &vecArgs)
{
    // Borrows the characters of vecArgs and ends with the null pointer execvp needs. It is built
    // before the fork, so the child has nothing left to do but exec.
    std::vector<char *> vecArgv;
    for (const std::string &s : vecArgs) {
        vecArgv.push_back(const_cast<char *>(s.c_str()));
    }
    vecArgv.push_back(nullptr);
    ChildRun stRun;
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        execvp(vecArgv[0], vecArgv.data());
        // Reached only when exec fails. _exit skips the destructors and stdio buffers copied from
        // the parent, among them those of g_nginx; the parent sees status 127 and leaves bOk
        // false.
        _exit(127);
    }
    if (pid < 0) {
        return stRun;
    }
    int iStatus = 0;
    rusage stUsage = {};
    // wait4 hands back the usage of this one child, where getrusage(RUSAGE_CHILDREN) would give
    // the largest peak of all children waited for so far.
    if (wait4(pid, &iStatus, 0, &stUsage) != pid) {
        return stRun;
    }
    stRun.dSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stRun.bOk = WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0;
    stRun.lPeakKiB = stUsage.ru_maxrss;
    return stRun;
}

bool MakePackage(const std::string &strPath, size_t ulSize)
{
    std::vector<unsigned char> vecData(ulSize);
    // Seeded by the size, so each package has the same bytes on every run. ulSize must be a
    // multiple of 8, since each step copies 8 whole bytes.
    std::mt19937_64 gen(ulSize);
    for (size_t i = 0; i < ulSize; i += 8) {
        uint64_t r = gen();
        memcpy(&vecData[i], &r, 8);
    }
    FILE *fp = fopen(strPath.c_str(), "wbe");
    bool bOk = fp != nullptr && fwrite(vecData.data(), 1, ulSize, fp) == ulSize;
    // fclose writes out what stdio still buffers, so a full disk may show only here.
    if (fp != nullptr && fclose(fp) != 0) {
        bOk = false;
    }
    return bOk;
}

long FileSize(const std::string &strPath)
{
    struct stat st;
    // -1 for a missing file equals no package size, so the caller takes it as an incomplete
    // download.
    return stat(strPath.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

bool SetUp()
{
    const char *pszBase = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    g_strDir = MakeBenchDir("update_bench_http", pszBase);
    if (g_strDir.empty()) {
        return false;
    }
    for (const char *pszSub : {"/www", "/nginx", "/run", "/curl"}) {
        mkdir((g_strDir + pszSub).c_str(), 0755);
    }
    if (!MakePackage(g_strDir + "/www/large.bin", kLargePackage) ||
        !MakePackage(g_strDir + "/www/small.bin", kSmallPackage)) {
        fprintf(stderr, "cannot write the packages\n");
        return false;
    }
    if (!g_nginx.Start(g_strDir + "/nginx", g_strDir + "/www")) {
        fprintf(stderr, "nginx did not start\n");
        return false;
    }
    return true;
}

void TearDown()
{
    // The server stops first, because its own directory lies in the tree removed next.
    g_nginx.Stop();
    if (!g_strDir.empty()) {
        // The path is /dev/shm or /tmp plus a fixed name and mkdtemp's suffix, so it holds no
        // quote that could end the quoting early.
        std::string strCmd = "rm -rf '" + g_strDir + "'";
        if (system(strCmd.c_str()) != 0) {
            fprintf(stderr, "could not remove %s\n", g_strDir.c_str());
        }
    }
}

// One process per iteration; its wall time is the iteration's time.
void RunDownloads(benchmark::State &state, bool bOurs, const char *pszName, size_t ulSize)
{
    std::string strUrl = g_nginx.HttpUrl(std::string("/") + pszName);
    std::string strRunDir = g_strDir + (bOurs ? "/run" : "/curl");
    std::string strOut = strRunDir + "/Program.bin";
    long lPeak = 0;
    for (auto _ : state) {
        // Without this, a file left by the previous iteration could pass the size check below. It
        // costs no measured time, as only the child's own time is reported.
        unlink(strOut.c_str());
        // DownloadChild names its package Program.bin in strRunDir, which must stay equal to
        // strOut. For curl, -f turns an HTTP error into a failing exit status.
        ChildRun stRun = bOurs ? RunChild({g_strSelf, "--download-child", strUrl, strRunDir})
                               : RunChild({"curl", "-s", "-S", "-f", "-o", strOut, strUrl});
        if (!stRun.bOk || FileSize(strOut) != static_cast<long>(ulSize)) {
            state.SkipWithError("download failed or incomplete");
            break;
        }
        // UseManualTime makes the library take this value instead of its own clock.
        state.SetIterationTime(stRun.dSeconds);
        lPeak = std::max(lPeak, stRun.lPeakKiB);
    }
    state.counters["peak_KiB"] = static_cast<double>(lPeak);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ulSize));
}

void BM_UpdateDownloadHttp64M(benchmark::State &state)
{
    RunDownloads(state, true, "large.bin", kLargePackage);
}

void BM_CurlTool64M(benchmark::State &state)
{
    RunDownloads(state, false, "large.bin", kLargePackage);
}

void BM_UpdateDownloadHttp8M(benchmark::State &state)
{
    RunDownloads(state, true, "small.bin", kSmallPackage);
}

void BM_CurlTool8M(benchmark::State &state)
{
    RunDownloads(state, false, "small.bin", kSmallPackage);
}

// Iterations(3) and UseManualTime() add "/iterations:3/manual_time" to the reported name; main
// looks the times up under that full name, so change both together.
BENCHMARK(BM_UpdateDownloadHttp64M)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlTool64M)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateDownloadHttp8M)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlTool8M)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    // Must come before SetUp: the restarted process only downloads and exits, and must not start a
    // server or benchmarks of its own.
    if (argc == 4 && strcmp(argv[1], "--download-child") == 0) {
        return DownloadChild(argv[2], argv[3]);
    }
    char szSelf[4096];
    // readlink adds no terminator, so one byte is kept free for it.
    ssize_t n = readlink("/proc/self/exe", szSelf, sizeof(szSelf) - 1);
    if (n <= 0) {
        return 1;
    }
    szSelf[n] = '\0';
    g_strSelf = szSelf;
    if (!SetUp()) {
        // SetUp can fail halfway, with the directory made but no server running, so cleanup is
        // needed here too.
        TearDown();
        return 1;
    }
    RatioReporter reporter;
    int iRet = RunWithRatios(argc, argv, &reporter);
    // The ratios below need only the times kept in the reporter, so the files can go first,
    // whatever iRet is.
    TearDown();
    for (const char *pszSize : {"64M", "8M"}) {
        std::string strOurs = std::string("BM_UpdateDownloadHttp") + pszSize;
        std::string strCurl = std::string("BM_CurlTool") + pszSize;
        double dOurs = reporter.Seconds(strOurs + "/iterations:3/manual_time");
        double dCurl = reporter.Seconds(strCurl + "/iterations:3/manual_time");
        // Seconds gives 0 for a benchmark that was filtered out or failed; the line is then left
        // out, which also avoids dividing by 0. With 0.150 s against 0.100 s it prints 1.5x.
        if (dOurs > 0 && dCurl > 0) {
            printf("%s package: UPDATE_DownloadHttp %.3f s, curl -o %.3f s: "
                   "%.1fx the time of curl\n",
                   pszSize, dOurs, dCurl, dOurs / dCurl);
        }
    }
    return iRet;
}
