#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/cmd_runner.h"
#include "base/report.h"
#include "base/text.h"
#include "base/work_files.h"
#include "install/install.h"
#include "oem/custom_archive.h"
#include "package/package_sign.h"
#include "support/components.h"
#include "support/stdout_capture.h"
#include "support/temp_dir.h"
#include "support/test_package.h"

namespace {

// What the driver asked of the other subsystems, in order. Shell commands
// really run (they only touch the test's directory).
struct Recorder {
    std::vector<std::string> vecCalls;
    int iCrcResult = 0;
    int iSignResult = 0; // what the signature check answers
    int iNeedRelocate = 0;
    int iRootfs = ROOTFS_OTHER;
    int iLaunchResult = 0;
    int iReplaceResult = 0;
    int iLoadCustomResult = 0;
    std::map<std::string, int> mapWriteResult; // by device
    std::map<std::string, int> mapCheckResult; // the final read-back, by device
    bool bRecordChecks = false; // the final read-back's calls are recorded
    // The key is the whole command without the "sh " that the recorder puts in front, for example
    // "rm -rf " followed by the OEM directory.
    std::map<std::string, int> mapCmdResult;   // shell commands not run, with their status
    // Runs inside the launch, so a test can look at the files as the second stage would find them,
    // or change them as it would.
    std::function<void()> fnOnLaunch;
    std::function<void()> fnOnWrite; // after each partition write
    std::string strRunBelow; // shell commands that name this directory run
};

// The operations are plain function pointers without a context argument, so the fakes find the
// recorder here. It is set only between SetUp and TearDown of the fixture.
Recorder *g_pstRec = nullptr;

void Call(const std::string &s) { g_pstRec->vecCalls.push_back(s); }

// The package check: a check without the CRC (a forced pass) only answers
// for the signature.
int FakeCheckPackage(const BuildSettings *, uint32_t uiCrc, bool bCompareCrc, const char *pszBin,
                     UniqueFileStruct *)
{
    if (!bCompareCrc) {
        return g_pstRec->iSignResult;
    }
    Call("crc " + std::to_string(uiCrc) + " " + pszBin);
    return g_pstRec->iSignResult != 0 ? g_pstRec->iSignResult : g_pstRec->iCrcResult;
}
void FakeRemoveRunFiles(void) { Call("remove run files"); }
int FakeSystemCmd(const char *pszCmd)
{
    Call(std::string("sh ") + pszCmd);
    auto it = g_pstRec->mapCmdResult.find(pszCmd);
    if (it != g_pstRec->mapCmdResult.end()) {
        return it->second;
    }
    // Only what acts on the test's own directory really runs (never the
    // remount of the device's configuration partition).
    if (strstr(pszCmd, g_pstRec->strRunBelow.c_str()) == nullptr) {
        return 0;
    }
    return FUNC_SystemCmd(pszCmd);
}
int FakeReplaceUpdate(const SubImageEntry *pstEntry, const char *pszBin, const VerifiedRange *)
{
    Call("replace " + std::string(pstEntry->FileName) + " " + pszBin);
    return g_pstRec->iReplaceResult;
}
int FakeNeedRelocate(const char *) { return g_pstRec->iNeedRelocate; }
void FakeEncodeFile(uint32_t ulFlags, int iStrict, char *pszPara)
{
    char buf[64];
    snprintf(buf, sizeof(buf), "encode file 0x%x strict %d", ulFlags, iStrict);
    Call(buf);
    (void)text::Append(pszPara, INSTALL_PARA_SIZE, "W ");
}
void FakeEncodeOption(int iForce, int iReboot, char *pszPara)
{
    Call("encode option " + std::to_string(iForce) + " " + std::to_string(iReboot));
    (void)text::Append(pszPara, INSTALL_PARA_SIZE, iForce ? " -f -w" : " -w");
}
int FakeLaunch(const char *pszDir, const char *pszPara)
{
    Call(std::string("launch ") + pszDir + " [" + pszPara + "]");
    if (g_pstRec->fnOnLaunch) {
        g_pstRec->fnOnLaunch();
    }
    return g_pstRec->iLaunchResult;
}
void FakeSetRate(unsigned int u) { Call("rate " + std::to_string(u)); }
void FakeAdaptLanguage(void) { Call("language"); }
int FakeLoadCustom(const char *pszZip)
{
    Call(std::string("custom ") + pszZip);
    return g_pstRec->iLoadCustomResult;
}
void FakeStopGc(void) { Call("stop gc"); }
int FakeRootfs(void) { return g_pstRec->iRootfs; }
int FakeWrite(const FlashWriteRequest *pstReq)
{
    const char *pszDevice = pstReq->pszDevice;
    char buf[512];
    snprintf(buf, sizeof(buf), "write %s %s size 0x%x kind %u range %u+%u at 0x%x",
             pszDevice ? pszDevice : "(none)", pstReq->pszFile,
             pstReq->pstPart != nullptr ? pstReq->pstPart->Size : 0, pstReq->pstProfile->FlashKind,
             pstReq->ulFileOffset, pstReq->ulLength, pstReq->ulFlashOffset);
    Call(buf);
    if (g_pstRec->fnOnWrite) {
        g_pstRec->fnOnWrite();
    }
    auto it = g_pstRec->mapWriteResult.find(pszDevice ? pszDevice : "");
    return it == g_pstRec->mapWriteResult.end() ? 0 : it->second;
}

int FakeCheckPartition(const FlashWriteRequest *pstReq)
{
    const char *pszDevice = pstReq->pszDevice;
    char buf[256];
    snprintf(buf, sizeof(buf), "check %s range %u+%u", pszDevice ? pszDevice : "(none)",
             pstReq->ulFileOffset, pstReq->ulLength);
    if (g_pstRec->bRecordChecks) {
        Call(buf);
    }
    auto it = g_pstRec->mapCheckResult.find(pszDevice ? pszDevice : "");
    return it == g_pstRec->mapCheckResult.end() ? 0 : it->second;
}

// The boot environment is the flash layer's: the driver only calls it.
int FakeChangeUpdateState(const FlashProfile *, const char *, const char *)
{
    return 0;
}

const InstallOps g_stFakeOps = {
    .pfnCheckPackage = FakeCheckPackage,
    .pfnRemoveRunFiles = FakeRemoveRunFiles,
    .pfnSystemCmd = FakeSystemCmd,
    .pfnReplaceUpdate = FakeReplaceUpdate,
    .pfnNeedRelocate = FakeNeedRelocate,
    .pfnEncodeFile = FakeEncodeFile,
    .pfnEncodeOption = FakeEncodeOption,
    .pfnLaunchUpdate = FakeLaunch,
    .pfnSetRate = FakeSetRate,
    .pfnAdaptLanguage = FakeAdaptLanguage,
    .pfnLoadCustom = FakeLoadCustom,
    .pfnStopJffs2Gc = FakeStopGc,
    .pfnRootfsKind = FakeRootfs,
    .pfnWritePartition = FakeWrite,
    .pfnCheckPartition = FakeCheckPartition,
    .pfnChangeUpdateState = FakeChangeUpdateState,
};

// Board 0 slots: u-boot 0, config 2, uImage 3, program 4, activex 5, the
// package's updater 8, the customisation archive 10.
const uint32_t kSlotUpdater = 8;
const uint32_t kSlotCustom = 10;

class InstallDriverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_pstRec = &m_rec;
        m_strDir = m_dir.Path();
        m_rec.strRunBelow = m_strDir;
        m_strLocalDir = m_dir.File("ram");
        mkdir(m_strLocalDir.c_str(), 0755);
        m_strLocalPackage = m_strLocalDir + "/Program.bin";
        m_strOem = m_dir.File("oem");
        m_strTool = m_dir.File("busybox");
        m_strSelfExe = m_dir.File("self_exe");
        m_strCustomZip = m_dir.File("custom.zip");
        m_strGuardRecord = m_dir.File("update_incomplete");
        m_strRunning = m_dir.Write("running_update", "#!/bin/sh\n", 0755);
        symlink(m_strRunning.c_str(), m_strSelfExe.c_str());
        m_stPaths = {
            .pszLocalPackage = m_strLocalPackage.c_str(),
            .pszLocalDir = m_strLocalDir.c_str(),
            .pszOemDir = m_strOem.c_str(),
            .pszAppletTool = m_strTool.c_str(),
            .pszSelfExe = m_strSelfExe.c_str(),
            .pszCustomZip = m_strCustomZip.c_str(),
            .pszGuardRecord = m_strGuardRecord.c_str(),
        };
        SelectBoard(0);
        m_strLog = m_dir.File("update.log");
        report::OpenLog(m_strLog.c_str());
        ASSERT_EQ(work_files::PrepareAt(m_dir.File("private").c_str(), 1), 0);
    }
    void TearDown() override
    {
        work_files::RemovePrivateDir();
        report::CloseLog();
        g_pstRec = nullptr;
    }

    // Gives a second installation in the same test a clean start. It also drops prepared results
    // and hooks, so these must be set after the call, not before.
    void ResetRecorder()
    {
        m_rec = Recorder();
        // Must be restored: an empty search text is found in any command, and then commands such
        // as the remount would really run.
        m_rec.strRunBelow = m_strDir;
    }

    void SelectBoard(int iKey)
    {
        m_stProfile = *FUNC_FindProfile(iKey)->Profile;
        m_stProfile.PartitionMap = FUNC_FindPartitionMap(iKey)->Map;
        m_stEnv = {.pstPaths = &m_stPaths,
                   .pstOps = &g_stFakeOps,
                   .pstProfile = &m_stProfile,
                   .pstSettings = nullptr};
    }

    // A board-0 package in the test directory: every component, with or
    // without the package's updater.
    void BuildPackage(bool bUpdater, bool bCustom = true)
    {
        PkgSpec stPkg = MakeTestPackageSpec();
        AddTestImage(&stPkg, 0, "UBOOT", 0, "u-boot.bin");
        AddTestImage(&stPkg, 2, "CONFIG", 0, "config.img");
        AddTestImage(&stPkg, 3, "KERNEL-IMAGE", 0, "uImage");
        AddTestImage(&stPkg, 4, "PROGRAM-IMAGE!", 0, "program.img");
        AddTestImage(&stPkg, 5, "WEB", 0, "activex.img");
        if (bUpdater) {
            AddTestImage(&stPkg, kSlotUpdater, "UPDATER", 0, "update");
        }
        if (bCustom) {
            AddTestImage(&stPkg, kSlotCustom, "CUSTOM-ZIP", 0, "custom.zip");
        }
        m_strPackage = m_dir.File("Program.bin");
        // A failed ASSERT leaves only this function, not the calling test, and it needs a function
        // returning void.
        ASSERT_TRUE(BuildTestPackage(m_strPackage, stPkg));
        // Replaces the table of an earlier package. Building again in one test reuses the same
        // path, so file and table change together.
        m_stTable = UPDATE_ReadFileStruct(m_strPackage.c_str());
        ASSERT_TRUE(m_stTable);
    }

    const SubImageEntry &Entry(uint32_t ulSlot) { return *package::GetSubImage(m_stTable, ulSlot); }

    // Builds the line FakeWrite records for one image. Offsets and length come from the package
    // table, so a test states only the device, the slot and the partition size.
    std::string WriteOf(const char *pszDevice, uint32_t ulSlot, uint32_t ulSize,
                        const std::string &strFile = "")
    {
        const SubImageEntry &e = Entry(ulSlot);
        char buf[512];
        snprintf(buf, sizeof(buf), "write %s %s size 0x%x kind %u range %u+%u at 0x%x", pszDevice,
                 strFile.empty() ? m_strPackage.c_str() : strFile.c_str(), ulSize,
                 m_stProfile.FlashKind, e.FileOffset, e.FileLength, e.FlashOffset);
        return buf;
    }

    int Install(uint16_t uiUpdateType, uint16_t uiForce = 0)
    {
        m_stRequest = {};
        m_stRequest.UpdateType = uiUpdateType;
        m_stRequest.ForceFlag = uiForce;
        m_stCtx = {.pstRequest = &m_stRequest,
                   .ulFlags = 0,
                   .pszFileName = nullptr,
                   .pszBinFile = m_strPackage.c_str(),
                   .pBinFd = nullptr,
                   .pstFileStruct = &m_stTable,
                   .uiCrcSum = 1234,
                   .pstFailure = &m_stFailure,
                   .pstGuard = &m_stGuard};
        m_stFailure = {};
        StdoutCapture cap;
        int iRet = UPDATE_InstallPackageAt(&m_stEnv, &m_stCtx);
        m_strConsole = cap.Finish();
        // Whatever ended the run, the failure the driver hands up is its result.
        EXPECT_EQ(m_stFailure.iCode, iRet);
        return iRet;
    }

    // The log is opened once in SetUp, not per installation, so a text found here is not tied to
    // the latest run as m_strConsole is.
    std::string Log() { return TempDir::Read(m_strLog); }

    std::string CrcCall() { return "crc 1234 " + m_strPackage; }
    std::string RmOem() { return "sh rm -rf " + m_strOem; }
    std::string CopySelf() { return "sh cp  -f " + m_strRunning + " " + m_dir.File("private/busybox"); }

    // The applet tool as this run made it (the package's updater it
    // extracted, say).
    void PlaceOwnTool() { close(work_files::Create(m_strTool.c_str(), WORK_EXEC_MODE)); }

    TempDir m_dir;
    Recorder m_rec;
    std::string m_strDir, m_strLocalDir, m_strLocalPackage, m_strOem, m_strTool,
        m_strSelfExe, m_strCustomZip, m_strGuardRecord, m_strRunning, m_strPackage, m_strLog, m_strConsole;
    InstallPaths m_stPaths = {};
    FlashProfile m_stProfile = {};
    InstallEnv m_stEnv = {};
    BootGuard m_stGuard;
    UniqueFileStruct m_stTable;
    UpdateRequest m_stRequest = {};
    InstallContext m_stCtx = {};
    Failure m_stFailure = {};
};

using Calls = std::vector<std::string>;

// The road of a typical "all" request: one combined pass handed to the
// package's updater, the package kept under a hard link while that run
// removes it, and given back its name afterwards.
TEST_F(InstallDriverTest, AllPassIsHandedToThePackagesUpdater)
{
    BuildPackage(true);
    // The double slash is expected: the directory taken from the package path keeps its trailing
    // slash, as the launch entry below shows, and the link name is joined with another one.
    const std::string strLink = m_strDir + "//lnAll.bin";
    bool bLinkDuringLaunch = false;
    m_rec.fnOnLaunch = [&] {
        struct stat st;
        // Two names on one inode prove a hard link. A copy would show a count of 1 and a symbolic
        // link would be a different inode.
        bLinkDuringLaunch = lstat(strLink.c_str(), &st) == 0 && st.st_nlink == 2;
        unlink(m_strPackage.c_str());  // the second stage's clean-up
    };

    ASSERT_EQ(Install(kAllHandedOver), 0);
    // The CRC check comes first, then the OEM directory goes, and only then is the updater taken
    // from the package. Progress stands at 20 before the launch, and no partition is written by
    // this process.
    EXPECT_EQ(m_rec.vecCalls,
              (Calls{CrcCall(), RmOem(), "replace update " + m_strPackage,
                     "encode file 0xa3 strict 0", "encode option 0 0", "rate 20",
                     "launch " + m_strDir + "/ [W  -w]"}));
    EXPECT_TRUE(bLinkDuringLaunch);
    EXPECT_EQ(access(strLink.c_str(), F_OK), -1);
    struct stat st;
    // The hook removed this name during the launch, so finding it again shows it was restored from
    // the link. A count of 1 shows that no second name was left behind.
    ASSERT_EQ(stat(m_strPackage.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_NE(m_strConsole.find("after encode, szUpdatePara: W  -w\n"), std::string::npos);
    EXPECT_NE(Log().find("[update_comm "), std::string::npos);
    EXPECT_NE(Log().find("create hard link " + strLink + " success\n"), std::string::npos);
}

TEST_F(InstallDriverTest, PackageOffRamIsRelocatedFirst)
{
    BuildPackage(true);
    m_rec.iNeedRelocate = 1;
    ASSERT_EQ(Install(kAllHandedOver, 1), 0);
    EXPECT_EQ(m_rec.vecCalls,
              (Calls{RmOem(), CrcCall(), "replace update " + m_strPackage,
                     "encode file 0xa3 strict 0", "encode option 1 0",
                     "sh cp -f '" + m_strPackage + "' " + m_dir.File("private/Program.bin"),
                     "rate 20",
                     "launch " + m_strLocalDir + " [W  -f -w]"}));
    EXPECT_EQ(TempDir::Read(m_strLocalPackage), TempDir::Read(m_strPackage));
    EXPECT_EQ(access((m_strLocalDir + "/lnAll.bin").c_str(), F_OK), -1);
    EXPECT_NE(m_strConsole.find("update relocate " + m_strPackage + " -> " + m_strLocalPackage),
              std::string::npos);
}

TEST_F(InstallDriverTest, ExistingLinkPathIsNeitherReplacedNorMovedBack)
{
    BuildPackage(true);
    const std::string strLink = m_dir.Write("lnuImage.bin", "someone else's file");
    ASSERT_EQ(Install(COMP_HANDOVER | COMP_UIMAGE), 0);
    // Had the installer treated the link as its own, it would have been overwritten, deleted or
    // renamed to the package. The launch still takes place without a link.
    EXPECT_EQ(TempDir::Read(strLink), "someone else's file");
    EXPECT_EQ(m_rec.vecCalls.back(), "launch " + m_strDir + "/ [W  -w]");
    // Entry 3 follows the CRC check, the OEM removal and the updater replacement.
    EXPECT_EQ(m_rec.vecCalls[3], "encode file 0x1 strict 0");
}

TEST_F(InstallDriverTest, HandOverFailures)
{
    BuildPackage(true);
    // A second stage that fails before removing the package leaves both
    // names on one file: the link name goes, the package stays.
    m_rec.iLaunchResult = 3;
    // The status of the second stage is passed on unchanged, here 3.
    EXPECT_EQ(Install(kAllHandedOver), 3);
    EXPECT_NE(m_strConsole.find("update All.bin failed! ulRet=3\n"), std::string::npos);
    EXPECT_EQ(access((m_strDir + "//lnAll.bin").c_str(), F_OK), -1);
    EXPECT_EQ(access(m_strPackage.c_str(), F_OK), 0);

    ResetRecorder();
    m_rec.iReplaceResult = -1;
    EXPECT_EQ(Install(kAllHandedOver), -1);
    // Being the last entry, it shows that nothing was encoded or launched after the updater could
    // not be replaced.
    EXPECT_EQ(m_rec.vecCalls.back(), "replace update " + m_strPackage);
}

// Without an updater in the package the pass is installed here, whatever
// the hand-over bit says; every step in its order.
TEST_F(InstallDriverTest, AllPassInstalledHereWithoutUpdater)
{
    BuildPackage(false);
    ASSERT_EQ(Install(kAllHandedOver), 0);
    EXPECT_EQ(m_rec.vecCalls,
              (Calls{CrcCall(), RmOem(), "language", CopySelf(), "custom " + m_strCustomZip,
                     "stop gc", WriteOf("/dev/mtd4", 3, 0x800000), "rate 60",
                     WriteOf("/dev/mtd5", 4, 0x6880000), "rate 65", "rate 70",
                     WriteOf("/dev/mtd6", 5, 0x500000), "rate 80", "rate 85", "rate 90",
                     "rate 95"}));
    EXPECT_EQ(TempDir::Read(m_strCustomZip), "CUSTOM-ZIP");
    EXPECT_EQ(TempDir::Read(m_strTool), "#!/bin/sh\n");
    EXPECT_NE(m_strConsole.find("update uImage......\nread FileName:uImage, FileLength:12, "),
              std::string::npos);
    EXPECT_NE(m_strConsole.find("update web oem activex & logo......\n"), std::string::npos);
    EXPECT_NE(Log().find("customization length: 10.\n"), std::string::npos);
}

TEST_F(InstallDriverTest, AppletToolFromWhereThisProgramLies)
{
    BuildPackage(false, false);
    // Made by this run already: nothing to do.
    PlaceOwnTool();
    ASSERT_EQ(Install(COMP_UIMAGE), 0);
    EXPECT_EQ(m_rec.vecCalls[3], "stop gc");
    EXPECT_NE(Log().find("customization length: 0.\n"), std::string::npos);

    // Anything else there (a user's program, a link to one, a copy of this
    // program it did not make) is replaced by a copy of the running program,
    // made in the private directory.
    const std::string strOther = m_dir.Write("other", "user's tool", 0755);
    for (int iCase = 0; iCase < 3; ++iCase) {
        SCOPED_TRACE(iCase);
        // Made beside it first: a new file where the last one was could
        // take its inode number.
        const std::string strPlanted =
            m_dir.Write("planted", iCase == 0 ? "user's tool" : "#!/bin/sh\n", 0755);
        if (iCase == 0) {
            ASSERT_EQ(chown(strPlanted.c_str(), 65534, 65534), 0);
        }
        unlink(m_strTool.c_str());
        if (iCase == 1) {
            ASSERT_EQ(symlink(strOther.c_str(), m_strTool.c_str()), 0);
        } else {
            ASSERT_EQ(rename(strPlanted.c_str(), m_strTool.c_str()), 0);
        }
        ResetRecorder();
        ASSERT_EQ(Install(COMP_UIMAGE), 0);
        EXPECT_EQ(m_rec.vecCalls[3], CopySelf());
        EXPECT_EQ(TempDir::Read(m_strTool), "#!/bin/sh\n");
        EXPECT_EQ(work_files::CheckMadeByRun(m_strTool.c_str()), 0);
        EXPECT_EQ(TempDir::Read(strOther), "user's tool");
    }

    // The running executable cannot be read.
    unlink(m_strTool.c_str());
    unlink(m_strSelfExe.c_str());
    ResetRecorder();
    EXPECT_EQ(Install(COMP_UIMAGE), -1);
    EXPECT_NE(m_strConsole.find("read update link failed, error: No such file or directory\n"),
              std::string::npos);

    // A path of 64 characters or more does not fit.
    symlink(("/" + std::string(63, 'x')).c_str(), m_strSelfExe.c_str());
    ResetRecorder();
    EXPECT_EQ(Install(COMP_UIMAGE), -1);
    EXPECT_NE(m_strConsole.find("read update link failed, error: File name too long\n"),
              std::string::npos);

    // The copy fails: its status ends the pass before any write.
    unlink(m_strSelfExe.c_str());
    symlink("/nonexistent/update", m_strSelfExe.c_str());
    ResetRecorder();
    EXPECT_EQ(Install(COMP_UIMAGE), 1);
    EXPECT_NE(m_strConsole.find("exec cmd cp  -f /nonexistent/update " + m_dir.File("private/busybox") + " failed\n"),
              std::string::npos);
    for (const std::string &c : m_rec.vecCalls) {
        EXPECT_EQ(c.rfind("write", 0), std::string::npos) << c;
    }
}

// The places of an installation stand in its commands as written; a place
// that needs it is still one word.
TEST_F(InstallDriverTest, PlacesAreOneShellWordEach)
{
    BuildPackage(true);
    const std::string strOem = m_dir.File("o em"), strTool = m_dir.File("busy box"),
                      strLocalDir = m_dir.File("r am"),
                      strLocal = strLocalDir + "/Program.bin";
    mkdir(strLocalDir.c_str(), 0755);
    m_stPaths.pszOemDir = strOem.c_str();
    m_stPaths.pszLocalDir = strLocalDir.c_str();
    m_stPaths.pszLocalPackage = strLocal.c_str();
    m_stPaths.pszAppletTool = strTool.c_str();
    m_rec.iNeedRelocate = 1;
    ASSERT_EQ(Install(kAllHandedOver), 0);
    EXPECT_EQ(m_rec.vecCalls[1], "sh rm -rf '" + strOem + "'");
    // Copied into the private directory, then moved to its place.
    EXPECT_EQ(m_rec.vecCalls[5], "sh cp -f '" + m_strPackage + "' " + m_dir.File("private/Program.bin"));
    EXPECT_EQ(TempDir::Read(strLocal), TempDir::Read(m_strPackage));

    BuildPackage(false, false);
    ResetRecorder();
    ASSERT_EQ(Install(COMP_UIMAGE), 0);
    EXPECT_EQ(m_rec.vecCalls[3], "sh cp  -f " + m_strRunning + " '" + m_dir.File("private/busy box") + "'");
    EXPECT_EQ(work_files::CheckMadeByRun(strTool.c_str()), 0);
}

TEST_F(InstallDriverTest, CrcIsCheckedBeforeAnythingOfThePackageRuns)
{
    BuildPackage(true);
    m_rec.iCrcResult = -1;
    EXPECT_EQ(Install(kAllHandedOver), -4);
    // Not even the OEM directory has been removed when the check fails in a run that is not
    // forced.
    EXPECT_EQ(m_rec.vecCalls, (Calls{CrcCall(), "remove run files"}));
    EXPECT_NE(m_strConsole.find("update check crc failed.\nupdate All.bin failed! ulRet=-4\n"),
              std::string::npos);

    // Forced: the updater is still never run from a package that fails.
    ResetRecorder();
    m_rec.iCrcResult = -1;
    EXPECT_EQ(Install(kAllHandedOver, 1), -4);
    // Here the directory is already gone, because a forced run compares the CRC only just before
    // using the updater.
    EXPECT_EQ(m_rec.vecCalls, (Calls{RmOem(), CrcCall(), "remove run files"}));

    // Forced and nothing of the package is run: no check at all.
    BuildPackage(false, false);
    ResetRecorder();
    m_rec.iCrcResult = -1;
    // The prepared CRC failure would end the run if it were compared, so the result 0 shows that
    // it was not.
    EXPECT_EQ(Install(kAllHandedOver, 1), 0);
    EXPECT_EQ(m_rec.vecCalls[0], RmOem());
}

// A refused signature ends the pass before anything of it runs, with its own
// code; forcing skips the CRC comparison but never the signature.
TEST_F(InstallDriverTest, RefusedSignatureEndsThePassForcedOrNot)
{
    for (int iForce : {0, 1}) {
        SCOPED_TRACE(iForce);
        for (bool bUpdater : {true, false}) {
            // Both kinds of package are tried, since one would be handed over and the other
            // installed here; the refusal has to come before that choice matters.
            BuildPackage(bUpdater, false);
            ResetRecorder();
            m_rec.iSignResult = UPDATE_SIGNATURE_REFUSED;
            EXPECT_EQ(Install(kAllHandedOver, iForce), UPDATE_SIGNATURE_REFUSED);
            Calls expected = {"remove run files"};
            // A forced run asks for the signature alone, which FakeCheckPackage does not record.
            // The OEM removal is missing in both cases, so the signature is checked ahead of it.
            if (iForce == 0) {
                expected.insert(expected.begin(), CrcCall());
            }
            EXPECT_EQ(m_rec.vecCalls, expected);
            // The refusal must not be reported as a damaged package.
            EXPECT_EQ(m_strConsole.find("update check crc failed."), std::string::npos);
        }
    }
}

// Once every pass is done, each partition a pass wrote, here or in the
// package's updater, is read back once more: what another process erased
// or wrote meanwhile, or another range than the checked one written by the
// second stage, fails the run and names the partition. The configuration
// (only erased) and empty slots have nothing to compare.
TEST_F(InstallDriverTest, FinalCheckReadsBackEveryWrittenPartition)
{
    for (bool bUpdater : {true, false}) {
        SCOPED_TRACE(bUpdater);
        BuildPackage(bUpdater);
        ResetRecorder();
        m_rec.bRecordChecks = true;
        EXPECT_EQ(Install(kAllHandedOver), 0) << m_strConsole;
        const Calls expected = {"check /dev/mtd4 range 4107+12", "check /dev/mtd5 range 4119+14",
                                "check /dev/mtd6 range 4133+3"};
        ASSERT_GE(m_rec.vecCalls.size(), expected.size());
        EXPECT_EQ(Calls(m_rec.vecCalls.end() - 3, m_rec.vecCalls.end()), expected);
        // Nothing after the launch or the last write but the read-back.
        EXPECT_EQ(m_rec.vecCalls[m_rec.vecCalls.size() - 4].rfind(bUpdater ? "launch " : "rate ", 0),
                  0u)
            << m_rec.vecCalls[m_rec.vecCalls.size() - 4];

        ResetRecorder();
        m_rec.mapCheckResult["/dev/mtd5"] = -1;
        EXPECT_EQ(Install(kAllHandedOver), -1);
        EXPECT_NE(m_strConsole.find("update check flash failed: the program partition "
                                    "(mtd:/dev/mtd5) no longer holds what was written.\n"),
                  std::string::npos)
            << m_strConsole;
    }
}

// u-boot and config: two passes, each checking the CRC again; the u-boot
// pass never loads the customisation archive; the configuration partition
// is remounted read-only first.
TEST_F(InstallDriverTest, UbootAndConfigAreTwoPasses)
{
    BuildPackage(false);
    m_rec.iRootfs = ROOTFS_YAFFS2;
    ASSERT_EQ(Install(COMP_UBOOT | COMP_CONFIG), 0);
    Calls expected = {CrcCall(), RmOem(), "language", CopySelf(), "stop gc", "rate 60",
                      "rate 65", "rate 70", "rate 80", WriteOf("/dev/mtd1", 0, 0xc0000),
                      "rate 85", "rate 90", "rate 95",
                      CrcCall(), RmOem(), "language", "custom " + m_strCustomZip, "stop gc",
                      "rate 60", "rate 65", "rate 70", "rate 80", "rate 85",
                      "sh mount -o remount,ro -t yaffs2 /dev/mtdblock3 /var/runtime",
                      WriteOf("/dev/mtd3", 2, 0x800000), "rate 90", "rate 95"};
    EXPECT_EQ(m_rec.vecCalls, expected);
    EXPECT_NE(m_strConsole.find("loading u-boot.bin....\n"), std::string::npos);
    EXPECT_NE(m_strConsole.find("remount config mtd as read-only\n"), std::string::npos);
    EXPECT_NE(m_strConsole.find("loading config....\n"), std::string::npos);
}

TEST_F(InstallDriverTest, RemountByRootFileSystem)
{
    BuildPackage(false, false);
    struct Case {
        int iRootfs;
        const char *pszCmd;
    } astCases[] = {
        {ROOTFS_YAFFS2, "sh mount -o remount,ro -t yaffs2 /dev/mtdblock3 /var/runtime"},
        {ROOTFS_JFFS2, "sh mount -o remount,ro -t jffs2 /dev/mtdblock3 /var/runtime"},
        {ROOTFS_SQUASHFS, "sh mount -o remount,ro -t jffs2 /dev/mtdblock3 /var/runtime"},
        {ROOTFS_OTHER, nullptr},
    };
    // A squashfs root still expects the configuration partition to be remounted as jffs2. The
    // mount commands do not name the test directory, so they are recorded and not run.
    for (const Case &c : astCases) {
        ResetRecorder();
        m_rec.iRootfs = c.iRootfs;
        ASSERT_EQ(Install(COMP_CONFIG), 0);
        int iMounts = 0;
        for (const std::string &call : m_rec.vecCalls) {
            // The comparison adds 1 for each command that starts with "sh mount", so a repeated
            // remount would be noticed as well.
            iMounts += call.rfind("sh mount", 0) == 0;
            if (c.pszCmd != nullptr && call.rfind("sh mount", 0) == 0) {
                EXPECT_EQ(call, c.pszCmd);
            }
        }
        EXPECT_EQ(iMounts, c.pszCmd != nullptr ? 1 : 0);
        // Compares two truth values: the message has to appear exactly when no command is
        // expected.
        EXPECT_EQ(m_strConsole.find("remount nothing\n") != std::string::npos,
                  c.pszCmd == nullptr);
    }
}

TEST_F(InstallDriverTest, WriteFailures)
{
    BuildPackage(false, false);
    // A failing kernel write ends the pass and the installation.
    m_rec.mapWriteResult["/dev/mtd4"] = -1;
    EXPECT_EQ(Install(kAllHandedOver), -1);
    // The failed write is the last entry: no progress, no later image and no closing CRC check
    // follow.
    EXPECT_EQ(m_rec.vecCalls.back(), WriteOf("/dev/mtd4", 3, 0x800000));
    EXPECT_NE(Log().find("update uImage failed.\n"), std::string::npos);
    // The name of the failed component goes to the log only; the console gets the failure of the
    // pass as a whole.
    EXPECT_EQ(m_strConsole.find("update uImage failed."), std::string::npos);
    EXPECT_NE(m_strConsole.find("update All.bin failed! ulRet=-1\n"), std::string::npos);

    // A failing program write: progress stays at 60.
    ResetRecorder();
    m_rec.mapWriteResult["/dev/mtd5"] = 7;
    // A writer's status is returned as it is, here 7, not reduced to -1.
    EXPECT_EQ(Install(kAllHandedOver), 7);
    EXPECT_EQ(m_rec.vecCalls.back(), WriteOf("/dev/mtd5", 4, 0x6880000));
    EXPECT_NE(Log().find("update program failed.\n"), std::string::npos);

    // A failed web write does not stop its pass, but the pass fails once
    // its steps are done, and the passes after it do not run.
    ResetRecorder();
    m_rec.mapWriteResult["/dev/mtd6"] = -1;
    EXPECT_EQ(Install(kAllHandedOver | COMP_UBOOT | COMP_CONFIG), -1);
    // The pass reaches its last progress value but skips the closing CRC check, because its result
    // is already a failure.
    EXPECT_EQ(m_rec.vecCalls.back(), "rate 95");
    EXPECT_NE(m_strConsole.find("update All.bin failed! ulRet=-1\n"), std::string::npos);
    EXPECT_EQ(std::count(m_rec.vecCalls.begin(), m_rec.vecCalls.end(),
                         WriteOf("/dev/mtd1", 0, 0xc0000)),
              0);

    // The same for the configuration, the last step of its pass.
    ResetRecorder();
    m_rec.mapWriteResult["/dev/mtd3"] = 5;
    // Without the root file system set, the installer remounts nothing, so the failure comes from
    // the write alone.
    EXPECT_EQ(Install(COMP_CONFIG), 5);
    EXPECT_NE(m_strConsole.find("update Config.bin failed! ulRet=5\n"), std::string::npos);

    // A failing u-boot pass: the config pass after it never runs.
    ResetRecorder();
    m_rec.mapWriteResult["/dev/mtd1"] = -1;
    EXPECT_EQ(Install(COMP_UBOOT | COMP_CONFIG), -1);
    EXPECT_EQ(m_rec.vecCalls.back(), WriteOf("/dev/mtd1", 0, 0xc0000));
    EXPECT_NE(m_strConsole.find("update Uboot.bin failed! ulRet=-1\n"), std::string::npos);
    EXPECT_NE(Log().find("update uboot failed.\n"), std::string::npos);
}

// The driver hands up the first failure of the run with what it reported
// and the partition it concerns; a step that gave only its code is named by
// its pass.
TEST_F(InstallDriverTest, FailureNamesWhatFailedFirst)
{
    struct Case {
        const char *pszName;
        bool bUpdater;
        uint32_t ulRequest;
        std::function<void(Recorder &)> fnSetUp;
        int iCode;
        const char *pszText;
        const char *pszDevice;
    } const astCases[] = {
        {"kernel write", false, kAllHandedOver,
         [](Recorder &r) { r.mapWriteResult["/dev/mtd4"] = -1; }, -1, "the uImage write failed",
         "/dev/mtd4"},
        // The web write lets its pass go on; the later u-boot pass never runs.
        {"deferred web write", false, kAllHandedOver | COMP_UBOOT,
         [](Recorder &r) { r.mapWriteResult["/dev/mtd6"] = -1; }, -1, "the activex write failed",
         "/dev/mtd6"},
        {"crc", true, kAllHandedOver, [](Recorder &r) { r.iCrcResult = -1; }, -4,
         "update check crc failed.", ""},
        {"final read-back", false, kAllHandedOver,
         [](Recorder &r) { r.mapCheckResult["/dev/mtd5"] = -1; }, -1,
         "update check flash failed: the program partition (mtd:/dev/mtd5) no longer holds what "
         "was written.",
         "/dev/mtd5"},
        {"second stage", true, kAllHandedOver, [](Recorder &r) { r.iLaunchResult = 3; }, 3,
         "update All.bin failed! ulRet=3", ""},
        // Refused before the first write: the package has no OEM archive.
        {"nothing to install", false, COMP_OEM, [](Recorder &) {}, -1,
         "nothing to install: the package has no image of the selected components for this "
         "board.",
         ""},
    };
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.pszName);
        BuildPackage(c.bUpdater, false);
        ResetRecorder();
        c.fnSetUp(m_rec);
        EXPECT_EQ(Install(c.ulRequest), c.iCode) << m_strConsole;
        EXPECT_STREQ(m_stFailure.szText, c.pszText);
        EXPECT_STREQ(m_stFailure.szDevice, c.pszDevice);
    }
}

TEST_F(InstallDriverTest, CustomisationFailures)
{
    BuildPackage(false);
    // A failing load is logged and the pass goes on.
    m_rec.iLoadCustomResult = 2;
    EXPECT_EQ(Install(COMP_OEM), 0);
    EXPECT_NE(Log().find("load custom failed.\n"), std::string::npos);

    // A refused archive ends the pass before anything is written.
    ResetRecorder();
    m_rec.iLoadCustomResult = ARCHIVE_REFUSED;
    EXPECT_EQ(Install(kAllHandedOver), -1);
    EXPECT_EQ(m_rec.vecCalls.back(), "custom " + m_strCustomZip);
    EXPECT_NE(m_strConsole.find("update All.bin failed! ulRet=-1\n"), std::string::npos);

    // An archive that cannot be extracted ends the pass.
    const std::string strNowhere = m_dir.File("none/custom.zip");
    m_stPaths.pszCustomZip = strNowhere.c_str();
    ResetRecorder();
    EXPECT_EQ(Install(COMP_OEM), -1);
    EXPECT_NE(Log().find("update unpack custom file failed.\n"), std::string::npos);
    EXPECT_EQ(m_rec.vecCalls.back(), "language");
}

TEST_F(InstallDriverTest, RemovingTheOemDirectoryFails)
{
    BuildPackage(true);
    // The prepared status replaces the real command, so the failure does not depend on the state
    // of the directory.
    m_rec.mapCmdResult["rm -rf " + m_strOem] = 5;
    EXPECT_EQ(Install(kAllHandedOver), 5);
    // Nothing follows the failed removal, so the updater in the package is left alone.
    EXPECT_EQ(m_rec.vecCalls.back(), RmOem());
    EXPECT_NE(Log().find("rm oem : rm -rf " + m_strOem + " failed.\n"), std::string::npos);
}

// The slave board's images follow the master's of each pass on a board
// that has partitions for them.
TEST_F(InstallDriverTest, SlaveImagesFollowTheMasters)
{
    SelectBoard(3);
    PkgSpec stPkg = MakeTestPackageSpec();
    AddTestImage(&stPkg, 3, "KERNEL", 0x270000, "uImage");
    AddTestImage(&stPkg, 4, "PROGRAM", 0x570000, "program.img");
    AddTestImage(&stPkg, 11, "SLAVE-UBOOT", 0x16e0000, "u-boot_slave.bin");
    AddTestImage(&stPkg, 12, "SLAVE-KERNEL", 0x1700000, "uImage_slave");
    AddTestImage(&stPkg, 13, "SLAVE-PROGRAM", 0x1a00000, "program_slave.img");
    m_strPackage = m_dir.File("Program.bin");
    ASSERT_TRUE(BuildTestPackage(m_strPackage, stPkg));
    m_stTable = UPDATE_ReadFileStruct(m_strPackage.c_str());
    PlaceOwnTool();

    // Board 3 is NOR: every write names the flash kind 1 and the entry's
    // flash offset.
    ASSERT_EQ(Install(COMP_UIMAGE | COMP_PROGRAM), 0);
    Calls writes;
    for (const std::string &c : m_rec.vecCalls) {
        if (c.rfind("write", 0) == 0 || c == "rate 90" || c == "rate 95") {
            writes.push_back(c);
        }
    }
    EXPECT_EQ(writes, (Calls{WriteOf("/dev/mtd4", 3, 0x300000), WriteOf("/dev/mtd10", 12, 0x300000),
                             "rate 90", "rate 95", WriteOf("/dev/mtd5", 4, 0xf50000), "rate 90",
                             WriteOf("/dev/mtd11", 13, 0x600000), "rate 95"}));
    EXPECT_NE(m_strConsole.find("update slave uImage......\n"), std::string::npos);
    EXPECT_NE(m_strConsole.find("update slave program......\n"), std::string::npos);
}

TEST_F(InstallDriverTest, SlaveStep)
{
    BuildPackage(false, false);
    struct Case {
        int iBoard;
        uint32_t ulFlags;
        const char *pszFailDevice;
        int iResult;
        const char *pszCalls; // devices written and rates, in order
    } astCases[] = {
        {3, COMP_UIMAGE | COMP_PROGRAM, nullptr, 0, "/dev/mtd10 90 /dev/mtd11 95"},
        {3, COMP_UBOOT_SLAVE, nullptr, 0, "90 95 /dev/mtd9"},
        {7, COMP_UBOOT, nullptr, 0, "90 95 /dev/mtd9"},
        {3, kSlaveComponents, nullptr, 0, "/dev/mtd10 90 /dev/mtd11 95 /dev/mtd9"},
        // Board 0 has no slave partitions, whatever the flags.
        {0, kBoardWithSlave, nullptr, 0, "90 95"},
        // A failing slave kernel: progress stays below 90, nothing follows.
        {3, kSlaveComponents, "/dev/mtd10", -1, "/dev/mtd10"},
        {3, kSlaveComponents, "/dev/mtd9", 4, "/dev/mtd10 90 /dev/mtd11 95 /dev/mtd9"},
    };
    for (const Case &c : astCases) {
        SelectBoard(c.iBoard);
        ResetRecorder();
        if (c.pszFailDevice != nullptr) {
            m_rec.mapWriteResult[c.pszFailDevice] = c.iResult;
        }
        UpdateRequest stRequest = {};
        Failure stFailure = {};
        InstallContext stCtx = {.pstRequest = &stRequest,
                                .ulFlags = c.ulFlags,
                                .pszFileName = "x",
                                .pszBinFile = m_strPackage.c_str(),
                                .pBinFd = nullptr,
                                .pstFileStruct = &m_stTable,
                                .uiCrcSum = 0,
                                .pstFailure = &stFailure,
                                .pstGuard = &m_stGuard};
        StdoutCapture cap;
        EXPECT_EQ(UPDATE_WriteSlaveImagesAt(&m_stEnv, &stCtx), c.iResult);
        cap.Finish();
        // The failing write's partition travels with its code.
        EXPECT_EQ(stFailure.iCode, c.iResult);
        EXPECT_STREQ(stFailure.szDevice, c.pszFailDevice != nullptr ? c.pszFailDevice : "");
        std::string strCalls;
        for (const std::string &call : m_rec.vecCalls) {
            std::string word = call.rfind("write ", 0) == 0
                                   ? call.substr(6, call.find(' ', 6) - 6)
                                   : call.substr(5);
            strCalls += (strCalls.empty() ? "" : " ") + word;
        }
        EXPECT_EQ(strCalls, c.pszCalls) << "board " << c.iBoard << std::hex << " flags 0x" << c.ulFlags;
    }
    EXPECT_NE(Log().find("update slave uImage failed.\n"), std::string::npos);
    EXPECT_NE(Log().find("update uboot failed.\n"), std::string::npos);
}

// The tv configuration has no hand-over word: its pass is installed here,
// between the program step and progress 70, even with an updater in the
// package.
TEST_F(InstallDriverTest, TvConfigPassIsInstalledHere)
{
    SelectBoard(6);
    PkgSpec stPkg = MakeTestPackageSpec();
    AddTestImage(&stPkg, 8, "UPDATER", 0, "update");
    AddTestImage(&stPkg, 14, "TVCONFIG", 0, "tvconfig.img");
    m_strPackage = m_dir.File("Program.bin");
    ASSERT_TRUE(BuildTestPackage(m_strPackage, stPkg));
    m_stTable = UPDATE_ReadFileStruct(m_strPackage.c_str());
    PlaceOwnTool();

    ASSERT_EQ(Install(COMP_HANDOVER | COMP_TVCONFIG), 0);
    EXPECT_EQ(m_rec.vecCalls,
              (Calls{CrcCall(), RmOem(), "language", "stop gc", "rate 60", "rate 65",
                     WriteOf("/dev/mtd9", 14, 0xa00000), "rate 70", "rate 80", "rate 85",
                     "rate 90", "rate 95"}));
    EXPECT_NE(m_strConsole.find("update tvconfig......\n"), std::string::npos);

    ResetRecorder();
    m_rec.mapWriteResult["/dev/mtd9"] = -1;
    EXPECT_EQ(Install(COMP_HANDOVER | COMP_TVCONFIG), -1);
    EXPECT_NE(Log().find("update tvconfig failed.\n"), std::string::npos);
    EXPECT_NE(m_strConsole.find("update TvConfig.bin failed! ulRet=-1\n"), std::string::npos);
}

}  // namespace

namespace {

TEST(InstallHardLink, LinkOfAMissingPackageFails)
{
    TempDir dir;
    PackageLink stLink = {};
    // Given a directory without a trailing slash, the paths become the directory with "/lnAll.bin"
    // for the link and "/Program.bin" for the package.
    ASSERT_EQ(install::BuildLinkPaths(dir.Path().c_str(), "All.bin", &stLink), 0);
    StdoutCapture cap;
    EXPECT_EQ(UPDATE_CreateHardLink(&stLink), -1);
    std::string strConsole = cap.Finish();
    EXPECT_NE(strConsole.find("failed to create hard link " + dir.Path() + "/lnAll.bin for " + dir.Path() +
                              "/Program.bin, error No such file or directory\n"),
              std::string::npos)
        << strConsole;

    // The same paths are used again once the package exists, which shows that the failed attempt
    // left nothing in the way.
    dir.Write("Program.bin", "package");
    EXPECT_EQ(UPDATE_CreateHardLink(&stLink), 0);
    EXPECT_EQ(TempDir::Read(dir.File("lnAll.bin")), "package");
}

}  // namespace
