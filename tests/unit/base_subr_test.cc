/*
 * Checks the general helpers: revision number arithmetic, string and path handling, file name
 * comparison, symbolic links, the saved working directory, user lookup and memory allocation. Most
 * tests are tables of inputs and expected results walked by a loop that names the failing input.
 * Helpers that return allocated text are read through take, which also frees it. Fixtures restore
 * the global ign_case or supply a temporary directory, and calls that end the process run as death
 * tests.
 */
#include "subr.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "savecwd.h"
#include "trk.h"

namespace {

// Takes ownership of the text: it is copied and then freed. A null result becomes "(null)", so
// tables can list it as an expected value.
std::string take(char *s)
{
    std::string out = s != nullptr ? s : "(null)";
    free(s);
    return out;
}

TEST(Revnum, Compare)
{
    struct { const char *a, *b; int sign; } cases[] = {
        {"1.10", "1.9", 1}, {"1.9", "1.10", -1}, {"1.2", "1.2", 0},
        {"1.2", "1.2.2.1", 0}, {"1.2.2.1", "1.2", 0}, {"1.2.2.4", "1.2.2.10", -1},
        {"2.1", "1.99", 1}, {"1.1.1.1", "1.1.1.2", -1},
    };
    for (auto &c : cases) {
        // Only the sign of the result matters, so it is reduced to -1, 0 or 1 before the
        // comparison.
        int r = compare_revnums(c.a, c.b);
        EXPECT_EQ(c.sign, (r > 0) - (r < 0)) << c.a << " vs " << c.b;
    }
}

TEST(Revnum, Increment)
{
    // Only the last field grows, and a run of nines gains a digit, however long it is. A single
    // field such as "5" is not a revision and gives null.
    struct { const char *rev, *next; } cases[] = {
        {"1.9", "1.10"}, {"1.1", "1.2"}, {"1.2.2.99", "1.2.2.100"},
        {"1.99999999999999999999", "1.100000000000000000000"}, {"5", "(null)"},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.next, take(increment_revnum(c.rev))) << c.rev;
}

TEST(Revnum, CommonAncestor)
{
    struct { const char *a, *b, *gca; } cases[] = {
        {"1.2", "1.5", "1.2"},         {"1.2.2.1", "1.3", "1.2"},
        {"1.2.2.1", "1.2.4.1", "1.2"}, {"1.2.2.3", "1.2.2.5", "1.2.2.3"},
        {"1.1", "2.1", "1.1"},         {"2.1", "1.1", "1.1"},
        {"1.4", "1.4", "1.4"},         {"1.2", "1.2.2.1", "1.2"},
        {"3.1", "1.5.2.1", "1.5"},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.gca, take(gca(c.a, c.b))) << c.a << " and " << c.b;
}

TEST(RevnumDeathTest, BadRevisionsAreInternalErrors)
{
    EXPECT_EXIT(gca(nullptr, "1.1"), testing::ExitedWithCode(1), "sanity failure in gca");
    EXPECT_EXIT(gca("1", "2"), testing::ExitedWithCode(1), "bad revisions 1 or 2");
}

TEST(Strings, ExpandString)
{
    // Sizes start at 1024 and double, so 1500 becomes 3000. Doubling stops at 2 MiB, which is why
    // 1 MiB + 1 grows to exactly 2 MiB. From there each step adds 2 MiB: 3 MiB becomes 5 MiB.
    struct { size_t have, want, result; } cases[] = {
        {0, 1, 1024}, {0, 1024, 1024}, {1024, 1025, 2048}, {1500, 2000, 3000},
        {1024 * 1024 + 1, 1024 * 1024 + 2, 2 * 1024 * 1024},
        {3u << 20, (3u << 20) + 1, 5u << 20}, {2u << 20, (2u << 20) + 1, 4u << 20},
        {4096, 100, 4096},
    };
    for (auto &c : cases) {
        char *buf = nullptr;
        size_t n = c.have;
        expand_string(&buf, &n, c.want);
        EXPECT_EQ(c.result, n) << c.have << " asked " << c.want;
        // A request that already fits must not allocate, so the pointer is still null.
        if (c.want <= c.have) {
            EXPECT_EQ(nullptr, buf);
        }
        free(buf);
    }
}

TEST(Strings, PathnameLevels)
{
    // The result is how far the path climbs above its start at its deepest point. In
    // "../../a/../.." the depth goes 1, 2, back to 1 for a, then 2 and 3. Empty components and "."
    // do not count.
    struct { const char *path; int levels; } cases[] = {
        {"a/b", 0}, {"../x", 1}, {"a/../../b", 1}, {"a/./b", 0},
        {"../../a/../..", 3}, {"", 0}, {"./..", 1}, {"a//..//..", 1},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.levels, pathname_levels(c.path)) << c.path;
}

TEST(Strings, MessageRcslegal)
{
    // Blanks at the end of each line and newlines at the end of the text are removed, while
    // leading and inner blanks stay. Text that is null, empty or only white space gets the
    // placeholder.
    struct { const char *in, *out; } cases[] = {
        {nullptr, "*** empty log message ***"}, {"", "*** empty log message ***"},
        {" \n\t \n  ", "*** empty log message ***"},
        {"fix  \t\nmore \n\n", "fix\nmore"}, {"  lead\n", "  lead"},
        {"a \tb\n", "a \tb"},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.out, take(make_message_rcslegal(c.in))) << (c.in ? c.in : "null");
}

TEST(Strings, Paths)
{
    // A lone "/x" keeps its slash, unlike "/a/b", and a trailing slash leaves an empty last
    // component.
    struct { const char *path, *last; } cases[] = {
        {"/x", "/x"}, {"a/b/c", "c"}, {"c", "c"}, {"/a/b", "b"}, {"a/", ""},
    };
    for (auto &c : cases)
        EXPECT_STREQ(c.last, last_component(c.path)) << c.path;
    EXPECT_TRUE(isabsolute("/a"));
    EXPECT_FALSE(isabsolute("a/b"));

    struct { const char *in, *out; } slashes[] = {
        {"/", "/"}, {"a//", "a"}, {"//", "/"}, {"/a/", "/a"}, {"a", "a"},
    };
    for (auto &c : slashes) {
        // The text is edited in place, so each case needs a writable copy. A path made only of
        // slashes keeps one, so that the root does not become empty.
        char buf[16];
        strcpy(buf, c.in);
        strip_trailing_slashes(buf);
        EXPECT_STREQ(c.out, buf) << c.in;
    }
    char nl[] = "line\n\n\n";
    strip_trailing_newlines(nl);
    EXPECT_STREQ("line", nl);
    EXPECT_EQ(3, numdots("1.2.3.4"));
}

TEST(Strings, Line2argvSkipsEmptyFields)
{
    char line[] = "  a b\t\tc  d e f g ";
    int argc;
    char **argv;
    // Separators at either end or next to each other produce no empty arguments, so the two tabs
    // put c directly after b, at index 2.
    line2argv(&argc, &argv, line, " \t");
    ASSERT_EQ(7, argc);
    EXPECT_STREQ("a", argv[0]);
    EXPECT_STREQ("c", argv[2]);
    EXPECT_STREQ("g", argv[6]);
    // Frees the strings and the array and sets the count to 0. The array must not be used
    // afterwards.
    free_names(&argc, argv);
    EXPECT_EQ(0, argc);
}

struct FileNames : ::testing::Test {
    // Read when the fixture is constructed, before the test body changes the global.
    int saved = ign_case;
    void TearDown() override { ign_case = saved; }
};

TEST_F(FileNames, ComparisonFoldsOnlyWithIgnCase)
{
    ign_case = 0;
    EXPECT_NE(0, fncmp("Makefile", "makefile"));
    // A backslash equals a slash only while ign_case is set, just as with upper and lower case.
    EXPECT_NE(0, fncmp("a\\b", "a/b"));
    EXPECT_LT(fncmp("a", "b"), 0);
    ign_case = 1;
    EXPECT_EQ(0, fncmp("Makefile", "makefile"));
    EXPECT_EQ(0, fncmp("A\\B", "a/b"));
    // In plain ASCII "B" sorts before "a", so a negative result shows that the letters are folded
    // before they are ordered.
    EXPECT_LT(fncmp("a", "B"), 0);
    EXPECT_GT(fncmp("ab", "A"), 0);
    char s[] = "Dir\\File.C";
    fnfold(s);
    EXPECT_STREQ("dir/file.c", s);
    EXPECT_EQ(0, trk_casecmp("HeLLo", "hello"));
    EXPECT_LT(trk_casecmp("abc", "ABD"), 0);
    EXPECT_EQ(0, WNT_filename_classes[0]);
    EXPECT_EQ('~', WNT_filename_classes[(unsigned char)'~']);
    EXPECT_EQ(0xC9, WNT_filename_classes[0xC9]);
}

struct TempDir : ::testing::Test {
    std::string dir;
    void SetUp() override
    {
        char templ[] = "/tmp/trk-subr-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(templ));
        dir = templ;
    }
    void TearDown() override { deep_remove_dir(dir.c_str()); }
    std::string put(const char *name, const char *text)
    {
        std::string p = dir + "/" + name;
        FILE *fp = fopen(p.c_str(), "w");
        fputs(text, fp);
        fclose(fp);
        return p;
    }
};

TEST_F(TempDir, FopenCaseFindsTheOneSpelling)
{
    put("ReadMe", "hi");
    FILE *fp = nullptr;
    char *path = nullptr;
    // The only entry that matches apart from case is opened, and its real spelling comes back in
    // path, which the caller frees.
    EXPECT_EQ(0, fopen_case((dir + "/README").c_str(), "r", &fp, &path));
    ASSERT_NE(nullptr, fp);
    fclose(fp);
    EXPECT_EQ(dir + "/ReadMe", take(path));
    EXPECT_EQ(ENOENT, fopen_case((dir + "/none").c_str(), "r", &fp, nullptr));
    // A failure sets the stream to null, so the pointer closed above does not linger in fp.
    EXPECT_EQ(nullptr, fp);
    EXPECT_EQ(ENOENT, fopen_case((dir + "/nodir/x").c_str(), "r", &fp, nullptr));
    // Now two entries match README apart from case. Choosing one would be arbitrary, so the call
    // is fatal. The file system must tell case apart for both to exist.
    put("readme", "again");
    EXPECT_EXIT(fopen_case((dir + "/README").c_str(), "r", &fp, nullptr),
                testing::ExitedWithCode(1), "is ambiguous; could mean");
    EXPECT_EXIT(fopen_case("README", "r", &fp, nullptr), testing::ExitedWithCode(1),
                "internal error: relative pathname in fopen_case");
}

TEST_F(TempDir, ResolveSymlinkFollowsRelativeChains)
{
    put("target", "t");
    ASSERT_EQ(0, symlink("target", (dir + "/l1").c_str()));
    // l2 points to l1 by absolute path, and l1 points to "target" by relative path, which has to
    // be resolved against the directory of l1 and not the current one.
    ASSERT_EQ(0, symlink((dir + "/l1").c_str(), (dir + "/l2").c_str()));
    // The name is passed by address and freed by take at the end, so it has to start as allocated
    // memory.
    char *name = xstrdup((dir + "/l2").c_str());
    resolve_symlink(&name);
    EXPECT_EQ(dir + "/target", take(name));
}

TEST_F(TempDir, SaveAndRestoreCwd)
{
    struct saved_cwd cwd;
    ASSERT_EQ(0, save_cwd(&cwd));
    // No descriptor is held, so going back relies on the saved path name.
    EXPECT_EQ(-1, cwd.desc);
    std::string here = cwd.name;
    ASSERT_EQ(0, chdir(dir.c_str()));
    EXPECT_EQ(0, restore_cwd(&cwd, nullptr));
    char buf[4096];
    EXPECT_EQ(here, getcwd(buf, sizeof buf));
    free_cwd(&cwd);

    std::string reported;
    // A lambda converts to a plain function pointer only if it captures nothing, so it reaches the
    // local string through a static pointer.
    static std::string *sink;
    sink = &reported;
    void (*saved)(int, const char *, const char *) = savecwd_report;
    savecwd_report = [](int e, const char *, const char *arg) {
        *sink = std::string(arg) + ":" + std::to_string(e);
    };
    // A saved directory built by hand with a path that does not exist makes the restore fail. Its
    // name is allocated because free_cwd releases it.
    struct saved_cwd gone = {-1, xstrdup((dir + "/gone").c_str())};
    EXPECT_EQ(1, restore_cwd(&gone, "sub/gone"));
    // Put back before the test ends, since the sink points to a local string.
    savecwd_report = saved;
    free_cwd(&gone);
    EXPECT_EQ("sub/gone:" + std::to_string(ENOENT), reported);
}

TEST(Users, CallerAndHome)
{
    char *saved = TRK_Username;
    char name[] = "anon";
    // A set TRK_Username takes precedence over the system's idea of the caller.
    TRK_Username = name;
    EXPECT_STREQ("anon", getcaller());
    TRK_Username = saved;
    const char *caller = getcaller();
    ASSERT_NE(nullptr, caller);
    EXPECT_NE('\0', caller[0]);
    // Pointers are compared here, not text: repeated calls return the same storage, so callers
    // must not free it.
    EXPECT_EQ(caller, getcaller());
    EXPECT_EQ(get_homedir(), get_homedir());
}

TEST(Memory, Basics)
{
    EXPECT_EQ(nullptr, xstrdup(nullptr));
    void *p = xmalloc(0);
    // A request for 0 bytes still gives a real pointer, so null never has to be told apart from
    // failure.
    EXPECT_NE(nullptr, p);
    p = xrealloc(p, 10);
    free(p);
    int argc;
    char **argv;
    char a[] = "x", b[] = "y";
    char *in[] = {a, b};
    expand_wild(2, in, &argc, &argv);
    ASSERT_EQ(2, argc);
    // The result holds copies, which is why free_names can release them although the input strings
    // are local arrays.
    EXPECT_NE(a, argv[0]);
    EXPECT_STREQ("y", argv[1]);
    free_names(&argc, argv);
}

TEST(MemoryDeathTest, ExhaustionNamesTheSize)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator aborts instead of returning null";
#endif
    // Half of the largest size_t is more than the allocator can grant, so xmalloc reports the size
    // and exits instead of returning null.
    EXPECT_EXIT(xmalloc((size_t)-1 / 2), testing::ExitedWithCode(1),
                "out of memory; can not allocate [0-9]+ bytes");
}

} // namespace
