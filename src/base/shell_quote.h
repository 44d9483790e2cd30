#pragma once

#include <cstddef>

namespace shell_quote {

// Turns any outside text into exactly one shell word: the text between single
// quotes, each embedded single quote written as '\'' . An empty text becomes
// ''. Returns false (out left empty) when the quoted word does not fit cap,
// so that no caller ever runs a cut word.
[[nodiscard]] bool Quote(const char *text, char *out, size_t cap);

// Appends the quoted word to the command being built in cmd. Returns false,
// cmd unchanged, when it would not fit.
[[nodiscard]] bool AppendQuoted(char *cmd, size_t cap, const char *text);

// Appends text as one shell word, quoted only when it needs it: a text made
// of letters, digits and "/._-" alone stands as it is, so fixed names read
// in command lines and logs exactly as written; anything else (or an empty
// text) becomes one quoted word. False, cmd unchanged, when it does not fit.
[[nodiscard]] bool AppendWord(char *cmd, size_t cap, const char *text);

} // namespace shell_quote
