#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/report.h"

// A private directory for the files a probe reads, removed with the test.
class TempDir {
public:
    TempDir()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "update_version_XXXXXX").string();
        if (mkdtemp(tmpl.data()) != nullptr) {
            m_path = tmpl;
        }
    }
    ~TempDir()
    {
        std::error_code ec;
        if (!m_path.empty()) {
            std::filesystem::remove_all(m_path, ec);
        }
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    bool ok() const { return !m_path.empty(); }
    std::string Path(const std::string &name) const { return m_path + "/" + name; }

    // Writes the bytes of content (a file end with or without a line end,
    // or nothing at all) and returns the file's path.
    std::string Write(const std::string &name, const std::string &content) const
    {
        std::string path = Path(name);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        return path;
    }

private:
    std::string m_path;
};

inline std::string ReadWholeFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Collects what the reports of a piece of code wrote: the update log (opened
// in the temp directory) and the console.
class ReportCapture {
public:
    explicit ReportCapture(const TempDir &dir) : m_logPath(dir.Path("update.log"))
    {
        EXPECT_EQ(FUNC_OpenLog(m_logPath.c_str()), 0);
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
        FUNC_CloseLog();
        m_log = ReadWholeFile(m_logPath);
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
