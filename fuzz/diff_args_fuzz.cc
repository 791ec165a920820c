// Argument vectors through diff_run and diff3_run: the input is split at NUL
// bytes into arguments; two small files are appended as operands. The engine
// must report and return, never crash, leak or leave optind changed.
// Everything the engine touches stays in a scratch directory. An input that
// crashes inside the engine is written there too (relative to the working
// directory of the moment) unless -artifact_prefix names a directory.
#include "diffrun.h"

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

static void cap_write(const char *, size_t) {}
static void cap_stdout(const char *) {}
static void cap_error(const char *, const char *, const char *) {}
static const struct diff_callbacks capture = {cap_write, nullptr, cap_stdout, cap_error};

// The scratch directory, made on first use and removed at exit.
static std::string scratch;
// The caller's working directory: libFuzzer names its corpus relative to it.
static int home_fd = -1;

static void remove_scratch(void)
{
    for (const char *name : {"/a", "/b"})
        unlink((scratch + name).c_str());
    rmdir(scratch.c_str());
}

static void make_scratch(void)
{
    char templ[] = "/tmp/trk-diff-args-XXXXXX";
    if (!mkdtemp(templ) || (home_fd = open(".", O_RDONLY | O_DIRECTORY)) < 0)
        abort();
    scratch = templ;
    atexit(remove_scratch);
    FILE *f = fopen((scratch + "/a").c_str(), "w");
    fputs("one\ntwo\nthree\n.\n", f);
    fclose(f);
    f = fopen((scratch + "/b").c_str(), "w");
    fputs("one\n2\nthree\nfour", f);
    fclose(f);
    setenv("TMPDIR", scratch.c_str(), 1);   // the merge's temporary files
}

// Relative names the fuzzer invents resolve in the scratch directory while
// the engine runs, and only then.
struct in_scratch {
    in_scratch()
    {
        if (chdir(scratch.c_str()) != 0)
            abort();
    }
    ~in_scratch()
    {
        if (fchdir(home_fd) != 0)
            abort();
    }
};

// Arguments that would read standard input or ask for unbounded output, and
// long patterns (the platform matcher's compile cost is its own concern).
static bool unsafe(const std::string &arg)
{
    if (arg == "-" || arg.size() > 24)
        return true;
    if (arg.size() > 1 && arg[0] == '-' && arg[1] != '-')
        return arg.find_first_of("XW") != std::string::npos;
    return arg.compare(0, 5, "--exc") == 0 || arg.compare(0, 3, "--w") == 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 512)
        return 0;
    if (scratch.empty())
        make_scratch();
    std::vector<std::string> args = {data[0] & 1 ? "diff3" : "diff"};
    std::string cur;
    for (size_t i = 1; i < size; i++) {
        if (data[i] == 0) {
            args.push_back(cur);
            cur.clear();
        } else {
            cur += (char) data[i];
        }
    }
    args.push_back(cur);
    for (auto &a : args)
        if (unsafe(a))
            return 0;
    args.push_back(scratch + "/a");
    args.push_back(scratch + "/b");
    if (data[0] & 1)
        args.push_back(scratch + "/a");
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    optind = 1;
    int rc;
    {
        in_scratch here;
        rc = (data[0] & 1 ? diff3_run : diff_run)((int) argv.size() - 1, argv.data(), nullptr,
                                                  &capture);
    }
    if (rc < 0 || rc > 2 || optind != 1)
        abort();
    return 0;
}
