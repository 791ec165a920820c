// Shared fixture of the revision-file writer tests: a scratch directory,
// captured output channels, and the standard RCS tools as the judge of
// what was written.
#ifndef TRK_RCS_WRITE_UTIL_H
#define TRK_RCS_WRITE_UTIL_H

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "error.h"
#include "rcs.h"
#include "trk.h"

namespace rcsw {

inline std::string captured_out, captured_err;

inline void cap_out(const char *s, size_t n) { captured_out.append(s, n); }
inline void cap_err(const char *s, size_t n) { captured_err.append(s, n); }
inline const struct output_hooks capture_hooks = {cap_out, cap_err, cap_out, nullptr, nullptr,
                                                  nullptr};

// Runs a shell command; its standard output, and the exit status in *status.
inline std::string sh(const std::string &cmd, int *status = nullptr)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[8192];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    int st = pclose(p);
    if (status)
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
    return out;
}

inline std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void spit(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline bool exists(const std::string &path)
{
    struct stat sb;
    return lstat(path.c_str(), &sb) == 0;
}

struct WriterTest : ::testing::Test {
    std::string dir;
    int saved_noexec = noexec, saved_quiet = quiet, saved_perms = preserve_perms;
    char *saved_tmpdir = Tmpdir, *saved_user = TRK_Username;
    const struct output_hooks *saved_hooks = trk_output_hooks;
    time_t when = 1704164645;               // 2024-01-02 03:04:05 UTC

    void SetUp() override
    {
        char templ[] = "/tmp/trk-rcsw-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(templ));
        dir = templ;
        Tmpdir = xstrdup(dir.c_str());
        TRK_Username = const_cast<char *>("joe");
        noexec = quiet = preserve_perms = 0;
        captured_out.clear();
        captured_err.clear();
        trk_output_hooks = &capture_hooks;
    }
    void TearDown() override
    {
        rcsbuf_cache_close();
        trk_output_hooks = saved_hooks;
        noexec = saved_noexec;
        quiet = saved_quiet;
        preserve_perms = saved_perms;
        free(Tmpdir);
        Tmpdir = saved_tmpdir;
        TRK_Username = saved_user;
        sh("rm -rf '" + dir + "'");
    }
    std::string path(const std::string &name) const { return dir + "/" + name; }

    // Writes the work file with a check-in date of `when` (advanced per call).
    std::string work(const std::string &text)
    {
        std::string w = path("work");
        spit(w, text);
        when += 3600;
        struct utimbuf ut = {when, when};
        utime(w.c_str(), &ut);
        return w;
    }
    // One check-in through trk on a freshly parsed node; 0 or 1.
    int checkin(const std::string &rcsfile, const std::string &text, const char *rev,
                const char *msg = "log", int flags = 0)
    {
        std::string w = work(text);
        RCSNode *rcs = RCS_parsercsfile(rcsfile.c_str());
        EXPECT_NE(nullptr, rcs);
        if (rcs == nullptr)
            return 1;
        int r = RCS_checkin(rcs, w.c_str(), msg, rev,
                            flags | CI_KEEP_WORKFILE | CI_QUIET | CI_USE_MTIME);
        freercsnode(&rcs);
        return r;
    }
    // A node with the whole tree read.
    static RCSNode *parse(const std::string &rcsfile)
    {
        RCSNode *rcs = RCS_parsercsfile(rcsfile.c_str());
        if (rcs != nullptr && (rcs->flags & RCS_HEADER_ONLY))
            RCS_reparsercsfile(rcs, nullptr, nullptr);
        return rcs;
    }
    // A new revision file with a description and no revisions yet.
    std::string empty_file(const std::string &name)
    {
        std::string p = path(name);
        spit(p, "head\t;\naccess;\nsymbols;\nlocks; strict;\ncomment\t@# @;\n\n\ndesc\n@hello\n@\n");
        return p;
    }
    // The text `co` reproduces for rev, or "<co failed>".
    static std::string co(const std::string &rcsfile, const std::string &rev)
    {
        int st = 0;
        std::string out = sh("co -q -p -ko -r" + rev + " '" + rcsfile + "' 2>/dev/null", &st);
        return st == 0 ? out : std::string("<co failed>");
    }
    // The same through trk's own reader (for files rlog refuses, such as
    // those with newphrases).
    std::string trk_co(const std::string &rcsfile, const std::string &rev)
    {
        RCSNode *rcs = RCS_parsercsfile(rcsfile.c_str());
        if (rcs == nullptr)
            return "<parse failed>";
        std::string out = path("trk-co.out");
        int r = RCS_checkout(rcs, nullptr, rev.c_str(), nullptr, "-ko", out.c_str(), nullptr,
                             nullptr);
        freercsnode(&rcs);
        std::string text = slurp(out);
        unlink(out.c_str());
        return r == 0 ? text : std::string("<checkout failed>");
    }
    static bool rlog_ok(const std::string &rcsfile)
    {
        int st = 1;
        sh("rlog '" + rcsfile + "' >/dev/null 2>&1", &st);
        return st == 0;
    }
    // Every revision in `texts` reads back through co, and rlog parses the file.
    static void expect_revisions(const std::string &rcsfile,
                                 const std::map<std::string, std::string> &texts)
    {
        EXPECT_TRUE(rlog_ok(rcsfile)) << slurp(rcsfile);
        for (auto &[rev, text] : texts)
            EXPECT_EQ(text, co(rcsfile, rev)) << "revision " << rev;
    }
    // rlog's list of revisions, newest first per line as rlog prints them.
    static std::string revisions(const std::string &rcsfile)
    {
        return sh("rlog '" + rcsfile + "' | sed -n 's/^revision \\([0-9.]*\\).*/\\1/p' | tr '\\n' ' '");
    }
};

}  // namespace rcsw

#endif
