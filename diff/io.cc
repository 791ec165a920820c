// Reading a file pair: binary detection, whole-file reads, the identical
// prefix and suffix, and the hashing of the remaining lines into classes.
#include "diff.h"

#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>


// One distinct line. Classes are numbered in order of first appearance;
// class 0 is never a real line.
struct equivclass {
    const char *line;                   // first line of the class
    size_t length;                      // without the newline
};

// The class index is open-addressed: a slot holds a line hash and its class,
// so a probe that does not match never touches the class records.
struct slot {
    unsigned hash;
    int cls;                            // 0: empty
};

// Hashing state of one read_files call.
static struct {
    equivclass *equivs;
    int equivs_index;
    int equivs_alloc;
    slot *slots;
    size_t mask;                        // capacity - 1, capacity a power of two
    int incomplete[2];                  // classes of incomplete last lines
    unsigned incomplete_hash[2];
} hs;

static void *xmalloc(size_t n)
{
    void *p = malloc(n ? n : 1);
    if (!p)
        fatal("memory exhausted");
    return p;
}

static void *xrealloc(void *old, size_t n)
{
    void *p = realloc(old, n ? n : 1);
    if (!p)
        fatal("memory exhausted");
    return p;
}

static size_t stat_blocksize(const struct stat &st)
{
    return st.st_blksize > 0 ? (size_t) st.st_blksize : 8192;
}

static int read_all(int fd, char *buf, size_t n, size_t *got)
{
    size_t total = 0;
    while (total < n) {
        ssize_t r = read(fd, buf + total, std::min(n - total, (size_t) 0x7ffff000));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (r == 0)
            break;
        total += r;
    }
    *got = total;
    return 0;
}

// Maps a regular file privately with writable room after its data (for the
// added newline and the sentinel); returns false if mapping is not possible.
// Nothing else ever writes into a file's buffer.
static bool map_file(struct file_data *current)
{
    size_t size = current->stat.st_size;
    size_t page = (size_t) sysconf(_SC_PAGESIZE);
    size_t len = (size + 1 + sizeof(word) + page - 1) / page * page;
    void *area = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED)
        return false;
    // Read-only, the populated pages are the page cache's own; a writable
    // private mapping would copy every page. Only the added newline and the
    // sentinel are written, at the data's end, so the page holding it (when
    // the data ends inside a page) is made writable and copied alone.
    void *m = mmap(area, size, PROT_READ, MAP_PRIVATE | MAP_FIXED | MAP_POPULATE, current->desc, 0);
    size_t tail = size / page * page;
    if (m == MAP_FAILED
        || (tail != size && mprotect((char *) area + tail, page, PROT_READ | PROT_WRITE) != 0)) {
        munmap(area, len);
        return false;
    }
    current->buffer = (char *) area;
    current->bufsize = size + 1 + sizeof(word);
    current->maplen = len;
    current->buffered_chars = size;
    return true;
}

// Reads the first block (unless the binary test is skipped) and reports
// whether it holds a zero byte. A regular file gets its whole buffer now so
// that the rest is read in place, without a copy.
static int sip(struct file_data *current, int skip_test)
{
    if (current->desc < 0) {
        current->bufsize = sizeof(word);
        current->buffer = (char *) xmalloc(current->bufsize);
        return 0;
    }
    size_t block = stat_blocksize(current->stat);
    // Large regular files are mapped: no copy and no page zeroing.
    if (!skip_test && S_ISREG(current->stat.st_mode) && current->stat.st_size >= (1 << 16)
        && map_file(current))
        return memchr(current->buffer, 0, std::min(block, current->buffered_chars)) != nullptr;
    current->bufsize = block;
    if (!skip_test && S_ISREG(current->stat.st_mode))
        current->bufsize = std::max(block, (size_t) current->stat.st_size + 1 + sizeof(word));
    current->buffer = (char *) xmalloc(current->bufsize);
    if (skip_test)
        return 0;
    size_t got;
    ssize_t r;
    do
        r = read(current->desc, current->buffer, block);
    while (r < 0 && errno == EINTR);
    if (r < 0)
        pfatal_with_name(current->name);
    got = r;
    current->buffered_chars = got;
    return memchr(current->buffer, 0, got) != nullptr;
}

static void slurp(struct file_data *current)
{
    if (current->desc < 0)
        return;
    if (S_ISREG(current->stat.st_mode)) {
        size_t size = current->stat.st_size;
        size_t cc = size + 1 + sizeof(word);
        if (current->bufsize < cc) {
            current->bufsize = cc;
            current->buffer = (char *) xrealloc(current->buffer, cc);
        }
        if (current->buffered_chars < size) {
            size_t got;
            if (read_all(current->desc, current->buffer + current->buffered_chars,
                         size - current->buffered_chars, &got) < 0)
                pfatal_with_name(current->name);
            current->buffered_chars += got;
        }
        return;
    }
    if (!dg.always_text_flag && current->buffered_chars == 0)
        return;
    for (;;) {
        if (current->buffered_chars == current->bufsize) {
            current->bufsize *= 2;
            current->buffer = (char *) xrealloc(current->buffer, current->bufsize);
        }
        size_t got;
        if (read_all(current->desc, current->buffer + current->buffered_chars,
                     current->bufsize - current->buffered_chars, &got) < 0)
            pfatal_with_name(current->name);
        if (got == 0)
            break;
        current->buffered_chars += got;
    }
    current->bufsize = current->buffered_chars + 1 + sizeof(word);
    current->buffer = (char *) xrealloc(current->buffer, current->bufsize);
}

static void prepare_text_end(struct file_data *current)
{
    size_t n = current->buffered_chars;
    char *p = current->buffer;
    if (n == 0 || p[n - 1] == '\n') {
        current->missing_newline = 0;
    } else {
        p[n++] = '\n';
        current->buffered_chars = n;
        current->missing_newline = 1;
    }
    memset(p + n, 0, sizeof(word));     // room for the sentinel
}

static inline int guess_lines(long n, long s, long t)
{
    long per = n < 10 ? 32 : s / (n - 1);
    if (per <= 0)
        per = 1;
    long g = (t - s) / per + 5;
    return (int) std::min(g, (long) INT_MAX / 4);
}

static inline word load_word(const char *p)
{
    word w;
    memcpy(&w, p, sizeof w);
    return w;
}

static void find_identical_ends(struct file_data filevec[2])
{
    slurp(&filevec[0]);
    if (filevec[0].desc != filevec[1].desc) {
        slurp(&filevec[1]);
    } else {
        filevec[1].buffer = filevec[0].buffer;
        filevec[1].bufsize = filevec[0].bufsize;
        filevec[1].buffered_chars = filevec[0].buffered_chars;
        filevec[1].maplen = filevec[0].maplen;
    }
    for (int i = 0; i < 2; i++)
        prepare_text_end(&filevec[i]);

    char *buffer0 = filevec[0].buffer, *buffer1 = filevec[1].buffer;
    char *p0 = buffer0, *p1 = buffer1;
    size_t n0 = filevec[0].buffered_chars, n1 = filevec[1].buffered_chars;

    if (p0 == p1) {
        p0 = p1 += n1;
    } else {
        // The sentinel makes the scan stop without a bounds test.
        if (n0 < n1)
            p0[n0] = ~p1[n0];
        else
            p1[n1] = ~p0[n1];
        while (load_word(p0) == load_word(p1))
            p0 += sizeof(word), p1 += sizeof(word);
        while (*p0 == *p1)
            p0++, p1++;
        // A last line lacking its newline is not equal to a complete line.
        if (ROBUST_OUTPUT_STYLE(dg.output_style)
            && ((buffer0 + n0 - filevec[0].missing_newline < p0)
                != (buffer1 + n1 - filevec[1].missing_newline < p1)))
            p0--, p1--;
    }

    int i = dg.horizon_lines;
    while (p0 != buffer0 && (p0[-1] != '\n' || i--))
        p0--, p1--;
    filevec[0].prefix_end = p0;
    filevec[1].prefix_end = p1;

    p0 = buffer0 + n0;
    p1 = buffer1 + n1;
    if (!ROBUST_OUTPUT_STYLE(dg.output_style)
        || filevec[0].missing_newline == filevec[1].missing_newline) {
        const char *end0 = p0;
        const char *beg0 = filevec[0].prefix_end + (n0 < n1 ? 0 : n0 - n1);
        while (p0 != beg0) {
            if (*--p0 != *--p1) {
                ++p0, ++p1;
                beg0 = p0;
                break;
            }
        }
        // Keep the horizon, plus one line when the suffix starts mid-line.
        long k = (long) dg.horizon_lines
                 + !((buffer0 == p0 || p0[-1] == '\n') && (buffer1 == p1 || p1[-1] == '\n'));
        while (k-- > 0 && p0 != end0)
            while (*p0++ != '\n')
                continue;
        p1 += p0 - beg0;
    }
    filevec[0].suffix_begin = p0;
    filevec[1].suffix_begin = p1;

    // A context longer than the file changes nothing; capping it keeps the
    // prefix ring and the table estimates small.
    int context = (int) std::min<long>(dg.context, (long) std::min<size_t>(std::max(n0, n1) + 1, INT_MAX / 4));
    int prefix_count, prefix_mask, alloc_lines0;
    if (dg.no_diff_means_no_output && !dg.function_regexp_list) {
        for (prefix_count = 1; prefix_count < context + 1; prefix_count *= 2)
            continue;
        prefix_mask = prefix_count - 1;
        alloc_lines0 = prefix_count + guess_lines(0, 0, p0 - filevec[0].prefix_end) + context;
    } else {
        prefix_count = 0;
        prefix_mask = ~0;
        alloc_lines0 = guess_lines(0, 0, n0);
    }

    int lines = 0;
    const char **linbuf0 = (const char **) xmalloc(alloc_lines0 * sizeof *linbuf0);
    if (!(dg.no_diff_means_no_output && filevec[0].prefix_end == p0
          && filevec[1].prefix_end == p1)) {
        const char *q = buffer0;
        const char *end = filevec[0].prefix_end;
        while (q != end) {
            int l = lines++ & prefix_mask;
            if (l == alloc_lines0) {
                alloc_lines0 *= 2;
                linbuf0 = (const char **) xrealloc(linbuf0, alloc_lines0 * sizeof *linbuf0);
            }
            linbuf0[l] = q;
            q = (const char *) memchr(q, '\n', end - q) + 1;
        }
    }
    int buffered_prefix = prefix_count && context < lines ? context : lines;

    size_t tem = prefix_count ? filevec[1].suffix_begin - buffer1 : n1;
    int alloc_lines1 = buffered_prefix
                       + guess_lines(lines, filevec[1].prefix_end - buffer1, tem) + context;
    const char **linbuf1 = (const char **) malloc(alloc_lines1 * sizeof *linbuf1);
    if (!linbuf1) {
        free(linbuf0);
        fatal("memory exhausted");
    }
    if (buffered_prefix != lines) {
        // Rotate the ring so the kept lines are in order.
        for (int j = 0; j < buffered_prefix; j++)
            linbuf1[j] = linbuf0[(lines - context + j) & prefix_mask];
        for (int j = 0; j < buffered_prefix; j++)
            linbuf0[j] = linbuf1[j];
    }
    for (int j = 0; j < buffered_prefix; j++)
        linbuf1[j] = linbuf0[j] - buffer0 + buffer1;

    filevec[0].linbuf = linbuf0 + buffered_prefix;
    filevec[1].linbuf = linbuf1 + buffered_prefix;
    filevec[0].linbuf_base = filevec[1].linbuf_base = -buffered_prefix;
    filevec[0].alloc_lines = alloc_lines0 - buffered_prefix;
    filevec[1].alloc_lines = alloc_lines1 - buffered_prefix;
    filevec[0].prefix_lines = filevec[1].prefix_lines = lines;
}

static inline unsigned hash_step(unsigned h, unsigned char c)
{
    return ((h << 7) | (h >> 25)) + c;
}

static inline bool is_space(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

static inline unsigned char fold(unsigned char c, bool icase)
{
    return (icase && c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// Without options only byte equality matters, so any hash will do: this one
// takes a word at a time and finds the newline inside the word. The buffer
// ends in a word of slack, so the loads past a line's newline stay inside.
static const unsigned char *hash_plain(const unsigned char *p, unsigned *hp)
{
    const uint64_t ones = 0x0101010101010101ull;
    const uint64_t newlines = 0x0a0a0a0a0a0a0a0aull;
    const uint64_t mult = 0x9e3779b97f4a7c15ull;
    const unsigned char *start = p;
    uint64_t h = 0;
    for (;;) {
        uint64_t w = load_word((const char *) p);
        uint64_t x = w ^ newlines;
        // Only bytes above the first zero can be false hits, so the lowest
        // hit is exact.
        uint64_t hit = (x - ones) & ~x & (ones << 7);
        if (hit) {
            unsigned bits = __builtin_ctzll(hit) & ~7u;
            uint64_t tail = bits ? w & (~0ull >> (64 - bits)) : 0;
            p += bits / 8;
            h = ((h << 23 | h >> 41) ^ tail ^ (uint64_t) (p - start)) * mult;
            *hp = (unsigned) (h >> 32) ^ (unsigned) h;
            return p + 1;
        }
        h = ((h << 23 | h >> 41) ^ w) * mult;
        p += sizeof(word);
    }
}
#else
static const unsigned char *hash_plain(const unsigned char *p, unsigned *hp)
{
    unsigned h = 0;
    unsigned char c;
    while ((c = *p++) != '\n')
        h = hash_step(h, c);
    *hp = h;
    return p;
}
#endif

// Hashes one line starting at p; returns the byte after its newline.
static const unsigned char *hash_line(const unsigned char *p, unsigned *hp)
{
    unsigned h = 0;
    unsigned char c;
    bool icase = dg.ignore_case_flag;
    if (dg.ignore_all_space_flag) {
        while ((c = *p++) != '\n')
            if (!is_space(c))
                h = hash_step(h, fold(c, icase));
    } else if (dg.ignore_space_change_flag) {
        while ((c = *p++) != '\n') {
            if (is_space(c)) {
                for (;;) {
                    c = *p++;
                    if (!is_space(c))
                        break;
                    if (c == '\n')
                        goto done;
                }
                h = hash_step(h, ' ');
            }
            h = hash_step(h, fold(c, icase));
        }
    } else if (icase) {
        while ((c = *p++) != '\n')
            h = hash_step(h, fold(c, true));
    } else {
        return hash_plain(p, hp);
    }
done:
    *hp = h;
    return p;
}

static void grow_linbuf(struct file_data *current, const char **&linbuf, int &alloc_lines,
                        int *&cureqs)
{
    int base = current->linbuf_base;
    long grown = 2L * alloc_lines - base;
    if (grown > INT_MAX / 2)
        fatal("memory exhausted");
    alloc_lines = (int) grown;
    if (cureqs)
        cureqs = (int *) xrealloc(cureqs, alloc_lines * sizeof *cureqs);
    linbuf = (const char **) xrealloc(linbuf + base, (alloc_lines - base) * sizeof *linbuf) - base;
    current->linbuf = linbuf;
}

static int new_class(const char *ip, size_t length)
{
    int i = hs.equivs_index++;
    if (i == hs.equivs_alloc) {
        if (hs.equivs_alloc > INT_MAX / 2)
            fatal("memory exhausted");
        hs.equivs_alloc *= 2;
        hs.equivs = (equivclass *) xrealloc(hs.equivs, hs.equivs_alloc * sizeof(equivclass));
    }
    hs.equivs[i] = equivclass{ip, length};
    return i;
}

// Byte equality of two lines of the given length. Lines are mostly short, so
// a word loop beats a library call; the loads past a line's end stay inside
// the buffer's slack.
static inline bool same_bytes(const char *a, const char *b, size_t length)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    for (; length >= sizeof(word); length -= sizeof(word)) {
        if (load_word(a) != load_word(b))
            return false;
        a += sizeof(word);
        b += sizeof(word);
    }
    return !length || ((load_word(a) ^ load_word(b)) << (64 - 8 * length)) == 0;
#else
    return memcmp(a, b, length) == 0;
#endif
}

static inline bool same_line(const equivclass &e, const char *ip, size_t length, bool use_line_cmp)
{
    return (e.length == length && same_bytes(e.line, ip, length))
           || (use_line_cmp && line_cmp(e.line, ip) == 0);
}

static inline size_t slot_index(unsigned h)
{
    // Mix the hash so that lines differing in a few bytes spread out.
    unsigned m = (h ^ (h >> 16)) * 0x45d9f3bu;
    return (m ^ (m >> 16)) & hs.mask;
}

static void grow_slots(void)
{
    size_t cap = (hs.mask + 1) * 2;
    slot *fresh = (slot *) calloc(cap, sizeof(slot));
    if (!fresh)
        fatal("memory exhausted");
    for (size_t k = 0; k <= hs.mask; k++) {
        if (!hs.slots[k].cls)
            continue;
        unsigned m = (hs.slots[k].hash ^ (hs.slots[k].hash >> 16)) * 0x45d9f3bu;
        size_t j = (m ^ (m >> 16)) & (cap - 1);
        while (fresh[j].cls)
            j = (j + 1) & (cap - 1);
        fresh[j] = hs.slots[k];
    }
    free(hs.slots);
    hs.slots = fresh;
    hs.mask = cap - 1;
}

// Finds the class of a line, or makes one.
static int find_class(const char *ip, unsigned h, size_t length, bool use_line_cmp)
{
    size_t j = slot_index(h);
    for (;; j = (j + 1) & hs.mask) {
        slot &s = hs.slots[j];
        if (!s.cls)
            break;
        if (s.hash == h && same_line(hs.equivs[s.cls], ip, length, use_line_cmp))
            return s.cls;
    }
    int i = new_class(ip, length);
    hs.slots[j] = slot{h, i};
    if ((size_t) hs.equivs_index * 2 > hs.mask + 1)
        grow_slots();
    return i;
}

static int find_incomplete(const char *ip, unsigned h, size_t length, bool use_line_cmp)
{
    for (int k = 0; k < 2 && hs.incomplete[k]; k++) {
        if (hs.incomplete_hash[k] == h
            && same_line(hs.equivs[hs.incomplete[k]], ip, length, use_line_cmp))
            return hs.incomplete[k];
    }
    int i = new_class(ip, length);
    int k = hs.incomplete[0] ? 1 : 0;
    hs.incomplete[k] = i;
    hs.incomplete_hash[k] = h;
    return i;
}

static void find_and_hash_each_line(struct file_data *current)
{
    const unsigned char *p = (const unsigned char *) current->prefix_end;
    const char **linbuf = current->linbuf;
    int alloc_lines = current->alloc_lines;
    int line = 0;
    int *cureqs = (int *) xmalloc(std::max(alloc_lines, 1) * sizeof(int));
    current->equivs = cureqs;
    const char *suffix_begin = current->suffix_begin;
    const char *bufend = current->buffer + current->buffered_chars;
    bool use_line_cmp = dg.ignore_some_line_changes;
    bool robust = ROBUST_OUTPUT_STYLE(dg.output_style);
    bool ws = dg.ignore_space_change_flag || dg.ignore_all_space_flag;
    const bool plain = !ws && !dg.ignore_case_flag;

    // First every line is hashed (the hash waits where its class will go),
    // then the table is probed with the slots of coming lines prefetched:
    // the probes are cache misses, and this way they overlap.
    bool incomplete = false;
    const char *last_end = nullptr;     // just past the last line's newline
    while ((const char *) p < suffix_begin) {
        const char *ip = (const char *) p;
        unsigned h;
        p = plain ? hash_plain(p, &h) : hash_line(p, &h);
        if ((const char *) p == bufend && current->missing_newline && robust) {
            // An incomplete last line may only equal the other incomplete one.
            incomplete = !ws;
            last_end = (const char *) p;
            p--;
            bufend = suffix_begin = (const char *) p;
        }
        if (line == alloc_lines) {
            grow_linbuf(current, linbuf, alloc_lines, cureqs);
            current->equivs = cureqs;
        }
        linbuf[line] = ip;
        cureqs[line] = (int) h;
        ++line;
    }
    if (!last_end)
        last_end = (const char *) p;

    const int ahead = 16;
    for (int k = 0; k < line; k++) {
        // While the classes are few their slots stay cached anyway.
        if (hs.equivs_index > 4096 && k + ahead < line)
            __builtin_prefetch(&hs.slots[slot_index((unsigned) cureqs[k + ahead])]);
        const char *ip = linbuf[k];
        const char *next = k + 1 < line ? linbuf[k + 1] : last_end;
        size_t length = next - ip - 1;
        unsigned h = (unsigned) cureqs[k];
        cureqs[k] = incomplete && k == line - 1 ? find_incomplete(ip, h, length, use_line_cmp)
                                                : find_class(ip, h, length, use_line_cmp);
    }
    current->buffered_lines = line;

    // The suffix lines the output may show, and one more start than lines.
    int *none = nullptr;
    for (int i = 0;; i++) {
        if (line == alloc_lines)
            grow_linbuf(current, linbuf, alloc_lines, none);
        linbuf[line] = (const char *) p;
        if ((const char *) p == bufend) {
            // An incomplete last line in the suffix ends at the data's end.
            if (current->missing_newline && robust && bufend[-1] == '\n')
                linbuf[line]--;
            break;
        }
        if (dg.context <= i && dg.no_diff_means_no_output)
            break;
        line++;
        p = (const unsigned char *) memchr(p, '\n', bufend - (const char *) p) + 1;
    }
    current->linbuf = linbuf;
    current->valid_lines = line;
    current->alloc_lines = alloc_lines;
    current->equivs = cureqs;
}

int read_files(struct file_data filevec[2], int pretend_binary)
{
    int skip_test = dg.always_text_flag | pretend_binary;
    int appears_binary = pretend_binary | sip(&filevec[0], skip_test);
    if (filevec[0].desc != filevec[1].desc) {
        appears_binary |= sip(&filevec[1], skip_test | appears_binary);
    } else {
        filevec[1].buffer = filevec[0].buffer;
        filevec[1].bufsize = filevec[0].bufsize;
        filevec[1].buffered_chars = filevec[0].buffered_chars;
        filevec[1].maplen = filevec[0].maplen;
    }
    if (appears_binary)
        return 1;

    find_identical_ends(filevec);

    long alloc = (long) filevec[0].alloc_lines + filevec[1].alloc_lines + 1;
    hs.equivs_alloc = (int) std::min(alloc, (long) INT_MAX / 2);
    hs.equivs = (equivclass *) xmalloc(hs.equivs_alloc * sizeof(equivclass));
    hs.equivs_index = 1;                // class 0 is never a real line
    hs.incomplete[0] = hs.incomplete[1] = 0;
    size_t cap = 1024;
    while (cap < (size_t) hs.equivs_alloc)
        cap *= 2;
    hs.slots = (slot *) calloc(cap, sizeof(slot));
    if (!hs.slots) {
        free(hs.equivs);
        hs.equivs = nullptr;
        fatal("memory exhausted");
    }
    hs.mask = cap - 1;

    try {
        for (int i = 0; i < 2; i++)
            find_and_hash_each_line(&filevec[i]);
    } catch (...) {
        free(hs.equivs);
        free(hs.slots);
        hs.equivs = nullptr;
        hs.slots = nullptr;
        throw;
    }
    filevec[0].equiv_max = filevec[1].equiv_max = hs.equivs_index;
    free(hs.equivs);
    free(hs.slots);
    hs.equivs = nullptr;
    hs.slots = nullptr;
    return 0;
}

static void release_buffer(struct file_data *f)
{
    if (f->maplen)
        munmap(f->buffer, f->maplen);
    else
        free(f->buffer);
    f->maplen = 0;
}

// Reads the rest of an unmapped file to its end, growing its buffer.
void read_rest(struct file_data *current)
{
    if (current->desc < 0 || current->maplen)
        return;
    for (;;) {
        if (current->buffered_chars == current->bufsize) {
            current->bufsize = current->bufsize ? current->bufsize * 2 : 8192;
            current->buffer = (char *) xrealloc(current->buffer, current->bufsize);
        }
        size_t got;
        if (read_all(current->desc, current->buffer + current->buffered_chars,
                     current->bufsize - current->buffered_chars, &got) < 0)
            pfatal_with_name(current->name);
        if (got == 0)
            return;
        current->buffered_chars += got;
    }
}

void release_files(struct file_data filevec[2])
{
    if (filevec[0].buffer != filevec[1].buffer)
        release_buffer(&filevec[0]);
    release_buffer(&filevec[1]);
    filevec[0].buffer = filevec[1].buffer = nullptr;
    for (int i = 0; i < 2; i++) {
        if (filevec[i].linbuf)
            free(filevec[i].linbuf + filevec[i].linbuf_base);
        free(filevec[i].equivs);
        filevec[i].linbuf = nullptr;
        filevec[i].equivs = nullptr;
    }
    free(filevec[0].undiscarded);
    filevec[0].undiscarded = filevec[1].undiscarded = nullptr;
    if (filevec[0].changed_flag)
        free(filevec[0].changed_flag - 1);
    filevec[0].changed_flag = filevec[1].changed_flag = nullptr;
}
