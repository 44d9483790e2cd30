// The diagnostic single-image run.

#include "install/single_image.h"

#include <cstring>
#include <sys/stat.h>

#include "base/component.h"
#include "base/failure.h"
#include "base/report.h"
#include "base/shell_command.h"
#include "base/text.h"
#include "base/work_files.h"
#include "fetch/fetch_method.h"
#include "flash/partition_writer.h"
#include "install/boot_guard.h"
#include "install/install.h"

namespace {

// The components that have a single image, in the order the selection
// tries them.
constexpr auto kImageOrder = component::InRankOrder<&Component::iImageRank>();

static_assert(component::RanksFit(&Component::iImageRank,
                                  [](const Component &stComp) { return stComp.pszImageFile != nullptr; }),
              "every component with a single image is selectable");

// The run's closing lines. Each is reported where the run ends, so that its
// log record names that place, and recorded as the failure.
#define SINGLE_LOAD_FAILED "load image file failed! please try again!\n"
#define SINGLE_UPDATE_FAILED "update uImage failed.\n"

// Up to three tries of the fetch, a second apart.
int FetchImage(const SingleImageEnv *pstEnv, const char *pszCmd, Failure *pstFailure)
{
    for (int i = 0; i < SINGLE_FETCH_ATTEMPTS; ++i) {
        if (pstEnv->pstOps->pfnSystemCmd(pszCmd) == 0) {
            UPDATE_REPORT_LOG("loading done!\n");
            return 0;
        }
        pstEnv->pstOps->pfnSleep(1);
    }
    return UPDATE_REPORT_FAILURE(pstFailure, -1, SINGLE_LOAD_FAILED);
}

}  // namespace

const Component *single_image::Select(uint32_t ulUpdateType)
{
    for (const Component *pstComp : kImageOrder) {
        if ((ulUpdateType & pstComp->eBit) != 0) {
            return pstComp;
        }
    }
    return nullptr;
}

bool single_image::Transfers(const UpdateRequest *pstRequest)
{
    return fetch::FindMethod(pstRequest->TransType)->pfnImageCmd != nullptr;
}

int single_image::Names(const UpdateRequest *pstRequest, const Component *pstImage,
                        const char *pszImageDir, char *pszRemote, char *pszLocal)
{
    bool bOk;
    if (pstRequest->PathFlag == 1) {
        bOk = text::Format(pszRemote, SINGLE_NAME_SIZE, "%s/%s", pstRequest->FilePath,
                           pstImage->pszImageFile);
    } else {
        bOk = text::Format(pszRemote, SINGLE_NAME_SIZE, "%s", pstImage->pszImageFile);
    }
    if (bOk) {
        if (pstRequest->PathFlag == 1 && !single_image::Transfers(pstRequest)) {
            // Nothing is fetched: the image is used where it lies.
            bOk = text::Copy(pszLocal, SINGLE_NAME_SIZE, pszRemote);
        } else {
            bOk = text::Format(pszLocal, SINGLE_NAME_SIZE, "%s/%s", pszImageDir,
                               pstImage->pszImageFile);
        }
    }
    if (!bOk) {
        pszRemote[0] = '\0';
        pszLocal[0] = '\0';
        return -1;
    }
    return 0;
}

int single_image::BuildFetchCmd(const UpdateRequest *pstRequest, const char *pszRemote,
                                const char *pszLocal, const char *pszPassword, char *pszCmd)
{
    // Cleared first so that the return for a method without a command leaves an empty string.
    memset(pszCmd, 0, SINGLE_CMD_SIZE);
    const fetch::Method *pstMethod = fetch::FindMethod(pstRequest->TransType);
    if (pstMethod->pfnImageCmd == nullptr) {
        return -1;
    }
    const fetch::CmdWords stWords = {pstRequest, pszRemote, pszLocal, pszPassword};
    ShellCommand cmd(pszCmd, SINGLE_CMD_MAX + 1);
    pstMethod->pfnImageCmd(cmd, &stWords);
    return cmd.Finish() ? 0 : -1;
}

int UPDATE_LoadSingleImageAt(const SingleImageEnv *pstEnv, const UpdateRequest *pstRequest,
                             Failure *pstFailure)
{
    const SingleImageOps *pstOps = pstEnv->pstOps;
    const FlashProfile *pstProfile = pstEnv->pstProfile;

    const Component *pstImage = single_image::Select(pstRequest->UpdateType);
    if (pstImage == nullptr) {
        return UPDATE_REPORT_FAILURE(pstFailure, -1, "not support this type, please check you param!\n");
    }

    char szRemote[SINGLE_NAME_SIZE] = {};
    char szLocal[SINGLE_NAME_SIZE] = {};
    if (single_image::Names(pstRequest, pstImage, pstEnv->pszImageDir, szRemote, szLocal) !=
        0) {
        // A cut name would fetch or write another file than the one asked for.
        return UPDATE_REPORT_FAILURE(pstFailure, -1, SINGLE_LOAD_FAILED);
    }

    // The tool writes into the private directory only; the image takes its
    // name once it is there, so that nothing a user put at the name (a link
    // to a flash device, a fifo) is written through.
    const bool bTransfer = single_image::Transfers(pstRequest);
    char szScratch[WORK_PATH_SIZE] = {};
    char szCmd[SINGLE_CMD_SIZE] = {};
    char szLogCmd[SINGLE_CMD_SIZE] = {};
    if (bTransfer &&
        (!work_files::ScratchFor(szLocal, szScratch, sizeof(szScratch)) ||
         single_image::BuildFetchCmd(pstRequest, szRemote, szScratch, pstRequest->Password,
                                     szCmd) != 0 ||
         single_image::BuildFetchCmd(pstRequest, szRemote, szScratch, SINGLE_PASSWORD_MASK,
                                     szLogCmd) != 0)) {
        return UPDATE_REPORT_FAILURE(pstFailure, -1, SINGLE_LOAD_FAILED);
    }

    pstOps->pfnSetRate(5);
    pstOps->pfnStopApps();
    pstOps->pfnSetRate(10);

    if (bTransfer) {
        UPDATE_REPORT_LOG("loadinging....\n");
        UPDATE_REPORT_LOG("loading cmd: %s\n", szLogCmd);
        UPDATE_REPORT_CONSOLE("\n");
        if (FetchImage(pstEnv, szCmd, pstFailure) != 0) {
            (void)work_files::Remove(szScratch);
            return -1;
        }
        // A tool that reported success without leaving the image fetched
        // nothing.
        if (work_files::MoveInto(szScratch, szLocal) != 0) {
            return UPDATE_REPORT_FAILURE(pstFailure, -1, SINGLE_LOAD_FAILED);
        }
    }

    pstOps->pfnSetRate(40);

    // An image that was not fetched is used where it lies. Where others may
    // write (/tmp), that is only the system's own file: any user can put an
    // image of theirs at the name, or keep changing one while it is written.
    if (!bTransfer && work_files::CheckUsableInPlace(szLocal) != 0) {
        UPDATE_REPORT("update refused: %s: not a file of root's that only root may write.\n",
                      szLocal);
        return UPDATE_REPORT_FAILURE_ON(pstFailure, -1, szLocal, SINGLE_UPDATE_FAILED);
    }

    // A missing or empty image is refused here: the writer would erase the
    // partition before it found nothing to write.
    struct stat stImage;
    if (stat(szLocal, &stImage) != 0 || !S_ISREG(stImage.st_mode) || stImage.st_size == 0 ||
        static_cast<uint64_t>(stImage.st_size) > UINT32_MAX) {
        return UPDATE_REPORT_FAILURE_ON(pstFailure, -1, szLocal, SINGLE_UPDATE_FAILED);
    }

    const FlashWriteRequest stReq = {
        .pstProfile = pstProfile,
        .pszDevice = pstProfile->Slots[pstImage->ePair].Device,
        .pstPart = install::MapEntry(pstProfile, pstImage->ePosition),
        .pszFile = szLocal,
        .ulFileOffset = 0,
        .ulLength = static_cast<uint32_t>(stImage.st_size),
        .ulFlashOffset = 0,
        .pstDigest = nullptr,
    };
    // An image larger than its partition would run on into the next one (or
    // be cut by the writer and then reported as written): refused before the
    // first erase, by the rule the image writer writes it with.
    Failure stFailure = {};
    if (flash::CheckWriteFits(WRITER_IMAGE, &stReq, &stFailure) != 0) {
        UPDATE_REPORT("update refused: %s: %s.\n", pstImage->pszImageFile, stFailure.szText);
        return UPDATE_REPORT_FAILURE_ON(pstFailure, -1, stReq.pszDevice, SINGLE_UPDATE_FAILED);
    }
    // The image's partition counts as begun from its erase on, as in a
    // package run.
    const uint32_t ulGuarded = pstImage->eBit & install::BootCritical(pstProfile);
    if (ulGuarded != 0) {
        char szWords[GUARD_TEXT_SIZE];
        install::ComponentWords(ulGuarded, szWords, sizeof(szWords));
        (void)pstOps->pfnChangeUpdateState(pstProfile, szWords, "");
        install::GuardMarkState(pstEnv->pstGuard, ulGuarded);
        install::GuardBegin(pstEnv->pstGuard, ulGuarded);
    }
    int iRet = pstOps->pfnWriteImage(&stReq);
    if (iRet != 0) {
        return UPDATE_REPORT_FAILURE_ON(pstFailure, iRet, stReq.pszDevice, SINGLE_UPDATE_FAILED);
    }
    install::GuardWritten(pstEnv->pstGuard, ulGuarded);
    return 0;
}
