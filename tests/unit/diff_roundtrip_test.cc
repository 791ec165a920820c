// Round-trip properties on random file pairs with a fixed seed: the RCS and
// ed scripts rebuild the second file, patch accepts the context and unified
// output, and -d finds an edit of minimal cost.
#include "diffrun.h"
#include "diff_testutil.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

// Feeds generated file pairs to diff_run and checks the output by applying it or by measuring its
// cost. The fixture writes the two texts as A and B in a temporary directory and runs diff on
// them. The output collects in out, which diff clears first, so a test must use it before the next
// call. apply_rcs, apply_ed and patch rebuild the second text from it, while lcs gives the lowest
// possible number of changed lines. The last test uses files of about 64 KiB.
std::string out;
void cap_write(const char *text, size_t n) { out.append(text, n); }
void cap_error(const char *, const char *, const char *) {}
const struct diff_callbacks capture = {cap_write, nullptr, nullptr, cap_error};

// Applies an RCS-format script; every number refers to the original file.
bool apply_rcs(const std::string &original, const std::string &script, std::string *result)
{
    std::vector<std::string> in = split_lines(original), cmds = split_lines(script), res;
    size_t done = 0;                    // original lines consumed
    for (size_t c = 0; c < cmds.size();) {
        char op;
        long line, count;
        if (sscanf(cmds[c].c_str(), "%c%ld %ld", &op, &line, &count) != 3)
            return false;
        c++;
        // An addition goes after the named line, a deletion starts at it. For a, b, c and the
        // script "d2 1", "a2 1", "x", the deletion copies a and moves done to 2, the addition
        // copies nothing more and appends x, and the tail loop adds c.
        size_t upto = op == 'd' ? line - 1 : line;
        // Commands must come in ascending order: a target before done would need lines that were
        // already passed over.
        if (upto < done || upto > in.size())
            return false;
        while (done < upto)
            res.push_back(in[done++]);
        if (op == 'd') {
            done += count;
        } else if (op == 'a') {
            // The added lines are taken unparsed, so text that looks like a command stays data.
            for (long i = 0; i < count; i++) {
                if (c >= cmds.size())
                    return false;
                res.push_back(cmds[c++]);
            }
        } else {
            return false;
        }
    }
    while (done < in.size())
        res.push_back(in[done++]);
    *result = join(res);
    return true;
}

struct Roundtrip : ::testing::Test {
    std::string dir;
    // A new fixture object is built for each test, so each starts from the same seed whatever ran
    // before it.
    std::mt19937 rng{20240601};
    void SetUp() override
    {
        char templ[] = "/tmp/trk-diffrt-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(templ));
        dir = templ;
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(0, system(cmd.c_str()));
    }
    std::string path(const char *name) { return dir + "/" + name; }
    void put(const char *name, const std::string &text)
    {
        std::ofstream(path(name), std::ios::binary) << text;
    }
    std::string get(const char *name)
    {
        std::ifstream in(path(name), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    int diff(std::vector<std::string> args)
    {
        out.clear();
        args.insert(args.begin(), "diff");
        args.push_back(path("A"));
        args.push_back(path("B"));
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        return diff_run((int) argv.size() - 1, argv.data(), nullptr, &capture);
    }
    std::string random_line(const std::string &alpha)
    {
        std::string l;
        for (int n = rng() % 4; n > 0; n--)
            l += alpha[rng() % alpha.size()];
        return l + "\n";
    }
    // A random file and an edited copy; either may lack its final newline.
    void random_pair(std::string *a, std::string *b)
    {
        static const char *alphas[] = {"ab", "abc", "abcdefgh", ". a", " \tab"};
        std::string alpha = alphas[rng() % 5];
        std::vector<std::string> la;
        for (int n = rng() % 30; n > 0; n--)
            la.push_back(random_line(alpha));
        std::vector<std::string> lb = la;
        for (int e = rng() % 7; e > 0; e--) {
            // pos may equal the size, which is right for an insertion at the end; erasing and
            // replacing clamp it to the last line.
            size_t pos = lb.empty() ? 0 : rng() % (lb.size() + 1);
            switch (rng() % 3) {
            case 0:
                if (!lb.empty())
                    lb.erase(lb.begin() + std::min(pos, lb.size() - 1));
                break;
            case 1: lb.insert(lb.begin() + pos, random_line(alpha)); break;
            default:
                if (!lb.empty())
                    lb[std::min(pos, lb.size() - 1)] = random_line(alpha);
            }
        }
        *a = join(la);
        *b = join(lb);
        // About one nonempty text in five loses its last byte. That leaves an incomplete line or,
        // when the last line is empty, removes that line: "a\n\n" becomes "a\n".
        if (!a->empty() && rng() % 5 == 0)
            a->pop_back();
        if (!b->empty() && rng() % 5 == 0)
            b->pop_back();
    }
};

// Fills a table where t[i][j] is the length of the longest common subsequence of the first i lines
// of x and the first j lines of y; row and column 0 stay 0 for an empty side.
size_t lcs(const std::vector<std::string> &x, const std::vector<std::string> &y)
{
    std::vector<std::vector<size_t>> t(x.size() + 1, std::vector<size_t>(y.size() + 1, 0));
    for (size_t i = 1; i <= x.size(); i++)
        for (size_t j = 1; j <= y.size(); j++)
            t[i][j] = x[i - 1] == y[j - 1] ? t[i - 1][j - 1] + 1 : std::max(t[i - 1][j], t[i][j - 1]);
    return t[x.size()][y.size()];
}

// Lines deleted plus lines inserted, counted from the normal format.
size_t edit_cost(const std::string &normal)
{
    // Each data line carries its marker, so headers such as 2c2, the --- separator and the
    // missing-newline note are not counted; a changed line counts twice.
    size_t cost = 0;
    for (auto &l : split_lines(normal))
        if (l.compare(0, 2, "< ") == 0 || l.compare(0, 2, "> ") == 0)
            cost++;
    return cost;
}

TEST_F(Roundtrip, RcsAndEdScriptsRebuildTheSecondFile)
{
    for (int iter = 0; iter < 400; iter++) {
        std::string a, b, got;
        random_pair(&a, &b);
        put("A", a);
        put("B", b);
        int rc = diff({"-n"});
        ASSERT_EQ(a == b ? 0 : 1, rc);
        ASSERT_TRUE(apply_rcs(a, out, &got)) << out;
        ASSERT_EQ(b, got) << "A=" << a << "\nB=" << b << "\nscript:\n" << out;
        if (a.empty() || b.empty() || a.back() != '\n' || b.back() != '\n')
            continue;                   // ed cannot express a missing newline
        diff({"-e"});
        ASSERT_TRUE(apply_ed(a, out, &got)) << out;
        ASSERT_EQ(b, got) << "A=" << a << "\nB=" << b << "\nscript:\n" << out;
    }
}

TEST_F(Roundtrip, MinimalOutputHasTheLcsCost)
{
    for (int iter = 0; iter < 300; iter++) {
        std::string a, b;
        random_pair(&a, &b);
        put("A", a);
        put("B", b);
        std::vector<std::string> la = split_lines(a), lb = split_lines(b);
        // Each line kept in common saves one deletion and one insertion. For a, b, c against a, x,
        // c the common length is 2, so the bound is 3 + 3 - 4 = 2: delete b, insert x.
        size_t bound = la.size() + lb.size() - 2 * lcs(la, lb);
        diff({"-d"});
        ASSERT_EQ(bound, edit_cost(out)) << "A=" << a << "\nB=" << b << "\n" << out;
        // Without -d the result may cost more than the minimum, never less.
        diff({});
        ASSERT_LE(bound, edit_cost(out));
    }
}

TEST_F(Roundtrip, PatchAcceptsContextAndUnifiedOutput)
{
    if (system("patch --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "patch is not installed";
    const std::vector<std::vector<std::string>> styles = {{"-u"}, {"-c"}, {"-U0"}, {"-C1"}};
    for (int iter = 0; iter < 60; iter++) {
        std::string a, b;
        random_pair(&a, &b);
        if (a == b)
            continue;
        put("A", a);
        put("B", b);
        for (auto &style : styles) {
            diff(style);
            put("P", out);
            std::string cmd = "patch -s -o '" + path("R") + "' '" + path("A") + "' '" + path("P")
                              + "' >/dev/null 2>&1";
            ASSERT_EQ(0, system(cmd.c_str())) << style[0] << "\n" << out;
            ASSERT_EQ(b, get("R")) << style[0] << "\nA=" << a << "\nB=" << b << "\n" << out;
        }
    }
}

// Large files take the mapped path: the added newline and the sentinel must
// land in writable room, also when the size is a multiple of the page size.
TEST_F(Roundtrip, LargeFiles)
{
    std::string a;
    // The lines are at most 26 bytes long, so a loop that stops within 40 bytes of the target
    // cannot pass it, and the count of x below cannot wrap around.
    for (int i = 0; a.size() < 65536 - 40; i++)
        a += "line " + std::to_string(i) + " of a large file\n";
    a += std::string(65536 - a.size() - 1, 'x');
    a += 'y';                           // 65536 bytes, no final newline
    ASSERT_EQ(65536u, a.size());
    std::string b = a;
    b.replace(b.find("line 300 "), 4, "LINE");
    b.insert(b.find("line 2000 "), "new\n");
    b += "\n";
    put("A", a);
    put("B", b);
    std::string got;
    ASSERT_EQ(1, diff({"-n"}));
    ASSERT_TRUE(apply_rcs(a, out, &got));
    EXPECT_EQ(b, got);
    // Thousands of distinct lines grow the class index; matches must survive.
    EXPECT_EQ("d301 1\na301 1\nLINE 300 of a large file\na2000 1\nnew\nd", out.substr(0, 52));
    ASSERT_EQ(1, diff({"-u"}));
    EXPECT_NE(std::string::npos, out.find("\\ No newline at end of file\n")) << out;
    put("B", a);
    EXPECT_EQ(0, diff({}));
    EXPECT_EQ("", out);
    std::string bin = a;
    // 70000 % 65536 is 4464, far into the file. The second zero byte, at 10, goes into A only, so
    // the two files differ.
    bin[70000 % bin.size()] = '\0';
    put("B", bin);
    bin[10] = '\0';
    put("A", bin);
    EXPECT_EQ(1, diff({}));
    EXPECT_NE(std::string::npos, out.find("Binary files ")) << out;
    put("A", bin);
    put("B", bin);
    EXPECT_EQ(0, diff({}));
}

}  // namespace
