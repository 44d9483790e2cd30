#include "base/status.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <utility>
#include <unistd.h>

#include "base/cmd_runner.h"
#include "base/io.h"
#include "base/report.h"
#include "base/shell_command.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "base/work_files.h"

DownloadState g_stDownloadState = {};

namespace {

// What this process published in the device's status files. Constant-
// initialised like the status lock: usable before main.
constinit StatusMemory g_stDeviceMemory;

} // namespace

const StatusFiles g_stStatusFiles = {
    .pszRateFile = STATUS_RATE_FILE,
    .pszDownloadFile = STATUS_DOWNLOAD_FILE,
    .pszPackageFile = STATUS_PACKAGE_FILE,
    .pszPsResultFile = STATUS_PSRESULT_FILE,
    .pstMemory = &g_stDeviceMemory,
};

namespace {

// The run's status: the first failure, the progress, a check-only run's end.
UpdateStatus g_stUpdateStatus = {};

// The status lock. std::mutex is constant-initialised, so it works before
// main: the first stage of a relaunch publishes progress before the entry
// gets to UPDATE_InitStatusLock. It is only ever held for a copy of a few
// fields, never across a file write, a sleep or the log's lock.
std::mutex g_statusLock;

std::atomic<bool> g_bHandOver{false};

#define DOWNLOAD_RECORD_FORMAT "Stat:%u,DownladRate:%u"

// Runs "rm -rf" on the given paths; a command that would be cut is not run.
void RemovePaths(const char *pszFirst, const char *pszSecond)
{
    char szCmd[1024];
    ShellCommand cmd(szCmd, sizeof(szCmd));
    cmd.Text("rm -rf ").Word(pszFirst);
    if (pszSecond != nullptr) {
        cmd.Text(" ").Word(pszSecond);
    }
    if (cmd.Ok()) {
        (void)FUNC_SystemCmd(szCmd);
    }
}

// The record "Stat:%u,DownladRate:%u", formatted the way the web interface
// expects it.
void FormatDownloadRecord(char *pszBuf, size_t cap, unsigned int uiStat, unsigned int uiRate)
{
    // Two unsigned numbers always fit a record buffer.
    (void)text::Format(pszBuf, cap, DOWNLOAD_RECORD_FORMAT, uiStat, uiRate);
}

// The rate file and the download status file are read by the web
// interface: readable by all, written by this run only.
enum { STATUS_FILE_MODE = 0644 };

// The two final values, written when the run starts, for a /tmp that is
// full by the time the run ends: a rename needs no space.
struct RateSpare {
    unsigned int uiPercent;
    const char *pszName; // in the private directory
};
const RateSpare g_astRateSpares[] = {
    {RATE_FAILED, "rate.failed"},
    {100, "rate.done"},
};

bool StillPublished(const StatusMemory::Published &stLast, const char *pszPath, const char *pszData,
                    size_t ulLen)
{
    if (stLast.ulLen != ulLen || strcmp(stLast.szPath, pszPath) != 0 ||
        memcmp(stLast.szData, pszData, ulLen) != 0) {
        return false;
    }
    struct stat st;
    return lstat(pszPath, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
           st.st_nlink == 1 && st.st_dev == stLast.dev && st.st_ino == stLast.ino &&
           st.st_size == static_cast<off_t>(ulLen);
}

// Replaces the status file at pszPath with the record, unless it already
// holds exactly that record from this process. The result and errno of the
// replacement; 0 when nothing needed writing.
int PublishFile(StatusMemory::Published *pstLast, const char *pszPath, const char *pszData)
{
    const size_t ulLen = strlen(pszData);
    std::lock_guard<std::mutex> guard(pstLast->lock);
    if (StillPublished(*pstLast, pszPath, pszData, ulLen)) {
        return 0;
    }
    pstLast->ulLen = 0;
    if (work_files::Replace(pszPath, pszData, ulLen, STATUS_FILE_MODE) != 0) {
        return -1;
    }
    struct stat st;
    if (ulLen < sizeof(pstLast->szData) && lstat(pszPath, &st) == 0 &&
        text::Copy(pstLast->szPath, sizeof(pstLast->szPath), pszPath)) {
        memcpy(pstLast->szData, pszData, ulLen);
        pstLast->ulLen = ulLen;
        pstLast->dev = st.st_dev;
        pstLast->ino = st.st_ino;
    }
    return 0;
}

// Moves the spare of the final value uiPercent over the rate file; false
// when the value has none or it is used up.
bool UseSpare(const char *pszRateFile, unsigned int uiPercent)
{
    for (const RateSpare &stSpare : g_astRateSpares) {
        char szSpare[WORK_PATH_SIZE];
        if (stSpare.uiPercent == uiPercent) {
            return work_files::PrivatePath(stSpare.pszName, szSpare, sizeof(szSpare)) &&
                   work_files::MoveInto(szSpare, pszRateFile) == 0;
        }
    }
    return false;
}

void WriteRateFile(const StatusFiles *pstFiles, unsigned int uiPercent)
{
    const char *pszRateFile = pstFiles->pszRateFile;
    if (uiPercent == 100 && pstFiles->pstMemory->bSecondStage.load()) {
        return;
    }
    char szRate[16];
    (void)text::Format(szRate, sizeof(szRate), "%u", uiPercent);
    // A fresh file renamed over the name: the web interface never reads a
    // half-written or empty one, and nothing planted at the name is written
    // through. A failed write costs one publication, never the run.
    if (PublishFile(&pstFiles->pstMemory->stRate, pszRateFile, szRate) == 0) {
        return;
    }
    if (UseSpare(pszRateFile, uiPercent)) {
        return;
    }
    UPDATE_REPORT_LOG("failed to open %s fd %d \n", pszRateFile, -1);
}

} // namespace

int UPDATE_InitStatusLock(void)
{
    // The lock needs no run-time set-up; re-initialising a mutex that may
    // already have been used is not allowed, so this only confirms it.
    return 0;
}

void status::Reset(void)
{
    std::lock_guard<std::mutex> guard(g_statusLock);
    g_stUpdateStatus = UpdateStatus{};
    g_stDownloadState = DownloadState{};
}

void status::Get(UpdateStatus *pstOut)
{
    std::lock_guard<std::mutex> guard(g_statusLock);
    *pstOut = g_stUpdateStatus;
}

void UPDATE_SetStatus(int iError, int iProgress, int iDone)
{
    std::lock_guard<std::mutex> guard(g_statusLock);
    if (iError != 0) {
        // The first failure of a run is the one the watchdog ends it with:
        // a later report (a failed transfer's own code after the merge that
        // saw it) must not change the result by when the poll happens.
        if (g_stUpdateStatus.Error == 0) {
            g_stUpdateStatus.Error = iError;
        }
    } else {
        g_stUpdateStatus.Progress = iProgress;
        g_stUpdateStatus.Done = iDone;
    }
}

void status::SetHandOver(bool bRunning)
{
    g_bHandOver.store(bRunning);
}

bool status::HandOverRunning(void)
{
    return g_bHandOver.load();
}

void status::StoreDownloadProgress(double dTotalBytes, double dDoneBytes, uint32_t uiRate)
{
    std::lock_guard<std::mutex> guard(g_statusLock);
    g_stDownloadState.Stat = DOWNLOAD_STAT_RUNNING;
    g_stDownloadState.TotalBytes = dTotalBytes;
    g_stDownloadState.DoneBytes = dDoneBytes;
    g_stDownloadState.DownladRate = uiRate;
}

void status::SetDownloadStat(uint32_t uiStat)
{
    std::lock_guard<std::mutex> guard(g_statusLock);
    g_stDownloadState.Stat = uiStat;
}

namespace {

// Publishes a progress value; a failure (101) stores iFailCode as the error.
// The error code goes into UpdateStatus in one step, so that the watchdog
// never sees a passing -1 in place of the code a failure report names.
void PublishRate(const StatusFiles *pstFiles, unsigned int uiPercent, int iFailCode)
{
    if (uiPercent <= 100 && g_stDownloadState.DownloadUrl[0] != '\0') {
        UPDATE_MergeDownloadRateAt(pstFiles, &uiPercent);
    }
    WriteRateFile(pstFiles, uiPercent);
    if (uiPercent == RATE_FAILED) {
        UPDATE_SetStatus(iFailCode, 0, 0);
    } else {
        UPDATE_SetStatus(0, static_cast<int>(uiPercent), 0);
    }
}

} // namespace

void UPDATE_SetRateAt(const StatusFiles *pstFiles, unsigned int uiPercent)
{
    PublishRate(pstFiles, uiPercent, -1);
}

void UPDATE_SetRate(unsigned int uiPercent)
{
    UPDATE_SetRateAt(&g_stStatusFiles, uiPercent);
}

void UPDATE_ReportErrorAt(const StatusFiles *pstFiles, int iCode)
{
    // 101 with error -1, then the code itself: stored at once. A code of 0
    // leaves the run failed with -1 and clears progress and done.
    PublishRate(pstFiles, RATE_FAILED, iCode != 0 ? iCode : -1);
    if (iCode == 0) {
        UPDATE_SetStatus(0, 0, 0);
    }
}

void UPDATE_ReportError(int iCode)
{
    UPDATE_ReportErrorAt(&g_stStatusFiles, iCode);
}

int UPDATE_InitDownloadStatAt(const StatusFiles *pstFiles, DownloadState *pstState)
{
    if (pstState == nullptr) {
        return -1;
    }
    {
        std::lock_guard<std::mutex> guard(g_statusLock);
        pstState->TotalBytes = 0;
        pstState->DoneBytes = 0;
        pstState->Stat = DOWNLOAD_STAT_SET_UP;
        pstState->DownladRate = 0;
    }
    memset(pstState->DownloadUrl, 0, sizeof(pstState->DownloadUrl));
    memset(pstState->LocalPath, 0, sizeof(pstState->LocalPath));

    return status::WriteDownloadRecordAt(pstFiles, DOWNLOAD_STAT_SET_UP, 0);
}

int status::WriteDownloadRecordAt(const StatusFiles *pstFiles, unsigned int uiStat,
                                  unsigned int uiRate)
{
    char szRecord[STATUS_RECORD_SIZE];
    FormatDownloadRecord(szRecord, sizeof(szRecord), uiStat, uiRate);
    // Replaced whole: a reader sees the old record or the new one, never a
    // mix, with or without a file lock of its own.
    if (PublishFile(&pstFiles->pstMemory->stDownload, pstFiles->pszDownloadFile, szRecord) != 0) {
        // No room for the bytes is a failed write; anything else kept the
        // file from being made at all.
        const bool bWrite = errno == ENOSPC || errno == EDQUOT || errno == EIO || errno == EFBIG;
        UPDATE_REPORT(bWrite ? "failed to write" : "failed to open");
        return -1;
    }
    return 0;
}

void status::SetSecondStage(bool bSecond)
{
    g_stStatusFiles.pstMemory->bSecondStage.store(bSecond);
}

int status::ReserveFinalRates(void)
{
    int iRet = 0;
    for (const RateSpare &stSpare : g_astRateSpares) {
        char szSpare[WORK_PATH_SIZE];
        char szRate[16];
        if (!work_files::PrivatePath(stSpare.pszName, szSpare, sizeof(szSpare)) ||
            !text::Format(szRate, sizeof(szRate), "%u", stSpare.uiPercent)) {
            return -1;
        }
        UniqueFd fd(work_files::Create(szSpare, STATUS_FILE_MODE));
        if (!fd || io::WriteFull(fd.get(), szRate, strlen(szRate)) < 0) {
            iRet = -1;
        }
    }
    return iRet;
}

int UPDATE_WriteDownloadStatAt(const StatusFiles *pstFiles)
{
    unsigned int uiStat;
    unsigned int uiRate;
    {
        std::lock_guard<std::mutex> guard(g_statusLock);
        uiStat = g_stDownloadState.Stat;
        uiRate = g_stDownloadState.DownladRate;
    }
    if (status::WriteDownloadRecordAt(pstFiles, uiStat, uiRate) != 0) {
        return -1;
    }
    UPDATE_SetRateAt(pstFiles, 0);
    return 0;
}

void UPDATE_ReadDownloadStatAt(const char *pszDownloadFile, unsigned int *puiRate,
                               unsigned int *puiState)
{
    // Whatever stands at the name and is not a plain file (a fifo, a link)
    // is not read: it cannot be this run's record.
    UniqueFd fd(work_files::OpenRegular(pszDownloadFile));
    if (!fd && errno == ENOENT) {
        *puiState = DOWNLOAD_STAT_FAILED;
        *puiRate = 0;
        return;
    }
    UniqueFile file = Fdopen(std::move(fd), "r");
    if (!file) {
        UPDATE_REPORT("failed to open");
        return;
    }
    unsigned int uiState = 0;
    unsigned int uiRate = 0;
    // A field that does not parse keeps its 0.
    (void)fscanf(file.get(), DOWNLOAD_RECORD_FORMAT, &uiState, &uiRate);
    *puiRate = uiRate;
    *puiState = uiState;
}

void UPDATE_MergeDownloadRateAt(const StatusFiles *pstFiles, unsigned int *puiPercent)
{
    unsigned int uiRate = 0;
    unsigned int uiState = DOWNLOAD_STAT_UNREAD;
    UPDATE_ReadDownloadStatAt(pstFiles->pszDownloadFile, &uiRate, &uiState);
    if (uiState == DOWNLOAD_STAT_RUNNING || uiState == DOWNLOAD_STAT_SET_UP) {
        // The file can be written by anyone; a rate above 100 from it must
        // not push the progress past 99, which the watchdog takes for a
        // finished run.
        if (uiRate > 100) {
            uiRate = 100;
        }
        *puiPercent = (*puiPercent + uiRate) / 2;
        return;
    }
    UPDATE_REPORT("Download failed err is[%u]\n", uiState);
    status::RemoveDownloadFilesAt(pstFiles);
    *puiPercent = RATE_FAILED;
}

void status::RemoveDownloadFilesAt(const StatusFiles *pstFiles)
{
    RemovePaths(pstFiles->pszPackageFile, pstFiles->pszDownloadFile);
}

void UPDATE_RemoveTmpFilesAt(const StatusFiles *pstFiles)
{
    RemovePaths(pstFiles->pszPackageFile, pstFiles->pszPsResultFile);
}

void UPDATE_RemoveTmpFiles(void)
{
    UPDATE_RemoveTmpFilesAt(&g_stStatusFiles);
}

void UPDATE_RemoveRunFilesAt(const StatusFiles *pstFiles)
{
    UPDATE_RemoveTmpFilesAt(pstFiles);
    RemovePaths(pstFiles->pszRateFile, nullptr);
}

void UPDATE_RemoveRunFiles(void)
{
    UPDATE_RemoveRunFilesAt(&g_stStatusFiles);
}
