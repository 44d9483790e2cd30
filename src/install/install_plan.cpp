// Which installation passes a request runs, and the paths of a pass's hard
// link: pure functions of the request, the board and the package directory.

#include "base/component.h"
#include "base/text.h"
#include "install/install.h"

namespace {

const char *const g_pszAllPass = "All.bin";

}  // namespace

const char *install::ComponentFileName(int iBit)
{
    const Component *pstComp =
        iBit >= 0 && iBit < 32 ? component::ByBit(1u << static_cast<unsigned>(iBit)) : nullptr;
    return pstComp != nullptr ? pstComp->pszPassFile : nullptr;
}

int install::PlanPasses(uint32_t ulUpdateType, uint32_t ulSupportMask, InstallPass *pstPasses)
{
    int iCount = 0;
    uint32_t ulRemain = ulUpdateType & ~static_cast<uint32_t>(COMP_HANDOVER);

    if (component::SelectsAllGroup(ulRemain, ulSupportMask)) {
        ulRemain &= ~static_cast<uint32_t>(COMP_ALL);
        pstPasses[iCount++] = {COMP_ALL, g_pszAllPass};
    }
    // The hand-over bit is never a pass; the tv configuration is a pass of
    // its own on boards that support it.
    for (const Component &stComp : g_astComponents) {
        if ((ulRemain & stComp.eBit) != 0) {
            pstPasses[iCount++] = {stComp.eBit, stComp.pszPassFile};
        }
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
