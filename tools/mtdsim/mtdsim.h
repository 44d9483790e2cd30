#pragma once

// libmtdsim: the simulated device kernel. Preloaded into every process of a
// simulated board, it presents MTD character devices backed by chip files,
// the NVRAM driver and the board's /proc files, and keeps flash rules.
// Everything here runs inside foreign processes (sh, cat, the updater), so
// it allocates nothing, throws nothing and calls the real C library only
// through the pointers resolved at start.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/stat.h>
#include <sys/types.h>

namespace mtdsim {

constexpr size_t PATH_CAP = 1024;
constexpr size_t NAME_CAP = 64;
constexpr int MAX_CHIPS = 16;
constexpr int MAX_WINDOWS = 64;
constexpr int MAX_BAD = 256;
constexpr int MAX_FAULTS = 64;
constexpr int MAX_FILES = 64;
constexpr int MAX_NVRAM = 4;

// The cut kinds are a power cut in the middle of an operation: the write (or
// erase) covering the offset does the part before it, then the process dies
// at once by SIGKILL, as the board would lose its power. flip-write stores
// the byte with the bit flipped and reports success (a silent write fault);
// tamper flips the bit of a byte of a file when the erase block that holds
// the offset is erased (the package changing under a writer that has
// started).
enum FaultKind {
    FAULT_WRITE_EIO = 1,
    FAULT_SHORT_WRITE,
    FAULT_ERASE_EIO,
    FAULT_FLIP_READ,
    FAULT_CUT_WRITE,
    FAULT_CUT_ERASE,
    FAULT_FLIP_WRITE,
    FAULT_TAMPER,
    FAULT_TAMPER_CREATE, // the file changes when the process creates szTrigger
    FAULT_KINDS_END,
};

struct Chip {
    char szName[NAME_CAP];
    char szFile[PATH_CAP];
    char szState[PATH_CAP]; // fault counts and NAND page marks, shared by all processes
    bool bNand;
    bool bBadBlockTest; // MEMGETBADBLOCK answers (NAND with badblocks=yes)
    uint64_t ullSize;
    uint32_t uiEraseSize;
    uint32_t uiWriteSize;
    uint32_t uiOobSize; // what MEMGETINFO reports; the emulator keeps no spare area
    int iFaults; // faults of this chip; their slots in the state file
};

struct Window {
    char szPath[PATH_CAP];
    char szName[NAME_CAP];
    char szPlaceholder[PATH_CAP]; // the real file an open descriptor points at
    int iChip;
    uint64_t ullOffset;
    uint64_t ullSize;
    unsigned int uiMinor;
    dev_t stDev;
    ino64_t stIno;
    // What MEMGETINFO reports, when a description gives a driver with a
    // broken geometry (info-size=, info-erasesize=, info-writesize=); the
    // flash rules keep the chip's own. INFO_AS_CHIP: as the chip is.
    uint64_t aullInfo[3];
};

enum { INFO_SIZE = 0, INFO_ERASESIZE, INFO_WRITESIZE };
constexpr uint64_t INFO_AS_CHIP = ~0ULL;

struct Bad {
    int iChip;
    uint64_t ullBlock; // start of the bad erase block
};

struct Fault {
    int iChip;
    int iKind;
    uint64_t ullOffset;
    int iBit;
    long long llCount; // -1: fires every time
    int iSlot;
    char szFile[PATH_CAP]; // tamper: the file changed
    uint64_t ullFileAt;    // tamper: the byte of it
    char szTrigger[PATH_CAP]; // tamper-create: the path whose creation changes it
    unsigned char aucXor[32]; // tamper: bytes XORed in from ullFileAt on instead of a bit
    int iXorLen;
};

struct Redirect {
    char szPath[PATH_CAP];
    char szSource[PATH_CAP];
};

struct Nvram {
    char szPath[PATH_CAP];
    char szLog[PATH_CAP];
    char szPlaceholder[PATH_CAP];
    dev_t stDev;
    ino64_t stIno;
};

struct Config {
    Chip astChips[MAX_CHIPS];
    int iChips;
    Window astWindows[MAX_WINDOWS];
    int iWindows;
    Bad astBad[MAX_BAD];
    int iBad;
    Fault astFaults[MAX_FAULTS];
    int iFaults;
    Redirect astFiles[MAX_FILES];
    int iFiles;
    Nvram astNvram[MAX_NVRAM];
    int iNvram;
    char szOplog[PATH_CAP];
};

extern Config g_stConfig;

// The C library's own functions, resolved once at start. The emulator's own
// file work goes through the 64-bit forms, so that on a 32-bit system too it
// reaches past 2 GiB and takes the host's 64-bit inode numbers.
struct Real {
    int (*open)(const char *, int, ...);
    int (*open64)(const char *, int, ...);
    int (*openat)(int, const char *, int, ...);
    int (*openat64)(int, const char *, int, ...);
    int (*close)(int);
    ssize_t (*read)(int, void *, size_t);
    ssize_t (*write)(int, const void *, size_t);
    ssize_t (*pread)(int, void *, size_t, off_t);
    ssize_t (*pwrite)(int, const void *, size_t, off_t);
    ssize_t (*pread64)(int, void *, size_t, off64_t);
    ssize_t (*pwrite64)(int, const void *, size_t, off64_t);
    off_t (*lseek)(int, off_t, int);
    off64_t (*lseek64)(int, off64_t, int);
    int (*ioctl)(int, unsigned long, ...);
    int (*fstat)(int, struct stat *);
    int (*stat)(const char *, struct stat *);
    int (*lstat)(const char *, struct stat *);
    int (*fstatat)(int, const char *, struct stat *, int);
    int (*fstat64)(int, struct stat64 *);
    int (*stat64)(const char *, struct stat64 *);
    int (*lstat64)(const char *, struct stat64 *);
    int (*fstatat64)(int, const char *, struct stat64 *, int);
    int (*statx)(int, const char *, int, unsigned int, struct statx *);
    int (*access)(const char *, int);
    int (*faccessat)(int, const char *, int, int);
    int (*dup)(int);
    int (*dup2)(int, int);
    int (*dup3)(int, int, int);
    int (*fcntl)(int, int, ...);
    int (*fcntl64)(int, int, ...);
    FILE *(*fopen)(const char *, const char *);
    FILE *(*fopen64)(const char *, const char *);
    FILE *(*fdopen)(int, const char *);
};

extern Real g_stReal;

// config.cpp: reads the description file; false after writing why to fd 2.
bool LoadConfig(const char *pszPath);

// flash.cpp: start-up of chip and state files, and the device operations.
// Offsets are window-relative; results are byte counts or -1 with errno.
bool PrepareChips();
ssize_t WindowRead(const Window &stWin, uint64_t ullPos, void *pBuf, size_t ulLen);
ssize_t WindowWrite(const Window &stWin, uint64_t ullPos, const void *pBuf, size_t ulLen);
int WindowErase(const Window &stWin, uint64_t ullStart, uint64_t ullLen);
int WindowBadBlock(const Window &stWin, long long llOffset);
int WindowUnlock(const Window &stWin, uint64_t ullStart, uint64_t ullLen);
int NvramStore(const Nvram &stNvram, const void *pRecord);
// The open of a path with O_CREAT: a tamper-create fault on it fires.
void CreatingFile(const char *pszPath);

// Writes one line to the operation log (when one is configured).
void OpLog(const char *pszFmt, ...) __attribute__((format(printf, 1, 2)));
// Writes "mtdsim: " and the text to fd 2.
void Complain(const char *pszFmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace mtdsim
