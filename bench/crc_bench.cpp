// The package CRC (slice-by-16) against the byte-wise table it replaces and
// against zlib's crc32 as a peer, over the same 64 MiB buffer in one run.
// The reflected CRC-32 is measured against zlib too, since it computes the
// very same function.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "bench_ratio.h"
#include "package/crc.h"

namespace {

constexpr size_t kBufferSize = 64u << 20;

const std::vector<unsigned char> &Buffer()
{
    static const std::vector<unsigned char> buf = [] {
        std::vector<unsigned char> v(kBufferSize);
        std::mt19937_64 gen(42);
        for (size_t i = 0; i < v.size(); i += 8) {
            uint64_t r = gen();
            for (size_t k = 0; k < 8; ++k) {
                v[i + k] = static_cast<unsigned char>(r >> (8 * k));
            }
        }
        return v;
    }();
    return buf;
}

void BM_PackageCrcSliced(benchmark::State &state)
{
    const auto &buf = Buffer();
    for (auto _ : state) {
        benchmark::DoNotOptimize(FUNC_CrcMpeg2(UPDATE_CRC_MPEG2_INIT, buf.data(), buf.size()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}

void BM_PackageCrcBytewise(benchmark::State &state)
{
    const auto &buf = Buffer();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            FUNC_CrcMpeg2Bytewise(UPDATE_CRC_MPEG2_INIT, buf.data(), buf.size()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}

void BM_Crc32Sliced(benchmark::State &state)
{
    const auto &buf = Buffer();
    for (auto _ : state) {
        benchmark::DoNotOptimize(FUNC_Crc32(0, buf.data(), buf.size()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}

void BM_ZlibCrc32(benchmark::State &state)
{
    const auto &buf = Buffer();
    for (auto _ : state) {
        benchmark::DoNotOptimize(crc32_z(0, buf.data(), buf.size()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}

BENCHMARK(BM_PackageCrcSliced)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackageCrcBytewise)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Crc32Sliced)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibCrc32)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    // The fast versions must agree with the reference before they are timed.
    const auto &buf = Buffer();
    if (FUNC_CrcMpeg2(UPDATE_CRC_MPEG2_INIT, buf.data(), buf.size()) !=
            FUNC_CrcMpeg2Bytewise(UPDATE_CRC_MPEG2_INIT, buf.data(), buf.size()) ||
        FUNC_Crc32(0, buf.data(), buf.size()) != crc32_z(0, buf.data(), buf.size())) {
        fprintf(stderr, "crc_bench: the sliced CRCs disagree with their references\n");
        return 1;
    }
    RatioReporter reporter;
    int iRet = RunWithRatios(argc, argv, &reporter);
    if (iRet != 0) {
        return iRet;
    }
    printf("\npackage CRC, slice-by-16 vs byte-wise table: %.2fx faster (target >= 4x)\n",
           reporter.Speedup("BM_PackageCrcSliced", "BM_PackageCrcBytewise"));
    printf("package CRC, slice-by-16 vs zlib crc32:      %.2fx\n",
           reporter.Speedup("BM_PackageCrcSliced", "BM_ZlibCrc32"));
    printf("reflected CRC-32, slice-by-16 vs zlib crc32: %.2fx\n",
           reporter.Speedup("BM_Crc32Sliced", "BM_ZlibCrc32"));
    return 0;
}
