// Read locks taken ahead of the walk.
//
// The walk read-locks each repository directory while it reads that
// directory's files, one directory after the other; each lock costs a few
// metadata operations (create the master lock directory, create the
// read-lock file, remove the master lock; later remove the file), which are
// the walk's largest cost on a big tree and overlap well when different
// directories are locked at once. So while the walk is in one directory, a
// few threads try the read locks of the next directories it will enter
// (the walk tells them through recurse_lock_ahead), and Reader_Lock takes
// such a lock over when the walk gets there.
//
// Invariants (why the lock protocol still holds):
//  1. An ahead lock is the ordinary read lock: the same read-lock file,
//     made under the directory's master lock. A directory's files are read
//     only once its lock is held, so nothing half committed in a directory
//     is seen, exactly as with the walk's own lock.
//  2. Trying never waits: when the master lock exists (a writer holds it,
//     or another process is taking a lock there; a writer's lock file is
//     only ever present under its master lock) or anything fails, the try
//     gives up without a message, and the walk later takes that lock the
//     usual way, with its waiting and messages.
//  3. The walk never waits for a lock while it holds an ahead lock: before
//     Reader_Lock waits, and before any write lock is taken, every lock
//     held ahead is released (the one the walk has taken over for its
//     current directory stays, as its usual read lock would). Writers never wait while holding either, so no
//     cycle of processes waiting for one another can form.
//  4. At most LA_SLOTS locks are held ahead (the walk's current one
//     included), for the next LA_WINDOW directories at most; a lock held for
//     a directory that the walk passes, or that a deeper list pushes out
//     of reach, is released.
//  5. Every lock is in the slot table from the moment its master lock
//     directory exists. The threads block all signals; Lock_Cleanup and the
//     signal clean-up first stop them and wait for the one system call in
//     flight, then remove everything the table holds.
//  6. Only the walk's thread changes the plan; the threads only carry out
//     tries and releases. Off under -n, with a lock directory, in client
//     mode and with one thread (TRK_THREADS=1). In the server, a walk that
//     flow control pauses releases every ahead lock before it waits, so a
//     slow client holds no more locks than one walk without them would.
#ifndef TRK_LOCKAHEAD_H
#define TRK_LOCKAHEAD_H

#include <cstddef>

#include "recurse.h"

#define LA_SLOTS 32
#define LA_WINDOW 8
#define LA_GUESSES 8

// The walk's side, installed as recurse_lock_ahead.
extern const struct recurse_lock_ahead_ops lock_ahead_ops;

// For the lock service (lock.cc).
// 1 when an ahead lock of `repository` is held and now is the walk's read
// lock, else 0 (nothing taken: the usual way follows).
int lock_ahead_adopt(const char *repository);
// 1 when the walk's read lock is an ahead one; with release, it is handed
// to the threads to be removed.
int lock_ahead_current(int release);
// 1 when any ahead lock is held or being tried.
int lock_ahead_busy(void);
// Releases every ahead lock now, after the threads' work in flight, and
// the walk's current one too unless keep_current; the plan stays.
void lock_ahead_drain(int keep_current);
// From the signal clean-up: stops the threads and removes what they hold.
void lock_ahead_cleanup_sig(void);

// Provided by lock.cc for the lock-ahead.
const char *lock_reader_file_name(void);    // "#trk.rfl.<host>.<pid>"
const char *lock_reader_repository(void);   // of the usual read lock, or null
void lock_own(void);                        // the lock state is this process's

// Testing: the threads have done what was asked of them (nothing queued,
// in flight or waiting to be released).
void lock_ahead_settle(void);

#endif
