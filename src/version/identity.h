#pragma once

#include <cstddef>

// Device identity: board type, boot loader revision, root file system kind
// and the versions of the running firmware, read from the files that the
// device's kernel and firmware image provide. The probes keep no state and
// may run on any thread.
//
// Each probe has two forms: one that takes the file to read (so that the
// same logic can be pointed at any file) and the named operation that reads
// the device's fixed file.

#define VER_BOARD_TYPE_PATH "/proc/board_type"
#define VER_UBOOT_REV_PATH "/proc/uboot_rev"
#define VER_CMDLINE_PATH "/proc/cmdline"
#define VER_VERSION_FILE_PATH "/.version"

enum {
    VER_IDENTITY_SIZE = 128,  // board type, revision, public and inner version
    VER_BUILD_DATE_SIZE = 11, // yyyy-mm-dd
    VER_BUILD_TIME_SIZE = 9,  // hh:mm:ss
};

// The running firmware's versions as the version file states them. The
// caller presets every field (zeros, or "Unknown" followed by zeros); a field
// whose tag the file lacks keeps that preset.
struct LocalVersion {
    char szPubVersion[VER_IDENTITY_SIZE];
    char szInnerVersion[VER_IDENTITY_SIZE];
    char szBuildDate[VER_BUILD_DATE_SIZE];
    char szBuildTime[VER_BUILD_TIME_SIZE];
};

// The board type from /proc/board_type and the boot loader revision from
// /proc/uboot_rev, with the contract of identity::ReadIdentityLine.
[[nodiscard]] int FUNC_GetBoardType(char *pszBoardType, size_t ulCap);
[[nodiscard]] int FUNC_GetUbootVersion(char *pszUbootRev, size_t ulCap);

// The kernel command line names the root file system kind: 0 for yes, -1
// for no.
[[nodiscard]] int FUNC_IsRootfsYaffs2(void);
[[nodiscard]] int FUNC_IsRootfsJffs2(void);
[[nodiscard]] int FUNC_IsRootfsSquashfs(void);

// identity::ReadVersionFile of the running firmware's /.version.
[[nodiscard]] int FUNC_GetLocalVersion(LocalVersion *pstVersion);

namespace identity {

// Reads the first line of a kernel identity file into pszOut (capacity
// ulCap; at most 127 characters are kept) with its last character removed,
// since the kernel ends the line with a line end. A line that is the line
// end alone leaves pszOut as the caller filled it. 0 when a line was read;
// -1 when the file cannot be read or is empty, pszOut then holds "Unknown".
[[nodiscard]] int ReadIdentityLine(const char *pszPath, char *pszOut, size_t ulCap);

// 0 when the first line of the file (at most 255 characters) contains
// pszMarker; -1 when it does not, or when the file cannot be read or is
// empty. Note the sense: 0 means "yes".
[[nodiscard]] int CmdlineHasMarker(const char *pszPath, const char *pszMarker);

// Reads the lines "PUB:<public>", "INN:<inner>" and "BUILD:<date> <time>" of
// a version file into pstVersion, in any order, the last of a kind winning;
// each value is one word, cut to its field. Other lines are ignored. 0 when
// the file could be opened, whatever it held. When it cannot: reports "open
// version file error", sets both versions to "Unknown", leaves date and time
// alone and returns -1.
[[nodiscard]] int ReadVersionFile(const char *pszPath, LocalVersion *pstVersion);

} // namespace identity
