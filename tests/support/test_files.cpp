/*
 * Reads and writes whole files through plain descriptors. The path readers share ReadInto and
 * differ in what they return when the open fails; the other writers end in the overload that takes
 * a pointer and a length. Reads and writes interrupted by a signal are repeated, while another
 * read error ends the loop like the end of the file and keeps the bytes read so far.
 */
#include "support/test_files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Appends the bytes of the file at strPath to *pOut; false when it cannot be
// opened.
template <typename Buffer>
bool ReadInto(const std::string &strPath, Buffer *pOut)
{
    int fd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char acBuf[65536];
    for (;;) {
        ssize_t n = read(fd, acBuf, sizeof(acBuf));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        pOut->insert(pOut->end(), acBuf, acBuf + n);
    }
    close(fd);
    return true;
}

} // namespace

std::string ReadFile(const std::string &strPath)
{
    std::string strText;
    (void)ReadInto(strPath, &strText);
    return strText;
}

std::string ReadFileOr(const std::string &strPath, const std::string &strMissing)
{
    std::string strText;
    // An empty file still opens, so it gives "" and not strMissing.
    return ReadInto(strPath, &strText) ? strText : strMissing;
}

std::vector<unsigned char> ReadFileBytes(const std::string &strPath)
{
    std::vector<unsigned char> vecData;
    (void)ReadInto(strPath, &vecData);
    return vecData;
}

std::string ReadFdFromStart(int fd)
{
    std::string strText;
    char acBuf[65536];
    for (off_t off = 0;;) {
        // After a capture the shared file offset stands behind the last byte written, so a plain
        // read would find nothing; off counts from 0 instead.
        ssize_t n = pread(fd, acBuf, sizeof(acBuf), off);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        strText.append(acBuf, static_cast<size_t>(n));
        off += n;
    }
    return strText;
}

bool WriteFile(const std::string &strPath, const void *pData, size_t ulLen)
{
    int fd = open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        return false;
    }
    const char *p = static_cast<const char *>(pData);
    size_t ulDone = 0;
    while (ulDone < ulLen) {
        // write may take fewer bytes than asked, so the loop goes on from ulDone.
        ssize_t n = write(fd, p + ulDone, ulLen - ulDone);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        ulDone += static_cast<size_t>(n);
    }
    // close comes first in the test so that the descriptor is released after a short write too.
    return close(fd) == 0 && ulDone == ulLen;
}

bool WriteFile(const std::string &strPath, const std::string &strText)
{
    return WriteFile(strPath, strText.data(), strText.size());
}

bool WriteFile(const std::string &strPath, const std::vector<unsigned char> &vecData)
{
    return WriteFile(strPath, vecData.data(), vecData.size());
}

bool WriteFile(const std::string &strPath, const std::string &strText, mode_t mode)
{
    // chmod sets the mode afterwards because the umask can clear bits of the mode given to open.
    return WriteFile(strPath, strText) && chmod(strPath.c_str(), mode) == 0;
}

bool Exists(const std::string &strPath)
{
    return access(strPath.c_str(), F_OK) == 0;
}
