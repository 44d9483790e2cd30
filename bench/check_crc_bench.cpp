// The package CRC check (UPDATE_CheckCrc) over a 64 MiB package file against
// only reading the same file with a plain loop of 256 KiB reads, the floor
// any check has to pay; and the check that also takes the digest of every
// sub-image range for the writers' read-back (UPDATE_CheckCrcTable, the
// same one read) against the plain check. Two cases: warm, the file in the page cache (a
// package in /tmp, which is RAM on the device, where reading is a memory
// copy), and cold, the file's cached pages dropped before each run so that
// it comes from storage (a package checked where it lies on a disk or a USB
// stick).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench_files.h"
#include "bench_ratio.h"
#include "package/crc.h"
#include "package/package_format.h"

namespace {

constexpr size_t kPackageSize = 64u << 20;

BenchPackage g_package;
uint32_t g_uiCrc = 0;

bool MakePackage()
{
    if (!g_package.Make("update_bench")) {
        return false;
    }

    std::vector<unsigned char> vecData(kPackageSize);
    std::mt19937_64 gen(7);
    for (size_t i = 0; i < vecData.size(); i += 8) {
        uint64_t r = gen();
        memcpy(&vecData[i], &r, 8);
    }
    g_uiCrc = FUNC_CrcMpeg2(UPDATE_CRC_MPEG2_INIT, vecData.data() + PACKAGE_BODY_OFFSET,
                            vecData.size() - PACKAGE_BODY_OFFSET);
    FILE *fp = fopen(g_package.Path().c_str(), "wbe");
    if (fp == nullptr || fwrite(vecData.data(), 1, vecData.size(), fp) != vecData.size() ||
        fclose(fp) != 0) {
        perror(g_package.Path().c_str());
        return false;
    }
    return true;
}

// Drops the cached pages of the package (only this file's).
bool DropCache()
{
    int fd = open(g_package.Path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool bOk = fdatasync(fd) == 0 && posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
    close(fd);
    return bOk;
}

bool PlainRead()
{
    int fd = open(g_package.Path().c_str(), O_RDONLY | O_CLOEXEC);
    auto *pBuf = static_cast<unsigned char *>(malloc(PACKAGE_PIECE_SIZE));
    bool bOk = fd >= 0 && pBuf != nullptr;
    size_t ulTotal = 0;
    ssize_t n = 0;
    while (bOk && (n = read(fd, pBuf, PACKAGE_PIECE_SIZE)) > 0) {
        ulTotal += static_cast<size_t>(n);
    }
    benchmark::DoNotOptimize(ulTotal);
    free(pBuf);
    if (fd >= 0) {
        close(fd);
    }
    return bOk && n == 0 && ulTotal == kPackageSize;
}

// Times one read of the whole package per iteration; argument 1 drops the
// file's cached pages before each (outside the timing).
template <typename ReadOnce>
void TimeWholeReads(benchmark::State &state, ReadOnce readOnce, const char *pszFailure)
{
    bool bCold = state.range(0) != 0;
    for (auto _ : state) {
        if (bCold) {
            state.PauseTiming();
            if (!DropCache()) {
                state.SkipWithError("cannot drop the cached pages");
                break;
            }
            state.ResumeTiming();
        }
        if (!readOnce()) {
            state.SkipWithError(pszFailure);
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPackageSize));
}

void BM_CheckCrc(benchmark::State &state)
{
    TimeWholeReads(
        state, [] { return UPDATE_CheckCrc(g_uiCrc, g_package.Path().c_str()) == 0; },
        "the check failed on a good package");
}

// A table of eight sub-images that share the body between them, as the
// kernel, program, web files, updater and archives of a package do.
UniqueFileStruct MakeTable()
{
    const uint32_t ulCount = 8;
    auto *pstEntries = static_cast<SubImageEntry *>(calloc(ulCount, sizeof(SubImageEntry)));
    const uint32_t ulBody = static_cast<uint32_t>(kPackageSize - PACKAGE_BODY_OFFSET);
    for (uint32_t i = 0; pstEntries != nullptr && i < ulCount; ++i) {
        pstEntries[i].FileOffset = PACKAGE_BODY_OFFSET + i * (ulBody / ulCount) + 333;
        pstEntries[i].FileLength = ulBody / ulCount - 333;
    }
    return UniqueFileStruct(pstEntries, ulCount);
}

void BM_CheckCrcTable(benchmark::State &state)
{
    UniqueFileStruct stTable = MakeTable();
    TimeWholeReads(
        state,
        [&stTable] {
            return UPDATE_CheckCrcTable(g_uiCrc, g_package.Path().c_str(), &stTable) == 0 &&
                   stTable.digest(7) != nullptr;
        },
        "the check failed on a good package");
}

void BM_PlainRead(benchmark::State &state)
{
    TimeWholeReads(state, PlainRead, "cannot read the package");
}

// Argument 0: warm page cache; 1: cold.
BENCHMARK(BM_CheckCrc)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckCrcTable)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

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
    printf("\n");
    for (const char *pszCase : {"0", "1"}) {
        double dCheck = reporter.Seconds(std::string("BM_CheckCrc/") + pszCase);
        double dRead = reporter.Seconds(std::string("BM_PlainRead/") + pszCase);
        if (dCheck > 0 && dRead > 0) {
            printf("CRC check of a 64 MiB package vs plain 256 KiB read loop, %s page cache: "
                   "%.2fx the time (target <= 1.5x)\n",
                   pszCase[0] == '0' ? "warm" : "cold", dCheck / dRead);
        }
        UniqueFileStruct stTable = MakeTable();
        double dRatio = PairedRatio(
            [] { return UPDATE_CheckCrc(g_uiCrc, g_package.Path().c_str()) == 0; },
            [&stTable] { return UPDATE_CheckCrcTable(g_uiCrc, g_package.Path().c_str(), &stTable) == 0; },
            pszCase[0] == '1' ? DropCache : [] { return true; }, pszCase[0] == '1' ? 21 : 41);
        if (dRatio > 0) {
            printf("CRC check with the digests of 8 sub-image ranges vs the plain check, %s page "
                   "cache, median of pairs run in turn: %.3fx the time (target <= 1.05x)\n",
                   pszCase[0] == '0' ? "warm" : "cold", dRatio);
        }
    }
    return 0;
}
