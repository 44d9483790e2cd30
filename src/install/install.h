#pragma once

#include <cstddef>
#include <cstdint>

#include "base/build_settings.h"
#include "base/component.h"
#include "base/failure.h"
#include "base/request.h"
#include "flash/board_profile.h"
#include "flash/partition_writer.h"
#include "install/boot_guard.h"
#include "base/unique_fd.h"
#include "package/package_format.h"
#include "package/sub_image.h"

// The package installation driver: the component selection of a request
// becomes one or more installation passes, and each pass either hands the
// work to the package's own updater or writes the selected sub-images
// itself, ending with the slave-board images.
//
// The driver's operations take an InstallEnv (the places it works in, the
// operations it calls into and the board); the entry's front/install_device.h
// passes the device's own.

// What the worker hands to the driver. The driver writes ulFlags and
// pszFileName before each pass; everything else is the worker's.
struct InstallContext {
    const UpdateRequest *pstRequest;        // UpdateType and ForceFlag are read
    uint32_t ulFlags;                       // components of the current pass
    const char *pszFileName;                // "All.bin" or a component file name
    const char *pszBinFile;                 // the package file
    const UniqueFd *pBinFd;                 // the package kept open from its one read;
                                            // null: none (sub-images are read by name)
    UniqueFileStruct *pstFileStruct;        // the package's sub-image table, with the
                                            // digests of the pass's CRC check
    uint32_t uiCrcSum;                      // expected package CRC
    Failure *pstFailure;                    // the driver's failure: code (its result),
                                            // reason, partition; null: not asked for
    BootGuard *pstGuard;                    // the run's boot partitions begun and
                                            // read back
};

enum {
    PACKAGE_LINK_SIZE = 513, // at most 512 characters
    INSTALL_DIR_SIZE = 512,  // the package directory
    INSTALL_PARA_SIZE = 512, // szUpdatePara
    INSTALL_CMD_SIZE = 512,  // every shell command of a pass
    INSTALL_EXE_SIZE = 64,   // the running executable's path
    INSTALL_MAX_PASSES = COMPONENT_COUNT + 1, // "All.bin" and one per component bit
};

// The hard link that keeps the package's data while the package's own
// updater runs on it (that run removes the package when it ends).
struct PackageLink {
    char szLinkPath[PACKAGE_LINK_SIZE]; // <dir>/ln<pass file name>
    char szBinPath[PACKAGE_LINK_SIZE];  // <dir>/Program.bin
    int32_t iCreated;                   // 1: this pass made it and renames it back
};

// The device's places an installation works in. They are this program's own
// paths and go into shell commands as they stand (one quoted word only where
// a path needs it).
struct InstallPaths {
    const char *pszLocalPackage; // /tmp/Program.bin: where a package is relocated to
    const char *pszLocalDir;     // /tmp: its directory
    const char *pszOemDir;       // /tmp/oem: the OEM work directory, cleared each pass
    const char *pszAppletTool;   // /tmp/busybox: the applets the writers run
    const char *pszSelfExe;      // /proc/self/exe
    const char *pszCustomZip;    // /tmp/custom.zip
    const char *pszGuardRecord;  // /tmp/update_incomplete: a second stage's record
};

// Root file system kinds as the remount before a config write needs them.
enum RootfsKind {
    ROOTFS_OTHER = 0,
    ROOTFS_YAFFS2 = 1,
    ROOTFS_JFFS2 = 2,
    ROOTFS_SQUASHFS = 3,
};

// The operations of other subsystems a pass calls. The device's set is
// wired in by the entry (front's install_device).
// How the hand-over words are encoded: a mask that is no component word's
// exact value gives "all " or, strict, no word; the second stage waits when
// it is done (" -w") or reboots (" -r").
enum { ENCODE_ALL_FOR_OTHERS = 0, ENCODE_STRICT = 1 };
enum { ENCODE_WAIT = 0, ENCODE_REBOOT = 1 };

struct InstallOps {
    // The check of a pass: the package's signature as the settings' policy
    // asks and, when bCompareCrc, its CRC against uiCrcSum, in one read,
    // which also refreshes the table's range digests. 0, -1 (CRC), or
    // UPDATE_SIGNATURE_REFUSED (reported by the check).
    int (*pfnCheckPackage)(const BuildSettings *pstSettings, uint32_t uiCrcSum, bool bCompareCrc,
                           const char *pszBinFile, UniqueFileStruct *pstTable);
    void (*pfnRemoveRunFiles)(void);
    int (*pfnSystemCmd)(const char *pszCmd);
    // Extracts the package's updater to the applet tool path: from the
    // package kept open, compared with its digest, when pstFrom is not null
    // (UPDATE_PACKAGE_CHANGED when it is not what was checked).
    int (*pfnReplaceUpdate)(const SubImageEntry *pstEntry, const char *pszBinFile,
                            const VerifiedRange *pstFrom);
    int (*pfnNeedRelocate)(const char *pszBinFile);
    // Appends the hand-over words of a pass to szUpdatePara (INSTALL_PARA_SIZE
    // bytes): the component word (ENCODE_ALL_FOR_OTHERS or ENCODE_STRICT),
    // then the options (ENCODE_WAIT or ENCODE_REBOOT).
    void (*pfnEncodeFile)(uint32_t ulFlags, int iStrict, char *pszPara);
    void (*pfnEncodeOption)(int iForce, int iReboot, char *pszPara);
    int (*pfnLaunchUpdate)(const char *pszDir, const char *pszPara);
    void (*pfnSetRate)(unsigned int uiPercent);
    void (*pfnAdaptLanguage)(void);
    int (*pfnLoadCustom)(const char *pszArchive);
    void (*pfnStopJffs2Gc)(void);
    int (*pfnRootfsKind)(void); // RootfsKind
    int (*pfnWritePartition)(const FlashWriteRequest *pstReq);
    // Reads back what pfnWritePartition with the same request wrote and
    // compares it with the request's digest: 0, or -1 (reported).
    int (*pfnCheckPartition)(const FlashWriteRequest *pstReq);
    // Puts the components of pszAdd into the boot environment's update state
    // and takes those of pszRemove out (UPDATE_ChangeUpdateState). 0, or -1
    // (reported); the installation goes on either way.
    int (*pfnChangeUpdateState)(const FlashProfile *pstProfile, const char *pszAdd,
                                const char *pszRemove);
};

struct InstallEnv {
    const InstallPaths *pstPaths;
    const InstallOps *pstOps;
    const FlashProfile *pstProfile; // with its PartitionMap
    const BuildSettings *pstSettings; // handed to pfnCheckPackage
};

// ---- Pass planning -------------------------------------------------------

struct InstallPass {
    uint32_t ulFlags;
    const char *pszFileName;
};

namespace install {

// The pass file name of component bit number iBit, nullptr for a bit no
// component has.
const char *ComponentFileName(int iBit);

// The passes of a request, in the order they run: the combined "All.bin"
// pass when the selection holds exactly the board's members of the "all"
// group, then one pass per remaining component bit, lowest first. The
// hand-over bit is never a pass of its own. Returns the number of passes
// (at most INSTALL_MAX_PASSES).
int PlanPasses(uint32_t ulUpdateType, uint32_t ulSupportMask, InstallPass *pstPasses);

// The flags a pass runs with: the combined group becomes the board's members
// of it, and the request's hand-over bit is added.
uint32_t PassFlags(uint32_t ulFlags, uint32_t ulUpdateType, uint32_t ulSupportMask);

// Fills the link and package paths of a pass in the package directory. 0, or
// -1 when either path would be longer than 512 characters: a cut path would
// name another file.
[[nodiscard]] int BuildLinkPaths(const char *pszDir, const char *pszFileName,
                                 PackageLink *pstLink);

} // namespace install

// ---- Checks before the first write --------------------------------------

// What a pass does when one of its writes fails.
enum InstallOnFailure {
    INSTALL_STOP,  // the pass ends with the writer's code
    INSTALL_DEFER, // the pass goes on; its first such failure is its result
};

// One partition write a pass can make: the component it writes (whose
// profile pair gives slot and device, whose map position the partition, and
// whose write name the refusals use: "uImage image: ..."), the pass flags
// that select it, what is reported around it, and the progress published
// after it. A slave image's write (the component's bSlave) is made only on
// boards whose map has the partition.
struct InstallWrite {
    ComponentBit eComponent;
    uint32_t ulSelect;
    bool bRemountFirst;        // the configuration: /var/runtime made read-only first
    const char *pszAnnounce;   // reported before the write
    int iEntrySink;            // where the entry line goes: a ReportSink
    InstallOnFailure eOnFailure;
    const char *pszFailed;     // logged when a stopping write fails
    unsigned int uiRateAfter;  // published after the row, selected or not; 0: none
};

enum {
    INSTALL_WRITE_FIRST_SLAVE = 6,
    INSTALL_WRITE_COUNT = 9,
};

// Master writes in the order a pass makes them, then the slave images.
extern const InstallWrite g_astInstallWrites[INSTALL_WRITE_COUNT];

using InstallFaultFn = void (*)(const char *pszText, void *pvCtx);

namespace install {

// The component whose partition a write row writes.
inline const Component &WriteComponent(const InstallWrite &stRow)
{
    return *component::ByBit(stRow.eComponent);
}

// The board's partition at a position of its map; null when the board has
// no map.
const PartitionEntry *MapEntry(const FlashProfile *pstProfile, int iPosition);

// Whether a pass with ulFlags makes the write of a row on this board: the
// pass selects it, and a slave image only where the board's map has its
// partition.
bool RowSelected(const FlashProfile *pstProfile, uint32_t ulFlags, const InstallWrite &stRow);

// The entry a row writes from this table (an empty one when the board has
// no such pair) and the digest the table's last check took of it.
const SubImageEntry *RowEntry(const FlashProfile *pstProfile, const UniqueFileStruct &stTable,
                              const InstallWrite &stRow, const RangeDigest **ppstDigest);

// The write a row makes on this board: the entry's range of pszFile (null
// for a check before there is one), with the digest the pass's check took
// of it, to the device of the row's pair and its partition. The pass, the
// final read-back and the checks before the first write all describe a
// row's write with it.
FlashWriteRequest RowRequest(const FlashProfile *pstProfile, const InstallWrite &stRow,
                             const SubImageEntry *pstEntry, const char *pszFile,
                             const RangeDigest *pstDigest);

// Reads back, once more, every write that the passes of pstPasses made
// from this table (in this program or handed over) and compares it with
// the digest of the run's check: a partition that another process erased
// or wrote after its pass, or a second stage that wrote another range than
// the checked one, fails the run. 0, or -1 after a report that names the
// partition, which the context's failure gets too.
[[nodiscard]] int CheckWrittenPartitions(const InstallEnv *pstEnv, const InstallContext *pstCtx,
                                         const InstallPass *pstPasses, int iPasses);

// Makes the iRows writes from pstRows that the pass selects, in order, and
// publishes each row's progress after it. A stopping write that fails ends
// the walk with its code, and the context's failure gets it with the
// row's partition; a deferring one lets it go on, and *pstDeferred keeps
// the first such failure. 0, or the stopping write's code.
[[nodiscard]] int RunPassWrites(const InstallEnv *pstEnv, const InstallContext *pstCtx,
                                const InstallWrite *pstRows, int iRows, Failure *pstDeferred);

// Looks at every write a pass with ulFlags would make on this board from
// this table, before any of them runs: pfnFault (when not null) gets one
// line for each sub-image that does not fit its partition, naming the
// component, the range and the partition. *pulInstalls grows by what the
// pass would install: each write of a sub-image that is there, the
// configuration (which is erased whatever the package holds), and the
// customisation archive when the pass selects OEM resources or boot logos.
// Returns the number of faults.
[[nodiscard]] uint32_t CheckPassWrites(const FlashProfile *pstProfile,
                                       const UniqueFileStruct &stTable, uint32_t ulFlags,
                                       InstallFaultFn pfnFault, void *pvCtx,
                                       uint32_t *pulInstalls);

// Every write of every pass of a request is looked at before the first one:
// the first pass would otherwise have erased and written its partitions by
// the time a later one is found not to fit, and a run that installs nothing
// must not end as a success. The installation and a check-only run both ask
// this one place. 0, or -1 after each fault and the verdict are reported
// (also without a board); *pstFailure (null: not asked for) gets the first.
[[nodiscard]] int CheckRequestWrites(const FlashProfile *pstProfile, uint32_t ulUpdateType,
                                     const UniqueFileStruct &stTable, Failure *pstFailure);

// The boot-critical components (install::BootCritical) a pass with ulFlags
// would rewrite on this board from this package: each selected row whose
// sub-image the package carries.
[[nodiscard]] uint32_t PassGuarded(const InstallEnv *pstEnv, const UniqueFileStruct &stTable,
                                   uint32_t ulFlags);

} // namespace install

// ---- The driver ----------------------------------------------------------

// Runs every pass of the request; 0, or the first failing pass's code, which
// the context's failure gets too (with the partition, where a write failed).
// Before the first pass the writes of all passes are checked: a sub-image
// that does not fit its partition, or a request of which nothing can be
// installed from this package on this board, ends the run with -1 before
// anything is run, erased or written.
[[nodiscard]] int UPDATE_InstallPackageAt(const InstallEnv *pstEnv, InstallContext *pstCtx);

// One pass for the context's flags and file name, with the hard link of the
// package renamed back after it.
[[nodiscard]] int UPDATE_InstallComponentAt(const InstallEnv *pstEnv, InstallContext *pstCtx);

// The body of a pass.
[[nodiscard]] int UPDATE_WriteComponentsAt(const InstallEnv *pstEnv, InstallContext *pstCtx,
                                           PackageLink *pstLink);

// Creates the link path as a hard link of the package path. 0 or -1.
[[nodiscard]] int UPDATE_CreateHardLink(PackageLink *pstLink);

// ---- Slave board ---------------------------------------------------------

// Writes the slave images the pass selects and the board has partitions for:
// kernel, program, boot loader, with progress 90 and 95 between them. 0, or
// the first failing write's code.
[[nodiscard]] int UPDATE_WriteSlaveImagesAt(const InstallEnv *pstEnv,
                                            const InstallContext *pstCtx);
