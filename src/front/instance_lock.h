#pragma once

// The one-instance rule of the updater: an exclusive flock on a lock file,
// taken before a run touches any of its work files in /tmp. The lock
// belongs to the open file, not to the process: the memory copy that a run
// re-executes and the second stage that it starts get the descriptor on
// purpose and hold the lock with it for as long as they live, also when the
// stage that took it has ended. Every other child gets it closed on exec.

// In a directory that only root writes: in /tmp a user could make the lock
// file first (and hold it, or remove it under a run).
#define RUN_INSTANCE_LOCK "/var/run/update.lock"

enum InstanceLockResult {
    INSTANCE_LOCK_HELD = 0,   // this process holds the lock now
    INSTANCE_LOCK_BUSY = 1,   // another run holds it
    INSTANCE_LOCK_FAILED = -1, // the lock file cannot be opened or locked
    RUN_LOCK_PATH_SIZE = 256,
};

namespace instance_lock {

// A held lock: the descriptor through which it is held (-1: none), and
// whether this process opened it itself rather than inheriting it.
struct InstanceLock {
    int iFd = -1;
    bool bTakenHere = false;
};

// Takes the lock on pszPath into *pstLock without waiting. A descriptor of that file that
// this process inherited from the stage that started it is used when it
// holds the lock (or can take it); otherwise the file is opened (created
// 0600, no symbolic link followed, no fifo waited for; it must be a regular
// file of this process's user). The directory that holds it must exist or
// be made, and be writable by its owner (root) only. HELD at once when
// *pstLock already holds a lock. INSTANCE_LOCK_...
[[nodiscard]] int TakeAt(InstanceLock *pstLock, const char *pszPath);
// The process's own lock on RUN_INSTANCE_LOCK, which Pass, TakenHere and
// the end of the process act on.
[[nodiscard]] int Take(void);

// Lets the held lock pass to the program this process starts next (bPass
// true, just before the execv or the launch of the second stage) or keeps
// it from every later child again (false). Nothing when no lock is held.
void Pass(bool bPass);

// Whether this process holds the lock and opened it itself: it is the run's
// first stage, not a stage started with the lock.
bool TakenHere(void);

// Closes the lock *pstLock holds (tests; the end of the process releases
// it too).
void DropAt(InstanceLock *pstLock);

} // namespace instance_lock
