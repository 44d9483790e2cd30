#include "fetch/web_fetch.h"

#include "base/report.h"
#include "fetch/http_download.h"
#include "fetch/ota_download.h"

int UPDATE_FetchHttpIn(const StatusFiles *pstFiles, const char *pszUrl)
{
    int iRet = UPDATE_DownloadHttpIn(pstFiles, pszUrl);
    if (iRet != 0) {
        UPDATE_REPORT("download version failed.\n");
    }
    return iRet;
}

int UPDATE_FetchHttp(const char *pszUrl)
{
    return UPDATE_FetchHttpIn(&g_stStatusFiles, pszUrl);
}

int UPDATE_FetchOtaIn(const StatusFiles *pstFiles, const char *pszUrl, const char *pszOtaParam)
{
    int iRet = UPDATE_DownloadOtaIn(pstFiles, pszUrl, pszOtaParam);
    if (iRet != 0) {
        UPDATE_REPORT("OTA download version failed\n");
    }
    return iRet;
}

int UPDATE_FetchOta(const char *pszUrl, const char *pszOtaParam)
{
    return UPDATE_FetchOtaIn(&g_stStatusFiles, pszUrl, pszOtaParam);
}
