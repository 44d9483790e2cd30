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

// Opens a work file at a shared place (/tmp) for reading and writing, empty,
// without ever writing through what stood at its name: a regular file with
// no other name is truncated, as O_TRUNC would; a link, a file with more
// names, or anything else that can be unlinked is removed and the file made
// anew with uMode (under the umask). A file that is being run stays and the
// open fails (ETXTBSY), as with O_TRUNC. The descriptor (close-on-exec), or
// -1 with errno set.
[[nodiscard]] int OpenWorkFile(const char *pszPath, mode_t uMode);

} // namespace io
