/*
 * Checks the readers that take a device's identity from small text files: a single line, a marker
 * in a kernel command line, and the tagged lines of a version file. A test writes its file into a
 * temporary directory, or names one it does not write, then calls a reader and compares the result
 * and the fields. Where a reader may leave a field alone, the buffer is preset first so that an
 * untouched value shows.
 */
#include "version/identity.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/text.h"
#include "unit/version/version_fixture.h"

namespace {

// The whole 128-byte field as a string of its bytes, so that leftovers of
// the preset behind the terminator would show.
std::string Field(const char *field, size_t size)
{
    return std::string(field, size);
}

std::string Padded(const std::string &text, size_t size)
{
    std::string out = text;
    out.resize(size, '\0');
    return out;
}

struct IdentityLineCase {
    const char *name;
    bool exists;
    std::string content;
    const char *preset;
    int result;
    std::string expected;
};

class IdentityLine : public testing::TestWithParam<IdentityLineCase> {};

TEST_P(IdentityLine, KeepsFirstLineLessItsLastCharacter)
{
    const IdentityLineCase &c = GetParam();
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = c.exists ? dir.Write("board_type", c.content) : dir.File("board_type");

    char out[VER_IDENTITY_SIZE];
    text::Copy(out, sizeof(out), c.preset);
    EXPECT_EQ(identity::ReadIdentityLine(path.c_str(), out, sizeof(out)), c.result);
    // Comparing the whole field means that AB written over Unknown must leave none of the old
    // letters behind. Where the preset survives, the match also needs text::Copy to have zeroed
    // the rest of the buffer.
    EXPECT_EQ(Field(out, sizeof(out)), Padded(c.expected, sizeof(out)));
}

const std::string kLong(300, 'x');

// The last character of the line is dropped whatever it is: ABC with a line end gives ABC, without
// one AB. When nothing is left, as for a bare line end or a single X, the preset stays and the
// result is still 0. An empty file is treated like a missing one: the result is -1 and the field
// becomes Unknown.
INSTANTIATE_TEST_SUITE_P(
    Probe, IdentityLine,
    testing::Values(
        IdentityLineCase{"LineEnd", true, "ABC\n", "", 0, "ABC"},
        IdentityLineCase{"NoLineEnd", true, "ABC", "", 0, "AB"},
        IdentityLineCase{"OnlyFirstLine", true, "ABC\nDEF\n", "", 0, "ABC"},
        IdentityLineCase{"OverwritesUnknownPreset", true, "AB\n", "Unknown", 0, "AB"},
        IdentityLineCase{"OnlyLineEndKeepsPreset", true, "\n", "Unknown", 0, "Unknown"},
        IdentityLineCase{"SingleCharacterKeepsPreset", true, "X", "Unknown", 0, "Unknown"},
        IdentityLineCase{"EmptyFile", true, "", "", -1, "Unknown"},
        IdentityLineCase{"MissingFile", false, "", "", -1, "Unknown"},
        // A first line beyond 255 characters is read in part; 127 are kept.
        IdentityLineCase{"LongLineCut", true, kLong + "\n", "", 0, std::string(127, 'x')}),
    [](const testing::TestParamInfo<IdentityLineCase> &info) { return info.param.name; });

TEST(IdentityLineCapacity, SmallBufferIsNotOverrun)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // Room for three characters and the terminator. The fallback text is cut in the same way, to
    // Unk, and the results stay 0 and -1 despite the cut.
    char out[4];
    EXPECT_EQ(identity::ReadIdentityLine(dir.Write("rev", "ABCDEF\n").c_str(), out, sizeof(out)), 0);
    EXPECT_STREQ(out, "ABC");
    EXPECT_EQ(identity::ReadIdentityLine(dir.File("missing").c_str(), out, sizeof(out)), -1);
    EXPECT_STREQ(out, "Unk");
}

struct CmdlineCase {
    const char *name;
    bool exists;
    std::string content;
    // These are the expected results for each marker, 0 when found and -1 when not, so the result
    // must be compared with 0 and not used as a truth value.
    int yaffs2;
    int jffs2;
    int squashfs;
};

class CmdlineMarker : public testing::TestWithParam<CmdlineCase> {};

TEST_P(CmdlineMarker, AnswersZeroForNamedFileSystem)
{
    const CmdlineCase &c = GetParam();
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = c.exists ? dir.Write("cmdline", c.content) : dir.File("cmdline");
    EXPECT_EQ(identity::CmdlineHasMarker(path.c_str(), "yaffs2"), c.yaffs2);
    EXPECT_EQ(identity::CmdlineHasMarker(path.c_str(), "jffs2"), c.jffs2);
    EXPECT_EQ(identity::CmdlineHasMarker(path.c_str(), "squashfs"), c.squashfs);
}

// The marker may stand anywhere in the first line, not just after rootfstype=. In the Several case
// jffs2 is found inside mtdparts along with squashfs, so two markers answer 0 for one line. An
// empty or missing file gives the same -1 as an absent marker.
INSTANTIATE_TEST_SUITE_P(
    Probe, CmdlineMarker,
    testing::Values(
        CmdlineCase{"Yaffs2", true,
                    "mem=64M console=ttyAMA0,115200 root=/dev/mtdblock3 rootfstype=yaffs2\n", 0,
                    -1, -1},
        CmdlineCase{"NoFileSystem", true, "mem=64M console=ttyAMA0,115200\n", -1, -1, -1},
        CmdlineCase{"Several", true, "rootfstype=squashfs mtdparts=x:1M(jffs2)", -1, 0, 0},
        CmdlineCase{"SecondLineNotRead", true, "mem=64M\nrootfstype=jffs2\n", -1, -1, -1},
        CmdlineCase{"EmptyFile", true, "", -1, -1, -1},
        CmdlineCase{"MissingFile", false, "", -1, -1, -1}),
    [](const testing::TestParamInfo<CmdlineCase> &info) { return info.param.name; });

// The fields of a LocalVersion preset the way a caller does: versions
// "Unknown", date and time to a marker that shows whether they were touched.
LocalVersion PresetVersion()
{
    LocalVersion st;
    memset(&st, 0, sizeof(st));
    text::Copy(st.szPubVersion, sizeof(st.szPubVersion), "Unknown");
    text::Copy(st.szInnerVersion, sizeof(st.szInnerVersion), "Unknown");
    text::Copy(st.szBuildDate, sizeof(st.szBuildDate), "keep-date");
    text::Copy(st.szBuildTime, sizeof(st.szBuildTime), "keeptime");
    return st;
}

struct VersionFileCase {
    const char *name;
    std::string content;
    const char *pub;
    const char *inner;
    const char *date;
    const char *time;
};

class VersionFile : public testing::TestWithParam<VersionFileCase> {};

// The result is 0 in each of these cases, even for an empty file, so a caller learns of a missing
// tag only from the preset that remains.
TEST_P(VersionFile, FillsTaggedValues)
{
    const VersionFileCase &c = GetParam();
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    LocalVersion st = PresetVersion();
    EXPECT_EQ(identity::ReadVersionFile(dir.Write("version", c.content).c_str(), &st), 0);
    EXPECT_STREQ(st.szPubVersion, c.pub);
    EXPECT_STREQ(st.szInnerVersion, c.inner);
    EXPECT_STREQ(st.szBuildDate, c.date);
    EXPECT_STREQ(st.szBuildTime, c.time);
}

// A tag counts only at the very start of a line, so a blank or # before PUB: hides it. Blanks
// after the tag are skipped, and the value ends at the next blank. On the BUILD line the first
// word is the date and the second the time; 2024-03-07T18 is cut to its first 10 characters and
// 18:05:59.123 to its first 8.
INSTANTIATE_TEST_SUITE_P(
    Probe, VersionFile,
    testing::Values(
        VersionFileCase{"AllLinesAnyOrder",
                        "INN:KXTWL742S516J28\nPUB:B0116P01\nBUILD:2024-03-07 18:05:59\n",
                        "B0116P01", "KXTWL742S516J28", "2024-03-07", "18:05:59"},
        VersionFileCase{"FirstWordOnly", "PUB:  B0116P01 release candidate\n", "B0116P01",
                        "Unknown", "keep-date", "keeptime"},
        VersionFileCase{"NoBuildLine", "PUB:B0116P01\nINN:X1\n", "B0116P01", "X1", "keep-date",
                        "keeptime"},
        VersionFileCase{"LastOccurrenceWins", "PUB:B0116P01\nPUB:B0117P02\n", "B0117P02",
                        "Unknown", "keep-date", "keeptime"},
        VersionFileCase{"OtherLinesIgnored", "# PUB:B0116P01\n PUB:B0116P02\nVERSION:1\n",
                        "Unknown", "Unknown", "keep-date", "keeptime"},
        VersionFileCase{"TagWithoutWord", "PUB:\nINN:   \n", "Unknown", "Unknown", "keep-date",
                        "keeptime"},
        VersionFileCase{"DateOnly", "BUILD:2024-03-07\n", "Unknown", "Unknown", "2024-03-07",
                        "keeptime"},
        // Over-long words are cut to their fields; the time is still the
        // second word of the line.
        VersionFileCase{"LongWordsCut", "BUILD:2024-03-07T18 18:05:59.123\n", "Unknown",
                        "Unknown", "2024-03-07", "18:05:59"},
        VersionFileCase{"NoLineEndAtFileEnd", "INN:X1\nPUB:B0116P01", "B0116P01", "X1",
                        "keep-date", "keeptime"},
        VersionFileCase{"EmptyFile", "", "Unknown", "Unknown", "keep-date", "keeptime"}),
    [](const testing::TestParamInfo<VersionFileCase> &info) { return info.param.name; });

// When the file cannot be opened, both versions are overwritten with Unknown, even one already
// filled, but date and time are left alone. The date set here therefore survives and the time
// stays empty.
TEST(VersionFileMissing, ReportsAndSetsUnknown)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    LocalVersion st;
    memset(&st, 0, sizeof(st));
    text::Copy(st.szPubVersion, sizeof(st.szPubVersion), "B0116P01");
    text::Copy(st.szBuildDate, sizeof(st.szBuildDate), "2024-03-07");
    int iRet;
    {
        ReportCapture capture(dir);
        iRet = identity::ReadVersionFile(dir.File("missing").c_str(), &st);
        capture.Stop();
        EXPECT_EQ(capture.Console(), "open version file error\n");
        EXPECT_NE(capture.Log().find("]open version file error\n"), std::string::npos);
    }
    EXPECT_EQ(iRet, -1);
    EXPECT_EQ(Field(st.szPubVersion, sizeof(st.szPubVersion)),
              Padded("Unknown", sizeof(st.szPubVersion)));
    EXPECT_STREQ(st.szInnerVersion, "Unknown");
    EXPECT_STREQ(st.szBuildDate, "2024-03-07");
    EXPECT_STREQ(st.szBuildTime, "");
}

} // namespace
