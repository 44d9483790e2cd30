/*
 * Calls the NVRAM setter and the flash unlock with a path that does not exist and with a regular
 * file, so that each fails once at opening and once at the device request. The console text is the
 * main evidence, captured separately for the calls on a NAND board and on a NOR board.
 */
#include "flash/partition_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

#include "base/text.h"
#include "support/mtdsim_harness.h"
#include "support/stdout_capture.h"
#include "support/temp_dir.h"

// The NVRAM flag and the NOR unlock report their failures and never stop the
// caller; the unlock of a NAND board touches nothing and says nothing.
TEST(NvramAndUnlock, FailuresAreReported)
{
    TempDir dir;
    std::string plain = dir.Write("plain", "not a device");
    std::string missing = dir.File("missing");

    NVRAM_ENV_S stEnv;
    memset(&stEnv, 0, sizeof(stEnv));
    text::Copy(stEnv.szName, sizeof(stEnv.szName), "sync_mmap");
    text::Copy(stEnv.szValue, sizeof(stEnv.szValue), "1");

    // One capture covers the setter and the NAND unlocks. The pattern must match the whole text,
    // so a single word from an unlock would fail it.
    StdoutCapture capture;
    int iMissing = flash::SetNvramValue(missing.c_str(), &stEnv);
    int iPlain = flash::SetNvramValue(plain.c_str(), &stEnv);
    FUNC_UnlockFlashAt(missing.c_str(), FLASH_KIND_NAND);
    FUNC_UnlockFlashAt(plain.c_str(), FLASH_KIND_NAND);
    std::string nandOut = capture.Finish();

    EXPECT_EQ(iMissing, -1);
    EXPECT_EQ(iPlain, -1);
    EXPECT_TRUE(std::regex_match(nandOut,
                                 std::regex("open " + missing + " failed in SetEnvToFlash at line [0-9]+\n"
                                            "Failed to set nvram value\\(1\\) of sync_mmap, errno\\(.+\\)\n")))
        << nandOut;

    StdoutCapture nor;
    FUNC_UnlockFlashAt(missing.c_str(), FLASH_KIND_NOR);
    FUNC_UnlockFlashAt(plain.c_str(), FLASH_KIND_NOR);
    std::string norOut = nor.Finish();
    // The missing path fails at opening; the regular file opens, and the request for its MTD data
    // then fails with the error looked up for that same file.
    EXPECT_EQ(norOut, "failed to open " + missing + ", error No such file or directory!\n"
                      "failed to get mtd info, error " + mtdsim_test::MtdRequestError(plain) + "\n");
}
