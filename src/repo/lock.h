// Repository locks: readers/writer locking of each repository directory
// through files and directories that every process can see.
//
// Protocol, per repository directory (or its mirror under LockDir):
//  1. Creating the master lock directory "#trk.lock" is the only atomic step;
//     whoever creates it may look at and change the lock files.
//  2. A reader holds the master lock only while it creates its read-lock
//     file "#trk.rfl.<host>.<pid>"; the file stays until Lock_Cleanup.
//  3. A writer takes the master lock, gives it back when a read-lock file
//     exists, else creates "#trk.wfl.<host>.<pid>" and keeps the master lock
//     until Lock_Cleanup, so no reader can start there meanwhile.
//  4. A writer that meets a lock releases everything it took in the pass,
//     sleeps and starts the pass again: it never sleeps holding a directory.
//     Lists are sorted by name, so every writer locks in the same order.
//  5. Only the process that created a lock removes it (a forked child that
//     inherits the state leaves the parent's locks alone); removal happens
//     at exit, on fatal errors and from the signal handlers.
//  6. A walk may hold the read locks of its next few directories too,
//     taken ahead without waiting (lockahead.h); it releases them all
//     before it waits for a lock and before a write lock is taken.
// Under noexec nothing is locked and every operation succeeds at once.
#ifndef TRK_LOCK_H
#define TRK_LOCK_H

#include "hash.h"

#define TRK_MASTER_LOCK "#trk.lock"
#define TRK_READ_LOCK "#trk.rfl"
#define TRK_WRITE_LOCK "#trk.wfl"

// One locked directory; the data of a LOCK node. The paths are built when
// the lock is taken so that a signal handler can remove it without
// allocating. Free with lock_free.
struct lock {
    char *repository;               // the repository directory
    int have_lckdir;                // this process holds its master lock
    char *master_path;              // the master lock directory, or null
    char *readlock_path;            // our read-lock file, or null
    char *writelock_path;           // our write-lock file, or null
};

struct lock *lock_create(const char *repository);   // for a LOCK node's data
void lock_delproc(Node *node);                       // delproc of a LOCK node

// Read-locks one directory, waiting as long as needed; 0, or 1 after a message.
int Reader_Lock(const char *xrepository);
// Releases the read lock Reader_Lock took, and nothing else.
void Reader_Unlock(void);
// Write-locks every directory of `list` (LOCK nodes), waiting as needed;
// 0, or 1 after a message. The caller keeps the list.
int Writer_Lock(List *list);
// Write-locks one directory, releasing another one held this way first;
// failure is fatal.
void lock_dir_for_write(const char *repository);
// Write-locks every repository directory the arguments cover; failure is fatal.
void lock_tree_for_write(int argc, char **argv, int local, int aflag);
// Path of lock name `name` for a repository directory; a new string.
char *lock_name(const char *repository, const char *name);

// Releases every repository lock this process holds; safe from signal
// handlers and at exit.
void Lock_Cleanup(void);
void Lock_Cleanup_sig(int sig);          // the same, shaped as a signal handler

// Seconds between two tries while waiting for another process's lock.
extern int lock_wait_seconds;

#endif
