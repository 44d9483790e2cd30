// The update state in the boot environment: upgrade_available=1 and the
// boot partitions in update_state from before the first erase of one of them
// to after the last one is read back, in both copies, each over the length
// it was valid with, read by libubootenv's fw_printenv.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "install_fixture.h"
#include "support/mtdsim_harness.h"
#include "support/uboot_tools.h"

using namespace install_e2e;

namespace {

const std::string kVars = "bootcmd=bootm 0x80000\nbootdelay=1\nethaddr=00:11:22:33:44:55\n";
// fw_printenv lists the variables by name.
const std::string kFlag = "update_state=uImage program\nupgrade_available=1\n";

// Board 0's environment as two generations of boot loader left it, made by
// u-boot's mkenvimage: the environment over 0x80000 bytes, the backup over
// the 0x20000 its partition holds.
struct EnvFiles {
    TempDir dir;
    std::string strEnv = dir.File("env.bin");
    std::string strBak = dir.File("bak.bin");
    EnvFiles()
    {
        EXPECT_TRUE(WriteFile(strEnv, uboot_tools::MakeEnv(kVars, 0x80000)));
        EXPECT_TRUE(WriteFile(strBak, uboot_tools::MakeEnv(kVars, 0x20000)));
    }
    std::vector<std::string> Options() const
    {
        return {"--flash", "/dev/mtd2=" + strEnv, "--flash", "/dev/mtd7=" + strBak};
    }
};

struct Copies {
    uboot_tools::EnvRead stEnv;
    uboot_tools::EnvRead stBak;
};

Copies ReadCopies(const DevsimReport &r)
{
    return {uboot_tools::PrintEnv(r.ReadPartition("/dev/mtd2"), 0x80000),
            uboot_tools::PrintEnv(r.ReadPartition("/dev/mtd7"), 0x20000)};
}

DevsimReport Install(const EnvFiles &env, const std::string &strPkg, std::vector<std::string> vecFault)
{
    std::vector<std::string> vecOpts = BoardOptions(0);
    vecOpts.insert(vecOpts.end(), {"--put", strPkg + ":/mnt/usb/Program.bin"});
    return RunOnBoard(vecOpts, {env.Options(), vecFault}, {"update", "-local", "/mnt/usb", "all", "-wait"});
}

} // namespace

// A clean install: set before the kernel's erase, cleared after the last
// write and its read-back, the variables as they were before and after.
TEST(UpdateState, SetAndClearedAroundACleanRun)
{
    TempDir dir;
    Board0Images img;
    std::string strPkg = BuildPackage(dir, img.All(), UpdaterPath().c_str());
    EnvFiles env;
    DevsimReport r = Install(env, strPkg, {});
    ASSERT_TRUE(r.Ok) << r.Error;
    ASSERT_EQ(r.ExitCode(), 0) << r.Console();
    const std::string log = r.UpdateLog();
    EXPECT_TRUE(InOrder(log, "boot environment: upgrade_available=1 update_state=uImage program\n",
                        "Begin write flash, mtd:/dev/mtd4"))
        << log;
    EXPECT_TRUE(InOrder(log, "Begin write flash, mtd:/dev/mtd6", "boot environment: update state cleared\n")) << log;
    Copies c = ReadCopies(r);
    EXPECT_TRUE(c.stEnv.bOk) << c.stEnv.strError;
    EXPECT_TRUE(c.stBak.bOk) << c.stBak.strError;
    EXPECT_EQ(c.stEnv.strVars, kVars);
    EXPECT_EQ(c.stBak.strVars, kVars);
    // Set and cleared: each copy rewritten twice, by the second stage that
    // installed (one block of the backup each time).
    EXPECT_EQ(r.Partition("/dev/mtd7")["erases"].Int(), 2);
}

// A power cut, or a kill of the second stage, anywhere in the write window
// (each write made slower so that the points fall in it): wherever a boot
// partition is no longer as it was, the boot loader reads the flag.
TEST(UpdateState, SetAfterACutAnywhereInTheWriteWindow)
{
    TempDir dir;
    Board0Images img;
    std::string strPkg = BuildPackage(dir, img.All(), UpdaterPath().c_str());
    EnvFiles env;
    // Where the window lies on this machine now: a clean run's progress 20
    // (the second stage starts) to 80 (the web write ends), in board time.
    DevsimReport clean = Install(env, strPkg, {"--tool-delay", "nandwrite=1"});
    ASSERT_TRUE(clean.Ok) << clean.Error;
    ASSERT_EQ(clean.ExitCode(), 0) << clean.Console();
    double dFrom = 0;
    double dTo = 0;
    const double dScale = clean.Root["time_scale"].Num() / 1000.0;
    for (const Json &h : clean.Root["status_files"]["update_rate"]["history"].Items()) {
        if (h["text"].Str() == "20") {
            dFrom = h["ms"].Num() * dScale;
        } else if (h["text"].Str() == "80") {
            dTo = h["ms"].Num() * dScale;
        }
    }
    ASSERT_LT(dFrom, dTo);
    int iFlagged = 0;
    for (const char *pszFault : {"--power-cut-at", "--kill-at"}) {
        for (int iPoint = 0; iPoint < 6; ++iPoint) {
            std::string strAt = std::to_string(dFrom + (dTo - dFrom) * (iPoint + 0.5) / 6);
            if (pszFault[2] == 'k') {
                strAt += ":second";
            }
            SCOPED_TRACE(std::string(pszFault) + " " + strAt);
            DevsimReport r = Install(env, strPkg, {pszFault, strAt, "--tool-delay", "nandwrite=1"});
            ASSERT_TRUE(r.Ok) << r.Error;
            bool bTouched = false;
            bool bAllNew = true;
            for (const auto &part : {std::make_pair("/dev/mtd4", &img.strKernel), std::make_pair("/dev/mtd5", &img.strProgram)}) {
                std::vector<unsigned char> data = r.ReadPartition(part.first);
                bTouched = bTouched || !AllBytes(data, 0, data.size(), 0x00);
                bAllNew = bAllNew && SameBytes(data, 0, *part.second);
            }
            Copies c = ReadCopies(r);
            EXPECT_TRUE(c.stEnv.bOk || c.stBak.bOk) << "no readable copy";
            if (bTouched && !bAllNew) {
                ++iFlagged;
                // The copy the boot loader reads first holds the flag.
                ASSERT_TRUE(c.stEnv.bOk) << c.stEnv.strError;
                EXPECT_EQ(c.stEnv.strVars, kVars + kFlag);
            }
            for (const uboot_tools::EnvRead *pRead : {&c.stEnv, &c.stBak}) {
                if (pRead->bOk) {
                    EXPECT_TRUE(pRead->strVars == kVars || pRead->strVars == kVars + kFlag) << pRead->strVars;
                }
            }
        }
    }
    // The sweep did cut writes short (how many depends on the machine's load).
    EXPECT_GE(iFlagged, 1);
}

namespace {

// The state written by the writer driver on emulated flash, each copy over
// the length it is valid with.
mtdsim_test::ChildResult ChangeState(const mtdsim_test::SimBoard &board, const char *pszAdd, const char *pszRemove)
{
    return board.Run({WRITER_DRIVER_PATH, "envstate-at", board.Path("dev/mtd2"), board.Path("dev/mtd7"), pszAdd,
                      pszRemove});
}

} // namespace

// A power cut in any erase or write of either copy, setting or clearing:
// one copy stays valid, and every valid copy holds the old state or the new,
// nothing between.
TEST(UpdateState, PowerCutInTheFlagWritesLeavesAValidCopyWithADefinedState)
{
    const uint32_t PART = 0x80000;
    const std::string strSet = kVars + kFlag;
    for (bool bSetting : {true, false}) {
        for (const char *pszCut : {"cut-erase offset=0x0", "cut-write offset=0x0", "cut-write offset=0x10000",
                                   "cut-erase offset=0x80000", "cut-write offset=0x80000",
                                   "cut-write offset=0x90000"}) {
            SCOPED_TRACE(std::string(bSetting ? "set, " : "clear, ") + pszCut);
            mtdsim_test::SimBoard board;
            board.Describe("chip name=nand file=@DIR@/chip.bin type=nand size=0x100000 erasesize=0x20000 "
                           "writesize=2048\n"
                           "mtd path=@DIR@/dev/mtd2 chip=nand offset=0 size=0x80000\n"
                           "mtd path=@DIR@/dev/mtd7 chip=nand offset=0x80000 size=0x20000\n"
                           "fault chip=nand kind=" + std::string(pszCut) + " count=1\n");
            const std::string &strFrom = bSetting ? kVars : strSet;
            std::vector<unsigned char> chip(2 * PART, 0xff);
            std::vector<unsigned char> env = uboot_tools::MakeEnv(strFrom, 0x80000);
            std::vector<unsigned char> bak = uboot_tools::MakeEnv(strFrom, 0x20000);
            std::copy(env.begin(), env.end(), chip.begin());
            std::copy(bak.begin(), bak.end(), chip.begin() + PART);
            ASSERT_TRUE(WriteFile(board.Path("chip.bin"), chip));
            mtdsim_test::ChildResult r = ChangeState(board, bSetting ? "uImage program" : "", bSetting ? "" : "uImage program");
            EXPECT_EQ(r.iStatus, 137) << r.out << r.err;
            std::vector<unsigned char> after = ReadFileBytes(board.Path("chip.bin"));
            uboot_tools::EnvRead stEnv = uboot_tools::PrintEnv(after, 0x80000);
            uboot_tools::EnvRead stBak =
                uboot_tools::PrintEnv(std::vector<unsigned char>(after.begin() + PART, after.end()), 0x20000);
            EXPECT_TRUE(stEnv.bOk || stBak.bOk);
            for (const uboot_tools::EnvRead *pRead : {&stEnv, &stBak}) {
                if (pRead->bOk) {
                    EXPECT_TRUE(pRead->strVars == kVars || pRead->strVars == strSet) << pRead->strVars;
                }
            }
        }
    }
}

// Copies the flag must not touch: one valid with neither length is left as
// it is, and said so; the other gets the state.
TEST(UpdateState, CopyValidWithNeitherLengthIsNotTouched)
{
    mtdsim_test::SimBoard board;
    board.Describe("chip name=nand file=@DIR@/chip.bin type=nand size=0x100000 erasesize=0x20000 writesize=2048\n"
                   "mtd path=@DIR@/dev/mtd2 chip=nand offset=0 size=0x80000\n"
                   "mtd path=@DIR@/dev/mtd7 chip=nand offset=0x80000 size=0x20000\n");
    std::vector<unsigned char> chip(0x100000, 0xff);
    std::vector<unsigned char> env = uboot_tools::MakeEnv(kVars, 0x80000);
    std::copy(env.begin(), env.end(), chip.begin());
    chip[0x80000 + 100] = 0;  // the backup: no CRC holds
    ASSERT_TRUE(WriteFile(board.Path("chip.bin"), chip));
    mtdsim_test::ChildResult r = ChangeState(board, "u-boot", "");
    EXPECT_EQ(r.iStatus, 0) << r.err;
    EXPECT_EQ(r.out, "BakEnv on " + board.Path("dev/mtd7") +
                         " has no valid CRC: update state not written there.\n"
                         "boot environment: upgrade_available=1 update_state=u-boot\nresult=0\n");
    std::vector<unsigned char> after = ReadFileBytes(board.Path("chip.bin"));
    EXPECT_TRUE(std::equal(after.begin() + 0x80000, after.end(), chip.begin() + 0x80000));
    uboot_tools::EnvRead stEnv = uboot_tools::PrintEnv(after, 0x80000);
    EXPECT_EQ(stEnv.strVars, kVars + "update_state=u-boot\nupgrade_available=1\n") << stEnv.strError;
}

// The small NOR board keeps each copy in a 64 KiB partition, so its boot
// loader's environment is 0x10000 bytes long: the state goes there over that
// length, and a cut in the kernel's write leaves it set.
TEST(UpdateState, SmallPartitionsKeepTheirOwnLength)
{
    TempDir dir;
    std::string strPkg = BuildPackage(dir, {{3, PatternText(70000, 11), 0x270000}, {4, PatternText(130000, 12), 0x570000}},
                                      UpdaterPath("update_board3").c_str());
    ASSERT_TRUE(WriteFile(dir.File("env.bin"), uboot_tools::MakeEnv(kVars, 0x10000)));
    for (bool bCut : {false, true}) {
        SCOPED_TRACE(bCut ? "cut in the kernel's write" : "clean");
        std::vector<std::string> vecOpts = BoardOptions(3, "update_board3");
        vecOpts.insert(vecOpts.end(), {"--put", strPkg + ":/mnt/usb/Program.bin", "--flash", "/dev/mtd2=" + dir.File("env.bin"),
                                       "--flash", "/dev/mtd7=" + dir.File("env.bin")});
        if (bCut) {
            vecOpts.insert(vecOpts.end(), {"--fault", "cut-write:0x280000"});
        }
        DevsimReport r = RunOnBoard(vecOpts, {}, {"update", "-local", "/mnt/usb", "all", "-wait"});
        ASSERT_TRUE(r.Ok) << r.Error;
        EXPECT_EQ(r.ExitCode() == 0, !bCut) << r.Console();
        for (const char *pszDev : {"/dev/mtd2", "/dev/mtd7"}) {
            uboot_tools::EnvRead stRead = uboot_tools::PrintEnv(r.ReadPartition(pszDev), 0x10000);
            EXPECT_TRUE(stRead.bOk) << pszDev << stRead.strError;
            EXPECT_EQ(stRead.strVars, bCut ? kVars + kFlag : kVars) << pszDev;
        }
    }
}
