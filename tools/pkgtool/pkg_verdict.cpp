#include "pkg_verdict.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "base/io.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "base/unique_handle.h"
#include "install/install.h"
#include "package/table_check.h"
#include "version/admission.h"

namespace {

// The device's checks print their verdicts on the console, which is this
// process's standard output: while one of them runs, that output goes to a
// file of its own, and its text is kept for the verdict.
class ConsoleCapture {
public:
    ConsoleCapture()
    {
        fflush(stdout);
        m_fp = tmpfile();
        m_iSaved = dup(STDOUT_FILENO);
        if (m_fp != nullptr && m_iSaved >= 0) {
            m_bOn = dup2(fileno(m_fp), STDOUT_FILENO) >= 0;
        }
    }
    ~ConsoleCapture() { (void)Stop(); }
    ConsoleCapture(const ConsoleCapture &) = delete;
    ConsoleCapture &operator=(const ConsoleCapture &) = delete;

    // What was printed since the start; standard output is given back.
    std::string Stop()
    {
        std::string strText;
        fflush(stdout);
        if (m_bOn) {
            (void)dup2(m_iSaved, STDOUT_FILENO);
            m_bOn = false;
            char sz[4096];
            rewind(m_fp);
            size_t n;
            while ((n = fread(sz, 1, sizeof(sz), m_fp)) > 0) {
                strText.append(sz, n);
            }
        }
        if (m_iSaved >= 0) {
            close(m_iSaved);
            m_iSaved = -1;
        }
        if (m_fp != nullptr) {
            fclose(m_fp);
            m_fp = nullptr;
        }
        return strText;
    }

private:
    FILE *m_fp = nullptr;
    int m_iSaved = -1;
    bool m_bOn = false;
};

void Add(PackageVerdict *pstVerdict, const char *pszCheck, int iResult, int iSlot,
         const std::string &strText)
{
    pstVerdict->vecProblems.push_back(Problem{pszCheck, iResult, iSlot, strText});
}

void CollectTableFault(const TableFault *pstFault, void *pvCtx)
{
    auto *pstVerdict = static_cast<PackageVerdict *>(pvCtx);
    char szText[512];
    (void)package::FormatTableFault(pstFault, szText, sizeof(szText));
    Add(pstVerdict, "table", -1,
        pstFault->iKind == TABLE_FAULT_COUNT ? -1 : static_cast<int>(pstFault->ulSlot), szText);
}

struct WriteCtx {
    PackageVerdict *pstVerdict;
    const InstallWrite *pstWrite;
    int iSlot;
};

// A row's component selects other rows too (a slave image goes with its
// master's): each fault is kept once, with the row that names it.
void CollectWriteFault(const char *pszText, void *pvCtx)
{
    auto *pstCtx = static_cast<WriteCtx *>(pvCtx);
    const std::string strOwn = std::string(install::WriteComponent(*pstCtx->pstWrite).pszWriteName) + " image: ";
    if (strncmp(pszText, strOwn.c_str(), strOwn.size()) == 0) {
        Add(pstCtx->pstVerdict, "partition", -1, pstCtx->iSlot, pszText);
    }
}

// Every image against the partition of its component, row by row of the
// installation's write table, so that each fault names its slot.
void CheckPartitions(const FlashProfile *pstBoard, PackageVerdict *pstVerdict)
{
    for (const InstallWrite &stWrite : g_astInstallWrites) {
        const ProfileSlot &stPair = pstBoard->Slots[install::WriteComponent(stWrite).ePair];
        WriteCtx stCtx = {pstVerdict, &stWrite, board_profile::HasPair(stPair) ? stPair.Slot : -1};
        uint32_t ulInstalls = 0;
        (void)install::CheckPassWrites(pstBoard, pstVerdict->stTable, stWrite.ulSelect,
                                       CollectWriteFault, &stCtx, &ulInstalls);
    }
}

const char *SignatureProblem(const SignCheck &stSign)
{
    switch (stSign.iVerdict) {
    case SIGN_UNSIGNED:
    case SIGN_VERIFIED:
    case SIGN_NOT_CHECKED:
        return nullptr;
    case SIGN_BAD_BLOCK:
        return "the signature block is invalid";
    case SIGN_NO_KEYRING:
        return "the keyring cannot be used";
    case SIGN_UNKNOWN_KEY:
        return "the package is signed by a key that is not in the keyring";
    case SIGN_MISMATCH:
        return "the signature does not verify";
    case SIGN_REVOKED:
        return "the package is signed by a key on the revocation list";
    default:
        return "the signature cannot be read";
    }
}

// The public version through the device's own parser.
void ReadPubVersion(PackageVerdict *pstVerdict)
{
    const char *pszPub = pstVerdict->stRecord.szPubVersion;
    size_t ulLen = strlen(pszPub);
    pstVerdict->bPubEndsInT = ulLen > 0 && pszPub[ulLen - 1] == 'T';
    // The device parses from a zero-filled buffer: positions past the end
    // read as NUL.
    char szPub[HEAD_PUB_VERSION_LEN + 1 + 32] = {};
    memcpy(szPub, pszPub, ulLen);
    pstVerdict->bPubValid =
        VER_ParseVersion(szPub, pstVerdict->szPubValue, pstVerdict->szPubType, &pstVerdict->iPubC) == 1;
}

// The admission as the device makes it, with its console text. Without a
// local version it checks the board only (as a forced run does).
void Admit(const VerdictQuery &stQuery, PackageVerdict *pstVerdict)
{
    char szHead[PACKAGE_HEAD_SIZE];
    char szCompat[PACKAGE_COMPAT_SIZE];
    memcpy(szHead, pstVerdict->stHeader.head, sizeof(szHead));
    memcpy(szCompat, pstVerdict->stHeader.compatlist, sizeof(szCompat));
    LocalVersion stLocal;
    memset(&stLocal, 0, sizeof(stLocal));
    (void)text::Copy(stLocal.szPubVersion, sizeof(stLocal.szPubVersion),
                     stQuery.pszLocalVersion != nullptr ? stQuery.pszLocalVersion : "");
    (void)text::Copy(stLocal.szInnerVersion, sizeof(stLocal.szInnerVersion), "Unknown");
    char szBoardType[VER_IDENTITY_SIZE];
    (void)text::Copy(szBoardType, sizeof(szBoardType), stQuery.pszBoardType);
    uint32_t uiCrc = 0;
    AdmissionVersions stVersions = {};
    const int iForce = stQuery.pszLocalVersion != nullptr ? 0 : 1;
    ConsoleCapture stCapture;
    pstVerdict->iAdmission =
        admission::Check(&stLocal, szBoardType, iForce, szHead, szCompat, &uiCrc, &stVersions);
    pstVerdict->strDeviceSays += stCapture.Stop();
    pstVerdict->bAdmission = true;
    pstVerdict->bAdmissionCompared =
        iForce == 0 && pstVerdict->iAdmission != ADMISSION_BOARD_REFUSED;
}

// The version comparison with a local version but no board type.
void Compare(const VerdictQuery &stQuery, PackageVerdict *pstVerdict)
{
    char szImage[HEAD_PUB_VERSION_LEN + 1] = {};
    char szLocal[VER_IDENTITY_SIZE] = {};
    (void)text::Copy(szImage, sizeof(szImage), pstVerdict->stRecord.szPubVersion);
    (void)text::Copy(szLocal, sizeof(szLocal), stQuery.pszLocalVersion);
    ConsoleCapture stCapture;
    pstVerdict->iCompare = VER_CompareVersion(szImage, szLocal);
    pstVerdict->strDeviceSays += stCapture.Stop();
    pstVerdict->bCompared = true;
}

// Whether every board refuses the list: the device never matches an empty
// one.
bool CompatEmpty(const PackageHeader &stHeader)
{
    return stHeader.compatlist[0] == '\0';
}

void JudgeAdmission(const VerdictQuery &stQuery, PackageVerdict *pstVerdict)
{
    const std::string strPub = pstVerdict->stRecord.szPubVersion;
    if (stQuery.pszBoardType != nullptr) {
        Admit(stQuery, pstVerdict);
        if (pstVerdict->iAdmission == ADMISSION_BOARD_REFUSED) {
            Add(pstVerdict, "compat", ADMISSION_BOARD_REFUSED, -1,
                std::string("board type \"") + stQuery.pszBoardType +
                    "\" is not in the compatibility list");
            return;
        }
    } else if (CompatEmpty(pstVerdict->stHeader)) {
        Add(pstVerdict, "compat", ADMISSION_BOARD_REFUSED, -1,
            "the compatibility list is empty: every board refuses it");
    }
    if (stQuery.pszLocalVersion != nullptr) {
        if (!pstVerdict->bAdmission) {
            Compare(stQuery, pstVerdict);
        }
        const bool bNewer = pstVerdict->bAdmission ? pstVerdict->iAdmission == 0
                                                   : pstVerdict->iCompare > 0;
        if (!bNewer) {
            Add(pstVerdict, "version", ADMISSION_VERSION_REFUSED, -1,
                "public version \"" + strPub + "\" is not newer than the board's \"" +
                    stQuery.pszLocalVersion + "\"");
        }
    } else if (!pstVerdict->bPubValid && !pstVerdict->bPubEndsInT) {
        Add(pstVerdict, "version", ADMISSION_VERSION_REFUSED, -1,
            "public version \"" + strPub +
                "\" is invalid: every board refuses it (unless the board's own version ends in T)");
    }
}

// The version floor beside the keyring, as a device under "required" takes
// it (a device under another policy has none to take).
void JudgeFloor(const VerdictQuery &stQuery, PackageVerdict *pstVerdict)
{
    char szFloor[512];
    if (stQuery.iPolicy != SIGN_POLICY_REQUIRED || stQuery.pszKeyring == nullptr ||
        !package::BesideKeyring(stQuery.pszKeyring, KEYRING_FLOOR_NAME, szFloor, sizeof(szFloor)) ||
        access(szFloor, F_OK) != 0) {
        return;
    }
    pstVerdict->bFloor = true;
    ConsoleCapture stCapture;
    const int iRet = UPDATE_CheckVersionFloorAt(szFloor, pstVerdict->stRecord.szPubVersion);
    const std::string strSays = stCapture.Stop();
    pstVerdict->strDeviceSays += strSays;
    if (iRet != 0) {
        Add(pstVerdict, "floor", iRet, -1,
            "under required: " + strSays.substr(0, strSays.find_last_not_of('\n') + 1));
    }
}

} // namespace

bool PackageVerdict::SlotRefused(uint32_t ulSlot) const
{
    for (const Problem &stProblem : vecProblems) {
        if (stProblem.iSlot >= 0 && static_cast<uint32_t>(stProblem.iSlot) == ulSlot) {
            return true;
        }
    }
    return false;
}

bool PackageVerdict::SignatureRefused() const
{
    for (const Problem &stProblem : vecProblems) {
        if (strcmp(stProblem.pszCheck, "signature") == 0) {
            return true;
        }
    }
    return false;
}

bool verdict::Judge(int fd, const VerdictQuery &stQuery, PackageVerdict *pstVerdict)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        pstVerdict->strNotPackage = std::string("cannot read: ") + strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        pstVerdict->strNotPackage = "not a regular file";
        return false;
    }
    pstVerdict->ullSize = static_cast<uint64_t>(st.st_size);
    if (io::PreadFull(fd, &pstVerdict->stHeader, PACKAGE_COUNT_OFFSET, 0) < 0) {
        pstVerdict->strNotPackage = std::string("cannot read: ") + strerror(errno);
        return false;
    }
    int iRet = package::ReadFileStructFd(fd, &pstVerdict->stTable, &pstVerdict->ulCount);
    if (iRet != FILESTRUCT_OK) {
        pstVerdict->iTableError = iRet;
        return false;
    }
    // The CRC and the signature's digest come from one read, as on the device.
    package::CheckSignatureFd(fd, stQuery.pszKeyring, true, &pstVerdict->stSign);
    if (!pstVerdict->stSign.bCrcDone) {
        pstVerdict->strNotPackage = "cannot read the body for the CRC";
        return false;
    }
    pstVerdict->bPackage = true;
    pstVerdict->uiComputedCrc = pstVerdict->stSign.uiCrc;
    package::ParseVersionRecord(pstVerdict->stHeader.head, sizeof(pstVerdict->stHeader.head),
                                &pstVerdict->stRecord);
    pstVerdict->bCrcOk = pstVerdict->stRecord.uiCrcSum == pstVerdict->uiComputedCrc;
    ReadPubVersion(pstVerdict);

    // In the order of a run: the table right after it is read, who made the
    // package, the board and the version, the writes of the installation,
    // the CRC of its pass.
    (void)package::CheckFileStruct(pstVerdict->stTable, pstVerdict->ulCount, pstVerdict->ullSize,
                                   CollectTableFault, pstVerdict);
    // A device under "off" reads no header digest either.
    if (stQuery.iPolicy != SIGN_POLICY_OFF && pstVerdict->stSign.iHeader == HEADER_BAD) {
        Add(pstVerdict, "header", UPDATE_HEADER_REFUSED, -1,
            std::string("package header check failed: ") + pstVerdict->stSign.szHeaderWhy);
    }
    // The device's policy decides what its signature check refuses: under
    // "off" it reads no block, under "required" an unsigned package too.
    const char *pszWhy = stQuery.iPolicy == SIGN_POLICY_OFF ? nullptr : SignatureProblem(pstVerdict->stSign);
    if (pszWhy == nullptr && stQuery.iPolicy == SIGN_POLICY_REQUIRED &&
        pstVerdict->stSign.iVerdict == SIGN_UNSIGNED) {
        pszWhy = "the package is unsigned: a device under the policy required takes only signed packages";
    }
    if (pszWhy != nullptr) {
        std::string strText = pszWhy;
        if (pstVerdict->stSign.szWhy[0] != '\0') {
            strText += std::string(": ") + pstVerdict->stSign.szWhy;
        }
        Add(pstVerdict, "signature", UPDATE_SIGNATURE_REFUSED, -1, strText);
    }
    JudgeAdmission(stQuery, pstVerdict);
    JudgeFloor(stQuery, pstVerdict);
    if (stQuery.pstBoard != nullptr) {
        CheckPartitions(stQuery.pstBoard, pstVerdict);
    }
    if (!pstVerdict->bCrcOk) {
        char szText[128];
        (void)text::Format(szText, sizeof(szText),
                           "the package CRC 0x%08x is not the expected 0x%08x of its crcSum",
                           pstVerdict->uiComputedCrc, pstVerdict->stRecord.uiCrcSum);
        Add(pstVerdict, "crc", -4, -1, szText);
    }
    return true;
}

const char *verdict::TableErrorText(int iRet)
{
    switch (iRet) {
    case FILESTRUCT_SEEK_FAILED:
        return "cannot seek to the sub-image count";
    case FILESTRUCT_NO_COUNT:
        return "no sub-image count (0, or the file ends before it)";
    case FILESTRUCT_TOO_MANY:
        return "the sub-image count is more than the device's limit of 64";
    case FILESTRUCT_ALLOC_FAILED:
        return "no memory for the sub-image table";
    default:
        return "cannot read the sub-image table";
    }
}

std::string verdict::NotPackageText(const PackageVerdict &stVerdict)
{
    return stVerdict.iTableError != 0 ? verdict::TableErrorText(stVerdict.iTableError)
                                      : stVerdict.strNotPackage;
}
