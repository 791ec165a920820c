// The per-directory file-attribute store.
#include "fileattr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sighandle.h"
#include "trk.h"

namespace {

// Holds the attribute records of one repository directory in a single static state and writes them
// back as a whole. Naming a directory only resets that state; the lookups and setters load the
// file through fileattr_read when they first need it. Setters change the in-memory records and
// raise modified, without which fileattr_write does nothing. Pointers handed out by lookups point
// into this state, so a later change or fileattr_free ends their life.
struct fileattr_state {
    List *attrlist = nullptr;                 // FILEATTR nodes: key file name, data attributes
    char *default_attrs = nullptr;            // the D line, or null
    std::vector<std::string> unrecog;         // lines of other kinds, in file order
    char *stored_repos = nullptr;             // the directory, or null between directories
    bool read_attempted = false;
    bool modified = false;
};

fileattr_state st;

}  // namespace

// Set on each node by add_file_attrs, because the attribute text is a separate xstrdup string that
// the node owns.
static void fileattr_delproc(Node *node)
{
    free(node->data);
}

static std::string store_path(void)
{
    return std::string(st.stored_repos) + "/" TRKREP_FILEATTR;
}

void fileattr_startdir(const char *repos)
{
    fileattr_free();
    st.stored_repos = xstrdup(repos);
}

// Puts every field back to its initial value, so calling it twice in a row, or before any
// directory is named, does no harm.
void fileattr_free(void)
{
    if (st.attrlist)
        dellist(&st.attrlist);
    free(st.default_attrs);
    st.default_attrs = nullptr;
    st.unrecog.clear();
    free(st.stored_repos);
    st.stored_repos = nullptr;
    st.read_attempted = false;
    st.modified = false;
}

// Needs st.attrlist to exist, so fileattr_read must have run. The old text is freed before the new
// one is copied, so attrs must not point into the same node's data.
static void add_file_attrs(const char *name, const char *attrs)
{
    Node *node = findnode_fn(st.attrlist, name);
    if (node) {                         // a repeated line: the later one wins
        free(node->data);
        node->data = xstrdup(attrs);
        return;
    }
    node = getnode();
    node->type = FILEATTR;
    node->delproc = fileattr_delproc;
    node->key = xstrdup(name);
    node->data = xstrdup(attrs);
    addnode(st.attrlist, node);
}

static void fileattr_read(void)
{
    if (st.read_attempted)
        return;
    // Set before the file is opened, so a missing or unreadable file is tried once per directory
    // and not again at each lookup.
    st.read_attempted = true;
    // Made even when there is no file to read, since callers search and extend the list without
    // checking it.
    st.attrlist = getlist();
    if (!st.stored_repos)
        return;                         // no directory named: an empty store
    std::string fname = store_path();
    FILE *fp = fopen(fname.c_str(), "rb");
    if (!fp) {
        // A directory without the file simply has no attributes; only other failures deserve a
        // message.
        if (errno != ENOENT)
            error(0, errno, "cannot read %s", fname.c_str());
        return;
    }
    char *line = nullptr;
    size_t size = 0;
    ssize_t n;
    // getline reuses one buffer for all lines, so whatever is kept must be copied out of it. It
    // returns -1 both at the end and on an error, which ferror tells apart after the loop.
    while ((n = getline(&line, &size, fp)) >= 0) {
        // The last line of the file may lack its newline.
        if (n > 0 && line[n - 1] == '\n')
            line[n - 1] = '\0';
        // Cutting at the first tab turns "Fa.c\tx=1;y=2" into the name "a.c" and the attributes
        // "x=1;y=2". For a D line, anything between the D and the tab is ignored.
        if (line[0] == 'F' || line[0] == 'D') {
            char *tab = strchr(line, '\t');
            if (!tab) {
                free(line);
                fclose(fp);
                error(1, 0, "file attribute database corruption: tab missing in %s",
                      fname.c_str());
            }
            *tab = '\0';
            if (line[0] == 'F') {
                add_file_attrs(line + 1, tab + 1);
            } else {
                // As with F lines, a later D line replaces an earlier one.
                free(st.default_attrs);
                st.default_attrs = xstrdup(tab + 1);
            }
        } else {
            st.unrecog.emplace_back(line);
        }
    }
    if (ferror(fp))
        error(0, errno, "cannot read %s", fname.c_str());
    free(line);
    if (fclose(fp) == EOF)
        error(0, errno, "cannot close %s", fname.c_str());
}

// The attribute text of `filename` (null: the defaults), or null.
static const char *attrs_of(const char *filename)
{
    fileattr_read();
    if (!filename)
        return st.default_attrs;
    Node *node = findnode_fn(st.attrlist, filename);
    return node ? (const char *)node->data : nullptr;
}

char *fileattr_get(const char *filename, const char *attrname)
{
    size_t len = strlen(attrname);
    for (const char *p = attrs_of(filename); p;) {
        // The "=" must follow the name directly: looking for "edit" in "edits=1;edit=2" rejects
        // the first entry, whose next character is "s", and returns "2".
        if (strncmp(p, attrname, len) == 0 && p[len] == '=')
            return const_cast<char *>(p + len + 1);
        p = strchr(p, ';');
        if (p)
            p++;
    }
    return nullptr;
}

char *fileattr_get0(const char *filename, const char *attrname)
{
    const char *value = fileattr_get(filename, attrname);
    if (!value)
        return nullptr;
    return xstrdup(std::string(value, strcspn(value, ";")).c_str());
}

// Copies the entries one by one into a new string, changing the first match. With "a=1;b=2",
// setting a to "3" gives "a=3;b=2", and a null value gives "b=2". Further entries of the same name
// are copied unchanged, and a trailing separator is dropped.
char *fileattr_modify(const char *list, const char *attrname, const char *attrval,
                      int namevalsep, int entsep)
{
    // Including the separator in the compared text keeps a name from matching a longer one that
    // starts with it.
    std::string name = std::string(attrname) + (char)namevalsep;
    std::string out;
    bool found = false;
    auto append = [&](const std::string &entry) {
        if (!out.empty())
            out += (char)entsep;
        out += entry;
    };
    for (const char *p = list; p && *p;) {
        const char *end = strchr(p, entsep);
        std::string entry(p, end ? (size_t)(end - p) : strlen(p));
        if (!found && entry.compare(0, name.size(), name) == 0) {
            found = true;
            if (attrval)
                append(name + attrval);
        } else {
            append(entry);
        }
        p = end ? end + 1 : nullptr;
    }
    if (!found && attrval)
        append(name + attrval);
    return out.empty() ? nullptr : xstrdup(out.c_str());
}

void fileattr_setall(const char *filename, const char *attrs)
{
    fileattr_read();
    // Raised even if the new text equals the old or there was nothing to remove, so the next
    // fileattr_write rewrites the store.
    st.modified = true;
    if (!filename) {
        free(st.default_attrs);
        st.default_attrs = xstrdup(attrs);
        return;
    }
    Node *node = findnode_fn(st.attrlist, filename);
    if (!attrs) {
        if (node)
            delnode(node);
        return;
    }
    add_file_attrs(filename, attrs);
}

void fileattr_set(const char *filename, const char *attrname, const char *attrval)
{
    const char *old = attrs_of(filename);
    // Returning here also leaves modified alone, so a needless removal causes no write.
    if (!old && !attrval)
        return;                         // removing what is not there
    // The result is a separate string, which lets fileattr_setall free the text that old points
    // to. It is null once the last attribute is gone, and that makes fileattr_setall delete the
    // node.
    char *updated = fileattr_modify(old, attrname, attrval, '=', ';');
    fileattr_setall(filename, updated);
    free(updated);
}

char *fileattr_getall(const char *filename)
{
    return xstrdup(attrs_of(filename));
}

void fileattr_newfile(const char *filename)
{
    fileattr_read();
    if (!st.default_attrs)
        return;
    // Attributes already recorded under this name are replaced, not merged.
    add_file_attrs(filename, st.default_attrs);
    st.modified = true;
}

static void remove_empty_store(const std::string &fname)
{
    if (unlink(fname.c_str()) < 0 && errno != ENOENT)
        error(0, errno, "cannot remove %s", fname.c_str());
    std::string dir = std::string(st.stored_repos) + "/" TRKREP;
    // Other files may still live in the directory; systems report that as either ENOTEMPTY or
    // EEXIST, and then it stays.
    if (rmdir(dir.c_str()) < 0 && errno != ENOTEMPTY && errno != EEXIST && errno != ENOENT)
        error(0, errno, "cannot remove %s", dir.c_str());
}

static int write_record(Node *node, void *closure)
{
    std::string *out = (std::string *)closure;
    *out += 'F';
    *out += node->key;
    *out += '\t';
    *out += (const char *)node->data;
    *out += '\n';
    return 0;
}

// Opens a new temporary file beside `fname`, creating TRK when it is
// missing; -1 after a message.
static int open_temp(const std::string &fname, std::string *tmp)
{
    // The first round may find the directory missing and create it, the second tries again. The
    // template is rebuilt each time because mkstemp writes into it.
    for (int attempt = 0; attempt < 2; attempt++) {
        *tmp = fname + ".XXXXXX";
        int fd = mkstemp(tmp->data());
        if (fd >= 0)
            return fd;
        if (errno != ENOENT || attempt > 0)
            break;
        std::string dir = std::string(st.stored_repos) + "/" TRKREP;
        // Under the repository's mask, so that other accounts can put
        // their replacement store beside ours.
        mode_t omask = umask((mode_t)trkumask);
        int rc = mkdir(dir.c_str(), 0777);
        // The mask belongs to the whole process, so it is restored right after the mkdir.
        umask(omask);
        // EEXIST means that another process created the directory in the meantime, which serves as
        // well.
        if (rc < 0 && errno != EEXIST) {
            error(0, errno, "cannot make directory %s", dir.c_str());
            return -1;
        }
    }
    error(0, errno, "cannot write %s", fname.c_str());
    return -1;
}

void fileattr_write(void)
{
    // Under noexec the changes stay in memory with modified still set.
    if (!st.modified || noexec || !st.stored_repos)
        return;
    std::string fname = store_path();
    if ((!st.attrlist || list_isempty(st.attrlist)) && !st.default_attrs && st.unrecog.empty()) {
        remove_empty_store(fname);
        st.modified = false;
        return;
    }
    std::string text;
    walklist(st.attrlist, write_record, &text);
    if (st.default_attrs)
        text += std::string("D\t") + st.default_attrs + "\n";
    for (const std::string &line : st.unrecog)
        text += line + "\n";

    // Signals wait while the new store exists under its temporary name,
    // so that none is left behind for others to find.
    std::string tmp;
    SIG_beginCrSect();
    int fd = open_temp(fname, &tmp);
    if (fd < 0) {
        SIG_endCrSect();
        return;
    }
    // mkstemp creates the file readable by its owner alone. With a trkumask of 002 this makes it
    // 0664.
    bool ok = fchmod(fd, 0666 & ~(mode_t)trkumask) == 0;
    // A write may take only part of the text, so each round continues at done. An interrupted call
    // is repeated; a result of 0 counts as failure, which keeps the loop from spinning.
    for (size_t done = 0; ok && done < text.size();) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        done += n > 0 ? (size_t)n : 0;
    }
    // Kept now because close and unlink can overwrite errno before the message is printed.
    int save = errno;
    // A close failure counts as a failed write, but does not hide an earlier error.
    if (close(fd) < 0 && ok) {
        ok = false;
        save = errno;
    }
    // Both names are in the same directory, so the rename swaps the file in one step and readers
    // see either the old store or the complete new one.
    if (ok && rename(tmp.c_str(), fname.c_str()) < 0) {
        ok = false;
        save = errno;
    }
    if (!ok)
        unlink(tmp.c_str());
    SIG_endCrSect();
    if (!ok) {
        error(0, save, "cannot write %s", fname.c_str());
        return;
    }
    // Reached only after success; a failed write leaves modified set, so another call tries again.
    st.modified = false;
}
