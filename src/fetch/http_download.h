#pragma once

#include <cstddef>
#include <cstdint>

#include "base/status.h"
#include "base/unique_fd.h"
#include "fetch/curl_handle.h"

// The package over HTTP or HTTPS with libcurl, resumed where a stalled
// connection stopped, its progress published through the download state and
// the status files that the web interface polls. The callbacks and the end
// step are shared with the OTA request.
//
// The ...At forms take the status file names; the package goes to
// pstFiles->pszPackageFile. The plain forms use the device's fixed names
// and /tmp/Program.bin. The transfer state is always the process's own
// g_stDownloadState: the status operations publish from it.

enum {
    // Results of a download.
    DOWNLOAD_OK = 0,
    DOWNLOAD_TOO_SMALL = 2, // finished, but too short to be a package
    DOWNLOAD_FAILED = 4,
    DOWNLOAD_SET_UP_FAILED = -1,

    // A package is never shorter than this; a shorter answer is most likely
    // an error page.
    DOWNLOAD_MIN_PACKAGE_BYTES = 10240,

    // libcurl's low-speed limit: fewer than 1 byte a second for 30 seconds
    // ends an attempt, which is then resumed.
    DOWNLOAD_LOW_SPEED_LIMIT = 1,
    DOWNLOAD_LOW_SPEED_TIME = 30,
    DOWNLOAD_MAX_REDIRS = 3,
};

// libcurl write callback: stores the block with one write to the
// (unbuffered) output stream's descriptor and pauses a millisecond. Returns
// the items stored: all of them, or 0 after a write error.
size_t UPDATE_OnWrite(char *pcData, size_t ulSize, size_t ulCount, void *pvFile);

// libcurl progress callback: stores the figures of the current attempt
// under the status lock and publishes them. pvFiles names the status files
// (a const StatusFiles *; null for the fixed names). The upload figures are
// ignored. Always 0 (go on).
int UPDATE_OnProgress(void *pvFiles, double dDlTotal, double dDlNow, double dUlTotal,
                      double dUlNow);

// Runs the transfer of pstState->DownloadUrl into pstState->LocalPath, which
// is also the file removed after a failure. DOWNLOAD_OK, _TOO_SMALL,
// _FAILED, or -1 when it could not be set up.
[[nodiscard]] int UPDATE_HttpTransferAt(const StatusFiles *pstFiles, DownloadState *pstState);

// PrepareDownload's result when the package file is already there.
enum { DOWNLOAD_PACKAGE_PRESENT = 1 };

// The entry for "-mycloud": a package file that is already there is taken
// as it is (0, no request); otherwise the download state is set up and the
// transfer run. 0 when the package is in place, otherwise the non-zero
// result of the set-up or the transfer.
[[nodiscard]] int UPDATE_DownloadHttpAt(const StatusFiles *pstFiles, const char *pszUrl);

namespace http_download {

// libcurl's announced size as an integer: -1 when none was announced.
int64_t AnnouncedLength(double dLength);

// The percent of dDone in dTotal, rounded down; 0 while the total is not
// known, never above 100.
uint32_t TransferPercent(double dTotal, double dDone);

// The end of a transfer that libcurl failed (the handle and the file are
// already released): Stat 4 published, package and download status file
// removed, the failure reported. Returns DOWNLOAD_FAILED.
int EndFailedTransfer(const StatusFiles *pstFiles, int iCurlResult);

// The size test at the end of a transfer that libcurl finished: a package
// announced at DOWNLOAD_MIN_PACKAGE_BYTES or more leaves Stat 0 (the status
// file keeps the last progress record); anything shorter, or no announced
// size (negative), publishes Stat 2 and reports it. Returns the Stat.
int JudgeTransferSize(const StatusFiles *pstFiles, int64_t llAnnounced);

// Opens the transfer's package file (unbuffered before its first write, the
// only moment a stream's buffering may change) and a libcurl handle.
// DOWNLOAD_OK, or DOWNLOAD_SET_UP_FAILED after its report.
[[nodiscard]] int OpenTransfer(const DownloadState *pstState, UniqueFile *pFile,
                               UniqueCurl *pCurl);

// Common start of an HTTP or OTA download. Returns DOWNLOAD_PACKAGE_PRESENT
// when the package file is already there and the system's own, root's and
// written by nobody else (nothing is requested; anything else at its name is
// downloaded over), 0 when the
// download state holds the address, the OTA parameter (null for plain HTTP)
// and the package path, or the failure result of the set-up. A text that
// does not fit its field is refused: a cut address would fetch something
// else and a cut path would write somewhere else.
[[nodiscard]] int PrepareDownload(const StatusFiles *pstFiles, const char *pszUrl,
                                  const char *pszOtaParam);

} // namespace http_download
