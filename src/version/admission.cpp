#include "version/admission.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include "base/io.h"
#include "base/report.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "package/package_format.h"
#include "package/package_sign.h"
#include "version/identity.h"
#include "version/ver_cmp.h"

namespace {

// A field from the package is expected to hold its terminator; one that
// does not ends at its last byte, so no text is ever read past the field.
void TerminateField(char *pszField, size_t ulSize)
{
    if (strnlen(pszField, ulSize) == ulSize) {
        pszField[ulSize - 1] = '\0';
    }
}

// Reads the version record's fields with the package reader's one parser,
// then splits the record in place at every $ (each becomes a zero byte), so
// that it afterwards reads as its first field.
void SplitHead(char *pszHead, VersionRecord *pstRecord)
{
    TerminateField(pszHead, ADMISSION_HEAD_SIZE);
    package::ParseVersionRecord(pszHead, ADMISSION_HEAD_SIZE, pstRecord);
    for (char *p = strchr(pszHead, '$'); p != nullptr; p = strchr(p + 1, '$')) {
        *p = '\0';
    }
}

} // namespace

// Since each $ passed is overwritten, a second call on the same buffer would see just the first
// entry.
int UPDATE_CheckBoardCompatible(char *pszCompatList, const char *pszBoardType)
{
    if (pszCompatList != nullptr && pszBoardType != nullptr) {
        TerminateField(pszCompatList, ADMISSION_COMPATLIST_SIZE);
        char *pszEntry = pszCompatList;
        for (int i = 0; i < ADMISSION_COMPAT_ENTRIES; ++i) {
            char *pszSep = strchr(pszEntry, '$');
            if (pszSep != nullptr) {
                *pszSep = '\0';
            }
            char szEntry[ADMISSION_COMPAT_CHARS + 1];
            (void)text::Copy(szEntry, sizeof(szEntry), pszEntry);
            UPDATE_REPORT_LOG("Get compatible board type: %s, pszBoardType: %s\n", szEntry,
                              pszBoardType);
            // Both texts must end together unless they agree for 19 characters: entry "AB" does
            // not match board "ABC", but two names that differ first in their 20th character do
            // match.
            if (strncmp(pszBoardType, szEntry, ADMISSION_COMPAT_CHARS) == 0) {
                UPDATE_REPORT_LOG("Board Compatible\n");
                return 0;
            }
            if (pszSep == nullptr) {
                break;
            }
            pszEntry = pszSep + 1;
        }
    }
    UPDATE_REPORT("Board type is not compatible.\n");
    return -1;
}

int admission::Check(const LocalVersion *pstLocal, const char *pszBoardType, int iForceFlag,
                     char *pszHead, char *pszCompatList, uint32_t *puCrcNum,
                     AdmissionVersions *pstVersions)
{
    if (pstLocal == nullptr) {
        UPDATE_REPORT_LOG("get Currentversion failed!\n");
        return ADMISSION_VERSION_REFUSED;
    }
    if (pstVersions != nullptr) {
        (void)text::Copy(pstVersions->szLocalInnerVersion,
                         sizeof(pstVersions->szLocalInnerVersion), pstLocal->szInnerVersion);
    }

    VersionRecord stImage;
    memset(&stImage, 0, sizeof(stImage));
    if (pszHead != nullptr) {
        SplitHead(pszHead, &stImage);
    }
    if (stImage.ulFieldCount >= HEAD_FIELD_COUNT) {
        if (puCrcNum != nullptr) {
            *puCrcNum = stImage.uiCrcSum;
        }
        UPDATE_REPORT_LOG("crcSum:%s, *puCrcNum:%u\n", stImage.szCrcSum,
                          static_cast<unsigned>(stImage.uiCrcSum));
    }
    if (pstVersions != nullptr) {
        (void)text::Copy(pstVersions->szImagePubVersion,
                         sizeof(pstVersions->szImagePubVersion), stImage.szPubVersion);
    }

    if (UPDATE_CheckBoardCompatible(pszCompatList, pszBoardType) != 0) {
        return ADMISSION_BOARD_REFUSED;
    }

    if (iForceFlag == 1) {
        return 0;
    }

    UPDATE_REPORT_LOG("BoardType:%s, \nLocal InnerVersion: %s, \nImage InnerVersion: %s, \nLocal "
                      "PubVersion: %s, \nImage PubVersion: %s\n",
                      pszBoardType, pstLocal->szInnerVersion, stImage.szInnerVersion,
                      pstLocal->szPubVersion, stImage.szPubVersion);
    if (VER_CompareVersion(stImage.szPubVersion, pstLocal->szPubVersion) > 0) {
        return 0;
    }
    UPDATE_REPORT("Local version bigger than or equal as update version, not need update!\n");
    return ADMISSION_VERSION_REFUSED;
}

int UPDATE_CheckUpdateValidAt(const char *pszVersionPath, const char *pszBoardTypePath,
                              int iForceFlag, char *pszHead, char *pszCompatList,
                              uint32_t *puCrcNum, AdmissionVersions *pstVersions)
{
    LocalVersion stLocal;
    memset(&stLocal, 0, sizeof(stLocal));
    const bool bLocal = identity::ReadVersionFile(pszVersionPath, &stLocal) == 0;
    char szBoardType[VER_IDENTITY_SIZE];
    (void)text::Copy(szBoardType, sizeof(szBoardType), "Unknown");
    if (bLocal) {
        // An unreadable board type stays "Unknown", which a list may name.
        (void)identity::ReadIdentityLine(pszBoardTypePath, szBoardType, sizeof(szBoardType));
    }
    return admission::Check(bLocal ? &stLocal : nullptr, szBoardType, iForceFlag, pszHead,
                            pszCompatList, puCrcNum, pstVersions);
}

int UPDATE_CheckUpdateValid(int iForceFlag, char *pszHead, char *pszCompatList,
                            uint32_t *puCrcNum, AdmissionVersions *pstVersions)
{
    return UPDATE_CheckUpdateValidAt(VER_VERSION_FILE_PATH, VER_BOARD_TYPE_PATH, iForceFlag,
                                     pszHead, pszCompatList, puCrcNum, pstVersions);
}

int UPDATE_CheckVersionFloorAt(const char *pszFloorPath, const char *pszImagePub)
{
    char szFloor[ADMISSION_IMAGE_PUB_SIZE];
    memset(szFloor, 0, sizeof(szFloor));
    UniqueFd fd(open(pszFloorPath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd && errno == ENOENT) {
        return 0;
    }
    ssize_t lLen = fd ? io::ReadFull(fd.get(), szFloor, sizeof(szFloor) - 1) : -1;
    // One line: the version, and its line end.
    if (lLen > 0 && szFloor[lLen - 1] == '\n') {
        szFloor[--lLen] = '\0';
    }
    char szFloorValue[VER_VALUE_SIZE];
    char szFloorType[VER_TYPE_SIZE];
    int iFloorC = 0;
    if (lLen <= 0 || strlen(szFloor) != static_cast<size_t>(lLen) ||
        VER_ParseVersion(szFloor, szFloorValue, szFloorType, &iFloorC) == 0) {
        UPDATE_REPORT("version floor %s is not one public version: every package is refused\n",
                      pszFloorPath);
        return ADMISSION_VERSION_REFUSED;
    }
    char szImgValue[VER_VALUE_SIZE];
    char szImgType[VER_TYPE_SIZE];
    int iImgC = 0;
    // The line code, and grade, main, P and L numbers: what every version
    // has, whatever C sections either carries.
    if (pszImagePub == nullptr || VER_ParseVersion(pszImagePub, szImgValue, szImgType, &iImgC) == 0 ||
        VER_CompareKeys(szImgType, szFloorType, szImgValue, szFloorValue, 2, 7) < 0) {
        UPDATE_REPORT("Image version %s is below the version floor %s of this device, refused.\n",
                      pszImagePub != nullptr ? pszImagePub : "", szFloor);
        return ADMISSION_VERSION_REFUSED;
    }
    UPDATE_REPORT_LOG("Image version %s is at or above the version floor %s\n", pszImagePub,
                      szFloor);
    return 0;
}

int UPDATE_CheckVersionFloor(const BuildSettings *pstSettings, const char *pszImagePub)
{
    if (pstSettings->iSignPolicy != SIGN_POLICY_REQUIRED) {
        return 0;
    }
    char szPath[512];
    if (!package::BesideKeyring(pstSettings->pszKeyringPath, KEYRING_FLOOR_NAME, szPath, sizeof(szPath))) {
        UPDATE_REPORT("version floor: path too long\n");
        return ADMISSION_VERSION_REFUSED;
    }
    return UPDATE_CheckVersionFloorAt(szPath, pszImagePub);
}
