// Root specifications, TRK/Root, allowed roots, user variables and
// expand_path.
#include "root.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "trk.h"

namespace {

std::string captured;
// A length of 0 means that the text is NUL-terminated and has to be measured.
void capture_text(const char *str, size_t len) { captured.append(str, len ? len : strlen(str)); }
// The three text hooks share one collector, so the tests see a message whichever of these streams
// it was written to. The other hooks stay null.
const struct output_hooks capture_hooks = {capture_text, capture_text, capture_text,
                                           nullptr, nullptr, nullptr};

// Makes a null pointer comparable and printable, so that an expected null and an actual null match
// as "(null)".
std::string str(const char *s) { return s ? s : "(null)"; }

// Saves the root globals and the flags the code reads; runs each test in a
// fresh temporary directory.
class Root : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_noexec = noexec;
        saved_editor = Editor;
        saved_hooks = trk_output_hooks;
        char tmpl[] = "/tmp/trk-root-test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        tmp = tmpl;
        // With a null buffer getcwd allocates the result itself, hence the free after the copy.
        char *cwd = getcwd(nullptr, 0);
        old_cwd = cwd;
        free(cwd);
    }
    void TearDown() override
    {
        noexec = saved_noexec;
        Editor = saved_editor;
        trk_output_hooks = saved_hooks;
        // The root and the list of allowed roots are globals that outlive a test. Both are reset
        // here so that the next test does not start from a remote root or a filled list.
        set_local_trkroot("/");
        root_allow_free();
        // Some tests change into the temporary directory, so the old directory is restored before
        // the tree is removed.
        ASSERT_EQ(0, chdir(old_cwd.c_str()));
        std::string cmd = "rm -rf '" + tmp + "'";
        ASSERT_EQ(0, system(cmd.c_str()));
    }

    // Runs f with error() output collected into the returned text.
    template <class F> std::string messages(F f)
    {
        // The collected text is cleared first, so each call returns only what its own f wrote. The
        // capture hooks are in place just while f runs.
        captured.clear();
        trk_output_hooks = &capture_hooks;
        f();
        trk_output_hooks = saved_hooks;
        return captured;
    }

    // The results of mkdir are ignored because callers write to the same directory repeatedly. The
    // stream truncates the file, so nothing of an earlier root remains.
    void write_root(const std::string &dir, const std::string &content)
    {
        mkdir(dir.c_str(), 0777);
        mkdir((dir + "/TRK").c_str(), 0777);
        std::ofstream(dir + "/TRK/Root") << content;
    }

    int saved_noexec = 0;
    char *saved_editor = nullptr;
    const struct output_hooks *saved_hooks = nullptr;
    std::string tmp, old_cwd;
};

} // namespace

TEST_F(Root, ParseAcceptsEveryMethod)
{
    // Each row gives a root and the parts it must split into. The first colon ends the host, so
    // "h:/a:b" keeps "/a:b" as directory, and the first @ ends the user, so "u@h@x" gives user u
    // and host "h@x". An empty user before the @ counts as none.
    struct {
        const char *root;
        TRKmethod method;
        const char *user, *host, *dir;
        int client;
    } cases[] = {
        {"/repo", local_method, nullptr, nullptr, "/repo", 0},
        {":local:/repo", local_method, nullptr, nullptr, "/repo", 0},
        {"h:/repo", ext_method, nullptr, "h", "/repo", 1},
        {"u@h:/repo", ext_method, "u", "h", "/repo", 1},
        {"h:repo", ext_method, nullptr, "h", "repo", 1},        // not checked on the client
        {"h:/a:b", ext_method, nullptr, "h", "/a:b", 1},
        {":pserver:anon@h:/repo", pserver_method, "anon", "h", "/repo", 1},
        {":pserver:@h:/repo", pserver_method, nullptr, "h", "/repo", 1},
        {":pserver:u@h@x:/repo", pserver_method, "u", "h@x", "/repo", 1},
        {":server:h:/repo", server_method, nullptr, "h", "/repo", 1},
        {":ext:u@h:/repo", ext_method, "u", "h", "/repo", 1},
        {":fork:/repo", fork_method, nullptr, nullptr, "/repo", 1},
    };
    // The rows run in one process, so each parse must also clear what the previous one set: the
    // row without a user that follows "anon" expects a null user again.
    for (auto &c : cases) {
        std::string out;
        int rc = 0;
        out = messages([&] { rc = parse_trkroot(c.root); });
        EXPECT_EQ(0, rc) << c.root;
        EXPECT_EQ("", out) << c.root;
        EXPECT_EQ(c.method, TRKroot_method) << c.root;
        EXPECT_EQ(str(c.user), str(TRKroot_username)) << c.root;
        EXPECT_EQ(str(c.host), str(TRKroot_hostname)) << c.root;
        EXPECT_EQ(str(c.dir), str(TRKroot_directory)) << c.root;
        EXPECT_EQ(str(c.root), str(TRKroot_original)) << c.root;
        // Only the local method leaves the client inactive. A fork root has no host but still
        // counts as a client.
        EXPECT_EQ(c.client, client_active) << c.root;
    }
    EXPECT_STREQ("server (rsh)", method_names[server_method]);
    EXPECT_STREQ("fork", method_names[fork_method]);
}

TEST_F(Root, ParseReportsSyntaxErrors)
{
    // Each row pairs a malformed root with text that its message must contain. Method names are
    // matched in exact case, so ":PSERVER:" is unknown. The last rows cover a leading dash, blanks
    // and control characters in the user or host part.
    struct {
        const char *root, *message;
    } cases[] = {
        {":pserver", "bad TRKroot: :pserver"},
        {":bogus:/repo", "unknown method in TRKroot: :bogus:/repo"},
        {":PSERVER:h:/repo", "unknown method in TRKroot: :PSERVER:h:/repo"},
        {":pserver:anon@:/repo", "missing hostname in TRKROOT: :pserver:anon@:/repo"},
        {":pserver:anon@/repo", "missing hostname in TRKROOT: :pserver:anon@/repo"},
        {":ext:/repo", "didn't specify hostname in TRKROOT: :ext:/repo"},
        {":pserver::/repo", "didn't specify hostname in TRKROOT: :pserver::/repo"},
        {":pserver:u@h:", "missing directory in TRKROOT: :pserver:u@h:"},
        {":kserver:h:/repo", "Your TRKROOT is set for a kerberos access method\n"},
        {":gserver:h:/repo", "Your TRKROOT is set for a GSSAPI access method\n"},
        // Nothing from a root may reach the remote shell as an option or
        // split into several words.
        {":ext:-oProxyCommand=x@h:/repo", "invalid user name in TRKROOT: :ext:-oProxyCommand=x@h:/repo"},
        {"-oProxyCommand=x:/repo", "invalid host name in TRKROOT: -oProxyCommand=x:/repo"},
        {":ext:u ser@h:/repo", "invalid user name in TRKROOT"},
        {":pserver:u@h\tx:/repo", "invalid host name in TRKROOT"},
        {":pserver:u@h\x01:/repo", "invalid host name in TRKROOT"},
    };
    for (auto &c : cases) {
        int rc = 0;
        // A syntax error returns 1 and leaves the process running, unlike a relative local root,
        // which exits.
        std::string out = messages([&] { rc = parse_trkroot(c.root); });
        EXPECT_EQ(1, rc) << c.root;
        EXPECT_NE(std::string::npos, out.find(c.message)) << c.root << " gave: " << out;
    }
    // This message has several parts, and the table checks only its first line. Here the reason
    // and the quoted root are checked as well.
    std::string out = messages([] { parse_trkroot(":kserver:h:/repo"); });
    EXPECT_NE(std::string::npos, out.find("but your TRK executable doesn't support it\n"));
    EXPECT_NE(std::string::npos, out.find("(:kserver:h:/repo)\n"));
}

TEST_F(Root, RelativeLocalRootIsFatal)
{
    // These calls end the process, so they run in a child. The threadsafe style starts the test
    // program afresh for each child instead of continuing from a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(parse_trkroot("repo"), testing::ExitedWithCode(1),
                "TRKROOT repo must be an absolute pathname");
    EXPECT_EXIT(parse_trkroot(":local:repo"), testing::ExitedWithCode(1),
                "TRKROOT repo must be an absolute pathname");
    // A fork root has no host part, so all of "h:/repo" is taken as the directory, and it fails
    // for not starting with a slash.
    EXPECT_EXIT(parse_trkroot(":fork:h:/repo"), testing::ExitedWithCode(1),
                "TRKROOT h:/repo must be an absolute pathname");
}

TEST_F(Root, SetLocalRoot)
{
    // Starting from a remote root fills the user, host and client flag, so the checks below show
    // that the local setter clears them.
    ASSERT_EQ(0, parse_trkroot(":pserver:u@h:/remote"));
    set_local_trkroot("/srv/repo");
    EXPECT_EQ(local_method, TRKroot_method);
    EXPECT_STREQ("/srv/repo", TRKroot_original);
    EXPECT_STREQ("/srv/repo", TRKroot_directory);
    EXPECT_EQ(nullptr, TRKroot_username);
    EXPECT_EQ(nullptr, TRKroot_hostname);
    EXPECT_EQ(0, client_active);
}

TEST_F(Root, NameRootReadsAndChecksTheRootFile)
{
    // A null want means that the file is rejected, and an empty message means that nothing may be
    // printed. Only the first line of the file counts, and trailing slashes are dropped from local
    // and remote roots alike.
    struct {
        const char *content, *want, *message;
    } cases[] = {
        {"@TMP@/\n", "@TMP@", ""},
        {"@TMP@///\nsecond line\n", "@TMP@", ""},
        {":pserver:u@h:/r/\n", ":pserver:u@h:/r", ""},
        {"h:/nowhere", "h:/nowhere", ""},                // remote roots are not checked here
        {"relative\n", nullptr,
         "in directory sub:\ntrk: ignoring TRK/Root because it does not contain an absolute pathname.\n"},
        {"/no/such/repository\n", nullptr,
         "ignoring TRK/Root because it specifies a non-existent repository /no/such/repository\n"},
        {"", nullptr, "cannot read TRK/Root\n"},
    };
    std::string wd = tmp + "/wd";
    for (auto &c : cases) {
        std::string content = c.content;
        // The temporary directory is known only at run time, so the five-character mark @TMP@
        // stands for it in the table. It supplies a repository path that exists, which a local
        // root needs to be accepted.
        if (size_t at = content.find("@TMP@"); at != std::string::npos)
            content.replace(at, 5, tmp);
        std::string want = c.want ? c.want : "(null)";
        if (want == "@TMP@")
            want = tmp;
        write_root(wd, content);
        char *got = nullptr;
        std::string out = messages([&] { got = Name_Root(wd.c_str(), "sub"); });
        EXPECT_EQ(want, str(got)) << c.content;
        if (*c.message == '\0')
            EXPECT_EQ("", out) << c.content;
        else
            EXPECT_NE(std::string::npos, out.find(c.message)) << c.content << " gave: " << out;
        // The caller owns the returned name. For the rejected rows it is null, which free accepts.
        free(got);
    }
}

TEST_F(Root, NameRootWithoutRootFileIsSilent)
{
    // Both lookups share one capture: first the TRK directory is absent, then it exists without a
    // Root file. Neither is an error, in contrast to an empty Root file, which is reported.
    std::string out = messages([&] {
        EXPECT_EQ(nullptr, Name_Root(tmp.c_str(), nullptr));       // no TRK
        mkdir((tmp + "/TRK").c_str(), 0777);
        EXPECT_EQ(nullptr, Name_Root(tmp.c_str(), nullptr));       // no TRK/Root
    });
    EXPECT_EQ("", out);

    // The current directory, and "." in messages.
    ASSERT_EQ(0, chdir(tmp.c_str()));
    write_root(".", "relative\n");
    // A null directory means the current one, and an empty update directory is shown as "." in the
    // message.
    out = messages([] { EXPECT_EQ(nullptr, Name_Root(nullptr, "")); });
    EXPECT_NE(std::string::npos, out.find("in directory .:")) << out;
}

TEST_F(Root, CreateRootRoundTrip)
{
    mkdir((tmp + "/TRK").c_str(), 0777);
    Create_Root(tmp.c_str(), ":pserver:u@h:/r");
    std::ifstream in(tmp + "/TRK/Root");
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(":pserver:u@h:/r\n", content.str());

    // The new root is read back through Name_Root, which accepts it because the temporary
    // directory exists.
    Create_Root(tmp.c_str(), tmp.c_str());      // replaces the whole content
    char *got = Name_Root(tmp.c_str(), nullptr);
    EXPECT_EQ(tmp, str(got));
    free(got);

    // Under noexec nothing is written, and a null root writes nothing even without noexec. The
    // root read afterwards must therefore still be the temporary directory, not "/elsewhere".
    noexec = 1;
    Create_Root(tmp.c_str(), "/elsewhere");
    Create_Root(tmp.c_str(), nullptr);
    noexec = 0;
    Create_Root(tmp.c_str(), nullptr);
    got = Name_Root(tmp.c_str(), nullptr);
    EXPECT_EQ(tmp, str(got));
    free(got);

    ASSERT_EQ(0, chdir(tmp.c_str()));
    Create_Root(nullptr, "/in/cwd");
    std::ifstream again("TRK/Root");
    std::string line;
    std::getline(again, line);
    EXPECT_EQ("/in/cwd", line);
}

TEST_F(Root, AllowedRoots)
{
    const char *roots[] = {"/a", "/b", "/c", "/d", "/e"};
    // The array doubles when it is full, so the fifth root takes the capacity from 4 to 8 while
    // the count is 5.
    for (const char *r : roots)
        root_allow_add(r);
    EXPECT_EQ(5, root_allow_count);
    EXPECT_EQ(8, root_allow_size);                  // 1, 2, 4, 8
    EXPECT_EQ(1, root_allow_ok("/a"));
    EXPECT_EQ(1, root_allow_ok("/e"));
    EXPECT_EQ(0, root_allow_ok("/a/"));             // byte for byte
    EXPECT_EQ(0, root_allow_ok("/f"));
    // Freeing resets the count, the size and the pointer together, so that a later add starts from
    // an empty list.
    root_allow_free();
    EXPECT_EQ(0, root_allow_count);
    EXPECT_EQ(0, root_allow_size);
    EXPECT_EQ(nullptr, root_allow_vector);
}

TEST_F(Root, NoAllowedRootEndsTheServer)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The error is written to standard output, but a death test matches only standard error. The
    // dup2 in the child points descriptor 1 at descriptor 2 before the check runs.
    EXPECT_EXIT((dup2(2, 1), root_allow_ok("/a")), testing::ExitedWithCode(1),
                "error 0 Server configuration missing --allow-root in inetd.conf\n");
}

TEST_F(Root, UserVariablesAndExpandPath)
{
    // The name ends at the first equals sign, so LONG_name9 gets the value "a b=c", blank and
    // second sign included.
    variable_set("X=1");
    variable_set("LONG_name9=a b=c");
    // Sets the root that $TRKROOT expands to in the table below.
    ASSERT_EQ(0, parse_trkroot(":pserver:u@h:/r"));
    char *got;

    // A name without braces ends at the first character that cannot belong to it: "$TRKROOT/y"
    // stops at the slash. Braces mark the end explicitly, so "${TRKROOT}y" joins the y directly to
    // the root. A tilde inside a word stays as it is.
    struct {
        const char *in, *want;
    } cases[] = {
        {"${=X}", "1"},
        {"pre${=X}post", "pre1post"},
        {"${=LONG_name9}", "a b=c"},
        {"$TRKROOT/y", ":pserver:u@h:/r/y"},
        {"${TRKROOT}y", ":pserver:u@h:/ry"},
        {"${=X", "1"},                                  // a missing brace ends at the end
        {"no variables", "no variables"},
        {"a~b", "a~b"},
    };
    for (auto &c : cases) {
        got = expand_path(c.in, "f", 1);
        EXPECT_EQ(str(c.want), str(got)) << c.in;
        free(got);
    }

    variable_set("X=2");                            // a later definition wins
    got = expand_path("${=X}", "f", 1);
    EXPECT_EQ("2", str(got));
    free(got);

    // Editor is a plain pointer that TearDown puts back only after the test body has returned, so
    // the array is static to outlive the body.
    static char editor[] = "myeditor";
    Editor = editor;
    // The three names are synonyms, and each gives the value of Editor.
    for (const char *e : {"$EDITOR", "$VISUAL", "$TRKEDITOR"}) {
        got = expand_path(e, "f", 1);
        EXPECT_EQ("myeditor", str(got)) << e;
        free(got);
    }
    got = expand_path("$USER", "f", 1);
    EXPECT_EQ(str(getcaller()), str(got));
    free(got);
}

TEST_F(Root, ExpandPathReportsProblems)
{
    variable_set("X=1");
    // A line number of 0 means that none is known, and the prefix is then "cfg:" instead of
    // "cfg:7:". Internal variables are reported without their braces, so "${Xyz}" appears as $Xyz,
    // while user variables keep the full ${=Y} form.
    struct {
        const char *in;
        int line;
        const char *message;
    } cases[] = {
        {"${=Y}", 7, "cfg:7: no such user variable ${=Y}\n"},
        {"${=Y}", 0, "cfg: no such user variable ${=Y}\n"},
        {"$X", 7, "cfg:7: no such internal variable $X\n"},
        {"${Xyz}", 0, "cfg: no such internal variable $Xyz\n"},
        {"$=X", 7, "cfg:7: unrecognized variable syntax \n"},
        {"$/x", 0, "cfg: unrecognized variable syntax \n"},
        {"${9}", 0, "cfg: unrecognized variable syntax 9\n"},
        {"$RCSBIN/ci", 7, "RCSBIN internal variable is no longer supported\n"},
        {"~no_such_user_here/x", 7, "cfg:7: no such user no_such_user_here\n"},
        {"~no_such_user_here", 0, "cfg: no such user no_such_user_here\n"},
    };
    for (auto &c : cases) {
        char *got = nullptr;
        // Any problem makes the whole expansion null, so there is no partial result to free.
        std::string out = messages([&] { got = expand_path(c.in, "cfg", c.line); });
        EXPECT_EQ(nullptr, got) << c.in;
        EXPECT_NE(std::string::npos, out.find(c.message)) << c.in << " gave: " << out;
    }
}

TEST_F(Root, ExpandPathHomeDirectories)
{
    std::string home = str(get_homedir());
    // User 0 is looked up by number, since its account name and home directory can differ between
    // systems.
    struct passwd *pw = getpwuid(0);
    ASSERT_NE(nullptr, pw);
    // The fields are copied at once because getpwuid returns static storage that a later password
    // lookup, such as the one for ~user, may overwrite.
    std::string root_user = pw->pw_name, root_home = pw->pw_dir;
    // Lets one row combine a tilde with a variable: "~/${=SUB}/y" becomes the home directory
    // followed by "/x/y".
    variable_set("SUB=x");
    struct {
        std::string in, want;
    } cases[] = {
        {"~", home},
        {"~/x", home + "/x"},
        {"~/${=SUB}/y", home + "/x/y"},
        {"~" + root_user, root_home},
        {"~" + root_user + "/x", root_home + "/x"},
    };
    for (auto &c : cases) {
        char *got = expand_path(c.in.c_str(), "f", 1);
        EXPECT_EQ(c.want, str(got)) << c.in;
        free(got);
    }
}

TEST_F(Root, BadUserVariablesAreFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Without an equals sign the scan reaches the end of the text while still in the name, so "X"
    // gets the same message as the bad dash in "X-Y=1". An empty name and a linefeed in the value
    // have messages of their own.
    EXPECT_EXIT(variable_set("X"), testing::ExitedWithCode(1),
                "illegal character in user variable name in X");
    EXPECT_EXIT(variable_set("X-Y=1"), testing::ExitedWithCode(1),
                "illegal character in user variable name in X-Y=1");
    EXPECT_EXIT(variable_set("=v"), testing::ExitedWithCode(1), "empty user variable name in =v");
    EXPECT_EXIT(variable_set("X=a\nb"), testing::ExitedWithCode(1),
                "linefeed in user variable value in X=a");
}
