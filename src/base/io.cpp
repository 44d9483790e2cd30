/*
 * Completes transfers that the kernel may cut short, and opens work files without following or
 * sharing what already stands at the name. The three transfer loops keep a count of finished bytes
 * and ask for the remainder each time; an error gives -1 even after partial progress, so the
 * number of bytes already moved is lost to the caller.
 */
#include "base/io.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/unique_fd.h"

ssize_t io::ReadFull(int fd, void *buf, size_t len)
{
    size_t done = 0;
    auto *p = static_cast<unsigned char *>(buf);
    while (done < len) {
        ssize_t n = ::read(fd, p + done, len - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        // End of file is not an error: asking for 10 bytes where 6 remain returns 6, so callers
        // must compare the count.
        if (n == 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

ssize_t io::WriteFull(int fd, const void *buf, size_t len)
{
    size_t done = 0;
    const auto *p = static_cast<const unsigned char *>(buf);
    while (done < len) {
        ssize_t n = ::write(fd, p + done, len - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (n == 0) {
            // A write returning 0 sets no errno, so one is supplied here; retrying could loop
            // forever.
            errno = EIO;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

ssize_t io::PreadFull(int fd, void *buf, size_t len, off_t offset)
{
    size_t done = 0;
    auto *p = static_cast<unsigned char *>(buf);
    while (done < len) {
        // pread leaves the file position alone, so the resume point is computed: offset 100 with
        // 30 bytes done continues at 130.
        ssize_t n = ::pread(fd, p + done, len - done, offset + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

int io::OpenWorkFile(const char *pszPath, mode_t uMode)
{
    // O_NONBLOCK and O_NOCTTY: a fifo or terminal put at the name must not
    // stall or adopt this process before it is looked at.
    UniqueFd fd(open(pszPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                     uMode));
    if (fd) {
        struct stat st;
        // The checks look at the open descriptor, not the path, so the file examined is the very
        // one truncated below.
        if (fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
            // Truncation waits until the checks pass, which is why O_TRUNC is absent from the
            // open. F_SETFL with 0 then clears O_NONBLOCK for later use.
            if (ftruncate(fd.get(), 0) == 0 && fcntl(fd.get(), F_SETFL, 0) == 0) {
                return fd.release();
            }
            return -1;
        }
        // What stands at the name gives way to a file of our own below.
        fd.reset();
    } else if (errno != ELOOP && errno != ENXIO) {
        // ELOOP: a symbolic link; ENXIO: a socket.
        return -1;
    }
    if (unlink(pszPath) != 0) {
        return -1;
    }
    // O_EXCL makes this fail if something new has appeared at the name since the unlink.
    return open(pszPath, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, uMode);
}
