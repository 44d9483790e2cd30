#include "applets/applet_util.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/ioctl.h>
#include <unistd.h>

void applets::Fail(const char *pszFmt, ...)
{
    va_list ap;
    va_start(ap, pszFmt);
    fputs("update: ", stderr);
    vfprintf(stderr, pszFmt, ap);
    fputc('\n', stderr);
    va_end(ap);
    exit(1);
}

int APPLET_OpenOrExit(const char *pszPath, int iFlags)
{
    int iFd = open(pszPath, iFlags | O_CLOEXEC);
    if (iFd < 0) {
        applets::Fail("can't open '%s' (error %s)", pszPath, strerror(errno));
    }
    return iFd;
}

void APPLET_SeekOrExit(int iFd, unsigned long ulOffset)
{
    // An offset off_t cannot hold would turn negative or wrap to another
    // place on the device; refuse it as the failed seek it would be.
    static_assert(sizeof(off_t) >= sizeof(unsigned long), "off_t must hold every offset");
    if (ulOffset > static_cast<unsigned long long>(std::numeric_limits<off_t>::max())) {
        applets::Fail("lseek(%lu) (error %s)", ulOffset, strerror(EOVERFLOW));
    }
    off_t llOffset = static_cast<off_t>(ulOffset);
    if (lseek(iFd, llOffset, SEEK_SET) != llOffset) {
        applets::Fail("lseek(%lu) (error %s)", ulOffset, strerror(errno));
    }
}

void APPLET_ReadExactOrExit(int iFd, void *pBuf, size_t ulCount)
{
    auto *pucBuf = static_cast<unsigned char *>(pBuf);
    size_t ulDone = 0;
    while (ulDone < ulCount) {
        ssize_t lRet = read(iFd, pucBuf + ulDone, ulCount - ulDone);
        if (lRet < 0 && errno == EINTR) {
            continue;
        }
        if (lRet <= 0) {
            applets::Fail("short read");
        }
        ulDone += static_cast<size_t>(lRet);
    }
}

ssize_t APPLET_WriteFull(int iFd, const void *pBuf, size_t ulCount)
{
    const auto *pucBuf = static_cast<const unsigned char *>(pBuf);
    size_t ulDone = 0;
    while (ulDone < ulCount) {
        ssize_t lRet = write(iFd, pucBuf + ulDone, ulCount - ulDone);
        if (lRet < 0 && errno == EINTR) {
            continue;
        }
        if (lRet < 0) {
            // An error after some progress yields the count so far: if 4096 of 8192 bytes went out
            // before the failure, the result is 4096 and errno still holds the cause.
            return ulDone == 0 ? lRet : static_cast<ssize_t>(ulDone);
        }
        if (lRet == 0) {
            // The device takes nothing more; asking again would never end.
            break;
        }
        ulDone += static_cast<size_t>(lRet);
    }
    return static_cast<ssize_t>(ulDone);
}

int APPLET_IoctlOrExit(int iFd, unsigned long ulRequest, void *pArg)
{
    int iRet = ioctl(iFd, ulRequest, pArg);
    if (iRet < 0) {
        applets::Fail("ioctl %#x failed (error %s)", static_cast<unsigned int>(ulRequest),
                     strerror(errno));
    }
    return iRet;
}

UniqueBuffer APPLET_AllocOrExit(size_t ulSize)
{
    UniqueBuffer buf(ulSize);
    if (!buf) {
        applets::Fail("out-of-memory");
    }
    return buf;
}

void applets::CheckGeometryOrExit(const char *pszDev, const struct mtd_info_user *pstInfo)
{
    if (pstInfo->erasesize == 0) {
        applets::Fail("%s reports an erase size of 0", pszDev);
    }
    if (pstInfo->size == 0) {
        applets::Fail("%s reports a size of 0", pszDev);
    }
    if (pstInfo->size % pstInfo->erasesize != 0) {
        applets::Fail("%s: size 0x%x is not a multiple of the erase size 0x%x", pszDev,
                     pstInfo->size, pstInfo->erasesize);
    }
}
