// The log-message service: file list, editor session, verifymsg, loginfo.
#include "logmsg.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "trk.h"

#include "testutil.h"

namespace {

// Tests the log-message functions from plain text up to whole sessions. setup_tmpfile and
// loginfo_command are compared with tables of expected strings; do_editor, do_verify and
// Update_Logfile then run against a scratch repository, with shell scripts as editor, verifier and
// log filter. The scripts save what they were given in files under the scratch directory, and the
// tests read those back with the scratch path replaced by "D". Rows of this struct become a change
// list through make_changes. The tested functions keep state from one session to the next, so
// logmsg_reset() has to run wherever a test needs a fresh start.
struct change {
    const char *name;
    Ctype type;
    const char *tag = nullptr, *rev_old = nullptr, *rev_new = nullptr;
};

// Installed as delproc by make_changes and the counterpart of its allocations: the struct comes
// from xmalloc and the strings from xstrdup, hence free and not delete. The node's key is not
// touched here.
void free_info(Node *p)
{
    logfile_info *li = (logfile_info *)p->data;
    free(li->tag);
    free(li->rev_old);
    free(li->rev_new);
    free(li);
}

// A change list as commit and import build it; the caller dellists it.
List *make_changes(const std::vector<change> &changes)
{
    List *list = getlist();
    for (const change &c : changes) {
        Node *p = getnode();
        p->type = UPDATE;
        p->key = xstrdup(c.name);
        logfile_info *li = (logfile_info *)xmalloc(sizeof *li);
        li->type = c.type;
        li->tag = xstrdup(c.tag);
        li->rev_old = xstrdup(c.rev_old);
        li->rev_new = xstrdup(c.rev_new);
        p->data = li;
        p->delproc = free_info;
        addnode(list, p);
    }
    return list;
}

// The stream has to be closed before buf and len are used, since open_memstream settles them only
// on a flush or close; the buffer then belongs to the caller and is freed after the copy.
std::string list_text(const char *prefix, List *changes)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *fp = open_memstream(&buf, &len);
    setup_tmpfile(fp, prefix, changes);
    fclose(fp);
    std::string out(buf, len);
    free(buf);
    return out;
}

// The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty: it would match at every position and the loop would not end.
void replace_all(std::string &s, const std::string &from, const std::string &to)
{
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

// Checks the text that goes below the editor's "TRK:" lines and into the loginfo feed: the order
// of sections, the line breaks and the tag lines.
TEST(LogFileList, Layout)
{
    // The tab puts the first name at column 8, with or without the "TRK: " prefix, and each name
    // adds its length and one blank. After "x" the column is 10, so y60 ends at 70 and still fits;
    // z70 would end at 78 even on a fresh line.
    const std::string y60(60, 'y'), z70(70, 'z');
    struct {
        const char *prefix;
        std::vector<change> changes;
        std::string expect;
    } cases[] = {
        {"TRK: ", {{"a.c", T_MODIFIED}, {"b.c", T_MODIFIED}},
         "TRK: Modified Files:\nTRK: \ta.c b.c \n"},
        // The sections come in a fixed order whatever the list's order; a
        // title entry is no file.
        {"", {{"r.c", T_REMOVED}, {"- Imported sources", T_TITLE}, {"n.c", T_ADDED},
              {"m.c", T_MODIFIED}},
         "Modified Files:\n\tm.c \nAdded Files:\n\tn.c \nRemoved Files:\n\tr.c \n"},
        {"", {{"- New directory", T_TITLE, "br"}}, ""},
        // Six names of nine characters reach column 68; the seventh would
        // pass 70.
        {"", {{"file01.cc", T_MODIFIED}, {"file02.cc", T_MODIFIED}, {"file03.cc", T_MODIFIED},
              {"file04.cc", T_MODIFIED}, {"file05.cc", T_MODIFIED}, {"file06.cc", T_MODIFIED},
              {"file07.cc", T_MODIFIED}},
         "Modified Files:\n\tfile01.cc file02.cc file03.cc file04.cc file05.cc file06.cc \n"
         "\tfile07.cc \n"},
        // Reaching column 70 exactly is not passing it: 10 + 60 = 70.
        {"", {{"x", T_ADDED}, {y60.c_str(), T_ADDED}, {"w", T_ADDED}},
         "Added Files:\n\tx " + y60 + " \n\tw \n"},
        // A name longer than a line stays on a line of its own.
        {"TRK: ", {{"a", T_ADDED}, {z70.c_str(), T_ADDED}, {"b", T_ADDED}},
         "TRK: Added Files:\nTRK: \ta \nTRK: \t" + z70 + " \nTRK: \tb \n"},
        // Tag changes: blanks up to column 6, the tag line counts as full.
        {"TRK: ", {{"a.c", T_MODIFIED, "br"}, {"b.c", T_MODIFIED, "br"}, {"c.c", T_MODIFIED},
                   {"d.c", T_MODIFIED, "br2"}},
         "TRK: Modified Files:\nTRK:  Tag: br\nTRK: \ta.c b.c \nTRK:  No tag\nTRK: \tc.c \n"
         "TRK:  Tag: br2\nTRK: \td.c \n"},
        // Each section starts untagged again.
        {"", {{"a.c", T_MODIFIED, "br"}, {"b.c", T_ADDED, "br"}},
         "Modified Files:\n      Tag: br\n\ta.c \nAdded Files:\n      Tag: br\n\tb.c \n"},
    };
    for (auto &c : cases) {
        List *list = make_changes(c.changes);
        // The first name labels a failure, so a row needs at least one change; the null list is
        // therefore checked after the loop.
        EXPECT_EQ(c.expect, list_text(c.prefix, list)) << c.changes[0].name;
        dellist(&list);
    }
    EXPECT_EQ("", list_text("TRK: ", nullptr));
}

// Checks how a loginfo line becomes a shell command: the first "%" format is replaced by the
// directory and one item per file, all inside a single shell word.
TEST(LoginfoCommand, FormatStrings)
{
    // Added in the order a.c, r.c, n.c but expected as n.c, a.c, r.c: the command line groups
    // files as added, modified, removed, unlike the file list, which puts modified first. The
    // missing revisions of r.c and n.c appear as NONE.
    List *files = make_changes({{"a.c", T_MODIFIED, nullptr, "1.4", "1.5"},
                                {"r.c", T_REMOVED, nullptr, "1.2", nullptr},
                                {"n.c", T_ADDED, "br", nullptr, "1.1"}});
    // A title entry is passed by name only: "%{sVv}" gives the same text as "%s", without any
    // revisions.
    List *title = make_changes({{"- Imported sources", T_TITLE, "1.1.1"}});
    // Holds the characters the shell would act on. Outside quotes the word is put in single
    // quotes, so "it's" becomes 'it'\''s' and "$" is written as '\$'; inside the filter's own
    // double quotes "$", the backquote and the double quote get a backslash instead.
    List *quotes = make_changes({{"it's", T_MODIFIED}, {"a b", T_MODIFIED},
                                 {"x$y`z`\"", T_MODIFIED}});
    // Unknown format letters give empty fields but keep their commas. In "%{sv -x" the letters are
    // s, v, blank, "-" and x, so f1 without revisions becomes "f1,NONE,,,".
    List *plain = make_changes({{"f1", T_MODIFIED}, {"f2", T_MODIFIED}});
    struct {
        const char *filter, *srepos;
        List *changes;
        // The warning is compared in every row, so a row with no warning text also checks that
        // nothing was printed.
        const char *expect, *warning;
    } cases[] = {
        {"mail -s %s", "d", plain, "mail -s 'd f1 f2'", ""},
        {"%{sVv}", "m", files, "'m n.c,NONE,1.1 a.c,1.4,1.5 r.c,1.2,NONE'", ""},
        {"log %{vs} >>x", "m", files, "log 'm 1.1,n.c 1.5,a.c NONE,r.c' >>x", ""},
        {"log %{sX}", "m", plain, "log 'm f1, f2,'", ""},
        {"log %{}", "m", files, "log 'm'", ""},
        {"log %s", "proj", title, "log 'proj - Imported sources'", ""},
        {"log %{sVv}", "proj", title, "log 'proj - Imported sources'", ""},
        {"log", "m", files, "log", ""},
        {"log %", "m", files, "log 'm'",
         "trk: loginfo: '%' not followed by formatting character\n"},
        {"log % -x", "m", files, "log 'm' -x",
         "trk: loginfo: '%' not followed by formatting character\n"},
        // Without "}" the rest of the line is the format.
        {"log %{sv -x", "m", plain, "log 'm f1,NONE,,, f2,NONE,,,'",
         "trk: loginfo: '}' missing\n"},
        {"log %s %s", "m", plain, "log 'm f1 f2' %s", ""},
        // Names and directories cannot leave the one word.
        {"log %s", "it's dir", quotes, "log 'it'\\''s dir it'\\''s a b x'\\$'y`z`\"'", ""},
        {"log \"%s\"", "m", quotes, "log \"m it's a b x\\$y\\`z\\`\\\"\"", ""},
        {"log '%s'", "m", plain, "log 'm f1 f2'", ""},
    };
    const char *save_program = program_name;
    const char *save_command = command_name;
    // Both names feed the prefix of a warning, and the expected texts rely on them: here it is
    // "trk: ", while LogmsgTest sets a command and expects "trk commit: ". The cast only fits the
    // variable's type; the literal must not be written to.
    program_name = const_cast<char *>("trk");
    command_name = "";
    trk_output_hooks = &capture_hooks;
    for (auto &c : cases) {
        captured.clear();
        char *cmd = loginfo_command(c.filter, c.srepos, c.changes);
        EXPECT_STREQ(c.expect, cmd) << c.filter;
        EXPECT_EQ(c.warning, captured) << c.filter;
        // The result belongs to the caller, even where the filter has no "%" and comes back
        // unchanged.
        free(cmd);
    }
    trk_output_hooks = nullptr;
    program_name = const_cast<char *>(save_program);
    command_name = save_command;
    for (List *l : {files, title, quotes, plain})
        dellist(&l);
}

// Both output channels, captured apart.
std::string out_text;
// A length of 0 means that s ends with a NUL and has to be measured.
void capture_out(const char *s, size_t len)
{
    out_text.append(s, len ? len : strlen(s));
}
// Only the second entry feeds `captured`, which err() reads; ordinary output such as the prompt
// goes to out_text. Tests can thus check that one channel stayed silent while the other was used.
const struct output_hooks split_hooks = {capture_out, capture, capture_out,
                                         ignore_tagged, no_flush, no_flush};

// A scratch repository R (with TRKROOT and the directory proj), a bin
// directory of scripts, the temporary directory, and a working directory.
class LogmsgTest : public ::testing::Test {
protected:
    std::string d, repo, proj, bin, tmp;
    // These initialisers run when the fixture is built, before SetUp puts its own values in place.
    // TearDown frees the current strings and puts the saved pointers back, so a test that changes
    // Editor must free the old one and store another heap string.
    char *save_root = TRKroot_directory, *save_tmpdir = Tmpdir, *save_editor = Editor;
    char *save_program = program_name;
    const char *save_command = command_name;
    int save_noexec = noexec, save_trace = trace, save_client = client_active;
    // Kept as a copy, because SetUp overwrites the hostname array itself.
    std::string save_hostname = hostname;
    char save_cwd[PATH_MAX];

    void SetUp() override
    {
        char tmpl[] = "/tmp/trk-logmsg-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        ASSERT_NE(getcwd(save_cwd, sizeof save_cwd), nullptr);
        d = tmpl;
        repo = d + "/repo";
        proj = repo + "/proj";
        bin = d + "/bin";
        tmp = d + "/tmp";
        // Parents come before their children, since mkdir makes one level only.
        for (std::string dir : {repo, repo + "/TRKROOT", proj, proj + "/sub", bin, tmp,
                                d + "/wd", d + "/wd/TRK"})
            ASSERT_EQ(mkdir(dir.c_str(), 0777), 0) << dir;
        // The loginfo feed names the working directory, and a command that leaked out of a file
        // name would leave its traces here.
        ASSERT_EQ(chdir((d + "/wd").c_str()), 0);
        TRKroot_directory = xstrdup(repo.c_str());
        Tmpdir = xstrdup(tmp.c_str());
        Editor = xstrdup((bin + "/editor").c_str());
        program_name = const_cast<char *>("trk");
        command_name = "commit";
        noexec = trace = client_active = 0;
        // A fixed name, so the feed's "In directory host:" line can be compared literally.
        strcpy(hostname, "host");
        // Forgets what an earlier test left behind, such as a template already shown or a message
        // to be reused.
        logmsg_reset();
        captured.clear();
        out_text.clear();
        trk_output_hooks = &split_hooks;
        // Throws out of the fatal exit instead of ending the test program, so a test can catch
        // Fatal and go on to check what was cleaned up.
        error_exit_hook = [] { throw Fatal(captured); };
        // The scripted editor: call N saves what it was shown in seen.N and,
        // when write.N exists, puts that in the file with a later mtime (no
        // write.N: the user left without saving).
        script("editor", "n=$(( $(cat " + d + "/count 2>/dev/null || echo 0) + 1 ))\n"
                         "echo $n >" + d + "/count\n"
                         "cp \"$1\" " + d + "/seen.$n\n"
                         "stat -c %a \"$1\" >" + d + "/mode\n"
                         "if test -f " + d + "/write.$n; then\n"
                         "  cat " + d + "/write.$n >\"$1\"\n"
                         "  touch -d \"@$(( $(date +%s) + 100 * $n ))\" \"$1\"\n"
                         "fi\n"
                         "exit ${EDITOR_STATUS:-0}\n");
    }
    void TearDown() override
    {
        trk_output_hooks = nullptr;
        error_exit_hook = nullptr;
        free(TRKroot_directory);
        free(Tmpdir);
        free(Editor);
        TRKroot_directory = save_root;
        Tmpdir = save_tmpdir;
        Editor = save_editor;
        program_name = save_program;
        command_name = save_command;
        noexec = save_noexec;
        trace = save_trace;
        client_active = save_client;
        strcpy(hostname, save_hostname.c_str());
        unsetenv("EDITOR_STATUS");
        logmsg_reset();
        // answers() may have left standard input on a file in the scratch directory, which is
        // about to go.
        EXPECT_NE(freopen("/dev/null", "r", stdin), nullptr);
        // Leaves the scratch directory before it is removed.
        EXPECT_EQ(chdir(save_cwd), 0);
        EXPECT_EQ(system(("rm -rf " + d).c_str()), 0);
    }

    // The stream is a temporary and closes at the end of the statement, so the text is complete
    // before a script or the tested code opens the file.
    void write_file(const std::string &path, const std::string &text)
    {
        std::ofstream(path, std::ios::binary) << text;
    }
    // The mode is set explicitly because a file made through ofstream is not executable. Writing
    // an existing name replaces that script, which is how a test swaps the editor.
    void script(const std::string &name, const std::string &body)
    {
        std::string path = bin + "/" + name;
        write_file(path, "#!/bin/sh\n" + body);
        ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    }
    // Replaces the whole administrative file, so a test may call it again to change the rules
    // between two sessions.
    void table(const std::string &name, const std::string &text)
    {
        write_file(repo + "/TRKROOT/" + name, text);
    }
    // Reopening also drops buffered input and a previous end of file, so answers from one case do
    // not reach the next.
    void answers(const std::string &text)
    {
        write_file(d + "/answers", text);
        ASSERT_NE(freopen((d + "/answers").c_str(), "r", stdin), nullptr);
    }
    // What the editor was shown in its call n, with the scratch path as "D".
    std::string seen(int n)
    {
        std::string s = slurp(d + "/seen." + std::to_string(n));
        replace_all(s, d, "D");
        return s;
    }
    // No count file means no call: slurp then gives no text and atoi makes it 0.
    int editor_calls() { return atoi(slurp(d + "/count").c_str()); }
    // Names left in the temporary directory (none after every session).
    int temp_files()
    {
        int n = 0;
        DIR *dir = opendir(tmp.c_str());
        // Leaves out "." and ".." along with any other dot name; the comparison adds 1 for each
        // remaining entry.
        while (struct dirent *e = readdir(dir))
            n += e->d_name[0] != '.';
        closedir(dir);
        return n;
    }
    // Works on a copy: `captured` keeps the real scratch path, and so does the text inside a
    // Fatal.
    std::string err() const
    {
        std::string s = captured;
        replace_all(s, d, "D");
        return s;
    }
};

// The expected pieces of the editor file, shared by the session tests so that a change of wording
// is made once. Each shown text is the message, dashes, enter_log, the optional directory and file
// lines, and dashes again.
const std::string dashes = "TRK: " + std::string(70, '-') + "\n";
const std::string enter_log =
    "TRK: Enter Log.  Lines beginning with `TRK:' are removed automatically\nTRK: \n";
const char *const prompt = "\nLog message unchanged or not specified\n"
                           "a)bort, c)ontinue, e)dit, !)reuse this message unchanged for "
                           "remaining dirs\nAction: (continue) ";

// Only lines that start with "TRK:" in the first column are dropped. " TRK: kept" begins with a
// blank and survives, as does the empty line in the middle.
TEST_F(LogmsgTest, EditorSessionKeepsAllButTrkLines)
{
    write_file(d + "/write.1", "Fix the parser.\nTRK: a line of mine\n TRK: kept\n\nmore\n");
    List *changes = make_changes({{"a.c", T_MODIFIED, nullptr, "1.4"},
                                  {"b.c", T_ADDED, "br"}});
    char *message = nullptr;
    // With a null message the editor file starts with an empty line, the "\n" before the dashes
    // below.
    do_editor("proj", &message, proj.c_str(), changes);
    EXPECT_EQ("\n" + dashes + enter_log + "TRK: Committing in proj\nTRK: \n"
              "TRK: Modified Files:\nTRK: \ta.c \nTRK: Added Files:\nTRK:  Tag: br\n"
              "TRK: \tb.c \n" + dashes,
              seen(1));
    EXPECT_STREQ("Fix the parser.\n TRK: kept\n\nmore\n", message);
    // The editor script recorded the mode while the file was in use; substr cuts the newline that
    // stat printed.
    EXPECT_EQ("600", slurp(d + "/mode").substr(0, 3));
    EXPECT_EQ("", out_text);
    EXPECT_EQ("", err());
    EXPECT_EQ(0, temp_files());
    free(message);
    dellist(&changes);
}

// "from -m" lacks a newline and gets one, or the dashes would be joined to it. A null directory
// leaves out the "Committing in" line.
TEST_F(LogmsgTest, EditorShowsMessageWithNewlineAndNoDirLine)
{
    write_file(d + "/write.1", "edited\n");
    char *message = xstrdup("from -m");
    do_editor(nullptr, &message, proj.c_str(), nullptr);
    EXPECT_EQ("from -m\n" + dashes + enter_log + dashes, seen(1));
    EXPECT_STREQ("edited\n", message);
    free(message);
}

// Each row: the answers on standard input, the message afterwards (or the
// fatal text), how often the prompt appears (with "Unknown input" between),
// the editor calls.
TEST_F(LogmsgTest, PromptAnswers)
{
    struct {
        const char *input;
        const char *message;            // null: the session ends fatally
        const char *fatal;
        // For "q" then end of input there are two prompts: the first answer is unknown, and the
        // second read fails and ends the session. For "e" there is one prompt but two calls,
        // because the second call saves and nothing more is asked.
        int prompts, calls;
    } cases[] = {
        {"\n", "keep\n", nullptr, 1, 1},
        {"c\n", "keep\n", nullptr, 1, 1},
        {"Continue\n", "keep\n", nullptr, 1, 1},
        {"x\n\n", "keep\n", nullptr, 2, 1},
        {"!\n", "keep\n", nullptr, 1, 1},
        {"e\n\n", "second\n", nullptr, 1, 2},    // edit again: the second call saves
        {"E\nc\n", "second\n", nullptr, 1, 2},
        {"a\n", nullptr, "trk [commit aborted]: aborted by user\n", 1, 1},
        {"A\n", nullptr, "trk [commit aborted]: aborted by user\n", 1, 1},
        {"", nullptr, "trk commit: cannot read from stdin\ntrk [commit aborted]: aborting\n", 1, 1},
        {"q\n", nullptr, "trk commit: cannot read from stdin\ntrk [commit aborted]: aborting\n", 2, 1},
    };
    for (auto &c : cases) {
        // Without the reset, the "!" row would make all later rows skip the editor.
        logmsg_reset();
        // Restarts the script's numbering, so that write.2 belongs to the second call of this row.
        unlink((d + "/count").c_str());
        // There is no write.1, so the first call leaves the file unchanged and the prompt appears
        // in every row.
        write_file(d + "/write.2", "second\n");
        answers(c.input);
        captured.clear();
        out_text.clear();
        char *message = xstrdup("keep");
        try {
            do_editor("proj", &message, proj.c_str(), nullptr);
            // A fatal row that returns normally fails here, since its expected message is null and
            // the real one is not.
            EXPECT_STREQ(c.message, message) << c.input;
        } catch (const Fatal &f) {
            // The reverse case: a row that names a message must not end in Fatal.
            EXPECT_EQ(nullptr, c.message) << c.input << ": " << f.what();
            EXPECT_EQ(c.fatal, err()) << c.input;
        }
        std::string expect_out;
        // "Unknown input" stands between two prompts, so it is left off after the last one.
        for (int i = 0; i < c.prompts; i++)
            expect_out += std::string(prompt) + (i + 1 < c.prompts ? "Unknown input\n" : "");
        EXPECT_EQ(expect_out, out_text) << c.input;
        EXPECT_EQ(c.calls, editor_calls()) << c.input;
        // Editing again starts from the text of the first session, not from an empty file.
        if (c.calls == 2) {
            EXPECT_EQ("keep\n" + dashes + enter_log + "TRK: Committing in proj\nTRK: \n" + dashes,
                      seen(2));
        }
        // Checked after fatal rows too: the session file must be gone even when do_editor is left
        // by an exception.
        EXPECT_EQ(0, temp_files()) << c.input;
        free(message);
    }
}

TEST_F(LogmsgTest, ReuseSkipsLaterSessions)
{
    // One answer for two sessions: if the second one asked as well, it would meet the end of input
    // and end fatally.
    answers("!\n");
    char *message = xstrdup("same\n");
    do_editor("a", &message, proj.c_str(), nullptr);
    do_editor("b", &message, (proj + "/sub").c_str(), nullptr);
    EXPECT_EQ(1, editor_calls());
    EXPECT_STREQ("same\n", message);
    free(message);
}

// The script gives the file a later time, so it counts as saved; the prompt still has to come
// because no real text is left once the "TRK:" lines are gone.
TEST_F(LogmsgTest, EmptyOrBlankResultAsksEvenWhenSaved)
{
    for (const char *text : {"", "\n", "TRK: only\n"}) {
        unlink((d + "/count").c_str());
        write_file(d + "/write.1", text);
        answers("\n");
        out_text.clear();
        char *message = xstrdup("old\n");
        do_editor("proj", &message, proj.c_str(), nullptr);
        EXPECT_EQ(prompt, out_text) << "[" << text << "]";
        if (*text == '\0') {
            EXPECT_EQ(nullptr, message);    // an empty file: no message
        }
        free(message);
    }
}

// A signal while the editor runs removes the file at once: the session
// then finds it gone (and ends without its exit-time clean-up here).
TEST_F(LogmsgTest, SignalRemovesSessionFile)
{
    // Saves nothing and sends TERM to its parent process while the session waits for it.
    script("editor", "kill -TERM $PPID\n");
    // The session runs in a child, so that the signal does not hit the test program.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // If the session hangs, SIGALRM kills the child and WIFEXITED below fails instead of the
        // test standing still.
        alarm(10);
        // Status 5 shows that the fatal path was reached. _exit skips the exit handlers, so the
        // empty temporary directory must be the work of the signal handling; a normal return would
        // give 0.
        error_exit_hook = [] { _exit(5); };
        char *message = nullptr;
        do_editor("proj", &message, proj.c_str(), nullptr);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(5, WEXITSTATUS(status));
    EXPECT_EQ(0, temp_files());
}

TEST_F(LogmsgTest, TemplateShownOncePerProcess)
{
    write_file(d + "/tmpl", "Bug:\nReviewed-by:\n");
    // The path in the second line does not exist on purpose; the third session below meets it.
    table("rcsinfo", "^proj " + d + "/tmpl\n" + "^other " + d + "/missing\n");
    write_file(d + "/write.1", "one\n");
    write_file(d + "/write.2", "two\n");
    write_file(d + "/write.3", "three\n");
    char *message = nullptr;
    do_editor("proj", &message, proj.c_str(), nullptr);
    EXPECT_EQ("\nBug:\nReviewed-by:\n" + dashes + enter_log +
                  "TRK: Committing in proj\nTRK: \n" + dashes,
              seen(1));
    // This directory matches "^proj" as well, yet the template is not shown a second time and the
    // message of the first session takes its place.
    do_editor("proj/sub", &message, (proj + "/sub").c_str(), nullptr);
    EXPECT_EQ("one\n" + dashes + enter_log + "TRK: Committing in proj/sub\nTRK: \n" + dashes,
              seen(2));
    EXPECT_EQ("", err());
    mkdir((repo + "/other").c_str(), 0777);
    // A template that cannot be opened is a warning only: the editor still runs and its text is
    // taken.
    do_editor("other", &message, (repo + "/other").c_str(), nullptr);
    EXPECT_EQ("trk commit: Couldn't open rcsinfo template file D/missing: "
              "No such file or directory\n",
              err());
    EXPECT_STREQ("three\n", message);
    free(message);
}

// A client passes no repository directory, so the template comes from TRK/Template below the
// working directory instead of rcsinfo.
TEST_F(LogmsgTest, ClientTemplateFromAdministrativeFile)
{
    client_active = 1;
    write_file(d + "/wd/TRK/Template", "Ticket:\n");
    write_file(d + "/write.1", "done\n");
    char *message = nullptr;
    do_editor(".", &message, nullptr, nullptr);
    EXPECT_EQ("\nTicket:\n" + dashes + enter_log + "TRK: Committing in .\nTRK: \n" + dashes,
              seen(1));
    EXPECT_STREQ("done\n", message);
    write_file(d + "/write.2", "again\n");     // shown once per process
    do_editor(".", &message, nullptr, nullptr);
    EXPECT_EQ("done\n" + dashes + enter_log + "TRK: Committing in .\nTRK: \n" + dashes, seen(2));
    free(message);
}

TEST_F(LogmsgTest, EditinfoReplacesEditorAndItsRefusalIsFatal)
{
    // The fixed time lies far ahead of the present, so the file counts as changed by the program.
    script("info-ok", "echo 'from editinfo' >\"$1\"; touch -d @2000000000 \"$1\"\n");
    script("info-refuse", "exit 3\n");
    // The first matching line wins, so "^proj/sub" has to stand before "^proj", which would match
    // that directory too. If ALL were not ignored, its refusing program would show up in the first
    // session.
    table("editinfo", "^proj/sub " + bin + "/info-refuse\n^proj " + bin + "/info-ok\n"
                      "ALL " + bin + "/info-refuse\n");
    char *message = nullptr;
    do_editor("proj", &message, proj.c_str(), nullptr);
    EXPECT_STREQ("from editinfo\n", message);
    EXPECT_EQ(0, editor_calls());
    EXPECT_EQ("trk commit: Keyword `ALL' is ignored at line 3 in editinfo file\n", err());
    captured.clear();
    EXPECT_THROW(do_editor("proj/sub", &message, (proj + "/sub").c_str(), nullptr), Fatal);
    // Searched for and not compared whole, because the ALL line is still in the table and its
    // warning may be there as well.
    EXPECT_NE(std::string::npos, err().find("trk [commit aborted]: Logfile verification failed\n"))
        << err();
    EXPECT_EQ(0, temp_files());
    // A directory without an editinfo line gets the editor again.
    mkdir((repo + "/plain").c_str(), 0777);
    table("editinfo", "^proj " + bin + "/info-ok\n");
    // The editor has not run in this test so far, so its first call takes write.1.
    write_file(d + "/write.1", "by editor\n");
    do_editor("plain", &message, (repo + "/plain").c_str(), nullptr);
    EXPECT_STREQ("by editor\n", message);
    // Without an editor, an editinfo program of an earlier directory gets
    // past the first check but does not stand in for the editor here.
    do_editor("proj", &message, proj.c_str(), nullptr);
    free(Editor);
    // Has to be a heap string, since TearDown frees Editor.
    Editor = xstrdup("");
    captured.clear();
    EXPECT_THROW(do_editor("plain", &message, (repo + "/plain").c_str(), nullptr), Fatal);
    EXPECT_EQ("trk [commit aborted]: no editor defined, must use -e or -m\n", err());
    EXPECT_EQ(0, temp_files());
    free(message);
}

TEST_F(LogmsgTest, EditorFailureWarnsAndNoEditorIsFatal)
{
    write_file(d + "/write.1", "saved anyway\n");
    // The editor script inherits this and exits with status 1 after it has saved; TearDown removes
    // the variable.
    setenv("EDITOR_STATUS", "1", 1);
    char *message = nullptr;
    do_editor("proj", &message, proj.c_str(), nullptr);
    EXPECT_EQ("trk commit: warning: editor session failed\n", err());
    // A failed editor does not cost the text: what it saved is still taken as the message.
    EXPECT_STREQ("saved anyway\n", message);
    free(Editor);
    Editor = xstrdup("");
    captured.clear();
    EXPECT_THROW(do_editor("proj", &message, proj.c_str(), nullptr), Fatal);
    EXPECT_EQ("trk [commit aborted]: no editor defined, must use -e or -m\n", err());
    // The editor is still unset, so getting through shows that a dry run returns before that check
    // and leaves the message alone.
    noexec = 1;                         // a dry run asks nothing
    do_editor("proj", &message, proj.c_str(), nullptr);
    EXPECT_STREQ("saved anyway\n", message);
    free(message);
}

TEST_F(LogmsgTest, Verifymsg)
{
    // The status of grep is the script's answer: "Bug: 12" is accepted, while "no reference" gives
    // 1 and is refused. Copy and mode are saved first, so they exist in both cases.
    script("verify", "cp \"$1\" " + d + "/verified; stat -c %a \"$1\" >" + d + "/vmode\n"
                     "grep -q '^Bug: [0-9]' \"$1\"\n");
    table("verifymsg", "ALL " + bin + "/verify\n^proj " + bin + "/verify\n");
    do_verify("Bug: 12", proj.c_str());
    // The verifier is given a complete line: the newline missing from the argument was added.
    EXPECT_EQ("Bug: 12\n", slurp(d + "/verified"));
    EXPECT_EQ("600", slurp(d + "/vmode").substr(0, 3));
    EXPECT_EQ("trk commit: Keyword `ALL' is ignored at line 1 in verifymsg file\n", err());
    EXPECT_EQ(0, temp_files());

    captured.clear();
    // A refusal is fatal, and the temporary file is still removed on the way out.
    EXPECT_THROW(do_verify("no reference\n", proj.c_str()), Fatal);
    EXPECT_NE(std::string::npos, err().find("trk [commit aborted]: Message verification failed\n"));
    EXPECT_EQ("no reference\n", slurp(d + "/verified"));
    EXPECT_EQ(0, temp_files());

    // Another directory has no verifymsg line: nothing runs there.
    unlink((d + "/verified").c_str());
    mkdir((repo + "/other").c_str(), 0777);
    do_verify("anything", (repo + "/other").c_str());
    // The file was unlinked above and would be back if the script had run.
    EXPECT_EQ("", slurp(d + "/verified"));

    // A null message is reported on ordinary output and is no error.
    do_verify(nullptr, proj.c_str());
    EXPECT_EQ("No message to verify\n", out_text);
    client_active = 1;                  // the server verifies
    do_verify("no reference", proj.c_str());
    EXPECT_EQ("", slurp(d + "/verified"));
}

// The loginfo fixture: each filter saves its arguments one per line and
// what it read.
class LoginfoTest : public LogmsgTest {
protected:
    // The base has to come first: script() needs the bin directory it makes. The first argument
    // names the output files and is shifted away. The script reads its input to the end, so the
    // writer meets no broken pipe.
    void SetUp() override
    {
        LogmsgTest::SetUp();
        script("args", "out=" + d + "/$1.out; shift\n"
                       ": >$out.args; for a in \"$@\"; do printf '%s\\n' \"$a\" >>$out.args; done\n"
                       "cat >$out.stdin\n");
    }
    std::string args(const char *name) { return slurp(d + "/" + name + ".out.args"); }
    std::string input(const char *name)
    {
        std::string s = slurp(d + "/" + name + ".out.stdin");
        replace_all(s, d, "D");
        return s;
    }
};

TEST_F(LoginfoTest, FeedAndArguments)
{
    // Of the lines that match a directory only the first runs, DEFAULT runs where none matched,
    // and ALL runs in addition to either.
    table("loginfo", "# comment\n"
                     "^proj " + bin + "/args first %{sVv}\n"
                     "^proj " + bin + "/args second %s\n"
                     "DEFAULT " + bin + "/args default %s\n"
                     "ALL " + bin + "/args all\n");
    // Names with a quote, a blank and a shell command must reach the filter unchanged. Were the
    // command executed, a file "pwned" would appear in the working directory.
    List *changes = make_changes({{"it's here", T_MODIFIED, nullptr, "1.4", "1.5"},
                                  {"$(touch pwned);x", T_ADDED, nullptr, nullptr, "1.1"},
                                  {"old.c", T_REMOVED, nullptr, "1.2", nullptr}});
    Update_Logfile(proj.c_str(), "Fix it.\n", nullptr, changes);
    EXPECT_EQ("", err());
    // The script writes one line per argument, so a single line shows that directory and files
    // arrived as one word.
    EXPECT_EQ("proj $(touch pwned);x,NONE,1.1 it's here,1.4,1.5 old.c,1.2,NONE\n", args("first"));
    EXPECT_EQ("", args("second"));      // only the first match
    EXPECT_EQ("", args("default"));
    EXPECT_EQ("", args("all"));         // no "%": no list on the command line
    EXPECT_EQ(-1, access((d + "/wd/pwned").c_str(), F_OK));
    std::string feed = "Update of D/repo/proj\nIn directory host:D/wd\n\n"
                       "Modified Files:\n\tit's here \nAdded Files:\n\t$(touch pwned);x \n"
                       "Removed Files:\n\told.c \nLog Message:\nFix it.\n\n";
    EXPECT_EQ(feed, input("first"));
    // The "all" filter got no arguments, so its input is what proves that it ran.
    EXPECT_EQ(feed, input("all"));

    // Another directory gets the default line; the import's report follows.
    mkdir((repo + "/vendor").c_str(), 0777);
    List *title = make_changes({{"- Imported sources", T_TITLE, "1.1.1"}});
    FILE *report = tmpfile();
    // The stream is left at its end, not rewound, and the whole report is still expected under
    // "Status:".
    fputs("N vendor/a.c\nN vendor/b.c\n", report);
    Update_Logfile((repo + "/vendor").c_str(), "Import.\n", report, title);
    fclose(report);
    EXPECT_EQ("vendor - Imported sources\n", args("default"));
    EXPECT_EQ("Update of D/repo/vendor\nIn directory host:D/wd\n\nLog Message:\nImport.\n\n"
              "Status:\nN vendor/a.c\nN vendor/b.c\n",
              input("default"));

    // Nothing to log: no filter runs.
    unlink((d + "/default.out.args").c_str());
    List *empty = getlist();
    // An empty list and a null one are treated alike; the output file unlinked above must not come
    // back.
    Update_Logfile((repo + "/vendor").c_str(), "x", nullptr, empty);
    Update_Logfile((repo + "/vendor").c_str(), "x", nullptr, nullptr);
    EXPECT_EQ("", args("default"));
    for (List *l : {changes, title, empty})
        dellist(&l);
}

// A filter's failure is a warning; the caller goes on, and a filter that
// stops reading does not end this process.
TEST_F(LoginfoTest, FilterFailuresAreWarnings)
{
    // Reached through "exec" in the table, so the script takes the shell's place and its signal is
    // seen directly; a shell in between could turn it into an ordinary exit status.
    script("killself", "read -r x; kill -KILL $$\n");
    // The write cannot finish before a filter that reads nothing has ended, so the broken pipe is
    // certain and does not depend on timing.
    std::string big(512 * 1024, 'x');       // more than a pipe holds
    struct {
        std::string filter;
        const char *message;
        // A write failure and a bad status are reported separately and in that order: "true" ends
        // with 0 and gives the first alone, "exit 4" gives both.
        std::string warning;
    } cases[] = {
        {bin + "/args ok %s", "m\n", ""},
        // Filters that end early read a line first: the small message is
        // then written whole before they go, and only their end is reported.
        {"read -r x; exit 1", "m\n",
         "trk commit: log filter exited with status 1: read -r x; exit 1\n"},
        {"exec " + bin + "/killself", "m\n",
         "trk commit: log filter killed by signal 9: exec D/bin/killself\n"},
        {"true", big.c_str(),
         "trk commit: cannot write to log filter: true: Broken pipe\n"},
        {"exit 4", big.c_str(),
         "trk commit: cannot write to log filter: exit 4: Broken pipe\n"
         "trk commit: log filter exited with status 4: exit 4\n"},
        {"read -r x; " + d + "/no-such-program", "m\n",
         "trk commit: log filter exited with status 127: read -r x; D/no-such-program\n"},
    };
    List *changes = make_changes({{"f", T_MODIFIED, nullptr, "1.1", "1.2"}});
    for (auto &c : cases) {
        // ALL makes the filter run whatever the directory; the table is rewritten for each row.
        table("loginfo", "ALL " + c.filter + "\n");
        captured.clear();
        // Descriptor 2 is redirected for the child only. The warnings under test go through the
        // output hooks, so they are still captured.
        int saved_stderr = dup(2);      // the shell's own complaint
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 2);
        close(null_fd);
        Update_Logfile(proj.c_str(), c.message, nullptr, changes);
        dup2(saved_stderr, 2);
        close(saved_stderr);
        EXPECT_EQ(c.warning, err()) << c.filter;
        struct sigaction now;
        // A null new action only asks for the current one. Ignoring SIGPIPE may be needed during
        // the write but must not outlast it.
        sigaction(SIGPIPE, nullptr, &now);
        EXPECT_NE(SIG_IGN, now.sa_handler) << "SIGPIPE left ignored after " << c.filter;
    }
    // Written by the first row alone; the other filters do not use the args script.
    EXPECT_EQ("proj f\n", args("ok"));
    dellist(&changes);
}

}  // namespace
