// Setting one value in the platform's NVRAM through its driver.

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>

#include "base/report.h"
#include "base/unique_fd.h"
#include "flash/partition_writer.h"

// Opens the driver's device node, hands it the caller's record in one ioctl and lets UniqueFd
// close the node on return. SetEnvToFlash is the same call bound to the fixed device path.
int flash::SetNvramValue(const char *pszDevice, NVRAM_ENV_S *pstEnv)
{
    UniqueFd fd(open(pszDevice, O_RDWR | O_CLOEXEC));
    if (!fd) {
        UPDATE_REPORT_CONSOLE("open %s failed in %s at line %d\n", pszDevice, "SetEnvToFlash",
                              __LINE__);
        return -1;
    }
    if (ioctl(fd.get(), NVRAM_REQ_SET_ENV, pstEnv) != 0) {
        // Both texts are printed with %s, so each needs a terminating zero inside its array.
        UPDATE_REPORT_CONSOLE("Failed to set nvram value(%s) of %s, errno(%s)\n", pstEnv->szValue,
                              pstEnv->szName, strerror(errno));
        return -1;
    }
    return 0;
}

int SetEnvToFlash(NVRAM_ENV_S *pstEnv)
{
    return flash::SetNvramValue(NVRAM_DEVICE_PATH, pstEnv);
}
