/*
 * Builds, alters, signs and reads back package files for tests, and runs the pkgtool binary with
 * its output captured. A PkgSpec is filled by MakeTestPackageSpec and AddTestImage and then
 * written to disk by BuildTestPackage; the functions after that work on the file by its path. A
 * failed build, signing or sealing is recorded as a failure of the running test and also returned,
 * so a caller can stop early. PatchTestFile and ReadTestPackageTable only return their result,
 * which lets a test expect the failure.
 */
#include "support/test_package.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "package/crc.h"
#include "package/package_format.h"
#include "pkg_sign.h"
#include "support/test_files.h"

namespace {

// The name is removed at once, so the file disappears with its last descriptor even if the test
// crashes. O_CLOEXEC keeps the descriptor itself out of executed programs.
int UnlinkedTemp()
{
    char szTemplate[] = "/tmp/update_pkgtool_XXXXXX";
    int fd = mkostemp(szTemplate, O_CLOEXEC);
    if (fd >= 0) {
        unlink(szTemplate);
    }
    return fd;
}

} // namespace

PkgSpec MakeTestPackageSpec(const char *pszPubVersion, const char *pszBoard)
{
    PkgSpec stSpec;
    stSpec.strInnerVersion = "V1.0.0";
    stSpec.strReserved = "";
    stSpec.strPubVersion = pszPubVersion;
    stSpec.vecCompat.push_back(pszBoard);
    return stSpec;
}

void AddTestImage(PkgSpec *pstSpec, uint32_t ulSlot, const std::string &strData,
                  uint32_t ulFlashOffset, const std::string &strName)
{
    PkgImage stImage;
    stImage.ulSlot = ulSlot;
    stImage.strData = strData;
    // An empty name becomes one made from the slot number: slot 5 gives "slot5.bin".
    stImage.strName = strName.empty() ? "slot" + std::to_string(ulSlot) + ".bin" : strName;
    stImage.ulFlashOffset = ulFlashOffset;
    pstSpec->vecImages.push_back(stImage);
}

bool BuildTestPackage(const std::string &strPath, const PkgSpec &stSpec)
{
    std::string strError;
    if (PKG_WritePackage(stSpec, strPath.c_str(), &strError) != 0) {
        ADD_FAILURE() << "cannot build test package " << strPath << ": " << strError;
        return false;
    }
    return true;
}

bool PatchTestFile(const std::string &strPath, uint64_t ullOffset, const std::string &strBytes)
{
    // Without O_CREAT or O_TRUNC a missing file is an error and the bytes around the patch stay as
    // they are. The stored checksum is not recomputed here.
    int fd = open(strPath.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    ssize_t n = pwrite(fd, strBytes.data(), strBytes.size(), static_cast<off_t>(ullOffset));
    close(fd);
    return n == static_cast<ssize_t>(strBytes.size());
}

int ReadTestPackageTable(const std::string &strPath, UniqueFileStruct *pstTable, uint32_t *pulCount)
{
    int fd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    // The reader's own result is passed on unchanged; -1 from above means that the file could not
    // be opened.
    int iRet = package::ReadFileStructFd(fd, pstTable, pulCount);
    close(fd);
    return iRet;
}

uint32_t ReferencePackageCrc(const std::string &strPath)
{
    uint32_t uiCrc = UPDATE_CRC_MPEG2_INIT;
    FILE *fp = fopen(strPath.c_str(), "rbe");
    if (fp == nullptr) {
        ADD_FAILURE() << "cannot open " << strPath;
        return uiCrc;
    }
    // Seeking past the end succeeds and then reads nothing, so a file with no body yields the
    // initial CRC value.
    if (fseek(fp, PACKAGE_BODY_OFFSET, SEEK_SET) == 0) {
        unsigned char acBuf[65536];
        size_t n;
        while ((n = fread(acBuf, 1, sizeof(acBuf), fp)) > 0) {
            // The running value goes back in with each block, so the block size has no effect on
            // the result.
            uiCrc = crc::Mpeg2Bytewise(uiCrc, acBuf, n);
        }
    }
    fclose(fp);
    return uiCrc;
}

const char *TestPkgtoolPath()
{
#if defined(UPDATE_TEST_PKGTOOL)
    return UPDATE_TEST_PKGTOOL;
#elif defined(UPDATE_TEST_BINARY_DIR)
    return UPDATE_TEST_BINARY_DIR "/tools/pkgtool/pkgtool";
#else
    return "pkgtool";
#endif
}

PkgtoolRun RunTestPkgtool(const std::vector<std::string> &vecArgs)
{
    PkgtoolRun stRun;
    int fdOut = UnlinkedTemp();
    int fdErr = UnlinkedTemp();
    if (fdOut < 0 || fdErr < 0) {
        ADD_FAILURE() << "cannot make capture files";
        return stRun;
    }
    std::vector<char *> vecArgv;
    std::string strTool = TestPkgtoolPath();
    vecArgv.push_back(&strTool[0]);
    // execv wants writable char pointers, so they point into this copy and strTool, which must
    // both stay unchanged until the fork.
    std::vector<std::string> vecCopy = vecArgs;
    for (std::string &strArg : vecCopy) {
        vecArgv.push_back(&strArg[0]);
    }
    vecArgv.push_back(nullptr);

    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        // The copies made by dup2 do not inherit close-on-exec, so descriptors 1 and 2 survive
        // execv while the originals close.
        dup2(fdOut, 1);
        dup2(fdErr, 2);
        execv(vecArgv[0], vecArgv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers inherited
        // from the test process, and the caller sees status 127.
        _exit(127);
    }
    int iWait = 0;
    // A failed fork or a child ended by a signal leaves iStatus at -1. Waiting before reading
    // cannot block on a full pipe, because the output goes to files.
    if (pid > 0 && waitpid(pid, &iWait, 0) == pid && WIFEXITED(iWait)) {
        stRun.iStatus = WEXITSTATUS(iWait);
    }
    // The child shares the file offset and has moved it to the end of its output, hence the read
    // from the start.
    stRun.strOut = ReadFdFromStart(fdOut);
    stRun.strErr = ReadFdFromStart(fdErr);
    close(fdOut);
    close(fdErr);
    return stRun;
}

const char *TestSigningKey()
{
    return UPDATE_TEST_SIGNING_KEY;
}

const char *TestKeyring()
{
    return UPDATE_TEST_KEYRING;
}

bool SignTestPackage(const std::string &strPath, const std::string &strKey)
{
    std::string strKeyId;
    std::string strError;
    if (PKG_SignPackage(strPath.c_str(), strKey.c_str(), &strKeyId, &strError) != 0) {
        ADD_FAILURE() << "cannot sign " << strPath << ": " << strError;
        return false;
    }
    return true;
}

bool SealTestPackage(const std::string &strPath)
{
    std::string strError;
    if (PKG_SealPackage(strPath.c_str(), &strError) != 0) {
        ADD_FAILURE() << "cannot seal " << strPath << ": " << strError;
        return false;
    }
    return true;
}

std::string TestLe32(uint32_t ulValue)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) {
        // The cast keeps the low byte of each shift: 0x00040000 becomes 00 00 04 00.
        s[static_cast<size_t>(i)] = static_cast<char>(ulValue >> (8 * i));
    }
    return s;
}
