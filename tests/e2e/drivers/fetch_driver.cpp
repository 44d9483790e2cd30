// Runs the package fetch or the first stage of a relaunch on its own, on the
// device's fixed paths, for the sandbox tests that need them without a whole
// update run:
//
//   fetch_driver probe WORDS...     parse WORDS as the update command line,
//                                   fetch the package and read its version
//                                   record; prints "head:<record>"
//   fetch_driver relaunch WORDS...  parse WORDS (they must hold a word the
//                                   parser does not know) and run the first
//                                   stage of the relaunch
//
// The exit status is the operation's result (its low 8 bits).

#include <cstdio>
#include <cstring>

#include "base/report.h"
#include "fetch/version_probe.h"
#include "flash/board_profile.h"
#include "front/cmdline.h"
#include "front/relaunch.h"
#include "package/package_format.h"

namespace {

int Probe(const UpdateRequest *pstRequest)
{
    char szRemote[FETCH_NAME_SIZE];
    char szLocal[FETCH_NAME_SIZE];
    if (UPDATE_GetBinPath(pstRequest, szRemote, szLocal) != 0) {
        return -1;
    }
    static char szHead[PACKAGE_HEAD_SIZE];
    static char szCompat[PACKAGE_COMPAT_SIZE];
    int iRet = UPDATE_GetVersion(pstRequest, szRemote, szHead, szCompat);
    if (iRet == 0) {
        printf("\nhead:%.*s\n", static_cast<int>(sizeof(szHead)), szHead);
    }
    return iRet;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || (strcmp(argv[1], "probe") != 0 && strcmp(argv[1], "relaunch") != 0)) {
        fprintf(stderr, "usage: fetch_driver probe|relaunch WORDS...\n");
        return 2;
    }
    if (FUNC_GetFlashProfile(&pstFlashProfile) != 0) {
        return 2;
    }
    static UpdateRequest stRequest;
    static char szUnknown[UPDATE_UNKNOWN_SIZE];
    // The words are parsed as the update command line, with the mode word in
    // the place of the program name.
    int iParse = UPDATE_ParseArgs(argc - 1, argv + 1, &stRequest, szUnknown,
                                  pstFlashProfile->SupportMask);

    int iRet;
    if (strcmp(argv[1], "probe") == 0) {
        if (iParse != 0) {
            fprintf(stderr, "fetch_driver: the words hold unknown ones: %s\n", szUnknown);
            return 2;
        }
        // The run's log, as the entry opens it before the worker fetches.
        (void)FUNC_OpenLog(UPDATE_LOG_PATH);
        iRet = Probe(&stRequest);
        FUNC_CloseLog();
    } else {
        iRet = RelocateUpdate(&stRequest, szUnknown);
    }
    fflush(stdout);
    return iRet & 0xff;
}
