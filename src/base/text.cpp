/*
 * Bounded string writes whose result tells whether everything fitted. On overflow Copy and Format
 * leave the cut text in dst, while the Append functions keep the old string, which must already be
 * terminated within cap.
 */
#include "base/text.h"

#include <cstdio>
#include <cstring>

bool text::Copy(char *dst, size_t cap, const char *src)
{
    if (dst == nullptr || cap == 0) {
        return src == nullptr || src[0] == '\0';
    }
    memset(dst, 0, cap);
    if (src == nullptr) {
        return true;
    }
    size_t len = strnlen(src, cap);
    bool fits = len < cap;
    if (!fits) {
        len = cap - 1;
    }
    memcpy(dst, src, len);
    return fits;
}

bool text::FormatV(char *dst, size_t cap, const char *fmt, va_list ap)
{
    if (dst == nullptr || cap == 0) {
        return false;
    }
    int n = vsnprintf(dst, cap, fmt, ap);
    if (n < 0) {
        dst[0] = '\0';
        return false;
    }
    // vsnprintf returns the full length without the terminator, so n equal to cap already means a
    // lost character.
    return static_cast<size_t>(n) < cap;
}

bool text::Format(char *dst, size_t cap, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    bool ok = text::FormatV(dst, cap, fmt, ap);
    va_end(ap);
    return ok;
}

bool text::Append(char *dst, size_t cap, const char *src)
{
    size_t used = strnlen(dst, cap);
    size_t add = strlen(src);
    // Testing used first keeps the subtraction from wrapping. With cap 8 and 5 used, 2 more
    // characters fit and 3 do not.
    if (used >= cap || add >= cap - used) {
        return false;
    }
    memcpy(dst + used, src, add + 1);
    return true;
}

bool text::AppendFormatV(char *dst, size_t cap, const char *fmt, va_list ap)
{
    size_t used = strnlen(dst, cap);
    if (used >= cap) {
        return false;
    }
    bool ok = text::FormatV(dst + used, cap - used, fmt, ap);
    if (!ok) {
        // Drops the cut part that FormatV left behind.
        dst[used] = '\0';
    }
    return ok;
}

bool text::AppendFormat(char *dst, size_t cap, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    bool ok = text::AppendFormatV(dst, cap, fmt, ap);
    va_end(ap);
    return ok;
}
