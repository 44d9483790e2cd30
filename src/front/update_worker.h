#pragma once

#include <atomic>
#include <cstdint>

#include "base/build_settings.h"
#include "flash/board_profile.h"
#include "front/cmdline.h"
#include "install/boot_guard.h"

// The update worker: the thread that takes a package run from the fetch to
// the installed components. It tells the main thread how the run went only
// through UpdateStatus.

#define WORKER_RECORD_PATH "/var/runtime/log/update_record.log"

enum {
    WORKER_NAME_SIZE = 512, // remote name and local package path
};

// What the entry hands to the worker: the run's request, the build's
// settings, the board it selected, and the record of the boot partitions
// the run begins, which the worker's writes mark and the entry reads after
// the watch. All are the entry's; the worker only reads the first three,
// and sets bFinished when it returns.
struct WorkerInput {
    const UpdateRequest *pstRequest = nullptr;
    const BuildSettings *pstSettings = nullptr;
    const FlashProfile *pstProfile = nullptr;
    BootGuard *pstGuard = nullptr;
    std::atomic<bool> bFinished{false};
};

// The thread function of a package run; pInput is the run's WorkerInput.
// Returns null once the outcome is in UpdateStatus.
void *UPDATE_LoadUpdate(void *pInput);

// Removes the kernel modules and scripts of /var/runtime (output into the
// update log), waits one second and returns 0.
int UPDATE_CleanRuntime(void);

// Ends the device's applications ("killall daemon core"), at most once per
// process: later calls do nothing.
void UPDATE_StopApps(void);

namespace update_worker {

// Whether the worker started on pstInput has returned from
// UPDATE_LoadUpdate.
bool Finished(const WorkerInput *pstInput);

// True when the run installs exactly the board's members of the "all" group
// (kernel, program, web/activex, OEM): (SupportMask XOR UpdateType) AND 0xa3
// is 0. Such runs rewrite the update record.
bool WantsUpdateRecord(uint32_t ulSupportMask, uint32_t ulUpdateType);

// Rewrites the update record at pszPath: the previous and the upgraded inner
// version, then the date line of the platform's date command. When the file
// cannot be opened the console says so and nothing is written.
void WriteUpdateRecordAt(const char *pszPath, const char *pszPrevious,
                         const char *pszUpgraded);
// The same for the device's record, with the running firmware's inner
// version as the previous one.
void WriteUpdateRecord(const char *pszUpgraded);

} // namespace update_worker
