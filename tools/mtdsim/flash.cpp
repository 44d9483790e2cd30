// Chip files, their shared state and the flash rules.
#include "mtdsim.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace mtdsim {

namespace {

// State file: header, then one fired-count per fault of the chip, then one
// bit per NAND page ("programmed since its erase").
struct StateHeader {
    // PrepareState compares this struct byte for byte and writes it out raw, so any change to a
    // field's size or order makes existing state files count as foreign and be reset.
    char szMagic[8];
    // Fixes where the page bitmap starts, because the fired-counts lie between the header and the
    // bitmap.
    uint32_t uiFaults;
    uint32_t uiPages;
    uint64_t ullSize;
    uint64_t ullReserved;
};

const char STATE_MAGIC[8] = {'M', 'T', 'D', 'S', 'I', 'M', '1', '\0'};
// Size of the stack buffers in FillTo and Program, so a transfer of any length runs in pieces of
// at most this many bytes.
constexpr size_t IO_CHUNK = 16384;

// A chip that is not NAND has no page marks, so its bitmap is empty. For NAND, 128 MiB with
// 2048-byte pages gives 65536 pages, which take 8192 bitmap bytes.
uint32_t PagesOf(const Chip &stChip)
{
    return stChip.bNand ? static_cast<uint32_t>(stChip.ullSize / stChip.uiWriteSize) : 0;
}

// The header takes 32 bytes and each count 4, so the count of slot 2 lies at 32 + 8 = 40.
off64_t CountsAt(int iSlot)
{
    return static_cast<off64_t>(sizeof(StateHeader) + 4 * static_cast<size_t>(iSlot));
}

// The bitmap follows the last count: with 3 faults it starts at 32 + 12 = 44, and page 10 is bit 2
// of the byte at 45.
off64_t BitmapAt(const Chip &stChip)
{
    return CountsAt(stChip.iFaults);
}

// Repeats partial writes until all bytes are stored. On false, a leading part may already have
// been written.
bool WriteAll(int iFd, const void *pBuf, size_t ulLen, off64_t llAt)
{
    const auto *pucBuf = static_cast<const unsigned char *>(pBuf);
    while (ulLen > 0) {
        ssize_t lRet = g_stReal.pwrite64(iFd, pucBuf, ulLen, llAt);
        if (lRet < 0 && errno == EINTR) {
            continue;
        }
        // A write that stores nothing counts as a failure too, since retrying it could loop for
        // ever. errno need not be set then, which is why Program and Erase set EIO themselves.
        if (lRet <= 0) {
            return false;
        }
        pucBuf += lRet;
        ulLen -= static_cast<size_t>(lRet);
        llAt += lRet;
    }
    return true;
}

// Reads what there is; bytes beyond the end of the file read as fill.
void ReadPadded(int iFd, void *pBuf, size_t ulLen, off64_t llAt, unsigned char ucFill)
{
    auto *pucBuf = static_cast<unsigned char *>(pBuf);
    size_t ulDone = 0;
    while (ulDone < ulLen) {
        ssize_t lRet = g_stReal.pread64(iFd, pucBuf + ulDone, ulLen - ulDone,
                                      llAt + static_cast<off64_t>(ulDone));
        if (lRet < 0 && errno == EINTR) {
            continue;
        }
        // End of file and a read error both end the loop, so the caller gets a full buffer in
        // either case. Chip data is padded with 0xff, as erased flash reads, and state with 0,
        // meaning not fired and not programmed.
        if (lRet <= 0) {
            break;
        }
        ulDone += static_cast<size_t>(lRet);
    }
    memset(pucBuf + ulDone, ucFill, ulLen - ulDone);
}

// Writes 0xff over [ullFrom, ullTo). It serves to create a chip file, to grow one and to erase a
// block; an empty range succeeds without a write.
bool FillTo(int iFd, uint64_t ullFrom, uint64_t ullTo)
{
    unsigned char aucFF[IO_CHUNK];
    memset(aucFF, 0xff, sizeof(aucFF));
    while (ullFrom < ullTo) {
        size_t ulLen = ullTo - ullFrom < sizeof(aucFF) ? ullTo - ullFrom : sizeof(aucFF);
        if (!WriteAll(iFd, aucFF, ulLen, static_cast<off64_t>(ullFrom))) {
            return false;
        }
        ullFrom += ulLen;
    }
    return true;
}

// The power fails at ullAt: the process ends here, without a word and
// without its exit handlers, like the board losing its supply.
[[noreturn]] void PowerCut(const Chip &stChip, uint64_t ullAt)
{
    // The log line must come before the kill, as nothing after it runs. The kernel closes the
    // descriptors of the dead process, which also drops the chip lock its session held.
    OpLog("cut %s 0x%llx\n", stChip.szName, static_cast<unsigned long long>(ullAt));
    kill(getpid(), SIGKILL);
    _exit(137);  // not reached: SIGKILL cannot be caught
}

// One chip operation holds the chip's state file locked, so that the
// processes of a run see one another's writes, counts and page marks.
class ChipSession {
public:
    // Blocks until no other session holds the chip. The lock belongs to this one open of the state
    // file, so a second session on the same chip inside the same process would wait for the first
    // for ever; never nest them.
    explicit ChipSession(int iChip) : m_stChip(g_stConfig.astChips[iChip]), m_iChip(iChip)
    {
        m_iState = g_stReal.open64(m_stChip.szState, O_RDWR | O_CLOEXEC);
        if (m_iState >= 0) {
            while (flock(m_iState, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
        // Opened only after the lock is taken. If either open fails the object still exists, so
        // callers must ask Ok() before they use it.
        m_iData = g_stReal.open64(m_stChip.szFile, O_RDWR | O_CLOEXEC);
    }
    ~ChipSession()
    {
        // Callers set errno and then return while the session is still alive, so the closes here
        // must not overwrite it.
        int iSaved = errno;
        if (m_iData >= 0) {
            g_stReal.close(m_iData);
        }
        // Closing the state file releases the lock, so it comes last, after the data file is done
        // with.
        if (m_iState >= 0) {
            g_stReal.close(m_iState);
        }
        errno = iSaved;
    }
    ChipSession(const ChipSession &) = delete;
    ChipSession &operator=(const ChipSession &) = delete;

    bool Ok() const { return m_iState >= 0 && m_iData >= 0; }
    const Chip &ChipOf() const { return m_stChip; }

    // Whether the fault fires now; a limited fault counts its firings.
    bool Fires(const Fault &stFault)
    {
        // A negative count means the fault fires each time and leaves the state file alone.
        if (stFault.llCount < 0) {
            return true;
        }
        uint32_t uiFired = 0;
        ReadPadded(m_iState, &uiFired, sizeof(uiFired), CountsAt(stFault.iSlot), 0);
        // The count lives in the state file, so firings in one process use up the limit for the
        // others. With llCount 2, the calls that find 0 and 1 fire and store 1 and 2; the next
        // finds 2 and does not fire. A count of 0 never fires.
        if (uiFired >= static_cast<uint64_t>(stFault.llCount)) {
            return false;
        }
        ++uiFired;
        (void)WriteAll(m_iState, &uiFired, sizeof(uiFired), CountsAt(stFault.iSlot));
        return true;
    }

    // The first fault of the kind covering [ullAt, ullAt + ullLen) that fires.
    const Fault *Firing(int iKind, uint64_t ullAt, uint64_t ullLen)
    {
        const Fault *pstBest = nullptr;
        for (int i = 0; i < g_stConfig.iFaults; ++i) {
            const Fault &stFault = g_stConfig.astFaults[i];
            // The offset is compared with ullAt first, so the unsigned subtraction cannot wrap. An
            // ullLen of 0 matches nothing.
            if (stFault.iChip == m_iChip && stFault.iKind == iKind && stFault.ullOffset >= ullAt &&
                stFault.ullOffset - ullAt < ullLen &&
                (pstBest == nullptr || stFault.ullOffset < pstBest->ullOffset)) {
                pstBest = &stFault;
            }
        }
        if (pstBest != nullptr && !Fires(*pstBest)) {
            return nullptr;
        }
        return pstBest;
    }

    // Tests whether the range overlaps a bad block, with both ends exclusive. With 0x20000-byte
    // blocks and a bad one at 0x40000, the range 0x30000 to 0x40000 only touches it and passes.
    // *pullBlock is written only when the result is true.
    bool BadIn(uint64_t ullAt, uint64_t ullLen, uint64_t *pullBlock) const
    {
        for (int i = 0; i < g_stConfig.iBad; ++i) {
            const Bad &stBad = g_stConfig.astBad[i];
            if (stBad.iChip == m_iChip && stBad.ullBlock < ullAt + ullLen &&
                ullAt < stBad.ullBlock + m_stChip.uiEraseSize) {
                *pullBlock = stBad.ullBlock;
                return true;
            }
        }
        return false;
    }

    void Read(uint64_t ullAt, void *pBuf, size_t ulLen)
    {
        ReadPadded(m_iData, pBuf, ulLen, static_cast<off64_t>(ullAt), 0xff);
    }

    // Programs bytes: flash can only clear bits, and a NAND page takes one
    // program between erases.
    bool Program(uint64_t ullAt, const unsigned char *pucNew, size_t ulLen)
    {
        bool bNeedsErase = false;
        unsigned char aucOld[IO_CHUNK];
        for (size_t ulDone = 0; ulDone < ulLen;) {
            size_t ulPart = ulLen - ulDone < sizeof(aucOld) ? ulLen - ulDone : sizeof(aucOld);
            Read(ullAt + ulDone, aucOld, ulPart);
            for (size_t i = 0; i < ulPart; ++i) {
                unsigned char ucNew = pucNew[ulDone + i];
                // A bit that is 1 in the new byte and 0 in the old one would need an erase.
                // Writing 0xf0 over 0x0f logs the violation and stores 0xf0 & 0x0f = 0x00. Only
                // the first such byte of a call is logged, and the write goes on.
                if (!bNeedsErase && (ucNew & ~aucOld[i]) != 0) {
                    bNeedsErase = true;
                    OpLog("violation %s 0x%llx write needs erase\n", m_stChip.szName,
                          static_cast<unsigned long long>(ullAt + ulDone + i));
                }
                aucOld[i] &= ucNew;
            }
            if (!WriteAll(m_iData, aucOld, ulPart, static_cast<off64_t>(ullAt + ulDone))) {
                errno = EIO;
                return false;
            }
            ulDone += ulPart;
        }
        // Pages are marked only after all their data is stored. MarkPages computes the last byte
        // as ullAt + ulLen - 1, so it must not see a length of 0.
        if (m_stChip.bNand && ulLen > 0) {
            MarkPages(ullAt, ulLen);
        }
        return true;
    }

    // A stored bit that flips: no flash rule applies to a fault.
    void Corrupt(uint64_t ullAt, int iBit)
    {
        unsigned char uc = 0xff;
        Read(ullAt, &uc, 1);
        uc ^= static_cast<unsigned char>(1U << iBit);
        (void)WriteAll(m_iData, &uc, 1, static_cast<off64_t>(ullAt));
    }

    // ullBlock must be the start of an erase block, as the fill runs one whole block from there.
    // The page marks are cleared only once the fill has succeeded, so a failed erase leaves them
    // set.
    bool Erase(uint64_t ullBlock)
    {
        if (!FillTo(m_iData, ullBlock, ullBlock + m_stChip.uiEraseSize)) {
            errno = EIO;
            return false;
        }
        if (m_stChip.bNand) {
            uint32_t uiPages = m_stChip.uiEraseSize / m_stChip.uiWriteSize;
            ChangePages(static_cast<uint32_t>(ullBlock / m_stChip.uiWriteSize), uiPages, false);
        }
        return true;
    }

private:
    void MarkPages(uint64_t ullAt, size_t ulLen)
    {
        // Rounds outwards to every page touched. With 2048-byte pages, 4096 bytes at 4096 give
        // first page 2 and last page 8191 / 2048 = 3, so two pages.
        uint32_t uiFirst = static_cast<uint32_t>(ullAt / m_stChip.uiWriteSize);
        uint32_t uiLast = static_cast<uint32_t>((ullAt + ulLen - 1) / m_stChip.uiWriteSize);
        ChangePages(uiFirst, uiLast - uiFirst + 1, true);
    }

    // Sets or clears the marks of a run of pages; setting a mark that is
    // already set is a second program of that page.
    void ChangePages(uint32_t uiFirst, uint32_t uiCount, bool bSet)
    {
        // uiCount must be at least 1, or the last byte is computed wrongly. Pages 10 to 13 all lie
        // in byte 1; longer runs go through the buffer 512 bytes, or 4096 pages, at a time.
        uint32_t uiByte0 = uiFirst / 8;
        uint32_t uiByte1 = (uiFirst + uiCount - 1) / 8;
        unsigned char aucBits[512];
        for (uint32_t uiAt = uiByte0; uiAt <= uiByte1; uiAt += sizeof(aucBits)) {
            uint32_t uiLen = uiByte1 - uiAt + 1 < sizeof(aucBits) ? uiByte1 - uiAt + 1
                                                                   : sizeof(aucBits);
            off64_t llAt = BitmapAt(m_stChip) + uiAt;
            ReadPadded(m_iState, aucBits, uiLen, llAt, 0);
            for (uint32_t uiPage = uiAt * 8; uiPage < (uiAt + uiLen) * 8; ++uiPage) {
                // The first and last byte can hold marks of pages outside the run. They are read
                // and written back unchanged.
                if (uiPage < uiFirst || uiPage >= uiFirst + uiCount) {
                    continue;
                }
                unsigned char &ucByte = aucBits[uiPage / 8 - uiAt];
                unsigned char ucMask = static_cast<unsigned char>(1U << (uiPage % 8));
                // The second program is only reported; the mark stays set and the data has already
                // been stored by Program.
                if (bSet && (ucByte & ucMask) != 0) {
                    OpLog("violation %s 0x%llx page programmed twice\n", m_stChip.szName,
                          static_cast<unsigned long long>(uiPage) * m_stChip.uiWriteSize);
                }
                ucByte = static_cast<unsigned char>(bSet ? (ucByte | ucMask) : (ucByte & ~ucMask));
            }
            (void)WriteAll(m_iState, aucBits, uiLen, llAt);
        }
    }

    const Chip &m_stChip;
    int m_iChip;
    // -1 stands for not open, which Ok() and the destructor both test for.
    int m_iState = -1;
    int m_iData = -1;
};

// Creates a missing chip file erased (all 0xff); true when this process
// made it, so that the chip's state starts afresh.
bool CreateChipFile(const Chip &stChip, bool *pbFresh)
{
    *pbFresh = false;
    struct stat64 stFile;
    // An existing file is accepted whatever its size; PrepareState grows one that is too short.
    if (g_stReal.stat64(stChip.szFile, &stFile) == 0) {
        return true;
    }
    char szTemp[PATH_CAP + 32];
    // The process id keeps processes that start together from filling the same temporary file.
    snprintf(szTemp, sizeof(szTemp), "%s.tmp%d", stChip.szFile, static_cast<int>(getpid()));
    int iFd = g_stReal.open64(szTemp, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (iFd < 0) {
        Complain("cannot create chip file %s: %s\n", stChip.szFile, strerror(errno));
        return false;
    }
    bool bOk = FillTo(iFd, 0, stChip.ullSize);
    g_stReal.close(iFd);
    // link makes the finished file appear under its real name in one step, so no process sees it
    // half filled. It fails with EEXIST when another process got there first; that file is then
    // used, and *pbFresh stays false so that its state is not wiped here.
    if (bOk && link(szTemp, stChip.szFile) == 0) {
        *pbFresh = true;
    } else if (!bOk || errno != EEXIST) {
        Complain("cannot create chip file %s: %s\n", stChip.szFile, strerror(errno));
        unlink(szTemp);
        return false;
    }
    unlink(szTemp);
    return true;
}

// Brings the state file into line with the configuration, under the same lock the chip sessions
// take, so that no operation sees a file half reset.
bool PrepareState(const Chip &stChip, bool bFresh)
{
    int iFd = g_stReal.open64(stChip.szState, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (iFd < 0) {
        Complain("cannot open state file %s: %s\n", stChip.szState, strerror(errno));
        return false;
    }
    while (flock(iFd, LOCK_EX) != 0 && errno == EINTR) {
    }
    StateHeader stWant;
    // Zeroes the reserved field as well, since the whole struct is compared and written.
    memset(&stWant, 0, sizeof(stWant));
    memcpy(stWant.szMagic, STATE_MAGIC, sizeof(STATE_MAGIC));
    stWant.uiFaults = static_cast<uint32_t>(stChip.iFaults);
    stWant.uiPages = PagesOf(stChip);
    stWant.ullSize = stChip.ullSize;
    StateHeader stHave;
    ReadPadded(iFd, &stHave, sizeof(stHave), 0, 0);
    bool bOk = true;
    // A new, short or foreign state file fails the comparison, because missing bytes read as 0. So
    // does a change of chip size, page count or number of faults, which would shift or resize the
    // tables behind the header.
    if (bFresh || memcmp(&stHave, &stWant, sizeof(stWant)) != 0) {
        // Cutting the file to nothing and extending it again leaves every count and page mark at
        // 0. The bitmap is rounded up to whole bytes, so 9 pages take (9 + 7) / 8 = 2.
        bOk = ftruncate64(iFd, 0) == 0 && WriteAll(iFd, &stWant, sizeof(stWant), 0) &&
              ftruncate64(iFd, BitmapAt(stChip) + (stWant.uiPages + 7) / 8) == 0;
    }
    // Grow a chip file that is shorter than the chip: erased flash reads 0xff.
    struct stat64 stFile;
    if (bOk && g_stReal.stat64(stChip.szFile, &stFile) == 0 &&
        static_cast<uint64_t>(stFile.st_size) < stChip.ullSize) {
        int iData = g_stReal.open64(stChip.szFile, O_RDWR | O_CLOEXEC);
        bOk = iData >= 0 && FillTo(iData, static_cast<uint64_t>(stFile.st_size), stChip.ullSize);
        if (iData >= 0) {
            g_stReal.close(iData);
        }
    }
    g_stReal.close(iFd);
    if (!bOk) {
        Complain("cannot prepare state file %s: %s\n", stChip.szState, strerror(errno));
    }
    return bOk;
}

// Makes sure the file exists, keeping the content of one that is already there, and hands back its
// device and inode numbers, which identify the file whatever path leads to it.
bool PreparePlaceholder(const char *pszPath, dev_t *pDev, ino64_t *pIno)
{
    int iFd = g_stReal.open64(pszPath, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    struct stat64 stFile;
    if (iFd < 0 || g_stReal.fstat64(iFd, &stFile) != 0) {
        Complain("cannot create %s: %s\n", pszPath, strerror(errno));
        if (iFd >= 0) {
            g_stReal.close(iFd);
        }
        return false;
    }
    g_stReal.close(iFd);
    *pDev = stFile.st_dev;
    *pIno = stFile.st_ino;
    return true;
}

// Takes over iFd and closes it on every path; a negative one means the open failed, and nothing is
// changed.
void ChangeFile(const Fault &stFault, int iFd)
{
    // One bit, or the bytes given (several at once, as a change that keeps
    // a CRC takes them).
    unsigned char aucBytes[sizeof(stFault.aucXor)] = {};
    const size_t ulLen = stFault.iXorLen > 0 ? static_cast<size_t>(stFault.iXorLen) : 1;
    // All the bytes must be there: if the range runs past the end of the file, it is left as it
    // was and nothing is logged.
    if (iFd >= 0 && g_stReal.pread64(iFd, aucBytes, ulLen, static_cast<off64_t>(stFault.ullFileAt)) ==
                        static_cast<ssize_t>(ulLen)) {
        for (size_t i = 0; i < ulLen; ++i) {
            aucBytes[i] ^= stFault.iXorLen > 0 ? stFault.aucXor[i]
                                               : static_cast<unsigned char>(1U << stFault.iBit);
        }
        if (WriteAll(iFd, aucBytes, ulLen, static_cast<off64_t>(stFault.ullFileAt))) {
            OpLog("fault tamper %s %llu bit %d bytes %zu\n", stFault.szFile,
                  static_cast<unsigned long long>(stFault.ullFileAt), stFault.iBit, ulLen);
        }
    }
    if (iFd >= 0) {
        g_stReal.close(iFd);
    }
}

// Flips a bit of a byte of an ordinary file (or XORs bytes in), as another
// process changing it would. A file under a lease is changed by a process
// of its own, as it would be: its open for writing waits until the lease's
// holder lets go (or the kernel's lease break time has passed), and the
// holder, told of it, goes on meanwhile.
void Tamper(const Fault &stFault)
{
    // Tamper runs in the middle of an erase or a file creation, whose own errno must not show the
    // fault's failed open.
    int iSaved = errno;
    // Without waiting: an open for writing of a file under a lease fails so
    // at once, and the lease's holder is told all the same.
    int iFd = g_stReal.open64(stFault.szFile, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (iFd < 0 && errno == EWOULDBLOCK) {
        pid_t pid = fork();
        if (pid == 0) {
            // Nothing of the process that set the fault off: not its chip
            // lock, not the output pipe its runner reads to the end.
            int iNull = g_stReal.open64("/dev/null", O_RDWR);
            for (int iStd = 0; iStd <= 2 && iNull >= 0; ++iStd) {
                (void)dup2(iNull, iStd);
            }
            (void)close_range(3, ~0U, 0);
            // This open blocks, unlike the one above, so the child does the waiting while the
            // parent returns at once.
            ChangeFile(stFault, g_stReal.open64(stFault.szFile, O_RDWR | O_CLOEXEC));
            // _exit skips the exit handlers and stdio buffers copied from the parent, which would
            // otherwise run or be flushed twice.
            _exit(0);
        }
        OpLog("fault tamper %s %llu by process %d under a lease\n", stFault.szFile,
              static_cast<unsigned long long>(stFault.ullFileAt), static_cast<int>(pid));
    } else {
        ChangeFile(stFault, iFd);
    }
    errno = iSaved;
}

} // namespace

void Complain(const char *pszFmt, ...)
{
    char szLine[PATH_CAP * 2];
    int iLen = snprintf(szLine, sizeof(szLine), "mtdsim: ");
    va_list ap;
    va_start(ap, pszFmt);
    // Appends behind the prefix, and an overlong message is cut to fit the buffer.
    vsnprintf(szLine + iLen, sizeof(szLine) - static_cast<size_t>(iLen), pszFmt, ap);
    va_end(ap);
    (void)!g_stReal.write(2, szLine, strlen(szLine));
}

// Does nothing when no log file is configured. errno is kept, because WindowErase logs the blocks
// it has erased after it has already set the error it returns.
void OpLog(const char *pszFmt, ...)
{
    if (g_stConfig.szOplog[0] == '\0') {
        return;
    }
    char szLine[PATH_CAP * 2];
    va_list ap;
    va_start(ap, pszFmt);
    int iLen = vsnprintf(szLine, sizeof(szLine), pszFmt, ap);
    va_end(ap);
    if (iLen <= 0) {
        return;
    }
    // vsnprintf returns the length the full text would have had, which can exceed the buffer, so
    // the length to write is capped at what was stored.
    size_t ulLen = static_cast<size_t>(iLen) < sizeof(szLine) ? static_cast<size_t>(iLen)
                                                              : sizeof(szLine) - 1;
    int iSaved = errno;
    // One append per line keeps the lines of concurrent processes whole.
    int iFd = g_stReal.open64(g_stConfig.szOplog, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (iFd >= 0) {
        (void)!g_stReal.write(iFd, szLine, ulLen);
        g_stReal.close(iFd);
    }
    errno = iSaved;
}

// Must succeed before any window is used: sessions open the chip and state files without O_CREAT.
// It stops at the first failure.
bool PrepareChips()
{
    for (int i = 0; i < g_stConfig.iChips; ++i) {
        bool bFresh = false;
        // The chip file comes first, because only its creation tells PrepareState whether old
        // counts and marks must go.
        if (!CreateChipFile(g_stConfig.astChips[i], &bFresh) ||
            !PrepareState(g_stConfig.astChips[i], bFresh)) {
            return false;
        }
    }
    for (int i = 0; i < g_stConfig.iWindows; ++i) {
        Window &stWin = g_stConfig.astWindows[i];
        if (!PreparePlaceholder(stWin.szPlaceholder, &stWin.stDev, &stWin.stIno)) {
            return false;
        }
    }
    for (int i = 0; i < g_stConfig.iNvram; ++i) {
        Nvram &stNvram = g_stConfig.astNvram[i];
        if (!PreparePlaceholder(stNvram.szPlaceholder, &stNvram.stDev, &stNvram.stIno)) {
            return false;
        }
    }
    return true;
}

ssize_t WindowRead(const Window &stWin, uint64_t ullPos, void *pBuf, size_t ulLen)
{
    // Reading at or past the end gives 0, as at the end of a file. The clamp below subtracts
    // instead of adding, so a huge ulLen cannot overflow it.
    if (ullPos >= stWin.ullSize || ulLen == 0) {
        return 0;
    }
    if (ulLen > stWin.ullSize - ullPos) {
        ulLen = stWin.ullSize - ullPos;
    }
    ChipSession stSession(stWin.iChip);
    if (!stSession.Ok()) {
        errno = EIO;
        return -1;
    }
    uint64_t ullAt = stWin.ullOffset + ullPos;
    stSession.Read(ullAt, pBuf, ulLen);
    auto *pucBuf = static_cast<unsigned char *>(pBuf);
    // Every matching fault is applied, not just one, and only to the caller's buffer: the chip
    // file keeps its bits, so a later read can return the right data once a limited fault is used
    // up.
    for (int i = 0; i < g_stConfig.iFaults; ++i) {
        const Fault &stFault = g_stConfig.astFaults[i];
        if (stFault.iChip == stWin.iChip && stFault.iKind == FAULT_FLIP_READ &&
            stFault.ullOffset >= ullAt && stFault.ullOffset - ullAt < ulLen &&
            stSession.Fires(stFault)) {
            pucBuf[stFault.ullOffset - ullAt] ^= static_cast<unsigned char>(1U << stFault.iBit);
        }
    }
    return static_cast<ssize_t>(ulLen);
}

// The checks that refuse a write come first, then the faults that shorten it, then the program
// itself. The result can be less than asked for, through the end of the window or a short-write
// fault.
ssize_t WindowWrite(const Window &stWin, uint64_t ullPos, const void *pBuf, size_t ulLen)
{
    if (ulLen == 0) {
        return 0;
    }
    if (ullPos >= stWin.ullSize) {
        errno = ENOSPC;
        return -1;
    }
    if (ulLen > stWin.ullSize - ullPos) {
        ulLen = stWin.ullSize - ullPos;
    }
    ChipSession stSession(stWin.iChip);
    if (!stSession.Ok()) {
        errno = EIO;
        return -1;
    }
    const Chip &stChip = stSession.ChipOf();
    uint64_t ullAt = stWin.ullOffset + ullPos;
    uint64_t ullBlock = 0;
    // One bad block anywhere in the range refuses the whole write, so nothing is programmed in the
    // good blocks before it either.
    if (stSession.BadIn(ullAt, ulLen, &ullBlock)) {
        OpLog("violation %s 0x%llx write to bad block\n", stChip.szName,
              static_cast<unsigned long long>(ullBlock));
        errno = EIO;
        return -1;
    }
    // NAND programs whole pages: the driver refuses a write that does not
    // start and end on a page boundary.
    if (stChip.bNand && (ullAt % stChip.uiWriteSize != 0 || ulLen % stChip.uiWriteSize != 0)) {
        OpLog("violation %s 0x%llx write of 0x%llx bytes not on page boundaries\n",
              stChip.szName, static_cast<unsigned long long>(ullAt),
              static_cast<unsigned long long>(ulLen));
        errno = EINVAL;
        return -1;
    }
    // Firing can use up a count, so the order of these calls matters: a write that fails here
    // leaves the short-write, cut and flip faults unspent.
    if (stSession.Firing(FAULT_WRITE_EIO, ullAt, ulLen) != nullptr) {
        errno = EIO;
        return -1;
    }
    // A device that takes a part of a write takes whole pages of it.
    uint64_t ullUnit = stChip.bNand ? stChip.uiWriteSize : 1;
    const Fault *pstShort = stSession.Firing(FAULT_SHORT_WRITE, ullAt, ulLen);
    if (pstShort != nullptr) {
        // Rounds down to whole units. With 2048-byte pages, a write at 0x1000 and a fault at
        // 0x1900 give 0x900 / 0x800 * 0x800 = 0x800, one page. A fault in the first page gives 0,
        // and the call returns 0 with nothing written.
        ulLen = (pstShort->ullOffset - ullAt) / ullUnit * ullUnit;
    }
    // Looks only at the shortened range, so a cut that lies beyond the short write neither fires
    // nor is counted.
    const Fault *pstCut = stSession.Firing(FAULT_CUT_WRITE, ullAt, ulLen);
    size_t ulDone = ulLen;
    if (pstCut != nullptr) {
        ulDone = (pstCut->ullOffset - ullAt) / ullUnit * ullUnit;
    }
    if (ulDone > 0) {
        if (!stSession.Program(ullAt, static_cast<const unsigned char *>(pBuf), ulDone)) {
            return -1;
        }
        OpLog("write %s 0x%llx 0x%llx\n", stChip.szName, static_cast<unsigned long long>(ullAt),
              static_cast<unsigned long long>(ulDone));
        // Searches only the bytes really programmed, and runs after Program so that the flip lands
        // on the stored data.
        const Fault *pstFlip = stSession.Firing(FAULT_FLIP_WRITE, ullAt, ulDone);
        if (pstFlip != nullptr) {
            stSession.Corrupt(pstFlip->ullOffset, pstFlip->iBit);
            OpLog("fault %s 0x%llx flip-write bit %d\n", stChip.szName,
                  static_cast<unsigned long long>(pstFlip->ullOffset), pstFlip->iBit);
        }
    }
    // The cut waits until the part before it is stored and logged, so the next run finds exactly
    // those bytes on the chip.
    if (pstCut != nullptr) {
        PowerCut(stChip, ullAt + ulDone);
    }
    return static_cast<ssize_t>(ulLen);
}

// Start and length must be whole erase blocks within the window. A length of 0 succeeds without an
// erase, except at the very end of the window, where the start itself is refused.
int WindowErase(const Window &stWin, uint64_t ullStart, uint64_t ullLen)
{
    const Chip &stChip = g_stConfig.astChips[stWin.iChip];
    if (ullStart >= stWin.ullSize || ullLen > stWin.ullSize - ullStart ||
        ullStart % stChip.uiEraseSize != 0 || ullLen % stChip.uiEraseSize != 0) {
        errno = EINVAL;
        return -1;
    }
    ChipSession stSession(stWin.iChip);
    if (!stSession.Ok()) {
        errno = EIO;
        return -1;
    }
    uint64_t ullFirst = stWin.ullOffset + ullStart;
    uint64_t ullDone = 0;
    int iRet = 0;
    bool bCut = false;
    // Works block by block, and ullDone counts only blocks finished. A failure stops the loop, but
    // blocks erased before it stay erased.
    for (; ullDone < ullLen; ullDone += stChip.uiEraseSize) {
        uint64_t ullBlock = ullFirst + ullDone;
        uint64_t ullBad = 0;
        if (stSession.BadIn(ullBlock, stChip.uiEraseSize, &ullBad)) {
            OpLog("violation %s 0x%llx erase of bad block\n", stChip.szName,
                  static_cast<unsigned long long>(ullBad));
            errno = EIO;
            iRet = -1;
            break;
        }
        if (stSession.Firing(FAULT_ERASE_EIO, ullBlock, stChip.uiEraseSize) != nullptr) {
            errno = EIO;
            iRet = -1;
            break;
        }
        // The cut strikes before its block is touched. With 0x20000-byte blocks and a cut in the
        // third, two blocks are erased, 0x40000 bytes are logged and the power fails at the start
        // of the third.
        if (stSession.Firing(FAULT_CUT_ERASE, ullBlock, stChip.uiEraseSize) != nullptr) {
            bCut = true;
            break;
        }
        if (!stSession.Erase(ullBlock)) {
            iRet = -1;
            break;
        }
        // Asked only after the block is erased, so the other file changes between this erase and
        // the next step of the caller.
        const Fault *pstTamper = stSession.Firing(FAULT_TAMPER, ullBlock, stChip.uiEraseSize);
        if (pstTamper != nullptr) {
            Tamper(*pstTamper);
        }
    }
    // Logs the finished part even when the loop ended early, and before PowerCut, which does not
    // return.
    if (ullDone > 0) {
        OpLog("erase %s 0x%llx 0x%llx\n", stChip.szName, static_cast<unsigned long long>(ullFirst),
              static_cast<unsigned long long>(ullDone));
    }
    if (bCut) {
        PowerCut(stChip, ullFirst + ullDone);
    }
    return iRet;
}

// Sets off the tamper faults whose trigger is exactly this path; the comparison is by text, so
// another spelling of the same file does not match.
void CreatingFile(const char *pszPath)
{
    for (int i = 0; i < g_stConfig.iFaults; ++i) {
        const Fault &stFault = g_stConfig.astFaults[i];
        if (stFault.iKind != FAULT_TAMPER_CREATE || strcmp(stFault.szTrigger, pszPath) != 0) {
            continue;
        }
        // The fired-count is kept in the state file of the fault's chip, so that chip must be
        // locked even though the file changed is an ordinary one. The session ends with each pass,
        // before the next fault may lock the same chip.
        ChipSession stSession(stFault.iChip);
        if (stSession.Ok() && stSession.Fires(stFault)) {
            Tamper(stFault);
        }
    }
}

// Returns 1 for a bad block, 0 for a good one and -1 with errno on error. It reads only the
// configuration, so it needs no session. Any offset inside the block will do, not just its start.
int WindowBadBlock(const Window &stWin, long long llOffset)
{
    const Chip &stChip = g_stConfig.astChips[stWin.iChip];
    if (!stChip.bBadBlockTest) {
        errno = EOPNOTSUPP;
        return -1;
    }
    if (llOffset < 0 || static_cast<uint64_t>(llOffset) >= stWin.ullSize) {
        errno = EINVAL;
        return -1;
    }
    uint64_t ullAt = stWin.ullOffset + static_cast<uint64_t>(llOffset);
    for (int i = 0; i < g_stConfig.iBad; ++i) {
        const Bad &stBad = g_stConfig.astBad[i];
        if (stBad.iChip == stWin.iChip && ullAt >= stBad.ullBlock &&
            ullAt - stBad.ullBlock < stChip.uiEraseSize) {
            return 1;
        }
    }
    return 0;
}

// Checks the range and logs it; no lock state is kept, so writes and erases do not depend on it.
// Unlike WindowErase, it accepts an empty range at the end of the window and asks for no block
// alignment.
int WindowUnlock(const Window &stWin, uint64_t ullStart, uint64_t ullLen)
{
    if (ullStart > stWin.ullSize || ullLen > stWin.ullSize - ullStart) {
        errno = EINVAL;
        return -1;
    }
    OpLog("unlock %s 0x%llx 0x%llx\n", stWin.szPath,
          static_cast<unsigned long long>(stWin.ullOffset + ullStart),
          static_cast<unsigned long long>(ullLen));
    return 0;
}

int NvramStore(const Nvram &stNvram, const void *pRecord)
{
    // The layout the caller's record must have: a name of 64 bytes followed directly by a value of
    // 1024.
    struct Record {
        char szName[64];
        char szValue[1024];
    };
    const auto *pstRecord = static_cast<const Record *>(pRecord);
    if (pstRecord == nullptr) {
        errno = EFAULT;
        return -1;
    }
    char szLine[64 + 1024 + 4];
    // The precisions stop the reads at 63 and 1023 bytes even if a field has no terminator. The
    // longest line is 63 + 1 + 1023 + 1 = 1088 characters, which fits the buffer, so iLen is
    // always the length stored.
    int iLen = snprintf(szLine, sizeof(szLine), "%.*s=%.*s\n", 63, pstRecord->szName, 1023,
                        pstRecord->szValue);
    int iFd = g_stReal.open64(stNvram.szLog, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (iFd < 0) {
        errno = EIO;
        return -1;
    }
    // The record goes out in a single append, so lines from several processes do not mix; a
    // partial write is reported as EIO.
    ssize_t lRet = g_stReal.write(iFd, szLine, static_cast<size_t>(iLen));
    g_stReal.close(iFd);
    if (lRet != iLen) {
        errno = EIO;
        return -1;
    }
    return 0;
}

} // namespace mtdsim
