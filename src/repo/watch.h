// Watches and edits: the hooks that checkout, update and commit call, the
// working directory's edit bookkeeping (TRK/Base, TRK/Baserev), and the
// recording of events with the notification of watchers. (The watch, edit
// and listing commands belong beside it.)
//
// Attributes kept in the file-attribute store (fileattr.h):
//   _watched   present, empty: files are delivered read-only
//   _watchers  "user>action+action,..."; actions edit unedit commit
//              (permanent) and tedit tunedit tcommit (while editing)
//   _editors   "user>time+host+directory,..."
#ifndef TRK_WATCH_H
#define TRK_WATCH_H

#include "recurse.h"

#define TRKADM_NOTIFY "TRK/Notify"
#define TRKADM_NOTIFYTMP "TRK/Notify.tmp"
#define TRKADM_BASE "TRK/Base"
#define TRKADM_BASEREV "TRK/Baserev"
#define TRKADM_BASEREVTMP "TRK/Baserev.tmp"
#define TRKROOTADM_USERS "users"

// What a change of watches does.
struct addremove_args {
    int edit, unedit, commit;           // the permanent actions named
    int adding;                         // add them (else remove them)
    int add_tedit, add_tunedit, add_tcommit;   // temporary actions to add
    int remove_temp;                    // drop every temporary action
    int setting_default;                // working on the directory's defaults
};

// Changes the calling user's (getcaller) entry of `file`'s _watchers (file
// null: the defaults) as `what` says; unknown action words are kept, and
// the attribute is written only when it changes. The store must be started
// for the file's repository directory.
void watch_modify_watchers(const char *file, const struct addremove_args *what);

// Sets (val null: removes) `editor`'s entry in `filename`'s _editors,
// writing only when it changes.
void editor_set(const char *filename, const char *editor, const char *val);

// Records an event of `who` on `filename` in the store and notifies the
// other users that watch for it through the notify trigger table: type 'E'
// (edit; val is "time+host+directory", watches the temporary watch letters
// among "EUC"), 'U' (unedit), 'C' (commit); others do nothing. Returns 0,
// or 1 when val holds a character the store cannot keep.
int notify_do(int type, const char *filename, const char *who, const char *val,
              const char *watches, const char *repository);

// The address to notify for user `user` (the users file's second field,
// else the user name). New string.
char *notify_address(const char *user);

// Whether an address may go into a notify command line as it is: nothing
// the shell would read as more than plain text of one word, and no leading
// "-". notify_do skips (with a warning) watchers whose address is not.
int notify_address_is_plain(const char *address);

// The notify trigger's callback. The watcher's address replaces the first
// "%s" of the filter as it is (other "%" are dropped), the command runs
// through the shell and gets a description of the event on its standard
// input. Returns its exit status. Uses the event notify_do is delivering.
int notify_proc(const char *repository, const char *filter);

// Prints the listing of one file's _watchers or _editors value `list`
// ("user>part+part,..."): the path, then per entry a tab, the user and
// each part after a tab, and a newline; later entries start with the tab.
// A malformed entry (no ">") ends the file's listing.
void watch_print_list(const char *fullname, const char *list);

// The working file is up to date: TRK/Base/<file> goes.
void mark_up_to_date(const char *file);

// TRK/Baserev: the revision an edited file was based on. Paths are relative
// to the current directory (the walk's); finfo->update_dir places messages.
// All failures are warnings.
void base_register(struct file_info *finfo, const char *rev);
char *base_get(struct file_info *finfo);        // new string or null
void base_deregister(struct file_info *finfo);

#endif
