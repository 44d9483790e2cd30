/*
 * Turns a PkgSpec into a package file, or puts a reason in the caller's string and leaves no
 * partly written output. What can be refused from the spec is refused before the output is opened.
 * The layout step then fixes every body's offset, and the file is written front to back: a head
 * with a blank version record, the bodies, and last the record itself, because its crcSum depends
 * on the bodies. The layout only borrows pointers into the spec, so the spec must stay alive and
 * unchanged until writing ends. The header digest is added by path, after the file is closed.
 */
#include "pkg_writer.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/io.h"
#include "base/unique_fd.h"
#include "package/package_format.h"
#include "pkg_sign.h"

namespace {

// The separate declaration carries the printf attribute, which GCC does not take in this place on
// a definition. With it the compiler checks each call's arguments against the format string.
std::string Format(const char *pszFmt, ...) __attribute__((format(printf, 1, 2)));

std::string Format(const char *pszFmt, ...)
{
    // vsnprintf cuts the text at 1023 characters, so a message with a very long path loses its
    // tail but still ends in a NUL.
    char szText[1024];
    va_list ap;
    va_start(ap, pszFmt);
    vsnprintf(szText, sizeof(szText), pszFmt, ap);
    va_end(ap);
    return szText;
}

// "out/prog.bin" gives "prog.bin", a path without a slash comes back whole, and one that ends in a
// slash gives an empty name.
std::string BaseName(const std::string &strPath)
{
    size_t ulSlash = strPath.find_last_of('/');
    return ulSlash == std::string::npos ? strPath : strPath.substr(ulSlash + 1);
}

// {"A", "B"} gives "A$B". An element that itself holds a '$' passes unchanged and then looks like
// two board types in the package.
std::string JoinCompat(const PkgSpec &stSpec)
{
    std::string strList;
    for (size_t i = 0; i < stSpec.vecCompat.size(); ++i) {
        if (i != 0) {
            strList += '$';
        }
        strList += stSpec.vecCompat[i];
    }
    return strList;
}

// ulMax itself is still allowed. The '$' test keeps the fields in place: an inner version "1$2"
// would put the "2" where the reserved field belongs and shift everything after it.
int CheckField(const char *pszWhat, const std::string &strText, size_t ulMax,
               std::string *pstrError)
{
    if (strText.size() > ulMax) {
        *pstrError = Format("%s has %zu characters, at most %zu fit", pszWhat, strText.size(), ulMax);
        return -1;
    }
    if (strText.find('$') != std::string::npos) {
        *pstrError = Format("%s contains '$', which separates the version record's fields", pszWhat);
        return -1;
    }
    if (strText.find('\0') != std::string::npos) {
        *pstrError = Format("%s contains a NUL byte", pszWhat);
        return -1;
    }
    return 0;
}

// Body length of an image: the file's size or the bytes given.
int ImageLength(const PkgImage &stImage, uint64_t *pullLen, std::string *pstrError)
{
    // Bytes held in memory need no file checks. An empty body passes too: it gets length 0, and
    // the next body then starts at the same offset.
    if (stImage.strFile.empty()) {
        *pullLen = stImage.strData.size();
        return 0;
    }
    struct stat st;
    if (stat(stImage.strFile.c_str(), &st) != 0) {
        *pstrError = Format("slot %u: cannot read %s: %s", stImage.ulSlot, stImage.strFile.c_str(),
                            strerror(errno));
        return -1;
    }
    // The layout is computed from st_size before anything is read, and only a regular file has a
    // size that says how much reading it will yield.
    if (!S_ISREG(st.st_mode)) {
        *pstrError =
            Format("slot %u: %s is not a regular file", stImage.ulSlot, stImage.strFile.c_str());
        return -1;
    }
    // stat succeeds on a file that may not be read, so the permission is asked for separately,
    // before an output file exists.
    if (access(stImage.strFile.c_str(), R_OK) != 0) {
        *pstrError = Format("slot %u: cannot read %s: %s", stImage.ulSlot, stImage.strFile.c_str(),
                            strerror(errno));
        return -1;
    }
    *pullLen = static_cast<uint64_t>(st.st_size);
    return 0;
}

// The plan that the writing step follows. Both vectors hold ulEntries elements and are indexed by
// slot number, and vecBySlot points into the PkgSpec the plan was made from.
struct Layout {
    uint32_t ulEntries = 0;  // table entries written
    uint64_t ullBodyStart = PACKAGE_BODY_OFFSET;
    std::vector<SubImageEntry> vecTable;
    std::vector<const PkgImage *> vecBySlot; // null for empty slots
};

// Works in two passes: the first finds the highest slot and so the table size, the second walks
// the slots in ascending order and hands out offsets. Images given for slots 4 and 0 make five
// entries, with slot 0's body first and slots 1 to 3 left zero.
int MakeLayout(const PkgSpec &stSpec, Layout *pstLayout, std::string *pstrError)
{
    uint32_t ulEntries = 0;
    for (const PkgImage &stImage : stSpec.vecImages) {
        if (stImage.ulSlot > PKG_MAX_SLOT) {
            *pstrError = Format("slot %u is out of range (0 to %u)", stImage.ulSlot, PKG_MAX_SLOT);
            return -1;
        }
        // The range check above comes first, so the + 1 cannot overflow and the table cannot grow
        // past PACKAGE_MAX_SUB_IMAGES entries.
        if (stImage.ulSlot + 1 > ulEntries) {
            ulEntries = stImage.ulSlot + 1;
        }
    }
    // An overridden count is let through without images, so that a package with an empty table can
    // be made for tests.
    if (ulEntries == 0 && !stSpec.bCount) {
        *pstrError = "no sub-image given: a package needs at least one";
        return -1;
    }
    pstLayout->ulEntries = ulEntries;
    pstLayout->vecTable.assign(ulEntries, SubImageEntry{});
    pstLayout->vecBySlot.assign(ulEntries, nullptr);
    for (const PkgImage &stImage : stSpec.vecImages) {
        if (pstLayout->vecBySlot[stImage.ulSlot] != nullptr) {
            *pstrError = Format("slot %u is given twice", stImage.ulSlot);
            return -1;
        }
        pstLayout->vecBySlot[stImage.ulSlot] = &stImage;
    }

    // Bodies normally start at PACKAGE_BODY_OFFSET, and only a table that reaches past it pushes
    // them back. The multiplication is done in 64 bits.
    uint64_t ullTableEnd = PACKAGE_TABLE_OFFSET + uint64_t{ulEntries} * sizeof(SubImageEntry);
    uint64_t ullOffset = ullTableEnd > PACKAGE_BODY_OFFSET ? ullTableEnd : PACKAGE_BODY_OFFSET;
    pstLayout->ullBodyStart = ullOffset;
    for (uint32_t s = 0; s < ulEntries; ++s) {
        const PkgImage *pstImage = pstLayout->vecBySlot[s];
        if (pstImage == nullptr) {
            continue;
        }
        std::string strName = pstImage->strName.empty() ? BaseName(pstImage->strFile) : pstImage->strName;
        // The >= keeps one byte of the field for the terminating NUL: in a 128-byte field 127
        // characters fit.
        if (strName.size() >= sizeof(SubImageEntry::FileName)) {
            *pstrError = Format("slot %u: name \"%s\" has %zu characters, at most %zu fit", s,
                                strName.c_str(), strName.size(), sizeof(SubImageEntry::FileName) - 1);
            return -1;
        }
        uint64_t ullLen = 0;
        if (ImageLength(*pstImage, &ullLen, pstrError) != 0) {
            return -1;
        }
        // The device reads the package with signed 32-bit offsets.
        if (ullOffset + ullLen >= PACKAGE_OFFSET_LIMIT) {
            *pstrError = Format("slot %u: the sub-image would end at byte %" PRIu64
                                ", beyond the package limit of 2^31 bytes",
                                s, ullOffset + ullLen);
            return -1;
        }
        SubImageEntry &stEntry = pstLayout->vecTable[s];
        // No terminator is copied. The entry was zeroed when the table was assigned, so the rest
        // of the field is already NUL.
        memcpy(stEntry.FileName, strName.data(), strName.size());
        stEntry.FileLength = static_cast<uint32_t>(ullLen);
        stEntry.FileOffset = static_cast<uint32_t>(ullOffset);
        stEntry.FlashOffset = pstImage->ulFlashOffset;
        // Bodies lie back to back without padding: one of 100 bytes at offset 4096 puts the next
        // at 4196.
        ullOffset += ullLen;
    }
    return 0;
}

// Stores the lowest byte first whatever the host's byte order is: 0x01020304 becomes 04 03 02 01.
void PutLe32(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

int WriteBytes(int fd, const void *pData, size_t ulLen, const char *pszOut, std::string *pstrError)
{
    if (io::WriteFull(fd, pData, ulLen) < 0) {
        *pstrError = Format("cannot write %s: %s", pszOut, strerror(errno));
        return -1;
    }
    return 0;
}

// Copies exactly ulLen bytes, the length already written to the table. A file that has grown since
// is cut at that length and one that has shrunk is an error, since either way the offsets of later
// bodies are fixed.
int CopyBody(int fdOut, const PkgImage &stImage, uint32_t ulLen, const char *pszOut,
             std::string *pstrError)
{
    if (stImage.strFile.empty()) {
        return WriteBytes(fdOut, stImage.strData.data(), stImage.strData.size(), pszOut, pstrError);
    }
    UniqueFd in(open(stImage.strFile.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) {
        *pstrError = Format("cannot read %s: %s", stImage.strFile.c_str(), strerror(errno));
        return -1;
    }
    std::vector<unsigned char> vecBuf(PACKAGE_PIECE_SIZE);
    uint64_t ullLeft = ulLen;
    while (ullLeft > 0) {
        size_t ulWant = ullLeft < vecBuf.size() ? static_cast<size_t>(ullLeft) : vecBuf.size();
        ssize_t lRead = io::ReadFull(in.get(), vecBuf.data(), ulWant);
        if (lRead < 0) {
            *pstrError = Format("cannot read %s: %s", stImage.strFile.c_str(), strerror(errno));
            return -1;
        }
        if (lRead == 0) {
            *pstrError = Format("%s became shorter while it was copied", stImage.strFile.c_str());
            return -1;
        }
        if (WriteBytes(fdOut, vecBuf.data(), static_cast<size_t>(lRead), pszOut, pstrError) != 0) {
            return -1;
        }
        ullLeft -= static_cast<uint64_t>(lRead);
    }
    return 0;
}

int WriteAll(const PkgSpec &stSpec, const Layout &stLayout, int fd, const char *pszOut,
             std::string *pstrError)
{
    // Header with an empty version record: the record carries the CRC, which
    // is known only once the bodies are in place. The first 4096 bytes are
    // outside the CRC, so it is filled in afterwards.
    std::vector<unsigned char> vecHead(static_cast<size_t>(stLayout.ullBodyStart), 0);
    // These copies have no bounds check of their own. They rely on PKG_CheckSpec having limited
    // the list to less than PACKAGE_COMPAT_SIZE, which also leaves a zero byte behind it.
    std::string strCompat = JoinCompat(stSpec);
    memcpy(vecHead.data() + PACKAGE_COMPAT_OFFSET, strCompat.data(), strCompat.size());
    PutLe32(vecHead.data() + PACKAGE_COUNT_OFFSET, stSpec.bCount ? stSpec.ulCount : stLayout.ulEntries);
    for (uint32_t s = 0; s < stLayout.ulEntries; ++s) {
        const SubImageEntry &stEntry = stLayout.vecTable[s];
        // The integers go through PutLe32 at their offsetof positions instead of copying the whole
        // struct, so the file's byte order does not depend on the host.
        unsigned char *p = vecHead.data() + PACKAGE_TABLE_OFFSET + s * sizeof(SubImageEntry);
        memcpy(p, stEntry.FileName, sizeof(stEntry.FileName));
        PutLe32(p + offsetof(SubImageEntry, FileLength), stEntry.FileLength);
        PutLe32(p + offsetof(SubImageEntry, FileOffset), stEntry.FileOffset);
        PutLe32(p + offsetof(SubImageEntry, FlashOffset), stEntry.FlashOffset);
    }
    if (WriteBytes(fd, vecHead.data(), vecHead.size(), pszOut, pstrError) != 0) {
        return -1;
    }
    // This must be the same ascending order in which the offsets were given out, because the
    // bodies are simply appended and nothing seeks to FileOffset.
    for (uint32_t s = 0; s < stLayout.ulEntries; ++s) {
        const PkgImage *pstImage = stLayout.vecBySlot[s];
        if (pstImage != nullptr &&
            CopyBody(fd, *pstImage, stLayout.vecTable[s].FileLength, pszOut, pstrError) != 0) {
            return -1;
        }
    }

    uint32_t uiCrc = 0;
    if (UPDATE_CountCrc(fd, &uiCrc) != 0) {
        *pstrError = Format("cannot compute the CRC of %s", pszOut);
        return -1;
    }
    std::string strHead = PKG_VersionRecord(stSpec, uiCrc);
    if (strHead.size() >= PACKAGE_HEAD_SIZE) {
        *pstrError = Format("the version record \"%s\" has %zu characters, at most %u fit",
                            strHead.c_str(), strHead.size(), PACKAGE_HEAD_SIZE - 1);
        return -1;
    }
    // pwrite takes an absolute offset, so it does not matter where the CRC pass left the file
    // position. The record is shorter than its area, and the zeros written earlier terminate it.
    if (pwrite(fd, strHead.data(), strHead.size(), PACKAGE_HEAD_OFFSET) !=
        static_cast<ssize_t>(strHead.size())) {
        *pstrError = Format("cannot write %s: %s", pszOut, strerror(errno));
        return -1;
    }
    return 0;
}

} // namespace

// 5 gives "5", 0xFFFFFFFF gives "-1" and 0x80000000 gives "-2147483648", the longest text
// possible.
std::string PKG_CrcSumText(uint32_t uiCrc)
{
    return Format("%" PRId32, static_cast<int32_t>(uiCrc));
}

// A raw head replaces everything, and uiCrc is then ignored, as it is when strCrcText is used.
// Otherwise inner version "A", an empty reserved field, public version "B" and CRC 5 give
// "A$$B$5".
std::string PKG_VersionRecord(const PkgSpec &stSpec, uint32_t uiCrc)
{
    if (stSpec.bRawHead) {
        return stSpec.strRawHead;
    }
    return stSpec.strInnerVersion + "$" + stSpec.strReserved + "$" + stSpec.strPubVersion + "$" +
           (stSpec.bCrcText ? stSpec.strCrcText : PKG_CrcSumText(uiCrc));
}

int PKG_CheckSpec(const PkgSpec &stSpec, std::string *pstrError)
{
    if (stSpec.bRawHead) {
        if (stSpec.strRawHead.size() >= PACKAGE_HEAD_SIZE) {
            *pstrError = Format("the version record has %zu characters, at most %u fit",
                                stSpec.strRawHead.size(), PACKAGE_HEAD_SIZE - 1);
            return -1;
        }
    } else {
        if (CheckField("the inner version", stSpec.strInnerVersion, HEAD_INNER_VERSION_LEN,
                       pstrError) != 0 ||
            CheckField("the reserved field", stSpec.strReserved, HEAD_RESERVED_LEN, pstrError) != 0 ||
            CheckField("the public version", stSpec.strPubVersion, HEAD_PUB_VERSION_LEN,
                       pstrError) != 0) {
            return -1;
        }
        if (stSpec.bCrcText &&
            CheckField("the crcSum text", stSpec.strCrcText, HEAD_CRC_SUM_LEN, pstrError) != 0) {
            return -1;
        }
        // The record must fit with the longest crcSum a CRC can give
        // (-2147483648), so that whether it fits never depends on the bodies.
        std::string strWorst = PKG_VersionRecord(stSpec, 0x80000000u);
        if (strWorst.size() >= PACKAGE_HEAD_SIZE) {
            *pstrError = Format("the version record has %zu characters with its crcSum, at most %u fit",
                                strWorst.size(), PACKAGE_HEAD_SIZE - 1);
            return -1;
        }
    }
    // The compatibility list lies outside the version record, so its limits hold for a raw head as
    // well.
    std::string strCompat = JoinCompat(stSpec);
    if (strCompat.size() >= PACKAGE_COMPAT_SIZE) {
        *pstrError = Format("the compatibility list has %zu characters, at most %u fit",
                            strCompat.size(), PACKAGE_COMPAT_SIZE - 1);
        return -1;
    }
    if (strCompat.find('\0') != std::string::npos) {
        *pstrError = "the compatibility list contains a NUL byte";
        return -1;
    }
    // The layout is made only for its checks and thrown away. PKG_WritePackage makes its own.
    Layout stLayout;
    return MakeLayout(stSpec, &stLayout, pstrError);
}

int PKG_WritePackage(const PkgSpec &stSpec, const char *pszOut, std::string *pstrError)
{
    if (PKG_CheckSpec(stSpec, pstrError) != 0) {
        return -1;
    }
    Layout stLayout;
    if (MakeLayout(stSpec, &stLayout, pstrError) != 0) {
        return -1;
    }
    // An existing file is truncated only here, so a spec that is refused leaves it untouched.
    // Reading is needed as well as writing because the CRC is computed through this same
    // descriptor.
    UniqueFd fd(open(pszOut, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) {
        *pstrError = Format("cannot create %s: %s", pszOut, strerror(errno));
        return -1;
    }
    if (WriteAll(stSpec, stLayout, fd.get(), pszOut, pstrError) != 0) {
        fd.reset();
        unlink(pszOut);
        return -1;
    }
    // A delayed write error may be reported only by close, so its result decides whether the
    // package counts as written.
    if (fd.Close() != 0) {
        *pstrError = Format("cannot write %s: %s", pszOut, strerror(errno));
        unlink(pszOut);
        return -1;
    }
    // A count that is not the table's own describes no table to digest.
    if (stSpec.bHeaderDigest && !stSpec.bCount && PKG_SealPackage(pszOut, pstrError) != 0) {
        unlink(pszOut);
        return -1;
    }
    return 0;
}
