#include "base/failure.h"

#include <cstdarg>
#include <cstring>

#include "base/text.h"

int failure::FailOnV(Failure *pstFailure, int iCode, const char *pszDevice, const char *pszFmt,
                     va_list ap)
{
    if (pstFailure == nullptr || failure::Failed(*pstFailure) || iCode == 0) {
        return iCode;
    }
    pstFailure->iCode = iCode;
    // A reason cut at the record's size still says what failed.
    (void)text::FormatV(pstFailure->szText, sizeof(pstFailure->szText), pszFmt, ap);
    const size_t ulLen = strlen(pstFailure->szText);
    if (ulLen != 0 && pstFailure->szText[ulLen - 1] == '\n') {
        pstFailure->szText[ulLen - 1] = '\0';
    }
    (void)text::Copy(pstFailure->szDevice, sizeof(pstFailure->szDevice), pszDevice);
    return iCode;
}

int failure::Fail(Failure *pstFailure, int iCode, const char *pszFmt, ...)
{
    va_list ap;
    va_start(ap, pszFmt);
    (void)failure::FailOnV(pstFailure, iCode, nullptr, pszFmt, ap);
    va_end(ap);
    return iCode;
}

int failure::FailOn(Failure *pstFailure, int iCode, const char *pszDevice, const char *pszFmt, ...)
{
    va_list ap;
    va_start(ap, pszFmt);
    (void)failure::FailOnV(pstFailure, iCode, pszDevice, pszFmt, ap);
    va_end(ap);
    return iCode;
}

void failure::Gather(Failure *pstFirst, const Failure &stNext)
{
    if (pstFirst != nullptr && !failure::Failed(*pstFirst)) {
        *pstFirst = stNext;
    }
}

int failure::GatherCode(Failure *pstFirst, int iCode, const char *pszDevice)
{
    return failure::FailOn(pstFirst, iCode, pszDevice, "%s", "");
}
