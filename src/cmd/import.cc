// import: copy a tree of sources into the repository on a vendor branch,
// tagging what arrived with the vendor tag and the release tags, and
// reporting files whose trunk has moved on as conflicts to merge.
//
// The walk keeps the process's current directory and `im.repository` in
// step: both move down into a subdirectory and back up afterwards. Each
// repository directory is write-locked while its files go in, and the new
// revision files of a directory are put in place together before its lock
// is given up.
#include <dirent.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client.h"
#include "commands.h"
#include "entries.h"
#include "ignore.h"
#include "lock.h"
#include "logmsg.h"
#include "rcs.h"
#include "rcsnew.h"
#include "recurse.h"
#include "savecwd.h"
#include "trk.h"
#include "vers_ts.h"

static const char *const import_usage[] = {
    "Usage: %s %s [-d] [-k subst] [-I ign] [-m msg] [-b branch]\n",
    "    [-W spec] repository vendor-tag release-tags...\n",
    "\t-d\tUse the file's modification time as the time of import.\n",
    "\t-k sub\tSet default RCS keyword substitution mode.\n",
    "\t-I ign\tMore files to ignore (! to reset).\n",
    "\t-b bra\tVendor branch id.\n",
    "\t-m msg\tLog message.\n",
    "\t-W spec\tWrappers specification line.\n",
    "(Specify the --help global option for a list of other help options)\n",
    nullptr,
};

// State of one import run, reset by each call (a server runs many).
static struct {
    std::string vbranch;                // the vendor branch, "1.1.1" by default
    std::string vhead;                  // vbranch without its last number
    char *keyword_opt;                  // -k mode without "-k" (new string), or null
    std::string repository;             // the repository directory being filled
    size_t repos_len;                   // length of the root directory's path
    FILE *logfp;                        // the report for loginfo
    int conflicts;
    const char *message;                // the log message, ending in a newline
    const char *vtag;                   // the vendor tag (argv)
    int targc;                          // the release tags (argv)
    char **targv;
} im;

static void reset_state(void)
{
    free(im.keyword_opt);
    im.keyword_opt = nullptr;
    im.vbranch = "1.1.1";
    im.vhead.clear();
    im.repository.clear();
    im.repos_len = 0;
    im.logfp = nullptr;
    im.conflicts = 0;
    im.message = nullptr;
    im.vtag = nullptr;
    im.targc = 0;
    im.targv = nullptr;
    use_file_modtime = 0;
}

// A message for the report as well as the error channel.
static void report(int errnum, const char *fmt, const char *a, const char *b = nullptr)
{
    if (im.logfp != nullptr)
        fperrmsg(im.logfp, 0, errnum, fmt, a, b);
    error(0, errnum, fmt, a, b);
}

// The repository directory below the root ("" at the root itself).
static const char *relative_repository(void)
{
    if (im.repos_len > 0 && im.repository.size() > im.repos_len)
        return im.repository.c_str() + im.repos_len + 1;
    return im.repos_len > 0 ? "" : im.repository.c_str();
}

// One line of the listing and of the report.
static void add_log(char ch, const char *name)
{
    const char *rel = relative_repository();
    std::string line(1, ch);
    line += ' ';
    if (*rel != '\0') {
        line += rel;
        line += '/';
    }
    line += name;
    line += '\n';
    if (!really_quiet)
        trk_output(line.data(), line.size());
    if (im.logfp != nullptr)
        fputs(line.c_str(), im.logfp);
}

// ---- existing revision files ----

// Sets the vendor tag on the branch and the release tags on its newest
// revision; one rewrite for all of them. 1 when the vendor tag failed.
static int add_tags(RCSNode *rcs, const char *vfile)
{
    (void)vfile;
    if (noexec)
        return 0;
    if (RCS_settag(rcs, im.vtag, im.vbranch.c_str()) != 0) {
        report(0, "ERROR: Failed to set tag %s in %s", im.vtag, rcs->path);
        return 1;
    }
    char *newest = RCS_getversion(rcs, im.vtag, nullptr, 1, nullptr);
    for (int i = 0; i < im.targc; i++)
        if (newest == nullptr || RCS_settag(rcs, im.targv[i], newest) != 0)
            report(0, "WARNING: Couldn't add tag %s to %s", im.targv[i], rcs->path);
    free(newest);
    RCS_rewrite(rcs, nullptr, nullptr);
    return 0;
}

// Checks vfile in as the next revision of the vendor branch; vers is the
// branch's newest revision, or null when the branch has none yet.
static int add_rev(RCSNode *rcs, const char *vfile, const char *vers)
{
    if (noexec)
        return 0;
    // The caller's lock on the branch tip: check-in removes it again when
    // it writes the file, so it never has to be written on its own.
    bool locked = false;
    if (vers != nullptr) {
        if (RCS_lock(rcs, im.vbranch.c_str(), 1) != 0)
            return 1;
        locked = true;
    }
    int flags = CI_KEEP_WORKFILE | CI_QUIET | (use_file_modtime ? CI_USE_MTIME : 0);
    errno = 0;
    int status = RCS_checkin(rcs, vfile, im.message, im.vbranch.c_str(), flags);
    if (status == 0)
        return 0;
    report(status == -1 ? errno : 0, "ERROR: Check-in of %s failed", rcs->path);
    if (locked)
        (void)RCS_unlock(rcs, const_cast<char *>(im.vbranch.c_str()), 1);
    return 1;
}

static int update_rcs_file(const char *vfile, bool inattic)
{
    RCSNode *rcs = RCS_parse(vfile, im.repository.c_str());
    struct file_info finfo = {vfile, "", vfile, im.repository.c_str(), nullptr, rcs};
    Vers_TS *vers = Version_TS(&finfo, nullptr, im.vbranch.c_str(), nullptr, 1, 0);
    int result = 0;
    if (vers->vn_rcs != nullptr && !RCS_isdead(vers->srcfile, vers->vn_rcs)
        && RCS_cmp_file(vers->srcfile, vers->vn_rcs, "-ko", vfile) == 0) {
        // Unchanged since the last import: only the tags are new.
        result = add_tags(vers->srcfile, vfile) != 0;
        add_log('U', vfile);
    } else if (vers->srcfile == nullptr || add_rev(vers->srcfile, vfile, vers->vn_rcs) != 0
               || add_tags(vers->srcfile, vfile) != 0) {
        result = 1;
    } else {
        RCSNode *s = vers->srcfile;
        char letter = 'U';
        if (s->branch == nullptr || inattic || strcmp(s->branch, im.vbranch.c_str()) != 0) {
            letter = 'C';
            im.conflicts++;
        }
        add_log(letter, vfile);
    }
    freevers_ts(&vers);
    if (rcs != nullptr)
        freercsnode(&rcs);
    return result;
}

// ---- one file ----

// new_dir: the repository directory was made by this import, so it holds
// nothing yet.
static int process_import_file(const char *vfile, List *entries, bool new_dir)
{
    std::string rcs = im.repository + "/" + vfile + RCSEXT;
    if (!new_dir) {
        if (isfile(rcs.c_str()))
            return update_rcs_file(vfile, false);
        std::string attic = im.repository + "/" TRKATTIC "/" + vfile + RCSEXT;
        if (isfile(attic.c_str()))
            return update_rcs_file(vfile, true);
    }

    add_log('N', vfile);
    const char *mode = im.keyword_opt;
    if (entries != nullptr) {
        // The client tells the server each file's mode in its entry.
        Node *node = findnode_fn(entries, vfile);
        Entnode *ent = node ? static_cast<Entnode *>(node->data) : nullptr;
        if (ent != nullptr && ent->type == ENT_FILE && strncmp(ent->options, "-k", 2) == 0)
            mode = ent->options + 2;
    }
    return add_rcs_file(im.message, rcs.c_str(), vfile, im.vhead.c_str(), mode,
                        im.vbranch.c_str(), im.vtag, im.targc, im.targv, nullptr, 0, im.logfp);
}

// ---- the walk ----

static int import_descend(bool new_dir);
static int flush_new_files(void);

// A batch this large goes in before the walk goes on: each waiting file
// costs memory until then.
static constexpr size_t kFlushAt = 50000;

static int import_descend_dir(const char *dir)
{
    if (islink(dir))
        return 0;
    struct saved_cwd cwd;
    if (save_cwd(&cwd)) {
        if (im.logfp != nullptr)
            fperrmsg(im.logfp, 0, 0, "ERROR: cannot get working directory");
        return 1;
    }
    size_t saved_len = im.repository.size();
    if (im.repository.empty())
        im.repository = dir;
    else
        im.repository += std::string("/") + dir;
    if (!quiet && !client_active)
        error(0, 0, "Importing %s", im.repository.c_str());

    int err = 0;
    bool new_dir = false;
    if (chdir(dir) < 0) {
        report(errno, "ERROR: cannot chdir to %s", im.repository.c_str());
        err = 1;
    } else if (!client_active && !isdir(im.repository.c_str())) {
        std::string rcs = im.repository + RCSEXT;
        if (isfile(im.repository.c_str()) || isfile(rcs.c_str())) {
            report(0, "ERROR: %s is a file, should be a directory!", im.repository.c_str());
            err = 1;
        } else if (!noexec && mkdir(im.repository.c_str(), 0777) < 0) {
            report(errno, "ERROR: cannot mkdir %s -- not added", im.repository.c_str());
            err = 1;
        } else {
            new_dir = true;
        }
    }
    if (err == 0)
        err = import_descend(new_dir);

    im.repository.resize(saved_len);
    if (restore_cwd(&cwd, nullptr))
        error_exit();
    free_cwd(&cwd);
    return err;
}

// A name that Entries and the file-attribute database can hold.
static bool name_is_storable(const char *name)
{
    return strpbrk(name, "\n\t") == nullptr;
}

// The files of the current directory go in now, its subdirectories after.
// A directory that existed is locked while its files change; new revision
// files wait in the batch until the end of the import.
static int import_descend(bool new_dir)
{
    ign_add_file(".trkignore", 1);
    wrap_add_file(".trkwrappers", 1);

    int err = 0;
    DIR *dirp = opendir(".");
    if (dirp == nullptr) {
        report(errno, "cannot open directory", nullptr);
        return 1;
    }
    if (add_rcs_file_pending() >= kFlushAt)
        err += flush_new_files();
    if (!client_active && !new_dir)
        lock_dir_for_write(im.repository.c_str());
    List *entries = server_active ? Entries_Open(0, nullptr) : nullptr;

    std::vector<std::string> dirs;
    errno = 0;
    for (struct dirent *dp; (dp = readdir(dirp)) != nullptr; errno = 0) {
        const char *name = dp->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            continue;
        if (server_active && strcmp(name, TRKADM) == 0)
            continue;
        if (ign_name(name)) {
            add_log('I', name);
            continue;
        }
        if (!name_is_storable(name)) {
            report(0, "ERROR: cannot import %s: its name holds a newline or a tab", name);
            err++;
            continue;
        }
        unsigned char type = dp->d_type;
        if (type == DT_UNKNOWN) {
            struct stat sb;
            if (lstat(name, &sb) < 0) {
                report(errno, "ERROR: cannot lstat %s", name);
                err++;
                continue;
            }
            type = S_ISDIR(sb.st_mode)   ? DT_DIR
                   : S_ISLNK(sb.st_mode) ? DT_LNK
                   : S_ISREG(sb.st_mode) ? DT_REG
                                         : DT_FIFO;
        }
        if (type == DT_DIR) {
            dirs.emplace_back(name);
        } else if (type == DT_LNK) {
            add_log('L', name);
            err++;
        } else if (type != DT_REG) {
            // A FIFO would hang the import and a device feed it without end.
            report(0, "ERROR: cannot import %s: not a regular file, directory or link", name);
            err++;
        } else if (client_active) {
            bool binary = im.keyword_opt != nullptr && im.keyword_opt[0] == 'b';
            err += client_process_import_file(im.message, name, im.vtag, im.targc, im.targv,
                                              im.repository.c_str(), binary, use_file_modtime);
        } else {
            err += process_import_file(name, entries, new_dir);
        }
    }
    if (errno != 0) {
        report(errno, "cannot read directory", nullptr);
        err++;
    }
    closedir(dirp);
    if (entries != nullptr)
        Entries_Close(entries);

    for (const std::string &d : dirs)
        err += import_descend_dir(d.c_str());
    return err;
}

// ---- the command ----

static bool numeric_branch(const std::string &b)
{
    if (b.empty() || b.front() == '.' || b.back() == '.' || b.find("..") != std::string::npos)
        return false;
    for (char c : b)
        if (!isdigit((unsigned char)c) && c != '.')
            return false;
    return true;
}

// The client's half, before the message: the connection to the server.
static void import_start_client(void)
{
    start_server();
}

static void send_wrapper_text(const char *text)
{
    send_to_server(text, 0);
}

// The client's half after the message: options, files and the request.
// The files are uploaded by the same walk that imports them locally; the
// ignore rules apply here, so the server only skips its own TRK files.
static int import_as_client(int argc, char **argv)
{
    if (!im.vbranch.empty())
        option_with_arg("-b", im.vbranch.c_str());
    option_with_arg("-m", im.message);
    option_with_arg("-k", im.keyword_opt);
    if (ign_inhibit_server) {
        send_arg("-I");
        send_arg("!");
    }
    wrap_send(send_wrapper_text);
    for (int i = 0; i < argc; i++)
        send_arg(argv[i]);
    client_import_setup(im.repository.c_str());
    int err = import_descend(false);
    client_import_done();
    send_to_server("import\n", 0);
    return err + get_responses_and_close();
}

static void conflict_advice(const char *repos_arg)
{
    if (!really_quiet) {
        char count[32];
        snprintf(count, sizeof count, "%d", im.conflicts);
        std::string tag1 = std::string(im.vtag) + ":yesterday";
        trk_output_tagged("+importmergecmd", nullptr);
        trk_output_tagged("newline", nullptr);
        trk_output_tagged("conflicts", count);
        trk_output_tagged("text", " conflicts created by this import.");
        trk_output_tagged("newline", nullptr);
        trk_output_tagged("text", "Use the following command to help the merge:");
        trk_output_tagged("newline", nullptr);
        trk_output_tagged("newline", nullptr);
        trk_output_tagged("text", "\t");
        trk_output_tagged("text", program_name);
        if (TRKroot_cmdline != nullptr) {
            trk_output_tagged("text", " -d ");
            trk_output_tagged("text", TRKroot_cmdline);
        }
        trk_output_tagged("text", " checkout -j");
        trk_output_tagged("mergetag1", tag1.c_str());
        trk_output_tagged("text", " -j");
        trk_output_tagged("mergetag2", im.vtag);
        trk_output_tagged("text", " ");
        trk_output_tagged("repository", repos_arg);
        trk_output_tagged("newline", nullptr);
        trk_output_tagged("newline", nullptr);
        trk_output_tagged("-importmergecmd", nullptr);
    }
    fprintf(im.logfp, "\n%d conflicts created by this import.\n", im.conflicts);
    fprintf(im.logfp, "Use the following command to help the merge:\n\n");
    fprintf(im.logfp, "\t%s checkout ", program_name);
    fprintf(im.logfp, "-j%s:yesterday -j%s %s\n\n", im.vtag, im.vtag, repos_arg);
}

// The directories whose new revision files are about to go in, all locked
// at once as a commit locks its tree; kept until Lock_Cleanup.
static List *flush_locks;

static void lock_for_flush(int ndirs, const char *const *dirs)
{
    Lock_Cleanup();
    dellist(&flush_locks);
    flush_locks = getlist();
    for (int i = 0; i < ndirs; i++) {
        Node *node = getnode();
        node->type = LOCK;
        node->key = xstrdup(dirs[i]);
        node->data = lock_create(dirs[i]);
        node->delproc = lock_delproc;
        if (addnode(flush_locks, node) != 0)
            freenode(node);
    }
    sortlist(flush_locks, fsortcmp);
    if (Writer_Lock(flush_locks) != 0)
        error(1, 0, "lock failed - giving up");
}

// Puts the waiting revision files in place and gives up every lock.
static int flush_new_files(void)
{
    int failures = add_rcs_file_flush();
    Lock_Cleanup();
    dellist(&flush_locks);
    return failures;
}

static void title_delproc(Node *p)
{
    logfile_info *li = static_cast<logfile_info *>(p->data);
    free(li->tag);
    free(li->rev_old);
    free(li->rev_new);
    free(li);
    p->data = nullptr;
}

// Imports the current directory into im.repository; the error count.
static int import_locally(const char *repos_arg)
{
    umask((mode_t)trkumask);
    bool new_top = !noexec && !isdir(im.repository.c_str());
    if (new_top)
        make_directories(im.repository.c_str());
    char *tmpname = nullptr;
    im.logfp = trk_temp_file(&tmpname);
    if (im.logfp == nullptr)
        error(1, errno, "cannot create temporary file `%s'", tmpname ? tmpname : "");
    // Only this process needs it, and nothing is left behind if it dies.
    if (unlink(tmpname) < 0)
        error(0, errno, "cannot remove %s", tmpname);
    fprintf(im.logfp, "\nVendor Tag:\t%s\n", im.vtag);
    fprintf(im.logfp, "Release Tags:\t");
    for (int i = 0; i < im.targc; i++)
        fprintf(im.logfp, "%s\n\t\t", im.targv[i]);
    fprintf(im.logfp, "\n");

    // The new revision files go in at the end, each directory under its
    // write lock, after one sync for all of them.
    add_rcs_file_batch_begin(lock_for_flush);
    int err = import_descend(new_top);
    // Locks go before the triggers run: a loginfo program may well read
    // the directories just imported.
    err += flush_new_files();
    (void)add_rcs_file_batch_end();

    if (im.conflicts == 0) {
        static const char none[] = "\nNo conflicts created by this import\n\n";
        if (!really_quiet)
            trk_output(none, sizeof none - 1);
        fputs(none, im.logfp);
    } else {
        conflict_advice(repos_arg);
    }

    List *changes = getlist();
    Node *p = getnode();
    p->type = UPDATE;
    p->key = xstrdup("- Imported sources");
    logfile_info *li = static_cast<logfile_info *>(xmalloc(sizeof *li));
    li->type = T_TITLE;
    li->tag = xstrdup(im.vbranch.c_str());
    li->rev_old = li->rev_new = nullptr;
    p->data = li;
    p->delproc = title_delproc;
    addnode(changes, p);
    Update_Logfile(im.repository.c_str(), im.message, im.logfp, changes);
    dellist(&changes);

    if (fclose(im.logfp) < 0)
        error(0, errno, "error closing %s", tmpname);
    im.logfp = nullptr;
    if (unlink(tmpname) < 0 && errno != ENOENT)
        error(0, errno, "cannot remove %s", tmpname);
    free(tmpname);
    return err;
}

int import(int argc, char **argv)
{
    if (argc == -1)
        usage(import_usage);
    reset_state();
    ign_setup();
    wrap_setup();
    char *message = nullptr;
    optind = 0;
    for (int c; (c = getopt(argc, argv, "+Qqdb:m:I:k:W:")) != -1;) {
        switch (c) {
        case 'Q':
        case 'q':
            if (!server_active)
                error(1, 0, "-q or -Q must be specified before \"%s\"", command_name);
            if (c == 'Q')
                really_quiet = 1;
            quiet = 1;
            break;
        case 'd':
            if (server_active) {
                error(0, 0, "warning: not setting the time of import from the file");
                error(0, 0, "due to client limitations");
            }
            use_file_modtime = 1;
            break;
        case 'b':
            im.vbranch = optarg;
            break;
        case 'm':
            free(message);
            message = xstrdup(optarg);
            break;
        case 'I':
            ign_add(optarg, 0);
            break;
        case 'k': {
            char *k = RCS_check_kflag(optarg);
            free(im.keyword_opt);
            im.keyword_opt = xstrdup(k + 2);
            free(k);
            break;
        }
        case 'W':
            wrap_add(optarg, 0);
            break;
        default:
            usage(import_usage);
        }
    }
    argc -= optind;
    argv += optind;
    if (argc < 3)
        usage(import_usage);
    // The server takes the times from what the client uploaded.
    if (server_active)
        use_file_modtime = 1;

    for (int i = 1; i < argc; i++) {
        RCS_check_tag(argv[i]);
        for (int j = 1; j < i; j++)
            if (strcmp(argv[i], argv[j]) == 0)
                error(1, 0, "tag `%s' was specified more than once", argv[i]);
    }
    // Not absolute and no "..": the import lands inside the repository.
    std::string arg = argv[0];
    if (isabsolute(argv[0]) || pathname_levels(argv[0]) > 0 || arg == ".."
        || arg.compare(0, 3, "../") == 0 || arg.find("/../") != std::string::npos
        || (arg.size() >= 3 && arg.compare(arg.size() - 3, 3, "/..") == 0))
        error(1, 0, "directory %s not relative within the repository", argv[0]);
    if (TRKroot_directory == nullptr) {
        error(0, 0, "missing TRKROOT environment variable\n");
        error(1, 0, "Set it or specify the '-d' option to %s.", program_name);
    }
    im.repository = std::string(TRKroot_directory) + "/" + argv[0];
    im.repos_len = strlen(TRKroot_directory);

    if (!numeric_branch(im.vbranch))
        error(1, 0, "%s is not a numeric branch", im.vbranch.c_str());
    if (numdots(im.vbranch.c_str()) != 2)
        error(1, 0, "Only branches with two dots are supported: %s", im.vbranch.c_str());
    im.vhead = im.vbranch.substr(0, im.vbranch.rfind('.'));
    im.vtag = argv[1];
    im.targc = argc - 2;
    im.targv = argv + 2;

    if (client_active)
        import_start_client();
    if (message == nullptr)
        do_editor(nullptr, &message, client_active ? nullptr : im.repository.c_str(), nullptr);
    do_verify(message, client_active ? nullptr : im.repository.c_str());
    if (message == nullptr || message[0] == '\0' || message[strlen(message) - 1] != '\n') {
        std::string m = message ? message : "";
        m += '\n';
        free(message);
        message = xstrdup(m.c_str());
    }
    im.message = message;
    if (client_active)
        return import_as_client(argc, argv);

    int err = import_locally(argv[0]);
    free(message);
    im.message = nullptr;
    return err;
}
