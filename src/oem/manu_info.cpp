#include "oem/manu_info.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include "base/report.h"
#include "base/unique_fd.h"
#include "base/work_files.h"

namespace {

struct IdentityKey {
    const char *pszKey;
    size_t ulCompare;
};

// The order decides when a key would match more than one entry.
const IdentityKey g_astIdentityKeys[] = {
    {"DEVICE_SERIAL_NUMBER", 20},
    {"MAC_ADDRESS", 11},
    {"BOARD_SERIAL_NUMBER", 19},
};

// Reads one piece of a line: at most cap-1 bytes, ending after a line feed.
// Unlike fgets it tells the length, so that bytes after a NUL in a line
// still pass through. Returns 0 at the end of the input.
size_t ReadPiece(FILE *fp, char *pszBuf, size_t cap)
{
    size_t ulLen = 0;
    while (ulLen + 1 < cap) {
        int c = getc(fp);
        if (c == EOF) {
            break;
        }
        pszBuf[ulLen++] = static_cast<char>(c);
        if (c == '\n') {
            break;
        }
    }
    pszBuf[ulLen] = '\0';
    return ulLen;
}

// Frees the line buffer of getline on every way out.
struct LineBuffer {
    char *pszLine = nullptr;
    size_t ulCap = 0;
    ~LineBuffer() { free(pszLine); }
};

} // namespace

const char *oem::ManuInfoIdentityKey(const char *pszPiece)
{
    // The key starts after any leading ':' and runs to the next one.
    const char *pszKey = pszPiece + strspn(pszPiece, ":");
    if (*pszKey == '\0') {
        return nullptr;
    }
    size_t ulKeyLen = strcspn(pszKey, ":");
    for (const IdentityKey &stId : g_astIdentityKeys) {
        if (ulKeyLen >= stId.ulCompare && memcmp(pszKey, stId.pszKey, stId.ulCompare) == 0) {
            return stId.pszKey;
        }
    }
    return nullptr;
}

size_t oem::ReadNvramLine(const char *pszNvram, const char *pszKey, char *pszLine, size_t cap)
{
    if (cap == 0) {
        return 0;
    }
    pszLine[0] = '\0';
    UniqueFile fp(fopen(pszNvram, "re"));
    if (!fp) {
        return 0;
    }
    // A whole line is matched, however long, and what the merge takes is its
    // head with the line end that a line filter prints after every line.
    LineBuffer stBuf;
    size_t ulKeyLen = strlen(pszKey);
    ssize_t lRead;
    while ((lRead = getline(&stBuf.pszLine, &stBuf.ulCap, fp.get())) > 0) {
        size_t ulLen = static_cast<size_t>(lRead);
        if (stBuf.pszLine[ulLen - 1] == '\n') {
            --ulLen;
        }
        if (memmem(stBuf.pszLine, ulLen, pszKey, ulKeyLen) == nullptr) {
            continue;
        }
        size_t ulOut = ulLen < cap - 1 ? ulLen : cap - 1;
        memcpy(pszLine, stBuf.pszLine, ulOut);
        if (ulOut < cap - 1) {
            pszLine[ulOut++] = '\n';
        }
        pszLine[ulOut] = '\0';
        return ulOut;
    }
    return 0;
}

int UPDATE_AdaptManuInfoAt(const char *pszNvram, const char *pszIn, const char *pszOut)
{
    // "r+": the bundle's file must be one this process could also rewrite.
    UniqueFile fpIn(fopen(pszIn, "r+e"));
    if (!fpIn) {
        UPDATE_REPORT("Read MaunInfoFile: %s failed\n", pszIn);
        return -1;
    }

    // Whatever lies at the output path (even a directory) gives way first,
    // and the file is made anew: a link put there meanwhile is never
    // written through.
    UniqueFile fpOut = Fdopen(UniqueFd(work_files::Create(pszOut, WORK_FILE_MODE)), "w+");
    if (!fpOut) {
        UPDATE_REPORT("Write MaunInfoFile: %s failed\n", pszOut);
        return -1;
    }

    char szPiece[MANUINFO_PIECE_MAX + 1];
    char szDevice[MANUINFO_PIECE_MAX + 1];
    size_t ulLen;
    while ((ulLen = ReadPiece(fpIn.get(), szPiece, sizeof(szPiece))) > 0) {
        const char *pszData = szPiece;
        const char *pszKey = oem::ManuInfoIdentityKey(szPiece);
        if (pszKey != nullptr) {
            size_t ulDevice = oem::ReadNvramLine(pszNvram, pszKey, szDevice, sizeof(szDevice));
            if (ulDevice > 0) {
                pszData = szDevice;
                ulLen = ulDevice;
            }
        }
        if (fwrite(pszData, 1, ulLen, fpOut.get()) != ulLen) {
            UPDATE_REPORT("Write MaunInfoFile: %s failed\n", pszOut);
            return -1;
        }
    }
    // A read error would leave the merged file short of the bundle's lines.
    if (ferror(fpIn.get())) {
        UPDATE_REPORT("Read MaunInfoFile: %s failed\n", pszIn);
        return -1;
    }
    // Buffered lines reach the file only here; a failure now is a short file.
    if (fpOut.Close() != 0) {
        UPDATE_REPORT("Write MaunInfoFile: %s failed\n", pszOut);
        return -1;
    }
    return 0;
}
