#include "package/crc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "package/crc_armcrc.h"
#include "package/crc_clmul.h"
#include "package/crc_fold.h"
#include "support/test_data.h"

#if defined(__aarch64__) || defined(__arm__)
#include <asm/hwcap.h>
#include <elf.h>
#endif

namespace {

using CrcFunction = uint32_t (*)(uint32_t, const void *, size_t);

struct CrcCode {
    const char *pszName;
    CrcFunction pfnMpeg2;
    CrcFunction pfnCrc32;
};

#if defined(__aarch64__) || defined(__arm__)
// A word of the processor's capabilities (AT_HWCAP, AT_HWCAP2) as the kernel
// handed it to this process, read from /proc/self/auxv rather than through
// getauxval, which is what the chooser asks.
unsigned long AuxValue(unsigned long ulType)
{
    std::ifstream in("/proc/self/auxv", std::ios::binary);
    unsigned long aulPair[2];
    while (in.read(reinterpret_cast<char *>(aulPair), sizeof(aulPair))) {
        if (aulPair[0] == ulType) {
            return aulPair[1];
        }
    }
    return 0;
}

// ARMv8's CRC32 instructions: in the first word on aarch64, in the second
// for 32-bit code (whose code for them needs the SIMD unit as well).
bool HasCrc32Instructions()
{
#if defined(__aarch64__)
    return (AuxValue(AT_HWCAP) & HWCAP_CRC32) != 0;
#else
    return (AuxValue(AT_HWCAP2) & HWCAP2_CRC32) != 0 && (AuxValue(AT_HWCAP) & HWCAP_NEON) != 0;
#endif
}
#endif

#if defined(__x86_64__)
// The words of the first "flags" line of /proc/cpuinfo, space-delimited.
std::string CpuFlags()
{
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 5, "flags") == 0) {
            return " " + line.substr(line.find(':') + 1) + " ";
        }
    }
    return "";
}

bool HasFlag(const std::string &strFlags, const char *pszFlag)
{
    return strFlags.find(std::string(" ") + pszFlag + " ") != std::string::npos;
}

// The kernel lists the AVX-512 flags only where it saves their registers.
bool HasAvx512Fold(const std::string &strFlags)
{
    return HasFlag(strFlags, "avx512f") && HasFlag(strFlags, "avx512bw") &&
           HasFlag(strFlags, "avx512vl") && HasFlag(strFlags, "vpclmulqdq");
}
#endif

// Every version of the two CRCs this processor can run: the chosen one, the
// portable one, and each carry-less multiply code it has (x86-64: each
// width, called directly so that the narrower ones stay covered where a
// wider one is chosen; aarch64: PMULL; both ARM targets: the CRC32
// instructions).
std::vector<CrcCode> CrcCodes()
{
    std::vector<CrcCode> vec = {
        {"chosen", FUNC_CrcMpeg2, FUNC_Crc32},
        {"portable", crc::Mpeg2Portable, crc::Crc32Portable},
    };
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1")) {
        vec.push_back({"pclmul", crc::Mpeg2Clmul, crc::Crc32Clmul});
        if (__builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("avx2")) {
            vec.push_back({"vpclmul", crc::Mpeg2Vpclmul, crc::Crc32Vpclmul});
            if (HasAvx512Fold(CpuFlags())) {
                vec.push_back({"avx512", crc::Mpeg2Avx512, crc::Crc32Avx512});
            }
        }
    }
#endif
#if defined(__aarch64__)
    if ((AuxValue(AT_HWCAP) & HWCAP_PMULL) != 0) {
        vec.push_back({"pmull", crc::Mpeg2Pmull, crc::Crc32Pmull});
    }
#endif
#if defined(__aarch64__) || defined(__arm__)
    if (HasCrc32Instructions()) {
        vec.push_back({"armcrc", crc::Mpeg2ArmCrc, crc::Crc32ArmCrc});
    }
#endif
    return vec;
}


} // namespace

TEST(Crc, CheckValues)
{
    struct Case {
        const char *pszText;
        uint32_t uiMpeg2;
        uint32_t uiCrc32;
    } const astCases[] = {
        {"", 0xFFFFFFFFu, 0x00000000u},
        {"123456789", 0x0376E6E7u, 0xCBF43926u},
        {"abc", 0x9B73448Cu, 0x352441C2u},
        // Longer than one 16-byte step, with a tail.
        {"The quick brown fox jumps over the lazy dog", 0xBA62119Eu, 0x414FA339u},
    };
    std::vector<CrcCode> vecCodes = CrcCodes();
    vecCodes.push_back({"byte-wise", crc::Mpeg2Bytewise, crc::Crc32Bytewise});
    for (const CrcCode &code : vecCodes) {
        for (const Case &c : astCases) {
            SCOPED_TRACE(std::string(code.pszName) + ": " + c.pszText);
            size_t ulLen = strlen(c.pszText);
            EXPECT_EQ(code.pfnMpeg2(UPDATE_CRC_MPEG2_INIT, c.pszText, ulLen), c.uiMpeg2);
            EXPECT_EQ(code.pfnCrc32(0, c.pszText, ulLen), c.uiCrc32);
        }
    }
}

TEST(Crc, MatchesBytewiseAtEveryShortLengthAndAlignment)
{
    // Short lengths cross every threshold of the folding code (its minimum,
    // the 16-byte tail, the 64-, 128- and 256-byte loops); every start offset
    // within a cache line, and a different running value for each case.
    std::vector<unsigned char> data = RandomBytes(600 + 64, 2);
    std::vector<CrcCode> vecCodes = CrcCodes();
    std::mt19937 gen(3);
    for (size_t ulLen = 0; ulLen <= 600; ++ulLen) {
        for (size_t ulStart = 0; ulStart < 64; ++ulStart) {
            const unsigned char *p = data.data() + ulStart;
            uint32_t uiSeed = gen();
            uint32_t uiMpeg2 = crc::Mpeg2Bytewise(uiSeed, p, ulLen);
            uint32_t uiCrc32 = crc::Crc32Bytewise(uiSeed, p, ulLen);
            for (const CrcCode &code : vecCodes) {
                ASSERT_EQ(code.pfnMpeg2(uiSeed, p, ulLen), uiMpeg2)
                    << code.pszName << " start " << ulStart << " length " << ulLen;
                ASSERT_EQ(code.pfnCrc32(uiSeed, p, ulLen), uiCrc32)
                    << code.pszName << " start " << ulStart << " length " << ulLen;
            }
        }
    }
}

TEST(Crc, MatchesBytewiseOnLargeBuffers)
{
    // Around the CRC32 instructions' block of three 1 KiB lanes (one short,
    // one, two and a bit), a whole check piece, one past it, and a few odd
    // sizes beyond, each at every start offset within 16 bytes.
    const size_t aulLens[] = {3071, 3072, 6144 + 7, 4096 + 3, 262144, 262144 + 1, (1u << 20) + 13};
    std::vector<unsigned char> data = RandomBytes((1u << 20) + 13 + 16, 4);
    std::vector<CrcCode> vecCodes = CrcCodes();
    for (size_t ulLen : aulLens) {
        for (size_t ulStart = 0; ulStart < 16; ++ulStart) {
            const unsigned char *p = data.data() + ulStart;
            uint32_t uiMpeg2 = crc::Mpeg2Bytewise(UPDATE_CRC_MPEG2_INIT, p, ulLen);
            uint32_t uiCrc32 = crc::Crc32Bytewise(0, p, ulLen);
            for (const CrcCode &code : vecCodes) {
                ASSERT_EQ(code.pfnMpeg2(UPDATE_CRC_MPEG2_INIT, p, ulLen), uiMpeg2)
                    << code.pszName << " start " << ulStart << " length " << ulLen;
                ASSERT_EQ(code.pfnCrc32(0, p, ulLen), uiCrc32)
                    << code.pszName << " start " << ulStart << " length " << ulLen;
            }
        }
    }
}

TEST(Crc, ChainsAcrossPieces)
{
    // The package is fed in pieces and the boot environment may be too: every
    // split point must give the CRC of the whole, with both sides long or
    // short enough for each path of the folding code.
    std::vector<unsigned char> data = RandomBytes(600, 1);
    uint32_t uiWholeMpeg2 = crc::Mpeg2Bytewise(UPDATE_CRC_MPEG2_INIT, data.data(), data.size());
    uint32_t uiWholeCrc32 = crc::Crc32Bytewise(0, data.data(), data.size());
    for (const CrcCode &code : CrcCodes()) {
        for (size_t cut = 0; cut <= data.size(); ++cut) {
            uint32_t m = code.pfnMpeg2(UPDATE_CRC_MPEG2_INIT, data.data(), cut);
            m = code.pfnMpeg2(m, data.data() + cut, data.size() - cut);
            uint32_t r = code.pfnCrc32(0, data.data(), cut);
            r = code.pfnCrc32(r, data.data() + cut, data.size() - cut);
            ASSERT_EQ(m, uiWholeMpeg2) << code.pszName << " cut at " << cut;
            ASSERT_EQ(r, uiWholeCrc32) << code.pszName << " cut at " << cut;
        }
    }
}

TEST(Crc, ChainsAcrossManyPiecesOfAnySize)
{
    // Over a few MiB: the check's own 256 KiB pieces (the last one short),
    // and random piece sizes from empty to larger than a check piece.
    std::vector<unsigned char> data = RandomBytes(3 * 262144 + 4321, 5);
    uint32_t uiWholeMpeg2 = crc::Mpeg2Bytewise(UPDATE_CRC_MPEG2_INIT, data.data(), data.size());
    uint32_t uiWholeCrc32 = crc::Crc32Bytewise(0, data.data(), data.size());
    std::mt19937 gen(6);
    for (const CrcCode &code : CrcCodes()) {
        for (int iRound = 0; iRound < 6; ++iRound) {
            uint32_t m = UPDATE_CRC_MPEG2_INIT;
            uint32_t r = 0;
            size_t ulAt = 0;
            while (ulAt < data.size()) {
                size_t ulPiece = iRound == 0   ? 262144
                                 : iRound < 3  ? gen() % 400
                                               : gen() % 300000;
                ulPiece = std::min(ulPiece, data.size() - ulAt);
                m = code.pfnMpeg2(m, data.data() + ulAt, ulPiece);
                r = code.pfnCrc32(r, data.data() + ulAt, ulPiece);
                ulAt += ulPiece;
            }
            ASSERT_EQ(m, uiWholeMpeg2) << code.pszName << " round " << iRound;
            ASSERT_EQ(r, uiWholeCrc32) << code.pszName << " round " << iRound;
        }
    }
}

TEST(Crc, ChoosesTheFastestCodeThisProcessorHas)
{
    // The processor's flags as the kernel lists them, independent of the
    // chooser's own test: a build or a chooser that quietly falls back to
    // the table code shows up here.
#if defined(__x86_64__)
    std::string strFlags = CpuFlags();
    ASSERT_FALSE(strFlags.empty()) << "no flags line in /proc/cpuinfo";
    CrcEngine eExpected = CRC_ENGINE_PORTABLE;
    if (HasFlag(strFlags, "pclmulqdq") && HasFlag(strFlags, "sse4_1")) {
        eExpected = CRC_ENGINE_CLMUL;
        if (HasFlag(strFlags, "vpclmulqdq") && HasFlag(strFlags, "avx2")) {
            eExpected = HasAvx512Fold(strFlags) ? CRC_ENGINE_AVX512 : CRC_ENGINE_VPCLMUL;
        }
    }
    EXPECT_EQ(crc::GetEngine(), eExpected) << "flags:" << strFlags;
#elif defined(__aarch64__) || defined(__arm__)
    // The CRC32 instructions before PMULL (32-bit ARM code folds with
    // neither).
    ASSERT_NE(AuxValue(AT_HWCAP), 0u) << "no AT_HWCAP in /proc/self/auxv";
    CrcEngine eExpected = CRC_ENGINE_PORTABLE;
    if (HasCrc32Instructions()) {
        eExpected = CRC_ENGINE_ARM_CRC32;
#if defined(__aarch64__)
    } else if ((AuxValue(AT_HWCAP) & HWCAP_PMULL) != 0) {
        eExpected = CRC_ENGINE_PMULL;
#endif
    }
    EXPECT_EQ(crc::GetEngine(), eExpected);
#else
    EXPECT_EQ(crc::GetEngine(), CRC_ENGINE_PORTABLE);
#endif
}

TEST(Crc, FoldingConstantsAreThePowersOfXTheTableCodeGives)
{
    // The register after a one followed by zero bytes is a power of x
    // modulo P: for the package CRC, the byte 0x01 and k zero bytes give
    // x^(8k + 32); for the reflected CRC (whose first bit is a byte's lowest)
    // x^(8k + 39), mirrored. The folding constants must be those powers.
    auto Mpeg2Power = [](unsigned n) {
        std::vector<unsigned char> msg(1 + (n - 32) / 8, 0);
        msg[0] = 1;
        return crc::Mpeg2Bytewise(0, msg.data(), msg.size());
    };
    auto Crc32MirroredPower = [](unsigned n) {
        std::vector<unsigned char> msg(1 + (n - 39) / 8, 0);
        msg[0] = 1;
        uint32_t uiReg = ~crc::Crc32Bytewise(0xFFFFFFFFu, msg.data(), msg.size());
        return static_cast<uint64_t>(uiReg) << 32;
    };
    for (unsigned d : {128u, 256u, 384u, 512u, 1024u, 2048u}) {
        SCOPED_TRACE(d);
        crc_fold::FoldPair stMsb = crc_fold::MakeFoldPair<false>(d);
        EXPECT_EQ(stMsb.uiLow, Mpeg2Power(d));
        EXPECT_EQ(stMsb.uiHigh, Mpeg2Power(d + 64));
        crc_fold::FoldPair stLsb = crc_fold::MakeFoldPair<true>(d);
        EXPECT_EQ(stLsb.uiHigh, Crc32MirroredPower(d - 1));
        EXPECT_EQ(stLsb.uiLow, Crc32MirroredPower(d + 63));
    }
    EXPECT_EQ(crc_fold::MakeTailPair<false>().uiHigh, Mpeg2Power(96));
    EXPECT_EQ(crc_fold::MakeTailPair<false>().uiLow, Mpeg2Power(64));
    EXPECT_EQ(crc_fold::MakeTailPair<true>().uiHigh, Crc32MirroredPower(63));
    EXPECT_EQ(crc_fold::MakeTailPair<true>().uiLow, Crc32MirroredPower(95));
}
