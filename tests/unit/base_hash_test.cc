/*
 * Exercises the keyed lists: a circular, doubly linked chain around a header node, with a hash
 * table beside it for lookup by key. Most tests build nodes with keyed(), add them, and compare
 * the order with keys_of() and the lookups with findnode(). A list owns a node once addnode has
 * returned 0; after -1 the caller still has to free it. Released nodes and lists are kept for
 * reuse, so other tests check that they come back empty.
 */
#include "hash.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "subr.h"

namespace {

// The key is copied, because the node frees it later; a null key is passed on as null.
Node *keyed(const char *key, Ntype type = FILES)
{
    Node *p = getnode();
    p->type = type;
    p->key = key != nullptr ? xstrdup(key) : nullptr;
    return p;
}

std::vector<std::string> keys_of(List *list)
{
    std::vector<std::string> out;
    // list->list is the header and carries no entry, so the walk starts after it and ends on
    // coming back to it.
    for (Node *p = list->list->next; p != list->list; p = p->next)
        out.push_back(p->key != nullptr ? p->key : "(null)");
    return out;
}

struct ListTest : ::testing::Test {
    List *list = getlist();
    int saved_ign_case = ign_case;
    void TearDown() override
    {
        // dellist sets the pointer to null and accepts null, so a test may already have deleted
        // the list.
        dellist(&list);
        ign_case = saved_ign_case;
    }
};

TEST_F(ListTest, DuplicateKeyIsRefusedAndCallerKeepsNode)
{
    ASSERT_EQ(0, addnode(list, keyed("a")));
    Node *dup = keyed("a");
    EXPECT_EQ(-1, addnode(list, dup));
    EXPECT_EQ(std::vector<std::string>{"a"}, keys_of(list));
    // The refused node must not hang in a hash chain, or freeing it would leave a dangling link
    // there.
    EXPECT_EQ(nullptr, dup->hashnext);
    freenode(dup);
    EXPECT_NE(nullptr, findnode(list, "a"));
}

// Nodes without a key stay out of the duplicate check, and a search for an empty string does not
// find them.
TEST_F(ListTest, NullKeysRepeatAndAreNeverFound)
{
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(0, addnode(list, keyed(nullptr)));
    EXPECT_EQ(3u, keys_of(list).size());
    EXPECT_EQ(nullptr, findnode(list, ""));
}

TEST_F(ListTest, OrderFrontAndBackAndDelete)
{
    addnode(list, keyed("b"));
    addnode(list, keyed("c"));
    addnode_at_front(list, keyed("a"));
    insert_before(list, findnode(list, "c"), keyed("bb"));
    EXPECT_EQ((std::vector<std::string>{"a", "b", "bb", "c"}), keys_of(list));
    // The node has to leave both the chain and the hash table, which the next two checks confirm.
    delnode(findnode(list, "b"));
    EXPECT_EQ(nullptr, findnode(list, "b"));
    EXPECT_EQ((std::vector<std::string>{"a", "bb", "c"}), keys_of(list));
    // The key is free again once its node is gone.
    EXPECT_EQ(0, addnode(list, keyed("b")));
}

TEST_F(ListTest, FileNameLookupIsExactUnlessIgnCase)
{
    addnode(list, keyed("Makefile"));
    addnode(list, keyed("sub/x.c"));
    ign_case = 0;
    EXPECT_EQ(nullptr, findnode(list, "makefile"));
    EXPECT_EQ(nullptr, findnode_fn(list, "makefile"));
    EXPECT_EQ(nullptr, findnode_fn(list, "sub\\x.c"));
    EXPECT_NE(nullptr, findnode_fn(list, "Makefile"));
    // Makefile and makefile are two files here.
    EXPECT_EQ(0, addnode(list, keyed("makefile")));

    ign_case = 1;
    // Makefile and makefile both match now, and the test does not depend on which one is returned.
    Node *m = findnode_fn(list, "MAKEFILE");
    ASSERT_NE(nullptr, m);
    EXPECT_NE(nullptr, findnode_fn(list, "SUB\\X.C"));
    // findnode stays exact even with ign_case set; only findnode_fn folds names.
    EXPECT_EQ(nullptr, findnode(list, "MAKEFILE"));
}

TEST_F(ListTest, HashFoldsCaseAndSlashes)
{
    // Names that are equal under ign_case must share a bucket, or the folded lookup would miss
    // them. The hash folds in both modes and leaves it to the comparison to tell such names apart.
    EXPECT_EQ(hashp("Makefile"), hashp("makefile"));
    EXPECT_EQ(hashp("a\\b"), hashp("a/b"));
    EXPECT_LT(hashp("anything at all"), (unsigned)HASHSIZE);
    EXPECT_EQ(0u, hashp(""));
    // h = ('a' << 4) + 'b' = 0x672, 0x672 % 151 = 136.
    EXPECT_EQ(0x672u % 151, hashp("ab"));
}

// Returns 1 per node, so the sum from walklist is the number of nodes, while the closure adds up
// the key lengths: 3 + 3 + 5 = 11.
static int count_and_sum(Node *p, void *closure)
{
    *(int *)closure += (int)strlen(p->key);
    return 1;
}

TEST_F(ListTest, WalklistSumsResults)
{
    int len = 0;
    // Neither a null list nor an empty one calls the function, so len is still 0 afterwards.
    EXPECT_EQ(0, walklist(nullptr, count_and_sum, &len));
    EXPECT_EQ(0, walklist(list, count_and_sum, &len));
    for (const char *k : {"one", "two", "three"})
        addnode(list, keyed(k));
    EXPECT_EQ(3, walklist(list, count_and_sum, &len));
    EXPECT_EQ(11, len);
    EXPECT_TRUE(list_isempty(nullptr));
    EXPECT_FALSE(list_isempty(list));
}

TEST_F(ListTest, SortlistReordersButKeepsLookups)
{
    for (const char *k : {"pear", "apple", "fig", "banana"})
        addnode(list, keyed(k));
    sortlist(list, fsortcmp);
    EXPECT_EQ((std::vector<std::string>{"apple", "banana", "fig", "pear"}), keys_of(list));
    // Sorting relinks the chain in both directions: the first node's prev and the last node's next
    // must lead back to the header.
    EXPECT_EQ(list->list, list->list->next->prev);
    EXPECT_EQ(list->list, list->list->prev->next);
    EXPECT_NE(nullptr, findnode(list, "fig"));
    // Deleting after a sort shows that the links and the hash table still agree.
    delnode(findnode(list, "apple"));
    EXPECT_EQ((std::vector<std::string>{"banana", "fig", "pear"}), keys_of(list));
}

static int delproc_calls;
static void counting_delproc(Node *p)
{
    delproc_calls++;
    free(p->data);
}

TEST_F(ListTest, DellistFreesThroughDelprocAndGetlistReuses)
{
    // Two nodes have a delproc, which must free the data itself; the third has none and its data
    // goes to free(), so the count is 2.
    delproc_calls = 0;
    for (const char *k : {"x", "y"}) {
        Node *p = keyed(k);
        p->data = xstrdup("payload");
        p->delproc = counting_delproc;
        addnode(list, p);
    }
    Node *plain = keyed("z");
    plain->data = xstrdup("freed by free()");
    addnode(list, plain);
    // Kept only to compare addresses after the list has been released.
    List *old = list;
    dellist(&list);
    EXPECT_EQ(nullptr, list);
    EXPECT_EQ(2, delproc_calls);
    dellist(&list);   // a null list is fine

    list = getlist();
    EXPECT_EQ(old, list);
    EXPECT_TRUE(list_isempty(list));
    EXPECT_EQ(nullptr, list->next);
    // A bucket left over from the earlier use would lead findnode to nodes already released.
    for (int i = 0; i < HASHSIZE; i++)
        EXPECT_EQ(nullptr, list->hasharray[i]) << "bucket " << i;
    EXPECT_EQ(nullptr, findnode(list, "x"));
    EXPECT_EQ(0, addnode(list, keyed("x")));
}

TEST(Nodes, RecycledNodesComeBackClean)
{
    Node *p = getnode();
    p->type = RCSVERS;
    p->key = xstrdup("k");
    p->data = xstrdup("d");
    freenode(p);
    Node *q = getnode();
    // The node just released is handed out again, so each field must have been reset, or the old
    // key and data would be freed twice.
    EXPECT_EQ(p, q);
    EXPECT_EQ(NT_UNKNOWN, q->type);
    EXPECT_EQ(nullptr, q->key);
    EXPECT_EQ(nullptr, q->data);
    EXPECT_EQ(nullptr, q->delproc);
    freenode(q);
}

TEST(Nodes, TypeNames)
{
    EXPECT_STREQ("UNKNOWN", nodetypestring(NT_UNKNOWN));
    EXPECT_STREQ("RCSVERS", nodetypestring(RCSVERS));
    EXPECT_STREQ("RCSFIELD", nodetypestring(RCSFIELD));
    // A value outside the known types gives a fixed text instead of reading past the names.
    EXPECT_STREQ("<trash>", nodetypestring((Ntype)14));
}

TEST(Nodes, Printouts)
{
    testing::internal::CaptureStdout();
    printlist(nullptr);
    printnode(nullptr, nullptr);
    List *list = getlist();
    Node *p = getnode();
    p->type = ENTRIES;
    p->key = xstrdup("f.c");
    addnode(list, p);
    printlist(list);
    std::string out = testing::internal::GetCapturedStdout();
    dellist(&list);
    // Addresses change from run to run, so the output is searched in pieces that stop at 0x.
    EXPECT_NE(std::string::npos, out.find("NULL list.\nNULL node.\nList at 0x"));
    EXPECT_NE(std::string::npos, out.find(", HASHSIZE = 151, next = 0x"));
    EXPECT_NE(std::string::npos, out.find(": type = ENTRIES, key = 0x"));
    EXPECT_NE(std::string::npos, out.find(" = \"f.c\", data = 0x"));
}

TEST(NodesDeathTest, NullKeyIsAnAssertion)
{
    // The abort happens in a child process, and the pattern is the text of the failed assertion on
    // its stderr.
    EXPECT_DEATH(hashp(nullptr), "key != NULL");
}

} // namespace
