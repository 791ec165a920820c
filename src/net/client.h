// The client side of the protocol: connecting to a server, the opening
// exchange, describing the working tree, sending a command, and carrying
// out the server's responses in the working directory.
//
// A command's client half always runs in this order:
//   start_server();
//   its options: send_arg, option_with_arg, client_senddate, send_option_string;
//   send_files(...)            describes the tree, ends with the top directory;
//   send_file_names(...)       the file arguments;
//   send_to_server("update\n", 0);   the command's request line;
//   return get_responses_and_close();
//
// Trust: everything the server sends is outside input. A response can only
// write inside the working tree where the command started: directory lines
// that are absolute or climb above it with "..", and any path component or
// file name equal to TRK, end the client with a protocol error before
// anything is written; lengths are strictly decimal; file data goes to disk
// in pieces; lines are bounded by BUF_MAX_LINE (buffer.h).
#ifndef TRK_CLIENT_H
#define TRK_CLIENT_H

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <ctime>

#include "buffer.h"
#include "hash.h"

// ---- connection state (process-wide) ----
extern struct buffer *to_server;
extern struct buffer *from_server;
extern FILE *to_server_fp;
extern FILE *from_server_fp;
extern int server_fd;                   // socket of a password-server connection, or -1
extern pid_t rsh_pid;                   // remote-shell or forked server, or -1
extern int server_started;
extern int file_gzip_level;             // single-file compression level (gzip-file-contents)

// What has been described to the server.
extern char *toplevel_repos;            // repository of the top of the tree; may be null
extern List *dirs_sent_to_server;       // relative names sent with Directory, except "."
extern int client_prune_dirs;           // remove empty directories at close

// Response state that commands look at.
extern int failure_exit;                // a response handler met a failure
extern char **failed_patches;           // files to fetch again whole (update)
extern int failed_patches_count;
extern char *toplevel_wd;               // where the command started (set on first use)
extern time_t last_register_time;       // shared with the update layer's definition

// Module expansion (checkout).
extern char **modules_vector;
extern int modules_count;
extern int modules_allocated;

// ---- the request table (names and flags; the server has the handlers) ----
#define RQ_ESSENTIAL 1
#define RQ_SUPPORTED 2
#define RQ_ENABLEME 4
#define RQ_ROOTLESS 8

struct client_request {
    const char *name;
    int flags;                          // RQ_* bits; RQ_SUPPORTED set per connection
};
// In the order of the server's table; closed by a null name.
extern struct client_request client_requests[];

// ---- the response table ----
enum response_type { response_type_normal, response_type_ok, response_type_error };
enum response_status { rs_essential, rs_optional, rs_supported, rs_not_supported };

struct response {
    const char *name;
    void (*func)(char *args, size_t len);   // the rest of the line after the blank
    enum response_type type;
    enum response_status status;        // the server updates it from Valid-responses
};
// Table order is part of the protocol; closed by a null name.
extern struct response responses[];

// ---- connecting and the opening exchange ----
void start_server(void);
// Password-server handshake: connects to the root's host and port; with
// verify_only the connection is closed after the server's answer (login).
// On success without verify_only, *tofdp and *fromfdp get the socket.
void connect_to_pserver(int *tofdp, int *fromfdp, int verify_only, int do_gssapi);
// The port of the password server: the "trkpserver" service, else 2401.
int get_trkpserver_port(void);

// ---- sending ----
void send_to_server(const char *str, size_t len);   // len 0: strlen(str)
// Flushes output, then reads one line (new string, without newline) and
// returns its length. Fatal on failure.
size_t read_line(char **resultp);
void read_from_server(char *buf, size_t len);
int supported_request(const char *name);
void send_arg(const char *string);
void option_with_arg(const char *option, const char *arg);   // nothing when arg is null
void client_senddate(const char *date);
void send_option_string(const char *string);

// send_files flags.
#define SEND_BUILD_DIRS 1
#define SEND_FORCE 2
#define SEND_NO_CONTENTS 4
#define BACKUP_MODIFIED_FILES 8
void send_files(int argc, char **argv, int local, int aflag, unsigned int flags);
// send_file_names flags.
#define SEND_EXPAND_WILD 1
void send_file_names(int argc, char **argv, unsigned int flags);
void send_init_command(void);
// The recursion's hook for a walk from above several working directories:
// names them as arguments once a connection is open.
void client_send_subdir_names(int argc, char **argv);
// Describes directory dir (repository repos, update_dir for messages and
// the Directory line); nothing when it equals the last one sent.
void send_repository(const char *dir, const char *repos, const char *update_dir);
// Like send_repository, setting toplevel_repos first when not yet set.
void send_a_repository(const char *dir, const char *repository, const char *update_dir);

// checkout's module expansion.
void client_expand_modules(int argc, char **argv, int local);
void client_send_expansions(int local, char *where, int build_dirs);
void client_nonexpanded_setup(void);

// import's upload.
void client_import_setup(const char *repository);
int client_process_import_file(const char *message, const char *vfile, const char *vtag,
                               int targc, char **targv, const char *repository,
                               int all_files_binary, int modtime);
void client_import_done(void);

// One pending edit notification (watch.h's TRK/Notify lines).
void client_notify(const char *repository, const char *update_dir, const char *filename,
                   int notif_type, const char *val);
// The recursion's hook, per directory before its files: sends each line of
// the current directory's TRK/Notify with client_notify when a connection
// is open. The file stays until the server's Notified responses remove
// its lines, so a notification that does not get through goes out with a
// later command.
void notify_check(const char *repository, const char *update_dir);

// ---- responses and closing ----
// Processes responses until ok or error; 1 on error or a recorded failure.
int get_server_responses(void);
// The final responses, deferred work, and the end of the connection.
int get_responses_and_close(void);
// Writes the TRK/Checkin.prog and TRK/Update.prog files that Set-checkin-prog
// and Set-update-prog asked for (get_responses_and_close calls it).
void do_deferred_progs(void);

// ---- helpers shared with the server ----
// Sets filename's permission bits from "u=rw,g=r,o=r"; with respect_umask
// the process's umask is cleared from them. 0 or an errno value.
int change_mode(const char *filename, const char *mode_string, int respect_umask);
// The mode line for st_mode ("u=rw,g=r,o=r"); new string.
char *mode_to_string(mode_t mode);

// ---- password scrambling and the user's password file ----
char *scramble(const char *str);                // new string, "A" + substituted bytes
char *descramble(const char *str);              // new string; unknown method is fatal
char *construct_trkpass_filename(void);         // new string
// The scrambled password of the current root from the user's password
// file, or null; overwrites the copy it read.
char *get_trk_password(void);
extern char *trk_password;                      // set by login while it verifies

// The update layer's isemptydir, installed by the driver; pruning removes
// no directory without it.
extern int (*client_isemptydir_hook)(const char *dir, int might_not_exist);

// ---- test seams ----
// Resets every per-connection and per-command client state (tests and
// the fuzz target run many conversations in one process).
void client_reset_for_test(void);

#endif
