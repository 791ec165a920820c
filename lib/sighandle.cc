// Signal-handler chains and critical sections.
#include "sighandle.h"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

struct SIG_hlist {
    void (*handler)(int);
    struct SIG_hlist *next;
};

// Indexed by signal number; a chain is changed only with its signal blocked,
// so the dispatcher always sees a whole list.
static struct SIG_hlist *volatile SIG_handlers[NSIG];
static struct sigaction SIG_defaults[NSIG];
// A critical section costs no system call: the dispatcher itself holds a
// signal back while one is open (it only notes it), and the outermost end
// raises what was noted. Only the thread that runs the handlers opens them.
static volatile sig_atomic_t SIG_crsect_depth = 0;
static volatile sig_atomic_t SIG_pending[NSIG];
static volatile sig_atomic_t SIG_any_pending;

static void SIG_handle(int sig)
{
    if (SIG_crsect_depth > 0) {
        SIG_pending[sig] = 1;
        SIG_any_pending = 1;
        return;
    }
    for (struct SIG_hlist *p = SIG_handlers[sig]; p != nullptr; p = p->next)
        p->handler(sig);
}

static int block_one(int sig, sigset_t *old)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    return sigprocmask(SIG_BLOCK, &set, old);
}

int SIG_register(int sig, void (*fn)(int))
{
    if (sig <= 0 || sig >= NSIG || fn == nullptr) {
        errno = EINVAL;
        return -1;
    }
    sigset_t old;
    if (block_one(sig, &old) < 0)
        return -1;
    int rc = 0;
    for (struct SIG_hlist *p = SIG_handlers[sig]; p != nullptr; p = p->next)
        if (p->handler == fn)
            goto done;
    if (SIG_handlers[sig] == nullptr) {
        struct sigaction act;
        act.sa_handler = SIG_handle;
        // The chain runs with every other signal held, so that a second
        // signal cannot break into a clean-up halfway.
        sigfillset(&act.sa_mask);
        act.sa_flags = 0;
        if (sigaction(sig, &act, &SIG_defaults[sig]) < 0) {
            rc = -1;
            goto done;
        }
    }
    {
        struct SIG_hlist *node = (struct SIG_hlist *)malloc(sizeof *node);
        if (node == nullptr) {
            errno = ENOMEM;
            rc = -1;
            goto done;
        }
        node->handler = fn;
        node->next = SIG_handlers[sig];
        SIG_handlers[sig] = node;
    }
done:
    int save_errno = errno;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    errno = save_errno;
    return rc;
}

int SIG_deregister(int sig, void (*fn)(int))
{
    if (sig <= 0 || sig >= NSIG) {
        errno = EINVAL;
        return -1;
    }
    sigset_t old;
    if (block_one(sig, &old) < 0)
        return -1;
    int rc = 0;
    struct SIG_hlist *prev = nullptr;
    struct SIG_hlist *p = SIG_handlers[sig];
    while (p != nullptr && p->handler != fn) {
        prev = p;
        p = p->next;
    }
    if (p != nullptr) {
        if (prev == nullptr)
            SIG_handlers[sig] = p->next;
        else
            prev->next = p->next;
        free(p);
        if (SIG_handlers[sig] == nullptr && sigaction(sig, &SIG_defaults[sig], nullptr) < 0)
            rc = -1;
    }
    int save_errno = errno;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    errno = save_errno;
    return rc;
}

void SIG_beginCrSect(void)
{
    SIG_crsect_depth = SIG_crsect_depth + 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void SIG_endCrSect(void)
{
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (SIG_crsect_depth == 0)
        return;
    SIG_crsect_depth = SIG_crsect_depth - 1;
    if (SIG_crsect_depth != 0 || !SIG_any_pending)
        return;
    SIG_any_pending = 0;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (SIG_pending[sig]) {
            SIG_pending[sig] = 0;
            raise(sig);
        }
    }
}

int SIG_inCrSect(void)
{
    return SIG_crsect_depth > 0;
}
