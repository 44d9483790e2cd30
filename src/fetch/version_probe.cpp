#include "fetch/version_probe.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include "base/io.h"
#include "base/report.h"
#include "base/unique_fd.h"
#include "fetch/fetch_method.h"
#include "package/package_format.h"

int fetch::OpenPackageAt(const FetchPaths *pstPaths, const UpdateRequest *pstRequest,
                         const char *pszRemoteName, UniqueFd *pstFd)
{
    int iRet = UPDATE_LoadBinFileAt(pstPaths, pstRequest, pszRemoteName);
    if (iRet != 0) {
        UPDATE_REPORT("Get remote bin file failed.\n");
        return iRet;
    }

    // The transfer tools always store at the local package file; a download
    // or a local package is found under the remote name.
    const char *pszFile = fetch::FindMethod(pstRequest->TransType)->bKeptInPlace
                              ? pszRemoteName
                              : pstPaths->pszLocalPackage;
    UPDATE_REPORT_LOG("open file:%s\n", pszFile);
    pstFd->reset(open(pszFile, O_RDONLY | O_CLOEXEC));
    if (!*pstFd) {
        UPDATE_REPORT("Get version failed (error %s)\n", strerror(errno));
        return -1;
    }
    return 0;
}

int fetch::OpenPackage(const UpdateRequest *pstRequest, const char *pszRemoteName, UniqueFd *pstFd)
{
    return fetch::OpenPackageAt(&g_stFetchPaths, pstRequest, pszRemoteName, pstFd);
}

int UPDATE_GetVersionAt(const FetchPaths *pstPaths, const UpdateRequest *pstRequest,
                        const char *pszRemoteName, char *pszHead, char *pszCompatList)
{
    UniqueFd fd;
    int iRet = fetch::OpenPackageAt(pstPaths, pstRequest, pszRemoteName, &fd);
    if (iRet != 0) {
        return iRet;
    }
    if (io::ReadFull(fd.get(), pszHead, PACKAGE_HEAD_SIZE) < 0 ||
        io::ReadFull(fd.get(), pszCompatList, PACKAGE_COMPAT_SIZE) < 0) {
        UPDATE_REPORT("Read version file failed!\n");
        return -1;
    }
    // A field that fills its whole size has no NUL of its own: print no more
    // than the field.
    UPDATE_REPORT_LOG("read head:%.*s, compatlist: %.*s\n", static_cast<int>(PACKAGE_HEAD_SIZE),
                      pszHead, static_cast<int>(PACKAGE_COMPAT_SIZE), pszCompatList);
    return 0;
}
