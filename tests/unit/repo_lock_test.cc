// Repository locks between processes: read and write locks, waiting and its
// messages, the master lock, clean-up of only our own locks, LockDir.
#include "lock.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "parseinfo.h"
#include "sighandle.h"
#include "trk.h"

#include "testutil.h"

namespace {


// Names in `dir` that start with "#trk.", sorted.
std::vector<std::string> lock_names(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    // A directory that cannot be opened looks the same as one without locks.
    if (!d)
        return names;
    while (struct dirent *dp = readdir(d))
        if (strncmp(dp->d_name, "#trk.", 5) == 0)
            names.push_back(dp->d_name);
    closedir(d);
    // readdir gives no fixed order, so the names are sorted before they are compared with literal
    // lists.
    std::sort(names.begin(), names.end());
    return names;
}

// Gives the lock file name of the calling process, such as #trk.rfl.testhost.1234. The process id
// is read at each call, so in a forked child it gives the child's name.
std::string own(const char *prefix)
{
    return std::string(prefix) + "." + hostname + "." + std::to_string(getpid());
}

// A child that runs `body` and exits; the parent learns through a pipe when
// the child holds what it took. Every child is bounded by an alarm.
struct Child {
    pid_t pid = -1;
    // Read end of the pipe; start opens it and wait closes it.
    int ready = -1;

    // Forks and returns once the child has written its byte. The body gets the write end and must
    // signal on it, otherwise the read below fails.
    template <class F> void start(F body)
    {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            // A child stuck on a lock is killed by SIGALRM after 20 seconds, so the parent's
            // waitpid comes to an end.
            alarm(20);
            // With the parent's hooks still set, a fatal error in the child would throw Fatal
            // instead of ending the process with its exit status.
            trk_output_hooks = nullptr;
            error_exit_hook = nullptr;
            body(fds[1]);
            // _exit skips the exit handlers, so a body that returns gets no exit-time clean-up;
            // bodies that want it call exit themselves.
            _exit(0);
        }
        // Without this the parent would hold a write end itself, and the read would block forever
        // if the child died before signalling.
        close(fds[1]);
        ready = fds[0];
        char c;
        ASSERT_EQ(read(ready, &c, 1), 1) << "the child never got ready";
    }
    // Returns the raw waitpid status: 0 is a normal exit with code 0, other exit codes need
    // WEXITSTATUS. Call it once per child.
    int wait()
    {
        int status = 0;
        waitpid(pid, &status, 0);
        close(ready);
        return status;
    }
};

void signal_ready(int fd)
{
    // Status 3 tells a broken pipe apart from the codes the bodies use for lock failures.
    if (write(fd, "r", 1) != 1)
        _exit(3);
}

// Sets up a repository with directories a and b, and restores the changed globals in TearDown.
class LockTest : public ::testing::Test {
protected:
    std::string base, repo;
    int save_noexec = noexec, save_wait = lock_wait_seconds;
    char *save_root = TRKroot_directory;

    void SetUp() override
    {
        char tmpl[] = "/tmp/trk-lock-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
        repo = base + "/repo";
        ASSERT_EQ(mkdir(repo.c_str(), 0777), 0);
        ASSERT_EQ(mkdir((repo + "/a").c_str(), 0777), 0);
        ASSERT_EQ(mkdir((repo + "/b").c_str(), 0777), 0);
        TRKroot_directory = const_cast<char *>(repo.c_str());
        // The host name is part of each lock file name, so it must not be empty; a name already
        // set is kept.
        if (!hostname[0])
            strcpy(hostname, "testhost");
        // Keeps the pause between attempts short for the tests that have to wait.
        lock_wait_seconds = 1;
        captured.clear();
        trk_output_hooks = &capture_hooks;
        error_exit_hook = [] { throw Fatal(captured); };
    }
    void TearDown() override
    {
        // Comes first, because the root, lock_dir and hooks that were in force when the locks were
        // taken are still set here.
        Lock_Cleanup();
        trk_output_hooks = nullptr;
        error_exit_hook = nullptr;
        noexec = save_noexec;
        lock_wait_seconds = save_wait;
        TRKroot_directory = save_root;
        // lock_dir is null unless a test set it to a heap copy, and free accepts null.
        free(lock_dir);
        lock_dir = nullptr;
        ASSERT_EQ(system(("rm -rf " + base).c_str()), 0);
    }
    // Builds the list Writer_Lock takes, one node per directory. Each node has its own copy of the
    // key and lock data that lock_delproc disposes of; the caller ends with dellist.
    List *lock_list(std::vector<std::string> dirs)
    {
        List *l = getlist();
        for (auto &d : dirs) {
            Node *n = getnode();
            n->type = LOCK;
            n->key = xstrdup(d.c_str());
            n->data = lock_create(d.c_str());
            n->delproc = lock_delproc;
            addnode(l, n);
        }
        return l;
    }
};

TEST_F(LockTest, ReadLockLeavesOneFileUntilCleanup)
{
    ASSERT_EQ(Reader_Lock(repo.c_str()), 0);
    EXPECT_EQ(lock_names(repo), std::vector<std::string>{own("#trk.rfl")})
        << "the master lock is held only while the file is made";
    // A second read lock is refused with 1 even for another directory, since a process holds one
    // read lock at a time.
    EXPECT_EQ(Reader_Lock((repo + "/a").c_str()), 1);
    EXPECT_NE(captured.find("Reader_Lock called while read locks set - Help!"),
              std::string::npos);
    Lock_Cleanup();
    EXPECT_TRUE(lock_names(repo).empty());
    // Works again because the clean-up also reset the record of the held lock.
    ASSERT_EQ(Reader_Lock((repo + "/a").c_str()), 0);
    Lock_Cleanup();
    EXPECT_TRUE(lock_names(repo + "/a").empty());
}

TEST_F(LockTest, WriteLockKeepsTheMasterLock)
{
    List *l = lock_list({repo + "/a", repo + "/b"});
    ASSERT_EQ(Writer_Lock(l), 0);
    for (const char *d : {"/a", "/b"})
        EXPECT_EQ(lock_names(repo + d),
                  (std::vector<std::string>{"#trk.lock", own("#trk.wfl")})) << d;
    // Refused with 1 even for the same list; the locks already held stay until the clean-up.
    EXPECT_EQ(Writer_Lock(l), 1);
    EXPECT_NE(captured.find("Writer_Lock called while write locks set - Help!"),
              std::string::npos);
    Lock_Cleanup();
    EXPECT_TRUE(lock_names(repo + "/a").empty());
    EXPECT_TRUE(lock_names(repo + "/b").empty());
    dellist(&l);
}

TEST_F(LockTest, DryRunLocksNothing)
{
    noexec = 1;
    // Reports success without touching the disk, so callers need no special case for a dry run.
    EXPECT_EQ(Reader_Lock(repo.c_str()), 0);
    lock_dir_for_write((repo + "/a").c_str());
    EXPECT_TRUE(lock_names(repo).empty());
    EXPECT_TRUE(lock_names(repo + "/a").empty());
}

TEST_F(LockTest, WriterWaitsForAnotherProcesssReader)
{
    Child reader;
    reader.start([&](int fd) {
        if (Reader_Lock((repo + "/a").c_str()) != 0)
            _exit(2);
        signal_ready(fd);
        // Longer than the one-second wait, so the writer finds the lock at least once and prints
        // its message.
        sleep(2);
        Lock_Cleanup();
    });
    time_t start = time(nullptr);
    lock_dir_for_write((repo + "/a").c_str());
    // The reader sleeps for 2 seconds, but time() counts whole seconds and the clock starts after
    // the ready signal, so 1 is the bound that holds.
    EXPECT_GE(time(nullptr) - start, 1) << "the writer did not wait";
    EXPECT_EQ(reader.wait(), 0);
    std::string wait_msg = "'s lock in " + repo + "/a";
    size_t w = captured.find("] waiting for ");
    ASSERT_NE(w, std::string::npos) << captured;
    // w is the index of the closing bracket; eight characters of time and the opening bracket
    // precede it, hence w - 9.
    EXPECT_EQ(captured[w - 9], '[') << "an 8-character time of day: " << captured;
    EXPECT_NE(captured.find(wait_msg), std::string::npos) << captured;
    EXPECT_NE(captured.find("] obtained lock in " + repo + "/a"), std::string::npos)
        << captured;
    EXPECT_EQ(lock_names(repo + "/a"),
              (std::vector<std::string>{"#trk.lock", own("#trk.wfl")}));
    lock_dir_for_write((repo + "/a").c_str());           // already held: nothing
    lock_dir_for_write((repo + "/b").c_str());           // releases a first
    EXPECT_TRUE(lock_names(repo + "/a").empty());
    EXPECT_EQ(lock_names(repo + "/b").size(), 2u);
}

TEST_F(LockTest, ReaderWaitsForTheMasterLock)
{
    Child holder;
    holder.start([&](int fd) {
        // The master lock is a plain directory, so making it by hand is enough to keep a reader
        // out.
        if (mkdir((repo + "/#trk.lock").c_str(), 0777) != 0)
            _exit(2);
        signal_ready(fd);
        sleep(2);
        rmdir((repo + "/#trk.lock").c_str());
    });
    ASSERT_EQ(Reader_Lock(repo.c_str()), 0);
    EXPECT_EQ(holder.wait(), 0);
    EXPECT_NE(captured.find("waiting for "), std::string::npos) << captured;
    EXPECT_NE(captured.find("obtained lock in " + repo), std::string::npos) << captured;
    EXPECT_EQ(lock_names(repo), std::vector<std::string>{own("#trk.rfl")});
}

TEST_F(LockTest, CleanupRemovesOnlyOurOwnLocks)
{
    // Belongs to another host and process. It must survive our clean-up, and it does not keep a
    // second reader out.
    std::string other = repo + "/#trk.rfl.otherhost.99";
    std::ofstream(other).close();
    ASSERT_EQ(Reader_Lock(repo.c_str()), 0);
    // A forked child inherits the state; its exit and clean-up leave our locks alone.
    Child child;
    child.start([&](int fd) {
        signal_ready(fd);
        Lock_Cleanup();
        exit(0);                        // also runs the exit-time clean-up
    });
    EXPECT_EQ(child.wait(), 0);
    std::vector<std::string> both = {own("#trk.rfl"), "#trk.rfl.otherhost.99"};
    // Whether our host name sorts before otherhost depends on the machine, so the expected pair is
    // sorted as well.
    std::sort(both.begin(), both.end());
    EXPECT_EQ(lock_names(repo), both);
    Lock_Cleanup();
    EXPECT_EQ(lock_names(repo), std::vector<std::string>{"#trk.rfl.otherhost.99"});
    // A child takes locks of its own under its own names.
    Child taker;
    taker.start([&](int fd) {
        if (Reader_Lock((repo + "/a").c_str()) != 0)
            _exit(2);
        // own() runs in the child here, so the comparison demands the child's process id in the
        // name and not the parent's.
        std::vector<std::string> n = lock_names(repo + "/a");
        if (n.size() != 1 || n[0] != own("#trk.rfl"))
            _exit(4);
        signal_ready(fd);
        // exit rather than _exit, so that the exit-time clean-up runs; the empty directory
        // afterwards depends on it.
        exit(0);
    });
    EXPECT_EQ(taker.wait(), 0) << "exit status 4: the child reused the parent's name";
    EXPECT_TRUE(lock_names(repo + "/a").empty()) << "the child released at exit";
}

TEST_F(LockTest, FatalErrorsAndSignalsLeaveNoLock)
{
    Child fatal;
    // Holds a write lock on a and a read lock on b together, so one exit has to release both
    // kinds.
    fatal.start([&](int fd) {
        lock_dir_for_write((repo + "/a").c_str());
        if (Reader_Lock((repo + "/b").c_str()) != 0)
            _exit(2);
        signal_ready(fd);
        error(1, 0, "something broke");
    });
    // 1 is the status passed to error(), while 2 would mean that the read lock was never obtained.
    EXPECT_EQ(WEXITSTATUS(fatal.wait()), 1);
    EXPECT_TRUE(lock_names(repo + "/a").empty());
    EXPECT_TRUE(lock_names(repo + "/b").empty());

    for (int sig : {SIGINT, SIGTERM}) {
        Child victim;
        victim.start([&](int fd) {
            // As the driver does: the exit handler first, the lock clean-up in front.
            SIG_register(sig, [](int) { _exit(5); });
            // The handler registered last runs first. The other way round, _exit(5) would end the
            // process before the locks were removed.
            SIG_register(sig, Lock_Cleanup_sig);
            lock_dir_for_write((repo + "/a").c_str());
            if (Reader_Lock((repo + "/b").c_str()) != 0)
                _exit(2);
            signal_ready(fd);
            for (;;)
                pause();
        });
        kill(victim.pid, sig);
        // Status 5 shows that the exit handler still ran after the clean-up.
        EXPECT_EQ(WEXITSTATUS(victim.wait()), 5) << sig;
        EXPECT_TRUE(lock_names(repo + "/a").empty()) << sig;
        EXPECT_TRUE(lock_names(repo + "/b").empty()) << sig;
    }
}

// The two processes name the same directories in opposite order. If each kept its first lock while
// waiting for its second, neither could go on, so reaching the end is the main result.
TEST_F(LockTest, OppositeOrdersNeverDeadlock)
{
    Child other;
    other.start([&](int fd) {
        signal_ready(fd);
        for (int i = 0; i < 3; i++) {
            List *l = lock_list({repo + "/b", repo + "/a"});
            if (Writer_Lock(l) != 0)
                _exit(2);
            // Holding the locks for 0.2 seconds makes the two loops overlap; three rounds give
            // them several chances to collide.
            usleep(200000);
            Lock_Cleanup();
            dellist(&l);
        }
    });
    for (int i = 0; i < 3; i++) {
        List *l = lock_list({repo + "/a", repo + "/b"});
        ASSERT_EQ(Writer_Lock(l), 0);
        usleep(200000);
        Lock_Cleanup();
        dellist(&l);
    }
    // A child still blocked after 20 seconds dies from its alarm and gives a nonzero status here.
    EXPECT_EQ(other.wait(), 0);
    EXPECT_TRUE(lock_names(repo + "/a").empty());
    EXPECT_TRUE(lock_names(repo + "/b").empty());
}

TEST_F(LockTest, LockDirMirrorsTheRepository)
{
    std::string ld = base + "/locks";
    ASSERT_EQ(mkdir(ld.c_str(), 0777), 0);
    // mkdir applies the umask, so chmod sets the exact mode. 0751 is unusual enough that a
    // directory made with default permissions would not match it.
    ASSERT_EQ(chmod(ld.c_str(), 0751), 0);
    // A heap copy, because TearDown frees it.
    lock_dir = xstrdup(ld.c_str());
    ASSERT_EQ(mkdir((repo + "/a/deep").c_str(), 0777), 0);
    // The lock directory has neither a nor a/deep yet, so taking the lock has to create both
    // levels.
    ASSERT_EQ(Reader_Lock((repo + "/a/deep").c_str()), 0);
    EXPECT_TRUE(lock_names(repo + "/a/deep").empty());
    EXPECT_EQ(lock_names(ld + "/a/deep"), std::vector<std::string>{own("#trk.rfl")});
    struct stat sb;
    ASSERT_EQ(stat((ld + "/a").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0751u) << "created with the permissions of its parent";
    ASSERT_EQ(stat((ld + "/a/deep").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0751u);
    Lock_Cleanup();
    EXPECT_TRUE(lock_names(ld + "/a/deep").empty());

    // The root itself has no path below it and becomes ".", so its lock lies in the lock
    // directory's top level. The name returned is the caller's to free.
    char *top = lock_name(repo.c_str(), "#trk.lock");
    EXPECT_EQ(std::string(top), ld + "/./#trk.lock");
    free(top);

    // A writer sees readers in the lock directory, not in the repository.
    std::ofstream(ld + "/a/deep/#trk.rfl.h.1").close();
    // A reader file in the repository itself must be ignored; if it counted, Writer_Lock below
    // would wait for it.
    std::ofstream(repo + "/b/#trk.rfl.h.1").close();
    List *l = lock_list({repo + "/b"});
    EXPECT_EQ(Writer_Lock(l), 0);
    Lock_Cleanup();
    dellist(&l);

    ASSERT_EQ(mkdir((repo + "/c").c_str(), 0777), 0);
    // A plain file sits where the lock directory for c is needed, so creating that directory
    // cannot succeed and the error is fatal.
    std::ofstream(ld + "/c").close();
    // Drops earlier messages so that the search below sees just the text of this failure.
    captured.clear();
    EXPECT_THROW(Reader_Lock((repo + "/c").c_str()), Fatal);
    EXPECT_NE(captured.find(ld + "/c is not a directory"), std::string::npos) << captured;
}

}  // namespace
