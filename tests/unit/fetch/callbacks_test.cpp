// The pieces of the web transfers that need no peer: the base64 body, the
// read, write and progress callbacks, and the set-ups that never reach the
// network.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "base/report.h"
#include "base/status.h"
#include "base/text.h"
#include "fetch/base64.h"
#include "fetch/http_download.h"
#include "fetch/ota_download.h"
#include "fetch/web_fetch.h"
#include "support/stdout_capture.h"
#include "support/temp_dir.h"
#include "support/test_text.h"

namespace {

// Gives the decoded bytes as a string, or "<refused>" when the decoder returns a negative length;
// piLen receives that raw length either way. The array holds 1024 bytes whatever ulCap says, so
// ulCap must not be larger.
std::string Decode(const std::string &sText, size_t ulCap = OTA_BODY_SIZE, int *piLen = nullptr)
{
    unsigned char aucOut[1024] = {};
    int iLen = FUNC_Base64Decode(sText.c_str(), aucOut, ulCap);
    if (piLen != nullptr) {
        *piLen = iLen;
    }
    if (iLen < 0) {
        return "<refused>";
    }
    // Built with an explicit length, so decoded zero bytes stay in the string.
    return std::string(reinterpret_cast<char *>(aucOut), static_cast<size_t>(iLen));
}

TEST(Base64Decode, DecodesPaddedAndUnpaddedGroups)
{
    // The expected bytes are a std::string because the last case starts with a zero byte; its 12
    // characters with two of padding give 3 * 3 - 2 = 7 bytes. That literal is split before "abc"
    // because those letters are hex digits and would extend the \x80 escape.
    struct Case {
        const char *pszText;
        std::string sBytes;
    } astCases[] = {
        {"", ""},
        {"YQ==", "a"},   // two padding characters: one byte
        {"YWI=", "ab"},
        {"YWJj", "abc"}, // four characters, no padding: three bytes
        {"eyJzbiI6IkRWUi0xIiwidmVyIjoiVjQuMCJ9", "{\"sn\":\"DVR-1\",\"ver\":\"V4.0\"}"},
        {"AP8QgGFiYw==", std::string("\x00\xff\x10\x80" "abc", 7)},
    };
    for (const Case &c : astCases) {
        // No case expects -2, so a length that was not filled in fails the comparison. The empty
        // text must give 0, which is a success and not a refusal.
        int iLen = -2;
        EXPECT_EQ(Decode(c.pszText, OTA_BODY_SIZE, &iLen), c.sBytes) << c.pszText;
        EXPECT_EQ(iLen, static_cast<int>(c.sBytes.size())) << c.pszText;
    }

    // Covers each byte value once. 256 is 85 * 3 + 1, so the encoded text also ends in a group
    // with two padding characters.
    std::string sAll;
    for (int i = 0; i < 256; ++i) {
        sAll += static_cast<char>(i);
    }
    EXPECT_EQ(Decode(Base64Encode(sAll)), sAll);
}

TEST(Base64Decode, RefusesTextThatIsNotBase64)
{
    // Entries of four characters, such as "YW=j" and "YW-_", pass the length rule, so only the
    // check of the characters can refuse them.
    const char *const apszBad[] = {
        "Y",            // short groups: the length is no multiple of four
        "YWJ",
        "YWJjZ",
        "YW=j",         // padding in the middle of a group
        "Y===",
        "====",
        "YQ==YWJj",     // padding before the last group
        "YWJj\n",       // a line end is no base64 character
        "YW Jj",
        "YW-_",         // the URL alphabet is not the one used here
        "\xc3\xa4YWJ",
    };
    for (const char *pszBad : apszBad) {
        EXPECT_EQ(Decode(pszBad), "<refused>") << pszBad;
    }
}

TEST(Base64Decode, RefusesBytesThatDoNotFitTheBuffer)
{
    // Three bytes fill a capacity of three exactly: no room is needed for a terminator. One byte
    // less refuses the whole text, and no shortened result is returned.
    EXPECT_EQ(Decode("YWJj", 3), "abc");
    EXPECT_EQ(Decode("YWJj", 2), "<refused>");
    EXPECT_EQ(Decode("YWJjYQ==", 3), "<refused>");
    // The longest parameter the request holds fits the body buffer.
    std::string sLongest(DOWNLOAD_OTA_PARAM_SIZE - 1 - (DOWNLOAD_OTA_PARAM_SIZE - 1) % 4, 'A');
    // sLongest is the parameter size less its terminator, rounded down to whole groups of four. A
    // size of 1024, for example, would give 1020 characters and 765 bytes; 'A' needs no padding,
    // so each group yields its full three bytes.
    int iLen = 0;
    EXPECT_EQ(Decode(sLongest, OTA_BODY_SIZE, &iLen).size(), sLongest.size() / 4 * 3);
}

TEST(OtaBodyReader, HandsOverOneByteAtATimeThenEnds)
{
    // The zero in the middle shows that the count in ulLeft ends the body, not a terminator.
    const unsigned char aucBody[] = {'{', 0, '}'};
    OtaBodyReader stReader = {aucBody, sizeof(aucBody)};
    std::string sGot;
    char acBuf[16];
    size_t n;
    // Each call may fill 16 bytes but hands over one, and a return of 0 is how a libcurl read
    // callback signals the end of the body.
    while ((n = UPDATE_OnRead(acBuf, 1, sizeof(acBuf), &stReader)) != 0) {
        ASSERT_EQ(n, 1u);
        sGot.append(acBuf, n);
    }
    EXPECT_EQ(sGot, std::string("{\0}", 3));
    EXPECT_EQ(stReader.ulLeft, 0u);

    OtaBodyReader stFull = {aucBody, sizeof(aucBody)};
    // A size or count of zero leaves no room, so the reader must not move on; otherwise a body
    // byte would be lost.
    EXPECT_EQ(UPDATE_OnRead(acBuf, 0, 16, &stFull), 0u);
    EXPECT_EQ(UPDATE_OnRead(acBuf, 1, 0, &stFull), 0u);
    EXPECT_EQ(stFull.ulLeft, sizeof(aucBody)) << "an empty buffer takes nothing";

    StdoutCapture capture;
    // A null buffer and a null reader each return 0 and print one line, which is why the message
    // is expected twice.
    EXPECT_EQ(UPDATE_OnRead(nullptr, 1, 16, &stFull), 0u);
    EXPECT_EQ(UPDATE_OnRead(acBuf, 1, 16, nullptr), 0u);
    EXPECT_EQ(capture.Finish(), "Input params invalid.\nInput params invalid.\n");
}

TEST(TransferWrite, StoresEveryBlockInTheFileAtOnce)
{
    TempDir tmp;
    std::string sPath = tmp.File("Program.bin");
    FILE *fp = fopen(sPath.c_str(), "w+be");
    ASSERT_NE(fp, nullptr);
    setbuf(fp, nullptr);
    char acFirst[] = "first block ";
    char acSecond[] = "second";
    EXPECT_EQ(UPDATE_OnWrite(acFirst, 1, strlen(acFirst), fp), strlen(acFirst));
    // Another reader sees the block before the next one arrives.
    EXPECT_EQ(TempDir::Read(sPath), "first block ");
    EXPECT_EQ(UPDATE_OnWrite(acSecond, 1, strlen(acSecond), fp), strlen(acSecond));
    fclose(fp);
    EXPECT_EQ(TempDir::Read(sPath), "first block second");
    EXPECT_EQ(UPDATE_OnWrite(acFirst, 1, 4, nullptr), 0u);
    // A file that takes no bytes stores no items, which ends libcurl's
    // attempt; so do items of no size.
    FILE *fpReadOnly = fopen(sPath.c_str(), "rbe");
    ASSERT_NE(fpReadOnly, nullptr);
    EXPECT_EQ(UPDATE_OnWrite(acFirst, 1, 4, fpReadOnly), 0u);
    EXPECT_EQ(UPDATE_OnWrite(acFirst, 0, 4, fpReadOnly), 0u);
    fclose(fpReadOnly);
    EXPECT_EQ(TempDir::Read(sPath), "first block second");
}

TEST(TransferPercent, IsRoundedDownAndZeroWhileTheTotalIsUnknown)
{
    struct Case {
        double dTotal;
        double dDone;
        uint32_t uiPercent;
    } astCases[] = {
        {0, 0, 0},          {0, 5000, 0},     {-1, 5000, 0},   {200000, 80000, 40},
        {3, 2, 66},         {1000, 999, 99},  {1000, 1000, 100}, {1000, 5000, 100},
        {1e12, 1, 0},
    };
    for (const Case &c : astCases) {
        EXPECT_EQ(http_download::TransferPercent(c.dTotal, c.dDone), c.uiPercent)
            << c.dDone << " of " << c.dTotal;
    }
}

class TransferFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_rate = m_tmp.File("update_rate.log");
        m_download = m_tmp.File("download_stat.log");
        m_package = m_tmp.File("Program.bin");
        m_psResult = m_tmp.File("psResult");
        m_files = {m_rate.c_str(), m_download.c_str(), m_package.c_str(), m_psResult.c_str(),
                   &m_memory};
        status::Reset();
        ASSERT_EQ(report::OpenLog(m_tmp.File("update.log").c_str()), 0);
    }
    void TearDown() override
    {
        report::CloseLog();
        status::Reset();
    }
    std::string Log() const { return TempDir::Read(m_tmp.File("update.log")); }

    TempDir m_tmp;
    std::string m_rate, m_download, m_package, m_psResult;
    StatusMemory m_memory;
    StatusFiles m_files = {};
};

TEST_F(TransferFilesTest, ProgressCallbackPublishesTheCurrentAttempt)
{
    ASSERT_EQ(UPDATE_InitDownloadStatAt(&m_files, &g_stDownloadState), 0);
    ASSERT_TRUE(text::Copy(g_stDownloadState.DownloadUrl, sizeof(g_stDownloadState.DownloadUrl),
                           "http://127.0.0.1/Program.bin"));
    EXPECT_EQ(TempDir::Read(m_download), "Stat:1,DownladRate:0");

    struct Step {
        double dTotal;
        double dNow;
        const char *pszRecord;
        const char *pszRate;
    } astSteps[] = {
        {0, 0, "Stat:0,DownladRate:0", "0"}, // nothing announced yet
        {200000, 80000, "Stat:0,DownladRate:40", "20"},
        {200000, 200000, "Stat:0,DownladRate:100", "50"},
        {120000, 0, "Stat:0,DownladRate:0", "0"}, // a resumed attempt starts again
    };
    for (const Step &s : astSteps) {
        EXPECT_EQ(UPDATE_OnProgress(&m_files, s.dTotal, s.dNow, 123, 45), 0);
        EXPECT_EQ(TempDir::Read(m_download), s.pszRecord);
        EXPECT_EQ(TempDir::Read(m_rate), s.pszRate);
        UpdateStatus stStatus;
        status::Get(&stStatus);
        EXPECT_EQ(stStatus.Progress, atoi(s.pszRate));
    }
}

TEST_F(TransferFilesTest, SetUpFailuresMakeNoRequest)
{
    std::string sLong = "http://127.0.0.1/" + std::string(DOWNLOAD_URL_SIZE, 'a');
    std::string sNoDir = m_tmp.File("no-such-dir/file");
    std::string sLongPath = m_tmp.File(std::string(DOWNLOAD_PATH_SIZE, 'p'));
    struct Case {
        const char *pszWhat;
        StatusFiles stFiles;
        std::string sUrl;
        int iResult;
        const char *pszReport;
    } astCases[] = {
        {"status file cannot be written",
         {m_rate.c_str(), sNoDir.c_str(), m_package.c_str(), m_psResult.c_str(), &m_memory},
         "http://127.0.0.1:9/Program.bin", -1, "failed to openfailed to init download stat\n"},
        {"package cannot be opened",
         {m_rate.c_str(), m_download.c_str(), sNoDir.c_str(), m_psResult.c_str(), &m_memory},
         "http://127.0.0.1:9/Program.bin", -1, "Fail to open file\n"},
        {"address too long", m_files, sLong, -1, "Invalid param.\n"},
        {"package path too long",
         {m_rate.c_str(), m_download.c_str(), sLongPath.c_str(), m_psResult.c_str(),
          &m_memory},
         "http://127.0.0.1:9/Program.bin", -1, "Invalid param.\n"},
    };
    for (const Case &c : astCases) {
        for (bool bOta : {false, true}) {
            status::Reset();
            StdoutCapture capture;
            int iRet = bOta ? UPDATE_DownloadOtaAt(&c.stFiles, c.sUrl.c_str(), "YWJj")
                            : UPDATE_DownloadHttpAt(&c.stFiles, c.sUrl.c_str());
            std::string sConsole = capture.Finish();
            EXPECT_EQ(iRet, c.iResult) << c.pszWhat << (bOta ? " (ota)" : "");
            EXPECT_EQ(sConsole, c.pszReport) << c.pszWhat << (bOta ? " (ota)" : "");
            EXPECT_EQ(sConsole.find("Http breakpoint"), std::string::npos) << c.pszWhat;
        }
    }
    EXPECT_NE(access(m_package.c_str(), F_OK), 0) << "no package file was made";

    StdoutCapture capture;
    EXPECT_EQ(UPDATE_HttpTransferAt(&m_files, nullptr), -1);
    EXPECT_EQ(UPDATE_OtaTransferAt(&m_files, nullptr), -1);
    EXPECT_EQ(capture.Finish(), "Invalid param.\nInvalid param.\n");
}

TEST_F(TransferFilesTest, FetchNamesTheFailureOfEachTransfer)
{
    std::string sNoDir = m_tmp.File("no-such-dir/file");
    StatusFiles stFiles = {m_rate.c_str(), m_download.c_str(), sNoDir.c_str(), m_psResult.c_str(),
                           &m_memory};
    StdoutCapture capture;
    EXPECT_EQ(fetch::HttpAt(&stFiles, "http://127.0.0.1:9/Program.bin"), -1);
    EXPECT_EQ(fetch::OtaAt(&stFiles, "http://127.0.0.1:9/ota", ""), -1);
    EXPECT_EQ(capture.Finish(), "Fail to open file\ndownload version failed.\n"
                                "Fail to open file\nOTA download version failed\n");
    EXPECT_NE(Log().find("]download version failed.\n"), std::string::npos);
    EXPECT_NE(Log().find("]OTA download version failed\n"), std::string::npos);
}

} // namespace
