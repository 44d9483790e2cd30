// The public version grammar and the newer-than rule, against a model
// written from the rule's own description: fixed positions, the release
// letter's grade, the C, P and L sections, a NUL copied into Type or Value
// ending that text, the T shortcut and the two comparison widths.
#include <cstring>

#include "fuzz_util.h"
#include "version/ver_cmp.h"

namespace {

struct Parsed {
    char value[VER_VALUE_SIZE];
    char type[VER_TYPE_SIZE];
    int c = 0;
    int valid = 0;
};

int Grade(char c)
{
    const char *letters = "DATCBREF";
    const int grades[] = {0, 1, 2, 3, 4, 4, 5, 5};
    const char *p = c ? std::strchr(letters, c) : nullptr;
    return p ? grades[p - letters] : -1;
}

// v is a zero-filled buffer of at least 129 bytes, so every position reads.
Parsed Parse(const char *v)
{
    Parsed p;
    std::memcpy(p.value, "000000000", VER_VALUE_SIZE);
    std::memcpy(p.type, "00000", VER_TYPE_SIZE);
    // Characters count from 1 in Type and Value.
    auto type = [&](int at, int from, int n) {
        for (int i = 0; i < n; ++i) p.type[at - 1 + i] = v[from + i];
    };
    auto value = [&](int at, int from, int n) {
        for (int i = 0; i < n; ++i) p.value[at - 1 + i] = v[from + i];
    };
    int g = Grade(v[0]);
    if (g < 0) return p;
    p.value[0] = static_cast<char>('0' + g);
    type(1, 1, 2);
    value(2, 3, 2);
    auto tailC = [&](int from) {
        type(3, from, 3);
        value(8, from + 3, 2);
    };
    switch (v[5]) {
    case '\0':
        p.valid = 1;
        break;
    case 'C':
        tailC(6);
        p.c = 1;
        p.valid = 1;
        break;
    case 'P':
        value(4, 6, 2);
        if (v[8] == '\0') {
            p.valid = 1;
        } else if (v[8] == 'C') {
            tailC(9);
            p.c = 1;
            p.valid = 1;
        } else if (v[8] == 'L') {
            value(6, 9, 2);
            if (v[11] == '\0') {
                p.valid = 1;
            } else if (v[11] == 'C') {
                tailC(12);
                p.valid = 1;
            }
        }
        break;
    case 'L':
        value(6, 6, 2);
        if (v[8] == '\0') {
            p.valid = 1;
        } else if (v[8] == 'C') {
            tailC(9);
            p.valid = 1;
        }
        break;
    default:
        break;
    }
    return p;
}

int Sign(int x) { return x < 0 ? -1 : x > 0 ? 1 : 0; }

int Compare(const char *img, const char *board)
{
    size_t li = std::strlen(img), lb = std::strlen(board);
    if ((li && img[li - 1] == 'T') || (lb && board[lb - 1] == 'T')) return 1;
    Parsed a = Parse(img), b = Parse(board);
    if (!a.valid || !b.valid) return 0;
    size_t tw = 5, vw = 9;
    if (std::strcmp("41600", b.value) > 0 || (a.c != b.c && b.c == 1)) {
        tw = 2;
        vw = 7;
    }
    if (std::strncmp(a.type, b.type, tw) != 0) return -1;
    return Sign(std::strncmp(a.value, b.value, vw));
}

} // namespace

FUZZ_QUIET_CONSOLE_INIT()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input in(data, size);
    char img[129] = {0}, board[129] = {0};
    std::string a = fuzz::NoNul(in.Until('\n')).substr(0, 128);
    std::string b = fuzz::NoNul(in.Rest()).substr(0, 128);
    std::memcpy(img, a.data(), a.size());
    std::memcpy(board, b.data(), b.size());

    char value[VER_VALUE_SIZE], type[VER_TYPE_SIZE];
    int c = 0;
    int valid = VER_ParseVersion(img, value, type, &c);
    Parsed want = Parse(img);
    FUZZ_CHECK(valid == want.valid, "\"%s\": valid %d, model %d", img, valid, want.valid);
    if (valid) {
        FUZZ_CHECK(std::strcmp(value, want.value) == 0 && std::strcmp(type, want.type) == 0 &&
                       c == want.c,
                   "\"%s\": Value %s Type %s C %d, model %s %s %d", img, value, type, c,
                   want.value, want.type, want.c);
    }

    int got = VER_CompareVersion(img, board);
    int model = Compare(img, board);
    FUZZ_CHECK(got == model, "\"%s\" against \"%s\": %d, model %d", img, board, got, model);
    // A valid version without T is never newer than itself.
    if (want.valid && (a.empty() || a.back() != 'T')) {
        FUZZ_CHECK(VER_CompareVersion(img, img) == 0, "\"%s\" against itself", img);
    }
    return 0;
}
