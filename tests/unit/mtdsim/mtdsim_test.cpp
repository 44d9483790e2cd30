// The flash emulator itself, driven by mtdsim_probe and host programs: it
// must keep the rules of real flash, or the applet tests prove nothing.
#include "support/mtdsim_harness.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace mtdsim_test;

namespace {

// A device build's emulator is built for the target and preloaded under
// qemu-user: the host's own programs (sh, cat) cannot take it there.
#if defined(UPDATE_TEST_EMULATOR)
#define SKIP_WITHOUT_HOST_PROGRAMS() GTEST_SKIP() << "host programs cannot preload the target's emulator"
#else
// This form expands to one empty statement, so a call with its semicolon is valid wherever a
// statement is. The other form returns from the function it stands in, so the macro belongs
// directly in a test body, ahead of any work.
#define SKIP_WITHOUT_HOST_PROGRAMS() \
    do {                             \
    } while (0)
#endif

// NOR chip of 4 blocks of 64 KiB; mtd0 the whole chip, mtd2 blocks 1 and 2.
// NAND chip of 4 blocks of 128 KiB with 2 KiB pages and a bad block 2.
const char BOARD[] =
    "chip name=nor file=@DIR@/nor.bin type=nor size=0x40000 erasesize=0x10000 writesize=1\n"
    "mtd path=@DIR@/dev/mtd0 chip=nor offset=0 size=0x40000\n"
    "mtd path=@DIR@/dev/mtd2 chip=nor offset=0x10000 size=0x20000 name=kernel\n"
    "chip name=nand file=@DIR@/nand.bin type=nand size=0x80000 erasesize=0x20000 writesize=0x800\n"
    "mtd path=@DIR@/dev/mtd5 chip=nand offset=0 size=0x80000\n"
    "bad chip=nand offset=0x40010\n"
    "chip name=raw file=@DIR@/raw.bin type=nand size=0x40000 erasesize=0x20000 writesize=0x800 "
    "badblocks=no\n"
    "mtd path=@DIR@/dev/mtd7 chip=raw offset=0 size=0x40000\n"
    "file path=/proc/board_type source=@DIR@/board_type\n"
    "file path=/proc/rmc/test source=@DIR@/rmc_test\n"
    "nvram path=@DIR@/dev/hal_nvram log=@DIR@/nvram.log\n";

// GoogleTest builds a new fixture for each test, so chip files, erase marks and the operation log
// are not carried from one test to the next. Within one test they are: each Probe call is a new
// process on the same board, and the log keeps growing.
class Mtdsim : public ::testing::Test {
protected:
    void SetUp() override { board.Describe(BOARD); }

    // Runs the probe and gives its output lines joined by '|'.
    std::string Probe(const std::string &device, const std::vector<std::string> &commands)
    {
        // A refused flash operation is printed as text such as "erase EINVAL" and the probe still
        // exits with 0. A test that expects the process to die must therefore call board.Probe
        // itself, as the power cut test does.
        ChildResult result = board.Probe(board.Path(device), commands);
        EXPECT_EQ(result.iStatus, 0) << result.err;
        std::string lines = result.out;
        for (char &c : lines) {
            // The last line ends with a newline too, so every expected string closes with '|'.
            if (c == '\n') {
                c = '|';
            }
        }
        return lines;
    }

    SimBoard board;
};

TEST_F(Mtdsim, ReportsGeometryAndACharacterDevice)
{
    EXPECT_EQ(Probe("dev/mtd2", {"info", "stat"}),
              "info type=3 size=0x20000 erasesize=0x10000 writesize=0x1 oobsize=0|stat chr 90:4|");
    EXPECT_EQ(Probe("dev/mtd5", {"info"}),
              "info type=4 size=0x80000 erasesize=0x20000 writesize=0x800 oobsize=64|");
    // A new chip file is erased flash.
    EXPECT_TRUE(ReadFileBytes(board.Path("nor.bin")) == Bytes(0x40000, 0xff));
}

TEST_F(Mtdsim, WritesOnlyClearBitsAndSettingOneIsAViolation)
{
    // Programming can only turn ones into zeros, so the stored byte is the AND of old and new:
    // 0xf0 & 0x3c = 0x30 and 0xf0 & 0xff = 0xf0. The third byte read was never written and is
    // still 0xff.
    EXPECT_EQ(Probe("dev/mtd2", {"write", "0x10", "f0f0", "write", "0x10", "3cff", "read", "0x10",
                                 "3"}),
              "write 2|write 2|read 30f0ff|");
    // Windows are views of one chip: mtd2 starts at 0x10000 of it.
    EXPECT_EQ(Probe("dev/mtd0", {"read", "0x10010", "2"}), "read 30f0|");
    // A stdio stream on the device reads through the emulator as well.
    EXPECT_EQ(Probe("dev/mtd2", {"fread", "0xf", "4"}), "fread ff30f0ff size=0x20000|");
    // The second write still reports 2 bytes; the broken rule shows only in the log. Both of its
    // bytes ask for cleared bits to be set, yet the write gives one violation, at its first byte
    // and in chip offsets.
    EXPECT_EQ(Violations(board.OpLog()),
              std::vector<std::string>{"violation nor 0x10010 write needs erase"});
    EXPECT_EQ(OpLines(board.OpLog(), "write"),
              (std::vector<std::string>{"write nor 0x10010 0x2", "write nor 0x10010 0x2"}));
}

TEST_F(Mtdsim, EraseMustBeAlignedAndInsideTheDevice)
{
    // Start and length must both be multiples of 0x10000, and the end may not pass 0x20000. In the
    // fifth case 0x10000 + 0x20000 = 0x30000 still lies on the chip, so it is the window's end
    // that refuses it.
    struct {
        const char *pszStart;
        const char *pszLen;
        const char *pszResult;
    } astCases[] = {
        {"0x10000", "0x10000", "erase ok|"},
        {"0", "0x20000", "erase ok|"},
        {"0x100", "0x10000", "erase EINVAL|"},
        {"0", "0x8000", "erase EINVAL|"},
        {"0x10000", "0x20000", "erase EINVAL|"},
        {"0x20000", "0x10000", "erase EINVAL|"},
    };
    for (const auto &c : astCases) {
        EXPECT_EQ(Probe("dev/mtd2", {"erase", c.pszStart, c.pszLen}), c.pszResult)
            << c.pszStart << " " << c.pszLen;
    }
    // Refused requests leave no erase line. The accepted ones are logged in chip offsets, with the
    // window's start of 0x10000 added.
    EXPECT_EQ(OpLines(board.OpLog(), "erase"),
              (std::vector<std::string>{"erase nor 0x20000 0x10000", "erase nor 0x10000 0x20000"}));
}

TEST_F(Mtdsim, EraseSetsTheBlockToOnesAndReadsSeeIt)
{
    WriteFile(board.Path("nor.bin"), Bytes(0x40000, 0x00));
    EXPECT_EQ(Probe("dev/mtd2", {"erase", "0x10000", "0x10000", "read", "0xffff", "2", "read",
                                 "0x1ffff", "2"}),
              "erase ok|read 00ff|read ff|");
    Bytes expected(0x40000, 0x00);
    std::fill(expected.begin() + 0x20000, expected.begin() + 0x30000, 0xff);
    EXPECT_TRUE(ReadFileBytes(board.Path("nor.bin")) == expected);
}

TEST_F(Mtdsim, NandPageProgrammedTwiceSinceItsEraseIsAViolation)
{
    // Two processes program the same 2 KiB page: the marks are shared.
    EXPECT_EQ(Probe("dev/mtd5", {"fill", "0x800", "0x800", "00"}), "write 2048|");
    // Writing 00 over 00 sets no bit, so only the rule of one program per page can object. The
    // fill at 0x1000 is on another page and passes.
    EXPECT_EQ(Probe("dev/mtd5", {"fill", "0x800", "0x800", "00", "fill", "0x1000", "0x800", "22"}),
              "write 2048|write 2048|");
    EXPECT_EQ(Violations(board.OpLog()),
              std::vector<std::string>{"violation nand 0x800 page programmed twice"});
    // After an erase the page takes one program again.
    EXPECT_EQ(Probe("dev/mtd5", {"erase", "0", "0x20000", "fill", "0x800", "0x800", "33"}),
              "erase ok|write 2048|");
    // The log still holds the violation from before, so a count of one means the program after the
    // erase added none.
    EXPECT_EQ(Violations(board.OpLog()).size(), 1U);
}

// The NAND driver takes whole pages only; NOR takes any byte.
TEST_F(Mtdsim, NandWriteMustStartAndEndOnPageBoundaries)
{
    // The four requests have a wrong start and length, a wrong length only (0x20800 + 0x7ff ends
    // at 0x20fff), a wrong start only, and two whole pages.
    EXPECT_EQ(Probe("dev/mtd5", {"write", "0x20007", "0102030405", "fill", "0x20800", "0x7ff",
                                 "00", "fill", "0x20001", "0x800", "00", "fill", "0x21000",
                                 "0x1000", "00"}),
              "write EINVAL|write EINVAL|write EINVAL|write 4096|");
    EXPECT_EQ(Violations(board.OpLog()),
              (std::vector<std::string>{
                  "violation nand 0x20007 write of 0x5 bytes not on page boundaries",
                  "violation nand 0x20800 write of 0x7ff bytes not on page boundaries",
                  "violation nand 0x20001 write of 0x800 bytes not on page boundaries"}));
    EXPECT_EQ(OpLines(board.OpLog(), "write"), std::vector<std::string>{"write nand 0x21000 0x1000"});
    // The same offset and bytes are fine on NOR, whose writesize is 1.
    EXPECT_EQ(Probe("dev/mtd2", {"write", "0x7", "0102030405"}), "write 5|");
}

// A power cut: the operation does the part before the offset, then the
// process dies by SIGKILL; a short write on NAND stops on a page boundary.
TEST_F(Mtdsim, PowerCutEndsTheProcessInTheMiddleOfAnOperation)
{
    board.Describe(std::string(BOARD) +
                   "fault chip=nand kind=cut-write offset=0x1900 count=1\n"
                   "fault chip=nand kind=cut-erase offset=0x60000 count=1\n"
                   "fault chip=nand kind=short-write offset=0x21100 count=1\n");
    ChildResult write = board.Probe(board.Path("dev/mtd5"), {"fill", "0", "0x2000", "00"});
    EXPECT_EQ(write.iStatus, 128 + 9);
    ChildResult erase = board.Probe(board.Path("dev/mtd5"), {"erase", "0", "0x40000", "erase",
                                                             "0x60000", "0x20000"});
    EXPECT_EQ(erase.iStatus, 128 + 9);
    EXPECT_EQ(OpLines(board.OpLog(), "write"), std::vector<std::string>{"write nand 0x0 0x1800"});
    EXPECT_EQ(OpLines(board.OpLog(), "cut"),
              (std::vector<std::string>{"cut nand 0x1800", "cut nand 0x60000"}));
    Bytes chip = ReadFileBytes(board.Path("nand.bin"));
    EXPECT_TRUE(std::all_of(chip.begin(), chip.end(), [](unsigned char b) { return b == 0xff; }))
        << "the written pages were erased again, the cut erase did nothing";
    EXPECT_EQ(Probe("dev/mtd5", {"fill", "0x20000", "0x2000", "00"}), "write 4096|");
}

TEST_F(Mtdsim, BadBlocksAreReportedAndRefused)
{
    // The mark at 0x40010 makes the whole block from 0x40000 to 0x5ffff bad, while 0x80000 is
    // already past the device. The one byte write is no whole page either, but the bad block is
    // what gets reported.
    EXPECT_EQ(Probe("dev/mtd5", {"bad", "0x20000", "bad", "0x40000", "bad", "0x5ffff", "bad",
                                 "0x80000", "erase", "0x40000", "0x20000", "write", "0x40800",
                                 "00", "erase", "0x20000", "0x40000"}),
              "bad 0|bad 1|bad 1|bad EINVAL|erase EIO|write EIO|erase EIO|");
    // The block before the bad one was erased by the last request.
    EXPECT_EQ(OpLines(board.OpLog(), "erase"),
              std::vector<std::string>{"erase nand 0x20000 0x20000"});
    // Each violation names the start of the bad block, even for the write at 0x40800.
    EXPECT_EQ(Violations(board.OpLog()),
              (std::vector<std::string>{"violation nand 0x40000 erase of bad block",
                                        "violation nand 0x40000 write to bad block",
                                        "violation nand 0x40000 erase of bad block"}));
    // Both kinds of chip without bad block marks answer alike: NAND described with badblocks=no,
    // and NOR.
    EXPECT_EQ(Probe("dev/mtd7", {"bad", "0"}), "bad EOPNOTSUPP|");
    EXPECT_EQ(Probe("dev/mtd2", {"bad", "0"}), "bad EOPNOTSUPP|");
}

TEST_F(Mtdsim, FaultCountsAreSharedByTheProcessesOfARun)
{
    board.Describe(std::string(BOARD) +
                   "fault chip=nor kind=erase-eio offset=0x18000 count=2\n"
                   "fault chip=nor kind=flip-read offset=0x3 bit=7\n");
    EXPECT_EQ(Probe("dev/mtd2", {"erase", "0", "0x10000"}), "erase EIO|");
    EXPECT_EQ(Probe("dev/mtd2", {"erase", "0", "0x10000"}), "erase EIO|");
    EXPECT_EQ(Probe("dev/mtd2", {"erase", "0", "0x10000"}), "erase ok|");
    // A flipped read leaves the stored byte alone.
    EXPECT_EQ(Probe("dev/mtd0", {"read", "0", "4"}), "read ffffff7f|");
    EXPECT_TRUE(ReadFileBytes(board.Path("nor.bin")) == Bytes(0x40000, 0xff));
}

TEST_F(Mtdsim, UnlockIsAcceptedAndLogged)
{
    // The unlock line names the device path rather than the chip, but its offset is again the
    // chip's.
    EXPECT_EQ(Probe("dev/mtd2", {"unlock", "0", "0x20000"}), "unlock ok|");
    EXPECT_EQ(OpLines(board.OpLog(), "unlock"),
              std::vector<std::string>{"unlock " + board.Path("dev/mtd2") + " 0x10000 0x20000"});
}

TEST_F(Mtdsim, NvramRequestAppendsTheSetting)
{
    EXPECT_EQ(Probe("dev/hal_nvram", {"nvram", "sync_mmap", "1", "info", "stat"}),
              "nvram ok|info EINVAL|stat chr 10:144|");
    EXPECT_EQ(ReadFile(board.Path("nvram.log")), "sync_mmap=1\n");
}

TEST_F(Mtdsim, KernelFilesAreRedirectedForHostPrograms)
{
    SKIP_WITHOUT_HOST_PROGRAMS();
    WriteFile(board.Path("board_type"), Bytes{'N', 'V', 'R', '-', '9', '\n'});
    ChildResult cat = board.Run({"/bin/cat", "/proc/board_type"});
    EXPECT_EQ(cat.iStatus, 0) << cat.err;
    EXPECT_EQ(cat.out, "NVR-9\n");
    ChildResult sh = board.Run({"/bin/sh", "-c", "printf r > /proc/rmc/test && test -f /proc/rmc/test"});
    EXPECT_EQ(sh.iStatus, 0) << sh.err;
    EXPECT_EQ(ReadFile(board.Path("rmc_test")), "r");
}

TEST_F(Mtdsim, DeviceOpenedByAShellRedirectionStaysADevice)
{
    SKIP_WITHOUT_HOST_PROGRAMS();
    EXPECT_EQ(Probe("dev/mtd2", {"write", "0", "0102", "write", "0x1fffe", "0304"}),
              "write 2|write 2|");
    std::string dev = board.Path("dev/mtd2");
    ChildResult sh = board.Run({"/bin/sh", "-c", "cat < " + dev + " > copy.bin && test -c " + dev});
    EXPECT_EQ(sh.iStatus, 0) << sh.err;
    Bytes expected(0x20000, 0xff);
    expected[0] = 1;
    expected[1] = 2;
    expected[0x1fffe] = 3;
    expected[0x1ffff] = 4;
    EXPECT_TRUE(ReadFileBytes(board.Path("copy.bin")) == expected);
}

// A link to a device reaches the device, as the kernel resolves it, also
// through a chain of links and a linked directory.
TEST_F(Mtdsim, LinksToADeviceReachTheDevice)
{
    ASSERT_EQ(symlink(board.Path("dev/mtd2").c_str(), board.Path("link").c_str()), 0);
    ASSERT_EQ(symlink("link", board.Path("chain").c_str()), 0);
    (void)mkdir(board.Path("dev").c_str(), 0755);
    ASSERT_EQ(symlink(board.Path("dev").c_str(), board.Path("devdir").c_str()), 0);
    EXPECT_EQ(Probe("chain", {"write", "0", "0102"}), "write 2|");
    EXPECT_EQ(Probe("devdir/mtd2", {"write", "2", "0304"}), "write 2|");
    EXPECT_EQ(Probe("dev/mtd2", {"read", "0", "4"}), "read 01020304|");
    EXPECT_EQ(Probe("link", {"info"}), Probe("dev/mtd2", {"info"}));
}

TEST(MtdsimConfig, ABrokenDescriptionStopsTheProcess)
{
    // This test stands outside the fixture so that the broken line is the whole description.
    SimBoard board;
    board.Describe("chip name=c file=@DIR@/c.bin type=nor size=0x10000 erasesize=0x10000 "
                   "writesize=1 colour=blue\n");
    // The probe never reaches its own code: the emulator stops it first.
    ChildResult result = board.Run({ProbeBinary()});
    EXPECT_EQ(result.iStatus, 127);
    EXPECT_NE(result.err.find("unknown field colour"), std::string::npos) << result.err;
}

} // namespace
