#pragma once

#include <cstddef>
#include <cstdint>

#include "package/package_format.h"

// The one check of a package's sub-image table. The package CRC covers only
// the bytes from offset 4096 on: the count and the table are not protected,
// yet every extraction and every write takes its numbers from them. So the
// table is checked against the file it came from right after it is read,
// before anything of the package is extracted, run or written, by the
// updater and by pkgtool alike.
//
// A table is refused when:
// - the count announces a table that does not fit in the file (2052 + 144 x
//   count bytes; a table can never be larger than the file holding it);
// - an entry with a non-zero length
//   - starts before offset 4096, inside the header the CRC does not cover;
//   - has an offset + length beyond 32 bits (it would wrap around);
//   - ends past the end of the file;
//   - ends at or beyond 2^31, which signed 32-bit file offsets cannot reach.
// An entry with length 0 is an empty slot whatever its other fields hold.
// Each entry gets at most one fault, the first of this list that applies.

enum TableFaultKind {
    TABLE_FAULT_COUNT = 1,
    TABLE_FAULT_IN_HEADER = 2,
    TABLE_FAULT_WRAPS = 3,
    TABLE_FAULT_PAST_END = 4,
    TABLE_FAULT_OFFSET_LIMIT = 5,
};

// One fault: its kind, the slot (not used for a count fault) and the
// numbers that show it.
struct TableFault {
    int iKind;
    uint32_t ulSlot;
    uint32_t ulCount;      // the count field of the header
    uint32_t ulFileOffset; // the entry's fields
    uint32_t ulFileLength;
    uint64_t ullFileSize;  // the package file's size
    char szName[sizeof(SubImageEntry::FileName)];
};

using TableFaultFn = void (*)(const TableFault *pstFault, void *pvCtx);

namespace package {

// Checks the table read from a package of ullFileSize bytes whose header
// announces ulCount entries, calling pfnFault (when not null) for every
// fault in slot order, the count first. Returns the number of faults: 0 is
// a table that may be used.
[[nodiscard]] uint32_t CheckFileStruct(const UniqueFileStruct &stTable, uint32_t ulCount,
                                       uint64_t ullFileSize, TableFaultFn pfnFault,
                                       void *pvCtx);

// Room for FormatTableFault's line with the longest escaped name.
constexpr size_t TABLE_FAULT_TEXT_SIZE = 768;

// The fault as one line of text without an end of line, e.g.
// "sub image 8 (update): offset 3000 length 1000 end 4000 starts inside the
// 4096-byte package header (package 9000 bytes)"; the name with every byte
// outside printable ASCII escaped (text::Escape). False when it had to be
// cut to ulCap.
bool FormatTableFault(const TableFault *pstFault, char *pszText, size_t ulCap);

} // namespace package
