#include "package/crc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

uint32_t Mpeg2(const std::string &s)
{
    return FUNC_CrcMpeg2(UPDATE_CRC_MPEG2_INIT, s.data(), s.size());
}

uint32_t Crc32(const std::string &s)
{
    return FUNC_Crc32(0, s.data(), s.size());
}

std::vector<unsigned char> RandomBytes(size_t n, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::vector<unsigned char> v(n);
    for (auto &b : v) {
        b = static_cast<unsigned char>(gen());
    }
    return v;
}

} // namespace

TEST(Crc, CheckValues)
{
    struct Case {
        const char *pszText;
        uint32_t uiMpeg2;
        uint32_t uiCrc32;
    } const astCases[] = {
        {"", 0xFFFFFFFFu, 0x00000000u},
        {"123456789", 0x0376E6E7u, 0xCBF43926u},
        {"abc", 0x9B73448Cu, 0x352441C2u},
        // Longer than one 16-byte step, with a tail.
        {"The quick brown fox jumps over the lazy dog", 0xBA62119Eu, 0x414FA339u},
    };
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.pszText);
        EXPECT_EQ(Mpeg2(c.pszText), c.uiMpeg2);
        EXPECT_EQ(Crc32(c.pszText), c.uiCrc32);
        EXPECT_EQ(FUNC_CrcMpeg2Bytewise(UPDATE_CRC_MPEG2_INIT, c.pszText, strlen(c.pszText)),
                  c.uiMpeg2);
        EXPECT_EQ(FUNC_Crc32Bytewise(0, c.pszText, strlen(c.pszText)), c.uiCrc32);
    }
}

TEST(Crc, ChainsAcrossPieces)
{
    // The package is fed in pieces and the boot environment may be too: every
    // split point must give the CRC of the whole.
    std::vector<unsigned char> data = RandomBytes(300, 1);
    uint32_t uiWholeMpeg2 = FUNC_CrcMpeg2(UPDATE_CRC_MPEG2_INIT, data.data(), data.size());
    uint32_t uiWholeCrc32 = FUNC_Crc32(0, data.data(), data.size());
    for (size_t cut = 0; cut <= data.size(); ++cut) {
        uint32_t m = FUNC_CrcMpeg2(UPDATE_CRC_MPEG2_INIT, data.data(), cut);
        m = FUNC_CrcMpeg2(m, data.data() + cut, data.size() - cut);
        uint32_t r = FUNC_Crc32(0, data.data(), cut);
        r = FUNC_Crc32(r, data.data() + cut, data.size() - cut);
        ASSERT_EQ(m, uiWholeMpeg2) << "cut at " << cut;
        ASSERT_EQ(r, uiWholeCrc32) << "cut at " << cut;
    }
}

TEST(Crc, SlicedMatchesBytewiseAtAnyLengthAndAlignment)
{
    std::vector<unsigned char> data = RandomBytes(5000, 2);
    std::mt19937 gen(3);
    for (int i = 0; i < 2000; ++i) {
        size_t ulStart = gen() % 64;
        size_t ulLen = i < 100 ? static_cast<size_t>(i) : gen() % (data.size() - ulStart);
        uint32_t uiSeed = gen();
        const unsigned char *p = data.data() + ulStart;
        ASSERT_EQ(FUNC_CrcMpeg2(uiSeed, p, ulLen), FUNC_CrcMpeg2Bytewise(uiSeed, p, ulLen))
            << "start " << ulStart << " length " << ulLen;
        ASSERT_EQ(FUNC_Crc32(uiSeed, p, ulLen), FUNC_Crc32Bytewise(uiSeed, p, ulLen))
            << "start " << ulStart << " length " << ulLen;
    }
}
