// The repository configuration TRKROOT/config.
#include "parseinfo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "trk.h"

namespace {

// Checks parse_config on small configuration files by comparing its result, the settings it fills
// in and the messages it prints. run_config writes the file below a temporary root, forks, calls
// parse_config in the child and gets a single report back through a pipe. The messages gather in
// the child's copy of captured, so the parent's copy stays empty from case to case. The tests
// compare that report with the expected text, with the temporary root shortened to R.
std::string captured;
void capture(const char *s, size_t len)
{
    // A length of 0 stands for a NUL-terminated string, so the length is measured here.
    captured.append(s, len ? len : strlen(s));
}
void ignore_text(const char *, size_t) {}
void ignore_tagged(const char *, const char *) {}
void no_flush() {}
const struct output_hooks capture_hooks = {ignore_text, capture, ignore_text,
                                           ignore_tagged, no_flush, no_flush};

// parse_config reads once per process, so each case runs in a child that
// reports "result auth perms toplevel lockdir|messages".
std::string run_config(const char *content, int calls = 1)
{
    char tmpl[] = "/tmp/trk-config-XXXXXX";
    EXPECT_NE(mkdtemp(tmpl), nullptr);
    std::string root = tmpl;
    mkdir((root + "/TRKROOT").c_str(), 0777);
    if (content)
        std::ofstream(root + "/TRKROOT/config", std::ios::binary) << content;
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // A parse_config that hangs is killed after ten seconds, which closes the pipe and lets
        // the parent's read loop end with an empty report.
        alarm(10);
        trk_output_hooks = &capture_hooks;
        int r = 0;
        for (int i = 0; i < calls; i++) {
            r = parse_config(root.c_str());
            if (i == 0)
                unlink((root + "/TRKROOT/config").c_str());  // a second call must not look
        }
        std::string out = std::to_string(r) + " " + std::to_string(system_auth) + " " +
                          std::to_string(preserve_perms) + " " +
                          std::to_string(top_level_admin) + " " +
                          (lock_dir ? lock_dir : "-") + "|" + captured;
        if (write(fds[1], out.data(), out.size()) != (ssize_t)out.size())
            _exit(2);
        // _exit skips the exit handlers and stdio buffers that the child inherited from the test
        // process, which would otherwise run or be flushed twice.
        _exit(0);
    }
    // Until the parent drops its own write end, read would never report end of file.
    close(fds[1]);
    std::string out;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, n);
    close(fds[0]);
    int status;
    waitpid(pid, &status, 0);
    EXPECT_EQ(system(("rm -rf " + root).c_str()), 0);
    size_t at = out.find(root);
    while (at != std::string::npos) {       // the temporary path varies
        out.replace(at, root.size(), "R");
        at = out.find(root);
    }
    return out;
}

TEST(Config, Settings)
{
    // Unknown keywords and bad values are reported, but the result stays 0 and later lines still
    // count. A line without '=' returns -1 and stops the reading, so in the junk line case
    // TopLevelAdmin is 1 while SystemAuth keeps its default of 1.
    struct {
        const char *content, *expect;
    } cases[] = {
        {nullptr, "0 1 0 0 -|"},
        {"", "0 1 0 0 -|"},
        {"# comment\n\nSystemAuth=no\nPreservePermissions=yes\nTopLevelAdmin=yes\n"
         "LockDir=/var/lock/trk\nRCSBIN=/usr/bin\n",
         "0 0 1 1 /var/lock/trk|"},
        {"SystemAuth=no", "0 0 0 0 -|"},                   // no final newline
        {"SystemAuth = no\n",
         "0 1 0 0 -|trk: R/TRKROOT/config: unrecognized keyword 'SystemAuth '\n"},
        {"TopLevelAdmin=maybe\nPreservePermissions=\n",
         "0 1 0 0 -|trk: unrecognized value 'maybe' for TopLevelAdmin\n"
         "trk: unrecognized value '' for PreservePermissions\n"},
        {"TopLevelAdmin=yes\njunk line\nSystemAuth=no\n",
         "-1 1 0 1 -|trk: syntax error in R/TRKROOT/config: line 'junk line' is missing '='\n"},
        {"Frobnicate=1\nSystemAuth=no=yes\n",
         "0 1 0 0 -|trk: R/TRKROOT/config: unrecognized keyword 'Frobnicate'\n"
         "trk: unrecognized value 'no=yes' for SystemAuth\n"},
    };
    for (auto &c : cases)
        EXPECT_EQ(run_config(c.content), c.expect) << (c.content ? c.content : "(no file)");
}

TEST(Config, ReadOncePerProcess)
{
    EXPECT_EQ(run_config("TopLevelAdmin=yes\n", 2), "0 1 0 1 -|");
    EXPECT_EQ(run_config("bad\n", 2), "0 1 0 0 -|trk: syntax error in R/TRKROOT/config: "
                                      "line 'bad' is missing '='\n")
        << "the second call returns 0 at once";
}

}  // namespace
