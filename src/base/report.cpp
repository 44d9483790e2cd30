#include "base/report.h"

#include <cstdlib>
#include <cstring>

#include "base/text.h"
#include "base/unique_fd.h"
#include <mutex>

namespace {

// The handle lock: serialises the check-and-write of a record with the close
// of the log, which the main thread may do while the worker still reports.
std::mutex g_logLock;
FILE *g_pLogFile = nullptr;

} // namespace

void report::WriteLogRecord(FILE *fp, const struct tm *pstTime, const char *pszModule, int iLine,
                            const char *pszFmt, va_list ap)
{
    char szDate[12];
    char szTime[12];
    // A struct tm out of its ranges would be cut here rather than overflow the
    // 12-byte buffers; the record is then written with what fitted.
    (void)text::Format(szDate, sizeof(szDate), "%.4d-%.2d-%.2d", pstTime->tm_year + 1900,
                       pstTime->tm_mon + 1, pstTime->tm_mday);
    (void)text::Format(szTime, sizeof(szTime), "%.2d:%.2d:%.2d", pstTime->tm_hour,
                       pstTime->tm_min, pstTime->tm_sec);

    // One fprintf per record keeps records of the two threads whole.
    char szHead[64];
    int n = snprintf(szHead, sizeof(szHead), "%s %s[%s %d]", szDate, szTime, pszModule, iLine);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(szHead)) {
        return;
    }
    char szRecord[4096];
    va_list copy;
    va_copy(copy, ap);
    int m = vsnprintf(szRecord, sizeof(szRecord), pszFmt, copy);
    va_end(copy);
    if (m < 0) {
        return;
    }
    if (static_cast<size_t>(m) < sizeof(szRecord)) {
        fprintf(fp, "%s%s", szHead, szRecord);
    } else {
        // Rare long message: format it whole on the heap.
        UniqueBuffer longRecord(static_cast<size_t>(m) + 1);
        if (!longRecord) {
            return;
        }
        va_copy(copy, ap);
        vsnprintf(longRecord.chars(), static_cast<size_t>(m) + 1, pszFmt, copy);
        va_end(copy);
        fprintf(fp, "%s%s", szHead, longRecord.chars());
    }
    fflush(fp);
}

void report::WriteConsoleText(FILE *fp, int iHasArgs, const char *pszFmt, va_list ap)
{
    size_t len = strlen(pszFmt);
    if (!iHasArgs && len > 0 && pszFmt[len - 1] == '\n') {
        // puts-style: the text without its newline, then exactly one newline.
        fwrite(pszFmt, 1, len - 1, fp);
        fputc('\n', fp);
        return;
    }
    vfprintf(fp, pszFmt, ap);
}

void FUNC_ReportV(int iSink, const char *pszModule, int iLine, int iHasArgs, const char *pszFmt,
                  va_list ap)
{
    if (iSink != REPORT_CONSOLE_ONLY) {
        std::lock_guard<std::mutex> guard(g_logLock);
        if (g_pLogFile != nullptr) {
            time_t now = time(nullptr);
            struct tm stNow;
            if (localtime_r(&now, &stNow) != nullptr) {
                va_list copy;
                va_copy(copy, ap);
                report::WriteLogRecord(g_pLogFile, &stNow, pszModule, iLine, pszFmt, copy);
                va_end(copy);
            }
        }
    }
    if (iSink != REPORT_LOG_ONLY) {
        va_list copy;
        va_copy(copy, ap);
        report::WriteConsoleText(stdout, iHasArgs, pszFmt, copy);
        va_end(copy);
        fflush(stdout);
    }
}

void FUNC_Report(int iSink, const char *pszModule, int iLine, int iHasArgs, const char *pszFmt,
                 ...)
{
    va_list ap;
    va_start(ap, pszFmt);
    FUNC_ReportV(iSink, pszModule, iLine, iHasArgs, pszFmt, ap);
    va_end(ap);
}

int report::Fail(Failure *pstFailure, int iCode, const char *pszDevice, const char *pszModule,
                 int iLine, int iHasArgs, const char *pszFmt, ...)
{
    va_list ap;
    va_start(ap, pszFmt);
    va_list apRecord;
    va_copy(apRecord, ap);
    FUNC_ReportV(REPORT_BOTH, pszModule, iLine, iHasArgs, pszFmt, ap);
    (void)failure::FailOnV(pstFailure, iCode, pszDevice, pszFmt, apRecord);
    va_end(apRecord);
    va_end(ap);
    return iCode;
}

int report::OpenLog(const char *pszPath)
{
    bool opened = false;
    {
        std::lock_guard<std::mutex> guard(g_logLock);
        if (g_pLogFile != nullptr) {
            fclose(g_pLogFile);
            g_pLogFile = nullptr;
        }
        // "e": the stream must not leak into the children the runners start.
        g_pLogFile = fopen(pszPath, "a+e");
        opened = g_pLogFile != nullptr;
    }
    if (!opened) {
        UPDATE_REPORT_CONSOLE("Open log file %s failed\n", pszPath);
        return -1;
    }
    return 0;
}

void report::CloseLog(void)
{
    std::lock_guard<std::mutex> guard(g_logLock);
    if (g_pLogFile != nullptr) {
        fclose(g_pLogFile);
        g_pLogFile = nullptr;
    }
}

int report::LogIsOpen(void)
{
    std::lock_guard<std::mutex> guard(g_logLock);
    return g_pLogFile != nullptr;
}
