#include "fetch/http_download.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "base/io.h"
#include "base/report.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "base/work_files.h"
#include "fetch/curl_handle.h"

namespace {

// libcurl's figures are doubles; out-of-range values must not reach an
// integer conversion.
int64_t ToInt64(double d)
{
    if (!(d == d)) {
        return 0;
    }
    if (d >= 9.0e18) {
        return INT64_MAX;
    }
    if (d <= -9.0e18) {
        return INT64_MIN;
    }
    return static_cast<int64_t>(d);
}

// A size as an unsigned 32-bit count; a negative one (libcurl's "not
// announced") counts as 0.
uint32_t ToCount32(double d)
{
    if (!(d > 0)) {
        return 0;
    }
    if (d >= 4294967295.0) {
        return UINT32_MAX;
    }
    return static_cast<uint32_t>(d);
}

} // namespace

size_t UPDATE_OnWrite(char *pcData, size_t ulSize, size_t ulCount, void *pvFile)
{
    FILE *fp = static_cast<FILE *>(pvFile);
    size_t ulBytes = 0;
    if (fp == nullptr || ulSize == 0 || __builtin_mul_overflow(ulSize, ulCount, &ulBytes)) {
        return 0;
    }
    // One write of the block to the stream's descriptor: every block is in
    // the file when libcurl reports its progress, so a resume always
    // continues at the file's end, and the stream (unbuffered since the
    // transfer opened it, never written through stdio) holds nothing that
    // a flush would have to pass on. Going through stdio cost a copy and a
    // flush per block on top of the same write.
    ssize_t lWritten = io::WriteFull(fileno(fp), pcData, ulBytes);
    // Leaves the other work on the device some air during a long download.
    usleep(1000);
    // A short count (here none at all after an error) makes libcurl end
    // the attempt with a write error.
    return lWritten < 0 ? 0 : ulCount;
}

int64_t http_download::AnnouncedLength(double dLength)
{
    int64_t llLength = ToInt64(dLength);
    return llLength < 0 ? -1 : llLength;
}

uint32_t http_download::TransferPercent(double dTotal, double dDone)
{
    if (!(dTotal > 0) || !(dDone > 0)) {
        return 0;
    }
    double dRate = dDone * 100.0 / dTotal;
    if (dRate >= 100.0) {
        return 100;
    }
    return static_cast<uint32_t>(dRate);
}

int UPDATE_OnProgress(void *pvFiles, double dDlTotal, double dDlNow, double dUlTotal,
                      double dUlNow)
{
    (void)dUlTotal;
    (void)dUlNow;
    const StatusFiles *pstFiles =
        pvFiles != nullptr ? static_cast<const StatusFiles *>(pvFiles) : &g_stStatusFiles;
    status::StoreDownloadProgress(dDlTotal, dDlNow, http_download::TransferPercent(dDlTotal, dDlNow));
    // A record that could not be written costs one publication; the
    // transfer goes on.
    (void)UPDATE_WriteDownloadStatAt(pstFiles);
    return 0;
}

int http_download::EndFailedTransfer(const StatusFiles *pstFiles, int iCurlResult)
{
    status::SetDownloadStat(DOWNLOAD_STAT_FAILED);
    (void)UPDATE_WriteDownloadStatAt(pstFiles);
    status::RemoveDownloadFilesAt(pstFiles);
    UPDATE_REPORT("Fail to call curl_easy_perform, err:%d\n", iCurlResult);
    return DOWNLOAD_FAILED;
}

int http_download::JudgeTransferSize(const StatusFiles *pstFiles, int64_t llAnnounced)
{
    if (llAnnounced >= DOWNLOAD_MIN_PACKAGE_BYTES) {
        status::SetDownloadStat(DOWNLOAD_STAT_RUNNING);
        return DOWNLOAD_OK;
    }
    status::SetDownloadStat(DOWNLOAD_STAT_TOO_SMALL);
    (void)UPDATE_WriteDownloadStatAt(pstFiles);
    UPDATE_REPORT("File too small, maybe no file on website.\n");
    return DOWNLOAD_TOO_SMALL;
}

int UPDATE_HttpTransferAt(const StatusFiles *pstFiles, DownloadState *pstState)
{
    if (pstFiles == nullptr || pstState == nullptr) {
        UPDATE_REPORT("Invalid param.\n");
        return DOWNLOAD_SET_UP_FAILED;
    }
    // What a failure removes is the file this transfer wrote.
    StatusFiles stFiles = *pstFiles;
    stFiles.pszPackageFile = pstState->LocalPath;

    UniqueFile file;
    UniqueCurl curl;
    if (http_download::OpenTransfer(pstState, &file, &curl) != DOWNLOAD_OK) {
        return DOWNLOAD_SET_UP_FAILED;
    }
    char szUrl[DOWNLOAD_URL_SIZE];
    (void)text::Copy(szUrl, sizeof(szUrl), pstState->DownloadUrl);
    CURL *pstCurl = curl.get();
    curl_easy_setopt(pstCurl, CURLOPT_URL, szUrl);
    curl_easy_setopt(pstCurl, CURLOPT_WRITEFUNCTION, UPDATE_OnWrite);
    curl_easy_setopt(pstCurl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(pstCurl, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(DOWNLOAD_LOW_SPEED_LIMIT));
    curl_easy_setopt(pstCurl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(DOWNLOAD_LOW_SPEED_TIME));
    curl_easy_setopt(pstCurl, CURLOPT_WRITEDATA, file.get());
    curl_easy_setopt(pstCurl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(pstCurl, CURLOPT_PROGRESSFUNCTION, UPDATE_OnProgress);
    curl_easy_setopt(pstCurl, CURLOPT_PROGRESSDATA, static_cast<void *>(&stFiles));
    curl_easy_setopt(pstCurl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(pstCurl, CURLOPT_MAXREDIRS, static_cast<long>(DOWNLOAD_MAX_REDIRS));

    // A stalled attempt is resumed from the first byte not yet received, as
    // long as it brought something and the file is not complete; any other
    // failure is final.
    int64_t llReceived = 0;
    int64_t llBeforeLast = 0;
    CURLcode eRet = CURLE_OK;
    double dLength = -1;
    double dSize = 0;
    do {
        llBeforeLast = llReceived;
        eRet = curl_easy_perform(pstCurl);
        long lCode = 0;
        (void)curl_easy_getinfo(pstCurl, CURLINFO_RESPONSE_CODE, &lCode);
        if (eRet != CURLE_OK || lCode != 200) {
            UPDATE_REPORT("Http breakpoint transmission fails. err is %d/%d\n",
                          static_cast<int>(eRet), static_cast<int>(lCode));
        }
        dLength = -1;
        dSize = 0;
        (void)curl_easy_getinfo(pstCurl, CURLINFO_CONTENT_LENGTH_DOWNLOAD, &dLength);
        (void)curl_easy_getinfo(pstCurl, CURLINFO_SIZE_DOWNLOAD, &dSize);
        llReceived += ToInt64(dSize);
        curl_easy_setopt(pstCurl, CURLOPT_RESUME_FROM, static_cast<long>(llReceived));
    } while (eRet == CURLE_OPERATION_TIMEDOUT && ToCount32(dSize) != 0 &&
             ToCount32(dLength) != ToCount32(dSize));

    if (eRet != CURLE_OK) {
        curl.reset();
        file.reset();
        return http_download::EndFailedTransfer(&stFiles, static_cast<int>(eRet));
    }

    // The size test judges the whole file as announced: a resumed attempt
    // announces only the part that was still missing, and a complete
    // package must not fail because its last piece was short. Without an
    // announced size there is nothing to judge a package by.
    dLength = -1;
    (void)curl_easy_getinfo(pstCurl, CURLINFO_CONTENT_LENGTH_DOWNLOAD, &dLength);
    int64_t llLength = http_download::AnnouncedLength(dLength);
    int64_t llAnnounced = llLength < 0 ? llLength : llBeforeLast + llLength;
    int iStat = http_download::JudgeTransferSize(&stFiles, llAnnounced);
    curl.reset();
    file.reset();
    return iStat;
}

int http_download::OpenTransfer(const DownloadState *pstState, UniqueFile *pFile, UniqueCurl *pCurl)
{
    // A file of this run's own: nothing that stood at the name (a link to a
    // flash device, a fifo) is written through or waited for.
    *pFile = Fdopen(UniqueFd(work_files::Create(pstState->LocalPath, WORK_FILE_MODE)), "w+b");
    if (!*pFile) {
        UPDATE_REPORT("Fail to open file\n");
        return DOWNLOAD_SET_UP_FAILED;
    }
    setbuf(pFile->get(), nullptr);
    pCurl->reset(curl_easy_init());
    if (!*pCurl) {
        pFile->reset();
        UPDATE_REPORT("NULL pointer\n");
        return DOWNLOAD_SET_UP_FAILED;
    }
    return DOWNLOAD_OK;
}

int http_download::PrepareDownload(const StatusFiles *pstFiles, const char *pszUrl,
                          const char *pszOtaParam)
{
    // A package that is already there is used as it is when it is the
    // system's own: this run's download for the version probe, or a file
    // root put there. Whatever else stands at the name (a user's own
    // package, a link to one, a fifo) is downloaded over, never taken as the
    // package.
    if (work_files::CheckSystemOwn(pstFiles->pszPackageFile) == 0) {
        return DOWNLOAD_PACKAGE_PRESENT;
    }
    int iRet = UPDATE_InitDownloadStatAt(pstFiles, &g_stDownloadState);
    if (iRet != 0) {
        UPDATE_REPORT("failed to init download stat\n");
        return iRet;
    }
    bool bFits = text::Copy(g_stDownloadState.DownloadUrl,
                            sizeof(g_stDownloadState.DownloadUrl), pszUrl) &&
                 (pszOtaParam == nullptr ||
                  text::Copy(g_stDownloadState.OtaParam, sizeof(g_stDownloadState.OtaParam),
                             pszOtaParam)) &&
                 text::Copy(g_stDownloadState.LocalPath, sizeof(g_stDownloadState.LocalPath),
                            pstFiles->pszPackageFile);
    if (!bFits) {
        memset(g_stDownloadState.DownloadUrl, 0, sizeof(g_stDownloadState.DownloadUrl));
        UPDATE_REPORT("Invalid param.\n");
        return DOWNLOAD_SET_UP_FAILED;
    }
    return 0;
}

int UPDATE_DownloadHttpAt(const StatusFiles *pstFiles, const char *pszUrl)
{
    if (pstFiles == nullptr || pszUrl == nullptr) {
        UPDATE_REPORT("Invalid param.\n");
        return DOWNLOAD_SET_UP_FAILED;
    }
    int iRet = http_download::PrepareDownload(pstFiles, pszUrl, nullptr);
    if (iRet != 0) {
        return iRet == DOWNLOAD_PACKAGE_PRESENT ? DOWNLOAD_OK : iRet;
    }
    return UPDATE_HttpTransferAt(pstFiles, &g_stDownloadState);
}
