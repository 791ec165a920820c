// The file-attribute store: TRK/fileattr inside a repository directory holds
// the per-file attributes of watches and edits, and the defaults given to
// files added later.
//
// File format, one record per line:
//   F<name>\t<attributes>   the attributes of file <name>
//   D\t<attributes>         the directory's defaults
//   anything else           kept verbatim and written back after the rest
// <attributes> is "name=value" entries joined by ";". An F or D line without
// a tab is fatal (a corrupt store must not be rewritten from half of it).
//
// One repository directory at a time: fileattr_startdir names it (the
// recursion engine calls start, write and free around each directory), the
// file is read on first use, and fileattr_write puts it back when changed.
#ifndef TRK_FILEATTR_H
#define TRK_FILEATTR_H

#define TRKREP "TRK"
#define TRKREP_FILEATTR "TRK/fileattr"

// Starts work on repository directory `repos` (absolute); state left from a
// previous directory without fileattr_free is dropped unwritten.
void fileattr_startdir(const char *repos);

// The value of attribute `attrname` of `filename` (null: the defaults),
// pointing into the store up to the next ";" or the end: valid until the
// store changes; do not free. Null when absent.
char *fileattr_get(const char *filename, const char *attrname);
// The same as a new string that ends at the value's end, or null.
char *fileattr_get0(const char *filename, const char *attrname);
// Sets (attrval null: removes) one attribute; a file left without
// attributes is dropped from the store.
void fileattr_set(const char *filename, const char *attrname, const char *attrval);
// The whole attribute text of `filename` (null: the defaults), new string or null.
char *fileattr_getall(const char *filename);
// Replaces the whole attribute text (null: removes it).
void fileattr_setall(const char *filename, const char *attrs);
// Gives a newly added file a copy of the directory's defaults (nothing
// without defaults).
void fileattr_newfile(const char *filename);

// Writes the store back when it changed (never under noexec). A store left
// empty removes TRK/fileattr and the directory TRK when it is empty. The
// file is replaced through a temporary name, so a failed write leaves the
// old one. Failures are reported, not fatal.
void fileattr_write(void);
// Forgets the directory's state (without writing).
void fileattr_free(void);

// Edits a list of entries "<name><namevalsep><value>" joined by `entsep`:
// the entry named `attrname` gets `attrval` in place, is appended when new,
// or is removed when `attrval` is null. Returns a new string, or null when
// the list becomes empty. `list` may be null.
char *fileattr_modify(const char *list, const char *attrname, const char *attrval,
                      int namevalsep, int entsep);

#endif
