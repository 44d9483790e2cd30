// The package file changed by another process while a run uses it, one
// byte (or a few that keep the CRC) at a chosen moment, on the simulated
// board 0, whichever way the package came: nothing of what the check did
// not verify reaches flash or runs, and no such run ends in success.
//
// The moments: when the package's updater or its OEM archive is extracted
// (the file that the extraction creates sets the change off), after the
// check and before the first erase, at the erase of a partition, a writer
// that holds the package open from before the run or opens it during the
// install, and a partition erased by another process after its pass. A
// package changed before the check is the CRC's and the signature's
// refusal (install_package_test, signature_test); between the two stages
// of a hand-over the first stage's lease notices a writer and the second
// stage holds one of its own (the ways in at the extraction of the updater
// and at an erase in the second stage show both).

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "install_fixture.h"
#include "web_sandbox.h"

using namespace install_e2e;

namespace {

using Words = std::vector<std::string>;

// How the package reaches the updater, and the file the run works on.
// IN_TMP: a package put at /tmp/Program.bin (root's) and installed with
// "-local /tmp", where another root process (a web upload, a second
// download) may save a new package by renaming it over the name.
enum Way { LOCAL, TFTP, HTTP, RELAUNCH, IN_TMP };

// The other package a case's process puts at the package's name: a whole,
// valid one of other images, which a run that reopened the name would
// check and install.
constexpr unsigned kSwapSeed = 40;
const char kSwapIntoTmp[] = "cp /mnt/usb/swap.bin /tmp/new.bin";
const char kSwapMove[] = "mv /tmp/new.bin /tmp/Program.bin";

// A package updater that leaves a mark when it runs; the change falls on
// its comment line, so that the changed updater would still run and mark.
const std::string kMarkingUpdater = "#!/bin/sh\n# " + std::string(40, 'x') +
                                    "\necho ran >/tmp/package-updater-ran\nexit 0\n";
constexpr uint32_t kInMarkingComment = 14;

// The generator polynomial of the package CRC, XORed into five bytes in a
// row: the CRC of the package and of every range over them stays the same.
const char kCrcKeepingXor[] = "0104c11db7";

enum UpdaterKind { NO_UPDATER, MARKING_UPDATER, REAL_UPDATER, REAL_REQUIRED_UPDATER };

// Where the change falls: an offset into the package built for the case.
using AtFn = std::function<uint64_t(const UniqueFileStruct &)>;

uint64_t Slot(const UniqueFileStruct &t, uint32_t ulSlot, uint32_t ulInto)
{
    return package::GetSubImage(t, ulSlot)->FileOffset + ulInto;
}

struct ChangeCase {
    const char *pszName;
    Way eWay;
    bool bSigned;           // signed, and the board's updater requires it
    UpdaterKind eUpdater;   // slot 8
    bool bCustom;           // an OEM archive in slot 10
    bool bHeaderDigest;     // false: a package of before header digests
    std::string strFault;   // the --fault without its file and offset: "tamper-create:/tmp/x",
                            // "tamper:/dev/mtd4:0", or "" for none
    AtFn fnAt;
    std::string strXor;     // bytes XORed in instead of one bit
    Words vecMore;          // more devsim options
    int iExit;
    const char *pszMessage;
    bool bNothingWritten;   // no partition erased or written at all
    bool bFlashCheck;       // partitions: old, erased or the new image, nothing else
    bool bInstalled = false; // the run installs the checked package, whatever
                             // became of its name: success, every partition new
};

void PrintTo(const ChangeCase &c, std::ostream *pOs)
{
    *pOs << c.pszName;
}

// The file the run takes the package from.
const char *RunFile(Way eWay)
{
    return eWay == LOCAL ? "/mnt/usb/Program.bin" : "/tmp/Program.bin";
}

class PackageChange : public ::testing::TestWithParam<ChangeCase> {};

// Each of kernel, program and web is as it was (the chip's fill of zeros),
// erased, or the package's own image; no other partition was touched.
void ExpectNoForeignBytes(const DevsimReport &r, const Board0Images &img)
{
    const std::pair<const char *, const std::string *> aParts[] = {
        {"/dev/mtd4", &img.strKernel}, {"/dev/mtd5", &img.strProgram}, {"/dev/mtd6", &img.strWeb}};
    for (const auto &p : aParts) {
        std::vector<unsigned char> part = r.ReadPartition(p.first);
        ASSERT_FALSE(part.empty()) << p.first;
        const bool bOld = AllBytes(part, 0, part.size(), 0x00);
        const bool bErased = AllBytes(part, 0, part.size(), 0xff);
        const bool bNew = SameBytes(part, 0, *p.second) &&
                          AllBytes(part, p.second->size(), part.size() - p.second->size(), 0xff);
        EXPECT_TRUE(bOld || bErased || bNew) << p.first << " holds bytes that are not the package's";
    }
    for (const Json &p : r.Root["partitions"].Items()) {
        const std::string strDev = p["dev"].Str();
        if (strDev == "/dev/mtd4" || strDev == "/dev/mtd5" || strDev == "/dev/mtd6" ||
            (strDev == "/dev/mtd0" && p["name"].Str() == "chip")) {
            continue;
        }
        EXPECT_FALSE(p["changed"].True()) << strDev;
    }
    EXPECT_EQ(r.Root["violations"].Size(), 0u);
}

} // namespace

TEST_P(PackageChange, NothingUncheckedReachesFlashOrRuns)
{
    const ChangeCase &c = GetParam();
    TempDir dir;
    Board0Images img;
    std::vector<SubImage> vecImages = img.All();
    if (c.eUpdater == MARKING_UPDATER) {
        vecImages.push_back({8, kMarkingUpdater});
    }
    if (c.bCustom) {
        vecImages.push_back({10, PatternText(3000, 7)});
    }
    std::string strUpdater;
    if (c.eUpdater == REAL_UPDATER || c.eUpdater == REAL_REQUIRED_UPDATER) {
        strUpdater = UpdaterPath(c.eUpdater == REAL_UPDATER ? "update" : "update_required");
    }
    std::string strPkg = BuildPackage(dir, vecImages, strUpdater.empty() ? nullptr : strUpdater.c_str(), 8,
                                      kPackagePub, "Program.bin", c.bHeaderDigest);
    if (c.bSigned) {
        ASSERT_TRUE(SignTestPackage(strPkg));
    }
    UniqueFileStruct stTable;
    uint32_t ulCount = 0;
    ASSERT_EQ(ReadTestPackageTable(strPkg, &stTable, &ulCount), FILESTRUCT_OK);

    Words vecOptions = c.vecMore;
    if (!c.strFault.empty()) {
        std::string strFault = c.strFault + ":file=" + RunFile(c.eWay) +
                               ":at=" + std::to_string(c.fnAt(stTable)) + ":count=1";
        if (!c.strXor.empty()) {
            strFault += ":xor=" + c.strXor;
        }
        vecOptions.insert(vecOptions.end(), {"--fault", strFault});
    }
    web_e2e::WebServing web(dir);
    Words vecCommand;
    std::vector<Words> vecServing;
    // The swapped package: the same board, version and updater, other
    // images.
    TempDir swapDir;
    Board0Images swapImg(kSwapSeed);
    const std::string strSwap = BuildPackage(swapDir, swapImg.All(),
                                             strUpdater.empty() ? nullptr : strUpdater.c_str(), 8,
                                             kPackagePub, "Program.bin", c.bHeaderDigest);
    vecServing.push_back({"--put", strSwap + ":/mnt/usb/swap.bin"});
    switch (c.eWay) {
    case LOCAL:
        vecServing.push_back({"--put", strPkg + ":/mnt/usb/Program.bin"});
        vecCommand = {"update", "-local", "/mnt/usb", "all"};
        break;
    case IN_TMP:
        vecServing.push_back({"--put", strPkg + ":/mnt/usb/new.bin", "--setup",
                              "cp /mnt/usb/new.bin /tmp/Program.bin && chmod 0644 /tmp/Program.bin"});
        vecCommand = {"update", "-local", "/tmp", "all"};
        break;
    case TFTP:
        vecServing.push_back(TftpServing({{strPkg, "Program.bin"}}));
        vecCommand = {"update", "-tftp", "127.0.0.1", "all"};
        break;
    case RELAUNCH:
        vecServing.push_back(TftpServing({{strPkg, "Program.bin"}}));
        vecCommand = {"update", "-tftp", "127.0.0.1", "all", "-newopt"};
        break;
    case HTTP:
        web.Serve(strPkg, "Program.bin");
        vecServing.push_back(web.Options());
        vecCommand = {"update", "-mycloud", "http://127.0.0.1/Program.bin", "all"};
        break;
    }
    vecServing.push_back(vecOptions);
    DevsimReport r = RunOnBoard(BoardOptions(0, c.bSigned ? "update_required" : nullptr), vecServing, vecCommand);
    ASSERT_TRUE(r.Ok) << r.Error;

    const std::string con = r.Console();
    EXPECT_EQ(r.ExitCode(), c.iExit) << con;
    EXPECT_TRUE(Contains(con, c.pszMessage)) << con;
    EXPECT_EQ(Contains(con, "Update success"), c.bInstalled) << con;
    EXPECT_EQ(r.Root["status_files"]["update_rate"]["final"].Str(), c.bInstalled ? "100" : "101");
    if (c.bInstalled) {
        ExpectBoard0AllWritten(r, img);
    }
    EXPECT_FALSE(HasTmpFile(r, "/tmp/package-updater-ran")) << "the changed updater ran";
    if (c.bNothingWritten) {
        ExpectOnlyChanged(r, {});
        EXPECT_EQ(r.ToolCalls("flash_tool").size(), 0u) << "a resource of the changed archive was loaded";
    }
    if (c.bFlashCheck) {
        ExpectNoForeignBytes(r, img);
    }
}

namespace {

const AtFn kInUpdater = [](const UniqueFileStruct &t) { return Slot(t, 8, kInMarkingComment); };
const AtFn kInArchive = [](const UniqueFileStruct &t) { return Slot(t, 10, 100); };
const AtFn kInKernel = [](const UniqueFileStruct &t) { return Slot(t, 3, 1000); };
const AtFn kInProgram = [](const UniqueFileStruct &t) { return Slot(t, 4, 1000); };
const AtFn kInWeb = [](const UniqueFileStruct &t) { return Slot(t, 5, 1000); };

const char kUpdaterChanged[] = "changed after its check (range ";
const char kNotExtractedUpdater[] = "/tmp/busybox not extracted.\n";

} // namespace

const char kNotExtractedArchive[] = "/tmp/custom.zip not extracted.\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, PackageChange,
    ::testing::Values(
        // The package's updater, changed when it is extracted: it is not
        // kept, never run, and nothing is written. The change comes from a
        // process that opens the package for writing, which the run's lease
        // on it notices (the relaunch's own change, made in the same
        // process, is found by its digest).
        ChangeCase{"UpdaterAtItsExtractionLocal", LOCAL, false, MARKING_UPDATER, false, true,
                   "tamper-create:/tmp/busybox", kInUpdater, "", {}, 252, kNotExtractedUpdater, true, true},
        ChangeCase{"UpdaterAtItsExtractionTftp", TFTP, false, MARKING_UPDATER, false, true,
                   "tamper-create:/tmp/busybox", kInUpdater, "", {}, 252, kNotExtractedUpdater, true, true},
        ChangeCase{"UpdaterAtItsExtractionHttp", HTTP, false, MARKING_UPDATER, false, true,
                   "tamper-create:/tmp/busybox", kInUpdater, "", {}, 252, kNotExtractedUpdater, true, true},
        ChangeCase{"UpdaterAtItsExtractionRelaunch", RELAUNCH, false, MARKING_UPDATER, false, true,
                   "tamper-create:/tmp/busybox", kInUpdater, "", {}, 252, "RelocateUpdate failed.\n", true,
                   true},
        ChangeCase{"SignedUpdaterAtItsExtraction", TFTP, true, MARKING_UPDATER, false, true,
                   "tamper-create:/tmp/busybox", kInUpdater, "", {}, 252, kNotExtractedUpdater, true, true},
        ChangeCase{"UpdaterKeepingTheCrcAtItsExtraction", TFTP, false, MARKING_UPDATER, false, true,
                   "tamper-create:/tmp/busybox", kInUpdater, kCrcKeepingXor, {}, 252, kNotExtractedUpdater,
                   true, true},
        // The OEM archive, changed when it is extracted, here and in a
        // second stage: no resource of it is loaded, nothing is written.
        ChangeCase{"ArchiveAtItsExtraction", LOCAL, false, NO_UPDATER, true, true,
                   "tamper-create:/tmp/custom.zip", kInArchive, "", {}, 252, kNotExtractedArchive, true, true},
        ChangeCase{"ArchiveAtItsExtractionInTheSecondStage", TFTP, false, REAL_UPDATER, true, true,
                   "tamper-create:/tmp/custom.zip", kInArchive, "", {}, 252, kNotExtractedArchive, true, true},
        // The kernel, changed after the check (when the archive is
        // extracted): nothing of the package is used once a writer waits
        // on it.
        ChangeCase{"KernelAfterTheCheckHttp", HTTP, false, NO_UPDATER, true, true,
                   "tamper-create:/tmp/custom.zip", kInKernel, "", {}, 252, kNotExtractedArchive, true, true},
        // At the erase of a partition: the writer waits on the lease, the
        // partition is written from the unchanged file, and the run stops
        // before the next erase; after the last one, before its success.
        // The same in a second stage, which holds a lease of its own.
        ChangeCase{"KernelAtItsErase", TFTP, false, NO_UPDATER, false, true, "tamper:/dev/mtd4:0", kInKernel, "",
                   {}, 252, "nothing more of it is written to mtd:/dev/mtd5.\n", false, true},
        ChangeCase{"ProgramKeepingTheCrcAtItsErase", TFTP, false, NO_UPDATER, false, true, "tamper:/dev/mtd5:0",
                   kInProgram, kCrcKeepingXor, {}, 252, "nothing more of it is written to mtd:/dev/mtd6.\n",
                   false, true},
        ChangeCase{"SignedProgramAtItsErase", TFTP, true, NO_UPDATER, false, true, "tamper:/dev/mtd5:0",
                   kInProgram, "", {}, 252, "nothing more of it is written to mtd:/dev/mtd6.\n", false, true},
        ChangeCase{"WebAtItsErase", TFTP, false, NO_UPDATER, false, true, "tamper:/dev/mtd6:0", kInWeb, "", {},
                   252, "was opened for writing by another process during the update.\n", false, true},
        ChangeCase{"ProgramAtItsEraseInTheSecondStage", TFTP, false, REAL_UPDATER, false, true,
                   "tamper:/dev/mtd5:0", kInProgram, "", {}, 252,
                   "nothing more of it is written to mtd:/dev/mtd6.\n", false, true},
        // A process that holds the package open for writing from before the
        // run: the run is refused before its check. One that opens it
        // during the install: the run stops before the next erase.
        ChangeCase{"WriterFromBeforeTheRun", LOCAL, false, NO_UPDATER, false, true, "", nullptr, "",
                   {"--setup", "sleep 3600 3>>/mnt/usb/Program.bin &"}, 252,
                   "package /mnt/usb/Program.bin is open for writing by another process, update refused.\n",
                   true, true},
        ChangeCase{"WriterOpensDuringTheInstall", LOCAL, false, NO_UPDATER, false, true, "", nullptr, "",
                   {"--tool-delay", "nandwrite=40", "--at", "20:echo changed >>/mnt/usb/Program.bin"}, 252,
                   "nothing more of it is written to mtd:/dev/mtd5.\n", false, true},
        // Another file renamed over the package's name during the install
        // (the kernel's write, before the program's erase): the run works
        // on the checked file under its private name, never the name, and
        // installs that. On its own file system /tmp gets a copy of the
        // package on the medium; sharing one, a link.
        ChangeCase{"PackageReplacedDuringTheInstall", LOCAL, false, NO_UPDATER, false, true, "", nullptr, "",
                   {"--tool-delay", "nandwrite=40", "--at",
                    "20:cp /mnt/usb/Program.bin /mnt/usb/new.bin && printf X | dd of=/mnt/usb/new.bin bs=1 "
                    "seek=400000 conv=notrunc 2>/dev/null && mv /mnt/usb/new.bin /mnt/usb/Program.bin"},
                   0, "Update success", false, true, true},
        ChangeCase{"PackageOnTheMediumReplacedDuringTheInstall", LOCAL, false, NO_UPDATER, false, true, "",
                   nullptr, "",
                   {"--tmp-size", "16777216", "--tool-delay", "nandwrite=40", "--at",
                    "20:mv /mnt/usb/swap.bin /mnt/usb/Program.bin"},
                   0, "update relocate /mnt/usb/Program.bin -> /tmp/update.private/Program.bin\n", false,
                   true, true},
        // A package in /tmp that another process renames a new package
        // over: during the install (before the program's erase), and
        // between the stages (when the first stage has extracted the
        // package's updater, before the second stage opens its package).
        // Both stages take the checked file under its private name.
        ChangeCase{"PackageInTmpReplacedAtAnErase", IN_TMP, false, NO_UPDATER, false, true, "", nullptr, "",
                   {"--setup", kSwapIntoTmp, "--tool-delay", "nandwrite=40", "--at",
                    std::string("20:") + kSwapMove},
                   0, "Update success", false, true, true},
        ChangeCase{"PackageInTmpReplacedBetweenTheStages", IN_TMP, false, REAL_UPDATER, false, true, "",
                   nullptr, "",
                   {"--setup", kSwapIntoTmp, "--at",
                    std::string("0:while [ ! -e /tmp/busybox ]; do sleep 0.01; done; ") +
                        kSwapMove},
                   0, "Update success", false, true, true},
        // Another process erases the kernel partition while the web
        // partition is written: the read-back after the last pass fails
        // the run and names the kernel's.
        ChangeCase{"KernelErasedAfterItsPass", LOCAL, false, NO_UPDATER, false, true, "", nullptr, "",
                   {"--tool-delay", "nandwrite=40", "--at", "100:update flash_eraseall /dev/mtd4"}, 255,
                   "update check flash failed: the uImage partition (mtd:/dev/mtd4) no longer holds what was "
                   "written.\n",
                   false, true}));

// A package on the medium larger than the room left in /tmp cannot be
// given a private copy: it is installed from where it lies, under its lease
// and with its name checked before every erase, as a medium install always
// was, instead of being refused.
TEST(PackageOnTheMedium, LargerThanTheRoomInTmpIsInstalledFromWhereItLies)
{
    // /tmp holds two copies of the updater (the memory copy and the flash
    // tools' copy) and small files: the package is larger than all the room
    // left after the first copy, the second still fits.
    const size_t ulUpdater = TempDir::Read(UpdaterPath()).size();
    const size_t ulTmp = 2 * ulUpdater + (4u << 20);
    TempDir dir;
    Board0Images img;
    img.strProgram = PatternText(ulUpdater + (5u << 20), 2);
    const std::string strPkg = BuildPackage(dir, img.All());
    DevsimReport r = RunOnBoard(BoardOptions(0),
                                {{"--put", strPkg + ":/mnt/usb/Program.bin", "--tmp-size",
                                  std::to_string(ulTmp)}},
                                {"update", "-local", "/mnt/usb", "all"});
    ASSERT_TRUE(r.Ok) << r.Error;
    ASSERT_EQ(r.ExitCode(), 0) << r.Console();
    EXPECT_TRUE(Contains(r.Console(), "package /mnt/usb/Program.bin is installed from where it lies.\n"))
        << r.Console();
    EXPECT_TRUE(Contains(r.Console(), "Update success")) << r.Console();
    ExpectBoard0AllWritten(r, img);
}
