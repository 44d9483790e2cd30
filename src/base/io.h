#pragma once

#include <cstddef>
#include <sys/types.h>

// read/write loops that retry on EINTR and on partial transfers.

// Partitions and packages pass 2 GiB; a 32-bit off_t (armhf without the
// build's _FILE_OFFSET_BITS=64) would wrap such offsets.
static_assert(sizeof(off_t) == 8, "file offsets must be 64 bits wide");

namespace io {

// Reads until len bytes arrived, end of file or an error. Returns the number
// of bytes read (less than len only at end of file), or -1 on an error.
[[nodiscard]] ssize_t ReadFull(int fd, void *buf, size_t len);

// Writes all len bytes. Returns len, or -1 on an error (errno set). A write
// that makes no progress fails with EIO.
[[nodiscard]] ssize_t WriteFull(int fd, const void *buf, size_t len);

// pread until len bytes arrived or end of file; -1 on an error.
[[nodiscard]] ssize_t PreadFull(int fd, void *buf, size_t len, off_t offset);

} // namespace io
