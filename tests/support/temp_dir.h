#pragma once

#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "support/test_files.h"

// A private directory under /tmp, removed with its contents at the end of
// the test.
class TempDir {
public:
    TempDir()
    {
        char szTemplate[] = "/tmp/update_test_XXXXXX";
        if (mkdtemp(szTemplate) != nullptr) {
            m_path = szTemplate;
        }
    }
    ~TempDir()
    {
        if (!m_path.empty()) {
            nftw(m_path.c_str(), Remove, 16, FTW_DEPTH | FTW_PHYS);
        }
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    bool ok() const { return !m_path.empty(); }
    const std::string &Path() const { return m_path; }
    std::string File(const std::string &name) const { return m_path + "/" + name; }

    // Writes a file below the directory; mode 0755 makes it a runnable script.
    std::string Write(const std::string &name, const std::string &text, mode_t mode = 0644) const
    {
        std::string path = File(name);
        (void)WriteFile(path, text, mode);
        return path;
    }

    static std::string Read(const std::string &path) { return ReadFile(path); }

private:
    static int Remove(const char *path, const struct stat *, int, struct FTW *)
    {
        ::remove(path);
        return 0;
    }
    std::string m_path;
};
