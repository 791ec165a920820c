// The history report: reading the log in blocks, selecting, sorting,
// suppressing and printing.
//
// A record's fields are looked at in the read buffer (as views) and only a
// kept record is copied, into an arena of large blocks, so that a report
// over a long log touches each byte once and holds only what it prints.
#include "history_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// One selected record; the strings live in the arena (mod may point into
// the query instead).
struct hrec {
    const char *user, *dir, *repos, *rev, *file;
    const char *end;                    // the restored tail of the working directory
    const char *mod;                    // module, or null
    time_t date;
    uint32_t idx;                       // line number, for a stable order
    char type;
};

// Bump allocation in large blocks; the last allocation can be given back.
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

// The fields of one line, pointing into the read buffer.
struct fields {
    char type;
    std::string_view time, user, dir, repos, rev, file;
};

struct reader {
    const history_query *q;
    arena mem;
    std::vector<hrec> recs;
    uint32_t next_idx = 0;
    bool prefilter;                     // a record of another type can be skipped at once
    bool printable[256];
    long marker = -1;                   // idx of the newest tag or back-to marker
    std::unordered_map<std::string, time_t> revtimes;   // -r: repos/file -> time, -1 none
};

bool contains(std::string_view text, const std::string &part)
{
    return text.find(part) != std::string_view::npos;
}

bool is_module_type(char type)
{
    return type == 'T' || type == 'O' || type == 'E' || type == 'F';
}

// Splits the text after the type at "|"; missing fields stay empty and
// the last one keeps any further "|".
void split_fields(const char *p, const char *e, fields *f)
{
    std::string_view *out[] = {&f->time, &f->user, &f->dir, &f->repos, &f->rev, &f->file};
    size_t n = 0;
    for (; n < 5; n++) {
        const char *bar = static_cast<const char *>(memchr(p, '|', e - p));
        if (!bar)
            break;
        *out[n] = std::string_view(p, bar - p);
        p = bar + 1;
    }
    *out[n] = std::string_view(p, e - p);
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

// The module of a record's repository entry, or null.
const char *entry_module(const history_repos_entry &e)
{
    return e.module.empty() ? nullptr : e.module.c_str();
}

// Decides whether a record is kept; may set *mod and the markers.
bool select_record(reader *r, const fields &f, time_t date, uint32_t idx, const char **mod)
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
            r->marker = idx;
            return true;                // a marker always stays
        }
        if (r->marker < 0)
            return false;
        break;
    case HISTORY_SINCE_BACKTO:
        if (contains(f.file, q->since_text) || contains(f.repos, q->since_text)
            || (*mod && contains(*mod, q->since_text)))
            r->marker = idx;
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

    if (!strchr(q->types.c_str(), f.type) || f.type == '\0')
        return false;

    if (!is_module_type(f.type) && (!q->files.empty() || !q->repos.empty())) {
        bool ok = false;
        for (const history_repos_entry &e : q->repos)
            if (f.repos.substr(0, e.prefix.size()) == e.prefix) {
                *mod = entry_module(e);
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

char *copy_field(reader *r, std::string_view v)
{
    char *p = r->mem.alloc(v.size() + 1);
    memcpy(p, v.data(), v.size());
    p[v.size()] = '\0';
    return p;
}

time_t parse_time(std::string_view hex)
{
    unsigned long t = 0;
    for (char c : hex) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            break;
        t = t * 16 + d;
    }
    return (time_t)t;
}

// One line of the file, without its newline; the line may be changed in place.
void read_line(reader *r, char *b, char *e)
{
    uint32_t idx = r->next_idx++;
    // Leading white space (and what counts as such once unprintable
    // bytes are blanks) before the type.
    while (b < e && (*b == ' ' || !r->printable[(unsigned char)*b]))
        b++;
    if (b == e)
        return;
    if (r->prefilter && !strchr(r->q->types.c_str(), *b))
        return;
    for (char *p = b; p < e; p++)
        if (!r->printable[(unsigned char)*p])
            *p = ' ';

    fields f;
    f.type = *b;
    split_fields(b + 1, e, &f);
    time_t date = parse_time(f.time);
    const char *mod = nullptr;
    std::string modtext;
    if (is_module_type(f.type)) {
        modtext.assign(f.file);
        mod = modtext.c_str();
    }
    if (!select_record(r, f, date, idx, &mod))
        return;

    hrec h;
    h.type = f.type;
    h.date = date;
    h.idx = idx;
    h.user = copy_field(r, f.user);
    h.repos = copy_field(r, f.repos);
    h.rev = copy_field(r, f.rev);
    h.file = copy_field(r, f.file);
    std::string_view dir = f.dir;
    h.end = "";
    size_t star = dir.find('*');
    if (star != std::string_view::npos) {
        size_t off = (size_t)parse_time(dir.substr(star + 1));
        size_t rlen = f.repos.size();
        h.end = h.repos + std::min(off, rlen);
        dir = dir.substr(0, star);
    }
    h.dir = copy_field(r, dir);
    h.mod = mod == modtext.c_str() ? h.file : mod;
    r->recs.push_back(h);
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
        while (char *nl = static_cast<char *>(memchr(p, '\n', end - p))) {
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

enum sort_key { KEY_USER, KEY_REPOS, KEY_FILE, KEY_DIR, KEY_MODULE };

int cmp_dir(const hrec &a, const hrec &b)
{
    int c = strcmp(a.dir, b.dir);
    return c ? c : strcmp(a.end, b.end);
}

int cmp_key(sort_key k, const hrec &a, const hrec &b)
{
    switch (k) {
    case KEY_USER: return strcmp(a.user, b.user);
    case KEY_REPOS: return strcmp(a.repos, b.repos);
    case KEY_FILE: return strcmp(a.file, b.file);
    case KEY_DIR: return cmp_dir(a, b);
    case KEY_MODULE: return strcmp(a.mod ? a.mod : "", b.mod ? b.mod : "");
    }
    return 0;
}

std::vector<sort_key> sort_keys(const history_query *q)
{
    std::vector<sort_key> keys;
    bool by_file = q->last || q->since == HISTORY_SINCE_NONE;
    auto file_keys = [&] {
        keys.push_back(KEY_FILE);
        if (q->working)
            keys.push_back(KEY_DIR);
    };
    switch (q->report) {
    case 'c':
        if (by_file) {
            if (q->users_given && !q->last)
                keys.push_back(KEY_USER);
            keys.push_back(KEY_REPOS);
            file_keys();
        }
        break;
    case 'o':
        if (q->users_given && !q->last)
            keys.push_back(KEY_USER);
        if (by_file)
            file_keys();
        break;
    case 'm':
        keys = {KEY_MODULE, KEY_REPOS, KEY_FILE};
        break;
    default:
        if (q->users_given)
            keys.push_back(KEY_USER);
        break;
    }
    return keys;
}

bool same_module(const hrec &a, const hrec &b)
{
    return strcmp(a.mod ? a.mod : "", b.mod ? b.mod : "") == 0;
}

// Whether record `h` prints, `next` being the one after it in sorted order.
bool accept_record(const history_query *q, const hrec &h, const hrec *next)
{
    if (q->since == HISTORY_SINCE_TAG && h.type == 'T')
        return true;
    bool dir_differs = q->working && next && cmp_dir(h, *next) != 0;
    switch (q->report) {
    case 'o':
        if (h.type != 'O')
            return false;
        return !next || strcmp(h.user, next->user) != 0 || !same_module(h, *next)
               || dir_differs;
    case 'c':
        if (!q->last || !next)
            return true;
        return strcmp(h.repos, next->repos) != 0 || strcmp(h.file, next->file) != 0
               || dir_differs;
    case 'm':
        if (!q->last || !next)
            return true;
        return !same_module(h, *next) || strcmp(h.repos, next->repos) != 0
               || strcmp(h.file, next->file) != 0;
    default:
        return true;
    }
}

// ---- the report ----

// `path` with a last component equal to `mod` shown as "*".
std::string star_module(std::string path, const char *mod)
{
    if (!mod || !*mod)
        return path;
    size_t slash = path.rfind('/');
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    if (path.compare(start, std::string::npos, mod) == 0)
        path.replace(start, std::string::npos, "*");
    return path;
}

struct shown {
    const hrec *h;
    std::string repos, workdir;
};

void pad(std::string &out, const char *text, size_t width)
{
    size_t n = strlen(text);
    out += text;
    if (n < width)
        out.append(width - n, ' ');
}

void two_digits(std::string &out, int v)
{
    out += (char)('0' + v / 10 % 10);
    out += (char)('0' + v % 10);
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

void append_time(std::string &out, const history_query *q, time_t t)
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
    two_digits(out, mon);
    out += '/';
    two_digits(out, day);
    out += ' ';
    two_digits(out, hour);
    out += ':';
    two_digits(out, min);
}

struct widths {
    size_t user = 0, file = 0, repos = 0, rev = 0, mod = 0;
};

void format_line(std::string &out, const history_query *q, const shown &s, const widths &w)
{
    const hrec &h = *s.h;
    const char *mod = h.mod ? h.mod : "";
    out += h.type;
    out += ' ';
    append_time(out, q, h.date);
    out += ' ';
    out += q->zone_name;
    out += ' ';
    pad(out, h.user, w.user);
    switch (h.type) {
    case 'T':
        out += ' ';
        pad(out, mod, w.mod);
        out += " [";
        out += h.rev;
        out += ':';
        out += h.repos;
        out += ']';
        if (q->working) {
            out += " {";
            out += s.workdir;
            out += '}';
        }
        break;
    case 'O':
    case 'E':
    case 'F':
        if (*h.rev) {
            out += " [";
            out += h.rev;
            out += ']';
        }
        out += ' ';
        pad(out, s.repos.c_str(), w.repos);
        out += " =";
        out += mod;
        pad(out, "=", w.mod - std::min(w.mod, strlen(mod)) + 1);
        out += ' ';
        out += s.workdir;
        break;
    case 'W': case 'U': case 'C': case 'G': case 'M': case 'A': case 'R':
        out += ' ';
        pad(out, h.rev, w.rev);
        out += ' ';
        pad(out, h.file, w.file);
        out += ' ';
        pad(out, s.repos.c_str(), w.repos);
        out += " =";
        out += mod;
        out += "= ";
        out += s.workdir;
        break;
    default: {
        char junk[64];
        snprintf(junk, sizeof junk, "Hey! What is this junk? RecType[0x%2.2x]",
                 (unsigned char)h.type);
        out += junk;
    }
    }
    out += '\n';
}

void report(const history_query *q, reader *r)
{
    if (r->recs.empty()) {
        std::string msg;
        if (q->since == HISTORY_SINCE_TAG && r->marker < 0)
            msg = "No tag found: " + q->since_text + "\n";
        else if (q->since == HISTORY_SINCE_BACKTO && r->marker < 0)
            msg = "No module, file or repository with: " + q->since_text + "\n";
        else
            msg = "No records selected.\n";
        trk_output(msg.data(), msg.size());
        return;
    }

    std::vector<sort_key> keys = sort_keys(q);
    std::vector<hrec> &v = r->recs;
    std::stable_sort(v.begin(), v.end(), [&keys](const hrec &a, const hrec &b) {
        for (sort_key k : keys)
            if (int c = cmp_key(k, a, b))
                return c < 0;
        return a.date < b.date;         // records are in line order already
    });

    std::vector<shown> lines;
    widths w;
    for (size_t i = 0; i < v.size(); i++) {
        const hrec &h = v[i];
        if (!accept_record(q, h, i + 1 < v.size() ? &v[i + 1] : nullptr))
            continue;
        shown s;
        s.h = &h;
        s.repos = star_module(h.repos, h.mod);
        s.workdir = star_module(std::string(h.dir) + h.end, h.mod);
        w.user = std::max(w.user, strlen(h.user));
        w.file = std::max(w.file, strlen(h.file));
        w.mod = std::max(w.mod, h.mod ? strlen(h.mod) : 0);
        if (h.type != 'T') {
            w.repos = std::max(w.repos, s.repos.size());
            w.rev = std::max(w.rev, strlen(h.rev));
        }
        lines.push_back(std::move(s));
    }

    std::string out;
    for (const shown &s : lines) {
        format_line(out, q, s, w);
        if (out.size() >= 1 << 16) {
            trk_output(out.data(), out.size());
            out.clear();
        }
    }
    if (!out.empty())
        trk_output(out.data(), out.size());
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
        r.printable[c] = isprint(c) != 0;
    read_file(&r, fname);

    // Only what follows the last marker counts.
    if (q->since == HISTORY_SINCE_TAG || q->since == HISTORY_SINCE_BACKTO) {
        if (r.marker < 0) {
            r.recs.clear();
        } else {
            auto first = std::find_if(r.recs.begin(), r.recs.end(),
                                      [&r](const hrec &h) { return h.idx >= r.marker; });
            r.recs.erase(r.recs.begin(), first);
        }
    }
    report(q, &r);
    return 0;
}
