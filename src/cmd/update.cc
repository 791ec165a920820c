// update: the command, its options, the directory callbacks and pruning.
// The per-file actions are in update_files.cc.
#include "update.h"

#include <dirent.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "savecwd.h"
#include "checkout_ahead.h"
#include "entries.h"
#include "ignore.h"
#include "rcs.h"
#include "server_hooks.h"
#include "tag.h"
#include "trk.h"
#include "vers_ts.h"
#include "client.h"

// The strings in it are null or heap copies that it owns, since set_string(), set_join() and
// parse_options() free the old value before storing a new one.
struct update_state upd = {nullptr, nullptr, nullptr, 1, 0, 0, nullptr, nullptr, nullptr, nullptr};

// Directory-level state of the walk.
static int toss_local_changes;          // -C
static int update_build_dirs;           // -d
static int update_prune_dirs;           // -P
static int patches;                     // the server may send patches (-u)
// Null means that nothing is being recorded. update_dirent_proc() creates the list on entry unless
// -p is given, update_fileproc() fills it, and update_filesdone_proc() reports what it lacks and
// frees it.
static List *ignlist;                   // names handled in this directory
static bool dir_wrappers_read;          // this directory's .trkwrappers is in force
// Set wherever a tag file is written before its files have been seen. update_filesdone_proc() then
// writes it again with the final value of nonbranch and clears the flag.
static int rewrite_tag;                 // TRK/Tag to be rewritten after the files
static int nonbranch;                   // ... marking the tag as no branch
// Owned copy of the directory's path, or null. While it is set, upd.tag and upd.date hold
// inherited values, which update_dirleave_proc() drops on leaving that same directory.
static char *tag_update_dir;            // the new directory that took a parent's tag

static const char *const update_usage[] = {
    "Usage: %s %s [-APdflRp] [-k kopt] [-r rev|-D date] [-j rev]\n",
    "    [-I ign] [-W spec] [files...]\n",
    "\t-A\tReset any sticky tags/date/kopts.\n",
    "\t-P\tPrune empty directories.\n",
    "\t-C\tOverwrite locally modified files with clean repository copies.\n",
    "\t-d\tBuild directories, like checkout does.\n",
    "\t-f\tForce a head revision match if tag/date not found.\n",
    "\t-l\tLocal directory only, no recursion.\n",
    "\t-R\tProcess directories recursively.\n",
    "\t-p\tSend updates to standard output (avoids stickiness).\n",
    "\t-k kopt\tUse RCS kopt -k option on checkout.\n",
    "\t-r rev\tUpdate using specified revision/tag (is sticky).\n",
    "\t-D date\tSet date to update from (is sticky).\n",
    "\t-j rev\tMerge in changes made between current revision and rev.\n",
    "\t-I ign\tMore files to ignore (! to reset).\n",
    "\t-W spec\tWrappers specification line.\n",
    "(Specify the --help global option for a list of other help options)\n",
    nullptr,
};

// Both codes mean that the name is not there, so callers that remove a file treat them as success.
static bool existence_error(int e)
{
    return e == ENOENT || e == ENOTDIR;
}

static void set_string(char **dst, const char *src)
{
    // The copy is made before the old string is freed, so src may be the very string that *dst
    // holds.
    char *copy = xstrdup(src);
    free(*dst);
    *dst = copy;
}

int joining(void)
{
    // Testing the first revision is enough: parse_options() fills join[0] before join[1], and
    // set_join() stores a revision for each argument that is not null, even one with a date part.
    return upd.join_rev1 != nullptr;
}

void write_letter(struct file_info *finfo, int letter)
{
    // Only -Q silences the letters. Plain -q sets quiet alone, which affects the directory
    // messages but not this one.
    if (really_quiet)
        return;
    char text[3] = {static_cast<char>(letter), ' ', '\0'};
    // The 'U' line alone is enclosed in a +updated and -updated pair, so the two tests on the
    // letter must stay matched.
    if (letter == 'U')
        trk_output_tagged("+updated", nullptr);
    trk_output_tagged("text", text);
    trk_output_tagged("fname", finfo->fullname);
    trk_output_tagged("newline", nullptr);
    if (letter == 'U')
        trk_output_tagged("-updated", nullptr);
}

// ---- The command ----

struct update_options {
    int local = 0;
    const char *join[2] = {nullptr, nullptr};
    int njoin = 0;
};

static void parse_options(int argc, char **argv, update_options *o)
{
    // With glibc, zero rather than one makes getopt reinitialise completely, which is needed if
    // the process has already scanned another argument list. The leading "+" in the option string
    // stops the scan at the first file name.
    optind = 0;
    for (int c; (c = getopt(argc, argv, "+ApCPflRQqduk:r:D:j:I:W:")) != -1;) {
        switch (c) {
        case 'A': upd.aflag = 1; break;
        case 'C': toss_local_changes = 1; break;
        case 'I': ign_add(optarg, 0); break;
        case 'W': wrap_add(optarg, 0); break;
        // Freeing the previous value lets -k be repeated without a leak; the last one wins, as
        // with -r and -D.
        case 'k': free(upd.options); upd.options = RCS_check_kflag(optarg); break;
        case 'l': o->local = 1; break;
        case 'R': o->local = 0; break;
        case 'Q':
        case 'q':
            // The server passes these on from the client's global options.
            if (!server_active)
                error(1, 0, "-q or -Q must be specified before \"%s\"", command_name);
            if (c == 'Q')
                really_quiet = 1;
            quiet = 1;
            break;
        case 'd': update_build_dirs = 1; break;
        case 'f': upd.force_tag_match = 0; break;
        case 'r': set_string(&upd.tag, optarg); break;
        case 'D': free(upd.date); upd.date = Make_Date(optarg); break;
        case 'P': update_prune_dirs = 1; break;
        case 'p':
            // Besides the effect on administrative files, noexec makes build_new_directory()
            // refuse to create directories and keeps update_dirleave_proc() from running an update
            // program.
            upd.pipeout = 1;
            noexec = 1;                 // so that no administrative file is touched
            break;
        case 'j':
            // Tested before the store because join has two slots: a third -j would otherwise write
            // past its end.
            if (o->njoin == 2)
                error(1, 0, "only two -j options can be specified");
            // This keeps a pointer into argv, not a copy, so argv has to outlive the options
            // structure.
            o->join[o->njoin++] = optarg;
            break;
        case 'u':
            // Only a server asks its client for patches; a user never does.
            if (!server_active)
                usage(update_usage);
            patches = 1;
            break;
        default:
            usage(update_usage);
        }
    }
}

// Without file arguments the current directory's own TRK files follow the
// options before the walk starts.
static void prepare_top_directory()
{
    if (update_build_dirs) {
        // The file may well be absent already, so only other failures are fatal. The hook below
        // passes the same change on when running as a server.
        if (unlink_file(TRKADM_ENTSTAT) < 0 && !existence_error(errno))
            error(1, errno, "cannot remove file %s", TRKADM_ENTSTAT);
        if (server_active && server_hooks) {
            char *repository = Name_Repository(nullptr, nullptr);
            server_hooks->clear_entstat(".", repository);
            free(repository);
        }
    }
    if (upd.aflag || upd.tag || upd.date) {
        char *repository = Name_Repository(nullptr, nullptr);
        // The tag is written as a branch (0) for now, because no file has been looked at yet.
        // update_fileproc() may find otherwise, and rewrite_tag makes update_filesdone_proc()
        // write the file again.
        WriteTag(nullptr, upd.tag, upd.date, 0, ".", repository);
        rewrite_tag = 1;
        nonbranch = 0;
        free(repository);
    }
}

static void send_wrapper_text(const char *text)
{
    // Adapter that gives wrap_send() a callback taking one argument.
    send_to_server(text, 0);
}

// One connection per pass: files whose patches could not be applied come
// again whole in a second pass.
static int update_as_client(int argc, char **argv, const update_options &o)
{
    // Holds copies of the names, because the entries of failed_patches are freed after each pass.
    std::vector<std::string> refetch;
    for (int pass = 1;; pass++) {
        // The connection is opened anew on each pass, since get_responses_and_close() ends the
        // previous one. All options therefore have to be sent again too.
        start_server();
        ign_setup();
        if (o.local)
            send_arg("-l");
        if (update_build_dirs)
            send_arg("-d");
        if (upd.pipeout)
            send_arg("-p");
        if (!upd.force_tag_match)
            send_arg("-f");
        if (upd.aflag)
            send_arg("-A");
        if (toss_local_changes)
            send_arg("-C");
        if (update_prune_dirs)
            send_arg("-P");
        client_prune_dirs = update_prune_dirs;
        option_with_arg("-r", upd.tag);
        if (upd.options != nullptr && upd.options[0] != '\0')
            send_arg(upd.options);
        if (upd.date != nullptr)
            client_senddate(upd.date);
        for (int i = 0; i < o.njoin; i++)
            option_with_arg("-j", o.join[i]);
        wrap_send(send_wrapper_text);
        // The first pass sends the user's arguments and may ask for patches with -u. Later passes
        // leave -u out, so the server has no request for patches and answers with whole files.
        if (pass == 1) {
            unsigned flags = update_build_dirs ? SEND_BUILD_DIRS : 0;
            if (toss_local_changes)
                flags |= SEND_NO_CONTENTS | BACKUP_MODIFIED_FILES;
            if (supported_request("update-patches"))
                send_arg("-u");
            send_files(argc, argv, o.local, upd.aflag, flags);
            send_file_names(argc, argv, SEND_EXPAND_WILD);
        } else {
            std::string msg = std::string(program_name) + " client: refetching unpatchable files\n";
            trk_output(msg.c_str(), msg.size());
            // The refetch names are used relative to the top-level directory, so the process has
            // to be back there before the files are removed and sent.
            if (toplevel_wd != nullptr && chdir(toplevel_wd) < 0)
                error(1, errno, "could not chdir to %s", toplevel_wd);
            std::vector<char *> names;
            for (std::string &f : refetch) {
                // The local copy that the patch did not fit is removed first, so that the file
                // counts as missing and comes back complete. A file already gone is fine.
                if (unlink_file(f.c_str()) < 0 && !existence_error(errno))
                    error(0, errno, "cannot remove %s", f.c_str());
                // These pointers refer into the strings of refetch, which must not be changed
                // until both send calls below are done; it is cleared only after the responses.
                names.push_back(f.data());
            }
            // The terminating null makes the array look like argv. The count n is taken from
            // refetch, so it does not include the null.
            names.push_back(nullptr);
            int n = static_cast<int>(refetch.size());
            send_files(n, names.data(), o.local, upd.aflag,
                       update_build_dirs ? SEND_BUILD_DIRS : 0);
            send_file_names(n, names.data(), 0);
        }
        // This pass's failures are the next pass's list.
        for (int i = 0; i < failed_patches_count; i++)
            free(failed_patches[i]);
        failed_patches_count = 0;
        send_to_server("update\n", 0);
        int status = get_responses_and_close();
        refetch.clear();
        for (int i = 0; i < failed_patches_count; i++) {
            refetch.emplace_back(failed_patches[i]);
            free(failed_patches[i]);
        }
        failed_patches_count = 0;
        // A failure in the first pass is not final when there are files to refetch. For example,
        // status 1 with two failed patches leads to a second pass, and if that returns 0 with no
        // new failures the result is 0. From the second pass on, any nonzero status is returned at
        // once.
        if (status != 0 && (refetch.empty() || pass > 1))
            return status;
        if (refetch.empty())
            return 0;
    }
}

int update(int argc, char **argv)
{
    if (argc == -1)
        usage(update_usage);
    // Both setups come before option parsing, so that -I and -W add to lists that are already
    // initialised.
    ign_setup();
    wrap_setup();
    update_options o;
    parse_options(argc, argv, &o);
    argc -= optind;
    argv += optind;

    // The client leaves here: tag checks, the top directory's administrative files and the local
    // walk below are for direct or server operation.
    if (client_active)
        return update_as_client(argc, argv, o);

    // Tags are checked before prepare_top_directory() so that a tag rejected here has not yet been
    // written to the sticky tag file.
    if (upd.tag != nullptr)
        tag_check_valid(upd.tag, argc, argv, o.local, upd.aflag, "");
    for (int i = 0; i < o.njoin; i++)
        tag_check_valid_join(o.join[i], argc, argv, o.local, upd.aflag, "");

    if (argc <= 0 && !upd.pipeout)
        prepare_top_directory();

    int which = SCAN_LOCAL | SCAN_REPOS;
    // A file can be dead on the trunk and still exist at a tag, date or join revision, so in these
    // cases the Attic is scanned as well.
    if (upd.tag || upd.date || o.njoin > 0)
        which |= SCAN_ATTIC;
    // Separate copies are passed because do_update() frees the strings in upd while it stores its
    // arguments there.
    char *options = xstrdup(upd.options), *tag = xstrdup(upd.tag), *date = xstrdup(upd.date);
    int err = do_update(argc, argv, options, tag, date, upd.force_tag_match, o.local,
                        update_build_dirs, upd.aflag, update_prune_dirs, upd.pipeout, which,
                        o.join[0], o.join[1], nullptr);
    free(options);
    free(tag);
    free(date);
    return err;
}

// ---- The engine shared with checkout ----

// Splits "tag:date" into the tag and its converted date.
static void set_join(char **revp, char **datep, const char *arg)
{
    free(*revp);
    free(*datep);
    *revp = *datep = nullptr;
    // A null argument leaves both outputs null, which clears a join left from an earlier call.
    if (arg == nullptr)
        return;
    // The split is at the first colon, so a time in the date keeps its own: "rel1:12:30" gives the
    // revision "rel1" and the date text "12:30".
    const char *colon = strchr(arg, ':');
    if (colon == nullptr) {
        *revp = xstrdup(arg);
        return;
    }
    *revp = xstrdup(std::string(arg, colon - arg).c_str());
    *datep = Make_Date(colon + 1);
}

// An edit made right after the command must get a time stamp other than
// the one recorded: wait until the file-system clock (which may lag the
// system clock by a tick) has passed the last second registered.
static void sleep_past_last_register()
{
    if (last_register_time == 0)
        return;
    for (;;) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        // The extra 20 ms is the allowance for the lagging file-system clock. With a last
        // registration in second 100 and the time at 100.7 s, the wait is 0.32 s and ends at
        // 101.02 s; at 101.005 s it is only 15 ms.
        if (now.tv_sec > last_register_time && now.tv_nsec >= 20000000)
            break;
        long ns = now.tv_sec > last_register_time ? 20000000 - now.tv_nsec
                                                  : 1000000000 - now.tv_nsec + 20000000;
        // The wait can exceed one second, for instance 1.02 s when the current second has just
        // begun, and nanosleep() rejects a nanosecond field of 1000000000 or more. Hence the
        // split.
        struct timespec wait = {ns / 1000000000, ns % 1000000000};
        // A signal may end the sleep early; the loop then reads the clock again and waits for the
        // rest.
        nanosleep(&wait, nullptr);
    }
    // Cleared so that a later call in the same process does not wait for a registration already
    // dealt with.
    last_register_time = 0;
}

int do_update(int argc, char **argv, const char *xoptions, const char *xtag,
              const char *xdate, int xforce, int local, int xbuild, int xaflag,
              int xprune, int xpipeout, int which, const char *xjoin_rev1,
              const char *xjoin_rev2, const char *preload_update_dir)
{
    // The callbacks take their settings from upd and the static variables, so all of this has to
    // be stored before start_recursion(). The -C and -u flags are not parameters: they keep what
    // parse_options() gave them.
    set_string(&upd.options, xoptions);
    set_string(&upd.tag, xtag);
    set_string(&upd.date, xdate);
    upd.force_tag_match = xforce;
    upd.aflag = xaflag;
    upd.pipeout = xpipeout;
    update_build_dirs = xbuild;
    update_prune_dirs = xprune;
    set_join(&upd.join_rev1, &upd.date_rev1, xjoin_rev1);
    set_join(&upd.join_rev2, &upd.date_rev2, xjoin_rev2);

    // With permission preservation a walk to record hard links would come
    // first; hard-link bookkeeping is not part of this version.
    checkout_ahead_install();
    int err = start_recursion(update_fileproc, update_filesdone_proc, update_dirent_proc,
                              update_dirleave_proc, nullptr, argc, argv, local, which,
                              upd.aflag, 1, preload_update_dir, 1);
    // The wait comes after the whole walk, so it is paid once for the last registered file and not
    // once per file. It happens whether or not the walk reported errors.
    sleep_past_last_register();
    return err;
}

// ---- Per file ----

static int act_on_modified(struct file_info *finfo, Vers_TS *vers)
{
    // The result is 0 when the file is in order and 1 while a conflict remains. With -C the edited
    // file is saved under a backup name first, because checkout_file() then replaces it.
    if (toss_local_changes) {
        char *bak = backup_file(finfo->file, vers->vn_user);
        if (!really_quiet && !server_active) {
            std::string line = std::string("(Locally modified ") + finfo->file + " moved to "
                               + bak + ")\n";
            trk_output(line.data(), line.size());
        }
        free(bak);
        return checkout_file(finfo, vers, 0, 0, 1);
    }
    if (vers->ts_conflict == nullptr) {
        write_letter(finfo, 'M');
        return 0;
    }
    // On the server a mark beginning with '=' stands for a file unchanged since the conflict.
    // Elsewhere the recorded time stamp is compared with the file's present one, and a missing
    // present stamp counts as changed.
    bool changed = server_active
                       ? vers->ts_conflict[0] != '='
                       : vers->ts_user == nullptr || strcmp(vers->ts_conflict, vers->ts_user) != 0;
    // Both tests must pass. A file saved again with its markers still inside remains a conflict,
    // and so does one not touched since the merge.
    if (changed && !file_has_markers(finfo)) {
        // The conflict was resolved: forget the mark.
        Register(finfo->entries, finfo->file, vers->vn_rcs, vers->ts_rcs, vers->options,
                 vers->tag, vers->date, nullptr);
        write_letter(finfo, 'M');
        return 0;
    }
    write_letter(finfo, 'C');
    return 1;
}

static int act_pipeout(struct file_info *finfo, Vers_TS *vers, Ctype status)
{
    switch (status) {
    case T_UNKNOWN:
    case T_ADDED:
    case T_REMOVE_ENTRY:
        return 0;
    case T_CONFLICT:
        return 1;
    // Up-to-date and locally modified files come here as well: with -p the repository's text is
    // wanted whatever the state of the working file.
    default:
        return checkout_file(finfo, vers, 0, 0, 0);
    }
}

static int act(struct file_info *finfo, Vers_TS *vers, Ctype status)
{
    switch (status) {
    case T_CONFLICT:
        write_letter(finfo, 'C');
        return 1;
    case T_NEEDS_MERGE:
        // -C promises a clean copy of every locally modified file.
        if (toss_local_changes)
            return act_on_modified(finfo, vers);
        return merge_file(finfo, vers);
    case T_MODIFIED:
        return act_on_modified(finfo, vers);
    case T_PATCH:
        if (patches && server_active) {
            int docheckout = 0;
            struct stat sb;
            unsigned char checksum[16];
            int rc = patch_file(finfo, vers, &docheckout, &sb, checksum);
            // patch_file() sets docheckout when a patch will not do; control then falls through to
            // an ordinary checkout of the whole file. Otherwise its result is final and the client
            // is told which kind of patch it gets.
            if (!docheckout) {
                if (rc == 0 && server_hooks)
                    server_hooks->updated(finfo, vers,
                                          server_hooks->use_rcs_diff() ? SERVER_RCS_DIFF
                                                                       : SERVER_PATCHED,
                                          static_cast<int>(sb.st_mode), checksum, nullptr);
                return rc;
            }
        }
        return checkout_file(finfo, vers, 0, 0, 1);
    case T_CHECKOUT:
        return checkout_file(finfo, vers, 0, 0, 1);
    case T_ADDED:
        write_letter(finfo, 'A');
        return 0;
    case T_REMOVED:
        write_letter(finfo, 'R');
        return 0;
    case T_UPTODATE:
    case T_UNKNOWN:
        return 0;
    case T_REMOVE_ENTRY: {
        int rc = scratch_file(finfo);
        if (rc == 0 && server_active && server_hooks) {
            // Without a working file there is only an entry to drop on the client, and this call
            // has to come before updated().
            if (vers->ts_user == nullptr)
                server_hooks->scratch_entry_only();
            server_hooks->updated(finfo, vers, SERVER_UPDATED, -1, nullptr, nullptr);
        }
        return rc;
    }
    default:
        error(0, 0, "unknown file status %d for file %s", static_cast<int>(status),
              finfo->file);
        return 0;
    }
}

int update_fileproc(void *callerdat, struct file_info *finfo)
{
    (void)callerdat;
    // Read on the first file, not on entering: files named as arguments
    // reach their directory without the directory-entry callback.
    if (!dir_wrappers_read) {
        wrap_add_file(".trkwrappers", 1);
        dir_wrappers_read = true;
    }
    Vers_TS *vers = nullptr;
    Ctype status = Classify_File(finfo, upd.tag, upd.date, upd.options, upd.force_tag_match,
                                 upd.aflag, &vers, upd.pipeout);
    // One file on which the tag names a plain revision settles the question for the directory, so
    // the lookup stops once nonbranch is set. Files without an RCS file or without the tag decide
    // nothing.
    if (rewrite_tag && !nonbranch && upd.tag != nullptr && vers->srcfile != nullptr) {
        char *rev = RCS_getversion(vers->srcfile, upd.tag, nullptr, 1, nullptr);
        if (rev != nullptr && !RCS_nodeisbranch(vers->srcfile, upd.tag))
            nonbranch = 1;
        free(rev);
    }
    int retval = upd.pipeout ? act_pipeout(finfo, vers, status) : act(finfo, vers, status);
    // A join is tried only when the update itself succeeded, so a file left in conflict does not
    // get further changes merged into it.
    if (retval == 0 && joining())
        join_file(finfo, vers);
    // An unknown file that exists stays out, so that it is listed with "?".
    if (ignlist != nullptr && (status != T_UNKNOWN || vers->ts_user == nullptr))
        addlist(&ignlist, finfo->file);
    // Freed last, because the join and the ignore-list test above still read from vers.
    freevers_ts(&vers);
    return retval;
}

void update_ignproc(const char *file, const char *dir)
{
    std::string fullname = dir[0] == '\0' ? std::string(file) : std::string(dir) + "/" + file;
    struct file_info finfo;
    // Only the names are filled in; the rest is zero because write_letter() needs nothing else.
    // fullname points into the local string and is valid just for this call. With dir "lib" and
    // file "a.c" it is "lib/a.c", and with an empty dir it is "a.c".
    memset(&finfo, 0, sizeof finfo);
    finfo.file = file;
    finfo.update_dir = dir;
    finfo.fullname = fullname.c_str();
    write_letter(&finfo, '?');
}

// ---- Per directory ----

int update_filesdone_proc(void *callerdat, int err, const char *repository,
                          const char *update_dir, List *entries)
{
    (void)callerdat;
    // Runs once the directory's files are done, which is the earliest point at which nonbranch is
    // final.
    if (rewrite_tag) {
        WriteTag(nullptr, upd.tag, upd.date, nonbranch, update_dir, repository);
        rewrite_tag = 0;
    }
    if (ignlist != nullptr) {
        ignore_files(ignlist, entries, update_dir, update_ignproc);
        dellist(&ignlist);
    }
    // The directory's rules end with it: the next directory, even its own
    // subdirectory, must not inherit them.
    if (dir_wrappers_read) {
        wrap_clean_temp();
        dir_wrappers_read = false;
    }
    // An exported tree carries no administrative directory. It can be removed only now, because
    // the tag rewrite and the search for unknown files above come first.
    if (command_name != nullptr && strcmp(command_name, "export") == 0) {
        if (unlink_file_dir(TRKADM) < 0 && !existence_error(errno))
            error(0, errno, "cannot remove %s directory", TRKADM);
    } else if (!server_active && !upd.pipeout && !isfile(TRKADM_ROOT)) {
        Create_Root(nullptr, TRKroot_original);
    }
    return err;
}

// A directory only in the repository, under -d: create it with the
// administrative files, taking the parent's sticky tag when none is given.
static Dtype build_new_directory(const char *dir, const char *repository,
                                 const char *update_dir, List *entries)
{
    if (noexec) {
        error(0, 0, "New directory `%s' -- ignored", update_dir);
        return R_SKIP_ALL;
    }
    // ParseTag() reads the current directory, which is still the parent. The inherited tag stays
    // in upd for everything below the new directory; new subdirectories find it set and skip this,
    // so tag_update_dir keeps naming the topmost one.
    if (upd.tag == nullptr && upd.date == nullptr && !upd.aflag) {
        ParseTag(&upd.tag, &upd.date, nullptr);
        if (upd.tag != nullptr || upd.date != nullptr)
            set_string(&tag_update_dir, update_dir);
    }
    make_directory(dir);
    Create_Admin(dir, update_dir, repository, upd.tag, upd.date, 0, 0);
    rewrite_tag = 1;
    nonbranch = 0;
    Subdir_Register(entries, nullptr, dir);
    return R_PROCESS;
}

Dtype update_dirent_proc(void *callerdat, const char *dir, const char *repository,
                         const char *update_dir, List *entries)
{
    (void)callerdat;
    if (ignore_directory(update_dir)) {
        if (!quiet)
            error(0, 0, "Ignoring %s", update_dir);
        return R_SKIP_ALL;
    }
    if (!isdir(dir)) {
        // Outside the server, the repository directory must really exist before a working
        // directory is made for it.
        if (!update_build_dirs || !(server_active || isdir(repository)))
            return R_SKIP_ALL;
        if (build_new_directory(dir, repository, update_dir, entries) == R_SKIP_ALL)
            return R_SKIP_ALL;
    } else if (upd.pipeout) {
        if (!quiet)
            error(0, 0, "Updating %s", update_dir);
        return R_PROCESS;
    } else if (!isdir((std::string(dir) + "/" + TRKADM).c_str())) {
        return R_SKIP_ALL;
    }

    if (!upd.pipeout) {
        if (update_build_dirs) {
            std::string stat_file = std::string(dir) + "/" + TRKADM_ENTSTAT;
            if (unlink_file(stat_file.c_str()) < 0 && !existence_error(errno))
                error(1, errno, "cannot remove file %s", stat_file.c_str());
            if (server_active && server_hooks)
                server_hooks->clear_entstat(update_dir, repository);
        }
        // A tag just inherited in build_new_directory() also satisfies this test. As in
        // prepare_top_directory(), 0 is provisional.
        if (upd.aflag || upd.tag || upd.date) {
            WriteTag(dir, upd.tag, upd.date, 0, update_dir, repository);
            rewrite_tag = 1;
            nonbranch = 0;
        }
        // A list may be left over if the files-done callback did not consume it; freeing it keeps
        // names from another directory out of this one.
        if (ignlist != nullptr)
            dellist(&ignlist);
        ignlist = getlist();
    }
    if (!quiet)
        error(0, 0, "Updating %s", update_dir);
    return R_PROCESS;
}

// On the server the file is in the client's mirror: it is run only when
// the modules file names the program, so a client cannot choose one.
static bool update_prog_allowed(const char *prog)
{
    return !server_active || !server_hooks
           || server_hooks->prog_allowed(SERVER_PROG_UPDATE, prog);
}

// Runs TRK/Update.prog of the current directory, if there is one.
static void run_update_prog(const char *update_dir)
{
    if (!isfile(TRKADM_UPROG))
        return;
    FILE *fp = fopen(TRKADM_UPROG, "r");
    if (fp == nullptr) {
        error(0, errno, "cannot read %s", TRKADM_UPROG);
        return;
    }
    char *line = nullptr;
    size_t size = 0;
    // Only the first line is used, and after its newline is stripped it is taken whole as the
    // program name, not split into words.
    bool got = getline(&line, &size, fp) >= 0;
    if (got)
        strip_trailing_newlines(line);
    if (!got) {
        if (ferror(fp))
            error(0, errno, "cannot read %s", TRKADM_UPROG);
        else
            error(0, 0, "unexpected end of file on %s", TRKADM_UPROG);
    } else if (!update_prog_allowed(line)) {
        error(0, 0, "%s names no module's update program; not run", TRKADM_UPROG);
    } else {
        char *repository = Name_Repository(nullptr, update_dir);
        std::string msg = std::string(program_name) + " " + command_name + ": Executing '"
                          + line + " " + repository + "'\n";
        trk_output(msg.data(), msg.size());
        trk_flushout();
        // No shell: the repository path is one argument whatever it holds.
        run_setup(line);
        run_arg(repository);
        run_exec(RUN_TTY, RUN_TTY, RUN_TTY, 0);
        free(repository);
    }
    // Reached on each path, because getline() may have allocated a buffer even when it failed.
    free(line);
    if (fclose(fp) < 0)
        error(0, errno, "cannot close %s", TRKADM_UPROG);
}

int update_dirleave_proc(void *callerdat, const char *dir, int err, const char *update_dir,
                         List *entries)
{
    (void)callerdat;
    // The inherited tag is dropped on leaving the directory that took it, so that its siblings do
    // not get it. Leaving a subdirectory does not match and changes nothing.
    if (tag_update_dir != nullptr && strcmp(update_dir, tag_update_dir) == 0) {
        free(upd.tag);
        free(upd.date);
        free(tag_update_dir);
        upd.tag = upd.date = tag_update_dir = nullptr;
    }
    // This has to precede the chdir below, because the program file is looked up relative to the
    // directory being left.
    if (err == 0 && !upd.pipeout && !noexec)
        run_update_prog(update_dir);

    // Only a plain child name can be pruned this way: for "." or a path with slashes, one step up
    // would not give a directory from which dir could be resolved.
    if (strchr(dir, '/') == nullptr && strcmp(dir, ".") != 0) {
        // The walk restores the directory afterwards; pruning looks from the parent.
        if (chdir("..") < 0)
            error(1, errno, "could not chdir to %s", "..");
        if (update_prune_dirs && isemptydir(dir, 0)) {
            if (unlink_file_dir(dir) < 0 && !existence_error(errno))
                error(0, errno, "cannot remove %s directory", dir);
            Subdir_Deregister(entries, nullptr, dir);
        }
    }
    return err;
}

int isremoved(Node *node, void *closure)
{
    (void)closure;
    Entnode *ent = static_cast<Entnode *>(node->data);
    // A version with a leading '-', such as "-1.4", marks a file scheduled for removal whose
    // removal is not committed yet.
    return ent != nullptr && ent->type == ENT_FILE && ent->version != nullptr
           && ent->version[0] == '-';
}

// 1 when dir/TRK lists no file scheduled for removal.
static int admin_without_removals(const char *dir)
{
    // Entries_Open() works on the current directory, so the process moves there and back. Failure
    // to save or restore the directory is fatal, because later relative paths would point to the
    // wrong place.
    struct saved_cwd cwd;
    if (save_cwd(&cwd) != 0)
        error_exit();
    if (chdir(dir) < 0)
        error(1, errno, "cannot change directory to %s", dir);
    List *l = Entries_Open(0, nullptr);
    int removed = walklist(l, isremoved, nullptr);
    Entries_Close(l);
    if (restore_cwd(&cwd, nullptr) != 0)
        error_exit();
    free(cwd.name);
    return removed == 0;
}

int isemptydir(const char *dir, int might_not_exist)
{
    // Failure to open counts as not empty, here as for read errors below, so pruning never removes
    // a directory that could not be examined. might_not_exist only suppresses the message.
    DIR *d = opendir(dir);
    if (d == nullptr) {
        if (!(might_not_exist && existence_error(errno)))
            error(0, errno, "cannot open directory %s for empty check", dir);
        return 0;
    }
    int result = 1;
    // readdir() returns null both at the end and on an error, and only errno tells them apart. It
    // is cleared before each call because the check of the administrative directory may leave a
    // value behind.
    errno = 0;
    for (struct dirent *dp; (dp = readdir(d)) != nullptr; errno = 0) {
        if (strcmp(dp->d_name, ".") == 0 || strcmp(dp->d_name, "..") == 0)
            continue;
        // A directory holding just TRK is empty unless its entries include a scheduled removal,
        // which pruning would lose. Any other name, such as "a.c", ends the search at once without
        // opening the entries.
        if (fncmp(dp->d_name, TRKADM) != 0
            || !admin_without_removals(dir)) {
            result = 0;
            break;
        }
    }
    if (result == 1 && errno != 0) {
        error(0, errno, "cannot read directory %s", dir);
        result = 0;
    }
    closedir(d);
    return result;
}
