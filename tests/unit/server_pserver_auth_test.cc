// The password server's pieces that need no network service: the request
// reader with its bounds, user names, hashes, and the repository password
// file. The handshake itself runs over TCP in the scenario tests.
#include "pserver_auth.h"

#include <crypt.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "parseinfo.h"
#include "testutil.h"
#include "trk.h"

namespace {

// Tests the parts of the password server that work on plain descriptors and files. Request text
// goes through a pipe into pserver_read_request, and a password file written by write_passwd is
// queried through check_repository_password and check_password. Fatal errors surface as a Fatal
// exception with their text in `captured`, while replies meant for the client go to
// pserver_out_fd, which one test turns into a pipe. SetUp creates a new repository directory each
// time, and TearDown resets the globals that the calls change.
struct PserverTest : ::testing::Test {
    std::string repo;
    int saved_system_auth = system_auth;

    void SetUp() override
    {
        error_exit_hook = [] { throw Fatal("fatal"); };
        trk_output_hooks = &capture_hooks;
        captured.clear();
        program_name = const_cast<char *>("trk");
        // Shows up in fatal messages as "[pserver aborted]", which the refusal test looks for.
        command_name = "pserver";
        char dir[] = "/tmp/trk-pserver-test-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        repo = dir;
        ASSERT_EQ(0, mkdir((repo + "/TRKROOT").c_str(), 0755));
    }
    void TearDown() override
    {
        error_exit_hook = nullptr;
        trk_output_hooks = nullptr;
        system_auth = saved_system_auth;
        // One test points this at a pipe that it closes itself, so the descriptor must not stay in
        // use afterwards.
        pserver_out_fd = STDOUT_FILENO;
        // Releases the name that check_password leaves here; when no test set one, free() is given
        // null, which is harmless.
        free(TRK_Username);
        TRK_Username = nullptr;
        deep_remove_dir(repo.c_str());
    }
    void write_passwd(const std::string &text)
    {
        std::ofstream(repo + "/TRKROOT/passwd") << text;
    }
};

// Runs the reader on `input` (the writing end closed after it).
void read_from(const std::string &input, struct pserver_request *req, int timeout = 5)
{
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    // All input is written before anyone reads, so the pipe has to hold it whole or write() would
    // block forever.
    fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    ASSERT_EQ(static_cast<ssize_t>(input.size()), write(fds[1], input.data(), input.size()));
    // With the writing end closed, the reader meets end of file after the input instead of waiting
    // for its timeout.
    close(fds[1]);
    try {
        pserver_read_request(fds[0], timeout, req);
    } catch (...) {
        // The descriptor is closed on this path too, and the exception goes on to the EXPECT_THROW
        // of the caller.
        close(fds[0]);
        throw;
    }
    close(fds[0]);
}

const char md5_secret[] = "5eb65d433a752f20d1da4eb86c784c8a";  // MD5("secret")

}  // namespace

TEST_F(PserverTest, RequestReaderAcceptsBothKindsAndConsumesNothingMore)
{
    struct pserver_request req;
    read_from("BEGIN AUTH REQUEST\n/r\nbob\nAxyz\nEND AUTH REQUEST\nRoot /r\n", &req);
    EXPECT_EQ(0, req.verify_only);
    EXPECT_EQ("/r", req.root);
    EXPECT_EQ("bob", req.user);
    EXPECT_EQ("Axyz", req.password);

    // The byte after the request stays for the protocol proper.
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    // The X stands for the first byte of the following protocol. A reader that fetched ahead would
    // swallow it, as nothing hands surplus bytes back.
    std::string input = "BEGIN VERIFICATION REQUEST\n/r/\n\nA\nEND VERIFICATION REQUEST\nX";
    ASSERT_EQ(static_cast<ssize_t>(input.size()), write(fds[1], input.data(), input.size()));
    close(fds[1]);
    struct pserver_request v;
    pserver_read_request(fds[0], 5, &v);
    char rest[4] = {};
    // Room for 4 bytes but a result of 1 shows that exactly one was left; the zeroed array keeps
    // it a terminated string.
    EXPECT_EQ(1, read(fds[0], rest, sizeof rest));
    EXPECT_STREQ("X", rest);
    close(fds[0]);
    EXPECT_EQ(1, v.verify_only);
    EXPECT_EQ("/r/", v.root);
    EXPECT_EQ("", v.user);
}

TEST_F(PserverTest, RequestReaderRefusals)
{
    std::string big(PSERVER_MAX_LINE + 1, 'x');
    // The last row gives its length because a plain literal would stop at the NUL: 19 bytes for
    // the first line, then "/r", the NUL and "/x" make 24.
    struct {
        std::string input, message;
    } cases[] = {
        {"BEGIN GSSAPI REQUEST\n", "GSSAPI authentication not supported by this server"},
        {"HELLO\n", "bad auth protocol start: HELLO"},
        {"", "bad auth protocol start: EOF"},
        {"BEGIN AUTH REQUEST\n/r\nbob\n", "bad auth protocol end: EOF"},
        {"BEGIN AUTH REQUEST\n/r\nbob\nA\nEND VERIFICATION REQUEST\n",
         "bad auth protocol end: END VERIFICATION REQUEST"},
        {"BEGIN VERIFICATION REQUEST\n/r\nbob\nA\nEND AUTH REQUEST\n",
         "bad auth protocol end: END AUTH REQUEST"},
        {"BEGIN AUTH REQUEST\n/" + big + "\n", "line longer than 4095 bytes"},
        {big, "line longer than 4095 bytes"},
        {"BEGIN AUTH REQUEST\n/r\nbob\n" + big + "\n", "line longer than 4095 bytes"},
        {std::string("BEGIN AUTH REQUEST\n/r\0/x\n", 24), "NUL byte"},
    };
    for (auto &c : cases) {
        // Cleared for each row, or a message from an earlier row could satisfy the search.
        captured.clear();
        struct pserver_request req;
        EXPECT_THROW(read_from(c.input, &req), Fatal) << c.message;
        EXPECT_NE(std::string::npos, captured.find(c.message)) << captured;
        EXPECT_NE(std::string::npos, captured.find("[pserver aborted]")) << captured;
    }
    // A line just at the bound is still a line.
    struct pserver_request req;
    // The slash plus PSERVER_MAX_LINE - 1 letters fills the limit exactly; the newline does not
    // count towards it.
    std::string root = "/" + std::string(PSERVER_MAX_LINE - 1, 'r');
    read_from("BEGIN AUTH REQUEST\n" + root + "\nbob\nA\nEND AUTH REQUEST\n", &req);
    EXPECT_EQ(root, req.root);
}

TEST_F(PserverTest, RequestReaderTimeLimit)
{
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    // The 19 bytes are one complete line. The writing end stays open, so the reader can only wait,
    // and the limit of 1 second has to end it.
    ASSERT_EQ(19, write(fds[1], "BEGIN AUTH REQUEST\n", 19));
    struct pserver_request req;
    EXPECT_THROW(pserver_read_request(fds[0], 1, &req), Fatal);
    EXPECT_NE(std::string::npos, captured.find("not complete within 1 s")) << captured;
    close(fds[0]);
    close(fds[1]);

    setenv(PSERVER_TIMEOUT_ENV, "3", 1);
    EXPECT_EQ(3, pserver_timeout());
    // Empty, zero, negative, partly numeric, non-numeric and oversized values all give the default
    // rather than an error or a clipped number.
    for (const char *bad : {"", "0", "-2", "5x", "x", "999999999"}) {
        setenv(PSERVER_TIMEOUT_ENV, bad, 1);
        EXPECT_EQ(PSERVER_DEFAULT_TIMEOUT, pserver_timeout()) << bad;
    }
    // The environment outlives the test, so the variable is removed; this also covers the unset
    // case.
    unsetenv(PSERVER_TIMEOUT_ENV);
    EXPECT_EQ(PSERVER_DEFAULT_TIMEOUT, pserver_timeout());
}

TEST_F(PserverTest, UserNames)
{
    // The colon separates fields in the password file, so a name holding one could match more than
    // the name field. Blanks and control characters are refused as well.
    struct {
        const char *name;
        int valid;
    } cases[] = {
        {"bob", 1}, {"anon", 1}, {"b.o-b_1@x", 1}, {"", 0}, {"anon:", 0}, {":", 0},
        {"a b", 0}, {"a\tb", 0}, {"a\rb", 0}, {"a\x7f", 0}, {"a\x01", 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.valid, pserver_valid_username(c.name)) << "name '" << c.name << "'";
}

TEST_F(PserverTest, Hashes)
{
    // The salt makes no difference: this is the plain MD5 of empty input, and the next call passes
    // a null salt.
    EXPECT_STREQ("d41d8cd98f00b204e9800998ecf8427e", trk_md5_crypt("", "salt"));
    EXPECT_STREQ(md5_secret, trk_md5_crypt("secret", nullptr));
    EXPECT_TRUE(pserver_hash_equal("abc", "abc"));
    EXPECT_TRUE(pserver_hash_equal("", ""));
    EXPECT_FALSE(pserver_hash_equal("abc", "abd"));
    // Unequal lengths are tried in both orders, so a common prefix cannot count as a match from
    // either side.
    EXPECT_FALSE(pserver_hash_equal("abc", "ab"));
    EXPECT_FALSE(pserver_hash_equal("ab", "abc"));
    EXPECT_FALSE(pserver_hash_equal("", "a"));
}

TEST_F(PserverTest, RepositoryPasswordFile)
{
    struct crypt_data data;
    // crypt_r wants its work area zeroed before the first call.
    memset(&data, 0, sizeof data);
    std::string salted = crypt_r("salty", "$6$abcdefgh$", &data);
    // A leading "$" shows that the library produced a hash in this format, so the rows for dave
    // test what they mean to.
    ASSERT_EQ('$', salted[0]);
    // "bo" stands ahead of "bob" so that a lookup comparing only the start of a line would pick
    // the wrong one.
    write_passwd(std::string("bo:") + md5_secret + "\n"       // a prefix of bob
                 + "bob:" + md5_secret + ":sysbob\n"
                 + "bob:" + trk_md5_crypt("other", nullptr) + "\n"   // only the first line counts
                 + "anon:\n"
                 + "guest: \t\n"
                 + "free::runner:extra\n"
                 + "carol\n"                                           // no colon: names nobody
                 + "dave:" + salted + ":sysdave\n"
                 + "eve:" + md5_secret);                               // no final newline
    // The result is 1 for a match, 2 for a known user with a wrong password, 0 for a user not
    // listed. host_user is the third field, or the user name when there is none, and stays null
    // unless the result is 1. An empty or blank hash accepts any password, as for anon and guest.
    struct {
        const char *user, *password;
        int result;
        const char *host_user;
    } cases[] = {
        {"bob", "secret", 1, "sysbob"},
        {"bob", "other", 2, nullptr},
        {"bob", "", 2, nullptr},
        {"bo", "secret", 1, "bo"},
        {"anon", "anything", 1, "anon"},
        {"guest", "", 1, "guest"},
        {"free", "x", 1, "runner"},
        {"carol", "x", 0, nullptr},
        {"dave", "salty", 1, "sysdave"},
        {"dave", "salt", 2, nullptr},
        {"eve", "secret", 1, "eve"},
        {"nobody-here", "x", 0, nullptr},
    };
    for (auto &c : cases) {
        // Starts as null in each row, so a refused login can be seen to leave it untouched.
        char *host_user = nullptr;
        EXPECT_EQ(c.result, check_repository_password(c.user, c.password, repo.c_str(), &host_user))
            << c.user << "/" << c.password;
        if (c.host_user != nullptr)
            EXPECT_STREQ(c.host_user, host_user) << c.user;
        else
            EXPECT_EQ(nullptr, host_user) << c.user;
        free(host_user);
    }
    // A repository without the file gives the same 0 as an unlisted user.
    unlink((repo + "/TRKROOT/passwd").c_str());
    char *host_user = nullptr;
    EXPECT_EQ(0, check_repository_password("bob", "secret", repo.c_str(), &host_user));
}

TEST_F(PserverTest, CheckPasswordNamesTheUserOrAnswersWhyNot)
{
    write_passwd(std::string("bob:") + md5_secret + ":sysbob\nanon::nobody\n");
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    pserver_out_fd = fds[1];
    // Empties the pipe without blocking; with nothing sent the read fails and the result is "".
    // Each call therefore returns only what was written since the one before.
    auto answered = [&] {
        char buf[512];
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        ssize_t n = read(fds[0], buf, sizeof buf);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    };

    // Two names come out: the returned one is the host account and is freed here, while
    // TRK_Username gets the name used in the repository.
    char *sys = check_password("bob", "secret", repo.c_str());
    EXPECT_STREQ("sysbob", sys);
    EXPECT_STREQ("bob", TRK_Username);
    free(sys);
    EXPECT_EQ(nullptr, check_password("bob", "wrong", repo.c_str()));
    // "anon:" would match the start of the anon line with a name that the
    // readers and writers files do not list.
    EXPECT_EQ(nullptr, check_password("anon:", "", repo.c_str()));
    EXPECT_EQ(nullptr, check_password("", "", repo.c_str()));
    // Wrong passwords and malformed names give null and send nothing themselves; the reply is left
    // to the caller.
    EXPECT_EQ("", answered());

    // Without system accounts to fall back on, an unlisted user is fatal, and the client is told
    // before the exit.
    system_auth = 0;
    EXPECT_THROW(check_password("zed", "x", repo.c_str()), Fatal);
    EXPECT_EQ("error 0 no such user zed in TRKROOT/passwd\n", answered());

    // Now an unlisted user is looked up among the host's accounts, and only a name missing there
    // too is fatal.
    system_auth = 1;
    EXPECT_THROW(check_password("no-such-account-here", "x", repo.c_str()), Fatal);
    EXPECT_EQ("E Fatal error, aborting.\nerror 0 no-such-account-here: no such user\n",
              answered());
    // An account without a usable hash (locked, or no password at all) is
    // refused, never accepted.
    EXPECT_EQ(nullptr, check_password("nobody", "", repo.c_str()));
    EXPECT_EQ(nullptr, check_password("root", "", repo.c_str()));
    EXPECT_EQ("", answered());
    close(fds[0]);
    close(fds[1]);
}
