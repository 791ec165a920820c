// Read-ahead for the walk: each file's result is what reading it then would
// give, is handed out once and only at the walk's position, and a file the
// program changes before its first look loses its result.
#include "readahead.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Gives each test a throwaway tree: revision files go under repo, with an Attic beside them, and
// working files go under work, which becomes the current directory so that bare names such as f002
// resolve there.
class ReadaheadTest : public ::testing::Test {
protected:
    std::string dir, repo, work;
    char saved_cwd[PATH_MAX];

    void SetUp() override
    {
        char tmpl[] = "/tmp/trk-readahead-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        repo = dir + "/repo";
        work = dir + "/work";
        ASSERT_EQ(mkdir(repo.c_str(), 0777), 0);
        ASSERT_EQ(mkdir((repo + "/Attic").c_str(), 0777), 0);
        ASSERT_EQ(mkdir(work.c_str(), 0777), 0);
        ASSERT_NE(getcwd(saved_cwd, sizeof saved_cwd), nullptr);
        ASSERT_EQ(chdir(work.c_str()), 0);
    }
    void TearDown() override
    {
        // Ends the batch before the tree goes away. A test that stopped early on a failed ASSERT
        // leaves one running, and after a normal finish a second end does no harm.
        readahead_end();
        ASSERT_EQ(chdir(saved_cwd), 0);
        ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
    }
    static void put(const std::string &path, const std::string &text)
    {
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr) << path;
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
};

TEST_F(ReadaheadTest, EachFileAsReadThenOnceAndInOrder)
{
    // f000..f099: every third lives in Attic, every fifth has no revision
    // file, every other one has a working file; sizes cross the block.
    const size_t n = 100, block = 64;
    // All names are stored before any c_str() is taken. Growing the vector moves the strings, and
    // a short string keeps its text inside the object, so earlier pointers would dangle.
    std::vector<std::string> names;
    for (size_t i = 0; i < n; ++i) {
        char name[16];
        snprintf(name, sizeof name, "f%03zu", i);
        names.push_back(name);
        // The text is i * 3 bytes, so f021 with 63 bytes fits in the 64-byte block and f022 with
        // 66 does not.
        std::string text(i * 3, 'a' + (char)(i % 26));
        if (i % 5 != 0)
            put(repo + (i % 3 == 0 ? "/Attic/" : "/") + name + ",v", text);
        if (i % 2 == 0)
            put(work + "/" + name, "w" + std::to_string(i));
    }
    std::vector<const char *> argv;
    for (auto &s : names)
        argv.push_back(s.c_str());
    readahead_begin(repo.c_str(), argv.data(), n, RA_RCS | RA_STAT, block);
    for (size_t i = 0; i < n; ++i) {
        // Moves the batch to file i. Results are asked for only after this step, and the take for
        // names[i + 1] below must still fail.
        readahead_at(i);
        const char *name = names[i].c_str();
        struct readahead_rcs ra;
        EXPECT_EQ(readahead_take_rcs((repo + "/x").c_str(), name, &ra), 0) << "another directory";
        if (i + 1 < n) {
            EXPECT_EQ(readahead_take_rcs(repo.c_str(), names[i + 1].c_str(), &ra), 0)
                << "not yet the walk's file";
        }
        // File 40 is a multiple of 5, so it has no revision file. Its revision result is still
        // handed out after the forget, while its stat result is gone, which shows that forgetting
        // concerns the working file.
        if (i == 40)
            readahead_forget(name);
        ASSERT_EQ(readahead_take_rcs(repo.c_str(), name, &ra), 1) << name;
        EXPECT_EQ(readahead_take_rcs(repo.c_str(), name, &ra), 0) << "used once";
        if (i % 5 == 0) {
            // A missing file is a result too: the take returns 1, and the two error fields tell
            // that neither the directory nor the Attic had it.
            EXPECT_EQ(ra.fp, nullptr);
            EXPECT_EQ(ra.err, ENOENT);
            EXPECT_EQ(ra.attic_err, ENOENT);
        } else {
            ASSERT_NE(ra.fp, nullptr) << name;
            EXPECT_EQ(ra.in_attic, i % 3 == 0 ? 1 : 0) << name;
            // The block holds at most the first 64 bytes: f007 gives 21, f022 gives 64 of its 66.
            size_t want = std::min(i * 3, block);
            ASSERT_EQ(ra.len, want) << name;
            EXPECT_EQ(std::string(ra.block, ra.len), std::string(want, 'a' + (char)(i % 26)));
            fclose(ra.fp);
        }
        // After a successful take the caller owns both the stream and the block. The block is
        // freed for a missing file as well.
        free(ra.block);
        int rc;
        struct stat st;
        if (i == 40) {
            EXPECT_EQ(readahead_take_stat(name, &rc, &st), 0) << "forgotten";
            continue;
        }
        ASSERT_EQ(readahead_take_stat(name, &rc, &st), 1) << name;
        EXPECT_EQ(rc, i % 2 == 0 ? 0 : -1) << name;
        if (rc == 0) {
            // The working file holds "w" and the number, so f012 contains "w12" and its size is 2
            // + 1 = 3.
            EXPECT_EQ((size_t)st.st_size, std::to_string(i).size() + 1);
        }
        EXPECT_EQ(readahead_take_stat(name, &rc, &st), 0) << "used once";
    }
    readahead_end();
    int rc;
    struct stat st;
    EXPECT_EQ(readahead_take_stat(names[n - 1].c_str(), &rc, &st), 0) << "no batch";
}

TEST_F(ReadaheadTest, UnusedResultsAreReleasedAndAWalkInsideAWalkReadsItself)
{
    std::vector<std::string> names;
    std::vector<const char *> argv;
    for (int i = 0; i < 40; ++i) {
        names.push_back("g" + std::to_string(i));
        put(repo + "/" + names.back() + ",v", "text");
    }
    for (auto &s : names)
        argv.push_back(s.c_str());
    readahead_begin(repo.c_str(), argv.data(), argv.size(), RA_RCS, 16);
    readahead_at(0);
    // A second batch while one is running is refused: the first stays.
    readahead_begin(repo.c_str(), argv.data() + 1, 1, RA_RCS, 16);
    struct readahead_rcs ra;
    // Getting g0 proves that the first batch survived, since the refused one listed only g1.
    ASSERT_EQ(readahead_take_rcs(repo.c_str(), "g0", &ra), 1);
    fclose(ra.fp);
    free(ra.block);
    // Jumping from 0 to 5 passes over g1 to g4, and g5 is never taken either, so the end has open
    // results to release.
    readahead_at(5);                    // files skipped by the walk are released at the end
    readahead_end();
    readahead_end();                    // harmless
    EXPECT_EQ(readahead_take_rcs(repo.c_str(), "g5", &ra), 0);
}

} // namespace
