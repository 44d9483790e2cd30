#include "base/shell_quote.h"

#include <cstring>

#include "base/text.h"

bool shell_quote::Quote(const char *text, char *out, size_t cap)
{
    if (out == nullptr || cap == 0) {
        return false;
    }
    out[0] = '\0';
    if (text == nullptr) {
        text = "";
    }
    size_t n = 0;
    auto put = [&](const char *s, size_t len) {
        if (len >= cap - n) {
            return false;
        }
        memcpy(out + n, s, len);
        n += len;
        return true;
    };
    if (!put("'", 1)) {
        return false;
    }
    for (const char *p = text; *p != '\0'; ++p) {
        bool ok = (*p == '\'') ? put("'\\''", 4) : put(p, 1);
        if (!ok) {
            out[0] = '\0';
            return false;
        }
    }
    if (!put("'", 1)) {
        out[0] = '\0';
        return false;
    }
    out[n] = '\0';
    return true;
}

bool shell_quote::AppendQuoted(char *cmd, size_t cap, const char *text)
{
    size_t used = strnlen(cmd, cap);
    if (used >= cap) {
        return false;
    }
    if (!shell_quote::Quote(text, cmd + used, cap - used)) {
        cmd[used] = '\0';
        return false;
    }
    return true;
}

bool shell_quote::AppendWord(char *cmd, size_t cap, const char *text)
{
    if (text == nullptr) {
        text = "";
    }
    bool bPlain = text[0] != '\0';
    for (const char *p = text; *p != '\0' && bPlain; ++p) {
        char c = *p;
        bPlain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '/' || c == '.' || c == '_' || c == '-';
    }
    return bPlain ? text::Append(cmd, cap, text) : shell_quote::AppendQuoted(cmd, cap, text);
}
