/*
 * Checks how the supported language set and the default language are read from a capability XML
 * file and turned into a configuration file for a loader tool. A table of documents goes through
 * UPDATE_GetXmlLanguageAt, which is held to its return value, its two outputs and its exact
 * console text, and smaller tests cover a missing file, parser errors and the name table. The
 * AdaptLanguage fixture then runs the whole step in a scratch directory, where a fake loadtools
 * keeps a copy of the file it receives. Console text is captured around each call, so a changed
 * message breaks these tests.
 */
#include "oem/language.h"

#include "base/report.h"

#include "oem_test_util.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

using oemtest::FakeTools;
using oemtest::ScratchDir;
using oemtest::PutFile;

namespace {

// A capability file in the device's shape, with the two values of interest
// somewhere inside; an empty attribute or element text leaves it out.
std::string Devcap(const std::string &support, const std::string &current)
{
    // The two wanted nodes sit at different depths, with CurLanguage one level further down inside
    // Ui, while some table cases put both directly under DevCap. A reader has to find them by
    // name, not by position.
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DevCap>\n"
                      "  <Video Channels=\"8\"/>\n  <Custom>\n";
    if (!support.empty()) {
        xml += "    <ACustomCfg Vendor=\"acme\" SupportLanguage=\"" + support + "\"/>\n";
    }
    if (!current.empty()) {
        xml += "    <Ui><CurLanguage>" + current + "</CurLanguage></Ui>\n";
    }
    return xml + "  </Custom>\n</DevCap>\n";
}

// On a case with iRet -1 the two expected values are not looked at, because the outputs must then
// keep what the caller had in them.
struct XmlCase {
    const char *name;
    std::string xml;
    int iRet;
    uint32_t ulSupport;
    // 255 is expected when the document gives no default, as in the cases without CurLanguage
    // text.
    unsigned uDefault;
    std::string console;
};

// Failures name the case rather than dump its bytes.
void PrintTo(const XmlCase &c, std::ostream *os)
{
    *os << c.name;
}

// Bit n of the set stands for language n: 7 is binary 111 and admits default 1, while 3 is binary
// 11, admits only 0 and 1, and so refuses 2. The membership check does not apply when the set is 0
// or no default was found. A default is cut to 8 bits first, so 257 becomes 1. The set is not cut:
// 4294967297 would shrink to 1, which admits default 0, so it has to be refused as out of range.
const XmlCase kXmlCases[] = {
    {"set and default", Devcap("7", "1"), 0, 7, 1, ""},
    {"default outside the set", Devcap("3", "2"), -1, 0, 0,
     "Default language(2) is not in support language(3).\n"},
    {"no default element", Devcap("255", ""), 0, 255, 255, "Current language node is NULL.\n"},
    {"no custom element", Devcap("", "26"), 0, 0, 26, "A custom node is NULL.\n"},
    {"unreadable default with no set", Devcap("", "abc"), -1, 0, 0,
     "A custom node is NULL.\nFailed to change current language(abc).\n"
     "Default and support language are inexistence.\n"},
    {"last language has bit 31", Devcap("2147483648", "31"), 0, 0x80000000u, 31, ""},
    {"a default of 32 or more is never in the set", Devcap("4294967295", "40"), -1, 0, 0,
     "Default language(40) is not in support language(4294967295).\n"},
    {"a set of 0 takes any default", Devcap("0", "40"), 0, 0, 40, ""},
    {"only the low 8 bits of the default count", Devcap("2", "257"), 0, 2, 1, ""},
    {"blanks around the default", Devcap("2", "\n   1  \n"), 0, 2, 1, ""},
    {"element without text leaves no default",
     "<DevCap><ACustomCfg SupportLanguage=\"4\"/><CurLanguage/></DevCap>", 0, 4, 255, ""},
    {"element without the attribute gives the set 0",
     "<DevCap><ACustomCfg Other=\"1\"/><CurLanguage>3</CurLanguage></DevCap>", 0, 0, 3, ""},
    {"neither value", "<DevCap><ACustomCfg/><CurLanguage/></DevCap>", -1, 0, 0,
     "Default and support language are inexistence.\n"},
    {"not a document", "this is not xml", -1, 0, 0, "XmlNode is NULL.\n"},
    // A set beyond 32 bits would be cut to other languages.
    {"set beyond 32 bits", Devcap("4294967297", "0"), -1, 0, 0,
     "Support language(4294967297) is out of range.\n"},
    {"negative set", Devcap("-1", "1"), -1, 0, 0, "Support language(-1) is out of range.\n"},
    {"set far beyond", Devcap("99999999999999999999999", "1"), -1, 0, 0,
     "Support language(99999999999999999999999) is out of range.\n"},
};

class XmlLanguage : public ::testing::TestWithParam<XmlCase> {};

TEST_P(XmlLanguage, ReadsAndChecksTheTwoValues)
{
    const XmlCase &c = GetParam();
    ScratchDir dir;
    PutFile(dir.path("devcap.xml"), c.xml);
    // Neither start value is an expected result of any case, so a write on a failing path shows up
    // in the checks below.
    uint32_t ulSupport = 0xdeadbeef;
    uint8_t ucDefault = 0xab;

    ::testing::internal::CaptureStdout();
    int iRet = UPDATE_GetXmlLanguageAt(dir.path("devcap.xml").c_str(), &ulSupport, &ucDefault);
    // The capture ends before the first assertion, since a failing ASSERT leaves the test and
    // would otherwise keep stdout redirected.
    std::string console = ::testing::internal::GetCapturedStdout();

    ASSERT_EQ(iRet, c.iRet);
    EXPECT_EQ(console, c.console);
    if (c.iRet == 0) {
        EXPECT_EQ(ulSupport, c.ulSupport);
        EXPECT_EQ(ucDefault, c.uDefault);
    } else {
        EXPECT_EQ(ulSupport, 0xdeadbeefu);
        EXPECT_EQ(ucDefault, 0xab);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, XmlLanguage, ::testing::ValuesIn(kXmlCases),
                         [](const ::testing::TestParamInfo<XmlCase> &info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so the index is used and the readable case name comes from
                             // PrintTo.
                             return "case" + std::to_string(info.index);
                         });

TEST(XmlLanguageFile, MissingFileIsReported)
{
    ScratchDir dir;
    uint32_t ulSupport = 1;
    uint8_t ucDefault = 1;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_GetXmlLanguageAt(dir.path("devcap.xml").c_str(), &ulSupport, &ucDefault), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), dir.path("devcap.xml") + " inexistence\n");
}

// Mini-XML's own account of a broken document goes to the update log, not
// past it to standard error.
TEST(XmlLanguageFile, ParserErrorsGoToTheLog)
{
    ScratchDir dir;
    // ACustomCfg is still open when the end tag of DevCap arrives, which is what makes the parser
    // complain about a mismatch.
    PutFile(dir.path("devcap.xml"), "<DevCap><ACustomCfg SupportLanguage=\"3\"></DevCap>\n");
    // The log has to be open before the parse, or the parser's message would have no file to land
    // in.
    ASSERT_EQ(report::OpenLog(dir.path("update.log").c_str()), 0);
    uint32_t ulSupport = 0;
    uint8_t ucDefault = 0;
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_GetXmlLanguageAt(dir.path("devcap.xml").c_str(), &ulSupport, &ucDefault), -1);
    std::string console = ::testing::internal::GetCapturedStdout();
    std::string errors = ::testing::internal::GetCapturedStderr();
    // The log is opened without a handle and so is shared by the whole process; closing it here
    // keeps it from reaching into later tests.
    report::CloseLog();
    EXPECT_EQ(errors, "");
    EXPECT_EQ(console, "XmlNode is NULL.\n");
    std::string log = ReadFile(dir.path("update.log"));
    // The bracket closes the record's stamp, so the match also proves that the parser's text
    // follows the stamp directly.
    EXPECT_NE(log.find("]mxml: Mismatched close tag"),
              std::string::npos)
        << log;
}

// Positions are the bit numbers of the set, 0 to 31. Names need not be unique, as 23 and 25 show,
// so a name cannot be mapped back to one position.
TEST(LanguageNames, ByPosition)
{
    EXPECT_STREQ(oem::LanguageName(0), "ZH");
    EXPECT_STREQ(oem::LanguageName(2), "ZH_TW");
    EXPECT_STREQ(oem::LanguageName(23), "DU");
    EXPECT_STREQ(oem::LanguageName(25), "DU");
    EXPECT_STREQ(oem::LanguageName(27), "BUL");
    EXPECT_STREQ(oem::LanguageName(30), "UK");
    // An empty name and a null one differ in effect: default 31 is written as DEFAULT_LANGUAGE
    // with nothing after the colon, while default 40 gets no such line at all.
    EXPECT_STREQ(oem::LanguageName(31), "");
    EXPECT_EQ(oem::LanguageName(32), nullptr);
}

// The language step end to end on a fixture: the loader stand-in keeps a copy
// of the file it is handed, since the step removes it afterwards.
class AdaptLanguage : public ::testing::Test {
protected:
    AdaptLanguage() : m_tools(m_dir)
    {
        // The first argument of loadtools is the file to load; the target path is quoted for the
        // shell because it is pasted into the script text.
        m_tools.Install("loadtools", "cp \"$1\" " + ShellWord(m_dir.path("loaded")));
    }
    std::string Adapt()
    {
        ::testing::internal::CaptureStdout();
        UPDATE_AdaptLanguageAt(m_dir.path("devcap.xml").c_str(), m_dir.path("cfginfo.txt").c_str());
        return ::testing::internal::GetCapturedStdout();
    }

    // Must be declared before m_tools, which is constructed from it.
    ScratchDir m_dir;
    FakeTools m_tools;
};

TEST_F(AdaptLanguage, WritesLoadsAndRemovesTheFile)
{
    // The expected file gives the set in hexadecimal, so 255 appears as ff and 2147483648 as
    // 80000000. A set of 0 drops the SUPPORT_LANGUAGE line and a missing default drops
    // DEFAULT_LANGUAGE, but the frame and the version line are written even when both are gone.
    // Line ends are CR LF throughout.
    struct {
        std::string xml;
        std::string file;
        std::string console;
    } cases[] = {
        {Devcap("7", "1"), "@@\r\nE_CONFIG_VER:1.00\r\nDEFAULT_LANGUAGE:EN\r\nSUPPORT_LANGUAGE:7\r\n$$\r\n",
         "Get xml language default:1, support:7.\n"},
        {Devcap("3", "1"), "@@\r\nE_CONFIG_VER:1.00\r\nDEFAULT_LANGUAGE:EN\r\nSUPPORT_LANGUAGE:3\r\n$$\r\n",
         "Get xml language default:1, support:3.\n"},
        {Devcap("255", ""), "@@\r\nE_CONFIG_VER:1.00\r\nSUPPORT_LANGUAGE:ff\r\n$$\r\n",
         "Current language node is NULL.\nGet xml language default:255, support:255.\n"},
        {Devcap("", "26"), "@@\r\nE_CONFIG_VER:1.00\r\nDEFAULT_LANGUAGE:HU\r\n$$\r\n",
         "A custom node is NULL.\nGet xml language default:26, support:0.\n"},
        {Devcap("2147483648", "31"),
         "@@\r\nE_CONFIG_VER:1.00\r\nDEFAULT_LANGUAGE:\r\nSUPPORT_LANGUAGE:80000000\r\n$$\r\n",
         "Get xml language default:31, support:-2147483648.\n"},
        {Devcap("0", "40"), "@@\r\nE_CONFIG_VER:1.00\r\n$$\r\n",
         "Get xml language default:40, support:0.\n"},
    };
    for (const auto &c : cases) {
        PutFile(m_dir.path("devcap.xml"), c.xml);
        // Without this, a case in which the loader did not run could be judged on the copy left by
        // the case before it.
        std::remove(m_dir.path("loaded").c_str());
        EXPECT_EQ(Adapt(), c.console);
        EXPECT_EQ(ReadFile(m_dir.path("loaded")), c.file);
        EXPECT_FALSE(Exists(m_dir.path("cfginfo.txt")));
    }
    // The call record grows over the whole loop, so six entries mean one load for each case.
    EXPECT_EQ(m_tools.Calls().size(), 6u);
    EXPECT_EQ(m_tools.Calls().front(), "loadtools\t" + m_dir.path("cfginfo.txt") + "\tCfgInfo");
}

TEST_F(AdaptLanguage, FailingLoaderIsReportedAndTheFileStillRemoved)
{
    // Replaces the copying script installed by the constructor; the exit status 2 must come back
    // as the number in the message.
    m_tools.Install("loadtools", "exit 2");
    PutFile(m_dir.path("devcap.xml"), Devcap("7", "1"));
    EXPECT_EQ(Adapt(), "Get xml language default:1, support:7.\nFailed to load " +
                           m_dir.path("cfginfo.txt") + ", 2.\n");
    EXPECT_FALSE(Exists(m_dir.path("cfginfo.txt")));
}

TEST_F(AdaptLanguage, UnusableCapabilitiesWriteNothing)
{
    // No capability file, then one whose default is outside the set.
    EXPECT_EQ(Adapt(), m_dir.path("devcap.xml") + " inexistence\n");
    PutFile(m_dir.path("devcap.xml"), Devcap("3", "2"));
    EXPECT_EQ(Adapt(), "Default language(2) is not in support language(3).\n");
    EXPECT_TRUE(m_tools.Calls().empty());
    EXPECT_FALSE(Exists(m_dir.path("cfginfo.txt")));
}

// A link put at the file's name beforehand is replaced, never written
// through.
TEST_F(AdaptLanguage, PlantedLinkIsNotFollowed)
{
    PutFile(m_dir.path("devcap.xml"), Devcap("7", "1"));
    PutFile(m_dir.path("Program.bin"), "package bytes");
    // Writing through this link would overwrite the package file, which is why its bytes are
    // compared afterwards.
    ASSERT_EQ(symlink(m_dir.path("Program.bin").c_str(), m_dir.path("cfginfo.txt").c_str()), 0);
    EXPECT_EQ(Adapt(), "Get xml language default:1, support:7.\n");
    EXPECT_EQ(ReadFile(m_dir.path("Program.bin")), "package bytes");
    EXPECT_EQ(ReadFile(m_dir.path("loaded")),
              "@@\r\nE_CONFIG_VER:1.00\r\nDEFAULT_LANGUAGE:EN\r\nSUPPORT_LANGUAGE:7\r\n$$\r\n");
    struct stat st;
    // lstat looks at the name itself, so a leftover link would be noticed too.
    EXPECT_NE(lstat(m_dir.path("cfginfo.txt").c_str(), &st), 0);
}

TEST_F(AdaptLanguage, UncreatableFileIsReported)
{
    PutFile(m_dir.path("devcap.xml"), Devcap("7", "1"));
    // The parent directory does not exist, so creation fails. Adapt() fixes the output path, hence
    // the direct call below.
    const std::string cfg = m_dir.path("no-such-dir/cfginfo.txt");
    ::testing::internal::CaptureStdout();
    UPDATE_AdaptLanguageAt(m_dir.path("devcap.xml").c_str(), cfg.c_str());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Get xml language default:1, support:7.\nFailed to open " + cfg + ".\n");
    EXPECT_TRUE(m_tools.Calls().empty());
}

} // namespace
