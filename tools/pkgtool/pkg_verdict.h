#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "flash/board_profile.h"
#include "package/package_format.h"
#include "package/package_sign.h"
#include "version/ver_cmp.h"

// The device's verdict on a package, taken with the device's own code: the
// table check, the signature check, the admission (compatibility list and
// version comparison), the installation's partition check and the package
// CRC, in the order a run makes them. pkgtool inspect shows it, pkgtool
// build refuses to write what it refuses and pkgtool sign refuses a package
// whose CRC does not match.

// What the device is asked about: a board profile (its partitions), the
// board type it reads from /proc/board_type (its compatibility) and the
// public version it runs (the version decision). Each may be left out; the
// verdict then holds what every such board would decide.
struct VerdictQuery {
    const FlashProfile *pstBoard = nullptr;
    int iBoard = -1;
    const char *pszBoardType = nullptr;
    const char *pszLocalVersion = nullptr;
    const char *pszKeyring = nullptr;
    int iPolicy = SIGN_POLICY_OPTIONAL; // the device's SignPolicy
};

// One reason for which the device refuses the package.
struct Problem {
    const char *pszCheck; // table, signature, compat, version, partition, crc
    int iResult;          // the run's result for it: -1, -2, -3, -4, -6
    int iSlot;            // the sub-image it is about; -1: the whole package
    std::string strText;
};

struct PackageVerdict {
    bool bPackage = false;
    std::string strNotPackage; // why not, when bPackage is false, or:
    int iTableError = 0;       // the FileStructResult of a table that cannot be read

    uint64_t ullSize = 0;
    PackageHeader stHeader = {};
    VersionRecord stRecord = {};
    UniqueFileStruct stTable;
    uint32_t ulCount = 0;
    SignCheck stSign = {};
    uint32_t uiComputedCrc = 0;
    bool bCrcOk = false;

    // The public version as the device's parser reads it.
    bool bPubValid = false;
    bool bPubEndsInT = false; // admitted whatever the board runs
    char szPubType[VER_TYPE_SIZE] = {};
    char szPubValue[VER_VALUE_SIZE] = {};
    int iPubC = 0;

    // With a board type: the device's admission (0, -2 or -3), and whether
    // it compared versions (with a local version) or only the board.
    bool bAdmission = false;
    bool bAdmissionCompared = false;
    int iAdmission = 0;
    // With a local version: the device's comparison (1 newer, 0, -1).
    bool bCompared = false;
    int iCompare = 0;
    // With a keyring that has a version floor beside it: whether the floor
    // was looked at (a refusal is a problem "floor").
    bool bFloor = false;
    // What the device's checks print on its console, in their order.
    std::string strDeviceSays;

    std::vector<Problem> vecProblems; // in the order the device meets them

    bool Refused() const { return !vecProblems.empty(); }
    bool SlotRefused(uint32_t ulSlot) const;
    bool SignatureRefused() const;
    // The run's result: 0, or the result of the first problem.
    int Result() const { return vecProblems.empty() ? 0 : vecProblems.front().iResult; }
};

namespace verdict {

// Judges the package open at fd. False when it is not a package at all
// (*pstVerdict says why).
bool Judge(int fd, const VerdictQuery &stQuery, PackageVerdict *pstVerdict);

// Why a table of FileStructResult iRet cannot be read, in words.
const char *TableErrorText(int iRet);
// Why the file Judge refused as no package is none.
std::string NotPackageText(const PackageVerdict &stVerdict);

} // namespace verdict
