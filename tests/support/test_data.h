#pragma once

// Generated test data and the independent models the tests check against:
// nothing in here needs gtest, so the benchmarks and the fuzz targets use
// the same.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// n pseudo-random bytes, the same for the same seed (std::mt19937), as
// text or as bytes.
std::string RandomText(size_t n, uint32_t uiSeed);
std::vector<unsigned char> RandomBytes(size_t n, uint32_t uiSeed);

// Bytes that are never 0x00 or 0xff, the same for the same seed, so that
// they stand out on a chip filled with zeros and on erased flash.
std::string PatternText(size_t ulLen, unsigned uSeed);
std::vector<unsigned char> PatternBytes(size_t ulLen, unsigned uSeed);

// True when the ulLen bytes of data from ulFrom on all are ucValue (false
// when the range passes the end).
bool AllBytes(const std::vector<unsigned char> &data, size_t ulFrom, size_t ulLen,
              unsigned char ucValue);

// The standard reflected CRC-32 (zlib's crc32) one bit at a time,
// independent of the table code under test: uiCrc is the value of the bytes
// before (0 to start).
uint32_t ReferenceCrc32(const void *pData, size_t ulLen, uint32_t uiCrc = 0);
