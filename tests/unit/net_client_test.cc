// Client pieces that need no working tree: scrambling, the password file,
// mode strings, argument framing, strict lengths, and the verification
// handshake against a scripted server on a loopback address.
#include "client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "client_impl.h"
#include "testutil.h"
#include "trk.h"

namespace {

// Exercises the client's helpers inside the test process. The fixture routes a fatal error to a
// thrown Fatal and gathers printed messages in captured, so a test can assert on both and then
// carry on. Framing tests point to_server at a sink that appends to sent, while the handshake test
// talks over a real socket to a thread. The code under test works through globals such as the
// parsed root, to_server and trk_password, so a test sets them before the call and clears the
// pointers it set afterwards.
struct ClientTest : ::testing::Test {
    void SetUp() override
    {
        error_exit_hook = [] { throw Fatal("fatal"); };
        trk_output_hooks = &capture_hooks;
        captured.clear();
        program_name = const_cast<char *>("trk");
        command_name = "update";
    }
    void TearDown() override
    {
        error_exit_hook = nullptr;
        trk_output_hooks = nullptr;
        unsetenv("TRK_PASSFILE");
    }
};

// A sink for to_server that keeps what the client sends.
std::string sent;
// Claims the whole chunk as written and returns 0, so a flush meets neither a short write nor an
// error.
int keep_output(void *, const char *data, int have, int *wrote)
{
    sent.append(data, static_cast<size_t>(have));
    *wrote = have;
    return 0;
}
int keep_flush(void *)
{
    return 0;
}

}  // namespace

TEST_F(ClientTest, ScrambleIsItsOwnInverse)
{
    char *empty = scramble("");
    EXPECT_STREQ("A", empty);
    free(empty);
    std::string all;
    // Byte 0 is left out because it would end the C string, and newline because it separates
    // protocol lines. That leaves 254 bytes.
    for (int c = 1; c < 256; c++)
        if (c != '\n')
            all += static_cast<char>(c);
    char *s = scramble(all.c_str());
    ASSERT_EQ('A', s[0]);
    // The method letter adds one character: 254 bytes in, 255 out. As strlen does the counting,
    // this also shows that no byte was scrambled to 0.
    ASSERT_EQ(all.size() + 1, strlen(s));
    EXPECT_EQ(nullptr, strchr(s, '\n'));    // no byte becomes a newline: one protocol line
    EXPECT_NE(all, std::string(s + 1));
    char *d = descramble(s);
    EXPECT_EQ(all, d);
    free(s);
    free(d);
    // The first character selects the method, and B is not one that descramble knows.
    EXPECT_THROW(descramble("Bxyz"), Fatal);
    EXPECT_NE(std::string::npos, captured.find("descramble: unknown scrambling method"));
}

TEST_F(ClientTest, PasswordFileLookupAndMode)
{
    char dir[] = "/tmp/trk-passfile-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string file = std::string(dir) + "/pass";
    FILE *fp = fopen(file.c_str(), "w");
    // The second root extends the first by one character: separate lines.
    fputs(":pserver:bob@h:/repo2 Asecond\n:pserver:bob@h:/repo Afirst\n", fp);
    fclose(fp);
    // Starts with a mode that others can read, so the 0600 expected below can only come from the
    // lookup itself.
    chmod(file.c_str(), 0644);
    setenv("TRK_PASSFILE", file.c_str(), 1);
    ASSERT_EQ(0, parse_trkroot(":pserver:bob@h:/repo"));
    char *pw = get_trk_password();
    ASSERT_NE(nullptr, pw);
    // The /repo2 line stands first, so a lookup that compared only a prefix would stop there. The
    // password comes back still scrambled, with its leading A.
    EXPECT_STREQ("Afirst", pw);
    free(pw);
    struct stat sb;
    ASSERT_EQ(0, stat(file.c_str(), &sb));
    EXPECT_EQ(0600u, sb.st_mode & 0777);
    // A root without a line yields null and is no fatal error.
    ASSERT_EQ(0, parse_trkroot(":pserver:bob@h:/other"));
    EXPECT_EQ(nullptr, get_trk_password());
    // A root without a user parses, but the password lookup then refuses it.
    ASSERT_EQ(0, parse_trkroot(":pserver:h:/repo"));
    EXPECT_THROW(get_trk_password(), Fatal);
    EXPECT_NE(std::string::npos, captured.find("is not fully-qualified"));
    unlink(file.c_str());
    rmdir(dir);
}

TEST_F(ClientTest, ModeStrings)
{
    struct {
        const char *text;
        mode_t mode;
    } cases[] = {
        {"u=rw,g=r,o=r", 0644}, {"u=rwx,g=rx,o=", 0750}, {"u=r", 0400},
        {"u=rw,g=,o=,x=rwx,junk", 0600}, {"", 0}, {"g=w,o=x", 021},
    };
    char name[] = "/tmp/trk-mode-XXXXXX";
    int fd = mkstemp(name);
    close(fd);
    for (auto &c : cases) {
        // Unknown classes and words are skipped: x=rwx and junk leave the fourth case at 0600.
        ASSERT_EQ(0, change_mode(name, c.text, 0)) << c.text;
        struct stat sb;
        stat(name, &sb);
        EXPECT_EQ(c.mode, sb.st_mode & 0777) << c.text;
        char *back = mode_to_string(sb.st_mode);
        ASSERT_EQ(0, change_mode(name, back, 0));
        stat(name, &sb);
        EXPECT_EQ(c.mode, sb.st_mode & 0777) << back;
        free(back);
    }
    mode_t old = umask(022);
    // With a last argument of 1 the umask applies: 0666 without 022 gives 0644.
    ASSERT_EQ(0, change_mode(name, "u=rw,g=rw,o=rw", 1));
    umask(old);
    struct stat sb;
    stat(name, &sb);
    EXPECT_EQ(0644u, sb.st_mode & 0777);
    unlink(name);
}

TEST_F(ClientTest, ArgumentsAndLengths)
{
    sent.clear();
    to_server = buf_initialize(nullptr, keep_output, keep_flush, nullptr, nullptr, nullptr, nullptr);
    send_arg("two\nlines");
    // Runs of blanks, also at either end, produce no empty arguments.
    send_option_string("  -kb  -L label ");
    option_with_arg("-r", nullptr);
    option_with_arg("-r", "1.2");
    ASSERT_EQ(0, buf_flush(to_server, 1));
    EXPECT_EQ("Argument two\nArgumentx lines\nArgument -kb\nArgument -L\nArgument label\n"
              "Argument -r\nArgument 1.2\n",
              sent);
    buf_free(to_server);
    to_server = nullptr;

    EXPECT_EQ(0u, parse_length("0", "f"));
    EXPECT_EQ(1234567890123ull, parse_length("1234567890123", "f"));
    // The last value is all digits but exceeds 64 bits, so overflow has to be refused as well.
    for (const char *bad : {"", "-1", "+1", "12a", " 1", "1 ", "0x10", "99999999999999999999"})
        EXPECT_THROW(parse_length(bad, "f"), Fatal) << "`" << bad << "'";
}

// Listens on a free port of 127.0.0.1, reads the five handshake lines and
// answers; the client is pointed at it through the port lookup.
TEST_F(ClientTest, VerificationHandshake)
{
    int srv = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(srv, 0);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(0x7f000001);
    addr.sin_port = htons(static_cast<uint16_t>(get_trkpserver_port()));
    int one = 1;
    setsockopt(srv, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(srv, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(srv);
        GTEST_SKIP() << "port " << get_trkpserver_port() << " of 127.0.0.1 is taken";
    }
    // Listening before the client starts lets its connection queue even if the thread has not
    // reached accept yet.
    ASSERT_EQ(0, listen(srv, 1));
    std::string got;
    std::thread peer([&] {
        int c = accept(srv, nullptr, nullptr);
        char ch;
        int lines = 0;
        while (lines < 5 && read(c, &ch, 1) == 1) {
            got += ch;
            lines += ch == '\n';
        }
        const char reply[] = "I LOVE YOU\n";
        (void)!write(c, reply, sizeof reply - 1);
        // A verification ends the connection: the client closes it.
        while (read(c, &ch, 1) == 1) {
        }
        close(c);
    });
    ASSERT_EQ(0, parse_trkroot(":pserver:carol@127.0.0.1:/var/repo"));
    trk_password = const_cast<char *>("Asecret");
    int tofd = -1, fromfd = -1;
    connect_to_pserver(&tofd, &fromfd, 1, 0);
    trk_password = nullptr;
    // The thread writes got, so it may be read only after the join.
    peer.join();
    close(srv);
    EXPECT_EQ("BEGIN VERIFICATION REQUEST\n/var/repo\ncarol\nAsecret\nEND VERIFICATION REQUEST\n",
              got);
    // A verification hands no descriptors back: both keep their initial -1.
    EXPECT_EQ(-1, tofd);
    EXPECT_EQ(-1, server_fd);
}
