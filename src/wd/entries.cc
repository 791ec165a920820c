// The entries list of a working directory, its journal and the sticky tag.
#include "entries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_map>

#include "readahead.h"
#include "server_hooks.h"
#include "trk.h"

static char server_mark(void)
{
    return server_active ? 'S' : ' ';
}

static const char *nz(const char *s)
{
    return s ? s : "";
}

// Trace lines are built whole so that one write carries one line.
static void trace_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void trace_line(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *text = nullptr;
    int n = vasprintf(&text, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    trk_outerr(text, 0);
    free(text);
}

Entnode *Entnode_Create(enum ent_type type, const char *user, const char *version,
                        const char *timestamp, const char *options, const char *tag,
                        const char *date, const char *conflict)
{
    Entnode *ent = (Entnode *)xmalloc(sizeof(Entnode));
    ent->type = type;
    ent->user = xstrdup(user);
    ent->version = xstrdup(version);
    ent->timestamp = xstrdup(timestamp ? timestamp : "");
    ent->options = xstrdup(options ? options : "");
    ent->tag = xstrdup(tag);
    ent->date = xstrdup(date);
    ent->conflict = xstrdup(conflict);
    return ent;
}

void Entnode_Destroy(Entnode *ent)
{
    if (!ent)
        return;
    free(ent->user);
    free(ent->version);
    free(ent->timestamp);
    free(ent->options);
    free(ent->tag);
    free(ent->date);
    free(ent->conflict);
    free(ent);
}

static void Entries_delproc(Node *node)
{
    Entnode_Destroy((Entnode *)node->data);
}

static void freesdt(Node *node)
{
    struct stickydirtag *sdt = (struct stickydirtag *)node->data;
    if (!sdt)
        return;
    free(sdt->tag);
    free(sdt->date);
    free(sdt);
}

static struct stickydirtag *list_sdt(List *list)
{
    return (struct stickydirtag *)list->list->data;
}

static void set_sdt(List *list, struct stickydirtag *sdt)
{
    list->list->data = sdt;
    list->list->delproc = freesdt;
}

// Adds `ent` under its name, dropping an entry of the same name first.
static Node *AddEntryNode(List *list, Entnode *ent)
{
    Node *old = findnode_fn(list, ent->user);
    if (old)
        delnode(old);
    Node *p = getnode();
    p->type = ENTRIES;
    p->delproc = Entries_delproc;
    p->key = xstrdup(ent->user);
    p->data = ent;
    if (addnode(list, p) != 0)
        freenode(p);            // cannot happen after the delete; keep the list sound
    return p;
}

// An entry written in the oldest form carried two times; keep it only while
// the file still has the second one.
static void convert_old_timestamp(Entnode *ent)
{
    struct stat sb;
    if (strlen(ent->timestamp) <= 30 || lstat(ent->user, &sb) != 0)
        return;
    char buf[32];
    time_t mtime = sb.st_mtime;
    const char *c = ctime_r(&mtime, buf);
    char *ts;
    if (c && strncmp(ent->timestamp + 25, c, 24) == 0) {
        ts = time_stamp(ent->user);
        if (!ts)
            ts = xstrdup("");
    } else {
        ts = xstrdup(ent->timestamp + 24);
        ts[0] = '*';
    }
    free(ent->timestamp);
    ent->timestamp = ts;
}

// Takes one line apart; null when it does not fit. `cmd` is non-null for
// journal lines.
static Entnode *parse_entry_line(char *line, size_t len, char *cmd, int *sawdir)
{
    char *l = line;
    if (cmd) {
        if (len >= 2 && l[1] == ' ') {
            *cmd = l[0];
            l += 2;
        } else {
            *cmd = 'A';
        }
    }
    enum ent_type type = ENT_FILE;
    if (*l == 'D') {
        type = ENT_SUBDIR;
        *sawdir = 1;
        ++l;
    }
    if (*l != '/' || len == 0 || line[len - 1] != '\n')
        return nullptr;
    line[len - 1] = '\0';
    char *fields[5];
    char *cp = l + 1;
    fields[0] = cp;
    for (int i = 1; i < 5; i++) {
        cp = strchr(cp, '/');
        if (!cp)
            return nullptr;
        *cp++ = '\0';
        fields[i] = cp;
    }
    char *tag = nullptr, *date = nullptr;
    if (fields[4][0] == 'T')
        tag = fields[4] + 1;
    else if (fields[4][0] == 'D')
        date = fields[4] + 1;
    char *conflict = strchr(fields[2], '+');
    if (conflict)
        *conflict++ = '\0';
    Entnode *ent = Entnode_Create(type, fields[0], fields[1], fields[2], fields[3],
                                  tag, date, conflict);
    convert_old_timestamp(ent);
    return ent;
}

// Reads the next entry of `fp`, skipping lines that do not fit; null at the end.
static Entnode *fgetentent(FILE *fp, char *cmd, int *sawdir)
{
    static char *line = nullptr;
    static size_t size = 0;
    for (;;) {
        errno = 0;
        ssize_t n = getline(&line, &size, fp);
        if (n < 0) {
            if (ferror(fp))
                error(0, errno, "cannot read entries file");
            return nullptr;
        }
        Entnode *ent = parse_entry_line(line, (size_t)n, cmd, sawdir);
        if (ent)
            return ent;
    }
}

// Returns 0, or -1 when the stream failed.
static int fputentent(FILE *fp, const Entnode *p)
{
    if (p->type == ENT_SUBDIR && fputc('D', fp) == EOF)
        return -1;
    if (fprintf(fp, "/%s/%s/%s", p->user, nz(p->version), p->timestamp) < 0)
        return -1;
    if (p->conflict && fprintf(fp, "+%s", p->conflict) < 0)
        return -1;
    if (fprintf(fp, "/%s/", p->options) < 0)
        return -1;
    int r;
    if (p->tag)
        r = fprintf(fp, "T%s\n", p->tag);
    else if (p->date)
        r = fprintf(fp, "D%s\n", p->date);
    else
        r = fputc('\n', fp);
    return r < 0 ? -1 : 0;
}

struct write_state {
    FILE *fp;
    int subdirs_written;
};

static int write_ent_proc(Node *node, void *closure)
{
    write_state *ws = (write_state *)closure;
    const Entnode *ent = (const Entnode *)node->data;
    if (ent->type == ENT_SUBDIR)
        ws->subdirs_written = 1;
    if (fputentent(ws->fp, ent) != 0)
        error(1, errno, "cannot write %s", TRKADM_ENTBAK);
    return 0;
}

static void journal_forget(void);

// Every journal line or creation this process makes counts here. A list
// opened when its directory had no journal remembers the count: while it
// has not moved, the journal is still absent when the list is closed, and
// nobody needs to look.
static unsigned long journal_writes;
static std::unordered_map<const List *, unsigned long> journal_absent_at;

// Folds the list into TRK/Entries through the backup and a rename.
static void write_entries(List *list)
{
    journal_forget();
    FILE *fp = fopen(TRKADM_ENTBAK, "w");
    if (!fp) {
        // The journal stays and is replayed next time.
        error(0, errno, "cannot rewrite %s", TRKADM_ENT);
        return;
    }
    write_state ws = {fp, 0};
    walklist(list, write_ent_proc, &ws);
    struct stickydirtag *sdt = list_sdt(list);
    if (!ws.subdirs_written && (!sdt || sdt->subdirs)) {
        if (fputs("D\n", fp) == EOF)
            error(1, errno, "cannot write %s", TRKADM_ENTBAK);
    }
    if (fclose(fp) == EOF)
        error(1, errno, "error closing %s", TRKADM_ENTBAK);
    rename_file(TRKADM_ENTBAK, TRKADM_ENT);
    if (unlink_file(TRKADM_ENTLOG) < 0 && errno != ENOENT)
        error(0, errno, "cannot remove %s", TRKADM_ENTLOG);
}

List *Entries_Open(int aflag, const char *update_dir)
{
    List *entries = getlist();
    char *tag, *date;
    int nonbranch;
    ParseTag(&tag, &date, &nonbranch);
    struct stickydirtag *sdt = nullptr;
    if (aflag || tag || date) {
        sdt = (struct stickydirtag *)xmalloc(sizeof *sdt);
        sdt->aflag = aflag;
        sdt->tag = tag;
        sdt->date = date;
        sdt->nonbranch = nonbranch;
        sdt->subdirs = 0;
    }
    int sawdir = 0;
    FILE *fp = fopen(TRKADM_ENT, "r");
    if (!fp) {
        if (update_dir)
            error(0, 0, "in directory %s:", update_dir);
        error(0, errno, "cannot open %s for reading", TRKADM_ENT);
    } else {
        while (Entnode *ent = fgetentent(fp, nullptr, &sawdir))
            AddEntryNode(entries, ent);
        if (fclose(fp) == EOF)
            error(0, errno, "cannot close %s", TRKADM_ENT);
    }
    int replayed = 0;
    fp = fopen(TRKADM_ENTLOG, "r");
    if (!fp && errno == ENOENT)
        journal_absent_at[entries] = journal_writes;
    if (fp) {
        char cmd;
        while (Entnode *ent = fgetentent(fp, &cmd, &sawdir)) {
            if (cmd == 'A') {
                AddEntryNode(entries, ent);
                continue;
            }
            if (cmd == 'R') {
                if (Node *node = findnode_fn(entries, ent->user))
                    delnode(node);
            }
            Entnode_Destroy(ent);
        }
        replayed = 1;
        if (fclose(fp) == EOF)
            error(0, errno, "cannot close %s", TRKADM_ENTLOG);
    }
    if (sdt) {
        sdt->subdirs = sawdir;
        set_sdt(entries, sdt);
    } else if (!sawdir) {
        sdt = (struct stickydirtag *)xmalloc(sizeof *sdt);
        memset(sdt, 0, sizeof *sdt);
        set_sdt(entries, sdt);
    }
    if (replayed && !noexec)
        write_entries(entries);
    return entries;
}

void Entries_Close(List *list)
{
    if (!list)
        return;
    journal_forget();
    auto known = journal_absent_at.find(list);
    bool absent = known != journal_absent_at.end() && known->second == journal_writes;
    if (known != journal_absent_at.end())
        journal_absent_at.erase(known);
    if (!noexec && !absent && isfile(TRKADM_ENTLOG))
        write_entries(list);
    dellist(&list);
}

// The journal is appended to with plain system calls: each line goes out
// in one write at once, as a stream's close would have sent it, without the
// stream's positioning and buffer set-up around every entry.
static int journal_open(const char *path)
{
    return open(path, O_WRONLY | O_CREAT | O_APPEND, 0666);
}

static void entry_text(std::string &out, const Entnode *p)
{
    if (p->type == ENT_SUBDIR)
        out += 'D';
    out += '/';
    out += p->user;
    out += '/';
    out += nz(p->version);
    out += '/';
    out += p->timestamp;
    if (p->conflict) {
        out += '+';
        out += p->conflict;
    }
    out += '/';
    out += p->options;
    out += '/';
    if (p->tag) {
        out += 'T';
        out += p->tag;
    } else if (p->date) {
        out += 'D';
        out += p->date;
    }
    out += '\n';
}

// Writes "<cmd> <entry line>" to a journal that is already open, in one
// write. A stream would have held a short line until its close, so a failed
// write of such a line is reported as the close's failure (fatal, after
// closing fd).
static void journal_write(int fd, const char *path, char cmd, const Entnode *ent)
{
    std::string line;
    line += cmd;
    line += ' ';
    entry_text(line, ent);
    const char *p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int e = n < 0 ? errno : EIO;
            close(fd);
            error(1, e, line.size() < BUFSIZ ? "error closing %s" : "cannot write %s", path);
        }
        p += n;
        left -= (size_t)n;
    }
}

// The same, closing the journal afterwards.
static void journal_line(int fd, const char *path, char cmd, const Entnode *ent)
{
    journal_write(fd, path, cmd, ent);
    if (close(fd) < 0)
        error(1, errno, "error closing %s", path);
}

// The journal that Register and Scratch_Entry last wrote for an entries
// list stays open until the list is closed or an entries file is rewritten
// (which removes its journal), or another list is written to: one open per
// directory instead of one per entry. Each line still goes out at once.
static int journal_fd = -1;
static const List *journal_list;

static void journal_forget(void)
{
    if (journal_fd < 0)
        return;
    int fd = journal_fd;
    journal_fd = -1;
    journal_list = nullptr;
    if (close(fd) < 0)
        error(1, errno, "error closing %s", TRKADM_ENTLOG);
}

// The open journal of the current directory for `list`, or -1 with errno.
static int journal_for(const List *list)
{
    if (journal_fd >= 0 && journal_list == list)
        return journal_fd;
    journal_forget();
    int fd = open(TRKADM_ENTLOG, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0)
        return -1;
    ++journal_writes;
    journal_fd = fd;
    journal_list = list;
    return fd;
}

static void journal_append(int fd, char cmd, const Entnode *ent)
{
    ++journal_writes;
    journal_fd = -1;                    // journal_write closes it on a failure
    journal_write(fd, TRKADM_ENTLOG, cmd, ent);
    journal_fd = fd;
}

void Register(List *list, const char *name, const char *version,
              const char *timestamp, const char *options, const char *tag,
              const char *date, const char *conflict)
{
    if (trace)
        trace_line("%c-> Register(%s, %s, %s%s%s, %s, %s %s)\n", server_mark(), name,
                   nz(version), nz(timestamp), conflict ? "+" : "", nz(conflict),
                   nz(options), nz(tag), nz(date));
    if (server_active && server_hooks)
        server_hooks->register_entry(name, version, timestamp, options, tag, date, conflict);
    Entnode *ent = Entnode_Create(ENT_FILE, name, version, timestamp, options, tag,
                                  date, conflict);
    AddEntryNode(list, ent);
    if (noexec)
        return;
    int fd = journal_for(list);
    if (fd < 0) {
        error(0, errno, "cannot open %s", TRKADM_ENTLOG);
        return;
    }
    journal_append(fd, 'A', ent);
}

void Scratch_Entry(List *list, const char *name)
{
    if (trace)
        trace_line("%c-> Scratch_Entry(%s)\n", server_mark(), name);
    Node *node = findnode_fn(list, name);
    if (!node)
        return;
    if (!noexec) {
        int fd = journal_for(list);
        if (fd < 0)
            error(1, errno, "cannot open %s", TRKADM_ENTLOG);
        journal_append(fd, 'R', (const Entnode *)node->data);
    }
    delnode(node);
    if (server_active && server_hooks)
        server_hooks->scratch(name);
}

// Journals a subdirectory entry in parent/TRK/Entries.Log; a parent without
// administrative files gets nothing.
static Entnode *subdir_record(char cmd, const char *parent, const char *dir)
{
    Entnode *ent = Entnode_Create(ENT_SUBDIR, dir, "", "", "", nullptr, nullptr, nullptr);
    if (noexec)
        return ent;
    std::string log = parent ? std::string(parent) + "/" TRKADM_ENTLOG : TRKADM_ENTLOG;
    ++journal_writes;
    int fd = journal_open(log.c_str());
    if (fd < 0) {
        int e = errno;
        std::string adm = parent ? std::string(parent) + "/" TRKADM : TRKADM;
        if (!isdir(adm.c_str()))
            return ent;
        error(1, e, "cannot open %s", log.c_str());
    }
    journal_line(fd, log.c_str(), cmd, ent);
    return ent;
}

static bool is_current(const char *parent)
{
    return !parent || strcmp(parent, ".") == 0;
}

void Subdir_Register(List *list, const char *parent, const char *dir)
{
    if (strcmp(dir, ".") == 0)
        return;
    Entnode *ent = subdir_record('A', parent, dir);
    if (list && is_current(parent))
        AddEntryNode(list, ent);
    else
        Entnode_Destroy(ent);
}

void Subdir_Deregister(List *list, const char *parent, const char *dir)
{
    Entnode_Destroy(subdir_record('R', parent, dir));
    if (list && is_current(parent)) {
        if (Node *node = findnode_fn(list, dir))
            delnode(node);
    }
}

void Subdirs_Known(List *list)
{
    struct stickydirtag *sdt = list_sdt(list);
    if (!sdt || sdt->subdirs)
        return;
    sdt->subdirs = 1;
    if (noexec)
        return;
    // An empty journal is enough to make Entries_Close rewrite the file.
    ++journal_writes;
    FILE *fp = fopen(TRKADM_ENTLOG, "a");
    if (!fp) {
        if (isdir(TRKADM))
            error(1, errno, "cannot open %s", TRKADM_ENTLOG);
        return;
    }
    if (fclose(fp) == EOF)
        error(1, errno, "cannot close %s", TRKADM_ENTLOG);
}

void WriteTag(const char *dir, const char *tag, const char *date, int nonbranch,
              const char *update_dir, const char *repository)
{
    if (noexec)
        return;
    std::string path = dir ? std::string(dir) + "/" TRKADM_TAG : TRKADM_TAG;
    if (!tag && !date) {
        if (unlink_file(path.c_str()) < 0 && errno != ENOENT)
            error(1, errno, "cannot remove %s", path.c_str());
    } else {
        FILE *fp = open_file(path.c_str(), "w+");
        int r = tag ? fprintf(fp, "%c%s\n", nonbranch ? 'N' : 'T', tag)
                    : fprintf(fp, "D%s\n", date);
        if (r < 0)
            error(1, errno, "write to %s failed", path.c_str());
        if (fclose(fp) == EOF)
            error(1, errno, "cannot close %s", path.c_str());
    }
    if (server_active && server_hooks)
        server_hooks->set_sticky(update_dir, repository, tag, date, nonbranch);
}

static int tag_file_found;

int ParseTag_found_file(void)
{
    return tag_file_found;
}

void ParseTag(char **tagp, char **datep, int *nonbranchp)
{
    if (tagp)
        *tagp = nullptr;
    if (datep)
        *datep = nullptr;
    if (nonbranchp)
        *nonbranchp = 0;
    FILE *fp = fopen(TRKADM_TAG, "r");
    tag_file_found = fp != nullptr;
    if (!fp) {
        if (errno != ENOENT)
            error(0, errno, "cannot open %s", TRKADM_TAG);
        return;
    }
    char *line = nullptr;
    size_t size = 0;
    errno = 0;
    ssize_t n = getline(&line, &size, fp);
    if (n < 0) {
        if (ferror(fp))
            error(0, errno, "cannot read %s", TRKADM_TAG);
        else
            error(0, 0, "cannot read %s: end of file", TRKADM_TAG);
    } else {
        if (n > 0 && line[n - 1] == '\n')
            line[n - 1] = '\0';
        switch (line[0]) {
        case 'T':
            if (tagp)
                *tagp = xstrdup(line + 1);
            break;
        case 'N':
            if (tagp)
                *tagp = xstrdup(line + 1);
            if (nonbranchp)
                *nonbranchp = 1;
            break;
        case 'D':
            if (datep)
                *datep = xstrdup(line + 1);
            break;
        default:
            break;
        }
    }
    free(line);
    if (fclose(fp) == EOF)
        error(0, errno, "cannot close %s", TRKADM_TAG);
}

char *time_stamp(const char *file)
{
    struct stat sb;
    int rc;
    if (!readahead_take_stat(file, &rc, &sb))
        rc = lstat(file, &sb);
    if (rc < 0)
        return nullptr;
    time_t mtime = sb.st_mtime;
    struct tm tm;
    struct tm *tp = gmtime_r(&mtime, &tm);
    if (!tp)
        tp = localtime_r(&mtime, &tm);
    char buf[64];
    if (!tp || !asctime_r(tp, buf))
        return nullptr;
    buf[24] = '\0';
    return xstrdup(buf);
}
