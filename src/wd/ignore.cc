// Ignore rules: which unknown names a command does not report.
//
// The list holds the patterns of every source in the order they came; from
// index ign_hold on it holds the patterns of the directory being listed,
// which the next directory's file replaces. A directory's "!" saves the
// list and empties it; the next directory's file restores it.
#include "ignore.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "entries.h"
#include "trk.h"

// Decides which names of the current directory get reported as unknown. ign_setup fills the
// process-wide list; ignore_files then loads the directory's .trkignore through ign_add_file and
// passes what readdir yields to unknown_name, which consults the caller's lists, ign_name and
// lstat. Pattern text goes through ign_add, which splits it into words and hands a lone "!" or "*"
// to ign_reset. Names are resolved relative to the working directory, so the caller must already
// be in the directory being listed.
const char ign_default[] =
    ". .. core RCSLOG tags TAGS RCS SCCS .make.state .nse_depinfo #* .#* trklog.* ,* "
    "TRK TRK.adm .del-* *.a *.olb *.o *.obj *.so *.Z *~ *.old *.elc *.ln *.bak *.BAK "
    "*.orig *.rej *.exe _$* *$";
int ign_inhibit_server = 0;

static std::vector<std::string> ign_list;
// -1 until the first per-directory file is loaded; after that, an index no greater than the list's
// size.
static int ign_hold = -1;
// Holds a value only between a directory's "!" and the next ign_add_file. Being optional, it tells
// a saved empty list from nothing saved.
static std::optional<std::vector<std::string>> s_ign_list;
static std::vector<std::string> dir_ign_list;

void ign_free(void)
{
    ign_list.clear();
    ign_hold = -1;
    s_ign_list.reset();
    dir_ign_list.clear();
    ign_inhibit_server = 0;
}

void ign_setup(void)
{
    ign_list.clear();
    ign_hold = -1;
    s_ign_list.reset();
    ign_inhibit_server = 0;
    // The defaults go in first so that a "!" in any later source can remove them.
    ign_add(ign_default, 0);
    if (!client_active && TRKroot_directory) {
        std::string file = std::string(TRKroot_directory) + "/" TRKROOTADM "/trkignore";
        ign_add_file(file.c_str(), 0);
    }
    if (const char *home = get_homedir()) {
        std::string file = std::string(home) + "/.trkignore";
        ign_add_file(file.c_str(), 0);
    }
    ign_add(getenv("TRKIGNORE"), 0);
}

// A reset word: "!" or "*" alone.
static void ign_reset(const std::string &word, int hold)
{
    if (!hold) {
        ign_list.clear();
        s_ign_list.reset();
        if (ign_hold >= 0)
            ign_hold = 0;
        // A directory's own "!" leaves this flag alone, since its effect ends with that directory.
        if (word == "!")
            ign_inhibit_server = 1;
        else
            ign_list.push_back(word);
        return;
    }
    if (word == "*") {
        ign_list.push_back(word);
        return;
    }
    // Patterns the same file gave before its "!" are cut off first, so they don't end up in the
    // saved list.
    if (ign_hold >= 0 && (size_t)ign_hold < ign_list.size())
        ign_list.resize(ign_hold);
    // A second "!" in one file must not overwrite the saved list with the emptied one.
    if (!s_ign_list)
        s_ign_list = ign_list;
    ign_list.clear();
    ign_hold = 0;
}

void ign_add(const char *text, int hold)
{
    if (!text)
        return;
    const char *p = text;
    for (;;) {
        while (*p && isspace((unsigned char)*p))
            ++p;
        if (!*p)
            return;
        const char *start = p;
        while (*p && !isspace((unsigned char)*p))
            ++p;
        // Only a whole word resets: "! *.x" leaves just "*.x", while "!foo" is an ordinary
        // pattern.
        std::string word(start, p - start);
        if (word == "!" || word == "*")
            ign_reset(word, hold);
        else
            ign_list.push_back(word);
    }
}

void ign_add_file(const char *file, int hold)
{
    if (s_ign_list) {
        ign_list = std::move(*s_ign_list);
        s_ign_list.reset();
        if (ign_hold >= 0)
            ign_hold = (int)ign_list.size();
    }
    if (hold) {
        // With 40 lasting patterns and 2 from the previous directory, ign_hold is 40 and the list
        // shrinks from 42 to 40. This precedes fopen, so a directory without a file still sheds
        // its predecessor's patterns.
        if (ign_hold < 0)
            ign_hold = (int)ign_list.size();
        else if ((size_t)ign_hold < ign_list.size())
            ign_list.resize(ign_hold);
    }
    FILE *fp = fopen(file, "r");
    if (!fp) {
        if (errno != ENOENT)
            error(0, errno, "cannot open %s", file);
        return;
    }
    char *line = nullptr;
    size_t size = 0;
    while (getline(&line, &size, fp) >= 0)
        ign_add(line, hold);
    if (ferror(fp))
        error(0, errno, "cannot read %s", file);
    free(line);
    if (fclose(fp) == EOF)
        error(0, errno, "cannot close %s", file);
}

static std::string lower(const char *s)
{
    std::string r(s);
    for (char &c : r)
        c = (char)tolower((unsigned char)c);
    return r;
}

int ign_name(const char *name)
{
    if (ign_list.empty())
        return 0;
    if (ign_case) {
        std::string lname = lower(name);
        for (const std::string &pat : ign_list)
            if (fnmatch(lower(pat.c_str()).c_str(), lname.c_str(), 0) == 0)
                return 1;
        return 0;
    }
    // With flags 0, "*" also matches a leading dot, so "*.o" covers ".o".
    for (const std::string &pat : ign_list)
        if (fnmatch(pat.c_str(), name, 0) == 0)
            return 1;
    return 0;
}

void ign_dir_add(const char *name)
{
    dir_ign_list.push_back(name);
}

int ignore_directory(const char *name)
{
    for (auto it = dir_ign_list.rbegin(); it != dir_ign_list.rend(); ++it)
        if (strncmp(name, it->c_str(), it->size()) == 0)
            return 1;
    return 0;
}

static bool has_adm(const char *dir)
{
    std::string adm = std::string(dir) + "/" TRKADM;
    return isdir(adm.c_str());
}

// Whether `name` should be reported as unknown.
static bool unknown_name(const char *name, List *ilist, List *entries, bool subdirs_known)
{
    // Tested here because a "!" also drops the default patterns for these two.
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return false;
    if (ilist && findnode_fn(ilist, name))
        return false;
    // True only when entries is non-null, which makes the lookup below valid.
    if (subdirs_known) {
        Node *node = findnode_fn(entries, name);
        if (node && ((Entnode *)node->data)->type == ENT_SUBDIR && has_adm(name))
            return false;
    }
    if (ign_name(name))
        return false;
    struct stat sb;
    if (lstat(name, &sb) == 0) {
        if (S_ISLNK(sb.st_mode))
            return false;
        // Without subdirectory records, an administrative directory inside is enough to count it
        // as known.
        if (S_ISDIR(sb.st_mode) && !subdirs_known && has_adm(name))
            return false;
    }
    return true;
}

void ignore_files(List *ilist, List *entries, const char *update_dir, Ignore_proc proc)
{
    bool subdirs_known = false;
    if (entries) {
        struct stickydirtag *sdt = (struct stickydirtag *)entries->list->data;
        subdirs_known = !sdt || sdt->subdirs;
    }
    DIR *d = opendir(".");
    if (!d) {
        error(0, errno, "cannot open current directory");
        return;
    }
    // The directory's .trkwrappers is not read here: by now its files have
    // been merged, so the command reads it before the first of them.
    ign_add_file(".trkignore", 1);
    const char *xdir = !update_dir || strcmp(update_dir, ".") == 0 ? "" : update_dir;
    errno = 0;
    while (struct dirent *dp = readdir(d)) {
        if (unknown_name(dp->d_name, ilist, entries, subdirs_known))
            proc(dp->d_name, xdir);
        // readdir returns null both at the end and on failure; clearing errno after proc keeps its
        // leftovers from looking like a read error.
        errno = 0;
    }
    if (errno)
        error(0, errno, "error reading current directory");
    closedir(d);
}
