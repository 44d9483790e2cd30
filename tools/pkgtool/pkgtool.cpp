// pkgtool: builds, inspects and extracts update packages on the host, with
// the same reader and CRC code the device runs.

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "board_key.h"
#include "base/io.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "package/package_format.h"
#include "package/sub_image.h"
#include "package/package_sign.h"
#include "pkg_sign.h"
#include "flash/board_profile.h"
#include "install/install.h"
#include "package/table_check.h"
#include "version/admission.h"
#include "pkg_boards.h"
#include "pkg_verdict.h"
#include "pkg_writer.h"
#include "base/run_result.h"

namespace {

enum {
    EXIT_OK = 0,
    EXIT_FAIL = 1,
    EXIT_USAGE = 2,
};

const char kSynopsis[] =
    "usage: pkgtool build -o FILE [build options]\n"
    "       pkgtool inspect FILE [--json] [--board N] [--board-type TEXT]\n"
    "                       [--local-version TEXT] [--keyring KEYRING] [--policy P]\n"
    "       pkgtool extract FILE --slot N -o OUT\n"
    "       pkgtool sign FILE --key KEY\n"
    "       pkgtool keygen --key KEY --pub PUB\n"
    "       pkgtool boards [--json]\n"
    "       pkgtool [COMMAND] --help\n";

const char kBuildUsage[] =
    "build: writes an update package.\n"
    "  -o FILE                   the package to write\n"
    "  --inner-version TEXT      version record field 0 (at most 128 characters)\n"
    "  --reserved TEXT           version record field 1 (at most 32 characters)\n"
    "  --pub-version TEXT        version record field 2, the public version that\n"
    "                            the device compares (at most 128 characters)\n"
    "  --compat NAMES            compatible board types separated by '$'; may be\n"
    "                            repeated (at most 1791 characters in all)\n"
    "  --image SLOT=FILE[@FLASH] the sub-image of table slot SLOT (0 to 63) is the\n"
    "                            content of FILE; FLASH is its flash offset (default\n"
    "                            0). The offset starts at the last '@' that is\n"
    "                            followed by a number, so a file whose name ends in\n"
    "                            '@' and digits is given as FILE@0. Example:\n"
    "                            --image 4=prog.bin@0x1200000\n"
    "  --name SLOT=NAME          the FileName of a slot (default: FILE's base name,\n"
    "                            at most 127 characters)\n"
    "  --board N                 refuse images that do not fit the partitions of\n"
    "                            board profile N, as the device would\n"
    "  --board-type TEXT         refuse a package whose compatibility list does not\n"
    "                            admit this board type (the device's /proc/board_type)\n"
    "  --local-version TEXT      refuse a public version that is not newer than this\n"
    "                            one (the version the device runs)\n"
    "  --policy POLICY           the device's signature policy, as for inspect\n"
    "  Packages that are wrong on purpose (for tests):\n"
    "  --allow-refused           write a package the device refuses, with a warning\n"
    "                            on standard error for each refusal\n"
    "  --crc TEXT                write TEXT as crcSum instead of the package CRC\n"
    "  --head TEXT               write TEXT as the whole version record (instead of\n"
    "                            the three version options and --crc)\n"
    "  --count N                 write N as the sub-image count\n"
    "  The table has highest slot + 1 entries; unused slots are all zero. Zeros\n"
    "  follow up to offset 4096, then the bodies in slot order. crcSum is the\n"
    "  CRC-32/MPEG-2 of every byte from offset 4096 on, written as the signed\n"
    "  decimal of its 32-bit pattern (a CRC of 2^31 or more is negative). A\n"
    "  sub-image that would end at or beyond 2^31 bytes is refused, and so is a\n"
    "  package the device would refuse (as inspect judges it: without\n"
    "  --board-type an empty compatibility list, without --local-version a\n"
    "  public version the device cannot read), unless an option for packages\n"
    "  that are wrong on purpose asked for it (then it is written with a\n"
    "  warning).\n";

const char kInspectUsage[] =
    "inspect: shows the version record, the compatibility list, the sub-image\n"
    "  table, the expected and computed CRC, each read as the device reads it,\n"
    "  and the signature.\n"
    "  --json                    one JSON object on standard output instead\n"
    "  --board N                 also check every image against the partitions of\n"
    "                            board profile N, as the device does before it\n"
    "                            erases anything\n"
    "  --board-type TEXT         the device's board type (/proc/board_type): its\n"
    "                            admission checks the compatibility list\n"
    "  --local-version TEXT      the public version the device runs: its admission\n"
    "                            also decides whether the package is newer\n"
    "  --policy POLICY           the device's signature policy: off (no signature\n"
    "                            check), optional (the default: a signed package must\n"
    "                            verify) or required (an unsigned one is refused too)\n"
    "  --keyring KEYRING         check the signature against the public keys in\n"
    "                            KEYRING (PEM), as the updater does, with the\n"
    "                            revocation list (revoked-keys) and, under required,\n"
    "                            the version floor (version-floor) beside it; a\n"
    "                            directory: the device's keyring file in it\n"
    "  Exit status 1 when the file is not a package or the device refuses it,\n"
    "  for each reason listed in the order a run meets them, with the run's\n"
    "  result: a table larger than the file, an entry that starts inside the\n"
    "  first 4096 bytes, ends past the end of the file, beyond 32 bits or at\n"
    "  2^31 (-1); a damaged signature block or (with --keyring) a signature that\n"
    "  does not verify (-6); a compatibility list that is empty or (with\n"
    "  --board-type) does not name the board (-3); a public version the device\n"
    "  cannot read or (with --local-version) that is not newer (-2); (with\n"
    "  --board) an image outside its partition (-1); a CRC that differs (-4).\n"
    "  A public version that ends in T is admitted by every device, and so is\n"
    "  any package on a device whose own version ends in T.\n";

const char kSignUsage[] =
    "sign: adds a signature block to FILE, or replaces the one it has: ECDSA\n"
    "  P-256 over the SHA-256 digest of every byte of FILE except the block,\n"
    "  which lies right after the sub-image table. Refused when the table leaves\n"
    "  no room for the 120-byte block before offset 4096, and when the package's\n"
    "  CRC does not match its crcSum (every device refuses it). Sign after the\n"
    "  last change to the package.\n"
    "  --key KEY                 the private key, PEM (pkgtool keygen, or\n"
    "                            openssl ecparam -name prime256v1 -genkey -noout)\n";

const char kKeygenUsage[] =
    "keygen: makes a P-256 key pair.\n"
    "  --key KEY                 the private key to write (mode 0600; an existing\n"
    "                            file is not replaced)\n"
    "  --pub PUB                 its public key, PEM: a keyring of one key;\n"
    "                            concatenate several into the device's keyring\n";

const char kExtractUsage[] =
    "extract: writes the sub-image of slot N to OUT.\n"
    "  --slot N                  the table slot\n"
    "  -o OUT                    the file to write\n";

const char kBoardsUsage[] =
    "boards: lists every board profile of this build: flash kind, the\n"
    "  components it updates, the slot and device of each component with its\n"
    "  partition, the package updater's and OEM archive's slots, and the\n"
    "  partition map (offset, end, size, erase size, flag). On NOR boards an\n"
    "  image's FlashOffset counts from the start of the chip; NAND writers do\n"
    "  not use it.\n"
    "  --json                    one JSON object on standard output instead\n";

const char kNumbers[] =
    "Numbers are decimal, or hexadecimal with 0x. Exit status: 0 success,\n"
    "1 failure, 2 usage error.\n";

// The usage of one command: its synopsis line, its options and the rules
// every command shares.
int CommandHelp(const char *pszText)
{
    fputs(kSynopsis, stdout);
    fputs("\n", stdout);
    fputs(pszText, stdout);
    fputs("\n", stdout);
    fputs(kNumbers, stdout);
    return 0;
}

std::string HexText(uint32_t ulValue)
{
    char sz[16];
    (void)snprintf(sz, sizeof(sz), "0x%08x", ulValue); // 10 characters always fit
    return sz;
}

bool IsHelp(const char *pszArg)
{
    return strcmp(pszArg, "--help") == 0 || strcmp(pszArg, "-h") == 0;
}

int Usage(const char *pszWhy)
{
    fprintf(stderr, "pkgtool: %s\nTry 'pkgtool --help'.\n", pszWhy);
    return EXIT_USAGE;
}

int Fail(const std::string &strWhy)
{
    fprintf(stderr, "pkgtool: %s\n", strWhy.c_str());
    return EXIT_FAIL;
}

// A whole-word unsigned 32-bit number, decimal or 0x hexadecimal.
bool ParseU32(const char *pszText, uint32_t *pulValue)
{
    if (pszText[0] < '0' || pszText[0] > '9') {
        return false;
    }
    errno = 0;
    char *pszEnd = nullptr;
    unsigned long long ull = strtoull(pszText, &pszEnd, 0);
    if (errno != 0 || *pszEnd != '\0' || ull > UINT32_MAX) {
        return false;
    }
    *pulValue = static_cast<uint32_t>(ull);
    return true;
}

// "SLOT=REST"
bool SplitSlot(const char *pszArg, uint32_t *pulSlot, std::string *pstrRest)
{
    const char *pszEq = strchr(pszArg, '=');
    if (pszEq == nullptr) {
        return false;
    }
    std::string strSlot(pszArg, static_cast<size_t>(pszEq - pszArg));
    if (!ParseU32(strSlot.c_str(), pulSlot)) {
        return false;
    }
    *pstrRest = pszEq + 1;
    return true;
}

// Text of a fixed field as the device reads it: up to its first NUL, and a
// field without one ends at its last byte but one.
std::string FieldText(const char *p, size_t ulCap)
{
    return std::string(p, strnlen(p, ulCap - 1));
}

bool Terminated(const char *p, size_t ulCap)
{
    return strnlen(p, ulCap) < ulCap;
}

void JsonString(FILE *fp, const std::string &strText)
{
    fputc('"', fp);
    for (unsigned char c : strText) {
        if (c == '"' || c == '\\') {
            fprintf(fp, "\\%c", c);
        } else if (c < 0x20 || c >= 0x7f) {
            // Bytes outside printable ASCII as code points of the same value.
            fprintf(fp, "\\u%04x", c);
        } else {
            fputc(c, fp);
        }
    }
    fputc('"', fp);
}

// Text shown between quotes, escaped as the device escapes it: no byte of
// a name (a C1 control such as 0x9b starts an escape sequence on a console
// too) reaches the terminal as it is.
std::string Printable(const std::string &strText)
{
    std::string strOut(text::EscapedSize(strText.size()), '\0');
    (void)text::Escape(strOut.data(), strOut.size(), strText.data(), strText.size());
    strOut.resize(strlen(strOut.c_str()));
    return strOut;
}

std::vector<std::string> SplitCompat(const std::string &strList)
{
    std::vector<std::string> vec;
    if (strList.empty()) {
        return vec;
    }
    size_t ulStart = 0;
    for (;;) {
        size_t ulDollar = strList.find('$', ulStart);
        vec.push_back(strList.substr(ulStart, ulDollar - ulStart));
        if (ulDollar == std::string::npos) {
            break;
        }
        ulStart = ulDollar + 1;
    }
    return vec;
}

// A board profile number of this build's table.
bool ParseBoard(const char *pszText, const FlashProfile **ppstBoard)
{
    uint32_t ulKey = 0;
    if (!ParseU32(pszText, &ulKey) || ulKey > INT32_MAX ||
        profile::Select(static_cast<int>(ulKey), ppstBoard) != 0) {
        return false;
    }
    return true;
}

const char *FileStructError(int iRet)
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

std::string NotPackageText(const PackageVerdict &stVerdict);

// The package just written, read back with the device's checks. A package
// the device would refuse is only kept when an option for packages that are
// wrong on purpose was given, and then with a warning for each refusal.
int CheckBuiltPackage(const char *pszOut, const VerdictQuery &stQuery, bool bOnPurpose)
{
    UniqueFd fd(open(pszOut, O_RDONLY | O_CLOEXEC));
    PackageVerdict stVerdict;
    std::vector<std::string> vecProblems;
    if (!fd) {
        vecProblems.push_back(std::string("cannot read it back: ") + strerror(errno));
    } else if (!verdict::Judge(fd.get(), stQuery, &stVerdict)) {
        vecProblems.push_back(NotPackageText(stVerdict));
    } else {
        for (const Problem &stProblem : stVerdict.vecProblems) {
            vecProblems.push_back(stProblem.strText);
        }
    }
    for (const std::string &strProblem : vecProblems) {
        fprintf(stderr, "pkgtool: %s%s\n", bOnPurpose ? "warning: the device refuses it: " : "",
                Printable(strProblem).c_str());
    }
    if (vecProblems.empty() || bOnPurpose) {
        return EXIT_OK;
    }
    unlink(pszOut);
    return Fail(std::string(pszOut) + " not written: the device would refuse it");
}

// The options that name the device a verdict is for; false when the
// option is none of them, and a usage error in *piUsage for a bad value.
bool TakeDeviceOption(const std::string &strOpt, const char *pszVal, VerdictQuery *pstQuery,
                      int *piUsage)
{
    if (strOpt == "--board") {
        if (!ParseBoard(pszVal, &pstQuery->pstBoard)) {
            *piUsage = Usage(("--board wants a board profile number, not '" +
                              std::string(pszVal) + "'").c_str());
        }
        pstQuery->iBoard = atoi(pszVal);
    } else if (strOpt == "--board-type") {
        pstQuery->pszBoardType = pszVal;
    } else if (strOpt == "--local-version") {
        pstQuery->pszLocalVersion = pszVal;
    } else if (strOpt == "--policy") {
        const int aiPolicies[] = {SIGN_POLICY_OFF, SIGN_POLICY_OPTIONAL, SIGN_POLICY_REQUIRED};
        pstQuery->iPolicy = -1;
        for (int iPolicy : aiPolicies) {
            if (strcmp(pszVal, sign::PolicyName(iPolicy)) == 0) {
                pstQuery->iPolicy = iPolicy;
            }
        }
        if (pstQuery->iPolicy < 0) {
            *piUsage = Usage(("--policy wants off, optional or required, not '" + std::string(pszVal) + "'").c_str());
        }
    } else {
        return false;
    }
    return true;
}

int CmdBuild(int argc, char **argv)
{
    PkgSpec stSpec;
    const char *pszOut = nullptr;
    bool bVersionFields = false;
    std::vector<std::pair<uint32_t, std::string>> vecNames;
    VerdictQuery stQuery;
    bool bAllowRefused = false;

    for (int i = 0; i < argc; ++i) {
        std::string strOpt = argv[i];
        if (IsHelp(argv[i])) {
            return CommandHelp(kBuildUsage);
        }
        if (strOpt == "--allow-refused") {
            bAllowRefused = true;
            continue;
        }
        if (i + 1 >= argc) {
            return Usage(("option " + strOpt + " needs a value, or is unknown").c_str());
        }
        const char *pszVal = argv[++i];
        if (strOpt == "-o") {
            pszOut = pszVal;
        } else if (strOpt == "--inner-version") {
            stSpec.strInnerVersion = pszVal;
            bVersionFields = true;
        } else if (strOpt == "--reserved") {
            stSpec.strReserved = pszVal;
            bVersionFields = true;
        } else if (strOpt == "--pub-version") {
            stSpec.strPubVersion = pszVal;
            bVersionFields = true;
        } else if (strOpt == "--compat") {
            std::string strList = pszVal;
            size_t ulStart = 0;
            for (;;) {
                size_t ulDollar = strList.find('$', ulStart);
                stSpec.vecCompat.push_back(strList.substr(ulStart, ulDollar - ulStart));
                if (ulDollar == std::string::npos) {
                    break;
                }
                ulStart = ulDollar + 1;
            }
        } else if (strOpt == "--image") {
            PkgImage stImage;
            std::string strRest;
            if (!SplitSlot(pszVal, &stImage.ulSlot, &strRest) || strRest.empty()) {
                return Usage(("--image wants SLOT=FILE[@FLASH], not '" + std::string(pszVal) + "'").c_str());
            }
            size_t ulAt = strRest.rfind('@');
            uint32_t ulFlash = 0;
            if (ulAt != std::string::npos && ulAt > 0 &&
                ParseU32(strRest.c_str() + ulAt + 1, &ulFlash)) {
                stImage.ulFlashOffset = ulFlash;
                strRest.resize(ulAt);
            }
            stImage.strFile = strRest;
            stSpec.vecImages.push_back(stImage);
        } else if (strOpt == "--name") {
            uint32_t ulSlot = 0;
            std::string strName;
            if (!SplitSlot(pszVal, &ulSlot, &strName)) {
                return Usage(("--name wants SLOT=NAME, not '" + std::string(pszVal) + "'").c_str());
            }
            vecNames.emplace_back(ulSlot, strName);
        } else if (strOpt == "--crc") {
            stSpec.bCrcText = true;
            stSpec.strCrcText = pszVal;
            bVersionFields = true;
        } else if (strOpt == "--head") {
            stSpec.bRawHead = true;
            stSpec.strRawHead = pszVal;
        } else if (int iUsage = 0; TakeDeviceOption(strOpt, pszVal, &stQuery, &iUsage)) {
            if (iUsage != 0) {
                return iUsage;
            }
        } else if (strOpt == "--count") {
            stSpec.bCount = true;
            if (!ParseU32(pszVal, &stSpec.ulCount)) {
                return Usage(("--count wants a number, not '" + std::string(pszVal) + "'").c_str());
            }
        } else {
            return Usage(("unknown build option " + strOpt).c_str());
        }
    }
    if (pszOut == nullptr) {
        return Usage("build needs -o FILE");
    }
    if (stSpec.bRawHead && bVersionFields) {
        return Usage("--head gives the whole version record: it does not go with "
                     "--inner-version, --reserved, --pub-version or --crc");
    }
    for (const auto &stName : vecNames) {
        PkgImage *pstImage = nullptr;
        for (PkgImage &stImage : stSpec.vecImages) {
            if (stImage.ulSlot == stName.first) {
                pstImage = &stImage;
            }
        }
        if (pstImage == nullptr) {
            return Usage(("--name for slot " + std::to_string(stName.first) +
                          ", which has no --image").c_str());
        }
        pstImage->strName = stName.second;
    }
    std::string strError;
    if (PKG_WritePackage(stSpec, pszOut, &strError) != 0) {
        return Fail(strError);
    }
    return CheckBuiltPackage(pszOut, stQuery,
                             bAllowRefused || stSpec.bCount || stSpec.bCrcText || stSpec.bRawHead);
}


std::string NotPackageText(const PackageVerdict &stVerdict)
{
    return stVerdict.iTableError != 0 ? FileStructError(stVerdict.iTableError)
                                      : stVerdict.strNotPackage;
}

int InspectNotPackage(const char *pszFile, bool bJson, const std::string &strWhy)
{
    if (bJson) {
        printf("{\"file\": ");
        JsonString(stdout, pszFile);
        printf(", \"package\": false, \"error\": ");
        JsonString(stdout, strWhy);
        printf("}\n");
    }
    fprintf(stderr, "pkgtool: %s is not a package: %s\n", pszFile, strWhy.c_str());
    return EXIT_FAIL;
}

const char *VerdictName(int iVerdict)
{
    switch (iVerdict) {
    case SIGN_UNSIGNED:
        return "unsigned";
    case SIGN_VERIFIED:
        return "verified";
    case SIGN_NOT_CHECKED:
        return "not_checked";
    case SIGN_BAD_BLOCK:
        return "bad_block";
    case SIGN_NO_KEYRING:
        return "no_keyring";
    case SIGN_UNKNOWN_KEY:
        return "unknown_key";
    case SIGN_MISMATCH:
        return "mismatch";
    case SIGN_REVOKED:
        return "revoked";
    default:
        return "read_failed";
    }
}

std::string SignatureText(const SignCheck &stSign, const char *pszKeyring)
{
    std::string strKey = std::string("ECDSA P-256/SHA-256, key ") + stSign.szKeyId;
    switch (stSign.iVerdict) {
    case SIGN_UNSIGNED:
        return "none";
    case SIGN_VERIFIED:
        return strKey + ", verifies against " + pszKeyring;
    case SIGN_NOT_CHECKED:
        return strKey + " (not checked: no --keyring)";
    case SIGN_BAD_BLOCK:
        return std::string("BLOCK INVALID: ") + stSign.szWhy;
    case SIGN_NO_KEYRING:
        return strKey + ", KEYRING " + pszKeyring + " UNUSABLE: " + stSign.szWhy;
    case SIGN_UNKNOWN_KEY:
        return strKey + ", KEY NOT IN " + pszKeyring;
    case SIGN_MISMATCH:
        return strKey + ", DOES NOT VERIFY";
    case SIGN_REVOKED:
        return strKey + ", KEY REVOKED beside " + pszKeyring;
    default:
        return "CANNOT BE READ";
    }
}

std::string HeaderText(const SignCheck &stSign)
{
    const char *pszWhere = stSign.iPlace == SIGN_PLACE_TRAILER ? " (in the trailer)" : "";
    switch (stSign.iHeader) {
    case HEADER_OK:
        return std::string("SHA-256, matches") + pszWhere;
    case HEADER_BAD:
        return std::string("DOES NOT MATCH: ") + stSign.szHeaderWhy;
    default:
        return "none";
    }
}

void JsonSignature(const SignCheck &stSign, const char *pszKeyring)
{
    printf("{\"verdict\": \"%s\"", VerdictName(stSign.iVerdict));
    if (stSign.iVerdict != SIGN_UNSIGNED && stSign.iVerdict != SIGN_BAD_BLOCK &&
        stSign.iVerdict != SIGN_READ_FAILED) {
        printf(", \"algorithm\": \"ecdsa-p256-sha256\", \"key_id\": \"%s\", \"offset\": %" PRIu64,
               stSign.szKeyId, stSign.stSig.ullOffset);
    }
    if (stSign.szWhy[0] != '\0') {
        printf(", \"error\": ");
        JsonString(stdout, stSign.szWhy);
    }
    if (pszKeyring != nullptr) {
        printf(", \"keyring\": ");
        JsonString(stdout, pszKeyring);
    }
    printf("}");
}

void JsonProblems(const PackageVerdict &stVerdict)
{
    printf(", \"problems\": [");
    for (size_t i = 0; i < stVerdict.vecProblems.size(); ++i) {
        printf(i == 0 ? "" : ", ");
        JsonString(stdout, stVerdict.vecProblems[i].strText);
    }
    printf("], \"refusals\": [");
    for (size_t i = 0; i < stVerdict.vecProblems.size(); ++i) {
        const Problem &stProblem = stVerdict.vecProblems[i];
        printf("%s{\"check\": \"%s\", \"result\": %d, ", i == 0 ? "" : ", ", stProblem.pszCheck,
               stProblem.iResult);
        if (stProblem.iSlot >= 0) {
            printf("\"slot\": %d, ", stProblem.iSlot);
        }
        printf("\"text\": ");
        JsonString(stdout, stProblem.strText);
        printf("}");
    }
    printf("]");
}

// The device the verdict is for, and what its checks decided and said.
void JsonDevice(const VerdictQuery &stQuery, const PackageVerdict &stVerdict)
{
    printf(", \"pub_version_valid\": %s, \"pub_version_ends_in_t\": %s",
           stVerdict.bPubValid ? "true" : "false", stVerdict.bPubEndsInT ? "true" : "false");
    if (stVerdict.bPubValid) {
        printf(", \"pub_type\": \"%s\", \"pub_value\": \"%s\", \"pub_c\": %d", stVerdict.szPubType,
               stVerdict.szPubValue, stVerdict.iPubC);
    }
    printf(", \"device\": {");
    printf("\"board\": ");
    if (stQuery.pstBoard != nullptr) {
        printf("%d", stQuery.iBoard);
    } else {
        printf("null");
    }
    printf(", \"board_type\": ");
    if (stQuery.pszBoardType != nullptr) {
        JsonString(stdout, stQuery.pszBoardType);
    } else {
        printf("null");
    }
    printf(", \"local_version\": ");
    if (stQuery.pszLocalVersion != nullptr) {
        JsonString(stdout, stQuery.pszLocalVersion);
    } else {
        printf("null");
    }
    printf(", \"admission\": ");
    if (stVerdict.bAdmission) {
        printf("%d", stVerdict.iAdmission);
    } else {
        printf("null");
    }
    printf(", \"says\": ");
    JsonString(stdout, stVerdict.strDeviceSays);
    const int iResult = stVerdict.Result();
    printf(", \"result\": %d, \"meaning\": ", iResult);
    JsonString(stdout, runresult::MeaningText(iResult));
    printf("}, \"refused\": %s", stVerdict.Refused() ? "true" : "false");
}

void PrintDevice(const VerdictQuery &stQuery, const PackageVerdict &stVerdict)
{
    std::string strBoard = "any board";
    if (stQuery.pstBoard != nullptr) {
        strBoard = "board " + std::to_string(stQuery.iBoard) +
                   (stQuery.pstBoard->FlashKind == FLASH_KIND_NOR ? " (NOR)" : " (NAND)");
    }
    if (stQuery.pszBoardType != nullptr) {
        strBoard += std::string(", board type \"") + Printable(stQuery.pszBoardType) + "\"";
    }
    if (stQuery.pszLocalVersion != nullptr) {
        strBoard += std::string(", running \"") + Printable(stQuery.pszLocalVersion) + "\"";
    }
    printf("device:          %s\n", strBoard.c_str());
    if (stVerdict.bAdmission) {
        printf("  admission:     %d (%s%s)\n", stVerdict.iAdmission,
               runresult::MeaningText(stVerdict.iAdmission),
               stVerdict.bAdmissionCompared || stVerdict.iAdmission == -3
                   ? ""
                   : "; versions not compared: no --local-version");
    }
    size_t ulStart = 0;
    const std::string &strSays = stVerdict.strDeviceSays;
    while (ulStart < strSays.size()) {
        size_t ulEnd = strSays.find('\n', ulStart);
        if (ulEnd == std::string::npos) {
            ulEnd = strSays.size();
        }
        printf("  says:          %s\n", Printable(strSays.substr(ulStart, ulEnd - ulStart)).c_str());
        ulStart = ulEnd + 1;
    }
}

int CmdInspect(int argc, char **argv)
{
    const char *pszFile = nullptr;
    bool bJson = false;
    VerdictQuery stQuery;
    for (int i = 0; i < argc; ++i) {
        if (IsHelp(argv[i])) {
            return CommandHelp(kInspectUsage);
        }
        int iUsage = 0;
        if (strcmp(argv[i], "--json") == 0) {
            bJson = true;
        } else if (i + 1 < argc && TakeDeviceOption(argv[i], argv[i + 1], &stQuery, &iUsage)) {
            if (iUsage != 0) {
                return iUsage;
            }
            ++i;
        } else if (strcmp(argv[i], "--keyring") == 0 && i + 1 < argc) {
            stQuery.pszKeyring = argv[++i];
        } else if (argv[i][0] == '-' || pszFile != nullptr) {
            return Usage((std::string("unexpected inspect argument ") + argv[i]).c_str());
        } else {
            pszFile = argv[i];
        }
    }
    if (pszFile == nullptr) {
        return Usage("inspect needs a package file");
    }
    // A keyring directory, as the device's: its keyring file under the name
    // the updater reads, the revocation list and the floor beside it.
    std::string strKeyring;
    struct stat stRing;
    if (stQuery.pszKeyring != nullptr && stat(stQuery.pszKeyring, &stRing) == 0 &&
        S_ISDIR(stRing.st_mode)) {
        const char *pszPath = board::Settings().pszKeyringPath;
        const char *pszName = strrchr(pszPath, '/');
        strKeyring = std::string(stQuery.pszKeyring) + "/" +
                     (pszName != nullptr ? pszName + 1 : pszPath);
        stQuery.pszKeyring = strKeyring.c_str();
    }
    const char *pszKeyring = stQuery.pszKeyring;

    UniqueFd fd(open(pszFile, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return InspectNotPackage(pszFile, bJson, std::string("cannot open: ") + strerror(errno));
    }
    PackageVerdict stVerdict;
    if (!verdict::Judge(fd.get(), stQuery, &stVerdict)) {
        return InspectNotPackage(pszFile, bJson,
                                 NotPackageText(stVerdict));
    }
    const PackageHeader &stHeader = stVerdict.stHeader;
    const VersionRecord &stRecord = stVerdict.stRecord;
    const UniqueFileStruct &stTable = stVerdict.stTable;
    const SignCheck &stSign = stVerdict.stSign;
    const uint32_t ulCount = stVerdict.ulCount;
    const uint32_t uiComputed = stVerdict.uiComputedCrc;
    const bool bCrcOk = stVerdict.bCrcOk;
    const uint64_t ullSize = stVerdict.ullSize;

    std::string strHead = FieldText(stHeader.head, sizeof(stHeader.head));
    const bool bHeadEnds = Terminated(stHeader.head, sizeof(stHeader.head));
    const bool bCompatEnds = Terminated(stHeader.compatlist, sizeof(stHeader.compatlist));
    std::vector<std::string> vecCompat =
        SplitCompat(FieldText(stHeader.compatlist, sizeof(stHeader.compatlist)));
    const bool bOk = !stVerdict.Refused();

    if (bJson) {
        printf("{\"file\": ");
        JsonString(stdout, pszFile);
        printf(", \"package\": true, \"size\": %" PRIu64 ", \"version_record\": ", ullSize);
        JsonString(stdout, strHead);
        printf(", \"version_record_terminated\": %s, \"compat_terminated\": %s",
               bHeadEnds ? "true" : "false", bCompatEnds ? "true" : "false");
        printf(", \"fields\": %u, \"inner_version\": ", stRecord.ulFieldCount);
        JsonString(stdout, stRecord.szInnerVersion);
        printf(", \"reserved\": ");
        JsonString(stdout, stRecord.szReserved);
        printf(", \"pub_version\": ");
        JsonString(stdout, stRecord.szPubVersion);
        printf(", \"crc_sum\": ");
        JsonString(stdout, stRecord.szCrcSum);
        printf(", \"compat\": [");
        for (size_t i = 0; i < vecCompat.size(); ++i) {
            printf(i == 0 ? "" : ", ");
            JsonString(stdout, vecCompat[i]);
        }
        printf("], \"count\": %u", ulCount);
        JsonProblems(stVerdict);
        printf(", \"images\": [");
        bool bFirst = true;
        for (uint32_t s = 0; s < stTable.count(); ++s) {
            const SubImageEntry *pstEntry = package::GetSubImage(stTable, s);
            if (!package::SubImagePresent(pstEntry)) {
                continue;
            }
            printf("%s{\"slot\": %u, \"name\": ", bFirst ? "" : ", ", s);
            bFirst = false;
            JsonString(stdout, FieldText(pstEntry->FileName, sizeof(pstEntry->FileName)));
            printf(", \"length\": %u, \"offset\": %u, \"flash_offset\": %u, \"in_file\": %s, "
                   "\"refused\": %s}",
                   pstEntry->FileLength, pstEntry->FileOffset, pstEntry->FlashOffset,
                   uint64_t{pstEntry->FileOffset} + pstEntry->FileLength <= ullSize ? "true"
                                                                                   : "false",
                   stVerdict.SlotRefused(s) ? "true" : "false");
        }
        printf("], \"expected_crc\": %u, \"computed_crc\": %u, \"crc_ok\": %s, \"signature\": ",
               stRecord.uiCrcSum, uiComputed, bCrcOk ? "true" : "false");
        JsonSignature(stSign, pszKeyring);
        printf(", \"header_digest\": {\"verdict\": \"%s\"",
               stSign.iHeader == HEADER_OK ? "ok" : stSign.iHeader == HEADER_BAD ? "bad" : "absent");
        if (stSign.iHeader == HEADER_BAD) {
            printf(", \"error\": ");
            JsonString(stdout, stSign.szHeaderWhy);
        }
        printf(", \"place\": \"%s\"}", stSign.iPlace == SIGN_PLACE_TRAILER ? "trailer" : "header");
        JsonDevice(stQuery, stVerdict);
        printf(", \"ok\": %s}\n", bOk ? "true" : "false");
    } else {
        printf("package:         %s (%" PRIu64 " bytes)\n", pszFile, ullSize);
        printf("version record:  \"%s\"\n", Printable(strHead).c_str());
        if (!bHeadEnds) {
            printf("  (no NUL in its %zu bytes: the device reads the first %zu)\n",
                   sizeof(stHeader.head), sizeof(stHeader.head) - 1);
        }
        printf("  inner version: \"%s\"\n", Printable(stRecord.szInnerVersion).c_str());
        printf("  reserved:      \"%s\"\n", Printable(stRecord.szReserved).c_str());
        printf("  public:        \"%s\"", Printable(stRecord.szPubVersion).c_str());
        if (stVerdict.bPubEndsInT) {
            printf("  (ends in T: admitted whatever the board runs)\n");
        } else if (stVerdict.bPubValid) {
            printf("  (type %s, value %s, C %d)\n", stVerdict.szPubType, stVerdict.szPubValue,
                   stVerdict.iPubC);
        } else {
            printf("  (INVALID: not a public version)\n");
        }
        if (stRecord.ulFieldCount == HEAD_FIELD_COUNT) {
            printf("  crcSum:        \"%s\"\n", Printable(stRecord.szCrcSum).c_str());
        } else {
            printf("  crcSum:        (missing: %u of 4 fields)\n", stRecord.ulFieldCount);
        }
        printf("compatible:      %zu board type%s\n", vecCompat.size(),
               vecCompat.size() == 1 ? "" : "s");
        for (size_t i = 0; i < vecCompat.size(); ++i) {
            // The device compares the first 19 characters of the first 64
            // names only.
            const char *pszNote = "";
            if (i >= ADMISSION_COMPAT_ENTRIES) {
                pszNote = "  (not looked at by the device: beyond the first 64)";
            } else if (vecCompat[i].size() > ADMISSION_COMPAT_CHARS) {
                pszNote = "  (the device compares the first 19 characters)";
            }
            printf("  %s%s\n", Printable(vecCompat[i]).c_str(), pszNote);
        }
        if (!bCompatEnds) {
            printf("  (no NUL in its %zu bytes: the device reads the first %zu)\n",
                   sizeof(stHeader.compatlist), sizeof(stHeader.compatlist) - 1);
        }
        printf("sub-images:      count %u\n", ulCount);
        printf("  %-4s  %-24s  %10s  %10s  %10s\n", "slot", "name", "length", "offset", "flash");
        uint32_t ulEmpty = 0;
        for (uint32_t s = 0; s < stTable.count(); ++s) {
            const SubImageEntry *pstEntry = package::GetSubImage(stTable, s);
            if (!package::SubImagePresent(pstEntry)) {
                ++ulEmpty;
                continue;
            }
            bool bInside = uint64_t{pstEntry->FileOffset} + pstEntry->FileLength <= ullSize;
            const char *pszMark = "";
            if (!bInside) {
                pszMark = "  OUTSIDE THE FILE";
            } else if (stVerdict.SlotRefused(s)) {
                pszMark = "  REFUSED";
            }
            printf("  %-4u  %-24s  %10u  %10u  0x%08x%s\n", s,
                   Printable(FieldText(pstEntry->FileName, sizeof(pstEntry->FileName))).c_str(),
                   pstEntry->FileLength, pstEntry->FileOffset, pstEntry->FlashOffset, pszMark);
        }
        if (ulEmpty != 0) {
            printf("  (%u empty slot%s)\n", ulEmpty, ulEmpty == 1 ? "" : "s");
        }
        size_t ulProblems = 0;
        for (const Problem &stProblem : stVerdict.vecProblems) {
            // The CRC and the signature have lines of their own.
            if (strcmp(stProblem.pszCheck, "crc") != 0 &&
                strcmp(stProblem.pszCheck, "signature") != 0) {
                printf("refused:         %s\n", Printable(stProblem.strText).c_str());
                ++ulProblems;
            }
        }
        printf("expected CRC:    0x%08x\n", stRecord.uiCrcSum);
        printf("computed CRC:    0x%08x\n", uiComputed);
        PrintDevice(stQuery, stVerdict);
        std::string strResult;
        if (!bCrcOk) {
            strResult = "CRC MISMATCH";
        }
        if (ulProblems != 0) {
            strResult += strResult.empty() ? "" : ", ";
            strResult += std::to_string(ulProblems) +
                         (ulProblems == 1 ? " PROBLEM" : " PROBLEMS") +
                         ": THE DEVICE REFUSES THIS PACKAGE";
        }
        printf("header digest:   %s\n", HeaderText(stSign).c_str());
        printf("signature:       %s\n", SignatureText(stSign, pszKeyring).c_str());
        if (stVerdict.SignatureRefused()) {
            strResult += strResult.empty() ? "" : ", ";
            strResult += "SIGNATURE REFUSED";
        }
        printf("result:          %s\n", bOk ? "ok" : strResult.c_str());
        if (!bOk) {
            printf("device result:   %d (%s)\n", stVerdict.Result(),
                   runresult::MeaningText(stVerdict.Result()));
        }
    }
    return bOk ? EXIT_OK : EXIT_FAIL;
}

int CmdExtract(int argc, char **argv)
{
    const char *pszFile = nullptr;
    const char *pszOut = nullptr;
    bool bSlot = false;
    uint32_t ulSlot = 0;
    for (int i = 0; i < argc; ++i) {
        std::string strArg = argv[i];
        if (IsHelp(argv[i])) {
            return CommandHelp(kExtractUsage);
        }
        if ((strArg == "--slot" || strArg == "-o") && i + 1 < argc) {
            const char *pszVal = argv[++i];
            if (strArg == "-o") {
                pszOut = pszVal;
            } else if (!ParseU32(pszVal, &ulSlot)) {
                return Usage(("--slot wants a number, not '" + std::string(pszVal) + "'").c_str());
            } else {
                bSlot = true;
            }
        } else if (strArg[0] == '-' || pszFile != nullptr) {
            return Usage(("unexpected extract argument " + strArg).c_str());
        } else {
            pszFile = argv[i];
        }
    }
    if (pszFile == nullptr || pszOut == nullptr || !bSlot) {
        return Usage("extract needs FILE, --slot N and -o OUT");
    }
    UniqueFd fd(open(pszFile, O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0) {
        return Fail(std::string("cannot open ") + pszFile + ": " + strerror(errno));
    }
    UniqueFileStruct stTable;
    int iRet = package::ReadFileStructFd(fd.get(), &stTable, nullptr);
    if (iRet != FILESTRUCT_OK) {
        return Fail(std::string(pszFile) + " is not a package: " + FileStructError(iRet));
    }
    fd.reset();
    const SubImageEntry *pstEntry = package::GetSubImage(stTable, ulSlot);
    if (!package::SubImagePresent(pstEntry)) {
        return Fail("slot " + std::to_string(ulSlot) + " of " + pszFile + " is empty");
    }
    if (uint64_t{pstEntry->FileOffset} + pstEntry->FileLength > static_cast<uint64_t>(st.st_size)) {
        return Fail("slot " + std::to_string(ulSlot) + " of " + pszFile +
                    " runs past the end of the file");
    }
    if (UPDATE_UnpackFile(pszFile, pstEntry->FileOffset, pstEntry->FileLength, pszOut) != 0) {
        return Fail(std::string("cannot extract slot ") + std::to_string(ulSlot) + " to " + pszOut);
    }
    return EXIT_OK;
}

int CmdSign(int argc, char **argv)
{
    const char *pszFile = nullptr;
    const char *pszKey = nullptr;
    for (int i = 0; i < argc; ++i) {
        std::string strArg = argv[i];
        if (IsHelp(argv[i])) {
            return CommandHelp(kSignUsage);
        }
        if (strArg == "--key" && i + 1 < argc) {
            pszKey = argv[++i];
        } else if (strArg[0] == '-' || pszFile != nullptr) {
            return Usage(("unexpected sign argument " + strArg).c_str());
        } else {
            pszFile = argv[i];
        }
    }
    if (pszFile == nullptr || pszKey == nullptr) {
        return Usage("sign needs FILE and --key KEY");
    }
    // A signature vouches for the package: one whose CRC the device finds
    // wrong is refused whoever signed it, so it is not signed.
    {
        UniqueFd fd(open(pszFile, O_RDONLY | O_CLOEXEC));
        PackageVerdict stVerdict;
        if (!fd) {
            return Fail(std::string("cannot open ") + pszFile + ": " + strerror(errno));
        }
        if (!verdict::Judge(fd.get(), VerdictQuery{}, &stVerdict)) {
            return Fail(std::string(pszFile) + " is not a package: " +
                        NotPackageText(stVerdict));
        }
        if (!stVerdict.bCrcOk) {
            return Fail(std::string(pszFile) + " not signed: its package CRC " +
                        HexText(stVerdict.uiComputedCrc) + " is not the expected " +
                        HexText(stVerdict.stRecord.uiCrcSum) +
                        " of its crcSum (the device refuses it)");
        }
    }
    std::string strKeyId;
    std::string strError;
    if (PKG_SignPackage(pszFile, pszKey, &strKeyId, &strError) != 0) {
        return Fail(strError);
    }
    printf("signed %s with key %s\n", pszFile, strKeyId.c_str());
    return EXIT_OK;
}

int CmdKeygen(int argc, char **argv)
{
    const char *pszKey = nullptr;
    const char *pszPub = nullptr;
    for (int i = 0; i < argc; ++i) {
        std::string strArg = argv[i];
        if (IsHelp(argv[i])) {
            return CommandHelp(kKeygenUsage);
        }
        if (strArg == "--key" && i + 1 < argc) {
            pszKey = argv[++i];
        } else if (strArg == "--pub" && i + 1 < argc) {
            pszPub = argv[++i];
        } else {
            return Usage(("unexpected keygen argument " + strArg).c_str());
        }
    }
    if (pszKey == nullptr || pszPub == nullptr) {
        return Usage("keygen needs --key KEY and --pub PUB");
    }
    std::string strKeyId;
    std::string strError;
    if (PKG_GenerateKey(pszKey, pszPub, &strKeyId, &strError) != 0) {
        return Fail(strError);
    }
    printf("key %s: private key %s, public key %s\n", strKeyId.c_str(), pszKey, pszPub);
    return EXIT_OK;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        return Usage("no command given");
    }
    std::string strCmd = argv[1];
    if (strCmd == "--help" || strCmd == "-h" || strCmd == "help") {
        fputs(kSynopsis, stdout);
        for (const char *pszText :
             {kBuildUsage, kInspectUsage, kExtractUsage, kSignUsage, kKeygenUsage, kBoardsUsage,
              kNumbers}) {
            fputs("\n", stdout);
            fputs(pszText, stdout);
        }
        return EXIT_OK;
    }
    if (strCmd == "build") {
        return CmdBuild(argc - 2, argv + 2);
    }
    if (strCmd == "inspect") {
        return CmdInspect(argc - 2, argv + 2);
    }
    if (strCmd == "extract") {
        return CmdExtract(argc - 2, argv + 2);
    }
    if (strCmd == "sign") {
        return CmdSign(argc - 2, argv + 2);
    }
    if (strCmd == "keygen") {
        return CmdKeygen(argc - 2, argv + 2);
    }
    if (strCmd == "boards") {
        bool bJson = false;
        for (int i = 2; i < argc; ++i) {
            if (IsHelp(argv[i])) {
                return CommandHelp(kBoardsUsage);
            }
            if (strcmp(argv[i], "--json") != 0) {
                return Usage((std::string("unexpected boards argument ") + argv[i]).c_str());
            }
            bJson = true;
        }
        return PKG_PrintBoards(bJson);
    }
    return Usage(("unknown command " + strCmd).c_str());
}
