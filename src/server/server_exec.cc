// Running a command: the access check, the delivery of queued edit
// notifications, the command process with its four pipes, the network
// process's multiplexing loop with flow control, and the output channel of
// both processes.
//
// Design note (flow control).
//  1. The command process writes blocking into its pipes: standard output,
//     standard error, and the protocol pipe, which carries counted packets
//     (so a response written in pieces is forwarded whole).
//  2. The network process reads every pipe whenever it is readable and
//     writes to the client only when the client's descriptor is writable:
//     it never blocks on a slow client while a pipe is open.
//  3. When the data held for the client passes 2 MiB (in whole blocks), the
//     network process writes "S" on the flow-control pipe; the command
//     process, at its next check (before each locked directory), waits
//     until "G" comes, which is written once the data is below 1 MiB.
//  4. A client whose descriptor fails (it went away) ends the command
//     process; a command process that dies of a signal is reported.
#include "server_impl.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "buffer.h"
#include "client.h"
#include "commands.h"
#include "entries.h"
#include "fileattr.h"
#include "lock.h"
#include "lockahead.h"
#include "server_hooks.h"
#include "trk.h"
#include "watch.h"

pid_t command_pid = -1;

// The read ends of the running command's pipes (network process), for the
// clean-up to drain while it waits; -1 when closed.
static int cmd_fds[3] = {-1, -1, -1};
// The command process's end of the flow-control pipe; -1 elsewhere.
static int flow_fd = -1;
// The client's descriptors: -1 when the test's own buffers stand in.
static int net_out_fd = STDOUT_FILENO;
// A command process's copies of the network process's buffers: not its to
// use, nor to free (kept here, they are not leaks either).
struct buffer *forgotten_buffers[2];

#define CMD_WRITES_REPOSITORY_BIT 4u

// ---- the output channel ----

// Moves the complete lines of `saved` (after appending str) into `target`
// as "letter line".
static void split_lines(struct buffer *saved, const char *str, size_t len, int letter,
                        struct buffer *target)
{
    buf_output(saved, str, len);
    buf_copy_lines(target, saved, letter);
}

// The command process's end of the protocol pipe; -1 elsewhere.
static int protocol_fd = -1;
// Open groups of tagged text ("+tag" ... "-tag"): a group goes out whole.
static int tag_depth = 0;

// Writes the count and then every block of `protocol` with as few system
// calls as a vector allows (blocking), and empties the chain. A network
// process that is gone makes the writes fail; the output is dropped.
static void write_packet(int count)
{
    std::vector<struct iovec> v;
    v.push_back({&count, sizeof count});
    if (count >= 0)
        for (struct buffer_data *d = protocol->data; d != nullptr; d = d->next)
            if (d->size > 0)
                v.push_back({d->bufp, static_cast<size_t>(d->size)});
    size_t at = 0;
    while (at < v.size()) {
        int n = static_cast<int>(std::min<size_t>(v.size() - at, IOV_MAX));
        ssize_t w = writev(protocol_fd, &v[at], n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        size_t done = static_cast<size_t>(w);
        while (at < v.size() && done >= v[at].iov_len)
            done -= v[at++].iov_len;
        if (at < v.size()) {
            v[at].iov_base = static_cast<char *>(v[at].iov_base) + done;
            v[at].iov_len -= done;
        }
    }
    if (count >= 0) {
        buf_free_data(protocol->data);
        protocol->data = protocol->last = nullptr;
    }
}

void protocol_send(void)
{
    if (protocol == nullptr)
        return;
    if (protocol_fd < 0) {
        buf_send_counted(protocol);
        return;
    }
    write_packet(static_cast<int>(buf_length(protocol)));
}

static void protocol_send_special(int count)
{
    if (protocol_fd < 0)
        buf_send_special_count(protocol, count);
    else
        write_packet(count);
}

// Sends what protocol holds, unless a group of tagged text is still open.
static void send_protocol(void)
{
    if (tag_depth == 0 && !buf_empty_p(protocol))
        protocol_send();
}

static void server_output(const char *str, size_t len)
{
    if (protocol != nullptr) {
        split_lines(saved_output, str, len, 'M', protocol);
        send_protocol();
    } else if (buf_to_net != nullptr) {
        split_lines(saved_output, str, len, 'M', buf_to_net);
    }
}

static void server_outerr(const char *str, size_t len)
{
    if (protocol != nullptr) {
        split_lines(saved_outerr, str, len, 'E', protocol);
        // Errors go out at once, with whatever a group holds before them.
        protocol_send();
    } else if (buf_to_net != nullptr) {
        split_lines(saved_outerr, str, len, 'E', buf_to_net);
    }
}

static void server_output_binary(const char *str, size_t len)
{
    struct buffer *buf = response_buffer();
    if (buf == nullptr)
        return;
    if (!supported_response("Mbinary")) {
        error(0, 0, "this client does not support writing binary files to stdout");
        return;
    }
    char count[32];
    snprintf(count, sizeof count, "%lu\n", static_cast<unsigned long>(len));
    buf_output0(buf, "Mbinary\n");
    buf_output0(buf, count);
    buf_output(buf, str, len);
    if (protocol != nullptr)
        send_protocol();
}

static void server_output_tagged(const char *tag, const char *text)
{
    struct buffer *buf = response_buffer();
    if (buf == nullptr)
        return;
    if (!supported_response("MT")) {
        trk_output_tagged_plain(tag, text);
        return;
    }
    buf_output0(buf, "MT ");
    buf_output0(buf, tag);
    if (text != nullptr) {
        buf_append_char(buf, ' ');
        buf_output0(buf, text);
    }
    buf_append_char(buf, '\n');
    if (protocol == nullptr)
        return;
    if (tag[0] == '+')
        tag_depth++;
    else if (tag[0] == '-' && tag_depth > 0)
        tag_depth--;
    send_protocol();
}

static void server_flushout(void)
{
    if (protocol == nullptr && buf_to_net != nullptr)
        buf_flush(buf_to_net, 0);
}

static void server_flusherr(void)
{
    if (protocol != nullptr) {
        protocol_send();
        protocol_send_special(-1);
    }
    else if (buf_to_net != nullptr)
        buf_flush(buf_to_net, 0);
}

static const struct output_hooks server_hooks_out = {
    server_output, server_outerr, server_output_binary,
    server_output_tagged, server_flushout, server_flusherr,
};

void server_output_install(void)
{
    trk_output_hooks = &server_hooks_out;
}

// A partial line of `saved` as one line "letter text" in `target`.
static void finish_line(struct buffer *saved, int letter, struct buffer *target)
{
    if (buf_empty_p(saved))
        return;
    buf_append_char(saved, '\n');
    buf_copy_lines(target, saved, letter);
}

void flush_saved_output(void)
{
    if (buf_to_net == nullptr || saved_output == nullptr)
        return;
    finish_line(saved_output, 'M', buf_to_net);
    finish_line(saved_outerr, 'E', buf_to_net);
}

// Writes the raw buffer's blocks to the client, many per system call,
// without blocking; false when the client is gone.
static bool net_writev(void)
{
    struct buffer *buf = net_raw_out;
    while (buf->data != nullptr) {
        struct iovec iov[64];
        int n = 0;
        size_t offered = 0;
        for (struct buffer_data *d = buf->data; d != nullptr && n < 64; d = d->next) {
            if (d->size == 0)
                continue;
            iov[n++] = {d->bufp, static_cast<size_t>(d->size)};
            offered += static_cast<size_t>(d->size);
        }
        ssize_t w = n > 0 ? writev(net_out_fd, iov, n) : 0;
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        size_t left = static_cast<size_t>(w);
        while (buf->data != nullptr && static_cast<size_t>(buf->data->size) <= left) {
            struct buffer_data *d = buf->data;
            left -= static_cast<size_t>(d->size);
            buf->data = d->next;
            d->next = nullptr;
            buf_free_data(d);
        }
        if (buf->data == nullptr)
            buf->last = nullptr;
        else if (left > 0) {
            buf->data->bufp += left;
            buf->data->size -= static_cast<int>(left);
        }
        if (static_cast<size_t>(w) < offered)
            return true;
    }
    return true;
}

bool net_send_pending(void)
{
    if (net_out_fd >= 0 && net_raw_out->nonblocking) {
        if (buf_to_net != net_raw_out && buf_flush(buf_to_net, 0) != 0)
            return false;
        return net_writev();
    }
    int status = buf_to_net == net_raw_out ? buf_send_output(buf_to_net)
                                           : buf_flush(buf_to_net, 0);
    return status == 0;
}

static bool net_has_output(void)
{
    return !buf_empty_p(buf_to_net) || !buf_empty_p(net_raw_out);
}

void net_flush(void)
{
    if (buf_to_net == nullptr)
        return;
    if (net_out_fd < 0) {
        buf_flush(buf_to_net, 1);
        return;
    }
    // Bounded: a client that stops reading cannot hold the clean-up.
    if (set_nonblock(buf_to_net) != 0)
        return;
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (!net_send_pending())
            break;
        if (!net_has_output())
            break;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long ms = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (ms > 5000)
            break;
        struct pollfd p = {net_out_fd, POLLOUT, 0};
        if (poll(&p, 1, 100) < 0 && errno != EINTR)
            break;
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL))
            break;
    }
    set_block(buf_to_net);
}

// ---- the access check ----

static bool file_lists_user(const std::string &path, const char *user, int *open_errno)
{
    *open_errno = 0;
    FILE *fp = fopen(path.c_str(), "r");
    if (fp == nullptr) {
        *open_errno = errno;
        return false;
    }
    bool found = false;
    char *line = nullptr;
    size_t size = 0;
    ssize_t n;
    while (!found && (n = getline(&line, &size, fp)) >= 0) {
        if (n > 0 && line[n - 1] == '\n')
            line[n - 1] = '\0';
        found = strcmp(line, user) == 0;
    }
    if (!found && ferror(fp))
        error(0, errno, "cannot read %s", path.c_str());
    free(line);
    if (fclose(fp) < 0)
        error(0, errno, "cannot close %s", path.c_str());
    return found;
}

int check_command_legal_p(const char *cmd_name)
{
    if (TRK_Username == nullptr)
        return 1;
    unsigned attr = server_command_attribute != nullptr ? server_command_attribute(cmd_name)
                                                        : CMD_WRITES_REPOSITORY_BIT;
    if (!(attr & CMD_WRITES_REPOSITORY_BIT))
        return 1;
    if (TRKroot_directory == nullptr)
        return 0;
    std::string adm = std::string(TRKroot_directory) + "/" TRKROOTADM "/";
    int e;
    if (file_lists_user(adm + "readers", TRK_Username, &e))
        return 0;
    if (e != 0 && e != ENOENT) {
        error(0, e, "cannot open %s", (adm + "readers").c_str());
        return 0;
    }
    if (file_lists_user(adm + "writers", TRK_Username, &e))
        return 1;
    if (e == ENOENT)
        return 1;
    if (e != 0)
        error(0, e, "cannot read %s", (adm + "writers").c_str());
    return 0;
}

static void refuse_write(const char *what)
{
    buf_output0(buf_to_net, "E ");
    buf_output0(buf_to_net, program_name);
    buf_output0(buf_to_net, " [server aborted]: \"");
    buf_output0(buf_to_net, what);
    buf_output0(buf_to_net, "\" requires write access to the repository\nerror  \n");
}

// ---- notifications ----

static void server_notify(void)
{
    for (const notify_note &note : notify_list) {
        if (chdir(note.dir.c_str()) < 0) {
            error(0, errno, "cannot change to %s", note.dir.c_str());
            break;
        }
        char *repos = Name_Repository(nullptr, nullptr);
        lock_dir_for_write(repos);
        fileattr_startdir(repos);
        notify_do(note.type, note.filename.c_str(), getcaller(), note.val.c_str(),
                  note.watches.c_str(), repos);
        buf_output0(buf_to_net, "Notified ");
        buf_output0(buf_to_net, note.rel.c_str());
        buf_output0(buf_to_net, "/\n");
        buf_output0(buf_to_net, repos);
        buf_append_char(buf_to_net, '/');
        buf_output0(buf_to_net, note.filename.c_str());
        buf_append_char(buf_to_net, '\n');
        fileattr_write();
        fileattr_free();
        Lock_Cleanup();
        free(repos);
    }
    notify_list.clear();
    const char *back = dir_name != nullptr ? dir_name : server_temp_dir;
    if (back != nullptr && chdir(back) < 0)
        error(0, errno, "cannot change to %s", back);
}

// ---- the command process ----

static void protocol_memory_error(struct buffer *)
{
    // No memory for the protocol: the message goes out on the error pipe.
    trk_output_hooks = nullptr;
    error(1, 0, "Virtual memory exhausted");
}

static void input_memory_error(struct buffer *buf)
{
    outbuf_memory_error(buf);
}

void server_pause_check(void)
{
    if (flow_fd < 0)
        return;
    bool paused = false;
    for (;;) {
        char c;
        ssize_t n = read(flow_fd, &c, 1);
        if (n == 1) {
            if (c == 'S')
                paused = true;
            else if (c == 'G')
                paused = false;
            else
                return;
            continue;
        }
        if (n == 0)
            error(1, 0, "flow control EOF");
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            error(1, errno, "flow control read failed");
        if (!paused)
            return;
        // The client may take long to catch up: committers must not find
        // the next directories read-locked all that time.
        lock_ahead_drain(0);
        struct pollfd p = {flow_fd, POLLIN, 0};
        if (poll(&p, 1, -1) < 0 && errno != EINTR) {
            error(0, errno, "flow control wait failed");
            return;
        }
    }
}

[[noreturn]] static void run_command_process(int (*command)(int, char **), const char *display,
                                             const int out[2], const int err[2],
                                             const int proto[2], const int flow[2], int devnull)
{
    error_use_protocol = 0;
    protocol = fd_buffer_initialize(proto[1], 0, protocol_memory_error);
    saved_output->memory_error = protocol_memory_error;
    saved_outerr->memory_error = protocol_memory_error;
    forgotten_buffers[0] = buf_to_net;
    forgotten_buffers[1] = buf_from_net;
    buf_to_net = nullptr;
    buf_from_net = nullptr;
    net_raw_out = nullptr;
    command_pid = -1;
    for (int &fd : cmd_fds)
        fd = -1;
    if (dup2(devnull, STDIN_FILENO) < 0 || dup2(out[1], STDOUT_FILENO) < 0
        || dup2(err[1], STDERR_FILENO) < 0)
        error(1, errno, "can't set up pipes");
    for (int fd : {out[0], out[1], err[0], err[1], proto[0], flow[1], devnull})
        close(fd);
    // Programs the command runs must not hold our ends open.
    close_on_exec(proto[1]);
    close_on_exec(flow[0]);
    flow_fd = flow[0];
    protocol_fd = proto[1];
    tag_depth = 0;
    const char *sleep_for = getenv("TRK_SERVER_SLEEP");
    if (sleep_for != nullptr) {
        int secs = atoi(sleep_for);
        if (secs > 0)
            sleep(static_cast<unsigned>(secs));
    }
    command_name = display;
    server_responses_reset();
    int result = command(argument_count, argument_vector);
    Lock_Cleanup();
    fflush(stdout);
    fflush(stderr);
    if (!buf_empty_p(saved_output)) {
        if (supported_response("MT")) {
            buf_output0(protocol, "MT text ");
            buf_append_buffer(protocol, saved_output);
            buf_append_char(protocol, '\n');
        } else {
            finish_line(saved_output, 'M', protocol);
        }
    }
    finish_line(saved_outerr, 'E', protocol);
    tag_depth = 0;
    send_protocol();
    exit(result != 0 ? EXIT_FAILURE : EXIT_SUCCESS);
}

static void close_fd(int *fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

void end_command_process(void)
{
    if (command_pid <= 0)
        return;
    pid_t pid = command_pid;
    kill(pid, SIGTERM);
    // The process may be writing its last words: drain the pipes so that
    // it is never stuck, and insist after a while.
    for (int tries = 0;; tries++) {
        int status;
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid || (w < 0 && errno != EINTR))
            break;
        for (int fd : cmd_fds) {
            char sink[4096];
            if (fd >= 0)
                while (read(fd, sink, sizeof sink) > 0)
                    ;
        }
        if (tries == 500)
            kill(pid, SIGKILL);
        struct timespec t = {0, 10000000};
        nanosleep(&t, nullptr);
    }
    command_pid = -1;
}

// The client has gone: nothing more can be answered.
[[noreturn]] static void client_gone(void)
{
    end_command_process();
    server_cleanup();
    server_exit(EXIT_FAILURE);
}

// Reads what the pipe `fd` holds into `buf`, into many blocks per system
// call, adding the count to *added: 0, -1 at its end, or an errno value.
static int read_pipe(struct buffer *buf, int fd, size_t *added)
{
    for (;;) {
        struct iovec iov[16];
        struct buffer_data *fresh[16];
        int n = 0;
        size_t room_last = 0;
        struct buffer_data *last = buf->last;
        if (last != nullptr) {
            room_last = static_cast<size_t>(last->text + BUFFER_DATA_SIZE - (last->bufp + last->size));
            if (room_last > 0)
                iov[n++] = {last->bufp + last->size, room_last};
        }
        int first = n;
        for (; n < 16; n++) {
            fresh[n] = get_buffer_data();
            if (fresh[n] == nullptr)
                break;
            iov[n] = {fresh[n]->text, BUFFER_DATA_SIZE};
        }
        if (n == first && room_last == 0) {
            buf->memory_error(buf);
            return ENOMEM;
        }
        ssize_t got = readv(fd, iov, n);
        int e = errno;
        size_t left = got > 0 ? static_cast<size_t>(got) : 0;
        *added += left;
        if (room_last > 0) {
            size_t take = std::min(left, room_last);
            last->size += static_cast<int>(take);
            left -= take;
        }
        for (int i = first; i < n; i++) {
            if (left == 0) {
                buf_free_data(fresh[i]);
                continue;
            }
            size_t take = std::min<size_t>(left, BUFFER_DATA_SIZE);
            fresh[i]->size = static_cast<int>(take);
            left -= take;
            buf_append_data(buf, fresh[i], fresh[i]);
        }
        if (got == 0)
            return -1;
        if (got < 0) {
            if (e == EINTR)
                continue;
            return e == EAGAIN || e == EWOULDBLOCK ? 0 : e;
        }
        size_t offered = room_last + static_cast<size_t>(n - first) * BUFFER_DATA_SIZE;
        if (static_cast<size_t>(got) < offered)
            return 0;
    }
}

// Reads what a pipe has; false at its end or on an error (in *status).
static bool drain_pipe(struct buffer *buf, int fd, int *status, size_t *added)
{
    *status = read_pipe(buf, fd, added);
    return *status == 0;
}

// Multiplexes the running command's pipes onto the connection; returns the
// error count of the command, or -1 after a failure already answered.
static int multiplex(int out_fd, int err_fd, int proto_fd, int flow_out)
{
    struct buffer *outbuf = fd_buffer_initialize(out_fd, 1, input_memory_error);
    struct buffer *errbuf = fd_buffer_initialize(err_fd, 1, input_memory_error);
    struct buffer *protobuf = fd_buffer_initialize(proto_fd, 1, input_memory_error);
    struct buffer *bufs[3] = {outbuf, errbuf, protobuf};
    bool open_[3] = {true, true, true};
    int result = 0;
    for (struct buffer *b : bufs)
        if (set_nonblock(b) != 0) {
            print_error(errno);
            result = -1;
        }
    if (result == 0 && set_nonblock(buf_to_net) != 0) {
        print_error(errno);
        result = -1;
    }
    int needed = 1;                     // bytes still missing of the next packet
    bool paused = false;
    while (result == 0) {
        long mem = buf_count_mem(buf_to_net);
        if (net_raw_out != buf_to_net)
            mem += buf_count_mem(net_raw_out);
        if (!paused && mem > 2097152) {
            if (write(flow_out, "S", 1) == 1)
                paused = true;
        } else if (paused && mem < 1048576) {
            if (write(flow_out, "G", 1) == 1)
                paused = false;
        }
        if (!open_[0] && !open_[1] && !open_[2])
            break;
        struct pollfd fds[4];
        int nfds = 0;
        int fdindex[3] = {-1, -1, -1};
        for (int i = 0; i < 3; i++)
            if (open_[i]) {
                fdindex[i] = nfds;
                fds[nfds++] = {cmd_fds[i], POLLIN, 0};
            }
        int netindex = -1;
        if (net_out_fd >= 0) {
            netindex = nfds;
            fds[nfds++] = {net_out_fd, static_cast<short>(net_has_output() ? POLLOUT : 0), 0};
        }
        if (poll(fds, static_cast<nfds_t>(nfds), -1) < 0) {
            if (errno == EINTR)
                continue;
            print_error(errno);
            result = -1;
            break;
        }
        if (netindex >= 0) {
            if (fds[netindex].revents & (POLLERR | POLLHUP | POLLNVAL))
                client_gone();
            if ((fds[netindex].revents & POLLOUT) && !net_send_pending())
                client_gone();
        }
        for (int i = 0; i < 3 && result == 0; i++) {
            if (fdindex[i] < 0 || !(fds[fdindex[i]].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            int status;
            size_t added = 0;
            if (!drain_pipe(bufs[i], cmd_fds[i], &status, &added)) {
                if (status != -1) {
                    print_error(status);
                    result = -1;
                    break;
                }
                open_[i] = false;
                close_fd(&cmd_fds[i]);
            }
            if (i < 2) {
                buf_copy_lines(buf_to_net, bufs[i], i == 0 ? 'M' : 'E');
            } else {
                needed -= static_cast<int>(added);
                while (needed <= 0) {
                    int special = 0;
                    needed = buf_copy_counted(buf_to_net, protobuf, &special);
                    if (special == -1) {
                        if (supported_response("F"))
                            buf_output0(buf_to_net, "F\n");
                        fflush(stderr);
                    }
                    if (special == 0 && needed == 0)
                        needed = 1;
                }
            }
            if (!net_send_pending())
                client_gone();
        }
    }
    if (result == 0) {
        for (int i = 0; i < 2; i++)
            if (!buf_empty_p(bufs[i])) {
                buf_append_char(bufs[i], '\n');
                buf_copy_lines(buf_to_net, bufs[i], i == 0 ? 'M' : 'E');
            }
        if (!buf_empty_p(protobuf))
            buf_output0(buf_to_net, "E Protocol error: uncounted data discarded\n");
    }
    for (struct buffer *b : bufs)
        buf_free(b);
    return result;
}

// Forks the command process and forwards what it says; the answer (ok or
// error) is written before it returns.
static void run_command(int (*command)(int, char **), const char *display)
{
    int out[2] = {-1, -1}, err[2] = {-1, -1}, proto[2] = {-1, -1}, flow[2] = {-1, -1};
    int devnull = -1;
    int errs = 0;
    if (pipe(out) < 0 || pipe(err) < 0 || pipe(proto) < 0 || pipe(flow) < 0
        || fcntl(flow[0], F_SETFL, O_NONBLOCK) < 0 || fcntl(flow[1], F_SETFL, O_NONBLOCK) < 0
        || (devnull = open("/dev/null", O_RDONLY)) < 0) {
        print_error(errno);
        goto fail;
    }
    flush_saved_output();
    buf_flush(buf_to_net, 1);
    fflush(stdout);
    fflush(stderr);
    command_pid = fork();
    if (command_pid < 0) {
        print_error(errno);
        goto fail;
    }
    if (command_pid == 0)
        run_command_process(command, display, out, err, proto, flow, devnull);

    close_fd(&out[1]);
    close_fd(&err[1]);
    close_fd(&proto[1]);
    close_fd(&flow[0]);
    close_fd(&devnull);
    cmd_fds[0] = out[0];
    cmd_fds[1] = err[0];
    cmd_fds[2] = proto[0];
    out[0] = err[0] = proto[0] = -1;
    if (multiplex(cmd_fds[0], cmd_fds[1], cmd_fds[2], flow[1]) < 0)
        goto fail;
    {
        int status = 0;
        pid_t w;
        while ((w = waitpid(command_pid, &status, 0)) < 0 && errno == EINTR)
            ;
        command_pid = -1;
        if (w < 0) {
            print_error(errno);
            goto fail;
        }
        if (WIFEXITED(status)) {
            errs += WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            char line[64];
            snprintf(line, sizeof line, "E Terminated with fatal signal %d\n", WTERMSIG(status));
            buf_output0(buf_to_net, line);
            if (WCOREDUMP(status)) {
                buf_output0(buf_to_net, "E Core dumped; preserving ");
                buf_output0(buf_to_net, orig_server_temp_dir);
                buf_output0(buf_to_net, " on server.\nE TRK locks may need cleaning up.\n");
                dont_delete_temp = 1;
            }
            errs++;
        }
    }
    for (int &fd : cmd_fds)
        close_fd(&fd);
    close_fd(&flow[1]);
    set_block(buf_to_net);
    buf_flush(buf_to_net, 1);
    buf_output0(buf_to_net, errs != 0 ? "error  \n" : "ok\n");
    return;

fail:
    end_command_process();
    for (int &fd : cmd_fds)
        close_fd(&fd);
    for (int *fd : {&out[0], &out[1], &err[0], &err[1], &proto[0], &proto[1], &flow[0],
                    &flow[1], &devnull})
        close_fd(fd);
}

void do_trk_command(const char *cmd_name, const char *display, int (*command)(int, char **))
{
    server_write_entries();
    if (print_pending_error()) {
        notify_list.clear();
    } else if (!check_command_legal_p(cmd_name)) {
        refuse_write(cmd_name);
        notify_list.clear();
    } else if (!notify_list.empty() && !check_command_legal_p("Notify")) {
        // Recording an edit writes the repository like any other change.
        refuse_write("Notify");
        notify_list.clear();
    } else {
        server_notify();
        if (server_command_hook != nullptr) {
            flush_saved_output();
            int errs = server_command_hook(display, argument_count, argument_vector);
            buf_output0(buf_to_net, errs != 0 ? "error  \n" : "ok\n");
        } else {
            run_command(command, display);
        }
    }
    clear_arguments();
    forget_known_dirs();
    set_block(buf_to_net);
    buf_flush(buf_to_net, 1);
}

// ---- checkout, export, init ----

// The checkout-dir of the mirror root when no Directory was sent; false
// after an answer.
static bool enter_checkout_dir(void)
{
    if (isdir(TRKADM))
        return true;
    std::string dir = std::string(server_temp_dir) + "/checkout-dir";
    if (mkdir(dir.c_str(), 0777) < 0 && errno != EEXIST) {
        int e = errno;
        buf_output0(buf_to_net, ("E Cannot create " + dir + "\n").c_str());
        print_error(e);
        return false;
    }
    if (chdir(dir.c_str()) < 0) {
        int e = errno;
        buf_output0(buf_to_net, ("E Cannot change to directory " + dir + "\n").c_str());
        print_error(e);
        return false;
    }
    return true;
}

static void serve_checkout_or_export(const char *display)
{
    if (print_pending_error() || !enter_checkout_dir()) {
        clear_arguments();
        notify_list.clear();
        buf_flush(buf_to_net, 1);
        return;
    }
    do_trk_command(display, display, checkout);
}

void serve_co(char *)
{
    serve_checkout_or_export("checkout");
}

void serve_export(char *)
{
    serve_checkout_or_export("export");
}

void serve_init(char *arg)
{
    if (!isabsolute(arg))
        pending(0, "E Root %s must be an absolute pathname", arg);
    else if (Pserver_Repos != nullptr && strcmp(Pserver_Repos, arg) != 0)
        pending(0, "E Protocol error: Root says \"%s\" but pserver says \"%s\"", arg,
                Pserver_Repos);
    else if (!error_pending())
        set_local_trkroot(arg);
    do_trk_command("init", "init", init);
}

void server_set_test_descriptors(int out_fd)
{
    net_out_fd = out_fd;
}
