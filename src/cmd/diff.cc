// diff: the differences between working files and revisions, or between
// two revisions, in any of the diff engine's formats, each file preceded by
// header lines that a patch tool can use.
#include "trk.h"
#include "commands.h"

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ignore.h"
#include "rcs.h"
#include "recurse.h"
#include "tag.h"
#include "vers_ts.h"
#include "client.h"

// The per-file verdict of diff_file_nodiff.
enum diff_file {
    // Becomes status 2 in diff_fileproc. The message, where there is one, has been printed by
    // whoever returned the verdict.
    DIFF_ERROR = 0,
    // The old side is empty: the new side is use_rev2, or the working file when use_rev2 is null.
    DIFF_ADDED = 1,
    // The new side is empty: the old side is use_rev1, which must be set by the time the diff is
    // run.
    DIFF_REMOVED = 2,
    // Doubles as the "carry on" verdict: check_working_file returns it before anything has been
    // compared, and later steps may still lower it to DIFF_SAME.
    DIFF_DIFFERENT = 3,
    DIFF_SAME = 4
};

static const char *const diff_usage[] = {
    "Usage: %s %s [-lNR] [rcsdiff-options]\n",
    "    [[-r rev1 | -D date1] [-r rev2 | -D date2]] [files...] \n",
    "\t-l\tLocal directory only, not recursive\n",
    "\t-R\tProcess directories recursively.\n",
    "\t-D d1\tDiff revision for date against working file.\n",
    "\t-D d2\tDiff rev1/date1 against date2.\n",
    "\t-N\tinclude diffs for added and removed files.\n",
    "\t-r rev1\tDiff revision for rev1 against working file.\n",
    "\t-r rev2\tDiff rev1/date1 against rev2.\n",
    "\t--ifdef=arg\tOutput diffs in ifdef format.\n",
    "(consult the documentation for your diff program for rcsdiff-options.\n",
    "The most popular is -c for context diffs but there are many more).\n",
    "(Specify the --help global option for a list of other help options)\n",
    nullptr,
};

// Codes of the long options that stand for no letter. The ones from
// LONG_CONTEXT on are passed to the engine under their own name.
enum {
    // Stays below LONG_CONTEXT because it has its own case in the parser; the default case there
    // rejects every code under LONG_CONTEXT, getopt's '?' included. Both codes lie above the ASCII
    // letters, so they cannot clash with a short option.
    LONG_IFDEF = 131,
    LONG_CONTEXT = 140,
};

// An entry with a letter shares the case of the short option. The others are forwarded by the name
// found here, so an abbreviation is passed on in full: --side goes out as --side-by-side. A new
// pass-through option needs a distinct code from LONG_CONTEXT up.
static const struct option longopts[] = {
    {"ignore-blank-lines", no_argument, nullptr, 'B'},
    {"context", optional_argument, nullptr, LONG_CONTEXT},
    {"ifdef", required_argument, nullptr, LONG_IFDEF},
    {"show-function-line", required_argument, nullptr, 'F'},
    {"speed-large-files", no_argument, nullptr, 'H'},
    {"ignore-matching-lines", required_argument, nullptr, 'I'},
    {"label", required_argument, nullptr, 'L'},
    {"new-file", no_argument, nullptr, 'N'},
    {"initial-tab", no_argument, nullptr, LONG_CONTEXT + 1},
    {"width", required_argument, nullptr, 'W'},
    {"text", no_argument, nullptr, 'a'},
    {"ignore-space-change", no_argument, nullptr, 'b'},
    {"minimal", no_argument, nullptr, 'd'},
    {"ed", no_argument, nullptr, 'e'},
    {"forward-ed", no_argument, nullptr, 'f'},
    {"ignore-case", no_argument, nullptr, 'i'},
    {"paginate", no_argument, nullptr, LONG_CONTEXT + 2},
    {"rcs", no_argument, nullptr, 'n'},
    {"show-c-function", no_argument, nullptr, 'p'},
    {"brief", no_argument, nullptr, LONG_CONTEXT + 3},
    {"report-identical-files", no_argument, nullptr, 's'},
    {"expand-tabs", no_argument, nullptr, 't'},
    {"ignore-all-space", no_argument, nullptr, 'w'},
    {"side-by-side", no_argument, nullptr, LONG_CONTEXT + 4},
    {"unified", optional_argument, nullptr, LONG_CONTEXT + 5},
    {"left-column", no_argument, nullptr, LONG_CONTEXT + 6},
    {"suppress-common-lines", no_argument, nullptr, LONG_CONTEXT + 7},
    {"old-line-format", required_argument, nullptr, LONG_CONTEXT + 8},
    {"new-line-format", required_argument, nullptr, LONG_CONTEXT + 9},
    {"unchanged-line-format", required_argument, nullptr, LONG_CONTEXT + 10},
    {"line-format", required_argument, nullptr, LONG_CONTEXT + 11},
    {"old-group-format", required_argument, nullptr, LONG_CONTEXT + 12},
    {"new-group-format", required_argument, nullptr, LONG_CONTEXT + 13},
    {"unchanged-group-format", required_argument, nullptr, LONG_CONTEXT + 14},
    {"changed-group-format", required_argument, nullptr, LONG_CONTEXT + 15},
    {"horizon-lines", required_argument, nullptr, LONG_CONTEXT + 16},
    {"binary", no_argument, nullptr, LONG_CONTEXT + 17},
    {nullptr, 0, nullptr, 0},
};

// State of one run, reset by diff() at entry.
static std::string opts;                // for the engine: empty or " -x -y..."
// Owned by this file. It is null while the options are parsed, but must be a string afterwards,
// since kopt and diff_as_client look at its first character without a null test.
static char *options;                   // "-k" + mode from -k, else ""
// These point into argv and are not freed, unlike the dates below, which come from Make_Date and
// are released at the end of a local run.
static const char *diff_rev1, *diff_rev2;
static char *diff_date1, *diff_date2;
// Heap copies owned here. diff_file_nodiff frees the previous file's pair before it sets new ones,
// and diff() frees the last pair. A null use_rev2 stands for the working file.
static char *use_rev1, *use_rev2;       // resolved for the current file
// Counts of -L options seen; a non-zero value also keeps diff_different from making its own label
// for that side.
static int have_rev1_label, have_rev2_label;
// Borrowed from the current file's Vers_TS, so it must not be used once that is freed.
static const char *user_file_rev;       // the entry's revision of an unmodified file
static int empty_files;                 // -N
// The highest status of the files so far: 0 for no differences, 1 for differences, 2 for trouble.
static int diff_errors;

static const char separator[] =
    "===================================================================\n";

static void diff_mark_errors(int err)
{
    // Keeps the maximum, so files with statuses 1, 2 and 0 give 2 for the run, and a later clean
    // file cannot hide an earlier failure.
    if (err > diff_errors)
        diff_errors = err;
}

// Adds one -r or -D to the first free slot of two.
static void set_rev_or_date(const char *rev, const char *rawdate)
{
    // Slot two is filled only after slot one, so testing slot two is enough to detect a third
    // selector.
    if (diff_rev2 != nullptr || diff_date2 != nullptr)
        error(1, 0, "no more than two revisions/dates can be specified");
    // A slot counts as taken by either kind, so "-r A -D d" sets diff_rev1 and diff_date2. At most
    // one of the revision and the date is set per slot, which resolve_rev and report_missing rely
    // on.
    bool second = diff_rev1 != nullptr || diff_date1 != nullptr;
    if (rev != nullptr)
        (second ? diff_rev2 : diff_rev1) = rev;
    else
        (second ? diff_date2 : diff_date1) = Make_Date(rawdate);
}

static void parse_diff_options(int argc, char **argv, int *local)
{
    // Zero, rather than one, makes glibc's getopt start afresh, dropping any scanning state left
    // by an earlier parse.
    optind = 0;
    int c, option_index;
    // The leading "+" stops parsing at the first file name, so optind then marks where the file
    // arguments begin.
    while ((c = getopt_long(argc, argv, "+abcdefhilnpstuw0123456789BHNRC:D:F:I:L:U:V:W:k:r:",
                            longopts, &option_index)) != -1) {
        switch (c) {
        // These have no meaning to this command and are collected for the engine one at a time.
        // Digits arrive singly as well: -15 is stored as " -1 -5".
        case 'a': case 'b': case 'c': case 'd': case 'e': case 'f': case 'h': case 'i':
        case 'n': case 'p': case 's': case 't': case 'u': case 'w': case 'B': case 'H':
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9':
            opts += " -";
            opts += (char)c;
            break;
        case 'C': case 'F': case 'I': case 'U': case 'V': case 'W':
            // Letter and value are joined into one word, so "-U 5" becomes " -U5".
            opts += " -";
            opts += (char)c;
            opts += optarg;
            break;
        case 'L':
            // The short circuit counts the labels. The first -L finds have_rev1_label at 0 and
            // only raises that; the second finds it at 1 and raises have_rev2_label; the third
            // finds both set and is dropped.
            if (have_rev1_label++ && have_rev2_label++) {
                error(0, 0, "extra -L arguments ignored");
                break;
            }
            opts += " -L";
            opts += optarg;
            break;
        case LONG_IFDEF:
            opts += " --ifdef=";
            opts += optarg;
            break;
        // Not added to opts: added and removed files are handled here, by diffing against
        // /dev/null.
        case 'N': empty_files = 1; break;
        case 'l': *local = 1; break;
        case 'R': *local = 0; break;
        case 'k':
            // The last -k wins, and the string of an earlier one is released.
            free(options);
            options = RCS_check_kflag(optarg);
            break;
        case 'r': set_rev_or_date(optarg, nullptr); break;
        case 'D': set_rev_or_date(nullptr, optarg); break;
        default:
            // Only long options without a letter get past this test, which is what makes
            // option_index valid below. An optional value is added only when given: --context
            // stays " --context", while --context=4 becomes " --context=4".
            if (c < LONG_CONTEXT)
                usage(diff_usage);
            opts += " --";
            opts += longopts[option_index].name;
            if (longopts[option_index].has_arg == required_argument ||
                (longopts[option_index].has_arg == optional_argument && optarg != nullptr)) {
                opts += "=";
                opts += optarg;
            }
            break;
        }
    }
}

static int diff_fileproc(void *callerdat, struct file_info *finfo);

static Dtype diff_dirproc(void *, const char *dir, const char *, const char *update_dir,
                          List *)
{
    // Without a directory on disk there is nothing to announce or process here; this can arise
    // when the repository is scanned too.
    if (!isdir(dir))
        return R_SKIP_ALL;
    if (!quiet)
        error(0, 0, "Diffing %s", update_dir);
    return R_PROCESS;
}

static int diff_filesdoneproc(void *, int, const char *, const char *, List *)
{
    // The incoming error is ignored in favour of the running maximum, which diff_fileproc has
    // already updated for this directory's files.
    return diff_errors;
}

static int diff_dirleaveproc(void *, const char *, int, const char *, List *)
{
    return diff_errors;
}

static int diff_as_client(int argc, char **argv, int local)
{
    // The connection has to exist before any argument can be sent.
    start_server();
    ign_setup();
    if (local)
        send_arg("-l");
    if (empty_files)
        send_arg("-N");
    send_option_string(opts.c_str());
    if (options[0] != '\0')
        send_arg(options);
    // Slot one goes out completely before slot two, because the order of -r and -D decides which
    // side is the old one. With "-D d -r B" the date must precede B.
    option_with_arg("-r", diff_rev1);
    if (diff_date1 != nullptr)
        client_senddate(diff_date1);
    option_with_arg("-r", diff_rev2);
    if (diff_date2 != nullptr)
        client_senddate(diff_date2);
    // With two revisions the working files are not compared.
    unsigned flags = diff_rev2 != nullptr || diff_date2 != nullptr ? SEND_NO_CONTENTS : 0;
    send_files(argc, argv, local, 0, flags);
    send_file_names(argc, argv, SEND_EXPAND_WILD);
    // The request comes last, after the arguments and files it works on.
    send_to_server("diff\n", 0);
    return get_responses_and_close();
}

int diff(int argc, char **argv)
{
    if (argc == -1)
        usage(diff_usage);
    // The state is static, so a second call in the same process would otherwise inherit the
    // labels, revisions and options of the first.
    have_rev1_label = have_rev2_label = 0;
    diff_rev1 = diff_rev2 = nullptr;
    diff_date1 = diff_date2 = nullptr;
    opts.clear();
    empty_files = 0;
    diff_errors = 0;
    free(options);
    options = nullptr;
    int local = 0;
    parse_diff_options(argc, argv, &local);
    argc -= optind;
    argv += optind;
    // An empty string stands for "no -k", so later code can test the first character and free the
    // pointer without a special case.
    if (options == nullptr)
        options = xstrdup("");

    // The server does the comparing, so the client returns before the tag checks and the local
    // walk.
    if (client_active) {
        int err = diff_as_client(argc, argv, local);
        free(options);
        options = nullptr;
        return err;
    }

    if (diff_rev1 != nullptr)
        tag_check_valid(diff_rev1, argc, argv, local, 0, "");
    if (diff_rev2 != nullptr)
        tag_check_valid(diff_rev2, argc, argv, local, 0, "");
    wrap_setup();
    // A plain diff looks at local files only. Once a first revision or date is given, files known
    // only to the repository matter too; they reach check_working_file with a null vn_user. Slot
    // two need not be tested, as it is never filled alone.
    int which = SCAN_LOCAL;
    if (diff_rev1 != nullptr || diff_date1 != nullptr)
        which |= SCAN_REPOS | SCAN_ATTIC;
    int err = start_recursion(diff_fileproc, diff_filesdoneproc, diff_dirproc,
                              diff_dirleaveproc, nullptr, argc, argv, local, which, 0, 1,
                              nullptr, 1);
    free(options);
    options = nullptr;
    free(diff_date1);
    free(diff_date2);
    diff_date1 = diff_date2 = nullptr;
    free(use_rev1);
    free(use_rev2);
    use_rev1 = use_rev2 = nullptr;
    return err;
}

// The keyword option for checkouts: the user's -k, else the file's.
static const char *kopt(const Vers_TS *vers)
{
    // The result is borrowed from one of the two owners and must not be freed.
    return *options ? options : vers->options;
}

// Revision `rev` or date `date` of the file (one of them given), new or null.
static char *resolve_rev(struct file_info *finfo, const Vers_TS *vers, const char *rev,
                         const char *date)
{
    // TAG_HEAD is not looked up like other tags: it is derived from the file's own vn_rcs, so
    // without that or the RCS file there is no answer.
    if (rev != nullptr && strcmp(rev, TAG_HEAD) == 0) {
        if (vers->vn_rcs == nullptr || vers->srcfile == nullptr)
            return nullptr;
        return RCS_branch_head(vers->srcfile, vers->vn_rcs);
    }
    Vers_TS *xvers = Version_TS(finfo, nullptr, rev, date, 1, 0);
    // xvers is freed next, so the revision has to be copied out first.
    char *found = xstrdup(xvers->vn_rcs);
    freevers_ts(&xvers);
    return found;
}

static void report_missing(struct file_info *finfo, const char *rev, const char *date)
{
    if (rev != nullptr)
        error(0, 0, "tag %s is not in file %s", rev, finfo->fullname);
    else
        error(0, 0, "no revision for date %s in file %s", date, finfo->fullname);
}

// Decides which revisions the file is compared between (use_rev1 and
// use_rev2), and whether there is anything to show at all.
static enum diff_file diff_file_nodiff(struct file_info *finfo, Vers_TS *vers,
                                       enum diff_file empty_file)
{
    // Left over from the previous file; keeping them would compare this file against another one's
    // revisions.
    free(use_rev1);
    free(use_rev2);
    use_rev1 = use_rev2 = nullptr;
    if (diff_rev1 != nullptr || diff_date1 != nullptr)
        use_rev1 = resolve_rev(finfo, vers, diff_rev1, diff_date1);
    // Two revisions decide the matter without the working file. If neither exists there is nothing
    // to show. If one is missing, the file is added or removed under -N and an error otherwise. If
    // a tag and a date both resolve to 1.4, the result is DIFF_SAME.
    if (diff_rev2 != nullptr || diff_date2 != nullptr) {
        use_rev2 = resolve_rev(finfo, vers, diff_rev2, diff_date2);
        if (use_rev1 == nullptr) {
            if (use_rev2 == nullptr)
                return DIFF_SAME;
            if (empty_files)
                return DIFF_ADDED;
            report_missing(finfo, diff_rev1, diff_date1);
            return DIFF_ERROR;
        }
        if (use_rev2 == nullptr) {
            if (empty_files)
                return DIFF_REMOVED;
            report_missing(finfo, diff_rev2, diff_date2);
            return DIFF_ERROR;
        }
        return strcmp(use_rev1, use_rev2) == 0 ? DIFF_SAME : DIFF_DIFFERENT;
    }

    // From here on the second side is the working file, and the requested first revision does not
    // exist.
    if ((diff_rev1 != nullptr || diff_date1 != nullptr) && use_rev1 == nullptr) {
        if (!empty_files) {
            report_missing(finfo, diff_rev1, diff_date1);
            return DIFF_ERROR;
        }
        // Absent in the revision and gone from the working directory: both sides are empty.
        if (empty_file == DIFF_REMOVED)
            return DIFF_SAME;
        // For an unmodified file this makes diff_added_removed check out the entry's revision;
        // otherwise use_rev2 stays null and the working file itself is shown.
        if (user_file_rev != nullptr)
            use_rev2 = xstrdup(user_file_rev);
        return DIFF_ADDED;
    }

    if (user_file_rev != nullptr) {
        // An unmodified working file is its entry's revision: compare
        // revisions, which works without reading the file.
        if (use_rev1 == nullptr)
            use_rev1 = xstrdup(user_file_rev);
        else
            use_rev2 = xstrdup(user_file_rev);
        // Its value now lives in the copies above.
        user_file_rev = nullptr;
    }
    if (use_rev1 != nullptr && use_rev2 != nullptr)
        return strcmp(use_rev1, use_rev2) == 0 ? DIFF_SAME : DIFF_DIFFERENT;

    // Handles a comparison with the entry's own revision. For a plain diff of an untouched file at
    // 1.3, use_rev1 is already "1.3", the timestamps agree and no -k was given, so the answer is
    // DIFF_SAME without reading the file. A -k that differs from the file's mode can change the
    // text, so that case goes on to the comparison below.
    if (use_rev1 == nullptr || (vers->vn_user != nullptr && strcmp(use_rev1, vers->vn_user) == 0)) {
        if (empty_file == DIFF_DIFFERENT && vers->ts_user != nullptr &&
            vers->ts_rcs != nullptr && strcmp(vers->ts_rcs, vers->ts_user) == 0 &&
            (!*options || strcmp(options, vers->options) == 0))
            return DIFF_SAME;
        // A modified file is compared with the revision it came from. An entry of "0" has no such
        // revision, and a removed entry such as "-1.3" loses its mark to give "1.3", which
        // diff_added_removed then checks out.
        if (use_rev1 == nullptr && vers->vn_user != nullptr && strcmp(vers->vn_user, "0") != 0)
            use_rev1 = xstrdup(vers->vn_user[0] == '-' ? vers->vn_user + 1 : vers->vn_user);
    }
    // An added or removed verdict stands, but only after use_rev1 has been filled in above, since
    // a removed file is shown from it.
    if (empty_file != DIFF_DIFFERENT)
        return empty_file;
    if (use_rev1 == nullptr)
        return DIFF_SAME;
    // Timestamps could not settle it, so contents decide: a file that was merely touched compares
    // equal and prints nothing. Any non-zero result counts as different.
    int retcode = RCS_cmp_file(vers->srcfile, use_rev1, kopt(vers), finfo->file);
    return retcode == 0 ? DIFF_SAME : DIFF_DIFFERENT;
}

// Whether revision rev1 of the file exists and is alive, for the message
// about a file that is gone from the working directory.
static bool rev1_exists(struct file_info *finfo, const Vers_TS *vers)
{
    char *rev = resolve_rev(finfo, vers, diff_rev1, diff_date1);
    // A dead revision counts as absent. The null test must come first, so that RCS_isdead is not
    // asked about a revision that was not found.
    bool exists = rev != nullptr && !RCS_isdead(vers->srcfile, rev);
    free(rev);
    return exists;
}

// Step one: what the entry and the working file allow. Returns the starting
// verdict, or DIFF_ERROR after a message.
static enum diff_file check_working_file(struct file_info *finfo, Vers_TS *vers)
{
    if (diff_rev2 != nullptr || diff_date2 != nullptr)
        return DIFF_DIFFERENT;          // the working file plays no part
    // No entry for the file, though the repository may have it when a first revision was asked
    // for.
    if (vers->vn_user == nullptr) {
        if ((diff_rev1 != nullptr || diff_date1 != nullptr) && vers->srcfile != nullptr) {
            if (empty_files)
                return DIFF_REMOVED;
            // The verdict is DIFF_ERROR either way; the message appears only if the revision was
            // there to compare with.
            if (rev1_exists(finfo, vers))
                error(0, 0, "%s no longer exists, no comparison available", finfo->fullname);
            return DIFF_ERROR;
        }
        error(0, 0, "I know nothing about %s", finfo->fullname);
        return DIFF_ERROR;
    }
    // "0" is the entry revision of a file that was added but has no revision yet.
    if (strcmp(vers->vn_user, "0") == 0) {
        if (empty_files)
            return DIFF_ADDED;
        error(0, 0, "%s is a new entry, no comparison available", finfo->fullname);
        return DIFF_ERROR;
    }
    // A leading '-' marks an entry scheduled for removal.
    if (vers->vn_user[0] == '-') {
        if (empty_files)
            return DIFF_REMOVED;
        error(0, 0, "%s was removed, no comparison available", finfo->fullname);
        return DIFF_ERROR;
    }
    if (vers->vn_rcs == nullptr && vers->srcfile == nullptr) {
        error(0, 0, "cannot find revision control file for %s", finfo->fullname);
        return DIFF_ERROR;
    }
    // The entry is an ordinary one, but there is no file on disk to go with it.
    if (vers->ts_user == nullptr) {
        error(0, 0, "cannot find %s", finfo->fullname);
        return DIFF_ERROR;
    }
    // Equal timestamps mean the file is unmodified, which lets diff_file_nodiff use the entry's
    // revision in its place. This is only a loan from vers.
    if (vers->ts_rcs != nullptr && strcmp(vers->ts_user, vers->ts_rcs) == 0)
        user_file_rev = vers->vn_user;
    return DIFF_DIFFERENT;
}

// A dead revision on one side makes the file added or removed.
static enum diff_file check_dead(struct file_info *finfo, Vers_TS *vers)
{
    // A null revision is the working file, or a side not in use, and is never dead.
    bool dead1 = use_rev1 != nullptr && RCS_isdead(vers->srcfile, use_rev1);
    bool dead2 = use_rev2 != nullptr && RCS_isdead(vers->srcfile, use_rev2);
    // The revision numbers may differ, but neither side has a file to show.
    if (dead1 && dead2)
        return DIFF_SAME;
    if (dead1) {
        if (empty_files)
            return DIFF_ADDED;
        error(0, 0, "%s is a new entry, no comparison available", finfo->fullname);
        return DIFF_ERROR;
    }
    if (dead2) {
        if (empty_files)
            return DIFF_REMOVED;
        error(0, 0, "%s was removed, no comparison available", finfo->fullname);
        return DIFF_ERROR;
    }
    return DIFF_DIFFERENT;
}

// Checks revision rev out into a new temporary file; null after a failure.
static char *checkout_temp(Vers_TS *vers, const char *rev)
{
    // On success the caller owns both the name and the file, and must unlink the one and free the
    // other.
    char *tmp = trk_temp_name();
    if (RCS_checkout(vers->srcfile, nullptr, rev, nullptr, kopt(vers), tmp, nullptr,
                     nullptr) != 0) {
        // A failed checkout may have left a partial file or none at all, so a missing file is not
        // worth a message.
        if (unlink(tmp) < 0 && errno != ENOENT)
            error(0, errno, "cannot remove %s", tmp);
        free(tmp);
        return nullptr;
    }
    return tmp;
}

// An added or removed file, shown against an empty one.
static int diff_added_removed(struct file_info *finfo, Vers_TS *vers, enum diff_file kind)
{
    trk_output(separator, 0);
    trk_output("RCS file: ", 0);
    trk_output(finfo->file, 0);
    trk_output("\n", 1);
    trk_output("diff -N ", 0);
    trk_output(finfo->file, 0);
    trk_output("\n", 1);
    // Picks the side that has contents. It is null only for an added file whose new side is the
    // working file, which can be diffed directly without a checkout.
    const char *rev = kind == DIFF_REMOVED ? use_rev1 : use_rev2;
    if (rev == nullptr)
        return diff_exec("/dev/null", finfo->file, opts.c_str(), nullptr);
    char *tmp = checkout_temp(vers, rev);
    if (tmp == nullptr)
        return 2;
    // The argument order sets the direction: with /dev/null second every line shows as deleted,
    // with it first every line shows as added.
    int status = kind == DIFF_REMOVED ? diff_exec(tmp, "/dev/null", opts.c_str(), nullptr)
                                      : diff_exec("/dev/null", tmp, opts.c_str(), nullptr);
    if (unlink(tmp) < 0)
        error(0, errno, "cannot remove %s", tmp);
    free(tmp);
    return status;
}

static int diff_different(struct file_info *finfo, Vers_TS *vers)
{
    // A label given with -L is already in opts, so none is made for that side. With a single -L
    // only the second label is generated.
    char *label1 = have_rev1_label ? nullptr
                                   : make_file_label(finfo->fullname, use_rev1, vers->srcfile);
    char *label2 = have_rev2_label ? nullptr
                                   : make_file_label(finfo->fullname, use_rev2, vers->srcfile);
    // When use_rev2 is null, the file named last is the second side.
    int status = RCS_exec_rcsdiff(vers->srcfile, opts.c_str(), kopt(vers), use_rev1, use_rev2,
                                  label1, label2, finfo->file);
    free(label1);
    free(label2);
    return status;
}

static int diff_fileproc(void *, struct file_info *finfo)
{
    // check_working_file sets this only for an unmodified file, so it must start out null for each
    // one.
    user_file_rev = nullptr;
    Vers_TS *vers = Version_TS(finfo, nullptr, nullptr, nullptr, 1, 0);
    enum diff_file empty_file = check_working_file(finfo, vers);
    // Each step runs only if the one before left the matter open: the entry is checked first, then
    // the revisions are chosen, and dead revisions are looked at last because that needs use_rev1
    // and use_rev2.
    if (empty_file != DIFF_ERROR)
        empty_file = diff_file_nodiff(finfo, vers, empty_file);
    if (empty_file == DIFF_DIFFERENT)
        empty_file = check_dead(finfo, vers);
    user_file_rev = nullptr;            // it pointed into vers
    int status;
    switch (empty_file) {
    case DIFF_SAME:
        status = 0;
        break;
    case DIFF_ERROR:
        status = 2;
        break;
    // Only files with something to show get the "Index:" line; it is printed before the engine
    // runs, so it precedes the diff.
    default:
        trk_output("Index: ", 0);
        trk_output(finfo->fullname, 0);
        trk_output("\n", 1);
        if (empty_file == DIFF_DIFFERENT)
            status = diff_different(finfo, vers);
        else
            status = diff_added_removed(finfo, vers, empty_file);
        // Only 0, 1 and 2 are meaningful statuses here; anything else, such as -1 from a failed
        // run, is turned into 2.
        if (status < 0 || status > 2)
            status = 2;
        break;
    }
    // Must wait until the diff has run, since the helpers above use vers->srcfile and
    // vers->options.
    freevers_ts(&vers);
    diff_mark_errors(status);
    return status;
}
