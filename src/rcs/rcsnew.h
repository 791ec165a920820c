// Creating a new revision file in one pass (import, init, and the commit
// of a newly added file).
#ifndef TRK_RCSNEW_H
#define TRK_RCSNEW_H

#include <cstddef>
#include <cstdio>

// Creates the revision file `rcs` from the work file `user`: trunk revision
// add_vhead (no revision when null), optionally the branch revision
// add_vbranch.1 with tag `vtag` on add_vbranch and the release tags
// targv[0..targc) on add_vbranch.1; keyword mode key_opt (without "-k", or
// null: then the wrapper rules decide); description desctext of desclen
// bytes (or null); error copies go to add_logfp when not null. Returns 0,
// or 1 after a message. Nothing under noexec.
//
// The file is written as the lock file ",name," beside `rcs` (created
// exclusively, so it never meets another writer), synced and renamed into
// place, so `rcs` is either absent or complete. An existing `rcs` is never
// replaced (result 1). Outside a batch the file is in place on return.
int add_rcs_file(const char *message, const char *rcs, const char *user,
                 const char *add_vhead, const char *key_opt, const char *add_vbranch,
                 const char *vtag, int targc, char **targv, const char *desctext,
                 size_t desclen, FILE *add_logfp);

// A batch of new revision files, for a writer that creates many at once
// (import): inside it, add_rcs_file leaves each finished file closed in its
// lock file, and add_rcs_file_flush puts them all in place: their data
// reaches the disk in one sync, then `lock(ndirs, dirs)` (when not null)
// is called with their directories, where the caller takes the directories'
// write locks (and keeps them until the flush returns), the files are renamed
// into place, and a second sync takes the names to the disk.
// Until then the files are absent for readers, and the lock files keep any
// other writer of those names away. A batch grows until it is flushed: the
// caller flushes where it holds no lock that the flush must not release.
void add_rcs_file_batch_begin(void (*lock)(int ndirs, const char *const *dirs));
// Puts every pending file in place; returns the number of files that failed
// (each reported, and its lock file removed).
int add_rcs_file_flush(void);
// The number of files waiting in the batch.
size_t add_rcs_file_pending(void);
// Flushes and leaves batch mode; returns what the flush returned.
int add_rcs_file_batch_end(void);

// Revision dates from the work file's modification time instead of now
// (import -d). Reset by its setter.
extern int use_file_modtime;

// The wrapper rules' keyword mode for a file name (wrap_rcsoption: a new
// string or null), installed by the layer that keeps the rules once it holds
// one; null when there are none.
extern char *(*add_rcs_file_wrap_hook)(const char *name, int asflag);

// The comment leader for a file name, chosen by its extension ("# " for
// an unknown or missing one). Static text.
const char *get_comment(const char *user);

#endif
