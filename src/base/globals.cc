// The driver's process-wide state, with the values a run starts from.
#include "trk.h"

// Defaults live in writable storage so that the globals can stay plain
// `char *`; the driver replaces them with malloc'd copies and must free only
// what it allocated itself.
static char default_program_name[] = "trk";
static char default_tmpdir[] = "/tmp";
static char default_editor[] = "vi";

char *program_name = default_program_name;
char *program_path = nullptr;
const char *command_name = "";
int use_trkrc = 1;
int trkwrite = 1;
int really_quiet = 0;
int quiet = 0;
int trace = 0;
int noexec = 0;
int logoff = 0;
int trkumask = 002;
char *Tmpdir = default_tmpdir;
char *Editor = default_editor;
char *TRKroot_cmdline = nullptr;
int gzip_level = 0;
int trkauthenticate = 0;
int trkencrypt = 0;
char hostname[65];
char *CurDir = nullptr;
List *root_directories = nullptr;
char *current_root = nullptr;
int server_active = 0;
int use_editor = 1;
int top_level_admin = 0;
