// The boot environment refresh on emulated flash in a private directory:
// both copies read, erased and rewritten with their own CRC-32, the data
// after the CRC unchanged, the rest of each partition untouched.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/mtdsim_harness.h"

using namespace mtdsim_test;

namespace {

constexpr uint32_t PART = 0x80000;  // each environment partition

uint32_t ReferenceCrc32(const unsigned char *p, size_t n)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

uint32_t StoredCrc(const Bytes &chip, size_t at)
{
    return chip[at] | (chip[at + 1] << 8) | (chip[at + 2] << 16) |
           (static_cast<uint32_t>(chip[at + 3]) << 24);
}

// NAND chip of 128 KiB blocks: the environment at 0, the backup after it,
// each PART bytes; the backup window can be made smaller.
void Describe(const SimBoard &board, uint32_t ulBakSize)
{
    char szText[512];
    snprintf(szText, sizeof(szText),
             "chip name=nand file=@DIR@/chip.bin type=nand size=0x%x erasesize=0x20000 "
             "writesize=2048\n"
             "mtd path=@DIR@/dev/mtd2 chip=nand offset=0 size=0x%x\n"
             "mtd path=@DIR@/dev/mtd7 chip=nand offset=0x%x size=0x%x\n",
             2 * PART, PART, PART, ulBakSize);
    board.Describe(szText);
}

ChildResult Refresh(const SimBoard &board, uint32_t ulSize)
{
    return board.Run({WRITER_DRIVER_PATH, "envcrc-at", board.Path("dev/mtd2"),
                      board.Path("dev/mtd7"), std::to_string(ulSize)});
}

} // namespace

TEST(WriterEnv, RefreshRewritesEachCopyWithItsOwnCrc)
{
    for (uint32_t ulSize : {0x20000u, 0x80000u}) {
        SCOPED_TRACE(ulSize);
        SimBoard board;
        Describe(board, PART);
        Bytes before = Pattern(2 * PART, 11);
        WriteBytes(board.Path("chip.bin"), before);

        ChildResult r = Refresh(board, ulSize);
        EXPECT_EQ(r.iStatus, 0) << r.err;
        EXPECT_EQ(r.out, "result=0\n");

        Bytes after = ReadBytes(board.Path("chip.bin"));
        ASSERT_EQ(after.size(), before.size());
        for (uint32_t ulCopy : {0u, PART}) {
            EXPECT_EQ(StoredCrc(after, ulCopy),
                      ReferenceCrc32(before.data() + ulCopy + 4, ulSize - 4));
            EXPECT_TRUE(std::equal(after.begin() + ulCopy + 4, after.begin() + ulCopy + PART,
                                   before.begin() + ulCopy + 4));
        }
        // Different data, different CRCs: the copies are not made equal.
        EXPECT_NE(StoredCrc(after, 0), StoredCrc(after, PART));

        std::string ops = board.OpLog();
        EXPECT_TRUE(Violations(ops).empty()) << ops;
        char szErase[64];
        snprintf(szErase, sizeof(szErase), "erase nand 0x0 0x%x", ulSize);
        std::vector<std::string> erases = OpLines(ops, "erase");
        ASSERT_EQ(erases.size(), 2u) << ops;
        EXPECT_EQ(erases[0], szErase);
    }
}

// A backup partition smaller than the length: its erase fails after the
// environment was erased, and the environment is put back as it was.
TEST(WriterEnv, BackupThatCannotBeErasedLeavesTheEnvironment)
{
    SimBoard board;
    Describe(board, 0x20000);
    Bytes before = Pattern(2 * PART, 5);
    WriteBytes(board.Path("chip.bin"), before);

    ChildResult r = Refresh(board, 0x80000);
    EXPECT_EQ(r.iStatus, 0) << r.err;
    EXPECT_EQ(r.out, "BakEnv Failed to erase flash stFhEraseInfo (0x0, 0x80000), lRet=-1\n"
                     "result=-1\n");
    EXPECT_EQ(ReadBytes(board.Path("chip.bin")), before);
    EXPECT_TRUE(Violations(board.OpLog()).empty()) << board.OpLog();
}
