#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/stdout_capture.h"
#include "support/test_text.h"
#include "unit/fetch/fetch_fixture.h"

namespace {

using Words = std::vector<std::string>;

// One row: the request's type, path flag and directory, then the two names expected from them.
struct BinPathCase {
    uint16_t usTransType;
    uint16_t usPathFlag;
    const char *pszFilePath;
    const char *pszRemote; // "@" stands for the local package file
    const char *pszLocal;
};

// A directory goes in front of Program.bin in the remote name. For tftp and ftp it is a directory
// on the server, so the local name stays the package file; for the other types that take a
// directory here, both names are the same path.
TEST_F(FetchTest, BinPathNamesWhatIsAskedForAndWhereThePackageLies)
{
    const BinPathCase astCases[] = {
        {TRANS_TFTP, 0, "", "Program.bin", "@"},
        {TRANS_TFTP, 1, "/srv/fw", "/srv/fw/Program.bin", "@"},
        {TRANS_FTP, 1, "fw dir", "fw dir/Program.bin", "@"},
        {TRANS_LOCAL, 1, "/mnt/usb", "/mnt/usb/Program.bin", "/mnt/usb/Program.bin"},
        {TRANS_MYCLOUD, 0, "", "@", "@"},
        {TRANS_OTA, 0, "", "@", "@"},
        {TRANS_OTA, 1, "/d", "/d/Program.bin", "/d/Program.bin"},
        // No word makes these: nothing is transferred, the package lies in place.
        {TRANS_TFTP_IMAGE, 0, "", "Program.bin", "@"},
        {TRANS_TFTP_IMAGE, 1, "/d", "/d/Program.bin", "/d/Program.bin"},
        {2, 1, "/d", "/d/Program.bin", "/d/Program.bin"},
    };
    // The package path lies in the temp directory and is known only at run time, so the table
    // holds a mark that is replaced here.
    auto expand = [&](const char *psz) { return std::string(psz) == "@" ? m_strPackage : psz; };
    for (const BinPathCase &c : astCases) {
        m_stRequest.TransType = c.usTransType;
        m_stRequest.PathFlag = c.usPathFlag;
        text::Copy(m_stRequest.FilePath, sizeof(m_stRequest.FilePath), c.pszFilePath);
        char szRemote[FETCH_NAME_SIZE];
        char szLocal[FETCH_NAME_SIZE];
        ASSERT_EQ(UPDATE_GetBinPathAt(&m_stPaths, &m_stRequest, szRemote, szLocal), 0);
        EXPECT_EQ(std::string(szRemote), expand(c.pszRemote))
            << c.usTransType << " " << c.pszFilePath;
        EXPECT_EQ(std::string(szLocal), expand(c.pszLocal))
            << c.usTransType << " " << c.pszFilePath;
    }
}

TEST_F(FetchTest, BinPathRefusesADirectoryThatWouldCutTheName)
{
    m_stRequest.TransType = TRANS_LOCAL;
    m_stRequest.PathFlag = 1;
    char szRemote[FETCH_NAME_SIZE];
    char szLocal[FETCH_NAME_SIZE];

    // 499 characters, "/" and Program.bin make exactly 511.
    std::string strDir(499, 'd');
    text::Copy(m_stRequest.FilePath, sizeof(m_stRequest.FilePath), strDir.c_str());
    ASSERT_EQ(UPDATE_GetBinPathAt(&m_stPaths, &m_stRequest, szRemote, szLocal), 0);
    EXPECT_EQ(std::string(szLocal), strDir + "/Program.bin");

    strDir += 'd';
    text::Copy(m_stRequest.FilePath, sizeof(m_stRequest.FilePath), strDir.c_str());
    EXPECT_EQ(UPDATE_GetBinPathAt(&m_stPaths, &m_stRequest, szRemote, szLocal), -1);
    EXPECT_STREQ(szRemote, "");
    EXPECT_STREQ(szLocal, "");

    // A directory whose name holds the package's name: its path would be cut
    // there when the directory is taken from it again.
    text::Copy(m_stRequest.FilePath, sizeof(m_stRequest.FilePath), "/mnt/usb/Program.bin.d");
    StdoutCapture capture;
    EXPECT_EQ(UPDATE_GetBinPathAt(&m_stPaths, &m_stRequest, szRemote, szLocal), -1);
    EXPECT_EQ(capture.Finish(), "update invalid bin file /mnt/usb/Program.bin.d/Program.bin "
                                "(Program.bin is not its file name).\n");
    EXPECT_STREQ(szLocal, "");
}

// Outside words full of shell syntax reach the tool as the same words, and
// none of it runs.
TEST_F(FetchTest, HostileWordsReachTheToolAsData)
{
    const std::string strPwned = m_dir.File("pwned");
    const std::string strDir = "d i r/$(touch " + strPwned + ")/;touch " + strPwned + ";x'y\"z`id`";
    // The short fields cannot hold the path: their syntax shows in the words.
    const std::string strUser = "a b;`id`$(id)'\"";
    const std::string strPassword = "p'w\"$(id) *";
    const std::string strAddr = "1.2.3.4;$(id)'`id` x";
    const std::string strRemote = strDir + "/Program.bin";

    struct Case {
        uint16_t usTransType;
        const char *pszTool;
        Words vecExpected;
    } astCases[] = {
        {TRANS_TFTP, "tftp", {"-g", "-r", strRemote, "-l", m_strScratch, strAddr, "-b", "8192"}},
        {TRANS_FTP, "ftpget", {"-u", strUser, "-p", strPassword, strAddr, m_strScratch, strRemote}},
    };
    for (const Case &c : astCases) {
        RecordingTool tool = Tool(c.pszTool);
        tool.Install("echo tool-stderr-" + std::string(c.pszTool) + " >&2; : > " +
                     ShellWord(m_strScratch));
        m_stRequest.TransType = c.usTransType;
        m_stRequest.PathFlag = 1;
        text::Copy(m_stRequest.FilePath, sizeof(m_stRequest.FilePath), strDir.c_str());
        text::Copy(m_stRequest.UserName, sizeof(m_stRequest.UserName), strUser.c_str());
        text::Copy(m_stRequest.Password, sizeof(m_stRequest.Password), strPassword.c_str());
        text::Copy(m_stRequest.RemoteAddr, sizeof(m_stRequest.RemoteAddr), strAddr.c_str());
        // The fields hold the whole hostile values.
        ASSERT_EQ(std::string(m_stRequest.Password), strPassword);
        ASSERT_EQ(std::string(m_stRequest.RemoteAddr), strAddr);

        char szRemote[FETCH_NAME_SIZE];
        char szLocal[FETCH_NAME_SIZE];
        ASSERT_EQ(UPDATE_GetBinPathAt(&m_stPaths, &m_stRequest, szRemote, szLocal), 0);
        StdoutCapture capture;
        int iRet = UPDATE_LoadBinFileAt(&m_stPaths, &m_stRequest, szRemote);
        std::string strConsole = capture.Finish();

        EXPECT_EQ(iRet, 0) << c.pszTool;
        EXPECT_EQ(strConsole, "loading Program.bin....\ndone!\n");
        std::vector<Words> vecCalls = tool.Calls();
        ASSERT_EQ(vecCalls.size(), 1u) << c.pszTool;
        EXPECT_EQ(vecCalls[0], c.vecExpected);
        EXPECT_NE(access(strPwned.c_str(), F_OK), 0) << "shell syntax in a word was run";
        // The directory is made first, and the tool's error output lands in the log.
        EXPECT_EQ(access(m_strTmp.c_str(), F_OK), 0);
        EXPECT_NE(TempDir::Read(m_strLog).find("tool-stderr-" + std::string(c.pszTool)),
                  std::string::npos);
    }
}

// Fixed names and plain values read in the command as they stand; the log
// line is the same command with the mask as the password word.
TEST_F(FetchTest, CommandAndLogLineReadAsWritten)
{
    const std::string strTail = " 2>> " + m_strLog;
    struct Case {
        uint16_t usTransType;
        const char *pszTool;
        const char *pszPassword;
        std::string strCmd;
        std::string strLogged;
    } astCases[] = {
        {TRANS_TFTP, "tftp", "vexol",
         "mkdir -p " + m_strTmp + "; tftp -g -r Program.bin -l " + m_strScratch +
             " 127.0.0.1 -b 8192" + strTail,
         "mkdir -p " + m_strTmp + "; tftp -g -r Program.bin -l " + m_strScratch +
             " 127.0.0.1 -b 8192" + strTail},
        {TRANS_FTP, "ftpget", "vexol",
         "mkdir -p " + m_strTmp + "; ftpget -u admin -p vexol 127.0.0.1 " + m_strScratch +
             " Program.bin" + strTail,
         "mkdir -p " + m_strTmp + "; ftpget -u admin -p ****** 127.0.0.1 " + m_strScratch +
             " Program.bin" + strTail},
        // A password that needs quotes shows its mask all the same.
        {TRANS_FTP, "ftpget", "Zq7'secret",
         "mkdir -p " + m_strTmp + "; ftpget -u admin -p 'Zq7'\\''secret' 127.0.0.1 " +
             m_strScratch + " Program.bin" + strTail,
         "mkdir -p " + m_strTmp + "; ftpget -u admin -p ****** 127.0.0.1 " + m_strScratch +
             " Program.bin" + strTail},
    };
    for (const Case &c : astCases) {
        RecordingTool tool = Tool(c.pszTool);
        remove((tool.Path() + ".calls").c_str());
        tool.Install(": > " + ShellWord(m_strScratch));
        m_stRequest.TransType = c.usTransType;
        text::Copy(m_stRequest.Password, sizeof(m_stRequest.Password), c.pszPassword);

        char szCmd[FETCH_CMD_SIZE];
        ASSERT_EQ(UPDATE_MakeLoadCmdAt(&m_stPaths, &m_stRequest, "Program.bin", szCmd), 0);
        EXPECT_EQ(std::string(szCmd), c.strCmd);

        remove(m_strLog.c_str());
        ASSERT_EQ(report::OpenLog(m_strLog.c_str()), 0);
        StdoutCapture capture;
        int iRet = UPDATE_LoadBinFileAt(&m_stPaths, &m_stRequest, "Program.bin");
        std::string strConsole = capture.Finish();
        report::CloseLog();

        ASSERT_EQ(iRet, 0);
        std::string strLog = TempDir::Read(m_strLog);
        EXPECT_NE(strLog.find("]loading cmd: " + c.strLogged + "\n"), std::string::npos) << strLog;
        EXPECT_EQ(strLog.find("Zq7"), std::string::npos);
        EXPECT_EQ(strConsole.find("Zq7"), std::string::npos);
        // The tool itself gets the real password.
        ASSERT_EQ(tool.Calls().size(), 1u);
        if (c.usTransType == TRANS_FTP) {
            EXPECT_EQ(tool.Calls()[0][3], c.pszPassword);
        }
    }
}

// At most three attempts, with a pause of a second after each failure.
TEST_F(FetchTest, FailingTransferIsTriedThreeTimes)
{
    struct Case {
        const char *pszBody;
        size_t ulCalls;
        int iRet;
        const char *pszConsole;
        int iMinSeconds;
    } astCases[] = {
        {"[ \"$CALLS\" -ge 2 ] || exit 1; : > \"$5\"", 2, 0, "loading Program.bin....\ndone!\n", 1},
        {"exit 1", 3, -1, "loading Program.bin....\nload bin file failed! please try again!\n", 3},
        // A tool that says it worked but left no file fetched nothing.
        {"exit 0", 3, -1, "loading Program.bin....\nload bin file failed! please try again!\n", 3},
    };
    for (const Case &c : astCases) {
        RecordingTool tool = Tool("tftp");
        remove((tool.Path() + ".calls").c_str());
        tool.Install(c.pszBody);
        m_stRequest.TransType = TRANS_TFTP;

        auto tStart = std::chrono::steady_clock::now();
        StdoutCapture capture;
        int iRet = UPDATE_LoadBinFileAt(&m_stPaths, &m_stRequest, "Program.bin");
        std::string strConsole = capture.Finish();
        auto tElapsed = std::chrono::steady_clock::now() - tStart;

        EXPECT_EQ(iRet, c.iRet);
        EXPECT_EQ(tool.Calls().size(), c.ulCalls);
        EXPECT_EQ(strConsole, c.pszConsole);
        EXPECT_GE(tElapsed, std::chrono::seconds(c.iMinSeconds));
    }
}

// A command one character over the limit is refused and nothing runs; one
// that just fits runs.
TEST_F(FetchTest, CommandOverTheLimitIsRefusedNeverCut)
{
    RecordingTool tool = Tool("tftp");
    tool.Install(": > " + ShellWord(m_strScratch));
    m_stRequest.TransType = TRANS_TFTP;

    char szCmd[FETCH_CMD_SIZE];
    ASSERT_EQ(fetch::BuildLoadCmdAt(&m_stPaths, &m_stRequest, "x", "", szCmd), 0);
    size_t ulBase = strlen(szCmd) - 1;
    ASSERT_LT(ulBase, static_cast<size_t>(FETCH_CMD_MAX));

    std::string strFits(FETCH_CMD_MAX - ulBase, 'x');
    ASSERT_EQ(fetch::BuildLoadCmdAt(&m_stPaths, &m_stRequest, strFits.c_str(), "", szCmd), 0);
    EXPECT_EQ(strlen(szCmd), static_cast<size_t>(FETCH_CMD_MAX));

    std::string strOver = strFits + "x";
    EXPECT_EQ(fetch::BuildLoadCmdAt(&m_stPaths, &m_stRequest, strOver.c_str(), "", szCmd), -1);
    EXPECT_STREQ(szCmd, "");

    // Quotes grow a word to four characters each: a name of quotes overflows.
    std::string strQuotes(200, '\'');
    StdoutCapture capture;
    int iRet = UPDATE_LoadBinFileAt(&m_stPaths, &m_stRequest, strQuotes.c_str());
    std::string strConsole = capture.Finish();
    EXPECT_EQ(iRet, -1);
    // What is too long is named with the room the command leaves for it.
    ASSERT_EQ(fetch::BuildLoadCmdAt(&m_stPaths, &m_stRequest, "/Program.bin", m_stRequest.Password,
                                    szCmd),
              0);
    EXPECT_EQ(strConsole, "server directory too long: at most " +
                              std::to_string(FETCH_CMD_MAX - strlen(szCmd)) + " characters\n");
    EXPECT_TRUE(tool.Calls().empty());

    StdoutCapture captureFits;
    iRet = UPDATE_LoadBinFileAt(&m_stPaths, &m_stRequest, strFits.c_str());
    (void)captureFits.Finish();
    ASSERT_EQ(iRet, 0);
    ASSERT_EQ(tool.Calls().size(), 1u);
    EXPECT_EQ(tool.Calls()[0][2], strFits);
}

// The tools write into the private directory only: a link or fifo that a
// user put at the package's name is replaced by the whole package, and what
// the link pointed to stays as it was.
TEST_F(FetchTest, PlantedPackageNameIsReplacedNotWrittenThrough)
{
    const std::string strVictim = m_dir.Write("mtd1", "u-boot");
    RecordingTool tool = Tool("tftp");
    tool.Install("printf package > \"$5\"");
    m_stRequest.TransType = TRANS_TFTP;
    for (int iLink = 0; iLink < 2; ++iLink) {
        remove(m_strPackage.c_str());
        ASSERT_EQ(iLink ? symlink(strVictim.c_str(), m_strPackage.c_str())
                        : mkfifo(m_strPackage.c_str(), 0666),
                  0);
        StdoutCapture capture;
        EXPECT_EQ(UPDATE_LoadBinFileAt(&m_stPaths, &m_stRequest, "Program.bin"), 0);
        (void)capture.Finish();
        EXPECT_EQ(TempDir::Read(m_strPackage), "package");
        EXPECT_EQ(TempDir::Read(strVictim), "u-boot");
    }
}

// Types without a transfer succeed without a command, without console output and without calling a
// tool.
TEST_F(FetchTest, LocalPackageIsNotTransferred)
{
    RecordingTool tftp = Tool("tftp");
    tftp.Install("exit 0");
    // The single images' tftp type and types no word makes transfer no package either.
    for (uint16_t usType : {uint16_t(TRANS_LOCAL), uint16_t(TRANS_TFTP_IMAGE), uint16_t(2)}) {
        m_stRequest.TransType = usType;
        m_stRequest.PathFlag = 1;

        char szCmd[FETCH_CMD_SIZE];
        // Filled with other characters first, so that an empty string can only come from the call.
        memset(szCmd, 'z', sizeof(szCmd));
        EXPECT_EQ(UPDATE_MakeLoadCmdAt(&m_stPaths, &m_stRequest, "/mnt/usb/Program.bin", szCmd),
                  0);
        // Returning 0 with an empty command means there is nothing to run; a refused command also
        // empties the buffer but returns -1.
        EXPECT_STREQ(szCmd, "");

        StdoutCapture capture;
        int iRet = UPDATE_LoadBinFileAt(&m_stPaths, &m_stRequest, "/mnt/usb/Program.bin");
        std::string strConsole = capture.Finish();
        EXPECT_EQ(iRet, 0) << usType;
        EXPECT_EQ(strConsole, "") << usType;
    }
    // Checked once after the loop, since the record covers all three types.
    EXPECT_TRUE(tftp.Calls().empty());
}

} // namespace
