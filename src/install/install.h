#pragma once

#include <cstdint>

#include "front/cmdline.h"
#include "package/package_format.h"

// The installation of an admitted package: the worker hands over what it has
// fetched and checked, the driver writes the selected components.

// What the worker hands to the installation driver. The driver writes flags
// and file name before each of its passes; the rest is the worker's.
struct InstallContext {
    const UpdateRequest *pstRequest;
    uint32_t ulFlags;                     // components of the current pass
    const char *pszFileName;              // name of the current pass
    const char *pszBinFile;               // the package
    const UniqueFileStruct *pstFileStruct; // its sub-image table, owned by the worker
    uint32_t uiCrcSum;                    // expected package CRC
};

// Installs the components the request selects. 0 when every pass succeeded,
// otherwise the code of the first failing step.
[[nodiscard]] int UPDATE_InstallPackage(InstallContext *pstContext);
