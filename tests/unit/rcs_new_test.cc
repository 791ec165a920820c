// The one-pass writer of new revision files: the exact layout, comment
// leaders, modes, the lock file on every failure, batches, and the RCS
// tools reading back what was written.
#include "rcsnew.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <stdexcept>
#include <vector>

#include "rcs_write_util.h"

using namespace rcsw;

namespace {

// Thrown by the exit hook so that a fatal error unwinds to the test, where EXPECT_THROW can catch
// it, instead of ending the process.
struct Fatal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The fields copy the writer's globals when the fixture is built, before SetUp changes them, and
// TearDown puts them back. The names that listing gives each have a space after them, so expected
// strings end in a space; the lock file of f,v would show there as ,f, with its commas.
struct NewFileTest : WriterTest {
    int saved_umask = trkumask, saved_modtime = use_file_modtime;
    char *(*saved_hook)(const char *, int) = add_rcs_file_wrap_hook;
    void (*saved_exit_hook)(void) = error_exit_hook;

    void SetUp() override
    {
        WriterTest::SetUp();
        trkumask = 002;
        use_file_modtime = 1;
        add_rcs_file_wrap_hook = nullptr;
        error_exit_hook = [] { throw Fatal("fatal"); };
    }
    void TearDown() override
    {
        trkumask = saved_umask;
        use_file_modtime = saved_modtime;
        add_rcs_file_wrap_hook = saved_hook;
        error_exit_hook = saved_exit_hook;
        WriterTest::TearDown();
    }
    // A work file named `name` with text and mode, dated 2024-01-02 03:04:05.
    std::string source(const std::string &name, const std::string &text, mode_t mode = 0644)
    {
        std::string p = path(name);
        spit(p, text);
        // chmod sets the mode exactly, whatever the process's umask, and the time is set last
        // because writing the text would renew it.
        chmod(p.c_str(), mode);
        struct utimbuf ut = {1704164645, 1704164645};
        utime(p.c_str(), &ut);
        return p;
    }
    // Nothing but the listed names in the directory: no lock file left.
    std::string listing() { return sh("cd '" + dir + "' && ls -A | tr '\\n' ' '"); }
};

const char *const import_layout =
    "head     1.1;\n"
    "branch   1.1.1;\n"
    "access   ;\n"
    "symbols  R2:1.1.1.1 R1:1.1.1.1 V:1.1.1;\n"
    "locks    ; strict;\n"
    "comment  @ * @;\n"
    "\n"
    "\n"
    "1.1\n"
    "date     2024.01.02.03.04.05;  author joe;  state Exp;\n"
    "branches 1.1.1.1;\n"
    "next     ;\n"
    "\n"
    "1.1.1.1\n"
    "date     2024.01.02.03.04.05;  author joe;  state Exp;\n"
    "branches ;\n"
    "next     ;\n"
    "\n"
    "\n"
    "desc\n"
    "@@\n"
    "\n"
    "\n"
    "\n"
    "1.1\n"
    "log\n"
    "@Initial revision\n"
    "@\n"
    "text\n"
    "@int a; /* mail me@@host */\n"
    "@\n"
    "\n"
    "\n"
    "1.1.1.1\n"
    "log\n"
    "@the vendor's @@ release\n"
    "@\n"
    "text\n"
    "@@\n";

TEST_F(NewFileTest, ImportLayoutIsExactAndReadsBack)
{
    std::string src = source("foo.c", "int a; /* mail me@host */\n");
    std::string rcs = path("foo.c,v");
    char r1[] = "R1", r2[] = "R2";
    char *tags[] = {r1, r2};
    ASSERT_EQ(0, add_rcs_file("the vendor's @ release\n", rcs.c_str(), src.c_str(), "1.1",
                              nullptr, "1.1.1", "V", 2, tags, nullptr, 0, nullptr))
        << captured_err;
    EXPECT_EQ(import_layout, slurp(rcs));
    EXPECT_EQ("foo.c foo.c,v ", listing());
    expect_revisions(rcs, {{"1.1", "int a; /* mail me@host */\n"},
                           {"1.1.1.1", "int a; /* mail me@host */\n"}});
    EXPECT_EQ("int a; /* mail me@host */\n", trk_co(rcs, "1.1.1.1"));
    int st;
    std::string log = sh("rlog '" + rcs + "'", &st);
    EXPECT_NE(std::string::npos, log.find("\tR2: 1.1.1.1\n\tR1: 1.1.1.1\n\tV: 1.1.1\n")) << log;
    EXPECT_NE(std::string::npos, log.find("branch: 1.1.1\n")) << log;
}

TEST_F(NewFileTest, TrunkOnlyFileAsInitWritesIt)
{
    std::string src = source("loginfo", "# a table\n");
    std::string rcs = path("loginfo,v");
    // Without the work file's time the date is the clock's at the call, so the expected text can't
    // spell it out; it must lie between two readings of the clock.
    use_file_modtime = 0;
    time_t before = time(nullptr);
    ASSERT_EQ(0, add_rcs_file("initial checkin", rcs.c_str(), src.c_str(), "1.1", nullptr,
                              nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr));
    std::string text = slurp(rcs);
    std::string head = "head     1.1;\naccess   ;\nsymbols  ;\nlocks    ; strict;\n"
                       "comment  @# @;\n\n\n1.1\ndate     ";
    ASSERT_EQ(head, text.substr(0, head.size()));
    std::string tail = ";  author joe;  state Exp;\nbranches;\nnext     ;\n\ndesc\n@@\n\n\n"
                       "\n1.1\nlog\n@initial checkin@\ntext\n@# a table\n@\n\n";
    // 19 is the length of a date such as 2024.01.02.03.04.05: four digits, then five times a dot
    // and two digits. The text is compared before the date and after it.
    ASSERT_EQ(tail, text.substr(head.size() + 19));
    RCSNode *node = parse(rcs);
    ASSERT_NE(nullptr, node);
    time_t t = RCS_getrevtime(node, "1.1", nullptr, 0);
    EXPECT_GE(t, before);
    EXPECT_LE(t, time(nullptr));
    freercsnode(&node);
    expect_revisions(rcs, {{"1.1", "# a table\n"}});
    EXPECT_EQ("initial checkin\n", sh("rlog -r1.1 '" + rcs + "' | sed -n '/^date:/{n;p;}'"));
}

TEST_F(NewFileTest, NoRevisionJustDescriptionAndKeywordMode)
{
    std::string src = source("pic.gif", std::string("GIF\0@x\n", 7));
    std::string rcs = path("pic.gif,v");
    const char desc[] = "a @ picture";
    // With no message and no revision number the file gets a head without a value and a
    // description, and nothing of the source's text. The description goes with its length, 11, the
    // array's size less the closing NUL.
    ASSERT_EQ(0, add_rcs_file(nullptr, rcs.c_str(), src.c_str(), nullptr, "b", nullptr,
                              nullptr, 0, nullptr, desc, sizeof desc - 1, nullptr));
    EXPECT_EQ("head     ;\naccess   ;\nsymbols  ;\nlocks    ; strict;\ncomment  @# @;\n"
              "expand   @b@;\n\n\ndesc\n@a @@ picture@\n\n\n",
              slurp(rcs));
    EXPECT_TRUE(rlog_ok(rcs));
    // The first check-in then works on it.
    RCSNode *node = parse(rcs);
    ASSERT_NE(nullptr, node);
    EXPECT_EQ(0, RCS_checkin(node, src.c_str(), "first", nullptr, CI_KEEP_WORKFILE | CI_QUIET));
    freercsnode(&node);
    EXPECT_EQ(std::string("GIF\0@x\n", 7), co(rcs, "1.1"));
}

TEST_F(NewFileTest, BinaryTextReadsBackExactly)
{
    std::string bytes;
    // 7919 is odd, so the products modulo 256 run through each byte value once in 256 steps, NUL
    // and @ included. The largest product, about 1.58 billion, fits an int of 32 bits.
    for (int i = 0; i < 200000; i++)
        bytes += (char)((i * 7919) % 256);
    // The three signs are stored as six, right before the sign that closes the string, where a
    // miscount would show.
    bytes += "@@@";
    std::string src = source("blob.bin", bytes);
    std::string rcs = path("blob.bin,v");
    ASSERT_EQ(0, add_rcs_file("m\n", rcs.c_str(), src.c_str(), "1.1", "b", "1.1.1", "V", 0,
                              nullptr, nullptr, 0, nullptr));
    expect_revisions(rcs, {{"1.1", bytes}, {"1.1.1.1", bytes}});
    EXPECT_EQ(bytes, trk_co(rcs, "1.1.1.1"));
}

TEST_F(NewFileTest, WrapperRuleGivesTheModeWhenNoneIsGiven)
{
    // Gives mode b for names longer than four bytes that end in .gif, and null, meaning no rule,
    // for the rest. The result is a heap copy, as the hook returns a writable char pointer.
    add_rcs_file_wrap_hook = [](const char *name, int) -> char * {
        size_t n = strlen(name);
        return n > 4 && strcmp(name + n - 4, ".gif") == 0 ? xstrdup("b") : nullptr;
    };
    std::string a = source("a.gif", "x\n"), b = source("b.txt", "y\n");
    ASSERT_EQ(0, add_rcs_file("m\n", path("a.gif,v").c_str(), a.c_str(), "1.1", nullptr,
                              nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr));
    ASSERT_EQ(0, add_rcs_file("m\n", path("b.txt,v").c_str(), b.c_str(), "1.1", nullptr,
                              nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr));
    // Source and target both end in .gif here, so the rule would say b; the mode given, kv, wins.
    ASSERT_EQ(0, add_rcs_file("m\n", path("c.gif,v").c_str(), a.c_str(), "1.1", "kv",
                              nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr));
    EXPECT_NE(std::string::npos, slurp(path("a.gif,v")).find("expand   @b@;\n"));
    EXPECT_EQ(std::string::npos, slurp(path("b.txt,v")).find("expand"));
    EXPECT_NE(std::string::npos, slurp(path("c.gif,v")).find("expand   @kv@;\n"));
}

// The extension is matched without regard to case, as MAIN.C and x.C++ show, and a dot in a
// directory name doesn't count, as a.b/Makefile shows. An unknown or empty extension falls back to
// the # leader.
TEST(CommentLeader, ByExtension)
{
    struct {
        const char *name, *leader;
    } cases[] = {
        {"foo.c", " * "},    {"MAIN.C", " * "},   {"x.cc", "// "},     {"x.C++", "// "},
        {"Makefile", "# "},  {"a.b/Makefile", "# "}, {"x.unknown", "# "}, {"t.ada", "-- "},
        {"t.asm", ";; "},    {"t.bas", "' "},     {"t.bat", ":: "},    {"t.cl", ";;; "},
        {"t.f", "c "},       {"t.tex", "% "},     {"t.el", "; "},      {"t.man", ".\\\" "},
        {"ls.1", ".\\\" "},  {"dir/x.h", " * "},  {"x.", "# "},        {".profile", "# "},
    };
    for (auto &c : cases)
        EXPECT_STREQ(c.leader, get_comment(c.name)) << c.name;
}

// The owner's read and execute bits are spread to group and others, write bits are left out and
// the umask is taken off. From 0744 with umask 027, the owner's r-x spreads to 0555, and less 027
// that gives 0550. A setuid bit, as in 04755, is dropped.
TEST_F(NewFileTest, ModeCopiesOwnerBitsLessUmaskNeverWritable)
{
    struct {
        mode_t src;
        int umask;
        mode_t want;
    } cases[] = {
        {0644, 002, 0444}, {0755, 002, 0555}, {0700, 002, 0555},
        {0600, 077, 0400}, {04755, 022, 0555}, {0744, 027, 0550},
    };
    int n = 0;
    for (auto &c : cases) {
        // A new name for each case, as the writer refuses a revision file that exists.
        std::string name = "m" + std::to_string(n++);
        std::string src = source(name, "t\n", c.src);
        trkumask = c.umask;
        std::string rcs = path(name + ",v");
        ASSERT_EQ(0, add_rcs_file("m\n", rcs.c_str(), src.c_str(), "1.1", nullptr, nullptr,
                                  nullptr, 0, nullptr, nullptr, 0, nullptr));
        struct stat sb;
        ASSERT_EQ(0, stat(rcs.c_str(), &sb));
        // The mask 07777 cuts off the file type but keeps the setuid bit, so one carried over
        // would fail the comparison.
        EXPECT_EQ(c.want, sb.st_mode & 07777) << std::oct << c.src << " umask " << c.umask;
    }
}

TEST_F(NewFileTest, RefusesWithoutLeavingALockFile)
{
    std::string src = source("f", "new\n");
    std::string rcs = path("f,v");
    // An existing revision file is never replaced.
    spit(rcs, "old");
    EXPECT_EQ(1, add_rcs_file("m\n", rcs.c_str(), src.c_str(), "1.1", nullptr, nullptr, nullptr,
                              0, nullptr, nullptr, 0, nullptr));
    EXPECT_EQ("old", slurp(rcs));
    EXPECT_NE(std::string::npos, captured_err.find("ERROR: cannot write file " + rcs)) << captured_err;
    EXPECT_EQ("f f,v ", listing());
    unlink(rcs.c_str());

    // Another writer's lock file stays, and so does the error copy.
    spit(path(",f,"), "theirs");
    // The last argument is a stream that gets a copy of the error. It has to be rewound before it
    // is read, and line starts empty so that strstr has a string to search even if fgets fails.
    FILE *log = tmpfile();
    EXPECT_EQ(1, add_rcs_file("m\n", rcs.c_str(), src.c_str(), "1.1", nullptr, nullptr, nullptr,
                              0, nullptr, nullptr, 0, log));
    EXPECT_EQ("theirs", slurp(path(",f,")));
    EXPECT_FALSE(exists(rcs));
    rewind(log);
    char line[512] = "";
    EXPECT_NE(nullptr, fgets(line, sizeof line, log));
    EXPECT_NE(nullptr, strstr(line, "ERROR: cannot write file")) << line;
    fclose(log);
    unlink(path(",f,").c_str());

    // A FIFO or a directory is not read (a FIFO would hang).
    ASSERT_EQ(0, mkfifo(path("fifo").c_str(), 0644));
    mkdir(path("sub").c_str(), 0755);
    EXPECT_EQ(1, add_rcs_file("m\n", path("fifo,v").c_str(), path("fifo").c_str(), "1.1",
                              nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr));
    EXPECT_EQ(1, add_rcs_file("m\n", path("sub,v").c_str(), path("sub").c_str(), "1.1",
                              nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr));
    EXPECT_NE(std::string::npos, captured_err.find("ERROR: cannot read file " + path("fifo")));
    EXPECT_EQ("f fifo sub ", listing());

    // A missing source is fatal, before anything is created.
    EXPECT_THROW(add_rcs_file("m\n", rcs.c_str(), path("gone").c_str(), "1.1", nullptr, nullptr,
                              nullptr, 0, nullptr, nullptr, 0, nullptr),
                 Fatal);
    EXPECT_EQ("f fifo sub ", listing());
}

TEST_F(NewFileTest, WriteErrorRemovesTheLockFile)
{
    std::string src = source("big", std::string(300000, 'x'));
    std::string rcs = path("big,v");
    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit small = old;
    // Only the soft limit is lowered, since an ordinary process can't raise the hard one again. At
    // 100000 bytes the write of a 300000-byte text fails partway.
    small.rlim_cur = 100000;
    // The default action of SIGXFSZ ends the process; ignored, it lets the write fail with an
    // error that the writer can report.
    void (*old_sig)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    int r = add_rcs_file("m\n", rcs.c_str(), src.c_str(), "1.1", nullptr, nullptr, nullptr, 0,
                         nullptr, nullptr, 0, nullptr);
    // Limit and handler are restored before the checks, so a failure message is not itself held to
    // the limit.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_sig);
    EXPECT_EQ(1, r);
    EXPECT_NE(std::string::npos, captured_err.find("ERROR: cannot write file " + rcs)) << captured_err;
    EXPECT_EQ("big ", listing());
}

// Outside the test because the callback is a lambda without captures and can't reach the test's
// locals. It records the word lock, then the directories passed in.
std::vector<std::string> entered;

// Inside a batch add_rcs_file leaves its finished file under the lock name ,a, and the flush puts
// it in place as a,v. The 301 files lie in two directories, yet the callback runs once for the
// flush and gets each directory once.
TEST_F(NewFileTest, BatchPutsFilesInPlaceAtTheFlushUnderTheDirectoriesLocks)
{
    std::string src = source("s", "s\n", 0755);
    mkdir(path("sub").c_str(), 0777);
    entered.clear();
    add_rcs_file_batch_begin([](int n, const char *const *dirs) {
        entered.push_back("lock");
        for (int i = 0; i < n; i++)
            entered.push_back(dirs[i]);
    });
    ASSERT_EQ(0, add_rcs_file("m\n", path("a,v").c_str(), src.c_str(), "1.1", nullptr, nullptr,
                              nullptr, 0, nullptr, nullptr, 0, nullptr));
    for (int i = 0; i < 300; i++)
        ASSERT_EQ(0, add_rcs_file("m\n", path("sub/n" + std::to_string(i) + ",v").c_str(),
                                  src.c_str(), "1.1", nullptr, nullptr, nullptr, 0, nullptr,
                                  nullptr, 0, nullptr));
    // Absent for readers until the flush; the lock files already final.
    EXPECT_EQ(",a, s sub ", listing());
    struct stat sb;
    ASSERT_EQ(0, stat(path(",a,").c_str(), &sb));
    EXPECT_EQ(0555u, sb.st_mode & 07777);
    EXPECT_EQ(0, add_rcs_file_flush());
    EXPECT_EQ("a,v s sub ", listing());
    EXPECT_EQ((std::vector<std::string>{"lock", dir, path("sub")}), entered);
    EXPECT_EQ("300\n", sh("cd '" + dir + "/sub' && ls | grep -c ',v$'"));
    EXPECT_EQ("", sh("cd '" + dir + "/sub' && ls | grep '^,'"));
    expect_revisions(path("sub/n299,v"), {{"1.1", "s\n"}});
    // Still in the batch: the next files wait for the next flush.
    ASSERT_EQ(0, add_rcs_file("m\n", path("b,v").c_str(), src.c_str(), "1.1", nullptr, nullptr,
                              nullptr, 0, nullptr, nullptr, 0, nullptr));
    EXPECT_EQ(",b, a,v s sub ", listing());
    // Ending the batch flushes what is pending, here b,v; the flush before it left the batch open.
    EXPECT_EQ(0, add_rcs_file_batch_end());
    EXPECT_EQ("a,v b,v s sub ", listing());
    // Outside the batch a file is in place at once.
    ASSERT_EQ(0, add_rcs_file("m\n", path("c,v").c_str(), src.c_str(), "1.1", nullptr, nullptr,
                              nullptr, 0, nullptr, nullptr, 0, nullptr));
    EXPECT_EQ("a,v b,v c,v s sub ", listing());
}

// A lock file in the way is refused at once, so locked,v does not join the batch. A target that
// appears after its file was accepted is found out at the end, which then returns 1. In both cases
// a,v and b,v still go in, and the refused taken,v leaves no lock file.
TEST_F(NewFileTest, BatchFailuresLeaveTheOthersToGoIn)
{
    std::string src = source("s", "s\n");
    spit(path(",locked,"), "another writer's");
    add_rcs_file_batch_begin(nullptr);
    ASSERT_EQ(0, add_rcs_file("m\n", path("a,v").c_str(), src.c_str(), "1.1", nullptr, nullptr,
                              nullptr, 0, nullptr, nullptr, 0, nullptr));
    EXPECT_EQ(1, add_rcs_file("m\n", path("locked,v").c_str(), src.c_str(), "1.1", nullptr,
                              nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr));
    ASSERT_EQ(0, add_rcs_file("m\n", path("taken,v").c_str(), src.c_str(), "1.1", nullptr,
                              nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr));
    ASSERT_EQ(0, add_rcs_file("m\n", path("b,v").c_str(), src.c_str(), "1.1", nullptr, nullptr,
                              nullptr, 0, nullptr, nullptr, 0, nullptr));
    // Someone outside the lock protocol made it meanwhile: it stays theirs.
    spit(path("taken,v"), "old");
    EXPECT_EQ(1, add_rcs_file_batch_end());
    EXPECT_EQ(",locked, a,v b,v s taken,v ", listing());
    EXPECT_EQ("old", slurp(path("taken,v")));
    EXPECT_NE(std::string::npos, captured_err.find("ERROR: cannot write file " + path("taken,v")
                                                   + ": File exists"))
        << captured_err;
}

// A batch that dies (a signal, or a fatal error that ends the program)
// leaves none of its lock files behind.
TEST_F(NewFileTest, PendingLockFilesGoWhenTheProcessDies)
{
    std::string src = source("s", "s\n");
    // Run 0 sends SIGTERM, run 1 makes a fatal error; each in a child, so that the test itself
    // lives on to look at the directory.
    for (int how = 0; how < 2; how++) {
        // Flushed before the fork, or output still buffered would be copied into the child and
        // could be written twice.
        fflush(nullptr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // With the fixture's hook in place error would throw instead of exiting.
            error_exit_hook = nullptr;
            add_rcs_file_batch_begin(nullptr);
            for (int i = 0; i < 5; i++)
                add_rcs_file("m\n", path("d" + std::to_string(i) + ",v").c_str(), src.c_str(),
                             "1.1", nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr);
            if (how == 0) {
                kill(getpid(), SIGTERM);    // the handler chain runs; the default would not
                // _exit skips the clean-up at exit, so if the files are gone it was the signal's
                // doing. Status 3 tells that ,d0, is still there.
                _exit(access(path(",d0,").c_str(), F_OK) == 0 ? 3 : 0);
            }
            error(1, 0, "giving up");       // exit: the clean-up at exit runs
        }
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        // A child killed outright by the signal would fail here, as it has no exit status.
        ASSERT_TRUE(WIFEXITED(status)) << how;
        EXPECT_EQ(how == 0 ? 0 : 1, WEXITSTATUS(status)) << how;
        EXPECT_EQ("s ", listing()) << how;
    }
}

TEST_F(NewFileTest, NoexecWritesNothing)
{
    std::string src = source("f", "x\n");
    noexec = 1;
    // Success is returned although nothing is written, neither f,v nor a lock file.
    EXPECT_EQ(0, add_rcs_file("m\n", path("f,v").c_str(), src.c_str(), "1.1", nullptr, nullptr,
                              nullptr, 0, nullptr, nullptr, 0, nullptr));
    EXPECT_EQ("f ", listing());
}

// The link's target is the relative name t, and that is what the symlink phrase of 1.1 must hold.
// The text is empty, so the contents of t don't get in.
TEST_F(NewFileTest, PreservedSymlinkIsDescribedNotRead)
{
    std::string target = source("t", "target\n");
    ASSERT_EQ(0, symlink("t", path("ln").c_str()));
    preserve_perms = 1;
    std::string rcs = path("ln,v");
    ASSERT_EQ(0, add_rcs_file("m\n", rcs.c_str(), path("ln").c_str(), "1.1", nullptr, "1.1.1",
                              "V", 0, nullptr, nullptr, 0, nullptr));
    std::string text = slurp(rcs);
    EXPECT_NE(std::string::npos, text.find("next     ;\nsymlink\t@t@;\n\n1.1.1.1\n")) << text;
    EXPECT_NE(std::string::npos, text.find("@Initial revision\n@\ntext\n@@\n")) << text;
    RCSNode *node = parse(rcs);
    ASSERT_NE(nullptr, node);
    freercsnode(&node);
}

}  // namespace
