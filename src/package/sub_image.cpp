#include "package/sub_image.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "base/file_lease.h"
#include "base/io.h"
#include "base/report.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "base/work_files.h"
#include "package/package_format.h"
#include "package/range_match.h"

int UPDATE_UnpackFile(const char *pszBinFile, uint32_t ulOffset, uint32_t ulLength,
                      const char *pszUnpackFileName)
{
    UniqueBuffer buf(PACKAGE_PIECE_SIZE);
    if (!buf) {
        UPDATE_REPORT_CONSOLE("malloc head memery failed!\n");
        return -1;
    }
    memset(buf.get(), 0, PACKAGE_PIECE_SIZE);

    UniqueFd in(open(pszBinFile, O_RDONLY | O_CLOEXEC));
    if (!in) {
        UPDATE_REPORT("Get Binfile: %s failed\n", pszBinFile);
        return -1;
    }
    if (lseek(in.get(), static_cast<off_t>(ulOffset), SEEK_SET) < 0) {
        UPDATE_REPORT("lseek image file failed. BinFile:%s\n", pszBinFile);
        return -1;
    }
    // Never written through what stands at the output's name: a link there
    // (to the package itself, say) is replaced by a file of this run's own,
    // which may be run (the package's updater) and which nobody else can
    // write. The running updater at that name stays (ETXTBSY): a second
    // stage of this very updater must not replace itself and start a third.
    UniqueFd out(work_files::Create(pszUnpackFileName, WORK_EXEC_MODE));
    if (!out) {
        UPDATE_REPORT("open pszUnpackFileName file:%s. fail\n", pszUnpackFileName);
        return -1;
    }

    uint32_t ulLeft = ulLength;
    while (ulLeft > 0) {
        size_t ulWant = ulLeft < PACKAGE_PIECE_SIZE ? ulLeft : PACKAGE_PIECE_SIZE;
        ssize_t lRead = io::ReadFull(in.get(), buf.get(), ulWant);
        if (lRead < 0) {
            UPDATE_REPORT("read bin file fail\n");
            return -1;
        }
        if (lRead == 0) {
            break;
        }
        // A write that stores less is continued, not taken as the end: only an
        // error or a write that makes no progress fails.
        if (io::WriteFull(out.get(), buf.get(), static_cast<size_t>(lRead)) < 0) {
            UPDATE_REPORT("write new file fail\n");
            return -1;
        }
        ulLeft -= static_cast<uint32_t>(lRead);
    }
    return 0;
}

int package::ExtractVerified(const VerifiedRange *pstFrom, const char *pszBinFile,
                             uint32_t ulOffset, uint32_t ulLength, const char *pszOut)
{
    UniqueBuffer buf(PACKAGE_PIECE_SIZE);
    if (!buf) {
        UPDATE_REPORT_CONSOLE("malloc head memery failed!\n");
        return -1;
    }
    const RangeDigest *pstDigest = pstFrom->pstDigest;
    if (pstDigest == nullptr || !pstDigest->bValid) {
        UPDATE_REPORT("%s: no digest of the range %u+%u to compare with, nothing extracted to %s\n",
                      pszBinFile, ulOffset, ulLength, pszOut);
        return -1;
    }
    RangeMatcher stMatch(pstDigest);
    if (!stMatch.Ok()) {
        UPDATE_REPORT_CONSOLE("malloc head memery failed!\n");
        return -1;
    }
    UniqueFd out(work_files::Create(pszOut, WORK_EXEC_MODE));
    if (!out) {
        UPDATE_REPORT("open pszUnpackFileName file:%s. fail\n", pszOut);
        return -1;
    }
    uint64_t ullDone = 0;
    while (ullDone < ulLength) {
        size_t ulWant = static_cast<size_t>(
            std::min<uint64_t>(PACKAGE_PIECE_SIZE, static_cast<uint64_t>(ulLength) - ullDone));
        ssize_t lRead = io::PreadFull(pstFrom->iBinFd, buf.get(), ulWant,
                                      static_cast<off_t>(ulOffset + ullDone));
        if (lRead < 0) {
            UPDATE_REPORT("read bin file fail\n");
            return -1;
        }
        if (lRead == 0) {
            break;
        }
        stMatch.Update(buf.get(), static_cast<size_t>(lRead));
        if (io::WriteFull(out.get(), buf.get(), static_cast<size_t>(lRead)) < 0) {
            UPDATE_REPORT("write new file fail\n");
            return -1;
        }
        ullDone += static_cast<uint64_t>(lRead);
    }
    const bool bWriter = file_lease::Broken();
    if (ullDone == ulLength && stMatch.Matches() && !bWriter) {
        return 0;
    }
    // Emptied before its name goes, so that nobody who opened it meanwhile
    // can run or load what it held.
    (void)ftruncate(out.get(), 0);
    (void)work_files::Remove(pszOut);
    UPDATE_REPORT(bWriter ? "package %s was opened for writing by another process (range %u+%u), "
                            "%s not extracted.\n"
                          : "package %s changed after its check (range %u+%u), %s not extracted.\n",
                  pszBinFile, ulOffset, ulLength, pszOut);
    return UPDATE_PACKAGE_CHANGED;
}

int package::CopyOpenPackage(int iBinFd, const char *pszBinFile, const char *pszOut)
{
    UniqueBuffer buf(PACKAGE_PIECE_SIZE);
    UniqueFd out(work_files::Create(pszOut, WORK_FILE_MODE));
    if (!buf || !out) {
        UPDATE_REPORT_LOG("relocate %s to %s failed: %s\n", pszBinFile, pszOut, strerror(errno));
        return -1;
    }
    for (uint64_t ullAt = 0;;) {
        ssize_t lRead = io::PreadFull(iBinFd, buf.get(), PACKAGE_PIECE_SIZE, static_cast<off_t>(ullAt));
        if (lRead == 0) {
            return 0;
        }
        if (lRead < 0 || io::WriteFull(out.get(), buf.get(), static_cast<size_t>(lRead)) < 0) {
            // The caller tells a full file system from a failed read by it.
            const int iErr = errno;
            UPDATE_REPORT_LOG("relocate %s to %s failed: %s\n", pszBinFile, pszOut, strerror(iErr));
            out.reset();
            (void)work_files::Remove(pszOut);
            errno = iErr;
            return -1;
        }
        ullAt += static_cast<uint64_t>(lRead);
    }
}

int package::HoldLease(int iBinFd, const char *pszBinFile)
{
    if (file_lease::Hold(iBinFd) == 0) {
        return 0;
    }
    if (errno == EAGAIN) {
        UPDATE_REPORT("package %s is open for writing by another process, update refused.\n",
                      pszBinFile);
        return UPDATE_PACKAGE_CHANGED;
    }
    UPDATE_REPORT_LOG("package %s takes no lease: %s\n", pszBinFile, strerror(errno));
    return 0;
}

int package::KeepPrivately(int iBinFd, const char *pszBinFile, char *pszOut, size_t cap)
{
    if (!work_files::PrivatePath(UPDATE_PACKAGE_NAME, pszOut, cap)) {
        UPDATE_REPORT("package %s cannot be kept in the work directory: %s\n", pszBinFile,
                      strerror(ENAMETOOLONG));
        return -1;
    }
    if (strcmp(pszBinFile, pszOut) == 0) {
        return 0;
    }
    if (work_files::Remove(pszOut) != 0) {
        UPDATE_REPORT("package %s cannot be kept as %s: %s\n", pszBinFile, pszOut, strerror(errno));
        return -1;
    }
    // The descriptor's file itself, whatever its name leads to now.
    char szOpen[48];
    if (text::Format(szOpen, sizeof(szOpen), "/proc/self/fd/%d", iBinFd) &&
        linkat(AT_FDCWD, szOpen, AT_FDCWD, pszOut, AT_SYMLINK_FOLLOW) == 0) {
        UPDATE_REPORT_LOG("package %s kept as %s\n", pszBinFile, pszOut);
        return 0;
    }
    UPDATE_REPORT_LOG("package %s not linked: %s\n", pszBinFile, strerror(errno));
    UPDATE_REPORT("update relocate %s -> %s\n", pszBinFile, pszOut);
    if (CopyOpenPackage(iBinFd, pszBinFile, pszOut) != 0) {
        const bool bNoRoom = errno == ENOSPC || errno == EDQUOT || errno == EFBIG;
        UPDATE_REPORT("package %s cannot be kept as %s.\n", pszBinFile, pszOut);
        return bNoRoom ? KEEP_NO_ROOM : -1;
    }
    return 0;
}

int UPDATE_IsRamFs(const char *pszPath)
{
    struct statfs stFs;
    if (statfs(pszPath, &stFs) != 0) {
        UPDATE_REPORT("update check fs of file %s error %s.\n", pszPath, strerror(errno));
        return 0;
    }
    // f_type is a signed word on 32-bit boards: compare the 32-bit pattern.
    auto ulType = static_cast<uint32_t>(stFs.f_type);
    if (ulType == TMPFS_MAGIC || ulType == RAMFS_MAGIC) {
        return 1;
    }
    UPDATE_REPORT("update file %s in fs 0x%lx (neither 0x%lx nor 0x%lx).\n", pszPath,
                  static_cast<unsigned long>(ulType), static_cast<unsigned long>(TMPFS_MAGIC),
                  static_cast<unsigned long>(RAMFS_MAGIC));
    return 0;
}

int package::NeedRelocate(const char *pszBinFile, const char *pszLocalPackage)
{
    if (strcmp(pszBinFile, pszLocalPackage) == 0) {
        return 0;
    }
    return UPDATE_IsRamFs(pszBinFile) == 1 ? 0 : 1;
}

int UPDATE_NeedRelocate(const char *pszBinFile)
{
    return package::NeedRelocate(pszBinFile, UPDATE_LOCAL_PACKAGE);
}

int UPDATE_GetBinDir(const char *pszBinFile, char *pszDir, size_t ulCap)
{
    if (ulCap <= 1) {
        return -1;
    }
    const char *pszName = strstr(pszBinFile, UPDATE_PACKAGE_NAME);
    if (pszName == nullptr) {
        UPDATE_REPORT("update invalid bin file %s (no %s).\n", pszBinFile, UPDATE_PACKAGE_NAME);
        return -1;
    }
    size_t ulLen = static_cast<size_t>(pszName - pszBinFile);
    if (ulLen >= ulCap) {
        UPDATE_REPORT("update invalid bin file %s (unexpected size %u, max %u).\n", pszBinFile,
                      static_cast<unsigned>(ulLen), static_cast<unsigned>(ulCap - 1));
        return -1;
    }
    // The home directory is what stands before the file's own name. A
    // directory whose name holds "Program.bin" (or a file name that only
    // ends in it) would be cut at the wrong place, and the second stage
    // would look for the package in another directory: refused.
    if (pszName[strlen(UPDATE_PACKAGE_NAME)] != '\0' || (ulLen != 0 && pszName[-1] != '/')) {
        UPDATE_REPORT("update invalid bin file %s (%s is not its file name).\n", pszBinFile,
                      UPDATE_PACKAGE_NAME);
        return -1;
    }
    if (ulLen == 0) {
        pszDir[0] = '.';
        pszDir[1] = '\0';
        return 0;
    }
    memcpy(pszDir, pszBinFile, ulLen);
    pszDir[ulLen] = '\0';
    return 0;
}
