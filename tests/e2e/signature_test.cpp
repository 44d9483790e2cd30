// Signed packages on the simulated board 0 with its test keyring: under the
// policy "required" (the update_required variant) nothing of a package that
// the key holder did not sign is installed or run, whichever way it comes;
// under the default "optional" a signed package must verify and an unsigned
// one is installed as before; a signed package lands on flash exactly as the
// unsigned one.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <ostream>
#include <string>
#include <vector>

#include "install_fixture.h"
#include "base/unique_fd.h"
#include "package/package_sign.h"
#include "pkg_sign.h"

using namespace install_e2e;

namespace {

// Slots of board 0: kernel 3, program 4, web 5, the package's updater 8.
const std::string g_strKernel = PatternText(200000, 11);
const std::string g_strProgram = PatternText(300000, 12);
const std::string g_strWeb = PatternText(50000, 13);

// A package updater that leaves a mark when it is run.
const char kMarkingUpdater[] = "#!/bin/sh\necho ran >/tmp/package-updater-ran\nexit 0\n";

std::string Package(const TempDir &dir, bool bSign, const char *pszName = "Program.bin",
                    const std::string &strUpdater = kMarkingUpdater)
{
    std::string strPkg = BuildPackage(dir, {{3, g_strKernel}, {4, g_strProgram}, {5, g_strWeb}, {8, strUpdater}},
                                      nullptr, 8, kPackagePub, pszName);
    if (bSign) {
        EXPECT_TRUE(SignTestPackage(strPkg));
    }
    return strPkg;
}

// The flash offset of slot 3 in the table.
constexpr uint64_t kFlashOffsetOfSlot3 = TestEntryField(3, offsetof(SubImageEntry, FlashOffset));

struct Refusal {
    const char *pszName;
    const char *pszUpdater;          // the board's updater
    bool bSign;
    uint64_t ullPatchAt;             // 0: unchanged after signing
    std::vector<std::string> vecCommand;
    std::vector<std::string> vecMore; // more devsim options
    const char *pszMessage;
    int iExit = 250;                  // -6
};

// Test names show the case's name, not its bytes.
void PrintTo(const Refusal &c, std::ostream *pOs)
{
    *pOs << c.pszName;
}

class SignatureRefusal : public ::testing::TestWithParam<Refusal> {};

} // namespace

// Each way in refuses with "package signature ...", -6, before anything of
// the package is extracted, run or written; the fetched package is removed.
TEST_P(SignatureRefusal, NothingOfThePackageRunsOrIsWritten)
{
    const Refusal &c = GetParam();
    TempDir dir;
    std::string strPkg = Package(dir, c.bSign);
    if (c.ullPatchAt != 0) {
        // Changed whatever it was: a signature's bytes differ from run to run.
        const char cByte = static_cast<char>(TempDir::Read(strPkg)[c.ullPatchAt] ^ 0x01);
        ASSERT_TRUE(PatchTestFile(strPkg, c.ullPatchAt, std::string(1, cByte)));
    }
    std::vector<std::string> vecMore = c.vecMore;
    if (vecMore.size() == 1 && vecMore[0] == "other-keyring") {
        std::string strId;
        std::string strError;
        ASSERT_EQ(PKG_GenerateKey(dir.File("other.key").c_str(), dir.File("other.pem").c_str(), &strId, &strError),
                  0)
            << strError;
        vecMore = {"--keyring", dir.File("other.pem")};
    }
    DevsimReport r = RunOnBoard(BoardOptions(0, c.pszUpdater), {TftpServing({{strPkg, "Program.bin"}}), vecMore},
                                c.vecCommand);
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_EQ(r.ExitCode(), c.iExit) << r.Console();

    const std::string con = r.Console();
    EXPECT_TRUE(Contains(con, c.pszMessage)) << con;
    EXPECT_FALSE(Contains(con, "update check crc failed.")) << con;
    EXPECT_FALSE(Contains(con, "Launch update cmd")) << con;
    EXPECT_FALSE(Contains(con, "Update success")) << con;
    EXPECT_FALSE(HasTmpFile(r, "/tmp/busybox")) << "the package's updater is never extracted";
    EXPECT_FALSE(HasTmpFile(r, "/tmp/package-updater-ran"));
    EXPECT_FALSE(HasTmpFile(r, "/tmp/Program.bin")) << "a refused package is removed";
    EXPECT_EQ(r.ToolCalls("nandwrite").size(), 0u);
    ExpectOnlyChanged(r, {});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SignatureRefusal,
    ::testing::Values(
        Refusal{"UnsignedUnderRequired", "update_required", false, 0, {"update", "-tftp", "127.0.0.1", "all"}, {},
                "package signature missing: an unsigned package is refused (policy required)\n"},
        Refusal{"TableByteChanged", "update_required", true, kFlashOffsetOfSlot3,
                {"update", "-tftp", "127.0.0.1", "all"}, {},
                "package header check failed: the header digest does not match the header\n", 252},
        Refusal{"ForcedUnsigned", "update_required", false, 0, {"update", "-tftp", "127.0.0.1", "all", "-force"}, {},
                "package signature missing"},
        Refusal{"CheckOnlyTampered", "update_required", true, 4096 + 1000,
                {"update", "-tftp", "127.0.0.1", "all", "-check"}, {}, "package damaged: CRC and signature both fail"},
        // The unknown-word relaunch runs the package's updater straight
        // after its own checks.
        Refusal{"RelaunchUnsigned", "update_required", false, 0, {"update", "-tftp", "127.0.0.1", "all", "-newopt"},
                {}, "package signature missing"},
        Refusal{"KeyNotInTheKeyring", "update_required", true, 0, {"update", "-tftp", "127.0.0.1", "all"},
                {"other-keyring"}, "is not in the keyring /usr/share/update/keyring.pem (policy required)\n"},
        // Under the default policy a signed package must still verify.
        Refusal{"OptionalSignedButTampered", nullptr, true, 4096 + 1000, {"update", "-tftp", "127.0.0.1", "all"}, {},
                "package damaged: CRC and signature both fail"},
        // The signature block changed: the CRC still holds.
        Refusal{"OptionalSignedSignatureChanged", nullptr, true, TestEntryField(9) + 60,
                {"update", "-tftp", "127.0.0.1", "all"}, {}, "package signature does not verify"},
        Refusal{"OptionalRelaunchTampered", nullptr, true, 300, {"update", "-tftp", "127.0.0.1", "all", "-newopt"},
                {}, "package header check failed", 252}),
    [](const ::testing::TestParamInfo<Refusal> &info) { return std::string(info.param.pszName); });

// A single image is no package: under "required" a -d run is refused before
// it fetches anything.
TEST(Signature, SingleImageRunRefusedUnderRequired)
{
    TempDir dir;
    std::string strImage = dir.Write("uImage", g_strKernel);
    DevsimReport r = RunOnBoard(BoardOptions(0, "update_required"), {TftpServing({{strImage, "uImage"}})},
                                {"update", "-d", "-tftp", "127.0.0.1", "uImage"});
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_EQ(r.ExitCode(), 250) << r.Console();
    EXPECT_TRUE(Contains(r.Console(), "package signature required: a single image carries none and is refused"))
        << r.Console();
    EXPECT_EQ(r.ToolCalls("tftp").size(), 0u);
    ExpectOnlyChanged(r, {});
}

// The signed package, handed to its own updater (which checks it once
// more), lands on flash exactly as the same
// package unsigned does under the default policy; the log names the policy
// and the key.
TEST(Signature, SignedPackageInstallsLikeTheUnsignedOne)
{
    TempDir dir;
    const std::string strUpdater = TempDir::Read(UpdaterPath());
    std::string strUnsigned = Package(dir, false, "unsigned.bin", strUpdater);
    std::string strSigned = dir.Write("Program.bin", TempDir::Read(strUnsigned));
    ASSERT_TRUE(SignTestPackage(strSigned));

    DevsimReport a = RunOnBoard(BoardOptions(0), {TftpServing({{strUnsigned, "Program.bin"}})},
                                {"update", "-tftp", "127.0.0.1", "all"});
    DevsimReport b = RunOnBoard(BoardOptions(0, "update_required"), {TftpServing({{strSigned, "Program.bin"}})},
                                {"update", "-tftp", "127.0.0.1", "all"});
    ASSERT_TRUE(a.Ok && b.Ok) << a.Error << b.Error;
    ASSERT_EQ(a.ExitCode(), 0) << a.Console();
    ASSERT_EQ(b.ExitCode(), 0) << b.Console();
    for (const char *pszDev : {"/dev/mtd4", "/dev/mtd5", "/dev/mtd6"}) {
        EXPECT_EQ(a.ReadPartition(pszDev), b.ReadPartition(pszDev)) << pszDev;
    }
    ExpectNandImage(b, "/dev/mtd4", g_strKernel);
    ExpectOnlyChanged(b, {"/dev/mtd4", "/dev/mtd5", "/dev/mtd6"});
    EXPECT_EQ(a.Root["chip"]["crc_after"].Int(), b.Root["chip"]["crc_after"].Int());

    const std::string log = b.UpdateLog();
    // Once per stage: each takes the verdict with its one read.
    size_t ulVerified = 0;
    for (size_t at = log.find("package signature verified: key "); at != std::string::npos;
         at = log.find("package signature verified: key ", at + 1)) {
        ++ulVerified;
    }
    EXPECT_EQ(ulVerified, 2u) << log;
    EXPECT_TRUE(Contains(log, "(policy required)\n")) << log;
    EXPECT_TRUE(Contains(log, "(policy optional)\n")) << log;
    EXPECT_TRUE(Contains(a.UpdateLog(), "package signature: none, the package is taken unsigned (policy optional)\n"));
}

// A device of before signatures has no keyring: under the default policy a
// signed package, and the package's updater it is handed to, install it as
// an unsigned one, so that signing packages breaks no device in the field.
TEST(Signature, DeviceWithoutKeyringTakesASignedPackageUnderOptional)
{
    TempDir dir;
    std::string strPkg = Package(dir, true, "Program.bin", TempDir::Read(UpdaterPath()));
    DevsimReport r = RunOnBoard(BoardOptions(0), {TftpServing({{strPkg, "Program.bin"}}), {"--no-keyring"}},
                                {"update", "-tftp", "127.0.0.1", "all"});
    ASSERT_TRUE(r.Ok) << r.Error;
    ASSERT_EQ(r.ExitCode(), 0) << r.Console();
    ExpectNandImage(r, "/dev/mtd5", g_strProgram);
    EXPECT_TRUE(Contains(r.UpdateLog(), "package signature not checked: no keyring /usr/share/update/keyring.pem, "
                                        "the package of key "))
        << r.UpdateLog();
}

namespace {

// The test key's identifier, as the log and the revocation list name it.
std::string TestKeyId()
{
    Keyring stRing;
    Failure stWhy = {};
    EXPECT_EQ(package::LoadKeyring(UPDATE_TEST_KEYRING, &stRing, &stWhy), 0) << stWhy.szText;
    char szId[PACKAGE_KEY_ID_TEXT_SIZE];
    package::KeyIdText(stRing.aucId[0], szId);
    return szId;
}

// Board 3 (NOR, slave board): kernel slot 3, program 4, web 5, the slave's
// images 11 to 13, so its table has 14 entries and no room in the header.
std::vector<SubImage> Board3Images()
{
    return {{3, PatternText(30000, 21), 0x270000}, {4, PatternText(40000, 22), 0x570000},
            {13, PatternText(20000, 23), 0x1a00000}};
}

} // namespace

// A key that leaked is refused by the revocation list beside the keyring,
// under "optional" and "required" alike, before anything is run or written.
TEST(Signature, RevokedKeyIsRefused)
{
    TempDir dir;
    const std::string strPkg = Package(dir, true);
    const std::string strRevoked = dir.Write("revoked", "# the build host's key\n" + TestKeyId() + "\n");
    for (const char *pszUpdater : {static_cast<const char *>(nullptr), "update_required"}) {
        SCOPED_TRACE(pszUpdater != nullptr ? pszUpdater : "update");
        DevsimReport r = RunOnBoard(BoardOptions(0, pszUpdater),
                                    {TftpServing({{strPkg, "Program.bin"}}), {"--revoked-keys", strRevoked}},
                                    {"update", "-tftp", "127.0.0.1", "all"});
        ASSERT_TRUE(r.Ok) << r.Error;
        EXPECT_EQ(r.ExitCode(), 250) << r.Console();
        EXPECT_TRUE(Contains(r.Console(), "package signature key " + TestKeyId() + " is revoked")) << r.Console();
        EXPECT_FALSE(HasTmpFile(r, "/tmp/package-updater-ran"));
        ExpectOnlyChanged(r, {});
    }
}

// The version floor beside the keyring: under "required" a package below it
// is refused with -2, forced or not, also on the way to the package's own
// updater; one at the floor is taken.
TEST(Signature, VersionFloorHoldsAlsoWhenForced)
{
    TempDir dir;
    const std::string strPkg = Package(dir, true);  // kPackagePub, RXT20P02
    struct Case {
        const char *pszFloor;
        std::vector<std::string> vecCommand;
        int iExit;
    } const astCases[] = {
        {"RXT20P03\n", {"update", "-tftp", "127.0.0.1", "all", "-check"}, 254},
        {"RXT20P03\n", {"update", "-tftp", "127.0.0.1", "all", "-check", "-force"}, 254},
        {"RXT20P03", {"update", "-tftp", "127.0.0.1", "all", "-newopt"}, 254},
        {"RXT20P02\n", {"update", "-tftp", "127.0.0.1", "all", "-check", "-force"}, 0},
        {"not a version\n", {"update", "-tftp", "127.0.0.1", "all", "-check"}, 254},
    };
    for (const Case &c : astCases) {
        SCOPED_TRACE(std::string(c.pszFloor) + " " + c.vecCommand.back());
        const std::string strFloor = dir.Write("floor", c.pszFloor);
        DevsimReport r = RunOnBoard(BoardOptions(0, "update_required"),
                                    {TftpServing({{strPkg, "Program.bin"}}), {"--version-floor", strFloor}},
                                    c.vecCommand);
        ASSERT_TRUE(r.Ok) << r.Error;
        EXPECT_EQ(r.ExitCode(), c.iExit) << r.Console();
        if (c.iExit != 0) {
            EXPECT_TRUE(Contains(r.Console(), "version floor")) << r.Console();
            EXPECT_FALSE(Contains(r.Console(), "Launch update cmd")) << r.Console();
            EXPECT_FALSE(HasTmpFile(r, "/tmp/package-updater-ran"));
        }
        ExpectOnlyChanged(r, {});
    }
}

// An updater of before signatures and header digests (the policy "off"
// reads neither) installs a signed package, signature in the header or in
// the trailer, exactly as the same package unsigned: same partitions, same
// chip.
TEST(Signature, UpdaterOfBeforeSignaturesInstallsEverySignedPlacement)
{
    struct Case {
        const char *pszName;
        int iBoard;
        const char *pszUpdater;
        std::vector<SubImage> vecImages;
    } const astCases[] = {
        {"header, board 0", 0, "update_off", {{3, g_strKernel}, {4, g_strProgram}, {5, g_strWeb}}},
        {"trailer, board 3", 3, "update_board3_off", Board3Images()},
    };
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.pszName);
        TempDir dir;
        PkgSpec stPkg = MakeTestPackageSpec(kPackagePub, kBoardType);
        stPkg.strInnerVersion = kPackageInner;
        stPkg.bHeaderDigest = false;
        for (const SubImage &s : c.vecImages) {
            AddTestImage(&stPkg, s.ulSlot, s.strData, s.ulFlashOffset);
        }
        const std::string strBare = dir.File("bare.bin");
        ASSERT_TRUE(BuildTestPackage(strBare, stPkg));
        const std::string strSigned = dir.Write("Program.bin", TempDir::Read(strBare));
        ASSERT_TRUE(SignTestPackage(strSigned));
        SignCheck stSign;
        {
            UniqueFd fd(open(strSigned.c_str(), O_RDONLY | O_CLOEXEC));
            package::CheckSignatureFd(fd.get(), UPDATE_TEST_KEYRING, false, &stSign);
        }
        ASSERT_EQ(stSign.iVerdict, SIGN_VERIFIED);
        ASSERT_EQ(stSign.iPlace, c.iBoard == 0 ? SIGN_PLACE_HEADER : SIGN_PLACE_TRAILER);

        DevsimReport a = RunOnBoard(BoardOptions(c.iBoard, c.pszUpdater), {TftpServing({{strBare, "Program.bin"}})},
                                    {"update", "-tftp", "127.0.0.1", "all"});
        DevsimReport b = RunOnBoard(BoardOptions(c.iBoard, c.pszUpdater), {TftpServing({{strSigned, "Program.bin"}})},
                                    {"update", "-tftp", "127.0.0.1", "all"});
        ASSERT_TRUE(a.Ok && b.Ok) << a.Error << b.Error;
        ASSERT_EQ(a.ExitCode(), 0) << a.Console();
        ASSERT_EQ(b.ExitCode(), 0) << b.Console();
        EXPECT_TRUE(a.Root["chip"]["changed"].True());
        EXPECT_EQ(a.Root["chip"]["crc_after"].Int(), b.Root["chip"]["crc_after"].Int());
        EXPECT_TRUE(a.ReadChip() == b.ReadChip());
    }
}

// One bit of the header or the table of an unsigned package with a header
// digest, on the default updater: refused with -4 before anything is
// written, also when forced; in the header (board 0) and in the trailer's
// digest (board 3, whose table reaches past 4096).
TEST(Signature, ChangedHeaderOfAnUnsignedPackageIsRefused)
{
    struct Case {
        const char *pszName;
        int iBoard;
        const char *pszUpdater;
        uint64_t ullAt;
        bool bForce;
    } const astCases[] = {
        {"kernel length", 0, nullptr, TestEntryField(3, offsetof(SubImageEntry, FileLength)) + 1, false},
        {"program offset, forced", 0, nullptr, TestEntryField(4, offsetof(SubImageEntry, FileOffset)), true},
        {"the public version", 0, nullptr, 20, false},
        {"slave program length, past 4096", 3, "update_board3",
         TestEntryField(13, offsetof(SubImageEntry, FileLength)), true},
    };
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.pszName);
        TempDir dir;
        const std::string strPkg =
            c.iBoard == 0 ? BuildPackage(dir, {{3, g_strKernel}, {4, g_strProgram}, {5, g_strWeb}})
                          : BuildPackage(dir, Board3Images());
        const std::string strBytes = TempDir::Read(strPkg);
        ASSERT_TRUE(PatchTestFile(strPkg, c.ullAt, std::string(1, static_cast<char>(strBytes[c.ullAt] ^ 0x10))));
        std::vector<std::string> vecCommand = {"update", "-tftp", "127.0.0.1", "all"};
        if (c.bForce) {
            vecCommand.push_back("-force");
        }
        DevsimReport r = RunOnBoard(BoardOptions(c.iBoard, c.pszUpdater), {TftpServing({{strPkg, "Program.bin"}})},
                                    vecCommand);
        ASSERT_TRUE(r.Ok) << r.Error;
        EXPECT_EQ(r.ExitCode(), 252) << r.Console();
        EXPECT_TRUE(Contains(r.Console(), "package header check failed: ")) << r.Console();
        EXPECT_FALSE(Contains(r.Console(), "Update success")) << r.Console();
        EXPECT_FALSE(r.Root["chip"]["changed"].True());
        ExpectOnlyChanged(r, {});
    }
}

// A board whose table leaves no room in the header (board 3, 14 entries)
// runs "required": its packages are signed in their trailer, installed when
// they verify, and refused unsigned, before anything is written.
TEST(Signature, TrailerSignedPackageInstallsUnderRequiredOnBoard3)
{
    TempDir dir;
    const std::string strUnsigned = BuildPackage(dir, Board3Images(), nullptr, 8, kPackagePub, "unsigned.bin");
    const std::string strSigned = dir.Write("Program.bin", TempDir::Read(strUnsigned));
    ASSERT_TRUE(SignTestPackage(strSigned));
    DevsimReport r = RunOnBoard(BoardOptions(3, "update_board3_required"), {TftpServing({{strSigned, "Program.bin"}})},
                                {"update", "-tftp", "127.0.0.1", "all"});
    ASSERT_TRUE(r.Ok) << r.Error;
    ASSERT_EQ(r.ExitCode(), 0) << r.Console();
    EXPECT_TRUE(Contains(r.UpdateLog(), "package signature verified: key " + TestKeyId() + " (policy required)\n"))
        << r.UpdateLog();
    EXPECT_TRUE(r.Root["chip"]["changed"].True());

    DevsimReport u = RunOnBoard(BoardOptions(3, "update_board3_required"),
                                {TftpServing({{strUnsigned, "Program.bin"}})}, {"update", "-tftp", "127.0.0.1", "all"});
    ASSERT_TRUE(u.Ok) << u.Error;
    EXPECT_EQ(u.ExitCode(), 250) << u.Console();
    EXPECT_TRUE(Contains(u.Console(), "package signature missing")) << u.Console();
    ExpectOnlyChanged(u, {});
}
