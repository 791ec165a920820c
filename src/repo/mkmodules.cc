// Repository creation and the rebuild of the plain copies that the rest of
// the system reads beside the revision files of TRKROOT.
//
// A plain copy is replaced in one step: the new text is written to a
// temporary file ".#<number>" in TRKROOT, synced, the old copy is linked to
// ".#<name>" and the new one renamed over <name>. A command reading the
// tables meanwhile finds either the old copy or the new one, never none
// (a missing commitinfo would silently skip the checks it holds).
#include "mkmodules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "history.h"
#include "modules.h"
#include "myndbm.h"
#include "parseinfo.h"
#include "rcs.h"
#include "rcsnew.h"
#include "savecwd.h"
#include "sighandle.h"
#include "trk.h"

// ---- default contents ----

static const char *const loginfo_contents[] = {
    "# loginfo: where the log of each commit (and import) goes.\n",
    "#\n",
    "# Each line: a regular expression, white space, and a filter program.\n",
    "# The expression is matched against the directory of the change,\n",
    "# relative to the repository root; the first line that matches runs its\n",
    "# filter, which reads the log information on its standard input.\n",
    "# \"DEFAULT\" serves a directory that no expression matches; \"ALL\" lines\n",
    "# run for every directory, in addition to the match or DEFAULT.\n",
    "#\n",
    "# A \"%\" in the filter is replaced by one quoted argument: the directory\n",
    "# and, for each file, the fields named by one format character after the\n",
    "# \"%\", or by several between \"{\" and \"}\", joined by commas:\n",
    "#   s  the file name\n",
    "#   V  the old revision number (before the commit)\n",
    "#   v  the new revision number (after the commit)\n",
    "#\n",
    "# Examples (who, which files, when, then the log itself):\n",
    "#DEFAULT (echo \"\"; id; echo %s; date; cat) >> $TRKROOT/TRKROOT/commitlog\n",
    "#DEFAULT (echo \"\"; id; echo %{sVv}; date; cat) >> $TRKROOT/TRKROOT/commitlog\n",
    nullptr,
};

// Holds only comment lines, as the other default tables do apart from the blank lines in config,
// so a new repository starts with no rule in force. The closing nullptr is the end mark at which
// write_default stops; a table without it would be read past its end.
static const char *const rcsinfo_contents[] = {
    "# rcsinfo: templates for log messages.\n",
    "#\n",
    "# Each line: a regular expression, white space, and the full path of a\n",
    "# template file. When a commit or import asks for a log message in the\n",
    "# editor, the template of the first line whose expression matches the\n",
    "# directory (relative to the repository root) is put into the message.\n",
    "# \"DEFAULT\" serves a directory that no expression matches; the templates\n",
    "# of \"ALL\" lines are used for every directory.\n",
    nullptr,
};

static const char *const editinfo_contents[] = {
    "# editinfo: checks of log messages against a template.\n",
    "#\n",
    "# Each line: a regular expression, white space, and a program. The\n",
    "# program of the first line whose expression matches the directory\n",
    "# (relative to the repository root) receives the file holding the log\n",
    "# message as its argument. It can insist on the form a template asks\n",
    "# for (a bug-id number, the names of reviewers, ...); when it exits with\n",
    "# a non-zero status, the commit is aborted.\n",
    "#\n",
    "# \"DEFAULT\" serves a directory that no expression matches. \"ALL\" is not\n",
    "# supported here: only one line may match.\n",
    nullptr,
};

static const char *const verifymsg_contents[] = {
    "# verifymsg: checks of log messages against a template.\n",
    "#\n",
    "# Each line: a regular expression, white space, and a program. The\n",
    "# program of the first line whose expression matches the directory\n",
    "# (relative to the repository root) receives the file holding the log\n",
    "# message as its argument. It can insist on the form a template asks\n",
    "# for (a bug-id number, the names of reviewers, ...); when it exits with\n",
    "# a non-zero status, the commit is aborted.\n",
    "#\n",
    "# \"DEFAULT\" serves a directory that no expression matches. \"ALL\" is not\n",
    "# supported here: only one line may match.\n",
    nullptr,
};

static const char *const commitinfo_contents[] = {
    "# commitinfo: checks that run before a commit.\n",
    "#\n",
    "# Each line: a regular expression, white space, and a program. Before\n",
    "# files of a directory are committed, the program of the first line\n",
    "# whose expression matches the directory (relative to the repository\n",
    "# root) runs with the full path of the repository directory and the\n",
    "# names of the files as its arguments. A non-zero exit status aborts\n",
    "# the commit.\n",
    "#\n",
    "# \"DEFAULT\" serves a directory that no expression matches; \"ALL\" lines\n",
    "# run for every directory, in addition to the match or DEFAULT.\n",
    nullptr,
};

static const char *const taginfo_contents[] = {
    "# taginfo: checks that run before a tag is set, moved or deleted.\n",
    "#\n",
    "# Each line: a regular expression, white space, and a program. The\n",
    "# program of the first line whose expression matches the directory\n",
    "# (relative to the repository root) runs with these arguments: the tag\n",
    "# name, the operation (\"add\" for tag, \"mov\" for tag -F, \"del\" for\n",
    "# tag -d), the full path of the repository directory, then the name and\n",
    "# revision of each file. A non-zero exit status aborts the tag operation.\n",
    "#\n",
    "# \"DEFAULT\" serves a directory that no expression matches; \"ALL\" lines\n",
    "# run for every directory, in addition to the match or DEFAULT.\n",
    nullptr,
};

// Each line here starts with "#", so rebuild_checkoutlist skips them all, and a new repository
// keeps no further files until an administrator adds a name.
static const char *const checkoutlist_contents[] = {
    "# checkoutlist: further files of TRKROOT to keep checked out.\n",
    "#\n",
    "# Besides its own tables, the repository keeps a plain copy of each file\n",
    "# named here up to date with the newest revision of its revision file.\n",
    "# Each line: a file name (within TRKROOT), white space, and the message\n",
    "# to print when the file cannot be checked out (\"%s\" in it stands for\n",
    "# the file name).\n",
    "#\n",
    "# Lines beginning with \"#\" are comments.\n",
    nullptr,
};

static const char *const trkwrappers_contents[] = {
    "# trkwrappers: how files are treated, by name.\n",
    "#\n",
    "# Each line: a wildcard pattern for file names, then options, each with\n",
    "# its value in single quotes:\n",
    "#   -m  how update combines changes: 'MERGE' (line by line) or 'COPY'\n",
    "#       (the repository's version replaces the file, which is kept aside)\n",
    "#   -k  the keyword expansion mode of new files (for example 'b' for\n",
    "#       binary files, which are then never merged or expanded)\n",
    "#   -f  a filter for files coming from the repository, and\n",
    "#   -t  a filter for files going to it (neither is supported; a rule\n",
    "#       with one is refused)\n",
    "#\n",
    "# For example, to treat GIF images as binary files:\n",
    "#*.gif -k 'b'\n",
    nullptr,
};

static const char *const notify_contents[] = {
    "# notify: how notifications of watched files are sent.\n",
    "#\n",
    "# Each line: a regular expression, white space, and a filter program.\n",
    "# The expression is matched against the directory (relative to the\n",
    "# repository root); \"ALL\" or \"DEFAULT\" may stand in its place. The one\n",
    "# \"%s\" in the filter is replaced by the user to notify; the filter reads\n",
    "# the text of the notification on its standard input.\n",
    "#\n",
    "# For example, to send it by mail:\n",
    "#ALL mail %s -s \"TRK notification\"\n",
    nullptr,
};

static const char *const modules_contents[] = {
    "# modules: names for parts of the repository.\n",
    "#\n",
    "# Each line defines one module, in one of three forms:\n",
    "#   name [options] directory [files...]\n",
    "#       the directory (relative to the repository root), or only the\n",
    "#       files named after it\n",
    "#   name -a other-modules...\n",
    "#       an alias: the modules (or directories) named; a name beginning\n",
    "#       with \"!\" leaves that directory out\n",
    "#   name [options] &module...\n",
    "#       a directory holding the modules named after each \"&\"\n",
    "#\n",
    "# Options:\n",
    "#   -d dir   check the module out into dir instead of its name\n",
    "#   -i prog  run prog on commit\n",
    "#   -o prog  run prog after checkout\n",
    "#   -e prog  run prog after export\n",
    "#   -t prog  run prog after rtag\n",
    "#   -u prog  run prog on update\n",
    "#   -l       do not recurse into subdirectories\n",
    "#   -s word  a status word for the listing of checkout -s\n",
    "#\n",
    "# The programs of -i and -u are recorded in each working directory at\n",
    "# checkout: after changing them, check the module out again.\n",
    "#\n",
    "# For example:\n",
    "#proj   -d projdir  src/proj\n",
    "#both   -a proj lib\n",
    "#grp    &proj &lib\n",
    nullptr,
};

static const char *const config_contents[] = {
    "# Set this to \"no\" if pserver shouldn't check system users/passwords\n",
    "#SystemAuth=no\n",
    "\n",
    "# Set `PreservePermissions' to `yes' to save file status information\n",
    "# in the repository.\n",
    "#PreservePermissions=no\n",
    "\n",
    "# Set `TopLevelAdmin' to `yes' to create a TRK directory at the top\n",
    "# level of the new working directory when using the `trk checkout'\n",
    "# command.\n",
    "#TopLevelAdmin=no\n",
    nullptr,
};

// One administrative file of TRKROOT. Rows with an errormsg are rebuilt in
// the general loop; the one without (modules) is rebuilt first on its own.
struct admin_file {
    const char *filename;
    const char *errormsg;               // what is lost without the file
    // Null for trkignore, readers and writers: init then makes neither a plain file nor a revision
    // file, and mkmodules passes over the row quietly as long as there is no revision file.
    const char *const *contents;        // the text init writes, or null
};

// init_repository and mkmodules walk this table in order and stop at the row with the null
// filename, so new rows go before it. The modules row must keep its null errormsg, or the general
// loop would check that file out a second time.
static const admin_file filelist[] = {
    {TRKROOTADM_LOGINFO, "no logging of commit messages is done without a %s file",
     loginfo_contents},
    {TRKROOTADM_RCSINFO, "a %s file can be used to configure log message templates",
     rcsinfo_contents},
    {TRKROOTADM_EDITINFO, "a %s file can be used to validate log messages", editinfo_contents},
    {TRKROOTADM_VERIFYMSG, "a %s file can be used to validate log messages",
     verifymsg_contents},
    {TRKROOTADM_COMMITINFO, "a %s file can be used to configure commit checks",
     commitinfo_contents},
    {TRKROOTADM_TAGINFO, "a %s file can be used to configure tag checks", taginfo_contents},
    {"trkignore", "a %s file can be used to name files to ignore", nullptr},
    {"checkoutlist", "a %s file can name further administrative files", checkoutlist_contents},
    {"trkwrappers", "a %s file can be used to configure wrapper rules", trkwrappers_contents},
    {TRKROOTADM_NOTIFY, "a %s file can be used to say how watches notify", notify_contents},
    {TRKROOTADM_MODULES, nullptr, modules_contents},
    {"readers", "a %s file can be used to name read-only users", nullptr},
    {"writers", "a %s file can be used to name users who may write", nullptr},
    {TRKROOTADM_CONFIG, "a %s file configures the repository", config_contents},
    {nullptr, nullptr, nullptr},
};

// ---- temporary files of the rebuild ----

// The temporary file in existence, for the clean-up; built before the file.
static char temp_name[64];
// Shared by normal code and the signal handler, hence volatile sig_atomic_t. It is set only after
// open has succeeded, so a name that turned out to be taken by another process is not unlinked.
static volatile sig_atomic_t temp_live;

// Runs as a signal handler, so it keeps to unlink and a flag, which are allowed there, and prints
// nothing. Clearing the flag makes a second run, for example at exit after a signal, do nothing.
static void temp_cleanup_sig(int)
{
    if (temp_live) {
        (void)unlink(temp_name);
        temp_live = 0;
    }
}

// atexit takes a function without parameters; the signal number passed on is a dummy that the
// handler ignores.
static void temp_cleanup(void)
{
    temp_cleanup_sig(0);
}

static void register_cleanup(void)
{
    // make_tempfile calls this for every file it makes, but one set of handlers serves the whole
    // process. Without the flag each rebuild would pile up another set.
    static bool registered = false;
    if (registered)
        return;
    registered = true;
    static const int sigs[] = {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM};
    for (int sig : sigs)
        SIG_register(sig, temp_cleanup_sig);
    atexit(temp_cleanup);
}

// A new empty file ".#<number>" in the current directory; the name is in
// temp_name until remove_tempfile.
static const char *make_tempfile(void)
{
    // Numbers start at the process id and rise by one for each try, also across calls: process
    // 4711 tries ".#4711" first and ".#4712" for its next file. Processes running side by side
    // thus seldom meet, and O_EXCL below settles the cases where they do.
    static long seed = -1;
    if (seed < 0)
        seed = (long)getpid();
    register_cleanup();
    for (;;) {
        char name[sizeof temp_name];
        snprintf(name, sizeof name, ".#%ld", seed++);
        // For the handler, the name, the file and temp_live have to change as one step. A signal
        // acted on between open and the setting of the flag would leave the new file behind in
        // TRKROOT.
        SIG_beginCrSect();
        memcpy(temp_name, name, sizeof name);
        // O_EXCL makes open fail on a name that exists already, so a file of another process is
        // not opened and overwritten.
        int fd = open(temp_name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // Saved at once, because ending the critical section may run code that changes errno
        // before it is tested.
        int e = errno;
        if (fd >= 0)
            temp_live = 1;
        SIG_endCrSect();
        // A taken name, perhaps left by a killed process, is no error here: the loop goes on with
        // the next number. Other failures end the program.
        if (fd < 0 && e == EEXIST)
            continue;
        if (fd < 0)
            error(1, e, "cannot create temporary file %s", name);
        // Only the name is needed from here on; the later steps open the file again by its path.
        if (close(fd) < 0)
            error(1, errno, "cannot close temporary file %s", temp_name);
        // The result points to the static temp_name, so there can be one temporary file at a time:
        // call remove_tempfile before the next make_tempfile, which overwrites the name.
        return temp_name;
    }
}

static void remove_tempfile(void)
{
    SIG_beginCrSect();
    // ENOENT is the normal outcome after rename_rcsfile has moved the file to its final name.
    if (temp_live && unlink(temp_name) < 0 && errno != ENOENT)
        error(0, errno, "cannot remove %s", temp_name);
    // Cleared even when unlink failed, so the clean-up at exit does not try the same name again.
    temp_live = 0;
    SIG_endCrSect();
}

// 0 when the newest revision of file,v was written to temp; 1 silently when
// there is no such revision file, else 1 after a message.
static int checkout_file(const char *file, const char *temp)
{
    std::string rcsfile = std::string(file) + RCSEXT;
    struct stat sb;
    // Tables such as readers need not exist, so a missing revision file gets no message here; the
    // caller decides whether it deserves one.
    if (stat(rcsfile.c_str(), &sb) < 0 || !S_ISREG(sb.st_mode))
        return 1;
    RCSNode *rcs = RCS_parsercsfile(rcsfile.c_str());
    if (rcs == nullptr) {
        error(0, 0, "failed to check out %s file", file);
        return 1;
    }
    int r = RCS_checkout(rcs, nullptr, nullptr, nullptr, nullptr, temp, nullptr, nullptr);
    if (r != 0)
        error(0, 0, "failed to check out %s file", file);
    freercsnode(&rcs);
    return r != 0;
}

// Puts temp in place of the plain copy `file`, keeping the old one as
// ".#file".
static void rename_rcsfile(const char *temp, const char *file)
{
    std::string rcsfile = std::string(file) + RCSEXT;
    struct stat sb;
    // Stays 0 when the revision file cannot be examined, which gives a plain copy without execute
    // bits.
    mode_t mode = 0;
    if (stat(rcsfile.c_str(), &sb) == 0)
        mode = sb.st_mode;
    else if (errno != ENOENT)
        error(0, errno, "cannot stat %s", rcsfile.c_str());
    // The copy is readable by all, writable by none, and takes only its execute bits from the
    // revision file: 0555 there gives 0555, 0644 gives 0444. The mode is set on temp, before the
    // rename, so the file does not appear under its real name with another mode.
    if (chmod(temp, 0444 | (mode & 0111)) < 0)
        error(0, errno, "warning: cannot chmod %s", temp);

    // The new text reaches the disk before its name does.
    int fd = open(temp, O_RDONLY | O_CLOEXEC);
    // The sync is a best effort: when the file cannot be opened or synced, the rename still goes
    // ahead.
    if (fd >= 0) {
        (void)fsync(fd);
        close(fd);
    }
    std::string bak = std::string(".#") + file;
    // link fails when its target exists, so the backup of the previous rebuild has to go first.
    if (unlink(bak.c_str()) < 0 && errno != ENOENT)
        error(0, errno, "cannot remove %s", bak.c_str());
    // A hard link leaves `file` in place while the backup name appears; moving it aside would open
    // a gap in which readers find no table. ENOENT is expected at the first build, when there is
    // no old copy.
    if (link(file, bak.c_str()) < 0 && errno != ENOENT)
        error(0, errno, "cannot link %s to %s", file, bak.c_str());
    // Both names are on one file system, so readers see the switch as a single step. If it fails,
    // the old copy stays in use and remove_tempfile deletes the new text.
    if (rename(temp, file) < 0)
        error(0, errno, "cannot rename %s to %s", temp, file);
}

// One file: check out, put in place, clean up. 0 when it was rebuilt.
static int rebuild(const char *name)
{
    // The rename happens only after a successful checkout, so a failed one leaves the old copy
    // untouched. remove_tempfile runs either way: it deletes an unused file or, after the rename,
    // only resets the state.
    const char *temp = make_tempfile();
    int r = checkout_file(name, temp);
    if (r == 0)
        rename_rcsfile(temp, name);
    remove_tempfile();
    return r;
}

// A checkoutlist name that stays within TRKROOT: not absolute, no "..".
static bool within_trkroot(const std::string &name)
{
    if (name.empty() || name[0] == '/')
        return false;
    // Whole components between slashes are compared: "sub/../x" is refused at its second part,
    // while "a..b" passes because it is not exactly "..".
    size_t start = 0;
    for (;;) {
        size_t slash = name.find('/', start);
        // For the last component the length is npos, which substr takes as "up to the end".
        std::string part = name.substr(start, slash == std::string::npos ? slash : slash - start);
        if (part == "..")
            return false;
        if (slash == std::string::npos)
            return true;
        start = slash + 1;
    }
}

// The user's message with every "%s" standing for the file name; nothing
// else in it is interpreted.
static std::string fill_message(const std::string &text, const std::string &name)
{
    // With the name "foo", the text "no %s, 100%" becomes "no foo, 100%": the last "%" has no
    // character after it and is copied as it stands. The inserted name is not scanned again.
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == 's') {
            out += name;
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Rebuilds the files named in the plain copy of checkoutlist. mkmodules has to call this after its
// general loop, which refreshes that copy; otherwise a changed list would take effect one rebuild
// late.
static void rebuild_checkoutlist(void)
{
    const char *list = "checkoutlist";
    FILE *fp = fopen(list, "r");
    if (fp == nullptr) {
        if (errno != ENOENT)
            error(0, errno, "cannot open %s", list);
        return;
    }
    char *line = nullptr;
    size_t size = 0;
    ssize_t len;
    while ((len = getline(&line, &size, fp)) >= 0) {
        // Only a "#" in the first column makes a comment; after a blank it would count as the
        // start of a file name.
        if (line[0] == '#')
            continue;
        std::string text(line, (size_t)len);
        // The last line of the file may lack its newline, hence the test.
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        size_t p = 0;
        while (p < text.size() && isspace((unsigned char)text[p]))
            ++p;
        // In "notes.txt  cannot get %s" the name runs from 0 to e = 9, and the message found
        // further down starts at 11.
        size_t e = p;
        while (e < text.size() && !isspace((unsigned char)text[e]))
            ++e;
        std::string name = text.substr(p, e - p);
        if (name.empty())
            continue;
        if (!within_trkroot(name)) {
            error(0, 0, "warning: %s in %s names a file outside %s; ignored", name.c_str(), list,
                  TRKROOTADM);
            continue;
        }
        // The user's message is for failures only. It is also printed when there is no revision
        // file, a case on which rebuild itself is silent.
        if (rebuild(name.c_str()) == 0)
            continue;
        while (e < text.size() && isspace((unsigned char)text[e]))
            ++e;
        // The filled text is passed as an argument to a fixed format, since other "%" signs in it
        // must not act as conversions.
        if (e < text.size())
            error(0, 0, "%s", fill_message(text.substr(e), name).c_str());
    }
    // getline returns -1 both at the end of the file and on a read error; only ferror tells them
    // apart.
    if (ferror(fp))
        error(0, errno, "cannot read %s", list);
    if (fclose(fp) < 0)
        error(0, errno, "cannot close %s", list);
    // getline reuses and enlarges this one buffer for all lines, so it is freed once, after the
    // loop.
    free(line);
}

int mkmodules(const char *dir)
{
    // The table names and the temporary files are relative to `dir`, so the process moves there
    // and has to find its way back for the caller.
    struct saved_cwd cwd;
    if (save_cwd(&cwd))
        error_exit();
    if (chdir(dir) < 0)
        error(1, errno, "cannot chdir to %s", dir);

    // Under noexec the directory is still entered and left, so a wrong `dir` is reported even in a
    // dry run.
    if (!noexec) {
        const char *temp = make_tempfile();
        if (checkout_file(TRKROOTADM_MODULES, temp) != 0) {
            error(0, 0, "'trk checkout' is less functional without a %s file", TRKROOTADM_MODULES);
        } else {
            // Loading reports duplicate keys; nothing is written back.
            DBM *db = mydbm_open(temp, O_RDONLY, 0666);
            // A null db does not keep the new text from being put in place; the load is done for
            // its messages only.
            if (db != nullptr)
                mydbm_close(db);
            rename_rcsfile(temp, TRKROOTADM_MODULES);
        }
        remove_tempfile();

        // The result of rebuild is dropped because checkout_file has already reported real
        // failures, and a missing revision file is normal for optional tables.
        for (const admin_file *f = filelist; f->filename != nullptr; f++)
            if (f->errormsg != nullptr)
                (void)rebuild(f->filename);
        rebuild_checkoutlist();
    }

    // Going on in the wrong directory would make the caller's relative paths mean other files, so
    // a failure ends the program.
    if (restore_cwd(&cwd, nullptr))
        error_exit();
    free_cwd(&cwd);
    return 0;
}

// ---- init ----

static void write_default(const char *name, const char *const *contents)
{
    // Mode "w" empties an existing file, so the caller must first make sure that there is none.
    FILE *fp = fopen(name, "w");
    if (fp == nullptr)
        error(1, errno, "cannot write %s", name);
    for (const char *const *l = contents; *l != nullptr; l++)
        if (fputs(*l, fp) == EOF)
            error(1, errno, "cannot write %s", name);
    // Output is buffered, so a full disk may show up only here.
    if (fclose(fp) == EOF)
        error(1, errno, "cannot close %s", name);
}

void init_repository(const char *root_dir)
{
    // Set before the noexec test and not put back, so it holds for the rest of the process.
    umask((mode_t)trkumask);
    if (noexec)
        return;
    // Absolute because root_dir is, so it stays valid after the chdir below.
    std::string adm = std::string(root_dir) + "/" TRKROOTADM;
    mkdir_if_needed(root_dir);
    bool new_adm = mkdir_if_needed(adm.c_str()) == 0;
    // The process stays in TRKROOT when this function returns; the plain file names below depend
    // on it.
    if (chdir(adm.c_str()) < 0)
        error(1, errno, "cannot change to directory %s", adm.c_str());
    // A second init completes the repository instead of failing on it.
    if (!isdir("Emptydir"))
        make_directory("Emptydir");

    for (const admin_file *f = filelist; f->filename != nullptr; f++) {
        if (f->contents == nullptr)
            continue;
        std::string rcsfile = adm + "/" + f->filename + RCSEXT;
        // A table that already has a revision file keeps its history and contents; only its plain
        // copy is refreshed, by mkmodules at the end.
        if (isfile(rcsfile.c_str()))
            continue;
        if (!isfile(f->filename))
            write_default(f->filename, f->contents);
        if (add_rcs_file("initial checkin", rcsfile.c_str(), f->filename, "1.1", nullptr,
                         nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr)
            != 0)
            error_exit();
    }

    // Only a new TRKROOT gets the history file: where it is missing from an
    // existing one, an administrator turned the log off.
    if (new_adm && !isfile(TRKROOTADM_HISTORY)) {
        FILE *fp = fopen(TRKROOTADM_HISTORY, "w");
        if (fp == nullptr)
            error(1, errno, "cannot create %s", TRKROOTADM_HISTORY);
        if (fclose(fp) == EOF)
            error(1, errno, "cannot close %s", TRKROOTADM_HISTORY);
        // The umask cuts the mode that fopen gives: with 022 the file would be 0644 and only its
        // owner could add to the log. chmod is not subject to the umask.
        if (chmod(TRKROOTADM_HISTORY, 0666) < 0)
            error(0, errno, "cannot change mode of %s", TRKROOTADM_HISTORY);
    }

    // Runs for a completed repository too, so plain copies of tables that were there before are
    // refreshed as well.
    mkmodules(adm.c_str());
}
