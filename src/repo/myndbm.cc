// The in-memory key/value store behind the modules database.
#include "myndbm.h"

#include <fcntl.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "getline.h"
#include "trk.h"

// Adds one logical line to the list, under the rules in the header.
static void load_logical_line(List *list, const std::string &value)
{
    // The test comes before leading blanks are skipped, so "#x y" is dropped while " # y" is
    // stored under the key "#".
    if (value.empty() || value[0] == '#')
        return;
    size_t k = 0;
    while (k < value.size() && isspace((unsigned char)value[k]))
        k++;
    if (k == value.size())
        return;
    size_t kend = k;
    while (kend < value.size() && !isspace((unsigned char)value[kend]))
        kend++;
    // For "mod  -a dir" k is 0 and kend is 3, so the key is "mod"; v then stops at 5 and the value
    // is "-a dir", trailing blanks included.
    std::string key = value.substr(k, kend - k);
    size_t v = kend;
    while (v < value.size() && isspace((unsigned char)value[v]))
        v++;
    if (v == value.size()) {
        error(0, 0, "warning: NULL value for key `%s'", key.c_str());
        return;
    }
    Node *p = getnode();
    p->type = NDBMNODE;
    p->key = xstrdup(key.c_str());
    p->data = xstrdup(value.c_str() + v);
    // A nonzero return leaves the node with the caller, so it is freed here, after the message has
    // used its key.
    if (addnode(list, p) != 0) {
        error(0, 0, "duplicate key found for `%s'", key.c_str());
        freenode(p);
    }
}

static void mydbm_load_file(FILE *fp, List *list)
{
    char *line = nullptr;
    size_t line_size = 0;
    std::string value;
    bool cont = false;
    ssize_t len;
    while ((len = trk_getline(&line, &line_size, fp)) >= 0) {
        if (len > 0 && line[len - 1] == '\n')
            line[--len] = '\0';
        // The carriage return must go before the backslash test, or a continued line ending in CR
        // LF would not be joined.
        if (len > 0 && line[len - 1] == '\r')
            line[--len] = '\0';
        if (!cont)
            value.clear();
        cont = len > 0 && line[len - 1] == '\\';
        if (cont)
            line[--len] = '\0';
        // Joining happens before comments are recognised: "#a\" followed by "b c" becomes "#ab c"
        // and is skipped whole.
        value.append(line, len);
        if (!cont)
            load_logical_line(list, value);
    }
    // A backslash on the last line has nothing to join: keep what it ends.
    if (cont)
        load_logical_line(list, value);
    if (ferror(fp))
        error(0, errno, "cannot read file in mydbm_load_file");
    free(line);
}

DBM *mydbm_open(const char *file, int flags, int)
{
    FILE *fp = fopen(file, "r");
    if (fp == nullptr && !(errno == ENOENT && (flags & O_CREAT)))
        return nullptr;
    DBM *db = (DBM *)xmalloc(sizeof(DBM));
    db->dbm_list = getlist();
    db->dbm_next = nullptr;
    // Loading adds its nodes directly rather than through mydbm_store, so a store that was only
    // read stays unmodified and its file is not rewritten.
    db->modified = 0;
    db->name = xstrdup(file);
    if (fp != nullptr) {
        mydbm_load_file(fp, db->dbm_list);
        if (fclose(fp) < 0)
            error(0, errno, "cannot close %s", file);
    }
    return db;
}

struct write_closure {
    FILE *fp;
    const char *name;
};

static int write_item(Node *node, void *closure)
{
    write_closure *w = (write_closure *)closure;
    if (fputs(node->key, w->fp) == EOF || fputc(' ', w->fp) == EOF
        || fputs((char *)node->data, w->fp) == EOF || fputc('\n', w->fp) == EOF)
        error(1, errno, "cannot write %s", w->name);
    return 0;
}

void mydbm_close(DBM *db)
{
    // Only the loaded and stored pairs are written, so a rewrite drops comments and puts continued
    // lines on one line.
    if (db->modified) {
        FILE *fp = fopen(db->name, "w");
        if (fp == nullptr)
            error(1, errno, "cannot write %s", db->name);
        write_closure w = {fp, db->name};
        walklist(db->dbm_list, write_item, &w);
        if (fclose(fp) < 0)
            error(0, errno, "cannot close %s", db->name);
    }
    free(db->name);
    dellist(&db->dbm_list);
    free(db);
}

datum mydbm_fetch(DBM *db, datum key)
{
    // The key need not be terminated, so it is copied to get the C string that findnode takes.
    std::string s(key.dptr, key.dsize);
    Node *p = findnode(db->dbm_list, s.c_str());
    if (p == nullptr)
        return datum{nullptr, 0};
    return datum{(char *)p->data, (int)strlen((char *)p->data)};
}

static datum key_at(DBM *db, Node *p)
{
    // The list is circular and its head node holds no pair, so reaching the head means the end. An
    // empty list ends at once because its head points to itself. The cursor stays on the head, so
    // further mydbm_nextkey calls keep returning a null datum.
    if (p == db->dbm_list->list) {
        db->dbm_next = p;
        return datum{nullptr, 0};
    }
    db->dbm_next = p->next;
    return datum{p->key, (int)strlen(p->key)};
}

datum mydbm_firstkey(DBM *db)
{
    return key_at(db, db->dbm_list->list->next);
}

datum mydbm_nextkey(DBM *db)
{
    // The cursor is null only until the first fetch of a key, so iteration may also start with
    // this call.
    if (db->dbm_next == nullptr)
        return mydbm_firstkey(db);
    return key_at(db, db->dbm_next);
}

int mydbm_store(DBM *db, datum key, datum value, int)
{
    Node *p = getnode();
    p->type = NDBMNODE;
    p->key = (char *)xmalloc(key.dsize + 1);
    memcpy(p->key, key.dptr, key.dsize);
    // The terminator lets the lookup, the iteration and the write-back treat keys and values as C
    // strings.
    p->key[key.dsize] = '\0';
    char *data = (char *)xmalloc(value.dsize + 1);
    memcpy(data, value.dptr, value.dsize);
    data[value.dsize] = '\0';
    p->data = data;
    if (addnode(db->dbm_list, p) != 0) {
        error(0, 0, "attempt to insert duplicate key `%s'", p->key);
        freenode(p);
        return 1;
    }
    // Set only after a successful insert, so a refused duplicate does not by itself cause a
    // rewrite.
    db->modified = 1;
    return 0;
}
