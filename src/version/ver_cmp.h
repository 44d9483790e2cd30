#pragma once

#include <cstddef>

// The grammar of a public version and the rule that decides whether an
// image's version is newer than the board's own.
//
// A public version is read at fixed positions: a release letter (D A T C B
// R E F, graded 0 1 2 3 4 4 5 5), two characters of line code, two of main
// number, then nothing or one of the sections C (code of three, number of
// two), P (number of two, then nothing, C or L) and L (number of two, then
// nothing or C). It reduces to a Type (line code and C code), a Value (grade,
// main, P, L and C numbers) and a flag C.

enum {
    VER_VALUE_SIZE = 10, // nine characters and the terminator
    VER_TYPE_SIZE = 6,   // five characters and the terminator
};

// Parses pszVersion into Value ("000000000" with the parsed characters in
// place), Type ("00000" likewise) and C. Returns 1 when the version is
// valid, 0 when not. *piC is only ever set to 1 (a C section after the base
// or after a P section); the caller starts it at 0. A short text yields a
// shorter Type or Value: a missing character ends that text.
[[nodiscard]] int VER_ParseVersion(const char *pszVersion, char (&szValue)[VER_VALUE_SIZE],
                                   char (&szType)[VER_TYPE_SIZE], int *piC);

// -1 when the Types differ within ulTypeWidth; otherwise -1, 0 or 1 as the
// image Value is below, equal to or above the board Value within
// ulValueWidth (byte-wise, strncmp).
[[nodiscard]] int VER_CompareKeys(const char *pszImgType, const char *pszBoardType,
                                  const char *pszImgValue, const char *pszBoardValue,
                                  size_t ulTypeWidth, size_t ulValueWidth);

// Compares an image's public version with the board's: 1 when the image is
// newer (or either text ends in T), 0 when the same or when either is
// invalid, -1 when older, of another line code or when either is null.
[[nodiscard]] int VER_CompareVersion(const char *pszImgVersion, const char *pszBoardVersion);
