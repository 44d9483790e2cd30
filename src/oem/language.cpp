#include "oem/language.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mxml.h>
#include <unistd.h>

#include "base/cmd_runner.h"
#include "base/io.h"
#include "base/report.h"
#include "base/shell_command.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "base/work_files.h"
#include "oem/oem_bundle.h"

namespace {

// Names by language number, as the device's settings know them. DU stands
// twice; number 31 has no name.
const char *const g_apszLanguageNames[LANGUAGE_COUNT] = {
    "ZH", "EN", "ZH_TW", "JA", "KO", "FR", "ES", "RU",  //
    "DE", "FA", "PL",    "ID", "TH", "PT", "AR", "IW",  //
    "IT", "EL", "CS",    "TR", "DA", "NO", "RO", "DU",  //
    "SK", "DU", "HU",    "BUL", "CRO", "LV", "UK", "",  //
};

// The document tree lives only while the two values are read.
using XmlTree = UniqueHandle<PointerCloser<mxml_node_t, mxmlDelete>>;

// Mini-XML tells what is wrong with a document through this callback; its
// own default writes to standard error, past the update log.
void ReportXmlError(const char *pszMessage)
{
    UPDATE_REPORT_LOG("mxml: %s\n", pszMessage);
}

// The supported set: a decimal number that must fit 32 bits. A larger one
// (a negative one wraps to one) would be cut to other languages.
bool ParseSupport(const char *pszText, uint32_t *pulSupport)
{
    errno = 0;
    unsigned long long ullValue = strtoull(pszText, nullptr, 10);
    if (errno == ERANGE || ullValue > UINT32_MAX) {
        return false;
    }
    *pulSupport = static_cast<uint32_t>(ullValue);
    return true;
}

} // namespace

const char *oem::LanguageName(unsigned uLanguage)
{
    return uLanguage < LANGUAGE_COUNT ? g_apszLanguageNames[uLanguage] : nullptr;
}

int UPDATE_GetXmlLanguageAt(const char *pszXmlPath, uint32_t *pulSupport, uint8_t *pucDefault)
{
    if (access(pszXmlPath, F_OK) != 0) {
        UPDATE_REPORT("%s inexistence\n", pszXmlPath);
        return -1;
    }
    mxml_node_t *pstRoot = nullptr;
    {
        UniqueFile fp(fopen(pszXmlPath, "re"));
        if (!fp) {
            UPDATE_REPORT("Failed to open file(%s)\n", pszXmlPath);
            return -1;
        }
        // No load callback: element content is read as plain text.
        mxmlSetErrorCallback(ReportXmlError);
        pstRoot = mxmlLoadFile(nullptr, fp.get(), MXML_NO_CALLBACK);
        if (pstRoot == nullptr) {
            UPDATE_REPORT("XmlNode is NULL.\n");
            return -1;
        }
    }
    XmlTree stTree(pstRoot);

    uint32_t ulSupport = 0;
    mxml_node_t *pstCustom =
        mxmlFindElement(stTree.get(), stTree.get(), "ACustomCfg", nullptr, nullptr, MXML_DESCEND);
    if (pstCustom == nullptr) {
        UPDATE_REPORT("A custom node is NULL.\n");
    } else {
        const char *pszSupport = mxmlElementGetAttr(pstCustom, "SupportLanguage");
        if (pszSupport != nullptr && !ParseSupport(pszSupport, &ulSupport)) {
            UPDATE_REPORT("Support language(%s) is out of range.\n", pszSupport);
            return -1;
        }
    }

    uint8_t ucDefault = LANGUAGE_NONE;
    mxml_node_t *pstCurrent =
        mxmlFindElement(stTree.get(), stTree.get(), "CurLanguage", nullptr, nullptr, MXML_DESCEND);
    if (pstCurrent == nullptr) {
        UPDATE_REPORT("Current language node is NULL.\n");
    } else {
        const char *pszText = mxmlGetText(pstCurrent, nullptr);
        if (pszText != nullptr) {
            unsigned int uValue = 0;
            if (sscanf(pszText, "%u", &uValue) == 1) {
                ucDefault = static_cast<uint8_t>(uValue & 0xffU);
            } else {
                UPDATE_REPORT("Failed to change current language(%s).\n", pszText);
            }
        }
    }

    if (ulSupport == 0 && ucDefault == LANGUAGE_NONE) {
        UPDATE_REPORT("Default and support language are inexistence.\n");
        return -1;
    }
    if (ulSupport != 0 && ucDefault != LANGUAGE_NONE &&
        (ucDefault >= LANGUAGE_COUNT || ((ulSupport >> ucDefault) & 1U) == 0)) {
        UPDATE_REPORT("Default language(%u) is not in support language(%u).\n",
                      static_cast<unsigned>(ucDefault), static_cast<unsigned>(ulSupport));
        return -1;
    }
    *pulSupport = ulSupport;
    *pucDefault = ucDefault;
    return 0;
}

int oem::WriteCfgInfo(FILE *fp, uint32_t ulSupport, uint8_t ucDefault)
{
    char szLine[64];
    bool bOk = fputs("@@\r\n", fp) >= 0;
    bOk = bOk && text::Format(szLine, sizeof(szLine), "E_CONFIG_VER:1.00\r\n") &&
          fputs(szLine, fp) >= 0;
    const char *pszName = oem::LanguageName(ucDefault);
    if (bOk && pszName != nullptr) {
        bOk = text::Format(szLine, sizeof(szLine), "DEFAULT_LANGUAGE:%s\r\n", pszName) &&
              fputs(szLine, fp) >= 0;
    }
    if (bOk && ulSupport != 0) {
        bOk = text::Format(szLine, sizeof(szLine), "SUPPORT_LANGUAGE:%x\r\n",
                           static_cast<unsigned>(ulSupport)) &&
              fputs(szLine, fp) >= 0;
    }
    bOk = bOk && fputs("$$\r\n", fp) >= 0;
    return bOk ? 0 : -1;
}

void UPDATE_AdaptLanguageAt(const char *pszXmlPath, const char *pszCfgPath)
{
    uint32_t ulSupport = 0;
    uint8_t ucDefault = LANGUAGE_NONE;
    if (UPDATE_GetXmlLanguageAt(pszXmlPath, &ulSupport, &ucDefault) != 0) {
        return;
    }
    UPDATE_REPORT("Get xml language default:%u, support:%d.\n", static_cast<unsigned>(ucDefault),
                  static_cast<int>(ulSupport));

    // Never written through what stood at its name (a link to the package,
    // say).
    UniqueFile fp = Fdopen(UniqueFd(work_files::Create(pszCfgPath, WORK_FILE_MODE)), "w");
    if (!fp) {
        UPDATE_REPORT("Failed to open %s.\n", pszCfgPath);
        return;
    }
    // A short file must not reach the device's settings as if it were whole.
    int iWrite = oem::WriteCfgInfo(fp.get(), ulSupport, ucDefault);
    if (fp.Close() != 0) {
        iWrite = -1;
    }
    // Loaded only as this run wrote it: the name is root's file now, which
    // no user can replace or change.
    if (iWrite == 0 && work_files::CheckMadeByRun(pszCfgPath) != 0) {
        iWrite = -1;
    }
    long lRet = iWrite == 0 ? UPDATE_LoadCfgInfo(pszCfgPath) : -1;
    if (lRet != 0) {
        UPDATE_REPORT("Failed to load %s, %ld.\n", pszCfgPath, lRet);
    }

    char szCmd[OEM_CMD_SIZE];
    if (ShellCommand(szCmd, sizeof(szCmd)).Text("rm -f ").Word(pszCfgPath).Ok()) {
        (void)FUNC_SystemCmd(szCmd);
    }
}

void UPDATE_AdaptLanguage(void)
{
    UPDATE_AdaptLanguageAt(UPDATE_DEVCAP_PATH, UPDATE_CFGINFO_PATH);
}
