#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <sys/types.h>

#include "base/work_files.h"

// Progress and status of a run: the shared in-memory status that the
// watchdog polls, the state of an HTTP or OTA transfer, and the two status
// files in /tmp that the device's web interface reads.
//
// Every operation that touches a file comes twice: the ...At form takes the
// file names and what their publications keep (StatusFiles), the plain form
// passes the device's fixed names and this process's own record of them.

#define STATUS_RATE_FILE "/tmp/update_rate.log"
#define STATUS_DOWNLOAD_FILE "/tmp/download_stat.log"
#define STATUS_PACKAGE_FILE "/tmp/Program.bin"
#define STATUS_PSRESULT_FILE "/tmp/psResult"

enum {
    // Published progress that means the run has failed.
    RATE_FAILED = 101,

    // DownloadState.Stat codes.
    DOWNLOAD_STAT_RUNNING = 0, // running, or finished with a plausible size
    DOWNLOAD_STAT_SET_UP = 1,  // set up, no progress reported yet
    DOWNLOAD_STAT_TOO_SMALL = 2,
    DOWNLOAD_STAT_FAILED = 4,  // also read when the status file is missing
    DOWNLOAD_STAT_UNREAD = 5,  // the status file could not be read

    DOWNLOAD_URL_SIZE = 256,
    DOWNLOAD_PATH_SIZE = 128,
    DOWNLOAD_OTA_PARAM_SIZE = 512,

    // Room for one status file's record.
    STATUS_RECORD_SIZE = 1000,
};

struct UpdateStatus {
    int32_t Error;    // 0, or the (negative) code that ends the run
    int32_t Progress; // overall percent as last published
    int32_t Done;     // 1 when a check-only run has finished well
};

struct DownloadState {
    double TotalBytes;   // size of the transfer, 0 while unknown
    double DoneBytes;    // bytes transferred so far
    uint32_t DownladRate; // transfer percent 0..100
    uint32_t Stat;       // DOWNLOAD_STAT_...
    char DownloadUrl[DOWNLOAD_URL_SIZE]; // not empty exactly when the run has a transfer
    char LocalPath[DOWNLOAD_PATH_SIZE];
    char OtaParam[DOWNLOAD_OTA_PARAM_SIZE];
};

// One of each per process, shared by the worker and the watchdog. The
// UpdateStatus is reached only through the operations below, under the
// status lock. The lock also guards the Stat, DownladRate, TotalBytes and
// DoneBytes fields of g_stDownloadState: use the operations below for
// those. The texts of g_stDownloadState are filled by the transfer on the
// worker thread before it starts and need no lock.
extern DownloadState g_stDownloadState;

// What the publications in one set of status files keep from one to the
// next.
struct StatusMemory {
    // What was last published in one status file, and the file left at the
    // name. A download reports its progress many times for each change of
    // the values; the same record is written again only when the name no
    // longer leads to the file left there (someone removed or replaced it).
    // The lock is held across the write and the look that notes the file,
    // so that two threads cannot pair one's record with the other's file.
    struct Published {
        std::mutex lock;
        char szPath[WORK_PATH_SIZE] = {};
        char szData[STATUS_RECORD_SIZE] = {};
        size_t ulLen = 0;
        dev_t dev = 0;
        ino_t ino = 0;
    };
    Published stRate;
    Published stDownload;
    // Set in a second stage: the value that says the whole request is done
    // is its first stage's to publish (see status::SetSecondStage).
    std::atomic<bool> bSecondStage{false};
};

struct StatusFiles {
    const char *pszRateFile;     // overall progress
    const char *pszDownloadFile; // transfer state and percent
    const char *pszPackageFile;  // the fetched package
    const char *pszPsResultFile; // instance-count file of the entry
    StatusMemory *pstMemory;     // what publications in these files keep; never null
};

// The device's fixed names (STATUS_..._FILE), with this process's memory of
// what it published in them.
extern const StatusFiles g_stStatusFiles;

// The status lock is usable from process start; this only confirms it for
// the entry. 0 on success.
[[nodiscard]] int UPDATE_InitStatusLock(void);

// Under the status lock: a non-zero iError is stored as the error only;
// otherwise progress and done are stored.
void UPDATE_SetStatus(int iError, int iProgress, int iDone);

// Publishes progress: merged with the transfer when the run has one and the
// value is at most 100, written to the rate file, stored in UpdateStatus
// (101 stores the error -1 instead).
void UPDATE_SetRateAt(const StatusFiles *pstFiles, unsigned int uiPercent);
void UPDATE_SetRate(unsigned int uiPercent);

// Marks the run failed: publishes 101, then stores iCode as the error (a
// code of 0 leaves the error at -1).
void UPDATE_ReportErrorAt(const StatusFiles *pstFiles, int iCode);
void UPDATE_ReportError(int iCode);

// Resets the figures of pstState (Stat 1, rate 0, totals 0, DownloadUrl and
// LocalPath cleared) and writes the record for state 1 and rate 0 to the
// download status file. 0, or -1 when the file cannot be written.
[[nodiscard]] int UPDATE_InitDownloadStatAt(const StatusFiles *pstFiles, DownloadState *pstState);

// Writes Stat and DownladRate of g_stDownloadState to the download status
// file (replaced whole), then publishes UPDATE_SetRate(0). 0, or -1 when the
// file cannot be written.
[[nodiscard]] int UPDATE_WriteDownloadStatAt(const StatusFiles *pstFiles);

// Reads the download status file: state 4 and rate 0 when it does not
// exist; outputs left as they are when it cannot be opened or is not a
// regular file (a fifo or link is never opened through); fields that do not
// parse read as 0.
void UPDATE_ReadDownloadStatAt(const char *pszDownloadFile, unsigned int *puiRate,
                               unsigned int *puiState);

// Combines *puiPercent with the transfer: the mean of both while the
// transfer runs or is set up; otherwise the transfer has failed, the package
// and the download status file are removed and *puiPercent becomes 101.
void UPDATE_MergeDownloadRateAt(const StatusFiles *pstFiles, unsigned int *puiPercent);

// rm -rf of the package and the instance-count file.
void UPDATE_RemoveTmpFilesAt(const StatusFiles *pstFiles);
void UPDATE_RemoveTmpFiles(void);

// UPDATE_RemoveTmpFiles, then rm -rf of the rate file.
void UPDATE_RemoveRunFilesAt(const StatusFiles *pstFiles);
void UPDATE_RemoveRunFiles(void);

namespace status {

// Zeroes the UpdateStatus and g_stDownloadState (the entry, at start).
void Reset(void);

// Copies UpdateStatus under the status lock (the watchdog).
void Get(UpdateStatus *pstOut);

// Set while this run waits for a second stage it started (the package's own
// updater), cleared when that stage has ended: the watchdog's sign that the
// stage is alive.
void SetHandOver(bool bRunning);
bool HandOverRunning(void);

// Under the status lock: Stat = DOWNLOAD_STAT_RUNNING and the three figures
// (the transfer's progress callback, before UPDATE_WriteDownloadStatAt).
void StoreDownloadProgress(double dTotalBytes, double dDoneBytes, uint32_t uiRate);
// Under the status lock: Stat = uiStat (the end step of a transfer).
void SetDownloadStat(uint32_t uiStat);

// Replaces the download status file with the record for uiStat and uiRate,
// without a progress publication. 0, or -1 when it cannot be written.
[[nodiscard]] int WriteDownloadRecordAt(const StatusFiles *pstFiles, unsigned int uiStat,
                                        unsigned int uiRate);

// In a second stage (bSecond) the rate file never gets 100: its first
// stage publishes that when the whole request is done, and a first stage
// killed meanwhile must not leave a finished run on show. The in-memory
// status still gets it. Sets the flag of g_stStatusFiles; the At forms
// read the one of the files they are given.
void SetSecondStage(bool bSecond);

// Writes the two final values, 101 and 100, into spare files in the private
// directory, which the rate file's first publication of that value takes
// when /tmp has no room left for a new one: the web interface sees the end
// of a run however full /tmp is by then. 0, or -1 when there is no private
// directory or no room.
[[nodiscard]] int ReserveFinalRates(void);

// rm -rf of the package and the download status file (after a failed
// transfer).
void RemoveDownloadFilesAt(const StatusFiles *pstFiles);

} // namespace status
