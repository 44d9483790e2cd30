// The package check with a signature against the plain CRC check of the
// same signed 64 MiB package, both one read of the file in the page cache
// (a package in /tmp, RAM on the device): what verifying the signature adds
// is the SHA-256 digest of the bytes the CRC pass reads anyway, and one
// ECDSA P-256 verification.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// These stay empty until mkdtemp succeeds; RemovePackage relies on that to know what there is to
// remove.
std::string g_strDir;
std::string g_strPackage;
std::string g_strKeyring;
uint32_t g_uiCrc = 0;

// Stores the lowest byte first whatever the host's byte order: 0x04000000 becomes 00 00 00 04.
void PutLe32(unsigned char *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<unsigned char>(v >> (8 * i));
    }
}

// A package of one sub-image filling the body, signed with a key made here.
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
    // A fixed seed gives the same body on every run. The size is a multiple of 8, so the last
    // 8-byte copy ends exactly at the buffer's end.
    std::mt19937_64 gen(7);
    for (size_t i = 0; i < vecData.size(); i += 8) {
        uint64_t r = gen();
        memcpy(&vecData[i], &r, 8);
    }
    // Clears the random bytes before the body, so that header fields not set below are 0. It has
    // to precede the writes of the count and the table.
    memset(vecData.data(), 0, PACKAGE_BODY_OFFSET);
    PutLe32(&vecData[PACKAGE_COUNT_OFFSET], 1);
    // Length at 128 and offset at 132 within the first table entry; together they make the
    // sub-image end exactly at the end of the file.
    PutLe32(&vecData[PACKAGE_TABLE_OFFSET + 128], kPackageSize - PACKAGE_BODY_OFFSET);
    PutLe32(&vecData[PACKAGE_TABLE_OFFSET + 132], PACKAGE_BODY_OFFSET);
    // The CRC covers the body only, so writing the header text afterwards does not change it.
    g_uiCrc = FUNC_CrcMpeg2(UPDATE_CRC_MPEG2_INIT, vecData.data() + PACKAGE_BODY_OFFSET,
                            vecData.size() - PACKAGE_BODY_OFFSET);
    // The CRC goes in as signed decimal: 0xFFFFFFFF would read -1. snprintf keeps the text, with
    // its terminator, within PACKAGE_HEAD_SIZE.
    snprintf(reinterpret_cast<char *>(vecData.data()), PACKAGE_HEAD_SIZE, "BENCH$$V1.0.0$%d",
             static_cast<int>(static_cast<int32_t>(g_uiCrc)));
    FILE *fp = fopen(g_strPackage.c_str(), "wbe");
    // The file must be closed before signing, since PKG_SignPackage is given the path and buffered
    // bytes would not be in the file yet.
    if (fp == nullptr || fwrite(vecData.data(), 1, vecData.size(), fp) != vecData.size() ||
        fclose(fp) != 0) {
        perror(g_strPackage.c_str());
        return false;
    }
    std::string strKey = g_strDir + "/bench.key";
    std::string strId;
    std::string strError;
    if (PKG_GenerateKey(strKey.c_str(), g_strKeyring.c_str(), &strId, &strError) != 0 ||
        PKG_SignPackage(g_strPackage.c_str(), strKey.c_str(), &strId, &strError) != 0) {
        fprintf(stderr, "%s\n", strError.c_str());
        unlink(strKey.c_str());
        return false;
    }
    // The checks need only the keyring. RemovePackage does not know the key file, and rmdir would
    // fail on a directory that still held it.
    unlink(strKey.c_str());
    return true;
}

// Also called after a MakePackage that failed partway. The files go first, as rmdir removes only
// an empty directory.
void RemovePackage()
{
    for (const std::string &s : {g_strPackage, g_strKeyring}) {
        if (!s.empty()) {
            unlink(s.c_str());
        }
    }
    if (!g_strDir.empty()) {
        rmdir(g_strDir.c_str());
    }
}

template <typename CheckOnce>
void TimeChecks(benchmark::State &state, CheckOnce checkOnce)
{
    for (auto _ : state) {
        if (!checkOnce()) {
            // A run ended with an error is not kept by RatioReporter, so main then prints no ratio
            // from it.
            state.SkipWithError("the check failed on a good package");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPackageSize));
}

void BM_CheckCrc(benchmark::State &state)
{
    TimeChecks(state, [] { return UPDATE_CheckCrc(g_uiCrc, g_strPackage.c_str()) == 0; });
}

// The check a pass makes under "required": signature and CRC in one read.
void BM_CheckSigned(benchmark::State &state)
{
    // Expects the same g_uiCrc as the plain check, so both benchmarks verify the same body. It is
    // built once, outside the timed loop.
    const PackageCheck stCheck = {SIGN_POLICY_REQUIRED, g_strKeyring.c_str(), 1, g_uiCrc};
    TimeChecks(state, [&] { return UPDATE_CheckPackageWith(&stCheck, g_strPackage.c_str()) == 0; });
}

BENCHMARK(BM_CheckCrc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckSigned)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    if (!MakePackage()) {
        RemovePackage();
        return 1;
    }
    RatioReporter reporter;
    int iRet = RunWithRatios(argc, argv, &reporter);
    // Before the test of iRet, so that the files go on both ways out; the times stay in the
    // reporter.
    RemovePackage();
    if (iRet != 0) {
        return iRet;
    }
    double dCrc = reporter.Seconds("BM_CheckCrc");
    double dSigned = reporter.Seconds("BM_CheckSigned");
    // Either time is 0 when its benchmark was filtered out or failed. The speeds are bytes per
    // second over 1e6: 67108864 bytes in 0.05 s print as 1342 MB/s.
    if (dCrc > 0 && dSigned > 0) {
        printf("\nsigned check (SHA-256 + ECDSA P-256 + CRC, one read) vs CRC check of a 64 MiB "
               "package, warm page cache: %.2fx the time (%.0f MB/s vs %.0f MB/s)\n",
               dSigned / dCrc, kPackageSize / dSigned / 1e6, kPackageSize / dCrc / 1e6);
    }
    return 0;
}
