#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// JSON string escaping for the records and the report. Console output and
// files are bytes: valid UTF-8 passes as it is, any other byte becomes the
// code point of the same number (U+0080 to U+00FF), so the report is always
// valid JSON.

inline size_t DevsimUtf8Length(const std::string &text, size_t i)
{
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t n = 0;
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
    } else {
        return 0;
    }
    if (i + n > text.size()) {
        return 0;
    }
    for (size_t k = 1; k < n; ++k) {
        if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) {
            return 0;
        }
    }
    return n;
}

inline void DevsimJsonEscape(std::string &out, const std::string &text)
{
    out += '"';
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        char buf[8];
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else if (c < 0x80) {
                out += static_cast<char>(c);
            } else if (size_t n = DevsimUtf8Length(text, i)) {
                out.append(text, i, n);
                i += n - 1;
            } else {
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            }
        }
    }
    out += '"';
}

inline std::string DevsimJsonQuote(const std::string &text)
{
    std::string out;
    DevsimJsonEscape(out, text);
    return out;
}

// Writes one JSON document member by member, in the order of the calls, and
// places the commas itself: a renderer then reads as the list of what the
// document holds. Numbers the caller already has as text (a count from one
// of our own logs, a formatted fraction) go in through Raw as they are.
class DevsimJsonWriter {
public:
    DevsimJsonWriter &Object(const char *key = nullptr) { return Open(key, '{'); }
    DevsimJsonWriter &Array(const char *key = nullptr) { return Open(key, '['); }
    DevsimJsonWriter &Close()
    {
        out_ += nested_.back();
        nested_.pop_back();
        first_ = false;
        return *this;
    }
    DevsimJsonWriter &Raw(const char *key, const std::string &text)
    {
        Member(key);
        out_ += text;
        return *this;
    }
    DevsimJsonWriter &Text(const char *key, const std::string &text)
    {
        Member(key);
        DevsimJsonEscape(out_, text);
        return *this;
    }
    // The text, or null where there is none (a file that was not there).
    DevsimJsonWriter &OptText(const char *key, bool present, const std::string &text)
    {
        return present ? Text(key, text) : Raw(key, "null");
    }
    DevsimJsonWriter &Int(const char *key, long long value) { return Raw(key, std::to_string(value)); }
    DevsimJsonWriter &Uint(const char *key, unsigned long long value) { return Raw(key, std::to_string(value)); }
    DevsimJsonWriter &Bool(const char *key, bool value) { return Raw(key, value ? "true" : "false"); }
    DevsimJsonWriter &Null(const char *key) { return Raw(key, "null"); }

    const std::string &Result() const { return out_; }

private:
    DevsimJsonWriter &Open(const char *key, char open)
    {
        Member(key);
        out_ += open;
        nested_ += open == '{' ? '}' : ']';
        first_ = true;
        return *this;
    }
    // The comma before every member but the first of its object or array,
    // and the key in an object (array elements pass none).
    void Member(const char *key)
    {
        if (!first_) out_ += ',';
        first_ = false;
        if (key) {
            DevsimJsonEscape(out_, key);
            out_ += ':';
        }
    }

    std::string out_;
    std::string nested_;  // the closing brackets of the open levels
    bool first_ = true;
};
