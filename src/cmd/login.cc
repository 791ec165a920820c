// login and logout: store and remove the scrambled password of a password
// server root in the user's password file (~/.trkpass or TRK_PASSFILE).
//
// The file holds one line per root: the root as the user gave it, one
// blank, the scrambled password. It is only ever replaced whole, by a
// temporary file (mode 0600) in its own directory renamed over it, so it is
// never readable by others and never left half-written.
#include "trk.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client.h"
#include "commands.h"
#include "sighandle.h"

static const char *const login_usage[] = {
    "Usage: %s %s\n",
    "(Specify the --help global option for a list of other help options)\n",
    nullptr,
};

static const char *const logout_usage[] = {
    "Usage: %s %s\n",
    "(Specify the --help global option for a list of other help options)\n",
    nullptr,
};

// ---- the temporary file a signal or a fatal error must remove ----

static char pending_temp[PATH_MAX];
static volatile sig_atomic_t temp_armed;

static void remove_pending_temp(void)
{
    if (temp_armed)
        unlink(pending_temp);
    temp_armed = 0;
}

static void remove_pending_temp_sig(int)
{
    if (temp_armed)
        unlink(pending_temp);
}

static void register_temp_cleanup(void)
{
    static bool done;
    if (done)
        return;
    done = true;
    atexit(remove_pending_temp);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM})
        SIG_register(sig, remove_pending_temp_sig);
}

// ---- the password file ----

// The lines of the password file, each with its newline, and whether the
// file was there; its text is secret and is wiped when dropped.
struct passfile {
    std::string path;
    bool exists = false;
    std::vector<std::string> lines;

    ~passfile()
    {
        for (std::string &l : lines)
            std::fill(l.begin(), l.end(), '\0');
    }
};

// The file to work on: symbolic links are followed (also to a file not
// there yet), so that the rename replaces the file they name, not a link.
static std::string passfile_path(void)
{
    char *name = construct_trkpass_filename();
    std::string path = name;
    free(name);
    for (int hops = 0; hops < 16 && islink(path.c_str()); hops++) {
        char *target = xreadlink(path.c_str());
        if (target == nullptr)
            break;
        if (target[0] == '/') {
            path = target;
        } else {
            size_t slash = path.rfind('/');
            path = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + target;
        }
        free(target);
    }
    return path;
}

// Reads pf->path. For login a missing file is empty; any other failure is
// fatal, since rewriting a file we cannot read would lose its lines.
static void read_passfile(struct passfile *pf, bool for_logout)
{
    FILE *fp = fopen(pf->path.c_str(), "r");
    if (fp == nullptr) {
        if (for_logout)
            error(1, errno, "Error opening %s", pf->path.c_str());
        if (errno == ENOENT)
            return;
        error(1, errno, "cannot open %s", pf->path.c_str());
    }
    pf->exists = true;
    if (chmod(pf->path.c_str(), 0600) < 0)
        error(0, errno, "cannot change mode of %s", pf->path.c_str());
    char *line = nullptr;
    size_t size = 0;
    ssize_t n;
    while ((n = getline(&line, &size, fp)) != -1) {
        std::string l(line, static_cast<size_t>(n));
        if (l.back() != '\n')
            l += '\n';
        pf->lines.push_back(std::move(l));
    }
    bool failed = ferror(fp);
    if (line != nullptr)
        memset(line, 0, size);
    free(line);
    if (fclose(fp) == EOF || failed)
        error(1, errno, "cannot read %s", pf->path.c_str());
}

static bool is_line_of(const std::string &line, const std::string &root)
{
    return line.size() > root.size() && line.compare(0, root.size(), root) == 0
           && line[root.size()] == ' ';
}

// Replaces pf->path by its lines, through a temporary file in the same
// directory. 0, or 1 after a reported failure (the old file stays).
static int write_passfile(const struct passfile *pf)
{
    std::string dir = pf->path;
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    std::string tmpl = dir + "/.trkpass.XXXXXX";
    if (tmpl.size() >= sizeof pending_temp)
        error(1, ENAMETOOLONG, "unable to open temp file %s", tmpl.c_str());
    register_temp_cleanup();
    temp_armed = 0;
    memcpy(pending_temp, tmpl.c_str(), tmpl.size() + 1);
    int fd = mkstemp(pending_temp);
    if (fd < 0)
        error(1, errno, "unable to open temp file %s", tmpl.c_str());
    temp_armed = 1;

    bool ok = true;
    for (const std::string &l : pf->lines) {
        size_t done = 0;
        while (ok && done < l.size()) {
            ssize_t n = write(fd, l.data() + done, l.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                error(0, errno, "cannot write %s", pending_temp);
                ok = false;
            } else {
                done += static_cast<size_t>(n);
            }
        }
    }
    if (ok && fsync(fd) < 0) {
        error(0, errno, "cannot write %s", pending_temp);
        ok = false;
    }
    if (close(fd) < 0 && ok) {
        error(0, errno, "cannot close %s", pending_temp);
        ok = false;
    }
    if (ok && rename(pending_temp, pf->path.c_str()) < 0) {
        error(0, errno, "cannot rename %s to %s", pending_temp, pf->path.c_str());
        ok = false;
    }
    if (ok)
        temp_armed = 0;
    else
        remove_pending_temp();
    return ok ? 0 : 1;
}

// ---- the two commands ----

// Both need a password-server root that names its user.
static void check_pserver_root(const char *command)
{
    if (TRKroot_method != pserver_method) {
        error(0, 0, "can only use pserver method with `%s' command", command);
        error(1, 0, "TRKROOT: %s", TRKroot_original);
    }
    if (TRKroot_username == nullptr) {
        error(0, 0, "TRKROOT \"%s\" is not fully-qualified.", TRKroot_original);
        error(1, 0, "Please make sure to specify \"user@host\"!");
    }
}

static void parse_no_options(int argc, char **argv, const char *const *usage_text)
{
    optind = 0;
    if (getopt(argc, argv, "+") != -1 || optind < argc)
        usage(usage_text);
}

// Stores the scrambled password `scrambled` as the line of the current root.
static int store_password(const char *scrambled)
{
    struct passfile pf;
    pf.path = passfile_path();
    read_passfile(&pf, false);
    std::string root = TRKroot_original;
    std::string entry = root + " " + scrambled + "\n";
    auto it = std::find_if(pf.lines.begin(), pf.lines.end(),
                           [&](const std::string &l) { return is_line_of(l, root); });
    int err = 0;
    if (it == pf.lines.end()) {
        pf.lines.push_back(entry);
        err = write_passfile(&pf);
    } else if (*it != entry) {
        std::fill(it->begin(), it->end(), '\0');
        *it = entry;
        err = write_passfile(&pf);
    }
    std::fill(entry.begin(), entry.end(), '\0');
    if (err == 0 && chmod(pf.path.c_str(), 0600) < 0)
        error(0, errno, "cannot change mode of %s", pf.path.c_str());
    return err;
}

int login(int argc, char **argv)
{
    if (argc == -1)
        usage(login_usage);
    parse_no_options(argc, argv, login_usage);
    check_pserver_root("login");

    std::string banner = std::string("(Logging in to ") + TRKroot_username + "@"
                         + TRKroot_hostname + ")\n";
    trk_output(banner.c_str(), banner.size());
    trk_flushout();

    char *typed = getpass("TRK password: ");
    if (typed == nullptr)
        error(1, errno, "cannot read the password");
    trk_password = scramble(typed);
    memset(typed, 0, strlen(typed));

    // A refusal ends the program here with the client's messages.
    connect_to_pserver(nullptr, nullptr, 1, 0);

    int err = store_password(trk_password);
    memset(trk_password, 0, strlen(trk_password));
    free(trk_password);
    trk_password = nullptr;
    return err;
}

int logout(int argc, char **argv)
{
    if (argc == -1)
        usage(logout_usage);
    parse_no_options(argc, argv, logout_usage);
    check_pserver_root("logout");

    std::string banner = std::string("(Logging out of ") + TRKroot_username + "@"
                         + TRKroot_hostname + ")\n";
    trk_output(banner.c_str(), banner.size());
    trk_flushout();

    struct passfile pf;
    pf.path = passfile_path();
    read_passfile(&pf, true);
    std::string root = TRKroot_original;
    std::vector<std::string> kept;
    for (std::string &l : pf.lines) {
        if (!is_line_of(l, root))
            kept.push_back(l);
    }
    bool removed = kept.size() != pf.lines.size();
    pf.lines.swap(kept);
    for (std::string &l : kept)
        std::fill(l.begin(), l.end(), '\0');
    if (!removed) {
        std::string text = "Entry not found for " + root + "\n";
        trk_output(text.c_str(), text.size());
        return 0;
    }
    int err = write_passfile(&pf);
    if (err == 0 && chmod(pf.path.c_str(), 0600) < 0)
        error(0, errno, "cannot change mode of %s", pf.path.c_str());
    return err;
}
