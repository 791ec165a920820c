// The client's response handlers: the responses table, finding (and
// creating) the directory a response names, and applying files, entries,
// modes, times, sticky tags and messages.
//
// Every name from the server is checked before it is used as a path: see
// check_server_directory and check_file_name. Nothing is written until the
// response's directory and file name have passed.
#include "client.h"

#include <fcntl.h>
#include <md5.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client_impl.h"
#include "entries.h"
#include "getdate.h"
#include "ignore.h"
#include "rcs.h"
#include "trk.h"
#include "watch.h"

// Turns the lines the server sends into changes in the working directory. get_server_responses
// reads a line, looks its first word up in the responses table and runs the handler, until ok or
// error arrives. Handlers for files and directories go through call_in_directory, which reads the
// repository line, moves the process into the directory and calls back with its open entries list;
// the callback reads whatever lines remain. Mode, Mod-time and Checksum only store a value for a
// later file response, so they have to come before it. Failed patches and failure_exit outlive the
// loop for the command to look at.
List *last_entries = nullptr;
// Directory of the last response, relative to toplevel_wd. While it is unchanged,
// call_in_directory neither changes directory nor reopens the entries; null makes the next
// response do both.
char *last_dir_name = nullptr;
char *toplevel_wd = nullptr;
int failure_exit = 0;
char **failed_patches = nullptr;
int failed_patches_count = 0;

// Owned string from a Mode response, waiting for the next file response; null when none waits.
static char *stored_mode = nullptr;
static time_t stored_modtime;
static int stored_modtime_valid = 0;
// The 16 raw digest bytes decoded from a Checksum response; they mean something only while
// stored_checksum_valid is set.
static unsigned char stored_checksum[16];
static int stored_checksum_valid = 0;
// A file name from the server's tagged text, held back until the outcome for the file is known, so
// that print_updated can put U or C in front of it. Null when nothing is waiting.
static char *updated_fname = nullptr;
// Set between the +updated and -updated tags; handle_mt reads tags differently while it is 1.
static int updated_seen = 0;

// Gathers the pieces of the merge hint between +importmergecmd and -importmergecmd. The have flags
// record that a tag arrived, which an empty string could not show.
static struct {
    int seen;
    int conflicts;
    std::string mergetag1, mergetag2, repository;
    bool have1, have2, haverepos;
} importmergecmd;

// A program name and the directory, relative to the starting directory, whose administrative file
// will receive it in do_deferred_progs.
struct save_prog {
    std::string name;
    std::string dir;
};
static std::vector<save_prog> checkin_progs;
static std::vector<save_prog> update_progs;

// Leaves last_entries open and failed_patches in place. Since last_dir_name becomes null, the next
// response takes the changed-directory path in call_in_directory, which closes the leftover list
// before opening another.
void client_reset_responses(void)
{
    free(stored_mode);
    stored_mode = nullptr;
    stored_modtime_valid = 0;
    stored_checksum_valid = 0;
    free(updated_fname);
    updated_fname = nullptr;
    updated_seen = 0;
    importmergecmd = {};
    free(last_dir_name);
    last_dir_name = nullptr;
    failure_exit = 0;
}

// Goes beyond client_reset_responses: it also closes the entries and empties the arrays. The
// strings are freed before the array that owns them, and pointers and counts return to null and
// zero together, because the growing code passes the old pointer to xrealloc. With toplevel_wd
// null, the next conversation takes its own current directory as the top.
void client_reset_for_test(void)
{
    client_reset_responses();
    if (last_entries != nullptr) {
        Entries_Close(last_entries);
        last_entries = nullptr;
    }
    for (int i = 0; i < failed_patches_count; i++)
        free(failed_patches[i]);
    free(failed_patches);
    failed_patches = nullptr;
    failed_patches_count = 0;
    for (int i = 0; i < modules_count; i++)
        free(modules_vector[i]);
    free(modules_vector);
    modules_vector = nullptr;
    modules_count = modules_allocated = 0;
    checkin_progs.clear();
    update_progs.clear();
    free(toplevel_wd);
    toplevel_wd = nullptr;
    last_register_time = 0;
}

// ---- names from the server ----

void check_server_directory(const std::string &dir)
{
    if (isabsolute(dir.c_str()))
        error(1, 0, "protocol error: the server named the absolute directory `%s'", dir.c_str());
    // Level below the starting directory. With client_dotdot_sent 0, "a/../b" runs 1, 0, 1 and
    // passes, while "a/../../b" reaches -1 and ends the client. With client_dotdot_sent 1, "../b"
    // is accepted at -1.
    int depth = 0;
    size_t start = 0;
    // The last component sets start to size + 1, which ends the loop. When start equals the size,
    // after a trailing slash or for an empty name, one more pass sees an empty component and skips
    // it.
    while (start <= dir.size()) {
        size_t slash = dir.find('/', start);
        if (slash == std::string::npos)
            slash = dir.size();
        std::string comp = dir.substr(start, slash - start);
        start = slash + 1;
        if (comp.empty() || comp == ".")
            continue;
        if (comp == "..") {
            // Tested at each ".." and not on the final depth: "../x" finishes at level 0 but has
            // been outside on the way, so it is refused when the limit is 0.
            if (--depth < -client_dotdot_sent)
                error(1, 0, "protocol error: the directory `%s' is outside the working directory",
                      dir.c_str());
            continue;
        }
        // Applies at whatever depth the component stands, so neither the administrative directory
        // nor something below it can be named. The first two messages have status 0 so that the
        // third, with status 1, ends the client after they are printed.
        if (fncmp(comp.c_str(), TRKADM) == 0) {
            error(0, 0, "cannot create a directory named %s", dir.c_str());
            error(0, 0, "because TRK uses \"%s\" for its own uses", TRKADM);
            error(1, 0, "rename the directory and try again");
        }
        depth++;
    }
}

// A file name a response will create, remove or copy to.
static void check_file_name(const char *filename, const char *short_pathname)
{
    // The name has to be one plain component, because the callbacks use it relative to the
    // directory just entered. An empty name arises when the repository line ends in a slash;
    // call_in_directory lets that pass for directory responses, so callbacks that touch a named
    // file call this first.
    if (filename[0] == '\0' || strcmp(filename, ".") == 0 || strcmp(filename, "..") == 0
        || strchr(filename, '/') != nullptr || fncmp(filename, TRKADM) == 0)
        error(1, 0, "protocol error: the server named the file `%s'", short_pathname);
}

// ---- finding the directory ----

typedef void (*dir_func)(void *data, List *ent_list, const char *short_pathname,
                         const char *filename);

// Falls back to the root while no top repository is known. call_in_directory strips this prefix
// and create_directories puts it back, so both must take it from here.
static std::string toplevel_repos_or_root(void)
{
    return toplevel_repos != nullptr ? toplevel_repos : TRKroot_directory;
}

// Creates the missing components of dir_name one at a time, each with its
// administrative directory and registered in its parent.
static void create_directories(const std::string &dir_name, const std::string &reposdirname,
                               bool reposdirname_absolute)
{
    const std::string top = toplevel_repos_or_root();
    // dpos and rpos walk the two paths in step. For "a/b/c" and "x/y/z" below top, the passes
    // handle a with top/x, a/b with top/x/y, and a/b/c with top/x/y/z.
    size_t dpos = 0;
    size_t rpos = 0;
    bool rdone = false;                 // the repository components are used up
    for (;;) {
        size_t dslash = dir_name.find('/', dpos);
        std::string dir;
        size_t rprefix;                 // length of the repository prefix to record
        bool partial;
        if (dslash != std::string::npos) {
            dir = dir_name.substr(0, dslash);
            dpos = dslash + 1;
            size_t rslash = rdone ? std::string::npos : reposdirname.find('/', rpos);
            // The repository path may have fewer components than the local one. From then on the
            // levels record the whole of it: "a/b/c" with "m" gives top/m to a, a/b and a/b/c.
            if (rslash == std::string::npos) {
                rdone = true;
                rprefix = reposdirname.size();
                partial = false;
            } else {
                rprefix = rslash;
                rpos = rslash + 1;
                partial = true;
            }
        } else {
            dir = dir_name;
            rprefix = reposdirname.size();
            partial = false;
        }
        // A nonzero return from mkdir_if_needed skips the level, so its administrative files are
        // not written again. An export makes bare directories and registers nothing.
        if (!mkdir_if_needed(dir.c_str()) && strcmp(command_name, "export") != 0) {
            std::string repo = reposdirname_absolute ? std::string() : top + "/";
            // An intermediate level had to be made, so the server named a deep directory without
            // first naming its parent. The repository recorded for it is then inferred from the
            // matching prefix.
            if (partial)
                error(0, 0, "warning: server is not creating directories one at a time");
            repo += reposdirname.substr(0, rprefix);
            Create_Admin(dir.c_str(), dir.c_str(), repo.c_str(), nullptr, nullptr, 0, 0);
            // Registers the last component in its parent: "a/b" is entered as "b" in "a", and a
            // first-level directory is entered with a null parent.
            size_t b = dir.rfind('/');
            if (b == std::string::npos)
                Subdir_Register(nullptr, nullptr, dir.c_str());
            else
                Subdir_Register(nullptr, dir.substr(0, b).c_str(), dir.c_str() + b + 1);
        }
        if (dslash == std::string::npos)
            break;
    }
}

// Takes the directory from the response line and the file name from the end of the repository
// line. With top "/r", pathname "sub/" and repository line "/r/sub/f.c", the results are dir_name
// "sub", reposdirname "sub", filename "f.c" and short_pathname "sub/f.c". func runs inside the
// directory, with a null entries list during an export.
static void call_in_directory(const char *pathname, dir_func func, void *data)
{
    std::string reposname = read_line_str();
    std::string top = toplevel_repos_or_root();
    bool reposdirname_absolute = true;
    std::string short_repos = reposname;
    // The slash after the prefix is required: with top "/r", the line "/r2/x" is not below it and
    // stays absolute. The strict size comparison also keeps the index in range when the line
    // equals top.
    if (reposname.size() > top.size() && reposname.compare(0, top.size(), top) == 0
        && reposname[top.size()] == '/') {
        reposdirname_absolute = false;
        short_repos = reposname.substr(top.size() + 1);
    }
    size_t rs = short_repos.rfind('/');
    std::string reposdirname = rs == std::string::npos ? std::string(".") : short_repos.substr(0, rs);
    std::string filename = rs == std::string::npos ? short_repos : short_repos.substr(rs + 1);

    std::string path = pathname;
    size_t ps = path.rfind('/');
    std::string dir_name = ps == std::string::npos ? std::string(".") : path.substr(0, ps);
    // A pathname of "/" leaves nothing before its slash. Restoring the slash lets
    // check_server_directory recognise it as absolute instead of passing an empty name.
    if (dir_name.empty())
        dir_name = "/";
    check_server_directory(dir_name);
    std::string short_pathname = path + filename;
    // An empty filename is allowed at this point because directory responses name no file. The
    // file callbacks apply the stricter check_file_name.
    if (strcmp(filename.c_str(), ".") == 0 || strcmp(filename.c_str(), "..") == 0
        || (!filename.empty() && fncmp(filename.c_str(), TRKADM) == 0))
        error(1, 0, "protocol error: the server named the file `%s'", short_pathname.c_str());
    if (client_prune_dirs)
        add_prune_candidate(dir_name.c_str());

    // Consecutive responses for one directory reuse the current directory and the open list. This
    // relies on callbacks leaving the process where they found it.
    if (last_dir_name == nullptr || dir_name != last_dir_name) {
        if (strcmp(command_name, "export") != 0 && last_entries != nullptr) {
            // Closed before the chdir calls below, because the list was opened from inside the
            // directory being left.
            Entries_Close(last_entries);
            last_entries = nullptr;
        }
        free(last_dir_name);
        last_dir_name = xstrdup(dir_name.c_str());
        // Recorded before this function first changes directory, since the names the server sends
        // are relative to the place where the command started.
        if (toplevel_wd == nullptr) {
            toplevel_wd = getcwd(nullptr, 0);
            if (toplevel_wd == nullptr)
                error(1, errno, "could not get working directory");
        }
        // Returns to the top first: going from "a" to "b" directly would look for "a/b".
        if (chdir(toplevel_wd) < 0)
            error(1, errno, "could not chdir to %s", toplevel_wd);
        bool newdir = false;
        // The top directory itself has no administrative directory yet. The repository is recorded
        // with a final "/.", so "/r" becomes "/r/." and "/r/." stays as it is; the size test keeps
        // the compare offset from wrapping below zero.
        if (!reposdirname_absolute && dir_name == "." && !isdir(TRKADM)
            && strcmp(command_name, "export") != 0) {
            std::string repo = top;
            if (repo.size() < 2 || repo.compare(repo.size() - 2, 2, "/.") != 0)
                repo += "/.";
            newdir = true;
            Create_Admin(".", ".", repo.c_str(), nullptr, nullptr, 0, 1);
        }
        // The chdir doubles as the test for existence. ENOENT means the directory has to be
        // created, other errors end the client, and the second attempt must succeed.
        if (chdir(dir_name.c_str()) < 0) {
            if (errno != ENOENT)
                error(1, errno, "could not chdir to %s", dir_name.c_str());
            newdir = true;
            create_directories(dir_name, reposdirname, reposdirname_absolute);
            if (chdir(dir_name.c_str()) < 0)
                error(1, errno, "could not chdir to %s", dir_name.c_str());
        } else if (strcmp(command_name, "export") != 0 && !isdir(TRKADM)) {
            // The directory exists but is not under administration, so it is taken over as it
            // stands. newdir stays false, because it may already hold subdirectories that the
            // branch below must look for.
            std::string repo = reposdirname_absolute ? reposdirname : top + "/" + reposdirname;
            Create_Admin(".", pathname, repo.c_str(), nullptr, nullptr, 0, 1);
        }
        if (strcmp(command_name, "export") != 0) {
            last_entries = Entries_Open(0, dir_name.c_str());
            // A directory made just now has no subdirectories to search for. In one that was there
            // before, Find_Directories runs and its list is dropped at once, so the call matters
            // for its work on last_entries.
            if (newdir) {
                Subdirs_Known(last_entries);
            } else {
                List *dirlist = Find_Directories(nullptr, SCAN_LOCAL, last_entries);
                dellist(&dirlist);
            }
        }
    }
    func(data, last_entries, short_pathname.c_str(), filename.c_str());
}

// ---- file responses ----

enum { UPDATE_ENTRIES_CHECKIN, UPDATE_ENTRIES_UPDATE, UPDATE_ENTRIES_PATCH, UPDATE_ENTRIES_RCS_DIFF };
// What update_entries does about a file already there: NEW refuses to overwrite it, EXISTING
// merely warns when it is missing, and the third value makes no test. Responses without contents
// skip this choice.
enum { UPDATE_ENTRIES_EXISTING, UPDATE_ENTRIES_NEW, UPDATE_ENTRIES_EXISTING_OR_NEW };

// The differences between the file responses, handed through call_in_directory as the opaque data
// pointer. A null timestamp asks for the file's own time to be recorded; other text is recorded
// literally unless the revision overrides it.
struct update_entries_data {
    int contents;
    int existp;
    const char *timestamp;
};

// Consumes contents that will not be kept. Without this, the file's bytes would stay in the stream
// and be read as the next responses.
static void discard_sink(void *, const char *, size_t) {}

// Closure for write_sink. It does not own the descriptor, which the caller closes and checks; the
// name serves for messages.
struct fd_sink {
    int fd;
    const char *name;
};

// write may take fewer bytes than asked, so the loop advances until the piece is used up. An
// interrupted call is repeated, and a result of zero counts as failure so that the loop cannot
// spin.
static void write_sink(void *closure, const char *data, size_t n)
{
    auto *s = static_cast<struct fd_sink *>(closure);
    while (n > 0) {
        ssize_t w = write(s->fd, data, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            error(1, errno, "writing %s", s->name);
        data += w;
        n -= static_cast<size_t>(w);
    }
}

static void gunzip_sink(void *closure, const char *data, size_t n)
{
    gunzip_feed(static_cast<struct gunzip_state *>(closure),
                reinterpret_cast<const unsigned char *>(data), n);
}

// For a file response that ends without using what was stored. Leftover values would be applied to
// the next file, and a leftover mode or checksum would make the next Mode or Checksum response a
// fatal duplicate.
static void forget_stored(void)
{
    free(stored_mode);
    stored_mode = nullptr;
    stored_modtime_valid = 0;
    stored_checksum_valid = 0;
}

// Prints the waiting name once and drops it, so later calls do nothing until another name arrives.
// That lets handle_mt and get_server_responses call it as a fallback for names no file response
// has printed.
static void print_updated(const char *letter)
{
    if (updated_fname == nullptr)
        return;
    std::string line = std::string(letter) + updated_fname + "\n";
    trk_output(line.c_str(), line.size());
    free(updated_fname);
    updated_fname = nullptr;
}

// Compares without touching stored_checksum_valid; the caller clears that flag once the checksum
// has been used.
static bool checksum_matches(const unsigned char *text, size_t len)
{
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, text, len);
    unsigned char digest[16];
    MD5Final(digest, &ctx);
    return memcmp(digest, stored_checksum, 16) == 0;
}

// Reads the file in pieces of 8192 bytes, so memory use does not grow with its size. Failure to
// open or read it ends the client and is not taken for a mismatch.
static bool file_checksum_matches(const char *filename, const char *short_pathname)
{
    int fd = open(filename, O_RDONLY);
    if (fd < 0)
        error(1, errno, "could not open %s", short_pathname);
    MD5_CTX ctx;
    MD5Init(&ctx);
    unsigned char piece[8192];
    for (;;) {
        ssize_t n = read(fd, piece, sizeof piece);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            error(1, errno, "could not read %s", short_pathname);
        if (n == 0)
            break;
        MD5Update(&ctx, piece, static_cast<size_t>(n));
    }
    close(fd);
    unsigned char digest[16];
    MD5Final(digest, &ctx);
    return memcmp(digest, stored_checksum, 16) == 0;
}

// A read-only view of a whole file (mapped; an empty file gives an empty view).
struct mapped_file {
    char *data = nullptr;
    size_t len = 0;
    // False for an empty file, whose data points at a static byte that munmap must not be given.
    bool mapped = false;
    ~mapped_file()
    {
        if (mapped)
            munmap(data, len);
    }
};

static bool map_fd(int fd, struct mapped_file *m)
{
    struct stat sb;
    if (fstat(fd, &sb) < 0)
        return false;
    m->len = static_cast<size_t>(sb.st_size);
    // mmap rejects a length of zero, so an empty file gets a valid pointer with length 0 instead.
    if (m->len == 0) {
        static char empty[1];
        m->data = empty;
        return true;
    }
    // MAP_PRIVATE with write permission lets the bytes be modified in memory without changing the
    // file. The mapping stays valid after the descriptor is closed, which apply_rcs_diff relies
    // on.
    void *p = mmap(nullptr, m->len, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED)
        return false;
    m->data = static_cast<char *>(p);
    m->mapped = true;
    return true;
}

// Applies the change text waiting in diff_fd to filename; false when the
// patch failed (the file is left as it was).
static bool apply_rcs_diff(int diff_fd, const char *filename, const char *short_pathname,
                           const std::string &temp_filename)
{
    if (!isfile(filename))
        error(1, 0, "patch original file %s does not exist", short_pathname);
    int fd = open(filename, O_RDONLY);
    if (fd < 0)
        error(1, errno, "reading %s", short_pathname);
    struct mapped_file orig, diff;
    if (!map_fd(fd, &orig))
        error(1, errno, "reading %s", short_pathname);
    close(fd);
    if (!map_fd(diff_fd, &diff))
        error(1, errno, "reading the change text for %s", short_pathname);
    char *result = nullptr;
    size_t result_len = 0;
    // Nothing has been written at this point, so a change text that does not apply leaves the file
    // alone, and the caller registers it for refetching.
    if (!rcs_change_text(short_pathname, orig.data, orig.len, diff.data, diff.len, &result,
                         &result_len))
        return false;
    bool failed = false;
    // Checked on the result in memory, before the old file is replaced. Clearing the flag keeps
    // update_entries from testing the same checksum again.
    if (stored_checksum_valid) {
        if (!checksum_matches(reinterpret_cast<unsigned char *>(result), result_len)) {
            error(0, 0, "checksum failure after patch to %s; will refetch", short_pathname);
            failed = true;
        }
        stored_checksum_valid = 0;
    }
    if (!failed) {
        // O_EXCL fails when the name exists, so a leftover from an earlier run is removed first.
        // The old file is replaced only after the new one has been written and closed; its
        // permissions are set later by update_entries.
        unlink(temp_filename.c_str());
        int out = open(temp_filename.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0777);
        if (out < 0)
            error(1, errno, "cannot write %s", short_pathname);
        struct fd_sink sink = {out, short_pathname};
        write_sink(&sink, result, result_len);
        // Some file systems report a failed write only at close, so the result is checked before
        // the rename.
        if (close(out) < 0)
            error(1, errno, "cannot close %s", short_pathname);
        rename_file(temp_filename.c_str(), filename);
    }
    // The result may be the original's own mapping, which the destructor of orig unmaps; passing
    // it to free would be wrong.
    if (result != orig.data)
        free(result);
    return !failed;
}

static void set_stored_modtime(const char *filename, const char *short_pathname)
{
    if (!stored_modtime_valid)
        return;
    // Cleared before the work, so that one Mod-time serves one file even when setting the time
    // fails.
    stored_modtime_valid = 0;
    struct stat sb;
    bool made_writable = false;
    // A file without owner write permission is given it for the utime call and gets its own mode
    // back afterwards: 0444 becomes 0644 and then 0444 again. sb still holds the first mode.
    if (stat(filename, &sb) == 0 && !(sb.st_mode & S_IWUSR)) {
        chmod(filename, sb.st_mode | S_IWUSR);
        made_writable = true;
    }
    struct utimbuf t;
    t.actime = t.modtime = stored_modtime;
    if (utime(filename, &t) < 0)
        error(0, errno, "cannot set time on %s", short_pathname);
    if (made_writable)
        chmod(filename, sb.st_mode);
}

// Copies the name, because the caller's pointer belongs to a string that ends with
// call_in_directory.
static void register_failed_patch(const char *short_pathname)
{
    failed_patches = static_cast<char **>(
        xrealloc(failed_patches, (failed_patches_count + 1) * sizeof(char *)));
    failed_patches[failed_patches_count++] = xstrdup(short_pathname);
}

// Lines are read in wire order: the entries line, then, unless the response carries no contents,
// the mode, the size and the data. New contents are built under a temporary name and renamed into
// place. Mode, time and registration follow, in that order, because the timestamp registered must
// be that of the finished file.
static void update_entries(void *data_arg, List *ent_list, const char *short_pathname,
                           const char *filename)
{
    auto *data = static_cast<struct update_entries_data *>(data_arg);
    check_file_name(filename, short_pathname);
    std::string entries_line = read_line_str();

    // /name/version/timestamp/options/tagdate
    std::vector<std::string> fields;
    if (entries_line.empty() || entries_line[0] != '/')
        error(1, 0, "bad entries line `%s' from server", entries_line.c_str());
    size_t pos = 1;
    // Splits off four fields after the leading slash; the rest is the tag or date.
    // "/a.c/1.3//-kb/Tv1" gives a.c, 1.3, an empty timestamp, -kb and Tv1. The first field is not
    // used below: the file name is the one from the repository line.
    for (int i = 0; i < 4; i++) {
        size_t slash = entries_line.find('/', pos);
        if (slash == std::string::npos)
            error(1, 0, "bad entries line `%s' from server", entries_line.c_str());
        fields.push_back(entries_line.substr(pos, slash - pos));
        pos = slash + 1;
    }
    std::string tagdate = entries_line.substr(pos);
    // Anything after a further slash is dropped, so "Tv1/more" counts as "Tv1".
    size_t extra = tagdate.find('/');
    if (extra != std::string::npos)
        tagdate.erase(extra);
    const std::string &vn = fields[1];
    const std::string &ts = fields[2];
    const std::string &options = fields[3];
    std::string tag, date;
    bool have_tag = false, have_date = false;
    // T introduces a tag and D a date; other text gives neither. The flags keep a bare "T", an
    // empty tag, apart from no tag, for which Register is passed null.
    if (!tagdate.empty() && tagdate[0] == 'T') {
        tag = tagdate.substr(1);
        have_tag = true;
    } else if (!tagdate.empty() && tagdate[0] == 'D') {
        date = tagdate.substr(1);
        have_date = true;
    }

    if (data->contents != UPDATE_ENTRIES_CHECKIN) {
        std::string mode_string = read_line_str();
        std::string size_string = read_line_str();
        // A leading z marks compressed data, and the number counts the bytes on the wire, not
        // those of the finished file: "z120" means 120 compressed bytes follow.
        bool use_gzip = !size_string.empty() && size_string[0] == 'z';
        size_t size = parse_length(size_string.c_str() + (use_gzip ? 1 : 0), short_pathname);

        if (data->existp == UPDATE_ENTRIES_EXISTING && !isfile(filename))
            error(0, 0, "warning: %s unexpectedly disappeared", short_pathname);
        // The local file wins. The contents still have to be read past, the stored values belonged
        // to the refused file, and returning here leaves its entry unregistered. failure_exit
        // makes the command fail even if the server ends with ok.
        if (data->existp == UPDATE_ENTRIES_NEW && isfile(filename)) {
            print_updated("C ");
            error(0, 0, "move away %s; it is in the way", short_pathname);
            failure_exit = 1;
            read_from_server_pieces(size, discard_sink, nullptr);
            forget_stored();
            return;
        }
        std::string temp_filename = std::string(".new.") + filename;
        bool patch_failed = false;
        if (data->contents == UPDATE_ENTRIES_RCS_DIFF) {
            if (use_gzip)
                error(1, 0, "server error: gzip invalid with RCS change text");
            // The change text goes to an unnamed temporary file, not memory.
            char *tmpname = nullptr;
            FILE *tf = trk_temp_file(&tmpname);
            if (tf == nullptr)
                error(1, errno, "cannot create a temporary file for %s", short_pathname);
            // Removing the name while the file is open makes it disappear at fclose, or when the
            // process ends early.
            unlink(tmpname);
            free(tmpname);
            struct fd_sink sink = {fileno(tf), short_pathname};
            // The data goes through the descriptor and not through tf's buffer, so map_fd sees the
            // full length without a flush.
            read_from_server_pieces(size, write_sink, &sink);
            print_updated("U ");
            patch_failed = !apply_rcs_diff(fileno(tf), filename, short_pathname, temp_filename);
            fclose(tf);
        } else {
            unlink(temp_filename.c_str());
            int fd = open(temp_filename.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0777);
            if (fd < 0) {
                error(0, errno, "cannot write %s", short_pathname);
                read_from_server_pieces(size, discard_sink, nullptr);
                return;
            }
            struct fd_sink sink = {fd, short_pathname};
            if (use_gzip) {
                struct gunzip_state *st = gunzip_begin(fd, short_pathname);
                read_from_server_pieces(size, gunzip_sink, st);
                // A compression error ends the client before the rename, so the file under its
                // real name keeps its old contents.
                if (gunzip_end(st) != 0)
                    error(1, 0, "aborting due to compression error");
            } else {
                read_from_server_pieces(size, write_sink, &sink);
            }
            if (close(fd) < 0)
                error(1, errno, "writing %s", short_pathname);
            print_updated("U ");
            if (data->contents == UPDATE_ENTRIES_UPDATE) {
                rename_file(temp_filename.c_str(), filename);
            } else {
                // Patches in diff format are not applied here: fetch whole.
                unlink(temp_filename.c_str());
                patch_failed = true;
            }
        }
        // For a file sent whole, the test reads back what was renamed into place. An Rcs-diff has
        // already used its checksum in apply_rcs_diff, and after a failed patch there is no new
        // file to test.
        if (stored_checksum_valid && !patch_failed) {
            stored_checksum_valid = 0;
            if (!file_checksum_matches(filename, short_pathname)) {
                if (data->contents != UPDATE_ENTRIES_PATCH
                    && data->contents != UPDATE_ENTRIES_RCS_DIFF)
                    error(1, 0, "checksum failure on %s", short_pathname);
                error(0, 0, "checksum failure after patch to %s; will refetch", short_pathname);
                patch_failed = true;
            }
        }
        // Returns before Register, so the entry is not advanced to a revision whose contents did
        // not arrive.
        if (patch_failed) {
            register_failed_patch(short_pathname);
            // Whatever was stored belonged to this file.
            forget_stored();
            return;
        }
        // The mode line sent with the file, limited by the user's umask. A problem here is
        // reported but does not stop registration.
        int status = change_mode(filename, mode_string.c_str(), 1);
        if (status != 0)
            error(0, status, "cannot change mode of %s", short_pathname);
    }
    // Applied after the response's own mode line, so a separate Mode response has the last word.
    // For responses without contents it is the only mode there is.
    if (stored_mode != nullptr) {
        int status = change_mode(filename, stored_mode, 1);
        if (status != 0)
            error(0, status, "cannot change mode of %s", short_pathname);
        free(stored_mode);
        stored_mode = nullptr;
    }
    // Must come after the contents are in place and before time_stamp below; otherwise the entry
    // would record a time the file no longer has.
    set_stored_modtime(filename, short_pathname);

    // An export keeps no entries, and ent_list is null in that case.
    if (strcmp(command_name, "export") == 0)
        return;
    last_register_time = time(nullptr);
    char *file_timestamp = nullptr;
    // The file's time is needed in two cases: when the handler gave no fixed text, and when the
    // server's timestamp field begins with +. In the second case it is also Register's last
    // argument, so a Merged response can record "Result of merge" together with the file's real
    // time.
    if (data->timestamp == nullptr || (!ts.empty() && ts[0] == '+'))
        file_timestamp = time_stamp(filename);
    const char *local_timestamp = data->timestamp;
    // A revision that is empty or begins with 0 or - gets fixed text in place of a file time, even
    // if the handler supplied text of its own.
    if (vn.empty() || vn[0] == '0' || vn[0] == '-') {
        local_timestamp = "dummy timestamp";
    } else if (local_timestamp == nullptr) {
        local_timestamp = file_timestamp;
        if (strcmp(command_name, "commit") == 0)
            mark_up_to_date(filename);
    }
    Register(ent_list, filename, vn.c_str(), local_timestamp, options.c_str(),
             have_tag ? tag.c_str() : nullptr, have_date ? date.c_str() : nullptr,
             !ts.empty() && ts[0] == '+' ? file_timestamp : nullptr);
    // Not before Register: local_timestamp may point to this same string.
    free(file_timestamp);
}

// dat can live on the stack because call_in_directory runs the callback before it returns.
static void handle_file_response(char *args, int contents, int existp, const char *timestamp)
{
    struct update_entries_data dat = {contents, existp, timestamp};
    call_in_directory(args, update_entries, &dat);
}

static void handle_checked_in(char *args, size_t)
{
    handle_file_response(args, UPDATE_ENTRIES_CHECKIN, UPDATE_ENTRIES_EXISTING_OR_NEW, nullptr);
}

// Like Checked-in, but with fixed text as the timestamp, so the local file's time is neither read
// nor recorded as that of the new entry.
static void handle_new_entry(char *args, size_t)
{
    handle_file_response(args, UPDATE_ENTRIES_CHECKIN, UPDATE_ENTRIES_EXISTING_OR_NEW,
                         "dummy timestamp from new-entry");
}

static void handle_updated(char *args, size_t)
{
    handle_file_response(args, UPDATE_ENTRIES_UPDATE, UPDATE_ENTRIES_EXISTING_OR_NEW, nullptr);
}

// For a file the server believes is not there; a local file of that name is kept and the response
// counts as a failure.
static void handle_created(char *args, size_t)
{
    handle_file_response(args, UPDATE_ENTRIES_UPDATE, UPDATE_ENTRIES_NEW, nullptr);
}

static void handle_update_existing(char *args, size_t)
{
    handle_file_response(args, UPDATE_ENTRIES_UPDATE, UPDATE_ENTRIES_EXISTING, nullptr);
}

// The fixed text keeps the merged file's own time out of the ordinary timestamp.
static void handle_merged(char *args, size_t)
{
    handle_file_response(args, UPDATE_ENTRIES_UPDATE, UPDATE_ENTRIES_EXISTING_OR_NEW,
                         "Result of merge");
}

// The patch is read and dropped, and the file is put on the failed_patches list.
static void handle_patched(char *args, size_t)
{
    handle_file_response(args, UPDATE_ENTRIES_PATCH, UPDATE_ENTRIES_EXISTING_OR_NEW, nullptr);
}

static void handle_rcs_diff(char *args, size_t)
{
    handle_file_response(args, UPDATE_ENTRIES_RCS_DIFF, UPDATE_ENTRIES_EXISTING_OR_NEW, nullptr);
}

// Accepts both letter cases; the int result leaves room for -1 as the mark of a bad digit.
static int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

static void handle_checksum(char *args, size_t len)
{
    // An unused checksum means that the file it belonged to was not handled as expected; taking a
    // second one would pair digests with the wrong files.
    if (stored_checksum_valid)
        error(1, 0, "Checksum received before last one was used");
    // Exactly 32 digits also keeps the index 2 * i + 1, at most 31, inside the line.
    if (len != 32)
        error(1, 0, "Invalid Checksum response: `%s'", args);
    for (int i = 0; i < 16; i++) {
        int hi = hexval(args[2 * i]), lo = hexval(args[2 * i + 1]);
        if (hi < 0 || lo < 0)
            error(1, 0, "Invalid Checksum response: `%s'", args);
        // The high digit comes first: "a3" gives 10 * 16 + 3 = 163.
        stored_checksum[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    // Set after the last pair has been decoded, so a half-filled digest is not marked usable.
    stored_checksum_valid = 1;
}

// The text is kept unparsed; change_mode judges it when it is applied. A second Mode before a file
// response is fatal, as it is with Checksum.
static void handle_mode(char *args, size_t)
{
    if (stored_mode != nullptr)
        error(1, 0, "protocol error: duplicate Mode");
    stored_mode = xstrdup(args);
}

static void handle_mod_time(char *args, size_t)
{
    // A duplicate is reported and the first time kept, unlike a duplicate Mode, which ends the
    // client.
    if (stored_modtime_valid) {
        error(0, 0, "protocol error: duplicate Mod-time");
        return;
    }
    time_t t = get_date(args, nullptr);
    // -1 is the failure value, so the second before the epoch cannot be expressed.
    if (t == static_cast<time_t>(-1)) {
        error(0, 0, "protocol error: cannot parse date %s", args);
        return;
    }
    stored_modtime = t;
    stored_modtime_valid = 1;
}

// filename is the source and the next line the target, both in the directory just entered. The
// separate slash test gives this case its own message before the general name check.
static void copy_a_file(void *, List *, const char *short_pathname, const char *filename)
{
    check_file_name(filename, short_pathname);
    std::string newname = read_line_str();
    if (newname.find('/') != std::string::npos)
        error(1, 0, "protocol error: Copy-file tried to specify directory");
    check_file_name(newname.c_str(), newname.c_str());
    // An old copy is removed first; that none exists is the normal case and is not reported.
    if (unlink_file(newname.c_str()) < 0 && errno != ENOENT)
        error(0, errno, "unable to remove %s", newname.c_str());
    copy_file(filename, newname.c_str());
}

static void handle_copy_file(char *args, size_t)
{
    call_in_directory(args, copy_a_file, nullptr);
}

// Drops the entry and leaves the file on disk, where remove_entry_and_file deletes both.
static void remove_entry(void *, List *ent_list, const char *short_pathname, const char *filename)
{
    check_file_name(filename, short_pathname);
    Scratch_Entry(ent_list, filename);
}

static void remove_entry_and_file(void *, List *ent_list, const char *short_pathname,
                                  const char *filename)
{
    check_file_name(filename, short_pathname);
    Scratch_Entry(ent_list, filename);
    // A file that is already gone satisfies the request, so ENOENT is not an error.
    if (unlink_file(filename) < 0 && errno != ENOENT)
        error(0, errno, "unable to remove %s", short_pathname);
}

static void handle_removed(char *args, size_t)
{
    call_in_directory(args, remove_entry_and_file, nullptr);
}

static void handle_remove_entry(char *args, size_t)
{
    call_in_directory(args, remove_entry, nullptr);
}

// The top of a checkout of the whole repository keeps no sticky state.
static bool is_trkroot_level(const char *pathname)
{
    // True when the checkout's top repository is the root itself and the pathname has no slash:
    // "." qualifies, "sub/" does not.
    return toplevel_repos != nullptr && strcmp(toplevel_repos, TRKroot_directory) == 0
           && strchr(pathname, '/') == nullptr;
}

// The existence of the file is the whole message: it is created or truncated and nothing is
// written to it. With noexec set it is not created.
static void set_static(void *, List *, const char *, const char *)
{
    if (noexec)
        return;
    FILE *fp = fopen(TRKADM_ENTSTAT, "w+");
    if (fp == nullptr)
        error(1, errno, "cannot open %s", TRKADM_ENTSTAT);
    if (fclose(fp) == EOF)
        error(1, errno, "cannot close %s", TRKADM_ENTSTAT);
}

static void handle_set_static_directory(char *args, size_t)
{
    // An export has no administrative directory to mark, but the repository line must still be
    // taken from the stream.
    if (strcmp(command_name, "export") == 0) {
        read_line(nullptr);
        return;
    }
    call_in_directory(args, set_static, nullptr);
}

static void clear_static(void *, List *, const char *, const char *)
{
    // A directory that was not marked is already in the wanted state.
    if (unlink_file(TRKADM_ENTSTAT) < 0 && errno != ENOENT)
        error(1, errno, "cannot remove file %s", TRKADM_ENTSTAT);
}

static void handle_clear_static_directory(char *args, size_t)
{
    if (strcmp(command_name, "export") == 0 || is_trkroot_level(args)) {
        read_line(nullptr);
        return;
    }
    call_in_directory(args, clear_static, nullptr);
}

static void set_sticky(void *, List *, const char *, const char *)
{
    // Read before the file is opened, so the stream stays in step even when opening fails. That
    // failure is only reported, while a failed write or close ends the client.
    std::string tagspec = read_line_str();
    FILE *f = fopen(TRKADM_TAG, "w+");
    if (f == nullptr) {
        error(0, errno, "cannot open %s", TRKADM_TAG);
        return;
    }
    if (fprintf(f, "%s\n", tagspec.c_str()) < 0)
        error(1, errno, "writing %s", TRKADM_TAG);
    if (fclose(f) == EOF)
        error(1, errno, "closing %s", TRKADM_TAG);
}

static void handle_set_sticky(char *args, size_t)
{
    if (strcmp(command_name, "export") == 0 || is_trkroot_level(args)) {
        // Two lines are skipped: the repository line and the tag line that set_sticky would have
        // read. Clear-sticky has only the first.
        read_line(nullptr);
        read_line(nullptr);
        return;
    }
    call_in_directory(args, set_sticky, nullptr);
}

static void clear_sticky(void *, List *, const char *, const char *)
{
    if (unlink_file(TRKADM_TAG) < 0 && errno != ENOENT)
        error(1, errno, "cannot remove %s", TRKADM_TAG);
}

static void handle_clear_sticky(char *args, size_t)
{
    if (strcmp(command_name, "export") == 0 || is_trkroot_level(args)) {
        read_line(nullptr);
        return;
    }
    call_in_directory(args, clear_sticky, nullptr);
}

static void template_proc(void *, List *, const char *, const char *)
{
    std::string size_string = read_line_str();
    if (!size_string.empty() && size_string[0] == 'z')
        error(1, 0, "protocol error: compressed files not supported for that operation");
    size_t size = parse_length(size_string.c_str(), TRKADM_TEMPLATE);
    // Checked before the open, so an oversized template is refused while the existing one is still
    // intact; O_TRUNC would have emptied it.
    if (size > buf_line_limit)
        error(1, 0, "protocol error: a template of %lu bytes is larger than %lu",
              static_cast<unsigned long>(size), static_cast<unsigned long>(buf_line_limit));
    int fd = open(TRKADM_TEMPLATE, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0)
        error(1, errno, "cannot write %s", TRKADM_TEMPLATE);
    struct fd_sink sink = {fd, TRKADM_TEMPLATE};
    read_from_server_pieces(size, write_sink, &sink);
    if (close(fd) < 0)
        error(1, errno, "cannot close %s", TRKADM_TEMPLATE);
}

static void handle_template(char *args, size_t)
{
    call_in_directory(args, template_proc, nullptr);
}

static void handle_set_prog(char *args, std::vector<save_prog> *progs)
{
    // The same checks as every response's directory: the program file is
    // written below it at close.
    std::string dir = args;
    check_server_directory(dir);
    // Unlike the other directory responses, this one reads a single further line, the program, and
    // does not enter the directory. The directory may therefore still be missing when the response
    // arrives.
    std::string prog = read_line_str();
    progs->push_back({prog, dir});
}

static void handle_set_checkin_prog(char *args, size_t)
{
    handle_set_prog(args, &checkin_progs);
}

static void handle_set_update_prog(char *args, size_t)
{
    handle_set_prog(args, &update_progs);
}

static void write_progs(const std::vector<save_prog> &progs, const char *admfile)
{
    for (const save_prog &p : progs) {
        // A directory sent with its trailing slash gives a double slash here, which a path may
        // contain.
        std::string fname = p.dir + "/" + admfile;
        FILE *f = fopen(fname.c_str(), "w");
        if (f == nullptr || fprintf(f, "%s\n", p.name.c_str()) < 0)
            error(1, errno, "writing %s", fname.c_str());
        if (fclose(f) == EOF)
            error(1, errno, "closing %s", fname.c_str());
    }
}

void do_deferred_progs(void)
{
    // Returns before the chdir, so without pending programs the current directory does not change.
    if (checkin_progs.empty() && update_progs.empty())
        return;
    // The saved directories are relative to the starting directory. When toplevel_wd is null,
    // call_in_directory has not left it.
    if (toplevel_wd != nullptr && chdir(toplevel_wd) < 0)
        error(1, errno, "could not chdir to %s", toplevel_wd);
    write_progs(checkin_progs, TRKADM_CIPROG);
    write_progs(update_progs, TRKADM_UPROG);
    // Emptied after writing, so that a second call does not write the files again.
    checkin_progs.clear();
    update_progs.clear();
}

// Removes the first line of the pending notifications, which must be the one the server
// acknowledges. On a read or write error the function returns with the file unchanged, so the
// lines are still there for a later command.
static void notified_a_file(void *, List *, const char *short_pathname, const char *filename)
{
    check_file_name(filename, short_pathname);
    FILE *fp = fopen(TRKADM_NOTIFY, "r");
    if (fp == nullptr) {
        error(0, errno, "cannot read %s", TRKADM_NOTIFY);
        return;
    }
    char *line = nullptr;
    size_t size = 0;
    ssize_t n = getline(&line, &size, fp);
    auto done = [&] {
        free(line);
        fclose(fp);
    };
    if (n < 0) {
        if (feof(fp))
            error(0, 0, "cannot read %s: end of file", TRKADM_NOTIFY);
        else
            error(0, errno, "cannot read %s", TRKADM_NOTIFY);
        done();
        return;
    }
    // A line is one type character, the file name, then a tab and the rest. Cutting at the tab
    // makes line + 1 the bare name: from "Ef.c" and a tab it is "f.c".
    char *tab = strchr(line, '\t');
    if (tab == nullptr) {
        error(0, 0, "malformed %s file", TRKADM_NOTIFY);
        done();
        return;
    }
    *tab = '\0';
    // A mismatch is reported and the first line is dropped all the same.
    if (strcmp(filename, line + 1) != 0)
        error(0, 0, "protocol error: notified %s, expected %s", filename, line + 1);
    std::string rest;
    char piece[8192];
    size_t got;
    while ((got = fread(piece, 1, sizeof piece, fp)) > 0)
        rest.append(piece, got);
    // fread returns 0 for an error as well as at the end. Without this test a partial read would
    // be written back and lose the remaining lines.
    if (ferror(fp)) {
        error(0, errno, "cannot read %s", TRKADM_NOTIFY);
        done();
        return;
    }
    done();
    // The acknowledged line was the last one, so the file goes away instead of being left empty.
    if (rest.empty()) {
        if (unlink(TRKADM_NOTIFY) < 0)
            error(0, errno, "cannot remove %s", TRKADM_NOTIFY);
        return;
    }
    // The remaining lines go to a second file that is renamed over the first, so a failed write
    // cannot damage the list still waiting.
    FILE *newf = fopen(TRKADM_NOTIFYTMP, "w");
    if (newf == nullptr) {
        error(0, errno, "cannot write %s", TRKADM_NOTIFYTMP);
        return;
    }
    if (fwrite(rest.data(), 1, rest.size(), newf) != rest.size()) {
        error(0, errno, "cannot write %s", TRKADM_NOTIFYTMP);
        fclose(newf);
        return;
    }
    if (fclose(newf) == EOF) {
        error(0, errno, "cannot write %s", TRKADM_NOTIFYTMP);
        return;
    }
    // Even under -n: the server has recorded the notification.
    int saved_noexec = noexec;
    noexec = 0;
    rename_file(TRKADM_NOTIFYTMP, TRKADM_NOTIFY);
    noexec = saved_noexec;
}

static void handle_notified(char *args, size_t)
{
    call_in_directory(args, notified_a_file, nullptr);
}

static void handle_module_expansion(char *args, size_t)
{
    // These names become local paths of the checkout.
    if (isabsolute(args))
        error(1, 0, "protocol error: module expansion `%s' is an absolute path", args);
    // Looks at whole components: "a/../b" is refused, while "a..b" is an ordinary name of four
    // characters. Any ".." is fatal here, even one that would stay inside the tree.
    for (const char *p = args; *p != '\0';) {
        const char *slash = strchr(p, '/');
        size_t n = slash != nullptr ? static_cast<size_t>(slash - p) : strlen(p);
        if (n == 2 && p[0] == '.' && p[1] == '.')
            error(1, 0, "protocol error: module expansion `%s' climbs with `..'", args);
        p += n;
        if (*p == '/')
            p++;
    }
    // Capacity doubles from 1 to 2 to 4; zero needs its own case because doubling it would stay at
    // zero. The array owns the copied names.
    if (modules_count == modules_allocated) {
        modules_allocated = modules_allocated == 0 ? 1 : modules_allocated * 2;
        modules_vector = static_cast<char **>(
            xrealloc(modules_vector, modules_allocated * sizeof(char *)));
    }
    modules_vector[modules_count++] = xstrdup(args);
}

static void handle_wrapper_rcs_option(char *args, size_t)
{
    // The pattern is five characters long, so p + 5 is the first character after the opening
    // quote, and a closing quote must follow. "*.gif -k 'b'" passes with p at index 5; a line that
    // starts with the pattern has no file name and is ignored with a message.
    const char *p = strstr(args, " -k '");
    if (p == nullptr || p == args || strchr(p + 5, '\'') == nullptr) {
        error(0, 0, "protocol error: ignoring invalid wrappers %s", args);
        return;
    }
    wrap_add(args, 0);
}

static void handle_m(char *args, size_t len)
{
    // Pending error text is flushed first, so that the two streams appear in the order the server
    // sent them; handle_e does the reverse. The newline is added because read_line removed it.
    trk_flusherr();
    if (len > 0)
        trk_output(args, len);
    trk_output("\n", 1);
}

static void output_binary_sink(void *, const char *data, size_t n)
{
    trk_output_binary(data, n);
}

static void handle_mbinary(char *, size_t)
{
    std::string size_string = read_line_str();
    size_t size = parse_length(size_string.c_str(), "Mbinary");
    // The bytes pass through in pieces, without an added newline.
    read_from_server_pieces(size, output_binary_sink, nullptr);
}

static void handle_e(char *args, size_t len)
{
    trk_flushout();
    if (len > 0)
        trk_outerr(args, len);
    trk_outerr("\n", 1);
}

static void handle_f(char *, size_t)
{
    trk_flusherr();
}

// Tags are tried in a fixed order: the block markers, then the contents of an open block, then
// free text. Inside a block, tags it does not use are swallowed.
static void handle_mt(char *args, size_t)
{
    trk_flusherr();
    std::string tag = args;
    std::string text;
    bool have_text = false;
    // Splits at the first blank alone, so names with blanks survive: "fname a b.c" gives the tag
    // "fname" and the text "a b.c".
    size_t sp = tag.find(' ');
    if (sp != std::string::npos) {
        text = tag.substr(sp + 1);
        tag.erase(sp);
        have_text = true;
    }
    if (tag == "+updated") {
        updated_seen = 1;
        return;
    }
    if (tag == "-updated") {
        updated_seen = 0;
        return;
    }
    if (updated_seen) {
        if (tag == "fname") {
            // A name still waiting had no file response to print it, so it goes out as U before
            // the new one takes its place.
            print_updated("U ");
            updated_fname = xstrdup(text.c_str());
        }
        return;
    }
    if (tag == "+importmergecmd") {
        importmergecmd = {};
        importmergecmd.seen = 1;
        return;
    }
    if (tag == "-importmergecmd") {
        // The hint is printed only when a positive count, both tags and the repository have
        // arrived; a command with a gap in it could not be run.
        if (importmergecmd.conflicts > 0 && importmergecmd.have1 && importmergecmd.have2
            && importmergecmd.haverepos) {
            std::string out = "\n" + std::to_string(importmergecmd.conflicts)
                              + " conflicts created by this import.\n"
                                "Use the following command to help the merge:\n\n";
            out += std::string("\t") + program_name;
            // The root is repeated only if it was given on the command line, so that the suggested
            // command reaches the same repository.
            if (TRKroot_cmdline != nullptr)
                out += std::string(" -d ") + TRKroot_cmdline;
            out += " checkout -j" + importmergecmd.mergetag1 + " -j" + importmergecmd.mergetag2
                   + " " + importmergecmd.repository + "\n\n";
            trk_output(out.c_str(), out.size());
        } else {
            error(0, 0, "invalid server: incomplete importmergecmd tags");
        }
        importmergecmd = {};
        return;
    }
    if (importmergecmd.seen) {
        if (tag == "conflicts") {
            // Text that is not a number gives 0, which the closing tag then treats as incomplete.
            importmergecmd.conflicts = atoi(text.c_str());
        } else if (tag == "mergetag1") {
            importmergecmd.mergetag1 = text;
            importmergecmd.have1 = true;
        } else if (tag == "mergetag2") {
            importmergecmd.mergetag2 = text;
            importmergecmd.have2 = true;
        } else if (tag == "repository") {
            importmergecmd.repository = text;
            importmergecmd.haverepos = true;
        }
        return;
    }
    // Outside the blocks the tag's name does not matter: its text is printed as it came, and a
    // line ends only where the server sends newline.
    if (tag == "newline")
        trk_output("\n", 1);
    else if (have_text)
        trk_output(text.c_str(), text.size());
}

// Nothing to do: the entry's type in the table ends the loop.
static void handle_ok(char *, size_t)
{
}

static void handle_error(char *args, size_t len)
{
    // Whatever stands before the first blank is skipped and the rest is the message: args " no
    // such tag" prints "no such tag". An empty message prints nothing, and a line without a blank
    // is reported as invalid.
    char *p = static_cast<char *>(memchr(args, ' ', len));
    if (p == nullptr) {
        error(0, 0, "invalid data from trk server");
        return;
    }
    ++p;
    size_t n = len - static_cast<size_t>(p - args);
    if (n > 0) {
        trk_flushout();
        trk_outerr(p, n);
        trk_outerr("\n", 1);
    }
}

static void handle_valid_requests(char *args, size_t)
{
    std::string list = args;
    size_t pos = 0;
    // Names are separated by single blanks; a double blank gives an empty name, which matches no
    // request. Names not in the client's table are ignored.
    while (pos <= list.size()) {
        size_t sp = list.find(' ', pos);
        if (sp == std::string::npos)
            sp = list.size();
        std::string name = list.substr(pos, sp - pos);
        pos = sp + 1;
        for (struct client_request *rq = client_requests; rq->name != nullptr; rq++) {
            if (name != rq->name)
                continue;
            // A request with this flag is sent back at once, which switches the feature on, and is
            // not marked as supported here.
            if (rq->flags & RQ_ENABLEME) {
                std::string line = name + "\n";
                send_to_server(line.c_str(), line.size());
            } else {
                rq->flags |= RQ_SUPPORTED;
            }
            break;
        }
    }
    // Runs after the whole list has been read, since the names may come in any order. One missing
    // essential request ends the client.
    for (struct client_request *rq = client_requests; rq->name != nullptr; rq++)
        if ((rq->flags & RQ_ESSENTIAL) && !(rq->flags & RQ_SUPPORTED))
            error(1, 0, "request `%s' not supported by server", rq->name);
}

// The closing entry has the normal type, and get_server_responses depends on it: after an
// unrecognized response rs points here, and the loop goes on to the next line.
struct response responses[] = {
    {"ok", handle_ok, response_type_ok, rs_essential},
    {"error", handle_error, response_type_error, rs_essential},
    {"Valid-requests", handle_valid_requests, response_type_normal, rs_essential},
    {"Checked-in", handle_checked_in, response_type_normal, rs_essential},
    {"New-entry", handle_new_entry, response_type_normal, rs_optional},
    {"Checksum", handle_checksum, response_type_normal, rs_optional},
    {"Copy-file", handle_copy_file, response_type_normal, rs_optional},
    {"Updated", handle_updated, response_type_normal, rs_essential},
    {"Created", handle_created, response_type_normal, rs_optional},
    {"Update-existing", handle_update_existing, response_type_normal, rs_optional},
    {"Merged", handle_merged, response_type_normal, rs_essential},
    {"Patched", handle_patched, response_type_normal, rs_optional},
    {"Rcs-diff", handle_rcs_diff, response_type_normal, rs_optional},
    {"Mode", handle_mode, response_type_normal, rs_optional},
    {"Mod-time", handle_mod_time, response_type_normal, rs_optional},
    {"Removed", handle_removed, response_type_normal, rs_essential},
    {"Remove-entry", handle_remove_entry, response_type_normal, rs_optional},
    {"Set-static-directory", handle_set_static_directory, response_type_normal, rs_optional},
    {"Clear-static-directory", handle_clear_static_directory, response_type_normal, rs_optional},
    {"Set-sticky", handle_set_sticky, response_type_normal, rs_optional},
    {"Clear-sticky", handle_clear_sticky, response_type_normal, rs_optional},
    {"Template", handle_template, response_type_normal, rs_optional},
    {"Set-checkin-prog", handle_set_checkin_prog, response_type_normal, rs_optional},
    {"Set-update-prog", handle_set_update_prog, response_type_normal, rs_optional},
    {"Notified", handle_notified, response_type_normal, rs_optional},
    {"Module-expansion", handle_module_expansion, response_type_normal, rs_optional},
    {"Wrapper-rcsOption", handle_wrapper_rcs_option, response_type_normal, rs_optional},
    {"M", handle_m, response_type_normal, rs_essential},
    {"Mbinary", handle_mbinary, response_type_normal, rs_optional},
    {"E", handle_e, response_type_normal, rs_essential},
    {"F", handle_f, response_type_normal, rs_optional},
    {"MT", handle_mt, response_type_normal, rs_optional},
    {nullptr, nullptr, response_type_normal, rs_essential},
};

int get_server_responses(void)
{
    struct response *rs;
    do {
        char *raw;
        size_t len = read_line(&raw);
        // The line moves into a string before the handler runs, so it is released even if a fatal
        // error is turned into an exception. Its length is kept, so zero bytes in the text
        // survive.
        std::string cmd(raw, len);
        free(raw);
        for (rs = responses; rs->name != nullptr; rs++) {
            size_t n = strlen(rs->name);
            if (cmd.compare(0, n, rs->name) != 0)
                continue;
            // The name must be followed by the end of the line or a blank. "Mbinary" also begins
            // with the entry "M", but its second character is b, so the search goes on. Without
            // arguments the handler gets an empty string and length 0.
            if (cmd.size() == n) {
            } else if (cmd[n] == ' ') {
                n++;
            } else {
                continue;
            }
            rs->func(cmd.data() + n, cmd.size() - n);
            break;
        }
        if (rs->name == nullptr)
            error(0, 0, "warning: unrecognized response `%s' from trk server", cmd.c_str());
    } while (rs->type == response_type_normal);
    // Prints a name still waiting when the last file response left it unused.
    print_updated("U ");
    // A failure recorded by a handler, such as a local file in the way, outweighs a final ok.
    if (rs->type == response_type_error || failure_exit)
        return 1;
    return 0;
}
