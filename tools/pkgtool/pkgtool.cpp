// pkgtool: builds, inspects and extracts update packages on the host, with
// the same reader and CRC code the device runs.

#include <cerrno>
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
#include "pkg_boards.h"
#include "pkg_inspect.h"
#include "pkg_verdict.h"
#include "pkg_writer.h"

namespace {

// The codes keep a mistyped command line (2) apart from a command that ran and failed, or a
// package that was refused (1), so that scripts can tell the two.
enum {
    EXIT_OK = 0,
    EXIT_FAIL = 1,
    EXIT_USAGE = 2,
};

// Printed at the top of every help text. A new command or option has to be added here as well as
// to its own usage text and to the parser, since nothing ties the three together.
const char kSynopsis[] =
    "usage: pkgtool build -o FILE [build options]\n"
    "       pkgtool inspect FILE [--json] [--board N] [--board-type TEXT]\n"
    "                       [--local-version TEXT] [--keyring KEYRING] [--policy P]\n"
    "       pkgtool extract FILE --slot N -o OUT\n"
    "       pkgtool sign FILE --key KEY\n"
    "       pkgtool keygen --key KEY --pub PUB\n"
    "       pkgtool boards [--json]\n"
    "       pkgtool [COMMAND] --help\n";

// The limits in this text (128, 32, 1791, 63, 127) are typed out by hand, while the code takes
// them from the package format's constants. When one of those changes, this text has to follow.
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

// The list of refusals and results describes what verdict::Judge reports, in the same order, so a
// change to the checks there belongs here too.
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
    // Help that was asked for goes to standard output and counts as success. A usage error goes
    // through Usage instead, to standard error and with status 2.
    fputs(kSynopsis, stdout);
    fputs("\n", stdout);
    fputs(pszText, stdout);
    fputs("\n", stdout);
    fputs(kNumbers, stdout);
    return 0;
}

// Pads to eight digits, so 255 gives "0x000000ff" and two CRCs in one message line up digit by
// digit.
std::string HexText(uint32_t ulValue)
{
    char sz[16];
    (void)snprintf(sz, sizeof(sz), "0x%08x", ulValue); // 10 characters always fit
    return sz;
}

// The commands ask this only of arguments in option position. A word taken as an option's value is
// not tested, so "-o --help" names a file.
bool IsHelp(const char *pszArg)
{
    return strcmp(pszArg, "--help") == 0 || strcmp(pszArg, "-h") == 0;
}

// Returns the exit status so that a caller can report and leave in one statement, return
// Usage(...). Fail works the same way with status 1.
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
    // strtoull by itself would skip leading spaces and accept a sign, turning "-1" into a huge
    // number. Requiring a digit first rules out both, and the empty string too.
    if (pszText[0] < '0' || pszText[0] > '9') {
        return false;
    }
    // strtoull sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    char *pszEnd = nullptr;
    unsigned long long ull = strtoull(pszText, &pszEnd, 0);
    // The end pointer must reach the NUL, which refuses "12k" and a bare "0x". The last test
    // refuses 4294967296, which fits the 64-bit result but not the 32-bit one. *pulValue is
    // written only on success.
    if (errno != 0 || *pszEnd != '\0' || ull > UINT32_MAX) {
        return false;
    }
    *pulValue = static_cast<uint32_t>(ull);
    return true;
}

// "SLOT=REST"
bool SplitSlot(const char *pszArg, uint32_t *pulSlot, std::string *pstrRest)
{
    // The split is at the first '=', so the rest may contain more of them: "4=a=b.bin" gives slot
    // 4 and "a=b.bin". The rest may also be empty, and each caller decides whether that is
    // acceptable.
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

// A board profile number of this build's table.
bool ParseBoard(const char *pszText, const FlashProfile **ppstBoard)
{
    uint32_t ulKey = 0;
    // Select takes an int, so a number above INT32_MAX is refused before the cast could change its
    // value.
    return ParseU32(pszText, &ulKey) && ulKey <= INT32_MAX &&
           board_profile::Select(static_cast<int>(ulKey), ppstBoard) == 0;
}

// The package just written, read back with the device's checks. A package
// the device would refuse is only kept when an option for packages that are
// wrong on purpose was given, and then with a warning for each refusal.
int CheckBuiltPackage(const char *pszOut, const VerdictQuery &stQuery, bool bOnPurpose)
{
    // Opened afresh by path, after PKG_WritePackage has closed and sealed the file, so the verdict
    // is on the finished bytes and not on what the writer meant to write.
    UniqueFd fd(open(pszOut, O_RDONLY | O_CLOEXEC));
    PackageVerdict stVerdict;
    std::vector<std::string> vecProblems;
    if (!fd) {
        vecProblems.push_back(std::string("cannot read it back: ") + strerror(errno));
    } else if (!verdict::Judge(fd.get(), stQuery, &stVerdict)) {
        vecProblems.push_back(verdict::NotPackageText(stVerdict));
    } else {
        for (const Problem &stProblem : stVerdict.vecProblems) {
            vecProblems.push_back(stProblem.strText);
        }
    }
    for (const std::string &strProblem : vecProblems) {
        fprintf(stderr, "pkgtool: %s%s\n", bOnPurpose ? "warning: the device refuses it: " : "",
                inspect::Printable(strProblem).c_str());
    }
    // With bOnPurpose every problem has been printed as a warning and the exit status is still 0,
    // so a script that builds test packages does not see a failure.
    if (vecProblems.empty() || bOnPurpose) {
        return EXIT_OK;
    }
    // PKG_WritePackage had succeeded, so the file is complete and has to be removed here. Whatever
    // stood at this path before the build is gone as well.
    unlink(pszOut);
    return Fail(std::string(pszOut) + " not written: the device would refuse it");
}

// The options that name the device a verdict is for; false when the
// option is none of them, and a usage error in *piUsage for a bad value.
bool TakeDeviceOption(const std::string &strOpt, const char *pszVal, VerdictQuery *pstQuery,
                      int *piUsage)
{
    // A bad value still returns true, because the option was recognised. The caller must therefore
    // set *piUsage to 0 beforehand and test it after every true, or the usage error would be lost.
    if (strOpt == "--board") {
        if (!ParseBoard(pszVal, &pstQuery->pstBoard)) {
            *piUsage = Usage(("--board wants a board profile number, not '" +
                              std::string(pszVal) + "'").c_str());
        }
        pstQuery->iBoard = atoi(pszVal);
    } else if (strOpt == "--board-type") {
        // Only the pointer is kept, here and for the local version. The commands pass elements of
        // argv, which live as long as the program, so nothing has to be copied.
        pstQuery->pszBoardType = pszVal;
    } else if (strOpt == "--local-version") {
        pstQuery->pszLocalVersion = pszVal;
    } else if (strOpt == "--policy") {
        const int aiPolicies[] = {SIGN_POLICY_OFF, SIGN_POLICY_OPTIONAL, SIGN_POLICY_REQUIRED};
        // -1 marks "no match yet". The names come from package::PolicyName, so the spelling
        // accepted here is the one used elsewhere. The scheme needs every policy constant to be
        // zero or greater.
        pstQuery->iPolicy = -1;
        for (int iPolicy : aiPolicies) {
            if (strcmp(pszVal, package::PolicyName(iPolicy)) == 0) {
                pstQuery->iPolicy = iPolicy;
            }
        }
        if (pstQuery->iPolicy < 0) {
            *piUsage = Usage(("--policy wants off, optional or required, not '" + std::string(pszVal) + "'").c_str());
        }
    } else {
        // --keyring is not among these options: inspect parses it itself, and build refuses it as
        // unknown.
        return false;
    }
    return true;
}

// Collects all options first, then writes the package, then judges it. Checks that involve several
// options wait until the loop has ended, so the options may come in any order.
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
        // Apart from help and --allow-refused, every build option takes a value, so one check
        // serves them all. A last word without a value cannot be told from an unknown option,
        // hence the wording of the message.
        if (i + 1 >= argc) {
            return Usage(("option " + strOpt + " needs a value, or is unknown").c_str());
        }
        const char *pszVal = argv[++i];
        if (strOpt == "-o") {
            pszOut = pszVal;
        } else if (strOpt == "--inner-version") {
            stSpec.strInnerVersion = pszVal;
            // Notes that the option was given, not that its text is non-empty, so that even
            // --inner-version "" conflicts with --head.
            bVersionFields = true;
        } else if (strOpt == "--reserved") {
            stSpec.strReserved = pszVal;
            bVersionFields = true;
        } else if (strOpt == "--pub-version") {
            stSpec.strPubVersion = pszVal;
            bVersionFields = true;
        } else if (strOpt == "--compat") {
            // Splits at each '$' and appends, so "A$B" in one option equals "A" and "B" in two.
            // Empty pieces are kept: "A$" gives "A" and "", which the writer joins back to "A$".
            std::string strList = pszVal;
            size_t ulStart = 0;
            for (;;) {
                size_t ulDollar = strList.find('$', ulStart);
                // When no '$' is left, ulDollar is npos and the count is still huge after the
                // subtraction. substr cuts it at the end of the string, so the last piece is taken
                // whole.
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
            // Kept aside and not applied yet, because the --image of this slot may follow later on
            // the command line.
            vecNames.emplace_back(ulSlot, strName);
        } else if (strOpt == "--crc") {
            stSpec.bCrcText = true;
            stSpec.strCrcText = pszVal;
            bVersionFields = true;
        } else if (strOpt == "--head") {
            stSpec.bRawHead = true;
            // Tried before the remaining options. It returns false for those that do not describe
            // a device, and the chain then goes on to --count and the unknown-option error.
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
    // Applies the names in the order given, so for two --name options on one slot the last one
    // wins. An empty name leaves strName empty, and the writer falls back to the file's base name.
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
    // A replaced CRC, head or count implies that a refusal is wanted, so these three act like
    // --allow-refused. The check still runs, to print what the device would object to.
    return CheckBuiltPackage(pszOut, stQuery,
                             bAllowRefused || stSpec.bCount || stSpec.bCrcText || stSpec.bRawHead);
}


// Prints the whole inspection even when the device would refuse the package. The refusal shows in
// the exit status, and a file that is no package gets a separate, shorter report.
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
            // TakeDeviceOption sees the value but does not advance i, so the step over the value
            // is made here, and only when the option was one of its own.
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
    Inspection stInspection;
    if (!inspect::Gather(pszFile, stQuery, &stInspection)) {
        inspect::PrintNotPackage(stInspection, bJson);
        return EXIT_FAIL;
    }
    if (bJson) {
        inspect::PrintJson(stInspection);
    } else {
        inspect::PrintText(stInspection);
    }
    return stInspection.Ok() ? EXIT_OK : EXIT_FAIL;
}

// Copies one body out of a package by its table entry. The table is read and checked first, and
// the output path is not touched until the slot is known to be filled and to lie inside the file.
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
                // Slot 0 is valid, so the number alone cannot show whether --slot was given.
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
    // The size is taken from the descriptor that the table is read from, for the bounds check
    // further down.
    if (!fd || fstat(fd.get(), &st) != 0) {
        return Fail(std::string("cannot open ") + pszFile + ": " + strerror(errno));
    }
    UniqueFileStruct stTable;
    int iRet = package::ReadFileStructFd(fd.get(), &stTable, nullptr);
    if (iRet != FILESTRUCT_OK) {
        return Fail(std::string(pszFile) + " is not a package: " + verdict::TableErrorText(iRet));
    }
    // The table is in memory by now, and UPDATE_UnpackFile takes the path, so this descriptor is
    // no longer needed.
    fd.reset();
    const SubImageEntry *pstEntry = package::GetSubImage(stTable, ulSlot);
    // The entry has to pass this test before any of its fields is read. A slot number that holds
    // no sub-image ends here with a message.
    if (!package::SubImagePresent(pstEntry)) {
        return Fail("slot " + std::to_string(ulSlot) + " of " + pszFile + " is empty");
    }
    // The sum is made in 64 bits. In 32 bits an offset of 0xFFFFFFFF and a length of 2 would wrap
    // to 1 and pass as being inside the file.
    if (uint64_t{pstEntry->FileOffset} + pstEntry->FileLength > static_cast<uint64_t>(st.st_size)) {
        return Fail("slot " + std::to_string(ulSlot) + " of " + pszFile +
                    " runs past the end of the file");
    }
    if (UPDATE_UnpackFile(pszFile, pstEntry->FileOffset, pstEntry->FileLength, pszOut) != 0) {
        return Fail(std::string("cannot extract slot ") + std::to_string(ulSlot) + " to " + pszOut);
    }
    return EXIT_OK;
}

// Judges the package before signing it, but only two outcomes stop the signing: a file that is no
// package, and a CRC mismatch. Other refusals, such as an empty compatibility list, are not looked
// at here.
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
        // The enclosing block closes this descriptor before PKG_SignPackage gets the path and
        // changes the file.
        UniqueFd fd(open(pszFile, O_RDONLY | O_CLOEXEC));
        PackageVerdict stVerdict;
        if (!fd) {
            return Fail(std::string("cannot open ") + pszFile + ": " + strerror(errno));
        }
        // The default query names no board, board type, version or keyring, so the verdict does
        // not depend on a particular device.
        if (!verdict::Judge(fd.get(), VerdictQuery{}, &stVerdict)) {
            return Fail(std::string(pszFile) + " is not a package: " +
                        verdict::NotPackageText(stVerdict));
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

// Takes no positional argument, so a word that is neither --key nor --pub with a value is an
// error. Both paths are required before any key is made.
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
    // The key id is filled in by PKG_GenerateKey and printed in the same form of message as after
    // signing, so a user can match a signature to its key pair.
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
    // The command must be the first argument: options cannot stand before it. The commands receive
    // argc and argv moved on by two and so count their own arguments from 0.
    std::string strCmd = argv[1];
    if (strCmd == "--help" || strCmd == "-h" || strCmd == "help") {
        fputs(kSynopsis, stdout);
        // Prints every command's text in turn. The text of a new command has to be added to this
        // list, or the general help will not show it.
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
        // Parsed in place with the full argv, so the arguments start at 2 here. --json may be
        // repeated without effect, and anything else except help is a usage error.
        for (int i = 2; i < argc; ++i) {
            if (IsHelp(argv[i])) {
                return CommandHelp(kBoardsUsage);
            }
            if (strcmp(argv[i], "--json") != 0) {
                return Usage((std::string("unexpected boards argument ") + argv[i]).c_str());
            }
            bJson = true;
        }
        // The result becomes the exit status as it is, so PKG_PrintBoards has to return a value
        // that suits one.
        return PKG_PrintBoards(bJson);
    }
    return Usage(("unknown command " + strCmd).c_str());
}
