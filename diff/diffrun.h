// The diff engine's public interface: two-file comparison and three-way merge,
// driven by argument vectors exactly like command lines.
//
// Contract:
//  - diff_run(argc, argv, out, callbacks): argv[0] is the program name used in
//    diagnostics, then options, then exactly two operands ("-" = standard
//    input). Returns 0 (no differences), 1 (differences) or 2 (trouble).
//  - diff3_run(argc, argv, out, callbacks): argv[0], options, MYFILE OLDFILE
//    YOURFILE. Returns 0 (no conflicts), 1 (conflicts) or 2 (trouble).
//  - out: null (output to standard output or the write_output callback) or
//    the name of a file to create for the output; it must be null when
//    callbacks->write_output is set.
//  - callbacks: may be null; each member may be null (see below).
//  - The engine never exits the process and never leaves state behind: every
//    call starts from reset state, so many calls in one process are safe.
//    It is not reentrant (one call at a time) and not thread-safe.
//  - getopt's optind is saved at entry and restored on every return; the
//    argument vector may be permuted by the option parser.
#ifndef TRK_DIFFRUN_H
#define TRK_DIFFRUN_H

#include <cstddef>

struct diff_callbacks {
    // Every byte of diff output; when set, output never goes to a stdio stream.
    void (*write_output)(const char *text, size_t length);
    // Called after each file pair; when null, the output stream is flushed.
    void (*flush_output)(void);
    // The version banner and help text; when null, printed to standard output.
    void (*write_stdout)(const char *text);
    // Every diagnostic, as a printf format (only %s conversions) and two
    // string arguments; when null, "argv[0]: message\n" goes to standard error.
    void (*error)(const char *format, const char *arg1, const char *arg2);
};

int diff_run(int argc, char **argv, const char *out, const struct diff_callbacks *callbacks);
int diff3_run(int argc, char **argv, const char *out, const struct diff_callbacks *callbacks);

// The pager that -l pipes the output through, run as PAGER -f -h TITLE.
// A setting of the program; the default is "/bin/pr".
extern const char *diff_pager_program;

#endif
