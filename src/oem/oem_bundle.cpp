#include "oem/oem_bundle.h"

#include <unistd.h>

#include "base/report.h"
#include "base/shell_quote.h"
#include "base/text.h"
#include "flash/cmd_runner.h"
#include "oem/manu_info.h"

namespace {

const OemPaths g_stDefaultPaths = {UPDATE_OEM_WORK_DIR, UPDATE_OEM_DIR, UPDATE_NVRAM_PATH};

bool FileExists(const char *pszPath)
{
    return access(pszPath, F_OK) == 0;
}

// "DIR/NAME" (with an empty name: "DIR/") into a path buffer; false when cut.
bool JoinPath(char *pszPath, size_t cap, const char *pszDir, const char *pszName)
{
    return FUNC_FormatText(pszPath, cap, "%s/%s", pszDir, pszName);
}

// Appends "DIR/NAME" as one quoted word.
bool AppendJoinedQuoted(char *pszCmd, size_t cap, const char *pszDir, const char *pszName)
{
    char szPath[OEM_CMD_SIZE];
    return JoinPath(szPath, sizeof(szPath), pszDir, pszName) &&
           FUNC_AppendShellWord(pszCmd, cap, szPath);
}

// Ends a command build: a cut command is left empty so it can never run.
int Finish(bool bOk, char *pszCmd)
{
    if (!bOk) {
        pszCmd[0] = '\0';
        return -1;
    }
    return 0;
}

} // namespace

const OemPaths *UPDATE_DefaultOemPaths(void)
{
    return &g_stDefaultPaths;
}

int UPDATE_BuildUnpackCmd(char *pszCmd, size_t cap, const char *pszOemDir, const char *pszArchive,
                          const char *pszWorkDir)
{
    bool bOk = FUNC_CopyText(pszCmd, cap, "mkdir -p ") &&
               FUNC_AppendShellWord(pszCmd, cap, pszOemDir) &&
               FUNC_AppendText(pszCmd, cap, ";unzip ") &&
               FUNC_AppendShellWord(pszCmd, cap, pszArchive) &&
               FUNC_AppendText(pszCmd, cap, " -d ") &&
               FUNC_AppendShellWord(pszCmd, cap, pszWorkDir);
    return Finish(bOk, pszCmd);
}

int UPDATE_BuildLoadToolsCmd(char *pszCmd, size_t cap, const char *pszFile, int iType)
{
    const char *pszType = iType == LOADTOOLS_MANUINFO ? " ManuInfo" : " CfgInfo";
    bool bOk = FUNC_CopyText(pszCmd, cap, "loadtools ") &&
               FUNC_AppendShellWord(pszCmd, cap, pszFile) &&
               FUNC_AppendText(pszCmd, cap, pszType);
    return Finish(bOk, pszCmd);
}

int UPDATE_BuildMoveCmd(char *pszCmd, size_t cap, const char *pszOemDir, const char *pszName,
                        const char *pszWorkDir)
{
    bool bOk = FUNC_CopyText(pszCmd, cap, "mv ") &&
               AppendJoinedQuoted(pszCmd, cap, pszOemDir, pszName) &&
               FUNC_AppendText(pszCmd, cap, " ") &&
               AppendJoinedQuoted(pszCmd, cap, pszWorkDir, "");
    return Finish(bOk, pszCmd);
}

int UPDATE_BuildPackResCmd(char *pszCmd, size_t cap, const char *pszOemDir,
                           const char *pszWorkDir, const char *pszArchiveName,
                           const char *pszName)
{
    bool bOk = FUNC_CopyText(pszCmd, cap, "cd ") &&
               FUNC_AppendShellWord(pszCmd, cap, pszOemDir) &&
               FUNC_AppendText(pszCmd, cap, ";tar zcvf ") &&
               AppendJoinedQuoted(pszCmd, cap, pszWorkDir, pszArchiveName) &&
               FUNC_AppendText(pszCmd, cap, " ") &&
               FUNC_AppendShellWord(pszCmd, cap, pszName) &&
               FUNC_AppendText(pszCmd, cap, ";cd -");
    return Finish(bOk, pszCmd);
}

int UPDATE_BuildFlashToolCmd(char *pszCmd, size_t cap, const char *pszWorkDir,
                             const char *pszName)
{
    bool bOk = FUNC_CopyText(pszCmd, cap, "flash_tool w ") &&
               AppendJoinedQuoted(pszCmd, cap, pszWorkDir, pszName);
    return Finish(bOk, pszCmd);
}

int UPDATE_LoadCfgInfo(const char *pszPath)
{
    if (!FileExists(pszPath)) {
        return 0;
    }
    char szCmd[OEM_CMD_SIZE];
    if (UPDATE_BuildLoadToolsCmd(szCmd, sizeof(szCmd), pszPath, LOADTOOLS_CFGINFO) != 0) {
        return -1;
    }
    UPDATE_REPORT_LOG("%s\n", szCmd);
    return FUNC_SystemCmd(szCmd);
}

int UPDATE_LoadManuInfoAt(const char *pszPath, const char *pszMerged, const char *pszNvram)
{
    UPDATE_REPORT_LOG("UPDATE_LoadManuInfo file : %s.\n", pszPath);
    if (!FileExists(pszPath)) {
        return 0;
    }
    if (UPDATE_AdaptManuInfoAt(pszPath, pszMerged, pszNvram) != 0) {
        UPDATE_REPORT_LOG("UPDATE_AdaptManuInfo file failed: %s.\n", pszPath);
        return -1;
    }
    char szCmd[OEM_CMD_SIZE];
    if (UPDATE_BuildLoadToolsCmd(szCmd, sizeof(szCmd), pszMerged, LOADTOOLS_MANUINFO) != 0) {
        return -1;
    }
    UPDATE_REPORT_LOG("%s\n", szCmd);
    return FUNC_SystemCmd(szCmd);
}

int UPDATE_LoadManuInfo(const char *pszPath)
{
    return UPDATE_LoadManuInfoAt(pszPath, UPDATE_MANUINFO_TMP_PATH, UPDATE_NVRAM_PATH);
}

int UPDATE_LoadLogoFileAt(const OemPaths *pstPaths, const char *pszName)
{
    char szPath[OEM_CMD_SIZE];
    if (!JoinPath(szPath, sizeof(szPath), pstPaths->pszOemDir, pszName)) {
        return -1;
    }
    if (!FileExists(szPath)) {
        return 0;
    }
    char szCmd[OEM_CMD_SIZE];
    if (UPDATE_BuildMoveCmd(szCmd, sizeof(szCmd), pstPaths->pszOemDir, pszName,
                            pstPaths->pszWorkDir) != 0) {
        return -1;
    }
    // The tool is handed the moved copy; if the move failed it says so.
    (void)FUNC_SystemCmd(szCmd);
    if (UPDATE_BuildFlashToolCmd(szCmd, sizeof(szCmd), pstPaths->pszWorkDir, pszName) != 0) {
        return -1;
    }
    UPDATE_REPORT_LOG("%s\n", szCmd);
    return FUNC_SystemCmd(szCmd);
}

int UPDATE_LoadLogoFile(const char *pszName)
{
    return UPDATE_LoadLogoFileAt(&g_stDefaultPaths, pszName);
}

int UPDATE_LoadResFileAt(const OemPaths *pstPaths, const char *pszName)
{
    char szPath[OEM_CMD_SIZE];
    if (!JoinPath(szPath, sizeof(szPath), pstPaths->pszOemDir, pszName)) {
        return -1;
    }
    if (!FileExists(szPath)) {
        return 0;
    }
    char szCmd[OEM_CMD_SIZE];
    if (UPDATE_BuildPackResCmd(szCmd, sizeof(szCmd), pstPaths->pszOemDir, pstPaths->pszWorkDir,
                               UPDATE_RES_ARCHIVE_NAME, pszName) != 0) {
        return -1;
    }
    (void)FUNC_SystemCmd(szCmd);
    if (UPDATE_BuildFlashToolCmd(szCmd, sizeof(szCmd), pstPaths->pszWorkDir,
                                 UPDATE_RES_ARCHIVE_NAME) != 0) {
        return -1;
    }
    UPDATE_REPORT_LOG("%s\n", szCmd);
    return FUNC_SystemCmd(szCmd);
}

int UPDATE_LoadResFile(const char *pszName)
{
    return UPDATE_LoadResFileAt(&g_stDefaultPaths, pszName);
}

int UPDATE_LoadCustomAt(const char *pszArchive, const OemPaths *pstPaths)
{
    char szCmd[OEM_CMD_SIZE];
    int iRet = -1;
    if (UPDATE_BuildUnpackCmd(szCmd, sizeof(szCmd), pstPaths->pszOemDir, pszArchive,
                              pstPaths->pszWorkDir) == 0) {
        UPDATE_REPORT_LOG("%s .\n", szCmd);
        iRet = FUNC_SystemCmd(szCmd);
    }
    if (iRet != 0) {
        UPDATE_REPORT_LOG("tar file %s failed.\n", pszArchive);
        return iRet;
    }

    // Each resource is optional and independent: a failure is noted and the
    // next one is still tried.
    char szPath[OEM_CMD_SIZE];
    char szMerged[OEM_CMD_SIZE];
    if (!JoinPath(szPath, sizeof(szPath), pstPaths->pszOemDir, UPDATE_MANUINFO_NAME) ||
        !JoinPath(szMerged, sizeof(szMerged), pstPaths->pszOemDir, UPDATE_MANUINFO_TMP_NAME) ||
        UPDATE_LoadManuInfoAt(szPath, szMerged, pstPaths->pszNvram) != 0) {
        UPDATE_REPORT_LOG("UPDATE_LoadManuInfo failed.\n");
    }
    if (!JoinPath(szPath, sizeof(szPath), pstPaths->pszOemDir, UPDATE_CFGINFO_NAME) ||
        UPDATE_LoadCfgInfo(szPath) != 0) {
        UPDATE_REPORT_LOG("UPDATE_LoadCfgInfo failed.\n");
    }
    if (UPDATE_LoadLogoFileAt(pstPaths, UPDATE_BOOTLOGO_NAME) != 0) {
        UPDATE_REPORT_LOG("UPDATE_LoadLogoFile %s failed.\n", UPDATE_BOOTLOGO_NAME);
    }
    if (UPDATE_LoadResFileAt(pstPaths, UPDATE_RES_NAME) != 0) {
        UPDATE_REPORT_LOG("UPDATE_LoadLogoFile %s failed.\n", UPDATE_RES_NAME);
    }
    return 0;
}

int UPDATE_LoadCustom(const char *pszArchive)
{
    return UPDATE_LoadCustomAt(pszArchive, &g_stDefaultPaths);
}
