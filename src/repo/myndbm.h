// A small key/value store in memory, loaded from and written back to a text
// file of "key value" lines. The modules database lives in one.
//
// Loading: lines are read whole with a final newline and then a final
// carriage return removed; a line ending in a backslash continues directly
// (no blank inserted) on the next line; logical lines that are empty or
// start with "#" are skipped; leading white space is skipped; the key is the
// first word and the value the rest of the line after the white space that
// follows it, verbatim. The first of two equal keys wins.
#ifndef TRK_MYNDBM_H
#define TRK_MYNDBM_H

#include "hash.h"

struct DBM {
    List *dbm_list;                     // nodes NDBMNODE: key = name, data = value
    Node *dbm_next;                     // iteration cursor for mydbm_nextkey
    int modified;                       // set by a store: rewritten on close
    char *name;                         // the file's path (owned)
};

// A key or a value handed in or out: pointer and length, not terminated.
// A null dptr means "none".
struct datum {
    char *dptr;
    int dsize;
};

// Opens and loads `file`. A missing file gives null (errno set) unless
// `flags` has O_CREAT, which gives an empty store; any other failure to open
// gives null. `mode` is unused (the file is created on close, under umask).
DBM *mydbm_open(const char *file, int flags, int mode);
// Writes the store back when modified (one "key value\n" line per pair,
// in list order; fatal "cannot write %s" when it cannot be opened) and frees it.
void mydbm_close(DBM *db);
// The value stored for `key`, pointing into the store (valid until the store
// changes or closes), or a null datum.
datum mydbm_fetch(DBM *db, datum key);
// Iteration in list order; a null datum at the end. The keys point into the store.
datum mydbm_firstkey(DBM *db);
datum mydbm_nextkey(DBM *db);
// Adds a pair (copies both); `flags` is unused. Returns 0, or 1 after the
// warning "attempt to insert duplicate key `%s'" (the store is unchanged).
int mydbm_store(DBM *db, datum key, datum value, int flags);

#endif
