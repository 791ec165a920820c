// Listing the file and directory names of a directory for the walk.
#include "entries.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "trk.h"

// Adds `name` once; duplicates are dropped.
static void add_name(List *list, const char *name, Ntype type)
{
    Node *p = getnode();
    p->type = type;
    p->key = xstrdup(name);
    if (addnode(list, p) != 0)
        freenode(p);
}

static int add_entry_proc(Node *node, void *closure)
{
    const Entnode *ent = (const Entnode *)node->data;
    if (ent->type == ENT_FILE)
        add_name((List *)closure, ent->user, FILES);
    return 0;
}

static bool ends_with_v(const char *name, size_t len)
{
    return len > 2 && name[len - 2] == ',' && name[len - 1] == 'v';
}

// The walk lists a directory's files and right after that its
// subdirectories, both from the same repository directory: the entries
// read for the first are kept for the second instead of reading the
// directory twice. Find_Names starts afresh; Find_Directories uses them up.
struct dir_scan {
    std::string dir;
    std::vector<std::pair<std::string, unsigned char>> ents;   // name, d_type
    bool valid = false;
};
static dir_scan last_scan;

// Adds every `x` for which `dir` holds `x,v`; -1 with errno when `dir`
// cannot be read. With `keep`, every entry read is kept in last_scan.
static int find_rcs(const char *dir, List *list, bool keep)
{
    DIR *d = opendir(dir);
    if (!d)
        return -1;
    std::vector<std::pair<std::string, unsigned char>> ents;
    errno = 0;
    while (struct dirent *dp = readdir(d)) {
        size_t len = strlen(dp->d_name);
        if (keep)
            ents.emplace_back(std::string(dp->d_name, len), dp->d_type);
        if (!ends_with_v(dp->d_name, len)) {
            errno = 0;
            continue;
        }
        std::string name(dp->d_name, len - 2);
        add_name(list, name.c_str(), FILES);
        errno = 0;
    }
    int e = errno;
    closedir(d);
    if (keep && e == 0) {
        last_scan.dir = dir;
        last_scan.ents = std::move(ents);
        last_scan.valid = true;
    }
    errno = e;
    return e ? -1 : 0;
}

List *Find_Names(const char *repository, int which, int aflag, List **optentries)
{
    List *files = getlist();
    last_scan.valid = false;
    last_scan.ents.clear();
    bool attic_if_tag = (which & SCAN_ATTIC_IF_TAG) && !(which & SCAN_ATTIC);
    if (which & SCAN_LOCAL) {
        List *entries = Entries_Open(aflag, nullptr);
        // Opening the entries list has just tried TRK/Tag.
        if (attic_if_tag && ParseTag_found_file())
            which |= SCAN_ATTIC;
        attic_if_tag = false;
        walklist(entries, add_entry_proc, files);
        if (optentries)
            *optentries = entries;
        else
            Entries_Close(entries);
    }
    if (attic_if_tag && isreadable(TRKADM_TAG))
        which |= SCAN_ATTIC;
    if ((which & SCAN_REPOS) && repository && !isreadable(TRKADM_ENTSTAT)) {
        if (find_rcs(repository, files, true) != 0) {
            error(0, errno, "cannot open directory %s", repository);
            dellist(&files);
            return nullptr;
        }
        if (which & SCAN_ATTIC) {
            std::string attic = std::string(repository) + "/Attic";
            if (find_rcs(attic.c_str(), files, false) != 0 && errno != ENOENT)
                error(1, errno, "cannot open directory %s", attic.c_str());
        }
    }
    sortlist(files, fsortcmp);
    return files;
}

static bool is_trkroot_dir(const char *dir)
{
    if (!TRKroot_directory || !isabsolute(dir))
        return false;
    std::string adm = std::string(TRKroot_directory) + "/" TRKROOTADM;
    return adm == dir;
}

static bool has_adm(const std::string &path)
{
    return isdir((path + "/" TRKADM).c_str());
}

// Adds `name`, an entry of `dir` of type `t` (a d_type), when it is a
// subdirectory that belongs to a walk.
static void consider_dir(const char *dir, const char *name, unsigned char t, List *list,
                         int checkadm, List *entries, bool in_trkroot)
{
    size_t len = strlen(name);
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 ||
        strcmp(name, "Attic") == 0 || strcmp(name, "#trk.lock") == 0 ||
        strcmp(name, TRKADM) == 0 || ends_with_v(name, len) ||
        (in_trkroot && strcmp(name, "Emptydir") == 0) ||
        (entries && findnode_fn(entries, name)))
        return;
    std::string path = std::string(dir) + "/" + name;
    if (t == DT_UNKNOWN || t == DT_LNK) {
        struct stat sb;
        if (lstat(path.c_str(), &sb) == 0)
            t = S_ISLNK(sb.st_mode) ? DT_LNK : S_ISDIR(sb.st_mode) ? DT_DIR : DT_REG;
    }
    bool keep;
    if (t == DT_LNK)
        keep = !checkadm && isdir(path.c_str());
    else
        keep = t == DT_DIR && (!checkadm || has_adm(path));
    if (keep)
        add_name(list, name, DIRS);
}

// Adds the subdirectories of `dir` that belong to a walk; nonzero with errno
// when `dir` cannot be read.
static int find_dirs(const char *dir, List *list, int checkadm, List *entries)
{
    bool in_trkroot = is_trkroot_dir(dir);
    if (!checkadm && !entries && last_scan.valid && last_scan.dir == dir) {
        for (const auto &e : last_scan.ents)
            consider_dir(dir, e.first.c_str(), e.second, list, checkadm, entries, in_trkroot);
        last_scan.valid = false;
        last_scan.ents.clear();
        return 0;
    }
    DIR *d = opendir(dir);
    if (!d)
        return 1;
    errno = 0;
    while (struct dirent *dp = readdir(d)) {
        consider_dir(dir, dp->d_name, dp->d_type, list, checkadm, entries, in_trkroot);
        errno = 0;
    }
    int e = errno;
    closedir(d);
    errno = e;
    return e ? 1 : 0;
}

static int add_subdir_proc(Node *node, void *closure)
{
    const Entnode *ent = (const Entnode *)node->data;
    if (ent->type == ENT_SUBDIR)
        add_name((List *)closure, ent->user, DIRS);
    return 0;
}

static int register_dir_proc(Node *node, void *closure)
{
    Subdir_Register((List *)closure, nullptr, node->key);
    return 0;
}

List *Find_Directories(const char *repository, int which, List *entries)
{
    List *dirs = getlist();
    if (which & SCAN_LOCAL) {
        List *own = nullptr;
        if (!entries && isfile(TRKADM_ENT))
            entries = own = Entries_Open(0, nullptr);
        struct stickydirtag *sdt =
            entries ? (struct stickydirtag *)entries->list->data : nullptr;
        if (!entries || (sdt && !sdt->subdirs)) {
            if (find_dirs(".", dirs, 1, entries) != 0)
                error(1, errno, "cannot open current directory");
            if (entries) {
                if (list_isempty(dirs))
                    Subdirs_Known(entries);
                else
                    walklist(dirs, register_dir_proc, entries);
            }
        } else {
            walklist(entries, add_subdir_proc, dirs);
        }
        if (own)
            Entries_Close(own);
    }
    if ((which & SCAN_REPOS) && repository) {
        if (find_dirs(repository, dirs, 0, nullptr) != 0)
            error(1, errno, "cannot open directory %s", repository);
    }
    sortlist(dirs, fsortcmp);
    return dirs;
}
