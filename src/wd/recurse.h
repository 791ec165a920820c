// The recursion engine: walks a working directory (or a repository
// directory) and calls a command's callbacks for every file and directory.
//
// Order of the callbacks for a directory: DIRENTPROC (from the parent),
// FILEPROC for each file in byte order (under the directory's read lock when
// asked), FILESDONEPROC, then each subdirectory depth-first, then
// DIRLEAVEPROC (from the parent). The files of one directory at a time are
// walked under its read lock (the lock service may hold the read locks of
// the next few directories early, see recurse_lock_ahead), and only the
// locks the engine took itself are released by it. The
// engine is not reentrant and leaves the process in the directory where it
// started.
#ifndef TRK_RECURSE_H
#define TRK_RECURSE_H

#include <cstddef>

#include "entries.h"
#include "hash.h"
#include "rcs.h"

// What to do with a directory (result of DIRENTPROC).
enum direnter_type {
    R_PROCESS = 1,                      // files and subdirectories
    R_SKIP_FILES = 2,                   // subdirectories only
    R_SKIP_DIRS = 3,                    // files only
    R_SKIP_ALL = 4                      // the directory is not entered
};
typedef enum direnter_type Dtype;

// Names come from the working directory, the repository, and its Attic.
// (Also defined by entries.h with the same values.)
#ifndef SCAN_LOCAL
#define SCAN_LOCAL 1
#define SCAN_REPOS 2
#define SCAN_ATTIC 4
#endif
// Older names of the same bits.
#define W_LOCAL SCAN_LOCAL
#define W_REPOS SCAN_REPOS
#define W_ATTIC SCAN_ATTIC

// Handed to FILEPROC; owned by the engine and valid during the call only.
struct file_info {
    const char *file;                   // name within the current directory
    const char *update_dir;             // current directory from the start ("" at the top)
    const char *fullname;               // update_dir/file, or file at the top
    const char *repository;             // repository directory of the current directory, or null
    List *entries;                      // the directory's entries list, or null
    RCSNode *rcs;                       // parsed revision file (with dosrcs), or null
};

typedef int (*FILEPROC)(void *callerdat, struct file_info *finfo);
// Returns the new error count of the directory (err is the sum so far).
typedef int (*FILESDONEPROC)(void *callerdat, int err, const char *repository,
                             const char *update_dir, List *entries);
// repos is the subdirectory's repository path, or "" when there is none.
typedef Dtype (*DIRENTPROC)(void *callerdat, const char *dir, const char *repos,
                            const char *update_dir, List *entries);
// Returns the replacement for err, the result of the subdirectory's walk.
typedef int (*DIRLEAVEPROC)(void *callerdat, const char *dir, int err,
                            const char *update_dir, List *entries);

// Walks the arguments (none: the current directory). local: do not descend
// below the named directories. which: SCAN_* bits. aflag goes to
// Entries_Open. readlock: read-lock each repository directory while its
// files are processed (not under noexec). update_preload: initial
// update_dir, or null. dosrcs: parse each file's revision file for
// FILEPROC. Returns the sum of the callbacks' error counts; the fatal
// failures end the program. Roots met in TRK/Root files other than the
// current one are added to root_directories for a later pass of the driver.
int start_recursion(FILEPROC fileproc, FILESDONEPROC filesdoneproc,
                    DIRENTPROC direntproc, DIRLEAVEPROC dirleaveproc, void *callerdat,
                    int argc, char **argv, int local, int which, int aflag,
                    int readlock, const char *update_preload, int dosrcs);

// Adds key to *listp (created when null); duplicates are dropped.
void addlist(List **listp, const char *key);
// Adds dir to the DIRS list *listp and file to the FILES list hung on it.
void addfile(List **listp, const char *dir, const char *file);

// A numeric rev (starting with a digit) is allowed only with exactly one
// argument that is a single file; otherwise fatal.
void check_numeric(const char *rev, int argc, char **argv);

// 1 when a line of the working file begins with the end marker of a merge
// conflict, else 0; failing to open the file is fatal.
int file_has_markers(const struct file_info *finfo);

// Test and server seams: hooks that later layers install; null does nothing.
// Called with each argument before the walk (server: path check).
extern void (*recurse_pathname_check_hook)(const char *name);
// Called before each locked directory (server: flow control).
extern void (*recurse_pause_check_hook)(void);
// Client: with no arguments outside a working directory, the walk covers
// the working directories below it; their names go to this hook after the
// walk (the client sends them as file arguments once connected).
extern void (*recurse_client_subdirs_hook)(int argc, char **argv);
// Client: called in each directory before its files, with the directory's
// repository and update_dir; sends its pending edit notifications when a
// connection is open.
extern void (*recurse_notify_check_hook)(const char *repository, const char *update_dir);
// The repository's read lock (installed by the driver from the lock
// service, which sits above this layer): 0, or 1 after a message. Without
// them the walk takes no read locks.
extern int (*recurse_read_lock_hook)(const char *repository);
extern void (*recurse_read_unlock_hook)(void);
// Read locks taken ahead of the walk (installed by the driver from the lock
// service; null: none). A walk that takes read locks tells which
// directories come next: `push` with the repositories of a directory's
// subdirectories in the order they will be entered ("" for one without a
// repository), before that directory's own files; `next` as it comes to
// each of them in turn (also to one it then skips); `pop` when the list is
// done; `end` when the walk is over. The service may then hold the read
// locks of a few of them early; recurse_read_lock_hook takes one over.
struct recurse_lock_ahead_ops {
    void (*push)(const char *const *repositories, size_t n);
    void (*next)(void);
    void (*pop)(void);
    void (*end)(void);
};
extern const struct recurse_lock_ahead_ops *recurse_lock_ahead;
// The per-directory file-attribute store (installed by the driver from the
// watch service): told each directory's repository (null: none) before its
// files, then written back and freed after its files-done callback, before
// any subdirectory is entered.
extern void (*recurse_fileattr_startdir_hook)(const char *repository);
extern void (*recurse_fileattr_done_hook)(void);

#endif
