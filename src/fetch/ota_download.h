#pragma once

#include <cstddef>

#include "base/status.h"

// The package from an OTA server: one POST of a JSON body to the request's
// address; the answer's body is the package. The caller hands the body over
// as base64 text; it is sent exactly as decoded. Progress, the size test and
// the clean-up after a failure are those of the HTTP download.
//
// The ...At forms take the status file names (the package goes to
// pstFiles->pszPackageFile); the plain forms use the device's fixed names.

#define OTA_CONTENT_TYPE_HEADER "Content-type:application/json"

enum {
    OTA_BODY_SIZE = 512, // the decoded body buffer
};

// What is left of the request body: the next byte and the count still to
// send.
struct OtaBodyReader {
    const unsigned char *pucNext;
    size_t ulLeft;
};

// libcurl read callback: one byte of the body per call; 0 at the end of the
// body, for an empty buffer, or (reported) without buffer or reader.
size_t UPDATE_OnRead(char *pcBuf, size_t ulSize, size_t ulCount, void *pvReader);

// Runs the request described by pstState (DownloadUrl, OtaParam) into
// pstState->LocalPath, which is also the file removed after a failure.
// 0, 2 (too small), 4 (failed, also for a 404 answer), or -1 when it could
// not be set up, which includes an OtaParam that is not base64.
[[nodiscard]] int UPDATE_OtaTransferAt(const StatusFiles *pstFiles, DownloadState *pstState);

// The entry for "-ota": a package file that is already there is taken as it
// is (0, no request); otherwise the download state is set up and the
// request made. 0 when the package is in place, otherwise the non-zero
// result of the set-up or the transfer.
[[nodiscard]] int UPDATE_DownloadOtaAt(const StatusFiles *pstFiles, const char *pszUrl,
                                       const char *pszOtaParam);
