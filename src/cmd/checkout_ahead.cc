// Checking out missing files ahead of the walk; the contract is in
// checkout_ahead.h.
//
// A prepared text is an unnamed file (O_TMPFILE) in the working directory,
// held by its descriptor: nothing of it is visible, and nothing is left
// behind, whatever ends the process. The walk gives it the file's name with
// a link when it reaches the file; a copy that is not wanted is closed.
#include "checkout_ahead.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "rcs.h"
#include "rcshead.h"
#include "readahead.h"
#include "entries.h"
#include "subr.h"
#include "trk.h"
#include "update.h"
#include "vers_ts.h"

namespace {

// Files larger than this are left to the walk: a thread holds one whole
// revision file and one text at a time.
const size_t MAX_FILE = 16u << 20;

// Prepared copies alive at once (open descriptors); past it, the walk
// writes the file itself.
const int MAX_COPIES = 64;
std::atomic<int> copies{0};

// Whether the system makes unnamed files here; cleared on the first refusal.
std::atomic<bool> tmpfile_works{true};

struct ahead_batch {
    std::string repository;
    std::string options;
    int stale = -1;                     // TRK holds ",," files: 1, 0, -1 unknown
    bool writable = false;              // trkwrite; watched files are corrected
    mode_t umask_bits = 0;
};

struct ahead_result {
    int fd;                             // the unnamed copy
    time_t mtime;                       // its times, the head's date; -1: not set
    struct stat st;                     // its status then
    std::string rcs_path;
    struct rcs_head_text head;          // text emptied once written
    mode_t rcs_mode;                    // of the revision file
    mode_t mode;                        // the copy's
};

mode_t current_umask()
{
    static mode_t mask = (mode_t)-1;
    if (mask == (mode_t)-1) {
        mask = umask(0);
        umask(mask);
    }
    return mask;
}

// The mode a checkout gives a work file from its revision file's mode.
mode_t work_mode(mode_t mode, bool writable, mode_t mask)
{
    mode &= 07777 & ~(mode_t)(S_IWUSR | S_IWGRP | S_IWOTH);
    if (writable) {
        mode_t add = ((mode & S_IRUSR) ? S_IWUSR : 0) | ((mode & S_IRGRP) ? S_IWGRP : 0)
                     | ((mode & S_IROTH) ? S_IWOTH : 0);
        mode |= add & ~mask;
    }
    return mode;
}

// The directory's files are missing, as in a directory that checkout or
// update has just made: its entries file is still empty.
bool fresh_directory()
{
    struct stat st;
    return stat(TRKADM_ENT, &st) == 0 && st.st_size == 0;
}

ahead_batch *current_batch;             // the walk's, while it is in one

void *batch_begin(const char *repository, size_t n)
{
    if (noexec || trace || server_active || upd.pipeout || preserve_perms || joining()
        || upd.tag != nullptr || upd.date != nullptr || repository == nullptr
        || !tmpfile_works.load(std::memory_order_relaxed))
        return nullptr;
    // Waking the threads for a few files pays only where they are written.
    if (n < 8 && !fresh_directory())
        return nullptr;
    ahead_batch *b = new ahead_batch;
    b->repository = repository;
    b->options = upd.options ? upd.options : "";
    b->writable = trkwrite != 0;
    b->umask_bits = current_umask();
    current_batch = b;
    return b;
}

void batch_end(void *batch)
{
    if (current_batch == batch)
        current_batch = nullptr;
    delete static_cast<ahead_batch *>(batch);
}

void drop(ahead_result *r)
{
    close(r->fd);
    copies.fetch_sub(1, std::memory_order_relaxed);
    delete r;
}

void discard_result(void *result)
{
    drop(static_cast<ahead_result *>(result));
}

bool read_whole(int fd, const char *block, size_t blen, size_t size, std::string *data)
{
    data->resize(size);
    size_t have = 0;
    if (block != nullptr) {
        have = blen < size ? blen : size;
        memcpy(data->data(), block, have);
    }
    while (have < size) {
        ssize_t n = pread(fd, data->data() + have, size - have, (off_t)have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        have += (size_t)n;
    }
    return true;
}

bool write_all(int fd, const char *p, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= (size_t)n;
    }
    return true;
}

// An unnamed file in `dirfd` holding the text with exactly `mode`, or -1.
int write_copy(int dirfd, const std::string &text, mode_t mode)
{
    int fd = openat(dirfd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)
            tmpfile_works.store(false, std::memory_order_relaxed);
        return -1;
    }
    // The mode is set outright, whatever the umask is at this moment.
    if (!write_all(fd, text.data(), text.size()) || fchmod(fd, mode) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A revision date (YYYY.MM.DD.hh.mm.ss, or YY before 2000) as a time, or -1.
time_t revision_time(const std::string &date)
{
    int y, mon, d, h, m, sec;
    if (sscanf(date.c_str(), "%d.%d.%d.%d.%d.%d", &y, &mon, &d, &h, &m, &sec) != 6)
        return (time_t)-1;
    if (y <= 1900)
        y += 1900;
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_year = y - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = sec;
    return timegm(&tm);
}

// Dates the copy as a checkout dates a new file; the walk checks the time
// against its own and sets it again where they differ.
void set_times(ahead_result *r)
{
    r->mtime = revision_time(r->head.date);
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = r->mtime;
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    if (r->mtime == (time_t)-1 || futimens(r->fd, ts) != 0 || fstat(r->fd, &r->st) != 0)
        r->mtime = (time_t)-1;
}

void *prepare(void *batch, int dirfd, const char *name, int fd, const char *block,
              size_t blen)
{
    const ahead_batch *b = static_cast<const ahead_batch *>(batch);
    struct stat st;
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode) || (size_t)st.st_size > MAX_FILE)
        return nullptr;
    if (copies.fetch_add(1, std::memory_order_relaxed) >= MAX_COPIES) {
        copies.fetch_sub(1, std::memory_order_relaxed);
        return nullptr;
    }
    ahead_result *r = nullptr;
    try {
        std::string data;
        r = new ahead_result;
        r->fd = -1;
        if (read_whole(fd, block, blen, (size_t)st.st_size, &data)) {
            r->rcs_path = b->repository + "/" + name + RCSEXT;
            if (RCS_head_text(r->rcs_path.c_str(), data.data(), data.size(), b->options.c_str(),
                              nullptr, &r->head)) {
                r->rcs_mode = st.st_mode;
                r->mode = work_mode(st.st_mode, b->writable, b->umask_bits);
                r->fd = write_copy(dirfd, r->head.text, r->mode);
            }
        }
        if (r->fd >= 0) {
            std::string().swap(r->head.text);
            set_times(r);
            return r;
        }
    } catch (const std::bad_alloc &) {
    }
    delete r;
    copies.fetch_sub(1, std::memory_order_relaxed);
    return nullptr;
}

// Gives the unnamed file `fd` the name `file` in the current directory.
bool link_copy(int fd, const char *file)
{
    static std::atomic<bool> empty_path{true};   // needs a privilege most lack
    if (empty_path.load(std::memory_order_relaxed)) {
        if (linkat(fd, "", AT_FDCWD, file, AT_EMPTY_PATH) == 0)
            return true;
        if (errno != EPERM && errno != EACCES && errno != ENOENT)
            return false;
        empty_path.store(false, std::memory_order_relaxed);
    }
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, proc, AT_FDCWD, file, AT_SYMLINK_FOLLOW) == 0)
        return true;
    if (errno == ENOENT && access("/proc/self/fd", F_OK) != 0)
        tmpfile_works.store(false, std::memory_order_relaxed);   // no way to name a copy
    return false;
}

bool same(const char *a, const std::string &b)
{
    return a != nullptr && b == a;
}

// The expansion mode a checkout with these options uses, or -1 where it
// would complain.
int kflag_in_force(RCSNode *rcs, const char *options)
{
    const char *mode = options && *options ? options + 2 : rcs->expand;
    if (mode == nullptr)
        return KFLAG_KV;
    for (int i = 0; kflags[i]; ++i)
        if (strcmp(mode, kflags[i]) == 0)
            return i;
    return -1;
}

// Whether the copy holds what checking out vers->vn_rcs would write.
bool matches(const ahead_result *r, Vers_TS *vers)
{
    RCSNode *rcs = vers->srcfile;
    if (rcs == nullptr || (rcs->flags & RCS_IN_ATTIC) || rcs->head == nullptr
        || vers->vn_rcs == nullptr || strcmp(vers->vn_rcs, rcs->head) != 0
        || !same(rcs->path, r->rcs_path) || !same(rcs->head, r->head.head))
        return false;
    // The checkout would read the rest of the file now; so does this check.
    if (rcs->flags & RCS_HEADER_ONLY)
        RCS_reparsercsfile(rcs, nullptr, nullptr);
    if (rcs->delta_pos != r->head.delta_pos || kflag_in_force(rcs, vers->options) != r->head.kflag)
        return false;
    Node *vn = findnode(rcs->versions, rcs->head);
    if (vn == nullptr)
        return false;
    const RCSVers *v = static_cast<const RCSVers *>(vn->data);
    if (!same(v->version, r->head.head) || !same(v->date, r->head.date)
        || !same(v->author, r->head.author)
        || (v->state == nullptr) != !r->head.has_state
        || (v->state != nullptr && r->head.state != v->state))
        return false;
    // The copies are made with no name tag: a Name keyword came out empty.
    const char *tag = vers->vn_tag;
    if (r->head.used_name && tag != nullptr && !isdigit((unsigned char)*tag))
        return false;
    return true;
}

const struct readahead_extra ahead_hook = {batch_begin, prepare, discard_result, batch_end};

} // namespace

void checkout_ahead_install(void)
{
    readahead_extra_hook = &ahead_hook;
}

int checkout_ahead_take(struct file_info *finfo, Vers_TS *vers, bool writable, bool set_time)
{
    ahead_result *r = static_cast<ahead_result *>(readahead_take_extra(finfo->file));
    if (r == nullptr)
        return 0;
    mode_t want = work_mode(r->rcs_mode, writable, current_umask());
    bool ok = matches(r, vers) && (want == r->mode || fchmod(r->fd, want) == 0);
    // The times the walk would give the file: the revision's date, else
    // those of the moment it is written.
    time_t t = ok && set_time ? RCS_getrevtime(vers->srcfile, vers->vn_rcs, nullptr, 0)
                              : (time_t)-1;
    if (ok && (t == (time_t)-1 || t != r->mtime)) {
        struct timespec ts[2];
        ts[0].tv_sec = ts[1].tv_sec = t;
        ts[0].tv_nsec = ts[1].tv_nsec = 0;
        ok = futimens(r->fd, t == (time_t)-1 ? nullptr : ts) == 0 && fstat(r->fd, &r->st) == 0;
    }
    if (ok && want != r->mode)
        ok = fstat(r->fd, &r->st) == 0;
    // A name that exists after all (linkat does not replace) is the walk's.
    ok = ok && link_copy(r->fd, finfo->file);
    if (ok)
        readahead_put_stat(finfo->file, &r->st);
    drop(r);
    return ok ? 1 : 0;
}

int checkout_ahead_stale_possible(void)
{
    ahead_batch *b = current_batch;
    if (b == nullptr)
        return 1;
    if (b->stale < 0) {
        // Only an interrupted checkout leaves such a file; this process
        // removes each of its own before it moves on.
        b->stale = 1;
        if (DIR *d = opendir(TRKADM)) {
            b->stale = 0;
            while (struct dirent *e = readdir(d))
                if (e->d_name[0] == ',' && e->d_name[1] == ',')
                    b->stale = 1;
            closedir(d);
        }
    }
    return b->stale;
}
