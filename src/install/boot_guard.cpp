// The boot-critical partitions a run has begun, and the record of them that
// a failed run leaves for whoever runs the update again.

#include "install/boot_guard.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/component.h"
#include "base/io.h"
#include "base/request.h"
#include "base/unique_fd.h"
#include "base/work_files.h"

namespace {

// The components with a partition, in the order the record, the
// update_state words and the reports name them.
constexpr auto kGuardOrder = component::InRankOrder<&Component::iGuardRank>();

// A begun write of a component the record left out would be forgotten by
// the next stage.
static_assert(component::RanksFit(&Component::iGuardRank,
                                  [](const Component &stComp) { return stComp.ePair != PAIR_NONE; }),
              "every component with a partition is guarded");

enum {
    RECORD_MAX_BYTES = 4096, // a record names at most a few partitions
};

const char *DeviceOf(const FlashProfile *pstProfile, const Component &stComp)
{
    const char *pszDevice = pstProfile != nullptr ? pstProfile->Slots[stComp.ePair].Device : nullptr;
    return pszDevice != nullptr ? pszDevice : "-";
}

} // namespace

uint32_t install::BootCritical(const FlashProfile *pstProfile)
{
    return pstProfile != nullptr ? pstProfile->BootMask : 0;
}

void install::GuardBegin(BootGuard *pstGuard, uint32_t ulComponent)
{
    pstGuard->ulBegun.fetch_or(ulComponent);
    pstGuard->ulWritten.fetch_and(~ulComponent);
}

void install::GuardWritten(BootGuard *pstGuard, uint32_t ulComponent)
{
    pstGuard->ulWritten.fetch_or(ulComponent & pstGuard->ulBegun.load());
}

uint32_t install::GuardBegun(const BootGuard *pstGuard)
{
    return pstGuard->ulBegun.load();
}

uint32_t install::GuardIncomplete(const BootGuard *pstGuard)
{
    return pstGuard->ulBegun.load() & ~pstGuard->ulWritten.load();
}

void install::GuardReset(BootGuard *pstGuard)
{
    pstGuard->ulBegun.store(0);
    pstGuard->ulWritten.store(0);
    pstGuard->ulStateMarked.store(0);
}

uint32_t install::GuardStateMarked(const BootGuard *pstGuard)
{
    return pstGuard->ulStateMarked.load();
}

void install::GuardMarkState(BootGuard *pstGuard, uint32_t ulComponents)
{
    pstGuard->ulStateMarked.fetch_or(ulComponents);
}

namespace {

// The names of the components of ulMask, separated by pszSep, each with its
// device in brackets when pstProfile is given; cut at cap-1 characters.
void JoinNames(const FlashProfile *pstProfile, uint32_t ulMask, const char *pszSep, char *pszOut,
               size_t cap)
{
    if (cap == 0) {
        return;
    }
    memset(pszOut, 0, cap);
    size_t ulUsed = 0;
    for (const Component *pstComp : kGuardOrder) {
        const Component &stComp = *pstComp;
        if ((ulMask & stComp.eBit) == 0) {
            continue;
        }
        int iLen = pstProfile != nullptr
                       ? snprintf(pszOut + ulUsed, cap - ulUsed, "%s%s (%s)", ulUsed == 0 ? "" : pszSep,
                                  stComp.pszGuardName, DeviceOf(pstProfile, stComp))
                       : snprintf(pszOut + ulUsed, cap - ulUsed, "%s%s", ulUsed == 0 ? "" : pszSep,
                                  stComp.pszGuardName);
        if (iLen < 0 || static_cast<size_t>(iLen) >= cap - ulUsed) {
            // Cut: the text ends where the buffer does.
            return;
        }
        ulUsed += static_cast<size_t>(iLen);
    }
}

} // namespace

void install::ComponentWords(uint32_t ulMask, char *pszOut, size_t cap)
{
    JoinNames(nullptr, ulMask, " ", pszOut, cap);
}

void install::DescribeComponents(const FlashProfile *pstProfile, uint32_t ulMask, char *pszOut,
                                 size_t cap)
{
    static const FlashProfile s_stNoBoard = {};
    JoinNames(pstProfile != nullptr ? pstProfile : &s_stNoBoard, ulMask, ", ", pszOut, cap);
}

int install::SaveGuardRecordAt(const char *pszPath, const BootGuard *pstGuard,
                               const FlashProfile *pstProfile, bool bKeepWritten)
{
    const uint32_t ulBegun = GuardBegun(pstGuard);
    const uint32_t ulIncomplete = GuardIncomplete(pstGuard);
    if (ulIncomplete == 0 && (!bKeepWritten || ulBegun == 0)) {
        return work_files::Remove(pszPath);
    }
    char szText[RECORD_MAX_BYTES] = {};
    size_t ulUsed = 0;
    for (const Component *pstComp : kGuardOrder) {
        const Component &stComp = *pstComp;
        if ((ulBegun & stComp.eBit) == 0) {
            continue;
        }
        int iLen = snprintf(szText + ulUsed, sizeof(szText) - ulUsed, "%s %s %s\n",
                            stComp.pszGuardName, DeviceOf(pstProfile, stComp),
                            (ulIncomplete & stComp.eBit) != 0 ? "incomplete" : "written");
        if (iLen < 0 || static_cast<size_t>(iLen) >= sizeof(szText) - ulUsed) {
            return -1;
        }
        ulUsed += static_cast<size_t>(iLen);
    }
    // Readers (the web interface, a script, the next stage) see the whole
    // record or the one before, never a link or fifo a user put there.
    if (work_files::Replace(pszPath, szText, ulUsed, 0644) == 0) {
        return 0;
    }
    UniqueFd fd(work_files::Create(pszPath, 0644));
    return fd && io::WriteFull(fd.get(), szText, ulUsed) >= 0 ? 0 : -1;
}

uint32_t install::LoadGuardRecordAt(const char *pszPath, BootGuard *pstGuard)
{
    GuardReset(pstGuard);
    UniqueFd fd(work_files::OpenRegular(pszPath));
    struct stat stStat;
    if (!fd || fstat(fd.get(), &stStat) != 0 || !S_ISREG(stStat.st_mode) || stStat.st_uid != geteuid() ||
        stStat.st_nlink != 1 || stStat.st_size > RECORD_MAX_BYTES) {
        return 0;
    }
    char szText[RECORD_MAX_BYTES + 1] = {};
    ssize_t lRead = io::ReadFull(fd.get(), szText, RECORD_MAX_BYTES);
    if (lRead <= 0) {
        return 0;
    }
    uint32_t ulNamed = 0;
    char *pszSave = nullptr;
    for (char *pszLine = strtok_r(szText, "\n", &pszSave); pszLine != nullptr;
         pszLine = strtok_r(nullptr, "\n", &pszSave)) {
        char szName[32] = {};
        char szDevice[64] = {};
        char szState[16] = {};
        if (sscanf(pszLine, "%31s %63s %15s", szName, szDevice, szState) != 3) {
            continue;
        }
        for (const Component *pstComp : kGuardOrder) {
            const ComponentBit eBit = pstComp->eBit;
            if (strcmp(szName, pstComp->pszGuardName) != 0) {
                continue;
            }
            ulNamed |= eBit;
            GuardBegin(pstGuard, eBit);
            if (strcmp(szState, "written") == 0) {
                GuardWritten(pstGuard, eBit);
            }
        }
    }
    return ulNamed;
}
