// The reader starts from a file's first block: every phrase of the header
// and the revision tree, placed so that it straddles the end of that block,
// reads back exactly as from a file held whole.
#include "rcs_testutil.h"

#include <cstring>

using rcstest::RcsTest;
using rcstest::captured_err;

namespace {

// The sample file with a padding symbol of `pad` characters in front, and
// optionally an expand phrase or a newphrase in a delta node.
std::string padded(size_t pad, const char *extra_admin, const char *extra_delta)
{
    std::string s = rcstest::sample_rcs;
    std::string sym = "\n\tP" + std::string(pad, 'x') + ":1.1";
    s.insert(s.find("\tREL:1.2"), sym.substr(1) + "\n");
    if (extra_admin)
        s.insert(s.find("comment"), extra_admin);
    if (extra_delta)
        s.insert(s.find("\n1.2\ndate"), extra_delta);
    return s;
}

std::string describe(RCSNode *rcs)
{
    std::string d = std::string(rcs->head ? rcs->head : "-") + "|" +
                    (rcs->expand ? rcs->expand : "-") + "|";
    List *syms = RCS_symbols(rcs);
    for (Node *n = syms->list->next; n != syms->list; n = n->next)
        d += std::string(n->key) + "=" + static_cast<char *>(n->data) + " ";
    d += "|" + std::string(rcs->desc ? rcs->desc : "-") + "|";
    for (Node *n = rcs->versions->list->next; n != rcs->versions->list; n = n->next) {
        RCSVers *v = static_cast<RCSVers *>(n->data);
        d += std::string(v->version) + ":" + v->author + ":" + (v->next ? v->next : "") + ":";
        if (v->other_delta)
            for (Node *o = v->other_delta->list->next; o != v->other_delta->list; o = o->next)
                d += std::string(o->key) + "=" + (o->data ? static_cast<char *>(o->data) : "");
        d += " ";
    }
    return d;
}

TEST_F(RcsTest, PhrasesAcrossTheFirstBlockReadAsFromTheWholeFile)
{
    struct { const char *admin, *delta; } kinds[] = {
        {nullptr, nullptr},
        {"expand\t@kv@;\n", nullptr},
        {nullptr, "owner\tjoe @x y@;\n"},     // a newphrase: read by other rules
    };
    for (auto &k : kinds) {
        std::string first = padded(1, k.admin, k.delta);
        size_t sym_at = first.find("\tP");
        // Move every byte of the header and tree across the block's end.
        size_t tree_end = first.find("desc") + 30;
        for (size_t end = sym_at + 8; end <= tree_end; ++end) {
            size_t pad = RCS_FIRST_BLOCK > end ? RCS_FIRST_BLOCK - end + 1 : 1;
            std::string text = padded(pad, k.admin, k.delta);
            RCSNode *rcs = parse("f,v", text);
            ASSERT_NE(rcs, nullptr) << end;
            std::string got = describe(rcs);
            std::string head = checkout(rcs, nullptr);
            std::string old = checkout(rcs, "1.1");
            freercsnode(&rcs);
            rcs_reader_reset();

            // The same bytes, read whole through the public reader entry.
            RCSNode *whole = parse("g,v", text);
            RCS_fully_parse(whole);
            EXPECT_EQ(describe(whole), got) << "block ends at " << end;
            EXPECT_EQ(head, "one\ntwo\nthree\n");
            EXPECT_EQ(old, "one\nTWO\n");
            freercsnode(&whole);
            if (text.size() < RCS_FIRST_BLOCK)
                break;
        }
    }
    EXPECT_EQ(captured_err(), "");
}

TEST_F(RcsTest, DamageBeyondTheFirstBlockIsStillReported)
{
    // A string left open after the first block: the message of a file read whole.
    std::string text = "head 1.1;\ncomment @" + std::string(RCS_FIRST_BLOCK * 2, 'c');
    EXPECT_EQ(outcome([&] {
                  RCSNode *rcs = parse("d,v", text);
                  RCS_symbols(rcs);
              }),
              "FATAL trk: EOF while looking for end of string in RCS file " + dir + "/d,v\n");
}

} // namespace
