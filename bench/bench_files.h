#pragma once

// The temporary directory a benchmark keeps its packages in.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// Makes a fresh directory named after the benchmark below pszBase, or below
// $TMPDIR (else /tmp) when pszBase is null; its path, or "" after perror.
inline std::string MakeBenchDir(const char *pszName, const char *pszBase = nullptr)
{
    if (pszBase == nullptr) {
        const char *pszTmp = getenv("TMPDIR");
        pszBase = pszTmp != nullptr && *pszTmp ? pszTmp : "/tmp";
    }
    std::string strTemplate = std::string(pszBase) + "/" + pszName + "_XXXXXX";
    std::vector<char> vecName(strTemplate.begin(), strTemplate.end());
    vecName.push_back('\0');
    if (mkdtemp(vecName.data()) == nullptr) {
        perror("mkdtemp");
        return std::string();
    }
    return vecName.data();
}

// A benchmark's package in a fresh directory of its own; both are removed
// when the holder goes (at the end of main for a global one).
class BenchPackage {
public:
    BenchPackage() = default;
    ~BenchPackage()
    {
        if (!m_strPath.empty()) {
            (void)remove(m_strPath.c_str());
        }
        if (!m_strDir.empty()) {
            (void)remove(m_strDir.c_str());
        }
    }
    BenchPackage(const BenchPackage &) = delete;
    BenchPackage &operator=(const BenchPackage &) = delete;

    // Makes the directory; false after perror.
    bool Make(const char *pszName)
    {
        m_strDir = MakeBenchDir(pszName);
        m_strPath = m_strDir.empty() ? std::string() : m_strDir + "/Program.bin";
        return !m_strDir.empty();
    }
    const std::string &Path() const { return m_strPath; }

private:
    std::string m_strDir;
    std::string m_strPath;
};
