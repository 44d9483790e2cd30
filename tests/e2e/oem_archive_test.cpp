// The OEM customisation archive as outside input, on the simulated board:
// hostile archives are refused before anything of them is unpacked and
// their package installs nothing; members outside the bundle's directory and
// links put beforehand at the work files' names change nothing but what a
// sound archive would.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "install_fixture.h"
#include "support/test_zip.h"

using namespace install_e2e;

namespace {

struct OemRun {
    DevsimReport r;
    std::string strPackage;  // the package's bytes as served
};

// Board 0's "all" group with the archive in slot 10, fetched by tftp.
OemRun RunWithArchive(const std::string &strZip, const std::vector<std::string> &vecMore = {})
{
    TempDir dir;
    std::vector<SubImage> vecImages = Board0Images().All();
    vecImages.push_back({10, strZip});
    std::string strPkg = BuildPackage(dir, vecImages);
    OemRun run;
    run.strPackage = TempDir::Read(strPkg);
    run.r = RunOnBoard(BoardOptions(0), {TftpServing({{strPkg, "Program.bin"}}), vecMore},
                       {"update", "-tftp", "127.0.0.1", "all"});
    return run;
}

// What a device tool was handed, as the sandbox saved it, by the file's path.
std::string SavedFile(const DevsimReport &r, const std::string &strTool, const std::string &strPath)
{
    for (const Json *t : r.ToolCalls(strTool)) {
        const Json &argv = (*t)["argv"];
        if (argv[argv.Size() - (strTool == "loadtools" ? 2 : 1)].Str() == strPath) {
            std::vector<unsigned char> saved = ReadFileBytes(r.StateDir + "/root" + (*t)["saved"].Str());
            return std::string(saved.begin(), saved.end());
        }
    }
    return "(not handed over)";
}

// Nothing of the archive lies in /tmp but the OEM directory, and the
// private unpacking directory is gone.
void ExpectNothingPlanted(const DevsimReport &r)
{
    for (const Json &f : r.Root["tmp_files"].Items()) {
        const std::string strPath = f["path"].Str();
        EXPECT_FALSE(strPath.rfind("/tmp/custom.", 0) == 0 && strPath != "/tmp/custom.zip") << strPath;
        EXPECT_NE(strPath, "/tmp/reboot");
        EXPECT_NE(strPath, "/tmp/x");
        EXPECT_NE(strPath, "/tmp/res_compress.tar.gz");
        EXPECT_NE(f["type"].Str(), "link") << strPath;
    }
    EXPECT_FALSE(Contains(r.Console(), "replace ")) << "unzip asked a question";
}

struct HostileCase {
    const char *pszName;
    std::vector<ZipMember> vecMembers;
    std::string strRefusal;  // the console's report
};

void PrintTo(const HostileCase &c, std::ostream *os)
{
    *os << c.pszName;
}

ZipMember WithExtra(ZipMember stMember, const std::string &strExtra)
{
    stMember.strExtra = strExtra;
    return stMember;
}

// A deflated member that unpacks to far more than its headers say: unzip
// writes all of it.
ZipMember Understated()
{
    ZipMember stMember("oem/res.bin", std::string(4 << 20, '\0'));
    stMember.bDeflate = true;
    stMember.ulSizeSaid = 100;
    return stMember;
}

const HostileCase kHostile[] = {
    {"link at the packed resource name",
     {ZipDir("oem/"), {"oem/res.zip", "r"}, {"res_compress.tar.gz", "/tmp/Program.bin", 0120777}},
     "member res_compress.tar.gz is a symbolic link."},
    {"link at the configuration name",
     {{"oem/cfginfo.txt", "c"}, {"cfginfo.txt", "/tmp/Program.bin", 0120777}},
     "member cfginfo.txt is a symbolic link."},
    {"absolute name", {{"oem/cfginfo.txt", "c"}, {"/tmp/reboot", "#!/bin/sh\n", 0100755}},
     "member /tmp/reboot has an absolute name."},
    {"name with ..", {{"oem/cfginfo.txt", "c"}, {"../x", "x"}}, "member ../x has a .. component."},
    // Names unzip would write otherwise than the headers have them: it
    // drops the 0xff and this one would become oem/../x.
    {"a byte unzip drops", {{"oem/cfginfo.txt", "c"}, {"oem/.\xff./x", "x"}},
     "member oem/.\\xff./x has a name the unpacking tool would change."},
    {"a Unicode path field", {WithExtra({"oem/cfginfo.txt", "c"}, ZipUnicodePathField("../x"))},
     "member oem/cfginfo.txt carries a Unicode path field."},
    {"an ASi link field", {WithExtra({"oem/cfginfo.txt", "c"}, ZipAsiUnixField(0120777, "/tmp/Program.bin"))},
     "member oem/cfginfo.txt carries an ASi Unix field."},
    {"a member twice", {{"oem/cfginfo.txt", "OEM_CFG=0\n"}, {"oem/cfginfo.txt", "OEM_CFG=1\n"}},
     "member oem/cfginfo.txt is in the archive twice."},
    {"a file under a directory name", {{"oem/cfginfo.txt", "c"}, {"oem/res/", "r"}},
     "member oem/res/ is a file under a directory name."},
    {"more data than its headers say", {{"oem/cfginfo.txt", "c"}, Understated()},
     "member oem/res.bin unpacks to another size than its header says."},
};

class HostileArchive : public ::testing::TestWithParam<HostileCase> {};

// Refused whole before any flash is erased: the run fails, the package is
// as it came, every partition as it was.
TEST_P(HostileArchive, InstallsNothing)
{
    const HostileCase &c = GetParam();
    OemRun run = RunWithArchive(MakeTestZip(c.vecMembers));
    const DevsimReport &r = run.r;
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_NE(r.ExitCode(), 0);
    const std::string strConsole = r.Console();
    EXPECT_TRUE(Contains(strConsole, "custom archive /tmp/custom.zip refused: " + c.strRefusal + "\n")) << strConsole;
    EXPECT_TRUE(Contains(strConsole, "update All.bin failed! ulRet=-1\n")) << strConsole;
    EXPECT_FALSE(Contains(strConsole, "Update success")) << strConsole;
    ExpectOnlyChanged(r, {});
    std::string strLeft;
    ASSERT_TRUE(r.ReadDeviceFile("/tmp/Program.bin", strLeft));
    EXPECT_TRUE(strLeft == run.strPackage) << "the package changed";
    EXPECT_TRUE(r.ToolCalls("loadtools").empty());
    EXPECT_TRUE(r.ToolCalls("flash_tool").empty());
    EXPECT_TRUE(r.Root["update_record"].IsNull());
    ExpectNothingPlanted(r);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileArchive, ::testing::ValuesIn(kHostile),
                         [](const ::testing::TestParamInfo<HostileCase> &info) {
                             return "case" + std::to_string(info.index);
                         });

// A top-level member (an executable "reboot" where the device looks for
// one) and a member named like the package: none reaches /tmp, unzip asks
// nothing, the bundle loads as it would without them.
TEST(OemArchive, StrayMembersStayContained)
{
    OemRun run = RunWithArchive(MakeTestZip({{"reboot", "#!/bin/sh\necho planted\n", 0100755},
                                             {"Program.bin", "not the package"},
                                             {"oem/cfginfo.txt", "OEM_CFG=1\n"}}));
    const DevsimReport &r = run.r;
    ASSERT_TRUE(r.Ok) << r.Error;
    ASSERT_EQ(r.ExitCode(), 0) << r.Console();
    EXPECT_TRUE(Contains(r.Console(), "Update success. System reboot now...")) << r.Console();
    ExpectBoard0AllWritten(r, Board0Images());
    EXPECT_EQ(SavedFile(r, "loadtools", "/tmp/oem/cfginfo.txt"), "OEM_CFG=1\n");
    EXPECT_TRUE(Contains(r.UpdateLog(), "custom archive member reboot lies outside oem, not used.\n"));
    ExpectNothingPlanted(r);
}

// An archive that would unpack to more than /tmp has free is not unpacked:
// the install goes on without its resources, as after any archive that
// cannot be unpacked, and /tmp keeps its room.
TEST(OemArchive, ArchiveLargerThanTheRoomInTmpIsNotUnpacked)
{
    ZipMember stZeros("oem/res.bin", std::string(20 << 20, '\0'));
    stZeros.bDeflate = true;
    OemRun run = RunWithArchive(MakeTestZip({{"oem/cfginfo.txt", "OEM_CFG=1\n"}, stZeros}),
                                {"--tmp-size", std::to_string(12 << 20)});
    const DevsimReport &r = run.r;
    ASSERT_TRUE(r.Ok) << r.Error;
    ASSERT_EQ(r.ExitCode(), 0) << r.Console();
    EXPECT_TRUE(Contains(r.Console(), "Update success. System reboot now...")) << r.Console();
    ExpectBoard0AllWritten(r, Board0Images());
    EXPECT_TRUE(Contains(r.UpdateLog(), "custom archive /tmp/custom.zip cannot be unpacked: it unpacks "
                                        "to more than "))
        << r.UpdateLog();
    EXPECT_TRUE(r.ToolCalls("loadtools").empty());
    EXPECT_FALSE(Contains(r.UpdateLog(), "unzip -o ")) << "unzip never ran";
    ExpectNothingPlanted(r);
}

// The real tar packs the resources into a /tmp that has no room left for
// them: its failure leaves the flash tool nothing, and the install goes on
// as after any resource that cannot be loaded.
TEST(OemArchive, ResourcesTarCouldNotPackAreNotFlashed)
{
    const size_t ulRes = 3 << 20;
    const std::string strZip =
        MakeTestZip({{"oem/cfginfo.txt", "OEM_CFG=1\n"}, {"oem/res.zip", RandomText(ulRes, 5)}});
    // What /tmp holds when the archive is unpacked: the package (the board's
    // images and the archive), the archive extracted, two copies of the
    // updater and small files. Then room for the unpacked resources and 1.5
    // MiB more, less than tar's packed copy of them needs.
    const size_t ulUpdater = TempDir::Read(UpdaterPath()).size();
    const size_t ulUsed = 900000 + 2 * strZip.size() + 2 * ulUpdater + 600000;
    OemRun run = RunWithArchive(strZip, {"--tmp-size", std::to_string(ulUsed + ulRes + (3 << 19))});
    const DevsimReport &r = run.r;
    ASSERT_TRUE(r.Ok) << r.Error;
    ASSERT_EQ(r.ExitCode(), 0) << r.Console();
    ExpectBoard0AllWritten(r, Board0Images());
    EXPECT_EQ(SavedFile(r, "loadtools", "/tmp/oem/cfginfo.txt"), "OEM_CFG=1\n");
    EXPECT_TRUE(Contains(r.UpdateLog(), "tar of res.zip failed: ")) << r.UpdateLog();
    EXPECT_TRUE(Contains(r.UpdateLog(), "UPDATE_LoadLogoFile res.zip failed.\n")) << r.UpdateLog();
    EXPECT_EQ(SavedFile(r, "flash_tool", "/tmp/res_compress.tar.gz"), "(not handed over)");
    ExpectNothingPlanted(r);
}

// Links put at every name the bundle and the language step make in /tmp,
// all to the package, and the OEM directory linked elsewhere: each is
// replaced, none written through, and the device gets exactly what a clean
// /tmp gives.
TEST(OemArchive, PlantedLinksAreNotFollowed)
{
    TempDir dir;
    std::string strDevcap = dir.Write("devcap.xml",
                                      "<DevCap><ACustomCfg SupportLanguage=\"3\"/><CurLanguage>1</CurLanguage></DevCap>\n");
    const std::string strLogo = PatternText(3000, 44);
    const std::string strRes = PatternText(5000, 45);
    OemRun run = RunWithArchive(
        MakeTestZip({ZipDir("oem/"),
                     {"oem/manuinfo.txt", "VENDOR:acme\n"},
                     {"oem/cfginfo.txt", "OEM_CFG=1\n"},
                     {"oem/bootlogo_non.gz", strLogo},
                     {"oem/res.zip", strRes}}),
        {"--put", strDevcap + ":/var/devcap/devcap.xml", "--setup",
         "mkdir /tmp/elsewhere && ln -s /tmp/elsewhere /tmp/oem && "
         "for f in cfginfo.txt custom.zip bootlogo_non.gz res_compress.tar.gz; do ln -s /tmp/Program.bin /tmp/$f; done"});
    const DevsimReport &r = run.r;
    ASSERT_TRUE(r.Ok) << r.Error;
    ASSERT_EQ(r.ExitCode(), 0) << r.Console();
    ExpectBoard0AllWritten(r, Board0Images());

    EXPECT_EQ(SavedFile(r, "loadtools", "/tmp/cfginfo.txt"),
              "@@\r\nE_CONFIG_VER:1.00\r\nDEFAULT_LANGUAGE:EN\r\nSUPPORT_LANGUAGE:3\r\n$$\r\n");
    EXPECT_EQ(SavedFile(r, "loadtools", "/tmp/oem/manuinfoTmp.txt"), "VENDOR:acme\n");
    EXPECT_EQ(SavedFile(r, "loadtools", "/tmp/oem/cfginfo.txt"), "OEM_CFG=1\n");
    EXPECT_TRUE(SavedFile(r, "flash_tool", "/tmp/bootlogo_non.gz") == strLogo);
    EXPECT_EQ(SavedFile(r, "flash_tool", "/tmp/res_compress.tar.gz").compare(0, 2, "\x1f\x8b"), 0)
        << "not a gzip file";
    for (const Json &f : r.Root["tmp_files"].Items()) {
        const std::string strPath = f["path"].Str();
        EXPECT_NE(f["type"].Str(), "link") << strPath;
        EXPECT_NE(strPath.rfind("/tmp/elsewhere/", 0), 0u) << strPath;
    }
    EXPECT_TRUE(HasTmpFile(r, "/tmp/res_compress.tar.gz"));
}

}  // namespace
