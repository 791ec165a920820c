/*
 * Reads delimited records into a caller's reusable buffer: two calls pass straight to getdelim,
 * while the capped reader grows the buffer itself and takes one byte at a time.
 */
#include "getline.h"

#include <cerrno>
#include <cstdlib>

ssize_t trk_getline(char **lineptr, size_t *n, FILE *stream)
{
    return getdelim(lineptr, n, '\n', stream);
}

ssize_t trk_getdelim(char **lineptr, size_t *n, int delim, FILE *stream)
{
    return getdelim(lineptr, n, delim, stream);
}

ssize_t trk_getline_limit(char **lineptr, size_t *n, FILE *stream, size_t limit)
{
    if (limit == 0)
        return getdelim(lineptr, n, '\n', stream);
    size_t len = 0;
    for (;;) {
        // Room for the next byte and the NUL is made before the limit test, so the final store
        // always fits: with size 128 and len 127 the buffer doubles to 256.
        if (*lineptr == nullptr || len + 1 >= *n) {
            size_t size = *n < 128 ? 128 : *n * 2;
            char *p = (char *)realloc(*lineptr, size);
            if (p == nullptr) {
                errno = ENOMEM;
                return -1;
            }
            *lineptr = p;
            *n = size;
        }
        if (len == limit)
            break;
        int c = getc(stream);
        if (c == EOF) {
            if (len == 0)
                return -1;
            break;
        }
        (*lineptr)[len++] = (char)c;
        if (c == '\n')
            break;
    }
    (*lineptr)[len] = '\0';
    return (ssize_t)len;
}
