// The manufacturing information merge: every piece of the bundle's file
// (lines, longer ones in 511-byte pieces) passes through unchanged except
// the device's identity lines (serial numbers and MAC address), which
// become the device's own line for that key from its settings when it has
// one. The model cuts and matches the text itself.
#include <sys/stat.h>

#include <cstring>

#include "fuzz_util.h"
#include "oem/manu_info.h"

namespace {

const char *const kKeys[] = {"DEVICE_SERIAL_NUMBER", "MAC_ADDRESS", "BOARD_SERIAL_NUMBER"};

// The key of a piece: the text after leading ':' up to the next ':' (or
// the piece's first NUL), matched by its start in the keys' order.
const char *Key(const std::string &piece)
{
    std::string text = piece.substr(0, piece.find('\0'));
    size_t start = text.find_first_not_of(':');
    if (start == std::string::npos) return nullptr;
    std::string key = text.substr(start, text.find(':', start) - start);
    for (const char *k : kKeys) {
        if (key.compare(0, std::strlen(k), k) == 0) return k;
    }
    return nullptr;
}

// The device's line for the key: the first line holding it, with a line
// end, cut to 511 bytes.
std::string DeviceLine(const std::string &nvram, const char *key)
{
    size_t at = 0;
    while (at < nvram.size()) {
        size_t end = nvram.find('\n', at);
        std::string line = nvram.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? nvram.size() : end + 1;
        if (line.find(key) == std::string::npos) continue;
        if (line.size() < MANUINFO_PIECE_MAX) return line + "\n";
        return line.substr(0, MANUINFO_PIECE_MAX);
    }
    return "";
}

std::string g_dir;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::QuietConsole();
    g_dir = fuzz::PrivateDir("manu_info_fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input in(data, size);
    std::string nvram = in.Until('\f');
    std::string bundle = in.Rest();
    fuzz::MemFile nvramFile(nvram);
    fuzz::MemFile bundleFile(bundle);
    std::string out = g_dir + "/ManuInfo.txt";

    int ret = UPDATE_AdaptManuInfoAt(nvramFile.Path(), bundleFile.Path(), out.c_str());
    FUZZ_CHECK(ret == 0, "merge failed");
    std::string want;
    for (size_t at = 0; at < bundle.size();) {
        size_t end = bundle.find('\n', at);
        size_t len = end == std::string::npos ? bundle.size() - at : end - at + 1;
        len = std::min<size_t>(len, MANUINFO_PIECE_MAX);
        std::string piece = bundle.substr(at, len);
        at += len;
        const char *key = Key(piece);
        std::string line = key ? DeviceLine(nvram, key) : "";
        want += line.empty() ? piece : line;
    }
    std::string got;
    FILE *fp = std::fopen(out.c_str(), "re");
    FUZZ_CHECK(fp != nullptr, "no merged file");
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) got.append(buf, n);
    std::fclose(fp);
    FUZZ_CHECK(got == want, "merged %zu bytes, model %zu", got.size(), want.size());
    return 0;
}
