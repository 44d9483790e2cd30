/* Console buffering for the device sandbox, part of the preloaded library.
 *
 * On the board the console is a serial terminal, so the C library
 * line-buffers standard output. In the sandbox the console is a pipe to
 * devsim, which the C library would buffer fully: a process ended by the
 * reboot (SIGTERM from process 1) would then lose its last messages. A
 * process whose standard output is that pipe (DEVSIM_CONSOLE names its
 * device and inode) is switched to line buffering before main runs, as on
 * the device. Output redirected elsewhere keeps its usual buffering.
 */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

__attribute__((constructor)) static void DevsimConsoleInit(void)
{
    const char *pszConsole = getenv("DEVSIM_CONSOLE");
    if (pszConsole == NULL) {
        return;
    }
    unsigned long long ullDev = 0;
    unsigned long long ullIno = 0;
    if (sscanf(pszConsole, "%llu:%llu", &ullDev, &ullIno) != 2) {
        return;
    }
    struct stat stOut;
    if (fstat(1, &stOut) != 0 || (unsigned long long)stOut.st_dev != ullDev || (unsigned long long)stOut.st_ino != ullIno) {
        return;
    }
    setvbuf(stdout, NULL, _IOLBF, BUFSIZ);
}
