// New revision files, written in one pass from a work file.
//
// Invariants:
//  1. The revision file itself is never written. Its content goes to the
//     lock file ",name," beside it, created exclusively (so no other writer
//     of that file can be at work) and renamed into place only after its
//     data reached the disk: a crash leaves the revision file absent or
//     complete, never empty or cut short. The rename refuses to replace a
//     revision file that is there.
//  2. From the moment a lock file exists until it is renamed or removed,
//     its name (built in advance) is in `pending_names`, where the signal
//     chain and the exit-time clean-up find it. Creating, renaming and
//     forgetting a lock file happen inside critical sections, so a signal
//     never removes a lock file that is not (or no longer) ours.
//  3. Every failure this module detects removes the lock file it concerns.
//  4. In a batch, finished files wait closed in their lock files; one sync
//     of the file system then takes all their data to the disk (about what
//     one file's sync costs alone), they are renamed (after the caller's
//     hook has locked all their directories), and a second sync takes the
//     new names to the disk.
#include "rcsnew.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rcs.h"
#include "sighandle.h"
#include "trk.h"

int use_file_modtime = 0;
char *(*add_rcs_file_wrap_hook)(const char *name, int asflag) = nullptr;

// ---- comment leaders ----

namespace {
struct comment_leader {
    const char *suffix;
    const char *leader;
};
}

static const comment_leader comtable[] = {
    {"a", "-- "},   {"ada", "-- "},  {"adb", "-- "},   {"ads", "-- "},   {"asm", ";; "},
    {"bas", "' "},  {"bat", ":: "},  {"body", "-- "},  {"c", " * "},     {"c++", "// "},
    {"cc", "// "},  {"cpp", "// "},  {"cxx", "// "},   {"m", "// "},     {"cl", ";;; "},
    {"cmd", ":: "}, {"cmf", "c "},   {"cs", " * "},    {"csh", "# "},    {"dlg", " * "},
    {"e", "# "},    {"epsf", "% "},  {"epsi", "% "},   {"el", "; "},     {"f", "c "},
    {"for", "c "},  {"frm", "' "},   {"h", " * "},     {"hh", "// "},    {"hpp", "// "},
    {"hxx", "// "}, {"in", "# "},    {"l", " * "},     {"mac", ";; "},   {"mak", "# "},
    {"me", ".\\\" "}, {"ml", "; "},  {"mm", ".\\\" "}, {"ms", ".\\\" "}, {"man", ".\\\" "},
    {"1", ".\\\" "}, {"2", ".\\\" "}, {"3", ".\\\" "}, {"4", ".\\\" "},  {"5", ".\\\" "},
    {"6", ".\\\" "}, {"7", ".\\\" "}, {"8", ".\\\" "}, {"9", ".\\\" "},  {"p", " * "},
    {"pas", " * "}, {"pl", "# "},    {"ps", "% "},     {"psw", "% "},    {"pswm", "% "},
    {"r", "# "},    {"rc", " * "},   {"red", "% "},    {"sh", "# "},     {"sl", "% "},
    {"spec", "-- "}, {"tex", "% "},  {"y", " * "},     {"ye", " * "},    {"yr", " * "},
    {"", "# "},
};

const char *get_comment(const char *user)
{
    const char *base = last_component(user);
    const char *dot = strrchr(base, '.');
    std::string suffix = dot ? dot + 1 : "";
    for (char &c : suffix)
        c = (char)tolower((unsigned char)c);
    for (const comment_leader &e : comtable)
        if (suffix == e.suffix)
            return e.leader;
    return "# ";
}

// ---- pending lock files ----

namespace {
struct pending_file {
    std::string rcsname;                // where it goes
    size_t dirlen;                      // length of its directory part (with the slash), or 0
    FILE *logfp;                        // error copies, or null
};
}

// The lock files this process has made and not yet renamed or removed, for
// the signal handler: `pending_names[i]` belongs to `pending[i]`; a null
// slot is no longer ours. Both grow inside critical sections only.
static char **pending_names;
static volatile sig_atomic_t pending_count;
static size_t pending_cap;
static std::vector<pending_file> &pending = *new std::vector<pending_file>;
static bool in_batch;
static void (*batch_lock)(int ndirs, const char *const *dirs);
static mode_t batch_umask;

static void pending_cleanup_sig(int)
{
    for (sig_atomic_t i = 0; i < pending_count; i++) {
        if (pending_names[i] != nullptr) {
            (void)unlink(pending_names[i]);
            pending_names[i] = nullptr;
        }
    }
}

// Gives up entry i: its lock file is removed unless it was renamed.
static void pending_forget(size_t i, bool remove)
{
    SIG_beginCrSect();
    char *name = pending_names[i];
    if (remove && name != nullptr && unlink(name) < 0 && errno != ENOENT)
        error(0, errno, "cannot remove %s", name);
    pending_names[i] = nullptr;
    SIG_endCrSect();
    free(name);
}

static void pending_clear(void)
{
    for (size_t i = 0; i < pending.size(); i++)
        if (pending_names[i] != nullptr)
            pending_forget(i, true);
    SIG_beginCrSect();
    pending_count = 0;
    SIG_endCrSect();
    pending.clear();
}

// Removes the newest entry (a file that failed while being written).
static void pending_abandon(void)
{
    size_t i = pending.size() - 1;
    pending_forget(i, true);
    SIG_beginCrSect();
    pending_count = (sig_atomic_t)i;
    SIG_endCrSect();
    pending.pop_back();
}

// At exit (a fatal error included): nothing pending survives.
static void pending_cleanup(void)
{
    pending_clear();
}

static void register_cleanup(void)
{
    static bool registered = false;
    if (registered)
        return;
    registered = true;
    static const int sigs[] = {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM};
    for (int sig : sigs)
        SIG_register(sig, pending_cleanup_sig);
    atexit(pending_cleanup);
}

// A message for the caller's report as well as the error channel.
static void report(FILE *logfp, int errnum, const char *fmt, const char *arg)
{
    if (logfp != nullptr)
        fperrmsg(logfp, 0, errnum, fmt, arg);
    error(0, errnum, fmt, arg);
}

// The directory of a pending file, without the final slash.
static std::string dir_part(const pending_file &p)
{
    if (p.dirlen == 0)
        return ".";
    return p.dirlen == 1 ? std::string("/") : p.rcsname.substr(0, p.dirlen - 1);
}

// Creates the lock file for `rcs` with `mode` and makes it pending: the
// descriptor, or -1 after a message.
static int pending_open(const char *rcs, mode_t mode, FILE *logfp)
{
    register_cleanup();
    char *lockname = rcs_lockfilename(rcs);
    SIG_beginCrSect();
    if ((size_t)pending_count == pending_cap) {
        pending_cap = pending_cap ? 2 * pending_cap : 256;
        pending_names = static_cast<char **>(xrealloc(pending_names, pending_cap * sizeof(char *)));
    }
    int fd = open(lockname, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    int e = errno;
    if (fd >= 0) {
        pending_names[pending_count] = lockname;
        pending_count = pending_count + 1;
    }
    SIG_endCrSect();
    if (fd < 0) {
        error(0, e, "could not open lock file `%s'", lockname);
        if (logfp != nullptr)
            fperrmsg(logfp, 0, e, "ERROR: cannot write file %s", rcs);
        free(lockname);
        return -1;
    }
    const char *base = last_component(rcs);
    pending.push_back(pending_file{rcs, (size_t)(base - rcs), logfp});
    return fd;
}

// Fails entry i after a write error found by a sync.
static void pending_failed(size_t i, int errnum)
{
    report(pending[i].logfp, errnum, "ERROR: cannot write file %s", pending[i].rcsname.c_str());
    pending_forget(i, true);
}

// The file systems the pending files live on, one directory of each.
static std::vector<std::string> pending_filesystems(void)
{
    std::vector<std::string> dirs;
    std::vector<dev_t> devs;
    std::string last;
    for (const pending_file &p : pending) {
        std::string dir = dir_part(p);
        if (dir == last)
            continue;
        last = dir;
        struct stat sb;
        if (stat(dir.c_str(), &sb) < 0)
            continue;
        bool seen = false;
        for (dev_t d : devs)
            seen = seen || d == sb.st_dev;
        if (!seen) {
            devs.push_back(sb.st_dev);
            dirs.push_back(dir);
        }
    }
    return dirs;
}

// One sync for everything written to the file systems of `dirs`; false
// when it is not available or reported an error.
static bool sync_filesystems(const std::vector<std::string> &dirs)
{
#ifdef __linux__
    bool ok = true;
    for (const std::string &dir : dirs) {
        int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 || syncfs(fd) < 0)
            ok = false;
        if (fd >= 0)
            close(fd);
    }
    return ok;
#else
    (void)dirs;
    return false;
#endif
}

static int sync_path(const std::string &path, int flags)
{
    int fd = open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int r = fsync(fd);
    int e = errno;
    close(fd);
    errno = e;
    return r;
}

// Renames the finished lock file `from` to `to` unless `to` exists (then
// EEXIST): a new revision file never replaces one that is there.
static int rename_new(const char *from, const char *to)
{
#ifdef RENAME_NOREPLACE
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
#endif
    // Where the file system cannot refuse for us, a link does.
    if (link(from, to) == 0) {
        (void)unlink(from);
        return 0;
    }
    if (errno == EEXIST)
        return -1;
    struct stat sb;
    if (lstat(to, &sb) == 0) {
        errno = EEXIST;
        return -1;
    }
    return rename(from, to);
}

int add_rcs_file_flush(void)
{
    if (pending.empty())
        return 0;
    int failures = 0;
    // All the data reaches the disk before any name does: renaming first
    // could leave an empty revision file after a crash. One sync of the
    // file system costs about what one file's sync does; where it is not
    // available, or reports an error, each file is synced to find out which.
    std::vector<std::string> filesystems = pending_filesystems();
    if (!sync_filesystems(filesystems)) {
        for (size_t i = 0; i < pending.size(); i++) {
            if (pending_names[i] != nullptr && sync_path(pending_names[i], O_RDONLY) < 0) {
                pending_failed(i, errno);
                ++failures;
            }
        }
    }

    std::vector<std::string> dirs;
    for (size_t i = 0; i < pending.size(); i++) {
        if (pending_names[i] == nullptr)
            continue;
        std::string dir = dir_part(pending[i]);
        if (dirs.empty() || dirs.back() != dir)
            dirs.push_back(dir);
    }
    if (batch_lock != nullptr && !dirs.empty()) {
        std::vector<const char *> names;
        for (const std::string &d : dirs)
            names.push_back(d.c_str());
        batch_lock((int)names.size(), names.data());
    }
    for (size_t i = 0; i < pending.size(); i++) {
        if (pending_names[i] == nullptr)
            continue;
        const char *rcsname = pending[i].rcsname.c_str();
        if (trace)
            fprintf(stderr, "%s-> rename(%s,%s)\n", server_active ? "S" : " ", pending_names[i],
                    rcsname);
        // Renamed and forgotten in one step: once the name is gone the lock
        // file may be another writer's.
        SIG_beginCrSect();
        char *lockname = pending_names[i];
        int rc = rename_new(lockname, rcsname);
        int e = errno;
        if (rc == 0)
            pending_names[i] = nullptr;
        SIG_endCrSect();
        if (rc == 0) {
            free(lockname);
            continue;
        }
        report(pending[i].logfp, e, "ERROR: cannot write file %s", rcsname);
        ++failures;
        pending_forget(i, true);
    }
    SIG_beginCrSect();
    pending_count = 0;
    SIG_endCrSect();
    pending.clear();

    // And the names: the new entries of every directory.
    if (!sync_filesystems(filesystems))
        for (const std::string &dir : dirs)
            (void)sync_path(dir, O_RDONLY | O_DIRECTORY);
    return failures;
}

size_t add_rcs_file_pending(void)
{
    return pending.size();
}

void add_rcs_file_batch_begin(void (*lock)(int ndirs, const char *const *dirs))
{
    in_batch = true;
    batch_lock = lock;
    batch_umask = umask(0);
    umask(batch_umask);
}

int add_rcs_file_batch_end(void)
{
    int failures = add_rcs_file_flush();
    in_batch = false;
    batch_lock = nullptr;
    return failures;
}

// Puts the one pending file in place at once (outside a batch): its data
// and then its name reach the disk.
static int put_in_place(int fd)
{
    size_t i = pending.size() - 1;
    const pending_file &p = pending[i];
    int r = fsync(fd);
    int e = errno;
    if (close(fd) < 0 && r == 0) {
        r = -1;
        e = errno;
    }
    if (r < 0) {
        report(p.logfp, e, "ERROR: cannot write file %s", p.rcsname.c_str());
        pending_abandon();
        return 1;
    }
    if (trace)
        fprintf(stderr, "%s-> rename(%s,%s)\n", server_active ? "S" : " ", pending_names[i],
                p.rcsname.c_str());
    SIG_beginCrSect();
    int rc = rename_new(pending_names[i], p.rcsname.c_str());
    e = errno;
    SIG_endCrSect();
    if (rc < 0) {
        report(p.logfp, e, "ERROR: cannot write file %s", p.rcsname.c_str());
        pending_abandon();
        return 1;
    }
    (void)sync_path(dir_part(p), O_RDONLY | O_DIRECTORY);
    pending_forget(i, false);
    SIG_beginCrSect();
    pending_count = (sig_atomic_t)i;
    SIG_endCrSect();
    pending.pop_back();
    return 0;
}

// ---- the writer ----

namespace {
// Output to the lock file through one buffer; the first failure is kept.
struct out_file {
    int fd;
    int err = 0;
    size_t used = 0;
    char buf[64 * 1024];

    void drain()
    {
        const char *p = buf;
        while (used > 0 && err == 0) {
            ssize_t w = write(fd, p, used);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                err = w < 0 ? errno : EIO;
                break;
            }
            p += w;
            used -= (size_t)w;
        }
        used = 0;
    }
    void put(const char *s, size_t n)
    {
        while (n > 0) {
            if (used == sizeof buf)
                drain();
            size_t k = n < sizeof buf - used ? n : sizeof buf - used;
            memcpy(buf + used, s, k);
            used += k;
            s += k;
            n -= k;
        }
    }
    void put(const char *s) { put(s, strlen(s)); }
    void put(const std::string &s) { put(s.data(), s.size()); }
    // The text with every "@" doubled.
    void put_at(const char *s, size_t n)
    {
        const char *end = s + n;
        while (s < end) {
            const char *at = static_cast<const char *>(memchr(s, '@', (size_t)(end - s)));
            size_t k = at ? (size_t)(at - s) + 1 : (size_t)(end - s);
            put(s, k);
            if (at)
                put("@", 1);
            s += k;
        }
    }
};
}

// The fields of a preserved file's kind and attributes; false for a kind
// that cannot be recorded (after the message `unknown`).
static void put_perms(out_file &out, const struct stat &sb, const char *user, const char *unknown)
{
    char buf[128];
    if (S_ISLNK(sb.st_mode)) {
        char *target = xreadlink(user);
        out.put("symlink\t@");
        out.put_at(target, strlen(target));
        out.put("@;\n");
        free(target);
        return;
    }
    snprintf(buf, sizeof buf, "owner\t%u;\ngroup\t%u;\npermissions\t%o;\n", (unsigned)sb.st_uid,
             (unsigned)sb.st_gid, (unsigned)(sb.st_mode & 07777));
    out.put(buf);
    if (S_ISCHR(sb.st_mode) || S_ISBLK(sb.st_mode)) {
        snprintf(buf, sizeof buf, "special\t%s %lu;\n", S_ISCHR(sb.st_mode) ? "character" : "block",
                 (unsigned long)sb.st_rdev);
        out.put(buf);
    } else if (!S_ISREG(sb.st_mode)) {
        error(0, 0, unknown, user);
    }
}

// Copies the source's bytes, "@" doubled; a read error ends the program
// (the exit-time clean-up removes the lock file). `size` is what fstat
// said: a short read that reaches it is the end, with no read to confirm.
static void put_source(out_file &out, int src, const char *user, off_t size)
{
    static char buf[256 * 1024];
    off_t total = 0;
    for (;;) {
        ssize_t got = read(src, buf, sizeof buf);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            error(1, errno, "cannot read file %s for copying", user);
        if (got == 0)
            return;
        out.put_at(buf, (size_t)got);
        total += got;
        if ((size_t)got < sizeof buf && total >= size)
            return;
    }
}

static void put_message(out_file &out, const char *message)
{
    if (message != nullptr)
        out.put_at(message, strlen(message));
}

// Opens the work file for reading and fills *sb: the descriptor, or -1
// (and *sb from lstat) for a special file that is preserved, or -2 after a
// message. Only a regular file (or a link to one) is read: not blocking, a
// FIFO cannot hang the command, nor a device feed it without end.
static int open_source(const char *user, struct stat *sb, FILE *logfp)
{
    if (preserve_perms) {
        if (lstat(user, sb) < 0)
            error(1, errno, "cannot lstat %s", user);
        if (!S_ISREG(sb->st_mode))
            return -1;
    }
    int src = open(user, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int e = errno;
    if (src < 0) {
        struct stat lsb;
        if (lstat(user, &lsb) < 0)
            error(1, errno, "cannot lstat %s", user);
    } else if (fstat(src, sb) < 0 || !S_ISREG(sb->st_mode)) {
        e = S_ISREG(sb->st_mode) ? errno : EINVAL;
        close(src);
        src = -1;
    }
    if (src < 0) {
        report(logfp, e, "ERROR: cannot read file %s", user);
        return -2;
    }
    return src;
}

int add_rcs_file(const char *message, const char *rcs, const char *user,
                 const char *add_vhead, const char *key_opt, const char *add_vbranch,
                 const char *vtag, int targc, char **targv, const char *desctext,
                 size_t desclen, FILE *add_logfp)
{
    if (noexec)
        return 0;
    struct stat sb;
    int src = open_source(user, &sb, add_logfp);
    if (src == -2)
        return 1;

    // The owner's bits for everyone, less the umask, never writable; given
    // at creation where the process's umask allows it.
    mode_t m = sb.st_mode & 0777;
    mode_t mode = (m | (m & 0700) >> 3 | (m & 0700) >> 6) & ~(mode_t)trkumask & ~(mode_t)0222;
    mode_t cur_umask = batch_umask;
    if (!in_batch) {
        cur_umask = umask(0);
        umask(cur_umask);
    }
    bool mode_given = (mode & ~cur_umask) == mode;

    int fd = pending_open(rcs, mode_given ? mode : 0444, add_logfp);
    if (fd < 0) {
        if (src >= 0)
            close(src);
        return 1;
    }
    char *wrapped = nullptr;
    if (key_opt == nullptr && add_rcs_file_wrap_hook != nullptr)
        key_opt = wrapped = add_rcs_file_wrap_hook(user, 0);

    static out_file out;
    out.fd = fd;
    out.err = 0;
    out.used = 0;
    out.put("head     ");
    if (add_vhead)
        out.put(add_vhead);
    out.put(";\n");
    if (add_vbranch) {
        out.put("branch   ");
        out.put(add_vbranch);
        out.put(";\n");
    }
    out.put("access   ;\nsymbols  ");
    if (add_vbranch) {
        for (int i = targc - 1; i >= 0; i--) {
            out.put(targv[i]);
            out.put(":");
            out.put(add_vbranch);
            out.put(".1 ");
        }
        out.put(vtag ? vtag : "");
        out.put(":");
        out.put(add_vbranch);
    }
    out.put(";\nlocks    ; strict;\ncomment  @");
    out.put(get_comment(user));
    out.put("@;\n");
    if (key_opt) {
        out.put("expand   @");
        out.put(key_opt);
        out.put("@;\n");
    }
    out.put("\n");
    free(wrapped);

    if (add_vhead) {
        char *date = date_from_time_t(use_file_modtime ? sb.st_mtime : time(nullptr));
        std::string dateline =
            std::string("date     ") + date + ";  author " + getcaller() + ";  state Exp;\n";
        free(date);
        out.put("\n");
        out.put(add_vhead);
        out.put("\n");
        out.put(dateline);
        out.put("branches");
        if (add_vbranch) {
            out.put(" ");
            out.put(add_vbranch);
            out.put(".1");
        }
        out.put(";\nnext     ;\n");
        if (preserve_perms)
            put_perms(out, sb, user, "can't import %s: unknown kind of special file");
        if (add_vbranch) {
            out.put("\n");
            out.put(add_vbranch);
            out.put(".1\n");
            out.put(dateline);
            out.put("branches ;\nnext     ;\n");
            if (preserve_perms)
                put_perms(out, sb, user, "cannot import %s: special file of unknown type");
            out.put("\n");
        }
    }

    out.put("\ndesc\n@");
    if (desctext != nullptr)
        out.put_at(desctext, desclen);
    out.put("@\n\n\n");

    if (add_vhead) {
        out.put("\n");
        out.put(add_vhead);
        out.put("\nlog\n@");
        if (add_vbranch)
            out.put("Initial revision\n");
        else
            put_message(out, message);
        out.put("@\ntext\n@");
        if (src >= 0)
            put_source(out, src, user, sb.st_size);
        out.put("@\n\n");
        if (add_vbranch) {
            out.put("\n");
            out.put(add_vbranch);
            out.put(".1\nlog\n@");
            put_message(out, message);
            out.put("@\ntext\n@@\n");
        }
    }
    out.drain();
    if (src >= 0 && close(src) < 0)
        error(0, errno, "cannot close %s", user);

    int result = 0;
    if (out.err == 0 && !mode_given && fchmod(fd, mode) < 0) {
        report(add_logfp, errno, "WARNING: cannot change mode of file %s", rcs);
        result = 1;
    }
    if (out.err == 0 && in_batch && close(fd) < 0)
        out.err = errno;
    if (out.err != 0) {
        int e = out.err;
        if (!in_batch)
            close(fd);
        report(add_logfp, e, "ERROR: cannot write file %s", rcs);
        pending_abandon();
        if (e == ENOSPC) {
            if (add_logfp != nullptr)
                fperrmsg(add_logfp, 0, 0, "ERROR: out of space - aborting");
            (void)add_rcs_file_flush();     // what is complete still goes in
            error(1, 0, "ERROR: out of space - aborting");
        }
        return 1;
    }
    if (!in_batch && put_in_place(fd) != 0)
        result = 1;
    return result;
}
