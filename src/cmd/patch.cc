// rdiff: a patch between two releases (tags or dates) of modules, made in
// the repository itself, or a one-line summary per changed file.
#include "trk.h"

#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "getline.h"
#include "modules.h"
#include "rcs.h"
#include "recurse.h"
#include "sighandle.h"
#include "tag.h"
#include "client.h"
#include "ignore.h"

// Compares two states of repository files, each picked by tag or date, and prints context or
// unified diffs, or a one-line note per file. patch() parses the options into file-level state,
// which the callbacks then read. A client run only forwards that state to the server. Otherwise
// do_module calls patch_proc for the modules, start_recursion walks the directories, and
// patch_fileproc picks the two revisions of a file and compares them through three temporary
// files. Those names are shared with the signal handler, so they must be cleared once the files
// are gone.
static const char *const patch_usage[] = {
    "Usage: %s %s [-flR] [-c|-u] [-s|-t] [-V %%d]\n",
    "    -r rev|-D date [-r rev2 | -D date2] modules...\n",
    "\t-f\tForce a head revision match if tag/date not found.\n",
    "\t-l\tLocal directory only, not recursive\n",
    "\t-R\tProcess directories recursively.\n",
    "\t-c\tContext diffs (default)\n",
    "\t-u\tUnidiff format.\n",
    "\t-s\tShort patch - one liner per file.\n",
    "\t-t\tTop two diffs - last change made to the file.\n",
    "\t-D date\tDate.\n",
    "\t-r rev\tRevision - symbolic or numeric.\n",
    "\t-V vers\tUse RCS Version \"vers\" for keyword expansion.\n",
    "(Specify the --help global option for a list of other help options)\n",
    nullptr,
};

// State of one run, reset by patch() at entry.
static int force_tag_match;
static int patch_short;
static int toptwo_diffs;
static int local;
static char *options;                   // "-k" + mode, or ""
// These point into the argument vector through optarg, so they are not freed, unlike the dates,
// which are heap strings.
static const char *rev1, *rev2;
static char *date1, *date2;             // revision-file form; date1 is per file under -t
// Set after the first module's tag check, so a run over several modules checks each tag once.
static int rev1_validated, rev2_validated;
static int unidiff;                     // 0: context format

// The temporary files of the file being compared. Names live in fixed
// buffers ("" when none) so that the signal handler can remove them
// without touching the heap.
enum { NTEMP = 3 };
// Slot 0 holds the older side, slot 1 the newer side and slot 2 the diff output.
static char tmpfiles[NTEMP][PATH_MAX];

static void forget_tmpfiles(void)
{
    for (auto &name : tmpfiles)
        name[0] = '\0';
}

// A file that is already gone is not an error here. The names are cleared at the end so that a
// second call has nothing to remove.
static void patch_cleanup(void)
{
    for (auto &name : tmpfiles) {
        if (name[0] != '\0' && unlink_file(name) < 0 && errno != ENOENT)
            error(0, errno, "cannot remove %s", name);
    }
    forget_tmpfiles();
}

// Runs in signal context, so it calls plain unlink and reports nothing; error() could allocate or
// use stdio in the middle of an interrupted call.
static void patch_cleanup_sig(int)
{
    for (auto &name : tmpfiles)
        if (name[0] != '\0')
            unlink(name);
}

// -r or -D into the first free of the two slots.
static void set_rev_or_date(const char *rev, const char *rawdate)
{
    if (rev2 != nullptr || date2 != nullptr)
        error(1, 0, "no more than two revisions/dates can be specified");
    // The order on the command line decides the side: "-r A -D d" gives rev1 = A and date2 = d,
    // while "-D d -r A" gives date1 = d and rev2 = A. So at most one of rev1 and date1 is set
    // here, and likewise for rev2 and date2.
    bool second = rev1 != nullptr || date1 != nullptr;
    if (rev != nullptr)
        (second ? rev2 : rev1) = rev;
    else
        (second ? date2 : date1) = Make_Date(rawdate);
}

static void parse_patch_options(int argc, char **argv)
{
    // Zero makes glibc's getopt start afresh, since the global options were scanned before. The
    // leading "+" stops at the first non-option, so module names end the options.
    optind = 0;
    for (int c; (c = getopt(argc, argv, "+V:k:cuftsQqlRD:r:")) != -1;) {
        switch (c) {
        case 'Q': case 'q':
            // Accepted from a client that also sent them as global options.
            if (!server_active)
                error(1, 0, "-q or -Q must be specified before \"%s\"", command_name);
            break;
        case 'f': force_tag_match = 0; break;
        case 'l': local = 1; break;
        case 'R': local = 0; break;
        case 't': toptwo_diffs = 1; break;
        case 's': patch_short = 1; break;
        case 'D': set_rev_or_date(nullptr, optarg); break;
        case 'r': set_rev_or_date(optarg, nullptr); break;
        case 'k':
            // A repeated -k replaces the earlier mode, so the old string is released first.
            free(options);
            options = RCS_check_kflag(optarg);
            break;
        case 'V': error(1, 0, "the -V option is obsolete and should not be used"); break;
        case 'u': unidiff = 1; break;
        case 'c': unidiff = 0; break;
        default: usage(patch_usage);
        }
    }
}

// options is freed here, so it must be null or a heap string whenever this runs; that is why
// patch() stores an allocated "" and not a literal.
static void reset_state(void)
{
    force_tag_match = 1;
    patch_short = toptwo_diffs = local = unidiff = 0;
    free(options);
    options = nullptr;
    rev1 = rev2 = nullptr;
    date1 = date2 = nullptr;
    rev1_validated = rev2_validated = 0;
    forget_tmpfiles();
}

static int patch_proc(int *pargc, char **argv, const char *where, const char *mwhere,
                      const char *mfile, int shorten, int local_specified,
                      const char *omodule, const char *msg);

// Needs options to be non-null, which patch() ensures before the call.
static int patch_as_client(int argc, char **argv)
{
    start_server();
    ign_setup();
    if (local)
        send_arg("-l");
    if (!force_tag_match)
        send_arg("-f");
    if (toptwo_diffs)
        send_arg("-t");
    if (patch_short)
        send_arg("-s");
    if (unidiff)
        send_arg("-u");
    // The first slot goes out before the second, whether it holds a tag or a date, so that a
    // receiver filling slots in order gets the same two sides. With rev1 = A and date2 = d, A is
    // sent first and d second.
    option_with_arg("-r", rev1);
    if (date1 != nullptr)
        client_senddate(date1);
    option_with_arg("-r", rev2);
    if (date2 != nullptr)
        client_senddate(date2);
    if (options[0] != '\0')
        send_arg(options);
    for (int i = 0; i < argc; i++)
        send_arg(argv[i]);
    send_to_server("rdiff\n", 0);
    return get_responses_and_close();
}

int patch(int argc, char **argv)
{
    if (argc == -1)
        usage(patch_usage);
    reset_state();
    parse_patch_options(argc, argv);
    argc -= optind;
    argv += optind;
    if (argc < 1)
        usage(patch_usage);
    if (toptwo_diffs && patch_short)
        error(1, 0, "-t and -s options are mutually exclusive");
    // Under -t both sides are derived per file, the newer from the head and the older from the
    // head's date, so a given tag or date would conflict.
    if (toptwo_diffs && (date1 != nullptr || date2 != nullptr || rev1 != nullptr ||
                         rev2 != nullptr))
        error(1, 0, "must not specify revisions/dates with -t option!");
    if (!toptwo_diffs && date1 == nullptr && date2 == nullptr && rev1 == nullptr &&
        rev2 == nullptr)
        error(1, 0, "must specify at least one revision/date!");
    // Equal dates are refused as well. A tag paired with a date is not checked for order.
    if (date1 != nullptr && date2 != nullptr && RCS_datecmp(date1, date2) >= 0)
        error(1, 0, "second date must come after first date!");
    // From here on options can be read without a null test, both by the client half and by the
    // checkouts.
    if (options == nullptr)
        options = xstrdup("");

    if (client_active) {
        int err = patch_as_client(argc, argv);
        reset_state();
        return err;
    }

    // Registered only past the client branch, because the client half creates no temporary files.
    static const int sigs[] = {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM};
    for (int sig : sigs)
        SIG_register(sig, patch_cleanup_sig);
    DBM *db = open_module();
    int err = 0;
    // The results are added up, so one failing module does not stop the ones after it.
    for (int i = 0; i < argc; i++)
        err += do_module(db, argv[i], PATCH, "Patching", patch_proc, nullptr, 0, 0, 0, nullptr);
    close_module(db);
    free(options);
    options = nullptr;
    free(date1);
    free(date2);
    date1 = date2 = nullptr;
    // patch_fileproc already removes the files of each comparison, so this normally finds only
    // empty names.
    patch_cleanup();
    return err;
}

static int patch_fileproc(void *callerdat, struct file_info *finfo);
static Dtype patch_dirproc(void *callerdat, const char *dir, const char *repos,
                           const char *update_dir, List *entries);

// argv[0] is the module's directory below the root and the remaining arguments are file names.
// mfile, when given, narrows the run to one file or subdirectory.
static int patch_proc(int *pargc, char **argv, const char *, const char *, const char *mfile,
                      int, int, const char *, const char *)
{
    std::string repository = std::string(TRKroot_directory) + "/" + argv[0];
    std::string where = argv[0];
    std::vector<char *> files(argv + 1, argv + *pargc);
    std::string single;
    // With argv[0] "mod" and mfile "sub/a.c", repository ends in "mod/sub", where becomes
    // "mod/sub" and part is "a.c". If that is not a directory, files becomes just {"a.c"}; if it
    // is one, it is appended to both paths instead.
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
            // files keeps a bare pointer into single, so single is declared outside this block to
            // outlive it.
            single = part;
            files.assign(1, single.data());
        }
    }
    if (chdir(repository.c_str()) < 0) {
        error(0, errno, "cannot chdir to %s", repository.c_str());
        return 1;
    }
    // Counted before the null terminator is added, so the terminator is not taken for a file.
    // data() is fetched only after that push_back, which may move the array.
    int nfiles = (int)files.size();
    files.push_back(nullptr);
    if (rev1 != nullptr && !rev1_validated) {
        tag_check_valid(rev1, nfiles, files.data(), local, 0, nullptr);
        rev1_validated = 1;
    }
    if (rev2 != nullptr && !rev2_validated) {
        tag_check_valid(rev2, nfiles, files.data(), local, 0, nullptr);
        rev2_validated = 1;
    }
    // With -f the Attic is not scanned, so files that live only there are not visited.
    int which = force_tag_match ? SCAN_REPOS | SCAN_ATTIC : SCAN_REPOS;
    return start_recursion(patch_fileproc, nullptr, patch_dirproc, nullptr, nullptr, nfiles,
                           files.data(), local, which, 0, 1, where.c_str(), 1);
}

static Dtype patch_dirproc(void *, const char *, const char *, const char *update_dir, List *)
{
    if (!quiet)
        error(0, 0, "Diffing %s", update_dir);
    return R_PROCESS;
}

// A selected revision, or null when there is none or it is dead.
static char *live_version(RCSNode *rcs, const char *rev, const char *date)
{
    char *v = RCS_getversion(rcs, rev, date, force_tag_match, nullptr);
    if (v != nullptr && RCS_isdead(rcs, v)) {
        free(v);
        return nullptr;
    }
    return v;
}

// At least one of the two versions must be non-null; patch_fileproc drops the case where both are
// null before calling.
static void print_short(struct file_info *finfo, const char *vers_tag, const char *vers_head)
{
    trk_output("File ", 0);
    trk_output(finfo->fullname, 0);
    if (vers_tag == nullptr) {
        trk_output(" is new; current revision ", 0);
        trk_output(vers_head, 0);
    } else if (vers_head == nullptr) {
        trk_output(" is removed; not included in ", 0);
        if (rev2 != nullptr) {
            trk_output("release tag ", 0);
            trk_output(rev2, 0);
        } else if (date2 != nullptr) {
            // This is the converted form of the date, not the text the user typed.
            trk_output("release date ", 0);
            trk_output(date2, 0);
        } else {
            trk_output("current release", 0);
        }
    } else {
        trk_output(" changed from revision ", 0);
        trk_output(vers_tag, 0);
        trk_output(" to ", 0);
        trk_output(vers_head, 0);
    }
    trk_output("\n", 1);
}

// Creates the three empty temporary files; 0, or 1 after a message.
static int make_tmpfiles(void)
{
    // Names are recorded one by one, so if the second file fails the first is still known and
    // remove_tmpfiles can delete it.
    for (auto &name : tmpfiles) {
        char *fname = nullptr;
        FILE *fp = trk_temp_file(&fname);
        if (fp == nullptr) {
            error(0, errno, "cannot create temporary file %s", fname ? fname : "");
            free(fname);
            return 1;
        }
        // The terminator needs a byte too: a name of PATH_MAX - 1 characters fits, one of PATH_MAX
        // does not.
        if (strlen(fname) >= sizeof name) {
            // Too long to remember for the clean-up: do not use it.
            fclose(fp);
            unlink(fname);
            error(0, ENAMETOOLONG, "cannot create temporary file %s", fname);
            free(fname);
            return 1;
        }
        memcpy(name, fname, strlen(fname) + 1);
        free(fname);
        if (fclose(fp) < 0)
            error(0, errno, "warning: cannot close %s", name);
    }
    return 0;
}

// Checks revision `version` out into `file`, dated with its check-in time.
static int checkout_dated(RCSNode *rcs, const char *version, const char *nametag,
                          const char *file, const char *name)
{
    if (RCS_checkout(rcs, nullptr, version, nametag, options, file, nullptr, nullptr) != 0) {
        error(0, 0, "cannot check out revision %s of %s", version, name);
        return 1;
    }
    // diff prints file times in its header lines and print_rewritten keeps them, so the check-in
    // time set here is what the reader of the patch sees.
    time_t t = RCS_getrevtime(rcs, version, nullptr, 0);
    if (t != (time_t)-1) {
        struct utimbuf ut = {t, t};
        utime(file, &ut);
    }
    return 0;
}

// Prints the diff in tmpfiles[2] with its two header lines rewritten to
// name the file and its revisions. 0, or 1 after a message.
static int print_rewritten(struct file_info *finfo, const char *vers_tag,
                           const char *vers_head, const char *name)
{
    const char *diffout = tmpfiles[2];
    trk_output("Index: ", 0);
    trk_output(finfo->fullname, 0);
    trk_output("\n", 1);
    FILE *fp = open_file(diffout, "r");
    char *line1 = nullptr, *line2 = nullptr;
    size_t alloc1 = 0, alloc2 = 0;
    int ret = 0;
    if (trk_getline(&line1, &alloc1, fp) < 0 || trk_getline(&line2, &alloc2, fp) < 0) {
        // errno says nothing useful at end of file, so the two cases get separate messages.
        if (feof(fp))
            error(0, 0, "failed to read diff file header %s for %s: end of file", diffout, name);
        else
            error(0, errno, "failed to read diff file header %s for %s", diffout, name);
        ret = 1;
    }
    // The tab separates the file name from the time stamp in a header line. Everything from the
    // tab on, newline included, is reused below; only the temporary name before it is replaced.
    const char *cp1 = ret ? nullptr : strchr(line1, '\t');
    const char *cp2 = ret ? nullptr : strchr(line2, '\t');
    if (ret == 0) {
        const char *want1 = unidiff ? "--- " : "*** ";
        const char *want2 = unidiff ? "+++ " : "--- ";
        if (strncmp(line1, want1, 4) != 0 || strncmp(line2, want2, 4) != 0 || cp1 == nullptr ||
            cp2 == nullptr) {
            error(0, 0, unidiff ? "invalid unidiff header for %s" : "invalid diff header for %s",
                  name);
            ret = 1;
        }
    }
    if (ret != 0) {
        if (fclose(fp) < 0)
            error(0, errno, "error closing %s", diffout);
        free(line1);
        free(line2);
        return ret;
    }
    // For mod/a.c from 1.2 to 1.4 the context form prints "diff -c mod/a.c:1.2 mod/a.c:1.4", then
    // "*** mod/a.c:1.2" and "--- mod/a.c", each with its time stamp. An added file has /dev/null
    // as its old side.
    std::string file1 = vers_tag ? std::string(finfo->fullname) + ":" + vers_tag : "/dev/null";
    std::string file2 = std::string(finfo->fullname) + ":" + (vers_head ? vers_head : "removed");
    trk_output(unidiff ? "diff -u " : "diff -c ", 0);
    trk_output(file1.c_str(), 0);
    trk_output(" ", 1);
    trk_output(file2.c_str(), 0);
    trk_output("\n", 1);
    trk_output(unidiff ? "--- " : "*** ", 0);
    trk_output(file1.c_str(), 0);
    trk_output(cp1, 0);
    trk_output(unidiff ? "+++ " : "--- ", 0);
    trk_output(finfo->fullname, 0);
    trk_output(cp2, 0);
    ssize_t n;
    // Reuses the line1 buffer, into which cp1 points, so the header must be printed before this
    // loop.
    while ((n = trk_getline(&line1, &alloc1, fp)) > 0)
        trk_output(line1, (size_t)n);
    if (n < 0 && !feof(fp))
        error(0, errno, "cannot read %s", diffout);
    if (fclose(fp) < 0)
        error(0, errno, "cannot close %s", diffout);
    free(line1);
    free(line2);
    return 0;
}

// Compares the two sides of one file through temporary files.
static int patch_compare(struct file_info *finfo, RCSNode *rcs, const char *vers_tag,
                         const char *vers_head, const char *name)
{
    // An early return leaves the files in place; patch_fileproc calls remove_tmpfiles whatever the
    // result.
    if (make_tmpfiles() != 0)
        return 1;
    if (vers_tag != nullptr) {
        if (checkout_dated(rcs, vers_tag, rev1, tmpfiles[0], name) != 0)
            return 1;
    } else if (toptwo_diffs) {
        // Under -t a file with no live earlier revision has nothing to compare, and counts as an
        // error without a message.
        return 1;
    }
    // A side without a version keeps its empty temporary file, so the diff shows the whole text as
    // added or removed.
    if (vers_head != nullptr && checkout_dated(rcs, vers_head, rev2, tmpfiles[1], name) != 0)
        return 1;
    int status = diff_exec(tmpfiles[0], tmpfiles[1], unidiff ? "-u" : "-c", tmpfiles[2]);
    // Different revision numbers can still have identical text; then not even the Index line is
    // printed.
    if (status == 0)
        return 0;
    if (status == 1)
        return print_rewritten(finfo, vers_tag, vers_head, name);
    // A comparison that did not happen is a failure of the file.
    error(0, 0, "diff failed for %s", finfo->fullname);
    return 1;
}

static void remove_tmpfiles(void)
{
    for (auto &name : tmpfiles) {
        if (name[0] != '\0' && unlink(name) < 0)
            error(0, errno, "cannot unlink %s", name);
        name[0] = '\0';
    }
}

static int patch_fileproc(void *, struct file_info *finfo)
{
    RCSNode *rcs = finfo->rcs;
    if (rcs == nullptr)
        return 1;
    std::string name = std::string(finfo->file) + RCSEXT;
    char *vers_head = nullptr;
    // A file in the Attic with no second tag or date has no current version, so vers_head stays
    // null and the file is treated as removed.
    if (!((rcs->flags & RCS_IN_ATTIC) && rev2 == nullptr && date2 == nullptr))
        vers_head = live_version(rcs, rev2, date2);
    if (toptwo_diffs) {
        if (vers_head == nullptr)
            return 1;
        // Allocated for the first file and overwritten for each later one; patch() frees it at the
        // end of the run.
        if (date1 == nullptr)
            date1 = static_cast<char *>(xmalloc(MAXDATELEN));
        *date1 = '\0';
        if (RCS_getrevtime(rcs, vers_head, date1, 1) == (time_t)-1) {
            if (!really_quiet)
                error(0, 0, "cannot find date in rcs file %s revision %s", name.c_str(),
                      vers_head);
            free(vers_head);
            return 1;
        }
    }
    // Under -t rev1 is null and date1 was just filled from the head revision, so this selects the
    // older side by that date.
    char *vers_tag = live_version(rcs, rev1, date1);
    int ret = 0;
    if (vers_tag == nullptr && vers_head == nullptr) {
        // Nothing known about either side.
    } else if (vers_tag != nullptr && vers_head != nullptr && strcmp(vers_tag, vers_head) == 0) {
        // Not changed between the releases.
    } else if (patch_short) {
        print_short(finfo, vers_tag, vers_head);
    } else {
        ret = patch_compare(finfo, rcs, vers_tag, vers_head, name.c_str());
        remove_tmpfiles();
    }
    free(vers_tag);
    free(vers_head);
    return ret;
}
