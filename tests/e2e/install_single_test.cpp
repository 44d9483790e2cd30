// The diagnostic single-image run of the real updater: one raw image,
// fetched by tftp or taken where it lies, written whole with the device's
// own flash tools; every other partition stays as it was.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "install_fixture.h"

using namespace install_e2e;

namespace {

TEST(InstallSingleImage, KernelFetchedByTftp)
{
    TempDir dir;
    std::string strKernel = PatternText(250000, 41);
    std::string strFile = dir.Write("uImage", strKernel);
    DevsimReport r = RunOnBoard(BoardOptions(0), {TftpServing({{strFile, "uImage"}}), {"--apps"}},
                                {"update", "-d", "-tftp", "127.0.0.1", "uImage"});
    ASSERT_TRUE(r.Ok) << r.Error;
    ASSERT_EQ(r.ExitCode(), 0) << r.Console();

    ExpectNandImage(r, "/dev/mtd4", strKernel);
    ExpectOnlyChanged(r, {"/dev/mtd4"});
    auto tftp = r.ToolCalls("tftp");
    ASSERT_EQ(tftp.size(), 1u);
    EXPECT_EQ((*tftp[0])["remote"].Str(), "uImage");
    // Fetched into the private directory, then given its name.
    EXPECT_EQ((*tftp[0])["local"].Str(), "/tmp/update.private/uImage");
    // The device's own busybox erases, the platform's nandwrite writes.
    const std::string log = r.UpdateLog();
    EXPECT_TRUE(Contains(log, "loading cmd: tftp -g -r 'uImage' -l /tmp/update.private/uImage '127.0.0.1' -b 8192\n")) << log;
    EXPECT_TRUE(Contains(log, "/bin/busybox flash_eraseall /dev/mtd4\n")) << log;
    EXPECT_TRUE(Contains(log, "/usr/sbin/nandwrite -p /dev/mtd4 -g 0 -l 250000 -m /tmp/uImage\n")) << log;
    EXPECT_TRUE(HasTmpFile(r, "/tmp/uImage")) << "the fetched image is kept";
    for (const Json &a : r.Root["apps"].Items()) {
        EXPECT_TRUE(a["stopped"].True()) << a["name"].Str();
    }
}

TEST(InstallSingleImage, ProgramTakenFromALocalDirectory)
{
    TempDir dir;
    std::string strProgram = PatternText(400000, 42);
    std::string strFile = dir.Write("program.img", strProgram);
    DevsimReport r = RunOnBoard(BoardOptions(0), {{"--put", strFile + ":/mnt/usb/program.img"}},
                                {"update", "-d", "-local", "/mnt/usb", "program"});
    ASSERT_TRUE(r.Ok) << r.Error;
    ASSERT_EQ(r.ExitCode(), 0) << r.Console();

    ExpectNandImage(r, "/dev/mtd5", strProgram);
    ExpectOnlyChanged(r, {"/dev/mtd5"});
    EXPECT_EQ(r.ToolCalls("tftp").size(), 0u);
    EXPECT_TRUE(Contains(r.UpdateLog(), "/usr/sbin/nandwrite -o /dev/mtd5 -g 0 -l 400000 -m /mnt/usb/program.img\n"))
        << r.UpdateLog();
}

// Nothing reaches the flash when the image is not there.
TEST(InstallSingleImage, MissingImageIsRefusedBeforeTheWriter)
{
    DevsimReport r = RunOnBoard(BoardOptions(0), {}, {"update", "-d", "-local", "/mnt/usb", "program"});
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_NE(r.ExitCode(), 0) << r.Console();
    EXPECT_TRUE(Contains(r.Console(), "update uImage failed.")) << r.Console();
    ExpectOnlyChanged(r, {});
    EXPECT_FALSE(Contains(r.UpdateLog(), "flash_eraseall")) << r.UpdateLog();
}

// A single image has no package CRC: the writer takes the image's digest
// before it writes and reads the partition back against it, so a silent
// write fault is caught and retried here too.
TEST(InstallSingleImage, SilentWriteFaultIsCaughtAndRetried)
{
    TempDir dir;
    std::string strKernel = PatternText(250000, 43);
    std::string strFile = dir.Write("uImage", strKernel);
    DevsimReport r = RunOnBoard(BoardOptions(0), {{"--put", strFile + ":/mnt/usb/uImage"},
                                                  {"--fault", "flip-write:/dev/mtd4:0x21000:count=1:bit=7"}},
                                {"update", "-d", "-local", "/mnt/usb", "uImage"});
    ASSERT_TRUE(r.Ok) << r.Error;
    ASSERT_EQ(r.ExitCode(), 0) << r.Console();
    ExpectNandImage(r, "/dev/mtd4", strKernel);
    ExpectOnlyChanged(r, {"/dev/mtd4"});
    const std::string c = r.Console();
    EXPECT_TRUE(Contains(c, "Verify flash failed, mtd:/dev/mtd4: offset 0x21000 holds ")) << c;
    EXPECT_TRUE(InOrder(c, "NAND flash write failed[0].\n/bin/busybox flash_eraseall /dev/mtd4\n", "Write flash over.")) << c;
    EXPECT_EQ(r.ToolCalls("nandwrite").size(), 2u);
}

}  // namespace
