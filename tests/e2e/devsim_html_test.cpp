// devsim's page of a run, loaded in a real browser: headless chromium
// renders it from the file, and the test reads the rendered DOM and the
// size of a screenshot. A clean run, a refused one and a faulted one each
// show their result, their map cells and their time line.
#include <gtest/gtest.h>

#include <unistd.h>
#include <string>
#include <vector>

#include "support/devsim_harness.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "support/test_package.h"
#include "support/test_text.h"

using devsim_test::DevsimReport;
using devsim_test::DevsimRun;

namespace {

std::string Chromium()
{
    for (const char *p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
        if (access(p, X_OK) == 0) return p;
    }
    return std::string();
}

struct Browser {
    int iStatus = -1;
    std::string strOut;  // the DOM, or nothing
    std::string strErr;  // the browser's log, its page console included
};

// Runs chromium headless on the page (no network: the page is a file and
// refers to nothing), with its log on standard error.
Browser RunChromium(const TempDir &dir, const std::vector<std::string> &vecArgs, const std::string &strPage)
{
    std::string cmd = ShellWord(Chromium()) + " --headless --no-sandbox --disable-gpu --no-first-run "
                      "--enable-logging=stderr --v=0 --user-data-dir=" + ShellWord(dir.File("profile"));
    for (const auto &a : vecArgs) cmd += " " + ShellWord(a);
    cmd += " " + ShellWord("file://" + strPage) + " 2>" + ShellWord(dir.File("chromium.err"));
    Browser b;
    FILE *fp = popen(cmd.c_str(), "r");
    if (fp == nullptr) return b;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0) b.strOut.append(buf, n);
    b.iStatus = pclose(fp);
    b.strErr = TempDir::Read(dir.File("chromium.err"));
    return b;
}

// Width and height of a PNG file, from its header.
bool PngSize(const std::string &png, uint32_t *pulW, uint32_t *pulH)
{
    if (png.size() < 24 || png.compare(1, 3, "PNG") != 0) return false;
    auto be = [&](size_t at) {
        return (static_cast<uint32_t>(static_cast<unsigned char>(png[at])) << 24) |
               (static_cast<uint32_t>(static_cast<unsigned char>(png[at + 1])) << 16) |
               (static_cast<uint32_t>(static_cast<unsigned char>(png[at + 2])) << 8) |
               static_cast<uint32_t>(static_cast<unsigned char>(png[at + 3]));
    };
    *pulW = be(16);
    *pulH = be(20);
    return true;
}

}  // namespace

TEST(DevsimHtml, ThePageInABrowser)
{
    if (Chromium().empty()) {
        GTEST_SKIP() << "chromium is not installed (scripts/bootstrap installs it): the page is not loaded in a browser";
    }
    TempDir dir;
    std::string kernel = dir.Write("kernel.bin", RandomText(300000, 7));
    std::string program = dir.Write("program.bin", RandomText(200000, 8));
    std::string good = dir.File("good.bin");
    ASSERT_EQ(RunTestPkgtool({"build", "-o", good, "--pub-version", "RXT20P02", "--compat", "NVR-DEVSIM", "--image",
                              "3=" + kernel, "--image", "4=" + program})
                  .iStatus,
              0);
    std::string other = dir.File("other.bin");
    ASSERT_EQ(RunTestPkgtool({"build", "-o", other, "--allow-refused", "--pub-version", "RXT20P02", "--compat",
                              "OTHER-BOARD", "--image", "3=" + kernel})
                  .iStatus,
              0);
    struct Case {
        const char *pszName;
        std::string strPackage;
        std::vector<std::string> vecOptions;
        const char *pszResult;
        const char *pszClass;
        std::vector<const char *> vecCells;   // map cell classes the page must show
        std::vector<const char *> vecEvents;  // time line events it must show
        bool bWrites;
    } const astCases[] = {
        {"clean", good, {}, "command exited with status 0: 0, success", "ok",
         {"b written-new", "b erased", "b unchanged"}, {"command", "progress", "tool", "applet", "reboot"}, true},
        {"refused", other, {"--boot"}, "command exited with status 253: -3, board not compatible", "fail", {"b unchanged"},
         {"command", "progress", "reboot"}, false},
        {"faulted", good, {"--bad", "/dev/mtd5:0x20000", "--fault", "write-eio:/dev/mtd4:0x20000", "--at", "0.1:true"},
         "command exited with status 255: -1, general failure", "fail", {"b bad", "b written-new", "b erased"},
         {"command", "progress", "tool", "fault"}, true},
    };
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.pszName);
        std::string page = dir.File(std::string(c.pszName) + ".html");
        DevsimRun run;
        run.Options = {"--board", "0", "--time-scale", "50", "--html", page, "--put", c.strPackage + ":/mnt/usb/Program.bin"};
        run.Options.insert(run.Options.end(), c.vecOptions.begin(), c.vecOptions.end());
        run.Command = {"update", "-local", "/mnt/usb", "uImage", "program"};
        DevsimReport r = RunDevsim(run);
        ASSERT_TRUE(r.Ok) << r.Error;
        std::string html = TempDir::Read(page);
        ASSERT_FALSE(html.empty());
        // One file, nothing loaded from anywhere: no script, no link, no
        // source outside it.
        for (const char *pszOut : {"<script", "src=", "href=", "<link", "@import", "url("}) {
            EXPECT_FALSE(Contains(html, pszOut)) << pszOut;
        }

        Browser dom = RunChromium(dir, {"--dump-dom"}, page);
        EXPECT_EQ(dom.iStatus, 0) << dom.strErr;
        EXPECT_TRUE(Contains(dom.strOut, std::string("<header id=\"result\" class=\"") + c.pszClass + "\"><h1>" +
                                             c.pszResult + "</h1>"))
            << dom.strOut.substr(0, 2000);
        for (const char *pszCell : c.vecCells) {
            EXPECT_GT(Count(dom.strOut, std::string("<span class=\"") + pszCell + "\" title=\""), 0u) << pszCell;
        }
        EXPECT_EQ(Count(dom.strOut, "<span class=\"b written-new\" title=\"") > 0, c.bWrites);
        for (const char *pszEvent : c.vecEvents) {
            EXPECT_GT(Count(dom.strOut, std::string("<g class=\"ev\" data-kind=\"") + pszEvent + "\""), 0u) << pszEvent;
        }
        // The boot loader's verdict where it was asked for.
        EXPECT_EQ(Contains(dom.strOut, "<div id=\"boot\"><p><b>boot: "), !c.vecOptions.empty() && c.vecOptions[0] == "--boot");
        // Each partition has a map of its own; the chip is drawn as a chip.
        EXPECT_TRUE(Contains(dom.strOut, "<div class=\"map\" id=\"map-mtd4\">"));
        EXPECT_TRUE(Contains(dom.strOut, "<div class=\"chip\" title=\"nand0: 0x0-0x8000000 (128 MiB)\">"));
        EXPECT_FALSE(Contains(dom.strOut, "id=\"map-mtd0\"")) << "the chip is no partition";
        EXPECT_FALSE(Contains(dom.strErr, "Uncaught")) << dom.strErr;
        EXPECT_FALSE(Contains(dom.strErr, ":CONSOLE(")) << dom.strErr;

        std::string png = dir.File(std::string(c.pszName) + ".png");
        Browser shot = RunChromium(dir, {"--screenshot=" + png, "--window-size=1200,1600", "--hide-scrollbars"}, page);
        EXPECT_EQ(shot.iStatus, 0) << shot.strErr;
        uint32_t w = 0, h = 0;
        ASSERT_TRUE(PngSize(TempDir::Read(png), &w, &h)) << shot.strErr;
        EXPECT_EQ(w, 1200u);
        EXPECT_EQ(h, 1600u);
        EXPECT_GT(TempDir::Read(png).size(), 20000u) << "a page drawn, not a blank";
    }
}
