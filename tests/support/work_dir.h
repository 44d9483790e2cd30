#pragma once

// The private work directory and the rules for work files, as tests that
// call the ...At forms need them.

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "base/io.h"
#include "base/work_files.h"
#include "support/test_files.h"

// A private directory at strPath for the time of a test (prepared as a
// first stage does, removed at the end).
class PrivateWorkDir {
public:
    explicit PrivateWorkDir(const std::string &strPath)
        : m_bOk(work_files::PrepareAt(strPath.c_str(), 1) == 0)
    {
    }
    ~PrivateWorkDir() { work_files::RemovePrivateDir(); }
    PrivateWorkDir(const PrivateWorkDir &) = delete;
    PrivateWorkDir &operator=(const PrivateWorkDir &) = delete;
    bool ok() const { return m_bOk; }

private:
    bool m_bOk;
};

// Makes the file at strPath anew, with the same bytes, as a work file of
// this run that may be run (what a run's own extraction gives).
inline bool AdoptAsMadeByRun(const std::string &strPath)
{
    const std::string strBytes = ReadFile(strPath);
    int fd = work_files::Create(strPath.c_str(), WORK_EXEC_MODE);
    if (fd < 0) {
        return false;
    }
    const bool bOk = io::WriteFull(fd, strBytes.data(), strBytes.size()) >= 0;
    close(fd);
    return bOk;
}

// A program running from strPath (a copy of sleep) for as long as this
// lives: the name is busy.
class RunningProgram {
public:
    explicit RunningProgram(const std::string &strPath) : m_strPath(strPath)
    {
        if (system(("cp /bin/sleep '" + strPath + "'").c_str()) != 0) {
            return;
        }
        m_pid = fork();
        if (m_pid == 0) {
            execl(strPath.c_str(), "sleep", "30", static_cast<char *>(nullptr));
            _exit(127);
        }
        // Busy once the child runs it: until then it can be opened to write.
        for (int i = 0; i < 500; ++i) {
            int fd = open(strPath.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) {
                break;
            }
            close(fd);
            usleep(10000);
        }
    }
    ~RunningProgram()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    RunningProgram(const RunningProgram &) = delete;
    RunningProgram &operator=(const RunningProgram &) = delete;

private:
    std::string m_strPath;
    pid_t m_pid = -1;
};
