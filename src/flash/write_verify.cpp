// Reading a write back. The platform's tools report success when the kernel
// took the data; what lands in flash can still differ (a weak block, a
// driver fault, a package that changed after its CRC was checked). So after
// every attempt the range is read back from the device the way the tool
// laid it out and compared with the digest the package check took (its
// SHA-256 where it took one).

#include <mtd/mtd-user.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "base/io.h"
#include "base/report.h"
#include "base/unique_fd.h"
#include "flash/partition_writer.h"
#include "package/crc.h"
#include "package/range_match.h"

namespace {

constexpr size_t kPiece = PACKAGE_PIECE_SIZE;

// The written range's data bytes as the device holds them, in order: from
// a flash offset on NOR and in a volume, from the device's first good block
// on NAND, stepping over bad blocks as the NAND tools do when they write.
class DeviceStream {
public:
    DeviceStream(int fd, const WritePlan *pstPlan, const mtd_info_user *pstInfo)
        : m_fd(fd), m_bSkipBad(pstPlan->iVerify == VERIFY_NAND || pstPlan->iVerify == VERIFY_NAND_OOB),
          m_ullPos(pstPlan->iVerify == VERIFY_NOR ? pstPlan->ulVerifyOffset : 0),
          m_ullBlock(pstInfo->erasesize), m_ullSize(pstInfo->size), m_buf(kPiece)
    {
    }

    bool Ok() const { return static_cast<bool>(m_buf); }

    // The data bytes buffered from the device's next byte on (at least one),
    // and that byte's device offset; false after a report.
    bool Peek(const char *pszDevice, const unsigned char **ppucData, size_t *pulAvail,
              uint64_t *pullAt)
    {
        if (m_ulHave == m_ulUsed && !Fill(pszDevice)) {
            return false;
        }
        *ppucData = m_buf.get() + m_ulUsed;
        *pulAvail = m_ulHave - m_ulUsed;
        *pullAt = m_ullBufAt + m_ulUsed;
        return true;
    }
    void Consume(size_t ulLen) { m_ulUsed += ulLen; }

private:
    bool Fill(const char *pszDevice)
    {
        if (m_bSkipBad) {
            // A block that starts here is looked at once, before its first
            // byte is read.
            while (m_ullPos % m_ullBlock == 0 && m_ullPos < m_ullSize) {
                loff_t llAt = static_cast<loff_t>(m_ullPos);
                int iBad = ioctl(m_fd, MEMGETBADBLOCK, &llAt);
                if (iBad < 0 && errno != EOPNOTSUPP) {
                    UPDATE_REPORT("Verify flash failed, mtd:%s: bad block test at 0x%llx failed: %s\n",
                                  pszDevice, static_cast<unsigned long long>(m_ullPos),
                                  strerror(errno));
                    return false;
                }
                if (iBad <= 0) {
                    break;
                }
                m_ullPos += m_ullBlock;
            }
        }
        size_t ulWant = kPiece;
        if (m_bSkipBad) {
            ulWant = static_cast<size_t>(std::min<uint64_t>(ulWant, m_ullBlock - m_ullPos % m_ullBlock));
        }
        if (m_ullSize != 0) {
            if (m_ullPos >= m_ullSize) {
                UPDATE_REPORT("Verify flash failed, mtd:%s: the range reaches past the end of the device.\n",
                              pszDevice);
                return false;
            }
            ulWant = static_cast<size_t>(std::min<uint64_t>(ulWant, m_ullSize - m_ullPos));
        }
        ssize_t lRead = io::PreadFull(m_fd, m_buf.get(), ulWant, static_cast<off_t>(m_ullPos));
        if (lRead <= 0) {
            UPDATE_REPORT("Verify flash failed, mtd:%s: read at 0x%llx failed: %s\n", pszDevice,
                          static_cast<unsigned long long>(m_ullPos),
                          lRead < 0 ? strerror(errno) : "end of device");
            return false;
        }
        m_ullBufAt = m_ullPos;
        m_ulHave = static_cast<size_t>(lRead);
        m_ulUsed = 0;
        m_ullPos += static_cast<uint64_t>(lRead);
        return true;
    }

    int m_fd;
    bool m_bSkipBad;
    uint64_t m_ullPos;   // next device offset to read
    uint64_t m_ullBlock; // erase block size (NAND)
    uint64_t m_ullSize;  // device size; 0 when unknown (a volume)
    UniqueBuffer m_buf;
    uint64_t m_ullBufAt = 0;
    size_t m_ulHave = 0;
    size_t m_ulUsed = 0;
};

// How the range of the source file maps onto data bytes: plain, or records
// of a page of data followed by its out-of-band bytes.
struct Layout {
    uint64_t ullPage; // data bytes per record; 0: the whole range is data
    uint64_t ullOob;  // out-of-band bytes after each page
};

// Walks the range once: the data bytes as the device holds them, and the
// out-of-band bytes from the package, which the flash is not compared on.
// The package CRC runs over what would be the range if the flash held it.
class RangeWalk {
public:
    RangeWalk(const FlashWriteRequest *pstReq, const Layout &stLayout, DeviceStream *pstDevice,
              int iFile)
        : m_pstReq(pstReq), m_stLayout(stLayout), m_pstDevice(pstDevice), m_iFile(iFile),
          m_file(kPiece)
    {
    }
    bool Ok() const { return static_cast<bool>(m_file); }
    // The data bytes the flash was read on so far (the range without its
    // out-of-band bytes).
    uint64_t DataBytes() const { return m_ullDataBytes; }

    // Feeds pstMatch the range as the flash holds it; with bCompare, stops
    // at the first data byte that differs from the package file and reports
    // it (*pbFound). false after a report.
    bool Run(RangeMatcher *pstMatch, bool bCompare, bool *pbFound)
    {
        *pbFound = false;
        uint64_t ullDone = 0;
        const uint64_t ullLen = m_pstReq->ulLength;
        while (ullDone < ullLen) {
            uint64_t ullData = ullLen - ullDone;
            uint64_t ullOob = 0;
            if (m_stLayout.ullPage != 0) {
                ullData = std::min(ullData, m_stLayout.ullPage);
                ullOob = std::min(ullLen - ullDone - ullData, m_stLayout.ullOob);
            }
            while (ullData > 0) {
                const unsigned char *pucFlash = nullptr;
                size_t ulAvail = 0;
                uint64_t ullAt = 0;
                if (!m_pstDevice->Peek(m_pstReq->pszDevice, &pucFlash, &ulAvail, &ullAt)) {
                    return false;
                }
                size_t ulTake = static_cast<size_t>(std::min<uint64_t>(ulAvail, ullData));
                pstMatch->Update(pucFlash, ulTake);
                if (bCompare) {
                    if (!ReadFile(ullDone, ulTake)) {
                        return false;
                    }
                    const unsigned char *pucFile = m_file.get();
                    for (size_t i = 0; i < ulTake; ++i) {
                        if (pucFlash[i] != pucFile[i]) {
                            UPDATE_REPORT("Verify flash failed, mtd:%s: offset 0x%llx holds 0x%02x, "
                                          "the package 0x%02x at offset %llu.\n",
                                          m_pstReq->pszDevice,
                                          static_cast<unsigned long long>(ullAt + i), pucFlash[i],
                                          pucFile[i],
                                          static_cast<unsigned long long>(m_pstReq->ulFileOffset +
                                                                          ullDone + i));
                            *pbFound = true;
                            return true;
                        }
                    }
                }
                m_pstDevice->Consume(ulTake);
                ullDone += ulTake;
                ullData -= ulTake;
                m_ullDataBytes += ulTake;
            }
            if (ullOob != 0) {
                if (!ReadFile(ullDone, static_cast<size_t>(ullOob))) {
                    return false;
                }
                pstMatch->Update(m_file.get(), static_cast<size_t>(ullOob));
                ullDone += ullOob;
            }
        }
        return true;
    }

private:
    // ulLen (at most one piece) bytes of the range from ullAt on.
    bool ReadFile(uint64_t ullAt, size_t ulLen)
    {
        ssize_t lRead = io::PreadFull(m_iFile, m_file.get(), ulLen,
                                      static_cast<off_t>(m_pstReq->ulFileOffset + ullAt));
        if (lRead != static_cast<ssize_t>(ulLen)) {
            UPDATE_REPORT("Verify flash failed, mtd:%s: read of %s at %llu failed.\n",
                          m_pstReq->pszDevice, m_pstReq->pszFile,
                          static_cast<unsigned long long>(m_pstReq->ulFileOffset + ullAt));
            return false;
        }
        return true;
    }

    const FlashWriteRequest *m_pstReq;
    Layout m_stLayout;
    DeviceStream *m_pstDevice;
    int m_iFile;
    UniqueBuffer m_file;
    uint64_t m_ullDataBytes = 0;
};

// The NAND writers write whole pages: the rest of the last page after the
// data is written as 0xff. Those bytes are programmed like the data, and
// whoever reads the partition reads whole pages (yaffs2, the boot loader),
// so a bit flipped there is as much a failed write as one in the data. The
// device stream stands right after the data. True when they read 0xff;
// false after a report.
bool PaddingReadsErased(DeviceStream *pstDevice, uint64_t ullDataBytes, uint64_t ullPage,
                        const char *pszDevice)
{
    uint64_t ullPad = ullPage != 0 ? (ullPage - ullDataBytes % ullPage) % ullPage : 0;
    while (ullPad > 0) {
        const unsigned char *pucFlash = nullptr;
        size_t ulAvail = 0;
        uint64_t ullAt = 0;
        if (!pstDevice->Peek(pszDevice, &pucFlash, &ulAvail, &ullAt)) {
            return false;
        }
        size_t ulTake = static_cast<size_t>(std::min<uint64_t>(ulAvail, ullPad));
        for (size_t i = 0; i < ulTake; ++i) {
            if (pucFlash[i] != 0xff) {
                UPDATE_REPORT("Verify flash failed, mtd:%s: offset 0x%llx holds 0x%02x in the "
                              "padding of the last page, not 0xff.\n",
                              pszDevice, static_cast<unsigned long long>(ullAt + i), pucFlash[i]);
                return false;
            }
        }
        pstDevice->Consume(ulTake);
        ullPad -= ulTake;
    }
    return true;
}

} // namespace

int flash::VerifyWrite(const FlashWriteRequest *pstReq, const WritePlan *pstPlan,
                       const RangeDigest *pstDigest)
{
    if (pstPlan->iVerify == VERIFY_NONE) {
        return 0;
    }
    const char *pszDevice = pstReq->pszDevice;
    if (pstDigest == nullptr || !pstDigest->bValid) {
        UPDATE_REPORT("Verify flash failed, mtd:%s: no digest of %s to compare with.\n", pszDevice,
                      pstReq->pszFile);
        return -1;
    }
    UniqueFd fd(open(pstPlan->pszVerifyDevice, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        UPDATE_REPORT("Verify flash failed, mtd:%s: cannot open %s: %s\n", pszDevice,
                      pstPlan->pszVerifyDevice, strerror(errno));
        return -1;
    }
    mtd_info_user stInfo;
    memset(&stInfo, 0, sizeof(stInfo));
    Layout stLayout = {0, 0};
    if (pstPlan->iVerify != VERIFY_VOLUME) {
        if (ioctl(fd.get(), MEMGETINFO, &stInfo) != 0) {
            UPDATE_REPORT("Verify flash failed, mtd:%s: MEMGETINFO on %s failed: %s\n", pszDevice,
                          pstPlan->pszVerifyDevice, strerror(errno));
            return -1;
        }
        if ((pstPlan->iVerify == VERIFY_NAND || pstPlan->iVerify == VERIFY_NAND_OOB) &&
            stInfo.erasesize == 0) {
            UPDATE_REPORT("Verify flash failed, mtd:%s: no erase block size.\n", pszDevice);
            return -1;
        }
        // A device without a spare area takes such an image as plain data.
        if (pstPlan->iVerify == VERIFY_NAND_OOB && stInfo.oobsize != 0 && stInfo.writesize != 0) {
            stLayout = Layout{stInfo.writesize, stInfo.oobsize};
        }
    }
    UniqueFd file(open(pstReq->pszFile, O_RDONLY | O_CLOEXEC));
    if (!file) {
        UPDATE_REPORT("Verify flash failed, mtd:%s: cannot open %s: %s\n", pszDevice,
                      pstReq->pszFile, strerror(errno));
        return -1;
    }

    DeviceStream stDevice(fd.get(), pstPlan, &stInfo);
    RangeWalk stWalk(pstReq, stLayout, &stDevice, file.get());
    if (!stDevice.Ok() || !stWalk.Ok()) {
        UPDATE_REPORT("Verify flash failed, mtd:%s: no memory.\n", pszDevice);
        return -1;
    }
    RangeMatcher stMatch(pstDigest);
    bool bFound = false;
    if (!stMatch.Ok()) {
        UPDATE_REPORT("Verify flash failed, mtd:%s: no memory.\n", pszDevice);
        return -1;
    }
    if (!stWalk.Run(&stMatch, false, &bFound)) {
        return -1;
    }
    if (stMatch.Matches()) {
        const bool bNand = pstPlan->iVerify == VERIFY_NAND || pstPlan->iVerify == VERIFY_NAND_OOB;
        if (bNand && !PaddingReadsErased(&stDevice, stWalk.DataBytes(), stInfo.writesize, pszDevice)) {
            return -1;
        }
        return 0;
    }

    // Where it differs: the first byte in which flash and package file
    // disagree. When they agree everywhere, either this second read gave
    // what the first did not (flash that does not hold its bits), or the
    // flash holds the package as it is now and it is the package that is
    // no longer what was checked.
    DeviceStream stAgain(fd.get(), pstPlan, &stInfo);
    RangeWalk stLocate(pstReq, stLayout, &stAgain, file.get());
    RangeMatcher stAgainMatch(pstDigest);
    if (!stAgain.Ok() || !stLocate.Ok() || !stAgainMatch.Ok() ||
        !stLocate.Run(&stAgainMatch, true, &bFound)) {
        return -1;
    }
    if (bFound) {
        return -1;
    }
    if (stAgainMatch.Matches()) {
        UPDATE_REPORT("Verify flash failed, mtd:%s: two reads of the range differ.\n", pszDevice);
    } else {
        UPDATE_REPORT("Verify flash failed, mtd:%s: %s changed after its check (range %u+%u).\n",
                      pszDevice, pstReq->pszFile, pstReq->ulFileOffset, pstReq->ulLength);
    }
    return -1;
}
