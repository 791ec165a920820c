// Diagnostics and the output channels.
#include "error.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "trk.h"

int error_use_protocol = 0;
const struct output_hooks *trk_output_hooks = nullptr;
void (*lock_cleanup_hook)(void) = nullptr;
void (*server_cleanup_hook)(void) = nullptr;
void (*error_exit_hook)(void) = nullptr;

// Standard output that cannot be written is a failure of the command: the
// user would otherwise get a truncated result and exit status 0. Reported
// once; later writes are dropped.
static int stdout_failed = 0;

static void stdout_write_failed(int err)
{
    if (stdout_failed)
        return;
    // Set before error() is called, because error() flushes standard output again through
    // trk_outerr; with the flag still clear a second failed flush would come back here.
    stdout_failed = 1;
    error(1, err, "write to standard output failed");
}

// At exit the last buffered output is flushed by the C library, which would
// swallow its failure; this flush reports it and turns the status into 1.
static void check_stdout_at_exit(void)
{
    if (stdout_failed)
        return;
    errno = 0;
    int flushed = fflush(stdout);
    if (flushed == 0 && !ferror(stdout))
        return;
    // fflush can succeed although an earlier write failed, which only ferror still shows. errno
    // then says nothing about that failure, so the message goes out without a reason.
    int err = flushed != 0 ? errno : 0;
    stdout_failed = 1;
    error(0, err, "write to standard output failed");
    // exit() must not be entered again from an atexit handler, so the status is forced with _exit.
    _exit(1);
}

void error_check_stdout_at_exit(void)
{
    static int registered = 0;
    if (registered)
        return;
    registered = 1;
    atexit(check_stdout_at_exit);
}

static void local_write_stdout(const char *str, size_t len)
{
    error_check_stdout_at_exit();
    if (stdout_failed)
        return;
    while (len > 0) {
        size_t n = fwrite(str, 1, len, stdout);
        if (n == 0) {
            // A short count without a stream error ends the write quietly; only a real error is
            // reported, and that ends the program.
            if (ferror(stdout))
                stdout_write_failed(errno);
            return;
        }
        str += n;
        len -= n;
    }
}

static void local_flush_stdout(void)
{
    if (stdout_failed)
        return;
    if (fflush(stdout) != 0)
        stdout_write_failed(errno);
}

void trk_output(const char *str, size_t len)
{
    // Length 0 means "measure it", so a possibly empty buffer without a NUL must not be passed
    // here; trk_output_binary takes its length literally.
    if (len == 0)
        len = strlen(str);
    if (trk_output_hooks != nullptr && trk_output_hooks->output != nullptr) {
        trk_output_hooks->output(str, len);
        return;
    }
    local_write_stdout(str, len);
}

void trk_outerr(const char *str, size_t len)
{
    if (len == 0)
        len = strlen(str);
    if (trk_output_hooks != nullptr && trk_output_hooks->outerr != nullptr) {
        trk_output_hooks->outerr(str, len);
        return;
    }
    // Keep the two streams in the order they were written.
    local_flush_stdout();
    while (len > 0) {
        size_t n = fwrite(str, 1, len, stderr);
        // A failure of standard error has nowhere left to be reported, so the rest of the text is
        // dropped.
        if (n == 0)
            return;
        str += n;
        len -= n;
    }
}

void trk_output_binary(const char *str, size_t len)
{
    if (trk_output_hooks != nullptr && trk_output_hooks->output_binary != nullptr) {
        trk_output_hooks->output_binary(str, len);
        return;
    }
    // POSIX streams do not translate line ends, so no mode switch is needed.
    local_flush_stdout();
    local_write_stdout(str, len);
    local_flush_stdout();
}

void trk_output_tagged(const char *tag, const char *text)
{
    if (trk_output_hooks != nullptr && trk_output_hooks->output_tagged != nullptr) {
        trk_output_hooks->output_tagged(tag, text);
        return;
    }
    trk_output_tagged_plain(tag, text);
}

void trk_output_tagged_plain(const char *tag, const char *text)
{
    if (strcmp(tag, "newline") == 0)
        trk_output("\n", 1);
    else if (text != nullptr && text[0] != '\0')
        trk_output(text, 0);
}

void trk_flushout(void)
{
    if (trk_output_hooks != nullptr && trk_output_hooks->flushout != nullptr) {
        trk_output_hooks->flushout();
        return;
    }
    local_flush_stdout();
}

void trk_flusherr(void)
{
    if (trk_output_hooks != nullptr && trk_output_hooks->flusherr != nullptr) {
        trk_output_hooks->flusherr();
        return;
    }
    fflush(stderr);
}

// A message is assembled in a fixed buffer and handed on in pieces when it
// fills, so that reporting "out of memory" never needs memory.
struct msgbuf {
    char buf[1024];
    // Bytes of buf in use, 0 to 1024. The text has no terminating NUL, so it must travel with this
    // length.
    size_t len;
};

static void msg_flush(msgbuf &m)
{
    // An empty buffer must not be passed on: trk_outerr would take length 0 as a request for
    // strlen and read unset bytes.
    if (m.len > 0)
        trk_outerr(m.buf, m.len);
    m.len = 0;
}

static void msg_put(msgbuf &m, const char *s, size_t n)
{
    while (n > 0) {
        if (m.len == sizeof m.buf)
            msg_flush(m);
        // Takes what still fits: with 1000 bytes held, a 100-byte text gives 24 now, the full
        // buffer is sent, and the other 76 start the next piece.
        size_t k = std::min(n, sizeof m.buf - m.len);
        memcpy(m.buf + m.len, s, k);
        m.len += k;
        s += k;
        n -= k;
    }
}

static void msg_puts(msgbuf &m, const char *s)
{
    msg_put(m, s, strlen(s));
}

// The conversions of a message; anything else ends the message with a note.
static void msg_format(msgbuf &m, const char *fmt, va_list ap)
{
    char num[32];
    for (const char *p = fmt; *p; p++) {
        if (*p != '%') {
            const char *q = strchr(p, '%');
            size_t n = q != nullptr ? (size_t)(q - p) : strlen(p);
            msg_put(m, p, n);
            // The loop's own p++ makes the last step. For "ab%s" n is 2, p moves by 1 here and
            // then lands on the '%'.
            p += n - 1;
            continue;
        }
        // A '%' at the very end of the message reads the NUL here and takes the default case,
        // whose return keeps the loop from stepping past the string.
        switch (*++p) {
        case 's': {
            const char *s = va_arg(ap, const char *);
            msg_puts(m, s != nullptr ? s : "(null)");
            break;
        }
        case 'd':
            snprintf(num, sizeof num, "%d", va_arg(ap, int));
            msg_puts(m, num);
            break;
        case 'x':
            snprintf(num, sizeof num, "%x", va_arg(ap, unsigned int));
            msg_puts(m, num);
            break;
        case 'c': {
            // A char passed through "..." arrives promoted to int and must be fetched as one.
            char c = (char)va_arg(ap, int);
            msg_put(m, &c, 1);
            break;
        }
        case '%':
            msg_put(m, "%", 1);
            break;
        case 'l':
            if (p[1] == 'd') {
                snprintf(num, sizeof num, "%ld", va_arg(ap, long));
                msg_puts(m, num);
                p++;
                break;
            }
            if (p[1] == 'u') {
                snprintf(num, sizeof num, "%lu", va_arg(ap, unsigned long));
                msg_puts(m, num);
                p++;
                break;
            }
            [[fallthrough]];
        default:
            // The type of an unknown conversion's argument is unknown too, so no later argument
            // could be fetched reliably; the rest of the message is given up.
            msg_puts(m, "\ninternal error: bad % in error()\n");
            return;
        }
    }
}

// Gathers the line in a msgbuf on the stack and sends it when full or complete. With program_name
// "trk", command_name "add" and status 1 it starts "trk [add aborted]: "; with status 0 it starts
// "trk add: ".
void error(int status, int errnum, const char *message, ...)
{
    int save_errno = errno;
    // An empty message prints nothing at all, yet a non-zero status still ends the program below.
    if (message[0] != '\0') {
        msgbuf m;
        m.len = 0;
        msg_puts(m, program_name != nullptr ? program_name : "trk");
        if (command_name != nullptr && command_name[0] != '\0') {
            msg_puts(m, status != 0 ? " [" : " ");
            msg_puts(m, command_name);
            if (status != 0)
                msg_puts(m, " aborted]");
        }
        msg_puts(m, ": ");
        va_list ap;
        va_start(ap, message);
        msg_format(m, message, ap);
        va_end(ap);
        if (errnum != 0) {
            msg_puts(m, ": ");
            msg_puts(m, strerror(errnum));
        }
        msg_put(m, "\n", 1);
        msg_flush(m);
    }
    if (status != 0)
        error_exit();
    errno = save_errno;
}

void error_exit(void)
{
    // Runs on every entry, ahead of the exiting flag, so a hook that throws leaves the flag clear
    // and the clean-up still to be done by a later fatal error.
    if (error_exit_hook != nullptr)
        error_exit_hook();
    // A clean-up that fails fatally itself must not start the clean-up again.
    static int exiting = 0;
    if (!exiting) {
        // Set before the hooks run: an error_exit from inside one of them skips this block and
        // goes straight to exit.
        exiting = 1;
        if (lock_cleanup_hook != nullptr)
            lock_cleanup_hook();
        if (server_active && server_cleanup_hook != nullptr)
            server_cleanup_hook();
    }
    // exit also runs the atexit check of standard output, once it is registered.
    exit(1);
}

// Writes straight to fp, past the output hooks and the msgbuf, and so accepts every printf
// conversion, not just the few that error() knows.
void fperrmsg(FILE *fp, int status, int errnum, const char *message, ...)
{
    fprintf(fp, "%s: ", program_name);
    va_list ap;
    va_start(ap, message);
    vfprintf(fp, message, ap);
    va_end(ap);
    if (errnum != 0)
        fprintf(fp, ": %s", strerror(errnum));
    fprintf(fp, "\n");
    fflush(fp);
    if (status != 0)
        error_exit();
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
// cpp is a null-terminated list of formats with at least one entry. The first may use program_name
// and command_name, in that order; the others get no arguments, so a literal percent sign in them
// must be doubled.
void usage(const char *const *cpp)
{
    local_flush_stdout();
    fprintf(stderr, *cpp++, program_name, command_name);
    for (; *cpp != nullptr; cpp++)
        fprintf(stderr, *cpp);
    error_exit();
}
#pragma GCC diagnostic pop
