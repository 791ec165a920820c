// The per-file operations of commit; the invariants are in commit.h.
//
// What a stop must undo is kept in two slots whose absolute names are built
// before the step they protect: a revision file this commit created and
// that has no first revision yet, and a temporary file being written. The
// signal chain and the fatal-error path remove both; a SIGKILL leaves them
// for the user, as it leaves the repository's lock files.
#include "commit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sighandle.h"
#include "entries.h"
#include "fileattr.h"
#include "history.h"
#include "logmsg.h"
#include "rcsnew.h"
#include "server_hooks.h"
#include "trk.h"
#include "watch.h"

char *sbranch;
time_t commit_last_register_time;

// ---- What a stop must undo ----

static char pending_new_rcs[PATH_MAX];      // created by this commit, no revision yet
static char pending_temp[PATH_MAX];         // a temporary file being written
static volatile sig_atomic_t new_rcs_armed;
static volatile sig_atomic_t temp_armed;
static void (*next_lock_cleanup)(void);

static void undo_pending(void)
{
    if (temp_armed)
        unlink(pending_temp);
    if (new_rcs_armed)
        unlink(pending_new_rcs);
    temp_armed = 0;
    new_rcs_armed = 0;
}

static void commit_files_sig(int)
{
    undo_pending();
}

// Runs on a fatal error before the repository locks go, so that no other
// process can see the half-added file in between.
static void commit_files_fatal(void)
{
    undo_pending();
    if (next_lock_cleanup != nullptr)
        next_lock_cleanup();
}

static void register_cleanup_once(void)
{
    static bool done;
    if (done)
        return;
    done = true;
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM})
        SIG_register(sig, commit_files_sig);
    next_lock_cleanup = lock_cleanup_hook;
    lock_cleanup_hook = commit_files_fatal;
}

// Fills dst with the absolute form of name; false when it does not fit.
static bool absolute_name(char *dst, const char *name)
{
    if (name[0] == '/') {
        if (strlen(name) >= PATH_MAX)
            return false;
        strcpy(dst, name);
        return true;
    }
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr)
        return false;
    int n = snprintf(dst, PATH_MAX, "%s/%s", cwd, name);
    return n > 0 && n < PATH_MAX;
}

static void arm(char *slot, volatile sig_atomic_t *armed, const char *name)
{
    register_cleanup_once();
    char abs[PATH_MAX];
    if (!absolute_name(abs, name))
        return;
    SIG_beginCrSect();
    memcpy(slot, abs, sizeof abs);
    *armed = 1;
    SIG_endCrSect();
}

static void disarm(volatile sig_atomic_t *armed)
{
    *armed = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

// ---- Small helpers ----

static bool existence_error(int e)
{
    return e == ENOENT || e == ENOTDIR;
}

static std::string desc_file(const char *file)
{
    return std::string(TRKADM) + "/" + file + ",t";
}

// Whether the file holds a "$": without one no keyword can expand, and the
// working file is the revision's text as it would be checked out.
static bool may_hold_keywords(const char *file)
{
    int fd = open(file, O_RDONLY);
    if (fd < 0)
        return true;
    char buf[65536];
    bool found = false;
    for (ssize_t n; !found && (n = read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            found = true;               // unknown: compare the slow way
            break;
        }
        found = memchr(buf, '$', (size_t)n) != nullptr;
    }
    close(fd);
    return found;
}

// Remembers a registered time stamp that an edit made right now could
// still produce; older ones, and ones ahead of the clock, cannot recur.
static void note_registered(const char *file)
{
    struct stat sb;
    if (noexec || lstat(file, &sb) < 0)
        return;
    time_t now = time(nullptr);
    if (sb.st_mtime > commit_last_register_time && sb.st_mtime + 1 >= now
        && sb.st_mtime <= now + 1)
        commit_last_register_time = sb.st_mtime;
}

static bool holds_lock_of(RCSNode *rcs, const char *user)
{
    List *locks = RCS_getlocks(rcs);
    for (Node *p = locks->list->next; p != locks->list; p = p->next)
        if (strcmp(static_cast<char *>(p->data), user) == 0)
            return true;
    return false;
}

// ---- Change lists ----

void logfile_info_delproc(Node *p)
{
    struct logfile_info *li = static_cast<struct logfile_info *>(p->data);
    if (li == nullptr)
        return;
    free(li->tag);
    free(li->rev_old);
    free(li->rev_new);
    free(li);
    p->data = nullptr;
}

Node *new_logfile_node(const char *file, Ctype type, const char *tag, const char *rev_old,
                       const char *rev_new)
{
    struct logfile_info *li = static_cast<struct logfile_info *>(xmalloc(sizeof *li));
    li->type = type;
    li->tag = xstrdup(tag);
    li->rev_old = xstrdup(rev_old);
    li->rev_new = xstrdup(rev_new);
    Node *p = getnode();
    p->type = UPDATE;
    p->key = xstrdup(file);
    p->data = li;
    p->delproc = logfile_info_delproc;
    return p;
}

// ---- Checkin ----

// Checks the new revision out over the working file, through a complete
// copy beside it in TRK.
static void checkout_new_copy(struct file_info *finfo, const char *rev, const char *options)
{
    std::string tmp = std::string(TRKADM) + "/,," + finfo->file;
    arm(pending_temp, &temp_armed, tmp.c_str());
    if (RCS_checkout_writable(finfo->rcs, tmp.c_str(), rev, nullptr, options) != 0) {
        undo_pending();
        error(1, 0, "failed when checking out new copy of %s", finfo->fullname);
    }
    if (rename(tmp.c_str(), finfo->file) < 0) {
        int e = errno;
        undo_pending();
        error(1, e, "failed when checking out new copy of %s", finfo->fullname);
    }
    disarm(&temp_armed);
}

int Checkin(int type, struct file_info *finfo, const char *rev, const char *tag,
            const char *options_in, const char *message)
{
    std::string line = std::string("Checking in ") + finfo->fullname + ";\n";
    trk_output(line.data(), line.size());
    if (finfo->rcs == nullptr) {
        finfo->rcs = RCS_parse(finfo->file, finfo->repository);
        if (finfo->rcs == nullptr) {
            error(0, 0, "could not check in %s", finfo->fullname);
            return 1;
        }
    }
    if (RCS_checkin(finfo->rcs, finfo->file, message, rev, CI_KEEP_WORKFILE) != 0) {
        error(0, 0, "could not check in %s", finfo->fullname);
        return 1;
    }

    std::string options = options_in ? options_in : "";
    if (options == "-V4")
        options.clear();
    bool set_time = false;
    if (!noexec && options != "-ko" && options != "-kb" && !preserve_perms
        && may_hold_keywords(finfo->file)) {
        char *newrev = RCS_getversion(finfo->rcs, tag, nullptr, 1, nullptr);
        if (newrev != nullptr
            && RCS_cmp_file(finfo->rcs, newrev, options.c_str(), finfo->file) != 0) {
            checkout_new_copy(finfo, newrev, options.c_str());
            set_time = true;
        }
        free(newrev);
    }
    if (!noexec && (!trkwrite || fileattr_get(finfo->file, "_watched") != nullptr))
        xchmod(finfo->file, 0);

    Vers_TS *vers = Version_TS(finfo, nullptr, tag, nullptr, 1, set_time);
    Register(finfo->entries, finfo->file, vers->vn_rcs ? vers->vn_rcs : vers->vn_user,
             vers->ts_user, options.c_str(), vers->tag, vers->date, nullptr);
    note_registered(finfo->file);
    history_write(type, finfo->update_dir, vers->vn_rcs, finfo->file, finfo->repository);
    freevers_ts(&vers);

    // A given revision may leave the caller's lock elsewhere than the tip.
    if (rev != nullptr && holds_lock_of(finfo->rcs, getcaller())) {
        RCS_unlock(finfo->rcs, nullptr, 1);
        RCS_rewrite(finfo->rcs, nullptr, nullptr);
    }
    if (!server_active)
        mark_up_to_date(finfo->file);
    else if (server_hooks && set_time)
        server_hooks->updated(finfo, nullptr, SERVER_UPDATED, -1, nullptr, nullptr);
    else if (server_hooks)
        server_hooks->checked_in(finfo->file, finfo->update_dir, finfo->repository);
    return 0;
}

// ---- Locks and clean-ups ----

int lock_RCS(const char *user, RCSNode *rcs, const char *rev, const char *repository)
{
    (void)user;
    (void)repository;
    char *branch = nullptr;
    int err = 0;
    if (rev == nullptr || (isdigit((unsigned char)*rev) && numdots(rev) < 2)) {
        // A trunk commit makes the trunk the default again (after import).
        branch = xstrdup(rcs->branch);
        if (branch != nullptr && RCS_setbranch(rcs, nullptr) != 0) {
            error(0, 0, "cannot change branch to default for %s", rcs->path);
            free(branch);
            return 1;
        }
        err = RCS_lock(rcs, nullptr, 1);
    } else {
        // A branch without revisions has nothing to lock yet: the check-in
        // starts it from its branch point.
        (void)RCS_lock(rcs, rev, 1);
    }
    if (err == 0) {
        free(sbranch);
        sbranch = branch;
        return 0;
    }
    // Only the parsed node changed: putting it back is enough.
    if (branch != nullptr)
        RCS_setbranch(rcs, branch);
    free(branch);
    return 1;
}

void unlockrcs(RCSNode *rcs)
{
    if (!holds_lock_of(rcs, getcaller()))
        return;
    if (RCS_unlock(rcs, nullptr, 1) != 0)
        error(0, 0, "could not unlock %s", rcs->path);
    else
        RCS_rewrite(rcs, nullptr, nullptr);
}

void fixbranch(RCSNode *rcs, const char *branch)
{
    if (branch == nullptr || *branch == '\0')
        return;
    if (RCS_setbranch(rcs, branch) != 0)
        error(1, 0, "cannot restore branch to %s for %s", branch, rcs->path);
    RCS_rewrite(rcs, nullptr, nullptr);
}

void fixaddfile(const char *file, const char *repository)
{
    char *path = locate_rcs(file, repository);
    char abs[PATH_MAX];
    bool ours = new_rcs_armed && absolute_name(abs, path) && strcmp(abs, pending_new_rcs) == 0;
    bool remove = ours;
    if (!remove && isfile(path)) {
        // A file an add left unreadable would stop every later command.
        RCSNode *rcs = RCS_parsercsfile(path);
        remove = rcs == nullptr;
        freercsnode(&rcs);
    }
    if (remove && unlink_file(path) < 0 && !existence_error(errno))
        error(0, errno, "cannot remove %s", path);
    if (ours)
        disarm(&new_rcs_armed);
    free(path);
}

char *locate_rcs(const char *file, const char *repository)
{
    std::string main = std::string(repository) + "/" + file + RCSEXT;
    if (isreadable(main.c_str()))
        return xstrdup(main.c_str());
    std::string attic = std::string(repository) + "/" TRKATTIC "/" + file + RCSEXT;
    if (isreadable(attic.c_str()))
        return xstrdup(attic.c_str());
    return xstrdup(main.c_str());
}

// ---- Added files ----

// The description kept by add, with a final newline; "" without one.
static std::string read_description(const char *file)
{
    std::string name = desc_file(file);
    FILE *fp = fopen(name.c_str(), "rb");
    if (fp == nullptr) {
        if (!existence_error(errno))
            error(0, errno, "cannot open %s", name.c_str());
        return "";
    }
    std::string text;
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0)
        text.append(buf, n);
    if (ferror(fp))
        error(0, errno, "cannot read %s", name.c_str());
    fclose(fp);
    if (!text.empty())
        text += '\n';
    return text;
}

// The trunk revision 1.1 of a file first added on a branch is dead, made
// from an empty file of its own: the user's working file stays where it is.
static int initial_dead_revision(RCSNode *rcs, const char *file, const char *tag)
{
    char *tmp = trk_temp_name();
    arm(pending_temp, &temp_armed, tmp);
    std::string msg = std::string("file ") + file + " was initially added on branch " + tag + ".";
    int r = RCS_checkin(rcs, tmp, msg.c_str(), nullptr, CI_DEAD | CI_QUIET | CI_KEEP_WORKFILE);
    disarm(&temp_armed);
    if (unlink(tmp) < 0 && errno != ENOENT)
        error(0, errno, "cannot remove %s", tmp);
    free(tmp);
    if (r != 0)
        error(0, 0, "could not create initial dead revision %s", rcs->path);
    return r;
}

// Creates the revision file of a new file, without revisions.
static int create_new_rcsfile(const char *file, const char *repository, const char *rcsfile,
                              const char *options, RCSNode **rcsnode)
{
    std::string desc = read_description(file);
    std::string line = std::string("RCS file: ") + rcsfile + "\ndone\n";
    trk_output(line.data(), line.size());
    arm(pending_new_rcs, &new_rcs_armed, rcsfile);
    const char *kopt = options != nullptr && options[0] != '\0' ? options + 2 : nullptr;
    if (add_rcs_file("", rcsfile, file, nullptr, kopt, nullptr, nullptr, 0, nullptr,
                     desc.empty() ? nullptr : desc.c_str(), desc.size(), nullptr)
        != 0) {
        fixaddfile(file, repository);
        return 1;
    }
    freercsnode(rcsnode);
    *rcsnode = RCS_parse(file, repository);
    if (*rcsnode == nullptr) {
        error(0, 0, "could not read %s", rcsfile);
        return 1;
    }
    return 0;
}

static int lock_for_add(RCSNode *rcs, const char *repository)
{
    if (lock_RCS(getcaller(), rcs, nullptr, repository) != 0) {
        error(0, 0, "cannot lock `%s'.", rcs->path);
        return 1;
    }
    return 0;
}

int checkaddfile(const char *file, const char *repository, const char *tag,
                 const char *options, RCSNode **rcsnode)
{
    if (options != nullptr && options[0] != '\0' && strncmp(options, "-k", 2) != 0)
        error(1, 0, "internal error: bad keyword option %s for %s", options, file);
    bool on_branch = tag != nullptr && !isdigit((unsigned char)*tag);

    std::string rcsfile;
    if (on_branch) {
        rcsfile = std::string(repository) + "/" + file + RCSEXT;
        if (!isfile(rcsfile.c_str())) {
            std::string attic = std::string(repository) + "/" TRKATTIC;
            mode_t omask = umask((mode_t)trkumask);
            int r = noexec ? 0 : mkdir(attic.c_str(), 0777);
            int e = errno;
            umask(omask);
            if (r < 0 && e != EEXIST)
                error(1, e, "cannot make directory `%s'", attic.c_str());
            rcsfile = attic + "/" + file + RCSEXT;
        }
    } else {
        char *located = locate_rcs(file, repository);
        rcsfile = located;
        free(located);
    }

    bool newfile = !isfile(rcsfile.c_str());
    if (!newfile) {
        RCSNode *rcs = *rcsnode;
        if (rcs == nullptr) {
            error(0, 0, "could not find parsed rcsfile %s", rcsfile.c_str());
            return 1;
        }
        if (options != nullptr && options[0] != '\0') {
            const char *mode = RCS_getexpand(rcs);
            if (strcmp(options + 2, mode ? mode : "kv") != 0) {
                std::string msg = std::string("changing keyword expansion mode to ") + options
                                  + "\n";
                trk_output(msg.data(), msg.size());
                RCS_setexpand(rcs, options + 2);
            }
        }
        if (!on_branch) {
            if (!(rcs->flags & RCS_IN_ATTIC)) {
                error(0, 0, "internal error: confused about attic for %s", rcs->path);
                return 1;
            }
            if (!noexec && RCS_setattic(rcs, 0) != 0)
                return 1;
        }
    } else {
        if (create_new_rcsfile(file, repository, rcsfile.c_str(), options, rcsnode) != 0)
            return 1;
        if (on_branch) {
            if (initial_dead_revision(*rcsnode, file, tag) != 0)
                return 1;
            freercsnode(rcsnode);
            *rcsnode = RCS_parse(file, repository);
            if (*rcsnode == nullptr) {
                error(0, 0, "could not read %s", rcsfile.c_str());
                return 1;
            }
        }
    }

    RCSNode *rcs = *rcsnode;
    if (on_branch && !RCS_nodeisbranch(rcs, tag)) {
        // The branch starts as a magic number on the head; the lock below
        // is taken only afterwards, so that this rewrite does not store it.
        char *magic = RCS_magicrev(rcs, rcs->head);
        int r = RCS_settag(rcs, tag, magic);
        free(magic);
        if (r != 0) {
            error(0, 0, "could not stub branch %s for %s", tag, rcs->path);
            return 1;
        }
        RCS_rewrite(rcs, nullptr, nullptr);
    }
    if (rcs->head != nullptr && lock_for_add(rcs, repository) != 0)
        return 1;
    fileattr_newfile(file);
    return 0;
}

int finaladd(struct file_info *finfo, const char *rev, const char *tag, const char *options,
             const char *message)
{
    int ret = Checkin('A', finfo, rev, tag, options, message);
    if (ret != 0) {
        fixaddfile(finfo->file, finfo->repository);
        return ret;
    }
    finish_add(finfo);
    return 0;
}

void finish_add(struct file_info *finfo)
{
    disarm(&new_rcs_armed);
    std::string desc = desc_file(finfo->file);
    if (unlink_file(desc.c_str()) < 0 && !existence_error(errno))
        error(0, errno, "cannot remove %s", desc.c_str());
}

// ---- Removed files ----

// The revision a removal starts from, and the one to show as previous.
static int removal_base(struct file_info *finfo, const char *tag, std::string *corev,
                        std::string *prev, std::string *branch)
{
    RCSNode *rcs = finfo->rcs;
    if (tag == nullptr) {
        char *head = RCS_head(rcs);
        *prev = head ? head : "";
        free(head);
        if (RCS_setbranch(rcs, nullptr) != 0) {
            error(0, 0, "cannot change branch to default for %s", rcs->path);
            return 1;
        }
        char *h = RCS_head(rcs);
        *corev = h ? h : "";
        free(h);
        return 0;
    }
    char *num = isdigit((unsigned char)*tag) ? xstrdup(tag) : RCS_whatbranch(rcs, tag);
    if (num == nullptr) {
        error(0, 0, "cannot find branch \"%s\".", tag);
        return 1;
    }
    *branch = num;
    free(num);
    char *latest = RCS_getbranch(rcs, branch->c_str(), 1);
    if (latest != nullptr) {
        *corev = *prev = latest;
        free(latest);
    } else {
        *corev = branch->substr(0, branch->rfind('.'));
        *prev = *branch;
    }
    return 0;
}

int remove_file(struct file_info *finfo, const char *tag, const char *message)
{
    RCSNode *rcs = finfo->rcs;
    if (rcs == nullptr)
        error(1, 0, "internal error: no parsed RCS file");

    if (tag != nullptr && !RCS_nodeisbranch(rcs, tag)) {
        // Removing a file at a plain tag takes it out of that tag.
        if (RCS_deltag(rcs, tag) != 0) {
            if (!quiet)
                error(0, 0, "failed to remove tag `%s' from `%s'", tag, finfo->fullname);
            return 1;
        }
        RCS_rewrite(rcs, nullptr, nullptr);
        Scratch_Entry(finfo->entries, finfo->file);
        return 0;
    }

    std::string line = std::string("Removing ") + finfo->fullname + ";\n";
    trk_output(line.data(), line.size());
    std::string corev, prev, branch;
    if (removal_base(finfo, tag, &corev, &prev, &branch) != 0)
        return 1;

    // The dead revision's text is the previous one, unexpanded; it is made
    // in a temporary file, not where the removed working file was.
    bool binary = rcs->expand != nullptr && strcmp(rcs->expand, "b") == 0;
    char *tmp = trk_temp_name();
    arm(pending_temp, &temp_armed, tmp);
    int failed = RCS_checkout(rcs, nullptr, corev.c_str(), nullptr, binary ? "-kb" : "-ko",
                              tmp, nullptr, nullptr);
    if (failed) {
        error(0, 0, "failed to check out `%s'", finfo->fullname);
    } else {
        (void)RCS_lock(rcs, branch.empty() ? nullptr : corev.c_str(), 1);
        failed = RCS_checkin(rcs, tmp, message, branch.empty() ? nullptr : branch.c_str(),
                             CI_DEAD | CI_QUIET | CI_KEEP_WORKFILE);
        if (failed && !quiet)
            error(0, 0, "failed to commit dead revision for `%s'", finfo->fullname);
    }
    disarm(&temp_armed);
    if (unlink(tmp) < 0 && errno != ENOENT)
        error(0, errno, "cannot remove %s", tmp);
    free(tmp);
    if (failed)
        return 1;

    char *newrev = branch.empty() ? xstrdup(rcs->head) : RCS_getbranch(rcs, branch.c_str(), 1);
    history_write('R', finfo->update_dir, newrev, finfo->file, finfo->repository);
    free(newrev);
    std::string old_path = rcs->path;
    if (branch.empty() && !noexec)
        RCS_setattic(rcs, 1);
    std::string report = old_path + "  <--  " + finfo->file
                         + "\nnew revision: delete; previous revision: " + prev + "\ndone\n";
    trk_output(report.data(), report.size());
    Scratch_Entry(finfo->entries, finfo->file);
    return 0;
}
