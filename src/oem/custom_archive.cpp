#include "oem/custom_archive.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <zlib.h>

#include "base/io.h"
#include "base/report.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace {

// Zip records and fields (all numbers little-endian).
constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kDescriptorSig = 0x08074b50;
constexpr size_t kLocalSize = 30;
constexpr size_t kCentralSize = 46;
constexpr size_t kEndSize = 22;
constexpr size_t kFieldMax = 0xffff;  // a name, extra field or comment
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagDescriptor = 0x0008;
constexpr uint16_t kFlagStrongEncryption = 0x0040;
constexpr uint16_t kFlagsThatMatter = kFlagEncrypted | kFlagDescriptor | kFlagStrongEncryption;
constexpr uint16_t kExtraUnicodePath = 0x7075;
constexpr uint16_t kExtraAsiUnix = 0x756e;
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflated = 8;
constexpr size_t kDataPiece = 65536;
constexpr uint32_t kZip64Marker = 0xffffffffu;

// Names are at most 255 bytes, so a tree of real members is never deeper.
constexpr int kTreeDepthMax = ARCHIVE_NAME_MAX / 2 + 1;
constexpr size_t kTreePathSize = 512;

uint16_t Le16(const unsigned char *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t Le32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

struct ArchiveReader {
    const char *pszPath;
    int iFd;
    uint64_t ullSize;
    unsigned char *pucField;  // takes one extra field at a time
    unsigned char *pucIn;     // kDataPiece bytes of a member's packed data
    unsigned char *pucOut;    // kDataPiece bytes of what they unpack to
    // The names of the members so far, without a directory's final '/':
    // ARCHIVE_MEMBERS_MAX slots of ARCHIVE_NAME_MAX bytes, and their lengths.
    unsigned char *pucNames;
    uint16_t *puiNameLens;
    unsigned uMembers;
    uint64_t ullRoom;     // the most all members may unpack to
    uint64_t ullUnpacked; // what they unpack to so far
};

bool ReadRange(const ArchiveReader &stAr, void *pBuf, size_t ulLen, uint64_t ullOffset)
{
    return ullOffset <= stAr.ullSize && ulLen <= stAr.ullSize - ullOffset &&
           io::PreadFull(stAr.iFd, pBuf, ulLen, static_cast<off_t>(ullOffset)) ==
               static_cast<ssize_t>(ulLen);
}

int Unreadable(const char *pszArchive, const char *pszWhy)
{
    UPDATE_REPORT_LOG("custom archive %s cannot be unpacked: %s.\n", pszArchive, pszWhy);
    return ARCHIVE_UNREADABLE;
}

// The name as the report shows it: at most ARCHIVE_NAME_MAX bytes, every
// byte outside printable ASCII escaped.
int Refused(const char *pszArchive, const void *pName, size_t ulLen, const char *pszWhy)
{
    char szName[text::EscapedSize(ARCHIVE_NAME_MAX)];
    (void)text::Escape(szName, sizeof(szName), static_cast<const char *>(pName),
                       ulLen < size_t{ARCHIVE_NAME_MAX} ? ulLen : size_t{ARCHIVE_NAME_MAX});
    UPDATE_REPORT("custom archive %s refused: member %s %s.\n", pszArchive, szName, pszWhy);
    return ARCHIVE_REFUSED;
}

// Why a member name must not be unpacked; nullptr when it may. unzip does
// not always write a member under the name this checks: it drops some
// bytes (0xff), converts the names of archives from FAT hosts out of code
// page 437, strips a version suffix ";digits" and renames a final "." or
// "..". A name of printable ASCII in plain components, without ';', is
// written as it stands, so that is the only kind taken: what is checked
// here is then the name on the device.
const char *NameFault(const unsigned char *pucName, size_t ulLen)
{
    if (ulLen == 0 || ulLen > ARCHIVE_NAME_MAX) {
        return "has an unusable name";
    }
    if (pucName[0] == '/') {
        return "has an absolute name";
    }
    size_t ulStart = 0;
    for (size_t i = 0; i <= ulLen; ++i) {
        if (i == ulLen || pucName[i] == '/') {
            const size_t ulPart = i - ulStart;
            if (ulPart == 2 && pucName[ulStart] == '.' && pucName[ulStart + 1] == '.') {
                return "has a .. component";
            }
            // A directory's name ends in '/': its last component is empty.
            if ((ulPart == 0 && i != ulLen) || (ulPart == 1 && pucName[ulStart] == '.')) {
                return "has an unusable name";
            }
            ulStart = i + 1;
            continue;
        }
        // Some tools take a backslash for a separator; control characters
        // belong in no name.
        if (pucName[i] < 0x20 || pucName[i] == 0x7f || pucName[i] == '\\') {
            return "has an unusable name";
        }
        if (pucName[i] > 0x7f || pucName[i] == ';') {
            return "has a name the unpacking tool would change";
        }
    }
    return nullptr;
}

// The file type a member's Unix mode asks for. Tools take the mode from the
// high half of the external attributes whatever system made the archive, so
// it is looked at for every member.
const char *ModeFault(mode_t uMode)
{
    switch (uMode & S_IFMT) {
    case 0:
    case S_IFREG:
    case S_IFDIR:
        return nullptr;
    case S_IFLNK:
        return "is a symbolic link";
    case S_IFCHR:
    case S_IFBLK:
        return "is a device file";
    case S_IFIFO:
        return "is a fifo";
    default:
        return "is not a regular file or directory";
    }
}

// An extra field block. A tool that knows the Unicode path field unpacks
// the member under that name instead of the header's, and one that knows
// the ASi Unix field takes the member's mode from it and makes it a link
// to the name it holds: neither is needed by a bundle, and a member that
// carries one is refused.
int CheckExtra(const ArchiveReader &stAr, size_t ulLen, const unsigned char *pucName,
               size_t ulNameLen)
{
    const unsigned char *pucExtra = stAr.pucField;
    size_t i = 0;
    while (ulLen - i >= 4) {
        uint16_t uiId = Le16(pucExtra + i);
        size_t ulData = Le16(pucExtra + i + 2);
        i += 4;
        if (ulData > ulLen - i) {
            return Unreadable(stAr.pszPath, "a member's extra field is broken");
        }
        if (uiId == kExtraUnicodePath) {
            return Refused(stAr.pszPath, pucName, ulNameLen, "carries a Unicode path field");
        }
        if (uiId == kExtraAsiUnix) {
            return Refused(stAr.pszPath, pucName, ulNameLen, "carries an ASi Unix field");
        }
        i += ulData;
    }
    return ARCHIVE_OK;
}

// A member's name must not be there twice: unzip -o would write the second
// over the first, and a directory entry "a/" after a file "a" (or the other
// way round) names the same place. Names are kept without a directory's
// final '/'.
int CheckUnique(ArchiveReader *pstAr, const unsigned char *pucName, size_t ulNameLen)
{
    size_t ulLen = ulNameLen > 0 && pucName[ulNameLen - 1] == '/' ? ulNameLen - 1 : ulNameLen;
    for (unsigned u = 0; u < pstAr->uMembers; ++u) {
        if (pstAr->puiNameLens[u] == ulLen &&
            memcmp(pstAr->pucNames + size_t{u} * ARCHIVE_NAME_MAX, pucName, ulLen) == 0) {
            return Refused(pstAr->pszPath, pucName, ulNameLen, "is in the archive twice");
        }
    }
    memcpy(pstAr->pucNames + size_t{pstAr->uMembers} * ARCHIVE_NAME_MAX, pucName, ulLen);
    pstAr->puiNameLens[pstAr->uMembers] = static_cast<uint16_t>(ulLen);
    ++pstAr->uMembers;
    return ARCHIVE_OK;
}

// The member's data at ullData, ulPacked bytes, unpacked to its end and
// counted, nothing kept: a deflated member must give exactly ulSize bytes,
// as its headers say, since unzip writes what the data gives whatever the
// headers say. Stops as soon as the member gives more.
int CheckUnpackedSize(const ArchiveReader &stAr, uint16_t uiMethod, uint64_t ullData,
                      uint32_t ulPacked, uint32_t ulSize, const unsigned char *pucName,
                      size_t ulNameLen)
{
    if (uiMethod == kMethodStored) {
        if (ulPacked != ulSize) {
            return Refused(stAr.pszPath, pucName, ulNameLen, "unpacks to another size than its header says");
        }
        return ARCHIVE_OK;
    }
    z_stream stZ;
    memset(&stZ, 0, sizeof(stZ));
    if (inflateInit2(&stZ, -MAX_WBITS) != Z_OK) {
        return Unreadable(stAr.pszPath, strerror(ENOMEM));
    }
    uint64_t ullLeft = ulPacked;
    uint64_t ullOut = 0;
    int iZ = Z_OK;
    while (iZ != Z_STREAM_END) {
        if (stZ.avail_in == 0) {
            size_t ulTake = static_cast<size_t>(ullLeft < kDataPiece ? ullLeft : kDataPiece);
            if (ulTake == 0 || !ReadRange(stAr, stAr.pucIn, ulTake, ullData + ulPacked - ullLeft)) {
                break;
            }
            ullLeft -= ulTake;
            stZ.next_in = stAr.pucIn;
            stZ.avail_in = static_cast<uInt>(ulTake);
        }
        stZ.next_out = stAr.pucOut;
        stZ.avail_out = kDataPiece;
        iZ = inflate(&stZ, Z_NO_FLUSH);
        ullOut += kDataPiece - stZ.avail_out;
        if (ullOut > ulSize || (iZ != Z_OK && iZ != Z_STREAM_END)) {
            break;
        }
    }
    (void)inflateEnd(&stZ);
    if (ullOut > ulSize || (iZ == Z_STREAM_END && ullOut != ulSize)) {
        return Refused(stAr.pszPath, pucName, ulNameLen, "unpacks to another size than its header says");
    }
    if (iZ != Z_STREAM_END) {
        return Unreadable(stAr.pszPath, "a member's data is damaged");
    }
    return ARCHIVE_OK;
}

// One member: its directory entry at ullPos, its local header where the
// last member ended (*pullNextLocal, moved past this member's data).
int CheckMember(ArchiveReader *pstAr, uint64_t *pullPos, uint64_t *pullNextLocal)
{
    const ArchiveReader &stAr = *pstAr;
    const char *pszPath = stAr.pszPath;
    unsigned char aucDir[kCentralSize];
    if (!ReadRange(stAr, aucDir, sizeof(aucDir), *pullPos) || Le32(aucDir) != kCentralSig) {
        return Unreadable(pszPath, "its directory is broken");
    }
    const uint16_t uiFlags = Le16(aucDir + 8);
    const uint16_t uiMethod = Le16(aucDir + 10);
    const uint32_t ulCrc = Le32(aucDir + 16);
    const uint32_t ulPacked = Le32(aucDir + 20);
    const uint32_t ulSize = Le32(aucDir + 24);
    const size_t ulNameLen = Le16(aucDir + 28);
    const size_t ulExtraLen = Le16(aucDir + 30);
    const size_t ulCommentLen = Le16(aucDir + 32);
    const uint16_t uiDisk = Le16(aucDir + 34);
    const uint32_t ulExternal = Le32(aucDir + 38);
    const uint32_t ulLocal = Le32(aucDir + 42);

    unsigned char aucName[ARCHIVE_NAME_MAX];
    const size_t ulNameRead = ulNameLen < sizeof(aucName) ? ulNameLen : sizeof(aucName);
    if (!ReadRange(stAr, aucName, ulNameRead, *pullPos + kCentralSize) ||
        !ReadRange(stAr, stAr.pucField, ulExtraLen, *pullPos + kCentralSize + ulNameLen)) {
        return Unreadable(pszPath, "its directory is broken");
    }
    const char *pszFault = NameFault(aucName, ulNameLen);
    if (pszFault == nullptr) {
        pszFault = ModeFault(static_cast<mode_t>(ulExternal >> 16));
    }
    // A name of a directory holds nothing: a file under such a name would
    // be unpacked as something else than the member says it is.
    if (pszFault == nullptr && aucName[ulNameLen - 1] == '/' &&
        (ulSize != 0 || ((ulExternal >> 16) & S_IFMT) == S_IFREG)) {
        pszFault = "is a file under a directory name";
    }
    if (pszFault != nullptr) {
        return Refused(pszPath, aucName, ulNameRead, pszFault);
    }
    int iRet = CheckExtra(stAr, ulExtraLen, aucName, ulNameLen);
    if (iRet == ARCHIVE_OK) {
        iRet = CheckUnique(pstAr, aucName, ulNameLen);
    }
    if (iRet != ARCHIVE_OK) {
        return iRet;
    }
    if (uiMethod != kMethodStored && uiMethod != kMethodDeflated) {
        return Unreadable(pszPath, "a member is packed other than stored or deflated");
    }
    // An encrypted member would make the unpacking tool ask for a password.
    if ((uiFlags & (kFlagEncrypted | kFlagStrongEncryption)) != 0) {
        return Unreadable(pszPath, "a member is encrypted");
    }
    if (uiDisk != 0 || ulPacked == kZip64Marker || ulSize == kZip64Marker ||
        ulLocal == kZip64Marker) {
        return Unreadable(pszPath, "a member needs zip64 or another volume");
    }

    // The member's local header must stand right after the one before, and
    // say what the directory says: a tool that walks the local headers then
    // sees the same members, under the same names.
    unsigned char aucLocal[kLocalSize];
    if (ulLocal != *pullNextLocal || !ReadRange(stAr, aucLocal, sizeof(aucLocal), ulLocal) ||
        Le32(aucLocal) != kLocalSig) {
        return Unreadable(pszPath, "it holds data outside its members");
    }
    const uint16_t uiLocalFlags = Le16(aucLocal + 6);
    const size_t ulLocalNameLen = Le16(aucLocal + 26);
    const size_t ulLocalExtraLen = Le16(aucLocal + 28);
    unsigned char aucLocalName[ARCHIVE_NAME_MAX];
    const bool bSameHeader =
        ulLocalNameLen == ulNameLen && (uiLocalFlags & kFlagsThatMatter) == (uiFlags & kFlagsThatMatter) &&
        Le16(aucLocal + 8) == uiMethod &&
        ReadRange(stAr, aucLocalName, ulNameLen, ulLocal + kLocalSize) &&
        memcmp(aucLocalName, aucName, ulNameLen) == 0 &&
        ((uiFlags & kFlagDescriptor) != 0 ||
         (Le32(aucLocal + 14) == ulCrc && Le32(aucLocal + 18) == ulPacked &&
          Le32(aucLocal + 22) == ulSize));
    if (!bSameHeader ||
        !ReadRange(stAr, stAr.pucField, ulLocalExtraLen, ulLocal + kLocalSize + ulNameLen)) {
        return Unreadable(pszPath, "a member's header differs from its directory entry");
    }
    iRet = CheckExtra(stAr, ulLocalExtraLen, aucName, ulNameLen);
    if (iRet != ARCHIVE_OK) {
        return iRet;
    }

    // The room is counted before the member is unpacked, so no member is
    // unpacked past it.
    pstAr->ullUnpacked += ulSize;
    if (pstAr->ullUnpacked > stAr.ullRoom) {
        UPDATE_REPORT_LOG("custom archive %s cannot be unpacked: it unpacks to more than %llu "
                          "bytes.\n",
                          pszPath, static_cast<unsigned long long>(stAr.ullRoom));
        return ARCHIVE_UNREADABLE;
    }
    const uint64_t ullData = uint64_t{ulLocal} + kLocalSize + ulNameLen + ulLocalExtraLen;
    iRet = CheckUnpackedSize(stAr, uiMethod, ullData, ulPacked, ulSize, aucName, ulNameLen);
    if (iRet != ARCHIVE_OK) {
        return iRet;
    }

    uint64_t ullEnd = ullData + ulPacked;
    if ((uiFlags & kFlagDescriptor) != 0) {
        // CRC and sizes follow the data, with or without a signature.
        unsigned char aucDesc[16];
        const unsigned char *pucDesc = aucDesc;
        size_t ulDescLen = 12;
        if (ReadRange(stAr, aucDesc, 4, ullEnd) && Le32(aucDesc) == kDescriptorSig) {
            pucDesc = aucDesc + 4;
            ulDescLen = 16;
        }
        if (!ReadRange(stAr, aucDesc, ulDescLen, ullEnd) || Le32(pucDesc) != ulCrc ||
            Le32(pucDesc + 4) != ulPacked || Le32(pucDesc + 8) != ulSize) {
            return Unreadable(pszPath, "a member's header differs from its directory entry");
        }
        ullEnd += ulDescLen;
    }
    *pullNextLocal = ullEnd;
    *pullPos += kCentralSize + ulNameLen + ulExtraLen + ulCommentLen;
    return ARCHIVE_OK;
}

// The end record is the last one in the file, as the unpacking tools take
// it. Its position in the tail, or false when there is none.
bool FindEndRecord(const unsigned char *pucTail, size_t ulTail, size_t *pulEnd)
{
    for (size_t i = ulTail - kEndSize + 1; i-- > 0;) {
        if (Le32(pucTail + i) == kEndSig) {
            *pulEnd = i;
            return true;
        }
    }
    return false;
}

int CheckArchive(ArchiveReader *pstAr)
{
    const ArchiveReader &stAr = *pstAr;
    const char *pszPath = stAr.pszPath;
    if (stAr.ullSize < kEndSize) {
        return Unreadable(pszPath, "it is not a zip archive");
    }
    const size_t ulTail = stAr.ullSize < kFieldMax + kEndSize ? static_cast<size_t>(stAr.ullSize)
                                                               : kFieldMax + kEndSize;
    unsigned char *pucTail = stAr.pucField;
    size_t ulEnd = 0;
    if (!ReadRange(stAr, pucTail, ulTail, stAr.ullSize - ulTail) ||
        !FindEndRecord(pucTail, ulTail, &ulEnd)) {
        return Unreadable(pszPath, "it is not a zip archive");
    }
    // Its comment must reach exactly to the end of the file.
    const unsigned char *pucRec = pucTail + ulEnd;
    if (ulEnd + kEndSize + Le16(pucRec + 20) != ulTail) {
        return Unreadable(pszPath, "it has data after its end record");
    }
    const uint16_t uiCount = Le16(pucRec + 10);
    const uint32_t ulDirSize = Le32(pucRec + 12);
    const uint32_t ulDirOffset = Le32(pucRec + 16);
    if (Le16(pucRec + 4) != 0 || Le16(pucRec + 6) != 0 || Le16(pucRec + 8) != uiCount) {
        return Unreadable(pszPath, "it spans several volumes");
    }
    if (uiCount == 0xffff || ulDirSize == kZip64Marker || ulDirOffset == kZip64Marker) {
        return Unreadable(pszPath, "it needs zip64");
    }
    if (uiCount > ARCHIVE_MEMBERS_MAX) {
        return Unreadable(pszPath, "it has more members than a bundle holds");
    }
    const uint64_t ullEndPos = stAr.ullSize - ulTail + ulEnd;
    const uint64_t ullDirEnd = uint64_t{ulDirOffset} + ulDirSize;
    if (ullDirEnd != ullEndPos) {
        return Unreadable(pszPath, "it holds data outside its members");
    }

    uint64_t ullPos = ulDirOffset;
    uint64_t ullNextLocal = 0;
    for (unsigned i = 0; i < uiCount; ++i) {
        int iRet = CheckMember(pstAr, &ullPos, &ullNextLocal);
        if (iRet != ARCHIVE_OK) {
            return iRet;
        }
        if (ullPos > ullDirEnd || ullNextLocal > ulDirOffset) {
            return Unreadable(pszPath, "its directory is broken");
        }
    }
    if (ullPos != ullDirEnd || ullNextLocal != ulDirOffset) {
        return Unreadable(pszPath, "it holds data outside its members");
    }
    return ARCHIVE_OK;
}

struct TreeWalk {
    const char *pszArchive;
    const char *pszKeep;
    char szPath[kTreePathSize];  // of the entry, below the unpacked directory
};

// Checks the directory open on fd, whose path is szPath.
int CheckDirTree(TreeWalk *pstWalk, UniqueFd fd, int iDepth)
{
    UniqueDir stDir = Fdopendir(std::move(fd));
    if (!stDir) {
        return Refused(pstWalk->pszArchive, pstWalk->szPath, strlen(pstWalk->szPath),
                       "cannot be read");
    }
    const int iDirFd = dirfd(stDir.get());
    const size_t ulBase = strlen(pstWalk->szPath);
    for (;;) {
        errno = 0;
        const struct dirent *pstEnt = readdir(stDir.get());
        if (pstEnt == nullptr) {
            break;
        }
        const char *pszName = pstEnt->d_name;
        if (strcmp(pszName, ".") == 0 || strcmp(pszName, "..") == 0) {
            continue;
        }
        char *pszPath = pstWalk->szPath;
        if (iDepth >= kTreeDepthMax ||
            !text::AppendFormat(pszPath, sizeof(pstWalk->szPath), "%s%s", ulBase > 0 ? "/" : "",
                                pszName)) {
            return Refused(pstWalk->pszArchive, pszName, strlen(pszName), "lies too deep");
        }
        if (iDepth == 0 && strcmp(pszName, pstWalk->pszKeep) != 0) {
            UPDATE_REPORT_LOG("custom archive member %s lies outside %s, not used.\n", pszName,
                              pstWalk->pszKeep);
        }
        struct stat st;
        if (fstatat(iDirFd, pszName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return Refused(pstWalk->pszArchive, pszPath, strlen(pszPath), "cannot be read");
        }
        // What other users may change, and set-id bits, the bundle's files
        // never need. The directory is this process's alone (mode 0700), so
        // nothing can swap the entry between the look and the change.
        if (S_ISREG(st.st_mode)) {
            if (st.st_nlink != 1) {
                return Refused(pstWalk->pszArchive, pszPath, strlen(pszPath), "is a hard link");
            }
            if (fchmodat(iDirFd, pszName, st.st_mode & 0755, 0) != 0) {
                return Refused(pstWalk->pszArchive, pszPath, strlen(pszPath), "cannot be read");
            }
        } else if (S_ISDIR(st.st_mode)) {
            UniqueFd sub(openat(iDirFd, pszName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub || fchmod(sub.get(), (st.st_mode & 0755) | 0700) != 0) {
                return Refused(pstWalk->pszArchive, pszPath, strlen(pszPath), "cannot be read");
            }
            int iRet = CheckDirTree(pstWalk, std::move(sub), iDepth + 1);
            if (iRet != ARCHIVE_OK) {
                return iRet;
            }
        } else {
            return Refused(pstWalk->pszArchive, pszPath, strlen(pszPath), ModeFault(st.st_mode));
        }
        pszPath[ulBase] = '\0';
    }
    if (errno != 0) {
        return Refused(pstWalk->pszArchive, pstWalk->szPath, strlen(pstWalk->szPath),
                       "cannot be read");
    }
    return ARCHIVE_OK;
}

} // namespace

int oem::CheckCustomArchive(const char *pszArchive, uint64_t ullRoom, uint64_t *pullUnpacked)
{
    UniqueFd fd(open(pszArchive, O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0) {
        return Unreadable(pszArchive, strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return Unreadable(pszArchive, "it is not a regular file");
    }
    UniqueBuffer buf(kFieldMax + kEndSize);
    UniqueBuffer in(kDataPiece);
    UniqueBuffer out(kDataPiece);
    UniqueBuffer names(size_t{ARCHIVE_MEMBERS_MAX} * ARCHIVE_NAME_MAX);
    UniqueBuffer lens(ARCHIVE_MEMBERS_MAX * sizeof(uint16_t));
    if (!buf || !in || !out || !names || !lens) {
        return Unreadable(pszArchive, strerror(ENOMEM));
    }
    ArchiveReader stAr = {.pszPath = pszArchive,
                          .iFd = fd.get(),
                          .ullSize = static_cast<uint64_t>(st.st_size),
                          .pucField = buf.get(),
                          .pucIn = in.get(),
                          .pucOut = out.get(),
                          .pucNames = names.get(),
                          .puiNameLens = reinterpret_cast<uint16_t *>(lens.get()),
                          .uMembers = 0,
                          .ullRoom = ullRoom < ARCHIVE_UNPACKED_MAX ? ullRoom : ARCHIVE_UNPACKED_MAX,
                          .ullUnpacked = 0};
    int iRet = CheckArchive(&stAr);
    if (iRet == ARCHIVE_OK && pullUnpacked != nullptr) {
        *pullUnpacked = stAr.ullUnpacked;
    }
    return iRet;
}

int oem::CheckUnpackedTree(const char *pszArchive, const char *pszDir, const char *pszKeep)
{
    TreeWalk stWalk = {pszArchive, pszKeep, {}};
    UniqueFd fd(open(pszDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        return Refused(pszArchive, pszDir, strlen(pszDir), "cannot be read");
    }
    return CheckDirTree(&stWalk, std::move(fd), 0);
}
