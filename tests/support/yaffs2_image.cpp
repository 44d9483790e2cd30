#include "support/yaffs2_image.h"

#include <cstring>

namespace {

void Put32(std::vector<unsigned char> &out, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        out[at + i] = static_cast<unsigned char>(v >> (8 * i));
    }
}

enum : uint32_t {
    OBJ_FILE = 1,
    OBJ_DIRECTORY = 3,
    ROOT_ID = 1,
    FIRST_ID = 257,
    SEQUENCE = 0x1000,
    NAME_FIELD = 256,
};

// One object header: type, parent, the unused checksum, the name, then mode,
// owner and times, the file size and the equivalent object (none).
std::vector<unsigned char> Header(uint32_t uType, const std::string &strName, uint32_t uMode, uint32_t uSize,
                                  uint32_t ulPage)
{
    std::vector<unsigned char> h(ulPage, 0xff);
    size_t at = 0;
    Put32(h, at, uType);
    Put32(h, at + 4, ROOT_ID);
    h[8] = 0xff;
    h[9] = 0xff;
    std::memset(h.data() + 10, 0, NAME_FIELD);
    std::memcpy(h.data() + 10, strName.data(), std::min<size_t>(strName.size(), NAME_FIELD - 1));
    at = 10 + NAME_FIELD + 2;  // aligned to 4
    Put32(h, at, uMode);
    for (int i = 1; i <= 5; ++i) {
        Put32(h, at + 4 * i, 0);  // uid, gid, atime, mtime, ctime
    }
    Put32(h, at + 24, uSize);
    Put32(h, at + 28, 0xffffffff);  // equivalent object: none
    std::memset(h.data() + at + 32, 0, 160 + 4 + 24 + 24);
    return h;
}

void Chunk(std::vector<unsigned char> &out, const unsigned char *pucData, size_t ulLen, uint32_t ulPage,
           uint32_t ulSpare, uint32_t uObj, uint32_t uChunk, uint32_t uBytes)
{
    size_t at = out.size();
    out.resize(at + ulPage + ulSpare, 0xff);
    std::memcpy(out.data() + at, pucData, ulLen);
    Put32(out, at + ulPage, SEQUENCE);
    Put32(out, at + ulPage + 4, uObj);
    Put32(out, at + ulPage + 8, uChunk);
    Put32(out, at + ulPage + 12, uBytes);
}

} // namespace

std::vector<unsigned char> yaffs2_test::MakeImage(const std::vector<Entry> &vecEntries, uint32_t ulPage,
                                                  uint32_t ulSpare, uint32_t ulPagesPerBlock)
{
    std::vector<unsigned char> out;
    uint32_t uObj = FIRST_ID;
    for (const Entry &e : vecEntries) {
        const uint32_t uSize = e.bDirectory ? 0 : static_cast<uint32_t>(e.strData.size());
        std::vector<unsigned char> h =
            Header(e.bDirectory ? OBJ_DIRECTORY : OBJ_FILE, e.strName, e.bDirectory ? 040755 : 0100644, uSize, ulPage);
        Chunk(out, h.data(), h.size(), ulPage, ulSpare, uObj, 0, 0);
        for (size_t at = 0, n = 1; !e.bDirectory && at < e.strData.size(); at += ulPage, ++n) {
            size_t ulLen = std::min<size_t>(ulPage, e.strData.size() - at);
            Chunk(out, reinterpret_cast<const unsigned char *>(e.strData.data()) + at, ulLen, ulPage, ulSpare, uObj,
                  static_cast<uint32_t>(n), static_cast<uint32_t>(ulLen));
        }
        ++uObj;
    }
    const size_t ulBlock = static_cast<size_t>(ulPagesPerBlock) * (ulPage + ulSpare);
    out.resize((out.size() + ulBlock - 1) / ulBlock * ulBlock, 0xff);
    return out;
}
