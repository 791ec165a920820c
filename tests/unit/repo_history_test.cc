// The history log's writer.
#include "history.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "trk.h"

#include "testutil.h"

namespace {

// Checks how the history log is written: first the directory field that history_dir_field
// shortens, then the whole records that history_write appends. The fixture points the root and the
// current directory at fixed places, clears the switches that stop logging and turns a fatal error
// into a thrown Fatal. It leaves the history file absent, and since logging happens only when that
// file exists, each test first creates what it needs. The tests then read the file back as text.
struct Fatal {
    std::string text;
};

// The number after the star is the offset in the repository path where the shared tail starts.
// ~/work/proj/sub and srv/repos/proj/sub share /proj/sub, which starts at offset 9, so the field
// becomes ~/work*9.
TEST(HistoryDir, HomeAndSharedTail)
{
    struct {
        const char *curdir, *home, *update_dir, *repos, *expect;
    } cases[] = {
        {"/home/bob/work", "/home/bob", "proj/sub", "srv/repos/proj/sub", "~/work*9"},
        {"/home/bob", "/home/bob", "", "proj", "~"},
        {"/home/bob2/w", "/home/bob", "", "x", "/home/bob2/w"},   // not a component
        {"/home/bob/w", "/home/bob/", "", "x", "~/w"},
        {"/tmp/w", "/", "", "x", "/tmp/w"},
        {"/tmp/w", nullptr, "proj/sub", "proj/sub", "/tmp/w/*0"},
        {"/tmp/w", nullptr, "ab", "xab", "/tmp/w/ab"},              // two characters: kept
        {"/src", nullptr, "", "src", "/*0"},                        // never the first character
        {"<remote>", "/home/bob", "m", "m", "<remote>/m"},
    };
    for (auto &c : cases) {
        char *field = history_dir_field(c.curdir, c.home, c.update_dir, c.repos);
        EXPECT_STREQ(field, c.expect) << c.curdir << " " << c.update_dir << " " << c.repos;
        // The field is heap memory that the caller frees; EXPECT_STREQ continues after a mismatch,
        // so this line is still reached.
        free(field);
    }
}

class HistoryTest : public ::testing::Test {
protected:
    char dir[32] = "/tmp/trk-hist-XXXXXX";
    // Saved before SetUp runs, along with the switches below, and restored in TearDown.
    char *save_root = TRKroot_directory, *save_curdir = CurDir;
    int save_logoff = logoff, save_noexec = noexec, save_trace = trace;
    std::string hist;

    void SetUp() override
    {
        ASSERT_NE(mkdtemp(dir), nullptr);
        ASSERT_EQ(mkdir((std::string(dir) + "/TRKROOT").c_str(), 0777), 0);
        hist = std::string(dir) + "/TRKROOT/history";
        TRKroot_directory = dir;
        CurDir = const_cast<char *>("/work/space");
        // history_write can set logoff itself, so without this reset and the later restore one
        // test could silence the next.
        logoff = noexec = trace = 0;
        captured.clear();
        trk_output_hooks = &capture_hooks;
        error_exit_hook = [] { throw Fatal{captured}; };
    }
    void TearDown() override
    {
        trk_output_hooks = nullptr;
        error_exit_hook = nullptr;
        TRKroot_directory = save_root;
        CurDir = save_curdir;
        logoff = save_logoff;
        noexec = save_noexec;
        trace = save_trace;
        EXPECT_EQ(system((std::string("rm -rf ") + dir).c_str()), 0);
    }
    // Returns the whole log; a missing file also reads as the empty string.
    std::string contents()
    {
        std::ifstream in(hist);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

TEST_F(HistoryTest, RecordFormat)
{
    // An empty file is enough to turn logging on.
    std::ofstream(hist).close();
    std::string repo = std::string(dir) + "/proj/sub";
    time_t before = time(nullptr);
    // /work/space/sub and proj/sub share /sub from offset 4, hence /work/space*4 below. The root
    // is stripped from the repository path.
    history_write('U', "sub", "1.2", "f.c", repo.c_str());
    history_write('O', nullptr, "REL:2001.01.01", "proj", (std::string(dir) + "/proj").c_str());
    // For a T record the second argument goes into the repository field instead of affecting the
    // directory.
    history_write('T', "A", "REL", "proj", "");
    std::string user = getcaller();
    std::string text = contents();
    std::regex re("U([0-9a-f]{8})\\|" + user + "\\|/work/space\\*4\\|proj/sub\\|1\\.2\\|f\\.c\n"
                  "O[0-9a-f]{8}\\|" + user + "\\|/work/space\\|proj\\|REL:2001\\.01\\.01\\|proj\n"
                  "T[0-9a-f]{8}\\|" + user + "\\|/work/space\\|A\\|REL\\|proj\n");
    std::smatch m;
    // regex_match must cover the whole text, so an extra or reordered record fails.
    ASSERT_TRUE(std::regex_match(text, m, re)) << text;
    long t = strtol(m[1].str().c_str(), nullptr, 16);
    EXPECT_GE(t, (long)before);
    EXPECT_LE(t, (long)time(nullptr));
}

TEST_F(HistoryTest, OffWhenMissingLoggedOffOrDryRun)
{
    history_write('U', "", "1.1", "f", dir);
    EXPECT_NE(access(hist.c_str(), F_OK), 0) << "never created";
    EXPECT_EQ(logoff, 1) << "switched off for the run";

    // The file exists now, but logoff is still 1 from the first call, so nothing is written.
    std::ofstream(hist).close();
    history_write('U', "", "1.1", "f", dir);
    EXPECT_EQ(contents(), "");

    // Clearing logoff leaves the dry run as the one reason not to write; the trace line still
    // appears.
    logoff = 0;
    noexec = 1;
    trace = 1;
    history_write('U', "", "1.1", "f", dir);
    EXPECT_EQ(contents(), "");
    EXPECT_EQ(captured, " -> fopen(" + hist + ",a)\n");
}

TEST_F(HistoryTest, UnwritableHistoryIsFatal)
{
    // A directory passes the existence test yet cannot be opened for writing, whatever rights the
    // user running the test has.
    ASSERT_EQ(mkdir(hist.c_str(), 0777), 0);    // exists, cannot be opened for writing
    try {
        history_write('M', "", "1.2", "f", dir);
        FAIL() << "expected a fatal error";
    } catch (const Fatal &f) {
        EXPECT_EQ(f.text, "trk: cannot open history file: " + hist + ": Is a directory\n");
    }
}

}  // namespace
