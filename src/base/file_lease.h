#pragma once

// The package a run installs is kept open from its check to the end of the
// run, with a read lease on it: the kernel refuses the lease while any
// process has the file open for writing, and tells the holder (a signal)
// when a process opens it for writing or truncates it later, keeping that
// opener waiting until the holder lets go or the kernel's lease break time
// (/proc/sys/fs/lease-break-time, 45 seconds by default) has passed. The
// run never lets go: it notes the break and stops before its next erase,
// extraction or hand-over, while the writer still waits.

namespace file_lease {

// Takes a read lease on fd, a regular file open read-only (the package).
// 0; -1 with errno EAGAIN when another process has the file open for
// writing, or another errno when the file system offers no leases.
[[nodiscard]] int Hold(int fd);

// Whether this process took a lease (Hold succeeded).
bool Held(void);

// Whether pszPath, followed as the programs given it follow it, still names
// the leased file: the lease guards the file, not its name, which another
// file could be renamed over.
bool Names(const char *pszPath);

// Whether a lease this process holds was broken: someone opened a leased
// file for writing (or truncated it) since Hold.
bool Broken(void);

} // namespace file_lease
