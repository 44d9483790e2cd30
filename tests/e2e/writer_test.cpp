// The partition writers on a simulated board: the writer driver calls them
// inside devsim, where /tmp/busybox is the updater with its applets, the
// platform's NAND and UBI tools record what they are asked and write the
// emulated flash, and the NVRAM driver records its requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/devsim_harness.h"
#include "support/uboot_tools.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "support/test_text.h"

using devsim_test::DevsimReport;
using devsim_test::DevsimRun;
using devsim_test::Json;
using devsim_test::RunDevsim;

namespace {

const std::string DRIVER = WRITER_DRIVER_PATH;
const std::string PKG = "/tmp/Program.bin";

// Standard output alone: what the writers and their children print there,
// in order. Error output travels on its own pipe and may fall anywhere.
std::string Out(const DevsimReport &r)
{
    return r.Root["stdout"].Str();
}

std::vector<std::string> Argv(const Json &call)
{
    std::vector<std::string> out;
    for (const auto &a : call["argv"].Items()) out.push_back(a.Str());
    return out;
}

// A package of 8 KiB at /tmp/Program.bin, the updater's applets at
// /tmp/busybox, clocks 50 times faster; the script runs the driver.
class Writer : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_package = PatternBytes(8192, 3);
        m_packagePath = m_dir.Write("Program.bin", std::string(m_package.begin(), m_package.end()));
    }

    DevsimReport Run(int board, const std::string &rootfs, std::vector<std::string> extra,
                     const std::string &script)
    {
        DevsimRun run;
        run.Options = {"--board", std::to_string(board), "--rootfs", rootfs, "--time-scale", "50",
                       "--put", m_packagePath + ":" + PKG, "--setup", "ln -s /usr/bin/update /tmp/busybox"};
        run.Options.insert(run.Options.end(), extra.begin(), extra.end());
        run.Command = {"sh", "-c", script};
        return RunDevsim(run);
    }

    // One call of the driver: "-k BOARD -l /var/log/update.log OP ARGS".
    static std::string Call(int board, const std::string &op, const std::string &args)
    {
        return DRIVER + " -k " + std::to_string(board) + " -l /var/log/update.log " + op + " " + args;
    }
    static std::string Write(int board, const std::string &dev, const std::string &range)
    {
        return Call(board, "partition", dev + " " + PKG + " 0 " + (board == 3 ? "1" : "2") + " " + range);
    }

    std::vector<unsigned char> Range(size_t off, size_t len) const
    {
        return std::vector<unsigned char>(m_package.begin() + static_cast<long>(off),
                                          m_package.begin() + static_cast<long>(off + len));
    }

    TempDir m_dir;
    std::vector<unsigned char> m_package;
    std::string m_packagePath;
};

} // namespace

// yaffs2: the program and web partitions take the program write, the kernel
// the plain one; each partition is erased with the updater's own applet
// first. A NAND board is never unlocked.
TEST_F(Writer, NandYaffs2ProgramAndPlainWrites)
{
    DevsimReport r = Run(0, "yaffs2", {"--fill", "0"},
                         Write(0, "/dev/mtd5", "4096 1000 0x1200000") + " && " +
                             Write(0, "/dev/mtd4", "0 2048 0xa00000") + " && " + Call(0, "unlock", ""));
    ASSERT_TRUE(r.Ok) << r.Error;
    ASSERT_EQ(r.ExitCode(), 0) << r.Console();
    const std::string c = Out(r);
    EXPECT_NE(c.find("Begin write flash, mtd:/dev/mtd5\n/tmp/busybox flash_eraseall /dev/mtd5\n"),
              std::string::npos) << c;
    EXPECT_NE(c.find("\nMTD_PROGRAM\n/usr/sbin/nandwrite -o /dev/mtd5 -g 4096 -l 1000 -m /tmp/Program.bin\n"
                     "Write flash over.\nresult=0\n"),
              std::string::npos) << c;
    EXPECT_NE(c.find("\n/usr/sbin/nandwrite -p /dev/mtd4 -g 0 -l 2048 -m /tmp/Program.bin\n"
                     "Write flash over.\nresult=0\nresult=0\n"),
              std::string::npos) << c;
    EXPECT_EQ(Count(c, "MTD_PROGRAM"), 1u) << c;
    EXPECT_EQ(c.find("unlock"), std::string::npos) << c;

    auto calls = r.ToolCalls("nandwrite");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(Argv(*calls[0]), (std::vector<std::string>{"/usr/sbin/nandwrite", "-o", "/dev/mtd5", "-g", "4096",
                                                          "-l", "1000", "-m", PKG}));
    EXPECT_EQ(Argv(*calls[1]), (std::vector<std::string>{"/usr/sbin/nandwrite", "-p", "/dev/mtd4", "-g", "0", "-l",
                                                          "2048", "-m", PKG}));

    // Erased whole, then the range at the start of the partition.
    std::vector<unsigned char> program = r.ReadPartition("/dev/mtd5");
    ASSERT_EQ(program.size(), 0x6880000u);
    EXPECT_TRUE(std::equal(program.begin(), program.begin() + 1000, Range(4096, 1000).begin()));
    EXPECT_TRUE(AllBytes(program, 1000, program.size() - 1000, 0xff));
    std::vector<unsigned char> kernel = r.ReadPartition("/dev/mtd4");
    EXPECT_TRUE(std::equal(kernel.begin(), kernel.begin() + 2048, Range(0, 2048).begin()));
    EXPECT_FALSE(r.Changed("/dev/mtd3"));
    EXPECT_EQ(r.Partition("/dev/mtd0")["unlocks"].Int(), 0);
    EXPECT_EQ(r.Root["violations"].Size(), 0u);
}

// No known root file system: the boot loader takes its own writer; the
// config partition is left alone and only /var/runtime is cleared.
TEST_F(Writer, NandWithoutKnownRootfsBootLoaderAndConfig)
{
    DevsimReport r = Run(0, "none", {},
                         "mkdir -p /var/runtime/log && touch /var/runtime/a /var/runtime/log/b && " +
                             Write(0, "/dev/mtd1", "0 4096 0") + " && " + Write(0, "/dev/mtd3", "4096 4096 0x200000") +
                             " && ls -A /var/runtime | wc -l");
    ASSERT_TRUE(r.Ok) << r.Error;
    ASSERT_EQ(r.ExitCode(), 0) << r.Console();
    const std::string c = Out(r);
    EXPECT_NE(c.find("\nMTD_BOOTLOAD\n/usr/sbin/nandwrite_mboot -g 0 -l 4096 -m /tmp/Program.bin\n"
                     "Write flash over.\nresult=0\n"),
              std::string::npos) << c;
    EXPECT_NE(c.find("Begin write flash, mtd:/dev/mtd3\nrm -rf /var/runtime/*.\nresult=0\n0\n"), std::string::npos)
        << c;
    EXPECT_EQ(c.find("flash_eraseall /dev/mtd3"), std::string::npos) << c;

    auto boot = r.ToolCalls("nandwrite_mboot");
    ASSERT_EQ(boot.size(), 1u);
    EXPECT_EQ(Argv(*boot[0]), (std::vector<std::string>{"/usr/sbin/nandwrite_mboot", "-g", "0", "-l", "4096", "-m",
                                                         PKG}));
    EXPECT_TRUE(r.ToolCalls("nandwrite").empty());
    EXPECT_TRUE(r.Changed("/dev/mtd1"));
    EXPECT_FALSE(r.Changed("/dev/mtd3"));
    EXPECT_EQ(r.Partition("/dev/mtd3")["erases"].Int(), 0);
}

// jffs2: the config partition is erased and nothing is written to it.
TEST_F(Writer, NandJffs2ConfigIsOnlyErased)
{
    DevsimReport r = Run(0, "jffs2", {"--fill", "0"}, Write(0, "/dev/mtd3", "4096 4096 0x200000"));
    ASSERT_TRUE(r.Ok) << r.Error;
    ASSERT_EQ(r.ExitCode(), 0) << r.Console();
    const std::string c = Out(r);
    EXPECT_NE(c.find("/tmp/busybox flash_eraseall /dev/mtd3\n"), std::string::npos) << c;
    EXPECT_NE(c.find("\nWrite flash over.\nresult=0\n"), std::string::npos) << c;
    EXPECT_TRUE(r.Root["tools"].Items().empty()) << c;
    std::vector<unsigned char> config = r.ReadPartition("/dev/mtd3");
    EXPECT_TRUE(AllBytes(config, 0, config.size(), 0xff));
    EXPECT_EQ(r.Partition("/dev/mtd3")["writes"].Int(), 0);
}

// NOR: the package writer puts the range at its absolute flash offset on the
// whole chip, /dev/mtd0; the unlock after the run covers the whole chip.
TEST_F(Writer, NorProgramLandsAtTheChipOffset)
{
    DevsimReport r = Run(3, "jffs2", {"--fill", "0"},
                         Write(3, "/dev/mtd5", "4096 1000 0x1200000") + " && " + Call(3, "unlock", ""));
    ASSERT_TRUE(r.Ok) << r.Error;
    ASSERT_EQ(r.ExitCode(), 0) << r.Console();
    const std::string c = Out(r);
    EXPECT_NE(c.find("Begin write flash, mtd:/dev/mtd5\n"
                     "/tmp/busybox flashcp -g 4096 -l 1000 -o 18874368 /tmp/Program.bin /dev/mtd0\n"),
              std::string::npos) << c;
    EXPECT_NE(c.find("\nWrite flash over.\nresult=0\n"), std::string::npos) << c;
    EXPECT_NE(c.find("\nunlock flash success!\nresult=0\n"), std::string::npos) << c;

    std::vector<unsigned char> chip = r.ReadChip();
    const size_t at = 0x1200000, block = 0x10000;
    ASSERT_GE(chip.size(), at + block);
    EXPECT_TRUE(std::equal(chip.begin() + at, chip.begin() + at + 1000, Range(4096, 1000).begin()));
    EXPECT_TRUE(AllBytes(chip, at + 1000, block - 1000, 0xff));  // the rest of the erased block
    EXPECT_TRUE(AllBytes(chip, 0, at, 0));
    EXPECT_TRUE(AllBytes(chip, at + block, chip.size() - at - block, 0));
    EXPECT_EQ(r.Partition("/dev/mtd0")["unlocks"].Int(), 1);
    EXPECT_EQ(r.Root["violations"].Size(), 0u);
}

// Nine failed writes, then success: nine reports, nine waits of a second
// (on the sandbox's clock), result 0. The clock runs ten times faster only:
// at fifty times, the real time of ten tool runs on a busy machine alone
// showed as more than a minute of board time.
TEST_F(Writer, NineFailuresThenSuccess)
{
    DevsimReport r = Run(0, "yaffs2", {"--tool-fail", "nandwrite=9", "--time-scale", "10"},
                         "date +%s; " + Write(0, "/dev/mtd4", "0 1000 0") + "; date +%s");
    ASSERT_TRUE(r.Ok) << r.Error;
    ASSERT_EQ(r.ExitCode(), 0) << r.Console();
    const std::string c = Out(r);
    for (int n = 0; n < 9; ++n) {
        EXPECT_EQ(Count(c, "\nNAND flash write failed[" + std::to_string(n) + "].\n"), 1u) << n << c;
    }
    EXPECT_EQ(Count(c, "NAND flash write failed["), 9u) << c;
    EXPECT_EQ(c.find("final failed"), std::string::npos) << c;
    EXPECT_NE(c.find("\nWrite flash over.\nresult=0\n"), std::string::npos) << c;
    EXPECT_EQ(r.ToolCalls("nandwrite").size(), 10u);
    EXPECT_EQ(r.Partition("/dev/mtd4")["erases"].Int(), 0x800000 / 0x20000);  // erased once

    long long before = 0, after = 0;
    ASSERT_EQ(std::sscanf(c.c_str(), "%lld", &before), 1) << c;
    ASSERT_EQ(std::sscanf(c.c_str() + c.rfind("result=0\n") + 9, "%lld", &after), 1) << c;
    EXPECT_GE(after - before, 9);
    EXPECT_LE(after - before, 60);
    EXPECT_LT(r.Root["seconds"].Num(), 8.0);
}

// A write that fails after programming part of the partition: the next
// attempt starts from an erased partition again, so no NAND page is
// programmed twice, whether the fault is transient or lasts.
TEST_F(Writer, NandRetryAfterAPartialWriteErasesFirst)
{
    const std::vector<unsigned char> big = PatternBytes(0x60000, 9);
    const std::string bigPath = m_dir.Write("big.bin", std::string(big.begin(), big.end()));
    struct Case {
        const char *fault;
        int result;
        size_t attempts;
    };
    // The third block fails: the first two are written by then.
    for (const Case &k : {Case{"write-eio:/dev/mtd4:0x40000:count=1", 0, 2},
                          Case{"write-eio:/dev/mtd4:0x40000", -1, 10}}) {
        SCOPED_TRACE(k.fault);
        DevsimReport r = Run(0, "yaffs2", {"--fault", k.fault, "--put", bigPath + ":/tmp/big.bin"},
                             Call(0, "partition", "/dev/mtd4 /tmp/big.bin 0 2 0 393216 0xa00000"));
        ASSERT_TRUE(r.Ok) << r.Error;
        ASSERT_EQ(r.ExitCode(), 0) << r.Console();
        const std::string c = Out(r);
        EXPECT_NE(c.find("result=" + std::to_string(k.result) + "\n"), std::string::npos) << c;
        EXPECT_EQ(r.ToolCalls("nandwrite").size(), k.attempts);
        EXPECT_EQ(Count(c, "/tmp/busybox flash_eraseall /dev/mtd4\n"), k.attempts) << c;
        EXPECT_EQ(r.Partition("/dev/mtd4")["erases"].Int(), static_cast<long long>(k.attempts * 64));
        EXPECT_EQ(r.Root["violations"].Size(), 0u) << c;
        if (k.result == 0) {
            std::vector<unsigned char> kernel = r.ReadPartition("/dev/mtd4");
            EXPECT_TRUE(std::equal(big.begin(), big.end(), kernel.begin()));
        }
    }
}

// Ten failed writes on NOR flash (the chip refuses every write): ten
// reports with flashcp's status, the final failure, -1.
TEST_F(Writer, TenFailuresGiveUp)
{
    DevsimReport r = Run(3, "jffs2", {"--fault", "write-eio:0x1200000"}, Write(3, "/dev/mtd5", "4096 1000 0x1200000"));
    ASSERT_TRUE(r.Ok) << r.Error;
    ASSERT_EQ(r.ExitCode(), 0) << r.Console();
    const std::string c = Out(r);
    for (int n = 0; n < 10; ++n) {
        EXPECT_EQ(Count(c, "NOR flash write failed[" + std::to_string(n) + "] error [1]\n"), 1u) << n << c;
    }
    EXPECT_EQ(Count(c, "NOR flash write failed["), 10u) << c;
    EXPECT_NE(c.find("\nNOR flash write final failed.\nresult=-1\n"), std::string::npos) << c;
    EXPECT_EQ(c.find("Write flash over."), std::string::npos) << c;
    EXPECT_NE(r.UpdateLog().find("NOR flash write final failed.\n"), std::string::npos);
}

// A failing erase is not retried and nothing is written; its status is the
// result, and the status text goes to the log only.
TEST_F(Writer, EraseFailureStopsTheWrite)
{
    DevsimReport r = Run(0, "yaffs2", {"--fault", "erase-eio:/dev/mtd4:0x40000"}, Write(0, "/dev/mtd4", "0 1000 0"));
    ASSERT_TRUE(r.Ok) << r.Error;
    ASSERT_EQ(r.ExitCode(), 0) << r.Console();
    const std::string c = Out(r);
    EXPECT_NE(c.find("Erase flash failed.\nresult=1\n"), std::string::npos) << c;
    EXPECT_EQ(c.find("err="), std::string::npos) << c;
    EXPECT_NE(r.UpdateLog().find("Erase flash failed, err=1\n"), std::string::npos) << r.UpdateLog();
    EXPECT_TRUE(r.ToolCalls("nandwrite").empty());
    EXPECT_EQ(Count(c, "flash_eraseall /dev/mtd4\n"), 1u) << c;
}

// The tvconfig volume of board 6 without a known root file system: the UBI
// write, then the NVRAM flag; with squashfs it is a plain image.
TEST_F(Writer, TvconfigVolumeAndSyncFlag)
{
    DevsimReport r = Run(6, "none", {}, Write(6, "/dev/mtd9", "4096 1000 0x6980000"));
    ASSERT_TRUE(r.Ok) << r.Error;
    ASSERT_EQ(r.ExitCode(), 0) << r.Console();
    const std::string c = Out(r);
    EXPECT_NE(c.find("/tmp/busybox flash_eraseall /dev/mtd9\n"), std::string::npos) << c;
    EXPECT_NE(c.find("\nMTD_BOOTLOAD\n/usr/sbin/ubiupdatevol /dev/ubi0_0 --skip 4096 -s 1000 /tmp/Program.bin\n"
                     "Write flash over.\nresult=0\n"),
              std::string::npos) << c;
    auto ubi = r.ToolCalls("ubiupdatevol");
    ASSERT_EQ(ubi.size(), 1u);
    EXPECT_EQ(Argv(*ubi[0]), (std::vector<std::string>{"/usr/sbin/ubiupdatevol", "/dev/ubi0_0", "--skip", "4096",
                                                        "-s", "1000", PKG}));
    ASSERT_EQ(r.Root["nvram"].Size(), 1u);
    EXPECT_EQ(r.Root["nvram"][0]["name"].Str(), "sync_mmap");
    EXPECT_EQ(r.Root["nvram"][0]["value"].Str(), "1");

    DevsimReport s = Run(6, "squashfs", {}, Write(6, "/dev/mtd9", "4096 1000 0x6980000"));
    ASSERT_TRUE(s.Ok) << s.Error;
    ASSERT_EQ(s.ExitCode(), 0) << s.Console();
    EXPECT_TRUE(s.ToolCalls("ubiupdatevol").empty());
    EXPECT_EQ(s.ToolCalls("nandwrite").size(), 1u);
    EXPECT_EQ(s.Root["nvram"].Size(), 0u);
    EXPECT_EQ(Out(s).find("MTD_"), std::string::npos) << s.Console();
}

// The single-image writer runs the device's own busybox on the component's
// device: on NOR the image lands at the start of that partition.
TEST_F(Writer, ImageWriterUsesTheDeviceTools)
{
    DevsimReport r = Run(3, "jffs2", {"--fill", "0"},
                         Call(3, "image", "/dev/mtd4 /tmp/Program.bin 0x300000 1 0 8192 0"));
    ASSERT_TRUE(r.Ok) << r.Error;
    ASSERT_EQ(r.ExitCode(), 0) << r.Console();
    const std::string c = Out(r);
    EXPECT_NE(c.find("\n/bin/busybox flashcp -g 0 -l 8192 -o 0 /tmp/Program.bin /dev/mtd4\n"), std::string::npos)
        << c;
    EXPECT_NE(c.find("\nWrite flash over.\nresult=0\n"), std::string::npos) << c;
    std::vector<unsigned char> kernel = r.ReadPartition("/dev/mtd4");
    EXPECT_TRUE(std::equal(kernel.begin(), kernel.begin() + 8192, m_package.begin()));
    EXPECT_TRUE(AllBytes(kernel, 8192, 0x10000 - 8192, 0xff));
}

// The refresh and its decision on the device's own files and partitions:
// /proc/uboot_rev and /proc/board_type, /dev/mtd2 and /dev/mtd7 (copies made
// by u-boot's mkenvimage; fw_printenv reads them afterwards). Erased copies
// hold no environment to refresh: nothing is written to them.
TEST_F(Writer, BootEnvironmentOnTheDevice)
{
    TempDir dir;
    const std::string strVars = "bootcmd=bootm 0x80000\nbootdelay=1\n";
    ASSERT_TRUE(WriteFile(dir.File("env.bin"), uboot_tools::MakeEnv(strVars, 0x20000)));
    DevsimReport r = Run(0, "yaffs2",
                         {"--uboot-rev", "2.57.1", "--board-type", "NVR-X", "--flash",
                          "/dev/mtd2=" + dir.File("env.bin"), "--flash", "/dev/mtd7=" + dir.File("env.bin")},
                         Call(0, "envcheck", "KXTWL742S516J28 R0122P15") + " && " +
                             Call(0, "envcheck", "KXTWL742S516J28 R0121P15") + " && " +
                             Call(0, "envcheck", "DEVSIM0000000000 R0121P15") + " && " +
                             Call(0, "envcrc", "R0122P15"));
    ASSERT_TRUE(r.Ok) << r.Error;
    ASSERT_EQ(r.ExitCode(), 0) << r.Console();
    EXPECT_EQ(Out(r), "Local need to update env\nresult=1\n"
                           "Image need to update env\nresult=1\n"
                           "result=0\n"
                           "result=0\n");
    for (const char *dev : {"/dev/mtd2", "/dev/mtd7"}) {
        SCOPED_TRACE(dev);
        std::vector<unsigned char> env = r.ReadPartition(dev);
        ASSERT_GE(env.size(), 0x20000u);
        uboot_tools::EnvRead stRead = uboot_tools::PrintEnv(env, 0x20000);
        EXPECT_TRUE(stRead.bOk) << stRead.strError;
        EXPECT_EQ(stRead.strVars, strVars);
        EXPECT_EQ(r.Partition(dev)["erases"].Int(), 1);
    }

    DevsimReport blank = Run(0, "yaffs2", {"--uboot-rev", "2.57.1", "--board-type", "NVR-X"},
                             Call(0, "envcrc", "R0122P15"));
    ASSERT_TRUE(blank.Ok) << blank.Error;
    EXPECT_EQ(Out(blank), "No valid environment on /dev/mtd2 or /dev/mtd7: nothing refreshed.\nresult=-1\n");
    for (const char *dev : {"/dev/mtd2", "/dev/mtd7"}) {
        EXPECT_FALSE(blank.Changed(dev)) << dev;
    }
}

// ------------------------------------------------------------- read-back

namespace {

std::string Hex2(unsigned char b)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02x", b);
    return buf;
}

} // namespace

// Faults the tools cannot see: a write that stores other bytes than it was
// given, a bit that reads flipped after the write. The read-back names the
// partition and the first differing offset, the attempt counts as failed,
// and the retry starts from an erased partition: no page is programmed
// twice, and the flash ends up holding the range.
TEST_F(Writer, ReadBackCatchesSilentFaults)
{
    const std::string strFlipped = "Verify flash failed, mtd:/dev/mtd4: offset 0x1000 holds " +
                                   Hex2(static_cast<unsigned char>(m_package[4096] ^ 4)) + ", the package " +
                                   Hex2(m_package[4096]) + " at offset 4096.\n";
    struct Case {
        const char *pszName;
        std::string strFault;
        int iResult;
        size_t ulAttempts;
        std::string strDiff;
    } const astCases[] = {
        {"a silent write, clean on the retry", "flip-write:/dev/mtd4:0x1000:count=1:bit=2", 0, 2, strFlipped},
        // The second read, which looks for the difference, finds none.
        {"a bit that reads flipped once", "flip-read:/dev/mtd4:0x1000:count=1:bit=2", 0, 2,
         "Verify flash failed, mtd:/dev/mtd4: two reads of the range differ.\n"},
        {"a silent write every time", "flip-write:/dev/mtd4:0x1000:bit=2", -1, 10, strFlipped},
        // 5000 bytes fill the third 2048-byte page up to 0x1388; the writer
        // pads the rest of it with 0xff, and those bytes are read back too.
        {"a flipped bit in the last page's padding", "flip-write:/dev/mtd4:0x1400:count=1:bit=2", 0, 2,
         "Verify flash failed, mtd:/dev/mtd4: offset 0x1400 holds 0xfb in the padding of the last "
         "page, not 0xff.\n"},
        {"the padding's last byte", "flip-write:/dev/mtd4:0x17ff:count=1:bit=7", 0, 2,
         "Verify flash failed, mtd:/dev/mtd4: offset 0x17ff holds 0x7f in the padding of the last "
         "page, not 0xff.\n"},
    };
    for (const Case &k : astCases) {
        SCOPED_TRACE(k.pszName);
        const std::string &strDiff = k.strDiff;
        DevsimReport r = Run(0, "yaffs2", {"--fault", k.strFault}, Write(0, "/dev/mtd4", "0 5000 0"));
        ASSERT_TRUE(r.Ok) << r.Error;
        ASSERT_EQ(r.ExitCode(), 0) << r.Console();
        const std::string c = Out(r);
        EXPECT_EQ(Count(c, strDiff), k.ulAttempts - (k.iResult == 0 ? 1 : 0)) << c;
        EXPECT_NE(c.find(strDiff + "NAND flash write failed[0].\n/tmp/busybox flash_eraseall /dev/mtd4\n"),
                  std::string::npos) << c;
        EXPECT_EQ(r.ToolCalls("nandwrite").size(), k.ulAttempts);
        EXPECT_EQ(r.Partition("/dev/mtd4")["erases"].Int(), static_cast<long long>(0x800000 / 0x20000 * k.ulAttempts));
        EXPECT_EQ(r.Root["violations"].Size(), 0u) << "every attempt on erased pages";
        if (k.iResult == 0) {
            EXPECT_NE(c.find("\nWrite flash over.\nresult=0\n"), std::string::npos) << c;
            std::vector<unsigned char> kernel = r.ReadPartition("/dev/mtd4");
            EXPECT_TRUE(std::equal(kernel.begin(), kernel.begin() + 5000, Range(0, 5000).begin()));
        } else {
            EXPECT_NE(c.find("NAND flash write failed[9].\nNAND flash write final failed.\nresult=-1\n"),
                      std::string::npos) << c;
            EXPECT_EQ(c.find("Write flash over."), std::string::npos) << c;
        }
        EXPECT_NE(r.UpdateLog().find(strDiff), std::string::npos) << "both sinks";
    }
}

// The read-back steps over bad blocks as the write did: a bad block inside
// the range is no difference, and an offset after it is named where the
// byte lies on the device.
TEST_F(Writer, ReadBackFollowsTheBadBlocksOfTheWrite)
{
    std::vector<unsigned char> big = PatternBytes(300000, 9);
    std::string path = m_dir.Write("big.bin", std::string(big.begin(), big.end()));
    DevsimReport r = Run(0, "yaffs2",
                         {"--put", path + ":/tmp/big.bin", "--bad", "/dev/mtd4:0x20000", "--fault",
                          "flip-write:/dev/mtd4:0x40010:count=1:bit=0"},
                         Call(0, "partition", "/dev/mtd4 /tmp/big.bin 0 2 0 300000 0"));
    ASSERT_TRUE(r.Ok) << r.Error;
    ASSERT_EQ(r.ExitCode(), 0) << r.Console();
    const std::string c = Out(r);
    EXPECT_EQ(Count(c, "Verify flash failed"), 1u) << c;
    EXPECT_NE(c.find("Verify flash failed, mtd:/dev/mtd4: offset 0x40010 holds " +
                     Hex2(static_cast<unsigned char>(big[0x20010] ^ 1)) + ", the package " + Hex2(big[0x20010]) +
                     " at offset 131088.\n"),
              std::string::npos) << c;
    EXPECT_NE(c.find("\nWrite flash over.\nresult=0\n"), std::string::npos) << c;
    std::vector<unsigned char> kernel = r.ReadPartition("/dev/mtd4");
    EXPECT_TRUE(std::equal(big.begin(), big.begin() + 0x20000, kernel.begin()));
    EXPECT_TRUE(std::equal(big.begin() + 0x20000, big.end(), kernel.begin() + 0x40000));
    EXPECT_EQ(r.Root["violations"].Size(), 0u);
}

// An image with out-of-band data (nandwrite -o on a device with spare
// bytes): records of a page and its 64 spare bytes. The flash holds the
// pages; it is compared on them, and the spare bytes still count for the
// digest, so a package whose spare bytes changed under the writer fails.
TEST_F(Writer, ReadBackOfAnImageWithSpareBytes)
{
    const size_t ulRecord = 2048 + 64;
    std::vector<unsigned char> image = PatternBytes(3 * ulRecord, 10);
    std::string path = m_dir.Write("oob.bin", std::string(image.begin(), image.end()));
    const std::string write = Call(0, "partition", "/dev/mtd5 /tmp/oob.bin 0 2 0 6336 0");
    const std::vector<std::string> opts = {"--put", path + ":/tmp/oob.bin", "--oobsize", "64"};

    std::vector<std::string> flip = opts;
    flip.insert(flip.end(), {"--fault", "flip-write:/dev/mtd5:0x900:count=1:bit=1"});
    DevsimReport r = Run(0, "yaffs2", flip, write);
    ASSERT_TRUE(r.Ok) << r.Error;
    ASSERT_EQ(r.ExitCode(), 0) << r.Console();
    const std::string c = Out(r);
    const size_t ulAt = ulRecord + 0x100;  // page 1, byte 0x100
    EXPECT_NE(c.find("Verify flash failed, mtd:/dev/mtd5: offset 0x900 holds " +
                     Hex2(static_cast<unsigned char>(image[ulAt] ^ 2)) + ", the package " + Hex2(image[ulAt]) +
                     " at offset " + std::to_string(ulAt) + ".\nNAND flash write failed[0].\n"),
              std::string::npos) << c;
    EXPECT_NE(c.find("\nWrite flash over.\nresult=0\n"), std::string::npos) << c;
    auto calls = r.ToolCalls("nandwrite");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ((*calls[1])["oob_records"].Int(), 3);
    std::vector<unsigned char> program = r.ReadPartition("/dev/mtd5");
    for (size_t p = 0; p < 3; ++p) {
        EXPECT_TRUE(std::equal(image.begin() + static_cast<long>(p * ulRecord),
                               image.begin() + static_cast<long>(p * ulRecord + 2048),
                               program.begin() + static_cast<long>(p * 2048)))
            << "page " << p;
    }
    EXPECT_TRUE(AllBytes(program, 3 * 2048, 0x20000 - 3 * 2048, 0xff));

    std::vector<std::string> tamper = opts;
    tamper.insert(tamper.end(), {"--fault", "tamper:/dev/mtd5:0:file=/tmp/oob.bin:at=2050:count=1"});
    DevsimReport t = Run(0, "yaffs2", tamper, write);
    ASSERT_TRUE(t.Ok) << t.Error;
    const std::string ct = Out(t);
    EXPECT_NE(ct.find("Verify flash failed, mtd:/dev/mtd5: /tmp/oob.bin changed after its check (range 0+6336).\n"
                      "NAND flash write failed[0].\n"),
              std::string::npos) << ct;
    EXPECT_NE(ct.find("NAND flash write final failed.\nresult=-1\n"), std::string::npos) << ct;
}

// A package that changes after its range was read for the check: the tool
// writes what the file holds now, the flash agrees with the file, and the
// read-back still refuses it. On NOR, flashcp's own verify compares with
// the changed file and passes; only the read-back sees it.
TEST_F(Writer, ReadBackCatchesAPackageChangedUnderTheWriter)
{
    struct Case {
        int iBoard;
        const char *pszRootfs;
        std::string strFault;
        std::string strWrite;
        const char *pszDevice;
        const char *pszFinal;
    } const astCases[] = {
        {3, "jffs2", "tamper:0x1200000:file=/tmp/Program.bin:at=4200:count=1", "4096 1000 0x1200000", "/dev/mtd5",
         "NOR flash write failed[9] error [-1]\nNOR flash write final failed.\nresult=-1\n"},
        {0, "yaffs2", "tamper:/dev/mtd4:0:file=/tmp/Program.bin:at=4200:count=1", "4096 1000 0", "/dev/mtd4",
         "NAND flash write failed[9].\nNAND flash write final failed.\nresult=-1\n"},
    };
    for (const Case &k : astCases) {
        SCOPED_TRACE(k.pszDevice);
        DevsimReport r = Run(k.iBoard, k.pszRootfs, {"--fault", k.strFault}, Write(k.iBoard, k.pszDevice, k.strWrite));
        ASSERT_TRUE(r.Ok) << r.Error;
        ASSERT_EQ(r.ExitCode(), 0) << r.Console();
        const std::string c = Out(r);
        EXPECT_EQ(Count(c, std::string("Verify flash failed, mtd:") + k.pszDevice +
                               ": /tmp/Program.bin changed after its check (range 4096+1000).\n"),
                  10u) << c;
        EXPECT_NE(c.find(k.pszFinal), std::string::npos) << c;
        EXPECT_EQ(c.find("Write flash over."), std::string::npos) << c;
    }
}
