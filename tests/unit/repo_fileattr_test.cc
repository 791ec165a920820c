// The file-attribute store, the watch and edit hooks, notification, and
// the TRK/Baserev bookkeeping.
#include "fileattr.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "parseinfo.h"
#include "trk.h"
#include "watch.h"

#include "testutil.h"

namespace {

// Runs the attribute store, watch, notification and Baserev code against a scratch repository and
// compares returned values, messages and the bytes left on disk. AttrTest gathers output in
// captured, and its exit hook throws Fatal with that text, so a test can catch a fatal error and
// read it. Store tests select a directory with fileattr_startdir, read and change attributes in
// memory, save with fileattr_write and drop the data with fileattr_free. Notification tests run a
// real shell filter whose output file shows who was told.
struct Fatal {
    std::string text;
};

class AttrTest : public ::testing::Test {
protected:
    // mkdtemp fills in the X's in this array itself, and TRKroot_directory later points at it, so
    // it has to live as long as the test does.
    char dir[32] = "/tmp/trk-attr-XXXXXX";
    char *save_root = TRKroot_directory;
    char *oldcwd = nullptr;
    int save_noexec = noexec;
    std::string repo, store;

    void SetUp() override
    {
        ASSERT_NE(mkdtemp(dir), nullptr);
        repo = std::string(dir) + "/proj";
        store = repo + "/TRK/fileattr";
        ASSERT_EQ(mkdir(repo.c_str(), 0777), 0);
        ASSERT_EQ(mkdir((std::string(dir) + "/TRKROOT").c_str(), 0777), 0);
        TRKroot_directory = dir;
        oldcwd = getcwd(nullptr, 0);
        captured.clear();
        trk_output_hooks = &capture_hooks;
        // The text is copied into the exception at the moment of the fatal error, so clearing
        // captured afterwards does not lose it.
        error_exit_hook = [] { throw Fatal{captured}; };
    }
    void TearDown() override
    {
        // The attributes in memory are dropped so that the next test does not start with this
        // directory's store loaded.
        fileattr_free();
        trk_output_hooks = nullptr;
        error_exit_hook = nullptr;
        TRKroot_directory = save_root;
        noexec = save_noexec;
        // A test may have moved into the scratch directory, so the old working directory is
        // restored before the tree is removed.
        EXPECT_EQ(chdir(oldcwd), 0);
        free(oldcwd);
        EXPECT_EQ(system((std::string("rm -rf ") + dir).c_str()), 0);
    }
    void put_store(const char *text)
    {
        // The result is ignored because the directory may already exist.
        mkdir((repo + "/TRK").c_str(), 0777);
        std::ofstream(store, std::ios::binary) << text;
    }
    // Tells an absent attribute, "(null)", from one that is set to an empty value, and frees the
    // copy that fileattr_get0 returns.
    std::string get0(const char *file, const char *name)
    {
        char *v = fileattr_get0(file, name);
        std::string s = v ? v : "(null)";
        free(v);
        return s;
    }
};

TEST(FileattrModify, Table)
{
    // sep joins a name to its value and ent divides the entries; the last two rows use the > and ,
    // of watcher lists. A null val deletes the entry, and deleting a name that is not there
    // returns the list unchanged.
    struct {
        const char *list, *name, *val;
        char sep, ent;
        const char *expect;
    } cases[] = {
        {nullptr, "_watched", "", '=', ';', "_watched="},
        {"a=1;b=2;c=3", "b", "9", '=', ';', "a=1;b=9;c=3"},      // in place
        {"a=1;b=2", "b", nullptr, '=', ';', "a=1"},
        {"a=1", "a", nullptr, '=', ';', nullptr},                  // empty: null
        {"a=1", "c", "3", '=', ';', "a=1;c=3"},                    // appended
        {"ab=1;a=2", "a", "5", '=', ';', "ab=1;a=5"},              // whole names only
        {"bob>edit,amy>commit", "amy", "edit+commit", '>', ',', "bob>edit,amy>edit+commit"},
        {"bob>edit", "zed", nullptr, '>', ',', "bob>edit"},
    };
    for (auto &c : cases) {
        char *r = fileattr_modify(c.list, c.name, c.val, c.sep, c.ent);
        EXPECT_STREQ(r, c.expect) << (c.list ? c.list : "(null)") << " " << c.name;
        // r is null when the last entry was deleted; EXPECT_STREQ accepts two nulls and free
        // ignores one.
        free(r);
    }
}

TEST_F(AttrTest, ReadWriteRoundTripKeepsUnknownLines)
{
    // An F line holds one file's attributes, the D line the directory's defaults, and the X line
    // is of a kind the code does not know.
    put_store("Ff1\t_watched=;_editors=bob>t+h+d\nX future line\nD\t_watched=\n"
              "Ff2\t_watchers=amy>edit\n");
    fileattr_startdir(repo.c_str());
    // fileattr_get does not cut the value at the semicolon: the pointer runs on into the
    // attributes that follow. fileattr_get0 returns just the value, here an empty one.
    EXPECT_STREQ(fileattr_get("f1", "_watched"), ";_editors=bob>t+h+d") << "points into the store";
    EXPECT_EQ(get0("f1", "_watched"), "");
    EXPECT_EQ(get0("f1", "_editors"), "bob>t+h+d");
    EXPECT_EQ(get0("f2", "_watched"), "(null)");
    EXPECT_EQ(get0(nullptr, "_watched"), "");
    EXPECT_EQ(fileattr_get("nofile", "_watched"), nullptr);

    fileattr_set("f2", "_watchers", "amy>edit+commit");
    // A new file takes over the directory's defaults, so f3 gets _watched from the D line.
    fileattr_newfile("f3");
    fileattr_set("f1", "_editors", nullptr);
    fileattr_write();
    fileattr_free();
    // Files are written first, then the D line, then unknown lines, so the X line moves from the
    // middle to the end but is not lost.
    EXPECT_EQ(slurp(store), "Ff1\t_watched=\nFf2\t_watchers=amy>edit+commit\nFf3\t_watched=\n"
                            "D\t_watched=\nX future line\n");

    fileattr_startdir(repo.c_str());
    char *all = fileattr_getall("f2");
    EXPECT_STREQ(all, "_watchers=amy>edit+commit");
    free(all);
    EXPECT_EQ(captured, "");
}

TEST_F(AttrTest, PerDirectoryAndNoexec)
{
    std::string other = std::string(dir) + "/other";
    ASSERT_EQ(mkdir(other.c_str(), 0777), 0);
    fileattr_startdir(repo.c_str());
    fileattr_set("a", "_watched", "");
    fileattr_write();
    fileattr_free();
    fileattr_startdir(other.c_str());
    EXPECT_EQ(fileattr_get("a", "_watched"), nullptr) << "another directory's store";
    fileattr_set("b", "_watched", "");
    // With noexec set, the write must not even create the TRK directory.
    noexec = 1;
    fileattr_write();
    EXPECT_NE(access((other + "/TRK").c_str(), F_OK), 0) << "nothing written under -n";
    noexec = 0;
    fileattr_free();
    EXPECT_EQ(slurp(store), "Fa\t_watched=\n");
}

TEST_F(AttrTest, LastAttributeRemovesFileAndDirectory)
{
    put_store("Ff\t_watched=\n");
    fileattr_startdir(repo.c_str());
    // This is the only attribute in the store, so the write has to delete the file and then the
    // emptied TRK directory instead of saving an empty store.
    fileattr_set("f", "_watched", nullptr);
    fileattr_write();
    EXPECT_NE(access((repo + "/TRK").c_str(), F_OK), 0);

    put_store("Ff\t_watched=\n");
    // The extra file keeps TRK from being removed. That is a normal case and must not print a
    // message, which the last check confirms.
    std::ofstream(repo + "/TRK/keep").close();
    fileattr_startdir(repo.c_str());
    fileattr_setall("f", nullptr);
    fileattr_write();
    EXPECT_NE(access(store.c_str(), F_OK), 0);
    EXPECT_EQ(access((repo + "/TRK/keep").c_str(), F_OK), 0) << "a non-empty TRK stays";
    EXPECT_EQ(captured, "");
}

TEST_F(AttrTest, CorruptStoreIsFatalAndUnwritableIsReported)
{
    put_store("Fnotab\n");
    // This call stands outside the try block because the store is not read until the first lookup,
    // and that is where the fatal error is raised.
    fileattr_startdir(repo.c_str());
    try {
        fileattr_get("x", "_watched");
        FAIL() << "expected a fatal error";
    } catch (const Fatal &f) {
        EXPECT_EQ(f.text, "trk: file attribute database corruption: tab missing in " + store + "\n");
    }
    ASSERT_EQ(system(("rm -rf " + repo + "/TRK").c_str()), 0);
    std::ofstream(repo + "/TRK").close();       // a file where the directory goes
    captured.clear();
    // With a plain file in place of TRK, both the read and the write fail with "Not a directory".
    // Each is reported, but neither ends the program.
    fileattr_startdir(repo.c_str());
    fileattr_set("x", "_watched", "");
    fileattr_write();
    EXPECT_EQ(captured, "trk: cannot read " + store + ": Not a directory\n"
                        "trk: cannot write " + store + ": Not a directory\n");
}

TEST_F(AttrTest, WatchersEditorsAndTemporaryWatches)
{
    const char *me = getcaller();
    put_store(("Ff\t_watchers=amy>edit," + std::string(me) + ">commit+future,zed>tedit\n").c_str());
    fileattr_startdir(repo.c_str());
    struct addremove_args add = {};
    // The caller already has commit, so it is not added twice; edit and tunedit go after the
    // unknown word "future", which stays.
    add.adding = add.edit = add.commit = 1;
    add.add_tunedit = 1;
    watch_modify_watchers("f", &add);
    EXPECT_EQ(get0("f", "_watchers"),
              "amy>edit," + std::string(me) + ">commit+future+edit+tunedit,zed>tedit")
        << "existing kept in order, new ones appended, later users kept";
    struct addremove_args rm = {};
    // remove_temp takes the temporary tunedit away along with the named edit and commit, so of the
    // caller's entry only "future" is left.
    rm.edit = rm.unedit = rm.commit = 1;
    rm.remove_temp = 1;
    watch_modify_watchers("f", &rm);
    EXPECT_EQ(get0("f", "_watchers"), "amy>edit," + std::string(me) + ">future,zed>tedit");

    editor_set("f", "bob", "t1+h+d");
    editor_set("f", "bob", "t2+h+d");
    EXPECT_EQ(get0("f", "_editors"), "bob>t2+h+d") << "one entry, updated in place";
    // Removing the only editor removes the whole attribute, so the lookup gives null and not an
    // empty list.
    editor_set("f", "bob", nullptr);
    EXPECT_EQ(get0("f", "_editors"), "(null)");
}

TEST_F(AttrTest, NotifyTellsOtherWatchersThroughTheFilter)
{
    const char *me = getcaller();
    std::string out = std::string(dir) + "/mail.out";
    // The filter appends its words and its input to mail.out.
    std::ofstream(std::string(dir) + "/filter.sh") << "printf 'to=[%s]\\n' \"$1\"; cat\n";
    // %s is replaced by the watcher's address, which the script receives as its first argument.
    std::ofstream(std::string(dir) + "/TRKROOT/notify")
        << "ALL sh " << dir << "/filter.sh %s >>" << out << "\n";
    // This table maps watcher names to addresses. bob has no line here, so his own name serves as
    // his address in the commit case below.
    std::ofstream(std::string(dir) + "/TRKROOT/users")
        << "amy:amy@example.org:Amy\nevil:x; touch " << dir << "/pwned #\n";
    put_store(("Ff\t_watchers=amy>edit+tedit,evil>tedit,bob>commit," + std::string(me)
               + ">edit\n").c_str());
    fileattr_startdir(repo.c_str());

    // An edit goes to those who watch edit or tedit. amy has both but gets one message, and evil's
    // address is refused without making the call fail. "EC" also gives the acting user the
    // temporary watches tedit and tcommit.
    EXPECT_EQ(notify_do('E', "f", me, "Mon Jan  1 00:00:00 2001 GMT+host+/w", "EC", repo.c_str()), 0);
    std::string expect = "to=[amy@example.org]\nproj f\n---\nTriggered edit watch on " + repo
                         + "\nBy " + me + "\n";
    EXPECT_EQ(slurp(out), expect) << "never the acting user, nor bob (commit only), nor evil";
    EXPECT_NE(access((std::string(dir) + "/pwned").c_str(), F_OK), 0);
    EXPECT_EQ(captured, "trk: address `x; touch " + std::string(dir)
                            + "/pwned #' of watcher evil holds a shell metacharacter; not notified\n");
    captured.clear();
    EXPECT_EQ(get0("f", "_editors"), std::string(me) + ">Mon Jan  1 00:00:00 2001 GMT+host+/w");
    EXPECT_EQ(get0("f", "_watchers"),
              "amy>edit+tedit,evil>tedit,bob>commit," + std::string(me) + ">edit+tedit+tcommit");

    // The filter appends, so the earlier message is removed to leave only the commit's output for
    // the comparison.
    unlink(out.c_str());
    // A commit ends the edit: the caller's editor entry and temporary watches disappear, while the
    // permanent edit watch and amy's tedit stay.
    EXPECT_EQ(notify_do('C', "f", me, nullptr, nullptr, repo.c_str()), 0);
    EXPECT_EQ(slurp(out), "to=[bob]\nproj f\n---\nTriggered commit watch on " + repo + "\nBy "
                              + me + "\n");
    EXPECT_EQ(get0("f", "_editors"), "(null)");
    EXPECT_EQ(get0("f", "_watchers"), "amy>edit+tedit,evil>tedit,bob>commit," + std::string(me)
                                          + ">edit");
    // A comma divides the entries of the editor list, so a value that contains one would split the
    // entry and is refused.
    EXPECT_EQ(notify_do('E', "f", me, "bad,value", "", repo.c_str()), 1);
    EXPECT_EQ(captured, "trk: invalid character in editor value\n");
}

TEST_F(AttrTest, BaserevRegisterGetDeregister)
{
    // The Baserev code uses paths relative to the working directory, so the test moves to where
    // TRK is created.
    ASSERT_EQ(chdir(dir), 0);
    ASSERT_EQ(mkdir("TRK", 0777), 0);
    struct file_info a = {"a", "", "a", nullptr, nullptr, nullptr};
    struct file_info b = {"b", "", "b", nullptr, nullptr, nullptr};
    EXPECT_EQ(base_get(&a), nullptr) << "no file yet";
    base_register(&a, "1.1");
    base_register(&b, "1.4");
    // Registering a file again drops its old line and appends the new one, which is why b comes
    // before a in the file.
    base_register(&a, "1.2");
    EXPECT_EQ(slurp("TRK/Baserev"), "Bb/1.4/\nBa/1.2/\n");
    char *rev = base_get(&a);
    EXPECT_STREQ(rev, "1.2");
    free(rev);
    // The first line has an unknown type letter, the second has no slash and the third lacks the
    // closing one. The next rewrite, made to remove b, drops all three.
    std::ofstream("TRK/Baserev", std::ios::app) << "Xjunk\nBnoslash\nBc/1.9\n";
    base_deregister(&b);
    EXPECT_EQ(slurp("TRK/Baserev"), "Ba/1.2/\n") << "non-B and malformed lines dropped";
    EXPECT_EQ(access("TRK/Baserev.tmp", F_OK), -1);

    ASSERT_EQ(mkdir("TRK/Base", 0777), 0);
    std::ofstream("TRK/Base/a") << "copy";
    mark_up_to_date("a");
    // A file with no copy under TRK/Base is not an error, and the final check on captured shows
    // that nothing is printed for it.
    mark_up_to_date("never-edited");
    EXPECT_EQ(access("TRK/Base/a", F_OK), -1);
    EXPECT_EQ(captured, "");
}

}  // namespace

namespace {

TEST(NotifyAddress, PlainOrRefused)
{
    // Accepted addresses may hold punctuation such as @ . + = , : / and %. Shell operators,
    // quotes, backslashes, wildcards and white space are refused wherever they stand. A leading ~
    // would be expanded by the shell, and a leading dash could be taken as an option by the
    // command that gets the address.
    struct {
        const char *address;
        bool plain;
    } cases[] = {
        {"bob", true},           {"bob@example.org", true}, {"first.last+tag@host", true},
        {"a=b,c:d/e%f", true},   {"x; rm -rf /", false},    {"$(id)", false},
        {"`id`", false},         {"a b", false},            {"a|b", false},
        {"a&b", false},          {"a>b", false},            {"'quoted'", false},
        {"\"q\"", false},        {"a\\b", false},           {"~root", false},
        {"a\nb", false},         {"a\tb", false},           {"-oProxy", false},
        {"glob*", false},        {"", true},
    };
    for (auto &c : cases)
        EXPECT_EQ(notify_address_is_plain(c.address) != 0, c.plain) << c.address;
}

}  // namespace
