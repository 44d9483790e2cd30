#pragma once

#include <cstddef>
#include <cstdint>

#include "flash/board_profile.h"
#include "version/admission.h"

// Boot environment refresh. The boot loader keeps its environment twice, on
// /dev/mtd2 and a backup on /dev/mtd7; each copy starts with the CRC-32 of
// the rest of the copy, stored little-endian. The length that CRC covers
// belongs to the boot loader generation: 0x80000 bytes for images before
// 22.15, 0x20000 for later ones. The refresh recomputes both CRCs over the
// length of the image being installed and leaves the variables alone.

#define ENV_DEVICE_PATH "/dev/mtd2"
#define ENV_BACKUP_DEVICE_PATH "/dev/mtd7"

enum : uint32_t {
    ENV_SIZE_BEFORE_2215 = 0x80000,
    ENV_SIZE_FROM_2215 = 0x20000,
    ENV_BUFFER_SIZE = 0x80000,  // each copy's buffer, whatever the size
    ENV_CRC_BYTES = 4,
};

// The erase request handed to the MTD driver (the kernel's erase_info_user).
struct FLASH_ERASE_INFO_S {
    uint32_t ulStart;
    uint32_t ulLength;
};

namespace boot_env {

// 1 when the image public version is before 22.15: its main number (the two
// characters at positions 3-4) below "22", or equal to it with the P number
// (positions 6-7) below "15", compared byte-wise over two characters. A
// version shorter than those positions reads as zero bytes there, as it does
// in its zero-filled buffer.
int IsImageBefore2215(const char *pszImagePubVersion);

// The environment length for the image: ENV_SIZE_BEFORE_2215 or
// ENV_SIZE_FROM_2215.
uint32_t SizeFor(const char *pszImagePubVersion);

// The decision on given identities: 1 when the CRCs must be rewritten (with
// the report that says why), 0 otherwise.
int DecideUpdate(const char *pszLocalInnerVersion, const char *pszImagePubVersion,
                 const char *pszBoardType, const char *pszUbootRev);

// Stores in bytes 0-3 of an environment copy of ulSize bytes the CRC-32 of
// bytes 4 to ulSize-1, little-endian.
void SetCrc(unsigned char *pucEnv, uint32_t ulSize);

// Rewrites both copies with their CRC over ulSize bytes (at most
// ENV_BUFFER_SIZE), one after the other: erase, write and read back one
// copy before the other is touched, so that whatever fails and wherever the
// power is cut, one copy keeps a valid CRC. Both devices must hold ulSize
// bytes, and at least one copy must be valid (its CRC holds for one of the
// two lengths), or nothing is written. A valid copy keeps its data; a
// broken one gets the data of the valid one, never a CRC over its own
// damaged bytes, and goes first. After
// a failed first copy the second is left as it is. 0 on success; -1 on any
// failure, reported, with the outcome of each copy once the rewriting
// began.
[[nodiscard]] int RefreshCrc(const char *pszEnvDevice, const char *pszBakDevice,
                             uint32_t ulSize);

// One variable of an environment edit: a value of null removes it.
struct EnvVar {
    const char *pszName;
    const char *pszValue;
};

// Edits the variable list of an environment's data (the bytes after the
// CRC: "name=value" texts, each ending in a zero byte, the list ending in an
// empty text): each variable of astVars is removed and, with a value,
// appended. The other variables keep their order and bytes, and the bytes
// after the list stay as they were (a shorter list is followed by the
// padding byte found after it). 1 when the data changed, 0 when it already
// said so, -1 when the list has no end within ulLen or the edit does not
// fit (the data is then unchanged).
[[nodiscard]] int EditVars(unsigned char *pucData, size_t ulLen, const EnvVar *astVars,
                           size_t ulVars);

// The value of a variable in an environment's data, copied into pszOut (at
// most cap-1 characters); false when it is not there.
bool GetVar(const unsigned char *pucData, size_t ulLen, const char *pszName, char *pszOut,
            size_t cap);

// The update-state variables the boot script reads.
#define ENV_UPGRADE_AVAILABLE "upgrade_available"
#define ENV_UPDATE_STATE "update_state"

enum {
    ENV_STATE_SIZE = 256, // the value of update_state
};

// Changes the update state in every copy that is valid now, one copy after
// the other with the refresh's writer (environment first, each read back),
// each over the length it is valid with (one of the two, or, on a partition
// smaller than both, the partition's size), nothing else of its data changed:
// update_state becomes its words plus those of pszAdd minus those of
// pszRemove (blank-separated names), and upgrade_available is 1 while that
// list has a word; an empty list removes both. A copy that is valid with
// neither length is not touched (reported). 0 when every valid copy holds
// the state (or already did) and one was valid; -1 otherwise, reported.
[[nodiscard]] int ChangeUpdateState(const char *pszEnvDevice, const char *pszBakDevice,
                                    const char *pszAdd, const char *pszRemove);

} // namespace boot_env

// The decision for the running device and the admitted package: its board
// type and boot loader revision, and the running inner version and the image
// public version that the admission check gave.
int UPDATE_CheckEnvUpdate(const AdmissionVersions *pstVersions);

// The refresh of /dev/mtd2 and /dev/mtd7 over the length of the admitted
// image.
[[nodiscard]] int UPDATE_UpdateEnvCrc(const AdmissionVersions *pstVersions);

// The update state of /dev/mtd2 and /dev/mtd7 changed as
// boot_env::ChangeUpdateState does, when the board's profile keeps one
// (EnvUpdateState); 0 without changing anything when it does not.
[[nodiscard]] int UPDATE_ChangeUpdateState(const FlashProfile *pstProfile, const char *pszAdd,
                                           const char *pszRemove);
