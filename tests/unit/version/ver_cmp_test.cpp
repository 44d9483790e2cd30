/*
 * Checks how two version strings are ordered, from the parse of one string to the final result.
 * Parsing gives a Type (line code and C code) and a Value (grade, main number, then P, L and C
 * numbers), both as text, and the comparison goes over Type first and Value second, in widths
 * chosen by the board's version. Result 1 means the image is taken, -1 that it is lower, of
 * another Type or that a string is null, and 0 that the versions are equal or one does not parse.
 */
#include "version/ver_cmp.h"

#include <gtest/gtest.h>

#include <string>

#include "unit/version/version_fixture.h"

namespace {

// The type and value pointers lead into static buffers of Parse, so a Parsed holds its texts only
// until the next Parse call.
struct Parsed {
    bool valid;
    const char *type;
    const char *value;
    int c;
};

Parsed Parse(const char *version)
{
    static char szValue[VER_VALUE_SIZE];
    static char szType[VER_TYPE_SIZE];
    // Starts at 0 because the parser can set the flag but does not clear it.
    int iC = 0;
    int iValid = VER_ParseVersion(version, szValue, szType, &iC);
    return Parsed{iValid == 1, szType, szValue, iC};
}

// The comparison examples: both versions as parsed, and the result.
struct CompareCase {
    const char *image;
    const char *board;
    const char *imageType; // null: not parsed or invalid
    const char *imageValue;
    int imageC;
    const char *boardType;
    const char *boardValue;
    int boardC;
    int result;
};

class CompareExample : public testing::TestWithParam<CompareCase> {};

TEST_P(CompareExample, ParsesAndCompares)
{
    const CompareCase &c = GetParam();
    // A null Type marks a pair for which only the comparison is checked, such as one with a
    // version that is invalid or ends in T.
    if (c.imageType != nullptr) {
        char szValue[VER_VALUE_SIZE];
        char szType[VER_TYPE_SIZE];
        int iC = 0;
        ASSERT_EQ(VER_ParseVersion(c.image, szValue, szType, &iC), 1);
        EXPECT_STREQ(szType, c.imageType);
        EXPECT_STREQ(szValue, c.imageValue);
        EXPECT_EQ(iC, c.imageC);
    }
    if (c.boardType != nullptr) {
        char szValue[VER_VALUE_SIZE];
        char szType[VER_TYPE_SIZE];
        int iC = 0;
        ASSERT_EQ(VER_ParseVersion(c.board, szValue, szType, &iC), 1);
        EXPECT_STREQ(szType, c.boardType);
        EXPECT_STREQ(szValue, c.boardValue);
        EXPECT_EQ(iC, c.boardC);
    }
    testing::internal::CaptureStdout();
    int iRet = VER_CompareVersion(c.image, c.board);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(iRet, c.result);
}

// In R0116C00103 against B0115P10 both grades are 4, and the board's Value starts with 41510,
// below 41600, so the C code is left out: line code 01 equals 01, and 416 over 415 gives 1. In
// full, Type 01001 against 01000 would give -1. B0116C00305 against B0116C00206 is compared in
// full, so the differing codes 003 and 002 give -1 although the image's is higher. B01 yields
// Value 4, a mere prefix of 416010000, which sorts below it.
INSTANTIATE_TEST_SUITE_P(
    Worked, CompareExample,
    testing::Values(
        CompareCase{"B0116P02", "B0116P01", "01000", "416020000", 0, "01000", "416010000", 0, 1},
        CompareCase{"B0116P01", "B0116P01", "01000", "416010000", 0, "01000", "416010000", 0, 0},
        CompareCase{"B0116P01", "B0116P02", "01000", "416010000", 0, "01000", "416020000", 0, -1},
        // Another line code.
        CompareCase{"B0215P01", "B0116P05", "02000", "415010000", 0, "01000", "416050000", 0, -1},
        // Board below 41600: C code and number ignored.
        CompareCase{"R0116C00103", "B0115P10", "01001", "416000003", 1, "01000", "415100000", 0,
                    1},
        // Only the board has C: short widths.
        CompareCase{"B0117P01", "B0116C00205", "01000", "417010000", 0, "01002", "416000005", 1,
                    1},
        CompareCase{"B0116C00206", "B0116C00205", "01002", "416000006", 1, "01002", "416000005", 1,
                    1},
        // Another C code.
        CompareCase{"B0116C00305", "B0116C00206", "01003", "416000005", 1, "01002", "416000006", 1,
                    -1},
        // C after L copies code and number but leaves the flag at 0.
        CompareCase{"B0116L01C00201", "B0116C00201", "01002", "416000101", 0, "01002",
                    "416000001", 1, 1},
        CompareCase{"B0116P02L03", "B0116P02L01", "01000", "416020300", 0, "01000", "416020100", 0,
                    1},
        // D grades below A.
        CompareCase{"D0116P01", "A0116P01", "01000", "016010000", 0, "01000", "116010000", 0, -1},
        // Ends in T: taken without parsing.
        CompareCase{"B0116P01T", "B0117P05", nullptr, nullptr, 0, nullptr, nullptr, 0, 1},
        CompareCase{"X0116P01", "B0116P01", nullptr, nullptr, 0, nullptr, nullptr, 0, 0},
        CompareCase{"B0116P01", "B0116Q01", nullptr, nullptr, 0, nullptr, nullptr, 0, 0},
        // A short version yields a short Value that compares below.
        CompareCase{"B01", "B0116P01", "01000", "4", 0, "01000", "416010000", 0, -1}));

struct ResultCase {
    const char *name;
    const char *image;
    const char *board;
    int result;
};

// Serves two tables. In the widths table, board B0115P99C00200 has a Value starting with 41599,
// below 41600, so its C code is left out and main number 20 over 15 gives 1. B0116P00C00200 starts
// with exactly 41600 and is compared in full, so C codes 001 and 002 differ and give -1. E and F
// have grade digit 5 and lie above that limit; A and D, with 1 and 0, lie below it.
class CompareRule : public testing::TestWithParam<ResultCase> {};

TEST_P(CompareRule, GivesResult)
{
    const ResultCase &c = GetParam();
    testing::internal::CaptureStdout();
    int iRet = VER_CompareVersion(c.image, c.board);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(iRet, c.result);
}

// Pairs whose C codes differ: the full widths see another Type (-1), the
// short widths only the higher main number (1). So the result shows which
// widths the board's version chose.
INSTANTIATE_TEST_SUITE_P(
    Widths, CompareRule,
    testing::Values(
        ResultCase{"BoardGradeD", "D0120C00101", "D0119C00200", 1},
        ResultCase{"BoardGradeA", "A0120C00101", "A0119C00200", 1},
        ResultCase{"BoardGradeC", "C0120C00101", "C0119C00200", 1},
        ResultCase{"BoardGradeE", "E0120C00101", "E0119C00200", -1},
        ResultCase{"BoardGradeF", "F0120C00101", "F0119C00200", -1},
        ResultCase{"BoardB15HighP", "B0120C00101", "B0115P99C00200", 1},
        ResultCase{"BoardB16P00", "B0120C00101", "B0116P00C00200", -1},
        ResultCase{"BoardR16", "R0120C00101", "R0116C00200", -1},
        // The flags differ but only the image has C: full widths.
        ResultCase{"OnlyImageHasC", "B0117C00101", "B0116P01", -1}),
    [](const testing::TestParamInfo<ResultCase> &info) { return info.param.name; });

// B and R share one grade, and E and F share a higher one. A small letter in either string makes
// it invalid, which gives 0, the same as equal. A final T on either side gives 1 whatever the
// numbers, here 01 against 99, but a final small t is just an unknown section after P01. An empty
// string gives 0, while a null pointer gives -1.
INSTANTIATE_TEST_SUITE_P(
    Grades, CompareRule,
    testing::Values(ResultCase{"BEqualsR", "B0116P01", "R0116P01", 0},
                    ResultCase{"REqualsB", "R0116P01", "B0116P01", 0},
                    ResultCase{"EEqualsF", "E0116P01", "F0116P01", 0},
                    ResultCase{"FAboveB", "F0116P01", "B0116P01", 1},
                    ResultCase{"TAboveA", "T0116P01", "A0116P01", 1},
                    ResultCase{"LowerCaseImage", "b0116P01", "B0116P01", 0},
                    ResultCase{"LowerCaseSection", "B0116p02", "B0116P01", 0},
                    ResultCase{"LowerCaseBoard", "B0116P02", "r0116P01", 0},
                    ResultCase{"BoardEndsInT", "B0101P01", "B0199P99T", 1},
                    ResultCase{"LowerCaseTDoesNotCount", "B0101P01t", "B0116P01", 0},
                    ResultCase{"EmptyImage", "", "B0116P01", 0},
                    ResultCase{"NullImage", nullptr, "B0116P01", -1},
                    ResultCase{"NullBoard", "B0116P01", nullptr, -1}),
    [](const testing::TestParamInfo<ResultCase> &info) { return info.param.name; });

struct ParseCase {
    const char *name;
    const char *version;
    bool valid;
    const char *type;
    const char *value;
    int c;
};

class ParseShape : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseShape, FillsTypeValueAndC)
{
    const ParseCase &c = GetParam();
    Parsed p = Parse(c.version);
    EXPECT_EQ(p.valid, c.valid);
    if (c.valid) {
        EXPECT_STREQ(p.type, c.type);
        EXPECT_STREQ(p.value, c.value);
        EXPECT_EQ(p.c, c.c);
    }
}

// E0299P07L08C12345 gives Type 02 plus 123, the line code and the first three C digits, and Value
// 5 99 07 08 45, which ends in the last two C digits. Absent sections count as zeros. Sections
// must come in the order P, L, C, and a C after L leaves the flag at 0. A short string ends its
// key early: B0116C0 has one C character to put behind 01, so Type is 010.
INSTANTIATE_TEST_SUITE_P(
    Grammar, ParseShape,
    testing::Values(
        ParseCase{"Base", "E0299", true, "02000", "599000000", 0},
        ParseCase{"BaseC", "E0299C12345", true, "02123", "599000045", 1},
        ParseCase{"BaseP", "E0299P07", true, "02000", "599070000", 0},
        ParseCase{"BasePC", "E0299P07C12345", true, "02123", "599070045", 1},
        ParseCase{"BasePL", "E0299P07L08", true, "02000", "599070800", 0},
        ParseCase{"BasePLC", "E0299P07L08C12345", true, "02123", "599070845", 0},
        ParseCase{"BaseL", "E0299L08", true, "02000", "599000800", 0},
        ParseCase{"BaseLC", "E0299L08C12345", true, "02123", "599000845", 0},
        ParseCase{"TextAfterCIgnored", "E0299P07C12345 whatever", true, "02123", "599070045", 1},
        // Characters inside sections are not checked to be digits.
        ParseCase{"NonDigitsInSections", "BxyzwPab", true, "xy000", "4zwab0000", 0},
        // Missing characters end Type or Value where they fall.
        ParseCase{"ShortP", "B0116P0", true, "01000", "4160", 0},
        ParseCase{"ShortC", "B0116C0", true, "010", "4160000", 1},
        ParseCase{"UnknownSection", "B0116X01", false, nullptr, nullptr, 0},
        ParseCase{"UnknownAfterP", "B0116P01X", false, nullptr, nullptr, 0},
        ParseCase{"PAfterL", "B0116L01P02", false, nullptr, nullptr, 0},
        ParseCase{"UnknownAfterPL", "B0116P01L02X", false, nullptr, nullptr, 0},
        ParseCase{"UnknownAfterL", "B0116L01X", false, nullptr, nullptr, 0},
        ParseCase{"Empty", "", false, nullptr, nullptr, 0},
        ParseCase{"Null", nullptr, false, nullptr, nullptr, 0}),
    [](const testing::TestParamInfo<ParseCase> &info) { return info.param.name; });

// A caller must set the flag to 0 before each parse, or a version without C keeps the 1 left by an
// earlier one.
TEST(ParseVersion, DoesNotClearCFlag)
{
    char szValue[VER_VALUE_SIZE];
    char szType[VER_TYPE_SIZE];
    int iC = 1;
    EXPECT_EQ(VER_ParseVersion("B0116P01", szValue, szType, &iC), 1);
    EXPECT_EQ(iC, 1);
}

TEST(CompareKeys, TypeWithinWidthThenValue)
{
    // The last two arguments are the numbers of characters compared in Type and Value. Here 01
    // equals 01, so Value decides, 5 over 4.
    EXPECT_EQ(VER_CompareKeys("01002", "01003", "5", "4", 2, 1), 1);
    // Over five characters the Types differ, which gives -1 although the image's Value is higher.
    EXPECT_EQ(VER_CompareKeys("01002", "01003", "5", "4", 5, 1), -1);
    // Only the ninth digit differs, 9 against 1, so width 8 finds the keys equal and width 9 does
    // not.
    EXPECT_EQ(VER_CompareKeys("01000", "01000", "416010009", "416010001", 5, 8), 0);
    EXPECT_EQ(VER_CompareKeys("01000", "01000", "416010009", "416010001", 5, 9), 1);
}

// An invalid version ends the call with one line that names its side, so only the third call
// prints keys. Comparing the whole console fixes both the number and the order of the lines.
TEST(CompareVersionReports, NamesTheInvalidVersionAndTheParsedKeys)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    {
        ReportCapture capture(dir);
        EXPECT_EQ(VER_CompareVersion("X0116P01", "B0116P01"), 0);
        EXPECT_EQ(VER_CompareVersion("B0116P01", "B0116Q01"), 0);
        EXPECT_EQ(VER_CompareVersion("R0116C00103", "B0115P10"), 1);
        capture.Stop();
        EXPECT_EQ(capture.Console(),
                  "Invalid img version X0116P01\n"
                  "Invalid board version B0116Q01\n"
                  "Image version R0116C00103 (Type 01001, Value 416000003, C 1), Board version "
                  "B0115P10 (Type 01000, Value 415100000, C 0)\n");
        // The records name the comparison module.
        EXPECT_NE(capture.Log().find("[ver_cmp "), std::string::npos);
        EXPECT_NE(capture.Log().find("]Invalid img version X0116P01\n"), std::string::npos);
        EXPECT_EQ(capture.Log().find("[update "), std::string::npos);
    }
    {
        ReportCapture capture(dir);
        // A null pointer and a version ending in T both return without a console line, so the
        // result alone tells them apart.
        EXPECT_EQ(VER_CompareVersion(nullptr, "B0116P01"), -1);
        EXPECT_EQ(VER_CompareVersion("B0116P01T", "B0116P01"), 1);
        capture.Stop();
        EXPECT_EQ(capture.Console(), "");
    }
}

} // namespace
