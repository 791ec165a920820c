// Read-ahead for the walk; the contract is in readahead.h.
//
// The batch's files are claimed strictly in order (`next`), by a thread or
// by the walk itself when it gets there first, and only below `limit`, the
// walk's position plus the window. Every field of an item is written by the
// one that claimed it and read by the walk after the item's `state` says it
// is done. Threads sleep on the pool's mutex only when nothing is left to
// claim and are woken when half a window is free again, so that the walk
// seldom makes a system call for them; a thread takes up and leaves a batch
// under the mutex, which is how ending a batch knows whom to wait for.
#include "readahead.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

enum { ITEM_WAITING, ITEM_BUSY, ITEM_DONE };

struct ra_item {
    std::string name;
    std::atomic<int> state{ITEM_WAITING};
    struct readahead_rcs rcs = {nullptr, nullptr, 0, 0, 0, 0};
    int fd = -1;                        // rcs.fp once the walk takes it
    bool rcs_taken = false;
    int stat_rc = -1;
    int stat_errno = 0;
    struct stat st;
    bool stat_taken = false;
    void *extra = nullptr;              // the extra work's result, until taken
};

struct ra_batch {
    std::string repository;
    int what = 0;
    size_t block_size = 0;
    int dirfd = AT_FDCWD;               // the working directory, for the threads
    std::unique_ptr<ra_item[]> items;
    size_t n = 0;
    std::atomic<size_t> next{0};        // the first item not claimed
    std::atomic<size_t> limit{0};       // items below this may be claimed
    std::atomic<int> busy{0};           // threads working on this batch
    size_t cur = (size_t)-1;            // the walk's item (the walk's own)
    const struct readahead_extra *extra = nullptr;
    void *extra_batch = nullptr;        // extra->begin's closure
};

// Never destroyed: threads may still be waiting on it when the program ends.
struct ra_pool {
    std::mutex m;
    std::condition_variable work;       // for the threads: more to claim
    std::condition_variable done;       // for the walk: an item finished
    std::atomic<ra_batch *> batch{nullptr};
    std::atomic<int> sleeping{0};       // threads waiting for work
    std::atomic<int> walk_waits{0};     // the walk waits for an item
    int threads = 0;                    // started
};

ra_pool *pool;
ra_batch *current;                      // the walk's batch (also without threads)
int configured = 0;
const size_t RA_MIN_BATCH = 8;

void read_rcs(const ra_batch &b, ra_item &it)
{
    // open, not fopen: the streams of a process share one lock, which the
    // walk takes to close the previous file. The walk makes the stream.
    std::string path = b.repository + "/" + it.name + ",v";
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        it.rcs.err = errno;
        if (errno != ENOENT)
            return;
        path = b.repository + "/Attic/" + it.name + ",v";
        fd = open(path.c_str(), O_RDONLY);
        if (fd < 0) {
            it.rcs.attic_err = errno;
            return;
        }
        it.rcs.in_attic = 1;
    }
    it.fd = fd;
    char *block = static_cast<char *>(malloc(b.block_size + 1));
    if (!block)
        return;                         // the reader reads it itself
    ssize_t got;
    while ((got = pread(fd, block, b.block_size, 0)) < 0 && errno == EINTR)
        ;
    if (got < 0) {
        free(block);
        return;
    }
    it.rcs.block = block;
    it.rcs.len = (size_t)got;
}

// `helper`: a thread, not the walk, which does the extra work itself when
// it gets there.
void do_item(const ra_batch &b, ra_item &it, bool helper)
{
    if (b.what & RA_RCS)
        read_rcs(b, it);
    if (b.what & RA_STAT) {
        it.stat_rc = fstatat(b.dirfd, it.name.c_str(), &it.st, AT_SYMLINK_NOFOLLOW);
        it.stat_errno = it.stat_rc < 0 ? errno : 0;
    }
    if (helper && b.extra_batch && it.fd >= 0 && !it.rcs.in_attic && (b.what & RA_STAT)
        && it.stat_rc < 0 && it.stat_errno == ENOENT)
        it.extra = b.extra->work(b.extra_batch, b.dirfd, it.name.c_str(), it.fd, it.rcs.block,
                                 it.rcs.len);
}

// Claims the next item below the limit: its index, or n when there is none.
size_t claim(ra_batch *b)
{
    size_t i = b->next.load(std::memory_order_relaxed);
    while (i < b->limit.load(std::memory_order_acquire)) {
        if (b->next.compare_exchange_weak(i, i + 1, std::memory_order_acq_rel))
            return i;
    }
    return b->n;
}

// The item is done; the walk is woken if it sleeps. The store and the
// load below pair with the walk's count and check in readahead_at (both
// sequentially consistent): one of the two sides always sees the other.
void finish(ra_pool *p, ra_item &it)
{
    it.state.store(ITEM_DONE, std::memory_order_seq_cst);
    if (p->walk_waits.load(std::memory_order_seq_cst) > 0) {
        std::lock_guard<std::mutex> lk(p->m);
        p->done.notify_all();
    }
}

bool has_work(ra_pool *p)
{
    ra_batch *c = p->batch.load(std::memory_order_seq_cst);
    return c && c->next.load(std::memory_order_seq_cst) < c->limit.load(std::memory_order_seq_cst);
}

// A thread takes up a batch under the mutex, counted in `busy`, so that
// readahead_end, which drops the batch under the same mutex, knows whom to
// wait for before the batch is freed.
void worker(ra_pool *p)
{
    std::unique_lock<std::mutex> lk(p->m);
    for (;;) {
        p->sleeping.fetch_add(1, std::memory_order_seq_cst);
        p->work.wait(lk, [p] { return has_work(p); });
        p->sleeping.fetch_sub(1, std::memory_order_seq_cst);
        ra_batch *b = p->batch.load(std::memory_order_seq_cst);
        b->busy.fetch_add(1, std::memory_order_seq_cst);
        lk.unlock();
        size_t i;
        while ((i = claim(b)) < b->n) {
            b->items[i].state.store(ITEM_BUSY, std::memory_order_relaxed);
            do_item(*b, b->items[i], true);
            finish(p, b->items[i]);
        }
        // A checkout writes each directory it reads: the next batch comes
        // soon, and a thread that is awake takes its first files before the
        // walk gets to them itself.
        bool linger = b->extra_batch != nullptr;
        lk.lock();
        if (b->busy.fetch_sub(1, std::memory_order_seq_cst) == 1)
            p->done.notify_all();
        if (linger) {
            lk.unlock();
            // Only the pointer may be looked at here: this thread no longer
            // counts in the batch's `busy`, so readahead_end may free it.
            for (int spin = 0; spin < 20000; ++spin) {
                ra_batch *c = p->batch.load(std::memory_order_seq_cst);
                if (c && c != b)
                    break;
                cpu_relax();
            }
            lk.lock();
        }
    }
}

// A child of fork has none of the threads: it starts afresh (the old pool's
// mutex may even have been held when the parent forked).
void forget_pool(void)
{
    pool = nullptr;
    current = nullptr;
}

void start_threads(int n)
{
    static bool hooked = (pthread_atfork(nullptr, nullptr, forget_pool), true);
    (void)hooked;
    pool = new ra_pool;
    // The threads inherit a mask that blocks everything: the handlers run on
    // the walk's thread only, where the critical sections are.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    for (int i = 0; i < n; ++i) {
        try {
            std::thread(worker, pool).detach();
            ++pool->threads;
        } catch (...) {
            break;                      // fewer threads, or the walk alone
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void release(const ra_batch &b, ra_item &it)
{
    if (it.extra) {
        b.extra->discard(it.extra);
        it.extra = nullptr;
    }
    if (!it.rcs_taken) {
        if (it.fd >= 0)
            close(it.fd);
        free(it.rcs.block);
    }
    it.fd = -1;
    it.rcs.fp = nullptr;
    it.rcs.block = nullptr;
}

void wake_threads(ra_pool *p)
{
    if (p->sleeping.load(std::memory_order_seq_cst) > 0) {
        std::lock_guard<std::mutex> lk(p->m);
        p->work.notify_all();
    }
}

} // namespace

const struct readahead_extra *readahead_extra_hook = nullptr;

int readahead_threads(void)
{
    if (configured)
        return configured;
    int n = 0;
    if (const char *v = getenv("TRK_THREADS"))
        n = atoi(v);
    if (n <= 0) {
        unsigned hw = std::thread::hardware_concurrency();
        n = hw >= 8 ? 4 : hw >= 4 ? 3 : hw >= 2 ? 2 : 1;
    }
    configured = n > RA_MAX_THREADS ? RA_MAX_THREADS : n;
    return configured;
}

void readahead_begin(const char *repository, const char *const *names, size_t n, int what,
                     size_t block_size)
{
    if (current || n == 0 || !what)
        return;                         // a walk inside a walk reads for itself
    if (!repository)
        what &= ~RA_RCS;
    auto b = std::make_unique<ra_batch>();
    b->repository = repository ? repository : "";
    b->what = what;
    b->block_size = block_size;
    b->n = n;
    b->items = std::make_unique<ra_item[]>(n);
    for (size_t i = 0; i < n; ++i)
        b->items[i].name = names[i];
    int helpers = readahead_threads() - 1;
    void *extra_batch = nullptr;
    if (helpers > 0 && readahead_extra_hook && (what & RA_RCS) && (what & RA_STAT))
        extra_batch = readahead_extra_hook->begin(repository, n);
    // A few files are read faster by the walk than a sleeping thread wakes;
    // writing them is not.
    if (n < RA_MIN_BATCH && !extra_batch)
        helpers = 0;
    if (helpers > 0 && !pool)
        start_threads(helpers);
    bool threaded = helpers > 0 && pool && pool->threads > 0;
    if (threaded && (what & RA_STAT)) {
        b->dirfd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (b->dirfd < 0)
            b->what &= ~RA_STAT;
    }
    if (extra_batch && threaded && (b->what & RA_STAT)) {
        b->extra = readahead_extra_hook;
        b->extra_batch = extra_batch;
    } else if (extra_batch) {
        readahead_extra_hook->end(extra_batch);
    }
    current = b.release();
    if (threaded) {
        current->limit.store(n < RA_WINDOW ? n : RA_WINDOW, std::memory_order_seq_cst);
        {
            std::lock_guard<std::mutex> lk(pool->m);
            pool->batch.store(current, std::memory_order_seq_cst);
        }
        wake_threads(pool);
    }
}

void readahead_at(size_t i)
{
    ra_batch *b = current;
    if (!b || i >= b->n)
        return;
    // What the walk left of the file it is leaving is of no more use.
    if (b->cur < b->n && b->items[b->cur].extra) {
        b->extra->discard(b->items[b->cur].extra);
        b->items[b->cur].extra = nullptr;
    }
    b->cur = i;
    ra_item &it = b->items[i];
    if (!pool || pool->batch.load(std::memory_order_relaxed) != b) {
        if (it.state.load(std::memory_order_relaxed) == ITEM_WAITING) {
            do_item(*b, it, false);
            it.state.store(ITEM_DONE, std::memory_order_relaxed);
        }
        return;
    }
    size_t limit = i + RA_WINDOW < b->n ? i + RA_WINDOW : b->n;
    size_t old = b->limit.load(std::memory_order_relaxed);
    if (limit > old) {
        b->limit.store(limit, std::memory_order_seq_cst);
        // Waking costs a system call: only for half a window of new work.
        if (limit - b->next.load(std::memory_order_acquire) >= RA_WINDOW / 2 || limit == b->n)
            wake_threads(pool);
    }
    if (it.state.load(std::memory_order_acquire) == ITEM_DONE)
        return;
    size_t expect = i;
    if (b->next.compare_exchange_strong(expect, i + 1, std::memory_order_acq_rel)) {
        // The threads have not got here: the walk reads this one itself.
        do_item(*b, it, false);
        it.state.store(ITEM_DONE, std::memory_order_release);
        return;
    }
    // A file being read is done in microseconds: waiting for it costs less
    // than sleeping and being woken.
    for (int spin = 0; spin < 20000; ++spin) {
        if (it.state.load(std::memory_order_acquire) == ITEM_DONE)
            return;
        cpu_relax();
    }
    std::unique_lock<std::mutex> lk(pool->m);
    pool->walk_waits.fetch_add(1, std::memory_order_seq_cst);
    pool->done.wait(lk, [&it] { return it.state.load(std::memory_order_seq_cst) == ITEM_DONE; });
    pool->walk_waits.fetch_sub(1, std::memory_order_seq_cst);
}

static ra_item *at_file(const char *file)
{
    ra_batch *b = current;
    if (!b || b->cur >= b->n)
        return nullptr;
    ra_item &it = b->items[b->cur];
    return it.state.load(std::memory_order_acquire) == ITEM_DONE && it.name == file ? &it
                                                                                    : nullptr;
}

int readahead_take_rcs(const char *repository, const char *file, struct readahead_rcs *out)
{
    ra_item *it = at_file(file);
    if (!it || it->rcs_taken || !(current->what & RA_RCS) || current->repository != repository)
        return 0;
    it->rcs_taken = true;
    *out = it->rcs;
    if (it->fd >= 0) {
        out->fp = fdopen(it->fd, "rb");
        if (!out->fp) {
            close(it->fd);
            free(out->block);
            it->fd = -1;
            it->rcs.block = nullptr;
            it->rcs_taken = false;
            return 0;                   // the reader opens it itself
        }
    }
    it->fd = -1;
    it->rcs.fp = nullptr;
    it->rcs.block = nullptr;
    return 1;
}

int readahead_take_stat(const char *file, int *rc, struct stat *st)
{
    ra_item *it = at_file(file);
    if (!it || it->stat_taken || !(current->what & RA_STAT))
        return 0;
    it->stat_taken = true;
    *rc = it->stat_rc;
    *st = it->st;
    return 1;
}

void *readahead_take_extra(const char *file)
{
    ra_item *it = at_file(file);
    if (!it)
        return nullptr;
    void *r = it->extra;
    it->extra = nullptr;
    return r;
}

void readahead_put_stat(const char *file, const struct stat *st)
{
    ra_item *it = at_file(file);
    if (!it || !(current->what & RA_STAT)) {
        readahead_forget(file);
        return;
    }
    it->stat_rc = 0;
    it->st = *st;
    it->stat_taken = false;
}

void readahead_forget(const char *file)
{
    ra_batch *b = current;
    if (!b)
        return;
    // Only the walk's current file can still be looked at for the first
    // time; the ones before it have had their turn.
    for (size_t i = b->cur == (size_t)-1 ? 0 : b->cur; i < b->n; ++i) {
        if (b->items[i].name == file) {
            b->items[i].stat_taken = true;
            return;
        }
    }
}

void readahead_end(void)
{
    ra_batch *b = current;
    if (!b)
        return;
    if (pool && pool->batch.load(std::memory_order_relaxed) == b) {
        std::unique_lock<std::mutex> lk(pool->m);
        b->limit.store(0, std::memory_order_seq_cst);       // nothing more is claimed
        pool->batch.store(nullptr, std::memory_order_seq_cst);
        pool->done.wait(lk, [b] { return b->busy.load(std::memory_order_seq_cst) == 0; });
    }
    for (size_t i = 0; i < b->n; ++i)
        release(*b, b->items[i]);
    if (b->extra_batch)
        b->extra->end(b->extra_batch);
    if (b->dirfd >= 0 && b->dirfd != AT_FDCWD)
        close(b->dirfd);
    current = nullptr;
    delete b;
}
