// diff3_run: the three-way comparison built from two two-way comparisons of
// the normal format, read back and combined block by block.
//
// Numbering: the user's files 0, 1, 2 are MYFILE, OLDFILE, YOURFILE; inside,
// file 2 (FILEC) is the common file both others were compared against.
// mapping[user] = inside, rev_mapping[inside] = user.
//
// A merge (the ed-script and merged outputs) must carry every change of both
// sides, but the two comparisons against YOURFILE may each pair runs of equal
// lines (empty lines, braces) their own way, and then their blocks claim
// changes of MYFILE that it never made. So when both sides changed, the
// blocks are built around OLDFILE as well, and those replace the first ones
// when these disagree with MYFILE's own comparison with OLDFILE or show an
// overlap that the changes do not make.
#include "diff.h"

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <vector>

// Runs two comparisons through diff_run, parses their normal-format text from temporary files, and
// merges both block lists into one list of three-way blocks, printed as a listing, an ed script or
// a merged file. diff3_run drives this: parse_diff3_options fills `d3`, check_operands chooses the
// common file, and run_merge builds the blocks and picks the printer. Options live in `d3` rather
// than `dg` because each nested diff_run resets `dg`. Blocks hold pointers into text owned by a
// d3_storage, which therefore has to outlive the printing. Fatal paths throw diff_abort, which
// diff3_run turns into its result.
#define DIFF3_VERSION "1.0"

// The parser yields the first four values, three-way blocks carry the DIFF_ ones. DIFF_1ST,
// DIFF_2ND and DIFF_3RD must stay consecutive and in file order, because user_type and
// output_diff3 subtract DIFF_1ST to get a file index.
enum diff_type {
    ERROR = 0,
    ADD = 1,
    CHANGE = 2,
    DELETE = 3,
    DIFF_ALL = 4,
    DIFF_1ST = 5,
    DIFF_2ND = 6,
    DIFF_3RD = 7,
};

// FILE2 and FILEC are the same index: FILE2 is used for a user's file before mapping, FILEC for
// the common file in inside numbering.
enum { FILE0 = 0, FILE1 = 1, FILE2 = 2, FILEC = 2 };
enum { FO = 0, FC = 1 };                // in a two-way block: other, common
enum { RANGE_START = 0, RANGE_END = 1 };

// A line inside the text read back from a comparison. It owns nothing and is not null-terminated,
// so each use has to go by `length`.
struct line_ref {
    const char *text;                   // null: not filled yet
    size_t length;                      // including the newline, if any
};

struct diff_block {
    int ranges[2][2];
    std::vector<line_ref> lines[2];
    struct diff_block *next;
};

// One merged hunk, with ranges and lines in inside numbering. `correspond` names the file that
// differs from the other two, also in inside numbering, so it has to pass through user_type or
// rev_mapping before it means anything to the user.
struct diff3_block {
    enum diff_type correspond;
    int ranges[3][2];
    std::vector<line_ref> lines[3];
    struct diff3_block *next;
};

// Options of the running diff3_run call, cleared at its start. horizon_lines is the exception:
// build_3way rewrites it between comparisons, and read_diff passes the current value on.
static struct d3_state {
    int always_text;
    int edscript;
    int flagging;
    int horizon_lines;
    int tab_align_flag;
    int simple_only;
    int overlap_only;
    int show_2nd;
    int finalwrite;
    int merge;
} d3;

// Storage that the block lists point into, released when the call ends.
struct d3_storage {
    std::deque<std::string> content;    // a deque: the texts never move
    // Blocks are held through pointers so that their addresses survive growth of these vectors;
    // the lists link them by plain `next` pointers, and relinking never changes who owns them.
    std::vector<std::unique_ptr<diff_block>> blocks;
    std::vector<std::unique_ptr<diff3_block>> blocks3;
};

// Gives 0 for an empty range: 6..5 is 5 - 6 + 1.
static inline int numlines(const int r[2])
{
    return r[RANGE_END] - r[RANGE_START] + 1;
}

// Long options return the letter of their short form. --help has no short form and returns 129,
// which lies outside the ASCII letters used by the others.
static const struct option longopts[] = {
    {"text", no_argument, nullptr, 'a'},
    {"show-all", no_argument, nullptr, 'A'},
    {"ed", no_argument, nullptr, 'e'},
    {"show-overlap", no_argument, nullptr, 'E'},
    {"label", required_argument, nullptr, 'L'},
    {"merge", no_argument, nullptr, 'm'},
    {"initial-tab", no_argument, nullptr, 'T'},
    {"overlap-only", no_argument, nullptr, 'x'},
    {"easy-only", no_argument, nullptr, '3'},
    {"version", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 129},
    {nullptr, 0, nullptr, 0},
};

static const char *const option_help[] = {
    "-e  --ed  Output unmerged changes from OLDFILE to YOURFILE into MYFILE.",
    "-E  --show-overlap  Output unmerged changes, bracketing conflicts.",
    "-A  --show-all  Output all changes, bracketing conflicts.",
    "-x  --overlap-only  Output overlapping changes.",
    "-X  Output overlapping changes, bracketing them.",
    "-3  --easy-only  Output unmerged nonoverlapping changes.",
    "",
    "-m  --merge  Output merged file instead of ed script (default -A).",
    "-L LABEL  --label=LABEL  Use LABEL instead of file name.",
    "-i  Append `w' and `q' commands to ed scripts.",
    "-a  --text  Treat all files as text.",
    "-T  --initial-tab  Make tabs line up by prepending a tab.",
    "",
    "-v  --version  Output version info.",
    "--help  Output this help.",
    nullptr,
};

// Carries the help and version text. Comparison results go through write_output and printf_output
// instead, which have a channel of their own.
static void write_stdout(const char *text)
{
    if (dg.callbacks && dg.callbacks->write_stdout)
        dg.callbacks->write_stdout(text);
    else
        fputs(text, stdout);
}

// Returns 2, the status for trouble, so that option parsing can end the call with a plain return.
// A null reason prints just the hint.
static int try_help(const char *reason)
{
    if (reason)
        diff_error("%s", reason, nullptr);
    diff_error("Try `%s --help' for more information.", dg.diff_program_name, nullptr);
    return 2;
}

static int usage(void)
{
    std::string head = std::string("Usage: ") + dg.diff_program_name
                       + " [OPTION]... MYFILE OLDFILE YOURFILE\n\n";
    write_stdout(head.c_str());
    // An empty entry in the table prints as a blank line, without the indent.
    for (const char *const *p = option_help; *p; p++) {
        if (**p)
            write_stdout("  ");
        write_stdout(*p);
        write_stdout("\n");
    }
    write_stdout("\nIf a FILE is `-', read standard input.\n");
    // The stream is checked just when the text went to stdout itself; a callback gives no status
    // to look at.
    if (!(dg.callbacks && dg.callbacks->write_stdout) && (ferror(stdout) || fflush(stdout))) {
        diff_error("%s", "write error", nullptr);
        return 2;
    }
    return 0;
}

// --- Reading a two-way comparison -------------------------------------------

// Removes the temporary file however the call ends.
struct temp_file {
    std::string name;
    ~temp_file()
    {
        if (!name.empty())
            unlink(name.c_str());
    }
};

// mkstemp creates the file and rewrites the X's in place, hence the writable copy of the template.
// The descriptor is closed at once because the callers work by name: diff_run writes to it and
// read_diff reopens it. An unset or empty TMPDIR falls back to /tmp.
static std::string make_temp_file(void)
{
    const char *dir = getenv("TMPDIR");
    if (!dir || !*dir)
        dir = "/tmp";
    std::string tmpl = std::string(dir) + "/trkdiff3XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    int fd = mkstemp(buf.data());
    if (fd < 0)
        pfatal_with_name(tmpl.c_str());
    close(fd);
    return std::string(buf.data());
}

// Runs the comparison of FILEA with FILEB into a fresh file and reads it
// back whole into CONTENT.
static void read_diff(const char *filea, const char *fileb, std::string *content)
{
    // argv below keeps a pointer into this string, so it has to live until diff_run returns.
    std::string horizon = "--horizon-lines=" + std::to_string(d3.horizon_lines);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>("diff"));
    if (d3.always_text)
        argv.push_back(const_cast<char *>("-a"));
    argv.push_back(const_cast<char *>(horizon.c_str()));
    // Ends the options, so that a file name starting with a dash is taken as an operand.
    argv.push_back(const_cast<char *>("--"));
    argv.push_back(const_cast<char *>(filea));
    argv.push_back(const_cast<char *>(fileb));
    argv.push_back(nullptr);

    temp_file tmp;
    tmp.name = make_temp_file();

    // The nested call resets the shared output channel: keep ours.
    const struct diff_callbacks *callbacks_hold = dg.callbacks;
    FILE *outfile_hold = dg.outfile;
    const char *name_hold = dg.diff_program_name;
    // The nested call gets the caller's error and help channels but no write_output, because its
    // result is meant for the temporary file named in the call.
    struct diff_callbacks mine = {};
    if (callbacks_hold) {
        mine.write_stdout = callbacks_hold->write_stdout;
        mine.error = callbacks_hold->error;
    }
    // The count leaves out the closing null pointer. Differences are no failure here; status 2
    // alone ends the merge.
    int wstatus = diff_run((int) argv.size() - 1, argv.data(), tmp.name.c_str(),
                           callbacks_hold ? &mine : nullptr);
    dg.callbacks = callbacks_hold;
    dg.outfile = outfile_hold;
    dg.diff_program_name = name_hold;
    if (wstatus == 2)
        fatal("subsidiary diff failed");

    int fd = open(tmp.name.c_str(), O_RDONLY);
    if (fd < 0)
        fatal("could not open temporary diff file");
    struct stat st;
    size_t chunk = 8 * 1024;
    // Reads in pieces of at least 8 KiB, or of the file system's preferred block size if that is
    // larger. When fstat fails the default stands.
    if (fstat(fd, &st) == 0 && st.st_blksize > 0)
        chunk = std::max(chunk, (size_t) st.st_blksize);
    content->clear();
    std::vector<char> buf(chunk);
    for (;;) {
        ssize_t r = read(fd, buf.data(), buf.size());
        if (r < 0) {
            if (errno == EINTR)
                continue;
            // close may overwrite errno, and pfatal_with_name is to report the read error.
            int e = errno;
            close(fd);
            errno = e;
            pfatal_with_name("read failed");
        }
        if (r == 0)
            break;
        // Compared by subtraction, since adding r to the size first could wrap around.
        if (content->size() > content->max_size() - r) {
            close(fd);
            fatal("files are too large to fit into memory");
        }
        content->append(buf.data(), r);
    }
    // scan_diff_line searches for newlines without checking for a null result, so text with an
    // unfinished last line has to be refused here. Empty text is fine and means that the files are
    // equal.
    if (!content->empty() && content->back() != '\n') {
        close(fd);
        fatal("invalid diff format; incomplete last line");
    }
    if (close(fd) != 0)
        pfatal_with_name("pipe close");
}

static bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

static void skip_white(const char *&s)
{
    while (*s == ' ' || *s == '\t')
        s++;
}

// Reads an unsigned decimal and leaves *num alone on failure. Values above 1000000000 are refused;
// that bound is under the int limit of 2147483647, so the ++ in process_diff and the + 1 in later
// range arithmetic still fit.
static bool read_num(const char *&s, int *num)
{
    if (!is_digit(*s))
        return false;
    long v = 0;
    do {
        v = v * 10 + (*s - '0');
        if (v > 1000000000L)
            return false;
    } while (is_digit(*++s));
    *num = (int) v;
    return true;
}

// Parses "N[,N]{a,c,d}N[,N]" into the block's ranges.
static enum diff_type process_diff_control(const char **string, struct diff_block *db)
{
    // Works on a copy of the pointer and stores it back on success, so that after ERROR the caller
    // still stands at the start of the line and can quote it. "3,4c5" gives ranges 3..4 and 5..5
    // with CHANGE: a single number stands for both ends.
    const char *s = *string;
    enum diff_type type = ERROR;
    for (int f = 0; f < 2; f++) {
        skip_white(s);
        if (!read_num(s, &db->ranges[f][RANGE_START]))
            return ERROR;
        skip_white(s);
        if (*s == ',') {
            s++;
            if (!read_num(s, &db->ranges[f][RANGE_END]))
                return ERROR;
            skip_white(s);
        } else {
            db->ranges[f][RANGE_END] = db->ranges[f][RANGE_START];
        }
        if (f == 0) {
            switch (*s) {
            case 'a': type = ADD; break;
            case 'c': type = CHANGE; break;
            case 'd': type = DELETE; break;
            default: return ERROR;
            }
            s++;
        }
    }
    *string = s;
    return type;
}

// REPORT: whether a no-newline marker is reported in the ed-script mode (a
// comparison made only to check the blocks stays silent).
static const char *scan_diff_line(const char *scan, line_ref *ref, const char *limit,
                                  char leadingchar, bool report)
{
    // Two bytes are enough to check: the second is a space and the text ends in a newline, so at
    // least one more byte follows.
    if (limit - scan < 2 || scan[0] != leadingchar || scan[1] != ' ')
        fatal("invalid diff format; incorrect leading line chars");
    const char *p = scan + 2;
    ref->text = p;
    p = (const char *) memchr(p, '\n', limit - p) + 1;  // the content ends in a newline
    ref->length = p - ref->text;
    // A backslash line after the text says that this line had no newline in its file. An ed script
    // cannot express that, so there the newline stays and the marker's words go to the error
    // channel; otherwise the length drops by one and the printers see an unfinished line.
    if (p < limit && *p == '\\') {
        const char *end = (const char *) memchr(p, '\n', limit - p);
        if (d3.edscript) {
            if (report) {
                std::string marker(p + 1, end);
                diff_error("%s", marker.c_str(), nullptr);
            }
        } else {
            --ref->length;
        }
        p = end + 1;
    }
    return p;
}

// Returns the comparison's blocks in ascending order; *LAST_BLOCK is the last.
static struct diff_block *process_diff(const char *filea, const char *fileb,
                                       struct diff_block **last_block, d3_storage &store,
                                       bool report)
{
    // The text goes into the store rather than a local string, because the blocks' lines point
    // into it long after this function returns.
    std::string *content = &store.content.emplace_back();
    read_diff(filea, fileb, content);
    const char *scan = content->c_str();
    const char *limit = scan + content->size();
    struct diff_block *list = nullptr, **end = &list, *bptr = nullptr;

    while (scan < limit) {
        store.blocks.push_back(std::make_unique<diff_block>());
        bptr = store.blocks.back().get();
        bptr->next = nullptr;
        enum diff_type dt = process_diff_control(&scan, bptr);
        if (dt == ERROR || *scan != '\n') {
            const char *nl = (const char *) memchr(scan, '\n', limit - scan);
            std::string bad(scan, nl ? nl : limit);
            diff_error("diff error: %s", bad.c_str(), nullptr);
            throw diff_abort{2};
        }
        scan++;
        if (dt == ADD)
            bptr->ranges[0][RANGE_START]++;
        else if (dt == DELETE)
            bptr->ranges[1][RANGE_START]++;

        for (int f = 0; f < 2; f++) {
            // An add lists no lines of the first file and a delete none of the second, so that
            // side has nothing to read.
            if ((f == 0 && dt == ADD) || (f == 1 && dt == DELETE))
                continue;
            // Each listed line takes at least one byte, so a count above the bytes left is
            // malformed. Checking it before the resize keeps a wrong number from causing a huge
            // allocation.
            int n = numlines(bptr->ranges[f]);
            if (n < 0 || n > limit - scan)
                fatal("invalid diff format; incorrect leading line chars");
            bptr->lines[f].resize(n);
            for (int i = 0; i < n; i++)
                scan = scan_diff_line(scan, &bptr->lines[f][i], limit, f == 0 ? '<' : '>',
                                      report);
            if (f == 0 && dt == CHANGE) {
                if (limit - scan < 4 || strncmp(scan, "---\n", 4) != 0)
                    fatal("invalid diff format; invalid change separator");
                scan += 4;
            }
        }
        *end = bptr;
        // Appends through a pointer to the last link, which keeps the blocks in the order of the
        // text. make_3way_diff relies on that ascending order.
        end = &bptr->next;
    }
    *last_block = bptr;
    return list;
}

// --- Three-way blocks -------------------------------------------------------

#define D_LOWLINE(b, f) ((b)->ranges[f][RANGE_START])
#define D_HIGHLINE(b, f) ((b)->ranges[f][RANGE_END])
#define D_NUMLINES(b, f) (D_HIGHLINE(b, f) - D_LOWLINE(b, f) + 1)
#define D_LOW_MAPLINE(d, from, to, n) ((n) - D_LOWLINE(d, from) + D_LOWLINE(d, to))
#define D_HIGH_MAPLINE(d, from, to, n) ((n) - D_HIGHLINE(d, from) + D_HIGHLINE(d, to))

// Fills TO[OFFSET..] from FROM; a line filled twice must agree.
static bool copy_stringlist(const std::vector<line_ref> &from, std::vector<line_ref> &to,
                            long offset)
{
    // A false return here or in copy_common means that the two comparisons contradict each other;
    // using_to_diff3_block then returns null and make_3way_diff ends the call.
    if (offset < 0 || offset + (long) from.size() > (long) to.size())
        return false;
    for (size_t i = 0; i < from.size(); i++) {
        line_ref &t = to[offset + i];
        if (t.text) {
            if (t.length != from[i].length || memcmp(t.text, from[i].text, t.length) != 0)
                return false;
        } else {
            t = from[i];
        }
    }
    return true;
}

static bool copy_common(const std::vector<line_ref> &common, long ci, std::vector<line_ref> &to,
                        long ti)
{
    if (ci < 0 || ci >= (long) common.size() || ti < 0 || ti >= (long) to.size())
        return false;
    to[ti] = common[ci];
    return true;
}

// Merges a group of touching two-way blocks into one three-way block. LOW_THREAD is the thread
// whose block starts the group, HIGH_THREAD the one reaching furthest in the common file. Returns
// null if the pieces do not fit together.
static struct diff3_block *using_to_diff3_block(struct diff_block *using_[2],
                                                struct diff_block *last_using[2], int low_thread,
                                                int high_thread,
                                                const struct diff3_block *last_diff3,
                                                d3_storage &store)
{
    int lowc = D_LOWLINE(using_[low_thread], FC);
    int highc = D_HIGHLINE(last_using[high_thread], FC);
    int low[2], high[2];
    for (int d = 0; d < 2; d++) {
        if (using_[d]) {
            low[d] = D_LOW_MAPLINE(using_[d], FC, FO, lowc);
            high[d] = D_HIGH_MAPLINE(last_using[d], FC, FO, highc);
        } else {
            // This thread has no change in the group, so its lines run parallel to the common file
            // since the end of the previous three-way block.
            low[d] = D_HIGH_MAPLINE(last_diff3, FILEC, FILE0 + d, lowc);
            high[d] = D_HIGH_MAPLINE(last_diff3, FILEC, FILE0 + d, highc);
        }
    }

    store.blocks3.push_back(std::make_unique<diff3_block>());
    struct diff3_block *result = store.blocks3.back().get();
    result->correspond = ERROR;
    result->next = nullptr;
    int lows[3] = {low[0], low[1], lowc}, highs[3] = {high[0], high[1], highc};
    for (int f = 0; f < 3; f++) {
        result->ranges[f][RANGE_START] = lows[f];
        result->ranges[f][RANGE_END] = highs[f];
        int n = D_NUMLINES(result, f);
        if (n < 0)
            return nullptr;
        // Null texts mark lines as unfilled; copy_stringlist and the final check both depend on
        // that.
        result->lines[f].assign(n, line_ref{nullptr, 0});
    }

    // Both threads contribute the common file's lines. Where their blocks overlap, the line
    // arrives twice and must be identical.
    for (int d = 0; d < 2; d++)
        for (struct diff_block *ptr = using_[d]; ptr; ptr = ptr->next)
            if (!copy_stringlist(ptr->lines[FC], result->lines[FILEC], D_LOWLINE(ptr, FC) - lowc))
                return nullptr;

    // Rebuilds each file's text for the span. Within a two-way block the file's own lines are
    // used, and the stretches before, between and after the blocks are taken from the common file,
    // to which they are equal. A thread without blocks takes its whole range from there.
    for (int d = 0; d < 2; d++) {
        struct diff_block *u = using_[d];
        int lo = low[d], hi = high[d];
        std::vector<line_ref> &mine = result->lines[FILE0 + d];
        const std::vector<line_ref> &common = result->lines[FILEC];
        for (int i = 0; i + lo < (u ? D_LOWLINE(u, FO) : hi + 1); i++)
            if (!copy_common(common, i, mine, i))
                return nullptr;
        for (struct diff_block *ptr = u; ptr; ptr = ptr->next) {
            if (!copy_stringlist(ptr->lines[FO], mine, D_LOWLINE(ptr, FO) - lo))
                return nullptr;
            // The first common line after this block pairs with the first line of the other file
            // after it, and both advance together up to the next block or the end of the span.
            int linec = D_HIGHLINE(ptr, FC) + 1 - lowc;
            int stop = (ptr->next ? D_LOWLINE(ptr->next, FO) : hi + 1) - lo;
            for (int i = D_HIGHLINE(ptr, FO) + 1 - lo; i < stop; i++)
                if (!copy_common(common, linec++, mine, i))
                    return nullptr;
        }
    }
    // A line still unfilled would be a gap in the group, and the printers use the text without a
    // check.
    for (int f = 0; f < 3; f++)
        for (auto &l : result->lines[f])
            if (!l.text)
                return nullptr;

    // The type names the odd file out. Without blocks in thread 0, file 0 equals the common file
    // and file 1 differs, and the other way round for thread 1. If both changed but ended up with
    // the same text, the common file is the odd one; otherwise all three differ.
    if (!using_[0]) {
        result->correspond = DIFF_2ND;
    } else if (!using_[1]) {
        result->correspond = DIFF_1ST;
    } else {
        const auto &a = result->lines[FILE0], &b = result->lines[FILE1];
        bool same = a.size() == b.size();
        for (size_t i = 0; same && i < a.size(); i++)
            same = a[i].length == b[i].length && memcmp(a[i].text, b[i].text, a[i].length) == 0;
        result->correspond = same ? DIFF_3RD : DIFF_ALL;
    }
    return result;
}

// Walks both threads in the order of the common file and collects blocks that overlap or touch
// there into one group. The input lists are taken apart on the way: each used block is cut from
// its successor and relinked within its group.
static struct diff3_block *make_3way_diff(struct diff_block *thread0, struct diff_block *thread1,
                                          d3_storage &store)
{
    // Stands in as the block before the first one. Its ranges are all zero, so lines ahead of the
    // first change map to the same number in each file.
    static const struct diff3_block zero_diff3_block = {};
    struct diff3_block *result = nullptr, **result_end = &result;
    const struct diff3_block *last_diff3 = &zero_diff3_block;
    struct diff_block *current[2] = {thread0, thread1};

    while (current[0] || current[1]) {
        struct diff_block *using_[2] = {nullptr, nullptr}, *last_using[2] = {nullptr, nullptr};
        int base_water_thread;
        if (!current[0])
            base_water_thread = 1;
        else if (!current[1])
            base_water_thread = 0;
        else
            base_water_thread
                = current[0]->ranges[FC][RANGE_START] > current[1]->ranges[FC][RANGE_START];

        // The group starts with the block lying lowest in the common file; the high water mark is
        // the last common line that the group covers so far.
        int high_water_thread = base_water_thread;
        struct diff_block *high_water_diff = current[high_water_thread];
        int high_water_mark = D_HIGHLINE(high_water_diff, FC);
        using_[high_water_thread] = last_using[high_water_thread] = high_water_diff;
        current[high_water_thread] = high_water_diff->next;
        high_water_diff->next = nullptr;

        int other_thread = high_water_thread ^ 1;
        struct diff_block *other_diff = current[other_thread];
        while (other_diff && D_LOWLINE(other_diff, FC) <= high_water_mark + 1) {
            if (using_[other_thread])
                last_using[other_thread]->next = other_diff;
            else
                using_[other_thread] = other_diff;
            last_using[other_thread] = other_diff;
            current[other_thread] = other_diff->next;
            other_diff->next = nullptr;
            // When the added block reaches further, its thread becomes the high one and the search
            // goes on in the other. Otherwise the same thread is asked again, since its next block
            // may still start under the mark.
            if (high_water_mark < D_HIGHLINE(other_diff, FC)) {
                high_water_thread ^= 1;
                high_water_mark = D_HIGHLINE(other_diff, FC);
            }
            other_thread = high_water_thread ^ 1;
            other_diff = current[other_thread];
        }

        struct diff3_block *tmpblock = using_to_diff3_block(
            using_, last_using, base_water_thread, high_water_thread, last_diff3, store);
        if (!tmpblock)
            fatal("internal error: screwup in format of diff blocks");
        *result_end = tmpblock;
        result_end = &tmpblock->next;
        last_diff3 = tmpblock;
    }
    return result;
}

// --- Output -------------------------------------------------------------------

static enum diff_type user_type(const struct diff3_block *b, const int rev_mapping[3])
{
    if (b->correspond == DIFF_ALL)
        return DIFF_ALL;
    return (enum diff_type) (DIFF_1ST + rev_mapping[b->correspond - DIFF_1ST]);
}

// Writes the text unescaped, which suits merged output; an ed script has to go through dotlines.
static void write_lines(const struct diff3_block *b, int f)
{
    for (auto &l : b->lines[f])
        write_output(l.text, l.length);
}

static void output_diff3(struct diff3_block *diff, const int mapping[3], const int rev_mapping[3])
{
    // Printing order when the second file is the odd one: 1, 3, 2. That puts the two equal files
    // next to each other, so that their text needs printing just once.
    static const int skew_increment[3] = {2, 3, 1};   // 0 -> 2 -> 1 -> 3
    const char *line_prefix = d3.tab_align_flag ? "\t" : "  ";
    for (struct diff3_block *ptr = diff; ptr; ptr = ptr->next) {
        char x[2] = {0, 0};
        int dontprint, oddoneout;
        switch (ptr->correspond) {
        case DIFF_ALL:
            // An index that no file has, so each file's text is printed. In the other cases
            // dontprint picks the one of the two equal files that shows its range without text.
            dontprint = 3;
            oddoneout = 3;
            break;
        case DIFF_1ST:
        case DIFF_2ND:
        case DIFF_3RD:
            oddoneout = rev_mapping[ptr->correspond - DIFF_1ST];
            x[0] = (char) (oddoneout + '1');
            // If the first file is the odd one, the second stays without text; otherwise the first
            // does.
            dontprint = oddoneout == 0;
            break;
        default:
            fatal("internal error: invalid diff type passed to output");
        }
        printf_output("====%s\n", x);
        for (int i = 0; i < 3; i = oddoneout == 1 ? skew_increment[i] : i + 1) {
            int realfile = mapping[i];
            int lowt = D_LOWLINE(ptr, realfile), hight = D_HIGHLINE(ptr, realfile);
            printf_output("%d:", i + 1);
            switch (lowt - hight) {
            case 1: printf_output("%da\n", lowt - 1); break;
            case 0: printf_output("%dc\n", lowt); break;
            default: printf_output("%d,%dc\n", lowt, hight); break;
            }
            if (i == dontprint || lowt > hight)
                continue;
            const line_ref *last = nullptr;
            for (auto &l : ptr->lines[realfile]) {
                write_output(line_prefix, strlen(line_prefix));
                write_output(l.text, l.length);
                last = &l;
            }
            // scan_diff_line dropped the newline from an unfinished line, so one is written here
            // before the marker to keep the listing's lines apart.
            if (last && (last->length == 0 || last->text[last->length - 1] != '\n'))
                printf_output("\n\\ No newline at end of file\n");
        }
    }
}

// In ed's input mode a line holding a single dot ends the text. Each line that starts with a dot
// therefore gets a second one, and the result tells undotlines whether there is something to strip
// again.
static int dotlines(const struct diff3_block *b, int filenum)
{
    int leading_dot = 0;
    for (auto &l : b->lines[filenum]) {
        if (l.length && l.text[0] == '.') {
            leading_dot = 1;
            write_output(".", 1);
        }
        write_output(l.text, l.length);
    }
    return leading_dot;
}

// Ends ed's input mode and then removes one leading dot in the lines START to START + NUM - 1 of
// the edited file. The substitution is left out when no dot was added, because ed treats a
// substitution without a match as an error.
static void undotlines(int leading_dot, int start, int num)
{
    write_output(".\n", 2);
    if (!leading_dot)
        return;
    if (num == 1)
        printf_output("%ds/^\\.//\n", start);
    else
        printf_output("%d,%ds/^\\.//\n", start, start + num - 1);
}

// Whether a block is printed and whether it is a conflict, by its type.
static bool classify(enum diff_type type, int *conflict)
{
    // *CONFLICT is set just when the block is to be printed. DIFF_3RD is YOURFILE's change alone
    // and is taken over as it stands. DIFF_ALL gets markers only when flagging is on; without it
    // YOURFILE's lines simply replace MYFILE's. DIFF_2ND, where both sides made the same change,
    // appears under show_2nd alone. DIFF_1ST is already in MYFILE, so there is nothing to do.
    switch (type) {
    case DIFF_2ND:
        if (!d3.show_2nd)
            return false;
        *conflict = 1;
        return true;
    case DIFF_3RD:
        if (d3.overlap_only)
            return false;
        *conflict = 0;
        return true;
    case DIFF_ALL:
        if (d3.simple_only)
            return false;
        *conflict = d3.flagging;
        return true;
    default:
        return false;
    }
}

static void edscript_conflict(const struct diff3_block *b, enum diff_type type,
                              const int mapping[3], const char *file0, const char *file1,
                              const char *file2)
{
    // MYFILE's own lines stay in place and the brackets are put around them. The part after the
    // block is appended first, because inserting the opening marker first would shift the numbers
    // used for the closing part.
    int hi0 = D_HIGHLINE(b, mapping[FILE0]), lo0 = D_LOWLINE(b, mapping[FILE0]);
    printf_output("%da\n", hi0);
    int leading_dot = 0;
    if (type == DIFF_ALL) {
        if (d3.show_2nd) {
            printf_output("||||||| %s\n", file1);
            leading_dot = dotlines(b, mapping[FILE1]);
        }
        printf_output("=======\n");
        leading_dot |= dotlines(b, mapping[FILE2]);
    }
    printf_output(">>>>>>> %s\n", file2);
    // The fix-up covers exactly the dotted lines written between the
    // markers, so that it never touches MYFILE's lines after the block.
    int num = D_NUMLINES(b, mapping[FILE2]);
    if (d3.show_2nd)
        num += D_NUMLINES(b, mapping[FILE1]) + 1;
    // Line hi0 + 1 is the first marker, so the copied lines begin at hi0 + 2. With hi0 = 5, two
    // OLDFILE lines and three YOURFILE lines, num is 3 + 2 + 1 = 6, the extra one being the
    // ======= line between them, and the fix-up covers 7 to 12.
    undotlines(leading_dot, hi0 + 2, num);

    // For DIFF_2ND the opening part shows OLDFILE's lines, followed by a separator, ahead of the
    // text that MYFILE and YOURFILE share.
    printf_output("%da\n<<<<<<< %s\n", lo0 - 1, type == DIFF_ALL ? file0 : file1);
    leading_dot = 0;
    if (type == DIFF_2ND) {
        leading_dot = dotlines(b, mapping[FILE1]);
        printf_output("=======\n");
    }
    undotlines(leading_dot, lo0 + 1, D_NUMLINES(b, mapping[FILE1]));
}

static int output_diff3_edscript(struct diff3_block *diff, const int mapping[3],
                                 const int rev_mapping[3], const char *file0, const char *file1,
                                 const char *file2)
{
    int conflicts_found = 0;
    std::vector<struct diff3_block *> order;
    for (struct diff3_block *b = diff; b; b = b->next)
        order.push_back(b);
    // Written from the last block to the first: the commands use line numbers of the unedited
    // MYFILE, and an edit further down leaves the numbers above it unchanged.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        struct diff3_block *b = *it;
        enum diff_type type = user_type(b, rev_mapping);
        int conflict;
        if (!classify(type, &conflict))
            continue;
        int m0 = mapping[FILE0], m2 = mapping[FILE2];
        if (conflict) {
            conflicts_found = 1;
            edscript_conflict(b, type, mapping, file0, file1, file2);
        } else if (D_NUMLINES(b, m2) == 0) {
            if (D_NUMLINES(b, m0) == 1)
                printf_output("%dd\n", D_LOWLINE(b, m0));
            else
                printf_output("%d,%dd\n", D_LOWLINE(b, m0), D_HIGHLINE(b, m0));
        } else {
            switch (D_NUMLINES(b, m0)) {
            case 0: printf_output("%da\n", D_HIGHLINE(b, m0)); break;
            case 1: printf_output("%dc\n", D_HIGHLINE(b, m0)); break;
            default: printf_output("%d,%dc\n", D_LOWLINE(b, m0), D_HIGHLINE(b, m0)); break;
            }
            // dotlines writes the text while the arguments are evaluated, so it comes out ahead of
            // the closing dot.
            undotlines(dotlines(b, m2), D_LOWLINE(b, m0), D_NUMLINES(b, m2));
        }
    }
    if (d3.finalwrite)
        printf_output("w\nq\n");
    return conflicts_found;
}

// MYFILE's text, walked line by line while the blocks replace parts of it.
struct merge_input {
    std::string data;
    size_t pos = 0;
    // Advances over one line; false at the end of the data.
    bool next_line(const char **start, size_t *len)
    {
        if (pos >= data.size())
            return false;
        const char *p = data.data() + pos;
        // A last line without a newline counts as a line, with the bytes that remain as its
        // length.
        const char *nl = (const char *) memchr(p, '\n', data.size() - pos);
        size_t n = nl ? (size_t) (nl - p) + 1 : data.size() - pos;
        *start = p;
        *len = n;
        pos += n;
        return true;
    }
};

static int output_diff3_merge(merge_input &in, struct diff3_block *diff, const int mapping[3],
                              const int rev_mapping[3], const char *file0, const char *file1,
                              const char *file2)
{
    int conflicts_found = 0;
    // Number of MYFILE lines already copied or skipped; it must keep step with the position in IN.
    int linesread = 0;
    for (struct diff3_block *b = diff; b; b = b->next) {
        enum diff_type type = user_type(b, rev_mapping);
        int conflict;
        // Skipping a block leaves linesread alone, so MYFILE's text for it is copied later, ahead
        // of the next printed block or with the rest at the end.
        if (!classify(type, &conflict))
            continue;
        // In a three-way conflict OLDFILE's part is the middle section. For DIFF_2ND it comes
        // first and opens the conflict itself.
        const char *format_2nd = type == DIFF_ALL ? "||||||| %s\n" : "<<<<<<< %s\n";

        int i = D_LOWLINE(b, FILE0) - linesread - 1;
        linesread += i;
        const char *text;
        size_t len;
        while (0 <= --i) {
            if (!in.next_line(&text, &len))
                fatal("input file shrank");
            write_output(text, len);
        }
        if (conflict) {
            conflicts_found = 1;
            if (type == DIFF_ALL) {
                printf_output("<<<<<<< %s\n", file0);
                write_lines(b, mapping[FILE0]);
            }
            if (d3.show_2nd) {
                printf_output(format_2nd, file1);
                write_lines(b, mapping[FILE1]);
            }
            printf_output("=======\n");
        }
        write_lines(b, mapping[FILE2]);
        if (conflict)
            printf_output(">>>>>>> %s\n", file2);

        // Passes over the MYFILE lines that the block has replaced or already printed between
        // markers.
        i = D_NUMLINES(b, FILE0);
        linesread += i;
        while (0 <= --i) {
            if (!in.next_line(&text, &len)) {
                // Running out of text is accepted just at the last line of the last block; earlier
                // it means that the file no longer matches the comparison.
                if (i || b->next)
                    fatal("input file shrank");
                return conflicts_found;
            }
        }
    }
    if (in.pos < in.data.size())
        write_output(in.data.data() + in.pos, in.data.size() - in.pos);
    return conflicts_found;
}

static void read_whole_file(const char *name, std::string *data)
{
    int fd = open(name, O_RDONLY);
    if (fd < 0)
        pfatal_with_name(name);
    char buf[65536];
    for (;;) {
        ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            int e = errno;
            close(fd);
            errno = e;
            pfatal_with_name("input file");
        }
        if (r == 0)
            break;
        data->append(buf, r);
    }
    if (close(fd) != 0)
        perror_with_name(name);
}

// --- Entry ----------------------------------------------------------------------

// Parses the options; returns -1 to go on, else the call's result.
static int parse_diff3_options(int argc, char **argv, const char *tag_strings[3], int *tag_count)
{
    // Counts the options that select which changes are printed (-A, -e, -E, -x, -X, -3). More than
    // one is refused below, and one without -m selects the ed script.
    int incompat = 0;
    for (int c; (c = getopt_long(argc, argv, "aeimvx3AEL:TX", longopts, nullptr)) != -1;) {
        switch (c) {
        case 'a': d3.always_text = 1; break;
        case 'A': d3.show_2nd = 1; d3.flagging = 1; incompat++; break;
        case 'x': d3.overlap_only = 1; incompat++; break;
        case '3': d3.simple_only = 1; incompat++; break;
        case 'i': d3.finalwrite = 1; break;
        case 'm': d3.merge = 1; break;
        case 'X': d3.overlap_only = 1; d3.flagging = 1; incompat++; break;
        case 'E': d3.flagging = 1; incompat++; break;
        case 'e': incompat++; break;
        case 'T': d3.tab_align_flag = 1; break;
        case 'v':
            write_stdout("diff3 - trk diff engine version " DIFF3_VERSION "\n");
            return 0;
        case 129:
            return usage();
        case 'L':
            if (*tag_count < 3) {
                tag_strings[(*tag_count)++] = optarg;
                break;
            }
            return try_help("Too many labels were given.  The limit is 3.");
        default:
            return try_help(nullptr);
        }
    }
    // -m with one of the selecting options keeps that selection but writes the merged file in
    // place of the script.
    d3.edscript = incompat && !d3.merge;
    if (!incompat && d3.merge)
        d3.show_2nd = d3.flagging = 1;  // -m alone means -A
    // Labels appear just in conflict markers, so they need flagging. The -i commands make sense in
    // an ed script alone. This test has to follow the line that lets -m imply -A, or labels with a
    // plain -m would be refused.
    if (incompat > 1 || (d3.finalwrite && d3.merge) || (*tag_count && !d3.flagging))
        return try_help("incompatible options");
    if (argc - optind != 3)
        return try_help(argc - optind < 3 ? "missing operand" : "extra operand");
    return -1;
}

// Sets the numbering and checks the operands before a comparison starts. Returns -1 to go on, or 2
// after reporting.
static int check_operands(char **file, int mapping[3], int rev_mapping[3])
{
    if (strcmp(file[2], "-") == 0) {
        // Standard input can be read once: OLDFILE becomes the common file.
        if (strcmp(file[0], "-") == 0 || strcmp(file[1], "-") == 0) {
            diff_error("%s", "`-' specified for more than one input file", nullptr);
            return 2;
        }
        mapping[0] = 0, mapping[1] = 2, mapping[2] = 1;
    } else {
        mapping[0] = 0, mapping[1] = 1, mapping[2] = 2;
    }
    // Builds the inverse table: mapping goes from user to inside numbering, rev_mapping back.
    for (int i = 0; i < 3; i++)
        rev_mapping[mapping[i]] = i;
    for (int i = 0; i < 3; i++) {
        if (strcmp(file[i], "-") == 0)
            continue;
        struct stat st;
        if (stat(file[i], &st) < 0) {
            perror_with_name(file[i]);
            return 2;
        }
        if (S_ISDIR(st.st_mode)) {
            diff_error("%s: Is a directory", file[i], nullptr);
            return 2;
        }
    }
    return -1;
}

// MYFILE's lines that a comparison with the common file pairs with that
// file's lines: mine + i with common + i for i < length.
struct pairing_run {
    long mine, common, length;
};

static std::vector<pairing_run> pairing_runs(const struct diff_block *thread)
{
    std::vector<pairing_run> runs;
    long mine = 1, common = 1;
    for (const struct diff_block *d = thread; d; d = d->next) {
        runs.push_back({mine, common, d->ranges[FO][RANGE_START] - mine});
        mine = d->ranges[FO][RANGE_END] + 1;
        common = d->ranges[FC][RANGE_END] + 1;
    }
    // A quarter of the long range leaves room for adding a start line to the length without
    // overflow.
    runs.push_back({mine, common, LONG_MAX / 4});  // to the end of both files
    return runs;
}

// How many of the lines start .. start + length - 1 lie in lo .. hi.
static long overlap(long lo, long hi, long start, long length)
{
    return std::max(0L, std::min(hi, start + length - 1) - std::max(lo, start) + 1);
}

// The three-way blocks of FILE around the common file of REV_MAPPING, their
// lines pointing into STORE; CHANGED[d] tells whether thread d has blocks.
// Given MINE_RUNS, these are the blocks around OLDFILE that check those
// around YOURFILE: it receives the pairings of thread 0, the comparisons stay
// silent about missing newlines, and they keep no context around the
// differences, which lets a comparison join the pieces of one change into
// one hunk instead of sliding a piece along a run of equal lines onto the
// other side's change.
static struct diff3_block *build_3way(char *const *file, const int rev_mapping[3],
                                      d3_storage &store, bool changed[2],
                                      std::vector<pairing_run> *mine_runs)
{
    bool report = !mine_runs;
    d3.horizon_lines = mine_runs ? 0 : 10;
    const char *commonname = file[rev_mapping[FILEC]];
    struct diff_block *last_block;
    struct diff_block *thread1
        = process_diff(file[rev_mapping[FILE1]], commonname, &last_block, store, report);
    if (thread1 && !mine_runs) {
        // Both comparisons need enough common context to line up.
        for (int i = 0; i < 2; i++) {
            // The first and last blocks of this comparison, in both files, set how much common
            // text the next one keeps at the ends: a last block of 40 lines raises the value from
            // 10 to 40. last_block is null when there are no blocks, hence the test above.
            d3.horizon_lines = std::max(d3.horizon_lines, numlines(thread1->ranges[i]));
            d3.horizon_lines = std::max(d3.horizon_lines, numlines(last_block->ranges[i]));
        }
    }
    struct diff_block *thread0
        = process_diff(file[rev_mapping[FILE0]], commonname, &last_block, store, report);
    changed[0] = thread0 != nullptr;
    changed[1] = thread1 != nullptr;
    if (mine_runs)
        *mine_runs = pairing_runs(thread0);  // before the blocks are relinked
    // Cuts the `next` links of both threads, so pairings have to be taken before this call.
    return make_3way_diff(thread0, thread1, store);
}

// Whether BLOCKS, built around YOURFILE, agree with DIRECT, a comparison of
// MYFILE with OLDFILE: in each block where MYFILE and OLDFILE differ, DIRECT
// pairs the block's lines of either file only with lines of the other inside
// the block. When the two comparisons against YOURFILE line up runs of equal
// lines differently, a block claims a change of MYFILE that its own
// comparison does not see, and keeps MYFILE's text over YOURFILE's change.
static bool blocks_fit(const struct diff3_block *blocks, const std::vector<pairing_run> &direct)
{
    size_t r = 0;
    for (const struct diff3_block *b = blocks; b; b = b->next) {
        if (b->correspond == DIFF_3RD)
            continue;
        long m0 = b->ranges[FILE0][RANGE_START], m1 = b->ranges[FILE0][RANGE_END];
        long o0 = b->ranges[FILE1][RANGE_START], o1 = b->ranges[FILE1][RANGE_END];
        // Runs wholly before this block are wholly before the later ones too.
        while (r < direct.size() && direct[r].mine + direct[r].length <= m0
               && direct[r].common + direct[r].length <= o0)
            r++;
        long inside = 0, of_mine = 0, of_old = 0;
        for (size_t k = r; k < direct.size() && (direct[k].mine <= m1 || direct[k].common <= o1);
             k++) {
            const pairing_run &u = direct[k];
            // Adding this to an OLDFILE line gives the MYFILE line paired with it.
            long shift = u.mine - u.common;
            of_mine += overlap(m0, m1, u.mine, u.length);
            of_old += overlap(o0, o1, u.common, u.length);
            inside += overlap(std::max(m0, o0 + shift), std::min(m1, o1 + shift), u.mine, u.length);
        }
        if (inside != of_mine || inside != of_old)
            return false;
    }
    return true;
}

// Whether each block of BLOCKS (built around YOURFILE) where all three files
// differ meets, in OLDFILE's lines, such a block of AROUND_OLD (built around
// OLDFILE): an overlap that the changes themselves do not make is an
// artifact of the comparisons against YOURFILE.
static bool overlaps_shared(const struct diff3_block *blocks,
                            const struct diff3_block *around_old)
{
    const struct diff3_block *s = around_old;
    for (const struct diff3_block *b = blocks; b; b = b->next) {
        if (b->correspond != DIFF_ALL)
            continue;
        // OLDFILE is FILE1 in BLOCKS but FILEC in AROUND_OLD, so both ranges compared here count
        // lines of the same file.
        const int *o = b->ranges[FILE1];
        // Blocks wholly before this one are wholly before the later ones too.
        while (s && (s->correspond != DIFF_ALL || s->ranges[FILEC][RANGE_END] + 1 < o[RANGE_START]))
            s = s->next;
        // Touching counts as meeting: a block 10..12 accepts one that starts at 13 but not at 14.
        // `s` stays where it is after a match, because the next block may meet it as well.
        if (!s || s->ranges[FILEC][RANGE_START] > o[RANGE_END] + 1)
            return false;
    }
    return true;
}

// Copies standard input into TMP, so that it can be read more than once.
static void spool_stdin(temp_file &tmp)
{
    tmp.name = make_temp_file();
    int fd = open(tmp.name.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0)
        pfatal_with_name(tmp.name.c_str());
    char buf[65536];
    for (;;) {
        ssize_t r = read(STDIN_FILENO, buf, sizeof buf);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            int e = errno;
            close(fd);
            errno = e;
            pfatal_with_name("-");
        }
        if (r == 0)
            break;
        for (ssize_t done = 0; done < r;) {
            // write may take fewer bytes than offered, so the rest is offered again until the
            // piece is through.
            ssize_t w = write(fd, buf + done, r - done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0) {
                int e = errno;
                close(fd);
                errno = e;
                pfatal_with_name(tmp.name.c_str());
            }
            done += w;
        }
    }
    if (close(fd) != 0)
        pfatal_with_name(tmp.name.c_str());
}

static int run_merge(char **file, const int mapping[3], const int rev_mapping[3],
                     const char *tag_strings[3])
{
    // Exchanges 1 and 2, which makes it its own inverse; the same table therefore serves as
    // mapping and as rev_mapping.
    static const int old_common[3] = {0, 2, 1};
    bool merging = d3.edscript || d3.merge;
    // Names to open, which may point to the spooled copy of standard input. The labels in
    // tag_strings keep what the user gave.
    char *names[3] = {file[0], file[1], file[2]};
    temp_file spooled;
    if (merging && (strcmp(file[0], "-") == 0 || strcmp(file[1], "-") == 0)) {
        // The check below reads MYFILE and OLDFILE once more.
        spool_stdin(spooled);
        for (int i = 0; i < 2; i++)
            if (strcmp(file[i], "-") == 0)
                names[i] = spooled.name.data();
    }

    // Declared at this level because the chosen blocks point into one of these stores until the
    // printing is done.
    d3_storage store, second;
    bool changed[2];
    struct diff3_block *diff3 = build_3way(names, rev_mapping, store, changed, nullptr);
    // If MYFILE or OLDFILE equals YOURFILE, one thread has no blocks and no second look is taken.
    // Nor is it needed when OLDFILE already is the common file.
    if (merging && rev_mapping[FILEC] == 2 && changed[0] && changed[1]) {
        // A merge must carry every change of both sides, each side's changes
        // being those of its own comparison with OLDFILE. The blocks built
        // around YOURFILE stand unless they disagree with MYFILE's
        // comparison or show an overlap that the blocks built around
        // OLDFILE do not.
        std::vector<pairing_run> direct;
        struct diff3_block *around_old
            = build_3way(names, old_common, second, changed, &direct);
        if (!blocks_fit(diff3, direct) || !overlaps_shared(diff3, around_old)) {
            // Blocks and tables have to change together, since the new blocks are numbered around
            // OLDFILE.
            diff3 = around_old;
            mapping = rev_mapping = old_common;
        }
    }

    if (d3.edscript)
        return output_diff3_edscript(diff3, mapping, rev_mapping, tag_strings[0], tag_strings[1],
                                     tag_strings[2]);
    if (d3.merge) {
        merge_input in;
        read_whole_file(names[0], &in.data);
        return output_diff3_merge(in, diff3, mapping, rev_mapping, tag_strings[0],
                                  tag_strings[1], tag_strings[2]);
    }
    output_diff3(diff3, mapping, rev_mapping);
    return 0;
}

// Returns 0, 1 if conflicts were written to a script or merged file, or 2 on trouble. Inside, a
// negative result means go on, and each stage runs just while it is still negative.
int diff3_run(int argc, char **argv, const char *out, const struct diff_callbacks *callbacks)
{
    dg_reset();
    d3 = d3_state{};
    d3.horizon_lines = 10;
    dg.callbacks = callbacks;
    dg.diff_program_name = argc > 0 && argv[0] ? argv[0] : "diff3";
    int optind_old = optind, opterr_old = opterr;
    // Zero makes glibc's getopt start afresh, whatever an earlier scan left behind. Its own
    // messages are off, so option errors are reported by try_help.
    optind = 0;
    opterr = 0;
    const char *tag_strings[3];
    int tag_count = 0;
    FILE *opened = nullptr;
    int result;
    try {
        result = parse_diff3_options(argc, argv, tag_strings, &tag_count);
        // Taken before optind is put back: getopt has moved the operands behind the options, and
        // optind is the index of the first one.
        char **file = argv + optind;
        optind = optind_old;
        int mapping[3], rev_mapping[3];
        if (result < 0)
            result = check_operands(file, mapping, rev_mapping);
        if (result < 0) {
            // Files without a label are shown under their own names. Exactly three operands are
            // known to exist here.
            for (int i = tag_count; i < 3; i++)
                tag_strings[i] = file[i];
            // The result goes either to the write_output callback or to a file or stdout. Giving
            // both a callback and a file name is refused.
            if (dg.callbacks && dg.callbacks->write_output) {
                if (out) {
                    diff_error("write callback with output file", nullptr, nullptr);
                    result = 2;
                }
            } else if (!out) {
                dg.outfile = stdout;
            } else if (!(opened = dg.outfile = fopen(out, "w"))) {
                perror_with_name("could not open output file");
                result = 2;
            }
        }
        if (result < 0) {
            result = run_merge(file, mapping, rev_mapping, tag_strings);
            // Buffered output may fail as late as the flush, so the result counts as written just
            // after this check.
            if (!(dg.callbacks && dg.callbacks->write_output)
                && (ferror(dg.outfile) || fflush(dg.outfile) != 0))
                fatal("write error");
            if (opened) {
                FILE *f = opened;
                // fclose ends the stream even when it fails, so the pointer is cleared first and
                // the cleanup below does not close it a second time.
                opened = nullptr;
                if (fclose(f) != 0)
                    perror_with_name("close error on output file");
            }
        }
    } catch (const diff_abort &a) {
        result = a.status;
    } catch (const std::bad_alloc &) {
        diff_error("%s", "memory exhausted", nullptr);
        result = 2;
    }
    // Still set when the call was abandoned between opening the file and closing it.
    if (opened)
        fclose(opened);
    // Repeated here for the case that parsing was abandoned by an exception before it put optind
    // back.
    optind = optind_old;
    opterr = opterr_old;
    // Drops the callbacks and other state of this call, so nothing in `dg` points to the caller's
    // data after the return.
    dg_reset();
    return result;
}
