// Lists and hash tables.
#include "hash.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "subr.h"
#include "trk.h"

static List *listcache = nullptr;       // free lists, chained through next
static Node *nodecache = nullptr;       // free nodes, chained through next

// Nodes are never given back, so they come in slabs: a parsed
// revision file needs tens of thousands of them, and one allocation per
// slab is far cheaper than one per node. The slabs stay chained here.
struct slab {
    struct slab *next;
};
static struct slab *slabs = nullptr;

// A slab big enough to be mapped on its own, with its pages faulted in by
// one call instead of one trap each.
static void *slab_alloc(size_t size)
{
    struct slab *s = (struct slab *)xmalloc(sizeof(struct slab) + size);
    s->next = slabs;
    slabs = s;
#ifdef MADV_POPULATE_WRITE
    uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    uintptr_t from = ((uintptr_t)(s + 1) + page - 1) & ~(page - 1);
    uintptr_t to = ((uintptr_t)(s + 1) + size) & ~(page - 1);
    if (to > from)
        (void)madvise((void *)from, to - from, MADV_POPULATE_WRITE);   // only a hint
#endif
    return s + 1;
}

static Node *new_nodes(void)
{
    enum { NODES_PER_SLAB = 2048 };
    Node *nodes = (Node *)slab_alloc(NODES_PER_SLAB * sizeof(Node));
    for (int i = 1; i < NODES_PER_SLAB - 1; i++)
        nodes[i].next = &nodes[i + 1];
    nodes[NODES_PER_SLAB - 1].next = nodecache;
    nodecache = &nodes[1];
    return &nodes[0];
}

// Lists are large (the bucket array) and never given back either, so they
// come in slabs too: a fully parsed history has a list per revision.
static List *new_lists(void)
{
    enum { LISTS_PER_SLAB = 112 };
    size_t size = LISTS_PER_SLAB * sizeof(List);
    List *lists = (List *)slab_alloc(size);
    for (int i = LISTS_PER_SLAB - 1; i >= 0; i--) {
        List *list = &lists[i];
        memset(list, 0, sizeof(List));
        Node *node = getnode();
        list->list = node;
        node->type = HEADER;
        node->next = node->prev = node;
        if (i > 0) {
            list->next = listcache;
            listcache = list;
        }
    }
    return &lists[0];
}

// A null key is a caller's fault; say so even in builds without assert.
static void check_key(const char *key)
{
    if (key == nullptr) {
        fflush(stdout);
        fprintf(stderr, "%s: internal error: assertion failed: key != NULL\n",
                program_name);
        abort();
    }
}

// Byte-wise equality, inline: keys are short (revision numbers, file
// names) and a bucket is walked key by key, so a call per key costs more
// than the comparison.
static inline bool same_key(const char *a, const char *b)
{
    while (*a == *b) {
        if (*a == '\0')
            return true;
        ++a, ++b;
    }
    return false;
}

unsigned hashp(const char *key)
{
    check_key(key);
    unsigned h = 0;
    for (const unsigned char *p = (const unsigned char *)key; *p; p++) {
        h = (h << 4) + WNT_filename_classes[*p];
        unsigned g = h & 0xF0000000u;
        if (g != 0) {
            h ^= g >> 24;
            h ^= g;
        }
    }
    return h % HASHSIZE;
}

List *getlist(void)
{
    List *list;
    if (listcache != nullptr) {
        list = listcache;
        listcache = listcache->next;
        list->next = nullptr;               // dellist left every bucket empty
        return list;
    }
    return new_lists();
}

void dellist(List **listp)
{
    if (*listp == nullptr)
        return;
    List *list = *listp;
    Node *head = list->list;
    while (head->next != head)
        delnode(head->next);
    freenode_mem(head);
    head->next = head->prev = head;
    for (int i = 0; i < HASHSIZE; i++) {
        Node *b = list->hasharray[i];
        if (b == nullptr)
            continue;
        b->type = NT_UNKNOWN;
        b->next = nodecache;
        nodecache = b;
        list->hasharray[i] = nullptr;
    }
    list->next = listcache;
    listcache = list;
    *listp = nullptr;
}

Node *getnode(void)
{
    Node *p;
    if (nodecache != nullptr) {
        p = nodecache;
        nodecache = p->next;
    } else {
        p = new_nodes();
    }
    memset(p, 0, sizeof(Node));
    p->type = NT_UNKNOWN;
    return p;
}

void delnode(Node *p)
{
    if (p == nullptr)
        return;
    p->next->prev = p->prev;
    p->prev->next = p->next;
    if (p->hashnext != nullptr) {
        p->hashnext->hashprev = p->hashprev;
        p->hashprev->hashnext = p->hashnext;
    }
    freenode(p);
}

void freenode_mem(Node *p)
{
    if (p->delproc != nullptr)
        p->delproc(p);
    else
        free(p->data);
    free(p->key);
    p->key = nullptr;
    p->data = nullptr;
    p->delproc = nullptr;
}

void freenode(Node *p)
{
    freenode_mem(p);
    p->type = NT_UNKNOWN;
    p->next = nodecache;
    nodecache = p;
}

// Links p into the list before marker and, with `check`, refuses a key
// that is already there.
static int link_before(List *list, Node *marker, Node *p, bool check)
{
    if (p->key != nullptr) {
        unsigned h = hashp(p->key);
        Node *head = list->hasharray[h];
        if (head == nullptr) {
            head = getnode();
            head->type = HEADER;
            head->hashnext = head->hashprev = head;
            list->hasharray[h] = head;
        }
        if (check)
            for (Node *q = head->hashnext; q != head; q = q->hashnext)
                if (same_key(p->key, q->key))
                    return -1;
        p->hashprev = head->hashprev;
        p->hashnext = head;
        head->hashprev->hashnext = p;
        head->hashprev = p;
    }
    p->next = marker;
    p->prev = marker->prev;
    marker->prev->next = p;
    marker->prev = p;
    return 0;
}

int insert_before(List *list, Node *marker, Node *p)
{
    return link_before(list, marker, p, true);
}

void addnode_unique(List *list, Node *p)
{
    link_before(list, list->list, p, false);
}

int addnode(List *list, Node *p)
{
    return insert_before(list, list->list, p);
}

int addnode_at_front(List *list, Node *p)
{
    return insert_before(list, list->list->next, p);
}

static Node *find_in_bucket(List *list, const char *key,
                            int (*same)(const char *, const char *))
{
    if (list == nullptr)
        return nullptr;
    check_key(key);
    Node *head = list->hasharray[hashp(key)];
    if (head == nullptr)
        return nullptr;
    for (Node *p = head->hashnext; p != head; p = p->hashnext)
        if (same(key, p->key) == 0)
            return p;
    return nullptr;
}

Node *findnode(List *list, const char *key)
{
    if (list == nullptr)
        return nullptr;
    check_key(key);
    Node *head = list->hasharray[hashp(key)];
    if (head == nullptr)
        return nullptr;
    for (Node *p = head->hashnext; p != head; p = p->hashnext)
        if (same_key(key, p->key))
            return p;
    return nullptr;
}

Node *findnode_fn(List *list, const char *key)
{
    return find_in_bucket(list, key, fncmp);
}

int walklist(List *list, int (*proc)(Node *, void *), void *closure)
{
    if (list == nullptr)
        return 0;
    int err = 0;
    Node *head = list->list;
    for (Node *p = head->next; p != head; p = p->next)
        err += proc(p, closure);
    return err;
}

int list_isempty(List *list)
{
    return list == nullptr || list->list->next == list->list;
}

// qsort takes no closure, so the comparison waits here during one sort.
static int (*client_comp)(const Node *, const Node *);

static int qsort_comp(const void *a, const void *b)
{
    return client_comp(*(Node *const *)a, *(Node *const *)b);
}

void sortlist(List *list, int (*comp)(const Node *, const Node *))
{
    Node *head = list->list;
    size_t n = 0;
    for (Node *p = head->next; p != head; p = p->next)
        n++;
    if (n < 2)
        return;
    Node **array = (Node **)xmalloc(n * sizeof(Node *));
    size_t i = 0;
    for (Node *p = head->next; p != head; p = p->next)
        array[i++] = p;
    client_comp = comp;
    qsort(array, n, sizeof(Node *), qsort_comp);
    client_comp = nullptr;
    Node *prev = head;
    for (i = 0; i < n; i++) {
        prev->next = array[i];
        array[i]->prev = prev;
        prev = array[i];
    }
    prev->next = head;
    head->prev = prev;
    free(array);
}

int fsortcmp(const Node *p, const Node *q)
{
    return strcmp(p->key, q->key);
}

const char *nodetypestring(Ntype type)
{
    static const char *const names[] = {
        "UNKNOWN", "HEADER", "ENTRIES", "FILES", "LIST", "RCSNODE", "RCSVERS",
        "DIRS", "UPDATE", "LOCK", "NDBMNODE", "FILEATTR", "VARIABLE",
        "RCSFIELD",
    };
    unsigned t = (unsigned)type;
    if (t >= sizeof names / sizeof names[0])
        return "<trash>";
    return names[t];
}

int printnode(Node *node, void *)
{
    if (node == nullptr) {
        printf("NULL node.\n");
        return 0;
    }
    printf("Node at 0x%p: type = %s, key = 0x%p = \"%s\", data = 0x%p, "
           "next = 0x%p, prev = 0x%p\n",
           (void *)node, nodetypestring(node->type), (void *)node->key,
           node->key != nullptr ? node->key : "(null)", node->data,
           (void *)node->next, (void *)node->prev);
    return 0;
}

void printlist(List *list)
{
    if (list == nullptr) {
        printf("NULL list.\n");
        return;
    }
    printf("List at 0x%p: list = 0x%p, HASHSIZE = %d, next = 0x%p\n",
           (void *)list, (void *)list->list, HASHSIZE, (void *)list->next);
    walklist(list, printnode, nullptr);
}
