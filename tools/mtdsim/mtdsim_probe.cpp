// mtdsim_probe DEVICE COMMAND... : drives one (simulated) device with the
// plain system calls a flash tool would make and prints one line per
// command, so that a test or a script can check what the device did.
//
//   info                 MEMGETINFO           -> info type=.. size=0x.. erasesize=0x.. writesize=0x..
//   erase START LEN      MEMERASE             -> erase ok | erase ERRNO
//   write OFF HEXBYTES   pwrite               -> write COUNT | write ERRNO
//   fill OFF LEN BYTE    pwrite of LEN copies -> write COUNT | write ERRNO
//   read OFF LEN         pread                -> read HEXBYTES | read ERRNO
//   bad OFF              MEMGETBADBLOCK       -> bad RESULT | bad ERRNO
//   unlock START LEN     MEMUNLOCK            -> unlock ok | unlock ERRNO
//   nvram NAME VALUE     NVRAM request        -> nvram ok | nvram ERRNO
//   stat                 fstat                -> stat chr MAJOR:MINOR | stat other
//   dump FILE            the whole device into FILE -> dump COUNT | dump ERRNO
//   fread OFF LEN        fopen, fseek, fread and MEMGETINFO on fileno
//                                             -> fread HEXBYTES size=0x.. | fread ERRNO
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

// Gives the symbolic name of errno, such as "EIO", which does not change with the locale. It reads
// errno at the moment of the call, so it has to run before anything else that can set errno. A
// number the C library has no name for gives "EUNKNOWN".
const char *ErrName()
{
    const char *pszName = strerrorname_np(errno);
    return pszName != nullptr ? pszName : "EUNKNOWN";
}

// Base 0 lets the prefix choose the radix: "0x20000" is hexadecimal, "010" is octal and gives 8,
// "4096" is decimal. Text without digits gives 0 and is not reported.
unsigned long long Number(const char *pszText)
{
    return strtoull(pszText, nullptr, 0);
}

// Takes the digits in pairs and drops an odd one at the end: "a1b2c" gives the two bytes a1 and
// b2.
std::vector<unsigned char> FromHex(const char *pszHex)
{
    std::vector<unsigned char> data;
    for (size_t i = 0; pszHex[i] != '\0' && pszHex[i + 1] != '\0'; i += 2) {
        char szByte[3] = {pszHex[i], pszHex[i + 1], '\0'};
        data.push_back(static_cast<unsigned char>(strtoul(szByte, nullptr, 16)));
    }
    return data;
}

// Two digits a byte with nothing between them, the form FromHex takes, so read output can be
// passed back to write.
void PutHex(const unsigned char *pucData, size_t ulLen)
{
    for (size_t i = 0; i < ulLen; ++i) {
        printf("%02x", pucData[i]);
    }
}

// Does not return: callers rely on the exit and go on without a check of their own. Status 2 tells
// a wrong command line from a device that cannot be opened, which gives 1.
void Usage()
{
    fprintf(stderr, "usage: mtdsim_probe DEVICE COMMAND [ARGS]... (see the source)\n");
    exit(2);
}

} // namespace

// Runs the commands from left to right on one descriptor. A device operation that fails prints its
// errno name and the run goes on, still ending with status 0, so a script has to read the lines
// and not the status.
int main(int argc, char **argv)
{
    if (argc < 3) {
        Usage();
    }
    int iFd = open(argv[1], O_RDWR | O_CLOEXEC);
    if (iFd < 0) {
        printf("open %s\n", ErrName());
        return 1;
    }
    int i = 2;
    // Checks that iCount arguments follow the command at argv[i]. With "DEVICE erase 0 0x20000"
    // argc is 5 and i is 2, so 2 + 2 is below 5 and passes; without the length argc is 4 and Usage
    // ends the run.
    auto Need = [&](int iCount) {
        if (i + iCount >= argc) {
            Usage();
        }
    };
    while (i < argc) {
        std::string cmd = argv[i];
        if (cmd == "info") {
            struct mtd_info_user stInfo;
            memset(&stInfo, 0, sizeof(stInfo));
            if (ioctl(iFd, MEMGETINFO, &stInfo) != 0) {
                printf("info %s\n", ErrName());
            } else {
                printf("info type=%u size=0x%x erasesize=0x%x writesize=0x%x oobsize=%u\n",
                       stInfo.type, stInfo.size, stInfo.erasesize, stInfo.writesize,
                       stInfo.oobsize);
            }
            i += 1;
        } else if (cmd == "erase" || cmd == "unlock") {
            Need(2);
            // Both fields are 32 bits wide, so start and length lose whatever lies above 4 GiB.
            struct erase_info_user stRange;
            stRange.start = static_cast<__u32>(Number(argv[i + 1]));
            stRange.length = static_cast<__u32>(Number(argv[i + 2]));
            int iRet = ioctl(iFd, cmd == "erase" ? MEMERASE : MEMUNLOCK, &stRange);
            printf("%s %s\n", cmd.c_str(), iRet == 0 ? "ok" : ErrName());
            i += 3;
        } else if (cmd == "write" || cmd == "fill") {
            std::vector<unsigned char> data;
            off_t llAt = static_cast<off_t>(Number(argv[i + 1]));
            if (cmd == "write") {
                Need(2);
                data = FromHex(argv[i + 2]);
                i += 3;
            } else {
                Need(3);
                data.assign(Number(argv[i + 2]), static_cast<unsigned char>(Number(argv[i + 3])));
                i += 4;
            }
            // One call and no retry for the rest: a short count is printed as it is, which makes a
            // short write visible. Fill shares this path and so prints "write" too.
            ssize_t lRet = pwrite(iFd, data.data(), data.size(), llAt);
            if (lRet < 0) {
                printf("write %s\n", ErrName());
            } else {
                printf("write %zd\n", lRet);
            }
        } else if (cmd == "read") {
            Need(2);
            // Sized by the length asked for, but just the lRet bytes received are printed, so a
            // read that runs into the end of the device gives shorter hex.
            std::vector<unsigned char> data(Number(argv[i + 2]));
            ssize_t lRet = pread(iFd, data.data(), data.size(), static_cast<off_t>(Number(argv[i + 1])));
            if (lRet < 0) {
                printf("read %s\n", ErrName());
            } else {
                printf("read ");
                PutHex(data.data(), static_cast<size_t>(lRet));
                printf("\n");
            }
            i += 3;
        } else if (cmd == "bad") {
            Need(1);
            loff_t llAt = static_cast<loff_t>(Number(argv[i + 1]));
            int iRet = ioctl(iFd, MEMGETBADBLOCK, &llAt);
            // Unlike the other requests here, this one answers through its return value: 0 for a
            // good block, positive for a bad one. So a negative value alone is an error.
            if (iRet < 0) {
                printf("bad %s\n", ErrName());
            } else {
                printf("bad %d\n", iRet);
            }
            i += 2;
        } else if (cmd == "nvram") {
            Need(2);
            // The request's argument: two fixed text fields, 64 + 1024 = 1088 bytes with no
            // padding, since both are char arrays.
            struct {
                char szName[64];
                char szValue[1024];
            } stRecord;
            memset(&stRecord, 0, sizeof(stRecord));
            // Longer text is cut to 63 characters for the name and 1023 for the value, so both
            // stay terminated; the memset leaves zeros behind them.
            snprintf(stRecord.szName, sizeof(stRecord.szName), "%s", argv[i + 1]);
            snprintf(stRecord.szValue, sizeof(stRecord.szValue), "%s", argv[i + 2]);
            int iRet = ioctl(iFd, 0x40615, &stRecord);
            printf("nvram %s\n", iRet == 0 ? "ok" : ErrName());
            i += 3;
        } else if (cmd == "stat") {
            struct stat stFile;
            if (fstat(iFd, &stFile) != 0) {
                printf("stat %s\n", ErrName());
            } else if (S_ISCHR(stFile.st_mode)) {
                printf("stat chr %u:%u\n", major(stFile.st_rdev), minor(stFile.st_rdev));
            } else {
                printf("stat other\n");
            }
            i += 1;
        } else if (cmd == "fread") {
            Need(2);
            std::vector<unsigned char> data(Number(argv[i + 2]));
            // Opens the device a second time by its path, so that the stdio route is exercised
            // apart from iFd and its file position.
            FILE *pstFile = fopen(argv[1], "r+be");
            struct mtd_info_user stInfo;
            memset(&stInfo, 0, sizeof(stInfo));
            // The order matters: fseek and fileno need a stream, and the first step that fails
            // leaves its errno for ErrName.
            if (pstFile == nullptr || fseek(pstFile, static_cast<long>(Number(argv[i + 1])), SEEK_SET) != 0 ||
                ioctl(fileno(pstFile), MEMGETINFO, &stInfo) != 0) {
                printf("fread %s\n", ErrName());
            } else {
                size_t ulGot = fread(data.data(), 1, data.size(), pstFile);
                printf("fread ");
                PutHex(data.data(), ulGot);
                printf(" size=0x%x\n", stInfo.size);
            }
            if (pstFile != nullptr) {
                fclose(pstFile);
            }
            i += 3;
        } else if (cmd == "dump") {
            Need(1);
            FILE *pstOut = fopen(argv[i + 1], "wbe");
            size_t ulTotal = 0;
            // read moves the descriptor's position, so the dump rewinds first; a second dump on
            // the same command line then starts at 0 again. The pread and pwrite commands leave
            // the position alone.
            bool bOk = pstOut != nullptr && lseek(iFd, 0, SEEK_SET) == 0;
            unsigned char aucBuf[65536];
            while (bOk) {
                ssize_t lRet = read(iFd, aucBuf, sizeof(aucBuf));
                if (lRet < 0) {
                    bOk = false;
                    break;
                }
                // A read of 0 bytes is the end of the device and the one way out of the loop that
                // counts as success.
                if (lRet == 0) {
                    break;
                }
                bOk = fwrite(aucBuf, 1, static_cast<size_t>(lRet), pstOut) ==
                      static_cast<size_t>(lRet);
                ulTotal += static_cast<size_t>(lRet);
            }
            // Buffered data may reach the file only at fclose, so a full disk can show up here
            // after all fwrite calls succeeded.
            if (pstOut != nullptr && fclose(pstOut) != 0) {
                bOk = false;
            }
            if (bOk) {
                printf("dump %zu\n", ulTotal);
            } else {
                printf("dump %s\n", ErrName());
            }
            i += 2;
        } else {
            Usage();
        }
    }
    close(iFd);
    return 0;
}
