/*
 * Finds substrings and turns strings into base64 or a quoted shell word; the functions keep no
 * state.
 */
#include "support/test_text.h"

bool Contains(const std::string &strText, const std::string &strPart)
{
    return strText.find(strPart) != std::string::npos;
}

size_t Count(const std::string &strText, const std::string &strPart)
{
    size_t n = 0;
    // The search resumes one character on, not behind the match, so "aa" is found twice in "aaa".
    for (size_t at = strText.find(strPart); at != std::string::npos; at = strText.find(strPart, at + 1)) {
        ++n;
    }
    return n;
}

std::string Base64Encode(const std::string &strBytes)
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string strOut;
    for (size_t i = 0; i < strBytes.size(); i += 3) {
        size_t ulLeft = strBytes.size() - i;
        unsigned v = static_cast<unsigned char>(strBytes[i]) << 16;
        if (ulLeft > 1) {
            v |= static_cast<unsigned char>(strBytes[i + 1]) << 8;
        }
        if (ulLeft > 2) {
            v |= static_cast<unsigned char>(strBytes[i + 2]);
        }
        // A last group of one byte, such as "M" (0x4D), gives v = 0x4D0000, the indexes 19 and 16
        // and two pads: "TQ==".
        strOut += kAlphabet[(v >> 18) & 63];
        strOut += kAlphabet[(v >> 12) & 63];
        strOut += ulLeft > 1 ? kAlphabet[(v >> 6) & 63] : '=';
        strOut += ulLeft > 2 ? kAlphabet[v & 63] : '=';
    }
    return strOut;
}

std::string ShellWord(const std::string &strText)
{
    std::string strOut = "'";
    for (char c : strText) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so the word is closed, an escaped quote
            // added and the word reopened: it's becomes 'it'\''s'.
            strOut += "'\\''";
        } else {
            strOut += c;
        }
    }
    return strOut + "'";
}
