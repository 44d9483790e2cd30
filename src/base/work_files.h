#pragma once

#include <cstddef>
#include <sys/types.h>

// Every file a run keeps in /tmp goes through this module. /tmp is
// world-writable and sticky: any local user can put a file, a link or a fifo
// at any name there before or during a run, but cannot remove or rename what
// root made there. So:
//
// - Files that only the updater reads live in the private directory: a
//   fixed name in /tmp (WORK_PRIVATE_DIR), a directory made by root with mode
//   0700 and checked after it was made. It is found by that name by every
//   stage of a run: the memory copy the entry re-executes and the package's
//   own updater started as the second stage use it too (it is handed to that
//   stage as its package directory, "-local /tmp/update.private"); a second
//   stage checks it with CheckPrivateDir before it uses it. What stands at
//   the name and is not such a directory (a user's file, link, fifo or
//   directory) is moved away and removed when the run prepares it. Only the
//   run that holds the instance lock prepares it.
// - Where a name in /tmp is fixed because others read it or a command names
//   it (/tmp/busybox, /tmp/Program.bin, /tmp/memupdate, the status files,
//   /tmp/psResult, /tmp/cfginfo.txt, /tmp/custom.zip ...), Create removes
//   whatever stands there and makes the file anew with O_EXCL and
//   O_NOFOLLOW, and Replace writes a fresh file in the private directory and
//   renames it over the name, so that a reader sees a whole file at every
//   moment.
// - Commands (cp, tftp, ftpget, a shell redirection) write only into the
//   private directory (PrivatePath); their result is moved into place with
//   MoveInto.
// - Nothing is run or loaded as configuration unless CheckMadeByRun says
//   that this run made it: root's (this process's user's), not writable by
//   group or others, one link, and created or moved into place by this
//   process (or the program this process runs as).
//
// Each operation on fixed places takes the paths; the private directory is
// the one set up by PrepareAt (tests prepare one of their own).

#define WORK_TMP_DIR "/tmp"
#define WORK_PRIVATE_DIR "/tmp/update.private"

enum {
    WORK_PATH_SIZE = 512,
    WORK_FILE_MODE = 0600, // work files
    WORK_EXEC_MODE = 0700, // work files that are run
};

namespace work_files {

// Makes pszDir the run's private directory: creates it (mode 0700) when
// nothing is there, moves away and removes whatever stands there that is not
// a directory of this process's user with mode 0700, checks what it made
// with lstat and keeps it open. The directory that holds pszDir must not be
// writable by others unless it is sticky. bFresh (a run that took the
// instance lock itself) empties a directory left by an earlier run; without
// it (a stage that inherited the lock) what its first stage put there stays.
// 0, or -1 with errno set.
[[nodiscard]] int PrepareAt(const char *pszDir, bool bFresh);
[[nodiscard]] int Prepare(bool bFresh);

// The prepared private directory's path, or nullptr before PrepareAt.
const char *PrivateDir(void);

// Removes the prepared private directory with everything in it and forgets
// it (the end of the run that made it).
void RemovePrivateDir(void);

// 0 when pszDir is a directory (not a link) owned by this process's user
// with mode exactly 0700, else -1: how a stage checks a private directory it
// was handed.
[[nodiscard]] int CheckPrivateDir(const char *pszDir);

// pszName inside the private directory into pszOut (cap bytes); false when
// no private directory is prepared or the path does not fit.
[[nodiscard]] bool PrivatePath(const char *pszName, char *pszOut, size_t cap);

// The directory part of pszPath ("." when it has none, "/" for a name in
// the root) into pszOut; false when it does not fit.
[[nodiscard]] bool ParentDir(const char *pszPath, char *pszOut, size_t cap);

// The place in the private directory where a command makes what goes to
// pszPath afterwards (MoveInto): the private directory and the last
// component of pszPath, with nothing standing there yet. false when no
// private directory is prepared, the path does not fit, or what stood there
// cannot be removed.
[[nodiscard]] bool ScratchFor(const char *pszPath, char *pszOut, size_t cap);

// Removes whatever stands at pszPath: a file, link, fifo or socket, or a
// directory with everything below it, never following a link. 0, also when
// nothing was there; -1 with errno set.
[[nodiscard]] int Remove(const char *pszPath);

// Creates pszPath as a new empty file of this run, open for reading and
// writing (close-on-exec), mode exactly uMode: whatever stood at the name is
// removed first, and the file is made with O_CREAT|O_EXCL|O_NOFOLLOW|
// O_NONBLOCK, so that no link is followed and no fifo waited for. A program
// being run at the name stays and the call fails with ETXTBSY (a second
// stage must not replace itself). The descriptor, or -1 with errno set.
[[nodiscard]] int Create(const char *pszPath, mode_t uMode);

// Renames pszFrom (a file of the private directory) over pszTo; a directory
// standing at pszTo is removed first. Records the file as made by this run.
// 0, or -1 with errno set.
[[nodiscard]] int MoveInto(const char *pszFrom, const char *pszTo);

// Replaces pszPath with a file holding the ulLen bytes of pvData, mode
// uMode: written as a fresh file in the private directory and renamed over
// the name, so that readers never see it half-written. 0, or -1 with errno
// set (ENOSPC when /tmp is full).
[[nodiscard]] int Replace(const char *pszPath, const void *pvData, size_t ulLen, mode_t uMode);

// Opens pszPath for reading without following a link, waiting on a fifo or
// taking a terminal: the descriptor when a regular file stands there, else
// -1 (errno ENOENT when nothing does, EINVAL when something else does).
[[nodiscard]] int OpenRegular(const char *pszPath);

// 0 when the file at pszPath (not followed when a link) may be run or
// loaded: a regular file of this process's user, not writable by group or
// others, with one link, that this process created or moved into place, or
// the program this process runs as. Else -1.
[[nodiscard]] int CheckMadeByRun(const char *pszPath);

// 0 when what stands at pszPath is the system's own: the name (a file or a
// link) belongs to this process's user, and what it names is a regular
// file of that user's that neither group nor others may write. In a sticky
// /tmp no other user can replace or change such a file, so a program the
// system put there may be run; whatever a user put there fails. Else -1.
[[nodiscard]] int CheckSystemOwn(const char *pszPath);

// 0 when the file at pszPath may be used where it lies, as something to
// write to flash: its directory (or, while that is missing, the deepest
// directory above it that exists) is closed to other users, or it is a
// sticky one of this process's user (/tmp) and the file is the system's own
// (CheckSystemOwn). In a directory others may write any user can put a file
// of theirs at the name, or keep changing one. Else -1.
[[nodiscard]] int CheckUsableInPlace(const char *pszPath);

} // namespace work_files
