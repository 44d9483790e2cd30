#pragma once

// Searches in the texts a test collects (console, logs, tool output) and the
// quoting of the tests' own shell commands. Nothing in here needs gtest.

#include <cstddef>
#include <string>

// True when strPart occurs in strText.
bool Contains(const std::string &strText, const std::string &strPart);

// How often strPart occurs in strText, overlapping occurrences counted.
size_t Count(const std::string &strText, const std::string &strPart);

// The bytes in standard base64 with padding, the model the decoder's tests
// and the OTA parameters are made with.
std::string Base64Encode(const std::string &strBytes);

// strText as one single-quoted word for the tests' own shell commands.
std::string ShellWord(const std::string &strText);
