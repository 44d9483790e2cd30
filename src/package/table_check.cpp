#include "package/table_check.h"

#include <cinttypes>
#include <cstring>

#include "base/text.h"

namespace {

constexpr uint64_t kWrapLimit = uint64_t{1} << 32;

// The first fault of one entry, or 0.
int EntryFault(const SubImageEntry *pstEntry, uint64_t ullFileSize)
{
    // Widening one operand first keeps the carry: offset 0xFFFFF000 with length 0x2000 ends at
    // 0x100001000, where a 32-bit sum would give 0x1000 and look like a small end.
    uint64_t ullEnd = uint64_t{pstEntry->FileOffset} + pstEntry->FileLength;
    if (pstEntry->FileOffset < PACKAGE_BODY_OFFSET) {
        return TABLE_FAULT_IN_HEADER;
    }
    if (ullEnd > kWrapLimit) {
        return TABLE_FAULT_WRAPS;
    }
    if (ullEnd > ullFileSize) {
        return TABLE_FAULT_PAST_END;
    }
    if (ullEnd >= PACKAGE_OFFSET_LIMIT) {
        return TABLE_FAULT_OFFSET_LIMIT;
    }
    return 0;
}

} // namespace

uint32_t package::CheckFileStruct(const UniqueFileStruct &stTable, uint32_t ulCount,
                                  uint64_t ullFileSize, TableFaultFn pfnFault, void *pvCtx)
{
    uint32_t ulFaults = 0;
    // Reused for each fault, so a callback that keeps one must copy it. The zeroing leaves the
    // slot fields at 0 for a count fault.
    TableFault stFault;
    memset(&stFault, 0, sizeof(stFault));
    stFault.ulCount = ulCount;
    stFault.ullFileSize = ullFileSize;

    // The product needs 64 bits too: 29826162 entries of 144 bytes make 2^32 + 32, which would
    // wrap to 32 and pass as a tiny table.
    uint64_t ullTableEnd = PACKAGE_TABLE_OFFSET + uint64_t{ulCount} * sizeof(SubImageEntry);
    if (ulCount == 0 || ullTableEnd > ullFileSize) {
        stFault.iKind = TABLE_FAULT_COUNT;
        ++ulFaults;
        if (pfnFault != nullptr) {
            pfnFault(&stFault, pvCtx);
        }
    }
    for (uint32_t s = 0; s < stTable.count(); ++s) {
        const SubImageEntry *pstEntry = package::GetSubImage(stTable, s);
        if (!package::SubImagePresent(pstEntry)) {
            continue;
        }
        int iKind = EntryFault(pstEntry, ullFileSize);
        if (iKind == 0) {
            continue;
        }
        ++ulFaults;
        if (pfnFault != nullptr) {
            stFault.iKind = iKind;
            stFault.ulSlot = s;
            stFault.ulFileOffset = pstEntry->FileOffset;
            stFault.ulFileLength = pstEntry->FileLength;
            (void)text::Copy(stFault.szName, sizeof(stFault.szName), pstEntry->FileName);
            pfnFault(&stFault, pvCtx);
        }
    }
    return ulFaults;
}

bool package::FormatTableFault(const TableFault *pstFault, char *pszText, size_t ulCap)
{
    if (pstFault->iKind == TABLE_FAULT_COUNT) {
        return text::Format(pszText, ulCap,
                            "sub image count %" PRIu32 ": the table would end at %" PRIu64
                            ", past the end of the package (%" PRIu64 " bytes)",
                            pstFault->ulCount,
                            PACKAGE_TABLE_OFFSET +
                                   uint64_t{pstFault->ulCount} * sizeof(SubImageEntry),
                               pstFault->ullFileSize);
    }
    const char *pszWhat = "ends at or beyond 2 GiB, where file offsets end";
    switch (pstFault->iKind) {
    case TABLE_FAULT_IN_HEADER:
        pszWhat = "starts inside the 4096-byte package header";
        break;
    case TABLE_FAULT_WRAPS:
        pszWhat = "ends beyond 32 bits";
        break;
    case TABLE_FAULT_PAST_END:
        pszWhat = "ends past the end of the package";
        break;
    default:
        break;
    }
    uint64_t ullEnd = uint64_t{pstFault->ulFileOffset} + pstFault->ulFileLength;
    char szName[text::EscapedSize(sizeof(pstFault->szName))];
    (void)text::Escape(szName, sizeof(szName), pstFault->szName, sizeof(pstFault->szName));
    return text::Format(pszText, ulCap,
                        "sub image %" PRIu32 " (%s): offset %" PRIu32 " length %" PRIu32
                        " end %" PRIu64 " %s (package %" PRIu64 " bytes)",
                        pstFault->ulSlot, szName, pstFault->ulFileOffset,
                        pstFault->ulFileLength, ullEnd, pszWhat, pstFault->ullFileSize);
}
