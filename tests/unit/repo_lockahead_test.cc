// Read locks taken ahead of the walk: a held master lock makes the try give
// up, at most a window of directories is locked ahead, the walk takes the
// locks over, releases everything before it waits, and every clean-up
// removes them.
#include "lockahead.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lock.h"
#include "readahead.h"
#include "trk.h"

#include "testutil.h"

namespace {

// Plays the part of a directory walk by calling lock_ahead_ops by hand (push a list, next for each
// directory entered, pop when the list is done) and then looks at the file system to see which
// directories hold a lock. Lists nest like a stack, so an inner push is popped before the outer
// list goes on. Reader_Lock and Reader_Unlock stand where the walk would lock the current
// directory, and lock_ahead_current(0) tells whether that lock was one taken ahead. The fixture
// gives each test its own directories and turns a fatal exit into an exception.
std::string own_read_lock()
{
    return std::string("#trk.rfl.") + hostname + "." + std::to_string(getpid());
}

// Uses lstat, so a dangling symbolic link of that name counts as present; a failure of any kind
// counts as absent.
bool has(const std::string &dir, const std::string &name)
{
    struct stat sb;
    return lstat((dir + "/" + name).c_str(), &sb) == 0;
}

// Names in `dir` that start with "#trk.".
std::vector<std::string> lock_names(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *dp = readdir(d))
            if (strncmp(dp->d_name, "#trk.", 5) == 0)
                names.push_back(dp->d_name);
        closedir(d);
    }
    // readdir promises no order, and the callers compare whole vectors.
    std::sort(names.begin(), names.end());
    return names;
}

// Tests name directories by their index in `dirs`: index 2 is base/d102, and "d3" in a comment
// means dirs[3].
class LockAheadTest : public ::testing::Test {
protected:
    std::string base;
    std::vector<std::string> dirs;
    int save_wait = lock_wait_seconds;

    static void SetUpTestSuite()
    {
        // Must come before the first readahead_threads() call in the process; the assertion
        // catches a count that was already fixed at another value.
        setenv("TRK_THREADS", "4", 1);
        ASSERT_EQ(readahead_threads(), 4) << "the thread count was fixed before the test";
    }
    void SetUp() override
    {
        char tmpl[] = "/tmp/trk-lockahead-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so tmpl has to be a writable array.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
        // own_read_lock() builds its name from hostname, so an unset one is filled in before a
        // lock is made.
        if (!hostname[0])
            strcpy(hostname, "testhost");
        lock_wait_seconds = 1;
        captured.clear();
        trk_output_hooks = &capture_hooks;
        error_exit_hook = [] { throw Fatal(captured); };
    }
    // The locks go while the capture hooks are still in place and the directories still exist;
    // only then are the hooks dropped and the tree removed.
    void TearDown() override
    {
        lock_ahead_ops.end();
        Lock_Cleanup();
        trk_output_hooks = nullptr;
        error_exit_hook = nullptr;
        lock_wait_seconds = save_wait;
        ASSERT_EQ(system(("rm -rf " + base).c_str()), 0);
    }
    // Call once per test: numbering starts at 100 each time, so a second call would fail in mkdir
    // on d100.
    void make_dirs(int n)
    {
        for (int i = 0; i < n; ++i) {
            dirs.push_back(base + "/d" + std::to_string(100 + i));
            ASSERT_EQ(mkdir(dirs.back().c_str(), 0777), 0);
        }
    }
    // The pointers refer to the strings in `dirs`, so make_dirs has to be finished before a push;
    // the pointer array itself ends with this call.
    void push(size_t from, size_t n)
    {
        std::vector<const char *> names;
        for (size_t i = from; i < from + n; ++i)
            names.push_back(dirs[i].c_str());
        lock_ahead_ops.push(names.data(), names.size());
    }
    // Settles first, so the result does not depend on how far the lock-ahead threads have come.
    // The indices come out ascending and can be compared with a literal list.
    std::vector<size_t> locked()
    {
        lock_ahead_settle();
        std::vector<size_t> out;
        for (size_t i = 0; i < dirs.size(); ++i)
            if (has(dirs[i], own_read_lock()))
                out.push_back(i);
        return out;
    }
};

TEST_F(LockAheadTest, AMasterLockMakesTheTryGiveUp)
{
    make_dirs(5);
    ASSERT_EQ(mkdir((dirs[2] + "/#trk.lock").c_str(), 0777), 0);
    push(0, 5);
    EXPECT_EQ(locked(), (std::vector<size_t>{0, 1, 3, 4}));
    EXPECT_EQ(lock_names(dirs[2]), std::vector<std::string>{"#trk.lock"})
        << "nothing is made beside another's master lock";
    EXPECT_TRUE(captured.empty()) << "a try that gives up says nothing: " << captured;
    // Stops short of index 2, the contended one, which needs the second thread below.
    for (size_t i = 0; i < 2; ++i) {
        lock_ahead_ops.next();
        ASSERT_EQ(Reader_Lock(dirs[i].c_str()), 0);
        EXPECT_EQ(lock_ahead_current(0), 1) << "the lock taken ahead is the walk's";
        Reader_Unlock();
    }
    EXPECT_EQ(locked(), (std::vector<size_t>{3, 4})) << "released when the walk is done";
    // The walk reaches the contended directory while it holds the locks of
    // d3 and d4: it lets them go before it waits.
    lock_ahead_ops.next();
    std::atomic<bool> released_first{false};
    std::thread other([&] {
        // Polls for about 5 seconds at most (500 times 10 ms) and then removes the master lock in
        // either case, so a failed expectation cannot leave Reader_Lock waiting for ever.
        for (int i = 0; i < 500 && !released_first; ++i) {
            released_first = !has(dirs[3], own_read_lock()) && !has(dirs[4], own_read_lock());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        rmdir((dirs[2] + "/#trk.lock").c_str());
    });
    ASSERT_EQ(Reader_Lock(dirs[2].c_str()), 0);
    other.join();
    EXPECT_TRUE(released_first) << "the walk waited holding locks taken ahead";
    EXPECT_EQ(lock_ahead_current(0), 0) << "taken the usual way";
    EXPECT_EQ(lock_names(dirs[2]), std::vector<std::string>{own_read_lock()});
    EXPECT_NE(captured.find("waiting for"), std::string::npos) << captured;
    EXPECT_NE(captured.find("obtained lock in " + dirs[2]), std::string::npos) << captured;
    Reader_Unlock();
    // Afterwards the rest is taken ahead again.
    lock_ahead_ops.next();
    EXPECT_EQ(Reader_Lock(dirs[3].c_str()), 0);
    Reader_Unlock();
    // The walk ends before index 4 is entered, so a lock taken ahead there is left for pop and end
    // to remove.
    lock_ahead_ops.pop();
    lock_ahead_ops.end();
    for (const std::string &d : dirs)
        EXPECT_TRUE(lock_names(d).empty()) << d;
}

TEST_F(LockAheadTest, AtMostAWindowAhead)
{
    make_dirs(60);
    // Of the 60 directories, 40 form the outer list; the other 20 become four inner lists of five,
    // starting at 40, 45, 50 and 55.
    push(0, 40);
    EXPECT_EQ(locked().size(), (size_t)LA_WINDOW);
    // Inner lists come first; what is pushed out of reach is released once
    // the slots run short, so the count stays bounded.
    for (size_t k = 0; k < 4; ++k) {
        lock_ahead_ops.next();
        push(40 + 5 * k, 5);
        std::vector<size_t> now = locked();
        EXPECT_LE(now.size(), (size_t)LA_SLOTS);
        for (size_t j = 0; j < 5; ++j)
            EXPECT_NE(std::find(now.begin(), now.end(), 40 + 5 * k + j), now.end())
                << "the innermost list is locked first";
    }
    for (size_t k = 0; k < 4; ++k)
        lock_ahead_ops.pop();
    lock_ahead_ops.pop();
    EXPECT_TRUE(locked().empty()) << "a list that is done leaves nothing";
}

TEST_F(LockAheadTest, APassedDirectoryIsReleased)
{
    make_dirs(3);
    push(0, 3);
    lock_ahead_ops.next();              // d0 entered but not read-locked (skipped)
    lock_ahead_ops.next();
    // The second next passes index 0, whose lock goes; index 1 is now current and keeps its lock
    // although nothing has taken it over yet.
    EXPECT_EQ(locked(), (std::vector<size_t>{1, 2}));
    ASSERT_EQ(Reader_Lock(dirs[2].c_str()), 0) << "taken over out of order too";
    EXPECT_EQ(lock_ahead_current(0), 1);
    Reader_Unlock();
    lock_ahead_ops.pop();
    EXPECT_TRUE(locked().empty());
}

TEST_F(LockAheadTest, SubdirectoriesAreGuessedFromTheRepository)
{
    // All four entries are made as directories, so Attic and "z,v" can only be left out because of
    // their names.
    make_dirs(2);
    for (const char *sub : {"/x", "/y", "/Attic", "/z,v"})
        ASSERT_EQ(mkdir((dirs[0] + sub).c_str(), 0777), 0);
    push(0, 2);
    lock_ahead_settle();
    lock_ahead_ops.next();              // in d100: its subdirectories are guessed
    lock_ahead_settle();
    EXPECT_TRUE(has(dirs[0] + "/x", own_read_lock()));
    EXPECT_TRUE(has(dirs[0] + "/y", own_read_lock()));
    EXPECT_FALSE(has(dirs[0] + "/Attic", own_read_lock()));
    EXPECT_FALSE(has(dirs[0] + "/z,v", own_read_lock()));
    ASSERT_EQ(Reader_Lock(dirs[0].c_str()), 0);
    Reader_Unlock();
    // The walk's list has x only: the guess for y was wrong.
    std::string x = dirs[0] + "/x";
    const char *list[] = {x.c_str()};
    lock_ahead_ops.push(list, 1);
    lock_ahead_settle();
    EXPECT_TRUE(has(x, own_read_lock()));
    EXPECT_FALSE(has(dirs[0] + "/y", own_read_lock()));
    lock_ahead_ops.next();
    ASSERT_EQ(Reader_Lock(x.c_str()), 0);
    EXPECT_EQ(lock_ahead_current(0), 1) << "the guessed lock is taken over";
    Reader_Unlock();
    // The inner list ends here; the next call then moves the outer list on to dirs[1].
    lock_ahead_ops.pop();
    lock_ahead_ops.next();
    lock_ahead_ops.pop();
    lock_ahead_ops.end();
    for (const char *sub : {"", "/x", "/y"})
        EXPECT_TRUE(lock_names(dirs[0] + sub).empty()) << sub;
}

// Three rounds on the same six directories: Lock_Cleanup, a writer's lock in the same process, and
// the signal variant.
TEST_F(LockAheadTest, EveryCleanUpRemovesThem)
{
    make_dirs(6);
    push(0, 6);
    EXPECT_EQ(locked().size(), 6u);
    Lock_Cleanup();
    EXPECT_TRUE(locked().empty());
    // The clean-up removed the locks but the list is still pushed, so it is popped before the same
    // directories are pushed again.
    lock_ahead_ops.pop();
    push(0, 6);
    EXPECT_EQ(locked().size(), 6u);
    lock_ahead_ops.next();
    ASSERT_EQ(Reader_Lock(dirs[0].c_str()), 0);
    // A writer of this process does not meet its own read locks taken
    // ahead; the walk's current one stays.
    List *l = getlist();
    Node *n = getnode();
    n->type = LOCK;
    n->key = xstrdup(dirs[3].c_str());
    n->data = lock_create(dirs[3].c_str());
    n->delproc = lock_delproc;
    addnode(l, n);
    time_t start = time(nullptr);
    ASSERT_EQ(Writer_Lock(l), 0);
    // time() counts whole seconds, so even an immediate lock may show a difference of 1; only 2 or
    // more means a wait.
    EXPECT_LT(time(nullptr) - start, 2) << "the writer waited: " << captured;
    EXPECT_TRUE(captured.empty()) << captured;
    EXPECT_EQ(locked(), std::vector<size_t>{0});
    EXPECT_EQ(lock_ahead_current(0), 1);
    // Releases the writer's lock while the list that describes it still exists.
    Lock_Cleanup();
    dellist(&l);
    lock_ahead_ops.pop();
    push(0, 6);
    EXPECT_EQ(locked().size(), 6u);
    // The check that follows reads the directories directly, without settling first, and accepts
    // no "#trk." name of any kind.
    Lock_Cleanup_sig(15);
    for (const std::string &d : dirs)
        EXPECT_TRUE(lock_names(d).empty()) << d;
}

} // namespace
