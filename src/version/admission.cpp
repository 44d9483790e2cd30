/*
 * Decides whether a package may be installed from two $-separated texts of its header and two
 * files of the device. The version record is split into fields, the expected CRC and the versions
 * are passed out, then the board type is matched against the compatibility list, and last the
 * public versions are compared. Both texts are cut up in place, so a caller that needs them whole
 * must copy them first.
 */
#include "version/admission.h"

#include <cstring>

#include "base/report.h"
#include "base/text.h"
#include "package/package_format.h"
#include "version/identity.h"
#include "version/ver_cmp.h"

namespace {

// Significant lengths of the version record's fields (+1 for the
// terminator).
constexpr size_t kInnerSize = 129;
constexpr size_t kReservedSize = 33;
constexpr size_t kPubSize = 129;
constexpr size_t kCrcSumSize = 17;
constexpr int kHeadFields = 4;

// A field from the package is expected to hold its terminator; one that
// does not ends at its last byte, so no text is ever read past the field.
void TerminateField(char *pszField, size_t ulSize)
{
    if (strnlen(pszField, ulSize) == ulSize) {
        pszField[ulSize - 1] = '\0';
    }
}

// Holds the record's first four fields in their order there; SplitHead pairs them with their sizes
// by position, so its two arrays must keep this order.
struct HeadFields {
    char szInner[kInnerSize];
    char szReserved[kReservedSize];
    char szPub[kPubSize];
    char szCrcSum[kCrcSumSize];
};

// Splits the version record at every $ (each becomes a zero byte, so that
// the record then reads as its first field) and keeps the first four fields.
// Returns the number of fields the record has.
int SplitHead(char *pszHead, HeadFields *pstFields)
{
    TerminateField(pszHead, ADMISSION_HEAD_SIZE);
    char *apszField[kHeadFields] = {pstFields->szInner, pstFields->szReserved, pstFields->szPub,
                                    pstFields->szCrcSum};
    const size_t aulSize[kHeadFields] = {kInnerSize, kReservedSize, kPubSize, kCrcSumSize};

    // Fields past the fourth are counted but not stored. A record without any $ is one field, and
    // so is an empty one, so the result is at least 1.
    int iFields = 0;
    char *pszStart = pszHead;
    for (;;) {
        char *pszSep = strchr(pszStart, '$');
        if (pszSep != nullptr) {
            *pszSep = '\0';
        }
        if (iFields < kHeadFields) {
            (void)text::Copy(apszField[iFields], aulSize[iFields], pszStart);
        }
        ++iFields;
        if (pszSep == nullptr) {
            return iFields;
        }
        pszStart = pszSep + 1;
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

int UPDATE_CheckUpdateValidAt(const char *pszVersionPath, const char *pszBoardTypePath,
                              int iForceFlag, char *pszHead, char *pszCompatList,
                              uint32_t *puCrcNum, AdmissionVersions *pstVersions)
{
    // Zeroed because ReadVersionFile succeeds once the file opens and leaves a field alone when
    // its line is missing; such a version then reads as empty text.
    LocalVersion stLocal;
    memset(&stLocal, 0, sizeof(stLocal));
    // Comes before the force flag is looked at, so even a forced update ends with -2 when the
    // version file cannot be opened.
    if (identity::ReadVersionFile(pszVersionPath, &stLocal) != 0) {
        UPDATE_REPORT_LOG("get Currentversion failed!\n");
        return -2;
    }
    if (pstVersions != nullptr) {
        (void)text::Copy(pstVersions->szLocalInnerVersion,
                         sizeof(pstVersions->szLocalInnerVersion), stLocal.szInnerVersion);
    }

    HeadFields stImage;
    memset(&stImage, 0, sizeof(stImage));
    // SplitHead runs for its effect as well as its count: a record of three fields still fills
    // szPub for the comparison below, while the caller's CRC stays untouched.
    if (pszHead != nullptr && SplitHead(pszHead, &stImage) >= kHeadFields) {
        uint32_t uiCrc = package::CrcSumToCrc(stImage.szCrcSum);
        if (puCrcNum != nullptr) {
            *puCrcNum = uiCrc;
        }
        UPDATE_REPORT_LOG("crcSum:%s, *puCrcNum:%u\n", stImage.szCrcSum,
                          static_cast<unsigned>(uiCrc));
    }
    if (pstVersions != nullptr) {
        (void)text::Copy(pstVersions->szImagePubVersion,
                         sizeof(pstVersions->szImagePubVersion), stImage.szPub);
    }

    char szBoardType[VER_IDENTITY_SIZE];
    (void)text::Copy(szBoardType, sizeof(szBoardType), "Unknown");
    // An unreadable board type stays "Unknown", which a list may name.
    (void)identity::ReadIdentityLine(pszBoardTypePath, szBoardType, sizeof(szBoardType));
    // Placed ahead of the force test so that forcing skips the version comparison but not the
    // board check.
    if (UPDATE_CheckBoardCompatible(pszCompatList, szBoardType) != 0) {
        return -3;
    }

    // Just the value 1 forces; another non-zero flag goes on to the comparison.
    if (iForceFlag == 1) {
        return 0;
    }

    UPDATE_REPORT_LOG("BoardType:%s, \nLocal InnerVersion: %s, \nImage InnerVersion: %s, \nLocal "
                      "PubVersion: %s, \nImage PubVersion: %s\n",
                      szBoardType, stLocal.szInnerVersion, stImage.szInner, stLocal.szPubVersion,
                      stImage.szPub);
    // Strictly greater, so installing the same public version again takes the force flag. The
    // inner versions are logged but play no part in the decision.
    if (VER_CompareVersion(stImage.szPub, stLocal.szPubVersion) > 0) {
        return 0;
    }
    UPDATE_REPORT("Local version bigger than or equal as update version, not need update!\n");
    return -2;
}

int UPDATE_CheckUpdateValid(int iForceFlag, char *pszHead, char *pszCompatList,
                            uint32_t *puCrcNum, AdmissionVersions *pstVersions)
{
    return UPDATE_CheckUpdateValidAt(VER_VERSION_FILE_PATH, VER_BOARD_TYPE_PATH, iForceFlag,
                                     pszHead, pszCompatList, puCrcNum, pstVersions);
}
