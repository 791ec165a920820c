// The readers/writers access check of a password-server user, with the
// command attributes the driver installs, and the refusals a reader gets
// through the request loop: commands that write, and notifications.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "buffer.h"
#include "lock.h"
#include "server.h"
#include "testutil.h"
#include "trk.h"

// The command table and its attributes live in the driver, above this
// layer; the test takes them from there as the program does.
#include "../../src/cmds.cc"

namespace {

// Tests the access check in two ways: by asking check_command_legal_p directly, and by passing
// request text through server_serve_buffers. For the second, mem_input feeds the bytes held in a
// mem_in, mem_output gathers the reply in `answer`, and record_command notes command names instead
// of running them. The fixture makes a repository, sets the user to alice, and lets each test
// write the readers and writers files that decide the outcome. Hooks and globals are set for the
// whole process, so TearDown must undo them.
struct mem_in {
    std::string data;
    size_t pos = 0;
};

// Hands over at most `size` bytes per call and moves `pos` on: with 10 bytes left and a size of 4
// it gives 4, and a later call continues from there. At the end it returns -1 if the caller needs
// data, but 0 with nothing read if it was only polling (need 0).
int mem_input(void *closure, char *data, int need, int size, int *got)
{
    auto *src = static_cast<mem_in *>(closure);
    *got = 0;
    if (src->pos == src->data.size())
        return need > 0 ? -1 : 0;
    size_t n = std::min(src->data.size() - src->pos, static_cast<size_t>(size));
    memcpy(data, src->data.data() + src->pos, n);
    src->pos += n;
    *got = static_cast<int>(n);
    return 0;
}

// Kept outside any object because the output buffer is created with a null closure, leaving
// mem_output no other place to write to.
std::string answer;
// Takes the whole block each time, so the server never sees a partial write.
int mem_output(void *, const char *data, int have, int *wrote)
{
    answer.append(data, static_cast<size_t>(have));
    *wrote = have;
    return 0;
}
int no_flush_out(void *)
{
    return 0;
}

std::string commands_run;
// The blank after each name keeps order and repetition visible in one string.
int record_command(const char *cmd_name, int, char **)
{
    commands_run += std::string(cmd_name) + " ";
    return 0;
}

void write_file(const std::string &path, const std::string &text)
{
    FILE *fp = fopen(path.c_str(), "w");
    // A failed ASSERT returns from this helper only; the calling test is marked failed but runs
    // on.
    ASSERT_NE(fp, nullptr) << path;
    fputs(text.c_str(), fp);
    fclose(fp);
}

class ServerAccess : public ::testing::Test {
protected:
    std::string dir, root;
    char *saved_user = nullptr;
    char *saved_tmpdir = nullptr;

    void SetUp() override
    {
        char tmpl[] = "/tmp/trk-server-access-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        root = dir + "/repo";
        ASSERT_EQ(mkdir(root.c_str(), 0777), 0);
        ASSERT_EQ(mkdir((root + "/TRKROOT").c_str(), 0777), 0);
        ASSERT_EQ(mkdir((root + "/proj").c_str(), 0777), 0);
        ASSERT_EQ(mkdir((dir + "/tmp").c_str(), 0777), 0);
        set_local_trkroot(root.c_str());
        saved_user = TRK_Username;
        // Points at a literal, so it must never be freed; TearDown just puts the old pointer back.
        TRK_Username = const_cast<char *>("alice");
        saved_tmpdir = Tmpdir;
        // Allocated, unlike the user name, because TearDown frees it before restoring the old
        // value.
        Tmpdir = xstrdup((dir + "/tmp").c_str());
        // Supplies the attributes from the included cmds.cc, from which the check learns which
        // commands write.
        server_command_attribute = lookup_command_attribute;
        trk_output_hooks = &capture_hooks;
        captured.clear();
    }

    void TearDown() override
    {
        TRK_Username = saved_user;
        free(Tmpdir);
        Tmpdir = saved_tmpdir;
        server_command_attribute = nullptr;
        server_command_hook = nullptr;
        trk_output_hooks = nullptr;
        error_use_protocol = 0;
        // Leaves the tree before it is deleted, in case a served request changed the working
        // directory to a place inside it.
        if (chdir("/") != 0)
            FAIL();
        deep_remove_dir(dir.c_str());
    }

    void readers(const std::string &text) { write_file(root + "/TRKROOT/readers", text); }
    void writers(const std::string &text) { write_file(root + "/TRKROOT/writers", text); }

    // Serves `requests` (after the opening) with commands recorded, not run.
    std::string serve(const std::string &requests)
    {
        // The input buffer keeps a pointer to this local, so all reading has to happen before
        // serve() returns.
        mem_in in;
        in.data = "Root " + root + "\nValid-responses ok error Valid-requests Checked-in "
                  "Updated Merged Removed M E Notified\n" + requests;
        answer.clear();
        commands_run.clear();
        server_command_hook = record_command;
        struct buffer *inbuf =
            buf_initialize(mem_input, nullptr, nullptr, nullptr, nullptr, nullptr, &in);
        struct buffer *outbuf = buf_initialize(nullptr, mem_output, no_flush_out, nullptr,
                                               nullptr, nullptr, nullptr);
        server_serve_buffers(inbuf, outbuf);
        Lock_Cleanup();
        server_reset_for_test();
        // Installed again so that later error text reaches `captured`, whatever hooks the server
        // run left in place.
        trk_output_hooks = &capture_hooks;
        return answer;
    }
};

}  // namespace

TEST_F(ServerAccess, WritingCommandsByTheListsAndTheAttributes)
{
    // The two lists are file contents, and a null differs from "": without a writers file commit
    // is allowed, with an empty one it is refused.
    struct {
        const char *cmd;
        const char *readers;            // null: no file
        const char *writers;
        int legal;
    } cases[] = {
        {"update", "alice\n", nullptr, 1},       // reads: always legal
        {"log", "alice\n", "", 1},
        {"commit", "alice\n", nullptr, 0},       // a reader may not write
        {"commit", "bob\n", nullptr, 1},         // no writers file: everybody
        {"commit", nullptr, "", 0},              // an empty one: nobody
        {"commit", nullptr, "bob\nalice\n", 1},
        {"commit", nullptr, "bob\n", 0},
        {"commit", nullptr, "alice", 1},         // a last line without newline
        {"commit", nullptr, "alice2\n", 0},      // whole lines only
        {"trktag", "alice\n", nullptr, 0},       // access names count as writing
        {"watch_on", "alice\n", nullptr, 0},
        {"watch_add", nullptr, "bob\n", 0},
        {"Notify", "alice\n", nullptr, 0},
        {"no-such-command", "alice\n", nullptr, 0},   // every unlisted name writes
        {"rdiff", "alice\n", nullptr, 1},
        {"watchers", "alice\n", nullptr, 1},
    };
    for (auto &c : cases) {
        // Both files go first, so no row inherits a list from the row before; a failing unlink
        // only means there was none.
        unlink((root + "/TRKROOT/readers").c_str());
        unlink((root + "/TRKROOT/writers").c_str());
        if (c.readers)
            readers(c.readers);
        if (c.writers)
            writers(c.writers);
        EXPECT_EQ(c.legal, check_command_legal_p(c.cmd))
            << c.cmd << " readers=" << (c.readers ? c.readers : "(none)")
            << " writers=" << (c.writers ? c.writers : "(none)");
    }
}

TEST_F(ServerAccess, WithoutALoginEverythingIsLegal)
{
    // With no user name neither list counts, though alice is a reader and the writers file is
    // empty.
    TRK_Username = nullptr;
    readers("alice\n");
    writers("");
    EXPECT_EQ(1, check_command_legal_p("commit"));
}

TEST_F(ServerAccess, AReaderIsRefusedACommitButMayUpdate)
{
    readers("alice\n");
    // The refusal ends only the first request: "ci", reported under its full name commit, gets the
    // error, and update then runs and gets the ok.
    std::string out = serve("Directory .\n" + root + "/proj\nci\nupdate\n");
    EXPECT_EQ("E trk [server aborted]: \"commit\" requires write access to the repository\n"
              "error  \nok\n",
              out);
    EXPECT_EQ("update ", commands_run);
}

TEST_F(ServerAccess, AReadersNotificationIsRefusedLikeAnyWrite)
{
    readers("alice\n");
    // Notify gets no reply of its own. Two noops yield one error and one ok, so the refusal takes
    // the place of the first noop's answer.
    std::string out = serve("Directory .\n" + root +
                            "/proj\nNotify a.txt\nE\t1 Jan 2020 00:00:00 -0000\thost\t/dir\t\n"
                            "noop\nnoop\n");
    EXPECT_EQ("E trk [server aborted]: \"Notify\" requires write access to the repository\n"
              "error  \nok\n",
              out);
    struct stat sb;
    EXPECT_NE(0, stat((root + "/proj/TRK/fileattr").c_str(), &sb)) << "the edit was recorded";
}

TEST_F(ServerAccess, AWritersNotificationIsDeliveredBeforeTheCommand)
{
    writers("alice\n");
    std::string out = serve("Directory .\n" + root +
                            "/proj\nNotify a.txt\nE\t1 Jan 2020 00:00:00 -0000\thost\t/dir\t\n"
                            "noop\n");
    // The Notified line comes before the ok of the noop, so the notification was handled first.
    EXPECT_EQ("Notified ./\n" + root + "/proj/a.txt\nok\n", out);
    EXPECT_NE(std::string::npos,
              slurp(root + "/proj/TRK/fileattr").find("_editors=alice>1 Jan 2020"));
}

TEST_F(ServerAccess, UpdateProgNeedsTheRightToCommit)
{
    readers("alice\n");
    write_file(root + "/TRKROOT/modules", "m -u /bin/true proj\n");
    // update alone is open to a reader, but the program named by Update-prog is not, so the only
    // answer is an error.
    std::string out = serve("Directory .\n" + root + "/proj\nUpdate-prog /bin/true\nupdate\n");
    EXPECT_EQ("E Flag -u in modules not allowed in readonly mode\nerror  \n", out);
}
