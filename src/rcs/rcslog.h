// What the log command reads from a revision file's delta texts: each
// revision's log message and the line counts of its edit script, without
// the per-revision field lists that RCS_fully_parse builds.
#ifndef TRK_RCSLOG_H
#define TRK_RCSLOG_H

#include <cstddef>
#include <string>
#include <vector>

#include "rcs.h"

// One revision, as RCS_fully_parse would leave its `other` fields.
struct rcs_revlog {
    RCSVers *vers;
    size_t log;                 // offset of the message in rcs_revlogs::logs,
                                // NUL-terminated; npos: none (the field "log")
    bool counted;               // add and del hold ";add" and ";delete"
    unsigned long add, del;
};

struct rcs_revlogs {
    std::vector<rcs_revlog> revs;   // one per revision, in the order of rcs->versions
    std::string logs;               // the messages, each followed by a NUL
};

// The second pass and every delta text, with the reading, messages and
// failures of RCS_fully_parse (which it runs itself when a file holds
// anything but plain `log` and `text` fields in tree order); the reader
// goes back into the cache.
void RCS_read_revlogs(RCSNode *rcs, struct rcs_revlogs *out);

#endif
