#include "base/work_files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/io.h"
#include "base/unique_fd.h"
#include "support/temp_dir.h"
#include "support/work_dir.h"

namespace {

// An unprivileged user's id, for things planted as someone else.
const uid_t kUser = 65534;

struct Plant {
    const char *pszName;
    // Puts something at pszPath; pszVictim is a file that must stay as it is.
    int (*pfnPlant)(const char *pszVictim, const char *pszPath);
};

const Plant kPlants[] = {
    {"nothing", [](const char *, const char *) { return 0; }},
    {"symbolic link", [](const char *v, const char *p) { return symlink(v, p); }},
    {"dangling link", [](const char *, const char *p) { return symlink("/nonexistent/x", p); }},
    {"hard link", [](const char *v, const char *p) { return link(v, p); }},
    {"fifo", [](const char *, const char *p) { return mkfifo(p, 0666); }},
    {"user's file",
     [](const char *, const char *p) {
         int fd = open(p, O_WRONLY | O_CREAT | O_EXCL, 0666);
         return fd < 0 ? -1 : (close(fd), chown(p, kUser, kUser));
     }},
    {"user's directory with a link inside",
     [](const char *v, const char *p) {
         return mkdir(p, 0777) != 0 || symlink(v, (std::string(p) + "/x").c_str()) != 0
                    ? -1
                    : chown(p, kUser, kUser);
     }},
};

bool IsOwnFile(const std::string &path, mode_t uMode)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
           st.st_uid == geteuid() && (st.st_mode & 07777) == uMode;
}

class WorkFilesTest : public ::testing::Test {
protected:
    void TearDown() override { work_files::RemovePrivateDir(); }
    TempDir m_dir;
};

// Whatever stands at a work file's name, what it points to or shares its
// inode with is never written, and the file is a new one of this run.
TEST_F(WorkFilesTest, CreateNeverWritesThroughWhatStoodThere)
{
    const std::string victim = m_dir.Write("victim", "package bytes");
    for (const Plant &c : kPlants) {
        SCOPED_TRACE(c.pszName);
        const std::string path = m_dir.File("work");
        ASSERT_EQ(work_files::Remove(path.c_str()), 0);
        ASSERT_EQ(c.pfnPlant(victim.c_str(), path.c_str()), 0);
        int fd = work_files::Create(path.c_str(), WORK_EXEC_MODE);
        ASSERT_GE(fd, 0) << strerror(errno);
        EXPECT_EQ(io::WriteFull(fd, "new", 3), 3);
        close(fd);
        EXPECT_EQ(TempDir::Read(victim), "package bytes");
        EXPECT_TRUE(IsOwnFile(path, WORK_EXEC_MODE));
        EXPECT_EQ(TempDir::Read(path), "new");
        EXPECT_EQ(work_files::CheckMadeByRun(path.c_str()), 0);
    }
}

// A program that runs from the name stays, as a second stage that would
// otherwise replace itself needs.
TEST_F(WorkFilesTest, CreateLeavesARunningProgram)
{
    const std::string prog = m_dir.File("busybox");
    RunningProgram running(prog);
    EXPECT_EQ(work_files::Create(prog.c_str(), WORK_EXEC_MODE), -1);
    EXPECT_EQ(errno, ETXTBSY);
}

// A replaced file is whole at every moment: a reader that opened the old one
// still reads it whole, the name holds the new one, nothing planted at the
// name is written through, and the fresh file is made in the private
// directory when there is one.
TEST_F(WorkFilesTest, ReplaceRenamesAFreshFileOverTheName)
{
    const std::string victim = m_dir.Write("victim", "flash bytes");
    for (bool bPrivate : {false, true}) {
        if (bPrivate) {
            ASSERT_EQ(work_files::PrepareAt(m_dir.File("private").c_str(), 1), 0);
        }
        for (const Plant &c : kPlants) {
            SCOPED_TRACE(std::string(c.pszName) + (bPrivate ? ", private directory" : ""));
            const std::string path = m_dir.File("update_rate.log");
            ASSERT_EQ(work_files::Remove(path.c_str()), 0);
            ASSERT_EQ(c.pfnPlant(victim.c_str(), path.c_str()), 0);
            ASSERT_EQ(work_files::Replace(path.c_str(), "60", 2, 0644), 0) << strerror(errno);
            UniqueFd old(open(path.c_str(), O_RDONLY));
            ASSERT_EQ(work_files::Replace(path.c_str(), "101", 3, 0644), 0);
            char szOld[8] = {};
            EXPECT_EQ(io::ReadFull(old.get(), szOld, sizeof(szOld)), 2);
            EXPECT_STREQ(szOld, "60");
            EXPECT_EQ(TempDir::Read(path), "101");
            EXPECT_TRUE(IsOwnFile(path, 0644));
            EXPECT_EQ(TempDir::Read(victim), "flash bytes");
        }
        // No fresh file is left behind beside the name.
        EXPECT_EQ(system(("test -z \"$(ls -A " + m_dir.Path() + " | grep new)\"").c_str()), 0);
    }
}

// The private directory is a directory of root's with mode 0700, made or
// taken over whatever stood at its name; a first stage starts it empty, a
// later stage keeps what is in it.
TEST_F(WorkFilesTest, PrepareMakesTheDirectoryItsOwn)
{
    const std::string victim = m_dir.Write("victim", "keep");
    const std::string dir = m_dir.File("update.private");
    for (const Plant &c : kPlants) {
        SCOPED_TRACE(c.pszName);
        ASSERT_EQ(work_files::Remove(dir.c_str()), 0);
        ASSERT_EQ(c.pfnPlant(victim.c_str(), dir.c_str()), 0);
        ASSERT_EQ(work_files::PrepareAt(dir.c_str(), 1), 0) << strerror(errno);
        EXPECT_EQ(work_files::CheckPrivateDir(dir.c_str()), 0);
        EXPECT_STREQ(work_files::PrivateDir(), dir.c_str());
        EXPECT_EQ(TempDir::Read(victim), "keep");
        EXPECT_EQ(system(("test -z \"$(ls -A " + dir + ")\"").c_str()), 0);
    }

    // Root's with another mode is not the private directory either.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    EXPECT_EQ(work_files::CheckPrivateDir(dir.c_str()), -1);
    ASSERT_EQ(work_files::PrepareAt(dir.c_str(), 0), 0);
    EXPECT_EQ(work_files::CheckPrivateDir(dir.c_str()), 0);

    // Kept by a later stage, emptied for a new run.
    m_dir.Write("update.private/Program.bin", "package");
    ASSERT_EQ(work_files::PrepareAt(dir.c_str(), 0), 0);
    EXPECT_EQ(TempDir::Read(dir + "/Program.bin"), "package");
    ASSERT_EQ(work_files::PrepareAt(dir.c_str(), 1), 0);
    EXPECT_NE(access((dir + "/Program.bin").c_str(), F_OK), 0);

    // A link to a directory of root's own does not pass for it.
    const std::string real = m_dir.File("real");
    ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
    const std::string linked = m_dir.File("linked");
    ASSERT_EQ(symlink(real.c_str(), linked.c_str()), 0);
    EXPECT_EQ(work_files::CheckPrivateDir(linked.c_str()), -1);

    work_files::RemovePrivateDir();
    EXPECT_EQ(work_files::PrivateDir(), nullptr);
    EXPECT_NE(access(dir.c_str(), F_OK), 0);

    // Among others who could rename it away, no private directory.
    const std::string open = m_dir.File("open");
    ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    EXPECT_EQ(work_files::PrepareAt((open + "/update.private").c_str(), 1), -1);
    ASSERT_EQ(chmod(open.c_str(), 01777), 0);
    EXPECT_EQ(work_files::PrepareAt((open + "/update.private").c_str(), 1), 0);
}

// Only what this run made may be run or loaded.
TEST_F(WorkFilesTest, MadeByRunIsThisRunsOwnFileOnly)
{
    const std::string made = m_dir.File("made");
    close(work_files::Create(made.c_str(), WORK_EXEC_MODE));
    const std::string other = m_dir.Write("other", "x", 0700);
    const std::string user = m_dir.Write("user", "x", 0700);
    ASSERT_EQ(chown(user.c_str(), kUser, kUser), 0);
    const std::string link = m_dir.File("link");
    ASSERT_EQ(symlink(made.c_str(), link.c_str()), 0);
    EXPECT_EQ(work_files::CheckMadeByRun(made.c_str()), 0);
    EXPECT_EQ(work_files::CheckMadeByRun(other.c_str()), -1);
    EXPECT_EQ(work_files::CheckMadeByRun(user.c_str()), -1);
    EXPECT_EQ(work_files::CheckMadeByRun(link.c_str()), -1);
    EXPECT_EQ(work_files::CheckMadeByRun(m_dir.File("none").c_str()), -1);

    ASSERT_EQ(chmod(made.c_str(), 0770), 0);
    EXPECT_EQ(work_files::CheckMadeByRun(made.c_str()), -1);
    ASSERT_EQ(chmod(made.c_str(), 0700), 0);
    const std::string second = m_dir.File("second");
    ASSERT_EQ(::link(made.c_str(), second.c_str()), 0);
    EXPECT_EQ(work_files::CheckMadeByRun(made.c_str()), -1);
    ASSERT_EQ(unlink(second.c_str()), 0);
    EXPECT_EQ(work_files::CheckMadeByRun(made.c_str()), 0);

    // Moved into place counts as made, a directory at the name gives way.
    ASSERT_EQ(work_files::PrepareAt(m_dir.File("private").c_str(), 1), 0);
    char szScratch[WORK_PATH_SIZE];
    ASSERT_TRUE(work_files::ScratchFor(other.c_str(), szScratch, sizeof(szScratch)));
    EXPECT_EQ(std::string(szScratch), m_dir.File("private/other"));
    ASSERT_EQ(system(("cp " + other + " " + szScratch).c_str()), 0);
    ASSERT_EQ(unlink(other.c_str()), 0);
    ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
    m_dir.Write("other/inside", "y");
    ASSERT_EQ(work_files::MoveInto(szScratch, other.c_str()), 0);
    EXPECT_EQ(work_files::CheckMadeByRun(other.c_str()), 0);
}

// Reading a status file never waits on a fifo or follows a link.
TEST_F(WorkFilesTest, OpenRegularTakesPlainFilesOnly)
{
    const std::string file = m_dir.Write("file", "Stat:0,DownladRate:5");
    const std::string fifo = m_dir.File("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    const std::string link = m_dir.File("link");
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    UniqueFd fd(work_files::OpenRegular(file.c_str()));
    EXPECT_TRUE(fd);
    EXPECT_EQ(work_files::OpenRegular(fifo.c_str()), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(work_files::OpenRegular(link.c_str()), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(work_files::OpenRegular(m_dir.File("none").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
}

} // namespace
