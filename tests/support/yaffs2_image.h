#pragma once

// A small yaffs2 image writer for the tests: regular files and directories
// in the root directory, each object a header chunk and its data chunks,
// every chunk one page followed by its spare bytes with the packed tags
// (sequence number, object id, chunk id, byte count), padded to whole erase
// blocks. Debian's unyaffs reads what it makes.

#include <cstdint>
#include <string>
#include <vector>

namespace yaffs2_test {

struct Entry {
    std::string strName;
    std::string strData;   // a file's bytes
    bool bDirectory = false;
};

// Records of a page (ulPage bytes) and its spare bytes (ulSpare), as
// nandwrite -o takes them, for blocks of ulPagesPerBlock pages.
std::vector<unsigned char> MakeImage(const std::vector<Entry> &vecEntries, uint32_t ulPage = 2048,
                                     uint32_t ulSpare = 64, uint32_t ulPagesPerBlock = 64);

} // namespace yaffs2_test
