// The working directory's administrative files in TRK: the entries list and
// its journal, the sticky tag or date, the repository name, the creation of
// an administrative directory, and the listing of names for the walk.
//
// Every operation works on paths relative to the current directory (the walk
// changes into each directory first), except where a directory is named.
// Under noexec the in-memory lists change as usual but no file is written.
//
// Crash safety: TRK/Entries is never edited in place. Every change appends a
// line to TRK/Entries.Log at once; a rewrite goes to TRK/Entries.Backup and
// is renamed over TRK/Entries before the journal is removed, so a command
// that stops anywhere leaves a consistent pair that the next open replays.
#ifndef TRK_ENTRIES_H
#define TRK_ENTRIES_H

#include "hash.h"

#define TRKADM_ENT      "TRK/Entries"
#define TRKADM_ENTLOG   "TRK/Entries.Log"
#define TRKADM_ENTBAK   "TRK/Entries.Backup"
#define TRKADM_ENTSTAT  "TRK/Entries.Static"
#define TRKADM_REP      "TRK/Repository"
#define TRKADM_ROOT     "TRK/Root"
#define TRKADM_TAG      "TRK/Tag"
#define TRKADM_TEMPLATE "TRK/Template"
#define TRKADM_CIPROG   "TRK/Checkin.prog"
#define TRKADM_UPROG    "TRK/Update.prog"

// Which names a listing takes (also the walk's `which` bits).
#ifndef SCAN_LOCAL
#define SCAN_LOCAL 1
#define SCAN_REPOS 2
#define SCAN_ATTIC 4
#endif

enum ent_type { ENT_FILE = 0, ENT_SUBDIR = 1 };

// One entry; owned by the list node that holds it. Every string is an owned
// copy; timestamp and options are never null.
struct entnode {
    enum ent_type type;
    char *user;                         // the name within the directory
    char *version;                      // revision, "0" (added) or "-rev" (removed)
    char *timestamp;                    // "" when absent
    char *options;                      // keyword mode such as "-kb"; "" for the default
    char *tag;                          // sticky tag, or null
    char *date;                         // sticky date yyyy.mm.dd.hh.mm.ss, or null
    char *conflict;                     // time stamp right after a conflicting merge, or null
};
typedef struct entnode Entnode;

// Directory-wide settings: the data of the entries list's header node.
struct stickydirtag {
    int aflag;                          // the command resets sticky tags (update -A)
    char *tag;                          // from TRK/Tag, or null
    char *date;                         // from TRK/Tag, or null
    int nonbranch;                      // the tag is known not to be a branch
    int subdirs;                        // 1: the list names every subdirectory
};

// Copies all eight strings (null stays null; timestamp/options become "").
Entnode *Entnode_Create(enum ent_type type, const char *user, const char *version,
                        const char *timestamp, const char *options, const char *tag,
                        const char *date, const char *conflict);
void Entnode_Destroy(Entnode *ent);

// Reads TRK/Tag, TRK/Entries and replays TRK/Entries.Log; returns a new list
// (keyed by name, nodes of type ENTRIES). A replayed journal is folded into
// TRK/Entries at once unless noexec. Never null.
List *Entries_Open(int aflag, const char *update_dir);
// Writes the list back when a journal exists (unless noexec), then frees it.
void Entries_Close(List *entries);

// Adds or replaces an entry and journals it. tag/date/conflict may be null.
void Register(List *entries, const char *name, const char *version,
              const char *timestamp, const char *options, const char *tag,
              const char *date, const char *conflict);
// Journals the removal of `name` and drops it from the list; unknown names are ignored.
void Scratch_Entry(List *entries, const char *name);
// Records subdirectory `dir` of `parent` (null: the current directory).
void Subdir_Register(List *entries, const char *parent, const char *dir);
void Subdir_Deregister(List *entries, const char *parent, const char *dir);
// A scan has shown the list is complete: the next rewrite records "D".
void Subdirs_Known(List *entries);

// Writes dir/TRK/Tag (dir null: the current directory); a tag wins over a
// date; neither removes the file.
void WriteTag(const char *dir, const char *tag, const char *date, int nonbranch,
              const char *update_dir, const char *repository);
// Reads TRK/Tag; each result pointer may be null; results are new strings or null.
void ParseTag(char **tagp, char **datep, int *nonbranchp);

// Absolute repository directory of working directory `dir` (null: the current
// one), as a new string. Every failure is fatal.
char *Name_Repository(const char *dir, const char *update_dir);
// Drops trailing slashes and a final "/." in place.
void Sanitize_Repository_Name(char *repository);
// The part of `path` below the root's directory; points into `path`.
const char *Short_Repository(const char *path);

// Creates dir/TRK with Root, Repository, an empty Entries and the sticky tag.
// Returns 0, or 1 when `warn` is set and TRK could not be made.
int Create_Admin(const char *dir, const char *update_dir, const char *repository,
                 const char *tag, const char *date, int nonbranch, int warn);

// Sorted list (nodes FILES) of the file names that `which` selects, or null
// after a warning. The entries list it opened goes to *optentries when given.
// With SCAN_ATTIC_IF_TAG in `which`, Attic is scanned too when TRK/Tag is
// readable (a directory with a sticky tag or date), as the reading of the
// entries list finds it.
#define SCAN_ATTIC_IF_TAG 8
List *Find_Names(const char *repository, int which, int aflag, List **optentries);
// Whether the last ParseTag could open TRK/Tag (for Find_Names).
int ParseTag_found_file(void);
// Sorted list (nodes DIRS) of subdirectory names; never null.
List *Find_Directories(const char *repository, int which, List *entries);

// The 24-character UTC asctime text of the file's lstat mtime, as a new
// string, or null when the file cannot be examined.
char *time_stamp(const char *file);

#endif
