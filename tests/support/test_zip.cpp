/*
 * Writes zip archives as raw bytes in memory. For each member MakeTestZip appends the local header
 * and the data to out and the matching directory record to dir, then puts dir and the end record
 * behind all members. Sizes and CRCs are computed from the data, while names, modes, flags and
 * extra fields go in as given and unchecked, which lets a test make an archive that contradicts
 * itself.
 */
#include "support/test_zip.h"

#include "package/crc.h"

namespace {

void Put16(std::string *pOut, uint32_t ulValue)
{
    pOut->push_back(static_cast<char>(ulValue & 0xff));
    pOut->push_back(static_cast<char>((ulValue >> 8) & 0xff));
}

void Put32(std::string *pOut, uint32_t ulValue)
{
    Put16(pOut, ulValue & 0xffff);
    Put16(pOut, ulValue >> 16);
}

uint32_t Crc(const std::string &strData)
{
    return FUNC_Crc32(0, strData.data(), strData.size());
}

} // namespace

ZipMember ZipDir(const std::string &strName)
{
    // The name is used as given, so the caller supplies the trailing slash.
    return ZipMember(strName, "", 040755);
}

std::string ZipUnicodePathField(const std::string &strName)
{
    std::string field;
    Put16(&field, 0x7075);
    // The size covers the version byte, the four CRC bytes and the name: 10 for "a.txt".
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
        // Taken before the header is appended and counted from the start of out, so it includes
        // strPrefix.
        const uint32_t ulOffset = static_cast<uint32_t>(out.size());
        const uint32_t ulCrc = Crc(m.strData);
        const uint32_t ulSize = static_cast<uint32_t>(m.strData.size());
        const bool bDescriptor = (m.uiFlags & 0x0008) != 0;
        const std::string &strLocalName = m.strLocalName.empty() ? m.strName : m.strLocalName;

        Put32(&out, 0x04034b50);
        Put16(&out, 20);            // version needed
        Put16(&out, m.uiFlags);
        Put16(&out, 0);             // stored
        Put32(&out, 0);             // time, date
        // With a descriptor the local header holds zeros here; the real values follow the data and
        // stand in the directory record too.
        Put32(&out, bDescriptor ? 0 : ulCrc);
        Put32(&out, bDescriptor ? 0 : ulSize);
        Put32(&out, bDescriptor ? 0 : ulSize);
        Put16(&out, static_cast<uint32_t>(strLocalName.size()));
        Put16(&out, static_cast<uint32_t>(m.strExtra.size()));
        out += strLocalName + m.strExtra + m.strData;
        if (bDescriptor) {
            Put32(&out, 0x08074b50);
            Put32(&out, ulCrc);
            Put32(&out, ulSize);
            Put32(&out, ulSize);
        }

        Put32(&dir, 0x02014b50);
        Put16(&dir, 0x031e);        // made by: Unix, version 3.0
        Put16(&dir, 20);
        Put16(&dir, m.uiFlags);
        Put16(&dir, 0);
        Put32(&dir, 0);
        Put32(&dir, ulCrc);
        Put32(&dir, ulSize);
        Put32(&dir, ulSize);
        Put16(&dir, static_cast<uint32_t>(m.strName.size()));
        Put16(&dir, static_cast<uint32_t>(m.strExtra.size()));
        Put16(&dir, 0);             // comment
        Put16(&dir, 0);             // disk
        Put16(&dir, 0);             // internal attributes
        // A file with mode 0100644 (0x81A4) gives 0x81A40000; a directory with 040755 (0x41ED)
        // also gets the DOS directory bit, 0x41ED0010.
        Put32(&dir, (m.ulMode << 16) | ((m.ulMode & 0170000) == 040000 ? 0x10 : 0));
        Put32(&dir, ulOffset);
        dir += m.strName + m.strExtra;
    }
    // Taken before dir is appended, because the end record must point to the first directory
    // record.
    const uint32_t ulDirOffset = static_cast<uint32_t>(out.size());
    out += dir;
    Put32(&out, 0x06054b50);
    Put16(&out, 0);
    Put16(&out, 0);
    // The entry count stands twice, for this disk and for the whole archive, and the two agree as
    // there is one disk.
    Put16(&out, static_cast<uint32_t>(vecMembers.size()));
    Put16(&out, static_cast<uint32_t>(vecMembers.size()));
    Put32(&out, static_cast<uint32_t>(dir.size()));
    Put32(&out, ulDirOffset);
    Put16(&out, 0);
    return out;
}
