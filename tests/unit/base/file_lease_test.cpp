// The package's lease: refused while another descriptor has the file open
// for writing, broken (and noted) by a later opener for writing, and the
// name checked against the leased file.

#include "base/file_lease.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "base/unique_fd.h"
#include "support/temp_dir.h"

TEST(FileLease, WritersAreRefusedThenNoticedAndTheNameChecked)
{
    TempDir dir;
    const std::string strPkg = dir.Write("Program.bin", "package bytes");
    UniqueFd fd(open(strPkg.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);

    {
        UniqueFd writer(open(strPkg.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(writer);
        EXPECT_EQ(file_lease::Hold(fd.get()), -1);
        EXPECT_EQ(errno, EAGAIN) << "a writer from before is refused";
        EXPECT_FALSE(file_lease::Held());
    }
    ASSERT_EQ(file_lease::Hold(fd.get()), 0) << strerror(errno);
    EXPECT_TRUE(file_lease::Held());
    EXPECT_FALSE(file_lease::Broken());
    EXPECT_TRUE(file_lease::Names(strPkg.c_str()));

    // A later writer: its open does not get through while the lease holds,
    // and the holder is told.
    UniqueFd late(open(strPkg.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    EXPECT_FALSE(late);
    EXPECT_EQ(errno, EWOULDBLOCK);
    for (int i = 0; i < 200 && !file_lease::Broken(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(file_lease::Broken());

    // Another file renamed over the name is not the leased one.
    const std::string strOther = dir.Write("other.bin", "other bytes");
    ASSERT_EQ(rename(strOther.c_str(), strPkg.c_str()), 0);
    EXPECT_FALSE(file_lease::Names(strPkg.c_str()));
}
