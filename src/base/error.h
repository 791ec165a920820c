// Diagnostics and the output channels.
//
// All user-visible text goes through error() and trk_output()/trk_outerr()
// and their companions. Locally they write to standard output and standard
// error; in server mode the server layer installs output_hooks so that the
// same calls become protocol lines. The lower layers never call upward:
// clean-up at exit runs through the function pointers registered here.
#ifndef TRK_ERROR_H
#define TRK_ERROR_H

#include <cstddef>
#include <cstdio>

// Writes "program[ command[ aborted]]: message[: strerror]\n" through
// trk_outerr. The message knows only %s %d %x %c %% (and %ld %lu); a non-zero
// status ends the program through error_exit. errno is preserved.
void error(int status, int errnum, const char *message, ...)
    __attribute__((format(printf, 3, 4)));
[[noreturn]] void error_exit(void);
void fperrmsg(FILE *fp, int status, int errnum, const char *message, ...)
    __attribute__((format(printf, 4, 5)));

void trk_output(const char *str, size_t len);           // len 0: str is NUL-terminated
void trk_outerr(const char *str, size_t len);
void trk_output_binary(const char *str, size_t len);
void trk_output_tagged(const char *tag, const char *text);
void trk_flushout(void);
void trk_flusherr(void);

// What trk_output_tagged shows where tags are not understood (locally, or a
// client without "MT"): "newline" as an empty line, any other tag as its
// text alone. A server hook falls back on it.
void trk_output_tagged_plain(const char *tag, const char *text);

// Registers (once) the exit-time check of standard output: if its last
// buffered bytes cannot be written, the failure is reported and the exit
// status becomes 1. The first local trk_output registers it too; the driver
// calls it at start so that text printed with printf is covered as well.
void error_check_stdout_at_exit(void);

extern int error_use_protocol;

// Server mode replaces the local channel by these; null means local output
// (a null member falls back on the local behaviour of that call). The
// hooks decide whether the client understands "Mbinary" and "MT".
struct output_hooks {
    void (*output)(const char *str, size_t len);
    void (*outerr)(const char *str, size_t len);
    void (*output_binary)(const char *str, size_t len);
    void (*output_tagged)(const char *tag, const char *text);
    void (*flushout)(void);
    void (*flusherr)(void);
};
extern const struct output_hooks *trk_output_hooks;

// Clean-up that error_exit and the driver run; set by the upper layers.
extern void (*lock_cleanup_hook)(void);     // Lock_Cleanup
extern void (*server_cleanup_hook)(void);   // server_cleanup, when server_active
// Test seam: called first by error_exit; a fuzz target may throw from it to
// survive a fatal error. Null in the program.
extern void (*error_exit_hook)(void);

#endif
