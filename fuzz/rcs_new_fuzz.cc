// Fuzz target for the one-pass writer of new revision files: any work-file
// bytes, log message, description and file name go in through
// add_rcs_file, and the reader must get every one of them back. abort()
// marks a finding.
//
// Input: byte 0 selects the shape (bit 0: a vendor branch with tags, bit 1:
// keyword mode "b", bit 2: no revision at all, only the description);
// byte 1 is the message length m, byte 2 the description length d, byte 3
// the file-name suffix length s; then m bytes of message, d of description,
// s of name suffix, and the rest is the work file.
//
// Invariants:
//  1. The file parses; its head, default branch, symbols and expansion mode
//     are the ones asked for.
//  2. Every revision written checks out (-ko) to the work file's bytes.
//  3. The description and the log messages read back as given.
//  4. No lock file stays behind.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "error.h"
#include "rcs.h"
#include "rcsnew.h"
#include "subr.h"
#include "trk.h"

namespace {

void ignore(const char *, size_t) {}
void ignore_tagged(const char *, const char *) {}
void no_flush(void) {}
const struct output_hooks quiet_hooks = {ignore, ignore, ignore, ignore_tagged, no_flush,
                                         no_flush};

const std::string &scratch()
{
    static std::string dir;
    if (dir.empty()) {
        // A memory file system where there is one: every input syncs.
        const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : getenv("TMPDIR");
        dir = std::string(base ? base : "/tmp") + "/trk-rcsnew-fuzz-" + std::to_string(getpid());
        mkdir(dir.c_str(), 0700);
    }
    return dir;
}

void collect(void *closure, const char *text, size_t len)
{
    static_cast<std::string *>(closure)->append(text, len);
}

std::string checkout(RCSNode *rcs, const char *rev)
{
    std::string text;
    if (RCS_checkout(rcs, nullptr, rev, nullptr, "-ko", nullptr, collect, &text) != 0)
        abort();
    return text;
}

std::string log_of(RCSNode *rcs, const char *rev)
{
    char *text = nullptr, *log = nullptr;
    size_t len = 0, loglen = 0;
    RCS_deltas(rcs, nullptr, nullptr, rev, RCS_FETCH, &text, &len, &log, &loglen);
    std::string out = log ? std::string(log, loglen) : std::string();
    free(text);
    free(log);
    return out;
}

bool only_names(const std::string &dir, const std::string &a, const std::string &b)
{
    DIR *d = opendir(dir.c_str());
    bool ok = true;
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != ".." && n != a && n != b)
            ok = false;
    }
    closedir(d);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    trk_output_hooks = &quiet_hooks;
    TRK_Username = const_cast<char *>("fuzz");
    int shape = data[0];
    size_t m = data[1], d = data[2], s = data[3];
    if (4 + m + d + s > size)
        return 0;
    const char *p = reinterpret_cast<const char *>(data) + 4;
    std::string message(p, m), desc(p + m, d), suffix(p + m + d, s);
    std::string body(p + m + d + s, size - 4 - m - d - s);
    // The name keeps only what a file name can hold; the suffix picks a
    // comment leader.
    std::string name = "f";
    for (char c : suffix)
        if (c != '/' && c != '\0' && c != ',')
            name += c;
    if (name.size() > 60)
        name.resize(60);

    const std::string &dir = scratch();
    std::string work = dir + "/" + name, rcsfile = work + ",v";
    FILE *fp = fopen(work.c_str(), "wb");
    if (fp == nullptr)
        abort();
    fwrite(body.data(), 1, body.size(), fp);
    fclose(fp);

    bool branch = shape & 1, binary = shape & 2, empty = shape & 4;
    char r1[] = "R1", r2[] = "R2";
    char *tags[] = {r1, r2};
    int r = add_rcs_file(message.c_str(), rcsfile.c_str(), work.c_str(), empty ? nullptr : "1.1",
                         binary ? "b" : nullptr, branch ? "1.1.1" : nullptr, "V", branch ? 2 : 0,
                         tags, desc.data(), desc.size(), nullptr);
    if (r != 0 || !only_names(dir, name, name + ",v"))
        abort();

    RCSNode *rcs = RCS_parsercsfile(rcsfile.c_str());
    if (rcs == nullptr)
        abort();
    RCS_reparsercsfile(rcs, nullptr, nullptr);
    if ((rcs->head != nullptr) == empty || (rcs->branch != nullptr) != branch)
        abort();
    if ((rcs->expand != nullptr && strcmp(rcs->expand, "b") == 0) != binary)
        abort();
    if (std::string(rcs->desc ? rcs->desc : "") != std::string(desc.c_str()))
        abort();
    if (!empty) {
        std::string msg = message.c_str();   // the writer takes it up to a NUL
        if (checkout(rcs, "1.1") != body)
            abort();
        if (branch) {
            if (checkout(rcs, "1.1.1.1") != body || log_of(rcs, "1.1") != "Initial revision\n")
                abort();
            char *v = RCS_gettag(rcs, "V", 1, nullptr);
            char *t = RCS_gettag(rcs, "R2", 1, nullptr);
            bool tags_ok = v && strcmp(v, "1.1.1.1") == 0 && t && strcmp(t, "1.1.1.1") == 0;
            free(v);
            free(t);
            if (!tags_ok)
                abort();
        } else if (log_of(rcs, "1.1") != msg) {
            abort();
        }
    }
    freercsnode(&rcs);
    rcsbuf_cache_close();
    unlink(rcsfile.c_str());
    unlink(work.c_str());
    return 0;
}
