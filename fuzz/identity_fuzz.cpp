// The device's identity files: the first line of a kernel file less its
// line end, cut to its field; the root file system marker in the kernel
// command line; the PUB:, INN: and BUILD: lines of /.version (lines of at
// most 127 characters, one word each, the last of a kind winning, every
// other line ignored). Each against a model that reads the text itself.
#include <cctype>
#include <cstring>

#include "fuzz_util.h"
#include "version/identity.h"

namespace {

// fgets' pieces: up to and including a line feed, at most cap-1 characters.
std::vector<std::string> Pieces(const std::string &text, size_t cap)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        size_t len = end == std::string::npos ? text.size() - at : end - at + 1;
        if (len > cap - 1) len = cap - 1;
        out.push_back(text.substr(at, len));
        at += len;
    }
    return out;
}

// The next word after blanks, cut to cap-1; false when there is none.
bool Word(const std::string &text, size_t &at, size_t cap, std::string &word)
{
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    if (at >= text.size()) return false;
    size_t end = at;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    word = text.substr(at, std::min(end - at, cap - 1));
    at = end;
    return true;
}

} // namespace

FUZZ_QUIET_CONSOLE_INIT()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input in(data, size);
    size_t cap = 1 + in.Byte() % 160;
    std::string marker = fuzz::NoNul(in.Until('\n')).substr(0, 16);
    std::string text = fuzz::NoNul(in.Rest());
    fuzz::MemFile file(text);
    std::vector<std::string> first = Pieces(text, 256);

    // The identity line, over a preset the caller made.
    std::vector<char> out(cap + 8, '\0');
    std::strcpy(out.data(), cap > 1 ? "P" : "");
    int ret = identity::ReadIdentityLine(file.Path(), out.data(), cap);
    std::string want = cap > 1 ? "P" : "";
    if (first.empty()) {
        want = std::string("Unknown").substr(0, std::min<size_t>(cap, VER_IDENTITY_SIZE) - 1);
        FUZZ_CHECK(ret == -1, "empty file read as a line");
    } else {
        FUZZ_CHECK(ret == 0, "line \"%s\" not read", first[0].c_str());
        if (first[0].size() > 1) {
            want = first[0].substr(0, first[0].size() - 1);
            want = want.substr(0, std::min<size_t>(cap, VER_IDENTITY_SIZE) - 1);
        }
    }
    FUZZ_CHECK(want == out.data(), "identity \"%s\", model \"%s\"", out.data(), want.c_str());
    FUZZ_CHECK(out[cap] == '\0' && out[cap + 7] == '\0', "written past the field");

    // The command line marker.
    if (!marker.empty()) {
        int has = identity::CmdlineHasMarker(file.Path(), marker.c_str());
        bool wantHas = !first.empty() && first[0].find(marker) != std::string::npos;
        FUZZ_CHECK(has == (wantHas ? 0 : -1), "marker \"%s\": %d", marker.c_str(), has);
    }

    // The version file.
    LocalVersion v;
    std::memset(&v, 0, sizeof v);
    FUZZ_CHECK(identity::ReadVersionFile(file.Path(), &v) == 0, "version file not read");
    std::string pub, inn, date, time;
    for (const std::string &line : Pieces(text, 128)) {
        size_t at;
        std::string w;
        if (line.compare(0, 4, "PUB:") == 0) {
            at = 4;
            if (Word(line, at, VER_IDENTITY_SIZE, w)) pub = w;
        } else if (line.compare(0, 4, "INN:") == 0) {
            at = 4;
            if (Word(line, at, VER_IDENTITY_SIZE, w)) inn = w;
        } else if (line.compare(0, 6, "BUILD:") == 0) {
            at = 6;
            if (Word(line, at, VER_BUILD_DATE_SIZE, w)) {
                date = w;
                if (Word(line, at, VER_BUILD_TIME_SIZE, w)) time = w;
            }
        }
    }
    FUZZ_CHECK(pub == v.szPubVersion && inn == v.szInnerVersion && date == v.szBuildDate &&
                   time == v.szBuildTime,
               "version file gave \"%s\" \"%s\" \"%s\" \"%s\", model \"%s\" \"%s\" \"%s\" \"%s\"",
               v.szPubVersion, v.szInnerVersion, v.szBuildDate, v.szBuildTime, pub.c_str(),
               inn.c_str(), date.c_str(), time.c_str());
    return 0;
}
