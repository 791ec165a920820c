// Read locks taken ahead of the walk; the contract is in lockahead.h.
//
// Slot states; who moves a slot from one to the next:
//
//   FREE --walk--> QUEUED --thread or walk--> TRYING --> HELD | GAVE_UP
//   HELD --walk--> REL_QUEUED --thread or walk--> RELEASING --> FREE
//   QUEUED, GAVE_UP --walk--> FREE
//
// The walk claims QUEUED and REL_QUEUED slots itself (compare-and-swap)
// when it cannot wait for a thread; TRYING and RELEASING belong to whoever
// claimed them. A thread counts itself in `inflight` before it looks at a
// slot and checks `stop` after that, so the signal clean-up, which sets
// `stop` and then waits for `inflight` to drop to zero, never races a
// system call. The walk changes slots inside critical sections, so a
// signal never finds one half changed on its thread.
#include "lockahead.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lock.h"
#include "parseinfo.h"
#include "rcs.h"
#include "readahead.h"
#include "sighandle.h"
#include "trk.h"

namespace {

enum { LA_FREE, LA_QUEUED, LA_TRYING, LA_HELD, LA_GAVE_UP, LA_REL_QUEUED, LA_RELEASING };

const int LA_NONE = -1;                 // plan entry: no slot yet
const int LA_DONE = -2;                 // plan entry: not to be tried (again)

struct la_slot {
    std::atomic<int> state{LA_FREE};
    std::atomic<int> have_master{0};    // the master lock directory is ours
    std::atomic<int> have_file{0};      // the read-lock file is ours
    int rmdir_err = 0;                  // errno of a failed removal, reported by the walk
    int unlink_err = 0;
    // Set by the walk while FREE; kept until the slot is used again, so
    // that the clean-up and the messages can still name them.
    char *repository = nullptr;
    char *master_path = nullptr;
    char *file_path = nullptr;
    // The repository's subdirectories, listed by the thread after a try
    // that succeeded when `want_kids`; read by the walk once HELD.
    bool want_kids = false;
    std::vector<std::string> kids;
    // The walk's bookkeeping: the plan entry this lock is for (frame -1: none).
    int frame = -1;
    size_t index = 0;
    size_t kids_done = 0;               // kids looked at for a guess
    std::string guessed_from;           // a guess: the parent's repository, else ""
};

// One directory's list of subdirectories, as the walk will enter them.
struct la_frame {
    std::vector<std::string> repos;
    std::vector<int> slot;              // slot index, LA_NONE or LA_DONE
    size_t cursor = 0;                  // the first not yet entered
};

// Never destroyed: the threads may still wait on it when the program ends.
struct la_pool {
    std::mutex m;
    std::condition_variable work;       // for the threads: the queue has work
    std::condition_variable done;       // for the walk: a slot has settled
    std::deque<int> tries;              // slots to try, taken first
    std::deque<int> releases;           // slots to release
    std::atomic<int> sleeping{0};
    std::atomic<int> walk_waits{0};
    int threads = 0;
};

la_slot slots[LA_SLOTS];
std::atomic<int> stop{0};
std::atomic<int> inflight{0};
la_pool *pool;
std::vector<la_frame> *frames;          // the plan, innermost list last
int passed = -1;                        // slot of the directory just entered, until used or left
int current = -1;                       // slot that is the walk's read lock
int enabled = -1;                       // -1: not yet decided for this walk
bool fix_modes;                         // the umask alone does not give the lock modes
mode_t dir_mode, file_mode;

// ---- the system calls, for a thread or the walk ----

// Whether this thread's file-creation mask is the repository's: a thread
// that has its own (Linux: unshare CLONE_FS) sets it once, the walk around
// each try.
thread_local bool masked;

// The subdirectories of a held directory, sorted: a guess at what the walk
// will enter after it, before the walk reads the directory itself.
void list_kids(la_slot &l)
{
    l.kids.clear();
    DIR *d = opendir(l.repository);
    if (!d)
        return;
    while (struct dirent *dp = readdir(d)) {
        const char *n = dp->d_name;
        size_t len = strlen(n);
        if (dp->d_type != DT_DIR || strcmp(n, ".") == 0 || strcmp(n, "..") == 0 ||
            strcmp(n, TRK_MASTER_LOCK) == 0 || strcmp(n, "Attic") == 0 ||
            strcmp(n, "TRK") == 0 || (len > 2 && strcmp(n + len - 2, RCSEXT) == 0))
            continue;
        l.kids.emplace_back(n);
    }
    closedir(d);
    std::sort(l.kids.begin(), l.kids.end());
}

// Tries the read lock of slot `l` without waiting: LA_HELD or LA_GAVE_UP.
int try_lock(la_slot &l)
{
    // Without the repository's mask in place, the modes are passed and
    // corrected where the mask takes bits away.
    bool fix = !masked && fix_modes;
    if (mkdir(l.master_path, masked ? 0777 : dir_mode) != 0)
        return LA_GAVE_UP;              // held by another process, or an error the walk will meet
    l.have_master.store(1, std::memory_order_relaxed);
    if (fix)
        chmod(l.master_path, dir_mode);
    int fd = open(l.file_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, masked ? 0666 : file_mode);
    bool created = fd >= 0;
    if (fd < 0 && errno == EEXIST)
        fd = open(l.file_path, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        rmdir(l.master_path);
        l.have_master.store(0, std::memory_order_relaxed);
        return LA_GAVE_UP;
    }
    l.have_file.store(1, std::memory_order_relaxed);
    if (created && fix)
        fchmod(fd, file_mode);
    close(fd);
    l.rmdir_err = rmdir(l.master_path) == 0 ? 0 : errno;
    l.have_master.store(0, std::memory_order_relaxed);
    if (l.want_kids)
        list_kids(l);
    return LA_HELD;
}

void release_lock(la_slot &l)
{
    l.unlink_err = unlink(l.file_path) == 0 || errno == ENOENT ? 0 : errno;
    l.have_file.store(0, std::memory_order_relaxed);
}

void notify_walk(la_pool *p)
{
    if (p->walk_waits.load(std::memory_order_seq_cst) > 0) {
        std::lock_guard<std::mutex> lk(p->m);
        p->done.notify_all();
    }
}

// A thread's turn at slot s: whatever it was queued for, if still wanted.
void run_slot(la_pool *p, int s)
{
    inflight.fetch_add(1, std::memory_order_seq_cst);
    if (stop.load(std::memory_order_seq_cst)) {
        inflight.fetch_sub(1, std::memory_order_seq_cst);
        return;
    }
    la_slot &l = slots[s];
    int st = LA_QUEUED;
    // The stores are ordered before the check of walk_waits in notify_walk.
    if (l.state.compare_exchange_strong(st, LA_TRYING, std::memory_order_acq_rel)) {
        l.state.store(try_lock(l), std::memory_order_seq_cst);
    } else if (st = LA_REL_QUEUED,
               l.state.compare_exchange_strong(st, LA_RELEASING, std::memory_order_acq_rel)) {
        release_lock(l);
        l.state.store(LA_FREE, std::memory_order_seq_cst);
    }
    inflight.fetch_sub(1, std::memory_order_seq_cst);
    notify_walk(p);
}

void worker(la_pool *p, mode_t mask)
{
#ifdef CLONE_FS
    if (unshare(CLONE_FS) == 0) {
        umask(mask);
        masked = true;
    }
#endif
    std::unique_lock<std::mutex> lk(p->m);
    for (;;) {
        while (p->tries.empty() && p->releases.empty()) {
            p->sleeping.fetch_add(1, std::memory_order_seq_cst);
            p->work.wait(lk);
            p->sleeping.fetch_sub(1, std::memory_order_seq_cst);
        }
        std::deque<int> &q = p->tries.empty() ? p->releases : p->tries;
        int s = q.front();
        q.pop_front();
        lk.unlock();
        run_slot(p, s);
        lk.lock();
    }
}

// A child of fork has none of the threads, and the locks are the parent's:
// it forgets them (memory only).
void forget_all(void)
{
    pool = nullptr;
    frames = nullptr;
    for (la_slot &l : slots) {
        l.state.store(LA_FREE);
        l.have_master.store(0);
        l.have_file.store(0);
        l.repository = l.master_path = l.file_path = nullptr;
        l.frame = -1;
    }
    passed = current = -1;
    enabled = -1;
    stop.store(0);
    inflight.store(0);
}

void start_pool(int n)
{
    static bool hooked = (pthread_atfork(nullptr, nullptr, forget_all), true);
    (void)hooked;
    pool = new la_pool;
    // The threads take no signal: the handlers run on the walk's thread.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    for (int i = 0; i < n; ++i) {
        try {
            std::thread(worker, pool, (mode_t)trkumask).detach();
            ++pool->threads;
        } catch (...) {
            break;
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// ---- the walk's side ----

bool active(void)
{
    if (enabled >= 0)
        return enabled != 0;
    enabled = 0;
    int helpers = readahead_threads() - 1;
    if (noexec || client_active || lock_dir || helpers <= 0 ||
        stop.load(std::memory_order_relaxed))
        return false;
    if (helpers > 8)
        helpers = 8;                    // more only adds contention in the directories
    lock_own();
    if (!pool)
        start_pool(helpers);
    if (!pool || pool->threads == 0)
        return false;
    if (!frames)
        frames = new std::vector<la_frame>;
    // The usual lock is made with the repository's mask in place; the
    // threads cannot change the process's mask, so they pass the modes
    // and correct them when the mask would take bits away.
    dir_mode = 0777 & ~(mode_t)trkumask;
    file_mode = 0666 & ~(mode_t)trkumask;
    mode_t mask = umask(0);
    umask(mask);
    fix_modes = (dir_mode & mask) != 0 || (file_mode & mask) != 0;
    enabled = 1;
    return true;
}

// Queues slot s for the threads; a sleeping one is woken only when the
// awake ones have more than enough to do (each looks at the queue before it
// sleeps). Tries go first; a release wakes one only when none is awake.
void queue_slot(int s, bool is_try)
{
    bool wake;
    {
        std::lock_guard<std::mutex> lk(pool->m);
        std::deque<int> &q = is_try ? pool->tries : pool->releases;
        q.push_back(s);
        int awake = pool->threads - pool->sleeping.load(std::memory_order_relaxed);
        wake = is_try ? pool->tries.size() > (size_t)awake : awake == 0;
    }
    // Outside the mutex: the woken thread need not wait for it. A thread
    // that found the queues empty is already waiting, so none is missed.
    if (wake)
        pool->work.notify_one();
}

// Waits while slot s is in state `busy` (claimed by a thread).
void wait_while(int s, int busy)
{
    la_slot &l = slots[s];
    for (int spin = 0; spin < 20000; ++spin) {
        if (l.state.load(std::memory_order_acquire) != busy)
            return;
        cpu_relax();
    }
    std::unique_lock<std::mutex> lk(pool->m);
    pool->walk_waits.fetch_add(1, std::memory_order_seq_cst);
    pool->done.wait(lk, [&l, busy] { return l.state.load(std::memory_order_seq_cst) != busy; });
    pool->walk_waits.fetch_sub(1, std::memory_order_seq_cst);
}

// Reports what a thread could not remove, as the usual lock would have.
void report_errors(la_slot &l)
{
    if (l.rmdir_err) {
        error(0, l.rmdir_err, "failed to remove lock dir `%s'", l.master_path);
        l.rmdir_err = 0;
    }
    if (l.unlink_err) {
        error(0, l.unlink_err, "failed to remove lock %s", l.file_path);
        l.unlink_err = 0;
    }
}

void unplan(int s)
{
    la_slot &l = slots[s];
    if (l.frame >= 0 && frames && (size_t)l.frame < frames->size()) {
        la_frame &f = (*frames)[(size_t)l.frame];
        if (l.index < f.slot.size() && f.slot[l.index] == s)
            f.slot[l.index] = l.index < f.cursor ? LA_DONE : LA_NONE;
    }
    l.frame = -1;
}

// Lets go of slot s at once when nothing is held, else hands the release
// to the threads (or, without `async`, makes it here and now). Returns
// false when s is claimed by a thread and must be looked at again.
bool drop(int s, bool async)
{
    la_slot &l = slots[s];
    SIG_beginCrSect();
    int st = l.state.load(std::memory_order_acquire);
    bool settled = true;
    switch (st) {
    case LA_QUEUED:
        if (!l.state.compare_exchange_strong(st, LA_FREE, std::memory_order_acq_rel))
            settled = false;
        break;
    case LA_GAVE_UP:
        l.state.store(LA_FREE, std::memory_order_release);
        break;
    case LA_HELD:
        report_errors(l);
        if (async) {
            l.state.store(LA_REL_QUEUED, std::memory_order_release);
            queue_slot(s, false);
            break;
        }
        release_lock(l);
        report_errors(l);
        l.state.store(LA_FREE, std::memory_order_release);
        break;
    case LA_REL_QUEUED:
        if (async)
            break;
        if (!l.state.compare_exchange_strong(st, LA_RELEASING, std::memory_order_acq_rel)) {
            settled = false;
            break;
        }
        release_lock(l);
        report_errors(l);
        l.state.store(LA_FREE, std::memory_order_release);
        break;
    case LA_TRYING:
    case LA_RELEASING:
        settled = async && st == LA_RELEASING;
        break;
    default:
        break;
    }
    if (settled) {
        unplan(s);
        if (passed == s)
            passed = -1;
        if (current == s)
            current = -1;
    }
    SIG_endCrSect();
    return settled;
}

// Slot s settled, waiting for a thread that has claimed it.
void drop_now(int s, bool async)
{
    while (!drop(s, async)) {
        int st = slots[s].state.load(std::memory_order_acquire);
        if (stop.load(std::memory_order_seq_cst) && (st == LA_TRYING || st == LA_RELEASING)) {
            // After the signal clean-up no thread works any more, and what
            // the slot held is gone.
            slots[s].state.store(LA_FREE);
            continue;
        }
        if (st == LA_TRYING || st == LA_RELEASING)
            wait_while(s, st);
    }
}

// Slots that a drop could not settle yet (claimed by a thread).
std::vector<int> pending_drops;

void drop_later(int s)
{
    if (!drop(s, true))
        pending_drops.push_back(s);
}

void retry_pending_drops(void)
{
    for (size_t i = 0; i < pending_drops.size();) {
        if (drop(pending_drops[i], true)) {
            pending_drops[i] = pending_drops.back();
            pending_drops.pop_back();
        } else {
            ++i;
        }
    }
}

bool in_use(const std::string &repos)
{
    const char *usual = lock_reader_repository();
    if (usual && repos == usual)
        return true;
    for (la_slot &l : slots)
        if (l.state.load(std::memory_order_acquire) != LA_FREE && l.repository &&
            repos == l.repository)
            return true;
    return false;
}

// The distance of slot s from the walk, in plan entries (large: none).
size_t distance(int s)
{
    const la_slot &l = slots[s];
    if (l.frame < 0)
        return (size_t)-1;
    size_t d = 0;
    for (size_t f = frames->size(); f-- > (size_t)l.frame + 1;)
        d += (*frames)[f].repos.size() - (*frames)[f].cursor;
    return d + (l.index - (*frames)[(size_t)l.frame].cursor);
}

int free_slot(void)
{
    for (int s = 0; s < LA_SLOTS; ++s) {
        la_slot &l = slots[s];
        if (l.state.load(std::memory_order_acquire) != LA_FREE)
            continue;
        report_errors(l);
        return s;
    }
    // None free: the held lock farthest from the walk makes room, when it
    // is out of the window.
    int far = -1;
    size_t far_d = LA_WINDOW - 1;
    for (int s = 0; s < LA_SLOTS; ++s) {
        if (s == current || s == passed || slots[s].state.load() != LA_HELD)
            continue;
        size_t d = distance(s);
        if (d > far_d) {
            far = s;
            far_d = d;
        }
    }
    if (far >= 0)
        drop_later(far);
    return -1;
}

// Publishes slot s as a try of `repository` and queues it.
void start_try(int s, const std::string &repository, int frame, size_t index,
               const char *guessed_from)
{
    la_slot &l = slots[s];
    // Built before the slot is published; freed only while FREE.
    char *repos = xstrdup(repository.c_str());
    char *master = lock_name(repos, TRK_MASTER_LOCK);
    char *file = lock_name(repos, lock_reader_file_name());
    SIG_beginCrSect();
    free(l.repository);
    free(l.master_path);
    free(l.file_path);
    l.repository = repos;
    l.master_path = master;
    l.file_path = file;
    l.frame = frame;
    l.index = index;
    l.want_kids = true;
    l.kids.clear();
    l.kids_done = 0;
    l.guessed_from = guessed_from ? guessed_from : "";
    l.state.store(LA_QUEUED, std::memory_order_release);
    if (frame >= 0)
        (*frames)[(size_t)frame].slot[index] = s;
    SIG_endCrSect();
    queue_slot(s, true);
}

bool guessed(const la_slot &l)
{
    return !l.guessed_from.empty() && l.state.load(std::memory_order_acquire) != LA_FREE;
}

// Guesses: the subdirectories of the directories just ahead, as their
// repositories list them, so that their locks are on the way before the
// walk has read the directory above them. A wrong guess costs a try and a
// release; the walk takes guessed locks over by name.
void guess_from(int s, int &budget)
{
    la_slot &l = slots[s];
    if (l.state.load(std::memory_order_acquire) != LA_HELD)
        return;
    while (budget > 0 && l.kids_done < l.kids.size()) {
        std::string r = std::string(l.repository) + "/" + l.kids[l.kids_done];
        if (in_use(r)) {
            ++l.kids_done;
            continue;
        }
        int t = -1;
        for (int k = 0; k < LA_SLOTS && t < 0; ++k)
            if (slots[k].state.load(std::memory_order_acquire) == LA_FREE)
                t = k;
        if (t < 0)
            return;
        report_errors(slots[t]);
        ++l.kids_done;
        start_try(t, r, -1, 0, l.repository);
        --budget;
    }
}

void guess(void)
{
    int budget = LA_GUESSES;
    for (const la_slot &l : slots)
        budget -= guessed(l);
    if (budget <= 0)
        return;
    if (passed >= 0)
        guess_from(passed, budget);
    size_t seen = 0;
    for (size_t f = frames->size(); f-- > 0 && seen < LA_WINDOW && budget > 0;) {
        la_frame &fr = (*frames)[f];
        for (size_t i = fr.cursor; i < fr.repos.size() && seen < LA_WINDOW && budget > 0;
             ++i, ++seen)
            if (fr.slot[i] >= 0)
                guess_from(fr.slot[i], budget);
    }
}

// The guesses made from `parent` that the walk has not taken up are wrong.
void drop_guesses(const std::string &parent)
{
    if (parent.empty())
        return;
    for (int s = 0; s < LA_SLOTS; ++s)
        if (guessed(slots[s]) && slots[s].guessed_from == parent)
            drop_later(s);
}

// Queues tries for the plan's next LA_WINDOW directories that have none.
void refill(void)
{
    retry_pending_drops();
    size_t seen = 0;
    for (size_t f = frames->size(); f-- > 0 && seen < LA_WINDOW;) {
        la_frame &fr = (*frames)[f];
        for (size_t i = fr.cursor; i < fr.repos.size() && seen < LA_WINDOW; ++i, ++seen) {
            if (fr.slot[i] != LA_NONE)
                continue;
            // The threads may have a working directory of their own.
            if (fr.repos[i][0] != '/') {
                fr.slot[i] = LA_DONE;
                continue;
            }
            if (in_use(fr.repos[i]))
                continue;
            int s = free_slot();
            if (s < 0)
                return;
            start_try(s, fr.repos[i], (int)f, i, nullptr);
        }
    }
    guess();
}

void release_passed(void)
{
    if (passed >= 0 && passed != current)
        drop_later(passed);
    passed = -1;
}

void ahead_push(const char *const *repositories, size_t n)
{
    if (n == 0 || !active())
        return;
    la_frame f;
    f.repos.reserve(n);
    for (size_t i = 0; i < n; ++i)
        f.repos.emplace_back(repositories[i] ? repositories[i] : "");
    f.slot.assign(n, LA_NONE);
    frames->push_back(std::move(f));
    // Guessed locks that the list confirms become its entries'.
    la_frame &top = frames->back();
    std::string parent;
    for (size_t i = 0; i < n; ++i) {
        const std::string &r = top.repos[i];
        size_t slash = r.rfind('/');
        if (parent.empty() && slash != std::string::npos && slash > 0)
            parent = r.substr(0, slash);
        for (int s = 0; s < LA_SLOTS; ++s) {
            la_slot &l = slots[s];
            if (!r.empty() && guessed(l) && l.repository && r == l.repository) {
                l.guessed_from.clear();
                l.frame = (int)frames->size() - 1;
                l.index = i;
                top.slot[i] = s;
                break;
            }
        }
    }
    drop_guesses(parent);
    refill();
}

void ahead_next(void)
{
    if (enabled != 1 || frames->empty())
        return;
    release_passed();
    la_frame &f = frames->back();
    if (f.cursor > 0)
        drop_guesses(f.repos[f.cursor - 1]);
    if (f.cursor >= f.repos.size())
        return;
    size_t i = f.cursor++;
    int s = f.slot[i];
    f.slot[i] = LA_DONE;
    if (s >= 0) {
        slots[s].frame = -1;
        passed = s;
    }
    refill();
}

void ahead_pop(void)
{
    if (enabled != 1 || frames->empty())
        return;
    release_passed();
    la_frame &f = frames->back();
    for (size_t i = f.cursor > 0 ? f.cursor - 1 : 0; i < f.repos.size(); ++i)
        drop_guesses(f.repos[i]);
    for (size_t i = f.cursor; i < f.slot.size(); ++i) {
        int s = f.slot[i];
        if (s < 0)
            continue;
        slots[s].frame = -1;            // a later list may take this frame's place
        drop_later(s);
    }
    frames->pop_back();
    refill();
}

void ahead_end(void)
{
    if (enabled == 1) {
        lock_ahead_drain(0);
        frames->clear();
    }
    enabled = -1;                       // decided again for the next walk
}

} // namespace

const struct recurse_lock_ahead_ops lock_ahead_ops = {ahead_push, ahead_next, ahead_pop,
                                                      ahead_end};

int lock_ahead_adopt(const char *repository)
{
    if (enabled != 1)
        return 0;
    for (int s = 0; s < LA_SLOTS; ++s) {
        la_slot &l = slots[s];
        if (l.state.load(std::memory_order_acquire) == LA_FREE || !l.repository ||
            strcmp(l.repository, repository) != 0)
            continue;
        int st = LA_QUEUED;
        SIG_beginCrSect();
        if (l.state.compare_exchange_strong(st, LA_TRYING, std::memory_order_acq_rel)) {
            // The walk got here first: as the usual lock, under the
            // repository's mask.
            mode_t omask = umask((mode_t)trkumask);
            masked = true;
            l.state.store(try_lock(l), std::memory_order_release);
            masked = false;
            umask(omask);
        }
        SIG_endCrSect();
        st = l.state.load(std::memory_order_acquire);
        if (st == LA_TRYING) {
            wait_while(s, LA_TRYING);
            st = l.state.load(std::memory_order_acquire);
        }
        if (st != LA_HELD) {
            // Given up, or on its way out: the usual way takes it afresh.
            drop_now(s, false);
            return 0;
        }
        SIG_beginCrSect();
        unplan(s);
        if (passed == s)
            passed = -1;
        current = s;
        SIG_endCrSect();
        report_errors(l);
        return 1;
    }
    return 0;
}

int lock_ahead_current(int release)
{
    if (current < 0)
        return 0;
    if (release) {
        int s = current;
        current = -1;
        drop_later(s);
    }
    return 1;
}

int lock_ahead_busy(void)
{
    if (enabled != 1)
        return 0;
    for (la_slot &l : slots) {
        int st = l.state.load(std::memory_order_acquire);
        if (st != LA_FREE)
            return 1;
    }
    return 0;
}

void lock_ahead_drain(int keep_current)
{
    if (!pool)
        return;
    pending_drops.clear();
    for (int s = 0; s < LA_SLOTS; ++s)
        if (!keep_current || s != current)
            drop_now(s, false);
    passed = -1;
    if (!keep_current)
        current = -1;
}

void lock_ahead_settle(void)
{
    if (!pool)
        return;
    for (;;) {
        retry_pending_drops();
        bool busy = !pending_drops.empty();
        {
            std::lock_guard<std::mutex> lk(pool->m);
            busy = busy || !pool->tries.empty() || !pool->releases.empty();
        }
        for (la_slot &l : slots) {
            int st = l.state.load(std::memory_order_acquire);
            busy = busy || st == LA_QUEUED || st == LA_TRYING || st == LA_REL_QUEUED ||
                   st == LA_RELEASING;
        }
        if (!busy && inflight.load() == 0)
            return;
        struct timespec t = {0, 100000};
        nanosleep(&t, nullptr);
    }
}

void lock_ahead_cleanup_sig(void)
{
    stop.store(1, std::memory_order_seq_cst);
    while (inflight.load(std::memory_order_seq_cst) != 0) {
        struct timespec t = {0, 50000};
        nanosleep(&t, nullptr);
    }
    for (la_slot &l : slots) {
        if (l.have_file.load(std::memory_order_acquire)) {
            unlink(l.file_path);
            l.have_file.store(0);
        }
        if (l.have_master.load(std::memory_order_acquire)) {
            rmdir(l.master_path);
            l.have_master.store(0);
        }
    }
}
