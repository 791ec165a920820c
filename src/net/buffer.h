// Protocol buffers: every byte between client and server, and between the
// server's two processes, moves through a chain of fixed 4096-byte blocks.
//
// A buffer is an input buffer (input set), an output buffer (output and
// flush set), or an in-memory accumulator (neither). The five function
// slots are the seam every kind implements (stdio stream, descriptor,
// traffic log, zlib stream); they receive the buffer's closure.
//
// Invariants:
//  1. Blocks are never handed back to the allocator: a process-wide free
//     list recycles them, refilled 16 at a time from one page-aligned area,
//     so the memory a buffer holds is always a whole number of blocks.
//  2. Moving data between buffers relinks whole blocks wherever it can.
//  3. A failed output drops all output queued on that buffer.
//
// Result codes of the input side: 0, -1 at end of file, -2 out of memory,
// else an errno value. Output side: 0 or an errno value.
#ifndef TRK_BUFFER_H
#define TRK_BUFFER_H

#include <cstddef>
#include <cstdio>

#define BUFFER_DATA_SIZE 4096

// The one bound on a line (and on other counted text held whole in memory,
// such as a template or a module expansion) from the peer: far above any
// legitimate line, since an "M" line can carry a whole long line of a file.
#define BUF_MAX_LINE (256UL * 1024 * 1024 + 1024)
// The bound in force (BUF_MAX_LINE; a test lowers it).
extern size_t buf_line_limit;
// buf_read_line's result when a line runs past that bound.
#define BUF_LINE_TOO_LONG (-3)

struct buffer_data {
    struct buffer_data *next;           // next block, or null
    char *bufp;                         // first byte not yet consumed
    int size;                           // valid bytes starting at bufp
    char *text;                         // BUFFER_DATA_SIZE bytes of storage
};

struct buffer;
typedef void (*BUFMEMERRPROC)(struct buffer *);

struct buffer {
    struct buffer_data *data;           // first block; null when empty
    struct buffer_data *last;           // where new output is appended
    int nonblocking;                    // the descriptor is in nonblocking mode
    int (*input)(void *closure, char *data, int need, int size, int *got);
    int (*output)(void *closure, const char *data, int have, int *wrote);
    int (*flush)(void *closure);
    int (*block)(void *closure, int block);
    int (*shutdown)(void *closure);
    BUFMEMERRPROC memory_error;         // called when no block can be had
    void *closure;
    // Set by the kinds of this layer: releases the closure and, for a
    // wrapping kind, the wrapped buffer. Null for a caller's own closure.
    void (*free_closure)(void *closure);
};

// Construction. `memory` null selects buf_default_memory_error ("out of
// memory", fatal). Each returns a new buffer owned by the caller.
struct buffer *buf_initialize(int (*input)(void *, char *, int, int, int *),
                              int (*output)(void *, const char *, int, int *),
                              int (*flush)(void *), int (*block)(void *, int),
                              int (*shutdown)(void *), BUFMEMERRPROC memory,
                              void *closure);
struct buffer *buf_nonio_initialize(BUFMEMERRPROC memory);
struct buffer *stdio_buffer_initialize(FILE *fp, int input, BUFMEMERRPROC memory);
struct buffer *fd_buffer_initialize(int fd, int input, BUFMEMERRPROC memory);
// Passes everything through to buf and copies it to the log stream fp,
// which the buffer closes at shutdown.
struct buffer *log_buffer_initialize(struct buffer *buf, FILE *fp, int input,
                                     BUFMEMERRPROC memory);
// A zlib stream (RFC 1950) over buf: deflate at `level` for output, inflate
// for input. An input buffer takes over buf's already-read bytes.
struct buffer *compress_buffer_initialize(struct buffer *buf, int input, int level,
                                          BUFMEMERRPROC memory);
void buf_default_memory_error(struct buffer *buf);

// Blocks (exposed for the counted-packet plumbing and the tests).
struct buffer_data *get_buffer_data(void);           // null when memory is exhausted
void buf_free_data(struct buffer_data *first);       // whole chain to the free list
long buf_pool_blocks(void);                          // blocks ever obtained (the pool's size)

// Output side.
void buf_output(struct buffer *buf, const char *data, size_t len);
void buf_output0(struct buffer *buf, const char *string);
void buf_append_char(struct buffer *buf, int ch);
void buf_append_data(struct buffer *buf, struct buffer_data *data, struct buffer_data *last);
void buf_append_buffer(struct buffer *to, struct buffer *from);
int buf_send_output(struct buffer *buf);
int buf_flush(struct buffer *buf, int block);
int buf_send_counted(struct buffer *buf);
int buf_send_special_count(struct buffer *buf, int count);
int buf_empty_p(struct buffer *buf);
long buf_count_mem(struct buffer *buf);
size_t buf_length(struct buffer *buf);
int buf_read_file(FILE *f, long size, struct buffer_data **retp, struct buffer_data **lastp);
int buf_read_file_to_eof(FILE *f, struct buffer_data **retp, struct buffer_data **lastp);

// Input side.
int buf_input_data(struct buffer *buf, int *countp);
// A new NUL-terminated line without its newline (free()); a final line
// without newline is not returned (-1). A CR before the newline stays.
// Past buf_line_limit bytes: BUF_LINE_TOO_LONG.
int buf_read_line(struct buffer *buf, char **line, size_t *lenp);
// Up to `want` bytes from the first non-empty block, valid until the next
// call on the buffer; callers loop.
int buf_read_data(struct buffer *buf, size_t want, char **retdata, int *got);
void buf_copy_lines(struct buffer *outbuf, struct buffer *inbuf, int command);
int buf_copy_counted(struct buffer *outbuf, struct buffer *inbuf, int *special);
int buf_shutdown(struct buffer *buf);
// Frees the record, its chain and (see free_closure) what it wraps.
void buf_free(struct buffer *buf);
int set_block(struct buffer *buf);
int set_nonblock(struct buffer *buf);

// Single-file gzip members (RFC 1952). read_and_gzip reads fd to its end
// into the growable block *buf of capacity *size (malloc'd); *len gets the
// member's length. gunzip_and_write checks every header field, inflates in
// pieces straight to fd, and checks the trailer. Both return 0, or 1 after
// a message naming fullname.
int read_and_gzip(int fd, const char *fullname, unsigned char **buf, size_t *size,
                  size_t *len, int level);
int gunzip_and_write(int fd, const char *fullname, const unsigned char *buf, size_t size);

// Streaming reader of one gzip member, for data that arrives in pieces
// (the client reads a compressed file from the connection block by block).
// gunzip_begin returns a new state; gunzip_feed consumes `len` bytes and
// writes decompressed data to fd; gunzip_end checks that the member and its
// trailer were complete, frees the state and returns 0 or 1. After a
// failed feed (1) the caller still calls gunzip_end, which then returns 1
// without a second message.
struct gunzip_state;
struct gunzip_state *gunzip_begin(int fd, const char *fullname);
int gunzip_feed(struct gunzip_state *st, const unsigned char *data, size_t len);
int gunzip_end(struct gunzip_state *st);

#endif
