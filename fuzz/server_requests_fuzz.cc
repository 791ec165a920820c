// Fuzz target for the server's request loop: the input is the byte stream
// a client would send, served against a scratch repository (every "@ROOT"
// in the input stands for its path). Commands are answered without a
// command process. Whatever the requests say, the scratch area may change
// only inside the repository, the mirror must be gone afterwards, and the
// canary file beside them must stay as it was. abort() marks a finding.
//
// Fatal errors arrive as an exception thrown from error_exit_hook. Run
// with -detect_leaks=0: a request cut short by a fatal error drops what it
// held, as the program does when it exits.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "buffer.h"
#include "error.h"
#include "lock.h"
#include "server.h"
#include "subr.h"
#include "trk.h"

namespace {

struct fatal {};

void throw_fatal(void)
{
    throw fatal();
}
void ignore_text(const char *, size_t) {}
void ignore_tagged(const char *, const char *) {}
void no_flush() {}
const struct output_hooks quiet_hooks = {ignore_text, ignore_text, ignore_text,
                                         ignore_tagged, no_flush, no_flush};

struct mem_source {
    std::string data;
    size_t pos;
};
mem_source source;

int mem_input(void *closure, char *data, int need, int size, int *got)
{
    auto *src = static_cast<mem_source *>(closure);
    *got = 0;
    if (src->pos == src->data.size())
        return need > 0 ? -1 : 0;
    size_t n = src->data.size() - src->pos;
    if (n > static_cast<size_t>(size))
        n = static_cast<size_t>(size);
    memcpy(data, src->data.data() + src->pos, n);
    src->pos += n;
    *got = static_cast<int>(n);
    return 0;
}

int discard_output(void *, const char *, int have, int *wrote)
{
    *wrote = have;
    return 0;
}

int no_flush_out(void *)
{
    return 0;
}

int no_command(const char *, int, char **)
{
    return 0;
}

std::string scratch;                    // scratch/repo, scratch/tmp, scratch/canary

void write_file(const std::string &path, const char *text)
{
    FILE *fp = fopen(path.c_str(), "w");
    if (fp == nullptr)
        abort();
    fputs(text, fp);
    fclose(fp);
}

const char revision_file[] =
    "head\t1.1;\naccess;\nsymbols;\nlocks; strict;\ncomment\t@# @;\n\n\n"
    "1.1\ndate\t2020.01.01.00.00.00;\tauthor fuzz;\tstate Exp;\nbranches;\nnext\t;\n\n\n"
    "desc\n@@\n\n\n1.1\nlog\n@first\n@\ntext\n@one\ntwo\n@\n";

void make_repository(void)
{
    std::string repo = scratch + "/repo";
    for (const char *d : {"", "/TRKROOT", "/proj", "/proj/sub"})
        if (mkdir((repo + d).c_str(), 0777) != 0)
            abort();
    write_file(repo + "/TRKROOT/modules", "mod -u /bin/true proj\nalias -a proj\n");
    write_file(repo + "/proj/a.txt,v", revision_file);
    write_file(repo + "/proj/sub/b.txt,v", revision_file);
}

void check_scratch(void)
{
    DIR *d = opendir(scratch.c_str());
    if (d == nullptr)
        abort();
    while (struct dirent *e = readdir(d)) {
        const char *n = e->d_name;
        if (strcmp(n, ".") == 0 || strcmp(n, "..") == 0 || strcmp(n, "repo") == 0
            || strcmp(n, "tmp") == 0 || strcmp(n, "canary") == 0)
            continue;
        fprintf(stderr, "written outside the mirror and the repository: %s\n", n);
        abort();
    }
    closedir(d);
    d = opendir((scratch + "/tmp").c_str());
    if (d == nullptr)
        abort();
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        fprintf(stderr, "left in the temporary directory: %s\n", e->d_name);
        abort();
    }
    closedir(d);
    FILE *fp = fopen((scratch + "/canary").c_str(), "r");
    char line[16] = "";
    if (fp == nullptr || fgets(line, sizeof line, fp) == nullptr || strcmp(line, "keep\n") != 0)
        abort();
    fclose(fp);
}

void setup_once(void)
{
    static bool done = false;
    if (done)
        return;
    done = true;
    char tmpl[] = "/tmp/trk-server-fuzz-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        abort();
    scratch = tmpl;
    program_name = xstrdup("trk");
    command_name = "server";
    server_active = 1;
    if (mkdir((scratch + "/tmp").c_str(), 0700) != 0)
        abort();
    Tmpdir = xstrdup((scratch + "/tmp").c_str());
    write_file(scratch + "/canary", "keep\n");
    make_repository();
    error_exit_hook = throw_fatal;
    server_command_hook = no_command;
    atexit([] { deep_remove_dir(scratch.c_str()); });
}

// The global options a request may have set.
void reset_globals(void)
{
    noexec = quiet = really_quiet = trace = logoff = 0;
    trkwrite = 1;
    ign_case = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup_once();
    if (chdir(scratch.c_str()) != 0)
        abort();
    reset_globals();
    source.data.assign(reinterpret_cast<const char *>(data), size);
    std::string root = scratch + "/repo";
    for (size_t at = 0; (at = source.data.find("@ROOT", at)) != std::string::npos;
         at += root.size())
        source.data.replace(at, 5, root);
    source.pos = 0;
    struct buffer *in =
        buf_initialize(mem_input, nullptr, nullptr, nullptr, nullptr, nullptr, &source);
    struct buffer *out = buf_initialize(nullptr, discard_output, no_flush_out, nullptr, nullptr,
                                        nullptr, nullptr);
    try {
        server_serve_buffers(in, out);
    } catch (const fatal &) {
        try {
            server_cleanup();
        } catch (const fatal &) {
        }
    }
    Lock_Cleanup();
    server_reset_for_test();
    error_use_protocol = 0;
    trk_output_hooks = &quiet_hooks;
    if (chdir(scratch.c_str()) != 0)
        abort();
    check_scratch();
    return 0;
}
