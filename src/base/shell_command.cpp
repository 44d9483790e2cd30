#include "base/shell_command.h"

#include <cstdarg>
#include <cstring>

#include "base/shell_quote.h"
#include "base/text.h"

ShellCommand::ShellCommand(char *pszCmd, size_t ulCap)
    : m_pszCmd(pszCmd), m_ulCap(ulCap), m_bOk(pszCmd != nullptr && ulCap > 0)
{
    if (m_bOk) {
        m_pszCmd[0] = '\0';
    }
}

ShellCommand &ShellCommand::Text(const char *pszText)
{
    m_bOk = m_bOk && text::Append(m_pszCmd, m_ulCap, pszText);
    return *this;
}

ShellCommand &ShellCommand::Format(const char *pszFmt, ...)
{
    if (m_bOk) {
        va_list ap;
        va_start(ap, pszFmt);
        m_bOk = text::AppendFormatV(m_pszCmd, m_ulCap, pszFmt, ap);
        va_end(ap);
    }
    return *this;
}

ShellCommand &ShellCommand::Word(const char *pszValue)
{
    m_bOk = m_bOk && shell_quote::AppendWord(m_pszCmd, m_ulCap, pszValue);
    return *this;
}

ShellCommand &ShellCommand::Quoted(const char *pszValue)
{
    m_bOk = m_bOk && shell_quote::AppendQuoted(m_pszCmd, m_ulCap, pszValue);
    return *this;
}

bool ShellCommand::Finish()
{
    // A null buffer or zero capacity also fails the build, so both are tested again before
    // clearing.
    if (!m_bOk && m_pszCmd != nullptr && m_ulCap > 0) {
        memset(m_pszCmd, 0, m_ulCap);
    }
    return m_bOk;
}
