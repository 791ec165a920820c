// Releasing a large write-locked set, which a few threads share: every lock
// goes, and what cannot be removed is reported once each, in the set's order.
#include "lock.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "trk.h"

#include "testutil.h"

namespace {

// Takes write locks on 300 directories through one list, releases them with a single Lock_Cleanup
// and counts what is left on disk. lock_entries counts the names starting with #trk. and gives -1
// for a directory it cannot open, so that case never looks like a released one. The hooks collect
// error text in captured, which must match the expected messages exactly.
int lock_entries(const std::string &dir)
{
    int n = 0;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return -1;
    while (struct dirent *dp = readdir(d))
        n += strncmp(dp->d_name, "#trk.", 5) == 0;
    closedir(d);
    return n;
}

class LockReleaseTest : public ::testing::Test {
protected:
    std::string base;
    char *save_root = TRKroot_directory;

    void SetUp() override
    {
        char tmpl[] = "/tmp/trk-lockrel-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
        // Points into base, so base must stay unchanged until TearDown.
        TRKroot_directory = const_cast<char *>(base.c_str());
        if (!hostname[0])
            strcpy(hostname, "testhost");
        captured.clear();
        trk_output_hooks = &capture_hooks;
        error_exit_hook = [] { throw Fatal(captured); };
    }
    void TearDown() override
    {
        // Runs while the root and the hooks are still set, and before the directories are deleted.
        Lock_Cleanup();
        trk_output_hooks = nullptr;
        error_exit_hook = nullptr;
        TRKroot_directory = save_root;
        ASSERT_EQ(system(("rm -rf " + base).c_str()), 0);
    }
};

TEST_F(LockReleaseTest, ManyDirectoriesAreReleasedAndFailuresReportedInOrder)
{
    const int n = 300;
    std::vector<std::string> dirs;
    List *l = getlist();
    for (int i = 0; i < n; ++i) {
        char name[32];
        // Zero padding makes name order equal to creation order.
        snprintf(name, sizeof name, "/d%03d", i);
        dirs.push_back(base + name);
        ASSERT_EQ(mkdir(dirs.back().c_str(), 0777), 0);
        Node *node = getnode();
        node->type = LOCK;
        node->key = xstrdup(dirs.back().c_str());
        node->data = lock_create(dirs.back().c_str());
        node->delproc = lock_delproc;
        addnode(l, node);
    }
    ASSERT_EQ(Writer_Lock(l), 0);
    // Two entries each: the master lock directory and the write lock file.
    for (auto &d : dirs)
        ASSERT_EQ(lock_entries(d), 2) << d;
    // Two master locks that cannot go: something else was put inside them.
    for (int i : {250, 17})
        ASSERT_EQ(mkdir((dirs[i] + "/#trk.lock/x").c_str(), 0777), 0);
    Lock_Cleanup();
    // In the two blocked directories the write lock file still goes; just the master lock stays.
    for (int i = 0; i < n; ++i)
        EXPECT_EQ(lock_entries(dirs[i]), i == 17 || i == 250 ? 1 : 0) << dirs[i];
    std::string expect;
    // 17 comes before 250, the reverse of the order in which they were blocked.
    for (int i : {17, 250})
        expect += "trk: failed to remove lock dir " + dirs[i] + "/#trk.lock: Directory not empty\n";
    EXPECT_EQ(captured, expect);
    dellist(&l);
}

} // namespace
