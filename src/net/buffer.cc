// Protocol buffers: block chains, the free list, and the stdio, descriptor
// and traffic-log kinds. The zlib kinds are in zlib.cc.
#include "buffer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "trk.h"

// Queues bytes for a connection in chains of fixed-size blocks and moves them through pluggable
// input and output functions. Blocks come from one process-wide free list: output calls fill a
// chain that buf_send_output drains, while input calls append what they read and the line, data
// and counted readers consume it from the front. A struct buffer knows its transport only through
// its function pointers and closure, so stdio streams, descriptors and the traffic log share the
// same chain code. Input functions return 0 for success, -1 at end of input or an errno value; the
// chain code adds -2 when no block can be had.
size_t buf_line_limit = BUF_MAX_LINE;

// Blocks not in use; process-wide, never given back to the allocator.
static struct buffer_data *free_buffer_data = nullptr;

#define ALLOC_COUNT 16

// Blocks ever allocated, whether in use or on the free list. It only grows, because blocks go back
// to the list and not to the allocator.
static long pool_blocks = 0;

long buf_pool_blocks(void)
{
    return pool_blocks;
}

// Grows the pool by ALLOC_COUNT blocks at once: one array of headers and one page-aligned area
// that is cut into their text. It adds either the whole batch or nothing, so the caller detects
// failure by finding the free list still empty.
static void allocate_buffer_datas(void)
{
    // Not freed: the pool lives as long as the process (invariant 1).
    auto *alloc = static_cast<struct buffer_data *>(malloc(ALLOC_COUNT * sizeof(struct buffer_data)));
    if (alloc == nullptr)
        return;
    void *space = nullptr;
    if (posix_memalign(&space, 4096, ALLOC_COUNT * BUFFER_DATA_SIZE) != 0) {
        free(alloc);
        return;
    }
    pool_blocks += ALLOC_COUNT;
    char *text = static_cast<char *>(space);
    for (int i = 0; i < ALLOC_COUNT; i++) {
        alloc[i].text = text + i * BUFFER_DATA_SIZE;
        alloc[i].next = free_buffer_data;
        free_buffer_data = &alloc[i];
    }
}

// Takes a block off the free list, growing the pool first when the list is empty, and returns null
// when that fails. The fields are reset here and not on release, since a recycled block still
// carries the advanced bufp, the size and the link of its last use.
struct buffer_data *get_buffer_data(void)
{
    if (free_buffer_data == nullptr) {
        allocate_buffer_datas();
        if (free_buffer_data == nullptr)
            return nullptr;
    }
    struct buffer_data *ret = free_buffer_data;
    free_buffer_data = ret->next;
    ret->next = nullptr;
    ret->bufp = ret->text;
    ret->size = 0;
    return ret;
}

// Relinks a whole chain block by block, so null is fine and the order is reversed. The caller must
// drop its own pointers to the chain: the blocks can be handed out again by the next
// get_buffer_data.
void buf_free_data(struct buffer_data *first)
{
    while (first != nullptr) {
        struct buffer_data *next = first->next;
        first->next = free_buffer_data;
        free_buffer_data = first;
        first = next;
    }
}

// Hands the first block back to the free list.
static void pop_block(struct buffer *buf)
{
    struct buffer_data *b = buf->data;
    buf->data = b->next;
    // A block on the free list must not stay reachable as the tail, or a later append would write
    // into memory that another buffer may own by then.
    if (buf->data == nullptr)
        buf->last = nullptr;
    b->next = free_buffer_data;
    free_buffer_data = b;
}

void buf_default_memory_error(struct buffer *)
{
    error(1, 0, "out of memory");
}

// Stores the hooks without calling them. A null input or output marks a buffer that cannot be used
// in that direction, and a null block function one that cannot change its blocking mode. The
// buffer starts out as blocking, so the transport behind it has to be in that mode too.
// free_closure stays null until the caller sets it, which leaves the closure alone in buf_free.
struct buffer *buf_initialize(int (*input)(void *, char *, int, int, int *),
                              int (*output)(void *, const char *, int, int *),
                              int (*flush)(void *), int (*block)(void *, int),
                              int (*shutdown)(void *), BUFMEMERRPROC memory, void *closure)
{
    auto *buf = static_cast<struct buffer *>(xmalloc(sizeof(struct buffer)));
    buf->data = nullptr;
    buf->last = nullptr;
    buf->nonblocking = 0;
    buf->input = input;
    buf->output = output;
    buf->flush = flush;
    buf->block = block;
    buf->shutdown = shutdown;
    buf->memory_error = memory ? memory : buf_default_memory_error;
    buf->closure = closure;
    buf->free_closure = nullptr;
    return buf;
}

struct buffer *buf_nonio_initialize(BUFMEMERRPROC memory)
{
    return buf_initialize(nullptr, nullptr, nullptr, nullptr, nullptr, memory, nullptr);
}

// Queued data is discarded, not sent, and the shutdown hook is not run; a caller that needs either
// calls buf_flush or buf_shutdown first.
void buf_free(struct buffer *buf)
{
    buf_free_data(buf->data);
    if (buf->free_closure != nullptr)
        buf->free_closure(buf->closure);
    free(buf);
}

// Looks at sizes and not just at the chain, because blocks of size 0 can stay linked, for example
// after buf_read_data has handed out the last bytes of one.
int buf_empty_p(struct buffer *buf)
{
    for (struct buffer_data *d = buf->data; d != nullptr; d = d->next)
        if (d->size > 0)
            return 0;
    return 1;
}

// Counts whole blocks, however little they hold: a chain with a single byte in it reports
// BUFFER_DATA_SIZE. buf_length gives the bytes actually queued.
long buf_count_mem(struct buffer *buf)
{
    long mem = 0;
    for (struct buffer_data *d = buf->data; d != nullptr; d = d->next)
        mem += BUFFER_DATA_SIZE;
    return mem;
}

size_t buf_length(struct buffer *buf)
{
    size_t n = 0;
    for (struct buffer_data *d = buf->data; d != nullptr; d = d->next)
        n += static_cast<size_t>(d->size);
    return n;
}

static void append_block(struct buffer *buf, struct buffer_data *b)
{
    if (buf->data == nullptr)
        buf->data = b;
    else
        buf->last->next = b;
    buf->last = b;
}

// Data that fits completely behind the last block's content is copied there; otherwise it starts
// in a new block and the old tail space stays unused, so a piece is never split just to fill a
// gap. If a block cannot be had and memory_error returns, the pieces copied so far remain queued.
void buf_output(struct buffer *buf, const char *data, size_t len)
{
    // Room is measured from bufp + size to the end of text, not as BUFFER_DATA_SIZE - size, since
    // bufp moves forward as data is consumed. With 10 bytes consumed and 20 left, writing goes on
    // at offset 30.
    if (buf->data != nullptr
        && static_cast<size_t>(buf->last->text + BUFFER_DATA_SIZE
                               - (buf->last->bufp + buf->last->size)) >= len) {
        memcpy(buf->last->bufp + buf->last->size, data, len);
        buf->last->size += static_cast<int>(len);
        return;
    }
    while (len > 0) {
        struct buffer_data *b = get_buffer_data();
        if (b == nullptr) {
            buf->memory_error(buf);
            return;
        }
        size_t n = len < BUFFER_DATA_SIZE ? len : BUFFER_DATA_SIZE;
        memcpy(b->text, data, n);
        b->size = static_cast<int>(n);
        append_block(buf, b);
        data += n;
        len -= n;
    }
}

void buf_output0(struct buffer *buf, const char *string)
{
    buf_output(buf, string, strlen(string));
}

void buf_append_char(struct buffer *buf, int ch)
{
    if (buf->data != nullptr
        && buf->last->bufp + buf->last->size != buf->last->text + BUFFER_DATA_SIZE) {
        buf->last->bufp[buf->last->size++] = static_cast<char>(ch);
        return;
    }
    char c = static_cast<char>(ch);
    buf_output(buf, &c, 1);
}

// Links the blocks in without copying, so they belong to buf afterwards. last must be the true end
// of the chain that starts at data, because later appends write through it.
void buf_append_data(struct buffer *buf, struct buffer_data *data, struct buffer_data *last)
{
    if (data == nullptr)
        return;
    if (buf->data == nullptr)
        buf->data = data;
    else
        buf->last->next = data;
    buf->last = last;
}

// Clearing from matters: otherwise both buffers would own the same blocks and release them twice.
void buf_append_buffer(struct buffer *to, struct buffer *from)
{
    buf_append_data(to, from->data, from->last);
    from->data = nullptr;
    from->last = nullptr;
}

// Sends from the front and releases each block once it is fully written. A return of 0 does not
// mean the chain is empty: in nonblocking mode a partial write also ends with 0 and leaves the
// rest queued for a later call, which buf_empty_p can tell apart.
int buf_send_output(struct buffer *buf)
{
    if (buf->output == nullptr)
        error(1, 0, "internal error: output to an input buffer");
    while (buf->data != nullptr) {
        struct buffer_data *d = buf->data;
        if (d->size > 0) {
            int wrote = 0;
            int status = buf->output(buf->closure, d->bufp, d->size, &wrote);
            if (status != 0) {
                // After a failed write everything still queued is dropped, so calling again does
                // not resend it.
                buf_free_data(buf->data);
                buf->data = buf->last = nullptr;
                return status;
            }
            if (wrote != d->size) {
                if (!buf->nonblocking)
                    error(1, 0, "internal error: short write in blocking mode");
                // Only the unsent part of the block stays. If 30 of 100 bytes were written, bufp
                // moves by 30 and size becomes 70, so the next call resumes at the right byte.
                d->bufp += wrote;
                d->size -= wrote;
                return 0;
            }
        }
        pop_block(buf);
    }
    buf->last = nullptr;
    return 0;
}

// With block set, a nonblocking buffer is switched to blocking for the duration, so that the whole
// chain goes out before the call returns. Without it, a nonblocking buffer may keep data queued.
int buf_flush(struct buffer *buf, int block)
{
    int switched = block && buf->nonblocking;
    if (switched) {
        int status = set_block(buf);
        if (status != 0)
            return status;
    }
    int status = buf_send_output(buf);
    if (status == 0 && buf->flush != nullptr)
        status = buf->flush(buf->closure);
    // The earlier mode is restored even when sending failed, and the first error is the one
    // reported.
    if (switched) {
        int bstatus = set_nonblock(buf);
        if (status == 0)
            status = bstatus;
    }
    return status;
}

int set_nonblock(struct buffer *buf)
{
    if (buf->nonblocking)
        return 0;
    if (buf->block == nullptr)
        error(1, 0, "internal error: set_nonblock on a buffer without a block function");
    int status = buf->block(buf->closure, 0);
    if (status != 0)
        return status;
    buf->nonblocking = 1;
    return 0;
}

int set_block(struct buffer *buf)
{
    if (!buf->nonblocking)
        return 0;
    if (buf->block == nullptr)
        error(1, 0, "internal error: set_block on a buffer without a block function");
    int status = buf->block(buf->closure, 1);
    if (status != 0)
        return status;
    buf->nonblocking = 0;
    return 0;
}

// Puts the count in a block of its own before everything queued, so the whole chain becomes the
// payload of one message. The count travels as the raw bytes of an int, which requires a reader
// with the same int size and byte order, as buf_copy_counted assumes.
static int send_with_count(struct buffer *buf, int count)
{
    struct buffer_data *b = get_buffer_data();
    if (b == nullptr) {
        buf->memory_error(buf);
        return ENOMEM;
    }
    memcpy(b->text, &count, sizeof count);
    b->size = sizeof count;
    b->next = buf->data;
    buf->data = b;
    if (buf->last == nullptr)
        buf->last = b;
    return buf_send_output(buf);
}

int buf_send_counted(struct buffer *buf)
{
    return send_with_count(buf, static_cast<int>(buf_length(buf)));
}

// Here the number is a signal and not a length. buf_copy_counted stops at a negative count and
// passes it to its caller, whereas a value of zero or more would be read there as a payload size.
int buf_send_special_count(struct buffer *buf, int count)
{
    return send_with_count(buf, count);
}

// Builds a fresh chain from f, either of exactly size bytes or up to end of file. On failure the
// partial chain is released and both results are null again. A size of 0 gives success with a null
// chain, while reading to end of file yields at least one block, which may be empty.
static int read_into_chain(FILE *f, long size, bool to_eof, struct buffer_data **retp,
                           struct buffer_data **lastp)
{
    *retp = *lastp = nullptr;
    while (to_eof || size > 0) {
        struct buffer_data *b = get_buffer_data();
        if (b == nullptr) {
            buf_free_data(*retp);
            *retp = *lastp = nullptr;
            return -2;
        }
        if (*retp == nullptr)
            *retp = b;
        else
            (*lastp)->next = b;
        *lastp = b;
        size_t want = to_eof || size >= BUFFER_DATA_SIZE ? BUFFER_DATA_SIZE
                                                         : static_cast<size_t>(size);
        size_t got = fread(b->text, 1, want, f);
        b->size = static_cast<int>(got);
        // A short fread is the normal end only when reading to end of file. With a fixed size it
        // means that the file was shorter than promised, reported as EIO unless the stream has an
        // error with an errno of its own.
        if (got < want) {
            if (to_eof && !ferror(f))
                return 0;
            int err = errno != 0 && ferror(f) ? errno : EIO;
            buf_free_data(*retp);
            *retp = *lastp = nullptr;
            return err;
        }
        size -= static_cast<long>(got);
    }
    return 0;
}

int buf_read_file(FILE *f, long size, struct buffer_data **retp, struct buffer_data **lastp)
{
    return read_into_chain(f, size, false, retp, lastp);
}

int buf_read_file_to_eof(FILE *f, struct buffer_data **retp, struct buffer_data **lastp)
{
    return read_into_chain(f, 0, true, retp, lastp);
}

// The last block, or a fresh one appended when the last has no room left.
// Null (after memory_error) when no block can be had.
static struct buffer_data *block_with_room(struct buffer *buf)
{
    if (buf->data != nullptr
        && buf->last->bufp + buf->last->size != buf->last->text + BUFFER_DATA_SIZE)
        return buf->last;
    struct buffer_data *b = get_buffer_data();
    if (b == nullptr) {
        buf->memory_error(buf);
        return nullptr;
    }
    append_block(buf, b);
    return b;
}

// Reads until the input function delivers less than the room offered, which is taken as a sign
// that nothing more is waiting. When a later round fails or meets end of input, the bytes of
// earlier rounds stay in the chain and are included in *countp, so callers should look at both.
int buf_input_data(struct buffer *buf, int *countp)
{
    if (buf->input == nullptr)
        error(1, 0, "internal error: input from an output buffer");
    if (countp != nullptr)
        *countp = 0;
    for (;;) {
        struct buffer_data *b = block_with_room(buf);
        if (b == nullptr)
            return -2;
        char *room = b->bufp + b->size;
        int get = static_cast<int>(b->text + BUFFER_DATA_SIZE - room);
        int nbytes = 0;
        int status = buf->input(buf->closure, room, 0, get, &nbytes);
        if (status != 0)
            return status;
        b->size += nbytes;
        if (countp != nullptr)
            *countp += nbytes;
        if (nbytes < get)
            return 0;
    }
}

// Returns one line without its newline in malloc'd memory that the caller frees; lenp matters
// because the line may contain null bytes. Input is read only while no newline is buffered, and a
// line that is too long is left unconsumed. For blocks "ab" and "c\nd", scanned is 2 and the
// newline is at offset 1, so len is 3, "abc" is returned and "d" stays.
int buf_read_line(struct buffer *buf, char **line, size_t *lenp)
{
    *line = nullptr;
    if (lenp != nullptr)
        *lenp = 0;
    // Bytes already known to hold no newline, and where the scan goes on;
    // blocks are only appended meanwhile, so the pointer stays valid.
    size_t scanned = 0;
    struct buffer_data *scan = buf->data;
    int scan_off = 0;
    for (;;) {
        for (; scan != nullptr; scan = scan->next, scan_off = 0) {
            const char *start = scan->bufp + scan_off;
            const char *nl = static_cast<const char *>(
                memchr(start, '\n', static_cast<size_t>(scan->size - scan_off)));
            if (nl == nullptr) {
                scanned += static_cast<size_t>(scan->size - scan_off);
                scan_off = scan->size;
                if (scan->next == nullptr)
                    break;
                continue;
            }
            size_t len = scanned + static_cast<size_t>(nl - start);
            if (len > buf_line_limit)
                return BUF_LINE_TOO_LONG;
            char *out = static_cast<char *>(malloc(len + 1));
            if (out == nullptr) {
                buf->memory_error(buf);
                return -2;
            }
            // Copy and consume up to and including the newline.
            size_t done = 0;
            while (done < len + 1) {
                struct buffer_data *d = buf->data;
                size_t take = static_cast<size_t>(d->size);
                if (take > len + 1 - done)
                    take = len + 1 - done;
                // take counts the newline as consumed while copy leaves it out, so the two differ
                // only in the block where the line ends.
                size_t copy = take;
                if (done + copy > len)
                    copy = len - done;
                memcpy(out + done, d->bufp, copy);
                done += take;
                d->bufp += take;
                d->size -= static_cast<int>(take);
                if (d->size == 0)
                    pop_block(buf);
            }
            out[len] = '\0';
            *line = out;
            if (lenp != nullptr)
                *lenp = len;
            return 0;
        }
        // Checked before each read, so that a peer that sends no newline cannot make the chain
        // grow without bound.
        if (scanned > buf_line_limit)
            return BUF_LINE_TOO_LONG;
        if (buf->input == nullptr)
            error(1, 0, "internal error: input from an output buffer");
        struct buffer_data *b = block_with_room(buf);
        if (b == nullptr)
            return -2;
        // The chain was empty when the scan stopped, so it starts in the new block. Otherwise scan
        // still points at the old tail and reaches a newly appended block through its next link.
        if (scan == nullptr) {
            scan = b;
            scan_off = b->size;
        }
        char *room = b->bufp + b->size;
        int get = static_cast<int>(b->text + BUFFER_DATA_SIZE - room);
        int nbytes = 0;
        int status = buf->input(buf->closure, room, 1, get, &nbytes);
        if (status != 0)
            return status;
        b->size += nbytes;
    }
}

// Hands out a pointer into the block instead of a copy. It may give fewer bytes than wanted, since
// it does not cross a block boundary, so callers loop until they have enough.
int buf_read_data(struct buffer *buf, size_t want, char **retdata, int *got)
{
    if (buf->input == nullptr)
        error(1, 0, "internal error: input from an output buffer");
    // Emptied blocks are released here and not at the end of the previous call, because the
    // pointer returned then still refers to their text. It is therefore valid only until the
    // buffer is used again.
    while (buf->data != nullptr && buf->data->size == 0)
        pop_block(buf);
    if (buf->data == nullptr) {
        struct buffer_data *b = get_buffer_data();
        if (b == nullptr) {
            buf->memory_error(buf);
            return -2;
        }
        int need = want < BUFFER_DATA_SIZE ? static_cast<int>(want) : BUFFER_DATA_SIZE;
        int nbytes = 0;
        int status = buf->input(buf->closure, b->text, need, BUFFER_DATA_SIZE, &nbytes);
        if (status != 0) {
            buf_free_data(b);
            return status;
        }
        b->size = nbytes;
        append_block(buf, b);
    }
    struct buffer_data *d = buf->data;
    size_t n = static_cast<size_t>(d->size);
    if (n > want)
        n = want;
    *retdata = d->bufp;
    *got = static_cast<int>(n);
    d->bufp += n;
    d->size -= static_cast<int>(n);
    return 0;
}

// Moves each complete line to outbuf behind the command character and a space; an unfinished last
// line stays in inbuf. Blocks before the one with the newline are relinked without copying, and
// only the part up to the newline is copied.
void buf_copy_lines(struct buffer *outbuf, struct buffer *inbuf, int command)
{
    for (;;) {
        struct buffer_data *nldata = nullptr;
        char *nl = nullptr;
        for (struct buffer_data *d = inbuf->data; d != nullptr; d = d->next) {
            nl = static_cast<char *>(memchr(d->bufp, '\n', static_cast<size_t>(d->size)));
            if (nl != nullptr) {
                nldata = d;
                break;
            }
        }
        if (nldata == nullptr)
            return;
        buf_append_char(outbuf, command);
        buf_append_char(outbuf, ' ');
        while (inbuf->data != nldata) {
            struct buffer_data *d = inbuf->data;
            inbuf->data = d->next;
            d->next = nullptr;
            buf_append_data(outbuf, d, d);
        }
        size_t len = static_cast<size_t>(nl - nldata->bufp) + 1;
        buf_output(outbuf, nldata->bufp, len);
        nldata->bufp += len;
        nldata->size -= static_cast<int>(len);
        if (nldata->size == 0)
            pop_block(inbuf);
    }
}

// Copies `n` bytes from the front of the chain without consuming them;
// the caller knows that many are buffered.
static void peek_bytes(struct buffer *buf, char *to, size_t n)
{
    for (struct buffer_data *d = buf->data; n > 0; d = d->next) {
        size_t take = static_cast<size_t>(d->size) < n ? static_cast<size_t>(d->size) : n;
        memcpy(to, d->bufp, take);
        to += take;
        n -= take;
    }
}

// At least n bytes must be buffered, as buf->data is used unchecked; buf_copy_counted makes sure
// of that with buf_length.
static void drop_bytes(struct buffer *buf, size_t n)
{
    while (n > 0) {
        struct buffer_data *d = buf->data;
        size_t take = static_cast<size_t>(d->size) < n ? static_cast<size_t>(d->size) : n;
        d->bufp += take;
        d->size -= static_cast<int>(take);
        n -= take;
        if (d->size == 0)
            pop_block(buf);
    }
}

// Moves complete counted messages to outbuf without their counts. It returns 0 on a negative
// count, stored in *special, and otherwise the number of bytes still needed to go on. With 4-byte
// ints, a count of 10 followed by 3 bytes returns 7, and a single buffered byte returns 3.
int buf_copy_counted(struct buffer *outbuf, struct buffer *inbuf, int *special)
{
    *special = 0;
    for (;;) {
        size_t avail = buf_length(inbuf);
        int count;
        if (avail < sizeof count)
            return static_cast<int>(sizeof count - avail);
        // The count is only peeked at until its payload is complete. Removing it earlier would
        // lose the length, as nothing else remembers it between calls.
        peek_bytes(inbuf, reinterpret_cast<char *>(&count), sizeof count);
        if (count >= 0 && avail - sizeof count < static_cast<size_t>(count))
            return static_cast<int>(static_cast<size_t>(count) - (avail - sizeof count));
        drop_bytes(inbuf, sizeof count);
        if (count < 0) {
            *special = count;
            return 0;
        }
        size_t left = static_cast<size_t>(count);
        while (left > 0) {
            struct buffer_data *d = inbuf->data;
            if (d->size == 0) {
                pop_block(inbuf);
                continue;
            }
            if (static_cast<size_t>(d->size) <= left) {
                left -= static_cast<size_t>(d->size);
                inbuf->data = d->next;
                if (inbuf->data == nullptr)
                    inbuf->last = nullptr;
                d->next = nullptr;
                buf_append_data(outbuf, d, d);
            } else {
                buf_output(outbuf, d->bufp, left);
                d->bufp += left;
                d->size -= static_cast<int>(left);
                left = 0;
            }
        }
    }
}

int buf_shutdown(struct buffer *buf)
{
    if (buf->shutdown != nullptr)
        return buf->shutdown(buf->closure);
    return 0;
}

// ---- stdio streams ----

struct stdio_buffer_closure {
    FILE *fp;
};

// Bytes the stream holds already, so that they can be taken without
// another system call (glibc keeps them between these two pointers).
static size_t stdio_readahead(FILE *fp)
{
#if defined(__GLIBC__)
    return static_cast<size_t>(fp->_IO_read_end - fp->_IO_read_ptr);
#else
    (void)fp;
    return 0;
#endif
}

// need is the least the caller can use and size the room it has. Asking fread for size bytes could
// wait for data the peer has not sent, so one byte is awaited and then only what the stream
// already holds is added.
static int stdio_buffer_input(void *closure, char *data, int need, int size, int *got)
{
    FILE *fp = static_cast<struct stdio_buffer_closure *>(closure)->fp;
    *got = 0;
    if (need <= 1) {
        int ch = getc(fp);
        if (ch == EOF) {
            if (feof(fp))
                return -1;
            return errno != 0 ? errno : EIO;
        }
        data[0] = static_cast<char>(ch);
        size_t more = stdio_readahead(fp);
        if (more > static_cast<size_t>(size - 1))
            more = static_cast<size_t>(size - 1);
        size_t n = more > 0 ? fread(data + 1, 1, more, fp) : 0;
        *got = 1 + static_cast<int>(n);
        return 0;
    }
    size_t n = fread(data, 1, static_cast<size_t>(need), fp);
    if (n == 0) {
        if (feof(fp))
            return -1;
        return errno != 0 ? errno : EIO;
    }
    *got = static_cast<int>(n);
    return 0;
}

static int stdio_buffer_output(void *closure, const char *data, int have, int *wrote)
{
    FILE *fp = static_cast<struct stdio_buffer_closure *>(closure)->fp;
    *wrote = 0;
    size_t n = fwrite(data, 1, static_cast<size_t>(have), fp);
    *wrote = static_cast<int>(n);
    if (n != static_cast<size_t>(have))
        return errno != 0 ? errno : EIO;
    return 0;
}

static int stdio_buffer_flush(void *closure)
{
    FILE *fp = static_cast<struct stdio_buffer_closure *>(closure)->fp;
    if (fflush(fp) != 0)
        return errno != 0 ? errno : EIO;
    return 0;
}

struct buffer *stdio_buffer_initialize(FILE *fp, int input, BUFMEMERRPROC memory)
{
    auto *bc = static_cast<struct stdio_buffer_closure *>(xmalloc(sizeof(struct stdio_buffer_closure)));
    bc->fp = fp;
    struct buffer *buf = buf_initialize(input ? stdio_buffer_input : nullptr,
                                        input ? nullptr : stdio_buffer_output,
                                        input ? nullptr : stdio_buffer_flush, nullptr, nullptr,
                                        memory, bc);
    // Only the closure is released with the buffer; the stream stays open and remains the caller's
    // to close. The same holds for the descriptor in fd_buffer_initialize.
    buf->free_closure = free;
    return buf;
}

// ---- raw descriptors ----

struct fd_buffer {
    int fd;
    int blocking;
};

// A nonblocking descriptor is read once and need is ignored; having no data yet is success with
// *got at 0, distinct from -1 for end of input. A blocking one is read until need bytes, or at
// least one, have arrived.
static int fd_buffer_input(void *closure, char *data, int need, int size, int *got)
{
    auto *fb = static_cast<struct fd_buffer *>(closure);
    *got = 0;
    if (!fb->blocking) {
        for (;;) {
            ssize_t n = read(fb->fd, data, static_cast<size_t>(size));
            if (n > 0) {
                *got = static_cast<int>(n);
                return 0;
            }
            if (n == 0)
                return -1;
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return 0;
            return errno;
        }
    }
    int want = need > 0 ? need : 1;
    while (*got < want) {
        ssize_t n = read(fb->fd, data + *got, static_cast<size_t>(size - *got));
        // End of input after some bytes still counts as success, so that they are not lost; the
        // next call then reports -1.
        if (n == 0)
            return *got > 0 ? 0 : -1;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        *got += static_cast<int>(n);
    }
    return 0;
}

// Repeats partial writes until all is out. Only a nonblocking descriptor may stop early with 0,
// and *wrote then tells buf_send_output how much to keep.
static int fd_buffer_output(void *closure, const char *data, int have, int *wrote)
{
    auto *fb = static_cast<struct fd_buffer *>(closure);
    *wrote = 0;
    while (have > 0) {
        ssize_t n = write(fb->fd, data, static_cast<size_t>(have));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (!fb->blocking && (errno == EAGAIN || errno == EWOULDBLOCK))
                return 0;
            return errno;
        }
        if (n == 0)
            return fb->blocking ? EIO : 0;
        *wrote += static_cast<int>(n);
        data += n;
        have -= static_cast<int>(n);
    }
    return 0;
}

static int fd_buffer_flush(void *)
{
    return 0;
}

// O_NONBLOCK belongs to the open file description, so duplicates of the descriptor change mode as
// well. fb->blocking is updated only after fcntl succeeded, which keeps the read and write paths
// in step with the real mode.
static int fd_buffer_block(void *closure, int block)
{
    auto *fb = static_cast<struct fd_buffer *>(closure);
    int flags = fcntl(fb->fd, F_GETFL, 0);
    if (flags < 0)
        return errno;
    if (block)
        flags &= ~O_NONBLOCK;
    else
        flags |= O_NONBLOCK;
    if (fcntl(fb->fd, F_SETFL, flags) < 0)
        return errno;
    fb->blocking = block;
    return 0;
}

struct buffer *fd_buffer_initialize(int fd, int input, BUFMEMERRPROC memory)
{
    auto *fb = static_cast<struct fd_buffer *>(xmalloc(sizeof(struct fd_buffer)));
    fb->fd = fd;
    fb->blocking = 1;
    struct buffer *buf = buf_initialize(input ? fd_buffer_input : nullptr,
                                        input ? nullptr : fd_buffer_output,
                                        input ? nullptr : fd_buffer_flush, fd_buffer_block,
                                        nullptr, memory, fb);
    buf->free_closure = free;
    return buf;
}

// ---- traffic log ----

struct log_buffer {
    struct buffer *buf;
    FILE *log;
};

// Trouble with the log is reported but not fatal, so the connection goes on without a complete
// log.
static void log_bytes(struct log_buffer *lb, const char *data, int n)
{
    if (n > 0 && lb->log != nullptr
        && fwrite(data, 1, static_cast<size_t>(n), lb->log) != static_cast<size_t>(n))
        error(0, errno, "writing to log file");
}

// Calls the inner input function directly, so bytes land in the wrapper's blocks and not in the
// inner buffer's chain. Only what was really transferred is logged, and nothing on a failed call.
static int log_buffer_input(void *closure, char *data, int need, int size, int *got)
{
    auto *lb = static_cast<struct log_buffer *>(closure);
    int status = lb->buf->input(lb->buf->closure, data, need, size, got);
    if (status == 0)
        log_bytes(lb, data, *got);
    return status;
}

static int log_buffer_output(void *closure, const char *data, int have, int *wrote)
{
    auto *lb = static_cast<struct log_buffer *>(closure);
    int status = lb->buf->output(lb->buf->closure, data, have, wrote);
    if (status == 0)
        log_bytes(lb, data, *wrote);
    return status;
}

static int log_buffer_flush(void *closure)
{
    auto *lb = static_cast<struct log_buffer *>(closure);
    if (lb->log != nullptr && fflush(lb->log) != 0)
        error(0, errno, "flushing log file");
    return lb->buf->flush != nullptr ? lb->buf->flush(lb->buf->closure) : 0;
}

static int log_buffer_block(void *closure, int block)
{
    auto *lb = static_cast<struct log_buffer *>(closure);
    if (block)
        return set_block(lb->buf);
    return set_nonblock(lb->buf);
}

static int log_buffer_shutdown(void *closure)
{
    auto *lb = static_cast<struct log_buffer *>(closure);
    int status = buf_shutdown(lb->buf);
    if (lb->log != nullptr && fclose(lb->log) != 0)
        error(0, errno, "closing log file");
    // Marks the log as closed, so that log_buffer_free does not close it a second time and later
    // writes skip it.
    lb->log = nullptr;
    return status;
}

static void log_buffer_free(void *closure)
{
    auto *lb = static_cast<struct log_buffer *>(closure);
    if (lb->log != nullptr)
        fclose(lb->log);
    buf_free(lb->buf);
    free(lb);
}

// The wrapper takes over both buf and fp: freeing it closes the log and frees the inner buffer. It
// offers a block function only if buf has one, so set_nonblock fails on the wrapper just as it
// would on buf.
struct buffer *log_buffer_initialize(struct buffer *buf, FILE *fp, int input,
                                     BUFMEMERRPROC memory)
{
    auto *lb = static_cast<struct log_buffer *>(xmalloc(sizeof(struct log_buffer)));
    lb->buf = buf;
    lb->log = fp;
    struct buffer *lbuf = buf_initialize(input ? log_buffer_input : nullptr,
                                         input ? nullptr : log_buffer_output,
                                         input ? nullptr : log_buffer_flush,
                                         buf->block != nullptr ? log_buffer_block : nullptr,
                                         log_buffer_shutdown, memory, lb);
    lbuf->free_closure = log_buffer_free;
    return lbuf;
}
