#pragma once

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <unistd.h>
#include <utility>

#include "base/unique_handle.h"

// Owners of the descriptors, streams, directory streams, pipes to a shell
// and heap blocks the updater opens: released on every way out of a
// function (the rules are UniqueHandle's).

struct FdCloser {
    using Handle = int;
    static constexpr Handle kInvalid = -1;
    static bool Valid(Handle fd) { return fd >= 0; }
    static int Close(Handle fd) { return ::close(fd); }
};

using UniqueFd = UniqueHandle<FdCloser>;
using UniqueFile = UniqueHandle<PointerCloser<FILE, fclose>>;
using UniqueDir = UniqueHandle<PointerCloser<DIR, closedir>>;
// A command's output read through popen: Close() gives pclose's result, the
// command's wait status (or -1).
using UniquePopen = UniqueHandle<PointerCloser<FILE, pclose>>;

// A malloc'ed block (or one of posix_memalign's), freed on every way out.
class UniqueBuffer : public UniqueHandle<PointerCloser<unsigned char, free>> {
public:
    using UniqueHandle::UniqueHandle;
    UniqueBuffer() = default;
    explicit UniqueBuffer(size_t size) : UniqueHandle(static_cast<unsigned char *>(malloc(size))) {}

    char *chars() const { return reinterpret_cast<char *>(get()); }
};

namespace unique_fd_detail {

// The descriptor goes to the object pfnOpen makes of it, or stays with fd.
template <typename Guard, typename Open>
Guard Adopt(UniqueFd fd, Open pfnOpen)
{
    if (!fd) {
        return Guard();
    }
    Guard stOwner(pfnOpen(fd.get()));
    if (stOwner) {
        // Closed from now on by the new owner alone.
        (void)fd.release();
    }
    return stOwner;
}

} // namespace unique_fd_detail

// A stream on fd, which it takes: on success the stream alone closes the
// descriptor; on failure the stream is empty and the descriptor has been
// closed here, once, errno as fdopen left it. A descriptor that failed to
// open gives an empty stream and keeps the open's errno.
[[nodiscard]] inline UniqueFile Fdopen(UniqueFd fd, const char *pszMode)
{
    return unique_fd_detail::Adopt<UniqueFile>(std::move(fd),
                                               [pszMode](int iFd) { return fdopen(iFd, pszMode); });
}

// A directory stream on fd, which it takes, as Fdopen does for a stream.
[[nodiscard]] inline UniqueDir Fdopendir(UniqueFd fd)
{
    return unique_fd_detail::Adopt<UniqueDir>(std::move(fd), fdopendir);
}
