/*
 * Checks the merge that replaces identity lines of a manufacturer information file, those keyed by
 * MAC address, device serial number or board serial number, with the matching lines from an nvram
 * dump. A table of inputs runs through UPDATE_AdaptManuInfoAt and the output is compared byte for
 * byte, including its line ends. Further tests cover unreadable nvram, an output path that is
 * already occupied and the failures that return -1. The last test asks ManuInfoIdentityKey
 * directly which key a line counts as.
 */
#include "oem/manu_info.h"

#include "oem_test_util.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

using oemtest::ScratchDir;
using oemtest::PutFile;

namespace {

// MAC_ADDRESS appears twice to show that the first match wins, and the last line has no line end,
// so a replacement taken from it must gain one. OLD_BOARD_SERIAL holds only part of an identity
// key and must not match.
const std::string kNvram =
    "BOARD_TYPE=R2\n"
    "OLD_BOARD_SERIAL=none\n"
    "MAC_ADDRESS=00:11:22:33:44:55\n"
    "DEVICE_SERIAL_NUMBER=DEV-0042\n"
    "MAC_ADDRESS=second-match\n"
    "BOARD_SERIAL_NUMBER=BRD-7";

struct MergeCase {
    const char *name;
    std::string nvram;
    std::string input;
    std::string expected;
};

// Has to stand before kMergeCases, as does kNvram: objects at this level are initialised in the
// order they are defined, and the table copies from both.
const std::string k511(511, 'x');

// Failures name the case rather than dump its bytes.
void PrintTo(const MergeCase &c, std::ostream *os)
{
    *os << c.name;
}

// Lines are handled in pieces of at most 511 characters, and each piece is judged like a line of
// its own, so MAC_ADDRESS right after 511 filler characters is still replaced. An nvram line is
// cut the same way: 12 characters of "MAC_ADDRESS=" leave room for 499 more, and as the line end
// is cut off, NEXT:2 follows on the same line. The text with a NUL byte needs its length of 19
// spelled out, because a plain C string would stop at the NUL.
const MergeCase kMergeCases[] = {
    {"no identity lines pass through byte for byte", kNvram,
     "VENDOR:acme\r\n\n:\nMODEL:X1\nlast line without end",
     "VENDOR:acme\r\n\n:\nMODEL:X1\nlast line without end"},
    {"each identity line takes the first nvram line holding its key", kNvram,
     "VENDOR:acme\nMAC_ADDRESS:ff:ff:ff:ff:ff:ff\nDEVICE_SERIAL_NUMBER:OEM\nMODEL:X1\n",
     "VENDOR:acme\nMAC_ADDRESS=00:11:22:33:44:55\nDEVICE_SERIAL_NUMBER=DEV-0042\nMODEL:X1\n"},
    {"the last nvram line gets the line end a line filter prints", kNvram,
     "BOARD_SERIAL_NUMBER:OEM\nEND:1\n", "BOARD_SERIAL_NUMBER=BRD-7\nEND:1\n"},
    {"a key missing from nvram keeps the file's line", "BOARD_TYPE=R2\n",
     "MAC_ADDRESS:ff\nDEVICE_SERIAL_NUMBER:OEM", "MAC_ADDRESS:ff\nDEVICE_SERIAL_NUMBER:OEM"},
    {"a longer key that starts with an identity key matches", kNvram, "MAC_ADDRESS_2:aa\n",
     "MAC_ADDRESS=00:11:22:33:44:55\n"},
    {"leading colons are skipped before the key", kNvram, "::DEVICE_SERIAL_NUMBER:OEM\n",
     "DEVICE_SERIAL_NUMBER=DEV-0042\n"},
    {"a key without a colon is the whole line", kNvram, "MAC_ADDRESS\n",
     "MAC_ADDRESS=00:11:22:33:44:55\n"},
    {"near misses and keys in the value stay", kNvram,
     "MAC_ADDRES:1\nmac_address:2\nVENDOR:MAC_ADDRESS\n BOARD_SERIAL_NUMBER:3\n",
     "MAC_ADDRES:1\nmac_address:2\nVENDOR:MAC_ADDRESS\n BOARD_SERIAL_NUMBER:3\n"},
    {"the key may stand anywhere in the nvram line", "X_DEVICE_SERIAL_NUMBER_OLD=7\n",
     "DEVICE_SERIAL_NUMBER:1\n", "X_DEVICE_SERIAL_NUMBER_OLD=7\n"},
    {"a long line is handled in 511-character pieces", kNvram,
     k511 + "MAC_ADDRESS:zz\n" + k511 + "tail\n",
     k511 + "MAC_ADDRESS=00:11:22:33:44:55\n" + k511 + "tail\n"},
    {"a long nvram line gives its first 511 characters",
     "MAC_ADDRESS=" + std::string(600, 'm') + "\n", "MAC_ADDRESS:1\nNEXT:2\n",
     "MAC_ADDRESS=" + std::string(499, 'm') + "NEXT:2\n"},
    {"a line with a NUL byte passes through whole", kNvram,
     std::string("VENDOR:a\0b\nMODEL:c\n", 19), std::string("VENDOR:a\0b\nMODEL:c\n", 19)},
};

class ManuInfoMerge : public ::testing::TestWithParam<MergeCase> {};

TEST_P(ManuInfoMerge, WritesTheExpectedFile)
{
    const MergeCase &c = GetParam();
    ScratchDir dir;
    PutFile(dir.path("nvram"), c.nvram);
    PutFile(dir.path("manuinfo.txt"), c.input);
    // A stale merge result must not survive into the new one.
    PutFile(dir.path("out.txt"), std::string(2000, 'S'));

    ASSERT_EQ(UPDATE_AdaptManuInfoAt(dir.path("nvram").c_str(), dir.path("manuinfo.txt").c_str(),
                                     dir.path("out.txt").c_str()),
              0);
    // The stale file was 2000 bytes long, more than any expected result, so output that was not
    // shortened would show here.
    EXPECT_EQ(ReadFile(dir.path("out.txt")), c.expected);
    // The bundle's own file is left as it came.
    EXPECT_EQ(ReadFile(dir.path("manuinfo.txt")), c.input);
}

INSTANTIATE_TEST_SUITE_P(Cases, ManuInfoMerge, ::testing::ValuesIn(kMergeCases),
                         [](const ::testing::TestParamInfo<MergeCase> &info) {
                             return "case" + std::to_string(info.index);
                         });

// Missing nvram is no error: the call returns 0 and the output equals the input, identity lines
// included.
TEST(ManuInfoMergeNvram, UnreadableNvramKeepsEveryLine)
{
    ScratchDir dir;
    const std::string input = "MAC_ADDRESS:keep\nDEVICE_SERIAL_NUMBER:keep\n";
    PutFile(dir.path("manuinfo.txt"), input);
    ASSERT_EQ(UPDATE_AdaptManuInfoAt(dir.path("no-nvram").c_str(), dir.path("manuinfo.txt").c_str(),
                                     dir.path("out.txt").c_str()),
              0);
    EXPECT_EQ(ReadFile(dir.path("out.txt")), input);
}

TEST(ManuInfoMergeNvram, OutputInTheWayAsDirectoryIsReplaced)
{
    ScratchDir dir;
    PutFile(dir.path("nvram"), kNvram);
    PutFile(dir.path("manuinfo.txt"), "MAC_ADDRESS:1\n");
    // The directory is not empty, so removing it takes more than a single unlink or rmdir.
    dir.mkdirs("out.txt/inner");
    ASSERT_EQ(UPDATE_AdaptManuInfoAt(dir.path("nvram").c_str(), dir.path("manuinfo.txt").c_str(),
                                     dir.path("out.txt").c_str()),
              0);
    EXPECT_EQ(ReadFile(dir.path("out.txt")), "MAC_ADDRESS=00:11:22:33:44:55\n");
}

TEST(ManuInfoMergeFailures, ReportsAndFails)
{
    ScratchDir dir;
    PutFile(dir.path("nvram"), kNvram);
    PutFile(dir.path("manuinfo.txt"), "MAC_ADDRESS:1\n");
    dir.mkdirs("input-dir");
    const std::string nvram = dir.path("nvram");

    // Each case spoils one path. The first two fail on the input and the third on the output, and
    // the message names the path that failed.
    struct {
        std::string in, out, message;
    } cases[] = {
        {dir.path("missing.txt"), dir.path("out1.txt"),
         "Read MaunInfoFile: " + dir.path("missing.txt") + " failed\n"},
        // A directory opens for reading but never for update.
        {dir.path("input-dir"), dir.path("out2.txt"),
         "Read MaunInfoFile: " + dir.path("input-dir") + " failed\n"},
        {dir.path("manuinfo.txt"), dir.path("no-such-dir/out.txt"),
         "Write MaunInfoFile: " + dir.path("no-such-dir/out.txt") + " failed\n"},
    };
    for (const auto &c : cases) {
        ::testing::internal::CaptureStdout();
        int iRet = UPDATE_AdaptManuInfoAt(nvram.c_str(), c.in.c_str(), c.out.c_str());
        std::string console = ::testing::internal::GetCapturedStdout();
        // The input path is added to a failure here because the cases share one loop and have no
        // names.
        EXPECT_EQ(iRet, -1) << c.in;
        EXPECT_EQ(console, c.message);
    }
    // The input is checked before anything is done to the output.
    EXPECT_FALSE(Exists(dir.path("out1.txt")));
    EXPECT_FALSE(Exists(dir.path("out2.txt")));
}

TEST(ManuInfoIdentityKey, TellsWhichKeyDecides)
{
    // The result is the identity key itself, not the word found in the line. Leading colons are
    // skipped and the word only has to begin with a key, so ":::MAC_ADDRESS_2:1" gives
    // MAC_ADDRESS.
    EXPECT_STREQ(oem::ManuInfoIdentityKey("DEVICE_SERIAL_NUMBER:1\n"), "DEVICE_SERIAL_NUMBER");
    EXPECT_STREQ(oem::ManuInfoIdentityKey(":::MAC_ADDRESS_2:1"), "MAC_ADDRESS");
    EXPECT_STREQ(oem::ManuInfoIdentityKey("BOARD_SERIAL_NUMBER"), "BOARD_SERIAL_NUMBER");
    EXPECT_EQ(oem::ManuInfoIdentityKey(":::"), nullptr);
    EXPECT_EQ(oem::ManuInfoIdentityKey(""), nullptr);
    // One letter short of the key, so the comparison must cover the key's full length.
    EXPECT_EQ(oem::ManuInfoIdentityKey("BOARD_SERIAL_NUMBE:1"), nullptr);
}

} // namespace
