#pragma once

#include <cstddef>

// The results a run ends with: its process exit status. Every layer returns
// them; the host tools explain them. The device itself prints no meaning,
// so this table is for the tools that read an exit status (devsim's
// report, pkgtool's verdict) and must say what it means.

struct RunResultMeaning {
    int iResult;
    const char *pszMeaning;
};

inline constexpr RunResultMeaning g_astRunResults[] = {
    {0, "success"},
    {-1, "general failure"},
    {-2, "not newer than the running firmware (or a version unreadable)"},
    {-3, "board not compatible"},
    {-4, "CRC mismatch"}, // also a package whose header digest does not hold
    {-5, "stalled worker"},
    {-6, "package signature refused"},
};

namespace runresult {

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

} // namespace runresult
