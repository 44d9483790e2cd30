#include "package/sub_image.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstring>
#include <linux/magic.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "base/unique_fd.h"
#include "base/work_files.h"
#include "package/package_format.h"
#include "support/stdout_capture.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "support/test_package.h"
#include "support/work_dir.h"

namespace {

// A failing statfs counts as not RAM, the same answer the tests expect from UPDATE_IsRamFs.
bool OnRamFs(const std::string &path)
{
    struct statfs st;
    if (statfs(path.c_str(), &st) != 0) {
        return false;
    }
    // The type of f_type differs between platforms and may be signed. RAMFS_MAGIC has its top bit
    // set, so without the cast a sign-extended value would not match it.
    auto type = static_cast<uint32_t>(st.f_type);
    return type == TMPFS_MAGIC || type == RAMFS_MAGIC;
}

// A mounted tmpfs or ramfs to ask statfs about (nothing is written there).
std::string FindRamFsMount()
{
    FILE *fp = fopen("/proc/self/mounts", "re");
    if (fp == nullptr) {
        return "";
    }
    char dev[256], dir[512], type[64];
    std::string found;
    // Each width is one less than its buffer to leave room for the NUL, and the last conversion
    // drops the rest of the line without being counted. The directory is checked again with statfs
    // because another filesystem may be mounted over it.
    while (fscanf(fp, "%255s %511s %63s %*[^\n]", dev, dir, type) == 3) {
        if ((strcmp(type, "tmpfs") == 0 || strcmp(type, "ramfs") == 0) && OnRamFs(dir) &&
            access(dir, F_OK) == 0) {
            found = dir;
            break;
        }
    }
    fclose(fp);
    return found;
}

struct Unpacked {
    int iRet;
    std::string strConsole;
};

// Captures only what the extraction itself prints, so a case can demand an exact text or none at
// all.
Unpacked Unpack(const std::string &pkg, uint32_t off, uint32_t len, const std::string &out)
{
    StdoutCapture cap;
    int iRet = UPDATE_UnpackFile(pkg.c_str(), off, len, out.c_str());
    return {iRet, cap.Finish()};
}

} // namespace

TEST(UnpackFile, WritesExactlyTheSubImage)
{
    TempDir dir;
    // Slot 1 spans several 256 KiB pieces and is followed by slot 2, which
    // ends exactly at the end of the package.
    std::string one = RandomText(2 * PACKAGE_PIECE_SIZE + 5, 9);
    std::string two = RandomText(1000, 10);
    PkgSpec stPkg = MakeTestPackageSpec();
    AddTestImage(&stPkg, 1, one);
    AddTestImage(&stPkg, 2, two);
    std::string pkg = dir.File("Program.bin");
    ASSERT_TRUE(BuildTestPackage(pkg, stPkg));
    uint32_t offTwo = PACKAGE_BODY_OFFSET + static_cast<uint32_t>(one.size());

    // Running out of package is not an error: the copy stops at the end of the file and returns 0,
    // even with nothing to copy. An offset of offTwo + 5000 lies 4000 bytes past the end. The
    // cases share one output name, so an empty result also shows that the previous content was
    // removed.
    struct Case {
        const char *pszName;
        uint32_t ulOffset;
        uint32_t ulLength;
        std::string strExpected;
    } const astCases[] = {
        {"followed by another", PACKAGE_BODY_OFFSET, static_cast<uint32_t>(one.size()), one},
        {"ends at the end", offTwo, static_cast<uint32_t>(two.size()), two},
        {"longer than the package", offTwo, 0xFFFFFFFFu, two},
        {"offset beyond the end", offTwo + 5000, 100, ""},
        {"length 0", PACKAGE_BODY_OFFSET, 0, ""},
    };
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.pszName);
        std::string out = dir.File("out.bin");
        Unpacked run = Unpack(pkg, c.ulOffset, c.ulLength, out);
        EXPECT_EQ(run.iRet, 0);
        EXPECT_EQ(run.strConsole, "");
        EXPECT_TRUE(TempDir::Read(out) == c.strExpected);
    }
}

TEST(UnpackFile, ReplacesAndCreatesWithMode0700WhateverTheUmask)
{
    TempDir dir;
    std::string pkg = dir.Write("Program.bin", std::string(PACKAGE_BODY_OFFSET, '\0') + "busybox");
    std::string out = dir.Write("busybox", std::string(50000, 'o'));
    ASSERT_EQ(Unpack(pkg, PACKAGE_BODY_OFFSET, 7, out).iRet, 0);
    EXPECT_EQ(TempDir::Read(out), "busybox");

    for (mode_t uMask : {022, 077, 0}) {
        mode_t old = umask(uMask);
        std::string fresh = dir.File("fresh");
        unlink(fresh.c_str());
        int iRet = Unpack(pkg, PACKAGE_BODY_OFFSET, 7, fresh).iRet;
        umask(old);
        ASSERT_EQ(iRet, 0);
        struct stat st;
        ASSERT_EQ(stat(fresh.c_str(), &st), 0);
        // Runnable by root, written by nobody else.
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
}

// A link at the output's name (to the package itself, say) is replaced by
// the extracted file, never written through.
TEST(UnpackFile, LinkAtTheOutputIsReplaced)
{
    TempDir dir;
    const std::string body = std::string(PACKAGE_BODY_OFFSET, 'h') + "custom";
    std::string pkg = dir.Write("Program.bin", body);
    std::string out = dir.File("custom.zip");
    ASSERT_EQ(symlink(pkg.c_str(), out.c_str()), 0);
    ASSERT_EQ(Unpack(pkg, PACKAGE_BODY_OFFSET, 6, out).iRet, 0);
    EXPECT_TRUE(TempDir::Read(pkg) == body);
    struct stat st;
    // lstat looks at the name itself; stat would follow a link that was still there and report the
    // package as a regular file.
    ASSERT_EQ(lstat(out.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(TempDir::Read(out), "custom");
}

TEST(UnpackFile, FailuresAreReported)
{
    TempDir dir;
    std::string pkg = dir.Write("Program.bin", std::string(PACKAGE_BODY_OFFSET + 10, 'p'));
    // The package is opened first, then the output, and only then is anything read. A directory
    // can be opened for reading but not read, so it gets as far as the read message.
    struct Case {
        const char *pszName;
        std::string strPkg;
        std::string strOut;
        std::string strConsole;
    } const astCases[] = {
        {"no package", dir.File("none.bin"), dir.File("o1"),
         "Get Binfile: " + dir.File("none.bin") + " failed\n"},
        {"output cannot be made", pkg, dir.File("no/such/dir"),
         "open pszUnpackFileName file:" + dir.File("no/such/dir") + ". fail\n"},
        {"package is a directory", dir.Path(), dir.File("o2"), "read bin file fail\n"},
    };
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.pszName);
        Unpacked run = Unpack(c.strPkg, PACKAGE_BODY_OFFSET, 10, c.strOut);
        EXPECT_EQ(run.iRet, -1);
        EXPECT_EQ(run.strConsole, c.strConsole);
    }
    // The output opened before the failing read stays, empty.
    EXPECT_EQ(access(dir.File("o2").c_str(), F_OK), 0);
}

TEST(UnpackFile, FailingWriteKeepsWhatWasWritten)
{
    TempDir dir;
    std::string body = RandomText(3 * PACKAGE_PIECE_SIZE, 11);
    std::string pkg = dir.Write("Program.bin", std::string(PACKAGE_BODY_OFFSET, '\0') + body);
    std::string out = dir.File("busybox");

    // A file size limit makes the write fail part way (EFBIG instead of the
    // signal).
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct sigaction ign = {}, prev = {};
    // Going over the limit raises SIGXFSZ, which ends the process by default. Once it is ignored,
    // the write returns an error that the extraction can report.
    ign.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ign, &prev), 0);
    struct rlimit lim = old;
    // Only the soft limit is lowered, so it can be raised again without privileges. At 262244
    // bytes, one full piece fits and the second is cut after 100 bytes. The package is larger than
    // that and has to be written before the limit applies.
    lim.rlim_cur = PACKAGE_PIECE_SIZE + 100;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    StdoutCapture cap;
    int iRet = UPDATE_UnpackFile(pkg.c_str(), PACKAGE_BODY_OFFSET,
                                 static_cast<uint32_t>(body.size()), out.c_str());
    // No assertion may stand between setting the limit and this point, since leaving early would
    // keep the limit for the tests that follow.
    setrlimit(RLIMIT_FSIZE, &old);
    sigaction(SIGXFSZ, &prev, nullptr);
    std::string console = cap.Finish();

    EXPECT_EQ(iRet, -1);
    EXPECT_EQ(console, "write new file fail\n");
    EXPECT_TRUE(TempDir::Read(out) == body.substr(0, PACKAGE_PIECE_SIZE + 100));
}

TEST(RamFs, RecognisesTmpfsAndReportsOtherFilesystems)
{
    std::string ram = FindRamFsMount();
    // Without a RAM mount this half is passed over and the disk half still runs.
    if (!ram.empty()) {
        StdoutCapture cap;
        EXPECT_EQ(UPDATE_IsRamFs(ram.c_str()), 1);
        EXPECT_EQ(package::NeedRelocate(ram.c_str(), "/nowhere/Program.bin"), 0);
        EXPECT_EQ(cap.Finish(), "");
    }

    std::string disk = UPDATE_TEST_BINARY_DIR;
    if (OnRamFs(disk)) {
        GTEST_SKIP() << disk << " is itself on a RAM filesystem";
    }
    struct statfs st;
    ASSERT_EQ(statfs(disk.c_str(), &st), 0);
    char expected[1024];
    // The message prints the type as 32 bits, so the expected text narrows it in the same way.
    snprintf(expected, sizeof(expected),
             "update file %s in fs 0x%lx (neither 0x1021994 nor 0x858458f6).\n", disk.c_str(),
             static_cast<unsigned long>(static_cast<uint32_t>(st.f_type)));
    StdoutCapture cap;
    EXPECT_EQ(UPDATE_IsRamFs(disk.c_str()), 0);
    EXPECT_EQ(cap.Finish(), expected);
    StdoutCapture cap2;
    EXPECT_EQ(package::NeedRelocate(disk.c_str(), "/nowhere/Program.bin"), 1);
    cap2.Finish();
}

TEST(RamFs, UnknownFilesystemCountsAsNotRam)
{
    TempDir dir;
    std::string missing = dir.File("gone/Program.bin");
    StdoutCapture cap;
    // The parent directory does not exist either, so statfs fails. An unknown filesystem is
    // treated like a disk, which makes the package one to relocate.
    EXPECT_EQ(UPDATE_IsRamFs(missing.c_str()), 0);
    EXPECT_EQ(cap.Finish(),
              "update check fs of file " + missing + " error No such file or directory.\n");
    StdoutCapture cap2;
    EXPECT_EQ(package::NeedRelocate(missing.c_str(), "/nowhere/Program.bin"), 1);
    cap2.Finish();
}

TEST(NeedRelocate, TheLocalPackageIsNeverLookedAt)
{
    // The local package path is taken on its name alone: no statfs, so no
    // report, even when nothing exists there.
    TempDir dir;
    std::string local = dir.File("Program.bin");
    StdoutCapture cap;
    EXPECT_EQ(package::NeedRelocate(local.c_str(), local.c_str()), 0);
    EXPECT_EQ(UPDATE_NeedRelocate(UPDATE_LOCAL_PACKAGE), 0);
    EXPECT_EQ(cap.Finish(), "");
}

TEST(GetBinDir, TakesTheTextBeforeProgramBin)
{
    std::string longDir = std::string(599, 'd') + "/";
    std::string fits = std::string(510, 'f') + "/";
    struct Case {
        std::string strPath;
        size_t ulCap;
        int iRet;
        std::string strDir;
        std::string strConsole;
    } const astCases[] = {
        {"/mnt/usb/Program.bin", 512, 0, "/mnt/usb/", ""},
        {"Program.bin", 512, 0, ".", ""},
        {"Program.bin", 2, 0, ".", ""},
        // Only the file's own name marks where its directory ends.
        {"/a/Program.bin/b/Program.bin", 512, -1, "",
         "update invalid bin file /a/Program.bin/b/Program.bin (Program.bin is not its file "
         "name).\n"},
        {"/mnt/usbProgram.bin", 512, -1, "",
         "update invalid bin file /mnt/usbProgram.bin (Program.bin is not its file name).\n"},
        {"/mnt/usb/Program.bin.old", 512, -1, "",
         "update invalid bin file /mnt/usb/Program.bin.old (Program.bin is not its file name).\n"},
        {fits + "Program.bin", 512, 0, fits, ""},
        {"/mnt/usb/update.bin", 512, -1, "",
         "update invalid bin file /mnt/usb/update.bin (no Program.bin).\n"},
        {longDir + "Program.bin", 512, -1, "",
         "update invalid bin file " + longDir + "Program.bin (unexpected size 600, max 511).\n"},
        {std::string(511, 'e') + "/Program.bin", 512, -1, "",
         "update invalid bin file " + std::string(511, 'e') +
             "/Program.bin (unexpected size 512, max 511).\n"},
        {"/mnt/Program.bin", 1, -1, "", ""},
        {"/mnt/Program.bin", 0, -1, "", ""},
    };
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.strPath.substr(0, 40) + " cap " + std::to_string(c.ulCap));
        char out[700];
        memset(out, 'z', sizeof(out));
        StdoutCapture cap;
        int iRet = UPDATE_GetBinDir(c.strPath.c_str(), out, c.ulCap);
        std::string console = cap.Finish();
        EXPECT_EQ(iRet, c.iRet);
        EXPECT_EQ(console, c.strConsole);
        if (c.iRet == 0) {
            EXPECT_EQ(std::string(out), c.strDir);
        } else if (c.ulCap < 2) {
            EXPECT_EQ(out[0], 'z') << "nothing written";
        }
    }
}

namespace {

struct Kept {
    int iRet;
    std::string strPath;
    std::string strConsole;
};

Kept Keep(int fd, const std::string &strBinFile)
{
    char szKept[WORK_PATH_SIZE] = {};
    StdoutCapture cap;
    int iRet = package::KeepPrivately(fd, strBinFile.c_str(), szKept, sizeof(szKept));
    return {iRet, szKept, cap.Finish()};
}

bool SameFile(int fd, const std::string &strPath)
{
    struct stat a;
    struct stat b;
    return fstat(fd, &a) == 0 && lstat(strPath.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

} // namespace

// The checked package gets a private name: a link of the open file itself,
// whatever its own name leads to by then; a copy from the descriptor when no
// link can be made (here: its name is gone; on a board: another file
// system); and a package that has the private name already keeps it.
TEST(KeepPrivately, TheOpenFileGetsAPrivateName)
{
    TempDir dir;
    PrivateWorkDir work(dir.File("private"));
    ASSERT_TRUE(work.ok());
    const std::string strBytes = PatternText(300000, 5);
    const std::string strPkg = dir.Write("Program.bin", strBytes);
    const std::string strPrivate = dir.File("private") + "/Program.bin";
    UniqueFd fd(open(strPkg.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);

    // The package moved away and another file put at its name after the
    // open: the private name is still the opened file's.
    ASSERT_EQ(rename(strPkg.c_str(), dir.File("moved.bin").c_str()), 0);
    dir.Write("Program.bin", "not the package");
    Kept k = Keep(fd.get(), strPkg);
    ASSERT_EQ(k.iRet, 0) << k.strConsole;
    EXPECT_EQ(k.strPath, strPrivate);
    EXPECT_TRUE(SameFile(fd.get(), strPrivate));
    EXPECT_EQ(k.strConsole, "");

    // A second stage's package, already under the private name.
    UniqueFd second(open(strPrivate.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(second);
    k = Keep(second.get(), strPrivate);
    EXPECT_EQ(k.iRet, 0);
    EXPECT_TRUE(SameFile(second.get(), strPrivate));

    // No name left to link (a file renamed over its only name): copied
    // from the descriptor, the whole package.
    ASSERT_EQ(unlink(strPrivate.c_str()), 0);
    ASSERT_EQ(rename(strPkg.c_str(), dir.File("moved.bin").c_str()), 0);
    k = Keep(fd.get(), strPkg);
    ASSERT_EQ(k.iRet, 0) << k.strConsole;
    EXPECT_FALSE(SameFile(fd.get(), strPrivate));
    EXPECT_EQ(ReadFile(strPrivate), strBytes);
    EXPECT_EQ(k.strConsole, "update relocate " + strPkg + " -> " + strPrivate + "\n");
    struct stat st;
    ASSERT_EQ(stat(strPrivate.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(KeepPrivately, WithoutAPrivateDirectoryNothingIsKept)
{
    TempDir dir;
    const std::string strPkg = dir.Write("Program.bin", "package");
    UniqueFd fd(open(strPkg.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    Kept k = Keep(fd.get(), strPkg);
    EXPECT_EQ(k.iRet, -1);
    EXPECT_EQ(k.strConsole, "package " + strPkg +
                                " cannot be kept in the work directory: File name too long\n");
}
