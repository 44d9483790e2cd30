#define REPORT_MODULE "ver_cmp"

#include "version/ver_cmp.h"

#include <cstring>

#include "base/report.h"

namespace {

// Reads one position of the version text; a position past its end reads as
// a terminator, so a short version parses into shorter fields instead of
// reading beyond the text.
class VersionText {
public:
    explicit VersionText(const char *pszText) : m_psz(pszText), m_ulLen(strnlen(pszText, kMaxPos))
    {
    }
    char at(size_t ulPos) const { return ulPos < m_ulLen ? m_psz[ulPos] : '\0'; }

    // Copies ulCount characters from ulFrom into pszField (positions counted
    // from 0 in the field).
    void copy(size_t ulFrom, char *pszField, size_t ulCount) const
    {
        for (size_t i = 0; i < ulCount; ++i) {
            pszField[i] = at(ulFrom + i);
        }
    }

private:
    // The longest shape, base P L C, reads up to position 16.
    static constexpr size_t kMaxPos = 17;
    const char *m_psz;
    size_t m_ulLen;
};

// Grade digit of a release letter; 0 when the letter is none of the eight.
char GradeDigit(char cLetter)
{
    switch (cLetter) {
    case 'D':
        return '0';
    case 'A':
        return '1';
    case 'T':
        return '2';
    case 'C':
        return '3';
    case 'B':
    case 'R':
        return '4';
    case 'E':
    case 'F':
        return '5';
    default:
        return '\0';
    }
}

// Field offsets (counted from 0) of the parts of Type and Value.
enum {
    TYPE_LINE = 0,  // 2 characters
    TYPE_CCODE = 2, // 3 characters
    VALUE_GRADE = 0,
    VALUE_MAIN = 1,  // 2 characters
    VALUE_P = 3,     // 2 characters
    VALUE_L = 5,     // 2 characters
    VALUE_CNUM = 7,  // 2 characters
};

// A C section at ulAt: three characters of code, two of number.
void TakeCSection(const VersionText &text, size_t ulAt, char *pszValue, char *pszType)
{
    text.copy(ulAt + 1, pszType + TYPE_CCODE, 3);
    text.copy(ulAt + 4, pszValue + VALUE_CNUM, 2);
}

// What may follow an L section: the end or a C section, which does not set
// the flag C.
int AfterLSection(const VersionText &text, size_t ulAt, char *pszValue, char *pszType)
{
    char c = text.at(ulAt);
    if (c == '\0') {
        return 1;
    }
    if (c == 'C') {
        TakeCSection(text, ulAt, pszValue, pszType);
        return 1;
    }
    return 0;
}

bool EndsInT(const char *pszText)
{
    size_t ulLen = strlen(pszText);
    return ulLen > 0 && pszText[ulLen - 1] == 'T';
}

} // namespace

int VER_ParseVersion(const char *pszVersion, char (&szValue)[VER_VALUE_SIZE],
                     char (&szType)[VER_TYPE_SIZE], int *piC)
{
    memcpy(szValue, "000000000", VER_VALUE_SIZE);
    memcpy(szType, "00000", VER_TYPE_SIZE);
    if (pszVersion == nullptr) {
        return 0;
    }
    const VersionText text(pszVersion);

    char cGrade = GradeDigit(text.at(0));
    if (cGrade == '\0') {
        return 0;
    }
    szValue[VALUE_GRADE] = cGrade;
    text.copy(1, szType + TYPE_LINE, 2);
    text.copy(3, szValue + VALUE_MAIN, 2);

    switch (text.at(5)) {
    case '\0':
        return 1;
    case 'C':
        TakeCSection(text, 5, szValue, szType);
        if (piC != nullptr) {
            *piC = 1;
        }
        return 1;
    case 'P':
        text.copy(6, szValue + VALUE_P, 2);
        switch (text.at(8)) {
        case '\0':
            return 1;
        case 'C':
            TakeCSection(text, 8, szValue, szType);
            if (piC != nullptr) {
                *piC = 1;
            }
            return 1;
        case 'L':
            text.copy(9, szValue + VALUE_L, 2);
            return AfterLSection(text, 11, szValue, szType);
        default:
            return 0;
        }
    case 'L':
        text.copy(6, szValue + VALUE_L, 2);
        return AfterLSection(text, 8, szValue, szType);
    default:
        return 0;
    }
}

int VER_CompareKeys(const char *pszImgType, const char *pszBoardType, const char *pszImgValue,
                    const char *pszBoardValue, size_t ulTypeWidth, size_t ulValueWidth)
{
    if (strncmp(pszImgType, pszBoardType, ulTypeWidth) != 0) {
        return -1;
    }
    int iCmp = strncmp(pszImgValue, pszBoardValue, ulValueWidth);
    if (iCmp < 0) {
        return -1;
    }
    return iCmp > 0 ? 1 : 0;
}

int VER_CompareVersion(const char *pszImgVersion, const char *pszBoardVersion)
{
    if (pszImgVersion == nullptr || pszBoardVersion == nullptr) {
        return -1;
    }
    // A test build is always taken, in either direction.
    if (EndsInT(pszImgVersion) || EndsInT(pszBoardVersion)) {
        return 1;
    }

    char szImgValue[VER_VALUE_SIZE];
    char szImgType[VER_TYPE_SIZE];
    int iImgC = 0;
    if (VER_ParseVersion(pszImgVersion, szImgValue, szImgType, &iImgC) == 0) {
        UPDATE_REPORT("Invalid img version %s\n", pszImgVersion);
        return 0;
    }
    char szBoardValue[VER_VALUE_SIZE];
    char szBoardType[VER_TYPE_SIZE];
    int iBoardC = 0;
    if (VER_ParseVersion(pszBoardVersion, szBoardValue, szBoardType, &iBoardC) == 0) {
        UPDATE_REPORT("Invalid board version %s\n", pszBoardVersion);
        return 0;
    }
    UPDATE_REPORT("Image version %s (Type %s, Value %s, C %d), Board version %s (Type %s, Value "
                  "%s, C %d)\n",
                  pszImgVersion, szImgType, szImgValue, iImgC, pszBoardVersion, szBoardType,
                  szBoardValue, iBoardC);

    // Boards below 4.16 (grade, main and P number) know no C codes, and an
    // image without a C section cannot be ranked against a board's C code:
    // then only the line code and the numbers up to L count.
    size_t ulTypeWidth = 5;
    size_t ulValueWidth = 9;
    if (strcmp("41600", szBoardValue) > 0 || (iImgC != iBoardC && iBoardC == 1)) {
        ulTypeWidth = 2;
        ulValueWidth = 7;
    }
    return VER_CompareKeys(szImgType, szBoardType, szImgValue, szBoardValue, ulTypeWidth,
                           ulValueWidth);
}
