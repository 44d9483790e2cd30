#pragma once

#include <cstddef>
#include <cstdint>

// The carry-less multiply versions of the two CRCs. x86-64: the Clmul ones
// need PCLMULQDQ and SSE4.1, the Vpclmul ones VPCLMULQDQ and AVX2 as well.
// aarch64: the Pmull ones need the crypto extension's PMULL.
// Only the chooser in crc.cpp calls them, after it has checked the
// processor: on one without these instructions they fault. Same interface
// and results as FUNC_CrcMpeg2 and FUNC_Crc32.

#if defined(__x86_64__)
uint32_t FUNC_CrcMpeg2Clmul(uint32_t uiCrc, const void *pData, size_t ulLen);
uint32_t FUNC_Crc32Clmul(uint32_t uiCrc, const void *pData, size_t ulLen);
uint32_t FUNC_CrcMpeg2Vpclmul(uint32_t uiCrc, const void *pData, size_t ulLen);
uint32_t FUNC_Crc32Vpclmul(uint32_t uiCrc, const void *pData, size_t ulLen);
#endif

#if defined(__aarch64__)
uint32_t FUNC_CrcMpeg2Pmull(uint32_t uiCrc, const void *pData, size_t ulLen);
uint32_t FUNC_Crc32Pmull(uint32_t uiCrc, const void *pData, size_t ulLen);
#endif
