#pragma once

#include <cstdarg>
#include <cstddef>

// Why a step failed, carried from where it failed to where it is reported
// and to the result the run ends with: the code, the reason in the words the
// report uses, and the partition or device it concerns. A record whose code
// is 0 holds no failure. The first failure a record takes is the one it
// keeps: the work that goes on after it (the other writes of a pass, the
// rest of a check) may fail too, but what failed first is the result.

enum {
    FAILURE_TEXT_SIZE = 256,  // the reason, at most 255 characters
    FAILURE_DEVICE_SIZE = 64, // the partition's device or name
};

struct Failure {
    int iCode;                         // 0: none; otherwise the run's result (RunResult)
    char szText[FAILURE_TEXT_SIZE];    // the reason; may be empty
    char szDevice[FAILURE_DEVICE_SIZE]; // what it concerns; may be empty
};

namespace failure {

inline bool Failed(const Failure &stFailure)
{
    return stFailure.iCode != 0;
}

// Records a failure with code iCode (not 0) and its reason, unless *pstFailure
// (which may be null: the caller does not ask why) already holds one. A
// reason longer than the record holds is kept cut; a closing newline is
// left out. Returns iCode, so that a step can end with
// return failure::Fail(...).
int Fail(Failure *pstFailure, int iCode, const char *pszFmt, ...)
    __attribute__((format(printf, 3, 4)));

// The same for a failure that concerns one partition or device.
int FailOn(Failure *pstFailure, int iCode, const char *pszDevice, const char *pszFmt, ...)
    __attribute__((format(printf, 4, 5)));

// The same with the reason's arguments in ap.
int FailOnV(Failure *pstFailure, int iCode, const char *pszDevice, const char *pszFmt, va_list ap)
    __attribute__((format(printf, 4, 0)));

// Keeps the first failure: stNext goes into *pstFirst (null: nobody asks)
// only when that holds none yet.
void Gather(Failure *pstFirst, const Failure &stNext);

// The same for a step that gives only its code (0: it did not fail), and
// the partition it concerns (null: none). Returns iCode.
int GatherCode(Failure *pstFirst, int iCode, const char *pszDevice = nullptr);

} // namespace failure
