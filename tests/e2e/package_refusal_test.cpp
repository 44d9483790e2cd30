// Packages whose header or table would make the updater extract, run or
// write what the package does not describe, on simulated boards: each is
// refused before anything is written, and the flash, the package and /tmp
// are read back to show it.

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "install_fixture.h"
#include "package/package_format.h"

using namespace install_e2e;

namespace {

// Sets an entry's length and offset in a built package.
bool PatchEntry(const std::string &strPkg, uint32_t ulSlot, uint32_t ulLength, uint32_t ulOffset)
{
    return PatchTestFile(strPkg, TestEntryField(ulSlot, offsetof(SubImageEntry, FileLength)),
                         TestLe32(ulLength) + TestLe32(ulOffset));
}

// What a refused run must leave: its status, no success claimed, no update
// record, no erase or write of any partition, the package where it lay
// byte for byte, and no updater of the package extracted.
void ExpectRefused(const DevsimReport &r, int iExit, const std::string &strPackage,
                   const std::string &strReason)
{
    EXPECT_EQ(r.ExitCode(), iExit) << r.Console();
    const std::string c = r.Console();
    EXPECT_FALSE(Contains(c, "Update success")) << c;
    EXPECT_FALSE(Contains(c, "update all success!")) << c;
    EXPECT_TRUE(Contains(c, strReason)) << c;
    EXPECT_FALSE(Contains(c, "Launch update cmd")) << c;
    EXPECT_FALSE(r.Root["chip"]["changed"].True());
    ExpectOnlyChanged(r, {});
    EXPECT_TRUE(r.ToolCalls("nandwrite").empty());
    EXPECT_TRUE(r.Root["update_record"].IsNull());
    EXPECT_FALSE(HasTmpFile(r, "/tmp/busybox")) << "nothing of the package is extracted";
    std::string strLeft;
    EXPECT_TRUE(r.ReadDeviceFile("/mnt/usb/Program.bin", strLeft));
    EXPECT_TRUE(strLeft == strPackage) << "the package changed";
}

// The updater of board 0 or board 3 on that board, with the package at
// /mnt/usb: "update -local /mnt/usb" and the words.
DevsimReport RunLocal(int iBoard, const std::string &strPkg, const std::vector<std::string> &vecWords)
{
    std::vector<std::string> vecCommand = {"update", "-local", "/mnt/usb"};
    vecCommand.insert(vecCommand.end(), vecWords.begin(), vecWords.end());
    return RunOnBoard(BoardOptions(iBoard, iBoard == 0 ? nullptr : "update_board3"),
                      {{"--put", strPkg + ":/mnt/usb/Program.bin"}}, vecCommand);
}

struct TableCase {
    const char *pszName;
    int iBoard;
    // Changes the built package (path, its size before the change).
    std::function<bool(const std::string &, uint64_t)> fnPatch;
    std::vector<std::string> vecWords; // after "update -local /mnt/usb"
    int iExit;
    const char *pszReason;
    // A table read past its real entries lists the package's own bytes as
    // entries, names included: the updater's texts there could read as any
    // message of this program, so such a case packs no updater.
    bool bUpdater = true;
};

// Board 0: kernel in slot 3, program 4, web 5, the package's updater in 8.
// Board 3 (NOR): kernel in slot 3 at 0x270000.
TEST(PackageRefusal, TableOutsideThePackageIsRefusedBeforeAnything)
{
    const std::vector<std::string> kAll = {"all"};
    const TableCase astCases[] = {
        {"updater past the end", 0,
         [](const std::string &p, uint64_t s) {
             return PatchEntry(p, 8, 4096, static_cast<uint32_t>(s + 100));
         },
         kAll, 255, "sub image 8 (update): "},
        {"updater past the end, relaunched for an unknown word", 0,
         [](const std::string &p, uint64_t s) {
             return PatchEntry(p, 8, 4096, static_cast<uint32_t>(s + 100));
         },
         {"all", "-newopt"}, 255, "ends past the end of the package"},
        {"updater in the header's padding", 0,
         [](const std::string &p, uint64_t) { return PatchEntry(p, 8, 1000, 3000); }, kAll, 255,
         "sub image 8 (update): offset 3000 length 1000 end 4000 starts inside the 4096-byte "
         "package header"},
        {"kernel longer than the file", 0,
         [](const std::string &p, uint64_t s) {
             return PatchEntry(p, 3, static_cast<uint32_t>(s), 4096);
         },
         kAll, 255, "sub image 3 (slot3.bin): offset 4096 length "},
        {"kernel wrapping past 32 bits", 0,
         [](const std::string &p, uint64_t) { return PatchEntry(p, 3, 0x2000, 0xFFFFF000u); },
         {"uImage"}, 255, "ends beyond 32 bits"},
        {"kernel at offset 2^31", 0,
         [](const std::string &p, uint64_t) { return PatchEntry(p, 3, 300000, 0x80000000u); },
         {"uImage"}, 255, "offset 2147483648 length 300000"},
        {"kernel from offset 0", 0,
         [](const std::string &p, uint64_t) { return PatchEntry(p, 3, 300000, 0); }, kAll, 255,
         "sub image 3 (slot3.bin): offset 0 length 300000 end 300000 starts inside"},
        {"a million sub-images, check only", 0,
         [](const std::string &p, uint64_t) {
             return PatchTestFile(p, PACKAGE_COUNT_OFFSET, TestLe32(1000000));
         },
         {"all", "-check"}, 255, "sub image count 1000000 is more than 64, package refused.",
         false},
        {"a table of 65 entries", 0,
         [](const std::string &p, uint64_t) {
             return PatchTestFile(p, PACKAGE_COUNT_OFFSET, TestLe32(65));
         },
         kAll, 255, "sub image count 65 is more than 64, package refused.", false},
        {"NOR kernel past the end", 3,
         [](const std::string &p, uint64_t s) {
             return PatchEntry(p, 3, 70000, static_cast<uint32_t>(s - 100));
         },
         {"uImage"}, 255, "sub image 3 (slot3.bin): "},
    };
    for (const TableCase &c : astCases) {
        SCOPED_TRACE(c.pszName);
        TempDir dir;
        std::string strPkg;
        const char *pszUpdater = c.iBoard == 0 ? "update" : "update_board3";
        if (c.iBoard == 0) {
            strPkg = BuildPackage(dir, {{3, PatternText(300000, 1)}, {4, PatternText(50000, 2)}, {5, PatternText(20000, 3)}},
                                  c.bUpdater ? UpdaterPath().c_str() : nullptr);
        } else {
            strPkg = BuildPackage(dir, {{3, PatternText(70000, 4), 0x270000}}, UpdaterPath(pszUpdater).c_str());
        }
        uint64_t ullSize = TempDir::Read(strPkg).size();
        ASSERT_TRUE(c.fnPatch(strPkg, ullSize));
        const std::string strPackage = TempDir::Read(strPkg);

        DevsimReport r = RunLocal(c.iBoard, strPkg, c.vecWords);
        ASSERT_TRUE(r.Ok) << r.Error;
        ExpectRefused(r, c.iExit, strPackage, c.pszReason);
        EXPECT_TRUE(Contains(r.Console(), "package refused. BinFile:/mnt/usb/Program.bin\n"))
            << r.Console();
    }
}

struct WriteCase {
    const char *pszName;
    int iBoard;
    std::vector<SubImage> vecImages;
    bool bUpdater;                      // the package carries this build's updater
    std::function<bool(const std::string &)> fnPatch; // null: none
    std::vector<std::string> vecWords;  // after "update -local /mnt/usb"
    int iExit;
    const char *pszReason;
};

// Board 3 (NOR) partitions: u-boot 0-0x60000, kernel 0x270000-0x570000,
// program 0x570000-0x14c0000 (backenv, custom and ActiveX follow),
// kernel_slave 0x1700000-0x1a00000, program_slave 0x1a00000-0x2000000.
// Board 0 (NAND): kernel 0x800000 bytes.
TEST(PackageRefusal, ImagesThatDoNotFitTheirPartitionsOrInstallNothing)
{
    const std::string strKernel3 = PatternText(70000, 21);
    const std::string strProgram3 = PatternText(130000, 22);
    const WriteCase astCases[] = {
        {"NOR program at flash offset 0, over the boot loader", 3, {{4, strProgram3, 0}}, false, nullptr,
         {"program"}, 255,
         "update refused: program image: flash range 0x00000000-0x0001fbd0 lies outside partition "
         "program (0x00570000-0x014c0000).\n"},
        {"NOR program in its last block, spilling into backenv", 3,
         {{3, strKernel3, 0x270000}, {4, strProgram3, 0x14b0000}}, false, nullptr, {"all"}, 255,
         "update refused: program image: flash range 0x014b0000-0x014cfbd0 lies outside partition "
         "program (0x00570000-0x014c0000).\n"},
        {"NOR program spilling, the package's updater never runs", 3,
         {{3, strKernel3, 0x270000}, {4, strProgram3, 0x14b0000}}, true, nullptr, {"all"}, 255,
         "package does not fit the partitions of this board, nothing written.\n"},
        {"NOR program of 0x7fff0000 bytes", 3, {{4, strProgram3, 0x570000}}, false,
         [](const std::string &p) {
             return PatchTestFile(p, TestEntryField(4, offsetof(SubImageEntry, FileLength)), TestLe32(0x7fff0000u));
         },
         {"program"}, 255, "sub image 4 (slot4.bin): offset 4096 length 2147418112"},
        // The kernel fits; the slave kernel the same pass writes does not, so
        // the kernel is not written either.
        {"NOR slave kernel in the slave program's partition", 3,
         {{3, strKernel3, 0x270000}, {12, PatternText(50000, 23), 0x1a00000}}, false, nullptr, {"uImage"}, 255,
         "update refused: slave uImage image: flash range 0x01a00000-0x01a0c350 lies outside "
         "partition kernel_slave (0x01700000-0x01a00000).\n"},
        {"NAND kernel longer than its partition", 0,
         {{3, PatternText(0x800000 + 0x20000, 24)}, {4, PatternText(5000, 25)}}, false, nullptr, {"all"}, 255,
         "update refused: uImage image: 8519680 bytes do not fit partition kernel (8388608 bytes).\n"},
        {"NAND kernel selected, the package has none", 0, {{4, PatternText(5000, 25)}}, false, nullptr,
         {"uImage"}, 255,
         "nothing to install: the package has no image of the selected components for this board.\n"},
        {"the same, check only", 0, {{4, PatternText(5000, 25)}}, false, nullptr,
         {"uImage", "-check"}, 255,
         "nothing to install: the package has no image of the selected components for this board.\n"},
        {"NAND kernel longer than its partition, check only", 0,
         {{3, PatternText(0x800000 + 0x20000, 24)}, {4, PatternText(5000, 25)}}, false, nullptr,
         {"all", "-check"}, 255,
         "update refused: uImage image: 8519680 bytes do not fit partition kernel (8388608 bytes).\n"},
        {"NOR program spilling into backenv, check only", 3,
         {{3, strKernel3, 0x270000}, {4, strProgram3, 0x14b0000}}, true, nullptr, {"all", "-check"}, 255,
         "package does not fit the partitions of this board, nothing written.\n"},
        {"a component the board lacks", 0, {{3, PatternText(5000, 26)}}, true, nullptr, {"slavekernel"}, 255,
         "nothing to install: "},
        {"a package whose only entry is empty", 0, {{3, PatternText(5000, 27)}}, true,
         [](const std::string &p) {
             return PatchTestFile(p, TestEntryField(3, offsetof(SubImageEntry, FileLength)), TestLe32(0));
         },
         {"all"}, 255, "nothing to install: "},
    };
    for (const WriteCase &c : astCases) {
        SCOPED_TRACE(c.pszName);
        TempDir dir;
        const char *pszUpdater = c.iBoard == 0 ? "update" : "update_board3";
        std::string strPkg = BuildPackage(dir, c.vecImages, c.bUpdater ? UpdaterPath(pszUpdater).c_str() : nullptr);
        if (c.fnPatch) {
            ASSERT_TRUE(c.fnPatch(strPkg));
            // A table made so, not one damaged on the way.
            ASSERT_TRUE(SealTestPackage(strPkg));
        }
        const std::string strPackage = TempDir::Read(strPkg);
        DevsimReport r = RunLocal(c.iBoard, strPkg, c.vecWords);
        ASSERT_TRUE(r.Ok) << r.Error;
        ExpectRefused(r, c.iExit, strPackage, c.pszReason);
    }
}

}  // namespace
