#include "package/crc.h"

#include "package/crc_clmul.h"

namespace {

constexpr uint32_t kMpeg2Poly = 0x04C11DB7u;
constexpr uint32_t kCrc32Poly = 0xEDB88320u;
constexpr int kSlices = 16;

// Table k holds the CRC contribution of a byte followed by k zero bytes, so
// that sixteen independent look-ups replace sixteen dependent byte steps.
struct CrcTables {
    uint32_t aTable[kSlices][256];
};

constexpr CrcTables MakeMpeg2Tables()
{
    CrcTables st{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 24;
        for (int k = 0; k < 8; ++k) {
            c = (c & 0x80000000u) ? (c << 1) ^ kMpeg2Poly : (c << 1);
        }
        st.aTable[0][i] = c;
    }
    for (int k = 1; k < kSlices; ++k) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t prev = st.aTable[k - 1][i];
            st.aTable[k][i] = (prev << 8) ^ st.aTable[0][prev >> 24];
        }
    }
    return st;
}

constexpr CrcTables MakeCrc32Tables()
{
    CrcTables st{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1u) ? (c >> 1) ^ kCrc32Poly : (c >> 1);
        }
        st.aTable[0][i] = c;
    }
    for (int k = 1; k < kSlices; ++k) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t prev = st.aTable[k - 1][i];
            st.aTable[k][i] = (prev >> 8) ^ st.aTable[0][prev & 0xFFu];
        }
    }
    return st;
}

constexpr CrcTables g_stMpeg2 = MakeMpeg2Tables();
constexpr CrcTables g_stCrc32 = MakeCrc32Tables();

static_assert(g_stMpeg2.aTable[0][1] == kMpeg2Poly, "MPEG-2 table");
static_assert(g_stCrc32.aTable[0][128] == kCrc32Poly, "CRC-32 table");

// Loads assembled from bytes: independent of the host's byte order and of the
// data's alignment; compilers turn them into one load (and a byte swap).
inline uint32_t LoadBe32(const unsigned char *p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline uint32_t LoadLe32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline uint32_t Mpeg2Bytes(uint32_t c, const unsigned char *p, size_t n)
{
    const uint32_t(&t)[256] = g_stMpeg2.aTable[0];
    while (n-- != 0) {
        c = (c << 8) ^ t[(c >> 24) ^ *p++];
    }
    return c;
}

inline uint32_t Crc32Bytes(uint32_t c, const unsigned char *p, size_t n)
{
    const uint32_t(&t)[256] = g_stCrc32.aTable[0];
    while (n-- != 0) {
        c = (c >> 8) ^ t[(c ^ *p++) & 0xFFu];
    }
    return c;
}

} // namespace

uint32_t FUNC_CrcMpeg2Sliced(uint32_t uiCrc, const void *pData, size_t ulLen)
{
    const auto *p = static_cast<const unsigned char *>(pData);
    const auto &t = g_stMpeg2.aTable;
    uint32_t c = uiCrc;
    while (ulLen >= 16) {
        // Most significant bit first: the first four bytes meet the CRC.
        uint32_t a = c ^ LoadBe32(p);
        uint32_t b = LoadBe32(p + 4);
        uint32_t d = LoadBe32(p + 8);
        uint32_t e = LoadBe32(p + 12);
        c = t[15][a >> 24] ^ t[14][(a >> 16) & 0xFFu] ^ t[13][(a >> 8) & 0xFFu] ^ t[12][a & 0xFFu] ^
            t[11][b >> 24] ^ t[10][(b >> 16) & 0xFFu] ^ t[9][(b >> 8) & 0xFFu] ^ t[8][b & 0xFFu] ^
            t[7][d >> 24] ^ t[6][(d >> 16) & 0xFFu] ^ t[5][(d >> 8) & 0xFFu] ^ t[4][d & 0xFFu] ^
            t[3][e >> 24] ^ t[2][(e >> 16) & 0xFFu] ^ t[1][(e >> 8) & 0xFFu] ^ t[0][e & 0xFFu];
        p += 16;
        ulLen -= 16;
    }
    return Mpeg2Bytes(c, p, ulLen);
}

uint32_t FUNC_Crc32Sliced(uint32_t uiCrc, const void *pData, size_t ulLen)
{
    const auto *p = static_cast<const unsigned char *>(pData);
    const auto &t = g_stCrc32.aTable;
    uint32_t c = ~uiCrc;
    while (ulLen >= 16) {
        uint32_t a = c ^ LoadLe32(p);
        uint32_t b = LoadLe32(p + 4);
        uint32_t d = LoadLe32(p + 8);
        uint32_t e = LoadLe32(p + 12);
        c = t[15][a & 0xFFu] ^ t[14][(a >> 8) & 0xFFu] ^ t[13][(a >> 16) & 0xFFu] ^ t[12][a >> 24] ^
            t[11][b & 0xFFu] ^ t[10][(b >> 8) & 0xFFu] ^ t[9][(b >> 16) & 0xFFu] ^ t[8][b >> 24] ^
            t[7][d & 0xFFu] ^ t[6][(d >> 8) & 0xFFu] ^ t[5][(d >> 16) & 0xFFu] ^ t[4][d >> 24] ^
            t[3][e & 0xFFu] ^ t[2][(e >> 8) & 0xFFu] ^ t[1][(e >> 16) & 0xFFu] ^ t[0][e >> 24];
        p += 16;
        ulLen -= 16;
    }
    return ~Crc32Bytes(c, p, ulLen);
}

uint32_t FUNC_CrcMpeg2Bytewise(uint32_t uiCrc, const void *pData, size_t ulLen)
{
    return Mpeg2Bytes(uiCrc, static_cast<const unsigned char *>(pData), ulLen);
}

uint32_t FUNC_Crc32Bytewise(uint32_t uiCrc, const void *pData, size_t ulLen)
{
    return ~Crc32Bytes(~uiCrc, static_cast<const unsigned char *>(pData), ulLen);
}

namespace {

CrcEngine ChooseCrcEngine()
{
#if defined(__x86_64__)
    // The check may run before the library's own start-up code has looked at
    // the processor (from another static constructor): look now.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1")) {
        // The wide form's registers also need the system to save them
        // (which the avx2 test includes).
        if (__builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("avx2")) {
            return CRC_ENGINE_VPCLMUL;
        }
        return CRC_ENGINE_CLMUL;
    }
#endif
    return CRC_ENGINE_SLICED;
}

} // namespace

CrcEngine FUNC_GetCrcEngine()
{
    static const CrcEngine s_eEngine = ChooseCrcEngine();
    return s_eEngine;
}

// The calls go by the engine itself, so what FUNC_GetCrcEngine says is what
// runs.
uint32_t FUNC_CrcMpeg2(uint32_t uiCrc, const void *pData, size_t ulLen)
{
    switch (FUNC_GetCrcEngine()) {
#if defined(__x86_64__)
    case CRC_ENGINE_VPCLMUL:
        return FUNC_CrcMpeg2Vpclmul(uiCrc, pData, ulLen);
    case CRC_ENGINE_CLMUL:
        return FUNC_CrcMpeg2Clmul(uiCrc, pData, ulLen);
#endif
    default:
        return FUNC_CrcMpeg2Sliced(uiCrc, pData, ulLen);
    }
}

uint32_t FUNC_Crc32(uint32_t uiCrc, const void *pData, size_t ulLen)
{
    switch (FUNC_GetCrcEngine()) {
#if defined(__x86_64__)
    case CRC_ENGINE_VPCLMUL:
        return FUNC_Crc32Vpclmul(uiCrc, pData, ulLen);
    case CRC_ENGINE_CLMUL:
        return FUNC_Crc32Clmul(uiCrc, pData, ulLen);
#endif
    default:
        return FUNC_Crc32Sliced(uiCrc, pData, ulLen);
    }
}
