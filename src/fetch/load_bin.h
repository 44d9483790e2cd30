#pragma once

#include <cstddef>

#include "base/request.h"
#include "base/status.h"

// Getting the package onto the device: the names under which it is asked for
// and kept, and the fetch by the platform's tftp and ftpget clients (or none
// for a package on a local path). HTTP and OTA transfers are dispatched from
// here to the download module.
//
// Every operation that touches a fixed device path comes twice: the ...At form
// takes the paths (FetchPaths), the plain form passes the device's own.

#define FETCH_LOCAL_PACKAGE "/tmp/Program.bin"
#define FETCH_TMP_DIR "/tmp"
#define FETCH_PACKAGE_NAME "Program.bin"
// Stands in for a password in every log line and console text.
#define UPDATE_PASSWORD_MASK "******"

enum {
    FETCH_NAME_SIZE = 512, // remote name and local package path buffers
    FETCH_CMD_SIZE = 513,  // command buffer
    FETCH_CMD_MAX = 511,   // characters of a command that may run
    FETCH_ATTEMPTS = 3,
    FETCH_RETRY_PAUSE = 1, // seconds after each failed attempt
};

struct FetchPaths {
    const char *pszLocalPackage; // where a fetched package is kept
    const char *pszTmpDir;       // made before a transfer
    const char *pszLogFile;      // the transfer tools' error output is appended here
    const StatusFiles *pstStatus; // the files an HTTP or OTA download publishes to
};

// /tmp/Program.bin, /tmp, /var/log/update.log and the fixed status files.
extern const FetchPaths g_stFetchPaths;

// Fills the remote name (what is asked of the server, or the path opened
// later when nothing is transferred) and the local package path, both
// FETCH_NAME_SIZE bytes. With PathFlag the remote name is FilePath/Program.bin
// and a local package is used where it lies; otherwise the server is asked
// for Program.bin and the package is kept at the local package file.
//
// 0, or -1 (both buffers empty) when FilePath is too long for the name: a cut
// name would fetch or open another file than the one asked for.
[[nodiscard]] int UPDATE_GetBinPathAt(const FetchPaths *pstPaths, const UpdateRequest *pstRequest,
                                      char *pszRemoteName, char *pszLocalPath);
[[nodiscard]] int UPDATE_GetBinPath(const UpdateRequest *pstRequest, char *pszRemoteName,
                                    char *pszLocalPath);

namespace fetch {

// Builds the transfer command for tftp and ftp into pszCmd (FETCH_CMD_SIZE
// bytes): fixed names and plain words stand as they are, every other word is
// quoted into exactly one shell word; pszPassword is the ftp password word. 0, or -1 (pszCmd empty) when the command would be longer than
// FETCH_CMD_MAX; other transfer types leave pszCmd empty and give 0.
[[nodiscard]] int BuildLoadCmdAt(const FetchPaths *pstPaths, const UpdateRequest *pstRequest,
                                 const char *pszRemoteName, const char *pszPassword,
                                 char *pszCmd);

} // namespace fetch

// tftp and ftp: writes the command (0, or -1 when it does not fit and must not
// run). HTTP and OTA: performs the download at once and returns its result.
// Others: pszCmd empty, 0.
[[nodiscard]] int UPDATE_MakeLoadCmdAt(const FetchPaths *pstPaths, const UpdateRequest *pstRequest,
                                       const char *pszRemoteName, char *pszCmd);

// Brings the package into place: for tftp and ftp the command runs up to
// three times with a pause of one second after each failure. 0 when the
// package is in place, non-zero otherwise.
[[nodiscard]] int UPDATE_LoadBinFileAt(const FetchPaths *pstPaths, const UpdateRequest *pstRequest,
                                       const char *pszRemoteName);
