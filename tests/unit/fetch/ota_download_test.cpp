// "-ota" requests against the fault server of the tests, which keeps every
// request as it arrived.
#include <gtest/gtest.h>

#include <string>

#include "unit/fetch/web_peer_fixture.h"

namespace {

using OtaDownloadTest = WebPeerTest;

// The body is the caller's business: whatever the base64 text stands for is
// sent unchanged, declared as JSON.
TEST_F(OtaDownloadTest, PostsExactlyTheDecodedBodyAsJson)
{
    ASSERT_TRUE(StartFault());
    // The binary row gives its length, 7, because the leading zero byte would otherwise end the
    // string at once. Its literal is split after \x80 because the letters a, b and c are hex
    // digits and would be read as part of the escape.
    struct Case {
        const char *pszParam;
        std::string sBody;
    } astCases[] = {
        {"eyJzbiI6IkRWUi0xIiwidmVyIjoiVjQuMCJ9", "{\"sn\":\"DVR-1\",\"ver\":\"V4.0\"}"},
        {"AP8QgGFiYw==", std::string("\x00\xff\x10\x80" "abc", 7)},
        {"", ""},
    };
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.pszParam);
        // The server keeps its requests across rows, so each row counts from here; exactly one
        // more means that nothing was sent twice.
        size_t ulBefore = m_fault.Requests().size();
        FetchJob stJob = Job(m_fault.Url("/ok/20000"), "ota");
        stJob.sOtaParam = c.pszParam;
        FetchOutcome stOut = RunFetch(stJob);
        ASSERT_TRUE(stOut.bRan) << stOut.sConsole;
        EXPECT_EQ(stOut.iResult, 0) << stOut.sConsole;
        EXPECT_TRUE(Package() == webpeers::Pattern(0, 20000));
        EXPECT_EQ(DownloadFile(), "Stat:0,DownladRate:100");
        EXPECT_EQ(stOut.sConsole, "");

        std::vector<webpeers::FaultServer::Request> vReq = m_fault.Requests();
        ASSERT_EQ(vReq.size(), ulBefore + 1);
        const webpeers::FaultServer::Request &r = vReq.back();
        // Searching backwards from position 0 can only match at the start, so this tests the
        // request line itself.
        EXPECT_EQ(r.sHead.rfind("POST /ok/20000 HTTP/1.1\r\n", 0), 0u) << r.sHead;
        EXPECT_TRUE(Contains(r.sHead, "\r\nContent-type:application/json\r\n")) << r.sHead;
        // Leaving out the first letter matches either case. The form content type that libcurl
        // adds to a POST by default would be counted as a third.
        EXPECT_EQ(Count(r.sHead, "ontent-"), 2u) << "one content type, one length: " << r.sHead;
        // The length is that of the decoded body, not of the base64 text: the binary row must
        // announce 7.
        EXPECT_TRUE(Contains(r.sHead, "\r\nContent-Length: " + std::to_string(c.sBody.size()) + "\r\n"))
            << r.sHead;
        EXPECT_TRUE(r.sBody == c.sBody) << r.sBody;
        // A package already in place is used without a request, so the next row would send nothing
        // if this one stayed.
        ASSERT_EQ(unlink(FetchPackageFile(m_run).c_str()), 0);
    }
}

// 404 is the server's "no package"; any other answer of a package's size is
// taken as it came and left to the CRC check; a short one is no package.
TEST_F(OtaDownloadTest, JudgesTheAnswerByStatusAndSize)
{
    ASSERT_TRUE(StartFault());
    int iClosedPort = webpeers::FreePort();
    // The 404 page has 30000 bytes, so its size cannot be what fails it; curl's own code is 0
    // there because the transfer itself went through. The 500 answer is logged with its status and
    // still kept as the package.
    struct Case {
        const char *pszWhat;
        std::string sUrl;
        int iResult;
        std::string sConsole;
        std::string sPackage;
        std::string sRate;
    } astCases[] = {
        {"404 with a long page", m_fault.Url("/status/404/30000"), 4,
         "Http breakpoint transmission fails. err is 0/404\nDownload failed err is[4]\n"
         "Fail to call curl_easy_perform, err:0\nOTA download version failed\n",
         "<missing>", "101"},
        {"500 with a large body", m_fault.Url("/status/500/20000"), 0,
         "Http breakpoint transmission fails. err is 0/500\n", webpeers::Pattern(0, 20000), "50"},
        {"1000 bytes with 200", m_fault.Url("/ok/1000"), 2,
         "Download failed err is[2]\nFile too small, maybe no file on website.\n"
         "OTA download version failed\n",
         "<missing>", "101"},
        {"refused connection", "http://127.0.0.1:" + std::to_string(iClosedPort) + "/ota", 4,
         "Http breakpoint transmission fails. err is 7/0\nDownload failed err is[4]\n"
         "Fail to call curl_easy_perform, err:7\nOTA download version failed\n",
         "<missing>", "101"},
    };
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.pszWhat);
        FetchJob stJob = Job(c.sUrl, "ota");
        stJob.sOtaParam = "eyJzbiI6IkRWUi0xIn0=";
        FetchOutcome stOut = RunFetch(stJob);
        ASSERT_TRUE(stOut.bRan) << stOut.sConsole;
        EXPECT_EQ(stOut.iResult, c.iResult);
        EXPECT_EQ(stOut.sConsole, c.sConsole);
        // The message shows at most 64 characters, since a package here can be 20000 bytes long.
        EXPECT_TRUE(Package() == c.sPackage) << Package().substr(0, 64);
        EXPECT_EQ(RateFile(), c.sRate);
        if (c.iResult != 0) {
            EXPECT_EQ(DownloadFile(), "<missing>");
        }
        // The result is not checked because only the 500 row leaves a package to remove.
        unlink(FetchPackageFile(m_run).c_str());
    }
}

// A parameter that is not base64 is refused before anything is sent or
// opened, and stays out of the reports.
TEST_F(OtaDownloadTest, RefusesAParameterThatIsNotBase64)
{
    ASSERT_TRUE(StartFault());
    // The first text has 19 characters, not a multiple of four. The last has eight, so its length
    // is fine and only the equals sign in the middle gives it away.
    for (const char *pszParam : {"eyJzbiI6IkRWUi0xIn0", "token=s3cret-value", "eyJz=iI6"}) {
        SCOPED_TRACE(pszParam);
        FetchJob stJob = Job(m_fault.Url("/ok/20000"), "ota");
        stJob.sOtaParam = pszParam;
        FetchOutcome stOut = RunFetch(stJob);
        ASSERT_TRUE(stOut.bRan) << stOut.sConsole;
        // The refusal has its own result, apart from the 2 and 4 of transfers that were tried.
        EXPECT_EQ(stOut.iResult, -1);
        // The report gives only the length, such as 19 for the first text, so the caller can
        // recognise the parameter without its content being shown.
        std::string sLength = std::to_string(strlen(pszParam));
        EXPECT_EQ(stOut.sConsole, "OTA param is not base64 text (" + sLength +
                                      " characters), request not sent.\n"
                                      "OTA download version failed\n");
        EXPECT_FALSE(Contains(stOut.sLog, pszParam));
        EXPECT_EQ(Package(), "<missing>");
    }
    // The server was running throughout, so an empty list means that no row sent a request.
    EXPECT_TRUE(m_fault.Requests().empty());
}

} // namespace
