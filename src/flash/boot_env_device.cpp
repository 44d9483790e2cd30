// The boot environment refresh of the running device: the identities come
// from its kernel files and from the admission check, the copies are
// /dev/mtd2 and /dev/mtd7.

#include "flash/boot_env.h"

#include <cstring>

#include "base/text.h"
#include "version/identity.h"

int UPDATE_CheckEnvUpdate(const AdmissionVersions *pstVersions)
{
    char szUbootRev[VER_IDENTITY_SIZE];
    char szBoardType[VER_IDENTITY_SIZE];
    memset(szUbootRev, 0, sizeof(szUbootRev));
    text::Copy(szBoardType, sizeof(szBoardType), "Unknown");
    // An unreadable file leaves "Unknown", which the decision treats like
    // any other text.
    (void)FUNC_GetUbootVersion(szUbootRev, sizeof(szUbootRev));
    (void)FUNC_GetBoardType(szBoardType, sizeof(szBoardType));
    return boot_env::DecideUpdate(pstVersions->szLocalInnerVersion, pstVersions->szImagePubVersion,
                                 szBoardType, szUbootRev);
}

int UPDATE_UpdateEnvCrc(const AdmissionVersions *pstVersions)
{
    return boot_env::RefreshCrc(ENV_DEVICE_PATH, ENV_BACKUP_DEVICE_PATH,
                               boot_env::SizeFor(pstVersions->szImagePubVersion));
}

int UPDATE_ChangeUpdateState(const FlashProfile *pstProfile, const char *pszAdd,
                             const char *pszRemove)
{
    if (pstProfile == nullptr || pstProfile->EnvUpdateState == 0) {
        return 0;
    }
    return boot_env::ChangeUpdateState(ENV_DEVICE_PATH, ENV_BACKUP_DEVICE_PATH, pszAdd, pszRemove);
}
