/*
 * Assembles zip archives in memory, field by field, so that a test can make headers disagree on
 * purpose. MakeTestZip fills two strings in one pass over the members: one takes the local headers
 * and data, the other the central directory entries. The directory is appended after the last
 * member, followed by the end record that says where it starts. Extra fields are built separately
 * and handed in through a member's strExtra, which goes into both headers.
 */
#include "support/test_zip.h"

#include <zlib.h>

#include "package/crc.h"

namespace {

// Writes the low byte first and drops bits above 16: 0x031e becomes 1e 03.
void Put16(std::string *pOut, uint32_t ulValue)
{
    pOut->push_back(static_cast<char>(ulValue & 0xff));
    pOut->push_back(static_cast<char>((ulValue >> 8) & 0xff));
}

// The low half goes first, so 0x04034b50 comes out as 50 4b 03 04, the "PK" signature of a local
// header.
void Put32(std::string *pOut, uint32_t ulValue)
{
    Put16(pOut, ulValue & 0xffff);
    Put16(pOut, ulValue >> 16);
}

uint32_t Crc(const std::string &strData)
{
    return FUNC_Crc32(0, strData.data(), strData.size());
}

// Raw deflate of the data, as zip members hold it.
std::string Deflate(const std::string &strData)
{
    z_stream stZ = {};
    // The spare room lets a single deflate call with Z_FINISH complete.
    std::string out(compressBound(static_cast<uLong>(strData.size())) + 64, '\0');
    // Negative window bits give a bare deflate stream without zlib's header and checksum, which is
    // what method 8 in a zip means.
    if (deflateInit2(&stZ, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        return std::string();
    }
    stZ.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(strData.data()));
    stZ.avail_in = static_cast<uInt>(strData.size());
    stZ.next_out = reinterpret_cast<Bytef *>(&out[0]);
    stZ.avail_out = static_cast<uInt>(out.size());
    int iRet = deflate(&stZ, Z_FINISH);
    // Anything but a finished stream gives an empty string rather than truncated data.
    out.resize(iRet == Z_STREAM_END ? stZ.total_out : 0);
    deflateEnd(&stZ);
    return out;
}

} // namespace

std::string ZipAsiUnixField(uint16_t uiMode, const std::string &strLink)
{
    std::string data;
    Put16(&data, uiMode);
    Put32(&data, static_cast<uint32_t>(strLink.size())); // size/device
    Put16(&data, 0);                                     // uid
    Put16(&data, 0);                                     // gid
    data += strLink;
    std::string field;
    Put16(&field, 0x756e);
    // The length counts the 4 CRC bytes and the data: a 6-byte link target makes 10 + 6 = 16 data
    // bytes and a length of 20. The CRC covers the data alone, so the data is built first.
    Put16(&field, static_cast<uint32_t>(4 + data.size()));
    Put32(&field, Crc(data));
    return field + data;
}

ZipMember ZipDir(const std::string &strName)
{
    return ZipMember(strName, "", 040755);
}

std::string ZipUnicodePathField(const std::string &strName)
{
    std::string field;
    Put16(&field, 0x7075);
    // The 5 covers the version byte and the 4-byte CRC that stand before the name.
    Put16(&field, static_cast<uint32_t>(5 + strName.size()));
    field.push_back(1);
    Put32(&field, 0);  // the header name's CRC; the check does not need it
    return field + strName;
}

std::string MakeTestZip(const std::vector<ZipMember> &vecMembers, const std::string &strPrefix)
{
    std::string out = strPrefix;
    std::string dir;
    for (const ZipMember &m : vecMembers) {
        // Measured from the start of the whole string, so a prefix is included: after a 10-byte
        // prefix the first member is at offset 10.
        const uint32_t ulOffset = static_cast<uint32_t>(out.size());
        // Taken over the data before packing, as zip requires for deflated members too.
        const uint32_t ulCrc = Crc(m.strData);
        // Only the stated size changes; the CRC, packed size and data stay true.
        const uint32_t ulSize =
            m.ulSizeSaid != 0 ? m.ulSizeSaid : static_cast<uint32_t>(m.strData.size());
        const std::string strPacked = m.bDeflate ? Deflate(m.strData) : m.strData;
        const uint32_t ulPacked = static_cast<uint32_t>(strPacked.size());
        const uint32_t uiMethod = m.bDeflate ? 8 : 0;
        const bool bDescriptor = (m.uiFlags & 0x0008) != 0;
        const std::string &strLocalName = m.strLocalName.empty() ? m.strName : m.strLocalName;

        Put32(&out, 0x04034b50);
        Put16(&out, 20);            // version needed
        Put16(&out, m.uiFlags);
        Put16(&out, uiMethod);
        Put32(&out, 0);             // time, date
        // With flag 0x0008 the local header holds zeros and the real values follow the data in a
        // descriptor. The central directory entry below has them in either case.
        Put32(&out, bDescriptor ? 0 : ulCrc);
        Put32(&out, bDescriptor ? 0 : ulPacked);
        Put32(&out, bDescriptor ? 0 : ulSize);
        Put16(&out, static_cast<uint32_t>(strLocalName.size()));
        Put16(&out, static_cast<uint32_t>(m.strExtra.size()));
        out += strLocalName + m.strExtra + strPacked;
        if (bDescriptor) {
            Put32(&out, 0x08074b50);
            Put32(&out, ulCrc);
            Put32(&out, ulPacked);
            Put32(&out, ulSize);
        }

        Put32(&dir, 0x02014b50);
        Put16(&dir, 0x031e);        // made by: Unix, version 3.0
        Put16(&dir, 20);
        Put16(&dir, m.uiFlags);
        Put16(&dir, uiMethod);
        Put32(&dir, 0);
        Put32(&dir, ulCrc);
        Put32(&dir, ulPacked);
        Put32(&dir, ulSize);
        Put16(&dir, static_cast<uint32_t>(m.strName.size()));
        Put16(&dir, static_cast<uint32_t>(m.strExtra.size()));
        Put16(&dir, 0);             // comment
        Put16(&dir, 0);             // disk
        Put16(&dir, 0);             // internal attributes
        // The Unix mode fills the high half, and directories also get the DOS directory bit 0x10:
        // 040755 gives 0x41ed0010, a link with 0120777 gives 0xa1ff0000.
        Put32(&dir, (m.ulMode << 16) | ((m.ulMode & 0170000) == 040000 ? 0x10 : 0));
        Put32(&dir, ulOffset);
        dir += m.strName + m.strExtra;
    }
    // Must be taken before the directory is appended, since the end record points to its first
    // byte.
    const uint32_t ulDirOffset = static_cast<uint32_t>(out.size());
    out += dir;
    Put32(&out, 0x06054b50);
    Put16(&out, 0);
    Put16(&out, 0);
    // The count is written twice: entries on this disk and entries in total, equal for a
    // single-disk archive.
    Put16(&out, static_cast<uint32_t>(vecMembers.size()));
    Put16(&out, static_cast<uint32_t>(vecMembers.size()));
    Put32(&out, static_cast<uint32_t>(dir.size()));
    Put32(&out, ulDirOffset);
    Put16(&out, 0);
    return out;
}
