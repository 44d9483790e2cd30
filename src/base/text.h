#pragma once

#include <cstdarg>
#include <cstddef>

// Bounded text. Fixed-size fields are always filled through these helpers so
// that they stay terminated and never overflow.

namespace text {

// Copies at most cap-1 characters of src into dst and zeroes the rest of the
// field. A null src gives an empty field. Returns true when src fitted whole.
bool Copy(char *dst, size_t cap, const char *src);

// snprintf into a fixed buffer. Returns true when the whole text fitted;
// false (buffer holds a cut text) when it did not or formatting failed.
// Callers that build commands or paths refuse a cut text.
[[nodiscard]] bool Format(char *dst, size_t cap, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
[[nodiscard]] bool FormatV(char *dst, size_t cap, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));

// Appends src to the terminated text in dst. Returns false, leaving dst as it
// was, when the result would not fit.
[[nodiscard]] bool Append(char *dst, size_t cap, const char *src);

// Appends a formatted text; false (dst unchanged) when it would not fit.
[[nodiscard]] bool AppendFormat(char *dst, size_t cap, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
[[nodiscard]] bool AppendFormatV(char *dst, size_t cap, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));

// Copies the text of src (at most ulSrcLen bytes, up to its first NUL)
// into dst with every byte outside printable ASCII (0x20 to 0x7e) and the
// backslash written as \xHH: a name from outside then cannot move a
// terminal's cursor, start an escape sequence or forge a line of the log.
// At most cap-1 characters, never a cut escape; true when all of src fitted.
bool Escape(char *dst, size_t cap, const char *src, size_t ulSrcLen);

// Room for the escape of a field of n bytes with its NUL.
constexpr size_t EscapedSize(size_t n)
{
    return 4 * n + 1;
}

} // namespace text
