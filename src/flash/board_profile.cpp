#include "flash/board_profile.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/cmd_runner.h"
#include "base/request.h"
#include "base/report.h"
#include "base/shell_command.h"
#include "base/unique_fd.h"

namespace {

// The one place where a role becomes its position in Slots. The profile
// points at the row's own map.
constexpr FlashProfile Profile(const BoardRow &stRow)
{
    FlashProfile stProfile = {};
    stProfile.FirstWord = stRow.FirstWord;
    stProfile.FlashKind = stRow.FlashKind;
    stProfile.SupportMask = stRow.SupportMask;
    stProfile.Slots[0] = stRow.Pair0;
    stProfile.Slots[PAIR_UBOOT] = stRow.Uboot;
    stProfile.Slots[2] = stRow.Pair2;
    stProfile.Slots[PAIR_CONFIG] = stRow.Config;
    stProfile.Slots[PAIR_UIMAGE] = stRow.UImage;
    stProfile.Slots[PAIR_PROGRAM] = stRow.Program;
    stProfile.Slots[PAIR_ACTIVEX] = stRow.Activex;
    stProfile.Slots[7] = stRow.Pair7;
    stProfile.Slots[8] = stRow.Pair8;
    stProfile.Slots[9] = stRow.Pair9;
    stProfile.Slots[PAIR_UBOOT_SLAVE] = stRow.UbootSlave;
    stProfile.Slots[PAIR_UIMAGE_SLAVE] = stRow.UImageSlave;
    stProfile.Slots[PAIR_PROGRAM_SLAVE] = stRow.ProgramSlave;
    stProfile.Slots[PAIR_TVCONFIG] = stRow.TvConfig;
    stProfile.PartitionMap = stRow.Map;
    stProfile.BootMask = stRow.BootMask;
    stProfile.EnvUpdateState = stRow.EnvUpdateState;
    return stProfile;
}

// The profiles and the key tables the look-ups search, made from the board
// rows when this is compiled: entry i of each is made by make(i).
template <typename T, typename Make, size_t... I>
constexpr std::array<T, sizeof...(I)> PerBoard(Make make, std::index_sequence<I...>)
{
    return {{make(I)...}};
}
constexpr auto kBoardKeys = std::make_index_sequence<PROFILE_KEY_COUNT>{};

constexpr std::array<FlashProfile, PROFILE_KEY_COUNT> g_astProfiles = PerBoard<FlashProfile>(
    [](size_t i) { return Profile(g_astBoards[i]); }, kBoardKeys);
constexpr std::array<FlashProfileKey, PROFILE_KEY_COUNT> g_astProfileKeys =
    PerBoard<FlashProfileKey>(
        [](size_t i) { return FlashProfileKey{static_cast<int>(i), &g_astProfiles[i]}; },
        kBoardKeys);
constexpr std::array<PartitionMapKey, PROFILE_KEY_COUNT> g_astMapKeys = PerBoard<PartitionMapKey>(
    [](size_t i) { return PartitionMapKey{static_cast<int>(i), g_astBoards[i].Map}; }, kBoardKeys);

} // namespace

const SubImageEntry *board_profile::PairSubImage(const FlashProfile *pstProfile,
                                           const UniqueFileStruct &stTable, int iPair,
                                           uint32_t ulAfter)
{
    const ProfileSlot &stPair = pstProfile->Slots[iPair];
    if (!board_profile::HasPair(stPair)) {
        return nullptr;
    }
    return package::GetSubImage(stTable, static_cast<uint32_t>(stPair.Slot) + ulAfter);
}

// Compares the key with each row instead of indexing by it, so a key such as -1 or 9 gives null
// and not a read outside the table. The record returned is static and must not be freed.
const FlashProfileKey *FUNC_FindProfile(int iKey)
{
    for (const FlashProfileKey &stEntry : g_astProfileKeys) {
        if (stEntry.Key == iKey) {
            return &stEntry;
        }
    }
    return nullptr;
}

const PartitionMapKey *FUNC_FindPartitionMap(int iKey)
{
    for (const PartitionMapKey &stEntry : g_astMapKeys) {
        if (stEntry.Key == iKey) {
            return &stEntry;
        }
    }
    return nullptr;
}

int board_profile::Select(int iKey, const FlashProfile **ppstProfile)
{
    if (ppstProfile == nullptr) {
        return -1;
    }
    // The profile already points at its board's map: selecting writes
    // nothing but the caller's pointer.
    const FlashProfileKey *pstProfileKey = FUNC_FindProfile(iKey);
    if (pstProfileKey == nullptr || FUNC_FindPartitionMap(iKey) == nullptr) {
        return -1;
    }
    *ppstProfile = pstProfileKey->Profile;
    return 0;
}

int FUNC_GetFlashProfile(const BuildSettings *pstSettings, const FlashProfile **ppstProfile)
{
    return board_profile::Select(pstSettings->iBoardKey, ppstProfile);
}

// Counts the lines that begin with "mtd", such as "mtd0: ...". The heading line of /proc/mtd
// begins with "dev:" and is left out. An unopenable file also gives 0, so the result alone does
// not tell a failure from a device without mtd.
int FUNC_GetMtdCountAt(const char *pszProcMtd)
{
    // The "e" opens the file close-on-exec, so a command started meanwhile does not inherit it.
    UniqueFile file(fopen(pszProcMtd, "re"));
    if (!file) {
        UPDATE_REPORT("Failed to open %s\n", strerror(errno));
        return 0;
    }
    int iCount = 0;
    // fgets delivers at most 511 characters of a line at a time into this buffer.
    char szLine[512];
    // Only the start of a line may name a device: the rest of a line longer
    // than the buffer comes back as a further piece and must not count.
    bool bLineStart = true;
    while (fgets(szLine, sizeof(szLine), file.get()) != nullptr) {
        if (bLineStart && strncmp(szLine, "mtd", 3) == 0) {
            ++iCount;
        }
        size_t len = strlen(szLine);
        // A piece without a newline means that the next one continues the same line. A line of 600
        // characters arrives as 511 and 89, and only the first piece is tested. The length check
        // keeps the index from wrapping below 0 when a piece begins with a NUL byte.
        bLineStart = len > 0 && szLine[len - 1] == '\n';
    }
    return iCount;
}

int FUNC_GetMtdCount(void)
{
    return FUNC_GetMtdCountAt("/proc/mtd");
}

bool board_profile::BuildJffs2KillCmd(int iMtd, char *pszCmd, size_t cap)
{
    return ShellCommand(pszCmd, cap).Format("killall -9 jffs2_gcd_mtd%d", iMtd).Ok();
}

void FUNC_StopJffs2GcAt(int iMtdCount, int (*pfnRun)(const char *))
{
    for (int i = 0; i < iMtdCount; ++i) {
        char szCmd[64];
        if (!board_profile::BuildJffs2KillCmd(i, szCmd, sizeof(szCmd))) {
            continue;
        }
        UPDATE_REPORT("kill cmd %s\n", szCmd);
        // A device without a collector thread makes killall fail; nothing to do.
        (void)pfnRun(szCmd);
    }
}

void FUNC_StopJffs2Gc(void)
{
    // If /proc/mtd cannot be opened the count is 0 and no thread is killed; the caller learns of
    // it only through the report.
    FUNC_StopJffs2GcAt(FUNC_GetMtdCount(), FUNC_SystemCmd);
}
