#include "oem/custom_archive.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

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
};

bool ReadAt(const ArchiveReader &stAr, void *pBuf, size_t ulLen, uint64_t ullOffset)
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

// The name as the report shows it: at most ARCHIVE_NAME_MAX bytes, control
// characters as '?'.
int Refused(const char *pszArchive, const void *pName, size_t ulLen, const char *pszWhy)
{
    char szName[ARCHIVE_NAME_MAX + 1];
    const size_t ulMax = ARCHIVE_NAME_MAX;
    size_t ulShown = ulLen < ulMax ? ulLen : ulMax;
    const auto *pucName = static_cast<const unsigned char *>(pName);
    for (size_t i = 0; i < ulShown; ++i) {
        szName[i] = pucName[i] < 0x20 || pucName[i] == 0x7f ? '?' : static_cast<char>(pucName[i]);
    }
    szName[ulShown] = '\0';
    UPDATE_REPORT("custom archive %s refused: member %s %s.\n", pszArchive, szName, pszWhy);
    return ARCHIVE_REFUSED;
}

// Why a member name must not be unpacked; nullptr when it may.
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
            if (i - ulStart == 2 && pucName[ulStart] == '.' && pucName[ulStart + 1] == '.') {
                return "has a .. component";
            }
            ulStart = i + 1;
            continue;
        }
        // Some tools take a backslash for a separator; control characters
        // belong in no name.
        if (pucName[i] < 0x20 || pucName[i] == 0x7f || pucName[i] == '\\') {
            return "has an unusable name";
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

// An extra field block: a tool that knows the Unicode path field unpacks
// the member under that name instead of the header's.
int CheckExtra(const ArchiveReader &stAr, size_t ulLen)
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
            // version (1), CRC of the header name (4), the name
            if (ulData < 5) {
                return Unreadable(stAr.pszPath, "a member's extra field is broken");
            }
            const unsigned char *pucName = pucExtra + i + 5;
            const char *pszFault = NameFault(pucName, ulData - 5);
            if (pszFault != nullptr) {
                return Refused(stAr.pszPath, pucName, ulData - 5, pszFault);
            }
        }
        i += ulData;
    }
    return ARCHIVE_OK;
}

// One member: its directory entry at ullPos, its local header where the
// last member ended (*pullNextLocal, moved past this member's data).
int CheckMember(const ArchiveReader &stAr, uint64_t *pullPos, uint64_t *pullNextLocal)
{
    const char *pszPath = stAr.pszPath;
    unsigned char aucDir[kCentralSize];
    if (!ReadAt(stAr, aucDir, sizeof(aucDir), *pullPos) || Le32(aucDir) != kCentralSig) {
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
    if (!ReadAt(stAr, aucName, ulNameRead, *pullPos + kCentralSize) ||
        !ReadAt(stAr, stAr.pucField, ulExtraLen, *pullPos + kCentralSize + ulNameLen)) {
        return Unreadable(pszPath, "its directory is broken");
    }
    const char *pszFault = NameFault(aucName, ulNameLen);
    if (pszFault == nullptr) {
        pszFault = ModeFault(static_cast<mode_t>(ulExternal >> 16));
    }
    if (pszFault != nullptr) {
        return Refused(pszPath, aucName, ulNameRead, pszFault);
    }
    int iRet = CheckExtra(stAr, ulExtraLen);
    if (iRet != ARCHIVE_OK) {
        return iRet;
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
    if (ulLocal != *pullNextLocal || !ReadAt(stAr, aucLocal, sizeof(aucLocal), ulLocal) ||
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
        ReadAt(stAr, aucLocalName, ulNameLen, ulLocal + kLocalSize) &&
        memcmp(aucLocalName, aucName, ulNameLen) == 0 &&
        ((uiFlags & kFlagDescriptor) != 0 ||
         (Le32(aucLocal + 14) == ulCrc && Le32(aucLocal + 18) == ulPacked &&
          Le32(aucLocal + 22) == ulSize));
    if (!bSameHeader ||
        !ReadAt(stAr, stAr.pucField, ulLocalExtraLen, ulLocal + kLocalSize + ulNameLen)) {
        return Unreadable(pszPath, "a member's header differs from its directory entry");
    }
    iRet = CheckExtra(stAr, ulLocalExtraLen);
    if (iRet != ARCHIVE_OK) {
        return iRet;
    }

    uint64_t ullEnd = uint64_t{ulLocal} + kLocalSize + ulNameLen + ulLocalExtraLen + ulPacked;
    if ((uiFlags & kFlagDescriptor) != 0) {
        // CRC and sizes follow the data, with or without a signature.
        unsigned char aucDesc[16];
        const unsigned char *pucDesc = aucDesc;
        size_t ulDescLen = 12;
        if (ReadAt(stAr, aucDesc, 4, ullEnd) && Le32(aucDesc) == kDescriptorSig) {
            pucDesc = aucDesc + 4;
            ulDescLen = 16;
        }
        if (!ReadAt(stAr, aucDesc, ulDescLen, ullEnd) || Le32(pucDesc) != ulCrc ||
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

int CheckArchive(const ArchiveReader &stAr)
{
    const char *pszPath = stAr.pszPath;
    if (stAr.ullSize < kEndSize) {
        return Unreadable(pszPath, "it is not a zip archive");
    }
    const size_t ulTail = stAr.ullSize < kFieldMax + kEndSize ? static_cast<size_t>(stAr.ullSize)
                                                               : kFieldMax + kEndSize;
    unsigned char *pucTail = stAr.pucField;
    size_t ulEnd = 0;
    if (!ReadAt(stAr, pucTail, ulTail, stAr.ullSize - ulTail) ||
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
    const uint64_t ullEndPos = stAr.ullSize - ulTail + ulEnd;
    const uint64_t ullDirEnd = uint64_t{ulDirOffset} + ulDirSize;
    if (ullDirEnd != ullEndPos) {
        return Unreadable(pszPath, "it holds data outside its members");
    }

    uint64_t ullPos = ulDirOffset;
    uint64_t ullNextLocal = 0;
    for (unsigned i = 0; i < uiCount; ++i) {
        int iRet = CheckMember(stAr, &ullPos, &ullNextLocal);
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
int CheckTreeAt(TreeWalk *pstWalk, UniqueFd fd, int iDepth)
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
            int iRet = CheckTreeAt(pstWalk, std::move(sub), iDepth + 1);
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

int oem::CheckCustomArchive(const char *pszArchive)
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
    if (!buf) {
        return Unreadable(pszArchive, strerror(ENOMEM));
    }
    ArchiveReader stAr = {pszArchive, fd.get(), static_cast<uint64_t>(st.st_size), buf.get()};
    return CheckArchive(stAr);
}

int oem::CheckUnpackedTree(const char *pszArchive, const char *pszDir, const char *pszKeep)
{
    TreeWalk stWalk = {pszArchive, pszKeep, {}};
    UniqueFd fd(open(pszDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        return Refused(pszArchive, pszDir, strlen(pszDir), "cannot be read");
    }
    return CheckTreeAt(&stWalk, std::move(fd), 0);
}
