#include "fetch/web_fetch.h"

#include "base/report.h"
#include "fetch/http_download.h"
#include "fetch/ota_download.h"

int fetch::HttpAt(const StatusFiles *pstFiles, const char *pszUrl)
{
    int iRet = UPDATE_DownloadHttpAt(pstFiles, pszUrl);
    if (iRet != 0) {
        UPDATE_REPORT("download version failed.\n");
    }
    return iRet;
}

int fetch::OtaAt(const StatusFiles *pstFiles, const char *pszUrl, const char *pszOtaParam)
{
    int iRet = UPDATE_DownloadOtaAt(pstFiles, pszUrl, pszOtaParam);
    if (iRet != 0) {
        UPDATE_REPORT("OTA download version failed\n");
    }
    return iRet;
}
