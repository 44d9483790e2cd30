#pragma once

// Zip archives made byte by byte for the tests of the customisation archive:
// the zip tool makes only sound archives, and these tests need links,
// devices, hostile names and headers that disagree as well.
//
//   std::string zip = MakeTestZip({{"oem/cfginfo.txt", "c"},
//                                  {"res_compress.tar.gz", "/tmp/Program.bin", 0120777}});
//
// Members are stored (or deflated when asked), made on Unix: the mode, file
// type included, stands in the high half of the external attributes.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct ZipMember {
    ZipMember(std::string name, std::string data = "", uint32_t mode = 0100644)
        : strName(std::move(name)), strData(std::move(data)), ulMode(mode)
    {
    }

    std::string strName;
    std::string strData;          // a link's target for a link
    uint32_t ulMode = 0100644;    // Unix mode with its file type; 0: none
    uint16_t uiFlags = 0;         // 0x0008: sizes in a data descriptor after the data
    std::string strExtra;         // extra field of both headers
    std::string strLocalName;     // the local header's name, when it is to differ
    bool bDeflate = false;        // deflated instead of stored
    uint32_t ulSizeSaid = 0;      // not 0: the size both headers give instead
};

// A directory member ("oem/").
ZipMember ZipDir(const std::string &strName);

// The archive; strPrefix stands before the first member.
std::string MakeTestZip(const std::vector<ZipMember> &vecMembers, const std::string &strPrefix = "");

// An Info-ZIP Unicode path extra field that names the member strName.
std::string ZipUnicodePathField(const std::string &strName);

// An ASi Unix extra field: the mode and, for a link, its target.
std::string ZipAsiUnixField(uint16_t uiMode, const std::string &strLink);
