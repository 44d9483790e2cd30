#pragma once

// The choices an updater executable is built with. The update entry takes
// them once from the executable and hands them down with the board profile
// to whatever depends on them; no library looks them up on its own, so a
// test or a tool runs any layer under the settings it names.
struct BuildSettings {
    int iBoardKey;              // the built-in board profile the run selects
    int iSignPolicy;            // a SignPolicy of package/package_sign.h
    const char *pszKeyringPath; // device path of the trusted public keys
};
