#include "package/table_check.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A table of the given entries (name, length, offset), slot 0 first.
struct Entry {
    uint32_t ulLength;
    uint32_t ulOffset;
};

UniqueFileStruct MakeTable(const std::vector<Entry> &vecEntries)
{
    auto *p = static_cast<SubImageEntry *>(calloc(vecEntries.size(), sizeof(SubImageEntry)));
    for (size_t i = 0; i < vecEntries.size(); ++i) {
        snprintf(p[i].FileName, sizeof(p[i].FileName), "img%zu", i);
        p[i].FileLength = vecEntries[i].ulLength;
        p[i].FileOffset = vecEntries[i].ulOffset;
        p[i].FlashOffset = 0x12345678;
    }
    return UniqueFileStruct(p, static_cast<uint32_t>(vecEntries.size()));
}

void Collect(const TableFault *pstFault, void *pvCtx)
{
    char szText[512];
    EXPECT_TRUE(package::FormatTableFault(pstFault, szText, sizeof(szText)));
    static_cast<std::vector<std::string> *>(pvCtx)->push_back(szText);
}

} // namespace

// Each kind of fault on slot 1 of a three-entry table whose other entries
// are sound, in a package of 10000 bytes (or the size a case names).
TEST(CheckFileStruct, NamesTheSlotAndWhatIsWrong)
{
    const uint64_t kSize = 10000;
    struct Case {
        const char *pszName;
        Entry stEntry;
        uint64_t ullSize;
        const char *pszFault; // nullptr: no fault
    } const astCases[] = {
        {"ends exactly at the end", {5904, 4096}, kSize, nullptr},
        {"starts exactly at 4096", {1, 4096}, kSize, nullptr},
        {"empty slot with wild offset", {0, 0xFFFFFFFFu}, kSize, nullptr},
        {"empty slot in the header", {0, 12}, kSize, nullptr},
        {"one byte past the end", {5905, 4096}, kSize,
         "sub image 1 (img1): offset 4096 length 5905 end 10001 ends past the end of the package "
         "(package 10000 bytes)"},
        {"offset past the end", {16, 20000}, kSize,
         "sub image 1 (img1): offset 20000 length 16 end 20016 ends past the end of the package "
         "(package 10000 bytes)"},
        {"in the header padding", {100, 4000}, kSize,
         "sub image 1 (img1): offset 4000 length 100 end 4100 starts inside the 4096-byte package "
         "header (package 10000 bytes)"},
        {"at offset 0", {10, 0}, kSize,
         "sub image 1 (img1): offset 0 length 10 end 10 starts inside the 4096-byte package header "
         "(package 10000 bytes)"},
        {"wraps past 32 bits", {0x200, 0xFFFFFF00u}, kSize,
         "sub image 1 (img1): offset 4294967040 length 512 end 4294967552 ends beyond 32 bits "
         "(package 10000 bytes)"},
        // Its last byte is at 2^32 - 1: no wrap, only past the end.
        {"ends exactly at 2^32", {0x100, 0xFFFFFF00u}, kSize,
         "sub image 1 (img1): offset 4294967040 length 256 end 4294967296 ends past the end of the "
         "package (package 10000 bytes)"},
        {"offset 2^31", {16, 0x80000000u}, kSize,
         "sub image 1 (img1): offset 2147483648 length 16 end 2147483664 ends past the end of the "
         "package (package 10000 bytes)"},
        // Only a file of 2 GiB or more can hold such an entry.
        {"ends at 2^31 inside a huge file", {4096, 0x80000000u - 4096}, 0x90000000ull,
         "sub image 1 (img1): offset 2147479552 length 4096 end 2147483648 ends at or beyond 2 GiB, "
         "where file offsets end (package 2415919104 bytes)"},
        {"ends below 2^31 inside a huge file", {4096, 0x80000000u - 4097}, 0x90000000ull, nullptr},
    };
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.pszName);
        UniqueFileStruct table = MakeTable({{100, 4096}, c.stEntry, {50, 4196}});
        std::vector<std::string> vecFaults;
        uint32_t ulFaults = package::CheckFileStruct(table, 3, c.ullSize, Collect, &vecFaults);
        if (c.pszFault == nullptr) {
            EXPECT_EQ(ulFaults, 0u);
            EXPECT_TRUE(vecFaults.empty());
        } else {
            EXPECT_EQ(ulFaults, 1u);
            EXPECT_EQ(vecFaults, std::vector<std::string>{c.pszFault});
        }
    }
}

// The count is checked against the file, then every entry: all faults are
// named in slot order, the count first.
TEST(CheckFileStruct, CountsEveryFaultCountFirst)
{
    UniqueFileStruct table = MakeTable({{10, 100}, {10, 5000}, {10, 9999}});
    std::vector<std::string> vecFaults;
    // 1000000 entries cannot lie in a file of 10000 bytes.
    EXPECT_EQ(package::CheckFileStruct(table, 1000000, 10000, Collect, &vecFaults), 3u);
    ASSERT_EQ(vecFaults.size(), 3u);
    EXPECT_EQ(vecFaults[0], "sub image count 1000000: the table would end at 144002052, past the "
                            "end of the package (10000 bytes)");
    EXPECT_EQ(vecFaults[1].rfind("sub image 0 (img0): ", 0), 0u);
    EXPECT_EQ(vecFaults[2].rfind("sub image 2 (img2): ", 0), 0u);
    // Without a callback the faults are only counted.
    EXPECT_EQ(package::CheckFileStruct(table, 3, 10000, nullptr, nullptr), 2u);
    // A count of 0 announces no table at all.
    EXPECT_EQ(package::CheckFileStruct(UniqueFileStruct(), 0, 10000, nullptr, nullptr), 1u);
}
