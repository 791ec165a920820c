// Shared declarations: the driver's process-wide globals, usage and dates.
// Every layer above the base includes this.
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

// Prints a usage table (first line formatted with program_name and
// command_name) to standard error and exits with status 1.
[[noreturn]] void usage(const char *const *cpp);

// Dates (date.cc).
char *Make_Date(const char *rawdate);               // new string
char *date_from_time_t(time_t t);                   // new string
void date_to_internet(char *dest, const char *source);
extern const char *const month_names[];

#endif
