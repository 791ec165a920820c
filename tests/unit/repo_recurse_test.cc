// The recursion engine: callback order, the read lock around a directory's
// files only, skip decisions, argument forms and their errors, the caller's
// write locks left alone, lock_tree_for_write between two processes, and
// check_numeric.
#include "recurse.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "lock.h"
#include "trk.h"

#include "testutil.h"

namespace {


void write_file(const std::string &path, const std::string &text)
{
    std::ofstream(path) << text;
}

// Lock files are matched by prefix because their names go on after it. A directory that cannot be
// opened counts as having none.
bool has_lock_file(const std::string &dir, const char *prefix)
{
    DIR *d = opendir(dir.c_str());
    bool found = false;
    while (struct dirent *dp = d ? readdir(d) : nullptr)
        if (strncmp(dp->d_name, prefix, strlen(prefix)) == 0)
            found = true;
    if (d)
        closedir(d);
    return found;
}

// Passed as the callback data pointer, so the callbacks share one log and its order is the order
// in which the engine called them.
struct Walk {
    std::vector<std::string> calls;
    std::string repo;                   // where the read lock must be seen
    Dtype sub_decision = R_PROCESS;
};

int fileproc(void *cd, struct file_info *finfo)
{
    Walk *w = (Walk *)cd;
    w->calls.push_back(std::string("F ") + finfo->fullname + " [" + finfo->update_dir + "]" +
                       (has_lock_file(finfo->repository, "#trk.rfl.") ? " locked" : ""));
    // Each file counts as 1, so the sums passed on to the later callbacks tell how many files were
    // processed.
    return 1;
}

int filesdoneproc(void *cd, int err, const char *repository, const char *update_dir, List *)
{
    Walk *w = (Walk *)cd;
    w->calls.push_back(std::string("done ") + update_dir + " " + std::to_string(err) +
                       (has_lock_file(repository, "#trk.rfl.") ? " locked" : ""));
    // Handing err back unchanged keeps the running sum; another value here would alter what
    // dirleaveproc and the final result show.
    return err;
}

Dtype direntproc(void *cd, const char *dir, const char *, const char *update_dir, List *)
{
    Walk *w = (Walk *)cd;
    w->calls.push_back(std::string("enter ") + dir + " " + update_dir);
    // The decision applies to the directory "sub" alone; the top directory is always processed, so
    // the log shows what skipping a child changes.
    return strcmp(dir, "sub") == 0 ? w->sub_decision : R_PROCESS;
}

int dirleaveproc(void *cd, const char *dir, int err, const char *update_dir, List *)
{
    Walk *w = (Walk *)cd;
    w->calls.push_back(std::string("leave ") + dir + " " + update_dir + " " +
                       std::to_string(err));
    return err;
}

// Builds a repository with proj and proj/sub and a working copy wc that mirrors it, with f1 and f2
// at the top and g in sub. Tests run from inside wc, so their arguments are relative to it.
class Recurse : public ::testing::Test {
protected:
    std::string dir, repo, save_cwd;
    char *save_root_dir = nullptr;
    char *save_current = nullptr;
    int save_wait = 0;

    void SetUp() override
    {
        char tmpl[] = "/tmp/trk-recurse-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        repo = dir + "/repo";
        // getcwd with a null buffer allocates the result, hence the copy and the free.
        char *cwd = getcwd(nullptr, 0);
        save_cwd = cwd;
        free(cwd);
        // Parents come before their children because mkdir creates a single level.
        for (const char *d : {"repo", "repo/TRKROOT", "repo/proj", "repo/proj/sub", "wc",
                              "wc/TRK", "wc/sub", "wc/sub/TRK"})
            mkdir((dir + "/" + d).c_str(), 0777);
        write_file(dir + "/wc/TRK/Root", repo + "\n");
        write_file(dir + "/wc/TRK/Repository", "proj\n");
        // The D line is what makes sub known as a subdirectory to descend into; the other two name
        // the files of this directory.
        write_file(dir + "/wc/TRK/Entries", "/f1/1.1/x//\n/f2/1.1/x//\nD/sub////\n");
        write_file(dir + "/wc/sub/TRK/Root", repo + "\n");
        write_file(dir + "/wc/sub/TRK/Repository", "proj/sub\n");
        write_file(dir + "/wc/sub/TRK/Entries", "/g/1.1/x//\n");
        for (const char *f : {"wc/f1", "wc/f2", "wc/sub/g"})
            write_file(dir + "/" + f, "x\n");
        save_root_dir = TRKroot_directory;
        save_current = current_root;
        TRKroot_directory = xstrdup(repo.c_str());
        // Both globals share one allocation, so TearDown frees it once and then restores both
        // pointers.
        current_root = TRKroot_directory;
        save_wait = lock_wait_seconds;
        lock_wait_seconds = 1;
        recurse_read_lock_hook = Reader_Lock;     // as the driver installs them
        recurse_read_unlock_hook = Reader_Unlock;
        ASSERT_EQ(chdir((dir + "/wc").c_str()), 0);
        trk_output_hooks = &capture_hooks;
        // A fatal error becomes an exception, so a test can expect it with EXPECT_THROW and go on.
        error_exit_hook = [] { throw Fatal(captured); };
        captured.clear();
    }
    void TearDown() override
    {
        // Locks are released first, while the root string and the repository they refer to still
        // exist.
        Lock_Cleanup();
        recurse_read_lock_hook = nullptr;
        recurse_read_unlock_hook = nullptr;
        error_exit_hook = nullptr;
        trk_output_hooks = nullptr;
        lock_wait_seconds = save_wait;
        free(TRKroot_directory);
        TRKroot_directory = save_root_dir;
        current_root = save_current;
        // Leave wc before deleting it, or the process would be left in a directory that is gone
        // and later relative paths would fail.
        ASSERT_EQ(chdir(save_cwd.c_str()), 0);
        ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
    }

    std::vector<std::string> walk(std::vector<const char *> args, int local = 0,
                                  Dtype sub = R_PROCESS)
    {
        Walk w;
        w.sub_decision = sub;
        // The array ends in a null like argv, and the count passed below leaves it out: with no
        // arguments the engine gets 0 and an array holding just the null.
        args.push_back(nullptr);
        int err = start_recursion(fileproc, filesdoneproc, direntproc, dirleaveproc, &w,
                                  (int)args.size() - 1, (char **)args.data(), local,
                                  SCAN_LOCAL, 0, 1, nullptr, 0);
        w.calls.push_back("sum " + std::to_string(err));
        return w.calls;
    }
};

TEST_F(Recurse, OrderOfCallbacksAndReadLockAroundFilesOnly)
{
    // f1 and f2 give "done . 2", g gives "done sub 1", and leaving the top reports 2 + 1 = 3. The
    // done lines lack "locked" because the read lock is gone before filesdoneproc runs, and sub is
    // entered only after the files of its parent are finished.
    std::vector<std::string> want = {
        "enter . .",  "F f1 [] locked", "F f2 [] locked", "done . 2",  "enter sub sub",
        "F sub/g [sub] locked", "done sub 1", "leave sub sub 1", "leave . . 3", "sum 3"};
    EXPECT_EQ(want, walk({}));
    EXPECT_FALSE(has_lock_file(repo + "/proj", "#trk."));
}

TEST_F(Recurse, SkipDecisionsAndLocal)
{
    // R_SKIP_FILES drops just the files: done and leave are still called for sub, with 0.
    // R_SKIP_ALL ends the visit after direntproc, so neither is called. With local set, sub is not
    // even offered to direntproc.
    std::vector<std::string> skip_files = {"enter . .", "F f1 [] locked", "F f2 [] locked",
                                           "done . 2", "enter sub sub", "done sub 0",
                                           "leave sub sub 0",
                                           "leave . . 2", "sum 2"};
    EXPECT_EQ(skip_files, walk({}, 0, R_SKIP_FILES));
    std::vector<std::string> skip_all = {"enter . .", "F f1 [] locked", "F f2 [] locked",
                                         "done . 2", "enter sub sub", "leave . . 2", "sum 2"};
    EXPECT_EQ(skip_all, walk({}, 0, R_SKIP_ALL));
    std::vector<std::string> local = {"enter . .", "F f1 [] locked", "F f2 [] locked",
                                      "done . 2", "leave . . 2", "sum 2"};
    EXPECT_EQ(local, walk({}, 1));
}

TEST_F(Recurse, ArgumentForms)
{
    // A file argument brings no enter or leave calls, as those belong to directory arguments. An
    // unknown name still reaches fileproc, which has to decide what it means.
    std::vector<std::string> file_below = {"F sub/g [sub] locked", "done sub 1", "sum 1"};
    EXPECT_EQ(file_below, walk({"sub/g"}));
    std::vector<std::string> unknown = {"F nosuch [] locked", "done . 1", "sum 1"};
    EXPECT_EQ(unknown, walk({"nosuch"}));
    std::vector<std::string> a_dir = {"enter sub sub", "F sub/g [sub] locked", "done sub 1",
                                      "leave sub sub 1", "sum 1"};
    // sub already covers sub/g, so g is processed once and the sum is 1, not 2.
    EXPECT_EQ(a_dir, walk({"sub", "sub/g"}));
    captured.clear();
    EXPECT_THROW(walk({"x/f"}), Fatal);
    EXPECT_NE(std::string::npos, captured.find("no such directory `x'"));
    captured.clear();
    std::vector<std::string> adm = {"sum 0"};
    EXPECT_EQ(adm, walk({"TRK"}));
    // Run again without clearing captured: the first and last position of "specified" agree only
    // if both walks together printed one warning.
    walk({"TRK"});
    EXPECT_NE(std::string::npos, captured.find("warning: directory TRK specified in argument"));
    EXPECT_EQ(captured.find("specified"), captured.rfind("specified")) << "warned once only";
}

TEST_F(Recurse, CallersWriteLockSurvivesTheWalk)
{
    // The walk goes to proj/sub, not here, so this lock can vanish only if releasing the read
    // locks also drops locks the caller holds.
    mkdir((repo + "/proj/other").c_str(), 0777);
    lock_dir_for_write((repo + "/proj/other").c_str());
    ASSERT_TRUE(has_lock_file(repo + "/proj/other", "#trk.wfl."));
    walk({"sub"});
    EXPECT_TRUE(has_lock_file(repo + "/proj/other", "#trk.wfl."));
    EXPECT_TRUE(has_lock_file(repo + "/proj/other", "#trk.lock"));
    Lock_Cleanup();
    EXPECT_FALSE(has_lock_file(repo + "/proj/other", "#trk."));
}

TEST_F(Recurse, TreeWriteLocksInOppositeOrdersNeverDeadlock)
{
    // Each child locks the tree named in its own order, holds it, then releases.
    auto run = [&](std::vector<const char *> args) {
        // args is a by-value copy and the fork separates the two processes, so each can add its
        // null and hold its own locks.
        pid_t pid = fork();
        if (pid == 0) {
            alarm(20);
            // An exception thrown in the child would unwind into its copy of the test runner,
            // which would then carry on with the tests a second time.
            error_exit_hook = nullptr;
            args.push_back(nullptr);
            for (int i = 0; i < 3; ++i) {
                lock_tree_for_write((int)args.size() - 1, (char **)args.data(), 0, 0);
                // Both argument lists cover proj and proj/sub, one naming the parent first and the
                // other the child, so each process must hold write locks in both directories.
                if (!has_lock_file(repo + "/proj", "#trk.wfl.") ||
                    !has_lock_file(repo + "/proj/sub", "#trk.wfl."))
                    _exit(2);
                // Holding the locks for 0.2 seconds makes the two processes overlap. Three rounds
                // each come to about 1.2 seconds if they take turns, far below the 20 second
                // alarm.
                usleep(200000);
                Lock_Cleanup();
            }
            _exit(0);
        }
        return pid;
    };
    pid_t a = run({"f1", "sub"});
    pid_t b = run({"sub/g", "f2"});
    for (pid_t p : {a, b}) {
        int status = 0;
        ASSERT_EQ(p, waitpid(p, &status, 0));
        // A child stuck waiting is ended by SIGALRM, so it did not exit normally and WIFEXITED is
        // false. Exit status 2 means that a lock file was not there after locking.
        EXPECT_TRUE(WIFEXITED(status)) << "a writer was killed (deadlock?)";
        EXPECT_EQ(0, WEXITSTATUS(status));
    }
    EXPECT_FALSE(has_lock_file(repo + "/proj", "#trk."));
    EXPECT_FALSE(has_lock_file(repo + "/proj/sub", "#trk."));
}

TEST_F(Recurse, CheckNumeric)
{
    const char *one_file[] = {"f1", nullptr};
    // Accepted calls simply return; a fatal error here would throw and fail the test. A numeric
    // revision is fine with one plain file, and a tag is fine without arguments.
    check_numeric("1.2", 1, (char **)one_file);
    check_numeric("TAG", 0, nullptr);
    const char *a_dir[] = {"sub", nullptr};
    captured.clear();
    EXPECT_THROW(check_numeric("1.2", 1, (char **)a_dir), Fatal);
    EXPECT_NE(std::string::npos, captured.find("while processing more than one file:"));
    EXPECT_NE(std::string::npos, captured.find("attempt to specify a numeric revision"));
    // No arguments means the whole directory, so a numeric revision is refused just as it is for a
    // directory argument.
    EXPECT_THROW(check_numeric("1.2", 0, nullptr), Fatal);
}

}  // namespace
