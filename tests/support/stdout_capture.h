#pragma once

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "support/test_files.h"

// Sends file descriptor 1 (stdio's stdout and every child started meanwhile)
// to an unlinked temp file until Finish() hands back what was written.
// Assertions belong after Finish(): gtest prints its failures on stdout too.
class StdoutCapture {
public:
    StdoutCapture()
    {
        fflush(stdout);
        char szTemplate[] = "/tmp/update_stdout_XXXXXX";
        m_fd = mkostemp(szTemplate, O_CLOEXEC);
        if (m_fd < 0) {
            return;
        }
        unlink(szTemplate);
        m_saved = fcntl(1, F_DUPFD_CLOEXEC, 3);
        if (m_saved < 0 || dup2(m_fd, 1) < 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~StdoutCapture() { (void)Finish(); }
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;

    bool Ok() const { return m_fd >= 0; }

    std::string Finish()
    {
        if (m_fd < 0) {
            return m_text;
        }
        fflush(stdout);
        dup2(m_saved, 1);
        close(m_saved);
        m_saved = -1;
        m_text = ReadFdFromStart(m_fd);
        close(m_fd);
        m_fd = -1;
        return m_text;
    }

private:
    int m_fd = -1;
    int m_saved = -1;
    std::string m_text;
};
