// The recursion engine: turns command-line arguments into per-directory
// lists of files and directories and walks them depth-first.
//
// Invariants:
//  1. Between directory steps the module state (update_dir, repository,
//     filelist, dirlist) describes the directory being processed; each
//     subdirectory step saves and restores it around its own walk.
//  2. filelist is non-null only while a directory's files are handed in
//     (argument files) or being walked; dirlist likewise for directories.
//  3. The read lock of a directory is held only while its files are
//     walked, and the engine releases only that lock (Reader_Unlock):
//     write locks a caller took before the walk stay in place.
//  4. A walk that takes read locks tells the lock service which
//     directories it will enter next (recurse_lock_ahead): each list of
//     subdirectories as soon as it is built, before the directory's own
//     files, so their locks can be taken while those files are read. Every
//     push is matched by one next per entry and one pop, in the walk's order.
#include "recurse.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ignore.h"
#include "readahead.h"
#include "savecwd.h"
#include "trk.h"
#include "xgetwd.h"

void (*recurse_pathname_check_hook)(const char *name);
void (*recurse_pause_check_hook)(void);
void (*recurse_client_subdirs_hook)(int argc, char **argv);
void (*recurse_notify_check_hook)(const char *repository, const char *update_dir);
int (*recurse_read_lock_hook)(const char *repository);
void (*recurse_read_unlock_hook)(void);
const struct recurse_lock_ahead_ops *recurse_lock_ahead;
void (*recurse_fileattr_startdir_hook)(const char *repository);
void (*recurse_fileattr_done_hook)(void);

struct recursion_frame {
    FILEPROC fileproc;
    FILESDONEPROC filesdoneproc;
    DIRENTPROC direntproc;
    DIRLEAVEPROC dirleaveproc;
    void *callerdat;
    Dtype flags;                        // what to do in the current directory
    int which;                          // SCAN_* bits
    int aflag;
    int readlock;
    int dosrcs;
};

struct frame_and_file {
    const struct recursion_frame *frame;
    struct file_info *finfo;
    size_t index;                       // of the file in filelist, for the read-ahead
};

struct frame_and_entries {
    const struct recursion_frame *frame;
    List *entries;
    bool planned;                       // the lock service knows this list
};

static char *update_dir;                // "" at the top, "." for the starting directory's own step
static char *repository;                // of the current directory, or null
static List *filelist;
static List *dirlist;
static int printed_trk_msg;
static int walk_argc;                   // the expanded arguments, kept until the next walk
static char **walk_argv;                // so that a fatal error in one leaks nothing

static int do_recursion(const struct recursion_frame *frame);

void addlist(List **listp, const char *key)
{
    if (!*listp)
        *listp = getlist();
    Node *p = getnode();
    p->type = FILES;
    p->key = xstrdup(key);
    if (addnode(*listp, p) != 0)
        freenode(p);
}

static void dirs_delproc(Node *p)
{
    List *files = (List *)p->data;
    dellist(&files);
}

void addfile(List **listp, const char *dir, const char *file)
{
    if (!*listp)
        *listp = getlist();
    Node *n = getnode();
    n->type = DIRS;
    n->key = xstrdup(dir);
    n->delproc = dirs_delproc;
    if (addnode(*listp, n) != 0)
        freenode(n);
    n = findnode(*listp, dir);
    if (!n)
        error(1, 0, "can't find recently added dir node `%s' in start_recursion.", dir);
    n->type = DIRS;
    List *files = (List *)n->data;
    addlist(&files, file);
    n->data = files;
}

void check_numeric(const char *rev, int argc, char **argv)
{
    if (!rev || !isdigit((unsigned char)*rev))
        return;
    // Syntactic on purpose: a directory holding one file is still a directory.
    if (argc != 1 || (!wrap_name_has(argv[0], WRAP_TOTRK) && isdir(argv[0]))) {
        error(0, 0, "while processing more than one file:");
        error(1, 0, "attempt to specify a numeric revision");
    }
}

// Whether the walk processes the files of a directory whose TRK/Root
// names `this_root` (taken over; null: none); a root not met before is
// queued for a later pass of the driver.
static int root_is_current(char *this_root)
{
    if (!this_root)
        return 1;
    if (!root_directories)
        root_directories = getlist();
    if (!findnode(root_directories, this_root)) {
        Node *n = getnode();
        n->type = NT_UNKNOWN;
        n->key = xstrdup(this_root);
        n->data = nullptr;
        if (addnode(root_directories, n) != 0)
            error(1, 0, "cannot add new TRKROOT %s", this_root);
    }
    int same = !current_root || strcmp(current_root, this_root) == 0;
    free(this_root);
    return same;
}

static bool roots_checked(void)
{
    return !TRKroot_cmdline && !server_active;
}

// The same for the directory `dir` (null: the current one).
static int belongs_to_current_root(const char *dir, const char *where)
{
    if (!roots_checked())
        return 1;
    return root_is_current(Name_Root(dir, where));
}

// The root that do_dir_proc has just read from the TRK/Root of the
// directory it enters, for that directory's own step: a root file read
// without complaint reads the same again a moment later.
static char *entered_root;

static int do_file_proc(Node *p, void *closure)
{
    struct frame_and_file *ff = (struct frame_and_file *)closure;
    const struct recursion_frame *frame = ff->frame;
    struct file_info *finfo = ff->finfo;
    std::string fullname = finfo->update_dir[0]
                               ? std::string(finfo->update_dir) + "/" + p->key
                               : std::string(p->key);
    finfo->file = p->key;
    finfo->fullname = fullname.c_str();
    finfo->rcs = nullptr;
    readahead_at(ff->index++);
    if (frame->dosrcs && repository) {
        finfo->rcs = RCS_parse(finfo->file, repository);
        if (!finfo->rcs && !(frame->which & SCAN_LOCAL)) {
            error(0, 0, "could not read RCS file for %s", finfo->fullname);
            return 0;
        }
    }
    int ret = frame->fileproc(frame->callerdat, finfo);
    freercsnode(&finfo->rcs);
    finfo->fullname = nullptr;
    // Locally, standard error is written only after standard output has
    // been flushed, so a flush per file buys no ordering: the directory
    // steps flush instead. The server's channels and tracing keep theirs.
    if (trk_output_hooks || trace)
        trk_flushout();
    return ret;
}

// Step 5 of a directory: builds the lists when none were handed in.
// Returns false when the directory must be skipped.
static bool build_lists(const struct recursion_frame *frame, int process, List **entries,
                        char **srepository, int *dodoneproc)
{
    if (!filelist && !dirlist) {
        if (frame->fileproc && frame->flags != R_SKIP_FILES) {
            // A sticky tag or date also walks the files that live only in the Attic.
            int lwhich = frame->which | SCAN_ATTIC_IF_TAG;
            if (!repository) {
                repository = Name_Repository(nullptr, update_dir);
                *srepository = repository;
            }
            if (process) {
                filelist = Find_Names(repository, lwhich, frame->aflag, entries);
                if (!filelist) {
                    error(0, 0, "skipping directory %s", update_dir);
                    return false;
                }
            }
        }
        if (frame->flags != R_SKIP_DIRS)
            dirlist = Find_Directories(process ? repository : nullptr, frame->which, *entries);
        return true;
    }
    // Directories named on the command line: their own step calls it.
    if (!filelist)
        *dodoneproc = 0;
    if (filelist && frame->fileproc && (frame->which & SCAN_LOCAL))
        *entries = Entries_Open(frame->aflag, nullptr);
    return true;
}

static int do_dir_proc(Node *p, void *closure);

// Reading the directory's revision files and working files ahead of the
// walk, for walks that only read the repository (those that take read
// locks); ended on every way out, unwinding included.
struct read_ahead_scope {
    read_ahead_scope(const struct recursion_frame *frame, List *files)
    {
        int what = (frame->dosrcs && repository ? RA_RCS : 0) |
                   ((frame->which & SCAN_LOCAL) ? RA_STAT : 0);
        if (!frame->readlock || !what)
            return;
        std::vector<const char *> names;
        for (Node *n = files->list->next; n != files->list; n = n->next)
            names.push_back(n->key);
        readahead_begin(repository, names.data(), names.size(), what, RCS_FIRST_BLOCK);
    }
    ~read_ahead_scope() { readahead_end(); }
};

static int do_recursion(const struct recursion_frame *frame)
{
    char *known_root = entered_root;
    entered_root = nullptr;
    if (frame->flags == R_SKIP_ALL) {
        free(known_root);
        return 0;
    }
    int should_readlock = noexec ? 0 : frame->readlock;
    // Server: flow control before a directory that may be locked.
    if (server_active && (should_readlock || noexec) && recurse_pause_check_hook)
        recurse_pause_check_hook();

    int process = known_root ? root_is_current(known_root)
                             : belongs_to_current_root(nullptr, update_dir);

    char *srepository = nullptr;
    if (frame->which & SCAN_LOCAL) {
        repository = isdir(TRKADM) ? Name_Repository(nullptr, update_dir) : nullptr;
    } else {
        repository = xgetwd();
        if (!repository)
            error(1, errno, "could not get working directory");
    }
    srepository = repository;
    if (recurse_fileattr_startdir_hook)
        recurse_fileattr_startdir_hook(repository);

    int err = 0;
    int dodoneproc = 1;
    List *entries = nullptr;
    if (!build_lists(frame, process, &entries, &srepository, &dodoneproc)) {
        if (recurse_fileattr_done_hook)
            recurse_fileattr_done_hook();
        free(srepository);
        repository = nullptr;
        Entries_Close(entries);
        return 1;
    }

    // The subdirectories' repositories as do_dir_proc names them; one whose
    // TRK/Repository says otherwise is locked the usual way when entered.
    bool planned = false;
    if (should_readlock && dirlist && recurse_lock_ahead && !list_isempty(dirlist)) {
        std::vector<std::string> next;
        for (Node *n = dirlist->list->next; n != dirlist->list; n = n->next) {
            if (!repository || !repository[0])
                next.emplace_back();
            else if (strcmp(n->key, ".") == 0)
                next.emplace_back(repository);
            else
                next.push_back(std::string(repository) + "/" + n->key);
        }
        std::vector<const char *> names;
        for (const std::string &r : next)
            names.push_back(r.c_str());
        recurse_lock_ahead->push(names.data(), names.size());
        planned = true;
    }

    if (process && filelist && frame->fileproc) {
        bool locked = false;
        if (should_readlock && repository && recurse_read_lock_hook) {
            if (recurse_read_lock_hook(repository) != 0)
                error(1, 0, "read lock failed - giving up");
            locked = true;
        }
        if (client_active && recurse_notify_check_hook)
            recurse_notify_check_hook(repository, update_dir);
        struct file_info finfo = {};
        finfo.update_dir = update_dir;
        finfo.repository = repository;
        finfo.entries = entries;
        struct frame_and_file ff = {frame, &finfo, 0};
        {
            read_ahead_scope ahead(frame, filelist);
            err += walklist(filelist, do_file_proc, &ff);
        }
        if (locked)
            recurse_read_unlock_hook();
    }
    dellist(&filelist);

    if (process && dodoneproc && frame->filesdoneproc)
        err = frame->filesdoneproc(frame->callerdat, err, repository,
                                   update_dir[0] ? update_dir : ".", entries);
    if (recurse_fileattr_done_hook)
        recurse_fileattr_done_hook();

    if (dirlist) {
        struct frame_and_entries fe = {frame, entries, planned};
        err += walklist(dirlist, do_dir_proc, &fe);
    }
    if (planned)
        recurse_lock_ahead->pop();
    dellist(&dirlist);
    Entries_Close(entries);
    free(srepository);
    repository = nullptr;
    return err;
}

// A subdirectory whose TRK lacks one of its files is not a working directory.
static bool admin_incomplete(const char *dir, const char *where)
{
    std::string adm = std::string(dir) + "/" TRKADM;
    if (!isdir(adm.c_str()))
        return false;
    static const char *const needed[] = {TRKADM_REP, TRKADM_ENT};
    for (const char *name : needed) {
        std::string path = std::string(dir) + "/" + name;
        if (!isfile(path.c_str())) {
            error(0, 0, "ignoring %s (%s missing)", where, name);
            return true;
        }
    }
    return false;
}

static int do_dir_proc(Node *p, void *closure)
{
    struct frame_and_entries *fe = (struct frame_and_entries *)closure;
    const struct recursion_frame *frame = fe->frame;
    const char *dir = p->key;
    if (fe->planned)
        recurse_lock_ahead->next();

    if (fncmp(dir, TRKADM) == 0) {
        if (!printed_trk_msg) {
            error(0, 0, "warning: directory %s specified in argument", dir);
            error(0, 0, "but TRK uses %s for its own purposes; skipping %s directory",
                  TRKADM, dir);
            printed_trk_msg = 1;
        }
        return 0;
    }

    char *old_update_dir = update_dir;
    std::string nud;
    if (strcmp(dir, ".") == 0)
        nud = old_update_dir[0] ? old_update_dir : ".";
    else
        nud = old_update_dir[0] ? std::string(old_update_dir) + "/" + dir : std::string(dir);
    update_dir = xstrdup(nud.c_str());

    std::string newrepos;
    if (repository && repository[0])
        newrepos = strcmp(dir, ".") == 0 ? std::string(repository)
                                          : std::string(repository) + "/" + dir;

    Dtype dir_return = R_PROCESS;
    if ((frame->which & SCAN_LOCAL) && admin_incomplete(dir, update_dir))
        dir_return = R_SKIP_ALL;

    int process = 1;
    char *dir_root = nullptr;
    if (dir_return != R_SKIP_ALL && roots_checked()) {
        dir_root = Name_Root(dir, update_dir);
        process = root_is_current(dir_root ? xstrdup(dir_root) : nullptr);
    }

    if (dir_return != R_SKIP_ALL) {
        if (frame->direntproc) {
            // Another root's directory is entered only to find its subdirectories' roots.
            if (process)
                dir_return = frame->direntproc(frame->callerdat, dir, newrepos.c_str(),
                                               update_dir, fe->entries);
        } else if ((frame->which & SCAN_LOCAL) && !isdir(dir)) {
            dir_return = R_SKIP_ALL;
        }
    }

    int err = 0;
    if (dir_return != R_SKIP_ALL) {
        trk_flushout();                 // directory errors may bypass trk_outerr
        struct saved_cwd cwd;
        if (save_cwd(&cwd))
            error_exit();
        List *sdirlist = dirlist;
        char *srepository = repository;
        dirlist = nullptr;
        if (chdir(dir) < 0)
            error(1, errno, "could not chdir to %s", dir);
        if (frame->flags == R_SKIP_DIRS)
            dir_return = R_SKIP_DIRS;
        bool stripped_dot = strcmp(update_dir, ".") == 0;
        if (stripped_dot)
            update_dir[0] = '\0';
        struct recursion_frame xframe = *frame;
        xframe.flags = dir_return;
        entered_root = dir_root;
        dir_root = nullptr;
        err += do_recursion(&xframe);
        if (stripped_dot)
            strcpy(update_dir, ".");
        if (process && frame->dirleaveproc)
            err = frame->dirleaveproc(frame->callerdat, dir, err, update_dir, fe->entries);
        trk_flushout();
        if (restore_cwd(&cwd, nullptr))
            error_exit();
        free_cwd(&cwd);
        dirlist = sdirlist;
        repository = srepository;
    }
    free(dir_root);
    free(update_dir);
    update_dir = old_update_dir;
    return err;
}

// Runs one directory step for the argument files of one directory.
static int unroll_files_proc(Node *p, void *closure)
{
    const struct recursion_frame *frame = (const struct recursion_frame *)closure;
    // A directory that is walked whole covers its named files too.
    if (dirlist && findnode(dirlist, p->key))
        return 0;
    filelist = (List *)p->data;
    p->data = nullptr;
    char *save_update_dir = nullptr;
    struct saved_cwd cwd;
    bool moved = strcmp(p->key, ".") != 0;
    if (moved) {
        if (save_cwd(&cwd))
            error_exit();
        if (chdir(p->key) < 0)
            error(1, errno, "could not chdir to %s", p->key);
        save_update_dir = update_dir;
        std::string nud = save_update_dir[0]
                              ? std::string(save_update_dir) + "/" + p->key
                              : std::string(p->key);
        update_dir = xstrdup(nud.c_str());
    }
    List *save_dirlist = dirlist;
    dirlist = nullptr;
    int err = do_recursion(frame);
    dellist(&filelist);
    dirlist = save_dirlist;
    trk_flushout();
    if (moved) {
        free(update_dir);
        update_dir = save_update_dir;
        if (restore_cwd(&cwd, nullptr))
            error_exit();
        free_cwd(&cwd);
    }
    return err;
}

// Grouping step 3: a directory argument goes to dirlist, a file to the
// per-directory lists of files_by_dir.
static void classify_argument(const char *arg, int which, List **files_by_dir)
{
    if (!wrap_name_has(arg, WRAP_TOTRK) && isdir(arg)) {
        addlist(&dirlist, arg);
        return;
    }
    const char *slash = strrchr(arg, '/');
    std::string dir = slash ? std::string(arg, (size_t)(slash - arg)) : std::string(".");
    if (dir.empty())
        dir = "/";
    const char *comp = slash ? slash + 1 : arg;
    std::string tmp = (which & SCAN_LOCAL) ? std::string(arg) : std::string(arg) + RCSEXT;
    if (isfile(tmp.c_str())) {
        addfile(files_by_dir, dir.c_str(), comp);
        return;
    }
    if (!isdir(dir.c_str()))
        error(1, 0, "no such directory `%s'", dir.c_str());
    if ((which & SCAN_LOCAL) && isdir(TRKADM) && !client_active) {
        // Not here yet: a directory the repository has is one to create.
        std::string where = update_dir[0] ? std::string(update_dir) + "/" + dir : dir;
        char *repos = Name_Repository(dir.c_str(), where.c_str());
        std::string reposfile = std::string(repos) + "/" + comp;
        free(repos);
        if (!wrap_name_has(arg, WRAP_TOTRK) && isdir(reposfile.c_str()))
            addlist(&dirlist, arg);
        else
            addfile(files_by_dir, dir.c_str(), comp);
        return;
    }
    addfile(files_by_dir, dir.c_str(), comp);
}

int start_recursion(FILEPROC fileproc, FILESDONEPROC filesdoneproc,
                    DIRENTPROC direntproc, DIRLEAVEPROC dirleaveproc, void *callerdat,
                    int argc, char **argv, int local, int which, int aflag,
                    int readlock, const char *update_preload, int dosrcs)
{
    struct recursion_frame frame = {fileproc, filesdoneproc, direntproc, dirleaveproc,
                                    callerdat, local ? R_SKIP_DIRS : R_PROCESS,
                                    which, aflag, readlock, dosrcs};
    if (walk_argv)
        free_names(&walk_argc, walk_argv);
    expand_wild(argc, argv, &walk_argc, &walk_argv);
    int xargc = walk_argc;
    char **xargv = walk_argv;

    free(update_dir);
    update_dir = xstrdup(update_preload ? update_preload : "");
    dellist(&filelist);
    dellist(&dirlist);

    if (server_active && recurse_pathname_check_hook)
        for (int i = 0; i < xargc; ++i)
            recurse_pathname_check_hook(xargv[i]);

    List *files_by_dir = nullptr;
    std::vector<std::string> client_subdirs;
    if (xargc == 0) {
        int just_subdirs = (which & SCAN_LOCAL) && !isdir(TRKADM);
        if (!just_subdirs && !TRKroot_cmdline && client_active) {
            char *root = Name_Root(nullptr, update_dir);
            if (root && current_root && strcmp(root, current_root) != 0)
                just_subdirs = 1;
            free(root);
        }
        if (just_subdirs) {
            dirlist = Find_Directories(nullptr, SCAN_LOCAL, nullptr);
            if (list_isempty(dirlist)) {
                error(0, 0, "in directory %s:", update_dir[0] ? update_dir : ".");
                error(1, 0, "there is no version here; run '%s checkout' first",
                      program_name);
            }
            // The client names them to the server after the walk.
            if (client_active && recurse_client_subdirs_hook)
                for (Node *n = dirlist->list->next; n != dirlist->list; n = n->next)
                    client_subdirs.emplace_back(n->key);
        } else {
            addlist(&dirlist, ".");
        }
    } else {
        for (int i = 0; i < xargc; ++i)
            classify_argument(xargv[i], which, &files_by_dir);
    }

    int err = 0;
    if (files_by_dir) {
        err += walklist(files_by_dir, unroll_files_proc, &frame);
        dellist(&files_by_dir);
    }
    if (dirlist)
        err += do_recursion(&frame);

    if (readlock && recurse_lock_ahead)
        recurse_lock_ahead->end();
    trk_flushout();
    free_names(&walk_argc, walk_argv);
    walk_argv = nullptr;
    free(update_dir);
    update_dir = nullptr;
    if (!client_subdirs.empty()) {
        std::vector<char *> names;
        for (std::string &d : client_subdirs)
            names.push_back(d.data());
        names.push_back(nullptr);
        recurse_client_subdirs_hook(static_cast<int>(client_subdirs.size()), names.data());
    }
    return err;
}
