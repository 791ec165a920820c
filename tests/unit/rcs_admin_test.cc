// Tags, default branch, locks, access list and deletion of revision
// ranges, each written with RCS_rewrite and judged by the RCS tools.
#include "rcs.h"

#include "rcs_write_util.h"

namespace {

using rcsw::captured_err;
using rcsw::captured_out;
using rcsw::exists;
using rcsw::sh;
using rcsw::slurp;
using rcsw::spit;

// Builds a small revision file for each test, changes it through the RCS functions and then checks
// the result from outside. Most tests go through edit, which parses the file anew, applies one
// operation and writes only if that returned 0; the later ones hold a node themselves to test
// rewriting in stages. Results are read back as raw bytes, through rlog and by checking out
// revisions against texts, which holds the expected contents. Messages pile up in captured_out and
// captured_err until a test clears them, so a check for silence or for an exact message needs a
// clear first.
struct Admin : rcsw::WriterTest {
    // Maps a revision number to its exact text. A test that deletes revisions for good erases them
    // here before it calls expect_revisions.
    std::map<std::string, std::string> texts;
    std::string f;

    // Trunk 1.1..1.5; a branch 1.3.2.1..1.3.2.3 off 1.3.
    void SetUp() override
    {
        // This override replaces the base version, so the base set-up runs only because it is
        // called here.
        WriterTest::SetUp();
        f = empty_file("f,v");
        for (int i = 1; i <= 5; ++i)
            add("1." + std::to_string(i), nullptr);
        // The branch number is passed, not a revision: each check-in takes the next free number on
        // 1.3.2. Its branch point 1.3 must already exist, hence the trunk first.
        add("1.3.2.1", "1.3.2");
        add("1.3.2.2", "1.3.2");
        add("1.3.2.3", "1.3.2");
    }
    void add(const std::string &want, const char *rev)
    {
        std::string text = "common\n" + want + " text\nend\n";
        // A failed ASSERT leaves only this helper, not the test. The text is then not recorded, so
        // texts lists just what was really checked in.
        ASSERT_EQ(0, checkin(f, text, rev)) << want;
        texts[want] = text;
    }
    // Applies op to a fresh node and rewrites the file.
    template <typename F> int edit(F op)
    {
        // Parsing anew for every call means that each operation starts from what the previous one
        // wrote to disk, not from leftovers in memory.
        RCSNode *rcs = parse(f);
        int r = op(rcs);
        // A refused operation must not reach the disk. The sums that callers return are 0 when
        // each of their steps returned 0.
        if (r == 0)
            RCS_rewrite(rcs, nullptr, nullptr);
        freercsnode(&rcs);
        return r;
    }
    std::string rlog_header() { return rlog_header_of(f); }
    static std::string rlog_header_of(const std::string &g) { return sh("rlog -h '" + g + "'"); }
};

TEST_F(Admin, TagsNewFirstExistingInPlaceAndDeleted)
{
    ASSERT_EQ(0, edit([](RCSNode *r) {
        return RCS_settag(r, "one", "1.1") + RCS_settag(r, "two", "1.2")
               + RCS_settag(r, "one", "1.4") + RCS_settag(r, "br", "1.3.0.2");
    }));
    // New tags go in front, so the last one added, br, comes first. Setting one a second time
    // changes its revision from 1.1 to 1.4 but keeps its place at the end.
    EXPECT_NE(std::string::npos, slurp(f).find("symbols\n\tbr:1.3.0.2\n\ttwo:1.2\n\tone:1.4;\n"));
    EXPECT_NE(std::string::npos, rlog_header().find("\tbr: 1.3.0.2\n\ttwo: 1.2\n\tone: 1.4\n"));
    EXPECT_EQ(1, edit([](RCSNode *r) { return RCS_settag(r, "HEAD", "1.1"); }));
    EXPECT_NE(std::string::npos, captured_err.find("Attempt to add reserved tag name HEAD"));
    EXPECT_EQ(0, edit([](RCSNode *r) { return RCS_deltag(r, "two"); }));
    // The tag is already gone, which counts as a failure, so nothing is written.
    EXPECT_EQ(1, edit([](RCSNode *r) { return RCS_deltag(r, "two"); }));
    EXPECT_NE(std::string::npos, slurp(f).find("symbols\n\tbr:1.3.0.2\n\tone:1.4;\n"));
    // A tag without a revision names the head, or the default branch.
    EXPECT_EQ(0, edit([](RCSNode *r) { return RCS_settag(r, "h", nullptr); }));
    EXPECT_EQ(0, edit([](RCSNode *r) { return RCS_setbranch(r, "1.3.2") + RCS_settag(r, "d", nullptr); }));
    std::string raw = slurp(f);
    EXPECT_NE(std::string::npos, raw.find("branch\t1.3.2;\n"));
    // The h tag was set while there was no default branch and got the head, 1.5. The d tag got the
    // branch number 1.3.2 itself, not its tip 1.3.2.3.
    EXPECT_NE(std::string::npos, raw.find("\td:1.3.2\n\th:1.5\n"));
    EXPECT_NE(std::string::npos, rlog_header().find("branch: 1.3.2\n"));
    EXPECT_EQ(0, edit([](RCSNode *r) { return RCS_setbranch(r, ""); }));
    EXPECT_EQ(std::string::npos, slurp(f).find("branch\t"));
    expect_revisions(f, texts);
}

TEST_F(Admin, LocksStrictAndNot)
{
    ASSERT_EQ(0, edit([](RCSNode *r) { return RCS_lock(r, "1.2", 0) + RCS_lock(r, "1.3.2", 0); }));
    EXPECT_EQ("1.2 locked\n1.3.2.3 locked\n", captured_out);
    EXPECT_NE(std::string::npos, rlog_header().find("locks: strict\n\tjoe: 1.2\n\tjoe: 1.3.2.3\n"));
    // The file holds the newer lock first, while rlog lists the two the other way round.
    EXPECT_NE(std::string::npos, slurp(f).find("locks\n\tjoe:1.3.2.3\n\tjoe:1.2; strict;\n"));
    captured_out.clear();
    // The same user again: silent, nothing changes.
    EXPECT_EQ(0, edit([](RCSNode *r) { return RCS_lock(r, "1.2", 0); }));
    EXPECT_EQ("", captured_out);
    // Both calls fail and edit returns their sum, so the conditional folds any nonzero result to
    // 1. The two messages then show that each call failed for its own reason.
    EXPECT_EQ(1, edit([](RCSNode *r) { return RCS_lock(r, "1.9", 0) + RCS_lock(r, "1.7.2", 0); }) ? 1 : 0);
    EXPECT_NE(std::string::npos, captured_err.find(": revision 1.9 absent"));
    EXPECT_NE(std::string::npos, captured_err.find(": branch 1.7.2 absent"));

    // Another user's lock ends the program.
    EXPECT_EXIT(
        {
            trk_output_hooks = nullptr;
            TRK_Username = const_cast<char *>("ann");
            RCSNode *r = parse(f);
            RCS_lock(r, "1.2", 1);
            _exit(0);
        },
        ::testing::ExitedWithCode(1), "Revision 1.2 is already locked by joe");

    // Unlocking without a revision: two locks are one too many.
    captured_err.clear();
    EXPECT_EQ(1, edit([](RCSNode *r) { return RCS_unlock(r, nullptr, 0); }));
    EXPECT_NE(std::string::npos, captured_err.find("multiple revisions locked by joe"));
    captured_out.clear();
    // As with locking, a branch number stands for its tip. Afterwards only the lock on 1.2 is
    // left.
    EXPECT_EQ(0, edit([](RCSNode *r) { return RCS_unlock(r, const_cast<char *>("1.3.2"), 0); }));
    EXPECT_EQ("1.3.2.3 unlocked\n", captured_out);
    // With a single lock remaining, no revision needs to be named.
    EXPECT_EQ(0, edit([](RCSNode *r) { return RCS_unlock(r, nullptr, 1); }));
    captured_err.clear();
    // Having nothing to unlock is reported but still returns 0, unlike the case of too many locks.
    EXPECT_EQ(0, edit([](RCSNode *r) { return RCS_unlock(r, nullptr, 0); }));
    EXPECT_EQ("No locks are set.\n", captured_err);
    EXPECT_NE(std::string::npos, rlog_header().find("locks: strict\naccess list:"));

    // Non-strict locking survives a rewrite.
    sh("rcs -q -U '" + f + "'");
    EXPECT_EQ(0, edit([](RCSNode *r) { return RCS_lock(r, "1.4", 1); }));
    // The line ends right after the lock: no strict keyword was added by the rewrite.
    EXPECT_NE(std::string::npos, slurp(f).find("locks\n\tjoe:1.4;\n"));
    expect_revisions(f, texts);
}

struct notice { int type; std::string file, who, repos; };
// Has static storage because the hook below is a lambda without captures and can reach nothing
// local to the test.
static std::vector<notice> notices;

TEST_F(Admin, BreakingAnotherUsersLockNotifiesThem)
{
    ASSERT_EQ(0, edit([](RCSNode *r) { return RCS_lock(r, "1.5", 1); }));
    // The lock was taken as joe. Changing the user now makes the unlock a break of someone else's
    // lock, which is what triggers the notice.
    TRK_Username = const_cast<char *>("ann");
    notices.clear();
    rcs_notify_hook = [](int type, const char *file, const char *who, const char *,
                         const char *, const char *repos) {
        // The strings are copied into the record, so the checks below do not depend on the hook's
        // pointers staying valid after the call.
        notices.push_back({type, file, who, repos});
    };
    EXPECT_EQ(0, edit([](RCSNode *r) { return RCS_unlock(r, const_cast<char *>("1.5"), 1); }));
    rcs_notify_hook = nullptr;
    ASSERT_EQ(1u, notices.size());
    EXPECT_EQ('C', notices[0].type);
    EXPECT_EQ("f", notices[0].file);
    // The notice names the user who broke the lock, not joe, who held it. The file is given
    // without its ,v suffix and the directory separately.
    EXPECT_EQ("ann", notices[0].who);
    EXPECT_EQ(dir, notices[0].repos);
    EXPECT_NE(std::string::npos, rlog_header().find("locks: strict\naccess list:"));
}

TEST_F(Admin, AccessList)
{
    // The second ann is dropped as a duplicate, and bob is removed from the middle of the list,
    // which leaves ann and cy in the order they were added.
    ASSERT_EQ(0, edit([](RCSNode *r) {
        RCS_addaccess(r, const_cast<char *>("ann"));
        RCS_addaccess(r, const_cast<char *>("bob"));
        RCS_addaccess(r, const_cast<char *>("ann"));
        RCS_addaccess(r, const_cast<char *>("cy"));
        RCS_delaccess(r, const_cast<char *>("bob"));
        return 0;
    }));
    EXPECT_NE(std::string::npos, slurp(f).find("access\n\tann\n\tcy;\n"));
    EXPECT_NE(std::string::npos, rlog_header().find("access list:\n\tann\n\tcy\n"));
    RCSNode *r = parse(f);
    EXPECT_STREQ("ann cy", RCS_getaccess(r));
    freercsnode(&r);
    ASSERT_EQ(0, edit([](RCSNode *r) {
        // A null name empties the whole list, after which the field is written bare.
        RCS_delaccess(r, nullptr);
        return 0;
    }));
    EXPECT_NE(std::string::npos, slurp(f).find("access;\n"));
    expect_revisions(f, texts);
}

// Every range form; after the rewrite the RCS tools still reproduce every
// revision that is left, and the deleted ones are gone.
TEST_F(Admin, DeleteRanges)
{
    struct {
        const char *tag1, *tag2;
        int inclusive;
        int result;
        const char *gone;           // blank-separated
        const char *head;
    } cases[] = {
        {"1.2", "1.3", 1, 1, "", nullptr},              // 1.3 is a branch point
        {"1.4", nullptr, 1, 0, "1.4 1.5", "1.3"},       // to the head: 1.3 becomes the head
        {"1.1", "1.2", 1, 0, "1.1 1.2", "1.5"},         // the trunk's bottom
        {"1.3.2.1", "1.3.2.2", 1, 0, "1.3.2.1 1.3.2.2", "1.5"},
        {"1.3.2.2", nullptr, 1, 0, "1.3.2.2 1.3.2.3", "1.5"},  // to the branch's end
        {nullptr, "1.3.2.2", 1, 0, "1.3.2.1 1.3.2.2", "1.5"},  // from the branch's start
        {"1.3.2.1", "1.3.2.3", 0, 0, "1.3.2.2", "1.5"},
        {"1.3.2.3", "1.3.2.1", 0, 0, "1.3.2.2", "1.5"},        // ends given in reverse
        {"1.3.2", "1.3.2", 1, 0, "1.3.2.3", "1.5"},            // a branch: its tip
        {"1.3.2.1", "1.3.2.3", 1, 0, "1.3.2.1 1.3.2.2 1.3.2.3", "1.5"},  // the whole branch
        {nullptr, "1.2", 1, 0, "1.1 1.2", "1.5"},             // from the trunk's start
        {"1.2", "1.2", 0, 0, "", "1.5"},                      // an empty range
        {"1.3.2.1", "1.4", 1, 1, "", nullptr},                // not one line
        {"1.9", "1.2", 1, 1, "", nullptr},                    // no such revision
        {"1.5", "1.3", 0, 1, "", nullptr},                    // :: refuses the tagged 1.4
        {"tagged", "1.5", 1, 0, "1.4 1.5", "1.3"},            // : deletes it
    };
    // Every case starts again from these bytes, so the rows do not depend on their order.
    std::string pristine = slurp(f);
    for (auto &c : cases) {
        spit(f, pristine);
        // The tag on 1.4 is set for every row. It makes 1.5::1.3 fail, since 1.4 is all that lies
        // between, but it does not protect 1.4 from an inclusive range.
        ASSERT_EQ(0, edit([](RCSNode *r) { return RCS_settag(r, "tagged", "1.4"); }));
        std::string label = std::string(c.tag1 ? c.tag1 : "") + (c.inclusive ? ":" : "::")
                            + (c.tag2 ? c.tag2 : "");
        captured_out.clear();
        captured_err.clear();
        // Taken after the tag was written, so that a difference can come only from the deletion.
        std::string before = slurp(f);
        EXPECT_EQ(c.result, edit([&](RCSNode *r) {
            return RCS_delete_revs(r, const_cast<char *>(c.tag1), const_cast<char *>(c.tag2),
                                   c.inclusive);
        })) << label << captured_err;
        if (c.result != 0) {
            // A refusal must leave the file as it was, byte for byte, and say why.
            EXPECT_EQ(before, slurp(f)) << label;
            EXPECT_NE("", captured_err) << label;
            continue;
        }
        // Blanks on both sides make the search match whole numbers. Without them 1.3 would be
        // found inside 1.3.2.1.
        std::string gone = std::string(" ") + c.gone + " ";
        std::string expect_out;
        // The list from revisions already ends in a blank, so only the leading one is added.
        std::string left = " " + revisions(f);
        for (auto &[rev, text] : texts) {
            if (gone.find(" " + rev + " ") != std::string::npos) {
                EXPECT_EQ(std::string::npos, left.find(" " + rev + " ")) << label << " kept " << rev;
                continue;
            }
            EXPECT_NE(std::string::npos, left.find(" " + rev + " ")) << label << " lost " << rev;
            EXPECT_EQ(text, co(f, rev)) << label << " lost " << rev;
        }
        EXPECT_TRUE(rlog_ok(f)) << label;
        // The head moves only when the range reaches it: deleting 1.4 and 1.5 makes 1.3 the head.
        EXPECT_NE(std::string::npos, rlog_header().find(std::string("head: ") + c.head + "\n"))
            << label;
        // Takes the blank-separated numbers one by one. After the last, p lands on the terminating
        // zero and the loop ends.
        for (const char *p = c.gone; *p;) {
            const char *e = strchr(p, ' ');
            std::string rev = e ? std::string(p, e) : std::string(p);
            EXPECT_NE(std::string::npos, captured_out.find("deleting revision " + rev + "\n"))
                << label;
            p = e ? e + 1 : p + strlen(p);
        }
    }
}

TEST_F(Admin, DeleteMessages)
{
    // The branch 1.3.2 hangs off 1.3, so the range fails because of its second revision although
    // 1.2 alone could go.
    EXPECT_EQ(1, edit([](RCSNode *r) { return RCS_delete_revs(r, const_cast<char *>("1.2"), const_cast<char *>("1.3"), 1); }));
    EXPECT_NE(std::string::npos, captured_err.find(f + ": can't remove branch point 1.3"));
    // This lock is written to the file and stays for the rest of the test.
    ASSERT_EQ(0, edit([](RCSNode *r) { return RCS_lock(r, "1.2", 1); }));
    EXPECT_EQ(1, edit([](RCSNode *r) { return RCS_delete_revs(r, const_cast<char *>("1.2"), const_cast<char *>("1.1"), 1); }));
    EXPECT_NE(std::string::npos, captured_err.find(f + ": can't remove locked revision 1.2"));
    EXPECT_EQ(1, edit([](RCSNode *r) { return RCS_delete_revs(r, const_cast<char *>("nosuch"), nullptr, 1); }));
    EXPECT_NE(std::string::npos, captured_err.find(f + ": Revision nosuch doesn't exist."));
    EXPECT_EQ(1, edit([](RCSNode *r) { return RCS_delete_revs(r, const_cast<char *>("1.3.2.1"), const_cast<char *>("1.4"), 1); }));
    EXPECT_NE(std::string::npos, captured_err.find("invalid revision range 1.3.2.1:1.4"))
        << captured_err;
    ASSERT_EQ(0, edit([](RCSNode *r) { return RCS_settag(r, "t", "1.4"); }));
    // The ends come in reverse and are excluded, so only 1.4 is affected, and it has just been
    // tagged.
    EXPECT_EQ(1, edit([](RCSNode *r) { return RCS_delete_revs(r, const_cast<char *>("1.5"), const_cast<char *>("1.3"), 0); }));
    EXPECT_NE(std::string::npos, captured_err.find("cannot remove revision 1.4 because it has tags"));
    // Refused deletions announce no deleted revision, and the lock above was taken with the quiet
    // argument.
    EXPECT_EQ("", captured_out);
    expect_revisions(f, texts);
}

TEST_F(Admin, DeleteEverythingIsFatal)
{
    // A second file with a trunk only, 1.1 and 1.2, so that a single range covers all of it
    // without meeting a branch point.
    std::string g = empty_file("g,v");
    ASSERT_EQ(0, checkin(g, "a\n", nullptr));
    ASSERT_EQ(0, checkin(g, "b\n", nullptr));
    EXPECT_EXIT(
        {
            trk_output_hooks = nullptr;
            RCSNode *r = parse(g);
            RCS_delete_revs(r, const_cast<char *>("1.2"), const_cast<char *>("1.1"), 1);
            _exit(0);
        },
        ::testing::ExitedWithCode(1), "attempt to delete all revisions");
}

// Whether the lock file of rcsfile exists.
static bool locked(const std::string &rcsfile)
{
    char *name = rcs_lockfilename(rcsfile.c_str());
    bool r = exists(name);
    free(name);
    return r;
}

// The bytes of a revision file from its head revision's node on.
static std::string from_tree(const std::string &text)
{
    // Finds the head's node by its number at the start of a line, followed by its date. Tags and
    // locks that name 1.5 are indented and do not match. This works only while the head is 1.5;
    // otherwise the result is empty, which the caller rules out before comparing.
    size_t at = text.find("\n1.5\ndate\t");
    return at == std::string::npos ? std::string() : text.substr(at + 1);
}

// An administrative rewrite keeps the tree, description and texts byte for
// byte, and the node still reads its revisions afterwards.
TEST_F(Admin, AdminRewriteCarriesTheRestOver)
{
    // A file as the RCS tools write it, with a field this program does not know.
    sh("rcs -q -nold:1.2 -aann '" + f + "'");
    std::string old = slurp(f);
    std::string extra = old;
    // Goes in front of the comment field, so the unknown field lies in the administrative part,
    // which is rewritten, and not in the tree, which is compared.
    extra.insert(extra.find("comment\t"), "owner\t@x y@;\n");
    spit(f, extra);
    std::string tree_before = from_tree(extra);
    ASSERT_FALSE(tree_before.empty());

    RCSNode *rcs = parse(f);
    // The new tag and lock, like the access entry that follows, change only the administrative
    // part, so the tree can be carried over unchanged.
    ASSERT_EQ(0, RCS_settag(rcs, "rel", "1.3.2.2") + RCS_lock(rcs, "1.4", 1));
    RCS_addaccess(rcs, const_cast<char *>("bob"));
    RCS_rewrite_admin(rcs);
    std::string now = slurp(f);
    EXPECT_EQ(tree_before, from_tree(now));
    EXPECT_NE(std::string::npos, now.find("symbols\n\trel:1.3.2.2\n\told:1.2;\n")) << now;
    // The value survives, but it is written back without its @ quotes.
    EXPECT_NE(std::string::npos, now.find("owner\tx y;")) << now;
    EXPECT_FALSE(exists(path(",f,")));
    // The same node goes on: its offsets describe the new file.
    EXPECT_EQ(texts["1.3.2.1"], trk_co(f, "1.3.2.1"));
    std::string out = path("same-node");
    // The longer header has shifted every stored text. A node that kept its old offsets would read
    // the wrong bytes here.
    ASSERT_EQ(0, RCS_checkout(rcs, nullptr, "1.2", nullptr, "-ko", out.c_str(), nullptr, nullptr));
    EXPECT_EQ(texts["1.2"], slurp(out));
    ASSERT_EQ(0, RCS_settag(rcs, "second", "1.1"));
    // Now a full rewrite from the same node, to show that it can also serve as the source after an
    // administrative one.
    RCS_rewrite(rcs, nullptr, nullptr);
    freercsnode(&rcs);
    EXPECT_NE(std::string::npos, slurp(f).find("symbols\n\tsecond:1.1\n\trel:1.3.2.2\n\told:1.2;\n"));
    // The RCS tools refuse the unknown field; without it they read every revision.
    for (auto &[rev, text] : texts)
        EXPECT_EQ(text, trk_co(f, rev)) << rev;
    std::string plain = slurp(f);
    plain.erase(plain.find("\nowner\tx y;"), strlen("\nowner\tx y;"));
    spit(f, plain);
    EXPECT_NE(std::string::npos, rlog_header().find("access list:\n\tann\n\tbob\n"));
    expect_revisions(f, texts);
}

TEST_F(Admin, AdminRewriteWithPendingChangesWritesTheWholeFile)
{
    RCSNode *rcs = parse(f);
    // Deleting revisions changes the tree, so copying the old tree behind a new header would bring
    // 1.1 and 1.2 back.
    ASSERT_EQ(0, RCS_delete_revs(rcs, const_cast<char *>("1.1"), const_cast<char *>("1.2"), 1));
    RCS_rewrite_admin(rcs);
    freercsnode(&rcs);
    EXPECT_EQ("1.5 1.4 1.3 1.3.2.3 1.3.2.2 1.3.2.1 ", revisions(f));
    texts.erase("1.1");
    texts.erase("1.2");
    expect_revisions(f, texts);
}

TEST_F(Admin, DeferredRenamesWaitForTheFlush)
{
    std::vector<std::string> files;
    std::map<std::string, std::string> before;
    // More than one batch holds, so the writer flushes by itself once.
    for (int i = 0; i < 70; ++i) {
        std::string g = empty_file("g" + std::to_string(i) + ",v");
        ASSERT_EQ(0, checkin(g, "text " + std::to_string(i) + "\n", nullptr));
        files.push_back(g);
        // The contents before tagging tell later whether a file has been replaced yet.
        before[g] = slurp(g);
    }
    RCS_rewrite_defer(1);
    for (const std::string &g : files) {
        RCSNode *rcs = parse(g);
        ASSERT_EQ(0, RCS_settag(rcs, "t", "1.1"));
        // While renames are deferred, the new contents wait beside the old file and the lock file
        // stays in place.
        RCS_rewrite_admin(rcs);
        freercsnode(&rcs);
    }
    int held = 0, renamed = 0;
    for (const std::string &g : files) {
        bool old = slurp(g) == before[g];
        held += old;
        renamed += !old;
        // A file still has its old contents exactly when its lock still exists. Neither may change
        // without the other.
        EXPECT_EQ(old, locked(g.c_str())) << g;
    }
    // Of the 70 rewrites one batch of 64 has gone out by itself, and 70 - 64 = 6 are still
    // waiting.
    EXPECT_EQ(6, held);
    EXPECT_EQ(64, renamed);
    // Ending the deferral carries out the remaining renames and removes their locks.
    RCS_rewrite_defer(0);
    for (const std::string &g : files) {
        EXPECT_FALSE(locked(g.c_str())) << g;
        EXPECT_NE(std::string::npos, rlog_header_of(g).find("symbolic names:\n\tt: 1.1\n")) << g;
    }

    // A batch that is dropped leaves the old files and no lock files.
    RCS_rewrite_defer(1);
    RCSNode *rcs = parse(files[0]);
    ASSERT_EQ(0, RCS_settag(rcs, "u", "1.1"));
    RCS_rewrite_admin(rcs);
    freercsnode(&rcs);
    std::string held_text = slurp(files[0]);
    EXPECT_TRUE(locked(files[0].c_str()));
    // Must come before the deferral ends: it drops the waiting rewrite, so the next call finds
    // nothing to rename. In the other order the u tag would reach the file.
    rcs_cleanup();
    RCS_rewrite_defer(0);
    EXPECT_FALSE(locked(files[0].c_str()));
    EXPECT_EQ(held_text, slurp(files[0]));
    EXPECT_EQ(std::string::npos, slurp(files[0]).find("u:1.1"));
}

TEST_F(Admin, StatesReplaceTheRecordsText)
{
    RCSNode *rcs = parse(f);
    // The states differ widely in length, so the text of a record has to be able to grow or
    // shrink.
    EXPECT_EQ(0, RCS_setstate(rcs, "1.2", "Stable-long-state"));
    EXPECT_EQ(0, RCS_setstate(rcs, "1.3.2.1", "X"));
    EXPECT_EQ(0, RCS_setstate(rcs, "1.4", "dead"));
    // The node reports the new state at once, before anything is written.
    EXPECT_TRUE(RCS_isdead(rcs, "1.4"));
    // An absent revision fails on its own; the states set before it are still written.
    EXPECT_EQ(1, RCS_setstate(rcs, "1.9", "Exp"));
    RCS_rewrite(rcs, nullptr, nullptr);
    freercsnode(&rcs);
    std::string log = sh("rlog '" + f + "'");
    EXPECT_NE(std::string::npos, log.find("revision 1.2\ndate: ")) << log;
    EXPECT_NE(std::string::npos, log.find("state: Stable-long-state;"));
    EXPECT_NE(std::string::npos, log.find("state: X;"));
    EXPECT_NE(std::string::npos, log.find("state: dead;"));
    // A state is only a label: even 1.4, now dead, must still yield its full text.
    expect_revisions(f, texts);
}

}  // namespace
