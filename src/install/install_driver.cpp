// The installation passes of a package run: the CRC check of every pass, the
// hand-over of a pass to the package's own updater with the package kept
// under a hard link, and the passes this program installs itself.

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#define REPORT_MODULE "update_comm"
#include "base/report.h"
#include "base/file_lease.h"
#include "base/shell_command.h"
#include "base/text.h"
#include "base/work_files.h"
#include "install/boot_guard.h"
#include "install/install.h"
#include "oem/custom_archive.h"
#include "package/package_sign.h"
#include "package/sub_image.h"

namespace {

const SubImageEntry g_stNoEntry = {};

// The entries found after the activex slot (the package's updater and the
// customisation archive); a board without an activex pair has neither.
const SubImageEntry *ActivexRelativeEntry(const InstallEnv *pstEnv, const InstallContext *pstCtx,
                                          uint32_t ulAfter)
{
    const SubImageEntry *pstEntry =
        board_profile::PairSubImage(pstEnv->pstProfile, *pstCtx->pstFileStruct, PAIR_ACTIVEX, ulAfter);
    return pstEntry != nullptr ? pstEntry : &g_stNoEntry;
}

// Where an entry of the table is extracted from: the package kept open and
// the digest its one read took of the entry's range.
VerifiedRange VerifiedSource(const InstallContext *pstCtx, const SubImageEntry *pstEntry)
{
    return VerifiedRange{pstCtx->pBinFd != nullptr ? pstCtx->pBinFd->get() : -1,
                         pstCtx->pstFileStruct->digestOf(pstEntry)};
}

// The check of a pass. A forced pass does not compare the CRC, but its
// signature is checked all the same: forcing skips the version, never who
// made the package.
int CheckPackage(const InstallEnv *pstEnv, const InstallContext *pstCtx, bool bCompareCrc)
{
    int iRet = pstEnv->pstOps->pfnCheckPackage(pstEnv->pstSettings, pstCtx->uiCrcSum, bCompareCrc,
                                               pstCtx->pszBinFile,
                                               pstCtx->pstFileStruct);
    if (iRet == 0) {
        return 0;
    }
    if (!package::CheckReported(iRet)) {
        iRet = UPDATE_REPORT_FAILURE(pstCtx->pstFailure, -4, "update check crc failed.\n");
    }
    pstEnv->pstOps->pfnRemoveRunFiles();
    return iRet;
}

// The writers run this program's applets as the applet tool. Only a tool
// this run made there (the package's updater it extracted, or the program
// running as it) is run: anything else at that name, a user's program
// included, would run as root for every erase and write. Otherwise a copy of
// the running executable is made in the private directory and moved there.
int EnsureAppletTool(const InstallEnv *pstEnv)
{
    const InstallPaths *pstPaths = pstEnv->pstPaths;
    if (work_files::CheckMadeByRun(pstPaths->pszAppletTool) == 0) {
        return 0;
    }
    char szExe[INSTALL_EXE_SIZE] = {};
    ssize_t lLen = readlink(pstPaths->pszSelfExe, szExe, sizeof(szExe));
    if (lLen < 0 || static_cast<size_t>(lLen) >= sizeof(szExe)) {
        if (lLen >= 0) {
            errno = ENAMETOOLONG;
        }
        UPDATE_REPORT("read update link failed, error: %s\n", strerror(errno));
        return -1;
    }
    szExe[lLen] = '\0';
    // The executable's path is whatever the file system says: one word,
    // quoted when it needs it.
    char szScratch[WORK_PATH_SIZE];
    char szCmd[INSTALL_CMD_SIZE] = {};
    if (!work_files::ScratchFor(pstPaths->pszAppletTool, szScratch, sizeof(szScratch)) ||
        !ShellCommand(szCmd, sizeof(szCmd))
             .Text("cp  -f ")
             .Word(szExe)
             .Text(" ")
             .Word(szScratch)
             .Ok()) {
        UPDATE_REPORT("exec cmd %s failed\n", szCmd);
        return -1;
    }
    int iRet = pstEnv->pstOps->pfnSystemCmd(szCmd);
    if (iRet != 0) {
        UPDATE_REPORT("exec cmd %s failed\n", szCmd);
        return iRet;
    }
    if (chmod(szScratch, WORK_EXEC_MODE) != 0 ||
        work_files::MoveInto(szScratch, pstPaths->pszAppletTool) != 0) {
        UPDATE_REPORT("exec cmd %s failed\n", szCmd);
        return -1;
    }
    return 0;
}

// A pass can go to the package's updater when the hand-over words name what
// it installs. They have no word for the tv configuration and would turn
// such a pass into an "all" run that never writes it, so that pass is always
// installed here.
bool PassCanHandOver(uint32_t ulFlags)
{
    return (ulFlags & ~static_cast<uint32_t>(COMP_HANDOVER)) != COMP_TVCONFIG;
}

// After a hand-over the entry must know whether the other run began to
// rewrite a partition the board boots from, and whether it finished it:
// that run says so in its record. A run that was killed may have been
// anywhere in its writes: then every such partition of the pass counts as
// begun.
void AdoptSecondStage(const InstallEnv *pstEnv, const InstallContext *pstCtx, uint32_t ulFlags,
                      int iLaunch)
{
    (void)install::LoadGuardRecordAt(pstEnv->pstPaths->pszGuardRecord, pstCtx->pstGuard);
    // The shell reports a child ended by a signal as 128 plus its number;
    // the runner gives -1 when the shell itself was.
    const bool bKilled = iLaunch == -1 || (iLaunch > 128 && iLaunch <= 128 + 64);
    if (bKilled) {
        uint32_t ulGuarded = install::PassGuarded(pstEnv, *pstCtx->pstFileStruct, ulFlags);
        if (ulGuarded != 0) {
            install::GuardBegin(pstCtx->pstGuard, ulGuarded);
        }
    }
}

// The pass handed to the package's updater: the updater extracted, the
// hand-over words built, the package put where that run finds it and kept
// under a hard link, then that run waited for.
int HandOverPass(const InstallEnv *pstEnv, InstallContext *pstCtx, PackageLink *pstLink,
                 uint32_t ulFlags, const SubImageEntry *pstUpdater)
{
    const InstallOps *pstOps = pstEnv->pstOps;
    const InstallPaths *pstPaths = pstEnv->pstPaths;

    const VerifiedRange stFrom = VerifiedSource(pstCtx, pstUpdater);
    int iRet = pstOps->pfnReplaceUpdate(pstUpdater, pstCtx->pszBinFile,
                                        pstCtx->pBinFd != nullptr ? &stFrom : nullptr);
    if (iRet != 0) {
        return iRet;
    }

    ulFlags &= ~static_cast<uint32_t>(COMP_HANDOVER);
    char szUpdatePara[INSTALL_PARA_SIZE] = {};
    pstOps->pfnEncodeFile(ulFlags, ENCODE_ALL_FOR_OTHERS, szUpdatePara);
    pstOps->pfnEncodeOption(pstCtx->pstRequest->ForceFlag, ENCODE_WAIT, szUpdatePara);
    UPDATE_REPORT("after encode, szUpdatePara: %s\n", szUpdatePara);

    // The package the run keeps under its private name is handed over as
    // it is, in the private directory: a link or a copy in /tmp already.
    char szKept[WORK_PATH_SIZE];
    const bool bKept = work_files::PrivatePath(UPDATE_PACKAGE_NAME, szKept, sizeof(szKept)) &&
                       strcmp(szKept, pstCtx->pszBinFile) == 0;
    char szDir[INSTALL_DIR_SIZE] = {};
    if (bKept) {
        if (UPDATE_GetBinDir(pstCtx->pszBinFile, szDir, sizeof(szDir)) != 0) {
            return -1;
        }
    } else if (pstOps->pfnNeedRelocate(pstCtx->pszBinFile) == 1 && pstCtx->pBinFd != nullptr) {
        // The copy comes from the descriptor the check read, under its
        // lease, into the private directory, then takes the package's name:
        // the user's file is not opened by its name again.
        UPDATE_REPORT("update relocate %s -> %s\n", pstCtx->pszBinFile, pstPaths->pszLocalPackage);
        char szScratch[WORK_PATH_SIZE];
        if (!work_files::ScratchFor(pstPaths->pszLocalPackage, szScratch, sizeof(szScratch)) ||
            package::CopyOpenPackage(pstCtx->pBinFd->get(), pstCtx->pszBinFile, szScratch) != 0 ||
            work_files::MoveInto(szScratch, pstPaths->pszLocalPackage) != 0) {
            UPDATE_REPORT_LOG("relocate %s -> %s failed.\n", pstCtx->pszBinFile,
                              pstPaths->pszLocalPackage);
            (void)work_files::Remove(szScratch);
            return -1;
        }
        text::Copy(szDir, sizeof(szDir), pstPaths->pszLocalDir);
    } else if (pstOps->pfnNeedRelocate(pstCtx->pszBinFile) == 1) {
        UPDATE_REPORT("update relocate %s -> %s\n", pstCtx->pszBinFile, pstPaths->pszLocalPackage);
        // cp writes into the private directory; the copy then takes the
        // package's name, whatever a user put there.
        char szScratch[WORK_PATH_SIZE];
        char szCmd[INSTALL_CMD_SIZE] = {};
        if (!work_files::ScratchFor(pstPaths->pszLocalPackage, szScratch, sizeof(szScratch)) ||
            !ShellCommand(szCmd, sizeof(szCmd))
                 .Text("cp -f ")
                 .Quoted(pstCtx->pszBinFile)
                 .Text(" ")
                 .Word(szScratch)
                 .Ok()) {
            UPDATE_REPORT_LOG("relocate cmd %s failed.\n", szCmd);
            return -1;
        }
        iRet = pstOps->pfnSystemCmd(szCmd);
        if (iRet == 0 && work_files::MoveInto(szScratch, pstPaths->pszLocalPackage) != 0) {
            iRet = -1;
        }
        if (iRet != 0) {
            UPDATE_REPORT_LOG("relocate cmd %s failed.\n", szCmd);
            (void)work_files::Remove(szScratch);
            return iRet;
        }
        text::Copy(szDir, sizeof(szDir), pstPaths->pszLocalDir);
    } else if (UPDATE_GetBinDir(pstCtx->pszBinFile, szDir, sizeof(szDir)) != 0) {
        return -1;
    }

    // A cut path would link or rename another file than the package.
    if (install::BuildLinkPaths(szDir, pstCtx->pszFileName, pstLink) != 0) {
        return UPDATE_REPORT_FAILURE(pstCtx->pstFailure, -1,
                                     "failed to create hard link %s/ln%s for %s, error %s\n",
                                     szDir, pstCtx->pszFileName, pstCtx->pszBinFile,
                                     strerror(ENAMETOOLONG));
    }
    struct stat stLinkStat;
    if (lstat(pstLink->szLinkPath, &stLinkStat) != 0) {
        if (UPDATE_CreateHardLink(pstLink) != 0) {
            return -1;
        }
        pstLink->iCreated = 1;
    }

    // The second stage takes the package as it is now: not once a writer
    // waits on it.
    if (file_lease::Broken()) {
        return UPDATE_REPORT_FAILURE(
            pstCtx->pstFailure, UPDATE_PACKAGE_CHANGED,
            "package %s was opened for writing by another process, not handed over.\n",
            pstCtx->pszBinFile);
    }
    pstOps->pfnSetRate(20);
    // The other run starts from what this one knows of the boot partitions,
    // and its record afterwards is what they are.
    (void)install::SaveGuardRecordAt(pstPaths->pszGuardRecord, pstCtx->pstGuard,
                                     pstEnv->pstProfile, true);
    iRet = pstOps->pfnLaunchUpdate(szDir, szUpdatePara);
    AdoptSecondStage(pstEnv, pstCtx, ulFlags, iRet);
    return iRet;
}

// The OEM customisation archive of the package, unless the pass's
// component leaves it alone (the boot loader's).
int LoadCustomisation(const InstallEnv *pstEnv, const InstallContext *pstCtx, uint32_t ulFlags)
{
    const SubImageEntry *pstCustom =
        ActivexRelativeEntry(pstEnv, pstCtx, SLOT_CUSTOM_AFTER_ACTIVEX);
    UPDATE_REPORT_LOG("customization length: %d.\n", static_cast<int>(pstCustom->FileLength));
    if (pstCustom->FileLength == 0 || !component::PassLoadsCustomisation(ulFlags)) {
        return 0;
    }
    const char *pszZip = pstEnv->pstPaths->pszCustomZip;
    UPDATE_REPORT_LOG("update custom file.\n");
    const VerifiedRange stFrom = VerifiedSource(pstCtx, pstCustom);
    int iRet = pstCtx->pBinFd != nullptr
                   ? package::ExtractVerified(&stFrom, pstCtx->pszBinFile, pstCustom->FileOffset,
                                              pstCustom->FileLength, pszZip)
                   : UPDATE_UnpackFile(pstCtx->pszBinFile, pstCustom->FileOffset,
                                       pstCustom->FileLength, pszZip);
    if (iRet != 0) {
        UPDATE_REPORT_LOG("update unpack custom file failed.\n");
        return iRet;
    }
    // unzip gets only the archive this run extracted there.
    if (work_files::CheckMadeByRun(pszZip) != 0) {
        UPDATE_REPORT_LOG("update unpack custom file failed.\n");
        return -1;
    }
    UPDATE_REPORT_LOG("update UPDATE_LoadCustom.\n");
    iRet = pstEnv->pstOps->pfnLoadCustom(pszZip);
    if (iRet != 0) {
        UPDATE_REPORT_LOG("load custom failed.\n");
    }
    // An archive that would put links, devices or names outside its own
    // directory on the device was made to do harm or made wrong: nothing of
    // its package is installed. Any other failure leaves the resources as
    // they were and the pass goes on.
    return iRet == ARCHIVE_REFUSED ? -1 : 0;
}

// The components whose master-board partitions a pass may rewrite, and the
// logos that its customisation step may rewrite: the jffs2 collectors must
// not work on them meanwhile. A pass of slave images alone leaves them be.
uint32_t CollectorStopMask()
{
    uint32_t ulMask = COMP_LOGO;
    for (const InstallWrite &stRow : g_astInstallWrites) {
        if (!install::WriteComponent(stRow).bSlave) {
            ulMask |= stRow.eComponent;
        }
    }
    return ulMask;
}

// The pass installed by this program: language, applet tool, customisation
// archive, then the partition writes of the master board and of the slave
// board. Each write is read back against the check's digest; what the
// package file holds afterwards no longer matters.
int InstallPassHere(const InstallEnv *pstEnv, const InstallContext *pstCtx, uint32_t ulFlags)
{
    const InstallOps *pstOps = pstEnv->pstOps;

    pstOps->pfnAdaptLanguage();

    int iRet = EnsureAppletTool(pstEnv);
    if (iRet != 0) {
        return iRet;
    }

    iRet = LoadCustomisation(pstEnv, pstCtx, ulFlags);
    if (iRet != 0) {
        return iRet;
    }

    if ((ulFlags & CollectorStopMask()) != 0) {
        pstOps->pfnStopJffs2Gc();
    }

    Failure stDeferred = {};
    iRet = install::RunPassWrites(pstEnv, pstCtx, g_astInstallWrites, INSTALL_WRITE_FIRST_SLAVE,
                                  &stDeferred);
    if (iRet != 0) {
        return iRet;
    }
    // A failed slave write ends the pass with its own code, before a failure
    // of the master's writes that let the pass go on.
    iRet = UPDATE_WriteSlaveImagesAt(pstEnv, pstCtx);
    if (iRet != 0) {
        return iRet;
    }
    failure::Gather(pstCtx->pstFailure, stDeferred);
    return stDeferred.iCode;
}

// Gives the package back its name after a hand-over. When the other run
// left the package where it was, both names are the same file and rename
// would keep both; the link name then goes, or it would hold the package's
// RAM after the package is removed.
void RestorePackageName(const PackageLink *pstLink)
{
    struct stat stLinkStat;
    struct stat stBinStat;
    if (lstat(pstLink->szLinkPath, &stLinkStat) == 0 &&
        lstat(pstLink->szBinPath, &stBinStat) == 0 && stLinkStat.st_dev == stBinStat.st_dev &&
        stLinkStat.st_ino == stBinStat.st_ino) {
        (void)unlink(pstLink->szLinkPath);
        return;
    }
    if (rename(pstLink->szLinkPath, pstLink->szBinPath) != 0) {
        UPDATE_REPORT_LOG("failed to rename %s to %s, error: %s\n", pstLink->szLinkPath,
                          pstLink->szBinPath, strerror(errno));
    }
}

}  // namespace

int UPDATE_CreateHardLink(PackageLink *pstLink)
{
    if (link(pstLink->szBinPath, pstLink->szLinkPath) != 0) {
        UPDATE_REPORT("failed to create hard link %s for %s, error %s\n", pstLink->szLinkPath,
                      pstLink->szBinPath, strerror(errno));
        return -1;
    }
    UPDATE_REPORT_LOG("create hard link %s success\n", pstLink->szLinkPath);
    return 0;
}

int UPDATE_WriteComponentsAt(const InstallEnv *pstEnv, InstallContext *pstCtx, PackageLink *pstLink)
{
    const InstallOps *pstOps = pstEnv->pstOps;
    const uint32_t ulFlags = pstCtx->ulFlags;
    const bool bForced = pstCtx->pstRequest->ForceFlag == 1;

    pstLink->iCreated = 0;

    {
        int iRet = CheckPackage(pstEnv, pstCtx, !bForced);
        if (iRet != 0) {
            return iRet;
        }
    }

    UPDATE_REPORT_LOG("rm oem \n");
    char szCmd[INSTALL_CMD_SIZE] = {};
    ShellCommand cmd(szCmd, sizeof(szCmd));
    if (!cmd.Text("rm -rf ").Word(pstEnv->pstPaths->pszOemDir).Ok()) {
        UPDATE_REPORT_LOG("rm oem : %s failed.\n", szCmd);
        return -1;
    }
    int iRet = pstOps->pfnSystemCmd(szCmd);
    if (iRet != 0) {
        UPDATE_REPORT_LOG("rm oem : %s failed.\n", szCmd);
        return iRet;
    }

    const SubImageEntry *pstUpdater =
        ActivexRelativeEntry(pstEnv, pstCtx, SLOT_UPDATER_AFTER_ACTIVEX);
    if ((ulFlags & COMP_HANDOVER) != 0 && package::SubImagePresent(pstUpdater) &&
        PassCanHandOver(ulFlags)) {
        // Nothing of a package whose CRC does not match is ever run, forced
        // or not.
        if (bForced) {
            iRet = CheckPackage(pstEnv, pstCtx, true);
            if (iRet != 0) {
                return iRet;
            }
        }
        return HandOverPass(pstEnv, pstCtx, pstLink, ulFlags, pstUpdater);
    }

    return InstallPassHere(pstEnv, pstCtx, ulFlags);
}

int UPDATE_InstallComponentAt(const InstallEnv *pstEnv, InstallContext *pstCtx)
{
    PackageLink stLink;
    memset(&stLink, 0, sizeof(stLink));

    pstCtx->ulFlags = install::PassFlags(pstCtx->ulFlags, pstCtx->pstRequest->UpdateType,
                                         pstEnv->pstProfile->SupportMask);

    int iRet = UPDATE_WriteComponentsAt(pstEnv, pstCtx, &stLink);

    if (stLink.iCreated != 0) {
        RestorePackageName(&stLink);
    }
    return iRet;
}

int UPDATE_InstallPackageAt(const InstallEnv *pstEnv, InstallContext *pstCtx)
{
    InstallPass astPasses[INSTALL_MAX_PASSES];
    int iPasses = install::PlanPasses(pstCtx->pstRequest->UpdateType,
                                      pstEnv->pstProfile->SupportMask, astPasses);
    if (install::CheckRequestWrites(pstEnv->pstProfile, pstCtx->pstRequest->UpdateType,
                                    *pstCtx->pstFileStruct, pstCtx->pstFailure) != 0) {
        return -1;
    }
    for (int i = 0; i < iPasses; ++i) {
        pstCtx->ulFlags = astPasses[i].ulFlags;
        pstCtx->pszFileName = astPasses[i].pszFileName;
        int iRet = UPDATE_InstallComponentAt(pstEnv, pstCtx);
        if (iRet != 0) {
            // A step of the pass that gave only its code is named by the pass.
            return UPDATE_REPORT_FAILURE(pstCtx->pstFailure, iRet, "update %s failed! ulRet=%d\n",
                                         astPasses[i].pszFileName, iRet);
        }
    }
    // Success is what the flash holds at the end, not what each pass found
    // right after its write; and no run that a writer of its package waits
    // on ends as one.
    if (file_lease::Broken()) {
        return UPDATE_REPORT_FAILURE(
            pstCtx->pstFailure, UPDATE_PACKAGE_CHANGED,
            "package %s was opened for writing by another process during the update.\n",
            pstCtx->pszBinFile);
    }
    return install::CheckWrittenPartitions(pstEnv, pstCtx, astPasses, iPasses);
}
