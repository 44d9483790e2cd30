#pragma once

// Shared pieces of the fuzz targets: a check that names the broken rule and
// stops the run (libFuzzer keeps the input that did it), the input cut into
// parts, and files made from the input without touching the disk.

#include <ftw.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/test_files.h"

#define FUZZ_CHECK(cond, ...)                                                     \
    do {                                                                          \
        if (!(cond)) {                                                            \
            std::fprintf(stderr, "%s:%d: model disagrees: %s: ", __FILE__, __LINE__, \
                         #cond);                                                  \
            std::fprintf(stderr, __VA_ARGS__);                                    \
            std::fputc('\n', stderr);                                             \
            std::abort();                                                         \
        }                                                                         \
    } while (0)

namespace fuzz {

// Reads the input front to back: small numbers for choices, then byte
// strings. Past the end everything reads as zero or empty.
class Input {
public:
    Input(const uint8_t *data, size_t size) : m_data(data), m_size(size) {}
    uint8_t Byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    uint32_t U32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(Byte()) << (8 * i);
        return v;
    }
    // Up to the next separator byte (not included) or the end.
    std::string Until(uint8_t sep)
    {
        std::string out;
        while (m_pos < m_size && m_data[m_pos] != sep) out += static_cast<char>(m_data[m_pos++]);
        if (m_pos < m_size) ++m_pos;
        return out;
    }
    std::string Rest()
    {
        std::string out(reinterpret_cast<const char *>(m_data + m_pos), m_size - m_pos);
        m_pos = m_size;
        return out;
    }
    bool Done() const { return m_pos >= m_size; }

private:
    const uint8_t *m_data;
    size_t m_size;
    size_t m_pos = 0;
};

// The text without its NUL bytes: what a C string of it can carry.
inline std::string NoNul(std::string s)
{
    std::string out;
    for (char c : s) {
        if (c != '\0') out += c;
    }
    return out;
}

// An anonymous in-memory file holding the bytes, reachable by a path
// (/proc/self/fd/N) for the functions that open what they read. Closed when
// it goes out of scope.
class MemFile {
public:
    explicit MemFile(const std::string &bytes)
    {
        m_fd = memfd_create("fuzz", MFD_CLOEXEC);
        if (m_fd < 0) std::abort();
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = write(m_fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) std::abort();
            done += static_cast<size_t>(n);
        }
        lseek(m_fd, 0, SEEK_SET);
        m_path = "/proc/self/fd/" + std::to_string(m_fd);
    }
    ~MemFile() { close(m_fd); }
    MemFile(const MemFile &) = delete;
    MemFile &operator=(const MemFile &) = delete;
    int Fd() const { return m_fd; }
    const char *Path() const { return m_path.c_str(); }
    std::string Contents() const { return ReadFdFromStart(m_fd); }

private:
    int m_fd = -1;
    std::string m_path;
};

// The updater's console reports are of no interest here and would flood
// libFuzzer's own output: standard output goes to /dev/null.
inline void QuietConsole()
{
    std::fflush(stdout);
    FILE *null = std::freopen("/dev/null", "w", stdout);
    (void)null;
}

// libFuzzer's initializer of a target that needs nothing but a quiet console.
#define FUZZ_QUIET_CONSOLE_INIT()                         \
    extern "C" int LLVMFuzzerInitialize(int *, char ***) \
    {                                                     \
        fuzz::QuietConsole();                             \
        return 0;                                         \
    }

// A private directory on tmpfs (the device's /tmp is one; the status files
// are written with O_SYNC), removed with what it holds when the process ends.
inline std::string PrivateDir(const char *name)
{
    static std::string s_dir;
    std::string templ = std::string("/dev/shm/") + name + ".XXXXXX";
    if (mkdtemp(&templ[0]) == nullptr) std::abort();
    s_dir = templ;
    std::atexit([] {
        nftw(
            s_dir.c_str(),
            [](const char *path, const struct stat *, int flag, struct FTW *) {
                return flag == FTW_DP ? rmdir(path) : unlink(path);
            },
            8, FTW_DEPTH | FTW_PHYS);
    });
    return s_dir;
}

} // namespace fuzz
