#pragma once

// Whole files read and written in one call, for the tests, the benchmarks
// and the fuzz targets alike: nothing in here needs gtest.

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

// The bytes of the file at strPath; "" when it cannot be opened.
std::string ReadFile(const std::string &strPath);

// The bytes of the file at strPath, or strMissing when it cannot be opened:
// for checks that tell an absent file from an empty one.
std::string ReadFileOr(const std::string &strPath, const std::string &strMissing);

// The bytes of the file at strPath; none when it cannot be opened.
std::vector<unsigned char> ReadFileBytes(const std::string &strPath);

// The bytes of the open file from its start to its end, read with pread so
// that the file offset stays where it is.
std::string ReadFdFromStart(int fd);

// Creates or empties the file at strPath and writes the bytes; false when
// it cannot be opened, written whole or closed.
bool WriteFile(const std::string &strPath, const void *pData, size_t ulLen);
bool WriteFile(const std::string &strPath, const std::string &strText);
bool WriteFile(const std::string &strPath, const std::vector<unsigned char> &vecData);

// The same, then the file gets the mode (0755 makes a script runnable).
bool WriteFile(const std::string &strPath, const std::string &strText, mode_t mode);

// True when strPath leads to something (a link to nothing does not count).
bool Exists(const std::string &strPath);
