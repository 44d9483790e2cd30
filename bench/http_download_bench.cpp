// The "-mycloud" download of a 64 MiB package from a local nginx through
// UPDATE_DownloadHttpAt against the curl command-line tool fetching the same
// URL in the same run ("curl -o"). Each download runs as a process of its
// own, so that its peak memory is its own; the peak is also taken for an
// 8 MiB package, to show that it does not grow with the package. The run's
// files lie on tmpfs where there is one (/tmp on the device is RAM).
//
// What a download costs the recorder, which goes on recording while it
// updates, is the processor time it takes per MiB: the user and system time
// of the download's process (its start included), for a 32 MiB package
// served at 100 Mbit/s (nginx's limit_rate) and at the loopback's
// full speed, the two downloads run in turn and the ratios' median taken;
// and once more at 100 Mbit/s with the write callback's pause taken out (a
// preloaded usleep that returns at once, for the measurement only), which
// shows what the pause itself costs.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/status.h"
#include "bench_files.h"
#include "bench_ratio.h"
#include "fetch/http_download.h"
#include "support/web_peers.h"

namespace {

constexpr size_t kLargePackage = 64u << 20;
constexpr size_t kSmallPackage = 8u << 20;
constexpr size_t kCpuPackage = 32u << 20;
// 100 Mbit/s in bytes a second, nginx's unit.
constexpr long kLimitedRate = 100 * 1000 * 1000 / 8;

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
    std::string strDir = pszDir;
    std::string strRate = strDir + "/update_rate.log";
    std::string strDownload = strDir + "/download_stat.log";
    std::string strPackage = strDir + "/Program.bin";
    std::string strPs = strDir + "/psResult";
    StatusMemory stMemory;
    StatusFiles stFiles = {strRate.c_str(), strDownload.c_str(), strPackage.c_str(), strPs.c_str(),
                           &stMemory};
    return UPDATE_DownloadHttpAt(&stFiles, pszUrl) == 0 ? 0 : 1;
}

struct ChildRun {
    bool bOk = false;
    double dSeconds = 0;
    double dCpuSeconds = 0; // user and system time of the process
    long lPeakKiB = 0;
};

ChildRun RunChild(const std::vector<std::string> &vecArgs, const char *pszPreload = nullptr)
{
    std::vector<char *> vecArgv;
    for (const std::string &s : vecArgs) {
        vecArgv.push_back(const_cast<char *>(s.c_str()));
    }
    vecArgv.push_back(nullptr);
    ChildRun stRun;
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        if (pszPreload != nullptr) {
            setenv("LD_PRELOAD", pszPreload, 1);
        }
        execvp(vecArgv[0], vecArgv.data());
        _exit(127);
    }
    if (pid < 0) {
        return stRun;
    }
    int iStatus = 0;
    rusage stUsage = {};
    if (wait4(pid, &iStatus, 0, &stUsage) != pid) {
        return stRun;
    }
    stRun.dSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stRun.bOk = WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0;
    stRun.lPeakKiB = stUsage.ru_maxrss;
    auto Seconds = [](const timeval &tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
    stRun.dCpuSeconds = Seconds(stUsage.ru_utime) + Seconds(stUsage.ru_stime);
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
    for (const char *pszSub : {"/www", "/www/limited", "/nginx", "/run", "/curl"}) {
        mkdir((g_strDir + pszSub).c_str(), 0755);
    }
    if (!MakePackage(g_strDir + "/www/large.bin", kLargePackage) ||
        !MakePackage(g_strDir + "/www/small.bin", kSmallPackage) ||
        !MakePackage(g_strDir + "/www/medium.bin", kCpuPackage) ||
        link((g_strDir + "/www/medium.bin").c_str(),
             (g_strDir + "/www/limited/medium.bin").c_str()) != 0) {
        fprintf(stderr, "cannot write the packages\n");
        return false;
    }
    std::string strLimit =
        "    location /limited/ { limit_rate " + std::to_string(kLimitedRate) + "; }\n";
    if (!g_nginx.Start(g_strDir + "/nginx", g_strDir + "/www", nullptr, strLimit)) {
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

// One download of pszPath into its own run directory, by the updater's
// transfer or by curl; false when it failed or the file is incomplete.
bool DownloadOnce(bool bOurs, const std::string &strPath, size_t ulSize, ChildRun *pstRun,
                  const char *pszPreload = nullptr)
{
    std::string strUrl = g_nginx.HttpUrl(strPath);
    std::string strRunDir = g_strDir + (bOurs ? "/run" : "/curl");
    std::string strOut = strRunDir + "/Program.bin";
    unlink(strOut.c_str());
    *pstRun = bOurs ? RunChild({g_strSelf, "--download-child", strUrl, strRunDir}, pszPreload)
                    : RunChild({"curl", "-s", "-S", "-f", "-o", strOut, strUrl});
    return pstRun->bOk && FileSize(strOut) == static_cast<long>(ulSize);
}

// The processor time per MiB of the updater's download over curl's, and the
// same for the wall time, each the median of iPairs runs in turn (ours
// first, then curl first), with the middle half and the extremes.
struct CpuComparison {
    PairedRatios stCpu;
    PairedRatios stTime;
    double dOursCpuPerMiB = 0; // medians, in milliseconds
    double dCurlCpuPerMiB = 0;
};

bool CompareCpu(const std::string &strPath, size_t ulSize, int iPairs, const char *pszPreload,
                CpuComparison *pstOut)
{
    std::vector<double> vecOurs;
    std::vector<double> vecCurl;
    double dMiB = static_cast<double>(ulSize) / (1u << 20);
    for (int i = 0; i < iPairs; ++i) {
        ChildRun stOurs;
        ChildRun stCurl;
        bool bOk = i % 2 == 0 ? DownloadOnce(true, strPath, ulSize, &stOurs, pszPreload) &&
                                    DownloadOnce(false, strPath, ulSize, &stCurl)
                              : DownloadOnce(false, strPath, ulSize, &stCurl) &&
                                    DownloadOnce(true, strPath, ulSize, &stOurs, pszPreload);
        if (!bOk || stCurl.dCpuSeconds <= 0 || stCurl.dSeconds <= 0) {
            return false;
        }
        pstOut->stCpu.vecSorted.push_back(stOurs.dCpuSeconds / stCurl.dCpuSeconds);
        pstOut->stTime.vecSorted.push_back(stOurs.dSeconds / stCurl.dSeconds);
        vecOurs.push_back(stOurs.dCpuSeconds * 1000 / dMiB);
        vecCurl.push_back(stCurl.dCpuSeconds * 1000 / dMiB);
    }
    for (std::vector<double> *pvec : {&pstOut->stCpu.vecSorted, &pstOut->stTime.vecSorted,
                                      &vecOurs, &vecCurl}) {
        std::sort(pvec->begin(), pvec->end());
    }
    pstOut->dOursCpuPerMiB = vecOurs[vecOurs.size() / 2];
    pstOut->dCurlCpuPerMiB = vecCurl[vecCurl.size() / 2];
    return true;
}

// One process per iteration; its wall time is the iteration's time.
void RunDownloads(benchmark::State &state, bool bOurs, const char *pszName, size_t ulSize)
{
    long lPeak = 0;
    for (auto _ : state) {
        ChildRun stRun;
        if (!DownloadOnce(bOurs, std::string("/") + pszName, ulSize, &stRun)) {
            state.SkipWithError("download failed or incomplete");
            break;
        }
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
    if (argc == 4 && strcmp(argv[1], "--download-child") == 0) {
        return DownloadChild(argv[2], argv[3]);
    }
    char szSelf[4096];
    ssize_t n = readlink("/proc/self/exe", szSelf, sizeof(szSelf) - 1);
    if (n <= 0) {
        return 1;
    }
    szSelf[n] = '\0';
    g_strSelf = szSelf;
    if (!SetUp()) {
        TearDown();
        return 1;
    }
    RatioReporter reporter;
    int iRet = RunWithRatios(argc, argv, &reporter);
    const struct {
        const char *pszName;
        const char *pszPath;
        int iPairs;
        const char *pszPreload;
    } astCpu[] = {
        {"100 Mbit/s", "/limited/medium.bin", 5, nullptr},
        {"unlimited", "/medium.bin", 5, nullptr},
        {"100 Mbit/s without the pause", "/limited/medium.bin", 5, BENCH_NO_PAUSE},
    };
    constexpr int kRows = sizeof(astCpu) / sizeof(astCpu[0]);
    CpuComparison astResult[kRows];
    bool abOk[kRows] = {};
    bool bAllOk = true;
    for (int i = 0; i < kRows; ++i) {
        abOk[i] = CompareCpu(astCpu[i].pszPath, kCpuPackage, astCpu[i].iPairs,
                             astCpu[i].pszPreload, &astResult[i]);
        bAllOk = bAllOk && abOk[i];
    }
    TearDown();
    for (const char *pszSize : {"64M", "8M"}) {
        std::string strOurs = std::string("BM_UpdateDownloadHttp") + pszSize;
        std::string strCurl = std::string("BM_CurlTool") + pszSize;
        double dOurs = reporter.Seconds(strOurs + "/iterations:3/manual_time");
        double dCurl = reporter.Seconds(strCurl + "/iterations:3/manual_time");
        if (dOurs > 0 && dCurl > 0) {
            printf("%s package: UPDATE_DownloadHttp %.3f s, curl -o %.3f s: "
                   "%.1fx the time of curl\n",
                   pszSize, dOurs, dCurl, dOurs / dCurl);
        }
    }
    printf("\nProcessor time (user + system) per MiB of a 32 MiB download, "
           "UPDATE_DownloadHttp over curl -o,\nruns in turn, median (middle half; extremes):\n");
    for (int i = 0; i < kRows; ++i) {
        if (!abOk[i]) {
            printf("  %s: download failed or incomplete\n", astCpu[i].pszName);
            continue;
        }
        const CpuComparison &st = astResult[i];
        printf("  %s: CPU %s, %.2f vs %.2f ms per MiB; time %s\n", astCpu[i].pszName,
               st.stCpu.Text().c_str(), st.dOursCpuPerMiB, st.dCurlCpuPerMiB,
               st.stTime.Text().c_str());
    }
    return iRet == 0 && bAllOk ? 0 : 1;
}
