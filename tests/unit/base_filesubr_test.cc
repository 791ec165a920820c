/*
 * Runs the file helpers on real files, in a new directory under /tmp for each test. The fixture
 * saves the globals and the umask that change how the helpers behave, starts with the mode flags
 * at zero, and restores everything before it removes the directory. Tests create files with put()
 * and look at the outcome with slurp(), exists() and stat(). Failures that end the process are
 * checked in a child through EXPECT_EXIT.
 */
#include "subr.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "trk.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

struct FilesTest : ::testing::Test {
    std::string dir;
    int saved_noexec = noexec, saved_trace = trace, saved_server = server_active;
    int saved_perms = preserve_perms;
    char *saved_tmpdir = Tmpdir;
    // The umask can only be read by setting it, so this line both saves the old one and installs
    // 022.
    mode_t saved_umask = umask(022);

    void SetUp() override
    {
        // mkdtemp writes the final name into the template, which must therefore be a writable
        // array.
        char templ[] = "/tmp/trk-files-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(templ));
        dir = templ;
        noexec = trace = server_active = preserve_perms = 0;
    }
    void TearDown() override
    {
        noexec = saved_noexec;
        trace = saved_trace;
        server_active = saved_server;
        preserve_perms = saved_perms;
        Tmpdir = saved_tmpdir;
        umask(saved_umask);
        // A test may leave modes that forbid listing or deleting, so full owner rights come back
        // before the removal.
        std::string cmd = "chmod -R u+rwx '" + dir + "' 2>/dev/null";
        // The empty branch only uses up the result; a failed chmod does not matter here.
        if (system(cmd.c_str()) != 0) {}
        deep_remove_dir(dir.c_str());
    }
    std::string path(const char *name) { return dir + "/" + name; }
    std::string put(const char *name, const std::string &text, mode_t mode = 0644)
    {
        std::string p = path(name);
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // anything reads the file.
        std::ofstream(p) << text;
        // chmod is not subject to the umask, so the mode is exactly the one asked for, also when
        // the file already existed.
        chmod(p.c_str(), mode);
        return p;
    }
    static std::string slurp(const std::string &p)
    {
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static bool exists(const std::string &p)
    {
        // lstat does not follow links, so a link whose target is gone still counts as existing.
        struct stat sb;
        return lstat(p.c_str(), &sb) == 0;
    }
};

TEST_F(FilesTest, NoexecChangesNothingButStillTraces)
{
    std::string a = put("a", "one");
    std::string b = path("b");
    std::string deep = path("x/y/z");
    // With noexec the helpers report success and change nothing. The trace below has no line for
    // the two directory calls, and its chmod line shows 444, the mode that 0644 would have become;
    // the stat at the end proves that it was not applied.
    noexec = trace = 1;
    CaptureStderr();
    rename_file(a.c_str(), b.c_str());
    EXPECT_EQ(0, unlink_file(a.c_str()));
    copy_file(a.c_str(), b.c_str());
    make_directories(deep.c_str());
    make_directory(path("d").c_str());
    EXPECT_EQ(0, unlink_file_dir(a.c_str()));
    xchmod(a.c_str(), 0);
    std::string err = GetCapturedStderr();
    EXPECT_TRUE(exists(a));
    EXPECT_FALSE(exists(b));
    EXPECT_FALSE(exists(path("x")));
    EXPECT_FALSE(exists(path("d")));
    EXPECT_EQ(" -> rename(" + a + "," + b + ")\n"
              " -> unlink(" + a + ")\n"
              " -> copy(" + a + "," + b + ")\n"
              "-> unlink_file_dir(" + a + ")\n"
              " -> chmod(" + a + ",444)\n", err);
    struct stat sb;
    stat(a.c_str(), &sb);
    EXPECT_EQ(0644u, sb.st_mode & 07777);
}

TEST_F(FilesTest, TraceMarksTheServer)
{
    std::string a = put("a", "x");
    trace = server_active = 1;
    CaptureStderr();
    rename_file(a.c_str(), path("b").c_str());
    unlink_file_dir(path("b").c_str());   // silent in the server
    std::string err = GetCapturedStderr();
    // The server's lines start with S, which tells them from the client's when both appear
    // together.
    EXPECT_EQ("S-> rename(" + a + "," + path("b") + ")\n", err);
    EXPECT_FALSE(exists(path("b")));
}

TEST_F(FilesTest, Xchmod)
{
    umask(022);
    // To make a file writable, each read bit gains its write bit, less the umask: 0444 becomes
    // 0666, and 022 takes that to 0644. For read-only, all write bits go and the rest stays, so
    // 0755 becomes 0555.
    struct { mode_t before; int writable; mode_t after; } cases[] = {
        {0444, 1, 0644}, {0400, 1, 0600}, {0440, 1, 0640}, {0644, 0, 0444},
        {0666, 0, 0444}, {0755, 0, 0555},
    };
    for (auto &c : cases) {
        std::string f = put("m", "x", c.before);
        xchmod(f.c_str(), c.writable);
        struct stat sb;
        stat(f.c_str(), &sb);
        EXPECT_EQ(c.after, sb.st_mode & 07777) << std::oct << c.before << " w=" << c.writable;
    }
    // With preserve_perms set, xchmod leaves the mode alone.
    preserve_perms = 1;
    std::string f = put("m", "x", 0444);
    xchmod(f.c_str(), 1);
    struct stat sb;
    stat(f.c_str(), &sb);
    EXPECT_EQ(0444u, sb.st_mode & 07777);
    preserve_perms = 0;
    // A missing file is reported, but the process goes on.
    CaptureStderr();
    xchmod(path("missing").c_str(), 1);
    EXPECT_NE(std::string::npos, GetCapturedStderr().find("cannot stat " + path("missing")));
}

TEST_F(FilesTest, CopyFileKeepsContentModeAndTimes)
{
    std::string big(5000, 'q');
    std::string a = put("a", big + "end", 0750);
    // The access time comes first, then the modification time. Both are far in the past, so a copy
    // that simply got the current time would fail the check below.
    struct timespec times[2] = {{1000000000, 0}, {1200000000, 0}};
    utimensat(AT_FDCWD, a.c_str(), times, 0);
    copy_file(a.c_str(), path("b").c_str());
    EXPECT_EQ(big + "end", slurp(path("b")));
    struct stat sb;
    stat(path("b").c_str(), &sb);
    EXPECT_EQ(0750u, sb.st_mode & 07777);
    EXPECT_EQ(1200000000, sb.st_mtime);
    EXPECT_EQ(0, xcmp(a.c_str(), path("b").c_str()));

    // A link is copied as a link: l2 holds the same target text, not the content of a.
    ASSERT_EQ(0, symlink("a", path("l").c_str()));
    copy_file(path("l").c_str(), path("l2").c_str());
    char *t = xreadlink(path("l2").c_str());
    EXPECT_STREQ("a", t);
    free(t);
    // For something that is not a link the result is null.
    EXPECT_EQ(nullptr, xreadlink(a.c_str()));
    EXPECT_EXIT(copy_file(path("none").c_str(), path("b").c_str()),
                testing::ExitedWithCode(1), "cannot stat .*none");
}

// The contents same and diff have equal length, so the bytes must be compared, not just the sizes.
// Links are compared by their target text: l1 and l3 differ although a and b hold the same
// content, and a link never equals the file it points to.
TEST_F(FilesTest, Xcmp)
{
    std::string a = put("a", "same");
    std::string b = put("b", "same");
    std::string c = put("c", "diff");
    std::string d = put("d", "longer");
    EXPECT_EQ(0, xcmp(a.c_str(), b.c_str()));
    EXPECT_NE(0, xcmp(a.c_str(), c.c_str()));
    EXPECT_NE(0, xcmp(a.c_str(), d.c_str()));
    symlink("a", path("l1").c_str());
    symlink("a", path("l2").c_str());
    symlink("b", path("l3").c_str());
    EXPECT_EQ(0, xcmp(path("l1").c_str(), path("l2").c_str()));
    EXPECT_NE(0, xcmp(path("l1").c_str(), path("l3").c_str()));
    EXPECT_NE(0, xcmp(path("l1").c_str(), a.c_str()));
}

TEST_F(FilesTest, DirectoriesAndRemoval)
{
    std::string deep = path("p/q/r");
    make_directories(deep.c_str());
    EXPECT_TRUE(isdir(deep.c_str()));
    make_directories(deep.c_str());   // already there: fine
    // The result tells the cases apart: 1 for a directory that was already there, 0 for one just
    // made. A missing parent ends the process.
    EXPECT_EQ(1, mkdir_if_needed(deep.c_str()));
    EXPECT_EQ(0, mkdir_if_needed(path("p/new").c_str()));
    EXPECT_EXIT(mkdir_if_needed(path("no/such/parent").c_str()), testing::ExitedWithCode(1),
                "cannot make directory");
    put("p/q/file", "x");

    // A link inside the tree is removed as a link; what it points to stays.
    std::string outside = put("outside", "keep");
    mkdir(path("victim").c_str(), 0755);
    put("victim/precious", "keep");
    symlink(path("victim").c_str(), path("p/q/link").c_str());
    EXPECT_EQ(0, unlink_file_dir(path("p").c_str()));
    EXPECT_FALSE(exists(path("p")));
    EXPECT_EQ("keep", slurp(path("victim/precious")));
    // Removing what is no longer there gives -1 instead of a fatal error.
    EXPECT_EQ(-1, unlink_file_dir(path("p").c_str()));

    // The same holds when the argument itself is a link to a directory: only the link goes.
    symlink(path("victim").c_str(), path("dlink").c_str());
    EXPECT_EQ(0, unlink_file_dir(path("dlink").c_str()));
    EXPECT_TRUE(exists(path("victim/precious")));
    EXPECT_EQ(0, unlink_file_dir(outside.c_str()));
    EXPECT_FALSE(exists(outside));

    put("f", "x");
    EXPECT_EXIT(make_directory(path("f").c_str()), testing::ExitedWithCode(1),
                "already exists but is not a directory");
    EXPECT_TRUE(isfile(path("f").c_str()));
    EXPECT_FALSE(isdir(path("f").c_str()));
    EXPECT_TRUE(isreadable(path("f").c_str()));
    EXPECT_TRUE(iswritable(path("f").c_str()));
    EXPECT_FALSE(islink(path("f").c_str()));
    EXPECT_TRUE(isdevice("/dev/null"));
    EXPECT_FALSE(isdevice(path("f").c_str()));
}

TEST_F(FilesTest, TempFilesAreCreatedPrivately)
{
    // Tmpdir now points into dir, so TearDown must restore it before the fixture is destroyed.
    Tmpdir = const_cast<char *>(dir.c_str());
    // With no umask to help, mode 0600 can only come from the way the file is created.
    umask(0);
    char *a = trk_temp_name();
    char *b = trk_temp_name();
    EXPECT_STRNE(a, b);
    // The four extra characters are those of /trk, the fixed start of the name; the rest varies.
    EXPECT_EQ(0, strncmp(a, (dir + "/trk").c_str(), dir.size() + 4));
    struct stat sb;
    // The file already exists and is empty when the name is returned, which keeps others from
    // taking the name in between.
    ASSERT_EQ(0, stat(a, &sb));
    EXPECT_TRUE(S_ISREG(sb.st_mode));
    EXPECT_EQ(0600u, sb.st_mode & 07777);
    EXPECT_EQ(0, sb.st_size);
    char *name = nullptr;
    FILE *fp = trk_temp_file(&name);
    ASSERT_NE(nullptr, fp);
    fputs("data", fp);
    fclose(fp);
    EXPECT_EQ("data", slurp(name));
    ASSERT_EQ(0, stat(name, &sb));
    EXPECT_EQ(0600u, sb.st_mode & 07777);
    free(a);
    free(b);
    free(name);
    Tmpdir = const_cast<char *>("/nonexistent-trk-dir");
    EXPECT_EXIT(trk_temp_name(), testing::ExitedWithCode(1), "cannot generate temporary filename");
}

TEST_F(FilesTest, GetFileGrowsAndTerminates)
{
    std::string text(3000, 'z');
    put("f", text);
    char *buf = nullptr;
    // A null buffer with size 0 makes get_file allocate one. It must end up larger than the 3000
    // bytes read, to leave room for the NUL.
    size_t size = 0, len = 0;
    get_file(path("f").c_str(), "f", "r", &buf, &size, &len);
    EXPECT_EQ(3000u, len);
    EXPECT_GT(size, len);
    EXPECT_EQ(text, std::string(buf));
    put("small", "ab");
    // The same buffer is used again: the new NUL after ab has to cut off the 3000 old characters.
    get_file(path("small").c_str(), "small", "r", &buf, &size, &len);
    EXPECT_EQ(2u, len);
    EXPECT_STREQ("ab", buf);
    free(buf);

    put("empty", "");
    buf = nullptr;
    size = 0;
    get_file(path("empty").c_str(), "empty", "r", &buf, &size, &len);
    EXPECT_EQ(0u, len);
    // For an empty file nothing is allocated, so a caller must look at len before using buf as a
    // string.
    EXPECT_EQ(nullptr, buf);
    // The message uses the second argument, the display name, not the full path.
    EXPECT_EXIT(get_file(path("none").c_str(), "none", "r", &buf, &size, &len),
                testing::ExitedWithCode(1), "can't stat none");
}

TEST_F(FilesTest, BackupFileCopiesUnderDotHashName)
{
    char here[4096];
    ASSERT_NE(nullptr, getcwd(here, sizeof here));
    // backup_file gives a name relative to the current directory, so the test moves there and must
    // go back before TearDown deletes the directory.
    ASSERT_EQ(0, chdir(dir.c_str()));
    put("f", "orig");
    // The name is .# plus the file name, a dot and the version; with a null version the last dot
    // is left out too.
    char *name = backup_file("f", "1.4");
    EXPECT_STREQ(".#f.1.4", name);
    EXPECT_EQ("orig", slurp(path(".#f.1.4")));
    free(name);
    // A missing file still yields a name, but no copy is made.
    name = backup_file("missing", nullptr);
    EXPECT_STREQ(".#missing", name);
    EXPECT_FALSE(exists(path(".#missing")));
    free(name);
    ASSERT_EQ(0, chdir(here));
}

TEST_F(FilesTest, BlockReadAndOpenFile)
{
    put("f", "0123456789");
    FILE *fp = open_file(path("f").c_str(), "r");
    char buf[32];
    // Reading stops at the end of the file, so 10 comes back for a 32-byte buffer. Nothing was
    // read through fp before, so the descriptor still stands at the start.
    EXPECT_EQ(10, block_read(fileno(fp), buf, sizeof buf));
    fclose(fp);
    EXPECT_EXIT(open_file(path("none").c_str(), "r"), testing::ExitedWithCode(1),
                "cannot open .*none: No such file or directory");
}

} // namespace
