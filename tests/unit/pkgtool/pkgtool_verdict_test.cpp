// pkgtool's verdict against the device's own admission: for each version
// record and compatibility list, what pkgtool says of a board and the
// version it runs is what the device's check decides for them.
#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/test_package.h"
#include "support/test_text.h"
#include "unit/version/version_fixture.h"
#include "version/admission.h"

namespace {

// The device's answer for a package header, from its own check on its own
// files.
int DeviceAdmission(const TempDir &dir, const std::string &strPub, const std::string &strCompat,
                    const std::string &strBoardType, const std::string &strLocal)
{
    char head[ADMISSION_HEAD_SIZE] = {};
    char compat[ADMISSION_COMPATLIST_SIZE] = {};
    std::string strHead = "INNER$$" + strPub + "$0";
    memcpy(head, strHead.data(), strHead.size());
    memcpy(compat, strCompat.data(), strCompat.size());
    std::string strVersion = dir.Write("version", "PUB:" + strLocal + "\nINN:LOCAL\n");
    std::string strBoard = dir.Write("board_type", strBoardType + "\n");
    uint32_t uiCrc = 0;
    AdmissionVersions stVersions = {};
    ReportCapture capture(dir);
    return UPDATE_CheckUpdateValidAt(strVersion.c_str(), strBoard.c_str(), 0, head, compat, &uiCrc,
                                     &stVersions);
}

std::string Compat65()
{
    std::string list;
    for (int i = 0; i < 64; ++i) {
        list += "B" + std::to_string(i) + "$";
    }
    return list + "NVR-DEVSIM";
}

} // namespace

TEST(PkgtoolVerdict, SameAsTheDevicesAdmission)
{
    TempDir dir;
    std::string body = dir.Write("b", "abc");
    struct Case {
        const char *pszName;
        std::string strPub;
        std::string strCompat;
        std::string strBoardType;
        std::string strLocal;
        const char *pszSays; // a line of the device's console, or ""
    } const astCases[] = {
        {"newer", "B0116P02", "NVR-DEVSIM", "NVR-DEVSIM", "B0116P01", ""},
        {"same", "B0116P01", "NVR-DEVSIM", "NVR-DEVSIM", "B0116P01", "not need update!"},
        {"older", "B0116P01", "NVR-DEVSIM", "NVR-DEVSIM", "B0116P02", ""},
        {"other line code", "B0215P01", "NVR-DEVSIM", "NVR-DEVSIM", "B0116P05", ""},
        {"short widths below 41600", "R0116C00103", "NVR-DEVSIM", "NVR-DEVSIM", "B0115P10", ""},
        {"invalid image version", "1.2.3", "NVR-DEVSIM", "NVR-DEVSIM", "B0116P01",
         "Invalid img version 1.2.3"},
        {"lower case", "b0116p02", "NVR-DEVSIM", "NVR-DEVSIM", "B0116P01", "Invalid img version"},
        {"image ends in T", "1.2.3T", "NVR-DEVSIM", "NVR-DEVSIM", "B0116P01", ""},
        {"board ends in T", "1.2.3", "NVR-DEVSIM", "NVR-DEVSIM", "B0116P01T", ""},
        {"invalid board version", "B0116P02", "NVR-DEVSIM", "NVR-DEVSIM", "B0116Q01",
         "Invalid board version B0116Q01"},
        {"other board", "B0116P02", "NVR-OTHER$N9000", "NVR-DEVSIM", "B0116P01",
         "Board type is not compatible."},
        {"second entry", "B0116P02", "N9000$NVR-DEVSIM", "NVR-DEVSIM", "B0116P01", ""},
        {"empty list", "B0116P02", "", "NVR-DEVSIM", "B0116P01", "Board type is not compatible."},
        {"65th entry", "B0116P02", Compat65(), "NVR-DEVSIM", "B0116P01", ""},
        {"first 19 characters", "B0116P02", "NVR-DEVSIM-0123456789", "NVR-DEVSIM-01234567XY",
         "B0116P01", ""},
    };
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.pszName);
        const int iDevice = DeviceAdmission(dir, c.strPub, c.strCompat, c.strBoardType, c.strLocal);
        std::string pkg = dir.File("p.bin");
        std::vector<std::string> args = {"build", "-o", pkg, "--allow-refused", "--inner-version",
                                         "INNER", "--pub-version", c.strPub, "--image", "0=" + body};
        if (!c.strCompat.empty()) {
            args.insert(args.end(), {"--compat", c.strCompat});
        }
        PkgtoolRun build = RunTestPkgtool(args);
        ASSERT_EQ(build.iStatus, 0) << build.strErr;
        PkgtoolRun json = RunTestPkgtool({"inspect", "--json", pkg, "--board-type", c.strBoardType,
                                          "--local-version", c.strLocal});
        EXPECT_EQ(json.iStatus, iDevice == 0 ? 0 : 1) << json.strOut;
        EXPECT_TRUE(Contains(json.strOut, "\"admission\": " + std::to_string(iDevice) + ","))
            << "device " << iDevice << ": " << json.strOut;
        EXPECT_TRUE(Contains(json.strOut, std::string("\"refused\": ") + (iDevice != 0 ? "true" : "false") +
                                              ", \"ok\""))
            << json.strOut;
        EXPECT_TRUE(Contains(json.strOut, "\"result\": " + std::to_string(iDevice) + ", \"meaning\""))
            << json.strOut;
        PkgtoolRun text = RunTestPkgtool({"inspect", pkg, "--board-type", c.strBoardType,
                                          "--local-version", c.strLocal});
        EXPECT_TRUE(Contains(text.strOut, c.pszSays)) << text.strOut;
        EXPECT_EQ(Contains(text.strOut, "result:          ok\n"), iDevice == 0) << text.strOut;
    }
}

// Without the board's version or type, pkgtool refuses what every board
// refuses, and build and sign refuse to make such packages.
TEST(PkgtoolVerdict, BuildAndSignRefuseWhatEveryDeviceRefuses)
{
    TempDir dir;
    std::string body = dir.Write("b", "abc");
    const std::string pkg = dir.File("p.bin");
    struct Case {
        const char *pszName;
        std::vector<std::string> vecArgs;
        const char *pszWhy; // empty: admitted
    } const astCases[] = {
        {"valid", {"--pub-version", "B0116P02", "--compat", "NVR-DEVSIM"}, ""},
        {"ends in T", {"--pub-version", "1.2.3T", "--compat", "NVR-DEVSIM"}, ""},
        {"invalid version", {"--pub-version", "1.2.3", "--compat", "NVR-DEVSIM"},
         "public version \"1.2.3\" is invalid: every board refuses it"},
        {"no version", {"--compat", "NVR-DEVSIM"}, "public version \"\" is invalid"},
        {"no board types", {"--pub-version", "B0116P02"},
         "the compatibility list is empty: every board refuses it"},
        {"not newer", {"--pub-version", "B0116P02", "--compat", "NVR-DEVSIM", "--local-version", "B0116P02"},
         "public version \"B0116P02\" is not newer than the board's \"B0116P02\""},
        {"other board", {"--pub-version", "B0116P02", "--compat", "NVR-DEVSIM", "--board-type", "N9000"},
         "board type \"N9000\" is not in the compatibility list"},
    };
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.pszName);
        std::vector<std::string> args = {"build", "-o", pkg, "--image", "0=" + body};
        args.insert(args.end(), c.vecArgs.begin(), c.vecArgs.end());
        unlink(pkg.c_str());
        PkgtoolRun build = RunTestPkgtool(args);
        if (*c.pszWhy == '\0') {
            EXPECT_EQ(build.iStatus, 0) << build.strErr;
            EXPECT_EQ(build.strErr, "");
            EXPECT_EQ(RunTestPkgtool({"inspect", pkg}).iStatus, 0);
            continue;
        }
        EXPECT_EQ(build.iStatus, 1);
        EXPECT_TRUE(Contains(build.strErr, c.pszWhy)) << build.strErr;
        EXPECT_TRUE(Contains(build.strErr, "not written: the device would refuse it")) << build.strErr;
        EXPECT_EQ(access(pkg.c_str(), F_OK), -1);

        // Asked for, it is written, with the refusal as a warning.
        args.push_back("--allow-refused");
        build = RunTestPkgtool(args);
        EXPECT_EQ(build.iStatus, 0) << build.strErr;
        EXPECT_TRUE(Contains(build.strErr, std::string("warning: the device refuses it: ") + c.pszWhy))
            << build.strErr;
        std::vector<std::string> inspect = {"inspect", "--json", pkg};
        for (size_t i = 0; i + 1 < c.vecArgs.size(); i += 2) {
            if (c.vecArgs[i] == "--local-version" || c.vecArgs[i] == "--board-type") {
                inspect.insert(inspect.end(), {c.vecArgs[i], c.vecArgs[i + 1]});
            }
        }
        PkgtoolRun json = RunTestPkgtool(inspect);
        EXPECT_EQ(json.iStatus, 1);
        EXPECT_TRUE(Contains(json.strOut, "\"refused\": true, \"ok\": false}")) << json.strOut;
    }

    // The device's signature policy: under required an unsigned package is
    // refused (-6), under optional it is taken.
    ASSERT_EQ(RunTestPkgtool({"build", "-o", pkg, "--image", "0=" + body, "--pub-version", "B0116P02", "--compat",
                              "NVR-DEVSIM"})
                  .iStatus,
              0);
    PkgtoolRun required = RunTestPkgtool({"inspect", "--json", pkg, "--policy", "required"});
    EXPECT_EQ(required.iStatus, 1);
    EXPECT_TRUE(Contains(required.strOut, "{\"check\": \"signature\", \"result\": -6, \"text\": \"the package is "
                                          "unsigned: a device under the policy required takes only signed packages\"}"))
        << required.strOut;
    EXPECT_EQ(RunTestPkgtool({"inspect", pkg, "--policy", "optional"}).iStatus, 0);
    EXPECT_EQ(RunTestPkgtool({"build", "-o", pkg, "--image", "0=" + body, "--pub-version", "B0116P02", "--compat",
                              "NVR-DEVSIM", "--policy", "required"})
                  .iStatus,
              1)
        << "build refuses it for such a device";
    EXPECT_EQ(RunTestPkgtool({"inspect", pkg, "--policy", "sometimes"}).iStatus, 2);

    // A crcSum that is not the CRC: written only with its warning, and not
    // signed.
    PkgtoolRun crc = RunTestPkgtool({"build", "-o", pkg, "--image", "0=" + body, "--pub-version", "B0116P02",
                                     "--compat", "NVR-DEVSIM", "--crc", "5"});
    EXPECT_EQ(crc.iStatus, 0) << crc.strErr;
    EXPECT_TRUE(Contains(crc.strErr, "pkgtool: warning: the device refuses it: the package CRC 0x9b73448c "
                                     "is not the expected 0x00000005 of its crcSum\n"))
        << crc.strErr;
    const std::string key = dir.File("k.key");
    ASSERT_EQ(RunTestPkgtool({"keygen", "--key", key, "--pub", dir.File("k.pem")}).iStatus, 0);
    const std::string before = TempDir::Read(pkg);
    PkgtoolRun sign = RunTestPkgtool({"sign", pkg, "--key", key});
    EXPECT_EQ(sign.iStatus, 1);
    EXPECT_TRUE(Contains(sign.strErr, " not signed: its package CRC 0x9b73448c is not the expected 0x00000005"))
        << sign.strErr;
    EXPECT_EQ(TempDir::Read(pkg), before);
}
