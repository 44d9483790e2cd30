#include "base/status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "base/report.h"
#include "base/text.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

namespace {

const char *const kMissing = "<missing>";

// The file's text, or kMissing when there is none: a missing status file
// must not pass for an empty one.
std::string ReadOrMissing(const std::string &path)
{
    return ReadFileOr(path, kMissing);
}

// Returns the permission bits, or 0 when stat fails, which equals none of the modes expected here.
unsigned int Mode(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        return 0;
    }
    return st.st_mode & 07777;
}

class StatusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_tmp.ok());
        m_dir = m_tmp.Path();
        m_rate = m_dir + "/update_rate.log";
        m_download = m_dir + "/download_stat.log";
        m_package = m_dir + "/Program.bin";
        m_psResult = m_dir + "/psResult";
        m_log = m_dir + "/update.log";
        m_files = {m_rate.c_str(), m_download.c_str(), m_package.c_str(), m_psResult.c_str(),
                   &m_memory};
        status::Reset();
        ASSERT_EQ(report::OpenLog(m_log.c_str()), 0);
    }
    void TearDown() override
    {
        report::CloseLog();
        status::Reset();
    }
    void StartTransfer()
    {
        ASSERT_TRUE(text::Copy(g_stDownloadState.DownloadUrl,
                               sizeof(g_stDownloadState.DownloadUrl),
                               "http://127.0.0.1/Program.bin"));
    }
    UpdateStatus Status()
    {
        UpdateStatus st;
        status::Get(&st);
        return st;
    }
    TempDir m_tmp;
    std::string m_dir, m_rate, m_download, m_package, m_psResult, m_log;
    StatusMemory m_memory;
    StatusFiles m_files{};
};

struct MergeCase {
    const char *pszName;
    bool bTransfer;
    const char *pszRecord; // download status file; null: absent
    unsigned int uiPercent;
    const char *pszShown;  // rate file afterwards
    int iError;
    int iProgress;
    bool bFailed;          // package and download status file removed, failure reported
    const char *pszReport;
};

// With a transfer, the shown value is the mean of its rate, capped at 100, and the given
// percentage, rounded down: 100 and 65 give 165 / 2 = 82, and an unreadable record gives 65 / 2 =
// 32. Stat 0 and 1 are merged this way; 2, 4 or an absent file publish the failure value 101
// instead.
const MergeCase kMergeCases[] = {
    {"no transfer", false, nullptr, 65, "65", 0, 65, false, nullptr},
    {"no transfer, stale file ignored", false, "Stat:2,DownladRate:10", 65, "65", 0, 65, false,
     nullptr},
    {"transfer at 40 percent", true, "Stat:0,DownladRate:40", 0, "20", 0, 20, false, nullptr},
    {"transfer set up", true, "Stat:1,DownladRate:0", 0, "0", 0, 0, false, nullptr},
    {"finished transfer, install 65", true, "Stat:0,DownladRate:100", 65, "82", 0, 82, false,
     nullptr},
    {"finished transfer, 99 stays", true, "Stat:0,DownladRate:100", 99, "99", 0, 99, false,
     nullptr},
    {"finished transfer, 100 stays", true, "Stat:0,DownladRate:100", 100, "100", 0, 100, false,
     nullptr},
    {"garbled record reads as 0", true, "garbage", 65, "32", 0, 32, false, nullptr},
    {"rate above 100 counts as 100", true, "Stat:0,DownladRate:250", 65, "82", 0, 82, false,
     nullptr},
    {"too small transfer", true, "Stat:2,DownladRate:100", 65, "101", -1, 0, true,
     "Download failed err is[2]\n"},
    {"failed transfer", true, "Stat:4,DownladRate:30", 65, "101", -1, 0, true,
     "Download failed err is[4]\n"},
    {"vanished status file", true, nullptr, 65, "101", -1, 0, true,
     "Download failed err is[4]\n"},
};

} // namespace

TEST_F(StatusTest, SetRateMergesWithTheTransfer)
{
    for (const MergeCase &c : kMergeCases) {
        SCOPED_TRACE(c.pszName);
        status::Reset();
        if (c.bTransfer) {
            StartTransfer();
        }
        WriteFile(m_package, "package");
        // The last case may have left a record, and a null pszRecord needs the file to be absent.
        std::filesystem::remove(m_download);
        if (c.pszRecord != nullptr) {
            WriteFile(m_download, c.pszRecord);
        }
        // Cleared for each case, so a report from an earlier one cannot decide the search below.
        WriteFile(m_log, "");

        UPDATE_SetRateAt(&m_files, c.uiPercent);

        EXPECT_EQ(ReadOrMissing(m_rate), c.pszShown);
        // On failure the two outputs differ: the rate file shows 101, while the stored progress is
        // 0 and the error is -1.
        UpdateStatus st = Status();
        EXPECT_EQ(st.Error, c.iError);
        EXPECT_EQ(st.Progress, c.iProgress);
        EXPECT_EQ(st.Done, 0);
        EXPECT_EQ(Exists(m_package), !c.bFailed);
        EXPECT_EQ(Exists(m_download), c.pszRecord != nullptr && !c.bFailed);
        std::string log = ReadOrMissing(m_log);
        if (c.pszReport != nullptr) {
            EXPECT_NE(log.find(c.pszReport), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("Download failed"), std::string::npos) << log;
        }
    }
}

TEST_F(StatusTest, FailureValueIsNeverMerged)
{
    StartTransfer();
    WriteFile(m_download, "Stat:2,DownladRate:100");
    WriteFile(m_package, "package");
    // Merging would give (100 + 101) / 2 = 100, and the failure would look like a finished run.
    UPDATE_SetRateAt(&m_files, RATE_FAILED);
    EXPECT_EQ(ReadOrMissing(m_rate), "101");
    EXPECT_EQ(Status().Error, -1);
    // No merge, so the failed transfer was not seen and nothing was removed.
    EXPECT_TRUE(Exists(m_package));
    EXPECT_TRUE(Exists(m_download));
    EXPECT_EQ(ReadOrMissing(m_log).find("Download failed"), std::string::npos);
}

TEST_F(StatusTest, SetStatusKeepsProgressWhenAnErrorIsStored)
{
    UPDATE_SetStatus(0, 50, 1);
    // With a nonzero error just the error is stored: 70 and 0 are ignored, so 50 and 1 remain.
    UPDATE_SetStatus(-3, 70, 0);
    UpdateStatus st = Status();
    EXPECT_EQ(st.Error, -3);
    EXPECT_EQ(st.Progress, 50);
    EXPECT_EQ(st.Done, 1);
    // A publication clears the done flag and never resets the error.
    UPDATE_SetRateAt(&m_files, 60);
    st = Status();
    EXPECT_EQ(st.Error, -3);
    EXPECT_EQ(st.Progress, 60);
    EXPECT_EQ(st.Done, 0);
    // The first failure stays the run's result: a later report does not
    // change what the watchdog ends the run with.
    UPDATE_ReportErrorAt(&m_files, 4);
    EXPECT_EQ(Status().Error, -3);
}

TEST_F(StatusTest, ReportErrorPublishesFailure)
{
    // An error of 0 means none, so a reported code of 0 is stored as -1 to stay visible as a
    // failure.
    struct {
        int iCode;
        int iError;
    } const cases[] = {{-4, -4}, {0, -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.iCode);
        status::Reset();
        UPDATE_SetStatus(0, 50, 1);
        UPDATE_ReportErrorAt(&m_files, c.iCode);
        EXPECT_EQ(ReadOrMissing(m_rate), "101");
        UpdateStatus st = Status();
        EXPECT_EQ(st.Error, c.iError);
        if (c.iCode == 0) {
            EXPECT_EQ(st.Progress, 0);
            EXPECT_EQ(st.Done, 0);
        }
    }
}

TEST_F(StatusTest, FileFormatsAndModes)
{
    mode_t old = umask(0);

    UPDATE_SetRateAt(&m_files, 100);
    UPDATE_SetRateAt(&m_files, 5);
    EXPECT_EQ(ReadOrMissing(m_rate), "5"); // replaced whole, no newline
    EXPECT_EQ(Mode(m_rate), 0644u);

    DownloadState &st = g_stDownloadState;
    st.TotalBytes = 5000;
    st.DoneBytes = 3000;
    st.Stat = DOWNLOAD_STAT_RUNNING;
    st.DownladRate = 60;
    ASSERT_TRUE(text::Copy(st.LocalPath, sizeof(st.LocalPath), "/tmp/Program.bin"));
    ASSERT_TRUE(text::Copy(st.OtaParam, sizeof(st.OtaParam), "eyJhIjoxfQ=="));
    StartTransfer();
    ASSERT_EQ(UPDATE_InitDownloadStatAt(&m_files, &st), 0);
    EXPECT_EQ(st.TotalBytes, 0);
    EXPECT_EQ(st.DoneBytes, 0);
    EXPECT_EQ(st.Stat, static_cast<uint32_t>(DOWNLOAD_STAT_SET_UP));
    EXPECT_EQ(st.DownladRate, 0u);
    EXPECT_STREQ(st.DownloadUrl, "");
    EXPECT_STREQ(st.LocalPath, "");
    EXPECT_STREQ(st.OtaParam, "eyJhIjoxfQ==");
    EXPECT_EQ(ReadOrMissing(m_download), "Stat:1,DownladRate:0");
    EXPECT_EQ(Mode(m_download), 0644u);

    // A longer record followed by a shorter one leaves only the second.
    StartTransfer();
    status::StoreDownloadProgress(1000, 1000, 100);
    ASSERT_EQ(UPDATE_WriteDownloadStatAt(&m_files), 0);
    EXPECT_EQ(ReadOrMissing(m_download), "Stat:0,DownladRate:100");
    EXPECT_EQ(ReadOrMissing(m_rate), "50"); // the write publishes half the transfer
    status::SetDownloadStat(DOWNLOAD_STAT_SET_UP);
    g_stDownloadState.DownladRate = 0;
    ASSERT_EQ(UPDATE_WriteDownloadStatAt(&m_files), 0);
    EXPECT_EQ(ReadOrMissing(m_download), "Stat:1,DownladRate:0");
    EXPECT_EQ(Status().Progress, 0);

    // The writer creates the file itself with the same mode.
    std::filesystem::remove(m_download);
    status::StoreDownloadProgress(1000, 400, 40);
    g_stDownloadState.DownloadUrl[0] = '\0';
    ASSERT_EQ(UPDATE_WriteDownloadStatAt(&m_files), 0);
    EXPECT_EQ(ReadOrMissing(m_download), "Stat:0,DownladRate:40");
    EXPECT_EQ(Mode(m_download), 0644u);

    umask(old);
}

// A reader that holds a lock on the record it opened reads it whole, and
// never holds up the writer (anyone may lock a file they can read): the
// record is replaced by a new file.
TEST_F(StatusTest, ReaderHoldingTheFileLockNeverHoldsTheWriter)
{
    WriteFile(m_download, "Stat:0,DownladRate:40");
    int fdReader = open(m_download.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fdReader, 0);
    ASSERT_EQ(flock(fdReader, LOCK_EX), 0);

    status::StoreDownloadProgress(1000, 900, 90);
    EXPECT_EQ(UPDATE_WriteDownloadStatAt(&m_files), 0);
    EXPECT_EQ(ReadOrMissing(m_download), "Stat:0,DownladRate:90");
    char szOld[64] = {};
    EXPECT_EQ(read(fdReader, szOld, sizeof(szOld) - 1), 21);
    EXPECT_STREQ(szOld, "Stat:0,DownladRate:40");
    close(fdReader);
}

// Whatever a user puts at the status files' names before the run (a link to
// a flash device or the version file, a fifo) is neither written through
// nor waited for, and reading the download record never opens through it.
TEST_F(StatusTest, PlantedNamesAreReplacedNotUsed)
{
    const std::string victim = m_dir + "/victim";
    WriteFile(victim, "PUB:1\n");
    for (const std::string *pName : {&m_rate, &m_download}) {
        for (int iLink = 0; iLink < 2; ++iLink) {
            SCOPED_TRACE(*pName + (iLink ? " link" : " fifo"));
            std::filesystem::remove(*pName);
            ASSERT_EQ(iLink ? symlink(victim.c_str(), pName->c_str()) : mkfifo(pName->c_str(), 0666),
                      0);
            if (pName == &m_download) {
                // Not this run's record: the transfer counts as failed.
                StartTransfer();
                UPDATE_SetRateAt(&m_files, 30);
                EXPECT_EQ(Status().Error, -1);
                status::Reset();
                std::filesystem::remove(*pName);
                ASSERT_EQ(iLink ? symlink(victim.c_str(), pName->c_str())
                                : mkfifo(pName->c_str(), 0666),
                          0);
                DownloadState st{};
                ASSERT_EQ(UPDATE_InitDownloadStatAt(&m_files, &st), 0);
            } else {
                UPDATE_SetRateAt(&m_files, 30);
            }
            EXPECT_EQ(ReadOrMissing(victim), "PUB:1\n");
            struct stat st;
            ASSERT_EQ(lstat(pName->c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
        }
    }
}

// A value published again is not written again while the name still leads
// to the file this run left there; once that file is gone or another stands
// in its place (a copy of the same size, say), the value is written anew.
TEST_F(StatusTest, RepeatedValueIsWrittenAgainOnlyWhereItsFileIsGone)
{
    struct stat stFirst;
    UPDATE_SetRateAt(&m_files, 40);
    ASSERT_EQ(lstat(m_rate.c_str(), &stFirst), 0);
    UPDATE_SetRateAt(&m_files, 40);
    struct stat stAgain;
    ASSERT_EQ(lstat(m_rate.c_str(), &stAgain), 0);
    EXPECT_EQ(stAgain.st_ino, stFirst.st_ino);

    const struct {
        const char *pszName;
        std::function<void()> fnChange;
    } astCases[] = {
        {"removed", [&] { std::filesystem::remove(m_rate); }},
        {"replaced", [&] {
             WriteFile(m_dir + "/other", "77");
             std::filesystem::rename(m_dir + "/other", m_rate);
         }},
    };
    for (const auto &c : astCases) {
        SCOPED_TRACE(c.pszName);
        c.fnChange();
        UPDATE_SetRateAt(&m_files, 40);
        EXPECT_EQ(ReadOrMissing(m_rate), "40");
    }
    ASSERT_EQ(status::WriteDownloadRecordAt(&m_files, DOWNLOAD_STAT_RUNNING, 5), 0);
    std::filesystem::remove(m_download);
    ASSERT_EQ(status::WriteDownloadRecordAt(&m_files, DOWNLOAD_STAT_RUNNING, 5), 0);
    EXPECT_EQ(ReadOrMissing(m_download), "Stat:0,DownladRate:5");
}

// A second stage never shows 100: its first stage does, when the whole
// request is done.
TEST_F(StatusTest, SecondStageLeavesTheFinalValueToItsFirstStage)
{
    m_memory.bSecondStage = true;
    UPDATE_SetRateAt(&m_files, 99);
    UPDATE_SetRateAt(&m_files, 100);
    m_memory.bSecondStage = false;
    EXPECT_EQ(ReadOrMissing(m_rate), "99");
    EXPECT_EQ(Status().Progress, 100);
    UPDATE_SetRateAt(&m_files, 100);
    EXPECT_EQ(ReadOrMissing(m_rate), "100");
}

TEST_F(StatusTest, UnopenableFiles)
{
    std::string missingDir = m_dir + "/none";
    std::string rate = missingDir + "/update_rate.log";
    std::string download = missingDir + "/download_stat.log";
    StatusFiles files = m_files;
    files.pszRateFile = rate.c_str();
    files.pszDownloadFile = download.c_str();

    // The rate file's failure is logged only, and the status still moves.
    testing::internal::CaptureStdout();
    UPDATE_SetRateAt(&files, 40);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(Status().Progress, 40);
    EXPECT_NE(ReadOrMissing(m_log).find("failed to open " + rate + " fd -1 \n"), std::string::npos);

    DownloadState st{};
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_InitDownloadStatAt(&files, &st), -1);
    EXPECT_EQ(UPDATE_WriteDownloadStatAt(&files), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "failed to openfailed to open");
}

TEST_F(StatusTest, CleanUpsRemoveTheirFilesOnly)
{
    // Names that must reach rm as single words.
    std::string sub = m_dir + "/it's here";
    std::filesystem::create_directory(sub);
    std::string package = sub + "/Program bin";
    // Stands where the package name would end if cut at its last blank, so a clean-up that cut it
    // there would remove this file.
    std::string decoy = sub + "/Program";
    StatusFiles files = m_files;
    files.pszPackageFile = package.c_str();
    for (const std::string &p : {package, decoy, m_psResult, m_rate, m_download}) {
        WriteFile(p, "x");
    }

    // This clean-up takes the package and psResult, the next one the rate file as well, and the
    // download status file stays until the last.
    UPDATE_RemoveTmpFilesAt(&files);
    EXPECT_FALSE(Exists(package));
    EXPECT_FALSE(Exists(m_psResult));
    EXPECT_TRUE(Exists(decoy));
    EXPECT_TRUE(Exists(m_rate));
    EXPECT_TRUE(Exists(m_download));

    WriteFile(package, "x");
    WriteFile(m_psResult, "x");
    UPDATE_RemoveRunFilesAt(&files);
    EXPECT_FALSE(Exists(package));
    EXPECT_FALSE(Exists(m_psResult));
    EXPECT_FALSE(Exists(m_rate));
    EXPECT_TRUE(Exists(decoy));
    EXPECT_TRUE(Exists(m_download));

    status::RemoveDownloadFilesAt(&files);
    EXPECT_FALSE(Exists(m_download));
    EXPECT_TRUE(Exists(decoy));
}
