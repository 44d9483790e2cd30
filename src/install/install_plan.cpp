// Which installation passes a request runs, and the paths of a pass's hard
// link: pure functions of the request, the board and the package directory.

#include "base/text.h"
#include "install/install.h"

namespace {

// Indexed by bit number. Bit 6 is the hand-over bit and never a pass; bit 11
// is the tv configuration, installed as a pass of its own on boards that
// support it.
const char *const g_apszComponentFile[INSTALL_COMPONENT_BITS] = {
    "uImage.bin",     "Program.bin",     "Uboot.bin",        "Config.bin",
    "Bootlog.bin",    "Activex.bin",     "Update.bin",       "Oem.bin",
    "SlaveUboot.bin", "SlaveKernel.bin", "SlaveProgram.bin", "TvConfig.bin",
};

const char *const g_pszAllPass = "All.bin";

bool SelectsAllGroup(uint32_t ulMask, uint32_t ulSupportMask)
{
    return ((ulSupportMask ^ ulMask) & COMP_ALL) == 0;
}

}  // namespace

const char *install::ComponentFileName(int iBit)
{
    if (iBit < 0 || iBit >= INSTALL_COMPONENT_BITS) {
        return nullptr;
    }
    return g_apszComponentFile[iBit];
}

int install::PlanPasses(uint32_t ulUpdateType, uint32_t ulSupportMask, InstallPass *pstPasses)
{
    int iCount = 0;
    uint32_t ulRemain = ulUpdateType & ~static_cast<uint32_t>(COMP_HANDOVER);

    if (SelectsAllGroup(ulRemain, ulSupportMask)) {
        ulRemain &= ~static_cast<uint32_t>(COMP_ALL);
        pstPasses[iCount++] = {COMP_ALL, g_pszAllPass};
    }
    for (int iBit = 0; iBit < INSTALL_COMPONENT_BITS; ++iBit) {
        uint32_t ulBit = 1u << iBit;
        if (ulBit == COMP_HANDOVER || (ulRemain & ulBit) == 0) {
            continue;
        }
        pstPasses[iCount++] = {ulBit, g_apszComponentFile[iBit]};
    }
    return iCount;
}

uint32_t install::PassFlags(uint32_t ulFlags, uint32_t ulUpdateType, uint32_t ulSupportMask)
{
    if (ulFlags == COMP_ALL) {
        ulFlags = ulSupportMask & COMP_ALL;
    }
    if ((ulUpdateType & COMP_HANDOVER) != 0) {
        ulFlags |= COMP_HANDOVER;
    }
    return ulFlags;
}

int install::BuildLinkPaths(const char *pszDir, const char *pszFileName, PackageLink *pstLink)
{
    if (!text::Format(pstLink->szLinkPath, sizeof(pstLink->szLinkPath), "%s/ln%s", pszDir,
                      pszFileName) ||
        !text::Format(pstLink->szBinPath, sizeof(pstLink->szBinPath), "%s/%s", pszDir,
                      "Program.bin")) {
        text::Copy(pstLink->szLinkPath, sizeof(pstLink->szLinkPath), "");
        text::Copy(pstLink->szBinPath, sizeof(pstLink->szBinPath), "");
        return -1;
    }
    return 0;
}
