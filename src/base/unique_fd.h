#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

// Move-only owners of descriptors, streams and heap blocks: released on every
// way out of a function. Closing keeps errno so that a failure report made
// after the guard ends still shows the error that mattered.

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd &&other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        if (this != &other) {
            reset(other.m_fd);
            other.m_fd = -1;
        }
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    explicit operator bool() const { return valid(); }
    [[nodiscard]] int release()
    {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (m_fd >= 0) {
            int saved = errno;
            ::close(m_fd);
            errno = saved;
        }
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

class UniqueFile {
public:
    UniqueFile() = default;
    explicit UniqueFile(FILE *fp) : m_fp(fp) {}
    ~UniqueFile() { reset(); }
    UniqueFile(UniqueFile &&other) noexcept : m_fp(other.m_fp) { other.m_fp = nullptr; }
    UniqueFile &operator=(UniqueFile &&other) noexcept
    {
        if (this != &other) {
            reset(other.m_fp);
            other.m_fp = nullptr;
        }
        return *this;
    }
    UniqueFile(const UniqueFile &) = delete;
    UniqueFile &operator=(const UniqueFile &) = delete;

    FILE *get() const { return m_fp; }
    explicit operator bool() const { return m_fp != nullptr; }
    [[nodiscard]] FILE *release()
    {
        FILE *fp = m_fp;
        m_fp = nullptr;
        return fp;
    }
    void reset(FILE *fp = nullptr)
    {
        if (m_fp != nullptr) {
            int saved = errno;
            fclose(m_fp);
            errno = saved;
        }
        m_fp = fp;
    }

private:
    FILE *m_fp = nullptr;
};

// A malloc'ed block, freed on every way out.
class UniqueBuffer {
public:
    UniqueBuffer() = default;
    explicit UniqueBuffer(size_t size) : m_ptr(static_cast<unsigned char *>(malloc(size))) {}
    ~UniqueBuffer() { free(m_ptr); }
    UniqueBuffer(UniqueBuffer &&other) noexcept : m_ptr(other.m_ptr) { other.m_ptr = nullptr; }
    UniqueBuffer &operator=(UniqueBuffer &&other) noexcept
    {
        if (this != &other) {
            free(m_ptr);
            m_ptr = other.m_ptr;
            other.m_ptr = nullptr;
        }
        return *this;
    }
    UniqueBuffer(const UniqueBuffer &) = delete;
    UniqueBuffer &operator=(const UniqueBuffer &) = delete;

    unsigned char *get() const { return m_ptr; }
    char *chars() const { return reinterpret_cast<char *>(m_ptr); }
    explicit operator bool() const { return m_ptr != nullptr; }

private:
    unsigned char *m_ptr = nullptr;
};
