#pragma once

#include <cstddef>

// Builds one shell command line in the caller's buffer, part by part: fixed
// text stands as written, every outside value becomes exactly one shell word.
// The first part that does not fit fails the build and every later part is
// skipped, so the buffer only ever holds whole parts (never a cut word) and a
// chain of parts needs one check at its end. A command whose build failed is
// never run: Ok() or Finish() says so.
class ShellCommand {
public:
    // Starts with an empty command; a capacity of 0 fails at once.
    ShellCommand(char *pszCmd, size_t ulCap);
    ShellCommand(const ShellCommand &) = delete;
    ShellCommand &operator=(const ShellCommand &) = delete;

    // Fixed text of the command, as it stands.
    ShellCommand &Text(const char *pszText);
    // Fixed text made from a format and numbers or fixed names.
    ShellCommand &Format(const char *pszFmt, ...) __attribute__((format(printf, 2, 3)));
    // An outside value as one word: letters, digits and "/._-" stand as they
    // are, anything else (or an empty value) is single-quoted.
    ShellCommand &Word(const char *pszValue);
    // An outside value as one single-quoted word, whatever it holds.
    ShellCommand &Quoted(const char *pszValue);

    // Fails the build for a part the caller could not make (a value too
    // long for its own buffer).
    void Fail() { m_bOk = false; }

    // True when every part fitted. After a failure the buffer holds the parts
    // before the one that did not fit (for a message), and must not run.
    [[nodiscard]] bool Ok() const { return m_bOk; }
    // Ok(); after a failure the buffer is emptied as well, so that nothing
    // of the refused command is left to run.
    [[nodiscard]] bool Finish();

private:
    char *m_pszCmd;
    size_t m_ulCap;
    bool m_bOk;
};
