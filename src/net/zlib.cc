// zlib kinds of the buffer layer: whole-stream compression (RFC 1950) for
// Gzip-stream, and single-file gzip members (RFC 1952) for
// gzip-file-contents.
#include "buffer.h"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "trk.h"

// "op: zlib's text" (or "error N"), with errno when zlib says a system
// call failed.
static void compress_error(int status, int zstatus, const z_stream *zs, const char *op)
{
    // Saved first, because the snprintf below may change errno before it is reported.
    int hold_errno = errno;
    char code[32];
    const char *text = zs->msg;
    if (text == nullptr) {
        snprintf(code, sizeof code, "error %d", zstatus);
        text = code;
    }
    error(status, zstatus == Z_ERRNO ? hold_errno : 0, "%s: %s", op, text);
}

// Closure of one compressing or decompressing buffer. It works in a single direction, fixed by
// input when it is set up, and it owns the wrapped buffer, which compress_buffer_free releases
// along with it.
struct compress_buffer {
    struct buffer *buf;                 // the wrapped buffer
    z_stream zstr;
    int eof;                            // the peer's stream has ended
    int input;                          // inflating (else deflating)
    int ended;                          // the zlib stream has been ended
};

static void compress_buffer_free(void *closure)
{
    auto *cb = static_cast<struct compress_buffer *>(closure);
    // The shutdown functions end the zlib stream themselves and set ended. A buffer freed without
    // a completed shutdown still holds zlib's memory, which is released here by the call that fits
    // the direction.
    if (!cb->ended) {
        if (cb->input)
            inflateEnd(&cb->zstr);
        else
            deflateEnd(&cb->zstr);
    }
    buf_free(cb->buf);
    free(cb);
}

// Inflates into data. The compressed bytes wait in the wrapped buffer's
// single block, which therefore doubles as this buffer's input block.
static int compress_buffer_input(void *closure, char *data, int need, int size, int *got)
{
    auto *cb = static_cast<struct compress_buffer *>(closure);
    *got = 0;
    // Once the stream's end has been seen, the wrapped buffer is not read again; -1 tells the
    // caller there is no more data.
    if (cb->eof)
        return -1;
    struct buffer_data *bd = cb->buf->data;
    if (bd == nullptr) {
        bd = get_buffer_data();
        if (bd == nullptr)
            return -2;
        cb->buf->data = cb->buf->last = bd;
    }
    cb->zstr.next_out = reinterpret_cast<Bytef *>(data);
    cb->zstr.avail_out = static_cast<uInt>(size);
    // Each turn inflates what is waiting in the block, then reads more compressed bytes only if
    // the caller's need is not yet met.
    for (;;) {
        if (bd->size > 0) {
            cb->zstr.next_in = reinterpret_cast<Bytef *>(bd->bufp);
            cb->zstr.avail_in = static_cast<uInt>(bd->size);
            int zstatus;
            do {
                zstatus = inflate(&cb->zstr, Z_NO_FLUSH);
            } while (zstatus == Z_OK && cb->zstr.avail_in > 0 && cb->zstr.avail_out > 0);
            // What inflate left over stays in the block for the next call: if 60 of 100 bytes were
            // used, bufp moves on by 60 and size becomes 40.
            bd->bufp = reinterpret_cast<char *>(cb->zstr.next_in);
            bd->size = static_cast<int>(cb->zstr.avail_in);
            if (zstatus == Z_STREAM_END) {
                // Bytes produced along with the end still belong to the caller.
                cb->eof = 1;
                *got = size - static_cast<int>(cb->zstr.avail_out);
                // An end that brings no data is reported at once; otherwise the data goes out now
                // and the eof test reports the end on the next call.
                return *got > 0 ? 0 : -1;
            }
            // Z_BUF_ERROR only means that inflate could make no progress with the input and room
            // it had, so the loop carries on.
            if (zstatus != Z_OK && zstatus != Z_BUF_ERROR) {
                compress_error(0, zstatus, &cb->zstr, "inflate");
                return EIO;
            }
        }
        // With need 0 a single byte is enough to return, but with nothing inflated yet one read is
        // still tried.
        int sofar = size - static_cast<int>(cb->zstr.avail_out);
        if (sofar > 0 && sofar >= need)
            break;
        if (cb->zstr.avail_out == 0)
            break;
        // Output room is left at this point, so inflate has used up its input and the block can be
        // filled again from its start.
        bd->bufp = bd->text;
        bd->size = 0;
        int nread = 0;
        // How many compressed bytes will yield need bytes of data cannot be known, so one is asked
        // for at a time, or none when the caller does not insist on data.
        int status = cb->buf->input(cb->buf->closure, bd->text, need > 0 ? 1 : 0,
                                    BUFFER_DATA_SIZE, &nread);
        if (status != 0)
            return status;
        // Nothing more to be had for now; this returns 0 with whatever was inflated, possibly no
        // bytes at all.
        if (nread == 0)
            break;
        bd->size = nread;
    }
    *got = size - static_cast<int>(cb->zstr.avail_out);
    return 0;
}

// Deflates into fresh blocks of the wrapped buffer: no scratch copy.
static int deflate_into(struct compress_buffer *cb, int flush, int *zstatusp)
{
    // Makes one deflate call into one block and queues the result on the wrapped buffer without
    // sending it. The return value tells only of memory; zlib's own status goes out through
    // *zstatusp, and zstr.avail_out still shows the caller whether the block was filled.
    struct buffer_data *b = get_buffer_data();
    if (b == nullptr) {
        cb->buf->memory_error(cb->buf);
        return -2;
    }
    cb->zstr.next_out = reinterpret_cast<Bytef *>(b->text);
    cb->zstr.avail_out = BUFFER_DATA_SIZE;
    *zstatusp = deflate(&cb->zstr, flush);
    b->size = BUFFER_DATA_SIZE - static_cast<int>(cb->zstr.avail_out);
    // deflate may keep its input inside and produce nothing, in which case the empty block is
    // given back rather than queued.
    if (b->size > 0)
        buf_append_data(cb->buf, b, b);
    else
        buf_free_data(b);
    return 0;
}

static int compress_buffer_output(void *closure, const char *data, int have, int *wrote)
{
    auto *cb = static_cast<struct compress_buffer *>(closure);
    cb->zstr.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
    cb->zstr.avail_in = static_cast<uInt>(have);
    // One call may fill its block before all input is taken, so this repeats until zlib has
    // accepted everything. Accepted is not the same as sent: with Z_NO_FLUSH the last bytes may
    // stay inside zlib until compress_buffer_flush or the shutdown brings them out.
    while (cb->zstr.avail_in > 0) {
        int zstatus;
        if (deflate_into(cb, Z_NO_FLUSH, &zstatus) != 0)
            return ENOMEM;
        if (zstatus != Z_OK) {
            compress_error(0, zstatus, &cb->zstr, "deflate");
            return EIO;
        }
    }
    *wrote = have;
    return buf_send_output(cb->buf);
}

static int compress_buffer_flush(void *closure)
{
    auto *cb = static_cast<struct compress_buffer *>(closure);
    cb->zstr.next_in = nullptr;
    cb->zstr.avail_in = 0;
    // Z_SYNC_FLUSH brings out all pending output, so that the peer can inflate everything written
    // so far. A completely filled block may mean there is more: output of one and a half blocks
    // takes two turns, and the second leaves room and ends the loop.
    for (;;) {
        int zstatus;
        if (deflate_into(cb, Z_SYNC_FLUSH, &zstatus) != 0)
            return ENOMEM;
        // Nothing was left to flush, as when the turn before ended exactly at a block's end, or
        // when no data came since the last flush.
        if (zstatus == Z_BUF_ERROR)
            break;
        if (zstatus != Z_OK) {
            compress_error(0, zstatus, &cb->zstr, "deflate flush");
            return EIO;
        }
        if (cb->zstr.avail_out > 0)
            break;
    }
    return buf_flush(cb->buf, 0);
}

static int compress_buffer_block(void *closure, int block)
{
    // This layer has no descriptor of its own, so the mode is set on the wrapped buffer.
    auto *cb = static_cast<struct compress_buffer *>(closure);
    if (block)
        return set_block(cb->buf);
    return set_nonblock(cb->buf);
}

static int compress_buffer_shutdown_output(void *closure)
{
    auto *cb = static_cast<struct compress_buffer *>(closure);
    cb->zstr.next_in = nullptr;
    cb->zstr.avail_in = 0;
    int zstatus;
    // Z_OK under Z_FINISH means that the block filled up first, so the call is repeated with a new
    // block until the end of the stream has been written.
    do {
        if (deflate_into(cb, Z_FINISH, &zstatus) != 0)
            return ENOMEM;
        if (zstatus != Z_OK && zstatus != Z_STREAM_END) {
            compress_error(0, zstatus, &cb->zstr, "deflate finish");
            return EIO;
        }
    } while (zstatus != Z_STREAM_END);
    zstatus = deflateEnd(&cb->zstr);
    // Set before the status is examined, so that compress_buffer_free does not end the stream a
    // second time even when deflateEnd complained.
    cb->ended = 1;
    if (zstatus != Z_OK) {
        compress_error(0, zstatus, &cb->zstr, "deflateEnd");
        return EIO;
    }
    // The wrapped buffer is shut down even if the flush failed; of two errors the flush's is
    // returned, being the earlier.
    int status = buf_flush(cb->buf, 1);
    int sstatus = buf_shutdown(cb->buf);
    return status != 0 ? status : sstatus;
}

static int compress_buffer_shutdown_input(void *closure)
{
    auto *cb = static_cast<struct compress_buffer *>(closure);
    // Drain to the stream's end so the peer's last bytes are read.
    char discard[100];
    // The inflated bytes are thrown away. Any nonzero status stops the draining, the ordinary -1
    // at the stream's end included.
    for (;;) {
        int got = 0;
        int status = compress_buffer_input(cb, discard, 1, sizeof discard, &got);
        if (status != 0)
            break;
    }
    int zstatus = inflateEnd(&cb->zstr);
    cb->ended = 1;
    if (zstatus != Z_OK) {
        compress_error(0, zstatus, &cb->zstr, "inflateEnd");
        return EIO;
    }
    return buf_shutdown(cb->buf);
}

// Wraps buf in a new buffer that inflates what is read from it or deflates what is written to it.
// The wrapped buffer then belongs to the new one. level matters only when deflating, and the
// callbacks of the other direction are left null.
struct buffer *compress_buffer_initialize(struct buffer *buf, int input, int level,
                                          BUFMEMERRPROC memory)
{
    auto *cb = static_cast<struct compress_buffer *>(xmalloc(sizeof(struct compress_buffer)));
    // Must come before the zlib initialization: null allocator fields select zlib's own, and
    // inflateInit expects next_in and avail_in to be set. It also starts eof and ended at 0.
    memset(cb, 0, sizeof *cb);
    cb->buf = buf;
    int zstatus = input ? inflateInit(&cb->zstr) : deflateInit(&cb->zstr, level);
    if (zstatus != Z_OK)
        compress_error(1, zstatus, &cb->zstr, "compression initialization");
    // compress_buffer_input looks only at the first block of the wrapped buffer, so bytes in a
    // second one would be left out of the stream.
    if (input) {
        // What the wrapped buffer read ahead is the start of the stream.
        if (buf->data != nullptr && buf->data->next != nullptr)
            error(1, 0, "internal error: more than one block buffered when compression starts");
    }
    cb->input = input;
    struct buffer *cbuf = buf_initialize(input ? compress_buffer_input : nullptr,
                                         input ? nullptr : compress_buffer_output,
                                         input ? nullptr : compress_buffer_flush,
                                         compress_buffer_block,
                                         input ? compress_buffer_shutdown_input
                                               : compress_buffer_shutdown_output,
                                         memory, cb);
    cbuf->free_closure = compress_buffer_free;
    return cbuf;
}

// ---- single-file gzip ----

static int write_all(int fd, const unsigned char *data, size_t len)
{
    // write may take less than it was given: of 32768 bytes it might accept 20000, and the next
    // turn offers the other 12768. On failure errno is left for the caller to report.
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

// Grows *buf to at least `need` bytes by doubling; false when out of memory.
static bool grow(unsigned char **buf, size_t *size, size_t need)
{
    if (*size >= need)
        return true;
    // An empty buffer starts from 1024. Doubling from 8192 for a need of 8200 gives 16384.
    size_t nsize = *size > 0 ? *size : 1024;
    while (nsize < need)
        nsize *= 2;
    auto *nbuf = static_cast<unsigned char *>(realloc(*buf, nsize));
    // A failed realloc leaves the old block alone, so *buf and *size still describe it and the
    // caller can go on to free it.
    if (nbuf == nullptr)
        return false;
    *buf = nbuf;
    *size = nsize;
    return true;
}

// Reads fd to its end and builds a complete gzip member in *buf: a fixed 10-byte header, raw
// deflate data, then CRC and length. The caller may pass in a buffer to reuse; it is grown as
// needed and stays the caller's on failure too. *size is its capacity, *len the bytes used.
// Returns 0, or 1 after reporting an error.
int read_and_gzip(int fd, const char *fullname, unsigned char **buf, size_t *size,
                  size_t *len, int level)
{
    if (!grow(buf, size, 1024)) {
        error(0, 0, "out of memory");
        return 1;
    }
    // The flags and time fields are zero, so neither the file's name nor its time is recorded, and
    // the data follow right after these 10 bytes.
    static const unsigned char header[10] = {31, 139, 8, 0, 0, 0, 0, 0, 0, 255};
    memcpy(*buf, header, sizeof header);

    z_stream zs;
    memset(&zs, 0, sizeof zs);
    // Negative window bits ask for raw deflate without zlib's own header and checksum, since the
    // gzip framing is written by hand here.
    int zstatus = deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    if (zstatus != Z_OK) {
        compress_error(0, zstatus, &zs, fullname);
        return 1;
    }
    uLong crc = crc32(0, Z_NULL, 0);
    size_t used = sizeof header;
    unsigned char in[8192];
    bool finish = false;
    while (!finish) {
        ssize_t nread = read(fd, in, sizeof in);
        if (nread < 0) {
            if (errno == EINTR)
                continue;
            error(0, errno, "cannot read %s", fullname);
            deflateEnd(&zs);
            return 1;
        }
        // An empty read marks the end of the file. The pass still runs, with no input and an
        // unchanged CRC, to let deflate finish the stream.
        finish = nread == 0;
        crc = crc32(crc, in, static_cast<uInt>(nread));
        zs.next_in = in;
        zs.avail_in = static_cast<uInt>(nread);
        for (;;) {
            // One doubling per turn always leaves some room, though not necessarily 4096 bytes:
            // the first turn may go from 1024 to 2048, and the next doubles again.
            if (*size - used < 4096 && !grow(buf, size, *size * 2)) {
                error(0, 0, "out of memory");
                deflateEnd(&zs);
                return 1;
            }
            // Worked out afresh each turn, because grow may have moved the buffer.
            zs.next_out = *buf + used;
            zs.avail_out = static_cast<uInt>(*size - used);
            zstatus = deflate(&zs, finish ? Z_FINISH : Z_NO_FLUSH);
            used = static_cast<size_t>(zs.next_out - *buf);
            if (zstatus == Z_STREAM_END)
                break;
            if (zstatus != Z_OK && zstatus != Z_BUF_ERROR) {
                compress_error(0, zstatus, &zs, fullname);
                deflateEnd(&zs);
                return 1;
            }
            // Before the end of the file, used-up input is reason enough to read more; when
            // finishing, only Z_STREAM_END leaves the loop.
            if (!finish && zs.avail_in == 0)
                break;
        }
    }
    if (!grow(buf, size, used + 8)) {
        error(0, 0, "out of memory");
        deflateEnd(&zs);
        return 1;
    }
    // gzip stores the length modulo 2^32, which the cast gives: 2^32 + 5 bytes are recorded as 5.
    uint32_t total = static_cast<uint32_t>(zs.total_in);
    uint32_t c = static_cast<uint32_t>(crc);
    // Low byte first, as gzip demands: 0x12345678 is stored as 78 56 34 12. The length follows in
    // the same way.
    for (int i = 0; i < 4; i++)
        (*buf)[used++] = static_cast<unsigned char>(c >> (8 * i));
    for (int i = 0; i < 4; i++)
        (*buf)[used++] = static_cast<unsigned char>(total >> (8 * i));
    *len = used;
    zstatus = deflateEnd(&zs);
    if (zstatus != Z_OK) {
        compress_error(0, zstatus, &zs, fullname);
        return 1;
    }
    return 0;
}

// The reader walks the member as a state machine, so that it can take the
// data in whatever pieces they arrive and never needs them whole.
enum gunzip_phase {
    // Listed in the order in which the parts stand in a member; gunzip_next_field falls through
    // its cases in the same order.
    GZ_FIXED, GZ_XLEN, GZ_EXTRA, GZ_NAME, GZ_COMMENT, GZ_HCRC, GZ_BODY, GZ_TRAILER, GZ_DONE
};

// Bits of the header's fourth byte. The order of the bits is not that of the fields: the header
// CRC has the second bit but comes last.
#define GZ_FTEXT 1
#define GZ_FHCRC 2
#define GZ_FEXTRA 4
#define GZ_FNAME 8
#define GZ_FCOMMENT 16

// Everything that must survive between two calls of gunzip_feed. The counters beside the small
// arrays tell how many bytes of a field have arrived, so a field may be split at any point.
struct gunzip_state {
    int fd;
    std::string fullname;
    enum gunzip_phase phase = GZ_FIXED;
    unsigned char fixed[10];
    unsigned nfixed = 0;
    unsigned flags = 0;
    unsigned xlen = 0;                  // extra field: its length, then what is left
    unsigned nxlen = 0;
    unsigned char hcrc[2];
    unsigned nhcrc = 0;
    uLong header_crc = 0;               // CRC-32 of the header bytes so far
    z_stream zs;
    // Set once inflateInit2 has succeeded; gunzip_end calls inflateEnd only then.
    bool zinit = false;
    uLong crc = 0;                      // CRC-32 of the decompressed data
    uint32_t produced = 0;              // its length modulo 2^32
    unsigned char trailer[8];
    unsigned ntrailer = 0;
    // Stays set after the first error, so that later data is refused and gunzip_end returns 1.
    bool failed = false;
    unsigned char out[32768];
};

// Starts one member whose decompressed data will go to fd. The calls go in order: this one,
// gunzip_feed as often as there is data, then gunzip_end exactly once, which frees the state. None
// of them closes fd.
struct gunzip_state *gunzip_begin(int fd, const char *fullname)
{
    auto *st = new gunzip_state;
    st->fd = fd;
    st->fullname = fullname;
    st->header_crc = crc32(0, Z_NULL, 0);
    st->crc = crc32(0, Z_NULL, 0);
    memset(&st->zs, 0, sizeof st->zs);
    return st;
}

static int gunzip_fail(struct gunzip_state *st)
{
    st->failed = true;
    return 1;
}

// Moves past the optional header fields once the one before is done.
static void gunzip_next_field(struct gunzip_state *st)
{
    // Each case enters the next phase and stops there if the flags announce that field, otherwise
    // it falls through. With flags 8, a name only, GZ_FIXED leads to GZ_NAME, and the name's end
    // leads past the comment and CRC to GZ_BODY.
    for (;;) {
        switch (st->phase) {
        case GZ_FIXED:
            st->phase = GZ_XLEN;
            if (st->flags & GZ_FEXTRA)
                return;
            [[fallthrough]];
        case GZ_XLEN:
        case GZ_EXTRA:
            st->phase = GZ_NAME;
            if (st->flags & GZ_FNAME)
                return;
            [[fallthrough]];
        case GZ_NAME:
            st->phase = GZ_COMMENT;
            if (st->flags & GZ_FCOMMENT)
                return;
            [[fallthrough]];
        case GZ_COMMENT:
            st->phase = GZ_HCRC;
            if (st->flags & GZ_FHCRC)
                return;
            [[fallthrough]];
        default:
            st->phase = GZ_BODY;
            return;
        }
    }
}

static int gunzip_start_body(struct gunzip_state *st)
{
    // Raw inflate, to match the gzip format: the header is already consumed and the trailer is
    // checked by gunzip_check_trailer.
    int zstatus = inflateInit2(&st->zs, -15);
    if (zstatus != Z_OK) {
        compress_error(0, zstatus, &st->zs, st->fullname.c_str());
        return gunzip_fail(st);
    }
    st->zinit = true;
    return 0;
}

// Consumes header bytes; *used tells how many were taken.
static int gunzip_header_byte(struct gunzip_state *st, unsigned char c)
{
    // The header CRC covers all bytes before it but not itself. The test comes before the switch
    // so that it sees the phase this byte belongs to.
    if (st->phase != GZ_HCRC)
        st->header_crc = crc32(st->header_crc, &c, 1);
    switch (st->phase) {
    case GZ_FIXED:
        st->fixed[st->nfixed++] = c;
        if (st->nfixed == 2 && (st->fixed[0] != 31 || st->fixed[1] != 139)) {
            error(0, 0, "gzipped data does not start with gzip identification");
            return gunzip_fail(st);
        }
        if (st->nfixed == 3 && st->fixed[2] != 8) {
            error(0, 0, "only the deflate compression method is supported");
            return gunzip_fail(st);
        }
        if (st->nfixed == 4) {
            st->flags = st->fixed[3];
            // An unknown flag could announce a field whose length this reader cannot tell, so the
            // start of the data could not be found.
            if (st->flags & 0xe0) {
                error(0, 0, "gzipped data of %s has reserved header flags set",
                      st->fullname.c_str());
                return gunzip_fail(st);
            }
        }
        if (st->nfixed == 10)
            gunzip_next_field(st);
        break;
    case GZ_XLEN:
        // Low byte first: the bytes 4 and 1 give 4 + 256 = 260.
        st->xlen |= static_cast<unsigned>(c) << (8 * st->nxlen);
        if (++st->nxlen == 2) {
            st->phase = GZ_EXTRA;
            // A zero length has to be passed over here, because GZ_EXTRA decrements before it
            // tests and the unsigned count would wrap around.
            if (st->xlen == 0)
                gunzip_next_field(st);
        }
        break;
    case GZ_EXTRA:
        if (--st->xlen == 0)
            gunzip_next_field(st);
        break;
    case GZ_NAME:
    case GZ_COMMENT:
        // Names and comments run up to a zero byte and are not kept.
        if (c == 0)
            gunzip_next_field(st);
        break;
    case GZ_HCRC:
        st->hcrc[st->nhcrc++] = c;
        if (st->nhcrc == 2) {
            // The stored value is the lower 16 bits of the CRC-32, low byte first.
            unsigned want = st->hcrc[0] | (static_cast<unsigned>(st->hcrc[1]) << 8);
            if (want != (st->header_crc & 0xffff)) {
                error(0, 0, "header CRC error uncompressing %s", st->fullname.c_str());
                return gunzip_fail(st);
            }
            gunzip_next_field(st);
        }
        break;
    default:
        break;
    }
    // Only header phases come to this function, so GZ_BODY here means that this very byte
    // completed the header, and inflate is set up just once.
    if (st->phase == GZ_BODY)
        return gunzip_start_body(st);
    return 0;
}

static int gunzip_check_trailer(struct gunzip_state *st)
{
    uint32_t crc = 0, len = 0;
    // Both numbers are stored low byte first, so they are put together from the highest byte down:
    // the CRC from bytes 0 to 3, the length from bytes 4 to 7.
    for (int i = 3; i >= 0; i--) {
        crc = (crc << 8) | st->trailer[i];
        len = (len << 8) | st->trailer[4 + i];
    }
    if (crc != static_cast<uint32_t>(st->crc)) {
        error(0, 0, "CRC error uncompressing %s", st->fullname.c_str());
        return gunzip_fail(st);
    }
    if (len != st->produced) {
        error(0, 0, "invalid length uncompressing %s", st->fullname.c_str());
        return gunzip_fail(st);
    }
    st->phase = GZ_DONE;
    return 0;
}

// Takes the next piece of the member, of any size, and writes out what it decompresses to. Each
// turn of the loop lets the current phase consume some of the piece. Returns 1 on the first error
// and on every call after it.
int gunzip_feed(struct gunzip_state *st, const unsigned char *data, size_t len)
{
    if (st->failed)
        return 1;
    while (len > 0) {
        switch (st->phase) {
        case GZ_BODY: {
            st->zs.next_in = const_cast<Bytef *>(data);
            // avail_in may be narrower than size_t, so a huge piece is offered in parts: 3 GiB
            // goes through in three turns of the outer loop.
            st->zs.avail_in = len > 0x40000000 ? 0x40000000u : static_cast<uInt>(len);
            size_t offered = st->zs.avail_in;
            int zstatus;
            do {
                st->zs.next_out = st->out;
                st->zs.avail_out = sizeof st->out;
                zstatus = inflate(&st->zs, Z_NO_FLUSH);
                if (zstatus != Z_OK && zstatus != Z_STREAM_END && zstatus != Z_BUF_ERROR) {
                    compress_error(0, zstatus, &st->zs, st->fullname.c_str());
                    return gunzip_fail(st);
                }
                size_t n = sizeof st->out - st->zs.avail_out;
                if (n > 0) {
                    if (write_all(st->fd, st->out, n) != 0) {
                        error(0, errno, "writing decompressed file %s", st->fullname.c_str());
                        return gunzip_fail(st);
                    }
                    st->crc = crc32(st->crc, st->out, static_cast<uInt>(n));
                    st->produced += static_cast<uint32_t>(n);
                }
                // No progress was possible, as when the last output exactly filled out and nothing
                // was pending; the next piece will carry on from here.
                if (zstatus == Z_BUF_ERROR)
                    break;
            } while (zstatus != Z_STREAM_END
                     && (st->zs.avail_in > 0 || st->zs.avail_out == 0));
            // Input that inflate did not take stays for the next phase: with 100 bytes offered and
            // 8 left at the stream's end, 92 are skipped and the 8 go to the trailer.
            size_t taken = offered - st->zs.avail_in;
            data += taken;
            len -= taken;
            if (zstatus == Z_STREAM_END)
                st->phase = GZ_TRAILER;
            break;
        }
        case GZ_TRAILER:
            st->trailer[st->ntrailer++] = *data++;
            len--;
            if (st->ntrailer == 8 && gunzip_check_trailer(st) != 0)
                return 1;
            break;
        // Reached only with bytes still to consume, so a second member after the first is refused
        // as well.
        case GZ_DONE:
            error(0, 0, "gzipped data of %s goes on after its end", st->fullname.c_str());
            return gunzip_fail(st);
        default:
            if (gunzip_header_byte(st, *data++) != 0)
                return 1;
            len--;
            break;
        }
    }
    return 0;
}

int gunzip_end(struct gunzip_state *st)
{
    int ret = st->failed ? 1 : 0;
    // Catches data cut off in any phase, and also empty input, which leaves the phase at GZ_FIXED.
    if (ret == 0 && st->phase != GZ_DONE) {
        error(0, 0, "gzipped data of %s ends too early", st->fullname.c_str());
        ret = 1;
    }
    if (st->zinit)
        inflateEnd(&st->zs);
    delete st;
    return ret;
}

int gunzip_and_write(int fd, const char *fullname, const unsigned char *buf, size_t size)
{
    struct gunzip_state *st = gunzip_begin(fd, fullname);
    // The result can be ignored because an error is remembered in the state and gunzip_end returns
    // it.
    gunzip_feed(st, buf, size);
    return gunzip_end(st);
}
