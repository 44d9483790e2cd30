#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "install/install.h"
#include "support/components.h"

namespace {

std::string Describe(const InstallPass *pstPasses, int iCount)
{
    std::string s;
    for (int i = 0; i < iCount; ++i) {
        char buf[64];
        snprintf(buf, sizeof(buf), "%s%s:0x%x", i ? " " : "", pstPasses[i].pszFileName,
                 pstPasses[i].ulFlags);
        s += buf;
    }
    return s;
}

TEST(InstallPlan, PassesOfARequest)
{
    struct Case {
        uint32_t ulUpdateType;
        uint32_t ulSupport;
        const char *pszPasses;
    } astCases[] = {
        // "all" on a board with every member: one combined pass.
        {kAllHandedOver, kBoardMaster, "All.bin:0xa3"},
        {COMP_ALL, kBoardMaster, "All.bin:0xa3"},
        // Kernel alone: program, activex and oem are supported but not selected.
        {COMP_HANDOVER | COMP_UIMAGE, kBoardMaster, "uImage.bin:0x1"},
        // u-boot and config: two passes, u-boot first.
        {COMP_UBOOT | COMP_CONFIG, kBoardMaster, "Uboot.bin:0x4 Config.bin:0x8"},
        // the group plus u-boot: the combined pass, then u-boot.
        {kAllHandedOver | COMP_UBOOT, kBoardMaster, "All.bin:0xa3 Uboot.bin:0x4"},
        // A board whose group members are kernel and program only.
        {COMP_HANDOVER | COMP_UIMAGE | COMP_PROGRAM, kBoardSmall, "All.bin:0xa3"},
        // Partial group on a full board: single passes by ascending bit.
        {COMP_HANDOVER | COMP_UIMAGE | COMP_PROGRAM | COMP_ACTIVEX, kBoardMaster,
         "uImage.bin:0x1 Program.bin:0x2 Activex.bin:0x20"},
        {COMP_LOGO | COMP_OEM, kBoardMaster, "Bootlog.bin:0x10 Oem.bin:0x80"},
        {COMP_HANDOVER | kSlaveComponents, kBoardWithSlave,
         "SlaveUboot.bin:0x100 SlaveKernel.bin:0x200 SlaveProgram.bin:0x400"},
        {COMP_HANDOVER | COMP_TVCONFIG, kBoardWithTv, "TvConfig.bin:0x800"},
        // The hand-over bit alone is no pass.
        {COMP_HANDOVER, kBoardMaster, ""},
    };
    for (const Case &c : astCases) {
        InstallPass astPasses[INSTALL_MAX_PASSES];
        int n = install::PlanPasses(c.ulUpdateType, c.ulSupport, astPasses);
        EXPECT_EQ(Describe(astPasses, n), c.pszPasses)
            << std::hex << "type 0x" << c.ulUpdateType << " support 0x" << c.ulSupport;
    }
}

TEST(InstallPlan, FlagsOfAPass)
{
    struct Case {
        uint32_t ulFlags, ulUpdateType, ulSupport, ulExpected;
    } astCases[] = {
        // The group, handed over.
        {COMP_ALL, kAllHandedOver, kBoardMaster, kAllHandedOver},
        // Only the board's members.
        {COMP_ALL, kAllWithoutOem, kAllWithoutOem, kAllWithoutOem},
        {COMP_ALL, COMP_HANDOVER | COMP_UIMAGE | COMP_PROGRAM, kBoardSmall,
         COMP_HANDOVER | COMP_UIMAGE | COMP_PROGRAM},
        // A relaunched run keeps the hand-over bit clear.
        {COMP_UBOOT, COMP_UBOOT | COMP_CONFIG, kBoardMaster, COMP_UBOOT},
        {COMP_UBOOT, COMP_HANDOVER | COMP_UBOOT | COMP_CONFIG, kBoardMaster, COMP_HANDOVER | COMP_UBOOT},
    };
    for (const Case &c : astCases) {
        EXPECT_EQ(install::PassFlags(c.ulFlags, c.ulUpdateType, c.ulSupport), c.ulExpected);
    }
}

TEST(InstallPlan, HardLinkPaths)
{
    PackageLink stLink = {};
    ASSERT_EQ(install::BuildLinkPaths("/tmp", "All.bin", &stLink), 0);
    EXPECT_STREQ(stLink.szLinkPath, "/tmp/lnAll.bin");
    EXPECT_STREQ(stLink.szBinPath, "/tmp/Program.bin");

    // The package directory of a package left in place ends with its slash.
    ASSERT_EQ(install::BuildLinkPaths("/mnt/usb/", "uImage.bin", &stLink), 0);
    EXPECT_STREQ(stLink.szLinkPath, "/mnt/usb//lnuImage.bin");
    EXPECT_STREQ(stLink.szBinPath, "/mnt/usb//Program.bin");

    // 512 characters fit, 513 are refused rather than cut.
    std::string strDir(512 - strlen("/lnSlaveProgram.bin"), 'd');
    ASSERT_EQ(install::BuildLinkPaths(strDir.c_str(), "SlaveProgram.bin", &stLink), 0);
    EXPECT_EQ(strlen(stLink.szLinkPath), 512u);
    strDir += 'd';
    EXPECT_EQ(install::BuildLinkPaths(strDir.c_str(), "SlaveProgram.bin", &stLink), -1);
    EXPECT_STREQ(stLink.szLinkPath, "");
    EXPECT_STREQ(stLink.szBinPath, "");
}

TEST(InstallPlan, ComponentFileNames)
{
    EXPECT_STREQ(install::ComponentFileName(0), "uImage.bin");
    EXPECT_STREQ(install::ComponentFileName(6), "Update.bin");
    EXPECT_STREQ(install::ComponentFileName(11), "TvConfig.bin");
    EXPECT_EQ(install::ComponentFileName(12), nullptr);
    EXPECT_EQ(install::ComponentFileName(-1), nullptr);
}

}  // namespace

// What a pass would install, counted before anything runs, on board 0
// (NAND: u-boot 0, config 2, uImage 3, program 4, activex 5, the OEM
// archive in 10) and board 3 (NOR, slave kernel in slot 12).
TEST(InstallPlan, WhatAPassWouldInstall)
{
    const FlashProfile *pstBoard0 = nullptr;
    const FlashProfile *pstBoard3 = nullptr;
    ASSERT_EQ(board_profile::Select(0, &pstBoard0), 0);
    ASSERT_EQ(board_profile::Select(3, &pstBoard3), 0);
    struct Case {
        const char *pszName;
        const FlashProfile *pstBoard;
        std::vector<uint32_t> vecSlots; // present, 1000 bytes each, at a fitting flash offset
        uint32_t ulFlags;
        uint32_t ulInstalls;
    } const astCases[] = {
        {"kernel selected and there", pstBoard0, {3}, COMP_UIMAGE, 1},
        {"kernel selected, only a program there", pstBoard0, {4}, COMP_UIMAGE, 0},
        {"all: program and web", pstBoard0, {4, 5}, COMP_UIMAGE | COMP_PROGRAM | COMP_ACTIVEX | COMP_OEM, 2},
        {"config is erased without an image", pstBoard0, {}, COMP_CONFIG, 1},
        {"OEM archive alone for an OEM pass", pstBoard0, {10}, COMP_OEM, 1},
        {"OEM archive does not count for a kernel pass", pstBoard0, {10}, COMP_UIMAGE, 0},
        {"boot loader pass never loads the archive", pstBoard0, {10}, COMP_UBOOT | COMP_LOGO, 0},
        {"slave kernel on a board without one", pstBoard0, {12}, COMP_UIMAGE_SLAVE, 0},
        {"kernel pass writes the slave kernel too", pstBoard3, {3, 12}, COMP_UIMAGE, 2},
        {"slave kernel alone", pstBoard3, {12}, COMP_UIMAGE_SLAVE, 1},
    };
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.pszName);
        auto *p = static_cast<SubImageEntry *>(calloc(16, sizeof(SubImageEntry)));
        for (uint32_t s : c.vecSlots) {
            p[s].FileLength = 1000;
            p[s].FileOffset = 4096;
        }
        // On NOR each image lies at the start of its partition.
        p[3].FlashOffset = 0x270000;
        p[12].FlashOffset = 0x1700000;
        UniqueFileStruct table(p, 16);
        uint32_t ulInstalls = 0;
        EXPECT_EQ(install::CheckPassWrites(c.pstBoard, table, c.ulFlags, nullptr, nullptr, &ulInstalls), 0u);
        EXPECT_EQ(ulInstalls, c.ulInstalls);
    }
}
