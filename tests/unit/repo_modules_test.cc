// The modules database: the key/value store, do_module's expansion of every
// kind of definition through a capturing callback, module programs, and the
// checkout -c / -s listings.
#include "modules.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "entries.h"
#include "ignore.h"
#include "trk.h"

#include "testutil.h"

namespace {

// Thrown by the error_exit_hook set in SetUp, so a fatal error unwinds into the test, where
// EXPECT_THROW can catch it, and does not end the process.
struct Fatal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string out_text, err_text;
// A len of 0 marks a NUL-terminated string, here and in capture_err. This function fills two slots
// of capture_hooks, so both kinds of output land in out_text in the order they were sent.
void capture_out(const char *s, size_t len) { out_text.append(s, len ? len : strlen(s)); }
void capture_err(const char *s, size_t len) { err_text.append(s, len ? len : strlen(s)); }
void ignore_tagged(const char *, const char *) {}
void no_flush() {}
const struct output_hooks capture_hooks = {capture_out, capture_err, capture_out,
                                           ignore_tagged, no_flush, no_flush};

// The stream is flushed and closed when it goes out of scope, so the text is in the file before
// the next statement of the caller runs.
void spit(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

bool exists(const std::string &path)
{
    struct stat sb;
    return lstat(path.c_str(), &sb) == 0;
}

// What the callback saw, one line per call.
std::vector<std::string> calls;
// The working directory as getcwd reports it after SetUp has moved to the scratch directory.
// capture_proc strips it as a prefix, so both must come from getcwd; the mkdtemp path could differ
// where /tmp is a link.
std::string start_dir;
bool enter_mwhere = false;          // make mwhere/TRK and stay in it, as checkout does

// Shows a null pointer as "-", which keeps it apart from an empty string in the recorded line.
std::string show(const char *s) { return s ? s : "-"; }

// Stands in for the command's own callback and records its arguments as one line of text. It
// returns 0 on each call, so a nonzero result of do_module comes from an expansion error or a
// module program.
int capture_proc(int *pargc, char **argv, const char *where, const char *mwhere,
                 const char *mfile, int shorten, int local_specified, const char *omodule,
                 const char *msg)
{
    std::string args;
    for (int i = 0; i < *pargc; i++)
        args += (i ? " " : "") + std::string(argv[i]);
    char *cwd = getcwd(nullptr, 0);
    // What remains is empty in the start directory and begins with a slash below it, so "/gdir" is
    // recorded as "cwd=gdir" and the empty case as "cwd=.".
    std::string rel = std::string(cwd).substr(start_dir.size());
    free(cwd);
    calls.push_back(args + " | where=" + show(where) + " mwhere=" + show(mwhere)
                    + " mfile=" + show(mfile) + " shorten=" + std::to_string(shorten)
                    + " local=" + std::to_string(local_specified) + " module=" + omodule
                    + " msg=" + msg + " cwd=" + (rel.empty() ? "." : rel.substr(1)));
    // The process stays in the new directory on purpose: module programs and their record files
    // are handled relative to it afterwards. The mkdir results are ignored because a test may have
    // made the directory beforehand.
    if (enter_mwhere && mwhere) {
        mkdir(mwhere, 0777);
        EXPECT_EQ(chdir(mwhere), 0);
        mkdir(TRKADM, 0777);
    }
    return 0;
}

// Supplies the empty repository directory that modules made of "&" references point to. The result
// is a heap copy since the local string ends here, and an already existing directory is fine.
char *test_emptydir()
{
    std::string d = std::string(TRKroot_directory) + "/" TRKROOTADM "/Emptydir";
    mkdir(d.c_str(), 0777);
    return xstrdup(d.c_str());
}

// Each key is one situation for the table in ExpandsEachKindOfName. The cyc keys form a loop of
// three, amp1 and amp2 loop through "&", mixcyc and ampc mix both forms, and diamond reaches the
// same module twice without any loop. The keys from dotdot to badname try to leave the root or the
// working directory.
const char modules_file[] =
    "# a comment line\n"
    "\n"
    "proj  -d projdir  src/proj\n"
    "both  -a  proj lib\n"
    "few  src/proj  main.c util.c\n"
    "grp  &proj &lib\n"
    "grpd -d gdir &lib\n"
    "loc  -l src/proj\n"
    "lib lib   # trailing comment\n"
    "alias2 -a both\n"
    "self -a self lib\n"
    "cyc1 -a cyc2\n"
    "cyc2 -a cyc3\n"
    "cyc3 -a cyc1 lib\n"
    "amp1 &amp2\n"
    "amp2 &lib &amp1\n"
    "mixcyc -a ampc\n"
    "ampc &mixcyc\n"
    "diamond -a both both\n"
    "dotdot src/../../other\n"
    "absdir /etc\n"
    "badfile src/proj ../../secret\n"
    "badd -d ../out src/proj\n"
    "absd -d /tmp/out src/proj\n"
    "badname -a ../x\n"
    "mixed -a -d x proj\n"
    "badopt -x src/proj\n"
    "nodir -d x\n"
    "cont src/proj \\\n"
    "main.c\n"
    "excl -a !src/proj/skip proj\n"
    "emptyamp &  & lib\n"
    "locamp -l src/proj &lib\n";

// A repository with a modules file; the process works in a scratch directory.
class ModulesTest : public ::testing::Test {
protected:
    // A writable array because mkdtemp replaces the X characters in place.
    char dir[64] = "/tmp/trk-modules-XXXXXX";
    char *oldcwd = nullptr;
    std::string root;
    // Saved when the fixture is constructed, before SetUp or a test changes them, and put back by
    // TearDown even if the test failed.
    int save_noexec = noexec, save_trace = trace, save_quiet = quiet;
    char *save_root = TRKroot_directory, *save_orig = TRKroot_original;
    DBM *db = nullptr;

    void SetUp() override
    {
        ASSERT_NE(mkdtemp(dir), nullptr);
        oldcwd = getcwd(nullptr, 0);
        root = std::string(dir) + "/repo";
        for (const char *d : {"", "/TRKROOT", "/src", "/src/proj", "/src/proj/sub",
                              "/src/Attic", "/lib"})
            ASSERT_EQ(mkdir((root + d).c_str(), 0777), 0);
        // The revision files can be empty because the callback does not open them; the name lookup
        // needs them to be there. gone.c exists in the Attic alone, so that "src/gone.c" tests
        // that path.
        for (const char *f : {"/src/proj/main.c,v", "/top.c,v", "/src/Attic/gone.c,v"})
            spit(root + f, "");
        spit(root + "/TRKROOT/modules", modules_file);
        ASSERT_EQ(mkdir((std::string(dir) + "/wc").c_str(), 0777), 0);
        ASSERT_EQ(chdir((std::string(dir) + "/wc").c_str()), 0);
        char *cwd = getcwd(nullptr, 0);
        start_dir = cwd;
        free(cwd);
        // The old pointers are kept in save_root and save_orig. Clearing the globals first leaves
        // those strings untouched by set_local_trkroot, and lets TearDown free what the test
        // created without freeing the originals.
        TRKroot_directory = nullptr;
        TRKroot_original = nullptr;
        set_local_trkroot(root.c_str());
        out_text.clear();
        err_text.clear();
        calls.clear();
        enter_mwhere = false;
        trk_output_hooks = &capture_hooks;
        // Passes on the diagnostics gathered up to the moment of the fatal error.
        error_exit_hook = [] { throw Fatal(err_text); };
        modules_emptydir_hook = test_emptydir;
        // Must come after the root is set and the modules file written, since both are needed to
        // open the database.
        db = open_module();
        ASSERT_NE(db, nullptr);
    }
    void TearDown() override
    {
        close_module(db);
        trk_output_hooks = nullptr;
        error_exit_hook = nullptr;
        modules_emptydir_hook = nullptr;
        noexec = save_noexec;
        trace = save_trace;
        quiet = save_quiet;
        // Frees the strings made during the test before the saved pointers return. A test that
        // changes TRKroot_directory must therefore restore it first.
        free(TRKroot_directory);
        free(TRKroot_original);
        TRKroot_directory = save_root;
        TRKroot_original = save_orig;
        ign_free();
        // The process leaves the scratch directory before it is removed.
        EXPECT_EQ(chdir(oldcwd), 0);
        free(oldcwd);
        std::string cmd = std::string("rm -rf ") + dir;
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    // Calls do_module with shortening on and local off, so a recorded "shorten=0" or "local=1" was
    // decided by the expansion and not by the caller. By default no module program is run.
    int expand(const char *name, const char *where = nullptr, int run_prog = 0,
               enum mtype type = CHECKOUT, const char *extra = nullptr)
    {
        return do_module(db, name, type, "Updating", capture_proc, where, 1, 0, run_prog,
                         extra);
    }
};

// "<argv> | <where> <mwhere> <mfile>" for the common case of the call line.
std::string call(const std::string &args, const char *where, const char *mwhere,
                 const char *mfile, const char *module, int local = 0,
                 const char *cwd = ".", int shorten = 1)
{
    // Must produce the same text as capture_proc, field by field; a change to one format needs the
    // same change in the other.
    return args + " | where=" + show(where) + " mwhere=" + show(mwhere) + " mfile="
           + show(mfile) + " shorten=" + std::to_string(shorten) + " local="
           + std::to_string(local) + " module=" + module + " msg=Updating cwd=" + cwd;
}

// Runs each name through the expansion and compares the calls, the result and the diagnostics. For
// "proj/sub/file.c" the longest part that is a module is "proj", so the rest arrives as mfile
// "sub/file.c". For "cyc1" the chain cyc1, cyc2, cyc3 returns to cyc1, which is cut with one
// message, and lib is still expanded.
TEST_F(ModulesTest, ExpandsEachKindOfName)
{
    struct Case {
        const char *name;
        const char *where;
        std::vector<std::string> calls;
        int err;
        const char *message;            // expected in the diagnostics, or null for none
    } cases[] = {
        {"proj", nullptr, {call("src/proj", nullptr, "projdir", nullptr, "proj")}, 0, nullptr},
        {"proj", "other", {call("src/proj", "other", "projdir", nullptr, "proj")}, 0, nullptr},
        {"proj/", nullptr, {call("src/proj", nullptr, "projdir", nullptr, "proj")}, 0, nullptr},
        {"few", nullptr, {call("src/proj main.c util.c", nullptr, "few", nullptr, "few")}, 0,
         nullptr},
        {"loc", nullptr, {call("src/proj", nullptr, "loc", nullptr, "loc", 1)}, 0, nullptr},
        {"lib", nullptr, {call("lib", nullptr, "lib", nullptr, "lib")}, 0, nullptr},
        {"cont", nullptr, {call("src/proj main.c", nullptr, "cont", nullptr, "cont")}, 0,
         nullptr},
        {"both", "w",
         {call("src/proj", "w", "projdir", nullptr, "proj"),
          call("lib", "w", "lib", nullptr, "lib")}, 0, nullptr},
        {"alias2", nullptr,
         {call("src/proj", nullptr, "projdir", nullptr, "proj"),
          call("lib", nullptr, "lib", nullptr, "lib")}, 0, nullptr},
        {"diamond", nullptr,
         {call("src/proj", nullptr, "projdir", nullptr, "proj"),
          call("lib", nullptr, "lib", nullptr, "lib"),
          call("src/proj", nullptr, "projdir", nullptr, "proj"),
          call("lib", nullptr, "lib", nullptr, "lib")}, 0, nullptr},
        // "&" references without run_module_prog: no directory is made; the
        // references get no `where` and no shortening.
        {"grp", "w",
         {call("src/proj", nullptr, "projdir", nullptr, "proj", 0, ".", 0),
          call("lib", nullptr, "lib", nullptr, "lib", 0, ".", 0)}, 0, nullptr},
        {"locamp", nullptr, {call("src/proj", nullptr, "locamp", nullptr, "locamp", 1)}, 0,
         nullptr},
        {"emptyamp", nullptr, {call("lib", nullptr, "lib", nullptr, "lib", 0, ".", 0)}, 0,
         "Mal-formed & option for module emptyamp - ignored"},
        // Names that are no module: repository directories and files.
        {"src/proj", nullptr, {call("src/proj", nullptr, nullptr, nullptr, "src/proj")}, 0,
         nullptr},
        {"src/proj/main.c", nullptr,
         {call("src/proj main.c", nullptr, nullptr, nullptr, "src/proj/main.c")}, 0, nullptr},
        {"top.c", nullptr, {call(". top.c", nullptr, nullptr, nullptr, "top.c")}, 0, nullptr},
        {"src/gone.c", nullptr, {call("src gone.c", nullptr, nullptr, nullptr, "src/gone.c")},
         0, nullptr},
        {"proj/sub/file.c", nullptr,
         {call("src/proj", nullptr, "projdir", "sub/file.c", "proj")}, 0, nullptr},
        {"lib/x.c", nullptr, {call("lib", nullptr, "lib", "x.c", "lib")}, 0, nullptr},
        // Loops of any length are reported once and cut; the rest goes on.
        {"self", nullptr, {call("lib", nullptr, "lib", nullptr, "lib")}, 0,
         "module `self' in modules file contains infinite loop"},
        {"cyc1", nullptr, {call("lib", nullptr, "lib", nullptr, "lib")}, 0,
         "module `cyc1' in modules file contains infinite loop"},
        {"amp1", nullptr, {call("lib", nullptr, "lib", nullptr, "lib", 0, ".", 0)}, 0,
         "module `amp1' in modules file contains infinite loop"},
        {"mixcyc", nullptr, {}, 0, "module `mixcyc' in modules file contains infinite loop"},
        // Errors.
        {"nosuch", nullptr, {}, 1, "cannot find module `nosuch' - ignored"},
        {"nosuch/x", nullptr, {}, 1, "cannot find module `nosuch/x' - ignored"},
        {"few/main.c", nullptr, {}, 1,
         "module `few' is a request for a file in a module which is not a directory"},
        {"mixed", nullptr, {}, 1,
         "-a cannot be specified in the modules file along with other options"},
        {"badopt", nullptr, {}, 1,
         "modules file has invalid option for key badopt value -x src/proj"},
        {"nodir", nullptr, {}, 1, "modules file missing directory for module nodir"},
        // Nothing may reach outside the root or the working directory.
        {"proj/../../etc", nullptr, {}, 1, "module name `proj/../../etc' is an absolute path"},
        {"../repo/lib", nullptr, {}, 1, "module name `../repo/lib' is an absolute path"},
        {"/etc", nullptr, {}, 1, "module name `/etc' is an absolute path"},
        {"src/proj/..", nullptr, {}, 1, "has a `..' component"},
        {"dotdot", nullptr, {}, 1, "module `dotdot' names `src/../../other'"},
        {"absdir", nullptr, {}, 1, "module `absdir' names `/etc'"},
        {"badfile", nullptr, {}, 1, "module `badfile' names `../../secret'"},
        {"badd", nullptr, {}, 1, "module `badd' names `../out'"},
        {"absd", nullptr, {}, 1, "module `absd' names `/tmp/out'"},
        {"badname", nullptr, {}, 1, "module name `../x' is an absolute path"},
    };
    // Both records are cleared for each row, and EXPECT is used throughout, so one failing row
    // neither spoils nor hides the next.
    for (const Case &c : cases) {
        calls.clear();
        err_text.clear();
        EXPECT_EQ(c.err, expand(c.name, c.where)) << c.name;
        EXPECT_EQ(c.calls, calls) << c.name;
        // A row without a message demands completely empty diagnostics, so an unexpected warning
        // fails it as well.
        if (c.message)
            EXPECT_NE(err_text.find(c.message), std::string::npos)
                << c.name << ": " << err_text;
        else
            EXPECT_EQ("", err_text) << c.name;
        // A loop is reported exactly once.
        EXPECT_EQ(err_text.find("infinite loop"), err_text.rfind("infinite loop")) << c.name;
    }
}

// With a null database a name can be a repository path and nothing else. "lib" exists as a
// directory and is passed on; "proj" is just a key in the modules file, so it gives 1 and no call.
TEST_F(ModulesTest, NoDatabaseTakesNamesAsPaths)
{
    EXPECT_EQ(0, do_module(nullptr, "lib", CHECKOUT, "Updating", capture_proc, nullptr, 0,
                           0, 0, nullptr));
    EXPECT_EQ(1, do_module(nullptr, "proj", CHECKOUT, "Updating", capture_proc, nullptr, 0,
                           0, 0, nullptr));
    // One entry for two expansions, since the failed one made no call. Shortening is 0 here
    // because this test passes 0 itself.
    EXPECT_EQ(std::vector<std::string>{call("lib", nullptr, nullptr, nullptr, "lib", 0, ".",
                                            0)},
              calls);
}

// A leading "!" adds the path to the ignored directories and calls nothing. The directory need not
// exist: src/x is not created in SetUp. Inside an alias the other words are still expanded, so
// excl also yields proj.
TEST_F(ModulesTest, ExclusionAddsAnIgnoredDirectory)
{
    EXPECT_EQ(0, expand("!src/x"));
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(ignore_directory("src/x"));
    EXPECT_EQ(0, expand("excl"));
    EXPECT_TRUE(ignore_directory("src/proj/skip"));
    EXPECT_EQ(std::vector<std::string>{call("src/proj", nullptr, "projdir", nullptr, "proj")},
              calls);
}

// With run_module_prog set, a module of "&" references gets a real directory, and its references
// are expanded from inside it, hence "cwd=gdir" in the recorded call.
TEST_F(ModulesTest, AmpersandModuleGetsItsOwnDirectory)
{
    EXPECT_EQ(0, expand("grpd", nullptr, 1));
    EXPECT_EQ(std::vector<std::string>{call("lib", nullptr, "lib", nullptr, "lib", 0, "gdir",
                                            0)},
              calls);
    EXPECT_EQ("", slurp("gdir/" TRKADM_ENTSTAT));
    // The repository is written relative to the root and names the directory returned by
    // test_emptydir.
    EXPECT_EQ("TRKROOT/Emptydir\n", slurp("gdir/" TRKADM_REP));
    // `where` wins over the module's -d; the directory is left again.
    calls.clear();
    EXPECT_EQ(0, expand("grp", "top", 1));
    EXPECT_TRUE(exists("top/" TRKADM_REP));
    // Asserted, not just expected, because the next line indexes the vector.
    ASSERT_EQ(2u, calls.size());
    EXPECT_NE(calls[0].find("cwd=top"), std::string::npos) << calls[0];
    char *cwd = getcwd(nullptr, 0);
    EXPECT_EQ(start_dir, cwd);
    free(cwd);
}

// The position 0 also proves that the trace line comes before any other diagnostic.
TEST_F(ModulesTest, TraceLine)
{
    trace = 1;
    EXPECT_EQ(0, expand("lib", "w", 0, CHECKOUT, "tag1"));
    EXPECT_EQ(0u, err_text.find(" -> do_module (lib, Updating, w, tag1)\n")) << err_text;
}

// Module programs: -i/-u recorded for checkout, -o/-t/-e run with an argument
// vector whose values cannot change what runs.
class ModuleProgTest : public ModulesTest {
protected:
    std::string script, log;
    void SetUp() override
    {
        ModulesTest::SetUp();
        script = std::string(dir) + "/hook.sh";
        log = std::string(dir) + "/hook.log";
        // The script appends one line per run to the log, with each argument in its own brackets,
        // so "[a dir]" is one argument and "[a][dir]" would be two. Its exit status comes from
        // HOOK_STATUS, or is 0 when that is unset.
        spit(script, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done >>" + log
                         + "\necho >>" + log + "\nexit ${HOOK_STATUS:-0}\n");
        chmod(script.c_str(), 0755);
        // The base SetUp opened the database on the general modules file. It is closed and
        // reopened around the rewrite so that db holds the definitions below.
        close_module(db);
        spit(root + "/TRKROOT/modules",
             "p -d wp -i ci-prog -u up-prog -o " + script + " -t " + script + " -e " + script
                 + " src/proj\n"
                   "rel -o hook.sh -d rw lib\n");
        db = open_module();
        // The record files for -i and -u go into the module's administrative directory, which
        // exists here because the callback makes it.
        enter_mwhere = true;
    }
};

TEST_F(ModuleProgTest, CheckoutRecordsProgsAndRunsTheCheckoutProgram)
{
    EXPECT_EQ(0, expand("p", nullptr, 1));
    EXPECT_EQ("ci-prog\n", slurp("wp/" TRKADM_CIPROG));
    EXPECT_EQ("up-prog\n", slurp("wp/" TRKADM_UPROG));
    // Called without a `where`, so the program's one argument is the module's -d name.
    EXPECT_EQ("[wp]\n", slurp(log));
    // Each word of the command is quoted separately, and the whole command stands in a further
    // pair of quotes.
    EXPECT_EQ("trk : Executing ''" + script + "' 'wp''\n", out_text);
}

TEST_F(ModuleProgTest, ValuesFromOutsideStayOneArgument)
{
    // If this value were pasted into a shell command, its quote would end the string and the touch
    // would run. The log must show it unchanged inside one pair of brackets, next to "a dir" with
    // its space.
    std::string bad = "x'; touch pwned; echo '";
    EXPECT_EQ(0, expand("p", "a dir", 1, TAG, bad.c_str()));
    EXPECT_EQ("[a dir][" + bad + "]\n", slurp(log));
    EXPECT_FALSE(exists("pwned"));
    EXPECT_FALSE(exists("wp/" TRKADM_CIPROG));    // only a checkout records them
}

TEST_F(ModuleProgTest, ProgramStatusCountsAndRulesApply)
{
    // Passed to the script through the environment; the 3 it exits with must come back as the
    // result of the expansion.
    setenv("HOOK_STATUS", "3", 1);
    EXPECT_EQ(3, expand("p", nullptr, 1, EXPORT));
    unsetenv("HOOK_STATUS");
    // Without run_module_prog nothing runs or is recorded; PATCH has no program.
    EXPECT_EQ(0, expand("p", nullptr, 0));
    EXPECT_EQ(0, expand("p", nullptr, 1, PATCH));
    // Still one line, left by the export run: neither of the two expansions after it started the
    // program.
    EXPECT_EQ("[wp]\n", slurp(log));
    EXPECT_FALSE(exists("wp/" TRKADM_CIPROG));
    // A relative program is taken from the module's directory when it is there.
    ASSERT_EQ(mkdir("rw", 0777), 0);
    // The copy writes to the same log because the path inside the script is absolute. The second
    // line "[rw]" therefore shows that the relative name "hook.sh" was found in the module's
    // directory.
    spit("rw/hook.sh", slurp(script));
    chmod("rw/hook.sh", 0755);
    // Suppresses the "Executing" line but not the program, as the log and the empty output show.
    quiet = 1;
    out_text.clear();
    EXPECT_EQ(0, expand("rel", nullptr, 1));
    EXPECT_EQ("[wp]\n[rw]\n", slurp(log));
    EXPECT_EQ("", out_text);
}

// The callback's directory alone must not lead to record files, and the missing log shows that the
// script was not started.
TEST_F(ModuleProgTest, DryRunRecordsAndRunsNothing)
{
    noexec = 1;
    EXPECT_EQ(0, expand("p", nullptr, 1));
    EXPECT_FALSE(exists("wp/" TRKADM_CIPROG));
    EXPECT_FALSE(exists(log));
}

// ---- the store ----

class StoreTest : public ModulesTest {};

// Traces the reading rules through one file. For "a" the carriage return is dropped while inner
// spaces and "# kept" stay. The lines of "b" join as "x" + "y " + "z", giving "xy z". A continued
// comment swallows its next line, so "still" is no key. A key without a value is reported and left
// out, a second "a" loses to the first, and a backslash at the end of the file is dropped.
TEST_F(StoreTest, LoaderRules)
{
    std::string f = std::string(dir) + "/db";
    spit(f, "a  one two  # kept\r\n"
            "   b\tx\\\n"
            "y \\\n"
            "z\n"
            "#c comment \\\n"
            "still comment\n"
            "   \n"
            "novalue\n"
            "a duplicate\n"
            "last trailing\\");
    DBM *d = mydbm_open(f.c_str(), O_RDONLY, 0666);
    ASSERT_NE(d, nullptr);
    std::vector<std::string> pairs;
    // The walk ends at a null dptr. Keys and values are counted by dsize, so the strings are built
    // with explicit lengths and do not rely on a terminating NUL.
    for (datum k = mydbm_firstkey(d); k.dptr; k = mydbm_nextkey(d)) {
        datum v = mydbm_fetch(d, k);
        pairs.push_back(std::string(k.dptr, k.dsize) + "=" + std::string(v.dptr, v.dsize));
    }
    // The extra parentheses keep the preprocessor from taking the commas inside the braces as
    // macro arguments.
    EXPECT_EQ((std::vector<std::string>{"a=one two  # kept", "b=xy z", "last=trailing"}),
              pairs);
    EXPECT_NE(err_text.find("warning: NULL value for key `novalue'"), std::string::npos);
    EXPECT_NE(err_text.find("duplicate key found for `a'"), std::string::npos);
    // A key that is not in the store is answered with a null dptr.
    datum none = {(char *)"zz", 2};
    EXPECT_EQ(nullptr, mydbm_fetch(d, none).dptr);
    mydbm_close(d);
}

// A missing file is an error for reading but gives an empty store with O_CREAT. New pairs reach
// the file at close, in the order they were stored.
TEST_F(StoreTest, OpenStoreAndClose)
{
    std::string f = std::string(dir) + "/new";
    errno = 0;
    EXPECT_EQ(nullptr, mydbm_open(f.c_str(), O_RDONLY, 0666));
    DBM *d = mydbm_open(f.c_str(), O_RDWR | O_CREAT, 0666);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(nullptr, mydbm_firstkey(d).dptr);
    // The dsize of 2 cuts "k1xx" to "k1", which proves that the length counts and not the end of
    // the string.
    datum k1 = {(char *)"k1xx", 2}, v1 = {(char *)"v 1", 3};
    datum k2 = {(char *)"k2", 2}, v2 = {(char *)"v2", 2};
    EXPECT_EQ(0, mydbm_store(d, k1, v1, 0));
    EXPECT_EQ(0, mydbm_store(d, k2, v2, 0));
    // A duplicate returns 1 and leaves the first value in place, so the file below still has "v 1"
    // for k1.
    EXPECT_EQ(1, mydbm_store(d, k1, v2, 0));
    EXPECT_NE(err_text.find("attempt to insert duplicate key `k1'"), std::string::npos);
    mydbm_close(d);
    EXPECT_EQ("k1 v 1\nk2 v2\n", slurp(f));
    // An unmodified store is not written back.
    d = mydbm_open(f.c_str(), O_RDONLY, 0666);
    // The file is changed behind the open store. Had closing written the store back, the old k1
    // and k2 lines would replace this text.
    spit(f, "changed meanwhile\n");
    mydbm_close(d);
    EXPECT_EQ("changed meanwhile\n", slurp(f));
}

// No root is fatal, while a missing modules file just gives a null database, which do_module
// accepts. The listing has nothing to show without the file, so cat_module treats the same case as
// fatal.
TEST_F(StoreTest, OpenModuleNeedsARoot)
{
    char *r = TRKroot_directory;
    TRKroot_directory = nullptr;
    EXPECT_THROW(open_module(), Fatal);
    // Restored straight away, since the rest of the test needs the root and TearDown frees this
    // pointer.
    TRKroot_directory = r;
    EXPECT_NE(err_text.find("must set the TRKROOT environment variable"), std::string::npos);
    EXPECT_NE(err_text.find("or specify the '-d' global option"), std::string::npos);
    unlink((root + "/TRKROOT/modules").c_str());
    EXPECT_EQ(nullptr, open_module());
    EXPECT_THROW(cat_module(0), Fatal);
    EXPECT_NE(err_text.find("failed to open the modules file"), std::string::npos);
}

// ---- the listings ----

class ListingTest : public ModulesTest {
protected:
    void SetUp() override
    {
        ModulesTest::SetUp();
        // The db opened by the base SetUp is not used by these tests; cat_module takes no database
        // and reads this new file itself.
        spit(root + "/TRKROOT/modules",
             "proj  -d projdir  src/proj   # the main project\n"
             "both  -a  proj lib\n"
             "few  -s exp src/proj  main.c util.c\n"
             "long -l -i /usr/local/bin/checkin-program-with-a-long-name"
             " -o /usr/local/bin/checkout-program-with-long-name src/proj"
             " a-very-long-file-name-number-one.c a-very-long-file-name-number-two.c\n"
             "talk lib # this comment is long enough that it has to be broken onto a"
             " second line of the listing\n"
             "word lib #" + std::string(70, 'w') + " tail\n");
    }
};

// Entries come out sorted by key, not in file order, with the key padded to 12 columns. Long
// definitions break between words, and a comment starts on its own line with "# " repeated on
// each. The word of 70 letters is not split: with 12 + 3 columns before it the line runs to 85,
// and "tail" moves to the next.
TEST_F(ListingTest, CheckoutC)
{
    cat_module(0);
    const std::string ind(12, ' ');
    EXPECT_EQ("both         -a proj lib\n"
              "few          -s exp src/proj main.c util.c\n"
              "long         -l -i /usr/local/bin/checkin-program-with-a-long-name\n"
                  + ind + " -o /usr/local/bin/checkout-program-with-long-name src/proj\n"
                  + ind + " a-very-long-file-name-number-one.c\n"
                  + ind + " a-very-long-file-name-number-two.c\n"
              "proj         -d projdir src/proj\n"
                  + ind + " # the main project\n"
              "talk         lib\n"
                  + ind + " # this comment is long enough that it has to be broken onto a\n"
                  + ind + " # second line of the listing\n"
              "word         lib\n"
                  + ind + " # " + std::string(70, 'w') + "\n"
                  + ind + " # tail\n",
              out_text);
}

// Here the status is the first sort key, so "few" with "exp" follows the NONE group, as capitals
// sort before small letters. Modules without -s show NONE, the alias "both" is left out, and
// options are not printed. The text starts 12 columns further right than in the other listing, so
// the comment of "talk" breaks earlier, before "onto".
TEST_F(ListingTest, CheckoutS)
{
    cat_module(1);
    const std::string ind(24, ' ');
    EXPECT_EQ("long         NONE        src/proj a-very-long-file-name-number-one.c\n"
                  + ind + " a-very-long-file-name-number-two.c\n"
              "proj         NONE        src/proj\n"
                  + ind + " # the main project\n"
              "talk         NONE        lib\n"
                  + ind + " # this comment is long enough that it has to be broken\n"
                  + ind + " # onto a second line of the listing\n"
              "word         NONE        lib\n"
                  + ind + " # " + std::string(70, 'w') + "\n"
                  + ind + " # tail\n"
              "few          exp         src/proj main.c util.c\n",
              out_text);
}

}  // namespace
