// Package installations of the real updater on simulated boards: the
// hand-over to the package's own updater, the passes this updater installs
// itself, the relocation into RAM, boot loader and configuration passes, NOR
// and slave boards, the OEM archive, and the faults that must stop a run.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "install_fixture.h"
#include "support/uboot_tools.h"
#include "web_sandbox.h"
#include "package/crc.h"

using namespace install_e2e;

namespace {

std::string UpdateRecord()
{
    return std::string("Previous Verion: ") + kDeviceInner + "\nUpgraded Verion: " + kPackageInner + "\n";
}

// The road of a typical request: the first stage hands the "all" pass to the
// package's updater (this very executable), the second stage installs
// kernel, program and web files and reports it, the first stage writes the
// update record and reboots.
TEST(InstallPackage, AllIsHandedToThePackagesUpdater)
{
    TempDir dir;
    Board0Images img;
    std::string strPkg = BuildPackage(dir, img.All(), UpdaterPath().c_str());
    DevsimReport r = RunOnBoard(BoardOptions(0), {TftpServing({{strPkg, "Program.bin"}})},
                         {"update", "-tftp", "127.0.0.1", "all"});
    ASSERT_TRUE(r.Ok) << r.Error;
    ASSERT_EQ(r.ExitCode(), 0) << r.Console();

    ExpectBoard0AllWritten(r, img);
    const std::string c = r.Console();
    EXPECT_TRUE(Contains(c, "after encode, szUpdatePara: all  -w\n")) << c;
    EXPECT_TRUE(InOrder(c, "Launch update cmd (chmod +x /tmp/busybox; /tmp/busybox update -local /tmp/ all -w -loop)",
                        "update uImage......\n"))
        << c;
    EXPECT_TRUE(InOrder(c, "update all success!", "Update success. System reboot now...")) << c;
    EXPECT_FALSE(Contains(c, "Verify")) << "the read-back speaks only of a difference";
    EXPECT_TRUE(r.RebootRequested());

    const std::string log = r.UpdateLog();
    EXPECT_TRUE(Contains(log, "create hard link /tmp//lnAll.bin success\n")) << log;
    EXPECT_TRUE(Contains(log, "[update_comm ")) << log;
    // Each stage checks the CRC before its pass.
    EXPECT_TRUE(InOrder(log, "Read head crc: ", "Read head crc: ")) << log;
    EXPECT_EQ(r.Root["update_record"].Str().rfind(UpdateRecord(), 0), 0u) << r.Root["update_record"].Str();

    // The first stage's fresh start value and its 20 while the second
    // stage works.
    std::vector<std::string> rates = RateHistory(r);
    ASSERT_GE(rates.size(), 2u);
    EXPECT_EQ(rates[0], "0");
    EXPECT_EQ(rates[1], "20");
    EXPECT_EQ(rates.back(), "100");
    EXPECT_EQ(ToolDevices(r, "nandwrite"), (std::vector<std::string>{"/dev/mtd4", "/dev/mtd5", "/dev/mtd6"}));
    // The package and the link are gone; the package's updater stays.
    EXPECT_FALSE(HasTmpFile(r, "/tmp/Program.bin"));
    EXPECT_FALSE(HasTmpFile(r, "/tmp/lnAll.bin"));
    EXPECT_FALSE(HasTmpFile(r, "/tmp//lnAll.bin"));
}

// Without an updater in the package the first stage installs the pass
// itself, with this program as the applet tool.
TEST(InstallPackage, WithoutUpdaterTheFirstStageInstalls)
{
    TempDir dir;
    Board0Images img;
    std::string strPkg = BuildPackage(dir, img.All());
    DevsimReport r = RunOnBoard(BoardOptions(0), {TftpServing({{strPkg, "Program.bin"}})},
                         {"update", "-tftp", "127.0.0.1", "all"});
    ASSERT_TRUE(r.Ok) << r.Error;
    ASSERT_EQ(r.ExitCode(), 0) << r.Console();

    ExpectBoard0AllWritten(r, img);
    const std::string c = r.Console();
    EXPECT_FALSE(Contains(c, "Launch update cmd")) << c;
    EXPECT_FALSE(Contains(c, "update all success!")) << "only a run started with -loop reports components";
    EXPECT_TRUE(Contains(c, "Update success. System reboot now...")) << c;
    EXPECT_TRUE(r.RebootRequested());
    EXPECT_EQ(r.Root["update_record"].Str().rfind(UpdateRecord(), 0), 0u);
    // The applets ran from a copy of the running executable.
    EXPECT_TRUE(HasTmpFile(r, "/tmp/busybox"));
    EXPECT_TRUE(Contains(r.UpdateLog(), "/tmp/busybox flash_eraseall /dev/mtd4\n"));
    std::vector<std::string> rates = RateHistory(r);
    ASSERT_FALSE(rates.empty());
    EXPECT_EQ(std::count(rates.begin(), rates.end(), "20"), 0);
    EXPECT_EQ(rates.back(), "100");
}

// A package on a flash file system is copied into RAM before the hand-over,
// and protected there under /tmp/lnAll.bin; -wait keeps the device running.
TEST(InstallPackage, LocalPackageOffRamIsRelocated)
{
    TempDir dir;
    Board0Images img;
    std::string strPkg = BuildPackage(dir, img.All(), UpdaterPath().c_str());
    DevsimReport r = RunOnBoard(BoardOptions(0), {{"--put", strPkg + ":/mnt/usb/Program.bin"}},
                         {"update", "-local", "/mnt/usb", "all", "-wait"});
    ASSERT_TRUE(r.Ok) << r.Error;
    ASSERT_EQ(r.ExitCode(), 0) << r.Console();

    ExpectBoard0AllWritten(r, img);
    const std::string c = r.Console();
    EXPECT_TRUE(Contains(c, "update relocate /mnt/usb/Program.bin -> /tmp/Program.bin\n")) << c;
    EXPECT_TRUE(Contains(c, "/tmp/busybox update -local /tmp all -w -loop")) << c;
    EXPECT_TRUE(Contains(r.UpdateLog(), "create hard link /tmp/lnAll.bin success\n"));
    EXPECT_TRUE(Contains(c, "update all success!")) << c;
    EXPECT_FALSE(r.RebootRequested());
    EXPECT_FALSE(HasTmpFile(r, "/tmp/lnAll.bin"));
    std::string strLeft;
    EXPECT_TRUE(r.ReadDeviceFile("/mnt/usb/Program.bin", strLeft)) << "the package where it lay is kept";
}

// "-mycloud": the package comes over HTTP from nginx inside the sandbox,
// with the transfer's state in the download status file, and is handed
// over as a fetched one.
TEST(InstallPackage, MycloudDownloadFromAWebServer)
{
    TempDir dir;
    Board0Images img;
    std::string strPkg = BuildPackage(dir, img.All(), UpdaterPath().c_str());
    web_e2e::WebServing web(dir);
    web.Serve(strPkg, "Program.bin");
    DevsimReport r = RunOnBoard(BoardOptions(0), {web.Options()},
                                {"update", "-mycloud", "http://127.0.0.1/Program.bin", "all"});
    ASSERT_TRUE(r.Ok) << r.Error;
    ASSERT_EQ(r.ExitCode(), 0) << r.Console();

    ExpectBoard0AllWritten(r, img);
    EXPECT_EQ(r.Root["status_files"]["download_stat"]["final"].Str(), "Stat:0,DownladRate:100");
    EXPECT_EQ(r.Root["status_files"]["update_rate"]["final"].Str(), "100");
    EXPECT_TRUE(Contains(r.Console(), "/tmp/busybox update -local /tmp/ all -w -loop")) << r.Console();
    EXPECT_TRUE(Contains(r.Console(), "update all success!"));
    EXPECT_EQ(r.Root["update_record"].Str().rfind(UpdateRecord(), 0), 0u);
    EXPECT_TRUE(r.RebootRequested());
}

// The boot loader: the second stage asks on the console, here a
// pseudo-terminal that answers "yes"; the device's inner version is one
// whose boot environment needs its CRCs rewritten first.
TEST(InstallPackage, UbootConfirmedOnTheTerminalWithEnvRefresh)
{
    TempDir dir;
    std::string strUboot = PatternText(200000, 4);
    std::string strPkg = BuildPackage(dir, {{0, strUboot}}, UpdaterPath().c_str(), 8, "RXT22P16");
    // The environment as the running boot loader's generation keeps it,
    // over 0x80000 bytes, and its backup over the 0x20000 its partition
    // holds, both made by u-boot's mkenvimage.
    const std::string strVars = "bootcmd=bootm 0x80000\nbootdelay=1\nethaddr=00:11:22:33:44:55\n";
    std::vector<unsigned char> vecEnv = uboot_tools::MakeEnv(strVars, 0x80000);
    std::vector<unsigned char> vecBak = uboot_tools::MakeEnv(strVars, 0x20000);
    std::string strEnvFile = dir.File("env.bin");
    std::string strBakFile = dir.File("bak.bin");
    ASSERT_TRUE(WriteFile(strEnvFile, vecEnv) && WriteFile(strBakFile, vecBak));
    // Answers the question once the prompt has the terminal in raw mode (keys
    // typed before that are flushed, as a user's early keys are), then passes
    // everything on.
    std::string strPty = dir.Write("answer.py",
                                   "import os, pty, sys, termios, time\n"
                                   "pid, fd = pty.fork()\n"
                                   "if pid == 0:\n"
                                   "    os.execvp(sys.argv[1], sys.argv[1:])\n"
                                   "seen = b''\n"
                                   "answered = False\n"
                                   "while True:\n"
                                   "    try:\n"
                                   "        data = os.read(fd, 4096)\n"
                                   "    except OSError:\n"
                                   "        break\n"
                                   "    if not data:\n"
                                   "        break\n"
                                   "    seen += data\n"
                                   "    os.write(1, data)\n"
                                   "    if not answered and b'please confirm (y/n):' in seen:\n"
                                   "        for _ in range(2000):\n"
                                   "            if not termios.tcgetattr(fd)[3] & termios.ICANON:\n"
                                   "                break\n"
                                   "            time.sleep(0.01)\n"
                                   "        os.write(fd, b'yes\\r')\n"
                                   "        answered = True\n"
                                   "_, status = os.waitpid(pid, 0)\n"
                                   "sys.exit(os.waitstatus_to_exitcode(status))\n");
    DevsimReport r = RunOnBoard(BoardOptions(0),
                         {TftpServing({{strPkg, "Program.bin"}}),
                          {"--pub", "RXT22P15", "--inn", "KXTWL742S516J28A", "--uboot-rev", "2.57.0",
                           "--flash", "/dev/mtd2=" + strEnvFile, "--flash", "/dev/mtd7=" + strBakFile,
                           "--put", strPty + ":/tmp/answer.py"}},
                         {"python3", "/tmp/answer.py", "update", "-tftp", "127.0.0.1", "uboot"});
    ASSERT_TRUE(r.Ok) << r.Error;
    ASSERT_EQ(r.ExitCode(), 0) << r.Console();

    const std::string c = r.Console();
    EXPECT_TRUE(InOrder(c, "please confirm (y/n):", "yes")) << c;
    EXPECT_TRUE(InOrder(c, "Local need to update env", "loading u-boot.bin....")) << c;
    EXPECT_TRUE(Contains(c, "update uboot success!")) << c;
    EXPECT_TRUE(r.RebootRequested());
    ExpectNandImage(r, "/dev/mtd1", strUboot);
    // Both environment copies keep their variables under a fresh CRC over
    // the new generation's length, as fw_printenv reads them.
    for (const auto &copy : {std::make_pair("/dev/mtd2", &vecEnv), std::make_pair("/dev/mtd7", &vecBak)}) {
        std::vector<unsigned char> env = r.ReadPartition(copy.first);
        ASSERT_GE(env.size(), 0x20000u) << copy.first;
        uint32_t uiCrc = crc::Crc32Bytewise(0, env.data() + 4, 0x20000 - 4);
        uint32_t uiStored = env[0] | env[1] << 8 | env[2] << 16 | static_cast<uint32_t>(env[3]) << 24;
        EXPECT_EQ(uiStored, uiCrc) << copy.first;
        EXPECT_TRUE(std::equal(env.begin() + 4, env.begin() + 0x20000, copy.second->begin() + 4)) << copy.first;
        uboot_tools::EnvRead stRead = uboot_tools::PrintEnv(env, 0x20000);
        EXPECT_TRUE(stRead.bOk) << stRead.strError;
        EXPECT_EQ(stRead.strVars, strVars) << copy.first;
    }
    // The backup's CRC held over that length already: rewritten as it was
    // (by each stage).
    EXPECT_FALSE(r.Changed("/dev/mtd7"));
    EXPECT_GE(r.Partition("/dev/mtd7")["erases"].Int(), 1);
    for (const Json &p : r.Root["partitions"].Items()) {
        const std::string strDev = p["dev"].Str();
        if (strDev != "/dev/mtd1" && strDev != "/dev/mtd2" && strDev != "/dev/mtd7" && p["name"].Str() != "chip") {
            EXPECT_EQ(p["erases"].Int() + p["writes"].Int(), 0) << strDev;
        }
    }
    EXPECT_TRUE(r.Changed("/dev/mtd1") && r.Changed("/dev/mtd2"));
    EXPECT_TRUE(r.Root["update_record"].IsNull()) << "only an all run writes the record";
}

// u-boot and config are two passes, each with its own CRC check; the
// configuration partition is remounted read-only and then only erased.
TEST(InstallPackage, UbootAndConfigAreTwoPasses)
{
    TempDir dir;
    std::string strUboot = PatternText(150000, 6);
    std::string strPkg = BuildPackage(dir, {{0, strUboot}, {2, PatternText(40000, 7)}});
    DevsimReport r = RunOnBoard(BoardOptions(0), {TftpServing({{strPkg, "Program.bin"}})},
                         {"update", "-tftp", "127.0.0.1", "uboot", "config"});
    ASSERT_TRUE(r.Ok) << r.Error;
    ASSERT_EQ(r.ExitCode(), 0) << r.Console();

    const std::string c = r.Console();
    EXPECT_TRUE(InOrder(c, "loading u-boot.bin....", "remount config mtd as read-only")) << c;
    EXPECT_TRUE(InOrder(c, "remount config mtd as read-only", "loading config....")) << c;
    const std::string log = r.UpdateLog();
    EXPECT_TRUE(InOrder(log, "Read head crc: ", "loading u-boot.bin....")) << log;
    EXPECT_TRUE(InOrder(log, "loading u-boot.bin....", "Read head crc: ")) << log;
    EXPECT_TRUE(InOrder(log, "Read head crc: ", "loading config....")) << log;
    auto mounts = r.ToolCalls("mount");
    ASSERT_EQ(mounts.size(), 1u);
    EXPECT_EQ((*mounts[0])["argv"][4].Str(), "yaffs2");
    ExpectNandImage(r, "/dev/mtd1", strUboot);
    std::vector<unsigned char> cfg = r.ReadPartition("/dev/mtd3");
    EXPECT_TRUE(AllBytes(cfg, 0, cfg.size(), 0xff)) << "the config partition is only erased";
    ExpectOnlyChanged(r, {"/dev/mtd1", "/dev/mtd3"});
    EXPECT_TRUE(r.RebootRequested());
}

// Board 3 is NOR: every sub-image goes through the flashcp applet into the
// whole chip at its flash offset, and the slave board's kernel and program
// follow the master's.
TEST(InstallPackage, NorBoardWritesTheChipAtFlashOffsets)
{
    TempDir dir;
    struct Part {
        uint32_t ulSlot;
        uint32_t ulOffset;
        std::string strData;
        const char *pszDev;
    } astParts[] = {
        {3, 0x270000, PatternText(70000, 11), "/dev/mtd4"},
        {4, 0x570000, PatternText(130000, 12), "/dev/mtd5"},
        {5, 0x14e0000, PatternText(20000, 13), "/dev/mtd6"},
        {12, 0x1700000, PatternText(50000, 14), "/dev/mtd10"},
        {13, 0x1a00000, PatternText(90000, 15), "/dev/mtd11"},
    };
    std::vector<SubImage> vecImages;
    for (const Part &p : astParts) {
        vecImages.push_back({p.ulSlot, p.strData, p.ulOffset});
    }
    std::string strPkg = BuildPackage(dir, vecImages, UpdaterPath("update_board3").c_str());
    DevsimReport r = RunOnBoard(BoardOptions(3, "update_board3"), {TftpServing({{strPkg, "Program.bin"}})},
                         {"update", "-tftp", "127.0.0.1", "all"});
    ASSERT_TRUE(r.Ok) << r.Error;
    ASSERT_EQ(r.ExitCode(), 0) << r.Console();

    std::vector<unsigned char> chip = r.ReadChip();
    ASSERT_EQ(chip.size(), 0x2000000u);
    const size_t ulBlock = 0x10000;
    std::vector<bool> touched(chip.size() / ulBlock, false);
    for (const Part &p : astParts) {
        EXPECT_TRUE(SameBytes(chip, p.ulOffset, p.strData)) << p.pszDev;
        size_t ulEnd = (p.ulOffset + p.strData.size() + ulBlock - 1) / ulBlock * ulBlock;
        EXPECT_TRUE(AllBytes(chip, p.ulOffset + p.strData.size(), ulEnd - p.ulOffset - p.strData.size(), 0xff))
            << p.pszDev;
        for (size_t b = p.ulOffset / ulBlock; b < ulEnd / ulBlock; ++b) {
            touched[b] = true;
        }
    }
    for (size_t b = 0; b < touched.size(); ++b) {
        if (!touched[b]) {
            ASSERT_TRUE(AllBytes(chip, b * ulBlock, ulBlock, 0x00)) << "block 0x" << std::hex << b * ulBlock;
        }
    }
    ExpectOnlyChanged(r, {"/dev/mtd4", "/dev/mtd5", "/dev/mtd6", "/dev/mtd10", "/dev/mtd11"});
    const std::string log = r.UpdateLog();
    EXPECT_TRUE(Contains(log, "/tmp/busybox flashcp -g ")) << log;
    EXPECT_TRUE(Contains(log, "-o 2555904 /tmp//Program.bin /dev/mtd0\n")) << log;
    EXPECT_TRUE(Contains(log, "unlock flash success!")) << log;
    EXPECT_TRUE(InOrder(r.Console(), "update slave uImage......", "update slave program......"));
    EXPECT_TRUE(Contains(r.Console(), "update all success!"));
    EXPECT_TRUE(r.RebootRequested());
}

// An empty slot has nothing to write, so its partition stays as it is. A
// kernel pass on a slave board also writes the slave's kernel, and this
// package carries none: on NOR a length of 0 would have copied the whole
// package over the chip from its first byte, boot loader and all. On NAND
// the erase would have blanked the partition.
TEST(InstallPackage, EmptySlotsAreNeverWritten)
{
    TempDir dir;
    std::string strKernel = PatternText(70000, 16);
    std::string strPkg = BuildPackage(dir, {{3, strKernel, 0x270000}});
    DevsimReport r = RunOnBoard(BoardOptions(3, "update_board3"), {TftpServing({{strPkg, "Program.bin"}})},
                                {"update", "-tftp", "127.0.0.1", "uImage"});
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_EQ(r.ExitCode(), 0) << r.Console();

    std::vector<unsigned char> chip = r.ReadChip();
    ASSERT_EQ(chip.size(), 0x2000000u);
    EXPECT_TRUE(SameBytes(chip, 0x270000, strKernel));
    EXPECT_TRUE(AllBytes(chip, 0, 0x270000, 0x00)) << "the chip before the kernel is untouched";
    ExpectOnlyChanged(r, {"/dev/mtd4"});
    const std::string c = r.Console();
    EXPECT_TRUE(InOrder(c, "update slave uImage......\n", "Begin write flash, mtd:/dev/mtd10\n"
                                                           "No data to write to mtd:/dev/mtd10, flash left as it is.\n"))
        << c;
    EXPECT_FALSE(Contains(r.UpdateLog(), "flashcp -g 0 -l 0")) << r.UpdateLog();

    // "all" with a package that carries program and web files only.
    Board0Images img;
    std::string strPartial = BuildPackage(dir, {{4, img.strProgram}, {5, img.strWeb}}, nullptr, 8, kPackagePub,
                                          "Partial.bin");
    DevsimReport n = RunOnBoard(BoardOptions(0), {TftpServing({{strPartial, "Program.bin"}})},
                                {"update", "-tftp", "127.0.0.1", "all"});
    ASSERT_TRUE(n.Ok) << n.Error;
    EXPECT_EQ(n.ExitCode(), 0) << n.Console();
    ExpectNandImage(n, "/dev/mtd5", img.strProgram);
    ExpectNandImage(n, "/dev/mtd6", img.strWeb);
    ExpectOnlyChanged(n, {"/dev/mtd5", "/dev/mtd6"});
    EXPECT_TRUE(Contains(n.Console(), "No data to write to mtd:/dev/mtd4, flash left as it is.\n")) << n.Console();
}

// Board 7 is NAND with a slave board: a pass for the master's kernel also
// writes the slave's, and the slave bits alone select the slave images.
TEST(InstallPackage, SlaveBoardImagesFollowTheMasters)
{
    TempDir dir;
    std::string strKernel = PatternText(60000, 21), strSlaveKernel = PatternText(70000, 22);
    std::string strSlaveProgram = PatternText(80000, 23), strSlaveUboot = PatternText(30000, 24);
    std::string strPkg = BuildPackage(dir, {{3, strKernel}, {11, strSlaveUboot}, {12, strSlaveKernel}, {13, strSlaveProgram}});
    DevsimReport r = RunOnBoard(BoardOptions(7, "update_board7"), {TftpServing({{strPkg, "Program.bin"}})},
                         {"update", "-tftp", "127.0.0.1", "uImage", "slaveuboot", "slaveprogram"});
    ASSERT_TRUE(r.Ok) << r.Error;
    ASSERT_EQ(r.ExitCode(), 0) << r.Console();

    ExpectNandImage(r, "/dev/mtd4", strKernel);
    ExpectNandImage(r, "/dev/mtd10", strSlaveKernel);
    ExpectNandImage(r, "/dev/mtd9", strSlaveUboot);
    ExpectNandImage(r, "/dev/mtd11", strSlaveProgram);
    ExpectOnlyChanged(r, {"/dev/mtd4", "/dev/mtd9", "/dev/mtd10", "/dev/mtd11"});
    // Pass by pass: uImage with its slave kernel, then the slave boot
    // loader, then the slave program.
    EXPECT_EQ(ToolDevices(r, "nandwrite"),
              (std::vector<std::string>{"/dev/mtd4", "/dev/mtd10", "/dev/mtd9", "/dev/mtd11"}));
    EXPECT_TRUE(r.Root["update_record"].IsNull());
}

// The OEM archive: manufacturing information merged with the device's
// identity, configuration information, the boot logo and the resources, and
// the language configuration from the capability file.
TEST(InstallPackage, OemArchiveAndLanguage)
{
    TempDir dir;
    ASSERT_EQ(mkdir(dir.File("oem").c_str(), 0755), 0);
    dir.Write("oem/manuinfo.txt", "MAC_ADDRESS:00:00:00:00:00:00\nVENDOR:acme\nDEVICE_SERIAL_NUMBER:unset\n");
    dir.Write("oem/cfginfo.txt", "OEM_CFG=1\n");
    dir.Write("oem/bootlogo_non.gz", PatternText(3000, 31));
    dir.Write("oem/res.zip", PatternText(5000, 32));
    std::string strZipCmd = "cd '" + dir.Path() + "' && zip -qr custom.zip oem";
    ASSERT_EQ(system(strZipCmd.c_str()), 0);
    std::string strZip = TempDir::Read(dir.File("custom.zip"));
    std::string strNvram = dir.Write("nvram", "MAC_ADDRESS:02:11:22:33:44:55\nDEVICE_SERIAL_NUMBER:SN0001\nOTHER:x\n");
    std::string strDevcap = dir.Write("devcap.xml",
                                      "<?xml version=\"1.0\"?>\n<DevCap><ACustomCfg SupportLanguage=\"3\"/>"
                                      "<CurLanguage>1</CurLanguage></DevCap>\n");
    Board0Images img;
    std::vector<SubImage> vecImages = img.All();
    vecImages.push_back({10, strZip});
    std::string strPkg = BuildPackage(dir, vecImages);
    DevsimReport r = RunOnBoard(BoardOptions(0),
                         {TftpServing({{strPkg, "Program.bin"}}),
                          {"--nvram-file", strNvram, "--put", strDevcap + ":/var/devcap/devcap.xml"}},
                         {"update", "-tftp", "127.0.0.1", "all"});
    ASSERT_TRUE(r.Ok) << r.Error;
    ASSERT_EQ(r.ExitCode(), 0) << r.Console();
    ExpectBoard0AllWritten(r, img);

    std::vector<std::string> loaded;
    std::string strManu, strCfg;
    for (const Json *t : r.ToolCalls("loadtools")) {
        std::string strKind = (*t)["argv"][2].Str();
        loaded.push_back(strKind + ":" + (*t)["argv"][1].Str());
        std::vector<unsigned char> saved = ReadFileBytes(r.StateDir + "/root" + (*t)["saved"].Str());
        std::string strSaved(saved.begin(), saved.end());
        if (strKind == "ManuInfo") {
            strManu = strSaved;
        } else if ((*t)["argv"][1].Str() == "/tmp/cfginfo.txt") {
            strCfg = strSaved;
        }
    }
    EXPECT_EQ(loaded, (std::vector<std::string>{"CfgInfo:/tmp/cfginfo.txt", "ManuInfo:/tmp/oem/manuinfoTmp.txt",
                                                "CfgInfo:/tmp/oem/cfginfo.txt"}));
    // The identity lines come from the device; the archive's other lines stay.
    EXPECT_TRUE(Contains(strManu, "MAC_ADDRESS:02:11:22:33:44:55\n")) << strManu;
    EXPECT_TRUE(Contains(strManu, "DEVICE_SERIAL_NUMBER:SN0001\n")) << strManu;
    EXPECT_TRUE(Contains(strManu, "VENDOR:acme\n")) << strManu;
    EXPECT_FALSE(Contains(strManu, "00:00:00:00:00:00")) << strManu;
    EXPECT_TRUE(Contains(strCfg, "DEFAULT_LANGUAGE:")) << strCfg;
    EXPECT_TRUE(Contains(strCfg, "SUPPORT_LANGUAGE:3")) << strCfg;
    std::vector<std::string> flashed;
    for (const Json *t : r.ToolCalls("flash_tool")) {
        flashed.push_back((*t)["argv"][2].Str());
    }
    EXPECT_EQ(flashed, (std::vector<std::string>{"/tmp/bootlogo_non.gz", "/tmp/res_compress.tar.gz"}));
    EXPECT_TRUE(Contains(r.UpdateLog(), "customization length: " + std::to_string(strZip.size()) + ".\n"));
}

// A write that fails every one of its ten attempts ends the run with the
// writer's code; what comes after it is never reached, and the device still
// reboots.
TEST(InstallPackage, WriteFailingTenTimesEndsTheRun)
{
    TempDir dir;
    Board0Images img;
    std::string strPkg = BuildPackage(dir, img.All());
    DevsimReport r = RunOnBoard(BoardOptions(0), {TftpServing({{strPkg, "Program.bin"}}), {"--tool-fail", "nandwrite=10"}},
                         {"update", "-tftp", "127.0.0.1", "all"});
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_EQ(r.ExitCode(), 255) << r.Console();  // -1 as an exit status

    const std::string c = r.Console();
    EXPECT_TRUE(Contains(c, "NAND flash write failed[9].")) << c;
    EXPECT_TRUE(Contains(c, "NAND flash write final failed.")) << c;
    EXPECT_TRUE(Contains(c, "update All.bin failed! ulRet=-1")) << c;
    EXPECT_TRUE(Contains(c, "update failed! please try again!, ulRet=-1")) << c;
    EXPECT_TRUE(Contains(r.UpdateLog(), "update uImage failed.\n"));
    EXPECT_EQ(r.ToolCalls("nandwrite").size(), 10u);
    // The kernel partition was erased before its write failed; nothing else
    // was touched.
    std::vector<unsigned char> kernel = r.ReadPartition("/dev/mtd4");
    EXPECT_TRUE(AllBytes(kernel, 0, kernel.size(), 0xff));
    ExpectOnlyChanged(r, {"/dev/mtd4"});
    // An erased kernel: the board stays up for another run.
    EXPECT_FALSE(r.RebootRequested());
    EXPECT_TRUE(r.Root["update_record"].IsNull());
    EXPECT_EQ(r.Root["status_files"]["update_rate"]["final"].Str(), "101");
}

// A package whose body changed after it was built passes the admission (it
// reads only the version record) and is stopped by the pass's CRC check
// before anything of it is run or written.
TEST(InstallPackage, CorruptedBodyIsStoppedBeforeAnyWrite)
{
    TempDir dir;
    Board0Images img;
    std::string strPkg = BuildPackage(dir, img.All(), UpdaterPath().c_str());
    ASSERT_TRUE(PatchTestFile(strPkg, 4096 + 1000, "\x5a\xa5"));
    DevsimReport r = RunOnBoard(BoardOptions(0), {TftpServing({{strPkg, "Program.bin"}})},
                         {"update", "-tftp", "127.0.0.1", "all"});
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_EQ(r.ExitCode(), 252) << r.Console();  // -4

    const std::string c = r.Console();
    EXPECT_TRUE(InOrder(c, "update check crc failed.", "update All.bin failed! ulRet=-4")) << c;
    EXPECT_FALSE(Contains(c, "Launch update cmd")) << c;
    ExpectOnlyChanged(r, {});
    EXPECT_EQ(r.ToolCalls("nandwrite").size(), 0u);
    EXPECT_FALSE(HasTmpFile(r, "/tmp/Program.bin")) << "the package is removed after a CRC failure";
    EXPECT_FALSE(HasTmpFile(r, "/tmp/busybox")) << "the package's updater is never extracted";
    EXPECT_TRUE(r.RebootRequested());
}

// A process that opens the package for writing after its check (here:
// when the program partition is erased for its write) waits on the run's
// lease on it: the partition is written from the checked bytes, and the run
// stops with -4 before the next erase, or, after its last write, before it
// reports success. The same in a second stage, which holds a lease of its
// own on the package it was handed, and on NOR.
TEST(InstallPackage, PackageChangedAfterItsCheckNeverSucceeds)
{
    TempDir dir;
    Board0Images img;
    const uint32_t ulProgramAt = 4096 + 300000;  // the bodies follow the header in slot order
    const std::string strFile = "file=/tmp/Program.bin:at=";
    const std::string strTamper = "tamper:/dev/mtd5:0:" + strFile + std::to_string(ulProgramAt + 1000) + ":count=1";
    struct Case {
        const char *pszName;
        int iBoard;
        const char *pszUpdater;    // the board's updater executable
        bool bHandOver;            // the package carries it
        std::vector<SubImage> vecImages;
        std::string strFault;
        const char *pszStop;       // where the run stops
    } const astCases[] = {
        {"first stage, NAND", 0, "update", false, img.All(), strTamper,
         "was opened for writing by another process, nothing more of it is written to mtd:/dev/mtd6.\n"},
        {"second stage, NAND", 0, "update", true, img.All(), strTamper,
         "was opened for writing by another process, nothing more of it is written to mtd:/dev/mtd6.\n"},
        {"NOR", 3, "update_board3", true, {{4, img.strProgram, 0x570000}},
         "tamper:0x570000:" + strFile + std::to_string(4096 + 1000) + ":count=1",
         "was opened for writing by another process during the update.\n"},
    };
    for (const Case &k : astCases) {
        SCOPED_TRACE(k.pszName);
        std::string strPkg = BuildPackage(dir, k.vecImages, k.bHandOver ? UpdaterPath(k.pszUpdater).c_str() : nullptr);
        DevsimReport r = RunOnBoard(BoardOptions(k.iBoard, k.iBoard == 0 ? nullptr : k.pszUpdater),
                                    {TftpServing({{strPkg, "Program.bin"}}), {"--fault", k.strFault}},
                                    {"update", "-tftp", "127.0.0.1", "all"});
        ASSERT_TRUE(r.Ok) << r.Error;
        EXPECT_EQ(r.ExitCode(), 252) << r.Console();  // -4
        const std::string c = r.Console();
        EXPECT_TRUE(Contains(c, k.pszStop)) << c;
        EXPECT_FALSE(Contains(c, "Verify flash failed")) << c;
        if (k.iBoard == 0) {
            ExpectNandImage(r, "/dev/mtd5", img.strProgram);
            std::vector<unsigned char> web = r.ReadPartition("/dev/mtd6");
            EXPECT_TRUE(AllBytes(web, 0, web.size(), 0x00)) << "the web partition is not erased";
        }
        EXPECT_FALSE(Contains(c, "Update success")) << c;
        EXPECT_FALSE(Contains(c, "update all success!")) << c;
        EXPECT_TRUE(r.Root["update_record"].IsNull());
        EXPECT_EQ(r.Root["status_files"]["update_rate"]["final"].Str(), "101");
    }
}

// A write that the flash stores wrongly while the tool reports success is
// caught by the read-back and retried from an erased partition; a clean
// retry makes the run a success with exactly the sub-images in flash. The
// slave board's images are read back like the master's.
TEST(InstallPackage, SilentWriteFaultIsRetried)
{
    TempDir dir;
    Board0Images img;
    std::string strPkg = BuildPackage(dir, img.All(), UpdaterPath().c_str());
    DevsimReport r = RunOnBoard(BoardOptions(0), {TftpServing({{strPkg, "Program.bin"}}),
                                                  {"--fault", "flip-write:/dev/mtd5:0x30000:count=1:bit=5"}},
                                {"update", "-tftp", "127.0.0.1", "all"});
    ASSERT_TRUE(r.Ok) << r.Error;
    ASSERT_EQ(r.ExitCode(), 0) << r.Console();
    ExpectBoard0AllWritten(r, img);
    const std::string c = r.Console();
    const unsigned char ucByte = static_cast<unsigned char>(img.strProgram[0x30000]);
    char szLine[160];
    snprintf(szLine, sizeof(szLine),
             "Verify flash failed, mtd:/dev/mtd5: offset 0x30000 holds 0x%02x, the package 0x%02x at offset %u.\n"
             "NAND flash write failed[0].\n",
             ucByte ^ 0x20, ucByte, 4096 + 300000 + 0x30000);
    EXPECT_TRUE(Contains(c, szLine)) << c;
    EXPECT_EQ(c.find("Verify flash failed"), c.rfind("Verify flash failed")) << "once: " << c;
    EXPECT_TRUE(Contains(c, "update all success!")) << c;
    EXPECT_EQ(ToolDevices(r, "nandwrite"), (std::vector<std::string>{"/dev/mtd4", "/dev/mtd5", "/dev/mtd5", "/dev/mtd6"}));

    std::string strKernel = PatternText(60000, 21), strSlaveKernel = PatternText(70000, 22);
    std::string strSlavePkg = BuildPackage(dir, {{3, strKernel}, {12, strSlaveKernel}}, nullptr, 8, kPackagePub,
                                           "Slave.bin");
    DevsimReport s = RunOnBoard(BoardOptions(7, "update_board7"), {TftpServing({{strSlavePkg, "Program.bin"}}),
                                                                   {"--fault", "flip-write:/dev/mtd10:0x100:count=1"}},
                                {"update", "-tftp", "127.0.0.1", "uImage"});
    ASSERT_TRUE(s.Ok) << s.Error;
    ASSERT_EQ(s.ExitCode(), 0) << s.Console();
    ExpectNandImage(s, "/dev/mtd4", strKernel);
    ExpectNandImage(s, "/dev/mtd10", strSlaveKernel);
    ExpectOnlyChanged(s, {"/dev/mtd4", "/dev/mtd10"});
    EXPECT_TRUE(Contains(s.Console(), "Verify flash failed, mtd:/dev/mtd10: offset 0x100 holds ")) << s.Console();
    EXPECT_EQ(ToolDevices(s, "nandwrite"), (std::vector<std::string>{"/dev/mtd4", "/dev/mtd10", "/dev/mtd10"}));
}

}  // namespace
