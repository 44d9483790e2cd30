// The CRC engines: the code chosen for this processor, the portable
// code and the byte-wise table all give the CRC of a plain
// bit-at-a-time model, over any split of the data into pieces (a package
// check feeds 256 KiB pieces, the boot environment one piece), from any
// starting value.
#include <cstring>

#include "fuzz_util.h"
#include "package/crc.h"
#include "support/test_data.h"

namespace {

// CRC-32/MPEG-2: polynomial 0x04C11DB7, most significant bit first, no
// reflection, no final inversion.
uint32_t ModelMpeg2(uint32_t crc, const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        crc ^= static_cast<uint32_t>(p[i]) << 24;
        for (int b = 0; b < 8; ++b) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input in(data, size);
    uint32_t seed = in.U32();
    uint8_t split = in.Byte();
    uint8_t shift = in.Byte();
    std::string body = in.Rest();
    // The fast engines must not depend on the buffer's alignment.
    std::vector<uint8_t> buf(body.size() + 64);
    uint8_t *p = buf.data() + (shift % 64);
    std::memcpy(p, body.data(), body.size());
    size_t n = body.size();
    size_t cut = n == 0 ? 0 : (static_cast<size_t>(split) * 131) % (n + 1);

    uint32_t wantMpeg = ModelMpeg2(seed, p, n);
    uint32_t wantCrc = ReferenceCrc32(p, n, seed);
    FUZZ_CHECK(crc::Mpeg2Bytewise(seed, p, n) == wantMpeg, "byte-wise MPEG-2, %zu bytes", n);
    FUZZ_CHECK(crc::Crc32Bytewise(seed, p, n) == wantCrc, "byte-wise CRC-32, %zu bytes", n);
    FUZZ_CHECK(crc::Mpeg2Portable(seed, p, n) == wantMpeg, "sliced MPEG-2, %zu bytes", n);
    FUZZ_CHECK(crc::Crc32Portable(seed, p, n) == wantCrc, "sliced CRC-32, %zu bytes", n);
    FUZZ_CHECK(FUNC_CrcMpeg2(seed, p, n) == wantMpeg, "MPEG-2 engine %d, %zu bytes",
               crc::GetEngine(), n);
    FUZZ_CHECK(FUNC_Crc32(seed, p, n) == wantCrc, "CRC-32 engine %d, %zu bytes",
               crc::GetEngine(), n);
    // Two pieces, each call going on from the previous result.
    FUZZ_CHECK(FUNC_CrcMpeg2(FUNC_CrcMpeg2(seed, p, cut), p + cut, n - cut) == wantMpeg,
               "MPEG-2 in pieces %zu + %zu", cut, n - cut);
    FUZZ_CHECK(FUNC_Crc32(FUNC_Crc32(seed, p, cut), p + cut, n - cut) == wantCrc,
               "CRC-32 in pieces %zu + %zu", cut, n - cut);
    FUZZ_CHECK(crc::Mpeg2Portable(crc::Mpeg2Portable(seed, p, cut), p + cut, n - cut) == wantMpeg,
               "sliced MPEG-2 in pieces %zu + %zu", cut, n - cut);
    return 0;
}
