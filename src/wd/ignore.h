// Ignore rules (names not to report as unknown) and wrapper rules (per-name
// keyword mode and merge method). Both are process-wide lists built once per
// command and extended per directory while the walk lists it.
#ifndef TRK_IGNORE_H
#define TRK_IGNORE_H

#include "hash.h"

extern const char ign_default[];
extern int ign_inhibit_server;      // the user emptied the list with "!"

// Builds the list: defaults, TRKROOT/trkignore (not in client mode),
// ~/.trkignore, then $TRKIGNORE.
void ign_setup(void);
// Adds the white-space separated patterns of `text`; hold 1 for a
// directory's own file, whose "!" and patterns last for that directory only.
void ign_add(const char *text, int hold);
void ign_add_file(const char *file, int hold);
int ign_name(const char *name);     // 1 when some pattern matches
void ign_dir_add(const char *name);
int ignore_directory(const char *name);
// Drops every rule (for tests and for a second command in one process).
void ign_free(void);

// Calls proc(name, xdir) for each unknown name of the current directory.
// Reads the directory's .trkignore; its .trkwrappers is for the command to
// read before the directory's first file, and to drop when the files are done.
typedef void (*Ignore_proc)(const char *name, const char *xdir);
void ignore_files(List *ilist, List *entries, const char *update_dir, Ignore_proc proc);

enum WrapMergeMethod { WRAP_MERGE = 0, WRAP_COPY = 1 };
enum WrapMergeHas { WRAP_TOTRK = 0, WRAP_FROMTRK = 1, WRAP_RCSOPTION = 2 };

struct WrapperEntry {
    char *wildCard;                 // shell wildcard
    char *totrkFilter;              // never set: filters are refused
    char *fromtrkFilter;            // never set
    char *rcsOption;                // keyword mode without "-k", or null
    enum WrapMergeMethod mergeMethod;
};

// Once per process: TRKROOT/trkwrappers (not in client mode),
// ~/.trkwrappers, then $TRKWRAPPERS.
void wrap_setup(void);
void wrap_add(const char *line, int temp);
void wrap_add_file(const char *file, int temp);
// Drops the temporary rules: their directory is done.
void wrap_clean_temp(void);
void wrap_add_entry(WrapperEntry *e, int temp);     // takes ownership
WrapperEntry *wrap_matching_entry(const char *name);  // first match in order, or null
int wrap_name_has(const char *name, enum WrapMergeHas has);
char *wrap_rcsoption(const char *name, int asflag);  // new string or null
int wrap_merge_is_copy(const char *name);
// Client: the -W arguments for the server; `send` receives each text.
void wrap_send(void (*send)(const char *text));
// Server: iterates "pattern -k 'mode'" lines (new strings); null at the end.
void wrap_unparse_rcs_options(char **line, int first);
void wrap_free(void);               // drops every rule and allows a new setup

#endif
