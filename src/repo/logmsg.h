// Log messages: the editor session, the verifymsg check, rcsinfo templates,
// the editinfo override and the loginfo feed of commit and import.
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
// logfile_info nodes, or null.
void do_editor(const char *dir, char **messagep, const char *repository, List *changes);
// Runs the verifymsg program of `repository` on `message`; fatal on refusal.
void do_verify(const char *message, const char *repository);
// Feeds the message (and the open status text xlogfp, or null) to the
// loginfo programs of `repository`; nothing for an empty change list.
void Update_Logfile(const char *repository, const char *xmessage, FILE *xlogfp, List *xchanges);

#endif
