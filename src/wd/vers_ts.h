// The three views of one file (its entry, its working file, its revision
// file) and the classification that every command takes its per-file
// decision from.
#ifndef TRK_VERS_TS_H
#define TRK_VERS_TS_H

#include "entries.h"
#include "rcs.h"
#include "recurse.h"

// Owned by the caller; free with freevers_ts. Strings are new copies.
struct vers_ts {
    char *vn_user;                      // entry's version: rev, "0" or "-rev"; null: no entry
    char *vn_rcs;                       // revision selected by tag/date; null: none
    char *vn_tag;                       // plain tag name, else the revision; null with vn_rcs
    char *ts_user;                      // working file's time stamp; null: missing
    char *ts_rcs;                       // entry's timestamp field
    char *options;                      // keyword mode in force; never null
    char *ts_conflict;                  // entry's conflict time stamp
    char *tag;                          // tag in force
    char *date;                         // date in force
    int nonbranch;                      // from the directory's sticky tag when used
    Entnode *entdata;                   // the file's entry (not owned), or null
    RCSNode *srcfile;                   // revision file (one reference), or null
};
typedef struct vers_ts Vers_TS;

enum classify_type {
    T_UNKNOWN = 1,
    T_CONFLICT = 2,
    T_NEEDS_MERGE = 3,
    T_MODIFIED = 4,
    T_CHECKOUT = 5,
    T_ADDED = 6,
    T_REMOVED = 7,
    T_REMOVE_ENTRY = 8,
    T_UPTODATE = 9,
    T_PATCH = 10,
    T_TITLE = 11                        // never produced by classification
};
typedef enum classify_type Ctype;

// Gathers the record for finfo->file. options/tag/date from the caller win
// over the entry's; set_time sets the working file's times to the selected
// revision's date.
Vers_TS *Version_TS(struct file_info *finfo, const char *options, const char *tag,
                    const char *date, int force_tag_match, int set_time);
// Frees the record and its reference to srcfile; sets *versp to null.
void freevers_ts(Vers_TS **versp);

// Classifies the file, printing the warnings of odd states. The record goes
// to *versp when given, else it is freed. aflag: reset sticky tags;
// pipeout: contents go to standard output, not the working file.
Ctype Classify_File(struct file_info *finfo, const char *tag, const char *date,
                    const char *options, int force_tag_match, int aflag,
                    Vers_TS **versp, int pipeout);

// 0 when the working file equals the entry's revision (the entry is then
// registered again with the file's time stamp), else nonzero.
int No_Difference(struct file_info *finfo, Vers_TS *vers);

// Server: sets vers_ts->ts_user from the mirror (see time_stamp in entries.h
// for the local form).
void time_stamp_server(const char *file, Vers_TS *vers_ts, Entnode *entdata);

// Server seams, installed by the server layer; null outside it.
// server_modtime(finfo, vers): tell the client the revision's time.
extern void (*vers_server_modtime_hook)(struct file_info *finfo, Vers_TS *vers);
// server_update_entries(file, update_dir, repository, updated): 0 updated, 1 merged.
extern void (*vers_server_update_entries_hook)(const char *file, const char *update_dir,
                                               const char *repository, int merged);

// Permission preservation: nonzero when the working file's special
// properties differ from those recorded for the revision (update layer).
extern int (*vers_special_file_mismatch_hook)(struct file_info *finfo, const char *rev);

// Short names of the classification for status and tests ("Up-to-date" ...).
const char *Ctype_name(Ctype type);

#endif
