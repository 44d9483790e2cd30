// "-mycloud" downloads against real peers: Debian's nginx over HTTP and
// HTTPS (ranges, redirects, error pages of a real server) and the fault
// server of the tests for stalls, missing lengths and short answers.
#include <gtest/gtest.h>

#include <chrono>
#include <sys/stat.h>
#include <string>
#include <thread>

#include "unit/fetch/web_peer_fixture.h"

namespace {

using HttpDownloadTest = WebPeerTest;

TEST_F(HttpDownloadTest, FetchesTheWholePackageOverHttpAndHttps)
{
    std::string sPackage = AddPackage("Program.bin", 300000);
    ASSERT_TRUE(StartNginx(true));
    for (bool bHttps : {false, true}) {
        SCOPED_TRACE(bHttps ? "https" : "http");
        FetchJob stJob =
            Job(bHttps ? m_nginx.HttpsUrl("/Program.bin") : m_nginx.HttpUrl("/Program.bin"));
        // The test's CA takes the place of the system's; verification stays
        // as libcurl has it.
        stJob.sCaBundle = bHttps ? m_ca.sCaFile : "";
        FetchOutcome stOut = RunFetch(stJob);
        SKIP_WITHOUT_NAMESPACE(stOut);
        ASSERT_TRUE(stOut.bRan) << stOut.sConsole;
        EXPECT_EQ(stOut.iResult, 0) << stOut.sConsole;
        EXPECT_TRUE(Package() == sPackage) << "package differs from the served file";
        EXPECT_EQ(DownloadFile(), "Stat:0,DownladRate:100");
        EXPECT_EQ(RateFile(), "50") << "half the transfer, no installation yet";
        EXPECT_EQ(stOut.iError, 0);
        EXPECT_FALSE(Contains(stOut.sLog, "Http breakpoint")) << stOut.sLog;
        EXPECT_EQ(stOut.sConsole, "");
        ASSERT_EQ(unlink(FetchPackageFile(m_run).c_str()), 0);
    }
    EXPECT_EQ(Count(m_nginx.AccessLog(), "\"GET /Program.bin HTTP/1.1\" 200 300000"), 2u);
}

TEST_F(HttpDownloadTest, HttpsRefusesAServerThatTheDeviceDoesNotTrust)
{
    AddPackage("Program.bin", 300000);
    ASSERT_TRUE(StartNginx(true));
    FetchOutcome stOut = RunFetch(Job(m_nginx.HttpsUrl("/Program.bin")));
    ASSERT_TRUE(stOut.bRan) << stOut.sConsole;
    EXPECT_EQ(stOut.iResult, 4);
    EXPECT_TRUE(Contains(stOut.sLog, "Fail to call curl_easy_perform, err:60\n")) << stOut.sLog;
    EXPECT_EQ(Package(), "<missing>");
    EXPECT_EQ(DownloadFile(), "<missing>");
    EXPECT_EQ(RateFile(), "101");
    EXPECT_FALSE(Contains(m_nginx.AccessLog(), "GET /Program.bin")) << "no request went out";
}

// A stall after part of the file: the next attempt asks the real server for
// the rest, and the file goes on at the first byte that was missing. The
// second row stalls so late that the last attempt announces less than a
// package's minimum; the whole file is what counts.
TEST_F(HttpDownloadTest, ResumesAStalledTransferAtTheFirstMissingByte)
{
    struct Case {
        const char *pszWhat;
        size_t ulSize;
        size_t ulCut;
    } astCases[] = {
        {"stall in the middle", 300000, 120000},
        {"stall before a short tail", 300000, 296000},
    };
    std::string sPackage = AddPackage("Program.bin", 300000);
    ASSERT_TRUE(StartNginx());
    ASSERT_TRUE(StartFault(m_nginx.HttpPort()));
    if (!FetchTimeScaleAvailable()) {
        std::printf("no time scaling built: each stall takes the real 30 seconds\n");
    }
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.pszWhat);
        size_t ulBefore = m_fault.Requests().size();
        FetchJob stJob = Job(m_fault.Url("/stall/" + std::to_string(c.ulCut) + "/Program.bin"));
        stJob.bScaled = true;
        FetchOutcome stOut = RunFetch(stJob);
        ASSERT_TRUE(stOut.bRan) << stOut.sConsole;
        EXPECT_EQ(stOut.iResult, 0) << stOut.sLog;
        EXPECT_TRUE(Package() == sPackage) << "resumed file differs";

        std::vector<webpeers::FaultServer::Request> vReq = m_fault.Requests();
        ASSERT_EQ(vReq.size(), ulBefore + 2);
        EXPECT_FALSE(Contains(vReq[ulBefore].sHead, "Range:"));
        std::string sRange = "\r\nRange: bytes=" + std::to_string(c.ulCut) + "-\r\n";
        EXPECT_TRUE(Contains(vReq[ulBefore + 1].sHead, sRange)) << vReq[ulBefore + 1].sHead;
        EXPECT_TRUE(Contains(stOut.sLog, "Http breakpoint transmission fails. err is 28/200\n"))
            << stOut.sLog;
        EXPECT_TRUE(Contains(stOut.sLog, "Http breakpoint transmission fails. err is 0/206\n"))
            << stOut.sLog;
        EXPECT_FALSE(Contains(stOut.sLog, "File too small"));
        EXPECT_EQ(DownloadFile(), "Stat:0,DownladRate:100");
        ASSERT_EQ(unlink(FetchPackageFile(m_run).c_str()), 0);
    }
    std::string sAccess = m_nginx.AccessLog();
    EXPECT_TRUE(Contains(sAccess, "\" 206 180000 ")) << sAccess;
    EXPECT_TRUE(Contains(sAccess, "\" 206 4000 ")) << sAccess;
}

// No announced length: the stalled transfer is still resumed while it brings
// bytes, but a file without a size is never taken for a package.
TEST_F(HttpDownloadTest, ResumesATransferWithoutLengthThenFindsItTooSmall)
{
    ASSERT_TRUE(StartFault());
    FetchJob stJob = Job(m_fault.Url("/nolength/50000/20000"));
    stJob.bScaled = true;
    FetchOutcome stOut = RunFetch(stJob);
    ASSERT_TRUE(stOut.bRan) << stOut.sConsole;
    EXPECT_EQ(stOut.iResult, 2);
    std::vector<webpeers::FaultServer::Request> vReq = m_fault.Requests();
    ASSERT_EQ(vReq.size(), 2u);
    EXPECT_TRUE(Contains(vReq[1].sHead, "\r\nRange: bytes=20000-\r\n")) << vReq[1].sHead;
    // Publishing the state "too small" is the run's next publication: it
    // fails the run at once.
    EXPECT_EQ(stOut.sConsole, "Http breakpoint transmission fails. err is 28/200\n"
                              "Http breakpoint transmission fails. err is 0/206\n"
                              "Download failed err is[2]\n"
                              "File too small, maybe no file on website.\n"
                              "download version failed.\n");
    EXPECT_EQ(RateFile(), "101");
    EXPECT_EQ(Package(), "<missing>");
}

// Answers that are no package: judged too small, and the run fails with
// them; the web interface sees 101 at once.
TEST_F(HttpDownloadTest, TakesAShortAnswerForNoPackage)
{
    ASSERT_TRUE(StartNginx());
    ASSERT_TRUE(StartFault());
    struct Case {
        const char *pszWhat;
        std::string sUrl;
        int iCode;
    } astCases[] = {
        {"1000 bytes with 200", m_fault.Url("/ok/1000"), 200},
        {"error page of a real server", m_nginx.HttpUrl("/no-such-file.bin"), 404},
    };
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.pszWhat);
        FetchOutcome stOut = RunFetch(Job(c.sUrl));
        ASSERT_TRUE(stOut.bRan) << stOut.sConsole;
        EXPECT_EQ(stOut.iResult, 2);
        std::string sFails = c.iCode == 200
                                 ? ""
                                 : "Http breakpoint transmission fails. err is 0/" +
                                       std::to_string(c.iCode) + "\n";
        EXPECT_EQ(stOut.sConsole, sFails + "Download failed err is[2]\n"
                                           "File too small, maybe no file on website.\n"
                                           "download version failed.\n");
        EXPECT_EQ(RateFile(), "101");
        EXPECT_EQ(stOut.iError, -1);
        EXPECT_EQ(Package(), "<missing>");
        EXPECT_EQ(DownloadFile(), "<missing>");
    }
}

// No connection: one attempt, the failure published, nothing left behind.
TEST_F(HttpDownloadTest, FailsAtOnceWhenNoConnectionCanBeMade)
{
    int iClosedPort = webpeers::FreePort();
    struct Case {
        const char *pszWhat;
        std::string sUrl;
        bool bLoopbackResolver;
        int iCurl;
    } astCases[] = {
        {"refused connection", "http://127.0.0.1:" + std::to_string(iClosedPort) + "/Program.bin",
         false, 7},
        {"unresolvable host", "http://no-such-host.invalid/Program.bin", true, 6},
    };
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.pszWhat);
        FetchJob stJob = Job(c.sUrl);
        stJob.bLoopbackResolver = c.bLoopbackResolver;
        FetchOutcome stOut = RunFetch(stJob);
        SKIP_WITHOUT_NAMESPACE(stOut);
        ASSERT_TRUE(stOut.bRan) << stOut.sConsole;
        EXPECT_EQ(stOut.iResult, 4);
        EXPECT_EQ(Count(stOut.sLog, "Http breakpoint transmission fails."), 1u) << "retried";
        std::string sErr = std::to_string(c.iCurl);
        EXPECT_EQ(stOut.sConsole, "Http breakpoint transmission fails. err is " + sErr + "/0\n" +
                                      "Download failed err is[4]\n"
                                      "Fail to call curl_easy_perform, err:" + sErr + "\n" +
                                      "download version failed.\n");
        EXPECT_EQ(Package(), "<missing>");
        EXPECT_EQ(DownloadFile(), "<missing>");
        EXPECT_EQ(RateFile(), "101");
        EXPECT_EQ(stOut.iError, -1);
    }
}

TEST_F(HttpDownloadTest, FollowsAtMostThreeRedirects)
{
    std::string sPackage = AddPackage("Program.bin", 20000);
    ASSERT_TRUE(StartNginx(false, "    location = /hop0 { return 302 /hop1; }\n"
                                  "    location = /hop1 { return 302 /hop2; }\n"
                                  "    location = /hop2 { return 301 /hop3; }\n"
                                  "    location = /hop3 { return 302 /Program.bin; }\n"));
    FetchOutcome stOut = RunFetch(Job(m_nginx.HttpUrl("/hop1")));
    ASSERT_TRUE(stOut.bRan) << stOut.sConsole;
    EXPECT_EQ(stOut.iResult, 0) << stOut.sConsole;
    EXPECT_TRUE(Package() == sPackage);
    ASSERT_EQ(unlink(FetchPackageFile(m_run).c_str()), 0);

    stOut = RunFetch(Job(m_nginx.HttpUrl("/hop0")));
    ASSERT_TRUE(stOut.bRan) << stOut.sConsole;
    EXPECT_EQ(stOut.iResult, 4);
    EXPECT_TRUE(Contains(stOut.sLog, "Fail to call curl_easy_perform, err:47\n")) << stOut.sLog;
    EXPECT_EQ(Package(), "<missing>");
}

// What the web interface sees while the package arrives and afterwards:
// half the transfer while it runs, the mean with the installation step once
// it is done.
TEST_F(HttpDownloadTest, WebInterfaceSeesTransferThenInstallationProgress)
{
    ASSERT_TRUE(StartFault());
    FetchJob stJob = Job(m_fault.Url("/pause/200000/80000"));
    stJob.uiRateAfter = 65;
    FetchChild child(stJob);
    ASSERT_TRUE(child.Start());
    std::string sRecord;
    std::string sRate;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        sRecord = DownloadFile();
        sRate = RateFile();
        if (sRecord == "Stat:0,DownladRate:40" && sRate == "20") {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(sRecord, "Stat:0,DownladRate:40");
    EXPECT_EQ(sRate, "20");
    EXPECT_TRUE(child.Running());
    ASSERT_TRUE(m_fault.Release());
    FetchOutcome stOut = child.Wait();
    ASSERT_TRUE(stOut.bRan) << stOut.sConsole;
    EXPECT_EQ(stOut.iResult, 0);
    EXPECT_EQ(DownloadFile(), "Stat:0,DownladRate:100");
    EXPECT_EQ(RateFile(), "82");
    EXPECT_EQ(stOut.iProgress, 82);
}

// A package already at the name is used without a request only when it is
// the system's own: the one this run downloaded itself (the version probe's
// fetch, then the load's in the same process) or a file of root's that
// nobody else may write. One that others may write (a user's own package)
// is downloaded over, for either transfer.
TEST_F(HttpDownloadTest, TakesOnlyTheSystemsOwnPackageWithoutARequest)
{
    ASSERT_TRUE(StartFault());
    struct Case {
        const char *pszName;
        int iPlantedMode;       // a file stands at the name before the run, with this mode
        unsigned int uiFetches; // fetches of the run
        size_t ulRequests;
    };
    const Case kCases[] = {
        {"fetched twice by the run", -1, 2, 1},
        {"the system's own file there before the run", 0644, 1, 0},
        {"a file others may write there before the run", 0666, 1, 1},
        {"a file others may write, fetched twice", 0666, 2, 1},
    };
    const std::string strPlanted = "package of an earlier fetch";
    for (const char *pszKind : {"http", "ota"}) {
        for (const Case &c : kCases) {
            SCOPED_TRACE(std::string(pszKind) + ": " + c.pszName);
            (void)unlink(FetchPackageFile(m_run).c_str());
            (void)unlink(FetchDownloadFile(m_run).c_str());
            if (c.iPlantedMode >= 0) {
                ASSERT_TRUE(WriteFile(FetchPackageFile(m_run), strPlanted));
                ASSERT_EQ(chmod(FetchPackageFile(m_run).c_str(), static_cast<mode_t>(c.iPlantedMode)), 0);
            }
            const size_t ulBefore = m_fault.Requests().size();
            FetchJob stJob = Job(m_fault.Url("/ok/20000"), pszKind);
            stJob.sOtaParam = "YWJj";
            stJob.uiFetches = c.uiFetches;
            FetchOutcome stOut = RunFetch(stJob);
            SKIP_WITHOUT_NAMESPACE(stOut);
            ASSERT_TRUE(stOut.bRan) << stOut.sConsole;
            EXPECT_EQ(stOut.iResult, 0) << stOut.sConsole;
            EXPECT_EQ(m_fault.Requests().size() - ulBefore, c.ulRequests);
            if (c.ulRequests == 0) {
                EXPECT_EQ(Package(), strPlanted);
                EXPECT_EQ(DownloadFile(), "<missing>") << "no transfer was set up";
                EXPECT_EQ(stOut.sConsole, "");
            } else {
                EXPECT_EQ(Package().size(), 20000u) << "not the served package";
                EXPECT_EQ(DownloadFile(), "Stat:0,DownladRate:100");
            }
        }
    }
}

} // namespace
