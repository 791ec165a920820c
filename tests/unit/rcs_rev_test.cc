// Revision and tag resolution: tags, magic branches, branches and dates.
#include "rcs_testutil.h"

#include <string>

using rcstest::RcsTest;

namespace {

// Takes over the string and frees it, so it may be given only results the caller owns. A null
// becomes "<null>", which lets one comparison cover both outcomes.
std::string str(char *s)
{
    std::string r = s ? s : "<null>";
    free(s);
    return r;
}

TEST_F(RcsTest, TagsBranchesAndFallbacks)
{
    RCSNode *rcs = parse("f,v", rcstest::sample_rcs);
    // Starts at a value that neither answer uses, so the check for 1 proves that the call wrote
    // it.
    int simple = -1;
    EXPECT_EQ(str(RCS_gettag(rcs, "1.2", 1, &simple)), "1.2");
    EXPECT_EQ(simple, 1);
    // The third argument decides what happens without a match: 1 gives null, 0 falls back to the
    // head.
    EXPECT_EQ(str(RCS_gettag(rcs, "1.5", 1, &simple)), "<null>");
    EXPECT_EQ(str(RCS_gettag(rcs, "1.5", 0, &simple)), "1.3");     // falls back to the head
    EXPECT_EQ(str(RCS_gettag(rcs, "HEAD", 1, nullptr)), "1.3");
    EXPECT_EQ(str(RCS_gettag(rcs, "REL", 1, nullptr)), "1.2");
    EXPECT_EQ(str(RCS_gettag(rcs, "BR", 1, &simple)), "1.2.2.2");   // magic: newest on branch
    EXPECT_EQ(simple, 0);
    EXPECT_EQ(str(RCS_gettag(rcs, "EMPTY", 1, nullptr)), "1.3");    // no revision yet: the point
    EXPECT_EQ(str(RCS_gettag(rcs, "nosuch", 1, nullptr)), "<null>");
    // A trailing dot is dropped before the lookup.
    EXPECT_EQ(str(RCS_gettag(rcs, "1.2.", 1, nullptr)), "1.2");
    // A single number names the trunk, so the answer is its newest revision.
    EXPECT_EQ(str(RCS_getbranch(rcs, "1", 1)), "1.3");
    EXPECT_EQ(str(RCS_getbranch(rcs, "1.2.4", 1)), "<null>");
    EXPECT_EQ(str(RCS_getbranch(rcs, "1.2.4", 0)), "1.3");
    // The fallback to the head works for 1.2.4, whose branch point has another branch, but not for
    // a point without branches, even with the argument 0.
    EXPECT_EQ(str(RCS_getbranch(rcs, "1.1.2", 0)), "<null>");       // 1.1 has no branches
    EXPECT_EQ(str(RCS_whatbranch(rcs, "BR")), "1.2.2");
    EXPECT_EQ(str(RCS_whatbranch(rcs, "REL")), "<null>");
    EXPECT_EQ(RCS_nodeisbranch(rcs, "BR"), 1);
    EXPECT_EQ(RCS_nodeisbranch(rcs, "REL"), 0);
    EXPECT_EQ(RCS_isbranch(nullptr, "BR"), 0);
    // Takes a revision on the branch as well as a branch tag, and both lead to the newest one.
    EXPECT_EQ(str(RCS_branch_head(rcs, const_cast<char *>("1.2.2.1"))), "1.2.2.2");
    EXPECT_EQ(str(RCS_branch_head(rcs, const_cast<char *>("BR"))), "1.2.2.2");
    // The result is the revision whose next leads to the argument. On a branch that is the older
    // neighbour, on the trunk the newer one, hence 1.3 for 1.2.
    EXPECT_EQ(str(RCS_getbranchpoint(rcs, const_cast<char *>("1.2.2.2"))), "1.2.2.1");
    EXPECT_EQ(str(RCS_getbranchpoint(rcs, const_cast<char *>("1.2"))), "1.3");
    EXPECT_EQ(str(RCS_magicrev(rcs, const_cast<char *>("1.2"))), "1.2.0.4");  // 1.2.2 is taken
    // The search uses even branch numbers and starts at 2, which is free here. For 1.2 above it
    // had to go on to 4.
    EXPECT_EQ(str(RCS_magicrev(rcs, const_cast<char *>("1.3"))), "1.3.0.2");
    EXPECT_EQ(str(RCS_tag2rev(rcs, const_cast<char *>("1.2.2"))), "1.2.2");
    // Branch 1.2.2 has revisions and keeps its number, while 1.3.4 has none and comes back in
    // magic form.
    EXPECT_EQ(str(RCS_tag2rev(rcs, const_cast<char *>("1.3.4"))), "1.3.0.4");
    EXPECT_EQ(outcome([&] { RCS_tag2rev(rcs, const_cast<char *>("1.7")); }),
              "FATAL trk: revision `1.7' does not exist\n");
    EXPECT_EQ(outcome([&] { RCS_tag2rev(rcs, const_cast<char *>("nope")); }),
              "FATAL trk: tag `nope' does not exist\n");
    EXPECT_EQ(RCS_exist_rev(rcs, const_cast<char *>("1.3.0.4")), 1);
    EXPECT_EQ(RCS_exist_tag(rcs, const_cast<char *>("EMPTY")), 1);
    freercsnode(&rcs);
}

TEST_F(RcsTest, Dates)
{
    // The two-digit year 99 means 1999. A plain string comparison would put it after 2000, since 9
    // sorts above 2.
    EXPECT_LT(RCS_datecmp("99.12.31.23.59.59", "2000.01.01.00.00.00"), 0);
    EXPECT_GT(RCS_datecmp("2000.01.02.00.00.00", "2000.01.01.00.00.00"), 0);
    RCSNode *rcs = parse("f,v", rcstest::sample_rcs);
    // Picks the newest trunk revision not later than the date: 1.2 is from the last second of
    // 1999, and 1.3 from 2001.
    EXPECT_EQ(str(RCS_getdate(rcs, "2000.01.01.00.00.00", 1)), "1.2");
    EXPECT_EQ(str(RCS_getdate(rcs, "97.01.01.00.00.00", 1)), "<null>");
    // Before the first revision there is no match, and without the forced match the oldest one is
    // given.
    EXPECT_EQ(str(RCS_getdate(rcs, "97.01.01.00.00.00", 0)), "1.1");
    EXPECT_EQ(str(RCS_getdatebranch(rcs, "2000.06.15.00.00.00", "1.2.2")), "1.2.2.1");
    EXPECT_EQ(str(RCS_getversion(rcs, "BR", "2000.08.01.00.00.00", 1, nullptr)), "1.2.2.2");
    // A date is searched along a branch. REL names a single revision, so the pair gives null
    // although 1.2 is older than the date.
    EXPECT_EQ(str(RCS_getversion(rcs, "REL", "2000.08.01.00.00.00", 1, nullptr)), "<null>");
    char date[MAXDATELEN];
    // The value is the revision's date read as UTC. The same call fills the date buffer, which may
    // be null, as in the check below that gets -1.
    EXPECT_EQ(RCS_getrevtime(rcs, "1.3", date, 0), (time_t)981173106);
    EXPECT_STREQ(date, "2001.02.03.04.05.06");
    EXPECT_EQ(RCS_getrevtime(rcs, "1.9", nullptr, 0), (time_t)-1);
    freercsnode(&rcs);

    // An import (1.1 and 1.1.1.1 at one date) followed by a local 1.2.
    rcs = parse("imp,v",
                "head 1.2;\n\n1.2\ndate 2002.03.01.00.00.00; author j; state Exp;\nbranches;\n"
                "next 1.1;\n\n1.1\ndate 2002.01.01.00.00.00; author j; state Exp;\nbranches\n"
                "1.1.1.1;\nnext ;\n\n1.1.1.1\ndate 2002.01.01.00.00.00; author j; state Exp;\n"
                "branches;\nnext ;\n\ndesc\n@@\n");
    EXPECT_EQ(str(RCS_getdate(rcs, "2002.02.01.00.00.00", 1)), "1.1");
    EXPECT_EQ(str(RCS_getdate(rcs, "2002.01.01.00.00.00", 1)), "1.1.1.1");
    freercsnode(&rcs);

    rcs = parse("vend,v", "head 1.1;\nbranch 1.1.1;\n\n1.1\ndate 2002.01.01.00.00.00; author j; "
                          "state Exp;\nbranches 1.1.1.1;\nnext ;\n\n1.1.1.1\ndate "
                          "2002.01.01.00.00.00; author j; state Exp;\nbranches;\nnext 1.1.1.2;\n\n"
                          "1.1.1.2\ndate 2002.02.01.00.00.00; author j; state Exp;\nbranches;\n"
                          "next ;\n\ndesc\n@@\n");
    // The header names 1.1.1 as default branch, so the newest revision there counts as head
    // instead of the 1.1 in the head phrase.
    EXPECT_EQ(str(RCS_head(rcs)), "1.1.1.2");
    freercsnode(&rcs);
}

TEST_F(RcsTest, TagNamesAndRevisionNumbers)
{
    EXPECT_EQ(outcome([] { RCS_check_tag("Rel-1_0"); }), "");
    // The characters in the message have a meaning of their own in revision files or keywords. A
    // colon, for one, separates name and revision in the symbols phrase.
    struct { const char *tag, *message; } bad[] = {
        {"1abc", "tag `1abc' must start with a letter"},
        {"a.b", "tag `a.b' must not contain the characters `$,.:;@'"},
        {"a:b", "tag `a:b' must not contain the characters `$,.:;@'"},
        {"a b", "tag `a b' has non-visible graphic characters"},
    };
    for (auto &b : bad)
        EXPECT_EQ(outcome([&] { RCS_check_tag(b.tag); }), std::string("FATAL trk: ") + b.message + "\n");
    for (const char *ok : {"1", "1.2", "1.2.3.4"})
        EXPECT_EQ(RCS_valid_rev(ok), 1) << ok;
    // Each dot needs digits on both sides, and at least one digit is required. The number of parts
    // does not matter, so a lone 1 passes above.
    for (const char *no : {"", ".1", "1.", "1..2", "1.a"})
        EXPECT_EQ(RCS_valid_rev(no), 0) << no;
}

} // namespace
