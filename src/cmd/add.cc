// add: schedule files for addition (and dead files for re-addition, and
// scheduled removals for resurrection), and add directories to the
// repository at once. The repository changes for files at commit.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <vector>

#include "savecwd.h"
#include "client.h"
#include "commands.h"
#include "commit.h"
#include "entries.h"
#include "fileattr.h"
#include "server_hooks.h"
#include "ignore.h"
#include "logmsg.h"
#include "trk.h"
#include "update.h"
#include "vers_ts.h"

// Takes the names from the command line and either drives a server or does the work here. On the
// local path add hands each name to add_argument, which enters its directory, and add_one compares
// the entry with the repository to pick add_new, add_dead or resurrect; a directory that add_new
// lets through goes on to add_directory. These steps rely on the item's parent being the current
// directory, so code that changes directory must return before the next name. One add_state
// carries the options in and the error and file counts out.
static const char *const add_usage[] = {
    "Usage: %s %s [-k rcs-kflag] [-m message] files...\n",
    "\t-k\tUse \"rcs-kflag\" to add the file with the specified kflag.\n",
    "\t-m\tUse \"message\" for the creation log.\n",
    "(Specify the --help global option for a list of other help options)\n",
    nullptr,
};

// Lives for one add command, and add frees both strings. added_files is raised only where a file
// is scheduled locally, so it stays 0 in the client and add prints no commit hint there.
struct add_state {
    char *options = nullptr;            // -k as "-kb", or null
    char *message = nullptr;            // -m
    int err = 0;
    int added_files = 0;
};

// The client half: sends the options, creates the new directories' TRK
// files itself, sends the files' state and the request "add".

static bool is_new_directory(const std::string &arg)
{
    return isdir(arg.c_str()) && !wrap_name_has(arg.c_str(), WRAP_TOTRK);
}

// Gives the new working directory `arg` its TRK files (the server only
// creates the repository directory).
static void add_directory_as_client(const std::string &arg, bool found_slash)
{
    size_t slash = arg.rfind('/');
    std::string update_dir = slash == std::string::npos ? std::string() : arg.substr(0, slash);
    std::string name = slash == std::string::npos ? arg : arg.substr(slash + 1);
    struct saved_cwd cwd;
    if (save_cwd(&cwd) != 0)
        error_exit();
    if (!update_dir.empty() && chdir(update_dir.c_str()) < 0)
        error(1, errno, "could not chdir to %s", update_dir.c_str());
    char *repository = Name_Repository(nullptr, update_dir.c_str());
    char *tag, *date;
    int nonbranch;
    // Read while the parent is current, so the new directory takes over the parent's sticky tag
    // and date.
    ParseTag(&tag, &date, &nonbranch);
    std::string rcsdir = std::string(repository) + "/" + name;
    Create_Admin(name.c_str(), arg.c_str(), rcsdir.c_str(), tag, date, nonbranch, 0);
    if (found_slash)
        send_a_repository("", repository, update_dir.c_str());
    if (restore_cwd(&cwd, nullptr) != 0)
        error_exit();
    free_cwd(&cwd);
    free(tag);
    free(date);
    free(repository);
    // Registration happens back in the starting directory, so the parent is named by update_dir,
    // or null when it is the starting directory itself.
    if (update_dir.empty())
        Subdir_Register(nullptr, nullptr, name.c_str());
    else
        Subdir_Register(nullptr, update_dir.c_str(), name.c_str());
}

static int add_as_client(const std::vector<std::string> &args, add_state *st)
{
    std::vector<std::string> names;
    for (const std::string &n : args) {
        std::string adm = n + "/" + TRKADM;
        if (is_new_directory(n) && isdir(adm.c_str())) {
            // Already a working directory: what the local command says, and
            // nothing for the server to do.
            error(0, 0, "%s/%s already exists", n.c_str(), TRKADM);
            continue;
        }
        names.push_back(n);
    }
    // With no names left no connection is opened; an existing working directory was reported above
    // but did not raise err.
    if (names.empty())
        return st->err;
    start_server();
    ign_setup();
    if (st->options != nullptr)
        send_arg(st->options);
    option_with_arg("-m", st->message);
    // Ends the options, so a file name starting with a dash is not read as one.
    send_arg("--");
    bool found_slash = false;
    for (const std::string &n : names)
        if (n.find('/') != std::string::npos)
            found_slash = true;
    if (found_slash) {
        char *repository = Name_Repository(nullptr, nullptr);
        send_a_repository("", repository, "");
        free(repository);
    }
    for (const std::string &n : names)
        if (is_new_directory(n))
            add_directory_as_client(n, found_slash);
    // argv points into the strings of names, so names must not change until the sends are done.
    // The closing null is not counted in argc.
    std::vector<char *> argv;
    for (std::string &n : names)
        argv.push_back(n.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(names.size());
    send_files(argc, argv.data(), 0, 0, SEND_BUILD_DIRS | SEND_NO_CONTENTS);
    send_file_names(argc, argv.data(), SEND_EXPAND_WILD);
    send_to_server("add\n", 0);
    return st->err + get_responses_and_close();
}

// Writes the description TRK/<user>,t and registers the file as added.
static int build_entry(const char *repository, const char *user, const char *options,
                       const char *message, List *entries, const char *tag)
{
    (void)repository;
    if (noexec)
        return 0;
    std::string fname = std::string(TRKADM) + "/" + user + ",t";
    FILE *fp = fopen(fname.c_str(), "w+");
    if (fp == nullptr)
        error(1, errno, "cannot write to %s", fname.c_str());
    if (message != nullptr && fputs(message, fp) == EOF)
        error(1, errno, "cannot write to %s", fname.c_str());
    if (fclose(fp) == EOF)
        error(1, errno, "cannot close %s", fname.c_str());
    // Initial plus the name fills the timestamp field in place of a file time. Version 0 is what
    // add_one later recognises as already entered.
    std::string timestamp = std::string("Initial ") + user;
    Register(entries, user, "0", timestamp.c_str(), options ? options : "", tag, nullptr,
             nullptr);
    return 0;
}

// ---- Directories ----

static void go_back(const char *fullname)
{
    // Works only from exactly one level down, which is why add_directory refuses names containing
    // a slash.
    if (chdir("..") < 0)
        error(1, errno, "cannot chdir to %s/..", fullname);
}

// Creates the repository directory of a new working subdirectory and its
// administrative files. Returns 0, or 1 after a reported failure; nothing
// is written for a directory the repository cannot take.
static int add_directory(struct file_info *finfo)
{
    const char *dir = finfo->file;
    if (strchr(dir, '/') != nullptr) {
        error(0, 0, "directory %s not added; must be a direct sub-directory", finfo->fullname);
        return 1;
    }
    if (fncmp(dir, TRKADM) == 0) {
        error(0, 0, "cannot add a `%s' directory", TRKADM);
        return 1;
    }

    // Tag, date and attributes are taken from the parent before the chdir below, because the new
    // directory is to inherit them.
    char *tag, *date;
    int nonbranch;
    ParseTag(&tag, &date, &nonbranch);
    fileattr_startdir(finfo->repository);
    char *attrs = fileattr_getall(nullptr);
    fileattr_free();

    int err = 0;
    std::string rcsdir = std::string(finfo->repository) + "/" + dir;
    // Declared before the first goto and filled later, since C++ does not allow a jump to out to
    // skip an initialisation.
    std::string report;
    // A failed chdir has not moved, so this exit alone skips go_back; each later one calls it
    // before reaching out.
    if (chdir(dir) < 0) {
        error(0, errno, "cannot chdir to %s", finfo->fullname);
        err = 1;
        goto out;
    }
    // The server leaves this test out, because the client makes the TRK files itself. The message
    // is only a notice: err stays 0.
    if (!server_active && isdir(TRKADM)) {
        error(0, 0, "%s/%s already exists", finfo->fullname, TRKADM);
        go_back(finfo->fullname);
        goto out;
    }
    // A name the repository already uses for a file, or a directory it
    // cannot make, stops here: no TRK files for a directory it does not hold.
    if (isfile(rcsdir.c_str()) && !isdir(rcsdir.c_str())) {
        error(0, 0, "%s is not a directory; %s not added", rcsdir.c_str(), finfo->fullname);
        go_back(finfo->fullname);
        err = 1;
        goto out;
    }
    report = "Directory " + rcsdir + " added to the repository\n";
    if (tag != nullptr)
        report += std::string("--> Using per-directory sticky tag `") + tag + "'\n";
    if (date != nullptr)
        report += std::string("--> Using per-directory sticky date `") + date + "'\n";

    if (!isdir(rcsdir.c_str())) {
        if (!noexec) {
            // trkumask replaces the process umask for this one mkdir: with 002, mode 0777 gives
            // 0775. errno is kept in e so that restoring the umask cannot disturb the reported
            // cause.
            mode_t omask = umask((mode_t)trkumask);
            int r = mkdir(rcsdir.c_str(), 0777);
            int e = errno;
            umask(omask);
            if (r < 0) {
                error(0, e, "cannot mkdir %s", rcsdir.c_str());
                go_back(finfo->fullname);
                err = 1;
                goto out;
            }
            if (attrs != nullptr) {
                fileattr_startdir(rcsdir.c_str());
                fileattr_setall(nullptr, attrs);
                fileattr_write();
                fileattr_free();
            }
        }
        List *ulist = getlist();
        addnode(ulist, new_logfile_node("- New directory", T_TITLE, tag, nullptr, nullptr));
        Update_Logfile(rcsdir.c_str(), report.c_str(), nullptr, ulist);
        dellist(&ulist);
    }
    // Still inside the new directory, hence the dot as its name. The registration after go_back
    // concerns the parent's entries and so comes once the parent is current again.
    if (!server_active)
        Create_Admin(".", finfo->fullname, rcsdir.c_str(), tag, date, nonbranch, 0);
    go_back(finfo->fullname);
    Subdir_Register(finfo->entries, nullptr, dir);
    trk_output(report.data(), report.size());

out:
    free(attrs);
    free(tag);
    free(date);
    return err;
}

// ---- Files ----

static void scheduled_message(struct file_info *finfo, const char *tag)
{
    if (quiet)
        return;
    const char *kind = wrap_name_has(finfo->file, WRAP_TOTRK) ? "wrapper" : "file";
    if (tag != nullptr)
        error(0, 0, "scheduling %s `%s' for addition on branch `%s'", kind, finfo->fullname,
              tag);
    else
        error(0, 0, "scheduling %s `%s' for addition", kind, finfo->fullname);
}

// A name that neither the entries nor the repository know.
static int add_new(struct file_info *finfo, Vers_TS *vers, add_state *st)
{
    if (isdir(finfo->file))
        return 0;                       // add_directory takes it
    if (vers->ts_user == nullptr) {
        error(0, 0, "nothing known about %s", finfo->fullname);
        return 1;
    }
    std::string rdir = std::string(finfo->repository) + "/" + finfo->file;
    // A file may not share its name with a repository directory. The third call has status 1 and
    // ends the whole command, so later arguments are not handled.
    if (isdir(rdir.c_str())) {
        error(0, 0, "cannot add file `%s' since the directory", finfo->fullname);
        error(0, 0, "`%s' already exists in the repository", rdir.c_str());
        error(1, 0, "illegal filename overlap");
    }
    // A -k option wins; xstrdup passes null through, and only then is the wrapper setting for the
    // name used. Either way the string is freed below.
    char *options = xstrdup(st->options);
    if (options == nullptr)
        options = wrap_rcsoption(finfo->file, 1);
    int err = 0;
    if (vers->nonbranch) {
        error(0, 0, "cannot add file on non-branch tag %s", vers->tag);
        err = 1;
    } else {
        build_entry(finfo->repository, finfo->file, options, st->message, finfo->entries,
                    vers->tag);
        scheduled_message(finfo, vers->tag);
        st->added_files++;
    }
    free(options);
    return err;
}

// A file removed in the repository (its selected revision is dead).
static int add_dead(struct file_info *finfo, Vers_TS *vers, add_state *st)
{
    if (isdir(finfo->file)) {
        error(0, 0, "the directory `%s' cannot be added because a file of the",
              finfo->fullname);
        error(1, 0, "same name already exists in the repository.");
    }
    if (vers->ts_user == nullptr) {
        error(0, 0, "nothing known about %s", finfo->fullname);
        return 1;
    }
    if (vers->nonbranch) {
        error(0, 0, "cannot add file on non-branch tag %s", vers->tag);
        return 1;
    }
    if (!quiet) {
        if (vers->tag != nullptr)
            error(0, 0, "file `%s' will be added on branch `%s' from version %s",
                  finfo->fullname, vers->tag, vers->vn_rcs);
        else
            error(0, 0, "re-adding file %s (in place of dead revision %s)", finfo->fullname,
                  vers->vn_rcs);
    }
    // Unlike build_entry this writes no description file and stores the working file's own
    // timestamp. Version 0 again marks the entry as an addition.
    Register(finfo->entries, finfo->file, "0", vers->ts_user,
             vers->options, vers->tag, nullptr, nullptr);
    st->added_files++;
    return 0;
}

// A file scheduled for removal whose working file is gone: undo the removal.
static int resurrect(struct file_info *finfo, Vers_TS *vers, List **entriesp)
{
    // Undoing the removal fetches the file again, so one that is present stops the operation
    // instead of being replaced.
    if (vers->ts_user != nullptr) {
        error(0, 0, "%s should be removed and is still there (or is back again)",
              finfo->fullname);
        return 1;
    }
    if (vers->vn_rcs == nullptr) {
        error(0, 0, "cannot resurrect %s; RCS file removed by second party", finfo->fullname);
        return 1;
    }
    // The entry holds the removed revision with a dash in front: -1.4 gives 1.4, which turns the
    // entry back into a live one.
    std::string rev = vers->vn_user + 1;
    std::string timestamp = std::string("Resurrected ") + finfo->file;
    Register(*entriesp, finfo->file, rev.c_str(), timestamp.c_str(), vers->options, vers->tag,
             vers->date, vers->ts_conflict);
    // The update walk reads and rewrites the entries itself.
    Entries_Close(*entriesp);
    char *name = xstrdup(finfo->file);
    char *argv[] = {name, nullptr};
    int status = do_update(1, argv, vers->options, vers->tag, vers->date, 1, 0, 0, 0, 0, 0,
                           SCAN_LOCAL | SCAN_REPOS, nullptr, nullptr, finfo->update_dir);
    free(name);
    *entriesp = Entries_Open(0, nullptr);
    // The list closed above is gone; both finfo and the caller's variable must point to the
    // reopened one, which add_one closes at the end.
    finfo->entries = *entriesp;
    if (status != 0) {
        error(0, 0, "could not resurrect %s", finfo->fullname);
        return 1;
    }
    if (!quiet)
        error(0, 0, "%s, version %s, resurrected", finfo->fullname, rev.c_str());
    return 0;
}

// One argument, in the current directory (already its own).
static int add_one(const char *name, const char *fullname, const char *update_dir,
                   add_state *st)
{
    // Wrappers from this directory hold for this argument only; wrap_clean_temp drops them before
    // the next one.
    wrap_add_file(".trkwrappers", 1);
    int added_before = st->added_files;
    char *repository = Name_Repository(nullptr, update_dir);
    List *entries = Entries_Open(0, nullptr);
    struct file_info finfo = {};
    finfo.file = name;
    finfo.update_dir = update_dir;
    finfo.fullname = fullname;
    finfo.repository = repository;
    finfo.entries = entries;
    finfo.rcs = RCS_parse(name, repository);

    Vers_TS *vers = Version_TS(&finfo, st->options, nullptr, nullptr, 1, 0);
    int err = 0;
    // The entry's version decides. None means unknown here, so the repository is asked next; 0
    // means an addition is pending; a leading dash, as in -1.4, means a removal is pending;
    // anything else is a file already under control.
    if (vers->vn_user == nullptr) {
        if (vers->vn_rcs == nullptr)
            err = add_new(&finfo, vers, st);
        else if (RCS_isdead(vers->srcfile, vers->vn_rcs))
            err = add_dead(&finfo, vers, st);
        else {
            error(0, 0, "%s added independently by second party", finfo.fullname);
            err = 1;
        }
    } else if (strcmp(vers->vn_user, "0") == 0) {
        error(0, 0, "%s has already been entered", finfo.fullname);
        err = 1;
    } else if (vers->vn_user[0] == '-') {
        // Passed by address because resurrect closes the list and opens a new one.
        err = resurrect(&finfo, vers, &entries);
    } else {
        error(0, 0, "%s already exists, with version number %s", finfo.fullname,
              vers->vn_user);
        err = 1;
    }
    freevers_ts(&vers);
    freercsnode(&finfo.rcs);

    // Takes the directories that add_new let through with 0. add_directory reads the tag itself,
    // so vers can already be freed.
    if (err == 0 && isdir(name) && !wrap_name_has(name, WRAP_TOTRK))
        err = add_directory(&finfo);
    else if (err == 0 && st->added_files != added_before && server_active && server_hooks)
        server_hooks->checked_in(name, update_dir, repository);
    Entries_Close(entries);
    free(repository);
    wrap_clean_temp();
    return err;
}

// Enters the argument's directory part (when it has one) for add_one.
static int add_argument(const char *arg, add_state *st)
{
    const char *slash = strrchr(arg, '/');
    if (slash == nullptr)
        return add_one(arg, arg, "", st);
    // For src/lib/a.c the directory is src/lib and the name a.c; for /a.c it is the root, as the
    // text before the slash would be empty.
    std::string dir = slash == arg ? std::string("/") : std::string(arg, (size_t)(slash - arg));
    struct saved_cwd cwd;
    if (save_cwd(&cwd) != 0)
        error_exit();
    if (chdir(dir.c_str()) < 0)
        error(1, errno, "could not chdir to %s", dir.c_str());
    int err = add_one(slash + 1, arg, dir.c_str(), st);
    // The next argument is relative to the starting directory, so that is restored whether or not
    // add_one failed.
    if (restore_cwd(&cwd, nullptr) != 0)
        error_exit();
    free_cwd(&cwd);
    return err;
}

int add(int argc, char **argv)
{
    if (argc == -1)
        usage(add_usage);
    wrap_setup();
    add_state st;
    // Setting optind to 0 makes GNU getopt start afresh after an earlier scan; the + in the option
    // string stops it at the first file name.
    optind = 0;
    for (int c; (c = getopt(argc, argv, "+k:m:")) != -1;) {
        switch (c) {
        case 'k':
            free(st.options);
            st.options = RCS_check_kflag(optarg);
            break;
        case 'm':
            free(st.message);
            st.message = xstrdup(optarg);
            break;
        default:
            usage(add_usage);
        }
    }
    argc -= optind;
    argv += optind;
    if (argc <= 0)
        usage(add_usage);

    std::vector<std::string> names;
    for (int i = 0; i < argc; i++) {
        std::string name = argv[i];
        // Without this, dir/ would split at its last slash into dir and an empty name. A lone / is
        // kept.
        while (name.size() > 1 && name.back() == '/')
            name.pop_back();
        if (fncmp(name.c_str(), ".") == 0 || fncmp(name.c_str(), "..") == 0
            || fncmp(name.c_str(), TRKADM) == 0) {
            error(0, 0, "cannot add special file `%s'; skipping", name.c_str());
            st.err++;
            continue;
        }
        names.push_back(name);
    }
    // add_as_client returns st.err with the server's result added, hence the plain assignment here
    // and the addition in the local loop.
    if (client_active)
        st.err = add_as_client(names, &st);
    else
        for (const std::string &name : names)
            st.err += add_argument(name.c_str(), &st);
    if (st.added_files > 0 && !really_quiet)
        error(0, 0, "use '%s commit' to add %s permanently", program_name,
              st.added_files == 1 ? "this file" : "these files");
    free(st.options);
    free(st.message);
    return st.err;
}
