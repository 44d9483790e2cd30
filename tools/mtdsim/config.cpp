// The description file: one keyword a line followed by key=value fields.
#include "mtdsim.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace mtdsim {

// Turns the description text into the tables of g_stConfig. LoadConfig reads the text into one
// static buffer, cuts it into lines and passes each to ParseLine, which splits it into fields and
// picks a parser by keyword. The parsers fetch fields through Text and Number, check them, and
// raise the table's counter only at the end, so lookups see finished entries alone. A chip line
// must therefore stand above the mtd, bad and fault lines that name the chip. The first bad line
// is reported with its number and ends the load.
Config g_stConfig;

namespace {

constexpr size_t CONFIG_CAP = 256 * 1024;
// The keyword is not counted: a line may have 17 words, the keyword and 16 fields.
constexpr int MAX_FIELDS = 16;
// Cut up in place while parsing. Keys and values are pointers into it, so whatever must outlive
// the line is copied into g_stConfig.
char g_szText[CONFIG_CAP];

// bUsed is set by Find when a parser asks for the key; ParseLine refuses a line that still has an
// unused field at its end.
struct Field {
    const char *pszKey;
    const char *pszValue;
    bool bUsed;
};

// One object serves the whole load: iLine runs on from line to line for the messages, while the
// fields are filled anew for each line that has words.
struct Line {
    const char *pszFile;
    int iLine;
    Field astFields[MAX_FIELDS];
    int iFields;
};

// The result is false in every case, so that a parser can report and give up in one return
// statement. pszArg may be empty but not null, as its first character decides whether a space is
// printed.
bool Fail(const Line &stLine, const char *pszWhat, const char *pszArg)
{
    Complain("%s:%d: %s%s%s\n", stLine.pszFile, stLine.iLine, pszWhat, pszArg[0] ? " " : "",
             pszArg);
    return false;
}

// Returns the first field of that key. If a key is given twice, the second one is never marked as
// used, and ParseLine then refuses the line as having an unknown field.
Field *Find(Line &stLine, const char *pszKey)
{
    for (int i = 0; i < stLine.iFields; ++i) {
        if (strcmp(stLine.astFields[i].pszKey, pszKey) == 0) {
            stLine.astFields[i].bUsed = true;
            return &stLine.astFields[i];
        }
    }
    return nullptr;
}

// Decimal, or hexadecimal after 0x; nothing else.
bool ParseNumber(const char *pszText, uint64_t *pullOut)
{
    // Base 10 is fixed rather than detected, so a leading zero does not mean octal: 010 is ten.
    int iBase = 10;
    if (pszText[0] == '0' && (pszText[1] == 'x' || pszText[1] == 'X')) {
        iBase = 16;
        pszText += 2;
    }
    // strtoull would accept a sign and wrap a negative number, turning -1 into the largest 64-bit
    // value. The empty case covers a bare 0x as well as a key with nothing after its equals sign.
    if (pszText[0] == '\0' || pszText[0] == '-' || pszText[0] == '+') {
        return false;
    }
    char *pszEnd = nullptr;
    // strtoull reports overflow only through errno, which it does not clear on success, so an old
    // error would look like a new one.
    errno = 0;
    unsigned long long ullValue = strtoull(pszText, &pszEnd, iBase);
    if (errno != 0 || *pszEnd != '\0') {
        return false;
    }
    *pullOut = ullValue;
    return true;
}

// An optional field that is missing leaves pszOut untouched, so the caller's preset is the
// default. One that is present but empty is an error even when optional. ulCap includes the
// terminator: a buffer of 16 takes at most 15 characters.
bool Text(Line &stLine, const char *pszKey, char *pszOut, size_t ulCap, bool bRequired)
{
    Field *pstField = Find(stLine, pszKey);
    if (pstField == nullptr) {
        return bRequired ? Fail(stLine, "missing field", pszKey) : true;
    }
    size_t ulLen = strlen(pstField->pszValue);
    if (ulLen == 0 || ulLen >= ulCap) {
        return Fail(stLine, "empty or too long:", pszKey);
    }
    memcpy(pszOut, pstField->pszValue, ulLen + 1);
    return true;
}

// Follows the rule of Text for missing fields: *pullOut keeps the caller's preset when the field
// is optional.
bool Number(Line &stLine, const char *pszKey, uint64_t *pullOut, bool bRequired)
{
    Field *pstField = Find(stLine, pszKey);
    if (pstField == nullptr) {
        return bRequired ? Fail(stLine, "missing field", pszKey) : true;
    }
    if (!ParseNumber(pstField->pszValue, pullOut)) {
        return Fail(stLine, "not a number:", pszKey);
    }
    return true;
}

int FindChip(const char *pszName)
{
    for (int i = 0; i < g_stConfig.iChips; ++i) {
        if (strcmp(g_stConfig.astChips[i].szName, pszName) == 0) {
            return i;
        }
    }
    return -1;
}

// On success *piChip is a valid index into astChips, which the callers use without a further
// check.
bool ChipField(Line &stLine, int *piChip)
{
    char szName[NAME_CAP];
    if (!Text(stLine, "chip", szName, sizeof(szName), true)) {
        return false;
    }
    *piChip = FindChip(szName);
    return *piChip >= 0 || Fail(stLine, "unknown chip", szName);
}

// Looks through all three tables, since a path may be claimed only once across mtd, nvram and file
// lines. The entry being parsed sits just past its table's count and so is not compared with
// itself.
bool PathTaken(const char *pszPath)
{
    for (int i = 0; i < g_stConfig.iWindows; ++i) {
        if (strcmp(g_stConfig.astWindows[i].szPath, pszPath) == 0) {
            return true;
        }
    }
    for (int i = 0; i < g_stConfig.iNvram; ++i) {
        if (strcmp(g_stConfig.astNvram[i].szPath, pszPath) == 0) {
            return true;
        }
    }
    for (int i = 0; i < g_stConfig.iFiles; ++i) {
        if (strcmp(g_stConfig.astFiles[i].szPath, pszPath) == 0) {
            return true;
        }
    }
    return false;
}

// pszOut must have room for PATH_CAP bytes. The test uses >= because the terminator needs a byte
// too.
bool SideFile(const char *pszBase, const char *pszSuffix, char *pszOut)
{
    size_t ulBase = strlen(pszBase);
    size_t ulSuffix = strlen(pszSuffix);
    if (ulBase + ulSuffix >= PATH_CAP) {
        return false;
    }
    memcpy(pszOut, pszBase, ulBase);
    memcpy(pszOut + ulBase, pszSuffix, ulSuffix + 1);
    return true;
}

bool ParseChip(Line &stLine)
{
    if (g_stConfig.iChips >= MAX_CHIPS) {
        return Fail(stLine, "too many chips", "");
    }
    Chip &stChip = g_stConfig.astChips[g_stConfig.iChips];
    memset(&stChip, 0, sizeof(stChip));
    char szType[16] = "";
    // The presets are the defaults for absent fields. UINT64_MAX marks an oobsize that was not
    // given, since 0 is a valid setting.
    char szBad[16] = "yes";
    uint64_t ullErase = 0;
    uint64_t ullWrite = 0;
    uint64_t ullOob = UINT64_MAX;
    if (!Text(stLine, "name", stChip.szName, sizeof(stChip.szName), true) ||
        !Text(stLine, "file", stChip.szFile, sizeof(stChip.szFile), true) ||
        !Text(stLine, "type", szType, sizeof(szType), true) ||
        !Number(stLine, "size", &stChip.ullSize, true) ||
        !Number(stLine, "erasesize", &ullErase, true) ||
        !Number(stLine, "writesize", &ullWrite, true) ||
        !Number(stLine, "oobsize", &ullOob, false) ||
        !Text(stLine, "badblocks", szBad, sizeof(szBad), false)) {
        return false;
    }
    if (FindChip(stChip.szName) >= 0) {
        return Fail(stLine, "chip named twice:", stChip.szName);
    }
    if (strcmp(szType, "nor") == 0) {
        stChip.bNand = false;
    } else if (strcmp(szType, "nand") == 0) {
        stChip.bNand = true;
    } else {
        return Fail(stLine, "type must be nor or nand, not", szType);
    }
    if (strcmp(szBad, "yes") != 0 && strcmp(szBad, "no") != 0) {
        return Fail(stLine, "badblocks must be yes or no, not", szBad);
    }
    // A NOR chip never gets this flag, even though the badblocks preset is yes.
    stChip.bBadBlockTest = stChip.bNand && strcmp(szBad, "yes") == 0;
    // The zero tests must come before the remainders, which would otherwise divide by zero. As
    // erasesize is a multiple of writesize and has an upper limit, both fit the 32-bit casts
    // below.
    if (ullErase == 0 || ullWrite == 0 || ullErase > 0x40000000 || ullErase % ullWrite != 0 ||
        stChip.ullSize == 0 || stChip.ullSize % ullErase != 0 || stChip.ullSize > 0xffffffffULL) {
        return Fail(stLine, "sizes do not fit: size a multiple of erasesize, erasesize of writesize",
                    "");
    }
    stChip.uiEraseSize = static_cast<uint32_t>(ullErase);
    stChip.uiWriteSize = static_cast<uint32_t>(ullWrite);
    // A NAND chip has 1/32 of its page as spare area unless told otherwise.
    if (ullOob == UINT64_MAX) {
        // A NAND page of 2048 bytes gets 2048 / 32 = 64 spare bytes.
        ullOob = stChip.bNand ? ullWrite / 32 : 0;
    }
    if (ullOob > 4096 || (!stChip.bNand && ullOob != 0)) {
        return Fail(stLine, "oobsize above 4096 or on a NOR chip", "");
    }
    stChip.uiOobSize = static_cast<uint32_t>(ullOob);
    if (!SideFile(stChip.szFile, ".mtdsim-state", stChip.szState)) {
        return Fail(stLine, "chip file path too long", "");
    }
    ++g_stConfig.iChips;
    return true;
}

// The minor number of /dev/mtdN is 2N, as the kernel numbers them.
unsigned int MinorOf(const char *pszPath, int iIndex)
{
    // Walks back over the digits at the end of the path: /dev/mtd12 leaves "12" and gives minor
    // 24. A path with no final digits, or more than four, gets 200 plus its index in the window
    // table; the limit also keeps atoi within range.
    size_t ulLen = strlen(pszPath);
    size_t ulStart = ulLen;
    while (ulStart > 0 && pszPath[ulStart - 1] >= '0' && pszPath[ulStart - 1] <= '9') {
        --ulStart;
    }
    if (ulStart == ulLen || ulLen - ulStart > 4) {
        return 200U + static_cast<unsigned int>(iIndex);
    }
    return 2U * static_cast<unsigned int>(atoi(pszPath + ulStart));
}

bool ParseWindow(Line &stLine)
{
    if (g_stConfig.iWindows >= MAX_WINDOWS) {
        return Fail(stLine, "too many mtd devices", "");
    }
    Window &stWin = g_stConfig.astWindows[g_stConfig.iWindows];
    memset(&stWin, 0, sizeof(stWin));
    // Marks each info value as not given; the info- fields read below replace the mark where the
    // line has them.
    for (uint64_t &ullInfo : stWin.aullInfo) {
        ullInfo = INFO_AS_CHIP;
    }
    if (!Text(stLine, "path", stWin.szPath, sizeof(stWin.szPath), true) ||
        !ChipField(stLine, &stWin.iChip) || !Number(stLine, "offset", &stWin.ullOffset, true) ||
        !Number(stLine, "size", &stWin.ullSize, true) ||
        !Text(stLine, "name", stWin.szName, sizeof(stWin.szName), false) ||
        !Number(stLine, "info-size", &stWin.aullInfo[INFO_SIZE], false) ||
        !Number(stLine, "info-erasesize", &stWin.aullInfo[INFO_ERASESIZE], false) ||
        !Number(stLine, "info-writesize", &stWin.aullInfo[INFO_WRITESIZE], false)) {
        return false;
    }
    for (uint64_t ullInfo : stWin.aullInfo) {
        // The mark has to be let through before the range test, as it stands for a missing field
        // and not for a number.
        if (ullInfo != INFO_AS_CHIP && ullInfo > 0xffffffffULL) {
            return Fail(stLine, "info- values are 32-bit", "");
        }
    }
    if (stWin.szPath[0] != '/') {
        return Fail(stLine, "device path must be absolute:", stWin.szPath);
    }
    if (PathTaken(stWin.szPath)) {
        return Fail(stLine, "path named twice:", stWin.szPath);
    }
    const Chip &stChip = g_stConfig.astChips[stWin.iChip];
    // Comparing the size with what is left after the offset avoids a sum that could wrap, and the
    // offset test before it keeps the subtraction from going below zero. With a chip of 0x1000000
    // and an offset of 0xff0000, 0x10000 is left, so a size of 0x20000 is refused.
    if (stWin.ullSize == 0 || stWin.ullOffset % stChip.uiEraseSize != 0 ||
        stWin.ullSize % stChip.uiEraseSize != 0 || stWin.ullOffset > stChip.ullSize ||
        stWin.ullSize > stChip.ullSize - stWin.ullOffset) {
        return Fail(stLine, "partition not erase-block aligned or not inside its chip", "");
    }
    char szSuffix[32];
    // The index in the name keeps the placeholders of several partitions on one chip file apart.
    snprintf(szSuffix, sizeof(szSuffix), ".mtdsim-dev%d", g_stConfig.iWindows);
    if (!SideFile(stChip.szFile, szSuffix, stWin.szPlaceholder)) {
        return Fail(stLine, "chip file path too long", "");
    }
    stWin.uiMinor = MinorOf(stWin.szPath, g_stConfig.iWindows);
    ++g_stConfig.iWindows;
    return true;
}

bool ParseBad(Line &stLine)
{
    if (g_stConfig.iBad >= MAX_BAD) {
        return Fail(stLine, "too many bad blocks", "");
    }
    Bad &stBad = g_stConfig.astBad[g_stConfig.iBad];
    uint64_t ullOffset = 0;
    if (!ChipField(stLine, &stBad.iChip) || !Number(stLine, "offset", &ullOffset, true)) {
        return false;
    }
    const Chip &stChip = g_stConfig.astChips[stBad.iChip];
    if (ullOffset >= stChip.ullSize) {
        return Fail(stLine, "bad block outside its chip", "");
    }
    // Any offset inside a block names that block: with an erasesize of 0x10000, 0x12345 becomes
    // 0x10000.
    stBad.ullBlock = ullOffset - ullOffset % stChip.uiEraseSize;
    ++g_stConfig.iBad;
    return true;
}

bool ParseFault(Line &stLine)
{
    if (g_stConfig.iFaults >= MAX_FAULTS) {
        return Fail(stLine, "too many faults", "");
    }
    // The entry is not cleared here. Optional fields that the line leaves out are empty or zero
    // because LoadConfig zeroed the whole of g_stConfig.
    Fault &stFault = g_stConfig.astFaults[g_stConfig.iFaults];
    char szKind[32];
    uint64_t ullBit = 0;
    uint64_t ullCount = 0;
    stFault.llCount = -1;
    if (!ChipField(stLine, &stFault.iChip) ||
        !Text(stLine, "kind", szKind, sizeof(szKind), true) ||
        !Number(stLine, "offset", &stFault.ullOffset, true) ||
        !Number(stLine, "bit", &ullBit, false) ||
        !Text(stLine, "file", stFault.szFile, sizeof(stFault.szFile), false) ||
        !Number(stLine, "at", &stFault.ullFileAt, false)) {
        return false;
    }
    // Presence is asked for separately because a count of 0 differs from no count, which leaves
    // llCount at -1.
    if (Find(stLine, "count") != nullptr) {
        if (!Number(stLine, "count", &ullCount, true)) {
            return false;
        }
        stFault.llCount = static_cast<long long>(ullCount & 0x7fffffffULL);
    }
    // Two digits for each byte of aucXor plus the terminator. Text refuses anything longer, so the
    // loop below cannot write past aucXor.
    char szXor[2 * sizeof(stFault.aucXor) + 1] = "";
    if (!Text(stLine, "trigger", stFault.szTrigger, sizeof(stFault.szTrigger), false) ||
        !Text(stLine, "xor", szXor, sizeof(szXor), false)) {
        return false;
    }
    stFault.iXorLen = 0;
    for (const char *p = szXor; p[0] != '\0'; p += 2) {
        unsigned int uiByte = 0;
        // An odd number of digits fails here: "a5f" gives 0xa5, then finds "f" without a partner.
        if (p[1] == '\0' || sscanf(p, "%2x", &uiByte) != 1) {
            return Fail(stLine, "xor takes pairs of hex digits", szXor);
        }
        stFault.aucXor[stFault.iXorLen++] = static_cast<unsigned char>(uiByte);
    }
    // A name's position is the value stored in iKind, so the order must match the FAULT_
    // constants. Entry 0 is reserved for "not found", which is why the search starts at 1.
    static const char *const s_apszKinds[FAULT_KINDS_END] = {
        "",          "write-eio", "short-write", "erase-eio", "flip-read",
        "cut-write", "cut-erase", "flip-write",  "tamper", "tamper-create"};
    stFault.iKind = 0;
    for (int i = 1; i < FAULT_KINDS_END; ++i) {
        if (strcmp(szKind, s_apszKinds[i]) == 0) {
            stFault.iKind = i;
        }
    }
    if (stFault.iKind == 0) {
        return Fail(stLine, "unknown fault kind", szKind);
    }
    const bool bTamper = stFault.iKind == FAULT_TAMPER || stFault.iKind == FAULT_TAMPER_CREATE;
    // Refuses both mismatches: a tamper kind without a file, and any other kind with one. The
    // trigger test below works the same way, so tamper-create needs both a file and a trigger.
    if (bTamper != (stFault.szFile[0] != '\0')) {
        return Fail(stLine, "a tamper fault and only it names a file", "");
    }
    if ((stFault.iKind == FAULT_TAMPER_CREATE) != (stFault.szTrigger[0] != '\0')) {
        return Fail(stLine, "a tamper-create fault and only it names a trigger", "");
    }
    Chip &stChip = g_stConfig.astChips[stFault.iChip];
    if (stFault.ullOffset >= stChip.ullSize || ullBit > 7) {
        return Fail(stLine, "fault outside its chip or bit above 7", "");
    }
    stFault.iBit = static_cast<int>(ullBit);
    // The slot counts within the chip, not the whole table: the third fault of the description
    // gets slot 0 if it is the first on its chip.
    stFault.iSlot = stChip.iFaults++;
    ++g_stConfig.iFaults;
    return true;
}

bool ParseFile(Line &stLine)
{
    if (g_stConfig.iFiles >= MAX_FILES) {
        return Fail(stLine, "too many files", "");
    }
    Redirect &stFile = g_stConfig.astFiles[g_stConfig.iFiles];
    if (!Text(stLine, "path", stFile.szPath, sizeof(stFile.szPath), true) ||
        !Text(stLine, "source", stFile.szSource, sizeof(stFile.szSource), true)) {
        return false;
    }
    if (stFile.szPath[0] != '/' || PathTaken(stFile.szPath)) {
        return Fail(stLine, "path not absolute or named twice:", stFile.szPath);
    }
    ++g_stConfig.iFiles;
    return true;
}

bool ParseNvram(Line &stLine)
{
    if (g_stConfig.iNvram >= MAX_NVRAM) {
        return Fail(stLine, "too many nvram devices", "");
    }
    Nvram &stNvram = g_stConfig.astNvram[g_stConfig.iNvram];
    if (!Text(stLine, "path", stNvram.szPath, sizeof(stNvram.szPath), true) ||
        !Text(stLine, "log", stNvram.szLog, sizeof(stNvram.szLog), true)) {
        return false;
    }
    if (stNvram.szPath[0] != '/' || PathTaken(stNvram.szPath)) {
        return Fail(stLine, "path not absolute or named twice:", stNvram.szPath);
    }
    // The placeholder is named after the log, as an nvram line has no chip file to name it after.
    if (!SideFile(stNvram.szLog, ".mtdsim-dev", stNvram.szPlaceholder)) {
        return Fail(stLine, "log path too long", "");
    }
    ++g_stConfig.iNvram;
    return true;
}

bool ParseLine(Line &stLine, char *pszText)
{
    char *apszWords[MAX_FIELDS + 1];
    int iWords = 0;
    char *pszSave = nullptr;
    // Counting \r as a separator lets files with CRLF line ends parse like others. No value can
    // contain a blank, as there is no quoting.
    for (char *pszWord = strtok_r(pszText, " \t\r", &pszSave); pszWord != nullptr;
         pszWord = strtok_r(nullptr, " \t\r", &pszSave)) {
        // Checked before the store: apszWords has MAX_FIELDS + 1 places, so the 18th word is the
        // first one refused.
        if (iWords > MAX_FIELDS) {
            return Fail(stLine, "too many fields", "");
        }
        apszWords[iWords++] = pszWord;
    }
    if (iWords == 0) {
        return true;
    }
    stLine.iFields = 0;
    for (int i = 1; i < iWords; ++i) {
        // Only the first equals sign splits the word, so a value may contain more of them. A word
        // that starts with one has no key and is refused.
        char *pszEq = strchr(apszWords[i], '=');
        if (pszEq == nullptr || pszEq == apszWords[i]) {
            return Fail(stLine, "not a key=value field:", apszWords[i]);
        }
        *pszEq = '\0';
        stLine.astFields[stLine.iFields++] = Field{apszWords[i], pszEq + 1, false};
    }
    const char *pszKeyword = apszWords[0];
    bool bOk;
    if (strcmp(pszKeyword, "chip") == 0) {
        bOk = ParseChip(stLine);
    } else if (strcmp(pszKeyword, "mtd") == 0) {
        bOk = ParseWindow(stLine);
    } else if (strcmp(pszKeyword, "bad") == 0) {
        bOk = ParseBad(stLine);
    } else if (strcmp(pszKeyword, "fault") == 0) {
        bOk = ParseFault(stLine);
    } else if (strcmp(pszKeyword, "file") == 0) {
        bOk = ParseFile(stLine);
    } else if (strcmp(pszKeyword, "nvram") == 0) {
        bOk = ParseNvram(stLine);
    } else if (strcmp(pszKeyword, "oplog") == 0) {
        // There is one oplog path and no table, so a later oplog line replaces an earlier one.
        bOk = Text(stLine, "path", g_stConfig.szOplog, sizeof(g_stConfig.szOplog), true);
    } else {
        return Fail(stLine, "unknown keyword", pszKeyword);
    }
    if (!bOk) {
        return false;
    }
    // A mistyped key would otherwise be dropped without a word.
    for (int i = 0; i < stLine.iFields; ++i) {
        // This relies on each parser asking for every key it knows before it returns true. A new
        // optional key must be looked up even where its value does not matter, or valid lines will
        // be refused.
        if (!stLine.astFields[i].bUsed) {
            return Fail(stLine, "unknown field", stLine.astFields[i].pszKey);
        }
    }
    return true;
}

} // namespace

// Starts by clearing g_stConfig, so a second call replaces the first result. After false, the
// entries accepted before the failing line are still in the tables, so the result is usable only
// after true. Calls must not overlap, as they share g_stConfig and g_szText.
bool LoadConfig(const char *pszPath)
{
    memset(&g_stConfig, 0, sizeof(g_stConfig));
    int iFd = g_stReal.open(pszPath, O_RDONLY | O_CLOEXEC);
    if (iFd < 0) {
        Complain("cannot open %s: %s\n", pszPath, strerror(errno));
        return false;
    }
    size_t ulLen = 0;
    for (;;) {
        // One byte is held back for the terminator that the string functions below depend on.
        ssize_t lRet = g_stReal.read(iFd, g_szText + ulLen, sizeof(g_szText) - 1 - ulLen);
        if (lRet < 0 && errno == EINTR) {
            continue;
        }
        if (lRet <= 0) {
            break;
        }
        ulLen += static_cast<size_t>(lRet);
        if (ulLen == sizeof(g_szText) - 1) {
            break;
        }
    }
    g_stReal.close(iFd);
    g_szText[ulLen] = '\0';

    Line stLine;
    memset(&stLine, 0, sizeof(stLine));
    stLine.pszFile = pszPath;
    char *pszNext = g_szText;
    while (pszNext != nullptr && *pszNext != '\0') {
        char *pszThis = pszNext;
        char *pszEnd = strchr(pszThis, '\n');
        if (pszEnd != nullptr) {
            *pszEnd = '\0';
            pszNext = pszEnd + 1;
        } else {
            // The last line may lack a newline; the null ends the loop after it has been parsed.
            pszNext = nullptr;
        }
        // Counted before the line is looked at, so blank and comment lines count too and messages
        // match what an editor shows.
        ++stLine.iLine;
        // A # starts a comment anywhere in the line, even inside a value, so no path or name can
        // contain one.
        char *pszHash = strchr(pszThis, '#');
        if (pszHash != nullptr) {
            *pszHash = '\0';
        }
        if (!ParseLine(stLine, pszThis)) {
            return false;
        }
    }
    return true;
}

} // namespace mtdsim
