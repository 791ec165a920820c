/*
 * Runs small shell commands through the run_* functions and checks exit codes, redirections, trace
 * output and pipes. A command is built in steps: run_setup starts the argument list, run_arg adds
 * to it, and run_exec or run_print uses the result. The flags noexec, trace and server_active are
 * globals that decide whether a command runs and how it is traced, so the fixture saves, clears
 * and restores them around each test. Output files live in a temporary directory removed
 * afterwards.
 */
#include "subr.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "trk.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

struct RunTest : ::testing::Test {
    std::string dir;
    // The initialisers run when the fixture is constructed, before SetUp sets the three flags to
    // 0, so they hold the values from outside the test.
    int saved_noexec = noexec, saved_trace = trace, saved_server = server_active;
    void SetUp() override
    {
        char templ[] = "/tmp/trk-run-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(templ));
        dir = templ;
        noexec = trace = server_active = 0;
    }
    void TearDown() override
    {
        noexec = saved_noexec;
        trace = saved_trace;
        server_active = saved_server;
        deep_remove_dir(dir.c_str());
    }
    std::string path(const char *name) { return dir + "/" + name; }
    static std::string slurp(const std::string &p)
    {
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // run_setup splits its text at blanks, while run_arg adds the script as a single argument, so
    // the script may contain blanks and quotes.
    int sh(const char *script, const char *in = nullptr, const char *out = nullptr,
           const char *err = nullptr, int flags = 0)
    {
        run_setup("sh -c");
        run_arg(script);
        return run_exec(in, out, err, flags);
    }
};

TEST_F(RunTest, ExitStatuses)
{
    EXPECT_EQ(0, sh("exit 0"));
    EXPECT_EQ(3, sh("exit 3"));
    // The shell kills itself with SIGTERM. Death by a signal is reported as 2, not as the signal
    // number.
    EXPECT_EQ(2, sh("kill -TERM $$"));
    CaptureStderr();
    run_setup("/nonexistent/trk-no-such-program");
    // A program that cannot be started gives 127 and a message, whereas a redirection file that
    // cannot be opened gives -1.
    EXPECT_EQ(127, run_exec(RUN_TTY, RUN_TTY, RUN_TTY, 0));
    EXPECT_NE(std::string::npos,
              GetCapturedStderr().find("cannot exec /nonexistent/trk-no-such-program"));
}

TEST_F(RunTest, RedirectionsAndAppend)
{
    std::string in = path("in"), out = path("out"), err = path("err");
    std::ofstream(in) << "input line\n";
    EXPECT_EQ(0, sh("cat; echo oops >&2", in.c_str(), out.c_str(), err.c_str()));
    EXPECT_EQ("input line\n", slurp(out));
    EXPECT_EQ("oops\n", slurp(err));
    // With the append flags the earlier lines stay in both files.
    EXPECT_EQ(0, sh("echo more; echo again >&2", nullptr, out.c_str(), err.c_str(),
                    RUN_APPEND_STDOUT | RUN_APPEND_STDERR));
    EXPECT_EQ("input line\nmore\n", slurp(out));
    EXPECT_EQ("oops\nagain\n", slurp(err));
    // Without the append flag the output file is truncated, so only "o" and "e" remain. The error
    // file keeps its old text although its name is passed.
    EXPECT_EQ(0, sh("echo o; echo e >&2", nullptr, out.c_str(), err.c_str(), RUN_MERGE_STDERR));
    EXPECT_EQ("o\ne\n", slurp(out));
    EXPECT_EQ("oops\nagain\n", slurp(err));   // ignored when merged

    CaptureStderr();
    EXPECT_EQ(-1, sh("true", path("missing").c_str()));
    EXPECT_EQ(-1, sh("true", nullptr, path("no/dir/out").c_str()));
    std::string msgs = GetCapturedStderr();
    EXPECT_NE(std::string::npos, msgs.find("cannot open " + path("missing") + " for reading (prog sh)"));
    EXPECT_NE(std::string::npos, msgs.find(" for writing (prog sh): No such file or directory"));
}

TEST_F(RunTest, TraceAndNoexec)
{
    std::string out = path("out");
    noexec = trace = 1;
    CaptureStderr();
    // The two blanks must not produce an empty argument: the trace below shows just 'sh' and '-c'
    // before the script.
    run_setup("sh  -c");
    run_arg("echo ran > '" "x" "'");
    EXPECT_EQ(0, run_exec(RUN_TTY, out.c_str(), RUN_TTY, 0));
    std::string err = GetCapturedStderr();
    EXPECT_EQ(" -> system('sh' '-c' 'echo ran > 'x'')\n", err);
    struct stat sb;
    // Under noexec even the output file must not be created.
    EXPECT_NE(0, stat(out.c_str(), &sb));

    trace = 0;
    EXPECT_EQ(0, sh("echo ran", nullptr, out.c_str(), nullptr, RUN_EVEN_IF_NOEXEC));
    EXPECT_EQ("ran\n", slurp(out));
    // noexec is still 1 here, so no pipe is opened and the result is null.
    EXPECT_EQ(nullptr, run_popen("echo hi", "r"));

    noexec = 0;
    trace = server_active = 1;
    CaptureStderr();
    FILE *fp = run_popen("echo hi", "r");
    // The capture is ended before the ASSERT, which could otherwise leave the test with standard
    // error still redirected.
    std::string tl = GetCapturedStderr();
    ASSERT_NE(nullptr, fp);
    char buf[16] = {0};
    fgets(buf, sizeof buf, fp);
    EXPECT_EQ(0, pclose(fp));
    EXPECT_STREQ("hi\n", buf);
    // With server_active set the trace line starts with "S" where the one above starts with a
    // blank.
    EXPECT_EQ("S-> run_popen(echo hi,r)\n", tl);
}

TEST_F(RunTest, BrokenPipeEndsTheProgram)
{
    // A child that dies of SIGPIPE ends the calling program too, so the call is made in a death
    // test.
    EXPECT_EXIT(sh("kill -PIPE $$"), testing::ExitedWithCode(1), "broken pipe");
}

TEST_F(RunTest, PipedChildTalksBothWays)
{
    char cat[] = "cat";
    char *argv[] = {cat, nullptr};
    int to, from;
    pid_t pid = piped_child(argv, &to, &from);
    ASSERT_GT(pid, 0);
    close_on_exec(to);
    ASSERT_EQ(6, write(to, "hello\n", 6));
    // Closing the write end gives cat its end of input. Without it cat would keep waiting, and so
    // would the read below, which asks for 15 bytes and returns 6 only at end of file.
    close(to);
    char buf[16] = {0};
    EXPECT_EQ(6, block_read(from, buf, sizeof buf - 1));
    EXPECT_STREQ("hello\n", buf);
    close(from);
    int status;
    // Collects the child, so that no zombie is left, and checks that it ended normally.
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EXIT(close_on_exec(-1), testing::ExitedWithCode(1),
                "can't set close-on-exec flag on -1");
}

TEST_F(RunTest, RunPrintQuotesEachArgument)
{
    // The tab separates arguments just as a blank does, while the blank inside "two words" stays
    // within one quoted argument.
    run_setup("prog\t-a");
    run_arg("two words");
    testing::internal::CaptureStdout();
    run_print(stdout);
    // Buffered output has to be flushed before the capture is read.
    trk_flushout();
    EXPECT_EQ("'prog' '-a' 'two words'", testing::internal::GetCapturedStdout());
}

} // namespace
