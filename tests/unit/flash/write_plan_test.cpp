#include "flash/partition_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>

#include "base/text.h"
#include "support/stdout_capture.h"
#include "support/temp_dir.h"

namespace {

// Profiles shaped like the boards: a NAND board without tvconfig, a NAND
// board with a tvconfig volume on /dev/mtd9, and a NOR board.
FlashProfile MakeProfile(uint32_t ulKind, const char *pszTvconfig)
{
    // Slots not set below keep a null device.
    FlashProfile stProfile = {};
    stProfile.FirstWord = 1;
    stProfile.FlashKind = ulKind;
    stProfile.Slots[PAIR_UBOOT] = {0, "/dev/mtd1"};
    stProfile.Slots[PAIR_CONFIG] = {2, "/dev/mtd3"};
    stProfile.Slots[PAIR_UIMAGE] = {3, "/dev/mtd4"};
    stProfile.Slots[PAIR_PROGRAM] = {4, "/dev/mtd5"};
    stProfile.Slots[PAIR_ACTIVEX] = {5, "/dev/mtd6"};
    // The slot number is set either way; the null device is what marks a board without tvconfig,
    // and /dev/mtd9 is then planned like any plain image.
    stProfile.Slots[PAIR_TVCONFIG] = {14, pszTvconfig};
    return stProfile;
}

// The case tables keep only the addresses of these objects, so they need static storage: the
// parameterized tests run long after the tables are registered.
const FlashProfile s_stNand = MakeProfile(FLASH_KIND_NAND, nullptr);
const FlashProfile s_stNandTv = MakeProfile(FLASH_KIND_NAND, "/dev/mtd9");
const FlashProfile s_stNor = MakeProfile(FLASH_KIND_NOR, nullptr);

// The flags stand in the order yaffs2, jffs2, squashfs. No flag set is a case of its own: on NAND
// the package writer then cleans the runtime directory instead of erasing config, and gives the
// boot loader partition its own tool.
const RootfsState s_stNone = {false, false, false};
const RootfsState s_stYaffs2 = {true, false, false};
const RootfsState s_stJffs2 = {false, true, false};
const RootfsState s_stSquashfs = {false, false, true};

// Joins the arguments with single blanks, the form szText has, so one expected string checks both.
// A blank inside an argument looks like a separator here, which is why SourcePathIsOneArgument
// looks at the arguments one by one.
std::string Joined(const FlashCommand &cmd)
{
    std::string text;
    for (int i = 0; i < cmd.iArgc; ++i) {
        text += (i > 0 ? " " : "") + std::string(cmd.apszArgv[i]);
    }
    return text;
}

struct PlanCase {
    const char *pszName;
    int iWriter;
    const FlashProfile *pstProfile;
    const RootfsState *pstRootfs;
    const char *pszDevice;
    // Where the image starts inside the source file: it becomes -g, or --skip for the UBI tool.
    uint32_t ulFileOffset;
    // Reaches only flashcp, as -o in decimal: 0x1200000 becomes 18874368. The yaffs2_program row
    // carries the same offset, yet its nandwrite command shows no trace of it, because a NAND
    // partition is written from its start.
    uint32_t ulFlashOffset;
    // Expected plan; "" for a command that is not run.
    const char *pszErase;
    // On NOR the erase of config stands here and not in pszErase, as the single command of that
    // plan.
    const char *pszWrite;
    // Goes with the tool: WRITE_MARK_PROGRAM with nandwrite -o, WRITE_MARK_BOOTLOAD with
    // nandwrite_mboot and ubiupdatevol, WRITE_MARK_NONE otherwise.
    int iMark;
    // Expected only for config on NAND with no root file system flag set; that plan has neither an
    // erase nor a write command.
    bool bCleanRuntime;
    // Expected only where the tvconfig volume is written through UBI.
    bool bSyncMmap;
};

const char *const PKG = "/tmp/Program.bin";

// One device can give different commands. For /dev/mtd1 on NAND, the package writer uses
// nandwrite_mboot when no flag is set and nandwrite -p under yaffs2, while the image writer uses
// nandwrite -p even with no flag. The writer also shows in the busybox path: /tmp for a package,
// /bin for an image.
const PlanCase s_astCases[] = {
    // Package writer, NAND.
    {"yaffs2_program", WRITER_PACKAGE, &s_stNand, &s_stYaffs2, "/dev/mtd5", 4096, 0x1200000,
     "/tmp/busybox flash_eraseall /dev/mtd5",
     "/usr/sbin/nandwrite -o /dev/mtd5 -g 4096 -l 1000 -m /tmp/Program.bin", WRITE_MARK_PROGRAM,
     false, false},
    {"yaffs2_activex", WRITER_PACKAGE, &s_stNand, &s_stYaffs2, "/dev/mtd6", 4096, 0,
     "/tmp/busybox flash_eraseall /dev/mtd6",
     "/usr/sbin/nandwrite -o /dev/mtd6 -g 4096 -l 1000 -m /tmp/Program.bin", WRITE_MARK_PROGRAM,
     false, false},
    {"yaffs2_uimage_plain", WRITER_PACKAGE, &s_stNand, &s_stYaffs2, "/dev/mtd4", 4096, 0,
     "/tmp/busybox flash_eraseall /dev/mtd4",
     "/usr/sbin/nandwrite -p /dev/mtd4 -g 4096 -l 1000 -m /tmp/Program.bin", WRITE_MARK_NONE, false,
     false},
    {"jffs2_program_plain", WRITER_PACKAGE, &s_stNand, &s_stJffs2, "/dev/mtd5", 4096, 0,
     "/tmp/busybox flash_eraseall /dev/mtd5",
     "/usr/sbin/nandwrite -p /dev/mtd5 -g 4096 -l 1000 -m /tmp/Program.bin", WRITE_MARK_NONE, false,
     false},
    {"none_uboot_bootloader", WRITER_PACKAGE, &s_stNand, &s_stNone, "/dev/mtd1", 4096, 0,
     "/tmp/busybox flash_eraseall /dev/mtd1",
     "/usr/sbin/nandwrite_mboot -g 4096 -l 1000 -m /tmp/Program.bin", WRITE_MARK_BOOTLOAD, false,
     false},
    {"yaffs2_uboot_plain", WRITER_PACKAGE, &s_stNand, &s_stYaffs2, "/dev/mtd1", 4096, 0,
     "/tmp/busybox flash_eraseall /dev/mtd1",
     "/usr/sbin/nandwrite -p /dev/mtd1 -g 4096 -l 1000 -m /tmp/Program.bin", WRITE_MARK_NONE, false,
     false},
    {"none_config_runtime_only", WRITER_PACKAGE, &s_stNand, &s_stNone, "/dev/mtd3", 4096, 0, "", "",
     WRITE_MARK_NONE, true, false},
    {"jffs2_config_erase_only", WRITER_PACKAGE, &s_stNand, &s_stJffs2, "/dev/mtd3", 4096, 0,
     "/tmp/busybox flash_eraseall /dev/mtd3", "", WRITE_MARK_NONE, false, false},
    {"squashfs_config_erase_only", WRITER_PACKAGE, &s_stNand, &s_stSquashfs, "/dev/mtd3", 4096, 0,
     "/tmp/busybox flash_eraseall /dev/mtd3", "", WRITE_MARK_NONE, false, false},
    // Without a tvconfig device in the profile, /dev/mtd9 is a plain image.
    {"no_tvconfig_plain", WRITER_PACKAGE, &s_stNand, &s_stNone, "/dev/mtd9", 4096, 0,
     "/tmp/busybox flash_eraseall /dev/mtd9",
     "/usr/sbin/nandwrite -p /dev/mtd9 -g 4096 -l 1000 -m /tmp/Program.bin", WRITE_MARK_NONE, false,
     false},
    {"none_tvconfig_ubi", WRITER_PACKAGE, &s_stNandTv, &s_stNone, "/dev/mtd9", 4096, 0,
     "/tmp/busybox flash_eraseall /dev/mtd9",
     "/usr/sbin/ubiupdatevol /dev/ubi0_0 --skip 4096 -s 1000 /tmp/Program.bin", WRITE_MARK_BOOTLOAD,
     false, true},
    {"squashfs_tvconfig_plain", WRITER_PACKAGE, &s_stNandTv, &s_stSquashfs, "/dev/mtd9", 4096, 0,
     "/tmp/busybox flash_eraseall /dev/mtd9",
     "/usr/sbin/nandwrite -p /dev/mtd9 -g 4096 -l 1000 -m /tmp/Program.bin", WRITE_MARK_NONE, false,
     false},
    // No profile: no device is special.
    {"no_profile_config_plain", WRITER_PACKAGE, nullptr, &s_stNone, "/dev/mtd3", 4096, 0,
     "/tmp/busybox flash_eraseall /dev/mtd3",
     "/usr/sbin/nandwrite -p /dev/mtd3 -g 4096 -l 1000 -m /tmp/Program.bin", WRITE_MARK_NONE, false,
     false},
    // Package writer, NOR: the whole chip at the package's flash offset.
    {"nor_program_chip", WRITER_PACKAGE, &s_stNor, &s_stNone, "/dev/mtd5", 4096, 0x1200000, "",
     "/tmp/busybox flashcp -g 4096 -l 1000 -o 18874368 /tmp/Program.bin /dev/mtd0", WRITE_MARK_NONE,
     false, false},
    {"nor_config_erase", WRITER_PACKAGE, &s_stNor, &s_stNone, "/dev/mtd3", 4096, 0x200000, "",
     "/tmp/busybox flash_eraseall /dev/mtd3", WRITE_MARK_NONE, false, false},
    // Image writer: the device's own tools, no root file system rules.
    {"image_program", WRITER_IMAGE, &s_stNand, &s_stNone, "/dev/mtd5", 0, 0,
     "/bin/busybox flash_eraseall /dev/mtd5",
     "/usr/sbin/nandwrite -o /dev/mtd5 -g 0 -l 1000 -m /tmp/Program.bin", WRITE_MARK_PROGRAM, false,
     false},
    {"image_uboot_plain", WRITER_IMAGE, &s_stNand, &s_stNone, "/dev/mtd1", 0, 0,
     "/bin/busybox flash_eraseall /dev/mtd1",
     "/usr/sbin/nandwrite -p /dev/mtd1 -g 0 -l 1000 -m /tmp/Program.bin", WRITE_MARK_NONE, false,
     false},
    {"image_tvconfig_plain", WRITER_IMAGE, &s_stNandTv, &s_stNone, "/dev/mtd9", 0, 0,
     "/bin/busybox flash_eraseall /dev/mtd9",
     "/usr/sbin/nandwrite -p /dev/mtd9 -g 0 -l 1000 -m /tmp/Program.bin", WRITE_MARK_NONE, false,
     false},
    {"image_nor_own_device", WRITER_IMAGE, &s_stNor, &s_stNone, "/dev/mtd4", 0, 0, "",
     "/bin/busybox flashcp -g 0 -l 1000 -o 0 /tmp/Program.bin /dev/mtd4", WRITE_MARK_NONE, false,
     false},
};

class WritePlanCases : public ::testing::TestWithParam<PlanCase> {};

} // namespace

TEST_P(WritePlanCases, ChoosesTheCommands)
{
    const PlanCase &c = GetParam();
    // A request without a profile is planned as for NAND, so the expectation falls back to NAND as
    // well and does not read through the null pointer.
    uint32_t ulKind = c.pstProfile != nullptr ? c.pstProfile->FlashKind
                                              : static_cast<uint32_t>(FLASH_KIND_NAND);
    // Filled by position: profile, device, partition, source, file offset, length, flash offset.
    // The three numbers are neighbours, so swapping two of them would still compile. The length is
    // 1000 in every row.
    FlashWriteRequest stReq = {c.pstProfile,    c.pszDevice, nullptr,         PKG,
                               c.ulFileOffset, 1000,        c.ulFlashOffset, nullptr};
    WritePlan stPlan;
    // Stops the case on failure, because the checks below would otherwise read a plan that was not
    // filled.
    ASSERT_EQ(flash::PlanWrite(c.iWriter, &stReq, c.pstRootfs, &stPlan), 0);

    EXPECT_EQ(stPlan.bNor, ulKind == FLASH_KIND_NOR);
    EXPECT_EQ(stPlan.bCleanRuntime, c.bCleanRuntime);
    EXPECT_EQ(stPlan.bHasErase, c.pszErase[0] != '\0');
    EXPECT_EQ(stPlan.bHasWrite, c.pszWrite[0] != '\0');
    if (stPlan.bHasErase) {
        EXPECT_EQ(Joined(stPlan.stErase), c.pszErase);
        // The text and the argument list are separate fields of the command, so both are compared;
        // otherwise the printed command could differ from the one that is run.
        EXPECT_STREQ(stPlan.stErase.szText, c.pszErase);
        // The entry after the last argument has to be null, as the exec functions expect.
        EXPECT_EQ(stPlan.stErase.apszArgv[stPlan.stErase.iArgc], nullptr);
    }
    if (stPlan.bHasWrite) {
        EXPECT_EQ(Joined(stPlan.stWrite), c.pszWrite);
        EXPECT_STREQ(stPlan.stWrite.szText, c.pszWrite);
        EXPECT_EQ(stPlan.stWrite.apszArgv[stPlan.stWrite.iArgc], nullptr);
    }
    EXPECT_EQ(stPlan.iMark, c.iMark);
    EXPECT_EQ(stPlan.bSyncMmap, c.bSyncMmap);
}

INSTANTIATE_TEST_SUITE_P(Writers, WritePlanCases, ::testing::ValuesIn(s_astCases),
                         [](const ::testing::TestParamInfo<PlanCase> &info) {
                             return std::string(info.param.pszName);
                         });

// A source path from outside reaches the tool as one argument, blanks and
// all; numbers are printed as unsigned decimals.
TEST(WritePlan, SourcePathIsOneArgument)
{
    const char *pszFile = "/mnt/usb disk/Program\tnew.bin";
    // The largest 32-bit length: printed as a signed number it would come out as -1.
    FlashWriteRequest stReq = {&s_stNor, "/dev/mtd5", nullptr, pszFile, 0, 0xffffffffu, 0, nullptr};
    WritePlan stPlan;
    // The image writer has no root file system rules, so it is planned here without a state.
    ASSERT_EQ(flash::PlanWrite(WRITER_IMAGE, &stReq, nullptr, &stPlan), 0);
    // busybox, flashcp, three options with a value each, the source and the device make 10.
    // Splitting the path at its space and its tab would make 12.
    ASSERT_EQ(stPlan.stWrite.iArgc, 10);
    EXPECT_STREQ(stPlan.stWrite.apszArgv[5], "4294967295");
    EXPECT_STREQ(stPlan.stWrite.apszArgv[8], pszFile);
    EXPECT_STREQ(stPlan.stWrite.apszArgv[9], "/dev/mtd5");
}

// A command whose text would not fit the 512-byte command buffer keeps its
// full length and no cut text: the run refuses every attempt of it.
TEST(WritePlan, OverlongCommandIsMarked)
{
    // The path alone is longer than CMD_TEXT_MAX, so the write overflows whatever its options are,
    // while the erase, which does not name the source, still fits.
    std::string file = "/tmp/" + std::string(CMD_TEXT_MAX, 'p');
    FlashWriteRequest stReq = {&s_stNand, "/dev/mtd4", nullptr, file.c_str(), 0, 1, 0, nullptr};
    WritePlan stPlan;
    // Planning succeeds even so. The overlong command is only marked, and whoever runs the plan
    // has to look at ulTextLen.
    ASSERT_EQ(flash::PlanWrite(WRITER_PACKAGE, &stReq, &s_stNone, &stPlan), 0);
    EXPECT_STREQ(stPlan.stErase.szText, "/tmp/busybox flash_eraseall /dev/mtd4");
    EXPECT_GT(stPlan.stWrite.ulTextLen, static_cast<size_t>(CMD_TEXT_MAX));
    // The arguments stay complete, and the length is that of the whole command, not of what the
    // buffer could hold. An empty szText with a length above the limit is therefore the sign of a
    // command that did not fit.
    EXPECT_EQ(stPlan.stWrite.ulTextLen, Joined(stPlan.stWrite).size());
    EXPECT_STREQ(stPlan.stWrite.szText, "");

    // Exactly at the limit it still fits.
    std::string exact = "/usr/sbin/nandwrite -p /dev/mtd4 -g 0 -l 1 -m ";
    // The fixed part is 46 characters long, so the path gets the remaining CMD_TEXT_MAX - 46: one
    // slash and CMD_TEXT_MAX - 47 letters.
    std::string fit = "/" + std::string(CMD_TEXT_MAX - exact.size() - 1, 'q');
    FlashWriteRequest stFit = {&s_stNand, "/dev/mtd4", nullptr, fit.c_str(), 0, 1, 0, nullptr};
    WritePlan stFitPlan;
    ASSERT_EQ(flash::PlanWrite(WRITER_PACKAGE, &stFit, &s_stNone, &stFitPlan), 0);
    EXPECT_EQ(stFitPlan.stWrite.ulTextLen, static_cast<size_t>(CMD_TEXT_MAX));
    // The limit itself is allowed, so szText needs room for CMD_TEXT_MAX characters and the
    // terminating zero. A change from "greater than" to "greater or equal" in the length test
    // would show up here.
    EXPECT_EQ(std::string(stFitPlan.stWrite.szText), exact + fit);
}

// The erase of a NAND write stands for the whole partition: when the write
// command cannot run, nothing is erased. A script in place of the erase
// leaves a mark when it runs.
TEST(WritePlan, OverlongWriteIsRefusedBeforeTheErase)
{
    TempDir dir;
    const std::string mark = dir.File("erased");
    // The script creates the mark file, so the file's existence tells whether the erase ran.
    const std::string erase = dir.Write("erase", "#!/bin/sh\n: > '" + mark + "'\n", 0755);
    const std::string write = dir.Write("write", "#!/bin/sh\nexit 0\n", 0755);
    // Replaces a planned command with a script that takes no arguments. The command keeps a
    // pointer into strProgram and no copy, so the string passed in has to outlive the plan; a
    // temporary would leave the pointer dangling.
    auto StandIn = [](FlashCommand *pstCmd, const std::string &strProgram) {
        pstCmd->apszArgv[0] = strProgram.c_str();
        pstCmd->apszArgv[1] = nullptr;
        pstCmd->iArgc = 1;
        pstCmd->ulTextLen = strProgram.size();
        text::Copy(pstCmd->szText, sizeof(pstCmd->szText), strProgram.c_str());
    };

    std::string file = "/tmp/" + std::string(CMD_TEXT_MAX, 'p');
    FlashWriteRequest stReq = {&s_stNand, "/dev/mtd4", nullptr, file.c_str(), 0, 1, 0, nullptr};
    WritePlan stPlan;
    ASSERT_EQ(flash::PlanWrite(WRITER_PACKAGE, &stReq, &s_stNone, &stPlan), 0);
    // Only the erase is replaced. The write keeps its overlong text, so the plan holds an erase
    // that could run and a write that cannot.
    StandIn(&stPlan.stErase, erase);
    StdoutCapture cap;
    EXPECT_EQ(flash::RunWritePlan(&stReq, &stPlan), -1);
    // The output has no line for the erase, only the opening line and the refusal with the full
    // length of the write.
    EXPECT_EQ(cap.Finish(), "Begin write flash, mtd:/dev/mtd4\nInvalid argument: cmd len " +
                                std::to_string(stPlan.stWrite.ulTextLen) + "\n");
    // access returns 0 for a file that exists, so a nonzero result means the erase script was not
    // run.
    EXPECT_NE(access(mark.c_str(), F_OK), 0);

    // The same plan with a write that can run erases first. The stand-in
    // writes no flash, so nothing is read back.
    StandIn(&stPlan.stWrite, write);
    stPlan.iVerify = VERIFY_NONE;
    StdoutCapture ok;
    EXPECT_EQ(flash::RunWritePlan(&stReq, &stPlan), 0);
    (void)ok.Finish();
    // Now the mark is there. This also proves that the script works, without which the check for a
    // missing mark above would mean nothing.
    EXPECT_EQ(access(mark.c_str(), F_OK), 0);
}

// An empty slot (length 0) plans nothing, on either writer and flash kind:
// the tools would read the length as "the whole file". The config
// partition is only erased, whatever the length.
TEST(WritePlan, EmptyRangePlansNothing)
{
    struct Case {
        int iWriter;
        const FlashProfile *pstProfile;
        const RootfsState *pstRootfs;
        const char *pszDevice;
        // False for config: its erase is planned although the length is 0, so the plan does have
        // something to do.
        bool bNoData;
        const char *pszRun; // what runs instead, "" for nothing
    } astCases[] = {
        {WRITER_PACKAGE, &s_stNand, &s_stYaffs2, "/dev/mtd5", true, ""},
        {WRITER_PACKAGE, &s_stNandTv, &s_stNone, "/dev/mtd9", true, ""},
        {WRITER_PACKAGE, &s_stNor, &s_stNone, "/dev/mtd10", true, ""},
        {WRITER_IMAGE, &s_stNand, &s_stNone, "/dev/mtd4", true, ""},
        {WRITER_IMAGE, &s_stNor, &s_stNone, "/dev/mtd4", true, ""},
        {WRITER_PACKAGE, &s_stNor, &s_stNone, "/dev/mtd3", false, "/tmp/busybox flash_eraseall /dev/mtd3"},
        {WRITER_PACKAGE, &s_stNand, &s_stJffs2, "/dev/mtd3", false, "/tmp/busybox flash_eraseall /dev/mtd3"},
        {WRITER_PACKAGE, &s_stNand, &s_stNone, "/dev/mtd3", false, "rm -rf /var/runtime/*"},
    };
    for (const Case &c : astCases) {
        // The second 0 of the three is the length; the file offset and the flash offset are 0 as
        // well.
        FlashWriteRequest stReq = {c.pstProfile, c.pszDevice, nullptr, PKG, 0, 0, 0, nullptr};
        WritePlan stPlan;
        ASSERT_EQ(flash::PlanWrite(c.iWriter, &stReq, c.pstRootfs, &stPlan), 0);
        EXPECT_EQ(stPlan.bNoData, c.bNoData) << c.pszDevice;
        // The same tvconfig request with 1000 bytes does set this flag, in the none_tvconfig_ubi
        // row. With nothing written there is nothing to sync.
        EXPECT_FALSE(stPlan.bSyncMmap) << c.pszDevice;
        // Reduces the plan to the one thing it would run. The order matters only if more than one
        // flag is set, and the check after it makes sure that an erase does not hide a write.
        std::string strRun = stPlan.bCleanRuntime ? WRITER_RUNTIME_CLEAN
                             : stPlan.bHasErase   ? Joined(stPlan.stErase)
                             : stPlan.bHasWrite   ? Joined(stPlan.stWrite)
                                                  : "";
        EXPECT_EQ(strRun, c.pszRun) << c.pszDevice;
        EXPECT_FALSE(stPlan.bHasErase && stPlan.bHasWrite) << c.pszDevice;
    }

    // The run says so and leaves the partition as it is.
    FlashWriteRequest stReq = {&s_stNor, "/dev/mtd10", nullptr, PKG, 0, 0, 0, nullptr};
    WritePlan stPlan;
    ASSERT_EQ(flash::PlanWrite(WRITER_PACKAGE, &stReq, &s_stNone, &stPlan), 0);
    StdoutCapture cap;
    // An empty range counts as success, not as a failure, so a package with an empty slot can go
    // on.
    EXPECT_EQ(flash::RunWritePlan(&stReq, &stPlan), 0);
    EXPECT_EQ(cap.Finish(), "Begin write flash, mtd:/dev/mtd10\n"
                            "No data to write to mtd:/dev/mtd10, flash left as it is.\n");
}

// Each write is read back from where its tool put it: NOR at the flash
// offset of the device it was written to, NAND from the partition's start
// (the boot loader tool writes its partition like nandwrite), the UBI
// volume through the volume, and an image with out-of-band data on its
// data bytes. What only erases or touches no flash is not read back.
TEST(WritePlan, ReadsEveryWriteBackWhereItsToolPutIt)
{
    struct Case {
        int iWriter;
        const FlashProfile *pstProfile;
        const RootfsState *pstRootfs;
        const char *pszDevice;
        uint32_t ulLength;
        // Follows the tool that writes: nandwrite -o calls for VERIFY_NAND_OOB, nandwrite -p and
        // nandwrite_mboot for VERIFY_NAND, ubiupdatevol for VERIFY_VOLUME and flashcp for
        // VERIFY_NOR.
        int iVerify;
        // Can differ from the requested device: a package write to /dev/mtd5 on NOR goes to the
        // whole chip and is read back from /dev/mtd0, and tvconfig is read back from its volume.
        const char *pszVerifyDevice;
        uint32_t ulVerifyOffset;
    } const astCases[] = {
        {WRITER_PACKAGE, &s_stNor, &s_stJffs2, "/dev/mtd5", 1000, VERIFY_NOR, "/dev/mtd0", 0x1200000},
        {WRITER_IMAGE, &s_stNor, &s_stNone, "/dev/mtd4", 1000, VERIFY_NOR, "/dev/mtd4", 0x1200000},
        {WRITER_PACKAGE, &s_stNand, &s_stJffs2, "/dev/mtd4", 1000, VERIFY_NAND, "/dev/mtd4", 0},
        {WRITER_PACKAGE, &s_stNand, &s_stYaffs2, "/dev/mtd5", 1000, VERIFY_NAND_OOB, "/dev/mtd5", 0},
        {WRITER_IMAGE, &s_stNand, &s_stNone, "/dev/mtd6", 1000, VERIFY_NAND_OOB, "/dev/mtd6", 0},
        {WRITER_PACKAGE, &s_stNand, &s_stNone, "/dev/mtd1", 1000, VERIFY_NAND, "/dev/mtd1", 0},
        {WRITER_PACKAGE, &s_stNandTv, &s_stNone, "/dev/mtd9", 1000, VERIFY_VOLUME, "/dev/ubi0_0", 0},
        {WRITER_PACKAGE, &s_stNor, &s_stNone, "/dev/mtd3", 1000, VERIFY_NONE, nullptr, 0},
        {WRITER_PACKAGE, &s_stNand, &s_stJffs2, "/dev/mtd3", 1000, VERIFY_NONE, nullptr, 0},
        {WRITER_PACKAGE, &s_stNand, &s_stNone, "/dev/mtd3", 1000, VERIFY_NONE, nullptr, 0},
        {WRITER_PACKAGE, &s_stNand, &s_stJffs2, "/dev/mtd4", 0, VERIFY_NONE, nullptr, 0},
    };
    for (const Case &c : astCases) {
        SCOPED_TRACE(std::string(c.pszDevice) + (c.iWriter == WRITER_IMAGE ? " image" : " package"));
        // Every row asks for flash offset 0x1200000, so the rows expecting 0 show that the offset
        // is dropped for NAND and for the volume. The last row has length 0 and is not read back,
        // though the same request with 1000 bytes is.
        FlashWriteRequest stReq = {c.pstProfile, c.pszDevice, nullptr, PKG, 4096, c.ulLength, 0x1200000,
                                   nullptr};
        WritePlan stPlan;
        ASSERT_EQ(flash::PlanWrite(c.iWriter, &stReq, c.pstRootfs, &stPlan), 0);
        EXPECT_EQ(stPlan.iVerify, c.iVerify);
        // Building a std::string from a null pointer is undefined, so a null device is turned into
        // an empty string on both sides before comparing.
        EXPECT_EQ(std::string(stPlan.pszVerifyDevice ? stPlan.pszVerifyDevice : ""),
                  std::string(c.pszVerifyDevice ? c.pszVerifyDevice : ""));
        EXPECT_EQ(stPlan.ulVerifyOffset, c.ulVerifyOffset);
    }
}

// A sub-image fits its partition or is refused before anything runs: on NOR
// its whole flash range lies inside the partition, on NAND its length fits.
TEST(FlashRange, FitsThePartitionOrNamesWhy)
{
    // Starts at 0x570000 and is 0xf50000 bytes long, so the first byte after it is 0x14c0000. The
    // end printed in the messages is exclusive in the same way.
    const PartitionEntry stProgram = {"program", 0x570000, 0xf50000, 0x10000, 1};
    // A zeroed entry, without name or size, has to be treated like a null pointer: both give the
    // same message.
    const PartitionEntry stNone = {};
    struct Case {
        const char *pszName;
        const PartitionEntry *pstPart;
        uint32_t ulKind;
        uint32_t ulLength;
        // On NOR this is an address on the chip. One byte at 0x14bffff ends at 0x14c0000 and fits;
        // two bytes end at 0x14c0001 and do not. The sum needs more than 32 bits: 0x90000000 +
        // 0x7fff0000 is 0x10fff0000, which would wrap to 0x0fff0000. On NAND the offset is not
        // looked at, so 0xdeadbeef does no harm.
        uint32_t ulFlashOffset;
        const char *pszWhy; // nullptr: fits
    } const astCases[] = {
        {"NOR whole partition", &stProgram, FLASH_KIND_NOR, 0xf50000, 0x570000, nullptr},
        {"NOR last byte", &stProgram, FLASH_KIND_NOR, 1, 0x14bffff, nullptr},
        {"NOR one byte over the end", &stProgram, FLASH_KIND_NOR, 2, 0x14bffff,
         "flash range 0x014bffff-0x014c0001 lies outside partition program (0x00570000-0x014c0000)"},
        {"NOR one byte before the start", &stProgram, FLASH_KIND_NOR, 16, 0x56ffff,
         "flash range 0x0056ffff-0x0057000f lies outside partition program (0x00570000-0x014c0000)"},
        {"NOR at the chip's start", &stProgram, FLASH_KIND_NOR, 16, 0,
         "flash range 0x00000000-0x00000010 lies outside partition program (0x00570000-0x014c0000)"},
        {"NOR range past 32 bits", &stProgram, FLASH_KIND_NOR, 0x7fff0000u, 0x90000000u,
         "flash range 0x90000000-0x10fff0000 lies outside partition program (0x00570000-0x014c0000)"},
        {"NAND whole partition", &stProgram, FLASH_KIND_NAND, 0xf50000, 0xdeadbeef, nullptr},
        {"NAND one byte more", &stProgram, FLASH_KIND_NAND, 0xf50001, 0,
         "16056321 bytes do not fit partition program (16056320 bytes)"},
        {"no partition", &stNone, FLASH_KIND_NAND, 1, 0,
         "the board's partition map has no partition for it"},
        {"no map", nullptr, FLASH_KIND_NOR, 1, 0, "the board's partition map has no partition for it"},
    };
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.pszName);
        // Cleared for each case, so that a text left by the case before cannot satisfy the
        // comparison.
        Failure stFailure = {};
        const FlashWriteRequest stReq = {c.ulKind == FLASH_KIND_NOR ? &s_stNor : &s_stNand,
                                         "/dev/mtd5", c.pstPart, PKG, 4096, c.ulLength,
                                         c.ulFlashOffset, nullptr};
        int iRet = flash::CheckWriteFits(WRITER_PACKAGE, &stReq, &stFailure);
        if (c.pszWhy == nullptr) {
            EXPECT_EQ(iRet, 0);
        } else {
            EXPECT_EQ(iRet, -1);
            EXPECT_STREQ(stFailure.szText, c.pszWhy);
            // The failure names the partition if there is one and otherwise leaves the name empty.
            EXPECT_STREQ(stFailure.szDevice, c.pstPart == &stProgram ? "program" : "");
        }
    }
}

// The check before a write asks the rule that plans it: a write that only
// erases or touches no flash fits without a partition, an empty range does
// nothing, and the image writer's range lands at its flash offset on the
// partition's own device.
TEST(FlashRange, TheWritersRuleDecidesWhatMustFit)
{
    // 0x300000 is 3145728 bytes, the limit named in the messages.
    const PartitionEntry stKernel = {"kernel", 0x270000, 0x300000, 0x10000, 1};
    struct Case {
        const char *pszName;
        int iWriter;
        const FlashProfile *pstProfile;
        const char *pszDevice;
        // May be null where nothing lands in flash: an erase or an empty range is accepted without
        // a partition, while FitsThePartitionOrNamesWhy refuses a real write without one.
        const PartitionEntry *pstPart;
        uint32_t ulLength;
        // For the image writer this counts from the start of the partition's own device, not of
        // the chip. Offset 0 therefore fits although the partition starts at 0x270000, and
        // 0x100001 + 0x200000 gives 3145729, one byte too many.
        uint32_t ulFlashOffset;
        int iEffect;
        const char *pszWhy; // nullptr: fits
    } const astCases[] = {
        {"NOR config is only erased", WRITER_PACKAGE, &s_stNor, "/dev/mtd3", nullptr, 1000, 0,
         WRITE_ERASE_ONLY, nullptr},
        {"NAND config is only erased", WRITER_PACKAGE, &s_stNand, "/dev/mtd3", nullptr, 0, 0, WRITE_ERASE_ONLY,
         nullptr},
        {"empty range writes nothing", WRITER_PACKAGE, &s_stNor, "/dev/mtd4", nullptr, 0, 0, WRITE_NOTHING,
         nullptr},
        {"image at the device's start", WRITER_IMAGE, &s_stNor, "/dev/mtd4", &stKernel, 0x300000, 0,
         WRITE_LANDS, nullptr},
        {"image one byte more", WRITER_IMAGE, &s_stNor, "/dev/mtd4", &stKernel, 0x300001, 0, WRITE_LANDS,
         "3145729 bytes do not fit partition kernel (3145728 bytes)"},
        {"image at a flash offset", WRITER_IMAGE, &s_stNor, "/dev/mtd4", &stKernel, 0x200000,
         0x100001, WRITE_LANDS, "3145729 bytes do not fit partition kernel (3145728 bytes)"},
        {"image without a device", WRITER_IMAGE, &s_stNand, nullptr, &stKernel, 16, 0, WRITE_LANDS,
         nullptr},
    };
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.pszName);
        // The source path is null here: both calls decide from the writer, profile, device,
        // partition and numbers, without opening a file.
        const FlashWriteRequest stReq = {c.pstProfile, c.pszDevice,     c.pstPart, nullptr,
                                         0,            c.ulLength,      c.ulFlashOffset, nullptr};
        // Checked in the refused cases too: WRITE_LANDS says only that data would reach the flash,
        // not that it fits.
        EXPECT_EQ(flash::WriteEffect(c.iWriter, &stReq), c.iEffect);
        Failure stFailure = {};
        int iRet = flash::CheckWriteFits(c.iWriter, &stReq, &stFailure);
        if (c.pszWhy == nullptr) {
            EXPECT_EQ(iRet, 0);
        } else {
            EXPECT_EQ(iRet, -1);
            EXPECT_STREQ(stFailure.szText, c.pszWhy);
        }
    }
}
