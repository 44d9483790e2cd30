#pragma once

#include <cstdint>
#include <cstdio>

// Language configuration: the device's default user-interface language and
// its set of supported languages, read from the device capability file, are
// handed to the device's settings as a configuration information file.

#define UPDATE_DEVCAP_PATH "/var/devcap/devcap.xml"
#define UPDATE_CFGINFO_PATH "/tmp/cfginfo.txt"

// The default-language value that means "none".
enum { LANGUAGE_NONE = 255, LANGUAGE_COUNT = 32 };

// Reads the supported set (attribute SupportLanguage of the first ACustomCfg
// element) and the default language (text of the first CurLanguage element)
// from the capability file. 0 with both outputs filled when the values are
// usable, -1 otherwise (reported; outputs untouched).
[[nodiscard]] int UPDATE_GetXmlLanguageAt(const char *pszXmlPath, uint32_t *pulSupport,
                                          uint8_t *pucDefault);

// The language step of an installation pass: reads the capability file,
// writes /tmp/cfginfo.txt, loads it with loadtools and removes it. Failures
// are reported and end the step; the installation goes on regardless.
void UPDATE_AdaptLanguage(void);
void UPDATE_AdaptLanguageAt(const char *pszXmlPath, const char *pszCfgPath);

namespace oem {

// Name of language number uLanguage (0 to 31; number 31 has an empty name),
// nullptr for any other number.
const char *LanguageName(unsigned uLanguage);

// Writes the configuration information file body: "@@", "E_CONFIG_VER:1.00",
// "DEFAULT_LANGUAGE:<name>" for a default of 0 to 31, "SUPPORT_LANGUAGE:<hex>"
// for a set other than 0, "$$", each line ended by CR LF. 0, or -1 when a
// write failed.
[[nodiscard]] int WriteCfgInfo(FILE *fp, uint32_t ulSupport, uint8_t ucDefault);

} // namespace oem
