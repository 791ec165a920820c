// watch and watchers: marking files watched, asking to be told of others'
// edits, and listing who asks.
#include <getopt.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "client.h"
#include "commands.h"
#include "fileattr.h"
#include "ignore.h"
#include "lock.h"
#include "recurse.h"
#include "trk.h"
#include "watch.h"

static const char *const watch_usage[] = {
    "Usage: %s %s {on|off|add|remove} [-lR] [-a <action>]... [<path>]...\n",
    "on/off: turn on/off read-only checkouts of files\n",
    "add/remove: add or remove notification on actions\n",
    "-l (on/off/add/remove): Local directory only, not recursive\n",
    "-R (on/off/add/remove): Process directories recursively (default)\n",
    "-a (add/remove): Specify what actions, one of\n",
    "    edit,unedit,commit,all,none (defaults to all, multiple -a\n",
    "    options are permitted)\n",
    "(Specify the --help global option for a list of other help options)\n",
    nullptr,
};

static const char *const watchers_usage[] = {
    "Usage: %s %s [-lR] [<file>]...\n",
    "-l\tProcess this directory only (not recursive).\n",
    "-R\tProcess directories recursively (default).\n",
    "(Specify the --help global option for a list of other help options)\n",
    nullptr,
};

// What the walk does in each directory and to each file.
struct watch_walk {
    // ON and OFF set or clear the "_watched" attribute; MODIFY leaves that alone and edits the
    // watchers through args.
    enum { ON, OFF, MODIFY } what;
    // Read for MODIFY only.
    struct addremove_args args;
    bool defaults;                      // no file arguments: the defaults too
};

// Parses "-a action" into the permanent actions of *args; false for an
// unknown action.
static bool parse_action(const char *action, struct addremove_args *args, bool *named)
{
    *named = true;
    // Flags are only ever switched on, so repeated options add up: "-a edit -a commit" sets two
    // flags. "none" sets nothing and clears nothing, so "-a edit -a none" still leaves edit on.
    if (strcmp(action, "edit") == 0)
        args->edit = 1;
    else if (strcmp(action, "unedit") == 0)
        args->unedit = 1;
    else if (strcmp(action, "commit") == 0)
        args->commit = 1;
    else if (strcmp(action, "all") == 0)
        args->edit = args->unedit = args->commit = 1;
    else if (strcmp(action, "none") == 0)
        ;
    else
        return false;
    return true;
}

static int watch_fileproc(void *callerdat, struct file_info *finfo)
{
    const watch_walk *w = (const watch_walk *)callerdat;
    switch (w->what) {
    // watched() in update_patch.cc tests this attribute for presence, not for its value.
    case watch_walk::ON: fileattr_set(finfo->file, "_watched", ""); break;
    case watch_walk::OFF: fileattr_set(finfo->file, "_watched", nullptr); break;
    case watch_walk::MODIFY: watch_modify_watchers(finfo->file, &w->args); break;
    }
    return 0;
}

static int watch_filesdoneproc(void *callerdat, int err, const char *, const char *, List *)
{
    const watch_walk *w = (const watch_walk *)callerdat;
    // With any path argument the directory's own default stays as it was, and just the files the
    // walk reaches are changed.
    if (!w->defaults)
        return err;
    switch (w->what) {
    case watch_walk::ON: fileattr_set(nullptr, "_watched", ""); break;
    case watch_walk::OFF: fileattr_set(nullptr, "_watched", nullptr); break;
    case watch_walk::MODIFY: {
        // The change goes into a copy because the walk goes on using *w: with setting_default set
        // there, the files of later directories would be handled as defaults too.
        struct addremove_args args = w->args;
        args.setting_default = 1;
        watch_modify_watchers(nullptr, &args);
        break;
    }
    }
    return err;
}

// The client's half: the options, the files without contents, the
// request. `named`: -a was given (without it the server takes all).
static int watch_as_client(const char *sub, const watch_walk &w, bool named, int argc,
                           char **argv, int local)
{
    start_server();
    ign_setup();
    if (local)
        send_arg("-l");
    // on and off take no actions, so nothing is sent for them.
    if (w.what == watch_walk::MODIFY && named) {
        static const struct {
            const char *name;
            int addremove_args::*flag;
        } actions[] = {
            {"edit", &addremove_args::edit},
            {"unedit", &addremove_args::unedit},
            {"commit", &addremove_args::commit},
        };
        // "-a all" arrives here as three set flags and goes out as three -a options. "-a none"
        // leaves them all 0, and it must be sent by name, or the server would see no -a at all and
        // take every action.
        bool any = false;
        for (const auto &a : actions) {
            if (w.args.*a.flag) {
                option_with_arg("-a", a.name);
                any = true;
            }
        }
        if (!any)
            option_with_arg("-a", "none");
    }
    send_arg("--");
    send_files(argc, argv, local, 0, SEND_NO_CONTENTS);
    send_file_names(argc, argv, SEND_EXPAND_WILD);
    // The options, files and names go first; the request line that uses them closes the sequence.
    // For "add" it is "watch-add" and a newline.
    std::string request = std::string("watch-") + sub + "\n";
    send_to_server(request.c_str(), request.size());
    return get_responses_and_close();
}

int watch(int argc, char **argv)
{
    // argv[0] is the command word and argv[1] the subcommand, so a count below 2 leaves nothing to
    // choose by.
    if (argc == -1 || argc < 2)
        usage(watch_usage);
    const char *sub = argv[1];
    watch_walk w;
    // parse_action never clears a flag, so they have to start at 0.
    memset(&w.args, 0, sizeof w.args);
    bool modify;
    if (strcmp(sub, "on") == 0) {
        w.what = watch_walk::ON;
        modify = false;
    } else if (strcmp(sub, "off") == 0) {
        w.what = watch_walk::OFF;
        modify = false;
    } else if (strcmp(sub, "add") == 0 || strcmp(sub, "remove") == 0) {
        w.what = watch_walk::MODIFY;
        w.args.adding = strcmp(sub, "add") == 0;
        modify = true;
    } else {
        usage(watch_usage);
    }

    // The subcommand takes the place of the command word.
    argc--;
    argv++;
    int local = 0;
    bool named = false;
    // Zero makes GNU getopt start afresh, whatever was parsed before. It begins at argv[1], past
    // the subcommand now in argv[0].
    optind = 0;
    // The leading + stops parsing at the first argument that is no option. -a is accepted for add
    // and remove alone, so "watch on -a edit" ends in the usage text. Of -l and -R, the last one
    // given wins.
    for (int c; (c = getopt(argc, argv, modify ? "+lRa:" : "+lR")) != -1;) {
        switch (c) {
        case 'l': local = 1; break;
        case 'R': local = 0; break;
        case 'a':
            if (!parse_action(optarg, &w.args, &named))
                usage(watch_usage);
            break;
        default: usage(watch_usage);
        }
    }
    argc -= optind;
    argv += optind;
    // This tests named and not the flags, since "-a none" also leaves them all 0 but must stay
    // that way.
    if (modify && !named)
        w.args.edit = w.args.unedit = w.args.commit = 1;
    // Counted after the options are gone: "watch on -l" has no paths left and sets the default,
    // "watch on -l foo.c" does not.
    w.defaults = argc == 0;
    if (client_active)
        return watch_as_client(sub, w, named, argc, argv, local);

    // The write locks are taken before the walk and held until it ends, because both callbacks
    // change attributes. The client has returned by now and takes none.
    lock_tree_for_write(argc, argv, local, 0);
    int err = start_recursion(watch_fileproc, watch_filesdoneproc, nullptr, nullptr, &w, argc,
                              argv, local, SCAN_LOCAL, 0, 0, nullptr, 0);
    Lock_Cleanup();
    return err;
}

// ---- watchers and editors ----

static int list_fileproc(void *callerdat, struct file_info *finfo)
{
    // callerdat is the attribute's name here, not a watch_walk. The string returned belongs to
    // this function; a file without the attribute gives null and prints nothing.
    char *list = fileattr_get0(finfo->file, (const char *)callerdat);
    if (list)
        watch_print_list(finfo->fullname, list);
    free(list);
    return 0;
}

// The client's half.
static int list_as_client(const char *request, int argc, char **argv, int local)
{
    start_server();
    ign_setup();
    if (local)
        send_arg("-l");
    send_arg("--");
    send_files(argc, argv, local, 0, SEND_NO_CONTENTS);
    send_file_names(argc, argv, SEND_EXPAND_WILD);
    send_to_server(request, 0);
    return get_responses_and_close();
}

int watch_list_command(int argc, char **argv, const char *attr, const char *request,
                       const char *const *usage_text)
{
    // Unlike watch, an empty argument list is valid here.
    if (argc == -1)
        usage(usage_text);
    int local = 0;
    optind = 0;
    for (int c; (c = getopt(argc, argv, "+lR")) != -1;) {
        switch (c) {
        case 'l': local = 1; break;
        case 'R': local = 0; break;
        default: usage(usage_text);
        }
    }
    argc -= optind;
    argv += optind;
    if (client_active)
        return list_as_client(request, argc, argv, local);
    // The cast drops const just to fit the void pointer; list_fileproc casts it back and only
    // reads it. No callback is given for finished directories, so only files are listed, not
    // directory defaults.
    return start_recursion(list_fileproc, nullptr, nullptr, nullptr, (void *)attr, argc, argv,
                           local, SCAN_LOCAL, 0, 1, nullptr, 0);
}

int watchers(int argc, char **argv)
{
    return watch_list_command(argc, argv, "_watchers", "watchers\n", watchers_usage);
}
