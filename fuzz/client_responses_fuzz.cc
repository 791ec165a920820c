// Fuzz target for the client's response handling: the input is the byte
// stream a server would send after a command request. It is played into a
// small working directory inside a scratch area; whatever the responses
// say, nothing may appear in the scratch area outside the working
// directory. abort() marks a finding.
//
// Fatal errors (protocol errors are fatal by design) arrive as an
// exception thrown from error_exit_hook and end the run. Run with
// -detect_leaks=0: a response interrupted by a fatal error drops what it
// held, as the program does when it exits.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "buffer.h"
#include "client.h"
#include "error.h"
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
    const uint8_t *data;
    size_t size;
    size_t pos;
};
mem_source source;

int mem_input(void *closure, char *data, int need, int size, int *got)
{
    auto *src = static_cast<mem_source *>(closure);
    *got = 0;
    if (src->pos == src->size)
        return need > 0 ? -1 : 0;
    size_t n = src->size - src->pos;
    if (n > static_cast<size_t>(size))
        n = static_cast<size_t>(size);
    memcpy(data, src->data + src->pos, n);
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

std::string scratch;                    // the scratch area; the tree is scratch/wc

void write_file(const std::string &path, const char *text)
{
    FILE *fp = fopen(path.c_str(), "w");
    if (fp == nullptr)
        abort();
    fputs(text, fp);
    fclose(fp);
}

void make_tree(void)
{
    std::string wc = scratch + "/wc";
    deep_remove_dir(wc.c_str());
    if (mkdir(wc.c_str(), 0777) != 0 || mkdir((wc + "/TRK").c_str(), 0777) != 0)
        abort();
    write_file(wc + "/TRK/Root", ":fork:/repo\n");
    write_file(wc + "/TRK/Repository", "proj\n");
    write_file(wc + "/TRK/Entries", "/a.txt/1.1/Thu Jan  1 00:00:00 2020//\nD/sub////\n");
    write_file(wc + "/a.txt", "one\ntwo\nthree\n");
    if (mkdir((wc + "/sub").c_str(), 0777) != 0 || mkdir((wc + "/sub/TRK").c_str(), 0777) != 0)
        abort();
    write_file(wc + "/sub/TRK/Root", ":fork:/repo\n");
    write_file(wc + "/sub/TRK/Repository", "proj/sub\n");
    write_file(wc + "/sub/TRK/Entries", "D\n");
}

void check_scratch(void)
{
    DIR *d = opendir(scratch.c_str());
    if (d == nullptr)
        abort();
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0
            || strcmp(e->d_name, "wc") == 0)
            continue;
        fprintf(stderr, "written outside the working directory: %s\n", e->d_name);
        abort();
    }
    closedir(d);
    struct stat sb;
    std::string adm = scratch + "/wc/TRK";
    if (lstat(adm.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode))
        abort();
    std::string root = adm + "/Root";
    FILE *fp = fopen(root.c_str(), "r");
    char line[64] = "";
    if (fp == nullptr || fgets(line, sizeof line, fp) == nullptr || strcmp(line, ":fork:/repo\n") != 0)
        abort();
    fclose(fp);
}

void setup_once(void)
{
    static bool done = false;
    if (done)
        return;
    done = true;
    char tmpl[] = "/tmp/trk-client-fuzz-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        abort();
    scratch = tmpl;
    program_name = xstrdup("trk");
    // Temporary files have a place of their own, outside the scratch area.
    char tmpdir[] = "/tmp/trk-client-fuzz-tmp-XXXXXX";
    if (mkdtemp(tmpdir) == nullptr)
        abort();
    Tmpdir = xstrdup(tmpdir);
    error_exit_hook = throw_fatal;
    // The scratch area goes when the process ends.
    atexit([] {
        deep_remove_dir(scratch.c_str());
        deep_remove_dir(Tmpdir);
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup_once();
    make_tree();
    std::string wc = scratch + "/wc";
    if (chdir(wc.c_str()) != 0)
        abort();
    trk_output_hooks = &quiet_hooks;
    command_name = "update";
    parse_trkroot(":fork:/repo");
    client_reset_for_test();
    toplevel_repos = xstrdup("/repo/proj");

    source = {data, size, 0};
    from_server = buf_initialize(mem_input, nullptr, nullptr, nullptr, nullptr, nullptr, &source);
    to_server = buf_initialize(nullptr, discard_output, no_flush_out, nullptr, nullptr, nullptr,
                               nullptr);
    try {
        get_server_responses();
        do_deferred_progs();
    } catch (const fatal &) {
    }
    client_reset_for_test();
    buf_free(from_server);
    buf_free(to_server);
    from_server = to_server = nullptr;
    free(toplevel_repos);
    toplevel_repos = nullptr;
    trk_output_hooks = nullptr;
    if (chdir(scratch.c_str()) != 0)
        abort();
    check_scratch();
    return 0;
}
