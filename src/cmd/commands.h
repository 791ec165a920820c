// The command entries, one file each in this folder.
#ifndef TRK_COMMANDS_H
#define TRK_COMMANDS_H

#include "rcs.h"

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

char *make_file_label(const char *path, const char *rev, struct rcsnode *rcs);

// Password-server start-up (server/pserver_auth.cc): authenticates a
// pserver connection.
void pserver_authenticate_connection(void);

#endif
