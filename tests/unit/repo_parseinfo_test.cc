// The repository configuration TRKROOT/config.
#include "parseinfo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "trk.h"

#include "testutil.h"

namespace {

// parse_config reads once per process, so each case runs in a child that
// reports "result auth perms toplevel lockdir|messages".
std::string run_config(const char *content, int calls = 1)
{
    char tmpl[] = "/tmp/trk-config-XXXXXX";
    EXPECT_NE(mkdtemp(tmpl), nullptr);
    std::string root = tmpl;
    mkdir((root + "/TRKROOT").c_str(), 0777);
    if (content)
        std::ofstream(root + "/TRKROOT/config", std::ios::binary) << content;
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // If parsing hangs, SIGALRM kills the child after 10 seconds. The parent then reads an
        // empty report, which equals no expected string, so the case fails instead of blocking.
        alarm(10);
        // Set after the fork, so neither the hook nor the settings that parse_config changes reach
        // the parent or the next case.
        trk_output_hooks = &capture_hooks;
        int r = 0;
        for (int i = 0; i < calls; i++) {
            r = parse_config(root.c_str());
            if (i == 0)
                unlink((root + "/TRKROOT/config").c_str());  // a second call must not look
        }
        std::string out = std::to_string(r) + " " + std::to_string(system_auth) + " " +
                          std::to_string(preserve_perms) + " " +
                          std::to_string(top_level_admin) + " " +
                          (lock_dir ? lock_dir : "-") + "|" + captured;
        // _exit, unlike exit, runs no atexit handlers and flushes no stdio buffers copied from the
        // parent, so the test runner's pending output is not printed twice.
        if (write(fds[1], out.data(), out.size()) != (ssize_t)out.size())
            _exit(2);
        _exit(0);
    }
    // The parent must drop its own write end: read returns 0 only when no writer is left, and with
    // this copy open the loop below would never end.
    close(fds[1]);
    std::string out;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, n);
    close(fds[0]);
    int status;
    waitpid(pid, &status, 0);
    EXPECT_EQ(system(("rm -rf " + root).c_str()), 0);
    // Each occurrence of the root becomes R, so "/tmp/trk-config-ab12cd/TRKROOT/config" is
    // compared as "R/TRKROOT/config". The loop ends because the replacement cannot contain the
    // path again.
    size_t at = out.find(root);
    while (at != std::string::npos) {       // the temporary path varies
        out.replace(at, root.size(), "R");
        at = out.find(root);
    }
    return out;
}

TEST(Config, Settings)
{
    struct {
        const char *content, *expect;
    } cases[] = {
        {nullptr, "0 1 0 0 -|"},
        {"", "0 1 0 0 -|"},
        {"# comment\n\nSystemAuth=no\nPreservePermissions=yes\nTopLevelAdmin=yes\n"
         "LockDir=/var/lock/trk\nRCSBIN=/usr/bin\n",
         "0 0 1 1 /var/lock/trk|"},
        {"SystemAuth=no", "0 0 0 0 -|"},                   // no final newline
        {"SystemAuth = no\n",
         "0 1 0 0 -|trk: R/TRKROOT/config: unrecognized keyword 'SystemAuth '\n"},
        {"TopLevelAdmin=maybe\nPreservePermissions=\n",
         "0 1 0 0 -|trk: unrecognized value 'maybe' for TopLevelAdmin\n"
         "trk: unrecognized value '' for PreservePermissions\n"},
        {"TopLevelAdmin=yes\njunk line\nSystemAuth=no\n",
         "-1 1 0 1 -|trk: syntax error in R/TRKROOT/config: line 'junk line' is missing '='\n"},
        {"Frobnicate=1\nSystemAuth=no=yes\n",
         "0 1 0 0 -|trk: R/TRKROOT/config: unrecognized keyword 'Frobnicate'\n"
         "trk: unrecognized value 'no=yes' for SystemAuth\n"},
    };
    for (auto &c : cases)
        EXPECT_EQ(run_config(c.content), c.expect) << (c.content ? c.content : "(no file)");
}

TEST(Config, ReadOncePerProcess)
{
    // The file is removed after the first call, so the final 1 shows that the setting outlives a
    // second call that reads nothing.
    EXPECT_EQ(run_config("TopLevelAdmin=yes\n", 2), "0 1 0 1 -|");
    EXPECT_EQ(run_config("bad\n", 2), "0 1 0 0 -|trk: syntax error in R/TRKROOT/config: "
                                      "line 'bad' is missing '='\n")
        << "the second call returns 0 at once";
}

// ---- trigger tables ----

struct Fatal {
    // Holds the messages captured up to the fatal error, copied at the throw so that a later clear
    // of the capture buffer does not change them.
    std::string text;
};

// Fixture that gives each test its own repository root and restores the globals it changes. Tests
// write a table with table() and check the string that run() builds from the result, the callbacks
// and the messages.
class InfoTest : public ::testing::Test {
protected:
    // A writable array because mkdtemp fills in the X characters in place. TRKroot_directory
    // points straight at it during a test, so it has to live as long as the fixture.
    char dir[32] = "/tmp/trk-info-XXXXXX";
    // Member initialisers run before SetUp, so these two hold the values from before the test.
    char *save_root = TRKroot_directory;
    int save_trace = trace;
    // Static because record is passed as a plain function pointer and gets no context argument
    // through which it could reach the fixture.
    static std::string calls;           // "repository|value\n" per callback

    static int record(const char *repository, const char *value)
    {
        calls += std::string(repository) + "|" + value + "\n";
        // Returning 1 makes the result of Parse_Info show how many callbacks ran: two selected
        // lines give 2.
        return 1;
    }
    void SetUp() override
    {
        ASSERT_NE(mkdtemp(dir), nullptr);
        ASSERT_EQ(mkdir((std::string(dir) + "/TRKROOT").c_str(), 0777), 0);
        TRKroot_directory = dir;
        captured.clear();
        calls.clear();
        trk_output_hooks = &capture_hooks;
        // Throwing leaves the code under test at the point of the fatal error and keeps the test
        // process alive.
        error_exit_hook = [] { throw Fatal{captured}; };
    }
    void TearDown() override
    {
        trk_output_hooks = nullptr;
        error_exit_hook = nullptr;
        // Must happen before the fixture is destroyed, or the global would point into the freed
        // dir array.
        TRKroot_directory = save_root;
        trace = save_trace;
        EXPECT_EQ(system((std::string("rm -rf ") + dir).c_str()), 0);
    }
    void table(const char *name, const char *text)
    {
        // Opening the stream truncates the file, so a test can call this repeatedly with one name
        // and each table fully replaces the last.
        std::ofstream(std::string(dir) + "/TRKROOT/" + name) << text;
    }
    std::string repo(const char *rel) { return std::string(dir) + "/" + rel; }
    // Runs the table for repository `rel`; "result;calls;messages" with the
    // root shown as R.
    std::string run(const char *name, const char *rel, int all)
    {
        captured.clear();
        calls.clear();
        int r = Parse_Info(name, repo(rel).c_str(), record, all);
        std::string out = std::to_string(r) + ";" + calls + ";" + captured;
        // Works on the finished string, so paths in callback lines and in messages are both
        // shortened. It ends because R does not contain dir.
        for (size_t at; (at = out.find(dir)) != std::string::npos;)
            out.replace(at, strlen(dir), "R");
        return out;
    }
};
std::string InfoTest::calls;

TEST_F(InfoTest, SelectsAllFirstMatchAndDefault)
{
    table("loginfo", "# comment\n\n   \n^mod1 prog1\nDEFAULT prog0\nALL progall\n"
                     "mod prog-second-match\n");
    EXPECT_EQ(run("loginfo", "mod1", 1), "2;R/mod1|prog1\nR/mod1|progall\n;");
    EXPECT_EQ(run("loginfo", "mod2", 1), "2;R/mod2|progall\nR/mod2|prog-second-match\n;")
        << "unanchored: mod matches mod2";
    EXPECT_EQ(run("loginfo", "x/y", 1), "2;R/x/y|progall\nR/x/y|prog0\n;");
    EXPECT_EQ(run("loginfo", "a/module/b", 0), "1;R/a/module/b|prog-second-match\n;"
                                              "trk: Keyword `ALL' is ignored at line 6 in "
                                              "loginfo file\n");
}

TEST_F(InfoTest, Messages)
{
    // A line that cannot be used, whether it lacks a value, has a bad pattern or names an unset
    // variable, is reported and does not count as the match, so a later line or DEFAULT still
    // runs. Of two DEFAULT lines the last one wins. Blanks before the keyword and before the value
    // are dropped, but those at the end of the value stay, as in "tabbed value ".
    struct {
        const char *text, *rel, *expect;
    } cases[] = {
        {"  ^a\n^b  prog\n", "b", "1;R/b|prog\n;trk: syntax error at line 1 file loginfo; ignored\n"},
        {"\\(open prog1\nDEFAULT dflt\n", "x",
         "1;R/x|dflt\n;trk: bad regular expression at line 1 file loginfo: "
         "Unmatched ( or \\(\n"},
        // once a line matched, later patterns are not compiled
        {"^x one\n\\(open two\n", "x", "1;R/x|one\n;"},
        {"^a\\(b\\|c\\)+$ alt\nDEFAULT d\n", "acbc", "1;R/acbc|alt\n;"},
        {"x{2} brace\n", "ax{2}", "1;R/ax{2}|brace\n;"},       // no intervals: literal
        {"^x ${=NOSUCH}\nDEFAULT d\n", "x",
         "1;R/x|d\n;trk: loginfo:1: no such user variable ${=NOSUCH}\n"},
        {"DEFAULT first\nDEFAULT second\n", "q", "1;R/q|second\n;"},
        {"  # indented comment\n\tALL\t tabbed value \n", "q", "1;R/q|tabbed value \n;"},
    };
    for (auto &c : cases) {
        table("loginfo", c.text);
        EXPECT_EQ(run("loginfo", c.rel, 1), c.expect) << c.text;
    }
}

TEST_F(InfoTest, MissingUnreadableAndNoRoot)
{
    // A table that does not exist is no error: the result is 0 and nothing is printed.
    EXPECT_EQ(run("commitinfo", "a", 1), "0;;");
    ASSERT_EQ(mkdir(repo("TRKROOT/taginfo").c_str(), 0777), 0);   // opens, cannot be read
    EXPECT_EQ(run("taginfo", "a", 1), "0;;trk: cannot read R/TRKROOT/taginfo: Is a directory\n");
    // With trace on, the repository is printed relative to the root (sub/dir), while the callbacks
    // get the full path.
    trace = 1;
    table("verifymsg", "ALL prog\n");
    EXPECT_EQ(run("verifymsg", "sub/dir", 0),
              "0;; -> ParseInfo(R/TRKROOT/verifymsg, sub/dir, not ALL)\n"
              "trk: Keyword `ALL' is ignored at line 1 in verifymsg file\n");
    trace = 0;
    // Without a root the result is 1 although no callback ran, so here the number is an error and
    // not a count.
    TRKroot_directory = nullptr;
    EXPECT_EQ(run("loginfo", "a", 1), "1;;trk: TRKROOT variable not set\n");
}

TEST(Regex, ClassicSyntax)
{
    // A pattern may match anywhere in the text unless anchored, and ^ and $ stand for the ends of
    // the whole string: "^mod$" fails on "a/mod". Grouping and alternation need a backslash, so
    // "(x)" matches literal parentheses, while + and ? are operators without one.
    struct {
        const char *pattern, *text;
        int match;
    } cases[] = {
        {"mod", "a/module/b", 1}, {"^mod$", "a/mod", 0}, {"^a/mod$", "a/mod", 1},
        {"a+b?c", "xaaacx", 1},   {"\\<mod\\>", "a/mod/b", 1}, {"\\<od", "a/mod", 0},
        {"[0-9]\\{2\\}", "a12", 0},      // \{ is not an interval here either
        {"(x)", "(x)", 1},        {"a\\|z", "zz", 1}, {"^$", "", 1},
    };
    for (auto &c : cases) {
        const char *msg = nullptr;
        trk_regex *re = trk_re_comp(c.pattern, &msg);
        // trk_re_comp returns null for a bad pattern and sets msg; continue keeps the null from
        // reaching trk_re_exec and lets the other cases run.
        if (!re) {
            ADD_FAILURE() << c.pattern << ": " << msg;
            continue;
        }
        EXPECT_EQ(trk_re_exec(re, c.text), c.match) << c.pattern << " on " << c.text;
        trk_re_free(re);
    }
    const char *msg = nullptr;
    EXPECT_EQ(trk_re_comp("[abc", &msg), nullptr);
    EXPECT_STREQ(msg, "Unmatched [, [^, [:, [., or [=");
}

// ---- shell quoting ----

// What the shell makes of a command line: the words printf receives.
std::string shell_words(const std::string &cmd)
{
    std::string out;
    FILE *fp = popen(cmd.c_str(), "r");
    EXPECT_NE(fp, nullptr);
    char buf[256];
    for (size_t n; (n = fread(buf, 1, sizeof buf, fp)) > 0;)
        out.append(buf, n);
    pclose(fp);
    return out;
}

// Each value would change the command if pasted in raw, by ending it, starting a substitution,
// opening or closing a quote, or splitting into words. "${=EVIL}" names the variable that the next
// test sets to it, so expanding a value again would show.
const char *const hostile[] = {
    "; touch /tmp/trk-pwned #", "$(touch /tmp/trk-pwned)", "`touch /tmp/trk-pwned`",
    "a'b", "a\"b", "a\\", "$HOME", "x y", "' ; touch /tmp/trk-pwned ; '", "",
    "${=EVIL}", "\\$USER",
};

TEST(ShellQuote, EveryContextKeepsTheValueOneLiteralWord)
{
    // A marker left by an earlier run would make the check at the end fail.
    unlink("/tmp/trk-pwned");
    for (const char *v : hostile) {
        // The value is appended outside quotes, inside an open single quote and inside an open
        // double quote; the suffix of the same index closes the quote. printf repeats its format
        // for each argument, so "x y" split in two would print "[x][y]" instead of "[x y]".
        const char *prefixes[] = {"printf '[%s]' ", "printf '[%s]' 'pre", "printf '[%s]' \"pre"};
        const char *suffixes[] = {"", "'", "\""};
        for (int i = 0; i < 3; i++) {
            // A heap copy, since shell_append_quoted takes the address of the pointer and may
            // replace the string.
            char *cmd = xstrdup(prefixes[i]);
            shell_append_quoted(&cmd, v);
            std::string line = std::string(cmd) + suffixes[i];
            std::string expect = std::string("[") + (i ? "pre" : "") + v + "]";
            EXPECT_EQ(shell_words(line), expect) << line;
            free(cmd);
        }
    }
    EXPECT_NE(access("/tmp/trk-pwned", F_OK), 0) << "a value ran a command";
    char *q = shell_quote("it's");
    // The quote is closed, an escaped quote is added outside it, and a new quote is opened: 'it'
    // then \' then 's'.
    EXPECT_STREQ(q, "'it'\\''s'");
    free(q);
    // The double quote inside '...' is literal, the next one opens a string, \" does not close it
    // and the last ' is literal there, so the text ends inside double quotes.
    EXPECT_EQ(shell_context_after("a 'b\" c' \"d\\\" '"), SHELL_DOUBLE);
    EXPECT_EQ(shell_context_after("a \\' b"), SHELL_PLAIN);
}

TEST(ShellQuote, ExpandedCommandLineCannotBeChangedByAVariable)
{
    unlink("/tmp/trk-pwned");
    trk_output_hooks = &capture_hooks;
    captured.clear();
    for (const char *v : hostile) {
        variable_set((std::string("EVIL=") + v).c_str());
        // A second expansion (the notify filter is expanded twice) must not
        // change a value either.
        const char *lines[] = {"printf '[%s]' ${=EVIL}", "printf '[%s]' \"<${=EVIL}>\"",
                               "printf '[%s]' '<${=EVIL}>'", "printf '[%s]' ${=EVIL}x\\$USER"};
        const char *expect[] = {"[%]", "[<%>]", "[<%>]", "[%x$USER]"};
        for (int i = 0; i < 4; i++) {
            char *once = expand_command_line(lines[i], "loginfo", 1);
            ASSERT_NE(once, nullptr) << lines[i];
            // The second pass gets the output of the first, so a value holding "${=EVIL}" is now
            // part of the input and must be left alone inside its quotes.
            char *twice = expand_command_line(once, "notify", 0);
            ASSERT_NE(twice, nullptr) << once;
            std::string want = expect[i];
            // The % marks where the value belongs: for "x y", "[<%>]" becomes "[<x y>]".
            want.replace(want.find('%'), 1, v);
            EXPECT_EQ(shell_words(once), want) << once;
            EXPECT_EQ(shell_words(twice), want) << twice;
            free(once);
            free(twice);
        }
    }
    EXPECT_NE(access("/tmp/trk-pwned", F_OK), 0) << "a value ran a command";
    EXPECT_EQ(captured, "");
    trk_output_hooks = nullptr;
}

TEST_F(InfoTest, ShellTablesQuoteValuesOthersDoNot)
{
    variable_set("V=a b;c");
    table("loginfo", "ALL echo ${=V}\n");
    table("commitinfo", "ALL echo ${=V}\n");
    // The same line gives one quoted word in loginfo and the bare text in commitinfo, so the
    // table's name decides whether values are quoted.
    EXPECT_EQ(run("loginfo", "m", 1), "1;R/m|echo 'a b;c'\n;");
    EXPECT_EQ(run("commitinfo", "m", 1), "1;R/m|echo a b;c\n;")
        << "split into words by its caller, never by the shell";
}

}  // namespace
