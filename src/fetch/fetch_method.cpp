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
    return fetch::HttpAt(pstPaths->pstStatus, pstRequest->Url);
}

int OtaDownload(const FetchPaths *pstPaths, const UpdateRequest *pstRequest)
{
    return fetch::OtaAt(pstPaths->pstStatus, pstRequest->Url, pstRequest->OtaParam);
}

// Fields a row leaves out are null, false or none.
const Method g_astMethods[] = {
    {.pszWord = "-tftp", .eValue = VALUE_SERVER, .usType = TRANS_TFTP, .bNeedsServer = true,
     .pfnPackageCmd = TftpPackageCmd, .pfnImageCmd = TftpImageCmd},
    {.pszWord = "-ftp", .eValue = VALUE_SERVER, .usType = TRANS_FTP, .bNeedsServer = true,
     .pfnPackageCmd = FtpPackageCmd, .pfnImageCmd = FtpImageCmd},
    {.pszWord = "-local", .eValue = VALUE_DIR, .usType = TRANS_LOCAL, .bKeptInPlace = true},
    {.pszWord = "-mycloud", .eValue = VALUE_URL, .usType = TRANS_MYCLOUD, .bKeptInPlace = true,
     .pfnDownload = HttpDownload},
    {.pszWord = "-ota", .eValue = VALUE_URL_PARAM, .usType = TRANS_OTA, .bKeptInPlace = true,
     .pfnDownload = OtaDownload},
    // No word selects it. A package asked for with it is not transferred, a
    // single image is fetched by tftp.
    {.usType = TRANS_TFTP_IMAGE, .bNeedsServer = true, .bKeptInPlace = true,
     .pfnImageCmd = TftpImageCmd},
};

// Any other type: the server address is checked, nothing is transferred. Its
// type is none that a request holds.
const Method g_stOtherMethod = {.usType = 0xffff, .bNeedsServer = true, .bKeptInPlace = true};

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
