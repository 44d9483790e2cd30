// OTA parameters: any byte string encoded in standard base64 decodes back
// to itself, and any text decodes exactly as a table-driven model says:
// refused when its length is not a multiple of four, when a character is
// outside the alphabet, or when padding stands anywhere but at the very end
// ("xx==" or "xxx="); refused too when the bytes do not fit.
#include <cstring>

#include "fetch/base64.h"
#include "fuzz_util.h"
#include "support/test_text.h"

namespace {

int Value(char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// false when the text is not base64.
bool Decode(const std::string &text, std::string &out)
{
    out.clear();
    if (text.size() % 4 != 0) return false;
    for (size_t g = 0; g < text.size(); g += 4) {
        bool last = g + 4 == text.size();
        int pad = 0;
        if (last && text[g + 3] == '=') pad = text[g + 2] == '=' ? 2 : 1;
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            int x = k >= 4 - pad ? 0 : Value(text[g + k]);
            if (x < 0) return false;
            v = v << 6 | static_cast<uint32_t>(x);
        }
        out += static_cast<char>(v >> 16);
        if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
        if (pad < 1) out += static_cast<char>(v & 0xff);
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input in(data, size);
    size_t cap = in.Byte();
    std::string bytes = in.Rest();
    unsigned char out[1024];

    // Encoded bytes come back whole (and a buffer one byte short refuses).
    std::string text = Base64Encode(bytes.substr(0, sizeof out));
    size_t want = std::min(bytes.size(), sizeof out);
    int n = FUNC_Base64Decode(text.c_str(), out, sizeof out);
    FUZZ_CHECK(n == static_cast<int>(want) && std::memcmp(out, bytes.data(), want) == 0,
               "round trip of %zu bytes gave %d", want, n);
    if (want > 0) {
        FUZZ_CHECK(FUNC_Base64Decode(text.c_str(), out, want - 1) == -1,
                   "%zu bytes into %zu", want, want - 1);
    }

    // The input itself as text.
    std::string raw = fuzz::NoNul(bytes);
    std::string model;
    bool ok = Decode(raw, model);
    if (ok && model.size() > cap) ok = false;
    std::memset(out, 0xa5, sizeof out);
    n = FUNC_Base64Decode(raw.c_str(), out, cap);
    FUZZ_CHECK(n == (ok ? static_cast<int>(model.size()) : -1), "\"%s\" into %zu: %d", raw.c_str(),
               cap, n);
    if (ok) {
        FUZZ_CHECK(std::memcmp(out, model.data(), model.size()) == 0, "bytes of \"%s\"", raw.c_str());
        FUZZ_CHECK(model.size() == sizeof out || out[model.size()] == 0xa5,
                   "a byte written after the decoded ones");
    }
    return 0;
}
