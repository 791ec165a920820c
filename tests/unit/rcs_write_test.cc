// Check-in and rewriting, judged by the standard RCS tools.
#include "rcs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>

#include <functional>
#include <vector>

#include "rcs_write_util.h"

namespace {

using rcsw::captured_err;
using rcsw::captured_out;
using rcsw::exists;
using rcsw::sh;
using rcsw::slurp;
using rcsw::spit;

// Checks in revisions through trk and then has co and rlog read the file back, so the writer is
// judged by an independent reader. trunk() builds a file of n revisions and records each text in
// texts; tests add what they check in and hand the map to expect_revisions(). Numbering, locks and
// byte layout come first, then rewriting of existing files, then the comma-named lock file under
// failures and signals. Those last cases run in forked children, so the parent can inspect what is
// left on disk.
struct Checkin : rcsw::WriterTest {
    // A trunk 1.1 .. 1.n written by trk; texts[rev] is what was checked in.
    std::map<std::string, std::string> texts;
    std::string trunk(int n, const std::string &name = "f,v")
    {
        std::string f = empty_file(name);
        for (int i = 1; i <= n; ++i) {
            std::string text;
            for (int l = 1; l <= 6; ++l)
                text += "line " + std::to_string(l) + (l == i ? " changed in " : " of ")
                        + std::to_string(i) + "\n";
            EXPECT_EQ(0, checkin(f, text, nullptr));
            texts["1." + std::to_string(i)] = text;
        }
        return f;
    }
    std::string head_of(const std::string &f)
    {
        RCSNode *rcs = RCS_parsercsfile(f.c_str());
        // The number is copied out before the node is freed, because head points into the node.
        std::string h = rcs && rcs->head ? rcs->head : "";
        freercsnode(&rcs);
        return h;
    }
};

TEST_F(Checkin, FirstRevisionNumbers)
{
    // No rev and an empty rev both start at 1.1. A single number names a trunk level, so 3 becomes
    // 3.1, while 2.5 is complete and used as given.
    struct { const char *rev, *want; } cases[] = {
        {nullptr, "1.1"}, {"", "1.1"}, {"3", "3.1"}, {"2.5", "2.5"},
    };
    int i = 0;
    for (auto &c : cases) {
        std::string f = empty_file("n" + std::to_string(i++) + ",v");
        EXPECT_EQ(0, checkin(f, "only\n", c.rev));
        EXPECT_EQ(c.want, head_of(f));
        expect_revisions(f, {{c.want, "only\n"}});
    }
}

TEST_F(Checkin, TrunkHeadWholeAndOldHeadReverseScript)
{
    std::string f = trunk(4);
    EXPECT_EQ(0, checkin(f, "new\ncontent\n", nullptr, "fifth"));
    texts["1.5"] = "new\ncontent\n";
    EXPECT_EQ("1.5", head_of(f));
    expect_revisions(f, texts);
    // The two texts share no line, so the script that turns 1.5 back into 1.4 begins by deleting
    // both lines of the new head (d1 2) before it adds the six old ones.
    std::string raw = slurp(f);
    // The head's text is stored whole, right after the description.
    EXPECT_NE(std::string::npos, raw.find("@\n\n\n1.5\nlog\n@fifth\n@\ntext\n@new\ncontent\n@"));
    // The old head is now a script.
    EXPECT_NE(std::string::npos, raw.find("1.4\nlog\n@log\n@\ntext\n@d1 2\n"));
}

TEST_F(Checkin, NumberingCases)
{
    // The cases build on one another in one file, so their order matters: the same rev 1.3.2 first
    // opens the branch and then extends it, and 2 gives 2.1 because the head is at 1.9 by then.
    struct { const char *rev; const char *want; int result; } cases[] = {
        {"1.3", nullptr, 1},        // too low
        {"1.9", "1.9", 0},          // a higher trunk number
        {"2", "2.1", 0},            // a new trunk level
        {"1.3.2", "1.3.2.1", 0},    // a new branch by number
        {"1.3.2", "1.3.2.2", 0},    // ... then its second revision
        {"1.3.2.7", "1.3.2.7", 0},  // a given number on that branch
        {"1.2.4.1", nullptr, 1},    // a revision on a branch that does not exist
        {"1.3.1", "1.3.1.1", 0},    // a lower branch number is kept in order
        {"7.2.3", nullptr, 1},      // no branch point 7.2
    };
    std::string f = trunk(4);
    int n = 0;
    for (auto &c : cases) {
        std::string text = "case " + std::to_string(n++) + "\n";
        captured_err.clear();
        EXPECT_EQ(c.result, checkin(f, text, c.rev)) << c.rev;
        // Refused cases add nothing to texts; the check after the loop then shows that the
        // revisions already there survived them.
        if (c.want)
            texts[c.want] = text;
    }
    expect_revisions(f, texts);
    // Branch check-ins made after 2.1 must not move the head.
    EXPECT_EQ("2.1", head_of(f));
    std::string raw = slurp(f);
    EXPECT_NE(std::string::npos, raw.find("\n1.3\ndate"));
    EXPECT_NE(std::string::npos, raw.find("branches\n\t1.3.1.1\n\t1.3.2.1;\n"));
    EXPECT_NE(std::string::npos, raw.find("next\t1.3.2.2;"));
    // The lock file's name begins with a comma, so empty output means that neither the successful
    // nor the refused check-ins left one.
    EXPECT_EQ("", sh("cd '" + dir + "' && ls -a | grep '^,' || true"));
}

TEST_F(Checkin, TooLowMessage)
{
    std::string f = trunk(4);
    EXPECT_EQ(1, checkin(f, "x\n", "1.3"));
    EXPECT_NE(std::string::npos,
              captured_err.find(f + ": revision 1.3 too low; must be higher than 1.4"));
}

// Without a rev the locked revision is extended; one that is not the end
// of its line gets a branch, so no existing number is reused.
TEST_F(Checkin, LockedRevisionNotAtTipGetsBranch)
{
    // Automatic branch numbers are even and lie above those in use: 1.3 has no branch and gets
    // 1.3.2, while 1.2 already has branch 3 and gets 1.2.4. 1.4 is the head, so its lock extends
    // the trunk to 1.5.
    struct { const char *lock; const char *want; } cases[] = {
        {"1.3", "1.3.2.1"}, {"1.2", "1.2.4.1"},  // 1.2.3 is taken by hand below
        {"1.1", "1.1.2.1"},                      // the bottom of the trunk has no next
        {"1.4", "1.5"},
    };
    std::string f = trunk(4);
    ASSERT_EQ(0, checkin(f, "by number\n", "1.2.3"));
    texts["1.2.3.1"] = "by number\n";
    int n = 0;
    for (auto &c : cases) {
        RCSNode *rcs = RCS_parsercsfile(f.c_str());
        // The lock is set on the same node that is then checked in with a null rev, so the lock
        // alone decides the new number.
        ASSERT_EQ(0, RCS_lock(rcs, c.lock, 1));
        std::string text = "from lock " + std::to_string(n++) + "\n";
        std::string w = work(text);
        EXPECT_EQ(0, RCS_checkin(rcs, w.c_str(), "m", nullptr,
                                 CI_KEEP_WORKFILE | CI_QUIET | CI_USE_MTIME));
        EXPECT_TRUE(findnode(rcs->versions, c.want) != nullptr) << c.want;
        // The check-in must use up the lock. One left in the file would be read again in the next
        // pass, and two locks held by joe make a null rev ambiguous.
        EXPECT_EQ(nullptr, findnode(RCS_getlocks(rcs), c.lock)) << "lock kept on " << c.lock;
        freercsnode(&rcs);
        texts[c.want] = text;
    }
    expect_revisions(f, texts);
}

TEST_F(Checkin, LockFailures)
{
    std::string f = trunk(3);
    RCSNode *rcs = RCS_parsercsfile(f.c_str());
    // Two locks by the same user leave a check-in without a rev no way to choose, so it must fail
    // and ask for one.
    ASSERT_EQ(0, RCS_lock(rcs, "1.2", 1));
    ASSERT_EQ(0, RCS_lock(rcs, "1.3", 1));
    std::string w = work("x\n");
    EXPECT_EQ(1, RCS_checkin(rcs, w.c_str(), "m", nullptr, CI_KEEP_WORKFILE | CI_QUIET));
    EXPECT_NE(std::string::npos,
              captured_err.find("multiple revisions locked by joe; please specify one"));
    // Both locks existed only in this node. The edit below relies on that: it looks for the 14
    // characters "locks; strict;", which are in the file only while its lock list is empty.
    freercsnode(&rcs);

    // Another user's lock on the tip stops a check-in on the tip.
    spit(f, std::string(slurp(f)).replace(slurp(f).find("locks; strict;"), 14,
                                          "locks\n\tann:1.3; strict;"));
    captured_err.clear();
    EXPECT_EQ(1, checkin(f, "y\n", "1.4"));
    EXPECT_NE(std::string::npos, captured_err.find("revision 1.3 locked by ann"));
    expect_revisions(f, texts);
}

TEST_F(Checkin, DeadRevisionAndProgressLines)
{
    std::string f = trunk(2);
    std::string w = work("");
    // RCS_checkin is called directly because the checkin() helper always adds CI_KEEP_WORKFILE and
    // CI_QUIET. Without them the work file is removed and the progress lines are printed. trunk()
    // ran quietly, so captured_out holds this check-in's lines alone.
    RCSNode *rcs = RCS_parsercsfile(f.c_str());
    EXPECT_EQ(0, RCS_checkin(rcs, w.c_str(), "gone", nullptr, CI_DEAD | CI_USE_MTIME));
    freercsnode(&rcs);
    EXPECT_FALSE(exists(w));                // no CI_KEEP_WORKFILE
    EXPECT_EQ(f + "  <--  " + w + "\nnew revision: 1.3; previous revision: 1.2\ndone\n",
              captured_out);
    EXPECT_NE(std::string::npos, sh("rlog -r1.3 '" + f + "'").find("state: dead;"));
    texts["1.3"] = "";
    expect_revisions(f, texts);
}

// Where ci and trk number alike, they write the same bytes.
TEST_F(Checkin, ByteIdenticalToCi)
{
    std::string ours = path("ours,v"), theirs = path("theirs,v");
    std::string wf = path("theirs");
    spit(wf, "alpha\nbeta @ at\ngamma\n");
    // ci creates the first revision and both files start as copies of it. rcs -U turns strict
    // locking off, so the later check-ins need no lock.
    ASSERT_EQ("", sh("cd '" + dir + "' && ci -q -t-hello -d'2024/01/02 03:04:05' -wjoe -m'first' "
                     "-i theirs 2>&1 && rcs -q -U theirs,v && cp theirs,v ours,v"));
    struct { const char *rev, *date, *text, *msg; } steps[] = {
        {"1.2", "2024/01/02 04:04:05", "alpha\nBETA\ngamma\ndelta\n", "second @ change"},
        {"1.3", "2024/01/02 05:04:05", "alpha\ngamma\ndelta\n", "third\n\nwith blank"},
        {"1.2.1", "2024/01/02 06:04:05", "alpha\nbranch\n", "on a branch"},
        {"1.2.1", "2024/01/02 07:04:05", "alpha\nbranch two\n", "again"},
        {"1.2.1.2.1", "2024/01/02 08:04:05", "deeper\n", "branch off branch"},
        {"1.4", "2024/01/02 09:04:05", "", "empty"},
    };
    for (auto &s : steps) {
        spit(wf, s.text);
        int st = 0;
        sh("cd '" + dir + "' && ci -q -f -r" + s.rev + " -d'" + s.date + "' -wjoe -m'" + s.msg
               + "' theirs 2>&1; true",
           &st);
        // ci removes the work file when neither -l nor -u is given, so it is written again for
        // trk.
        spit(wf, s.text);
        struct tm tm{};
        strptime(s.date, "%Y/%m/%d %H:%M:%S", &tm);
        // trk takes the check-in date from the file's modification time. ci reads a date without a
        // zone as UTC, so timegm is needed here; mktime would shift the date by the local offset.
        time_t t = timegm(&tm);
        struct utimbuf ut = {t, t};
        utime(wf.c_str(), &ut);
        RCSNode *rcs = RCS_parsercsfile(ours.c_str());
        ASSERT_NE(nullptr, rcs);
        EXPECT_EQ(0, RCS_checkin(rcs, wf.c_str(), s.msg, s.rev,
                                 CI_KEEP_WORKFILE | CI_QUIET | CI_USE_MTIME));
        freercsnode(&rcs);
        EXPECT_EQ(slurp(theirs), slurp(ours)) << "after " << s.rev;
    }
}

TEST_F(Checkin, BinaryFileKeepsEveryByte)
{
    std::string f = empty_file("b,v");
    // The expand phrase goes in ahead of the blank lines before desc, which keeps it within the
    // file's header.
    spit(f, std::string(slurp(f)).insert(slurp(f).find("\n\n\ndesc"), "\nexpand\t@b@;"));
    // The explicit length of 9 carries the strings past their embedded NUL. t1 also ends without a
    // newline, and the @ signs must be doubled in the file and come back single.
    std::string t1("a\0b@@c\r\n\xff", 9), t2("a\0b@c\r\n\xfe\n", 9);
    ASSERT_EQ(0, checkin(f, t1, nullptr));
    ASSERT_EQ(0, checkin(f, t2, nullptr));
    expect_revisions(f, {{"1.1", t1}, {"1.2", t2}});
}

// ---- rewriting ----

TEST_F(Checkin, RewriteKeepsNewphrasesAndRawSymbols)
{
    std::string f = trunk(2);
    std::string raw = slurp(f);
    // The symbols are put out of alphabetical order on purpose: the rewrite must keep the order of
    // the file and not sort them.
    raw.replace(raw.find("symbols;"), 8, "symbols\n\tb:1.2\n\ta:1.1;");
    // Replacing zero characters is an insertion, so the owner phrase lands just before the comment
    // phrase.
    raw.replace(raw.find("comment"), 0, "owner\tjoe;\n");
    raw.replace(raw.find("next\t1.1;"), 9, "next\t1.1;\nmood\thappy @odd:value@;");
    spit(f, raw);
    RCSNode *rcs = RCS_parsercsfile(f.c_str());
    RCS_rewrite(rcs, nullptr, nullptr);
    freercsnode(&rcs);
    std::string out = slurp(f);
    EXPECT_NE(std::string::npos, out.find("symbols\n\tb:1.2\n\ta:1.1;\n")) << out;
    EXPECT_NE(std::string::npos, out.find("\nowner\tjoe;"));
    // The bare word and the quoted string of the mood phrase are written back as one quoted
    // string, so the first rewrite does change these bytes.
    EXPECT_NE(std::string::npos, out.find("\nmood\t@happy odd:value@;"));
    for (auto &[rev, text] : texts)
        EXPECT_EQ(text, trk_co(f, rev)) << rev;
    // A second rewrite is a fixed point.
    rcs = RCS_parsercsfile(f.c_str());
    // The mood value is in its joined form by now, so this rewrite must reproduce the file byte
    // for byte.
    RCS_rewrite(rcs, nullptr, nullptr);
    freercsnode(&rcs);
    EXPECT_EQ(out, slurp(f));
}

TEST_F(Checkin, RewriteFollowsSymlinkAndKeepsMode)
{
    std::string f = trunk(2);
    // A read-only file can still be replaced, because a rename needs write permission on the
    // directory and not on the file. The new file has to take over mode 0440.
    chmod(f.c_str(), 0440);
    std::string link = path("link,v");
    ASSERT_EQ(0, symlink(f.c_str(), link.c_str()));
    EXPECT_EQ(0, checkin(link, "third\n", nullptr));
    struct stat sb;
    // lstat looks at the link itself. Had the new file been renamed onto the link's path, a
    // regular file would stand here.
    ASSERT_EQ(0, lstat(link.c_str(), &sb));
    EXPECT_TRUE(S_ISLNK(sb.st_mode));
    ASSERT_EQ(0, stat(f.c_str(), &sb));
    EXPECT_EQ(0440u, sb.st_mode & 07777);
    texts["1.3"] = "third\n";
    expect_revisions(f, texts);
}

TEST_F(Checkin, LogGetsFinalNewlineAndOutdatedIsDropped)
{
    std::string f = trunk(3);
    RCSNode *rcs = parse(f);
    RCSVers *v = static_cast<RCSVers *>(findnode(rcs->versions, "1.2")->data);
    // Only the log of 1.2 is replaced: calloc leaves the other fields zero, and the last check
    // shows that the revision's stored text is still written out.
    v->text = static_cast<Deltatext *>(calloc(1, sizeof(Deltatext)));
    v->text->version = xstrdup("1.2");
    v->text->log = xstrdup("no newline");
    RCS_rewrite(rcs, nullptr, nullptr);
    freercsnode(&rcs);
    EXPECT_NE(std::string::npos, slurp(f).find("\n1.2\nlog\n@no newline\n@\n"));
    expect_revisions(f, texts);
}

TEST_F(Checkin, NoexecWritesNothing)
{
    std::string f = trunk(2);
    std::string before = slurp(f);
    // Under noexec the check-in still reports success, but the revision file must keep its bytes
    // and no lock file may remain.
    noexec = 1;
    EXPECT_EQ(0, checkin(f, "x\n", nullptr));
    noexec = 0;
    EXPECT_EQ(before, slurp(f));
    EXPECT_FALSE(exists(path(",f,")));
}

// ---- the lock file and crash safety ----

TEST_F(Checkin, LockFileNameAndExclusiveCreation)
{
    // The directory is kept, the ",v" suffix is cut off and the base name is wrapped in commas.
    // The caller frees the result.
    char *n = rcs_lockfilename("/r/dir/foo.c,v");
    EXPECT_STREQ("/r/dir/,foo.c,", n);
    free(n);
    n = rcs_lockfilename("foo,v");
    EXPECT_STREQ(",foo,", n);
    free(n);

    std::string f = trunk(2);
    // A lock file that already exists stands for another process at work on the same revision
    // file.
    spit(path(",f,"), "someone else's");
    // The block runs in a child process. The capture hooks are taken out there so that the message
    // reaches the real stderr, which is what gets matched. The _exit(0) makes a check-in that
    // returns fail the test.
    EXPECT_EXIT(
        {
            trk_output_hooks = nullptr;
            checkin(f, "x\n", nullptr);
            _exit(0);
        },
        ::testing::ExitedWithCode(1), "could not open lock file");
    EXPECT_EQ("someone else's", slurp(path(",f,")));  // never removed by us
}

// Runs body in a child; returns its wait status.
template <typename F> static int in_child(F body)
{
    // Text still in stdio buffers would be copied into the child and could be printed twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return st;
}

// The hook is a plain function pointer and cannot capture, so the stage comes from the
// environment, which the child inherits. SIGKILL cannot be caught, so no cleanup code runs after
// it.
static void kill_self(const char *stage)
{
    if (strcmp(stage, getenv("TRK_TEST_KILL_AT")) == 0)
        raise(SIGKILL);
}

TEST_F(Checkin, KilledBeforeOrAfterRenameLeavesOldOrNewFile)
{
    std::string f = trunk(3);
    std::string old = slurp(f);
    for (const char *stage : {"written", "renamed"}) {
        spit(f, old);
        // The "written" pass leaves its lock file behind, and the next check-in would refuse to
        // start while it exists.
        unlink(path(",f,").c_str());
        setenv("TRK_TEST_KILL_AT", stage, 1);
        int st = in_child([&] {
            rcs_rewrite_test_hook = kill_self;
            checkin(f, "fourth\n", nullptr);
        });
        rcs_rewrite_test_hook = nullptr;
        ASSERT_TRUE(WIFSIGNALED(st)) << stage;
        if (strcmp(stage, "written") == 0) {
            EXPECT_EQ(old, slurp(f));
            EXPECT_TRUE(exists(path(",f,")));   // nobody could remove it
        } else {
            // At "renamed" the lock file has itself become the revision file, so the new revision
            // is readable and the lock name is gone. The copy of the map keeps 1.4 out of texts.
            std::map<std::string, std::string> t = texts;
            t["1.4"] = "fourth\n";
            expect_revisions(f, t);
            EXPECT_FALSE(exists(path(",f,")));
        }
    }
    unsetenv("TRK_TEST_KILL_AT");
}

TEST_F(Checkin, SignalRemovesLockFile)
{
    std::string f = trunk(2);
    std::string old = slurp(f);
    int st = in_child([&] {
        trk_output_hooks = nullptr;
        // Unlike SIGKILL, SIGTERM can be handled: the child must remove its lock file and leave
        // through a normal exit with status 1, with the old file still in place.
        rcs_rewrite_test_hook = [](const char *stage) {
            if (strcmp(stage, "written") == 0)
                raise(SIGTERM);
        };
        checkin(f, "x\n", nullptr);
    });
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(1, WEXITSTATUS(st));
    EXPECT_EQ(old, slurp(f));
    EXPECT_FALSE(exists(path(",f,")));
}

// Failures the program detects remove the lock file, so the next write works.
TEST_F(Checkin, DetectedFailuresLeaveNoLockFile)
{
    std::string f = trunk(2);
    std::string old = slurp(f);
    std::string big(300000, 'x');
    // Each body runs in a child, so changes to nodes, hooks and limits vanish with it; only what
    // it did on disk reaches the parent.
    struct { const char *what; std::function<void()> body; } cases[] = {
        {"full disk",
         [&] {
             RCSNode *rcs = parse(f);
             RCSVers *v = static_cast<RCSVers *>(findnode(rcs->versions, "1.1")->data);
             v->text = static_cast<Deltatext *>(calloc(1, sizeof(Deltatext)));
             v->text->version = xstrdup("1.1");
             v->text->log = xstrdup(big.c_str());
             // By default, crossing the size limit kills the process. With the signal ignored the
             // write fails with an error instead, as it would on a full disk. The 300000-byte log
             // is far beyond the 8192 allowed.
             signal(SIGXFSZ, SIG_IGN);
             struct rlimit rl = {8192, 8192};
             setrlimit(RLIMIT_FSIZE, &rl);
             RCS_rewrite(rcs, nullptr, nullptr);
         }},
        {"failed rename",
         [&] {
             rcs_rewrite_test_hook = [](const char *stage) {
                 if (strcmp(stage, "written") != 0)
                     return;
                 std::string p = getenv("TRK_TEST_RCSFILE");
                 // The revision file is moved aside and a non-empty directory takes its name, so
                 // renaming the lock file onto it must fail.
                 rename(p.c_str(), (p + ".saved").c_str());
                 mkdir(p.c_str(), 0755);
                 spit(p + "/block", "x");
             };
             checkin(f, "x\n", nullptr);
         }},
        {"corrupt tree",
         [&] {
             RCSNode *rcs = parse(f);
             RCSVers *v = static_cast<RCSVers *>(findnode(rcs->versions, "1.2")->data);
             // 1.2 now names a successor, 1.0, that is not in the tree, which the writer has to
             // notice while it follows the chain.
             free(v->next);
             v->next = xstrdup("1.0");
             RCS_rewrite(rcs, nullptr, nullptr);
         }},
    };
    setenv("TRK_TEST_RCSFILE", f.c_str(), 1);
    for (auto &c : cases) {
        int st = in_child(c.body);
        // Status 1 is the program's own fatal exit. A body that returned normally would end with
        // 0, meaning the failure went unnoticed.
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << c.what;
        EXPECT_FALSE(exists(path(",f,"))) << c.what;
        // Only the rename case leaves a .saved file; the directory is cleared away and the
        // original moved back before the contents are compared.
        if (exists(f + ".saved")) {
            sh("rm -rf '" + f + "' && mv '" + f + ".saved' '" + f + "'");
        }
        EXPECT_EQ(old, slurp(f)) << c.what;
    }
    unsetenv("TRK_TEST_RCSFILE");
    EXPECT_EQ(0, checkin(f, "next write\n", nullptr));
    texts["1.3"] = "next write\n";
    expect_revisions(f, texts);
}

TEST_F(Checkin, SigkillDuringLargeRewrite)
{
    std::string f = empty_file("big,v");
    std::string text;
    // The text is made large so that the rewrite lasts long enough for some of the delays below to
    // hit it partway.
    for (int i = 0; i < 200000; ++i)
        text += "line " + std::to_string(i) + "\n";
    ASSERT_EQ(0, checkin(f, text, nullptr));
    std::string old = slurp(f);
    std::string text2 = text + "one more\n";
    for (int delay_us : {0, 2000, 8000, 30000}) {
        spit(f, old);
        unlink(path(",big,").c_str());
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            checkin(f, text2, nullptr);
            _exit(0);
        }
        usleep((useconds_t)delay_us);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        std::string now = slurp(f);
        // Either outcome is allowed, but nothing between: a file that differs from the old one
        // must hold both revisions in full.
        if (now == old)
            continue;
        expect_revisions(f, {{"1.1", text}, {"1.2", text2}});
    }
}

}  // namespace
