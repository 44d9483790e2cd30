#include "front/cmdline.h"

#include <climits>
#include <cstring>

#include "base/component.h"
#include "base/report.h"
#include "base/text.h"
#include "fetch/fetch_method.h"
#include "version/identity.h"

// The ftp account the device's own management tools use; set at build time.
#ifndef UPDATE_FTP_USER_DEFAULT
#error "UPDATE_FTP_USER_DEFAULT must come from the build"
#endif
#ifndef UPDATE_FTP_PASSWORD_DEFAULT
#error "UPDATE_FTP_PASSWORD_DEFAULT must come from the build"
#endif

namespace {

// Argument counts (program name included) that the protocol word standing
// first allows. Other first words have no rule.
struct CountRule {
    const char *pszWord;
    int iMin;
    int iMax;
};

const CountRule g_astCountRules[] = {
    {"-tftp", 4, 10},   {"-ftp", 4, 14}, {"-web", 3, INT_MAX}, {"-local", 3, INT_MAX},
    {"-mycloud", 4, 10}, {"-ota", 5, 11}, {"-fix", 3, 3},
};

enum WordAction {
    ACT_INFO,
    ACT_DEBUG,
    ACT_CHECK,
    ACT_REBOOT,
    ACT_WAIT,
    ACT_FORCE,
    ACT_PATH,
    ACT_LOOP,
    ACT_USER,
    ACT_PASSWORD,
    ACT_FIX,
    ACT_FIX_VALUE,
};

struct WordRow {
    const char *pszWord;
    WordAction eAction;
    uint16_t usValue; // the information to print, or the fix value
};

// Looked up in this order; the first row that matches applies. The words of
// the components come from the component table and those of the transfer
// methods from the fetch method table; no word is in two of them.
const WordRow g_astWords[] = {
    {"-version", ACT_INFO, INFO_VERSION},
    {"-ver", ACT_INFO, INFO_VERSION},
    {"-v", ACT_INFO, INFO_VERSION},
    {"-i", ACT_INFO, INFO_INNER_VERSION},
    {"-innerversion", ACT_INFO, INFO_INNER_VERSION},
    {"-d", ACT_DEBUG, 0},
    {"-debug", ACT_DEBUG, 0},
    {"-help", ACT_INFO, INFO_USAGE},
    {"-h", ACT_INFO, INFO_USAGE},
    {"-check", ACT_CHECK, 0},
    {"-c", ACT_CHECK, 0},
    {"-reboot", ACT_REBOOT, 0},
    {"-r", ACT_REBOOT, 0},
    {"-wait", ACT_WAIT, 0},
    {"-w", ACT_WAIT, 0},
    {"-force", ACT_FORCE, 0},
    {"-f", ACT_FORCE, 0},
    {"-path", ACT_PATH, 0},
    {"-P", ACT_PATH, 0},
    {"-loop", ACT_LOOP, 0},
    {"-u", ACT_USER, 0},
    {"-username", ACT_USER, 0},
    {"-p", ACT_PASSWORD, 0},
    {"-password", ACT_PASSWORD, 0},
    {"-fix", ACT_FIX, 0},
    {"0", ACT_FIX_VALUE, 0},
    {"1", ACT_FIX_VALUE, 1},
};

const WordRow *FindWord(const char *pszWord)
{
    for (const WordRow &row : g_astWords) {
        if (strcmp(row.pszWord, pszWord) == 0) {
            return &row;
        }
    }
    return nullptr;
}

void SetDefaults(UpdateRequest *pstRequest)
{
    pstRequest->UpdateType = 0;
    pstRequest->InfoMode = INFO_USAGE;
    pstRequest->TransType = TRANS_TFTP;
    pstRequest->PathFlag = 0;
    pstRequest->CheckFlag = 0;
    pstRequest->RebootFlag = 1;
    pstRequest->DebugFlag = 0;
    text::Copy(pstRequest->UserName, sizeof(pstRequest->UserName), UPDATE_FTP_USER_DEFAULT);
    text::Copy(pstRequest->Password, sizeof(pstRequest->Password),
               UPDATE_FTP_PASSWORD_DEFAULT);
    text::Copy(pstRequest->RemoteAddr, sizeof(pstRequest->RemoteAddr), "");
    text::Copy(pstRequest->FilePath, sizeof(pstRequest->FilePath), "");
}

// The request as a refused command line leaves it: zeroed, then the defaults.
void ResetToDefaults(UpdateRequest *pstRequest)
{
    memset(pstRequest, 0, sizeof(*pstRequest));
    SetDefaults(pstRequest);
}

bool CountFits(int iArgc, char **ppszArgv)
{
    if (iArgc < 2) {
        return true;
    }
    for (const CountRule &rule : g_astCountRules) {
        if (strcmp(rule.pszWord, ppszArgv[1]) == 0) {
            return iArgc >= rule.iMin && iArgc <= rule.iMax;
        }
    }
    return true;
}

// The walk over the command line: the words, the one being read, and whether
// a word so far marked the run as an information or relaunched run, which
// gets no hand-over.
struct Walk {
    int iArgc;
    char **ppszArgv;
    int i;
    bool bMarked;
};

// The next word as the current word's value. A value word standing last gets
// an empty value instead of reading past the vector.
const char *TakeValue(Walk &stWalk)
{
    if (stWalk.i + 1 < stWalk.iArgc) {
        return stWalk.ppszArgv[++stWalk.i];
    }
    return "";
}

// A download address is never cut: a cut one is another address, and the
// run would fetch from there. False, reported, when it does not fit.
bool TakeUrl(Walk &stWalk, UpdateRequest *pstRequest)
{
    if (text::Copy(pstRequest->Url, sizeof(pstRequest->Url), TakeValue(stWalk))) {
        return true;
    }
    UPDATE_REPORT(REPORT_TOO_LONG_FMT, "URL", static_cast<unsigned>(sizeof(pstRequest->Url) - 1));
    return false;
}

// A transfer method's word: the method and its value words. False when a
// value cannot be taken whole.
bool ApplyMethod(const fetch::Method *pstMethod, Walk &stWalk, UpdateRequest *pstRequest)
{
    pstRequest->TransType = pstMethod->usType;
    switch (pstMethod->eValue) {
    case fetch::VALUE_NONE:
        break;
    case fetch::VALUE_SERVER:
        text::Copy(pstRequest->RemoteAddr, sizeof(pstRequest->RemoteAddr), TakeValue(stWalk));
        break;
    case fetch::VALUE_DIR:
        // A local package always reboots, wherever "-wait" stands before it.
        pstRequest->RebootFlag = 1;
        pstRequest->PathFlag = 1;
        text::Copy(pstRequest->FilePath, sizeof(pstRequest->FilePath), TakeValue(stWalk));
        break;
    case fetch::VALUE_URL:
        return TakeUrl(stWalk, pstRequest);
    case fetch::VALUE_URL_PARAM:
        if (!TakeUrl(stWalk, pstRequest)) {
            return false;
        }
        text::Copy(pstRequest->OtaParam, sizeof(pstRequest->OtaParam), TakeValue(stWalk));
        UPDATE_REPORT_LOG("CP OTA URL: %s\n", pstRequest->Url);
        break;
    }
    return true;
}

void ApplyWord(const WordRow *pstRow, Walk &stWalk, UpdateRequest *pstRequest)
{
    switch (pstRow->eAction) {
    case ACT_INFO:
        pstRequest->UpdateType = 0;
        pstRequest->InfoMode = pstRow->usValue;
        stWalk.bMarked = true;
        break;
    case ACT_DEBUG:
        pstRequest->DebugFlag = 1;
        break;
    case ACT_CHECK:
        pstRequest->CheckFlag = 1;
        break;
    case ACT_REBOOT:
        pstRequest->RebootFlag = 1;
        break;
    case ACT_WAIT:
        pstRequest->RebootFlag = 0;
        break;
    case ACT_FORCE:
        pstRequest->ForceFlag = 1;
        break;
    case ACT_PATH:
        pstRequest->PathFlag = 1;
        text::Copy(pstRequest->FilePath, sizeof(pstRequest->FilePath), TakeValue(stWalk));
        break;
    case ACT_LOOP:
        stWalk.bMarked = true;
        break;
    case ACT_USER:
        text::Copy(pstRequest->UserName, sizeof(pstRequest->UserName), TakeValue(stWalk));
        break;
    case ACT_PASSWORD:
        text::Copy(pstRequest->Password, sizeof(pstRequest->Password), TakeValue(stWalk));
        break;
    case ACT_FIX:
        pstRequest->FixFlag = 1;
        break;
    case ACT_FIX_VALUE:
        pstRequest->FixValue = static_cast<int16_t>(pstRow->usValue);
        break;
    }
}

// Keeps a word nobody here knows for the package's updater: 0, or -1 when it
// cannot be handed on, with the request put back to the defaults and the
// unknown words emptied.
int KeepUnknown(const char *pszWord, UpdateRequest *pstRequest, char *pszUnknown)
{
    // The package's updater gets these words back split at blanks: an empty
    // word would vanish and a word with a blank would come back as several
    // words, one of which may select something ("-x all"). Such a word is
    // refused like one that does not fit.
    if (pszWord[0] == '\0' || strchr(pszWord, ' ') != nullptr) {
        UPDATE_REPORT("word \"%s\" cannot be handed to the package's updater\n", pszWord);
    } else if (!text::AppendFormat(pszUnknown, UPDATE_UNKNOWN_SIZE, "%s ", pszWord)) {
        UPDATE_REPORT(REPORT_TOO_LONG_FMT, "unknown words",
                      static_cast<unsigned>(UPDATE_UNKNOWN_SIZE - 1));
    } else {
        return 0;
    }
    ResetToDefaults(pstRequest);
    memset(pszUnknown, 0, UPDATE_UNKNOWN_SIZE);
    return -1;
}

} // namespace

int UPDATE_ParseArgs(int iArgc, char **ppszArgv, UpdateRequest *pstRequest, char *pszUnknown,
                     uint32_t ulSupportMask)
{
    SetDefaults(pstRequest);
    if (ppszArgv == nullptr || iArgc < 0) {
        iArgc = 0;
    }
    if (!CountFits(iArgc, ppszArgv)) {
        return -1;
    }

    Walk stWalk = {iArgc, ppszArgv, 1, false};
    int iRet = 0;
    for (; stWalk.i < iArgc; ++stWalk.i) {
        const char *pszWord = ppszArgv[stWalk.i];
        if (const WordRow *pstRow = FindWord(pszWord)) {
            ApplyWord(pstRow, stWalk, pstRequest);
        } else if (const uint16_t usBits = component::WordBits(pszWord); usBits != 0) {
            pstRequest->UpdateType =
                static_cast<uint16_t>(pstRequest->UpdateType | (ulSupportMask & usBits));
        } else if (const fetch::Method *pstMethod = fetch::FindMethodByWord(pszWord)) {
            if (!ApplyMethod(pstMethod, stWalk, pstRequest)) {
                // Refused as a whole, like a word that cannot be handed on.
                ResetToDefaults(pstRequest);
                memset(pszUnknown, 0, UPDATE_UNKNOWN_SIZE);
                return -1;
            }
        } else if (KeepUnknown(pszWord, pstRequest, pszUnknown) == 0) {
            iRet = -1;
        } else {
            return -1;
        }
    }
    if (!stWalk.bMarked) {
        pstRequest->UpdateType = static_cast<uint16_t>(pstRequest->UpdateType | COMP_HANDOVER);
    }
    return iRet;
}

void UPDATE_PrintUsage(uint32_t ulSupportMask)
{
    // The FILE list ends with the slave images the board supports, each
    // with its component's line.
    static const char *const apszHead[] = {
        "update software of device.\n",
        "Usage: update PROTOCOL [remote ip/local path] FILE [OPTION]\n",
        "Usage: update PROTOCOL [remote ip/local path/url] FILE [OPTION]\n",
        "PROTOCOL:",
        "        -tftp           load remote file with tftp protocol",
        "        -ftp            load remote file with  ftp protocol",
        "        -local          load file from local path",
        "        -mycloud        load file from cloud",
        "        -ota            load file from ota",
        "FILE:",
        "        all             update uImage, program and webctrl of device",
        "        uImage          update uImage  of device",
        "        program         update program of device",
        "        config          update config of device",
        "        u-boot          update u-boot  of device",
        "        activex         update activex and logo of device",
    };
    static const char *const apszTail[] = {
        "OPTION:",
        "        -username ftp username to be used",
        "        -password ftp password to be used",
        "        -reboot   reboot  device after update",
        "        -wait     not reboot device after update",
        "        -force    force update and ignore version",
        "        -path     path of files in tftp or ftp server",
        "        -help     print help",
    };
    UPDATE_REPORT_CONSOLE("Update %s\n", UPDATE_VERSION_TEXT);
    // Each row as puts writes it: its text and one newline more.
    for (const char *pszRow : apszHead) {
        UPDATE_REPORT_CONSOLE("%s\n", pszRow);
    }
    for (const Component &stComp : g_astComponents) {
        if (stComp.bSlave && (ulSupportMask & stComp.eBit) != 0) {
            UPDATE_REPORT_CONSOLE("%s\n", stComp.pszUsage);
        }
    }
    for (const char *pszRow : apszTail) {
        UPDATE_REPORT_CONSOLE("%s\n", pszRow);
    }
}

void UPDATE_ShowVersionAt(const char *pszVersionPath, const char *pszBoardTypePath,
                          const char *pszUbootRevPath, int iMode)
{
    LocalVersion stVersion;
    memset(&stVersion, 0, sizeof(stVersion));
    text::Copy(stVersion.szPubVersion, sizeof(stVersion.szPubVersion), "Unknown");
    text::Copy(stVersion.szInnerVersion, sizeof(stVersion.szInnerVersion), "Unknown");
    char szBoardType[VER_IDENTITY_SIZE];
    char szUbootRev[VER_IDENTITY_SIZE];
    text::Copy(szBoardType, sizeof(szBoardType), "Unknown");
    text::Copy(szUbootRev, sizeof(szUbootRev), "Unknown");

    // A probe that fails leaves "Unknown" (or the empty date and time) in
    // its place, which is what the printout shows.
    (void)identity::ReadVersionFile(pszVersionPath, &stVersion);
    (void)identity::ReadIdentityLine(pszBoardTypePath, szBoardType, sizeof(szBoardType));
    (void)identity::ReadIdentityLine(pszUbootRevPath, szUbootRev, sizeof(szUbootRev));

    if (iMode == INFO_INNER_VERSION) {
        UPDATE_REPORT_CONSOLE("Inerversion: %s\n", stVersion.szInnerVersion);
    } else if (iMode == INFO_VERSION) {
        UPDATE_REPORT_CONSOLE("Current version: %s\n", stVersion.szPubVersion);
        UPDATE_REPORT_CONSOLE("Inerversion: %s\n", stVersion.szInnerVersion);
        UPDATE_REPORT_CONSOLE("Board type: %s\n", szBoardType);
        UPDATE_REPORT_CONSOLE("Uboot version: %s\n", szUbootRev);
        UPDATE_REPORT_CONSOLE("Build date: %s %s\n", stVersion.szBuildDate, stVersion.szBuildTime);
    }
}

void UPDATE_ShowVersion(int iMode)
{
    UPDATE_ShowVersionAt(VER_VERSION_FILE_PATH, VER_BOARD_TYPE_PATH, VER_UBOOT_REV_PATH, iMode);
}

int UPDATE_CheckRemote(const UpdateRequest *pstRequest, uint32_t ulSupportMask)
{
    if (!fetch::FindMethod(pstRequest->TransType)->bNeedsServer) {
        return 0;
    }
    if (pstRequest->RemoteAddr[0] == '\0') {
        UPDATE_PrintUsage(ulSupportMask);
        return -1;
    }
    if (FUNC_CheckIpAddr(pstRequest->RemoteAddr) != 0) {
        UPDATE_REPORT("invalid remote address: %s\n", pstRequest->RemoteAddr);
        return -1;
    }
    return 0;
}

int FUNC_CheckIpAddr(const char *pszAddr)
{
    if (pszAddr == nullptr) {
        return -1;
    }
    int iDots = 0;
    size_t ulGroup = 0;
    for (const char *p = pszAddr; *p != '\0'; ++p) {
        if (*p == '.') {
            if (ulGroup == 0 || ulGroup > 3) {
                UPDATE_REPORT("ip address  error(j)\n");
                return -1;
            }
            ++iDots;
            ulGroup = 0;
        } else if (*p >= '0' && *p <= '9') {
            ++ulGroup;
        } else {
            return -1;
        }
    }
    if (iDots != 3 || ulGroup == 0 || ulGroup > 3) {
        UPDATE_REPORT("ip address  error(i)\n");
        return -1;
    }
    return 0;
}
