// A failed run that began to rewrite a partition the board boots from does
// not restart the board: it publishes 101, says which partitions are
// incomplete, leaves /tmp/update_incomplete and ends with its failure code.
// A run that failed before any such erase restarts the board as before.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "install_fixture.h"
#include "support/uboot_tools.h"
#include "support/yaffs2_image.h"

using namespace install_e2e;

namespace {

// A board's kernel, program and web images at the offsets its writer uses.
struct BoardCase {
    int iBoard;
    const char *pszUpdater;   // the build's updater for the board
    const char *pszKernelDev;
    std::string strKernelFault; // a chip offset inside the kernel partition
    std::vector<SubImage> vecImages;
};

BoardCase Board(int iBoard)
{
    if (iBoard == 3) {
        return {3, "update_board3", "/dev/mtd4", "0x270000",
                {{3, PatternText(70000, 11), 0x270000}, {4, PatternText(130000, 12), 0x570000},
                 {5, PatternText(20000, 13), 0x14e0000}}};
    }
    Board0Images img;
    return {0, "update", "/dev/mtd4", "/dev/mtd4:0", img.All()};
}

struct NoRebootCase {
    const char *pszName;
    bool bHandOver;                       // the package carries its updater
    std::vector<std::string> (*pfnFault)(const BoardCase &b);
    const char *pszOlderPub;              // the device's version; a newer one refuses
    bool bStaysUp;
    const char *pszRecord;                // the record's kernel line, when it stays up
};

std::vector<std::string> NoFault(const BoardCase &)
{
    return {};
}

std::vector<std::string> KernelEraseFails(const BoardCase &b)
{
    return {"--fault", "erase-eio:" + b.strKernelFault + ":count=100"};
}

// Every attempt of the kernel's write fails: ten tries, then the run ends.
std::vector<std::string> KernelWriteFailsForGood(const BoardCase &b)
{
    if (b.iBoard == 0) {
        return {"--tool-fail", "nandwrite=10"};
    }
    return {"--fault", "write-eio:" + b.strKernelFault + ":count=100"};
}

class NoReboot : public ::testing::TestWithParam<std::tuple<int, NoRebootCase>> {};

TEST_P(NoReboot, FollowsWhatTheRunBegan)
{
    const BoardCase b = Board(std::get<0>(GetParam()));
    const NoRebootCase &k = std::get<1>(GetParam());
    SCOPED_TRACE(k.pszName);
    TempDir dir;
    std::string strPkg = BuildPackage(dir, b.vecImages, k.bHandOver ? UpdaterPath(b.pszUpdater).c_str() : nullptr);
    std::vector<std::string> vecOpts = BoardOptions(b.iBoard, b.pszUpdater);
    vecOpts.insert(vecOpts.end(), {"--pub", k.pszOlderPub});
    DevsimReport r = RunOnBoard(vecOpts, {TftpServing({{strPkg, "Program.bin"}}), k.pfnFault(b)},
                                {"update", "-tftp", "127.0.0.1", "all"});
    ASSERT_TRUE(r.Ok) << r.Error;
    const std::string c = r.Console();
    EXPECT_NE(r.ExitCode(), 0) << c;
    EXPECT_EQ(r.Root["status_files"]["update_rate"]["final"].Str(), "101");
    EXPECT_FALSE(Contains(c, "Update success")) << c;
    std::string strRecord;
    bool bRecord = r.ReadDeviceFile("/tmp/update_incomplete", strRecord);
    if (k.bStaysUp) {
        EXPECT_FALSE(r.RebootRequested()) << c;
        EXPECT_FALSE(Contains(c, "System reboot")) << c;
        EXPECT_TRUE(Contains(c, std::string("Partitions not completely updated: uImage (") + b.pszKernelDev +
                                    "). No reboot: run the update again.\n"))
            << c;
        ASSERT_TRUE(bRecord);
        EXPECT_EQ(strRecord, std::string(k.pszRecord));
        EXPECT_TRUE(Contains(r.UpdateLog(), "No reboot: run the update again.")) << r.UpdateLog();
    } else {
        EXPECT_TRUE(r.RebootRequested()) << c;
        EXPECT_TRUE(Contains(c, "Update failed. System reboot soon...\n")) << c;
        EXPECT_FALSE(bRecord) << strRecord;
    }
}

const NoRebootCase kNoRebootCases[] = {
    {"before any erase: not newer", true, NoFault, "RXT20P09", false, nullptr},
    {"after the kernel erase", false, KernelEraseFails, "RXT20P01", true,
     "uImage /dev/mtd4 incomplete\n"},
    {"after a failed retry", false, KernelWriteFailsForGood, "RXT20P01", true,
     "uImage /dev/mtd4 incomplete\n"},
    {"in the second stage", true, KernelWriteFailsForGood, "RXT20P01", true,
     "uImage /dev/mtd4 incomplete\n"},
};

INSTANTIATE_TEST_SUITE_P(Boards0And3, NoReboot,
                         ::testing::Combine(::testing::Values(0, 3), ::testing::ValuesIn(kNoRebootCases)),
                         [](const ::testing::TestParamInfo<NoReboot::ParamType> &info) {
                             std::string strName = "board" + std::to_string(std::get<0>(info.param)) + "_";
                             for (const char *p = std::get<1>(info.param).pszName; *p != '\0'; ++p) {
                                 strName += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return strName;
                         });

// The record of a run that stayed up carries over to the next run of the
// same boot: one that fails before it erases anything does not restart the
// board onto the kernel the first left incomplete; one that installs it all
// removes the record and restarts.
TEST(NoRebootRecord, CarriesOverUntilARunCompletesThePartitions)
{
    const BoardCase b = Board(0);
    TempDir dir;
    std::string strPkg = BuildPackage(dir, b.vecImages);
    std::string strRecord = dir.Write("update_incomplete", "uImage /dev/mtd4 incomplete\n", 0644);
    struct Step {
        const char *pszName;
        std::vector<std::string> vecMore;
        bool bSuccess;
    } astSteps[] = {
        {"fails before any erase", {"--tool-fail", "tftp=3"}, false},
        {"installs everything", {}, true},
    };
    for (const Step &s : astSteps) {
        SCOPED_TRACE(s.pszName);
        DevsimReport r = RunOnBoard(BoardOptions(0), {TftpServing({{strPkg, "Program.bin"}}), s.vecMore,
                                                      {"--put", strRecord + ":/tmp/update_incomplete"}},
                                    {"update", "-tftp", "127.0.0.1", "all"});
        ASSERT_TRUE(r.Ok) << r.Error;
        std::string strLeft;
        bool bLeft = r.ReadDeviceFile("/tmp/update_incomplete", strLeft);
        if (s.bSuccess) {
            EXPECT_EQ(r.ExitCode(), 0) << r.Console();
            EXPECT_TRUE(r.RebootRequested());
            EXPECT_FALSE(bLeft) << strLeft;
        } else {
            EXPECT_NE(r.ExitCode(), 0);
            EXPECT_FALSE(r.RebootRequested()) << r.Console();
            EXPECT_EQ(strLeft, "uImage /dev/mtd4 incomplete\n");
        }
    }
}

} // namespace

namespace {

// devsim --boot on board 0 after an install of a package whose kernel is a
// uImage made by mkimage, over a board whose kernel is another one.
struct BootCase {
    const char *pszName;
    bool bEnvironment;       // valid environment copies (mkenvimage's)
    const char *pszDevicePub; // a newer one refuses the package
    std::vector<std::string> vecFault;
    const char *pszVerdict;
    const char *pszKernel;   // the kernel's state
};

} // namespace

TEST(DevsimBoot, SaysWhatTheBootLoaderWouldDo)
{
    TempDir dir;
    std::vector<unsigned char> vecOld = uboot_tools::MakeKernel(PatternText(150000, 31), "old");
    std::vector<unsigned char> vecNew = uboot_tools::MakeKernel(PatternText(200000, 32), "new");
    ASSERT_FALSE(vecOld.empty() || vecNew.empty());
    ASSERT_TRUE(WriteFile(dir.File("old.uImage"), vecOld));
    ASSERT_TRUE(WriteFile(dir.File("env.bin"), uboot_tools::MakeEnv("bootcmd=bootm\n", 0x80000)));
    ASSERT_TRUE(WriteFile(dir.File("bak.bin"), uboot_tools::MakeEnv("bootcmd=bootm\n", 0x20000)));
    Board0Images img;
    std::string strPkg = BuildPackage(dir, {{3, std::string(vecNew.begin(), vecNew.end())}, {4, img.strProgram}},
                                      UpdaterPath().c_str());
    const BootCase astCases[] = {
        {"intact: the new firmware", true, "RXT20P01", {}, "new", "new"},
        {"refused: the old firmware", true, "RXT20P09", {}, "old", "old"},
        {"half-written with the flag: recovery", true, "RXT20P01", {"--fault", "cut-write:/dev/mtd4:0x10000"},
         "recovery", "broken"},
        {"half-written, no environment for the flag: fails", false, "RXT20P01",
         {"--fault", "cut-write:/dev/mtd4:0x10000"}, "fail", "broken"},
        // The kernel is whole; the root file system's write was cut short,
        // which the sandbox knows from the NAND tool's record.
        {"root file system cut short, no environment: fails", false, "RXT20P01",
         {"--fault", "cut-write:/dev/mtd5:0x20000"}, "fail", "new"},
    };
    for (const BootCase &c : astCases) {
        SCOPED_TRACE(c.pszName);
        std::vector<std::string> vecOpts = BoardOptions(0);
        vecOpts.insert(vecOpts.end(), {"--pub", c.pszDevicePub, "--boot", "--flash", "/dev/mtd4=" + dir.File("old.uImage"),
                                       "--put", strPkg + ":/mnt/usb/Program.bin"});
        if (c.bEnvironment) {
            vecOpts.insert(vecOpts.end(), {"--flash", "/dev/mtd2=" + dir.File("env.bin"), "--flash",
                                           "/dev/mtd7=" + dir.File("bak.bin")});
        }
        DevsimReport r = RunOnBoard(vecOpts, {c.vecFault}, {"update", "-local", "/mnt/usb", "all", "-wait"});
        ASSERT_TRUE(r.Ok) << r.Error;
        const Json &boot = r.Root["boot"];
        EXPECT_EQ(boot["verdict"].Str(), c.pszVerdict) << boot["reason"].Str();
        EXPECT_EQ(boot["parts"][1]["role"].Str(), "kernel");
        EXPECT_EQ(boot["parts"][1]["state"].Str(), c.pszKernel) << boot["parts"][1]["detail"].Str();
        EXPECT_EQ(boot["upgrade_available"].True(), std::string(c.pszVerdict) == "recovery");
        if (std::string(c.pszName).rfind("root", 0) == 0) {
            EXPECT_EQ(boot["parts"][2]["role"].Str(), "rootfs");
            EXPECT_EQ(boot["parts"][2]["state"].Str(), "broken") << boot["parts"][2]["detail"].Str();
        }
    }
}

// Whatever a local user puts at the record's name is neither followed nor
// waited on nor believed: a link to the boot loader's partition, a fifo, or
// a record of the user's own that would keep the board from rebooting.
TEST(NoRebootRecord, PlantedNamesAreNotFollowedOrBelieved)
{
    const BoardCase b = Board(0);
    TempDir dir;
    std::string strPkg = BuildPackage(dir, b.vecImages);
    struct Plant {
        const char *pszName;
        const char *pszSetup;
        bool bFails;  // the run fails in the kernel's write
    } astPlants[] = {
        {"link to u-boot", "ln -s /dev/mtd1 /tmp/update_incomplete", true},
        {"fifo", "mkfifo /tmp/update_incomplete", true},
        {"a user's record", "printf 'program /dev/mtd5 incomplete\\n' > /tmp/update_incomplete && "
                            "chown 65534:65534 /tmp/update_incomplete", false},
    };
    for (const Plant &p : astPlants) {
        SCOPED_TRACE(p.pszName);
        std::vector<std::string> vecFault;
        if (p.bFails) {
            vecFault = {"--tool-fail", "nandwrite=10"};
        }
        DevsimReport r = RunOnBoard(BoardOptions(0), {TftpServing({{strPkg, "Program.bin"}}), vecFault,
                                                      {"--setup", p.pszSetup}},
                                    {"update", "-tftp", "127.0.0.1", "all"});
        ASSERT_TRUE(r.Ok) << r.Error;
        EXPECT_FALSE(r.TimedOut());
        EXPECT_FALSE(r.Changed("/dev/mtd1"));
        std::string strRecord;
        bool bRecord = r.ReadDeviceFile("/tmp/update_incomplete", strRecord);
        if (p.bFails) {
            EXPECT_FALSE(r.RebootRequested()) << r.Console();
            ASSERT_TRUE(bRecord);
            EXPECT_EQ(strRecord, "uImage /dev/mtd4 incomplete\n");
            bool bRegular = false;
            for (const Json &e : r.Root["tmp_files"].Items()) {
                if (e["path"].Str() == "/tmp/update_incomplete") {
                    bRegular = e["type"].Str() == "file";
                }
            }
            EXPECT_TRUE(bRegular);
        } else {
            EXPECT_EQ(r.ExitCode(), 0) << r.Console();
            EXPECT_TRUE(r.RebootRequested()) << r.Console();
        }
    }
}

namespace {

// unyaffs over an image of page-and-spare records; the names it lists.
std::string ListYaffs2(const std::vector<unsigned char> &vecImage)
{
    TempDir dir;
    std::string strImage = dir.File("rootfs.yaffs2");
    if (!WriteFile(strImage, vecImage)) {
        return "";
    }
    std::string strOut;
    FILE *pipe = popen(("unyaffs -c 2 -s 64 -t " + strImage + " 2>&1").c_str(), "r");
    char buf[4096];
    size_t n;
    while (pipe != nullptr && (n = fread(buf, 1, sizeof(buf), pipe)) > 0) {
        strOut.append(buf, n);
    }
    return pipe != nullptr && pclose(pipe) == 0 ? strOut : "";
}

} // namespace

// A yaffs2 board with spare bytes: the root file system is read back with
// them and extracted by unyaffs. An image the writer made whole extracts; the
// same bytes with their tags wiped are written whole too, but hold no file
// system, and the board would not boot.
TEST(DevsimBoot, Yaffs2RootFileSystemIsReadBackWithItsSpareBytes)
{
    TempDir dir;
    std::vector<unsigned char> vecKernel = uboot_tools::MakeKernel(PatternText(100000, 41), "new");
    std::vector<unsigned char> vecRootfs =
        yaffs2_test::MakeImage({{"etc", "", true}, {"init", PatternText(5000, 42)}, {"version", "2.0\n"}});
    // The writer's image is what the reader reads.
    std::string strListed = ListYaffs2(vecRootfs);
    EXPECT_EQ(strListed, "etc\ninit\nversion\n");
    std::vector<unsigned char> vecWiped = vecRootfs;
    for (size_t at = 2048; at + 64 <= vecWiped.size(); at += 2048 + 64) {
        std::fill(vecWiped.begin() + static_cast<long>(at), vecWiped.begin() + static_cast<long>(at + 64), 0xff);
    }
    for (bool bWhole : {true, false}) {
        SCOPED_TRACE(bWhole ? "whole" : "tags wiped");
        const std::vector<unsigned char> &vecImage = bWhole ? vecRootfs : vecWiped;
        std::string strPkg = BuildPackage(dir, {{3, std::string(vecKernel.begin(), vecKernel.end())},
                                                {4, std::string(vecImage.begin(), vecImage.end())}});
        std::vector<std::string> vecOpts = BoardOptions(0);
        vecOpts.insert(vecOpts.end(), {"--oobsize", "64", "--rootfs", "yaffs2", "--boot", "--put",
                                       strPkg + ":/mnt/usb/Program.bin"});
        DevsimReport r = RunOnBoard(vecOpts, {}, {"update", "-local", "/mnt/usb", "program", "uImage", "-wait"});
        ASSERT_TRUE(r.Ok) << r.Error;
        const Json &rootfs = r.Root["boot"]["parts"][2];
        EXPECT_EQ(rootfs["role"].Str(), "rootfs");
        EXPECT_EQ(rootfs["state"].Str(), bWhole ? "new" : "broken") << rootfs["detail"].Str() << r.Console();
        EXPECT_EQ(r.Root["boot"]["verdict"].Str(), bWhole ? "new" : "fail") << r.Root["boot"]["reason"].Str();
    }
}

// The single-image run follows the same rule: its fixed reboot command is
// not run after its kernel's partition was erased and not written back.
TEST(NoReboot, SingleImageRunAfterItsErase)
{
    TempDir dir;
    std::string strFile = dir.Write("uImage", PatternText(250000, 41));
    DevsimReport r = RunOnBoard(BoardOptions(0), {TftpServing({{strFile, "uImage"}}), {"--tool-fail", "nandwrite=10"}},
                                {"update", "-d", "-tftp", "127.0.0.1", "uImage"});
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_NE(r.ExitCode(), 0);
    EXPECT_TRUE(Contains(r.Console(), "Partitions not completely updated: uImage (/dev/mtd4). No reboot: run the "
                                      "update again.\n"))
        << r.Console();
    EXPECT_FALSE(r.RebootRequested());
    EXPECT_TRUE(r.ToolCalls("reboot").empty());
    std::string strRecord;
    EXPECT_TRUE(r.ReadDeviceFile("/tmp/update_incomplete", strRecord));
    EXPECT_EQ(strRecord, "uImage /dev/mtd4 incomplete\n");
}
