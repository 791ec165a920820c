// Shared declarations: the driver's process-wide globals, the command table
// and the command entries. Every layer above the base includes this.
#ifndef TRK_TRK_H
#define TRK_TRK_H

#include <ctime>

#include "error.h"
#include "hash.h"
#include "root.h"
#include "subr.h"

#define TRK_VERSION "0.1.0"

// Names of the administrative directories and files.
#define TRKADM "TRK"
#define TRKROOTADM "TRKROOT"

// Globals set by the driver (globals.cc); flags are 0 or 1.
extern char *program_name;
extern char *program_path;
extern const char *command_name;
extern int use_trkrc;
extern int trkwrite;
extern int really_quiet;
extern int quiet;
extern int trace;
extern int noexec;
extern int logoff;
extern int trkumask;
extern char *Tmpdir;
extern char *Editor;
extern char *TRKroot_cmdline;
extern int gzip_level;
extern int trkauthenticate;
extern int trkencrypt;
extern char hostname[];                 // at most 64 characters
extern char *CurDir;
extern List *root_directories;
extern char *current_root;
extern int server_active;
extern int use_editor;
extern int top_level_admin;

// Command table (cmds.cc).
struct cmd {
    const char *fullname;
    const char *nick1;
    const char *nick2;
    int (*func)(int argc, char **argv);
};
extern const struct cmd cmds[];         // closed by a row with a null fullname

#define CMD_READS_ROOT_FILE 1u
#define CMD_IN_WORKDIR 2u
#define CMD_WRITES_REPOSITORY 4u
unsigned lookup_command_attribute(const char *cmd_name);
const char *const *cmd_synonyms(void);  // new table
extern const char *const usg[];
extern const char *const cmd_usage[];
extern const char *const opt_usage[];

// Prints a usage table (first line formatted with program_name and
// command_name) to standard error and exits with status 1.
[[noreturn]] void usage(const char *const *cpp);

// Dates (date.cc).
char *Make_Date(const char *rawdate);               // new string
char *date_from_time_t(time_t t);                   // new string
void date_to_internet(char *dest, const char *source);
extern const char *const month_names[];

// Command entries; argc == -1 only prints the usage.
int add(int argc, char **argv);
int admin(int argc, char **argv);
int annotate(int argc, char **argv);
int checkout(int argc, char **argv);
int commit(int argc, char **argv);
int diff(int argc, char **argv);
int edit(int argc, char **argv);
int editors(int argc, char **argv);
int history(int argc, char **argv);
int import(int argc, char **argv);
int init(int argc, char **argv);
int server(int argc, char **argv);
int trklog(int argc, char **argv);
int login(int argc, char **argv);
int logout(int argc, char **argv);
int patch(int argc, char **argv);
int release(int argc, char **argv);
int trkremove(int argc, char **argv);
int trkstatus(int argc, char **argv);
int rtag(int argc, char **argv);
int trktag(int argc, char **argv);
int unedit(int argc, char **argv);
int update(int argc, char **argv);
int watch(int argc, char **argv);
int watchers(int argc, char **argv);

// A file label option for the diff engine (annotate.cc): "-Lpath\tdate\trev"
// with a revision, else "-Lpath\tdate" from the working file (the last
// component of path, in the current directory). New string.
struct rcsnode;
char *make_file_label(const char *path, const char *rev, struct rcsnode *rcs);

// Repository configuration, read by the driver for every local root (parseinfo.cc).
int parse_config(const char *trkroot);

// Releases every repository lock this process holds (lock.cc); safe from
// signal handlers and at exit.
void Lock_Cleanup(void);
void Lock_Cleanup_sig(int sig);          // the same, shaped as a signal handler

// Password-server start-up (login.cc): authenticates a pserver connection.
void pserver_authenticate_connection(void);

#endif
