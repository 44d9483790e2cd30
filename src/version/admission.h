#pragma once

#include <cstdint>

#include "base/build_settings.h"
#include "base/run_result.h"
#include "version/identity.h"

// Admission of a fetched package: does it fit this board, and is it newer
// than the running firmware? Works on the package's raw version record and
// compatibility list as they stand in the package header.

enum {
    ADMISSION_HEAD_SIZE = 256,        // version record: fields separated by $
    ADMISSION_COMPATLIST_SIZE = 1792, // board types separated by $
    ADMISSION_COMPAT_ENTRIES = 64,    // entries examined at most
    ADMISSION_COMPAT_CHARS = 19,      // characters of an entry that count
    ADMISSION_IMAGE_PUB_SIZE = 128,
    ADMISSION_LOCAL_INNER_SIZE = 129,
};

// The admission's refusals, as results of the run.
enum {
    // not newer, a version unreadable, or below the floor
    ADMISSION_VERSION_REFUSED = RUN_NOT_NEWER,
    // the board type is not in the compatibility list
    ADMISSION_BOARD_REFUSED = RUN_NOT_COMPATIBLE,
};

// What an admission check leaves for the boot environment refresh, which
// decides by these versions. The check fills it before it checks board and
// version, so that it holds them whenever the running firmware's version
// file could be read, also when the check then refuses or is forced; the
// caller owns it and zeroes it before.
struct AdmissionVersions {
    char szImagePubVersion[ADMISSION_IMAGE_PUB_SIZE];     // the package's public version
    char szLocalInnerVersion[ADMISSION_LOCAL_INNER_SIZE]; // the running firmware's inner version
};

// 0 when pszBoardType matches one of the first 64 entries of the list over
// at most 19 characters; otherwise reports "Board type is not compatible."
// and returns -1. pszCompatList (ADMISSION_COMPATLIST_SIZE bytes) is split
// in place: each $ examined becomes a zero byte.
[[nodiscard]] int UPDATE_CheckBoardCompatible(char *pszCompatList, const char *pszBoardType);

// The admission check of the running device (/.version, /proc/board_type).
// pszHead is the version record (ADMISSION_HEAD_SIZE bytes), pszCompatList
// the compatibility list (ADMISSION_COMPATLIST_SIZE bytes); both are split
// in place, so that pszHead afterwards reads as the image's inner version.
// *puCrcNum receives the expected package CRC when the record has a fourth
// field and is left as the caller set it otherwise; *pstVersions (when not
// null) the versions of the package and of the running firmware.
// 0: admitted (compatible board, and forced or newer image);
// ADMISSION_VERSION_REFUSED: the running firmware's versions cannot be read,
//     or the image is not newer (also when either version is invalid);
// ADMISSION_BOARD_REFUSED: the board type is not in the compatibility list
//     (also when forced).
[[nodiscard]] int UPDATE_CheckUpdateValid(int iForceFlag, char *pszHead, char *pszCompatList,
                                          uint32_t *puCrcNum, AdmissionVersions *pstVersions);

// UPDATE_CheckUpdateValid with the version file and the board type file
// given.
[[nodiscard]] int UPDATE_CheckUpdateValidAt(const char *pszVersionPath,
                                            const char *pszBoardTypePath, int iForceFlag,
                                            char *pszHead, char *pszCompatList,
                                            uint32_t *puCrcNum, AdmissionVersions *pstVersions);

namespace admission {

// The admission's decision on the device's identity given as values: the
// running firmware's versions (null: its version file could not be read)
// and its board type. UPDATE_CheckUpdateValidAt reads them from the
// device's files and decides here; the host's package tool asks the same
// question for a board it names.
[[nodiscard]] int Check(const LocalVersion *pstLocal, const char *pszBoardType, int iForceFlag,
                        char *pszHead, char *pszCompatList, uint32_t *puCrcNum,
                        AdmissionVersions *pstVersions);

} // namespace admission

// The version floor: a file beside the keyring (version-floor, part of the
// read-only firmware like the keyring, so that each release can raise it)
// naming the oldest public version this device may install. Under the
// signature policy "required" an image below it is refused, forced or not,
// so that an old signed release with a known hole cannot be put back: the
// same line code and, by grade, main, P and L numbers, at least the floor.
// No file: no floor. 0, or ADMISSION_VERSION_REFUSED (reported) for an
// image below the floor, an image version that cannot be compared with it,
// or a floor file that is not one public version.
[[nodiscard]] int UPDATE_CheckVersionFloorAt(const char *pszFloorPath, const char *pszImagePub);

// The same with the build's policy and the file beside its keyring; under
// another policy than "required", 0.
[[nodiscard]] int UPDATE_CheckVersionFloor(const BuildSettings *pstSettings,
                                           const char *pszImagePub);
