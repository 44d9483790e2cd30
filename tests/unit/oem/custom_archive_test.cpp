#include "oem/custom_archive.h"

#include "base/report.h"
#include "support/test_zip.h"

#include "oem_test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using oemtest::ScratchDir;
using oemtest::PutFile;

namespace {

struct ArchiveCase {
    const char *pszName;
    std::string strArchive;
    int iRet;
    std::string strReport;  // the console line of a refusal, the log's of an unreadable archive
};

// The member is given as the report shows it, which can differ from the stored name: a control
// character appears as '?', an overlong name is cut, and a Unicode path field takes the place of
// the plain name.
std::string Refusal(const std::string &strMember, const std::string &strWhy)
{
    return "member " + strMember + " " + strWhy + ".";
}

// The archive is passed by value, so the caller's copy stays intact and calls can be nested. The
// offset must lie inside the string. Callers count back from the end, where the 22 byte end record
// sits: 18 back is the volume number, 14 and 12 back are the low bytes of the two member counts.
std::string WithByte(std::string strZip, size_t ulAt, char cValue)
{
    strZip[ulAt] = cValue;
    return strZip;
}

// A harmless member; the variants below copy it and change one property each, so that property
// alone decides the result.
const ZipMember kCfg = {"oem/cfginfo.txt", "c"};

std::vector<ArchiveCase> Cases()
{
    const std::string strSound = MakeTestZip({ZipDir("oem/"), kCfg});
    ZipMember stDescribed = kCfg;
    stDescribed.uiFlags = 0x0008;
    ZipMember stEncrypted = kCfg;
    stEncrypted.uiFlags = 0x0001;
    ZipMember stUnicode = kCfg;
    stUnicode.strExtra = ZipUnicodePathField("../../etc/passwd");
    ZipMember stOtherLocal = kCfg;
    stOtherLocal.strLocalName = "../cfginfo.txt";
    ZipMember stAsiLink = kCfg;
    stAsiLink.strExtra = ZipAsiUnixField(0120777, "/tmp/Program.bin");
    ZipMember stDeflated = {"oem/res.bin", std::string(100000, 'r')};
    stDeflated.bDeflate = true;
    // unzip writes what the data unpacks to, whatever the headers say.
    ZipMember stBomb = stDeflated;
    stBomb.ulSizeSaid = 10;
    ZipMember stShort = stDeflated;
    stShort.ulSizeSaid = 200000;
    ZipMember stStoredLie = kCfg;
    stStoredLie.ulSizeSaid = 1000;
    std::vector<ZipMember> vecMany;
    for (int i = 0; i <= ARCHIVE_MEMBERS_MAX; ++i) {
        vecMany.push_back({"oem/f" + std::to_string(i), "x"});
    }
    return {
        {"directories and files", strSound, ARCHIVE_OK, ""},
        {"sizes after the data", MakeTestZip({stDescribed, {"oem/res.zip", "r"}}), ARCHIVE_OK, ""},
        {"members outside oem are no fault here", MakeTestZip({{"reboot", "#!/bin/sh\n", 0100755}}),
         ARCHIVE_OK, ""},
        {"no archive", "", ARCHIVE_UNREADABLE, "it is not a zip archive"},
        {"no end record", "PK\x03\x04 this is not a zip archive", ARCHIVE_UNREADABLE,
         "it is not a zip archive"},
        {"link", MakeTestZip({kCfg, {"res_compress.tar.gz", "/tmp/Program.bin", 0120777}}),
         ARCHIVE_REFUSED, Refusal("res_compress.tar.gz", "is a symbolic link")},
        {"link inside oem", MakeTestZip({{"oem/cfginfo.txt", "/tmp/Program.bin", 0120777}}),
         ARCHIVE_REFUSED, Refusal("oem/cfginfo.txt", "is a symbolic link")},
        {"device", MakeTestZip({{"oem/mtd0", "", 020600}}), ARCHIVE_REFUSED,
         Refusal("oem/mtd0", "is a device file")},
        {"block device", MakeTestZip({{"oem/sda", "", 060600}}), ARCHIVE_REFUSED,
         Refusal("oem/sda", "is a device file")},
        {"fifo", MakeTestZip({{"oem/pipe", "", 010644}}), ARCHIVE_REFUSED,
         Refusal("oem/pipe", "is a fifo")},
        {"socket", MakeTestZip({{"oem/sock", "", 0140644}}), ARCHIVE_REFUSED,
         Refusal("oem/sock", "is not a regular file or directory")},
        {"absolute name", MakeTestZip({{"/tmp/reboot", "x", 0100755}}), ARCHIVE_REFUSED,
         Refusal("/tmp/reboot", "has an absolute name")},
        {"leading ..", MakeTestZip({{"../x", "x"}}), ARCHIVE_REFUSED,
         Refusal("../x", "has a .. component")},
        {".. inside", MakeTestZip({{"oem/../../x", "x"}}), ARCHIVE_REFUSED,
         Refusal("oem/../../x", "has a .. component")},
        {"trailing ..", MakeTestZip({{"oem/..", ""}}), ARCHIVE_REFUSED,
         Refusal("oem/..", "has a .. component")},
        {"backslash", MakeTestZip({{"..\\x", "x"}}), ARCHIVE_REFUSED,
         Refusal("..\\x5cx", "has an unusable name")},
        {"control character", MakeTestZip({{"oem/a\nb", "x"}}), ARCHIVE_REFUSED,
         Refusal("oem/a\\x0ab", "has an unusable name")},
        // Names unzip writes as other names: each is refused, so the name
        // checked is the name written.
        {"0xff, which unzip drops", MakeTestZip({{"oem/.\xff./x", "x"}}), ARCHIVE_REFUSED,
         Refusal("oem/.\\xff./x", "has a name the unpacking tool would change")},
        {"code page 437", MakeTestZip({{"oem/caf\x82.txt", "x"}}), ARCHIVE_REFUSED,
         Refusal("oem/caf\\x82.txt", "has a name the unpacking tool would change")},
        {"version suffix", MakeTestZip({{"oem/cfginfo.txt;1", "x"}}), ARCHIVE_REFUSED,
         Refusal("oem/cfginfo.txt;1", "has a name the unpacking tool would change")},
        {"final .", MakeTestZip({{"oem/.", "x"}}), ARCHIVE_REFUSED,
         Refusal("oem/.", "has an unusable name")},
        {"leading .", MakeTestZip({{"./oem/z", "z"}}), ARCHIVE_REFUSED,
         Refusal("./oem/z", "has an unusable name")},
        {"empty component", MakeTestZip({{"oem//x", "x"}}), ARCHIVE_REFUSED,
         Refusal("oem//x", "has an unusable name")},
        {"twice", MakeTestZip({kCfg, {"oem/cfginfo.txt", "second"}}), ARCHIVE_REFUSED,
         Refusal("oem/cfginfo.txt", "is in the archive twice")},
        {"a file and a directory of one name", MakeTestZip({{"oem/res", "r"}, ZipDir("oem/res/")}),
         ARCHIVE_REFUSED, Refusal("oem/res/", "is in the archive twice")},
        {"a file under a directory name", MakeTestZip({{"oem/cfginfo.txt/", "c"}}), ARCHIVE_REFUSED,
         Refusal("oem/cfginfo.txt/", "is a file under a directory name")},
        {"ASi link field", MakeTestZip({stAsiLink}), ARCHIVE_REFUSED,
         Refusal("oem/cfginfo.txt", "carries an ASi Unix field")},
        {"deflated", MakeTestZip({ZipDir("oem/"), stDeflated}), ARCHIVE_OK, ""},
        {"deflated to more than its header says", MakeTestZip({stBomb}), ARCHIVE_REFUSED,
         Refusal("oem/res.bin", "unpacks to another size than its header says")},
        {"deflated to less than its header says", MakeTestZip({stShort}), ARCHIVE_REFUSED,
         Refusal("oem/res.bin", "unpacks to another size than its header says")},
        {"stored, another size said", MakeTestZip({stStoredLie}), ARCHIVE_REFUSED,
         Refusal("oem/cfginfo.txt", "unpacks to another size than its header says")},
        {"more members than a bundle holds", MakeTestZip(vecMany), ARCHIVE_UNREADABLE,
         "it has more members than a bundle holds"},
        {"name too long", MakeTestZip({{"oem/" + std::string(300, 'n'), "x"}}), ARCHIVE_REFUSED,
         Refusal("oem/" + std::string(ARCHIVE_NAME_MAX - 4, 'n'), "has an unusable name")},
        {"Unicode path field", MakeTestZip({stUnicode}), ARCHIVE_REFUSED,
         Refusal("oem/cfginfo.txt", "carries a Unicode path field")},
        // Dotted names that stay inside are no fault.
        {"dots that stay inside", MakeTestZip({{"oem/..x", "x"}, {"oem/.../y", "y"}}), ARCHIVE_OK,
         ""},
        {"local name differs", MakeTestZip({stOtherLocal}), ARCHIVE_UNREADABLE,
         "a member's header differs from its directory entry"},
        {"data before the first member", MakeTestZip({kCfg}, "#!/bin/sh\nexit 0\n"),
         ARCHIVE_UNREADABLE, "it holds data outside its members"},
        {"data after the end record", strSound + "x", ARCHIVE_UNREADABLE,
         "it has data after its end record"},
        // The count in the end record names one member less than there are:
        // a tool walking the local headers would find the hidden one.
        {"hidden member", WithByte(WithByte(strSound, strSound.size() - 12, 1), strSound.size() - 14, 1),
         ARCHIVE_UNREADABLE, "it holds data outside its members"},
        {"encrypted", MakeTestZip({stEncrypted}), ARCHIVE_UNREADABLE, "a member is encrypted"},
        {"several volumes", WithByte(strSound, strSound.size() - 18, 1), ARCHIVE_UNREADABLE,
         "it spans several volumes"},
    };
}

TEST(CustomArchive, EveryMemberIsCheckedBeforeUnpacking)
{
    ScratchDir dir;
    const std::string strLog = dir.path("update.log");
    for (const ArchiveCase &c : Cases()) {
        SCOPED_TRACE(c.pszName);
        const std::string strPath = dir.path("custom.zip");
        PutFile(strPath, c.strArchive);
        // Opened anew for each case and closed before it is read back.
        ASSERT_EQ(report::OpenLog(strLog.c_str()), 0);
        ::testing::internal::CaptureStdout();
        int iRet = oem::CheckCustomArchive(strPath.c_str());
        std::string strConsole = ::testing::internal::GetCapturedStdout();
        report::CloseLog();
        std::string strLogText = ReadFile(strLog);
        // Without this, text left by an earlier case could satisfy the search for a later one that
        // expects the same reason.
        unlink(strLog.c_str());

        EXPECT_EQ(iRet, c.iRet);
        // A refusal must be the only console output, to the letter; the other two results must
        // print nothing.
        if (c.iRet == ARCHIVE_REFUSED) {
            EXPECT_EQ(strConsole, "custom archive " + strPath + " refused: " + c.strReport + "\n");
        } else {
            EXPECT_EQ(strConsole, "");
        }
        if (c.iRet == ARCHIVE_UNREADABLE) {
            // Searched for rather than compared whole, so other text in the log does not matter.
            EXPECT_NE(strLogText.find("custom archive " + strPath + " cannot be unpacked: " +
                                      c.strReport + ".\n"),
                      std::string::npos)
                << strLogText;
        }
    }
}

// What the members unpack to must fit the room given, and never more than
// the cap: counted before each member is unpacked.
TEST(CustomArchive, UnpackedSizeIsBoundedByTheRoomAndTheCap)
{
    ScratchDir dir;
    const std::string strLog = dir.path("update.log");
    const std::string strPath = dir.path("custom.zip");
    ZipMember stZeros = {"oem/zeros", std::string(ARCHIVE_UNPACKED_MAX + 1, '\0')};
    stZeros.bDeflate = true;
    struct Case {
        const char *pszName;
        std::string strArchive;
        uint64_t ullRoom;
        int iRet;
        uint64_t ullUnpacked; // of an archive that fits
    } const astCases[] = {
        {"fits exactly", MakeTestZip({{"oem/a", std::string(60, 'a')}, {"oem/b", std::string(50, 'b')}}),
         110, ARCHIVE_OK, 110},
        {"one byte more than the room",
         MakeTestZip({{"oem/a", std::string(60, 'a')}, {"oem/b", std::string(50, 'b')}}), 109,
         ARCHIVE_UNREADABLE, 0},
        {"a bomb of zeros, any room", MakeTestZip({stZeros}), ~uint64_t{0}, ARCHIVE_UNREADABLE, 0},
    };
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.pszName);
        PutFile(strPath, c.strArchive);
        ASSERT_EQ(report::OpenLog(strLog.c_str()), 0);
        uint64_t ullUnpacked = 7;
        int iRet = oem::CheckCustomArchive(strPath.c_str(), c.ullRoom, &ullUnpacked);
        report::CloseLog();
        std::string strLogText = ReadFile(strLog);
        unlink(strLog.c_str());
        EXPECT_EQ(iRet, c.iRet);
        if (c.iRet == ARCHIVE_OK) {
            EXPECT_EQ(ullUnpacked, c.ullUnpacked);
        } else {
            EXPECT_EQ(ullUnpacked, 7u) << "untouched";
            uint64_t ullLimit = c.ullRoom < ARCHIVE_UNPACKED_MAX ? c.ullRoom : ARCHIVE_UNPACKED_MAX;
            EXPECT_NE(strLogText.find("custom archive " + strPath +
                                      " cannot be unpacked: it unpacks to more than " +
                                      std::to_string(ullLimit) + " bytes.\n"),
                      std::string::npos)
                << strLogText;
        }
    }
}

TEST(CustomArchive, MissingArchiveIsUnreadable)
{
    ScratchDir dir;
    EXPECT_EQ(oem::CheckCustomArchive(dir.path("none.zip").c_str()), ARCHIVE_UNREADABLE);
    // A path that exists but is a directory gives the same result as a missing one.
    EXPECT_EQ(oem::CheckCustomArchive(dir.root().c_str()), ARCHIVE_UNREADABLE);
}

// The tree check stands whatever the unpacking tool made: each entry that is
// no directory or regular file of its own is refused.
TEST(UnpackedTree, OnlyDirectoriesAndSingleFilesPass)
{
    // The hard link case makes its second name beside the tree, so within the tree the file
    // appears just once and only its link count gives it away.
    struct {
        const char *pszName;
        std::string strMake;  // shell lines run in the tree
        int iRet;
        std::string strConsole;
    } const cases[] = {
        {"files and directories", "mkdir -p oem/sub && echo c > oem/cfginfo.txt && echo x > reboot",
         ARCHIVE_OK, ""},
        {"link", "mkdir oem && ln -s /etc/passwd oem/cfginfo.txt", ARCHIVE_REFUSED,
         "member oem/cfginfo.txt is a symbolic link."},
        {"linked directory", "ln -s /etc oem", ARCHIVE_REFUSED, "member oem is a symbolic link."},
        {"hard link", "mkdir -p oem/a && echo x > ../outside && ln ../outside oem/a/f", ARCHIVE_REFUSED,
         "member oem/a/f is a hard link."},
        {"fifo", "mkdir oem && mkfifo oem/pipe", ARCHIVE_REFUSED, "member oem/pipe is a fifo."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pszName);
        // A new directory for each case, since the commands create the same names again and mkdir
        // would fail on a leftover oem.
        ScratchDir dir;
        const std::string strTree = dir.mkdirs("tree");
        // The commands are chained with &&, so a step that fails stops the test here instead of
        // letting the check run on a half-made tree.
        ASSERT_EQ(oemtest::Shell("cd " + ShellWord(strTree) + " && " + c.strMake), 0);
        ::testing::internal::CaptureStdout();
        // No a.zip exists; the name only appears in the message. Members are reported relative to
        // the tree.
        int iRet = oem::CheckUnpackedTree("a.zip", strTree.c_str(), "oem");
        std::string strConsole = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(iRet, c.iRet);
        EXPECT_EQ(strConsole, c.strConsole.empty() ? ""
                                                   : "custom archive a.zip refused: " + c.strConsole + "\n");
    }
}

TEST(UnpackedTree, ModesLoseWhatOthersCouldUse)
{
    ScratchDir dir;
    const std::string strTree = dir.mkdirs("tree");
    ASSERT_EQ(mkdir((strTree + "/oem").c_str(), 0777), 0);
    // The umask can take bits away from mkdir, so the exact mode, including the sticky bit, is set
    // separately.
    ASSERT_EQ(chmod((strTree + "/oem").c_str(), 01777), 0);
    PutFile(strTree + "/oem/tool", "x", 0777);
    // Adds set-user-ID and set-group-ID to a file that everyone may write.
    ASSERT_EQ(chmod((strTree + "/oem/tool").c_str(), 06777), 0);
    PutFile(strTree + "/oem/data", "x", 0400);

    ASSERT_EQ(oem::CheckUnpackedTree("a.zip", strTree.c_str(), "oem"), ARCHIVE_OK);
    struct stat st;
    ASSERT_EQ(stat((strTree + "/oem").c_str(), &st), 0);
    // The mask keeps the permission and special bits and drops the file type. 01777 becomes 0755:
    // the sticky bit and write access for group and others are gone.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(stat((strTree + "/oem/tool").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(stat((strTree + "/oem/data").c_str(), &st), 0);
    // Bits are only taken away: 0400 has none to lose, and it is not widened to 0755 either.
    EXPECT_EQ(st.st_mode & 07777, 0400u);
}

} // namespace
