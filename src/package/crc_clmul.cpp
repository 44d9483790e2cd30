#include "package/crc_clmul.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include "package/crc.h"
#include "package/crc_fold.h"

// The registers: bit i of an x86 register is bit i of the value, so the
// package CRC's blocks are loaded byte-reversed and the reflected CRC's as
// they are (see crc_fold.h).

namespace {

using namespace crc_fold;

#define CRC_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))
#define CRC_VPCLMUL_TARGET __attribute__((target("vpclmulqdq,avx2,pclmul,sse4.1")))
#define CRC_AVX512_TARGET \
    __attribute__((target("avx512f,avx512bw,avx512vl,vpclmulqdq,avx2,pclmul,sse4.1")))

CRC_CLMUL_TARGET inline __m128i Pair128(FoldPair st)
{
    return _mm_set_epi64x(static_cast<long long>(st.uiHigh), static_cast<long long>(st.uiLow));
}

// The block moved along, congruent modulo P (both orders: see FoldPair).
CRC_CLMUL_TARGET inline __m128i Fold(__m128i a, __m128i k)
{
    return _mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x00), _mm_clmulepi64_si128(a, k, 0x11));
}

template <bool kLsb>
CRC_CLMUL_TARGET inline __m128i Load(const unsigned char *p)
{
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    if (kLsb) {
        return v;
    }
    return _mm_shuffle_epi8(v, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

// The running value laid on the first four bytes of a block.
template <bool kLsb>
CRC_CLMUL_TARGET inline __m128i Seed(uint32_t uiState)
{
    if (kLsb) {
        return _mm_cvtsi32_si128(static_cast<int>(uiState));
    }
    return _mm_set_epi32(static_cast<int>(uiState), 0, 0, 0);
}

// Folds ulBlocks >= 4 blocks of 16 bytes, the running value on the first,
// into one 128-bit value congruent to them all.
template <bool kLsb>
CRC_CLMUL_TARGET inline __m128i FoldBlocks(uint32_t uiState, const unsigned char *p,
                                           size_t ulBlocks)
{
    const __m128i k512 = Pair128(kFoldPair<kLsb, 512>);
    const __m128i k128 = Pair128(kFoldPair<kLsb, 128>);
    __m128i x0 = _mm_xor_si128(Load<kLsb>(p), Seed<kLsb>(uiState));
    __m128i x1 = Load<kLsb>(p + 16);
    __m128i x2 = Load<kLsb>(p + 32);
    __m128i x3 = Load<kLsb>(p + 48);
    p += 64;
    ulBlocks -= 4;
    while (ulBlocks >= 4) {
        x0 = _mm_xor_si128(Fold(x0, k512), Load<kLsb>(p));
        x1 = _mm_xor_si128(Fold(x1, k512), Load<kLsb>(p + 16));
        x2 = _mm_xor_si128(Fold(x2, k512), Load<kLsb>(p + 32));
        x3 = _mm_xor_si128(Fold(x3, k512), Load<kLsb>(p + 48));
        p += 64;
        ulBlocks -= 4;
    }
    __m128i x = _mm_xor_si128(Fold(x0, k128), x1);
    x = _mm_xor_si128(Fold(x, k128), x2);
    x = _mm_xor_si128(Fold(x, k128), x3);
    while (ulBlocks != 0) {
        x = _mm_xor_si128(Fold(x, k128), Load<kLsb>(p));
        p += 16;
        --ulBlocks;
    }
    return x;
}

// Fold for two blocks side by side, each lane on its own.
CRC_VPCLMUL_TARGET inline __m256i Fold256(__m256i a, __m256i k)
{
    return _mm256_xor_si256(_mm256_clmulepi64_epi128(a, k, 0x00),
                            _mm256_clmulepi64_epi128(a, k, 0x11));
}

template <bool kLsb>
CRC_VPCLMUL_TARGET inline __m256i Load256(const unsigned char *p)
{
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    if (kLsb) {
        return v;
    }
    // Byte reversal within each lane, that is within each block.
    const __m128i reverse =
        _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    return _mm256_shuffle_epi8(v, _mm256_broadcastsi128_si256(reverse));
}

// FoldBlocks with two blocks per 256-bit register (the earlier one in the
// low lane): four registers hold eight blocks and move them 1024 bits at a
// time. Needs ulBlocks >= 8.
template <bool kLsb>
CRC_VPCLMUL_TARGET inline __m128i FoldBlocksWide(uint32_t uiState, const unsigned char *p,
                                                 size_t ulBlocks)
{
    const __m256i k1024 = _mm256_broadcastsi128_si256(Pair128(kFoldPair<kLsb, 1024>));
    const __m256i k256 = _mm256_broadcastsi128_si256(Pair128(kFoldPair<kLsb, 256>));
    const __m128i k128 = Pair128(kFoldPair<kLsb, 128>);
    __m256i y0 = _mm256_xor_si256(Load256<kLsb>(p),
                                  _mm256_set_m128i(_mm_setzero_si128(), Seed<kLsb>(uiState)));
    __m256i y1 = Load256<kLsb>(p + 32);
    __m256i y2 = Load256<kLsb>(p + 64);
    __m256i y3 = Load256<kLsb>(p + 96);
    p += 128;
    ulBlocks -= 8;
    while (ulBlocks >= 8) {
        y0 = _mm256_xor_si256(Fold256(y0, k1024), Load256<kLsb>(p));
        y1 = _mm256_xor_si256(Fold256(y1, k1024), Load256<kLsb>(p + 32));
        y2 = _mm256_xor_si256(Fold256(y2, k1024), Load256<kLsb>(p + 64));
        y3 = _mm256_xor_si256(Fold256(y3, k1024), Load256<kLsb>(p + 96));
        p += 128;
        ulBlocks -= 8;
    }
    __m256i y = _mm256_xor_si256(Fold256(y0, k256), y1);
    y = _mm256_xor_si256(Fold256(y, k256), y2);
    y = _mm256_xor_si256(Fold256(y, k256), y3);
    while (ulBlocks >= 2) {
        y = _mm256_xor_si256(Fold256(y, k256), Load256<kLsb>(p));
        p += 32;
        ulBlocks -= 2;
    }
    __m128i x =
        _mm_xor_si128(Fold(_mm256_castsi256_si128(y), k128), _mm256_extracti128_si256(y, 1));
    if (ulBlocks != 0) {
        x = _mm_xor_si128(Fold(x, k128), Load<kLsb>(p));
    }
    return x;
}

// Fold512 with the block's new neighbour xored in by the same instruction
// (0x96: the xor of all three operands).
CRC_AVX512_TARGET inline __m512i Fold512(__m512i a, __m512i k, __m512i b)
{
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(a, k, 0x00),
                                     _mm512_clmulepi64_epi128(a, k, 0x11), b, 0x96);
}

// A block in all four lanes. (Here and in the halving of the last register
// the zero-masked forms with every lane taken: GCC 12's plain ones start
// from an undefined register, which it then reports as used uninitialized.)
CRC_AVX512_TARGET inline __m512i Broadcast512(__m128i v)
{
    return _mm512_maskz_broadcast_i32x4(0xFFFF, v);
}

template <bool kLsb>
CRC_AVX512_TARGET inline __m512i Load512(const unsigned char *p)
{
    __m512i v = _mm512_loadu_si512(p);
    if (kLsb) {
        return v;
    }
    const __m128i reverse =
        _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    return _mm512_shuffle_epi8(v, Broadcast512(reverse));
}

CRC_AVX512_TARGET inline __m512i Pair512(FoldPair st)
{
    return Broadcast512(Pair128(st));
}

// FoldBlocks with four blocks per 512-bit register (the earliest in the
// lowest lane): four registers hold sixteen blocks and move them 2048 bits
// at a time; a multiplication of two 512-bit registers takes 32 bytes of
// data where the 128-bit one takes 8. Needs ulBlocks >= 16.
template <bool kLsb>
CRC_AVX512_TARGET inline __m128i FoldBlocks512(uint32_t uiState, const unsigned char *p,
                                               size_t ulBlocks)
{
    const __m512i k2048 = Pair512(kFoldPair<kLsb, 2048>);
    const __m512i k512 = Pair512(kFoldPair<kLsb, 512>);
    __m512i y0 = _mm512_xor_si512(Load512<kLsb>(p), _mm512_zextsi128_si512(Seed<kLsb>(uiState)));
    __m512i y1 = Load512<kLsb>(p + 64);
    __m512i y2 = Load512<kLsb>(p + 128);
    __m512i y3 = Load512<kLsb>(p + 192);
    p += 256;
    ulBlocks -= 16;
    while (ulBlocks >= 16) {
        y0 = Fold512(y0, k2048, Load512<kLsb>(p));
        y1 = Fold512(y1, k2048, Load512<kLsb>(p + 64));
        y2 = Fold512(y2, k2048, Load512<kLsb>(p + 128));
        y3 = Fold512(y3, k2048, Load512<kLsb>(p + 192));
        p += 256;
        ulBlocks -= 16;
    }
    // Each register onto its neighbour, the two multiplications side by
    // side, then the first pair onto the second.
    __m512i v = Fold512(Fold512(y0, k512, y1), Pair512(kFoldPair<kLsb, 1024>),
                        Fold512(y2, k512, y3));
    while (ulBlocks >= 4) {
        v = Fold512(v, k512, Load512<kLsb>(p));
        p += 64;
        ulBlocks -= 4;
    }
    // The first three lanes moved onto the last one (384, 256 and 128 bits
    // along) and the four lanes xored together: the last lane's multiplier
    // is zero, so its products vanish and it enters as it is.
    constexpr FoldPair st384 = kFoldPair<kLsb, 384>;
    constexpr FoldPair st256 = kFoldPair<kLsb, 256>;
    constexpr FoldPair st128 = kFoldPair<kLsb, 128>;
    const __m512i kLanes = _mm512_set_epi64(
        0, 0, static_cast<long long>(st128.uiHigh), static_cast<long long>(st128.uiLow),
        static_cast<long long>(st256.uiHigh), static_cast<long long>(st256.uiLow),
        static_cast<long long>(st384.uiHigh), static_cast<long long>(st384.uiLow));
    __m512i z = Fold512(v, kLanes, _mm512_maskz_mov_epi64(0xC0, v));
    __m256i h = _mm256_xor_si256(_mm512_maskz_extracti64x4_epi64(0xF, z, 0),
                                 _mm512_maskz_extracti64x4_epi64(0xF, z, 1));
    __m128i x = _mm_xor_si128(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
    const __m128i k128 = Pair128(st128);
    while (ulBlocks != 0) {
        x = _mm_xor_si128(Fold(x, k128), Load<kLsb>(p));
        p += 16;
        --ulBlocks;
    }
    return x;
}

// The 32-bit remainder of x * x^32 modulo P: the running register.
CRC_CLMUL_TARGET inline uint32_t ReduceMsb(__m128i x)
{
    const __m128i tail = Pair128(kTailPair<false>);
    const __m128i barrett = Pair128(kBarrettPair<false>);
    // x * x^32 = H * x^96 + L * x^32: at most 96 bits.
    __m128i y = _mm_xor_si128(_mm_clmulepi64_si128(x, tail, 0x11),
                              _mm_slli_si128(_mm_move_epi64(x), 4));
    // The 32 bits above x^64 times (x^64 mod P): 64 bits left, in the low half.
    __m128i z = _mm_xor_si128(_mm_clmulepi64_si128(y, tail, 0x01), _mm_move_epi64(y));
    // Barrett: q = floor(floor(z / x^32) * mu / x^32) is floor(z / P), and
    // z - q * P the remainder, whose low 32 bits are all that is left.
    __m128i q = _mm_srli_epi64(_mm_clmulepi64_si128(_mm_srli_epi64(z, 32), barrett, 0x00), 32);
    z = _mm_xor_si128(z, _mm_clmulepi64_si128(q, barrett, 0x10));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(z));
}

CRC_CLMUL_TARGET inline uint32_t ReduceLsb(__m128i x)
{
    const __m128i tail = Pair128(kTailPair<true>);
    const __m128i barrett = Pair128(kBarrettPair<true>);
    // Here the low half is H, the high half L: H * x^96, plus L moved 32
    // powers up, which in this order is 32 bits towards bit 0.
    __m128i y = _mm_xor_si128(_mm_clmulepi64_si128(x, tail, 0x00),
                              _mm_slli_si128(_mm_srli_si128(x, 8), 4));
    // y fills bits 32..127; its low half holds the 32 powers above x^64.
    __m128i z = _mm_xor_si128(_mm_clmulepi64_si128(y, tail, 0x10),
                              _mm_slli_si128(_mm_srli_si128(y, 8), 8));
    // The 64-bit rest, mirrored, moved to the low half; Barrett as above,
    // with the quotient and the remainder at the mirrored ends.
    const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);
    __m128i r = _mm_srli_si128(z, 8);
    __m128i q = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(r, low32), barrett, 0x00), low32);
    r = _mm_xor_si128(r, _mm_clmulepi64_si128(q, barrett, 0x10));
    return static_cast<uint32_t>(_mm_extract_epi32(r, 1));
}

// The bytes after the last whole block, if any, through the table code.
template <uint32_t (*kTable)(uint32_t, const void *, size_t)>
inline uint32_t Tail(uint32_t uiCrc, const unsigned char *p, size_t ulLen)
{
    if (ulLen % 16 == 0) {
        return uiCrc;
    }
    return kTable(uiCrc, p + (ulLen & ~size_t{15}), ulLen % 16);
}

// The folding loops start from four running blocks, eight for the 256-bit
// one and sixteen for the 512-bit one; anything shorter goes to the next
// narrower code.
constexpr size_t kMinFoldLen = 64;
constexpr size_t kMinWideLen = 128;
constexpr size_t kMin512Len = 256;

CRC_CLMUL_TARGET uint32_t Mpeg2Narrow(uint32_t uiCrc, const unsigned char *p, size_t ulLen)
{
    uint32_t uiFolded = ReduceMsb(FoldBlocks<false>(uiCrc, p, ulLen / 16));
    return Tail<crc::Mpeg2Portable>(uiFolded, p, ulLen);
}

CRC_VPCLMUL_TARGET uint32_t Mpeg2Wide(uint32_t uiCrc, const unsigned char *p, size_t ulLen)
{
    uint32_t uiFolded = ReduceMsb(FoldBlocksWide<false>(uiCrc, p, ulLen / 16));
    return Tail<crc::Mpeg2Portable>(uiFolded, p, ulLen);
}

CRC_AVX512_TARGET uint32_t Mpeg2Fold512(uint32_t uiCrc, const unsigned char *p, size_t ulLen)
{
    uint32_t uiFolded = ReduceMsb(FoldBlocks512<false>(uiCrc, p, ulLen / 16));
    return Tail<crc::Mpeg2Portable>(uiFolded, p, ulLen);
}

// The reflected ones take and give the register as callers see it: inverted.
CRC_CLMUL_TARGET uint32_t Crc32Narrow(uint32_t uiCrc, const unsigned char *p, size_t ulLen)
{
    uint32_t uiFolded = ReduceLsb(FoldBlocks<true>(~uiCrc, p, ulLen / 16));
    return Tail<crc::Crc32Portable>(~uiFolded, p, ulLen);
}

CRC_VPCLMUL_TARGET uint32_t Crc32Wide(uint32_t uiCrc, const unsigned char *p, size_t ulLen)
{
    uint32_t uiFolded = ReduceLsb(FoldBlocksWide<true>(~uiCrc, p, ulLen / 16));
    return Tail<crc::Crc32Portable>(~uiFolded, p, ulLen);
}

CRC_AVX512_TARGET uint32_t Crc32Fold512(uint32_t uiCrc, const unsigned char *p, size_t ulLen)
{
    uint32_t uiFolded = ReduceLsb(FoldBlocks512<true>(~uiCrc, p, ulLen / 16));
    return Tail<crc::Crc32Portable>(~uiFolded, p, ulLen);
}

} // namespace

uint32_t crc::Mpeg2Clmul(uint32_t uiCrc, const void *pData, size_t ulLen)
{
    if (ulLen < kMinFoldLen) {
        return crc::Mpeg2Portable(uiCrc, pData, ulLen);
    }
    return Mpeg2Narrow(uiCrc, static_cast<const unsigned char *>(pData), ulLen);
}

uint32_t crc::Crc32Clmul(uint32_t uiCrc, const void *pData, size_t ulLen)
{
    if (ulLen < kMinFoldLen) {
        return crc::Crc32Portable(uiCrc, pData, ulLen);
    }
    return Crc32Narrow(uiCrc, static_cast<const unsigned char *>(pData), ulLen);
}

uint32_t crc::Mpeg2Vpclmul(uint32_t uiCrc, const void *pData, size_t ulLen)
{
    if (ulLen < kMinWideLen) {
        return crc::Mpeg2Clmul(uiCrc, pData, ulLen);
    }
    return Mpeg2Wide(uiCrc, static_cast<const unsigned char *>(pData), ulLen);
}

uint32_t crc::Crc32Vpclmul(uint32_t uiCrc, const void *pData, size_t ulLen)
{
    if (ulLen < kMinWideLen) {
        return crc::Crc32Clmul(uiCrc, pData, ulLen);
    }
    return Crc32Wide(uiCrc, static_cast<const unsigned char *>(pData), ulLen);
}

uint32_t crc::Mpeg2Avx512(uint32_t uiCrc, const void *pData, size_t ulLen)
{
    if (ulLen < kMin512Len) {
        return crc::Mpeg2Vpclmul(uiCrc, pData, ulLen);
    }
    return Mpeg2Fold512(uiCrc, static_cast<const unsigned char *>(pData), ulLen);
}

uint32_t crc::Crc32Avx512(uint32_t uiCrc, const void *pData, size_t ulLen)
{
    if (ulLen < kMin512Len) {
        return crc::Crc32Vpclmul(uiCrc, pData, ulLen);
    }
    return Crc32Fold512(uiCrc, static_cast<const unsigned char *>(pData), ulLen);
}

#endif
