#pragma once

#include <cstddef>
#include <cstdint>

#include "base/component.h"
#include "base/failure.h"
#include "base/request.h"
#include "fetch/load_bin.h"
#include "flash/board_profile.h"
#include "flash/partition_writer.h"
#include "install/boot_guard.h"

// The diagnostic single-image run: one raw component image, fetched on its
// own by tftp or ftp (or already on the device), written whole to its
// partition. No package, no version check, no CRC.

#define SINGLE_IMAGE_DIR "/tmp"
#define SINGLE_PASSWORD_MASK UPDATE_PASSWORD_MASK

enum {
    SINGLE_NAME_SIZE = 512, // remote name and local file, at most 511 characters
    SINGLE_CMD_SIZE = 513,  // the fetch command, at most 511 characters
    SINGLE_CMD_MAX = 511,
    SINGLE_FETCH_ATTEMPTS = 3,
};

namespace single_image {

// The component whose image the run writes: the first the selection has of
// kernel, program, web, boot loader, slave boot loader, slave kernel and
// slave program; nullptr when none. Its image file is the name asked of the
// server and the file below the image directory.
const Component *Select(uint32_t ulUpdateType);

// The remote name and the local file of the image (SINGLE_NAME_SIZE bytes
// each), the local file below pszImageDir. 0, or -1 when a name would be cut.
[[nodiscard]] int Names(const UpdateRequest *pstRequest,
                        const Component *pstImage, const char *pszImageDir,
                        char *pszRemote, char *pszLocal);

// True for the transfer types that fetch the image (tftp, ftp, and
// TRANS_TFTP_IMAGE like tftp).
bool Transfers(const UpdateRequest *pstRequest);

// The fetch command (SINGLE_CMD_SIZE bytes) with every outside word quoted;
// pszPassword stands where the ftp password goes, so that the logged line
// is built with the mask in the same shape. 0, or -1 (pszCmd empty) when it
// would be longer than SINGLE_CMD_MAX or the transfer builds no command.
[[nodiscard]] int BuildFetchCmd(const UpdateRequest *pstRequest,
                                const char *pszRemote, const char *pszLocal,
                                const char *pszPassword, char *pszCmd);

} // namespace single_image

// What the run calls into.
struct SingleImageOps {
    int (*pfnSystemCmd)(const char *pszCmd);
    void (*pfnStopApps)(void); // stops the applications unless this process has already
    void (*pfnSetRate)(unsigned int uiPercent);
    unsigned int (*pfnSleep)(unsigned int uiSeconds);
    int (*pfnWriteImage)(const FlashWriteRequest *pstReq);
    // As InstallOps::pfnChangeUpdateState.
    int (*pfnChangeUpdateState)(const FlashProfile *pstProfile, const char *pszAdd,
                                const char *pszRemove);
};

struct SingleImageEnv {
    const SingleImageOps *pstOps;
    const FlashProfile *pstProfile; // with its PartitionMap
    const char *pszImageDir;        // /tmp
    BootGuard *pstGuard;            // the run's boot partitions begun and read back
};

// 0 when the image was written; -1 for a selection without a single image,
// a failed fetch or a missing or empty image file; else the writer's code.
// A failure is recorded in *pstFailure (null: nobody asks) with the line the
// run printed last for it.
[[nodiscard]] int UPDATE_LoadSingleImageAt(const SingleImageEnv *pstEnv,
                                           const UpdateRequest *pstRequest, Failure *pstFailure);
