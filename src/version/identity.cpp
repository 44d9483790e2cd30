#include "version/identity.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "base/report.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace {

// The kernel files are read one first line at a time: at most 255
// characters, which is more than any board type or command line we know.
constexpr size_t kFirstLineSize = 256;
// Lines of the version file are at most 127 characters.
constexpr size_t kVersionLineSize = 128;

constexpr const char kUnknown[] = "Unknown";

size_t IdentityCap(size_t ulCap)
{
    return ulCap < VER_IDENTITY_SIZE ? ulCap : static_cast<size_t>(VER_IDENTITY_SIZE);
}

void StoreUnknown(char *pszOut, size_t ulCap)
{
    (void)text::Copy(pszOut, IdentityCap(ulCap), kUnknown);
}

// Reads the first line of the file into the zeroed szLine. False when the
// file cannot be opened or yields nothing.
bool ReadFirstLine(const char *pszPath, char (&szLine)[kFirstLineSize])
{
    memset(szLine, 0, sizeof(szLine));
    if (pszPath == nullptr) {
        return false;
    }
    UniqueFile file(fopen(pszPath, "re"));
    if (!file) {
        return false;
    }
    return fgets(szLine, sizeof(szLine), file.get()) != nullptr;
}

// Copies the next blank-separated word of pszText into the field (cut to its
// capacity). Returns the text after the word, or null, leaving the field as
// it was, when no word follows.
const char *TakeWord(const char *pszText, char *pszField, size_t ulCap)
{
    while (*pszText != '\0' && isspace(static_cast<unsigned char>(*pszText))) {
        ++pszText;
    }
    if (*pszText == '\0') {
        return nullptr;
    }
    const char *pszEnd = pszText;
    while (*pszEnd != '\0' && !isspace(static_cast<unsigned char>(*pszEnd))) {
        ++pszEnd;
    }
    size_t ulLen = static_cast<size_t>(pszEnd - pszText);
    if (ulLen > ulCap - 1) {
        ulLen = ulCap - 1;
    }
    memset(pszField, 0, ulCap);
    memcpy(pszField, pszText, ulLen);
    return pszEnd;
}

} // namespace

int identity::ReadIdentityLine(const char *pszPath, char *pszOut, size_t ulCap)
{
    if (pszOut == nullptr || ulCap == 0) {
        return -1;
    }
    char szLine[kFirstLineSize];
    if (!ReadFirstLine(pszPath, szLine)) {
        StoreUnknown(pszOut, ulCap);
        return -1;
    }
    // The last character goes whatever it is: the kernel always ends the
    // line with a line end, and a line that is only that leaves the caller's
    // preset in place.
    size_t ulLen = strlen(szLine);
    if (ulLen > 1) {
        szLine[ulLen - 1] = '\0';
        (void)text::Copy(pszOut, IdentityCap(ulCap), szLine);
    }
    return 0;
}

int FUNC_GetBoardType(char *pszBoardType, size_t ulCap)
{
    return identity::ReadIdentityLine(VER_BOARD_TYPE_PATH, pszBoardType, ulCap);
}

int FUNC_GetUbootVersion(char *pszUbootRev, size_t ulCap)
{
    return identity::ReadIdentityLine(VER_UBOOT_REV_PATH, pszUbootRev, ulCap);
}

int identity::CmdlineHasMarker(const char *pszPath, const char *pszMarker)
{
    char szLine[kFirstLineSize];
    if (pszMarker == nullptr || !ReadFirstLine(pszPath, szLine)) {
        return -1;
    }
    return strstr(szLine, pszMarker) != nullptr ? 0 : -1;
}

int FUNC_IsRootfsYaffs2(void)
{
    return identity::CmdlineHasMarker(VER_CMDLINE_PATH, "yaffs2");
}

int FUNC_IsRootfsJffs2(void)
{
    return identity::CmdlineHasMarker(VER_CMDLINE_PATH, "jffs2");
}

int FUNC_IsRootfsSquashfs(void)
{
    return identity::CmdlineHasMarker(VER_CMDLINE_PATH, "squashfs");
}

int identity::ReadVersionFile(const char *pszPath, LocalVersion *pstVersion)
{
    if (pstVersion == nullptr) {
        return -1;
    }
    UniqueFile file(pszPath != nullptr ? fopen(pszPath, "re") : nullptr);
    if (!file) {
        UPDATE_REPORT("open version file error\n");
        StoreUnknown(pstVersion->szPubVersion, sizeof(pstVersion->szPubVersion));
        StoreUnknown(pstVersion->szInnerVersion, sizeof(pstVersion->szInnerVersion));
        return -1;
    }
    char szLine[kVersionLineSize];
    while (fgets(szLine, sizeof(szLine), file.get()) != nullptr) {
        if (strncmp(szLine, "PUB:", 4) == 0) {
            (void)TakeWord(szLine + 4, pstVersion->szPubVersion, sizeof(pstVersion->szPubVersion));
        } else if (strncmp(szLine, "INN:", 4) == 0) {
            (void)TakeWord(szLine + 4, pstVersion->szInnerVersion,
                           sizeof(pstVersion->szInnerVersion));
        } else if (strncmp(szLine, "BUILD:", 6) == 0) {
            // The time is the second word even when the date word was too
            // long for its field and had to be cut.
            const char *pszRest =
                TakeWord(szLine + 6, pstVersion->szBuildDate, sizeof(pstVersion->szBuildDate));
            if (pszRest != nullptr) {
                (void)TakeWord(pszRest, pstVersion->szBuildTime, sizeof(pstVersion->szBuildTime));
            }
        }
    }
    return 0;
}

int FUNC_GetLocalVersion(LocalVersion *pstVersion)
{
    return identity::ReadVersionFile(VER_VERSION_FILE_PATH, pstVersion);
}
