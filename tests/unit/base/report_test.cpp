#include "base/report.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "support/stdout_capture.h"
#include "support/temp_dir.h"

namespace {

// GCC takes the format attribute on a declaration but not on a definition, hence the separate
// prototype. It has the compiler check the variadic arguments, which start at parameter 5, against
// the format in parameter 4.
std::string RecordFor(const struct tm &stTime, const char *pszModule, int iLine,
                      const char *pszFmt, ...) __attribute__((format(printf, 4, 5)));

// Writes one record for a fixed clock into a memory stream and returns it.
std::string RecordFor(const struct tm &stTime, const char *pszModule, int iLine,
                      const char *pszFmt, ...)
{
    char *pszBuf = nullptr;
    size_t size = 0;
    FILE *fp = open_memstream(&pszBuf, &size);
    va_list ap;
    va_start(ap, pszFmt);
    report::WriteLogRecord(fp, &stTime, pszModule, iLine, pszFmt, ap);
    va_end(ap);
    // pszBuf and size are up to date only after a flush or close, so they are read below this
    // line. The buffer is allocated by open_memstream and must be freed by the caller.
    fclose(fp);
    std::string text(pszBuf, size);
    free(pszBuf);
    return text;
}

// struct tm counts years from 1900 and months from 0, so 2026-01-05 is stored as tm_year 126 and
// tm_mon 0.
struct tm FixedTime(int year, int mon, int mday, int hour, int min, int sec)
{
    struct tm stTime = {};
    stTime.tm_year = year - 1900;
    stTime.tm_mon = mon - 1;
    stTime.tm_mday = mday;
    stTime.tm_hour = hour;
    stTime.tm_min = min;
    stTime.tm_sec = sec;
    return stTime;
}

// Every record of the log is "date time[module line]message".
const std::regex kRecord(R"((\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})\[update (\d+)\])");

} // namespace

TEST(LogRecord, StampsDateTimeModuleAndLineBeforeTheMessage)
{
    struct Case {
        struct tm stTime;
        const char *pszModule;
        int iLine;
        std::string expected;
    };
    // The one-digit fields show the zero padding, and year 999 shows that it reaches four digits;
    // the line number is not padded.
    const Case aCases[] = {
        {FixedTime(2026, 1, 5, 7, 3, 9), "update", 42, "2026-01-05 07:03:09[update 42]done!\n"},
        {FixedTime(2026, 12, 31, 23, 59, 58), "update_comm", 7,
         "2026-12-31 23:59:58[update_comm 7]done!\n"},
        {FixedTime(999, 2, 1, 0, 0, 0), "ver_cmp", 1234, "0999-02-01 00:00:00[ver_cmp 1234]done!\n"},
    };
    for (const Case &c : aCases) {
        EXPECT_EQ(RecordFor(c.stTime, c.pszModule, c.iLine, "done!\n"), c.expected);
    }

    struct tm stTime = FixedTime(2026, 1, 5, 7, 3, 9);
    std::string record = RecordFor(stTime, "update", 9, "err:%d!\n", -4);
    EXPECT_EQ(record.substr(0, 20), "2026-01-05 07:03:09[");
    EXPECT_EQ(record, "2026-01-05 07:03:09[update 9]err:-4!\n");
    // A message without a final newline leaves the line open, as it stands.
    EXPECT_EQ(RecordFor(stTime, "update", 3, "failed to open"),
              "2026-01-05 07:03:09[update 3]failed to open");
    // A message longer than the record buffer is written whole, not cut.
    std::string longText(6000, 'x');
    EXPECT_EQ(RecordFor(stTime, "update", 3, "%s\n", longText.c_str()),
              "2026-01-05 07:03:09[update 3]" + longText + "\n");
}

TEST(Report, ConsoleUsesPutsWithoutArgumentsAndPrintfOtherwise)
{
    StdoutCapture capture;
    // No arguments, final newline: puts of the text, so "%%" stays as written.
    UPDATE_REPORT_CONSOLE("100%%\n");
    // With arguments: printf of the format.
    UPDATE_REPORT_CONSOLE("100%% %s\n", "done");
    // No final newline: printf, and the next text follows on the same line.
    UPDATE_REPORT_CONSOLE("Update success. System reboot now...");
    UPDATE_REPORT_CONSOLE("failed to open");
    UPDATE_REPORT_CONSOLE("\n");
    // Both newlines must come out. puts adds one itself, so just the last one may be dropped from
    // the text.
    UPDATE_REPORT_CONSOLE("update software of device.\n\n");
    std::string out = capture.Finish();
    EXPECT_EQ(out, "100%%\n"
                   "100% done\n"
                   "Update success. System reboot now...failed to open\n"
                   "update software of device.\n\n");
}

TEST(Report, SinksBeforeWhileAndAfterTheLogIsOpen)
{
    TempDir dir;
    std::string path = dir.File("update.log");

    StdoutCapture capture;
    UPDATE_REPORT("before open\n");
    int iOpen = report::OpenLog(path.c_str());
    UPDATE_REPORT("both %d\n", 1);
    UPDATE_REPORT_LOG("log only\n");
    UPDATE_REPORT_CONSOLE("console only\n");
    // Without a newline the next report continues this console line, giving "failed to writenext".
    // In the log the next report still starts a record with its own stamp, on the same line.
    UPDATE_REPORT("failed to write");
    UPDATE_REPORT("next\n");
    report::CloseLog();
    UPDATE_REPORT("after close\n");
    std::string out = capture.Finish();

    ASSERT_EQ(iOpen, 0);
    EXPECT_EQ(out, "before open\nboth 1\nconsole only\nfailed to writenext\nafter close\n");

    std::string log = TempDir::Read(path);
    // The same records with the stamps taken out.
    std::string bare = std::regex_replace(log, kRecord, "|");
    EXPECT_EQ(bare, "|both 1\n|log only\n|failed to write|next\n");
    EXPECT_EQ(log.find("before open"), std::string::npos);
    EXPECT_EQ(log.find("console only"), std::string::npos);
    EXPECT_EQ(log.find("after close"), std::string::npos);

    // A second open appends to the same file.
    StdoutCapture again;
    ASSERT_EQ(report::OpenLog(path.c_str()), 0);
    UPDATE_REPORT_LOG("second run\n");
    report::CloseLog();
    (void)again.Finish();
    EXPECT_EQ(std::regex_replace(TempDir::Read(path), kRecord, "|"),
              bare + "|second run\n");
}

TEST(Report, RecordCarriesTheLineOfTheReport)
{
    TempDir dir;
    std::string path = dir.File("update.log");
    StdoutCapture capture;
    ASSERT_EQ(report::OpenLog(path.c_str()), 0);
    // The macro call must stay on the line directly below this one, or the expected number is off.
    const int iLine = __LINE__ + 1;
    UPDATE_REPORT_LOG("here\n");
    report::CloseLog();
    (void)capture.Finish();

    std::string log = TempDir::Read(path);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, kRecord));
    EXPECT_EQ(m.position(0), 0);
    // Groups 1 to 6 of kRecord are the date and time; group 7 is the line number.
    EXPECT_EQ(std::stoi(m[7].str()), iLine);
    EXPECT_EQ(m.suffix().str(), "here\n");
}

// A failure is reported as any message and recorded with the same text, its
// arguments taken once; the record keeps the first.
TEST(Report, FailureIsReportedAndRecordedOnce)
{
    TempDir dir;
    std::string path = dir.File("update.log");
    StdoutCapture capture;
    ASSERT_EQ(report::OpenLog(path.c_str()), 0);
    Failure stFailure = {};
    int iCalls = 0;
    auto next = [&iCalls] { return ++iCalls; };
    EXPECT_EQ(UPDATE_REPORT_FAILURE_ON(&stFailure, -4, "/dev/mtd5", "step %d failed.\n", next()),
              -4);
    EXPECT_EQ(UPDATE_REPORT_FAILURE(&stFailure, -1, "update check crc failed.\n"), -1);
    report::CloseLog();
    const std::string out = capture.Finish();

    EXPECT_EQ(iCalls, 1);
    EXPECT_EQ(out, "step 1 failed.\nupdate check crc failed.\n");
    EXPECT_EQ(std::regex_replace(TempDir::Read(path), kRecord, "|"),
              "|step 1 failed.\n|update check crc failed.\n");
    EXPECT_EQ(stFailure.iCode, -4);
    EXPECT_STREQ(stFailure.szText, "step 1 failed.");
    EXPECT_STREQ(stFailure.szDevice, "/dev/mtd5");
}

TEST(Report, UnwritableLogLocationLeavesTheConsoleWorking)
{
    TempDir dir;
    std::string regular = dir.Write("plain", "not a directory\n");
    const std::string aPaths[] = {
        regular + "/update.log",          // parent is a regular file
        dir.File("missing/log/update.log"), // parent does not exist
    };
    for (const std::string &path : aPaths) {
        StdoutCapture capture;
        int iOpen = report::OpenLog(path.c_str());
        // Read before CloseLog, so the 0 comes from the failed open itself.
        int iOpenAfter = report::LogIsOpen();
        UPDATE_REPORT("still %s\n", "here");
        UPDATE_REPORT("done!\n");
        report::CloseLog();
        std::string out = capture.Finish();
        EXPECT_EQ(iOpen, -1) << path;
        EXPECT_EQ(iOpenAfter, 0) << path;
        EXPECT_EQ(out, "Open log file " + path + " failed\nstill here\ndone!\n");
    }
}

TEST(Report, ReopenFailureDropsTheEarlierHandle)
{
    TempDir dir;
    std::string good = dir.File("update.log");
    StdoutCapture capture;
    ASSERT_EQ(report::OpenLog(good.c_str()), 0);
    UPDATE_REPORT_LOG("first\n");
    // The parent directory does not exist, so this open fails. The first log is given up all the
    // same, and "lost" does not reach it.
    EXPECT_EQ(report::OpenLog(dir.File("no/such/dir").c_str()), -1);
    UPDATE_REPORT_LOG("lost\n");
    report::CloseLog();
    (void)capture.Finish();
    EXPECT_EQ(std::regex_replace(TempDir::Read(good), kRecord, "|"), "|first\n");
}

// The main thread may close the log while the worker still reports: no
// report may touch the closed stream, and every record written stays whole.
TEST(Report, CloseWhileAnotherThreadReports)
{
    TempDir dir;
    std::string path = dir.File("update.log");
    ASSERT_EQ(report::OpenLog(path.c_str()), 0);
    std::atomic<int> count{0};
    std::thread worker([&] {
        for (int i = 0; i < 2000; ++i) {
            UPDATE_REPORT_LOG("worker %d\n", i);
            count.store(i + 1);
        }
    });
    // count is stored after a report returns, so at 200 that many records are written, which is
    // what the lower bound at the end rests on. The worker may already be further on.
    while (count.load() < 200) {
        std::this_thread::yield();
    }
    report::CloseLog();
    // The worker uses count by reference, so it must end before count goes out of scope.
    worker.join();

    std::istringstream lines(TempDir::Read(path));
    const std::regex whole(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\[update \d+\]worker (\d+))");
    std::string line;
    // Reports after the close are dropped, so the file must hold an unbroken run of numbers from
    // 0; a gap or a torn line fails the match or the comparison.
    int iExpected = 0;
    while (std::getline(lines, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
        EXPECT_EQ(std::stoi(m[1].str()), iExpected++);
    }
    EXPECT_GE(iExpected, 200);
}
