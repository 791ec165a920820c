// The server: the request loop, the mirror of the client's working
// directory, the responses for files and entries, and the process that runs
// each command.
//
// One connection, two kinds of process:
//   network process  reads requests from standard input, records state,
//                    builds the mirror under a private temporary directory,
//                    and answers on standard output;
//   command process  forked for each command request, runs the ordinary
//                    command entry in the mirror; its output, errors and
//                    responses come back over pipes, and the network
//                    process forwards them without ever blocking on a slow
//                    client.
//
// Trust: every request is outside input. No request reaches the mirror's
// administrative files or a path outside the mirror; lengths are strictly
// decimal; file data streams to disk; lines and the other held inputs are
// bounded; past a bound the client gets an error answer and the connection
// ends. The mirror is created fresh (never adopted), and its removal never
// follows a symbolic link.
#ifndef TRK_SERVER_H
#define TRK_SERVER_H

#include <sys/types.h>

#include <cstddef>

struct buffer;

// ---- entries ----

// The command "server" (and "pserver" after authentication): serves one
// connection on standard input and output; 0 when the client closes it.
// (Declared with the other command entries in commands.h.)
int server(int argc, char **argv);

// Removes the mirror (unless a core dump keeps it), ends a running command
// process and flushes what is queued for the client. Safe to call more than
// once; the fatal-error exit and the signal handlers call it.
void server_cleanup(void);

// Fatal for a path a client may not name: absolute, or climbing above the
// top by more ".." levels than Max-dotdot allowed (measured over the whole
// name). Called by checkout and the recursion engine for each argument.
void server_pathname_check(const char *path);

// Whether the client accepts response `name` (it listed it in
// Valid-responses); an unknown name is an internal error.
int supported_response(const char *name);

// 1 when the authenticated user may run `cmd_name`: always without a
// password-server login or for a command that does not write the
// repository; otherwise by TRKROOT/readers and TRKROOT/writers.
int check_command_legal_p(const char *cmd_name);

// The command table's attributes (lookup_command_attribute), installed by
// the driver, which sits above this layer. Null: every command counts as
// writing the repository.
extern unsigned (*server_command_attribute)(const char *cmd_name);

// ---- bounds on what a client can make the network process hold ----

#define SERVER_MAX_LINE (1024UL * 1024)             // one request line
#define SERVER_MAX_HELD (16UL * 1024 * 1024)        // arguments and queued entries
#define SERVER_MAX_DOTDOT 64                        // Max-dotdot

// ---- test seams ----

// Serves requests from `in` and answers into `out` (a test's own buffers)
// with the mirror under Tmpdir, as server() does on the standard streams.
// Returns when `in` ends; the mirror is removed.
int server_serve_buffers(struct buffer *in, struct buffer *out);
// When set, called instead of forking a command process: a fuzz target
// answers for the command itself. Returns the command's error count.
extern int (*server_command_hook)(const char *cmd_name, int argc, char **argv);
// Forgets every per-connection state (a fuzz target serves many) and
// frees the connection's buffers.
void server_reset_for_test(void);

#endif
