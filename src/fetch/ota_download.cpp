#include "fetch/ota_download.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "base/report.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "fetch/base64.h"
#include "fetch/curl_handle.h"
#include "fetch/http_download.h"

size_t UPDATE_OnRead(char *pcBuf, size_t ulSize, size_t ulCount, void *pvReader)
{
    OtaBodyReader *pstReader = static_cast<OtaBodyReader *>(pvReader);
    if (pcBuf == nullptr || pstReader == nullptr) {
        UPDATE_REPORT("Input params invalid.\n");
        return 0;
    }
    if (ulSize == 0 || ulCount == 0 || pstReader->ulLeft == 0) {
        return 0;
    }
    pcBuf[0] = static_cast<char>(*pstReader->pucNext);
    ++pstReader->pucNext;
    --pstReader->ulLeft;
    return 1;
}

int UPDATE_OtaTransferAt(const StatusFiles *pstFiles, DownloadState *pstState)
{
    if (pstFiles == nullptr || pstState == nullptr) {
        UPDATE_REPORT("Invalid param.\n");
        return DOWNLOAD_SET_UP_FAILED;
    }
    StatusFiles stFiles = *pstFiles;
    stFiles.pszPackageFile = pstState->LocalPath;

    // The body is decoded before anything is opened: text that is not
    // base64 would become a body nobody wrote, so such a request is not
    // made at all, and the package file is left as it was. The parameter
    // itself stays out of the reports: it is the caller's and may carry
    // credentials.
    unsigned char aucBody[OTA_BODY_SIZE] = {};
    int iBodyLen = FUNC_Base64Decode(pstState->OtaParam, aucBody, sizeof(aucBody));
    if (iBodyLen < 0) {
        const size_t ulLen = strlen(pstState->OtaParam);
        if (ulLen >= DOWNLOAD_OTA_PARAM_SIZE - 1) {
            // The field is full: the command line's parameter was longer and
            // has been cut (no base64 text is 511 characters long).
            UPDATE_REPORT(REPORT_TOO_LONG_FMT, "OTA param",
                          static_cast<unsigned int>((DOWNLOAD_OTA_PARAM_SIZE - 1) / 4 * 4));
        } else {
            UPDATE_REPORT("OTA param is not base64 text (%u characters), request not sent.\n",
                          static_cast<unsigned int>(ulLen));
        }
        // The web interface must not go on reading the "set up" record.
        status::SetDownloadStat(DOWNLOAD_STAT_FAILED);
        (void)status::WriteDownloadRecordAt(pstFiles, DOWNLOAD_STAT_FAILED, 0);
        return DOWNLOAD_SET_UP_FAILED;
    }
    OtaBodyReader stReader = {aucBody, static_cast<size_t>(iBodyLen)};

    UniqueFile file;
    UniqueCurl curl;
    if (http_download::OpenTransfer(pstState, &file, &curl) != DOWNLOAD_OK) {
        return DOWNLOAD_SET_UP_FAILED;
    }
    char szUrl[DOWNLOAD_URL_SIZE];
    (void)text::Copy(szUrl, sizeof(szUrl), pstState->DownloadUrl);
    UniqueCurlList headers(curl_slist_append(nullptr, OTA_CONTENT_TYPE_HEADER));
    CURL *pstCurl = curl.get();
    curl_easy_setopt(pstCurl, CURLOPT_URL, szUrl);
    curl_easy_setopt(pstCurl, CURLOPT_POST, 1L);
    curl_easy_setopt(pstCurl, CURLOPT_READFUNCTION, UPDATE_OnRead);
    curl_easy_setopt(pstCurl, CURLOPT_READDATA, static_cast<void *>(&stReader));
    curl_easy_setopt(pstCurl, CURLOPT_POSTFIELDSIZE, static_cast<long>(iBodyLen));
    curl_easy_setopt(pstCurl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(pstCurl, CURLOPT_WRITEFUNCTION, UPDATE_OnWrite);
    curl_easy_setopt(pstCurl, CURLOPT_WRITEDATA, file.get());
    curl_easy_setopt(pstCurl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(pstCurl, CURLOPT_PROGRESSFUNCTION, UPDATE_OnProgress);
    curl_easy_setopt(pstCurl, CURLOPT_PROGRESSDATA, static_cast<void *>(&stFiles));

    CURLcode eRet = curl_easy_perform(pstCurl);
    long lCode = 0;
    (void)curl_easy_getinfo(pstCurl, CURLINFO_RESPONSE_CODE, &lCode);
    if (eRet != CURLE_OK || lCode != 200) {
        UPDATE_REPORT("Http breakpoint transmission fails. err is %d/%d\n", static_cast<int>(eRet),
                      static_cast<int>(lCode));
    }
    // The OTA server says "no package" with 404; any other answer long
    // enough is taken as the package and left to the CRC check.
    if (eRet != CURLE_OK || lCode == 404) {
        curl.reset();
        headers.reset();
        file.reset();
        return http_download::EndFailedTransfer(&stFiles, static_cast<int>(eRet));
    }
    double dLength = -1;
    (void)curl_easy_getinfo(pstCurl, CURLINFO_CONTENT_LENGTH_DOWNLOAD, &dLength);
    int iStat = http_download::JudgeTransferSize(&stFiles, http_download::AnnouncedLength(dLength));
    curl.reset();
    headers.reset();
    file.reset();
    return iStat;
}

int UPDATE_DownloadOtaAt(const StatusFiles *pstFiles, const char *pszUrl, const char *pszOtaParam)
{
    if (pstFiles == nullptr || pszUrl == nullptr || pszOtaParam == nullptr) {
        UPDATE_REPORT("Invalid param.\n");
        return DOWNLOAD_SET_UP_FAILED;
    }
    int iRet = http_download::PrepareDownload(pstFiles, pszUrl, pszOtaParam);
    if (iRet != 0) {
        return iRet == DOWNLOAD_PACKAGE_PRESENT ? DOWNLOAD_OK : iRet;
    }
    return UPDATE_OtaTransferAt(pstFiles, &g_stDownloadState);
}
