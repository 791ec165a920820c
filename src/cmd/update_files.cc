// The per-file actions of update: check out, patch, merge, join, drop.
//
// A working file is replaced only by rename: a new text is written beside
// it (TRK/,,<file>) and moved over it once complete, so an interrupted or
// failed checkout leaves the old file as it was. A missing file may instead
// get a copy that helper threads prepared unnamed (checkout_ahead.h). A merge writes the file in
// place, after a copy has been kept in .#<file>.<rev>; while the merge runs,
// a signal puts that copy back, so an interrupted merge loses nothing.
#include "update.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "buffer.h"
#include "checkout_ahead.h"
#include "client.h"
#include "server_hooks.h"
#include "sighandle.h"
#include "entries.h"
#include "fileattr.h"
#include "history.h"
#include "ignore.h"
#include "rcs.h"
#include "trk.h"
#include "vers_ts.h"
#include "watch.h"

// ---- What a signal must undo ----

// Absolute names, built before the step they protect: the handler may only
// call unlink and rename on them.
static char pending_temp[PATH_MAX];         // a half-written new text
static volatile sig_atomic_t temp_armed;    // pending_temp is complete and in force
static char pending_backup[PATH_MAX];       // the copy to put back ...
static char pending_work[PATH_MAX];         // ... over this file

static void update_files_sig(int)
{
    if (temp_armed && pending_temp[0] != '\0')
        unlink(pending_temp);
    if (pending_backup[0] != '\0')
        rename(pending_backup, pending_work);
}

static void register_sig_once()
{
    static bool done;
    if (done)
        return;
    done = true;
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM})
        SIG_register(sig, update_files_sig);
}

// Fills dst with the absolute form of name (relative to the current
// directory), since the walk changes directories; false when it does not fit.
static bool absolute_name(char *dst, const char *name)
{
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr)
        return false;
    int n = snprintf(dst, PATH_MAX, "%s/%s", cwd, name);
    if (n < 0 || n >= PATH_MAX) {
        dst[0] = '\0';
        return false;
    }
    return true;
}

// Done once per checked-out file, so without blocking signals: the name is
// written while the handler ignores it and armed only once it is whole.
static void protect_temp(const char *name)
{
    register_sig_once();
    temp_armed = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    absolute_name(pending_temp, name);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    temp_armed = 1;
}

static void protect_merge(const char *backup, const char *work)
{
    register_sig_once();
    char b[PATH_MAX], w[PATH_MAX];
    if (!absolute_name(b, backup) || !absolute_name(w, work))
        return;
    SIG_beginCrSect();
    memcpy(pending_backup, b, sizeof b);
    memcpy(pending_work, w, sizeof w);
    SIG_endCrSect();
}

static void unprotect()
{
    temp_armed = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    pending_temp[0] = '\0';
    if (pending_backup[0] == '\0' && pending_work[0] == '\0')
        return;
    SIG_beginCrSect();
    pending_backup[0] = pending_work[0] = '\0';
    SIG_endCrSect();
}

// ---- Small helpers ----

static bool existence_error(int e)
{
    return e == ENOENT || e == ENOTDIR;
}

static void remove_quietly(const char *name, const char *message)
{
    if (unlink_file(name) < 0 && !existence_error(errno))
        error(0, errno, message, name);
}

static std::string admin_temp(const char *file, const char *suffix = "")
{
    return std::string(TRKADM) + "/,," + file + suffix;
}

static bool is_dead(Vers_TS *vers, const char *rev)
{
    return rev == nullptr || vers->srcfile == nullptr || RCS_isdead(vers->srcfile, rev);
}

static bool is_update_command()
{
    return command_name != nullptr && strcmp(command_name, "update") == 0;
}

// Checked-out files are writable unless the user asked for read-only ones
// or the file is watched (edit makes it writable then).
static bool should_be_writable(const char *file)
{
    if (!trkwrite)
        return false;
    char *watched = fileattr_get(file, "_watched");
    if (watched != nullptr)
        return false;
    return true;
}

static void drop_v4(Vers_TS *vers)
{
    if (vers->options != nullptr && strcmp(vers->options, "-V4") == 0)
        vers->options[0] = '\0';
}

static void now_registered()
{
    if (!noexec)
        last_register_time = time(nullptr);
}

// Remembers the time stamp `ts` (the entries form) just registered for a
// freshly written file, when an edit made right now could still produce it;
// an older one (a file dated to its revision) or one ahead of the clock
// cannot recur, so the command need not wait for the clock to pass it.
static void stamp_registered(const char *ts)
{
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    const char *end = ts ? strptime(ts, "%a %b %e %H:%M:%S %Y", &tm) : nullptr;
    if (end == nullptr || *end != '\0') {
        now_registered();
        return;
    }
    time_t t = timegm(&tm), now = time(nullptr);
    if (!noexec && t + 1 >= now && t <= now + 1 && t > last_register_time)
        last_register_time = t;
}

static bool nonmergeable(struct file_info *finfo, Vers_TS *vers)
{
    return strcmp(vers->options, "-kb") == 0 || wrap_merge_is_copy(finfo->file);
}

// ---- checkout_file ----

static void pipeout_header(struct file_info *finfo, Vers_TS *vers)
{
    if (quiet)
        return;
    std::string h = "===================================================================\n"
                    "Checking out ";
    h += finfo->fullname;
    h += "\nRCS:  ";
    h += vers->srcfile->path;
    h += "\nVERS: ";
    h += vers->vn_rcs;
    h += "\n***************\n";
    trk_outerr(h.data(), h.size());
}

// Writes the revision over the working file through a temporary name.
// Returns 0, or the checkout's status with the working file untouched.
// *writable (if given) says the file is to be writable; it is left true
// when an xchmod is still needed for that. *dated (if given) says the file
// is to be dated to its revision; it is left true when that is still to do.
static int write_revision(struct file_info *finfo, Vers_TS *vers, bool *writable = nullptr,
                          bool *dated = nullptr)
{
    if (upd.pipeout)
        return RCS_checkout(vers->srcfile, nullptr, vers->vn_rcs, vers->vn_tag, vers->options,
                            RUN_TTY, nullptr, nullptr);
    // Hard links and special files are made by name: keep the plain order
    // (old file aside, new one in its place, old one back on failure).
    if (preserve_perms) {
        std::string aside = admin_temp(finfo->file);
        if (isfile(finfo->file))
            rename_file(finfo->file, aside.c_str());
        int status = RCS_checkout(vers->srcfile, finfo->file, vers->vn_rcs, vers->vn_tag,
                                  vers->options, RUN_TTY, nullptr, nullptr);
        if (status != 0 && isfile(aside.c_str()))
            rename_file(aside.c_str(), finfo->file);
        return status;
    }
    if (writable != nullptr && dated != nullptr
        && checkout_ahead_take(finfo, vers, *writable, *dated)) {
        *writable = *dated = false;
        return 0;
    }
    std::string temp = admin_temp(finfo->file);
    protect_temp(temp.c_str());
    // Written with its final mode, unless a trace is to show the chmod.
    bool direct = writable != nullptr && *writable && !trace && !noexec;
    int status = direct ? RCS_checkout_writable(vers->srcfile, temp.c_str(), vers->vn_rcs,
                                                vers->vn_tag, vers->options)
                        : RCS_checkout(vers->srcfile, temp.c_str(), vers->vn_rcs, vers->vn_tag,
                                       vers->options, RUN_TTY, nullptr, nullptr);
    if (direct)
        *writable = false;
    if (status == 0)
        rename_file(temp.c_str(), finfo->file);
    else
        remove_quietly(temp.c_str(), "error removing %s");
    unprotect();
    return status;
}

// Whether a checkout dates the file it writes to its revision: a file
// new to the entries, or one whose entry was only just made.
static bool dates_to_revision(Vers_TS *vers_ts, bool dead)
{
    return !noexec && !dead
           && (vers_ts->vn_user == nullptr
               || strncmp(vers_ts->ts_rcs ? vers_ts->ts_rcs : "", "Initial", 7) == 0);
}

// The bookkeeping after the working file holds the new revision (or, for
// a dead one, is to go). buffered: the server holds the text in memory
// for its client, and the mirror has no file. set_time: the file is still
// to be dated to its revision.
static void register_checkout(struct file_info *finfo, Vers_TS *vers_ts, int adding, bool dead,
                              bool make_writable, bool buffered, bool set_time)
{
    if (!dead && make_writable)
        xchmod(finfo->file, 1);
    editor_set(finfo->file, getcaller(), nullptr);
    struct addremove_args args;
    memset(&args, 0, sizeof args);
    args.remove_temp = 1;
    watch_modify_watchers(finfo->file, &args);

    Vers_TS *xvers = Version_TS(finfo, upd.options, upd.tag, upd.date, upd.force_tag_match,
                                set_time);
    drop_v4(xvers);
    if (buffered) {
        free(xvers->ts_user);
        xvers->ts_user = xstrdup(xvers->ts_rcs);
        now_registered();
    } else {
        stamp_registered(xvers->ts_user);
    }

    if (dead) {
        if (vers_ts->vn_user != nullptr)
            error(0, 0, "warning: %s is not (any longer) pertinent", finfo->fullname);
        Scratch_Entry(finfo->entries, finfo->file);
        if (server_active && server_hooks && vers_ts->ts_user == nullptr)
            server_hooks->scratch_entry_only();
        remove_quietly(finfo->file, "cannot remove %s");
        freevers_ts(&xvers);
        return;
    }
    // In a dry run the file was not written: record the state it would have.
    const char *ts = xvers->ts_user ? xvers->ts_user : "";
    Register(finfo->entries, finfo->file, adding ? "0" : xvers->vn_rcs, ts, xvers->options,
             xvers->tag, xvers->date, nullptr);
    if (joining()) {
        free(vers_ts->vn_user);
        vers_ts->vn_user = xstrdup(xvers->vn_rcs);
        if (vers_ts->vn_rcs != xvers->vn_rcs) {
            free(vers_ts->vn_rcs);
            vers_ts->vn_rcs = xstrdup(xvers->vn_rcs);
        }
    }
    if (is_update_command())
        history_write('U', finfo->update_dir, xvers->vn_rcs, finfo->file, finfo->repository);
    write_letter(finfo, 'U');
    freevers_ts(&xvers);
}

static void append_to_buffer(void *closure, const char *text, size_t len)
{
    buf_output(static_cast<struct buffer *>(closure), text, len);
}

// The server's way for a file its client is to receive: the text goes
// into memory, not into the mirror.
static int checkout_to_buffer(Vers_TS *vers, struct buffer **revbuf)
{
    *revbuf = buf_nonio_initialize(nullptr);
    int status = RCS_checkout(vers->srcfile, nullptr, vers->vn_rcs, vers->vn_tag, vers->options,
                              RUN_TTY, append_to_buffer, *revbuf);
    if (status != 0) {
        buf_free(*revbuf);
        *revbuf = nullptr;
    }
    return status;
}

// The mode a buffered file is sent with: the revision file's, without the
// write bits unless the file is to be writable.
static int buffered_mode(Vers_TS *vers, bool writable)
{
    struct stat sb;
    if (stat(vers->srcfile->path, &sb) < 0)
        error(1, errno, "cannot stat %s", vers->srcfile->path);
    mode_t mode = sb.st_mode & 07777 & ~(S_IWUSR | S_IWGRP | S_IWOTH);
    if (writable)
        mode |= ((mode & S_IRUSR) ? S_IWUSR : 0) | ((mode & S_IRGRP) ? S_IWGRP : 0)
                | ((mode & S_IROTH) ? S_IWOTH : 0);
    return static_cast<int>(mode);
}

int checkout_file(struct file_info *finfo, Vers_TS *vers_ts, int adding, int merging,
                  int update_server)
{
    bool dead = is_dead(vers_ts, vers_ts->vn_rcs);
    std::string stale = admin_temp(finfo->file);
    if (!upd.pipeout && !server_active && checkout_ahead_stale_possible())
        remove_quietly(stale.c_str(), "error removing %s");

    bool serving = server_active && update_server && server_hooks != nullptr;
    struct buffer *revbuf = nullptr;
    bool writable = !dead && !upd.pipeout && should_be_writable(finfo->file);
    bool dated = dates_to_revision(vers_ts, dead);
    if (!dead) {
        if (upd.pipeout)
            pipeout_header(finfo, vers_ts);
        int status = serving && file_gzip_level == 0 && !joining() && !upd.pipeout
                         ? checkout_to_buffer(vers_ts, &revbuf)
                         : write_revision(finfo, vers_ts, &writable, &dated);
        if (status != 0) {
            error(0, 0, "could not check out %s", finfo->fullname);
            return status;
        }
    }
    int mode = -1;
    if (!upd.pipeout) {
        if (revbuf != nullptr && !noexec)
            mode = buffered_mode(vers_ts, writable);
        register_checkout(finfo, vers_ts, adding, dead, writable && revbuf == nullptr,
                          revbuf != nullptr, dated);
    }
    if (serving)
        server_hooks->updated(finfo, vers_ts, merging ? SERVER_MERGED : SERVER_UPDATED, mode,
                              nullptr, revbuf);
    else if (revbuf != nullptr)
        buf_free(revbuf);
    return 0;
}

// ---- merge_file ----

// On the server: the client keeps its file as the backup too.
static void server_copy_backup(struct file_info *finfo, const std::string &backup)
{
    if (server_active && server_hooks)
        server_hooks->copy_file(finfo->file, finfo->update_dir, finfo->repository,
                                backup.c_str());
}

// On the server: the backup, then the merged file (which stays in the mirror).
static void server_send_merged(struct file_info *finfo, Vers_TS *vers, const std::string &backup)
{
    if (!server_active || !server_hooks)
        return;
    server_copy_backup(finfo, backup);
    server_hooks->updated(finfo, vers, SERVER_MERGED, -1, nullptr, nullptr);
}

static void nonmergeable_warnings(struct file_info *finfo, const char *rev,
                                  const std::string &backup)
{
    error(0, 0, "nonmergeable file needs merge");
    error(0, 0, "revision %s from repository is now in %s", rev, finfo->fullname);
    error(0, 0, "file from working directory is now in %s", backup.c_str());
}

static std::string backup_name(struct file_info *finfo, const char *rev)
{
    return std::string(".#") + finfo->file + "." + rev;
}

// Keeps the working file as .#<file>.<rev> before it is merged.
static std::string keep_backup(struct file_info *finfo, const char *rev, const char *message)
{
    std::string backup = backup_name(finfo, rev);
    remove_quietly(backup.c_str(), message);
    copy_file(finfo->file, backup.c_str());
    xchmod(finfo->file, 1);
    return backup;
}

// Puts the kept copy back after a failed merge; status -1 (the merge could
// not run at all) then ends the program.
static void restore_backup(struct file_info *finfo, const std::string &backup, int status,
                           const char *merge_rev)
{
    int e = status == -1 ? errno : 0;
    unprotect();
    error(0, e, "could not merge revision %s of %s", merge_rev,
          finfo->fullname);
    rename_file(backup.c_str(), finfo->file);
    error(status == -1, 0, "restoring %s from backup file %s", finfo->fullname, backup.c_str());
}

int merge_file(struct file_info *finfo, Vers_TS *vers)
{
    std::string backup = keep_backup(finfo, vers->vn_user, "unable to remove %s");

    if (nonmergeable(finfo, vers) || special_file_mismatch(finfo, nullptr, vers->vn_rcs)) {
        server_copy_backup(finfo, backup);
        checkout_file(finfo, vers, 0, 1, 1);
        nonmergeable_warnings(finfo, vers->vn_rcs, backup);
        write_letter(finfo, 'C');
        history_write('C', finfo->update_dir, vers->vn_rcs, finfo->file, finfo->repository);
        return 0;
    }

    protect_merge(backup.c_str(), finfo->file);
    int status = RCS_merge(vers->srcfile, vers->srcfile->path, finfo->file, vers->options,
                           vers->vn_user, vers->vn_rcs);
    if (status != 0 && status != 1) {
        restore_backup(finfo, backup, status, vers->vn_rcs);
        return 1;
    }

    drop_v4(vers);
    char *cts = nullptr;
    if (status == 1) {
        now_registered();
        cts = time_stamp(finfo->file);
    }
    Register(finfo->entries, finfo->file, vers->vn_rcs, "Result of merge", vers->options,
             vers->tag, vers->date, cts);
    unprotect();
    free(cts);
    if (joining()) {
        free(vers->vn_user);
        vers->vn_user = xstrdup(vers->vn_rcs);
    }
    server_send_merged(finfo, vers, backup);

    if (noexec)
        return 0;
    if (xcmp(backup.c_str(), finfo->file) == 0) {
        std::string line = std::string(finfo->fullname) + " already contains the differences between "
                           + vers->vn_user + " and " + vers->vn_rcs + "\n";
        trk_output(line.data(), line.size());
        history_write('G', finfo->update_dir, vers->vn_rcs, finfo->file, finfo->repository);
        return 0;
    }
    if (status == 1) {
        error(0, 0, "conflicts found in %s", finfo->fullname);
        write_letter(finfo, 'C');
        history_write('C', finfo->update_dir, vers->vn_rcs, finfo->file, finfo->repository);
        return 0;
    }
    write_letter(finfo, 'M');
    history_write('G', finfo->update_dir, vers->vn_rcs, finfo->file, finfo->repository);
    return 0;
}

// ---- join_file ----

// The two ends of the join for this file, resolved in its revision file.
struct join_ends {
    char *rev1;                 // from (null: not in the file)
    char *rev2;                 // to
    const char *jrev2;          // rev2 as given, for messages
    const char *jdate2;
};

static void free_ends(join_ends *e)
{
    free(e->rev1);
    free(e->rev2);
}

// false when the join has nothing to work on for this file.
static bool resolve_ends(Vers_TS *vers, join_ends *e)
{
    e->rev1 = e->rev2 = nullptr;
    e->jrev2 = upd.join_rev2 ? upd.join_rev2 : upd.join_rev1;
    e->jdate2 = upd.join_rev2 ? upd.date_rev2 : upd.date_rev1;
    if (upd.join_rev2 != nullptr) {
        e->rev1 = RCS_getversion(vers->srcfile, upd.join_rev1, upd.date_rev1, 1, nullptr);
        e->rev2 = RCS_getversion(vers->srcfile, upd.join_rev2, upd.date_rev2, 1, nullptr);
        return true;
    }
    e->rev2 = RCS_getversion(vers->srcfile, upd.join_rev1, upd.date_rev1, 1, nullptr);
    if (vers->vn_rcs == nullptr)
        return true;
    if (e->rev2 == nullptr)
        return false;
    e->rev1 = gca(vers->vn_rcs, e->rev2);
    return true;
}

static void join_message(const char *format_date, const char *format_plain, const char *file,
                         const join_ends &e)
{
    if (e.jdate2 != nullptr)
        error(0, 0, format_date, file, e.jrev2, e.jdate2);
    else
        error(0, 0, format_plain, file, e.jrev2);
}

// Writes revision rev over the file for a join of a non-mergeable file.
// The entry keeps the revision the file was updated to and is marked as a
// merge result, so the new text counts as a local change to commit.
static void join_copy_rev(struct file_info *finfo, Vers_TS *vers, const char *rev)
{
    char *save_rcs = vers->vn_rcs, *save_tag = vers->vn_tag;
    vers->vn_rcs = const_cast<char *>(rev);
    vers->vn_tag = const_cast<char *>(rev);
    int status = write_revision(finfo, vers);
    vers->vn_rcs = save_rcs;
    vers->vn_tag = save_tag;
    if (status != 0) {
        error(0, 0, "could not check out %s", finfo->fullname);
        return;
    }
    if (should_be_writable(finfo->file))
        xchmod(finfo->file, 1);
    drop_v4(vers);
    now_registered();
    Register(finfo->entries, finfo->file, vers->vn_rcs ? vers->vn_rcs : vers->vn_user,
             "Result of merge", vers->options, vers->tag, vers->date, nullptr);
}

// rev2 live, rev1 live and different: merge rev1..rev2 into the file.
static void join_merge(struct file_info *finfo, Vers_TS *vers, const join_ends &e)
{
    if (vers->vn_user == nullptr) {
        join_message("file %s is present in revision %s as of %s",
                     "file %s is present in revision %s", finfo->fullname, e);
        return;
    }
    // The client sent no file it has unchanged: the join starts from its revision.
    if (server_active && !isfile(finfo->file)
        && RCS_checkout(vers->srcfile, finfo->file, vers->vn_user, nullptr, vers->options,
                        RUN_TTY, nullptr, nullptr) != 0)
        error(1, 0, "failed to check out %s file", finfo->file);
    bool unmodified = vers->ts_user != nullptr && vers->ts_rcs != nullptr
                      && strcmp(vers->ts_user, vers->ts_rcs) == 0;
    std::string backup = keep_backup(finfo, vers->vn_user, "cannot remove %s");
    bool copy = nonmergeable(finfo, vers);
    if (copy && unmodified && strcmp(vers->vn_user, e.rev1) == 0) {
        join_copy_rev(finfo, vers, e.rev2);
        if (server_active && server_hooks)
            server_hooks->updated(finfo, vers, SERVER_MERGED, -1, nullptr, nullptr);
        write_letter(finfo, 'U');
        return;
    }
    if (copy || special_file_mismatch(finfo, e.rev1, e.rev2)) {
        join_copy_rev(finfo, vers, e.rev2);
        server_send_merged(finfo, vers, backup);
        nonmergeable_warnings(finfo, e.rev2, backup);
        write_letter(finfo, 'C');
        return;
    }
    protect_merge(backup.c_str(), finfo->file);
    int status = RCS_merge(vers->srcfile, vers->srcfile->path, finfo->file, vers->options,
                           e.rev1, e.rev2);
    if (status != 0 && status != 1) {
        restore_backup(finfo, backup, status, e.rev2);
        return;
    }
    char *cts = nullptr;
    if (status == 1) {
        now_registered();
        cts = time_stamp(finfo->file);
    }
    drop_v4(vers);
    Register(finfo->entries, finfo->file, vers->vn_rcs ? vers->vn_rcs : vers->vn_user,
             "Result of merge", vers->options, vers->tag, vers->date, cts);
    unprotect();
    free(cts);
    server_send_merged(finfo, vers, backup);
}

// rev1 missing or dead, rev2 live: the file was added between them.
static void join_added(struct file_info *finfo, Vers_TS *vers, const join_ends &e)
{
    if (vers->vn_user != nullptr) {
        join_message("file %s exists, but has been added in revision %s as of %s",
                     "file %s exists, but has been added in revision %s", finfo->fullname, e);
        return;
    }
    const char *jrev = upd.join_rev2 ? upd.join_rev2 : upd.join_rev1;
    const char *jdate = upd.join_rev2 ? upd.date_rev2 : upd.date_rev1;
    Vers_TS *xvers = Version_TS(finfo, vers->options, jrev, jdate, 1, 0);
    if (xvers->vn_rcs != nullptr)
        checkout_file(finfo, xvers, 1, 0, 1);
    freevers_ts(&xvers);
}

// rev2 missing or dead, rev1 live: the file was removed between them.
static void join_removed(struct file_info *finfo, Vers_TS *vers, const join_ends &e)
{
    if (vers->vn_user == nullptr || vers->vn_user[0] == '-')
        return;
    bool modified = strcmp(vers->vn_user, "0") == 0
                    || (vers->ts_user != nullptr
                        && (vers->ts_rcs == nullptr || strcmp(vers->ts_user, vers->ts_rcs) != 0));
    if (modified) {
        join_message("file %s is locally modified, but has been removed in revision %s as of %s",
                     "file %s is locally modified, but has been removed in revision %s",
                     finfo->fullname, e);
        return;
    }
    if (upd.join_rev2 == nullptr && strcmp(vers->vn_user, e.rev1) != 0) {
        join_message("file %s has been modified, but has been removed in revision %s as of %s",
                     "file %s has been modified, but has been removed in revision %s",
                     finfo->fullname, e);
        return;
    }
    if (server_active && server_hooks) {
        server_hooks->scratch(finfo->file);
        server_hooks->updated(finfo, vers, SERVER_UPDATED, -1, nullptr, nullptr);
    }
    std::string removed = std::string("-") + vers->vn_user;
    Register(finfo->entries, finfo->file, removed.c_str(), vers->ts_rcs, vers->options,
             vers->tag, vers->date, vers->ts_conflict);
    if (unlink_file(finfo->file) < 0 && !existence_error(errno))
        error(0, errno, "cannot remove file %s", finfo->fullname);
    if (server_active && server_hooks)
        server_hooks->checked_in(finfo->file, finfo->update_dir, finfo->repository);
    if (!really_quiet)
        error(0, 0, "scheduling %s for removal", finfo->fullname);
}

void join_file(struct file_info *finfo, Vers_TS *vers)
{
    if (vers->srcfile == nullptr)
        return;
    join_ends e;
    if (!resolve_ends(vers, &e)) {
        free_ends(&e);
        return;
    }
    bool live2 = !is_dead(vers, e.rev2);
    bool live1 = !is_dead(vers, e.rev1);
    if (live2) {
        if (vers->vn_user != nullptr && strcmp(e.rev2, vers->vn_user) == 0)
            ;                                   // already there
        else if (live1 && strcmp(e.rev1, e.rev2) != 0)
            join_merge(finfo, vers, e);
        else if (e.rev1 != nullptr && strcmp(e.rev1, e.rev2) == 0)
            ;                                   // no change between them
        else
            join_added(finfo, vers, e);
    } else if (live1) {
        join_removed(finfo, vers, e);
    }
    free_ends(&e);
}

// ---- scratch_file ----

int scratch_file(struct file_info *finfo)
{
    history_write('W', finfo->update_dir, "", finfo->file, finfo->repository);
    Scratch_Entry(finfo->entries, finfo->file);
    if (unlink_file(finfo->file) < 0 && !existence_error(errno))
        error(0, errno, "unable to remove %s", finfo->fullname);
    return 0;
}

// ---- special_file_mismatch ----

// The special properties of one side: a revision's recorded fields, or the
// working file's own.
struct special_props {
    std::string symlink;
    bool has_owner = false, has_group = false, has_mode = false;
    unsigned long owner = 0, group = 0, mode = 0;
    mode_t type = S_IFREG;
    unsigned long dev = 0;
    std::string links;                  // hard links, sorted names joined by blanks
};

static const char *field(RCSVers *v, const char *name)
{
    if (v->other_delta == nullptr)
        return nullptr;
    Node *n = findnode(v->other_delta, name);
    return n ? static_cast<const char *>(n->data) : nullptr;
}

static special_props revision_props(struct file_info *finfo, RCSNode *rcs, const char *rev)
{
    special_props p;
    if (rcs->flags & RCS_HEADER_ONLY)
        RCS_reparsercsfile(rcs, nullptr, nullptr);
    Node *vn = findnode(rcs->versions, rev);
    if (vn == nullptr)
        return p;
    RCSVers *v = static_cast<RCSVers *>(vn->data);
    if (const char *s = field(v, "symlink")) {
        p.symlink = s;
        p.type = S_IFLNK;
    }
    if (const char *s = field(v, "owner"))
        p.has_owner = true, p.owner = strtoul(s, nullptr, 10);
    if (const char *s = field(v, "group"))
        p.has_group = true, p.group = strtoul(s, nullptr, 10);
    if (const char *s = field(v, "permissions"))
        p.has_mode = true, p.mode = strtoul(s, nullptr, 8);
    if (const char *s = field(v, "special")) {
        char kind[17];
        if (sscanf(s, "%16s %lu", kind, &p.dev) < 2)
            error(1, 0, "%s:%s has bad `special' newphrase %s", finfo->file, rev, s);
        if (strcmp(kind, "character") == 0)
            p.type = S_IFCHR;
        else if (strcmp(kind, "block") == 0)
            p.type = S_IFBLK;
        else
            error(0, 0, "%s:%s unknown file type `%s'", finfo->file, rev, kind);
    }
    if (v->hardlinks != nullptr)
        for (Node *n = v->hardlinks->list->next; n != v->hardlinks->list; n = n->next)
            p.links += std::string(n->key ? n->key : "") + " ";
    return p;
}

static special_props working_props(struct file_info *finfo)
{
    special_props p;
    struct stat sb;
    if (lstat(finfo->file, &sb) < 0)
        error(1, errno, "could not get file information for %s", finfo->file);
    p.type = sb.st_mode & S_IFMT;
    if (S_ISLNK(sb.st_mode)) {
        char *target = xreadlink(finfo->file);
        p.symlink = target ? target : "";
        free(target);
        return p;
    }
    p.has_owner = p.has_group = p.has_mode = true;
    p.owner = sb.st_uid;
    p.group = sb.st_gid;
    p.mode = sb.st_mode & 07777;
    if (S_ISCHR(sb.st_mode) || S_ISBLK(sb.st_mode))
        p.dev = sb.st_rdev;
    return p;
}

int special_file_mismatch(struct file_info *finfo, const char *rev1, const char *rev2)
{
    if (!preserve_perms)
        return 0;
    RCSNode *rcs = finfo->rcs;
    if (rcs == nullptr)
        return 0;
    special_props a = rev1 ? revision_props(finfo, rcs, rev1) : working_props(finfo);
    special_props b = rev2 ? revision_props(finfo, rcs, rev2) : working_props(finfo);
    const char *n1 = rev1 ? rev1 : "working file";
    const char *n2 = rev2 ? rev2 : "working file";
    int result = 0;
    if (!a.symlink.empty() || !b.symlink.empty()) {
        if (a.symlink != b.symlink) {
            error(0, 0, "%s is a symbolic link", finfo->fullname);
            result = 1;
        }
        return result;
    }
    if (a.has_owner && b.has_owner && a.owner != b.owner) {
        error(0, 0, "%s: owner mismatch between %s and %s", finfo->fullname, n1, n2);
        result = 1;
    }
    if (a.has_group && b.has_group && a.group != b.group) {
        error(0, 0, "%s: group mismatch between %s and %s", finfo->fullname, n1, n2);
        result = 1;
    }
    if (a.has_mode && b.has_mode && a.mode != b.mode) {
        error(0, 0, "%s: permission mismatch between %s and %s", finfo->fullname, n1, n2);
        result = 1;
    }
    if (a.type != b.type) {
        error(0, 0, "%s: %s and %s are different file types", finfo->fullname, n1, n2);
        result = 1;
    } else if ((S_ISCHR(a.type) || S_ISBLK(a.type)) && a.dev != b.dev) {
        error(0, 0, "%s: device numbers of %s and %s do not match", finfo->fullname, n1, n2);
        result = 1;
    }
    if (rev1 && rev2 && a.links != b.links) {
        error(0, 0, "%s: hard linkage of %s and %s do not match", finfo->fullname, n1, n2);
        result = 1;
    }
    return result;
}
