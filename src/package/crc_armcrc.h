#pragma once

#include <cstddef>
#include <cstdint>

// The two CRCs on ARMv8's CRC32 instructions, for aarch64 and for 32-bit ARM
// code on an ARMv8 processor (the 32-bit build itself stays ARMv7). Only the
// chooser in crc.cpp calls them, after the kernel has reported the
// instructions (HWCAP_CRC32, on 32-bit ARM HWCAP2_CRC32): elsewhere they
// fault. Same interface and results as FUNC_CrcMpeg2 and FUNC_Crc32.

#if defined(__aarch64__) || defined(__arm__)
namespace crc {

uint32_t Mpeg2ArmCrc(uint32_t uiCrc, const void *pData, size_t ulLen);
uint32_t Crc32ArmCrc(uint32_t uiCrc, const void *pData, size_t ulLen);

} // namespace crc
#endif
