// Common helpers: allocation that cannot fail, strings and argument vectors,
// revision-number arithmetic, users and paths, file-system operations that
// honour noexec and trace, external programs, and signal-handler chains.
//
// Returned "new strings" are malloc'd and owned by the caller (free()).
#ifndef TRK_SUBR_H
#define TRK_SUBR_H

#include <sys/types.h>

#include <cstddef>
#include <cstdio>

// Memory and strings (subr.cc).
void *xmalloc(size_t n);
void *xrealloc(void *p, size_t n);
char *xstrdup(const char *s);                 // null gives null
void expand_string(char **strptr, size_t *n, size_t newsize);
void strip_trailing_newlines(char *s);
void strip_trailing_slashes(char *s);
void line2argv(int *pargc, char ***argv, char *line, const char *sepchars);
void free_names(int *pargc, char **argv);
int numdots(const char *s);
int pathname_levels(const char *path);
char *make_message_rcslegal(const char *message);  // new string

// Revision numbers (subr.cc).
int compare_revnums(const char *rev1, const char *rev2);
char *increment_revnum(const char *rev);      // new string, or null
char *gca(const char *rev1, const char *rev2); // new string

// Users and paths (subr.cc, filesubr.cc).
extern char *TRK_Username;                    // set by a password-server login
char *getcaller(void);                        // cached; do not free
char *get_homedir(void);                      // cached; do not free
const char *last_component(const char *path);
int isabsolute(const char *path);
void resolve_symlink(char **filename);
void expand_wild(int argc, char **argv, int *pargc, char ***pargv);
int fncmp(const char *n1, const char *n2);
void fnfold(char *s);
int trk_casecmp(const char *a, const char *b);
int fopen_case(const char *name, const char *mode, FILE **fp, char **pathp);
extern int ign_case;                          // the client announced a case-insensitive file system
extern const unsigned char WNT_filename_classes[256];
// fncmp compares byte for byte (file names are case-sensitive here); only
// with ign_case does it fold through WNT_filename_classes. fnfold always
// folds: its callers use it on the ign_case path.

// A reporter for lib/savecwd (savecwd_report): the message through error()
// with status 0. The driver installs it at start.
void report_cwd_failure(int errnum, const char *message, const char *arg);

// Files (filesubr.cc).
int isdir(const char *path);
int islink(const char *path);
int isdevice(const char *path);
int isfile(const char *path);
int isreadable(const char *path);
int iswritable(const char *path);
int isaccessible(const char *path, int mode);
FILE *open_file(const char *name, const char *mode);
void make_directory(const char *name);
void make_directories(const char *name);
int mkdir_if_needed(const char *name);
void xchmod(const char *fname, int writable);
void rename_file(const char *from, const char *to);
int unlink_file(const char *f);
int unlink_file_dir(const char *f);
int deep_remove_dir(const char *path);
void copy_file(const char *from, const char *to);
int xcmp(const char *file1, const char *file2);
ssize_t block_read(int fd, char *buf, size_t nchars);
char *xreadlink(const char *link);
// Both create a new empty file atomically (mkstemp, mode 0600) in Tmpdir
// with the prefix "trk" and return its new name; the caller removes it.
// trk_temp_file also hands back the open stream.
char *trk_temp_name(void);
FILE *trk_temp_file(char **filename);
void get_file(const char *name, const char *fullname, const char *mode,
              char **buf, size_t *bufsize, size_t *len);
char *backup_file(const char *filename, const char *suffix);  // new string
extern int preserve_perms;

// External programs (run.cc).
#define RUN_TTY ((char *)0)
#define RUN_MERGE_STDERR 1
#define RUN_EVEN_IF_NOEXEC 2
#define RUN_APPEND_STDOUT 4
#define RUN_APPEND_STDERR 8
#define RUN_IGNORE_SIGNALS 16
void run_setup(const char *prog);
void run_arg(const char *s);
int run_exec(const char *stin, const char *stout, const char *sterr, int flags);
void run_print(FILE *fp);
FILE *run_popen(const char *cmd, const char *mode);
pid_t piped_child(char **command, int *tofdp, int *fromfdp);
void close_on_exec(int fd);

#endif
