// Administrative edits of a parsed revision file: tags, the default branch,
// locks, the access list, and the deletion of revision ranges. Nothing here
// writes the file; the caller ends with RCS_rewrite or re-reads it.
#include "rcs.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "trk.h"

// Edits a revision file in memory: tags, the default branch, states, locks, the access list and
// whole ranges of revisions. Entry points call need_tree before they look anything up, because a
// node may have been loaded with its header alone. Strings are mostly replaced by freeing the old
// one and storing a copy, so pointers fetched earlier can go stale. Deleting a range is the long
// path: it resolves the two ends, walks and checks the revisions between them, rebuilds the text
// of the surviving neighbour and relinks last. Integer results are 0 for done or nothing to do,
// and 1 for failure.
void (*rcs_notify_hook)(int type, const char *filename, const char *who, const char *val,
                        const char *watches, const char *repository) = nullptr;

// Reads in the rest of the tree if the node holds the header only. The lookups in rcs->versions
// depend on it, so it comes before them.
static void need_tree(RCSNode *rcs)
{
    if (rcs->flags & RCS_HEADER_ONLY)
        RCS_reparsercsfile(rcs, nullptr, nullptr);
}

// Gives back the record still owned by the tree. A null rev and an unknown number both yield null,
// so an optional string can be passed straight in.
static RCSVers *find_vers(RCSNode *rcs, const char *rev)
{
    Node *p = rev ? findnode(rcs->versions, rev) : nullptr;
    return p ? static_cast<RCSVers *>(p->data) : nullptr;
}

// ---- tags and the default branch ----

int RCS_settag(RCSNode *rcs, const char *tag, const char *rev)
{
    need_tree(rcs);
    if (strcmp(tag, TAG_BASE) == 0 || strcmp(tag, TAG_HEAD) == 0) {
        error(0, 0, "Attempt to add reserved tag name %s", tag);
        return 1;
    }
    // Without a rev the default branch wins over the head. With branch 1.3.2 and head 1.5 the tag
    // is stored as 1.3.2, the branch number itself and not its tip.
    if (rev == nullptr)
        rev = rcs->branch ? rcs->branch : rcs->head;
    if (rev == nullptr) {
        // A file without revisions: a tag would be written as "(null)".
        error(0, 0, "%s: no revision to tag with %s", rcs->path, tag);
        return 1;
    }
    List *symbols = RCS_symbols(rcs);
    Node *p = findnode(symbols, tag);
    // An existing tag is moved by swapping the value in its node, so its place in the list is
    // kept. rev is stored as given, without a lookup in the tree; the caller vouches for it.
    if (p != nullptr) {
        free(p->data);
        p->data = xstrdup(rev);
        return 0;
    }
    p = getnode();
    p->type = VARIABLE;
    p->key = xstrdup(tag);
    p->data = xstrdup(rev);
    addnode_at_front(symbols, p);
    return 0;
}

// Returns 1 for an unknown tag without printing anything, so the message is up to the caller.
int RCS_deltag(RCSNode *rcs, const char *tag)
{
    need_tree(rcs);
    Node *p = findnode(RCS_symbols(rcs), tag);
    if (p == nullptr)
        return 1;
    delnode(p);
    return 0;
}

// A null or empty rev clears the default branch. The early return for an equal name also covers a
// rev that points at rcs->branch itself, which would otherwise be freed before it is copied.
int RCS_setbranch(RCSNode *rcs, const char *rev)
{
    need_tree(rcs);
    if (rev && *rev == '\0')
        rev = nullptr;
    if (rev == nullptr && rcs->branch == nullptr)
        return 0;
    if (rev != nullptr && rcs->branch != nullptr && strcmp(rev, rcs->branch) == 0)
        return 0;
    free(rcs->branch);
    rcs->branch = xstrdup(rev);
    return 0;
}

// ---- states ----

// A record whose strings share its own allocation becomes one that owns
// them, so that a string can be replaced.
static RCSVers *own_strings(Node *n)
{
    RCSVers *old = static_cast<RCSVers *>(n->data);
    if (!old->strings_inline)
        return old;
    // The record is copied first and then the four strings are duplicated. The lists, the next
    // link and the text move over as pointers, so just the old block is freed, not what it points
    // to. Code holding the old RCSVers pointer must switch to the returned one.
    RCSVers *v = static_cast<RCSVers *>(xmalloc(sizeof(RCSVers)));
    *v = *old;
    v->strings_inline = 0;
    v->version = xstrdup(old->version);
    v->date = xstrdup(old->date);
    v->author = xstrdup(old->author);
    v->state = xstrdup(old->state);
    // The key may point into the block about to be freed. It then needs a copy of its own, or
    // later lookups would read freed memory.
    if (n->key == old->version)
        n->key = xstrdup(old->version);     // the same text: the index stays right
    free(old);                              // its lists and texts live on in v
    n->data = v;
    return v;
}

// Keeps the dead flag in step with the state text. A null or unknown rev returns 1 without a
// message.
int RCS_setstate(RCSNode *rcs, const char *rev, const char *state)
{
    need_tree(rcs);
    Node *n = rev ? findnode(rcs->versions, rev) : nullptr;
    if (n == nullptr)
        return 1;
    RCSVers *v = static_cast<RCSVers *>(n->data);
    // Inline strings have no known spare room, so the new state is written in place only if it is
    // no longer than the present one. Exp to Rel fits with 3 characters each; Exp to Stab needs 4
    // and makes the record own its strings first.
    if (v->strings_inline && v->state && strlen(state) <= strlen(v->state)) {
        memcpy(v->state, state, strlen(state) + 1);
    } else {
        v = own_strings(n);
        free(v->state);
        v->state = xstrdup(state);
    }
    v->dead = strcmp(state, RCSDEAD) == 0;
    return 0;
}

// ---- locks ----

// A branch means its newest revision; null after a message.
static char *lock_target(RCSNode *rcs, const char *rev, int quiet, bool report_always)
{
    // The result is allocated and belongs to the caller. A plain revision number is copied without
    // checking that it exists, so RCS_lock looks it up afterwards.
    if (rev == nullptr)
        return RCS_head(rcs);
    if (!RCS_nodeisbranch(rcs, rev))
        return xstrdup(rev);
    char *r = RCS_branch_head(rcs, const_cast<char *>(rev));
    // RCS_unlock passes report_always and gets this message even in quiet mode; RCS_lock does not.
    if (r == nullptr && (!quiet || report_always))
        error(0, 0, "%s: branch %s absent", rcs->path, rev);
    return r;
}

int RCS_lock(RCSNode *rcs, const char *rev, int lock_quiet)
{
    need_tree(rcs);
    char *xrev = lock_target(rcs, rev, lock_quiet, false);
    if (xrev == nullptr)
        return 1;
    if (find_vers(rcs, xrev) == nullptr) {
        if (!lock_quiet)
            error(0, 0, "%s: revision %s absent", rcs->path, rev ? rev : xrev);
        free(xrev);
        return 1;
    }
    const char *user = getcaller();
    List *locks = RCS_getlocks(rcs);
    Node *p = findnode(locks, xrev);
    // A revision carries one lock. Asking again as the holder succeeds without adding a node,
    // while a lock held by someone else is a fatal error.
    if (p != nullptr) {
        if (strcmp(static_cast<char *>(p->data), user) == 0) {
            free(xrev);
            return 0;
        }
        std::string locked = xrev;          // freed first: a harness may unwind
        free(xrev);
        error(1, 0, "Revision %s is already locked by %s", locked.c_str(),
              static_cast<char *>(p->data));
    }
    p = getnode();
    p->type = LOCK;
    p->key = xstrdup(xrev);
    p->data = xstrdup(user);
    addnode_at_front(locks, p);
    if (!lock_quiet) {
        trk_output(xrev, 0);
        trk_output(" locked\n", 0);
    }
    free(xrev);
    return 0;
}

// Reports that user is removing a lock held by somebody else. The path is split at its last slash:
// src/foo.c plus RCSEXT gives repository src and file foo.c, and a path without a slash gives the
// repository as a single dot.
static void notify_lock_broken(RCSNode *rcs, const char *user)
{
    if (rcs_notify_hook == nullptr)
        return;
    std::string repos = rcs->path;
    size_t slash = repos.rfind('/');
    std::string file = slash == std::string::npos ? repos : repos.substr(slash + 1);
    repos = slash == std::string::npos ? std::string(".") : repos.substr(0, slash);
    size_t extlen = strlen(RCSEXT);
    // The strict size test keeps a name made of the suffix alone from becoming empty.
    if (file.size() > extlen && file.compare(file.size() - extlen, extlen, RCSEXT) == 0)
        file.erase(file.size() - extlen);
    rcs_notify_hook('C', file.c_str(), user, nullptr, nullptr, repos.c_str());
}

// Having nothing to unlock counts as success and returns 0, while a rev that names an absent
// branch returns 1.
int RCS_unlock(RCSNode *rcs, char *rev, int unlock_quiet)
{
    need_tree(rcs);
    const char *user = getcaller();
    Node *lock = nullptr;
    char *xrev = nullptr;
    if (rev == nullptr) {
        if (rcs->head == nullptr) {
            if (!unlock_quiet)
                trk_outerr("can't unlock an empty tree\n", 0);
            return 0;
        }
        List *locks = RCS_getlocks(rcs);
        if (list_isempty(locks)) {
            if (!unlock_quiet)
                trk_outerr("No locks are set.\n", 0);
            return 0;
        }
        for (Node *p = locks->list->next; p != locks->list; p = p->next) {
            if (lock != nullptr) {
                if (!unlock_quiet)
                    error(0, 0, "%s: multiple revisions locked by %s; please specify one",
                          rcs->path, user);
                return 1;
            }
            lock = p;
        }
        // Copied because the lock node is deleted before the number is printed.
        xrev = xstrdup(lock->key);
    } else {
        xrev = lock_target(rcs, rev, unlock_quiet, true);
        if (xrev == nullptr)
            return 1;
        lock = findnode(RCS_getlocks(rcs), xrev);
        if (lock == nullptr) {
            free(xrev);
            return 0;                       // not locked: nothing to do
        }
    }
    // Compared before delnode, since the holder's name lives in the node.
    if (strcmp(static_cast<char *>(lock->data), user) != 0)
        notify_lock_broken(rcs, user);
    delnode(lock);
    if (!unlock_quiet) {
        trk_output(xrev, 0);
        trk_output(" unlocked\n", 0);
    }
    free(xrev);
    return 0;
}

// ---- the access list ----

static std::vector<std::string> access_names(const char *access)
{
    std::vector<std::string> names;
    if (access == nullptr)
        return names;
    std::string s = access;
    size_t i = 0;
    while (i < s.size()) {
        // Runs of blanks act as one separator. From "joe  ann " come joe and ann; the last pass
        // skips the trailing blank, finds j equal to i and adds nothing.
        while (i < s.size() && s[i] == ' ')
            ++i;
        size_t j = s.find(' ', i);
        if (j == std::string::npos)
            j = s.size();
        if (j > i)
            names.push_back(s.substr(i, j - i));
        i = j;
    }
    return names;
}

// An empty list is stored as null, not as an empty string. The old string is freed first, so names
// must not point into it; access_names hands out copies for that reason.
static void set_access(RCSNode *rcs, const std::vector<std::string> &names)
{
    free(rcs->access);
    rcs->access = nullptr;
    if (names.empty())
        return;
    std::string joined;
    for (const std::string &n : names) {
        if (!joined.empty())
            joined += ' ';
        joined += n;
    }
    rcs->access = xstrdup(joined.c_str());
}

// A name already listed leaves the stored string untouched. Whole names are compared, so ann can
// be added next to joanne.
void RCS_addaccess(RCSNode *rcs, char *user)
{
    need_tree(rcs);
    std::vector<std::string> names = access_names(rcs->access);
    for (const std::string &n : names)
        if (n == user)
            return;
    names.push_back(user);
    set_access(rcs, names);
}

// A null user clears the list. Otherwise the string is rebuilt even if the user was not in it, so
// a pointer from RCS_getaccess is stale after this call.
void RCS_delaccess(RCSNode *rcs, char *user)
{
    need_tree(rcs);
    if (user == nullptr) {
        set_access(rcs, {});
        return;
    }
    std::vector<std::string> names = access_names(rcs->access);
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == user) {
            names.erase(names.begin() + (long)i);
            break;
        }
    }
    set_access(rcs, names);
}

// Returns the node's own string, or null for an empty list. The caller must not free it or keep it
// across a change to the list.
char *RCS_getaccess(RCSNode *rcs)
{
    need_tree(rcs);
    return rcs->access;
}

// ---- deleting revisions ----

namespace {
// The state of one deletion, so that every exit path frees the same things.
struct delrange {
    // The ends of the range. They are swapped and moved on during setup, so rev1 finally names the
    // first revision to walk and not necessarily what was asked for first.
    char *rev1 = nullptr, *rev2 = nullptr;
    // The surviving neighbours in link order: before leads into the range and after follows it.
    std::string before, after;              // empty: none
    std::vector<char *> temps;
    ~delrange()
    {
        free(rev1);
        free(rev2);
        int save_noexec = noexec;
        noexec = 0;                         // temporary files go even under -n
        for (char *t : temps) {
            // A name may be left without a file, for example after a failed checkout, so a missing
            // file is no error.
            if (unlink_file(t) < 0 && errno != ENOENT)
                error(0, errno, "cannot remove %s", t);
            free(t);
        }
        noexec = save_noexec;
    }
    // The name is recorded before it is used, so the destructor cleans up whichever later step
    // returns early. The pointer stays owned by temps.
    char *temp()
    {
        temps.push_back(trk_temp_name());
        return temps.back();
    }
};
}

// Cuts two components, so firstrev needs at least two dots; the callers test numdots first.
static std::string branch_root(const std::string &firstrev)
{
    // The revision a branch's first revision grows from: 1.3.2.1 -> 1.3.
    size_t dot = firstrev.rfind('.');
    dot = firstrev.rfind('.', dot - 1);
    return firstrev.substr(0, dot);
}

// The inclusive flags travel with their ends, so a kept end stays kept after reordering.
static void swap_ends(delrange &d, int &incl1, int &incl2)
{
    std::swap(d.rev1, d.rev2);
    std::swap(incl1, incl2);
}

// The new text of `after`: the script from `before`, or the whole text
// when `after` becomes the head. 0, or 1 after a message.
static int retext_after(RCSNode *rcs, delrange &d)
{
    if (rcs->expand && strcmp(rcs->expand, "b") == 0)
        error(1, 0, "admin -o not implemented yet for binary on this system");
    char *afterfile = d.temp();
    // With -ko the keyword strings come out as stored, so the script rests on the stored text.
    // Both checkouts need the old links still in place.
    if (RCS_checkout(rcs, nullptr, d.after.c_str(), nullptr, "-ko", afterfile, nullptr, nullptr)
        > 0)
        return 1;
    const char *textfile = afterfile;
    if (!d.before.empty()) {
        char *beforefile = d.temp();
        if (RCS_checkout(rcs, nullptr, d.before.c_str(), nullptr, "-ko", beforefile, nullptr,
                         nullptr)
            > 0)
            return 1;
        char *outfile = d.temp();
        // Status 1 just says that the files differ, which is the normal case; 2 means that diff
        // itself failed.
        if (diff_exec(beforefile, afterfile, "-an", outfile) == 2) {
            error(0, 0, "%s: could not diff", rcs->path);
            return 1;
        }
        textfile = outfile;
    }
    FILE *fp = fopen(textfile, "rb");
    if (fp == nullptr)
        error(1, errno, "cannot open %s", textfile);
    std::string text;
    char buf[8192];
    for (size_t n; (n = fread(buf, 1, sizeof buf, fp)) > 0;)
        text.append(buf, n);
    if (ferror(fp))
        error(1, errno, "cannot read %s", textfile);
    fclose(fp);

    RCSVers *av = find_vers(rcs, d.after.c_str());
    // The old text was relative to a revision that is going away, so it is replaced as a whole.
    freedeltatext(av->text);
    av->text = static_cast<Deltatext *>(xmalloc(sizeof(Deltatext)));
    memset(av->text, 0, sizeof(Deltatext));
    av->text->version = xstrdup(av->version);
    av->text->text = static_cast<char *>(xmalloc(text.size() + 1));
    memcpy(av->text->text, text.data(), text.size());
    av->text->text[text.size()] = '\0';
    // The length excludes the added NUL. Together with the binary read it lets NUL bytes within
    // the text survive.
    av->text->len = text.size();
    if (d.before.empty()) {
        free(rcs->head);
        rcs->head = xstrdup(d.after.c_str());
    }
    return 0;
}

// Removes the revisions between two tags; inclusive tells whether the named ends go too. Ranges
// that are refused return before a link or mark is changed.
int RCS_delete_revs(RCSNode *rcs, char *tag1, char *tag2, int inclusive)
{
    if (tag1 == nullptr && tag2 == nullptr)
        return 0;
    need_tree(rcs);
    delrange d;
    int incl1 = inclusive, incl2 = inclusive;
    if (tag1 != nullptr) {
        d.rev1 = RCS_gettag(rcs, tag1, 1, nullptr);
        if (d.rev1 == nullptr || find_vers(rcs, d.rev1) == nullptr) {
            error(0, 0, "%s: Revision %s doesn't exist.", rcs->path, tag1);
            return 1;
        }
    }
    if (tag2 != nullptr) {
        d.rev2 = RCS_gettag(rcs, tag2, 1, nullptr);
        if (d.rev2 == nullptr || find_vers(rcs, d.rev2) == nullptr) {
            error(0, 0, "%s: Revision %s doesn't exist.", rcs->path, tag2);
            return 1;
        }
    }

    // Put the ends in the order of the `next' links.
    if (d.rev2 == nullptr && numdots(d.rev1) == 1) {
        d.rev2 = xstrdup(rcs->head);
        incl2 = 1;
    }
    if (d.rev2 == nullptr)
        incl2 = 1;
    if (d.rev1 != nullptr && d.rev2 != nullptr) {
        bool same_branch = tag1 && tag2 && strcmp(tag1, tag2) == 0 && RCS_nodeisbranch(rcs, tag1);
        if (same_branch) {
            free(d.rev2);
            // On the trunk next leads to lower numbers, on a branch to higher ones. So rev1 has to
            // be the higher trunk revision or the lower branch revision.
            d.rev2 = xstrdup(d.rev1);       // both already name the branch's tip
        } else if (numdots(d.rev1) == 1 ? compare_revnums(d.rev1, d.rev2) < 0
                                        : compare_revnums(d.rev1, d.rev2) > 0) {
            swap_ends(d, incl1, incl2);
        }
    }
    if (d.rev1 == nullptr && numdots(d.rev2) == 1) {
        swap_ends(d, incl1, incl2);
        incl2 = 1;                          // the walk runs to the trunk's end
    }

    // Taken below as the revision where this line's chain of next links begins, from which the
    // predecessor of rev1 can be found.
    char *bpc = RCS_getbranchpoint(rcs, d.rev1 ? d.rev1 : d.rev2);
    if (bpc == nullptr)
        return 1;
    std::string branchpoint = bpc;
    free(bpc);
    if (d.rev1 == nullptr) {
        d.rev1 = xstrdup(branchpoint.c_str());
        if (numdots(d.rev1) > 1)
            d.before = branch_root(branchpoint);
    } else if (branchpoint != d.rev1) {
        RCSVers *v = find_vers(rcs, branchpoint.c_str());
        size_t guard = 0;
        // The counter ends the search should the links form a loop.
        while (v && v->next && strcmp(v->next, d.rev1) != 0 && guard++ < 1000000)
            v = find_vers(rcs, v->next);
        if (v == nullptr || v->next == nullptr || strcmp(v->next, d.rev1) != 0) {
            error(0, 0, "%s: Revision %s doesn't exist.", rcs->path, d.rev1);
            return 1;
        }
        if (incl1) {
            d.before = v->version;
        } else {
            // An exclusive start survives, so it becomes the neighbour itself and the range begins
            // at its successor.
            d.before = d.rev1;
            RCSVers *r1 = find_vers(rcs, d.rev1);
            free(d.rev1);
            d.rev1 = xstrdup(r1->next);
        }
    } else if (!incl1) {
        d.before = d.rev1;
        RCSVers *r1 = find_vers(rcs, d.rev1);
        free(d.rev1);
        d.rev1 = xstrdup(r1->next);
    } else if (numdots(branchpoint.c_str()) > 1) {
        // The range opens a branch, so its surviving neighbour is the revision the branch grows
        // from, which has no next link to it.
        d.before = branch_root(branchpoint);
    }

    // Walk the range first; only a range whose end is met is checked and
    // announced.
    std::vector<RCSVers *> walk;
    bool found = false;
    const char *stopper = nullptr;          // the revision after the second end
    for (const char *next = d.rev1; next != nullptr && !found;) {
        RCSVers *v = find_vers(rcs, next);
        if (v == nullptr) {
            error(0, 0, "%s: Revision %s doesn't exist.", rcs->path, next);
            return 1;
        }
        found = d.rev2 && strcmp(v->version, d.rev2) == 0;
        walk.push_back(v);
        next = v->next;
        stopper = next;
        if (walk.size() > 1000000)
            break;
    }
    // An exclusive range that names one trunk revision twice, such as 1.2::1.2, starts walking at
    // 1.1 and so misses its own end. That is an empty range, not an error.
    if (d.rev2 != nullptr && !found) {
        if (!inclusive)
            return 0;                       // an empty range such as 1.2::1.3
        error(0, 0, "%s: invalid revision range %s:%s", rcs->path, tag1 ? tag1 : "",
              tag2 ? tag2 : "");
        return 1;
    }
    // An excluded end was collected by the walk and is taken out again. For 1.2::1.5 with head 1.5
    // the walk holds 1.4, 1.3 and 1.2; after becomes 1.2, and 1.4 and 1.3 are deleted.
    if (d.rev2 != nullptr && !incl2) {
        d.after = walk.back()->version;
        walk.pop_back();
    } else if (d.rev2 != nullptr && stopper != nullptr) {
        d.after = stopper;
    }
    // Neighbours such as 1.2::1.3 end here: the walk held just the excluded 1.2.
    if (walk.empty())
        return 0;
    // The whole range is checked before the first announcement, so one bad revision blocks the
    // deletion of the others.
    for (RCSVers *v : walk) {
        if (findnode(RCS_getlocks(rcs), v->version)) {
            error(0, 0, "%s: can't remove locked revision %s", rcs->path, v->version);
            return 1;
        }
        if (v->branches != nullptr && !list_isempty(v->branches)) {
            error(0, 0, "%s: can't remove branch point %s", rcs->path, v->version);
            return 1;
        }
        // Tags protect a revision only in the exclusive form; an inclusive range is deleted even
        // if tagged.
        if (!inclusive && walklist(RCS_symbols(rcs), findtag, v->version)) {
            error(0, 0, "cannot remove revision %s because it has tags", v->version);
            return 1;
        }
    }
    for (RCSVers *v : walk) {
        trk_output("deleting revision ", 0);
        trk_output(v->version, 0);
        trk_output("\n", 0);
    }

    if (d.before.empty() && d.after.empty())
        error(1, 0, "attempt to delete all revisions");
    // Has to come before the marks and the relinking, because it checks out both neighbours
    // through the old chain.
    if (!d.after.empty() && retext_after(rcs, d) != 0)
        return 1;

    // The records stay in rcs->versions and carry this mark.
    for (RCSVers *v : walk)
        v->outdated = 1;

    // An empty before means that the range began at the head, and retext_after has already moved
    // rcs->head.
    if (!d.before.empty()) {
        RCSVers *bv = find_vers(rcs, d.before.c_str());
        bool starts_branch = numdots(d.rev1) > numdots(bv->version);
        if (starts_branch) {
            Node *b = bv->branches ? findnode(bv->branches, d.rev1) : nullptr;
            if (b == nullptr)
                error(1, 0, "internal error: %s is not a branch of %s", d.rev1, bv->version);
            if (d.after.empty()) {
                delnode(b);
            } else {
                // Renaming a key in place would leave the hash index stale.
                Node *n = getnode();
                n->type = b->type;
                n->key = xstrdup(d.after.c_str());
                // The old node marks the position, so the new one goes in before it is deleted and
                // the order of branches is kept.
                insert_before(bv->branches, b, n);
                delnode(b);
            }
        } else {
            free(bv->next);
            bv->next = d.after.empty() ? nullptr : xstrdup(d.after.c_str());
        }
    }
    return 0;
}
