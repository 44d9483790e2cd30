#pragma once

#include <cstddef>

// The results a run ends with: its process exit status. Every layer returns
// them; the host tools explain them. The device itself prints no meaning,
// so this table is for the tools that read an exit status (devsim's
// report, pkgtool's verdict) and must say what it means.

// The results by name; the layers name theirs after these (a package
// found changed ends as a CRC mismatch does).
enum RunResult : int {
    RUN_SUCCESS = 0,
    RUN_FAILED = -1,
    RUN_NOT_NEWER = -2,
    RUN_NOT_COMPATIBLE = -3,
    RUN_CRC_MISMATCH = -4,
    RUN_STALLED = -5,
    RUN_SIGNATURE_REFUSED = -6,
};

struct RunResultMeaning {
    int iResult;
    const char *pszMeaning;
};

inline constexpr RunResultMeaning g_astRunResults[] = {
    {RUN_SUCCESS, "success"},
    {RUN_FAILED, "general failure"},
    {RUN_NOT_NEWER, "not newer than the running firmware (or a version unreadable)"},
    {RUN_NOT_COMPATIBLE, "board not compatible"},
    // also a package whose header digest does not hold
    {RUN_CRC_MISMATCH, "CRC mismatch"},
    {RUN_STALLED, "stalled worker"},
    {RUN_SIGNATURE_REFUSED, "package signature refused"},
};

namespace run_result {

// The meaning of a result, or null for a value no run ends with.
constexpr const char *Meaning(int iResult)
{
    for (const RunResultMeaning &stEntry : g_astRunResults) {
        if (stEntry.iResult == iResult) {
            return stEntry.pszMeaning;
        }
    }
    return nullptr;
}

// The same, with a text for a value no run ends with.
constexpr const char *MeaningText(int iResult)
{
    const char *pszMeaning = Meaning(iResult);
    return pszMeaning != nullptr ? pszMeaning : "not a result of a run";
}

// The result of a process exit status (0 to 255): 255 is -1, 250 is -6.
constexpr int FromExitStatus(int iStatus)
{
    return iStatus > 127 ? iStatus - 256 : iStatus;
}

} // namespace run_result
