// The single-image run on the device: images in /tmp, the device's own flash
// tools through the image writer, the applications stopped once per process.

#include "front/single_image_device.h"

#include <unistd.h>

#include "base/cmd_runner.h"
#include "base/report.h"
#include "base/status.h"
#include "flash/boot_env.h"
#include "flash/partition_writer.h"
#include "front/update_worker.h"
#include "package/package_sign.h"

namespace {

const SingleImageOps g_stDeviceOps = {
    .pfnSystemCmd = FUNC_SystemCmd,
    .pfnStopApps = UPDATE_StopApps,
    .pfnSetRate = UPDATE_SetRate,
    .pfnSleep = sleep,
    .pfnWriteImage = FUNC_WriteImage,
    .pfnChangeUpdateState = UPDATE_ChangeUpdateState,
};

}  // namespace

int UPDATE_LoadSingleImage(const BuildSettings *pstSettings, const FlashProfile *pstProfile,
                           BootGuard *pstGuard, const UpdateRequest *pstRequest,
                           Failure *pstFailure)
{
    if (pstSettings == nullptr || pstProfile == nullptr || pstGuard == nullptr) {
        failure::GatherCode(pstFailure, -1);
        return -1;
    }
    // A single image is no package and carries no signature: where only
    // signed packages may install, it is refused before it is fetched.
    if (pstSettings->iSignPolicy == SIGN_POLICY_REQUIRED) {
        UPDATE_REPORT("package signature required: a single image carries none and is refused "
                      "(policy %s)\n",
                      package::PolicyName(SIGN_POLICY_REQUIRED));
        failure::GatherCode(pstFailure, UPDATE_SIGNATURE_REFUSED);
        return UPDATE_SIGNATURE_REFUSED;
    }
    SingleImageEnv stEnv = {.pstOps = &g_stDeviceOps,
                            .pstProfile = pstProfile,
                            .pszImageDir = SINGLE_IMAGE_DIR,
                            .pstGuard = pstGuard};
    return UPDATE_LoadSingleImageAt(&stEnv, pstRequest, pstFailure);
}
