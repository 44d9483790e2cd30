#pragma once

#include <cstdint>

#include "base/shell_command.h"
#include "fetch/load_bin.h"

// The ways a package, or the image of a single-image run, comes onto the
// device: one row per transfer type. The command line takes its words and
// their values from here, the server address check asks whether a server is
// needed, and the package fetch, the version probe and the single-image run
// ask how the transfer is made and where the package then lies.

namespace fetch {

// What the command-line word of a method takes as its value words.
enum MethodValue : uint8_t {
    VALUE_NONE,      // no word selects the method
    VALUE_SERVER,    // the server address (RemoteAddr)
    VALUE_DIR,       // the package's directory on the device (FilePath)
    VALUE_URL,       // the download address (Url)
    VALUE_URL_PARAM, // the download address, then the OTA request's parameter (OtaParam)
};

// The words of one transfer tool command that change from one fetch to the
// next.
struct CmdWords {
    const UpdateRequest *pstRequest; // server address, ftp user name
    const char *pszRemote;           // the name asked of the server
    const char *pszLocal;            // where the tool stores what it fetched
    // The ftp password word. The package's commands take null for the
    // password mask standing as it is, which is how their log line shows it.
    const char *pszPassword;
};

struct Method {
    const char *pszWord = nullptr; // the command-line word; null: no word selects it
    MethodValue eValue = VALUE_NONE;
    uint16_t usType = 0;       // UpdateRequest::TransType
    bool bNeedsServer = false; // RemoteAddr must be a valid server address
    // A package is used where it lies: given with a path it keeps that place,
    // and the version probe opens it under its remote name. Otherwise the
    // transfer stores it at the local package file, where the probe opens it.
    bool bKeptInPlace = false;
    // The transfer tool command that fetches the package, run with retries;
    // null: no command.
    void (*pfnPackageCmd)(ShellCommand &cmd, const FetchPaths *pstPaths,
                          const CmdWords *pstWords) = nullptr;
    // The download that stores the package at the local package file at
    // once and reports its own failure; null: none.
    int (*pfnDownload)(const FetchPaths *pstPaths, const UpdateRequest *pstRequest) = nullptr;
    // The transfer tool command of a single image; null: the image is not
    // transferred.
    void (*pfnImageCmd)(ShellCommand &cmd, const CmdWords *pstWords) = nullptr;
};

// The row of a transfer type. A type no row names gets a row that needs a
// server, keeps the package in place and transfers nothing.
const Method *FindMethod(uint16_t usType);

// The row selected by a command-line word; null when the word selects none.
const Method *FindMethodByWord(const char *pszWord);

} // namespace fetch
