#pragma once

#include <cstddef>

// Manufacturing information merge: an OEM bundle's manufacturing information
// file is loaded into the device's persistent settings, so before that the
// device's own identity lines (serial numbers, MAC address) are put back in
// place of the bundle's, taken from the kernel's settings file.

#define UPDATE_NVRAM_PATH "/proc/nvram"

// Longest piece of a line handled at once (the merge works in 512-byte
// buffers); a longer line is handled as several pieces.
enum { MANUINFO_PIECE_MAX = 511 };

// Copies pszIn to pszOut line by line, each identity line replaced by the
// device's line for its key from the settings file pszNvram (/proc/nvram on
// the device). 0 when the merged file was written whole, -1 on failure
// (reported).
[[nodiscard]] int UPDATE_AdaptManuInfoAt(const char *pszNvram, const char *pszIn,
                                         const char *pszOut);

namespace oem {

// Which identity key a piece of a manufacturing information line carries:
// its key is the text up to the first ":" after any leading ":"; the key
// matches when it begins with DEVICE_SERIAL_NUMBER, MAC_ADDRESS or
// BOARD_SERIAL_NUMBER, tested in that order. Returns the identity key, or
// nullptr for a line that passes through unchanged.
const char *ManuInfoIdentityKey(const char *pszPiece);

// The device's line for pszKey: the first line of pszNvram that contains the
// key, with a line end, cut to cap-1 characters. Returns its length, 0 when
// the file cannot be read or holds no such line.
[[nodiscard]] size_t ReadNvramLine(const char *pszNvram, const char *pszKey,
                                   char *pszLine, size_t cap);

} // namespace oem
