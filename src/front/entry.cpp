#include "front/entry.h"

#include "applets/flash_eraseall.h"
#include "applets/flashcp.h"

#include <cstring>

namespace {

// In this order: the first equal name wins.
const UPDATE_APPLET_S g_astApplets[] = {
    {"update", nullptr},
    {"flashcp", flashcp},
    {"flash_eraseall", flash_eraseall},
};

} // namespace

const UPDATE_APPLET_S *UPDATE_FindApplet(const char *pszWord)
{
    if (pszWord == nullptr || pszWord[0] == '-') {
        return nullptr;
    }
    for (const UPDATE_APPLET_S &stApplet : g_astApplets) {
        if (strcmp(pszWord, stApplet.pszName) == 0) {
            return &stApplet;
        }
    }
    return nullptr;
}

int front::ProcessEntry(int argc, char **argv)
{
    // "update" may stand before the real job (the relaunch starts a
    // package's updater that way), so its row looks at the next word again.
    while (argc >= 2) {
        const UPDATE_APPLET_S *pstApplet = UPDATE_FindApplet(argv[1]);
        if (pstApplet == nullptr) {
            break;
        }
        --argc;
        ++argv;
        if (pstApplet->pfnEntry != nullptr) {
            return pstApplet->pfnEntry(argc, argv);
        }
    }
    return UPDATE_Main(argc, argv);
}
