// Whole "-mycloud" and "-ota" runs of the real updater on board 0, against
// nginx and the fault server inside the sandbox's private network: what a
// run ends with, what the web interface saw in the two status files on the
// way, what is left in /tmp and what the servers were asked.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "install_fixture.h"
#include "web_sandbox.h"

using namespace install_e2e;
using web_e2e::WebServing;

namespace {

using Words = std::vector<std::string>;

// Kernel, program and web files for board 0: a package of about 800 KB.
std::vector<SubImage> Board0All()
{
    return {{3, PatternText(300000, 41)}, {4, PatternText(400000, 42)}, {5, PatternText(100000, 43)}};
}

DevsimReport RunWeb(WebServing &web, const Words &vecCommand, const Words &vecMore = {})
{
    DevsimReport r = RunOnBoard(BoardOptions(0), {web.Options(), vecMore}, vecCommand);
    EXPECT_EQ(r.Root["setup"]["status"].Str(), "exit 0")
        << "the servers did not start: " << r.Root["setup"]["output"].Str();
    return r;
}

// A status file's texts as the web interface would have read them, one per
// change ("<absent>" for a removal).
std::vector<std::string> History(const DevsimReport &r, const char *pszFile)
{
    std::vector<std::string> out;
    for (const Json &s : r.Root["status_files"][pszFile]["history"].Items()) {
        out.push_back(s["text"].IsNull() ? "<absent>" : s["text"].Str());
    }
    return out;
}

std::string Final(const DevsimReport &r, const char *pszFile)
{
    const Json &j = r.Root["status_files"][pszFile]["final"];
    return j.IsNull() ? "<absent>" : j.Str();
}

std::string DeviceFile(const DevsimReport &r, const std::string &strPath)
{
    std::string strText;
    return r.ReadDeviceFile(strPath, strText) ? strText : std::string("<absent>");
}

// The check's CRC line when the package's crcSum and the CRC counted over
// the file both are the package's reference CRC.
std::string CrcLine(const std::string &strPkg)
{
    std::string strCrc = std::to_string(ReferencePackageCrc(strPkg));
    return "Read head crc: " + strCrc + ", count file crc: " + strCrc + ".\n";
}

// A check-only run that fetched and checked the whole package.
void ExpectCheckedPackage(const DevsimReport &r, const std::string &strPkg)
{
    EXPECT_EQ(r.ExitCode(), 0) << r.Console();
    EXPECT_FALSE(r.RebootRequested());
    EXPECT_TRUE(DeviceFile(r, "/tmp/Program.bin") == TempDir::Read(strPkg))
        << "the package in /tmp is not the one served";
    EXPECT_TRUE(Contains(r.UpdateLog(), CrcLine(strPkg))) << r.UpdateLog();
    ExpectOnlyChanged(r, {});
}

TEST(HttpE2e, CheckOnlyRunFetchesTheWholePackageOverHttpAndHttps)
{
    for (const char *pszUrl : {"http://127.0.0.1/Program.bin", "https://127.0.0.1/Program.bin"}) {
        SCOPED_TRACE(pszUrl);
        TempDir dir;
        std::string strPkg = BuildPackage(dir, Board0All());
        WebServing web(dir);
        web.Serve(strPkg, "Program.bin").Https();
        DevsimReport r = RunWeb(web, {"update", "-mycloud", pszUrl, "all", "-check"});
        ASSERT_TRUE(r.Ok) << r.Error;
        ExpectCheckedPackage(r, strPkg);
        EXPECT_FALSE(Contains(r.Console(), "Http breakpoint")) << r.Console();
        EXPECT_EQ(WebServing::Requests(r),
                  Words{"GET /Program.bin HTTP/1.1 200 " + std::to_string(TempDir::Read(strPkg).size()) +
                        " -"});
        // The transfer is all a check-only run publishes: half of it.
        EXPECT_EQ(Final(r, "download_stat"), "Stat:0,DownladRate:100");
        EXPECT_EQ(Final(r, "update_rate"), "50");
    }
}

// The fault server passes nginx's answer on and stops after 300000 bytes;
// the low-speed limit ends the attempt, and the next one asks nginx for the
// rest.
TEST(HttpE2e, StalledTransferContinuesAtTheFirstMissingByte)
{
    TempDir dir;
    std::string strPkg = BuildPackage(dir, Board0All());
    size_t ulSize = TempDir::Read(strPkg).size();
    WebServing web(dir);
    web.Serve(strPkg, "Program.bin").Faults();
    DevsimReport r = RunWeb(web, {"update", "-mycloud", "http://127.0.0.1:8080/stall/300000/Program.bin",
                                  "all", "-check"});
    ASSERT_TRUE(r.Ok) << r.Error;
    ExpectCheckedPackage(r, strPkg);

    auto vecAsked = WebServing::FaultRequests(r);
    ASSERT_EQ(vecAsked.size(), 2u);
    EXPECT_FALSE(Contains(vecAsked[0].sHead, "Range:")) << vecAsked[0].sHead;
    EXPECT_TRUE(Contains(vecAsked[1].sHead, "\r\nRange: bytes=300000-\r\n")) << vecAsked[1].sHead;
    Words vecServed = WebServing::Requests(r);
    ASSERT_EQ(vecServed.size(), 2u);
    EXPECT_EQ(vecServed[1], "GET /Program.bin HTTP/1.1 206 " + std::to_string(ulSize - 300000) +
                                " bytes=300000-");
    EXPECT_TRUE(InOrder(r.UpdateLog(), "Http breakpoint transmission fails. err is 28/200\n",
                        "Http breakpoint transmission fails. err is 0/206\n"))
        << r.UpdateLog();
    EXPECT_FALSE(Contains(r.Console(), "File too small")) << r.Console();
    EXPECT_EQ(Final(r, "download_stat"), "Stat:0,DownladRate:100");
}

// A failed transfer publishes its record, and the merge of that record fails
// the run with -1 at once; the download's own result, stored by the worker a
// moment later, does not change it.
void ExpectRunFailed(const DevsimReport &r)
{
    EXPECT_EQ(r.ExitCode(), 255) << r.Console();
    EXPECT_TRUE(InOrder(r.Console(), "err:-1!\n", "Update failed. System reboot soon..."))
        << r.Console();
    EXPECT_TRUE(r.RebootRequested());
}

// Transfers that bring no package. The web interface sees the transfer's
// end state, then both files of the transfer go and the rate file shows 101;
// nothing is written to flash.
TEST(HttpE2e, FailedTransferEndsTheRunAndClearsItsFiles)
{
    const std::string strParam = Base64Encode("{\"sn\":\"SN0001\"}");
    struct Case {
        const char *pszWhat;
        Words vecWords;
        bool bTrusted;
        std::vector<const char *> vecReports; // in this order on the console
        const char *pszLastStat;              // the download record before its removal
        const char *pszServed;                // what nginx answered, or null
    } astCases[] = {
        {"unresolvable host",
         {"-mycloud", "http://nosuchhost.invalid/Program.bin"},
         true,
         {"Http breakpoint transmission fails. err is 6/0\n", "Download failed err is[4]\n",
          "Fail to call curl_easy_perform, err:6\n", "download version failed.\n"},
         "Stat:4,DownladRate:0",
         nullptr},
        {"refused connection",
         {"-mycloud", "http://127.0.0.1:81/Program.bin"},
         true,
         {"Http breakpoint transmission fails. err is 7/0\n", "Download failed err is[4]\n",
          "Fail to call curl_easy_perform, err:7\n", "download version failed.\n"},
         "Stat:4,DownladRate:0",
         nullptr},
        {"server the device does not trust",
         {"-mycloud", "https://127.0.0.1/Program.bin"},
         false,
         {"Http breakpoint transmission fails. err is 60/0\n", "Download failed err is[4]\n",
          "Fail to call curl_easy_perform, err:60\n", "download version failed.\n"},
         "Stat:4,DownladRate:0",
         nullptr},
        {"OTA server without a package",
         {"-ota", "http://127.0.0.1/none.bin", strParam},
         true,
         {"Http breakpoint transmission fails. err is 0/404\n", "Download failed err is[4]\n",
          "Fail to call curl_easy_perform, err:0\n", "OTA download version failed\n"},
         "Stat:4,DownladRate:100",
         "POST /none.bin HTTP/1.1 404 153 -"},
        {"web server's error page",
         {"-mycloud", "http://127.0.0.1/none.bin"},
         true,
         {"Http breakpoint transmission fails. err is 0/404\n", "Download failed err is[2]\n",
          "File too small, maybe no file on website.\n", "download version failed.\n"},
         "Stat:2,DownladRate:100",
         "GET /none.bin HTTP/1.1 404 153 -"},
        {"1000-byte answer",
         {"-mycloud", "http://127.0.0.1/short.bin"},
         true,
         {"Download failed err is[2]\n", "File too small, maybe no file on website.\n",
          "download version failed.\n"},
         "Stat:2,DownladRate:100",
         "GET /short.bin HTTP/1.1 200 1000 -"},
    };
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.pszWhat);
        TempDir dir;
        WebServing web(dir);
        web.Serve(dir.Write("short.bin", PatternText(1000, 7)), "short.bin").Https(c.bTrusted);
        Words vecCommand = {"update"};
        vecCommand.insert(vecCommand.end(), c.vecWords.begin(), c.vecWords.end());
        vecCommand.push_back("all");
        DevsimReport r = RunWeb(web, vecCommand);
        ASSERT_TRUE(r.Ok) << r.Error;
        ExpectRunFailed(r);

        std::string strConsole = r.Console();
        size_t ulAt = 0;
        for (const char *pszReport : c.vecReports) {
            ulAt = strConsole.find(pszReport, ulAt);
            ASSERT_NE(ulAt, std::string::npos) << pszReport << "\n" << strConsole;
        }
        EXPECT_TRUE(Contains(strConsole, "Get remote bin file failed.\nGet remote bin file failed.\n"
                                         "compare version failed.\n"))
            << strConsole;
        if (std::string(c.vecReports[0]).rfind("Http breakpoint", 0) != 0) {
            EXPECT_FALSE(Contains(strConsole, "Http breakpoint")) << strConsole;
        }

        std::vector<std::string> vecStats = History(r, "download_stat");
        ASSERT_GE(vecStats.size(), 2u);
        EXPECT_EQ(vecStats.front(), "Stat:1,DownladRate:0");
        EXPECT_EQ(vecStats[vecStats.size() - 2], c.pszLastStat);
        EXPECT_EQ(vecStats.back(), "<absent>");
        std::vector<std::string> vecRates = History(r, "update_rate");
        ASSERT_FALSE(vecRates.empty());
        EXPECT_EQ(vecRates.back(), "101");
        EXPECT_EQ(Final(r, "update_rate"), "101");
        EXPECT_EQ(Final(r, "download_stat"), "<absent>");
        EXPECT_FALSE(HasTmpFile(r, "/tmp/Program.bin"));
        EXPECT_EQ(WebServing::Requests(r), c.pszServed ? Words{c.pszServed} : Words{});
        ExpectOnlyChanged(r, {});
    }
}

// An OTA server's error status with a body of a package's size is taken as
// the package; this one's body changed after it was built, and the
// installation's CRC check refuses it before anything is written.
TEST(HttpE2e, OtaErrorAnswerIsTakenAsThePackageAndRefusedByItsCrc)
{
    TempDir dir;
    std::string strPkg = BuildPackage(dir, Board0All());
    ASSERT_TRUE(PatchTestFile(strPkg, 4096 + 5000, "\x5a\xa5"));
    WebServing web(dir);
    web.Serve(strPkg, "bad/Program.bin")
        .Nginx("    location = /ota { error_page 500 /bad/Program.bin; return 500; }\n");
    DevsimReport r = RunWeb(web, {"update", "-ota", "http://127.0.0.1/ota", Base64Encode("{}"), "all"});
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_EQ(r.ExitCode(), 252) << r.Console(); // -4

    const std::string c = r.Console();
    EXPECT_TRUE(InOrder(c, "Http breakpoint transmission fails. err is 0/500\n", "update check crc failed."))
        << c;
    EXPECT_TRUE(InOrder(c, "update check crc failed.", "err:-4!\n")) << c;
    EXPECT_FALSE(Contains(c, "File too small")) << c;
    EXPECT_FALSE(Contains(c, "OTA download version failed")) << c;
    EXPECT_EQ(WebServing::Requests(r),
              Words{"POST /ota HTTP/1.1 500 " + std::to_string(TempDir::Read(strPkg).size()) + " -"});
    EXPECT_EQ(History(r, "download_stat").back(), "Stat:0,DownladRate:100");
    EXPECT_EQ(Final(r, "update_rate"), "101");
    EXPECT_FALSE(HasTmpFile(r, "/tmp/Program.bin")) << "the refused package is removed";
    ExpectOnlyChanged(r, {});
    EXPECT_TRUE(r.RebootRequested());
}

// A package already in /tmp is the package: no request, no transfer state.
TEST(HttpE2e, PackageAlreadyInTmpIsTakenWithoutARequest)
{
    for (const Words &vecWords :
         {Words{"-mycloud", "http://127.0.0.1/Program.bin"},
          Words{"-ota", "http://127.0.0.1/Program.bin", Base64Encode("{\"sn\":\"SN0001\"}")}}) {
        SCOPED_TRACE(vecWords[0]);
        TempDir dir;
        std::string strPkg = BuildPackage(dir, Board0All());
        WebServing web(dir);
        web.Serve(strPkg, "Program.bin");
        Words vecCommand = {"update"};
        vecCommand.insert(vecCommand.end(), vecWords.begin(), vecWords.end());
        vecCommand.insert(vecCommand.end(), {"all", "-check"});
        DevsimReport r = RunWeb(web, vecCommand, {"--put", strPkg + ":/tmp/Program.bin"});
        ASSERT_TRUE(r.Ok) << r.Error;
        ExpectCheckedPackage(r, strPkg);
        EXPECT_EQ(WebServing::Requests(r), Words{});
        EXPECT_EQ(History(r, "download_stat"), Words{});
        // Only the run's fresh start value.
        EXPECT_EQ(History(r, "update_rate"), Words{"0"});
    }
}

// The OTA request's body is the caller's JSON, decoded from the command
// line's base64 word and sent as it stands; the fault server keeps it as it
// arrived and passes the request on to nginx.
TEST(HttpE2e, OtaSendsExactlyTheDecodedParameter)
{
    TempDir dir;
    std::string strPkg = BuildPackage(dir, Board0All());
    WebServing web(dir);
    web.Serve(strPkg, "Program.bin").Faults();
    const std::string strJson =
        "{\"sn\":\"SN0001\",\"board\":\"NVR-DEVSIM\",\"ver\":\"RXT20P01\",\"note\":\"caf\xc3\xa9 'a b' $x\"}";
    DevsimReport r = RunWeb(web, {"update", "-ota", "http://127.0.0.1:8080/relay/Program.bin",
                                  Base64Encode(strJson), "all", "-check"});
    ASSERT_TRUE(r.Ok) << r.Error;
    ExpectCheckedPackage(r, strPkg);

    auto vecAsked = WebServing::FaultRequests(r);
    ASSERT_EQ(vecAsked.size(), 1u);
    const std::string &strHead = vecAsked[0].sHead;
    EXPECT_EQ(strHead.rfind("POST /relay/Program.bin HTTP/1.1\r\n", 0), 0u) << strHead;
    EXPECT_TRUE(Contains(strHead, "\r\nContent-type:application/json\r\n")) << strHead;
    EXPECT_TRUE(Contains(strHead, "\r\nContent-Length: " + std::to_string(strJson.size()) + "\r\n"))
        << strHead;
    EXPECT_EQ(vecAsked[0].sBody, strJson);
    EXPECT_EQ(Final(r, "download_stat"), "Stat:0,DownladRate:100");
}

// A whole "-mycloud ... all" installation that this updater makes itself
// (the package carries no updater of its own): while the package arrives,
// paced by nginx, the rate file shows half of each transfer record; once it
// is there each progress value of the installation shows as its mean with
// the finished transfer: 65 as 82.
TEST(HttpE2e, WebInterfaceSeesTheTransferThenTheInstallation)
{
    TempDir dir;
    std::vector<SubImage> vecImages = Board0All();
    std::string strPkg = BuildPackage(dir, vecImages);
    WebServing web(dir);
    web.Serve(strPkg, "Program.bin").Nginx("    location /paced/ { alias /srv/www/; limit_rate 64k; }\n");
    DevsimReport r = RunWeb(web, {"update", "-mycloud", "http://127.0.0.1/paced/Program.bin", "all"});
    ASSERT_TRUE(r.Ok) << r.Error;
    ASSERT_EQ(r.ExitCode(), 0) << r.Console();
    ExpectNandImage(r, "/dev/mtd4", vecImages[0].strData);
    ExpectNandImage(r, "/dev/mtd5", vecImages[1].strData);
    ExpectNandImage(r, "/dev/mtd6", vecImages[2].strData);
    ExpectOnlyChanged(r, {"/dev/mtd4", "/dev/mtd5", "/dev/mtd6"});
    EXPECT_TRUE(Contains(r.Console(), "Update success. System reboot now...")) << r.Console();
    EXPECT_TRUE(r.RebootRequested());

    // The transfer: set up, then rising in the current attempt's figures.
    std::vector<std::string> vecStats = History(r, "download_stat");
    ASSERT_GE(vecStats.size(), 4u) << "the transfer showed no progress on the way";
    EXPECT_EQ(vecStats.front(), "Stat:1,DownladRate:0");
    EXPECT_EQ(vecStats.back(), "Stat:0,DownladRate:100");
    std::vector<std::string> vecHalves;
    unsigned uLast = 0;
    for (size_t i = 0; i < vecStats.size(); ++i) {
        unsigned uStat = 9, uRate = 999;
        ASSERT_EQ(sscanf(vecStats[i].c_str(), "Stat:%u,DownladRate:%u", &uStat, &uRate), 2) << vecStats[i];
        EXPECT_EQ(uStat, i == 0 ? 1u : 0u) << vecStats[i];
        EXPECT_GE(uRate, uLast) << vecStats[i];
        uLast = uRate;
        std::string strHalf = std::to_string(uRate / 2);
        if (vecHalves.empty() || vecHalves.back() != strHalf) {
            vecHalves.push_back(strHalf);
        }
    }
    // The rate file: half the transfer, then the installation's progress 60,
    // 65, 70, 80 and 85, the slave board's 90 and 95, and the worker's 99 and
    // 100, each as its mean with the finished transfer.
    std::vector<std::string> vecRates = History(r, "update_rate");
    std::vector<std::string> vecExpected = vecHalves;
    for (const char *pszRate : {"80", "82", "85", "90", "92", "95", "97", "99", "100"}) {
        vecExpected.push_back(pszRate);
    }
    EXPECT_EQ(vecRates, vecExpected);
    EXPECT_EQ(Final(r, "download_stat"), "Stat:0,DownladRate:100");
    EXPECT_EQ(WebServing::Requests(r).size(), 1u);
}

} // namespace
