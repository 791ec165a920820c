// Running external programs.
#include "subr.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "trk.h"

// The vector for the next run_exec; rebuilt by run_setup.
static char **run_argv = nullptr;
// Counts the arguments without the closing null, while run_argc_allocated counts slots.
static int run_argc = 0;
static int run_argc_allocated = 0;

// Keeps run_argv[run_argc] null after each addition, as execvp requires; the "+ 1" in the test
// reserves that slot. With 50 slots, the vector grows when the 50th argument arrives.
static void run_add_arg(const char *s)
{
    if (run_argc + 1 >= run_argc_allocated) {
        run_argc_allocated += 50;
        run_argv = (char **)xrealloc(run_argv, run_argc_allocated * sizeof(char *));
    }
    run_argv[run_argc++] = s != nullptr ? xstrdup(s) : nullptr;
    run_argv[run_argc] = nullptr;
}

// Starts a new command: the old strings are freed, but the vector is kept for reuse. prog is split
// at blanks with no regard for quotes, so "vi -R" becomes two arguments. The split runs on a copy
// because strtok_r writes into its input.
void run_setup(const char *prog)
{
    for (int i = 0; i < run_argc; i++)
        free(run_argv[i]);
    run_argc = 0;
    std::string copy(prog);
    char *save = nullptr;
    for (char *cp = strtok_r(copy.data(), " \t", &save); cp != nullptr;
         cp = strtok_r(nullptr, " \t", &save))
        run_add_arg(cp);
}

// Adds s as one argument without splitting it, so a file name with spaces stays whole. Call
// run_setup first, or the argument joins the previous command.
void run_arg(const char *s)
{
    run_add_arg(s);
}

void run_print(FILE *fp)
{
    void (*out)(const char *, size_t) = trk_output;
    if (fp == stderr)
        out = trk_outerr;
    else if (fp != stdout)
        error(1, 0, "internal error: run_print called with an invalid stream");
    for (int i = 0; i < run_argc; i++) {
        out("'", 1);
        out(run_argv[i], 0);
        out("'", 1);
        if (i != run_argc - 1)
            out(" ", 1);
    }
}

// Opens one redirection; -1 after a message.
static int open_redirect(const char *file, int flags, const char *what)
{
    int fd = open(file, flags, 0666);
    if (fd < 0)
        error(0, errno, "cannot open %s for %s (prog %s)", file, what,
              run_argc > 0 ? run_argv[0] : "");
    return fd;
}

// Runs in the forked child and leaves by _exit, so the parent's exit handlers do not run a second
// time. 127 is the status a shell gives for a command it cannot find.
[[noreturn]] static void run_child(int fdin, int fdout, int fderr, int flags)
{
    if (fdin >= 0 && dup2(fdin, 0) < 0)
        _exit(127);
    if (fdout >= 0 && dup2(fdout, 1) < 0)
        _exit(127);
    // Must follow the dup2 onto descriptor 1, so that stderr joins the redirected stdout and not
    // the parent's.
    if (flags & RUN_MERGE_STDERR) {
        if (dup2(1, 2) < 0)
            _exit(127);
    } else if (fderr >= 0 && dup2(fderr, 2) < 0) {
        _exit(127);
    }
    for (int fd : {fdin, fdout, fderr})
        if (fd > 2)
            close(fd);
    execvp(run_argv[0], run_argv);
    error(0, errno, "cannot exec %s", run_argv[0]);
    _exit(127);
}

// Returns the exit status, 2 when a signal killed the child, 1 for any other ending and -1 with
// errno when waiting failed; a child killed by SIGPIPE ends this program. The signal changes are
// made after the fork, so the child does not inherit them.
static int wait_for(pid_t pid, int flags)
{
    struct sigaction ign, old_int, old_quit;
    sigset_t block, old_mask;
    if (flags & RUN_IGNORE_SIGNALS) {
        memset(&ign, 0, sizeof ign);
        ign.sa_handler = SIG_IGN;
        sigemptyset(&ign.sa_mask);
        sigaction(SIGINT, &ign, &old_int);
        sigaction(SIGQUIT, &ign, &old_quit);
    } else {
        // Blocked, unlike ignored, signals stay pending: an interrupt typed during the wait
        // reaches this program once the old mask is restored.
        sigemptyset(&block);
        sigaddset(&block, SIGINT);
        sigaddset(&block, SIGQUIT);
        sigprocmask(SIG_BLOCK, &block, &old_mask);
    }
    int status = 0;
    pid_t w;
    while ((w = waitpid(pid, &status, 0)) < 0 && errno == EINTR)
        ;
    // Saved because restoring the signal state may change errno.
    int save_errno = errno;
    if (flags & RUN_IGNORE_SIGNALS) {
        sigaction(SIGINT, &old_int, nullptr);
        sigaction(SIGQUIT, &old_quit, nullptr);
    } else {
        sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    }
    if (w < 0) {
        errno = save_errno;
        return -1;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) {
        if (WTERMSIG(status) == SIGPIPE)
            error(1, 0, "broken pipe");
        return 2;
    }
    return 1;
}

int run_exec(const char *stin, const char *stout, const char *sterr, int flags)
{
    // Comes before the noexec test, so a trace shows commands that are then not run.
    if (trace) {
        trk_outerr(server_active ? "S" : " ", 1);
        trk_outerr("-> system(", 0);
        run_print(stderr);
        trk_outerr(")\n", 0);
    }
    if (noexec && !(flags & RUN_EVEN_IF_NOEXEC))
        return 0;
    if (run_argc == 0) {
        errno = EINVAL;
        return -1;
    }
    // -1 marks a descriptor as not opened, so the clean-up at out can be reached from any step and
    // closes just what exists. rc stays -1 unless the wait sets it.
    int fdin = -1, fdout = -1, fderr = -1;
    int rc = -1;
    if (stin != nullptr && (fdin = open_redirect(stin, O_RDONLY, "reading")) < 0)
        goto out;
    if (stout != nullptr) {
        int mode = O_WRONLY | O_CREAT | ((flags & RUN_APPEND_STDOUT) ? O_APPEND : O_TRUNC);
        if ((fdout = open_redirect(stout, mode, "writing")) < 0)
            goto out;
    }
    if (sterr != nullptr && !(flags & RUN_MERGE_STDERR)) {
        int mode = O_WRONLY | O_CREAT | ((flags & RUN_APPEND_STDERR) ? O_APPEND : O_TRUNC);
        if ((fderr = open_redirect(sterr, mode, "writing")) < 0)
            goto out;
    }
    // Buffered output goes out now, so that it appears ahead of what the child writes.
    fflush(stdout);
    fflush(stderr);
    {
        // The inner braces limit the scope of pid; C++ does not let the earlier gotos jump past an
        // initialized variable into its scope.
        pid_t pid = fork();
        if (pid == 0)
            run_child(fdin, fdout, fderr, flags);
        if (pid < 0)
            goto out;
        rc = wait_for(pid, flags);
    }
out:
    int save_errno = errno;
    for (int fd : {fdin, fdout, fderr})
        if (fd >= 0)
            close(fd);
    errno = save_errno;
    return rc;
}

// popen hands cmd to a shell, so quoting is up to the caller, unlike run_exec, where arguments go
// to the program unchanged. Null can mean noexec as well as failure. The stream is to be closed
// with pclose.
FILE *run_popen(const char *cmd, const char *mode)
{
    if (trace) {
        std::string line = std::string(server_active ? "S" : " ") + "-> run_popen("
                           + cmd + "," + mode + ")\n";
        trk_outerr(line.data(), line.size());
    }
    if (noexec)
        return nullptr;
    fflush(stdout);
    fflush(stderr);
    return popen(cmd, mode);
}

// Returns without waiting: the caller owns both descriptors and has to reap the pid. command must
// end with a null pointer.
pid_t piped_child(char **command, int *tofdp, int *fromfdp)
{
    int to_child[2];
    int from_child[2];
    if (pipe(to_child) < 0 || pipe(from_child) < 0)
        error(1, errno, "cannot create pipe");
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0)
        error(1, errno, "cannot fork");
    if (pid == 0) {
        // The child must not run the parent's clean-up (its locks, its
        // server directory), so it reports and leaves with _exit.
        if (dup2(to_child[0], 0) < 0 || dup2(from_child[1], 1) < 0) {
            error(0, errno, "cannot dup2 pipe");
            _exit(127);
        }
        // The child must drop its copy of to_child[1], or it would never see end of file on its
        // own input.
        close(to_child[0]);
        close(to_child[1]);
        close(from_child[0]);
        close(from_child[1]);
        execvp(command[0], command);
        error(0, errno, "cannot exec %s", command[0]);
        _exit(127);
    }
    // Likewise, while the parent held from_child[1], reading from the child would never reach end
    // of file.
    if (close(to_child[0]) < 0 || close(from_child[1]) < 0)
        error(1, errno, "cannot close pipe");
    *tofdp = to_child[1];
    *fromfdp = from_child[0];
    return pid;
}

void close_on_exec(int fd)
{
    // Reads the present flags first, so that setting FD_CLOEXEC leaves the others as they were.
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0)
        error(1, errno, "can't set close-on-exec flag on %d", fd);
}
