#include "fetch/fetch_method.h"

#include <cstring>

#include "fetch/web_fetch.h"

namespace fetch {
namespace {

enum { TFTP_BLOCK_SIZE = 8192 };

// The package's commands make the directory first and append the tool's
// error output to the update log; their words are quoted only where they
// need it. The single image's commands are the tool alone, with every
// outside word quoted; the image's place, which this program chose, stands as
// written.

void TftpPackageCmd(ShellCommand &cmd, const FetchPaths *pstPaths, const CmdWords *pstWords)
{
    cmd.Text("mkdir -p ").Word(pstPaths->pszTmpDir);
    cmd.Text("; tftp -g -r ").Word(pstWords->pszRemote);
    cmd.Text(" -l ").Word(pstWords->pszLocal);
    cmd.Text(" ").Word(pstWords->pstRequest->RemoteAddr);
    cmd.Format(" -b %d 2>> ", TFTP_BLOCK_SIZE).Word(pstPaths->pszLogFile);
}

void FtpPackageCmd(ShellCommand &cmd, const FetchPaths *pstPaths, const CmdWords *pstWords)
{
    cmd.Text("mkdir -p ").Word(pstPaths->pszTmpDir);
    cmd.Text("; ftpget -u ").Word(pstWords->pstRequest->UserName);
    cmd.Text(" -p ");
    if (pstWords->pszPassword != nullptr) {
        cmd.Word(pstWords->pszPassword);
    } else {
        cmd.Text(UPDATE_PASSWORD_MASK);
    }
    cmd.Text(" ").Word(pstWords->pstRequest->RemoteAddr);
    cmd.Text(" ").Word(pstWords->pszLocal);
    cmd.Text(" ").Word(pstWords->pszRemote);
    cmd.Text(" 2>> ").Word(pstPaths->pszLogFile);
}

void TftpImageCmd(ShellCommand &cmd, const CmdWords *pstWords)
{
    cmd.Text("tftp -g -r ").Quoted(pstWords->pszRemote);
    cmd.Text(" -l ").Word(pstWords->pszLocal);
    cmd.Text(" ").Quoted(pstWords->pstRequest->RemoteAddr);
    cmd.Format(" -b %d", TFTP_BLOCK_SIZE);
}

void FtpImageCmd(ShellCommand &cmd, const CmdWords *pstWords)
{
    cmd.Text("ftpget -u ").Quoted(pstWords->pstRequest->UserName);
    cmd.Text(" -p ").Quoted(pstWords->pszPassword);
    cmd.Text(" ").Quoted(pstWords->pstRequest->RemoteAddr);
    cmd.Text(" ").Word(pstWords->pszLocal);
    cmd.Text(" ").Quoted(pstWords->pszRemote);
}

int HttpDownload(const FetchPaths *pstPaths, const UpdateRequest *pstRequest)
{
    return UPDATE_FetchHttpIn(pstPaths->pstStatus, pstRequest->Url);
}

int OtaDownload(const FetchPaths *pstPaths, const UpdateRequest *pstRequest)
{
    return UPDATE_FetchOtaIn(pstPaths->pstStatus, pstRequest->Url, pstRequest->OtaParam);
}

const Method g_astMethods[] = {
    {.pszWord = "-tftp",
     .eValue = VALUE_SERVER,
     .usType = TRANS_TFTP,
     .bNeedsServer = true,
     .bKeptInPlace = false,
     .pfnPackageCmd = TftpPackageCmd,
     .pfnDownload = nullptr,
     .pfnImageCmd = TftpImageCmd},
    {.pszWord = "-ftp",
     .eValue = VALUE_SERVER,
     .usType = TRANS_FTP,
     .bNeedsServer = true,
     .bKeptInPlace = false,
     .pfnPackageCmd = FtpPackageCmd,
     .pfnDownload = nullptr,
     .pfnImageCmd = FtpImageCmd},
    {.pszWord = "-local",
     .eValue = VALUE_DIR,
     .usType = TRANS_LOCAL,
     .bNeedsServer = false,
     .bKeptInPlace = true,
     .pfnPackageCmd = nullptr,
     .pfnDownload = nullptr,
     .pfnImageCmd = nullptr},
    {.pszWord = "-mycloud",
     .eValue = VALUE_URL,
     .usType = TRANS_MYCLOUD,
     .bNeedsServer = false,
     .bKeptInPlace = true,
     .pfnPackageCmd = nullptr,
     .pfnDownload = HttpDownload,
     .pfnImageCmd = nullptr},
    {.pszWord = "-ota",
     .eValue = VALUE_URL_PARAM,
     .usType = TRANS_OTA,
     .bNeedsServer = false,
     .bKeptInPlace = true,
     .pfnPackageCmd = nullptr,
     .pfnDownload = OtaDownload,
     .pfnImageCmd = nullptr},
    // No word selects it. A package asked for with it is not transferred, a
    // single image is fetched by tftp.
    {.pszWord = nullptr,
     .eValue = VALUE_NONE,
     .usType = TRANS_TFTP_IMAGE,
     .bNeedsServer = true,
     .bKeptInPlace = true,
     .pfnPackageCmd = nullptr,
     .pfnDownload = nullptr,
     .pfnImageCmd = TftpImageCmd},
};

// Any other type: the server address is checked, nothing is transferred.
const Method g_stOtherMethod = {.pszWord = nullptr,
                                .eValue = VALUE_NONE,
                                .usType = 0xffff,
                                .bNeedsServer = true,
                                .bKeptInPlace = true,
                                .pfnPackageCmd = nullptr,
                                .pfnDownload = nullptr,
                                .pfnImageCmd = nullptr};

} // namespace

const Method *FindMethod(uint16_t usType)
{
    for (const Method &stMethod : g_astMethods) {
        if (stMethod.usType == usType) {
            return &stMethod;
        }
    }
    return &g_stOtherMethod;
}

const Method *FindMethodByWord(const char *pszWord)
{
    for (const Method &stMethod : g_astMethods) {
        if (stMethod.pszWord != nullptr && strcmp(stMethod.pszWord, pszWord) == 0) {
            return &stMethod;
        }
    }
    return nullptr;
}

} // namespace fetch
