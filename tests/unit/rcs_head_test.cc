// The head rebuilt from a revision file's bytes alone: the same text as a
// checkout for every file it accepts, with what it read matching the parsed
// node; refusals for every layout it does not know and for damage.
#include "rcs_testutil.h"

#include "rcshead.h"

using rcstest::RcsTest;

namespace {

// Builds a file whose single revision, 1.1, is the head. The arguments are pasted in as they
// stand, so any "@" in them must already be doubled, and admin has to be made of whole phrases
// ending in ";".
std::string one_rev(const std::string &admin, const std::string &text,
                    const std::string &state = "Exp", const std::string &log = "first\nline @@ two")
{
    return "head\t1.1;\naccess;\nsymbols;\nlocks; strict;\ncomment\t@# @;\n" + admin +
           "\n\n1.1\ndate\t2001.01.01.00.00.00;\tauthor bob;\tstate " + state +
           ";\nbranches;\nnext\t;\n\n\ndesc\n@a @@ desc@\n\n\n1.1\nlog\n@" + log +
           "\n@\ntext\n@" + text + "@\n";
}

// Besides the known keywords this has one with an old value, an unknown one that must stay as it
// is, and a Log with a leader. The "@@" is the stored form of one "@".
const char *const keywords = "$Id$ $Revision$ $Name$ $Header$ $Author$ $Date$ $State$\n"
                             "$Source$ $RCSfile$ $Locker$ $Id: old value $ $Nope$\n"
                             " * $Log$\nend @@ at\n";

TEST_F(RcsTest, HeadTextIsWhatACheckoutWrites)
{
    // The options cover null, an empty string and explicit modes, with and without an expand
    // phrase in the file. The last case packs phrases onto shared lines, adds unknown ones and
    // uses a two-digit year.
    struct {
        const char *what;
        std::string file;
        const char *options;
    } cases[] = {
        {"plain", one_rev("", "a\nb @@ c\n"), ""},
        {"no newline at the end", one_rev("", "last"), nullptr},
        {"empty text", one_rev("", ""), ""},
        {"keywords", one_rev("", keywords), ""},
        {"keywords -kk", one_rev("", keywords), "-kk"},
        {"keywords -kv", one_rev("", keywords), "-kv"},
        {"keywords -ko", one_rev("", keywords), "-ko"},
        {"keywords, expand b", one_rev("expand\t@b@;\n", keywords), ""},
        {"keywords, expand k, -kv given", one_rev("expand\t@k@;\n", keywords), "-kv"},
        {"log checked in with -k", one_rev("", "$Log$\n", "Exp", "checked in with -k by "), ""},
        {"two revisions", std::string(rcstest::sample_rcs), ""},
        {"newphrases in the tree", std::string("head 1.1; access; symbols; locks; x @y@ z;\n"
                                               "1.1 date 99.02.03.04.05.06; author a; state S; "
                                               "branches; next ; owner 3;\ndesc @@\n"
                                               "1.1 log @@ text @$Date$ $Id$\n@"), ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = write("f,v", c.file);
        RCSNode *rcs = RCS_parsercsfile(path.c_str());
        ASSERT_NE(rcs, nullptr) << c.what;
        struct rcs_head_text h;
        // This call works from the bytes in memory, while the checkout below goes through the
        // parsed node, so the two results are reached independently. The path is passed along
        // because $Source$ and $Header$ print it.
        ASSERT_TRUE(RCS_head_text(rcs->path, c.file.data(), c.file.size(), c.options, nullptr, &h))
            << c.what;
        EXPECT_EQ(h.text, checkout(rcs, nullptr, c.options)) << c.what;
        // The remaining checks look at the version list and delta_pos, so the node is fully loaded
        // first.
        RCS_reparsercsfile(rcs, nullptr, nullptr);
        EXPECT_EQ(h.head, rcs->head) << c.what;
        EXPECT_EQ(h.delta_pos, rcs->delta_pos) << c.what;
        RCSVers *v = static_cast<RCSVers *>(findnode(rcs->versions, rcs->head)->data);
        EXPECT_EQ(h.date, v->date) << c.what;
        EXPECT_EQ(h.author, v->author) << c.what;
        EXPECT_EQ(h.has_state, v->state != nullptr) << c.what;
        if (v->state) {
            EXPECT_EQ(h.state, v->state) << c.what;
        }
        freercsnode(&rcs);
        // Each case writes its file under the same path, f,v, so the reader is reset before the
        // next one.
        rcs_reader_reset();
    }
}

TEST_F(RcsTest, HeadTextWithANameTag)
{
    std::string file = one_rev("", "$Name$\n");
    std::string path = write("f,v", file);
    RCSNode *rcs = RCS_parsercsfile(path.c_str());
    struct rcs_head_text h;
    ASSERT_TRUE(RCS_head_text(rcs->path, file.data(), file.size(), "", "REL_1", &h));
    // The text contains $Name$, so the result depends on the tag that was passed, and the flag has
    // to say so.
    EXPECT_TRUE(h.used_name);
    EXPECT_EQ(h.text, checkout(rcs, nullptr, "", "REL_1"));
    freercsnode(&rcs);
}

TEST_F(RcsTest, HeadTextRefusesWhatItDoesNotKnow)
{
    std::string good = one_rev("", "text\n");
    // Most cases are well-formed files outside what the fast path handles; the rest are damaged.
    // Dropping the last two bytes of the good file removes the closing "@" of its text, and
    // cutting 8 bytes after the start of "desc" stops inside the description string.
    struct {
        const char *what;
        std::string file;
        const char *options;
    } cases[] = {
        {"a default branch", one_rev("branch\t1.1.1;\n", "x\n"), ""},
        {"a dead head", one_rev("", "x\n", "dead"), ""},
        {"-kkvl needs the locks", good, "-kkvl"},
        {"an unknown mode", one_rev("expand\t@zz@;\n", "x\n"), ""},
        {"an unknown option", good, "-kq"},
        {"no head", std::string("head ; access; symbols; locks;\ndesc @@\n"), ""},
        {"no record of the head", std::string("head 1.2; access; symbols; locks;\n"
                                              "1.1 date 2001.01.01.00.00.00; author a; state E; "
                                              "branches; next ;\ndesc @@\n1.2 log @@ text @x@"),
         ""},
        {"a phrase between log and text", std::string("head 1.1; access; symbols; locks;\n"
                                                      "1.1 date 2001.01.01.00.00.00; author a; "
                                                      "state E; branches; next ;\ndesc @@\n"
                                                      "1.1 log @@ other @y@; text @x@"),
         ""},
        {"an unterminated text", good.substr(0, good.size() - 2), ""},
        {"an unterminated phrase", std::string("head 1.1; access; symbols; locks"), ""},
        {"cut in the description", good.substr(0, good.find("desc") + 8), ""},
        {"a number run into its key", std::string("head 1.1; access; symbols; locks;\n"
                                                  "1.1 date 2001.01.01.00.00.00; author a; "
                                                  "state E; branches; next ;\ndesc @@\n"
                                                  "1.1log @@ text @x@"),
         ""},
    };
    for (auto &c : cases) {
        struct rcs_head_text h;
        EXPECT_FALSE(RCS_head_text("/r/f,v", c.file.data(), c.file.size(), c.options, nullptr, &h))
            << c.what;
    }
    // Every cut of a good file is refused or, where the cut leaves a whole
    // file, gives the same text.
    for (size_t n = 0; n < good.size(); ++n) {
        struct rcs_head_text h;
        if (RCS_head_text("/r/f,v", good.data(), n, "", nullptr, &h)) {
            EXPECT_EQ(h.text, "text\n") << n;
        }
    }
}

} // namespace
