// Revision and tag resolution: tags, magic branch numbers, branches, dates.
//
// Every walk along `next` is bounded by the number of revisions, so a
// damaged file whose links form a cycle ends the walk instead of hanging.
#include "rcs.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "getdate.h"
#include "trk.h"

// Loads the full revision tree when only the file header has been parsed. Functions here that read
// `versions` or `head` call it first, because the lookup helpers below do not check for a
// header-only node themselves.
static void need_tree(RCSNode *rcs)
{
    if (rcs->flags & RCS_HEADER_ONLY)
        RCS_reparsercsfile(rcs, nullptr, nullptr);
}

static RCSVers *find_vers(RCSNode *rcs, const char *rev)
{
    // A null `rev` is accepted so that walks can pass `next` straight in and stop at the end of a
    // chain.
    if (rev == nullptr || rcs->versions == nullptr)
        return nullptr;
    Node *p = findnode(rcs->versions, rev);
    return p ? static_cast<RCSVers *>(p->data) : nullptr;
}

// Supplies the step limit for the walks. The list is circular with its own head node as the end
// mark, so the loop stops on returning there.
static long count_versions(RCSNode *rcs)
{
    long n = 0;
    if (rcs->versions)
        for (Node *p = rcs->versions->list->next; p != rcs->versions->list; p = p->next)
            ++n;
    return n;
}

static bool has_prefix(const char *s, const std::string &prefix)
{
    return strncmp(s, prefix.c_str(), prefix.size()) == 0;
}

// The first branch of `vers` whose first revision lies on `branch`.
static Node *find_branch(RCSVers *vers, const std::string &branch)
{
    if (vers->branches == nullptr)
        return nullptr;
    // The added dot keeps branch 1.1.2 from matching a revision such as 1.1.20.1.
    std::string prefix = branch + ".";
    for (Node *p = vers->branches->list->next; p != vers->branches->list; p = p->next)
        if (has_prefix(p->key, prefix))
            return p;
    return nullptr;
}

// x.y.0.N (four or more numbers, the next-to-last one 0).
static bool is_magic(const char *rev)
{
    if (numdots(rev) < 3)
        return false;
    const char *last = strrchr(rev, '.');
    const char *cp = last - 1;
    while (cp > rev && *cp != '.')
        --cp;
    return cp[0] == '.' && cp[1] == '0' && cp + 2 == last;
}

// x.y.0.N -> x.y.N
static std::string unmagic(const char *rev)
{
    std::string s = rev;
    size_t last = s.rfind('.');
    size_t prev = s.rfind('.', last - 1);
    return s.substr(0, prev) + s.substr(last);
}

static std::string cut_last(const char *rev)
{
    std::string s = rev;
    size_t dot = s.rfind('.');
    return dot == std::string::npos ? std::string() : s.substr(0, dot);
}

int RCS_datecmp(const char *date1, const char *date2)
{
    // Length decides first because a date with a two-digit year is shorter than one with a
    // four-digit year: 99.12.31 must sort before 2000.01.01, which plain strcmp would reverse.
    // Equal lengths compare as text, which relies on zero-padded fields.
    size_t l1 = strlen(date1), l2 = strlen(date2);
    if (l1 != l2)
        return l1 < l2 ? -1 : 1;
    return strcmp(date1, date2);
}

char *RCS_head(RCSNode *rcs)
{
    need_tree(rcs);
    // The 1 matters: if the default branch cannot be found, the result is null. With 0, the lookup
    // would fall back to this function and recurse without end.
    if (rcs->branch)
        return RCS_getbranch(rcs, rcs->branch, 1);
    return xstrdup(rcs->head);
}

static char *fallback(RCSNode *rcs, int force_tag_match)
{
    return force_tag_match ? nullptr : RCS_head(rcs);
}

// Returns a new string with the newest revision on a numeric branch. A number without a dot
// selects the trunk, where `next` leads to older revisions; otherwise the walk starts at the
// branch's first revision, where `next` leads to newer ones.
char *RCS_getbranch(RCSNode *rcs, const char *tag, int force_tag_match)
{
    need_tree(rcs);
    long limit = count_versions(rcs);
    if (strchr(tag, '.') == nullptr) {
        std::string prefix = std::string(tag) + ".";
        const char *cp = rcs->head;
        for (long steps = 0; cp != nullptr && steps <= limit; ++steps) {
            RCSVers *vn = find_vers(rcs, cp);
            if (vn == nullptr)
                break;
            // Walking down from the head, the first match is the newest: with 2.2, 2.1, 1.5, 1.4,
            // asking for 1 gives 1.5.
            if (has_prefix(cp, prefix))
                return xstrdup(cp);
            cp = vn->next;
        }
        return fallback(rcs, force_tag_match);
    }

    std::string point = cut_last(tag);
    RCSVers *vn = find_vers(rcs, point.c_str());
    if (vn == nullptr)
        return fallback(rcs, force_tag_match);
    // A branch point with no branches at all gives null even when `force_tag_match` is 0, unlike
    // the other misses here.
    if (vn->branches == nullptr)
        return nullptr;
    Node *b = find_branch(vn, tag);
    if (b == nullptr)
        return fallback(rcs, force_tag_match);
    const char *nextvers = b->key;
    for (long steps = 0; nextvers != nullptr; ++steps) {
        RCSVers *v = find_vers(rcs, nextvers);
        // A `next` that names a missing revision, or a walk longer than the number of revisions,
        // counts as not found rather than returning a half-walked result.
        if (v == nullptr || steps > limit)
            return fallback(rcs, force_tag_match);
        vn = v;
        nextvers = v->next;
    }
    return xstrdup(vn->version);
}

char *translate_symtag(RCSNode *rcs, const char *tag)
{
    need_tree(rcs);
    if (rcs->symbols != nullptr) {
        Node *p = findnode(rcs->symbols, tag);
        return p ? xstrdup(static_cast<char *>(p->data)) : nullptr;
    }
    // An empty tag must stop here, since strstr matches an empty string at every position and the
    // scan below would run past the end of the text.
    if (rcs->symbols_data == nullptr || *tag == '\0')
        return nullptr;
    // Search the raw text: the list is built only when really needed.
    size_t len = strlen(tag);
    const char *data = rcs->symbols_data;
    for (const char *cp = data; (cp = strstr(cp, tag)) != nullptr; ++cp) {
        // Only a whole name counts. In "MYREL1:1.2 REL1:1.4", looking for REL1 skips the first hit
        // because a Y precedes it, and REL10 would fail the colon test.
        if ((cp == data || isspace((unsigned char)cp[-1]) || cp[-1] == '\b') && cp[len] == ':') {
            const char *r = cp + len + 1;
            const char *e = r;
            while (*e && !isspace((unsigned char)*e) && *e != '\b')
                ++e;
            return xstrdup(std::string(r, (size_t)(e - r)).c_str());
        }
    }
    return nullptr;
}

// Resolves a tag or number to a revision in a new string. `simple_tag` becomes 1 only when the
// name leads directly to an existing revision, not when it goes through a branch or a fallback.
char *RCS_gettag(RCSNode *rcs, const char *symtag, int force_tag_match, int *simple_tag)
{
    if (simple_tag)
        *simple_tag = 0;
    need_tree(rcs);
    if (strcmp(symtag, TAG_HEAD) == 0 || *symtag == '\0')
        return RCS_head(rcs);
    char *tag;
    if (!isdigit((unsigned char)*symtag)) {
        tag = translate_symtag(rcs, symtag);
        if (tag == nullptr)
            return fallback(rcs, force_tag_match);
    } else {
        tag = xstrdup(symtag);
    }
    if (is_magic(tag)) {
        std::string branch = unmagic(tag);
        char *rev = RCS_getbranch(rcs, branch.c_str(), 1);
        if (rev == nullptr)
            rev = xstrdup(cut_last(branch.c_str()).c_str());   // no revision yet: the branch point
        free(tag);
        return rev;
    }
    size_t len = strlen(tag);
    while (len > 0 && tag[len - 1] == '.')
        tag[--len] = '\0';
    if (numdots(tag) & 1) {
        if (find_vers(rcs, tag) != nullptr) {
            if (simple_tag)
                *simple_tag = 1;
            return tag;
        }
        free(tag);
        return fallback(rcs, force_tag_match);
    }
    char *rev = RCS_getbranch(rcs, tag, force_tag_match);
    free(tag);
    return rev;
}

char *RCS_getversion(RCSNode *rcs, const char *tag, const char *date, int force_tag_match,
                     int *simple_tag)
{
    if (simple_tag)
        *simple_tag = 0;
    if (tag && date) {
        // A date together with a tag has a meaning only on a branch, so a tag for a single
        // revision yields null.
        if (!RCS_nodeisbranch(rcs, tag))
            return nullptr;
        char *branch = isdigit((unsigned char)*tag) ? xstrdup(tag) : RCS_whatbranch(rcs, tag);
        if (branch == nullptr)
            return nullptr;
        char *rev = RCS_getdatebranch(rcs, date, branch);
        free(branch);
        return rev;
    }
    if (tag)
        return RCS_gettag(rcs, tag, force_tag_match, simple_tag);
    if (date)
        return RCS_getdate(rcs, date, force_tag_match);
    return RCS_head(rcs);
}

char *RCS_whatbranch(RCSNode *rcs, const char *tag)
{
    char *version = translate_symtag(rcs, tag);
    if (version == nullptr)
        return nullptr;
    if ((numdots(version) & 1) == 0)
        return version;
    if (is_magic(version)) {
        char *r = xstrdup(unmagic(version).c_str());
        free(version);
        return r;
    }
    free(version);
    return nullptr;
}

int RCS_nodeisbranch(RCSNode *rcs, const char *rev)
{
    if (isdigit((unsigned char)*rev))
        return (numdots(rev) & 1) == 0;
    char *version = translate_symtag(rcs, rev);
    if (version == nullptr)
        return 0;
    int r = (numdots(version) & 1) == 0 || is_magic(version);
    free(version);
    return r;
}

int RCS_isbranch(RCSNode *rcs, const char *rev)
{
    if (isdigit((unsigned char)*rev))
        return (numdots(rev) & 1) == 0;
    // A null `rcs` is allowed: numbers are decided without the file, and symbolic names then count
    // as no branch.
    if (rcs == nullptr)
        return 0;
    return RCS_nodeisbranch(rcs, rev);
}

char *RCS_branch_head(RCSNode *rcs, char *rev)
{
    need_tree(rcs);
    // A symbolic or magic branch is first turned into its branch number,
    // since RCS_getbranch understands numbers only.
    if (RCS_nodeisbranch(rcs, rev)) {
        char *num = isdigit((unsigned char)*rev) ? xstrdup(rev) : RCS_whatbranch(rcs, rev);
        if (num == nullptr)
            return nullptr;
        char *r = RCS_getbranch(rcs, num, 1);
        free(num);
        return r;
    }
    char *num = isdigit((unsigned char)*rev) ? xstrdup(rev) : translate_symtag(rcs, rev);
    if (num == nullptr)
        return nullptr;
    std::string branch = is_magic(num) ? unmagic(num) : cut_last(num);
    free(num);
    if (branch.empty())
        return nullptr;
    return RCS_getbranch(rcs, branch.c_str(), 1);
}

char *RCS_getbranchpoint(RCSNode *rcs, char *target)
{
    need_tree(rcs);
    int dots = numdots(target);
    if (dots == 0)
        error(1, 0, "%s: confused revision number %s", rcs->path, target);
    if (dots == 1)
        return xstrdup(rcs->head);
    std::string branch = (dots & 1) ? cut_last(target) : std::string(target);
    std::string point = cut_last(branch.c_str());
    RCSVers *vp = find_vers(rcs, point.c_str());
    Node *b = vp ? find_branch(vp, branch) : nullptr;
    if (b == nullptr) {
        error(0, 0, "%s: can't find branch point %s", rcs->path, target);
        return nullptr;
    }
    return xstrdup(b->key);
}

static int findmagictag(Node *node, void *arg)
{
    return strcmp(static_cast<char *>(node->data), static_cast<char *>(arg)) == 0;
}

// Compares the tag's value, not its name, so a walk over the symbols finds whether some tag stands
// for the given number.
int findtag(Node *node, void *arg)
{
    return strcmp(static_cast<char *>(node->data), static_cast<char *>(arg)) == 0;
}

char *RCS_magicrev(RCSNode *rcs, char *rev)
{
    need_tree(rcs);
    for (int n = 2;; n += 2) {
        std::string branch = std::string(rev) + "." + std::to_string(n);
        char *has = RCS_getbranch(rcs, branch.c_str(), 1);
        if (has != nullptr) {
            free(has);
            continue;
        }
        std::string magic = std::string(rev) + ".0." + std::to_string(n);
        if (walklist(RCS_symbols(rcs), findmagictag, (void *)magic.c_str()) != 0)
            continue;
        return xstrdup(magic.c_str());
    }
}

char *RCS_getdatebranch(RCSNode *rcs, const char *date, const char *branch)
{
    need_tree(rcs);
    std::string point = cut_last(branch);
    if (point.empty())
        return nullptr;
    RCSVers *vers = find_vers(rcs, point.c_str());
    if (vers == nullptr)
        return nullptr;
    // The branch point itself is the first candidate, so a date before the first branch commit
    // still finds a revision if the point is old enough.
    const char *cur_rev = nullptr;
    if (RCS_datecmp(vers->date, date) <= 0)
        cur_rev = vers->version;
    Node *b = find_branch(vers, branch);
    if (b == nullptr)
        return xstrdup(cur_rev);
    long limit = count_versions(rcs);
    vers = find_vers(rcs, b->key);
    for (long steps = 0; vers != nullptr && steps <= limit; ++steps) {
        // Stopping at the first later date relies on dates not going backwards along the branch.
        if (RCS_datecmp(vers->date, date) > 0)
            break;
        cur_rev = vers->version;
        vers = find_vers(rcs, vers->next);
    }
    return xstrdup(cur_rev);
}

char *RCS_getdate(RCSNode *rcs, const char *date, int force_tag_match)
{
    need_tree(rcs);
    if (rcs->branch) {
        char *r = RCS_getdatebranch(rcs, date, rcs->branch);
        if (r != nullptr)
            return r;
    }
    RCSVers *vers = find_vers(rcs, rcs->head);
    if (vers == nullptr)
        return nullptr;
    const char *cur_rev = nullptr;
    long limit = count_versions(rcs);
    // The trunk runs from newest to oldest, so the first revision not later than `date` is the
    // answer. If there is none, `vers` is left on the last revision reached.
    for (long steps = 0; steps <= limit; ++steps) {
        if (RCS_datecmp(vers->date, date) <= 0) {
            cur_rev = vers->version;
            break;
        }
        RCSVers *older = find_vers(rcs, vers->next);
        if (older == nullptr)
            break;
        vers = older;
    }
    if (cur_rev != nullptr) {
        if (strcmp(cur_rev, "1.1") != 0)
            return xstrdup(cur_rev);
        RCSVers *vendor = find_vers(rcs, "1.1.1.1");
        if (vendor && RCS_datecmp(vendor->date, date) != 0)
            return xstrdup("1.1");
    }
    char *r = RCS_getdatebranch(rcs, date, "1.1.1");
    if (r != nullptr)
        return r;
    // With nothing old enough, an unforced lookup still returns the last trunk revision reached,
    // although it is later than `date`.
    if (!force_tag_match || RCS_datecmp(vers->date, date) <= 0)
        return xstrdup(vers->version);
    return nullptr;
}

time_t RCS_getrevtime(RCSNode *rcs, const char *rev, char *date, int fudge)
{
    need_tree(rcs);
    RCSVers *vers = find_vers(rcs, rev);
    if (vers == nullptr)
        return (time_t)-1;
    int y, mon, d, h, m, s;
    if (sscanf(vers->date, "%d.%d.%d.%d.%d.%d", &y, &mon, &d, &h, &m, &s) != 6)
        return (time_t)-1;
    // Two-digit years count from 1900, so 99 becomes 1999, while 2004 is left alone.
    if (y <= 1900)
        y += 1900;
    char tdate[96];
    snprintf(tdate, sizeof tdate, "%d/%d/%d GMT %d:%d:%d", mon, d, y, h, m, s);
    time_t revdate = get_date(tdate, nullptr);
    if (revdate == (time_t)-1)
        return (time_t)-1;
    // `fudge` is in seconds and moves both the returned time and the text in `date`, which must
    // have room for MAXDATELEN bytes.
    revdate -= fudge;
    if (date) {
        char *out = date_from_time_t(revdate);
        snprintf(date, MAXDATELEN, "%s", out);
        free(out);
    }
    return revdate;
}

int RCS_exist_rev(RCSNode *rcs, char *rev)
{
    need_tree(rcs);
    if (find_vers(rcs, rev) != nullptr)
        return 1;
    // A number that is only the value of a tag also exists; this is how a magic branch without
    // revisions is found.
    return walklist(RCS_symbols(rcs), findtag, rev) != 0;
}

int RCS_exist_tag(RCSNode *rcs, char *tag)
{
    return findnode(RCS_symbols(rcs), tag) != nullptr;
}

char *RCS_tag2rev(RCSNode *rcs, char *tag)
{
    need_tree(rcs);
    if (RCS_valid_rev(tag)) {
        if (RCS_exist_rev(rcs, tag))
            return xstrdup(tag);
        // Only a dotted branch number gets past this test, since it may still exist through its
        // revisions or in magic form.
        if ((numdots(tag) & 1) || strchr(tag, '.') == nullptr)
            error(1, 0, "revision `%s' does not exist", tag);
        char *pa = RCS_getbranch(rcs, tag, 1);
        if (pa != nullptr) {
            free(pa);
            return xstrdup(tag);
        }
        std::string s = tag;
        size_t dot = s.rfind('.');
        std::string magic = s.substr(0, dot) + ".0" + s.substr(dot);
        if (RCS_exist_rev(rcs, const_cast<char *>(magic.c_str())))
            return xstrdup(magic.c_str());
        error(1, 0, "revision `%s' does not exist", tag);
    }
    RCS_check_tag(tag);
    if (strcmp(tag, TAG_HEAD) == 0)
        return RCS_head(rcs);
    // The tag's stored value is returned unresolved, so a branch tag gives its magic number here,
    // where RCS_gettag would give a revision.
    char *rev = translate_symtag(rcs, tag);
    if (rev != nullptr)
        return rev;
    error(1, 0, "tag `%s' does not exist", tag);
    return nullptr;
}

int RCS_isdead(RCSNode *rcs, const char *rev)
{
    need_tree(rcs);
    RCSVers *v = find_vers(rcs, rev);
    // An unknown revision is reported as not dead.
    return v ? v->dead : 0;
}

int RCS_valid_rev(const char *rev)
{
    if (rev == nullptr || !isdigit((unsigned char)*rev))
        return 0;
    // Starting with a dot and remembering the previous character rejects doubled dots as in 1..2,
    // and the final test rejects a trailing one as in 1.2.
    char last = '.';
    for (const char *cp = rev; *cp; ++cp) {
        if (*cp == '.') {
            if (last == '.')
                return 0;
        } else if (!isdigit((unsigned char)*cp)) {
            return 0;
        }
        last = *cp;
    }
    return last != '.';
}

void RCS_check_tag(const char *tag)
{
    // The colon must stay out of names because it separates the name from the number in the
    // symbols text that translate_symtag scans.
    static const char invalid[] = "$,.:;@";
    if (!isalpha((unsigned char)*tag))
        error(1, 0, "tag `%s' must start with a letter", tag);
    for (const char *cp = tag; *cp; ++cp) {
        if (!isgraph((unsigned char)*cp))
            error(1, 0, "tag `%s' has non-visible graphic characters", tag);
        if (strchr(invalid, *cp))
            error(1, 0, "tag `%s' must not contain the characters `%s'", tag, invalid);
    }
}

// The result still belongs to the node: callers must not free it, and RCS_setexpand invalidates
// it.
char *RCS_getexpand(RCSNode *rcs)
{
    return rcs->expand;
}

void RCS_setexpand(RCSNode *rcs, const char *mode)
{
    // The old mode is freed before the new one is copied, so `mode` must not be the pointer
    // obtained from RCS_getexpand.
    free(rcs->expand);
    rcs->expand = xstrdup(mode);
}
