// The package as the device reads it: the version record's fields and the
// expected CRC, the sub-image count and table, the check of the table
// against the file, and the package CRC over the body, each compared with a
// model that reads the bytes itself (little-endian fields at fixed
// offsets, the record split at '$', atoi's saturation, the byte-wise CRC).
#include <climits>
#include <cstring>

#include "fuzz_util.h"
#include "package/crc.h"
#include "package/package_format.h"
#include "package/table_check.h"

namespace {

uint32_t Le32(const std::string &b, size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        v = v << 8 | (at + i < b.size() ? static_cast<uint8_t>(b[at + i]) : 0);
    }
    return v;
}

// atoi over the field with saturation at the signed 32-bit bounds.
uint32_t CrcSum(const std::string &text)
{
    size_t i = 0;
    while (i < text.size() && std::strchr(" \t\n\v\f\r", text[i]) != nullptr) ++i;
    bool neg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
    long long v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        v = v * 10 + (text[i] - '0');
        if (v > 1LL << 32) v = 1LL << 32; // far enough past either bound
    }
    if (neg) v = -v;
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    return static_cast<uint32_t>(static_cast<int32_t>(v));
}

struct Record {
    std::string field[4];
    uint32_t count = 0;
    uint32_t crc = 0;
};

Record ParseRecord(const std::string &pkg)
{
    // The record holds at most 255 characters: one without its NUL ends at
    // its last byte but one, as the admission reads it.
    std::string head = pkg.substr(0, PACKAGE_HEAD_SIZE - 1);
    head = head.substr(0, head.find('\0'));
    const size_t cut[4] = {HEAD_INNER_VERSION_LEN, HEAD_RESERVED_LEN, HEAD_PUB_VERSION_LEN,
                           HEAD_CRC_SUM_LEN};
    Record r;
    size_t start = 0;
    for (int f = 0; f < 4; ++f) {
        size_t dollar = head.find('$', start);
        std::string text = head.substr(start, dollar == std::string::npos ? std::string::npos : dollar - start);
        r.field[f] = text.substr(0, cut[f]);
        r.count = f + 1;
        if (dollar == std::string::npos) break;
        start = dollar + 1;
    }
    r.crc = r.count == 4 ? CrcSum(r.field[3]) : 0;
    return r;
}

} // namespace

FUZZ_QUIET_CONSOLE_INIT()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string pkg(reinterpret_cast<const char *>(data), size);

    // The version record, from a header buffer as the probe reads it.
    char head[PACKAGE_HEAD_SIZE] = {0};
    std::memcpy(head, pkg.data(), std::min<size_t>(pkg.size(), sizeof head));
    VersionRecord rec;
    package::ParseVersionRecord(head, sizeof head, &rec);
    Record want = ParseRecord(pkg);
    FUZZ_CHECK(rec.ulFieldCount == want.count, "%u fields, model %u", rec.ulFieldCount, want.count);
    FUZZ_CHECK(want.field[0] == rec.szInnerVersion && want.field[1] == rec.szReserved &&
                   want.field[2] == rec.szPubVersion && want.field[3] == rec.szCrcSum,
               "fields \"%s\" \"%s\" \"%s\" \"%s\"", rec.szInnerVersion, rec.szReserved,
               rec.szPubVersion, rec.szCrcSum);
    FUZZ_CHECK(rec.uiCrcSum == want.crc, "crcSum \"%s\": %08x, model %08x", rec.szCrcSum,
               rec.uiCrcSum, want.crc);

    // The count and the table: the entries that begin inside the file are
    // kept (memory follows the file, not the count), each as the bytes say.
    fuzz::MemFile file(pkg);
    UniqueFileStruct table;
    uint32_t count = 0xdeadbeef;
    int ret = package::ReadFileStructFd(file.Fd(), &table, &count);
    uint32_t wantCount = Le32(pkg, PACKAGE_COUNT_OFFSET);
    // A package that ends inside the count reads as the bytes that are there.
    bool haveCount = pkg.size() > PACKAGE_COUNT_OFFSET;
    if (!haveCount || wantCount == 0) {
        FUZZ_CHECK(ret == FILESTRUCT_NO_COUNT && !table, "no count, result %d", ret);
    } else if (wantCount > PACKAGE_MAX_SUB_IMAGES) {
        FUZZ_CHECK(count == wantCount, "count %u, model %u", count, wantCount);
        FUZZ_CHECK(ret == FILESTRUCT_TOO_MANY && !table, "count %u accepted", wantCount);
    } else {
        FUZZ_CHECK(count == wantCount, "count %u, model %u", count, wantCount);
        uint64_t inFile = pkg.size() > PACKAGE_TABLE_OFFSET
                              ? (pkg.size() - PACKAGE_TABLE_OFFSET + sizeof(SubImageEntry) - 1) /
                                    sizeof(SubImageEntry)
                              : 0;
        uint32_t kept = static_cast<uint32_t>(std::min<uint64_t>(inFile, wantCount));
        FUZZ_CHECK(ret == FILESTRUCT_OK && table && table.count() == kept,
                   "table of %u in %zu bytes: result %d, %u kept", wantCount, pkg.size(), ret,
                   table.count());
        std::vector<std::pair<int, uint32_t>> want;
        if (PACKAGE_TABLE_OFFSET + uint64_t(wantCount) * sizeof(SubImageEntry) > pkg.size()) {
            want.emplace_back(TABLE_FAULT_COUNT, 0);
        }
        for (uint32_t i = 0; i < wantCount + 1; ++i) {
            size_t at = PACKAGE_TABLE_OFFSET + size_t(i) * sizeof(SubImageEntry);
            const SubImageEntry *e = package::GetSubImage(table, i);
            FUZZ_CHECK(e != nullptr, "slot %u null", i);
            if (i >= kept) {
                FUZZ_CHECK(!package::SubImagePresent(e), "slot %u past the kept entries", i);
                break;
            }
            std::string name = at < pkg.size() ? pkg.substr(at, 127) : "";
            name = name.substr(0, name.find('\0'));
            FUZZ_CHECK(name == e->FileName, "slot %u name", i);
            uint32_t len = Le32(pkg, at + 128), off = Le32(pkg, at + 132);
            FUZZ_CHECK(e->FileLength == len && e->FileOffset == off && e->FlashOffset == Le32(pkg, at + 136),
                       "slot %u fields", i);
            // The rule of a usable entry: inside the file, after the header,
            // no 32-bit wrap, below 2^31; the first fault that applies. An
            // entry ending exactly at 2^32 has its last byte at 2^32 - 1:
            // it does not wrap, it ends past the file.
            uint64_t end = uint64_t(off) + len;
            if (len == 0) continue;
            if (off < PACKAGE_BODY_OFFSET) {
                want.emplace_back(TABLE_FAULT_IN_HEADER, i);
            } else if (end > 0x100000000ull) {
                want.emplace_back(TABLE_FAULT_WRAPS, i);
            } else if (end > pkg.size()) {
                want.emplace_back(TABLE_FAULT_PAST_END, i);
            } else if (end >= PACKAGE_OFFSET_LIMIT) {
                want.emplace_back(TABLE_FAULT_OFFSET_LIMIT, i);
            }
        }
        std::vector<std::pair<int, uint32_t>> got;
        uint32_t faults = package::CheckFileStruct(
            table, count, pkg.size(),
            [](const TableFault *f, void *ctx) {
                auto *out = static_cast<std::vector<std::pair<int, uint32_t>> *>(ctx);
                out->emplace_back(f->iKind, f->iKind == TABLE_FAULT_COUNT ? 0 : f->ulSlot);
                char text[package::TABLE_FAULT_TEXT_SIZE];
                FUZZ_CHECK(package::FormatTableFault(f, text, sizeof text), "fault text cut");
            },
            &got);
        FUZZ_CHECK(faults == got.size() && got == want, "%u faults, model %zu", faults, want.size());
    }

    // The package CRC: every byte from 4096 on.
    uint32_t crc = 0;
    lseek(file.Fd(), 0, SEEK_SET);
    FUZZ_CHECK(UPDATE_CountCrc(file.Fd(), &crc) == 0, "CRC of %zu bytes failed", pkg.size());
    uint32_t wantCrc = UPDATE_CRC_MPEG2_INIT;
    if (pkg.size() > PACKAGE_BODY_OFFSET) {
        wantCrc = crc::Mpeg2Bytewise(wantCrc, pkg.data() + PACKAGE_BODY_OFFSET,
                                     pkg.size() - PACKAGE_BODY_OFFSET);
    }
    FUZZ_CHECK(crc == wantCrc, "package CRC %08x, byte-wise %08x", crc, wantCrc);
    FUZZ_CHECK((UPDATE_CheckCrc(wantCrc, file.Path()) == 0) && UPDATE_CheckCrc(wantCrc ^ 1, file.Path()) == -1,
               "the check disagrees with the CRC %08x", wantCrc);
    return 0;
}
