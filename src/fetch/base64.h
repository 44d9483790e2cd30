#pragma once

#include <cstddef>

// Base64 text (the standard alphabet, '=' padding) as the OTA server's
// request parameters come on the command line.

// Decodes pszText into pucOut. Returns the number of bytes written, or -1
// when the text is not base64 (a length that is not a multiple of four, a
// character outside the alphabet, padding anywhere but at the very end) or
// its bytes would not fit ulCap. Nothing is written after the decoded bytes;
// callers that need a terminated body zero the buffer first.
[[nodiscard]] int FUNC_Base64Decode(const char *pszText, unsigned char *pucOut, size_t ulCap);
