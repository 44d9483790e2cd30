#include "install/single_image.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "base/report.h"
#include "support/stdout_capture.h"
#include "support/temp_dir.h"
#include "support/work_dir.h"

namespace {

// Holds one run's script and its trace: the two integers steer the fakes, and vecCalls collects
// what they were asked to do, in call order.
struct Recorder {
    std::vector<std::string> vecCalls;
    int iFetchFailures = 0; // the first n fetches fail
    int iWriteResult = 0;
};
// The fakes are plain functions without a context argument, so they reach the recorder through
// this pointer. It must be set before any of them is called; the fixture sets it in SetUp and
// clears it in TearDown.
Recorder *g_pstRec = nullptr;

// What the server has (the images a fetch brings) and the private directory
// the fetch writes into.
std::string g_strServed;
std::string g_strPrivate;

int FakeSystemCmd(const char *pszCmd)
{
    g_pstRec->vecCalls.push_back(std::string("sh ") + pszCmd);
    if (g_pstRec->iFetchFailures > 0) {
        --g_pstRec->iFetchFailures;
        return 1;
    }
    // A fetch that works brings what the server has.
    (void)system(("cp " + g_strServed + "/* " + g_strPrivate + "/ 2>/dev/null").c_str());
    return 0;
}
void FakeStopApps(void) { g_pstRec->vecCalls.push_back("stop apps"); }
void FakeSetRate(unsigned int u) { g_pstRec->vecCalls.push_back("rate " + std::to_string(u)); }
unsigned int FakeSleep(unsigned int u)
{
    g_pstRec->vecCalls.push_back("sleep " + std::to_string(u));
    return 0;
}
int FakeWriteImage(const FlashWriteRequest *pstReq)
{
    char buf[600];
    snprintf(buf, sizeof(buf), "write %s %s size 0x%x kind %u range %u+%u at %u", pstReq->pszDevice,
             pstReq->pszFile, pstReq->pstPart != nullptr ? pstReq->pstPart->Size : 0,
             pstReq->pstProfile->FlashKind, pstReq->ulFileOffset, pstReq->ulLength,
             pstReq->ulFlashOffset);
    g_pstRec->vecCalls.push_back(buf);
    return g_pstRec->iWriteResult;
}
const SingleImageOps g_stOps = {
    .pfnSystemCmd = FakeSystemCmd,
    .pfnStopApps = FakeStopApps,
    .pfnSetRate = FakeSetRate,
    .pfnSleep = FakeSleep,
    .pfnWriteImage = FakeWriteImage,
    .pfnChangeUpdateState = [](const FlashProfile *, const char *, const char *) { return 0; },
};

// Starts from an all-zero request, so without a path PathFlag stays 0 and FilePath stays empty.
UpdateRequest Request(uint16_t uiType, uint16_t uiTrans, const char *pszPath = nullptr)
{
    UpdateRequest r = {};
    r.UpdateType = uiType;
    r.TransType = uiTrans;
    snprintf(r.RemoteAddr, sizeof(r.RemoteAddr), "127.0.0.1");
    snprintf(r.UserName, sizeof(r.UserName), "admin");
    snprintf(r.Password, sizeof(r.Password), "s3cret");
    if (pszPath != nullptr) {
        r.PathFlag = 1;
        snprintf(r.FilePath, sizeof(r.FilePath), "%s", pszPath);
    }
    return r;
}

TEST(SingleImage, FirstMatchingRowSelectsTheImage)
{
    struct Case {
        uint32_t ulType;
        const char *pszRemote; // nullptr: refused
    } astCases[] = {
        {COMP_UIMAGE | COMP_PROGRAM, "uImage"},  // kernel and program: the kernel only
        {COMP_PROGRAM | COMP_ACTIVEX, "program.img"},
        {COMP_UBOOT | COMP_ACTIVEX | COMP_UBOOT_SLAVE, "activex.img"},
        {COMP_UBOOT | COMP_UBOOT_SLAVE, "u-boot.bin"},
        {COMP_UIMAGE_SLAVE | COMP_PROGRAM_SLAVE, "uImage_slave"},
        {COMP_PROGRAM_SLAVE, "program_slave.img"},
        {COMP_CONFIG, nullptr},   // configuration has no single-image form
        {COMP_LOGO | COMP_HANDOVER | COMP_OEM | COMP_TVCONFIG, nullptr},
    };
    for (const Case &c : astCases) {
        const Component *p = single_image::Select(c.ulType);
        if (c.pszRemote == nullptr) {
            EXPECT_EQ(p, nullptr) << c.ulType;
        } else {
            ASSERT_NE(p, nullptr) << c.ulType;
            EXPECT_STREQ(p->pszImageFile, c.pszRemote);
        }
    }
}

// With every component asked for, the selection goes through the images one
// by one in its fixed order as each chosen one is taken away.
TEST(SingleImage, SelectionOrderOfEveryImage)
{
    std::string strOrder;
    uint32_t ulType = 0xffff;
    for (const Component *p = single_image::Select(ulType); p != nullptr; p = single_image::Select(ulType)) {
        strOrder += strOrder.empty() ? "" : " ";
        strOrder += p->pszImageFile;
        ulType &= ~static_cast<uint32_t>(p->eBit);
    }
    EXPECT_EQ(strOrder, "uImage program.img activex.img u-boot.bin u-boot_slave.bin uImage_slave "
                        "program_slave.img");
}

TEST(SingleImage, NamesOfTheTransfer)
{
    struct Case {
        uint16_t uiTrans;
        const char *pszPath;
        const char *pszRemote, *pszLocal;
    } astCases[] = {
        {TRANS_TFTP, "imgs", "imgs/uImage", "/tmp/uImage"},
        {TRANS_FTP, nullptr, "uImage", "/tmp/uImage"},
        {4, "a b", "a b/uImage", "/tmp/uImage"},
        // Nothing is fetched: used in place, or where a fetch would have put it.
        {TRANS_LOCAL, "/mnt/usb", "/mnt/usb/uImage", "/mnt/usb/uImage"},
        {TRANS_LOCAL, nullptr, "uImage", "/tmp/uImage"},
    };
    const Component *pstImage = single_image::Select(COMP_UIMAGE);
    for (const Case &c : astCases) {
        UpdateRequest r = Request(COMP_UIMAGE, c.uiTrans, c.pszPath);
        char szRemote[SINGLE_NAME_SIZE], szLocal[SINGLE_NAME_SIZE];
        ASSERT_EQ(single_image::Names(&r, pstImage, "/tmp", szRemote, szLocal), 0);
        EXPECT_STREQ(szRemote, c.pszRemote);
        EXPECT_STREQ(szLocal, c.pszLocal);
    }
    // A path that does not leave room for the name is refused, not cut.
    UpdateRequest r = Request(COMP_UIMAGE, TRANS_LOCAL, std::string(505, 'p').c_str());
    char szRemote[SINGLE_NAME_SIZE], szLocal[SINGLE_NAME_SIZE];
    EXPECT_EQ(single_image::Names(&r, pstImage, "/tmp", szRemote, szLocal), -1);
}

TEST(SingleImage, FetchCommands)
{
    char szCmd[SINGLE_CMD_SIZE];
    UpdateRequest r = Request(COMP_UIMAGE, TRANS_TFTP);
    ASSERT_EQ(single_image::BuildFetchCmd(&r, "imgs/uImage", "/tmp/uImage", r.Password, szCmd), 0);
    EXPECT_STREQ(szCmd, "tftp -g -r 'imgs/uImage' -l /tmp/uImage '127.0.0.1' -b 8192");
    // The image place stands as written; one that needs it is still one word.
    ASSERT_EQ(single_image::BuildFetchCmd(&r, "uImage", "/tmp/a b/uImage", r.Password, szCmd), 0);
    EXPECT_STREQ(szCmd, "tftp -g -r 'uImage' -l '/tmp/a b/uImage' '127.0.0.1' -b 8192");

    r = Request(COMP_UIMAGE, TRANS_FTP);
    ASSERT_EQ(single_image::BuildFetchCmd(&r, "it's", "/tmp/uImage", r.Password, szCmd), 0);
    // Inside single quotes the shell has no escape, so the quote in the name closes the string, is
    // added as \' and opens a new one.
    EXPECT_STREQ(szCmd, "ftpget -u 'admin' -p 's3cret' '127.0.0.1' /tmp/uImage 'it'\\''s'");
    // The password is a separate argument so that the same builder can produce a masked command
    // for the log.
    ASSERT_EQ(single_image::BuildFetchCmd(&r, "uImage", "/tmp/uImage", SINGLE_PASSWORD_MASK,
                                          szCmd),
              0);
    EXPECT_STREQ(szCmd, "ftpget -u 'admin' -p '******' '127.0.0.1' /tmp/uImage 'uImage'");

    // Over 511 characters: refused, never run cut.
    std::string strLong(460, 'n');
    // The fixed parts take 56 characters here, so the whole command would come to 516. A refusal
    // also empties the buffer, leaving no partial command for a caller to run.
    EXPECT_EQ(single_image::BuildFetchCmd(&r, strLong.c_str(), "/tmp/uImage", r.Password, szCmd),
              -1);
    EXPECT_STREQ(szCmd, "");
    r = Request(COMP_UIMAGE, TRANS_LOCAL);
    // A local transfer has no fetch command to build.
    EXPECT_EQ(single_image::BuildFetchCmd(&r, "uImage", "/tmp/uImage", r.Password, szCmd), -1);

    // The type no word makes is fetched like tftp.
    r = Request(COMP_UIMAGE, TRANS_TFTP_IMAGE);
    ASSERT_EQ(single_image::BuildFetchCmd(&r, "uImage", "/tmp/uImage", r.Password, szCmd), 0);
    EXPECT_STREQ(szCmd, "tftp -g -r 'uImage' -l /tmp/uImage '127.0.0.1' -b 8192");
}

class SingleImageRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_pstRec = &m_rec;
        m_stProfile = *FUNC_FindProfile(0)->Profile;
        m_stProfile.PartitionMap = FUNC_FindPartitionMap(0)->Map;
        m_stEnv = {.pstOps = &g_stOps,
                   .pstProfile = &m_stProfile,
                   .pszImageDir = m_dir.Path().c_str(),
                   .pstGuard = &m_stGuard};
        m_strLog = m_dir.File("update.log");
        report::OpenLog(m_strLog.c_str());
        g_strServed = m_dir.File("srv");
        g_strPrivate = m_dir.File("private");
        mkdir(g_strServed.c_str(), 0755);
        m_pWork = std::make_unique<PrivateWorkDir>(g_strPrivate);
        ASSERT_TRUE(m_pWork->ok());
    }
    void TearDown() override
    {
        m_pWork.reset();
        report::CloseLog();
        g_pstRec = nullptr;
    }
    int Run(const UpdateRequest &r)
    {
        StdoutCapture cap;
        Failure stFailure = {};
        int iRet = UPDATE_LoadSingleImageAt(&m_stEnv, &r, &stFailure);
        m_strConsole = cap.Finish();
        return iRet;
    }

    TempDir m_dir;
    std::unique_ptr<PrivateWorkDir> m_pWork;
    Recorder m_rec;
    FlashProfile m_stProfile = {};
    SingleImageEnv m_stEnv = {};
    BootGuard m_stGuard;
    std::string m_strLog, m_strConsole;
};

TEST_F(SingleImageRun, FetchRetriedThenWritten)
{
    m_dir.Write("srv/uImage", "KERNEL");
    // Whatever stood at the image's name is replaced, not written through.
    const std::string strVictim = m_dir.Write("mtd1", "u-boot");
    ASSERT_EQ(symlink(strVictim.c_str(), m_dir.File("uImage").c_str()), 0);
    m_rec.iFetchFailures = 2;
    UpdateRequest r = Request(COMP_UIMAGE | COMP_PROGRAM, TRANS_FTP);
    ASSERT_EQ(Run(r), 0);
    const std::string strLocal = m_dir.File("uImage");
    const std::string strCmd = "sh ftpget -u 'admin' -p 's3cret' '127.0.0.1' " +
                               m_dir.File("private/uImage") + " 'uImage'";
    EXPECT_EQ(TempDir::Read(strLocal), "KERNEL");
    EXPECT_EQ(TempDir::Read(strVictim), "u-boot");
    EXPECT_EQ(m_rec.vecCalls,
              (std::vector<std::string>{"rate 5", "stop apps", "rate 10", strCmd, "sleep 1",
                                        strCmd, "sleep 1", strCmd, "rate 40",
                                        "write /dev/mtd4 " + strLocal +
                                            " size 0x800000 kind 2 range 0+6 at 0"}));
    std::string strLog = TempDir::Read(m_strLog);
    EXPECT_NE(strLog.find("loading cmd: ftpget -u 'admin' -p '******' "), std::string::npos);
    EXPECT_EQ(strLog.find("s3cret"), std::string::npos);
    EXPECT_EQ(m_strConsole.find("s3cret"), std::string::npos);
    EXPECT_NE(strLog.find("loading done!\n"), std::string::npos);
}

TEST_F(SingleImageRun, LocalImageWrittenInPlace)
{
    // The directory has to exist before the image is written into it.
    mkdir(m_dir.File("usb").c_str(), 0755);
    std::string strImage = m_dir.Write("usb/program.img", "PROGRAM");
    UpdateRequest r = Request(COMP_PROGRAM, TRANS_LOCAL, m_dir.File("usb").c_str());
    ASSERT_EQ(Run(r), 0);
    // No "sh" or "sleep" entry appears, since nothing is fetched, and the writer gets the path
    // under usb itself. The length 7 is the size of "PROGRAM".
    EXPECT_EQ(m_rec.vecCalls,
              (std::vector<std::string>{"rate 5", "stop apps", "rate 10", "rate 40",
                                        "write /dev/mtd5 " + strImage +
                                            " size 0x6880000 kind 2 range 0+7 at 0"}));
}

TEST_F(SingleImageRun, Refusals)
{
    struct Case {
        uint16_t uiType, uiTrans;
        int iFetchFailures, iWriteResult;
        const char *pszImage; // the image files' contents; nullptr: missing
        int iResult;
        const char *pszConsole;
        bool bWrites;
        size_t ulSize = 0; // not 0: the image is this many bytes instead
    } astCases[] = {
        {COMP_CONFIG, TRANS_TFTP, 0, 0, "K", -1,
         "not support this type, please check you param!\n", false},
        {COMP_UIMAGE, TRANS_TFTP, 3, 0, "K", -1, "load image file failed! please try again!\n",
         false},
        // The image is missing or empty: refused before the writer erases
        // anything.
        {COMP_UIMAGE, TRANS_LOCAL, 0, 0, nullptr, -1, "update uImage failed.\n", false},
        {COMP_UIMAGE, TRANS_TFTP, 0, 0, "", -1, "update uImage failed.\n", false},
        // The same words for every component.
        {COMP_ACTIVEX, TRANS_TFTP, 0, 9, "W", 9, "update uImage failed.\n", true},
        // Board 0's kernel partition holds 0x800000 bytes: one more is
        // refused before the writer; a board without the partition refuses
        // every image of it.
        {COMP_UIMAGE, TRANS_TFTP, 0, 0, "", 0, "", true, 0x800000},
        {COMP_UIMAGE, TRANS_TFTP, 0, 0, "", -1,
         "update refused: uImage: 8388609 bytes do not fit partition kernel (8388608 bytes).\n"
         "update uImage failed.\n",
         false, 0x800001},
        {COMP_UIMAGE_SLAVE, TRANS_TFTP, 0, 0, "S", -1,
         "update refused: uImage_slave: the board's partition map has no partition for it.\n",
         false},
    };
    for (const Case &c : astCases) {
        m_rec = Recorder();
        m_rec.iFetchFailures = c.iFetchFailures;
        m_rec.iWriteResult = c.iWriteResult;
        for (const char *pszName : {"uImage", "activex.img", "uImage_slave"}) {
            unlink(m_dir.File(pszName).c_str());
            unlink(m_dir.File(std::string("srv/") + pszName).c_str());
        }
        if (c.pszImage != nullptr) {
            std::string strImage = c.ulSize != 0 ? std::string(c.ulSize, 'K') : c.pszImage;
            // Served for a fetch; in place for a local run.
            for (const char *pszName : {"uImage", "activex.img", "uImage_slave"}) {
                m_dir.Write(std::string(c.uiTrans == TRANS_LOCAL ? "" : "srv/") + pszName, strImage);
            }
        }
        EXPECT_EQ(Run(Request(c.uiType, c.uiTrans)), c.iResult);
        EXPECT_NE(m_strConsole.find(c.pszConsole), std::string::npos) << m_strConsole;
        bool bWrote = false;
        for (const std::string &s : m_rec.vecCalls) {
            bWrote |= s.rfind("write", 0) == 0;
        }
        EXPECT_EQ(bWrote, c.bWrites) << c.pszConsole;
    }
}

}  // namespace
