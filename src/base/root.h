// Repository root specifications, the TRK/Root file, the server's allowed
// roots, and user variables with expand_path.
#ifndef TRK_ROOT_H
#define TRK_ROOT_H

enum TRKmethod {
    local_method, server_method, pserver_method, kserver_method,
    gserver_method, ext_method, fork_method
};
extern const char *const method_names[];

extern char *TRKroot_original;          // as given; what $TRKROOT expands to
extern enum TRKmethod TRKroot_method;
extern char *TRKroot_username;          // null when none
extern char *TRKroot_hostname;          // null when none
extern char *TRKroot_directory;
extern int client_active;

// Splits "[:method:][[user]@host:]path" into the globals above (freeing the
// previous values). Returns 0, or 1 after a message (status 0). A local or
// fork root that is not absolute ends the program. A user or host name that
// begins with "-" or holds white space or control characters is refused, so
// that nothing from a TRK/Root file can become an option of the remote shell.
int parse_trkroot(const char *TRKroot);
void set_local_trkroot(const char *dir);   // a local root, as the server names it
// The root named by dir/TRK/Root (dir null: "."), or null; update_dir names
// the directory in messages. A relative or non-existent local root is
// reported and ignored.
char *Name_Root(const char *dir, const char *update_dir);   // new string or null
void Create_Root(const char *dir, const char *rootdir);     // nothing under noexec

extern char **root_allow_vector;
extern int root_allow_count;
extern int root_allow_size;
void root_allow_add(const char *arg);
int root_allow_ok(const char *arg);
void root_allow_free(void);

void variable_set(const char *nameval);  // "NAME=VALUE"; a bad one ends the program
// Calls proc for every user variable, in the order they were first set.
void walk_user_variables(void (*proc)(const char *name, const char *value));
// "$NAME", "${NAME}", "${=USERVAR}" and a leading "~" or "~user"; file and
// line (0: none) place the messages.
char *expand_path(const char *name, const char *file, int line);      // new string or null
char *expand_variable(const char *name, const char *file, int line);  // do not free; null after a message

#endif
