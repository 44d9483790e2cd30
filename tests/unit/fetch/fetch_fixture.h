#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/report.h"
#include "base/text.h"
#include "fetch/load_bin.h"
#include "support/recording_tool.h"
#include "support/temp_dir.h"
#include "support/work_dir.h"

// A temp directory that stands in for the device: the local package file, the
// directory made before a transfer and the log the tools write to all lie in
// it, and fake tftp and ftpget programs in its bin/ come first on PATH.
class FetchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_dir.Path().empty());
        m_strBin = m_dir.File("bin");
        ASSERT_EQ(mkdir(m_strBin.c_str(), 0755), 0);
        m_strPackage = m_dir.File("Program.bin");
        m_strTmp = m_dir.File("tmp");
        m_strLog = m_dir.File("update.log");
        m_strRate = m_dir.File("update_rate.log");
        m_strDownload = m_dir.File("download_stat.log");
        m_strPsResult = m_dir.File("psResult");
        m_stStatus = {m_strRate.c_str(), m_strDownload.c_str(), m_strPackage.c_str(),
                      m_strPsResult.c_str(), &m_stMemory};
        m_stPaths = {m_strPackage.c_str(), m_strTmp.c_str(), m_strLog.c_str(), &m_stStatus};
        m_pWork = std::make_unique<PrivateWorkDir>(m_dir.File("private"));
        m_strScratch = m_dir.File("private/Program.bin");
        ASSERT_TRUE(m_pWork->ok());

        const char *pszPath = getenv("PATH");
        m_strSavedPath = pszPath != nullptr ? pszPath : "/usr/bin:/bin";
        setenv("PATH", (m_strBin + ":" + m_strSavedPath).c_str(), 1);

        memset(&m_stRequest, 0, sizeof(m_stRequest));
        m_stRequest.RebootFlag = 1;
        text::Copy(m_stRequest.UserName, sizeof(m_stRequest.UserName), "admin");
        text::Copy(m_stRequest.Password, sizeof(m_stRequest.Password), "vexol");
        text::Copy(m_stRequest.RemoteAddr, sizeof(m_stRequest.RemoteAddr), "127.0.0.1");
    }

    void TearDown() override
    {
        m_pWork.reset();
        report::CloseLog();
        setenv("PATH", m_strSavedPath.c_str(), 1);
    }

    // A fake transfer tool in bin/.
    RecordingTool Tool(const std::string &strName) const
    {
        return RecordingTool(m_dir, "bin/" + strName);
    }

    TempDir m_dir;
    std::unique_ptr<PrivateWorkDir> m_pWork;
    std::string m_strBin;
    std::string m_strPackage;
    // Where a transfer tool is told to write the package.
    std::string m_strScratch;
    std::string m_strTmp;
    std::string m_strLog;
    std::string m_strSavedPath;
    std::string m_strRate;
    std::string m_strDownload;
    std::string m_strPsResult;
    StatusMemory m_stMemory;
    StatusFiles m_stStatus{};
    FetchPaths m_stPaths{};
    UpdateRequest m_stRequest{};
};
