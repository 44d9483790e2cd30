// The installation driver on the device: its fixed places in /tmp, the
// operations of the other subsystems, and the board the worker hands over.

#include "front/install_device.h"

#include "base/cmd_runner.h"
#include "base/status.h"
#include "flash/board_profile.h"
#include "flash/boot_env.h"
#include "flash/partition_writer.h"
#include "front/relaunch.h"
#include "install/boot_guard.h"
#include "oem/language.h"
#include "oem/oem_bundle.h"
#include "package/package_sign.h"
#include "package/sub_image.h"
#include "version/identity.h"

namespace {

const InstallPaths g_stDevicePaths = {
    .pszLocalPackage = UPDATE_LOCAL_PACKAGE,
    .pszLocalDir = "/tmp",
    .pszOemDir = UPDATE_OEM_DIR,
    .pszAppletTool = RELAUNCH_UPDATER_PATH,
    .pszSelfExe = "/proc/self/exe",
    .pszCustomZip = UPDATE_CUSTOM_ZIP_PATH,
    .pszGuardRecord = UPDATE_INCOMPLETE_RECORD,
};

// The probes answer 0 for "yes".
int DeviceRootfsKind(void)
{
    // The first probe that answers 0 decides and the later ones are not run: with answers 1 and 0
    // from the first two, the result is ROOTFS_JFFS2 and squashfs is never asked.
    if (FUNC_IsRootfsYaffs2() == 0) {
        return ROOTFS_YAFFS2;
    }
    if (FUNC_IsRootfsJffs2() == 0) {
        return ROOTFS_JFFS2;
    }
    if (FUNC_IsRootfsSquashfs() == 0) {
        return ROOTFS_SQUASHFS;
    }
    // Any nonzero answer counts as "no", so a probe that reports an error with one also leads
    // here.
    return ROOTFS_OTHER;
}

const InstallOps g_stDeviceOps = {
    .pfnCheckPackage = package::Check,
    .pfnRemoveRunFiles = UPDATE_RemoveRunFiles,
    .pfnSystemCmd = FUNC_SystemCmd,
    .pfnReplaceUpdate = UPDATE_ReplaceUpdate,
    .pfnNeedRelocate = UPDATE_NeedRelocate,
    .pfnEncodeFile = UPDATE_EncodeFile,
    .pfnEncodeOption = UPDATE_EncodeOption,
    .pfnLaunchUpdate = UPDATE_LaunchUpdate,
    .pfnSetRate = UPDATE_SetRate,
    .pfnAdaptLanguage = UPDATE_AdaptLanguage,
    .pfnLoadCustom = UPDATE_LoadCustom,
    .pfnStopJffs2Gc = FUNC_StopJffs2Gc,
    .pfnRootfsKind = DeviceRootfsKind,
    .pfnWritePartition = FUNC_WritePartition,
    .pfnCheckPartition = flash::CheckWrittenPartition,
    .pfnChangeUpdateState = UPDATE_ChangeUpdateState,
};

// The two sizes are separate constants that must stay equal; changing only one stops the build.
static_assert(static_cast<int>(INSTALL_PARA_SIZE) == static_cast<int>(UPDATE_PARA_SIZE), "szUpdatePara sizes");

InstallEnv DeviceEnv(const BuildSettings *pstSettings, const FlashProfile *pstProfile)
{
    return InstallEnv{.pstPaths = &g_stDevicePaths,
                      .pstOps = &g_stDeviceOps,
                      .pstProfile = pstProfile,
                      .pstSettings = pstSettings};
}

}  // namespace

// Without a board or the build's settings there is nothing to install onto:
// -1 then.
int UPDATE_InstallPackage(const BuildSettings *pstSettings, const FlashProfile *pstProfile,
                          InstallContext *pstCtx)
{
    if (pstSettings == nullptr || pstProfile == nullptr) {
        return -1;
    }
    InstallEnv stEnv = DeviceEnv(pstSettings, pstProfile);
    return UPDATE_InstallPackageAt(&stEnv, pstCtx);
}
