// File pairs through the diff engine: the first byte picks the options, the
// rest is split at the first 0xff byte into the two files (which the merges
// use in three roles). Checks that the RCS script rebuilds the second file,
// that a merge with one side unchanged gives the other side and one where
// both sides agree gives their text, and that nothing leaks.
#include "diffrun.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Holds the engine's output for one run: cap_write appends each piece it is handed, and run
// empties the buffer before calling the engine. A result must therefore be compared before the
// next run starts.
static std::string out;
static void cap_write(const char *text, size_t n) { out.append(text, n); }
static void cap_error(const char *, const char *, const char *) {}
static const struct diff_callbacks capture = {cap_write, nullptr, nullptr, cap_error};

static std::string dir;                  // scratch directory, removed at exit

static void remove_dir(void)
{
    // The files go first because rmdir removes only an empty directory.
    for (const char *name : {"/a", "/b"})
        unlink((dir + name).c_str());
    rmdir(dir.c_str());
}

static const std::string &workdir()
{
    if (dir.empty()) {
        char templ[] = "/tmp/trk-diff-fuzz-XXXXXX";
        if (!mkdtemp(templ))
            abort();
        // A non-empty dir marks the directory as made, so later inputs reuse it and the exit
        // handler is registered once.
        dir = templ;
        atexit(remove_dir);
    }
    return dir;
}

static void put(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        abort();
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

// Takes args by value because argv points into these strings, which must stay alive and writable
// until the entry returns.
static int run(int (*entry)(int, char **, const char *, const struct diff_callbacks *),
               std::vector<std::string> args)
{
    out.clear();
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // The closing null pointer is not counted in argc, hence the minus one.
    return entry((int) argv.size() - 1, argv.data(), nullptr, &capture);
}

// Each line keeps its newline and a last line without one stays bare, so joining the pieces gives
// back the exact text: "a\nb" yields "a\n" and "b", and empty text yields nothing.
static std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    for (size_t p = 0; p < text.size();) {
        size_t nl = text.find('\n', p);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        lines.push_back(text.substr(p, end - p));
        p = end;
    }
    return lines;
}

// Here done counts the lines of a already copied or deleted. With a = "1\n2\n3\n" and the script
// "d2 1\na2 1\nX\n", d2 copies "1" and moves done to 2, a2 copies nothing and adds "X", and the
// tail adds "3".
static std::string apply_rcs(const std::string &a, const std::string &script)
{
    std::vector<std::string> in = split_lines(a), cmds = split_lines(script);
    std::string res;
    size_t done = 0;
    for (size_t c = 0; c < cmds.size();) {
        char op;
        long line, count;
        if (sscanf(cmds[c++].c_str(), "%c%ld %ld", &op, &line, &count) != 3)
            abort();
        // A delete names its first doomed line, so copying stops before it; an append names the
        // line it follows. A "d0" wraps to a huge value and fails the range check below.
        size_t upto = op == 'd' ? line - 1 : line;
        if (upto < done || upto > in.size())
            abort();
        while (done < upto)
            res += in[done++];
        if (op == 'd')
            done += count;
        else
            for (long i = 0; i < count; i++)
                res += cmds.at(c++);
    }
    while (done < in.size())
        res += in[done++];
    return res;
}

// Unfilled slots are null and get skipped. The order matters: the rebuild check picks its sets by
// index.
static const char *const option_sets[][4] = {
    {"-n"}, {"-u"}, {"-c", "-p"}, {"-e"}, {"-f"}, {"-y", "-W", "40"}, {"-D", "X"},
    {"-b", "-u"}, {"-w", "-n"}, {"-i", "-c"}, {"-B", "-u"}, {"-I", "^a", "-n"},
    {"-d", "-n"}, {"-H", "-n"}, {"-U0", "-t"}, {"-C1", "-T"}, {"-q"}, {"-a", "-n"},
    {"--line-format=%dn %L"}, {"--old-group-format=%(n=1?o:m)%<", "--unchanged-group-format="},
    {"--horizon-lines=2", "-n"}, {"-y", "--left-column", "-t"},
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const std::string &dir = workdir();
    std::string rest((const char *) data + 1, size - 1);
    size_t cut = rest.find('\xff');
    std::string a = rest.substr(0, cut);
    // Without a 0xff byte the whole rest is the first file and the second is empty.
    std::string b = cut == std::string::npos ? std::string() : rest.substr(cut + 1);
    std::string fa = dir + "/a", fb = dir + "/b";
    put(fa, a);
    put(fb, b);

    unsigned pick = data[0] % (sizeof option_sets / sizeof option_sets[0]);
    std::vector<std::string> args = {"diff"};
    for (const char *o : option_sets[pick])
        if (o)
            args.push_back(o);
    args.push_back(fa);
    args.push_back(fb);
    int rc = run(diff_run, args);
    if (rc < 0 || rc > 2)
        abort();

    // The plain RCS script must rebuild the second file exactly.
    if (pick == 0 || pick == 12 || pick == 13 || pick == 17 || pick == 20) {
        // A NUL byte in either file exempts the pair, except under set 17, whose -a forces text.
        bool binary = pick != 17 && (a.find('\0') != std::string::npos
                                     || b.find('\0') != std::string::npos);
        if (!binary && apply_rcs(a, out) != b)
            abort();
    }

    if (data[0] & 0x80) {
        bool binary = a.find('\0') != std::string::npos || b.find('\0') != std::string::npos;
        // Operands are mine, older, yours: here both sides hold a against the older b.
        if (run(diff3_run, {"diff3", "-E", "-am", "-L", "m", "-L", "o", "-L", "y", fa, fb, fa}) != 0
            || out != a)
            abort();
        // Only yours differs from the older file, so b must come out; without -a, this merge is
        // skipped for binary input.
        if (!binary && (run(diff3_run, {"diff3", "-m", fa, fa, fb}) != 0 || out != b))
            abort();
        // The mirror case: only mine has changed.
        if (run(diff3_run, {"diff3", "-E", "-am", fb, fa, fa}) != 0 || out != b)
            abort();
    }
    return 0;
}
