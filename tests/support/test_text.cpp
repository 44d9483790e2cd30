#include "support/test_text.h"

bool Contains(const std::string &strText, const std::string &strPart)
{
    return strText.find(strPart) != std::string::npos;
}

size_t Count(const std::string &strText, const std::string &strPart)
{
    size_t n = 0;
    for (size_t at = strText.find(strPart); at != std::string::npos; at = strText.find(strPart, at + 1)) {
        ++n;
    }
    return n;
}

std::string ShellWord(const std::string &strText)
{
    std::string strOut = "'";
    for (char c : strText) {
        if (c == '\'') {
            strOut += "'\\''";
        } else {
            strOut += c;
        }
    }
    return strOut + "'";
}
