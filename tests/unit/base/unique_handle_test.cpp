#include "base/unique_fd.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace {

// A closer that notes what it closed and fails as a real close can: every
// close sets errno, and handle 13 reports a failure.
std::vector<int> g_closed;

struct NotingCloser {
    using Handle = int;
    static constexpr Handle kInvalid = 0;
    static bool Valid(Handle h) { return h != kInvalid; }
    static int Close(Handle h)
    {
        g_closed.push_back(h);
        errno = EIO;
        return h == 13 ? -1 : 0;
    }
};
using Noted = UniqueHandle<NotingCloser>;

class UniqueHandleTest : public ::testing::Test {
protected:
    void SetUp() override { g_closed.clear(); }
};

bool IsOpen(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

// Every way a handle changes hands closes each handle exactly once, and
// none while it still has an owner.
TEST_F(UniqueHandleTest, EachHandleIsClosedOnce)
{
    {
        Noted a(1);
        Noted b(std::move(a));  // moved: a owns nothing
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), 1);
        Noted c(2);
        c = std::move(b);  // 2 closed, 1 now c's
        EXPECT_EQ(g_closed, std::vector<int>({2}));
        auto &self = c;
        c = std::move(self);  // a move onto itself keeps the handle
        EXPECT_EQ(c.get(), 1);
        c.reset(3);  // 1 closed
        Noted d(4);
        EXPECT_EQ(d.release(), 4);  // released: never closed here
        EXPECT_FALSE(d);
        EXPECT_EQ(g_closed, std::vector<int>({2, 1}));
    }
    EXPECT_EQ(g_closed, std::vector<int>({2, 1, 3}));
}

// Closing in the destructor or reset keeps errno for the report after it;
// a checked close gives the closer's own result and errno.
TEST_F(UniqueHandleTest, ErrnoAndTheCheckedClose)
{
    errno = ENOENT;
    { Noted a(13); }
    EXPECT_EQ(errno, ENOENT);
    Noted b(5);
    b.reset();
    EXPECT_EQ(errno, ENOENT);

    const struct {
        int iHandle;
        int iResult;
        int iErrno;
    } cases[] = {
        {7, 0, EIO},
        {13, -1, EIO},
        {NotingCloser::kInvalid, -1, EBADF},  // nothing to close is no success
    };
    for (const auto &c : cases) {
        g_closed.clear();
        Noted h(c.iHandle);
        errno = 0;
        EXPECT_EQ(h.Close(), c.iResult) << c.iHandle;
        EXPECT_EQ(errno, c.iErrno) << c.iHandle;
        EXPECT_FALSE(h);
        h.reset();  // the guard closes nothing more
        EXPECT_EQ(g_closed.size(), c.iHandle != NotingCloser::kInvalid ? 1u : 0u) << c.iHandle;
    }
}

// A stream made of a descriptor owns it alone; a descriptor that cannot
// become a stream (or a directory stream) is closed once, there and then.
TEST(Fdopen, HandsTheDescriptorOverOrClosesIt)
{
    TempDir dir;
    const std::string path = dir.Write("status", "");
    {
        UniqueFd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
        const int iFd = fd.get();
        UniqueFile fp = Fdopen(std::move(fd), "w");
        ASSERT_TRUE(fp);
        EXPECT_EQ(fileno(fp.get()), iFd);
        EXPECT_GE(fputs("100", fp.get()), 0);
        EXPECT_EQ(fp.Close(), 0);
        EXPECT_FALSE(IsOpen(iFd));
    }
    EXPECT_EQ(TempDir::Read(path), "100");

    // A read-only descriptor cannot take a writing stream; a file is no
    // directory.
    UniqueFd ro(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const int iRo = ro.get();
    UniqueFile fp = Fdopen(std::move(ro), "w");
    EXPECT_FALSE(fp);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(IsOpen(iRo));

    UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const int iFile = file.get();
    UniqueDir dirStream = Fdopendir(std::move(file));
    EXPECT_FALSE(dirStream);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_FALSE(IsOpen(iFile));

    // A failed open stays failed, with its errno.
    errno = 0;
    UniqueFile none = Fdopen(UniqueFd(open((path + "/x").c_str(), O_RDONLY | O_CLOEXEC)), "r");
    EXPECT_FALSE(none);
    EXPECT_EQ(errno, ENOTDIR);
}

// A write the stream still buffers fails only when the stream is closed:
// the checked close shows it.
TEST(UniqueFile, CheckedCloseShowsTheFailedFlush)
{
    cookie_io_functions_t stFailing = {};
    stFailing.write = [](void *, const char *, size_t) -> ssize_t {
        errno = ENOSPC;
        return -1;
    };
    UniqueFile fp(fopencookie(nullptr, "w", stFailing));
    ASSERT_TRUE(fp);
    EXPECT_GE(fputs("Previous Verion: 1\n", fp.get()), 0);
    EXPECT_EQ(fp.Close(), EOF);
    EXPECT_EQ(errno, ENOSPC);
}

// The popen guard's checked close is the command's wait status.
TEST(UniquePopen, CheckedCloseGivesTheCommandsStatus)
{
    for (int iExit : {0, 1, 3}) {
        UniquePopen output(popen(("exit " + std::to_string(iExit)).c_str(), "re"));
        ASSERT_TRUE(output);
        const int iStatus = output.Close();
        ASSERT_TRUE(WIFEXITED(iStatus)) << iExit;
        EXPECT_EQ(WEXITSTATUS(iStatus), iExit);
    }
}

} // namespace
