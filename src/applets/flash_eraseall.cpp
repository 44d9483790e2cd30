#include "applets/flash_eraseall.h"

#include "applets/applet_util.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void ShowProgress(uint32_t uiEraseSize, uint32_t uiStart, uint32_t uiSize)
{
    // The product needs 64 bits: 0x04000000 * 100 no longer fits in 32. With a size of 0x08000000
    // that start gives 50.
    unsigned int uiPercent =
        static_cast<unsigned int>(static_cast<uint64_t>(uiStart) * 100U / uiSize);
    printf("\rErasing %u Kibyte @ %x - %2u%% complete.", uiEraseSize / 1024, uiStart, uiPercent);
    fflush(nullptr);
}

} // namespace

int flash_eraseall(int argc, char **argv)
{
    if (argc < 2) {
        applets::Fail("%s needs a MTD device", argv[0]);
    }
    const char *pszDev = argv[1];

    UniqueFd dev(APPLET_OpenOrExit(pszDev, O_RDWR));
    struct stat stDev;
    if (fstat(dev.get(), &stDev) != 0 || !S_ISCHR(stDev.st_mode)) {
        applets::Fail("%s: not a char device", pszDev);
    }

    struct mtd_info_user stMtdInfo;
    memset(&stMtdInfo, 0, sizeof(stMtdInfo));
    APPLET_IoctlOrExit(dev.get(), MEMGETINFO, &stMtdInfo);
    applets::CheckGeometryOrExit(pszDev, &stMtdInfo);
    bool bNand = stMtdInfo.type == MTD_NANDFLASH;
    bool bBadBlockTest = true;

    struct erase_info_user stEraseInfo;
    stEraseInfo.length = stMtdInfo.erasesize;
    for (stEraseInfo.start = 0; stEraseInfo.start < stMtdInfo.size;
         stEraseInfo.start += stMtdInfo.erasesize) {
        if (bBadBlockTest) {
            loff_t llOffset = stEraseInfo.start;
            int iRet = ioctl(dev.get(), MEMGETBADBLOCK, &llOffset);
            if (iRet > 0) {
                printf("update: \nSkipping bad block at 0x%08x\n", stEraseInfo.start);
                fflush(stdout);
                continue;
            }
            if (iRet < 0) {
                if (errno != EOPNOTSUPP) {
                    applets::Fail("MEMGETBADBLOCK error (error %s)", strerror(errno));
                }
                // NOR drivers have no bad blocks to report; NAND without the
                // test could erase a factory-marked block, so stop there.
                bBadBlockTest = false;
                if (bNand) {
                    applets::Fail("bad block check not available");
                }
            }
        }
        ShowProgress(stMtdInfo.erasesize, stEraseInfo.start, stMtdInfo.size);
        APPLET_IoctlOrExit(dev.get(), MEMERASE, &stEraseInfo);
    }
    ShowProgress(stMtdInfo.erasesize, stEraseInfo.start, stMtdInfo.size);
    printf("\n");
    fflush(nullptr);
    return 0;
}
