// diff_run through a capturing callbacks record: the formats, the options and
// their errors, directories and exit statuses.
#include "diffrun.h"

#include <getopt.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

// Runs diff_run in-process with capture as its callbacks and compares exit status, output and
// diagnostics with expected text. DiffRun gives each test its own temporary directory; put creates
// the inputs, and run changes into that directory, so messages hold bare names like A and B, and
// returns the status: 0 for no difference, 1 for differences, 2 for trouble. Output and
// diagnostics land in out and err, which run clears first, so a test must look at them before its
// next call. DiffDirs adds a pair of directory trees on top.
std::string out, err;

void cap_write(const char *text, size_t n) { out.append(text, n); }
void cap_flush() {}
// Appends to the same string as cap_write, so the tests see both channels as one text in the order
// of the calls.
void cap_stdout(const char *text) { out += text; }
void cap_error(const char *format, const char *a, const char *b)
{
    char buf[4096];
    // A null argument is undefined behaviour for %s, so an unused one becomes an empty string.
    snprintf(buf, sizeof buf, format, a ? a : "", b ? b : "");
    err += buf;
    err += '\n';
}
const struct diff_callbacks capture = {cap_write, cap_flush, cap_stdout, cap_error};

struct DiffRun : ::testing::Test {
    std::string dir;
    void SetUp() override
    {
        char templ[] = "/tmp/trk-diff-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(templ));
        dir = templ;
        out.clear();
        err.clear();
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
    void mkdir_(const std::string &name) { ASSERT_EQ(0, mkdir(path(name).c_str(), 0777)); }
    // Runs diff_run on ARGS (file operands are used as given) in the
    // temporary directory; returns the result, with out and err captured.
    int run(std::vector<std::string> args, const struct diff_callbacks *cb = &capture,
            const char *outname = nullptr)
    {
        out.clear();
        err.clear();
        args.insert(args.begin(), "diff");
        std::vector<std::string> copy = args;
        std::vector<char *> argv;
        for (auto &a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        char cwd[4096];
        EXPECT_NE(nullptr, getcwd(cwd, sizeof cwd));
        // The working directory belongs to the whole process, so it is put back before returning.
        EXPECT_EQ(0, chdir(dir.c_str()));
        int rc = diff_run((int) argv.size() - 1, argv.data(), outname, cb);
        EXPECT_EQ(0, chdir(cwd));
        return rc;
    }
};

// One row of FormatTable: a and b become the files A and B, opts go before these two names, and rc
// and expect are the exit status and the exact output.
struct format_case {
    const char *what;
    const char *a, *b;
    std::vector<std::string> opts;
    int rc;
    const char *expect;
};

TEST_F(DiffRun, FormatTable)
{
    const char *abc = "a\nb\nc\n", *axc = "a\nx\nc\n";
    const format_case cases[] = {
        {"normal", abc, axc, {}, 1, "2c2\n< b\n---\n> x\n"},
        {"rcs", abc, axc, {"-n"}, 1, "d2 1\na2 1\nx\n"},
        {"ed", abc, axc, {"-e"}, 1, "2c\nx\n.\n"},
        {"forward ed", abc, axc, {"-f"}, 1, "c2\nx\n.\n"},
        {"unified", abc, axc, {"-L", "L0", "-L", "L1", "-u"}, 1,
         "--- L0\n+++ L1\n@@ -1,3 +1,3 @@\n a\n-b\n+x\n c\n"},
        {"context", abc, axc, {"-L", "L0", "-L", "L1", "-c"}, 1,
         "*** L0\n--- L1\n***************\n*** 1,3 ****\n  a\n! b\n  c\n--- 1,3 ----\n"
         "  a\n! x\n  c\n"},
        {"context 1", "1\n2\n3\n4\n5\n", "1\n2\nX\n4\n5\n", {"-C1", "-L", "a", "-L", "b"}, 1,
         "*** a\n--- b\n***************\n*** 2,4 ****\n  2\n! 3\n  4\n--- 2,4 ----\n  2\n! X\n"
         "  4\n"},
        {"unified 0 insert", "1\n2\n3\n4\n5\n6\n", "1\n2\n3\n4\n5\nn\n6\n",
         {"-U0", "-L", "a", "-L", "b"}, 1, "--- a\n+++ b\n@@ -5,0 +6 @@\n+n\n"},
        {"insert first", "b\n", "a\nb\n", {}, 1, "0a1\n> a\n"},
        {"insert first rcs", "b\n", "a\nb\n", {"-n"}, 1, "a0 1\na\n"},
        {"delete last", "a\nb\n", "a\n", {}, 1, "2d1\n< b\n"},
        {"delete last rcs", "a\nb\n", "a\n", {"-n"}, 1, "d2 1\n"},
        {"no newline 0", "a", "a\n", {}, 1,
         "1c1\n< a\n\\ No newline at end of file\n---\n> a\n"},
        {"no newline 1 rcs", "a\n", "a", {"-n"}, 1, "d1 1\na1 1\na"},
        {"no newline unified", "x\na", "y\na", {"-u", "-L", "a", "-L", "b"}, 1,
         "--- a\n+++ b\n@@ -1,2 +1,2 @@\n-x\n+y\n a\n\\ No newline at end of file\n"},
        {"same incomplete line", "x\na", "y\na", {}, 1, "1c1\n< x\n---\n> y\n"},
        {"dot in ed", "a\n", "a\n.\n", {"-e"}, 1, "1a\n..\n.\n2s/^\\.\\././\n"},
        {"empty files", "", "", {}, 0, ""},
        {"empty vs line", "", "a\n", {}, 1, "0a1\n> a\n"},
        {"identical", abc, abc, {"-u"}, 0, ""},
        {"identical sdiff", "a\n", "a\n", {"-y", "-W", "20"}, 0, "a\ta\n"},
        {"identical ifdef", "a\n", "a\n", {"-DX"}, 0, "a\n"},
        {"all changed", "a\nb\n", "c\nd\n", {}, 1, "1,2c1,2\n< a\n< b\n---\n> c\n> d\n"},
        {"repeated lines", "a\na\na\n", "a\na\n", {}, 1, "3d2\n< a\n"},
        {"-b inner", "x  y\n", "x y\n", {"-b"}, 0, ""},
        {"-b trailing", "x \n", "x\n", {"-b"}, 0, ""},
        {"-b leading", " x\n", "x\n", {"-b"}, 1, "1c1\n<  x\n---\n> x\n"},
        {"-w leading", " x\n", "x\n", {"-w"}, 0, ""},
        {"-w inner", "x  y\n", "xy\n", {"-w"}, 0, ""},
        {"-i", "ABC\n", "abc\n", {"-i"}, 0, ""},
        {"-B", "a\nb\n", "a\n\n\nb\n", {"-B"}, 0, ""},
        {"-I all match", "a\nfoo1\nb\n", "a\nfoo2\nb\n", {"-I", "foo"}, 0, ""},
        {"-I one not", "a\nfoo1\nb\n", "a\nfoo2\nbar\n", {"-I", "foo"}, 1,
         "2,3c2,3\n< foo1\n< b\n---\n> foo2\n> bar\n"},
        {"ifdef", abc, axc, {"-DX"}, 1,
         "a\n#ifndef X\nb\n#else /* X */\nx\n#endif /* X */\nc\n"},
        {"ifdef group one", "a\nb\n", "b\n",
         {"--old-group-format=%(n=1?one:many)\n", "--unchanged-group-format="}, 1, "one\n"},
        {"ifdef group many", "a\nb\nc\n", "c\n",
         {"--old-group-format=%(n=1?one:many)\n", "--unchanged-group-format="}, 1, "many\n"},
        {"ifdef line number", "a\nb\n", "a\nc\n", {"--line-format=%dn %L"}, 1,
         "1 a\n2 b\n2 c\n"},
        {"ifdef char literal", "a\n", "b\n", {"--old-line-format=%c'x'%L", "--new-line-format="},
         1, "xa\n"},
        {"ifdef malformed", "a\n", "b\n", {"--changed-group-format=%q%<"}, 1, "%qa\n"},
        {"sdiff slash", "a\n", "b", {"-y", "-W", "20"}, 1, "a     /\tb\n"},
        {"sdiff backslash", "a", "b\n", {"-y", "-W", "20"}, 1, "a     \\\tb\n"},
        {"sdiff suppress", "a\nb\n", "a\nc\n", {"-y", "-W", "20", "--suppress-common-lines"}, 1,
         "b     |\tc\n"},
        {"expand tabs", "a\tb\n", "c\n", {"-t"}, 1, "1c1\n< a       b\n---\n> c\n"},
        {"initial tab", "a\n", "b\n", {"-T"}, 1, "1c1\n<\ta\n---\n>\tb\n"},
        {"brief", "a\n", "b\n", {"-q"}, 1, "Files A and B differ\n"},
        {"report identical", "a\n", "a\n", {"-s"}, 0, "Files A and B are identical\n"},
    };
    for (auto &c : cases) {
        put("A", c.a);
        put("B", c.b);
        std::vector<std::string> args = c.opts;
        args.push_back("A");
        args.push_back("B");
        EXPECT_EQ(c.rc, run(args)) << c.what << "\n" << err;
        if (c.expect) {
            EXPECT_EQ(c.expect, out) << c.what;
        }
    }
}

TEST_F(DiffRun, BinaryFiles)
{
    // The explicit length keeps the text after the zero byte, where a plain literal would end.
    put("A", std::string("a\0b\n", 4));
    put("B", std::string("a\0c\n", 4));
    EXPECT_EQ(1, run({"A", "B"}));
    EXPECT_EQ("Binary files A and B differ\n", out);
    put("B", std::string("a\0b\n", 4));
    EXPECT_EQ(0, run({"A", "B"}));
    EXPECT_EQ("", out);
    put("B", std::string("a\0c\n", 4));
    EXPECT_EQ(1, run({"-a", "A", "B"}));
    EXPECT_EQ(std::string("1c1\n< a\0b\n---\n> a\0c\n", 20), out);
}

TEST_F(DiffRun, MissingNewlineInEdStyleIsTrouble)
{
    put("A", "a");
    put("B", "a\n");
    // An ed script has no way to express a missing final newline, so the run ends in status 2 with
    // no output instead of a script that would give the wrong file.
    EXPECT_EQ(2, run({"-e", "A", "B"}));
    EXPECT_EQ("", out);
    EXPECT_EQ("No newline at end of file A\n", err);
    // The robust styles see a difference.
    EXPECT_EQ(1, run({"-n", "A", "B"}));
}

TEST_F(DiffRun, HunkGroupingByContext)
{
    std::string base, six, seven;
    for (int i = 1; i <= 20; i++)
        base += std::to_string(i) + "\n";
    auto change = [&](int l1, int l2) {
        std::string s;
        for (int i = 1; i <= 20; i++)
            s += (i == l1 || i == l2 ? "x" : std::to_string(i)) + "\n";
        return s;
    };
    put("A", base);
    // With 3 lines of context after one change and 3 before the next, a gap of 6 is filled
    // completely and the two changes share one hunk.
    put("B", change(5, 12));            // 6 unchanged lines between
    run({"-c", "A", "B"});
    EXPECT_EQ(out.find("***************\n"), out.rfind("***************\n")) << out;
    // A gap of 7 leaves one line that neither context covers, so the output splits.
    put("B", change(5, 13));            // 7 unchanged lines between
    run({"-u", "A", "B"});
    size_t hunks = 0;
    // p++ steps past the match just found; without it the search would find the same header again.
    for (size_t p = 0; (p = out.find("\n@@ ", p)) != std::string::npos; p++)
        hunks++;
    EXPECT_EQ(2u, hunks) << out;

    // With -B an ignorable hunk is left out and shrinks the threshold.
    std::string blank = base;
    blank.insert(blank.find("9\n"), "\n");
    put("B", blank);
    EXPECT_EQ(0, run({"-B", "-u", "A", "B"}));
    EXPECT_EQ("", out);
}

TEST_F(DiffRun, FunctionLines)
{
    put("A", "int f()\n{\n  a;\n  b;\n  c;\n  d;\n}\n");
    put("B", "int f()\n{\n  a;\n  b;\n  c;\n  X;\n}\n");
    EXPECT_EQ(1, run({"-p", "-L", "a", "-L", "b", "A", "B"}));
    EXPECT_EQ(0u, out.find("*** a\n--- b\n*************** int f()\n")) << out;
    EXPECT_EQ(1, run({"-u", "-F", "^int", "-L", "a", "-L", "b", "A", "B"}));
    EXPECT_NE(std::string::npos, out.find("@@ -3,5 +3,5 @@ int f()\n")) << out;
}

TEST_F(DiffRun, ContextDigits)
{
    std::string a, b;
    for (int i = 1; i <= 30; i++) {
        a += std::to_string(i) + "\n";
        b += (i == 30 ? "x" : std::to_string(i)) + "\n";
    }
    put("A", a);
    put("B", b);
    EXPECT_EQ(1, run({"-23", "-u", "A", "B"}));
    EXPECT_NE(std::string::npos, out.find("@@ -7,24 +7,24 @@")) << out;
}

TEST_F(DiffRun, OptionErrors)
{
    put("A", "a\n");
    put("B", "b\n");
    // Expected after mistakes in the shape of the command line; a bad option value gets its own
    // message alone.
    const std::string hint = "Try `diff --help' for more information.\n";
    struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-C", "3", "-C", "4", "A", "B"}, "context length specified twice\n"},
        {{"-2", "-3", "A", "B"}, "context length specified twice\n"},
        {{"-C", "3", "-2", "A", "B"}, "context length specified twice\n"},
        {{"-C", "x", "A", "B"}, "invalid context length argument\n"},
        {{"--unified=1a", "A", "B"}, "invalid context length argument\n"},
        {{"-L", "a", "-L", "b", "-L", "c", "A", "B"}, "too many file label options\n"},
        {{"-W", "0", "A", "B"}, "column width must be a positive integer\n"},
        {{"-W", "-5", "A", "B"}, "column width must be a positive integer\n"},
        {{"--horizon-lines=-1", "A", "B"}, "horizon must be a nonnegative integer\n"},
        {{"--horizon-lines=x", "A", "B"}, "horizon must be a nonnegative integer\n"},
        {{"A"}, "missing operand\n" + hint},
        {{"A", "B", "C"}, "extra operand\n" + hint},
        {{"-Z", "A", "B"}, "invalid option -- 'Z'\n" + hint},
        {{"--bogus", "A", "B"}, "unrecognized option '--bogus'\n" + hint},
        {{"-X", "nonexistent", "A", "B"}, "nonexistent: No such file or directory\n"},
        {{"-", "."}, "can't compare - to a directory\n"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(2, run(c.args)) << c.args[0];
        EXPECT_EQ(c.err, err) << c.args[0];
        EXPECT_EQ("", out) << c.args[0];
    }
    EXPECT_EQ(2, run({"A", "B"}, &capture, "outfile"));
    EXPECT_EQ("write callback with output file\n", err);
    EXPECT_EQ(2, run({"-D", "X", ".", "."}));
    EXPECT_EQ("-D option not supported with directories\n", err);
}

TEST_F(DiffRun, NonFatalOptionDiagnostics)
{
    put("A", "a\n");
    put("B", "b\n");
    // Status 1 rather than 2 shows that the conflict is only reported and the comparison goes on,
    // here in the style given last.
    EXPECT_EQ(1, run({"-c", "-u", "-L", "a", "-L", "b", "A", "B"}));
    EXPECT_EQ("conflicting specifications of output style\n", err);
    EXPECT_EQ(0u, out.find("--- a\n+++ b\n@@")) << out;
    EXPECT_EQ(1, run({"--line-format=x", "--old-line-format=y", "A", "B"}));
    EXPECT_EQ("conflicting line format\n", err);
    EXPECT_EQ(1, run({"--old-group-format=x", "--old-group-format=y", "A", "B"}));
    EXPECT_EQ("conflicting group format\n", err);
    EXPECT_EQ(1, run({"--old-group-format=x", "-DX", "A", "B"}));
    EXPECT_EQ("conflicting #ifdef formats\n", err);
    // An invalid pattern is reported without ending the run, and the hunk is still printed. Only
    // the start of the message, the pattern and a colon, is compared.
    EXPECT_EQ(1, run({"-I", "\\(", "A", "B"}));
    EXPECT_EQ(0u, err.find("\\(: ")) << err;
    EXPECT_EQ("1c1\n< a\n---\n> b\n", out);
}

TEST_F(DiffRun, HelpAndVersion)
{
    EXPECT_EQ(0, run({"--help"}));
    EXPECT_EQ(0u, out.find("Usage: diff [OPTION]... FILE1 FILE2\n\n  ")) << out;
    EXPECT_NE(std::string::npos, out.find("\nIf FILE1 or FILE2 is `-', read standard input.\n"));
    EXPECT_EQ(0, run({"-v"}));
    EXPECT_NE(std::string::npos, out.find(" version ")) << out;
    EXPECT_EQ('\n', out.back());
}

TEST_F(DiffRun, RestoresOptionIndexAndResetsState)
{
    put("A", "a\n");
    put("B", "b\n");
    // 7 stands for a value the caller was using; diff_run must put it back after a normal run and
    // after an option error alike.
    optind = 7;
    EXPECT_EQ(1, run({"-u", "-i", "A", "B"}));
    EXPECT_EQ(7, optind);
    EXPECT_EQ(2, run({"-C", "3", "-C", "4", "A", "B"}));
    EXPECT_EQ(7, optind);
    optind = 1;
    // Nothing of the earlier calls' options survives.
    EXPECT_EQ(1, run({"A", "B"}));
    EXPECT_EQ("1c1\n< a\n---\n> b\n", out);
    // The files now differ only in case, so a surviving -i would give 0.
    put("B", "A\n");
    EXPECT_EQ(1, run({"A", "B"}));
}

TEST_F(DiffRun, OutputFileAndNoCallbacks)
{
    put("A", "a\n");
    put("B", "b\n");
    // With no callbacks the output goes to the named file, relative to the test directory that run
    // changes into.
    EXPECT_EQ(1, run({"-n", "A", "B"}, nullptr, "out.txt"));
    std::ifstream in(path("out.txt"));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ("d1 1\na1 1\nb\n", text);
    EXPECT_EQ(2, run({"A", "B"}, nullptr, "no/such/dir/out"));
}

TEST_F(DiffRun, SameFileIsNotRead)
{
    // Opening a fifo would block: equal device and inode must short-cut.
    ASSERT_EQ(0, mkfifo(path("p").c_str(), 0600));
    EXPECT_EQ(0, run({"p", "p"}));
    EXPECT_EQ("", out);
}

TEST_F(DiffRun, QuickBriefComparesSizes)
{
    put("A", "a\n");
    put("B", "bb\n");
    EXPECT_EQ(1, run({"-q", "A", "B"}));
    EXPECT_EQ("Files A and B differ\n", out);
    put("B", "a\n");
    EXPECT_EQ(0, run({"-q", "A", "B"}));
    EXPECT_EQ("", out);
}

TEST_F(DiffRun, LineEqualityAcrossWordBoundaries)
{
    // The middle line is neither in the identical prefix nor the suffix, so
    // its equality is decided by the line table: one differing byte at any
    // place of lines around the word size must count, also a zero byte (as
    // text) and a length that differs only by a trailing zero.
    for (size_t len = 1; len <= 18; len++) {
        std::string line(len, 'q');
        for (size_t k = 0; k < len; k++)
            line[k] = (char) ('a' + k);
        put("A", "a0\n" + line + "\nz0\n");
        put("B", "b0\n" + line + "\nz1\n");
        EXPECT_EQ(1, run({"-a", "A", "B"}));
        EXPECT_EQ("1c1\n< a0\n---\n> b0\n3c3\n< z0\n---\n> z1\n", out) << len;
        for (size_t k = 0; k < len; k++) {
            std::string other = line;
            // Odd places get a zero byte, even places the same letter in upper case, a change of
            // one bit. -a keeps the zero byte from turning the files into binary ones.
            other[k] = k % 2 ? '\0' : (char) (other[k] ^ 0x20);
            put("B", "b0\n" + other + "\nz1\n");
            EXPECT_EQ(1, run({"-a", "A", "B"}));
            EXPECT_EQ(0u, out.find("1,3c1,3\n")) << len << " " << k;
        }
        put("B", "b0\n" + line + std::string(1, '\0') + "\nz1\n");
        EXPECT_EQ(1, run({"-a", "A", "B"}));
        EXPECT_EQ(0u, out.find("1,3c1,3\n")) << len;
    }
}

TEST_F(DiffRun, MappedFilesEndingAtAndInsidePages)
{
    // Files this large are mapped; their data may end exactly at a page end
    // or inside a page, with or without a last newline.
    for (size_t size : {65536u, 65536u + 4096u, 65536u + 100u, 65536u + 4095u}) {
        for (bool newline : {true, false}) {
            std::string body;
            // The margin of 40 bytes is more than one added line, so last0 is never empty and
            // last1[0] exists.
            for (int i = 0; body.size() + 40 < size; i++)
                body += "line " + std::to_string(i) + "\n";
            std::string last0(size - body.size() - (newline ? 1 : 0), 'x');
            std::string last1 = last0;
            last1[0] = 'y';
            std::string end = newline ? "\n" : "";
            put("A", "first\n" + body.substr(6) + last0 + end);
            put("B", "other\n" + body.substr(6) + last1 + end);
            struct stat st;
            ASSERT_EQ(0, stat(path("A").c_str(), &st));
            ASSERT_EQ((off_t) size, st.st_size);
            int lines = 1 + (int) std::count(body.begin() + 6, body.end(), '\n') + 1;
            std::string n = std::to_string(lines);
            std::string nl = newline ? "" : "\\ No newline at end of file\n";
            EXPECT_EQ(1, run({"A", "B"}));
            EXPECT_EQ("1c1\n< first\n---\n> other\n" + n + "c" + n + "\n< " + last0 + "\n" + nl
                          + "---\n> " + last1 + "\n" + nl,
                      out)
                << size << " " << newline;
        }
    }
}

// Adds two directories, d0 and d1, that hold an equal file, a differing file, a file on one side
// only for each side, a subdirectory with a differing file, and a name that is a file in d0 but a
// directory in d1. The base SetUp must run first, because it creates the directory that the rest
// goes into.
struct DiffDirs : DiffRun {
    void SetUp() override
    {
        DiffRun::SetUp();
        mkdir_("d0");
        mkdir_("d1");
        mkdir_("d0/sub");
        mkdir_("d1/sub");
        put("d0/common", "same\n");
        put("d1/common", "same\n");
        put("d0/diff", "one\n");
        put("d1/diff", "two\n");
        put("d0/only0", "x\n");
        put("d1/only1", "y\n");
        put("d0/sub/f", "s0\n");
        put("d1/sub/f", "s1\n");
        put("d0/kind", "file\n");
        mkdir_("d1/kind");
    }
};

TEST_F(DiffDirs, Listing)
{
    // common is equal and prints nothing. Without -r, sub is only named and its differing f is not
    // compared.
    EXPECT_EQ(1, run({"d0", "d1"}));
    EXPECT_EQ("diff d0/diff d1/diff\n1c1\n< one\n---\n> two\n"
              "File d0/kind is a regular file while file d1/kind is a directory\n"
              "Only in d0: only0\n"
              "Only in d1: only1\n"
              "Common subdirectories: d0/sub and d1/sub\n",
              out);
}

TEST_F(DiffDirs, RecursiveNewFilesExcludeAndStart)
{
    // -N compares a file missing on either side with an empty one, hence 1d0 and 0a1, and -r
    // descends into sub. The options are repeated in each header line.
    EXPECT_EQ(1, run({"-r", "-N", "-x", "kind", "d0", "d1"}));
    EXPECT_EQ("diff -r -N -x kind d0/diff d1/diff\n1c1\n< one\n---\n> two\n"
              "diff -r -N -x kind d0/only0 d1/only0\n1d0\n< x\n"
              "diff -r -N -x kind d0/only1 d1/only1\n0a1\n> y\n"
              "diff -r -N -x kind d0/sub/f d1/sub/f\n1c1\n< s0\n---\n> s1\n",
              out);
    // -P does this only for files missing from the first directory, so only1 is compared and only0
    // just named. -S skips names that sort before "only", which leaves out common and diff.
    EXPECT_EQ(1, run({"-P", "-S", "only", "-x", "kind", "d0", "d1"}));
    EXPECT_EQ("Only in d0: only0\n"
              "diff -P -S only -x kind d0/only1 d1/only1\n0a1\n> y\n"
              "Common subdirectories: d0/sub and d1/sub\n",
              out);
    put("excl", "kind\nsub\nonly*\n");
    EXPECT_EQ(1, run({"-q", "-X", "excl", "d0", "d1"}));
    EXPECT_EQ("Files d0/diff and d1/diff differ\n", out);
    // The first pattern removes diff, kind, only0 and only1, so common is left and the status is
    // 0.
    EXPECT_EQ(0, run({"-s", "-x", "[dko]*", "-x", "sub", "d0", "d1"}));
    EXPECT_EQ("Files d0/common and d1/common are identical\n", out);
}

TEST_F(DiffDirs, FileAgainstDirectory)
{
    put("diff", "two\n");
    // The directory is completed with the other operand's name, so this compares diff with
    // d1/diff. For such a single pair no header line precedes the output, as the next call shows.
    EXPECT_EQ(0, run({"diff", "d1"}));
    EXPECT_EQ(1, run({"d0", "diff"}));
    EXPECT_EQ("1c1\n< one\n---\n> two\n", out);
    // A name missing from the directory is trouble here, unlike the "Only in" lines of a directory
    // comparison.
    EXPECT_EQ(2, run({"d0/only0", "d1"}));
    EXPECT_EQ("d1/only0: No such file or directory\n", err);
}

}  // namespace
