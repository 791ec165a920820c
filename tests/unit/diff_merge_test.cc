// diff3_run: merges with conflict markers, the ed-script outputs, the listing,
// the option rules and exit statuses, and the properties every merge has on
// random texts.
#include "diffrun.h"
#include "diff_testutil.h"

#include <getopt.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

std::string out, err;
void cap_write(const char *text, size_t n) { out.append(text, n); }
void cap_stdout(const char *text) { out += text; }
void cap_error(const char *format, const char *a, const char *b)
{
    char buf[4096];
    snprintf(buf, sizeof buf, format, a ? a : "", b ? b : "");
    err += buf;
    err += '\n';
}
const struct diff_callbacks capture = {cap_write, nullptr, cap_stdout, cap_error};

std::string lines(std::initializer_list<const char *> ls)
{
    std::string s;
    for (auto l : ls)
        s += std::string(l) + "\n";
    return s;
}

struct Merge : ::testing::Test {
    std::string dir;
    void SetUp() override
    {
        char templ[] = "/tmp/trk-diff3-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(templ));
        dir = templ;
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(0, system(cmd.c_str()));
    }
    std::string path(const std::string &name) { return dir + "/" + name; }
    void put(const std::string &name, const std::string &text)
    {
        std::ofstream(path(name), std::ios::binary) << text;
    }
    int diff3(std::vector<std::string> args)
    {
        out.clear();
        err.clear();
        args.insert(args.begin(), "diff3");
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        char cwd[4096];
        EXPECT_NE(nullptr, getcwd(cwd, sizeof cwd));
        EXPECT_EQ(0, chdir(dir.c_str()));
        int rc = diff3_run((int) argv.size() - 1, argv.data(), nullptr, &capture);
        EXPECT_EQ(0, chdir(cwd));
        return rc;
    }
    // The program's merge: -E -am with three labels.
    int merge(const std::string &mine, const std::string &old, const std::string &yours)
    {
        put("mine", mine);
        put("old", old);
        put("yours", yours);
        return diff3({"-E", "-am", "-L", "M", "-L", "O", "-L", "Y", "mine", "old", "yours"});
    }
};

std::string numbered(int n, int changed = 0, const char *text = "")
{
    std::string s;
    for (int i = 1; i <= n; i++)
        s += (i == changed ? std::string(text) : std::to_string(i)) + "\n";
    return s;
}

TEST_F(Merge, MergeCases)
{
    std::string old = numbered(20);
    struct {
        const char *what;
        std::string mine, yours;
        int rc;
        std::string expect;
    } cases[] = {
        {"mine equals old", old, numbered(20, 7, "y"), 0, numbered(20, 7, "y")},
        {"yours equals old", numbered(20, 7, "m"), old, 0, numbered(20, 7, "m")},
        {"same change both", numbered(20, 4, "s"), numbered(20, 4, "s"), 0, numbered(20, 4, "s")},
        {"same addition both", "0\n" + old, "0\n" + old, 0, "0\n" + old},
        {"far apart", numbered(20, 2, "m"), numbered(20, 10, "y"), 0,
         numbered(20, 2, "m").replace(numbered(20, 2, "m").find("\n10\n") + 1, 3, "y\n")},
        {"both ends", numbered(20, 1, "first"), numbered(20, 20, "last"), 0,
         numbered(20, 1, "first").replace(numbered(20, 1, "first").rfind("20\n"), 3, "last\n")},
        {"conflict", numbered(20, 3, "m3"), numbered(20, 3, "y3"), 1,
         lines({"1", "2", "<<<<<<< M", "m3", "=======", "y3", ">>>>>>> Y"})
             + numbered(20).substr(numbered(3).size())},
    };
    for (auto &c : cases) {
        EXPECT_EQ(c.rc, merge(c.mine, old, c.yours)) << c.what << "\n" << err;
        EXPECT_EQ(c.expect, out) << c.what;
    }
}

TEST_F(Merge, ConflictAtEndOfFileWithoutNewline)
{
    EXPECT_EQ(1, merge("a\nm", "a\nb", "a\ny"));
    EXPECT_EQ("a\n<<<<<<< M\nm=======\ny>>>>>>> Y\n", out);
}

TEST_F(Merge, MergeWithItselfGivesTheFile)
{
    std::mt19937 rng(7);
    for (int iter = 0; iter < 100; iter++) {
        std::string f;
        for (int n = rng() % 25; n > 0; n--)
            f += std::string(1, "abc."[rng() % 4]) + "\n";
        EXPECT_EQ(0, merge(f, f, f));
        EXPECT_EQ(f, out);
        std::string base = f + "extra\n";
        EXPECT_EQ(0, merge(f, base, f));
        EXPECT_EQ(f, out);
    }
}

TEST_F(Merge, EdScripts)
{
    put("old", lines({"a", "b", "c", "d"}));
    put("mine", lines({"a", "B", "c", "d"}));
    put("yours", lines({"a", "b", "c", ".d"}));
    EXPECT_EQ(0, diff3({"-e", "mine", "old", "yours"}));
    EXPECT_EQ("4c\n..d\n.\n4s/^\\.//\n", out);
    EXPECT_EQ(0, diff3({"-e", "-i", "mine", "old", "yours"}));
    EXPECT_EQ("4c\n..d\n.\n4s/^\\.//\nw\nq\n", out);

    // A conflict whose new text starts with a dot, followed by a line of
    // MYFILE that starts with one too: the fix-up must stop at the marker.
    put("old", lines({"a", "b", ".keep"}));
    put("mine", lines({"a", "m", ".keep"}));
    put("yours", lines({"a", ".y", ".keep"}));
    EXPECT_EQ(1, diff3({"-E", "-L", "M", "-L", "O", "-L", "Y", "mine", "old", "yours"}));
    EXPECT_EQ("2a\n=======\n..y\n>>>>>>> Y\n.\n4s/^\\.//\n1a\n<<<<<<< M\n.\n", out);
    EXPECT_EQ(1, diff3({"-A", "-L", "M", "-L", "O", "-L", "Y", "mine", "old", "yours"}));
    EXPECT_EQ("2a\n||||||| O\nb\n=======\n..y\n>>>>>>> Y\n.\n4,6s/^\\.//\n1a\n<<<<<<< M\n.\n", out);
}

TEST_F(Merge, OverlapAndEasyOnly)
{
    put("old", lines({"1", "2", "3", "4", "5", "6", "7", "8"}));
    put("mine", lines({"1", "m2", "3", "4", "5", "6", "7", "8"}));
    put("yours", lines({"1", "y2", "3", "4", "5", "6", "7", "y8"}));
    EXPECT_EQ(0, diff3({"-3", "mine", "old", "yours"}));
    EXPECT_EQ("8c\ny8\n.\n", out);
    EXPECT_EQ(0, diff3({"-x", "mine", "old", "yours"}));
    EXPECT_EQ("2c\ny2\n.\n", out);
    EXPECT_EQ(1, diff3({"-X", "mine", "old", "yours"}));
    EXPECT_EQ(0u, out.find("2a\n=======\ny2\n>>>>>>> yours\n.\n1a\n<<<<<<< mine\n.\n")) << out;
}

TEST_F(Merge, Listing)
{
    put("old", lines({"a", "b", "c"}));
    put("mine", lines({"a", "m", "c"}));
    put("yours", lines({"a", "b", "c", "z"}));
    EXPECT_EQ(0, diff3({"mine", "old", "yours"}));
    EXPECT_EQ("====1\n1:2c\n  m\n2:2c\n3:2c\n  b\n====3\n1:3a\n2:3a\n3:4c\n  z\n", out);
    EXPECT_EQ(0, diff3({"-T", "old", "mine", "old"}));
    EXPECT_EQ("====2\n1:2c\n3:2c\n\tb\n2:2c\n\tm\n", out);
}

TEST_F(Merge, Errors)
{
    put("f", "x\n");
    mkdir(path("d").c_str(), 0777);
    const std::string hint = "Try `diff3 --help' for more information.\n";
    struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"f", "-", "-"}, "`-' specified for more than one input file\n"},
        {{"f", "d", "f"}, "d: Is a directory\n"},
        {{"f", "nope", "f"}, "nope: No such file or directory\n"},
        {{"-m", "-i", "f", "f", "f"}, "incompatible options\n" + hint},
        {{"-e", "-x", "f", "f", "f"}, "incompatible options\n" + hint},
        {{"-L", "a", "f", "f", "f"}, "incompatible options\n" + hint},
        {{"-E", "-L", "a", "-L", "b", "-L", "c", "-L", "d", "f", "f", "f"},
         "Too many labels were given.  The limit is 3.\n" + hint},
        {{"f", "f"}, "missing operand\n" + hint},
        {{"f", "f", "f", "f"}, "extra operand\n" + hint},
        {{"-Q", "f", "f", "f"}, hint},
    };
    optind = 3;
    for (auto &c : cases) {
        EXPECT_EQ(2, diff3(c.args)) << c.args[0];
        EXPECT_EQ(c.err, err) << c.args[0];
        EXPECT_EQ(3, optind);
    }
    optind = 1;
    EXPECT_EQ(0, diff3({"--help"}));
    EXPECT_EQ(0u, out.find("Usage: diff3 [OPTION]... MYFILE OLDFILE YOURFILE\n\n")) << out;
    EXPECT_EQ(0, diff3({"-v"}));
    EXPECT_NE(std::string::npos, out.find("version"));
}

TEST_F(Merge, BinaryInputIsTrouble)
{
    put("b0", std::string("a\0b\n", 4));
    put("b1", std::string("a\0c\n", 4));
    EXPECT_EQ(2, diff3({"-m", "b0", "b1", "b0"}));
    EXPECT_NE(std::string::npos, err.find("diff error: Binary files")) << err;
    EXPECT_EQ(0, diff3({"-a", "-m", "b0", "b1", "b1"}));
    EXPECT_EQ(std::string("a\0b\n", 4), out);
}

// Texts made mostly of long runs of empty lines and braces, which two
// comparisons can pair in different ways, edited in stretches long enough to
// widen the second comparison's horizon.
struct Texts {
    std::mt19937 rng{20};
    std::vector<std::string> lines(size_t n)
    {
        static const char *const alphabet[] = {"", "", "", "}", "}", "a", "b", "."};
        std::vector<std::string> ls;
        while (ls.size() < n) {
            std::string l = std::string(alphabet[rng() % 8]) + "\n";
            bool repeated = l == "\n" || l == "}\n";
            size_t run = repeated && rng() % 2 ? 2 + rng() % 19 : 1;
            ls.insert(ls.end(), std::min(run, n - ls.size()), l);
        }
        return ls;
    }
    std::vector<std::string> text()
    {
        static const int sizes[] = {20, 60, 300};
        int size = sizes[rng() % 3];
        return lines(rng() % size);
    }
    // AT_LEAST + up to four insertions, deletions or replacements of up to 20 lines.
    std::vector<std::string> edit(std::vector<std::string> ls, int at_least = 0)
    {
        for (int e = at_least + rng() % 5; e > 0; e--) {
            size_t pos = rng() % (ls.size() + 1), n = 1 + rng() % 20;
            size_t end = std::min(ls.size(), pos + n);
            std::vector<std::string> with;
            if (rng() % 3 != 1)
                with = lines(rng() % 3 == 0 ? n : rng() % (n + 1));
            if (rng() % 3 == 0)
                end = pos;
            ls.erase(ls.begin() + pos, ls.begin() + end);
            ls.insert(ls.begin() + pos, with.begin(), with.end());
        }
        return ls;
    }
};

struct MergeProperties : Merge {
    // Runs one output option on the files mine, old and yours; with EXPECT,
    // an ed script must turn MYFILE into it, else it must be empty.
    void ed_mode(const char *opt, const std::string &mine, const std::string *expect,
                 const std::string &what)
    {
        EXPECT_EQ(0, diff3({opt, "mine", "old", "yours"})) << what << " " << opt;
        if (!expect) {
            EXPECT_EQ("", out) << what << " " << opt;
            return;
        }
        std::string edited;
        EXPECT_TRUE(apply_ed(mine, out, &edited)) << what << " " << opt << "\n" << out;
        EXPECT_EQ(*expect, edited) << what << " " << opt;
    }
    // MYFILE equal to OLDFILE gives YOURFILE, YOURFILE equal to OLDFILE gives
    // MYFILE, both equal gives that text: without a conflict, in the merge
    // and (with ED_MODES) in every ed script that carries changes. WHICH
    // picks one of the three, or all with -1.
    void check(const std::string &m, const std::string &o, const std::string &y,
               const std::string &what, int which, bool ed_modes)
    {
        struct {
            const char *name;
            const std::string &mine, &yours, &expect;
        } cases[] = {
            {"mine equals old", o, y, y},
            {"yours equals old", m, o, m},
            {"mine equals yours", m, m, m},
        };
        for (int i = 0; i < 3; i++) {
            if (which >= 0 && i != which)
                continue;
            auto &c = cases[i];
            std::string w = what + ": " + c.name;
            EXPECT_EQ(0, merge(c.mine, o, c.yours)) << w << "\n" << out;
            EXPECT_EQ(c.expect, out) << w;
            bool same_change = i == 2;      // -m alone brackets changes made by both
            if (!same_change) {
                EXPECT_EQ(0, diff3({"-m", "mine", "old", "yours"})) << w << " -m";
                EXPECT_EQ(c.expect, out) << w << " -m";
            }
            if (!ed_modes)
                continue;
            const std::string *apply = i == 0 ? &c.expect : nullptr;
            for (const char *opt : {"-e", "-E", "-3"})
                ed_mode(opt, c.mine, apply, w);
            for (const char *opt : {"-x", "-X"})
                ed_mode(opt, c.mine, nullptr, w);
            if (!same_change)
                ed_mode("-A", c.mine, apply, w);
        }
    }
};

TEST_F(MergeProperties, FixedCases)
{
    std::string old23 = std::string(7, '\n') + "a\n" + std::string(15, '\n');
    std::string braces8 = lines({"}", "}", "}", "}", "}", "}", "}", "}"});
    std::string added = lines({"}", "b", "", "", "x", "b", "", "a", "", "", "", "}", "", "x", "",
                               "", "b", "", "x", "x"});
    struct {
        const char *what;
        std::string mine, old, yours, merged;
    } cases[] = {
        // YOURFILE's deletion compares as two hunks, 8d7 and 13,23d11.
        {"split deletion", "top\n" + old23, old23, std::string(11, '\n'),
         "top\n" + std::string(11, '\n')},
        // MYFILE's empty lines at the top and YOURFILE's additions pair in
        // different ways with YOURFILE's lines.
        {"additions in runs", "\n\n\n\n}\n\n\n\nx\n\nx\n", "}\n\n\n\nx\n\nx\n", added,
         "\n\n\n\n" + added},
        // MYFILE turns an empty line and b into a; a comparison that splits
        // that change may slide its empty line down the run, onto the one
        // YOURFILE deletes, so that both seem to delete the same line.
        {"change beside a run", "a\n\n\n" + braces8, "\nb\n\n\n" + braces8, "\nb\n\n}\n}\n\n",
         "a\n\n}\n}\n\n"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(0, merge(c.mine, c.old, c.yours)) << c.what << "\n" << out;
        EXPECT_EQ(c.merged, out) << c.what;
        check(c.mine, c.old, c.yours, c.what, -1, true);
    }
}

TEST_F(MergeProperties, RandomTexts)
{
    Texts t;
    for (int iter = 0; iter < 2000 && !HasFailure(); iter++) {
        auto old = t.text();
        std::string mine = join(t.edit(old)), yours = join(t.edit(old));
        check(mine, join(old), yours, "triple " + std::to_string(iter), iter % 3, iter % 8 == 0);
    }
}

// Changes on the two sides of a line that neither side touches: both
// arrive, whatever the runs around them.
TEST_F(MergeProperties, ChangesApartBothArrive)
{
    Texts t;
    for (int iter = 0; iter < 400 && !HasFailure(); iter++) {
        auto head = t.text(), tail = t.text();
        auto join3 = [](const std::vector<std::string> &h, const std::vector<std::string> &tl) {
            return join(h) + "anchor\n" + join(tl);
        };
        std::string old = join3(head, tail), mine = join3(t.edit(head, 1), tail),
                    yours = join3(head, t.edit(tail, 1));
        std::string both
            = mine.substr(0, mine.find("anchor\n")) + yours.substr(yours.find("anchor\n"));
        if (iter % 2)
            std::swap(mine, yours);
        std::string what = "triple " + std::to_string(iter);
        EXPECT_EQ(0, merge(mine, old, yours)) << what << "\n" << out;
        EXPECT_EQ(both, out) << what;
        EXPECT_EQ(0, diff3({"-m", "mine", "old", "yours"})) << what;
        EXPECT_EQ(both, out) << what;
    }
}

// The system's diff3 is an independent peer: where both merge cleanly, they
// hold the same lines, as many times each. (The order may differ: a change
// inside a run of equal lines may land elsewhere in the run, and where
// either finds a conflict, its placement may differ.)
TEST_F(MergeProperties, CleanMergesAgreeWithThePeer)
{
    const char *peer = "/usr/bin/diff3";
    if (access(peer, X_OK) != 0)
        GTEST_SKIP() << peer << " is not installed";
    Texts t;
    int compared = 0;
    for (int iter = 0; iter < 200 && !HasFailure(); iter++) {
        auto old = t.text();
        std::string mine = join(t.edit(old)), yours = join(t.edit(old));
        int rc = merge(mine, join(old), yours);
        std::string cmd = std::string(peer) + " -E -am -L M -L O -L Y '" + path("mine") + "' '"
                          + path("old") + "' '" + path("yours") + "' >'" + path("peer") + "'";
        int status = system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        if (rc != 0 || WEXITSTATUS(status) != 0)
            continue;
        std::ifstream in(path("peer"), std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto theirs = split_lines(text), ours = split_lines(out);
        std::sort(theirs.begin(), theirs.end());
        std::sort(ours.begin(), ours.end());
        EXPECT_EQ(theirs, ours) << "triple " << iter << "\n" << out;
        compared++;
    }
    EXPECT_GT(compared, 50);
}

}  // namespace
