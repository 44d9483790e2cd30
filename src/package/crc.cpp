#include "package/crc.h"

#include <atomic>

#include "package/crc_armcrc.h"
#include "package/crc_clmul.h"

#if defined(__aarch64__) || defined(__arm__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif
#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace {

constexpr uint32_t kMpeg2Poly = 0x04C11DB7u;
constexpr uint32_t kCrc32Poly = 0xEDB88320u;

// The portable code reads the data a machine word at a time and keeps
// kLanes CRCs running side by side, one for every kLanes-th word: each
// lane's steps depend only on its own earlier steps, so the processor (or
// an emulator's translated code) works on several lanes at once instead of
// waiting for one chain of look-ups. A lane's CRC register is what has to
// be xored onto the first four bytes of that lane's next word, kLanes words
// on; table k gives, for the byte at position k of a word, its share of that
// register (the byte followed by kWordBytes - 1 - k zero bytes and the
// other lanes' words, all zero as far as this lane is concerned). At the end
// the lanes' registers are laid on the last block of words, which is then
// taken byte by byte.
using Word = uintptr_t;
constexpr int kWordBytes = sizeof(Word);
// Five lanes of 64-bit words; three of 32-bit words, where a 32-bit ARM
// processor's registers hold three lanes, their words and the tables'
// addresses without spilling (four ran slower there).
constexpr int kLanes = kWordBytes == 8 ? 5 : 3;
constexpr size_t kBlockBytes = size_t{kLanes} * kWordBytes;

struct ByteTable {
    uint32_t aEntry[256];
};

struct BraidTables {
    ByteTable stByte;                // one byte per step
    ByteTable astLane[kWordBytes];   // byte k of a word, moved to the lane's next word
};

// One byte-wise step: most significant bit first for the package CRC, least
// significant first for the reflected one.
template <bool kMsbFirst>
constexpr uint32_t Step(const ByteTable &t, uint32_t c, unsigned char b)
{
    return kMsbFirst ? (c << 8) ^ t.aEntry[(c >> 24) ^ b] : (c >> 8) ^ t.aEntry[(c ^ b) & 0xFFu];
}

constexpr bool kHostBig = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

// A register as its four bytes lie over the message they are xored onto:
// the word loads then take the data as it is, with no byte swap per word.
constexpr uint32_t InMessageOrder(uint32_t uiReg, bool bMsbFirst)
{
    return bMsbFirst != kHostBig ? __builtin_bswap32(uiReg) : uiReg;
}

template <bool kMsbFirst>
constexpr BraidTables MakeTables()
{
    BraidTables st{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = kMsbFirst ? i << 24 : i;
        for (int k = 0; k < 8; ++k) {
            if (kMsbFirst) {
                c = (c & 0x80000000u) ? (c << 1) ^ kMpeg2Poly : (c << 1);
            } else {
                c = (c & 1u) ? (c >> 1) ^ kCrc32Poly : (c >> 1);
            }
        }
        st.stByte.aEntry[i] = c;
    }
    for (int k = 0; k < kWordBytes; ++k) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = Step<kMsbFirst>(st.stByte, 0, static_cast<unsigned char>(i));
            for (size_t z = 0; z < kBlockBytes - 1 - k; ++z) {
                c = Step<kMsbFirst>(st.stByte, c, 0);
            }
            st.astLane[k].aEntry[i] = InMessageOrder(c, kMsbFirst);
        }
    }
    return st;
}

constexpr BraidTables g_stMpeg2 = MakeTables<true>();
constexpr BraidTables g_stCrc32 = MakeTables<false>();

static_assert(g_stMpeg2.stByte.aEntry[1] == kMpeg2Poly, "MPEG-2 table");
static_assert(g_stCrc32.stByte.aEntry[128] == kCrc32Poly, "CRC-32 table");

// The register (as the byte-wise code keeps it, not inverted) after n bytes.
template <bool kMsbFirst>
inline uint32_t Bytes(uint32_t c, const unsigned char *p, size_t n)
{
    const ByteTable &t = kMsbFirst ? g_stMpeg2.stByte : g_stCrc32.stByte;
    while (n-- != 0) {
        c = Step<kMsbFirst>(t, c, *p++);
    }
    return c;
}

// An aligned word in the host's order.
inline Word LoadWord(const unsigned char *p)
{
    Word w;
    __builtin_memcpy(&w, __builtin_assume_aligned(p, kWordBytes), kWordBytes);
    return w;
}

// The block loop of both CRCs. uiReg is the register as the byte-wise code
// keeps it; whole blocks are taken while at least one more block follows,
// that last one gets the lanes' registers; returns the register after
// *pulLen bytes from *pp, which are advanced past what was taken.
template <bool kMsbFirst>
inline uint32_t BraidBlocks(uint32_t uiReg, const unsigned char **pp, size_t *pulLen)
{
    const BraidTables &st = kMsbFirst ? g_stMpeg2 : g_stCrc32;
    const unsigned char *p = *pp;
    size_t ulBlocks = *pulLen / kBlockBytes - 1;
    // The lanes' registers in message order (as the tables give them),
    // xored onto their words' first four bytes.
    constexpr int kRegShift = kHostBig ? 8 * kWordBytes - 32 : 0;
    uint32_t auiLane[kLanes] = {InMessageOrder(uiReg, kMsbFirst)};
    // Each table's address in a register of its own: left to itself the
    // compiler adds the table's offset to every index instead (one more
    // instruction per byte on ARM, whose loads take a base register and a
    // scaled index but no further offset). The empty asm hides that the
    // addresses are one base plus constants.
    const uint32_t *apTable[kWordBytes];
#pragma GCC unroll 8
    for (int k = 0; k < kWordBytes; ++k) {
        apTable[k] = st.astLane[k].aEntry;
        __asm__("" : "+r"(apTable[k]));
    }
#if UINTPTR_MAX == 0xFFFFFFFFu
    // Three lanes of 32-bit words make a short block: two per turn of the
    // loop halve the loop's own share.
#pragma GCC unroll 2
#endif
    for (; ulBlocks != 0; --ulBlocks) {
        Word aw[kLanes];
#pragma GCC unroll 8
        for (int l = 0; l < kLanes; ++l) {
            aw[l] = LoadWord(p + l * kWordBytes) ^ (static_cast<Word>(auiLane[l]) << kRegShift);
        }
#pragma GCC unroll 8
        for (int l = 0; l < kLanes; ++l) {
            uint32_t r = 0;
#pragma GCC unroll 8
            for (int k = 0; k < kWordBytes; ++k) {
                // Byte k of the word as it lies in memory.
                int iShift = kHostBig ? 8 * (kWordBytes - 1 - k) : 8 * k;
                r ^= apTable[k][(aw[l] >> iShift) & 0xFFu];
            }
            auiLane[l] = r;
        }
        p += kBlockBytes;
    }
    // The last block with the lanes' registers laid on, byte by byte.
    unsigned char acLast[kBlockBytes];
    __builtin_memcpy(acLast, p, kBlockBytes);
    for (int l = 0; l < kLanes; ++l) {
        for (int b = 0; b < 4; ++b) {
            int iShift = kMsbFirst ? 24 - 8 * b : 8 * b;
            acLast[l * kWordBytes + b] ^=
                static_cast<unsigned char>(InMessageOrder(auiLane[l], kMsbFirst) >> iShift);
        }
    }
    uint32_t c = Bytes<kMsbFirst>(0, acLast, kBlockBytes);
    size_t ulTaken = p + kBlockBytes - *pp;
    *pp += ulTaken;
    *pulLen -= ulTaken;
    return c;
}

// Bytes up to a word boundary first, so that every word load is aligned.
inline size_t BytesToAlign(const unsigned char *p)
{
    return (kWordBytes - reinterpret_cast<uintptr_t>(p) % kWordBytes) % kWordBytes;
}

// The portable code of both CRCs on the register; too short a piece for two
// blocks goes byte by byte.
template <bool kMsbFirst>
uint32_t Portable(uint32_t uiReg, const unsigned char *p, size_t ulLen)
{
    size_t ulHead = BytesToAlign(p);
    if (ulLen < ulHead + 2 * kBlockBytes) {
        return Bytes<kMsbFirst>(uiReg, p, ulLen);
    }
    uint32_t c = Bytes<kMsbFirst>(uiReg, p, ulHead);
    p += ulHead;
    ulLen -= ulHead;
    c = BraidBlocks<kMsbFirst>(c, &p, &ulLen);
    return Bytes<kMsbFirst>(c, p, ulLen);
}

} // namespace

// The reflected CRC's callers see its register inverted.
uint32_t crc::Mpeg2Portable(uint32_t uiCrc, const void *pData, size_t ulLen)
{
    return Portable<true>(uiCrc, static_cast<const unsigned char *>(pData), ulLen);
}

uint32_t crc::Crc32Portable(uint32_t uiCrc, const void *pData, size_t ulLen)
{
    return ~Portable<false>(~uiCrc, static_cast<const unsigned char *>(pData), ulLen);
}

uint32_t crc::Mpeg2Bytewise(uint32_t uiCrc, const void *pData, size_t ulLen)
{
    return Bytes<true>(uiCrc, static_cast<const unsigned char *>(pData), ulLen);
}

uint32_t crc::Crc32Bytewise(uint32_t uiCrc, const void *pData, size_t ulLen)
{
    return ~Bytes<false>(~uiCrc, static_cast<const unsigned char *>(pData), ulLen);
}

namespace {

#if defined(__x86_64__)
// The 512-bit fold's instructions (AVX-512 F, BW for the byte shuffle, VL,
// and VPCLMULQDQ) and the system's promise to save what they use: the
// processor may have the instructions while the kernel has not enabled
// their state (XCR0 names what it saves), and then they fault.
bool HasAvx512Fold()
{
    unsigned a = 0;
    unsigned b = 0;
    unsigned c = 0;
    unsigned d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & bit_OSXSAVE) == 0 ||
        __get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) {
        return false;
    }
    constexpr unsigned kLeaf7b = bit_AVX512F | bit_AVX512BW | bit_AVX512VL;
    if ((b & kLeaf7b) != kLeaf7b || (c & bit_VPCLMULQDQ) == 0) {
        return false;
    }
    unsigned uiLow = 0;
    unsigned uiHigh = 0;
    __asm__ volatile("xgetbv" : "=a"(uiLow), "=d"(uiHigh) : "c"(0));
    // SSE and AVX registers, the opmask registers, the upper halves of
    // zmm0-15 and all of zmm16-31.
    constexpr unsigned kZmmState = (1u << 1) | (1u << 2) | (1u << 5) | (1u << 6) | (1u << 7);
    return (uiLow & kZmmState) == kZmmState;
}
#endif

CrcEngine ChooseCrcEngine()
{
#if defined(__x86_64__)
    // The check may run before the library's own start-up code has looked at
    // the processor (from another static constructor): look now.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1")) {
        // The wide form's registers also need the system to save them
        // (which the avx2 test includes).
        if (__builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("avx2")) {
            return HasAvx512Fold() ? CRC_ENGINE_AVX512 : CRC_ENGINE_VPCLMUL;
        }
        return CRC_ENGINE_CLMUL;
    }
#endif
#if defined(__aarch64__) || defined(__arm__)
    // The kernel's word on the processor. The CRC32 instructions come first
    // where both they and PMULL are there: they are part of every ARMv8.1
    // core and of nearly every ARMv8.0 one, while the crypto extension's
    // PMULL is an option that the small cores of recorder chips often lack;
    // on the in-order Cortex-A53 class that such chips use, the scalar
    // instructions (one a cycle, kept busy by three lanes) are considerably
    // faster than folding with PMULL, and they need no SIMD registers at
    // all. Only wide out-of-order cores can fold faster, and they are not
    // what a recorder carries.
#if defined(__aarch64__)
    unsigned long ulHwcap = getauxval(AT_HWCAP);
    if ((ulHwcap & HWCAP_CRC32) != 0) {
        return CRC_ENGINE_ARM_CRC32;
    }
    if ((ulHwcap & HWCAP_PMULL) != 0) {
        return CRC_ENGINE_PMULL;
    }
#else
    // 32-bit code on an ARMv8 processor: the instructions are there in the
    // 32-bit instruction sets too, reported in the second word (and the
    // code that uses them is built for ARMv8 with its SIMD unit, which
    // such processors have, asked all the same).
    if ((getauxval(AT_HWCAP2) & HWCAP2_CRC32) != 0 && (getauxval(AT_HWCAP) & HWCAP_NEON) != 0) {
        return CRC_ENGINE_ARM_CRC32;
    }
#endif
#endif
    return CRC_ENGINE_PORTABLE;
}

} // namespace

CrcEngine crc::GetEngine()
{
    static const CrcEngine s_eEngine = ChooseCrcEngine();
    return s_eEngine;
}

namespace {

using CrcCall = uint32_t (*)(uint32_t, const void *, size_t);

// Both CRCs of one engine.
struct EngineCalls {
    CrcCall pfnMpeg2;
    CrcCall pfnCrc32;
};

const EngineCalls &CallsOf(CrcEngine eEngine)
{
    static const EngineCalls s_stPortable = {crc::Mpeg2Portable, crc::Crc32Portable};
#if defined(__x86_64__)
    static const EngineCalls s_stAvx512 = {crc::Mpeg2Avx512, crc::Crc32Avx512};
    static const EngineCalls s_stVpclmul = {crc::Mpeg2Vpclmul, crc::Crc32Vpclmul};
    static const EngineCalls s_stClmul = {crc::Mpeg2Clmul, crc::Crc32Clmul};
#endif
#if defined(__aarch64__)
    static const EngineCalls s_stPmull = {crc::Mpeg2Pmull, crc::Crc32Pmull};
#endif
#if defined(__aarch64__) || defined(__arm__)
    static const EngineCalls s_stArmCrc = {crc::Mpeg2ArmCrc, crc::Crc32ArmCrc};
#endif
    switch (eEngine) {
#if defined(__x86_64__)
    case CRC_ENGINE_AVX512:
        return s_stAvx512;
    case CRC_ENGINE_VPCLMUL:
        return s_stVpclmul;
    case CRC_ENGINE_CLMUL:
        return s_stClmul;
#endif
#if defined(__aarch64__)
    case CRC_ENGINE_PMULL:
        return s_stPmull;
#endif
#if defined(__aarch64__) || defined(__arm__)
    case CRC_ENGINE_ARM_CRC32:
        return s_stArmCrc;
#endif
    default:
        return s_stPortable;
    }
}

} // namespace

namespace {

// Each CRC's code, looked up on its first call and kept: every later call is
// one load and a jump, where asking the engine each time (its guard, the
// choice among the engines and the call) cost a few percent of a 4 KiB
// piece. The look-up goes by the engine itself, so what crc::GetEngine says
// is what runs; two threads that look it up at once store the same code.
uint32_t FirstMpeg2(uint32_t uiCrc, const void *pData, size_t ulLen);
uint32_t FirstCrc32(uint32_t uiCrc, const void *pData, size_t ulLen);

std::atomic<CrcCall> g_pfnMpeg2{FirstMpeg2};
std::atomic<CrcCall> g_pfnCrc32{FirstCrc32};

uint32_t FirstMpeg2(uint32_t uiCrc, const void *pData, size_t ulLen)
{
    CrcCall pfn = CallsOf(crc::GetEngine()).pfnMpeg2;
    g_pfnMpeg2.store(pfn, std::memory_order_relaxed);
    return pfn(uiCrc, pData, ulLen);
}

uint32_t FirstCrc32(uint32_t uiCrc, const void *pData, size_t ulLen)
{
    CrcCall pfn = CallsOf(crc::GetEngine()).pfnCrc32;
    g_pfnCrc32.store(pfn, std::memory_order_relaxed);
    return pfn(uiCrc, pData, ulLen);
}

} // namespace

uint32_t FUNC_CrcMpeg2(uint32_t uiCrc, const void *pData, size_t ulLen)
{
    return g_pfnMpeg2.load(std::memory_order_relaxed)(uiCrc, pData, ulLen);
}

uint32_t FUNC_Crc32(uint32_t uiCrc, const void *pData, size_t ulLen)
{
    return g_pfnCrc32.load(std::memory_order_relaxed)(uiCrc, pData, ulLen);
}
