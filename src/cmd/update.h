// update: bring working files in line with the repository, and the per-file
// actions (check out, patch, merge, join, drop) that update, checkout and
// the server share.
//
// Invariants:
//  1. A working file is never lost. Before it is replaced, the old file is
//     moved to TRK/,,<file>; a failed checkout moves it back. A merge keeps a
//     copy in .#<file>.<revision>; a failed merge renames the copy back.
//  2. The entries list is changed only after the working file is in place,
//     so an interrupted action leaves at worst a file that classifies as
//     modified, never an entry claiming a text the file does not have.
//  3. last_register_time is the newest time stamp recorded in an entry for
//     a file written by this process; do_update does not return before the
//     clock has passed it, so a later edit always changes the time stamp.
//
// Strings passed in are not taken over; "new" results are malloc'd.
#ifndef TRK_UPDATE_H
#define TRK_UPDATE_H

#include <sys/stat.h>

#include <ctime>

#include "hash.h"
#include "recurse.h"

struct vers_ts;

// The update machinery, also the engine of checkout and export.
// xoptions: keyword option ("-kb") or null; xtag/xdate: revision or tag and
// date in force (null: the sticky ones); xforce: force_tag_match (0 with
// -f); local: no recursion; xbuild: create directories that are only in the
// repository; xaflag: reset sticky tags (-A); xprune: remove empty
// directories; xpipeout: write files to standard output; which: SCAN_* bits
// for the walk; xjoin_rev1/xjoin_rev2: join revisions (null when absent; a
// "tag:date" value means the tag as of that date); preload_update_dir: the
// update_dir of the current directory, or null. Returns the error count.
int do_update(int argc, char **argv, const char *xoptions, const char *xtag,
              const char *xdate, int xforce, int local, int xbuild, int xaflag,
              int xprune, int xpipeout, int which, const char *xjoin_rev1,
              const char *xjoin_rev2, const char *preload_update_dir);

// 1 while a -j was given to the running update or checkout.
int joining(void);

// The walk's callbacks (recurse.h), for do_update and the server.
int update_fileproc(void *callerdat, struct file_info *finfo);
int update_filesdone_proc(void *callerdat, int err, const char *repository,
                          const char *update_dir, List *entries);
Dtype update_dirent_proc(void *callerdat, const char *dir, const char *repository,
                         const char *update_dir, List *entries);
int update_dirleave_proc(void *callerdat, const char *dir, int err,
                         const char *update_dir, List *entries);
// Writes "? name" for an unknown file (Ignore_proc of ignore.h).
void update_ignproc(const char *file, const char *dir);

// 1 when dir holds nothing but a TRK directory whose entries schedule no
// removal; 0 otherwise (silently for a missing dir when might_not_exist).
int isemptydir(const char *dir, int might_not_exist);
// walklist callback: 1 for an entry whose version starts with "-".
int isremoved(Node *node, void *closure);

// Writes the status letter for a file ("U f"), tagged; nothing when
// really quiet.
void write_letter(struct file_info *finfo, int letter);

// Time stamp of the last entry registered for a freshly written file, or 0.
extern time_t last_register_time;

// The running command's settings, set by do_update and read by the file
// actions. Strings are owned by update.cc.
struct update_state {
    char *options;                      // keyword option, or null
    char *tag;                          // tag or revision in force, or null
    char *date;                         // date in force, or null
    int force_tag_match;                // 0 with -f: fall back on the head
    int aflag;                          // -A
    int pipeout;                        // -p
    char *join_rev1, *date_rev1;        // first -j (tag part and its date)
    char *join_rev2, *date_rev2;        // second -j
};
extern struct update_state upd;

// ---- Per-file actions (update_files.cc) ----

// Writes the revision selected in vers_ts over the working file (or to
// standard output under -p) and registers it. adding: register version
// "0"; merging: the server reports the file as merged; update_server: the
// server may send the file. Returns 0, or the checkout's failure status
// with the previous working file back in place.
int checkout_file(struct file_info *finfo, struct vers_ts *vers_ts, int adding,
                  int merging, int update_server);

// Server only: replaces the working file by a patch from the entry's
// revision to the selected one. Sets *docheckout when the file must be sent
// whole instead. On success *file_info holds the patched file's status and
// checksum the 16-byte MD5 digest of the new revision's text. Returns 0, or
// the diff's status.
int patch_file(struct file_info *finfo, struct vers_ts *vers_ts, int *docheckout,
               struct stat *file_info, unsigned char *checksum);

// Merges the repository's newer revision into the locally modified file,
// keeping .#<file>.<vn_user>. Returns 0, or 1 (conflicts of a non-mergeable
// file, or a failed merge with the file restored).
int merge_file(struct file_info *finfo, struct vers_ts *vers);

// Merges the changes between the join revisions into the working file.
void join_file(struct file_info *finfo, struct vers_ts *vers);

// Drops a file that left the repository: entry and working file. Returns 0.
int scratch_file(struct file_info *finfo);

// Nonzero when the recorded special properties of rev1 and rev2 differ (a
// null revision means the working file); 0 without permission preservation.
int special_file_mismatch(struct file_info *finfo, const char *rev1, const char *rev2);

#endif
