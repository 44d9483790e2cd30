#pragma once

#include <cstddef>
#include <cstdint>

// The two CRC-32 variants of the updater.
//
// The package CRC is CRC-32/MPEG-2: polynomial 0x04C11DB7 taken most
// significant bit first, no reflection, no final inversion. A package check
// starts from UPDATE_CRC_MPEG2_INIT and feeds every piece of the body in turn,
// each call continuing from the previous result.
//
// FUNC_Crc32 is the reflected CRC-32 of zlib's crc32 (polynomial 0xEDB88320,
// the running value inverted on entry and exit): start with 0, and pass the
// previous result to continue over the next piece.
//
// The portable code reads a machine word at a time and keeps several CRCs
// running side by side over interleaved words (a 1 KiB table per byte
// position of a word), several times faster than one byte per
// step and free of processor extensions: it is the code of the 32-bit ARM
// device. Where the processor multiplies without carries both CRCs fold the
// data with it instead, many times faster again: x86-64 with PCLMULQDQ and
// SSE4.1 (or better its 256-bit form VPCLMULQDQ with AVX2, or its 512-bit
// form with AVX-512 where the system saves those registers), aarch64 with
// PMULL. ARMv8 processors (aarch64, and 32-bit code on them) that have the
// CRC32 instructions run both CRCs on those; checked once at run time. The byte-per-step versions stay as the
// reference the fast ones are measured and tested against.

constexpr uint32_t UPDATE_CRC_MPEG2_INIT = 0xFFFFFFFFu;

// One step of the package CRC over ulLen bytes; returns the new CRC.
uint32_t FUNC_CrcMpeg2(uint32_t uiCrc, const void *pData, size_t ulLen);

// The running reflected CRC-32; FUNC_Crc32(0, data, len) is the standard CRC.
uint32_t FUNC_Crc32(uint32_t uiCrc, const void *pData, size_t ulLen);

// The code FUNC_CrcMpeg2 and FUNC_Crc32 run on this processor, chosen on the
// first call and kept for the life of the process.
enum CrcEngine {
    CRC_ENGINE_PORTABLE = 0, // portable table look-ups
    CRC_ENGINE_CLMUL = 1,    // x86-64 carry-less multiply folding, 128 bits
    CRC_ENGINE_VPCLMUL = 2,  // the same, 256 bits at a time
    CRC_ENGINE_PMULL = 3,    // aarch64 carry-less multiply folding (PMULL)
    CRC_ENGINE_ARM_CRC32 = 4, // ARMv8 CRC32 instructions, three lanes
    CRC_ENGINE_AVX512 = 5,   // x86-64 folding, 512 bits at a time (AVX-512)
};

namespace crc {

// Reference versions: one 256-entry table look-up per byte. Same results.
uint32_t Mpeg2Bytewise(uint32_t uiCrc, const void *pData, size_t ulLen);
uint32_t Crc32Bytewise(uint32_t uiCrc, const void *pData, size_t ulLen);

// The portable interleaved versions, the fallback of FUNC_CrcMpeg2 and
// FUNC_Crc32.
uint32_t Mpeg2Portable(uint32_t uiCrc, const void *pData, size_t ulLen);
uint32_t Crc32Portable(uint32_t uiCrc, const void *pData, size_t ulLen);

// The engine this process runs (see CrcEngine).
CrcEngine GetEngine();

} // namespace crc
