// The program entry: environment, ~/.trkrc, global options, command lookup,
// root selection, and the main loop that runs the command once per
// repository root.
#include "cmds.h"
#include "trk.h"

#include <getopt.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "checkout.h"
#include "client.h"
#include "commands.h"
#include "fileattr.h"
#include "lock.h"
#include "lockahead.h"
#include "parseinfo.h"
#include "recurse.h"
#include "modules.h"
#include "rcs.h"
#include "update.h"
#include "watch.h"
#include "savecwd.h"
#include "server.h"
#include "sighandle.h"

static const char trkroot_env[] = "TRKROOT";
static char default_tmpdir[] = "/tmp";

// What the driver allocated itself; the globals may also point at the
// environment or at the defaults in globals.cc, which must not be freed.
static char *tmpdir_alloc = nullptr;
static char *editor_alloc = nullptr;

// The argument vector read_trkrc built last, freed when it is replaced.
static char **trkrc_argv = nullptr;
static int trkrc_argc = 0;

static void free_trkrc_argv(void)
{
    if (trkrc_argv == nullptr)
        return;
    for (int i = 0; i < trkrc_argc; i++)
        free(trkrc_argv[i]);
    free(trkrc_argv);
    trkrc_argv = nullptr;
    trkrc_argc = 0;
}

// Returns the words of the line of ~/.trkrc that starts with cmdname
// followed by white space, or an empty vector when there is none.
static std::vector<std::string> trkrc_words(const char *cmdname)
{
    std::vector<std::string> words;
    const char *home = get_homedir();
    if (home == nullptr)
        return words;
    std::string file = std::string(home) + "/.trkrc";
    if (!isreadable(file.c_str()))
        return words;
    FILE *fp = fopen(file.c_str(), "r");
    if (fp == nullptr)
        return words;

    size_t namelen = strlen(cmdname);
    char *line = nullptr;
    size_t size = 0;
    bool found = false;
    while (getline(&line, &size, fp) != -1) {
        if (line[0] != '#' && strncmp(line, cmdname, namelen) == 0
            && isspace(static_cast<unsigned char>(line[namelen]))) {
            found = true;
            break;
        }
    }
    if (!found && ferror(fp))
        error(0, errno, "cannot read %s", file.c_str());
    fclose(fp);
    if (found) {
        for (char *w = strtok(line + namelen, "\t \n"); w != nullptr;
             w = strtok(nullptr, "\t \n"))
            words.emplace_back(w);
    }
    free(line);
    return words;
}

// Inserts the options of the ~/.trkrc line for cmdname after (*argv)[0].
// "trk" supplies global options, a command's full name its default options;
// a synonym never matches because only the full name is looked for.
static void read_trkrc(int *argc, char ***argv, const char *cmdname)
{
    if (*argc == -1)
        return;
    std::vector<std::string> words = trkrc_words(cmdname);

    int room = *argc + 10;
    char **nargv = static_cast<char **>(xmalloc(room * sizeof(char *)));
    int nargc = 0;
    auto push = [&](const char *s) {
        if (nargc + 1 >= room) {
            room += 10;
            nargv = static_cast<char **>(xrealloc(nargv, room * sizeof(char *)));
        }
        nargv[nargc++] = xstrdup(s);
    };
    push((*argv)[0]);
    for (const std::string &w : words)
        push(w.c_str());
    for (int i = 1; i < *argc; i++)
        push((*argv)[i]);
    nargv[nargc] = nullptr;

    free_trkrc_argv();
    trkrc_argv = nargv;
    trkrc_argc = nargc;
    *argc = nargc;
    *argv = nargv;
}

static void main_cleanup(int sig)
{
    const char *name;
    char number[16];
    switch (sig) {
    case SIGHUP: name = "hangup"; break;
    case SIGINT: name = "interrupt"; break;
    case SIGQUIT: name = "quit"; break;
    case SIGPIPE: name = "broken pipe"; break;
    case SIGTERM: name = "termination"; break;
    default:
        snprintf(number, sizeof number, "%d", sig);
        name = number;
        break;
    }
    error(1, 0, "received %s signal", name);
}

// Walk callback: picks the first root whose command has not run yet.
static int set_root_directory(Node *p, void *)
{
    if (current_root == nullptr && p->data == nullptr) {
        current_root = p->key;
        return 1;
    }
    return 0;
}

// A done root's data is the marker 1, not memory to free.
static void root_node_delproc(Node *)
{
}

static void print_version(void)
{
    fputs("\n"
          "trk (tracked revisions) " TRK_VERSION " (client/server)\n"
          "\n"
          "Written by the trk developers.\n"
          "\n"
          "trk is free software: you may copy, change and share it\n"
          "under the terms of the licence that comes with its sources.\n"
          "\n"
          "Specify the --help option for further information about TRK\n",
          stdout);
}

enum { OPT_HELP_COMMANDS = 256, OPT_HELP_SYNONYMS, OPT_HELP_OPTIONS, OPT_ALLOW_ROOT };

// Settings of the option passes that only the driver needs.
struct driver_state {
    const char *trkroot = nullptr;      // the provisional, then the chosen root
    bool trkroot_update_env = false;    // export TRKROOT before each command
    bool tmpdir_update_env = true;      // export TMPDIR
    bool help = false;
};

// The second option pass over the global options; returns optind.
static int parse_global_options(int argc, char **argv, driver_state &st)
{
    static const struct option long_options[] = {
        {"help", no_argument, nullptr, 'H'},
        {"version", no_argument, nullptr, 'v'},
        {"help-commands", no_argument, nullptr, OPT_HELP_COMMANDS},
        {"help-synonyms", no_argument, nullptr, OPT_HELP_SYNONYMS},
        {"help-options", no_argument, nullptr, OPT_HELP_OPTIONS},
        {"allow-root", required_argument, nullptr, OPT_ALLOW_ROOT},
        {nullptr, 0, nullptr, 0},
    };
    optind = 0;
    opterr = 1;
    int c;
    while ((c = getopt_long(argc, argv, "+Qqrwtnlvb:T:e:d:Hfz:s:xa", long_options,
                            nullptr)) != -1) {
        switch (c) {
        case OPT_HELP_COMMANDS: usage(cmd_usage);
        case OPT_HELP_SYNONYMS: usage(cmd_synonyms());
        case OPT_HELP_OPTIONS: usage(opt_usage);
        case OPT_ALLOW_ROOT: root_allow_add(optarg); break;
        case 'H': st.help = true; break;
        case 'Q': really_quiet = 1; quiet = 1; break;
        case 'q': quiet = 1; break;
        case 'r': trkwrite = 0; break;
        case 'w': trkwrite = 1; break;
        case 't': trace = 1; break;
        case 'n': noexec = 1; logoff = 1; break;
        case 'l': logoff = 1; break;
        case 'v':
            print_version();
            exit(0);
        case 'b': break;                // accepted for compatibility
        case 'T':
            free(tmpdir_alloc);
            Tmpdir = tmpdir_alloc = xstrdup(optarg);
            st.tmpdir_update_env = true;
            break;
        case 'e':
            free(editor_alloc);
            Editor = editor_alloc = xstrdup(optarg);
            break;
        case 'd':
            free(TRKroot_cmdline);
            TRKroot_cmdline = xstrdup(optarg);
            st.trkroot = TRKroot_cmdline;
            st.trkroot_update_env = true;
            break;
        case 'f': use_trkrc = 0; break;
        case 'z': {
            long level = strtol(optarg, nullptr, 10);
            if (level < 1 || level > 9)
                error(1, 0, "gzip compression level must be between 1 and 9");
            gzip_level = static_cast<int>(level);
            break;
        }
        case 's': variable_set(optarg); break;
        case 'x': trkencrypt = 1; break;
        case 'a': trkauthenticate = 1; break;
        default: usage(usg);
        }
    }
    return optind;
}

static const struct cmd *lookup_command(const char *word)
{
    for (const struct cmd *cm = cmds; cm->fullname != nullptr; cm++) {
        if (strcmp(word, cm->fullname) == 0
            || (cm->nick1 != nullptr && strcmp(word, cm->nick1) == 0)
            || (cm->nick2 != nullptr && strcmp(word, cm->nick2) == 0))
            return cm;
    }
    return nullptr;
}

static void read_trkumask(void)
{
    const char *value = getenv("TRKUMASK");
    if (value == nullptr)
        return;
    errno = 0;
    char *end;
    long mask = strtol(value, &end, 8);
    // An empty value holds no number at all; taking it as 000 would make
    // every repository file writable by everybody.
    if (*end != '\0' || end == value)
        error(1, errno != 0 ? errno : EINVAL, "invalid umask value in %s (%s)",
              "TRKUMASK", value);
    trkumask = static_cast<int>(mask & 0777);
}

static void register_signal_handlers(void)
{
    static const int sigs[] = {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM};
    // The newest handler runs first: locks are released before the message.
    for (int sig : sigs) {
        SIG_register(sig, main_cleanup);
        SIG_register(sig, Lock_Cleanup_sig);
    }
}

// Takes the root from TRK/Root where the command allows it, and insists on
// a usable root.
static void select_root(driver_state &st)
{
    if ((lookup_command_attribute(command_name) & CMD_READS_ROOT_FILE)
        && TRKroot_cmdline == nullptr) {
        // Not freed: it stays the chosen root for the whole run.
        char *root = Name_Root(nullptr, nullptr);
        if (root != nullptr) {
            st.trkroot = root;
            st.trkroot_update_env = true;
        }
    }
    if (st.trkroot == nullptr) {
        error(0, 0, "No TRKROOT specified!  Please use the `-d' option");
        error(1, 0, "or set the %s environment variable.", trkroot_env);
    }
    if (st.trkroot[0] == '\0') {
        error(0, 0, "TRKROOT is set but empty!  Make sure that the");
        error(0, 0, "specification of TRKROOT is legal, either via the");
        error(0, 0, "`-d' option, the %s environment variable, or the", trkroot_env);
        error(1, 0, "TRK/Root file (if any).");
    }
}

// Checks a local root's administrative directory and history file.
static void check_local_root(void)
{
    std::string adm = std::string(TRKroot_directory) + "/" + TRKROOTADM;
    if (!isaccessible(adm.c_str(), R_OK | X_OK)) {
        int save_errno = errno;
        // init creates the directory.
        if (strcmp(command_name, "init") != 0)
            error(1, save_errno, "%s", adm.c_str());
    }
    std::string history = adm + "/history";
    if (isfile(history.c_str()) && !isaccessible(history.c_str(), R_OK | W_OK)) {
        int save_errno = errno;
        error(0, 0, "Sorry, you don't have read/write access to the history file");
        error(1, save_errno, "%s", history.c_str());
    }
}

// Prepares the pass for the next root not yet done; false when none is left.
static bool begin_root_pass(const driver_state &st)
{
    walklist(root_directories, set_root_directory, nullptr);
    if (current_root == nullptr)
        return false;
    if (parse_trkroot(current_root) != 0)
        error(1, 0, "Bad TRKROOT.");
    if (trace)
        error(0, 0, "notice: main loop with TRKROOT=%s", current_root);
    if (!client_active)
        check_local_root();
    // The root chosen at start-up, not this pass's: child processes and
    // triggers see what the user asked for.
    if (st.trkroot_update_env && setenv(trkroot_env, st.trkroot, 1) != 0)
        error(1, errno, "cannot set %s", trkroot_env);
    if (!client_active)
        parse_config(TRKroot_directory);
    return true;
}

static void end_root_pass(void)
{
    if (current_root == nullptr)
        return;
    Node *p = findnode(root_directories, current_root);
    if (p != nullptr) {
        p->data = reinterpret_cast<void *>(1);
        p->delproc = root_node_delproc;
    }
    current_root = nullptr;
}

static int run_command(const struct cmd *cm, int argc, char **argv, driver_state &st)
{
    if (root_directories != nullptr)
        error(1, 0, "internal error: root list created twice");
    root_directories = getlist();
    if (st.trkroot != nullptr) {
        Node *n = getnode();
        n->type = NT_UNKNOWN;
        n->key = xstrdup(st.trkroot);
        n->data = nullptr;
        if (addnode(root_directories, n) != 0)
            error(1, 0, "cannot add initial TRKROOT %s", st.trkroot);
    }

    int err = 0;
    for (;;) {
        // The server handles its roots itself and runs exactly once.
        if (!server_active && !begin_root_pass(st))
            break;
        // Each root's connection describes its own directories.
        if (client_active) {
            dellist(&dirs_sent_to_server);
            dirs_sent_to_server = getlist();
        }
        err = cm->func(argc, argv);
        end_root_pass();
        if (server_active)
            break;
    }
    return err;
}

// Tells a user that their revision-file lock was broken.
static void notify_broken_lock(int type, const char *filename, const char *who,
                               const char *val, const char *watches, const char *repository)
{
    (void)notify_do(type, filename, who, val, watches, repository);
}

// The walk keeps one directory's attribute store at a time.
static void fileattr_write_and_free(void)
{
    fileattr_write();
    fileattr_free();
}

int main(int argc, char **argv)
{
    driver_state st;
    lock_cleanup_hook = Lock_Cleanup;
    recurse_read_lock_hook = Reader_Lock;
    recurse_read_unlock_hook = Reader_Unlock;
    recurse_lock_ahead = &lock_ahead_ops;
    recurse_fileattr_startdir_hook = fileattr_startdir;
    recurse_fileattr_done_hook = fileattr_write_and_free;
    savecwd_report = report_cwd_failure;
    // Any command that expands an "&" module (checkout, rtag) needs it.
    modules_emptydir_hook = emptydir_name;
    rcs_notify_hook = notify_broken_lock;
    client_isemptydir_hook = isemptydir;
    recurse_client_subdirs_hook = client_send_subdir_names;
    recurse_notify_check_hook = notify_check;
    server_command_attribute = lookup_command_attribute;
    error_check_stdout_at_exit();

    // 1. Time zone and program name.
    tzset();
    program_path = xstrdup(argv[0]);
    program_name = xstrdup(last_component(argv[0]));

    // 2. Environment.
    char *cp;
    if ((cp = getenv("TMPDIR")) != nullptr) {
        Tmpdir = cp;
        st.tmpdir_update_env = false;   // already there
    }
    if ((cp = getenv("TRKEDITOR")) != nullptr || (cp = getenv("VISUAL")) != nullptr
        || (cp = getenv("EDITOR")) != nullptr)
        Editor = cp;
    if ((cp = getenv(trkroot_env)) != nullptr)
        st.trkroot = cp;
    if (getenv("TRKREAD") != nullptr)
        trkwrite = 0;

    // 3. Only to learn about -f before ~/.trkrc is read.
    optind = 0;
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "+f")) != -1)
        if (c == 'f')
            use_trkrc = 0;

    // 4, 5. Global options, those of ~/.trkrc first.
    if (use_trkrc)
        read_trkrc(&argc, &argv, "trk");
    int consumed = parse_global_options(argc, argv, st);
    argc -= consumed;
    argv += consumed;

    // 6, 7. The command.
    if (argc < 1)
        usage(usg);
    const struct cmd *cm = lookup_command(argv[0]);
    if (cm == nullptr)
        usage(cmd_usage);
    command_name = cm->fullname;
    if (strcmp(argv[0], "rlog") == 0) {
        error(0, 0, "warning: the rlog command is deprecated");
        error(0, 0, "use the synonymous log command instead");
    }

    int err;
    if (st.help) {
        // 8. -H: the entry prints its usage only.
        err = cm->func(-1, argv);
    } else {
        // 9, 10. Umask and server mode.
        read_trkumask();
        if (strcmp(command_name, "kserver") == 0)
            error(1, 0, "kserver is not supported: no connection method authenticates "
                        "its peer");
        if (strcmp(command_name, "pserver") == 0) {
            pserver_authenticate_connection();
            command_name = "server";
        }
        server_active = strcmp(command_name, "server") == 0;

        // 11. Current directory.
        if (server_active) {
            CurDir = xstrdup("<remote>");
        } else if ((CurDir = getcwd(nullptr, 0)) == nullptr) {
            error(1, errno, "cannot get working directory");
        }

        // 12. Temporary directory.
        if (Tmpdir == nullptr || Tmpdir[0] == '\0')
            Tmpdir = default_tmpdir;
        if (st.tmpdir_update_env && setenv("TMPDIR", Tmpdir, 1) != 0)
            error(1, errno, "cannot set %s", "TMPDIR");

        // 13, 14. Signals, host name, the command's ~/.trkrc options.
        register_signal_handlers();
        if (gethostname(hostname, 64) != 0)
            hostname[0] = '\0';
        hostname[64] = '\0';
        if (use_trkrc)
            read_trkrc(&argc, &argv, command_name);

        // 15, 16. Roots and the main loop.
        if (!server_active)
            select_root(st);
        err = run_command(cm, argc, argv, st);
    }

    // 17. The end.
    Lock_Cleanup();
    if (root_directories != nullptr)
        dellist(&root_directories);
    // program_name, Tmpdir and Editor stay: exit-time handlers may still
    // report through error().
    free(CurDir);
    CurDir = nullptr;
    free(TRKroot_cmdline);
    TRKroot_cmdline = nullptr;
    free_trkrc_argv();
    root_allow_free();
    dellist(&dirs_sent_to_server);
    exit(err == 0 ? 0 : 1);
}
