// The package CRC check (UPDATE_CheckCrc) over a 64 MiB package file against
// only reading the same file with a plain loop of 256 KiB reads, the floor
// any check has to pay. Two cases: warm, the file in the page cache (a
// package in /tmp, which is RAM on the device, where reading is a memory
// copy), and cold, the file's cached pages dropped before each run so that
// it comes from storage (a package checked where it lies on a disk or a USB
// stick). The check that also takes the digest of every sub-image range for
// the writers' read-back (package::CheckCrcTable, the same one read) against
// the plain check. And the check with a signature of the same package, signed, warm:
// the SHA-256 digest of the bytes the CRC pass reads anyway plus one ECDSA
// P-256 verification, as a pass makes it under the policy "required", against
// the plain check and against openssl dgst -sha256 of the same file.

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

#include "bench_ratio.h"
#include "package/crc.h"
#include "package/package_format.h"
#include "package/package_sign.h"
#include "pkg_sign.h"

namespace {

constexpr size_t kPackageSize = 64u << 20;

std::string g_strDir;
std::string g_strPackage;
std::string g_strKeyring;
uint32_t g_uiCrc = 0;

void PutLe32(unsigned char *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<unsigned char>(v >> (8 * i));
    }
}

// Signs the package with a key made here and kept only for the run.
bool SignPackage()
{
    std::string strKey = g_strDir + "/bench.key";
    std::string strId;
    std::string strError;
    bool bOk = PKG_GenerateKey(strKey.c_str(), g_strKeyring.c_str(), &strId, &strError) == 0 &&
               PKG_SignPackage(g_strPackage.c_str(), strKey.c_str(), &strId, &strError) == 0;
    unlink(strKey.c_str());
    if (!bOk) {
        fprintf(stderr, "%s\n", strError.c_str());
    }
    return bOk;
}

bool MakePackage()
{
    const char *pszTmp = getenv("TMPDIR");
    std::string strTemplate = std::string(pszTmp != nullptr && *pszTmp ? pszTmp : "/tmp") +
                              "/update_bench_XXXXXX";
    std::vector<char> vecName(strTemplate.begin(), strTemplate.end());
    vecName.push_back('\0');
    if (mkdtemp(vecName.data()) == nullptr) {
        perror("mkdtemp");
        return false;
    }
    g_strDir = vecName.data();
    g_strPackage = g_strDir + "/Program.bin";
    g_strKeyring = g_strDir + "/keyring.pem";

    std::vector<unsigned char> vecData(kPackageSize);
    std::mt19937_64 gen(7);
    for (size_t i = 0; i < vecData.size(); i += 8) {
        uint64_t r = gen();
        memcpy(&vecData[i], &r, 8);
    }
    // A header of one sub-image that fills the body, so that the package can
    // be signed.
    memset(vecData.data(), 0, PACKAGE_BODY_OFFSET);
    PutLe32(&vecData[PACKAGE_COUNT_OFFSET], 1);
    PutLe32(&vecData[PACKAGE_TABLE_OFFSET + 128], kPackageSize - PACKAGE_BODY_OFFSET);
    PutLe32(&vecData[PACKAGE_TABLE_OFFSET + 132], PACKAGE_BODY_OFFSET);
    g_uiCrc = FUNC_CrcMpeg2(UPDATE_CRC_MPEG2_INIT, vecData.data() + PACKAGE_BODY_OFFSET,
                            vecData.size() - PACKAGE_BODY_OFFSET);
    FILE *fp = fopen(g_strPackage.c_str(), "wbe");
    if (fp == nullptr || fwrite(vecData.data(), 1, vecData.size(), fp) != vecData.size() ||
        fclose(fp) != 0) {
        perror(g_strPackage.c_str());
        return false;
    }
    return SignPackage();
}

void RemovePackage()
{
    for (const std::string &strFile : {g_strPackage, g_strKeyring}) {
        if (!strFile.empty()) {
            unlink(strFile.c_str());
        }
    }
    if (!g_strDir.empty()) {
        rmdir(g_strDir.c_str());
    }
}

// Drops the cached pages of the package (only this file's).
bool DropCache()
{
    int fd = open(g_strPackage.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool bOk = fdatasync(fd) == 0 && posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
    close(fd);
    return bOk;
}

bool PlainRead()
{
    int fd = open(g_strPackage.c_str(), O_RDONLY | O_CLOEXEC);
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
        state, [] { return UPDATE_CheckCrc(g_uiCrc, g_strPackage.c_str()) == 0; },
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
            return package::CheckCrcTable(g_uiCrc, g_strPackage.c_str(), &stTable) == 0 &&
                   stTable.digest(7) != nullptr;
        },
        "the check failed on a good package");
}

// Signature and CRC in one read; warm only.
void BM_CheckSigned(benchmark::State &state)
{
    const PackageCheck stCheck = {SIGN_POLICY_REQUIRED, g_strKeyring.c_str(), 1, g_uiCrc, nullptr};
    TimeWholeReads(
        state, [&] { return package::CheckAt(&stCheck, g_strPackage.c_str()) == 0; },
        "the signed check failed on a good package");
}

// The reference for the digest: OpenSSL's own command over the same file,
// a whole process (its start is about a millisecond of the time).
bool OpensslDgst()
{
    const std::string strCmd = "openssl dgst -sha256 '" + g_strPackage + "' >/dev/null";
    return system(strCmd.c_str()) == 0;
}

void BM_OpensslDgst(benchmark::State &state)
{
    TimeWholeReads(state, OpensslDgst, "openssl dgst failed");
}

void BM_PlainRead(benchmark::State &state)
{
    TimeWholeReads(state, PlainRead, "cannot read the package");
}

// Argument 0: warm page cache; 1: cold.
BENCHMARK(BM_CheckCrc)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckCrcTable)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckSigned)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpensslDgst)->Arg(0)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    if (!MakePackage()) {
        RemovePackage();
        return 1;
    }
    RatioReporter reporter;
    int iRet = RunWithRatios(argc, argv, &reporter);
    if (iRet != 0) {
        RemovePackage();
        return iRet;
    }
    // Each pair of codes also timed in turn, each run right after the
    // other, with the medians of their ratios: the runs above take one code
    // after the other, each under whatever load the machine had then.
    printf("\nRatios of runs in turn (median, middle half and extremes in brackets):\n");
    UniqueFileStruct stTable = MakeTable();
    auto Check = [] { return UPDATE_CheckCrc(g_uiCrc, g_strPackage.c_str()) == 0; };
    auto CheckTable = [&stTable] {
        return package::CheckCrcTable(g_uiCrc, g_strPackage.c_str(), &stTable) == 0;
    };
    for (const char *pszCase : {"0", "1"}) {
        bool bCold = pszCase[0] == '1';
        const char *pszCache = bCold ? "cold" : "warm";
        bool (*pfnPrepare)() = bCold ? DropCache : [] { return true; };
        int iPairs = bCold ? 21 : 41;
        PairedRatios stRead = PairedRatioRuns(PlainRead, Check, pfnPrepare, iPairs);
        double dCheck = reporter.Seconds(std::string("BM_CheckCrc/") + pszCase);
        double dRead = reporter.Seconds(std::string("BM_PlainRead/") + pszCase);
        if (!stRead.vecSorted.empty() && dCheck > 0 && dRead > 0) {
            printf("CRC check of a 64 MiB package vs plain 256 KiB read loop, %s page cache: "
                   "%s the time (%.2fx from the runs above; target <= 1.5x)\n",
                   pszCache, stRead.Text().c_str(), dCheck / dRead);
        }
        PairedRatios stDigests = PairedRatioRuns(Check, CheckTable, pfnPrepare, iPairs);
        if (!stDigests.vecSorted.empty()) {
            printf("CRC check with the digests of 8 sub-image ranges vs the plain check, %s page "
                   "cache: %s the time (target <= 1.05x)\n",
                   pszCache, stDigests.Text().c_str());
        }
    }
    const PackageCheck stSigned = {SIGN_POLICY_REQUIRED, g_strKeyring.c_str(), 1, g_uiCrc, nullptr};
    PairedRatios stSign = PairedRatioRuns(
        Check, [&stSigned] { return package::CheckAt(&stSigned, g_strPackage.c_str()) == 0; },
        [] { return true; }, 11);
    RemovePackage();
    double dCrc = reporter.Seconds("BM_CheckCrc/0");
    double dSigned = reporter.Seconds("BM_CheckSigned/0");
    if (!stSign.vecSorted.empty() && dCrc > 0 && dSigned > 0) {
        printf("signed check (SHA-256, ECDSA P-256 and the CRC in one read) vs CRC check of the "
               "same 64 MiB package, warm page cache: %s the time (%.0f MB/s vs %.0f MB/s)\n",
               stSign.Text().c_str(), kPackageSize / dSigned / 1e6, kPackageSize / dCrc / 1e6);
    }
    double dOpenssl = reporter.Seconds("BM_OpensslDgst/0");
    if (dOpenssl > 0 && dSigned > 0) {
        printf("signed check vs openssl dgst -sha256 of the same file, warm page cache: %.2fx the "
               "time (%.0f MB/s vs %.0f MB/s)\n",
               dSigned / dOpenssl, kPackageSize / dSigned / 1e6, kPackageSize / dOpenssl / 1e6);
    }
    return 0;
}
