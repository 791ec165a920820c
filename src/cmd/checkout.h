// checkout and export: create working directories for modules and fill
// them through the update machinery. export is the same command without
// administrative files, for a tagged or dated snapshot.
#ifndef TRK_CHECKOUT_H
#define TRK_CHECKOUT_H

// One directory to create on the way to a module's working directory; the
// list runs from the top down.
struct dir_to_build {
    char *repository;                   // for its TRK files; null: only create and enter
    char *dirpath;                      // relative to the starting directory
    int just_chdir;                     // part of the user's -d path: entered, not created
    struct dir_to_build *next;          // the next, deeper directory
};

// The module callback of do_module (CALLBACKPROC in modules.h).
int checkout_proc(int *pargc, char **argv, const char *where_orig, const char *mwhere,
                  const char *mfile, int shorten, int local_specified,
                  const char *omodule, const char *msg);

// 1 when the current directory lies outside the repository, 0 when it is
// the repository's directory or inside it.
int safe_location(void);

// <root>/TRKROOT/Emptydir as a new string: the repository recorded for
// directories that have none of their own. Created (mode 0777 under the
// TRKUMASK umask) when missing, except under noexec; failure is fatal.
char *emptydir_name(void);

// Gives the current directory administrative files for `repository`
// unless it has them or the command is export. sticky 0 passes the
// command's tag and date (a module that names files). Fatal when the
// repository directory is missing.
void build_one_dir(const char *repository, const char *dirpath, int sticky);

// Creates and enters each directory of the list; returns 0, or 1 after
// "cannot chdir to %s" (the caller reports the module). Under noexec a
// missing directory is not created: the result is then -1 and the process
// stays in the last directory that exists.
int build_dirs_and_chdir(struct dir_to_build *dirs, int sticky);

// The last '/' at or before p, scanning back to start; null when none.
const char *findslash(const char *start, const char *p);

// Server seams, installed by the server when it starts; null outside it.
struct checkout_server_hooks {
    void (*set_entstat)(const char *update_dir, const char *repository);
    void (*clear_entstat)(const char *update_dir, const char *repository);
    void (*pathname_check)(const char *path);   // fatal for a path the client may not use
};
extern const struct checkout_server_hooks *checkout_server;

#endif
