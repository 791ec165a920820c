// release: a working directory is no longer in use. A dry-run update
// counts its altered files, the user confirms, the user's edits there are
// cancelled, the release is logged, and with -d the directory goes.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client.h"
#include "commands.h"
#include "entries.h"
#include "history.h"
#include "ignore.h"
#include "savecwd.h"
#include "trk.h"
#include "xgetwd.h"
#include "yesno.h"

static const char *const release_usage[] = {
    "Usage: %s %s [-d] directories...\n",
    "\t-d\tDelete the given directory.\n",
    "(Specify the --help global option for a list of other help options)\n",
    nullptr,
};

// The server's side: the client has done the rest.
static int release_server(int argc, char **argv)
{
    for (int i = 1; i < argc; i++)
        history_write('F', argv[i], "", argv[i], "");
    return 0;
}

// This very program as an absolute path, found before any change of
// directory: run as "./trk", the check must not pick up a "trk" inside the
// directory being released.
static std::string absolute_program(void)
{
    char *cwd = xgetwd();
    std::string here = cwd ? cwd : "";
    free(cwd);
    std::string prog = program_path ? program_path : "";
    if (prog.find('/') != std::string::npos)
        return prog[0] == '/' ? prog : here + "/" + prog;
    // Found through PATH: the same search the shell made.
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "";
    for (size_t start = 0; !prog.empty() && start <= dirs.size();) {
        size_t colon = dirs.find(':', start);
        std::string dir = dirs.substr(start, colon == std::string::npos ? colon : colon - start);
        start = colon == std::string::npos ? dirs.size() + 1 : colon + 1;
        if (dir.empty())
            dir = ".";
        if (dir[0] != '/')
            dir = here + "/" + dir;
        std::string candidate = dir + "/" + prog;
        struct stat sb;
        if (stat(candidate.c_str(), &sb) == 0 && S_ISREG(sb.st_mode)
            && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0)
        return std::string(self, n);
    return prog;
}

// Runs the dry-run update `argv` (argv[0] absolute; no shell) in the
// current directory with its input from /dev/null. Its output lines are
// copied to standard output (unless `quiet`), and those that report an
// altered file counted into *altered; under `quiet` its error output is
// dropped too. Returns its exit status (not 0 when it could not run).
static int run_check(const std::vector<std::string> &args, bool quiet, int *altered)
{
    std::vector<char *> argv;
    std::string text;
    for (const std::string &a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
        text += (text.empty() ? "" : " ") + a;
    }
    argv.push_back(nullptr);

    int fds[2];
    if (pipe(fds) < 0)
        error(1, errno, "cannot run command %s", text.c_str());
    trk_flushout();
    trk_flusherr();
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0)
        error(1, errno, "cannot run command %s", text.c_str());
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDWR);
        if (devnull < 0 || dup2(devnull, 0) < 0 || dup2(fds[1], 1) < 0
            || (quiet && dup2(devnull, 2) < 0))
            _exit(127);
        close(fds[0]);
        close(fds[1]);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    FILE *fp = fdopen(fds[0], "r");
    if (!fp)
        error(1, errno, "cannot run command %s", text.c_str());
    char *line = nullptr;
    size_t size = 0;
    ssize_t n;
    while ((n = getline(&line, &size, fp)) > 0) {
        if (!quiet)
            trk_output(line, n);
        if (strchr("MARCZ", line[0]))
            (*altered)++;
    }
    if (ferror(fp))
        error(0, errno, "cannot read from subprocess");
    free(line);
    fclose(fp);
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// Whether the directory (the current one) may be released: the check and
// the question. Under -Q there is neither, unless the directory is to be
// deleted: work that was never committed is not deleted without a yes.
static bool confirmed(const std::vector<std::string> &check, const char *dir, bool deleting)
{
    if (really_quiet && !deleting)
        return true;
    int altered = 0;
    if (run_check(check, really_quiet, &altered) != 0) {
        error(0, 0, "unable to release `%s'", dir);
        return false;
    }
    if (really_quiet && altered == 0)
        return true;
    std::string q = "You have [" + std::to_string(altered)
                    + "] altered files in this repository.\n"
                    + "Are you sure you want to release " + (deleting ? "(and delete) " : "")
                    + "directory `" + dir + "': ";
    trk_output(q.data(), q.size());
    if (yesno())
        return true;
    std::string abort = std::string("** `") + command_name + "' aborted by user choice.\n";
    trk_outerr(abort.data(), abort.size());
    return false;
}

static void back_to(const struct saved_cwd *cwd)
{
    if (restore_cwd(cwd, nullptr) != 0)
        error_exit();
}

// The client's half: the connection, then per directory the same check,
// "Argument" and "release", and the server's replies. The server only
// writes the history record; the check, the unedit and the deletion
// happen here.
static int release_as_client(int argc, char **argv, bool deleting)
{
    std::vector<std::string> check = {absolute_program(), "-n", "-q", "-d",
                                      TRKroot_original ? TRKroot_original : "", "update"};
    start_server();
    ign_setup();
    struct saved_cwd cwd;
    if (save_cwd(&cwd) != 0)
        error_exit();
    int err = 0;
    for (int i = 0; i < argc; i++) {
        const char *dir = argv[i];
        if (!isdir(dir)) {
            if (!really_quiet)
                error(0, 0, "no such directory: %s", dir);
            continue;
        }
        if (chdir(dir) < 0) {
            if (!really_quiet)
                error(0, errno, "can't chdir to: %s", dir);
            continue;
        }
        if (!isdir(TRKADM)) {
            if (!really_quiet)
                error(0, 0, "no repository directory: %s", dir);
            back_to(&cwd);
            continue;
        }
        free(Name_Repository(nullptr, nullptr));   // a broken TRK ends the command
        if (!confirmed(check, dir, deleting)) {
            back_to(&cwd);
            continue;
        }
        // Edits are cancelled only where the server can take the news.
        if (supported_request("noop") && supported_request("Notify")) {
            char dummy[] = "dummy";
            char *unedit_argv[] = {dummy, nullptr};
            err += unedit(1, unedit_argv);
        }
        send_arg(dir);
        send_to_server("release\n", 0);
        back_to(&cwd);
        if (deleting && unlink_file_dir(dir) < 0)
            error(0, errno, "deletion of directory %s failed", dir);
        err += get_server_responses();
    }
    back_to(&cwd);
    free_cwd(&cwd);
    send_to_server("noop\n", 0);
    return err + get_responses_and_close();
}

int release(int argc, char **argv)
{
    if (argc == -1)
        usage(release_usage);
    if (server_active)
        return release_server(argc, argv);
    bool deleting = false;
    optind = 0;
    for (int c; (c = getopt(argc, argv, "+Qdq")) != -1;) {
        switch (c) {
        case 'd': deleting = true; break;
        case 'Q':
        case 'q': error(1, 0, "-q or -Q must be specified before \"%s\"", command_name); break;
        default: usage(release_usage);
        }
    }
    argc -= optind;
    argv += optind;
    if (client_active)
        return release_as_client(argc, argv, deleting);

    // trk -n -q -d ROOT update, as a vector: no shell reads the root or
    // the program's path.
    std::vector<std::string> check = {absolute_program(), "-n", "-q", "-d",
                                      TRKroot_original ? TRKroot_original : "", "update"};
    struct saved_cwd cwd;
    if (save_cwd(&cwd) != 0)
        error_exit();
    int err = 0;
    for (int i = 0; i < argc; i++) {
        const char *dir = argv[i];
        if (!isdir(dir)) {
            if (!really_quiet)
                error(0, 0, "no such directory: %s", dir);
            continue;
        }
        if (chdir(dir) < 0) {
            if (!really_quiet)
                error(0, errno, "can't chdir to: %s", dir);
            continue;
        }
        if (!isdir(TRKADM)) {
            if (!really_quiet)
                error(0, 0, "no repository directory: %s", dir);
            back_to(&cwd);
            continue;
        }
        free(Name_Repository(nullptr, nullptr));   // a broken TRK ends the command
        if (!confirmed(check, dir, deleting)) {
            back_to(&cwd);
            continue;
        }
        char dummy[] = "dummy";
        char *unedit_argv[] = {dummy, nullptr};
        err += unedit(1, unedit_argv);
        history_write('F', dir, "", dir, "");
        back_to(&cwd);
        if (deleting && unlink_file_dir(dir) < 0)
            error(0, errno, "deletion of directory %s failed", dir);
    }
    back_to(&cwd);
    free_cwd(&cwd);
    return err;
}
