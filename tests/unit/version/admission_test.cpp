/*
 * Runs the update admission check against a device made of two small files in a temporary
 * directory, and looks at its result, the split header, the CRC, the shared version buffers, the
 * console and the log. The fixture writes the device files, a test builds a Header, and Check
 * makes the call under a capture and keeps both outputs for the assertions. Result 0 admits, -2
 * refuses over the version or its unreadable file, and -3 refuses the board. The later tests call
 * the board matcher directly.
 */
#include "version/admission.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "unit/version/version_fixture.h"

namespace {

constexpr const char kBoard[] = "NVR-H3516-8CH";
constexpr const char kLocalVersion[] = "PUB:B0116P01\nINN:KXTWL742S516J28\nBUILD:2024-03-07 18:05:59\n";

// One package header's two text fields, as the package holds them.
struct Header {
    char head[ADMISSION_HEAD_SIZE];
    char compat[ADMISSION_COMPATLIST_SIZE];
};

// Zero filling terminates a text shorter than its field. A longer text is cut, and one that fills
// the field has no terminator, which the unterminated-fields test needs for the head.
Header MakeHeader(const std::string &head, const std::string &compat)
{
    Header h;
    memset(&h, 0, sizeof(h));
    memcpy(h.head, head.data(), std::min(head.size(), sizeof(h.head)));
    memcpy(h.compat, compat.data(), std::min(compat.size(), sizeof(h.compat)));
    return h;
}

// The running device: its version file and board type file in a temp
// directory, and the reports of the check.
class Admission : public testing::Test {
protected:
    // A fatal assertion here keeps the test body from running without its directory. The version
    // buffers start as zeros, so an empty string later shows that the check did not write them.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.ok());
        memset(&m_versions, 0, sizeof(m_versions));
        SetDevice(kLocalVersion, std::string(kBoard) + "\n");
    }

    void SetDevice(const std::string &version, const std::string &boardType)
    {
        m_versionPath = m_dir.Write("version", version);
        m_boardPath = m_dir.Write("board_type", boardType);
    }
    void RemoveVersionFile() { m_versionPath = m_dir.Path("no-version"); }
    void RemoveBoardFile() { m_boardPath = m_dir.Path("no-board"); }

    // Both h and crc are input and output: the record is split in place, so a Header serves one
    // call, and crc keeps the caller's value when the record has no fourth field. The two captured
    // texts are replaced on each call.
    int Check(int force, Header &h, uint32_t &crc)
    {
        ReportCapture capture(m_dir);
        int iRet = UPDATE_CheckUpdateValidAt(m_versionPath.c_str(), m_boardPath.c_str(), force,
                                             h.head, h.compat, &crc, &m_versions);
        capture.Stop();
        m_console = capture.Console();
        m_log = capture.Log();
        return iRet;
    }

    bool Logged(const std::string &text) const { return m_log.find(text) != std::string::npos; }
    bool Shown(const std::string &text) const
    {
        return m_console.find(text) != std::string::npos;
    }

    TempDir m_dir;
    AdmissionVersions m_versions;
    std::string m_versionPath;
    std::string m_boardPath;
    std::string m_console;
    std::string m_log;
};

const char kNotNewer[] = "Local version bigger than or equal as update version, not need update!\n";
const char kNotCompatible[] = "Board type is not compatible.\n";

TEST_F(Admission, NewerImageOnCompatibleBoardIsAdmitted)
{
    // The record's fields are separated by $: inner version, a field these tests pass over, public
    // version, CRC sum as decimal text, then text that is ignored. The board stands second in its
    // list, so one failed entry must not end the search.
    Header h = MakeHeader("IMGINNER01$reserved$B0116P02$-1$trailing$x", "OTHER$NVR-H3516-8CH$MORE");
    uint32_t crc = 0;
    EXPECT_EQ(Check(0, h, crc), 0);
    EXPECT_EQ(crc, 4294967295u);
    // Split in place: the record now reads as the image's inner version.
    EXPECT_STREQ(h.head, "IMGINNER01");
    EXPECT_STREQ(m_versions.szImagePubVersion, "B0116P02");
    EXPECT_STREQ(m_versions.szLocalInnerVersion, "KXTWL742S516J28");
    EXPECT_TRUE(Logged("]crcSum:-1, *puCrcNum:4294967295\n"));
    EXPECT_TRUE(Logged("]Get compatible board type: OTHER, pszBoardType: NVR-H3516-8CH\n"));
    EXPECT_TRUE(Logged("]Board Compatible\n"));
    EXPECT_TRUE(Logged("]BoardType:NVR-H3516-8CH, \nLocal InnerVersion: KXTWL742S516J28, \nImage "
                       "InnerVersion: IMGINNER01, \nLocal PubVersion: B0116P01, \nImage "
                       "PubVersion: B0116P02\n"));
    // The log-only records stay off the console; the comparison shows.
    EXPECT_EQ(m_console, "Image version B0116P02 (Type 01000, Value 416020000, C 0), Board "
                         "version B0116P01 (Type 01000, Value 416010000, C 0)\n");
}

struct RefusalCase {
    const char *name;
    const char *head;
    int force;
    int result;
    const char *console; // text the console must show
};

class AdmissionResult : public Admission, public testing::WithParamInterface<RefusalCase> {};

TEST_P(AdmissionResult, OnCompatibleBoard)
{
    const RefusalCase &c = GetParam();
    Header h = MakeHeader(c.head, kBoard);
    uint32_t crc = 0;
    EXPECT_EQ(Check(c.force, h, crc), c.result);
    EXPECT_TRUE(Shown(c.console)) << m_console;
    // The admitted cases expect an empty console text, which is found in any output, so the
    // absence of the refusal is checked separately.
    if (c.result == 0) {
        EXPECT_FALSE(Shown(kNotNewer));
    }
}

// The device is at B0116P01 throughout. An equal version is refused, so an image must be strictly
// newer. B0217P01 has Type 02000 against 01000, which decides before its higher Value counts. An
// invalid image version compares as 0 and so is not newer, and a lone "I" leaves the public
// version empty, hence the message with nothing after its last blank. B0101P01T is lower by number
// but is taken because it ends in T.
INSTANTIATE_TEST_SUITE_P(
    Versions, AdmissionResult,
    testing::Values(
        RefusalCase{"SameVersion", "I$r$B0116P01$0", 0, -2, kNotNewer},
        RefusalCase{"OlderVersion", "I$r$B0115P09$0", 0, -2, kNotNewer},
        RefusalCase{"OtherLineCode", "I$r$B0217P01$0", 0, -2, kNotNewer},
        RefusalCase{"InvalidImageVersion", "I$r$b0117P01$0", 0, -2,
                    "Invalid img version b0117P01\n"},
        // No public version in the record at all.
        RefusalCase{"NoPubField", "I", 0, -2, "Invalid img version \n"},
        RefusalCase{"ForcedOlder", "I$r$B0115P09$0", 1, 0, ""},
        RefusalCase{"ForcedInvalid", "I$r$junk$0", 1, 0, ""},
        // Only a flag of 1 forces.
        RefusalCase{"ForceFlagTwoCompares", "I$r$B0115P09$0", 2, -2, kNotNewer},
        RefusalCase{"TestBuildTaken", "I$r$B0101P01T$0", 0, 0, ""}),
    [](const testing::TestParamInfo<RefusalCase> &info) { return info.param.name; });

// The image is newer by number, but a board version that does not parse makes the comparison give
// 0, which is refused like an equal version.
TEST_F(Admission, InvalidLocalVersionIsNotNewer)
{
    SetDevice("PUB:b0116P01\n", std::string(kBoard) + "\n");
    Header h = MakeHeader("I$r$B0117P01$0", kBoard);
    uint32_t crc = 0;
    EXPECT_EQ(Check(0, h, crc), -2);
    EXPECT_TRUE(Shown("Invalid board version b0116P01\n"));
    EXPECT_TRUE(Shown(kNotNewer));
}

TEST_F(Admission, IncompatibleBoardIsRefusedEvenWhenForced)
{
    for (int force : {0, 1}) {
        // Each round needs a new header, because the previous call has cut the record at its
        // separators.
        Header h = MakeHeader("IMGINNER01$r$B0117P01$1234", "OTHER$NVR-H3516-4CH");
        uint32_t crc = 0;
        EXPECT_EQ(Check(force, h, crc), -3);
        // The exact text also shows the order of steps: with force 0 a version comparison would
        // have printed its own line, so the board check comes first.
        EXPECT_EQ(m_console, kNotCompatible);
        // Record, CRC and shared buffers are taken before the board check.
        EXPECT_EQ(crc, 1234u);
        EXPECT_STREQ(h.head, "IMGINNER01");
        EXPECT_STREQ(m_versions.szImagePubVersion, "B0117P01");
        EXPECT_STREQ(m_versions.szLocalInnerVersion, "KXTWL742S516J28");
    }
}

TEST_F(Admission, UnreadableVersionFileRefusesBeforeAnythingElse)
{
    RemoveVersionFile();
    Header h = MakeHeader("IMGINNER01$r$B0117P01$1234", kBoard);
    uint32_t crc = 7;
    EXPECT_EQ(Check(1, h, crc), -2);
    EXPECT_TRUE(Logged("]get Currentversion failed!\n"));
    EXPECT_EQ(m_console, "open version file error\n");
    EXPECT_EQ(crc, 7u);
    EXPECT_STREQ(h.head, "IMGINNER01$r$B0117P01$1234");
    EXPECT_STREQ(m_versions.szImagePubVersion, "");
    EXPECT_STREQ(m_versions.szLocalInnerVersion, "");
}

// Without a board file the board type reads as Unknown and is then matched like any other name:
// the first list is refused, the second names Unknown itself and is admitted.
TEST_F(Admission, UnreadableBoardTypeMatchesOnlyUnknown)
{
    RemoveBoardFile();
    Header refused = MakeHeader("I$r$B0117P01$0", kBoard);
    uint32_t crc = 0;
    EXPECT_EQ(Check(0, refused, crc), -3);
    EXPECT_TRUE(Logged("pszBoardType: Unknown\n"));

    Header admitted = MakeHeader("I$r$B0117P01$0", std::string(kBoard) + "$Unknown");
    EXPECT_EQ(Check(0, admitted, crc), 0);
}

struct CrcSumCase {
    const char *name;
    const char *head;
    uint32_t crc;
};

class AdmissionCrcSum : public Admission, public testing::WithParamInterface<CrcSumCase> {};

TEST_P(AdmissionCrcSum, ConvertsFourthField)
{
    const CrcSumCase &c = GetParam();
    Header h = MakeHeader(c.head, kBoard);
    uint32_t crc = 0xA5A5A5A5u; // the caller's preset
    // The version P does not parse, so without force these cases would end in -2.
    EXPECT_EQ(Check(1, h, crc), 0);
    EXPECT_EQ(crc, c.crc);
}

// The field is read as a signed 32-bit number and stored unsigned: -1737075662 becomes 4294967296
// - 1737075662 = 2557891634, which is 0x98765432. Values outside the signed range stop at its
// ends, so a CRC with the top bit set has to be written as a negative number. An empty fourth
// field gives 0, while a missing one leaves the preset. In the cut case the 16 characters kept are
// fourteen zeros and 12.
INSTANTIATE_TEST_SUITE_P(
    Forms, AdmissionCrcSum,
    testing::Values(
        CrcSumCase{"Plain", "I$r$P$305419896", 305419896u},
        CrcSumCase{"MinusOne", "I$r$P$-1", 4294967295u},
        CrcSumCase{"NegativePattern", "I$r$P$-1737075662", 0x98765432u},
        CrcSumCase{"SaturatesHigh", "I$r$P$4294967295", 2147483647u},
        CrcSumCase{"SaturatesLow", "I$r$P$-2147483649", 0x80000000u},
        CrcSumCase{"LowestExact", "I$r$P$-2147483648", 0x80000000u},
        CrcSumCase{"ManyDigitsSaturate", "I$r$P$99999999999999999999", 2147483647u},
        CrcSumCase{"LeadingBlanksAndSign", "I$r$P$ \t+42", 42u},
        CrcSumCase{"StopsAtNonDigit", "I$r$P$123abc", 123u},
        CrcSumCase{"NoDigits", "I$r$P$abc", 0u},
        CrcSumCase{"SignOnly", "I$r$P$-", 0u},
        CrcSumCase{"EmptyFourthField", "I$r$P$", 0u},
        CrcSumCase{"TextAfterFourthSeparatorIgnored", "I$r$P$77$88", 77u},
        // Only the first 16 characters of the field count.
        CrcSumCase{"CutTo16Characters", "I$r$P$0000000000000012345", 12u},
        // Fewer than four fields: the caller's preset stays.
        CrcSumCase{"ThreeFields", "I$r$P", 0xA5A5A5A5u},
        CrcSumCase{"OneField", "INNERONLY", 0xA5A5A5A5u},
        CrcSumCase{"EmptyRecord", "", 0xA5A5A5A5u}),
    [](const testing::TestParamInfo<CrcSumCase> &info) { return info.param.name; });

// The head holds I, an empty second field, 150 characters of public version, and fives up to its
// last byte. That public version does not parse, hence the forced call.
TEST_F(Admission, UnterminatedFieldsEndAtTheirLastByte)
{
    // Every byte of both fields is text: no terminator inside either.
    std::string pub = "B0117P01" + std::string(142, 'x');
    std::string head = "I$$" + pub + "$";
    head += std::string(ADMISSION_HEAD_SIZE - head.size(), '5');
    Header h = MakeHeader(head, "");
    memset(h.compat, 'z', sizeof(h.compat));
    const char kTail[] = "$NVR-H3516-8CHQ"; // its last byte gives way to the terminator
    // The 15 characters go in without the literal's own terminator, so Q lands in the field's last
    // byte. Once it is replaced, the last entry equals the device's board; with Q still there the
    // names would differ.
    memcpy(h.compat + sizeof(h.compat) - (sizeof(kTail) - 1), kTail, sizeof(kTail) - 1);
    uint32_t crc = 0;
    EXPECT_EQ(Check(1, h, crc), 0);
    EXPECT_STREQ(h.head, "I");
    EXPECT_EQ(crc, 2147483647u); // 16 of the fives count
    EXPECT_EQ(std::string(m_versions.szImagePubVersion), pub.substr(0, 127));
    EXPECT_TRUE(Logged("]Get compatible board type: NVR-H3516-8CH, pszBoardType"));
    // Forced: the version summary is not written.
    EXPECT_FALSE(Logged("Image InnerVersion"));
}

TEST_F(Admission, LongInnerVersionIsCutInTheSummaryOnly)
{
    std::string inner(150, 'i');
    Header h = MakeHeader(inner + "$r$B0117P01$0", kBoard);
    uint32_t crc = 0;
    EXPECT_EQ(Check(0, h, crc), 0);
    EXPECT_EQ(std::string(h.head), inner);
    EXPECT_TRUE(Logged("Image InnerVersion: " + inner.substr(0, 128) + ", \n"));
}

struct CompatCase {
    const char *name;
    std::string list;
    std::string board;
    int result;
};

class BoardCompatible : public testing::TestWithParam<CompatCase> {};

TEST_P(BoardCompatible, MatchesFirst19CharactersOfFirst64Entries)
{
    const CompatCase &c = GetParam();
    char compat[ADMISSION_COMPATLIST_SIZE];
    memset(compat, 0, sizeof(compat));
    ASSERT_LT(c.list.size(), sizeof(compat));
    memcpy(compat, c.list.data(), c.list.size());
    testing::internal::CaptureStdout();
    int iRet = UPDATE_CheckBoardCompatible(compat, c.board.c_str());
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(iRet, c.result);
    EXPECT_EQ(console, c.result == 0 ? "" : kNotCompatible);
}

// Gives count entries: count - 1 numbered names, then last. Entries(64, X) is BOARD1 to BOARD63
// with X as the 64th, so count sets the position of the match.
std::string Entries(int count, const std::string &last)
{
    std::string list;
    for (int i = 1; i < count; ++i) {
        list += "BOARD" + std::to_string(i) + "$";
    }
    return list + last;
}

const std::string k19 = "ABCDEFGHIJKLMNOPQRS"; // 19 characters

// Both names are cut to 19 characters and must then be equal, so a mere prefix does not match. The
// 19 letters followed by 123 or 456 count as the same board, while an X in 19th place does not.
// Empty entries do not end the search. A match in 64th place is found, one in 65th is not.
INSTANTIATE_TEST_SUITE_P(
    Entries, BoardCompatible,
    testing::Values(
        CompatCase{"Single", "NVR-H3516-8CH", "NVR-H3516-8CH", 0},
        CompatCase{"Later", "A$B$NVR-H3516-8CH$C", "NVR-H3516-8CH", 0},
        CompatCase{"NotListed", "A$B$NVR-H3516-4CH", "NVR-H3516-8CH", -1},
        CompatCase{"Empty", "", "NVR-H3516-8CH", -1},
        CompatCase{"PrefixIsNoMatch", "NVR-H3516", "NVR-H3516-8CH", -1},
        CompatCase{"LongerEntryIsNoMatch", "NVR-H3516-8CH-X", "NVR-H3516-8CH", -1},
        CompatCase{"EmptyEntriesCount", "$$NVR-H3516-8CH", "NVR-H3516-8CH", 0},
        CompatCase{"LongBoardMatchesItsFirst19", "X$" + k19, k19 + "TUVWXYZ", 0},
        CompatCase{"LongEntryCutTo19", k19 + "123", k19, 0},
        CompatCase{"BothLongSameFirst19", k19 + "123", k19 + "456", 0},
        CompatCase{"DifferenceAt19thCharacter", "ABCDEFGHIJKLMNOPQRX", k19, -1},
        CompatCase{"Entry64Examined", Entries(64, "NVR-H3516-8CH"), "NVR-H3516-8CH", 0},
        CompatCase{"Entry65NotExamined", Entries(65, "NVR-H3516-8CH"), "NVR-H3516-8CH", -1}),
    [](const testing::TestParamInfo<CompatCase> &info) { return info.param.name; });

// The list is BOARD1 to BOARD69 and LAST. None of them matches, so the search runs to its limit of
// 64 entries instead of ending early.
TEST(BoardCompatibleLog, OneRecordPerEntryExamined)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    char compat[ADMISSION_COMPATLIST_SIZE];
    memset(compat, 0, sizeof(compat));
    std::string list = Entries(70, "LAST");
    memcpy(compat, list.data(), list.size());
    ReportCapture capture(dir);
    EXPECT_EQ(UPDATE_CheckBoardCompatible(compat, "NVR-H3516-8CH"), -1);
    capture.Stop();
    size_t records = 0;
    for (size_t at = capture.Log().find("Get compatible board type: "); at != std::string::npos;
         at = capture.Log().find("Get compatible board type: ", at + 1)) {
        ++records;
    }
    EXPECT_EQ(records, 64u);
    EXPECT_NE(capture.Log().find("]Get compatible board type: BOARD64, pszBoardType: "
                                 "NVR-H3516-8CH\n"),
              std::string::npos);
    EXPECT_EQ(capture.Log().find("BOARD65"), std::string::npos);
    EXPECT_NE(capture.Log().find("]Board type is not compatible.\n"), std::string::npos);
    // The entries examined are split in place.
    EXPECT_STREQ(compat, "BOARD1");
}

} // namespace
