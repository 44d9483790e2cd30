// The package CRC as this processor runs it (carry-less multiply on x86-64,
// the CRC32 instructions or else PMULL on ARM where present, the portable
// interleaved table code otherwise) against the byte-wise table it replaces
// and against zlib's crc32 as a peer, over the same 64 MiB buffer in one
// run; each other code this processor has is measured on its own too (the
// portable code; x86-64's 128-bit folding; on ARM the CRC32 instructions and
// PMULL). The reflected CRC-32 is measured against zlib as well, since it
// computes the very same function. Where ISA-L is installed, the package CRC
// is also set against its crc32_ieee (the same CRC but for the inverted
// start and end) at 4 KiB, 64 KiB, 1 MiB and 64 MiB, the two timed in turn
// over the same bytes and the ratios' median taken, since a single pair of
// timings on a shared machine says little at the smaller sizes.

#include <benchmark/benchmark.h>
#include <zlib.h>

#if defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#if defined(BENCH_HAVE_ISAL)
#include <isa-l/crc.h>
#endif

#include "bench_ratio.h"
#include "package/crc.h"
#include "package/crc_armcrc.h"
#include "package/crc_clmul.h"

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

// One CRC code over the whole buffer per iteration.
template <typename Fn>
void TimeOverBuffer(benchmark::State &state, Fn fn)
{
    const auto &buf = Buffer();
    for (auto _ : state) {
        benchmark::DoNotOptimize(fn(buf.data(), buf.size()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}

void TimePackageCrc(benchmark::State &state, uint32_t (*pfnCrc)(uint32_t, const void *, size_t))
{
    TimeOverBuffer(state, [pfnCrc](const void *p, size_t n) { return pfnCrc(UPDATE_CRC_MPEG2_INIT, p, n); });
}

// A code that only some processors have: skipped, with the reason, where
// this one lacks it.
void TimePackageCrcWhere(benchmark::State &state, bool bHas, const char *pszLacking,
                         uint32_t (*pfnCrc)(uint32_t, const void *, size_t))
{
    if (!bHas) {
        state.SkipWithError(pszLacking);
        return;
    }
    TimePackageCrc(state, pfnCrc);
}

void BM_PackageCrc(benchmark::State &state)
{
    TimePackageCrc(state, FUNC_CrcMpeg2);
}

void BM_PackageCrcPortable(benchmark::State &state)
{
    TimePackageCrc(state, crc::Mpeg2Portable);
}

#if defined(__x86_64__)
void BM_PackageCrcPclmul(benchmark::State &state)
{
    __builtin_cpu_init();
    TimePackageCrcWhere(state, __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1"),
                        "no PCLMULQDQ with SSE4.1 on this processor", crc::Mpeg2Clmul);
}

void BM_PackageCrcVpclmul(benchmark::State &state)
{
    // The chooser takes it, or the wider one, whenever the processor has it.
    CrcEngine e = crc::GetEngine();
    TimePackageCrcWhere(state, e == CRC_ENGINE_VPCLMUL || e == CRC_ENGINE_AVX512,
                        "no VPCLMULQDQ with AVX2 on this processor", crc::Mpeg2Vpclmul);
}

void BM_PackageCrcAvx512(benchmark::State &state)
{
    // The chooser takes it whenever the processor and the system allow.
    TimePackageCrcWhere(state, crc::GetEngine() == CRC_ENGINE_AVX512,
                        "no AVX-512 with VPCLMULQDQ here", crc::Mpeg2Avx512);
}
#endif

#if defined(BENCH_HAVE_ISAL)
// ISA-L's crc32_ieee inverts the value on the way in and out; the package
// CRC from its usual start is the inverse of crc32_ieee from 0.
uint32_t IsalPackageCrc(const void *p, size_t n)
{
    return ~crc32_ieee(0, static_cast<const uint8_t *>(p), n);
}

void BM_IsalCrc32Ieee(benchmark::State &state)
{
    TimeOverBuffer(state, IsalPackageCrc);
}
#endif

#if defined(__aarch64__) || defined(__arm__)
void BM_PackageCrcArmCrc(benchmark::State &state)
{
    // The chooser takes them whenever the processor has them.
    TimePackageCrcWhere(state, crc::GetEngine() == CRC_ENGINE_ARM_CRC32,
                        "no CRC32 instructions on this processor", crc::Mpeg2ArmCrc);
}
#endif

#if defined(__aarch64__)
void BM_PackageCrcPmull(benchmark::State &state)
{
    TimePackageCrcWhere(state, (getauxval(AT_HWCAP) & HWCAP_PMULL) != 0,
                        "no PMULL on this processor", crc::Mpeg2Pmull);
}
#endif

void BM_PackageCrcBytewise(benchmark::State &state)
{
    TimePackageCrc(state, crc::Mpeg2Bytewise);
}

void BM_Crc32(benchmark::State &state)
{
    TimeOverBuffer(state, [](const void *p, size_t n) { return FUNC_Crc32(0, p, n); });
}

void BM_ZlibCrc32(benchmark::State &state)
{
    TimeOverBuffer(state, [](const void *p, size_t n) {
        return crc32_z(0, static_cast<const Bytef *>(p), n);
    });
}

BENCHMARK(BM_PackageCrc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackageCrcPortable)->Unit(benchmark::kMillisecond);
#if defined(__x86_64__)
BENCHMARK(BM_PackageCrcPclmul)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackageCrcVpclmul)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackageCrcAvx512)->Unit(benchmark::kMillisecond);
#endif
#if defined(BENCH_HAVE_ISAL)
BENCHMARK(BM_IsalCrc32Ieee)->Unit(benchmark::kMillisecond);
#endif
#if defined(__aarch64__) || defined(__arm__)
BENCHMARK(BM_PackageCrcArmCrc)->Unit(benchmark::kMillisecond);
#endif
#if defined(__aarch64__)
BENCHMARK(BM_PackageCrcPmull)->Unit(benchmark::kMillisecond);
#endif
BENCHMARK(BM_PackageCrcBytewise)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Crc32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibCrc32)->Unit(benchmark::kMillisecond);

const char *EngineName(CrcEngine eEngine)
{
    switch (eEngine) {
    case CRC_ENGINE_AVX512:
        return "512-bit carry-less multiply (AVX-512 VPCLMULQDQ)";
    case CRC_ENGINE_VPCLMUL:
        return "256-bit carry-less multiply (VPCLMULQDQ)";
    case CRC_ENGINE_CLMUL:
        return "128-bit carry-less multiply (PCLMULQDQ)";
    case CRC_ENGINE_PMULL:
        return "carry-less multiply (PMULL)";
    case CRC_ENGINE_ARM_CRC32:
        return "CRC32 instructions";
    default:
        return "portable interleaved tables";
    }
}

#if defined(BENCH_HAVE_ISAL)
// The chosen package CRC against ISA-L's over the first ulSize bytes of the
// buffer, each timing ulReps calls (at least 4 MiB in all, so that a timer's
// tick and a scheduler's interruption weigh little), in turn, iPairs times:
// ISA-L's time over ours, that is how many times ISA-L's speed ours runs.
PairedRatios PackageCrcVsIsal(size_t ulSize, int iPairs)
{
    const unsigned char *p = Buffer().data();
    size_t ulReps = std::max<size_t>(1, (4u << 20) / ulSize);
    auto Repeated = [p, ulSize, ulReps](auto fnCrc) {
        return [p, ulSize, ulReps, fnCrc] {
            uint32_t c = 0;
            for (size_t i = 0; i < ulReps; ++i) {
                c ^= fnCrc(p, ulSize);
            }
            benchmark::DoNotOptimize(c);
            return true;
        };
    };
    auto Ours = Repeated(
        [](const void *pData, size_t n) { return FUNC_CrcMpeg2(UPDATE_CRC_MPEG2_INIT, pData, n); });
    auto Theirs = Repeated(IsalPackageCrc);
    // Both once untimed: the first touch of the bytes is not the CRC's.
    Ours();
    Theirs();
    return PairedRatioRuns(Ours, Theirs, [] { return true; }, iPairs);
}
#endif

} // namespace

int main(int argc, char **argv)
{
    // The fast versions must agree with the reference before they are timed.
    const auto &buf = Buffer();
    uint32_t uiReference = crc::Mpeg2Bytewise(UPDATE_CRC_MPEG2_INIT, buf.data(), buf.size());
    if (FUNC_CrcMpeg2(UPDATE_CRC_MPEG2_INIT, buf.data(), buf.size()) != uiReference ||
        crc::Mpeg2Portable(UPDATE_CRC_MPEG2_INIT, buf.data(), buf.size()) != uiReference ||
        FUNC_Crc32(0, buf.data(), buf.size()) != crc32_z(0, buf.data(), buf.size())
#if defined(BENCH_HAVE_ISAL)
        || IsalPackageCrc(buf.data(), buf.size()) != uiReference
#endif
    ) {
        fprintf(stderr, "crc_bench: the fast CRCs disagree with their references\n");
        return 1;
    }
    RatioReporter reporter;
    int iRet = RunWithRatios(argc, argv, &reporter);
    if (iRet != 0) {
        return iRet;
    }
    printf("\nCRC code on this processor: %s\n", EngineName(crc::GetEngine()));
    printf("package CRC, chosen vs byte-wise table:      %.2fx faster (target >= 4x)\n",
           reporter.Speedup("BM_PackageCrc", "BM_PackageCrcBytewise"));
    printf("package CRC, portable vs byte-wise table:    %.2fx faster\n",
           reporter.Speedup("BM_PackageCrcPortable", "BM_PackageCrcBytewise"));
    printf("package CRC, portable vs zlib crc32:         %.2fx\n",
           reporter.Speedup("BM_PackageCrcPortable", "BM_ZlibCrc32"));
#if defined(__x86_64__)
    printf("package CRC, 128-bit folding vs byte-wise:   %.2fx faster\n",
           reporter.Speedup("BM_PackageCrcPclmul", "BM_PackageCrcBytewise"));
#endif
#if defined(__aarch64__) || defined(__arm__)
    printf("package CRC, CRC32 instructions vs byte-wise: %.2fx faster\n",
           reporter.Speedup("BM_PackageCrcArmCrc", "BM_PackageCrcBytewise"));
    printf("package CRC, CRC32 instructions vs zlib:     %.2fx\n",
           reporter.Speedup("BM_PackageCrcArmCrc", "BM_ZlibCrc32"));
#endif
#if defined(__aarch64__)
    printf("package CRC, PMULL vs byte-wise table:       %.2fx faster\n",
           reporter.Speedup("BM_PackageCrcPmull", "BM_PackageCrcBytewise"));
#endif
    printf("package CRC, chosen vs zlib crc32:           %.2fx\n",
           reporter.Speedup("BM_PackageCrc", "BM_ZlibCrc32"));
    printf("reflected CRC-32, chosen vs zlib crc32:      %.2fx\n",
           reporter.Speedup("BM_Crc32", "BM_ZlibCrc32"));
#if defined(__x86_64__)
    printf("package CRC, 256-bit folding vs byte-wise:   %.2fx faster\n",
           reporter.Speedup("BM_PackageCrcVpclmul", "BM_PackageCrcBytewise"));
    printf("package CRC, 512-bit folding vs byte-wise:   %.2fx faster\n",
           reporter.Speedup("BM_PackageCrcAvx512", "BM_PackageCrcBytewise"));
#endif
#if defined(BENCH_HAVE_ISAL)
    printf("package CRC, chosen vs ISA-L crc32_ieee:     %.2fx\n",
           reporter.Speedup("BM_PackageCrc", "BM_IsalCrc32Ieee"));
    printf("\npackage CRC as chosen vs ISA-L crc32_ieee, timed in turn over the same bytes\n"
           "(median of the ratios; the middle half of them and the extremes in brackets):\n");
    const struct {
        const char *pszName;
        size_t ulSize;
        int iPairs;
    } astSizes[] = {
        {"4 KiB", 4u << 10, 201}, {"64 KiB", 64u << 10, 201},
        {"1 MiB", 1u << 20, 201}, {"64 MiB", 64u << 20, 31},
    };
    for (const auto &size : astSizes) {
        PairedRatios st = PackageCrcVsIsal(size.ulSize, size.iPairs);
        printf("  %-7s %s\n", size.pszName, st.Text().c_str());
    }
#endif
    return 0;
}
