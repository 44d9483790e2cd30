#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "flash/board_profile.h"

// The partitions the board needs to boot that this run has begun to
// rewrite. Once one of them is erased the board holds neither the old nor
// the new firmware there until its write is read back; a failed run must
// then not restart the board onto it: the running system is still up and can
// fetch the package again. The record at UPDATE_INCOMPLETE_RECORD tells the
// web interface, a maintenance script and a first stage whose second stage
// wrote the partitions.
//
// The state is the run's: the entry owns it and hands it down, the worker's
// writes mark it, the entry decides by it after the watch.

#define UPDATE_INCOMPLETE_RECORD "/tmp/update_incomplete"

enum {
    GUARD_TEXT_SIZE = 512, // the list of partitions in one report line
};

// What a run has begun and read back, as component bits. The worker writes
// it while the entry may read it (after a stalled watch): each field is
// atomic.
struct BootGuard {
    std::atomic<uint32_t> ulBegun{0};
    std::atomic<uint32_t> ulWritten{0};
    // The components put into the boot environment's update state already.
    std::atomic<uint32_t> ulStateMarked{0};
};

namespace install {

// The components of pstProfile whose partitions its boot needs (the boot
// loader, the kernel, the root file system and what the board adds).
uint32_t BootCritical(const FlashProfile *pstProfile);

// A write of ulComponent is about to erase its partition.
void GuardBegin(BootGuard *pstGuard, uint32_t ulComponent);
// The write of ulComponent was read back as the package has it.
void GuardWritten(BootGuard *pstGuard, uint32_t ulComponent);
// Components begun in this run (the written ones included).
uint32_t GuardBegun(const BootGuard *pstGuard);
// Components begun and not read back.
uint32_t GuardIncomplete(const BootGuard *pstGuard);
// Forgets everything (a new run in the same process).
void GuardReset(BootGuard *pstGuard);

// "uImage program": the names of the components of ulMask, blank-separated
// (the words of the boot environment's update_state), cut at cap-1
// characters.
void ComponentWords(uint32_t ulMask, char *pszOut, size_t cap);

// The components this process has put into the boot environment's update
// state already (tried, whatever the outcome), and the mark of more.
uint32_t GuardStateMarked(const BootGuard *pstGuard);
void GuardMarkState(BootGuard *pstGuard, uint32_t ulComponents);

// "uImage (/dev/mtd4), program (/dev/mtd5)" for the components of ulMask,
// cut at cap-1 characters.
void DescribeComponents(const FlashProfile *pstProfile, uint32_t ulMask, char *pszOut,
                        size_t cap);

// The record of the state: one line per begun component, its name, its
// device and "incomplete" or "written". Saved when a component is begun and
// not yet read back, or when bKeepWritten and any is begun; otherwise
// whatever stands at the name is removed. 0, or -1 when it cannot be made.
[[nodiscard]] int SaveGuardRecordAt(const char *pszPath, const BootGuard *pstGuard,
                                    const FlashProfile *pstProfile, bool bKeepWritten);

// Replaces the state by a record that a run of this boot left: a regular
// file of root's with one link, read without following a link. No such
// record leaves nothing begun. Returns the components it named.
uint32_t LoadGuardRecordAt(const char *pszPath, BootGuard *pstGuard);

} // namespace install
