// The boot environment refresh on emulated flash in a private directory:
// both copies read, erased and rewritten with their own CRC-32, the data
// after the CRC unchanged, the rest of each partition untouched.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/mtdsim_harness.h"
#include "support/test_data.h"
#include "support/uboot_tools.h"

using namespace mtdsim_test;

namespace {

constexpr uint32_t PART = 0x80000;  // each environment partition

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

uint32_t CrcOf(const Bytes &chip, size_t at, uint32_t ulSize)
{
    return ReferenceCrc32(chip.data() + at + 4, ulSize - 4);
}

// Both copies of patterned data with their CRCs over ulLen bytes.
Bytes ValidCopies(unsigned uSeed, uint32_t ulLen)
{
    Bytes chip = Pattern(2 * PART, uSeed);
    for (uint32_t ulCopy : {0u, PART}) {
        uint32_t ulCrc = CrcOf(chip, ulCopy, ulLen);
        for (int i = 0; i < 4; ++i) {
            chip[ulCopy + i] = static_cast<unsigned char>(ulCrc >> (8 * i));
        }
    }
    return chip;
}

// Every occurrence of the copies' device names becomes its path on the
// board.
std::string OnBoard(const SimBoard &board, std::string text)
{
    for (const char *pszDev : {"dev/mtd2", "dev/mtd7"}) {
        std::string strPath = board.Path(pszDev);
        for (size_t ulAt = text.find(pszDev); ulAt != std::string::npos;
             ulAt = text.find(pszDev, ulAt + strPath.size())) {
            text.replace(ulAt, strlen(pszDev), strPath);
        }
    }
    return text;
}

} // namespace

TEST(WriterEnv, RefreshRewritesEachCopyWithItsOwnCrc)
{
    for (uint32_t ulSize : {0x20000u, 0x80000u}) {
        SCOPED_TRACE(ulSize);
        SimBoard board;
        Describe(board, PART);
        Bytes before = ValidCopies(11, PART);
        WriteFile(board.Path("chip.bin"), before);

        ChildResult r = Refresh(board, ulSize);
        EXPECT_EQ(r.iStatus, 0) << r.err;
        EXPECT_EQ(r.out, "result=0\n");

        Bytes after = ReadFileBytes(board.Path("chip.bin"));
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

uint32_t ReferenceCrcAt(const Bytes &chip, size_t at, uint32_t ulSize)
{
    return CrcOf(chip, at, ulSize);
}

// A copy the boot loader can use: its CRC holds for one of the two lengths.
bool Valid(const Bytes &chip, size_t at)
{
    return StoredCrc(chip, at) == ReferenceCrcAt(chip, at, 0x20000) ||
           StoredCrc(chip, at) == ReferenceCrcAt(chip, at, 0x80000);
}

// Two valid copies of the older generation (CRC over 0x80000 bytes), or
// with a broken backup.
const std::string kEnvVars = "bootcmd=bootm 0x80000\nserial=A1\n";
const std::string kBakVars = "bootcmd=bootm 0x80000\nserial=B2\n";

// Copies as u-boot's mkenvimage makes them over the older generation's
// length, each with variables of its own, zero-filled as the boot loader
// saves them (so that a write cut short shows in the CRC).
Bytes OldCopies(bool bBakBroken)
{
    Bytes chip(2 * PART, 0xff);
    Bytes env = uboot_tools::MakeEnv(kEnvVars, PART, 0);
    Bytes bak = uboot_tools::MakeEnv(kBakVars, PART, 0);
    std::copy(env.begin(), env.end(), chip.begin());
    std::copy(bak.begin(), bak.end(), chip.begin() + PART);
    if (bBakBroken) {
        chip[PART + 100] ^= 1;
    }
    return chip;
}

// What a copy must hold afterwards.
enum Expect {
    OLD,      // as it was
    NEW,      // refreshed: the CRC over the refresh's length, the data as it was
    FROM_ENV, // rewritten from the environment's data, the CRC over the refresh's length
    BROKEN,   // blank or partly written
    ANY,      // not looked at (beyond one valid copy)
};

struct FaultCase {
    const char *pszName;
    bool bBakBroken;
    const char *pszFault;  // one fault line; @ENV@ and @BAK@ the copies' chip offsets
    int iStatus;           // 0, or 137 for a power cut
    const char *pszOut;    // what the refresh reports, before "result=-1"
    Expect eEnv;
    Expect eBak;
    uint32_t ulSize = 0x20000;  // the refresh's length
};

void PrintTo(const FaultCase &c, std::ostream *pOut)
{
    *pOut << c.pszName;
}

// One fault or power cut anywhere in the refresh: at least one copy keeps a
// valid CRC, and a failure names the copy that failed.
class WriterEnvFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(WriterEnvFault, LeavesOneValidCopy)
{
    const FaultCase &c = GetParam();
    SimBoard board;
    Describe(board, PART);
    std::string fault = c.pszFault;
    for (const char *pszMark : {"@ENV@", "@BAK@"}) {
        size_t ulAt = fault.find(pszMark);
        if (ulAt != std::string::npos) {
            fault.replace(ulAt, 5, pszMark[1] == 'E' ? "0x0" : "0x80000");
        }
    }
    board.Describe(ReadFile(board.ConfigPath()) + "fault chip=nand " + fault + "\n");
    Bytes before = OldCopies(c.bBakBroken);
    WriteFile(board.Path("chip.bin"), before);

    ChildResult r = Refresh(board, c.ulSize);
    EXPECT_EQ(r.iStatus, c.iStatus) << r.err;
    if (c.iStatus == 0) {
        EXPECT_EQ(r.out, OnBoard(board, c.pszOut) + "result=-1\n");
    }

    Bytes after = ReadFileBytes(board.Path("chip.bin"));
    ASSERT_EQ(after.size(), before.size());
    EXPECT_TRUE(Valid(after, 0) || Valid(after, PART)) << "no valid copy left";
    // fw_printenv reads every valid copy with the variables of one of the
    // two (a rewritten copy has the other's).
    for (size_t at : {size_t{0}, size_t{PART}}) {
        for (uint32_t ulLen : {0x20000u, 0x80000u}) {
            if (StoredCrc(after, at) != ReferenceCrcAt(after, at, ulLen)) {
                continue;
            }
            uboot_tools::EnvRead stRead =
                uboot_tools::PrintEnv(Bytes(after.begin() + at, after.begin() + at + PART), ulLen);
            EXPECT_TRUE(stRead.bOk) << at << " " << stRead.strError;
            EXPECT_TRUE(stRead.strVars == kEnvVars || stRead.strVars == kBakVars) << at << stRead.strVars;
        }
    }
    const Expect aeExpect[2] = {c.eEnv, c.eBak};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "env" : "bak");
        size_t at = i == 0 ? 0 : PART;
        bool bSame = std::equal(after.begin() + at, after.begin() + at + PART, before.begin() + at);
        switch (aeExpect[i]) {
        case OLD:
            EXPECT_TRUE(bSame);
            break;
        case NEW:
            EXPECT_EQ(StoredCrc(after, at), ReferenceCrcAt(before, at, c.ulSize));
            EXPECT_TRUE(std::equal(after.begin() + at + 4, after.begin() + at + PART,
                                   before.begin() + at + 4));
            break;
        case FROM_ENV:
            EXPECT_EQ(StoredCrc(after, at), ReferenceCrcAt(before, 0, c.ulSize));
            EXPECT_TRUE(std::equal(after.begin() + at + 4, after.begin() + at + c.ulSize,
                                   before.begin() + 4));
            break;
        case BROKEN:
            EXPECT_FALSE(Valid(after, at));
            break;
        case ANY:
            break;
        }
    }
    EXPECT_TRUE(Violations(board.OpLog()).empty()) << board.OpLog();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriterEnvFault,
    ::testing::Values(
        FaultCase{"EnvWriteFails", false, "kind=write-eio offset=@ENV@ count=1", 0,
                  "Failed to wirte bakenvEnv on dev/mtd2: refresh failed.\n"
                  "BakEnv on dev/mtd7: left as it was.\n",
                  BROKEN, OLD},
        FaultCase{"BakWriteFails", false, "kind=write-eio offset=@BAK@ count=1", 0,
                  "Failed to wirte bakenvEnv on dev/mtd2: refreshed.\n"
                  "BakEnv on dev/mtd7: refresh failed.\n",
                  NEW, BROKEN},
        FaultCase{"EnvEraseFails", false, "kind=erase-eio offset=@ENV@ count=1", 0,
                  "Env Failed to erase flash stFhEraseInfo (0x0, 0x20000), lRet=-1\n"
                  "Env on dev/mtd2: refresh failed.\n"
                  "BakEnv on dev/mtd7: left as it was.\n",
                  OLD, OLD},
        FaultCase{"BakEraseFails", false, "kind=erase-eio offset=@BAK@ count=1", 0,
                  "BakEnv Failed to erase flash stFhEraseInfo (0x0, 0x20000), lRet=-1\n"
                  "Env on dev/mtd2: refreshed.\n"
                  "BakEnv on dev/mtd7: refresh failed.\n",
                  NEW, OLD},
        // The bit flips in the first read and again in the read-back.
        FaultCase{"EnvReadsBackWrong", false, "kind=flip-read offset=0x1234 bit=2 count=2", 0,
                  "Env on dev/mtd2 is damaged: rewritten from dev/mtd7.\n"
                  "Env Failed to verify flash\n"
                  "Env on dev/mtd2: refresh failed.\n"
                  "BakEnv on dev/mtd7: left as it was.\n",
                  ANY, OLD},
        // Power cuts after each erase and each write, and in the middle of
        // a write.
        FaultCase{"CutAfterEnvErase", false, "kind=cut-write offset=@ENV@ count=1", 137, "", BROKEN, OLD},
        FaultCase{"CutInEnvWrite", false, "kind=cut-write offset=0x10000 count=1", 137, "", BROKEN, OLD},
        FaultCase{"CutAfterEnvWrite", false, "kind=cut-erase offset=@BAK@ count=1", 137, "", NEW, OLD},
        FaultCase{"CutAfterBakErase", false, "kind=cut-write offset=@BAK@ count=1", 137, "", NEW, BROKEN},
        FaultCase{"CutInBakWrite", false, "kind=cut-write offset=0x90000 count=1", 137, "", NEW, BROKEN},
        // Over the older length, which takes four blocks: a cut in the
        // middle of the erase.
        FaultCase{"CutInEnvErase", false, "kind=cut-erase offset=0x40000 count=1", 137, "", BROKEN,
                  OLD, 0x80000},
        // A broken backup is rewritten first, while the environment holds.
        FaultCase{"BrokenBakFailsFirst", true, "kind=write-eio offset=@BAK@ count=1", 0,
                  "BakEnv on dev/mtd7 is damaged: rewritten from dev/mtd2.\n"
                  "Failed to wirte bakenvEnv on dev/mtd2: left as it was.\n"
                  "BakEnv on dev/mtd7: refresh failed.\n",
                  OLD, BROKEN},
        FaultCase{"BrokenBakCutAfterEnvErase", true, "kind=cut-write offset=@ENV@ count=1", 137, "",
                  BROKEN, FROM_ENV}),
    [](const ::testing::TestParamInfo<FaultCase> &info) { return info.param.pszName; });

// Neither copy valid: a CRC over either would hand the boot loader garbage
// as its environment, so nothing is written. Nor when the backup's partition
// cannot take the refresh's length: found before the first copy is erased.
TEST(WriterEnv, NothingIsWrittenWithoutAValidCopyOrRoom)
{
    struct Case {
        const char *pszName;
        Bytes chip;
        uint32_t ulBakSize;
        uint32_t ulSize;
        const char *pszOut;
    } astCases[] = {
        {"no valid copy", Pattern(2 * PART, 5), PART, 0x20000,
         "No valid environment on dev/mtd2 or dev/mtd7: nothing refreshed.\n"},
        {"backup too small", ValidCopies(6, PART), 0x20000, 0x80000,
         "BakEnv on dev/mtd7 holds 0x20000 bytes, the environment takes 0x80000: nothing written.\n"},
    };
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.pszName);
        SimBoard board;
        Describe(board, c.ulBakSize);
        WriteFile(board.Path("chip.bin"), c.chip);
        ChildResult r = Refresh(board, c.ulSize);
        EXPECT_EQ(r.iStatus, 0) << r.err;
        EXPECT_EQ(r.out, OnBoard(board, c.pszOut) + "result=-1\n");
        EXPECT_EQ(ReadFileBytes(board.Path("chip.bin")), c.chip);
        EXPECT_TRUE(OpLines(board.OpLog(), "erase").empty()) << board.OpLog();
    }
}

// Copies made by u-boot's own mkenvimage, one of them damaged as a failed
// refresh leaves it: the damaged one is rewritten from the valid one's
// variables, the valid one keeps its own, and libubootenv's fw_printenv
// reads both afterwards.
TEST(WriterEnv, DamagedCopyIsRewrittenFromTheValidOne)
{
    const std::string strEnvVars = "bootcmd=bootm 0x80000\nbootdelay=1\nserial=A1\n";
    const std::string strBakVars = "bootcmd=bootm 0x80000\nbootdelay=3\nserial=B2\n";
    struct Case {
        const char *pszName;
        bool bDamageEnv;
        void (*pfnDamage)(unsigned char *pucCopy);
    } astCases[] = {
        {"env blank", true, [](unsigned char *p) { memset(p, 0xff, PART); }},
        {"env written half", true, [](unsigned char *p) { memset(p + 0x10000, 0xff, PART - 0x10000); p[20] = 0; }},
        {"env bit flipped", true, [](unsigned char *p) { p[9] ^= 0x10; }},
        {"bak blank", false, [](unsigned char *p) { memset(p, 0xff, PART); }},
        {"bak bit flipped", false, [](unsigned char *p) { p[0x100] ^= 1; }},
    };
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.pszName);
        SimBoard board;
        Describe(board, PART);
        Bytes chip(2 * PART, 0xff);
        Bytes env = uboot_tools::MakeEnv(strEnvVars, 0x20000);
        Bytes bak = uboot_tools::MakeEnv(strBakVars, 0x20000);
        ASSERT_EQ(env.size(), 0x20000u);
        std::copy(env.begin(), env.end(), chip.begin());
        std::copy(bak.begin(), bak.end(), chip.begin() + PART);
        c.pfnDamage(chip.data() + (c.bDamageEnv ? 0 : PART));
        WriteFile(board.Path("chip.bin"), chip);

        ChildResult r = Refresh(board, 0x20000);
        EXPECT_EQ(r.out, OnBoard(board, c.bDamageEnv ? "Env on dev/mtd2 is damaged: rewritten from dev/mtd7.\n"
                                                     : "BakEnv on dev/mtd7 is damaged: rewritten from dev/mtd2.\n") +
                             "result=0\n")
            << r.err;
        Bytes after = ReadFileBytes(board.Path("chip.bin"));
        const std::string &strKept = c.bDamageEnv ? strBakVars : strEnvVars;
        for (size_t at : {size_t{0}, size_t{PART}}) {
            uboot_tools::EnvRead stRead =
                uboot_tools::PrintEnv(Bytes(after.begin() + at, after.begin() + at + PART), 0x20000);
            EXPECT_TRUE(stRead.bOk) << stRead.strError;
            EXPECT_EQ(stRead.strVars, strKept) << "copy at " << at;
        }
        EXPECT_TRUE(Violations(board.OpLog()).empty()) << board.OpLog();
    }
}
