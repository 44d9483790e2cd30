#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

#include "base/status.h"
#include "flash/board_profile.h"
#include "base/work_files.h"
#include "board_key.h"
#include "front/relaunch.h"
#include "support/components.h"
#include "support/stdout_capture.h"
#include "support/test_package.h"
#include "support/work_dir.h"
#include "unit/fetch/fetch_fixture.h"

namespace {

using Words = std::vector<std::string>;

// Parses the words after the program name as the entry does.
int Parse(const Words &vecWords, uint32_t ulSupportMask, UpdateRequest *pstRequest,
          char *pszUnknown)
{
    std::vector<std::string> vecAll = {"update"};
    vecAll.insert(vecAll.end(), vecWords.begin(), vecWords.end());
    std::vector<char *> vecArgv;
    for (std::string &str : vecAll) {
        vecArgv.push_back(&str[0]);
    }
    vecArgv.push_back(nullptr);
    memset(pstRequest, 0, sizeof(*pstRequest));
    memset(pszUnknown, 0, UPDATE_UNKNOWN_SIZE);
    return UPDATE_ParseArgs(static_cast<int>(vecAll.size()), vecArgv.data(), pstRequest, pszUnknown,
                            ulSupportMask);
}

std::string EncodeFile(uint32_t ulMask, int iStrict)
{
    char szPara[UPDATE_PARA_SIZE] = {};
    UPDATE_EncodeFile(ulMask, iStrict, szPara);
    return szPara;
}

TEST(EncodeTest, ComponentWordOfTheExactMask)
{
    struct Case {
        uint32_t ulMask;
        const char *pszStrict;
        const char *pszLoose;
    } astCases[] = {
        {COMP_UIMAGE, "uImage ", "uImage "},
        {COMP_PROGRAM, "program ", "program "},
        {COMP_UBOOT, "uboot ", "uboot "},
        {COMP_CONFIG, "config ", "config "},
        {COMP_ACTIVEX, "activex ", "activex "},
        {COMP_UBOOT_SLAVE, "slaveuboot ", "slaveuboot "},
        {COMP_UIMAGE_SLAVE, "slavekernel ", "slavekernel "},
        {COMP_PROGRAM_SLAVE, "slaveprogram ", "slaveprogram "},
        {COMP_ALL, "all ", "all "},
        {kAllWithoutOem, "", "all "},
        {COMP_TVCONFIG, "", "all "},
        {COMP_LOGO, "", "all "},
        {COMP_UBOOT | COMP_CONFIG, "", "all "},
        {0x000, "", "all "},
    };
    for (const Case &c : astCases) {
        EXPECT_EQ(EncodeFile(c.ulMask, 1), c.pszStrict) << std::hex << c.ulMask;
        EXPECT_EQ(EncodeFile(c.ulMask, 0), c.pszLoose) << std::hex << c.ulMask;
    }
}

TEST(EncodeTest, OptionWords)
{
    struct Case {
        int iForce;
        int iReboot;
        const char *pszWords;
    } astCases[] = {
        {0, 0, " -w"},
        {0, 1, " -r"},
        {1, 0, " -f -w"},
        {1, 1, " -f -r"},
    };
    for (const Case &c : astCases) {
        char szPara[UPDATE_PARA_SIZE] = "all ";
        UPDATE_EncodeOption(c.iForce, c.iReboot, szPara);
        EXPECT_EQ(std::string(szPara), std::string("all ") + c.pszWords);
    }
}

// The parameter string of a relaunch for the command lines that lead to one.
TEST(EncodeTest, ParaOfEachRequestShape)
{
    struct Case {
        Words vecWords;
        uint32_t ulSupportMask;
        const char *pszPara;
    } astCases[] = {
        {{"-tftp", "10.0.0.2", "all", "-wait", "-newopt"}, kBoardMaster, "all -w -newopt "},
        // Without OEM the selection of kernel, program and web/activex is not
        // the group: no component word.
        {{"-tftp", "10.0.0.2", "all", "-wait", "-newopt"}, kBoardWithoutOem, "-w -newopt "},
        {{"-local", "/mnt/usb", "uImage", "-f", "-foo", "-bar"}, kBoardMaster, "uImage -f -foo -bar "},
        {{"-tftp", "1.2.3.4", "u-boot", "-w", "-force", "-y"}, kBoardMaster, "uboot -f -w -y "},
        {{"-ftp", "10.0.0.1", "program", "config", "-x"}, kBoardMaster, "-x "},
        {{"-ftp", "10.0.0.1", "slaveprogram", "-x"}, kBoardWithSlave, "slaveprogram -x "},
        // "-local" sets the reboot flag again wherever it stands.
        {{"-wait", "-local", "/mnt/usb", "all", "-x"}, kBoardMaster, "all -x "},
        // "-loop" keeps the hand-over bit clear; the word it leaves is the same.
        {{"-tftp", "10.0.0.2", "activex", "-loop", "-x"}, kBoardMaster, "activex -x "},
        // A check-only or diagnostic request stays one in the second stage.
        {{"-local", "/mnt/usb", "all", "-check", "-newopt"}, kBoardMaster, "all -check -newopt "},
        {{"-tftp", "1.2.3.4", "uImage", "-c", "-d", "-w", "-y"}, kBoardMaster, "uImage -w -check -d -y "},
    };
    for (const Case &c : astCases) {
        UpdateRequest stRequest;
        char szUnknown[UPDATE_UNKNOWN_SIZE];
        ASSERT_EQ(Parse(c.vecWords, c.ulSupportMask, &stRequest, szUnknown), -1);
        char szPara[UPDATE_PARA_SIZE] = {};
        ASSERT_EQ(UPDATE_EncodePara(&stRequest, szUnknown, szPara), 0);
        EXPECT_EQ(std::string(szPara), c.pszPara) << c.vecWords[0] << " " << c.vecWords[2];
    }
}

TEST(EncodeTest, WordsThatDoNotFitAreRefusedWhole)
{
    UpdateRequest stRequest;
    memset(&stRequest, 0, sizeof(stRequest));
    stRequest.UpdateType = COMP_PROGRAM_SLAVE;
    stRequest.RebootFlag = 0;
    // 496 characters of unknown words: with "slaveprogram " and "-w " one too
    // many for the 511 characters of the string.
    std::string strUnknown(495, 'u');
    strUnknown += ' ';
    char szPara[UPDATE_PARA_SIZE] = {};
    StdoutCapture capture;
    EXPECT_EQ(UPDATE_EncodePara(&stRequest, strUnknown.c_str(), szPara), -1);
    EXPECT_EQ(capture.Finish(), "unknown words too long: at most 495 characters\n");
    EXPECT_STREQ(szPara, "");

    strUnknown.erase(0, 1);
    ASSERT_EQ(UPDATE_EncodePara(&stRequest, strUnknown.c_str(), szPara), 0);
    EXPECT_EQ(strlen(szPara), static_cast<size_t>(UPDATE_PARA_SIZE - 1));

    // A full string takes no further word, and stays as it was.
    std::string strFull = szPara;
    UPDATE_EncodeFile(COMP_ALL, 1, szPara);
    UPDATE_EncodeOption(1, 0, szPara);
    EXPECT_EQ(std::string(szPara), strFull);

    // Room for " -f" alone: the option words go in both or not at all.
    szPara[UPDATE_PARA_SIZE - 4] = '\0';
    strFull = szPara;
    UPDATE_EncodeOption(1, 0, szPara);
    EXPECT_EQ(std::string(szPara), strFull);
    UPDATE_EncodeOption(0, 0, szPara);
    EXPECT_EQ(std::string(szPara), strFull + " -w");
}

class RelaunchTest : public FetchTest {
protected:
    void SetUp() override
    {
        FetchTest::SetUp();
        m_strUpdater = m_dir.File("busybox");
        m_stRelaunch = {&m_stPaths, m_strUpdater.c_str()};
        ASSERT_EQ(board_profile::Select(0, &m_pstProfile), 0);
        status::Reset();
    }

    // A package in its own directory whose updater slot (activex slot 5 + 3
    // on profile 0) holds a script that records its words and exits with
    // iStatus; no updater when iStatus is negative.
    std::string MakePackage(const std::string &strDirName, int iStatus, bool bGoodCrc = true)
    {
        std::string strDir = m_dir.File(strDirName);
        EXPECT_EQ(mkdir(strDir.c_str(), 0755), 0);
        PkgSpec stSpec = MakeTestPackageSpec();
        AddTestImage(&stSpec, 5, "web bytes");
        if (iStatus >= 0) {
            AddTestImage(&stSpec, 8,
                         "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\" >> " +
                             ShellWord(m_dir.File("second.calls")) + "; done\nexit " +
                             std::to_string(iStatus) + "\n",
                         0, "busybox");
        } else {
            AddTestImage(&stSpec, 10, "after the empty slot");
        }
        if (!bGoodCrc) {
            stSpec.bCrcText = true;
            stSpec.strCrcText = "12345";
        }
        EXPECT_TRUE(BuildTestPackage(strDir + "/Program.bin", stSpec));
        return strDir;
    }

    int Relaunch(const Words &vecWords, std::string *pstrConsole)
    {
        char szUnknown[UPDATE_UNKNOWN_SIZE];
        EXPECT_EQ(Parse(vecWords, m_pstProfile->SupportMask, &m_stRequest, szUnknown), -1);
        StdoutCapture capture;
        int iRet = UPDATE_RelocateUpdateAt(&m_stRelaunch, &m_stSettings, m_pstProfile, &m_stRequest,
                                           szUnknown);
        *pstrConsole = capture.Finish();
        return iRet;
    }

    Words SecondStageWords() const
    {
        Words vecWords;
        std::string strCalls = TempDir::Read(m_dir.File("second.calls"));
        size_t ulPos = 0;
        while (ulPos < strCalls.size()) {
            size_t ulEnd = strCalls.find("]\n", ulPos);
            if (ulEnd == std::string::npos) {
                break;
            }
            vecWords.push_back(strCalls.substr(ulPos + 1, ulEnd - ulPos - 1));
            ulPos = ulEnd + 2;
        }
        return vecWords;
    }

    bool UpdaterExtracted() const { return access(m_strUpdater.c_str(), F_OK) == 0; }

    std::string m_strUpdater;
    RelaunchPaths m_stRelaunch{};
    const BuildSettings m_stSettings = board_key::Settings();
    const FlashProfile *m_pstProfile = nullptr;
};

// The package's updater gets the words this one did not know, and the
// second stage's status is the result.
TEST_F(RelaunchTest, UnknownWordsGoToThePackagesUpdater)
{
    for (int iStatus : {0, 3}) {
        std::string strDir = MakePackage("pkg" + std::to_string(iStatus), iStatus);
        remove(m_dir.File("second.calls").c_str());
        remove(m_strUpdater.c_str());

        std::string strConsole;
        int iRet = Relaunch({"-local", strDir, "all", "-wait", "-newopt"}, &strConsole);

        EXPECT_EQ(iRet, iStatus);
        // The second stage is handed the checked package under its private
        // name, not the directory it was found in.
        const std::string strKept = std::string(work_files::PrivateDir()) + "/";
        EXPECT_EQ(SecondStageWords(),
                  (Words{"update", "-local", strKept, "all", "-w", "-newopt", "-loop"}));
        // Plain names and words read as they stand.
        std::string strCmd = "chmod +x " + m_strUpdater + "; " + m_strUpdater +
                             " update -local " + strKept + " all -w -newopt -loop";
        std::string strExpected = "sub image count 9\nLaunch update cmd (" + strCmd + ")\n";
        if (iStatus != 0) {
            strExpected += "Launch update cmd (" + strCmd + ") failed\n";
        }
        EXPECT_EQ(strConsole, strExpected);
        // The updater is the entry's bytes, made runnable.
        EXPECT_EQ(access(m_strUpdater.c_str(), X_OK), 0);
        // A fresh value for the web interface before the fetch, no failure
        // of this stage's own, and the end of the request when the second
        // stage ended well (that stage itself never shows 100).
        EXPECT_EQ(TempDir::Read(m_strRate), iStatus == 0 ? "100" : "0");
    }
}

// A package directory full of shell syntax is only data: the package is
// found there, no command of it runs, and the second stage is handed the
// private directory.
TEST_F(RelaunchTest, PackageDirectoryIsPassedAsData)
{
    // A name holds no '/': the shell runs in the test's directory, where a
    // command slipped into a word would leave its file.
    char szCwd[4096];
    ASSERT_NE(getcwd(szCwd, sizeof(szCwd)), nullptr);
    ASSERT_EQ(chdir(m_dir.Path().c_str()), 0);
    const std::string strPwned = m_dir.File("pwned");
    std::string strDir = MakePackage("p k;$(touch pwned)'`touch pwned`\"x", 0);
    std::string strConsole;
    int iRet = Relaunch({"-local", strDir, "uImage", "-z$(touch${IFS}pwned)"}, &strConsole);
    ASSERT_EQ(chdir(szCwd), 0);
    ASSERT_EQ(iRet, 0);
    EXPECT_EQ(SecondStageWords(),
              (Words{"update", "-local", std::string(work_files::PrivateDir()) + "/", "uImage",
                     "-z$(touch${IFS}pwned)", "-loop"}));
    EXPECT_NE(access(strPwned.c_str(), F_OK), 0);
    EXPECT_NE(access((strDir + "/pwned").c_str(), F_OK), 0);
}

// Nothing of a package runs unless it is checked and carries an updater.
TEST_F(RelaunchTest, RefusedPackagesRunNothing)
{
    struct Case {
        const char *pszDir;
        int iStatus; // updater's exit status; negative: no updater
        bool bGoodCrc;
        int iRet;
        const char *pszConsole;
    } astCases[] = {
        {"badcrc", 0, false, -4, "update check crc failed.\n"},
        {"noupdater", -1, true, -1, "RelocateUpdate failed.\n"},
    };
    for (const Case &c : astCases) {
        std::string strDir = MakePackage(c.pszDir, c.iStatus, c.bGoodCrc);
        remove(m_strRate.c_str());
        status::Reset();

        std::string strConsole;
        int iRet = Relaunch({"-local", strDir, "all", "-newopt"}, &strConsole);

        EXPECT_EQ(iRet, c.iRet) << c.pszDir;
        EXPECT_NE(strConsole.find(c.pszConsole), std::string::npos) << strConsole;
        EXPECT_EQ(strConsole.find("Launch update cmd"), std::string::npos);
        EXPECT_FALSE(UpdaterExtracted()) << c.pszDir;
        EXPECT_TRUE(SecondStageWords().empty());
        EXPECT_EQ(TempDir::Read(m_strRate), "101");
        UpdateStatus stStatus;
        status::Get(&stStatus);
        EXPECT_EQ(stStatus.Error, c.iRet);
    }
}

TEST_F(RelaunchTest, FailuresBeforeTheLaunch)
{
    // A wrong argument count leaves only the defaults: no server address for
    // tftp, so the usage text ends the run.
    std::string strConsole;
    EXPECT_EQ(Relaunch({"-tftp", "1.2.3.4"}, &strConsole), -1);
    EXPECT_NE(strConsole.find("Usage: update PROTOCOL"), std::string::npos);
    EXPECT_NE(access(m_strRate.c_str(), F_OK), 0);

    // Inputs that cannot fit the package's name or the second stage's
    // command line fetch nothing, and say which input and its limit.
    std::string strPkg = MakePackage("long", 0);
    const std::string strFixed =
        "chmod +x " + m_strUpdater + "; " + m_strUpdater + " update -local " + strPkg + "/ all  -loop";
    struct TooLong {
        Words vecWords;
        std::string strConsole;
    } astTooLong[] = {
        {{"-local", std::string(500, 'd'), "all", "-x"},
         "package directory too long: at most 499 characters\n"},
        // Room in the parameter string for the unknown words: 511 less "all ".
        {{"-local", strPkg, "all", std::string(508, 'u')},
         "unknown words too long: at most 507 characters\n"},
        {{"-local", strPkg, "all", std::string(460, 'u')},
         "unknown words too long: at most " +
             std::to_string(511 - (strFixed.size() - 1)) + " characters\n"},
    };
    for (const TooLong &c : astTooLong) {
        EXPECT_EQ(Relaunch(c.vecWords, &strConsole), -1);
        EXPECT_EQ(strConsole, c.strConsole);
        EXPECT_EQ(TempDir::Read(m_strRate), "101");
        EXPECT_FALSE(UpdaterExtracted());
        EXPECT_TRUE(SecondStageWords().empty());
        remove(m_strRate.c_str());
    }

    // A missing local package has no table to read.
    EXPECT_EQ(Relaunch({"-local", m_dir.File("none"), "all", "-x"}, &strConsole), -1);
    EXPECT_NE(strConsole.find("update failed! please try again!\n"), std::string::npos);

    // The updater cannot be written: a program runs from its place (this
    // very updater, as a second stage).
    std::string strDir = MakePackage("pkg", 0);
    {
        RunningProgram running(m_strUpdater);
        EXPECT_EQ(Relaunch({"-local", strDir, "all", "-x"}, &strConsole), -1);
    }
    EXPECT_NE(strConsole.find("RelocateUpdate failed.\n"), std::string::npos);
    EXPECT_TRUE(SecondStageWords().empty());
    EXPECT_EQ(TempDir::Read(m_strRate), "101");
}

TEST_F(RelaunchTest, LaunchCommandOverTheLimitIsNotRun)
{
    RecordingTool updater(m_dir, "busybox");
    updater.Install("exit 0");
    ASSERT_TRUE(AdoptAsMadeByRun(updater.Path()));
    std::string strPara(480, 'w');
    strPara += " ";

    StdoutCapture capture;
    int iRet = UPDATE_LaunchUpdateAt(m_strUpdater.c_str(), "/mnt/usb/", strPara.c_str());
    std::string strConsole = capture.Finish();

    EXPECT_EQ(iRet, -1);
    EXPECT_TRUE(updater.Calls().empty());
    const std::string strFixed =
        "chmod +x " + m_strUpdater + "; " + m_strUpdater + " update -local /mnt/usb/ -loop";
    EXPECT_EQ(strConsole, "update parameters too long: at most " +
                              std::to_string(511 - strFixed.size()) + " characters\n");

    // A package directory that leaves no room for anything.
    StdoutCapture captureDir;
    std::string strDir = "/" + std::string(480, 'd') + "/";
    iRet = UPDATE_LaunchUpdateAt(m_strUpdater.c_str(), strDir.c_str(), "all  -w");
    strConsole = captureDir.Finish();
    EXPECT_EQ(iRet, -1);
    const std::string strNoDir =
        "chmod +x " + m_strUpdater + "; " + m_strUpdater + " update -local  -loop";
    EXPECT_EQ(strConsole, "package directory too long: at most " +
                              std::to_string(511 - strNoDir.size()) + " characters\n");
    EXPECT_TRUE(updater.Calls().empty());

    // Blanks in a row, as the installation driver's "all  -w", make no empty word.
    StdoutCapture captureAgain;
    iRet = UPDATE_LaunchUpdateAt(m_strUpdater.c_str(), "/mnt/usb/", "all  -w");
    (void)captureAgain.Finish();
    ASSERT_EQ(iRet, 0);
    ASSERT_EQ(updater.Calls().size(), 1u);
    EXPECT_EQ(updater.Calls()[0], (Words{"update", "-local", "/mnt/usb/", "all", "-w", "-loop"}));
}

// Only the updater this run extracted is started: one that someone else
// put at the name (or a link to one) never runs.
TEST_F(RelaunchTest, UpdaterNotMadeByThisRunIsNotStarted)
{
    RecordingTool updater(m_dir, "busybox");
    const std::string strOther = m_dir.File("other");
    for (int iCase = 0; iCase < 3; ++iCase) {
        SCOPED_TRACE(iCase);
        remove(m_strUpdater.c_str());
        updater.Install("exit 0");
        if (iCase == 1) {
            ASSERT_EQ(chown(m_strUpdater.c_str(), 65534, 65534), 0);
        } else if (iCase == 2) {
            ASSERT_EQ(rename(m_strUpdater.c_str(), strOther.c_str()), 0);
            ASSERT_EQ(symlink(strOther.c_str(), m_strUpdater.c_str()), 0);
        }
        StdoutCapture capture;
        EXPECT_EQ(UPDATE_LaunchUpdateAt(m_strUpdater.c_str(), "/mnt/usb/", "all "), -1);
        EXPECT_NE(capture.Finish().find(") failed\n"), std::string::npos);
        EXPECT_TRUE(updater.Calls().empty());
    }
}

} // namespace
