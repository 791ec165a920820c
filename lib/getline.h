// Reading lines of any length, for the file parsers.
#ifndef TRK_GETLINE_H
#define TRK_GETLINE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdio>

// Reads up to and including the next newline into *lineptr (malloc'd,
// grown as needed, *n its size) and NUL-terminates it. Returns the number of
// bytes read, or -1 at end of file or on error (then ferror tells which).
ssize_t trk_getline(char **lineptr, size_t *n, FILE *stream);

// The same with any terminator byte.
ssize_t trk_getdelim(char **lineptr, size_t *n, int delim, FILE *stream);

// As trk_getline, but stops after limit bytes even inside a line (limit 0:
// no limit), so that a hostile input cannot make a line unbounded.
ssize_t trk_getline_limit(char **lineptr, size_t *n, FILE *stream, size_t limit);

#endif
