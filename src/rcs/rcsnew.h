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
// null); description desctext of desclen bytes (or null); error copies go
// to add_logfp when not null. Returns 0, or 1 after a message.
int add_rcs_file(const char *message, const char *rcs, const char *user,
                 const char *add_vhead, const char *key_opt, const char *add_vbranch,
                 const char *vtag, int targc, char **targv, const char *desctext,
                 size_t desclen, FILE *add_logfp);

#endif
