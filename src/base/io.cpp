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
