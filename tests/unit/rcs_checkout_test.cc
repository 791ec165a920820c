// Checkout: rebuilding trunk and branch revisions, keyword expansion in every
// mode, the edit-script applier, comparison and the -k option check.
#include "rcs_testutil.h"

#include <cstring>

using rcstest::RcsTest;

namespace {

TEST_F(RcsTest, RebuildsTrunkAndBranchRevisions)
{
    RCSNode *rcs = parse("f,v", rcstest::sample_rcs);
    struct { const char *rev, *text; } cases[] = {
        {"1.3", "one\ntwo\nthree\n"}, {"1.2", "one\ntwo\n"}, {"1.1", "one\nTWO\n"},
        {"1.2.2.1", "one\ntwo\nbranch one\n"}, {"1.2.2.2", "ONE\ntwo\nbranch one\n"},
        {"1.2.2", "ONE\ntwo\nbranch one\n"},    // a branch: its newest revision
    };
    for (auto &c : cases)
        EXPECT_EQ(checkout(rcs, c.rev), c.text) << c.rev;
    // A null revision selects the head, so the text expected here is that of 1.3.
    EXPECT_EQ(checkout(rcs, nullptr), "one\ntwo\nthree\n");
    freercsnode(&rcs);
}

// Reading the head terminates and unescapes its text in place; going back
// to an older revision, and to the head again, must see the file's own
// bytes. Small files are read into the shared area, large ones mapped.
TEST_F(RcsTest, RereadingAfterInPlaceWritesSeesTheFileBytes)
{
    // The two sizes are there to reach both ways of reading: 8 lines make a few hundred bytes,
    // while 4000 lines of about 25 bytes make roughly 100 KB.
    for (int nlines : {8, 4000}) {
        std::string head, stored;
        for (int i = 1; i <= nlines; ++i) {
            std::string line = "line " + std::to_string(i) + " has an @ in it\n";
            head += line;
            // The stored form doubles each "@", because a single one would end the string in the
            // revision file. The checkout must undo this, so it is compared with head, not with
            // stored.
            stored += "line " + std::to_string(i) + " has an @@ in it\n";
        }
        std::string older = "first @ line\n" + head.substr(head.find('\n') + 1);
        RCSNode *rcs = parse("big,v", "head\t1.2;\naccess;\nsymbols;\nlocks;\n\n"
                                      "1.2\ndate\t2000.01.01.00.00.00;\tauthor a;\tstate Exp;\n"
                                      "branches;\nnext\t1.1;\n\n"
                                      "1.1\ndate\t99.01.01.00.00.00;\tauthor a;\tstate Exp;\n"
                                      "branches;\nnext\t;\n\ndesc\n@@\n\n"
                                      "1.2\nlog\n@two@\ntext\n@" + stored + "@\n\n"
                                      "1.1\nlog\n@one@\ntext\n@d1 1\na1 1\nfirst @@ line\n@\n");
        ASSERT_NE(rcs, nullptr);
        // The second round is the one that matters: by then the head's text has been terminated
        // and unescaped once, and 1.1 has been built from it. Bytes left changed by the first
        // round would show up as a wrong text here.
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(checkout(rcs, nullptr), head) << nlines << " lines, round " << round;
            EXPECT_EQ(checkout(rcs, "1.1"), older) << nlines << " lines, round " << round;
        }
        RCS_fully_parse(rcs);
        EXPECT_EQ(checkout(rcs, "1.2"), head) << nlines << " lines, after the full parse";
        freercsnode(&rcs);
        // The next pass parses different contents under the same name, big,v, so the cached buffer
        // is closed before it starts.
        rcsbuf_cache_close();
    }
}

TEST_F(RcsTest, AnnotateAttributesEachLine)
{
    RCSNode *rcs = parse("f,v", rcstest::sample_rcs);
    RCS_reparsercsfile(rcs, nullptr, nullptr);
    rcstest::captured_out().clear();
    RCS_deltas(rcs, nullptr, nullptr, "1.2.2.2", RCS_ANNOTATE, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(rcstest::captured_out(), "1.2.2.2      (bob      01-Jul-00): ONE\n"
                                       "1.2          (ann      31-Dec-99): two\n"
                                       "1.2.2.1      (bob      01-Jun-00): branch one\n");
    freercsnode(&rcs);
}


// Expands keywords through a real checkout of a file with one revision, 1.2, written by joe and
// locked by him. The fixed date, author, state and lock are what the expected strings in the tests
// below are made of.
class KeywordTest : public RcsTest {
protected:
    // The text may hold plain "@" signs, since they are doubled here before being stored. The log
    // message goes in as it is, so a caller has to double any "@" in it. A tag is handed to the
    // checkout as the name under which the revision was asked for.
    std::string expand(const std::string &text, const char *mode, const char *log = "first\n",
                       const char *name = "f,v", const char *tag = nullptr)
    {
        std::string at;
        for (char c : text) {
            at += c;
            if (c == '@')
                at += '@';
        }
        std::string file = std::string("head 1.2;\naccess;\nsymbols;\nlocks joe:1.2;\n\n"
                                       "1.2\ndate 2005.06.07.08.09.10; author joe; state Exp;\n"
                                       "branches;\nnext ;\n\ndesc\n@@\n\n1.2\nlog\n@")
                           + log + "@\ntext\n@" + at + "@\n";
        RCSNode *rcs = parse(name, file);
        std::string out = checkout(rcs, "1.2", mode, tag);
        freercsnode(&rcs);
        return out;
    }
};

TEST_F(KeywordTest, EveryModeAndKeyword)
{
    const std::string p = dir + "/f,v";
    // Joe's lock appears in the -kkvl rows and not in the -kkv ones, where the locker is empty and
    // leaves two blanks in "$Locker:  $". As an example of where a keyword ends, "$Id: x
    // $Revision$" under -kk closes at the "$" after "x ", so "Revision$" is copied as plain text.
    struct { const char *text, *mode; std::string want; } cases[] = {
        {"$Id$", "-kkv", "$Id: f,v 1.2 2005/06/07 08:09:10 joe Exp $"},
        {"$Id$", "-kkvl", "$Id: f,v 1.2 2005/06/07 08:09:10 joe Exp joe $"},
        {"$Id: f,v 1.1 old $", "-kk", "$Id$"},
        {"$Id$", "-kv", "f,v 1.2 2005/06/07 08:09:10 joe Exp"},
        {"$Id: stale $", "-ko", "$Id: stale $"},
        {"$Revision: 1.1 $ $Author$ $State$", "-kkv", "$Revision: 1.2 $ $Author: joe $ $State: Exp $"},
        {"$Date$ $RCSfile$", "-kkv", "$Date: 2005/06/07 08:09:10 $ $RCSfile: f,v $"},
        {"$Source$", "-kkv", "$Source: " + p + " $"},
        {"$Header$", "-kkv", "$Header: " + p + " 1.2 2005/06/07 08:09:10 joe Exp $"},
        {"$Locker$", "-kkv", "$Locker:  $"},
        {"$Locker$", "-kkvl", "$Locker: joe $"},
        {"$Name$", "-kkv", "$Name:  $"},
        {"$Id\n$ $id$ $Idx$ $Id: no close\n", "-kkv", "$Id\n$ $id$ $Idx$ $Id: no close\n"},
        // A keyword's closing "$" opens no other keyword.
        {"$Id$Revision$", "-kkv", "$Id: f,v 1.2 2005/06/07 08:09:10 joe Exp $Revision$"},
        {"$Id: x $Revision$", "-kk", "$Id$Revision$"},
        {"$Id$Revision$", "-kv", "f,v 1.2 2005/06/07 08:09:10 joe ExpRevision$"},
        {"$Id$$Revision$", "-kkv", "$Id: f,v 1.2 2005/06/07 08:09:10 joe Exp $$Revision: 1.2 $"},
    };
    for (auto &c : cases)
        EXPECT_EQ(expand(c.text, c.mode), c.want) << c.text << " " << c.mode;
    // The value of Name is the tag used for the checkout. A revision number given in its place, as
    // in the next check, is not a name and leaves the value empty.
    EXPECT_EQ(expand("$Name$", "-kkv", "l\n", "f,v", "REL_1"), "$Name: REL_1 $");
    EXPECT_EQ(expand("$Name$", "-kkv", "l\n", "f,v", "1.2"), "$Name:  $");
    // A blank in the file name comes out as the octal escape \040, so the blank-separated fields
    // of the Id value can still be told apart.
    EXPECT_EQ(expand("$Id$", "-kkv", "l\n", "a b,v"),
              "$Id: a\\040b,v 1.2 2005/06/07 08:09:10 joe Exp $");
}

TEST_F(KeywordTest, LogInsertsTheMessageUnderTheLeader)
{
    // The leader " * " is taken from the text before the keyword and repeated on each inserted
    // line. Where nothing follows it, as for the blank line in the message, its trailing blank is
    // dropped and " *" remains.
    EXPECT_EQ(expand("/*\n * $Log$\n */\n", "-kkv", "two\n\nlines\n"),
              "/*\n * $Log: f,v $\n * Revision 1.2  2005/06/07 08:09:10  joe\n * two\n *\n"
              " * lines\n *\n */\n");
    // With -kv the keyword gives way to its bare value, and what followed it on the line, " tail",
    // moves below the message on a line with the leader.
    EXPECT_EQ(expand("# $Log$ tail\n", "-kv", "m\n"),
              "# f,v\n# Revision 1.2  2005/06/07 08:09:10  joe\n# m\n# tail\n");
    // A message that starts with "checked in with -k by " adds no entry to the text; the keyword
    // itself is still given its value.
    EXPECT_EQ(expand("# $Log$\n", "-kkv", "checked in with -k by "), "# $Log: f,v $\n");
}

TEST_F(RcsTest, NoFinalNewlineAndBinaryTextsSurvive)
{
    static const char raw[] = "head 1.2;\nexpand @b@;\n\n"
                              "1.2\ndate 2000.01.02.00.00.00; author j; state Exp;\n"
                              "branches;\nnext 1.1;\n\n"
                              "1.1\ndate 2000.01.01.00.00.00; author j; state Exp;\n"
                              "branches;\nnext ;\n\ndesc\n@@\n\n"
                              "1.2\nlog\n@@\ntext\n@a\n\0b@@$Id$\nend@\n"
                              "1.1\nlog\n@@\ntext\n@d2 2\na3 1\nlast@\n";
    // The file holds a NUL byte, so its length has to come from the array, less the terminator the
    // compiler adds. A length found by strlen would stop in the middle of the text of 1.2.
    RCSNode *rcs = parse("b,v", std::string(raw, sizeof raw - 1));
    ASSERT_NE(rcs, nullptr);
    // The 13 bytes count the NUL and the single "@" left after unescaping. No mode is passed, so
    // the file's own "expand @b@" applies and "$Id$" stays unexpanded.
    EXPECT_EQ(checkout(rcs, "1.2", nullptr), std::string("a\n\0b@$Id$\nend", 13));
    // "d2 2" removes the last two lines of the head and "a3 1" adds "last". The script ends
    // without a newline, and so must the rebuilt text.
    EXPECT_EQ(checkout(rcs, "1.1", nullptr), "a\nlast");
    freercsnode(&rcs);
}

TEST_F(RcsTest, ApplyingScripts)
{
    char *out = nullptr;
    size_t len = 0;
    char text[] = "a\nb\nc\n";
    ASSERT_EQ(rcs_change_text("t", text, 6, "d1 1\na3 2\nx\ny\n", 14, &out, &len), 1);
    EXPECT_EQ(std::string(out, len), "b\nc\nx\ny\n");
    free(out);
    EXPECT_EQ(outcome([&] { EXPECT_EQ(rcs_change_text("t", text, 6, "d3 2\n", 5, &out, &len), 0); }),
              "trk: invalid change text in t\n");
    struct { const char *script, *message; } bad[] = {
        {"q1 1\n", "unrecognized operation '\\x71' in t"}, {"d 1\n", "number expected in t"},
        {"d1x1\n", "space expected in t"}, {"d1 1 \n", "linefeed expected in t"},
        {"a1 3\nonly\n", "premature end of change in t"},
    };
    for (auto &b : bad)
        EXPECT_EQ(outcome([&] { rcs_change_text("t", text, 6, b.script, strlen(b.script), &out, &len); }),
                  std::string("FATAL trk: ") + b.message + "\n") << b.script;

    struct linevector lv;
    linevector_init(&lv);
    EXPECT_EQ(linevector_add(&lv, "x\ny", 3, nullptr, 0), 1);
    EXPECT_EQ(lv.nlines, 2u);
    EXPECT_EQ(lv.vector[1]->has_newline, 0);
    // Lines are inserted after the given position, so 5 is out of range for a vector of two lines,
    // and the call returns 0.
    EXPECT_EQ(linevector_add(&lv, "z\n", 2, nullptr, 5), 0);   // beyond the end
    struct linevector copy;
    linevector_init(&copy);
    linevector_copy(&copy, &lv);
    // A copy shares the lines and raises their reference counts, so each vector has to be freed on
    // its own.
    EXPECT_EQ(lv.vector[0]->refcount, 2);
    linevector_free(&copy);
    linevector_free(&lv);
}

TEST_F(RcsTest, CompareAndDestinations)
{
    RCSNode *rcs = parse("f,v", rcstest::sample_rcs);
    // The second file is the text of 1.2 plus one more byte, which catches a comparison that stops
    // at the end of the revision. The text of 1.1 has the same length as the first file, so there
    // the content alone must tell them apart.
    std::string same = write("same", "one\ntwo\n"), longer = write("longer", "one\ntwo\n!");
    EXPECT_EQ(RCS_cmp_file(rcs, "1.2", "-ko", same.c_str()), 0);
    EXPECT_EQ(RCS_cmp_file(rcs, "1.2", "-ko", longer.c_str()), 1);
    EXPECT_EQ(RCS_cmp_file(rcs, "1.1", "-ko", same.c_str()), 1);

    std::string work = dir + "/work";
    ASSERT_EQ(RCS_checkout(rcs, work.c_str(), "1.1", nullptr, "-ko", RUN_TTY, nullptr, nullptr), 0);
    struct stat st;
    ASSERT_EQ(stat(work.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0222, 0u);                  // no write permission
    // The work file left by the previous checkout is read-only, and checking out over it must
    // still succeed.
    ASSERT_EQ(RCS_checkout(rcs, work.c_str(), "1.2", nullptr, "-ko", RUN_TTY, nullptr, nullptr), 0);
    EXPECT_EQ(RCS_cmp_file(rcs, "1.2", "-ko", work.c_str()), 0);

    noexec = 1;                                        // a work file is left alone
    ASSERT_EQ(RCS_checkout(rcs, work.c_str(), "1.1", nullptr, "-ko", RUN_TTY, nullptr, nullptr), 0);
    EXPECT_EQ(RCS_cmp_file(rcs, "1.2", "-ko", work.c_str()), 0);
    // The flag is global, so it has to be cleared before the rest of this test and the tests that
    // follow.
    noexec = 0;

    rcstest::captured_out().clear();
    ASSERT_EQ(RCS_checkout(rcs, nullptr, "1.1", nullptr, "-ko", RUN_TTY, nullptr, nullptr), 0);
    EXPECT_EQ(rcstest::captured_out(), "one\nTWO\n");
    freercsnode(&rcs);
}

TEST_F(RcsTest, CheckKflag)
{
    char *k = RCS_check_kflag("kvl");
    EXPECT_STREQ(k, "-kkvl");
    free(k);
    // The usage text goes to standard error before the program ends.
    testing::internal::CaptureStderr();
    std::string got = outcome([] { RCS_check_kflag("x"); });
    // The message is looked for in the process's standard error and in the captured channel
    // together, whichever of the two received it.
    std::string err = testing::internal::GetCapturedStderr() + rcstest::captured_err();
    EXPECT_EQ(got.rfind("FATAL", 0), 0u);
    EXPECT_NE(err.find("invalid RCS keyword expansion mode\nValid expansion modes include:\n"
                       "   -kkv\tGenerate keywords using the default form.\n"),
              std::string::npos);
    EXPECT_NE(err.find("   -kb\tGenerate binary file unmodified (merges not allowed) (RCS 5.7).\n"
                       "(Specify the --help global option for a list of other help options)\n"),
              std::string::npos);
}

} // namespace
