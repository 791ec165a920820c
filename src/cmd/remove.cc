// remove: schedule files for removal. The repository changes at commit.
#include <getopt.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client.h"
#include "commands.h"
#include "server_hooks.h"
#include "entries.h"
#include "ignore.h"
#include "trk.h"
#include "vers_ts.h"

// Marks working files as removed by rewriting their entries. trkremove parses the options, then
// either hands over to remove_as_client or walks the directories with remove_fileproc, which
// decides file by file from what Version_TS reports. The -f flag and the two tallies are
// file-level variables because both walks pass a null callerdat. In either half a forced deletion
// has to come before the file's state is read or sent, since a file that still exists is refused.
static const char *const remove_usage[] = {
    "Usage: %s %s [-flR] [files...]\n",
    "\t-f\tDelete the file before removing it.\n",
    "\t-l\tProcess this directory only (not recursive).\n",
    "\t-R\tProcess directories recursively.\n",
    "(Specify the --help global option for a list of other help options)\n",
    nullptr,
};

static int force;                       // -f
// An added file whose entry is simply dropped is not counted, because no commit is needed to
// finish that removal.
static int removed_files;               // scheduled
static int existing_files;              // refused: still in the working directory

// False for a null entries list, an unknown name, or an entry of a type other than ENT_FILE. Both
// deletion paths rely on this test to decide what -f may delete.
static bool has_file_entry(struct file_info *finfo)
{
    Node *p = finfo->entries ? findnode_fn(finfo->entries, finfo->file) : nullptr;
    return p != nullptr && static_cast<Entnode *>(p->data)->type == ENT_FILE;
}

// The client's -f: the working files go before the server is asked. As in
// the local walk, a file the entries do not know is left alone (the server
// then reports it).
static int remove_force_fileproc(void *callerdat, struct file_info *finfo)
{
    (void)callerdat;
    // The entry test stands first so that unlink_file is not reached for an unknown file. ENOENT
    // and ENOTDIR mean the file is already absent, which is the state wanted; another failure is
    // reported and the walk goes on.
    if (has_file_entry(finfo) && unlink_file(finfo->file) < 0
        && errno != ENOENT && errno != ENOTDIR)
        error(0, errno, "unable to remove %s", finfo->fullname);
    return 0;
}

// The client half: with -f deletes the working files first, then sends the
// files' state and the request "remove".
static int remove_as_client(int argc, char **argv, int local)
{
    int xargc;
    char **xargv;
    expand_wild(argc, argv, &xargc, &xargv);
    // The flag is used up here and not sent: send_files then finds the files already gone. With
    // noexec nothing is deleted.
    if (force && !noexec)
        start_recursion(remove_force_fileproc, nullptr, nullptr, nullptr, nullptr, xargc, xargv,
                        local, SCAN_LOCAL, 0, 0, nullptr, 0);
    start_server();
    ign_setup();
    if (local)
        send_arg("-l");
    // Ends the options, so that a file name beginning with a minus sign is not read as one.
    send_arg("--");
    send_files(xargc, xargv, local, 0, 0);
    send_file_names(xargc, xargv, 0);
    free_names(&xargc, xargv);
    send_to_server("remove\n", 0);
    return get_responses_and_close();
}

// The first case that fits wins, so their order matters. Each path returns 0: a refused file shows
// in the messages and in existing_files, but not in the result of the walk.
static int remove_fileproc(void *callerdat, struct file_info *finfo)
{
    (void)callerdat;
    if (force && !noexec) {
        // Only a file the entries know is deleted: anything else is the
        // user's own and stays.
        if (!has_file_entry(finfo)) {
            if (!quiet)
                error(0, 0, "nothing known about `%s'", finfo->fullname);
            return 0;
        }
        if (unlink_file(finfo->file) < 0 && errno != ENOENT && errno != ENOTDIR)
            error(0, errno, "unable to remove %s", finfo->fullname);
    }
    // Read after the deletion, so that ts_user tells whether the file is still there. If the
    // unlink failed, or noexec skipped it, the file falls into the first case below and its entry
    // stays as it was.
    Vers_TS *vers = Version_TS(finfo, nullptr, nullptr, nullptr, 0, 0);
    if (vers->ts_user != nullptr) {
        existing_files++;
        if (!quiet)
            error(0, 0, "file `%s' still in working directory", finfo->fullname);
    } else if (vers->vn_user == nullptr) {
        if (!quiet)
            error(0, 0, "nothing known about `%s'", finfo->fullname);
    } else if (strcmp(vers->vn_user, "0") == 0) {
        // Version "0" stands for a file added but not yet committed. There is no revision to
        // remove, so dropping the entry undoes the add.
        Scratch_Entry(finfo->entries, finfo->file);
        std::string desc = std::string(TRKADM) + "/" + finfo->file + ",t";
        if (unlink_file(desc.c_str()) < 0 && errno != ENOENT)
            error(0, errno, "cannot remove %s", desc.c_str());
        if (!quiet)
            error(0, 0, "removed `%s'", finfo->fullname);
        if (server_active && server_hooks)
            server_hooks->checked_in(finfo->file, finfo->update_dir, finfo->repository);
    } else if (vers->vn_user[0] == '-') {
        // The minus sign is already there; registering again would put a second one in front.
        if (!quiet)
            error(0, 0, "file `%s' already scheduled for removal", finfo->fullname);
    } else if (vers->tag != nullptr && isdigit((unsigned char)*vers->tag)) {
        error(0, 0, "cannot remove file `%s' which has a numeric sticky tag of `%s'",
              finfo->fullname, vers->tag);
    } else {
        // Working revision 1.4 is registered as -1.4, the form that entry_version in tag.cc
        // returns and the tag pass skips. The other fields are passed on unchanged.
        std::string rev = std::string("-") + vers->vn_user;
        Register(finfo->entries, finfo->file, rev.c_str(), vers->ts_rcs, vers->options,
                 vers->tag, vers->date, vers->ts_conflict);
        if (!quiet)
            error(0, 0, "scheduling `%s' for removal", finfo->fullname);
        removed_files++;
        if (server_active && server_hooks)
            server_hooks->checked_in(finfo->file, finfo->update_dir, finfo->repository);
    }
    freevers_ts(&vers);
    return 0;
}

static Dtype remove_dirproc(void *callerdat, const char *dir, const char *repos,
                     const char *update_dir, List *entries)
{
    (void)callerdat;
    (void)dir;
    (void)repos;
    (void)entries;
    if (!quiet)
        error(0, 0, "Removing %s", update_dir);
    return R_PROCESS;
}

int trkremove(int argc, char **argv)
{
    if (argc == -1)
        usage(remove_usage);
    int local = 0;
    // Zero makes getopt start afresh on this argument vector, and the leading + in the option
    // string stops it at the first file name.
    optind = 0;
    for (int c; (c = getopt(argc, argv, "+flR")) != -1;) {
        switch (c) {
        case 'f': force = 1; break;
        case 'l': local = 1; break;
        case 'R': local = 0; break;
        default: usage(remove_usage);
        }
    }
    argc -= optind;
    argv += optind;
    wrap_setup();
    if (client_active)
        return remove_as_client(argc, argv, local);

    int err = start_recursion(remove_fileproc, nullptr, remove_dirproc, nullptr, nullptr, argc,
                              argv, local, SCAN_LOCAL, 0, 1, nullptr, 1);
    // Counts only what this process scheduled; the client half has returned before this point.
    if (removed_files > 0 && !really_quiet)
        error(0, 0, "use '%s commit' to remove %s permanently", program_name,
              removed_files == 1 ? "this file" : "these files");
    if (existing_files > 0)
        error(0, 0, existing_files == 1 ? "%d file exists; remove it first"
                                        : "%d files exist; remove them first",
              existing_files);
    return err;
}
