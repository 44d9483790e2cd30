#include "package/package_format.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "support/stdout_capture.h"
#include "support/temp_dir.h"
#include "support/test_package.h"

namespace {

// A package with slots 0, 2 and 5 filled.
std::string BuildThreeImages(const TempDir &dir)
{
    // Slot 5 is the highest one filled, so the table has six entries and slots 1, 3 and 4 stay
    // absent. Slot 2's data starts 4 bytes into the body, right after "boot". The tests below rely
    // on these numbers.
    PkgSpec stPkg = MakeTestPackageSpec();
    AddTestImage(&stPkg, 0, "boot", 0x0, "u-boot.bin");
    AddTestImage(&stPkg, 2, std::string(1000, 'c'), 0x40000, "config.bin");
    AddTestImage(&stPkg, 5, "web", 0x1200000, "activex.bin");
    std::string path = dir.File("Program.bin");
    EXPECT_TRUE(BuildTestPackage(path, stPkg));
    return path;
}

} // namespace

TEST(ReadFileStruct, ReadsTableAndHandsItOver)
{
    TempDir dir;
    std::string path = BuildThreeImages(dir);
    StdoutCapture cap;
    UniqueFileStruct table = UPDATE_ReadFileStruct(path.c_str());
    std::string out = cap.Finish();
    ASSERT_TRUE(table);
    EXPECT_EQ(out, "sub image count 6\n");
    ASSERT_EQ(table.count(), 6u);

    const SubImageEntry *e = package::GetSubImage(table, 2);
    EXPECT_STREQ(e->FileName, "config.bin");
    EXPECT_EQ(e->FileLength, 1000u);
    EXPECT_EQ(e->FileOffset, PACKAGE_BODY_OFFSET + 4);
    EXPECT_EQ(e->FlashOffset, 0x40000u);
    EXPECT_EQ(package::GetSubImage(table, 5)->FlashOffset, 0x1200000u);
    EXPECT_FALSE(package::SubImagePresent(package::GetSubImage(table, 1)));

    // The table lies at 2052 + 144 x slot in the file, little-endian.
    std::string raw = TempDir::Read(path);
    // Slot 2's entry starts at byte 2340 and slot 5's at 2772. Looking at the raw bytes checks the
    // file layout without going through the reader.
    EXPECT_EQ(raw.substr(TestEntryField(2, offsetof(SubImageEntry, FileLength)), 4), TestLe32(1000));
    EXPECT_EQ(raw.substr(TestEntryField(5, offsetof(SubImageEntry, FlashOffset)), 4), TestLe32(0x1200000));

    // Ownership moves with the table.
    UniqueFileStruct moved = std::move(table);
    EXPECT_FALSE(table);
    EXPECT_EQ(moved.count(), 6u);
}

TEST(ReadFileStruct, SlotsAtOrBeyondTheCountReadAsAbsent)
{
    TempDir dir;
    std::string path = BuildThreeImages(dir);
    StdoutCapture cap;
    UniqueFileStruct table = UPDATE_ReadFileStruct(path.c_str());
    cap.Finish();
    ASSERT_TRUE(table);
    EXPECT_TRUE(package::SubImagePresent(package::GetSubImage(table, 5)));
    // With six entries, 6 is the first slot outside the table, and 0xFFFFFFFF would expose index
    // arithmetic that wraps. The lookup must still return a readable entry, so callers need no
    // null check.
    for (uint32_t slot : {6u, 7u, 0xFFFFFFFFu}) {
        const SubImageEntry *e = package::GetSubImage(table, slot);
        ASSERT_NE(e, nullptr);
        EXPECT_FALSE(package::SubImagePresent(e)) << "slot " << slot;
        EXPECT_EQ(e->FileOffset, 0u);
    }
    UniqueFileStruct empty;
    EXPECT_FALSE(package::SubImagePresent(package::GetSubImage(empty, 0)));
}

TEST(ReadFileStruct, PackageEndingInsideTheTableHasEmptyTailAndIsRefused)
{
    TempDir dir;
    std::string path = BuildThreeImages(dir);
    // Cut the file in the middle of entry 3: entries 0 to 2 whole, 3 partial,
    // 4 and 5 missing.
    ASSERT_EQ(truncate(path.c_str(), TestEntryField(3, 60)), 0);
    UniqueFileStruct table;
    uint32_t count = 0;
    // Two counts are in play here: the separate one is what the header states (6), while
    // table.count() is how many entries at least begin inside the file (4, with the partial entry
    // 3 included).
    EXPECT_EQ(ReadTestPackageTable(path, &table, &count), FILESTRUCT_OK);
    EXPECT_EQ(count, 6u);
    // Only what the file holds is kept; the rest reads as absent.
    EXPECT_EQ(table.count(), 4u);
    EXPECT_EQ(package::GetSubImage(table, 2)->FileLength, 1000u);
    EXPECT_FALSE(package::SubImagePresent(package::GetSubImage(table, 5)));
    EXPECT_STREQ(package::GetSubImage(table, 5)->FileName, "");

    // The updater's reader refuses it: the table cannot be larger than the
    // file, and the entries point past its end.
    StdoutCapture cap;
    UniqueFileStruct refused = UPDATE_ReadFileStruct(path.c_str());
    std::string out = cap.Finish();
    EXPECT_FALSE(refused);
    // A search with rfind from position 0 matches only at the start, so these two lines must come
    // first. 2916 is 2052 + 6 x 144, and 2544 is the cut at 2052 + 3 x 144 + 60.
    EXPECT_EQ(out.rfind("sub image count 6\nsub image count 6: the table would end at 2916, past the "
                        "end of the package (2544 bytes).\n",
                        0),
              0u)
        << out;
    EXPECT_NE(out.find("Invalid sub image table, package refused. BinFile:" + path + "\n"),
              std::string::npos)
        << out;
}

TEST(ReadFileStruct, FailuresAreReportedAndLeaveNothing)
{
    TempDir dir;
    std::string good = BuildThreeImages(dir);
    std::string raw = TempDir::Read(good);

    std::string zeroCount = raw;
    zeroCount.replace(PACKAGE_COUNT_OFFSET, 4, TestLe32(0));
    std::string hugeCount = raw;
    hugeCount.replace(PACKAGE_COUNT_OFFSET, 4, TestLe32(0xFFFFFFFFu));
    std::string overBound = raw;
    overBound.replace(PACKAGE_COUNT_OFFSET, 4, TestLe32(PACKAGE_MAX_SUB_IMAGES + 1));

    struct Case {
        const char *pszName;
        std::string strPath;
        std::string strExpected;
    } const astCases[] = {
        {"missing", dir.File("missing.bin"),
         "Get patifition failed. BinFile:" + dir.File("missing.bin") + "\n"},
        {"count 0", dir.Write("zero.bin", zeroCount),
         "Read image file failed. BinFile:" + dir.File("zero.bin") + "\n"},
        {"100 bytes", dir.Write("short.bin", raw.substr(0, 100)),
         "Read image file failed. BinFile:" + dir.File("short.bin") + "\n"},
        {"directory", dir.Path(), "Read image file failed. BinFile:" + dir.Path() + "\n"},
        {"count 2^32-1", dir.Write("huge.bin", hugeCount),
         "sub image count 4294967295 is more than 64, package refused. BinFile:" +
             dir.File("huge.bin") + "\n"},
        {"count over bound", dir.Write("over.bin", overBound),
         "sub image count 65 is more than 64, package refused. BinFile:" + dir.File("over.bin") +
             "\n"},
    };
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.pszName);
        StdoutCapture cap;
        UniqueFileStruct table = UPDATE_ReadFileStruct(c.strPath.c_str());
        std::string out = cap.Finish();
        EXPECT_FALSE(table);
        EXPECT_EQ(table.count(), 0u);
        EXPECT_EQ(out, c.strExpected);
    }
}

TEST(ReadFileStruct, CountCutShortReadsAsItsBytes)
{
    // A package that ends two bytes into the count field reads those bytes
    // as a partial little-endian count.
    TempDir dir;
    std::string raw(PACKAGE_COUNT_OFFSET, '\0');
    raw += std::string("\x02\x01", 2);
    std::string path = dir.Write("cut.bin", raw);
    UniqueFileStruct table;
    uint32_t count = 0;
    EXPECT_EQ(ReadTestPackageTable(path, &table, &count), FILESTRUCT_TOO_MANY);
    EXPECT_EQ(count, 0x0102u);
    raw.back() = '\0';
    path = dir.Write("cut.bin", raw);
    EXPECT_EQ(ReadTestPackageTable(path, &table, &count), FILESTRUCT_OK);
    EXPECT_EQ(count, 2u);
    // No entry lies in the file, so none takes memory.
    EXPECT_EQ(table.count(), 0u);
    EXPECT_TRUE(table);
    EXPECT_FALSE(package::SubImagePresent(package::GetSubImage(table, 0)));
}

// The number is read as a signed 32-bit value and its bits are then taken as unsigned: "-1"
// becomes 0xFFFFFFFF, and "4294967295" stops at 0x7FFFFFFF instead of giving the same result.
// Leading blanks are skipped, reading ends at the first non-digit, and text without a number, such
// as "- 5", gives 0.
TEST(CrcSum, ConvertsLikeAtoiWithSaturation)
{
    struct Case {
        const char *pszText;
        uint32_t uiCrc;
    } const astCases[] = {
        {"-1", 0xFFFFFFFFu},
        {"4294967295", 0x7FFFFFFFu},
        {"2147483647", 0x7FFFFFFFu},
        {"-2147483648", 0x80000000u},
        {"-99999999999999999999", 0x80000000u},
        {"  +12abc", 12u},
        {"\t-7", 0xFFFFFFF9u},
        {"abc", 0u},
        {"", 0u},
        {"- 5", 0u},
        {"-600978060", 0xDC2DCD74u},
    };
    for (const Case &c : astCases) {
        EXPECT_EQ(package::CrcSumToCrc(c.pszText), c.uiCrc) << '"' << c.pszText << '"';
    }
}

TEST(VersionRecord, SplitsFieldsAtDollars)
{
    // ulFields counts the fields found, empty ones included, so "$$$" has four. Fields the text
    // never reaches must read as empty strings with a CRC of 0, and a fifth field or later is
    // ignored.
    struct Case {
        const char *pszHead;
        uint32_t ulFields;
        const char *pszInner;
        const char *pszPub;
        const char *pszCrc;
        uint32_t uiCrc;
    } const astCases[] = {
        {"V1.0$r$V5.2.0.7$-1", 4, "V1.0", "V5.2.0.7", "-1", 0xFFFFFFFFu},
        {"V1.0$r$V5.2.0.7$12$more$fields", 4, "V1.0", "V5.2.0.7", "12", 12u},
        {"V1.0", 1, "V1.0", "", "", 0u},
        {"V1.0$r$V5", 3, "V1.0", "V5", "", 0u},
        {"$$$", 4, "", "", "", 0u},
        // Only the first 16 characters of crcSum count.
        {"a$b$c$0000000000000000123", 4, "a", "c", "0000000000000000", 0u},
    };
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.pszHead);
        char head[PACKAGE_HEAD_SIZE] = {};
        // Strictly less leaves at least one zero byte after the text, so these cases end at a NUL
        // and not at the end of the field.
        ASSERT_LT(strlen(c.pszHead), sizeof(head));
        memcpy(head, c.pszHead, strlen(c.pszHead));
        VersionRecord rec;
        package::ParseVersionRecord(head, sizeof(head), &rec);
        EXPECT_EQ(rec.ulFieldCount, c.ulFields);
        EXPECT_STREQ(rec.szInnerVersion, c.pszInner);
        EXPECT_STREQ(rec.szPubVersion, c.pszPub);
        EXPECT_STREQ(rec.szCrcSum, c.pszCrc);
        EXPECT_EQ(rec.uiCrcSum, c.uiCrc);
    }
}

TEST(VersionRecord, CutsLongFieldsAndStopsAtTheFieldEnd)
{
    // No NUL in the whole 256-byte field: the text ends at its 255th byte,
    // where the admission check ends it too.
    char head[PACKAGE_HEAD_SIZE];
    memset(head, 'x', sizeof(head));
    // The first field is 200 letters long and gets cut to HEAD_INNER_VERSION_LEN, yet parsing goes
    // on at its dollar. The third field runs from byte 203 to byte 254, which makes "p" and 51
    // letters.
    memcpy(head + 200, "$r$p", 4);
    VersionRecord rec;
    package::ParseVersionRecord(head, sizeof(head), &rec);
    EXPECT_EQ(strlen(rec.szInnerVersion), HEAD_INNER_VERSION_LEN);
    EXPECT_STREQ(rec.szReserved, "r");
    EXPECT_EQ(std::string(rec.szPubVersion), "p" + std::string(51, 'x'));
    EXPECT_EQ(rec.ulFieldCount, 3u);

    // A crcSum that reaches into the last byte loses its last digit.
    memset(head, 0, sizeof(head));
    memset(head, 'v', 240);
    // These 16 characters fill bytes 240 to 255. The last digit sits in byte 255, which is never
    // part of the text, so 10 of the 11 digits remain.
    memcpy(head + 240, "$r$p$12345678901", 16);
    package::ParseVersionRecord(head, sizeof(head), &rec);
    EXPECT_STREQ(rec.szCrcSum, "1234567890");
}

TEST(ReadFileStruct, NameFillingItsWholeFieldEndsInsideTheEntry)
{
    TempDir dir;
    std::string path = BuildThreeImages(dir);
    // Slot 2's name as 128 letters and no NUL.
    ASSERT_TRUE(PatchTestFile(path, TestEntryField(2), std::string(128, 'n')));

    StdoutCapture cap;
    UniqueFileStruct table = UPDATE_ReadFileStruct(path.c_str());
    cap.Finish();
    ASSERT_TRUE(table);
    const SubImageEntry *e = package::GetSubImage(table, 2);
    // The reader ends the name inside its own 128 bytes by giving up the last letter, so it can be
    // used as a C string without running into the fields behind it.
    EXPECT_EQ(strnlen(e->FileName, sizeof(e->FileName)), 127u);
    EXPECT_EQ(e->FileLength, 1000u);
}

TEST(ReadFileStruct, AnyBadTableGivesAFewLinesWithItsNamesEscaped)
{
    // 40 entries, each past the end of the file and named with a terminal
    // escape: three are named, the rest counted.
    TempDir dir;
    const uint32_t ulCount = 40;
    std::string raw(PACKAGE_TABLE_OFFSET, '\0');
    raw.replace(PACKAGE_COUNT_OFFSET, 4, TestLe32(ulCount));
    for (uint32_t s = 0; s < ulCount; ++s) {
        std::string entry(sizeof(SubImageEntry), '\0');
        entry.replace(0, 9, "\x1b[2Jevil\n");
        entry.replace(offsetof(SubImageEntry, FileLength), 8, TestLe32(10) + TestLe32(5000000));
        raw += entry;
    }
    raw.resize(8192, '\0');
    std::string path = dir.Write("Program.bin", raw);

    StdoutCapture cap;
    UniqueFileStruct table = UPDATE_ReadFileStruct(path.c_str());
    std::string out = cap.Finish();
    EXPECT_FALSE(table);
    std::string strLine = "(\\x1b[2Jevil\\x0a): offset 5000000 length 10 end 5000010 ends past the "
                          "end of the package (package 8192 bytes).\n";
    EXPECT_EQ(out, "sub image count 40\nsub image 0 " + strLine + "sub image 1 " + strLine +
                       "sub image 2 " + strLine + "37 more faults of the sub image table.\n" +
                       "Invalid sub image table, package refused. BinFile:" + path + "\n");
}

TEST(ReadFileStruct, CountExactlyAtTheCapIsReadWhole)
{
    // The last slot the cap allows holds an image: every entry is read, the
    // last one too.
    TempDir dir;
    PkgSpec stPkg = MakeTestPackageSpec();
    AddTestImage(&stPkg, 3, "kernel", 0x0, "uImage");
    AddTestImage(&stPkg, PACKAGE_MAX_SUB_IMAGES - 1, "last", 0x0, "last.bin");
    std::string path = dir.File("Program.bin");
    ASSERT_TRUE(BuildTestPackage(path, stPkg));

    StdoutCapture cap;
    UniqueFileStruct table = UPDATE_ReadFileStruct(path.c_str());
    std::string out = cap.Finish();
    ASSERT_TRUE(table) << out;
    EXPECT_EQ(out, "sub image count " + std::to_string(PACKAGE_MAX_SUB_IMAGES) + "\n");
    ASSERT_EQ(table.count(), size_t{PACKAGE_MAX_SUB_IMAGES});
    const SubImageEntry *e = package::GetSubImage(table, PACKAGE_MAX_SUB_IMAGES - 1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->FileLength, 4u);
}
