#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/report.h"
#include "support/temp_dir.h"

// Collects what the reports of a piece of code wrote: the update log (opened
// in the temp directory) and the console.
class ReportCapture {
public:
    explicit ReportCapture(const TempDir &dir) : m_logPath(dir.File("update.log"))
    {
        EXPECT_EQ(report::OpenLog(m_logPath.c_str()), 0);
        testing::internal::CaptureStdout();
    }
    ~ReportCapture()
    {
        if (!m_stopped) {
            Stop();
        }
    }
    ReportCapture(const ReportCapture &) = delete;
    ReportCapture &operator=(const ReportCapture &) = delete;

    void Stop()
    {
        m_console = testing::internal::GetCapturedStdout();
        report::CloseLog();
        m_log = ReadFile(m_logPath);
        m_stopped = true;
    }
    const std::string &Console() const { return m_console; }
    const std::string &Log() const { return m_log; }

private:
    std::string m_logPath;
    std::string m_console;
    std::string m_log;
    bool m_stopped = false;
};
