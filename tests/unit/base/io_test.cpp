/*
 * Plants different kinds of entry at one path, opens that path with io::OpenWorkFile and checks
 * that the bytes land in a new regular file while the file behind a link keeps its content. A
 * second part covers what is not replaced: a plain file with a single link keeps its inode and is
 * truncated, and a directory makes the call fail with EISDIR. All of it happens inside one
 * temporary directory.
 */
#include "base/io.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace {

// Whatever stands at a work file's name, what it points to or shares its
// inode with is never written.
TEST(OpenWorkFile, NeverWritesThroughWhatStoodThere)
{
    TempDir dir;
    const std::string victim = dir.Write("Program.bin", "package bytes");
    const struct {
        const char *pszName;
        int (*pfnPlant)(const char *pszVictim, const char *pszPath);
    } cases[] = {
        {"nothing", [](const char *, const char *) { return 0; }},
        {"symbolic link", [](const char *v, const char *p) { return symlink(v, p); }},
        {"dangling link", [](const char *, const char *p) { return symlink("/nonexistent/x", p); }},
        {"hard link", [](const char *v, const char *p) { return link(v, p); }},
        {"fifo", [](const char *, const char *p) { return mkfifo(p, 0644); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pszName);
        const std::string path = dir.File("work");
        // symlink, link and mkfifo fail on a name that exists, so the last round's file must go
        // first; in the first round there is none and the result is ignored.
        unlink(path.c_str());
        ASSERT_EQ(c.pfnPlant(victim.c_str(), path.c_str()), 0);
        int fd = io::OpenWorkFile(path.c_str(), 0644);
        ASSERT_GE(fd, 0) << strerror(errno);
        EXPECT_EQ(io::WriteFull(fd, "new", 3), 3);
        close(fd);
        EXPECT_EQ(TempDir::Read(victim), "package bytes");
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // After the hard link round, a count of 1 shows that the name has left the victim's inode.
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(TempDir::Read(path), "new");
    }

    // A file of its own is emptied in place; a directory stays and fails.
    const std::string own = dir.Write("own", "old and longer");
    struct stat before;
    ASSERT_EQ(stat(own.c_str(), &before), 0);
    int fd = io::OpenWorkFile(own.c_str(), 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    struct stat after;
    ASSERT_EQ(stat(own.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, 0);
    ASSERT_EQ(mkdir(dir.File("d").c_str(), 0755), 0);
    EXPECT_EQ(io::OpenWorkFile(dir.File("d").c_str(), 0644), -1);
    EXPECT_EQ(errno, EISDIR);
}

} // namespace
