#include "package/crc_clmul.h"

#if defined(__aarch64__)

#include <arm_neon.h>

#include "package/crc.h"
#include "package/crc_fold.h"

// The aarch64 form of the folding in crc_fold.h, on PMULL (the 64 by 64 bit
// carry-less multiply of the crypto extension). NEON registers order their
// bits as x86 ones do: bit i of a 64-bit lane is the coefficient of x^i in
// PMULL, lane 0 holds the first eight bytes in memory. So the package CRC
// loads a block byte-reversed, the reflected CRC as it is, and the constants
// are the x86 code's.

namespace {

using namespace crc_fold;

#define CRC_PMULL_TARGET __attribute__((target("+crypto")))

// The 128-bit product of two 64-bit values.
CRC_PMULL_TARGET inline uint64x2_t Clmul(uint64_t a, uint64_t b)
{
    return vreinterpretq_u64_p128(vmull_p64(static_cast<poly64_t>(a), static_cast<poly64_t>(b)));
}

CRC_PMULL_TARGET inline uint64x2_t Pair128(FoldPair st)
{
    return vcombine_u64(vcreate_u64(st.uiLow), vcreate_u64(st.uiHigh));
}

// The block moved along, congruent modulo P: low half times the low
// multiplier, high half times the high one.
CRC_PMULL_TARGET inline uint64x2_t Fold(uint64x2_t a, uint64x2_t k)
{
    uint64x2_t lo = vreinterpretq_u64_p128(
        vmull_p64(static_cast<poly64_t>(vgetq_lane_u64(a, 0)), static_cast<poly64_t>(vgetq_lane_u64(k, 0))));
    uint64x2_t hi = vreinterpretq_u64_p128(
        vmull_high_p64(vreinterpretq_p64_u64(a), vreinterpretq_p64_u64(k)));
    return veorq_u64(lo, hi);
}

template <bool kLsb>
CRC_PMULL_TARGET inline uint64x2_t Load(const unsigned char *p)
{
    uint8x16_t v = vld1q_u8(p);
    if (!kLsb) {
        v = vrev64q_u8(v);
        v = vextq_u8(v, v, 8);
    }
    return vreinterpretq_u64_u8(v);
}

// The running value laid on the first four bytes of a block.
template <bool kLsb>
CRC_PMULL_TARGET inline uint64x2_t Seed(uint32_t uiState)
{
    if (kLsb) {
        return vcombine_u64(vcreate_u64(uiState), vcreate_u64(0));
    }
    return vcombine_u64(vcreate_u64(0), vcreate_u64(static_cast<uint64_t>(uiState) << 32));
}

// Folds ulBlocks >= 4 blocks of 16 bytes, the running value on the first,
// into one 128-bit value congruent to them all: four running blocks moved
// 512 bits at a time, then folded onto one another and the rest.
template <bool kLsb>
CRC_PMULL_TARGET inline uint64x2_t FoldBlocks(uint32_t uiState, const unsigned char *p, size_t ulBlocks)
{
    const uint64x2_t k512 = Pair128(kFoldPair<kLsb, 512>);
    const uint64x2_t k128 = Pair128(kFoldPair<kLsb, 128>);
    uint64x2_t x0 = veorq_u64(Load<kLsb>(p), Seed<kLsb>(uiState));
    uint64x2_t x1 = Load<kLsb>(p + 16);
    uint64x2_t x2 = Load<kLsb>(p + 32);
    uint64x2_t x3 = Load<kLsb>(p + 48);
    p += 64;
    ulBlocks -= 4;
    while (ulBlocks >= 4) {
        x0 = veorq_u64(Fold(x0, k512), Load<kLsb>(p));
        x1 = veorq_u64(Fold(x1, k512), Load<kLsb>(p + 16));
        x2 = veorq_u64(Fold(x2, k512), Load<kLsb>(p + 32));
        x3 = veorq_u64(Fold(x3, k512), Load<kLsb>(p + 48));
        p += 64;
        ulBlocks -= 4;
    }
    uint64x2_t x = veorq_u64(Fold(x0, k128), x1);
    x = veorq_u64(Fold(x, k128), x2);
    x = veorq_u64(Fold(x, k128), x3);
    while (ulBlocks != 0) {
        x = veorq_u64(Fold(x, k128), Load<kLsb>(p));
        p += 16;
        --ulBlocks;
    }
    return x;
}

// The 32-bit remainder of x * x^32 modulo P: the running register. The
// steps of the x86 code's ReduceMsb, on the two halves as numbers.
CRC_PMULL_TARGET inline uint32_t ReduceMsb(uint64x2_t x)
{
    const FoldPair stTail = kTailPair<false>;
    const FoldPair stBarrett = kBarrettPair<false>;
    uint64_t uiLo = vgetq_lane_u64(x, 0);
    uint64_t uiHi = vgetq_lane_u64(x, 1);
    // x * x^32 = H * x^96 + L * x^32: at most 96 bits.
    uint64x2_t y = Clmul(uiHi, stTail.uiHigh);
    uint64_t yLo = vgetq_lane_u64(y, 0) ^ (uiLo << 32);
    uint64_t yHi = vgetq_lane_u64(y, 1) ^ (uiLo >> 32);
    // The 32 bits above x^64 times (x^64 mod P): 64 bits left.
    uint64_t z = vgetq_lane_u64(Clmul(yHi, stTail.uiLow), 0) ^ yLo;
    // Barrett: q = floor(floor(z / x^32) * mu / x^32), z - q * P.
    uint64_t q = vgetq_lane_u64(Clmul(z >> 32, stBarrett.uiLow), 0) >> 32;
    z ^= vgetq_lane_u64(Clmul(q, stBarrett.uiHigh), 0);
    return static_cast<uint32_t>(z);
}

// The same for the reflected order (the x86 code's ReduceLsb): there the low
// half is H, and moving powers up moves bits towards bit 0.
CRC_PMULL_TARGET inline uint32_t ReduceLsb(uint64x2_t x)
{
    const FoldPair stTail = kTailPair<true>;
    const FoldPair stBarrett = kBarrettPair<true>;
    uint64_t uiLo = vgetq_lane_u64(x, 0);
    uint64_t uiHi = vgetq_lane_u64(x, 1);
    uint64x2_t y = Clmul(uiLo, stTail.uiLow);
    uint64_t yLo = vgetq_lane_u64(y, 0) ^ (uiHi << 32);
    uint64_t yHi = vgetq_lane_u64(y, 1) ^ (uiHi >> 32);
    // y fills bits 32..127; its low half holds the 32 powers above x^64.
    uint64x2_t z = Clmul(yLo, stTail.uiHigh);
    uint64_t r = vgetq_lane_u64(z, 1) ^ yHi;
    uint64_t q = vgetq_lane_u64(Clmul(r & 0xFFFFFFFFu, stBarrett.uiLow), 0) & 0xFFFFFFFFu;
    r ^= vgetq_lane_u64(Clmul(q, stBarrett.uiHigh), 0);
    return static_cast<uint32_t>(r >> 32);
}

// The folding loop starts from four running blocks; anything shorter goes to
// the table code.
constexpr size_t kMinFoldLen = 64;

CRC_PMULL_TARGET uint32_t Mpeg2Fold(uint32_t uiCrc, const unsigned char *p, size_t ulLen)
{
    uint32_t uiFolded = ReduceMsb(FoldBlocks<false>(uiCrc, p, ulLen / 16));
    return crc::Mpeg2Portable(uiFolded, p + (ulLen & ~size_t{15}), ulLen % 16);
}

// The reflected one takes and gives the register as callers see it: inverted.
CRC_PMULL_TARGET uint32_t Crc32Fold(uint32_t uiCrc, const unsigned char *p, size_t ulLen)
{
    uint32_t uiFolded = ReduceLsb(FoldBlocks<true>(~uiCrc, p, ulLen / 16));
    return crc::Crc32Portable(~uiFolded, p + (ulLen & ~size_t{15}), ulLen % 16);
}

} // namespace

uint32_t crc::Mpeg2Pmull(uint32_t uiCrc, const void *pData, size_t ulLen)
{
    if (ulLen < kMinFoldLen) {
        return crc::Mpeg2Portable(uiCrc, pData, ulLen);
    }
    return Mpeg2Fold(uiCrc, static_cast<const unsigned char *>(pData), ulLen);
}

uint32_t crc::Crc32Pmull(uint32_t uiCrc, const void *pData, size_t ulLen)
{
    if (ulLen < kMinFoldLen) {
        return crc::Crc32Portable(uiCrc, pData, ulLen);
    }
    return Crc32Fold(uiCrc, static_cast<const unsigned char *>(pData), ulLen);
}

#endif
