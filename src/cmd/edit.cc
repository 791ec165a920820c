// edit, unedit and editors: announcing that one edits a file, taking the
// announcement back (with the base copy restored), and listing the editors.
// The announcements are written to TRK/Notify first and then delivered to
// the repository, so that a delivery that fails can be repeated later.
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "client.h"
#include "commands.h"
#include "entries.h"
#include "ignore.h"
#include "fileattr.h"
#include "lock.h"
#include "recurse.h"
#include "trk.h"
#include "watch.h"
#include "yesno.h"

static const char *const edit_usage[] = {
    "Usage: %s %s [-lR] [-a <action>]... [<file>]...\n",
    "-l\tLocal directory only, not recursive.\n",
    "-R\tProcess directories recursively (default).\n",
    "-a\tSpecify action to register for temporary watch, one of:\n",
    "  \t`edit', `unedit', `commit', `all', or `none' (defaults to `all').\n",
    "(Specify the --help global option for a list of other help options)\n",
    nullptr,
};

static const char *const unedit_usage[] = {
    "Usage: %s %s [-lR] [<file>]...\n",
    "-l\tLocal directory only, not recursive.\n",
    "-R\tProcess directories recursively (default).\n",
    "(Specify the --help global option for a list of other help options)\n",
    nullptr,
};

static const char *const editors_usage[] = {
    "Usage: %s %s [-lR] [<file>]...\n",
    "-l\tProcess this directory only (not recursive).\n",
    "-R\tProcess directories recursively (default).\n",
    "(Specify the --help global option for a list of other help options)\n",
    nullptr,
};

// `name` in the messages of a file in the current directory of the walk.
static std::string in_dir(const struct file_info *finfo, const char *name)
{
    if (!finfo->update_dir || !*finfo->update_dir)
        return name;
    return std::string(finfo->update_dir) + "/" + name;
}

// Appends one pending notification to TRK/Notify: the type letter and the
// file, then the time, the host, the working directory and the temporary
// watches wanted, separated by tabs. Failures are reported.
static void add_notification(const struct file_info *finfo, char type, const char *watches)
{
    time_t now = time(nullptr);
    struct tm tm;
    char stamp[32];
    gmtime_r(&now, &tm);
    asctime_r(&tm, stamp);
    stamp[24] = '\0';                   // the 24 characters without the newline
    std::string line = std::string(1, type) + finfo->file + "\t" + stamp + " GMT\t" + hostname
                       + "\t" + (CurDir ? CurDir : "") + "\t" + watches + "\n";
    FILE *fp = fopen(TRKADM_NOTIFY, "a");
    if (!fp) {
        error(0, errno, "cannot open %s", in_dir(finfo, TRKADM_NOTIFY).c_str());
        return;
    }
    if (fwrite(line.data(), 1, line.size(), fp) != line.size())
        error(0, errno, "cannot write %s", in_dir(finfo, TRKADM_NOTIFY).c_str());
    if (fclose(fp) == EOF)
        error(0, errno, "cannot close %s", in_dir(finfo, TRKADM_NOTIFY).c_str());
}

// ---- delivering the notifications ----

// Delivers one directory's TRK/Notify to the repository and removes it.
static int notify_filesdoneproc(void *, int err, const char *repository,
                                const char *update_dir, List *)
{
    std::string where = update_dir && strcmp(update_dir, ".") != 0
                            ? std::string(update_dir) + "/" TRKADM_NOTIFY
                            : std::string(TRKADM_NOTIFY);
    FILE *fp = fopen(TRKADM_NOTIFY, "r");
    if (!fp) {
        if (errno != ENOENT)
            error(0, errno, "cannot open %s", where.c_str());
        return err;
    }
    char *line = nullptr;
    size_t size = 0;
    ssize_t n;
    while ((n = getline(&line, &size, fp)) > 0) {
        if (line[n - 1] != '\n')
            continue;                   // not written whole
        line[n - 1] = '\0';
        // type file TAB time TAB host TAB directory TAB watches
        char *fields[5];
        int count = 0;
        fields[count++] = line + 1;
        for (char *p = line + 1; count < 5 && (p = strchr(p, '\t')) != nullptr;) {
            *p++ = '\0';
            fields[count++] = p;
        }
        if (line[0] == '\0' || count < 5)
            continue;
        std::string val = std::string(fields[1]) + "+" + fields[2] + "+" + fields[3];
        if (repository)
            notify_do(line[0], fields[0], getcaller(), val.c_str(), fields[4], repository);
    }
    if (ferror(fp))
        error(0, errno, "cannot read %s", where.c_str());
    free(line);
    if (fclose(fp) == EOF)
        error(0, errno, "cannot close %s", where.c_str());
    if (unlink(TRKADM_NOTIFY) < 0 && errno != ENOENT)
        error(0, errno, "cannot remove %s", where.c_str());
    return err;
}

static int dummy_fileproc(void *, struct file_info *)
{
    return 0;
}

// The client's half: connect, send each directory's notifications, "noop".
// The walk itself sends nothing: the recursion's notification check does,
// before each directory's files. If the server cannot be reached, the
// notifications stay in TRK/Notify for the next command. release has its
// connection open already and closes it itself.
static int send_notifications_as_client(int argc, char **argv, int local)
{
    bool releasing = strcmp(command_name, "release") == 0;
    if (!releasing) {
        start_server();
        ign_setup();
    }
    int err = start_recursion(dummy_fileproc, nullptr, nullptr, nullptr, nullptr, argc, argv,
                              local, SCAN_LOCAL, 0, 0, nullptr, 0);
    send_to_server("noop\n", 0);
    if (releasing)
        return err + get_server_responses();
    return err + get_responses_and_close();
}

// Delivers the pending notifications of the directories the arguments
// cover, under write locks on their repository directories.
static int send_notifications(int argc, char **argv, int local)
{
    if (client_active)
        return send_notifications_as_client(argc, argv, local);
    if (noexec)
        return 0;                       // nothing was recorded, nothing goes out
    lock_tree_for_write(argc, argv, local, 0);
    int err = start_recursion(nullptr, notify_filesdoneproc, nullptr, nullptr, nullptr, argc,
                              argv, local, SCAN_LOCAL, 0, 0, nullptr, 0);
    Lock_Cleanup();
    return err;
}

// ---- edit ----

static int edit_fileproc(void *callerdat, struct file_info *finfo)
{
    const char *watches = (const char *)callerdat;
    if (noexec)
        return 0;
    if (!isfile(finfo->file)) {
        error(0, 0, "no such file %s; ignored", finfo->fullname);
        return 0;
    }
    add_notification(finfo, 'E', watches);

    xchmod(finfo->file, 1);
    mkdir_if_needed(TRKADM_BASE);
    std::string base = std::string(TRKADM_BASE) + "/" + finfo->file;
    copy_file(finfo->file, base.c_str());
    Node *node = finfo->entries ? findnode_fn(finfo->entries, finfo->file) : nullptr;
    if (node) {
        const Entnode *ent = (const Entnode *)node->data;
        base_register(finfo, ent->version);
    }
    return 0;
}

int edit(int argc, char **argv)
{
    if (argc == -1)
        usage(edit_usage);
    int local = 0;
    bool named = false, e = false, u = false, c = false;
    optind = 0;
    for (int ch; (ch = getopt(argc, argv, "+lRa:")) != -1;) {
        switch (ch) {
        case 'l': local = 1; break;
        case 'R': local = 0; break;
        case 'a':
            named = true;
            if (strcmp(optarg, "edit") == 0)
                e = true;
            else if (strcmp(optarg, "unedit") == 0)
                u = true;
            else if (strcmp(optarg, "commit") == 0)
                c = true;
            else if (strcmp(optarg, "all") == 0)
                e = u = c = true;
            else if (strcmp(optarg, "none") != 0)
                usage(edit_usage);
            break;
        default: usage(edit_usage);
        }
    }
    argc -= optind;
    argv += optind;
    if (!named)
        e = u = c = true;
    char watches[4];
    char *w = watches;
    if (e)
        *w++ = 'E';
    if (u)
        *w++ = 'U';
    if (c)
        *w++ = 'C';
    *w = '\0';

    // The working files change first, in any mode; then the news goes out.
    int err = start_recursion(edit_fileproc, nullptr, nullptr, nullptr, watches, argc, argv,
                              local, SCAN_LOCAL, 0, 0, nullptr, 0);
    err += send_notifications(argc, argv, local);
    return err;
}

// ---- unedit ----

static int unedit_fileproc(void *, struct file_info *finfo)
{
    if (noexec)
        return 0;
    std::string base = std::string(TRKADM_BASE) + "/" + finfo->file;
    if (!isfile(base.c_str()))
        return 0;                       // not being edited
    // A working file that is gone holds no change to lose.
    if (isfile(finfo->file) && xcmp(finfo->file, base.c_str()) != 0) {
        std::string question = std::string(finfo->fullname)
                               + " has been modified; revert changes? ";
        trk_output(question.data(), question.size());
        if (!yesno())
            return 0;
    }
    rename_file(base.c_str(), finfo->file);
    add_notification(finfo, 'U', "");

    Node *node = finfo->entries ? findnode_fn(finfo->entries, finfo->file) : nullptr;
    if (node) {
        char *baserev = base_get(finfo);
        if (!baserev) {
            // The restored copy may hold changes made before the edit: it
            // stays, and update brings the entry in line.
            error(0, 0, "%s not mentioned in %s", finfo->fullname, TRKADM_BASEREV);
            error(0, 0, "run update to complete the unedit");
            return 0;
        }
        const Entnode *ent = (const Entnode *)node->data;
        // Register replaces the node's entry: copy what it keeps first.
        std::string ts = ent->timestamp, options = ent->options;
        std::string tag = ent->tag ? ent->tag : "", date = ent->date ? ent->date : "";
        std::string conflict = ent->conflict ? ent->conflict : "";
        bool has_tag = ent->tag, has_date = ent->date, has_conflict = ent->conflict;
        Register(finfo->entries, finfo->file, baserev, ts.c_str(), options.c_str(),
                 has_tag ? tag.c_str() : nullptr, has_date ? date.c_str() : nullptr,
                 has_conflict ? conflict.c_str() : nullptr);
        free(baserev);
    }
    base_deregister(finfo);
    xchmod(finfo->file, 0);
    return 0;
}

int unedit(int argc, char **argv)
{
    if (argc == -1)
        usage(unedit_usage);
    int local = 0;
    optind = 0;
    for (int c; (c = getopt(argc, argv, "+lR")) != -1;) {
        switch (c) {
        case 'l': local = 1; break;
        case 'R': local = 0; break;
        default: usage(unedit_usage);
        }
    }
    argc -= optind;
    argv += optind;
    int err = start_recursion(unedit_fileproc, nullptr, nullptr, nullptr, nullptr, argc, argv,
                              local, SCAN_LOCAL, 0, 0, nullptr, 0);
    err += send_notifications(argc, argv, local);
    return err;
}

// ---- editors ----

int editors(int argc, char **argv)
{
    return watch_list_command(argc, argv, "_editors", "editors\n", editors_usage);
}
