#pragma once

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "base/failure.h"

// Messages and the update log. Every report goes as a stamped record to the
// update log (while it is open) and as bare text to the console, or to one
// of the two.

enum ReportSink {
    REPORT_BOTH = 0,
    REPORT_LOG_ONLY = 1,
    REPORT_CONSOLE_ONLY = 2,
};

#define UPDATE_LOG_PATH "/var/log/update.log"

// The refusal of an input that does not fit where it must go: what it is
// and how many characters fit.
#define REPORT_TOO_LONG_FMT "%s too long: at most %u characters\n"

// The one reporting operation. iHasArgs tells whether the format is followed
// by arguments: a message without arguments that ends in a newline goes to
// the console with puts of its text less that newline; every other message
// with printf. The UPDATE_REPORT macros fill it in; call those instead.
void FUNC_Report(int iSink, const char *pszModule, int iLine, int iHasArgs, const char *pszFmt,
                 ...) __attribute__((format(printf, 5, 6)));
void FUNC_ReportV(int iSink, const char *pszModule, int iLine, int iHasArgs, const char *pszFmt,
                  va_list ap) __attribute__((format(printf, 5, 0)));

namespace report {

// Opens the update log in mode "a+" (closing a handle still open first). On
// failure the console shows "Open log file %s failed\n" and reports go on to
// the console only. Returns 0 when the log is open.
int OpenLog(const char *pszPath);
// Closes the update log; later reports reach the console only.
void CloseLog(void);
int LogIsOpen(void);

// Writes one record "%s %s[%s %d]" + message for the given broken-down time
// to fp, then flushes it. Exposed so that the record format can be checked
// with a fixed clock.
void WriteLogRecord(FILE *fp, const struct tm *pstTime, const char *pszModule, int iLine,
                    const char *pszFmt, va_list ap) __attribute__((format(printf, 5, 0)));

// Writes the console text of a message to fp with the puts/printf rule.
void WriteConsoleText(FILE *fp, int iHasArgs, const char *pszFmt, va_list ap)
    __attribute__((format(printf, 3, 0)));

// The reporting operation of a failure: FUNC_Report to both sinks, then
// failure::FailOn with the same message. The UPDATE_REPORT_FAILURE macros
// fill it in; call those instead.
int Fail(Failure *pstFailure, int iCode, const char *pszDevice, const char *pszModule, int iLine,
         int iHasArgs, const char *pszFmt, ...) __attribute__((format(printf, 7, 8)));

} // namespace report

// Source module named in the records; a source file that reports for another
// module defines REPORT_MODULE before including this header.
#ifndef REPORT_MODULE
#define REPORT_MODULE "update"
#endif

#define REPORT_ARGC_(_0, _1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, N, ...) N
#define REPORT_HAS_ARGS_(...) REPORT_ARGC_(__VA_ARGS__, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0)

#define UPDATE_REPORT_TO(sink, ...) \
    FUNC_Report((sink), REPORT_MODULE, __LINE__, REPORT_HAS_ARGS_(__VA_ARGS__), __VA_ARGS__)
// Both sinks: the default for every report.
#define UPDATE_REPORT(...) UPDATE_REPORT_TO(REPORT_BOTH, __VA_ARGS__)
#define UPDATE_REPORT_LOG(...) UPDATE_REPORT_TO(REPORT_LOG_ONLY, __VA_ARGS__)
#define UPDATE_REPORT_CONSOLE(...) UPDATE_REPORT_TO(REPORT_CONSOLE_ONLY, __VA_ARGS__)

// Reports a failure where it happens, as UPDATE_REPORT does, and records it
// in pstFailure with the same text (less its closing newline) and the
// partition or device pszDevice (null: none): the reason is written once,
// and its arguments are taken once, for the console, the log and the
// result alike. Gives iCode.
#define UPDATE_REPORT_FAILURE_ON(pstFailure, iCode, pszDevice, ...)                         \
    report::Fail((pstFailure), (iCode), (pszDevice), REPORT_MODULE, __LINE__,              \
                 REPORT_HAS_ARGS_(__VA_ARGS__), __VA_ARGS__)
#define UPDATE_REPORT_FAILURE(pstFailure, iCode, ...) \
    UPDATE_REPORT_FAILURE_ON(pstFailure, iCode, nullptr, __VA_ARGS__)
