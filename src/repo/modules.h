// The modules database: TRKROOT/modules maps a module name to a repository
// directory (optionally a subset of its files, a working-directory name and
// programs to run), to a list of other modules (an alias, -a), or to a list
// of "&" references. do_module expands one name into calls of a command's
// callback; cat_module prints the listing of checkout -c and -s.
//
// Invariants kept by do_module:
//  1. No name, repository directory, file word or -d directory that it
//     hands on is absolute or has a ".." component: expansion can never
//     leave the repository or the starting directory.
//  2. A module that refers back to itself through any chain of aliases or
//     "&" references is reported once per loop and not expanded again.
#ifndef TRK_MODULES_H
#define TRK_MODULES_H

#include "myndbm.h"

#ifndef TRKROOTADM_MODULES
#define TRKROOTADM_MODULES "modules"
#endif

// Option letters of a module definition.
#define TRKMODULE_OPTS "+ad:i:lo:e:s:t:u:"
#define TRKMODULE_SPEC '&'

// What the caller is doing with the module.
enum mtype { CHECKOUT = 0, TAG = 1, PATCH = 2, EXPORT = 3 };

// Which program a server sends to its client for a module (server_prog).
enum progs { PROG_CHECKIN, PROG_UPDATE };

// The per-module work of a command. argv[0] is the repository directory
// relative to the root, argv[1..*pargc-1] the module's files. argv is a
// malloc'd, null-terminated vector of malloc'd strings with room for at
// least max(*pargc, 2) + 1 pointers; the callback may free and replace
// elements from argv[1] on and change *pargc within that room (do_module
// frees the first *pargc elements afterwards). `where` is the directory the
// command asked for (checkout -d) or null; `mwhere` the module's -d (or its
// name), null for a plain repository path; `mfile` the path within the
// module that the user asked for as module/path, or null. Returns an error count.
typedef int (*CALLBACKPROC)(int *pargc, char **argv, const char *where,
                            const char *mwhere, const char *mfile, int shorten,
                            int local_specified, const char *omodule,
                            const char *msg);

// The store for <root>/TRKROOT/modules, or null when it does not exist.
// Without a root: fatal "must set the TRKROOT environment variable" /
// "or specify the '-d' global option".
DBM *open_module(void);
void close_module(DBM *db);             // null is accepted

// Expands `mname` (db may be null: names are then repository paths) and
// returns the summed error count of the callback, the module programs and
// every name reported as bad. `msg` is the verb for messages ("Updating",
// "Tagging", ...). `run_module_prog` allows the -o/-e/-t programs, the
// Checkin.prog/Update.prog files and the creation of directories for "&"
// modules; `extra_arg` (rtag's tag) is the second argument of the
// -o/-e/-t program. The current directory is the same on return.
// Programs run with an argument vector, never through a shell: the
// program word from the modules file (after expand_path, as one word),
// then the working directory name, then extra_arg.
int do_module(DBM *db, const char *mname, enum mtype m_type, const char *msg,
              CALLBACKPROC callback_proc, const char *where, int shorten,
              int local_specified, int run_module_prog, const char *extra_arg);

// Prints the listing: status 0 for checkout -c, 1 for checkout -s (aliases
// left out, sorted by status and name). Fatal "failed to open the modules
// file" without one.
void cat_module(int status);

// Seams to layers above. Null members (or a null pointer) mean the feature
// is absent: the placeholder is then unavailable and the server steps are
// skipped.
//
// Returns <root>/TRKROOT/Emptydir as a new string, creating it (checkout's
// emptydir_name). Needed to give an "&"-only module's directory a repository.
extern char *(*modules_emptydir_hook)(void);

// The server's side, installed by the server when it starts.
struct modules_server_hooks {
    int (*expanding)(void);             // server_expanding: expanding for a client
    void (*set_entstat)(const char *update_dir, const char *repository);
    void (*prog)(const char *dir, const char *name, enum progs which);
    char **dir;                         // &server_dir: malloc'd, or null for the top
};
extern const struct modules_server_hooks *modules_server;

#endif
