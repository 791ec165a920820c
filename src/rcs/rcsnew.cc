// New revision files, written in one pass from a work file.
//
// Invariants:
//  1. The revision file itself is never written. Its content goes to the
//     lock file ",name," beside it, created exclusively (so no other writer
//     of that file can be at work) and renamed into place only after its
//     data reached the disk: a crash leaves the revision file absent or
//     complete, never empty or cut short.
//  2. From the moment a lock file exists until it is renamed or removed,
//     its name (built in advance) is in `pending_names`, where the signal
//     chain and the exit-time clean-up find it. Creating, renaming and
//     forgetting a lock file happen inside critical sections, so a signal
//     never removes a lock file that is not (or no longer) ours.
//  3. Every failure this module detects removes the lock file it concerns.
//  4. A batch keeps at most kBatchMax files, and their descriptors, open;
//     syncing them together costs about what one sync costs alone.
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
    char *lockname;                     // the lock file (also in pending_names)
    char *rcsname;                      // where it goes
    int fd;                             // open until the flush
    FILE *logfp;                        // error copies, or null
};
}

static constexpr int kBatchMax = 128;
static char *pending_names[kBatchMax];  // for the signal handler; null: not ours any more
static volatile sig_atomic_t pending_count;
static pending_file pending[kBatchMax];
static int in_batch;

static void pending_cleanup_sig(int)
{
    for (int i = 0; i < pending_count; i++) {
        if (pending_names[i] != nullptr) {
            (void)unlink(pending_names[i]);
            pending_names[i] = nullptr;
        }
    }
}

// Forgets entry i; its lock file is removed first unless it was renamed.
static void pending_drop(int i, bool remove)
{
    SIG_beginCrSect();
    if (remove && pending_names[i] != nullptr && unlink(pending_names[i]) < 0 && errno != ENOENT)
        error(0, errno, "cannot remove %s", pending_names[i]);
    pending_names[i] = nullptr;
    SIG_endCrSect();
    if (pending[i].fd >= 0)
        close(pending[i].fd);
    free(pending[i].lockname);
    free(pending[i].rcsname);
    pending[i] = pending_file{nullptr, nullptr, -1, nullptr};
}

static void pending_reset(void)
{
    SIG_beginCrSect();
    pending_count = 0;
    SIG_endCrSect();
}

// Gives up the newest entry, removing its lock file.
static void pending_abandon(int slot)
{
    pending_drop(slot, true);
    SIG_beginCrSect();
    if (slot == pending_count - 1)
        pending_count = slot;
    SIG_endCrSect();
}

// At exit (a fatal error included): nothing pending survives.
static void pending_cleanup(void)
{
    for (int i = 0; i < pending_count; i++)
        if (pending[i].lockname != nullptr)
            pending_drop(i, true);
    pending_reset();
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

static std::string dir_of(const char *path)
{
    const char *base = last_component(path);
    return base > path ? std::string(path, (size_t)(base - path)) : std::string(".");
}

static void sync_dir(const std::string &dir)
{
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    (void)fsync(fd);                    // some file systems refuse; the data is safe anyway
    close(fd);
}

int add_rcs_file_flush(void)
{
    int failures = 0;
    int n = pending_count;
    // Everything first goes to the disk, then every name: renaming before
    // the data is there could leave an empty revision file after a crash.
    for (int i = 0; i < n; i++) {
        if (fsync(pending[i].fd) < 0 || close(pending[i].fd) < 0) {
            pending[i].fd = -1;
            report(pending[i].logfp, errno, "ERROR: cannot write file %s", pending[i].rcsname);
            pending_drop(i, true);
            ++failures;
            continue;
        }
        pending[i].fd = -1;
    }
    std::vector<std::string> dirs;
    for (int i = 0; i < n; i++) {
        if (pending[i].lockname == nullptr)
            continue;
        if (trace)
            fprintf(stderr, "%s-> rename(%s,%s)\n", server_active ? "S" : " ",
                    pending[i].lockname, pending[i].rcsname);
        SIG_beginCrSect();
        int rc = -1, e = ENOENT;
        if (pending_names[i] != nullptr) {
            rc = rename(pending[i].lockname, pending[i].rcsname);
            e = errno;
            if (rc == 0)
                pending_names[i] = nullptr;
        }
        SIG_endCrSect();
        if (rc < 0) {
            error(0, e, "cannot rename file %s to %s", pending[i].lockname, pending[i].rcsname);
            if (pending[i].logfp != nullptr)
                fperrmsg(pending[i].logfp, 0, e, "ERROR: cannot write file %s",
                         pending[i].rcsname);
            pending_drop(i, true);
            ++failures;
            continue;
        }
        std::string dir = dir_of(pending[i].rcsname);
        if (dirs.empty() || dirs.back() != dir)
            dirs.push_back(dir);
        pending_drop(i, false);
    }
    pending_reset();
    for (size_t i = 0; i < dirs.size(); i++) {
        bool seen = false;
        for (size_t j = 0; j < i && !seen; j++)
            seen = dirs[j] == dirs[i];
        if (!seen)
            sync_dir(dirs[i]);
    }
    return failures;
}

void add_rcs_file_batch_begin(void)
{
    in_batch = 1;
}

int add_rcs_file_batch_end(void)
{
    int failures = add_rcs_file_flush();
    in_batch = 0;
    return failures;
}

// Creates the lock file for `rcs` and makes it pending: its index, or -1
// after a message.
static int pending_open(const char *rcs, FILE *logfp)
{
    register_cleanup();
    char *lockname = rcs_lockfilename(rcs);
    SIG_beginCrSect();
    int fd = open(lockname, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
    int e = errno;
    int i = pending_count;
    if (fd >= 0) {
        pending_names[i] = lockname;
        pending[i] = pending_file{lockname, xstrdup(rcs), fd, logfp};
        pending_count = i + 1;
    }
    SIG_endCrSect();
    if (fd < 0) {
        error(0, e, "could not open lock file `%s'", lockname);
        if (logfp != nullptr)
            fperrmsg(logfp, 0, e, "ERROR: cannot write file %s", rcs);
        free(lockname);
        return -1;
    }
    return i;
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
// (the exit-time clean-up removes the lock file).
static void put_source(out_file &out, int src, const char *user)
{
    static char buf[64 * 1024];
    for (;;) {
        ssize_t got = read(src, buf, sizeof buf);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            error(1, errno, "cannot read file %s for copying", user);
        if (got == 0)
            return;
        out.put_at(buf, (size_t)got);
    }
}

static void put_message(out_file &out, const char *message)
{
    if (message != nullptr)
        out.put_at(message, strlen(message));
}

int add_rcs_file(const char *message, const char *rcs, const char *user,
                 const char *add_vhead, const char *key_opt, const char *add_vbranch,
                 const char *vtag, int targc, char **targv, const char *desctext,
                 size_t desclen, FILE *add_logfp)
{
    if (noexec)
        return 0;
    char *wrapped = nullptr;
    if (key_opt == nullptr && add_rcs_file_wrap_hook != nullptr)
        key_opt = wrapped = add_rcs_file_wrap_hook(user, 0);

    struct stat sb;
    if (lstat(user, &sb) < 0)
        error(1, errno, "cannot lstat %s", user);
    // A preserved special file is described, not read.
    bool special = preserve_perms && !S_ISREG(sb.st_mode);
    int src = -1;
    if (!special) {
        // Not blocking: a FIFO must not hang the command, nor a device feed
        // it without end; only a regular file (or a link to one) is read.
        src = open(user, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        struct stat fsb;
        if (src >= 0) {
            int e = fstat(src, &fsb) < 0 ? errno : S_ISREG(fsb.st_mode) ? 0 : EINVAL;
            if (e != 0) {
                close(src);
                src = -1;
                errno = e;
            }
        }
        if (src < 0) {
            report(add_logfp, errno, "ERROR: cannot read file %s", user);
            free(wrapped);
            return 1;
        }
        sb = fsb;
    }

    if (in_batch && pending_count == kBatchMax && add_rcs_file_flush() != 0) {
        // The failures are reported; this file is unaffected.
    }
    int slot = pending_open(rcs, add_logfp);
    if (slot < 0) {
        if (src >= 0)
            close(src);
        free(wrapped);
        return 1;
    }
    struct stat rsb;
    if (lstat(rcs, &rsb) == 0) {
        // Holding the lock file, this check cannot race another writer.
        report(add_logfp, EEXIST, "ERROR: cannot write file %s", rcs);
        pending_abandon(slot);
        if (src >= 0)
            close(src);
        free(wrapped);
        return 1;
    }

    static out_file out;
    out.fd = pending[slot].fd;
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
            put_source(out, src, user);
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
    free(wrapped);

    if (out.err != 0) {
        int e = out.err;
        report(add_logfp, e, "ERROR: cannot write file %s", rcs);
        pending_abandon(slot);
        if (e == ENOSPC) {
            if (add_logfp != nullptr)
                fperrmsg(add_logfp, 0, 0, "ERROR: out of space - aborting");
            (void)add_rcs_file_flush();     // what is complete still goes in
            error(1, 0, "ERROR: out of space - aborting");
        }
        return 1;
    }

    // The owner's bits for everyone, less the umask, never writable.
    mode_t m = sb.st_mode & 0777;
    mode_t mode = (m | (m & 0700) >> 3 | (m & 0700) >> 6) & ~(mode_t)trkumask & ~(mode_t)0222;
    int result = 0;
    if (fchmod(pending[slot].fd, mode) < 0) {
        report(add_logfp, errno, "WARNING: cannot change mode of file %s", rcs);
        result = 1;
    }
#ifdef SYNC_FILE_RANGE_WRITE
    // The disk starts on it now; the flush then mostly waits for what is done.
    if (in_batch)
        (void)sync_file_range(pending[slot].fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
    if (!in_batch && add_rcs_file_flush() != 0)
        result = 1;
    return result;
}
