// Revision-file reader: phrases, the two parsing passes, delta texts, the
// open-file cache, symbols and locks on demand, and moves to and from Attic.
//
// The whole file is held in memory: a small one read into the shared area,
// a large one mapped privately (read in one go when it cannot be mapped).
// The first pass starts from the file's first block only (one read), and
// the second pass stays on it when the block holds the whole tree; the rest
// of the file is brought in when a pass or a checkout needs more.
// The passes and delta-text readers here scan without writing, so the cached
// reader goes back to the start for the second pass at no cost. The public
// phrase readers terminate keys and values in place for their callers;
// the reader remembers how far, and moving backwards over such bytes gives
// them back their file contents (pages dropped, or the bytes read again).
//
// A long history is thousands of delta nodes and texts, so the usual forms
// have fast paths: a node of plain words is read straight from the bytes,
// and the log's reading of delta texts builds no field lists. Anything
// else goes the general way, which gives the same result and messages
// (rcsseam.h and the fuzz target compare the two).
#include "rcs.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "rcslog.h"
#include "rcsseam.h"
#include "readahead.h"
#include "trk.h"

// Frees what a call was building if a fatal error unwinds through it (only
// harnesses that set error_exit_hook unwind; the program itself exits).
namespace {
template <typename F> struct unwind_guard {
    F f;
    bool armed = true;
    ~unwind_guard()
    {
        if (armed)
            f();
    }
};
template <typename F> unwind_guard<F> on_unwind(F f) { return unwind_guard<F>{f}; }
} // namespace

static int rcsbuf_inuse;
static FILE *open_reader_fp;
static char *open_reader_base;
static size_t open_reader_size;
static int open_reader_holding;

static RCSNode *cached_rcs;
static struct rcsbuffer cached_rcsbuf;

static char empty_file[1];

static inline bool my_whitespace(unsigned char c)
{
    return c == ' ' || (c >= 8 && c <= 13);
}

// Byte classes for the scanner: one table look-up per byte.
enum { C_WS = 1, C_KEYEND = 2, C_VALSTOP = 4, C_NUL = 8 };
struct byte_classes {
    unsigned char c[256];
    constexpr byte_classes() : c()
    {
        for (int i = 8; i <= 13; ++i)
            c[i] = C_WS | C_KEYEND;
        c[(unsigned char)' '] = C_WS | C_KEYEND;
        c[(unsigned char)';'] = C_KEYEND | C_VALSTOP;
        c[(unsigned char)'@'] = C_VALSTOP;
        c[0] = C_NUL;
    }
};
static constexpr byte_classes classes;

static inline bool is_class(char ch, int cls)
{
    return (classes.c[(unsigned char)ch] & cls) != 0;
}

// ---- holding the file's bytes ----

// Files up to this size are read into the shared area: one read is cheaper
// than mapping and unmapping, and most revision files are small.
static const size_t SMALL_FILE = 32 * 1024;
static char *rcsbuf_buffer;             // the shared area, kept between readers
static size_t rcsbuf_buffer_size;

// Reads size bytes at offset off of fd into dst; a short file is an error.
static void read_exactly(int fd, char *dst, size_t size, off_t off, const char *filename)
{
    while (size > 0) {
        ssize_t got = pread(fd, dst, size, off);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            error(1, got < 0 ? errno : 0, "cannot read %s", filename);
        dst += got;
        size -= (size_t)got;
        off += got;
    }
}

// Reads the rest of a file whose first block is in memory.
static void rcsbuf_complete(struct rcsbuffer *rb);

static void grow_shared_area(size_t size)
{
    if (rcsbuf_buffer_size < size + 1) {
        size_t want = (size + 1 + 8191) / 8192 * 8192;
        rcsbuf_buffer = static_cast<char *>(xrealloc(rcsbuf_buffer, want));
        rcsbuf_buffer_size = want;
    }
}

static void note_open_reader(struct rcsbuffer *rb)
{
    open_reader_base = rb->base;
    open_reader_size = rb->size;
    open_reader_holding = rb->holding;
}

// Reads the whole file; `known` is its status when the caller has just
// taken it.
static void rcsbuf_load(struct rcsbuffer *rb, const struct stat *known = nullptr)
{
    int fd = fileno(rb->fp);
    struct stat st;
    rb->base = empty_file;
    rb->size = 0;
    rb->holding = 0;
    rb->dirty_end = 0;
    rb->partial = 0;
    rb->have_stat = 0;
    if (known)
        st = *known, rb->have_stat = 1, rb->st = st;
    else if (fstat(fd, &st) == 0)
        rb->have_stat = 1, rb->st = st;
    if (rb->have_stat && S_ISREG(st.st_mode)) {
        size_t size = (size_t)st.st_size;
        if (size == 0)
            goto done;
        if (size <= SMALL_FILE) {
            grow_shared_area(size);
            read_exactly(fd, rcsbuf_buffer, size, 0, rb->filename);
            rb->base = rcsbuf_buffer;
            rb->size = size;
            rb->holding = 3;
            goto done;
        }
        void *m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
        if (m != MAP_FAILED) {
            rb->base = static_cast<char *>(m);
            rb->size = size;
            rb->holding = 1;
            goto done;
        }
    }
    {
        // Not mappable (a pipe, a device): read it all.
        size_t cap = 8192, len = 0;
        char *buf = static_cast<char *>(xmalloc(cap));
        if (lseek(fd, 0, SEEK_SET) < 0 && errno != ESPIPE)
            error(1, errno, "cannot read %s", rb->filename);
        for (;;) {
            if (cap - len < 8192) {
                cap += 8192 > cap ? 8192 : cap;
                buf = static_cast<char *>(xrealloc(buf, cap));
            }
            ssize_t got = read(fd, buf + len, cap - len);
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                error(1, errno, "cannot read %s", rb->filename);
            }
            if (got == 0)
                break;
            len += (size_t)got;
        }
        rb->base = buf;
        rb->size = len;
        rb->holding = 2;
    }
done:
    rb->ptrend = rb->base + rb->size;
    rb->ptr = rb->base;
    note_open_reader(rb);
}

// Reads the file's first block into the shared area with one read. A block
// that comes back short is the whole file; a full one may be followed by
// more, which rcsbuf_complete brings in when it is needed. Only a regular
// file is read this way (anything else has no fixed size to stop at).
static void rcsbuf_load_prefix(struct rcsbuffer *rb)
{
    int fd = fileno(rb->fp);
    grow_shared_area(RCS_FIRST_BLOCK);
    ssize_t got;
    while ((got = pread(fd, rcsbuf_buffer, RCS_FIRST_BLOCK, 0)) < 0 && errno == EINTR)
        ;
    if (got < 0) {
        // A directory or another file that cannot be read like this.
        rcsbuf_load(rb);
        return;
    }
    // A regular file reads short only at its end.
    size_t len = (size_t)got;
    rb->base = rcsbuf_buffer;
    rb->size = len;
    rb->holding = len ? 3 : 0;
    if (!len)
        rb->base = empty_file;
    rb->dirty_end = 0;
    rb->partial = len == RCS_FIRST_BLOCK;
    rb->ptrend = rb->base + rb->size;
    rb->ptr = rb->base;
    note_open_reader(rb);
}

static void rcsbuf_complete(struct rcsbuffer *rb)
{
    if (!rb->partial)
        return;
    size_t at = (size_t)(rb->ptr - rb->base);
    int fd = fileno(rb->fp);
    struct stat st;
    char *had = rb->base;
    size_t hadlen = rb->size;
    int hadholding = rb->holding;
    rb->partial = 0;
    if (fstat(fd, &st) == 0)
        rb->have_stat = 1, rb->st = st;
    if (!rb->have_stat || !S_ISREG(st.st_mode) || (size_t)st.st_size < hadlen) {
        if (hadholding == 4)
            free(had);
        rcsbuf_load(rb);
    } else if ((size_t)st.st_size <= SMALL_FILE) {
        size_t size = (size_t)st.st_size;
        // The block already read stays; only the rest is read.
        if (hadholding == 4) {
            grow_shared_area(size);
            memcpy(rcsbuf_buffer, had, hadlen);
            free(had);
        } else {
            grow_shared_area(size);     // may move the area: nothing points into it now
        }
        size_t from = rb->dirty_end ? 0 : hadlen;
        if (size > from)
            read_exactly(fd, rcsbuf_buffer + from, size - from, (off_t)from, rb->filename);
        rb->base = rcsbuf_buffer;
        rb->size = size;
        rb->holding = 3;
        rb->dirty_end = 0;
        rb->ptrend = rb->base + rb->size;
        note_open_reader(rb);
    } else {
        if (hadholding == 4)
            free(had);
        rcsbuf_load(rb, &st);
    }
    rb->ptr = rb->base + (at < rb->size ? at : rb->size);
}

static void release_bytes(char *base, size_t size, int holding)
{
    if (holding == 1)
        munmap(base, size);
    else if (holding == 2 || holding == 4)
        free(base);
}

static void rcsbuf_unload(struct rcsbuffer *rb)
{
    release_bytes(rb->base, rb->size, rb->holding);
    rb->base = rb->ptr = rb->ptrend = empty_file;
    rb->size = 0;
    rb->holding = 0;
    rb->dirty_end = 0;
    rb->partial = 0;
    open_reader_holding = 0;
}

// The public readers terminate keys and values in place; this records how
// far, so that moving backwards knows what to restore.
static inline void note_written(struct rcsbuffer *rb)
{
    size_t off = (size_t)(rb->ptr - rb->base);
    if (off > rb->dirty_end)
        rb->dirty_end = off;
}

// Gives the bytes from pos on their file contents again.
static void restore_bytes(struct rcsbuffer *rb, size_t pos)
{
    if (rb->dirty_end <= pos)
        return;
    if (rb->holding == 3 && !rb->partial) {
        read_exactly(fileno(rb->fp), rb->base + pos, rb->dirty_end - pos, (off_t)pos,
                     rb->filename);
        rb->dirty_end = pos;
        return;
    }
    if (rb->holding == 1) {
        // Dropping the private copies of the written pages brings back the
        // file's own bytes.
        size_t page = (size_t)sysconf(_SC_PAGESIZE);
        size_t from = pos / page * page;
        if (madvise(rb->base + from, rb->dirty_end - from, MADV_DONTNEED) == 0) {
            rb->dirty_end = pos;
            return;
        }
    }
    rcsbuf_unload(rb);
    rcsbuf_load(rb);
}

static void rcsbuf_start(struct rcsbuffer *rcsbuf, FILE *fp, const char *filename)
{
    if (rcsbuf_inuse)
        error(1, 0, "rcsbuf_open: internal error");
    rcsbuf_inuse = 1;
    rcsbuf->fp = fp;
    rcsbuf->filename = filename;
    rcsbuf->pos = 0;
    rcsbuf->vlen = 0;
    rcsbuf->at_string = 0;
    rcsbuf->embedded_at = 0;
    rcsbuf->partial = 0;
    rcsbuf->have_stat = 0;
    open_reader_fp = fp;
}

void rcsbuf_open(struct rcsbuffer *rcsbuf, FILE *fp, const char *filename, unsigned long pos)
{
    rcsbuf_start(rcsbuf, fp, filename);
    rcsbuf_load(rcsbuf);
    rcsbuf->ptr = rcsbuf->base + (pos < rcsbuf->size ? pos : rcsbuf->size);
}

void rcsbuf_close(struct rcsbuffer *rcsbuf)
{
    if (!rcsbuf_inuse)
        error(1, 0, "rcsbuf_close: internal error");
    rcsbuf_unload(rcsbuf);
    rcsbuf_inuse = 0;
    open_reader_fp = nullptr;
}

void rcs_reader_reset(void)
{
    if (cached_rcs != nullptr && rcsbuf_inuse) {
        rcsbuf_cache_close();
        return;
    }
    cached_rcs = nullptr;
    if (rcsbuf_inuse) {
        release_bytes(open_reader_base, open_reader_size, open_reader_holding);
        if (open_reader_fp)
            fclose(open_reader_fp);
    }
    open_reader_holding = 0;
    open_reader_fp = nullptr;
    rcsbuf_inuse = 0;
}

long rcsbuf_ftell(struct rcsbuffer *rcsbuf)
{
    return (long)(rcsbuf->ptr - rcsbuf->base);
}

void rcsbuf_get_buffered(struct rcsbuffer *rcsbuf, char **datap, size_t *lenp)
{
    rcsbuf_complete(rcsbuf);
    *datap = rcsbuf->ptr;
    *lenp = (size_t)(rcsbuf->ptrend - rcsbuf->ptr);
    rcsbuf->ptr = rcsbuf->ptrend;
}

// Moves an open reader to `pos`. The stream's own offset is never used, so
// only the bytes in memory move.
static void rcsbuf_seek(struct rcsbuffer *rb, long pos)
{
    if (pos < 0)
        error(1, EINVAL, "cannot fseek RCS file %s", rb->filename);
    if ((size_t)pos >= rb->size)
        rcsbuf_complete(rb);
    size_t at = (size_t)pos < rb->size ? (size_t)pos : rb->size;
    if (pos < rcsbuf_ftell(rb))
        restore_bytes(rb, at);
    rb->ptr = rb->base + at;
}

// ---- phrases ----

// Returns the closing "@" of the string whose contents start at s.
// On a reader holding only the file's first block, null where that block
// ends before the string does.
static char *string_end(const struct rcsbuffer *rb, char *s, int *embedded)
{
    char *end = rb->ptrend;
    for (;;) {
        char *q = static_cast<char *>(memchr(s, '@', (size_t)(end - s)));
        if (q == nullptr || (q + 1 == end && rb->partial)) {
            if (rb->partial)
                return nullptr;
            error(1, 0, "EOF while looking for end of string in RCS file %s", rb->filename);
        }
        if (q + 1 < end && q[1] == '@') {
            ++*embedded;
            s = q + 2;
            continue;
        }
        return q;
    }
}

// The first ";" or "@" in [p, end), or end: eight bytes at a time, since
// values are scanned byte by byte otherwise and a long history has many.
static char *find_valstop(char *p, char *end)
{
    const uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    const uint64_t semis = ones * (unsigned char)';', ats = ones * (unsigned char)'@';
    while (end - p >= 8) {
        uint64_t v;
        memcpy(&v, p, 8);
        uint64_t a = v ^ semis, b = v ^ ats;
        if ((((a - ones) & ~a) | ((b - ones) & ~b)) & highs)
            break;
        p += 8;
    }
    while (p < end && !is_class(*p, C_VALSTOP))
        ++p;
    return p;
}

static char *skip_ws(char *p, const char *end)
{
    while (p < end && is_class(*p, C_WS))
        ++p;
    return p;
}

static bool span_is(const char *b, const char *e, const char *word)
{
    size_t n = strlen(word);
    return (size_t)(e - b) == n && memcmp(b, word, n) == 0;
}

// One phrase located without touching its bytes.
struct phrase {
    char *key, *keyend;
    char *ckeyend;              // the key as a C string ends here (a NUL inside it)
    char *val, *valend;         // val null: no value
    bool str;                   // the value is exactly one @-string
    bool compound;              // strings mixed with other text
    int embedded_at;
    char *after;
};

// 1 with the phrase at the read point, 0 at the end of the file; -1 only on
// a reader holding the first block, where the phrase may run past it.
static int scan_phrase(const struct rcsbuffer *rb, struct phrase *ph)
{
    char *end = rb->ptrend;
    char *p = skip_ws(rb->ptr, end);
    ph->val = ph->valend = nullptr;
    ph->str = ph->compound = false;
    ph->embedded_at = 0;
    if (p == end) {
        ph->after = p;
        return rb->partial ? -1 : 0;
    }
    ph->key = p;
    char *nul = nullptr;
    for (;;) {
        while (p < end && !is_class(*p, C_KEYEND | C_NUL))
            ++p;
        if (p == end || *p != '\0')
            break;
        if (nul == nullptr)
            nul = p;
        ++p;
    }
    if (p == end) {
        if (rb->partial)
            return -1;
        error(1, 0, "EOF in key in RCS file %s", rb->filename);
    }
    ph->keyend = p;
    ph->ckeyend = nul ? nul : p;
    if (*p == ';') {
        ph->after = p + 1;
        return 1;
    }
    p = skip_ws(p, end);
    if (p == end) {
        if (rb->partial)
            return -1;
        error(1, 0, "EOF while looking for value in RCS file %s", rb->filename);
    }
    if (*p == ';') {
        ph->after = p + 1;
        return 1;
    }
    size_t keylen = (size_t)(ph->keyend - ph->key);
    bool textkey = (keylen == 4 && (memcmp(ph->key, "desc", 4) == 0 || memcmp(ph->key, "text", 4) == 0))
                   || (keylen == 3 && memcmp(ph->key, "log", 3) == 0);
    if (*p == '@') {
        char *s = p + 1;
        char *q = string_end(rb, s, &ph->embedded_at);
        if (q == nullptr)
            return -1;
        char *r = skip_ws(q + 1, end);
        if (r == end && rb->partial)
            return -1;
        if (textkey || (r < end && *r == ';')) {
            ph->str = true;
            ph->val = s;
            ph->valend = q;
            ph->after = textkey ? q + 1 : r + 1;
            return 1;
        }
        ph->compound = true;
        ph->val = s;
        p = q + 1;
    } else {
        ph->val = p;
    }
    for (;;) {
        p = find_valstop(p, end);
        if (p == end) {
            if (rb->partial)
                return -1;
            error(1, 0, "EOF in value in RCS file %s", rb->filename);
        }
        if (*p == ';')
            break;
        ph->compound = true;
        char *q = string_end(rb, p + 1, &ph->embedded_at);
        if (q == nullptr)
            return -1;
        p = q + 1;
    }
    ph->after = p + 1;
    while (p > ph->val && is_class(p[-1], C_WS))
        --p;
    ph->valend = p;
    if (textkey) {
        ph->val = ph->valend = nullptr;     // a text field must be a string
    } else if (ph->val == ph->valend) {
        ph->val = ph->valend = nullptr;
    }
    return 1;
}

int rcsbuf_getkey(struct rcsbuffer *rcsbuf, char **keyp, char **valp)
{
    rcsbuf_complete(rcsbuf);
    struct phrase ph;
    rcsbuf->vlen = 0;
    rcsbuf->at_string = 0;
    rcsbuf->embedded_at = 0;
    if (!scan_phrase(rcsbuf, &ph)) {
        rcsbuf->ptr = ph.after;
        return 0;
    }
    *ph.keyend = '\0';
    *keyp = ph.key;
    *valp = nullptr;
    rcsbuf->ptr = ph.after;
    note_written(rcsbuf);
    if (ph.val == nullptr)
        return 1;
    if (ph.compound) {
        // The string delimiters inside the value become blanks; the first
        // value byte is inside a string when the value opened with one.
        bool in_string = ph.val > ph.key && ph.val[-1] == '@';
        for (char *p = ph.val; p < ph.valend; ++p) {
            if (*p != '@')
                continue;
            if (in_string && p + 1 < ph.valend && p[1] == '@') {
                ++p;
                continue;
            }
            *p = ' ';
            in_string = !in_string;
        }
        if (ph.val[-1] == '@')
            ph.val[-1] = ' ';
    }
    if (ph.str && ph.val == ph.valend) {
        return 1;                           // "@@": the empty string is no value
    }
    *ph.valend = '\0';
    rcsbuf->vlen = (size_t)(ph.valend - ph.val);
    rcsbuf->at_string = ph.str || ph.compound;
    rcsbuf->embedded_at = ph.embedded_at;
    *valp = ph.val;
    return 1;
}

int rcsbuf_getstring(struct rcsbuffer *rcsbuf, char **strp)
{
    rcsbuf_complete(rcsbuf);
    char *p = skip_ws(rcsbuf->ptr, rcsbuf->ptrend);
    if (p == rcsbuf->ptrend)
        error(1, 0, "EOF while looking for value in RCS file %s", rcsbuf->filename);
    if (*p != '@')
        error(1, 0, "expected @-string at '\\x%x' in %s", (unsigned)(unsigned char)*p,
              rcsbuf->filename);
    rcsbuf->embedded_at = 0;
    char *q = string_end(rcsbuf, p + 1, &rcsbuf->embedded_at);
    *q = '\0';
    rcsbuf->vlen = (size_t)(q - (p + 1));
    rcsbuf->at_string = 1;
    rcsbuf->ptr = q + 1;
    note_written(rcsbuf);
    *strp = p + 1;
    return 1;
}

// A revision number at the read point, not terminated; 0 at the end of the
// file. The messages are rcsbuf_getrevnum's.
static int next_revnum(struct rcsbuffer *rb, const char **nump, size_t *lenp)
{
    rcsbuf_complete(rb);
    char *end = rb->ptrend;
    char *p = skip_ws(rb->ptr, end);
    if (p == end) {
        rb->ptr = p;
        return 0;
    }
    char *start = p;
    while (p < end && ((*p >= '0' && *p <= '9') || *p == '.'))
        ++p;
    if (p == end)
        error(1, 0, "unexpected EOF reading revision number in RCS file %s", rb->filename);
    if (!my_whitespace((unsigned char)*p))
        error(1, 0, "unexpected '\\x%x' reading revision number in RCS file %s",
              (unsigned)(unsigned char)*p, rb->filename);
    rb->ptr = p + 1;
    *nump = start;
    *lenp = (size_t)(p - start);
    return 1;
}

int rcsbuf_getrevnum(struct rcsbuffer *rcsbuf, char **revp)
{
    const char *num;
    size_t len;
    if (!next_revnum(rcsbuf, &num, &len))
        return 0;
    char *start = const_cast<char *>(num);
    start[len] = '\0';                  // the white space after it
    note_written(rcsbuf);
    *revp = start;
    return 1;
}

// One word of a newphrase.
enum word_kind { WORD_END, WORD_PLAIN, WORD_STRING, WORD_COLON };

static word_kind rcsbuf_getword(struct rcsbuffer *rb, std::string *word)
{
    rcsbuf_complete(rb);
    char *end = rb->ptrend;
    char *p = skip_ws(rb->ptr, end);
    if (p == end)
        error(1, 0, "unexpected end of file reading %s", rb->filename);
    word->clear();
    if (*p == ';') {
        rb->ptr = p + 1;
        return WORD_END;
    }
    if (*p == ':') {
        rb->ptr = p + 1;
        word->push_back(':');
        return WORD_COLON;
    }
    if (*p == '@') {
        int emb = 0;
        char *q = string_end(rb, p + 1, &emb);
        for (char *s = p + 1; s < q; ++s) {
            word->push_back(*s);
            if (*s == '@')
                ++s;
        }
        rb->ptr = q + 1;
        return WORD_STRING;
    }
    if (*p == '$' || *p == ',' || *p == '.')
        error(1, 0, "illegal special character in RCS field in %s", rb->filename);
    char *s = p;
    while (p < end && isprint((unsigned char)*p) && !my_whitespace((unsigned char)*p)
           && !strchr("$,:;@", *p))
        ++p;
    if (p == end)
        error(1, 0, "unexpected end of file reading %s", rb->filename);
    if (*p != ';' && !my_whitespace((unsigned char)*p))
        error(1, 0, "illegal special character in RCS field in %s", rb->filename);
    word->assign(s, (size_t)(p - s));
    rb->ptr = p;
    return WORD_PLAIN;
}

static size_t unescape_at(char *s, size_t len)
{
    char *w = s;
    for (size_t i = 0; i < len; ++i) {
        *w++ = s[i];
        if (s[i] == '@' && i + 1 < len && s[i + 1] == '@')
            ++i;
    }
    return (size_t)(w - s);
}

static size_t polish_ws(char *s, size_t len)
{
    char *w = s;
    for (size_t i = 0; i < len;) {
        if (my_whitespace((unsigned char)s[i])) {
            while (i < len && my_whitespace((unsigned char)s[i]))
                ++i;
            *w++ = ' ';
        } else {
            *w++ = s[i++];
        }
    }
    return (size_t)(w - s);
}

void rcsbuf_valpolish(struct rcsbuffer *rcsbuf, char *val, int polish, size_t *lenp)
{
    if (val == nullptr) {
        if (lenp)
            *lenp = 0;
        return;
    }
    size_t len = rcsbuf->vlen;
    if (rcsbuf->at_string) {
        if (rcsbuf->embedded_at)
            len = unescape_at(val, len);
    } else if (polish) {
        len = polish_ws(val, len);
    }
    val[len] = '\0';
    size_t off = (size_t)(val + rcsbuf->vlen + 1 - rcsbuf->base);
    if (off > rcsbuf->dirty_end)
        rcsbuf->dirty_end = off < rcsbuf->size ? off : rcsbuf->size;
    if (lenp)
        *lenp = len;
}

char *rcsbuf_valcopy(struct rcsbuffer *rcsbuf, char *val, int polish, size_t *lenp)
{
    if (val == nullptr) {
        if (lenp)
            *lenp = 0;
        return nullptr;
    }
    char *r = static_cast<char *>(xmalloc(rcsbuf->vlen + 1));
    memcpy(r, val, rcsbuf->vlen);
    r[rcsbuf->vlen] = '\0';
    size_t len = rcsbuf->vlen;
    if (rcsbuf->at_string) {
        if (rcsbuf->embedded_at)
            len = unescape_at(r, len);
    } else if (polish) {
        len = polish_ws(r, len);
    }
    r[len] = '\0';
    if (lenp)
        *lenp = len;
    return r;
}

// ---- phrases read without writing ----
//
// The passes over the header and the revision tree, and the reading of
// delta texts, leave the file's bytes as they are, so that a later pass
// starts again from any point without restoring anything. Their values come
// out exactly as rcsbuf_getkey followed by rcsbuf_valcopy would give them.

static bool phrase_has_value(const struct phrase *ph)
{
    return ph->val != nullptr && !(ph->str && ph->val == ph->valend);
}

// Keys compare as C strings, as they do once terminated in place.
static bool phrase_key_is(const struct phrase *ph, const char *word)
{
    return span_is(ph->key, ph->ckeyend, word);
}

// A key made only of digits and dots (the empty key too).
static bool phrase_key_is_revnum(const struct phrase *ph)
{
    for (const char *p = ph->key; p < ph->ckeyend; ++p)
        if (!(*p >= '0' && *p <= '9') && *p != '.')
            return false;
    return true;
}

static bool phrase_starts_with_date(const struct phrase *ph)
{
    return phrase_has_value(ph) && ph->valend - ph->val >= 4 && memcmp(ph->val, RCSDATE, 4) == 0;
}

static std::string phrase_key(const struct phrase *ph)
{
    return std::string(ph->key, (size_t)(ph->ckeyend - ph->key));
}

// The value as a new string (null when there is none).
static char *phrase_valcopy(const struct phrase *ph, int polish, size_t *lenp)
{
    if (!phrase_has_value(ph)) {
        if (lenp)
            *lenp = 0;
        return nullptr;
    }
    size_t len = (size_t)(ph->valend - ph->val);
    char *r = static_cast<char *>(xmalloc(len + 1));
    memcpy(r, ph->val, len);
    if (ph->compound) {
        // As rcsbuf_getkey does in place: string delimiters become blanks.
        bool in_string = ph->val[-1] == '@';
        for (size_t i = 0; i < len; ++i) {
            if (r[i] != '@')
                continue;
            if (in_string && i + 1 < len && r[i + 1] == '@') {
                ++i;
                continue;
            }
            r[i] = ' ';
            in_string = !in_string;
        }
    }
    if (ph->str || ph->compound) {
        if (ph->embedded_at)
            len = unescape_at(r, len);
    } else if (polish) {
        len = polish_ws(r, len);
    }
    r[len] = '\0';
    if (lenp)
        *lenp = len;
    return r;
}

// Reads the next phrase into *ph and moves past it; 0 at the end of the file.
// A phrase that runs past the first block brings in the rest of the file.
static int next_phrase(struct rcsbuffer *rb, struct phrase *ph)
{
    int r = scan_phrase(rb, ph);
    if (r < 0) {
        rcsbuf_complete(rb);
        r = scan_phrase(rb, ph);
    }
    rb->ptr = ph->after;
    return r;
}

// The same, but -1 (nothing moved) where the first block ends too soon.
static int next_phrase_in_block(struct rcsbuffer *rb, struct phrase *ph)
{
    int r = scan_phrase(rb, ph);
    if (r >= 0)
        rb->ptr = ph->after;
    return r;
}

// An @-string right after the key of *ph (as rcsbuf_getstring reads it),
// which becomes the phrase's value.
static void phrase_take_string(struct rcsbuffer *rb, struct phrase *ph)
{
    char *p = skip_ws(ph->keyend, rb->ptrend);
    if (rb->partial && (p == rb->ptrend || (*p == '@' && !string_end(rb, p + 1, &ph->embedded_at)))) {
        size_t off = (size_t)(p - rb->base);
        rcsbuf_complete(rb);
        p = skip_ws(rb->base + off, rb->ptrend);
    }
    if (p == rb->ptrend)
        error(1, 0, "EOF while looking for value in RCS file %s", rb->filename);
    if (*p != '@')
        error(1, 0, "expected @-string at '\\x%x' in %s", (unsigned)(unsigned char)*p,
              rb->filename);
    ph->embedded_at = 0;
    char *q = string_end(rb, p + 1, &ph->embedded_at);
    ph->val = p + 1;
    ph->valend = q;
    ph->str = true;
    ph->compound = false;
    ph->after = q + 1;
    rb->ptr = q + 1;
}


// ---- the cache ----

void rcsbuf_cache(RCSNode *rcs, struct rcsbuffer *rcsbuf)
{
    if (cached_rcs != nullptr)
        rcsbuf_cache_close();
    cached_rcs = rcs;
    ++rcs->refcount;
    cached_rcsbuf = *rcsbuf;
    // Whoever opened the reader, its later diagnostics (the lazy passes) name
    // the file through a string the cached node keeps alive.
    cached_rcsbuf.filename = rcs->path;
}

void rcsbuf_cache_close(void)
{
    if (cached_rcs == nullptr)
        return;
    FILE *fp = cached_rcsbuf.fp;
    rcsbuf_close(&cached_rcsbuf);
    if (fclose(fp) != 0)
        error(0, errno, "cannot close %s", cached_rcsbuf.filename);
    freercsnode(&cached_rcs);
    cached_rcs = nullptr;
}

// With keep_block, a reader holding only the first block is handed out as
// it is (the second pass decides itself whether the block is enough).
static void cache_open_i(RCSNode *rcs, long pos, FILE **pfp, struct rcsbuffer *prcsbuf,
                         bool keep_block)
{
    if (cached_rcs == rcs) {
        if (!keep_block)
            rcsbuf_complete(&cached_rcsbuf);
        if (rcsbuf_ftell(&cached_rcsbuf) != pos)
            rcsbuf_seek(&cached_rcsbuf, pos);
        *pfp = cached_rcsbuf.fp;
        *prcsbuf = cached_rcsbuf;
        cached_rcs = nullptr;
        --rcs->refcount;                    // the caller still holds one
        return;
    }
    rcsbuf_cache_close();
    FILE *fp = fopen(rcs->path, "rb");
    if (fp == nullptr)
        error(1, 0, "unable to reopen `%s'", rcs->path);
    if (pos < 0)
        error(1, EINVAL, "cannot fseek RCS file %s", rcs->path);
    *pfp = fp;
    rcsbuf_open(prcsbuf, fp, rcs->path, (unsigned long)pos);
}

void rcsbuf_cache_open(RCSNode *rcs, long pos, FILE **pfp, struct rcsbuffer *prcsbuf)
{
    cache_open_i(rcs, pos, pfp, prcsbuf, false);
}

// ---- freeing ----

static void free_rcsvers_contents(RCSVers *v)
{
    if (!v->strings_inline) {
        free(v->version);
        free(v->date);
        free(v->author);
        free(v->state);
    }
    free(v->next);
    if (v->text)
        freedeltatext(v->text);
    dellist(&v->branches);
    dellist(&v->other);
    dellist(&v->other_delta);
    dellist(&v->hardlinks);
    free(v);
}

// A parsed record's node has the record's own number as its key, so the
// key goes with the record.
static void rcsvers_delproc(Node *p)
{
    RCSVers *v = static_cast<RCSVers *>(p->data);
    if (v != nullptr && v->strings_inline && p->key == v->version)
        p->key = nullptr;
    free_rcsvers_contents(v);
    p->data = nullptr;
}

void freedeltatext(Deltatext *d)
{
    if (d == nullptr)
        return;
    free(d->version);
    free(d->log);
    free(d->text);
    dellist(&d->other);
    free(d);
}

void freercsnode(RCSNode **rnodep)
{
    RCSNode *r = *rnodep;
    *rnodep = nullptr;
    if (r == nullptr || --r->refcount > 0)
        return;
    free(r->path);
    free(r->head);
    free(r->branch);
    free(r->symbols_data);
    free(r->expand);
    dellist(&r->symbols);
    dellist(&r->versions);
    free(r->access);
    free(r->locks_data);
    dellist(&r->locks);
    free(r->comment);
    free(r->desc);
    dellist(&r->other);
    free(r);
}

// ---- first pass ----

// The first pass proper: 1 done, 0 not a revision file, -1 the first
// block ended before the pass did.
static int first_pass(struct rcsbuffer *rb, RCSNode *rdata)
{
    struct phrase ph;
    int r = next_phrase_in_block(rb, &ph);
    if (r <= 0)
        return r;
    if (phrase_key_is(&ph, RCSDESC))
        return 0;
    if (phrase_key_is(&ph, RCSHEAD))
        rdata->head = phrase_valcopy(&ph, 0, nullptr);
    if ((r = next_phrase_in_block(rb, &ph)) <= 0)
        return r;
    if (phrase_key_is(&ph, RCSDESC))
        return 0;
    if (phrase_key_is(&ph, RCSBRANCH)) {
        rdata->branch = phrase_valcopy(&ph, 0, nullptr);
        if (rdata->branch && (numdots(rdata->branch) & 1) != 0) {
            char *cp = strrchr(rdata->branch, '.');
            *cp = '\0';                         // a revision: keep its branch
        }
    }
    for (;;) {
        if (phrase_key_is(&ph, RCSEXPAND)) {
            rdata->expand = phrase_valcopy(&ph, 0, nullptr);
            return 1;
        }
        if (phrase_key_is_revnum(&ph) || phrase_key_is(&ph, RCSDESC))
            return 1;
        r = next_phrase_in_block(rb, &ph);
        if (r <= 0)
            return r < 0 ? -1 : 1;          // the end of the file also ends it
    }
}

// Reads the first pass of the file open as fp; `block` (malloc'd, len
// bytes, taken over) is its first block when it was read ahead, else null.
static RCSNode *RCS_parsercsfile_i(FILE *fp, const char *rcsfile, char *block = nullptr,
                                   size_t blocklen = 0)
{
    RCSNode *rdata = static_cast<RCSNode *>(xmalloc(sizeof(RCSNode)));
    memset(rdata, 0, sizeof *rdata);
    rdata->refcount = 1;
    rdata->path = xstrdup(rcsfile);
    auto guard = on_unwind([&] { freercsnode(&rdata); });

    struct rcsbuffer rcsbuf;
    // The reader outlives this call in the cache: it names the file by the
    // node's own copy, never by the caller's string.
    rcsbuf_start(&rcsbuf, fp, rdata->path);
    if (block && blocklen == 0) {
        free(block);
        block = nullptr;
    }
    if (block) {
        rcsbuf.base = block;
        rcsbuf.size = blocklen;
        rcsbuf.holding = 4;
        rcsbuf.dirty_end = 0;
        rcsbuf.partial = blocklen == RCS_FIRST_BLOCK;
        rcsbuf.ptr = rcsbuf.base;
        rcsbuf.ptrend = rcsbuf.base + rcsbuf.size;
        note_open_reader(&rcsbuf);
    } else {
        rcsbuf_load_prefix(&rcsbuf);
    }
    int r = first_pass(&rcsbuf, rdata);
    if (r < 0) {
        free(rdata->head);
        free(rdata->branch);
        free(rdata->expand);
        rdata->head = rdata->branch = rdata->expand = nullptr;
        rcsbuf_complete(&rcsbuf);
        rcsbuf.ptr = rcsbuf.base;
        r = first_pass(&rcsbuf, rdata);
    }
    if (r == 0) {
        error(0, 0, "`%s' does not appear to be a valid rcs file", rcsfile);
        rcsbuf_close(&rcsbuf);
        guard.armed = false;
        freercsnode(&rdata);
        fclose(fp);
        return nullptr;
    }
    rdata->flags |= RCS_HEADER_ONLY;
    rcsbuf_cache(rdata, &rcsbuf);           // the cache takes a second reference
    guard.armed = false;
    return rdata;
}

// RCS_parse from what the walk's read-ahead found for the file.
static RCSNode *parse_read_ahead(const char *file, const char *repos, struct readahead_rcs *ra)
{
    std::string rcsfile = std::string(repos) + "/" + file + RCSEXT;
    if (!ra->fp && ra->err != ENOENT) {
        free(ra->block);
        error(0, ra->err, "cannot open %s", rcsfile.c_str());
        return nullptr;
    }
    std::string attic = std::string(repos) + "/" TRKATTIC "/" + file + RCSEXT;
    if (!ra->fp) {
        free(ra->block);
        if (ra->attic_err != ENOENT)
            error(0, ra->attic_err, "cannot open %s", attic.c_str());
        return nullptr;
    }
    RCSNode *r = RCS_parsercsfile_i(ra->fp, ra->in_attic ? attic.c_str() : rcsfile.c_str(),
                                    ra->block, ra->len);
    if (r != nullptr && ra->in_attic)
        r->flags |= RCS_IN_ATTIC;
    return r;
}

RCSNode *RCS_parse(const char *file, const char *repos)
{
    rcsbuf_cache_close();
    struct readahead_rcs ra;
    if (readahead_take_rcs(repos, file, &ra))
        return parse_read_ahead(file, repos, &ra);
    std::string rcsfile = std::string(repos) + "/" + file + RCSEXT;
    FILE *fp = fopen(rcsfile.c_str(), "rb");
    if (fp != nullptr)
        return RCS_parsercsfile_i(fp, rcsfile.c_str());
    if (errno != ENOENT) {
        error(0, errno, "cannot open %s", rcsfile.c_str());
        return nullptr;
    }
    std::string attic = std::string(repos) + "/" TRKATTIC "/" + file + RCSEXT;
    fp = fopen(attic.c_str(), "rb");
    if (fp != nullptr) {
        RCSNode *r = RCS_parsercsfile_i(fp, attic.c_str());
        if (r != nullptr)
            r->flags |= RCS_IN_ATTIC;
        return r;
    }
    if (errno != ENOENT)
        error(0, errno, "cannot open %s", attic.c_str());
    return nullptr;
}

RCSNode *RCS_parsercsfile(const char *rcsfile)
{
    rcsbuf_cache_close();
    FILE *fp = fopen(rcsfile, "rb");
    if (fp == nullptr) {
        error(0, errno, "Couldn't open rcs file `%s'", rcsfile);
        return nullptr;
    }
    return RCS_parsercsfile_i(fp, rcsfile);
}

// ---- second pass ----

static Node *new_field(const char *key, char *data)
{
    Node *kv = getnode();
    kv->type = RCSFIELD;
    kv->key = xstrdup(key);
    kv->data = data;
    return kv;
}

static Node *new_field(const std::string &key, char *data)
{
    return new_field(key.c_str(), data);
}

// The value of *ph into *out, as phrase_valcopy gives it; false (and *out
// untouched) when there is none. Plain values are taken as they are.
static bool phrase_value(const struct phrase *ph, int polish, std::string *out)
{
    if (!phrase_has_value(ph))
        return false;
    if (!ph->compound && (ph->str ? ph->embedded_at == 0 : !polish)) {
        out->assign(ph->val, (size_t)(ph->valend - ph->val));
        return true;
    }
    size_t n;
    char *c = phrase_valcopy(ph, polish, &n);
    out->assign(c, n);
    free(c);
    return true;
}

// The usual date phrase: one run of white space after the word, none
// later; *p is where the date starts in the reader's bytes.
static bool plain_date(const struct phrase *ph, const char **p)
{
    if (ph->str || ph->compound)
        return false;
    const char *s = ph->val + strlen(RCSDATE), *end = ph->valend;
    while (s < end && is_class(*s, C_WS))
        ++s;
    const char *q = s;
    while (q < end && !is_class(*q, C_WS))
        ++q;
    *p = s;
    return q == end;
}

// The date of a delta node's first phrase: the value polished, without
// the word "date" and the white space after it.
static void delta_date(const struct phrase *ph, std::string *out)
{
    const char *p;
    if (plain_date(ph, &p)) {
        out->assign(p, (size_t)(ph->valend - p));
        return;
    }
    if (!phrase_value(ph, 1, out))
        out->clear();
    size_t skip = strlen(RCSDATE);
    size_t n = out->size();
    while (skip < n && my_whitespace((unsigned char)(*out)[skip]))
        ++skip;
    if (skip > n)
        skip = n;
    memmove(out->data(), out->data() + skip, n - skip);
    out->resize(n - skip);
}

// One value of a delta node: in the reader's bytes, by offset (which stays
// right when the rest of the file is read in), or in `own` when it needed
// cleaning first.
struct node_value {
    size_t off = 0, len = 0;
    bool owned = false;
    std::string own;

    const char *data(const struct rcsbuffer *rb) const { return owned ? own.data() : rb->base + off; }
    // The length as a C string: a value with a NUL inside reads as its first part.
    size_t cstr_len(const struct rcsbuffer *rb) const
    {
        const char *p = data(rb);
        size_t i = 0;
        while (i < len && p[i] != '\0')
            ++i;
        return i;
    }
    void in_place(const struct rcsbuffer *rb, const char *b, const char *e)
    {
        owned = false;
        off = (size_t)(b - rb->base);
        len = (size_t)(e - b);
    }
    void take(const std::string &s)
    {
        owned = true;
        own = s;
        len = s.size();
    }
};

// The value of *ph as phrase_value gives it; false when there is none.
static bool node_value_of(const struct rcsbuffer *rb, const struct phrase *ph, node_value *v)
{
    if (!phrase_has_value(ph))
        return false;
    if (!ph->compound && (!ph->str || ph->embedded_at == 0)) {
        v->in_place(rb, ph->val, ph->valend);
        return true;
    }
    static std::string tmp;
    phrase_value(ph, 0, &tmp);
    v->take(tmp);
    return true;
}

// The date of the delta node's first phrase, as delta_date gives it.
static void node_date(const struct rcsbuffer *rb, const struct phrase *ph, node_value *v)
{
    const char *p;
    if (plain_date(ph, &p)) {
        v->in_place(rb, p, ph->valend);
        return;
    }
    static std::string tmp;
    delta_date(ph, &tmp);
    v->take(tmp);
}

// Copies n bytes and a NUL to the record's block at *at, which then moves
// on by room; returns the copy.
static char *put_inline(char **at, const char *s, size_t n, size_t room)
{
    char *r = *at;
    memcpy(r, s, n);
    r[n] = '\0';
    *at += room;
    return r;
}

// The rest of a delta node in its usual form, located without touching
// anything: "author", "state", "branches" and "next", each with plain words
// (no strings, no NUL, one word except for branches) and ended by ";".
struct plain_tail {
    const char *author, *author_end, *state, *state_end, *next, *next_end;
    std::vector<std::pair<const char *, const char *>> branches;
    const char *end;            // after the ";" of next
};

static inline bool word_byte(char c)
{
    return !is_class(c, C_WS | C_VALSTOP | C_NUL);
}

// After white space, `key` and white space or ";": the point after the key.
static const char *expect_key(const char *p, const char *end, const char *key, size_t n)
{
    p = skip_ws(const_cast<char *>(p), end);
    if ((size_t)(end - p) <= n)
        return nullptr;
    for (size_t i = 0; i < n; ++i)
        if (p[i] != key[i])
            return nullptr;
    return is_class(p[n], C_KEYEND) ? p + n : nullptr;
}

// Words up to the ";" that ends the phrase: at most `max` of them (0: any
// number), each into out; the point after the ";", or null when the phrase
// is not just plain words.
static const char *plain_words(const char *p, const char *end, size_t max,
                               std::vector<std::pair<const char *, const char *>> *out)
{
    for (size_t n = 0;;) {
        p = skip_ws(const_cast<char *>(p), end);
        if (p == end)
            return nullptr;
        if (*p == ';')
            return p + 1;
        const char *w = p;
        while (p < end && word_byte(*p))
            ++p;
        if (p == w || p == end || (max && ++n > max))
            return nullptr;
        out->emplace_back(w, p);
    }
}

int rcs_plain_nodes = 1;

static bool plain_node_tail(const struct rcsbuffer *rb, plain_tail *t)
{
    if (!rcs_plain_nodes)
        return false;
    const char *p = rb->ptr, *end = rb->ptrend;
    static std::vector<std::pair<const char *, const char *>> one;
    t->branches.clear();
    one.clear();
    if (!(p = expect_key(p, end, "author", 6)) || !(p = plain_words(p, end, 1, &one))
        || one.size() != 1)
        return false;
    t->author = one[0].first, t->author_end = one[0].second;
    one.clear();
    if (!(p = expect_key(p, end, "state", 5)) || !(p = plain_words(p, end, 1, &one))
        || one.size() != 1)
        return false;
    t->state = one[0].first, t->state_end = one[0].second;
    one.clear();
    if (!(p = expect_key(p, end, "branches", 8)) || !(p = plain_words(p, end, 0, &t->branches)))
        return false;
    if (!(p = expect_key(p, end, "next", 4)) || !(p = plain_words(p, end, 1, &one)))
        return false;
    t->next = one.empty() ? nullptr : one[0].first;
    t->next_end = one.empty() ? nullptr : one[0].second;
    t->end = p;
    return true;
}

// The record for a node whose version and date are known, as getdelta
// builds it: one allocation with the strings after the record.
static RCSVers *new_vers(const char *v, size_t vn, const char *d, size_t dn, const char *a,
                         size_t an, bool has_author, const char *st, size_t sn, bool has_state)
{
    size_t vlen = vn + 1, dlen = dn + 1, alen = has_author ? an + 1 : 0;
    size_t slen = sn + 1 < sizeof RCSDEAD ? sizeof RCSDEAD : sn + 1;
    RCSVers *vnode = static_cast<RCSVers *>(xmalloc(sizeof(RCSVers) + vlen + dlen + alen + slen));
    *vnode = RCSVers{};
    vnode->strings_inline = 1;
    char *at = reinterpret_cast<char *>(vnode + 1);
    vnode->version = put_inline(&at, v, vn, vlen);
    vnode->date = put_inline(&at, d, dn, dlen);
    if (has_author)
        vnode->author = put_inline(&at, a, an, alen);
    char *state_room = put_inline(&at, st, sn, slen);
    if (has_state)
        vnode->state = state_room;
    if (vnode->state && sn == 4 && memcmp(vnode->state, RCSDEAD, 4) == 0)
        vnode->dead = 1;
    return vnode;
}

static void add_branch(RCSVers *vnode, const char *b, size_t n)
{
    if (vnode->branches == nullptr)
        vnode->branches = getlist();
    Node *node = getnode();
    node->type = FILES;
    node->key = static_cast<char *>(xmalloc(n + 1));
    memcpy(node->key, b, n);
    node->key[n] = '\0';
    if (addnode(vnode->branches, node) != 0)
        freenode(node);
}

static RCSVers *newphrases(struct rcsbuffer *rcsbuf, const char *rcsfile, struct phrase *ph,
                           RCSVers *vnode);

// Reads one delta node, starting from the phrase in *ph; null (the phrase
// left in *ph) if it is not a revision number with a date. Otherwise *ph is
// the phrase that ended the node.
//
// A long history has thousands of nodes, so the record and its number,
// date, author and state are one allocation (strings_inline); the state
// has room for "dead", which a `dead` newphrase may write over it.
static RCSVers *getdelta(struct rcsbuffer *rcsbuf, const char *rcsfile, struct phrase *ph)
{
    if (!phrase_key_is_revnum(ph) || !phrase_starts_with_date(ph))
        return nullptr;
    static node_value version, date, author, state;
    version.in_place(rcsbuf, ph->key, ph->ckeyend);
    node_date(rcsbuf, ph, &date);

    static plain_tail tail;
    RCSVers *vnode;
    if (plain_node_tail(rcsbuf, &tail)) {
        // The usual node: read straight from the bytes.
        vnode = new_vers(version.data(rcsbuf), version.len, date.data(rcsbuf),
                         date.cstr_len(rcsbuf), tail.author, (size_t)(tail.author_end - tail.author),
                         true, tail.state, (size_t)(tail.state_end - tail.state), true);
        for (auto &b : tail.branches)
            add_branch(vnode, b.first, (size_t)(b.second - b.first));
        if (tail.next) {
            size_t n = (size_t)(tail.next_end - tail.next);
            vnode->next = static_cast<char *>(xmalloc(n + 1));
            memcpy(vnode->next, tail.next, n);
            vnode->next[n] = '\0';
        }
        rcsbuf->ptr = const_cast<char *>(tail.end);
        return newphrases(rcsbuf, rcsfile, ph, vnode);
    }

    if (!next_phrase(rcsbuf, ph))
        error(1, 0, "unexpected end of file reading %s", rcsfile);
    if (!phrase_key_is(ph, "author"))
        error(1, 0, "unable to parse %s; `author' not in the expected place", rcsfile);
    bool has_author = node_value_of(rcsbuf, ph, &author);

    if (!next_phrase(rcsbuf, ph))
        error(1, 0, "unexpected end of file reading %s", rcsfile);
    if (!phrase_key_is(ph, "state"))
        error(1, 0, "unable to parse %s; `state' not in the expected place", rcsfile);
    bool has_state = node_value_of(rcsbuf, ph, &state);
    if (!has_state)
        state.in_place(rcsbuf, rcsbuf->base, rcsbuf->base);

    vnode = new_vers(version.data(rcsbuf), version.len, date.data(rcsbuf), date.cstr_len(rcsbuf),
                     has_author ? author.data(rcsbuf) : nullptr,
                     has_author ? author.cstr_len(rcsbuf) : 0, has_author, state.data(rcsbuf),
                     state.cstr_len(rcsbuf), has_state);
    auto guard = on_unwind([&] { free_rcsvers_contents(vnode); });

    if (!next_phrase(rcsbuf, ph))
        error(1, 0, "unexpected end of file reading %s", rcsfile);
    if (phrase_key_is(ph, RCSDESC)) {
        error(0, 0, "warning: 'branches' keyword missing from %s", rcsfile);
        guard.armed = false;
        return vnode;
    }
    if (phrase_has_value(ph)) {
        char *b = phrase_valcopy(ph, 1, nullptr);
        vnode->branches = getlist();
        for (char *tok = strtok(b, " "); tok; tok = strtok(nullptr, " ")) {
            Node *n = getnode();
            n->type = FILES;
            n->key = xstrdup(tok);
            if (addnode(vnode->branches, n) != 0)
                freenode(n);
        }
        free(b);
    }

    if (!next_phrase(rcsbuf, ph))
        error(1, 0, "unexpected end of file reading %s", rcsfile);
    if (phrase_key_is(ph, RCSDESC)) {
        error(0, 0, "warning: 'next' keyword missing from %s", rcsfile);
        guard.armed = false;
        return vnode;
    }
    vnode->next = phrase_valcopy(ph, 0, nullptr);
    guard.armed = false;
    return newphrases(rcsbuf, rcsfile, ph, vnode);
}

// The newphrases of a delta node after its `next`, up to the next delta
// node or desc; returns the record, with the phrase that ended it in *ph.
static RCSVers *newphrases(struct rcsbuffer *rcsbuf, const char *rcsfile, struct phrase *ph,
                           RCSVers *vnode)
{
    auto guard = on_unwind([&] { free_rcsvers_contents(vnode); });
    // The state's room in the record, which a `dead` newphrase writes.
    char *state_room = vnode->state ? vnode->state
                                    : reinterpret_cast<char *>(vnode + 1) + strlen(vnode->version) + 1
                                          + strlen(vnode->date) + 1
                                          + (vnode->author ? strlen(vnode->author) + 1 : 0);
    for (;;) {
        int got = scan_phrase(rcsbuf, ph);
        if (got < 0) {
            rcsbuf_complete(rcsbuf);
            got = scan_phrase(rcsbuf, ph);
        }
        if (!got)
            error(1, 0, "unexpected end of file reading %s", rcsfile);
        if (span_is(ph->key, ph->keyend, RCSDESC)) {
            phrase_take_string(rcsbuf, ph);
            guard.armed = false;
            return vnode;
        }
        if (ph->keyend > ph->key && phrase_key_is_revnum(ph)) {
            // Possibly the next delta node: read it as a whole phrase.
            rcsbuf->ptr = ph->after;
            if (phrase_starts_with_date(ph)) {
                guard.armed = false;
                return vnode;
            }
            if (vnode->other_delta == nullptr)
                vnode->other_delta = getlist();
            std::string key = phrase_key(ph);
            Node *kv = new_field(key, phrase_valcopy(ph, 1, nullptr));
            if (addnode(vnode->other_delta, kv) != 0) {
                error(0, 0, "warning: duplicate key `%s' in RCS file `%s'", key.c_str(), rcsfile);
                freenode(kv);
            }
            continue;
        }
        std::string kw(ph->key, ph->keyend);
        bool ended = *ph->keyend == ';';
        rcsbuf->ptr = ended ? ph->keyend + 1 : ph->keyend;
        std::string joined, w;
        List *links = nullptr;
        if (kw == "hardlinks")
            links = getlist();
        while (!ended) {
            word_kind k = rcsbuf_getword(rcsbuf, &w);
            if (k == WORD_END)
                break;
            if (links) {
                Node *n = getnode();
                n->type = FILES;
                n->key = xstrdup(w.c_str());
                if (addnode(links, n) != 0)
                    freenode(n);
                continue;
            }
            if (!joined.empty())
                joined += ' ';
            joined += w;
        }
        if (links) {
            dellist(&vnode->hardlinks);
            vnode->hardlinks = links;
            continue;
        }
        if (kw == RCSDEAD) {
            vnode->dead = 1;
            vnode->state = state_room;      // room for it was kept
            strcpy(vnode->state, RCSDEAD);
            continue;
        }
        if (vnode->other_delta == nullptr)
            vnode->other_delta = getlist();
        Node *kv = new_field(kw.c_str(), joined.empty() ? nullptr : xstrdup(joined.c_str()));
        if (addnode(vnode->other_delta, kv) != 0) {
            error(0, 0, "warning: duplicate key `%s' in RCS file `%s'", kw.c_str(), rcsfile);
            freenode(kv);
        }
    }
}

// Whether the pass over the revision tree ends inside the first block: the
// phrases up to the description, with nothing but the usual keywords (the
// newphrases of delta nodes are read by other rules than phrases), and the
// whole description string. Reads nothing, changes nothing.
static bool block_holds_tree(struct rcsbuffer *rb)
{
    static const char *const usual[] = {RCSHEAD, RCSBRANCH, "access", RCSSYMBOLS, "locks",
                                        "strict", "comment", RCSEXPAND, "author", "state",
                                        "branches", "next"};
    char *save = rb->ptr;
    rb->ptr = rb->base;
    bool ok = false;
    struct phrase ph;
    while (next_phrase_in_block(rb, &ph) > 0) {
        if (span_is(ph.key, ph.keyend, RCSDESC)) {
            char *p = skip_ws(ph.keyend, rb->ptrend);
            ok = p < rb->ptrend && *p == '@' && string_end(rb, p + 1, &ph.embedded_at);
            break;
        }
        bool known = phrase_key_is_revnum(&ph) && ph.keyend > ph.key && phrase_starts_with_date(&ph);
        for (const char *k : usual)
            known = known || span_is(ph.key, ph.keyend, k);
        if (!known || ph.ckeyend != ph.keyend)
            break;
    }
    rb->ptr = save;
    return ok;
}

namespace {
// The revision numbers of one pass, as one bit per hash: a number whose bit
// is clear is certainly new; one whose bit is set goes to the list's own
// search. A bit per eight bytes of file keeps such searches rare (a delta
// node takes far more), in a few pages.
struct number_filter {
    std::vector<uint64_t> bits;

    explicit number_filter(size_t filesize)
    {
        size_t words = 64;
        while (words < filesize / 512)
            words *= 2;
        bits.resize(words);
    }
    // true if key's bit was clear (it is set now).
    bool surely_new(const char *key)
    {
        uint64_t h = 14695981039346656037ull;
        for (; *key; ++key)
            h = (h ^ (unsigned char)*key) * 1099511628211ull;
        h ^= h >> 29;
        size_t bit = (size_t)h & (bits.size() * 64 - 1);
        uint64_t mask = 1ull << (bit % 64);
        bool clear = (bits[bit / 64] & mask) == 0;
        bits[bit / 64] |= mask;
        return clear;
    }
};
} // namespace

void RCS_reparsercsfile(RCSNode *rdata, FILE **pfp, struct rcsbuffer *rcsbufp)
{
    const char *rcsfile = rdata->path;
    FILE *fp;
    struct rcsbuffer rcsbuf;
    struct phrase ph;
    cache_open_i(rdata, 0, &fp, &rcsbuf, pfp == nullptr);
    if (rcsbuf.partial && !block_holds_tree(&rcsbuf))
        rcsbuf_complete(&rcsbuf);
    if (rdata->versions == nullptr)
        rdata->versions = getlist();

    bool pending = false;
    for (;;) {
        if (!pending && !next_phrase(&rcsbuf, &ph))
            error(1, 0, "`%s' does not appear to be a valid rcs file", rcsfile);
        pending = false;
        if (phrase_key_is(&ph, RCSDESC))
            break;
        if (phrase_key_is(&ph, RCSHEAD) || phrase_key_is(&ph, RCSBRANCH)
            || phrase_key_is(&ph, RCSEXPAND))
            continue;
        if (phrase_key_is(&ph, "access")) {
            free(rdata->access);
            rdata->access = phrase_valcopy(&ph, 1, nullptr);
            continue;
        }
        if (phrase_key_is(&ph, "locks")) {
            free(rdata->locks_data);
            rdata->locks_data = phrase_valcopy(&ph, 0, nullptr);
            if (!next_phrase(&rcsbuf, &ph))
                error(1, 0, "premature end of file reading %s", rcsfile);
            if (phrase_key_is(&ph, "strict") && !phrase_has_value(&ph))
                rdata->strict_locks = 1;
            else
                pending = true;
            continue;
        }
        if (phrase_key_is(&ph, RCSSYMBOLS)) {
            free(rdata->symbols_data);
            rdata->symbols_data = phrase_valcopy(&ph, 0, nullptr);
            continue;
        }
        if (phrase_key_is(&ph, "comment")) {
            free(rdata->comment);
            rdata->comment = phrase_valcopy(&ph, 0, nullptr);
            continue;
        }
        if (phrase_key_is_revnum(&ph) && phrase_starts_with_date(&ph))
            break;
        if (rdata->other == nullptr)
            rdata->other = getlist();
        std::string key = phrase_key(&ph);
        Node *kv = new_field(key, phrase_valcopy(&ph, 1, nullptr));
        if (addnode(rdata->other, kv) != 0) {
            error(0, 0, "warning: duplicate key `%s' in RCS file `%s'", key.c_str(), rcsfile);
            freenode(kv);
        }
    }

    RCSVers *vnode;
    // A list that starts empty needs only the numbers of this pass to rule
    // out a repeated one, which a filter of its own does more cheaply than
    // the list's few long buckets.
    bool fresh = list_isempty(rdata->versions);
    number_filter seen(rcsbuf.size);
    while ((vnode = getdelta(&rcsbuf, rcsfile, &ph)) != nullptr) {
        Node *q = getnode();
        q->type = RCSVERS;
        q->delproc = rcsvers_delproc;
        q->data = vnode;
        q->key = vnode->version;                // released by rcsvers_delproc
        if (fresh && seen.surely_new(q->key))
            addnode_unique(rdata->versions, q);
        else if (addnode(rdata->versions, q) != 0)
            freenode(q);                        // a repeated number keeps the first node
    }
    if (phrase_key_is(&ph, RCSDESC)) {
        if (rdata->desc != nullptr) {
            error(0, 0, "warning: duplicate key `%s' in RCS file `%s'", RCSDESC, rcsfile);
            free(rdata->desc);
        }
        rdata->desc = phrase_valcopy(&ph, 1, nullptr);
    }

    rdata->delta_pos = rcsbuf_ftell(&rcsbuf);
    if (pfp == nullptr) {
        rcsbuf_cache(rdata, &rcsbuf);
    } else {
        *pfp = fp;
        *rcsbufp = rcsbuf;
    }
    rdata->flags &= ~RCS_HEADER_ONLY;
}

// ---- delta texts ----

// The version node of a revision number read in place (not terminated).
static Node *find_version(RCSNode *rcs, const char *num, size_t len, std::string *buf)
{
    buf->assign(num, len);
    return findnode(rcs->versions, buf->c_str());
}

Deltatext *RCS_getdeltatext(RCSNode *rcs, FILE *fp, struct rcsbuffer *rcsbuf)
{
    (void)fp;
    const char *num;
    size_t numlen;
    struct phrase ph;
    std::string numbuf;
    if (!next_revnum(rcsbuf, &num, &numlen))
        return nullptr;
    if (find_version(rcs, num, numlen, &numbuf) == nullptr)
        error(1, 0, "mismatch in rcs file %s between deltas and deltatexts", rcs->path);
    Deltatext *d = static_cast<Deltatext *>(xmalloc(sizeof(Deltatext)));
    memset(d, 0, sizeof *d);
    auto guard = on_unwind([&] { freedeltatext(d); });
    d->version = xstrdup(numbuf.c_str());
    if (!next_phrase(rcsbuf, &ph))
        error(1, 0, "%s, delta %s: unexpected EOF", rcs->path, d->version);
    if (!phrase_key_is(&ph, "log"))
        error(1, 0, "%s, delta %s: expected `log', got `%s'", rcs->path, d->version,
              phrase_key(&ph).c_str());
    d->log = phrase_valcopy(&ph, 0, nullptr);
    d->other = getlist();
    for (;;) {
        if (!next_phrase(rcsbuf, &ph))
            error(1, 0, "%s, delta %s: unexpected EOF", rcs->path, d->version);
        if (phrase_key_is(&ph, "text")) {
            d->text = phrase_valcopy(&ph, 0, &d->len);
            guard.armed = false;
            return d;
        }
        std::string key = phrase_key(&ph);
        Node *kv = new_field(key, phrase_valcopy(&ph, 1, nullptr));
        if (addnode(d->other, kv) != 0) {
            error(0, 0, "warning: %s, delta %s: duplicate field `%s'", rcs->path, d->version,
                  key.c_str());
            freenode(kv);
        }
    }
}

static void add_count_field(RCSVers *vers, RCSNode *rcs, const char *key, unsigned long n)
{
    char buf[24], *p = buf + sizeof buf;
    *--p = '\0';
    do
        *--p = (char)('0' + n % 10);
    while ((n /= 10) != 0);
    Node *kv = new_field(key, xstrdup(p));
    if (addnode(vers->other, kv) != 0) {
        error(0, 0, "warning: duplicate key `%s' in version `%s' of RCS file `%s'", key,
              vers->version, rcs->path);
        freenode(kv);
    }
}

static unsigned long scan_number(const char **cpp, const char *end)
{
    unsigned long n = 0;
    const char *cp = *cpp;
    for (; cp < end && *cp >= '0' && *cp <= '9'; ++cp)
        n = n > (~0UL - 9) / 10 ? ~0UL : n * 10 + (unsigned long)(*cp - '0');
    *cpp = cp;
    return n;
}

// Line counts of one edit script, for the log command.
static void count_changes(RCSNode *rcs, const char *value, size_t vallen, unsigned long *addp,
                          unsigned long *delp)
{
    const char *cp = value, *end = value + vallen;
    unsigned long add = 0, del = 0;
    while (cp < end) {
        unsigned char op = (unsigned char)*cp++;
        if (op != 'a' && op != 'd')
            error(1, 0, "unrecognized operation '\\x%x' in %s", (unsigned)op, rcs->path);
        scan_number(&cp, end);
        if (cp >= end || *cp++ != ' ')
            error(1, 0, "space expected in %s", rcs->path);
        unsigned long count = scan_number(&cp, end);
        if (cp >= end || *cp++ != '\n')
            error(1, 0, "linefeed expected in %s", rcs->path);
        if (op == 'd') {
            del += count;
            continue;
        }
        add += count;
        while (count != 0) {
            const char *nl = static_cast<const char *>(memchr(cp, '\n', (size_t)(end - cp)));
            if (nl == nullptr) {
                if (count != 1 || cp == end)
                    error(1, 0, "invalid rcs file %s: premature end of value", rcs->path);
                cp = end;           // the last added line may lack its newline
                break;
            }
            cp = nl + 1;
            --count;
        }
    }
    *addp = add;
    *delp = del;
}

// The line counts of the edit script in the `text` phrase *ph.
static void text_counts(RCSNode *rcs, const struct phrase *ph, std::string *unescaped,
                        unsigned long *addp, unsigned long *delp)
{
    *addp = *delp = 0;
    if (!phrase_has_value(ph))
        return;
    const char *text = ph->val;
    size_t vallen = (size_t)(ph->valend - ph->val);
    if (ph->embedded_at || ph->compound) {
        size_t n;
        char *c = phrase_valcopy(ph, 0, &n);
        unescaped->assign(c, n);
        free(c);
        text = unescaped->data();
        vallen = n;
    }
    count_changes(rcs, text, vallen, addp, delp);
}

// Reads every delta text from the read point into the records' `other`
// lists.
static void fully_parse_texts(RCSNode *rcs, struct rcsbuffer *rb)
{
    struct rcsbuffer &rcsbuf = *rb;
    // Delta texts come in the order of the delta nodes, so the node after
    // the last one found is tried before the hash lookup.
    Node *vhead = rcs->versions->list, *guess = vhead->next;
    std::string numbuf, unescaped;
    for (;;) {
        const char *num;
        size_t numlen;
        struct phrase ph;
        if (!next_revnum(&rcsbuf, &num, &numlen))
            break;
        Node *vn = guess;
        if (vn == vhead || strlen(vn->key) != numlen || memcmp(vn->key, num, numlen) != 0)
            vn = find_version(rcs, num, numlen, &numbuf);
        if (vn == nullptr)
            error(1, 0, "mismatch in rcs file %s between deltas and deltatexts", rcs->path);
        guess = vn->next;
        RCSVers *vers = static_cast<RCSVers *>(vn->data);
        for (;;) {
            if (!next_phrase(&rcsbuf, &ph))
                error(1, 0, "%s: unexpected EOF", rcs->path);
            if (vers->other == nullptr)
                vers->other = getlist();
            if (phrase_key_is(&ph, "text")) {
                if (rcs->head == nullptr || strcmp(vers->version, rcs->head) != 0) {
                    unsigned long add = 0, del = 0;
                    text_counts(rcs, &ph, &unescaped, &add, &del);
                    add_count_field(vers, rcs, ";add", add);
                    add_count_field(vers, rcs, ";delete", del);
                }
                break;
            }
            std::string key = phrase_key(&ph);
            Node *kv = new_field(key, phrase_valcopy(&ph, 1, nullptr));
            if (addnode(vers->other, kv) != 0) {
                error(0, 0, "warning: duplicate key `%s' in version `%s' of RCS file `%s'",
                      key.c_str(), vers->version, rcs->path);
                freenode(kv);
            }
        }
    }
}

void RCS_fully_parse(RCSNode *rcs)
{
    FILE *fp;
    struct rcsbuffer rcsbuf;
    RCS_reparsercsfile(rcs, &fp, &rcsbuf);
    fully_parse_texts(rcs, &rcsbuf);
    rcsbuf_cache(rcs, &rcsbuf);
}

// The delta texts of the usual file, read without building field lists:
// each revision's text once, holding `log` and then `text`. false (with
// nothing reported) as soon as the file is not like that; a damaged file
// fails here as RCS_fully_parse would.
static bool revlogs_plain(RCSNode *rcs, struct rcsbuffer *rb, struct rcs_revlogs *out)
{
    // Texts mostly follow the tree's order (branches aside), so the record
    // after the last one is tried first.
    Node *vhead = rcs->versions->list, *guess = vhead->next;
    size_t guess_at = 0;
    std::unordered_map<const Node *, size_t> index;     // built at the first miss
    std::vector<char> seen(out->revs.size());
    std::string numbuf, unescaped;
    for (;;) {
        const char *num;
        size_t numlen;
        struct phrase ph;
        if (!next_revnum(rb, &num, &numlen))
            return true;
        Node *vn = guess;
        size_t i = guess_at;
        if (vn == vhead || strncmp(vn->key, num, numlen) != 0 || vn->key[numlen] != '\0') {
            vn = find_version(rcs, num, numlen, &numbuf);
            if (vn == nullptr)
                return false;
            if (index.empty()) {
                size_t k = 0;
                for (Node *p = vhead->next; p != vhead; p = p->next)
                    index.emplace(p, k++);
            }
            i = index[vn];
        }
        if (seen[i])
            return false;
        seen[i] = 1;
        guess = vn->next;
        guess_at = i + 1;
        if (next_phrase(rb, &ph) <= 0 || !phrase_key_is(&ph, "log"))
            return false;
        struct rcs_revlog &e = out->revs[i];
        if (phrase_has_value(&ph)) {
            e.log = out->logs.size();
            if (ph.embedded_at || ph.compound) {
                size_t m;
                char *c = phrase_valcopy(&ph, 1, &m);
                out->logs.append(c, m);
                free(c);
            } else {
                out->logs.append(ph.val, (size_t)(ph.valend - ph.val));
            }
            out->logs.push_back('\0');
        }
        if (next_phrase(rb, &ph) <= 0 || !phrase_key_is(&ph, "text"))
            return false;
        RCSVers *vers = static_cast<RCSVers *>(vn->data);
        if (rcs->head == nullptr || strcmp(vers->version, rcs->head) != 0) {
            text_counts(rcs, &ph, &unescaped, &e.add, &e.del);
            e.counted = true;
        }
    }
}

void RCS_read_revlogs(RCSNode *rcs, struct rcs_revlogs *out)
{
    FILE *fp;
    struct rcsbuffer rcsbuf;
    RCS_reparsercsfile(rcs, &fp, &rcsbuf);
    size_t n = 0;
    Node *vhead = rcs->versions->list;
    for (Node *p = vhead->next; p != vhead; p = p->next)
        ++n;
    auto reset = [&] {
        out->revs.clear();
        out->revs.reserve(n);
        for (Node *p = vhead->next; p != vhead; p = p->next)
            out->revs.push_back(rcs_revlog{static_cast<RCSVers *>(p->data), std::string::npos,
                                           false, 0, 0});
        out->logs.clear();
    };
    reset();
    out->logs.reserve(n * 32);
    long start = rcsbuf_ftell(&rcsbuf);
    if (!revlogs_plain(rcs, &rcsbuf, out)) {
        // Anything unusual: read it the general way, from the start again.
        reset();
        rcsbuf_seek(&rcsbuf, start);
        fully_parse_texts(rcs, &rcsbuf);
        for (rcs_revlog &e : out->revs) {
            List *other = e.vers->other;
            Node *log = other ? findnode(other, "log") : nullptr;
            if (log && log->data) {
                e.log = out->logs.size();
                out->logs += static_cast<const char *>(log->data);
                out->logs.push_back('\0');
            }
            Node *add = other ? findnode(other, ";add") : nullptr;
            Node *del = other ? findnode(other, ";delete") : nullptr;
            if (add && del && add->data && del->data) {
                e.counted = true;
                e.add = strtoul(static_cast<const char *>(add->data), nullptr, 10);
                e.del = strtoul(static_cast<const char *>(del->data), nullptr, 10);
            }
        }
    }
    rcsbuf_cache(rcs, &rcsbuf);
}

// ---- symbols and locks ----

// Splits "name:value" pairs at the first ":"; the first of a repeated key wins.
static void do_pairs(List *list, char *val, bool value_is_key)
{
    char *cp = val;
    for (;;) {
        while (*cp && my_whitespace((unsigned char)*cp))
            ++cp;
        if (*cp == '\0')
            break;
        char *name = cp;
        cp = strchr(cp, ':');
        if (cp == nullptr)
            break;
        *cp++ = '\0';
        char *rev = cp;
        while (*cp && !my_whitespace((unsigned char)*cp))
            ++cp;
        if (*cp)
            *cp++ = '\0';
        Node *p = getnode();
        p->type = value_is_key ? LOCK : VARIABLE;
        p->key = xstrdup(value_is_key ? rev : name);
        p->data = xstrdup(value_is_key ? name : rev);
        if (addnode(list, p) != 0)
            freenode(p);
    }
}

// Builds a symbols or locks list on first use from the text the header
// pass kept, which is then freed.
static List *pairs_on_demand(RCSNode *rcs, List **list, char **data, bool locks)
{
    if (rcs->flags & RCS_HEADER_ONLY)
        RCS_reparsercsfile(rcs, nullptr, nullptr);
    if (*list == nullptr) {
        *list = getlist();
        if (*data) {
            do_pairs(*list, *data, locks);
            free(*data);
            *data = nullptr;
        }
    }
    return *list;
}

List *RCS_symbols(RCSNode *rcs)
{
    return pairs_on_demand(rcs, &rcs->symbols, &rcs->symbols_data, false);
}

List *RCS_getlocks(RCSNode *rcs)
{
    return pairs_on_demand(rcs, &rcs->locks, &rcs->locks_data, true);
}

// ---- Attic ----

int RCS_setattic(RCSNode *rcs, int toattic)
{
    rcsbuf_cache_close();
    std::string path = rcs->path;
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string newpath;
    if (toattic) {
        if (rcs->flags & RCS_IN_ATTIC)
            return 0;
        std::string attic = dir + "/" TRKATTIC;
        mode_t omask = umask((mode_t)trkumask);
        if (mkdir(attic.c_str(), 0777) < 0 && errno != EEXIST)
            error(0, errno, "cannot make directory %s", attic.c_str());
        umask(omask);
        newpath = attic + "/" + base;
        if (rename(path.c_str(), newpath.c_str()) < 0) {
            int save_errno = errno;
            if (isreadable(path.c_str()) || !isreadable(newpath.c_str())) {
                error(0, save_errno, "cannot rename %s to %s", path.c_str(), newpath.c_str());
                return 1;
            }
        }
    } else {
        if (!(rcs->flags & RCS_IN_ATTIC))
            return 0;
        size_t up = dir.rfind('/');
        std::string parent = up == std::string::npos ? std::string(".") : dir.substr(0, up);
        newpath = parent + "/" + base;
        if (rename(path.c_str(), newpath.c_str()) < 0) {
            error(0, errno, "failed to move `%s' out of the attic", path.c_str());
            return 1;
        }
    }
    free(rcs->path);
    rcs->path = xstrdup(newpath.c_str());
    // The flag names where the file is, so later moves and rewrites see it.
    if (toattic)
        rcs->flags |= RCS_IN_ATTIC;
    else
        rcs->flags &= ~RCS_IN_ATTIC;
    return 0;
}
