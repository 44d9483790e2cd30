// Peak memory of a check-only run whatever the package's header says: the
// whole-process peak resident memory of "update -local /mnt/usb all -check"
// on the simulated board (the updater and every process it starts), for a
// valid package of 8, 64 and 256 MiB and for the same package refused for a
// header that asks for more (a count of a million and of 14,913,066
// entries, a table whose entries all point past the file, an image that
// does not fit its partition). Each refused run is reported as a ratio to
// the valid run of its size, measured in the same run of the benchmark; a
// refused package must stay within 1.2x. The size of the update log after
// each run shows that the log does not follow the header either.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench_files.h"
#include "package/package_format.h"
#include "pkg_writer.h"

namespace {

constexpr uint32_t kMiB = 1u << 20;

// Bytes that do not compress or repeat, fast enough for 256 MiB.
std::string Noise(size_t ulLen, uint64_t ullSeed)
{
    std::string s(ulLen, '\0');
    uint64_t x = ullSeed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < ulLen; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        memcpy(&s[i], &x, std::min<size_t>(8, ulLen - i));
    }
    return s;
}

// Board 0: kernel (slot 3) 4 MiB, web (slot 5) 1 MiB, program (slot 4) up
// to 96 MiB of its 104 MiB partition; the rest of the size in slot 11,
// which board 0 does not install but the CRC reads all the same. The web
// image that does not fit is its 5 MiB partition and one block more.
bool WritePackage(const std::string &strPath, uint32_t ulSize, bool bWebTooBig)
{
    PkgSpec stSpec;
    stSpec.strInnerVersion = "KXTBENCH0000001";
    stSpec.strPubVersion = "RXT20P02"; // newer than devsim's RXT20P01
    stSpec.vecCompat = {"NVR-DEVSIM"};
    const uint32_t ulKernel = bWebTooBig ? kMiB : 4 * kMiB;
    const uint32_t ulWeb = bWebTooBig ? 0x500000u + 0x20000u : kMiB;
    uint32_t ulRest = ulSize - ulKernel - ulWeb - PACKAGE_BODY_OFFSET;
    uint32_t ulProgram = std::min(ulRest, 96 * kMiB);
    const std::pair<uint32_t, uint32_t> astImages[] = {
        {3, ulKernel}, {4, ulProgram}, {5, ulWeb}, {11, ulRest - ulProgram}};
    for (const auto &[ulSlot, ulLen] : astImages) {
        if (ulLen == 0) {
            continue;
        }
        PkgImage stImage;
        stImage.ulSlot = ulSlot;
        stImage.strData = Noise(ulLen, ulSlot + ulSize);
        stSpec.vecImages.push_back(std::move(stImage));
    }
    std::string strError;
    if (PKG_WritePackage(stSpec, strPath.c_str(), &strError) != 0) {
        fprintf(stderr, "package: %s\n", strError.c_str());
        return false;
    }
    return true;
}

bool Patch(const std::string &strPath, uint64_t ullAt, const void *pvData, size_t ulLen)
{
    int fd = open(strPath.c_str(), O_WRONLY | O_CLOEXEC);
    bool bOk = fd >= 0 && pwrite(fd, pvData, ulLen, static_cast<off_t>(ullAt)) ==
                              static_cast<ssize_t>(ulLen);
    if (fd >= 0 && close(fd) != 0) {
        bOk = false;
    }
    return bOk;
}

bool PatchCount(const std::string &strPath, uint32_t ulCount)
{
    unsigned char auc[4] = {static_cast<unsigned char>(ulCount),
                            static_cast<unsigned char>(ulCount >> 8),
                            static_cast<unsigned char>(ulCount >> 16),
                            static_cast<unsigned char>(ulCount >> 24)};
    return Patch(strPath, PACKAGE_COUNT_OFFSET, auc, sizeof(auc));
}

// Every entry of the table starts past the end of the file.
bool PatchEntriesPastTheEnd(const std::string &strPath, uint32_t ulEntries)
{
    for (uint32_t s = 0; s < ulEntries; ++s) {
        uint32_t aul[2] = {4096, 0x7ff00000u}; // length, offset (little-endian host)
        if (!Patch(strPath, PACKAGE_TABLE_OFFSET + uint64_t{s} * sizeof(SubImageEntry) + 128, aul,
                   sizeof(aul))) {
            return false;
        }
    }
    return true;
}

struct Measured {
    long lPeakKiB = -1;
    int iExit = -1;
    long lLogBytes = -1; // the update log after the run
};

// One devsim run of "peak_rss update -local /mnt/usb all -check" with the
// package at /mnt/usb/Program.bin.
Measured RunCheck(const std::string &strPackage)
{
    std::vector<std::string> vecArgs = {BENCH_DEVSIM, "--board", "0", "--time-scale", "100",
                                        "--bind", BENCH_PEAK_RSS_DIR,
                                        "--put", strPackage + ":/mnt/usb/Program.bin", "--",
                                        "sh", "-c",
                                        "\"$0\" update -local /mnt/usb all -check; "
                                        "echo log-bytes $(wc -c < /var/log/update.log)",
                                        std::string(BENCH_PEAK_RSS_DIR) + "/peak_rss"};
    std::vector<char *> vecArgv;
    for (std::string &s : vecArgs) {
        vecArgv.push_back(&s[0]);
    }
    vecArgv.push_back(nullptr);
    int aiPipe[2];
    Measured stRun;
    if (pipe2(aiPipe, O_CLOEXEC) != 0) {
        return stRun;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(aiPipe[1], 1);
        int iNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (iNull >= 0) {
            dup2(iNull, 2);
        }
        execv(vecArgv[0], vecArgv.data());
        _exit(127);
    }
    close(aiPipe[1]);
    std::string strOut;
    char acBuf[4096];
    for (;;) {
        ssize_t n = read(aiPipe[0], acBuf, sizeof(acBuf));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        strOut.append(acBuf, static_cast<size_t>(n));
    }
    close(aiPipe[0]);
    int iStatus = 0;
    while (pid > 0 && waitpid(pid, &iStatus, 0) < 0 && errno == EINTR) {
    }
    size_t at = strOut.rfind("peak-rss-kib ");
    if (at == std::string::npos ||
        sscanf(strOut.c_str() + at, "peak-rss-kib %ld exit %d", &stRun.lPeakKiB, &stRun.iExit) != 2) {
        fprintf(stderr, "no measurement in the run's output:\n%s\n", strOut.c_str());
        stRun.lPeakKiB = -1;
    }
    at = strOut.rfind("log-bytes ");
    if (at == std::string::npos || sscanf(strOut.c_str() + at, "log-bytes %ld", &stRun.lLogBytes) != 1) {
        stRun.lLogBytes = -1;
    }
    return stRun;
}

// Peak resident memory of "pkgtool inspect FILE" run here; -1 when it
// could not run. Its exit status goes to *piExit.
long InspectPeakKiB(const std::string &strPackage, int *piExit)
{
    pid_t pid = fork();
    if (pid == 0) {
        int iNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (iNull >= 0) {
            dup2(iNull, 1);
            dup2(iNull, 2);
        }
        execl(BENCH_PKGTOOL, BENCH_PKGTOOL, "inspect", strPackage.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int iStatus = 0;
    rusage stUsage = {};
    pid_t done = -1;
    while (pid > 0 && (done = wait4(pid, &iStatus, 0, &stUsage)) < 0 && errno == EINTR) {
    }
    if (done != pid || !WIFEXITED(iStatus)) {
        return -1;
    }
    *piExit = WEXITSTATUS(iStatus);
    return stUsage.ru_maxrss;
}

struct Variant {
    const char *pszName;
    bool bWebTooBig;
    bool (*pfnPatch)(const std::string &);
};

const Variant kVariants[] = {
    {"valid", false, nullptr},
    {"count 1,000,000", false, [](const std::string &p) { return PatchCount(p, 1000000); }},
    {"count 14,913,066", false, [](const std::string &p) { return PatchCount(p, 14913066); }},
    {"64 entries past the end", false,
     [](const std::string &p) { return PatchCount(p, 64) && PatchEntriesPastTheEnd(p, 64); }},
    {"web over its partition", true, nullptr},
};

} // namespace

int main()
{
    BenchPackage stPackage;
    if (!stPackage.Make("check_rss_bench")) {
        return 1;
    }
    printf("Peak resident memory of \"update -local /mnt/usb all -check\" on board 0 (the updater "
           "and its children), refused vs valid package of the same size\n\n");
    printf("| package | case | exit | peak RSS | vs valid | update log |\n|---|---|---|---|---|---|\n");
    double dWorst = 0;
    bool bOk = true;
    for (uint32_t ulMiB : {8u, 64u, 256u}) {
        long lValid = -1;
        for (const Variant &v : kVariants) {
            if (!WritePackage(stPackage.Path(), ulMiB * kMiB, v.bWebTooBig) ||
                (v.pfnPatch != nullptr && !v.pfnPatch(stPackage.Path()))) {
                return 1;
            }
            Measured m = RunCheck(stPackage.Path());
            if (m.lPeakKiB <= 0) {
                return 1;
            }
            bool bWantOk = v.pfnPatch == nullptr && !v.bWebTooBig;
            if ((m.iExit == 0) != bWantOk) {
                fprintf(stderr, "%u MiB, %s: exit %d\n", ulMiB, v.pszName, m.iExit);
                bOk = false;
            }
            if (bWantOk) {
                lValid = m.lPeakKiB;
                printf("| %u MiB | %s | %d | %.1f MiB | | %ld bytes |\n", ulMiB, v.pszName, m.iExit,
                       m.lPeakKiB / 1024.0, m.lLogBytes);
                continue;
            }
            double dRatio = lValid > 0 ? static_cast<double>(m.lPeakKiB) / lValid : 0;
            dWorst = std::max(dWorst, dRatio);
            printf("| %u MiB | %s | %d | %.1f MiB | %.2fx | %ld bytes |\n", ulMiB, v.pszName,
                   m.iExit, m.lPeakKiB / 1024.0, dRatio, m.lLogBytes);
        }
    }
    // pkgtool reads the table as the device does: a sparse 2 GiB file whose
    // count asks for 12,763,695 entries, all of which would lie inside it.
    if (!WritePackage(stPackage.Path(), 8 * kMiB, false)) {
        return 1;
    }
    int iValidExit = -1;
    long lValid = InspectPeakKiB(stPackage.Path(), &iValidExit);
    if (!PatchCount(stPackage.Path(), 12763695) || truncate(stPackage.Path().c_str(), 0x80000000LL) != 0) {
        return 1;
    }
    int iSparseExit = -1;
    long lSparse = InspectPeakKiB(stPackage.Path(), &iSparseExit);
    if (lValid <= 0 || lSparse <= 0 || iValidExit != 0 || iSparseExit != 1) {
        fprintf(stderr, "pkgtool inspect: exit %d and %d\n", iValidExit, iSparseExit);
        return 1;
    }
    double dInspect = static_cast<double>(lSparse) / lValid;
    dWorst = std::max(dWorst, dInspect);
    printf("\npkgtool inspect, valid 8 MiB package: %.1f MiB; sparse 2 GiB, count 12,763,695: "
           "%.1f MiB (%.2fx)\n",
           lValid / 1024.0, lSparse / 1024.0, dInspect);
    printf("\nworst refused vs valid: %.2fx (bound 1.2x)\n", dWorst);
    return bOk && dWorst <= 1.2 ? 0 : 1;
}
