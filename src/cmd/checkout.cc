// checkout and export: expand module names, build the directories that lead
// to each module's working directory with their administrative files, and
// let the update machinery fetch the files.
//
// The directory list of a module's working directory `where` (a path of one
// or more components, relative or absolute) is built bottom-up by walking
// both `where` and the module's repository path up one component at a time:
//  1. `where` itself is created and registered; its TRK files are written
//     after the walk down, from the module's own repository.
//  2. A parent that is part of the user's -d path is only entered: it is
//     the user's directory, not ours to create or to give TRK files.
//  3. Every other parent gets TRK files naming the matching repository
//     parent, or the placeholder TRKROOT/Emptydir where there is none.
#include "checkout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "entries.h"
#include "history.h"
#include "ignore.h"
#include "modules.h"
#include "rcs.h"
#include "recurse.h"
#include "tag.h"
#include "trk.h"
#include "update.h"
#include "vers_ts.h"
#include "xgetwd.h"
#include "client.h"

const struct checkout_server_hooks *checkout_server = nullptr;

static const char *const checkout_usage[] = {
    "Usage:\n  %s %s [-ANPRcflnps] [-r rev | -D date] [-d dir]\n",
    "    [-j rev1] [-j rev2] [-k kopt] modules...\n",
    "\t-A\tReset any sticky tags/date/kopts.\n",
    "\t-N\tDon't shorten module paths if -d specified.\n",
    "\t-P\tPrune empty directories.\n",
    "\t-R\tProcess directories recursively.\n",
    "\t-c\t\"cat\" the module database.\n",
    "\t-f\tForce a head revision match if tag/date not found.\n",
    "\t-l\tLocal directory only, not recursive\n",
    "\t-n\tDo not run module program (if any).\n",
    "\t-p\tCheck out files to standard output (avoids stickiness).\n",
    "\t-s\tLike -c, but include module status.\n",
    "\t-r rev\tCheck out revision or tag. (implies -P) (is sticky)\n",
    "\t-D date\tCheck out revisions as of date. (implies -P) (is sticky)\n",
    "\t-d dir\tCheck out into dir instead of module name.\n",
    "\t-k kopt\tUse RCS kopt -k option on checkout.\n",
    "\t-j rev\tMerge in changes made between current revision and rev.\n",
    "(Specify the --help global option for a list of other help options)\n",
    nullptr,
};

static const char *const export_usage[] = {
    "Usage: %s %s [-NRfln] [-r rev | -D date] [-d dir] [-k kopt] module...\n",
    "\t-N\tDon't shorten module paths if -d specified.\n",
    "\t-f\tForce a head revision match if tag/date not found.\n",
    "\t-l\tLocal directory only, not recursive\n",
    "\t-R\tProcess directories recursively (default).\n",
    "\t-n\tDo not run module program (if any).\n",
    "\t-r rev\tExport revision or tag.\n",
    "\t-D date\tExport revisions as of date.\n",
    "\t-d dir\tExport into dir instead of module name.\n",
    "\t-k kopt\tUse RCS kopt -k option on checkout.\n",
    "(Specify the --help global option for a list of other help options)\n",
    nullptr,
};

// Command state, reset by each call of checkout (a server runs many).
static struct {
    char *tag;                          // not owned (argv)
    char *date;                         // new string
    char *options;                      // new string ("-kb"), or null
    int force_tag_match;
    char *join_rev1;                    // not owned
    char *join_rev2;
    int aflag;
    int checkout_prune_dirs;
    int pipeout;
    char *preload_update_dir;           // new string, or null
    char *history_name;                 // new string, or null
    int tag_validated;
    int join_tags_validated;
} co;

static void reset_state(void)
{
    free(co.date);
    free(co.options);
    free(co.preload_update_dir);
    free(co.history_name);
    memset(&co, 0, sizeof co);
    co.force_tag_match = 1;
}

static bool exporting(void)
{
    return strcmp(command_name, "export") == 0;
}

const char *findslash(const char *start, const char *p)
{
    for (;;) {
        if (*p == '/')
            return p;
        if (p == start)
            return nullptr;
        --p;
    }
}

// Cuts repeated and trailing slashes, keeping a lone "/".
static std::string tidy_path(const char *path)
{
    std::string out;
    for (const char *p = path; *p; p++)
        if (!(*p == '/' && !out.empty() && out.back() == '/'))
            out += *p;
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out;
}

static bool path_within(const std::string &path, const std::string &dir)
{
    if (dir.empty())
        return false;
    if (path.compare(0, dir.size(), dir) != 0)
        return false;
    return path.size() == dir.size() || path[dir.size()] == '/' || dir == "/";
}

int safe_location(void)
{
    char *cwd = xgetwd();
    if (cwd == nullptr)
        error(1, errno, "cannot get working directory");
    std::string here = cwd;
    free(cwd);
    std::string root = tidy_path(TRKroot_directory);
    if (path_within(here, root))
        return 0;
    // getcwd gives the physical path; compare with the root's, through any
    // symbolic link on the way to it.
    char resolved[PATH_MAX];
    if (realpath(root.c_str(), resolved) != nullptr && path_within(here, resolved))
        return 0;
    return 1;
}

char *emptydir_name(void)
{
    std::string name = std::string(TRKroot_directory) + "/" TRKROOTADM "/Emptydir";
    if (!noexec && !isdir(name.c_str())) {
        mode_t omask = umask((mode_t)trkumask);
        int rc = mkdir(name.c_str(), 0777);
        int e = errno;
        umask(omask);
        if (rc < 0 && !(e == EEXIST && isdir(name.c_str())))
            error(1, e, "cannot create %s", name.c_str());
    }
    return xstrdup(name.c_str());
}

// Creates an empty TRK/Entries.Static, so that later updates add no files
// the module does not name.
static void write_entries_static(const char *update_dir, const char *repository)
{
    if (noexec)
        return;
    FILE *fp = open_file(TRKADM_ENTSTAT, "w+");
    if (fclose(fp) == EOF)
        error(1, errno, "cannot close %s", TRKADM_ENTSTAT);
    if (server_active && checkout_server && checkout_server->set_entstat)
        checkout_server->set_entstat(update_dir, repository);
}

void build_one_dir(const char *repository, const char *dirpath, int sticky)
{
    if (isfile(TRKADM) || exporting() || noexec)
        return;
    if (!isdir(repository))
        error(1, 0, "there is no repository %s", repository);
    if (Create_Admin(".", dirpath, repository, sticky ? nullptr : co.tag,
                     sticky ? nullptr : co.date, 0, 1) != 0)
        return;
    write_entries_static(dirpath, repository);
}

int build_dirs_and_chdir(struct dir_to_build *dirs, int sticky)
{
    size_t done = 0;                    // length of the path entered so far
    for (dir_to_build *d = dirs; d != nullptr; d = d->next) {
        std::string step = d->dirpath + done;
        while (step.size() > 1 && step[0] == '/' && done > 0)
            step.erase(0, 1);
        done = strlen(d->dirpath);
        if (!d->just_chdir) {
            if (noexec && !isdir(step.c_str())) {
                if (!quiet)
                    error(0, 0, "New directory `%s' -- ignored", d->dirpath);
                return -1;
            }
            if (!noexec) {
                mkdir_if_needed(step.c_str());
                // An export leaves nothing for a working copy it lands in.
                if (!exporting())
                    Subdir_Register(nullptr, nullptr, last_component(step.c_str()));
            }
        }
        if (chdir(step.c_str()) < 0) {
            error(0, errno, "cannot chdir to %s", d->dirpath);
            return 1;
        }
        if (d->repository != nullptr)
            build_one_dir(d->repository, d->dirpath, sticky);
    }
    return 0;
}

static dir_to_build *new_dir(const std::string &dirpath, dir_to_build *next)
{
    dir_to_build *d = (dir_to_build *)xmalloc(sizeof *d);
    d->repository = nullptr;
    d->dirpath = xstrdup(dirpath.c_str());
    d->just_chdir = 0;
    d->next = next;
    return d;
}

static void free_dirs(dir_to_build *d)
{
    while (d != nullptr) {
        dir_to_build *next = d->next;
        free(d->repository);
        free(d->dirpath);
        free(d);
        d = next;
    }
}

// Where the walk up the working-directory path starts to differ from the
// repository path: see the design note at the top.
struct dir_plan {
    const std::string &where;           // the module's working directory
    std::string repository;             // its repository directory
    const char *where_orig;             // the user's -d, tidied, or null
    size_t module_len;                  // length of `where` naming the module's top
    bool own_d;                         // the module definition has a -d of its own
};

static char *parent_repository(std::string &reposcopy, const std::string &root)
{
    size_t rp = reposcopy.rfind('/');
    if (rp == std::string::npos)
        error(1, 0, "internal error: %s doesn't contain a slash", reposcopy.c_str());
    reposcopy.erase(rp);
    if (reposcopy == root)
        return xstrdup((root + "/.").c_str());
    return xstrdup(reposcopy.c_str());
}

static dir_to_build *plan_dirs(dir_plan &plan)
{
    const std::string root = tidy_path(TRKroot_directory);
    const char *w = plan.where.c_str();
    size_t orig_len = plan.where_orig ? strlen(plan.where_orig) : 0;
    dir_to_build *head = new_dir(plan.where, nullptr);
    std::string &reposcopy = plan.repository;
    for (const char *cp = w + plan.where.size(); cp > w;) {
        cp = findslash(w, cp - 1);
        if (cp == nullptr)
            break;
        std::string dirpath = cp > w ? std::string(w, cp - w) : std::string("/");
        head = new_dir(dirpath, head);
        if (dirpath.size() >= plan.module_len) {
            // Below the module's top (module/path requests): the repository
            // has each of these directories.
            head->repository = parent_repository(reposcopy, root);
            continue;
        }
        if (plan.where_orig && dirpath.size() < orig_len) {
            head->just_chdir = 1;
            continue;
        }
        if (reposcopy == root) {
            head->repository = emptydir_name();
            continue;
        }
        char *parent = parent_repository(reposcopy, root);
        if (plan.where_orig && dirpath == plan.where_orig) {
            free(parent);
            head->repository = xstrdup((root + "/.").c_str());
        } else if (plan.own_d) {
            free(parent);
            head->repository = emptydir_name();
        } else {
            head->repository = parent;
        }
    }
    return head;
}

// The working directory name of a module (step one of checkout_proc).
static std::string module_where(const char *where_orig, const char *mwhere, const char *dir,
                                int shorten)
{
    if (shorten)
        return where_orig ? where_orig : mwhere ? mwhere : dir;
    std::string where;
    if (where_orig)
        where = std::string(where_orig) + "/";
    where += (mwhere && !isabsolute(mwhere)) ? mwhere : dir;
    return where;
}

// A module/path request: extends repository and where by the path's
// directories, and makes a file the module's only file argument.
static void apply_mfile(const char *mfile, std::string &repository, std::string &where,
                        int *pargc, char **argv)
{
    std::string mf = mfile;
    if (!mf.empty() && mf.back() == '/') {
        error(0, 0, "checkout_proc: trailing slash on mfile (%s)!", mfile);
        mf = tidy_path(mf.c_str());
    }
    size_t slash = mf.rfind('/');
    if (slash != std::string::npos) {
        repository += "/" + mf.substr(0, slash);
        where += "/" + mf.substr(0, slash);
        mf.erase(0, slash + 1);
    }
    if (isdir((repository + "/" + mf).c_str())) {
        repository += "/" + mf;
        where += "/" + mf;
        return;
    }
    if (*pargc > 1) {
        error(0, 0, "checkout_proc: trashing argv elements!");
        for (int i = 1; i < *pargc; i++) {
            error(0, 0, "checkout_proc: argv[%d] `%s'", i, argv[i]);
            free(argv[i]);
            argv[i] = nullptr;
        }
    }
    argv[1] = xstrdup(mf.c_str());
    argv[2] = nullptr;
    *pargc = 2;
}

// Gives the module's own directory its TRK files, or checks that the ones
// it has name the same repository. 0, or 1 after a message.
static int admin_module_dir(const std::string &repository, int sticky, const char *omodule)
{
    if (isdir(TRKADM)) {
        char *repos = Name_Repository(nullptr, co.preload_update_dir);
        int differ = fncmp(repository.c_str(), repos);
        if (differ) {
            error(0, 0, "existing repository %s does not match %s", repos,
                  repository.c_str());
            error(0, 0, "ignoring module %s", omodule);
        }
        free(repos);
        if (differ)
            return 1;
        // A sticky option given now must reach this directory too; update
        // sets it only for the directories below.
        if (sticky && !noexec && !exporting() && (co.aflag || co.tag || co.date))
            WriteTag(nullptr, co.tag, co.date, 0, co.preload_update_dir, repository.c_str());
        return 0;
    }
    if (noexec)
        return 0;
    if (!isdir(repository.c_str()))
        error(1, 0, "there is no repository %s", repository.c_str());
    Create_Admin(".", co.preload_update_dir, repository.c_str(), sticky ? co.tag : nullptr,
                 sticky ? co.date : nullptr, 0, 0);
    if (!sticky)
        write_entries_static(co.preload_update_dir, repository.c_str());
    return 0;
}

// Steps in the module's working directory before the walk: 0, 1 after a
// message for a failed module, -1 for a directory that a dry run did not
// create (nothing to do).
static int enter_module_dir(const std::string &where, const std::string &repository,
                            const char *where_orig, const char *mwhere, int shorten,
                            size_t module_len, int sticky, const char *omodule)
{
    std::string root = tidy_path(TRKroot_directory);
    if (!path_within(repository, root))
        error(1, 0, "internal error: %s doesn't start with %s in checkout_proc",
              repository.c_str(), root.c_str());
    std::string orig = where_orig ? tidy_path(where_orig) : std::string();
    dir_plan plan = {where, repository, where_orig ? orig.c_str() : nullptr, module_len,
                     mwhere != nullptr && strcmp(mwhere, omodule) != 0 && !shorten};
    dir_to_build *dirs = plan_dirs(plan);
    if (!isabsolute(where.c_str()) && top_level_admin) {
        build_one_dir(TRKroot_directory, ".", sticky);
        if (server_active && checkout_server && checkout_server->clear_entstat)
            checkout_server->clear_entstat(".", TRKroot_directory);
    }
    int rc = build_dirs_and_chdir(dirs, sticky);
    free_dirs(dirs);
    if (rc > 0)
        error(0, 0, "ignoring module %s", omodule);
    if (rc != 0)
        return rc;
    return admin_module_dir(repository, sticky, omodule);
}

// Registers each named file that has no working file yet, so that update
// fetches it.
static void register_module_files(int argc, char **argv, const char *repository)
{
    List *entries = Entries_Open(0, nullptr);
    for (int i = 0; i < argc; i++) {
        struct file_info finfo;
        memset(&finfo, 0, sizeof finfo);
        finfo.file = argv[i];
        finfo.update_dir = co.preload_update_dir ? co.preload_update_dir : "";
        finfo.fullname = argv[i];
        finfo.repository = repository;
        finfo.entries = entries;
        finfo.rcs = RCS_parse(argv[i], repository);
        Vers_TS *vers = Version_TS(&finfo, co.options, co.tag, co.date, co.force_tag_match, 0);
        if (vers->ts_user == nullptr) {
            std::string initial = std::string("Initial ") + argv[i];
            Register(entries, argv[i], vers->vn_rcs ? vers->vn_rcs : "0", initial.c_str(),
                     vers->options, vers->tag, vers->date, nullptr);
        }
        freevers_ts(&vers);
        freercsnode(&finfo.rcs);
    }
    Entries_Close(entries);
}

// Tags are looked for in the module's repository directory: the working
// directory may not hold any file yet.
static void validate_tags(int argc, char **argv, const char *repository)
{
    if (co.tag && !co.tag_validated) {
        tag_check_valid(co.tag, argc, argv, 0, co.aflag, repository);
        co.tag_validated = 1;
    }
    if ((co.join_rev1 || co.join_rev2) && !co.join_tags_validated) {
        if (co.join_rev1)
            tag_check_valid_join(co.join_rev1, argc, argv, 0, co.aflag, repository);
        if (co.join_rev2)
            tag_check_valid_join(co.join_rev2, argc, argv, 0, co.aflag, repository);
        co.join_tags_validated = 1;
    }
}

static void write_history(const std::string &where, const std::string &repository)
{
    if (co.pipeout || noexec)
        return;
    if (exporting())
        history_write('E', co.preload_update_dir, co.tag ? co.tag : co.date, where.c_str(),
                      repository.c_str());
    else
        history_write('O', co.preload_update_dir, co.history_name, where.c_str(),
                      repository.c_str());
}

// The module's part of the work, from the working directory (or, with -p,
// the repository directory) on; preload_update_dir names it already.
static int fetch_module(const std::string &where, const std::string &repository,
                        int *pargc, char **argv, int local_specified)
{
    int which = co.pipeout ? SCAN_REPOS : SCAN_LOCAL | SCAN_REPOS;
    if (co.tag || co.date || co.join_rev1 || co.join_rev2)
        which |= SCAN_ATTIC;
    validate_tags(*pargc - 1, argv + 1, repository.c_str());
    if (!co.pipeout && (*pargc > 1 || local_specified))
        register_module_files(*pargc - 1, argv + 1, repository.c_str());
    write_history(where, repository);
    return do_update(*pargc - 1, argv + 1, co.options, co.tag, co.date, co.force_tag_match,
                     local_specified, 1, co.aflag, co.checkout_prune_dirs, co.pipeout, which,
                     co.join_rev1, co.join_rev2, co.preload_update_dir);
}

int checkout_proc(int *pargc, char **argv, const char *where_orig, const char *mwhere,
                  const char *mfile, int shorten, int local_specified,
                  const char *omodule, const char *msg)
{
    (void)msg;
    char *repos = xstrdup((std::string(TRKroot_directory) + "/" + argv[0]).c_str());
    Sanitize_Repository_Name(repos);
    std::string repository = repos;
    free(repos);
    std::string where = tidy_path(module_where(where_orig, mwhere, argv[0], shorten).c_str());
    size_t module_len = where.size();
    if (mfile != nullptr)
        apply_mfile(mfile, repository, where, pargc, argv);

    char *saved_preload = co.preload_update_dir;
    co.preload_update_dir = xstrdup(
        (saved_preload ? std::string(saved_preload) + "/" + where : where).c_str());

    int err = 0;
    if (!co.pipeout) {
        int sticky = *pargc <= 1;
        err = enter_module_dir(where, repository, where_orig, mwhere, shorten, module_len,
                               sticky, omodule);
    } else if (chdir(repository.c_str()) < 0) {
        error(0, errno, "cannot chdir to %s", repository.c_str());
        err = 1;
    }
    if (err == 0)
        err = fetch_module(where, repository, pargc, argv, local_specified);
    else if (err < 0)
        err = 0;

    free(co.preload_update_dir);
    co.preload_update_dir = saved_preload;
    return err;
}

// The option letters that both commands share; 0 when c is not one.
static int shared_option(int c, int *local, int *run_module_prog, char **where)
{
    switch (c) {
    case 'N': break;                    // handled by the caller
    case 'n': *run_module_prog = 0; break;
    case 'Q':
    case 'q':
        if (!server_active)
            error(1, 0, "-q or -Q must be specified before \"%s\"", command_name);
        quiet = 1;
        if (c == 'Q')
            really_quiet = 1;
        break;
    case 'l': *local = 1; break;
    case 'R': *local = 0; break;
    case 'f': co.force_tag_match = 0; break;
    case 'r': co.tag = optarg; co.checkout_prune_dirs = 1; break;
    case 'D':
        free(co.date);
        co.date = Make_Date(optarg);
        co.checkout_prune_dirs = 1;
        break;
    case 'd': *where = optarg; break;
    case 'k':
        free(co.options);
        co.options = RCS_check_kflag(optarg);
        break;
    default: return 0;
    }
    return 1;
}

static int checkout_as_client(int argc, char **argv, bool is_export, int cat, int status,
                              int local, int run_module_prog, int shorten, char *where)
{
    start_server();
    ign_setup();
    bool expand = !cat && !status && !co.pipeout && supported_request("expand-modules");
    if (expand)
        client_expand_modules(argc, argv, local);
    if (!run_module_prog)
        send_arg("-n");
    if (local)
        send_arg("-l");
    if (co.pipeout)
        send_arg("-p");
    if (!co.force_tag_match)
        send_arg("-f");
    if (co.aflag)
        send_arg("-A");
    if (!shorten)
        send_arg("-N");
    if (co.checkout_prune_dirs && !is_export)
        send_arg("-P");
    client_prune_dirs = co.checkout_prune_dirs;
    if (cat)
        send_arg("-c");
    option_with_arg("-d", where);
    if (status)
        send_arg("-s");
    if (co.options != nullptr && co.options[0] != '\0')
        send_arg(co.options);
    option_with_arg("-r", co.tag);
    if (co.date != nullptr)
        client_senddate(co.date);
    option_with_arg("-j", co.join_rev1);
    option_with_arg("-j", co.join_rev2);
    if (expand) {
        client_send_expansions(local, where, 1);
    } else {
        for (int i = 0; i < argc; i++)
            send_arg(argv[i]);
        client_nonexpanded_setup();
    }
    send_to_server(is_export ? "export\n" : "co\n", 0);
    return get_responses_and_close();
}

int checkout(int argc, char **argv)
{
    const bool is_export = exporting();
    const char *const *usage_table = is_export ? export_usage : checkout_usage;
    if (argc == -1)
        usage(usage_table);
    reset_state();
    // An "&"-only module needs the placeholder to record as its repository.
    modules_emptydir_hook = emptydir_name;
    ign_setup();
    wrap_setup();

    int cat = 0, status = 0, local = 0, run_module_prog = 1, shorten = -1;
    char *where = nullptr;
    const char *optstr = is_export ? "+Nnk:d:flRQqr:D:" : "+ANnk:d:flRpQqcsr:D:j:P";
    optind = 0;
    for (int c; (c = getopt(argc, argv, optstr)) != -1;) {
        if (c == 'N')
            shorten = 0;
        else if (c == 'd' && shorten == -1)
            shorten = 1;
        if (shared_option(c, &local, &run_module_prog, &where))
            continue;
        switch (c) {
        case 'A': co.aflag = 1; break;
        case 'P': co.checkout_prune_dirs = 1; break;
        case 'p':
            co.pipeout = 1;
            run_module_prog = 0;
            noexec = 1;
            break;
        case 'c': cat = 1; break;
        case 's': status = 1; break;
        case 'j':
            if (co.join_rev2)
                error(1, 0, "only two -j options can be specified");
            if (co.join_rev1)
                co.join_rev2 = optarg;
            else
                co.join_rev1 = optarg;
            break;
        default: usage(usage_table);
        }
    }
    argc -= optind;
    argv += optind;
    if (shorten == -1)
        shorten = 0;

    if ((cat || status) && argc != 0)
        error(1, 0, "-c and -s must not get any arguments");
    if (!(cat || status) && argc == 0)
        error(1, 0, "must specify at least one module or directory");
    if (where && co.pipeout)
        error(1, 0, "-d and -p are mutually exclusive");
    if (is_export) {
        if (!co.tag && !co.date)
            error(1, 0, "must specify a tag or date");
        if (co.tag && isdigit((unsigned char)co.tag[0]))
            error(1, 0, "tag `%s' must be a symbolic tag", co.tag);
    }
    if (server_active && where && checkout_server && checkout_server->pathname_check)
        checkout_server->pathname_check(where);
    if (!client_active && !(cat || status) && !safe_location())
        error(1, 0, "Cannot check out files into the repository itself");
    if (client_active) {
        int err = checkout_as_client(argc, argv, is_export, cat, status, local,
                                     run_module_prog, shorten, where);
        reset_state();
        return err;
    }

    if (cat || status) {
        cat_module(status);
        return 0;
    }

    DBM *db = open_module();
    if (!is_export && !co.pipeout) {
        if (co.tag && co.date)
            co.history_name = xstrdup((std::string(co.tag) + ":" + co.date).c_str());
        else
            co.history_name = xstrdup(co.tag ? co.tag : co.date);
    }
    int err = 0;
    for (int i = 0; i < argc; i++)
        err += do_module(db, argv[i], is_export ? EXPORT : CHECKOUT, "Updating", checkout_proc,
                         where, shorten && argc == 1, local, run_module_prog, nullptr);
    close_module(db);
    reset_state();
    return err;
}
