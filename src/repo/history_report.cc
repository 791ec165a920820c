// The history report: reading the log in blocks, selecting, sorting,
// suppressing and printing.
//
// A log can hold millions of records of which a report shows a few, so:
//  1. A line is looked at in the read buffer; only a selected record is
//     kept. Memory grows with the selection, never with the file.
//  2. A kept record is a few numbers: each distinct field text is stored
//     once in the string table, so equality is a comparison of numbers
//     and order a comparison of ranks.
//  3. Records stay in line order until the sort; the order's last key is
//     the time and then the line, so when times never go back a stable
//     radix sort on the other keys gives the whole order.
//  4. The output is written into one buffer that goes out in large pieces.
#include "history_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "getdate.h"
#include "rcs.h"
#include "trk.h"

namespace {

// Bump allocation in large blocks.
class arena {
public:
    char *alloc(size_t n)
    {
        if (n > left_) {
            size_t size = std::max(n, block_size);
            blocks_.emplace_back(new char[size]);
            next_ = blocks_.back().get();
            left_ = size;
        }
        char *p = next_;
        next_ += n;
        left_ -= n;
        return p;
    }

private:
    static constexpr size_t block_size = 1 << 20;
    std::vector<std::unique_ptr<char[]>> blocks_;
    char *next_ = nullptr;
    size_t left_ = 0;
};

// Every distinct field text is kept once and named by a number: a log
// repeats its users, directories and files over and over, and numbers
// compare for equality (and, ranked, for order) without touching text.
class strings {
public:
    strings() { intern(std::string_view()); }   // 0 is ""
    // The number of `s`.
    uint32_t intern(std::string_view s)
    {
        if (texts_.size() * 2 >= slots_.size())
            grow();
        size_t mask = slots_.size() - 1;
        uint64_t prefix = load_upto8(s.data(), std::min<size_t>(s.size(), 8));
        uint64_t suffix = s.size() > 8 && s.size() <= 16 ? load_upto8(s.data() + s.size() - 8, 8)
                                                         : 0;
        uint32_t h = hash(s, prefix);
        for (size_t i = h & mask;; i = (i + 1) & mask) {
            slot &sl = slots_[i];
            if (sl.id == 0) {
                char *p = mem_.alloc(s.size() + 1);
                if (!s.empty())
                    memcpy(p, s.data(), s.size());
                p[s.size()] = '\0';
                texts_.emplace_back(p, s.size());
                sl = slot{prefix, suffix, (uint32_t)texts_.size(), h, (uint32_t)s.size()};
                return sl.id - 1;
            }
            // Up to 16 bytes, the first and last eight and the length
            // tell the text; longer ones are compared whole.
            if (sl.hash == h && sl.prefix == prefix && sl.suffix == suffix
                && sl.len == s.size() && (s.size() <= 16 || texts_[sl.id - 1] == s))
                return sl.id - 1;
        }
    }
    std::string_view text(uint32_t id) const { return texts_[id]; }
    const char *c_str(uint32_t id) const { return texts_[id].data(); }
    size_t count() const { return texts_.size(); }

private:
    // The first n (at most 8) bytes of p as a number, zero-padded.
    static uint64_t load_upto8(const char *p, size_t n)
    {
        uint64_t w = 0;
        if (n == 8) {
            memcpy(&w, p, 8);
        } else if (n >= 4) {
            uint32_t lo, hi;
            memcpy(&lo, p, 4);
            memcpy(&hi, p + n - 4, 4);
            w = lo | ((uint64_t)hi << ((n - 4) * 8));
        } else {
            for (size_t i = 0; i < n; i++)
                w |= (uint64_t)(unsigned char)p[i] << (i * 8);
        }
        return w;
    }
    static uint32_t hash(std::string_view s, uint64_t prefix)
    {
        const uint64_t k = 0x9e3779b97f4a7c15ull;
        uint64_t h = (s.size() * k) ^ prefix;
        h *= k;
        if (s.size() <= 8)
            return (uint32_t)(h ^ (h >> 32));
        const char *p = s.data() + 8;
        size_t n = s.size() - 8;
        for (; n >= 8; p += 8, n -= 8) {
            uint64_t w;
            memcpy(&w, p, 8);
            h = (h ^ (h >> 32) ^ w) * k;
        }
        if (n > 0)
            h = (h ^ (h >> 32) ^ load_upto8(p, n)) * k;
        return (uint32_t)(h ^ (h >> 32));
    }
    void grow()
    {
        std::vector<slot> old = std::move(slots_);
        slots_.assign(old.empty() ? 1024 : old.size() * 2, slot{0, 0, 0, 0, 0});
        size_t mask = slots_.size() - 1;
        for (const slot &sl : old) {
            if (sl.id == 0)
                continue;
            size_t i = sl.hash & mask;
            while (slots_[i].id != 0)
                i = (i + 1) & mask;
            slots_[i] = sl;
        }
    }
    struct slot {
        uint64_t prefix;                // the first 8 bytes, zero-padded
        uint64_t suffix;                // the last 8 of a text of 9 to 16 bytes
        uint32_t id;                    // id + 1, 0 free
        uint32_t hash;
        uint32_t len;
    };
    arena mem_;
    std::vector<std::string_view> texts_;
    std::vector<slot> slots_;
};

// One selected record; the fields are numbers in the string table.
struct hrec {
    time_t date;
    uint32_t user, dir, repos, rev, file;
    uint32_t mod;                       // the module, 0 (""): none
    uint32_t end;                       // where in repos the working directory's tail starts
    char type;
};

// The selected records in line order, in blocks that never move: the
// store grows without copying, and only by what is selected.
class record_store {
public:
    size_t size() const { return size_ - first_; }
    bool empty() const { return size() == 0; }
    const hrec &operator[](size_t i) const
    {
        i += first_;
        return blocks_[i >> shift][i & (per_block - 1)];
    }
    hrec &operator[](size_t i)
    {
        i += first_;
        return blocks_[i >> shift][i & (per_block - 1)];
    }
    // Makes the size n: new records are left unset, records past n go.
    void resize_uninit(size_t n)
    {
        while (blocks_.size() << shift < first_ + n)
            blocks_.emplace_back(new hrec[per_block]);
        size_ = first_ + n;
    }
    void push_back(const hrec &h)
    {
        if ((size_ & (per_block - 1)) == 0)
            blocks_.emplace_back(new hrec[per_block]);
        blocks_.back()[size_ & (per_block - 1)] = h;
        size_++;
    }
    // Forgets the first n records.
    void drop_front(size_t n) { first_ += std::min(n, size()); }
    void clear() { blocks_.clear(), size_ = first_ = 0; }

private:
    static constexpr int shift = 14;
    static constexpr size_t per_block = size_t(1) << shift;
    std::vector<std::unique_ptr<hrec[]>> blocks_;
    size_t size_ = 0, first_ = 0;
};

// The fields of one line, pointing into the read buffer.
struct fields {
    char type;
    std::string_view time, user, dir, repos, rev, file;
};

struct reader {
    const history_query *q;
    strings str;
    record_store recs;
    bool prefilter;                     // a record of another type can be skipped at once
    bool wanted[256];                   // the report's record types
    bool in_order = true;               // the kept records' times never go back
    time_t last_date = 0;
    bool marker_seen = false;           // a tag or back-to marker was met
    size_t marker = 0;                  // records kept before the newest marker
    std::unordered_map<std::string, time_t> revtimes;   // -r: repos/file -> time, -1 none

    // One command writes its records together, so a record often has the
    // user, directory and repository of the one before.
    struct memo {
        uint32_t id = 0;
        uint32_t intern(strings &str, std::string_view s)
        {
            if (str.text(id) != s)
                id = str.intern(s);
            return id;
        }
    } last_user, last_dir, last_repos;
    uint32_t intern_user(std::string_view s) { return last_user.intern(str, s); }
    uint32_t intern_dir(std::string_view s) { return last_dir.intern(str, s); }
    uint32_t intern_repos(std::string_view s) { return last_repos.intern(str, s); }
};

bool contains(std::string_view text, const std::string &part)
{
    return text.find(part) != std::string_view::npos;
}

bool is_module_type(char type)
{
    return type == 'T' || type == 'O' || type == 'E' || type == 'F';
}

// Printable means the ASCII graphic characters and the blank: a byte of
// any other value in the log (tabs and carriage returns included) is shown
// as a blank.
bool is_printable(char c)
{
    return (unsigned char)c >= 0x20 && (unsigned char)c < 0x7f;
}

// Splits the text after the type at "|" (missing fields stay empty and
// the last one keeps any further "|") and blanks what is not printable,
// in one pass over eight bytes at a time: the bars of a word are found
// from its bits, and only a word with an unprintable byte is looked at
// byte by byte.
void scan_fields(char *p, char *e, fields *f)
{
    std::string_view *out[] = {&f->time, &f->user, &f->dir, &f->repos, &f->rev, &f->file};
    const uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    const uint64_t bars = ones * '|';
    size_t n = 0;
    char *start = p;
    auto field_ends = [&](char *bar) {
        *out[n++] = std::string_view(start, bar - start);
        start = bar + 1;
    };
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    while (e - p >= 8) {
        uint64_t w;
        memcpy(&w, p, 8);
        uint64_t odd = (((w - ones * 0x20) & ~w) | w | ((w + ones) & highs)) & highs;
        if (odd)
            break;                      // the careful way from here on
        uint64_t x = w ^ bars;
        // Flags every bar (and, rarely, a byte after one): each is checked.
        for (uint64_t m = (x - ones) & ~x & highs; m && n < 5; m &= m - 1) {
            char *c = p + (__builtin_ctzll(m) >> 3);
            if (*c == '|')
                field_ends(c);
        }
        p += 8;
    }
#endif
    for (; p < e; p++) {
        if (*p == '|' && n < 5)
            field_ends(p);
        else if (!is_printable(*p))
            *p = ' ';
    }
    *out[n] = std::string_view(start, e - start);
}

// The time of revision or tag `rev` of the record's file, or -1.
time_t revision_time(reader *r, std::string_view repos, std::string_view file)
{
    std::string key = std::string(repos) + "/" + std::string(file);
    auto it = r->revtimes.find(key);
    if (it != r->revtimes.end())
        return it->second;
    time_t t = -1;
    std::string dir = std::string(TRKroot_directory ? TRKroot_directory : "") + "/" +
                      std::string(repos);
    std::string name(file);
    if (!name.empty() && name.find('/') == std::string::npos) {
        RCSNode *rcs = RCS_parse(name.c_str(), dir.c_str());
        if (rcs) {
            char *vers = RCS_getversion(rcs, r->q->since_text.c_str(), nullptr, 1, nullptr);
            if (vers)
                t = RCS_getrevtime(rcs, vers, nullptr, 0);
            free(vers);
            freercsnode(&rcs);
        }
    }
    r->revtimes.emplace(std::move(key), t);
    return t;
}

// Decides whether a record is kept; may set *mod (a module, or null) and
// the markers.
bool select_record(reader *r, const fields &f, time_t date, const char **mod)
{
    const history_query *q = r->q;
    switch (q->since) {
    case HISTORY_SINCE_DATE:
        if (date < q->since_date)
            return false;
        break;
    case HISTORY_SINCE_REV: {
        time_t t = revision_time(r, f.repos, f.file);
        if (t != -1 && date < t)
            return false;
        break;
    }
    case HISTORY_SINCE_TAG:
        if (f.type == 'T') {
            if (!contains(f.rev, q->since_text))
                return false;
            r->marker_seen = true;
            r->marker = r->recs.size();
            return true;                // a marker always stays
        }
        if (!r->marker_seen)
            return false;
        break;
    case HISTORY_SINCE_BACKTO:
        if (contains(f.file, q->since_text) || contains(f.repos, q->since_text)
            || (*mod && contains(*mod, q->since_text))) {
            r->marker_seen = true;
            r->marker = r->recs.size();
        }
        break;
    case HISTORY_SINCE_NONE:
        break;
    }

    if (!q->users.empty()) {
        bool ok = false;
        for (const std::string &u : q->users)
            if (u.empty() || f.user == u) {
                ok = true;
                break;
            }
        if (!ok)
            return false;
    }

    if (!r->wanted[(unsigned char)f.type])
        return false;

    if (!is_module_type(f.type) && (!q->files.empty() || !q->repos.empty())) {
        bool ok = false;
        for (const history_repos_entry &e : q->repos)
            if (f.repos.substr(0, e.prefix.size()) == e.prefix) {
                *mod = e.module.empty() ? nullptr : e.module.c_str();
                ok = true;
                break;
            }
        for (size_t i = 0; !ok && i < q->files.size(); i++) {
            const std::string &name = q->files[i];
            if (name.find('/') == std::string::npos) {
                ok = contains(f.file, name);
            } else {
                std::string path = std::string(f.repos) + "/" + std::string(f.file);
                ok = contains(path, name);
            }
        }
        if (!ok)
            return false;
    }

    if (!q->modules.empty()) {
        if (!*mod)
            return false;
        bool ok = false;
        for (const std::string &m : q->modules)
            if (m == *mod) {
                ok = true;
                break;
            }
        if (!ok)
            return false;
    }
    return true;
}

// The value of each byte as a hexadecimal digit, or -1.
constexpr std::array<int8_t, 256> hex_digits = [] {
    std::array<int8_t, 256> v{};
    for (int c = 0; c < 256; c++)
        v[c] = c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    return v;
}();

// The leading hexadecimal digits of `hex` as a number.
time_t parse_time(std::string_view hex)
{
    unsigned long t = 0;
    for (char c : hex) {
        int d = hex_digits[(unsigned char)c];
        if (d < 0)
            break;
        t = t * 16 + d;
    }
    return (time_t)t;
}

// One line of the file, without its newline; the line may be changed in place.
void read_line(reader *r, char *b, char *e)
{
    // Leading white space (and what counts as such once unprintable
    // bytes are blanks) before the type.
    while (b < e && (*b == ' ' || !is_printable(*b)))
        b++;
    if (b == e)
        return;
    if (r->prefilter && !r->wanted[(unsigned char)*b])
        return;
    fields f{};
    f.type = *b;
    scan_fields(b + 1, e, &f);
    time_t date = parse_time(f.time);
    const char *mod = nullptr;
    std::string modtext;
    if (is_module_type(f.type)) {
        modtext.assign(f.file);
        mod = modtext.c_str();
    }
    if (!select_record(r, f, date, &mod))
        return;

    hrec h;
    h.type = f.type;
    h.date = date;
    h.user = r->intern_user(f.user);
    h.repos = r->intern_repos(f.repos);
    h.rev = r->str.intern(f.rev);
    h.file = r->str.intern(f.file);
    h.mod = mod ? r->str.intern(mod) : 0;
    std::string_view dir = f.dir;
    h.end = (uint32_t)f.repos.size();
    size_t star = dir.find('*');
    if (star != std::string_view::npos) {
        size_t off = (size_t)parse_time(dir.substr(star + 1));
        h.end = (uint32_t)std::min(off, f.repos.size());
        dir = dir.substr(0, star);
    }
    h.dir = r->intern_dir(dir);
    if (date < r->last_date)
        r->in_order = false;
    r->last_date = date;
    r->recs.push_back(h);
}

// The first newline in [p, end), or null; eight bytes at a time (a line
// is short: a library call per line costs more than the search).
char *find_newline(char *p, char *end)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    const uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    const uint64_t newlines = ones * '\n';
    for (; end - p >= 8; p += 8) {
        uint64_t w;
        memcpy(&w, p, 8);
        uint64_t x = w ^ newlines;
        // The lowest flagged byte is the first newline.
        if (uint64_t m = (x - ones) & ~x & highs)
            return p + (__builtin_ctzll(m) >> 3);
    }
    for (; p < end; p++)
        if (*p == '\n')
            return p;
    return nullptr;
#else
    return static_cast<char *>(memchr(p, '\n', end - p));
#endif
}

void read_file(reader *r, const char *fname)
{
    int fd = open(fname, O_RDONLY);
    if (fd < 0)
        error(1, errno, "cannot open history file: %s", fname);
    struct stat sb;
    if (fstat(fd, &sb) < 0)
        error(1, errno, "can't stat history file");
    // Whole blocks of the file system's size, several at a time.
    size_t chunk = (sb.st_blksize > 0 ? (size_t)sb.st_blksize : 4096) * 16;
    std::vector<char> buf(2 * chunk);
    size_t have = 0;
    for (;;) {
        if (buf.size() - have < chunk)
            buf.resize(buf.size() * 2);  // a line longer than the buffer: make room
        ssize_t n = read(fd, buf.data() + have, chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error(1, errno, "error reading history file");
        }
        if (n == 0)
            break;
        size_t scanned = have;
        have += (size_t)n;
        char *start = buf.data(), *end = start + have;
        char *p = start + scanned;
        char *line = start;
        while (char *nl = find_newline(p, end)) {
            read_line(r, line, nl);
            line = p = nl + 1;
        }
        size_t rest = end - line;
        memmove(start, line, rest);
        have = rest;
    }
    if (have > 0)
        read_line(r, buf.data(), buf.data() + have);
    close(fd);
}

// ---- sorting and suppressing ----

// The working directory's tail: the record's repository from its offset.
std::string_view tail(const strings &str, const hrec &h)
{
    return str.text(h.repos).substr(h.end);
}

bool same_dir(const strings &str, const hrec &a, const hrec &b)
{
    return a.dir == b.dir && tail(str, a) == tail(str, b);
}

struct sorter {
    const strings *str;
    std::vector<uint32_t> rank;         // of each string, in byte order
    bool user = false, repos = false, file = false, dir = false, module = false;

    int cmp_dir(const hrec &a, const hrec &b) const
    {
        if (a.dir != b.dir)
            return rank[a.dir] < rank[b.dir] ? -1 : 1;
        return tail(*str, a).compare(tail(*str, b));
    }
    // Negative, 0 or positive; equal records keep their line order.
    int compare(const hrec &a, const hrec &b) const
    {
        if (module && a.mod != b.mod)
            return rank[a.mod] < rank[b.mod] ? -1 : 1;
        if (user && a.user != b.user)
            return rank[a.user] < rank[b.user] ? -1 : 1;
        if (repos && a.repos != b.repos)
            return rank[a.repos] < rank[b.repos] ? -1 : 1;
        if (file && a.file != b.file)
            return rank[a.file] < rank[b.file] ? -1 : 1;
        if (dir)
            if (int c = cmp_dir(a, b))
                return c;
        if (a.date != b.date)
            return a.date < b.date ? -1 : 1;
        return 0;
    }
};

// The number of bits that hold every rank.
int rank_bits(const sorter &s)
{
    int bits = 0;
    for (size_t n = s.rank.size(); n > 0; n >>= 1)
        bits++;
    return bits;
}

// The sort key of the sorter (without working directories) packed into
// one integer: the ranks of the keys in use, the first one highest.
uint64_t packed_key(const sorter &s, int bits, const hrec &h)
{
    uint64_t key = 0;
    if (s.module)
        key = (key << bits) | s.rank[h.mod];
    if (s.user)
        key = (key << bits) | s.rank[h.user];
    if (s.repos)
        key = (key << bits) | s.rank[h.repos];
    if (s.file)
        key = (key << bits) | s.rank[h.file];
    return key;
}

// With a key of at most 32 bits: key and position in one number, sorted
// by radix, and the records gathered once in that order.
void radix_sort_small(const sorter &s, int keybits, record_store *recs)
{
    const int digit = 11;
    const uint64_t mask = (1u << digit) - 1;
    int bits = rank_bits(s);
    size_t n = recs->size();
    std::vector<uint64_t> a(n), b(n);
    int passes = (keybits + digit - 1) / digit;
    std::vector<std::vector<size_t>> counts(passes, std::vector<size_t>(mask + 2, 0));
    for (size_t i = 0; i < n; i++) {
        uint64_t key = packed_key(s, bits, (*recs)[i]);
        a[i] = key << 32 | i;
        for (int p = 0; p < passes; p++)
            counts[p][((key >> (p * digit)) & mask) + 1]++;
    }
    for (int p = 0; p < passes; p++) {
        std::vector<size_t> &count = counts[p];
        for (size_t i = 1; i < count.size(); i++)
            count[i] += count[i - 1];
        int shift = 32 + p * digit;
        for (size_t i = 0; i < n; i++)
            b[count[(a[i] >> shift) & mask]++] = a[i];
        a.swap(b);
    }
    std::vector<uint64_t>().swap(b);
    record_store out;
    out.resize_uninit(n);
    for (size_t i = 0; i < n; i++) {
        if (i + 16 < n)
            __builtin_prefetch(&(*recs)[(uint32_t)a[i + 16]]);
        out[i] = (*recs)[(uint32_t)a[i]];
    }
    std::swap(*recs, out);
}

// When the log's times never go back (the usual case: records are
// appended), a stable radix sort on the packed key alone gives the
// sorter's order. Longer keys: the records move in sequential passes
// between the store and one more store of the same size.
void radix_sort(const sorter &s, int keybits, record_store *recs)
{
    if (keybits <= 32 && recs->size() <= UINT32_MAX) {
        radix_sort_small(s, keybits, recs);
        return;
    }
    const int digit = 11;
    const uint64_t mask = (1u << digit) - 1;
    int bits = rank_bits(s);
    size_t n = recs->size();
    record_store other;
    record_store *from = recs, *to = &other;
    // Every pass's counts come from one read of the records.
    int passes = (keybits + digit - 1) / digit;
    std::vector<std::vector<size_t>> counts(passes, std::vector<size_t>(mask + 2, 0));
    for (size_t i = 0; i < n; i++) {
        uint64_t key = packed_key(s, bits, (*recs)[i]);
        for (int p = 0; p < passes; p++)
            counts[p][((key >> (p * digit)) & mask) + 1]++;
    }
    for (int p = 0; p < passes; p++) {
        std::vector<size_t> &count = counts[p];
        for (size_t i = 1; i < count.size(); i++)
            count[i] += count[i - 1];
        to->resize_uninit(n);
        int shift = p * digit;
        for (size_t i = 0; i < n; i++) {
            const hrec &h = (*from)[i];
            (*to)[count[(packed_key(s, bits, h) >> shift) & mask]++] = h;
        }
        std::swap(from, to);
    }
    if (from != recs)
        std::swap(*recs, other);
}

// Otherwise the records are sorted by reference and then gathered.
void gather(std::vector<uint32_t> &order, record_store *recs)
{
    record_store out;
    out.resize_uninit(order.size());
    for (size_t i = 0; i < order.size(); i++) {
        if (i + 32 < order.size())
            __builtin_prefetch(&(*recs)[order[i + 32]]);
        out[i] = (*recs)[order[i]];
    }
    std::vector<uint32_t>().swap(order);
    std::swap(*recs, out);
}

// Puts the store's records in report order.
void sort_records(const history_query *q, reader *r)
{
    sorter s;
    s.str = &r->str;
    bool by_file = q->last || q->since == HISTORY_SINCE_NONE;
    switch (q->report) {
    case 'c':
        if (by_file) {
            s.user = q->users_given && !q->last;
            s.repos = s.file = true;
            s.dir = q->working;
        }
        break;
    case 'o':
        s.user = q->users_given && !q->last;
        s.file = by_file;
        s.dir = by_file && q->working;
        break;
    case 'm':
        s.module = s.repos = s.file = true;
        break;
    default:
        s.user = q->users_given;
        break;
    }
    std::vector<uint32_t> ids(r->str.count());
    for (uint32_t i = 0; i < ids.size(); i++)
        ids[i] = i;
    std::sort(ids.begin(), ids.end(),
              [r](uint32_t a, uint32_t b) { return r->str.text(a) < r->str.text(b); });
    s.rank.resize(ids.size());
    for (uint32_t i = 0; i < ids.size(); i++)
        s.rank[ids[i]] = i;

    record_store &v = r->recs;
    int keybits = (s.module + s.user + s.repos + s.file) * rank_bits(s);
    bool packable = !s.dir && keybits <= 64 && v.size() <= UINT32_MAX;
    if (packable && r->in_order) {
        radix_sort(s, keybits, &v);
        return;
    }

    std::vector<uint32_t> order(v.size());
    for (uint32_t i = 0; i < order.size(); i++)
        order[i] = i;
    if (packable) {
        // Integer keys; the position breaks ties as the line number would.
        int bits = rank_bits(s);
        std::vector<uint64_t> key(v.size());
        for (size_t i = 0; i < v.size(); i++)
            key[i] = packed_key(s, bits, v[i]);
        std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
            if (key[a] != key[b])
                return key[a] < key[b];
            if (v[a].date != v[b].date)
                return v[a].date < v[b].date;
            return a < b;
        });
    } else {
        std::sort(order.begin(), order.end(), [&s, &v](uint32_t a, uint32_t b) {
            int c = s.compare(v[a], v[b]);
            return c != 0 ? c < 0 : a < b;
        });
    }
    gather(order, &v);
}

// Whether record `h` prints, `next` being the one after it in sorted order.
bool accept_record(const history_query *q, const strings &str, const hrec &h, const hrec *next)
{
    if (q->since == HISTORY_SINCE_TAG && h.type == 'T')
        return true;
    bool dir_differs = q->working && next && !same_dir(str, h, *next);
    switch (q->report) {
    case 'o':
        if (h.type != 'O')
            return false;
        return !next || h.user != next->user || h.mod != next->mod || dir_differs;
    case 'c':
        if (!q->last || !next)
            return true;
        return h.repos != next->repos || h.file != next->file || dir_differs;
    case 'm':
        if (!q->last || !next)
            return true;
        return h.mod != next->mod || h.repos != next->repos || h.file != next->file;
    default:
        return true;
    }
}

// ---- the report ----

// `path` with a last component equal to `mod` shown as "*".
void star_module(std::string &path, std::string_view mod)
{
    if (mod.empty())
        return;
    size_t slash = path.rfind('/');
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    if (std::string_view(path).substr(start) == mod)
        path.replace(start, std::string::npos, "*");
}

// The report's output: lines are written into one buffer, which goes out
// in large pieces.
class sink {
public:
    sink() : buf_(1 << 17) {}
    ~sink() { flush(); }
    // Room for `len` more bytes at the returned place; commit() says how
    // many were written.
    char *reserve(size_t len)
    {
        if (used_ + len > buf_.size()) {
            flush();
            if (len > buf_.size())
                buf_.resize(len);
        }
        return buf_.data() + used_;
    }
    void commit(char *end) { used_ = end - buf_.data(); }
    void flush()
    {
        if (used_ > 0)
            trk_output(buf_.data(), used_);
        used_ = 0;
    }

private:
    std::vector<char> buf_;
    size_t used_ = 0;
};

// The texts of a line are short: copies of up to 16 bytes are made with
// fixed-size moves (overlapping when shorter) instead of a library call.
char *put(char *p, std::string_view text)
{
    const char *s = text.data();
    size_t n = text.size();
    if (n >= 8 && n <= 16) {
        memcpy(p, s, 8);
        memcpy(p + n - 8, s + n - 8, 8);
    } else if (n >= 4 && n < 8) {
        memcpy(p, s, 4);
        memcpy(p + n - 4, s + n - 4, 4);
    } else if (n < 4) {
        for (size_t i = 0; i < n; i++)
            p[i] = s[i];
    } else {
        memcpy(p, s, n);
    }
    return p + n;
}

// Blanks up to `width`; writes up to 16 bytes past the end (the line's
// room allows for it).
char *put_padded(char *p, std::string_view text, size_t width)
{
    p = put(p, text);
    if (text.size() >= width)
        return p;
    size_t n = width - text.size();
    if (n <= 16) {
        const uint64_t blanks = 0x2020202020202020ull;
        memcpy(p, &blanks, 8);
        memcpy(p + 8, &blanks, 8);
    } else {
        memset(p, ' ', n);
    }
    return p + n;
}

char *two_digits(char *p, int v)
{
    p[0] = (char)('0' + v / 10 % 10);
    p[1] = (char)('0' + v % 10);
    return p + 2;
}

// Civil date of a day count since 1970-01-01 (proleptic Gregorian).
void civil_from_days(long z, int *m, int *d)
{
    z += 719468;
    long era = (z >= 0 ? z : z - 146096) / 146097;
    long doe = z - era * 146097;
    long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long mp = (5 * doy + 2) / 153;
    *d = (int)(doy - (153 * mp + 2) / 5 + 1);
    *m = (int)(mp < 10 ? mp + 3 : mp - 9);
}

// "mm/dd hh:mm" (11 bytes) in the report's zone.
char *put_time(char *p, const history_query *q, time_t t)
{
    int mon, day, hour, min;
    if (q->zone_local) {
        struct tm tm;
        localtime_r(&t, &tm);
        mon = tm.tm_mon + 1;
        day = tm.tm_mday;
        hour = tm.tm_hour;
        min = tm.tm_min;
    } else {
        long long s = (long long)t + q->zone_offset;
        long long days = s >= 0 ? s / 86400 : (s - 86399) / 86400;
        long secs = (long)(s - days * 86400);
        civil_from_days((long)days, &mon, &day);
        hour = (int)(secs / 3600);
        min = (int)(secs / 60 % 60);
    }
    p = two_digits(p, mon);
    *p++ = '/';
    p = two_digits(p, day);
    *p++ = ' ';
    p = two_digits(p, hour);
    *p++ = ':';
    return two_digits(p, min);
}

struct widths {
    size_t user = 0, file = 0, repos = 0, rev = 0, mod = 0;
};

struct printer {
    const history_query *q;
    const strings *str;
    std::string repos_buf, workdir_buf;
    std::string_view repos;             // the shown repository of the current record
    std::string_view workdir[2];        // its shown working directory, in two pieces

    void prepare(const hrec &h)
    {
        repos = str->text(h.repos);
        workdir[0] = str->text(h.dir);
        workdir[1] = tail(*str, h);
        if (!h.mod)
            return;                     // nothing to show as "*"
        std::string_view mod = str->text(h.mod);
        repos_buf.assign(repos);
        star_module(repos_buf, mod);
        repos = repos_buf;
        workdir_buf.assign(workdir[0]);
        workdir_buf += workdir[1];
        star_module(workdir_buf, mod);
        workdir[0] = workdir_buf;
        workdir[1] = std::string_view();
    }
    char *put_workdir(char *p) const { return put(put(p, workdir[0]), workdir[1]); }

    void line(sink &out, const hrec &h, const widths &w)
    {
        std::string_view mod = str->text(h.mod), rev = str->text(h.rev);
        std::string_view user = str->text(h.user), file = str->text(h.file);
        prepare(h);
        size_t room = 64 + 16 * 6 + q->zone_name.size() + std::max(user.size(), w.user)
                      + std::max(mod.size(), w.mod) + std::max(rev.size(), w.rev)
                      + std::max(file.size(), w.file) + std::max(repos.size(), w.repos)
                      + str->text(h.repos).size() + workdir[0].size() + workdir[1].size();
        char *p = out.reserve(room);
        *p++ = h.type;
        *p++ = ' ';
        p = put_time(p, q, h.date);
        *p++ = ' ';
        p = put(p, q->zone_name);
        *p++ = ' ';
        p = put_padded(p, user, w.user);
        switch (h.type) {
        case 'T':
            *p++ = ' ';
            p = put_padded(p, mod, w.mod);
            p = put(p, " [");
            p = put(p, rev);
            *p++ = ':';
            p = put(p, str->text(h.repos));
            *p++ = ']';
            if (q->working) {
                p = put(p, " {");
                p = put_workdir(p);
                *p++ = '}';
            }
            break;
        case 'O':
        case 'E':
        case 'F':
            if (!rev.empty()) {
                p = put(p, " [");
                p = put(p, rev);
                *p++ = ']';
            }
            *p++ = ' ';
            p = put_padded(p, repos, w.repos);
            p = put(p, " =");
            p = put(p, mod);
            p = put_padded(p, "=", w.mod - std::min(w.mod, mod.size()) + 1);
            *p++ = ' ';
            p = put_workdir(p);
            break;
        case 'W': case 'U': case 'C': case 'G': case 'M': case 'A': case 'R':
            *p++ = ' ';
            p = put_padded(p, rev, w.rev);
            *p++ = ' ';
            p = put_padded(p, file, w.file);
            *p++ = ' ';
            p = put_padded(p, repos, w.repos);
            p = put(p, " =");
            p = put(p, mod);
            p = put(p, "= ");
            p = put_workdir(p);
            break;
        default:
            p += snprintf(p, 48, "Hey! What is this junk? RecType[0x%2.2x]",
                          (unsigned char)h.type);
        }
        *p++ = '\n';
        out.commit(p);
    }
};

void report(const history_query *q, reader *r)
{
    if (r->recs.empty()) {
        std::string msg;
        if (q->since == HISTORY_SINCE_TAG && !r->marker_seen)
            msg = "No tag found: " + q->since_text + "\n";
        else if (q->since == HISTORY_SINCE_BACKTO && !r->marker_seen)
            msg = "No module, file or repository with: " + q->since_text + "\n";
        else
            msg = "No records selected.\n";
        trk_output(msg.data(), msg.size());
        return;
    }
    // Suppressed records go; the widths come from those that print.
    sort_records(q, r);
    record_store &lines = r->recs;
    printer pr = {q, &r->str, {}, {}, {}, {}};
    widths w;
    size_t kept = 0;
    for (size_t i = 0; i < lines.size(); i++) {
        const hrec h = lines[i];
        if (!accept_record(q, r->str, h, i + 1 < lines.size() ? &lines[i + 1] : nullptr))
            continue;
        w.user = std::max(w.user, r->str.text(h.user).size());
        w.file = std::max(w.file, r->str.text(h.file).size());
        w.mod = std::max(w.mod, r->str.text(h.mod).size());
        if (h.type != 'T') {
            size_t len = r->str.text(h.repos).size();
            if (h.mod) {
                pr.prepare(h);
                len = pr.repos.size();
            }
            w.repos = std::max(w.repos, len);
            w.rev = std::max(w.rev, r->str.text(h.rev).size());
        }
        lines[kept++] = h;
    }
    lines.resize_uninit(kept);

    sink out;
    for (size_t i = 0; i < lines.size(); i++)
        pr.line(out, lines[i], w);
}

}  // namespace

bool history_zone_offset(const char *zone, long *offset)
{
    const time_t noon = 946728000;      // 2000-01-01 12:00:00 UTC
    std::string text = std::string("2000-01-01 12:00:00 ") + zone;
    time_t t = get_date(text.c_str(), &noon);
    if (t == (time_t)-1)
        return false;
    long east = (long)(noon - t);
    if (east <= -86400 || east >= 86400)
        return false;                   // a date, not a zone
    *offset = east;
    return true;
}

int history_report(const char *fname, const history_query *q)
{
    reader r;
    r.q = q;
    r.prefilter = q->since != HISTORY_SINCE_TAG && q->since != HISTORY_SINCE_BACKTO;
    for (int c = 0; c < 256; c++)
        r.wanted[c] = c != 0 && strchr(q->types.c_str(), c) != nullptr;
    read_file(&r, fname);

    // Only what follows the last marker counts.
    if (q->since == HISTORY_SINCE_TAG || q->since == HISTORY_SINCE_BACKTO) {
        if (!r.marker_seen)
            r.recs.clear();
        else
            r.recs.drop_front(r.marker);
    }
    report(q, &r);
    return 0;
}
