// tag and rtag: attach a symbolic name to revisions, move it, remove it, or
// make it the name of a new branch; tag for the revisions a working
// directory holds, rtag for modules directly in the repository.
//
// Both commands run two passes over the files:
//  1. The check pass (read locks, nothing changes) records per directory
//     which files the operation changes and with which revision, and runs
//     the repository's taginfo table for every directory that has any.
//     Any error there ends the command before a file is touched.
//  2. The tag pass write-locks one directory at a time, rewrites each
//     revision file whose tag changes (only its symbols; the rest of the
//     file is carried over), and releases the directory when its files are
//     done.
// Which files change is decided by one rule (tag_action) in both passes,
// so taginfo is told about exactly the files the tag pass changes.
#include <dirent.h>
#include <getopt.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "client.h"
#include "commands.h"
#include "history.h"
#include "ignore.h"
#include "lock.h"
#include "modules.h"
#include "parseinfo.h"
#include "rcs.h"
#include "recurse.h"
#include "tag.h"
#include "trk.h"
#include "vers_ts.h"

static const char *const tag_usage[] = {
    "Usage: %s %s [-lRF] [-b] [-d] [-c] [-r rev|-D date] tag [files...]\n",
    "\t-l\tLocal directory only, not recursive.\n",
    "\t-R\tProcess directories recursively.\n",
    "\t-d\tDelete the given tag.\n",
    "\t-r rev\tExisting revision/tag.\n",
    "\t-D\tExisting date.\n",
    "\t-f\tForce a head revision if specified tag not found.\n",
    "\t-b\tMake the tag a \"branch\" tag, allowing concurrent development.\n",
    "\t-F\tMove tag if it already exists.\n",
    "\t-c\tCheck that working files are unmodified.\n",
    "(Specify the --help global option for a list of other help options)\n",
    nullptr,
};

static const char *const rtag_usage[] = {
    "Usage: %s %s [-aflRnF] [-b] [-d] [-r rev|-D date] tag modules...\n",
    "\t-a\tClear tag from removed files that would not otherwise be tagged.\n",
    "\t-f\tForce a head revision match if tag/date not found.\n",
    "\t-l\tLocal directory only, not recursive\n",
    "\t-R\tProcess directories recursively.\n",
    "\t-n\tNo execution of 'tag program'\n",
    "\t-d\tDelete the given Tag.\n",
    "\t-b\tMake the tag a \"branch\" tag, allowing concurrent development.\n",
    "\t-r rev\tExisting revision/tag.\n",
    "\t-D\tExisting date.\n",
    "\t-F\tMove tag if it already exists\n",
    "(Specify the --help global option for a list of other help options)\n",
    nullptr,
};

// The state of one run of either command, reset at entry.
static struct tag_state {
    const char *symtag;                 // the tag to set or delete
    const char *numtag;                 // -r, or null
    char *date;                         // -D in revision-file form, or null
    int delete_flag;                    // -d
    int branch_mode;                    // -b
    int local;                          // -l
    int force_tag_move;                 // -F
    int check_uptodate;                 // -c (tag)
    int force_tag_match;                // 0 with -f
    int attic_too;                      // -a (rtag)
    int run_module_prog;                // 0 with -n (rtag)
    int numtag_validated;               // -r checked once per run (rtag)
    List *mtlist;                       // update_dir -> struct master_lists
    List *tlist;                        // the current directory's files
    std::string locked;                 // the directory the tag pass holds
    int light_check;                    // the check pass only looks for files
} T;

// The data of an mtlist node.
struct master_lists {
    List *tlist;                        // file -> revision (string) or null
};

static void masterlist_delproc(Node *p)
{
    struct master_lists *ml = (struct master_lists *)p->data;
    dellist(&ml->tlist);
    free(ml);
    p->data = nullptr;
}

static void reset_state(void)
{
    free(T.date);
    dellist(&T.mtlist);
    T = tag_state{};
    T.force_tag_match = 1;
    T.run_module_prog = 1;
}

// ---- the rule both passes apply ----

// What happens to a file whose tag is to be set on revision `version`
// (the revision the -b branch grows from, with -b).
enum tag_verdict {
    TAG_SET,                            // set or move the tag
    TAG_SAME,                           // already there: nothing, silently
    TAG_KEEP                            // exists elsewhere: nothing, with the W line
};

// `oversion` is the revision the tag selects now (null: the file lacks
// it), `isbranch` whether the tag names a branch. A branch tag is never
// turned into a revision tag, not even with -F: its branch would lose the
// only name it can be committed to by.
static enum tag_verdict tag_action(const char *oversion, int isbranch, const char *version)
{
    if (oversion == nullptr)
        return TAG_SET;
    if (strcmp(oversion, version) == 0 && !T.branch_mode && !isbranch)
        return TAG_SAME;
    if (!T.force_tag_move || (isbranch && !T.branch_mode))
        return TAG_KEEP;
    return TAG_SET;
}

// Whether `tag` is defined on the file at all, whatever it points at.
static int tag_defined(RCSNode *rcs, const char *tag)
{
    char *value = translate_symtag(rcs, tag);
    int defined = value != nullptr;
    free(value);
    return defined;
}

// The revision the tag selects now, or its value when it points at a
// revision the file no longer has (such a tag can still be deleted).
static char *tag_current(RCSNode *rcs, const char *tag)
{
    char *rev = RCS_getversion(rcs, tag, nullptr, 1, nullptr);
    return rev != nullptr ? rev : translate_symtag(rcs, tag);
}

// The revision the file's entry records ("0" for an added file, "-" and
// the revision for a removed one), or null without an entry.
static const char *entry_version(const struct file_info *finfo)
{
    if (finfo->entries == nullptr)
        return nullptr;
    Node *p = findnode_fn(finfo->entries, finfo->file);
    const Entnode *e = p ? (const Entnode *)p->data : nullptr;
    if (e == nullptr || e->type != ENT_FILE || strcmp(e->timestamp, "D") == 0)
        return nullptr;
    return e->version;
}

// The tag pass holds one directory at a time; its end releases it.
static void lock_directory(const struct file_info *finfo)
{
    if (finfo->repository == nullptr || T.locked == finfo->repository)
        return;
    lock_dir_for_write(finfo->repository);
    T.locked = finfo->repository;
}

// The revision whose tag the check pass records for taginfo, given the
// revision the operation concerns (`version`, null: none). New string or null.
static char *check_revision(RCSNode *rcs, char *version)
{
    if (version == nullptr)
        return nullptr;
    if (T.delete_flag) {
        free(version);
        return tag_defined(rcs, T.symtag) ? tag_current(rcs, T.symtag) : nullptr;
    }
    char *oversion = RCS_getversion(rcs, T.symtag, nullptr, 1, nullptr);
    enum tag_verdict v = tag_action(oversion, oversion && RCS_nodeisbranch(rcs, T.symtag),
                                    version);
    free(oversion);
    if (v == TAG_SET)
        return version;
    free(version);
    return nullptr;
}

// ---- the check pass ----

// Makes the tlist of update_dir current, creating it.
static void select_tlist(const char *update_dir)
{
    const char *xdir = update_dir[0] ? update_dir : ".";
    Node *p = findnode(T.mtlist, xdir);
    if (p != nullptr) {
        T.tlist = ((struct master_lists *)p->data)->tlist;
        return;
    }
    struct master_lists *ml = (struct master_lists *)xmalloc(sizeof *ml);
    ml->tlist = getlist();
    p = getnode();
    p->type = UPDATE;
    p->key = xstrdup(xdir);
    p->data = ml;
    p->delproc = masterlist_delproc;
    addnode(T.mtlist, p);
    T.tlist = ml->tlist;
}

static void add_tlist_node(const char *file, char *rev)
{
    Node *p = getnode();
    p->type = UPDATE;
    p->key = xstrdup(file);
    p->data = rev;
    if (addnode(T.tlist, p) != 0)
        freenode(p);
}

// An up-to-date check for -c: a file that merely needs a newer revision
// from the repository is not modified here.
static int locally_modified(struct file_info *finfo)
{
    Vers_TS *vers = nullptr;
    Ctype status = Classify_File(finfo, nullptr, nullptr, nullptr, 1, 0, &vers, 0);
    freevers_ts(&vers);
    return status != T_UPTODATE && status != T_CHECKOUT && status != T_PATCH;
}

// Without a taginfo table the check pass has nothing to tell a program,
// so it need not read the revision files: it only makes sure that they
// exist (the tag pass reports any that cannot be read after all).
static bool has_taginfo(void)
{
    std::string table = std::string(TRKroot_directory ? TRKroot_directory : "") + "/"
                        TRKROOTADM "/" TRKROOTADM_TAGINFO;
    return access(table.c_str(), F_OK) == 0 || errno != ENOENT;
}

// Adds the revision-file names of directory `dir` to `names`.
static void list_revision_files(const std::string &dir, std::set<std::string> &names)
{
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return;
    size_t extlen = strlen(RCSEXT);
    while (struct dirent *e = readdir(d)) {
        size_t len = strlen(e->d_name);
        if (len > extlen && strcmp(e->d_name + len - extlen, RCSEXT) == 0)
            names.insert(std::string(e->d_name, len - extlen));
    }
    closedir(d);
}

// Whether the file has a revision file, in its directory or the Attic; one
// listing of each repository directory answers for all its files.
static bool revision_file_exists(const struct file_info *finfo)
{
    static std::string listed;
    static std::set<std::string> names;
    if (finfo->repository == nullptr)
        return false;
    if (listed != finfo->repository) {
        listed = finfo->repository;
        names.clear();
        list_revision_files(listed, names);
        list_revision_files(listed + "/" TRKATTIC, names);
    }
    return names.count(finfo->file) != 0;
}

static int tag_check_fileproc(void *, struct file_info *finfo)
{
    if (T.check_uptodate && locally_modified(finfo)) {
        error(0, 0, "%s is locally modified", finfo->fullname);
        return 1;
    }
    if (T.light_check) {
        if (revision_file_exists(finfo))
            return 0;
        if (!really_quiet)
            error(0, 0, "nothing known about %s", finfo->fullname);
        return 1;
    }
    select_tlist(finfo->update_dir);
    RCSNode *rcs = finfo->rcs;
    if (rcs == nullptr) {
        if (!really_quiet)
            error(0, 0, "nothing known about %s", finfo->fullname);
        return 1;
    }
    char *version = T.numtag == nullptr && T.date == nullptr
                        ? xstrdup(entry_version(finfo))
                        : RCS_getversion(rcs, T.numtag, T.date, T.force_tag_match, nullptr);
    // Files that the tag pass skips (added, removed, not in the entries)
    // are no business of taginfo either.
    if (version != nullptr && (version[0] == '-' || strcmp(version, "0") == 0)) {
        free(version);
        version = nullptr;
    }
    add_tlist_node(finfo->file, check_revision(rcs, version));
    return 0;
}

// rtag's view of which revision a file is tagged on: the -r/-D revision,
// else the head; see rtag_fileproc.
static char *rtag_version(RCSNode *rcs);

static int rtag_check_fileproc(void *, struct file_info *finfo)
{
    select_tlist(finfo->update_dir);
    char *rev = nullptr;
    if (finfo->rcs != nullptr) {
        bool attic_delete = T.attic_too && !T.numtag && !T.date
                            && (finfo->rcs->flags & RCS_IN_ATTIC);
        if (T.delete_flag || attic_delete) {
            char *v = T.numtag ? RCS_getversion(finfo->rcs, T.numtag, nullptr, 1, nullptr)
                               : xstrdup("");
            if (v != nullptr && tag_defined(finfo->rcs, T.symtag))
                rev = tag_current(finfo->rcs, T.symtag);
            free(v);
        } else {
            rev = check_revision(finfo->rcs, rtag_version(finfo->rcs));
        }
    }
    add_tlist_node(finfo->file, rev);
    return 0;
}

// The taginfo program's arguments after the operation and the directory.
static int pretag_list_proc(Node *p, void *)
{
    if (p->data != nullptr) {
        run_arg(p->key);
        run_arg((const char *)p->data);
    }
    return 0;
}

// One taginfo line: runs the filter (its own words, never a shell) with
// the tag, the operation, the directory, and the file and revision pairs.
static int pretag_proc(const char *repository, const char *filter)
{
    if (filter[0] == '/') {
        std::string prog(filter, strcspn(filter, " \t\n\r\f\v"));
        if (!isfile(prog.c_str())) {
            error(0, errno, "cannot find pre-tag filter '%s'", prog.c_str());
            return 1;
        }
    }
    run_setup(filter);
    run_arg(T.symtag);
    run_arg(T.delete_flag ? "del" : T.force_tag_move ? "mov" : "add");
    run_arg(repository);
    walklist(T.tlist, pretag_list_proc, nullptr);
    int rc = run_exec(RUN_TTY, RUN_TTY, RUN_TTY, 0);
    return rc < 0 ? 1 : rc;
}

static int check_filesdoneproc(void *, int err, const char *repository,
                               const char *update_dir, List *)
{
    Node *p = findnode(T.mtlist, update_dir[0] ? update_dir : ".");
    T.tlist = p ? ((struct master_lists *)p->data)->tlist : nullptr;
    if (T.tlist == nullptr || list_isempty(T.tlist))
        return err;
    int n = Parse_Info(TRKROOTADM_TAGINFO, repository, pretag_proc, 1);
    if (n > 0) {
        error(0, 0, "Pre-tag check failed");
        err += n;
    }
    return err;
}

// ---- the tag pass ----

// The W line of a tag that stays where it is.
static std::string not_moving(const char *fullname, int isbranch, const char *oversion,
                              const char *rev)
{
    return std::string("W ") + fullname + " : " + T.symtag + " already exists on "
           + (isbranch ? "branch" : "version") + " " + oversion + " : NOT MOVING tag to "
           + (T.branch_mode ? "branch" : "version") + " " + rev + "\n";
}

static int tag_delete_file(struct file_info *finfo, RCSNode *rcs)
{
    if (rcs == nullptr || !tag_defined(rcs, T.symtag))
        return 0;
    int retcode = RCS_deltag(rcs, T.symtag);
    if (retcode != 0) {
        if (!quiet)
            error(0, retcode == -1 ? errno : 0, "failed to remove tag %s from %s", T.symtag,
                  rcs->path);
        return 1;
    }
    RCS_rewrite_admin(rcs);
    if (!really_quiet) {
        trk_output("D ", 2);
        trk_output(finfo->fullname, 0);
        trk_output("\n", 1);
    }
    return 0;
}

static int tag_fileproc(void *, struct file_info *finfo)
{
    lock_directory(finfo);
    RCSNode *rcs = finfo->rcs;
    if (rcs == nullptr && T.light_check && revision_file_exists(finfo)) {
        // It exists but did not parse (the reader said why): the check pass
        // that would have refused it did not read it.
        error(0, 0, "nothing known about %s", finfo->fullname);
        return 1;
    }
    char *nversion = nullptr;
    if (T.numtag != nullptr || T.date != nullptr) {
        nversion = rcs ? RCS_getversion(rcs, T.numtag, T.date, T.force_tag_match, nullptr)
                       : nullptr;
        if (nversion == nullptr)
            return 0;
    }
    if (T.delete_flag) {
        int err = tag_delete_file(finfo, rcs);
        free(nversion);
        return err;
    }

    const char *version = nversion ? nversion : entry_version(finfo);
    const char *skip = nullptr;
    if (version == nullptr)
        ;
    else if (strcmp(version, "0") == 0)
        skip = "couldn't tag added but un-commited file `%s'";
    else if (version[0] == '-')
        skip = "skipping removed but un-commited file `%s'";
    else if (rcs == nullptr)
        skip = "cannot find revision control file for `%s'";
    if (version == nullptr || skip != nullptr) {
        if (skip != nullptr && !quiet)
            error(0, 0, skip, finfo->file);
        free(nversion);
        return 0;
    }

    std::string rev = version;
    if (T.branch_mode) {
        char *magic = RCS_magicrev(rcs, const_cast<char *>(version));
        rev = magic;
        free(magic);
    }
    char *oversion = RCS_getversion(rcs, T.symtag, nullptr, 1, nullptr);
    int isbranch = oversion != nullptr && RCS_nodeisbranch(rcs, T.symtag);
    enum tag_verdict v = tag_action(oversion, isbranch, version);
    if (v == TAG_KEEP)
        trk_output(not_moving(finfo->fullname, isbranch, oversion, rev.c_str()).c_str(), 0);
    free(oversion);
    if (v != TAG_SET) {
        free(nversion);
        return 0;
    }
    int retcode = RCS_settag(rcs, T.symtag, rev.c_str());
    if (retcode != 0) {
        RCS_rewrite_flush();            // the files reported done stay done
        error(1, retcode == -1 ? errno : 0, "failed to set tag %s to revision %s in %s",
              T.symtag, rev.c_str(), rcs->path);
    }
    RCS_rewrite_admin(rcs);
    if (!really_quiet) {
        trk_output("T ", 2);
        trk_output(finfo->fullname, 0);
        trk_output("\n", 1);
    }
    free(nversion);
    return 0;
}

static Dtype tag_dirproc(void *, const char *, const char *, const char *update_dir, List *)
{
    if (!quiet)
        error(0, 0, "%s %s", T.delete_flag ? "Untagging" : "Tagging", update_dir);
    return R_PROCESS;
}

// The end of a directory in the tag pass: its rewrites are complete and
// its lock goes.
static int tag_filesdoneproc(void *, int err, const char *, const char *, List *)
{
    RCS_rewrite_flush();
    Lock_Cleanup();
    T.locked.clear();
    return err;
}

// ---- rtag's files ----

static int rtag_delete(RCSNode *rcs)
{
    if (T.numtag != nullptr) {
        char *version = RCS_getversion(rcs, T.numtag, nullptr, 1, nullptr);
        if (version == nullptr)
            return 0;
        free(version);
    }
    if (!tag_defined(rcs, T.symtag))
        return 0;
    int retcode = RCS_deltag(rcs, T.symtag);
    if (retcode != 0) {
        if (!quiet)
            error(0, retcode == -1 ? errno : 0, "failed to remove tag `%s' from `%s'",
                  T.symtag, rcs->path);
        return 1;
    }
    RCS_rewrite_admin(rcs);
    return 0;
}

static char *rtag_version(RCSNode *rcs)
{
    return RCS_getversion(rcs, T.numtag, T.date, T.force_tag_match, nullptr);
}

// A numeric -r that names a branch the file has (1.1.1 for the vendor
// branch, say) is set as given, as a branch tag. Anything else that does
// not match the revision found exactly (a revision the file lacks, found
// only through -f) is not a number to set: the revision found is.
static bool numtag_is_branch_of(RCSNode *rcs)
{
    if (T.numtag == nullptr || !isdigit((unsigned char)T.numtag[0]))
        return false;
    std::string num = T.numtag;
    while (!num.empty() && num.back() == '.')
        num.pop_back();
    if (num.empty() || (numdots(num.c_str()) & 1) != 0)
        return false;
    char *head = RCS_getbranch(rcs, num.c_str(), 1);
    free(head);
    return head != nullptr;
}

static int rtag_fileproc(void *, struct file_info *finfo)
{
    lock_directory(finfo);
    RCSNode *rcs = finfo->rcs;
    if (rcs == nullptr)
        return 1;
    if (T.delete_flag)
        return rtag_delete(rcs);
    if (T.attic_too && !T.numtag && !T.date && (rcs->flags & RCS_IN_ATTIC))
        return rtag_delete(rcs);

    char *version = rtag_version(rcs);
    if (version == nullptr) {
        if (T.attic_too)
            (void)rtag_delete(rcs);
        if (!quiet && !T.force_tag_match) {
            error(0, 0, "cannot find tag `%s' in `%s'", T.numtag ? T.numtag : "head",
                  rcs->path);
            return 1;
        }
        return 0;
    }
    std::string rev;
    if (T.numtag && isdigit((unsigned char)*T.numtag) && strcmp(T.numtag, version) != 0
        && numtag_is_branch_of(rcs)) {
        rev = T.numtag;
        while (rev.back() == '.')
            rev.pop_back();
    } else if (T.branch_mode) {
        char *magic = RCS_magicrev(rcs, version);
        rev = magic;
        free(magic);
    } else {
        rev = version;
    }
    char *oversion = RCS_getversion(rcs, T.symtag, nullptr, 1, nullptr);
    int isbranch = oversion != nullptr && RCS_nodeisbranch(rcs, T.symtag);
    enum tag_verdict v = tag_action(oversion, isbranch, version);
    if (v == TAG_KEEP) {
        // Straight to standard output, in three pieces, as it always was.
        printf("W %s", finfo->fullname);
        printf(" : %s already exists on %s %s", T.symtag, isbranch ? "branch" : "version",
               oversion);
        printf(" : NOT MOVING tag to %s %s\n", T.branch_mode ? "branch" : "version",
               rev.c_str());
    }
    free(oversion);
    free(version);
    if (v != TAG_SET)
        return 0;
    int retcode = RCS_settag(rcs, T.symtag, rev.c_str());
    if (retcode != 0) {
        RCS_rewrite_flush();
        error(1, retcode == -1 ? errno : 0, "failed to set tag `%s' to revision `%s' in `%s'",
              T.symtag, rev.c_str(), rcs->path);
    }
    RCS_rewrite_admin(rcs);
    return 0;
}

static Dtype rtag_dirproc(void *, const char *, const char *, const char *update_dir, List *)
{
    if (ignore_directory(update_dir)) {
        if (!quiet)
            error(0, 0, "Ignoring %s", update_dir);
        return R_SKIP_ALL;
    }
    if (!quiet)
        error(0, 0, "%s %s", T.delete_flag ? "Untagging" : "Tagging", update_dir);
    return R_PROCESS;
}

// One module (or part of one) of rtag: both passes over its directory.
static int rtag_proc(int *pargc, char **argv, const char *, const char *, const char *mfile,
                     int, int local_specified, const char *, const char *)
{
    std::string repository = std::string(TRKroot_directory) + "/" + argv[0];
    std::string where = argv[0];
    std::vector<char *> files(argv + 1, argv + *pargc);
    std::string single;
    if (mfile != nullptr) {
        std::string part = mfile;
        size_t slash = part.rfind('/');
        if (slash != std::string::npos) {
            repository += "/" + part.substr(0, slash);
            where += "/" + part.substr(0, slash);
            part.erase(0, slash + 1);
        }
        std::string path = repository + "/" + part;
        if (isdir(path.c_str())) {
            repository = path;
            where += "/" + part;
        } else {
            single = part;
            files.assign(1, single.data());
        }
    }
    if (chdir(repository.c_str()) < 0) {
        error(0, errno, "cannot chdir to %s", repository.c_str());
        return 1;
    }
    int nfiles = (int)files.size();
    files.push_back(nullptr);
    int local = T.local || local_specified;

    int which = SCAN_REPOS;
    if (T.delete_flag || T.attic_too || (T.force_tag_match && T.numtag))
        which |= SCAN_ATTIC;
    if (T.numtag != nullptr && !T.numtag_validated) {
        tag_check_valid(T.numtag, nfiles, files.data(), local, 0, nullptr);
        T.numtag_validated = 1;
    }

    // Only taginfo can refuse an rtag: without the table there is nothing
    // to check.
    T.mtlist = getlist();
    if (has_taginfo()) {
        int err = start_recursion(rtag_check_fileproc, check_filesdoneproc, nullptr, nullptr,
                                  nullptr, nfiles, files.data(), local, which, 0, 1,
                                  where.c_str(), 1);
        if (err)
            error(1, 0, "correct the above errors first!");
    }
    int err;
    RCS_rewrite_defer(1);
    err = start_recursion(rtag_fileproc, tag_filesdoneproc, rtag_dirproc, nullptr, nullptr,
                          nfiles, files.data(), local, which, 0, 0, where.c_str(), 1);
    RCS_rewrite_defer(0);
    dellist(&T.mtlist);
    return err;
}

// ---- the entries ----

// The options both commands share; returns 1 when the option was one of them.
static int common_option(int c)
{
    switch (c) {
    case 'l': T.local = 1; return 1;
    case 'R': T.local = 0; return 1;
    case 'd': T.delete_flag = 1; return 1;
    case 'b': T.branch_mode = 1; return 1;
    case 'F': T.force_tag_move = 1; return 1;
    case 'f': T.force_tag_match = 0; return 1;
    case 'r': T.numtag = optarg; return 1;
    case 'D':
        free(T.date);
        T.date = Make_Date(optarg);
        return 1;
    case 'Q':
    case 'q':
        // The server passes these on from the client's global options.
        if (!server_active)
            error(1, 0, "-q or -Q must be specified before \"%s\"", command_name);
        if (c == 'Q')
            really_quiet = 1;
        quiet = 1;
        return 1;
    default: return 0;
    }
}

static void check_combination(void)
{
    if (T.date && T.numtag)
        error(1, 0, "-r and -D options are mutually exclusive");
    if (T.delete_flag && T.branch_mode)
        error(0, 0, "warning: -b ignored with -d options");
    RCS_check_tag(T.symtag);
}

// The options both clients send, in the server's order of reading them.
static void send_common_options(void)
{
    if (!T.force_tag_match)
        send_arg("-f");
    if (T.local)
        send_arg("-l");
    if (T.delete_flag)
        send_arg("-d");
}

static void send_revision_options(void)
{
    option_with_arg("-r", T.numtag);
    if (T.date != nullptr)
        client_senddate(T.date);
}

// The client half of tag: sends the options, the files and "tag". File
// contents travel only when -c needs them checked.
static int tag_as_client(int argc, char **argv)
{
    start_server();
    ign_setup();
    send_common_options();
    if (T.check_uptodate)
        send_arg("-c");
    if (T.branch_mode)
        send_arg("-b");
    if (T.force_tag_move)
        send_arg("-F");
    send_revision_options();
    send_arg("--");
    send_arg(T.symtag);
    send_files(argc, argv, T.local, 0, T.check_uptodate ? 0 : SEND_NO_CONTENTS);
    send_file_names(argc, argv, SEND_EXPAND_WILD);
    send_to_server("tag\n", 0);
    return get_responses_and_close();
}

// The client half of rtag: sends the options, the tag, the modules and "rtag".
static int rtag_as_client(int argc, char **argv)
{
    start_server();
    ign_setup();
    send_common_options();
    if (T.branch_mode)
        send_arg("-b");
    if (T.force_tag_move)
        send_arg("-F");
    if (!T.run_module_prog)
        send_arg("-n");
    if (T.attic_too)
        send_arg("-a");
    send_revision_options();
    send_arg("--");
    send_arg(T.symtag);
    for (int i = 0; i < argc; i++)
        send_arg(argv[i]);
    send_to_server("rtag\n", 0);
    return get_responses_and_close();
}

int trktag(int argc, char **argv)
{
    if (argc == -1)
        usage(tag_usage);
    reset_state();
    optind = 0;
    for (int c; (c = getopt(argc, argv, "+FQqlRcdr:D:bf")) != -1;) {
        if (c == 'c')
            T.check_uptodate = 1;
        else if (!common_option(c))
            usage(tag_usage);
    }
    argc -= optind;
    argv += optind;
    if (argc < 1)
        usage(tag_usage);
    T.symtag = argv[0];
    argc--;
    argv++;
    check_combination();

    if (client_active)
        return tag_as_client(argc, argv);

    if (T.numtag != nullptr)
        tag_check_valid(T.numtag, argc, argv, T.local, 0, "");
    T.mtlist = getlist();
    T.light_check = !T.check_uptodate && !has_taginfo();
    int err = start_recursion(tag_check_fileproc, T.light_check ? nullptr : check_filesdoneproc,
                              nullptr, nullptr, nullptr, argc, argv, T.local, SCAN_LOCAL, 0, 1,
                              nullptr, !T.light_check);
    if (err)
        error(1, 0, "correct the above errors first!");
    RCS_rewrite_defer(1);
    err = start_recursion(tag_fileproc, tag_filesdoneproc, tag_dirproc, nullptr, nullptr, argc,
                          argv, T.local, SCAN_LOCAL, 0, 0, nullptr, 1);
    RCS_rewrite_defer(0);
    dellist(&T.mtlist);
    return err;
}

int rtag(int argc, char **argv)
{
    if (argc == -1)
        usage(rtag_usage);
    reset_state();
    optind = 0;
    for (int c; (c = getopt(argc, argv, "+FanfQqlRdbr:D:")) != -1;) {
        if (c == 'a')
            T.attic_too = 1;
        else if (c == 'n')
            T.run_module_prog = 0;
        else if (!common_option(c))
            usage(rtag_usage);
    }
    argc -= optind;
    argv += optind;
    if (argc < 2)
        usage(rtag_usage);
    T.symtag = argv[0];
    argc--;
    argv++;
    check_combination();

    if (client_active)
        return rtag_as_client(argc, argv);

    DBM *db = open_module();
    int err = 0;
    for (int i = 0; i < argc; i++) {
        const char *kind = T.delete_flag ? "D" : T.numtag ? T.numtag : T.date ? T.date : "A";
        history_write('T', kind, T.symtag, argv[i], "");
        err += do_module(db, argv[i], TAG, T.delete_flag ? "Untagging" : "Tagging", rtag_proc,
                         nullptr, 0, 0, T.run_module_prog, T.symtag);
    }
    close_module(db);
    return err;
}
