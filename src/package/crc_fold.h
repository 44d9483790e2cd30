#pragma once

// The carry-less multiply folding of both CRCs: the arithmetic and the
// constants, shared by the x86-64 code (PCLMULQDQ, crc_clmul.cpp) and the
// aarch64 code (PMULL, crc_pmull.cpp).
//
// Both CRCs divide by the same polynomial P = x^32 + 0x04C11DB7 (0xEDB88320
// is its mirror image); they differ only in the order in which the bits of
// a byte enter. A CRC step over a message M is, with c the running value,
//
//     new c = (c * x^(8n) + M * x^32) mod P,
//
// and putting c on the first four bytes of M (xor) turns that into
// M' * x^32 mod P. Only the residue of M' modulo P matters, so the data can
// be shrunk to a congruent 128-bit value by folding: a 128-bit block A that
// stands D bits before the end counts as A * x^D, and with A = H * x^64 + L
// (H, L of 64 bits)
//
//     A * x^D = H * x^(D+64) + L * x^D
//             = H * (x^(D+64) mod P) + L * (x^D mod P)    (mod P).
//
// Each product is 64 by 32 bits, at most 95 bits wide: two carry-less
// multiplications (PCLMULQDQ, PMULL) turn a block into a 128-bit value that
// is congruent to it moved D bits along, and xoring it onto the block that
// stands there absorbs the earlier one. Four running blocks, each moved 512
// bits at a time, keep four multiplications in flight; then each is folded
// onto the next (D = 128), the rest of the 16-byte blocks are folded in one
// by one (D = 128 again), the last 128-bit value times x^32 is brought down
// to 64 bits by two more multiplications, and Barrett's reduction gives the
// 32-bit remainder. Fewer than 16 bytes at the end go through the table
// code. x86-64 processors that also multiply two pairs at once in 256-bit
// registers (VPCLMULQDQ with AVX2) get a wide variant of the loop: eight
// running blocks moved 1024 bits at a time, for twice the bytes per
// multiplication; those with AVX-512 get a wider one still, four running
// 512-bit registers of four blocks each moved 2048 bits at a time, whose
// lanes are brought together with one multiplication of per-lane
// multipliers (the first three blocks moved 384, 256 and 128 bits onto the
// last).
//
// The package CRC takes the first byte's top bit as the highest power, so a
// 16-byte block is loaded with its bytes reversed and bit i of a register is
// the coefficient of x^i. The reflected CRC-32 takes the first byte's lowest
// bit as the highest power: a block is loaded as it is, bit i of an n-bit
// register is the coefficient of x^(n-1-i), and the product of a 64-bit and
// an n-bit such value comes out as a (63+n)-bit value, one bit short of the
// 128 bits a block has for n = 64: its constants are taken one power lower
// (x^(D-1) instead of x^D) to make up for it.
//
// The constants are worked out here at compile time from P alone.

#include <cstdint>

namespace crc_fold {

constexpr uint64_t kPoly = 0x104C11DB7ull; // P with its x^32 term

// x^n mod P, one power at a time.
constexpr uint32_t XPowMod(unsigned n)
{
    uint64_t r = 1;
    for (unsigned i = 0; i < n; ++i) {
        r <<= 1;
        if ((r >> 32) != 0) {
            r ^= kPoly;
        }
    }
    return static_cast<uint32_t>(r);
}

// floor(x^64 / P), 33 bits, by long division: rem is the window of the
// dividend from x^i down to x^(i-32); where it reaches x^i, P goes into it
// once at power i - 32.
constexpr uint64_t BarrettQuotient()
{
    uint64_t rem = 1ull << 32; // x^64, the window at i = 64
    uint64_t q = 0;
    for (int i = 64; i >= 32; --i) {
        if ((rem >> 32) != 0) {
            q |= 1ull << (i - 32);
            rem ^= kPoly;
        }
        rem <<= 1; // the dividend's next power is 0
    }
    return q;
}

// Carry-less product of two 64-bit values, low 64 bits, for checks here.
constexpr uint64_t ClmulLow(uint64_t a, uint64_t b)
{
    uint64_t r = 0;
    for (int i = 0; i < 64; ++i) {
        if (((b >> i) & 1u) != 0) {
            r ^= a << i;
        }
    }
    return r;
}

constexpr uint64_t Mirror64(uint64_t v)
{
    uint64_t r = 0;
    for (int i = 0; i < 64; ++i) {
        r |= ((v >> i) & 1u) << (63 - i);
    }
    return r;
}

constexpr uint64_t kMu = BarrettQuotient();

// P times its quotient is x^64 plus a remainder below x^32.
static_assert((kMu >> 32) == 1 && (kMu >> 33) == 0, "quotient has 33 bits");
static_assert((ClmulLow(kMu, kPoly) >> 32) == 0, "P * floor(x^64 / P) = x^64 + r");
static_assert(XPowMod(32) == static_cast<uint32_t>(kPoly), "x^32 mod P");
static_assert(Mirror64(0x04C11DB7ull) >> 32 == 0xEDB88320ull, "mirror image of P");

// The pair of multipliers that moves a 128-bit block D bits along: the high
// half's in the high half, the low half's in the low half. Package CRC (bit
// i = x^i): x^(D+64) and x^D. Reflected CRC-32 (bit i of n bits =
// x^(n-1-i)): there the low half is the block's upper powers, so the roles
// swap, and the powers are mirrored into 64 bits and taken one lower.
struct FoldPair {
    uint64_t uiHigh;
    uint64_t uiLow;
};

template <bool kLsb>
constexpr FoldPair MakeFoldPair(unsigned d)
{
    if (kLsb) {
        return {Mirror64(XPowMod(d - 1)), Mirror64(XPowMod(d + 63))};
    }
    return {XPowMod(d + 64), XPowMod(d)};
}

// The final reduction: first H * x^96, then the 32 powers above x^64 times
// x^64 (same halves as a fold pair), then Barrett with P and its quotient
// (mirrored into 33 bits for the reflected CRC).
template <bool kLsb>
constexpr FoldPair MakeTailPair()
{
    if (kLsb) {
        return {Mirror64(XPowMod(63)), Mirror64(XPowMod(95))};
    }
    return {XPowMod(96), XPowMod(64)};
}

template <bool kLsb>
constexpr FoldPair MakeBarrettPair()
{
    if (kLsb) {
        return {Mirror64(kPoly) >> 31, Mirror64(kMu) >> 31};
    }
    return {kPoly, kMu};
}

// The pairs as constants, for the folding code to take: a call in a
// function body is worked out at compile time only where the compiler
// chooses to, and it leaves the long powers (x^2048 mod P takes 2048 steps)
// to run on every call.
template <bool kLsb, unsigned kD>
inline constexpr FoldPair kFoldPair = MakeFoldPair<kLsb>(kD);
template <bool kLsb>
inline constexpr FoldPair kTailPair = MakeTailPair<kLsb>();
template <bool kLsb>
inline constexpr FoldPair kBarrettPair = MakeBarrettPair<kLsb>();

static_assert(MakeBarrettPair<true>().uiHigh == 0x1DB710641ull, "mirrored P with its x^32 term");

} // namespace crc_fold
