#include "oem/oem_bundle.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "base/cmd_runner.h"
#include "base/report.h"
#include "base/shell_command.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "base/work_files.h"
#include "oem/manu_info.h"

namespace {

const OemPaths g_stDefaultPaths = {
    .pszWorkDir = UPDATE_OEM_WORK_DIR,
    .pszOemDir = UPDATE_OEM_DIR,
    .pszNvram = UPDATE_NVRAM_PATH,
};

bool FileExists(const char *pszPath)
{
    return access(pszPath, F_OK) == 0;
}

// "DIR/NAME" (with an empty name: "DIR/") into a path buffer; false when cut.
bool JoinPath(char *pszPath, size_t cap, const char *pszDir, const char *pszName)
{
    return text::Format(pszPath, cap, "%s/%s", pszDir, pszName);
}

// Runs "rm -rf PATH"; whether it went is seen by what comes after.
void RemoveTree(const char *pszPath)
{
    char szCmd[OEM_CMD_SIZE];
    if (ShellCommand(szCmd, sizeof(szCmd)).Text("rm -rf ").Word(pszPath).Ok()) {
        (void)FUNC_SystemCmd(szCmd);
    }
}

// A directory made fresh for this process alone (mode 0700, a name nothing
// else has), removed with all it holds on every way out.
class PrivateDir {
public:
    PrivateDir() = default;
    ~PrivateDir()
    {
        if (m_bMade) {
            RemoveTree(m_szPath);
        }
    }
    PrivateDir(const PrivateDir &) = delete;
    PrivateDir &operator=(const PrivateDir &) = delete;

    bool Make(const char *pszParent)
    {
        m_bMade = JoinPath(m_szPath, sizeof(m_szPath), pszParent, "custom.XXXXXX") &&
                  mkdtemp(m_szPath) != nullptr;
        if (!m_bMade) {
            UPDATE_REPORT_LOG("failed to make a directory in %s, error: %s\n", pszParent,
                              strerror(errno));
        }
        return m_bMade;
    }
    const char *path() const { return m_szPath; }

private:
    char m_szPath[OEM_CMD_SIZE] = {};
    bool m_bMade = false;
};

// Gives a file the name pszTo: whatever stands there, a link or a user's
// directory included, gives way and is never written through. 0 or -1
// (logged).
int MoveInto(const char *pszFrom, const char *pszTo)
{
    if (work_files::MoveInto(pszFrom, pszTo) != 0) {
        UPDATE_REPORT_LOG("failed to move %s to %s, error: %s\n", pszFrom, pszTo, strerror(errno));
        return -1;
    }
    return 0;
}

// Checks the archive, unpacks it in a private directory, checks what came
// out and puts its oem directory in the OEM work directory's place. 0, or
// the result UPDATE_LoadCustomAt returns for it.
// The room the archive may take where it is unpacked: what that file system
// has free (the work directory is RAM on the device, shared with the
// package and every other work file), never more than the archive cap.
uint64_t UnpackRoom(const char *pszDir)
{
    struct statvfs stFs;
    if (statvfs(pszDir, &stFs) != 0) {
        UPDATE_REPORT_LOG("failed to read the free space of %s, error: %s\n", pszDir,
                          strerror(errno));
        return 0;
    }
    uint64_t ullFree = uint64_t{stFs.f_bavail} * stFs.f_frsize;
    return ullFree < ARCHIVE_UNPACKED_MAX ? ullFree : ARCHIVE_UNPACKED_MAX;
}

int UnpackBundle(const char *pszArchive, const OemPaths *pstPaths)
{
    int iRet = oem::CheckCustomArchive(pszArchive, UnpackRoom(pstPaths->pszWorkDir));
    if (iRet != ARCHIVE_OK) {
        return iRet;
    }
    PrivateDir stDir;
    char szCmd[OEM_CMD_SIZE];
    if (!stDir.Make(pstPaths->pszWorkDir) ||
        oem::BuildUnpackCmd(szCmd, sizeof(szCmd), pszArchive, stDir.path()) != 0) {
        return -1;
    }
    UPDATE_REPORT_LOG("%s .\n", szCmd);
    iRet = FUNC_SystemCmd(szCmd);
    if (iRet != 0) {
        return iRet;
    }
    iRet = oem::CheckUnpackedTree(pszArchive, stDir.path(), UPDATE_OEM_MEMBER_DIR);
    if (iRet != ARCHIVE_OK) {
        return iRet;
    }

    // Whatever stood at the OEM directory's name gives way, so that only the
    // archive's files are found there; an archive without an oem directory
    // leaves it empty.
    char szOem[OEM_CMD_SIZE];
    if (!JoinPath(szOem, sizeof(szOem), stDir.path(), UPDATE_OEM_MEMBER_DIR)) {
        return -1;
    }
    RemoveTree(pstPaths->pszOemDir);
    struct stat st;
    if (lstat(szOem, &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (mkdir(pstPaths->pszOemDir, 0755) != 0) {
            UPDATE_REPORT_LOG("failed to make %s, error: %s\n", pstPaths->pszOemDir,
                              strerror(errno));
            return -1;
        }
        return 0;
    }
    return MoveInto(szOem, pstPaths->pszOemDir);
}

// "DIR/NAME" as one word of the command; a path that does not fit fails it.
void JoinedWord(ShellCommand &cmd, const char *pszDir, const char *pszName)
{
    char szPath[OEM_CMD_SIZE];
    if (JoinPath(szPath, sizeof(szPath), pszDir, pszName)) {
        cmd.Word(szPath);
    } else {
        cmd.Fail();
    }
}

} // namespace

int oem::BuildUnpackCmd(char *pszCmd, size_t cap, const char *pszArchive, const char *pszDir)
{
    ShellCommand cmd(pszCmd, cap);
    cmd.Text("unzip -o ").Word(pszArchive).Text(" -d ").Word(pszDir).Text(" </dev/null");
    return cmd.Finish() ? 0 : -1;
}

int oem::BuildLoadToolsCmd(char *pszCmd, size_t cap, const char *pszFile, int iType)
{
    const char *pszType = iType == LOADTOOLS_MANUINFO ? " ManuInfo" : " CfgInfo";
    ShellCommand cmd(pszCmd, cap);
    cmd.Text("loadtools ").Word(pszFile).Text(pszType);
    return cmd.Finish() ? 0 : -1;
}

int oem::BuildPackResCmd(char *pszCmd, size_t cap, const char *pszOemDir,
                         const char *pszWorkDir, const char *pszArchiveName,
                         const char *pszName)
{
    // The command's status is tar's: a shell of its own needs no "cd -"
    // after it, and tar does not run where the cd did not go.
    ShellCommand cmd(pszCmd, cap);
    cmd.Text("cd ").Word(pszOemDir).Text(" && tar zcvf ");
    JoinedWord(cmd, pszWorkDir, pszArchiveName);
    cmd.Text(" ").Word(pszName);
    return cmd.Finish() ? 0 : -1;
}

int oem::BuildFlashToolCmd(char *pszCmd, size_t cap, const char *pszWorkDir,
                           const char *pszName)
{
    ShellCommand cmd(pszCmd, cap);
    cmd.Text("flash_tool w ");
    JoinedWord(cmd, pszWorkDir, pszName);
    return cmd.Finish() ? 0 : -1;
}

int UPDATE_LoadCfgInfo(const char *pszPath)
{
    if (!FileExists(pszPath)) {
        return 0;
    }
    char szCmd[OEM_CMD_SIZE];
    if (oem::BuildLoadToolsCmd(szCmd, sizeof(szCmd), pszPath, LOADTOOLS_CFGINFO) != 0) {
        return -1;
    }
    UPDATE_REPORT_LOG("%s\n", szCmd);
    return FUNC_SystemCmd(szCmd);
}

int UPDATE_LoadManuInfoAt(const char *pszMerged, const char *pszNvram, const char *pszPath)
{
    UPDATE_REPORT_LOG("UPDATE_LoadManuInfo file : %s.\n", pszPath);
    if (!FileExists(pszPath)) {
        return 0;
    }
    if (UPDATE_AdaptManuInfoAt(pszNvram, pszPath, pszMerged) != 0) {
        UPDATE_REPORT_LOG("UPDATE_AdaptManuInfo file failed: %s.\n", pszPath);
        return -1;
    }
    char szCmd[OEM_CMD_SIZE];
    if (oem::BuildLoadToolsCmd(szCmd, sizeof(szCmd), pszMerged, LOADTOOLS_MANUINFO) != 0) {
        return -1;
    }
    UPDATE_REPORT_LOG("%s\n", szCmd);
    return FUNC_SystemCmd(szCmd);
}

int UPDATE_LoadLogoFileAt(const OemPaths *pstPaths, const char *pszName)
{
    char szPath[OEM_CMD_SIZE];
    char szMoved[OEM_CMD_SIZE];
    if (!JoinPath(szPath, sizeof(szPath), pstPaths->pszOemDir, pszName) ||
        !JoinPath(szMoved, sizeof(szMoved), pstPaths->pszWorkDir, pszName)) {
        return -1;
    }
    if (!FileExists(szPath)) {
        return 0;
    }
    // The tool is handed the moved file only: a file that was there before
    // under the logo's name is never written as the logo.
    if (MoveInto(szPath, szMoved) != 0) {
        return -1;
    }
    char szCmd[OEM_CMD_SIZE];
    if (oem::BuildFlashToolCmd(szCmd, sizeof(szCmd), pstPaths->pszWorkDir, pszName) != 0) {
        return -1;
    }
    UPDATE_REPORT_LOG("%s\n", szCmd);
    return FUNC_SystemCmd(szCmd);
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
    // tar would write through a link at the packed file's name, and a file
    // left there by someone else could be written as the resources: it packs
    // into a fresh file of this process's, which then takes the name.
    char szPacked[OEM_CMD_SIZE];
    char szTemp[OEM_CMD_SIZE];
    if (!JoinPath(szPacked, sizeof(szPacked), pstPaths->pszWorkDir, UPDATE_RES_ARCHIVE_NAME) ||
        !text::Format(szTemp, sizeof(szTemp), "%s.XXXXXX", szPacked)) {
        return -1;
    }
    UniqueFd fd(mkostemp(szTemp, O_CLOEXEC));
    if (!fd) {
        UPDATE_REPORT_LOG("failed to make %s, error: %s\n", szTemp, strerror(errno));
        return -1;
    }
    // The mode tar gives a file it makes itself.
    (void)fchmod(fd.get(), 0644);
    // tar writes the file through a descriptor of its own.
    fd.reset();
    char szCmd[OEM_CMD_SIZE];
    if (oem::BuildPackResCmd(szCmd, sizeof(szCmd), pstPaths->pszOemDir, pstPaths->pszWorkDir,
                             szTemp + strlen(pstPaths->pszWorkDir) + 1, pszName) != 0) {
        (void)unlink(szTemp);
        return -1;
    }
    // A failed or cut tar archive is never written to flash as the
    // resources.
    UPDATE_REPORT_LOG("%s\n", szCmd);
    int iTar = FUNC_SystemCmd(szCmd);
    if (iTar != 0) {
        UPDATE_REPORT_LOG("tar of %s failed: %d\n", pszName, iTar);
        (void)unlink(szTemp);
        return iTar;
    }
    if (MoveInto(szTemp, szPacked) != 0) {
        (void)unlink(szTemp);
        return -1;
    }
    if (oem::BuildFlashToolCmd(szCmd, sizeof(szCmd), pstPaths->pszWorkDir,
                               UPDATE_RES_ARCHIVE_NAME) != 0) {
        return -1;
    }
    UPDATE_REPORT_LOG("%s\n", szCmd);
    return FUNC_SystemCmd(szCmd);
}

int UPDATE_LoadCustomAt(const OemPaths *pstPaths, const char *pszArchive)
{
    int iRet = UnpackBundle(pszArchive, pstPaths);
    if (iRet == ARCHIVE_REFUSED) {
        return iRet;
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
        UPDATE_LoadManuInfoAt(szMerged, pstPaths->pszNvram, szPath) != 0) {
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
    return UPDATE_LoadCustomAt(&g_stDefaultPaths, pszArchive);
}
