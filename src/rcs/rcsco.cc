// Checkout: rebuilding revisions from edit scripts, keyword expansion,
// delivery to files, functions and standard output, and comparison.
//
// Rebuilding keeps the current text as lines in blocks of about a hundred,
// so that a script touching a few lines costs a few block edits rather
// than a move of the whole text; over thousands of revisions this is what
// keeps checkout of old revisions fast. The lines point into the reader's
// bytes, which stay in place until the rebuilt text has been joined. A
// plain fetch keeps each line in two words; only an annotation gives lines
// a revision, and shares them between saved states.
#include "rcs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "trk.h"

// Frees what a call was building if a fatal error unwinds through it (only
// harnesses that set error_exit_hook unwind; the program itself exits).
namespace {
// Runs f when the scope is left, unless armed has been cleared. A function that frees its data
// itself on the normal path must clear armed, or make f harmless to run again.
template <typename F> struct unwind_guard {
    F f;
    bool armed = true;
    ~unwind_guard()
    {
        if (armed)
            f();
    }
};
// The guard is built directly in the caller's variable, as C++17 guarantees for a returned
// temporary, so no extra copy exists whose destructor would run f early.
template <typename F> unwind_guard<F> on_unwind(F f) { return unwind_guard<F>{f}; }
} // namespace

// mode_of casts an index in this table to enum kflag, so the order here must match that enum.
const char *const kflags[] = {"kv", "kvl", "k", "v", "o", "b", nullptr};

#define KW(s) {s, sizeof s - 1}
// expand_keywords passes the index of the match to keyword_value, which compares it with the
// KEYWORD_ constants; the order must agree with them. The null entry ends the search.
const struct rcs_keyword keywords[] = {
    KW("Author"), KW("Date"),     KW("Header"), KW("Id"),     KW("Locker"), KW("Log"),
    KW("Name"),   KW("RCSfile"),  KW("Revision"), KW("Source"), KW("State"), {nullptr, 0},
};
#undef KW

// ---- edit scripts ----

enum frag_type { FRAG_ADD, FRAG_DELETE };

// One command of an edit script. new_lines points into the script's own bytes, so the script must
// stay in place until the command has been applied, and longer where the lines themselves keep
// pointing there.
struct deltafrag {
    frag_type type;
    unsigned long pos;          // 0-based for deletes; "after line pos" for adds
    unsigned long nlines;
    const char *new_lines;      // added text
    size_t len;
    bool bad;                   // a delete at line 0 can never fit
};

// Inline, not the locale's classifier: the rebuilder reads thousands of
// numbers per checkout.
static inline bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Reads a decimal number and moves *pp past it. A number too large sticks at ~0UL instead of
// wrapping, so it fails the later range checks rather than pointing at some unrelated line.
static unsigned long read_number(const char **pp, const char *end, const char *name)
{
    const char *p = *pp;
    if (p >= end || !is_digit(*p))
        error(1, 0, "number expected in %s", name);
    unsigned long n = 0;
    for (; p < end && is_digit(*p); ++p)
        n = n > (~0UL - 9) / 10 ? ~0UL : n * 10 + (unsigned long)(*p - '0');
    *pp = p;
    return n;
}

// Turns a script into commands, appended to frags in script order. "d3 1\na5 2\nx\ny\n" gives a
// delete with pos 2 and nlines 1, then an add with pos 5 whose new_lines covers the 4 bytes
// "x\ny\n". Malformed input is fatal; whether the line numbers fit the text is left to
// apply_frags.
static void parse_script(const char *diffbuf, size_t difflen, const char *name,
                         std::vector<deltafrag> *frags)
{
    const char *p = diffbuf, *end = diffbuf + difflen;
    while (p < end) {
        deltafrag df{};
        unsigned char op = (unsigned char)*p++;
        if (op != 'a' && op != 'd')
            error(1, 0, "unrecognized operation '\\x%x' in %s", (unsigned)op, name);
        df.type = op == 'a' ? FRAG_ADD : FRAG_DELETE;
        df.pos = read_number(&p, end, name);
        if (p >= end || *p != ' ')
            error(1, 0, "space expected in %s", name);
        ++p;
        df.nlines = read_number(&p, end, name);
        if (p >= end || *p != '\n')
            error(1, 0, "linefeed expected in %s", name);
        ++p;
        if (df.type == FRAG_ADD) {
            df.new_lines = p;
            for (unsigned long i = 0; i < df.nlines; ++i) {
                const char *nl = static_cast<const char *>(memchr(p, '\n', (size_t)(end - p)));
                if (nl == nullptr) {
                    // The last added line may lack its newline, as at the end of a file without
                    // one; running out of text with more than this line still due is an error.
                    if (df.nlines - i > 1)
                        error(1, 0, "premature end of change in %s", name);
                    p = end;
                    break;
                }
                p = nl + 1;
            }
            df.len = (size_t)(p - df.new_lines);
        } else if (df.pos == 0) {
            // Position 0 is marked instead of decremented, which would wrap to a huge number;
            // apply_frags then refuses the command.
            df.bad = true;
        } else {
            --df.pos;
        }
        frags->push_back(df);
    }
}

// Splits text into lines; a final newline does not start another line.
template <typename F> static void split_lines(const char *text, size_t len, F &&emit)
{
    // Calls emit with the start, the length without the newline, and 1 or 0 for whether a newline
    // followed: "a\nb" gives ("a", 1, 1) and ("b", 1, 0). Empty text gives no lines.
    const char *p = text, *end = text + len;
    while (p < end) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', (size_t)(end - p)));
        if (nl == nullptr) {
            emit(p, (size_t)(end - p), 0);
            return;
        }
        emit(p, (size_t)(nl - p), 1);
        p = nl + 1;
    }
}

// Applies the commands last to first, so that every line number still refers
// to the text before the script. Seq provides size, attribute, erase, insert.
template <typename Seq>
static int apply_frags(Seq &seq, const std::vector<deltafrag> &frags, RCSVers *addvers,
                       RCSVers *delvers)
{
    for (size_t i = frags.size(); i-- > 0;) {
        const deltafrag &df = frags[i];
        unsigned long n = seq.size();
        if (df.type == FRAG_DELETE) {
            // The position is tested first so that n - df.pos cannot wrap; writing the test as pos
            // + nlines > n could overflow with a saturated count.
            if (df.bad || df.pos > n || df.nlines > n - df.pos)
                return 0;
            // The lines are marked before they leave the sequence: a saved state may share them,
            // and that is how an annotation learns where its lines came from.
            if (delvers != nullptr)
                seq.attribute(df.pos, df.nlines, delvers);
            seq.erase(df.pos, df.nlines);
        } else {
            // A position equal to n is allowed and appends at the end.
            if (df.pos > n)
                return 0;
            seq.insert(df.pos, df.new_lines, df.len, addvers);
        }
    }
    return 1;
}

// ---- the public line vector ----

static void line_unref(struct line *l)
{
    if (--l->refcount == 0)
        free(l);
}

// The capacity starts above 0 because the growth loops double it and would not end from 0.
void linevector_init(struct linevector *vec)
{
    vec->nlines = 0;
    vec->lines_alloced = 10;
    vec->vector = static_cast<struct line **>(xmalloc(10 * sizeof(struct line *)));
}

// Inserts the lines of text before index pos, each copied into its own allocation with a count of
// 1. Returns 0 when pos lies past the end; empty text succeeds without looking at pos.
int linevector_add(struct linevector *vec, const char *text, size_t len, RCSVers *vers,
                   unsigned int pos)
{
    if (len == 0)
        return 1;
    if (pos > vec->nlines)
        return 0;
    std::vector<struct line *> fresh;
    split_lines(text, len, [&](const char *t, size_t n, int nl) {
        // The struct and its text share one block, which is why line_unref needs a single free.
        struct line *l = static_cast<struct line *>(xmalloc(sizeof(struct line) + n + 1));
        char *copy = reinterpret_cast<char *>(l + 1);
        memcpy(copy, t, n);
        copy[n] = '\0';
        l->text = copy;
        l->len = n;
        l->vers = vers;
        l->has_newline = nl;
        l->refcount = 1;
        fresh.push_back(l);
    });
    unsigned int add = (unsigned int)fresh.size();
    // Doubles until the new lines fit: 9 lines plus 35 make 44, so a capacity of 10 goes through
    // 20 and 40 to 80.
    if (vec->nlines + add > vec->lines_alloced) {
        while (vec->nlines + add > vec->lines_alloced)
            vec->lines_alloced *= 2;
        vec->vector = static_cast<struct line **>(
            xrealloc(vec->vector, vec->lines_alloced * sizeof(struct line *)));
    }
    // The gap is opened once for all the new lines; the ranges can overlap, hence memmove.
    memmove(vec->vector + pos + add, vec->vector + pos,
            (vec->nlines - pos) * sizeof(struct line *));
    memcpy(vec->vector + pos, fresh.data(), add * sizeof(struct line *));
    vec->nlines += add;
    return 1;
}

// Drops this vector's reference to the lines, which live on if another vector holds them. Nothing
// is checked here: pos + nlines must not exceed vec->nlines.
void linevector_delete(struct linevector *vec, unsigned int pos, unsigned int nlines)
{
    for (unsigned int i = pos; i < pos + nlines; ++i)
        line_unref(vec->vector[i]);
    memmove(vec->vector + pos, vec->vector + pos + nlines,
            (vec->nlines - pos - nlines) * sizeof(struct line *));
    vec->nlines -= nlines;
}

// Makes to share from's lines by counting them again, so a revision set through one vector shows
// in the other. Both must be initialized and be different vectors, since to releases its old lines
// first.
void linevector_copy(struct linevector *to, struct linevector *from)
{
    for (unsigned int i = 0; i < to->nlines; ++i)
        line_unref(to->vector[i]);
    if (from->nlines > to->lines_alloced) {
        while (from->nlines > to->lines_alloced)
            to->lines_alloced *= 2;
        to->vector = static_cast<struct line **>(
            xrealloc(to->vector, to->lines_alloced * sizeof(struct line *)));
    }
    for (unsigned int i = 0; i < from->nlines; ++i) {
        to->vector[i] = from->vector[i];
        ++to->vector[i]->refcount;
    }
    to->nlines = from->nlines;
}

// Can be called twice: the null vector left behind makes the second call return at once. The
// vector needs linevector_init before it is used again.
void linevector_free(struct linevector *vec)
{
    if (vec->vector == nullptr)
        return;
    for (unsigned int i = 0; i < vec->nlines; ++i)
        line_unref(vec->vector[i]);
    free(vec->vector);
    vec->vector = nullptr;
    vec->nlines = 0;
}

namespace {
// Lets apply_frags work on the public line vector; BlockSeq below offers the same four operations
// for rebuilding.
struct FlatSeq {
    struct linevector *v;
    const char *name;
    unsigned long size() const { return v->nlines; }
    void attribute(unsigned long pos, unsigned long n, RCSVers *vers)
    {
        for (unsigned long i = pos; i < pos + n; ++i)
            v->vector[i]->vers = vers;
    }
    void erase(unsigned long pos, unsigned long n)
    {
        linevector_delete(v, (unsigned)pos, (unsigned)n);
    }
    void insert(unsigned long pos, const char *text, size_t len, RCSVers *vers)
    {
        if (!linevector_add(v, text, len, vers, (unsigned)pos))
            error(1, 0, "invalid change text in %s", name);
    }
};
} // namespace

// Applies one script in place. Added lines get addvers; deleted ones are marked with delvers if it
// is not null. A malformed script is fatal, while one that does not fit the text returns 0 and may
// leave lines half changed.
int apply_rcs_changes(struct linevector *lines, const char *diffbuf, size_t difflen,
                      const char *name, RCSVers *addvers, RCSVers *delvers)
{
    std::vector<deltafrag> frags;
    parse_script(diffbuf, difflen, name, &frags);
    FlatSeq seq{lines, name};
    return apply_frags(seq, frags, addvers, delvers);
}

// Joins the lines into a malloc'd buffer with a closing NUL that is not counted in *lenp.
// has_newline must be 0 or 1, as it is added to the size directly.
static char *join_lines(struct line *const *lines, size_t n, size_t *lenp)
{
    size_t total = 0;
    for (size_t i = 0; i < n; ++i)
        total += lines[i]->len + (size_t)lines[i]->has_newline;
    char *buf = static_cast<char *>(xmalloc(total + 1));
    char *w = buf;
    for (size_t i = 0; i < n; ++i) {
        memcpy(w, lines[i]->text, lines[i]->len);
        w += lines[i]->len;
        if (lines[i]->has_newline)
            *w++ = '\n';
    }
    *w = '\0';
    *lenp = total;
    return buf;
}

// Applies a script to a whole text. On success the caller owns *retbuf; on a script that does not
// fit, the result is 0 with *retbuf null and *retlen 0. textbuf is copied line by line and stays
// the caller's.
int rcs_change_text(const char *name, char *textbuf, size_t textlen, const char *diffbuf,
                    size_t difflen, char **retbuf, size_t *retlen)
{
    struct linevector lines;
    linevector_init(&lines);
    auto guard = on_unwind([&] { linevector_free(&lines); });
    *retbuf = nullptr;
    *retlen = 0;
    if (!linevector_add(&lines, textbuf, textlen, nullptr, 0))
        error(1, 0, "cannot initialize line vector");
    int ok = apply_rcs_changes(&lines, diffbuf, difflen, name, nullptr, nullptr);
    if (!ok)
        error(0, 0, "invalid change text in %s", name);
    else
        *retbuf = join_lines(lines.vector, lines.nlines, retlen);
    // The guard is left armed and runs again on return, which does nothing because the vector is
    // null by then.
    linevector_free(&lines);
    return ok;
}

// ---- the rebuilder's line blocks ----

namespace {
// Blocks are filled to this many lines from the first text, and one is split again after it grows
// beyond twice this size.
const size_t BLOCK = 128;

// A line as a plain fetch keeps it: where it is and whether a newline
// ended it, in two words; a long history holds thousands of them.
struct fetch_line {
    const char *text;
    // "abc\n" is kept as 3 << 1 | 1 = 7, from which len() gives 3 and nl() true.
    size_t len_nl;              // length << 1 | has_newline

    size_t len() const { return len_nl >> 1; }
    bool nl() const { return len_nl & 1; }
};

// Makes the elements: a fetch needs only the text; an annotation needs
// each line's revision, so its lines live in an arena and the blocks hold
// pointers (saved states share them).
struct FetchLines {
    // The fetch policy for BlockSeq: revisions are dropped on creation and set_vers does nothing,
    // so marking lines costs no storage.
    typedef fetch_line elem;
    elem make(const char *t, size_t l, int nl, RCSVers *) { return fetch_line{t, l << 1 | (size_t)nl}; }
    static void set_vers(elem &, RCSVers *) {}
    static const char *text(const elem &e) { return e.text; }
    static size_t len(const elem &e) { return e.len(); }
    static bool nl(const elem &e) { return e.nl(); }
};

// The annotation policy: an element is a pointer, so copying a BlockSeq copies pointers and a
// later set_vers is seen in each copy that holds the line.
struct AnnotateLines {
    typedef struct line *elem;
    // A deque, because push_back leaves the addresses of existing elements valid; a vector would
    // move them and break the pointers in the blocks. The arena must outlive the sequences.
    std::deque<struct line> *arena;
    elem make(const char *t, size_t l, int nl, RCSVers *v)
    {
        // The values follow the member order of struct line. The count of 1 plays no part here, as
        // the arena releases the lines itself.
        arena->push_back(line{t, l, v, nl, 1});
        return &arena->back();
    }
    static void set_vers(elem &e, RCSVers *v) { e->vers = v; }
    static const char *text(const elem &e) { return e->text; }
    static size_t len(const elem &e) { return e->len; }
    static bool nl(const elem &e) { return e->has_newline; }
};

// A text as a list of blocks of lines. n equals the sum of the block sizes, and no block is left
// empty: erase removes emptied blocks, and insert creates one only together with lines for it.
template <typename L> struct BlockSeq {
    typedef typename L::elem elem;
    std::vector<std::vector<elem>> blocks;
    unsigned long n = 0;
    L lines{};

    unsigned long size() const { return n; }

    // Block index and offset of line pos (pos == n: the end).
    void locate(unsigned long pos, size_t *bi, size_t *off) const
    {
        // Positions in the second half are counted from the end, so edits there pass few blocks.
        // With blocks of 128, 128 and 44 lines (n = 300), pos 290 leaves after = 10, giving block
        // 2, offset 34.
        if (pos > n / 2 && pos <= n && !blocks.empty()) {
            // From the end: going back revision by revision mostly edits
            // the end of the text.
            unsigned long after = n - pos;      // lines after pos
            size_t i = blocks.size() - 1;
            // A position on a block border goes to the end of the earlier block: in the same text,
            // pos 256 gives after = 44, moves back one block and ends at block 1, offset 128.
            // attribute and erase cope by stepping on to the next block.
            while (i > 0 && after >= blocks[i].size()) {
                after -= blocks[i].size();
                --i;
            }
            if (after > blocks[i].size())
                after = blocks[i].size();
            *bi = i;
            *off = blocks[i].size() - after;
            return;
        }
        size_t i = 0;
        // The strict comparison gives the same answer on a border as the search from the end: pos
        // 128 stays in block 0 at offset 128.
        while (i < blocks.size() && pos > blocks[i].size()) {
            pos -= blocks[i].size();
            ++i;
        }
        // A position past the end becomes the end of the last block, so the index is valid
        // whenever there is a block.
        if (i == blocks.size() && i > 0) {
            --i;
            pos = blocks[i].size();
        }
        *bi = i;
        *off = pos;
    }
    void attribute(unsigned long pos, unsigned long cnt, RCSVers *vers)
    {
        size_t bi, off;
        locate(pos, &bi, &off);
        // The offset applies to the first block; a range that goes on into later blocks continues
        // from their start.
        for (; cnt > 0 && bi < blocks.size(); ++bi, off = 0)
            for (; off < blocks[bi].size() && cnt > 0; ++off, --cnt)
                L::set_vers(blocks[bi][off], vers);
    }
    void erase(unsigned long pos, unsigned long cnt)
    {
        size_t bi, off;
        locate(pos, &bi, &off);
        // Must follow locate, which uses n to count from the end. The caller has checked that cnt
        // lines exist after pos.
        n -= cnt;
        while (cnt > 0 && bi < blocks.size()) {
            std::vector<elem> &b = blocks[bi];
            size_t take = b.size() - off < cnt ? b.size() - off : cnt;
            b.erase(b.begin() + (long)off, b.begin() + (long)(off + take));
            cnt -= take;
            // Removing an emptied block brings the next one to index bi, so bi advances only when
            // the block stays.
            if (b.empty())
                blocks.erase(blocks.begin() + (long)bi);
            else
                ++bi;
            off = 0;
        }
    }
    std::vector<elem> fresh;            // scratch, kept to save allocations

    void insert(unsigned long pos, const char *text, size_t len, RCSVers *vers)
    {
        // Also taken when earlier deletions removed all the lines; pos can then only be 0 and
        // needs no lookup.
        if (blocks.empty()) {
            // The first text (the head): straight into blocks of BLOCK lines.
            split_lines(text, len, [&](const char *t, size_t l, int nl) {
                if (blocks.empty() || blocks.back().size() == BLOCK) {
                    blocks.emplace_back();
                    blocks.back().reserve(BLOCK);
                }
                blocks.back().push_back(lines.make(t, l, nl, vers));
                ++n;
            });
            return;
        }
        fresh.clear();
        split_lines(text, len, [&](const char *t, size_t l, int nl) {
            fresh.push_back(lines.make(t, l, nl, vers));
        });
        if (fresh.empty())
            return;
        // fresh is filled before the lookup and n is raised after it, so that locate sees a count
        // that agrees with the blocks.
        size_t bi, off;
        locate(pos, &bi, &off);
        std::vector<elem> &b = blocks[bi];
        b.insert(b.begin() + (long)off, fresh.begin(), fresh.end());
        n += fresh.size();
        // A block of 128 lines that receives 200 more has 328 and becomes blocks of 128, 128 and
        // 72. The parts are copied out first, because erasing the block ends the life of what b
        // refers to.
        if (b.size() > 2 * BLOCK) {
            std::vector<std::vector<elem>> parts;
            for (size_t s = 0; s < b.size(); s += BLOCK)
                parts.emplace_back(b.begin() + (long)s,
                                   b.begin() + (long)(s + BLOCK < b.size() ? s + BLOCK : b.size()));
            blocks.erase(blocks.begin() + (long)bi);
            blocks.insert(blocks.begin() + (long)bi, parts.begin(), parts.end());
        }
    }
    template <typename F> void each(F &&f) const
    {
        for (const auto &b : blocks)
            for (const elem &l : b)
                f(l);
    }
    // The lines joined into a new NUL-terminated buffer.
    char *join(size_t *lenp) const
    {
        // Two passes: the first adds up the lengths and newlines so that the second can write into
        // one buffer of the exact size. The caller frees it.
        size_t total = 0;
        each([&](const elem &l) { total += L::len(l) + L::nl(l); });
        char *buf = static_cast<char *>(xmalloc(total + 1));
        char *w = buf;
        each([&](const elem &l) {
            memcpy(w, L::text(l), L::len(l));
            w += L::len(l);
            if (L::nl(l))
                *w++ = '\n';
        });
        *w = '\0';
        *lenp = total;
        return buf;
    }
};
} // namespace

// ---- reading delta texts without touching their bytes ----

// The next revision number, not terminated; 0 at end of file.
static int peek_revnum(struct rcsbuffer *rb, const char **nump, size_t *lenp)
{
    // Returns 1 with *nump pointing into the reader's bytes and the reader moved just past the
    // number, or 0 when only white space is left. Codes 8 to 13 and the blank count as white
    // space.
    char *p = rb->ptr, *end = rb->ptrend;
    while (p < end && (*p == ' ' || (*p >= 8 && *p <= 13)))
        ++p;
    if (p == end) {
        rb->ptr = p;
        return 0;
    }
    char *s = p;
    while (p < end && (is_digit(*p) || *p == '.'))
        ++p;
    // A number must be followed by its delta text, so reaching the end here means a cut-off file.
    if (p == end)
        error(1, 0, "unexpected EOF reading revision number in RCS file %s", rb->filename);
    if (!(*p == ' ' || (*p >= 8 && *p <= 13)))
        error(1, 0, "unexpected '\\x%x' reading revision number in RCS file %s",
              (unsigned)(unsigned char)*p, rb->filename);
    *nump = s;
    *lenp = (size_t)(p - s);
    rb->ptr = p;
    return 1;
}

// A string value located in the reader's bytes.
struct span {
    // Bounds of the contents between the "@" signs, without them. A null b means no such string
    // was found; embedded_at counts the "@@" pairs inside.
    const char *b = nullptr, *e = nullptr;
    int embedded_at = 0;
};

static inline bool ws(char c)
{
    return c == ' ' || (c >= 8 && c <= 13);
}

// Closing "@" of the string whose contents start at p.
static char *string_close(const struct rcsbuffer *rb, char *p, int *emb)
{
    // Jumps from "@" to "@" and steps over doubled ones, counting them in *emb: for "a@@b@" it
    // returns the last "@" and adds 1. An "@" that is the final byte of the file closes the
    // string.
    char *end = rb->ptrend;
    for (;; p += 2, ++*emb) {
        p = static_cast<char *>(memchr(p, '@', (size_t)(end - p)));
        if (p == nullptr)
            error(1, 0, "EOF while looking for end of string in RCS file %s", rb->filename);
        if (p + 1 >= end || p[1] != '@')
            return p;
    }
}

// Reads a delta text's phrases through `text` without writing to them, so
// that an annotation can come back and read them again. The log and text
// are left as spans (empty when absent or not strings).
static void scan_deltatext(struct rcsbuffer *rb, const char *path, span *log, span *text)
{
    *log = span();
    *text = span();
    // Reads key after key and returns once "text" has been read, with the reader just behind it
    // and thus before the next revision number. Since the bytes are not changed, the reader can be
    // set back and this part read again.
    for (;;) {
        char *p = rb->ptr, *end = rb->ptrend;
        while (p < end && ws(*p))
            ++p;
        if (p == end)
            error(1, 0, "%s does not appear to be a valid rcs file", path);
        char *k = p;
        while (p < end && !ws(*p) && *p != ';')
            ++p;
        if (p == end)
            error(1, 0, "EOF in key in RCS file %s", rb->filename);
        // Byte by byte: a call per key costs more than the comparison.
        bool is_text = p - k == 4 && k[0] == 't' && k[1] == 'e' && k[2] == 'x' && k[3] == 't';
        bool is_log = p - k == 3 && k[0] == 'l' && k[1] == 'o' && k[2] == 'g';
        bool is_str_key = is_text || is_log
                          || (p - k == 4 && k[0] == 'd' && k[1] == 'e' && k[2] == 's' && k[3] == 'c');
        // A key directly followed by ";" has no value; for "text" this still ends the delta text,
        // with the span left empty.
        if (*p == ';') {
            rb->ptr = p + 1;
            if (is_text)
                return;
            continue;
        }
        while (p < end && ws(*p))
            ++p;
        if (p == end)
            error(1, 0, "EOF while looking for value in RCS file %s", rb->filename);
        // For "text", "log" and "desc" the string is the whole value and no ";" is expected after
        // it. Other keys go to the loop below, which reads up to a ";".
        if (*p == '@' && is_str_key) {
            span sp;
            sp.b = p + 1;
            sp.e = string_close(rb, p + 1, &sp.embedded_at);
            rb->ptr = const_cast<char *>(sp.e) + 1;
            if (is_log)
                *log = sp;
            if (is_text) {
                *text = sp;
                return;
            }
            continue;
        }
        for (;;) {
            if (p == end)
                error(1, 0, "EOF in value in RCS file %s", rb->filename);
            if (*p == ';')
                break;
            // Strings inside a value are skipped whole, so that a ";" within them does not end the
            // value too early.
            if (*p == '@') {
                int emb = 0;
                p = string_close(rb, p + 1, &emb);
            }
            ++p;
        }
        rb->ptr = p + 1;
        if (is_text)
            return;
    }
}

// The bytes of a string with "@@" turned into "@": in place in the reader
// when there is nothing to undo, else a copy kept in `store`.
static const char *span_text(const span &sp, size_t *lenp, std::deque<std::string> *store)
{
    if (sp.b == nullptr) {
        *lenp = 0;
        return "";
    }
    if (sp.embedded_at == 0) {
        *lenp = (size_t)(sp.e - sp.b);
        return sp.b;
    }
    // The store is a deque so that adding a string does not move the earlier ones: lines may still
    // point into them, and a short string keeps its bytes inside the object itself.
    store->emplace_back();
    std::string &s = store->back();
    s.reserve((size_t)(sp.e - sp.b));
    // Copies one "@" and skips its twin, so "a@@b" becomes "a@b" with length 3.
    for (const char *p = sp.b; p < sp.e; ++p) {
        s += *p;
        if (*p == '@')
            ++p;
    }
    *lenp = s.size();
    return s.data();
}

// ---- annotation output ----

const char *month_printname(const char *month)
{
    static const char *const names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // atoi stops at the first non-digit, so annotate_line can pass the rest of a date: "03.15.10"
    // gives 3 and "Mar".
    int m = atoi(month);
    if (m < 1 || m > 12)
        return "???";
    return names[m - 1];
}

// Prints one annotated line. The date "99.03.15.10.20.30" is shown as "15-Mar-99"; a four-digit
// year is cut to its last two digits. A newline is added even if the line had none in the
// revision.
static void annotate_line(const struct line *l, const RCSVers *v)
{
    std::string out;
    char buf[64];
    snprintf(buf, sizeof buf, "%-12s (%-8.8s ", v->version, v->author ? v->author : "");
    out = buf;
    const char *date = v->date ? v->date : "";
    const char *ym = strchr(date, '.');
    if (ym == nullptr) {
        out += "?\?-?\?\?-?\?";
    } else {
        const char *md = strchr(ym + 1, '.');
        if (md == nullptr)
            out += "?\?";
        else
            out.append(md + 1, strnlen(md + 1, 2));
        out += '-';
        out += month_printname(ym + 1);
        out += '-';
        out.append(ym - 2 >= date ? ym - 2 : date, ym - 2 >= date ? 2 : (size_t)(ym - date));
    }
    out += "): ";
    out.append(l->text, l->len);
    out += '\n';
    trk_output(out.data(), out.size());
}

// ---- rebuilding a revision ----

// The first `count` numbers of rev, or empty if it has fewer.
static std::string first_numbers(const char *rev, int count)
{
    const char *p = rev;
    for (int i = 0; i < count; ++i) {
        const char *dot = strchr(p, '.');
        if (i == count - 1)
            return std::string(rev, dot ? (size_t)(dot - rev) : strlen(rev));
        if (dot == nullptr)
            return std::string();
        p = dot + 1;
    }
    return std::string();
}

// The record of the delta text numbered num (len bytes, not terminated).
// Texts come in the order of the revision tree, so the node after the last
// one found is tried before the hash lookup.
static Node *path_version(RCSNode *rcs, Node *guess, const char *num, size_t len,
                          std::string *numbuf)
{
    // The guess may be the list's header node when the last record has just been used; it has no
    // revision to compare and is skipped.
    if (guess != rcs->versions->list) {
        const char *k = guess->key;
        size_t i = 0;
        while (i < len && k[i] == num[i])
            ++i;
        // The key must also end here, or "1.2" would match a record for "1.20". The loop above
        // cannot run past the key, because num holds digits and dots and so differs from its
        // closing NUL.
        if (i == len && k[len] == '\0')
            return guess;
    }
    numbuf->assign(num, len);
    return findnode(rcs->versions, numbuf->c_str());
}

// RCS_deltas over lines of kind L (a fetch's plain lines, an annotation's
// attributed ones).
template <typename L>
static void rebuild(RCSNode *rcs, struct rcsbuffer *rcsbuf, const char *version,
                    enum rcs_delta_op op, L lines, char **text, size_t *len, char **log,
                    size_t *loglen)
{
    // Lines point into these strings until the result is joined or printed, so they are kept for
    // the whole rebuild rather than per revision.
    std::deque<std::string> unescaped;     // texts that held "@@"
    std::vector<deltafrag> frags;
    std::string numbuf;
    // cur is the text being edited; headlines is the wanted revision once reached; trunklines is
    // the trunk text at the point where the path left for a branch, used by annotations.
    BlockSeq<L> cur, headlines, trunklines;
    cur.lines = lines;
    RCSVers *vers = nullptr, *prev_vers = nullptr, *trunkvers = nullptr;
    Node *guess = rcs->versions->list->next;
    const char *next = nullptr;
    size_t nextlen = 0;
    bool ishead = true, onbranch = false, foundhead = false;
    long trunk_resume = 0;
    int depth = 2;
    std::string branchversion = first_numbers(version, 2);
    if (branchversion.empty())
        branchversion = version;

    for (;;) {
        const char *num = nullptr;
        size_t numlen = 0;
        if (!peek_revnum(rcsbuf, &num, &numlen))
            error(1, 0, "unexpected EOF reading RCS file %s", rcs->path);
        // The first delta text belongs to the head. After it, next names the one text wanted;
        // others are read over without being applied.
        bool onpath = ishead || (next && nextlen == numlen && memcmp(next, num, numlen) == 0);
        span logsp, textsp;
        if (!onpath) {
            scan_deltatext(rcsbuf, rcs->path, &logsp, &textsp);
            continue;
        }
        Node *vn = path_version(rcs, guess, num, numlen, &numbuf);
        if (vn == nullptr)
            error(1, 0, "mismatch in rcs file %s between deltas and deltatexts", rcs->path);
        guess = vn->next;
        vers = static_cast<RCSVers *>(vn->data);
        scan_deltatext(rcsbuf, rcs->path, &logsp, &textsp);
        // Only the wanted revision's log is kept, copied and NUL-terminated, so it does not depend
        // on the reader's bytes. tmp can be local because the copy is made at once.
        if (log && logsp.b != nullptr && strcmp(vers->version, version) == 0) {
            size_t n;
            std::deque<std::string> tmp;
            const char *t = span_text(logsp, &n, &tmp);
            free(*log);
            *log = static_cast<char *>(xmalloc(n + 1));
            memcpy(*log, t, n);
            (*log)[n] = '\0';
            if (loglen)
                *loglen = n;
        }
        size_t vallen = 0;
        const char *body = span_text(textsp, &vallen, &unescaped);

        if (ishead) {
            // The head's text is stored whole, not as a script. Its lines start without a revision
            // and get one later, if a trunk step deletes them.
            cur.insert(0, body, vallen, nullptr);
            ishead = false;
        } else {
            frags.clear();
            parse_script(body, vallen, rcs->path, &frags);
            // Only an annotation needs to know which revision deleted a line.
            RCSVers *delvers = onbranch || op != RCS_ANNOTATE ? nullptr : prev_vers;
            // On the trunk a script leads to the older revision, so a line it deletes was brought
            // in by the newer one, prev_vers. On a branch scripts lead forward, so added lines
            // belong to vers; deleted ones stay unmarked, as the saved trunk text may share them.
            if (!apply_frags(cur, frags, onbranch ? vers : nullptr, delvers))
                error(1, 0, "invalid change text in %s", rcs->path);
        }

        next = vers->next;
        nextlen = next ? strlen(next) : 0;
        if (branchversion == vers->version) {
            // Reaching branchversion short of the wanted version means the path turns here onto a
            // branch.
            if (strcmp(version, vers->version) != 0) {
                if (!onbranch) {
                    if (op == RCS_ANNOTATE) {
                        // The trunk's text, record and reading position are saved at the first
                        // turn only; a branch off a branch keeps the values from the trunk.
                        trunklines = cur;
                        trunkvers = vers;
                        trunk_resume = rcsbuf_ftell(rcsbuf);
                    }
                    for (auto &b : cur.blocks)
                        for (auto &l : b)
                            L::set_vers(l, nullptr);
                }
                onbranch = true;
                if (vers->branches == nullptr)
                    error(1, 0, "missing expected branches in %s", rcs->path);
                std::string branch = first_numbers(version, depth + 1);
                std::string turn = first_numbers(version, depth + 2);
                if (branch.empty() || turn.empty())
                    error(1, 0, "version number confusion in %s", rcs->path);
                depth += 2;
                branchversion = turn;
                Node *b = nullptr;
                // The dot keeps "1.2.2" from matching a revision on branch "1.2.20".
                std::string prefix = branch + ".";
                for (Node *p = vers->branches->list->next; p != vers->branches->list; p = p->next)
                    if (strncmp(p->key, prefix.c_str(), prefix.size()) == 0) {
                        b = p;
                        break;
                    }
                if (b == nullptr)
                    error(1, 0, "missing expected branch in %s", rcs->path);
                // The step goes to the branch's first revision in place of the next one on the
                // trunk, which was set above.
                next = b->key;
                nextlen = strlen(next);
            } else {
                foundhead = true;
                // A fetch has all it needs, so the text is moved out and the remaining deltas are
                // not read.
                if (op == RCS_FETCH) {
                    headlines = std::move(cur);
                    break;
                }
                // An annotation reads on down the trunk. headlines shares its lines with cur, so
                // marks made while cur is taken back to older revisions show up in headlines.
                headlines = cur;
                if (onbranch) {
                    // Back to the trunk, to attribute the lines it gave the branch.
                    cur = trunklines;
                    onbranch = false;
                    vers = trunkvers;
                    next = trunkvers->next;
                    nextlen = next ? strlen(next) : 0;
                    rcsbuf->ptr = rcsbuf->base + trunk_resume;
                }
            }
        }
        // After the return from a branch, vers is the branch point, so the lines deleted by the
        // next trunk script are credited to it and not to the branch revision.
        prev_vers = vers;
        if (next == nullptr)
            break;
    }

    if (!foundhead)
        error(1, 0, "could not find desired version %s in %s", version, rcs->path);

    if constexpr (std::is_same_v<L, FetchLines>)
        *text = headlines.join(len);
    else
        headlines.each([&](struct line *const &l) {
            // A line still unmarked survived each step down the trunk, so it belongs to the last
            // revision visited there, which is prev_vers.
            annotate_line(l, l->vers ? l->vers : prev_vers);
        });
}

// Rebuilds one revision: RCS_FETCH puts the text in *text and *len, any other op prints an
// annotation and leaves them alone. With a null fp the reader is opened and given back here;
// otherwise rcsbuf stays with the caller. *log is null if the revision has no log string.
int RCS_deltas(RCSNode *rcs, FILE *fp, struct rcsbuffer *rcsbuf, const char *version,
               enum rcs_delta_op op, char **text, size_t *len, char **log, size_t *loglen)
{
    FILE *fp_local = nullptr;
    struct rcsbuffer rb_local;
    if (fp == nullptr) {
        rcsbuf_cache_open(rcs, rcs->delta_pos, &fp_local, &rb_local);
        rcsbuf = &rb_local;
    }
    if (log) {
        *log = nullptr;
        if (loglen)
            *loglen = 0;
    }
    if (op == RCS_FETCH) {
        rebuild(rcs, rcsbuf, version, op, FetchLines{}, text, len, log, loglen);
    } else {
        // Declared outside rebuild so that the lines outlast the sequences pointing at them.
        std::deque<struct line> arena;
        rebuild(rcs, rcsbuf, version, op, AnnotateLines{&arena}, text, len, log, loglen);
    }
    if (fp_local != nullptr)
        rcsbuf_cache(rcs, &rb_local);
    return 0;
}

// ---- keywords ----

char *escape_keyword_value(const char *value, int *free_value)
{
    // Without special characters the argument itself is returned and must not be freed; otherwise
    // the result is a new string and *free_value is 1. "a b" becomes "a\040b", so a value with
    // blanks stays one word in the Header and Id lines.
    if (strpbrk(value, "\t\n $\\") == nullptr) {
        *free_value = 0;
        return const_cast<char *>(value);
    }
    std::string out;
    for (const char *cp = value; *cp; ++cp) {
        switch (*cp) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case ' ': out += "\\040"; break;
        case '$': out += "\\044"; break;
        case '\\': out += "\\\\"; break;
        default: out += *cp; break;
        }
    }
    *free_value = 1;
    return xstrdup(out.c_str());
}

char *printable_date(const char *rcs_date)
{
    int year = 0, mon = 0, mday = 0, hour = 0, min = 0, sec = 0;
    sscanf(rcs_date, "%d.%d.%d.%d.%d.%d", &year, &mon, &mday, &hour, &min, &sec);
    // Years below 1900 are taken as counted from 1900: "99.03.15.10.20.30" becomes "1999/03/15
    // 10:20:30". The result is malloc'd.
    if (year < 1900)
        year += 1900;
    char buf[96];
    snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", year, mon, mday, hour, min, sec);
    return xstrdup(buf);
}

static std::string keyword_value(RCSNode *rcs, RCSVers *ver, const char *name, int kw,
                                 const char *locker)
{
    auto escaped = [](const char *s) {
        int f;
        char *e = escape_keyword_value(s, &f);
        std::string r = e;
        if (f)
            free(e);
        return r;
    };
    auto date = [&]() {
        char *d = printable_date(ver->date ? ver->date : "");
        std::string r = d;
        free(d);
        return r;
    };
    const char *author = ver->author ? ver->author : "";
    const char *state = ver->state ? ver->state : "";
    switch (kw) {
    case KEYWORD_AUTHOR: return author;
    case KEYWORD_DATE: return date();
    case KEYWORD_HEADER:
    case KEYWORD_ID: {
        // Header shows the whole path and Id the last component; the rest is the same. The locker
        // is set only in kvl mode.
        std::string path = escaped(kw == KEYWORD_HEADER ? rcs->path : last_component(rcs->path));
        std::string v = path + " " + ver->version + " " + date() + " " + author + " " + state;
        if (locker)
            v = v + " " + locker;
        return v;
    }
    case KEYWORD_LOCKER: return locker ? locker : "";
    // Log has the file name as its value; the log text itself is added by append_log.
    case KEYWORD_LOG:
    case KEYWORD_RCSFILE: return escaped(last_component(rcs->path));
    // A tag that starts with a digit is a revision number, not a symbolic name, and gives an empty
    // value.
    case KEYWORD_NAME: return name && !isdigit((unsigned char)*name) ? name : "";
    case KEYWORD_REVISION: return ver->version;
    case KEYWORD_SOURCE: return escaped(rcs->path);
    case KEYWORD_STATE: return state;
    }
    return "";
}

// The lines that the Log keyword inserts after its replacement.
static void append_log(std::string *sub, RCSVers *ver, const char *log, size_t loglen,
                       const char *leader, size_t leader_len)
{
    // sp_len is the leader without trailing blanks, used where no text follows. With the leader "
    // * ", the log "fix\n\nmore\n" gives " * fix", " *" and " * more".
    size_t sp_len = leader_len;
    while (sp_len > 0 && leader[sp_len - 1] == ' ')
        --sp_len;
    char *date = printable_date(ver->date ? ver->date : "");
    *sub += '\n';
    sub->append(leader, leader_len);
    *sub += "Revision ";
    *sub += ver->version;
    *sub += "  ";
    *sub += date;
    *sub += "  ";
    *sub += ver->author ? ver->author : "";
    *sub += '\n';
    free(date);
    const char *sl = log, *end = log + loglen;
    while (log && sl < end) {
        const char *nl = static_cast<const char *>(memchr(sl, '\n', (size_t)(end - sl)));
        size_t n = nl ? (size_t)(nl - sl) : (size_t)(end - sl);
        sub->append(leader, n == 0 ? sp_len : leader_len);
        sub->append(sl, n);
        *sub += '\n';
        sl += n + (nl ? 1 : 0);
    }
    // Starts one more line, onto which whatever followed the keyword on its original line is
    // moved.
    sub->append(leader, sp_len);
}

// Replaces keywords in buf. *retbuf is buf itself when nothing changed or the sizes came out
// equal, else a new malloc'd text; callers compare the pointers to know whether to free it. buf
// must be writable, as it may be edited in place.
void expand_keywords(RCSNode *rcs, RCSVers *ver, const char *name, const char *log,
                     size_t loglen, enum kflag expand, char *buf, size_t len, char **retbuf,
                     size_t *retlen)
{
    *retbuf = buf;
    *retlen = len;
    if (expand == KFLAG_O || expand == KFLAG_B)
        return;
    const char *locker = nullptr;
    if (expand == KFLAG_KVL) {
        Node *lock = findnode(RCS_getlocks(rcs), ver->version);
        if (lock)
            locker = static_cast<char *>(lock->data);
    }

    // Replacements are collected first, in rising order and without overlap, so the final size is
    // known before anything is written.
    struct piece {
        size_t from, to;        // replaced stretch [from, to) of buf
        std::string sub;
    };
    std::vector<piece> pieces;
    const char *end = buf + len;
    char *srch = buf;
    for (;;) {
        char *dollar = static_cast<char *>(memchr(srch, '$', (size_t)(end - srch)));
        if (dollar == nullptr)
            break;
        srch = dollar + 1;
        char *s = srch;
        while (s < end && isalpha((unsigned char)*s))
            ++s;
        if (s == end)
            break;
        size_t slen = (size_t)(s - srch);
        int kw = 0;
        for (; keywords[kw].string; ++kw)
            if (keywords[kw].len == slen && memcmp(keywords[kw].string, srch, slen) == 0)
                break;
        // Going on from just behind the "$" lets the next "$" open a keyword of its own.
        if (keywords[kw].string == nullptr)
            continue;
        if (*s == ':') {
            // A value must be closed by "$" on the same line; otherwise the text is not a keyword
            // and stays as it is.
            while (s < end && *s != '$' && *s != '\n')
                ++s;
            if (s == end || *s != '$')
                continue;
        } else if (*s != '$') {
            continue;
        }

        // Replace [srch, s) (kv, kvl, k) or [srch-1, s+1) (v).
        piece pc;
        std::string value;
        if (expand != KFLAG_K)
            value = keyword_value(rcs, ver, name, kw, locker);
        // In v mode the dollar signs go too: "$Revision$" becomes "1.2". In the others they stay:
        // kv gives "$Revision: 1.2 $", and k turns "$Revision: 1.1 $" back into "$Revision$".
        if (expand == KFLAG_V) {
            pc.from = (size_t)(dollar - buf);
            pc.to = (size_t)(s + 1 - buf);
            pc.sub = value;
        } else {
            pc.from = (size_t)(srch - buf);
            pc.to = (size_t)(s - buf);
            pc.sub = keywords[kw].string;
            if (expand != KFLAG_K) {
                pc.sub += ": ";
                pc.sub += value;
                pc.sub += ' ';
            }
        }
        static const char no_log[] = "checked in with -k by ";
        // A log consisting of exactly this text adds no lines. A missing log still gets the
        // "Revision" line, as append_log accepts null.
        if (kw == KEYWORD_LOG
            && !(log != nullptr && loglen == sizeof no_log - 1 && memcmp(log, no_log, loglen) == 0)) {
            // The text before the keyword on its line, such as a comment sign, is the leader
            // repeated before the log lines.
            const char *start = dollar;
            while (start > buf && start[-1] != '\n')
                --start;
            // The log lines must come after the closing "$", so the piece takes that sign in and
            // writes it itself.
            if (expand != KFLAG_V) {
                pc.sub += '$';
                pc.to = (size_t)(s + 1 - buf);
            }
            append_log(&pc.sub, ver, log, loglen, start, (size_t)(dollar - start));
        }
        // The closing "$" belongs to this keyword and opens no other: in
        // "$Id$Revision$" only Id is a keyword, as the RCS tools read it.
        srch = s + 1;
        pieces.push_back(std::move(pc));
    }
    if (pieces.empty())
        return;

    bool same_size = true;
    size_t total = len;
    for (const piece &pc : pieces) {
        if (pc.sub.size() != pc.to - pc.from)
            same_size = false;
        total = total - (pc.to - pc.from) + pc.sub.size();
    }
    // With equal sizes the bytes are overwritten in place: going from "Revision: 1.1 " to
    // "Revision: 1.2 " replaces 14 bytes by 14 and needs no new buffer.
    if (same_size) {
        for (const piece &pc : pieces)
            memcpy(buf + pc.from, pc.sub.data(), pc.sub.size());
        return;
    }
    char *out = static_cast<char *>(xmalloc(total + 1));
    char *w = out;
    size_t at = 0;
    // Copies the untouched stretch before a piece, then its replacement; at marks where the old
    // text resumes.
    for (const piece &pc : pieces) {
        memcpy(w, buf + at, pc.from - at);
        w += pc.from - at;
        memcpy(w, pc.sub.data(), pc.sub.size());
        w += pc.sub.size();
        at = pc.to;
    }
    memcpy(w, buf + at, len - at);
    w += len - at;
    *w = '\0';
    *retbuf = out;
    *retlen = total;
}

// ---- checkout ----

char *RCS_check_kflag(const char *arg)
{
    static const char *const keyword_usage[] = {
        "%s %s: invalid RCS keyword expansion mode\n",
        "Valid expansion modes include:\n",
        "   -kkv\tGenerate keywords using the default form.\n",
        "   -kkvl\tLike -kkv, except locker's name inserted.\n",
        "   -kk\tGenerate only keyword names in keyword strings.\n",
        "   -kv\tGenerate only keyword values in keyword strings.\n",
        "   -ko\tGenerate the old keyword string (no changes from checked in file).\n",
        "   -kb\tGenerate binary file unmodified (merges not allowed) (RCS 5.7).\n",
        "(Specify the --help global option for a list of other help options)\n",
        nullptr,
    };
    // The argument comes without "-k": "b" returns a malloc'd "-kb", the form mode_of takes apart
    // again.
    for (const char *const *cpp = kflags; *cpp; ++cpp)
        if (strcmp(arg, *cpp) == 0)
            return xstrdup((std::string("-k") + arg).c_str());
    usage(keyword_usage);
}

static enum kflag mode_of(RCSNode *rcs, const char *options)
{
    // Non-empty options must start with "-k", which is skipped: "-kb" gives "b". Otherwise the
    // file's own setting applies, and kv if it has none. An unknown mode is reported and treated
    // as kv.
    const char *mode = options && *options ? options + 2 : rcs->expand;
    if (mode == nullptr)
        return KFLAG_KV;
    for (int i = 0; kflags[i]; ++i)
        if (strcmp(mode, kflags[i]) == 0)
            return (enum kflag)i;
    error(0, 0, "internal error: unsupported substitution string -k%s", mode);
    return KFLAG_KV;
}

// Members of hard-link groups already written in this run, by group.
static std::map<std::string, std::string> &checked_out_links()
{
    static std::map<std::string, std::string> links;
    return links;
}

static std::string link_group(const char *workfile, List *hardlinks)
{
    // Builds a key that is the same for all members of a group: the directory, then the sorted
    // names, each after a newline. For "src/b" with members b and a it is "src/\na\nb".
    std::string dir = workfile;
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? std::string() : dir.substr(0, slash + 1);
    std::vector<std::string> names;
    for (Node *p = hardlinks->list->next; p != hardlinks->list; p = p->next)
        names.push_back(p->key);
    std::sort(names.begin(), names.end());
    std::string key = dir;
    for (auto &n : names)
        key += "\n" + n;
    return key;
}

// What a revision's newphrases say about the file when permissions are kept.
struct perms_info {
    // The pointers here borrow from the revision's record and must not be freed. The has_ flags
    // tell a recorded 0 from a value that is absent.
    const char *symlink = nullptr;
    bool has_owner = false, has_group = false, has_mode = false;
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;
    const char *special = nullptr;
    List *hardlinks = nullptr;
};

static const char *delta_field(RCSVers *v, const char *key)
{
    if (v == nullptr || v->other_delta == nullptr)
        return nullptr;
    Node *n = findnode(v->other_delta, key);
    return n ? static_cast<const char *>(n->data) : nullptr;
}

static perms_info read_perms(RCSVers *v)
{
    perms_info pi;
    pi.symlink = delta_field(v, "symlink");
    if (const char *o = delta_field(v, "owner"))
        pi.has_owner = true, pi.owner = (uid_t)strtoul(o, nullptr, 10);
    if (const char *g = delta_field(v, "group"))
        pi.has_group = true, pi.group = (gid_t)strtoul(g, nullptr, 10);
    // Permissions are recorded in octal, owner and group in decimal.
    if (const char *m = delta_field(v, "permissions"))
        pi.has_mode = true, pi.mode = (mode_t)strtoul(m, nullptr, 8);
    pi.special = delta_field(v, "special");
    pi.hardlinks = v ? v->hardlinks : nullptr;
    return pi;
}

// Creates the special file or symbolic link a revision stands for; 1 if done.
static int checkout_special(RCSNode *rcs, const char *rev, const perms_info &pi,
                            const char *dest, bool to_function, bool to_stdout)
{
    if (pi.symlink) {
        if (dest == nullptr)
            error(1, 0, "symbolic link %s:%s cannot be piped", rcs->path, rev);
        // symlink fails if the name exists, so an old file or link has to go first.
        if (islink(dest) || isfile(dest))
            if (unlink(dest) < 0 && errno != ENOENT)
                error(1, errno, "cannot remove %s", dest);
        if (symlink(pi.symlink, dest) < 0)
            error(1, errno, "cannot create symbolic link from %s to %s", dest, pi.symlink);
        return 1;
    }
    if (pi.special == nullptr)
        return 0;
    // Sixteen characters and the closing NUL, matching the %16s below.
    char type[17];
    unsigned long devnum;
    if (sscanf(pi.special, "%16s %lu", type, &devnum) != 2)
        error(1, 0, "%s:%s has bad `special' newphrase %s", rcs->path, rev, pi.special);
    mode_t kind = 0;
    if (strcmp(type, "character") == 0)
        kind = S_IFCHR;
    else if (strcmp(type, "block") == 0)
        kind = S_IFBLK;
    else
        error(1, 0, "%s is a special file of unsupported type `%s'", rcs->path, type);
    // These two checks also make sure that dest is a real name before the calls below use it.
    if (to_function)
        error(1, 0, "special file %s cannot be piped to anything", rcs->path);
    if (to_stdout)
        error(1, 0, "special file %s cannot be written to stdout", rcs->path);
    if (islink(dest) || isfile(dest))
        unlink(dest);
    if (mknod(dest, kind | (pi.has_mode ? pi.mode : 0600), (dev_t)devnum) < 0)
        error(1, errno, "could not create special file %s", dest);
    return 1;
}

// The process umask; it is changed only for a moment around a creation and
// put back, so reading it once is enough.
static mode_t process_umask()
{
    // The umask can be read only by setting it, hence the pair of calls; -1 stands for not read
    // yet.
    static mode_t mask = (mode_t)-1;
    if (mask == (mode_t)-1) {
        mask = umask(0);
        umask(mask);
    }
    return mask;
}

static bool write_all(int fd, const char *value, size_t len)
{
    // write may take just part of the data or be interrupted, so it is repeated from where it
    // stopped. A result of 0 counts as failure, which avoids an endless loop.
    while (len > 0) {
        ssize_t n = write(fd, value, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        value += n;
        len -= (size_t)n;
    }
    return true;
}

// Opens fname for writing from scratch; *fresh tells whether it was created
// here (then with mode less the umask). -1 after a reported failure.
static int open_text(const char *fname, bool workfile, mode_t mode, bool *fresh)
{
    // The usual case, a name that does not exist yet, in one call; a symbolic
    // link in the way fails it too and is removed below, never followed.
    int fd = open(fname, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    *fresh = fd >= 0;
    if (fd >= 0)
        return fd;
    // Without this, the next open would follow the link and overwrite its target.
    if (islink(fname) && unlink(fname) < 0)
        error(1, errno, "cannot remove %s", fname);
    fd = open(fname, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    // A work file left read-only by an earlier checkout refuses the open; it is made writable and
    // tried once more.
    if (fd < 0 && workfile && errno == EACCES) {
        xchmod(fname, 1);
        fd = open(fname, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    }
    // Failing to open a work file is reported and returned, so the caller can carry on; for
    // another file it is fatal.
    if (fd < 0) {
        if (!workfile)
            error(1, errno, "cannot open %s", fname);
        error(0, errno, "cannot open %s", fname);
    }
    return fd;
}

// Writes the text in one call; a work file ends with mode, another file
// keeps what the creation gave it.
static int write_text(const char *fname, bool workfile, const char *value, size_t len,
                      mode_t mode)
{
    bool fresh;
    int fd = open_text(fname, workfile, workfile ? mode : 0666, &fresh);
    if (fd < 0)
        return 1;
    if (!write_all(fd, value, len)) {
        error(0, errno, "cannot write %s", fname);
        close(fd);
        return 1;
    }
    // fchmod is skipped when creation already gave the right mode: with umask 022, 0444 passes
    // unchanged, but 0664 would have been created as 0644 and needs the call. An existing file
    // keeps its old mode on opening, so it needs the call as well.
    if (workfile && !(fresh && (mode & ~process_umask()) == mode) && fchmod(fd, mode) < 0)
        error(0, errno, "cannot change mode of file %s", fname);
    // Some file systems report a failed write only on close, so its result decides as well.
    if (close(fd) < 0) {
        error(0, errno, "cannot close %s", fname);
        return 1;
    }
    return 0;
}

// The mode a checked-out work file gets: that of the revision file (or the
// recorded one) without write permission, or with it where xchmod would add it.
static mode_t work_mode(mode_t mode, bool writable)
{
    mode &= 07777 & ~(mode_t)(S_IWUSR | S_IWGRP | S_IWOTH);
    if (writable) {
        // Write permission is added only where there is read permission and the umask allows it:
        // 0644 is first cut to 0444, and with umask 022 the writable form becomes 0644 again, with
        // 002 it becomes 0664.
        mode_t add = ((mode & S_IRUSR) ? S_IWUSR : 0) | ((mode & S_IRGRP) ? S_IWGRP : 0)
                     | ((mode & S_IROTH) ? S_IWOTH : 0);
        mode |= add & ~process_umask();
    }
    return mode;
}

static int checkout_impl(RCSNode *rcs, const char *workfile, const char *rev,
                         const char *nametag, const char *options, const char *sout,
                         RCSCHECKOUTPROC pfn, void *callerdat, bool writable);

int RCS_checkout(RCSNode *rcs, const char *workfile, const char *rev, const char *nametag,
                 const char *options, const char *sout, RCSCHECKOUTPROC pfn, void *callerdat)
{
    return checkout_impl(rcs, workfile, rev, nametag, options, sout, pfn, callerdat, false);
}

int RCS_checkout_writable(RCSNode *rcs, const char *workfile, const char *rev,
                          const char *nametag, const char *options)
{
    return checkout_impl(rcs, workfile, rev, nametag, options, nullptr, nullptr, nullptr,
                         true);
}

// Does the work for both public calls: finds the text, expands keywords, then delivers to pfn if
// set, else to workfile, else to sout, else to standard output. Returns 0, or 1 after a reported
// failure; many other errors are fatal.
static int checkout_impl(RCSNode *rcs, const char *workfile, const char *rev,
                         const char *nametag, const char *options, const char *sout,
                         RCSCHECKOUTPROC pfn, void *callerdat, bool writable)
{
    if (trace) {
        const char *dest = pfn ? "(function)" : workfile ? workfile : sout ? sout : "(stdout)";
        fprintf(stderr, "%s-> checkout (%s, %s, %s, %s)\n", server_active ? "S" : " ", rcs->path,
                rev ? rev : "", options ? options : "", dest);
    }
    if (noexec && workfile != nullptr)
        return 0;

    char *rev_copy = nullptr;
    // An even number of dots means a branch, as in "1.2.2"; a revision such as "1.2" has an odd
    // number. The number that replaces it is a string this function frees.
    if (rev != nullptr && (numdots(rev) & 1) == 0) {
        rev_copy = RCS_getbranch(rcs, rev, 1);
        if (rev_copy == nullptr)
            error(1, 0, "internal error: bad branch tag in checkout");
        rev = rev_copy;
    }

    FILE *fp;
    struct rcsbuffer rcsbuf;
    char *value = nullptr, *log = nullptr;
    size_t len = 0, loglen = 0;
    bool free_value = false;
    struct stat sb;
    auto guard = on_unwind([&] {
        free(log);
        free(rev_copy);
        if (free_value)
            free(value);
    });
    if (rcs->flags & RCS_HEADER_ONLY)
        RCS_reparsercsfile(rcs, &fp, &rcsbuf);
    else
        rcsbuf_cache_open(rcs, rcs->delta_pos, &fp, &rcsbuf);

    if (rev == nullptr || (rcs->head && strcmp(rev, rcs->head) == 0)) {
        // The head is stored whole: take it as it stands.
        char *num, *key, *val = nullptr;
        bool gothead = false;
        if (rcsbuf_getrevnum(&rcsbuf, &num)) {
            while (rcsbuf_getkey(&rcsbuf, &key, &val)) {
                if (strcmp(key, "log") == 0) {
                    free(log);
                    log = rcsbuf_valcopy(&rcsbuf, val, 0, &loglen);
                } else if (strcmp(key, "text") == 0) {
                    gothead = true;
                    break;
                }
            }
        }
        if (!gothead) {
            error(0, 0, "internal error: cannot find head text");
            // Disarmed before freeing by hand, or the guard would free the same memory again on
            // return.
            guard.armed = false;
            free(log);
            free(rev_copy);
            rcsbuf_cache(rcs, &rcsbuf);
            return 1;
        }
        // The head's text stays in the reader's bytes, so free_value remains false and the reader
        // may be given back only after the text has been delivered.
        rcsbuf_valpolish(&rcsbuf, val, 0, &len);
        value = val ? val : const_cast<char *>("");
        if (rcsbuf.have_stat)
            sb = rcsbuf.st;             // taken when the file was read in
        else if (fstat(fileno(fp), &sb) < 0)
            error(1, errno, "cannot fstat %s", rcs->path);
    } else {
        RCS_deltas(rcs, fp, &rcsbuf, rev, RCS_FETCH, &value, &len, &log, &loglen);
        free_value = true;
        if (rcsbuf.have_stat)
            sb = rcsbuf.st;             // taken when the file was read in
        else if (stat(rcs->path, &sb) < 0)
            error(1, errno, "cannot stat %s", rcs->path);
    }

    enum kflag expand = mode_of(rcs, options);
    const char *vrev = rev ? rev : rcs->head;
    Node *vp = vrev ? findnode(rcs->versions, vrev) : nullptr;
    if (expand != KFLAG_O && expand != KFLAG_B) {
        if (vp == nullptr)
            error(1, 0, "internal error: no revision information for %s", vrev ? vrev : "");
        char *newvalue;
        size_t newlen;
        expand_keywords(rcs, static_cast<RCSVers *>(vp->data), nametag, log, loglen, expand,
                        value, len, &newvalue, &newlen);
        // A new buffer replaces the old one, which is freed only if it was allocated; from here on
        // the text is owned by this function.
        if (newvalue != value) {
            if (free_value)
                free(value);
            value = newvalue;
            free_value = true;
        }
        len = newlen;
    }
    free(log);
    // Cleared because the guard is still armed and would free it a second time.
    log = nullptr;

    int result = 0;
    perms_info pi;
    if (preserve_perms && vp)
        pi = read_perms(static_cast<RCSVers *>(vp->data));
    const char *dest = workfile ? workfile : sout;
    bool special = preserve_perms && vp
                   && checkout_special(rcs, vrev, pi, dest, pfn != nullptr,
                                       !pfn && dest == nullptr);
    bool linked = false;
    if (!special && preserve_perms && workfile && pi.hardlinks) {
        auto &links = checked_out_links();
        std::string group = link_group(workfile, pi.hardlinks);
        auto it = links.find(group);
        // The first member of a group is written normally and remembered; later ones become links
        // to it, provided it still exists and is not this same file being checked out again.
        if (it != links.end() && it->second != workfile && isfile(it->second.c_str())) {
            unlink(workfile);
            if (link(it->second.c_str(), workfile) < 0)
                error(1, errno, "cannot link %s to %s", workfile, it->second.c_str());
            linked = true;
        } else {
            links[group] = workfile;
        }
    }

    if (special || linked) {
        // Nothing more to write.
    } else if (pfn != nullptr) {
        // pfn is not called for an empty revision, so a callback must not rely on being called at
        // least once.
        if (len > 0)
            pfn(callerdat, value, len);
    } else if (dest != nullptr) {
        mode_t mode = 0;
        if (workfile != nullptr)
            mode = work_mode(pi.has_mode ? pi.mode : sb.st_mode, writable);
        result = write_text(dest, workfile != nullptr, value, len, mode);
    } else if (len > 0) {
        if (expand == KFLAG_B)
            trk_output_binary(value, len);
        else
            trk_output(value, len);
    }
    // lchown changes a symbolic link itself rather than its target, and an id of -1 leaves that
    // side as it is. A failure is reported but does not change the result.
    if (result == 0 && preserve_perms && dest && (pi.has_owner || pi.has_group)
        && lchown(dest, pi.has_owner ? pi.owner : (uid_t)-1,
                  pi.has_group ? pi.group : (gid_t)-1) < 0)
        error(0, errno, "could not change owner or group of %s", dest);

    if (free_value)
        free(value);
    free(rev_copy);
    // The frees are done, so the guard is switched off before the last call, which must come last
    // because value may have pointed into the reader's bytes.
    guard.armed = false;
    rcsbuf_cache(rcs, &rcsbuf);
    return result;
}

// ---- comparing ----

struct cmp_file_data {
    const char *filename;
    FILE *fp;
    int different;
};

// Receives the revision's text and reads the same amount from the open file beside it. Once a
// difference is found, further text is ignored.
static void cmp_file_buffer(void *callerdat, const char *buffer, size_t size)
{
    struct cmp_file_data *data = static_cast<struct cmp_file_data *>(callerdat);
    if (data->different)
        return;
    char buf[8192];
    while (size > 0) {
        size_t want = size > sizeof buf ? sizeof buf : size;
        size_t got = fread(buf, 1, want, data->fp);
        if (got < want && ferror(data->fp))
            error(1, errno, "cannot read file %s for comparing", data->filename);
        // A short read without an error means that the file is shorter than the revision.
        if (got < want || memcmp(buf, buffer, want) != 0) {
            data->different = 1;
            return;
        }
        buffer += want;
        size -= want;
    }
}

// Returns 0 if the file equals the revision after keyword expansion, and 1 if it differs or the
// checkout fails. A file that cannot be opened is fatal.
int RCS_cmp_file(RCSNode *rcs, const char *rev, const char *options, const char *filename)
{
    bool binary;
    if (options && *options)
        binary = strcmp(options, "-kb") == 0;
    else
        binary = rcs->expand && strcmp(rcs->expand, "b") == 0;

    // With permissions kept, a revision may be a link or special file, which checkout_special
    // refuses to send to a function; so it is checked out under a temporary name and the two files
    // are compared.
    if (preserve_perms) {
        char *tmp = trk_temp_name();
        int r = RCS_checkout(rcs, nullptr, rev, nullptr, options, tmp, nullptr, nullptr);
        if (r == 0)
            r = xcmp(tmp, filename);
        if (unlink(tmp) < 0 && errno != ENOENT)
            error(0, errno, "cannot remove %s", tmp);
        free(tmp);
        return r ? 1 : 0;
    }
    FILE *fp = fopen(filename, binary ? "rb" : "r");
    if (fp == nullptr)
        error(1, errno, "cannot open file %s for comparing", filename);
    struct cmp_file_data data = {filename, fp, 0};
    int retcode = RCS_checkout(rcs, nullptr, rev, nullptr, options, RUN_TTY, cmp_file_buffer, &data);
    // The callback sees only as much of the file as the revision is long; a byte left over means
    // the file is longer. This also covers an empty revision, for which the callback does not run.
    if (!data.different && getc(fp) != EOF)
        data.different = 1;
    fclose(fp);
    if (retcode != 0)
        return 1;
    return data.different;
}
