// The client's connection: the access methods, the buffers, the opening
// exchange, everything sent to the server, and the end of the connection.
#include "client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "client_impl.h"
#include "entries.h"
#include "ignore.h"
#include "recurse.h"
#include "trk.h"
#include "vers_ts.h"
#include "watch.h"

// Carries the client's side of a session. start_server connects by socket or child process, wraps
// the two streams in buffers and negotiates what the server understands; the send functions then
// queue text requests through send_to_server, describing directories before the files in them.
// Reading a reply line flushes the queue first, so the server has the whole request before the
// client waits. get_responses_and_close reads the final replies and tears everything down. State
// shared across calls, such as the last directory sent and toplevel_repos, is reset for each
// connection by start_server, which must run before anything is sent.
struct buffer *to_server = nullptr;
struct buffer *from_server = nullptr;
FILE *to_server_fp = nullptr;
FILE *from_server_fp = nullptr;
// Holds the socket only for a pserver connection and stays -1 when the server is a child process;
// get_responses_and_close uses it to choose between shutting down a socket and just closing a
// pipe.
int server_fd = -1;
// Process id of the child started by either the rsh or the fork method, or -1 when there is none
// to wait for.
pid_t rsh_pid = -1;
// Nonzero between start_server and the end of get_responses_and_close. notify_check and
// client_send_subdir_names do nothing while it is zero, so a walk can run without a connection.
int server_started = 0;
// The deepest leading ".." among the arguments goes to the server once, before
// the first Directory request: the server measures each directory against it.
int client_dotdot_sent;

// Level for compressing single file bodies in send_modified. It becomes nonzero only when the
// server lacks Gzip-stream but accepts gzip-file-contents, so contents are not compressed twice.
int file_gzip_level = 0;
// Repository that corresponds to the top of the working directory. It is worked out once per
// connection, from the first directory described, and names the closing "Directory ." request.
char *toplevel_repos = nullptr;
// Set of the update directories described so far, without ".". arg_should_not_be_sent_to_server
// consults it to decide whether an argument belongs to this root.
List *dirs_sent_to_server = nullptr;
// When set, send_repository records each directory it describes as a candidate for removal, and
// get_responses_and_close examines the candidates after the replies are in.
int client_prune_dirs = 0;
// Zero means that no registration needs waiting for; see wait_past_register_time.
time_t last_register_time = 0;
char **modules_vector = nullptr;
int modules_count = 0;
int modules_allocated = 0;
int (*client_isemptydir_hook)(const char *dir, int might_not_exist) = nullptr;

// The repository and update directory of the last Directory request. send_repository stays silent
// when both match, so code that needs the request repeated must clear them.
static char *last_repos = nullptr;
static char *last_update_dir = nullptr;
static size_t nbytes = 0;               // queued since the last forced send
// Names that the current directory's walk has already dealt with. send_dirent_proc starts it,
// send_fileproc fills it, and send_filesdoneproc hands it to ignore_files and drops it.
static List *ignlist = nullptr;
// Private copy of the module names given to client_expand_modules, kept because
// client_send_expansions sends them again as arguments later.
static int module_argc = 0;
static char **module_argv = nullptr;

// Directories that may be removed at the end; newest first.
static std::vector<std::string> prune_candidates;
// Notification lines sent on this connection (repository, newline, line):
// a second walk over the same directory (release runs unedit's) must not
// send one twice, or the second Notified would take another line away.
static std::set<std::string> notifications_sent;

// Rows in the order of the server's table. Flags: RQ_*.
struct client_request client_requests[] = {
    {"Root", RQ_ESSENTIAL | RQ_ROOTLESS},
    {"Valid-responses", RQ_ESSENTIAL | RQ_ROOTLESS},
    {"valid-requests", RQ_ESSENTIAL | RQ_ROOTLESS},
    {"Repository", 0},
    {"Directory", RQ_ESSENTIAL},
    {"Max-dotdot", 0},
    {"Static-directory", 0},
    {"Sticky", 0},
    {"Checkin-prog", 0},
    {"Update-prog", 0},
    {"Entry", RQ_ESSENTIAL},
    {"Kopt", 0},
    {"Checkin-time", 0},
    {"Modified", RQ_ESSENTIAL},
    {"Is-modified", 0},
    {"UseUnchanged", RQ_ENABLEME | RQ_ROOTLESS},
    {"Unchanged", RQ_ESSENTIAL},
    {"Notify", 0},
    {"Questionable", 0},
    {"Case", 0},
    {"Argument", RQ_ESSENTIAL},
    {"Argumentx", RQ_ESSENTIAL},
    {"Global_option", 0},
    {"Gzip-stream", 0},
    {"wrapper-sendme-rcsOptions", 0},
    {"Set", RQ_ROOTLESS},
    {"expand-modules", 0},
    {"ci", RQ_ESSENTIAL},
    {"co", RQ_ESSENTIAL},
    {"update", RQ_ESSENTIAL},
    {"diff", 0},
    {"log", 0},
    {"add", 0},
    {"remove", 0},
    {"update-patches", 0},
    {"gzip-file-contents", 0},
    {"status", 0},
    {"rdiff", 0},
    {"tag", 0},
    {"rtag", 0},
    {"import", 0},
    {"admin", 0},
    {"export", 0},
    {"history", 0},
    {"release", 0},
    {"watch-on", 0},
    {"watch-off", 0},
    {"watch-add", 0},
    {"watch-remove", 0},
    {"watchers", 0},
    {"editors", 0},
    {"init", RQ_ROOTLESS},
    {"annotate", 0},
    {"noop", 0},
    {nullptr, 0},
};

// Falls back to a fixed word when the root has no host name, so messages can print the result
// without a null test.
const char *server_host_name(void)
{
    return TRKroot_hostname != nullptr ? TRKroot_hostname : "server";
}

// The answer means something only after the valid-requests exchange in start_server, which begins
// by clearing the flags. The name must be a row of client_requests: a misspelt one ends the
// program instead of passing for an unsupported request.
int supported_request(const char *name)
{
    for (struct client_request *rq = client_requests; rq->name != nullptr; rq++)
        if (strcmp(rq->name, name) == 0)
            return (rq->flags & RQ_SUPPORTED) != 0;
    error(1, 0, "internal error: testing support for unknown option?");
    return 0;
}

// ---- queuing and reading ----

void send_to_server(const char *str, size_t len)
{
    // A length of 0 means "measure the string", so data that may contain NUL bytes needs its real
    // length, and a caller with an empty body must skip the call.
    if (len == 0)
        len = strlen(str);
    buf_output(to_server, str, len);
    nbytes += len;
    // Pushes data out once 8192 bytes or more have been queued, so that a large send does not pile
    // up in memory. This does not replace flush_to_server, which has to run before waiting for a
    // reply.
    if (nbytes > 8191) {
        if (buf_send_output(to_server) != 0)
            error(1, 0, "error writing to server");
        nbytes = 0;
    }
}

static void flush_to_server(void)
{
    int status = buf_flush(to_server, 1);
    if (status != 0)
        error(1, status, "writing to server");
    nbytes = 0;
}

// Turns the input side's result codes into fatal messages. The special negative codes are sorted
// out first, because the last call treats the status as an errno value.
[[noreturn]] static void read_failure(int status)
{
    if (status == -1)
        error(1, 0, "end of file from server (consult above messages if any)");
    if (status == -2)
        error(1, 0, "out of memory");
    if (status == BUF_LINE_TOO_LONG)
        error(1, 0, "protocol error: a line from the server is longer than %lu bytes",
              static_cast<unsigned long>(buf_line_limit));
    error(1, status, "reading from server");
    // error() with a nonzero first argument does not come back; this call keeps the noreturn
    // promise explicit at the end of the function.
    error_exit();
}

size_t read_line(char **resultp)
{
    // Without this the request being answered could still sit in the buffer, and client and server
    // would wait for each other.
    flush_to_server();
    char *line;
    size_t len;
    int status = buf_read_line(from_server, &line, &len);
    if (status != 0)
        read_failure(status);
    // With a null resultp the line is read and discarded; otherwise the caller owns it and must
    // free it.
    if (resultp != nullptr)
        *resultp = line;
    else
        free(line);
    return len;
}

std::string read_line_str(void)
{
    char *line;
    size_t len = read_line(&line);
    // Built from the length and not from the terminator, so a NUL byte inside the line does not
    // cut it short.
    std::string s(line, len);
    free(line);
    return s;
}

// Hands exactly len bytes to sink in pieces, without holding the whole body in memory. It does not
// flush, so the request that causes the data must already have gone out, as it has once read_line
// has fetched the header. Each piece points into the input buffer and is valid only during the
// sink call.
void read_from_server_pieces(size_t len, void (*sink)(void *, const char *, size_t),
                             void *closure)
{
    while (len > 0) {
        char *data;
        int got;
        // Caps each piece at 8192 bytes, which also keeps the count within the int that
        // buf_read_data reports. A piece may be shorter, so the loop subtracts what really
        // arrived.
        size_t want = len < 8192 ? len : 8192;
        int status = buf_read_data(from_server, want, &data, &got);
        if (status != 0)
            read_failure(status);
        if (got > 0)
            sink(closure, data, static_cast<size_t>(got));
        len -= static_cast<size_t>(got);
    }
}

static void copy_to_memory(void *closure, const char *data, size_t n)
{
    // The closure is the address of the destination pointer, which advances with each piece, so
    // the next one lands directly behind it.
    char **p = static_cast<char **>(closure);
    memcpy(*p, data, n);
    *p += n;
}

// The caller's area must have room for len bytes; no terminating NUL is added.
void read_from_server(char *buf, size_t len)
{
    read_from_server_pieces(len, copy_to_memory, &buf);
}

// Accepts decimal digits only, so a sign, a blank or an empty string from the server is a fatal
// protocol error. For "205" the value runs 2, 20, 205. The parameter what only names the item in
// messages.
size_t parse_length(const char *text, const char *what)
{
    // Far above any file, far below overflow of the arithmetic on it.
    const unsigned long long limit = 1ULL << 60;
    unsigned long long value = 0;
    const char *p = text;
    if (*p == '\0')
        error(1, 0, "protocol error: empty length for %s", what);
    for (; *p != '\0'; p++) {
        if (*p < '0' || *p > '9')
            error(1, 0, "protocol error: invalid length `%s' for %s", text, what);
        value = value * 10 + static_cast<unsigned>(*p - '0');
        // Tested after each digit, so the value entering the next multiplication is at most 2^60.
        // Ten times that is about 1.15e19, which still fits in 64 bits, whose limit is about
        // 1.84e19.
        if (value > limit)
            error(1, 0, "protocol error: length `%s' for %s is too large", text, what);
    }
    return static_cast<size_t>(value);
}

// ---- arguments ----

void send_arg(const char *string)
{
    // A request ends at a newline, so an argument that contains one is split into continuation
    // requests. For example, "a", newline, "b" goes out as "Argument a" followed by "Argumentx b".
    send_to_server("Argument ", 0);
    for (const char *p = string; *p != '\0'; p++) {
        if (*p == '\n')
            send_to_server("\nArgumentx ", 0);
        else
            send_to_server(p, 1);
    }
    send_to_server("\n", 1);
}

void option_with_arg(const char *option, const char *arg)
{
    // A null argument means the option was not given, so neither word is sent.
    if (arg == nullptr)
        return;
    send_arg(option);
    send_arg(arg);
}

void client_senddate(const char *date)
{
    char buf[64];
    date_to_internet(buf, date);
    option_with_arg("-D", buf);
}

void send_option_string(const char *string)
{
    std::string word;
    // Cuts the string at blanks and sends each word as its own argument. Runs of blanks yield no
    // empty arguments, and the terminating NUL is handled like a blank so that the last word is
    // sent before the loop ends. There is no quoting, so an argument containing a blank cannot be
    // passed this way.
    for (const char *p = string;; p++) {
        if (*p == ' ' || *p == '\0') {
            if (!word.empty())
                send_arg(word.c_str());
            word.clear();
            if (*p == '\0')
                break;
            continue;
        }
        word += *p;
    }
}

// ---- connecting ----

int get_trkpserver_port(void)
{
    struct servent *s = getservbyname("trkpserver", "tcp");
    // The services database holds the port in network byte order, hence the conversion; without an
    // entry the built-in port applies.
    if (s != nullptr)
        return ntohs(static_cast<uint16_t>(s->s_port));
    return 2401;
}

// The remote shell and the local server must never see a host or user
// that an option parser would take for an option; the root parser refuses
// such roots, and this keeps the promise where the programs are started.
static void check_login_words(void)
{
    if ((TRKroot_hostname != nullptr && TRKroot_hostname[0] == '-')
        || (TRKroot_username != nullptr && TRKroot_username[0] == '-'))
        error(1, 0, "invalid user or host name in TRKROOT: %s", TRKroot_original);
}

static void start_rsh_server(int *tofdp, int *fromfdp)
{
    check_login_words();
    const char *rsh = getenv("TRK_RSH");
    if (rsh == nullptr || *rsh == '\0')
        rsh = "rsh";
    const char *prog = getenv("TRK_SERVER");
    if (prog == nullptr || *prog == '\0')
        prog = "trk";
    // The remote command is a single argument, giving for example: rsh, host, -l, user, "trk
    // server". The vector stores a pointer into this string, so the string must live until
    // piped_child has returned.
    std::string command = std::string(prog) + " server";
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(rsh));
    argv.push_back(TRKroot_hostname);
    if (TRKroot_username != nullptr) {
        argv.push_back(const_cast<char *>("-l"));
        argv.push_back(TRKroot_username);
    }
    argv.push_back(const_cast<char *>(command.c_str()));
    argv.push_back(nullptr);
    if (trace) {
        std::string line = " -> Starting server: ";
        for (char **a = argv.data(); *a != nullptr; a++)
            line += std::string(*a) + " ";
        line += "\n";
        trk_outerr(line.c_str(), 0);
    }
    pid_t pid = piped_child(argv.data(), tofdp, fromfdp);
    if (pid < 0)
        error(1, errno, "cannot start server via rsh");
    // Remembered so that get_responses_and_close can wait for the child.
    rsh_pid = pid;
}

static void start_fork_server(int *tofdp, int *fromfdp)
{
    const char *prog = getenv("TRK_SERVER");
    if (prog == nullptr || *prog == '\0')
        prog = "trk";
    // Program and "server" are separate words here, unlike in start_rsh_server, where they form
    // one command string for the remote side.
    char *argv[] = {const_cast<char *>(prog), const_cast<char *>("server"), nullptr};
    if (trace)
        error(0, 0, " -> Forking server: %s server", prog);
    pid_t pid = piped_child(argv, tofdp, fromfdp);
    if (pid < 0)
        error(1, errno, "could not fork server process");
    rsh_pid = pid;
}

// Sends all of s on the socket; failures are fatal.
static void send_all(int sock, const std::string &s)
{
    size_t done = 0;
    while (done < s.size()) {
        // send() may take only part of the data, so the loop continues from the count done.
        // MSG_NOSIGNAL makes a connection closed by the peer come back as an error that can be
        // reported, where a SIGPIPE would kill the client silently.
        ssize_t n = send(sock, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error(1, 0, "cannot send: %s", strerror(errno));
        }
        done += static_cast<size_t>(n);
    }
}

// One reply line of the handshake, read a byte at a time so that nothing
// of the protocol proper is consumed.
static std::string recv_line(int sock)
{
    std::string line;
    for (;;) {
        char c;
        ssize_t n = recv(sock, &c, 1, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            error(1, 0, "recv() from server %s: %s", TRKroot_hostname,
                  n == 0 ? "EOF" : strerror(errno));
        if (c == '\n')
            return line;
        line += c;
        // Keeps a server that sends no newline from making the string grow without bound. It is
        // the same limit that buf_read_line applies once the buffers exist.
        if (line.size() > buf_line_limit)
            error(1, 0, "protocol error: a line from the server is longer than %lu bytes",
                  static_cast<unsigned long>(buf_line_limit));
    }
}

// Tries each address the name resolves to, of either IP family, and returns the first socket that
// connects. Failure is fatal, so callers get a valid descriptor.
static int connect_socket(const char *host, int port)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    std::string service = std::to_string(port);
    struct addrinfo *res = nullptr;
    int gai = getaddrinfo(host, service.c_str(), &hints, &res);
    if (gai != 0 || res == nullptr) {
        std::string msg = std::string("Unknown host ") + host + ".\n";
        trk_flushout();
        fputs(msg.c_str(), stderr);
        fflush(stderr);
        error_exit();
    }
    int sock = -1;
    // Errno is saved at the point of failure because close() and freeaddrinfo() may change it
    // before the message is printed.
    int last_errno = 0;
    // Separates "no socket could be created at all" from "sockets were created but no address
    // accepted the connection", which get different messages.
    bool made_socket = false;
    for (struct addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
        sock = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (sock < 0) {
            last_errno = errno;
            continue;
        }
        made_socket = true;
        if (connect(sock, ai->ai_addr, ai->ai_addrlen) == 0)
            break;
        last_errno = errno;
        close(sock);
        sock = -1;
    }
    freeaddrinfo(res);
    if (!made_socket)
        error(1, 0, "cannot create socket: %s", strerror(last_errno));
    if (sock < 0)
        error(1, 0, "connect to %s:%d failed: %s", host, port, strerror(last_errno));
    return sock;
}

[[noreturn]] static void auth_rejected(int sock, bool empty_password)
{
    if (shutdown(sock, SHUT_RDWR) < 0) {
        // Saved before error() runs, since printing the first message may overwrite errno.
        int e = errno;
        error(0, 0, "authorization failed: server %s rejected access", TRKroot_hostname);
        error(1, 0, "shutdown() failed (server %s): %s", TRKroot_hostname, strerror(e));
    }
    error(0, 0, "authorization failed: server %s rejected access", TRKroot_hostname);
    if (empty_password)
        error(0, 0, "used empty password; try \"trk login\" with a real password");
    error_exit();
}

// Logs in to a pserver. The request is sent in one go, and then reply lines are read until one
// accepts or rejects it. With verify_only the socket is closed on success and the output
// parameters and server_fd stay untouched; otherwise both output parameters receive the same
// descriptor, which start_server later duplicates.
void connect_to_pserver(int *tofdp, int *fromfdp, int verify_only, int do_gssapi)
{
    int port = get_trkpserver_port();
    int sock = connect_socket(TRKroot_hostname, port);
    if (do_gssapi)
        error(1, 0, "This client does not support GSSAPI authentication");

    char *password = get_trk_password();
    bool empty_password = false;
    if (password == nullptr) {
        password = scramble("");
        empty_password = true;
    }
    const char *begin = verify_only ? "BEGIN VERIFICATION REQUEST" : "BEGIN AUTH REQUEST";
    const char *end = verify_only ? "END VERIFICATION REQUEST" : "END AUTH REQUEST";
    std::string request = std::string(begin) + "\n" + TRKroot_directory + "\n"
                          + (TRKroot_username ? TRKroot_username : "") + "\n" + password + "\n"
                          + end + "\n";
    memset(password, 0, strlen(password));
    free(password);
    send_all(sock, request);
    // The request held the scrambled password: wipe that copy too.
    std::fill(request.begin(), request.end(), '\0');

    for (;;) {
        std::string line = recv_line(sock);
        if (line == "I LOVE YOU")
            break;
        if (line == "I HATE YOU")
            auth_rejected(sock, empty_password);
        // "E " lines are messages for the user that may precede the verdict, so they are printed
        // and reading goes on.
        if (line.compare(0, 2, "E ") == 0) {
            std::string text = line.substr(2) + "\n";
            trk_outerr(text.c_str(), text.size());
            continue;
        }
        if (line.compare(0, 6, "error ") == 0) {
            // Skips the code between "error " and the text. In "error 0 no such user" the search
            // from index 6 finds the blank after "0", leaving "no such user". An empty code works
            // too, as the second blank is then at index 6 itself. With no further blank the text
            // is empty.
            size_t p = line.find(' ', 6);
            std::string text = p == std::string::npos ? std::string() : line.substr(p + 1);
            text += "\n";
            trk_outerr(text.c_str(), text.size());
            auth_rejected(sock, empty_password);
        }
        if (shutdown(sock, SHUT_RDWR) < 0) {
            int e = errno;
            error(0, 0, "unrecognized auth response from %s: %s", TRKroot_hostname, line.c_str());
            error(1, 0, "shutdown() failed, server %s: %s", TRKroot_hostname, strerror(e));
        }
        error(1, 0, "unrecognized auth response from %s: %s", TRKroot_hostname, line.c_str());
    }
    if (verify_only) {
        if (shutdown(sock, SHUT_RDWR) < 0)
            error(0, 0, "shutdown() failed, server %s: %s", TRKroot_hostname, strerror(errno));
        close(sock);
        return;
    }
    // Requests go out in bursts ending in a short line the server waits
    // for; Nagle's delay would hold it until the last burst is acknowledged.
    int on = 1;
    (void)setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Tells get_responses_and_close that this connection is a socket whose sending side has to be
    // shut down.
    server_fd = sock;
    close_on_exec(sock);
    *tofdp = sock;
    *fromfdp = sock;
}

// Sends a global flag only when it is set. A set flag that the server does not support is fatal,
// because the command would otherwise run without it, for example without -n, and change things.
static void send_global_option(int set, char letter)
{
    if (!set)
        return;
    if (!supported_request("Global_option"))
        error(1, 0, "This server does not support the global -%c option.", letter);
    char line[] = "Global_option -?\n";
    // Index 15 is the question mark: "Global_option" fills 0 to 12, the blank is 13 and the dash
    // 14. Changing the template means changing this index.
    line[15] = letter;
    send_to_server(line, 0);
}

static void send_variable(const char *name, const char *value)
{
    std::string line = std::string("Set ") + name + "=" + value + "\n";
    send_to_server(line.c_str(), line.size());
}

// Wraps a buffer in a logging one when TRK_CLIENT_LOG is set. The suffixes take the server's view:
// ".in" holds what the client sends, ".out" what it receives. A log that cannot be opened is
// reported, and the session goes on without it.
static void open_log(const char *suffix, const char *what, bool input)
{
    const char *log = getenv("TRK_CLIENT_LOG");
    if (log == nullptr)
        return;
    std::string name = std::string(log) + suffix;
    FILE *fp = fopen(name.c_str(), "wb");
    if (fp == nullptr) {
        error(0, errno, "opening %s logfile %s", what, name.c_str());
        return;
    }
    if (input)
        from_server = log_buffer_initialize(from_server, fp, 1, nullptr);
    else
        to_server = log_buffer_initialize(to_server, fp, 0, nullptr);
}

void start_server(void)
{
    int tofd = -1, fromfd = -1;
    server_fd = -1;
    rsh_pid = -1;
    switch (TRKroot_method) {
    case pserver_method:
        connect_to_pserver(&tofd, &fromfd, 0, 0);
        break;
    case ext_method:
        start_rsh_server(&tofd, &fromfd);
        break;
    case fork_method:
        start_fork_server(&tofd, &fromfd);
        break;
    case server_method:
        error(1, 0, "the :server: access method is not supported by this port of TRK");
        break;
    default:
        error(1, 0, "(start_server internal error): unknown access method");
    }
    server_started = 1;
    client_dotdot_sent = 0;
    close_on_exec(tofd);
    close_on_exec(fromfd);
    // Each stdio stream needs a descriptor of its own. On a shared one, closing to_server_fp at
    // the end of the session would also close the side from which the remaining input is still
    // read.
    if (tofd == fromfd) {
        fromfd = dup(tofd);
        if (fromfd < 0)
            error(1, errno, "cannot dup net connection");
        close_on_exec(fromfd);
    }
    to_server_fp = fdopen(tofd, "wb");
    if (to_server_fp == nullptr)
        error(1, errno, "cannot fdopen %d for write", tofd);
    from_server_fp = fdopen(fromfd, "rb");
    if (from_server_fp == nullptr)
        error(1, errno, "cannot fdopen %d for read", fromfd);
    to_server = stdio_buffer_initialize(to_server_fp, 0, nullptr);
    from_server = stdio_buffer_initialize(from_server_fp, 1, nullptr);
    // The log wraps the buffers before any compression layer is put on top, so with Gzip-stream
    // the logs hold the compressed bytes that travel on the connection.
    open_log(".in", "to-server", false);
    open_log(".out", "from-server", true);

    // Forget what the previous connection was told. A leftover last_repos, for instance, would
    // make send_repository omit a Directory request that the new server has not seen.
    free(toplevel_repos);
    toplevel_repos = nullptr;
    free(last_repos);
    last_repos = nullptr;
    free(last_update_dir);
    last_update_dir = nullptr;
    nbytes = 0;
    notifications_sent.clear();
    file_gzip_level = 0;
    // Cleared before valid-requests is sent, so that supported_request does not answer for the
    // server of an earlier connection.
    for (struct client_request *rq = client_requests; rq->name != nullptr; rq++)
        rq->flags &= ~RQ_SUPPORTED;
    client_reset_responses();
    if (dirs_sent_to_server == nullptr)
        dirs_sent_to_server = getlist();

    // The opening exchange.
    if (strcmp(command_name, "init") != 0) {
        send_to_server("Root ", 0);
        send_to_server(TRKroot_directory, 0);
        send_to_server("\n", 1);
    }
    // Goes out before the first request that expects a reply, so the server knows which responses
    // this client understands when it answers.
    std::string valid = "Valid-responses";
    for (struct response *rs = responses; rs->name != nullptr; rs++)
        valid += std::string(" ") + rs->name;
    valid += "\n";
    send_to_server(valid.c_str(), valid.size());
    send_to_server("valid-requests\n", 0);
    // The answer has to be in before the lines below, since each of them depends on
    // supported_request.
    if (get_server_responses() != 0)
        error_exit();

    send_global_option(noexec, 'n');
    send_global_option(quiet, 'q');
    send_global_option(really_quiet, 'Q');
    send_global_option(!trkwrite, 'r');
    send_global_option(trace, 't');
    send_global_option(logoff, 'l');

    if ((strcmp(command_name, "import") == 0 || strcmp(command_name, "add") == 0)
        && supported_request("wrapper-sendme-rcsOptions")) {
        send_to_server("wrapper-sendme-rcsOptions\n", 0);
        int status = get_server_responses();
        if (status != 0)
            error(status, 0, "error reading from server");
    }
    if (trkencrypt)
        error(1, 0, "This client does not support encryption");
    // Compressing the whole stream is preferred; compressing single file bodies is the fallback.
    // When the server supports neither, gzip_level is set to 0 and the session continues
    // uncompressed.
    if (gzip_level > 0) {
        std::string level = std::to_string(gzip_level);
        if (supported_request("Gzip-stream")) {
            send_to_server(("Gzip-stream " + level + "\n").c_str(), 0);
            // Everything so far goes out plain; the rest is compressed.
            flush_to_server();
            to_server = compress_buffer_initialize(to_server, 0, gzip_level, nullptr);
            from_server = compress_buffer_initialize(from_server, 1, gzip_level, nullptr);
        } else if (supported_request("gzip-file-contents")) {
            send_to_server(("gzip-file-contents " + level + "\n").c_str(), 0);
            file_gzip_level = gzip_level;
        } else {
            trk_flushout();
            fputs("server doesn't support gzip-file-contents\n", stderr);
            gzip_level = 0;
        }
    }
    if (trkauthenticate && !trkencrypt)
        error(1, 0, "This client does not support stream authentication");
    // File names compare case-sensitively on this platform: no "Case".
    if (supported_request("Set"))
        walk_user_variables(send_variable);
}

// ---- describing directories ----

void add_prune_candidate(const char *dir)
{
    if (strcmp(dir, ".") == 0)
        return;
    // Consecutive repeats are dropped here. A directory that comes up again later may be listed
    // twice, which the removal loop tolerates by telling the hook that the directory might not
    // exist.
    if (!prune_candidates.empty() && prune_candidates.back() == dir)
        return;
    prune_candidates.push_back(dir);
}

static void process_prune_candidates(void)
{
    // Candidates are paths relative to the top of the working directory, so the process has to be
    // back there before they are tested.
    if (toplevel_wd != nullptr && chdir(toplevel_wd) < 0)
        error(1, errno, "could not chdir to %s", toplevel_wd);
    while (!prune_candidates.empty()) {
        // Taking the newest first handles a subdirectory before its parent. With "a" and then
        // "a/b" recorded, "a/b" goes first, and "a" may then prove empty as well.
        std::string dir = prune_candidates.back();
        prune_candidates.pop_back();
        if (client_isemptydir_hook == nullptr || !client_isemptydir_hook(dir.c_str(), 1))
            continue;
        if (unlink_file_dir(dir.c_str()) < 0)
            error(0, errno, "cannot remove %s", dir.c_str());
        size_t slash = dir.rfind('/');
        if (slash == std::string::npos)
            Subdir_Deregister(nullptr, nullptr, dir.c_str());
        else
            Subdir_Deregister(nullptr, dir.substr(0, slash).c_str(), dir.c_str() + slash + 1);
    }
}

// Sends `prefix` and the first line of `file` when the file exists.
static void send_first_line(const char *prefix, const std::string &file)
{
    FILE *f = fopen(file.c_str(), "r");
    if (f == nullptr) {
        // A missing file is the normal case and sends nothing. An empty file still sends the
        // prefix with an empty value, because the newline is added below.
        if (errno != ENOENT)
            error(1, errno, "reading %s", file.c_str());
        return;
    }
    char *line = nullptr;
    size_t size = 0;
    ssize_t n = getline(&line, &size, f);
    if (n < 0 && ferror(f))
        error(1, errno, "reading %s", file.c_str());
    std::string text = n > 0 ? std::string(line, static_cast<size_t>(n)) : std::string();
    free(line);
    if (fclose(f) == EOF)
        error(0, errno, "closing %s", file.c_str());
    if (text.empty() || text.back() != '\n')
        text += '\n';
    send_to_server(prefix, 0);
    send_to_server(text.c_str(), text.size());
}

// Tells the server which directory the following requests are about, along with its sticky tag and
// similar settings. Nothing is sent when the pair matches the previous call, so callers may invoke
// it for every file. An empty or null update_dir stands for ".", while a null repos is fatal.
void send_repository(const char *dir, const char *repos, const char *update_dir)
{
    if (repos == nullptr)
        error(1, 0, "no repository");
    if (update_dir == nullptr || update_dir[0] == '\0')
        update_dir = ".";
    if (last_repos != nullptr && strcmp(repos, last_repos) == 0 && last_update_dir != nullptr
        && strcmp(update_dir, last_update_dir) == 0)
        return;
    if (client_prune_dirs)
        add_prune_candidate(update_dir);
    if (strcmp(update_dir, ".") != 0 && findnode(dirs_sent_to_server, update_dir) == nullptr) {
        Node *n = getnode();
        n->type = NT_UNKNOWN;
        n->key = xstrdup(update_dir);
        n->data = nullptr;
        if (addnode(dirs_sent_to_server, n) != 0)
            error(1, 0, "cannot add directory %s to list", n->key);
    }
    // The request is made of lines, so a newline inside a name would be read as the start of
    // another request.
    if (strchr(update_dir, '\n') != nullptr || strchr(repos, '\n') != nullptr)
        error(1, 0, "internal error: newline in directory name %s", update_dir);
    std::string line = std::string("Directory ") + update_dir + "\n" + repos + "\n";
    send_to_server(line.c_str(), line.size());

    std::string adm = dir[0] != '\0' ? std::string(dir) + "/" : std::string();
    // For import the administrative files are not consulted, so only the Directory lines are sent.
    if (strcmp(command_name, "import") != 0) {
        if (supported_request("Static-directory") && isreadable((adm + TRKADM_ENTSTAT).c_str()))
            send_to_server("Static-directory\n", 0);
        if (supported_request("Sticky"))
            send_first_line("Sticky ", adm + TRKADM_TAG);
        if (supported_request("Checkin-prog"))
            send_first_line("Checkin-prog ", adm + TRKADM_CIPROG);
        if (supported_request("Update-prog"))
            send_first_line("Update-prog ", adm + TRKADM_UPROG);
    }
    // Updated only after the settings have been queued, so a matching pair means that the
    // directory was fully described.
    free(last_repos);
    last_repos = xstrdup(repos);
    free(last_update_dir);
    last_update_dir = xstrdup(update_dir);
}

// Does the same as send_repository, but first fixes toplevel_repos if it is not yet known.
// update_dir must not be null here; an empty string means the top directory.
void send_a_repository(const char *dir, const char *repository, const char *update_dir)
{
    if (toplevel_repos == nullptr && repository != nullptr) {
        if (update_dir[0] == '\0' || strcmp(update_dir, ".") == 0) {
            toplevel_repos = xstrdup(repository);
        } else if (isabsolute(update_dir)) {
            toplevel_repos = Name_Repository(update_dir, update_dir);
        } else {
            std::string ud = update_dir;
            while (ud.size() > 1 && ud.back() == '/')
                ud.pop_back();
            std::string repos = repository;
            std::string tail = "/" + ud;
            // Strips update_dir from the end of the repository: "/r/proj/src/lib" with "lib" gives
            // "/r/proj/src". If the tail does not match, or what remains is no longer than the
            // root directory, the root itself is used.
            if (repos.size() > tail.size()
                && repos.compare(repos.size() - tail.size(), tail.size(), tail) == 0
                && repos.size() - tail.size() > strlen(TRKroot_directory))
                toplevel_repos = xstrdup(repos.substr(0, repos.size() - tail.size()).c_str());
            else
                toplevel_repos = xstrdup(TRKroot_directory);
        }
    }
    send_repository(dir, repository, update_dir);
}

// ---- describing files ----

struct send_data {
    // Options of one send_files walk. build_dirs describes directories that have no administrative
    // directory when noexec is set; force treats every existing file as modified; no_contents
    // sends just a notice where the server accepts one; backup_modified also makes a local backup
    // of modified files.
    int build_dirs;
    int force;
    int no_contents;
    int backup_modified;
};

// Writes the permission bits in the form that change_mode parses, for example 0644 as
// "u=rw,g=r,o=r". A class without permissions keeps its empty clause. The caller frees the result.
char *mode_to_string(mode_t mode)
{
    std::string s = "u=";
    if (mode & S_IRUSR) s += 'r';
    if (mode & S_IWUSR) s += 'w';
    if (mode & S_IXUSR) s += 'x';
    s += ",g=";
    if (mode & S_IRGRP) s += 'r';
    if (mode & S_IWGRP) s += 'w';
    if (mode & S_IXGRP) s += 'x';
    s += ",o=";
    if (mode & S_IROTH) s += 'r';
    if (mode & S_IWOTH) s += 'w';
    if (mode & S_IXOTH) s += 'x';
    return xstrdup(s.c_str());
}

// Builds the mode from comma-separated clauses and returns 0 or an errno value. Clauses of another
// form and unknown letters are skipped, and a class that is not mentioned gets no permissions.
int change_mode(const char *filename, const char *mode_string, int respect_umask)
{
    mode_t mode = 0;
    const char *p = mode_string;
    while (*p != '\0') {
        const char *q = strchr(p, ',');
        size_t len = q != nullptr ? static_cast<size_t>(q - p) : strlen(p);
        if (len >= 2 && (p[0] == 'u' || p[0] == 'g' || p[0] == 'o') && p[1] == '=') {
            // The class selects the octal digit: for "u=rw" the shift is 6, so r adds 0400 and w
            // adds 0200.
            int shift = p[0] == 'u' ? 6 : p[0] == 'g' ? 3 : 0;
            for (size_t i = 2; i < len; i++) {
                if (p[i] == 'r') mode |= 04 << shift;
                else if (p[i] == 'w') mode |= 02 << shift;
                else if (p[i] == 'x') mode |= 01 << shift;
            }
        }
        p += len;
        if (*p == ',')
            p++;
    }
    if (respect_umask) {
        // The umask can only be read by setting it, so it is put back at once.
        mode_t mask = umask(0);
        umask(mask);
        mode &= ~mask;
    }
    if (chmod(filename, mode) < 0)
        return errno;
    return 0;
}

// Sends one file's contents with its mode and length; options "-kb" reads
// it as binary (the same bytes on this platform).
static void send_modified(const char *file, const char *short_pathname, const char *options)
{
    (void)options;
    if (trace) {
        std::string msg = std::string(" -> Sending file `") + short_pathname + "' to server\n";
        trk_outerr(msg.c_str(), msg.size());
    }
    int fd = open(file, O_RDONLY);
    struct stat sb;
    if (fd < 0 || fstat(fd, &sb) < 0)
        error(1, errno, "reading %s", short_pathname);
    char *mode = mode_to_string(sb.st_mode);
    std::string head = std::string("Modified ") + file + "\n" + mode + "\n";
    free(mode);
    size_t size = static_cast<size_t>(sb.st_size);
    // Bodies of 100 bytes or less go out plain even when compression is on. A "z" before the
    // length marks a compressed body, and the length then counts compressed bytes.
    if (file_gzip_level > 0 && size > 100) {
        unsigned char *buf = nullptr;
        size_t bufsize = 0, len = 0;
        if (read_and_gzip(fd, short_pathname, &buf, &bufsize, &len, file_gzip_level) != 0)
            error(1, 0, "aborting due to compression error");
        head += "z" + std::to_string(len) + "\n";
        send_to_server(head.c_str(), head.size());
        send_to_server(reinterpret_cast<char *>(buf), len);
        free(buf);
    } else {
        // Read it all first: the length line must match what follows.
        std::string data;
        // The size from fstat serves only as a hint for the allocation. The length line uses the
        // bytes really read, so a file that grows or shrinks meanwhile does not upset the
        // protocol.
        data.reserve(size);
        char piece[8192];
        for (;;) {
            ssize_t n = read(fd, piece, sizeof piece);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                error(1, errno, "reading %s", short_pathname);
            }
            if (n == 0)
                break;
            data.append(piece, static_cast<size_t>(n));
        }
        head += std::to_string(data.size()) + "\n";
        send_to_server(head.c_str(), head.size());
        if (!data.empty())
            send_to_server(data.data(), data.size());
    }
    if (close(fd) < 0)
        error(0, errno, "warning: can't close %s", short_pathname);
}

// Decides, on entering a directory, whether the walk goes into it. One with an administrative
// directory is described and processed; any other is skipped with everything below it.
static Dtype send_dirent_proc(void *callerdat, const char *dir, const char *repository,
                              const char *update_dir, List *)
{
    auto *args = static_cast<struct send_data *>(callerdat);
    if (ignore_directory(update_dir)) {
        if (!quiet)
            error(0, 0, "Ignoring %s", update_dir);
        return R_SKIP_ALL;
    }
    // Starts a fresh list for this directory, so names collected elsewhere cannot hide unknown
    // files here.
    dellist(&ignlist);
    ignlist = getlist();
    std::string adm = std::string(dir) + "/" + TRKADM;
    if (isdir(adm.c_str())) {
        char *repos = Name_Repository(dir, update_dir);
        send_a_repository(dir, repos, update_dir);
        free(repos);
        return R_PROCESS;
    }
    // In a noexec run the directories are not really created, so the server is still told about
    // one that would have been, although there are no files in it to send.
    if (args->build_dirs && noexec && repository != nullptr && repository[0] != '\0')
        send_a_repository(dir, repository, update_dir);
    return R_SKIP_ALL;
}

// Describes one file: the directory if it changed, then the entry or keyword option, then the
// state of the contents. The order matters, because the later requests refer to the directory and
// entry sent before them.
static int send_fileproc(void *callerdat, struct file_info *finfo)
{
    auto *args = static_cast<struct send_data *>(callerdat);
    send_a_repository("", finfo->repository, finfo->update_dir);
    Vers_TS *vers = Version_TS(finfo, nullptr, nullptr, nullptr, 0, 0);
    const char *filename = vers->entdata != nullptr ? vers->entdata->user : finfo->file;
    if (vers->vn_user != nullptr) {
        // The fields are name, version, conflict mark, options and tag or date. A plain file gives
        // "/foo.c/1.4///"; with -kb and tag rel it becomes "/foo.c/1.4//-kb/Trel".
        std::string line = std::string("Entry /") + filename + "/" + vers->vn_user + "/";
        if (vers->ts_conflict != nullptr) {
            // Equal stamps mean that the file has not been touched since the conflict was
            // recorded, which the server learns from "+="; otherwise "+modified" is sent.
            if (vers->ts_user != nullptr && strcmp(vers->ts_conflict, vers->ts_user) == 0)
                line += "+=";
            else
                line += "+modified";
        }
        line += "/";
        line += vers->entdata != nullptr ? vers->entdata->options : vers->options;
        line += "/";
        if (vers->entdata != nullptr && vers->entdata->tag != nullptr)
            line += std::string("T") + vers->entdata->tag;
        else if (vers->entdata != nullptr && vers->entdata->date != nullptr)
            line += std::string("D") + vers->entdata->date;
        line += "\n";
        send_to_server(line.c_str(), line.size());
    } else if (wrap_name_has(filename, WRAP_RCSOPTION)) {
        if (supported_request("Kopt")) {
            char *opt = wrap_rcsoption(filename, 1);
            std::string line = std::string("Kopt ") + (opt ? opt : "") + "\n";
            free(opt);
            send_to_server(line.c_str(), line.size());
        } else {
            error(0, 0, "warning: ignoring -k options due to server limitations");
        }
    }

    // With a null ts_user none of the content requests is sent, so the server gets at most the
    // entry or option line for this file.
    if (vers->ts_user != nullptr) {
        // A file counts as modified when there is no recorded stamp, the stamp differs from the
        // current one, or force is set. In all other cases its contents are not sent.
        bool modified = vers->ts_rcs == nullptr || vers->ts_rcs[0] == '\0' || args->force
                        || strcmp(vers->ts_rcs, vers->ts_user) != 0;
        if (modified) {
            if (args->no_contents && supported_request("Is-modified")) {
                std::string line = std::string("Is-modified ") + filename + "\n";
                send_to_server(line.c_str(), line.size());
            } else {
                const char *opts = vers->entdata != nullptr ? vers->entdata->options : vers->options;
                send_modified(filename, finfo->fullname, opts);
            }
            if (args->backup_modified) {
                // Runs after the contents have been queued, so the backup cannot affect what the
                // server receives.
                char *bakname = backup_file(filename, vers->vn_user);
                if (!really_quiet) {
                    std::string msg = std::string("(Locally modified ") + filename + " moved to "
                                      + bakname + ")\n";
                    trk_output(msg.c_str(), msg.size());
                }
                free(bakname);
            }
        } else {
            std::string line = std::string("Unchanged ") + filename + "\n";
            send_to_server(line.c_str(), line.size());
        }
    }
    if (ignlist != nullptr) {
        Node *p = getnode();
        p->type = FILES;
        p->key = xstrdup(finfo->file);
        // A nonzero result means that the list did not take the node, for example for a name
        // already in it, so the node is freed here.
        if (addnode(ignlist, p) != 0)
            freenode(p);
    }
    freevers_ts(&vers);
    return 0;
}

// Called by ignore_files for names it reports as unknown. Normally the server is told, so that it
// can report them; if that is inhibited or unsupported the client prints the "? " line itself.
static void send_ignproc(const char *file, const char *dir)
{
    if (ign_inhibit_server || !supported_request("Questionable")) {
        std::string line = dir[0] != '\0' ? std::string("? ") + dir + "/" + file + "\n"
                                          : std::string("? ") + file + "\n";
        trk_output(line.c_str(), line.size());
        return;
    }
    // The request carries no directory, so it relies on the last Directory request being the one
    // for this directory.
    std::string line = std::string("Questionable ") + file + "\n";
    send_to_server(line.c_str(), line.size());
}

static int send_filesdoneproc(void *, int err, const char *, const char *update_dir,
                              List *entries)
{
    if (ignlist != nullptr) {
        ignore_files(ignlist, entries, update_dir, send_ignproc);
        dellist(&ignlist);
    }
    return err;
}

static void send_max_dotdot(int argc, char **argv)
{
    int max_level = 0;
    for (int i = 0; i < argc; i++) {
        int level = pathname_levels(argv[i]);
        if (level > max_level)
            max_level = level;
    }
    // Sends only an increase over what this connection has already announced. After a level of 2,
    // arguments needing 1 or 2 send nothing, while 3 sends a new line.
    if (max_level <= client_dotdot_sent)
        return;
    if (!supported_request("Max-dotdot"))
        error(1, 0, "leading .. not supported by old (pre-Max-dotdot) servers");
    std::string line = "Max-dotdot " + std::to_string(max_level) + "\n";
    send_to_server(line.c_str(), line.size());
    client_dotdot_sent = max_level;
}

// Walks the working directory and describes it to the server through the callbacks above. Any
// error in the walk ends the program, so the command does not run on a partial description.
void send_files(int argc, char **argv, int local, int aflag, unsigned int flags)
{
    send_max_dotdot(argc, argv);
    struct send_data args;
    args.build_dirs = (flags & SEND_BUILD_DIRS) != 0;
    args.force = (flags & SEND_FORCE) != 0;
    args.no_contents = (flags & SEND_NO_CONTENTS) != 0;
    args.backup_modified = (flags & BACKUP_MODIFIED_FILES) != 0;
    int err = start_recursion(send_fileproc, send_filesdoneproc, send_dirent_proc, nullptr,
                              &args, argc, argv, local, SCAN_LOCAL, aflag, 0, nullptr, 0);
    if (err != 0)
        error_exit();
    if (toplevel_repos == nullptr)
        toplevel_repos = xstrdup(TRKroot_directory);
    // Whatever directory the walk visited last, the final Directory request before the command
    // names the top.
    send_repository("", toplevel_repos, ".");
}

// Whether some directory sent to the server begins with `name`.
static bool sent_dir_begins_with(const std::string &name)
{
    // The list is circular with a header node, so the walk begins after the header and stops on
    // returning to it.
    for (Node *n = dirs_sent_to_server->list->next; n != dirs_sent_to_server->list; n = n->next)
        if (strncmp(n->key, name.c_str(), name.size()) == 0)
            return true;
    return false;
}

// Arguments that belong to another repository than this pass's root stay
// for the driver's later pass.
static bool arg_should_not_be_sent_to_server(const char *arg)
{
    // With no directory described there is nothing to compare against, so every argument is sent.
    if (dirs_sent_to_server == nullptr || list_isempty(dirs_sent_to_server))
        return false;
    if (strcmp(arg, ".") == 0)
        return false;
    // A directory argument counts as belonging to this root when the walk has described it or
    // something below it.
    if (isdir(arg))
        return !sent_dir_begins_with(arg);
    const char *slash = strrchr(arg, '/');
    char *root;
    // For a file the containing directory decides. If that was not described, its recorded root is
    // compared with current_root. A root given on the command line applies to everything, so
    // nothing is held back then.
    if (slash != nullptr) {
        std::string dir(arg, static_cast<size_t>(slash - arg));
        if (sent_dir_begins_with(dir))
            return false;
        root = Name_Root(dir.c_str(), nullptr);
    } else {
        if (TRKroot_cmdline != nullptr)
            return false;
        root = Name_Root(nullptr, nullptr);
    }
    bool other = TRKroot_cmdline == nullptr && root != nullptr && current_root != nullptr
                 && strcmp(root, current_root) != 0;
    free(root);
    return other;
}

void send_file_names(int argc, char **argv, unsigned int flags)
{
    int xargc = argc;
    char **xargv = argv;
    // Wildcard expansion yields a separate list, which free_names releases below under the same
    // flag; otherwise xargv is the caller's own array and must not be freed.
    if (flags & SEND_EXPAND_WILD)
        expand_wild(argc, argv, &xargc, &xargv);
    send_max_dotdot(xargc, xargv);
    for (int i = 0; i < xargc; i++) {
        if (arg_should_not_be_sent_to_server(xargv[i]))
            continue;
        send_arg(xargv[i]);
    }
    if (flags & SEND_EXPAND_WILD)
        free_names(&xargc, xargv);
}

void client_send_subdir_names(int argc, char **argv)
{
    if (server_started)
        send_file_names(argc, argv, 0);
}

void send_init_command(void)
{
    std::string line = std::string("init ") + TRKroot_directory + "\n";
    send_to_server(line.c_str(), line.size());
}

// ---- checkout's module expansion ----

void client_expand_modules(int argc, char **argv, int local)
{
    (void)local;
    // Replaces the copy from an earlier call, then asks the server to expand the module names and
    // waits for its answer. The names are copied because they are needed again after this call
    // returns.
    for (int i = 0; i < module_argc; i++)
        free(module_argv[i]);
    free(module_argv);
    module_argc = argc;
    module_argv = static_cast<char **>(xmalloc((argc + 1) * sizeof(char *)));
    for (int i = 0; i < argc; i++)
        module_argv[i] = xstrdup(argv[i]);
    module_argv[argc] = nullptr;
    for (int i = 0; i < argc; i++)
        send_arg(argv[i]);
    send_a_repository("", TRKroot_directory, "");
    send_to_server("expand-modules\n", 0);
    int errs = get_server_responses();
    // Forgetting the last directory makes the next send_repository send its Directory request
    // again, even for the same pair.
    free(last_repos);
    last_repos = nullptr;
    free(last_update_dir);
    last_update_dir = nullptr;
    if (errs != 0)
        error(errs, 0, "cannot expand modules");
}

// Sends the original module names as arguments, then describes those expanded names that exist as
// files locally. When where is given, it is tested in place of each expanded name. The closing
// call makes the top directory the last one described.
void client_send_expansions(int local, char *where, int build_dirs)
{
    send_file_names(module_argc, module_argv, 0);
    for (int i = 0; i < modules_count; i++) {
        char *arg = where != nullptr ? where : modules_vector[i];
        if (isfile(arg)) {
            char *argv[] = {arg, nullptr};
            send_files(1, argv, local, 0, build_dirs ? SEND_BUILD_DIRS : 0);
        }
    }
    send_a_repository("", TRKroot_directory, "");
}

void client_nonexpanded_setup(void)
{
    send_a_repository("", TRKroot_directory, "");
}

// ---- import ----

void client_import_setup(const char *repository)
{
    // Because update_dir is empty, this makes the import target itself the toplevel_repos.
    // client_process_import_file depends on that, since it measures each repository against it.
    if (toplevel_repos == nullptr)
        send_a_repository("", repository, "");
}

int client_process_import_file(const char *message, const char *vfile, const char *vtag,
                               int targc, char **targv, const char *repository,
                               int all_files_binary, int modtime)
{
    (void)message;
    (void)vtag;
    (void)targc;
    (void)targv;
    size_t toplen = strlen(toplevel_repos);
    // The repository must be the top one or lie below it. With the top at "/r/proj", "/r/proj/src"
    // passes and gives update_dir "src", while "/r/project" fails because the character after the
    // prefix is not a slash.
    if (strncmp(repository, toplevel_repos, toplen) != 0
        || (repository[toplen] != '\0' && repository[toplen] != '/'))
        error(1, 0, "internal error: pathname `%s' doesn't specify file in `%s'", repository,
              toplevel_repos);
    std::string update_dir = repository[toplen] == '\0' ? std::string() : repository + toplen + 1;
    std::string fullname = update_dir.empty() ? std::string(vfile) : update_dir + "/" + vfile;
    send_a_repository("", repository, update_dir.c_str());
    // The request to treat all files as binary takes precedence over the wrapper settings. Copying
    // the literal allows one free() for both cases.
    char *options = all_files_binary ? xstrdup("-kb") : wrap_rcsoption(vfile, 1);
    if (options != nullptr) {
        if (supported_request("Kopt")) {
            std::string line = std::string("Kopt ") + options + "\n";
            send_to_server(line.c_str(), line.size());
        } else {
            error(0, 0, "warning: ignoring -k options due to server limitations");
        }
    }
    if (modtime) {
        if (supported_request("Checkin-time")) {
            struct stat sb;
            // The bare name is opened here and in send_modified, so the process must be in the
            // file's directory; fullname is for messages only.
            if (stat(vfile, &sb) < 0)
                error(1, errno, "cannot stat %s", fullname.c_str());
            char *rcsdate = date_from_time_t(sb.st_mtime);
            char netdate[64];
            date_to_internet(netdate, rcsdate);
            free(rcsdate);
            std::string line = std::string("Checkin-time ") + netdate + "\n";
            send_to_server(line.c_str(), line.size());
        } else {
            error(0, 0, "warning: ignoring -d option due to server limitations");
        }
    }
    // Comes last because the option and the check-in time apply to the file that follows them.
    send_modified(vfile, fullname.c_str(), options != nullptr ? options : "");
    free(options);
    return 0;
}

void client_import_done(void)
{
    if (toplevel_repos == nullptr)
        toplevel_repos = xstrdup(TRKroot_directory);
    send_repository("", toplevel_repos, ".");
}

void client_notify(const char *repository, const char *update_dir, const char *filename,
                   int notif_type, const char *val)
{
    send_a_repository("", repository, update_dir);
    // For type E on foo.c this produces "Notify foo.c", a newline, "E", a tab and the value. No
    // newline is added at the end, so val must bring its own.
    std::string line = std::string("Notify ") + filename + "\n";
    line += static_cast<char>(notif_type);
    line += "\t";
    line += val;
    send_to_server(line.c_str(), line.size());
}

void notify_check(const char *repository, const char *update_dir)
{
    // A walk that is not talking to the server (the first phase of edit)
    // leaves the notifications for the one that does.
    if (!server_started || repository == nullptr)
        return;
    // The path is relative, so the process must be in the directory that update_dir names. A
    // missing file just means that there is nothing to notify.
    FILE *fp = fopen(TRKADM_NOTIFY, "r");
    if (fp == nullptr) {
        if (errno != ENOENT && errno != ENOTDIR)
            error(0, errno, "cannot open %s", TRKADM_NOTIFY);
        return;
    }
    char *line = nullptr;
    size_t size = 0;
    for (ssize_t n; (n = getline(&line, &size, fp)) > 0;) {
        // Only whole lines: the server needs the newline that ends the value.
        if (line[0] == '\0' || line[n - 1] != '\n')
            continue;
        // A line holds the type character, the file name, a tab and the value. The search starts
        // after the type, and the value keeps the newline that client_notify needs.
        char *tab = strchr(line + 1, '\t');
        if (tab == nullptr
            || !notifications_sent.insert(std::string(repository) + "\n" + line).second)
            continue;
        *tab = '\0';
        client_notify(repository, update_dir, line + 1, line[0], tab + 1);
    }
    free(line);
    if (ferror(fp))
        error(0, errno, "cannot read %s", TRKADM_NOTIFY);
    if (fclose(fp) == EOF)
        error(0, errno, "cannot close %s", TRKADM_NOTIFY);
}

// ---- the end of the connection ----

// Waits until the clock has left the second of the last registration, so
// that a later edit of a file written now gets another time stamp.
static void wait_past_register_time(void)
{
    if (last_register_time == 0)
        return;
    for (;;) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        if (now.tv_sec > last_register_time)
            break;
        // Sleeps for the rest of the current second plus a millisecond: at 0.3 s into it, 701 ms.
        // Very early in a second the sum reaches a full second, which tv_nsec may not hold, so it
        // is cut to just below. The loop checks the clock again, which also covers a sleep ended
        // early by a signal.
        struct timespec pause = {0, 1000000000L - now.tv_nsec + 1000000L};
        if (pause.tv_nsec >= 1000000000L)
            pause = {0, 999999999L};
        nanosleep(&pause, nullptr);
    }
}

// Finishes the session and returns the error count of the replies. Entries are closed and deferred
// programs run before pruning, so directories are tested for emptiness in their final state.
int get_responses_and_close(void)
{
    int errs = get_server_responses();
    if (last_entries != nullptr) {
        Entries_Close(last_entries);
        last_entries = nullptr;
    }
    do_deferred_progs();
    if (client_prune_dirs)
        process_prune_candidates();

    // The buffers work through the stdio streams, so both are shut down before either stream is
    // closed.
    if (buf_shutdown(to_server) != 0)
        error(0, 0, "shutting down buffer to server");
    if (buf_shutdown(from_server) != 0)
        error(0, 0, "shutting down buffer from server");
    const char *host = server_host_name();
    if (server_fd != -1) {
        // Closing the sending half gives the server its end of input while the client can still
        // read what is left.
        if (shutdown(server_fd, SHUT_WR) < 0)
            error(1, 0, "shutting down connection to %s: %s", host, strerror(errno));
        server_fd = -1;
        // start_server gave the two streams different descriptors, so closing this one leaves the
        // reading side open.
        if (fileno(from_server_fp) != fileno(to_server_fp) && fclose(to_server_fp) != 0)
            error(1, errno, "closing down connection to %s", host);
    } else if (fclose(to_server_fp) == EOF) {
        error(1, errno, "closing connection to %s", host);
    }
    to_server_fp = nullptr;
    // After the last reply the server should close without sending more. Bytes still in the buffer
    // or arriving on the stream are reported, but do not stop the shutdown.
    if (!buf_empty_p(from_server) || getc(from_server_fp) != EOF)
        error(0, 0, "dying gasps from %s unexpected", host);
    else if (ferror(from_server_fp))
        error(0, errno, "reading from %s", host);
    fclose(from_server_fp);
    from_server_fp = nullptr;
    buf_free(to_server);
    buf_free(from_server);
    to_server = from_server = nullptr;
    // Waits only after both streams are closed. A child still reading its input would otherwise
    // see no end of file, and the two processes could wait for each other.
    if (rsh_pid != -1 && waitpid(rsh_pid, nullptr, 0) == -1)
        error(1, errno, "waiting for process %d", static_cast<int>(rsh_pid));
    rsh_pid = -1;
    server_started = 0;
    wait_past_register_time();
    return errs;
}
