// The server's request loop: start-up, the request table, pending errors,
// the requests that concern the whole connection, and the clean-up.
//
// Design note.
//  1. Requests are read one line at a time; most only record state. The
//     first error met while recording becomes the pending error and is
//     answered in place of the next command; meanwhile state requests do
//     nothing, but every request still consumes its data lines, so the
//     stream stays in step.
//  2. Until a Root is accepted, only rootless requests are carried out. A
//     command (or expand-modules, wrapper-sendme-rcsOptions) is answered at
//     once with the pending error, so the client is never left waiting.
//  3. Violations the stream cannot recover from (a line or length past its
//     bound, a malformed length) end the connection after an error answer.
#include "server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "buffer.h"
#include "checkout.h"
#include "client.h"
#include "commands.h"
#include "entries.h"
#include "ignore.h"
#include "lock.h"
#include "modules.h"
#include "parseinfo.h"
#include "recurse.h"
#include "server_hooks.h"
#include "server_impl.h"
#include "sighandle.h"
#include "trk.h"

// Serves one client connection: server or server_serve_buffers sets up the network buffers,
// serve_begin prepares the rest, and serve_loop reads lines and hands each to dispatch, which
// looks up its handler in the request table. Handlers share the global buffers, the pending error
// and root_accepted, while command handlers pass their work to do_trk_command. Answers are queued
// in buf_to_net and go out when it is flushed. Ordinary ends and fatal ones alike go through
// cleanup, which may be entered more than once and also runs from signal handlers.
struct buffer *buf_to_net = nullptr;
struct buffer *buf_from_net = nullptr;
// Stays on the uncompressed output buffer when Gzip-stream wraps buf_to_net. Cleanup compares the
// two to see whether compression is on.
struct buffer *net_raw_out = nullptr;
struct buffer *saved_output = nullptr;
struct buffer *saved_outerr = nullptr;
// Non-null only in a command process, where it takes the place of buf_to_net for responses.
// Cleanup also uses it to tell the two processes apart.
struct buffer *protocol = nullptr;

// The error number and the text are independent: a text with number 0 is a plain message, and a
// number without text is reported by strerror alone. Either one makes an error pending.
int pending_error = 0;
std::string pending_error_text;

unsigned (*server_command_attribute)(const char *cmd_name) = nullptr;
int (*server_command_hook)(const char *cmd_name, int argc, char **argv) = nullptr;

static bool root_accepted = false;      // a Root request was carried out
static int cleanup_done = 0;            // the mirror is gone (or kept)

// ---- pending errors ----

bool error_pending(void)
{
    return pending_error != 0 || !pending_error_text.empty();
}

// Keeps the first error only, so the client sees the cause and not its consequences. The format
// must carry its own "E " prefix, because the text is sent as it stands.
void pending(int errnum, const char *fmt, ...)
{
    if (error_pending())
        return;
    // Messages of up to 511 bytes fit here with their NUL; a longer one is formatted again into a
    // string of the measured size.
    char small[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0) {
        // With no text to store, the number must not be 0, or error_pending would report that
        // nothing went wrong.
        pending_error = errnum != 0 ? errnum : EINVAL;
        return;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        pending_error_text = small;
    } else {
        std::string text(static_cast<size_t>(n) + 1, '\0');
        // The first vsnprintf used up the argument list, so it has to be started again for the
        // second pass.
        va_start(ap, fmt);
        vsnprintf(&text[0], text.size(), fmt, ap);
        va_end(ap);
        // Drops the room made for the NUL: a message of 600 bytes is formatted into 601 and then
        // cut to 600.
        text.resize(static_cast<size_t>(n));
        pending_error_text = text;
    }
    pending_error = errnum;
}

// Lets the same response code run in the server itself, writing to the network, and in a command
// process, writing to its protocol channel.
struct buffer *response_buffer(void)
{
    return protocol != nullptr ? protocol : buf_to_net;
}

// Sends the final "error" line of a failed request. The code field between the two spaces stays
// empty, so status 0 gives just "error  " and the newline.
void print_error(int status)
{
    buf_output0(buf_to_net, "error  ");
    if (status != 0) {
        const char *msg = strerror(status);
        if (msg != nullptr)
            buf_output0(buf_to_net, msg);
    }
    buf_append_char(buf_to_net, '\n');
    buf_flush(buf_to_net, 0);
}

// Answers with the pending error and clears it, returning 1 so that the caller gives no answer of
// its own. A return of 0 means nothing was sent and the request may go on.
int print_pending_error(void)
{
    if (!pending_error_text.empty()) {
        buf_output(buf_to_net, pending_error_text.data(), pending_error_text.size());
        buf_append_char(buf_to_net, '\n');
        if (pending_error != 0)
            print_error(pending_error);
        else
            buf_output0(buf_to_net, "error  \n");
        buf_flush(buf_to_net, 0);
        pending_error_text.clear();
        pending_error = 0;
        return 1;
    }
    if (pending_error != 0) {
        print_error(pending_error);
        pending_error = 0;
        return 1;
    }
    return 0;
}

// Runs the exit hook, when one is set, before the process ends. Callers in this part clean up
// first.
void server_exit(int status)
{
    if (error_exit_hook != nullptr)
        error_exit_hook();
    exit(status);
}

// Ends the connection when the stream can no longer be followed. The text needs its "E " prefix
// but no newline, and it is queued before server_cleanup because that is what flushes it.
void server_protocol_abort(const char *text)
{
    if (buf_to_net != nullptr) {
        buf_output0(buf_to_net, text);
        buf_output0(buf_to_net, "\nerror  \n");
    }
    server_cleanup();
    server_exit(EXIT_FAILURE);
}

// Returns 0 with the line, or the buffer's non-zero status with *line unchanged. A line over the
// bound does not return at all.
int server_read_line(std::string *line)
{
    char *text = nullptr;
    size_t len = 0;
    int status = buf_read_line(buf_from_net, &text, &len);
    if (status == BUF_LINE_TOO_LONG)
        server_protocol_abort("E Protocol error: request line too long");
    if (status != 0)
        return status;
    // Copied by length, so a NUL inside the line survives into the string.
    line->assign(text, len);
    free(text);
    return 0;
}

// ---- responses the client accepts ----

// The table's statuses as built, so that a second connection in one
// process (tests) starts from them again.
static std::vector<enum response_status> initial_status;

// Answers for names in the response table only; asking about another name is an internal error and
// fatal.
int supported_response(const char *name)
{
    for (struct response *rs = responses; rs->name != nullptr; rs++)
        if (strcmp(rs->name, name) == 0)
            return rs->status == rs_supported;
    error(1, 0, "internal error: testing support for unknown response?");
    return 0;
}

// Works in two passes: the names the client lists are marked supported, then whatever is still
// essential ends the connection and whatever is still optional becomes not supported. Names the
// table lacks are ignored, so a newer client may list more.
static void serve_valid_responses(char *arg)
{
    for (char *p = strtok(arg, " "); p != nullptr; p = strtok(nullptr, " "))
        for (struct response *rs = responses; rs->name != nullptr; rs++)
            if (strcmp(rs->name, p) == 0) {
                rs->status = rs_supported;
                break;
            }
    for (struct response *rs = responses; rs->name != nullptr; rs++) {
        if (rs->status == rs_essential) {
            buf_output0(buf_to_net, "E response `");
            buf_output0(buf_to_net, rs->name);
            buf_output0(buf_to_net, "' not supported by client\nerror  \n");
            server_cleanup();
            server_exit(EXIT_FAILURE);
        }
        if (rs->status == rs_optional)
            rs->status = rs_not_supported;
    }
}

// ---- Root ----

static void serve_root(char *arg)
{
    if (error_pending())
        return;
    if (!isabsolute(arg)) {
        pending(0, "E Root %s must be an absolute pathname", arg);
        return;
    }
    if (root_accepted) {
        pending(0, "E Protocol error: Duplicate Root request, for %s", arg);
        return;
    }
    // Under the password server the user was checked against one root's password file, so a
    // request for a different root must not get through on that check.
    if (Pserver_Repos != nullptr && strcmp(Pserver_Repos, arg) != 0) {
        pending(0, "E Protocol error: Root says \"%s\" but pserver says \"%s\"", arg,
                Pserver_Repos);
        // The error stops all later work; the root stays unset.
        return;
    }
    set_local_trkroot(arg);
    // Set before the access checks below: if they fail, the root still counts as given, and later
    // commands are dispatched to handlers rather than answered with "Root request missing".
    root_accepted = true;
    parse_config(TRKroot_directory);
    std::string adm = std::string(TRKroot_directory) + "/" TRKROOTADM;
    // Read and search permission on the administrative directory are both needed. errno is copied
    // at once, before another call can change it.
    if (!isaccessible(adm.c_str(), R_OK | X_OK)) {
        int e = errno;
        pending(e, "E Cannot access %s", adm.c_str());
        return;
    }
    std::string history = adm + "/history";
    // A missing history file is accepted; only an existing one that this user cannot both read and
    // write is an error.
    if (isfile(history.c_str()) && !isaccessible(history.c_str(), R_OK | W_OK)) {
        int e = errno;
        pending(e, "E Sorry, you don't have read/write access to the history file %s",
                history.c_str());
        return;
    }
    // Puts the root into the environment, where programs started from here on inherit it.
    if (setenv("TRKROOT", TRKroot_directory, 1) != 0)
        pending(errno, "E cannot set TRKROOT");
}

// ---- connection-wide requests ----

static void serve_repository(char *)
{
    pending(0, "E Repository request is obsolete; aborted");
}

static void serve_noop_request(char *)
{
}

static void serve_case(char *)
{
    ign_case = 1;
}

static void serve_global_option(char *arg)
{
    // Takes exactly one option letter: "-n" passes, while "-", "n" and "-nq" are refused. The
    // tests run left to right, so no byte past the NUL is read.
    if (arg[0] != '-' || arg[1] == '\0' || arg[2] != '\0') {
        pending(0, "E Protocol error: bad global option %s", arg);
        return;
    }
    // Two letters imply another: Q also sets quiet, and n also sets logoff.
    switch (arg[1]) {
    case 'Q': really_quiet = 1; quiet = 1; break;
    case 'l': logoff = 1; break;
    case 'n': noexec = 1; logoff = 1; break;
    case 'q': quiet = 1; break;
    case 'r': trkwrite = 0; break;
    case 't': trace = 1; break;
    default: pending(0, "E Protocol error: bad global option %s", arg);
    }
}

static void serve_set(char *arg)
{
    // The variables stay for the connection: they count as held.
    hold(strlen(arg) + 1);
    variable_set(arg);
}

// A compression level: 1 to 9; 0 or anything else is the default 6.
static int parse_level(const char *arg)
{
    // The loop gives up once the value passes 9, so a long run of digits cannot overflow. "10"
    // leaves the loop as 10 and falls to the last test, giving 6; "05" gives 5.
    int level = 0;
    for (const char *p = arg; *p; p++) {
        if (*p < '0' || *p > '9' || level > 9)
            return 6;
        level = level * 10 + (*p - '0');
    }
    if (level == 0 || level > 9)
        return 6;
    return level;
}

static void serve_gzip_stream(char *arg)
{
    int level = parse_level(arg);
    // What is queued so far goes out plain: the client switches with us.
    net_flush();
    // Both directions are wrapped at the same level, the second argument telling output (0) from
    // input (1). The new buffers own the old ones, so only the outermost is freed later.
    buf_to_net = compress_buffer_initialize(buf_to_net, 0, level, outbuf_memory_error);
    buf_from_net = compress_buffer_initialize(buf_from_net, 1, level, outbuf_memory_error);
}

static void serve_gzip_contents(char *arg)
{
    file_gzip_level = parse_level(arg);
}

static void serve_valid_requests(char *arg);

static void serve_wrapper_sendme_rcs_options(char *)
{
    if (print_pending_error())
        return;
    wrap_setup();
    char *line = nullptr;
    // The argument 1 starts the listing and 0 continues it; a null line ends it. Each string
    // handed back is freed here.
    for (wrap_unparse_rcs_options(&line, 1); line != nullptr;
         wrap_unparse_rcs_options(&line, 0)) {
        buf_output0(buf_to_net, "Wrapper-rcsOption ");
        buf_output0(buf_to_net, line);
        buf_append_char(buf_to_net, '\n');
        free(line);
    }
    buf_output0(buf_to_net, "ok\n");
    buf_flush(buf_to_net, 1);
}

// ---- module expansion ----

int server_expanding = 0;

static int server_expanding_p(void)
{
    return server_expanding;
}

// Sends one expanded name, prefixed with server_dir when that is set: "lib" under "src" goes out
// as "src/lib".
static void expansion_line(const std::string &text)
{
    buf_output0(buf_to_net, "Module-expansion ");
    if (server_dir != nullptr) {
        buf_output0(buf_to_net, server_dir);
        buf_append_char(buf_to_net, '/');
    }
    buf_output(buf_to_net, text.data(), text.size());
    buf_append_char(buf_to_net, '\n');
}

// The client asks again later for exactly what we answer: a module's own
// directory when it has one, else the names the alias stands for.
static int expand_proc(int *pargc, char **argv, const char *, const char *mwhere,
                       const char *mfile, int, int, const char *, const char *)
{
    // With mwhere "src" and mfile "a.c" the answer is "src/a.c". Without mwhere, the arguments
    // "dir", "x", "y" give the two lines "dir/x" and "dir/y", and "dir" alone gives "dir".
    if (mwhere != nullptr) {
        std::string text = mwhere;
        if (mfile != nullptr)
            text += std::string("/") + mfile;
        expansion_line(text);
    } else if (*pargc == 1) {
        expansion_line(argv[0]);
    } else {
        for (int i = 1; i < *pargc; i++)
            expansion_line(std::string(argv[0]) + "/" + argv[i]);
    }
    return 0;
}

// Runs the module code with expand_proc as the callback, so names are reported rather than checked
// out. The arguments are cleared on both paths, so that the next command does not inherit them.
static void serve_expand_modules(char *)
{
    if (print_pending_error()) {
        clear_arguments();
        return;
    }
    // The module code sees this flag through the server_expanding_p hook, so it must cover the
    // whole walk and be reset before a real command runs.
    server_expanding = 1;
    DBM *db = open_module();
    int err = 0;
    // Slot 0 is not a module name. Results are summed, so one failing module does not stop those
    // after it, but it does turn the final answer into an error.
    for (int i = 1; i < argument_count; i++)
        err += do_module(db, argument_vector[i], CHECKOUT, "Updating", expand_proc, nullptr,
                         0, 0, 0, nullptr);
    close_module(db);
    server_expanding = 0;
    clear_arguments();
    // Messages saved during the walk must go out before the closing "ok" or "error", which ends
    // the answer for the client.
    flush_saved_output();
    buf_output0(buf_to_net, err != 0 ? "error  \n" : "ok\n");
    buf_flush(buf_to_net, 1);
}

// ---- the command rows ----

#define COMMAND_ROW(fn, cmd, display, entry)                                                   \
    static void fn(char *)                                                                     \
    {                                                                                          \
        do_trk_command(cmd, display, entry);                                                   \
    }

// Each row makes a handler that ignores its own line's argument and passes the entry function to
// do_trk_command. The first two strings usually agree; "trktag" is shown as "tag".
COMMAND_ROW(serve_ci, "commit", "commit", commit)
COMMAND_ROW(serve_update, "update", "update", update)
COMMAND_ROW(serve_diff, "diff", "diff", diff)
COMMAND_ROW(serve_log, "log", "log", trklog)
COMMAND_ROW(serve_add, "add", "add", add)
COMMAND_ROW(serve_remove, "remove", "remove", trkremove)
COMMAND_ROW(serve_status, "status", "status", trkstatus)
COMMAND_ROW(serve_rdiff, "rdiff", "rdiff", patch)
COMMAND_ROW(serve_tag, "trktag", "tag", trktag)
COMMAND_ROW(serve_rtag, "rtag", "rtag", rtag)
COMMAND_ROW(serve_import, "import", "import", import)
COMMAND_ROW(serve_admin, "admin", "admin", admin)
COMMAND_ROW(serve_history, "history", "history", history)
COMMAND_ROW(serve_release, "release", "release", release)
COMMAND_ROW(serve_watchers, "watchers", "watchers", watchers)
COMMAND_ROW(serve_editors, "editors", "editors", editors)
COMMAND_ROW(serve_annotate, "annotate", "annotate", annotate)

// The watch requests run the watch command with its action word first.
static int watch_action(const char *action, int argc, char **argv)
{
    // Inserts the action after the command name: "watch -R f" becomes "watch on -R f", with argc
    // going from 3 to 4. The closing null is in the vector but not in the count.
    std::vector<char *> args;
    args.push_back(argv[0]);
    args.push_back(const_cast<char *>(action));
    for (int i = 1; i < argc; i++)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    return watch(static_cast<int>(args.size()) - 1, args.data());
}

// One small function per action, because do_trk_command takes a plain entry function and leaves no
// place for an extra word.
static int watch_on(int argc, char **argv) { return watch_action("on", argc, argv); }
static int watch_off(int argc, char **argv) { return watch_action("off", argc, argv); }
static int watch_add(int argc, char **argv) { return watch_action("add", argc, argv); }
static int watch_remove(int argc, char **argv) { return watch_action("remove", argc, argv); }

// The command names differ per action, while the display name is "watch" for all four.
COMMAND_ROW(serve_watch_on, "watch_on", "watch", watch_on)
COMMAND_ROW(serve_watch_off, "watch_off", "watch", watch_off)
COMMAND_ROW(serve_watch_add, "watch_add", "watch", watch_add)
COMMAND_ROW(serve_watch_remove, "watch_remove", "watch", watch_remove)

static int noop(int, char **)
{
    return 0;
}

COMMAND_ROW(serve_noop, "noop", "noop", noop)

// ---- the request table ----

#define RQ_COMMAND 0x100                // answered at once, even before Root

struct request {
    const char *name;
    // Gets the text after the name and one space, or an empty string. It points into the line
    // being dispatched, so it may be modified (strtok does) but must be copied to outlive the
    // call.
    void (*func)(char *arg);
    int flags;                          // RQ_* of client.h, and RQ_COMMAND
    void (*skip)(char *arg);            // consumes the data lines when not carried out
};

// Drops the request's argument to fit the table's signature; only the data lines that follow need
// to be consumed.
static void skip_directory(char *)
{
    skip_directory_data();
}

static void skip_notify(char *)
{
    skip_notify_data();
}

// Names are matched whole, so the order matters only for the Valid-requests answer. Dispatch reads
// just the ROOTLESS and COMMAND flags. A request that is followed by data lines and is not
// rootless needs a skip function, or those lines would be taken for requests when Root is missing.
// The row with the null name ends each walk.
static const struct request requests[] = {
    {"Root", serve_root, RQ_ESSENTIAL | RQ_ROOTLESS, nullptr},
    {"Valid-responses", serve_valid_responses, RQ_ESSENTIAL | RQ_ROOTLESS, nullptr},
    {"valid-requests", serve_valid_requests, RQ_ESSENTIAL | RQ_ROOTLESS, nullptr},
    {"Repository", serve_repository, 0, nullptr},
    {"Directory", serve_directory, RQ_ESSENTIAL, skip_directory},
    {"Max-dotdot", serve_max_dotdot, 0, nullptr},
    {"Static-directory", serve_static_directory, 0, nullptr},
    {"Sticky", serve_sticky, 0, nullptr},
    {"Checkin-prog", serve_checkin_prog, 0, nullptr},
    {"Update-prog", serve_update_prog, 0, nullptr},
    {"Entry", serve_entry, RQ_ESSENTIAL, nullptr},
    {"Kopt", serve_kopt, 0, nullptr},
    {"Checkin-time", serve_checkin_time, 0, nullptr},
    {"Modified", serve_modified, RQ_ESSENTIAL, skip_modified_data},
    {"Is-modified", serve_is_modified, 0, nullptr},
    {"UseUnchanged", serve_noop_request, RQ_ENABLEME | RQ_ROOTLESS, nullptr},
    {"Unchanged", serve_unchanged, RQ_ESSENTIAL, nullptr},
    {"Notify", serve_notify, 0, skip_notify},
    {"Questionable", serve_questionable, 0, nullptr},
    {"Case", serve_case, 0, nullptr},
    {"Argument", serve_argument, RQ_ESSENTIAL, nullptr},
    {"Argumentx", serve_argumentx, RQ_ESSENTIAL, nullptr},
    {"Global_option", serve_global_option, 0, nullptr},
    {"Gzip-stream", serve_gzip_stream, 0, nullptr},
    {"wrapper-sendme-rcsOptions", serve_wrapper_sendme_rcs_options, RQ_COMMAND, nullptr},
    {"Set", serve_set, RQ_ROOTLESS, nullptr},
    {"expand-modules", serve_expand_modules, RQ_COMMAND, nullptr},
    {"ci", serve_ci, RQ_ESSENTIAL | RQ_COMMAND, nullptr},
    {"co", serve_co, RQ_ESSENTIAL | RQ_COMMAND, nullptr},
    {"update", serve_update, RQ_ESSENTIAL | RQ_COMMAND, nullptr},
    {"diff", serve_diff, RQ_COMMAND, nullptr},
    {"log", serve_log, RQ_COMMAND, nullptr},
    {"add", serve_add, RQ_COMMAND, nullptr},
    {"remove", serve_remove, RQ_COMMAND, nullptr},
    {"update-patches", serve_noop_request, 0, nullptr},
    {"gzip-file-contents", serve_gzip_contents, 0, nullptr},
    {"status", serve_status, RQ_COMMAND, nullptr},
    {"rdiff", serve_rdiff, RQ_COMMAND, nullptr},
    {"tag", serve_tag, RQ_COMMAND, nullptr},
    {"rtag", serve_rtag, RQ_COMMAND, nullptr},
    {"import", serve_import, RQ_COMMAND, nullptr},
    {"admin", serve_admin, RQ_COMMAND, nullptr},
    {"export", serve_export, RQ_COMMAND, nullptr},
    {"history", serve_history, RQ_COMMAND, nullptr},
    {"release", serve_release, RQ_COMMAND, nullptr},
    {"watch-on", serve_watch_on, RQ_COMMAND, nullptr},
    {"watch-off", serve_watch_off, RQ_COMMAND, nullptr},
    {"watch-add", serve_watch_add, RQ_COMMAND, nullptr},
    {"watch-remove", serve_watch_remove, RQ_COMMAND, nullptr},
    {"watchers", serve_watchers, RQ_COMMAND, nullptr},
    {"editors", serve_editors, RQ_COMMAND, nullptr},
    {"init", serve_init, RQ_ROOTLESS | RQ_COMMAND, nullptr},
    {"annotate", serve_annotate, RQ_COMMAND, nullptr},
    {"noop", serve_noop, RQ_COMMAND, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Lists the whole table, whether or not a Root has been accepted, so a row added there is
// announced to clients without further work.
static void serve_valid_requests(char *)
{
    if (print_pending_error())
        return;
    buf_output0(buf_to_net, "Valid-requests");
    for (const struct request *rq = requests; rq->name != nullptr; rq++) {
        buf_append_char(buf_to_net, ' ');
        buf_output0(buf_to_net, rq->name);
    }
    buf_output0(buf_to_net, "\nok\n");
    buf_flush(buf_to_net, 1);
}

static void dispatch(std::string &line)
{
    const struct request *rq = requests;
    size_t len = 0;
    for (; rq->name != nullptr; rq++) {
        len = strlen(rq->name);
        // The end of the line or a space must follow the name, so "update-patches" does not match
        // "update", nor "Argumentx" match "Argument".
        if (line.compare(0, len, rq->name) == 0 && (line.size() == len || line[len] == ' '))
            break;
    }
    if (rq->name == nullptr) {
        if (print_pending_error())
            return;
        // The line is shown as received, up to a NUL it may hold.
        buf_output0(buf_to_net, "error  unrecognized request `");
        buf_output0(buf_to_net, line.c_str());
        buf_output0(buf_to_net, "'\n");
        buf_flush(buf_to_net, 1);
        return;
    }
    // Skips the one separating space. For a bare name the pointer lands on the string's closing
    // NUL, which gives an empty argument.
    char *arg = &line[0] + (line.size() > len ? len + 1 : len);
    if ((rq->flags & RQ_ROOTLESS) || root_accepted) {
        rq->func(arg);
        return;
    }
    // Does not replace an earlier error, so the answer below may be about something that went
    // wrong before.
    pending(0, "E Protocol error: Root request missing");
    if (rq->flags & RQ_COMMAND) {
        clear_arguments();
        print_pending_error();
    } else if (rq->skip != nullptr) {
        rq->skip(arg);
    }
}

// ---- start and end ----

static void outbuf_memory_error_impl(void)
{
    // The command process is told to stop first, since no one will be left to take its output.
    if (command_pid > 0)
        kill(command_pid, SIGTERM);
    // A fixed text written straight to the descriptor: the output buffer has just failed to get
    // memory, so it cannot carry the message.
    static const char msg[] = "E Fatal server error\nerror ENOMEM Virtual memory exhausted.\n";
    ssize_t n = write(STDOUT_FILENO, msg, sizeof msg - 1);
    (void)n;
    error_exit();
}

void outbuf_memory_error(struct buffer *)
{
    outbuf_memory_error_impl();
}

static void cleanup(bool from_signal);

static void server_cleanup_sig(int)
{
    cleanup(true);
}

static void server_cleanup_exit(void)
{
    server_cleanup();
}

void server_cleanup(void)
{
    cleanup(false);
}

// The output is flushed on each call, even after the mirror is gone, so messages queued between
// two calls still go out. The mirror and the compressed stream are dealt with once. A command
// process, where protocol is set, leaves the network buffer alone.
static void cleanup(bool from_signal)
{
    // A command process that dies of a fatal error must not be waited for
    // by itself, and may not touch the client's stream: it owns neither.
    if (protocol == nullptr)
        end_command_process();
    if (buf_to_net != nullptr && protocol == nullptr) {
        // Writes to a client that is gone fail instead of signalling.
        sigset_t pipe_set;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        sigprocmask(SIG_BLOCK, &pipe_set, nullptr);
        flush_saved_output();
        net_flush();
    }
    if (cleanup_done)
        return;
    // Set before the work starts, so that a signal or an exit hook arriving in the middle does not
    // begin the removal again.
    cleanup_done = 1;
    if (!dont_delete_temp && orig_server_temp_dir != nullptr) {
        // The process may be standing inside the mirror, so it moves out before the tree is
        // removed, to "/" if the temporary directory cannot be entered.
        if (Tmpdir != nullptr && chdir(Tmpdir) < 0)
            (void)chdir("/");
        mirror_remove(!from_signal && protocol == nullptr);
    }
    // A compressed stream ends with its own end mark; a signal handler
    // does not wait for a client to take it.
    if (!from_signal && protocol == nullptr && buf_to_net != nullptr && buf_to_net != net_raw_out)
        buf_shutdown(buf_to_net);
}

static void install_hooks(void)
{
    // Static because the other modules keep pointers to these tables after this function returns.
    static const struct checkout_server_hooks co_hooks = {
        server_set_entstat, server_clear_entstat, server_pathname_check};
    checkout_server = &co_hooks;
    // Passes the address of server_dir, not its value, so the module code sees later changes of
    // it.
    static const struct modules_server_hooks mod_hooks = {
        server_expanding_p, server_set_entstat, server_prog, &server_dir};
    modules_server = &mod_hooks;
    recurse_pathname_check_hook = server_pathname_check;
    recurse_pause_check_hook = server_pause_check;
    server_cleanup_hook = server_cleanup_exit;
}

// Everything before the first request: buffers, channels, the mirror, the
// signal handlers, the argument vector.
static void serve_begin(void)
{
    for (struct response *rs = responses; rs->name != nullptr; rs++) {
        size_t i = static_cast<size_t>(rs - responses);
        // Records the statuses on the first connection only. Later ones find the vector full, so
        // values altered by Valid-responses never replace the built-in ones.
        if (initial_status.size() <= i)
            initial_status.push_back(rs->status);
    }
    saved_output = buf_nonio_initialize(outbuf_memory_error);
    saved_outerr = buf_nonio_initialize(outbuf_memory_error);
    error_use_protocol = 1;
    server_output_install();
    server_responses_install();
    install_hooks();
    // Has to be in force before the first read, since it is what makes buf_read_line report an
    // overlong line.
    buf_line_limit = SERVER_MAX_LINE;
    clear_arguments();
    mirror_create();
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM})
        SIG_register(sig, server_cleanup_sig);
}

[[noreturn]] static void out_of_memory(void)
{
    buf_output0(buf_to_net, "E Fatal server error, aborting.\n"
                            "error ENOMEM Virtual memory exhausted.\n");
    server_cleanup();
    server_exit(EXIT_FAILURE);
}

// Runs until the input ends or fails. Memory running out, whether thrown while reading or
// dispatching or reported by the buffer as -2, gets its own answer and ends the process.
static int serve_loop(void)
{
    for (;;) {
        std::string line;
        int status;
        try {
            status = server_read_line(&line);
            if (status == 0)
                dispatch(line);
        } catch (const std::bad_alloc &) {
            out_of_memory();
        }
        if (status == -2)
            out_of_memory();
        if (status != 0)
            break;
    }
    int status = buf_shutdown(buf_from_net);
    // A positive status is an errno value and is shown as such; a negative one is no system error,
    // so only the text is printed.
    if (status != 0)
        error(0, status > 0 ? status : 0, "shutting down buffer from client");
    server_cleanup();
    return 0;
}

static const char *const server_usage[] = {
    "Usage: %s %s\n",
    "  Normally invoked by a trk client on a remote machine.\n",
    nullptr,
};

// The real entry point, on standard input and output. An argc of -1 is the request for the usage
// text.
int server(int argc, char **argv)
{
    (void)argv;
    if (argc == -1)
        usage(server_usage);
    buf_to_net = fd_buffer_initialize(STDOUT_FILENO, 0, outbuf_memory_error);
    net_raw_out = buf_to_net;
    buf_from_net = stdio_buffer_initialize(stdin, 1, outbuf_memory_error);
    serve_begin();
    return serve_loop();
}

// Runs a whole connection over the caller's buffers and returns when the input ends. The error and
// output hooks are put back afterwards so that the calling process can print normally, but the
// buffers stay until server_reset_for_test frees them.
int server_serve_buffers(struct buffer *in, struct buffer *out)
{
    server_set_test_descriptors(-1);
    buf_to_net = out;
    net_raw_out = out;
    buf_from_net = in;
    serve_begin();
    int rc = serve_loop();
    error_use_protocol = 0;
    trk_output_hooks = nullptr;
    return rc;
}

// Undoes what a connection left in the globals so that another can start in the same process. It
// also frees the buffers given to server_serve_buffers, so the caller must not free them as well.
void server_reset_for_test(void)
{
    for (size_t i = 0; i < initial_status.size(); i++)
        responses[i].status = initial_status[i];
    pending_error = 0;
    pending_error_text.clear();
    root_accepted = false;
    cleanup_done = 0;
    server_expanding = 0;
    file_gzip_level = 0;
    mirror_reset();
    if (saved_output != nullptr)
        buf_free(saved_output);
    if (saved_outerr != nullptr)
        buf_free(saved_outerr);
    saved_output = saved_outerr = nullptr;
    // The outermost buffers own what they wrap.
    if (buf_to_net != nullptr)
        buf_free(buf_to_net);
    if (buf_from_net != nullptr)
        buf_free(buf_from_net);
    // net_raw_out is cleared without a free of its own: it is either buf_to_net itself or wrapped
    // inside it.
    buf_to_net = buf_from_net = net_raw_out = nullptr;
    protocol = nullptr;
}
