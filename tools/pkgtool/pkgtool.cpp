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

#include "base/io.h"
#include "base/unique_fd.h"
#include "package/package_format.h"
#include "package/sub_image.h"
#include "package/package_sign.h"
#include "pkg_sign.h"
#include "flash/board_profile.h"
#include "install/install.h"
#include "package/table_check.h"
#include "version/admission.h"
#include "pkg_writer.h"

namespace {

enum {
    EXIT_OK = 0,
    EXIT_FAIL = 1,
    EXIT_USAGE = 2,
};

const char kSynopsis[] =
    "usage: pkgtool build -o FILE [build options]\n"
    "       pkgtool inspect FILE [--json] [--board N] [--keyring KEYRING]\n"
    "       pkgtool extract FILE --slot N -o OUT\n"
    "       pkgtool sign FILE --key KEY\n"
    "       pkgtool keygen --key KEY --pub PUB\n"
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
    "  --image SLOT=FILE[@FLASH] the sub-image of table slot SLOT (0 to 255) is the\n"
    "                            content of FILE; FLASH is its flash offset (default\n"
    "                            0). The offset starts at the last '@' that is\n"
    "                            followed by a number, so a file whose name ends in\n"
    "                            '@' and digits is given as FILE@0. Example:\n"
    "                            --image 4=prog.bin@0x1200000\n"
    "  --name SLOT=NAME          the FileName of a slot (default: FILE's base name,\n"
    "                            at most 127 characters)\n"
    "  --board N                 refuse images that do not fit the partitions of\n"
    "                            board profile N, as the device would\n"
    "  Packages that are wrong on purpose (for tests):\n"
    "  --crc TEXT                write TEXT as crcSum instead of the package CRC\n"
    "  --head TEXT               write TEXT as the whole version record (instead of\n"
    "                            the three version options and --crc)\n"
    "  --count N                 write N as the sub-image count\n"
    "  The table has highest slot + 1 entries; unused slots are all zero. Zeros\n"
    "  follow up to offset 4096, then the bodies in slot order. crcSum is the\n"
    "  CRC-32/MPEG-2 of every byte from offset 4096 on, written as the signed\n"
    "  decimal of its 32-bit pattern (a CRC of 2^31 or more is negative). A\n"
    "  sub-image that would end at or beyond 2^31 bytes is refused, and so is a\n"
    "  package the device would refuse, unless an option for packages that are\n"
    "  wrong on purpose asked for it (then it is written with a warning).\n";

const char kInspectUsage[] =
    "inspect: shows the version record, the compatibility list, the sub-image\n"
    "  table, the expected and computed CRC, each read as the device reads it,\n"
    "  and the signature.\n"
    "  --json                    one JSON object on standard output instead\n"
    "  --board N                 also check every image against the partitions of\n"
    "                            board profile N, as the device does before it\n"
    "                            erases anything\n"
    "  --keyring KEYRING         check the signature against the public keys in\n"
    "                            KEYRING (PEM), as the updater does\n"
    "  Exit status 1 when the CRCs differ, the file is not a package, or it has a\n"
    "  fault for which the device refuses it (each is listed): a table larger\n"
    "  than the file, an entry that starts inside the first 4096 bytes, ends past\n"
    "  the end of the file, beyond 32 bits or at 2^31, (with --board) an image\n"
    "  outside its partition, a damaged signature block or (with --keyring) a\n"
    "  signature that does not verify.\n";

const char kSignUsage[] =
    "sign: adds a signature block to FILE, or replaces the one it has: ECDSA\n"
    "  P-256 over the SHA-256 digest of every byte of FILE except the block,\n"
    "  which lies right after the sub-image table. Refused when the table leaves\n"
    "  no room for the 120-byte block before offset 4096. Sign after the last\n"
    "  change to the package.\n"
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

// Text shown between quotes: control bytes escaped so that a name cannot
// move the terminal's cursor.
std::string Printable(const std::string &strText)
{
    std::string strOut;
    for (unsigned char c : strText) {
        if (c < 0x20 || c == 0x7f) {
            char sz[8];
            snprintf(sz, sizeof(sz), "\\x%02x", c);
            strOut += sz;
        } else {
            strOut += static_cast<char>(c);
        }
    }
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

// The faults of the table, as the device reports them.
struct InspectProblems {
    std::vector<std::string> vecText;
    std::set<uint32_t> setSlots;
};

void CollectProblem(const TableFault *pstFault, void *pvCtx)
{
    auto *pstProblems = static_cast<InspectProblems *>(pvCtx);
    char szText[512];
    (void)package::FormatTableFault(pstFault, szText, sizeof(szText));
    pstProblems->vecText.push_back(szText);
    if (pstFault->iKind != TABLE_FAULT_COUNT) {
        pstProblems->setSlots.insert(pstFault->ulSlot);
    }
}

void CollectWriteFault(const char *pszText, void *pvCtx)
{
    static_cast<InspectProblems *>(pvCtx)->vecText.push_back(pszText);
}

// Every component a board can be asked to install, slave images included.
constexpr uint32_t kEveryComponent = 0xfffu & ~static_cast<uint32_t>(COMP_HANDOVER);

// What the device refuses in a package, with the device's own checks: the
// table against the file and, for a board, every image against the
// partition of its component.
void FindProblems(const UniqueFileStruct &stTable, uint32_t ulCount, uint64_t ullSize,
                  const FlashProfile *pstBoard, InspectProblems *pstProblems)
{
    (void)package::CheckFileStruct(stTable, ulCount, ullSize, CollectProblem, pstProblems);
    if (pstBoard != nullptr) {
        uint32_t ulInstalls = 0;
        (void)install::CheckPassWrites(pstBoard, stTable, kEveryComponent, CollectWriteFault,
                                       pstProblems, &ulInstalls);
    }
}

// A board profile number of this build's table.
bool ParseBoard(const char *pszText, const FlashProfile **ppstBoard)
{
    uint32_t ulKey = 0;
    FlashProfile *pstProfile = nullptr;
    if (!ParseU32(pszText, &ulKey) || ulKey > INT32_MAX ||
        profile::Select(static_cast<int>(ulKey), &pstProfile) != 0) {
        return false;
    }
    *ppstBoard = pstProfile;
    return true;
}

// The package just written, read back with the device's checks. A package
// the device would refuse is only kept when an option for packages that are
// wrong on purpose was given.
int CheckBuiltPackage(const char *pszOut, const FlashProfile *pstBoard, bool bOnPurpose)
{
    UniqueFd fd(open(pszOut, O_RDONLY | O_CLOEXEC));
    struct stat st;
    UniqueFileStruct stTable;
    uint32_t ulCount = 0;
    InspectProblems stProblems;
    if (!fd || fstat(fd.get(), &st) != 0) {
        stProblems.vecText.push_back(std::string("cannot read it back: ") + strerror(errno));
    } else if (package::ReadFileStructFd(fd.get(), &stTable, &ulCount) != FILESTRUCT_OK) {
        stProblems.vecText.push_back("its sub-image table cannot be read");
    } else {
        FindProblems(stTable, ulCount, static_cast<uint64_t>(st.st_size), pstBoard, &stProblems);
    }
    for (const std::string &strProblem : stProblems.vecText) {
        fprintf(stderr, "pkgtool: %s%s\n", bOnPurpose ? "warning: the device refuses it: " : "",
                Printable(strProblem).c_str());
    }
    if (stProblems.vecText.empty() || bOnPurpose) {
        return EXIT_OK;
    }
    unlink(pszOut);
    return Fail(std::string(pszOut) + " not written: the device would refuse it");
}

int CmdBuild(int argc, char **argv)
{
    PkgSpec stSpec;
    const char *pszOut = nullptr;
    bool bVersionFields = false;
    std::vector<std::pair<uint32_t, std::string>> vecNames;
    const FlashProfile *pstBoard = nullptr;

    for (int i = 0; i < argc; ++i) {
        std::string strOpt = argv[i];
        if (IsHelp(argv[i])) {
            return CommandHelp(kBuildUsage);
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
        } else if (strOpt == "--board") {
            if (!ParseBoard(pszVal, &pstBoard)) {
                return Usage(("--board wants a board profile number, not '" + std::string(pszVal) +
                              "'").c_str());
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
    return CheckBuiltPackage(pszOut, pstBoard, stSpec.bCount || stSpec.bCrcText || stSpec.bRawHead);
}

const char *FileStructError(int iRet)
{
    switch (iRet) {
    case FILESTRUCT_SEEK_FAILED:
        return "cannot seek to the sub-image count";
    case FILESTRUCT_NO_COUNT:
        return "no sub-image count (0, or the file ends before it)";
    case FILESTRUCT_ALLOC_FAILED:
        return "the sub-image count is too large";
    default:
        return "cannot read the sub-image table";
    }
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

int CmdInspect(int argc, char **argv)
{
    const char *pszFile = nullptr;
    const char *pszKeyring = nullptr;
    bool bJson = false;
    const FlashProfile *pstBoard = nullptr;
    for (int i = 0; i < argc; ++i) {
        if (IsHelp(argv[i])) {
            return CommandHelp(kInspectUsage);
        }
        if (strcmp(argv[i], "--json") == 0) {
            bJson = true;
        } else if (strcmp(argv[i], "--board") == 0 && i + 1 < argc) {
            if (!ParseBoard(argv[++i], &pstBoard)) {
                return Usage((std::string("--board wants a board profile number, not '") +
                              argv[i] + "'").c_str());
            }
        } else if (strcmp(argv[i], "--keyring") == 0 && i + 1 < argc) {
            pszKeyring = argv[++i];
        } else if (argv[i][0] == '-' || pszFile != nullptr) {
            return Usage((std::string("unexpected inspect argument ") + argv[i]).c_str());
        } else {
            pszFile = argv[i];
        }
    }
    if (pszFile == nullptr) {
        return Usage("inspect needs a package file");
    }

    UniqueFd fd(open(pszFile, O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0) {
        return InspectNotPackage(pszFile, bJson, std::string("cannot open: ") + strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return InspectNotPackage(pszFile, bJson, "not a regular file");
    }
    PackageHeader stHeader;
    memset(&stHeader, 0, sizeof(stHeader));
    if (io::PreadFull(fd.get(), &stHeader, PACKAGE_COUNT_OFFSET, 0) < 0) {
        return InspectNotPackage(pszFile, bJson, std::string("cannot read: ") + strerror(errno));
    }
    UniqueFileStruct stTable;
    uint32_t ulCount = 0;
    int iRet = package::ReadFileStructFd(fd.get(), &stTable, &ulCount);
    if (iRet != FILESTRUCT_OK) {
        return InspectNotPackage(pszFile, bJson, FileStructError(iRet));
    }
    // The CRC and the signature's digest come from one read, as on the device.
    SignCheck stSign;
    sign::CheckSignatureFd(fd.get(), pszKeyring, true, &stSign);
    if (stSign.iCrcDone == 0) {
        return InspectNotPackage(pszFile, bJson, "cannot read the body for the CRC");
    }
    const uint32_t uiComputed = stSign.uiCrc;

    std::string strHead = FieldText(stHeader.head, sizeof(stHeader.head));
    const bool bHeadEnds = Terminated(stHeader.head, sizeof(stHeader.head));
    const bool bCompatEnds = Terminated(stHeader.compatlist, sizeof(stHeader.compatlist));
    std::vector<std::string> vecCompat =
        SplitCompat(FieldText(stHeader.compatlist, sizeof(stHeader.compatlist)));
    VersionRecord stRecord;
    package::ParseVersionRecord(stHeader.head, sizeof(stHeader.head), &stRecord);
    bool bCrcOk = stRecord.uiCrcSum == uiComputed;
    auto ullSize = static_cast<uint64_t>(st.st_size);
    // The device's own check of the table: what it would refuse is flagged
    // here in its words.
    InspectProblems stProblems;
    FindProblems(stTable, ulCount, ullSize, pstBoard, &stProblems);
    const bool bSignOk = stSign.iVerdict == SIGN_UNSIGNED || stSign.iVerdict == SIGN_VERIFIED ||
                         stSign.iVerdict == SIGN_NOT_CHECKED;
    bool bOk = bCrcOk && stProblems.vecText.empty() && bSignOk && stSign.iHeader != HEADER_BAD;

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
        printf("], \"count\": %u, \"problems\": [", ulCount);
        for (size_t i = 0; i < stProblems.vecText.size(); ++i) {
            printf(i == 0 ? "" : ", ");
            JsonString(stdout, stProblems.vecText[i]);
        }
        printf("], \"images\": [");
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
                   stProblems.setSlots.count(s) != 0 ? "true" : "false");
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
        printf("  public:        \"%s\"\n", Printable(stRecord.szPubVersion).c_str());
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
            } else if (stProblems.setSlots.count(s) != 0) {
                pszMark = "  REFUSED";
            }
            printf("  %-4u  %-24s  %10u  %10u  0x%08x%s\n", s,
                   Printable(FieldText(pstEntry->FileName, sizeof(pstEntry->FileName))).c_str(),
                   pstEntry->FileLength, pstEntry->FileOffset, pstEntry->FlashOffset, pszMark);
        }
        if (ulEmpty != 0) {
            printf("  (%u empty slot%s)\n", ulEmpty, ulEmpty == 1 ? "" : "s");
        }
        for (const std::string &strProblem : stProblems.vecText) {
            printf("refused:         %s\n", Printable(strProblem).c_str());
        }
        printf("expected CRC:    0x%08x\n", stRecord.uiCrcSum);
        printf("computed CRC:    0x%08x\n", uiComputed);
        std::string strResult;
        if (!bCrcOk) {
            strResult = "CRC MISMATCH";
        }
        size_t ulProblems = stProblems.vecText.size();
        if (ulProblems != 0) {
            strResult += strResult.empty() ? "" : ", ";
            strResult += std::to_string(ulProblems) +
                         (ulProblems == 1 ? " PROBLEM" : " PROBLEMS") +
                         ": THE DEVICE REFUSES THIS PACKAGE";
        }
        printf("header digest:   %s\n", HeaderText(stSign).c_str());
        if (stSign.iHeader == HEADER_BAD) {
            strResult += strResult.empty() ? "" : ", ";
            strResult += "HEADER REFUSED";
        }
        printf("signature:       %s\n", SignatureText(stSign, pszKeyring).c_str());
        if (!bSignOk) {
            strResult += strResult.empty() ? "" : ", ";
            strResult += "SIGNATURE REFUSED";
        }
        printf("result:          %s\n", bOk ? "ok" : strResult.c_str());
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
             {kBuildUsage, kInspectUsage, kExtractUsage, kSignUsage, kKeygenUsage, kNumbers}) {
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
    return Usage(("unknown command " + strCmd).c_str());
}
