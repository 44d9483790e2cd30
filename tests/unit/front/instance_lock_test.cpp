#include "front/instance_lock.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/temp_dir.h"

namespace {

// The lock these tests take, in place of the process's own.
instance_lock::InstanceLock g_stTestLock;

// The result of instance_lock::TakeAt in a child process that holds no
// descriptor of the lock (another run started beside this one).
int TakeInAnotherRun(const std::string &strPath)
{
    pid_t pid = fork();
    if (pid == 0) {
        // The copy of this process's descriptor is no inheritance from a
        // stage: closing it here leaves the parent's lock as it is.
        instance_lock::DropAt(&g_stTestLock);
        _exit(instance_lock::TakeAt(&g_stTestLock, strPath.c_str()) + 10);
    }
    int iStatus = 0;
    EXPECT_EQ(waitpid(pid, &iStatus, 0), pid);
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) - 10 : -100;
}

TEST(InstanceLockTest, OneRunAtATime)
{
    TempDir dir;
    const std::string strLock = dir.File("update.lock");
    ASSERT_EQ(instance_lock::TakeAt(&g_stTestLock, strLock.c_str()), INSTANCE_LOCK_HELD);
    // Taking it again in the same run is no conflict.
    EXPECT_EQ(instance_lock::TakeAt(&g_stTestLock, strLock.c_str()), INSTANCE_LOCK_HELD);
    EXPECT_EQ(TakeInAnotherRun(strLock), INSTANCE_LOCK_BUSY);

    instance_lock::DropAt(&g_stTestLock);
    EXPECT_EQ(TakeInAnotherRun(strLock), INSTANCE_LOCK_HELD);

    // A link in the lock's place is not followed.
    const std::string strLink = dir.File("link.lock");
    ASSERT_EQ(symlink(dir.File("elsewhere").c_str(), strLink.c_str()), 0);
    EXPECT_EQ(instance_lock::TakeAt(&g_stTestLock, strLink.c_str()), INSTANCE_LOCK_FAILED);
    EXPECT_NE(access(dir.File("elsewhere").c_str(), F_OK), 0);
    instance_lock::DropAt(&g_stTestLock);
}

// Where others could make the lock file first, or take it away under a run,
// there is no lock to take; what stands at the name and is not a file of
// root's is never waited on.
TEST(InstanceLockTest, OnlyInADirectoryNobodyElseWrites)
{
    TempDir dir;
    const std::string strOpen = dir.File("open");
    ASSERT_EQ(mkdir(strOpen.c_str(), 0755), 0);
    for (mode_t uMode : {01777, 0777, 0775}) {
        ASSERT_EQ(chmod(strOpen.c_str(), uMode), 0);
        EXPECT_EQ(instance_lock::TakeAt(&g_stTestLock, (strOpen + "/update.lock").c_str()), INSTANCE_LOCK_FAILED) << uMode;
    }
    // A missing directory is made, writable by root only.
    const std::string strRun = dir.File("run");
    ASSERT_EQ(instance_lock::TakeAt(&g_stTestLock, (strRun + "/update.lock").c_str()), INSTANCE_LOCK_HELD);
    instance_lock::DropAt(&g_stTestLock);
    struct stat st;
    ASSERT_EQ(stat(strRun.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    const std::string strFifo = dir.File("fifo.lock");
    ASSERT_EQ(mkfifo(strFifo.c_str(), 0666), 0);
    EXPECT_EQ(instance_lock::TakeAt(&g_stTestLock, strFifo.c_str()), INSTANCE_LOCK_FAILED);
    const std::string strUsers = dir.Write("users.lock", "");
    ASSERT_EQ(chown(strUsers.c_str(), 65534, 65534), 0);
    EXPECT_EQ(instance_lock::TakeAt(&g_stTestLock, strUsers.c_str()), INSTANCE_LOCK_FAILED);
    instance_lock::DropAt(&g_stTestLock);
}

} // namespace
