// The history report: selection, sorting, suppression and the table layout,
// as tables of history files, queries and expected reports.
#include "history_report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "trk.h"

#include "testutil.h"

namespace {

// Writes small history files into a temporary directory, runs the report over them and compares
// the printed text with literal tables. A test builds log lines with rec, fills in a
// history_query, and run writes the file, calls history_report and returns what the output hook
// gathered. Report text collects in out_text and error text in captured; both are globals that
// SetUp empties, while run empties just out_text. A fatal error reaches a test as a thrown Fatal
// that holds the error text. The time zone table at the end needs neither files nor hooks.
struct Fatal {
    std::string text;
};

// Grows with each output call until SetUp or run empties it, so a report written in many pieces is
// compared as one string.
std::string out_text;
void capture_out(const char *s, size_t len)
{
    // A length of 0 means a string that ends at its NUL, so strlen supplies the count.
    out_text.append(s, len ? len : strlen(s));
}
// The order of the initialisers matters: report text goes to the first hook and error text to the
// second, which keeps the two apart for the checks.
const struct output_hooks report_hooks = {capture_out, capture, ignore_text, ignore_tagged,
                                          no_flush, no_flush};

// Times of the fixtures: 2020-03-04 05:06:16 UTC and one-minute steps on.
const char *const T0 = "5e5f3748";
// Seconds since 1970 in hexadecimal, the form the log stores: 48 + 3c = 84 in the last two digits,
// one minute after T0.
const char *const T1 = "5e5f3784";
const char *const T2 = "5e5f37c0";
const char *const T3 = "5e5f37fc";

// Builds one log line: the type letter and the time run together, then five fields, each after a
// bar. Empty arguments leave empty fields, so rec('F', T2, "amy", "/w", "", "", "lib") gives
// F5e5f37c0|amy|/w|||lib and a newline.
std::string rec(char type, const char *t, const char *user, const char *dir, const char *repos,
                const char *rev, const char *file)
{
    // Starting from a std::string makes each + a concatenation; a bare char plus a pointer would
    // be pointer arithmetic.
    return std::string(1, type) + t + "|" + user + "|" + dir + "|" + repos + "|" + rev + "|" +
           file + "\n";
}

// Gives each test its own root directory and hooks, and puts the globals back afterwards so that
// no test sees the settings of another.
class ReportTest : public ::testing::Test {
protected:
    // mkdtemp overwrites the X characters in place, so this has to be a writable array.
    // TRKroot_directory points into it during the test.
    char dir[32] = "/tmp/trk-hrep-XXXXXX";
    // Member initialisers run before SetUp, so this still reads the value from before the test.
    char *save_root = TRKroot_directory;
    std::string hist;

    void SetUp() override
    {
        ASSERT_NE(mkdtemp(dir), nullptr);
        hist = std::string(dir) + "/history";
        TRKroot_directory = dir;
        out_text.clear();
        captured.clear();
        trk_output_hooks = &report_hooks;
        // Throwing takes control out of the code under test and back to the test's catch. The text
        // is copied at that moment, so later changes to captured do not affect it.
        error_exit_hook = [] { throw Fatal{captured}; };
    }
    void TearDown() override
    {
        trk_output_hooks = nullptr;
        error_exit_hook = nullptr;
        TRKroot_directory = save_root;
        EXPECT_EQ(system((std::string("rm -rf ") + dir).c_str()), 0);
    }
    // Replaces the history file with text and returns the report for q. It can be called
    // repeatedly in one test, since the file is truncated and out_text emptied each time.
    std::string run(const std::string &text, const history_query &q)
    {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before history_report opens it. Binary mode keeps control characters and
        // carriage returns as given.
        std::ofstream(hist, std::ios::binary) << text;
        out_text.clear();
        history_report(hist.c_str(), &q);
        return out_text;
    }
};

// Sets just the report letter and the record types; the other options keep the defaults of
// history_query until a test changes them.
history_query report(char type, const char *types)
{
    history_query q;
    q.report = type;
    q.types = types;
    return q;
}

// A small log: bob checks out proj, commits in it and in proj/sub; amy
// commits, tags and updates; bob releases.
std::string small_log()
{
    return rec('O', T0, "bob", "~/work", "proj", "", "proj")
           + rec('M', T1, "bob", "~/work/*0", "proj/sub", "1.2", "f.c")
           + rec('M', T1, "amy", "/tmp/w/*0", "proj", "1.3", "g.c")
           + rec('A', T2, "bob", "~/work/*0", "proj", "1.1", "new.c")
           + rec('T', T2, "amy", "/tmp", "A", "REL1", "proj")
           + rec('M', T3, "bob", "~/work/*0", "proj", "1.4", "g.c")
           + rec('U', T3, "bob", "~/x", "proj", "1.4", "g.c")
           + rec('F', T3, "bob", "~/work", "", "", "proj");
}

// Each row runs against the same eight records, so a difference between two tables comes from the
// query alone.
TEST_F(ReportTest, ReportsAndLayout)
{
    using setup = std::function<void(history_query &)>;
    // The date bounds are inclusive: 0x5e5f3784 is T1 and both T1 records stay, while 0x5e5f37c0
    // is T2 and drops them. An empty table differs from "No records selected.": for -o the O and F
    // records match but nothing is left to print, while for carl nothing matches at all.
    struct {
        const char *name;
        history_query q;
        // Sets what report() does not; nullptr leaves the query as built.
        setup more;
        // Compared in full, so column widths count too: a column is as wide as its longest entry
        // in that table, and dropping proj/sub narrows the repository column.
        const char *expect;
    } cases[] = {
        {"-c: by repository, file, time; tails restored; no module shown as ==",
         report('c', "MAR"), nullptr,
         "M 03/04 05:07 +0000 amy 1.3 g.c   proj     == /tmp/w/proj\n"
         "M 03/04 05:09 +0000 bob 1.4 g.c   proj     == ~/work/proj\n"
         "A 03/04 05:08 +0000 bob 1.1 new.c proj     == ~/work/proj\n"
         "M 03/04 05:07 +0000 bob 1.2 f.c   proj/sub == ~/work/proj/sub\n"},
        {"-c -l: the last commit of each file", report('c', "MAR"),
         [](history_query &q) { q.last = true; },
         "M 03/04 05:09 +0000 bob 1.4 g.c   proj     == ~/work/proj\n"
         "A 03/04 05:08 +0000 bob 1.1 new.c proj     == ~/work/proj\n"
         "M 03/04 05:07 +0000 bob 1.2 f.c   proj/sub == ~/work/proj/sub\n"},
        {"-c -u: user first", report('c', "MAR"),
         [](history_query &q) { q.users = {"bob", "amy"}; q.users_given = true; },
         "M 03/04 05:07 +0000 amy 1.3 g.c   proj     == /tmp/w/proj\n"
         "M 03/04 05:09 +0000 bob 1.4 g.c   proj     == ~/work/proj\n"
         "A 03/04 05:08 +0000 bob 1.1 new.c proj     == ~/work/proj\n"
         "M 03/04 05:07 +0000 bob 1.2 f.c   proj/sub == ~/work/proj/sub\n"},
        {"-c with a since-option: time order", report('c', "MAR"),
         [](history_query &q) { q.since = HISTORY_SINCE_DATE; q.since_date = 0x5e5f3784; },
         "M 03/04 05:07 +0000 bob 1.2 f.c   proj/sub == ~/work/proj/sub\n"
         "M 03/04 05:07 +0000 amy 1.3 g.c   proj     == /tmp/w/proj\n"
         "A 03/04 05:08 +0000 bob 1.1 new.c proj     == ~/work/proj\n"
         "M 03/04 05:09 +0000 bob 1.4 g.c   proj     == ~/work/proj\n"},
        {"-D: older records are dropped", report('c', "MAR"),
         [](history_query &q) { q.since = HISTORY_SINCE_DATE; q.since_date = 0x5e5f37c0; },
         "A 03/04 05:08 +0000 bob 1.1 new.c proj == ~/work/proj\n"
         "M 03/04 05:09 +0000 bob 1.4 g.c   proj == ~/work/proj\n"},
        {"-o: a released checkout is not listed", report('o', "OF"), nullptr, ""},
        {"-T -w: module, tag and kind, then the working directory", report('T', "T"),
         [](history_query &q) { q.working = true; },
         "T 03/04 05:08 +0000 amy proj [REL1:A] {/tmp}\n"},
        {"-x with several types, in time order", report('x', "OUF"), nullptr,
         "O 03/04 05:06 +0000 bob *    =proj= ~/work\n"
         "U 03/04 05:09 +0000 bob 1.4 g.c  proj == ~/x\n"
         "F 03/04 05:09 +0000 bob      =proj= ~/work\n"},
        {"-e -u amy: only her records", report('e', HISTORY_REPORT_TYPES),
         [](history_query &q) { q.users = {"amy"}; q.users_given = true; },
         "M 03/04 05:07 +0000 amy 1.3 g.c  proj == /tmp/w/proj\n"
         "T 03/04 05:08 +0000 amy proj [REL1:A]\n"},
        {"-f without a slash: in the file name", report('c', "MAR"),
         [](history_query &q) { q.files = {"g."}; },
         "M 03/04 05:07 +0000 amy 1.3 g.c proj == /tmp/w/proj\n"
         "M 03/04 05:09 +0000 bob 1.4 g.c proj == ~/work/proj\n"},
        {"-f with a slash: in repository/file", report('c', "MAR"),
         [](history_query &q) { q.files = {"sub/f"}; },
         "M 03/04 05:07 +0000 bob 1.2 f.c proj/sub == ~/work/proj/sub\n"},
        {"-p: by repository prefix; the entry's module is shown", report('c', "MAR"),
         [](history_query &q) { q.repos = {{"proj/s", "sub"}}; },
         "M 03/04 05:07 +0000 bob 1.2 f.c proj/* =sub= ~/work/proj/*\n"},
        {"-n: only records of the module", report('e', HISTORY_REPORT_TYPES),
         [](history_query &q) { q.modules = {"proj"}; },
         "O 03/04 05:06 +0000 bob * =proj= ~/work\n"
         "T 03/04 05:08 +0000 amy proj [REL1:A]\n"
         "F 03/04 05:09 +0000 bob   =proj= ~/work\n"},
        {"-m -l: by module, repository, file; the last record of each",
         report('m', HISTORY_REPORT_TYPES),
         [](history_query &q) {
             // Eight records shrink to six, because the two M records of g.c give way to the U
             // that follows them in the log. The rows then go by repository field: empty for F, A
             // for T, proj, proj/sub. Within proj the files g.c, new.c and proj follow in order.
             q.modules = {"proj"};
             q.repos = {{"proj", "proj"}};
             q.last = true;
         },
         "F 03/04 05:09 +0000 bob          =proj= ~/work\n"
         "T 03/04 05:08 +0000 amy proj [REL1:A]\n"
         "U 03/04 05:09 +0000 bob 1.4 g.c   *        =proj= ~/x\n"
         "A 03/04 05:08 +0000 bob 1.1 new.c *        =proj= ~/work/*\n"
         "O 03/04 05:06 +0000 bob *        =proj= ~/work\n"
         "M 03/04 05:07 +0000 bob 1.2 f.c   proj/sub =proj= ~/work/proj/sub\n"},
        {"-t: from the last tag record on; the marker always prints",
         report('c', "MAR"),
         [](history_query &q) { q.since = HISTORY_SINCE_TAG; q.since_text = "EL1"; },
         "T 03/04 05:08 +0000 amy proj [REL1:A]\n"
         "M 03/04 05:09 +0000 bob 1.4 g.c  proj == ~/work/proj\n"},
        {"-t without a tag record", report('c', "MAR"),
         [](history_query &q) { q.since = HISTORY_SINCE_TAG; q.since_text = "REL9"; },
         "No tag found: REL9\n"},
        {"-b: back to the last record naming the text", report('e', HISTORY_REPORT_TYPES),
         [](history_query &q) { q.since = HISTORY_SINCE_BACKTO; q.since_text = "new"; },
         "A 03/04 05:08 +0000 bob 1.1 new.c proj == ~/work/proj\n"
         "T 03/04 05:08 +0000 amy proj [REL1:A]\n"
         "M 03/04 05:09 +0000 bob 1.4 g.c   proj == ~/work/proj\n"
         "U 03/04 05:09 +0000 bob 1.4 g.c   proj == ~/x\n"
         "F 03/04 05:09 +0000 bob      =proj= ~/work\n"},
        {"-b without a match", report('e', HISTORY_REPORT_TYPES),
         [](history_query &q) { q.since = HISTORY_SINCE_BACKTO; q.since_text = "zzz"; },
         "No module, file or repository with: zzz\n"},
        {"-u of nobody in the log", report('c', "MAR"),
         [](history_query &q) { q.users = {"carl"}; q.users_given = true; },
         "No records selected.\n"},
        {"-z: another zone, named on each line", report('T', "T"),
         [](history_query &q) { q.zone_offset = -7 * 3600; q.zone_name = "-0700"; },
         "T 03/03 22:08 -0700 amy proj [REL1:A]\n"},
    };
    // Taken by reference because the setup step changes the query inside the table row.
    for (auto &c : cases) {
        // A std::function made from nullptr is empty, and calling it would throw
        // std::bad_function_call.
        if (c.more)
            c.more(c.q);
        EXPECT_EQ(run(small_log(), c.q), c.expect) << c.name;
    }
    // One check covers all rows, since run never empties captured. It also shows that messages
    // such as "No tag found" belong to the report output and not to the error output.
    EXPECT_EQ(captured, "");
}

TEST_F(ReportTest, CheckoutsStillOutstanding)
{
    // Per user and module the last record counts: an O prints only when no
    // F (or later O) follows it; with -w, per working directory too.
    std::string log = rec('O', T0, "bob", "~/a", "proj", "REL1", "proj")
                      + rec('O', T1, "bob", "~/b", "proj", "", "proj")
                      + rec('O', T1, "amy", "/w", "lib", "2020.01.01.00.00.00", "lib")
                      + rec('F', T2, "amy", "/w", "", "", "lib");
    // Without the working directory in the key, bob's second O at T1 replaces his first at T0, and
    // amy's F cancels her O, which leaves ~/b alone.
    history_query q = report('o', "OF");
    EXPECT_EQ(run(log, q), "O 03/04 05:07 +0000 bob * =proj= ~/b\n");
    // Now ~/a and ~/b count separately and both print. Just the first has a revision, shown as
    // [REL1]; amy's checkout stays cancelled because its F names the same directory.
    q.working = true;
    EXPECT_EQ(run(log, q), "O 03/04 05:06 +0000 bob [REL1] * =proj= ~/a\n"
                           "O 03/04 05:07 +0000 bob * =proj= ~/b\n");
}

TEST_F(ReportTest, ReadingOddFiles)
{
    history_query q = report('x', "UM");
    // An empty file is valid input and gives the message, unlike a missing one, which is fatal
    // below.
    EXPECT_EQ(run("", q), "No records selected.\n") << "the state a new repository starts in";

    // A record longer than any read block is read whole; unprintable bytes
    // are blanks; white space before the type is skipped; missing fields
    // stay empty; P records and unknown types are never selected.
    std::string longname(300000, 'n');
    // The third record stops after the directory, so its repository, revision and file are empty.
    // The extra newline after the P record leaves an empty line, which must not end the reading.
    std::string log = rec('U', T0, "bob", "/w", "proj", "1.1", longname.c_str())
                      + "  \tM" + T1 + "|bo\tb|/w|proj|1.2|f\x01g\r\n"
                      + "U" + T2 + "|bob|/w\n"
                      + rec('P', T2, "bob", "/w", "proj", "1.2", "p") + "\n"
                      + rec('Z', T2, "bob", "/w", "proj", "1.2", "z")
                      + "M" + T3 + "|bob|/w|proj|1.3|last-without-newline";
    std::string out = run(log, q);
    // The long name sets the width of the file column to 300000, and "f g" takes three of those
    // places.
    std::string pad(longname.size() - 3, ' ');
    // The literal "f g " already holds one blank, hence pad.substr(1). In the third row six blanks
    // follow bob: one to fill the user column up to "bo b", a separator, three for the empty
    // revision and another separator. The last file name has 20 characters, so the column size
    // less 20 remains.
    std::string expect = "U 03/04 05:06 +0000 bob  1.1 " + longname + " proj == /w\n"
                         "M 03/04 05:07 +0000 bo b 1.2 f g " + pad.substr(1) + " proj == /w\n"
                         "U 03/04 05:08 +0000 bob      " + std::string(longname.size(), ' ')
                         + "      == /w\n"
                         "M 03/04 05:09 +0000 bob  1.3 last-without-newline"
                         + std::string(longname.size() - 20, ' ') + " proj == /w\n";
    EXPECT_EQ(out, expect);

    // If history_report returned, FAIL would record the failure and leave the test; the expected
    // path is the throw from the error hook.
    try {
        history_report((std::string(dir) + "/none").c_str(), &q);
        FAIL() << "a missing file is fatal";
    } catch (const Fatal &f) {
        // The message names the path as passed in, followed by the system's error text.
        EXPECT_EQ(f.text, "trk: cannot open history file: " + std::string(dir)
                              + "/none: No such file or directory\n");
    }
}

TEST_F(ReportTest, SinceRevisionOfEachFile)
{
    // f.c has 1.1 at T1 and 1.2 at T3; g.c has no revision file.
    std::string repo = std::string(dir) + "/proj";
    // The log names the repository as proj, relative to the root, so the revision file has to lie
    // in this directory under the root.
    ASSERT_EQ(mkdir(repo.c_str(), 0777), 0);
    // Revision 1.2 is dated 05:09:16, which is T3, and 1.1 is dated 05:07:16, which is T1. The
    // symbol REL stands for 1.1.
    std::ofstream(repo + "/f.c,v")
        << "head\t1.2;\naccess;\nsymbols\n\tREL:1.1;\nlocks; strict;\ncomment\t@# @;\n\n\n"
           "1.2\ndate\t2020.03.04.05.09.16;\tauthor bob;\tstate Exp;\nbranches;\nnext\t1.1;\n\n"
           "1.1\ndate\t2020.03.04.05.07.16;\tauthor bob;\tstate Exp;\nbranches;\nnext\t;\n\n\n"
           "desc\n@@\n\n\n1.2\nlog\n@two@\ntext\n@b\n@\n\n\n1.1\nlog\n@one@\ntext\n@d1 1\na1 1\na\n@\n";
    // The g.c record is as old as the oldest f.c one, so it can survive only because no revision
    // date exists to compare it with.
    std::string log = rec('U', T0, "bob", "/w", "proj", "1.1", "f.c")
                      + rec('U', T1, "bob", "/w", "proj", "1.1", "f.c")
                      + rec('U', T0, "bob", "/w", "proj", "1.0", "g.c")
                      + rec('U', T3, "bob", "/w", "proj", "1.2", "f.c");
    history_query q = report('x', "U");
    q.since = HISTORY_SINCE_REV;
    q.since_text = "1.2";
    // 1.2 of f.c dates from T3, so the records at T0 and T1 go and the one at exactly T3 stays.
    EXPECT_EQ(run(log, q), "U 03/04 05:06 +0000 bob 1.0 g.c proj == /w\n"
                           "U 03/04 05:09 +0000 bob 1.2 f.c proj == /w\n");
    q.since_text = "REL";
    // REL moves the bound for f.c to T1. The T0 record is dropped although it names revision 1.1
    // as well, so the date decides and not the recorded revision.
    EXPECT_EQ(run(log, q), "U 03/04 05:06 +0000 bob 1.0 g.c proj == /w\n"
                           "U 03/04 05:07 +0000 bob 1.1 f.c proj == /w\n"
                           "U 03/04 05:09 +0000 bob 1.2 f.c proj == /w\n");
}

// Numeric zones are hours and minutes turned into seconds east of UTC: +0130 is 3600 + 1800 =
// 5400. Names match in lower case too, as cet shows.
TEST(HistoryZone, Offsets)
{
    struct {
        const char *zone;
        bool known;
        long offset;
    } cases[] = {
        {"+0000", true, 0},     {"+0130", true, 5400}, {"-0700", true, -25200},
        {"UTC", true, 0},       {"EST", true, -18000}, {"cet", true, 3600},
        {"Mars", false, 0},     {"tomorrow", false, 0},
    };
    for (auto &c : cases) {
        // No row expects this value, so a known zone that leaves the offset unset fails.
        long offset = 12345;
        EXPECT_EQ(history_zone_offset(c.zone, &offset), c.known) << c.zone;
        // For an unknown name just the return value is checked; callers should not rely on the
        // offset then.
        if (c.known) {
            EXPECT_EQ(offset, c.offset) << c.zone;
        }
    }
}

}  // namespace
