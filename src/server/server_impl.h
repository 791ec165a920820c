// State and helpers shared by the server's files; not for other layers.
//
//   server.cc            start, the request table and loop, pending errors,
//                        the connection-wide requests, clean-up
//   server_mirror.cc     the mirror: directories, entries, files, arguments
//   server_exec.cc       command processes, flow control, notifications,
//                        the access check, the output channel
//   server_responses.cc  the responses for files and entries
#ifndef TRK_SERVER_IMPL_H
#define TRK_SERVER_IMPL_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "modules.h"
#include "server.h"

// ---- buffers ----
extern struct buffer *buf_to_net;       // toward the client (network process)
extern struct buffer *buf_from_net;     // from the client
extern struct buffer *net_raw_out;      // the descriptor buffer under buf_to_net
extern struct buffer *saved_output;     // partial lines of standard output
extern struct buffer *saved_outerr;     // ... and of error output
extern struct buffer *protocol;         // command process: the pipe to the network process

// The buffer responses go into: protocol in a command process, else buf_to_net.
struct buffer *response_buffer(void);

// ---- pending error ----
// The first error met while handling requests, answered in place of the
// next command. text is one "E " line without its newline, or empty.
extern int pending_error;
extern std::string pending_error_text;
bool error_pending(void);
// Sets the pending error unless one is pending; fmt has printf conversions.
void pending(int errnum, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// "error  " and the system's text for status, then a flush.
void print_error(int status);
// Sends the pending error (its line and an error line) and clears it;
// 1 when there was one.
int print_pending_error(void);
// Ends the network process (a test's fatal-error hook first).
[[noreturn]] void server_exit(int status);
// Ends the connection after a violation the stream cannot recover from:
// the E line, an error line, clean-up, exit status 1.
[[noreturn]] void server_protocol_abort(const char *text);

// ---- mirror ----
extern char *server_temp_dir;           // current mirror root (with Max-dotdot's /d levels)
extern char *orig_server_temp_dir;      // as created; null until then
extern int dont_delete_temp;            // a command dumped core: keep the mirror
extern char *dir_name;                  // the current mirror directory, or null
extern int max_dotdot_limit;
extern char *server_dir;                // directory prefix while modules expand (or null)
extern size_t held_bytes;               // arguments and queued entries held
// Counts `n` more bytes held; past SERVER_MAX_HELD the connection ends.
void hold(size_t n);

// Creates the mirror root (fresh, 0700, owned by this user) and enters it;
// failures become the pending error.
void mirror_create(void);
// Removes the mirror tree without following links. Not parallel: only
// system calls that are safe in a signal handler; parallel: a big mirror
// by several processes, which the call waits for.
void mirror_remove(bool parallel);
// Appends the queued Entry lines to the current directory's TRK/Entries.
void server_write_entries(void);
// After a command, which may have changed the mirror: directories are
// checked again before they are used.
void forget_known_dirs(void);
// Clears the argument vector back to slot 0.
void clear_arguments(void);
// Forgets the mirror state of a connection (tests).
void mirror_reset(void);

extern int argument_count;
extern char **argument_vector;

// The request handlers of the mirror (server_mirror.cc).
void serve_directory(char *arg);
void serve_max_dotdot(char *arg);
void serve_static_directory(char *arg);
void serve_sticky(char *arg);
void serve_checkin_prog(char *arg);
void serve_update_prog(char *arg);
void serve_entry(char *arg);
void serve_kopt(char *arg);
void serve_checkin_time(char *arg);
void serve_modified(char *arg);
void serve_is_modified(char *arg);
void serve_unchanged(char *arg);
void serve_notify(char *arg);
void serve_questionable(char *arg);
void serve_argument(char *arg);
void serve_argumentx(char *arg);
// The data lines a request consumes even while it is not carried out
// (before Root), so the stream stays in step.
void skip_directory_data(void);
void skip_modified_data(char *arg);
void skip_notify_data(void);

// Reads one line from the client (new string) into *line; 0, -1 at end of
// file, or an errno value. A line past SERVER_MAX_LINE ends the connection.
int server_read_line(std::string *line);

// ---- notifications ----
struct notify_note {
    std::string dir;                    // the mirror directory
    std::string rel;                    // ... as the client names it
    std::string filename;
    char type;
    std::string val;                    // time+host+working directory
    std::string watches;
};
extern std::vector<notify_note> notify_list;

// ---- commands (server_exec.cc) ----
extern pid_t command_pid;
// Runs one command; cmd_name names it for the access check, display the
// command name it runs as.
void do_trk_command(const char *cmd_name, const char *display, int (*command)(int, char **));
void server_pause_check(void);
void serve_co(char *arg);
void serve_export(char *arg);
void serve_init(char *arg);
// Reaps a running command process: the termination signal, then after a
// grace period the kill signal. Signal-safe.
void end_command_process(void);

// The client's output descriptor for the command loop's polling; -1 when
// a test's own buffers stand in for the connection.
void server_set_test_descriptors(int out_fd);

// ---- output channel (server_exec.cc) ----
// Command process: sends what protocol holds as one counted packet.
void protocol_send(void);
// Installs the output hooks of the network process.
void server_output_install(void);
// Sends the network process's own partial lines (saved_output as M,
// saved_outerr as E), each completed with a newline.
void flush_saved_output(void);
// Sends what can be sent toward the client without blocking; false when
// the client is gone.
bool net_send_pending(void);
// Everything queued toward the client, in blocking mode.
void net_flush(void);
void outbuf_memory_error(struct buffer *buf);

// ---- responses (server_responses.cc) ----
void server_responses_install(void);
// Forgets the response state of a command process.
void server_responses_reset(void);
// server_prog: a module's -i/-u program for the client (during expand-modules).
void server_prog(const char *dir, const char *name, enum progs which);
void server_set_entstat(const char *update_dir, const char *repository);
void server_clear_entstat(const char *update_dir, const char *repository);
extern int server_expanding;

// ---- module programs ----
// 1 when the modules file names `prog` as some module's -i (which 0) or
// -u (which 1) program, compared as the whole text.
int modules_name_program(int which, const char *prog);

#endif
