// commit: the state its walks share with the per-file operations, and those
// operations (commit_files.cc): lock a revision file, check in a working
// file, prepare the revision file of an added file, give it its first
// revision, commit a removal as a dead revision, and undo half-done work.
//
// Invariants:
//  1. Each operation reports its own failure and returns 1; the revision
//     file on disk is then as it was before the commit, or (for a failure
//     after the new revision was written) complete.
//  2. A revision file that this commit created (an added file) is removed
//     again when the commit stops before that file's first revision is in
//     place, also on a fatal error or a signal: a failed commit leaves the
//     repository without a half-added file.
//  3. The user's working file is only replaced by rename from a complete
//     copy in TRK, and only after its revision is in the revision file.
//
// Strings passed in are not taken over; "new" results are malloc'd.
#ifndef TRK_COMMIT_H
#define TRK_COMMIT_H

#include <ctime>

#include "hash.h"
#include "rcs.h"
#include "recurse.h"
#include "vers_ts.h"

// One file to commit: the data of a node of a directory's cilist.
struct commit_info {
    Ctype status;                       // T_MODIFIED, T_ADDED or T_REMOVED
    char *rev;                          // numeric -r revision, the branch number of the tag, or null
    char *tag;                          // sticky or -r tag, or null
    char *options;                      // keyword option in force; never null
};

// Default branch to put back after a failed check-in (set by lock_RCS), or null.
extern char *sbranch;
// The newest modification time (seconds) registered for a checked-in file,
// or 0; commit does not return before the clock has passed it.
extern time_t commit_last_register_time;

// Checks the working file finfo->file in to finfo->rcs (parsed first when
// null) as revision rev (null: from the lock or the tip), then registers the
// new entry with `tag` and `options` and writes a history record of `type`
// ('A' added, 'M' modified). Keywords that expand differently are checked
// out again over the working file. Returns 0 or 1.
int Checkin(int type, struct file_info *finfo, const char *rev, const char *tag,
            const char *options, const char *message);

// Locks the revision a commit starts from: the head for a trunk commit (rev
// null or a number with at most one dot; the default branch is reset to
// the trunk first and remembered in sbranch), else rev. Only the parsed
// node changes. Returns 0 or 1.
int lock_RCS(const char *user, RCSNode *rcs, const char *rev, const char *repository);

// Prepares the revision file of an added file: re-adds a dead one (out of
// the Attic unless on a branch) or creates a new one (with the description
// from TRK/<file>,t); on a branch also the dead trunk revision 1.1 and the
// magic branch. *rcsnode is replaced by the parsed file. Returns 0 or 1.
int checkaddfile(const char *file, const char *repository, const char *tag,
                 const char *options, RCSNode **rcsnode);

// The first revision of an added file (rev "1" makes 1.1). Returns 0 or 1.
int finaladd(struct file_info *finfo, const char *rev, const char *tag, const char *options,
             const char *message);

// An added file has its first live revision: it is no longer undone on a
// stop, and its description file TRK/<file>,t goes.
void finish_add(struct file_info *finfo);

// Commits a removal: a dead revision (the file moves to the Attic on the
// trunk), or for a non-branch tag the deletion of that tag. Returns 0 or 1.
int remove_file(struct file_info *finfo, const char *tag, const char *message);

// Clean-ups after failures.
void unlockrcs(RCSNode *rcs);                           // drops the caller's lock, rewrites
void fixaddfile(const char *file, const char *repository);
void fixbranch(RCSNode *rcs, const char *branch);       // branch null: nothing to restore

// repository/file,v if readable, else repository/Attic/file,v if readable,
// else repository/file,v. New string.
char *locate_rcs(const char *file, const char *repository);

// The delproc of a node whose data is a struct logfile_info (logmsg.h).
void logfile_info_delproc(Node *p);

// A new change-list node for `file` (type, tag and revisions copied).
Node *new_logfile_node(const char *file, Ctype type, const char *tag, const char *rev_old,
                       const char *rev_new);

#endif
