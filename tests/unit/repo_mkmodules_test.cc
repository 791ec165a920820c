// Repository creation and the rebuild of the plain copies in TRKROOT: what
// init writes, the one-step replacement with its ".#name" backup, modes,
// modules' duplicate keys, and every kind of checkoutlist line.
#include "mkmodules.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rcs.h"
#include "rcsnew.h"
#include "trk.h"

#include "testutil.h"

namespace {

// Collects every message sent to the error hook. SetUp empties it, so each test searches its own
// diagnostics.
std::string err_text;
// A len of 0 means the text is a NUL-terminated string, so its length is taken with strlen.
void capture_err(const char *s, size_t len) { err_text.append(s, len ? len : strlen(s)); }
const struct output_hooks hooks = {ignore_text, capture_err, ignore_text, ignore_tagged,
                                   no_flush, no_flush};

void spit(const std::string &path, const std::string &text)
{
    // Opened with "wb", so an existing file is truncated and line ends go out unchanged. The
    // ASSERT below returns from this helper alone; the calling test carries on.
    FILE *fp = fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, fp);
    fwrite(text.data(), 1, text.size(), fp);
    fclose(fp);
}

// Uses lstat, so a symbolic link counts as existing even when its target is gone.
bool exists(const std::string &path)
{
    struct stat sb;
    return lstat(path.c_str(), &sb) == 0;
}

// Gives the permission bits without the file type, following links. A file that cannot be read by
// stat gives 0, which no expected mode here equals.
mode_t mode_of(const std::string &path)
{
    struct stat sb;
    return stat(path.c_str(), &sb) == 0 ? sb.st_mode & 07777 : 0;
}

ino_t inode_of(const std::string &path)
{
    struct stat sb;
    return stat(path.c_str(), &sb) == 0 ? sb.st_ino : 0;
}

// Returns what the command writes to standard output. The exit status is dropped, and error output
// is not collected unless the command redirects it.
std::string sh(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    pclose(p);
    return out;
}

// Gives each test its own scratch tree and swaps the program's globals for test values. The old
// values are saved by the member initializers, which run at construction and so before SetUp
// overwrites anything.
struct MkmodulesTest : ::testing::Test {
    std::string top, root, adm, start;
    const struct output_hooks *saved_hooks = trk_output_hooks;
    char *saved_root = TRKroot_directory, *saved_user = TRK_Username;
    int saved_umask = trkumask;

    void SetUp() override
    {
        char templ[] = "/tmp/trk-mkmod-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(templ));
        top = templ;
        root = top + "/repo";
        adm = root + "/TRKROOT";
        char cwd[4096];
        ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
        start = cwd;
        // The global borrows the buffer of root, so root must not be changed or destroyed until
        // TearDown has put the saved pointer back.
        TRKroot_directory = const_cast<char *>(root.c_str());
        TRK_Username = const_cast<char *>("joe");
        trkumask = 002;
        err_text.clear();
        trk_output_hooks = &hooks;
    }
    void TearDown() override
    {
        rcsbuf_cache_close();
        // Leaves the scratch tree before it is deleted, so the next test does not start in a
        // removed directory.
        EXPECT_EQ(0, chdir(start.c_str()));
        trk_output_hooks = saved_hooks;
        TRKroot_directory = saved_root;
        TRK_Username = saved_user;
        trkumask = saved_umask;
        umask(002);
        // Write permission is restored first because rm must be able to write a directory to
        // remove its entries.
        sh("chmod -R u+w '" + top + "'; rm -rf '" + top + "'");
    }
    // A new revision file TRKROOT/name,v holding text (any old one goes).
    void revision(const std::string &name, const std::string &text, mode_t mode = 0644)
    {
        // Slashes become underscores so the work file sits directly in TRKROOT: "sub/deep" uses
        // ".work-sub_deep". The ,v path keeps the slash, so the caller must have made the
        // directory.
        std::string flat = name;
        for (char &c : flat)
            if (c == '/')
                c = '_';
        std::string work = adm + "/.work-" + flat;
        spit(work, text);
        // Set explicitly because the mode fopen gives depends on the umask, and the ,v file's mode
        // is derived from this one.
        chmod(work.c_str(), mode);
        std::string rcs = adm + "/" + name + ",v";
        unlink(rcs.c_str());
        ASSERT_EQ(0, add_rcs_file("m", rcs.c_str(), work.c_str(), "1.1", nullptr, nullptr,
                                  nullptr, 0, nullptr, nullptr, 0, nullptr));
        unlink(work.c_str());
    }
    std::string text(const std::string &name) { return slurp(adm + "/" + name); }
    // The rebuild's own temporary files are all gone.
    bool no_temp_left()
    {
        // The pattern takes digits alone after ".#", so ".#123" is a leftover while the backup
        // ".#modules" is not. No match gives no output, hence an empty string.
        return sh("cd '" + adm + "' && ls -A | grep -E '^\\.#[0-9]+$'").empty();
    }
};

const char *const with_defaults[] = {"loginfo", "rcsinfo", "editinfo", "verifymsg",
                                     "commitinfo", "taginfo", "checkoutlist", "trkwrappers",
                                     "notify", "modules", "config"};

TEST_F(MkmodulesTest, InitWritesEveryFileAndTheRcsToolsReadThem)
{
    init_repository(root.c_str());
    EXPECT_TRUE(exists(adm + "/Emptydir"));
    // The log is expected at the full 0666 although SetUp sets trkumask to 002.
    EXPECT_EQ(0666, mode_of(adm + "/history"));
    EXPECT_EQ("", text("history"));
    for (const char *name : with_defaults) {
        std::string rcs = adm + "/" + name + ",v";
        EXPECT_EQ(0444, mode_of(rcs)) << name;
        EXPECT_EQ(0444, mode_of(adm + "/" + name)) << name;
        // After a first init the backup already exists and equals the plain copy, so it can serve
        // as the reference text below.
        std::string first = text(std::string(".#") + name);
        EXPECT_FALSE(first.empty()) << name;
        EXPECT_EQ(first, text(name)) << name;
        // The outside check runs just where a working co is installed; elsewhere the remaining
        // checks still apply.
        if (system("co -V >/dev/null 2>&1") == 0) {
            EXPECT_EQ(first, sh("co -q -p -r1.1 '" + rcs + "'")) << name;
            EXPECT_NE(std::string::npos, sh("rlog '" + rcs + "'").find("\ninitial checkin\n"))
                << name;
        }
        if (strcmp(name, "config") != 0) {
            // Explanations only: every line is a comment.
            EXPECT_EQ("", sh("grep -v '^#' '" + adm + "/" + name + "'")) << name;
        }
    }
    for (const char *absent : {"trkignore", "readers", "writers"})
        EXPECT_FALSE(exists(adm + "/" + absent)) << absent;
    EXPECT_TRUE(no_temp_left());
    EXPECT_EQ("", err_text);
}

TEST_F(MkmodulesTest, SecondInitCompletesWithoutTouchingWhatIsThere)
{
    init_repository(root.c_str());
    revision("loginfo", "ALL true\n");
    std::string before = slurp(adm + "/loginfo,v");
    // With config,v gone but the plain config left, the second init has to build the revision file
    // from the plain text. The chmod below is needed because the copy was installed read-only and
    // spit must write it.
    ASSERT_EQ(0, unlink((adm + "/config,v").c_str()));
    ASSERT_EQ(0, unlink((adm + "/history").c_str()));   // logging turned off
    ASSERT_EQ(0, chmod((adm + "/config").c_str(), 0644));
    spit(adm + "/config", "SystemAuth=no\n");            // an existing plain file is used
    init_repository(root.c_str());
    EXPECT_EQ("", err_text);
    EXPECT_EQ(before, slurp(adm + "/loginfo,v"));
    EXPECT_EQ("ALL true\n", text("loginfo"));
    EXPECT_EQ("SystemAuth=no\n", text("config"));
    EXPECT_FALSE(exists(adm + "/history"));
    EXPECT_TRUE(exists(adm + "/Emptydir"));
}

TEST_F(MkmodulesTest, RebuildReplacesInOneStepKeepingTheOldCopy)
{
    init_repository(root.c_str());
    revision("modules", "a x\n");
    ASSERT_EQ(0, mkmodules(adm.c_str()));
    // A rename keeps the inode number while a copy gets a new one, so comparing it later shows
    // that "a x" was moved aside and not rewritten.
    ino_t old = inode_of(adm + "/modules");
    revision("modules", "b y\n");
    ASSERT_EQ(0, mkmodules(adm.c_str()));
    EXPECT_EQ("b y\n", text("modules"));
    EXPECT_EQ("a x\n", text(".#modules"));
    // The old copy itself is the backup: the name never went missing.
    EXPECT_EQ(old, inode_of(adm + "/.#modules"));
    EXPECT_TRUE(no_temp_left());
}

// The write bits are dropped and the execute bits kept: 0755 on the work file ends as 0555 on the
// plain copy, while the default files stay at 0444.
TEST_F(MkmodulesTest, ModesFollowTheRevisionFile)
{
    init_repository(root.c_str());
    revision("commitinfo", "ALL true\n", 0755);
    ASSERT_EQ(0, mkmodules(adm.c_str()));
    EXPECT_EQ(0555, mode_of(adm + "/commitinfo"));
    EXPECT_EQ(0444, mode_of(adm + "/loginfo"));
}

// A repeated key is a warning, not a failure: the rebuild returns 0 and the plain file keeps all
// three lines.
TEST_F(MkmodulesTest, DuplicateModuleKeysAreReported)
{
    init_repository(root.c_str());
    revision("modules", "a x\nb y\na z\n");
    ASSERT_EQ(0, mkmodules(adm.c_str()));
    EXPECT_NE(std::string::npos, err_text.find("duplicate key found for `a'")) << err_text;
    EXPECT_EQ("a x\nb y\na z\n", text("modules"));
}

TEST_F(MkmodulesTest, MissingModulesRevisionFileWarns)
{
    init_repository(root.c_str());
    ASSERT_EQ(0, unlink((adm + "/modules,v").c_str()));
    ASSERT_EQ(0, mkmodules(adm.c_str()));
    EXPECT_NE(std::string::npos,
              err_text.find("'trk checkout' is less functional without a modules file"))
        << err_text;
}

// Covers comments, blanks, leading spaces, missing files with and without a message, and paths
// that leave TRKROOT. In the "gone" line each %s becomes the file name and %d stays as typed,
// giving "cannot find gone (100%d, gone again)".
TEST_F(MkmodulesTest, CheckoutlistLines)
{
    init_repository(root.c_str());
    mkdir((adm + "/sub").c_str(), 0777);
    revision("extra", "extra text\n");
    revision("sub/deep", "deep text\n");
    revision("checkoutlist",
             "# a comment\n"
             "extra\n"
             "  sub/deep\tnever shown\n"
             "gone\tcannot find %s (100%d, %s again)\n"
             "quiet\n"
             "\n"
             "/etc/passwd\tlost %s\n"
             "../outside\n"
             "sub/../../x\n");
    ASSERT_EQ(0, mkmodules(adm.c_str()));
    EXPECT_EQ("extra text\n", text("extra"));
    EXPECT_EQ("deep text\n", text("sub/deep"));
    EXPECT_NE(std::string::npos, err_text.find(": cannot find gone (100%d, gone again)\n"))
        << err_text;
    EXPECT_EQ(std::string::npos, err_text.find("never shown"));
    EXPECT_EQ(std::string::npos, err_text.find("quiet"));
    // The path is refused before any lookup, so the line's own "lost" message is not used.
    EXPECT_EQ(std::string::npos, err_text.find("lost"));
    for (const char *bad : {"/etc/passwd", "../outside", "sub/../../x"})
        EXPECT_NE(std::string::npos,
                  err_text.find(std::string("warning: ") + bad +
                                " in checkoutlist names a file outside TRKROOT; ignored"))
            << bad << "\n" << err_text;
    EXPECT_FALSE(exists(root + "/outside"));
    EXPECT_TRUE(no_temp_left());
}

TEST_F(MkmodulesTest, NoexecChangesNothing)
{
    init_repository(root.c_str());
    revision("loginfo", "ALL true\n");
    int saved = noexec;
    // The fixture does not save noexec, so the test puts it back itself, right after the call. The
    // ,v file holds the new text by then, and the plain copy must still differ from it.
    noexec = 1;
    EXPECT_EQ(0, mkmodules(adm.c_str()));
    noexec = saved;
    EXPECT_NE("ALL true\n", text("loginfo"));
    EXPECT_TRUE(no_temp_left());
}

}  // namespace
