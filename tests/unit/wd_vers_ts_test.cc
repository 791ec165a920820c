// Version_TS and Classify_File: every state with its message, the entry
// refresh of an unchanged file, BASE, sticky_ck, and file_has_markers.
#include "vers_ts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include "trk.h"

#include "testutil.h"

namespace {

// The stream is closed when the statement ends, so the complete text is on disk before a time
// stamp is taken or the file is parsed. Empty text still creates the file, or empties an old one.
void write_file(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Revisions 1.1 ("v1") and 1.2 ("v2"); the head's state is `state`.
std::string rcs_text(const char *state)
{
    return std::string("head\t1.2;\naccess;\nsymbols;\nlocks; strict;\ncomment\t@# @;\n\n\n"
                       "1.2\ndate\t2001.02.01.00.00.00;\tauthor bob;\tstate ") +
           state +
           ";\nbranches;\nnext\t1.1;\n\n1.1\ndate\t2001.01.01.00.00.00;\tauthor bob;\t"
           "state Exp;\nbranches;\nnext\t;\n\n\ndesc\n@@\n\n\n1.2\nlog\n@two\n@\ntext\n@v2\n@\n\n\n"
           "1.1\nlog\n@one\n@\ntext\n@d1 1\na1 1\nv1\n@\n";
}

// Where x,v lies and what state its head has. DEAD is a file in repo/ whose head is dead; ATTIC is
// a file in repo/Attic whose head is still Exp.
enum Repo { NONE, LIVE, DEAD, ATTIC };

// The rows are filled in by position, so a new or moved field means changing every row. run()
// reads only the fields that describe the set-up; name, want and message are for the caller's
// checks.
struct Case {
    const char *name;
    // "0" stands for a file added but not committed, and a leading minus for a removed one: "-1.2"
    // is revision 1.2 marked for removal.
    const char *entry_rev;              // null: no entry
    // Has an effect only when there are both an entry and a working file; without the file the
    // entry is written as stale in either case.
    bool entry_ts_matches;              // else a stale time stamp
    const char *file;                   // working file text, or null
    Repo repo;
    const char *tag;
    const char *options;
    // Null means "status". It matters because a lost file brings a warning under "update" and none
    // under "status".
    const char *command;
    Ctype want;
    // Compared as it stands, without the "trk command: " prefix and the newline; the rows write
    // the file name out as x.
    const char *message;                // "" for none; %s is the file name
};

class Classify : public ::testing::Test {
protected:
    std::string dir, save_cwd;
    const char *save_command = nullptr;
    int save_rq = 0;

    void SetUp() override
    {
        char tmpl[] = "/tmp/trk-vers-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        char *cwd = getcwd(nullptr, 0);
        // Copied into a string so that the buffer allocated by getcwd can be freed at once.
        save_cwd = cwd;
        free(cwd);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        mkdir("repo", 0777);
        mkdir("repo/Attic", 0777);
        mkdir("TRK", 0777);
        // Saved because run() sets the command name and one test sets really_quiet; both are
        // globals that would reach later tests.
        save_command = command_name;
        save_rq = really_quiet;
        trk_output_hooks = &capture_hooks;
        captured.clear();
    }
    void TearDown() override
    {
        trk_output_hooks = nullptr;
        command_name = save_command;
        really_quiet = save_rq;
        // Must come before the removal, which would otherwise delete the directory the process is
        // standing in.
        ASSERT_EQ(chdir(save_cwd.c_str()), 0);
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // Builds the case's files and classifies "x"; returns the entries list.
    Ctype run(const Case &c, Vers_TS **versp, List **entriesp)
    {
        // Cases share one directory, so the files of the previous case go first. A failed unlink
        // just means there was nothing to remove.
        unlink("x");
        unlink("repo/x,v");
        unlink("repo/Attic/x,v");
        // With NONE no RCS file is written. Only DEAD changes the head's state; for ATTIC the
        // location alone makes the difference.
        if (c.repo != NONE)
            write_file(c.repo == ATTIC ? "repo/Attic/x,v" : "repo/x,v",
                       rcs_text(c.repo == DEAD ? "dead" : "Exp"));
        if (c.file)
            write_file("x", c.file);
        std::string entries;
        if (c.entry_rev) {
            // The stamp can only be taken once x has been written. "stale" equals no real time
            // stamp, which forces a comparison by content: revision 1.2 without a match gives
            // "/x/1.2/stale//".
            char *ts = c.file && c.entry_ts_matches ? time_stamp("x") : nullptr;
            entries = std::string("/x/") + c.entry_rev + "/" + (ts ? ts : "stale") + "//\n";
            free(ts);
        }
        // Written even when there is no entry, so that an empty file replaces what the last case
        // left.
        write_file("TRK/Entries", entries);
        command_name = c.command ? c.command : "status";
        captured.clear();
        // Reads TRK/Entries from the current directory, so it has to follow the write above. The
        // list stays open for the caller, who must pass it to Entries_Close.
        List *list = Entries_Open(0, nullptr);
        struct file_info finfo = {"x", "", "x", "repo", list, nullptr};
        // versp may be null when the caller does not want the version data, as in the table test.
        Ctype t = Classify_File(&finfo, c.tag, nullptr, c.options, 1, 0, versp, 0);
        *entriesp = list;
        return t;
    }
};

TEST_F(Classify, EveryState)
{
    // Neighbouring rows mostly differ in one input. Rows 20 and 21 both have entry 1.2 with a
    // stale stamp: the text "other" makes the file modified, while "v2" equals the revision and
    // leaves it up to date. In row 25 the entry is 1.1 and the head 1.2, so an unmodified file
    // needs a patch; in row 24 the changed text makes that a merge.
    const Case cases[] = {
        {"1 unknown present", nullptr, false, "x\n", NONE, nullptr, nullptr, nullptr, T_UNKNOWN,
         "use `trk add' to create an entry for x"},
        {"2 unknown missing", nullptr, false, nullptr, NONE, nullptr, nullptr, nullptr, T_UNKNOWN,
         "nothing known about x"},
        {"3 dead, missing", nullptr, false, nullptr, DEAD, nullptr, nullptr, nullptr, T_UPTODATE, ""},
        {"4 dead, present", nullptr, false, "x\n", DEAD, nullptr, nullptr, nullptr, T_UNKNOWN,
         "use `trk add' to create an entry for x"},
        {"5 in the way", nullptr, false, "other\n", LIVE, nullptr, nullptr, nullptr, T_CONFLICT,
         "move away x; it is in the way"},
        {"6 missing", nullptr, false, nullptr, LIVE, nullptr, nullptr, nullptr, T_CHECKOUT, ""},
        {"6 equal to the head", nullptr, false, "v2\n", LIVE, nullptr, nullptr, nullptr,
         T_CHECKOUT, ""},
        {"6 equal to the revision asked for", nullptr, false, "v1\n", LIVE, "1.1", nullptr,
         nullptr, T_CHECKOUT, ""},
        {"7 new-born gone", "0", false, nullptr, LIVE, nullptr, nullptr, nullptr, T_REMOVE_ENTRY,
         "warning: new-born x has disappeared"},
        {"8 added", "0", false, "x\n", NONE, nullptr, nullptr, nullptr, T_ADDED, ""},
        {"8 added over dead", "0", false, "x\n", DEAD, nullptr, nullptr, nullptr, T_ADDED, ""},
        {"9 independently", "0", false, "x\n", LIVE, nullptr, nullptr, nullptr, T_CONFLICT,
         "conflict: x created independently by second party"},
        {"9 in attic", "0", false, "x\n", ATTIC, nullptr, nullptr, nullptr, T_CONFLICT,
         "conflict: x has been added, but already exists"},
        {"10 still there", "-1.2", false, "v2\n", LIVE, nullptr, nullptr, nullptr, T_REMOVED,
         "x should be removed and is still there"},
        {"11 removed, none", "-1.2", false, nullptr, NONE, nullptr, nullptr, nullptr,
         T_REMOVE_ENTRY, ""},
        {"12 removed", "-1.2", false, nullptr, LIVE, nullptr, nullptr, nullptr, T_REMOVED, ""},
        {"13 removed, modified", "-1.1", false, nullptr, LIVE, nullptr, nullptr, nullptr,
         T_CONFLICT, "conflict: removed x was modified by second party"},
        {"14 no longer", "1.2", true, "v2\n", NONE, nullptr, nullptr, nullptr, T_REMOVE_ENTRY,
         "x is no longer in the repository"},
        {"14 dead revision", "1.2", true, "v2\n", DEAD, nullptr, nullptr, nullptr,
         T_REMOVE_ENTRY, "x is no longer in the repository"},
        {"15 modified, gone", "1.2", false, "other\n", DEAD, nullptr, nullptr, nullptr,
         T_CONFLICT, "conflict: x is modified but no longer in the repository"},
        {"16 equal, gone", "1.2", false, "v2\n", DEAD, nullptr, nullptr, nullptr, T_REMOVE_ENTRY,
         "warning: x is not (any longer) pertinent"},
        {"16 missing, gone", "1.2", false, nullptr, NONE, nullptr, nullptr, nullptr,
         T_REMOVE_ENTRY, "warning: x is not (any longer) pertinent"},
        {"17 lost, update", "1.2", false, nullptr, LIVE, nullptr, nullptr, "update", T_CHECKOUT,
         "warning: x was lost"},
        {"17 lost, status", "1.2", false, nullptr, LIVE, nullptr, nullptr, nullptr, T_CHECKOUT, ""},
        {"18 up to date", "1.2", true, "v2\n", LIVE, nullptr, nullptr, nullptr, T_UPTODATE, ""},
        {"19 other options", "1.2", true, "v2\n", LIVE, nullptr, "-kb", nullptr, T_CHECKOUT, ""},
        {"20 modified", "1.2", false, "other\n", LIVE, nullptr, nullptr, nullptr, T_MODIFIED, ""},
        {"21 touched only", "1.2", false, "v2\n", LIVE, nullptr, nullptr, nullptr, T_UPTODATE, ""},
        {"22 touched, other options", "1.2", false, "v2\n", LIVE, nullptr, "-kk", nullptr,
         T_CHECKOUT, ""},
        {"23 lost, older", "1.1", false, nullptr, LIVE, nullptr, nullptr, "update", T_CHECKOUT,
         "warning: x was lost"},
        {"24 needs merge", "1.1", false, "other\n", LIVE, nullptr, nullptr, nullptr,
         T_NEEDS_MERGE, ""},
        {"25 patch", "1.1", true, "v1\n", LIVE, nullptr, nullptr, nullptr, T_PATCH, ""},
        {"25 patch, touched", "1.1", false, "v1\n", LIVE, nullptr, nullptr, nullptr, T_PATCH, ""},
        {"26 attic", "1.1", true, "v1\n", ATTIC, nullptr, nullptr, nullptr, T_CHECKOUT, ""},
        {"BASE unmodified", "1.1", true, "v1\n", LIVE, "BASE", nullptr, nullptr, T_UPTODATE, ""},
        {"BASE modified", "1.1", false, "other\n", LIVE, "BASE", nullptr, nullptr, T_MODIFIED, ""},
    };
    for (const Case &c : cases) {
        List *entries = nullptr;
        Ctype t = run(c, nullptr, &entries);
        // EXPECT rather than ASSERT, so that one wrong state does not hide the rows after it; the
        // name tells which row failed.
        EXPECT_EQ(c.want, t) << c.name;
        std::string want;
        // Built after run(), which sets command_name. Row "17 lost, update" expects "trk update:
        // warning: x was lost" and a newline.
        if (*c.message)
            want = std::string("trk ") + command_name + ": " + c.message + "\n";
        // The whole output is compared, so an unexpected extra message fails as well, and a row
        // with "" demands silence.
        EXPECT_EQ(want, captured) << c.name;
        Entries_Close(entries);
    }
}

TEST_F(Classify, ReallyQuietKeepsOnlyTheDeadRevisionWarning)
{
    really_quiet = 1;
    List *entries = nullptr;
    // No RCS file exists here, so the hint to use add is suppressed. The next case differs only in
    // having a dead head revision, and there the same hint must still appear.
    run({"1", nullptr, false, "x\n", NONE, nullptr, nullptr, nullptr, T_UNKNOWN, ""}, nullptr,
        &entries);
    EXPECT_EQ("", captured);
    Entries_Close(entries);
    run({"4", nullptr, false, "x\n", DEAD, nullptr, nullptr, nullptr, T_UNKNOWN, ""}, nullptr,
        &entries);
    EXPECT_NE(std::string::npos, captured.find("use `trk add'"));
    Entries_Close(entries);
}

TEST_F(Classify, TouchedFileGetsItsEntryRefreshed)
{
    List *entries = nullptr;
    Vers_TS *vers = nullptr;
    Case c = {"21", "1.2", false, "v2\n", LIVE, nullptr, nullptr, nullptr, T_UPTODATE, ""};
    ASSERT_EQ(T_UPTODATE, run(c, &vers, &entries));
    // Classification must not touch the working file, so its stamp taken now is the one the
    // refreshed entry should carry.
    char *ts = time_stamp("x");
    ASSERT_NE(nullptr, vers->entdata);
    EXPECT_STREQ(ts, vers->entdata->timestamp);
    EXPECT_STREQ("1.2", vers->vn_rcs);
    free(ts);
    // Takes the address so that it can also clear the caller's pointer, which the next line
    // checks.
    freevers_ts(&vers);
    EXPECT_EQ(nullptr, vers);
    Entries_Close(entries);
    // Read only after the list is closed, to show that the refreshed entry reached the disk and
    // not just the list in memory.
    std::ifstream in("TRK/Entries");
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(0u, line.find("/x/1.2/")) << line;
    EXPECT_EQ(std::string::npos, line.find("stale"));
}

TEST_F(Classify, StickyTagFollowsTheTagInForce)
{
    List *entries = nullptr;
    Vers_TS *vers = nullptr;
    // The entry on disk has no tag and its stamp matches. The tag asked for is thus the only
    // difference, and it alone must cause the entry to be rewritten.
    Case c = {"18", "1.2", true, "v2\n", LIVE, "1.2", nullptr, nullptr, T_UPTODATE, ""};
    ASSERT_EQ(T_UPTODATE, run(c, &vers, &entries));
    ASSERT_NE(nullptr, vers->entdata);
    EXPECT_STREQ("1.2", vers->entdata->tag);       // entdata follows the new entry
    freevers_ts(&vers);
    Entries_Close(entries);
}

TEST_F(Classify, FileHasMarkers)
{
    // Only the names are filled in: the check works on the file itself and gets neither a
    // repository nor an entries list.
    struct file_info finfo = {"m", "", "m", nullptr, nullptr, nullptr};
    // Neither line counts as a marker: "=======" is not looked for, and ">>>>>>>x" lacks the blank
    // after the seventh sign.
    write_file("m", "a\n=======\n>>>>>>>x\nb\n");
    EXPECT_EQ(0, file_has_markers(&finfo));
    // One closing marker at the start of a line is enough; no opening or middle marker has to go
    // with it.
    write_file("m", "a\n>>>>>>> 1.2\n");
    EXPECT_EQ(1, file_has_markers(&finfo));
}

}  // namespace
