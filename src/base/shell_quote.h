#pragma once

#include <cstddef>

// Turns any outside text into exactly one shell word: the text between single
// quotes, each embedded single quote written as '\'' . An empty text becomes
// ''. Returns false (out left empty) when the quoted word does not fit cap,
// so that no caller ever runs a cut word.
[[nodiscard]] bool FUNC_ShellQuote(const char *text, char *out, size_t cap);

// Appends the quoted word to the command being built in cmd. Returns false,
// cmd unchanged, when it would not fit.
[[nodiscard]] bool FUNC_AppendQuoted(char *cmd, size_t cap, const char *text);
