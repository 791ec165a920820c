// Tag validation and val-tags.
#include "tag.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "myndbm.h"
#include "rcs.h"
#include "recurse.h"
#include "savecwd.h"
#include "trk.h"

// Decides whether a tag may be used and keeps val-tags as a cache of names already found.
// tag_check_valid tries the cheap answers first: number, reserved name, client mode, then
// val_tags_lookup. Only after these does it walk the revision files with val_fileproc, which
// reports through val_args. A tag found that way goes to val_tags_record, which rewrites the whole
// store through a temporary file. Refusals end the program through error with status 1, so the
// code after them relies on not being reached.
static std::string val_tags_path(void)
{
    return std::string(TRKroot_directory ? TRKroot_directory : "") + "/" TRKROOTADM "/"
           TRKROOTADM_VALTAGS;
}

int val_tags_lookup(const char *name)
{
    std::string path = val_tags_path();
    DBM *db = mydbm_open(path.c_str(), O_RDONLY, 0666);
    if (!db) {
        // A missing val-tags only means that nothing has been recorded yet; tag_check_valid then
        // goes on to search the files.
        if (errno != ENOENT)
            error(1, errno, "cannot read %s", path.c_str());
        return 0;
    }
    datum key = {const_cast<char *>(name), (int)strlen(name)};
    int found = mydbm_fetch(db, key).dptr != nullptr;
    mydbm_close(db);                    // unmodified: nothing is written
    return found;
}

// The store's text, one "key value" line per pair, in its order.
static std::string store_text(DBM *db)
{
    std::string text;
    for (datum k = mydbm_firstkey(db); k.dptr; k = mydbm_nextkey(db)) {
        datum v = mydbm_fetch(db, k);
        text.append(k.dptr, k.dsize);
        text += ' ';
        if (v.dptr)
            text.append(v.dptr, v.dsize);
        text += '\n';
    }
    return text;
}

static bool write_all(int fd, const std::string &text)
{
    for (size_t done = 0; done < text.size();) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        // A signal may interrupt the write before any byte is taken, so the same part is tried
        // again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write of zero bytes sets no errno, so one is supplied for the message
            // val_tags_record prints.
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        // write may take only part of the text; the next round continues from there.
        done += (size_t)n;
    }
    return true;
}

// The store's own close is fatal when it cannot write; val-tags is only a
// cache, so here every failure is a warning and the old file stays whole.
int val_tags_record(const char *name)
{
    std::string path = val_tags_path();
    DBM *db = mydbm_open(path.c_str(), O_RDWR | O_CREAT, 0666);
    if (!db) {
        error(0, errno, "cannot create %s", path.c_str());
        return 1;
    }
    datum key = {const_cast<char *>(name), (int)strlen(name)};
    datum value = {const_cast<char *>("y"), 1};
    // A name already present is not stored again, though the file is still rewritten.
    if (mydbm_fetch(db, key).dptr == nullptr)
        mydbm_store(db, key, value, 0);
    std::string text = store_text(db);
    // The text has been copied out, so clearing the flag lets mydbm_close release the store
    // without writing it, which would be fatal on failure.
    db->modified = 0;
    mydbm_close(db);

    // The temporary file lies beside val-tags because rename cannot cross file systems.
    std::string tmp = path + ".XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0) {
        error(0, errno, "cannot create %s", path.c_str());
        return 1;
    }
    // mkstemp creates the file with mode 0600, which would shut out other users after the rename.
    // With a trkumask of 002 the mode becomes 0664.
    bool ok = fchmod(fd, 0666 & ~(mode_t)trkumask) == 0 && write_all(fd, text);
    // errno is kept from the first step that fails, as close and unlink below may change it.
    int save = errno;
    // Some file systems report a failed write only at close, so this must succeed before the
    // rename replaces the old file.
    if (close(fd) < 0 && ok) {
        ok = false;
        save = errno;
    }
    if (ok && rename(tmp.c_str(), path.c_str()) < 0) {
        ok = false;
        save = errno;
    }
    if (!ok) {
        unlink(tmp.c_str());
        error(0, save, "cannot store %s into %s", name, path.c_str());
        return 1;
    }
    return 0;
}

namespace {

struct val_args {
    const char *name;                   // the tag sought
    int found;                          // a file has it
};

}  // namespace

static int val_fileproc(void *callerdat, struct file_info *finfo)
{
    val_args *args = (val_args *)callerdat;
    // Once one file has the tag, the rest of the walk does no more lookups.
    if (!finfo->rcs || args->found)
        return 0;
    char *rev = RCS_gettag(finfo->rcs, args->name, 1, nullptr);
    if (rev) {
        args->found = 1;
        free(rev);
    }
    return 0;
}

static Dtype val_direntproc(void *, const char *dir, const char *, const char *, List *)
{
    return isdir(dir) ? R_PROCESS : R_SKIP_ALL;
}

static bool numeric_tag(const char *name)
{
    return isdigit((unsigned char)name[0]) != 0;
}

void tag_check_valid(const char *name, int argc, char **argv, int local, int aflag,
                     const char *repository)
{
    // A leading digit alone makes the name numeric: "1.2" passes, while "1a" is fatal and is not
    // looked up as a symbolic tag.
    if (numeric_tag(name)) {
        for (const char *p = name; *p; p++)
            if (!isdigit((unsigned char)*p) && *p != '.')
                error(1, 0, "Numeric tag %s contains characters other than digits and '.'",
                      name);
        return;
    }
    if (strcmp(name, "BASE") == 0 || strcmp(name, "HEAD") == 0)
        return;
    if (client_active)
        return;
    if (val_tags_lookup(name))
        return;

    int which = SCAN_REPOS | SCAN_ATTIC;
    struct saved_cwd cwd;
    bool moved = false;
    if (repository && repository[0] == '\0') {
        which |= SCAN_LOCAL;
    } else if (repository) {
        if (save_cwd(&cwd))
            error_exit();
        // The walk starts from the current directory, so the old one is saved first and restored
        // before the result is acted on.
        if (chdir(repository) < 0)
            error(1, errno, "cannot change to %s directory", repository);
        moved = true;
    }
    val_args args = {name, 0};
    start_recursion(val_fileproc, nullptr, val_direntproc, nullptr, &args, argc, argv, local,
                    which, aflag, 1, nullptr, 1);
    if (moved) {
        if (restore_cwd(&cwd, nullptr))
            error_exit();
        free_cwd(&cwd);
    }
    if (!args.found)
        error(1, 0, "no such tag %s", name);
    if (noexec)
        return;
    // The result is ignored: an unrecorded tag is still valid and merely has to be searched for
    // again next time.
    val_tags_record(name);
}

void tag_check_valid_join(const char *join_tag, int argc, char **argv, int local, int aflag,
                          const char *repository)
{
    const char *colon = strchr(join_tag, ':');
    if (!colon) {
        tag_check_valid(join_tag, argc, argv, local, aflag, repository);
        return;
    }
    // Looks at the text before the colon through its first character, so "1.2:date" is refused
    // here.
    if (numeric_tag(join_tag))
        error(1, 0, "Numeric join tag %s may not contain a date specifier", join_tag);
    // "rel:date" has its colon at offset 3, which leaves "rel" to check; ":date" leaves nothing
    // and is fatal.
    std::string tag(join_tag, colon - join_tag);
    if (tag.empty())
        error(1, 0, "argument to join may not contain a date specifier without a tag");
    tag_check_valid(tag.c_str(), argc, argv, local, aflag, repository);
}
