// Shared fixture for the revision-file tests: a temporary directory, files
// written from literal text, and a way to run code that may end the program,
// catching the fatal error and the diagnostics it printed.
#ifndef TRK_TESTS_RCS_TESTUTIL_H
#define TRK_TESTS_RCS_TESTUTIL_H

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "rcs.h"
#include "trk.h"

namespace rcstest {

// Gives the revision-file tests a scratch directory and swaps the program's output and exit hooks,
// so that printed text lands in strings and a fatal error becomes a C++ exception. SetUp saves the
// globals before it installs the hooks, and TearDown puts them back and deletes the directory.
// outcome() clears the captured diagnostics, runs a callable and turns a thrown fatal_error into a
// "FATAL " prefix. parse() feeds literal text through write() to the parser, and checkout()
// gathers a revision's text through collect().
struct fatal_error {};

// A static inside an inline function is one string shared by every translation unit, built on
// first use, so it does not depend on initialization order.
inline std::string &captured_err()
{
    static std::string s;
    return s;
}
inline std::string &captured_out()
{
    static std::string s;
    return s;
}
// A length of 0 means the text is NUL-terminated and strlen finds its end, so s must point to a
// valid string even for an empty chunk.
inline void cap_err(const char *s, size_t n) { captured_err().append(s, n ? n : strlen(s)); }
inline void cap_out(const char *s, size_t n) { captured_out().append(s, n ? n : strlen(s)); }
inline void cap_tagged(const char *, const char *) {}
inline void cap_flush(void) {}
inline void throw_fatal(void) { throw fatal_error(); }
inline const struct output_hooks capture_hooks = {cap_out, cap_err, cap_out, cap_tagged, cap_flush,
                                                  cap_flush};

// closure is the std::string whose address checkout() passes in; appending by length keeps
// embedded NUL bytes.
inline void collect(void *closure, const char *text, size_t len)
{
    static_cast<std::string *>(closure)->append(text, len);
}

class RcsTest : public ::testing::Test {
protected:
    std::string dir;
    const struct output_hooks *saved_hooks = nullptr;
    void (*saved_exit_hook)(void) = nullptr;
    int saved_noexec = 0, saved_trace = 0;

    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so this must be a writable array and not a string
        // literal.
        char tmpl[] = "/tmp/trk-rcs-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        saved_hooks = trk_output_hooks;
        saved_exit_hook = error_exit_hook;
        saved_noexec = noexec;
        saved_trace = trace;
        program_name = const_cast<char *>("trk");
        trk_output_hooks = &capture_hooks;
        error_exit_hook = throw_fatal;
        captured_err().clear();
        captured_out().clear();
    }
    void TearDown() override
    {
        rcs_reader_reset();
        trk_output_hooks = saved_hooks;
        error_exit_hook = saved_exit_hook;
        noexec = saved_noexec;
        trace = saved_trace;
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0)
            ADD_FAILURE() << "cannot remove " << dir;
    }
    std::string write(const std::string &name, const std::string &text)
    {
        std::string path = dir + "/" + name;
        FILE *f = fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr) << path;
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        return path;
    }
    // Runs f; returns the diagnostics, with "FATAL " in front if it ended the program.
    std::string outcome(const std::function<void()> &f)
    {
        captured_err().clear();
        try {
            f();
        } catch (fatal_error &) {
            // The exception can cut the reader off in the middle of a file, so its state is reset
            // before the next parse.
            rcs_reader_reset();
            return "FATAL " + captured_err();
        }
        return captured_err();
    }
    RCSNode *parse(const std::string &name, const std::string &text)
    {
        // The path is a temporary that lives to the end of this statement, which keeps the pointer
        // valid for the whole call.
        return RCS_parsercsfile(write(name, text).c_str());
    }
    std::string checkout(RCSNode *rcs, const char *rev, const char *options = "-ko",
                         const char *nametag = nullptr)
    {
        std::string out;
        // A failed checkout is recorded as a test failure but does not stop the test; whatever was
        // collected so far is still returned.
        EXPECT_EQ(RCS_checkout(rcs, nullptr, rev, nametag, options, RUN_TTY, collect, &out), 0);
        return out;
    }
};

// A small well-formed file: trunk 1.1-1.3, branch 1.2.2.1-1.2.2.2, tags.
inline const char *const sample_rcs =
    "head\t1.3;\n"
    "access\tjoe\n\tann;\n"
    "symbols\n\tREL:1.2\n\tBR:1.2.0.2\n\tREL:1.1\n\tEMPTY:1.3.0.4;\n"
    "locks\n\tjoe:1.2.2.2; strict;\n"
    "comment\t@# @;\n"
    "\n\n1.3\ndate\t2001.02.03.04.05.06;\tauthor joe;\tstate Exp;\nbranches;\nnext\t1.2;\n"
    "\n1.2\ndate\t99.12.31.23.59.59;\tauthor ann;\tstate Exp;\nbranches\n\t1.2.2.1;\nnext\t1.1;\n"
    "\n1.1\ndate\t98.01.01.00.00.00;\tauthor joe;\tstate Exp;\nbranches;\nnext\t;\n"
    "\n1.2.2.1\ndate\t2000.06.01.00.00.00;\tauthor bob;\tstate Exp;\nbranches;\nnext\t1.2.2.2;\n"
    "\n1.2.2.2\ndate\t2000.07.01.00.00.00;\tauthor bob;\tstate Rel;\nbranches;\nnext\t;\n"
    "\n\ndesc\n@a @@ description\n@\n"
    "\n\n1.3\nlog\n@third\n@\ntext\n@one\ntwo\nthree\n@\n"
    "\n\n1.2\nlog\n@second\n@\ntext\n@d3 1\n@\n"
    "\n\n1.2.2.1\nlog\n@on the branch\n@\ntext\n@a2 1\nbranch one\n@\n"
    "\n\n1.2.2.2\nlog\n@branch again\n@\ntext\n@d1 1\na1 1\nONE\n@\n"
    "\n\n1.1\nlog\n@first\n@\ntext\n@d2 1\na2 1\nTWO\n@\n";

} // namespace rcstest

#endif
