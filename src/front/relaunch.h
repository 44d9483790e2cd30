#pragma once

#include <cstddef>
#include <cstdint>

#include "base/build_settings.h"
#include "base/status.h"
#include "fetch/load_bin.h"
#include "flash/board_profile.h"
#include "front/cmdline.h"
#include "package/package_format.h"
#include "package/sub_image.h"

// The two-stage relaunch: every package carries its own updater (the entry
// three slots after the activex slot). This updater hands work to it when it
// meets words it does not know, and the installation driver does so for each
// pass that may be handed over. The package's updater is extracted to
// /tmp/busybox and run as
//   /tmp/busybox update -local <package directory> <szUpdatePara words> -loop
// and waited for; "-loop" makes it install the package itself and never hand
// over again.

#define RELAUNCH_UPDATER_PATH "/tmp/busybox"

enum {
    UPDATE_PARA_SIZE = 512,    // szUpdatePara
    RELAUNCH_CMD_SIZE = 512,   // the launch command, at most 511 characters
    RELAUNCH_NAME_SIZE = 512,  // remote name, package path, package directory
};

struct RelaunchPaths {
    const FetchPaths *pstFetch; // where the package is fetched to; its status files
                                // are where a failure is published
    const char *pszUpdater;     // where the package's updater is extracted
};

// The device's fixed names.
extern const RelaunchPaths g_stRelaunchPaths;

// The first stage, taken by the entry when the parser returned -1: fetch the
// package, check its CRC before anything of it runs, extract its updater and
// run it with the encoded request and the unknown words. 0 when the second
// stage ran and succeeded; otherwise the second stage's status or this
// stage's own failure code (-1, the fetch result, -4 for a CRC mismatch, the
// extraction's code). Failures are published through the status files. The
// package is checked under the policy and keyring of pstSettings.
[[nodiscard]] int UPDATE_RelocateUpdateAt(const RelaunchPaths *pstPaths,
                                          const BuildSettings *pstSettings,
                                          const FlashProfile *pstProfile,
                                          const UpdateRequest *pstRequest,
                                          const char *pszUnknown);
// The same on the fixed paths; -1 without settings or a board (the entry
// hands both).
[[nodiscard]] int UPDATE_RelocateUpdate(const BuildSettings *pstSettings,
                                        const FlashProfile *pstProfile,
                                        const UpdateRequest *pstRequest, const char *pszUnknown);

// Writes the bytes of the updater entry of the package at pszBinFile to
// pszUpdater; with pstFrom, from the package kept open, compared with the
// digest of its check (package::ExtractVerified). 0, or the extraction's
// failure code.
[[nodiscard]] int UPDATE_ReplaceUpdateAt(const char *pszUpdater, const SubImageEntry *pstEntry,
                                         const char *pszBinFile,
                                         const VerifiedRange *pstFrom = nullptr);
// The same to /tmp/busybox.
[[nodiscard]] int UPDATE_ReplaceUpdate(const SubImageEntry *pstEntry, const char *pszBinFile,
                                       const VerifiedRange *pstFrom = nullptr);

// The encoders append words to pszUpdatePara (UPDATE_PARA_SIZE bytes, a
// terminated text). Words that would not fit are not appended at all, since
// a cut word could mean something else to the package's updater; from an
// empty buffer the component and option words always fit.

// The component word of the exact mask value ("uImage ", ..., "all " for
// 0xa3); any other value gives "all " unless iStrict is set, then nothing.
void UPDATE_EncodeFile(uint32_t ulMask, int iStrict, char *pszUpdatePara);
// " -f" when iForce is 1; then " -r" when iReboot is 1, otherwise " -w".
void UPDATE_EncodeOption(int iForce, int iReboot, char *pszUpdatePara);
// The whole parameter string of a relaunch: the strict component word of the
// selection less the hand-over bit, "-f " when forced, "-w " when the run
// must not reboot, "-check " for a check-only and "-d " for a diagnostic
// request, then the unknown words as the parser collected them. 0, or -1
// with pszUpdatePara unchanged when they do not fit: the unknown words are
// refused whole rather than cut, with a report of their limit.
[[nodiscard]] int UPDATE_EncodePara(const UpdateRequest *pstRequest, const char *pszUnknown,
                                    char *pszUpdatePara);

// Runs the second stage through the shell and waits for it: 0 when it
// succeeded, otherwise its non-zero status (-1 when it could not be built or
// started, or was killed).
[[nodiscard]] int UPDATE_LaunchUpdateAt(const char *pszUpdater, const char *pszBinDir,
                                        const char *pszUpdatePara);
[[nodiscard]] int UPDATE_LaunchUpdate(const char *pszBinDir, const char *pszUpdatePara);

namespace relaunch {

// The launch command into pszCmd (ulCap bytes): chmod +x of the updater, then
// the updater with update, -local, the package directory, each blank-separated
// word of pszUpdatePara and -loop; a word that is not a plain name is quoted
// into exactly one shell word. 0, or -1
// (pszCmd holding the part that fitted, never to be run) when it would be
// longer than ulCap - 1.
[[nodiscard]] int BuildLaunchCmd(const char *pszUpdater, const char *pszBinDir,
                                 const char *pszUpdatePara, char *pszCmd, size_t ulCap);

// 0 when the launch command fits; otherwise reports which input makes it
// too long (the package directory, the unknown words pszUnknown when given,
// else the parameter words) with its limit, and returns -1.
[[nodiscard]] int CheckLaunchFits(const char *pszUpdater, const char *pszBinDir,
                                  const char *pszUpdatePara, const char *pszUnknown);

} // namespace relaunch
