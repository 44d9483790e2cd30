// The flash applets run as the real updater executable on emulated flash:
// exact progress lines, messages and exit statuses, and the whole chip
// afterwards compared with the image it must hold.
#include "support/mtdsim_harness.h"

#include "base/unique_fd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

using namespace mtdsim_test;

namespace {

constexpr uint32_t KB = 1024;

// Describes one chip and the window of it that the device node exposes. The window offset counts
// from the start of the chip, so window byte 0 of NOR_LAYOUT is chip byte 0x20000. Aggregate
// initialisation fills the fields by position, so a new field in the middle would shift the values
// of both constants.
struct Layout {
    const char *pszType; // "nor" or "nand"
    uint32_t uiChipSize;
    uint32_t uiEraseSize;
    uint32_t uiWriteSize;
    uint32_t uiWindowOffset;
    uint32_t uiWindowSize;
    // Pasted straight after the writesize value, so a non-empty text has to begin with a space, as
    // in " badblocks=no".
    const char *pszExtra; // more fields of the chip line
    // Goes onto the mtd line in the same way and also needs its leading space. The default lets
    // the two constants leave it out.
    const char *pszWindowExtra = ""; // more fields of the device line (info-...)
};

// NOR: 8 blocks of 64 KiB, the device /dev/mtd3 is blocks 2 to 5.
const Layout NOR_LAYOUT = {"nor", 512 * KB, 64 * KB, 1, 128 * KB, 256 * KB, ""};
// NAND: 4 blocks of 128 KiB with 2 KiB pages, the device is the whole chip.
const Layout NAND_LAYOUT = {"nand", 512 * KB, 128 * KB, 2048, 0, 512 * KB, ""};

// Keeps a model of the whole chip next to the emulated one. A test calls Build first, runs the
// applet, replays the effects it expects on the model with ExpectErased and ExpectWritten, and
// then lets CheckChip compare the two. Bytes that no Expect call names must still hold the old
// contents, so a stray erase or write shows up as well.
class FlashApplet : public ::testing::Test {
protected:
    // Describes the board and fills the chip with old contents, so that
    // erased, written and untouched bytes all show in the image.
    void Build(const Layout &stLayout, const std::string &extra = "")
    {
        // The Expect helpers need the window offset later, so the layout is kept as a copy.
        // Callers may pass a local, modified Layout.
        m_stLayout = stLayout;
        char szLine[512];
        // Only the two fixed lines have to fit in the 512 bytes, since snprintf would cut off
        // anything longer. The caller's extra text is appended afterwards as a string and must
        // consist of whole lines, each with its newline.
        snprintf(szLine, sizeof(szLine),
                 "chip name=flash file=@DIR@/chip.bin type=%s size=0x%x erasesize=0x%x "
                 "writesize=0x%x%s\n"
                 "mtd path=@DIR@/dev/mtd3 chip=flash offset=0x%x size=0x%x%s\n",
                 stLayout.pszType, stLayout.uiChipSize, stLayout.uiEraseSize,
                 stLayout.uiWriteSize, stLayout.pszExtra, stLayout.uiWindowOffset,
                 stLayout.uiWindowSize, stLayout.pszWindowExtra);
        board.Describe(szLine + extra);
        // The model and the chip file start out from the same bytes. No image in these tests is
        // made with the number 7.
        m_expected = Pattern(stLayout.uiChipSize, 7);
        WriteFile(board.Path("chip.bin"), m_expected);
        m_dev = board.Path("dev/mtd3");
    }

    // What the emulated device must have gone through (window offsets).
    void ExpectErased(uint32_t uiStart, uint32_t uiLen)
    {
        // Erased flash reads as 0xff. The start is relative to the window: on the NOR layout,
        // start 0 and length 256 KB fill chip bytes 0x20000 to 0x5ffff. A length of 0 leaves the
        // model as it is.
        std::fill_n(m_expected.begin() + m_stLayout.uiWindowOffset + uiStart, uiLen, 0xff);
    }
    void ExpectWritten(uint32_t uiStart, const Bytes &data)
    {
        // For a block that is both erased and partly written, call this after ExpectErased,
        // because the fill would otherwise cover the data. There is no bounds check, so the data
        // must fit between the start and the end of the chip.
        std::copy(data.begin(), data.end(), m_expected.begin() + m_stLayout.uiWindowOffset + uiStart);
    }
    // Can be called more than once in a test, because it reads the chip file anew and the model
    // carries on from its last state.
    void CheckChip()
    {
        Bytes chip = ReadFileBytes(board.Path("chip.bin"));
        // The three-iterator std::mismatch below takes its length from the chip alone and would
        // read past the model if the file had grown. The ASSERT leaves only this helper; the
        // calling test goes on.
        ASSERT_EQ(chip.size(), m_expected.size());
        auto mismatch = std::mismatch(chip.begin(), chip.end(), m_expected.begin());
        // The offset in the message counts from the start of the chip, not of the window. On the
        // NOR layout, subtract 0x20000 to get the device offset.
        EXPECT_TRUE(mismatch.first == chip.end())
            << "chip differs first at 0x" << std::hex << (mismatch.first - chip.begin());
        // A matching image is not enough: the operation log must also give no violations. This is
        // why a test that expects a refused operation may have to compare the bytes by itself.
        EXPECT_EQ(Violations(board.OpLog()), std::vector<std::string>());
    }

    SimBoard board;
    Layout m_stLayout{};
    // Covers the whole chip, including the parts outside the window.
    Bytes m_expected;
    // Empty until Build has run.
    std::string m_dev;
};

// The carriage-return line of one copy pass, as many lines as chunks.
std::string CopyLines(const char *pszLabel, uint32_t uiLength)
{
    std::string lines;
    // The step is the 8192-byte copy chunk. A last partial chunk still gets a line, and a length
    // of 0 gives none, only the closing newline.
    for (uint32_t uiDone = 0; uiDone < uiLength; uiDone += 8192) {
        uint32_t uiTotal = uiLength / 1024;
        uint32_t uiCount = uiDone / 1024;
        // The count is what was done before the chunk, so the line never reaches 100%: for 256 KB
        // the last one has 248 * 100 / 256 = 96 after integer division. Below 1024 bytes the total
        // is 0, and the separate case avoids dividing by it.
        lines += "\r" + std::string(pszLabel) + ": " + std::to_string(uiCount) + "/" +
                 std::to_string(uiTotal) + " (" +
                 std::to_string(uiTotal == 0 ? uiCount * 100 : uiCount * 100 / uiTotal) + "%) ";
    }
    return lines + "\n";
}

TEST_F(FlashApplet, EraseallNorShowsEachBlockAndEndsAtHundredPercent)
{
    Build(NOR_LAYOUT);
    ChildResult result = board.RunUpdate({"flash_eraseall", m_dev});
    EXPECT_EQ(result.iStatus, 0) << result.err;
    // Four blocks give five progress lines: one with the position before each erase and a last one
    // at the end of the device. Positions are hexadecimal without a prefix.
    EXPECT_EQ(result.out, "\rErasing 64 Kibyte @ 0 -  0% complete."
                          "\rErasing 64 Kibyte @ 10000 - 25% complete."
                          "\rErasing 64 Kibyte @ 20000 - 50% complete."
                          "\rErasing 64 Kibyte @ 30000 - 75% complete."
                          "\rErasing 64 Kibyte @ 40000 - 100% complete.\n");
    EXPECT_EQ(result.err, "");
    ExpectErased(0, 256 * KB);
    CheckChip();
    // The image would look the same if a block had been erased twice; the count in the log rules
    // that out.
    EXPECT_EQ(OpLines(board.OpLog(), "erase").size(), 4U);
}

// The bad block is the second of four. Its skip message takes the place of its progress line, and
// the next line jumps to 50% because the percentage follows the position, not the number of blocks
// erased.
TEST_F(FlashApplet, EraseallSkipsTheBadNandBlock)
{
    Build(NAND_LAYOUT, "bad chip=flash offset=0x20000\n");
    ChildResult result = board.RunUpdate({"flash_eraseall", m_dev});
    EXPECT_EQ(result.iStatus, 0) << result.err;
    EXPECT_EQ(result.out, "\rErasing 128 Kibyte @ 0 -  0% complete."
                          "update: \nSkipping bad block at 0x00020000\n"
                          "\rErasing 128 Kibyte @ 40000 - 50% complete."
                          "\rErasing 128 Kibyte @ 60000 - 75% complete."
                          "\rErasing 128 Kibyte @ 80000 - 100% complete.\n");
    // The gap between these two ranges is the bad block, which must keep its old contents.
    ExpectErased(0, 128 * KB);
    ExpectErased(256 * KB, 256 * KB);
    CheckChip();
}

TEST_F(FlashApplet, EraseallStopsOnNandWithoutBadBlockTest)
{
    // The shared layout is const, so the test changes a copy.
    Layout stLayout = NAND_LAYOUT;
    stLayout.pszExtra = " badblocks=no";
    Build(stLayout);
    ChildResult result = board.RunUpdate({"flash_eraseall", m_dev});
    EXPECT_EQ(result.iStatus, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "update: bad block check not available\n");
    CheckChip();
    // The applet has to give up before the first erase, not at the first block it cannot check.
    EXPECT_EQ(OpLines(board.OpLog(), "erase").size(), 0U);
}

TEST_F(FlashApplet, EraseallStopsAtTheFirstFailingErase)
{
    // Fault offsets count from the start of the chip: 0x40000 less the window offset 0x20000 is
    // device offset 0x20000, the third block. The two blocks before it make up the 128 KB expected
    // to be erased.
    Build(NOR_LAYOUT, "fault chip=flash kind=erase-eio offset=0x40000\n");
    ChildResult result = board.RunUpdate({"flash_eraseall", m_dev});
    EXPECT_EQ(result.iStatus, 1);
    EXPECT_EQ(result.err, "update: ioctl 0x40084d02 failed (error Input/output error)\n");
    // Blocks already erased stay erased; nothing after the failure is touched.
    ExpectErased(0, 128 * KB);
    CheckChip();
}

TEST_F(FlashApplet, FlashcpErasesWritesAndVerifiesTheWholeNorDevice)
{
    Build(NOR_LAYOUT);
    // The image is exactly as long as the device, so ExpectWritten alone describes the result and
    // no erased remainder is left to expect.
    Bytes data = Pattern(256 * KB, 1);
    WriteFile(board.Path("image.bin"), data);
    ChildResult result = board.RunUpdate({"flashcp", board.Path("image.bin"), m_dev});
    EXPECT_EQ(result.iStatus, 0) << result.err;
    EXPECT_EQ(result.out, "\rErasing block: 1/4 (25%) \rErasing block: 2/4 (50%) "
                          "\rErasing block: 3/4 (75%) \rErasing block: 4/4 (100%) \n" +
                              CopyLines("Writing kb", 256 * KB) +
                              CopyLines("Verifying kb", 256 * KB));
    // Spells out the last writing line as a literal, so that a mistake in the arithmetic of
    // CopyLines cannot hide a wrong one.
    EXPECT_NE(result.out.find("\rWriting kb: 248/256 (96%) \n"), std::string::npos);
    EXPECT_EQ(result.err, "");
    ExpectWritten(0, data);
    CheckChip();
}

TEST_F(FlashApplet, FlashcpLastProgressLineShowsTheStateBeforeTheLastChunk)
{
    Build(NOR_LAYOUT);
    WriteFile(board.Path("image.bin"), Pattern(16 * KB, 2));
    ChildResult result = board.RunUpdate({"flashcp", board.Path("image.bin"), m_dev});
    EXPECT_EQ(result.iStatus, 0) << result.err;
    // The lines are written out rather than built with CopyLines. 16 KB lies within one 64 KB
    // block, hence 1/1, and makes two chunks, announced at 0 and at 8.
    EXPECT_EQ(result.out, "\rErasing block: 1/1 (100%) \n"
                          "\rWriting kb: 0/16 (0%) \rWriting kb: 8/16 (50%) \n"
                          "\rVerifying kb: 0/16 (0%) \rVerifying kb: 8/16 (50%) \n");
}

// One flashcp run on the NOR device with the state it must leave. Failing runs have expected
// contents too, since blocks erased and chunks written before the error stay that way.
struct FlashcpCase {
    const char *pszName;
    uint32_t uiFileSize;
    std::vector<std::string> options;
    const char *pszExtra; // description lines: faults
    int iStatus;
    const char *pszErr; // "@DEV@" stands for the device path
    // Expected device contents after the run (window offsets).
    uint32_t uiEraseStart, uiEraseLen;
    // The uiWriteLen bytes of the image from uiFileFrom on must end up at window offset uiWriteTo.
    // The slice has to lie inside uiFileSize, or the test itself would read past its buffer.
    uint32_t uiFileFrom, uiWriteTo, uiWriteLen;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name on failure instead
// of the raw bytes of the struct. It must stay in the namespace of the type.
void PrintTo(const FlashcpCase &c, std::ostream *pOut)
{
    *pOut << c.pszName;
}

// FlashApplet already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class FlashcpRange : public FlashApplet, public ::testing::WithParamInterface<FlashcpCase> {};

TEST_P(FlashcpRange, PutsTheRangeOrFailsAsExpected)
{
    const FlashcpCase &c = GetParam();
    Build(NOR_LAYOUT, c.pszExtra);
    Bytes data = Pattern(c.uiFileSize, 3);
    WriteFile(board.Path("image.bin"), data);
    std::vector<std::string> args{"flashcp"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(board.Path("image.bin"));
    args.push_back(m_dev);
    ChildResult result = board.RunUpdate(args);

    std::string err = c.pszErr;
    size_t ulAt = err.find("@DEV@");
    // Replaces one marker at most, which is enough for the messages in this table.
    if (ulAt != std::string::npos) {
        err.replace(ulAt, 5, m_dev);
    }
    EXPECT_EQ(result.iStatus, c.iStatus) << result.err;
    EXPECT_EQ(result.err, err);
    // The erase goes into the model first, so that the bytes of the block behind the written data
    // remain 0xff.
    ExpectErased(c.uiEraseStart, c.uiEraseLen);
    ExpectWritten(c.uiWriteTo, Bytes(data.begin() + c.uiFileFrom,
                                     data.begin() + c.uiFileFrom + c.uiWriteLen));
    CheckChip();
}

// Some numbers behind the rows: octal 0200000 is 64 KB, and 73728 bytes from there reach into a
// second block, so 128 KB are erased. The short read starts at 0x3000 in a file of 0x5000 bytes:
// one full 8 KB chunk is left, and the second finds nothing. The flipped bit at chip offset
// 0x24567 is device offset 0x4567, in the chunk that starts at 0x4000; it affects reading only, so
// the image on the chip is still complete.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlashcpRange,
    ::testing::Values(
        FlashcpCase{"OneByteErasesOneBlock", 100, {"-l", "1"}, "", 0, "", 0, 64 * KB, 0, 0, 1},
        FlashcpCase{"EmptyFileTouchesNothing", 0, {}, "", 0, "", 0, 0, 0, 0, 0},
        FlashcpCase{"FileAndFlashOffsetsInHexDecimalAndOctal",
                    100 * KB,
                    {"-g", "0x1000", "-l", "73728", "-o", "0200000"},
                    "",
                    0,
                    "",
                    64 * KB,
                    128 * KB,
                    0x1000,
                    64 * KB,
                    73728},
        FlashcpCase{"UnalignedFlashOffsetFailsTheFirstErase",
                    4 * KB,
                    {"-o", "0x100"},
                    "",
                    1,
                    "update: erase error at 0x100 on @DEV@ (error Invalid argument)\n",
                    0, 0, 0, 0, 0},
        // The first chunk still lies inside the file and is written.
        FlashcpCase{"RangePastTheEndOfTheFileIsAShortRead",
                    20 * KB,
                    {"-g", "0x3000", "-l", "0x4000"},
                    "",
                    1,
                    "update: short read\n",
                    0, 64 * KB, 0x3000, 0, 8 * KB},
        // Counting from the start of the range, the second chunk fails.
        FlashcpCase{"WriteErrorNamesTheChunkOfTheRange",
                    32 * KB,
                    {"-o", "0x10000"},
                    "fault chip=flash kind=write-eio offset=0x32100\n",
                    1,
                    "update: write error at 0x2000 on @DEV@, write returned -1 "
                    "(error Input/output error)\n",
                    64 * KB, 64 * KB, 0, 64 * KB, 8 * KB},
        // The device takes a part of one write; the rest goes in a second.
        FlashcpCase{"PartialWriteIsCompleted",
                    32 * KB,
                    {},
                    "fault chip=flash kind=short-write offset=0x23000 count=1\n",
                    0, "", 0, 64 * KB, 0, 0, 32 * KB},
        // Numbers are 32-bit: one beyond that saturates rather than losing
        // its high bits, so it never becomes offset 0 or "the whole file".
        FlashcpCase{"FlashOffsetBeyond32BitsSaturates",
                    4 * KB,
                    {"-o", "0x100000000"},
                    "",
                    1,
                    "update: erase error at 0xffffffff on @DEV@ (error Invalid argument)\n",
                    0, 0, 0, 0, 0},
        FlashcpCase{"LengthBeyond32BitsIsAShortRead", 4 * KB, {"-l", "0x100000000"}, "", 1,
                    "update: short read\n", 0, 0, 0, 0, 0},
        // A minus sign wraps as strtoul does: -65536 is 0xffff0000.
        FlashcpCase{"NegativeFlashOffsetWraps",
                    4 * KB,
                    {"-o", "-65536"},
                    "",
                    1,
                    "update: erase error at 0xffff0000 on @DEV@ (error Invalid argument)\n",
                    0, 0, 0, 0, 0},
        FlashcpCase{"FlippedBitOnReadBackIsAMismatch",
                    32 * KB,
                    {},
                    "fault chip=flash kind=flip-read offset=0x24567 bit=3\n",
                    1,
                    "update: verification mismatch at 0x4000\n",
                    0, 64 * KB, 0, 0, 32 * KB}),
    [](const ::testing::TestParamInfo<FlashcpCase> &info) { return info.param.pszName; });

TEST_F(FlashApplet, FlashcpOnNandPassesTheBadBlockOnlyWhenTheRangeAvoidsIt)
{
    // The bad block is the second. 200 KB from 0x40000 end at 0x72000 and so take up the third and
    // fourth blocks, while 200 KB from 0 run into the bad one.
    Build(NAND_LAYOUT, "bad chip=flash offset=0x20000\n");
    Bytes data = Pattern(200 * KB, 4);
    WriteFile(board.Path("image.bin"), data);

    // flashcp erases every block of its range without a bad-block test, so
    // a range behind the bad block goes in and one across it is refused.
    ChildResult behind = board.RunUpdate({"flashcp", "-o", "0x40000", board.Path("image.bin"), m_dev});
    EXPECT_EQ(behind.iStatus, 0) << behind.err;
    ExpectErased(256 * KB, 256 * KB);
    ExpectWritten(256 * KB, data);
    CheckChip();

    ChildResult across = board.RunUpdate({"flashcp", board.Path("image.bin"), m_dev});
    EXPECT_EQ(across.iStatus, 1);
    EXPECT_EQ(across.err, "update: erase error at 0x20000 on " + m_dev +
                              " (error Input/output error)\n");
    // Block 0 was erased before the run reached the bad block. The model still holds the result of
    // the first run, which must survive.
    ExpectErased(0, 128 * KB);
    // Compares the bytes alone, without the violation check that CheckChip adds.
    Bytes chip = ReadFileBytes(board.Path("chip.bin"));
    EXPECT_TRUE(chip == m_expected) << "only block 0 may have changed";
    // The log covers both runs. The first wrote 200 KB in chunks of 8 KB, which makes 25, so a
    // higher count would come from the second.
    EXPECT_EQ(OpLines(board.OpLog(), "write").size(), 25U) << "the refused run wrote nothing";
}

// A geometry the applets cannot work with is refused before anything is
// erased or written: the driver's erase size of 0 (a loop that never
// advances, a division by zero), a size that is not whole erase blocks, a
// NAND page that does not divide the write chunk, a range off the pages, a
// file whose size does not fit the 32-bit length.
struct GeometryCase {
    const char *pszName;
    const char *pszType;
    // Goes onto the device line only, while the chip line keeps the geometry of the layout.
    const char *pszWindowExtra;
    std::vector<std::string> args; // "@FILE@" the image, "@DEV@" the device
    // Wider than 32 bits because one row needs a file beyond 4 GiB.
    unsigned long long ullFileSize;
    const char *pszErr;
};

void PrintTo(const GeometryCase &c, std::ostream *pOut)
{
    *pOut << c.pszName;
}

class ImpossibleGeometry : public FlashApplet, public ::testing::WithParamInterface<GeometryCase> {};

TEST_P(ImpossibleGeometry, IsRefusedBeforeAnythingIsErased)
{
    const GeometryCase &c = GetParam();
    // Any type other than "nor" selects the NAND layout.
    Layout stLayout = std::string(c.pszType) == "nor" ? NOR_LAYOUT : NAND_LAYOUT;
    stLayout.pszWindowExtra = c.pszWindowExtra;
    Build(stLayout);
    // A large file is sparse: only its size matters.
    WriteFile(board.Path("image.bin"), Bytes());
    // truncate extends the empty file with a hole. The cast needs a 64-bit off_t for the row with
    // 0x100001000 bytes.
    ASSERT_EQ(truncate(board.Path("image.bin").c_str(), static_cast<off_t>(c.ullFileSize)), 0);
    std::vector<std::string> args;
    for (std::string arg : c.args) {
        // A marker is replaced only when it is the whole argument; inside the expected message it
        // may stand anywhere.
        args.push_back(arg == "@FILE@" ? board.Path("image.bin") : arg == "@DEV@" ? m_dev : arg);
    }
    std::string err = c.pszErr;
    // Searches from the start again after each replacement, so the loop ends only if the inserted
    // path does not itself contain the marker.
    for (size_t ulAt; (ulAt = err.find("@DEV@")) != std::string::npos;) {
        err.replace(ulAt, 5, m_dev);
    }
    for (size_t ulAt; (ulAt = err.find("@FILE@")) != std::string::npos;) {
        err.replace(ulAt, 6, board.Path("image.bin"));
    }
    ChildResult result = board.RunUpdate(args);
    EXPECT_EQ(result.iStatus, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, err);
    // No Expect call came before, so the chip must still equal its original contents.
    CheckChip();
    EXPECT_EQ(OpLines(board.OpLog(), "erase").size(), 0U);
}

// The odd sizes: 0x38000 is three and a half blocks of 0x10000, and 0x7f800 is one 2 KiB page
// short of four blocks of 0x20000. A page of 3000 bytes goes into 8192 twice with 2192 left over,
// though the 6000-byte file is two whole pages. The range 0x20000+0x5 starts on a page but ends
// inside one. 0x100001000 is 4294971392, above the largest 32-bit value.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImpossibleGeometry,
    ::testing::Values(
        GeometryCase{"EraseallEraseSizeZero", "nor", " info-erasesize=0",
                     {"flash_eraseall", "@DEV@"}, 4096, "update: @DEV@ reports an erase size of 0\n"},
        GeometryCase{"FlashcpEraseSizeZero", "nor", " info-erasesize=0",
                     {"flashcp", "@FILE@", "@DEV@"}, 4096, "update: @DEV@ reports an erase size of 0\n"},
        GeometryCase{"EraseallSizeZero", "nand", " info-size=0", {"flash_eraseall", "@DEV@"},
                     4096, "update: @DEV@ reports a size of 0\n"},
        GeometryCase{"EraseallSizeNotWholeBlocks", "nor", " info-size=0x38000",
                     {"flash_eraseall", "@DEV@"}, 4096,
                     "update: @DEV@: size 0x38000 is not a multiple of the erase size 0x10000\n"},
        GeometryCase{"FlashcpSizeNotWholeBlocks", "nand", " info-size=0x7f800",
                     {"flashcp", "@FILE@", "@DEV@"}, 4096,
                     "update: @DEV@: size 0x7f800 is not a multiple of the erase size 0x20000\n"},
        GeometryCase{"FlashcpNandPageNotAPowerOfTwo", "nand", " info-writesize=3000",
                     {"flashcp", "@FILE@", "@DEV@"}, 6000,
                     "update: @DEV@: NAND page size 3000 does not divide the 8192-byte write chunk\n"},
        GeometryCase{"FlashcpNandPageAboveTheChunk", "nand", " info-writesize=16384",
                     {"flashcp", "@FILE@", "@DEV@"}, 16384,
                     "update: @DEV@: NAND page size 16384 does not divide the 8192-byte write chunk\n"},
        GeometryCase{"FlashcpNandRangeOffThePages", "nand", "",
                     {"flashcp", "-l", "5", "-o", "0x20000", "@FILE@", "@DEV@"}, 4096,
                     "update: @DEV@: range 0x20000+0x5 does not start and end on 2048-byte NAND pages\n"},
        GeometryCase{"FlashcpFileOver32Bits", "nor", "", {"flashcp", "@FILE@", "@DEV@"},
                     0x100001000ULL,
                     "update: '@FILE@' is too large: 4294971392 bytes, at most 4294967295\n"}),
    [](const ::testing::TestParamInfo<GeometryCase> &info) { return info.param.pszName; });

// Offsets past 2 GiB: a 32-bit off_t would wrap the seek after the erase.
// The chip file is sparse; only the block at 2 GiB is looked at.
TEST(FlashcpLarge, WritesAndVerifiesPastTwoGiB)
{
    // Does without the FlashApplet fixture, whose Build and CheckChip hold the whole chip in
    // memory, here almost 4 GiB.
    SimBoard board;
    board.Describe("chip name=big file=@DIR@/chip.bin type=nor size=0xffff0000 erasesize=0x10000 "
                   "writesize=1\n"
                   "mtd path=@DIR@/dev/mtd3 chip=big offset=0 size=0xffff0000\n");
    WriteFile(board.Path("chip.bin"), Bytes());
    ASSERT_EQ(truncate(board.Path("chip.bin").c_str(), 0xffff0000LL), 0);
    Bytes data = Pattern(4096, 8);
    WriteFile(board.Path("image.bin"), data);
    ChildResult result = board.RunUpdate(
        {"flashcp", "-o", "0x80010000", board.Path("image.bin"), board.Path("dev/mtd3")});
    EXPECT_EQ(result.iStatus, 0) << result.err;
    // 4096 bytes are less than one chunk, so a single write is expected. The window starts at chip
    // offset 0, which makes the logged offset equal to the -o value.
    EXPECT_EQ(OpLines(board.OpLog(), "write"), std::vector<std::string>{"write big 0x80010000 0x1000"});

    UniqueFd chip(open(board.Path("chip.bin").c_str(), O_RDONLY | O_CLOEXEC));
    Bytes block(0x10000);
    ASSERT_EQ(pread(chip.get(), block.data(), block.size(), 0x80010000LL),
              static_cast<ssize_t>(block.size()));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), block.begin()));
    // The hole in the chip file read as zeros before the run, so 0xff behind the data shows that
    // the erase reached this block and not a wrapped offset.
    EXPECT_TRUE(std::all_of(block.begin() + 4096, block.end(), [](unsigned char b) { return b == 0xff; }));
}

// One run on a target that is no MTD device, or on a path that does not exist. Besides "@FILE@",
// the message may contain "@IOCTL_ERROR@".
struct NotFlashCase {
    const char *pszName;
    std::vector<std::string> args; // "@FILE@" a regular file
    const char *pszErr;
};

void PrintTo(const NotFlashCase &c, std::ostream *pOut)
{
    *pOut << c.pszName;
}

class NotFlash : public ::testing::TestWithParam<NotFlashCase> {};

TEST_P(NotFlash, IsRefusedWithStatusOne)
{
    SimBoard board;
    board.Describe("");
    WriteFile(board.Path("plain.bin"), Pattern(4096, 5));
    std::vector<std::string> args;
    std::string err = GetParam().pszErr;
    for (std::string arg : GetParam().args) {
        if (arg == "@FILE@") {
            arg = board.Path("plain.bin");
        }
        args.push_back(arg);
    }
    // Each marker is replaced once, and no message in the table holds the same one twice.
    size_t ulAt = err.find("@FILE@");
    if (ulAt != std::string::npos) {
        err.replace(ulAt, 6, board.Path("plain.bin"));
    }
    ulAt = err.find("@IOCTL_ERROR@");
    if (ulAt != std::string::npos) {
        // The error text comes from MtdRequestError at run time, so the row does not fix its
        // wording.
        err.replace(ulAt, 13, MtdRequestError("/dev/null"));
    }
    ChildResult result = board.RunUpdate(args);
    EXPECT_EQ(result.iStatus, 1);
    EXPECT_EQ(result.err, err);
    // The regular file is also the target in some rows, so it must come through the refusal
    // unchanged.
    EXPECT_EQ(ReadFileBytes(board.Path("plain.bin")), Pattern(4096, 5));
}

// /dev/null is a character device, so flash_eraseall gets past that check and fails at the ioctl,
// whereas a regular file is stopped earlier. In the missing-source row the target would be refused
// too; the message shows that the source is opened first.
INSTANTIATE_TEST_SUITE_P(
    Cases, NotFlash,
    ::testing::Values(
        NotFlashCase{"FlashcpRegularFile", {"flashcp", "@FILE@", "@FILE@"},
                     "update: @FILE@ is not a MTD flash device\n"},
        NotFlashCase{"FlashcpDevNull", {"flashcp", "@FILE@", "/dev/null"},
                     "update: /dev/null is not a MTD flash device\n"},
        NotFlashCase{"FlashcpMissingSource", {"flashcp", "/nonexistent/image.bin", "/dev/null"},
                     "update: can't open '/nonexistent/image.bin' (error No such file or directory)\n"},
        NotFlashCase{"EraseallRegularFile", {"flash_eraseall", "@FILE@"},
                     "update: @FILE@: not a char device\n"},
        NotFlashCase{"EraseallDevNull", {"flash_eraseall", "/dev/null"},
                     "update: ioctl 0x80204d01 failed (error @IOCTL_ERROR@)\n"},
        NotFlashCase{"EraseallMissingDevice", {"flash_eraseall", "/nonexistent/mtd9"},
                     "update: can't open '/nonexistent/mtd9' (error No such file or directory)\n"}),
    [](const ::testing::TestParamInfo<NotFlashCase> &info) { return info.param.pszName; });

// One command line that must be rejected for its form; pszErr is the complete error output,
// compared without any replacement.
struct UsageCase {
    const char *pszName;
    std::vector<std::string> args;
    const char *pszErr;
};

void PrintTo(const UsageCase &c, std::ostream *pOut)
{
    *pOut << c.pszName;
}

class AppletUsage : public ::testing::TestWithParam<UsageCase> {};

// The test creates none of the files named in the arguments, so getting the usage text or the
// missing-argument message shows that the command line is judged before any file is opened.
TEST_P(AppletUsage, EndsWithStatusOneAndAMessage)
{
    SimBoard board;
    board.Describe("");
    ChildResult result = board.RunUpdate(GetParam().args);
    EXPECT_EQ(result.iStatus, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, GetParam().pszErr);
}

const char FLASHCP_USAGE[] = "Usage: flashcp [-v] -g file_offset -l file_length -o flash_offset\n";

// In the row without a value, -l comes after both operands and is still taken as an option. The
// row with "update" in front expects the same answer as a direct call. "-l 4 image.bin" leaves one
// operand once the option has taken its value, so the device is missing.
INSTANTIATE_TEST_SUITE_P(
    Cases, AppletUsage,
    ::testing::Values(
        UsageCase{"VerboseIsNotAnOption", {"flashcp", "-v", "a", "b"}, FLASHCP_USAGE},
        UsageCase{"Help", {"flashcp", "-h"}, FLASHCP_USAGE},
        UsageCase{"OptionWithoutValue", {"flashcp", "a", "b", "-l"}, FLASHCP_USAGE},
        UsageCase{"ThroughTheUpdateWord", {"update", "flashcp", "-x"}, FLASHCP_USAGE},
        UsageCase{"FlashcpWithoutArguments", {"flashcp"},
                  "update: flashcp needs a source file and a MTD device\n"},
        UsageCase{"FlashcpWithoutDevice", {"flashcp", "-l", "4", "image.bin"},
                  "update: flashcp needs a source file and a MTD device\n"},
        UsageCase{"EraseallWithoutDevice", {"flash_eraseall"},
                  "update: flash_eraseall needs a MTD device\n"}),
    [](const ::testing::TestParamInfo<UsageCase> &info) { return info.param.pszName; });

} // namespace
