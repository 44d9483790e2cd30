#pragma once

// Scratch directories, files and stand-in device tools for the OEM tests.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/unique_fd.h"

namespace oemtest {

inline std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string &path, const std::string &text, mode_t mode = 0644)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    ASSERT_TRUE(out) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

inline bool Exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

// Quotes for the test's own shell commands.
inline std::string Sh(const std::string &text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

inline int Shell(const std::string &cmd)
{
    int status = system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The standard output of a shell command.
inline std::string ShellOutput(const std::string &cmd)
{
    std::string out;
    UniquePopen shell(popen(cmd.c_str(), "r"));
    if (!shell) {
        return out;
    }
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), shell.get())) > 0) {
        out.append(buf, n);
    }
    return out;
}

// A scratch tree that goes away with the test. Its root has a blank, a quote
// and shell syntax in its name, so that every path the code builds from it
// shows whether it reached the shell as one word.
class ScratchDir {
public:
    ScratchDir()
    {
        char tmpl[] = "/tmp/oemtest.XXXXXX";
        const char *made = mkdtemp(tmpl);
        EXPECT_NE(made, nullptr);
        m_base = made != nullptr ? made : "/tmp";
        m_root = m_base + "/r o'ot;$(false)";
        EXPECT_EQ(mkdir(m_root.c_str(), 0755), 0);
    }
    ~ScratchDir() { (void)Shell("rm -rf " + Sh(m_base)); }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    const std::string &root() const { return m_root; }
    std::string path(const std::string &name) const { return m_root + "/" + name; }
    std::string mkdirs(const std::string &name) const
    {
        std::string p = path(name);
        EXPECT_EQ(Shell("mkdir -p " + Sh(p)), 0);
        return p;
    }

private:
    std::string m_base;
    std::string m_root;
};

// Stand-ins for the device tools (loadtools, flash_tool) put first on PATH,
// where the shell of the command runner finds them. Each call appends one
// line to the record: the tool name and its arguments, tab separated.
class FakeTools {
public:
    explicit FakeTools(const ScratchDir &dir) : m_bin(dir.mkdirs("bin")), m_record(dir.path("record"))
    {
        const char *old = getenv("PATH");
        m_oldPath = old != nullptr ? old : "/usr/bin:/bin";
        setenv("PATH", (m_bin + ":" + m_oldPath).c_str(), 1);
        Install("loadtools", "");
        Install("flash_tool", "");
    }
    ~FakeTools() { setenv("PATH", m_oldPath.c_str(), 1); }
    FakeTools(const FakeTools &) = delete;
    FakeTools &operator=(const FakeTools &) = delete;

    // tail: shell lines run after the call was recorded ("$1", "$2" are the
    // arguments); the tool exits 0 unless the tail exits otherwise.
    void Install(const std::string &name, const std::string &tail)
    {
        std::string script = "#!/bin/sh\n"
                             "{ printf '%s' " + Sh(name) + "; for a in \"$@\"; do printf '\\t%s' \"$a\"; done; "
                             "printf '\\n'; } >> " + Sh(m_record) + "\n" + tail + "\nexit 0\n";
        WriteFile(m_bin + "/" + name, script, 0755);
    }

    std::vector<std::string> Calls() const
    {
        std::vector<std::string> calls;
        std::istringstream in(ReadFile(m_record));
        std::string line;
        while (std::getline(in, line)) {
            calls.push_back(line);
        }
        return calls;
    }

private:
    std::string m_bin;
    std::string m_record;
    std::string m_oldPath;
};

} // namespace oemtest
