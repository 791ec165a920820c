// Check-in: choosing the new revision's number, creating branches, and
// storing the text (the trunk head whole, older trunk revisions as reverse
// scripts, branch revisions as forward scripts).
#include "rcs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "trk.h"

// Adds a new revision to a parsed revision file and writes the file out. RCS_checkin builds a
// delta record and a text, picks the revision to extend and the new number, and diffs the work
// file against a checkout of that revision. The record is linked into the tree last and then
// belongs to it, while the text stays with RCS_checkin and is freed there. An empty file takes a
// shorter path through first_checkin, which writes the parts of the file itself. Numbers decide
// the shape: an odd count of dots names a revision, an even count a branch.
static RCSVers *find_vers(RCSNode *rcs, const char *rev)
{
    Node *p = rev ? findnode(rcs->versions, rev) : nullptr;
    return p ? static_cast<RCSVers *>(p->data) : nullptr;
}

static std::string cut_last(const std::string &rev)
{
    size_t dot = rev.rfind('.');
    return dot == std::string::npos ? std::string() : rev.substr(0, dot);
}

// Frees a record with what hangs from it. With strings_inline set the first four strings lie
// within the record's own block and must not be freed singly; next is a separate allocation in
// both cases.
static void vers_delproc(Node *p)
{
    RCSVers *v = static_cast<RCSVers *>(p->data);
    if (!v->strings_inline) {
        free(v->version);
        free(v->date);
        free(v->author);
        free(v->state);
    }
    free(v->next);
    freedeltatext(v->text);
    dellist(&v->branches);
    dellist(&v->other);
    dellist(&v->other_delta);
    dellist(&v->hardlinks);
    free(v);
    // Cleared so that the node does not keep a pointer to the freed record.
    p->data = nullptr;
}

// Reads a whole file into a new buffer (never null, NUL-terminated).
static char *slurp(const char *name, size_t *lenp)
{
    int fd = open(name, O_RDONLY);
    if (fd < 0)
        error(1, errno, "cannot open %s", name);
    struct stat sb;
    if (fstat(fd, &sb) < 0)
        error(1, errno, "cannot fstat %s", name);
    // One byte is kept for the final NUL. A reported size of 0 may still come with data, so the
    // buffer then starts at 8192.
    size_t cap = sb.st_size > 0 ? (size_t)sb.st_size + 1 : 8192, len = 0;
    char *buf = static_cast<char *>(xmalloc(cap));
    for (;;) {
        // Reading goes on until end of file instead of trusting the size. For 100 bytes cap is
        // 101; after the first full read len + 1 reaches cap, the buffer grows to 202, and the
        // next read returns 0 and ends the loop.
        if (len + 1 >= cap) {
            cap *= 2;
            buf = static_cast<char *>(xrealloc(buf, cap));
        }
        ssize_t got = read(fd, buf + len, cap - len - 1);
        if (got < 0) {
            // An interrupted read has transferred nothing, so it is simply repeated.
            if (errno == EINTR)
                continue;
            error(1, errno, "cannot read %s", name);
        }
        if (got == 0)
            break;
        len += (size_t)got;
    }
    close(fd);
    buf[len] = '\0';
    *lenp = len;
    return buf;
}

// The highest branch number at vers (without its ".1"), or "".
static std::string max_branch(RCSVers *vers)
{
    std::string max;
    if (vers->branches == nullptr)
        return max;
    // The list is circular and its header node marks the end. The whole list is scanned, so the
    // result does not depend on its order.
    for (Node *p = vers->branches->list->next; p != vers->branches->list; p = p->next) {
        std::string b = cut_last(p->key);
        if (max.empty() || compare_revnums(b.c_str(), max.c_str()) > 0)
            max = b;
    }
    return max;
}

// Enters a new branch at a revision and returns its first revision number, allocated for the
// caller, or null after a message. Given 1.3 it picks a free branch number; given 1.3.4 it uses
// that one. It adds just the entry in the branches list: the record for the returned number is
// still to be added by the caller.
char *RCS_addbranch(RCSNode *rcs, const char *branch)
{
    if (rcs->flags & RCS_HEADER_ONLY)
        RCS_reparsercsfile(rcs, nullptr, nullptr);
    // An even count of dots names a branch: 1.3.4 has two, so its branch point is 1.3. With 1.3
    // the one dot makes it the branch point itself.
    bool given_branch = (numdots(branch) & 1) == 0;
    std::string point = given_branch ? cut_last(branch) : std::string(branch);
    RCSVers *bp = find_vers(rcs, point.c_str());
    if (bp == nullptr) {
        error(0, 0, "%s: can't find branch point %s", rcs->path, point.c_str());
        return nullptr;
    }

    std::string newbranch;
    Node *marker = nullptr;
    if (!given_branch) {
        std::string max = max_branch(bp);
        if (max.empty()) {
            // The first branch at a revision gets number 2, so 1.3 leads to 1.3.2 and the first
            // revision on it is 1.3.2.1.
            newbranch = point + ".2";
        } else {
            char *inc = increment_revnum(max.c_str());
            newbranch = inc;
            free(inc);
        }
        // Never reuse a number: a branch may exist without being listed.
        while (find_vers(rcs, (newbranch + ".1").c_str()) != nullptr) {
            char *inc = increment_revnum(newbranch.c_str());
            newbranch = inc;
            free(inc);
        }
    } else {
        newbranch = branch;
        if (bp->branches != nullptr) {
            // Keep the branches in ascending order of branch number.
            Node *head = bp->branches->list;
            Node *p = head->next;
            for (; p != head; p = p->next)
                if (compare_revnums(branch, cut_last(p->key).c_str()) < 0)
                    break;
            // The first branch with a higher number, or the header if there is none. Inserting
            // before the header of a circular list appends at the end.
            marker = p;
        }
    }
    std::string rev = newbranch + ".1";
    if (bp->branches == nullptr)
        bp->branches = getlist();
    Node *n = getnode();
    n->type = FILES;
    n->key = xstrdup(rev.c_str());
    // A number chosen here lies above those listed, so it goes to the end. A non-zero result means
    // the key was refused, and the node is still ours to free.
    if (insert_before(bp->branches, marker ? marker : bp->branches->list, n) != 0) {
        freenode(n);
        error(1, 0, "internal error: branch %s already exists in %s", rev.c_str(), rcs->path);
    }
    return xstrdup(rev.c_str());
}

// The one revision the caller has locked, else the tip of the default
// branch or the head; null after a message.
static RCSVers *RCS_findlock_or_tip(RCSNode *rcs)
{
    const char *user = getcaller();
    List *locks = RCS_getlocks(rcs);
    Node *lock = nullptr;
    for (Node *p = locks->list->next; p != locks->list; p = p->next) {
        // Locks of other users are ignored; they neither select a revision nor make the choice
        // ambiguous.
        if (strcmp(static_cast<char *>(p->data), user) != 0)
            continue;
        if (lock != nullptr) {
            error(0, 0, "%s: multiple revisions locked by %s; please specify one", rcs->path,
                  user);
            return nullptr;
        }
        lock = p;
    }
    if (lock != nullptr) {
        RCSVers *v = find_vers(rcs, lock->key);
        if (v == nullptr)
            error(0, 0, "%s: can't unlock nonexistent revision %s", rcs->path, lock->key);
        return v;
    }
    // A default branch is turned into its tip revision. The string is allocated in both cases and
    // freed below.
    char *def = rcs->branch ? RCS_getbranch(rcs, rcs->branch, 1) : xstrdup(rcs->head);
    RCSVers *v = find_vers(rcs, def);
    if (v == nullptr)
        error(0, 0, "%s: can't find default revision %s", rcs->path,
              def ? def : rcs->branch ? rcs->branch : "");
    free(def);
    return v;
}

// Both strings are copied, so record_perms can reuse one buffer for several fields.
static Node *new_field(const char *key, const char *value)
{
    Node *kv = getnode();
    kv->type = RCSFIELD;
    kv->key = xstrdup(key);
    kv->data = xstrdup(value);
    return kv;
}

// The work file's kind and attributes, when permissions are preserved.
static void record_perms(RCSVers *delta, const char *workfile)
{
    struct stat sb;
    // Uses lstat so that a symbolic link is described itself and not the file it points to.
    if (lstat(workfile, &sb) < 0)
        error(1, errno, "cannot lstat %s", workfile);
    delta->other_delta = getlist();
    char buf[64];
    if (S_ISLNK(sb.st_mode)) {
        char *target = xreadlink(workfile);
        addnode(delta->other_delta, new_field("symlink", target));
        free(target);
        // For a link the target is all that is recorded; owner, group and mode are left out.
        return;
    }
    snprintf(buf, sizeof buf, "%u", (unsigned)sb.st_uid);
    addnode(delta->other_delta, new_field("owner", buf));
    snprintf(buf, sizeof buf, "%u", (unsigned)sb.st_gid);
    addnode(delta->other_delta, new_field("group", buf));
    // Written in octal with the file type bits masked off, so a regular file of mode 0100644 is
    // stored as 644. The mask keeps the set-user-ID, set-group-ID and sticky bits.
    snprintf(buf, sizeof buf, "%o", (unsigned)(sb.st_mode & 07777));
    addnode(delta->other_delta, new_field("permissions", buf));
    if (S_ISCHR(sb.st_mode) || S_ISBLK(sb.st_mode)) {
        snprintf(buf, sizeof buf, "%s %lu", S_ISCHR(sb.st_mode) ? "character" : "block",
                 (unsigned long)sb.st_rdev);
        addnode(delta->other_delta, new_field("special", buf));
    } else if (!S_ISREG(sb.st_mode) && !S_ISDIR(sb.st_mode)) {
        error(0, 0, "special file %s has unknown type", workfile);
    }
}

// Builds a record that is not yet part of the tree. version stays null until the number is known,
// so the caller must set it before add_version, or release the record with free_delta.
static RCSVers *new_delta(const char *workfile, int flags)
{
    RCSVers *delta = static_cast<RCSVers *>(xmalloc(sizeof(RCSVers)));
    memset(delta, 0, sizeof *delta);
    delta->author = xstrdup(getcaller());
    time_t t;
    // The revision date is the work file's modification time if the flag asks for it, otherwise
    // the current time.
    if (flags & CI_USE_MTIME) {
        struct stat ws;
        if (stat(workfile, &ws) < 0)
            error(1, errno, "cannot stat %s", workfile);
        t = ws.st_mtime;
    } else {
        time(&t);
    }
    delta->date = date_from_time_t(t);
    delta->state = xstrdup((flags & CI_DEAD) ? RCSDEAD : "Exp");
    delta->dead = (flags & CI_DEAD) ? 1 : 0;
    if (preserve_perms)
        record_perms(delta, workfile);
    return delta;
}

// Hands the record over to the tree: from here on it is freed through the node's vers_delproc. The
// key is a separate copy of the number, and a duplicate number is a fatal internal error.
static void add_version(RCSNode *rcs, RCSVers *delta)
{
    if (rcs->versions == nullptr)
        rcs->versions = getlist();
    Node *n = getnode();
    n->type = RCSVERS;
    n->delproc = vers_delproc;
    n->data = delta;
    n->key = xstrdup(delta->version);
    if (addnode(rcs->versions, n) != 0)
        error(1, 0, "internal error: revision %s already exists in %s", delta->version,
              rcs->path);
}

// For a record that was not linked into the tree. A temporary node on the stack lets vers_delproc
// do the work, so the rules on what to free stay in one place.
static void free_delta(RCSVers *delta)
{
    Node tmp{};
    tmp.data = delta;
    vers_delproc(&tmp);
}

// Prints up to three pieces unless CI_QUIET is set. a must not be null; b and c may be.
static void progress(int flags, const char *a, const char *b, const char *c)
{
    if (flags & CI_QUIET)
        return;
    trk_output(a, 0);
    if (b)
        trk_output(b, 0);
    if (c)
        trk_output(c, 0);
}

static int first_checkin(RCSNode *rcs, const char *workfile, const char *rev, RCSVers *delta,
                         Deltatext *dtext, int flags)
{
    // No rev gives 1.1, a bare 2 gives 2.1, and 1.4 is taken as it is. The caller has already
    // refused numbers with two or more dots.
    std::string newrev = rev == nullptr || *rev == '\0' ? std::string("1.1")
                         : numdots(rev) == 0            ? std::string(rev) + ".1"
                                                        : std::string(rev);
    free(rcs->head);
    rcs->head = xstrdup(newrev.c_str());
    delta->version = xstrdup(newrev.c_str());
    add_version(rcs, delta);
    dtext->version = xstrdup(newrev.c_str());
    // The first revision is the head, so its text is stored whole and no diff is needed.
    dtext->text = slurp(workfile, &dtext->len);
    if (!(flags & CI_QUIET)) {
        progress(flags, "initial revision: ", rcs->head, "\n");
    }
    // With noexec the tree in memory has its new head and record, but no file is written and the
    // work file stays.
    if (noexec)
        return 0;

    rcsbuf_cache_close();
    // resolve_symlink gets the address of the string and may replace it, so it works on a copy and
    // rcs->path is kept.
    char *path = xstrdup(rcs->path);
    resolve_symlink(&path);
    FILE *fout = rcs_internal_lockfile(path);
    RCS_putadmin(rcs, fout);
    RCS_putdtree(rcs, rcs->head, fout);
    RCS_putdesc(rcs, fout);
    // Taken after the description and before the first text, because delta_pos has to mark where
    // the revision texts begin.
    long pos = ftell(fout);
    if (pos < 0) {
        rcs_cleanup();
        error(1, errno, "cannot ftell for %s", rcs->path);
    }
    RCS_putdeltatext(fout, dtext);
    rcs_internal_unlockfile(fout, path);
    free(path);
    rcs->delta_pos = pos;
    rcs->flags &= ~RCS_HEADER_ONLY;

    // The revision is already stored at this point, so failing to remove the work file is reported
    // without ending the command.
    if (!(flags & CI_KEEP_WORKFILE) && unlink_file(workfile) < 0)
        error(0, errno, "cannot remove %s", workfile);
    progress(flags, "done\n", nullptr, nullptr);
    return 0;
}

// The revision to extend and the new number for a given rev; null
// commitpt after a message. *adding_branch tells that a branch was made.
static RCSVers *choose_given(RCSNode *rcs, const char *rev, char **newnum, bool *adding_branch)
{
    int dots = numdots(rev);
    // One or three dots name a revision, none or two a branch or trunk level.
    bool isrevnum = dots & 1;
    std::string target = rev;
    std::string branch = isrevnum ? cut_last(target) : target;
    char *tip = nullptr;
    if (dots == 0) {
        tip = xstrdup(rcs->head);
        // atoi reads up to the first dot, so this compares trunk levels. With head 1.5, a rev of 1
        // stays a level and yields the next number after 1.5, while 2 becomes the revision 2.1.
        if (atoi(rcs->head) != atoi(rev)) {
            target += ".1";                 // a new trunk level: 2 means 2.1
            isrevnum = true;
        }
    } else if (dots == 1) {
        tip = xstrdup(rcs->head);
    } else {
        tip = RCS_getbranch(rcs, branch.c_str(), 1);
    }

    if (tip == nullptr) {
        if (isrevnum) {
            error(0, 0, "%s: can't find branch point %s", rcs->path, branch.c_str());
            return nullptr;
        }
        *newnum = RCS_addbranch(rcs, branch.c_str());
        if (*newnum == nullptr)
            return nullptr;
        *adding_branch = true;
        return find_vers(rcs, cut_last(branch).c_str());
    }
    RCSVers *commitpt = find_vers(rcs, tip);
    if (commitpt == nullptr) {
        error(0, 0, "%s: can't find branch point %s", rcs->path, tip);
        free(tip);
        return nullptr;
    }
    if (isrevnum) {
        // An explicit number has to lie above the tip. With head 1.5, 1.7 is accepted and leaves a
        // gap, while 1.5 and 1.4 are refused.
        if (compare_revnums(tip, target.c_str()) >= 0) {
            error(0, 0, "%s: revision %s too low; must be higher than %s", rcs->path,
                  target.c_str(), tip);
            free(tip);
            return nullptr;
        }
        *newnum = xstrdup(target.c_str());
    } else {
        *newnum = increment_revnum(tip);
    }
    free(tip);
    // Numbers may already be taken elsewhere in the tree. The pointer is reset after the free
    // because RCS_checkin frees newnum on failure.
    if (find_vers(rcs, *newnum) != nullptr) {
        error(0, 0, "%s: revision %s already exists", rcs->path, *newnum);
        free(*newnum);
        *newnum = nullptr;
        return nullptr;
    }
    return commitpt;
}

// Without a rev: extend the locked revision or the tip. A revision that is
// not the end of its line gets a new branch, so that no number is reused.
static RCSVers *choose_from_lock(RCSNode *rcs, char **newnum, bool *adding_branch)
{
    RCSVers *commitpt = RCS_findlock_or_tip(rcs);
    if (commitpt == nullptr)
        return nullptr;
    bool on_trunk = numdots(commitpt->version) == 1;
    // A null next cannot mark the trunk's tip: trunk links lead to older revisions, so there it is
    // the oldest that has none. The trunk is compared with the head instead.
    bool at_tip = on_trunk ? strcmp(commitpt->version, rcs->head) == 0 : commitpt->next == nullptr;
    if (at_tip) {
        *newnum = increment_revnum(commitpt->version);
        if (find_vers(rcs, *newnum) == nullptr)
            return commitpt;
        free(*newnum);
    }
    *newnum = RCS_addbranch(rcs, commitpt->version);
    if (*newnum == nullptr)
        return nullptr;
    *adding_branch = true;
    return commitpt;
}

// The script from `from` to `to`, in memory: a file for it would cost a
// create, a write, a read and an unlink on every check-in.
static void diff_into(const char *from, const char *to, const char *opts, char **textp,
                      size_t *lenp, const char *workfile)
{
    // Both 0 and 1 are good results, for equal and for differing files. The other outcomes are
    // fatal, so a caller that gets control back can use the text and length.
    switch (diff_exec_text(from, to, opts, textp, lenp)) {
    case 0:
    case 1:
        return;
    case -1:
        error(1, errno, "error diffing %s", workfile);
        return;
    default:
        error(1, 0, "error diffing %s", workfile);
    }
}

// Clears noexec for the moment so that the file goes even in a dry run, and puts the old value
// back. It also frees name, which the caller must not use afterwards.
static void remove_temp(char *name)
{
    int save_noexec = noexec;
    noexec = 0;
    if (unlink_file(name) < 0 && errno != ENOENT)
        error(0, errno, "cannot remove %s", name);
    noexec = save_noexec;
    free(name);
}

int RCS_checkin(RCSNode *rcs, const char *workfile_in, const char *message, const char *rev,
                int flags)
{
    if (rcs->flags & RCS_HEADER_ONLY)
        RCS_reparsercsfile(rcs, nullptr, nullptr);
    std::string workfile;
    if (workfile_in != nullptr) {
        workfile = workfile_in;
    } else {
        // The suffix is cut by its length alone, so rcs->path is expected to end in RCSEXT.
        workfile = last_component(rcs->path);
        size_t extlen = strlen(RCSEXT);
        if (workfile.size() > extlen)
            workfile.erase(workfile.size() - extlen);
    }
    progress(flags, rcs->path, "  <--  ", workfile.c_str());
    progress(flags, "\n", nullptr, nullptr);

    if (rcs->head == nullptr && rev != nullptr && numdots(rev) >= 2) {
        // A first revision on a branch would leave a head that is not a
        // trunk revision, which no reader can check out.
        error(0, 0, "%s: branch point %s doesn't exist", rcs->path, rev);
        return 1;
    }
    // The record and the text have different owners. delta passes to the tree in add_version,
    // whereas dtext is freed on the return paths here, including the one after first_checkin.
    RCSVers *delta = new_delta(workfile.c_str(), flags);
    Deltatext *dtext = static_cast<Deltatext *>(xmalloc(sizeof(Deltatext)));
    memset(dtext, 0, sizeof *dtext);
    dtext->log = make_message_rcslegal(message);

    if (rcs->head == nullptr) {
        int r = first_checkin(rcs, workfile.c_str(), rev, delta, dtext, flags);
        freedeltatext(dtext);
        return r;
    }

    char *newnum = nullptr;
    bool adding_branch = false;
    RCSVers *commitpt = rev != nullptr && *rev != '\0'
                            ? choose_given(rcs, rev, &newnum, &adding_branch)
                            : choose_from_lock(rcs, &newnum, &adding_branch);
    if (commitpt == nullptr) {
        free(newnum);
        free_delta(delta);
        freedeltatext(dtext);
        return 1;
    }
    // The record takes over newnum, so free_delta releases it from here on.
    delta->version = newnum;

    Node *lock = findnode(RCS_getlocks(rcs), commitpt->version);
    if (lock != nullptr) {
        // The author was set from getcaller, so this asks whether the lock is the caller's own; it
        // is used up by the check-in. Somebody else's lock blocks extending that revision, but not
        // starting a new branch from it.
        if (strcmp(static_cast<char *>(lock->data), delta->author) == 0) {
            delnode(lock);
        } else if (!adding_branch) {
            error(0, 0, "%s: revision %s locked by %s", rcs->path, lock->key,
                  static_cast<char *>(lock->data));
            free_delta(delta);
            freedeltatext(dtext);
            return 1;
        }
    }
    dtext->version = xstrdup(delta->version);

    bool binary = rcs->expand != nullptr && strcmp(rcs->expand, "b") == 0;
    char *tipfile = trk_temp_name();
    // Checked out without expanding keywords afresh, so that the script is based on the stored
    // text and not on an expanded form.
    if (RCS_checkout(rcs, nullptr, commitpt->version, nullptr, binary ? "-kb" : "-ko", tipfile,
                     nullptr, nullptr)
        != 0)
        error(1, 0, "could not check out revision %s of `%s'", commitpt->version, rcs->path);
    const char *diffopts = binary ? "-a -n --binary" : "-a -n";

    // Both tests are needed: a branch started at the head also extends the head revision, but has
    // more dots and is stored as a forward script.
    if (strcmp(commitpt->version, rcs->head) == 0 && numdots(delta->version) == 1) {
        // The new trunk head is stored whole; the old one becomes the
        // script that leads back to it.
        dtext->text = slurp(workfile.c_str(), &dtext->len);
        char *script;
        size_t len;
        // The diff runs from the new text back to the old one. Swapping the first two arguments
        // would give a script that cannot rebuild the old revision from the new head.
        diff_into(workfile.c_str(), tipfile, diffopts, &script, &len, workfile.c_str());
        freedeltatext(commitpt->text);
        commitpt->text = static_cast<Deltatext *>(xmalloc(sizeof(Deltatext)));
        memset(commitpt->text, 0, sizeof(Deltatext));
        commitpt->text->version = xstrdup(commitpt->version);
        commitpt->text->text = script;
        commitpt->text->len = len;
    } else {
        diff_into(tipfile, workfile.c_str(), diffopts, &dtext->text, &dtext->len,
                  workfile.c_str());
    }

    // Linked only now: a failure above must leave the tree as it was.
    if (numdots(commitpt->version) == numdots(delta->version)) {
        if (strcmp(commitpt->version, rcs->head) == 0) {
            // The old head string moves into next without a copy, so head gets a fresh one. Going
            // from 1.5 to 1.6 leaves head 1.6 with next 1.5.
            delta->next = rcs->head;
            rcs->head = xstrdup(delta->version);
        } else {
            // On a branch the links run from old to new, so the extended revision gets the link
            // and the new one stays at the end.
            free(commitpt->next);
            commitpt->next = xstrdup(delta->version);
        }
    }
    add_version(rcs, delta);
    if (!(flags & CI_QUIET)) {
        progress(flags, "new revision: ", delta->version, "; previous revision: ");
        progress(flags, commitpt->version, "\n", nullptr);
    }

    // Needs the finished tree: the new record, the links and the changed text of the old head are
    // in place by now. dtext is passed separately because the record does not hold it.
    RCS_rewrite(rcs, dtext, commitpt->version);
    freedeltatext(dtext);

    if (!(flags & CI_KEEP_WORKFILE) && unlink_file(workfile.c_str()) < 0)
        error(1, errno, "cannot remove %s", workfile.c_str());
    remove_temp(tipfile);
    progress(flags, "done\n", nullptr, nullptr);
    return 0;
}
