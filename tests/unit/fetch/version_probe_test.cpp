/*
 * Runs the version probe from request to result: the request is turned into file names, the
 * package is read locally or fetched, and its leading fields land in two caller buffers. Request,
 * paths, log and package location come from the shared fetch fixture, and each test sets the
 * transfer type before it calls Probe. Scripts installed under the names of the transfer tools
 * decide whether a fetch works, so results, buffers and console text can be checked together
 * without a tftp or ftp server.
 */
#include <gtest/gtest.h>

#include <string>

#include "fetch/version_probe.h"
#include "package/package_format.h"
#include "support/stdout_capture.h"
#include "support/test_package.h"
#include "unit/fetch/fetch_fixture.h"

namespace {

// Both arrays start as zero bytes, so a byte the probe did not store reads as zero. The
// short-package and failed-fetch checks depend on this.
struct ProbeBuffers {
    char szHead[PACKAGE_HEAD_SIZE] = {};
    char szCompat[PACKAGE_COMPAT_SIZE] = {};
};

// Takes the size instead of stopping at the first zero byte, so the padding behind a text is
// compared too.
std::string Field(const char *pszField, size_t ulSize)
{
    return std::string(pszField, ulSize);
}

class VersionProbeTest : public FetchTest {
protected:
    // Derives the names from the request first, because the probe is given the remote name. The
    // result goes back to the caller unchecked, which lets the failure tests use the same path.
    int Probe(ProbeBuffers *pstBuffers, std::string *pstrConsole)
    {
        char szRemote[FETCH_NAME_SIZE];
        char szLocal[FETCH_NAME_SIZE];
        EXPECT_EQ(UPDATE_GetBinPathAt(&m_stPaths, &m_stRequest, szRemote, szLocal), 0);
        // Starts after the names are made, so the text handed back is the probe's own output.
        StdoutCapture capture;
        int iRet = UPDATE_GetVersionAt(&m_stPaths, &m_stRequest, szRemote, pstBuffers->szHead,
                                       pstBuffers->szCompat);
        *pstrConsole = capture.Finish();
        return iRet;
    }
};

// A local package is read where it lies; one fetched by tftp at the local
// package file. Both give the raw leading fields.
TEST_F(VersionProbeTest, ReadsTheLeadingFieldsWhereThePackageLies)
{
    TempDir source;
    PkgSpec stSpec = MakeTestPackageSpec("V5.2.0.7", "N9000");
    stSpec.vecCompat.push_back("N8000");
    AddTestImage(&stSpec, 5, "web bytes");
    const std::string strSource = source.File("Program.bin");
    ASSERT_TRUE(BuildTestPackage(strSource, stSpec));
    const std::string strBytes = TempDir::Read(strSource);

    // Local: nothing is transferred, the file is not copied.
    m_stRequest.TransType = TRANS_LOCAL;
    // With this flag set, FilePath names the directory; the open line expected in the log is that
    // directory plus Program.bin.
    m_stRequest.PathFlag = 1;
    text::Copy(m_stRequest.FilePath, sizeof(m_stRequest.FilePath), source.Path().c_str());
    ProbeBuffers stLocal;
    std::string strConsole;
    ASSERT_EQ(report::OpenLog(m_strLog.c_str()), 0);
    ASSERT_EQ(Probe(&stLocal, &strConsole), 0);
    report::CloseLog();
    // The log-only lines are whole lines of the log.
    const std::string strLog = TempDir::Read(m_strLog);
    EXPECT_NE(strLog.find("]open file:" + strSource + "\n"), std::string::npos) << strLog;
    EXPECT_NE(strLog.find("]read head:" + std::string(stLocal.szHead) +
                          ", compatlist: N9000$N8000\n"),
              std::string::npos)
        << strLog;
    EXPECT_EQ(Field(stLocal.szHead, PACKAGE_HEAD_SIZE), strBytes.substr(0, PACKAGE_HEAD_SIZE));
    EXPECT_EQ(Field(stLocal.szCompat, PACKAGE_COMPAT_SIZE),
              strBytes.substr(PACKAGE_COMPAT_OFFSET, PACKAGE_COMPAT_SIZE));
    EXPECT_STREQ(stLocal.szCompat, "N9000$N8000");
    // The fixture's package path must still be absent: that is what shows the local package was
    // not copied.
    EXPECT_NE(access(m_strPackage.c_str(), F_OK), 0);
    EXPECT_EQ(strConsole, "");

    // tftp: the tool stores the package at its -l word.
    RecordingTool tftp = Tool("tftp");
    // The script walks its arguments one by one and, where it meets -l, copies the source package
    // to the word behind it. Other arguments fail the test and are shifted away, so their order
    // does not matter.
    tftp.Install("while [ $# -gt 0 ]; do [ \"$1\" = -l ] && cp " + ShellWord(strSource) +
                 " \"$2\"; shift; done; exit 0");
    m_stRequest.TransType = TRANS_TFTP;
    m_stRequest.PathFlag = 0;
    ProbeBuffers stTftp;
    ASSERT_EQ(Probe(&stTftp, &strConsole), 0);
    EXPECT_EQ(Field(stTftp.szHead, PACKAGE_HEAD_SIZE), Field(stLocal.szHead, PACKAGE_HEAD_SIZE));
    EXPECT_EQ(Field(stTftp.szCompat, PACKAGE_COMPAT_SIZE),
              Field(stLocal.szCompat, PACKAGE_COMPAT_SIZE));
    EXPECT_EQ(strConsole, "loading Program.bin....\ndone!\n");
}

// The 100 bytes end inside the head field, so the compat field gets nothing. A short read is still
// a success: the result is 0 and the caller sees zero bytes.
TEST_F(VersionProbeTest, ShortPackageLeavesTheRestZero)
{
    TempDir source;
    const std::string strBytes(100, 'v');
    source.Write("Program.bin", strBytes);
    m_stRequest.TransType = TRANS_LOCAL;
    m_stRequest.PathFlag = 1;
    text::Copy(m_stRequest.FilePath, sizeof(m_stRequest.FilePath), source.Path().c_str());

    ProbeBuffers stBuffers;
    std::string strConsole;
    ASSERT_EQ(Probe(&stBuffers, &strConsole), 0);
    EXPECT_EQ(std::string(stBuffers.szHead), strBytes);
    EXPECT_EQ(Field(stBuffers.szCompat, PACKAGE_COMPAT_SIZE),
              std::string(PACKAGE_COMPAT_SIZE, '\0'));
}

TEST_F(VersionProbeTest, FailuresGiveTheirResults)
{
    // A missing local package.
    m_stRequest.TransType = TRANS_LOCAL;
    m_stRequest.PathFlag = 1;
    text::Copy(m_stRequest.FilePath, sizeof(m_stRequest.FilePath), m_dir.File("none").c_str());
    ProbeBuffers stBuffers;
    std::string strConsole;
    EXPECT_EQ(Probe(&stBuffers, &strConsole), -1);
    EXPECT_EQ(strConsole, "Get version failed (error No such file or directory)\n");

    // A fetch that fails: its result, and the package is not opened.
    RecordingTool ftpget = Tool("ftpget");
    ftpget.Install("exit 1");
    m_stRequest.TransType = TRANS_FTP;
    m_stRequest.PathFlag = 0;
    // A readable package lies at the local path while the fetch fails. Had the probe opened it
    // anyway, szHead would hold "stale package" instead of staying empty.
    m_dir.Write("Program.bin", "stale package");
    EXPECT_EQ(Probe(&stBuffers, &strConsole), -1);
    EXPECT_EQ(strConsole, "loading Program.bin....\nload bin file failed! please try again!\n"
                          "Get remote bin file failed.\n");
    EXPECT_STREQ(stBuffers.szHead, "");
}

} // namespace

namespace {

// The web transfers are the download module's: a package already in place is
// taken without a request, a transfer that fails is a failed fetch.
TEST_F(VersionProbeTest, WebTransfersAreDispatchedToTheDownload)
{
    // This tool succeeds and records its calls, so a web type wrongly sent to tftp would show up
    // in the final check for no calls.
    RecordingTool tftp = Tool("tftp");
    tftp.Install("exit 0");
    for (uint16_t usType : {TRANS_MYCLOUD, TRANS_OTA}) {
        m_stRequest.TransType = usType;
        text::Copy(m_stRequest.Url, sizeof(m_stRequest.Url), "http://127.0.0.1:9/Program.bin");
        text::Copy(m_stRequest.OtaParam, sizeof(m_stRequest.OtaParam), "e30=");

        m_dir.Write("Program.bin", "V9.9$$V9.9.9$1");
        ProbeBuffers stBuffers;
        std::string strConsole;
        EXPECT_EQ(Probe(&stBuffers, &strConsole), 0) << usType << strConsole;
        EXPECT_STREQ(stBuffers.szHead, "V9.9$$V9.9.9$1");

        // With the package gone the second probe has to transfer, and the loopback address keeps
        // that failure independent of an outside network.
        remove(m_strPackage.c_str());
        ProbeBuffers stFailed;
        EXPECT_NE(Probe(&stFailed, &strConsole), 0) << usType;
        EXPECT_NE(strConsole.find(usType == TRANS_MYCLOUD ? "download version failed."
                                                          : "OTA download version failed"),
                  std::string::npos)
            << strConsole;
        EXPECT_NE(strConsole.rfind("Get remote bin file failed."), std::string::npos);
        EXPECT_STREQ(stFailed.szHead, "");
    }
    EXPECT_TRUE(tftp.Calls().empty());
    status::Reset();
}

} // namespace
