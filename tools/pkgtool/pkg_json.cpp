/*
 * Streams JSON to a FILE as the calls arrive, keeping no document in memory. Values and keys pass
 * through Separate, which picks the comma from a stack with one flag per open container. Each End
 * needs its own earlier Begin.
 */
#include "pkg_json.h"

#include <cinttypes>

void JsonWriter::Separate()
{
    if (m_bAfterKey) {
        // Used up by one value, so in {"a": 1, "b": 2} the key b gets its comma again.
        m_bAfterKey = false;
        return;
    }
    if (!m_vecFirst.empty()) {
        if (!m_vecFirst.back()) {
            fputs(", ", m_fp);
        }
        m_vecFirst.back() = false;
    }
}

JsonWriter &JsonWriter::Begin(char cOpen)
{
    // Must precede the push: the comma belongs to the enclosing container.
    Separate();
    fputc(cOpen, m_fp);
    m_vecFirst.push_back(true);
    return *this;
}

JsonWriter &JsonWriter::End(char cClose)
{
    m_vecFirst.pop_back();
    fputc(cClose, m_fp);
    return *this;
}

JsonWriter &JsonWriter::Key(const char *pszKey)
{
    String(pszKey);
    fputs(": ", m_fp);
    // Set only after String, whose Separate would otherwise consume it.
    m_bAfterKey = true;
    return *this;
}

JsonWriter &JsonWriter::String(const std::string &strText)
{
    Separate();
    fputc('"', m_fp);
    for (unsigned char c : strText) {
        if (c == '"' || c == '\\') {
            fprintf(m_fp, "\\%c", c);
        } else if (c < 0x20 || c >= 0x7f) {
            fprintf(m_fp, "\\u%04x", c);
        } else {
            fputc(c, m_fp);
        }
    }
    fputc('"', m_fp);
    return *this;
}

JsonWriter &JsonWriter::Bool(bool bValue)
{
    Separate();
    fputs(bValue ? "true" : "false", m_fp);
    return *this;
}

JsonWriter &JsonWriter::Int(int64_t llValue)
{
    Separate();
    fprintf(m_fp, "%" PRId64, llValue);
    return *this;
}

JsonWriter &JsonWriter::Unsigned(uint64_t ullValue)
{
    Separate();
    fprintf(m_fp, "%" PRIu64, ullValue);
    return *this;
}

JsonWriter &JsonWriter::Null()
{
    Separate();
    fputs("null", m_fp);
    return *this;
}

JsonWriter &JsonWriter::StringOrNull(const char *pszText)
{
    return pszText != nullptr ? String(pszText) : Null();
}
