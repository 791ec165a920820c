// commit: the command, its check walk and its commit walk. The per-file
// operations are in commit_files.cc.
//
// The whole tree is write-locked before the check walk and stays locked
// until the end, on every path (Lock_Cleanup also runs on fatal errors and
// signals). The check walk is all or nothing: it changes no revision file,
// and any refusal stops the command before the commit walk starts.
#include "commit.h"

#include <fcntl.h>
#include <getopt.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "client.h"
#include "commands.h"
#include "entries.h"
#include "fileattr.h"
#include "ignore.h"
#include "lock.h"
#include "logmsg.h"
#include "mkmodules.h"
#include "parseinfo.h"
#include "server_hooks.h"
#include "tag.h"
#include "trk.h"
#include "watch.h"

// Carries out a commit, either as the client half or directly on the repository. commit() parses
// the options into file-level variables; a client then walks the tree for changed files, sends
// them and waits for the answer, while the other path locks the tree, checks it and commits. The
// check walk files each accepted change under its directory in mulist, and the commit walk takes
// its work from there, never classifying again. In the commit walk each directory's message is
// settled before its first file goes in, and its log entry, rebuild and program run follow its
// last file. The shared variables are set up for one command per process.
static const char *const commit_usage[] = {
    "Usage: %s %s [-nRlf] [-m msg | -F logfile] [-r rev] files...\n",
    "\t-n\tDo not run the module program (if any).\n",
    "\t-R\tProcess directories recursively.\n",
    "\t-l\tLocal directory only (not recursive).\n",
    "\t-f\tForce the file to be committed; disables recursion.\n",
    "\t-F file\tRead the log message from file.\n",
    "\t-m msg\tLog message.\n",
    "\t-r rev\tCommit to this branch or trunk revision.\n",
    "(Specify the --help global option for a list of other help options)\n",
    nullptr,
};

// The changes of one directory: the data of a mulist node, keyed by
// update_dir ("." at the top).
struct master_lists {
    // Loses the node of a file whose commit fails, so that what is left when the directory is
    // finished is what gets logged.
    List *ulist;                        // file -> logfile_info, for the log and loginfo
    // Keeps its nodes after a failure, unlike ulist, so it still tells at the end of the directory
    // that there was work here.
    List *cilist;                       // file -> commit_info
};

// Makes the check walk treat an up-to-date file as modified, and makes the client send unchanged
// files too.
static int force_ci;                    // -f
static int run_module_prog = 1;         // cleared by -n
// Set by get_message and cleared when a directory with changes is finished, so that the message is
// edited and verified once per directory and not once per file.
static int got_message;                 // edited and verified for this directory
// Set when the argument of -r starts with a digit. It lifts the sticky date and sticky tag checks
// and is passed on to the tree lock and to both walks.
static int aflag;                       // -r names a numeric revision
static char *saved_tag;                 // -r
// Non-null only when -r was given without file names; it also switches commit_walk from the
// changed directories to the whole tree.
static char *write_dirtag;              // TRK/Tag to write everywhere afterwards
// Becomes 1 as soon as one visited file has write_dirtag as something other than a branch, and is
// not cleared again during the walk.
static int write_dirnonbranch;
static char *saved_message;             // -m, -F or the edited text
static List *mulist;
// The filter callback has no parameter for a list, so check_filesdoneproc passes it through here
// and sets it back to null right after.
static List *saved_ulist;               // the directory's changes while commitinfo runs
// Empty means that no attribute store is open; start_attrs and end_attrs rely on this to open and
// close it once per directory.
static std::string attr_repos;          // the directory the attribute store was started for

// ---- Lists ----

static void ci_delproc(Node *p)
{
    // The node owns the commit_info and its three strings, all made by record_change. Memory from
    // xmalloc has to go back through free, and clearing data keeps a second call from freeing it
    // twice.
    struct commit_info *ci = static_cast<struct commit_info *>(p->data);
    if (ci == nullptr)
        return;
    free(ci->rev);
    free(ci->tag);
    free(ci->options);
    free(ci);
    p->data = nullptr;
}

static void masterlist_delproc(Node *p)
{
    // Deleting mulist reaches this for each directory, and so releases both inner lists before the
    // struct that holds them.
    struct master_lists *ml = static_cast<struct master_lists *>(p->data);
    if (ml == nullptr)
        return;
    dellist(&ml->ulist);
    dellist(&ml->cilist);
    free(ml);
    p->data = nullptr;
}

static const char *dir_key(const char *update_dir)
{
    // The walks may name the top directory by null or by an empty string; both must give the same
    // key, or changes recorded in the check walk would not be found in the commit walk. So ""
    // gives "." while "lib" stays "lib".
    return update_dir != nullptr && update_dir[0] != '\0' ? update_dir : ".";
}

static struct master_lists *find_master(const char *update_dir)
{
    // Null means that no change was recorded for the directory, or that mulist has not been made
    // yet; callers treat both as nothing to do.
    Node *p = mulist ? findnode(mulist, dir_key(update_dir)) : nullptr;
    return p ? static_cast<struct master_lists *>(p->data) : nullptr;
}

static struct master_lists *get_master(const char *update_dir)
{
    // Returns the directory's lists, adding an empty pair on first use. Since new nodes are added
    // as files are accepted, mulist ends up holding only directories with at least one change.
    // mulist itself must already exist.
    struct master_lists *ml = find_master(update_dir);
    if (ml != nullptr)
        return ml;
    ml = static_cast<struct master_lists *>(xmalloc(sizeof *ml));
    ml->ulist = getlist();
    ml->cilist = getlist();
    Node *p = getnode();
    p->type = UPDATE;
    p->key = xstrdup(dir_key(update_dir));
    p->data = ml;
    p->delproc = masterlist_delproc;
    addnode(mulist, p);
    return ml;
}

// ---- Options and the message ----

static void read_log_file(const char *logfile)
{
    // Any failure here is fatal, which is harmless at this point: the log file is read before a
    // lock is taken or a server started.
    int fd = open(logfile, O_RDONLY);
    if (fd < 0)
        error(1, errno, "cannot open log file %s", logfile);
    struct stat sb;
    if (fstat(fd, &sb) < 0)
        error(1, errno, "cannot find size of log file %s", logfile);
    std::string text;
    // The size only reserves room. The loop below reads until end of file, so a file that grows
    // meanwhile, or a pipe reporting size 0, is still read in full.
    text.reserve((size_t)sb.st_size);
    char buf[8192];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0) {
            // A signal may interrupt the read before any byte has arrived; that is no error, and
            // the same read is tried again.
            if (errno == EINTR)
                continue;
            error(1, errno, "cannot read log message from %s", logfile);
        }
        text.append(buf, (size_t)n);
    }
    close(fd);
    free(saved_message);
    // The message becomes a C string, so it ends at the first NUL byte if the file contains one.
    saved_message = xstrdup(text.c_str());
}

// The superuser commits only under the name of a known ordinary user.
static void check_not_root(void)
{
    if (geteuid() != 0)
        return;
    struct passwd *pw = getpwnam(getcaller());
    if (pw == nullptr)
        error(1, 0, "you are unknown to this system");
    // Compares the user id rather than the name, so a second account that shares id 0 is refused
    // as well.
    if (pw->pw_uid == 0)
        error(1, 0, "cannot commit files as 'root'");
}

// ---- The client half ----
//
// The client only works out which files changed, from the entries alone;
// the server classifies them against the repository and does both walks.

// A name the client found neither in the entries nor in the ignore rules.
struct question {
    std::string dir;                    // update_dir, "" at the top
    std::string repos;                  // its directory's repository
    std::string file;
};

// What the client's walk gathers for the steps after it: the list feeds the editor, the names feed
// the transfer, and the questions are sent or printed once the server is running.
struct find_data {
    List *ulist = nullptr;              // fullname -> logfile_info, for the editor
    std::vector<std::string> names;     // the changed files, by fullname
    List *ignlist = nullptr;            // names seen in the current directory
    std::vector<question> questionables;
    const char *repository = nullptr;   // of the directory being finished
    int force = 0;                      // -f or -r: unchanged files go too
};

// Points at a local variable of commit_as_client, so it is valid only while that function's walk
// runs; it is cleared right afterwards.
static find_data *find_args;            // for find_ignproc, which has no closure

static Dtype find_dirent_proc(void *callerdat, const char *dir, const char *repos,
                              const char *update_dir, List *entries)
{
    (void)repos;
    (void)entries;
    find_data *args = static_cast<find_data *>(callerdat);
    if (!isdir(dir))
        return R_SKIP_ALL;
    if (!quiet)
        error(0, 0, "Examining %s", update_dir);
    dellist(&args->ignlist);
    // Each directory starts with a fresh list, so that a name seen in one directory cannot hide an
    // unknown file of the same name in the next.
    args->ignlist = getlist();
    return R_PROCESS;
}

static int find_fileproc(void *callerdat, struct file_info *finfo)
{
    // Decides a file's status from its entry and time stamp. A return of 1 marks a file without an
    // entry and stops the whole commit after the walk; 0 covers both a file that was queued and
    // one that has nothing to send.
    find_data *args = static_cast<find_data *>(callerdat);
    // Records the name before any decision is made, so that every visited file, changed or not, is
    // left out of the later search for unknown names.
    if (args->ignlist != nullptr) {
        Node *p = getnode();
        p->type = FILES;
        p->key = xstrdup(finfo->file);
        if (addnode(args->ignlist, p) != 0)
            freenode(p);
    }
    // The entry and the working file only: no repository on this side.
    struct file_info xfinfo = *finfo;
    // Cleared in a copy, so the walk's own file_info keeps its values.
    xfinfo.repository = nullptr;
    xfinfo.rcs = nullptr;
    Vers_TS *vers = Version_TS(&xfinfo, nullptr, saved_tag, nullptr, 0, 0);
    Ctype status;
    // An entry revision with a leading "-" and no working file means a removal waiting to be
    // committed. This test has to come before the one for a lost file, which also has no working
    // file.
    if (vers->ts_user == nullptr && vers->vn_user != nullptr && vers->vn_user[0] == '-') {
        status = T_REMOVED;
    } else if (vers->vn_user == nullptr) {
        if (vers->ts_user == nullptr)
            error(0, 0, "nothing known about `%s'", finfo->fullname);
        else
            error(0, 0, "use `%s add' to create an entry for %s", program_name,
                  finfo->fullname);
        freevers_ts(&vers);
        return 1;
    } else if (vers->ts_user == nullptr) {
        freevers_ts(&vers);
        return 0;                       // lost; update brings it back
    } else if (strcmp(vers->vn_user, "0") == 0) {
        // Entry revision "0" stands for a file that was added but has never been committed.
        status = T_ADDED;
    } else if (args->force || vers->ts_rcs == nullptr
               || strcmp(vers->ts_user, vers->ts_rcs) != 0) {
        status = T_MODIFIED;
    } else {
        freevers_ts(&vers);
        return 0;
    }
    // Strips the removal mark, so an entry of "-1.4" is listed with old revision "1.4".
    const char *rev_old = vers->vn_user[0] == '-' ? vers->vn_user + 1 : vers->vn_user;
    Node *p = new_logfile_node(finfo->fullname, status, vers->tag, rev_old, nullptr);
    // A name is queued only if its node was accepted, so a file visited twice is sent once; a
    // refused node still belongs to this function.
    if (addnode(args->ulist, p) != 0)
        freenode(p);
    else
        args->names.push_back(finfo->fullname);
    freevers_ts(&vers);
    return 0;
}

static void find_ignproc(const char *file, const char *dir)
{
    // Copies all three strings, because the questions are used long after the walk has left this
    // directory.
    find_args->questionables.push_back(
        {dir, find_args->repository ? find_args->repository : "", file});
}

static int find_filesdoneproc(void *callerdat, int err, const char *repository,
                              const char *update_dir, List *entries)
{
    find_data *args = static_cast<find_data *>(callerdat);
    // Null when no directory was entered for these files, as when they were named one by one; then
    // no search for unknown names is made.
    if (args->ignlist == nullptr)
        return err;
    // Lent to find_ignproc only for the duration of the call below, since the callback receives
    // just the file and directory names.
    args->repository = repository;
    ignore_files(args->ignlist, entries, update_dir, find_ignproc);
    args->repository = nullptr;
    dellist(&args->ignlist);
    return err;
}

// Names the server should judge against its ignore rules (it answers with
// "?" lines); printed here when it cannot.
static void send_questionables(const std::vector<question> &qs)
{
    for (const question &q : qs) {
        // The choice falls on printing when the server's own ignore rules are switched off or it
        // does not know the request. A file "a.o" in "lib" is then printed as "? lib/a.o", and at
        // the top as "? a.o".
        if (ign_inhibit_server || !supported_request("Questionable")) {
            std::string line = "? " + (q.dir.empty() ? q.file : q.dir + "/" + q.file) + "\n";
            trk_output(line.data(), line.size());
            continue;
        }
        // The request names no directory itself, so each one is preceded by its own Directory
        // request with the local path and then the repository.
        std::string req = "Directory " + (q.dir.empty() ? std::string(".") : q.dir) + "\n"
                          + q.repos + "\nQuestionable " + q.file + "\n";
        send_to_server(req.data(), req.size());
    }
}

// After a failed commit the message the user typed is not lost.
static void save_message_after_failure(void)
{
    // The name is made by trk_temp_file and freed here, but the file stays on disk, since the user
    // is told to fetch the message from it.
    char *fname = nullptr;
    FILE *fp = trk_temp_file(&fname);
    size_t len = strlen(saved_message);
    if (fwrite(saved_message, 1, len, fp) != len)
        error(1, errno, "cannot write temporary file %s", fname);
    if (fclose(fp) < 0)
        error(0, errno, "cannot close temporary file %s", fname);
    error(0, 0, "saving log message in %s", fname);
    free(fname);
}

static int commit_as_client(int argc, char **argv, int local)
{
    // Works in three stages: a purely local walk, then the message, then the transfer. A file
    // without an entry or an empty result ends the command before a server is contacted.
    ign_setup();
    find_data args;
    args.ulist = getlist();
    // With -r the target may differ from where the file stands now, so an unchanged file may still
    // have to go in; the entry alone cannot tell.
    args.force = force_ci || saved_tag != nullptr;
    find_args = &args;
    int err = start_recursion(find_fileproc, find_filesdoneproc, find_dirent_proc, nullptr,
                              &args, argc, argv, local, SCAN_LOCAL, 0, 0, nullptr, 0);
    dellist(&args.ignlist);
    find_args = nullptr;
    if (err != 0)
        error(1, 0, "correct above errors first!");
    if (args.names.empty()) {
        dellist(&args.ulist);
        return 0;
    }

    start_server();
    // Remembered for the end: a message typed in an editor exists nowhere else, while one from -m
    // or -F is still in the user's hands.
    bool edited = use_editor != 0;
    if (use_editor)
        do_editor(".", &saved_message, nullptr, args.ulist);
    do_verify(saved_message, nullptr);
    // Always a message, even an empty one: the server must not start an editor.
    option_with_arg("-m", saved_message ? saved_message : "");
    send_questionables(args.questionables);
    if (local)
        send_arg("-l");
    if (force_ci)
        send_arg("-f");
    if (!run_module_prog)
        send_arg("-n");
    option_with_arg("-r", saved_tag);
    // A changed file whose name looks like an option stays a file name.
    send_arg("--");

    // The pointers refer into args.names, which must not be changed while they are in use. The
    // closing null is not counted in n.
    std::vector<char *> names;
    for (std::string &n : args.names)
        names.push_back(n.data());
    names.push_back(nullptr);
    int n = static_cast<int>(args.names.size());
    send_files(n, names.data(), local, 0, args.force ? SEND_FORCE : 0);
    send_file_names(n, names.data(), 0);
    dellist(&args.ulist);
    send_to_server("ci\n", 0);
    err = get_responses_and_close();
    if (err != 0 && edited && saved_message != nullptr)
        save_message_after_failure();
    return err;
}

// ---- Classification ----

static Ctype classify_quietly(struct file_info *finfo, const char *tag, Vers_TS **versp)
{
    // Frees the record of an earlier call, which is what allows a file to be classified twice with
    // one pointer. The pointer must be null before the first call.
    if (*versp != nullptr)
        freevers_ts(versp);
    return Classify_File(finfo, tag, nullptr, nullptr, 1, 0, versp, 0);
}

static std::string drop_last(const std::string &rev)
{
    size_t dot = rev.rfind('.');
    return dot == std::string::npos ? rev : rev.substr(0, dot);
}

// The file's status for this commit, with messages held back; the record
// goes to *versp.
static Ctype classify_file_internal(struct file_info *finfo, Vers_TS **versp)
{
    // These three are program-wide settings, so each way through the function must reach the
    // restoring lines at its end; a return in between would leave the rest of the command silent
    // and without effect.
    int save_noexec = noexec, save_quiet = quiet, save_really_quiet = really_quiet;
    noexec = quiet = really_quiet = 1;
    *versp = nullptr;
    Ctype status;
    if (saved_tag != nullptr && isdigit((unsigned char)*saved_tag) && numdots(saved_tag) >= 2) {
        // On a branch: classify against the branch, else its branch point.
        std::string rev = saved_tag;
        if (numdots(saved_tag) & 1)
            rev = drop_last(rev);
        status = classify_quietly(finfo, rev.c_str(), versp);
        // Neither status need mean trouble: the file may simply have nothing on this branch yet.
        // It is then compared with the branch point, "1.2" for branch "1.2.2".
        if (status == T_REMOVE_ENTRY || status == T_CONFLICT) {
            status = classify_quietly(finfo, drop_last(rev).c_str(), versp);
            // Being equal to the branch point, or absent there, still counts as a change, because
            // the commit is to put a revision on the branch.
            if (status == T_REMOVE_ENTRY || status == T_UPTODATE)
                status = T_MODIFIED;
        }
        // The record must carry the requested revision instead of the one just used for comparing,
        // since record_change derives the target of the commit from this field.
        free((*versp)->tag);
        (*versp)->tag = xstrdup(saved_tag);
    } else if (saved_tag != nullptr && isdigit((unsigned char)*saved_tag)) {
        // A trunk revision: a file unchanged against the trunk still goes in.
        status = classify_quietly(finfo, nullptr, versp);
        if (status == T_UPTODATE || status == T_MODIFIED || status == T_ADDED) {
            // For -r 2 the file is first compared without a tag, then against 2. If 2 does not
            // have it, it counts as modified; if it is modified without the tag, a conflict
            // against 2 is ignored. Otherwise the second answer stands.
            Ctype second = classify_quietly(finfo, saved_tag, versp);
            if (second == T_REMOVE_ENTRY)
                status = T_MODIFIED;
            else if (!(status == T_MODIFIED && second == T_CONFLICT))
                status = second;
        }
        free((*versp)->tag);
        (*versp)->tag = xstrdup(saved_tag);
    } else {
        status = Classify_File(finfo, saved_tag, nullptr, nullptr, 1, 0, versp, 0);
    }
    noexec = save_noexec;
    quiet = save_quiet;
    really_quiet = save_really_quiet;
    return status;
}

// ---- The check walk ----

static bool is_emptydir(const char *repository)
{
    std::string emptydir = std::string(TRKroot_directory ? TRKroot_directory : "") + "/"
                           TRKROOTADM "/Emptydir";
    return strcmp(repository, emptydir.c_str()) == 0;
}

// The checks of a file to be committed; each failure counts 1.
static int check_changed_file(struct file_info *finfo, Vers_TS *vers, Ctype status)
{
    // A numeric -r names the target itself, so the file's sticky date or tag no longer decides
    // where the revision goes.
    if (!aflag) {
        if (vers->date != nullptr) {
            error(0, 0, "cannot commit with sticky date for file `%s'", finfo->fullname);
            return 1;
        }
        if (status == T_MODIFIED && vers->tag != nullptr
            && !RCS_isbranch(finfo->rcs, vers->tag)) {
            error(0, 0, "sticky tag `%s' for file `%s' is not a branch", vers->tag,
                  finfo->fullname);
            return 1;
        }
    }
    // A time stamp of the conflict equal to the file's present one means nobody has touched the
    // file since the merge. In the server the test is for a leading "=" instead of comparing
    // times. With -f the check is skipped.
    if (status == T_MODIFIED && !force_ci && vers->ts_conflict != nullptr) {
        bool unchanged = server_active ? vers->ts_conflict[0] == '='
                                       : vers->ts_user != nullptr
                                             && strcmp(vers->ts_conflict, vers->ts_user) == 0;
        if (unchanged) {
            error(0, 0, "file `%s' had a conflict and has not been modified", finfo->fullname);
            return 1;
        }
        // Only a warning: lines that look like conflict markers may be genuine contents of the
        // file.
        if (file_has_markers(finfo))
            error(0, 0, "warning: file `%s' seems to still contain conflict indicators",
                  finfo->fullname);
    }
    if (status == T_REMOVED && vers->tag != nullptr && isdigit((unsigned char)*vers->tag)) {
        error(0, 0, "cannot remove file `%s' which has a numeric sticky tag of `%s'",
              finfo->fullname, vers->tag);
        return 1;
    }
    if (status == T_ADDED) {
        // Without a tag the file is to start on the trunk, so an existing revision file there
        // means that the name is already taken.
        if (vers->tag == nullptr) {
            std::string rcsfile = std::string(finfo->repository) + "/" + finfo->file + RCSEXT;
            if (isreadable(rcsfile.c_str())) {
                error(0, 0, "cannot add file `%s' when RCS file `%s' already exists",
                      finfo->fullname, rcsfile.c_str());
                return 1;
            }
        } else if (isdigit((unsigned char)*vers->tag) && numdots(vers->tag) > 1) {
            // Reached for a numeric tag with two or more dots, such as "1.2.2", which names a
            // branch that a new file cannot have. "2" and "2.1" pass.
            error(0, 0, "cannot add file `%s' with revision `%s'; must be on trunk",
                  finfo->fullname, vers->tag);
            return 1;
        }
    }
    return 0;
}

static void record_change(struct file_info *finfo, Vers_TS *vers, Ctype status)
{
    // Files the change in both lists. Strings are copied because the caller frees vers as soon as
    // this returns, whereas the lists live until the commit walk is over.
    struct master_lists *ml = get_master(finfo->update_dir);
    Node *p = new_logfile_node(finfo->file, status, vers->tag, vers->vn_rcs, nullptr);
    if (addnode(ml->ulist, p) != 0)
        freenode(p);

    struct commit_info *ci = static_cast<struct commit_info *>(xmalloc(sizeof *ci));
    ci->status = status;
    ci->tag = xstrdup(vers->tag);
    ci->options = xstrdup(vers->options ? vers->options : "");
    // The target revision follows from the tag: none gives null, a number is taken as it is, and a
    // name is turned into its branch. It also stays null for a named tag when there is no revision
    // file yet; commit_added then works it out later.
    if (vers->tag == nullptr)
        ci->rev = nullptr;
    else if (isdigit((unsigned char)*vers->tag))
        ci->rev = xstrdup(vers->tag);
    else
        ci->rev = vers->srcfile ? RCS_whatbranch(vers->srcfile, vers->tag) : nullptr;
    p = getnode();
    p->type = UPDATE;
    p->key = xstrdup(finfo->file);
    p->data = ci;
    p->delproc = ci_delproc;
    if (addnode(ml->cilist, p) != 0)
        freenode(p);
}

static int check_fileproc(void *callerdat, struct file_info *finfo)
{
    (void)callerdat;
    // Returns the number of refusals for the file, which decides in commit() whether the second
    // walk may start. An accepted change is recorded, an up-to-date file is passed over silently.
    if (finfo->repository == nullptr) {
        error(0, 0, "nothing known about `%s'", finfo->fullname);
        return 1;
    }
    if (is_emptydir(finfo->repository))
        error(1, 0, "cannot check in to %s", finfo->repository);

    Vers_TS *vers = nullptr;
    Ctype status = classify_file_internal(finfo, &vers);
    // Turned into a modification before the switch, so a forced file goes through the same checks
    // as one that really changed.
    if (force_ci && status == T_UPTODATE)
        status = T_MODIFIED;
    int err = 0;
    switch (status) {
    case T_CONFLICT:
    case T_NEEDS_MERGE:
    case T_CHECKOUT:
    case T_REMOVE_ENTRY:
    case T_PATCH:
        // Each of these means that the repository holds something the working file does not
        // reflect; committing would pass over it, so an update must come first.
        error(0, 0, "Up-to-date check failed for `%s'", finfo->fullname);
        err = 1;
        break;
    case T_UNKNOWN:
        error(0, 0, "nothing known about `%s'", finfo->fullname);
        err = 1;
        break;
    case T_UPTODATE:
        break;
    case T_MODIFIED:
    case T_ADDED:
    case T_REMOVED:
        err = check_changed_file(finfo, vers, status);
        if (err == 0)
            record_change(finfo, vers, status);
        break;
    default:
        error(0, 0, "TRK internal error: unknown status %d", static_cast<int>(status));
        break;
    }
    freevers_ts(&vers);
    return err;
}

static Dtype check_direntproc(void *callerdat, const char *dir, const char *repos,
                              const char *update_dir, List *entries)
{
    (void)callerdat;
    (void)repos;
    (void)entries;
    if (!isdir(dir))
        return R_SKIP_ALL;
    if (!quiet)
        error(0, 0, "Examining %s", update_dir);
    return R_PROCESS;
}

static int run_ulist_arg(Node *p, void *)
{
    run_arg(p->key);
    return 0;
}

// The commitinfo callback: the filter's own words, the repository
// directory and the file names, as separate arguments (no shell).
static int precommit_proc(const char *repository, const char *filter)
{
    // Only the first word is the program: "/usr/local/bin/check -v" is tested as
    // "/usr/local/bin/check". A relative name is not tested here, since it may be found through
    // the search path.
    std::string prog = filter;
    size_t end = prog.find_first_of(" \t");
    if (end != std::string::npos)
        prog.erase(end);
    if (isabsolute(prog.c_str()) && !isfile(prog.c_str())) {
        error(0, 0, "cannot find pre-commit filter `%s'", prog.c_str());
        return 1;
    }
    run_setup(filter);
    run_arg(repository);
    walklist(saved_ulist, run_ulist_arg, nullptr);
    int rc = run_exec(RUN_TTY, RUN_TTY, RUN_TTY, 0);
    // A negative result means the filter could not be run, and is turned into 1 so that it counts
    // as a refusal; otherwise the filter's own exit status decides.
    if (rc < 0) {
        error(0, errno, "cannot run pre-commit filter `%s'", prog.c_str());
        return 1;
    }
    return rc;
}

static int check_filesdoneproc(void *callerdat, int err, const char *repository,
                               const char *update_dir, List *entries)
{
    (void)callerdat;
    (void)entries;
    struct master_lists *ml = find_master(update_dir);
    // The filter runs once per directory after its files were checked, and only if some of them
    // were accepted.
    if (ml == nullptr || list_isempty(ml->ulist) || repository == nullptr)
        return err;
    saved_ulist = ml->ulist;
    int n = Parse_Info(TRKROOTADM_COMMITINFO, repository, precommit_proc, 1);
    saved_ulist = nullptr;
    if (n > 0) {
        error(0, 0, "Pre-commit check failed");
        // Added to the error count, so a refusing filter in one directory stops the commit of all
        // of them.
        err += n;
    }
    return err;
}

// ---- The commit walk ----

static void start_attrs(const char *repository)
{
    // Called for every committed file, but only the first one in a directory opens the store. The
    // store of the previous directory must already have been closed by end_attrs.
    if (repository == nullptr || attr_repos == repository)
        return;
    fileattr_startdir(repository);
    attr_repos = repository;
}

static void end_attrs(void)
{
    // May be called at any time, even twice, because an empty name means nothing is open. Writing
    // has to come before freeing, or the directory's changed attributes would be lost.
    if (attr_repos.empty())
        return;
    fileattr_write();
    fileattr_free();
    attr_repos.clear();
}

static void get_message(const char *update_dir, const char *repository, List *ulist)
{
    // The edited text stays in saved_message, so the editor in the next directory is handed what
    // was typed for the last one.
    if (use_editor)
        do_editor(update_dir, &saved_message, repository, ulist);
    do_verify(saved_message, repository);
    got_message = 1;
}

static Dtype commit_direntproc(void *callerdat, const char *dir, const char *repos,
                               const char *update_dir, List *entries)
{
    (void)callerdat;
    (void)entries;
    if (!isdir(dir))
        return R_SKIP_ALL;
    struct master_lists *ml = find_master(update_dir);
    // A directory without changes must not open an editor, so it is turned away before the message
    // is asked for.
    if (ml == nullptr || list_isempty(ml->ulist))
        return R_SKIP_FILES;
    get_message(update_dir, repos, ml->ulist);
    return R_PROCESS;
}

// The first revision number of a new file: the highest major number in
// use among the directory's files, at least 1.
static std::string new_file_major(List *entries)
{
    // Entries of versions "1.4", "-3.2" and "2.1" give 3, because the removal mark is skipped and
    // atoi stops at the dot. An added file has version "0" and so never raises the result.
    int max = 1;
    for (Node *p = entries->list->next; p != entries->list; p = p->next) {
        Entnode *ent = static_cast<Entnode *>(p->data);
        if (ent == nullptr || ent->type != ENT_FILE || ent->version == nullptr)
            continue;
        const char *v = ent->version[0] == '-' ? ent->version + 1 : ent->version;
        int major = atoi(v);
        if (major > max)
            max = major;
    }
    return std::to_string(max);
}

// Commits an added file; 0 or 1.
static int commit_added(struct file_info *finfo, struct commit_info *ci)
{
    // Prepares the revision file and stores it in finfo->rcs, which the steps below use. On
    // failure what was prepared is taken back, so the repository is not left with a half-added
    // file.
    if (checkaddfile(finfo->file, finfo->repository, ci->tag, ci->options, &finfo->rcs) != 0) {
        fixaddfile(finfo->file, finfo->repository);
        return 1;
    }
    if (ci->tag != nullptr && !isdigit((unsigned char)*ci->tag)) {
        // On a branch: straight onto the branch the tag now names.
        free(ci->rev);
        // Worked out again, because the check walk may have run before the revision file or its
        // branch existed and then left it null.
        ci->rev = RCS_whatbranch(finfo->rcs, ci->tag);
        if (Checkin('A', finfo, ci->rev, ci->tag, ci->options, saved_message) != 0) {
            // Undoes the steps in reverse order: first the branch setting, then the added file
            // itself.
            fixbranch(finfo->rcs, sbranch);
            fixaddfile(finfo->file, finfo->repository);
            return 1;
        }
        finish_add(finfo);
        return 0;
    }
    std::string major;
    const char *rev = ci->rev;
    // No revision was asked for, so the new file joins the directory's current major number; major
    // must outlive the call, as rev points into it.
    if (rev == nullptr) {
        major = new_file_major(finfo->entries);
        rev = major.c_str();
    }
    return finaladd(finfo, rev, ci->tag, ci->options, saved_message);
}

static int commit_fileproc(void *callerdat, struct file_info *finfo)
{
    (void)callerdat;
    // Done before looking for a change, so that unchanged files too have a say in whether the tag
    // is a branch.
    if (write_dirtag != nullptr && finfo->rcs != nullptr) {
        char *rev = RCS_getversion(finfo->rcs, write_dirtag, nullptr, 1, nullptr);
        if (rev != nullptr && !RCS_nodeisbranch(finfo->rcs, write_dirtag))
            write_dirnonbranch = 1;
        free(rev);
    }
    struct master_lists *ml = find_master(finfo->update_dir);
    if (ml == nullptr || list_isempty(ml->ulist))
        return 0;
    Node *cip = findnode(ml->cilist, finfo->file);
    if (cip == nullptr)
        return 0;
    struct commit_info *ci = static_cast<struct commit_info *>(cip->data);
    // The walk over changed directories does not parse revision files, so the ones needed are
    // parsed here.
    if (finfo->rcs == nullptr)
        finfo->rcs = RCS_parse(finfo->file, finfo->repository);
    // Covers files reached without their directory having been entered first; otherwise
    // commit_direntproc has already fetched the message.
    if (!got_message)
        get_message(dir_key(finfo->update_dir), finfo->repository, ml->ulist);
    start_attrs(finfo->repository);

    int err = 0;
    switch (ci->status) {
    case T_MODIFIED:
        // The revision file is locked before the new revision goes in. Each failure gives the lock
        // back, and a failed check-in also restores the branch before that.
        if (lock_RCS(getcaller(), finfo->rcs, ci->rev, finfo->repository) != 0) {
            unlockrcs(finfo->rcs);
            err = 1;
            break;
        }
        if (Checkin('M', finfo, ci->rev, ci->tag, ci->options, saved_message) != 0) {
            fixbranch(finfo->rcs, sbranch);
            unlockrcs(finfo->rcs);
            err = 1;
        }
        break;
    case T_ADDED:
        err = commit_added(finfo, ci);
        break;
    case T_REMOVED:
        err = remove_file(finfo, ci->tag, saved_message);
        if (err == 0 && server_active && server_hooks) {
            server_hooks->scratch_entry_only();
            server_hooks->updated(finfo, nullptr, SERVER_UPDATED, -1, nullptr, nullptr);
        }
        break;
    default:
        break;
    }
    notify_do('C', finfo->file, getcaller(), nullptr, nullptr, finfo->repository);

    Node *up = findnode(ml->ulist, finfo->file);
    if (err != 0) {
        // Not committed: not logged either.
        if (up != nullptr)
            delnode(up);
    } else if (ci->status != T_REMOVED && up != nullptr) {
        // The new revision is known only now, so it is read back from the revision file for the
        // log. A removed file keeps a null new revision.
        struct logfile_info *li = static_cast<struct logfile_info *>(up->data);
        Vers_TS *vers = Version_TS(finfo, nullptr, ci->tag, nullptr, 1, 0);
        free(li->rev_new);
        li->rev_new = xstrdup(vers->vn_rcs);
        freevers_ts(&vers);
    }
    return err;
}

// In the server the file is in the client's mirror: it is run only when
// the modules file names the program, so a client cannot choose one.
static bool checkin_prog_allowed(const char *prog)
{
    return !server_active || !server_hooks
           || server_hooks->prog_allowed(SERVER_PROG_CHECKIN, prog);
}

// Runs the directory's TRK/Checkin.prog with the repository directory.
static void run_checkin_prog(const char *repository)
{
    FILE *fp = fopen(TRKADM_CIPROG, "r");
    if (fp == nullptr) {
        // Most directories have no such file, so its absence is passed over without a word; other
        // failures are reported.
        if (!(errno == ENOENT || errno == ENOTDIR))
            error(0, errno, "warning: cannot open %s", TRKADM_CIPROG);
        return;
    }
    char *line = nullptr;
    size_t size = 0;
    // Only the first line counts. An empty file yields no line and no error, and nothing is run.
    bool got = getline(&line, &size, fp) >= 0;
    if (got)
        strip_trailing_newlines(line);
    if (!got) {
        if (ferror(fp))
            error(0, errno, "warning: error reading %s", TRKADM_CIPROG);
    } else if (!checkin_prog_allowed(line)) {
        error(0, 0, "%s names no module's commit program; not run", TRKADM_CIPROG);
    } else {
        std::string msg = std::string(program_name) + " " + command_name + ": Executing '"
                          + line + " " + repository + "'\n";
        // Written and flushed before the program starts, so that this line comes ahead of the
        // program's own output.
        trk_output(msg.data(), msg.size());
        trk_flushout();
        // No shell: the repository path stays one argument whatever it holds.
        run_setup(line);
        run_arg(repository);
        run_exec(RUN_TTY, RUN_TTY, RUN_TTY, 0);
    }
    free(line);
    if (fclose(fp) == EOF)
        error(0, errno, "warning: cannot close %s", TRKADM_CIPROG);
}

// After a commit into TRKROOT the plain copies the program reads are rebuilt.
static void rebuild_if_admin(const char *repository)
{
    const char *root = TRKroot_directory;
    size_t rlen = strlen(root);
    if (strncmp(repository, root, rlen) != 0) {
        error(0, 0, "internal error: repository (%s) doesn't begin with root (%s)", repository,
              root);
        return;
    }
    std::string admin = std::string(root) + "/" TRKROOTADM;
    size_t alen = admin.size();
    // The character after the prefix must end the name or be a slash; otherwise a neighbour whose
    // name merely begins the same way would trigger a rebuild.
    if (strncmp(repository, admin.c_str(), alen) != 0
        || (repository[alen] != '\0' && repository[alen] != '/'))
        return;
    std::string msg = std::string(program_name) + " " + command_name
                      + ": Rebuilding administrative file database\n";
    trk_output(msg.data(), msg.size());
    mkmodules(admin.c_str());
}

static int commit_filesdoneproc(void *callerdat, int err, const char *repository,
                                const char *update_dir, List *entries)
{
    (void)callerdat;
    (void)entries;
    // Comes before the early return, so that attributes are written however the directory ended.
    end_attrs();
    struct master_lists *ml = find_master(update_dir);
    // Tests cilist and not ulist: when every commit in the directory failed, ulist is empty, yet
    // got_message must still be cleared for the next directory.
    if (ml == nullptr || list_isempty(ml->cilist) || repository == nullptr)
        return err;
    got_message = 0;
    // Runs even after errors, because the files that did go in must be logged; the Checkin
    // program, in contrast, needs a directory without errors.
    Update_Logfile(repository, saved_message, nullptr, ml->ulist);
    rebuild_if_admin(repository);
    if (err == 0 && run_module_prog)
        run_checkin_prog(repository);
    return err;
}

static int commit_dirleaveproc(void *callerdat, const char *dir, int err,
                               const char *update_dir, List *entries)
{
    (void)callerdat;
    (void)dir;
    (void)update_dir;
    (void)entries;
    // Done on leaving the directory, since only then have its files been looked at to tell a
    // branch from a plain tag.
    if (err == 0 && write_dirtag != nullptr)
        WriteTag(nullptr, write_dirtag, nullptr, write_dirnonbranch, update_dir, nullptr);
    return err;
}

// The commit walk. Unless every directory's TRK/Tag is to be written, it
// visits only the directories with changes, in the order the check walk
// met them, and parses only the revision files it commits to.
static int commit_walk(int argc, char **argv, int local)
{
    if (write_dirtag != nullptr)
        return start_recursion(commit_fileproc, commit_filesdoneproc, commit_direntproc,
                               commit_dirleaveproc, nullptr, argc, argv, local, SCAN_LOCAL,
                               aflag, 0, nullptr, 1);
    std::vector<char *> dirs;
    // The keys are borrowed from mulist, which must live until the walk returns. Each changed
    // directory is listed by itself, so the walk is told not to descend.
    for (Node *p = mulist->list->next; p != mulist->list; p = p->next)
        dirs.push_back(p->key);
    dirs.push_back(nullptr);
    return start_recursion(commit_fileproc, commit_filesdoneproc, commit_direntproc,
                           commit_dirleaveproc, nullptr, (int)dirs.size() - 1, dirs.data(), 1,
                           SCAN_LOCAL, aflag, 0, nullptr, 0);
}

// An edit made right after the commit must change the time stamp that the
// entries now record: wait until the file-system clock, which may lag the
// system clock by a tick, has passed the newest second registered.
static void sleep_past_last_register(void)
{
    time_t last = commit_last_register_time;
    commit_last_register_time = 0;
    if (last == 0)
        return;
    const long fudge = 20000000;        // 20 ms
    for (;;) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        // Returns only 20 ms into the second after last. With last 100 and the clock at 100.5, the
        // wait is 0.52 s, ending at 101.02; at 101.005 it is 15 ms.
        if (now.tv_sec > last + 1 || (now.tv_sec > last && now.tv_nsec >= fudge))
            return;
        long ns = now.tv_sec > last ? fudge - now.tv_nsec : 1000000000 - now.tv_nsec + fudge;
        struct timespec wait = {ns / 1000000000, ns % 1000000000};
        // A signal may cut the sleep short, so the loop reads the clock again instead of relying
        // on the full wait.
        nanosleep(&wait, nullptr);
    }
}

// ---- The command ----

struct commit_options {
    int local = 0;
    const char *logfile = nullptr;
};

static void parse_options(int argc, char **argv, commit_options *o)
{
    // Zero makes GNU getopt start afresh, whatever was parsed before. The leading "+" stops at the
    // first file name, so later words are never taken as options.
    optind = 0;
    for (int c; (c = getopt(argc, argv, "+nlRm:fF:r:")) != -1;) {
        switch (c) {
        case 'n': run_module_prog = 0; break;
        case 'l': o->local = 1; break;
        case 'R': o->local = 0; break;
        case 'm':
            use_editor = 0;
            free(saved_message);
            saved_message = xstrdup(optarg);
            break;
        case 'F':
            use_editor = 0;
            o->logfile = optarg;
            break;
        case 'f':
            force_ci = 1;
            // Forcing a whole tree would give every file a new revision, so recursion is off; a
            // later -R turns it on again.
            o->local = 1;
            break;
        case 'r': {
            free(saved_tag);
            saved_tag = xstrdup(optarg);
            if (isdigit((unsigned char)*saved_tag)) {
                aflag = 1;
                size_t n = strlen(saved_tag);
                // Trailing dots would upset the counting of dots that tells branches from
                // revisions: "2." becomes "2". The first character is a digit, so something always
                // remains.
                while (n > 0 && saved_tag[n - 1] == '.')
                    saved_tag[--n] = '\0';
            }
            break;
        }
        default:
            usage(commit_usage);
        }
    }
}

int commit(int argc, char **argv)
{
    if (argc == -1)
        usage(commit_usage);
    if (!client_active)
        check_not_root();
    commit_options o;
    parse_options(argc, argv, &o);
    argc -= optind;
    argv += optind;
    if (o.logfile != nullptr) {
        // This has to be tested before the log file is read, as that fills the same variable. The
        // order of -m and -F on the command line does not matter.
        if (saved_message != nullptr)
            error(1, 0, "cannot specify both a message and a log file");
        read_log_file(o.logfile);
    }
    if (client_active)
        return commit_as_client(argc, argv, o.local);

    // The tag is checked before the tree is locked, so a bad tag ends the command without having
    // held up anyone else.
    if (saved_tag != nullptr)
        tag_check_valid(saved_tag, argc, argv, o.local, aflag, "");
    if (argc == 0 && saved_tag != nullptr)
        write_dirtag = xstrdup(saved_tag);
    wrap_setup();
    // Both walks run under this one lock, so what the first one checked cannot be changed by
    // another commit before the second one uses it.
    lock_tree_for_write(argc, argv, o.local, aflag);
    mulist = getlist();

    int err = start_recursion(check_fileproc, check_filesdoneproc, check_direntproc, nullptr,
                              nullptr, argc, argv, o.local, SCAN_LOCAL, aflag, 0, nullptr, 1);
    if (err != 0) {
        Lock_Cleanup();
        error(1, 0, "correct above errors first!");
    }
    // Under noexec the checks and filters have run, but nothing is committed. With a directory tag
    // to write, the walk is made even if no file changed.
    if (!noexec && (write_dirtag != nullptr || !list_isempty(mulist)))
        err = commit_walk(argc, argv, o.local);
    // Normally the last directory has closed the store already and this does nothing; it must stay
    // ahead of the unlocking, as it may write to the repository.
    end_attrs();
    Lock_Cleanup();
    dellist(&mulist);
    // Waits after the locks are gone, so that the delay holds up only this user.
    sleep_past_last_register();
    return err;
}
