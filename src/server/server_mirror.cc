// The mirror of the client's working directory: the directories with their
// administrative files, the queued Entries lines, the files the client
// sends, the arguments, and the queued notifications.
//
// Invariants:
//  1. Everything the client names lands inside the mirror root: names of
//     files are single components other than TRK, "." and ".."; directory
//     names are relative, climb no more than Max-dotdot allowed (the root
//     then has as many extra levels), hold no TRK component, and every
//     component on the way is a real directory, never a link.
//  2. A repository named by Directory is the root or inside it, so every
//     TRK/Repository the server writes names a directory of the root.
//  3. A program file (TRK/Checkin.prog, TRK/Update.prog) is written only for
//     a program the modules file names for that role.
//  4. What the network process holds for the client (arguments, queued
//     Entries lines) is bounded; file data goes to disk in pieces.
#include "server_impl.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "buffer.h"
#include "checkout.h"
#include "client.h"
#include "entries.h"
#include "getdate.h"
#include "ignore.h"
#include "modules.h"
#include "myndbm.h"
#include "trk.h"

char *server_temp_dir = nullptr;
char *orig_server_temp_dir = nullptr;
int dont_delete_temp = 0;
char *dir_name = nullptr;
int max_dotdot_limit = 0;
char *server_dir = nullptr;
size_t held_bytes = 0;
std::vector<notify_note> notify_list;

static int dotdot_levels = 0;           // the extra levels under the mirror root
static bool ignores_loaded = false;     // Questionable has read the ignore rules
static std::string dir_rel;             // the client's name of the current directory
static dev_t mirror_dev;                // the mirror root as created
static ino_t mirror_ino;

// ---- the argument vector ----

static char server_word[] = "trk server";
int argument_count = 1;
char **argument_vector = nullptr;
static int argument_vector_size = 0;
static bool argument_since_command = false;

void clear_arguments(void)
{
    if (argument_vector == nullptr) {
        argument_vector_size = 2;
        argument_vector = static_cast<char **>(xmalloc(argument_vector_size * sizeof(char *)));
    } else {
        for (int i = 1; i < argument_count; i++) {
            held_bytes -= strlen(argument_vector[i]);
            free(argument_vector[i]);
        }
    }
    argument_vector[0] = server_word;
    argument_vector[1] = nullptr;
    argument_count = 1;
    argument_since_command = false;
}

// Counts `n` more bytes held for the client; past the bound the connection ends.
void hold(size_t n)
{
    held_bytes += n;
    if (held_bytes > SERVER_MAX_HELD)
        server_protocol_abort("E Protocol error: too much request data held");
}

void serve_argument(char *arg)
{
    if (error_pending())
        return;
    hold(strlen(arg));
    if (argument_count + 1 >= argument_vector_size) {
        argument_vector_size *= 2;
        argument_vector = static_cast<char **>(
            xrealloc(argument_vector, argument_vector_size * sizeof(char *)));
    }
    argument_vector[argument_count++] = xstrdup(arg);
    argument_vector[argument_count] = nullptr;
    argument_since_command = true;
}

void serve_argumentx(char *arg)
{
    if (error_pending())
        return;
    // Slot 0 is ours: a continuation needs an argument of the client's.
    if (!argument_since_command) {
        pending(0, "E Protocol error: Argumentx without Argument");
        return;
    }
    hold(strlen(arg) + 1);
    char *&last = argument_vector[argument_count - 1];
    size_t len = strlen(last);
    size_t add = strlen(arg);
    last = static_cast<char *>(xrealloc(last, len + add + 2));
    last[len] = '\n';
    memcpy(last + len + 1, arg, add + 1);
}

// ---- the mirror root ----

// Creates each missing directory on the way to `path` (which must be
// absolute); existing ones, and ones we may not create that exist, are fine.
static int make_parents(const std::string &path)
{
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        std::string prefix = path.substr(0, slash);
        if (mkdir(prefix.c_str(), 0777) < 0 && errno != EEXIST
            && !((errno == EACCES || errno == EROFS) && isdir(prefix.c_str())))
            return errno;
    }
    if (mkdir(path.c_str(), 0777) < 0 && errno != EEXIST)
        return errno;
    return 0;
}

void mirror_create(void)
{
    if (!isabsolute(Tmpdir)) {
        pending(0, "E Value of %s for TMPDIR is not absolute", Tmpdir);
        return;
    }
    std::string tmp = Tmpdir;
    if (tmp.size() > 1 && tmp.back() == '/')
        tmp.pop_back();
    int e = make_parents(tmp);
    if (e != 0) {
        pending(e, "E can't create temporary directory");
        return;
    }
    // A fresh directory of our own: one made beforehand by someone else
    // (or a link) is never adopted.
    std::string name = tmp + "/trk-serv" + std::to_string(getpid());
    if (mkdir(name.c_str(), 0700) < 0) {
        if (errno != EEXIST) {
            pending(errno, "E can't create temporary directory");
            return;
        }
        std::string templ = name + "-XXXXXX";
        if (mkdtemp(&templ[0]) == nullptr) {
            pending(errno, "E can't create temporary directory");
            return;
        }
        name = templ;
    }
    struct stat sb;
    if (lstat(name.c_str(), &sb) < 0 || !S_ISDIR(sb.st_mode) || sb.st_uid != geteuid()) {
        pending(EEXIST, "E can't create temporary directory");
        return;
    }
    mirror_dev = sb.st_dev;
    mirror_ino = sb.st_ino;
    orig_server_temp_dir = xstrdup(name.c_str());
    server_temp_dir = xstrdup(name.c_str());
    if (chmod(name.c_str(), S_IRWXU) < 0) {
        pending(errno, "E cannot change permissions on temporary directory");
        return;
    }
    // Anything written before the first Directory lands in the mirror.
    if (chdir(name.c_str()) < 0)
        pending(errno, "E cannot change to %s", name.c_str());
}

// Directory removal with plain system calls on descriptors (it also runs
// from signal handlers): entries are unlinked where they are, directories
// entered without following links.
struct linux_dirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

static void remove_contents(int dirfd)
{
    for (int pass = 0; pass < 4; pass++) {
        if (lseek(dirfd, 0, SEEK_SET) < 0)
            return;
        bool left = false;
        for (;;) {
            alignas(8) char buf[512];
            long n = syscall(SYS_getdents64, dirfd, buf, sizeof buf);
            if (n <= 0)
                break;
            for (long off = 0; off < n;) {
                auto *d = reinterpret_cast<struct linux_dirent64 *>(buf + off);
                off += d->d_reclen;
                const char *nm = d->d_name;
                if (strcmp(nm, ".") == 0 || strcmp(nm, "..") == 0)
                    continue;
                if (d->d_type != DT_DIR) {
                    if (unlinkat(dirfd, nm, 0) == 0)
                        continue;
                    if (errno != EISDIR && errno != EPERM) {
                        left = true;
                        continue;
                    }
                }
                int fd = openat(dirfd, nm, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (fd < 0 && errno == EACCES && fchmodat(dirfd, nm, S_IRWXU, 0) == 0)
                    fd = openat(dirfd, nm, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (fd < 0) {
                    left = true;
                    continue;
                }
                remove_contents(fd);
                close(fd);
                if (unlinkat(dirfd, nm, AT_REMOVEDIR) < 0)
                    left = true;
            }
        }
        if (!left)
            return;
    }
}

// The subdirectories below dirfd (named relative to the mirror root),
// deepest first; links are not followed.
static void list_dirs(int dirfd, const std::string &rel, std::vector<std::string> *out)
{
    if (lseek(dirfd, 0, SEEK_SET) < 0)
        return;
    std::vector<std::string> here;
    for (;;) {
        alignas(8) char buf[4096];
        long n = syscall(SYS_getdents64, dirfd, buf, sizeof buf);
        if (n <= 0)
            break;
        for (long off = 0; off < n;) {
            auto *d = reinterpret_cast<struct linux_dirent64 *>(buf + off);
            off += d->d_reclen;
            if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0)
                continue;
            struct stat sb;
            if (d->d_type == DT_DIR
                || (d->d_type == DT_UNKNOWN && fstatat(dirfd, d->d_name, &sb, AT_SYMLINK_NOFOLLOW) == 0
                    && S_ISDIR(sb.st_mode)))
                here.emplace_back(d->d_name);
        }
    }
    for (const std::string &name : here) {
        std::string sub = rel.empty() ? name : rel + "/" + name;
        int fd = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        list_dirs(fd, sub, out);
        close(fd);
        out->push_back(sub);
    }
}

// Empties and removes each directory of dirs[begin, end) in turn (one that
// still has a subdirectory stays for the final pass).
static void remove_dirs(int rootfd, const std::vector<std::string> &dirs, size_t begin, size_t end)
{
    for (size_t i = begin; i < end; i++) {
        int fd = openat(rootfd, dirs[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        for (;;) {
            alignas(8) char buf[4096];
            long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
            if (n <= 0)
                break;
            for (long off = 0; off < n;) {
                auto *d = reinterpret_cast<struct linux_dirent64 *>(buf + off);
                off += d->d_reclen;
                if (d->d_type != DT_DIR)
                    unlinkat(fd, d->d_name, 0);
            }
        }
        close(fd);
        unlinkat(rootfd, dirs[i].c_str(), AT_REMOVEDIR);
    }
}

// A big mirror is removed by several processes at once: on disks where
// each removal waits for the device, they wait side by side.
static void remove_in_parallel(int rootfd)
{
    std::vector<std::string> dirs;
    list_dirs(rootfd, "", &dirs);
    if (dirs.size() < 256)
        return;
    size_t workers = std::min<size_t>(8, dirs.size() / 128);
    std::vector<pid_t> pids;
    for (size_t w = 0; w < workers; w++) {
        pid_t pid = fork();
        if (pid < 0)
            break;
        if (pid == 0) {
            for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM})
                signal(sig, SIG_DFL);
            remove_dirs(rootfd, dirs, dirs.size() * w / workers, dirs.size() * (w + 1) / workers);
            _exit(0);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids)
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR)
            ;
}

void mirror_remove(bool parallel)
{
    if (orig_server_temp_dir == nullptr)
        return;
    int fd = open(orig_server_temp_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat sb;
    // Only the directory made at start, not whatever took its name since.
    if (fstat(fd, &sb) == 0 && sb.st_dev == mirror_dev && sb.st_ino == mirror_ino) {
        if (parallel)
            remove_in_parallel(fd);
        remove_contents(fd);
        close(fd);
        rmdir(orig_server_temp_dir);
        return;
    }
    close(fd);
}


// ---- checks on names ----

static bool is_adm_name(const std::string &name)
{
    return fncmp(name.c_str(), TRKADM) == 0;
}

// A name of a file in the current directory: one component other than
// TRK, "." and "..". Sets the pending error and returns false otherwise.
static bool check_file_name(const char *file)
{
    if (strchr(file, '/') != nullptr) {
        pending(0, "E protocol error: directory '%s' not within current directory", file);
        return false;
    }
    if (file[0] == '\0' || strcmp(file, ".") == 0 || strcmp(file, "..") == 0
        || is_adm_name(file)) {
        pending(0, "E protocol error: `%s' is not a valid file name", file);
        return false;
    }
    if (dir_name == nullptr) {
        pending(0, "E Protocol error: 'Directory' missing");
        return false;
    }
    return true;
}

static bool has_adm_component(const std::string &dir)
{
    size_t start = 0;
    for (;;) {
        size_t slash = dir.find('/', start);
        if (is_adm_name(dir.substr(start, slash == std::string::npos ? slash : slash - start)))
            return true;
        if (slash == std::string::npos)
            return false;
        start = slash + 1;
    }
}

// ---- queued Entries lines ----

// The lines waiting for the current directory, and where each name's line
// is (the first one queued for it).
static std::vector<std::string> entries;
static std::unordered_map<std::string, size_t> entry_index;

// The name field of an Entries line (between its first two slashes).
static std::string entry_name(const std::string &line)
{
    size_t a = line.find('/');
    if (a == std::string::npos)
        return std::string();
    size_t b = line.find('/', a + 1);
    if (b == std::string::npos)
        return std::string();
    return line.substr(a + 1, b - a - 1);
}

static void queue_entry(const std::string &line)
{
    hold(line.size() + 1);
    entry_index.emplace(entry_name(line), entries.size());
    entries.push_back(line);
}

static std::string *queued_entry(const char *file)
{
    auto it = entry_index.find(file);
    return it == entry_index.end() ? nullptr : &entries[it->second];
}

// Where the timestamp field (the fourth) starts, or npos.
static size_t timestamp_field(const std::string &line)
{
    size_t p = 0;
    for (int i = 0; i < 3; i++) {
        p = line.find('/', p);
        if (p == std::string::npos)
            return p;
        p++;
    }
    return p;
}

static void forget_entries(void)
{
    for (const std::string &e : entries)
        held_bytes -= e.size() + 1;
    entries.clear();
    entry_index.clear();
}

// Opens an administrative file of the current directory for writing,
// never through a link.
static int open_adm(const char *name, int flags)
{
    return open(name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | flags, 0666);
}

// Writes `len` bytes to the file; 0 or an errno value.
static int write_bytes(int fd, const char *p, size_t left)
{
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : EIO;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return 0;
}

static int write_all(int fd, const std::string &text)
{
    return write_bytes(fd, text.data(), text.size());
}

// The current directory as a mirror path without a final "/.", and
// whether its TRK/Entries is still to be created by the next write.
static std::string cur_path;
static bool cur_entries_new = false;
// Mirror directories whose components and administrative files this
// process has made or checked since the last command (which may change
// the mirror).
static std::unordered_set<std::string> known_dirs;

void forget_known_dirs(void)
{
    known_dirs.clear();
}

// The first line of a TRK/Entries the server creates: the subdirectories
// it registers are all there are, so the command need not scan for more.
static const char entries_head[] = "D\n";

void server_write_entries(void)
{
    if (entries.empty() && !cur_entries_new)
        return;
    if (dir_name == nullptr) {
        forget_entries();
        return;
    }
    int fd = open_adm(TRKADM_ENT, O_APPEND);
    if (fd < 0) {
        pending(errno, "E cannot open %s", TRKADM_ENT);
        forget_entries();
        return;
    }
    std::string text = cur_entries_new ? entries_head : "";
    cur_entries_new = false;
    for (const std::string &e : entries)
        text += e + "\n";
    int e = write_all(fd, text);
    if (e != 0)
        pending(e, "E cannot write to %s", TRKADM_ENT);
    if (close(fd) < 0)
        pending(errno, "E cannot close %s", TRKADM_ENT);
    forget_entries();
}

// ---- Directory ----

static std::string canonical(std::string path)
{
    while (path.size() > 2 && path.compare(path.size() - 2, 2, "/.") == 0)
        path.erase(path.size() - 2);
    return path;
}

// Makes each missing directory of the mirror path `path` (below the mirror
// root); every component that exists must be a directory and not a link.
static int make_mirror_dirs(const std::string &path)
{
    size_t base = strlen(orig_server_temp_dir);
    for (size_t slash = path.find('/', base + 1);; slash = path.find('/', slash + 1)) {
        std::string prefix = slash == std::string::npos ? path : path.substr(0, slash);
        if (known_dirs.count(canonical(prefix)) == 0) {
            struct stat sb;
            if (lstat(prefix.c_str(), &sb) == 0) {
                if (!S_ISDIR(sb.st_mode))
                    return ENOTDIR;
            } else if (errno != ENOENT || mkdir(prefix.c_str(), 0777) < 0) {
                return errno;
            }
        }
        if (slash == std::string::npos)
            return 0;
    }
}

// Writes `text` as the whole file `name` (relative to the current
// directory); 0 or an errno value.
static int write_file(const std::string &name, const std::string &text)
{
    int fd = open_adm(name.c_str(), O_TRUNC);
    if (fd < 0)
        return errno;
    int e = write_all(fd, text);
    if (close(fd) < 0 && e == 0)
        e = errno;
    return e;
}

// Creates dir/TRK unless it is there; *existed tells which.
static int make_adm_dir(const std::string &dir, bool *existed)
{
    std::string adm = dir + "/" TRKADM;
    bool made = mkdir(adm.c_str(), 0777) == 0;
    if (!made && errno != EEXIST)
        return errno;
    *existed = !made;
    if (made)
        return 0;
    struct stat sb;
    if (lstat(adm.c_str(), &sb) < 0)
        return errno;
    return S_ISDIR(sb.st_mode) ? 0 : ENOTDIR;
}

// The Entries line of subdirectory `child`, for directory `dir`: queued
// when dir is the current directory, else appended at once.
static int register_subdir(const std::string &dir, const std::string &child)
{
    if (child == "." || child == "..")
        return 0;
    std::string line = "D/" + child + "////";
    if (dir_name != nullptr && dir == cur_path) {
        queue_entry(line);
        return 0;
    }
    int fd = open_adm((dir + "/" TRKADM_ENT).c_str(), O_APPEND);
    if (fd < 0)
        return errno;
    int e = write_all(fd, line + "\n");
    if (close(fd) < 0 && e == 0)
        e = errno;
    return e;
}

// Gives `path` (the new current directory, repository `repos_text`) and
// every level above it up to `base` that lacks them administrative files,
// registering each new level as a subdirectory of the one above; a level
// that had them was done by an earlier request, and so was everything
// above it. *leaf_new: path's files were made now (its Entries are left
// for the next write). 0 or the first errno.
static int create_adm_p(const std::string &base, const std::string &path,
                        const std::string &repos_text, bool *leaf_new)
{
    std::string level = path;
    std::string child;
    bool child_new = false;
    for (bool leaf = true;; leaf = false) {
        bool existed = known_dirs.count(level) != 0;
        if (!existed) {
            int e = make_adm_dir(level, &existed);
            if (e != 0)
                return e;
        }
        if (leaf)
            *leaf_new = !existed;
        if (!existed) {
            std::string text = repos_text;
            if (!leaf) {
                char *empty = emptydir_name();
                text = std::string(empty) + "\n";
                free(empty);
            }
            int e = write_file(level + "/" TRKADM_REP, text);
            if (e == 0 && !leaf) {
                std::string lines = std::string(entries_head) + "D/" + child + "////\n";
                child_new = false;
                e = write_file(level + "/" TRKADM_ENT, child == "." || child == ".." ? entries_head
                                                                                      : lines);
            }
            if (e != 0)
                return e;
        }
        if (child_new) {
            int e = register_subdir(level, child);
            if (e != 0)
                return e;
        }
        // A cache: a client naming ever more directories cannot grow it without end.
        if (known_dirs.size() >= 65536)
            known_dirs.clear();
        known_dirs.insert(level);
        if (existed || level.size() <= base.size())
            return 0;
        size_t slash = level.rfind('/');
        child = level.substr(slash + 1);
        child_new = true;
        level.erase(slash);
    }
}

static void dirswitch(const std::string &dir, const std::string &repos)
{
    if (error_pending()) {
        server_write_entries();
        return;
    }
    const char *refusal = nullptr;
    if (isabsolute(dir.c_str()))
        refusal = "E absolute pathname `%s' illegal for server";
    else if (pathname_levels(dir.c_str()) > max_dotdot_limit)
        refusal = "E protocol error: `%s' has too many ..";
    else if (dir.empty() || dir.back() == '/')
        refusal = "E protocol error: invalid directory syntax in %s";
    else if (has_adm_component(dir))
        refusal = "E protocol error: directory `%s' names an administrative directory";
    if (refusal != nullptr) {
        server_write_entries();
        pending(0, refusal, dir.c_str());
        return;
    }
    std::string base = canonical(server_temp_dir);
    std::string path = canonical(std::string(server_temp_dir) + "/" + dir);
    if (path.size() + 64 >= PATH_MAX) {
        server_write_entries();
        pending(ENAMETOOLONG, "E cannot mkdir %s", path.c_str());
        return;
    }
    std::string repos_text = repos;
    if (dir == "." && repos == TRKroot_directory)
        repos_text += "/.";
    repos_text += "\n";
    int e = make_mirror_dirs(path);
    const char *what = "E cannot mkdir %s";
    bool leaf_new = false;
    if (e == 0) {
        what = "E cannot create_adm_p %s";
        e = create_adm_p(base, path, repos_text, &leaf_new);
    }
    server_write_entries();
    if (e != 0) {
        pending(e, what, path.c_str());
        return;
    }
    free(dir_name);
    dir_name = xstrdup(path.c_str());
    dir_rel = dir;
    cur_path = path;
    if (chdir(path.c_str()) < 0) {
        pending(errno, "E cannot change to %s", path.c_str());
        return;
    }
    cur_entries_new = leaf_new;
    if (!leaf_new) {
        e = write_file(TRKADM_REP, repos_text);
        if (e != 0)
            pending(e, "E cannot write to %s", TRKADM_REP);
    }
}

// The repository must be the root or a directory inside it.
static bool repository_within_root(const std::string &repos)
{
    std::string root = TRKroot_directory;
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    if (repos == root)
        return true;
    std::string prefix = root == "/" ? root : root + "/";
    if (repos.compare(0, prefix.size(), prefix) != 0)
        return false;
    return pathname_levels(repos.c_str() + prefix.size()) == 0;
}

static bool read_data_line(std::string *line, const char *what, const char *name)
{
    int status = server_read_line(line);
    if (status == 0)
        return true;
    if (status == -1)
        pending(0, "E end of file reading %s for %s", what, name);
    else
        pending(status == -2 ? ENOMEM : status, "E error reading %s for %s", what, name);
    return false;
}

void serve_directory(char *arg)
{
    std::string dir = arg;
    std::string repos;
    if (!read_data_line(&repos, "repository", dir.c_str()))
        return;
    if (error_pending())
        return;
    if (!isabsolute(repos.c_str())) {
        pending(0, "E protocol error: %s is not absolute", repos.c_str());
        return;
    }
    if (!repository_within_root(repos)) {
        pending(0, "E protocol error: directory '%s' not within root '%s'", repos.c_str(),
                TRKroot_directory);
        return;
    }
    dirswitch(dir, repos);
}

void skip_directory_data(void)
{
    std::string repos;
    (void)server_read_line(&repos);
}

void serve_max_dotdot(char *arg)
{
    if (error_pending())
        return;
    if (arg[0] == '-')
        return;
    int n = 0;
    for (const char *p = arg; *p; p++) {
        if (*p < '0' || *p > '9' || n > SERVER_MAX_DOTDOT) {
            n = SERVER_MAX_DOTDOT + 1;
            break;
        }
        n = n * 10 + (*p - '0');
    }
    if (arg[0] == '\0' || dotdot_levels + n > SERVER_MAX_DOTDOT) {
        pending(0, "E protocol error: Max-dotdot %s is not a count up to %d", arg,
                SERVER_MAX_DOTDOT);
        return;
    }
    std::string root = server_temp_dir;
    for (int i = 0; i < n; i++)
        root += "/d";
    free(server_temp_dir);
    server_temp_dir = xstrdup(root.c_str());
    dotdot_levels += n;
    max_dotdot_limit = n;
}

// ---- per-directory state ----

static bool need_directory(void)
{
    if (dir_name != nullptr)
        return true;
    pending(0, "E Protocol error: 'Directory' missing");
    return false;
}

void serve_static_directory(char *)
{
    if (error_pending() || !need_directory())
        return;
    int e = write_file(TRKADM_ENTSTAT, "");
    if (e != 0)
        pending(e, "E cannot open %s", TRKADM_ENTSTAT);
}

void serve_sticky(char *arg)
{
    if (error_pending() || !need_directory())
        return;
    int e = write_file(TRKADM_TAG, std::string(arg) + "\n");
    if (e != 0)
        pending(e, "E cannot write to %s", TRKADM_TAG);
}

// A module definition's -i or -u value, scanned as the modules reader
// scans its options: a flag word may bundle letters, an option's value is
// the rest of the word or the next word, and the first non-option ends them.
static bool definition_names(const char *value, char letter, const char *prog)
{
    std::vector<std::string> words;
    for (const char *p = value; *p;) {
        while (*p == ' ' || *p == '\t')
            p++;
        const char *start = p;
        while (*p && *p != ' ' && *p != '\t')
            p++;
        if (p > start)
            words.emplace_back(start, p - start);
    }
    static const char with_value[] = "dioestu";
    for (size_t i = 0; i < words.size(); i++) {
        const std::string &w = words[i];
        if (w.size() < 2 || w[0] != '-' || w == "--")
            return false;
        for (size_t k = 1; k < w.size(); k++) {
            char c = w[k];
            if (strchr(with_value, c) == nullptr)
                continue;
            std::string val;
            if (k + 1 < w.size())
                val = w.substr(k + 1);
            else if (i + 1 < words.size())
                val = words[++i];
            if (c == letter && val == prog)
                return true;
            break;
        }
    }
    return false;
}

int modules_name_program(int which, const char *prog)
{
    if (TRKroot_directory == nullptr)
        return 0;
    DBM *db = open_module();
    if (db == nullptr)
        return 0;
    char letter = which == 0 ? 'i' : 'u';
    bool found = false;
    for (datum key = mydbm_firstkey(db); key.dptr != nullptr && !found;
         key = mydbm_nextkey(db)) {
        datum val = mydbm_fetch(db, key);
        if (val.dptr == nullptr)
            continue;
        std::string value(val.dptr, static_cast<size_t>(val.dsize));
        found = definition_names(value.c_str(), letter, prog);
    }
    close_module(db);
    return found;
}

static void write_prog(const char *file, int which, const char *prog)
{
    // Any other text would make the server run a program of the client's
    // choice: it is not recorded.
    if (!modules_name_program(which, prog))
        return;
    int e = write_file(file, std::string(prog) + "\n");
    if (e != 0)
        pending(e, "E cannot write to %s", file);
}

void serve_checkin_prog(char *arg)
{
    if (error_pending() || !need_directory())
        return;
    write_prog(TRKADM_CIPROG, 0, arg);
}

void serve_update_prog(char *arg)
{
    if (error_pending() || !need_directory())
        return;
    if (!check_command_legal_p("commit")) {
        pending(0, "E Flag -u in modules not allowed in readonly mode");
        return;
    }
    write_prog(TRKADM_UPROG, 1, arg);
}

// ---- Entry, Kopt, Checkin-time ----

static std::optional<std::string> kopt;
static bool checkin_time_valid = false;
static time_t checkin_time;

void serve_entry(char *arg)
{
    if (error_pending())
        return;
    std::string line = arg;
    std::string name = entry_name(line);
    if (name.empty() || name == "." || name == ".." || is_adm_name(name)) {
        pending(0, "E protocol error: invalid Entry line `%s'", arg);
        return;
    }
    if (!need_directory())
        return;
    queue_entry(line);
}

void serve_kopt(char *arg)
{
    if (error_pending())
        return;
    if (kopt) {
        pending(0, "E protocol error: duplicate Kopt request: %s", arg);
        return;
    }
    if (strlen(arg) > 10) {
        pending(0, "E protocol error: invalid Kopt request: %s", arg);
        return;
    }
    kopt = arg;
}

void serve_checkin_time(char *arg)
{
    if (error_pending())
        return;
    if (checkin_time_valid) {
        pending(0, "E protocol error: duplicate Checkin-time request: %s", arg);
        return;
    }
    time_t t = get_date(arg, nullptr);
    if (t == (time_t)-1) {
        pending(0, "E cannot parse date %s", arg);
        return;
    }
    checkin_time = t;
    checkin_time_valid = true;
}

// ---- the state of one file ----

static void mark_modified(const char *file)
{
    std::string *line = queued_entry(file);
    if (line != nullptr) {
        if (kopt) {
            pending(0, "E protocol error: both Kopt and Entry for %s", file);
            kopt.reset();
            return;
        }
        size_t ts = timestamp_field(*line);
        if (ts == std::string::npos)
            return;
        size_t end = line->find('/', ts);
        if (line->compare(ts, end == std::string::npos ? end : end - ts, "M") != 0) {
            line->insert(ts, "M");
            hold(1);
        }
        return;
    }
    std::string options = kopt ? *kopt : std::string();
    kopt.reset();
    queue_entry(std::string("/") + file + "//D/" + options + "/");
}

void serve_is_modified(char *arg)
{
    if (error_pending() || !check_file_name(arg))
        return;
    mark_modified(arg);
}

void serve_unchanged(char *arg)
{
    if (error_pending() || !check_file_name(arg))
        return;
    std::string *line = queued_entry(arg);
    if (line == nullptr)
        return;
    size_t ts = timestamp_field(*line);
    if (ts == std::string::npos || (ts < line->size() && (*line)[ts] == '='))
        return;
    line->insert(ts, "=");
    hold(1);
}

// ---- Modified ----

// A length line: decimal digits only, below a bound that leaves room for
// sums; z first for gzip data.
static bool parse_size(const std::string &text, bool *gzipped, unsigned long long *size)
{
    size_t i = 0;
    *gzipped = !text.empty() && text[0] == 'z';
    if (*gzipped)
        i = 1;
    if (i == text.size() || text.size() - i > 15)
        return false;
    unsigned long long n = 0;
    for (; i < text.size(); i++) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        n = n * 10 + static_cast<unsigned>(text[i] - '0');
    }
    *size = n;
    return true;
}

// Reads the mode and length lines of a Modified request; false (after a
// pending error) when they cannot be read. A malformed length ends the
// connection: the data that follows cannot be found.
static bool read_modified_header(const char *file, std::string *mode, bool *gzipped,
                                 unsigned long long *size)
{
    std::string text;
    if (!read_data_line(mode, "mode", file) || !read_data_line(&text, "size", file))
        return false;
    if (!parse_size(text, gzipped, size))
        server_protocol_abort("E Protocol error: invalid length in Modified request");
    return true;
}

// Consumes `size` bytes of file data, handing each piece to sink (which may
// be null); 0, or the read's status.
template <typename Sink>
static int read_file_data(unsigned long long size, Sink sink)
{
    while (size > 0) {
        char *data = nullptr;
        int got = 0;
        size_t want = size < (1 << 20) ? static_cast<size_t>(size) : (1 << 20);
        int status = buf_read_data(buf_from_net, want, &data, &got);
        if (status != 0)
            return status;
        if (got <= 0)
            continue;
        sink(data, static_cast<size_t>(got));
        size -= static_cast<unsigned long long>(got);
    }
    return 0;
}

static void discard_data(unsigned long long size)
{
    (void)read_file_data(size, [](const char *, size_t) {});
}

void skip_modified_data(char *arg)
{
    std::string mode;
    bool gzipped;
    unsigned long long size;
    if (read_modified_header(arg, &mode, &gzipped, &size))
        discard_data(size);
}

// Receives the file's bytes into `file` in the current directory.
static void receive_file(const char *file, bool gzipped, unsigned long long size)
{
    int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        pending(errno, "E cannot open %s", file);
        discard_data(size);
        return;
    }
    int write_errno = 0;
    struct gunzip_state *gz = gzipped ? gunzip_begin(fd, file) : nullptr;
    bool gz_failed = false;
    int status = read_file_data(size, [&](const char *data, size_t n) {
        if (gz != nullptr) {
            if (!gz_failed && gunzip_feed(gz, reinterpret_cast<const unsigned char *>(data), n))
                gz_failed = true;
            return;
        }
        if (write_errno == 0)
            write_errno = write_bytes(fd, data, n);
    });
    if (gz != nullptr && gunzip_end(gz) != 0)
        gz_failed = true;
    if (status == -1)
        pending(0, "E premature end of file from client");
    else if (status != 0)
        pending(status == -2 ? ENOMEM : status, "E error reading from client");
    else if (gz_failed)
        pending(0, "E aborting due to compression error");
    else if (write_errno != 0)
        pending(write_errno, "E unable to write");
    if (close(fd) < 0)
        pending(errno, "E cannot close %s", file);
    if (error_pending() && !pending_error_text.empty()
        && pending_error_text.find(", file ") == std::string::npos)
        pending_error_text += std::string(", file ") + file;
}

void serve_modified(char *arg)
{
    std::string file = arg;
    std::string mode;
    bool gzipped = false;
    unsigned long long size = 0;
    if (!read_modified_header(file.c_str(), &mode, &gzipped, &size))
        return;
    if (error_pending() || !check_file_name(file.c_str())) {
        discard_data(size);
        return;
    }
    receive_file(file.c_str(), gzipped, size);
    if (error_pending())
        return;
    if (checkin_time_valid) {
        struct utimbuf t = {checkin_time, checkin_time};
        if (utime(file.c_str(), &t) < 0)
            pending(errno, "E cannot utime %s", file.c_str());
        checkin_time_valid = false;
    }
    int e = change_mode(file.c_str(), mode.c_str(), 0);
    if (e != 0)
        pending(e, "E cannot change mode for %s", file.c_str());
    if (kopt)
        mark_modified(file.c_str());
}

// ---- Notify ----

void skip_notify_data(void)
{
    std::string line;
    (void)server_read_line(&line);
}

void serve_notify(char *arg)
{
    std::string file = arg;
    std::string line;
    if (!read_data_line(&line, "notification", file.c_str()))
        return;
    if (error_pending() || !check_file_name(file.c_str()))
        return;
    // type TAB time TAB host TAB working-directory TAB watches [TAB ...]
    std::vector<std::string> fields;
    if (line.size() >= 2 && line[1] == '\t' && line.find('+') == std::string::npos) {
        size_t start = 2;
        for (int i = 0; i < 4; i++) {
            size_t tab = line.find('\t', start);
            if (tab == std::string::npos && i < 3)
                break;
            fields.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
            if (tab == std::string::npos)
                break;
            start = tab + 1;
        }
    }
    if (fields.size() < 4) {
        pending(0, "E Protocol error; misformed Notify request");
        return;
    }
    hold(line.size() + dir_rel.size());
    notify_note note;
    note.dir = dir_name;
    note.rel = dir_rel;
    note.filename = file;
    note.type = line[0];
    note.val = fields[0] + "+" + fields[1] + "+" + fields[2];
    note.watches = fields[3];
    notify_list.push_back(note);
}

// ---- Questionable ----

void serve_questionable(char *arg)
{
    if (dir_name == nullptr) {
        buf_output0(buf_to_net, "E Protocol error: 'Directory' missing\n");
        return;
    }
    if (error_pending() || !check_file_name(arg))
        return;
    if (!ignores_loaded) {
        ign_setup();
        ignores_loaded = true;
    }
    if (ign_name(arg))
        return;
    buf_output0(buf_to_net, "M ? ");
    if (dir_rel != ".") {
        buf_output(buf_to_net, dir_rel.data(), dir_rel.size());
        buf_append_char(buf_to_net, '/');
    }
    buf_output0(buf_to_net, arg);
    buf_append_char(buf_to_net, '\n');
}

// ---- paths named by the command's arguments ----

void server_pathname_check(const char *path)
{
    if (isabsolute(path))
        error(1, 0, "absolute pathname `%s' illegal for server", path);
    if (pathname_levels(path) > max_dotdot_limit) {
        error(0, 0, "protocol error: `%s' contains more leading ..", path);
        error(1, 0, "than the %d which Max-dotdot specified", max_dotdot_limit);
    }
}

void mirror_reset(void)
{
    free(server_temp_dir);
    free(orig_server_temp_dir);
    free(dir_name);
    free(server_dir);
    server_temp_dir = orig_server_temp_dir = dir_name = server_dir = nullptr;
    dont_delete_temp = 0;
    max_dotdot_limit = 0;
    dotdot_levels = 0;
    dir_rel.clear();
    cur_path.clear();
    cur_entries_new = false;
    known_dirs.clear();
    ignores_loaded = false;
    kopt.reset();
    checkin_time_valid = false;
    forget_entries();
    notify_list.clear();
    clear_arguments();
    held_bytes = 0;
}
