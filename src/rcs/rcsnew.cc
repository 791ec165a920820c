// Placeholder until the one-pass revision-file writer is written.
#include "rcsnew.h"

#include "trk.h"

int add_rcs_file(const char *, const char *rcs, const char *, const char *, const char *,
                 const char *, const char *, int, char **, const char *, size_t, FILE *)
{
    error(0, 0, "cannot create %s: not available yet", rcs);
    return 1;
}
