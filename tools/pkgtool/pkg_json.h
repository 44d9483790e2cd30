#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// The one JSON writer of pkgtool's outputs: objects and arrays are opened
// and closed, each member is its key and then its value, and the writer puts
// ", " between neighbours and ": " after a key. Strings are escaped here and
// nowhere else: a quote and a backslash get a backslash, and every byte
// outside printable ASCII becomes the code point of the same number, so
// that a name read from a package reaches no terminal as it is and the
// output is always valid JSON.
class JsonWriter {
public:
    explicit JsonWriter(FILE *fp) : m_fp(fp) {}

    JsonWriter &Open() { return Begin('{'); }
    JsonWriter &Close() { return End('}'); }
    JsonWriter &OpenArray() { return Begin('['); }
    JsonWriter &CloseArray() { return End(']'); }
    // The key of the next value, in an object.
    JsonWriter &Key(const char *pszKey);

    JsonWriter &String(const std::string &strText);
    JsonWriter &Bool(bool bValue);
    JsonWriter &Int(int64_t llValue);
    JsonWriter &Unsigned(uint64_t ullValue);
    JsonWriter &Null();

    // A string, or null when there is none.
    JsonWriter &StringOrNull(const char *pszText);

private:
    JsonWriter &Begin(char cOpen);
    JsonWriter &End(char cClose);
    // The separator before a value or a key: none first in its object or
    // array, and none for the value of a key.
    void Separate();

    FILE *m_fp;
    std::vector<bool> m_vecFirst; // per open object or array: nothing in it yet
    bool m_bAfterKey = false;
};
