/* The updater's own flash applets on the run's time line, part of the
 * preloaded library.
 *
 * The updater erases and writes flash by running itself as an applet
 * (/tmp/busybox flash_eraseall DEVICE, flashcp ... FILE DEVICE): no platform
 * tool of the sandbox records those calls. Here a process that is such an
 * applet notes when it starts, and when it ends by returning or exiting
 * appends "START END APPLET ARGS..." (ms of the run, the words after the
 * applet's name) to DEVSIM_APPLETS_LOG. One killed by a signal leaves no
 * line. Only raw system calls and the library's own string functions: the
 * process's C library may be in any state at its end.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "preload.h"
#include "sandbox_paths.h"

enum { APPLET_CMDLINE_CAP = 2048 };

static char g_acWords[APPLET_CMDLINE_CAP]; /* the applet's name and words, blank-separated */
static int64_t g_llStart = -1;

static const char *BaseName(const char *pszPath)
{
    const char *pszSlash = strrchr(pszPath, '/');
    return pszSlash != NULL ? pszSlash + 1 : pszPath;
}

static int IsApplet(const char *pszWord)
{
    return strcmp(pszWord, "flashcp") == 0 || strcmp(pszWord, "flash_eraseall") == 0;
}

__attribute__((constructor)) static void DevsimAppletStart(void)
{
    char acCmdline[APPLET_CMDLINE_CAP];
    long fd = syscall(SYS_openat, AT_FDCWD, "/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    long lLen = syscall(SYS_read, fd, acCmdline, sizeof(acCmdline) - 1);
    syscall(SYS_close, fd);
    if (lLen <= 0) {
        return;
    }
    acCmdline[lLen] = '\0';
    /* The applet is argv[0] itself, or argv[1] after the updater's name. */
    const char *pszFirst = acCmdline;
    long lAt = (long)strlen(pszFirst) + 1;
    if (!IsApplet(BaseName(pszFirst))) {
        if (lAt >= lLen || !IsApplet(acCmdline + lAt)) {
            return;
        }
        pszFirst = acCmdline + lAt;
        lAt += (long)strlen(pszFirst) + 1;
    }
    size_t ulOut = 0;
    for (const char *p = BaseName(pszFirst); *p != '\0' && ulOut + 1 < sizeof(g_acWords); ++p) {
        g_acWords[ulOut++] = *p;
    }
    while (lAt < lLen && ulOut + 2 < sizeof(g_acWords)) {
        g_acWords[ulOut++] = ' ';
        for (const char *p = acCmdline + lAt; *p != '\0' && ulOut + 1 < sizeof(g_acWords); ++p) {
            g_acWords[ulOut++] = *p == '\n' ? ' ' : *p;
        }
        lAt += (long)strlen(acCmdline + lAt) + 1;
    }
    g_acWords[ulOut] = '\0';
    g_llStart = DevsimSandboxMs();
}

/* Writes a number in decimal; the number of characters. */
static size_t PutNumber(char *pcOut, int64_t llValue)
{
    char acDigits[24];
    size_t n = 0;
    int bNegative = llValue < 0;
    unsigned long long ull = bNegative ? (unsigned long long)(-llValue) : (unsigned long long)llValue;
    do {
        acDigits[n++] = (char)('0' + ull % 10);
        ull /= 10;
    } while (ull != 0);
    size_t ulOut = 0;
    if (bNegative) {
        pcOut[ulOut++] = '-';
    }
    while (n > 0) {
        pcOut[ulOut++] = acDigits[--n];
    }
    return ulOut;
}

__attribute__((destructor)) static void DevsimAppletEnd(void)
{
    if (g_llStart < 0) {
        return;
    }
    char acLine[APPLET_CMDLINE_CAP + 64];
    size_t ulLen = PutNumber(acLine, g_llStart);
    acLine[ulLen++] = ' ';
    ulLen += PutNumber(acLine + ulLen, DevsimSandboxMs());
    acLine[ulLen++] = ' ';
    size_t ulWords = strlen(g_acWords);
    memcpy(acLine + ulLen, g_acWords, ulWords);
    ulLen += ulWords;
    acLine[ulLen++] = '\n';
    long fd = syscall(SYS_openat, AT_FDCWD, DEVSIM_APPLETS_LOG, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    /* One write keeps lines of applets running side by side whole. */
    (void)syscall(SYS_write, fd, acLine, ulLen);
    syscall(SYS_close, fd);
}
