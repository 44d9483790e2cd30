#include "package/crc_armcrc.h"

#if defined(__aarch64__) || defined(__arm__)

#if defined(__aarch64__)
#include <arm_acle.h>
#endif

#include <cstddef>
#include <cstdint>

#include "package/crc_fold.h"

// Both CRCs on the CRC32 instructions of ARMv8 (CRC32B/W/X: the reflected
// CRC-32 step, polynomial 0x04C11DB7 taken least significant bit first, no
// inversions). The reflected CRC-32 uses them as they are. The package CRC
// divides by the same polynomial but takes the bits of a byte the other way
// round: with every data byte's bits reversed and the register mirrored, the
// least-significant-first step is the most-significant-first one, so a
// word costs two bit operations more (byte swap and full bit reversal give
// each byte reversed in place).
//
// The instruction's result waits for the previous one, while a processor
// can start one every cycle (latency 2 to 3 cycles on the Cortex-A53/A55/A72
// class): three lanes, each over its own third of a block, keep it busy, and
// a lane's register is moved over the next lane's length with a table
// (multiplication by x^(8 * kLaneBytes) modulo the polynomial, linear in the
// register's bits) before the next lane's is laid on it.
//
// This file is built for ARMv8 only in its functions' attributes (the
// 32-bit build stays ARMv7); only the chooser in crc.cpp calls them, after
// the kernel has reported the instructions, and nothing here is an inline
// function of a header that another file could get this code of.

namespace {

#if defined(__aarch64__)
#define CRC_ARM_TARGET __attribute__((target("+crc")))
using Word = uint64_t;
#else
// The compiler takes ARMv8 here only with its SIMD unit under the hard-float
// calling convention; the chooser asks for that too. Its <arm_acle.h> gives
// the CRC32 intrinsics only to a file built for ARMv8 as a whole, so the
// builtins behind them are called directly.
#define CRC_ARM_TARGET __attribute__((target("arch=armv8-a+crc+simd")))
using Word = uint32_t;
#endif
constexpr size_t kWordBytes = sizeof(Word);

constexpr int kLanes = 3;
constexpr size_t kLaneBytes = 1024;
constexpr size_t kBlockBytes = kLanes * kLaneBytes;

// A register moved over kLaneBytes zero bytes, one table per byte of it.
// Bit j of the reflected register is the coefficient of x^(31-j): its share
// is x^(31 - j + 8 * kLaneBytes) mod P, mirrored back into that order.
struct ShiftTables {
    uint32_t aauiEntry[4][256];
};

constexpr uint32_t Mirror32(uint32_t v)
{
    return static_cast<uint32_t>(crc_fold::Mirror64(v) >> 32);
}

constexpr ShiftTables MakeShiftTables()
{
    uint32_t auiBit[32] = {};
    for (unsigned j = 0; j < 32; ++j) {
        auiBit[j] = Mirror32(crc_fold::XPowMod(31 - j + 8 * kLaneBytes));
    }
    ShiftTables st{};
    for (int k = 0; k < 4; ++k) {
        for (unsigned v = 0; v < 256; ++v) {
            uint32_t c = 0;
            for (int b = 0; b < 8; ++b) {
                if (((v >> b) & 1u) != 0) {
                    c ^= auiBit[8 * k + b];
                }
            }
            st.aauiEntry[k][v] = c;
        }
    }
    return st;
}

constexpr ShiftTables g_stShift = MakeShiftTables();

// A one in the register's lowest bit (x^31) moved over the lane length.
static_assert(g_stShift.aauiEntry[0][1] == Mirror32(crc_fold::XPowMod(31 + 8 * kLaneBytes)),
              "shift table");

inline uint32_t ShiftLane(uint32_t r)
{
    return g_stShift.aauiEntry[0][r & 0xFFu] ^ g_stShift.aauiEntry[1][(r >> 8) & 0xFFu] ^
           g_stShift.aauiEntry[2][(r >> 16) & 0xFFu] ^ g_stShift.aauiEntry[3][r >> 24];
}

CRC_ARM_TARGET inline uint32_t Rbit32(uint32_t v)
{
#if defined(__aarch64__)
    return __rbit(v);
#else
    uint32_t r;
    __asm__("rbit %0, %1" : "=r"(r) : "r"(v));
    return r;
#endif
}

// Every byte of a word with its bits reversed, the bytes where they were.
CRC_ARM_TARGET inline Word ReverseBitsOfBytes(Word w)
{
#if defined(__aarch64__)
    return __rbitll(__builtin_bswap64(w));
#else
    return Rbit32(__builtin_bswap32(w));
#endif
}

template <bool kMsbFirst>
CRC_ARM_TARGET inline uint32_t StepWord(uint32_t r, const unsigned char *p)
{
    Word w;
    __builtin_memcpy(&w, p, kWordBytes);
    if (kMsbFirst) {
        w = ReverseBitsOfBytes(w);
    }
#if defined(__aarch64__)
    return __crc32d(r, w);
#else
    return __builtin_arm_crc32w(r, w);
#endif
}

template <bool kMsbFirst>
CRC_ARM_TARGET inline uint32_t StepByte(uint32_t r, unsigned char b)
{
    unsigned char c = kMsbFirst ? static_cast<unsigned char>(Rbit32(b) >> 24) : b;
#if defined(__aarch64__)
    return __crc32b(r, c);
#else
    return __builtin_arm_crc32b(r, c);
#endif
}

// The reflected register r over n bytes from p.
template <bool kMsbFirst>
CRC_ARM_TARGET uint32_t Run(uint32_t r, const unsigned char *p, size_t n)
{
    while (n != 0 && reinterpret_cast<uintptr_t>(p) % kWordBytes != 0) {
        r = StepByte<kMsbFirst>(r, *p++);
        --n;
    }
    for (; n >= kBlockBytes; n -= kBlockBytes, p += kBlockBytes) {
        uint32_t r1 = 0;
        uint32_t r2 = 0;
        for (size_t i = 0; i < kLaneBytes; i += kWordBytes) {
            r = StepWord<kMsbFirst>(r, p + i);
            r1 = StepWord<kMsbFirst>(r1, p + kLaneBytes + i);
            r2 = StepWord<kMsbFirst>(r2, p + 2 * kLaneBytes + i);
        }
        r = ShiftLane(ShiftLane(r) ^ r1) ^ r2;
    }
    for (; n >= kWordBytes; n -= kWordBytes, p += kWordBytes) {
        r = StepWord<kMsbFirst>(r, p);
    }
    while (n-- != 0) {
        r = StepByte<kMsbFirst>(r, *p++);
    }
    return r;
}

} // namespace

// The package CRC's register, mirrored, is the reflected one; the reflected
// CRC's callers see its register inverted.
CRC_ARM_TARGET uint32_t crc::Mpeg2ArmCrc(uint32_t uiCrc, const void *pData, size_t ulLen)
{
    return Rbit32(Run<true>(Rbit32(uiCrc), static_cast<const unsigned char *>(pData), ulLen));
}

CRC_ARM_TARGET uint32_t crc::Crc32ArmCrc(uint32_t uiCrc, const void *pData, size_t ulLen)
{
    return ~Run<false>(~uiCrc, static_cast<const unsigned char *>(pData), ulLen);
}

#endif
