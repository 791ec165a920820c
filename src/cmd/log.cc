// log: the history of each file, its header and the revisions that the
// selections (revisions, dates, states, authors) pick.
#include <getopt.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ignore.h"
#include "rcslog.h"
#include "recurse.h"
#include "trk.h"
#include "client.h"

// Turns the options into one log_data, then either sends them back out as arguments to the server
// or walks the files and prints each one's history. For a file, log_fileproc resolves the -r items
// against its tags, loads the delta texts, collects all output in one string and hands it over in
// one piece. The header has to come before the revisions: log_header settles which revision each
// single -d date means, and the revision blocks select by that result. Those settled dates live in
// the shared log_data, so log_fileproc clears them before the next file.
static const char *const log_usage[] = {
    "Usage: %s %s [-lRhtNb] [-r[revisions]] [-d dates] [-s states]\n",
    "    [-w[logins]] [files...]\n",
    "\t-l\tLocal directory only, no recursion.\n",
    "\t-R\tOnly print name of RCS file.\n",
    "\t-h\tOnly print header.\n",
    "\t-t\tOnly print header and descriptive text.\n",
    "\t-N\tDo not list tags.\n",
    "\t-b\tOnly list revisions on the default branch.\n",
    "\t-r[revisions]\tSpecify revision(s)s to list.\n",
    "\t-d dates\tSpecify dates (D1<D2 for range, D for latest before).\n",
    "\t-s states\tOnly list revisions with specified states.\n",
    "\t-w[logins]\tOnly list revisions checked in by specified logins.\n",
    "(Specify the --help global option for a list of other help options)\n",
    nullptr,
};

// Stands in the author list for a -w without logins. The client turns it back into a bare -w, and
// only the side that reads the repository adds the caller's name for it.
#define LOG_MYSELF "@@MYSELF"

// One -r item as typed.
struct option_revlist {
    struct option_revlist *next;
    // Revision number or tag as typed, not yet looked up in any file. A null end with its colon
    // present means the range is open on that side.
    char *first;                        // or null
    char *last;                         // or null
    // The dot itself has been cut off, so first holds just the branch.
    int branchhead;                     // "rev.": the newest revision of that branch
    int single;                         // no colon: last is first
};

// One -r item resolved for one file.
struct revlist {
    struct revlist *next;
    char *first;
    char *last;
    // How many leading numbers are compared. An odd count is a branch ("1.2.4" has 3), an even one
    // a revision ("1.5" has 2).
    int fields;                         // numbers in first
};

// Used for two things. In a range both ends are set while parsing. In a single date only end is,
// and start is filled in per file with the date of the revision that was found for it.
struct datelist {
    struct datelist *next;
    char *start;                        // revision-file date, or null
    char *end;
    // Applies to both ends of a range at once; single dates do not use it.
    int inclusive;
};

// Filled once by trklog and shared by all files of the run. Only the start fields in
// singledatelist change after parsing.
struct log_data {
    int nameonly;                       // -R
    int header;                         // -h
    // Wins over header when both are given: the description is then printed.
    int long_header;                    // -t
    int notags;                         // -N
    int default_branch;                 // -b
    int local;                          // -l
    // Kept in the order typed.
    struct option_revlist *revlist;
    struct datelist *datelist;
    struct datelist *singledatelist;
    // Null means the option was not given and states do not matter; the same holds for authorlist.
    List *statelist;
    List *authorlist;
};

// The revisions of one file with what their delta texts say, found by
// number: a long history is walked revision by revision, mostly from one
// to the next in the file's own order.
struct log_revs {
    struct rcs_revlogs texts;
    List *locks;                            // null when nothing is locked
    // The keys are views of the version strings, not copies, so the map must not outlive the
    // revisions it was filled from.
    std::unordered_map<std::string_view, size_t> by_number;   // filled on first need
};

// The closure passed to the walklist callbacks and the printing functions. Of its pointers only
// revlist is made for it and freed by log_fileproc; the others are borrowed.
struct log_data_and_rcs {
    struct log_data *log_data;
    struct revlist *revlist;
    RCSNode *rcs;
    std::string *out;
    struct log_revs *revs;
};

// ---- Parsing the selections ----

static char *nonempty_copy(const char *s, size_t n)
{
    // Null, not "", is how the rest of the code recognizes an open end.
    if (n == 0)
        return nullptr;
    char *r = (char *)xmalloc(n + 1);
    memcpy(r, s, n);
    r[n] = '\0';
    return r;
}

// Splits the argument at commas into one item each: "1.2:1.5,1.7" gives the range 1.2 to 1.5 and
// the single revision 1.7.
static void log_parse_revlist(struct log_data *ld, const char *arg)
{
    // The option may be repeated, so new items go behind those of earlier ones.
    struct option_revlist **tail = &ld->revlist;
    while (*tail)
        tail = &(*tail)->next;
    // A bare -r comes with a null argument. It still makes one item, with neither end set, which
    // expand_one takes as the head revision.
    std::string s = arg ? arg : "";
    size_t pos = 0;
    for (;;) {
        size_t comma = s.find(',', pos);
        std::string item = s.substr(pos, comma == std::string::npos ? std::string::npos
                                                                    : comma - pos);
        struct option_revlist *r = (struct option_revlist *)xmalloc(sizeof *r);
        memset(r, 0, sizeof *r);
        size_t colon = item.find(':');
        if (colon != std::string::npos) {
            r->first = nonempty_copy(item.data(), colon);
            r->last = nonempty_copy(item.data() + colon + 1, item.size() - colon - 1);
        } else {
            // Only an item without a colon can ask for a branch head. "1.2.4." becomes first
            // "1.2.4" with branchhead set.
            if (!item.empty() && item.back() == '.') {
                r->branchhead = 1;
                item.pop_back();
            }
            r->single = 1;
            r->first = nonempty_copy(item.data(), item.size());
            r->last = xstrdup(r->first);
        }
        *tail = r;
        tail = &r->next;
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
}

// Gives a range with one side left out a far limit in place of the missing date.
static char *make_date_or_empty(const std::string &s, const char *dflt)
{
    return Make_Date(s.empty() ? dflt : s.c_str());
}

// Splits the argument at semicolons. An item with '<' or '>' is a range, any other a single date.
static void log_parse_date(struct log_data *ld, const char *arg)
{
    std::string s = arg;
    size_t pos = 0;
    for (;;) {
        size_t semi = s.find(';', pos);
        std::string item = s.substr(pos, semi == std::string::npos ? std::string::npos
                                                                   : semi - pos);
        struct datelist *nd = (struct datelist *)xmalloc(sizeof *nd);
        memset(nd, 0, sizeof *nd);
        size_t gt = item.find('>'), lt = item.find('<');
        size_t sign = gt != std::string::npos ? gt : lt;
        if (sign != std::string::npos) {
            std::string before = item.substr(0, sign), after = item.substr(sign + 1);
            // Only a '=' directly after the sign counts, so "D1<=D2" and "D1>=D2" are the
            // inclusive forms.
            if (!after.empty() && after[0] == '=') {
                after.erase(0, 1);
                nd->inclusive = 1;
            }
            // '>' puts the later date first, so the sides are swapped to keep start the earlier
            // one. ">D" has nothing before the sign: start is D and end is the default limit.
            const std::string &from = gt != std::string::npos ? after : before;
            const std::string &to = gt != std::string::npos ? before : after;
            nd->start = make_date_or_empty(from, "1/1/1970 UTC");
            nd->end = make_date_or_empty(to, "2038-01-01");
            // Ranges are put in front, which reverses their order. That does no harm, since a
            // revision needs to fall into just one of them.
            nd->next = ld->datelist;
            ld->datelist = nd;
        } else {
            // start stays null here; log_fix_singledate sets it for each file.
            nd->end = Make_Date(item.c_str());
            nd->next = ld->singledatelist;
            ld->singledatelist = nd;
        }
        if (semi == std::string::npos)
            break;
        pos = semi + 1;
    }
}

static void log_parse_list(List **listp, const char *arg)
{
    // The list is made on first use, so that a null list keeps meaning "no such option". Repeated
    // options add to the same list.
    if (!*listp)
        *listp = getlist();
    std::string s = arg;
    size_t pos = 0;
    for (;;) {
        size_t comma = s.find(',', pos);
        std::string name = s.substr(pos, comma == std::string::npos ? std::string::npos
                                                                    : comma - pos);
        Node *p = getnode();
        p->type = VARIABLE;
        p->key = xstrdup(name.c_str());
        // A node that the list does not take still belongs to us.
        if (addnode(*listp, p) != 0)
            freenode(p);
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
}

// ---- Comparing and selecting ----

// Compares the first len numbers of two dotted numbers.
static int version_compare(const char *v1, const char *v2, int len)
{
    for (;;) {
        // A number that runs out counts as higher than whatever stands on the other side. This
        // makes a shortened upper end open: 1.7 against "1" with len 2 is equal in the first
        // number, then v2 is at its end and the result is -1, below the limit.
        if (*v1 == '\0')
            return 1;
        if (*v2 == '\0')
            return -1;
        // Without leading zeros the longer run of digits is the larger number, so 10 beats 9 by
        // length alone and no conversion can overflow.
        while (*v1 == '0')
            ++v1;
        size_t d1 = strspn(v1, "0123456789");
        while (*v2 == '0')
            ++v2;
        size_t d2 = strspn(v2, "0123456789");
        if (d1 != d2)
            return d1 < d2 ? -1 : 1;
        // Both runs have the same length here, so byte order is numeric order.
        int r = memcmp(v1, v2, d1);
        if (r != 0)
            return r;
        if (--len == 0)
            return 0;
        v1 += d1;
        v2 += d1;
        if (*v1 == '.')
            ++v1;
        if (*v2 == '.')
            ++v2;
    }
}

// "1.5" gives "1" and a lone number gives "". The caller frees the result.
static char *strip_last_number(const char *rev)
{
    char *r = xstrdup(rev);
    char *dot = strrchr(r, '.');
    if (dot)
        *dot = '\0';
    else
        r[0] = '\0';
    return r;
}

// A symbolic end: a branch tag gives its branch number, any other tag its revision.
static char *resolve_end(RCSNode *rcs, const char *end)
{
    // A number is taken as typed, without checking that the file has such a revision; only names
    // are looked up.
    if (!end || isdigit((unsigned char)*end))
        return xstrdup(end);
    if (RCS_nodeisbranch(rcs, end))
        return RCS_whatbranch(rcs, end);
    return RCS_gettag(rcs, end, 1, nullptr);
}

// Resolves an item to two ends that version_compare can work with. Null means that the item gives
// nothing for this file; apart from a file without a head, a warning has then been printed. The
// caller owns the result and both its strings.
static struct revlist *expand_one(RCSNode *rcs, const struct option_revlist *r)
{
    struct revlist nr = {nullptr, nullptr, nullptr, 0};
    if (!r->first && !r->last) {
        nr.first = RCS_head(rcs);
        if (!nr.first)
            return nullptr;
        nr.last = xstrdup(nr.first);
    } else if (r->branchhead) {
        char *branch = isdigit((unsigned char)r->first[0]) ? xstrdup(r->first)
                                                           : RCS_whatbranch(rcs, r->first);
        if (!branch) {
            error(0, 0, "warning: `%s' is not a branch in `%s'", r->first, rcs->path);
            return nullptr;
        }
        // From here on the item is an ordinary range whose two ends are the same revision.
        nr.first = RCS_getbranch(rcs, branch, 1);
        free(branch);
        if (!nr.first) {
            error(0, 0, "warning: no revision `%s' in `%s'", r->first, rcs->path);
            return nullptr;
        }
        nr.last = xstrdup(nr.first);
    } else {
        nr.first = resolve_end(rcs, r->first);
        if (r->first && !nr.first) {
            error(0, 0, "warning: no revision `%s' in `%s'", r->first, rcs->path);
            return nullptr;
        }
        nr.last = r->single ? xstrdup(nr.first) : resolve_end(rcs, r->last);
        if (r->last && !nr.last) {
            error(0, 0, "warning: no revision `%s' in `%s'", r->last, rcs->path);
            free(nr.first);
            return nullptr;
        }
        if (!r->first) {
            // Only the lower end is missing, so it is built from the upper one.
            nr.fields = numdots(nr.last) + 1;
            if (nr.fields < 2) {
                // ":3" has no dot to cut at. ".0" has an empty first number, which is below every
                // trunk revision, and its two fields make the range match trunk revisions: those
                // up to and including 3.x.
                nr.first = xstrdup(".0");
            } else {
                // ":1.5" becomes 1.0 to 1.5, the start of the same branch. The last number is
                // replaced by a single 0, so the copy never grows beyond this size.
                nr.first = (char *)xmalloc(strlen(nr.last) + 2);
                strcpy(nr.first, nr.last);
                strcpy(strrchr(nr.first, '.'), ".0");
            }
        } else if (!r->last) {
            // "1.3:" gets the upper end "1". That runs out after one number, which version_compare
            // treats as no limit, so 1.3 and later revisions of trunk 1 pass.
            nr.last = strip_last_number(nr.first);
        } else {
            int fields = numdots(nr.first) + 1;
            if (fields != numdots(nr.last) + 1 ||
                (fields > 2 && version_compare(nr.first, nr.last, fields - 1) != 0)) {
                error(0, 0, "invalid branch or revision pair %s:%s in `%s'", r->first, r->last,
                      rcs->path);
                free(nr.first);
                free(nr.last);
                return nullptr;
            }
            // Ends typed the wrong way round are swapped, so 1.5:1.2 selects the same as 1.2:1.5.
            if (version_compare(nr.first, nr.last, fields) > 0) {
                char *tmp = nr.first;
                nr.first = nr.last;
                nr.last = tmp;
            }
        }
    }
    // Counted from first, which is the final lower end by now, whichever case set it.
    nr.fields = numdots(nr.first) + 1;
    struct revlist *ret = (struct revlist *)xmalloc(sizeof *ret);
    *ret = nr;
    return ret;
}

// Tags mean different revisions in different files, so this runs anew for each file. The ranges
// add up: a revision has to match just one of them.
static struct revlist *log_expand_revlist(RCSNode *rcs, const struct option_revlist *revlist,
                                          int default_branch)
{
    struct revlist *ret = nullptr, **tail = &ret;
    for (const struct option_revlist *r = revlist; r; r = r->next) {
        if (struct revlist *nr = expand_one(rcs, r)) {
            *tail = nr;
            tail = &nr->next;
        }
    }
    // -b is one more range with the branch at both ends. Without a default branch it is the head's
    // own: head 1.5 gives "1", which takes in 1.x.
    if (default_branch && (rcs->head || rcs->branch)) {
        struct revlist *nr = (struct revlist *)xmalloc(sizeof *nr);
        nr->next = nullptr;
        nr->first = rcs->branch ? xstrdup(rcs->branch) : strip_last_number(rcs->head);
        nr->last = xstrdup(nr->first);
        nr->fields = numdots(nr->first) + 1;
        *tail = nr;
    }
    return ret;
}

static void free_revlist(struct revlist *r)
{
    while (r) {
        struct revlist *next = r->next;
        free(r->first);
        free(r->last);
        free(r);
        r = next;
    }
}

// A revision passes if it falls into one range or is the one settled for a single date.
// log_fix_singledate must have run for this file before single dates can match.
static bool date_selected(const struct log_data *ld, const RCSVers *v)
{
    if (!ld->datelist && !ld->singledatelist)
        return true;
    for (const struct datelist *d = ld->datelist; d; d = d->next) {
        int cmp = RCS_datecmp(v->date, d->start);
        if (cmp > 0 || (cmp == 0 && d->inclusive)) {
            cmp = RCS_datecmp(v->date, d->end);
            if (cmp < 0 || (cmp == 0 && d->inclusive))
                return true;
        }
    }
    // A start still null means that the file has no revision old enough for this date.
    for (const struct datelist *d = ld->singledatelist; d; d = d->next)
        if (d->start && RCS_datecmp(v->date, d->start) == 0)
            return true;
    return false;
}

// The one place where the selections are combined: state, author, date and revision must all
// agree. Counting and printing both call it, so the header's number fits the blocks printed.
static bool log_version_requested(const struct log_data *ld, const struct revlist *revlist,
                                  const RCSVers *v, bool with_dates)
{
    if (ld->statelist && !findnode(ld->statelist, v->state ? v->state : ""))
        return false;
    if (ld->authorlist && v->author && !findnode(ld->authorlist, v->author))
        return false;
    // Left out while the single dates are still being settled, since the date test needs their
    // result.
    if (with_dates && !date_selected(ld, v))
        return false;
    if (revlist) {
        int vfields = numdots(v->version) + 1;
        const struct revlist *r;
        for (r = revlist; r; r = r->next)
            if (vfields == r->fields + (r->fields & 1) &&
                version_compare(v->version, r->first, r->fields) >= 0 &&
                version_compare(v->version, r->last, r->fields) <= 0)
                break;
        if (!r)
            return false;
    }
    return true;
}

// Finds for each single date the newest revision that is not later and passes the other
// selections. With revisions of April 10 and April 20 and the date May 1, start ends up as April
// 20, in whatever order they are visited.
static int log_fix_singledate(Node *p, void *closure)
{
    struct log_data_and_rcs *d = (struct log_data_and_rcs *)closure;
    const RCSVers *v = (const RCSVers *)p->data;
    if (!log_version_requested(d->log_data, d->revlist, v, false))
        return 0;
    for (struct datelist *sd = d->log_data->singledatelist; sd; sd = sd->next) {
        if (RCS_datecmp(v->date, sd->end) <= 0 &&
            (!sd->start || RCS_datecmp(v->date, sd->start) > 0)) {
            free(sd->start);
            sd->start = xstrdup(v->date);
        }
    }
    // Nothing to add to the sum that walklist returns.
    return 0;
}

// Gives 1 for a selected revision and 0 for others, which walklist adds up.
static int log_count_proc(Node *p, void *closure)
{
    struct log_data_and_rcs *d = (struct log_data_and_rcs *)closure;
    return log_version_requested(d->log_data, d->revlist, (const RCSVers *)p->data, true);
}

// ---- Printing ----

// The index of revision rev, or npos; `hint` is tried first.
static size_t lookup_rev(struct log_revs *r, const char *rev, size_t hint)
{
    const std::vector<rcs_revlog> &v = r->texts.revs;
    // Callers that follow next pass the following index, so in a file stored in that order no
    // lookup is needed and the map may never be built.
    if (hint < v.size() && strcmp(v[hint].vers->version, rev) == 0)
        return hint;
    if (r->by_number.empty()) {
        r->by_number.reserve(v.size());
        for (size_t i = 0; i < v.size(); ++i)
            r->by_number.emplace(v[i].vers->version, i);   // the first of a number wins
    }
    auto it = r->by_number.find(rev);
    return it == r->by_number.end() ? std::string::npos : it->second;
}

// For revisions that must exist. The result is used as an index right away, so a missing one ends
// the run here.
static size_t find_version(struct log_data_and_rcs *d, const char *rev, size_t hint)
{
    size_t i = lookup_rev(d->revs, rev, hint);
    if (i == std::string::npos)
        error(1, 0, "missing version `%s' in RCS file `%s'", rev, d->rcs->path);
    return i;
}

// The line counts of a revision's delta text, if it has them.
static bool counts_of(const rcs_revlog &e, unsigned long *add, unsigned long *del)
{
    // add and del stay untouched when there are no counts.
    if (!e.counted)
        return false;
    *add = e.add;
    *del = e.del;
    return true;
}

static void append_number(std::string *out, unsigned long n)
{
    char buf[24], *p = buf + sizeof buf;
    // Writes the digits backwards from the end of the buffer. The test comes last so that 0 still
    // yields one digit.
    do
        *--p = (char)('0' + n % 10);
    while ((n /= 10) != 0);
    out->append(p, (size_t)(buf + sizeof buf - p));
}

static int log_branch_proc(Node *p, void *closure)
{
    std::string *out = (std::string *)closure;
    *out += "  ";
    const char *dot = strrchr(p->key, '.');
    out->append(p->key, dot ? (size_t)(dot - p->key) : strlen(p->key));
    *out += ";";
    return 0;
}

// The numbers of a revision date, as sscanf "%d.%d.%d.%d.%d.%d" reads
// them (fields after the first mismatch stay as they are), without the
// cost of scanf for each of thousands of revisions.
static void scan_date_fields(const char *date, int *year, int *mon, int *mday, int *hour,
                             int *min, int *sec)
{
    int *fields[] = {year, mon, mday, hour, min, sec};
    const char *p = date;
    for (int i = 0; i < 6; ++i) {
        // Plain short digit runs directly; anything else as strtol reads it.
        const char *end = p;
        long v = 0;
        // Nine digits at most cannot overflow even a 32-bit long. A tenth digit, a sign or leading
        // space goes to strtol below.
        while (end - p < 9 && *end >= '0' && *end <= '9')
            v = v * 10 + (*end++ - '0');
        if (end == p || (*end >= '0' && *end <= '9')) {
            char *e;
            v = strtol(p, &e, 10);
            end = e;
        }
        // Nothing numeric was found, so this field and the later ones keep the caller's values.
        if (end == p)
            return;
        *fields[i] = (int)v;
        p = end;
        if (i < 5 && *p++ != '.')
            return;
    }
}

// "\ndate: YYYY/MM/DD hh:mm:ss", as the printf form "%04d/%02d/..." gives it.
static void append_log_date(std::string *out, int year, int mon, int mday, int hour, int min,
                            int sec)
{
    int two[] = {mon, mday, hour, min, sec};
    // The fast path below has fixed room of four digits for the year and two for each other field;
    // values that do not fit go through snprintf.
    bool plain = year >= 0 && year <= 9999;
    for (int v : two)
        plain = plain && v >= 0 && v <= 99;
    if (!plain) {
        char buf[80];
        snprintf(buf, sizeof buf, "\ndate: %04d/%02d/%02d %02d:%02d:%02d", year, mon, mday,
                 hour, min, sec);
        *out += buf;
        return;
    }
    char buf[] = "\ndate: 0000/00/00 00:00:00";
    // Skips the seven characters of "\ndate: ". The offsets in `at` count from the first digit of
    // the year.
    char *p = buf + 7;
    p[0] = (char)('0' + year / 1000);
    p[1] = (char)('0' + year / 100 % 10);
    p[2] = (char)('0' + year / 10 % 10);
    p[3] = (char)('0' + year % 10);
    static const int at[] = {5, 8, 11, 14, 17};
    for (int i = 0; i < 5; ++i) {
        p[at[i]] = (char)('0' + two[i] / 10);
        p[at[i] + 1] = (char)('0' + two[i] % 10);
    }
    // Without the terminating null.
    out->append(buf, sizeof buf - 1);
}

// Prints one revision block, or nothing if the selections rule it out. trunk says which way the
// deltas run, and so where the line counts are found.
static void log_version(struct log_data_and_rcs *d, size_t idx, bool trunk)
{
    const rcs_revlog &e = d->revs->texts.revs[idx];
    RCSVers *ver = e.vers;
    if (!log_version_requested(d->log_data, d->revlist, ver, true))
        return;
    std::string &out = *d->out;
    out += "----------------------------\nrevision ";
    out += ver->version;
    if (Node *p = d->revs->locks ? findnode(d->revs->locks, ver->version) : nullptr) {
        out += "\tlocked by: ";
        out += (const char *)p->data;
        out += ";";
    }
    int year = 0, mon = 0, mday = 0, hour = 0, min = 0, sec = 0;
    scan_date_fields(ver->date, &year, &mon, &mday, &hour, &min, &sec);
    // Years may be stored with two digits: 99 becomes 1999, while 2004 is left alone.
    if (year < 1900)
        year += 1900;
    append_log_date(&out, year, mon, mday, hour, min, sec);
    out += ";  author: ";
    out += ver->author ? ver->author : "";
    out += ";  state: ";
    out += ver->state ? ver->state : "";
    out += ";";

    unsigned long add = 0, del = 0;
    bool counted = false;
    // On a branch each revision's own delta leads forward to it, so its counts can be used as they
    // are.
    if (!trunk) {
        counted = counts_of(e, &add, &del);
    } else if (ver->next) {
        // The older revision holds a reverse delta: its deletions are our additions.
        const rcs_revlog &older = d->revs->texts.revs[find_version(d, ver->next, idx + 1)];
        counted = counts_of(older, &del, &add);
    }
    // The oldest trunk revision has no older one to be compared with, so it gets no line counts.
    if (counted) {
        out += "  lines: +";
        append_number(&out, add);
        out += " -";
        append_number(&out, del);
    }
    if (ver->branches && !list_isempty(ver->branches)) {
        out += "\nbranches:";
        walklist(ver->branches, log_branch_proc, &out);
    }
    out += "\n";
    // Log messages share one buffer and are found by offset; npos marks a revision without one.
    const char *log = e.log == std::string::npos ? nullptr : d->revs->texts.logs.data() + e.log;
    if (!log || !*log) {
        out += "*** empty log message ***\n";
    } else {
        out += log;
        // The separator of the next block must start on a new line.
        if (log[strlen(log) - 1] != '\n')
            out += "\n";
    }
}

// A branch's revisions, newest first.
static void log_abranch(struct log_data_and_rcs *d, const char *rev, size_t hint)
{
    size_t i = find_version(d, rev, hint);
    RCSVers *v = d->revs->texts.revs[i].vers;
    // On a branch, next leads to the newer revision, so the rest of the branch is printed before
    // this one.
    if (v->next)
        log_abranch(d, v->next, i + 1);
    log_version(d, i, false);
}

// The branches below `rev`, those of the oldest trunk revision first.
static void log_tree(struct log_data_and_rcs *d, const char *rev, size_t hint)
{
    // Down the trunk (or a branch) without recursing: a long history is
    // thousands of revisions deep.
    std::vector<size_t> path;
    // Collects the whole chain first; the loop below then goes through it backwards from its far
    // end.
    for (size_t i = find_version(d, rev, hint);; ) {
        path.push_back(i);
        RCSVers *v = d->revs->texts.revs[i].vers;
        if (!v->next)
            break;
        i = find_version(d, v->next, i + 1);
    }
    for (size_t k = path.size(); k-- > 0;) {
        RCSVers *v = d->revs->texts.revs[path[k]].vers;
        if (!v->branches)
            continue;
        // Last listed first, as the standard rlog prints them.
        for (Node *b = v->branches->list->prev; b != v->branches->list; b = b->prev) {
            // First the branch's own revisions, then the branches that sprout from it. The
            // recursion is only as deep as branches are nested.
            log_abranch(d, b->key, path[k] + 1);
            log_tree(d, b->key, path[k] + 1);
        }
    }
}

static int symbol_proc(Node *p, void *closure)
{
    std::string *out = (std::string *)closure;
    *out += "\n\t";
    *out += p->key;
    *out += ": ";
    *out += (const char *)p->data;
    return 0;
}

// The key is the locked revision and the data its holder, so they are printed in reverse: "holder:
// revision".
static int lock_proc(Node *p, void *closure)
{
    std::string *out = (std::string *)closure;
    *out += "\n\t";
    *out += (const char *)p->data;
    *out += ": ";
    *out += p->key;
    return 0;
}

static int count_proc(Node *, void *)
{
    return 1;
}

// Prints the part above the description and, when revision blocks will follow, settles the single
// dates for this file.
static void log_header(struct log_data_and_rcs *d, struct file_info *finfo)
{
    const struct log_data *ld = d->log_data;
    RCSNode *rcs = d->rcs;
    std::string &out = *d->out;
    out += "\nRCS file: ";
    out += rcs->path;
    out += "\nWorking file: ";
    out += finfo->fullname;
    out += "\nhead:";
    if (rcs->head)
        out += std::string(" ") + rcs->head;
    out += "\nbranch:";
    if (rcs->branch)
        out += std::string(" ") + rcs->branch;
    out += "\nlocks:";
    List *locks = RCS_getlocks(rcs);
    if (rcs->strict_locks)
        out += " strict";
    walklist(locks, lock_proc, &out);
    out += "\naccess list:";
    if (rcs->access) {
        std::string acc = rcs->access;
        size_t pos = 0;
        while ((pos = acc.find_first_not_of(" \t\n\v\f\r", pos)) != std::string::npos) {
            size_t end = acc.find_first_of(" \t\n\v\f\r", pos);
            out += "\n\t" + acc.substr(pos, end == std::string::npos ? end : end - pos);
            // After the last name pos is npos, and the next search then finds nothing and ends the
            // loop.
            pos = end;
        }
    }
    if (!ld->notags) {
        out += "\nsymbolic names:";
        walklist(RCS_symbols(rcs), symbol_proc, &out);
    }
    out += "\nkeyword substitution: ";
    out += rcs->expand ? rcs->expand : "kv";
    char buf[64];
    snprintf(buf, sizeof buf, "\ntotal revisions: %d", walklist(rcs->versions, count_proc, nullptr));
    out += buf;
    if (!ld->header && !ld->long_header) {
        // Must come before the count, which already tests against the dates found here.
        if (ld->singledatelist)
            walklist(rcs->versions, log_fix_singledate, d);
        snprintf(buf, sizeof buf, ";\tselected revisions: %d",
                 walklist(rcs->versions, log_count_proc, d));
        out += buf;
    }
    out += "\n";
}

static int log_fileproc(void *callerdat, struct file_info *finfo)
{
    struct log_data *ld = (struct log_data *)callerdat;
    RCSNode *rcs = finfo->rcs;
    if (!rcs) {
        Node *p = finfo->entries ? findnode_fn(finfo->entries, finfo->file) : nullptr;
        const Entnode *e = p ? (const Entnode *)p->data : nullptr;
        // Version "0" marks a file that was added but never committed. It has no history yet,
        // which is not an error.
        if (e && strcmp(e->version, "0") == 0) {
            if (!really_quiet)
                error(0, 0, "%s has been added, but not committed", finfo->file);
            return 0;
        }
        if (!really_quiet)
            error(0, 0, "nothing known about %s", finfo->file);
        return 1;
    }
    // Done before anything is read or allocated, so there is nothing to release.
    if (ld->nameonly) {
        trk_output(rcs->path, 0);
        trk_output("\n", 1);
        return 0;
    }
    // Only the revision blocks need the delta texts (their line counts).
    bool revisions = !ld->header && !ld->long_header;
    struct log_revs revs;
    // With -h or -t the texts stay empty, and nothing below looks up a revision.
    if (revisions)
        RCS_read_revlogs(rcs, &revs.texts);
    std::string out;
    // Room for the usual revision block up front: growing by copies would
    // touch twice the memory. Pages never written cost nothing.
    out.reserve(4096 + revs.texts.logs.size() + revs.texts.revs.size() * 160);
    struct log_data_and_rcs d = {ld, log_expand_revlist(rcs, ld->revlist, ld->default_branch),
                                 rcs, &out, &revs};
    revs.locks = RCS_getlocks(rcs);
    // Null lets log_version skip the search for each revision when the file has no locks.
    if (list_isempty(revs.locks))
        revs.locks = nullptr;
    // Has to precede the revision blocks, as it settles the single dates they are selected by.
    log_header(&d, finfo);
    if (!ld->header || ld->long_header) {
        out += "description:\n";
        if (rcs->desc)
            out += rcs->desc;
    }
    // A file without a head has no revisions to walk.
    if (revisions && rcs->head) {
        size_t i = lookup_rev(&revs, rcs->head, 0);
        if (i == std::string::npos)
            error(1, 0, "can not find head revision in `%s'", finfo->fullname);
        // On the trunk, next leads to the older revision, so this prints from the head down. Each
        // revision is visited, selected or not, because the chain runs through all of them.
        for (;;) {
            RCSVers *v = revs.texts.revs[i].vers;
            log_version(&d, i, true);
            if (!v->next)
                break;
            i = lookup_rev(&revs, v->next, i + 1);
            if (i == std::string::npos)
                error(1, 0, "can not find next revision `%s' in `%s'", v->next,
                          finfo->fullname);
        }
        // The branches follow after the whole trunk.
        log_tree(&d, rcs->head, 0);
    }
    out += std::string(77, '=') + "\n";
    trk_output(out.data(), out.size());
    free_revlist(d.revlist);
    // The dates found belong to this file only. Left in place, they would make the next file look
    // for a newer revision than this one's instead of starting afresh.
    for (struct datelist *sd = ld->singledatelist; sd; sd = sd->next) {
        free(sd->start);
        sd->start = nullptr;
    }
    return 0;
}

static Dtype log_dirproc(void *, const char *dir, const char *, const char *update_dir,
                         List *)
{
    // A directory that is not there is skipped with everything below it.
    if (!isdir(dir))
        return R_SKIP_ALL;
    if (!quiet)
        error(0, 0, "Logging %s", update_dir);
    return R_PROCESS;
}

// Frees what the log_data points to, not the struct itself, which is a local of trklog.
static void free_log_data(struct log_data *ld)
{
    for (struct option_revlist *r = ld->revlist, *n; r; r = n) {
        n = r->next;
        free(r->first);
        free(r->last);
        free(r);
    }
    struct datelist *lists[] = {ld->datelist, ld->singledatelist};
    for (struct datelist *d : lists) {
        for (struct datelist *n; d; d = n) {
            n = d->next;
            free(d->start);
            free(d->end);
            free(d);
        }
    }
    dellist(&ld->statelist);
    dellist(&ld->authorlist);
}

static void send_date_arg(const std::string &text)
{
    send_arg("-d");
    send_arg(text.c_str());
}

static std::string internet_date(const char *date)
{
    char buf[64];
    date_to_internet(buf, date);
    return buf;
}

// Rebuilds the command line from the parsed options instead of passing on what was typed. The
// options go first, then the files and their names, and the request that starts the command last.
static int log_as_client(int argc, char **argv, struct log_data *ld)
{
    start_server();
    ign_setup();
    if (ld->default_branch)
        send_arg("-b");
    // A range is sent as earlier<later whichever sign was typed: "D1>D2" goes out as D2<D1.
    for (struct datelist *p = ld->datelist; p; p = p->next)
        send_date_arg(internet_date(p->start) + (p->inclusive ? "<=" : "<")
                      + internet_date(p->end));
    for (struct datelist *p = ld->singledatelist; p; p = p->next)
        send_date_arg(internet_date(p->end));
    if (ld->header)
        send_arg("-h");
    if (ld->local)
        send_arg("-l");
    if (ld->notags)
        send_arg("-N");
    if (ld->nameonly)
        send_arg("-R");
    if (ld->long_header)
        send_arg("-t");
    // A single revision is sent as a range with equal ends, -r1.5 as "-r1.5:1.5", and a bare -r as
    // "-r:", which parses to no ends and so again means the head.
    for (struct option_revlist *rp = ld->revlist; rp; rp = rp->next) {
        std::string arg = "-r";
        if (rp->branchhead) {
            if (rp->first)
                arg += rp->first;
            arg += ".";
        } else {
            if (rp->first)
                arg += rp->first;
            arg += ":";
            if (rp->last)
                arg += rp->last;
        }
        send_arg(arg.c_str());
    }
    if (ld->statelist)
        for (Node *n = ld->statelist->list->next; n != ld->statelist->list; n = n->next)
            send_arg((std::string("-s") + n->key).c_str());
    // The placeholder goes out as a bare -w, so that the server puts in the login it knows the
    // caller by.
    if (ld->authorlist)
        for (Node *n = ld->authorlist->list->next; n != ld->authorlist->list; n = n->next)
            send_arg((std::string("-w") + (strcmp(n->key, LOG_MYSELF) == 0 ? "" : n->key))
                         .c_str());
    send_files(argc, argv, ld->local, 0, SEND_NO_CONTENTS);
    send_file_names(argc, argv, SEND_EXPAND_WILD);
    send_to_server("log\n", 0);
    return get_responses_and_close();
}

int trklog(int argc, char **argv)
{
    if (argc == -1)
        usage(log_usage);
    struct log_data ld;
    memset(&ld, 0, sizeof ld);
    // Makes GNU getopt start over completely, with no state left from an earlier scan.
    optind = 0;
    // The '+' stops at the first file name. The doubled colons make the arguments of -r and -w
    // optional, so they must be attached: "-r1.5", not "-r 1.5".
    for (int c; (c = getopt(argc, argv, "+bd:hlNRr::s:tw::")) != -1;) {
        switch (c) {
        case 'b': ld.default_branch = 1; break;
        case 'd': log_parse_date(&ld, optarg); break;
        case 'h': ld.header = 1; break;
        case 'l': ld.local = 1; break;
        case 'N': ld.notags = 1; break;
        case 'R': ld.nameonly = 1; break;
        case 'r': log_parse_revlist(&ld, optarg); break;
        case 's': log_parse_list(&ld.statelist, optarg); break;
        case 't': ld.long_header = 1; break;
        case 'w': log_parse_list(&ld.authorlist, optarg ? optarg : LOG_MYSELF); break;
        default: usage(log_usage);
        }
    }
    argc -= optind;
    argv += optind;
    wrap_setup();
    if (client_active) {
        int err = log_as_client(argc, argv, &ld);
        free_log_data(&ld);
        return err;
    }
    // Only reached without a server. The caller's login is added beside the placeholder, which
    // stays in the list.
    if (ld.authorlist && findnode(ld.authorlist, LOG_MYSELF))
        log_parse_list(&ld.authorlist, getcaller());
    int err = start_recursion(log_fileproc, nullptr, log_dirproc, nullptr, &ld, argc, argv,
                              ld.local, SCAN_LOCAL | SCAN_REPOS | SCAN_ATTIC, 0, 1, nullptr, 1);
    free_log_data(&ld);
    return err;
}
