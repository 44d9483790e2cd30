#pragma once

// Shared pieces of the installation scenarios: packages built for a board,
// servers inside the sandbox, and the checks of the flash partition by
// partition.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/devsim_harness.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "support/test_package.h"
#include "support/test_text.h"

namespace install_e2e {

using devsim_test::DevsimReport;
using devsim_test::DevsimRun;
using devsim_test::Json;

// The device's firmware as devsim presents it, and a package newer than it.
constexpr const char *kDevicePub = "RXT20P01";
constexpr const char *kDeviceInner = "DEVSIM0000000000";
constexpr const char *kPackagePub = "RXT20P02";
constexpr const char *kPackageInner = "KXTNEWINNER0001";
constexpr const char *kBoardType = "NVR-DEVSIM";

// The updater executables of this build, by board key.
inline std::string UpdaterPath(const char *pszName = "update")
{
    return std::string(UPDATE_TEST_BINARY_DIR) + "/src/" + pszName;
}

struct SubImage {
    uint32_t ulSlot;
    std::string strData;
    uint32_t ulFlashOffset = 0;
};

// A package for the sandbox's board type with the given sub-images, and
// with the updater executable pszUpdater in slot ulUpdaterSlot when given.
inline std::string BuildPackage(const TempDir &dir, const std::vector<SubImage> &vecImages,
                                const char *pszUpdater = nullptr, uint32_t ulUpdaterSlot = 8,
                                const char *pszPub = kPackagePub, const char *pszName = "Program.bin",
                                bool bHeaderDigest = true)
{
    PkgSpec stPkg = MakeTestPackageSpec(pszPub, kBoardType);
    stPkg.bHeaderDigest = bHeaderDigest;
    stPkg.strInnerVersion = kPackageInner;
    for (const SubImage &s : vecImages) {
        AddTestImage(&stPkg, s.ulSlot, s.strData, s.ulFlashOffset);
    }
    if (pszUpdater != nullptr) {
        PkgImage img;
        img.ulSlot = ulUpdaterSlot;
        img.strFile = pszUpdater;
        img.strName = "update";
        stPkg.vecImages.push_back(img);
    }
    std::string strPath = dir.File(pszName);
    EXPECT_TRUE(BuildTestPackage(strPath, stPkg));
    return strPath;
}

// devsim options that serve a file by tftp as /srv/tftp/<name>.
inline std::vector<std::string> TftpServing(const std::vector<std::pair<std::string, std::string>> &vecFiles)
{
    std::vector<std::string> opts;
    for (const auto &f : vecFiles) {
        opts.push_back("--put");
        opts.push_back(f.first + ":/srv/tftp/" + f.second);
    }
    opts.push_back("--setup");
    opts.push_back("in.tftpd -l -s /srv/tftp -a 127.0.0.1:69");
    return opts;
}

// A board with a zero-filled chip whose reboot request is only recorded, so
// that the updater's own exit status is seen; the updater's waits are
// shortened ten times. Not more: a first stage's watchdog sees no progress
// while the second stage installs, so its 601-second limit must stay well
// above what a whole second stage takes on a slow, loaded machine (a minute
// of real time here).
inline std::vector<std::string> BoardOptions(int iBoard, const char *pszUpdater = nullptr)
{
    std::vector<std::string> opts = {"--board", std::to_string(iBoard), "--fill", "0", "--reboot",
                                     "record", "--time-scale", "10"};
    if (pszUpdater != nullptr) {
        opts.push_back("--update");
        opts.push_back(UpdaterPath(pszUpdater));
    }
    return opts;
}

inline DevsimReport RunOnBoard(std::vector<std::string> vecOptions,
                        const std::vector<std::vector<std::string>> &vecMore,
                        std::vector<std::string> vecCommand)
{
    for (const auto &more : vecMore) {
        vecOptions.insert(vecOptions.end(), more.begin(), more.end());
    }
    DevsimRun run;
    run.Options = std::move(vecOptions);
    run.Command = std::move(vecCommand);
    run.Timeout = 240;
    return devsim_test::RunDevsim(run);
}

inline bool SameBytes(const std::vector<unsigned char> &data, size_t ulFrom, const std::string &strExpected)
{
    return ulFrom + strExpected.size() <= data.size() &&
           std::equal(strExpected.begin(), strExpected.end(),
                      data.begin() + static_cast<long>(ulFrom),
                      [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; });
}

// A NAND partition written by the package writer: erased whole, then exactly
// the sub-image's bytes from its start.
inline void ExpectNandImage(const DevsimReport &r, const std::string &strDev, const std::string &strData)
{
    std::vector<unsigned char> part = r.ReadPartition(strDev);
    ASSERT_FALSE(part.empty()) << strDev;
    EXPECT_TRUE(SameBytes(part, 0, strData)) << strDev << ": not the sub-image's bytes";
    EXPECT_TRUE(AllBytes(part, strData.size(), part.size() - strData.size(), 0xff))
        << strDev << ": not erased after the sub-image";
}

// Board 0 slots: u-boot 0, config 2, uImage 3, program 4, activex 5; the
// package's updater in 8, the customisation archive in 10. The images of
// the "all" group, from a seed so that two packages differ.
struct Board0Images {
    std::string strKernel;
    std::string strProgram;
    std::string strWeb;
    explicit Board0Images(unsigned uSeed = 1)
        : strKernel(PatternText(300000, uSeed)), strProgram(PatternText(500000, uSeed + 1)),
          strWeb(PatternText(100000, uSeed + 2))
    {
    }
    std::vector<SubImage> All() const { return {{3, strKernel}, {4, strProgram}, {5, strWeb}}; }
};

// Every partition other than those named (and the whole-chip device) is
// untouched.
inline void ExpectOnlyChanged(const DevsimReport &r, const std::set<std::string> &setChanged)
{
    for (const Json &p : r.Root["partitions"].Items()) {
        const std::string strDev = p["dev"].Str();
        if (strDev == "/dev/mtd0" && p["name"].Str() == "chip") {
            continue;
        }
        EXPECT_EQ(p["changed"].True(), setChanged.count(strDev) == 1) << strDev << " " << p["name"].Str();
        if (setChanged.count(strDev) == 0) {
            EXPECT_EQ(p["erases"].Int(), 0) << strDev;
            EXPECT_EQ(p["writes"].Int(), 0) << strDev;
        }
    }
    EXPECT_EQ(r.Root["violations"].Size(), 0u);
}

// The "all" group of board 0 installed, and nothing else touched.
inline void ExpectBoard0AllWritten(const DevsimReport &r, const Board0Images &img)
{
    ExpectNandImage(r, "/dev/mtd4", img.strKernel);
    ExpectNandImage(r, "/dev/mtd5", img.strProgram);
    ExpectNandImage(r, "/dev/mtd6", img.strWeb);
    ExpectOnlyChanged(r, {"/dev/mtd4", "/dev/mtd5", "/dev/mtd6"});
}

// The progress values the rate file showed, in order.
inline std::vector<std::string> RateHistory(const DevsimReport &r)
{
    std::vector<std::string> out;
    for (const Json &s : r.Root["status_files"]["update_rate"]["history"].Items()) {
        out.push_back(s["text"].Str());
    }
    return out;
}

// strFirst occurs, and strSecond after it.
inline bool InOrder(const std::string &strText, const std::string &strFirst, const std::string &strSecond)
{
    size_t a = strText.find(strFirst);
    return a != std::string::npos && strText.find(strSecond, a + strFirst.size()) != std::string::npos;
}

inline std::vector<std::string> ToolDevices(const DevsimReport &r, const std::string &strTool)
{
    std::vector<std::string> out;
    for (const Json *t : r.ToolCalls(strTool)) {
        out.push_back((*t)["device"].Str());
    }
    return out;
}

}  // namespace install_e2e
