// Admission of a package: the compatibility list matched as its rule says
// (the first 64 '$'-separated entries, each compared with the board type
// over at most 19 characters), and the outcome of the whole check: -3 for
// an incompatible board whatever else, 0 when forced, otherwise 0 exactly
// when the image's public version is newer than the running one, -2 when
// not; the expected CRC taken only from a record with four fields.
#include <cstring>

#include "fuzz_util.h"
#include "package/package_format.h"
#include "version/admission.h"
#include "version/ver_cmp.h"

namespace {

bool Compatible(const std::string &list, const std::string &board)
{
    size_t at = 0;
    for (int n = 0; n < ADMISSION_COMPAT_ENTRIES; ++n) {
        size_t dollar = list.find('$', at);
        std::string entry = list.substr(at, dollar == std::string::npos ? std::string::npos : dollar - at);
        if (std::strncmp(entry.c_str(), board.c_str(), ADMISSION_COMPAT_CHARS) == 0) return true;
        if (dollar == std::string::npos) break;
        at = dollar + 1;
    }
    return false;
}

} // namespace

FUZZ_QUIET_CONSOLE_INIT()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input in(data, size);
    int force = in.Byte() & 1;
    std::string board = fuzz::NoNul(in.Until('\n')).substr(0, 100);
    std::string localPub = fuzz::NoNul(in.Until('\n')).substr(0, 40);
    std::string headText = fuzz::NoNul(in.Until('\n')).substr(0, ADMISSION_HEAD_SIZE - 1);
    std::string list = fuzz::NoNul(in.Rest()).substr(0, ADMISSION_COMPATLIST_SIZE - 1);
    if (board.empty()) board = "NVR";
    if (localPub.empty()) localPub = "RXT20P01";
    for (char &c : localPub) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f') c = '_';
    }

    char compat[ADMISSION_COMPATLIST_SIZE] = {0};
    std::memcpy(compat, list.data(), list.size());
    bool wantCompat = Compatible(list, board);
    FUZZ_CHECK((UPDATE_CheckBoardCompatible(compat, board.c_str()) == 0) == wantCompat,
               "board \"%s\" in \"%s\"", board.c_str(), list.c_str());

    fuzz::MemFile boardFile(board + "\n");
    fuzz::MemFile versionFile("PUB:" + localPub + "\nINN:LOCAL\n");
    char head[ADMISSION_HEAD_SIZE] = {0};
    std::memcpy(head, headText.data(), headText.size());
    std::memcpy(compat, list.data(), list.size());
    std::memset(compat + list.size(), 0, sizeof compat - list.size());
    VersionRecord rec;
    package::ParseVersionRecord(head, sizeof head, &rec);

    uint32_t crc = 0x5a5a5a5a;
    AdmissionVersions versions = {};
    int ret = UPDATE_CheckUpdateValidAt(versionFile.Path(), boardFile.Path(), force, head, compat, &crc,
                                        &versions);
    int want;
    if (!wantCompat) {
        want = -3;
    } else if (force) {
        want = 0;
    } else {
        char img[129] = {0}, local[129] = {0};
        std::memcpy(img, rec.szPubVersion, strlen(rec.szPubVersion));
        std::memcpy(local, localPub.data(), localPub.size());
        want = VER_CompareVersion(img, local) > 0 ? 0 : -2;
    }
    FUZZ_CHECK(ret == want, "admission %d, model %d (board \"%s\", image \"%s\", local \"%s\")", ret,
               want, board.c_str(), rec.szPubVersion, localPub.c_str());
    uint32_t wantCrc = rec.ulFieldCount == 4 ? rec.uiCrcSum : 0x5a5a5a5a;
    FUZZ_CHECK(crc == wantCrc, "expected CRC %08x, model %08x", crc, wantCrc);
    return 0;
}
