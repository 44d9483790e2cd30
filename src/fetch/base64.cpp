#include "fetch/base64.h"

#include <cstring>

namespace {

const char g_szAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

const unsigned int BASE64_NONE = 255;

unsigned int IndexOf(char c)
{
    if (c == '\0') {
        return BASE64_NONE;
    }
    const char *p = strchr(g_szAlphabet, c);
    return p == nullptr ? BASE64_NONE : static_cast<unsigned int>(p - g_szAlphabet);
}

} // namespace

int FUNC_Base64Decode(const char *pszText, unsigned char *pucOut, size_t ulCap)
{
    if (pszText == nullptr || (pucOut == nullptr && ulCap != 0)) {
        return -1;
    }
    size_t ulLen = strlen(pszText);
    // Text that is not base64 would decode to bytes nobody sent: the server
    // would get a garbled body and answer with something we then take for
    // a package. Such text is refused whole.
    if (ulLen % 4 != 0) {
        return -1;
    }
    size_t ulOut = 0;
    for (size_t ulPos = 0; ulPos < ulLen; ulPos += 4) {
        bool bLast = ulPos + 4 == ulLen;
        const char *pcGroup = pszText + ulPos;
        unsigned int auiIdx[4];
        for (int i = 0; i < 4; ++i) {
            auiIdx[i] = IndexOf(pcGroup[i]);
        }
        if (auiIdx[0] == BASE64_NONE || auiIdx[1] == BASE64_NONE) {
            return -1;
        }
        // Padding: "xx==" or "xxx=", and only in the final group.
        int iBytes = 3;
        if (pcGroup[2] == '=') {
            if (!bLast || pcGroup[3] != '=') {
                return -1;
            }
            iBytes = 1;
        } else if (auiIdx[2] == BASE64_NONE) {
            return -1;
        } else if (pcGroup[3] == '=') {
            if (!bLast) {
                return -1;
            }
            iBytes = 2;
        } else if (auiIdx[3] == BASE64_NONE) {
            return -1;
        }
        if (ulCap - ulOut < static_cast<size_t>(iBytes)) {
            return -1;
        }
        pucOut[ulOut++] = static_cast<unsigned char>((auiIdx[0] << 2) | ((auiIdx[1] >> 4) & 3));
        if (iBytes > 1) {
            pucOut[ulOut++] =
                static_cast<unsigned char>(((auiIdx[1] << 4) & 0xf0) | ((auiIdx[2] >> 2) & 15));
        }
        if (iBytes > 2) {
            pucOut[ulOut++] =
                static_cast<unsigned char>(((auiIdx[2] << 6) & 0xc0) | (auiIdx[3] & 63));
        }
    }
    return static_cast<int>(ulOut);
}
