// The bridge to the diff engine: option strings, output routing, merges
// and revision diffs.
#include "rcs.h"

#include "rcs_write_util.h"

namespace {

using rcsw::captured_err;
using rcsw::captured_out;
using rcsw::exists;
using rcsw::slurp;
using rcsw::spit;

struct Cmds : rcsw::WriterTest {
    std::string f;
    RCSNode *node = nullptr;
    // Parses the file again so that a call starts from what is on disk. The fixture owns the node,
    // and a pointer from an earlier call is dead once this has run.
    RCSNode *fresh()
    {
        freercsnode(&node);
        node = parse(f);
        return node;
    }
    void TearDown() override
    {
        // The node is released before the base class takes its own setup down.
        freercsnode(&node);
        WriterTest::TearDown();
    }
    void SetUp() override
    {
        WriterTest::SetUp();
        f = empty_file("f,v");
        ASSERT_EQ(0, checkin(f, "a\nb\nc\nd\ne\n", nullptr));       // 1.1
        ASSERT_EQ(0, checkin(f, "a\nb\nC\nd\ne\n", nullptr));       // 1.2
        ASSERT_EQ(0, edit_tag("rel", "1.2"));
        captured_out.clear();
    }
    int edit_tag(const char *tag, const char *rev)
    {
        RCSNode *rcs = parse(f);
        int r = RCS_settag(rcs, tag, rev);
        RCS_rewrite(rcs, nullptr, nullptr);
        freercsnode(&rcs);
        return r;
    }
    // Files left in the temporary directory other than the fixture's own.
    std::string stray_temps()
    {
        // grep fails when nothing matches, which is the wanted case here; "|| true" turns that
        // into a successful command with empty output.
        return rcsw::sh("cd '" + dir + "' && ls | grep '^trk' || true");
    }
};

TEST_F(Cmds, DiffExecSplitsOptionsAndRoutesOutput)
{
    std::string a = path("a"), b = path("b");
    spit(a, "one\ntwo\n");
    spit(b, "one\n2\n");
    // Two words, two options: the rcs form with text comparison.
    EXPECT_EQ(1, diff_exec(a.c_str(), b.c_str(), "-a -n", nullptr));
    EXPECT_EQ("d2 1\na2 1\n2\n", captured_out);
    captured_out.clear();
    EXPECT_EQ(0, diff_exec(a.c_str(), a.c_str(), "-a -n", nullptr));
    EXPECT_EQ("", captured_out);
    // To a file: nothing on the output channel.
    std::string out = path("out");
    EXPECT_EQ(1, diff_exec(a.c_str(), b.c_str(), "-n", out.c_str()));
    EXPECT_EQ("", captured_out);
    EXPECT_EQ("d2 1\na2 1\n2\n", slurp(out));
    // A label with blanks stays one argument.
    EXPECT_EQ(1, diff_execv(a.c_str(), b.c_str(), "-Lold name\twith tab", "-Lnew name", " -u",
                            nullptr));
    EXPECT_EQ(0u, captured_out.find("--- old name\twith tab\n+++ new name\n@@"));
    // The engine's diagnostics arrive as the program's own.
    captured_err.clear();
    EXPECT_EQ(2, diff_exec(a.c_str(), path("missing").c_str(), "", nullptr));
    EXPECT_NE(std::string::npos, captured_err.find("missing")) << captured_err;
}

TEST_F(Cmds, MergeCleanWhenWorkFileIsFirstRevision)
{
    std::string w = path("w");
    spit(w, "a\nb\nc\nd\ne\n");
    // The work file equals 1.1, so applying the change from 1.1 to 1.2 must give exactly 1.2. The
    // tag is resolved first, which is why the messages say 1.2 and not rel.
    EXPECT_EQ(0, RCS_merge(fresh(), f.c_str(), w.c_str(), nullptr, "1.1", "rel"));
    EXPECT_EQ("a\nb\nC\nd\ne\n", slurp(w));
    EXPECT_EQ("RCS file: " + f + "\nretrieving revision 1.1\nretrieving revision 1.2\n"
              "Merging differences between 1.1 and 1.2 into " + w + "\n",
              captured_out);
    EXPECT_EQ("", captured_err);
    EXPECT_EQ("", stray_temps());
}

TEST_F(Cmds, MergeConflictMarksWorkFileAndRevision)
{
    std::string w = path("w");
    spit(w, "a\nb\nmine\nd\ne\n");
    EXPECT_EQ(1, RCS_merge(fresh(), f.c_str(), w.c_str(), "-ko", "1.1", "1.2"));
    EXPECT_EQ("a\nb\n<<<<<<< " + w + "\nmine\n=======\nC\n>>>>>>> 1.2\nd\ne\n", slurp(w));
    EXPECT_EQ("rcsmerge: warning: conflicts during merge\n", captured_err);
    EXPECT_EQ("", stray_temps());
}

TEST_F(Cmds, MergeUnderNoexecKeepsWorkFileAndRemovesTemps)
{
    std::string w = path("w");
    spit(w, "a\nb\nc\nd\ne\nlocal\n");
    noexec = 1;
    EXPECT_EQ(0, RCS_merge(fresh(), f.c_str(), w.c_str(), nullptr, "1.1", "1.2"));
    noexec = 0;
    EXPECT_EQ("a\nb\nc\nd\ne\nlocal\n", slurp(w));
    EXPECT_EQ("", stray_temps());
}

TEST_F(Cmds, RcsdiffAgainstWorkFileAndRevision)
{
    std::string w = path("w");
    spit(w, "a\nb\nC\nd\ne\nf\n");
    EXPECT_EQ(1, RCS_exec_rcsdiff(fresh(), "", nullptr, "1.2", nullptr, nullptr, nullptr,
                                  w.c_str()));
    std::string rule(67, '=');
    EXPECT_EQ(rule + "\nRCS file: " + f + "\nretrieving revision 1.2\ndiff -r1.2 " + w
                  + "\n5a6\n> f\n",
              captured_out);
    captured_out.clear();
    // With a second revision and no work file the comparison is between 1.1 and 1.2, and the
    // header names both with -r.
    EXPECT_EQ(1, RCS_exec_rcsdiff(fresh(), " -n", nullptr, "1.1", "1.2", nullptr, nullptr,
                                  nullptr));
    EXPECT_EQ(rule + "\nRCS file: " + f + "\nretrieving revision 1.1\nretrieving revision 1.2\n"
                  "diff -n -r1.1 -r1.2\nd3 1\na3 1\nC\n",
              captured_out);
    captured_out.clear();
    EXPECT_EQ(0, RCS_exec_rcsdiff(fresh(), "", nullptr, "1.2", "1.2", nullptr, nullptr,
                                  nullptr));
    EXPECT_EQ("", stray_temps());
}

}  // namespace
