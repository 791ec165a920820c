// The TRK administrative files: entries and journal, sticky tags, the
// repository name, Create_Admin and the name listings.
#include "entries.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "trk.h"

#include "testutil.h"

namespace {


// Tests the TRK administrative files by writing them as raw text, calling the library, and
// comparing both the list in memory and the bytes left on disk. Register, Scratch_Entry and the
// Subdir calls change the list at once but on disk only add to the journal, Entries.Log.
// Entries_Open replays that journal, and it and Entries_Close fold it into a newly written
// Entries. Paths are relative, so the AdmTest cases rely on the fixture having changed into its
// own directory first. Fatal errors become exceptions, and warnings collect in `captured`.
void spit(const char *path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Uses lstat, so a symbolic link counts as existing even if its target does not.
bool exists(const char *path)
{
    struct stat sb;
    return lstat(path, &sb) == 0;
}

// A fresh working directory with an empty TRK; globals saved and restored.
class AdmTest : public ::testing::Test {
protected:
    char dir[64] = "/tmp/trk-entries-XXXXXX";
    char *oldcwd = nullptr;
    // These copies are taken at construction, before a test can change the globals, and TearDown
    // writes them back.
    int save_noexec = noexec, save_trace = trace;
    char *save_root = TRKroot_directory, *save_orig = TRKroot_original;

    void SetUp() override
    {
        ASSERT_NE(mkdtemp(dir), nullptr);
        oldcwd = getcwd(nullptr, 0);
        ASSERT_EQ(chdir(dir), 0);
        ASSERT_EQ(mkdir("TRK", 0777), 0);
        captured.clear();
        trk_output_hooks = &capture_hooks;
        // The exception carries the text captured so far, but `captured` keeps it too, and the
        // tests read it there.
        error_exit_hook = [] { throw Fatal(captured); };
    }
    void TearDown() override
    {
        trk_output_hooks = nullptr;
        error_exit_hook = nullptr;
        noexec = save_noexec;
        trace = save_trace;
        TRKroot_directory = save_root;
        TRKroot_original = save_orig;
        // Has to come before the removal, since the process would otherwise stand in a directory
        // that no longer exists.
        ASSERT_EQ(chdir(oldcwd), 0);
        free(oldcwd);
        std::string cmd = std::string("rm -rf ") + dir;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // The result belongs to the list and is gone after Entries_Close or dellist; null means there
    // is no such entry.
    static Entnode *find(List *l, const char *name)
    {
        Node *n = findnode_fn(l, name);
        return n ? (Entnode *)n->data : nullptr;
    }
    // The directory's own record hangs on the list's header node, not on an entry. It is null when
    // there is nothing special to say, so callers check it first where that can happen.
    static struct stickydirtag *sdt(List *l)
    {
        return (struct stickydirtag *)l->list->data;
    }
};

TEST_F(AdmTest, RegisterJournalsAndCloseRewritesInListOrder)
{
    // The lone D line says that the subdirectories are known, here that there are none.
    spit("TRK/Entries", "/a/1.1/Sun Jan  3 09:05:01 1999//\nD\n");
    List *l = Entries_Open(0, nullptr);
    // The last argument is the conflict time. On disk it is joined to the timestamp with a "+",
    // and the options follow as the next field.
    Register(l, "b", "1.3", "Result of merge", "-kb", nullptr, nullptr,
             "Mon Feb  1 10:00:00 2021");
    Register(l, "c", "0", "Initial c", "", "rel-1", nullptr, nullptr);
    // A date is stored in the same last field as a tag, told apart by its first letter: D here, T
    // for the tag of c.
    Register(l, "d", "-1.2", "dummy timestamp", "", nullptr, "2020.01.02.03.04.05", nullptr);
    Register(l, "a", "1.2", "x", "", nullptr, nullptr, nullptr);   // replaces a, moves it last
    EXPECT_EQ(slurp("TRK/Entries"), "/a/1.1/Sun Jan  3 09:05:01 1999//\nD\n")
        << "Entries is never edited in place";
    EXPECT_EQ(slurp("TRK/Entries.Log"),
              "A /b/1.3/Result of merge+Mon Feb  1 10:00:00 2021/-kb/\n"
              "A /c/0/Initial c//Trel-1\n"
              "A /d/-1.2/dummy timestamp//D2020.01.02.03.04.05\n"
              "A /a/1.2/x//\n");
    Entries_Close(l);
    EXPECT_FALSE(exists("TRK/Entries.Log"));
    EXPECT_FALSE(exists("TRK/Entries.Backup"));
    // The order is that of the list, so a comes after d, and the D line now closes the file
    // although it was second to last before the additions.
    EXPECT_EQ(slurp("TRK/Entries"),
              "/b/1.3/Result of merge+Mon Feb  1 10:00:00 2021/-kb/\n"
              "/c/0/Initial c//Trel-1\n"
              "/d/-1.2/dummy timestamp//D2020.01.02.03.04.05\n"
              "/a/1.2/x//\n"
              "D\n");

    l = Entries_Open(0, nullptr);
    Entnode *b = find(l, "b");
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b->version, "1.3");
    // Reading splits the field at the "+" again, so timestamp and conflict come back as the two
    // strings given to Register.
    EXPECT_STREQ(b->timestamp, "Result of merge");
    EXPECT_STREQ(b->conflict, "Mon Feb  1 10:00:00 2021");
    EXPECT_STREQ(b->options, "-kb");
    EXPECT_EQ(b->tag, nullptr);
    EXPECT_STREQ(find(l, "c")->tag, "rel-1");
    EXPECT_STREQ(find(l, "d")->date, "2020.01.02.03.04.05");
    // Without a "+" in the field the conflict is null, not an empty string.
    EXPECT_EQ(find(l, "d")->conflict, nullptr);
    EXPECT_EQ(sdt(l), nullptr) << "a D line and no sticky tag: no directory record";
    Entries_Close(l);
}

TEST_F(AdmTest, OpenReplaysJournalAndFoldsItAtOnce)
{
    // The journal is applied from top to bottom. f is removed, added and removed again, so it ends
    // up absent; g goes from 1.2 to 1.5; h, sub and k are new.
    spit("TRK/Entries", "/f/1.1/t1//\n/g/1.2/t2//\n");
    spit("TRK/Entries.Log",
         "A /h/1.1/t3//\n"
         "R /f/1.1/t1//\n"
         "A /g/1.5/t4/-ko/\n"
         "A D/sub////\n"
         "X /g/9.9/zz//\n"          // unknown command letters are ignored
         "/k/1.1/t5//\n"            // no command: an add
         "A /f/1.1/t1//\n"
         "R /f/1.1/t1//\n");
    List *l = Entries_Open(0, nullptr);
    EXPECT_EQ(find(l, "f"), nullptr);
    ASSERT_NE(find(l, "g"), nullptr);
    EXPECT_STREQ(find(l, "g")->version, "1.5");
    EXPECT_NE(find(l, "h"), nullptr);
    EXPECT_NE(find(l, "k"), nullptr);
    ASSERT_NE(find(l, "sub"), nullptr);
    EXPECT_EQ(find(l, "sub")->type, ENT_SUBDIR);
    // Checked before Entries_Close: opening alone has already rewritten Entries and dropped the
    // journal.
    EXPECT_FALSE(exists("TRK/Entries.Log"));
    // A replaced entry moves to the end, as its journal line came last.
    EXPECT_EQ(slurp("TRK/Entries"), "/h/1.1/t3//\n/g/1.5/t4/-ko/\nD/sub////\n/k/1.1/t5//\n");
    Entries_Close(l);
    EXPECT_EQ(captured, "");
}

TEST_F(AdmTest, LinesThatDoNotFitAreSkipped)
{
    // Each bad line is dropped by itself, without a message and without affecting its neighbours.
    // The last one has all its fields and fails only for want of a newline.
    spit("TRK/Entries",
         "/ok/1.1/t//\n"
         "/short/1.1/t/\n"          // one field missing
         "junk\n"
         "\n"
         "/last/1.1/t//");          // no newline
    List *l = Entries_Open(0, nullptr);
    EXPECT_NE(find(l, "ok"), nullptr);
    EXPECT_EQ(find(l, "short"), nullptr);
    EXPECT_EQ(find(l, "last"), nullptr);
    EXPECT_EQ(find(l, "junk"), nullptr);
    ASSERT_NE(sdt(l), nullptr) << "no D line: subdirectories unknown";
    // Zero means that nobody has recorded the subdirectories yet, which is different from knowing
    // that there are none.
    EXPECT_EQ(sdt(l)->subdirs, 0);
    Entries_Close(l);
    EXPECT_EQ(captured, "");
}

TEST_F(AdmTest, OldTimestampFormIsNeverEqualToAFileTime)
{
    spit("f", "x");
    // Two times of 24 characters with a blank between them, so offset 25 is where the second one
    // starts.
    std::string old = "Sun Jan  3 09:05:01 1999 Sun Jan  3 09:05:01 1999";
    spit("TRK/Entries", "/f/1.1/" + old + "//\n");
    List *l = Entries_Open(0, nullptr);
    ASSERT_NE(find(l, "f"), nullptr);
    // The star replaces the first time and the second is kept behind it. No formatted file time
    // starts with a star, so a comparison always finds a difference.
    EXPECT_EQ(find(l, "f")->timestamp[0], '*');
    EXPECT_STREQ(find(l, "f")->timestamp + 1, old.c_str() + 25);
    Entries_Close(l);
}

TEST_F(AdmTest, ScanWithoutSubdirectoriesRecordsTheDLine)
{
    spit("TRK/Entries", "/f/1.1/t//\n");
    List *l = Entries_Open(0, nullptr);
    // Sets the mark in memory and leaves a journal behind; closing then turns it into the D line,
    // even though no entry changed.
    Subdirs_Known(l);
    EXPECT_EQ(sdt(l)->subdirs, 1);
    EXPECT_TRUE(exists("TRK/Entries.Log"));
    Entries_Close(l);
    EXPECT_EQ(slurp("TRK/Entries"), "/f/1.1/t//\nD\n");
    EXPECT_FALSE(exists("TRK/Entries.Log"));
}

TEST_F(AdmTest, SubdirRegisterAndDeregister)
{
    spit("TRK/Entries", "D\n");
    ASSERT_EQ(mkdir("p", 0777), 0);
    ASSERT_EQ(mkdir("p/TRK", 0777), 0);
    List *l = Entries_Open(0, nullptr);
    Subdir_Register(l, nullptr, ".");
    EXPECT_FALSE(exists("TRK/Entries.Log")) << "\".\" changes nothing";
    Subdir_Register(l, nullptr, "s");
    EXPECT_EQ(slurp("TRK/Entries.Log"), "A D/s////\n");
    ASSERT_NE(find(l, "s"), nullptr);
    // With a parent given, the line goes to the journal inside p/TRK, and the list passed in stays
    // as it is.
    Subdir_Register(l, "p", "q");
    EXPECT_EQ(slurp("p/TRK/Entries.Log"), "A D/q////\n");
    EXPECT_EQ(find(l, "q"), nullptr) << "only the current directory's list changes";
    Subdir_Register(l, "nowhere", "q");          // no TRK there: nothing, silently
    Subdir_Deregister(l, nullptr, "s");
    EXPECT_EQ(find(l, "s"), nullptr);
    EXPECT_EQ(slurp("TRK/Entries.Log"), "A D/s////\nR D/s////\n");
    Entries_Close(l);
    // The add and the removal of s cancel out, while the D line remains because the subdirectories
    // are still known.
    EXPECT_EQ(slurp("TRK/Entries"), "D\n");
    EXPECT_EQ(captured, "");
}

TEST_F(AdmTest, ScratchEntryJournalsTheRemoval)
{
    spit("TRK/Entries", "/f/1.1/t/-kb/Tbr\n/g/1.1/t//\nD\n");
    List *l = Entries_Open(0, nullptr);
    // A name that is not in the list must not even create a journal.
    Scratch_Entry(l, "nosuch");
    EXPECT_FALSE(exists("TRK/Entries.Log"));
    Scratch_Entry(l, "f");
    EXPECT_EQ(find(l, "f"), nullptr);
    // The removal line repeats the whole entry, options and tag included, not just the name.
    EXPECT_EQ(slurp("TRK/Entries.Log"), "R /f/1.1/t/-kb/Tbr\n");
    Entries_Close(l);
    EXPECT_EQ(slurp("TRK/Entries"), "/g/1.1/t//\nD\n");
}

TEST_F(AdmTest, CrashAtAnyPointLeavesAConsistentRecord)
{
    spit("TRK/Entries", "/f/1.1/t//\nD\n");
    // Stopped before any rewrite: the journal carries the change.
    List *l = Entries_Open(0, nullptr);
    Register(l, "g", "1.1", "t", "", nullptr, nullptr, nullptr);
    // Frees the memory only. The journal written by Register stays on disk, just as after a killed
    // process.
    dellist(&l);                                // no Entries_Close: the command died
    EXPECT_EQ(slurp("TRK/Entries"), "/f/1.1/t//\nD\n");
    // Stopped while writing the backup: a half file there is ignored.
    spit("TRK/Entries.Backup", "/half");
    // Stopped between the rename and the journal's removal: the replay is harmless.
    spit("TRK/Entries", "/f/1.1/t//\n/g/1.1/t//\nD\n");
    // The journal still adds g, which Entries already holds. The replay replaces it with the same
    // values, so f and g each appear once.
    l = Entries_Open(0, nullptr);
    EXPECT_NE(find(l, "f"), nullptr);
    EXPECT_NE(find(l, "g"), nullptr);
    Entries_Close(l);
    EXPECT_EQ(slurp("TRK/Entries"), "/f/1.1/t//\n/g/1.1/t//\nD\n");
    EXPECT_FALSE(exists("TRK/Entries.Log"));
}

TEST_F(AdmTest, UnwritableBackupKeepsEntriesAndJournal)
{
    spit("TRK/Entries", "/f/1.1/t//\nD\n");
    // A directory of that name cannot be opened for writing, whatever the user's rights.
    ASSERT_EQ(mkdir("TRK/Entries.Backup", 0777), 0);
    List *l = Entries_Open(0, nullptr);
    Register(l, "g", "1.1", "t", "", nullptr, nullptr, nullptr);
    // The failure is a warning, not fatal. Keeping the old Entries together with the journal loses
    // nothing, as the next open can replay it.
    Entries_Close(l);
    EXPECT_NE(captured.find("cannot rewrite TRK/Entries"), std::string::npos) << captured;
    EXPECT_EQ(slurp("TRK/Entries"), "/f/1.1/t//\nD\n");
    EXPECT_EQ(slurp("TRK/Entries.Log"), "A /g/1.1/t//\n");
}

TEST_F(AdmTest, MissingEntriesFileWarnsAndGivesAnEmptyList)
{
    // The second argument only names the directory in the warning; the file read is still
    // TRK/Entries here.
    List *l = Entries_Open(0, "sub/dir");
    EXPECT_TRUE(list_isempty(l));
    EXPECT_NE(captured.find("in directory sub/dir:"), std::string::npos) << captured;
    EXPECT_NE(captured.find("cannot open TRK/Entries for reading"), std::string::npos);
    dellist(&l);
}

TEST_F(AdmTest, DryRunChangesNoFileButTheList)
{
    const std::string entries = "/f/1.1/t//\n";
    const std::string journal = "A /g/1.1/t//\n";
    spit("TRK/Entries", entries);
    spit("TRK/Entries.Log", journal);
    // Set after the files are in place. From here the calls may change the list but must leave the
    // disk as it was.
    noexec = 1;
    List *l = Entries_Open(0, nullptr);
    EXPECT_NE(find(l, "g"), nullptr) << "the journal is replayed in memory";
    Register(l, "h", "1.1", "t", "", nullptr, nullptr, nullptr);
    Scratch_Entry(l, "f");
    Subdir_Register(l, nullptr, "s");
    Subdirs_Known(l);
    EXPECT_NE(find(l, "h"), nullptr);
    EXPECT_EQ(find(l, "f"), nullptr);
    Entries_Close(l);
    WriteTag(nullptr, "rel", nullptr, 0, "", "/r");
    EXPECT_EQ(Create_Admin("new", "new", "/r/x", nullptr, nullptr, 0, 0), 0);
    // Even the journal that was replayed on opening is neither folded in nor deleted.
    EXPECT_EQ(slurp("TRK/Entries"), entries);
    EXPECT_EQ(slurp("TRK/Entries.Log"), journal);
    EXPECT_FALSE(exists("TRK/Tag"));
    EXPECT_FALSE(exists("TRK/Entries.Backup"));
    EXPECT_FALSE(exists("new"));
}

TEST_F(AdmTest, ParseTagForms)
{
    // The first letter decides: N is a non-branch tag, T another tag, D a date, and an unknown
    // letter gives neither. The newline may be missing, but an empty file brings a warning, unlike
    // an absent one.
    struct {
        const char *content;    // null: no file
        const char *tag, *date;
        int nonbranch;
        const char *warning;
    } cases[] = {
        {nullptr, nullptr, nullptr, 0, ""},
        {"Nrel-1", "rel-1", nullptr, 1, ""},
        {"Tbr\n", "br", nullptr, 0, ""},
        {"D2020.01.02.03.04.05\n", nullptr, "2020.01.02.03.04.05", 0, ""},
        {"Xother\n", nullptr, nullptr, 0, ""},
        {"", nullptr, nullptr, 0, "cannot read TRK/Tag: end of file"},
    };
    for (auto &c : cases) {
        unlink("TRK/Tag");
        if (c.content)
            spit("TRK/Tag", c.content);
        captured.clear();
        // Left unset on purpose of the check: ParseTag has to fill both pointers, with null where
        // there is no value, or the comparisons and free() below would use garbage.
        char *tag, *date;
        // A value that no row expects, so the test notices if ParseTag leaves it alone, for
        // example when the file is absent.
        int nb = -1;
        ParseTag(&tag, &date, &nb);
        const char *what = c.content ? c.content : "(none)";
        EXPECT_STREQ(tag, c.tag) << what;
        EXPECT_STREQ(date, c.date) << what;
        EXPECT_EQ(nb, c.nonbranch) << what;
        // Searching for "" always succeeds, so this line checks nothing for rows without a
        // warning; the test for empty output below covers those.
        EXPECT_NE(captured.find(c.warning), std::string::npos) << what << ": " << captured;
        if (!*c.warning) {
            EXPECT_EQ(captured, "") << what;
        }
        free(tag);
        free(date);
        ParseTag(nullptr, nullptr, nullptr);    // every result pointer may be null
    }
}

TEST_F(AdmTest, WriteTagAndTheDirectoryRecord)
{
    // The nonbranch argument of 1 selects the letter N; the next call passes 0 and gets T.
    WriteTag(nullptr, "rel", "2001.01.01.00.00.00", 1, "", "/r");
    EXPECT_EQ(slurp("TRK/Tag"), "Nrel\n") << "a tag wins over a date";
    WriteTag(nullptr, "br", nullptr, 0, "", "/r");
    EXPECT_EQ(slurp("TRK/Tag"), "Tbr\n");
    spit("TRK/Entries", "/f/1.1/t//\n");
    // The first argument is kept in the directory record as aflag. The record exists here because
    // of the sticky tag and the missing D line.
    List *l = Entries_Open(1, nullptr);
    ASSERT_NE(sdt(l), nullptr);
    EXPECT_EQ(sdt(l)->aflag, 1);
    EXPECT_STREQ(sdt(l)->tag, "br");
    EXPECT_EQ(sdt(l)->nonbranch, 0);
    EXPECT_EQ(sdt(l)->subdirs, 0);
    Entries_Close(l);
    WriteTag(nullptr, nullptr, "2001.01.01.00.00.00", 0, "", "/r");
    EXPECT_EQ(slurp("TRK/Tag"), "D2001.01.01.00.00.00\n");
    spit("TRK/Entries", "/f/1.1/t//\nD\n");
    l = Entries_Open(0, nullptr);
    EXPECT_STREQ(sdt(l)->date, "2001.01.01.00.00.00");
    // This time Entries has a D line, so subdirs is 1; the record is there because of the sticky
    // date.
    EXPECT_EQ(sdt(l)->subdirs, 1);
    Entries_Close(l);
    // With neither tag nor date the file is removed rather than left empty, as ParseTag would warn
    // about an empty one.
    WriteTag(nullptr, nullptr, nullptr, 0, "", "/r");
    EXPECT_FALSE(exists("TRK/Tag"));
    WriteTag(nullptr, nullptr, nullptr, 0, "", "/r");      // already gone: fine
    EXPECT_EQ(captured, "");
}

TEST_F(AdmTest, CreateAdminWritesEveryFile)
{
    char root[] = "/repo";
    char orig[] = ":local:/repo";
    TRKroot_directory = root;
    TRKroot_original = orig;
    // The root is cut off only at a path boundary: "/repo/mod/sub/" becomes "mod/sub", but
    // "/repository2/x" merely starts with the same letters and stays absolute. The root itself is
    // written as ".".
    struct {
        const char *dir, *repository, *line;
    } cases[] = {
        {"w1", "/repo/mod/sub/", "mod/sub\n"},
        {"w2", "/repo", ".\n"},
        {"w3", "/repo/.", ".\n"},
        {"w4", "/elsewhere/x", "/elsewhere/x\n"},
        {"w5", "/repository2/x", "/repository2/x\n"},
    };
    for (auto &c : cases) {
        ASSERT_EQ(mkdir(c.dir, 0777), 0);
        EXPECT_EQ(Create_Admin(c.dir, c.dir, c.repository, "t1", nullptr, 1, 0), 0);
        std::string d = c.dir;
        EXPECT_EQ(slurp((d + "/TRK/Repository").c_str()), c.line) << c.repository;
        // Root gets the original setting with its access method, while Repository is shortened
        // against the bare directory.
        EXPECT_EQ(slurp((d + "/TRK/Root").c_str()), ":local:/repo\n");
        EXPECT_EQ(slurp((d + "/TRK/Entries").c_str()), "");
        EXPECT_EQ(slurp((d + "/TRK/Tag").c_str()), "Nt1\n");
    }
    // w1 already has a TRK from the loop and is now given another repository, which is fatal
    // rather than overwritten.
    EXPECT_THROW(Create_Admin("w1", "w1", "/repo/mod", nullptr, nullptr, 0, 0), Fatal);
    EXPECT_NE(captured.find("there is a version in w1 already"), std::string::npos);
    captured.clear();
    // The last argument asks for a warning and a result of 1 when TRK cannot be made; the same
    // call with 0 further down is fatal.
    EXPECT_EQ(Create_Admin("missing/deep", "missing/deep", "/repo/m", nullptr, nullptr, 0, 1), 1);
    EXPECT_NE(captured.find("warning: cannot make directory TRK in missing/deep"),
              std::string::npos) << captured;
    EXPECT_THROW(Create_Admin("missing/deep", "md", "/repo/m", nullptr, nullptr, 0, 0), Fatal);
}

TEST_F(AdmTest, NameRepository)
{
    char root[] = "/repo";
    TRKroot_directory = root;
    spit("TRK/Repository", "mod/sub/\n");
    // The result is allocated and the caller frees it. A relative path is joined to the root
    // without the trailing slash, "." gives the root itself, and an absolute path is returned as
    // it stands.
    char *r = Name_Repository(nullptr, "");
    EXPECT_STREQ(r, "/repo/mod/sub");
    free(r);
    spit("TRK/Repository", ".\n");
    r = Name_Repository(nullptr, "");
    EXPECT_STREQ(r, "/repo");
    free(r);
    spit("TRK/Repository", "/abs/x\n");
    r = Name_Repository(nullptr, "");
    EXPECT_STREQ(r, "/abs/x");
    free(r);

    struct {
        const char *setup;          // content of TRK/Repository; null: no file
        bool adm;                   // TRK exists
        const char *message;
    } fails[] = {
        {"../x\n", true, "illegal source repository"},
        {"..\n", true, "`..'-relative repositories are not supported."},
        {nullptr, true, "*PANIC* administration files missing"},
        {nullptr, false, "there is no version here; do 'trk checkout' first"},
    };
    // Builds the broken state from nothing for each row: TRK may be missing, present without
    // Repository, or present with a bad path.
    for (auto &f : fails) {
        system("rm -rf TRK");
        if (f.adm)
            mkdir("TRK", 0777);
        if (f.setup)
            spit("TRK/Repository", f.setup);
        captured.clear();
        // "u/d" is not opened; it only has to appear in the message so that the user sees which
        // directory is meant.
        EXPECT_THROW(Name_Repository(nullptr, "u/d"), Fatal) << f.message;
        EXPECT_NE(captured.find("in directory u/d:"), std::string::npos) << captured;
        EXPECT_NE(captured.find(f.message), std::string::npos) << captured;
    }
    // The last row left no TRK behind, so it is made again before the file can be written.
    mkdir("TRK", 0777);
    spit("TRK/Repository", "rel\n");
    // A relative path means nothing without a root to join it to, so this ends in a fatal error.
    TRKroot_directory = nullptr;
    captured.clear();
    EXPECT_THROW(Name_Repository(nullptr, ""), Fatal);
    EXPECT_NE(captured.find("illegal repository setting"), std::string::npos) << captured;
}

TEST(Repository, SanitizeAndShorten)
{
    // Only a dot that forms a component of its own is dropped, so "/r/a." stays. A backslash
    // counts as a separator too, and "/." keeps its slash.
    struct {
        const char *in, *out;
    } names[] = {
        {"/r/a/", "/r/a"}, {"/r/a/.", "/r/a"}, {"/r/a/./", "/r/a"},
        {"/r/a.", "/r/a."}, {"/.", "/"}, {"a\\.", "a"}, {"/r", "/r"},
    };
    for (auto &c : names) {
        // The name is shortened in place, so it needs a writable copy instead of the literal.
        char *s = xstrdup(c.in);
        Sanitize_Repository_Name(s);
        EXPECT_STREQ(s, c.out) << c.in;
        free(s);
    }
    // No fixture here, so the test saves and restores the root itself.
    char *save = TRKroot_directory;
    char root[] = "/repo";
    TRKroot_directory = root;
    struct {
        const char *in, *out;
    } shorts[] = {
        {"/repo/a/b", "a/b"}, {"/repo", ""}, {"/other/a", "/other/a"},
        {"/repo2/a", "/repo2/a"},
    };
    for (auto &c : shorts)
        EXPECT_STREQ(Short_Repository(c.in), c.out) << c.in;
    EXPECT_EQ(Short_Repository(nullptr), nullptr);
    TRKroot_directory = save;
}

TEST_F(AdmTest, RegisterTraceLine)
{
    trace = 1;
    List *l = getlist();
    Register(l, "f", "1.3", "Result of merge", "-kb", "T1", nullptr, "C");
    // The conflict is shown joined with "+", as in the file. The date follows the tag after a
    // blank, and with a null date only the blank remains.
    EXPECT_NE(captured.find(" -> Register(f, 1.3, Result of merge+C, -kb, T1 )\n"),
              std::string::npos) << captured;
    dellist(&l);
}

TEST_F(AdmTest, FindNamesMergesEntriesAndRepository)
{
    spit("TRK/Entries", "/local/1.1/t//\n/both/1.1/t//\nD/sd////\n");
    ASSERT_EQ(mkdir("repo", 0777), 0);
    ASSERT_EQ(mkdir("repo/Attic", 0777), 0);
    spit("repo/both,v", "");
    spit("repo/onlyrepo,v", "");
    spit("repo/notrcs", "");
    spit("repo/Attic/dead,v", "");
    std::string repo = std::string(dir) + "/repo";

    // The list is a ring through its header node, so the walk starts behind the header and stops
    // on reaching it again.
    auto names = [](List *l) {
        std::string s;
        for (Node *p = l->list->next; p != l->list; p = p->next)
            s += std::string(p->key) + " ";
        return s;
    };
    // Given an address, Find_Names hands over the open entries list and the caller has to close
    // it; with null, as below, there is nothing to close.
    List *ents = nullptr;
    List *l = Find_Names(repo.c_str(), SCAN_LOCAL | SCAN_REPOS, 0, &ents);
    // The names come sorted, "both" is listed once although it is in both places, and ",v" is
    // stripped. notrcs has no such ending, and sd is a directory found only in `ents`.
    EXPECT_EQ(names(l), "both local onlyrepo ");
    ASSERT_NE(ents, nullptr);
    EXPECT_NE(findnode_fn(ents, "sd"), nullptr);
    Entries_Close(ents);
    dellist(&l);
    l = Find_Names(repo.c_str(), SCAN_LOCAL | SCAN_REPOS | SCAN_ATTIC, 0, nullptr);
    EXPECT_EQ(names(l), "both dead local onlyrepo ");
    dellist(&l);
    spit("TRK/Entries.Static", "");
    l = Find_Names(repo.c_str(), SCAN_LOCAL | SCAN_REPOS, 0, nullptr);
    EXPECT_EQ(names(l), "both local ") << "a static directory takes its list from Entries";
    dellist(&l);
    unlink("TRK/Entries.Static");
    // An unreadable repository directory gives null and a message, not an empty list, so a caller
    // has to check before walking it.
    EXPECT_EQ(Find_Names((repo + "/none").c_str(), SCAN_REPOS, 0, nullptr), nullptr);
    EXPECT_NE(captured.find("cannot open directory"), std::string::npos);
}

TEST_F(AdmTest, FindDirectoriesScansOnceAndRecordsWhatItFound)
{
    // There is no D line, so the subdirectories are unknown and the first call has to scan the
    // disk.
    spit("TRK/Entries", "/f/1.1/t//\n");
    ASSERT_EQ(mkdir("wc", 0777), 0);
    ASSERT_EQ(mkdir("wc/TRK", 0777), 0);
    ASSERT_EQ(mkdir("plain", 0777), 0);               // no TRK: not part of the working copy
    // Leads to a directory that does have a TRK, yet it must not be listed, or wc would be visited
    // twice.
    ASSERT_EQ(symlink("wc", "link"), 0);
    List *l = Find_Directories(nullptr, SCAN_LOCAL, nullptr);
    ASSERT_EQ(l->list->next->key, std::string("wc"));
    // The node after the first is the header again, so wc is the only result.
    EXPECT_EQ(l->list->next->next, l->list);
    dellist(&l);
    EXPECT_EQ(slurp("TRK/Entries"), "/f/1.1/t//\nD/wc////\n");
    // With the directory gone, a new scan would find nothing; wc can now come only from the
    // recorded D/wc line.
    ASSERT_EQ(system("rm -rf wc"), 0);
    // Now the list is known: no scan; the entry is believed.
    l = Find_Directories(nullptr, SCAN_LOCAL, nullptr);
    ASSERT_FALSE(list_isempty(l));
    EXPECT_STREQ(l->list->next->key, "wc");
    dellist(&l);

    ASSERT_EQ(mkdir("repo", 0777), 0);
    // Only x is a real subdirectory. Attic, TRK, names that look like locks and names ending in
    // ",v" are left out even though all of them are directories here.
    for (const char *d : {"repo/x", "repo/Attic", "repo/TRK", "repo/#trk.lock", "repo/d,v"})
        ASSERT_EQ(mkdir(d, 0777), 0);
    std::string repo = std::string(dir) + "/repo";
    l = Find_Directories(repo.c_str(), SCAN_REPOS, nullptr);
    ASSERT_FALSE(list_isempty(l));
    EXPECT_STREQ(l->list->next->key, "x");
    EXPECT_EQ(l->list->next->next, l->list);
    dellist(&l);
}

}  // namespace
