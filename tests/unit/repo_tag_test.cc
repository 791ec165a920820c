// Tag validation and val-tags.
#include "tag.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "trk.h"

#include "testutil.h"

namespace {

// Checks tag validation against a small repository built anew for each test. SetUp lays out the
// files, points the global root at them and routes error text into `captured`; a fatal error then
// arrives as a thrown Fatal, which check() turns back into a string. The tests compare that
// string, "ok" or the message, and read val-tags from disk to see what was recorded. The globals
// belong to the whole process, so TearDown has to put them back.
struct Fatal {
    std::string text;
};

// Builds a one-revision file with `symbols` pasted in unchanged, so the caller brings the leading
// newline and tab: "\n\tREL:1.1" gives a symbols section with REL on 1.1.
std::string rcsfile(const char *symbols)
{
    return std::string("head\t1.1;\naccess;\nsymbols") + symbols
           + ";\nlocks; strict;\ncomment\t@# @;\n\n\n1.1\ndate\t2001.01.01.00.00.00;\t"
             "author bob;\tstate Exp;\nbranches;\nnext\t;\n\n\ndesc\n@@\n\n\n1.1\nlog\n@init\n@\n"
             "text\n@hello\n@\n";
}

class TagTest : public ::testing::Test {
protected:
    char dir[32] = "/tmp/trk-tag-XXXXXX";
    // Initialised when the fixture is constructed, before SetUp changes the global; the same holds
    // for save_noexec.
    char *save_root = TRKroot_directory;
    char *oldcwd = nullptr;
    int save_noexec = noexec;
    std::string repo, valtags;

    void SetUp() override
    {
        ASSERT_NE(mkdtemp(dir), nullptr);
        repo = std::string(dir) + "/proj";
        valtags = std::string(dir) + "/TRKROOT/val-tags";
        ASSERT_EQ(mkdir((std::string(dir) + "/TRKROOT").c_str(), 0777), 0);
        ASSERT_EQ(mkdir(repo.c_str(), 0777), 0);
        ASSERT_EQ(mkdir((repo + "/Attic").c_str(), 0777), 0);
        std::ofstream(repo + "/f,v") << rcsfile("\n\tREL:1.1");
        std::ofstream(repo + "/Attic/gone,v") << rcsfile("\n\tOLD:1.1");
        TRKroot_directory = dir;
        oldcwd = getcwd(nullptr, 0);
        captured.clear();
        trk_output_hooks = &capture_hooks;
        // Fatal here is the struct of this namespace, which hides the exception of the same name
        // in testutil.h.
        error_exit_hook = [] { throw Fatal{captured}; };
    }
    void TearDown() override
    {
        trk_output_hooks = nullptr;
        error_exit_hook = nullptr;
        TRKroot_directory = save_root;
        noexec = save_noexec;
        EXPECT_EQ(chdir(oldcwd), 0);
        free(oldcwd);
        EXPECT_EQ(system((std::string("rm -rf ") + dir).c_str()), 0);
    }
    // "ok" or the fatal message, with the root shown as R.
    std::string check(const char *name, bool join = false)
    {
        captured.clear();
        std::string out = "ok";
        try {
            if (join)
                tag_check_valid_join(name, 0, nullptr, 0, 0, repo.c_str());
            else
                tag_check_valid(name, 0, nullptr, 0, 0, repo.c_str());
        } catch (const Fatal &f) {
            out = f.text;
        }
        // Ends because the replacement "R" cannot contain the directory name again.
        for (size_t at; (at = out.find(dir)) != std::string::npos;)
            out.replace(at, strlen(dir), "R");
        return out;
    }
};

TEST_F(TagTest, NumbersAndReservedNamesNeedNoFiles)
{
    ASSERT_EQ(chmod((repo + "/f,v").c_str(), 0), 0);
    unlink((repo + "/f,v").c_str());             // nothing to read
    EXPECT_EQ(check("1.2"), "ok");
    EXPECT_EQ(check("1.2.0.4"), "ok");
    EXPECT_EQ(check("BASE"), "ok");
    EXPECT_EQ(check("HEAD"), "ok");
    EXPECT_EQ(check("1.2a"), "trk: Numeric tag 1.2a contains characters other than digits and '.'\n");
    EXPECT_NE(access(valtags.c_str(), F_OK), 0) << "nothing recorded";
}

TEST_F(TagTest, FoundTagsAreRecordedUnknownOnesRefused)
{
    EXPECT_EQ(check("NOPE"), "trk: no such tag NOPE\n");
    EXPECT_NE(access(valtags.c_str(), F_OK), 0);
    noexec = 1;
    EXPECT_EQ(check("REL"), "ok");
    EXPECT_NE(access(valtags.c_str(), F_OK), 0) << "not in a dry run";
    noexec = 0;
    EXPECT_EQ(check("REL"), "ok");
    EXPECT_EQ(check("OLD"), "ok") << "the Attic is searched";
    // REL stands here once although it was checked twice, which confirms that the dry run left
    // nothing behind.
    EXPECT_EQ(slurp(valtags), "REL y\nOLD y\n");
    char *now = getcwd(nullptr, 0);
    EXPECT_STREQ(now, oldcwd) << "back in the starting directory";
    free(now);

    // A tag listed in val-tags needs no file.
    unlink((repo + "/f,v").c_str());
    EXPECT_EQ(check("REL"), "ok");
    EXPECT_EQ(captured, "");
}

TEST_F(TagTest, UnwritableValTagsIsReportedAndTheCommandGoesOn)
{
    ASSERT_EQ(mkdir(valtags.c_str(), 0777), 0);  // can be neither read as a store nor replaced
    EXPECT_EQ(check("REL"), "ok");
    // Whatever was printed before the message is cut off, so only the tail from "cannot store" on
    // has to match.
    EXPECT_EQ(captured.substr(captured.find("cannot store")),
              "cannot store REL into " + valtags + ": Is a directory\n");
    struct stat st;
    ASSERT_EQ(stat(valtags.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // When nothing matches, the shell hands the pattern to ls as it is and ls fails, so a nonzero
    // status means no leftovers.
    EXPECT_NE(system(("ls " + valtags + ".* >/dev/null 2>&1").c_str()), 0)
        << "no temporary file left";
}

TEST_F(TagTest, JoinTags)
{
    // The part before the colon is looked up as a tag; without a tag, or with a number there, the
    // date is refused.
    EXPECT_EQ(check("REL:2001-01-01", true), "ok");
    EXPECT_EQ(check("NOPE:2001-01-01", true), "trk: no such tag NOPE\n");
    EXPECT_EQ(check(":2001-01-01", true),
              "trk: argument to join may not contain a date specifier without a tag\n");
    EXPECT_EQ(check("1.2:2001-01-01", true),
              "trk: Numeric join tag 1.2:2001-01-01 may not contain a date specifier\n");
    EXPECT_EQ(check("1.2", true), "ok");
}

}  // namespace
