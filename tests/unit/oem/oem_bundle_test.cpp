#include "oem/oem_bundle.h"

#include "base/report.h"
#include "support/test_zip.h"

#include "oem_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using oemtest::FakeTools;
using oemtest::Shell;
using oemtest::ScratchDir;
using oemtest::PutFile;

namespace {

// Left unquoted, this name would open a quoted string, end the command at the semicolon and run a
// substitution.
const char kHostile[] = "a'b;$(x).txt";

// Fixed names stand as the commands have always read; every outside value
// that needs it becomes one quoted word.
TEST(OemCommands, EveryOutsideValueIsOneQuotedWord)
{
    char cmd[OEM_CMD_SIZE];
    ASSERT_EQ(oem::BuildUnpackCmd(cmd, sizeof(cmd), "/tmp/custom.zip", "/tmp/custom.AbC123"), 0);
    EXPECT_STREQ(cmd, "unzip -o /tmp/custom.zip -d /tmp/custom.AbC123 </dev/null");
    ASSERT_EQ(oem::BuildUnpackCmd(cmd, sizeof(cmd), kHostile, "/t"), 0);
    EXPECT_STREQ(cmd, "unzip -o 'a'\\''b;$(x).txt' -d /t </dev/null");

    ASSERT_EQ(oem::BuildLoadToolsCmd(cmd, sizeof(cmd), "/tmp/oem/manuinfoTmp.txt", LOADTOOLS_MANUINFO), 0);
    EXPECT_STREQ(cmd, "loadtools /tmp/oem/manuinfoTmp.txt ManuInfo");
    ASSERT_EQ(oem::BuildLoadToolsCmd(cmd, sizeof(cmd), kHostile, LOADTOOLS_CFGINFO), 0);
    EXPECT_STREQ(cmd, "loadtools 'a'\\''b;$(x).txt' CfgInfo");

    ASSERT_EQ(oem::BuildPackResCmd(cmd, sizeof(cmd), "/tmp/oem", "/tmp", "res_compress.tar.gz",
                                   kHostile),
              0);
    EXPECT_STREQ(cmd, "cd /tmp/oem && tar zcvf /tmp/res_compress.tar.gz 'a'\\''b;$(x).txt'");

    ASSERT_EQ(oem::BuildFlashToolCmd(cmd, sizeof(cmd), "/tmp", kHostile), 0);
    EXPECT_STREQ(cmd, "flash_tool w '/tmp/a'\\''b;$(x).txt'");
}

TEST(OemCommands, CommandThatWouldBeCutIsRefusedEmpty)
{
    // As long as the whole buffer, so the name alone cannot fit, whatever command words surround
    // it.
    const std::string longName(OEM_CMD_SIZE, 'n');
    char cmd[OEM_CMD_SIZE];
    EXPECT_EQ(oem::BuildUnpackCmd(cmd, sizeof(cmd), longName.c_str(), "/tmp"), -1);
    // An emptied buffer matters because a command cut in the middle could name a different file if
    // a caller ran it regardless of the status.
    EXPECT_STREQ(cmd, "");
    EXPECT_EQ(oem::BuildLoadToolsCmd(cmd, sizeof(cmd), longName.c_str(), LOADTOOLS_CFGINFO), -1);
    EXPECT_STREQ(cmd, "");
    EXPECT_EQ(oem::BuildPackResCmd(cmd, sizeof(cmd), "/tmp/oem", "/tmp", "r.tgz",
                                   longName.c_str()),
              -1);
    EXPECT_STREQ(cmd, "");
    EXPECT_EQ(oem::BuildFlashToolCmd(cmd, sizeof(cmd), "/tmp", longName.c_str()), -1);
    EXPECT_STREQ(cmd, "");
}

// One OEM bundle handled in a scratch tree: work dir W, OEM dir W/oem, the
// archive built with zip from a staging tree, the device tools faked.
class OemBundle : public ::testing::Test {
protected:
    // The OEM directory is only named here, not created; the full bundle run has to make it, and
    // tests that call a single loader make it themselves.
    OemBundle()
        : m_tools(m_dir), m_work(m_dir.mkdirs("work")), m_oem(m_work + "/oem"),
          m_nvram(m_dir.path("nvram")), m_paths{m_work.c_str(), m_oem.c_str(), m_nvram.c_str()}
    {
        PutFile(m_nvram, "MAC_ADDRESS=00:11:22:33:44:55\n");
        // An ASSERT cannot be used in a constructor because it returns a value-less statement, so
        // a log that fails to open is recorded with EXPECT.
        EXPECT_EQ(report::OpenLog(m_dir.path("update.log").c_str()), 0);
    }
    ~OemBundle() override { report::CloseLog(); }

    // The messages of the update log, each record less its stamp.
    std::vector<std::string> LogMessages() const
    {
        std::vector<std::string> messages;
        std::string text = ReadFile(m_dir.path("update.log"));
        size_t pos = 0;
        // A record such as "[update 5]tar file x failed." yields "tar file x failed.". The search
        // resumes at the line end, so lines that do not carry a stamp are passed over. If the last
        // record has no line end, the rest of the text is taken and the loop stops.
        while ((pos = text.find("[update ", pos)) != std::string::npos) {
            size_t begin = text.find(']', pos) + 1;
            size_t end = text.find('\n', begin);
            messages.push_back(text.substr(begin, end - begin));
            pos = end;
        }
        return messages;
    }

    // Builds an archive from member name -> content, with the members'
    // parent directories made as needed.
    std::string MakeArchive(const std::vector<std::pair<std::string, std::string>> &members,
                            const std::string &archiveName = "custom.zip")
    {
        // The staging tree is shared by all calls in a test, but only the members listed in this
        // call are passed to zip, so older files there do not get in.
        std::string stage = m_dir.mkdirs("stage");
        std::string args;
        for (const auto &m : members) {
            std::string p = stage + "/" + m.first;
            EXPECT_EQ(Shell("mkdir -p \"$(dirname " + ShellWord(p) + ")\""), 0);
            PutFile(p, m.second);
            args += " " + ShellWord(m.first);
        }
        std::string archive = m_dir.path(archiveName);
        // Running zip inside the staging tree keeps the member names relative. Directories are not
        // listed, so the archive gets no entry of its own for oem.
        EXPECT_EQ(Shell("cd " + ShellWord(stage) + " && zip -q " + ShellWord(archive) + args), 0);
        return archive;
    }

    // What the work directory holds, by name.
    std::vector<std::string> WorkEntries() const
    {
        // The -A switch also shows hidden names, so a forgotten temporary directory cannot go
        // unnoticed. ls sorts its output, which lets tests compare against a list in fixed order;
        // an empty directory gives an empty list.
        std::vector<std::string> names;
        std::istringstream in(oemtest::ShellOutput("ls -A " + ShellWord(m_work)));
        std::string name;
        while (std::getline(in, name)) {
            names.push_back(name);
        }
        return names;
    }

    // The order of these members matters: the tools and paths are built from m_dir, and m_oem from
    // m_work.
    ScratchDir m_dir;
    FakeTools m_tools;
    std::string m_work;
    std::string m_oem;
    std::string m_nvram;
    // Holds bare pointers into the three strings above, so those must be initialised first and
    // must not be changed while a test runs.
    OemPaths m_paths;
};

TEST_F(OemBundle, FullBundleLoadsEveryResourceFromItsPlace)
{
    std::string archive = MakeArchive({
        {"oem/manuinfo.txt", "VENDOR:acme\nMAC_ADDRESS:ff\n"},
        {"oem/cfginfo.txt", "@@\r\n$$\r\n"},
        {"oem/bootlogo_non.gz", "logo-bytes"},
        {"oem/res.zip", "resource-bytes"},
    });
    // The logo tool shows which file it was handed, to prove it is the moved one.
    m_tools.Install("flash_tool", "[ -f \"$2\" ] && echo present >> " + ShellWord(m_dir.path("seen")));

    ASSERT_EQ(UPDATE_LoadCustomAt(&m_paths, archive.c_str()), 0);

    // The order is part of the contract: manufacturer information, configuration, logo, then
    // resources. The first is loaded from the merged file, not from the one in the archive.
    std::vector<std::string> expected = {
        "loadtools\t" + m_oem + "/manuinfoTmp.txt\tManuInfo",
        "loadtools\t" + m_oem + "/cfginfo.txt\tCfgInfo",
        "flash_tool\tw\t" + m_work + "/bootlogo_non.gz",
        "flash_tool\tw\t" + m_work + "/res_compress.tar.gz",
    };
    EXPECT_EQ(m_tools.Calls(), expected);
    // One line comes from the logo and one from the packed resources, so both files were in place
    // when the tool ran.
    EXPECT_EQ(ReadFile(m_dir.path("seen")), "present\npresent\n");

    EXPECT_EQ(ReadFile(m_oem + "/manuinfoTmp.txt"), "VENDOR:acme\nMAC_ADDRESS=00:11:22:33:44:55\n");
    EXPECT_EQ(ReadFile(m_work + "/bootlogo_non.gz"), "logo-bytes");
    // The logo is moved out of the OEM directory, whereas the resource file is packed from there
    // and stays.
    EXPECT_FALSE(Exists(m_oem + "/bootlogo_non.gz"));
    EXPECT_TRUE(Exists(m_oem + "/res.zip"));
    // The resource archive holds the one file under its plain name.
    std::string listing = m_dir.path("listing");
    ASSERT_EQ(Shell("tar tzf " + ShellWord(m_work + "/res_compress.tar.gz") + " > " + ShellWord(listing)), 0);
    EXPECT_EQ(ReadFile(listing), "res.zip\n");
}

TEST_F(OemBundle, OnlyConfigurationRunsOneLoader)
{
    std::string archive = MakeArchive({{"oem/cfginfo.txt", "@@\r\n$$\r\n"}});
    ASSERT_EQ(UPDATE_LoadCustomAt(&m_paths, archive.c_str()), 0);
    EXPECT_EQ(m_tools.Calls(),
              std::vector<std::string>{"loadtools\t" + m_oem + "/cfginfo.txt\tCfgInfo"});
}

TEST_F(OemBundle, ArchiveWithoutOemDirectoryRunsNoTool)
{
    // Both members carry names the loaders know, but outside oem, so they must not be picked up.
    // The call still counts as a success.
    std::string archive = MakeArchive({{"other/cfginfo.txt", "x"}, {"manuinfo.txt", "y"}});
    ASSERT_EQ(UPDATE_LoadCustomAt(&m_paths, archive.c_str()), 0);
    EXPECT_TRUE(m_tools.Calls().empty());
}

TEST_F(OemBundle, CorruptArchiveReturnsTheUnpackStatus)
{
    // No zip archive at all: nothing is unpacked.
    std::string archive = m_dir.path("custom.zip");
    PutFile(archive, "PK\x03\x04 this is not a zip archive");
    // Refusing a file that is no zip archive gives -1, without unzip being run; the damaged
    // archive further down returns the positive status of unzip instead.
    EXPECT_EQ(UPDATE_LoadCustomAt(&m_paths, archive.c_str()), -1);
    EXPECT_EQ(LogMessages(),
              (std::vector<std::string>{"custom archive " + archive +
                                            " cannot be unpacked: it is not a zip archive.",
                                        "tar file " + archive + " failed."}));

    // A sound directory over damaged data: unzip fails and says so.
    std::string zip = MakeTestZip({{"oem/cfginfo.txt", "config"}});
    // Flips the lowest bit of the first content byte, turning "config" into "bonfig", so the
    // stored checksum no longer fits. The search cannot hit the member name, which contains
    // "cfginfo" but not "config".
    zip[zip.find("config")] ^= 1;
    PutFile(archive, zip);
    int iRet = UPDATE_LoadCustomAt(&m_paths, archive.c_str());
    EXPECT_GT(iRet, 0);
    std::vector<std::string> log = LogMessages();
    // Guards the index below, since size() - 2 would wrap round on a shorter list.
    ASSERT_GE(log.size(), 2u);
    const std::string &unpack = log[log.size() - 2];
    EXPECT_EQ(unpack.rfind("unzip -o ", 0), 0u) << unpack;
    // Only the two ends of the record are compared, because the private directory in the middle
    // has a changing name; 13 is the length of the expected ending.
    EXPECT_EQ(unpack.substr(unpack.size() - 13), " </dev/null .") << unpack;
    EXPECT_EQ(log.back(), "tar file " + archive + " failed.");

    EXPECT_NE(UPDATE_LoadCustomAt(&m_paths, m_dir.path("missing.zip").c_str()), 0);
    EXPECT_TRUE(m_tools.Calls().empty());
    EXPECT_FALSE(Exists(m_oem + "/cfginfo.txt"));
    // Neither the private directory nor an oem directory may remain after a failed unpack.
    EXPECT_EQ(WorkEntries(), std::vector<std::string>{});
}

// Archives that would reach outside their directory: refused before
// anything of them is unpacked, nothing loaded, nothing planted, and the
// file a member names untouched.
TEST_F(OemBundle, HostileArchivesAreRefusedWhole)
{
    const std::string victim = m_dir.path("Program.bin");
    const std::string planted = m_dir.path("planted");
    // The octal modes are Unix file types: 0120777 is a symbolic link, whose content is its
    // target, 0100755 an executable plain file and 020644 a character device. The archive is
    // unpacked in a directory directly under the work directory, so "../../planted" would climb
    // past both and land exactly on the planted path.
    const struct {
        const char *pszName;
        ZipMember stMember;
    } cases[] = {
        {"link at the packed resource name", {"res_compress.tar.gz", victim, 0120777}},
        {"link at the configuration name", {"cfginfo.txt", victim, 0120777}},
        {"link inside oem", {"oem/res.zip", victim, 0120777}},
        {"absolute name", {planted, "#!/bin/sh\n", 0100755}},
        {"name with ..", {"../../planted", "x"}},
        {"device", {"oem/cfginfo.txt", "", 020644}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pszName);
        PutFile(victim, "package bytes");
        std::string archive = m_dir.path("custom.zip");
        // Harmless members come before the bad one, so an empty work directory afterwards proves
        // that the whole archive was refused and not just the one member.
        PutFile(archive, MakeTestZip({ZipDir("oem/"), {"oem/res.zip", "r"}, c.stMember}));
        ::testing::internal::CaptureStdout();
        int iRet = UPDATE_LoadCustomAt(&m_paths, archive.c_str());
        std::string console = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(iRet, ARCHIVE_REFUSED);
        // Only the start is compared, as the rest of the message depends on the member and the
        // reason.
        EXPECT_EQ(console.rfind("custom archive " + archive + " refused: member ", 0), 0u) << console;
        EXPECT_TRUE(m_tools.Calls().empty());
        EXPECT_EQ(ReadFile(victim), "package bytes");
        EXPECT_FALSE(Exists(planted));
        EXPECT_EQ(WorkEntries(), std::vector<std::string>{});
    }
}

// Whatever an unzip of another make turns out, only directories and plain
// files are used: a link it made is refused, and its directory goes.
TEST_F(OemBundle, LinkMadeByTheUnpackingToolIsRefused)
{
    // In the call "unzip -o archive -d directory" the fourth argument is the target directory. The
    // archive itself is harmless and passes the check made before unpacking, so only the check on
    // the unpacked files can catch this link.
    m_tools.Install("unzip", "mkdir -p \"$4/oem\" && ln -s /etc/passwd \"$4/oem/cfginfo.txt\"");
    std::string archive = MakeArchive({{"oem/cfginfo.txt", "c"}});
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_LoadCustomAt(&m_paths, archive.c_str()), ARCHIVE_REFUSED);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "custom archive " + archive + " refused: member oem/cfginfo.txt is a symbolic link.\n");
    // The single call is unzip itself, so no loader ran. Its target is matched by prefix because
    // the directory's ending varies.
    ASSERT_EQ(m_tools.Calls().size(), 1u);
    EXPECT_EQ(m_tools.Calls()[0].rfind("unzip\t-o\t" + archive + "\t-d\t" + m_work + "/custom.", 0), 0u);
    EXPECT_EQ(WorkEntries(), std::vector<std::string>{});
}

// Members outside oem stay in the private directory and go with it.
TEST_F(OemBundle, MembersOutsideOemStayContained)
{
    std::string archive = m_dir.path("custom.zip");
    PutFile(archive, MakeTestZip({{"reboot", "#!/bin/sh\n", 0100755},
                                    {"Program.bin", "not the package"},
                                    {"oem/cfginfo.txt", "second"}}));
    m_tools.Install("loadtools", "cat \"$1\" >> " + ShellWord(m_dir.path("loaded")));
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_LoadCustomAt(&m_paths, archive.c_str()), 0);
    std::string console = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(console.find("replace"), std::string::npos) << console;
    EXPECT_EQ(ReadFile(m_dir.path("loaded")), "second");
    EXPECT_EQ(WorkEntries(), std::vector<std::string>{"oem"});
    std::vector<std::string> log = LogMessages();
    EXPECT_NE(std::find(log.begin(), log.end(), "custom archive member reboot lies outside oem, not used."),
              log.end());
}

// Links put beforehand at every name the bundle makes in the work directory
// are replaced, never written through.
TEST_F(OemBundle, PlantedLinksAreReplacedNotFollowed)
{
    const std::string victim = m_dir.path("Program.bin");
    PutFile(victim, "package bytes");
    const std::string elsewhere = m_dir.mkdirs("elsewhere");
    // A link to a directory is the harder case: files unpacked through it would end up in the
    // other directory, which must still be empty at the end.
    ASSERT_EQ(symlink(elsewhere.c_str(), m_oem.c_str()), 0);
    for (const char *name : {"bootlogo_non.gz", "res_compress.tar.gz"}) {
        ASSERT_EQ(symlink(victim.c_str(), (m_work + "/" + name).c_str()), 0);
    }
    std::string archive = MakeArchive({
        {"oem/manuinfo.txt", "VENDOR:acme\n"},
        {"oem/bootlogo_non.gz", "logo-bytes"},
        {"oem/res.zip", "resource-bytes"},
    });
    ASSERT_EQ(UPDATE_LoadCustomAt(&m_paths, archive.c_str()), 0);

    EXPECT_EQ(ReadFile(victim), "package bytes");
    EXPECT_TRUE(oemtest::Shell("[ -z \"$(ls -A " + ShellWord(elsewhere) + ")\" ]") == 0);
    struct stat st;
    for (const std::string &path : {m_oem, m_work + "/bootlogo_non.gz", m_work + "/res_compress.tar.gz"}) {
        // lstat reports on the name itself and not on a link's target, so a surviving link is seen
        // as one.
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
        EXPECT_FALSE(S_ISLNK(st.st_mode)) << path;
    }
    EXPECT_EQ(ReadFile(m_work + "/bootlogo_non.gz"), "logo-bytes");
    EXPECT_EQ(ReadFile(m_oem + "/manuinfoTmp.txt"), "VENDOR:acme\n");
    std::string listing = m_dir.path("listing");
    ASSERT_EQ(Shell("tar tzf " + ShellWord(m_work + "/res_compress.tar.gz") + " > " + ShellWord(listing)), 0);
    EXPECT_EQ(ReadFile(listing), "res.zip\n");
    // The three calls are for manufacturer information, logo and resources; the archive has no
    // configuration file.
    EXPECT_EQ(m_tools.Calls().size(), 3u);
    EXPECT_EQ(WorkEntries(), (std::vector<std::string>{"bootlogo_non.gz", "oem", "res_compress.tar.gz"}));
}

TEST_F(OemBundle, HostileArchiveNameReachesUnzipAsOneWord)
{
    // unzip is the real tool here, so the configuration can only reach the loader if the archive
    // name arrived whole.
    std::string archive = MakeArchive({{"oem/cfginfo.txt", "c"}}, kHostile);
    ASSERT_EQ(UPDATE_LoadCustomAt(&m_paths, archive.c_str()), 0);
    EXPECT_EQ(m_tools.Calls(),
              std::vector<std::string>{"loadtools\t" + m_oem + "/cfginfo.txt\tCfgInfo"});
}

TEST_F(OemBundle, FailingLoadersDoNotStopTheOthers)
{
    std::string archive = MakeArchive({
        {"oem/manuinfo.txt", "VENDOR:acme\n"},
        {"oem/cfginfo.txt", "c"},
        {"oem/bootlogo_non.gz", "l"},
        {"oem/res.zip", "r"},
    });
    m_tools.Install("loadtools", "exit 4");
    // Fails for the logo only. When no pattern matches, case ends with status 0, so the resource
    // load succeeds and must not appear among the failures.
    m_tools.Install("flash_tool", "case \"$2\" in *bootlogo_non.gz) exit 5;; esac");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_LoadCustomAt(&m_paths, archive.c_str()), 0);
    std::string console = ::testing::internal::GetCapturedStdout();
    // All four tools ran although the first three calls failed, and the bundle as a whole still
    // returned 0.
    EXPECT_EQ(m_tools.Calls().size(), 4u);
    EXPECT_EQ(m_tools.Calls().back(), "flash_tool\tw\t" + m_work + "/res_compress.tar.gz");

    std::vector<std::string> failures;
    for (const std::string &m : LogMessages()) {
        if (m.find("failed") != std::string::npos) {
            failures.push_back(m);
        }
    }
    EXPECT_EQ(failures, (std::vector<std::string>{"UPDATE_LoadManuInfo failed.",
                                                  "UPDATE_LoadCfgInfo failed.",
                                                  "UPDATE_LoadLogoFile bootlogo_non.gz failed."}));
    // None of the bundle's messages is for the console.
    EXPECT_EQ(console.find("failed"), std::string::npos);
}

TEST_F(OemBundle, LoadersReturnTheirToolStatus)
{
    m_tools.Install("loadtools", "exit 3");
    m_tools.Install("flash_tool", "exit 6");
    m_dir.mkdirs("work/oem");
    PutFile(m_oem + "/cfginfo.txt", "c");
    PutFile(m_oem + "/manuinfo.txt", "M:1\n");
    PutFile(m_oem + "/" + kHostile, "l");
    const std::string merged = m_oem + "/manuinfoTmp.txt";

    EXPECT_EQ(UPDATE_LoadCfgInfo((m_oem + "/cfginfo.txt").c_str()), 3);
    EXPECT_EQ(
        UPDATE_LoadManuInfoAt(merged.c_str(), m_nvram.c_str(), (m_oem + "/manuinfo.txt").c_str()),
        3);
    // A hostile name is moved and handed over whole.
    EXPECT_EQ(UPDATE_LoadLogoFileAt(&m_paths, kHostile), 6);
    EXPECT_TRUE(Exists(m_work + "/" + kHostile));
    EXPECT_EQ(UPDATE_LoadResFileAt(&m_paths, "cfginfo.txt"), 6);

    std::vector<std::string> expected = {
        "loadtools\t" + m_oem + "/cfginfo.txt\tCfgInfo",
        "loadtools\t" + merged + "\tManuInfo",
        "flash_tool\tw\t" + m_work + "/" + kHostile,
        "flash_tool\tw\t" + m_work + "/res_compress.tar.gz",
    };
    EXPECT_EQ(m_tools.Calls(), expected);

    // A tar that fails leaves nothing for the flash tool: its status is the
    // result, and neither the packed file nor its temporary one stays.
    m_tools.Install("tar", "exit 2");
    (void)unlink((m_work + "/res_compress.tar.gz").c_str());
    EXPECT_EQ(UPDATE_LoadResFileAt(&m_paths, "cfginfo.txt"), 2);
    EXPECT_EQ(m_tools.Calls().size(), expected.size() + 1);
    EXPECT_EQ(m_tools.Calls().back().rfind("tar\tzcvf\t" + m_work + "/res_compress.tar.gz.", 0), 0u)
        << m_tools.Calls().back();
    EXPECT_FALSE(Exists(m_work + "/res_compress.tar.gz"));
    EXPECT_EQ(WorkEntries(), (std::vector<std::string>{kHostile, "oem"}));
}

TEST_F(OemBundle, AbsentResourcesAreSkippedQuietly)
{
    // The directory exists but is empty, so each loader meets a missing file and not a missing
    // directory. That counts as success, with no message and no tool call.
    m_dir.mkdirs("work/oem");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_LoadCfgInfo((m_oem + "/cfginfo.txt").c_str()), 0);
    EXPECT_EQ(UPDATE_LoadManuInfoAt((m_oem + "/manuinfoTmp.txt").c_str(), m_nvram.c_str(),
                                    (m_oem + "/manuinfo.txt").c_str()),
              0);
    EXPECT_EQ(UPDATE_LoadLogoFileAt(&m_paths, "bootlogo_non.gz"), 0);
    EXPECT_EQ(UPDATE_LoadResFileAt(&m_paths, "res.zip"), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(m_tools.Calls().empty());
}

TEST_F(OemBundle, FailedMergeLoadsNothing)
{
    // A directory where the file is expected exists but cannot be merged.
    m_dir.mkdirs("work/oem/manuinfo.txt");
    ::testing::internal::CaptureStdout();
    int iRet = UPDATE_LoadManuInfoAt((m_oem + "/manuinfoTmp.txt").c_str(), m_nvram.c_str(),
                                     (m_oem + "/manuinfo.txt").c_str());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Read MaunInfoFile: " + m_oem + "/manuinfo.txt failed\n");
    // The merge's own -1 is passed on, and the loader is not run on a merged file that was never
    // produced.
    EXPECT_EQ(iRet, -1);
    EXPECT_TRUE(m_tools.Calls().empty());
}

} // namespace
