// Log messages: the editor session, the verifymsg check, rcsinfo templates,
// the editinfo override and the loginfo feed of commit and import.
//
// The editor and verification files are made by mkstemp (mode 0600) in
// Tmpdir and are registered for removal from the moment they exist, so a
// signal or a fatal error never leaves one behind.
#ifndef TRK_LOGMSG_H
#define TRK_LOGMSG_H

#include <cstdio>

#include "hash.h"
#include "vers_ts.h"

// The data of one node of a change list keyed by file name. Strings are
// owned by the node (freed by its delproc).
struct logfile_info {
    Ctype type;                         // T_MODIFIED, T_ADDED, T_REMOVED, or T_TITLE
    char *tag;                          // branch tag of the change, or null
    char *rev_old;                      // revision before the change, or null
    char *rev_new;                      // revision after the change, or null
};

// Runs an editor session that replaces *messagep (a malloc'd string or
// null). dir: the directory named in the "Committing in" line (null or ""
// for none); repository: null in client mode; changes: a list of
// logfile_info nodes, or null. Does nothing under noexec or after the user
// answered "!" in an earlier session. Fatal when the user aborts, when
// standard input ends at the prompt, and when an editinfo program refuses.
void do_editor(const char *dir, char **messagep, const char *repository, List *changes);
// Runs the verifymsg program of `repository` on `message`; fatal on refusal.
// Nothing in client mode or under noexec.
void do_verify(const char *message, const char *repository);
// Feeds the message (and the open status text xlogfp, or null) to the
// loginfo programs of `repository`; nothing for an empty change list. A
// filter that cannot be started, exits non-zero, dies of a signal or stops
// reading its input is reported as a warning; the caller's change stands.
void Update_Logfile(const char *repository, const char *xmessage, FILE *xlogfp, List *xchanges);

// Writes the file list of `changes` (may be null) to fp, each line starting
// with `prefix`: a "Modified Files:", "Added Files:" and "Removed Files:"
// section for each type present, names grouped by branch tag ("Tag: x" /
// "No tag" lines) and wrapped before column 70.
void setup_tmpfile(FILE *fp, const char *prefix, List *changes);

// The command that the loginfo line `filter` runs for the repository
// directory `srepos` (relative to the root): its first format specifier
// ("%s", "%{sVv}", ...) is replaced by one shell word holding the directory
// and the list of changes, quoted for where it stands in the line. Without
// "%" the filter itself. New string.
char *loginfo_command(const char *filter, const char *srepos, List *changes);

// Forgets what this process remembered between sessions: the "!" answer
// and the last template inserted.
void logmsg_reset(void);

#endif
