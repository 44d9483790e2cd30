// The language configuration: the capability file, whatever it holds,
// parses without harm; for a document with a SupportLanguage attribute and
// a CurLanguage text the outcome is the rule's (nothing usable, or a
// default outside the supported set, refuses; otherwise both values), and
// the configuration information file holds exactly its lines.
#include <cstring>

#include "fuzz_util.h"
#include "oem/language.h"

namespace {

std::string Digits(const std::string &s, size_t max)
{
    std::string out;
    for (char c : s) {
        if (out.size() < max) out += static_cast<char>('0' + static_cast<uint8_t>(c) % 10);
    }
    return out;
}

std::string CfgInfo(uint32_t support, uint8_t def)
{
    std::string out = "@@\r\nE_CONFIG_VER:1.00\r\n";
    if (def < LANGUAGE_COUNT) out += std::string("DEFAULT_LANGUAGE:") + oem::LanguageName(def) + "\r\n";
    if (support != 0) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%x", support);
        out += std::string("SUPPORT_LANGUAGE:") + hex + "\r\n";
    }
    return out + "$$\r\n";
}

} // namespace

FUZZ_QUIET_CONSOLE_INIT()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input in(data, size);
    uint8_t mode = in.Byte();
    uint32_t support = 0x5a5a5a5a;
    uint8_t def = 0xa5;

    if (mode & 1) {
        // Any bytes as the capability file.
        fuzz::MemFile xml(in.Rest());
        int ret = UPDATE_GetXmlLanguageAt(xml.Path(), &support, &def);
        FUZZ_CHECK(ret == 0 || (ret == -1 && support == 0x5a5a5a5a && def == 0xa5),
                   "result %d, outputs %x %u", ret, support, def);
        // A default outside the supported set is refused only when there is
        // a set: with none, any default is taken (one of 32 or more then
        // names no language in the configuration file).
        FUZZ_CHECK(ret != 0 || def == LANGUAGE_NONE || support == 0 ||
                       (def < LANGUAGE_COUNT && ((support >> def) & 1u) != 0),
                   "default %u, support %x", def, support);
        return 0;
    }

    // A document of the device's shape, with the two values from the input.
    std::string supText = Digits(in.Until('\n'), 9);
    std::string curText = Digits(in.Until('\n'), 3);
    bool withSupport = mode & 2, withCurrent = mode & 4;
    std::string doc = "<?xml version=\"1.0\"?>\n<DevCap>";
    if (withSupport) doc += "<ACustomCfg SupportLanguage=\"" + supText + "\"/>";
    if (withCurrent) doc += "<CurLanguage>" + curText + "</CurLanguage>";
    doc += "</DevCap>\n";
    fuzz::MemFile xml(doc);
    int ret = UPDATE_GetXmlLanguageAt(xml.Path(), &support, &def);

    uint32_t wantSupport = withSupport && !supText.empty() ? std::strtoul(supText.c_str(), nullptr, 10) : 0;
    uint8_t wantDef = withCurrent && !curText.empty()
                          ? static_cast<uint8_t>(std::strtoul(curText.c_str(), nullptr, 10) & 0xff)
                          : LANGUAGE_NONE;
    bool usable = !(wantSupport == 0 && wantDef == LANGUAGE_NONE) &&
                  !(wantSupport != 0 && wantDef != LANGUAGE_NONE &&
                    (wantDef >= LANGUAGE_COUNT || ((wantSupport >> wantDef) & 1u) == 0));
    FUZZ_CHECK(ret == (usable ? 0 : -1), "%s: result %d", doc.c_str(), ret);
    if (!usable) return 0;
    FUZZ_CHECK(support == wantSupport && def == wantDef, "%s: %u %u, model %u %u", doc.c_str(),
               support, def, wantSupport, wantDef);

    char *buf = nullptr;
    size_t len = 0;
    FILE *mem = open_memstream(&buf, &len);
    FUZZ_CHECK(mem != nullptr, "no memory stream");
    FUZZ_CHECK(oem::WriteCfgInfo(mem, support, def) == 0, "writing the file failed");
    std::fclose(mem);
    std::string got(buf, len);
    std::free(buf);
    FUZZ_CHECK(got == CfgInfo(support, def), "configuration file \"%s\"", got.c_str());
    return 0;
}
