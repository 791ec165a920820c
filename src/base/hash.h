// Lists and hash tables: the one keyed container of the program.
//
// A List is a circular doubly linked list of Nodes through a header node,
// with a 151-bucket hash index on the nodes' string keys. Nodes own their
// key (malloc'd, freed with free) and their data (freed by delproc, or by
// free when delproc is null). Lists and nodes are recycled through two free
// caches and never returned to the allocator.
#ifndef TRK_HASH_H
#define TRK_HASH_H

#define HASHSIZE 151

enum ntype {
    NT_UNKNOWN, HEADER, ENTRIES, FILES, LIST, RCSNODE, RCSVERS, DIRS, UPDATE,
    LOCK, NDBMNODE, FILEATTR, VARIABLE, RCSFIELD
};
typedef enum ntype Ntype;

struct node {
    Ntype type;
    struct node *next;
    struct node *prev;
    struct node *hashnext;              // null when the node is not hashed
    struct node *hashprev;
    char *key;                          // owned; null keys are never hashed
    void *data;                         // owned: freed by delproc, else by free()
    void (*delproc)(struct node *);
};
typedef struct node Node;

struct list {
    Node *list;                         // header node (type HEADER)
    Node *hasharray[HASHSIZE];          // bucket heads, created on first use
    struct list *next;                  // link in the free-list cache
};
typedef struct list List;

List *getlist(void);
void dellist(List **listp);
Node *getnode(void);
void delnode(Node *p);
void freenode(Node *p);
void freenode_mem(Node *p);
int insert_before(List *list, Node *marker, Node *p);   // 0, or -1 on a duplicate key
int addnode(List *list, Node *p);                       // append; 0 or -1 (caller keeps p)
int addnode_at_front(List *list, Node *p);
// addnode for a key the caller knows is not in the list yet: no search of
// its bucket (a revision file's thousands of revisions share 151 of them).
void addnode_unique(List *list, Node *p);
Node *findnode(List *list, const char *key);            // byte-wise key equality
Node *findnode_fn(List *list, const char *key);         // file-name equality (fncmp)
int walklist(List *list, int (*proc)(Node *, void *), void *closure);  // sum of results
int list_isempty(List *list);
void sortlist(List *list, int (*comp)(const Node *, const Node *));
int fsortcmp(const Node *p, const Node *q);
const char *nodetypestring(Ntype type);
int printnode(Node *node, void *closure);
void printlist(List *list);
unsigned hashp(const char *key);                         // bucket index, 0..150

#endif
