// Fuzz target for the rewrite of a revision file's administrative section
// (RCS_rewrite_admin), which writes that section anew and carries the rest
// of the old file over unread. The input is a revision file, as any tool
// may have written it. When it parses, a tag, a name in the access list
// and a lock are added and the file is rewritten; abort() marks a finding.
//
// Invariants checked:
//  1. Every revision that checked out before checks out to the same text
//     afterwards, both from the node that was rewritten (its offsets must
//     describe the new file) and from a fresh parse of the new file.
//  2. The new file's tags, access list and locks read back as they do
//     after the established whole-file rewrite of the same edits (inputs
//     that the whole-file rewrite cannot keep are skipped).
//  3. A rewrite that ends in a fatal error leaves the old bytes and no
//     lock file behind.
//
// Fatal errors arrive as an exception thrown from error_exit_hook. Run with
// -detect_leaks=0: a node interrupted by a fatal error is dropped, as the
// program drops it when it exits.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "error.h"
#include "rcs.h"
#include "subr.h"
#include "trk.h"

namespace {

struct fatal {};

std::string err_text;

void throw_fatal(void)
{
    throw fatal();
}
void cap_out(const char *, size_t) {}
void cap_err(const char *s, size_t n)
{
    err_text.append(s, n ? n : strlen(s));
}
void cap_tagged(const char *, const char *) {}
void cap_flush(void) {}
const struct output_hooks capture_hooks = {cap_out, cap_err, cap_out, cap_tagged, cap_flush,
                                           cap_flush};

std::string dir, rcsfile, lockfile;

[[noreturn]] void finding(const std::string &what);

void remove_dir(void)
{
    unlink(rcsfile.c_str());
    unlink(lockfile.c_str());
    rmdir(dir.c_str());
}

std::string slurp(const std::string &path)
{
    std::string s;
    FILE *fp = fopen(path.c_str(), "rb");
    if (fp == nullptr)
        return s;
    char buf[8192];
    for (size_t n; (n = fread(buf, 1, sizeof buf, fp)) > 0;)
        s.append(buf, n);
    fclose(fp);
    return s;
}

void spit(const std::string &path, const std::string &text)
{
    unlink(path.c_str());
    FILE *fp = fopen(path.c_str(), "wb");
    if (fp == nullptr)
        finding("cannot write " + path);
    fwrite(text.data(), 1, text.size(), fp);
    fclose(fp);
}

[[noreturn]] void finding(const std::string &what)
{
    fprintf(stderr, "rcs_admin_fuzz: %s\n", what.c_str());
    if (const char *keep = getenv("RCS_ADMIN_FUZZ_KEEP"))   // the file as it is now
        spit(keep, slurp(rcsfile));
    if (!err_text.empty())
        fprintf(stderr, "diagnostics:\n%s", err_text.c_str());
    abort();
}

// The text of every revision of the node that checks out, by number.
std::map<std::string, std::string> texts_of(RCSNode *rcs)
{
    std::map<std::string, std::string> texts;
    for (Node *p = rcs->versions->list->next; p != rcs->versions->list; p = p->next) {
        char *text = nullptr;
        size_t len = 0;
        try {
            if (RCS_deltas(rcs, nullptr, nullptr, p->key, RCS_FETCH, &text, &len, nullptr,
                           nullptr) == 0)
                texts[p->key] = std::string(text ? text : "", len);
        } catch (fatal &) {
            rcs_reader_reset();
        }
        free(text);
    }
    return texts;
}

// Parses the file fully: null when it is not one that parses.
RCSNode *parse(void)
{
    try {
        RCSNode *rcs = RCS_parsercsfile(rcsfile.c_str());
        if (rcs != nullptr && (rcs->flags & RCS_HEADER_ONLY))
            RCS_reparsercsfile(rcs, nullptr, nullptr);
        return rcs;
    } catch (fatal &) {
        rcs_reader_reset();
        return nullptr;
    }
}

void expect_texts(const std::map<std::string, std::string> &want,
                  const std::map<std::string, std::string> &got, const char *which)
{
    for (auto &[rev, text] : want) {
        auto it = got.find(rev);
        if (it == got.end() || it->second != text)
            finding(std::string(which) + ": revision " + rev + " reads back differently");
    }
}

// The edits: a tag on the head, a name in the access list, a lock.
// Returns whether the tag was set; a fatal error (another user's lock)
// propagates.
bool edit(RCSNode *rcs)
{
    const char *rev = rcs->head && RCS_valid_rev(rcs->head) ? rcs->head : nullptr;
    bool tagged = rev != nullptr && RCS_settag(rcs, "fz", rev) == 0;
    RCS_addaccess(rcs, const_cast<char *>("fuzzer"));
    if (rev != nullptr && findnode(rcs->versions, rev) != nullptr)
        (void)RCS_lock(rcs, rev, 1);
    return tagged;
}

// Whether the established whole-file rewrite turns the edited input into a
// file that reads back with every revision: an input so damaged that it
// does not is beyond what either writer can keep.
// What the whole-file rewrite's result reads back as, beside the texts.
struct admin_view {
    std::string access, fz, symbols, locks;
};

admin_view view_of(RCSNode *rcs)
{
    admin_view v;
    v.access = rcs->access ? rcs->access : "";
    char *fz = translate_symtag(rcs, "fz");
    v.fz = fz ? fz : "";
    free(fz);
    for (Node *p = RCS_symbols(rcs)->list->next; p != rcs->symbols->list; p = p->next)
        v.symbols += std::string(p->key) + ":" + (char *)p->data + " ";
    for (Node *p = RCS_getlocks(rcs)->list->next; p != rcs->locks->list; p = p->next)
        v.locks += std::string((char *)p->data) + ":" + p->key + " ";
    return v;
}

bool whole_rewrite_keeps(const std::string &input, admin_view *view)
{
    spit(rcsfile, input);
    RCSNode *rcs = parse();
    if (rcs == nullptr)
        return false;
    std::map<std::string, std::string> before = texts_of(rcs);
    try {
        edit(rcs);
        RCS_rewrite(rcs, nullptr, nullptr);
    } catch (fatal &) {
        rcs_reader_reset();
        rcs_cleanup();
        return false;
    }
    freercsnode(&rcs);
    rcsbuf_cache_close();
    RCSNode *again = parse();
    if (again == nullptr)
        return false;
    std::map<std::string, std::string> after = texts_of(again);
    *view = view_of(again);
    freercsnode(&again);
    rcsbuf_cache_close();
    for (auto &[rev, text] : before)
        if (after.count(rev) == 0 || after[rev] != text)
            return false;
    return true;
}

void run(const std::string &input)
{
    admin_view whole;
    if (!whole_rewrite_keeps(input, &whole))
        return;
    spit(rcsfile, input);
    RCSNode *rcs = parse();
    if (rcs == nullptr)
        finding("the input parsed once but not twice");
    std::map<std::string, std::string> before = texts_of(rcs);
    bool edited = false;
    try {
        edited = edit(rcs);
    } catch (fatal &) {
        rcs_reader_reset();
        return;                         // someone else's lock: nothing written
    }
    std::string old_bytes = slurp(rcsfile);
    try {
        RCS_rewrite_admin(rcs);
    } catch (fatal &) {
        rcs_reader_reset();
        rcs_cleanup();
        if (slurp(rcsfile) != old_bytes)
            finding("a fatal rewrite changed the file");
        if (access(lockfile.c_str(), F_OK) == 0)
            finding("a fatal rewrite left its lock file");
        return;
    }
    if (access(lockfile.c_str(), F_OK) == 0)
        finding("lock file left behind");
    expect_texts(before, texts_of(rcs), "the rewritten node");
    freercsnode(&rcs);
    rcsbuf_cache_close();

    RCSNode *again = parse();
    if (again == nullptr)
        finding("the rewritten file does not parse");
    expect_texts(before, texts_of(again), "a fresh parse");
    admin_view mine = view_of(again);
    if (mine.access != whole.access || mine.fz != whole.fz || mine.symbols != whole.symbols
        || mine.locks != whole.locks)
        finding("the administrative section reads back otherwise than after a whole rewrite");
    if (edited && mine.fz.empty())
        finding("the tag is not in the rewritten file");
    freercsnode(&again);
    rcsbuf_cache_close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (dir.empty()) {
        const char *t = getenv("TMPDIR");
        dir = std::string(t ? t : "/tmp") + "/trk-rcsa-fuzz-" + std::to_string(getpid());
        rcsfile = dir + "/f,v";
        lockfile = dir + "/,f,";
        mkdir(dir.c_str(), 0700);
        atexit(remove_dir);
    }
    program_name = const_cast<char *>("trk");
    error_exit_hook = throw_fatal;
    trk_output_hooks = &capture_hooks;
    static std::string tmpdir = dir;
    Tmpdir = tmpdir.data();
    TRK_Username = const_cast<char *>("joe");
    quiet = 1;
    err_text.clear();
    rcsbuf_cache_close();
    unlink(lockfile.c_str());
    run(std::string(reinterpret_cast<const char *>(data), size));
    rcsbuf_cache_close();
    return 0;
}
