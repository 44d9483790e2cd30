#pragma once

#include <cstddef>

#include "oem/custom_archive.h"

// OEM resource bundle: a package's customisation archive unpacks into the OEM
// work directory, and each resource found there is loaded into the device
// with the platform's resource tools (loadtools, flash_tool). Every resource
// is optional; a failing one does not stop the others.
//
// The archive is outside input. It is checked before it is unpacked, and it
// is unpacked into a fresh directory of this process's own; only its oem
// directory, checked again, takes the OEM work directory's place. The files
// this code makes in the shared work directory are made under a name of
// their own and then renamed into place, so that nothing standing at their
// names (a link above all) is ever written through.

#define UPDATE_CUSTOM_ZIP_PATH "/tmp/custom.zip"
#define UPDATE_OEM_WORK_DIR "/tmp"
#define UPDATE_OEM_DIR "/tmp/oem"
// The archive's top directory, the one that becomes the OEM work directory.
#define UPDATE_OEM_MEMBER_DIR "oem"
#define UPDATE_MANUINFO_TMP_PATH "/tmp/oem/manuinfoTmp.txt"

#define UPDATE_MANUINFO_NAME "manuinfo.txt"
#define UPDATE_MANUINFO_TMP_NAME "manuinfoTmp.txt"
#define UPDATE_CFGINFO_NAME "cfginfo.txt"
#define UPDATE_BOOTLOGO_NAME "bootlogo_non.gz"
#define UPDATE_RES_NAME "res.zip"
#define UPDATE_RES_ARCHIVE_NAME "res_compress.tar.gz"

// Every command line of the bundle is built in a buffer of this size; one
// that would not fit is refused.
enum { OEM_CMD_SIZE = 512 };

// Where a bundle is handled. The archive's oem directory becomes pszOemDir;
// the logo and the packed resource archive are handed to flash_tool from
// pszWorkDir, where the archive is also unpacked first, in a directory of
// its own; the device's identity for the manufacturing information comes
// from pszNvram.
struct OemPaths {
    const char *pszWorkDir;
    const char *pszOemDir;
    const char *pszNvram;
};

// Unpacks the archive and loads its resources. 0; ARCHIVE_REFUSED when a
// member must not be unpacked (reported); else, when unpacking failed, the
// unpack command's status or -1 (an archive that cannot be read safely, a
// command that could not be built, an oem directory that could not be put
// in place). Nothing of a refused or failed archive is loaded.
[[nodiscard]] int UPDATE_LoadCustom(const char *pszArchive);
[[nodiscard]] int UPDATE_LoadCustomAt(const OemPaths *pstPaths, const char *pszArchive);

// Merges the device's identity into the manufacturing information file
// (into /tmp/oem/manuinfoTmp.txt) and loads the result. 0 when the file is
// absent or was loaded, -1 when the merge failed, else the loader's status.
[[nodiscard]] int UPDATE_LoadManuInfoAt(const char *pszMerged, const char *pszNvram,
                                        const char *pszPath);

// Loads a configuration information file. 0 when it is absent, else the
// loader's status.
[[nodiscard]] int UPDATE_LoadCfgInfo(const char *pszPath);

// Moves the named logo from /tmp/oem to /tmp and writes it with flash_tool.
// 0 when it is absent, -1 when it could not be moved, else flash_tool's
// status.
[[nodiscard]] int UPDATE_LoadLogoFileAt(const OemPaths *pstPaths, const char *pszName);

// Packs the named resource file of /tmp/oem as /tmp/res_compress.tar.gz and
// writes that with flash_tool. 0 when it is absent, the packing command's
// status or -1 when the packed file could not be made, else flash_tool's
// status.
[[nodiscard]] int UPDATE_LoadResFileAt(const OemPaths *pstPaths, const char *pszName);

// What loadtools loads.
enum LoadToolsType { LOADTOOLS_MANUINFO = 0, LOADTOOLS_CFGINFO = 1 };

namespace oem {

// The command lines, each outside path or name one quoted shell word. 0, or
// -1 (pszCmd empty) when the command would not fit cap.
//   unzip -o ARCHIVE -d DIR </dev/null
// (no question on the console: an existing file is replaced)
[[nodiscard]] int BuildUnpackCmd(char *pszCmd, size_t cap, const char *pszArchive,
                                 const char *pszDir);
//   loadtools FILE ManuInfo   or   loadtools FILE CfgInfo
[[nodiscard]] int BuildLoadToolsCmd(char *pszCmd, size_t cap, const char *pszFile,
                                    int iType);
//   cd OEM && tar zcvf WORK/ARCHIVE NAME
[[nodiscard]] int BuildPackResCmd(char *pszCmd, size_t cap, const char *pszOemDir,
                                  const char *pszWorkDir, const char *pszArchiveName,
                                  const char *pszName);
//   flash_tool w WORK/NAME
[[nodiscard]] int BuildFlashToolCmd(char *pszCmd, size_t cap, const char *pszWorkDir,
                                    const char *pszName);

} // namespace oem
