/*
 * Makes repeatable test bytes and checks them. The vector makers copy what their text twins
 * return, so the same length and seed give the same bytes in both forms.
 */
#include "support/test_data.h"

#include <algorithm>
#include <random>

std::string RandomText(size_t n, uint32_t uiSeed)
{
    std::mt19937 gen(uiSeed);
    std::string s(n, '\0');
    for (auto &c : s) {
        c = static_cast<char>(gen());
    }
    return s;
}

std::vector<unsigned char> RandomBytes(size_t n, uint32_t uiSeed)
{
    std::string text = RandomText(n, uiSeed);
    return std::vector<unsigned char>(text.begin(), text.end());
}

std::string PatternText(size_t ulLen, unsigned uSeed)
{
    std::string out(ulLen, '\0');
    unsigned x = uSeed * 2654435761u + 1;
    for (char &c : out) {
        x = x * 1103515245u + 12345u;
        // The remainder 0 to 253 plus 1 gives 1 to 254. With seed 0, x starts at 1, the first step
        // shifted right is 16838, and 16838 % 254 + 1 is 75.
        c = static_cast<char>((x >> 16) % 254 + 1);
    }
    return out;
}

std::vector<unsigned char> PatternBytes(size_t ulLen, unsigned uSeed)
{
    std::string text = PatternText(ulLen, uSeed);
    return std::vector<unsigned char>(text.begin(), text.end());
}

bool AllBytes(const std::vector<unsigned char> &data, size_t ulFrom, size_t ulLen,
              unsigned char ucValue)
{
    return ulFrom + ulLen <= data.size() &&
           std::all_of(data.begin() + static_cast<long>(ulFrom),
                       data.begin() + static_cast<long>(ulFrom + ulLen),
                       [&](unsigned char b) { return b == ucValue; });
}

uint32_t ReferenceCrc32(const void *pData, size_t ulLen, uint32_t uiCrc)
{
    const unsigned char *p = static_cast<const unsigned char *>(pData);
    // This inversion undoes the final one of the call before, so data can be fed in pieces; a
    // length of 0 returns uiCrc unchanged.
    uint32_t crc = ~uiCrc;
    for (size_t i = 0; i < ulLen; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}
