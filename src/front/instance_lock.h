#pragma once

// The one-instance rule of the updater: an exclusive flock on a lock file,
// taken before a run touches any of its work files in /tmp. The lock
// belongs to the open file, not to the process: the memory copy that a run
// re-executes and the second stage that it starts get the descriptor on
// purpose and hold the lock with it for as long as they live, also when the
// stage that took it has ended. Every other child gets it closed on exec.

#define RUN_INSTANCE_LOCK "/tmp/update.lock"

enum InstanceLockResult {
    INSTANCE_LOCK_HELD = 0,   // this process holds the lock now
    INSTANCE_LOCK_BUSY = 1,   // another run holds it
    INSTANCE_LOCK_FAILED = -1, // the lock file cannot be opened or locked
};

namespace lock {

// Takes the lock on pszPath without waiting. A descriptor of that file that
// this process inherited from the stage that started it is used when it
// holds the lock (or can take it); otherwise the file is opened (created
// 0600, no symbolic link followed). INSTANCE_LOCK_...
[[nodiscard]] int TakeAt(const char *pszPath);
[[nodiscard]] int Take(void);

// Lets the held lock pass to the program this process starts next (iPass
// 1, just before the execv or the launch of the second stage) or keeps it
// from every later child again (iPass 0). Nothing when no lock is held.
void Pass(int iPass);

// Closes the held lock (tests; the end of the process releases it too).
void Drop(void);

} // namespace lock
