/* Time scaling for the device sandbox, loaded with LD_PRELOAD.
 *
 * The updater waits in whole seconds: one second between transfer and write
 * attempts, six, two and one seconds before each reboot signal, 601 polls of
 * one second before the watchdog gives up, and libcurl measures its
 * low-speed limit on the monotonic clock. To make such runs fit in a test,
 * every process of the sandbox sees its clocks run DEVSIM_TIME_SCALE times
 * faster and its sleeps last that many times shorter. So do the timeouts of
 * poll and epoll: libcurl takes one speed sample each time it wakes up and
 * judges the low-speed limit by the last five, and nginx paces an answer by
 * its timers, so their waits must shrink with their clocks: otherwise a
 * stall is seen only after several real seconds, and a paced answer looks
 * like a stall.
 *
 * All processes share one epoch (DEVSIM_TIME_BASE, "realtime-ns
 * monotonic-ns", taken by devsim when the sandbox starts), so a clock read in
 * one process agrees with one read in another: scaled = base + (real - base)
 * * scale. Real clocks and sleeps are reached by raw system calls, never
 * through dlsym, because the sanitizer runtime calls these functions before
 * any constructor of ours has run.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static double g_dScale = 1.0;
static int64_t g_llBaseRealtime;
static int64_t g_llBaseMonotonic;
static int g_iActive;
static int g_iReady;

static void LoadSettings(void)
{
    const char *pszScale = getenv("DEVSIM_TIME_SCALE");
    const char *pszBase = getenv("DEVSIM_TIME_BASE");
    g_iReady = 1;
    if (pszScale == NULL || pszBase == NULL) {
        return;
    }
    char *pszEnd = NULL;
    double dScale = strtod(pszScale, &pszEnd);
    if (pszEnd == pszScale || !(dScale > 0.0)) {
        return;
    }
    long long llRt = 0;
    long long llMono = 0;
    char *pszNext = NULL;
    llRt = strtoll(pszBase, &pszNext, 10);
    if (pszNext == pszBase) {
        return;
    }
    llMono = strtoll(pszNext, &pszEnd, 10);
    if (pszEnd == pszNext) {
        return;
    }
    g_dScale = dScale;
    g_llBaseRealtime = llRt;
    g_llBaseMonotonic = llMono;
    g_iActive = dScale != 1.0;
}

__attribute__((constructor)) static void DevsimTimeInit(void)
{
    LoadSettings();
}

static int Active(void)
{
    if (!g_iReady) {
        LoadSettings();
    }
    return g_iActive;
}

static int64_t ToNs(const struct timespec *pstTs)
{
    return (int64_t)pstTs->tv_sec * 1000000000LL + pstTs->tv_nsec;
}

static struct timespec FromNs(int64_t llNs)
{
    struct timespec stTs;
    if (llNs < 0) {
        llNs = 0;
    }
    stTs.tv_sec = (time_t)(llNs / 1000000000LL);
    stTs.tv_nsec = (long)(llNs % 1000000000LL);
    return stTs;
}

/* Which shared epoch a clock counts from; -1 for clocks left alone (CPU
 * time of a process or thread). The monotonic family shares one base: their
 * offsets to each other are constant, so each stays steady at the new rate. */
static int ClockFamily(clockid_t iClock)
{
    switch (iClock) {
    case CLOCK_REALTIME:
    case CLOCK_REALTIME_COARSE:
    case CLOCK_TAI:
        return 0;
    case CLOCK_MONOTONIC:
    case CLOCK_MONOTONIC_RAW:
    case CLOCK_MONOTONIC_COARSE:
    case CLOCK_BOOTTIME:
        return 1;
    default:
        return -1;
    }
}

static int64_t Base(int iFamily)
{
    return iFamily == 0 ? g_llBaseRealtime : g_llBaseMonotonic;
}

static int RealClock(clockid_t iClock, struct timespec *pstTs)
{
    return (int)syscall(SYS_clock_gettime, iClock, pstTs);
}

static int64_t ScaleUp(int iFamily, int64_t llRealNs)
{
    int64_t llBase = Base(iFamily);
    return llBase + (int64_t)((double)(llRealNs - llBase) * g_dScale);
}

static int64_t ScaleDown(int iFamily, int64_t llVirtualNs)
{
    int64_t llBase = Base(iFamily);
    return llBase + (int64_t)((double)(llVirtualNs - llBase) / g_dScale);
}

int clock_gettime(clockid_t iClock, struct timespec *pstTs)
{
    int iRet = RealClock(iClock, pstTs);
    if (iRet != 0 || !Active()) {
        return iRet;
    }
    int iFamily = ClockFamily(iClock);
    if (iFamily >= 0) {
        *pstTs = FromNs(ScaleUp(iFamily, ToNs(pstTs)));
    }
    return 0;
}

int gettimeofday(struct timeval *pstTv, void *pvTz)
{
    (void)pvTz;
    struct timespec stTs;
    if (clock_gettime(CLOCK_REALTIME, &stTs) != 0) {
        return -1;
    }
    /* Declared non-null, yet old callers pass only a time zone. */
    volatile uintptr_t ulTv = (uintptr_t)pstTv;
    if (ulTv != 0) {
        pstTv->tv_sec = stTs.tv_sec;
        pstTv->tv_usec = stTs.tv_nsec / 1000;
    }
    return 0;
}

time_t time(time_t *pllOut)
{
    struct timespec stTs;
    if (clock_gettime(CLOCK_REALTIME, &stTs) != 0) {
        return (time_t)-1;
    }
    if (pllOut != NULL) {
        *pllOut = stTs.tv_sec;
    }
    return stTs.tv_sec;
}

/* A relative sleep of the given virtual length; on interruption the virtual
 * time left goes to pstRem. Returns 0 or an error number. */
static int SleepRelative(clockid_t iClock, const struct timespec *pstReq, struct timespec *pstRem)
{
    struct timespec stReal = *pstReq;
    if (Active() && ClockFamily(iClock) >= 0) {
        stReal = FromNs((int64_t)((double)ToNs(pstReq) / g_dScale));
    }
    struct timespec stLeft = {0, 0};
    long lRet = syscall(SYS_clock_nanosleep, iClock, 0, &stReal, &stLeft);
    if (lRet == 0) {
        return 0;
    }
    int iErr = errno;
    if (iErr == EINTR && pstRem != NULL) {
        if (Active() && ClockFamily(iClock) >= 0) {
            *pstRem = FromNs((int64_t)((double)ToNs(&stLeft) * g_dScale));
        } else {
            *pstRem = stLeft;
        }
    }
    return iErr;
}

int clock_nanosleep(clockid_t iClock, int iFlags, const struct timespec *pstReq, struct timespec *pstRem)
{
    if ((iFlags & TIMER_ABSTIME) == 0) {
        return SleepRelative(iClock, pstReq, pstRem);
    }
    struct timespec stTarget = *pstReq;
    int iFamily = ClockFamily(iClock);
    if (Active() && iFamily >= 0) {
        stTarget = FromNs(ScaleDown(iFamily, ToNs(pstReq)));
    }
    long lRet = syscall(SYS_clock_nanosleep, iClock, TIMER_ABSTIME, &stTarget, NULL);
    return lRet == 0 ? 0 : errno;
}

int nanosleep(const struct timespec *pstReq, struct timespec *pstRem)
{
    if (pstReq == NULL || pstReq->tv_nsec < 0 || pstReq->tv_nsec >= 1000000000L || pstReq->tv_sec < 0) {
        errno = EINVAL;
        return -1;
    }
    int iErr = SleepRelative(CLOCK_MONOTONIC, pstReq, pstRem);
    if (iErr != 0) {
        errno = iErr;
        return -1;
    }
    return 0;
}

unsigned int sleep(unsigned int uiSeconds)
{
    struct timespec stReq = {(time_t)uiSeconds, 0};
    struct timespec stRem = {0, 0};
    if (SleepRelative(CLOCK_MONOTONIC, &stReq, &stRem) == 0) {
        return 0;
    }
    /* Whole seconds left, rounded up as the C library does. */
    return (unsigned int)(stRem.tv_sec + (stRem.tv_nsec > 0 ? 1 : 0));
}

int usleep(useconds_t uiMicros)
{
    struct timespec stReq = {(time_t)(uiMicros / 1000000U), (long)(uiMicros % 1000000U) * 1000L};
    int iErr = SleepRelative(CLOCK_MONOTONIC, &stReq, NULL);
    if (iErr != 0) {
        errno = iErr;
        return -1;
    }
    return 0;
}

/* The real length of a wait of llVirtualNs. */
static struct timespec RealWait(int64_t llVirtualNs)
{
    if (Active()) {
        llVirtualNs = (int64_t)((double)llVirtualNs / g_dScale);
    }
    return FromNs(llVirtualNs);
}

int poll(struct pollfd *pstFds, nfds_t ulCount, int iTimeoutMs)
{
    struct timespec stReal;
    struct timespec *pstReal = NULL;
    if (iTimeoutMs >= 0) {
        stReal = RealWait((int64_t)iTimeoutMs * 1000000LL);
        pstReal = &stReal;
    }
    return (int)syscall(SYS_ppoll, pstFds, ulCount, pstReal, NULL, (size_t)(_NSIG / 8));
}

int ppoll(struct pollfd *pstFds, nfds_t ulCount, const struct timespec *pstTimeout, const sigset_t *pstMask)
{
    struct timespec stReal;
    struct timespec *pstReal = NULL;
    if (pstTimeout != NULL) {
        stReal = RealWait(ToNs(pstTimeout));
        pstReal = &stReal;
    }
    return (int)syscall(SYS_ppoll, pstFds, ulCount, pstReal, pstMask, (size_t)(_NSIG / 8));
}

static int RealWaitMs(int iTimeoutMs)
{
    if (iTimeoutMs <= 0 || !Active()) {
        return iTimeoutMs;
    }
    /* Rounded up: a wait of 0 would turn a timer into a busy loop. */
    int64_t llMs = (int64_t)((double)iTimeoutMs / g_dScale + 0.999);
    return (int)(llMs > 0 ? llMs : 1);
}

int epoll_wait(int iEpoll, struct epoll_event *pstEvents, int iMax, int iTimeoutMs)
{
    return (int)syscall(SYS_epoll_pwait, iEpoll, pstEvents, iMax, RealWaitMs(iTimeoutMs), NULL, (size_t)(_NSIG / 8));
}

int epoll_pwait(int iEpoll, struct epoll_event *pstEvents, int iMax, int iTimeoutMs, const sigset_t *pstMask)
{
    return (int)syscall(SYS_epoll_pwait, iEpoll, pstEvents, iMax, RealWaitMs(iTimeoutMs), pstMask, (size_t)(_NSIG / 8));
}
