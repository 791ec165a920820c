// Ignore and wrapper rules: sources and their order, "!" resets, directory
// files, options and messages.
#include "ignore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "entries.h"
#include "trk.h"

#include "testutil.h"

namespace {


// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before the code under test opens it. An existing file is truncated, which lets a
// test rewrite the same source file with new rules.
void spit(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> reported;
// Callback handed to ignore_files. An empty directory adds no slash: "d1" and "a.c" give "d1/a.c",
// while a scan of "." is expected to give plain "new".
void report(const char *name, const char *xdir)
{
    reported.push_back(std::string(xdir) + (*xdir ? "/" : "") + name);
}

// One scratch tree per test: root/ (a repository root), home/ (HOME, which
// is cached for the process, so its path stays the same), wc/.
class RulesTest : public ::testing::Test {
protected:
    static inline std::string base;
    char *oldcwd = nullptr;
    // Member initializers run before SetUp, so these two hold the values from before the fixture
    // changes them.
    char *save_root = TRKroot_directory;
    int save_client = client_active;
    std::string root;

    static void SetUpTestSuite()
    {
        // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/trk-ignore-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
        // Set before the first test runs, because the cached home path must already be the scratch
        // one when it is first looked up.
        setenv("HOME", (base + "/home").c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        ASSERT_EQ(system(("rm -rf " + base).c_str()), 0);
    }
    void SetUp() override
    {
        // The glob empties the tree but keeps base itself, so the cached HOME path still leads to
        // the directory made again just below.
        ASSERT_EQ(system(("rm -rf " + base + "/*").c_str()), 0);
        for (const char *d : {"/home", "/root", "/root/TRKROOT", "/wc"})
            ASSERT_EQ(mkdir((base + d).c_str(), 0777), 0);
        root = base + "/root";
        // The global points into this string's buffer, so root must not be changed while a test
        // runs. TearDown puts the old pointer back before the member is destroyed.
        TRKroot_directory = const_cast<char *>(root.c_str());
        client_active = 0;
        // A value from the developer's shell, or from an earlier test, would add patterns and
        // rules that the expectations do not count on.
        unsetenv("TRKIGNORE");
        unsetenv("TRKWRAPPERS");
        oldcwd = getcwd(nullptr, 0);
        ASSERT_EQ(chdir((base + "/wc").c_str()), 0);
        captured.clear();
        reported.clear();
        trk_output_hooks = &capture_hooks;
        // Turns a fatal error into an exception, so that a test can catch it with EXPECT_THROW and
        // go on. It carries the messages captured up to then.
        error_exit_hook = [] { throw Fatal(captured); };
        // Both lists are global to the process; emptying them here and in TearDown keeps one
        // test's rules out of the next.
        ign_free();
        wrap_free();
    }
    void TearDown() override
    {
        ign_free();
        wrap_free();
        trk_output_hooks = nullptr;
        error_exit_hook = nullptr;
        TRKroot_directory = save_root;
        client_active = save_client;
        // Leaves the scratch tree before the next SetUp, or the end of the suite, deletes wc/.
        ASSERT_EQ(chdir(oldcwd), 0);
        free(oldcwd);
    }
};

TEST_F(RulesTest, DefaultPatterns)
{
    // With no home file, repository file or variable, only the built-in patterns decide. They have
    // to match the whole name: "core" is ignored but "cores" is not.
    ign_setup();
    for (const char *n : {"foo.o", "core", ".#x.c.1.2", "TRK", "a~", "x.orig", "_$x", "y$",
                          ",t", "trklog.1", ".", ".."})
        EXPECT_EQ(ign_name(n), 1) << n;
    for (const char *n : {"foo.c", "Makefile", "cores", "TRKx"})
        EXPECT_EQ(ign_name(n), 0) << n;
    EXPECT_EQ(ign_inhibit_server, 0);
}

TEST_F(RulesTest, EverySourceAddsAndBangResets)
{
    spit(root + "/TRKROOT/trkignore", "*.gen\n");
    // Two patterns on one line, split at the blank; "other" below proves that the second is read
    // too.
    spit(base + "/home/.trkignore", "*.mine other\n");
    setenv("TRKIGNORE", "*.env", 1);
    ign_setup();
    for (const char *n : {"a.gen", "a.mine", "other", "a.env", "a.o"})
        EXPECT_EQ(ign_name(n), 1) << n;

    client_active = 1;                  // the server reads the repository's file
    // Setting up again rebuilds the list instead of adding to it; otherwise "a.gen" would still
    // match from the first call.
    ign_setup();
    EXPECT_EQ(ign_name("a.gen"), 0);
    EXPECT_EQ(ign_name("a.mine"), 1);
    client_active = 0;

    // "!" in the home file drops the defaults and the repository's patterns.
    spit(base + "/home/.trkignore", "! *.mine\n");
    ign_setup();
    EXPECT_EQ(ign_name("a.o"), 0);
    EXPECT_EQ(ign_name("a.gen"), 0);
    EXPECT_EQ(ign_name("a.mine"), 1);
    EXPECT_EQ(ign_inhibit_server, 1);

    // The environment is read after the home file, so its "!" also drops the "*.mine" that the
    // home file added following its own reset.
    setenv("TRKIGNORE", "!", 1);
    ign_setup();
    for (const char *n : {"a.o", "a.mine", "core"})
        EXPECT_EQ(ign_name(n), 0) << n;
    EXPECT_EQ(ign_inhibit_server, 1);

    // With the home file gone no source holds a "!", so the flag must fall back to 0. This shows
    // that each setup computes it afresh and that "*" does not count as a reset.
    unlink((base + "/home/.trkignore").c_str());
    setenv("TRKIGNORE", "*", 1);        // empties, then matches everything
    ign_setup();
    EXPECT_EQ(ign_name("anything.c"), 1);
    EXPECT_EQ(ign_inhibit_server, 0);
    // A null pattern string has to be accepted; returning without a crash is the whole check.
    ign_add(nullptr, 0);
}

TEST_F(RulesTest, CaseInsensitiveMatching)
{
    int save = ign_case;
    ign_add("*.TXT", 0);
    EXPECT_EQ(ign_name("a.txt"), 0);
    // The pattern was added while matching was still exact, so case is folded when a name is
    // compared, not when the pattern is stored.
    ign_case = 1;
    EXPECT_EQ(ign_name("a.txt"), 1);
    // The fixture does not save this global. The EXPECT checks above do not return early, so the
    // line is reached even when one fails.
    ign_case = save;
}

TEST_F(RulesTest, DirectoryFilesLastForTheirDirectoryOnly)
{
    ign_setup();
    for (const char *d : {"d1", "d2", "d3"}) {
        ASSERT_EQ(mkdir(d, 0777), 0);
        for (const char *f : {"/a.o", "/a.c", "/a.x", "/a.y"})
            spit(std::string(d) + f, "");
    }
    spit("d1/.trkignore", "*.x\n");
    spit("d2/.trkignore", "!\n*.y\n");
    // Enters the directory first, because ignore_files scans the current directory and uses the
    // name it is given as a prefix for reports. The result is sorted since directory order is
    // unspecified, then joined so that one comparison covers the whole listing.
    auto list_dir = [](const char *d) {
        reported.clear();
        EXPECT_EQ(chdir(d), 0);
        ignore_files(nullptr, nullptr, d, report);
        EXPECT_EQ(chdir(".."), 0);
        std::sort(reported.begin(), reported.end());
        std::string s;
        for (auto &r : reported)
            s += r + " ";
        return s;
    };
    // The defaults drop a.o and the directory's own "*.x" drops a.x. The .trkignore file is listed
    // itself, as no pattern matches it.
    EXPECT_EQ(list_dir("d1"), "d1/.trkignore d1/a.c d1/a.y ");
    EXPECT_EQ(list_dir("d2"), "d2/.trkignore d2/a.c d2/a.o d2/a.x ")
        << "\"!\" in a directory file drops the whole list there";
    // The flag reflects "!" in the global sources only; the one just read from d2 must leave it
    // alone.
    EXPECT_EQ(ign_inhibit_server, 0);
    EXPECT_EQ(list_dir("d3"), "d3/a.c d3/a.x d3/a.y ") << "the next directory has the full list";
    // A second visit reads the directory's file again and gives the same result, so nothing is
    // lost or doubled between visits.
    EXPECT_EQ(list_dir("d1"), "d1/.trkignore d1/a.c d1/a.y ");
    spit("d3/.trkignore", "*\n");
    EXPECT_EQ(list_dir("d3"), "") << "\"*\" in a directory file just ignores everything";
    EXPECT_EQ(list_dir("d2"), "d2/.trkignore d2/a.c d2/a.o d2/a.x ");
}

TEST_F(RulesTest, IgnoreFilesSkipsKnownNamesLinksAndWorkingDirectories)
{
    ign_setup();
    ASSERT_EQ(mkdir("TRK", 0777), 0);
    for (const char *d : {"sub", "sub/TRK", "other", "other/TRK", "plain"})
        ASSERT_EQ(mkdir(d, 0777), 0);
    spit("known", "");
    spit("new", "");
    spit("x.o", "");
    // The link is missing from both expected lists although its target "new" is in them: links are
    // skipped, not followed.
    ASSERT_EQ(symlink("new", "link"), 0);
    List *ilist = getlist();
    Node *n = getnode();
    n->key = xstrdup("known");
    addnode(ilist, n);

    // Subdirectories unknown (no entries list): every working directory is skipped.
    ignore_files(ilist, nullptr, ".", report);
    std::sort(reported.begin(), reported.end());
    EXPECT_EQ(reported, (std::vector<std::string>{"new", "plain"}));

    // Known: only those the entries list names are part of the working copy.
    spit("TRK/Entries", "D/sub////\n");
    List *entries = Entries_Open(0, nullptr);
    reported.clear();
    // No directory "top" exists; the name only shows up as the prefix of what is reported.
    ignore_files(ilist, entries, "top", report);
    std::sort(reported.begin(), reported.end());
    EXPECT_EQ(reported, (std::vector<std::string>{"top/new", "top/other", "top/plain"}));
    Entries_Close(entries);
    dellist(&ilist);
}

TEST_F(RulesTest, IgnoredDirectories)
{
    EXPECT_EQ(ignore_directory("mod/sub"), 0);
    ign_dir_add("mod/sub");
    ign_dir_add("x");
    EXPECT_EQ(ignore_directory("mod/sub"), 1);
    EXPECT_EQ(ignore_directory("mod/sub/deeper"), 1);
    // Only as many characters as the entry has are compared, so "x" also covers "xyz". "mod" is
    // shorter than "mod/sub" and does not match.
    EXPECT_EQ(ignore_directory("xyz"), 1) << "a prefix over the entry's length";
    EXPECT_EQ(ignore_directory("mod"), 0);
}

TEST_F(RulesTest, WrapperOptions)
{
    wrap_add("*.bin -k 'b'", 0);
    wrap_add("*.doc -m 'copy'", 0);
    // After C++ unescaping the rule reads 'a\'b'. The escaped quote does not end the value, and
    // the backslash is kept in the result, as checked below.
    wrap_add("*.x -k 'a\\'b'", 0);
    wrap_add("*.gif -k 'b' -m 'COPY'", 0);
    wrap_add("*.gif -k 'o'", 0);
    // An empty -k value leaves the rule without a mode, so the name matches but wrap_name_has
    // answers 0 for WRAP_RCSOPTION.
    wrap_add("*.mrg -m 'MERGE' -k ''", 0);
    wrap_add("# *.c -k 'b'", 0);
    wrap_add("   ", 0);
    wrap_add(nullptr, 0);
    wrap_add("*.un -k 'kv", 0);        // unterminated: the value runs to the end
    wrap_add("*.z -q 'x' -k 'v'", 0);  // unknown letters are ignored

    // A nonzero second argument puts "-k" before the mode, zero gives the bare mode. The string
    // belongs to the caller, who must free it.
    char *o = wrap_rcsoption("x.bin", 1);
    EXPECT_STREQ(o, "-kb");
    free(o);
    o = wrap_rcsoption("x.bin", 0);
    EXPECT_STREQ(o, "b");
    free(o);
    EXPECT_EQ(wrap_rcsoption("x.txt", 1), nullptr);
    EXPECT_EQ(wrap_rcsoption("a.doc", 1), nullptr) << "a match without a mode";
    EXPECT_EQ(wrap_merge_is_copy("a.doc"), 1);
    EXPECT_EQ(wrap_merge_is_copy("a.bin"), 0);
    EXPECT_EQ(wrap_merge_is_copy("a.mrg"), 0);
    o = wrap_rcsoption("q.x", 0);
    EXPECT_STREQ(o, "a\\'b");
    free(o);
    o = wrap_rcsoption("g.gif", 1);
    EXPECT_STREQ(o, "-kb") << "the rule added first decides";
    free(o);
    // Both the mode and the merge method come from the first "*.gif" rule; "copy" is accepted in
    // either case.
    EXPECT_EQ(wrap_merge_is_copy("g.gif"), 1);
    EXPECT_EQ(wrap_name_has("a.mrg", WRAP_RCSOPTION), 0);
    EXPECT_EQ(wrap_name_has("a.c", WRAP_RCSOPTION), 0);
    o = wrap_rcsoption("u.un", 0);
    EXPECT_STREQ(o, "kv");
    free(o);
    o = wrap_rcsoption("u.z", 0);
    EXPECT_STREQ(o, "v");
    free(o);
    EXPECT_EQ(wrap_name_has("x.bin", WRAP_RCSOPTION), 1);
    EXPECT_EQ(wrap_name_has("x.bin", WRAP_TOTRK), 0);
    EXPECT_EQ(wrap_name_has("x.bin", WRAP_FROMTRK), 0);
    // None of the odd rules above, neither the unterminated value nor the unknown letter, may
    // print a message.
    EXPECT_EQ(captured, "");
}

TEST_F(RulesTest, FiltersAreRefused)
{
    // The second rule begins with a valid -k, to show that a filter later in the line still
    // rejects the whole rule.
    for (const char *rule : {"*.c -t 'indent %s'", "*.c -k 'b' -f 'x'"}) {
        captured.clear();
        EXPECT_THROW(wrap_add(rule, 0), Fatal) << rule;
        EXPECT_NE(captured.find("-t/-f wrappers not supported by this version of TRK"),
                  std::string::npos) << captured;
    }
    // Neither refused rule may leave a partial entry behind, not even the one whose -k had been
    // parsed.
    EXPECT_EQ(wrap_matching_entry("a.c"), nullptr);
}

TEST_F(RulesTest, WrapperSourcesAndDirectoryRules)
{
    // Each pattern appears in two sources with different modes, so the answer tells which source
    // was read first: "*.a" sets repository against home, "*.h" home against environment.
    spit(root + "/TRKROOT/trkwrappers", "*.a -k 'b'\n");
    spit(base + "/home/.trkwrappers", "*.a -k 'o'\n*.h -k 'kv'\n");
    setenv("TRKWRAPPERS", "*.h -k 'v' ", 1);
    wrap_setup();
    wrap_setup();                       // once per process
    char *o = wrap_rcsoption("x.a", 0);
    EXPECT_STREQ(o, "b") << "the repository's rules come first";
    free(o);
    o = wrap_rcsoption("x.h", 0);
    EXPECT_STREQ(o, "kv") << "home before the environment";
    free(o);

    spit(".trkwrappers", "*.d -k 'b'\n*.a -k 'kk'\n");
    // The 1 marks the rules as temporary, that is, belonging to one directory.
    wrap_add_file(".trkwrappers", 1);
    wrap_add("*.d -k 'o'", 0);          // a permanent rule still goes before the directory's
    o = wrap_rcsoption("x.d", 0);
    EXPECT_STREQ(o, "o");
    free(o);
    // The directory's "*.a -k 'kk'" loses to the repository's "b", since permanent rules are
    // searched first.
    o = wrap_rcsoption("x.a", 0);
    EXPECT_STREQ(o, "b");
    free(o);
    wrap_add_file("no-such-file", 1);  // the next directory: the old rules are gone
    wrap_free();
    // Starts from an empty list with a single temporary rule. Adding a file that does not exist
    // still has to drop it, or one directory's rules would leak into the next.
    wrap_add("*.e -k 'b'", 1);
    wrap_add_file("no-such-file", 1);
    EXPECT_EQ(wrap_matching_entry("x.e"), nullptr);
    EXPECT_EQ(captured, "");
}

TEST_F(RulesTest, DirectoryWrapperRulesEndWithTheirDirectory)
{
    ign_setup();
    wrap_add("*.p -k 'o'", 0);
    spit(".trkwrappers", "*.d -m 'COPY'\n*.p -k 'b'\n");
    ignore_files(nullptr, nullptr, ".", report);
    EXPECT_EQ(wrap_matching_entry("x.d"), nullptr)
        << "listing comes after the files: too late to read the wrapper file";

    wrap_add_file(".trkwrappers", 1);
    EXPECT_EQ(wrap_merge_is_copy("x.d"), 1);
    // Added while temporary rules are present, to check that the cleanup removes just those and
    // keeps this one.
    wrap_add("*.q -k 'b'", 0);
    wrap_clean_temp();
    EXPECT_EQ(wrap_matching_entry("x.d"), nullptr);
    char *o = wrap_rcsoption("x.p", 0);
    EXPECT_STREQ(o, "o") << "permanent rules stay";
    free(o);
    o = wrap_rcsoption("x.q", 0);
    EXPECT_STREQ(o, "b") << "also one added while the directory's were in force";
    free(o);
    wrap_clean_temp();                  // nothing temporary left: harmless
    EXPECT_NE(wrap_matching_entry("x.q"), nullptr);
}

std::string sent;
void send_text(const char *s)
{
    sent += s;
}

TEST_F(RulesTest, SendingAndUnparsing)
{
    wrap_add("*.gif -k 'b'", 0);
    wrap_add("*.doc -m 'copy'", 0);
    wrap_add("*.txt -k 'o' -m 'merge'", 0);
    sent.clear();
    // Each rule goes out as two Argument lines, "-W" and the rule text. The "*.doc" rule has
    // nothing but -m and is left out; "*.txt" is sent with its -k part alone.
    wrap_send(send_text);
    EXPECT_EQ(sent, "Argument -W\nArgument *.gif -k 'b'\n"
                    "Argument -W\nArgument *.txt -k 'o'\n");
    EXPECT_NE(captured.find("-m wrapper option is not supported remotely; ignored"),
              std::string::npos) << captured;

    std::vector<std::string> lines;
    char *line;
    // A nonzero second argument starts the walk and zero continues it; a null line ends it. Each
    // line is the caller's to free, and the body does so before the next call overwrites the
    // pointer.
    for (wrap_unparse_rcs_options(&line, 1); line; wrap_unparse_rcs_options(&line, 0)) {
        lines.push_back(line);
        free(line);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"*.gif -k 'b'", "*.txt -k 'o'"}));
    // The walk above ran to its end, so this shows that its saved position can be reset.
    wrap_unparse_rcs_options(&line, 1);
    EXPECT_STREQ(line, "*.gif -k 'b'") << "first restarts";
    free(line);
}

}  // namespace
