/*
 * Tests the CRC check of a package file: UPDATE_CountCrc takes the CRC from PACKAGE_BODY_OFFSET to
 * the end, UPDATE_CheckCrc compares it with an expected value and logs the outcome, and
 * package::CheckCrcTable also leaves start and end CRCs for ranges of a table. Each test builds
 * its files in its own TempDir, so the tests share no state. Log and console expectations go
 * through RunCheck, which opens and closes the update log around one check. The table test is one
 * long sequence on a single table, first with a hand-driven pass and then with CheckCrcTable, so
 * its steps depend on their order.
 */
#include "package/package_format.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <utility>
#include <unistd.h>

#include "base/report.h"
#include "package/check_pass.h"
#include "package/crc.h"
#include "support/stdout_capture.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "support/test_package.h"

namespace {

// Runs UPDATE_CheckCrc with the update log open in the temp dir; returns the
// result, the log's text and the console text.
struct CheckRun {
    int iRet;
    std::string strLog;
    std::string strConsole;
};

// The capture begins once the log is open and ends before it is closed, so strConsole holds only
// what the check itself printed. The log is read back after CloseLog, when nothing more can be
// written to it.
CheckRun RunCheck(const TempDir &dir, uint32_t uiExpected, const std::string &path)
{
    std::string log = dir.File("update.log");
    // Cases in one test reuse the same directory and log name. Removing the old log keeps earlier
    // records out of strLog, which the one-record assertion relies on.
    unlink(log.c_str());
    EXPECT_EQ(report::OpenLog(log.c_str()), 0);
    StdoutCapture cap;
    int iRet = UPDATE_CheckCrc(uiExpected, path.c_str());
    std::string console = cap.Finish();
    report::CloseLog();
    return {iRet, TempDir::Read(log), console};
}

} // namespace

TEST(CountCrc, CoversEveryByteFromOffset4096)
{
    TempDir dir;
    // The header is exactly PACKAGE_BODY_OFFSET bytes long, so each body appended to it starts at
    // the first covered byte.
    std::string header = RandomText(PACKAGE_BODY_OFFSET, 4);
    // Bodies of 0 bytes, "abc", and one that spans three 256 KiB pieces.
    std::string big = RandomText(2 * PACKAGE_PIECE_SIZE + 777, 5);
    struct Case {
        std::string strBody;
        uint32_t uiCrc;
    } const astCases[] = {
        {"", 0xFFFFFFFFu},
        {"abc", 0x9B73448Cu},
        {big, crc::Mpeg2Bytewise(UPDATE_CRC_MPEG2_INIT, big.data(), big.size())},
    };
    for (const Case &c : astCases) {
        std::string path = dir.Write("p.bin", header + c.strBody);
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // Zero differs from the fixed CRCs expected for the empty body and for "abc", so a call
        // that returned 0 without storing a result would be noticed there.
        uint32_t uiCrc = 0;
        EXPECT_EQ(UPDATE_CountCrc(fd, &uiCrc), 0);
        EXPECT_EQ(uiCrc, c.uiCrc) << "body of " << c.strBody.size() << " bytes";
        // The file stays open for the caller.
        EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);
        // F_GETFD gives -1 for a closed descriptor, so the check above shows that closing is still
        // the caller's job.
        close(fd);
    }
    // The header is outside the CRC.
    std::string other = dir.Write("q.bin", RandomText(PACKAGE_BODY_OFFSET, 6) + "abc");
    // Same body "abc" behind a different header: the CRC must equal the one in the table above.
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
    // A directory opens read-only and fails only when it is read, while a pipe already fails at
    // the seek. The two descriptors therefore reach two different error branches.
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
        // A recognisable value that must survive the call: on failure the output parameter stays
        // untouched.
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
    // With no body bytes the CRC remains at its start value, 0xFFFFFFFF, which the log prints as
    // 4294967295.
    std::string exact = dir.Write("exact.bin", std::string(PACKAGE_BODY_OFFSET, '\0'));

    // strLogTail is matched against the end of the log only, so text that the log puts before a
    // message does not matter.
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
        {"4096 bytes, crcSum -1", package::CrcSumToCrc("-1"), exact, 0,
         "Read head crc: 4294967295, count file crc: 4294967295.\n"},
        {"4096 bytes, crcSum 4294967295", package::CrcSumToCrc("4294967295"), exact, -1,
         "Read head crc: 2147483647, count file crc: 4294967295.\n"},
        {"missing", 0, dir.File("none.bin"), -1, "open file " + dir.File("none.bin") + " failed!\n"},
        {"directory", 0, dir.Path(), -1, "Count crc failed!\n"},
    };
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.pszName);
        CheckRun run = RunCheck(dir, c.uiExpected, c.strPath);
        EXPECT_EQ(run.iRet, c.iRet);
        // Guards the unsigned subtraction below: an empty log against the 18 characters of the
        // "Count crc failed!" line would wrap 0 - 18, and substr would throw.
        ASSERT_GE(run.strLog.size(), c.strLogTail.size());
        EXPECT_EQ(run.strLog.substr(run.strLog.size() - c.strLogTail.size()), c.strLogTail);
        // The first newline must also be the last character. An empty log would satisfy this too,
        // since npos equals size_t 0 - 1, but the size assertion above has already ruled that out.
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
    // The image alone is longer than one piece, so the byte changed below, 3 bytes into the second
    // piece, exists.
    AddTestImage(&stPkg, 4, RandomText(PACKAGE_PIECE_SIZE + 10, 8));
    std::string path = dir.File("Program.bin");
    ASSERT_TRUE(BuildTestPackage(path, stPkg));
    char head[PACKAGE_HEAD_SIZE] = {};
    // The unmodified contents serve twice: the head is parsed from them, and the flipped byte is
    // later restored from them.
    std::string raw = TempDir::Read(path);
    memcpy(head, raw.data(), sizeof(head));
    VersionRecord rec;
    package::ParseVersionRecord(head, sizeof(head), &rec);
    EXPECT_EQ(UPDATE_CheckCrc(rec.uiCrcSum, path.c_str()), 0);

    // A byte in the second piece, and then the header which is not covered.
    size_t at = PACKAGE_BODY_OFFSET + PACKAGE_PIECE_SIZE + 3;
    // XOR with 0x10 changes exactly one bit whatever the byte was, and a CRC detects every
    // single-bit change.
    ASSERT_TRUE(PatchTestFile(path, at, std::string(1, static_cast<char>(raw[at] ^ 0x10))));
    EXPECT_EQ(UPDATE_CheckCrc(rec.uiCrcSum, path.c_str()), -1);
    // The body must be whole again before the header is changed, or the last check could not show
    // that the header alone has no effect.
    ASSERT_TRUE(PatchTestFile(path, at, std::string(1, raw[at])));
    ASSERT_TRUE(PatchTestFile(path, 3000, "changed"));
    EXPECT_EQ(UPDATE_CheckCrc(rec.uiCrcSum, path.c_str()), 0);
}

namespace {

// A sink that keeps what it was fed and where.
struct Collected {
    std::string strBytes;
    // Offset at which the next feed has to start: 100 bytes fed at 4096 move it to 4196.
    uint64_t ullNext = PACKAGE_BODY_OFFSET;
    // Once false it stays false, so one gap, overlap or repeat anywhere in the pass is still
    // visible at the end.
    bool bInOrder = true;
};

void Collect(void *pvSink, uint64_t ullOffset, const unsigned char *pucData, size_t ulLen)
{
    auto *pstOut = static_cast<Collected *>(pvSink);
    pstOut->bInOrder = pstOut->bInOrder && ullOffset == pstOut->ullNext;
    pstOut->ullNext = ullOffset + ulLen;
    pstOut->strBytes.append(reinterpret_cast<const char *>(pucData), ulLen);
}

} // namespace

// The check notes the package CRC at both ends of every range it covers: a
// copy of the range continues it to the same end value, a copy with one
// byte changed does not. Ranges that the CRC does not cover get no digest.
TEST(CheckCrcTable, TakesEveryRangesDigestInTheSameRead)
{
    TempDir dir;
    const std::string body = RandomText(2 * PACKAGE_PIECE_SIZE + 777, 11);
    const std::string file = RandomText(PACKAGE_BODY_OFFSET, 12) + body;
    const std::string path = dir.Write("Program.bin", file);
    const uint32_t uiSize = static_cast<uint32_t>(file.size());
    const uint32_t uiCrc = crc::Mpeg2Bytewise(UPDATE_CRC_MPEG2_INIT, body.data(), body.size());

    // With 4096 header bytes and 262144-byte pieces, the boundary range runs from 266235 to
    // 266255, 5 bytes before the boundary and 15 after it. The last range ends one byte beyond the
    // file.
    struct Range {
        const char *pszName;
        uint32_t ulOffset;
        uint32_t ulLength;
        bool bDigest;
    } const astRanges[] = {
        {"at the body's start", PACKAGE_BODY_OFFSET, 100, true},
        {"across a piece boundary", PACKAGE_BODY_OFFSET + PACKAGE_PIECE_SIZE - 5, 20, true},
        {"overlapping the one before", 5000, 2 * PACKAGE_PIECE_SIZE - 1000, true},
        {"ending at the end of the file", uiSize - 300, 300, true},
        {"a single byte", uiSize - 1, 1, true},
        {"inside the header", 100, 50, false},
        {"from the header into the body", 4000, 200, false},
        {"an empty slot", 0, 0, false},
        {"past the end of the file", uiSize - 300, 301, false},
    };
    const uint32_t ulCount = sizeof(astRanges) / sizeof(astRanges[0]);
    // calloc leaves the entry fields that are not set below at zero. The array is handed to
    // stTable, and nothing here frees it.
    auto *pstEntries = static_cast<SubImageEntry *>(calloc(ulCount, sizeof(SubImageEntry)));
    for (uint32_t i = 0; i < ulCount; ++i) {
        pstEntries[i].FileOffset = astRanges[i].ulOffset;
        pstEntries[i].FileLength = astRanges[i].ulLength;
    }
    UniqueFileStruct stTable(pstEntries, ulCount);

    EXPECT_EQ(stTable.digest(0), nullptr) << "no check yet";
    {
        // The digests come from the CRC's own feed of the pass, beside any
        // other consumer of the same read.
        Collected stFed;
        CrcDigestSink stCrc(&stTable);
        ASSERT_TRUE(stCrc.Ok());
        // Both sinks hang on one pass. The collector's start offset equals the initial ullNext, so
        // its first feed counts as in order.
        const CheckSink astSinks[] = {stCrc.Sink(), CheckSink{PACKAGE_BODY_OFFSET, &stFed, Collect}};
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(package::RunCheckPass(fd, astSinks, 2), CHECK_PASS_OK);
        close(fd);
        EXPECT_EQ(stCrc.Crc(), uiCrc);
        EXPECT_TRUE(stFed.bInOrder);
        // Comparing inside EXPECT_TRUE keeps a body of half a megabyte out of the failure message.
        EXPECT_TRUE(stFed.strBytes == body) << "the other sink sees the body once, as the CRC does";
        EXPECT_EQ(stTable.digest(0), nullptr) << "valid only once finished";
    }
    ASSERT_EQ(package::CheckCrcTable(uiCrc, path.c_str(), &stTable), 0);

    for (uint32_t i = 0; i < ulCount; ++i) {
        const Range &r = astRanges[i];
        SCOPED_TRACE(r.pszName);
        const RangeDigest *pstDigest = stTable.digest(i);
        // Works both ways: a covered range must have a digest, and an uncovered one must not.
        ASSERT_EQ(pstDigest != nullptr, r.bDigest);
        if (pstDigest == nullptr) {
            continue;
        }
        std::string copy = file.substr(r.ulOffset, r.ulLength);
        // The start CRC is that of all body bytes before the range; for the range at the body's
        // start there are none, which leaves the initial value. Ranges beginning in the header
        // never get here, so the subtraction cannot wrap.
        EXPECT_EQ(pstDigest->uiStartCrc,
                  crc::Mpeg2Bytewise(UPDATE_CRC_MPEG2_INIT, body.data(),
                                     r.ulOffset - PACKAGE_BODY_OFFSET));
        EXPECT_EQ(FUNC_CrcMpeg2(pstDigest->uiStartCrc, copy.data(), copy.size()),
                  pstDigest->uiEndCrc);
        // The middle index also fits the single-byte range, where 1 / 2 gives 0.
        copy[copy.size() / 2] ^= 0x01;
        EXPECT_NE(FUNC_CrcMpeg2(pstDigest->uiStartCrc, copy.data(), copy.size()),
                  pstDigest->uiEndCrc);
        // What a writer takes itself where no check read the range.
        RangeDigest stOwn;
        // stOwn is tested only against itself, start to end, because its start value need not be
        // the one the check noted.
        ASSERT_EQ(package::DigestFileRange(path.c_str(), r.ulOffset, r.ulLength, &stOwn), 0);
        EXPECT_EQ(FUNC_CrcMpeg2(stOwn.uiStartCrc, file.data() + r.ulOffset, r.ulLength),
                  stOwn.uiEndCrc);
    }
    RangeDigest stShort;
    EXPECT_EQ(package::DigestFileRange(path.c_str(), uiSize - 300, 301, &stShort), -1);
    EXPECT_FALSE(stShort.bValid);

    // A check that fails leaves nothing to compare with; the next good one
    // brings the digests back.
    EXPECT_EQ(package::CheckCrcTable(uiCrc ^ 1u, path.c_str(), &stTable), -1);
    for (uint32_t i = 0; i < ulCount; ++i) {
        EXPECT_EQ(stTable.digest(i), nullptr) << astRanges[i].pszName;
    }
    EXPECT_EQ(package::CheckCrcTable(uiCrc, path.c_str(), &stTable), 0);
    EXPECT_NE(stTable.digest(0), nullptr);
    // A file that cannot be opened withdraws the digests just as a mismatch does.
    EXPECT_EQ(package::CheckCrcTable(uiCrc, dir.File("none.bin").c_str(), &stTable), -1);
    EXPECT_EQ(stTable.digest(0), nullptr);

    // Moved with the table.
    ASSERT_EQ(package::CheckCrcTable(uiCrc, path.c_str(), &stTable), 0);
    // The check was repeated just before because the missing file had cleared the digests. After
    // the move only the new owner gives them out, and the source answers with null.
    UniqueFileStruct stMoved = std::move(stTable);
    EXPECT_NE(stMoved.digest(0), nullptr);
    EXPECT_EQ(stTable.digest(0), nullptr);
}
