/*
 * Drives the command-line tools fw_printenv, mkenvimage and mkimage through the shell. Each
 * function puts its input into a fresh TempDir, runs one tool there and takes the result from its
 * output or from the file it wrote. The directory goes away on return, so results are handed back
 * as bytes or text, never as paths.
 */
#include "support/uboot_tools.h"

#include <cstdio>
#include <sys/wait.h>

#include "support/temp_dir.h"
#include "support/test_files.h"

namespace {

// Runs a shell command line (made of the tests' own paths) and returns its
// output and status.
int Run(const std::string &strCmd, std::string *pstrOut)
{
    // Error messages join the normal output, so a caller gets both in one string.
    FILE *pipe = popen((strCmd + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) {
        pstrOut->append(buf, n);
    }
    int iStatus = pclose(pipe);
    // A tool that is not installed shows up as the shell's status 127; -1 means no normal exit.
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
}

} // namespace

uboot_tools::EnvRead uboot_tools::PrintEnv(const std::vector<unsigned char> &vecCopy, uint32_t ulSize)
{
    EnvRead stRead;
    TempDir dir;
    // A copy shorter than ulSize is used whole.
    std::vector<unsigned char> vecWindow(vecCopy.begin(), vecCopy.begin() + std::min<size_t>(vecCopy.size(), ulSize));
    std::string strImage = dir.File("env.bin");
    std::string strConfig = dir.File("fw_env.config");
    char szLine[512];
    // One line of file, offset and size describes a single copy; a size of 65536 gives "0x0
    // 0x10000".
    snprintf(szLine, sizeof(szLine), "%s 0x0 0x%x\n", strImage.c_str(), ulSize);
    if (!WriteFile(strImage, vecWindow) || !WriteFile(strConfig, std::string(szLine))) {
        stRead.strError = "cannot write the copy";
        return stRead;
    }
    std::string strOut;
    int iStatus = Run("fw_printenv -c " + strConfig, &strOut);
    // Status 0 is not enough: output containing "Cannot" or "default" also counts as failure, so
    // the variables under test must contain neither word.
    stRead.bOk = iStatus == 0 && strOut.find("Cannot") == std::string::npos &&
                 strOut.find("default") == std::string::npos;
    if (stRead.bOk) {
        stRead.strVars = strOut;
    } else {
        stRead.strError = strOut;
    }
    return stRead;
}

std::vector<unsigned char> uboot_tools::MakeEnv(const std::string &strVars, uint32_t ulSize, int iPad)
{
    TempDir dir;
    std::string strText = dir.Write("env.txt", strVars);
    std::string strOut;
    char szSize[32];
    snprintf(szSize, sizeof(szSize), "0x%x", ulSize);
    // Pad 0 is passed on as a real value; only a negative one leaves the option out.
    std::string strPad = iPad >= 0 ? " -p " + std::to_string(iPad) : std::string();
    if (Run(std::string("mkenvimage -s ") + szSize + strPad + " -o " + dir.File("env.bin") + " " + strText, &strOut) !=
        0) {
        return {};
    }
    // The file is read before dir is destroyed and removes it.
    return ReadFileBytes(dir.File("env.bin"));
}

std::vector<unsigned char> uboot_tools::MakeKernel(const std::string &strData, const std::string &strName)
{
    TempDir dir;
    std::string strIn = dir.Write("data.bin", strData);
    std::string strOut;
    // Load and entry address are fixed, so only the data and the name vary between images.
    if (Run("mkimage -A arm -O linux -T kernel -C none -a 0x80008000 -e 0x80008000 -n " + strName + " -d " +
                strIn + " " + dir.File("uImage"),
            &strOut) != 0) {
        return {};
    }
    return ReadFileBytes(dir.File("uImage"));
}
