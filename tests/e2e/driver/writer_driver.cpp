// Test driver of the partition writers and the boot environment refresh:
// calls one operation with the arguments given and prints "result=N". The
// end-to-end tests run it inside the sandbox, where the fixed device paths
// and tools exist.
//
//   writer_driver [-k KEY] [-l LOG] partition|image DEVICE FILE PARTSIZE KIND GOFF LEN FOFF
//   writer_driver [-k KEY] [-l LOG] unlock
//   writer_driver [-l LOG] nvram NAME VALUE
//   writer_driver [-l LOG] envcheck LOCAL_INNER IMAGE_PUB
//   writer_driver [-l LOG] envcrc IMAGE_PUB
//   writer_driver [-l LOG] envcrc-at ENV_DEVICE BAK_DEVICE SIZE
//   writer_driver [-l LOG] envstate-at ENV_DEVICE BAK_DEVICE ADD REMOVE

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "base/report.h"
#include "base/text.h"
#include "flash/board_profile.h"
#include "flash/boot_env.h"
#include "flash/partition_writer.h"
#include "version/admission.h"

namespace {

// The board of -k.
int g_iKey = 0;
const FlashProfile *g_pstProfile = nullptr;

int Usage()
{
    fprintf(stderr, "usage: writer_driver [-k KEY] [-l LOG] OPERATION ARGS...\n");
    return 2;
}

bool Number(const char *pszText, uint32_t *pulOut)
{
    char *pszEnd = nullptr;
    unsigned long ulValue = strtoul(pszText, &pszEnd, 0);
    if (pszEnd == pszText || *pszEnd != '\0' || ulValue > 0xffffffffUL) {
        fprintf(stderr, "writer_driver: bad number '%s'\n", pszText);
        return false;
    }
    *pulOut = static_cast<uint32_t>(ulValue);
    return true;
}

int Run(const char *pszOp, int argc, char **argv, int *piResult)
{
    if ((strcmp(pszOp, "partition") == 0 || strcmp(pszOp, "image") == 0) && argc == 7) {
        uint32_t aulNum[5];
        for (int i = 0; i < 5; ++i) {
            if (!Number(argv[2 + i], &aulNum[i])) {
                return 2;
            }
        }
        // PARTSIZE and KIND stay in the command line the tests speak. The
        // writers take the flash kind from the board's profile: a test that
        // names another kind would not test what it says.
        if (aulNum[1] != g_pstProfile->FlashKind) {
            fprintf(stderr, "writer_driver: kind %u is not the flash kind of board %d\n",
                    aulNum[1], g_iKey);
            return 2;
        }
        const FlashWriteRequest stReq = {
            .pstProfile = g_pstProfile,
            .pszDevice = argv[0],
            .pstPart = nullptr,
            .pszFile = argv[1],
            .ulFileOffset = aulNum[2],
            .ulLength = aulNum[3],
            .ulFlashOffset = aulNum[4],
            .pstDigest = nullptr,
        };
        *piResult = strcmp(pszOp, "partition") == 0 ? FUNC_WritePartition(&stReq)
                                                    : FUNC_WriteImage(&stReq);
        return 0;
    }
    if (strcmp(pszOp, "unlock") == 0 && argc == 0) {
        FUNC_UnlockFlash(g_pstProfile);
        *piResult = 0;
        return 0;
    }
    if (strcmp(pszOp, "nvram") == 0 && argc == 2) {
        NVRAM_ENV_S stEnv;
        memset(&stEnv, 0, sizeof(stEnv));
        text::Copy(stEnv.szName, sizeof(stEnv.szName), argv[0]);
        text::Copy(stEnv.szValue, sizeof(stEnv.szValue), argv[1]);
        *piResult = SetEnvToFlash(&stEnv);
        return 0;
    }
    if (strcmp(pszOp, "envcheck") == 0 && argc == 2) {
        // What the admission check leaves for the refresh.
        AdmissionVersions stVersions = {};
        text::Copy(stVersions.szLocalInnerVersion, sizeof(stVersions.szLocalInnerVersion),
                   argv[0]);
        text::Copy(stVersions.szImagePubVersion, sizeof(stVersions.szImagePubVersion), argv[1]);
        *piResult = UPDATE_CheckEnvUpdate(&stVersions);
        return 0;
    }
    if (strcmp(pszOp, "envcrc") == 0 && argc == 1) {
        AdmissionVersions stVersions = {};
        text::Copy(stVersions.szImagePubVersion, sizeof(stVersions.szImagePubVersion), argv[0]);
        *piResult = UPDATE_UpdateEnvCrc(&stVersions);
        return 0;
    }
    if (strcmp(pszOp, "envstate-at") == 0 && argc == 4) {
        *piResult = boot_env::ChangeUpdateState(argv[0], argv[1], argv[2], argv[3]);
        return 0;
    }
    if (strcmp(pszOp, "envcrc-at") == 0 && argc == 3) {
        uint32_t ulSize = 0;
        if (!Number(argv[2], &ulSize)) {
            return 2;
        }
        *piResult = boot_env::RefreshCrc(argv[0], argv[1], ulSize);
        return 0;
    }
    return Usage();
}

} // namespace

int main(int argc, char **argv)
{
    const char *pszLog = nullptr;
    int iOpt;
    while ((iOpt = getopt(argc, argv, "+k:l:")) != -1) {
        if (iOpt == 'k') {
            g_iKey = atoi(optarg);
        } else if (iOpt == 'l') {
            pszLog = optarg;
        } else {
            return Usage();
        }
    }
    if (optind >= argc) {
        return Usage();
    }
    if (board_profile::Select(g_iKey, &g_pstProfile) != 0) {
        fprintf(stderr, "writer_driver: no profile %d\n", g_iKey);
        return 2;
    }
    if (pszLog != nullptr && report::OpenLog(pszLog) != 0) {
        return 2;
    }
    int iResult = 0;
    int iRet = Run(argv[optind], argc - optind - 1, argv + optind + 1, &iResult);
    report::CloseLog();
    if (iRet != 0) {
        return iRet;
    }
    printf("result=%d\n", iResult);
    fflush(stdout);
    return 0;
}
