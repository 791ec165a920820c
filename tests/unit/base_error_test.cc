/*
 * Checks the text, order and exit status of the program's messages and output, captured from
 * stderr, stdout, a temporary file or a set of hooks. The fixture saves the globals that steer
 * this output and puts them back after each test, so a test may set them freely. Calls that end
 * the process run inside EXPECT_EXIT, in a child whose stderr is matched against a pattern; what
 * the child changes does not reach the parent.
 */
#include "error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "trk.h"

// The cases below feed error() the formats its checker rightly dislikes.
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-zero-length"
#pragma GCC diagnostic ignored "-Wformat-overflow"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

struct ErrorTest : ::testing::Test {
    // These initializers run when the fixture is built, before SetUp replaces program_name.
    char *saved_program = program_name;
    const char *saved_command = command_name;
    const output_hooks *saved_hooks = trk_output_hooks;
    int saved_server = server_active;
    void (*saved_lock)(void) = lock_cleanup_hook;
    void (*saved_server_hook)(void) = server_cleanup_hook;
    // A writable array, since program_name is a char *. It dies with the fixture, so TearDown has
    // to restore the old pointer.
    char name[4] = "trk";
    void SetUp() override { program_name = name; }
    void TearDown() override
    {
        program_name = saved_program;
        command_name = saved_command;
        trk_output_hooks = saved_hooks;
        server_active = saved_server;
        lock_cleanup_hook = saved_lock;
        server_cleanup_hook = saved_server_hook;
    }
};

// Takes a plain function pointer, so the lambdas passed in cannot capture; any data they use must
// be static or global.
std::string err_of(void (*fn)())
{
    CaptureStderr();
    fn();
    return GetCapturedStderr();
}

TEST_F(ErrorTest, PrefixNamesTheCommandWhenKnown)
{
    command_name = "";
    EXPECT_EQ("trk: hello world\n", err_of([] { error(0, 0, "hello %s", "world"); }));
    command_name = "update";
    EXPECT_EQ("trk update: hello\n", err_of([] { error(0, 0, "hello"); }));
    // An empty message without an error number prints nothing at all, not even the prefix.
    EXPECT_EQ("", err_of([] { error(0, 0, ""); }));
}

TEST_F(ErrorTest, Conversions)
{
    command_name = "";
    // A bad conversion ends the formatting, but the text for the error number is still appended
    // after it. 4294967296 is 2 to the 32nd and would come out as 0 if %lu were read as 32 bits.
    struct { void (*fn)(); const char *want; } cases[] = {
        {[] { error(0, 0, "%d|%x|%c|%%|%s", -42, 255u, 'q', "s"); }, "trk: -42|ff|q|%|s\n"},
        {[] { error(0, 0, "%ld %lu", -5L, 4294967296UL); }, "trk: -5 4294967296\n"},
        {[] { error(0, 0, "null %s", (const char *)nullptr); }, "trk: null (null)\n"},
        // A field width is not understood: the rest of the message is replaced.
        {[] { error(0, 0, "abc %5d def", 1); }, "trk: abc \ninternal error: bad % in error()\n\n"},
        {[] { error(0, ENOENT, "x %f", 1.0); },
         "trk: x \ninternal error: bad % in error()\n: No such file or directory\n"},
        {[] { error(0, 0, "trailing %"); }, "trk: trailing \ninternal error: bad % in error()\n\n"},
        {[] { error(0, 2, "cannot open %s", "f"); }, "trk: cannot open f: No such file or directory\n"},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.want, err_of(c.fn));
}

TEST_F(ErrorTest, LongMessagesArriveWhole)
{
    command_name = "";
    // Static so that the lambda can use it without a capture.
    static std::string big(5000, 'x');
    std::string out = err_of([] { error(0, 0, "%s!", big.c_str()); });
    EXPECT_EQ("trk: " + big + "!\n", out);
}

TEST_F(ErrorTest, ErrnoIsPreserved)
{
    // This differs from the ENOENT passed to error(), so a leaked value would show.
    errno = EACCES;
    CaptureStderr();
    error(0, ENOENT, "x");
    GetCapturedStderr();
    EXPECT_EQ(EACCES, errno);
}

TEST_F(ErrorTest, FatalSaysAbortedRunsCleanupAndExits1)
{
    command_name = "commit";
    // Each hook leaves a line on stderr, which lets the patterns below check the order: message,
    // locks, then server. With server_active at 0 the server hook must not run.
    lock_cleanup_hook = [] { fputs("locks released\n", stderr); };
    server_cleanup_hook = [] { fputs("server cleaned\n", stderr); };
    server_active = 0;
    EXPECT_EXIT(error(1, 0, "no %s", "way"), testing::ExitedWithCode(1),
                "^trk \\[commit aborted\\]: no way\nlocks released\n$");
    server_active = 1;
    // An empty fatal message prints no prefix, yet both cleanups still run.
    EXPECT_EXIT(error(1, 0, ""), testing::ExitedWithCode(1),
                "^locks released\nserver cleaned\n$");
}

TEST_F(ErrorTest, FperrmsgUsesTheStream)
{
    FILE *fp = tmpfile();
    ASSERT_NE(nullptr, fp);
    // Unlike error(), this accepts a field width: %5s pads x with four blanks.
    fperrmsg(fp, 0, ENOENT, "log %5s", "x");
    rewind(fp);
    // Zero-filled and read one byte short, so the text is always terminated.
    char buf[200] = {0};
    fread(buf, 1, sizeof buf - 1, fp);
    fclose(fp);
    EXPECT_STREQ("trk: log     x: No such file or directory\n", buf);
}

TEST_F(ErrorTest, LocalTaggedAndBinaryOutput)
{
    CaptureStdout();
    // Locally the tag newline prints a line break, fname prints its text, and +updated prints
    // nothing.
    trk_output_tagged("newline", nullptr);
    trk_output_tagged("fname", "foo.c");
    trk_output_tagged("+updated", nullptr);
    // An explicit length carries the NUL byte through; below, length 2 cuts xyz to xy, and 0 means
    // up to the NUL.
    trk_output_binary("a\0b", 3);
    trk_output("xyz", 2);
    trk_output("!\n", 0);
    trk_flushout();
    // The expected string needs its length, 1 + 5 + 3 + 2 + 2 = 13, because it contains a NUL.
    EXPECT_EQ(std::string("\nfoo.ca\0bxy!\n", 13), GetCapturedStdout());
}

std::string hooked;
// Each hook adds its own letter, so the final string shows which channel was called, in what order
// and with what text. The text hooks use n as it is, so a length of 0 must already have been
// turned into the real one.
const output_hooks capture_hooks = {
    [](const char *s, size_t n) { hooked += "O:" + std::string(s, n); },
    [](const char *s, size_t n) { hooked += "E:" + std::string(s, n); },
    [](const char *s, size_t n) { hooked += "B:" + std::string(s, n); },
    [](const char *t, const char *x) { hooked += std::string("T:") + t + (x ? x : ""); },
    [] { hooked += "F"; },
    [] { hooked += "G"; },
};

TEST_F(ErrorTest, HooksCarryEveryChannel)
{
    hooked.clear();
    command_name = "";
    trk_output_hooks = &capture_hooks;
    trk_output("abc", 0);
    trk_outerr("de", 1);
    trk_output_binary("b", 1);
    trk_output_tagged("fname", "x");
    trk_flushout();
    trk_flusherr();
    error(0, 0, "m");
    trk_output_hooks = nullptr;
    // The message from error() arrives as a single E call, prefix and newline included.
    EXPECT_EQ("O:abcE:dB:bT:fnamexFGE:trk: m\n", hooked);
}

TEST_F(ErrorTest, UsagePrintsTableAndExits1)
{
    command_name = "add";
    // The rows are used as formats: the first receives the program and command names, and %% in
    // the second prints one percent sign.
    static const char *const table[] = {"Usage: %s %s [-k kopt] files...\n", "\t-m\tLog 100%%.\n", nullptr};
    EXPECT_EXIT(usage(table), testing::ExitedWithCode(1),
                "^Usage: trk add \\[-k kopt\\] files...\n\t-m\tLog 100%.\n$");
}

// Output that cannot be written must not end as a success.
TEST_F(ErrorTest, FailedStdoutWriteExits1)
{
    // Writes to /dev/full fail with ENOSPC. The data may sit in the buffer until trk_flushout,
    // which must then exit with 1; the _exit(0) is reached only if the failure goes unnoticed, and
    // 3 marks a failed reopen.
    EXPECT_EXIT(
        {
            if (freopen("/dev/full", "w", stdout) == nullptr)
                _exit(3);
            command_name = "";
            trk_output("data\n", 0);
            trk_flushout();
            _exit(0);
        },
        testing::ExitedWithCode(1), "trk: write to standard output failed: No space left on device");
    // Here the text is still buffered when exit() starts, so the check has to run at exit and turn
    // status 0 into 1. _exit would skip it.
    EXPECT_EXIT(
        {
            if (freopen("/dev/full", "w", stdout) == nullptr)
                _exit(3);
            error_check_stdout_at_exit();
            printf("buffered\n");
            exit(0);
        },
        testing::ExitedWithCode(1), "write to standard output failed");
}

} // namespace
