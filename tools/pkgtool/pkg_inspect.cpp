/*
 * Collects what can be said about one package file and prints it as text or as one JSON object.
 * inspect::Gather comes first: it opens the file, has verdict::Judge examine it, and turns the
 * header and the sub-image table into the strings, flags and image list of an Inspection. When it
 * returns false, the reason is in strNotPackage and PrintNotPackage is the printer to use;
 * otherwise PrintJson or PrintText reads the filled Inspection without touching the package file
 * again. The text form passes the package's names and versions through Printable, while the JSON
 * form hands them to JsonWriter as they stand.
 */
#include "pkg_inspect.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "base/run_result.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "board_key.h"
#include "package/package_format.h"
#include "pkg_json.h"
#include "version/admission.h"

namespace {

// Text of a fixed field as the device reads it: up to its first NUL, and a
// field without one ends at its last byte but one.
std::string FieldText(const char *p, size_t ulCap)
{
    // An 8-byte field with no NUL gives 7 characters. ulCap must be at least 1, since 0 - 1 would
    // wrap to a huge bound.
    return std::string(p, strnlen(p, ulCap - 1));
}

// strnlen returns ulCap itself when it finds no NUL, hence the strict comparison: in an 8-byte
// field, 7 characters and a NUL pass and 8 characters do not.
bool Terminated(const char *p, size_t ulCap)
{
    return strnlen(p, ulCap) < ulCap;
}

// Empty names are kept, so "A$$B" gives "A", "" and "B", and "A$" gives "A" and "". Only an empty
// list is special: it gives no entries, where the loop would give one empty name.
std::vector<std::string> SplitCompat(const std::string &strList)
{
    std::vector<std::string> vec;
    if (strList.empty()) {
        return vec;
    }
    size_t ulStart = 0;
    for (;;) {
        size_t ulDollar = strList.find('$', ulStart);
        // For the last name ulDollar is npos, and npos - ulStart is still far larger than what is
        // left, so substr takes everything to the end of the string.
        vec.push_back(strList.substr(ulStart, ulDollar - ulStart));
        if (ulDollar == std::string::npos) {
            break;
        }
        ulStart = ulDollar + 1;
    }
    return vec;
}

// These words are the "verdict" values of the JSON output, so changing one changes what its
// readers see. The default takes SIGN_READ_FAILED and any value not listed.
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

// The verdicts that name the keyring (verified, no keyring, unknown key, revoked) append
// pszKeyring to a string, so it must not be null for them. The key text is built before the
// switch, so szKeyId must be a terminated string for every verdict, also where it goes unused.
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
    // The place is mentioned only for a digest that matches; the mismatch text gives the reason
    // instead.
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

void JsonSignature(JsonWriter &json, const SignCheck &stSign, const char *pszKeyring)
{
    json.Open().Key("verdict").String(VerdictName(stSign.iVerdict));
    // These three verdicts come without a usable signature block, so the algorithm, key and offset
    // are left out altogether rather than written as null. A reader has to test whether the keys
    // are there.
    if (stSign.iVerdict != SIGN_UNSIGNED && stSign.iVerdict != SIGN_BAD_BLOCK &&
        stSign.iVerdict != SIGN_READ_FAILED) {
        json.Key("algorithm").String("ecdsa-p256-sha256");
        json.Key("key_id").String(stSign.szKeyId);
        json.Key("offset").Unsigned(stSign.stSig.ullOffset);
    }
    if (stSign.szWhy[0] != '\0') {
        json.Key("error").String(stSign.szWhy);
    }
    if (pszKeyring != nullptr) {
        json.Key("keyring").String(pszKeyring);
    }
    json.Close();
}

void JsonHeaderDigest(JsonWriter &json, const SignCheck &stSign)
{
    json.Open().Key("verdict").String(stSign.iHeader == HEADER_OK    ? "ok"
                                      : stSign.iHeader == HEADER_BAD ? "bad"
                                                                     : "absent");
    if (stSign.iHeader == HEADER_BAD) {
        json.Key("error").String(stSign.szHeaderWhy);
    }
    // Written for every verdict: "header" stands for anything but the trailer, so it also appears
    // when the digest is "absent".
    json.Key("place").String(stSign.iPlace == SIGN_PLACE_TRAILER ? "trailer" : "header");
    json.Close();
}

// Writes the same list twice, first as bare texts and then as objects with the check, result and
// slot. Both keep the order of vecProblems, so entry 2 of one array is entry 2 of the other.
void JsonProblems(JsonWriter &json, const PackageVerdict &stVerdict)
{
    json.Key("problems").OpenArray();
    for (const Problem &stProblem : stVerdict.vecProblems) {
        json.String(stProblem.strText);
    }
    json.CloseArray();
    json.Key("refusals").OpenArray();
    for (const Problem &stProblem : stVerdict.vecProblems) {
        json.Open().Key("check").String(stProblem.pszCheck);
        json.Key("result").Int(stProblem.iResult);
        // A negative iSlot means the problem belongs to no single slot, and the key is left out.
        // Slot 0 is a real slot, so the test has to include it.
        if (stProblem.iSlot >= 0) {
            json.Key("slot").Int(stProblem.iSlot);
        }
        json.Key("text").String(stProblem.strText).Close();
    }
    json.CloseArray();
}

// The device the verdict is for, and what its checks decided and said.
void JsonDevice(JsonWriter &json, const VerdictQuery &stQuery, const PackageVerdict &stVerdict)
{
    json.Key("pub_version_valid").Bool(stVerdict.bPubValid);
    json.Key("pub_version_ends_in_t").Bool(stVerdict.bPubEndsInT);
    // The parsed parts of the public version are written only when it is valid; otherwise the keys
    // are missing, and pub_version_valid tells the reader so.
    if (stVerdict.bPubValid) {
        json.Key("pub_type").String(stVerdict.szPubType);
        json.Key("pub_value").String(stVerdict.szPubValue);
        json.Key("pub_c").Int(stVerdict.iPubC);
    }
    json.Key("device").Open().Key("board");
    // The pointer, not iBoard, says whether a board was chosen, since board 0 is a valid key.
    if (stQuery.pstBoard != nullptr) {
        json.Int(stQuery.iBoard);
    } else {
        json.Null();
    }
    json.Key("board_type").StringOrNull(stQuery.pszBoardType);
    json.Key("local_version").StringOrNull(stQuery.pszLocalVersion);
    json.Key("admission");
    // null means that no admission was decided, which keeps it apart from a decision whose number
    // is 0.
    if (stVerdict.bAdmission) {
        json.Int(stVerdict.iAdmission);
    } else {
        json.Null();
    }
    json.Key("says").String(stVerdict.strDeviceSays);
    json.Key("result").Int(stVerdict.Result());
    json.Key("meaning").String(run_result::MeaningText(stVerdict.Result()));
    // Ends the "device" object, so "refused" lands in the enclosing object beside "device".
    json.Close();
    json.Key("refused").Bool(stVerdict.Refused());
}

void PrintDevice(const VerdictQuery &stQuery, const PackageVerdict &stVerdict)
{
    std::string strBoard = "any board";
    if (stQuery.pstBoard != nullptr) {
        strBoard = "board " + std::to_string(stQuery.iBoard) +
                   (stQuery.pstBoard->FlashKind == FLASH_KIND_NOR ? " (NOR)" : " (NAND)");
    }
    // Type and version are added independently of the board, so a query without a board can read:
    // any board, board type "X", running "Y".
    if (stQuery.pszBoardType != nullptr) {
        strBoard += std::string(", board type \"") + inspect::Printable(stQuery.pszBoardType) + "\"";
    }
    if (stQuery.pszLocalVersion != nullptr) {
        strBoard +=
            std::string(", running \"") + inspect::Printable(stQuery.pszLocalVersion) + "\"";
    }
    printf("device:          %s\n", strBoard.c_str());
    if (stVerdict.bAdmission) {
        // The note warns that the result was reached without comparing versions. It is left off
        // when the board itself was refused, because that answer does not rest on the versions.
        printf("  admission:     %d (%s%s)\n", stVerdict.iAdmission,
               run_result::MeaningText(stVerdict.iAdmission),
               stVerdict.bAdmissionCompared || stVerdict.iAdmission == ADMISSION_BOARD_REFUSED
                   ? ""
                   : "; versions not compared: no --local-version");
    }
    size_t ulStart = 0;
    const std::string &strSays = stVerdict.strDeviceSays;
    // Prints one "says" line for each line of the text. "a\nb\n" gives "a" and "b" with no empty
    // line after them, because ulStart then equals the size; without the last newline ulEnd is set
    // to the size and the loop ends just the same. An empty text prints nothing.
    while (ulStart < strSays.size()) {
        size_t ulEnd = strSays.find('\n', ulStart);
        if (ulEnd == std::string::npos) {
            ulEnd = strSays.size();
        }
        printf("  says:          %s\n",
               inspect::Printable(strSays.substr(ulStart, ulEnd - ulStart)).c_str());
        ulStart = ulEnd + 1;
    }
}

// The summary of what the device refuses, after the lines of the checks
// that have none of their own (ulProblems of them).
std::string ResultText(const PackageVerdict &stVerdict, size_t ulProblems)
{
    // The parts that apply are joined by ", ": a wrong CRC with two other problems gives "CRC
    // MISMATCH, 2 PROBLEMS: THE DEVICE REFUSES THIS PACKAGE". ulProblems must leave out the CRC
    // and signature problems, or they would be reported twice.
    std::string strResult;
    if (!stVerdict.bCrcOk) {
        strResult = "CRC MISMATCH";
    }
    if (ulProblems != 0) {
        strResult += strResult.empty() ? "" : ", ";
        strResult += std::to_string(ulProblems) + (ulProblems == 1 ? " PROBLEM" : " PROBLEMS") +
                     ": THE DEVICE REFUSES THIS PACKAGE";
    }
    if (stVerdict.SignatureRefused()) {
        strResult += strResult.empty() ? "" : ", ";
        strResult += "SIGNATURE REFUSED";
    }
    return strResult;
}

// The version record's line and its four fields as the device reads them.
void PrintVersionRecord(const Inspection &stInspection)
{
    const PackageVerdict &stVerdict = stInspection.stVerdict;
    const VersionRecord &stRecord = stVerdict.stRecord;
    printf("version record:  \"%s\"\n", inspect::Printable(stInspection.strHead).c_str());
    // The size less one matches FieldText, which cut strHead at that same length.
    if (!stInspection.bHeadEnds) {
        printf("  (no NUL in its %zu bytes: the device reads the first %zu)\n",
               sizeof(stVerdict.stHeader.head), sizeof(stVerdict.stHeader.head) - 1);
    }
    printf("  inner version: \"%s\"\n", inspect::Printable(stRecord.szInnerVersion).c_str());
    printf("  reserved:      \"%s\"\n", inspect::Printable(stRecord.szReserved).c_str());
    // Leaves the line open on purpose; each of the three branches below has to end it with a
    // newline. The T ending is tested first, so a version that is also valid shows only that note.
    printf("  public:        \"%s\"", inspect::Printable(stRecord.szPubVersion).c_str());
    if (stVerdict.bPubEndsInT) {
        printf("  (ends in T: admitted whatever the board runs)\n");
    } else if (stVerdict.bPubValid) {
        // The parser copies the type bytes from the package as they stand.
        printf("  (type %s, value %s, C %d)\n", inspect::Printable(stVerdict.szPubType).c_str(),
               inspect::Printable(stVerdict.szPubValue).c_str(), stVerdict.iPubC);
    } else {
        printf("  (INVALID: not a public version)\n");
    }
    // Anything but the full count is shown as a missing crcSum together with the number of fields
    // found. The 4 in the text is written out and has to follow HEAD_FIELD_COUNT.
    if (stRecord.ulFieldCount == HEAD_FIELD_COUNT) {
        printf("  crcSum:        \"%s\"\n", inspect::Printable(stRecord.szCrcSum).c_str());
    } else {
        printf("  crcSum:        (missing: %u of 4 fields)\n", stRecord.ulFieldCount);
    }
}

void PrintCompat(const Inspection &stInspection)
{
    const std::vector<std::string> &vecCompat = stInspection.vecCompat;
    printf("compatible:      %zu board type%s\n", vecCompat.size(),
           vecCompat.size() == 1 ? "" : "s");
    for (size_t i = 0; i < vecCompat.size(); ++i) {
        // The device compares the first 19 characters of the first 64
        // names only.
        const char *pszNote = "";
        // The index is tested before the length, because a name past the limit is not compared at
        // all and its length no longer matters. With a limit of 64, index 63 is the last name
        // looked at. The 64 and 19 in the notes are literals and must change with the constants.
        if (i >= ADMISSION_COMPAT_ENTRIES) {
            pszNote = "  (not looked at by the device: beyond the first 64)";
        } else if (vecCompat[i].size() > ADMISSION_COMPAT_CHARS) {
            pszNote = "  (the device compares the first 19 characters)";
        }
        printf("  %s%s\n", inspect::Printable(vecCompat[i]).c_str(), pszNote);
    }
    if (!stInspection.bCompatEnds) {
        const size_t ulCap = sizeof(stInspection.stVerdict.stHeader.compatlist);
        printf("  (no NUL in its %zu bytes: the device reads the first %zu)\n", ulCap,
               ulCap - 1);
    }
}

void PrintImages(const Inspection &stInspection)
{
    // The count comes from the verdict, while the rows below are the slots found present, so the
    // two numbers need not agree.
    printf("sub-images:      count %u\n", stInspection.stVerdict.ulCount);
    printf("  %-4s  %-24s  %10s  %10s  %10s\n", "slot", "name", "length", "offset", "flash");
    for (const InspectImage &stImage : stInspection.vecImages) {
        const char *pszMark = "";
        // An image outside the file gets only that mark, even when its slot is refused as well,
        // since it is the more telling reason.
        if (!stImage.bInFile) {
            pszMark = "  OUTSIDE THE FILE";
        } else if (stImage.bRefused) {
            pszMark = "  REFUSED";
        }
        printf("  %-4u  %-24s  %10u  %10u  0x%08x%s\n", stImage.ulSlot,
               inspect::Printable(stImage.strName).c_str(), stImage.ulLength, stImage.ulOffset,
               stImage.ulFlashOffset, pszMark);
    }
    if (stInspection.ulEmptySlots != 0) {
        printf("  (%u empty slot%s)\n", stInspection.ulEmptySlots,
               stInspection.ulEmptySlots == 1 ? "" : "s");
    }
}

} // namespace

// Escape writes into a buffer that EscapedSize sized from the length of the input.
std::string inspect::Printable(const std::string &strText)
{
    std::string strOut(text::EscapedSize(strText.size()), '\0');
    (void)text::Escape(strOut.data(), strOut.size(), strText.data(), strText.size());
    // The buffer starts filled with NULs and may be longer than the escaped text, so it is cut at
    // the first NUL. Without this the result would carry trailing NULs and its size() would be
    // wrong.
    strOut.resize(strlen(strOut.c_str()));
    return strOut;
}

// Needs a fresh Inspection: the empty slots are added to the count, images are appended, and
// bKeyring is only ever set to true, so a reused one would mix two packages. The copied query
// still holds the caller's pointers, which must stay valid for as long as the Inspection is
// printed.
bool inspect::Gather(const char *pszFile, const VerdictQuery &stQuery, Inspection *pstOut)
{
    pstOut->strFile = pszFile;
    pstOut->stQuery = stQuery;
    // A keyring directory, as the device's: its keyring file under the name
    // the updater reads, the revocation list and the floor beside it.
    if (stQuery.pszKeyring != nullptr) {
        pstOut->bKeyring = true;
        pstOut->strKeyring = stQuery.pszKeyring;
        struct stat stRing;
        // Only an existing directory is extended. A plain file, or a path that stat cannot reach,
        // stays as given and is left for Judge to deal with.
        if (stat(stQuery.pszKeyring, &stRing) == 0 && S_ISDIR(stRing.st_mode)) {
            const char *pszPath = board_key::Settings().pszKeyringPath;
            const char *pszName = strrchr(pszPath, '/');
            // Takes the part after the last slash, or the whole path when there is none. With a
            // device path of "/a/b/ring" and the directory "keys", the keyring becomes
            // "keys/ring".
            pstOut->strKeyring += std::string("/") + (pszName != nullptr ? pszName + 1 : pszPath);
        }
    }
    // Judge gets a copy with the resolved keyring path, while pstOut->stQuery keeps what the
    // caller asked. Keyring() has to be called after strKeyring has its final value.
    VerdictQuery stAsked = stQuery;
    stAsked.pszKeyring = pstOut->Keyring();

    // The descriptor is owned by fd and closed on every return. The printers need only the
    // Inspection, so nothing depends on the file staying open.
    UniqueFd fd(open(pszFile, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        pstOut->strNotPackage = std::string("cannot open: ") + strerror(errno);
        return false;
    }
    PackageVerdict &stVerdict = pstOut->stVerdict;
    // A false result still leaves enough in stVerdict for NotPackageText to explain it, so the
    // verdict is read before returning. bPackage is not set on this path.
    if (!verdict::Judge(fd.get(), stAsked, &stVerdict)) {
        pstOut->strNotPackage = verdict::NotPackageText(stVerdict);
        return false;
    }
    pstOut->bPackage = true;
    const PackageHeader &stHeader = stVerdict.stHeader;
    pstOut->strHead = FieldText(stHeader.head, sizeof(stHeader.head));
    pstOut->bHeadEnds = Terminated(stHeader.head, sizeof(stHeader.head));
    pstOut->bCompatEnds = Terminated(stHeader.compatlist, sizeof(stHeader.compatlist));
    pstOut->vecCompat = SplitCompat(FieldText(stHeader.compatlist, sizeof(stHeader.compatlist)));
    // s is the index in the table and serves both as the slot number shown and for SlotRefused, so
    // empty slots are counted but never renumber the rest: with slots 0 and 2 present and 1 empty,
    // the list holds 0 and 2.
    for (uint32_t s = 0; s < stVerdict.stTable.count(); ++s) {
        const SubImageEntry *pstEntry = package::GetSubImage(stVerdict.stTable, s);
        if (!package::SubImagePresent(pstEntry)) {
            ++pstOut->ulEmptySlots;
            continue;
        }
        // The end of the image is summed in 64 bits: offset 0xfffffff0 with length 0x20 gives
        // 0x100000010, where a 32-bit sum would wrap to 0x10 and seem to fit. An image that ends
        // exactly at the file size counts as inside.
        pstOut->vecImages.push_back(InspectImage{
            .ulSlot = s,
            .strName = FieldText(pstEntry->FileName, sizeof(pstEntry->FileName)),
            .ulLength = pstEntry->FileLength,
            .ulOffset = pstEntry->FileOffset,
            .ulFlashOffset = pstEntry->FlashOffset,
            .bInFile = uint64_t{pstEntry->FileOffset} + pstEntry->FileLength <= stVerdict.ullSize,
            .bRefused = stVerdict.SlotRefused(s),
        });
    }
    return true;
}

void inspect::PrintNotPackage(const Inspection &stInspection, bool bJson)
{
    if (bJson) {
        JsonWriter json(stdout);
        json.Open().Key("file").String(stInspection.strFile);
        json.Key("package").Bool(false);
        json.Key("error").String(stInspection.strNotPackage).Close();
        fputc('\n', stdout);
    }
    // Printed in both modes. It goes to stderr, so with bJson stdout still holds nothing but the
    // JSON object.
    fprintf(stderr, "pkgtool: %s is not a package: %s\n", stInspection.strFile.c_str(),
            stInspection.strNotPackage.c_str());
}

void inspect::PrintJson(const Inspection &stInspection)
{
    const PackageVerdict &stVerdict = stInspection.stVerdict;
    const VersionRecord &stRecord = stVerdict.stRecord;
    JsonWriter json(stdout);
    json.Open().Key("file").String(stInspection.strFile);
    json.Key("package").Bool(true);
    json.Key("size").Unsigned(stVerdict.ullSize);
    json.Key("version_record").String(stInspection.strHead);
    json.Key("version_record_terminated").Bool(stInspection.bHeadEnds);
    json.Key("compat_terminated").Bool(stInspection.bCompatEnds);
    json.Key("fields").Unsigned(stRecord.ulFieldCount);
    json.Key("inner_version").String(stRecord.szInnerVersion);
    json.Key("reserved").String(stRecord.szReserved);
    json.Key("pub_version").String(stRecord.szPubVersion);
    json.Key("crc_sum").String(stRecord.szCrcSum);
    json.Key("compat").OpenArray();
    for (const std::string &strCompat : stInspection.vecCompat) {
        json.String(strCompat);
    }
    json.CloseArray();
    json.Key("count").Unsigned(stVerdict.ulCount);
    // Writes its own keys, "problems" and "refusals", straight into the open object, as JsonDevice
    // does further down.
    JsonProblems(json, stVerdict);
    json.Key("images").OpenArray();
    for (const InspectImage &stImage : stInspection.vecImages) {
        json.Open().Key("slot").Unsigned(stImage.ulSlot);
        json.Key("name").String(stImage.strName);
        json.Key("length").Unsigned(stImage.ulLength);
        json.Key("offset").Unsigned(stImage.ulOffset);
        json.Key("flash_offset").Unsigned(stImage.ulFlashOffset);
        json.Key("in_file").Bool(stImage.bInFile);
        json.Key("refused").Bool(stImage.bRefused).Close();
    }
    json.CloseArray();
    // The number used as the expected CRC, where "crc_sum" above is the text of the same field as
    // it stands in the record.
    json.Key("expected_crc").Unsigned(stRecord.uiCrcSum);
    json.Key("computed_crc").Unsigned(stVerdict.uiComputedCrc);
    json.Key("crc_ok").Bool(stVerdict.bCrcOk);
    // JsonSignature and JsonHeaderDigest each write one object as a value, so the key has to be
    // written immediately before the call.
    json.Key("signature");
    JsonSignature(json, stVerdict.stSign, stInspection.Keyring());
    json.Key("header_digest");
    JsonHeaderDigest(json, stVerdict.stSign);
    JsonDevice(json, stInspection.stQuery, stVerdict);
    json.Key("ok").Bool(stInspection.Ok()).Close();
    fputc('\n', stdout);
}

void inspect::PrintText(const Inspection &stInspection)
{
    const PackageVerdict &stVerdict = stInspection.stVerdict;
    printf("package:         %s (%" PRIu64 " bytes)\n", stInspection.strFile.c_str(),
           stVerdict.ullSize);
    PrintVersionRecord(stInspection);
    PrintCompat(stInspection);
    PrintImages(stInspection);
    // Counts only the problems printed in this loop. ResultText relies on that, as it words the
    // CRC and the signature itself.
    size_t ulProblems = 0;
    for (const Problem &stProblem : stVerdict.vecProblems) {
        // The CRC and the signature have lines of their own.
        if (strcmp(stProblem.pszCheck, "crc") != 0 &&
            strcmp(stProblem.pszCheck, "signature") != 0) {
            printf("refused:         %s\n", Printable(stProblem.strText).c_str());
            ++ulProblems;
        }
    }
    printf("expected CRC:    0x%08x\n", stVerdict.stRecord.uiCrcSum);
    printf("computed CRC:    0x%08x\n", stVerdict.uiComputedCrc);
    PrintDevice(stInspection.stQuery, stVerdict);
    printf("header digest:   %s\n", HeaderText(stVerdict.stSign).c_str());
    printf("signature:       %s\n",
           SignatureText(stVerdict.stSign, stInspection.Keyring()).c_str());
    // Ok() alone decides between "ok" and the summary, and it also controls the device result line
    // below, so the two lines cannot contradict each other.
    printf("result:          %s\n",
           stInspection.Ok() ? "ok" : ResultText(stVerdict, ulProblems).c_str());
    if (!stInspection.Ok()) {
        printf("device result:   %d (%s)\n", stVerdict.Result(),
               run_result::MeaningText(stVerdict.Result()));
    }
}
