#pragma once

#include <cstddef>
#include <cstdint>

// The carry-less multiply versions of the two CRCs. x86-64: the Clmul ones
// need PCLMULQDQ and SSE4.1, the Vpclmul ones VPCLMULQDQ and AVX2 as well,
// the Avx512 ones AVX-512 (F, BW and VL) on top, with the system saving the
// 512-bit and mask registers.
// aarch64: the Pmull ones need the crypto extension's PMULL.
// Only the chooser in crc.cpp calls them, after it has checked the
// processor: on one without these instructions they fault. Same interface
// and results as FUNC_CrcMpeg2 and FUNC_Crc32.

#if defined(__x86_64__)
namespace crc {

uint32_t Mpeg2Clmul(uint32_t uiCrc, const void *pData, size_t ulLen);
uint32_t Crc32Clmul(uint32_t uiCrc, const void *pData, size_t ulLen);
uint32_t Mpeg2Vpclmul(uint32_t uiCrc, const void *pData, size_t ulLen);
uint32_t Crc32Vpclmul(uint32_t uiCrc, const void *pData, size_t ulLen);
uint32_t Mpeg2Avx512(uint32_t uiCrc, const void *pData, size_t ulLen);
uint32_t Crc32Avx512(uint32_t uiCrc, const void *pData, size_t ulLen);

} // namespace crc
#endif

#if defined(__aarch64__)
namespace crc {

uint32_t Mpeg2Pmull(uint32_t uiCrc, const void *pData, size_t ulLen);
uint32_t Crc32Pmull(uint32_t uiCrc, const void *pData, size_t ulLen);

} // namespace crc
#endif
