// Revision-file writer: the written layout, the lock file, and the rewrite
// that replaces a revision file by its successor.
//
// A rewrite never touches the revision file itself until the last step:
//  1. The successor is written to the lock file ",name," beside it, created
//     exclusively; that creation is what keeps two writers apart.
//  2. From the moment the lock file exists its name is in `rcs_lockfile`,
//     where the signal chain and the exit-time clean-up find it. Every
//     failure the program itself detects removes it before ending, so one
//     failed write never blocks later ones.
//  3. The data is flushed and synced before the rename, so a crash leaves
//     either the old file or the complete new one, never a partial file.
//  4. Creating the lock file and renaming it are critical sections: a signal
//     can never remove a lock file that is not (or no longer) ours.
//  5. Delta texts that need no change are copied as raw bytes from the old
//     file, without being parsed: only the texts up to the last pending
//     change (and the insertion point) are read, and the rest goes out in
//     one write.
//  6. After the rename the directory is synced too. Step 3 alone keeps the
//     file whole, but a check-in that has been reported done (to a client,
//     whose entries then name the new revision) must also survive a crash,
//     and until the directory reaches the disk the rename may be lost.
//  7. A rewrite of the administrative section alone (tags, locks, access,
//     default branch) writes that section and carries the rest of the old
//     file over byte for byte, from its first revision on.
//  8. With deferral on, finished lock files are held (at most
//     PENDING_MAX, each registered like the one in progress) and renamed
//     together: their data is pushed to the disk as each is done and waited
//     for once, before the first rename, so steps 3 and 6 cost one wait per
//     batch instead of one per file. Until the batch is flushed the revision
//     files keep their old contents; a fatal error drops the batch.
#include "rcs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sighandle.h"
#include "trk.h"

char *rcs_lockfile = nullptr;
void (*rcs_rewrite_test_hook)(const char *stage) = nullptr;

static FILE *rcs_lockfile_fp = nullptr;     // the open lock file, for the clean-up
static volatile sig_atomic_t lockfile_gone; // a signal handler removed it
static int raw_write_errno;                 // a failed write_raw to the lock file

// Finished lock files waiting for their rename (invariant 8). The names are
// built before the files exist; entries change only inside critical
// sections, so the signal handler always sees whole ones.
enum { PENDING_MAX = 64 };
struct pending_rewrite {
    char *lockfile;                         // the finished lock file
    char *rcsfile;                          // what it replaces
    int fd;                                 // still open, to wait for its data
};
static pending_rewrite pending[PENDING_MAX];
static volatile sig_atomic_t npending;
static int defer_renames;                   // RCS_rewrite_defer(1) is in force

// ---- clean-up ----

static void rcs_cleanup_sig(int sig)
{
    (void)sig;
    // Only async-signal-safe calls; the names were built before the files existed.
    for (int i = 0; i < npending; ++i)
        if (pending[i].lockfile != nullptr)
            unlink(pending[i].lockfile);
    if (rcs_lockfile == nullptr || lockfile_gone)
        return;
    lockfile_gone = 1;
    if (unlink(rcs_lockfile) < 0 && errno != ENOENT) {
        static const char msg[] = ": cannot remove lock file ";
        (void)!write(2, program_name, strlen(program_name));
        (void)!write(2, msg, sizeof msg - 1);
        (void)!write(2, rcs_lockfile, strlen(rcs_lockfile));
        (void)!write(2, "\n", 1);
    }
}

// Drops every held lock file: the revision files keep their old contents.
static void drop_pending(void)
{
    SIG_beginCrSect();
    while (npending > 0) {
        pending_rewrite &p = pending[npending - 1];
        if (p.fd >= 0)
            close(p.fd);
        if (p.lockfile != nullptr && unlink(p.lockfile) < 0 && errno != ENOENT)
            error(0, errno, "cannot remove %s", p.lockfile);
        free(p.lockfile);
        free(p.rcsfile);
        p = pending_rewrite{nullptr, nullptr, -1};
        npending = npending - 1;
    }
    SIG_endCrSect();
}

void rcs_cleanup(void)
{
    drop_pending();
    SIG_beginCrSect();
    if (rcs_lockfile != nullptr) {
        if (rcs_lockfile_fp != nullptr && fclose(rcs_lockfile_fp) != 0)
            error(0, errno, "error closing lock file %s", rcs_lockfile);
        rcs_lockfile_fp = nullptr;
        if (!lockfile_gone && unlink(rcs_lockfile) < 0 && errno != ENOENT)
            error(0, errno, "cannot remove %s", rcs_lockfile);
        free(rcs_lockfile);
        rcs_lockfile = nullptr;
        lockfile_gone = 0;
    }
    SIG_endCrSect();
}

static void register_cleanup(void)
{
    static bool registered = false;
    if (registered)
        return;
    registered = true;
    static const int sigs[] = {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM};
    for (int sig : sigs)
        SIG_register(sig, rcs_cleanup_sig);
    // error_exit ends with exit(): a fatal error removes the lock file too.
    atexit(rcs_cleanup);
}

// Removes the lock file, then ends the program with the message.
[[noreturn]] static void lock_fatal(int errnum, const char *fmt, const char *arg)
{
    std::string what = arg;                 // arg may be the lock file's name
    rcs_cleanup();
    error(1, errnum, fmt, what.c_str());
    error_exit();                           // not reached: status 1 ends the program
}

// ---- the lock file ----

char *rcs_lockfilename(const char *rcsfile)
{
    const char *base = last_component(rcsfile);
    std::string name(rcsfile, (size_t)(base - rcsfile));
    std::string file(base);
    size_t extlen = strlen(RCSEXT);
    if (file.size() >= extlen && file.compare(file.size() - extlen, extlen, RCSEXT) == 0)
        file.erase(file.size() - extlen);
    name += ",";
    name += file;
    name += ",";
    return xstrdup(name.c_str());
}

// The process's file-creation mask, read once: nothing changes it for
// longer than a lock operation.
static mode_t creation_mask(void)
{
    static int known;
    static mode_t mask;
    if (!known) {
        mask = umask(0);
        umask(mask);
        known = 1;
    }
    return mask;
}

// Creates the lock file for rcsfile exclusively with the permission bits
// `mode` and registers it; a failure ends the program.
static int create_lockfile(const char *rcsfile, mode_t mode)
{
    if (rcs_lockfile != nullptr)
        error(1, 0, "internal error: lock file %s is already open", rcs_lockfile);
    register_cleanup();
    char *name = rcs_lockfilename(rcsfile);

    SIG_beginCrSect();
    int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_TRUNC, mode);
    int save_errno = errno;
    if (fd >= 0)
        rcs_lockfile = name;                // ours from here on
    SIG_endCrSect();
    if (fd < 0) {
        error(0, save_errno, "could not open lock file `%s'", name);
        free(name);
        error_exit();
    }
    if ((mode & ~creation_mask()) != mode && fchmod(fd, mode) < 0)
        lock_fatal(errno, "cannot change mode for %s", rcs_lockfile);
    raw_write_errno = 0;
    return fd;
}

// The permission bits a lock file for rcsfile gets: the file's own, 0444
// for a new one.
static mode_t rcsfile_mode(const char *rcsfile)
{
    struct stat sb;
    if (stat(rcsfile, &sb) == 0)
        return sb.st_mode & 07777;
    if (errno != ENOENT)
        error(1, errno, "cannot stat %s", rcsfile);
    return 0444;
}

FILE *rcs_internal_lockfile(const char *rcsfile)
{
    int fd = create_lockfile(rcsfile, rcsfile_mode(rcsfile));
    FILE *fp = fdopen(fd, "wb");
    if (fp == nullptr) {
        close(fd);
        lock_fatal(errno, "cannot fdopen %s", rcs_lockfile);
    }
    static char buffer[64 * 1024];
    setvbuf(fp, buffer, _IOFBF, sizeof buffer);
    rcs_lockfile_fp = fp;
    return fp;
}

// Makes the rename itself durable (invariant 6); a directory that cannot
// be synced is not an error (some file systems refuse).
static void sync_directory(const char *path)
{
    const char *base = last_component(path);
    std::string dir = base > path ? std::string(path, (size_t)(base - path)) : std::string(1, '.');
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return;
    (void)fsync(fd);
    close(fd);
}

// Renames the finished, closed lock file in progress over rcsfile and
// syncs the directory.
static void rename_lockfile(const char *rcsfile)
{
    if (trace)
        fprintf(stderr, "%s-> rename(%s,%s)\n", server_active ? "S" : " ", rcs_lockfile,
                rcsfile);
    SIG_beginCrSect();
    if (lockfile_gone) {
        // A signal handler removed it and the chain did not end the program.
        rcs_cleanup();
        SIG_endCrSect();
        error(1, 0, "lock file for %s was removed; %s is unchanged", rcsfile, rcsfile);
    }
    if (rename(rcs_lockfile, rcsfile) < 0) {
        int save_errno = errno;
        std::string from = rcs_lockfile;
        rcs_cleanup();
        SIG_endCrSect();
        error(1, save_errno, "cannot rename file %s to %s", from.c_str(), rcsfile);
    }
    free(rcs_lockfile);
    rcs_lockfile = nullptr;
    SIG_endCrSect();
    sync_directory(rcsfile);
    if (rcs_rewrite_test_hook)
        rcs_rewrite_test_hook("renamed");
}

void rcs_internal_unlockfile(FILE *fp, const char *rcsfile)
{
    if (rcs_lockfile == nullptr || fp != rcs_lockfile_fp)
        error(1, 0, "internal error: no lock file open for %s", rcsfile);
    if (raw_write_errno != 0) {
        int e = raw_write_errno;
        raw_write_errno = 0;
        lock_fatal(e, "error writing to lock file %s", rcs_lockfile);
    }
    if (ferror(fp) || fflush(fp) != 0)
        lock_fatal(errno, "error writing to lock file %s", rcs_lockfile);
    if (fsync(fileno(fp)) < 0)
        lock_fatal(errno, "error writing to lock file %s", rcs_lockfile);
    rcs_lockfile_fp = nullptr;
    if (fclose(fp) != 0)
        lock_fatal(errno, "error closing lock file %s", rcs_lockfile);
    if (rcs_rewrite_test_hook)
        rcs_rewrite_test_hook("written");

    rename_lockfile(rcsfile);
}

// Whether a lock file for rcsfile is already held.
static bool is_pending(const char *rcsfile)
{
    for (int i = 0; i < npending; ++i)
        if (strcmp(pending[i].rcsfile, rcsfile) == 0)
            return true;
    return false;
}

// Holds the finished lock file in progress (its data written to `fd`) for
// RCS_rewrite_flush instead of renaming it now; its data starts on its way
// to the disk. The entry is complete before it counts, and the name leaves
// rcs_lockfile only after that, so a signal handler always finds it.
static void hold_lockfile(int fd, const char *rcsfile)
{
#ifdef SYNC_FILE_RANGE_WRITE
    (void)sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
    pending[npending] = pending_rewrite{rcs_lockfile, xstrdup(rcsfile), fd};
    std::atomic_signal_fence(std::memory_order_seq_cst);
    npending = npending + 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    rcs_lockfile = nullptr;
    if (rcs_rewrite_test_hook)
        rcs_rewrite_test_hook("written");
}

void RCS_rewrite_flush(void)
{
    if (npending == 0)
        return;
    // First every file's data, then the renames: a crash in between
    // leaves only old revision files and complete lock files.
    for (int i = 0; i < npending; ++i) {
        if (fdatasync(pending[i].fd) < 0) {
            std::string name = pending[i].lockfile;
            int e = errno;
            rcs_cleanup();
            error(1, e, "error writing to lock file %s", name.c_str());
        }
    }
    std::vector<std::string> synced;        // one file of each directory to sync
    SIG_beginCrSect();
    for (int i = 0; i < npending; ++i) {
        pending_rewrite &p = pending[i];
        if (trace)
            fprintf(stderr, "%s-> rename(%s,%s)\n", server_active ? "S" : " ", p.lockfile,
                    p.rcsfile);
        close(p.fd);
        p.fd = -1;
        if (rename(p.lockfile, p.rcsfile) < 0) {
            int e = errno;
            std::string from = p.lockfile, to = p.rcsfile;
            // The ones renamed already are in place; the rest are dropped.
            for (int j = 0; j <= i; ++j) {
                free(pending[j].lockfile);
                pending[j].lockfile = nullptr;
            }
            rcs_cleanup();
            SIG_endCrSect();
            error(1, e, "cannot rename file %s to %s", from.c_str(), to.c_str());
        }
        size_t dirlen = (size_t)(last_component(p.rcsfile) - p.rcsfile);
        bool seen = false;
        for (const std::string &f : synced)
            seen = seen || (f.size() >= dirlen && f.compare(0, dirlen, p.rcsfile, dirlen) == 0
                            && last_component(f.c_str()) == f.c_str() + dirlen);
        if (!seen)
            synced.push_back(p.rcsfile);
    }
    for (int i = 0; i < npending; ++i) {
        free(pending[i].lockfile);
        free(pending[i].rcsfile);
        pending[i] = pending_rewrite{nullptr, nullptr, -1};
    }
    int renamed = npending;
    npending = 0;
    SIG_endCrSect();
    for (const std::string &f : synced)
        sync_directory(f.c_str());
    if (rcs_rewrite_test_hook)
        for (int i = 0; i < renamed; ++i)
            rcs_rewrite_test_hook("renamed");
}

void RCS_rewrite_defer(int on)
{
    if (!on)
        RCS_rewrite_flush();
    defer_renames = on;
}

// ---- the layout ----

int expand_at_signs(const char *buf, size_t len, FILE *fp)
{
    const char *end = buf + len;
    while (buf < end) {
        const char *at = static_cast<const char *>(memchr(buf, '@', (size_t)(end - buf)));
        size_t n = at ? (size_t)(at - buf) + 1 : (size_t)(end - buf);
        if (fwrite(buf, 1, n, fp) != n)
            return -1;
        if (at && putc('@', fp) == EOF)
            return -1;
        buf += n;
    }
    return 1;
}

static void put_quoted(const char *s, FILE *fp)
{
    putc('@', fp);
    if (s)
        expand_at_signs(s, strlen(s), fp);
    putc('@', fp);
}

// An unknown field as read: NL key TAB value ";", the value quoted when
// it holds a character special to the format.
static int putrcsfield(Node *node, void *closure)
{
    FILE *fp = static_cast<FILE *>(closure);
    if (node->key[0] == ';')
        return 0;                           // internal to the program
    if (node->key[0] == '\0')
        return 0;                           // a key of NUL bytes: it could never be read back
    fprintf(fp, "\n%s\t", node->key);
    const char *val = static_cast<const char *>(node->data);
    if (val != nullptr) {
        if (strpbrk(val, "$,.:;@") == nullptr)
            fputs(val, fp);
        else
            put_quoted(val, fp);
    }
    if (strcmp(node->key, "desc") != 0 && strcmp(node->key, "log") != 0
        && strcmp(node->key, "text") != 0)
        putc(';', fp);
    return 0;
}

void RCS_putadmin(RCSNode *rcs, FILE *fp)
{
    fprintf(fp, "%s\t%s;\n", RCSHEAD, rcs->head ? rcs->head : "");
    if (rcs->branch)
        fprintf(fp, "%s\t%s;\n", RCSBRANCH, rcs->branch);

    fputs("access", fp);
    if (rcs->access) {
        std::string acc = rcs->access;
        for (char *tok = strtok(acc.data(), " "); tok; tok = strtok(nullptr, " "))
            fprintf(fp, "\n\t%s", tok);
    }
    fputs(";\n", fp);

    fputs(RCSSYMBOLS, fp);
    if (rcs->symbols == nullptr) {
        if (rcs->symbols_data)
            fprintf(fp, "\n\t%s", rcs->symbols_data);
    } else {
        for (Node *p = rcs->symbols->list->next; p != rcs->symbols->list; p = p->next)
            fprintf(fp, "\n\t%s:%s", p->key, static_cast<char *>(p->data));
    }
    fputs(";\n", fp);

    fputs("locks", fp);
    if (rcs->locks == nullptr) {
        if (rcs->locks_data)
            fprintf(fp, "\t%s", rcs->locks_data);
    } else {
        for (Node *p = rcs->locks->list->next; p != rcs->locks->list; p = p->next)
            fprintf(fp, "\n\t%s:%s", static_cast<char *>(p->data), p->key);
    }
    if (rcs->strict_locks)
        fputs("; strict", fp);
    fputs(";\n", fp);

    if (rcs->comment) {
        fputs("comment\t", fp);
        put_quoted(rcs->comment, fp);
        fputs(";\n", fp);
    }
    if (rcs->expand && strcmp(rcs->expand, "kv") != 0)
        fprintf(fp, "%s\t@%s@;\n", RCSEXPAND, rcs->expand);
    if (rcs->other)
        walklist(rcs->other, putrcsfield, fp);
    putc('\n', fp);
}

// The tree goes out through one buffer: a long history has thousands of
// delta nodes, and formatting each through stdio costs more than the rest
// of a rewrite. Anything written to fp directly flushes it first.
static std::string tree_buf;

static void tree_flush(FILE *fp)
{
    if (tree_buf.empty())
        return;
    fwrite(tree_buf.data(), 1, tree_buf.size(), fp);
    tree_buf.clear();
}

// Appends n bytes at *at.
static inline char *put_bytes(char *at, const char *s, size_t n)
{
    if (n > 0)
        memcpy(at, s, n);
    return at + n;
}

static inline size_t len_of(const char *s)
{
    return s ? strlen(s) : 0;
}

static void putdelta(RCSVers *vers, FILE *fp)
{
    if (vers->outdated)
        return;
    static const char d1[] = "\n" RCSDATE "\t", d2[] = ";\tauthor ", d3[] = ";\tstate ",
                      d4[] = ";\nbranches", d5[] = ";\nnext\t";
    size_t lv = len_of(vers->version), ld = len_of(vers->date), la = len_of(vers->author),
           ls = len_of(vers->state), ln = len_of(vers->next);
    size_t lb = 0;
    if (vers->branches)
        for (Node *p = vers->branches->list->next; p != vers->branches->list; p = p->next)
            lb += 2 + strlen(p->key);
    size_t old = tree_buf.size();
    // Room for the fixed texts with their NULs covers the newline and ";".
    tree_buf.resize(old + lv + ld + la + ls + ln + lb + sizeof d1 + sizeof d2 + sizeof d3
                    + sizeof d4 + sizeof d5);
    char *at = tree_buf.data() + old;
    *at++ = '\n';
    at = put_bytes(at, vers->version, lv);
    at = put_bytes(at, d1, sizeof d1 - 1);
    at = put_bytes(at, vers->date, ld);
    at = put_bytes(at, d2, sizeof d2 - 1);
    at = put_bytes(at, vers->author, la);
    at = put_bytes(at, d3, sizeof d3 - 1);
    at = put_bytes(at, vers->state, ls);
    at = put_bytes(at, d4, sizeof d4 - 1);
    if (vers->branches) {
        for (Node *p = vers->branches->list->next; p != vers->branches->list; p = p->next) {
            at = put_bytes(at, "\n\t", 2);
            at = put_bytes(at, p->key, strlen(p->key));
        }
    }
    at = put_bytes(at, d5, sizeof d5 - 1);
    at = put_bytes(at, vers->next, ln);
    *at++ = ';';
    tree_buf.resize((size_t)(at - tree_buf.data()));
    std::string &buf = tree_buf;
    if (vers->other_delta || vers->hardlinks) {
        tree_flush(fp);
        if (vers->other_delta)
            walklist(vers->other_delta, putrcsfield, fp);
        if (vers->hardlinks) {
            fputs("\nhardlinks", fp);
            for (Node *p = vers->hardlinks->list->next; p != vers->hardlinks->list; p = p->next) {
                putc('\t', fp);
                put_quoted(last_component(p->key), fp);
            }
            putc(';', fp);
        }
    }
    buf += '\n';
    if (buf.size() >= 8192)
        tree_flush(fp);                     // small: its pages stay warm
}

// The node of revision rev; guess, when it is not the list's header, is
// tried first (the tree's lines mostly come in list order).
static Node *tree_node(RCSNode *rcs, const char *rev, Node *guess, FILE *fp)
{
    if (guess != rcs->versions->list && strcmp(guess->key, rev) == 0)
        return guess;
    Node *p = findnode(rcs->versions, rev);
    if (p != nullptr)
        return p;
    tree_buf.clear();
    if (fp == rcs_lockfile_fp)
        rcs_cleanup();
    error(1, 0, "error parsing repository file %s, file may be corrupt.", rcs->path);
    return nullptr;
}

// Nodes written by the RCS_putdtree in progress: no revision is written
// twice, so more than the file has means its links run in a circle.
static size_t tree_written;

static void putdtree_line(RCSNode *rcs, const char *rev, FILE *fp, size_t limit)
{
    // A revision, its whole line, then the branches of the line's oldest
    // revisions first. The line is walked in a loop so that long histories
    // do not recurse deeply; only branches recurse.
    std::vector<RCSVers *> line;
    Node *guess = rcs->versions->list;
    for (const char *r = rev; r != nullptr; r = line.back()->next) {
        if (++tree_written > limit) {
            tree_buf.clear();
            if (fp == rcs_lockfile_fp)
                rcs_cleanup();
            error(1, 0, "error parsing repository file %s, file may be corrupt.", rcs->path);
        }
        Node *n = tree_node(rcs, r, guess, fp);
        guess = n->next;
        line.push_back(static_cast<RCSVers *>(n->data));
        putdelta(line.back(), fp);
    }
    for (size_t i = line.size(); i-- > 0;) {
        List *br = line[i]->branches;
        if (br == nullptr)
            continue;
        for (Node *p = br->list->next; p != br->list; p = p->next)
            putdtree_line(rcs, p->key, fp, limit);
    }
}

void RCS_putdtree(RCSNode *rcs, const char *rev, FILE *fp)
{
    size_t limit = 0;
    for (Node *p = rcs->versions->list->next; p != rcs->versions->list; p = p->next)
        ++limit;
    tree_buf.clear();
    tree_written = 0;
    putdtree_line(rcs, rev, fp, limit);
    tree_flush(fp);
}

void RCS_putdesc(RCSNode *rcs, FILE *fp)
{
    fputs("\n\n" RCSDESC "\n@", fp);
    if (rcs->desc != nullptr) {
        size_t len = strlen(rcs->desc);
        if (len > 0) {
            expand_at_signs(rcs->desc, len, fp);
            if (rcs->desc[len - 1] != '\n')
                putc('\n', fp);
        }
    }
    fputs("@\n", fp);
}

void RCS_putdeltatext(FILE *fp, Deltatext *d)
{
    fprintf(fp, "\n\n%s\nlog\n@", d->version);
    if (d->log != nullptr && d->log[0] != '\0') {
        size_t len = strlen(d->log);
        expand_at_signs(d->log, len, fp);
        if (d->log[len - 1] != '\n')
            putc('\n', fp);
    }
    putc('@', fp);
    if (d->other)
        walklist(d->other, putrcsfield, fp);
    fputs("\ntext\n@", fp);
    if (d->text != nullptr)
        expand_at_signs(d->text, d->len, fp);
    fputs("@\n", fp);
}

// ---- the rewrite ----

// Writes len bytes past the stream's buffer, in one write as a rule: the
// unchanged delta texts are most of a long history. A failure is kept for
// rcs_internal_unlockfile, which reports every write error of the file.
static void write_raw(FILE *fout, const char *p, size_t len)
{
    if (fflush(fout) != 0)
        return;                             // the stream's error flag tells
    int fd = fileno(fout);
    while (len > 0) {
        ssize_t w = write(fd, p, len);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            raw_write_errno = w < 0 ? errno : EIO;
            return;
        }
        p += w;
        len -= (size_t)w;
    }
}

static bool pending_change(const RCSVers *v)
{
    return v->outdated || (v->text && (v->text->log || v->text->text));
}

static void RCS_copydeltas(RCSNode *rcs, FILE *fin, struct rcsbuffer *rcsbufin, FILE *fout,
                           Deltatext *newdtext, const char *insertpt)
{
    int changes = 0;
    for (Node *p = rcs->versions->list->next; p != rcs->versions->list; p = p->next)
        if (pending_change(static_cast<RCSVers *>(p->data)))
            ++changes;
    bool insertbefore = newdtext && numdots(newdtext->version) == 1;

    while (changes > 0 || newdtext != nullptr) {
        Deltatext *dtext = RCS_getdeltatext(rcs, fin, rcsbufin);
        if (dtext == nullptr) {
            rcs_cleanup();
            error(1, 0, "internal error: EOF too early in RCS_copydeltas");
        }
        RCSVers *dadmin = static_cast<RCSVers *>(findnode(rcs->versions, dtext->version)->data);
        bool at_insertpt = newdtext && insertpt && strcmp(dtext->version, insertpt) == 0;
        if (at_insertpt && insertbefore) {
            RCS_putdeltatext(fout, newdtext);
            newdtext = nullptr;
        }
        if (dadmin->outdated) {
            freedeltatext(dtext);
            --changes;
            continue;
        }
        if (dadmin->text && (dadmin->text->log || dadmin->text->text)) {
            if (dadmin->text->log) {
                free(dtext->log);
                dtext->log = xstrdup(dadmin->text->log);
            }
            if (dadmin->text->text) {
                free(dtext->text);
                dtext->text = static_cast<char *>(xmalloc(dadmin->text->len + 1));
                memcpy(dtext->text, dadmin->text->text, dadmin->text->len);
                dtext->len = dadmin->text->len;
            }
            --changes;
        }
        RCS_putdeltatext(fout, dtext);
        freedeltatext(dtext);
        if (at_insertpt && !insertbefore) {
            RCS_putdeltatext(fout, newdtext);
            newdtext = nullptr;
        }
    }

    // The rest goes over unread. The last text written ended with a newline,
    // so one of the newlines that start the rest is dropped.
    char *rest;
    size_t len;
    rcsbuf_get_buffered(rcsbufin, &rest, &len);
    size_t n = len < 3 ? len : 3;
    if (len > 0 && strncmp(rest, "\n\n\n", n) == 0) {
        ++rest;
        --len;
    }
    if (len > 0)
        write_raw(fout, rest, len);
}

// Drops what the rewrite has made part of the file: outdated revisions and
// pending texts.
static void settle_versions(RCSNode *rcs)
{
    Node *head = rcs->versions->list;
    for (Node *p = head->next, *next; p != head; p = next) {
        next = p->next;
        RCSVers *v = static_cast<RCSVers *>(p->data);
        if (v->outdated) {
            delnode(p);
            continue;
        }
        if (v->text) {
            freedeltatext(v->text);
            v->text = nullptr;
        }
    }
}

// Removes the lock file if a harness survives a fatal error by unwinding.
namespace {
struct lockfile_guard {
    ~lockfile_guard()
    {
        if (rcs_lockfile != nullptr)
            rcs_cleanup();
    }
};
}

void RCS_rewrite(RCSNode *rcs, Deltatext *newdtext, char *insertpt)
{
    if (noexec)
        return;
    RCS_rewrite_flush();                    // an earlier batch may hold this file
    if (rcs->flags & RCS_HEADER_ONLY)
        RCS_reparsercsfile(rcs, nullptr, nullptr);

    char *path = xstrdup(rcs->path);
    resolve_symlink(&path);                 // replace the real file, not the link

    lockfile_guard guard;
    FILE *fout = rcs_internal_lockfile(path);
    RCS_putadmin(rcs, fout);
    RCS_putdtree(rcs, rcs->head, fout);
    RCS_putdesc(rcs, fout);

    FILE *fin;
    struct rcsbuffer rcsbufin;
    rcsbuf_cache_open(rcs, rcs->delta_pos, &fin, &rcsbufin);
    long pos = ftell(fout);
    if (pos < 0)
        lock_fatal(errno, "cannot ftell in RCS file %s", path);
    RCS_copydeltas(rcs, fin, &rcsbufin, fout, newdtext, insertpt);

    bool read_error = ferror(fin) != 0;
    rcsbuf_close(&rcsbufin);
    if (read_error)
        error(0, 0, "warning: when closing RCS file `%s'", rcs->path);
    if (fclose(fin) != 0)
        error(0, errno, "warning: closing RCS file `%s'", rcs->path);

    rcs_internal_unlockfile(fout, path);
    free(path);
    rcs->delta_pos = pos;
    settle_versions(rcs);
}

// The offset of the revision tree in the file the reader holds (the first
// revision's number), or -1 when there is none to carry over. The reader is
// left past the administrative section.
static long tree_offset(struct rcsbuffer *rb)
{
    char *key, *val;
    while (rcsbuf_getkey(rb, &key, &val)) {
        if (strcmp(key, RCSDESC) == 0)
            return -1;
        // A revision number followed by its date starts the tree, by the
        // reader's own rule; anything else before it is an administrative
        // field, which the new section carries.
        if (key[strspn(key, "0123456789.")] == '\0' && val != nullptr
            && strncmp(val, RCSDATE, strlen(RCSDATE)) == 0)
            return (long)(key - rb->base);
    }
    return -1;
}

// Writes all of both pieces to fd; false with errno on failure.
static bool write_two(int fd, const char *a, size_t alen, const char *b, size_t blen)
{
    struct iovec iov[2] = {{const_cast<char *>(a), alen}, {const_cast<char *>(b), blen}};
    int n = 2;
    struct iovec *v = iov;
    while (n > 0) {
        ssize_t w = writev(fd, v, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            if (w == 0)
                errno = EIO;
            return false;
        }
        size_t done = (size_t)w;
        while (n > 0 && done >= v->iov_len) {
            done -= v->iov_len;
            ++v;
            --n;
        }
        if (n > 0) {
            v->iov_base = static_cast<char *>(v->iov_base) + done;
            v->iov_len -= done;
        }
    }
    return true;
}

void RCS_rewrite_admin(RCSNode *rcs)
{
    if (noexec)
        return;
    if (rcs->flags & RCS_HEADER_ONLY)
        RCS_reparsercsfile(rcs, nullptr, nullptr);
    bool pending_texts = false;
    for (Node *p = rcs->versions->list->next; p != rcs->versions->list && !pending_texts;
         p = p->next)
        pending_texts = pending_change(static_cast<RCSVers *>(p->data));

    // The file replaced is the real one behind a symbolic link.
    char *path = xstrdup(rcs->path);
    struct stat sb;
    mode_t mode = 0444;
    int lr = lstat(path, &sb);
    if (lr == 0 && S_ISLNK(sb.st_mode)) {
        resolve_symlink(&path);
        mode = rcsfile_mode(path);
    } else if (lr == 0) {
        mode = sb.st_mode & 07777;
    } else if (errno != ENOENT) {
        error(1, errno, "cannot stat %s", path);
    }
    if (is_pending(path))
        RCS_rewrite_flush();

    FILE *fin;
    struct rcsbuffer rcsbufin;
    long tree = -1;
    if (!pending_texts) {
        rcsbuf_cache_open(rcs, 0, &fin, &rcsbufin);
        tree = tree_offset(&rcsbufin);
        rcsbuf_cache(rcs, &rcsbufin);       // back into the cache, moved below
    }
    if (tree < 0 || tree > rcs->delta_pos) {
        free(path);
        RCS_rewrite(rcs, nullptr, nullptr);
        return;
    }

    // The new administrative section, with the newline the tree's first
    // line begins with.
    char *admin = nullptr;
    size_t alen = 0;
    FILE *mem = open_memstream(&admin, &alen);
    if (mem == nullptr)
        error(1, errno, "cannot rewrite %s", path);
    RCS_putadmin(rcs, mem);
    putc('\n', mem);
    if (fclose(mem) != 0)
        error(1, errno, "cannot rewrite %s", path);

    lockfile_guard guard;
    int fd = create_lockfile(path, mode);
    // Moving back restores the bytes the scan terminated in place.
    rcsbuf_cache_open(rcs, tree, &fin, &rcsbufin);
    char *rest;
    size_t len;
    rcsbuf_get_buffered(&rcsbufin, &rest, &len);
    bool written = write_two(fd, admin, alen, rest, len);
    int save_errno = errno;
    free(admin);
    bool read_error = ferror(fin) != 0;
    rcsbuf_close(&rcsbufin);
    if (read_error)
        error(0, 0, "warning: when closing RCS file `%s'", rcs->path);
    if (fclose(fin) != 0)
        error(0, errno, "warning: closing RCS file `%s'", rcs->path);
    if (!written) {
        close(fd);
        lock_fatal(save_errno, "error writing to lock file %s", rcs_lockfile);
    }

    if (defer_renames) {
        hold_lockfile(fd, path);
        if (npending == PENDING_MAX)
            RCS_rewrite_flush();
    } else {
        if (fsync(fd) < 0) {
            int e = errno;
            close(fd);
            lock_fatal(e, "error writing to lock file %s", rcs_lockfile);
        }
        if (close(fd) < 0)
            lock_fatal(errno, "error closing lock file %s", rcs_lockfile);
        if (rcs_rewrite_test_hook)
            rcs_rewrite_test_hook("written");
        rename_lockfile(path);
    }
    free(path);
    rcs->delta_pos = (long)alen + (rcs->delta_pos - tree);
}
