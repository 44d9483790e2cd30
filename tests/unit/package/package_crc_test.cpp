#include "package/package_format.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>

#include "base/report.h"
#include "package/crc.h"
#include "support/stdout_capture.h"
#include "support/temp_dir.h"
#include "support/test_package.h"

namespace {

std::string RandomText(size_t n, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto &c : s) {
        c = static_cast<char>(gen());
    }
    return s;
}

// Runs UPDATE_CheckCrc with the update log open in the temp dir; returns the
// result, the log's text and the console text.
struct CheckRun {
    int iRet;
    std::string strLog;
    std::string strConsole;
};

CheckRun RunCheck(const TempDir &dir, uint32_t uiExpected, const std::string &path)
{
    std::string log = dir.File("update.log");
    unlink(log.c_str());
    EXPECT_EQ(FUNC_OpenLog(log.c_str()), 0);
    StdoutCapture cap;
    int iRet = UPDATE_CheckCrc(uiExpected, path.c_str());
    std::string console = cap.Finish();
    FUNC_CloseLog();
    return {iRet, TempDir::Read(log), console};
}

} // namespace

TEST(CountCrc, CoversEveryByteFromOffset4096)
{
    TempDir dir;
    std::string header = RandomText(PACKAGE_BODY_OFFSET, 4);
    // Bodies of 0 bytes, "abc", and one that spans three 256 KiB pieces.
    std::string big = RandomText(2 * PACKAGE_PIECE_SIZE + 777, 5);
    struct Case {
        std::string strBody;
        uint32_t uiCrc;
    } const astCases[] = {
        {"", 0xFFFFFFFFu},
        {"abc", 0x9B73448Cu},
        {big, FUNC_CrcMpeg2Bytewise(UPDATE_CRC_MPEG2_INIT, big.data(), big.size())},
    };
    for (const Case &c : astCases) {
        std::string path = dir.Write("p.bin", header + c.strBody);
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        uint32_t uiCrc = 0;
        EXPECT_EQ(UPDATE_CountCrc(fd, &uiCrc), 0);
        EXPECT_EQ(uiCrc, c.uiCrc) << "body of " << c.strBody.size() << " bytes";
        // The file stays open for the caller.
        EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);
        close(fd);
    }
    // The header is outside the CRC.
    std::string other = dir.Write("q.bin", RandomText(PACKAGE_BODY_OFFSET, 6) + "abc");
    int fd = open(other.c_str(), O_RDONLY | O_CLOEXEC);
    uint32_t uiCrc = 0;
    EXPECT_EQ(UPDATE_CountCrc(fd, &uiCrc), 0);
    EXPECT_EQ(uiCrc, 0x9B73448Cu);
    close(fd);
}

TEST(CountCrc, FailuresGoToTheConsole)
{
    TempDir dir;
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    int dirFd = open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirFd, 0);
    struct Case {
        const char *pszName;
        int fd;
        const char *pszConsole;
    } const astCases[] = {
        {"pipe cannot seek", fds[0], "lseek packet file failed!\n"},
        {"directory cannot be read", dirFd, "read head file failed!\n"},
    };
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.pszName);
        StdoutCapture cap;
        uint32_t uiCrc = 0x12345678u;
        EXPECT_EQ(UPDATE_CountCrc(c.fd, &uiCrc), -1);
        EXPECT_EQ(cap.Finish(), c.pszConsole);
        EXPECT_EQ(uiCrc, 0x12345678u);
    }
    close(fds[0]);
    close(fds[1]);
    close(dirFd);
}

TEST(CheckCrc, ComparesWithTheExpectedValueAndLogsOnly)
{
    TempDir dir;
    PkgSpec stPkg = MakeTestPackageSpec();
    AddTestImage(&stPkg, 3, RandomText(70000, 7));
    std::string path = dir.File("Program.bin");
    ASSERT_TRUE(BuildTestPackage(path, stPkg));
    uint32_t uiCrc = ReferencePackageCrc(path);
    std::string exact = dir.Write("exact.bin", std::string(PACKAGE_BODY_OFFSET, '\0'));

    struct Case {
        const char *pszName;
        uint32_t uiExpected;
        std::string strPath;
        int iRet;
        std::string strLogTail;
    } const astCases[] = {
        {"match", uiCrc, path, 0,
         "Read head crc: " + std::to_string(uiCrc) + ", count file crc: " + std::to_string(uiCrc) +
             ".\n"},
        {"mismatch", uiCrc ^ 1u, path, -1,
         "Read head crc: " + std::to_string(uiCrc ^ 1u) + ", count file crc: " +
             std::to_string(uiCrc) + ".\n"},
        // Exactly 4096 bytes: nothing covered, the CRC is the start value,
        // which crcSum -1 gives and crcSum 4294967295 (saturated) does not.
        {"4096 bytes, crcSum -1", FUNC_CrcSumToCrc("-1"), exact, 0,
         "Read head crc: 4294967295, count file crc: 4294967295.\n"},
        {"4096 bytes, crcSum 4294967295", FUNC_CrcSumToCrc("4294967295"), exact, -1,
         "Read head crc: 2147483647, count file crc: 4294967295.\n"},
        {"missing", 0, dir.File("none.bin"), -1, "open file " + dir.File("none.bin") + " failed!\n"},
        {"directory", 0, dir.Path(), -1, "Count crc failed!\n"},
    };
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.pszName);
        CheckRun run = RunCheck(dir, c.uiExpected, c.strPath);
        EXPECT_EQ(run.iRet, c.iRet);
        ASSERT_GE(run.strLog.size(), c.strLogTail.size());
        EXPECT_EQ(run.strLog.substr(run.strLog.size() - c.strLogTail.size()), c.strLogTail);
        EXPECT_EQ(run.strLog.find('\n'), run.strLog.size() - 1) << "one record: " << run.strLog;
        // Only the count failure of a directory shows on the console (its own
        // read error); the check's messages are log-only.
        if (c.strPath != dir.Path()) {
            EXPECT_EQ(run.strConsole, "");
        } else {
            EXPECT_EQ(run.strConsole, "read head file failed!\n");
        }
    }
}

TEST(CheckCrc, OneFlippedBodyByteIsAMismatch)
{
    TempDir dir;
    PkgSpec stPkg = MakeTestPackageSpec();
    AddTestImage(&stPkg, 4, RandomText(PACKAGE_PIECE_SIZE + 10, 8));
    std::string path = dir.File("Program.bin");
    ASSERT_TRUE(BuildTestPackage(path, stPkg));
    char head[PACKAGE_HEAD_SIZE] = {};
    std::string raw = TempDir::Read(path);
    memcpy(head, raw.data(), sizeof(head));
    VersionRecord rec;
    FUNC_ParseVersionRecord(head, sizeof(head), &rec);
    EXPECT_EQ(UPDATE_CheckCrc(rec.uiCrcSum, path.c_str()), 0);

    // A byte in the second piece, and then the header which is not covered.
    size_t at = PACKAGE_BODY_OFFSET + PACKAGE_PIECE_SIZE + 3;
    ASSERT_TRUE(PatchTestFile(path, at, std::string(1, static_cast<char>(raw[at] ^ 0x10))));
    EXPECT_EQ(UPDATE_CheckCrc(rec.uiCrcSum, path.c_str()), -1);
    ASSERT_TRUE(PatchTestFile(path, at, std::string(1, raw[at])));
    ASSERT_TRUE(PatchTestFile(path, 3000, "changed"));
    EXPECT_EQ(UPDATE_CheckCrc(rec.uiCrcSum, path.c_str()), 0);
}
