// Repository locks; the protocol is described in lock.h.
#include "lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "lockahead.h"
#include "parseinfo.h"
#include "recurse.h"
#include "sighandle.h"
#include "trk.h"

int lock_wait_seconds = 30;

static char *readlock;                  // "#trk.rfl.<host>.<pid>", built once
static char *writelock;
static struct lock global_readlock;
static List *locklist;                  // the write-locked set, or null
static List *lock_tree_list;
static char *locked_dir;
static List *locked_list;
static char lockers_name[64] = "unknown";
static int lock_error;
static const char *lock_error_repos;
static volatile sig_atomic_t in_lock_cleanup;
static pid_t lock_owner_pid;            // the process the state above belongs to

struct lock *lock_create(const char *repository)
{
    struct lock *l = (struct lock *)xmalloc(sizeof *l);
    memset(l, 0, sizeof *l);
    l->repository = xstrdup(repository);
    return l;
}

static void lock_forget_paths(struct lock *l)
{
    free(l->master_path);
    free(l->readlock_path);
    free(l->writelock_path);
    l->master_path = l->readlock_path = l->writelock_path = nullptr;
    l->have_lckdir = 0;
}

void lock_delproc(Node *node)
{
    struct lock *l = (struct lock *)node->data;
    if (!l)
        return;
    lock_forget_paths(l);
    free(l->repository);
    free(l);
}

// The process id, asked of the system once per process: a child made by
// fork learns its own in the fork hook.
static volatile pid_t my_pid_cache;
static void forget_pid(void)
{
    my_pid_cache = 0;
}
static pid_t my_pid(void)
{
    if (my_pid_cache == 0) {
        static bool hooked = (pthread_atfork(nullptr, nullptr, forget_pid), true);
        (void)hooked;
        my_pid_cache = getpid();
    }
    return my_pid_cache;
}

// A child of a process that held locks starts with a copy of its state: it
// must neither remove those locks nor reuse names carrying the parent's pid.
static void lock_take_ownership(void)
{
    pid_t pid = my_pid();
    if (lock_owner_pid == pid)
        return;
    if (lock_owner_pid != 0) {
        SIG_beginCrSect();
        free(global_readlock.repository);
        memset(&global_readlock, 0, sizeof global_readlock);
        locklist = nullptr;
        dellist(&lock_tree_list);       // memory only: the files are the parent's
        dellist(&locked_list);
        free(locked_dir);
        locked_dir = nullptr;
        free(readlock);
        free(writelock);
        readlock = writelock = nullptr;
        SIG_endCrSect();
    } else {
        // The driver installs these at start-up and chains Lock_Cleanup_sig
        // to the signals; a program that skipped that still releases its
        // locks on exit() and on fatal errors.
        lock_cleanup_hook = Lock_Cleanup;
        atexit(Lock_Cleanup);
    }
    lock_owner_pid = pid;
}

static char *lock_file_name(const char *prefix)
{
    char buf[200];
    snprintf(buf, sizeof buf, "%s.%s.%ld", prefix, hostname, (long)my_pid());
    return xstrdup(buf);
}

// The directory under lock_dir that holds the locks of `repository`,
// created on demand with the permissions of its parents.
static std::string lock_dir_for(const char *repository)
{
    size_t n = TRKroot_directory ? strlen(TRKroot_directory) : 0;
    if (!TRKroot_directory || strncmp(repository, TRKroot_directory, n) != 0 ||
        (repository[n] != '\0' && repository[n] != '/'))
        error(1, 0, "internal error: %s is not below the root %s", repository,
              TRKroot_directory ? TRKroot_directory : "");
    const char *sub = repository + n;
    while (*sub == '/')
        ++sub;
    if (!*sub)
        sub = ".";
    std::string path = std::string(lock_dir) + "/" + sub;
    struct stat sb;
    if (stat(path.c_str(), &sb) == 0) {
        if (!S_ISDIR(sb.st_mode))
            error(1, 0, "%s is not a directory", path.c_str());
        return path;
    }
    if (errno != ENOENT)
        error(1, errno, "cannot stat directory %s", path.c_str());
    if (stat(lock_dir, &sb) < 0)
        error(1, errno, "cannot stat %s", lock_dir);
    mode_t mode = sb.st_mode & 07777;
    mode_t omask = umask(0);
    std::string cur = lock_dir;
    for (const char *p = sub; *p;) {
        const char *end = strchr(p, '/');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        if (len > 0) {
            cur += "/";
            cur.append(p, len);
            if (mkdir(cur.c_str(), mode) < 0) {
                if (errno != EEXIST) {
                    umask(omask);
                    error(1, errno, "cannot make directory %s", cur.c_str());
                }
                if (stat(cur.c_str(), &sb) == 0)
                    mode = sb.st_mode & 07777;
            }
        }
        p += len;
        while (*p == '/')
            ++p;
    }
    umask(omask);
    return path;
}

char *lock_name(const char *repository, const char *name)
{
    if (!lock_dir)
        return xstrdup((std::string(repository) + "/" + name).c_str());
    return xstrdup((lock_dir_for(repository) + "/" + name).c_str());
}

static void set_lockers_name(const struct stat *sb)
{
    if (struct passwd *pw = getpwuid(sb->st_uid))
        snprintf(lockers_name, sizeof lockers_name, "%s", pw->pw_name);
    else
        snprintf(lockers_name, sizeof lockers_name, "uid%lu", (unsigned long)sb->st_uid);
}

// hh:mm:ss of the standard time text.
static void time_of_day(char out[9])
{
    time_t now = time(nullptr);
    char buf[32];
    const char *t = ctime_r(&now, buf);
    snprintf(out, 9, "%.8s", t ? t + 11 : "??:??:??");
}

static void lock_wait(const char *repos)
{
    char tod[9];
    time_of_day(tod);
    error(0, 0, "[%s] waiting for %s's lock in %s", tod, lockers_name, repos);
    trk_flusherr();
    sleep((unsigned)lock_wait_seconds);
}

static void lock_obtained(const char *repos)
{
    char tod[9];
    time_of_day(tod);
    error(0, 0, "[%s] obtained lock in %s", tod, repos);
    trk_flusherr();
}

// Takes the master lock: 0 taken, 1 error (reported), 2 held by someone else
// (only without will_wait). With masked, the caller has already set the
// file-creation mask to the repository's.
static int set_lock(struct lock *l, int will_wait, bool masked = false)
{
    char *master = lock_name(l->repository, TRK_MASTER_LOCK);
    SIG_beginCrSect();
    free(l->master_path);
    l->master_path = master;
    l->have_lckdir = 0;
    SIG_endCrSect();
    int waited = 0;
    for (;;) {
        mode_t omask = masked ? 0 : umask((mode_t)trkumask);
        SIG_beginCrSect();
        int r = mkdir(master, 0777);
        int e = errno;
        if (r == 0)
            l->have_lckdir = 1;
        SIG_endCrSect();
        if (!masked)
            umask(omask);
        if (r == 0) {
            if (waited)
                lock_obtained(l->repository);
            return 0;
        }
        if (e != EEXIST) {
            error(0, e, "failed to create lock directory in repository `%s'", l->repository);
            return 1;
        }
        struct stat sb;
        if (stat(master, &sb) < 0) {
            if (errno == ENOENT)
                continue;
            error(0, errno, "couldn't stat lock directory `%s'", master);
            return 1;
        }
        set_lockers_name(&sb);
        if (!will_wait)
            return 2;
        lock_wait(l->repository);
        waited = 1;
    }
}

static void clear_lock(struct lock *l)
{
    SIG_beginCrSect();
    if (l->have_lckdir && rmdir(l->master_path) < 0)
        error(0, errno, "failed to remove lock dir `%s'", l->master_path);
    l->have_lckdir = 0;
    SIG_endCrSect();
}

// Creates an empty lock file whose path is already recorded in *slot.
static int create_lock_file(const char *path, bool masked = false)
{
    mode_t omask = masked ? 0 : umask((mode_t)trkumask);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    int e = errno;
    if (!masked)
        umask(omask);
    if (fd < 0) {
        errno = e;
        return -1;
    }
    close(fd);
    return 0;
}

static void set_path(char **slot, char *path)
{
    SIG_beginCrSect();
    free(*slot);
    *slot = path;
    SIG_endCrSect();
}

void lock_own(void)
{
    lock_take_ownership();
}

const char *lock_reader_file_name(void)
{
    if (!readlock)
        readlock = lock_file_name(TRK_READ_LOCK);
    return readlock;
}

const char *lock_reader_repository(void)
{
    return global_readlock.repository;
}

// The usual read lock: 0, 1 (failure, reported) or, without will_wait, 2
// when the master lock is held by someone else (nothing reported).
static int reader_lock(const char *xrepository, int will_wait)
{
    lock_reader_file_name();
    global_readlock.repository = xstrdup(xrepository);
    // One mask for the master lock and the lock file; waiting for the master
    // lock writes only messages.
    mode_t omask = umask((mode_t)trkumask);
    int status = set_lock(&global_readlock, will_wait, true);
    if (status != 0) {
        umask(omask);
        if (status != 2)
            error(0, 0, "failed to obtain dir lock in repository `%s'", xrepository);
        SIG_beginCrSect();
        free(global_readlock.repository);
        lock_forget_paths(&global_readlock);
        global_readlock.repository = nullptr;
        SIG_endCrSect();
        return status == 2 ? 2 : 1;
    }
    set_path(&global_readlock.readlock_path, lock_name(xrepository, readlock));
    int made = create_lock_file(global_readlock.readlock_path, true);
    int e = errno;
    umask(omask);
    errno = e;
    if (made < 0) {
        error(0, errno, "cannot create read lock in repository `%s'", xrepository);
        set_path(&global_readlock.readlock_path, nullptr);
        clear_lock(&global_readlock);
        SIG_beginCrSect();
        free(global_readlock.repository);
        lock_forget_paths(&global_readlock);
        global_readlock.repository = nullptr;
        SIG_endCrSect();
        return 1;
    }
    clear_lock(&global_readlock);
    return 0;
}

int Reader_Lock(const char *xrepository)
{
    if (noexec)
        return 0;
    lock_take_ownership();
    if (global_readlock.repository || lock_ahead_current(0)) {
        error(0, 0, "Reader_Lock called while read locks set - Help!");
        return 1;
    }
    if (lock_ahead_adopt(xrepository))
        return 0;
    // Holding locks taken ahead, the walk may not wait: it tries first, and
    // lets all of them go before it waits.
    if (lock_ahead_busy()) {
        int status = reader_lock(xrepository, 0);
        if (status != 2)
            return status;
        lock_ahead_drain(0);
    }
    return reader_lock(xrepository, 1);
}

// Whether another process holds a read lock in the directory of `l`.
static int readers_exist(const struct lock *l)
{
    std::string dir = l->master_path;
    dir.erase(dir.rfind('/'));
    DIR *d = opendir(dir.c_str());
    if (!d)
        error(1, errno, "cannot open directory %s", dir.c_str());
    int found = 0;
    errno = 0;
    // The pattern is a plain prefix and a star: most names fail on their
    // first byte, which is checked before the matcher runs.
    static const char prefix[] = TRK_READ_LOCK ".";
    while (struct dirent *dp = readdir(d)) {
        if (dp->d_name[0] != prefix[0] || fnmatch(TRK_READ_LOCK ".*", dp->d_name, 0) != 0) {
            errno = 0;
            continue;
        }
        std::string path = dir + "/" + dp->d_name;
        struct stat sb;
        if (stat(path.c_str(), &sb) == 0)
            set_lockers_name(&sb);
        else if (errno != ENOENT)
            error(0, errno, "cannot stat %s", path.c_str());
        found = 1;
        errno = 0;
        break;
    }
    if (errno)
        error(0, errno, "error reading directory %s", dir.c_str());
    closedir(d);
    return found;
}

// Write-locks one directory without waiting: 0, 1 (error) or 2 (locked).
static int write_lock(struct lock *l)
{
    if (!writelock)
        writelock = lock_file_name(TRK_WRITE_LOCK);
    // One mask for the master lock and the lock file, as for a read lock.
    mode_t omask = umask((mode_t)trkumask);
    int status = set_lock(l, 0, true);
    if (status != 0) {
        umask(omask);
        return status;
    }
    if (readers_exist(l)) {
        umask(omask);
        clear_lock(l);
        return 2;
    }
    set_path(&l->writelock_path, lock_name(l->repository, writelock));
    int made = create_lock_file(l->writelock_path, true);
    int made_errno = errno;
    umask(omask);
    errno = made_errno;
    if (made < 0) {
        int e = errno;
        if (unlink(l->writelock_path) < 0 && errno != ENOENT)
            error(0, errno, "failed to remove lock %s", l->writelock_path);
        set_path(&l->writelock_path, nullptr);
        clear_lock(l);
        error(0, e, "cannot create write lock in repository `%s'", l->repository);
        return 1;
    }
    return 0;
}

static int set_writelock_proc(Node *node, void *)
{
    if (lock_error != 0)
        return 0;
    struct lock *l = (struct lock *)node->data;
    int status = write_lock(l);
    if (status != 0) {
        lock_error = status;
        lock_error_repos = l->repository;
    }
    return 0;
}

// Removes what this process made for `l`; `report` is off in signal handlers,
// which may only make system calls on the names built in advance.
static void lock_simple_remove(struct lock *l, bool report)
{
    if (l->readlock_path && unlink(l->readlock_path) < 0 && errno != ENOENT && report)
        error(0, errno, "failed to remove lock %s", l->readlock_path);
    if (l->writelock_path && unlink(l->writelock_path) < 0 && errno != ENOENT && report)
        error(0, errno, "failed to remove lock %s", l->writelock_path);
    if (l->have_lckdir) {
        if (rmdir(l->master_path) < 0 && report)
            error(0, errno, "failed to remove lock dir %s", l->master_path);
        l->have_lckdir = 0;
    }
    if (report) {
        free(l->readlock_path);
        free(l->writelock_path);
    }
    l->readlock_path = l->writelock_path = nullptr;
}

static int unlock_proc(Node *node, void *)
{
    lock_simple_remove((struct lock *)node->data, true);
    return 0;
}

// Releasing a large write-locked set: the removals of different
// directories do not depend on each other, so a few threads share them;
// what failed is then reported in the list's order, as one by one. Signals
// are held back meanwhile (the callers are in a critical section), and the
// set is whole again before they are delivered.
struct removal {
    struct lock *l;
    int read_err, write_err, dir_err;   // errno of each removal that failed, else 0
};

static void remove_range(removal *r, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        struct lock *l = r[i].l;
        if (l->readlock_path && unlink(l->readlock_path) < 0 && errno != ENOENT)
            r[i].read_err = errno;
        if (l->writelock_path && unlink(l->writelock_path) < 0 && errno != ENOENT)
            r[i].write_err = errno;
        if (l->have_lckdir && rmdir(l->master_path) < 0)
            r[i].dir_err = errno;
    }
}

static const size_t PARALLEL_RELEASE = 64;  // directories, at least

static void remove_locks_in_parallel(List *list)
{
    std::vector<removal> all;
    for (Node *n = list->list->next; n != list->list; n = n->next)
        all.push_back({(struct lock *)n->data, 0, 0, 0});
    const size_t nthreads = 4;
    size_t chunk = (all.size() + nthreads - 1) / nthreads;
    std::vector<std::thread> threads;
    sigset_t block, old;
    sigfillset(&block);
    pthread_sigmask(SIG_BLOCK, &block, &old);   // the threads take no signal
    size_t done_here = 0;
    for (size_t start = chunk; start < all.size(); start += chunk) {
        size_t len = std::min(chunk, all.size() - start);
        try {
            threads.emplace_back(remove_range, all.data() + start, len);
        } catch (...) {
            remove_range(all.data() + start, len);
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    done_here = std::min(chunk, all.size());
    remove_range(all.data(), done_here);
    for (std::thread &t : threads)
        t.join();
    for (removal &r : all) {
        struct lock *l = r.l;
        if (r.read_err)
            error(0, r.read_err, "failed to remove lock %s", l->readlock_path);
        if (r.write_err)
            error(0, r.write_err, "failed to remove lock %s", l->writelock_path);
        if (l->have_lckdir) {
            if (r.dir_err)
                error(0, r.dir_err, "failed to remove lock dir %s", l->master_path);
            l->have_lckdir = 0;
        }
        free(l->readlock_path);
        free(l->writelock_path);
        l->readlock_path = l->writelock_path = nullptr;
    }
}

static void remove_locks(void)
{
    lock_ahead_drain(0);
    if (global_readlock.repository) {
        lock_simple_remove(&global_readlock, true);
        free(global_readlock.repository);
        lock_forget_paths(&global_readlock);
        global_readlock.repository = nullptr;
    }
    if (locklist) {
        // Only what is still there counts: after the signal clean-up has
        // removed everything (the fatal exit from a handler comes here
        // next), nothing is left and no thread is started.
        size_t n = 0;
        for (Node *p = locklist->list->next; p != locklist->list && n < PARALLEL_RELEASE;
             p = p->next) {
            const struct lock *l = (const struct lock *)p->data;
            n += l->have_lckdir || l->readlock_path || l->writelock_path;
        }
        if (n >= PARALLEL_RELEASE)
            remove_locks_in_parallel(locklist);
        else
            walklist(locklist, unlock_proc, nullptr);
        locklist = nullptr;
    }
}

int Writer_Lock(List *list)
{
    if (noexec)
        return 0;
    lock_take_ownership();
    if (locklist) {
        error(0, 0, "Writer_Lock called while write locks set - Help!");
        return 1;
    }
    // This process's own read locks taken ahead would look like another
    // reader's, and a writer must hold nothing else when it waits; the
    // walk's current read lock stays, as a read lock taken the usual way.
    lock_ahead_drain(1);
    std::string waited_for;
    for (;;) {
        lock_error = 0;
        lock_error_repos = nullptr;
        snprintf(lockers_name, sizeof lockers_name, "unknown");
        SIG_beginCrSect();
        locklist = list;
        SIG_endCrSect();
        walklist(list, set_writelock_proc, nullptr);
        switch (lock_error) {
        case 0:
            if (!waited_for.empty())
                lock_obtained(waited_for.c_str());
            return 0;
        case 1:
            Lock_Cleanup();
            error(0, 0, "lock failed - giving up");
            return 1;
        case 2:
            waited_for = lock_error_repos;
            SIG_beginCrSect();
            remove_locks();
            SIG_endCrSect();
            lock_wait(waited_for.c_str());
            break;
        default:
            error(0, 0, "unknown lock status %d in Writer_Lock", lock_error);
            return 1;
        }
    }
}

void lock_dir_for_write(const char *repository)
{
    if (noexec)
        return;
    lock_take_ownership();
    if (!repository || (locked_dir && strcmp(locked_dir, repository) == 0))
        return;
    if (locked_dir)
        Lock_Cleanup();
    locked_dir = xstrdup(repository);
    locked_list = getlist();
    Node *node = getnode();
    node->type = LOCK;
    node->key = xstrdup(repository);
    node->data = lock_create(repository);
    node->delproc = lock_delproc;
    addnode(locked_list, node);
    if (Writer_Lock(locked_list) != 0)
        error(1, 0, "lock failed - giving up");
}

void Lock_Cleanup(void)
{
    if (in_lock_cleanup || lock_owner_pid != my_pid())
        return;
    in_lock_cleanup = 1;
    SIG_beginCrSect();
    remove_locks();
    dellist(&lock_tree_list);
    if (locked_dir) {
        dellist(&locked_list);
        free(locked_dir);
        locked_dir = nullptr;
    }
    SIG_endCrSect();
    in_lock_cleanup = 0;
}

static int unlock_sig_proc(Node *node, void *)
{
    lock_simple_remove((struct lock *)node->data, false);
    return 0;
}

void Lock_Cleanup_sig(int)
{
    // Signals are held back while the state changes, so it is whole here.
    if (in_lock_cleanup || lock_owner_pid != getpid())
        return;
    in_lock_cleanup = 1;
    int e = errno;
    lock_ahead_cleanup_sig();
    if (global_readlock.repository)
        lock_simple_remove(&global_readlock, false);
    if (locklist)
        walklist(locklist, unlock_sig_proc, nullptr);
    errno = e;
    in_lock_cleanup = 0;
}

void Reader_Unlock(void)
{
    if (lock_owner_pid != my_pid() || lock_ahead_current(1) || !global_readlock.repository)
        return;
    SIG_beginCrSect();
    lock_simple_remove(&global_readlock, true);
    free(global_readlock.repository);
    lock_forget_paths(&global_readlock);
    global_readlock.repository = nullptr;
    SIG_endCrSect();
}

// Collects each directory the walk visits once, as a LOCK node.
static int lock_filesdoneproc(void *, int err, const char *repository, const char *,
                              List *)
{
    if (!repository)
        return err;
    Node *p = getnode();
    p->type = LOCK;
    p->key = xstrdup(repository);
    p->data = lock_create(repository);
    p->delproc = lock_delproc;
    if (addnode(lock_tree_list, p) != 0)
        freenode(p);
    return err;
}

void lock_tree_for_write(int argc, char **argv, int local, int aflag)
{
    if (noexec)
        return;
    lock_take_ownership();
    if (locklist) {
        error(0, 0, "Writer_Lock called while write locks set - Help!");
        error(1, 0, "lock failed - giving up");
    }
    SIG_beginCrSect();
    dellist(&lock_tree_list);
    lock_tree_list = getlist();
    SIG_endCrSect();
    start_recursion(nullptr, lock_filesdoneproc, nullptr, nullptr, nullptr, argc, argv,
                    local, SCAN_LOCAL, aflag, 0, nullptr, 0);
    // One order for every writer: no two can each hold what the other waits for.
    sortlist(lock_tree_list, fsortcmp);
    if (Writer_Lock(lock_tree_list) != 0)
        error(1, 0, "lock failed - giving up");
}
