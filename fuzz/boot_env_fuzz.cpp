// The boot environment's CRC and the choice of its length: bytes 0-3 of a
// refreshed copy hold, little-endian, the reflected CRC-32 of the rest of
// the copy, and nothing else changes; an image before 22.15 (main number
// below 22, or 22 with a P number below 15, compared byte-wise) takes the
// long environment.
#include <cstring>

#include "flash/boot_env.h"
#include "fuzz_util.h"
#include "support/test_data.h"

namespace {

// Two bytes compared as strncmp does: unsigned, ending at a NUL.
int Compare2(const char *a, const char *b)
{
    for (int i = 0; i < 2; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x != y) return x < y ? -1 : 1;
        if (x == 0) return 0;
    }
    return 0;
}

// The version's characters at positions 3-4 and 6-7 as its zero-filled
// buffer holds them.
int ModelBefore2215(const char *v)
{
    char buf[129] = {0};
    std::strncpy(buf, v, 128);
    int main = Compare2(buf + 3, "22");
    if (main != 0) return main < 0 ? 1 : 0;
    return Compare2(buf + 6, "15") < 0 ? 1 : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input in(data, size);
    std::string version = fuzz::NoNul(in.Until('\n')).substr(0, 128);
    std::string env = in.Rest();
    if (env.size() < ENV_CRC_BYTES) env.resize(ENV_CRC_BYTES, '\0');

    std::vector<uint8_t> copy(env.begin(), env.end());
    boot_env::SetCrc(copy.data(), static_cast<uint32_t>(copy.size()));
    uint32_t want = ReferenceCrc32(copy.data() + 4, copy.size() - 4);
    uint32_t got = static_cast<uint32_t>(copy[0]) | static_cast<uint32_t>(copy[1]) << 8 |
                   static_cast<uint32_t>(copy[2]) << 16 | static_cast<uint32_t>(copy[3]) << 24;
    FUZZ_CHECK(got == want, "stored %08x, CRC of the rest %08x", got, want);
    FUZZ_CHECK(std::memcmp(copy.data() + 4, env.data() + 4, env.size() - 4) == 0,
               "the variables changed");

    // The variable edit over the same bytes as an environment's data: the
    // variable reads back as set, or gone after its removal, and every other
    // variable keeps its text and order; a refused edit changes nothing.
    std::vector<uint8_t> vars(env.begin() + 4, env.end());
    for (const char *value : {"1", static_cast<const char *>(nullptr)}) {
        std::vector<uint8_t> edited = vars;
        const boot_env::EnvVar var = {"upgrade_available", value};
        int r = boot_env::EditVars(edited.data(), edited.size(), &var, 1);
        if (r < 0) {
            FUZZ_CHECK(edited == vars, "a refused edit changed the data");
            continue;
        }
        char got[8] = {0};
        bool present = boot_env::GetVar(edited.data(), edited.size(), "upgrade_available", got, sizeof(got));
        FUZZ_CHECK(present == (value != nullptr) && (!present || std::strcmp(got, "1") == 0),
                   "upgrade_available after the edit");
        // The others, in order, before and after.
        auto Others = [](const std::vector<uint8_t> &d) {
            std::string out;
            for (size_t at = 0; at < d.size() && d[at] != 0;) {
                const char *e = reinterpret_cast<const char *>(d.data() + at);
                size_t len = strnlen(e, d.size() - at);
                if (std::strncmp(e, "upgrade_available", 17) != 0 || (e[17] != '=' && e[17] != 0)) {
                    out.append(e, len).push_back('\n');
                }
                at += len + 1;
            }
            return out;
        };
        FUZZ_CHECK(Others(edited) == Others(vars), "the other variables changed");
    }

    int before = boot_env::IsImageBefore2215(version.c_str());
    FUZZ_CHECK(before == ModelBefore2215(version.c_str()), "before 22.15 of \"%s\": %d",
               version.c_str(), before);
    FUZZ_CHECK(boot_env::SizeFor(version.c_str()) ==
                   (before ? ENV_SIZE_BEFORE_2215 : ENV_SIZE_FROM_2215),
               "environment size of \"%s\"", version.c_str());
    return 0;
}
