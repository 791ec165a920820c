// The modules database: expansion of module names and the listing.
#include "modules.h"

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "entries.h"
#include "ignore.h"
#include "savecwd.h"
#include "trk.h"

// Returns a malloc'd repository path for a directory that has none of its own; enter_spec_dir
// frees it. While this is null, an "&"-only module can expand only into a directory that already
// has a TRKADM.
char *(*modules_emptydir_hook)(void) = nullptr;
// May be null, and is consulted only when server_active is set. Function members are tested before
// they are called, so a table may leave some of them out.
const struct modules_server_hooks *modules_server = nullptr;

// Without a root the second error call ends the program, so the path below is not built from a
// null pointer. The result can be null, which lookup and close_module accept.
DBM *open_module(void)
{
    if (TRKroot_directory == nullptr) {
        error(0, 0, "must set the TRKROOT environment variable");
        error(1, 0, "or specify the '-d' global option");
    }
    std::string file = std::string(TRKroot_directory) + "/" TRKROOTADM "/" TRKROOTADM_MODULES;
    return mydbm_open(file.c_str(), O_RDONLY, 0666);
}

void close_module(DBM *db)
{
    if (db != nullptr)
        mydbm_close(db);
}

// ---- expansion ----

// Whether `path` would leave its base: absolute, or with a ".." component.
static bool unsafe_path(const std::string &path)
{
    if (!path.empty() && path[0] == '/')
        return true;
    // Only a whole component equal to ".." counts: "a/.." is caught at start = 2, while "a..b"
    // passes. An empty path passes too.
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (path.compare(start, end - start, "..") == 0)
            return true;
        start = end + 1;
    }
    return false;
}

static void trim_right(std::string &s)
{
    while (!s.empty() && isspace((unsigned char)s.back()))
        s.pop_back();
}

static void trim_left(std::string &s)
{
    size_t i = 0;
    while (i < s.size() && isspace((unsigned char)s[i]))
        i++;
    s.erase(0, i);
}

// The modules being expanded, outermost first: a name met again is a loop.
static std::vector<std::string> module_stack;

// Keeps a name on module_stack for the life of the object, so each way out of expand_found takes
// it off again. Entries must be destroyed in the reverse order of their making, as local variables
// are.
struct stack_entry {
    explicit stack_entry(const std::string &name) { module_stack.push_back(name); }
    ~stack_entry() { module_stack.pop_back(); }
};

// do_module asks this only after the name was found in the modules file, so a directory that
// shares no name with a module is never taken for a loop.
static bool in_expansion(const std::string &name)
{
    return std::find(module_stack.begin(), module_stack.end(), name) != module_stack.end();
}

// Callers return 0 after this message: the loop is cut at this point, and the rest of the
// expansion goes on without an error being counted.
static void report_loop(const std::string &name)
{
    error(0, 0, "module `%s' in modules file contains infinite loop", name.c_str());
}

// The value stored for `key`, or nothing.
static std::optional<std::string> lookup(DBM *db, const std::string &key)
{
    // With no database open there are simply no modules, and names can still be resolved as
    // repository paths.
    if (db == nullptr)
        return std::nullopt;
    datum k = {(char *)key.data(), (int)key.size()};
    datum v = mydbm_fetch(db, k);
    if (v.dptr == nullptr)
        return std::nullopt;
    // Built from pointer and length, so the text is independent of the store from here on.
    return std::string(v.dptr, v.dsize);
}

// One module definition, parsed from its value.
struct module_def {
    std::vector<std::string> words;     // directory and files, or alias names
    std::string amp_list;                   // the text after the first '&'
    // Starts as "an '&' was found"; expand_found later clears it to drop the list, for a request
    // for one file, for -l, or when the directory could not be entered.
    bool has_spec = false;
    bool alias = false;
    // Set by every accepted option but -a, so that expand_found can refuse a mix of the two.
    bool nonalias_opt = false;
    bool local = false;
    // Needed because mwhere holds the default, the module's name, when no -d was given; only a
    // path from -d is checked.
    bool has_d = false;
    std::string mwhere;
    std::optional<std::string> checkin_prog, checkout_prog, export_prog, tag_prog,
        update_prog;
};

// Parses `value` (comment already cut) into *def; 0, or 1 after a message.
static int parse_module(const std::string &key, const std::string &value, module_def *def)
{
    std::string opts = value;
    // Everything after the first "&" belongs to the list and is not searched for options: "-d dir
    // &a &b" leaves "-d dir" for getopt and "a &b" in amp_list.
    size_t amp = opts.find(TRKMODULE_SPEC);
    if (amp != std::string::npos) {
        def->amp_list = opts.substr(amp + 1);
        def->has_spec = true;
        opts.erase(amp);
        trim_right(opts);
    }
    std::string line = "XXX " + opts;  // argv[0] for getopt
    int argc;
    char **argv;
    line2argv(&argc, &argv, line.data(), " \t");
    int err = 0;
    // Zero makes the GNU getopt start over, dropping its place in an earlier vector. That matters
    // because the command line and each nested module are scanned with the same global state.
    // opterr = 0 silences getopt's own messages in favour of the one below.
    optind = 0;
    opterr = 0;
    // err is tested before getopt, so the scan stops at the first bad option.
    for (int c; err == 0 && (c = getopt(argc, argv, TRKMODULE_OPTS)) != -1;) {
        switch (c) {
        // `continue` jumps over the line that sets nonalias_opt; the cases that end in `break`
        // reach it.
        case 'a': def->alias = true; continue;
        case 'd': def->mwhere = optarg; def->has_d = true; break;
        case 'i': def->checkin_prog = optarg; break;
        case 'l': def->local = true; break;
        case 'o': def->checkout_prog = optarg; break;
        case 'e': def->export_prog = optarg; break;
        case 't': def->tag_prog = optarg; break;
        case 'u': def->update_prog = optarg; break;
        case 's': break;                // shown by the listing only
        default:
            error(0, 0, "modules file has invalid option for key %s value %s",
                  key.c_str(), opts.c_str());
            err = 1;
            continue;
        }
        def->nonalias_opt = true;
    }
    // The words are copied into strings because the next step frees the vector they come from.
    if (err == 0)
        for (int i = optind; i < argc; i++)
            def->words.push_back(argv[i]);
    free_names(&argc, argv);
    return err;
}

// Refuses a definition that would reach outside the root or the working
// directory; 0, or 1 after a message.
static int check_paths(const std::string &key, const module_def &def)
{
    // The words of an alias are left out because each one goes through do_module, which makes the
    // same test; so do the names of an "&" list.
    std::vector<std::string> paths;
    if (!def.alias)
        paths = def.words;
    if (def.has_d)
        paths.push_back(def.mwhere);
    for (const std::string &p : paths) {
        if (!unsafe_path(p))
            continue;
        error(0, 0, "module `%s' names `%s', an absolute path or one with `..' - ignored",
              key.c_str(), p.c_str());
        return 1;
    }
    return 0;
}

// A vector for the callback with the room CALLBACKPROC promises.
static char **callback_vector(const std::vector<std::string> &words)
{
    // At least two entries and a closing null: a single word "src" yields {"src", null, null}, so
    // the callback can add a file name in place.
    size_t room = std::max<size_t>(words.size(), 2) + 1;
    char **argv = (char **)xmalloc(room * sizeof(char *));
    for (size_t i = 0; i < room; i++)
        argv[i] = i < words.size() ? xstrdup(words[i].c_str()) : nullptr;
    return argv;
}

// argc goes in by address, so the callback may change the number of words. free_names then uses
// the changed count, which means that entries added by the callback must be malloc'd strings.
static int run_callback(CALLBACKPROC callback_proc, const std::vector<std::string> &words,
                        const char *where, const char *mwhere, const char *mfile,
                        int shorten, int local_specified, const char *name,
                        const char *msg)
{
    int argc = (int)words.size();
    char **argv = callback_vector(words);
    int err = callback_proc(&argc, argv, where, mwhere, mfile, shorten, local_specified,
                            name, msg);
    free_names(&argc, argv);
    return err;
}

// Saves the current directory, ending the program when that fails.
struct cwd_saver {
    saved_cwd cwd;
    cwd_saver()
    {
        if (save_cwd(&cwd))
            error_exit();
    }
    // Kept apart from the destructor, which only frees: code that may have changed directory must
    // call this itself before it uses relative paths again.
    void restore()
    {
        if (restore_cwd(&cwd, nullptr))
            error_exit();
    }
    ~cwd_saver() { free_cwd(&cwd); }
};

// A name that is no module: a directory or a revision file of the
// repository. Returns -1 when it is neither.
static int expand_path_name(const std::string &name, CALLBACKPROC callback_proc,
                            const char *where, int shorten, int local_specified,
                            const char *msg)
{
    // The callback gets one word for a directory, but two for a file: "src/a.c" becomes "src" and
    // "a.c", and a plain "a.c" becomes "." and "a.c".
    std::string file = std::string(TRKroot_directory) + "/" + name;
    std::vector<std::string> words;
    if (isdir(file.c_str())) {
        words.push_back(name);
    } else {
        size_t slash = name.rfind('/');
        std::string dir = slash == std::string::npos ? "." : name.substr(0, slash);
        std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
        // A revision file may also lie in the Attic of its directory: for "src/a.c" that is
        // src/Attic/a.c,v under the root.
        std::string attic = std::string(TRKroot_directory) + "/"
                            + (slash == std::string::npos ? "" : dir + "/")
                            + "Attic/" + base + ",v";
        // -1 is no error yet: do_module goes on to try the first component as a module name.
        if (!isfile((file + ",v").c_str()) && !isfile(attic.c_str()))
            return -1;
        words.push_back(dir);
        words.push_back(base);
    }
    cwd_saver cwd;
    int err = run_callback(callback_proc, words, where, nullptr, nullptr, shorten,
                           local_specified, name.c_str(), msg);
    cwd.restore();
    return err;
}

// Gives an "&"-only module a directory of its own to expand into; 0, 1
// after a message (the caller then drops the "&" list), or -1 when a dry
// run cannot enter a directory it did not create (the list is skipped
// quietly: nothing would have been checked out into it anyway).
static int enter_spec_dir(const char *dir)
{
    make_directories(dir);
    // In a dry run the directory may not have been made, and chdir would fail with a misleading
    // message.
    if (noexec && !isdir(dir)) {
        if (!quiet)
            error(0, 0, "New directory `%s' -- ignored", dir);
        return -1;
    }
    if (chdir(dir) < 0) {
        error(0, errno, "cannot chdir to %s", dir);
        return 1;
    }
    // An existing TRKADM shows that this is a working directory already, so its administrative
    // files are left as they are.
    if (isfile(TRKADM))
        return 0;
    if (modules_emptydir_hook == nullptr) {
        error(0, 0, "internal error: no empty-directory placeholder for %s", dir);
        return 1;
    }
    char *nullrepos = modules_emptydir_hook();
    // "." is the directory just entered, while `dir` is the name as seen from where the caller
    // started. The process stays in here on return; the caller's cwd_saver leads back.
    Create_Admin(".", dir, nullrepos, nullptr, nullptr, 0, 0);
    if (!noexec) {
        FILE *fp = open_file(TRKADM_ENTSTAT, "w+");
        if (fclose(fp) == EOF)
            error(1, errno, "cannot close %s", TRKADM_ENTSTAT);
        if (server_active && modules_server != nullptr && modules_server->set_entstat)
            modules_server->set_entstat(dir, nullrepos);
    }
    free(nullrepos);
    return 0;
}

// The arguments that do_module hands down unchanged. `where` and extra_arg may be null. do_module
// fills this by position, so the order of the fields must match its initializer.
struct expand_args {
    DBM *db;
    enum mtype m_type;
    const char *msg;
    CALLBACKPROC callback_proc;
    const char *where;
    int shorten;
    int local_specified;
    int run_module_prog;
    const char *extra_arg;
};

// Expands each name of the "&" list, with the server's client directory
// extended by the module's working directory meanwhile.
static int expand_amp_list(const expand_args &a, const std::string &amp_list,
                       const std::string &key, const char *change_to)
{
    // Points at the server's own directory string, which is replaced during the expansion and put
    // back below. With "work" there and change_to "proj", the nested modules see "work/proj".
    char **server_dir = server_active && modules_server ? modules_server->dir : nullptr;
    char *saved_dir = nullptr;
    if (server_dir != nullptr) {
        saved_dir = *server_dir;
        std::string d = saved_dir ? std::string(saved_dir) + "/" + change_to : change_to;
        *server_dir = xstrdup(d.c_str());
    }
    int err = 0;
    size_t start = 0;
    for (;;) {
        size_t amp = amp_list.find(TRKMODULE_SPEC, start);
        // The list "a &b" gives "a " and then "b"; the blanks around each name are trimmed before
        // use.
        std::string name = amp_list.substr(start, amp == std::string::npos ? amp : amp - start);
        trim_left(name);
        trim_right(name);
        // An empty name, as in "a & &b", gets a message but does not count as an error. Real names
        // are expanded with a null `where`, so each goes into a directory of its own choice below
        // the current one.
        if (name.empty())
            error(0, 0, "Mal-formed %c option for module %s - ignored", TRKMODULE_SPEC,
                  key.c_str());
        else
            err += do_module(a.db, name.c_str(), a.m_type, a.msg, a.callback_proc, nullptr,
                             0, a.local_specified, a.run_module_prog, a.extra_arg);
        if (amp == std::string::npos)
            break;
        start = amp + 1;
    }
    if (server_dir != nullptr) {
        // Frees the extended copy only; the saved pointer itself goes back, so the server's string
        // is the same object as before.
        free(*server_dir);
        *server_dir = saved_dir;
    }
    return err;
}

static void write_prog_file(const char *file, const std::string &prog)
{
    FILE *fp = open_file(file, "w+");
    fprintf(fp, "%s\n", prog.c_str());
    if (fclose(fp) == EOF)
        error(1, errno, "cannot close %s", file);
}

// Runs the module's -o, -t or -e program; returns its exit status (1 when it
// could not be run). The program word comes from the modules file; the
// directory and extra_arg go in as separate arguments, no shell involved.
static int run_module_program(const std::string &prog_word, const char *real_where,
                              const char *extra_arg)
{
    std::string prog = prog_word;
    if (prog[0] != '/' && prog[0] != '.') {
        std::string local_prog = std::string(real_where) + "/" + prog;
        if (isfile(local_prog.c_str()))
            prog = local_prog;
    }
    char *expanded = expand_path(prog.c_str(), "modules", 0);
    if (expanded == nullptr)
        return 1;
    run_setup("");
    run_arg(expanded);
    run_arg(real_where);
    if (extra_arg != nullptr)
        run_arg(extra_arg);
    // Flushed before the program starts, so this line comes ahead of the program's own output.
    if (!quiet) {
        trk_output(program_name, 0);
        trk_output(" ", 1);
        trk_output(command_name, 0);
        trk_output(": Executing '", 0);
        run_print(stdout);
        trk_output("'\n", 0);
        trk_flushout();
    }
    int rc = run_exec(RUN_TTY, RUN_TTY, RUN_TTY, 0);
    // A negative result means that the program did not start. It is turned into 1 because callers
    // add results up, and a negative one could cancel another error.
    if (rc < 0) {
        error(0, errno, "cannot exec %s", expanded);
        rc = 1;
    }
    free(expanded);
    return rc;
}

// Steps after the lookup: `value` is the module's definition, `key` its name.
static int expand_found(const expand_args &a, const std::string &key, std::string value,
                        const std::string &default_mwhere, const char *mfile)
{
    // The comment goes before the options are parsed: "src/proj  # main" leaves "src/proj". A "#"
    // can therefore not be part of a path or program in the modules file.
    size_t hash = value.find('#');
    if (hash != std::string::npos)
        value.erase(hash);
    trim_right(value);

    module_def def;
    def.mwhere = default_mwhere;
    if (parse_module(key, value, &def))
        return 1;
    // A request for one file inside the module has no use for the "&" list. For a module with
    // nothing but such a list, the next test then reports a missing directory.
    if (mfile != nullptr)
        def.has_spec = false;
    if (def.words.empty() && !def.has_spec) {
        error(0, 0, "modules file missing directory for module %s", key.c_str());
        return 1;
    }
    if (def.alias && def.nonalias_opt) {
        error(0, 0, "-a cannot be specified in the modules file along with other options");
        return 1;
    }
    if (check_paths(key, def))
        return 1;

    // Pushed only after the definition has passed its checks, and before any nested do_module
    // call, which looks at the stack to find loops.
    stack_entry guard(key);
    // A restriction from the command or an outer module is kept; the module's own -l can add it
    // but not lift it.
    int local_specified = a.local_specified || def.local;
    if (def.alias) {
        int err = 0;
        // Each name may itself be a module, a directory or a "!" exclusion. One failing name does
        // not stop the others: their errors add up.
        for (const std::string &w : def.words)
            err += do_module(a.db, w.c_str(), a.m_type, a.msg, a.callback_proc, a.where,
                             a.shorten, local_specified, a.run_module_prog, a.extra_arg);
        return err;
    }
    // More than one word means that the definition lists files, as in "proj src a.c", so
    // "proj/b.c" has no directory in which to be looked up.
    if (mfile != nullptr && def.words.size() > 1) {
        error(0, 0,
              "module `%s' is a request for a file in a module which is not a directory",
              key.c_str());
        return 1;
    }

    const char *mwhere = def.mwhere.c_str();
    // A directory given by the caller wins over the module's -d or its own name.
    const char *workdir = a.where ? a.where : mwhere;
    // The callback or enter_spec_dir may leave the process in the module's directory. The "&"
    // modules and the program files below are meant to land there, so the way back is taken only
    // after them.
    cwd_saver cwd;
    int err = 0;
    if (!def.words.empty()) {
        err += run_callback(a.callback_proc, def.words, a.where, mwhere, mfile, a.shorten,
                            local_specified, key.c_str(), a.msg);
    } else if (a.run_module_prog) {
        int entered = enter_spec_dir(workdir);
        // Either failure drops the list, but only a positive result counts as an error; -1 is the
        // quiet case of a dry run.
        if (entered != 0)
            def.has_spec = false;
        if (entered > 0)
            err++;
    }
    // An "&" module is a subdirectory of this one, so a run that stays local leaves it out.
    if (local_specified)
        def.has_spec = false;
    if (def.has_spec)
        err += expand_amp_list(a, def.amp_list, key, workdir);

    // Only a checkout without errors records the -i and -u programs: on a server that is expanding
    // modules they are handed to its hook, elsewhere they are written as files in the current
    // directory.
    if (err == 0 && !noexec && a.m_type == CHECKOUT) {
        const modules_server_hooks *s = modules_server;
        if (server_active && s && s->expanding && s->expanding()) {
            const char *dir = a.where ? a.where : key.c_str();
            if (def.checkin_prog && s->prog)
                s->prog(dir, def.checkin_prog->c_str(), PROG_CHECKIN);
            if (def.update_prog && s->prog)
                s->prog(dir, def.update_prog->c_str(), PROG_UPDATE);
        } else if (a.run_module_prog) {
            if (def.checkin_prog)
                write_prog_file(TRKADM_CIPROG, *def.checkin_prog);
            if (def.update_prog)
                write_prog_file(TRKADM_UPROG, *def.update_prog);
        }
    }
    // Back before the program is run, because workdir is relative to the directory in which the
    // expansion began.
    cwd.restore();

    if (err != 0 || !a.run_module_prog)
        return err;
    const std::optional<std::string> *prog = a.m_type == CHECKOUT ? &def.checkout_prog
                                              : a.m_type == TAG  ? &def.tag_prog
                                              : a.m_type == EXPORT ? &def.export_prog
                                                                   : nullptr;
    // The pointer is null for other kinds of operation; an empty program word counts as none.
    if (prog != nullptr && *prog && !(*prog)->empty())
        err += run_module_program(**prog, workdir, a.extra_arg);
    return err;
}

// Tries three readings in turn: the whole name as a module, then as a path in the repository, then
// its first component as a module with the rest as a file in it. Returns the number of errors, or
// 0 after a loop. Aliases and "&" lists come back in here for each of their names.
int do_module(DBM *db, const char *mname, enum mtype m_type, const char *msg,
              CALLBACKPROC callback_proc, const char *where, int shorten,
              int local_specified, int run_module_prog, const char *extra_arg)
{
    if (trace) {
        std::string line = std::string(server_active ? "S" : " ") + "-> do_module (" + mname
                           + ", " + msg + ", " + (where ? where : "") + ", "
                           + (extra_arg ? extra_arg : "") + ")\n";
        trk_outerr(line.data(), line.size());
    }
    // "!src/old" puts "src/old" on the list of ignored directories and expands nothing. It affects
    // names handled later, so in an alias it belongs ahead of them. A lone "!" is treated as an
    // ordinary name.
    if (mname[0] == '!' && mname[1] != '\0') {
        ign_dir_add(mname + 1);
        return 0;
    }
    if (unsafe_path(mname)) {
        error(0, 0, "module name `%s' is an absolute path or has a `..' component - ignored",
              mname);
        return 1;
    }
    std::string name(mname);
    // "proj/" has to find the key "proj".
    while (name.size() > 1 && name.back() == '/')
        name.pop_back();

    expand_args a = {db,    m_type,          msg,           callback_proc, where,
                     shorten, local_specified, run_module_prog, extra_arg};
    // A module hides a repository directory of the same name.
    if (std::optional<std::string> value = lookup(db, name)) {
        if (in_expansion(name)) {
            report_loop(name);
            return 0;
        }
        return expand_found(a, name, *value, name, nullptr);
    }
    if (!name.empty()) {
        int err = expand_path_name(name, callback_proc, where, shorten, local_specified, msg);
        if (err >= 0)
            return err;
    }
    size_t slash = name.find('/');
    if (slash != std::string::npos) {
        std::string key = name.substr(0, slash);
        // Repeated slashes are skipped: "proj//lib/a.c" gives the key "proj" and the file
        // "lib/a.c".
        size_t rest = name.find_first_not_of('/', slash);
        if (std::optional<std::string> value = lookup(db, key); value && rest != std::string::npos) {
            if (in_expansion(key)) {
                report_loop(key);
                return 0;
            }
            std::string mfile = name.substr(rest);
            return expand_found(a, key, *value, key, mfile.c_str());
        }
    }
    error(0, 0, "cannot find module `%s' - ignored", name.c_str());
    return 1;
}

// ---- the listing ----

struct sortrec {
    std::string modname;
    std::string status;
    std::string rest;                   // the value, white space collapsed, comment cut
    std::string comment;
};

// The record for one pair of the store.
static sortrec make_sortrec(const char *key, const char *value)
{
    sortrec r;
    r.modname = key;
    const char *cp = value;
    while (isspace((unsigned char)*cp))
        cp++;
    // Runs of white space become one blank, so "-s  Rel   src" turns into "-s Rel src" and the
    // searches below can count on single blanks.
    for (; *cp; cp++) {
        if (!isspace((unsigned char)*cp)) {
            r.rest += *cp;
            continue;
        }
        r.rest += ' ';
        while (isspace((unsigned char)cp[1]))
            cp++;
    }
    size_t hash = r.rest.find('#');
    if (hash != std::string::npos) {
        // "src/a # main tree" is split into "src/a" and "main tree"; the blanks next to the "#" go
        // into neither part.
        size_t c = hash + 1;
        if (c < r.rest.size() && r.rest[c] == ' ')
            c++;
        r.comment = r.rest.substr(c);
        if (hash > 0 && r.rest[hash - 1] == ' ')
            r.rest.erase(hash - 1);
    }
    r.status = "NONE";
    // The option must start the text or follow a blank, so the end of a word such as "lib-s" does
    // not count. In "-d dir -s Rel src" it is found at 7, and the status is the text from 10 up to
    // the blank at 13.
    for (size_t s = r.rest.find("-s "); s != std::string::npos; s = r.rest.find("-s ", s + 1)) {
        if (s > 0 && r.rest[s - 1] != ' ')
            continue;
        size_t start = s + 3;
        size_t end = r.rest.find(' ', start);
        r.status = r.rest.substr(start, end == std::string::npos ? end : end - start);
        break;
    }
    return r;
}

static void output_indent(int indent)
{
    trk_output("\n", 1);
    for (int j = 0; j < indent; j++)
        trk_output(" ", 1);
}

// The options and words of one record, wrapped at `fill` columns.
static void print_definition(const sortrec &r, int status, int indent, int fill)
{
    // The module name serves as argv[0], which getopt skips; cat_module has already printed it.
    std::string line = r.modname + " " + r.rest;
    int argc;
    char **argv;
    line2argv(&argc, &argv, line.data(), " \t");
    // Columns used since the last line break, not counting the indent.
    int wid = 0;
    optind = 0;
    opterr = 0;
    for (int c; (c = getopt(argc, argv, TRKMODULE_OPTS)) != -1;) {
        // The status listing shows no options, but the loop still has to run so that optind ends
        // up at the first word.
        if (status || c == '?' || c == ':')
            continue;
        char buf[8];
        // These two take no argument, so optarg must not be read for them.
        if (c == 'a' || c == 'l') {
            snprintf(buf, sizeof buf, " -%c", c);
            trk_output(buf, 0);
            wid += 3;
            continue;
        }
        int len = (int)strlen(optarg);
        // The 4 stands for the blank, the dash, the letter and the blank after it: at wid 60 and
        // fill 66, "-d dir" needs 3 + 4 more columns and moves to a new line.
        if (len + 4 + wid > fill) {
            output_indent(indent);
            wid = 0;
        }
        snprintf(buf, sizeof buf, " -%c ", c);
        trk_output(buf, 0);
        trk_output(optarg, 0);
        wid += len + 4;
    }
    for (int i = optind; i < argc; i++) {
        int len = (int)strlen(argv[i]);
        if (len + wid > fill) {
            output_indent(indent);
            wid = 0;
        }
        trk_output(" ", 1);
        trk_output(argv[i], 0);
        wid += len + 1;
    }
    trk_output("\n", 1);
    free_names(&argc, argv);
}

// The comment on lines of its own, broken at blanks into pieces of at
// most `piece` characters; a longer word goes out whole.
static void print_comment(const std::string &comment, int indent, int piece)
{
    size_t pos = 0;
    while (pos < comment.size()) {
        size_t len = comment.size() - pos;
        size_t next = comment.size();
        if ((int)len > piece) {
            // The search starts one past the piece, so a piece may fill its limit exactly: with
            // piece 5, "aa bb cc" breaks at the blank at 5 into "aa bb" and "cc".
            size_t brk = comment.rfind(' ', pos + piece);
            // No blank within reach: the piece is extended to the next one, or to the end of the
            // comment if there is none. Starting at pos + 1 makes sure that the loop moves on.
            if (brk == std::string::npos || brk <= pos)
                brk = comment.find(' ', pos + 1);
            if (brk != std::string::npos) {
                len = brk - pos;
                next = brk + 1;
            }
        }
        for (int j = 0; j < indent; j++)
            trk_output(" ", 1);
        trk_output(" # ", 0);
        trk_output(comment.data() + pos, len);
        trk_output("\n", 1);
        pos = next;
    }
}

void cat_module(int status)
{
    DBM *db = open_module();
    if (db == nullptr)
        error(1, 0, "failed to open the modules file");
    std::vector<sortrec> recs;
    for (datum key = mydbm_firstkey(db); key.dptr != nullptr; key = mydbm_nextkey(db)) {
        datum val = mydbm_fetch(db, key);
        if (val.dptr == nullptr)
            continue;
        if (status && val.dptr[0] == '-' && val.dptr[1] == 'a')
            continue;                   // the status listing leaves aliases out
        if (recs.size() == recs.capacity())
            recs.reserve(recs.size() + 64);
        recs.push_back(make_sortrec(std::string(key.dptr, key.dsize).c_str(), val.dptr));
    }
    // The records own their text, so the store can be closed before anything is printed.
    close_module(db);
    // By status first when that is shown, then by name.
    std::stable_sort(recs.begin(), recs.end(), [status](const sortrec &x, const sortrec &y) {
        if (status) {
            int c = x.status.compare(y.status);
            if (c != 0)
                return c < 0;
        }
        return x.modname < y.modname;
    });

    // The name takes 12 columns and the status, when shown, another 12, so continuation lines
    // start below the definition. That leaves 66 or 54 columns for it.
    int indent = status ? 24 : 12;
    int fill = 78 - indent;
    for (const sortrec &r : recs) {
        std::string head = r.modname;
        // Pads short names only; the maximum keeps resize from cutting a longer one.
        head.resize(std::max<size_t>(head.size(), 12), ' ');
        trk_output(head.data(), head.size());
        if (status) {
            std::string st = " " + r.status;
            st.resize(std::max<size_t>(st.size(), 12), ' ');
            trk_output(st.data(), st.size());
        }
        print_definition(r, status, indent, fill);
        // The " # " takes 3 more columns: 12 + 3 + 64 makes 79 at most, unless a single word is
        // longer.
        print_comment(r.comment, indent, fill - 2);
    }
}
