/*
 * Checks when the boot environment is refreshed, which size it has for an image generation, and
 * how its bytes are edited. The decision runs as a table of cases, compared by return value and by
 * the exact text printed. The byte tests rest on one layout: four CRC bytes, then name=value
 * strings each ended by a zero byte, with one more zero byte closing the list. SetCrc takes the
 * whole block but EditVars only the part after the CRC, so a CRC set before an edit no longer
 * matches.
 */
#include "flash/boot_env.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/stdout_capture.h"
#include "support/temp_dir.h"
#include "support/test_data.h"

namespace {

struct DecideCase {
    const char *pszName;
    // A suffix does not spoil the match: "KXTWL742S516J28.B1" still asks for an update, while the
    // J29 row gives 0.
    const char *pszInner;
    // Read by position, counting from 0: in "R0122P15" characters 3 and 4 give "22", characters 6
    // and 7 give "15".
    const char *pszPub;
    // Has to equal an excluded name in full. The excluded rows use an old image and an old
    // revision, so their 0 can come only from the board name.
    const char *pszBoard;
    // Characters 2 and 3 are compared as text with "58": "ab57xyz" gives "57" and counts as old.
    const char *pszRev;
    int iExpected;
    const char *pszOutput;
};

// The image is judged before the local revision. The main_21 and main_22 rows use revision 0099,
// above the limit, so the image alone decides; from p15_old_uboot on the image is new enough and
// the revision decides.
const DecideCase s_astDecide[] = {
    {"other_firmware_line", "KXTWL742S516J29", "R0121P00", "B", "0000", 0, ""},
    {"unknown_inner", "Unknown", "R0121P00", "B", "0000", 0, ""},
    {"excluded_board_32", "KXTWL742S516J28", "R0121P00", "QMX-T540-K28@32-P", "0000", 0, ""},
    {"excluded_board_64", "PXTWL742S514J46", "R0121P00", "QMX-T540-K28@64-P", "0000", 0, ""},
    {"longer_board_not_excluded", "KXTWL742S516J28", "R0121P00", "QMX-T540-K28@32-PX", "0099", 1,
     "Image need to update env\n"},
    {"main_21", "KXTWL742S516J28.B1", "R0121P30", "B", "0099", 1, "Image need to update env\n"},
    {"main_22_p14", "PXTWL742S514J46", "R0122P14", "B", "0099", 1, "Image need to update env\n"},
    // No P section: the P positions read as zero bytes, below "15".
    {"main_22_no_p", "PXTWL742S514J46", "R0122", "B", "0099", 1, "Image need to update env\n"},
    {"p15_old_uboot", "KXTWL742S516J28", "R0122P15", "B", "0057", 1, "Local need to update env\n"},
    {"main_23_old_uboot", "KXTWL742S516J28", "R0123", "B", "ab57xyz", 1,
     "Local need to update env\n"},
    {"p15_uboot_58", "KXTWL742S516J28", "R0122P15", "B", "0058", 0, ""},
    {"p15_uboot_61", "KXTWL742S516J28", "R0122P15", "B", "0061", 0, ""},
    // An unreadable revision reads "Unknown": "kn" is above "58".
    {"p15_unknown_uboot", "KXTWL742S516J28", "R0122P15", "B", "Unknown", 0, ""},
};

class DecideEnvCases : public ::testing::TestWithParam<DecideCase> {};

} // namespace

TEST_P(DecideEnvCases, Decides)
{
    const DecideCase &c = GetParam();
    StdoutCapture capture;
    int iRet = boot_env::DecideUpdate(c.pszInner, c.pszPub, c.pszBoard, c.pszRev);
    // Taken before the first EXPECT, because gtest reports failures on stdout too.
    std::string out = capture.Finish();
    EXPECT_EQ(iRet, c.iExpected);
    EXPECT_EQ(out, c.pszOutput);
}

INSTANTIATE_TEST_SUITE_P(BootEnv, DecideEnvCases, ::testing::ValuesIn(s_astDecide),
                         [](const ::testing::TestParamInfo<DecideCase> &info) {
                             // gtest requires these names to be unique and made of letters, digits
                             // and underscores.
                             return std::string(info.param.pszName);
                         });

TEST(BootEnv, SizeFollowsTheImageGeneration)
{
    // The limit lies between main 22 P14 and P15, as in the decision. P99 does not lift main 21
    // over it, and main 30 needs no P section.
    EXPECT_EQ(boot_env::SizeFor("R0121P99"), 0x80000u);
    EXPECT_EQ(boot_env::SizeFor("R0122P14"), 0x80000u);
    EXPECT_EQ(boot_env::SizeFor("R0122P15"), 0x20000u);
    EXPECT_EQ(boot_env::SizeFor("R0130"), 0x20000u);
    EXPECT_EQ(boot_env::SizeFor(""), 0x80000u);
}

TEST(BootEnv, CrcCoversTheRestLittleEndian)
{
    // The check value of the standard CRC-32 over "123456789".
    unsigned char acCheck[13] = {0xde, 0xad, 0xbe, 0xef, '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // The first four bytes are overwritten and stay out of the sum. The check value 0xcbf43926 is
    // stored lowest byte first, as 26 39 f4 cb.
    boot_env::SetCrc(acCheck, sizeof(acCheck));
    EXPECT_EQ(acCheck[0], 0x26);
    EXPECT_EQ(acCheck[1], 0x39);
    EXPECT_EQ(acCheck[2], 0xf4);
    EXPECT_EQ(acCheck[3], 0xcb);

    for (uint32_t ulSize : {0x20000u, 0x80000u}) {
        std::vector<unsigned char> env(ulSize);
        for (size_t i = 0; i < env.size(); ++i) {
            // i * 7 alone repeats every 256 bytes; i >> 9 shifts the pattern from one 512-byte
            // block to the next.
            env[i] = static_cast<unsigned char>(i * 7 + (i >> 9));
        }
        std::vector<unsigned char> before = env;
        boot_env::SetCrc(env.data(), ulSize);
        uint32_t ulCrc = ReferenceCrc32(before.data() + 4, ulSize - 4);
        // The top byte is widened first: as a promoted int, shifting it by 24 could reach the sign
        // bit.
        uint32_t ulStored = env[0] | (env[1] << 8) | (env[2] << 16) | (uint32_t(env[3]) << 24);
        EXPECT_EQ(ulStored, ulCrc) << ulSize;
        EXPECT_TRUE(std::equal(env.begin() + 4, env.end(), before.begin() + 4)) << ulSize;
    }
}

// Regular files are no MTD devices: nothing is written. A missing copy
// stops the refresh before reading.
TEST(BootEnv, RefreshFailuresLeaveTheCopies)
{
    TempDir dir;
    std::string env = dir.Write("env", std::string(0x20000, 'e'));
    std::string bak = dir.Write("bak", std::string(0x20000, 'b'));

    StdoutCapture missing;
    int iMissing = boot_env::RefreshCrc(env.c_str(), dir.File("none").c_str(), 0x20000);
    std::string missingOut = missing.Finish();
    EXPECT_EQ(iMissing, -1);
    EXPECT_EQ(missingOut, "Failed to open " + dir.File("none") + "\n");

    StdoutCapture erase;
    int iErase = boot_env::RefreshCrc(env.c_str(), bak.c_str(), 0x20000);
    std::string eraseOut = erase.Finish();
    EXPECT_EQ(iErase, -1);
    // A file tells no erase block size or device size: refused before
    // anything is read or erased.
    EXPECT_EQ(eraseOut, "Env Failed to get mtd info of " + env + "\n");
    EXPECT_EQ(TempDir::Read(env), std::string(0x20000, 'e'));
    EXPECT_EQ(TempDir::Read(bak), std::string(0x20000, 'b'));

    EXPECT_EQ(boot_env::RefreshCrc(env.c_str(), bak.c_str(), 0x80001), -1);
}

// The variable edit keeps every other variable's bytes and the bytes after
// the list; a list without its end, or an edit that does not fit, leaves
// the data alone.
TEST(BootEnv, EditVarsChangesOnlyTheVariables)
{
    struct Case {
        const char *pszName;
        // Built with explicit lengths, since the data holds zero bytes. In "appended", 8 old
        // bytes, 20 for the new variable with its zero and 1 closing zero make exactly 29.
        std::string strData;    // the data after the CRC
        const char *pszValue;   // upgrade_available's new value, null: removed
        int iResult;
        // A replaced variable moves to the end of the list. Freed bytes take the filler: removing
        // 20 of 27 bytes leaves 5 list bytes and 22 of 0xff.
        std::string strAfter;
    } astCases[] = {
        {"appended", std::string("a=1\0b=2\0\0\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 29), "1", 1,
         std::string("a=1\0b=2\0upgrade_available=1\0\0\xff", 29)},
        {"replaced in place of the old", std::string("upgrade_available=0\0b=2\0\0\0\0\0", 29), "1", 1,
         std::string("b=2\0upgrade_available=1\0\0\0\0\0", 29)},
        {"removed, the padding as found after the list", std::string("a=1\0upgrade_available=1\0\0\xff\xff", 27), nullptr, 1,
         std::string("a=1\0\0\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 27)},
        {"already so", std::string("a=1\0\0\0", 6), nullptr, 0, std::string("a=1\0\0\0", 6)},
        {"empty environment", std::string("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 21), "1", 1,
         std::string("upgrade_available=1\0\0", 21)},
        {"no end", std::string("a=1\0b=2", 7), "1", -1, std::string("a=1\0b=2", 7)},
        {"no room", std::string("a=1\0\0\0", 6), "1", -1, std::string("a=1\0\0\0", 6)},
    };
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.pszName);
        // Sized to the data, so the edit cannot grow it: "no room" would need 4 + 20 + 1 = 25
        // bytes and has 6.
        std::vector<unsigned char> data(c.strData.begin(), c.strData.end());
        const boot_env::EnvVar astVars[] = {{"upgrade_available", c.pszValue}};
        EXPECT_EQ(boot_env::EditVars(data.data(), data.size(), astVars, 1), c.iResult);
        EXPECT_EQ(std::string(data.begin(), data.end()), c.strAfter);
        char szValue[8] = {};
        EXPECT_EQ(boot_env::GetVar(data.data(), data.size(), "upgrade_available", szValue, sizeof(szValue)),
                  c.iResult >= 0 && c.pszValue != nullptr);
    }
}
