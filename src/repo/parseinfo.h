// The repository configuration (TRKROOT/config), the readers of the trigger
// tables, and the quoting of values substituted into trigger command lines.
#ifndef TRK_PARSEINFO_H
#define TRK_PARSEINFO_H

// Settings of TRKROOT/config; preserve_perms (subr.h) and top_level_admin
// (trk.h) are set here too.
extern int system_auth;             // SystemAuth: the password server may ask the system
extern char *lock_dir;              // LockDir: where lock files go, or null

#define TRKROOTADM_CONFIG "config"

// The trigger tables in TRKROOT.
#define TRKROOTADM_COMMITINFO "commitinfo"
#define TRKROOTADM_LOGINFO "loginfo"
#define TRKROOTADM_VERIFYMSG "verifymsg"
#define TRKROOTADM_RCSINFO "rcsinfo"
#define TRKROOTADM_EDITINFO "editinfo"
#define TRKROOTADM_TAGINFO "taginfo"
#define TRKROOTADM_NOTIFY "notify"

// A trigger table's callback: the absolute repository directory and the
// line's value after variable expansion. Returns an error count.
typedef int (*CALLPROC)(const char *repository, const char *value);

// Runs `callproc` for the lines of TRKROOT/<infofile> that apply to
// `repository` (absolute): every ALL line when `all` is set, the first line
// whose regular expression matches the directory relative to the root
// anywhere, else the DEFAULT line. Returns the sum of the callbacks' results;
// 1 without a root; 0 when the table is missing or unreadable (after a
// warning for the latter).
//
// The values of tables whose commands run through the shell (loginfo,
// notify; see infofile_is_shell_command) are expanded with
// expand_command_line, so no value substituted from outside the table can
// change the command; the others go through expand_path.
int Parse_Info(const char *infofile, const char *repository, CALLPROC callproc, int all);

// Whether the values of table `infofile` are command lines run by the shell.
int infofile_is_shell_command(const char *infofile);

// The file's own regular-expression syntax: the classic matcher's (grouping
// with \( \), alternation with \|, * + ? [..] ^ $ and \< \> \w \b, no
// intervals), matched anywhere in the text.
struct trk_regex;
// Compiles `pattern`; null with *errmsg set to the matcher's message on failure.
struct trk_regex *trk_re_comp(const char *pattern, const char **errmsg);
int trk_re_exec(const struct trk_regex *re, const char *text);   // 1 on a match, else 0
void trk_re_free(struct trk_regex *re);

// Shell quoting. A command line's quoting state at a point of its text:
enum shell_context {
    SHELL_PLAIN,                        // outside quotes
    SHELL_SINGLE,                       // inside '...'
    SHELL_DOUBLE                        // inside "..."
};
// The state at the end of `text` (starting outside quotes).
enum shell_context shell_context_after(const char *text);
// `value` written so that, inserted where the state is `ctx`, the shell
// reads it as literal text of one word and the state afterwards is `ctx`
// again. A "$" in it is written outside quotes and escaped, so that an
// expansion of the line by expand_command_line leaves it alone. New string.
char *shell_quote_for(enum shell_context ctx, const char *value);
// The same for a place outside quotes: '...' (with ' as '\''). New string.
char *shell_quote(const char *value);
// Appends `value` to the command line `*cmd` (a malloc'd string, replaced),
// quoted for the state at the end of *cmd. For callers that substitute file
// names, tags or addresses into a trigger's command.
void shell_append_quoted(char **cmd, const char *value);

// expand_path for a command line run by the shell: every substituted value
// ($USER, $TRKROOT, $TRKEDITOR, user variables ${=NAME}, a leading ~) is
// quoted for the state where it lands. A "$" escaped by a backslash outside
// single quotes is left alone, as the shell would. New string, or null after
// a message (file and line place it, as for expand_path).
char *expand_command_line(const char *cmd, const char *file, int line);

// Repository configuration, read by the driver for every local root.
int parse_config(const char *trkroot);

#endif
