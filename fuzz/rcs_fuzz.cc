// Fuzz target for the revision-file reader, the rebuilder and the edit-script
// applier: any input must end in a diagnostic, never a crash or a hang.
//
// The input is written to a revision file and read through every pass:
// every revision is checked out straight after the first pass, so that the
// later passes run lazily from the cached reader, as they do in a command.
// The same bytes, split at the first NUL into a text and a script, also go
// to rcs_change_text. Fatal diagnostics arrive here as an exception thrown
// from error_exit_hook; the reader is reset after each one.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rcs.h"
#include "rcslog.h"
#include "rcsseam.h"
#include "trk.h"

namespace {

struct fatal {};

void throw_fatal(void)
{
    throw fatal();
}

void sink(const char *, size_t) {}
void sink_tagged(const char *, const char *) {}
void sink_flush(void) {}
const struct output_hooks quiet_hooks = {sink, sink, sink, sink_tagged, sink_flush, sink_flush};

void discard(void *, const char *, size_t) {}

const std::string &rcs_dir()
{
    static std::string dir;
    if (dir.empty()) {
        const char *tmp = getenv("TMPDIR");
        dir = tmp ? tmp : "/tmp";
    }
    return dir;
}

const std::string &rcs_name()
{
    static std::string name = "trk-rcs-fuzz-" + std::to_string(getpid());
    return name;
}

const std::string &rcs_path()
{
    static std::string path = rcs_dir() + "/" + rcs_name() + RCSEXT;
    return path;
}

// Runs f; a fatal error ends only this part.
template <typename F> void guarded(F f)
{
    try {
        f();
    } catch (fatal &) {
        rcs_reader_reset();
    }
}

// Checks out the head and then every revision, straight after the first
// pass: the second pass and the delta texts are read lazily, through the
// reader that the first pass left in the cache (RCS_parse builds the file
// name itself, so this is also where a borrowed name would show).
void checkout_all(RCSNode *rcs)
{
    guarded([&] {
        RCS_checkout(rcs, nullptr, nullptr, nullptr, "-kkv", nullptr, discard, nullptr);
    });
    if (rcs->versions == nullptr)
        return;
    int n = 0;
    for (Node *p = rcs->versions->list->next; p != rcs->versions->list; p = p->next, ++n)
        guarded([&] {
            RCS_checkout(rcs, nullptr, p->key, "tag", n & 1 ? "-ko" : "-kkvl", nullptr, discard,
                         nullptr);
        });
}

// The log's reading of the delta texts must agree with the full parse:
// both fail, or both give the same messages and line counts.
void check_revlogs(void)
{
    RCSNode *full = nullptr, *logs = nullptr;
    bool full_ok = false, logs_ok = false;
    guarded([&] {
        full = RCS_parsercsfile(rcs_path().c_str());
        if (full != nullptr) {
            RCS_fully_parse(full);
            full_ok = true;
        }
    });
    rcsbuf_cache_close();
    struct rcs_revlogs got;
    guarded([&] {
        logs = RCS_parsercsfile(rcs_path().c_str());
        if (logs != nullptr) {
            RCS_read_revlogs(logs, &got);
            logs_ok = true;
        }
    });
    rcsbuf_cache_close();
    if (full_ok != logs_ok)
        abort();
    if (full_ok) {
        size_t i = 0;
        for (Node *n = full->versions->list->next; n != full->versions->list; n = n->next, ++i) {
            RCSVers *v = static_cast<RCSVers *>(n->data);
            if (i >= got.revs.size() || strcmp(got.revs[i].vers->version, v->version) != 0)
                abort();
            const rcs_revlog &e = got.revs[i];
            Node *log = v->other ? findnode(v->other, "log") : nullptr;
            Node *add = v->other ? findnode(v->other, ";add") : nullptr;
            bool has_log = log && log->data;
            if (has_log != (e.log != std::string::npos))
                abort();
            if (has_log && strcmp(static_cast<char *>(log->data), got.logs.data() + e.log) != 0)
                abort();
            if ((add != nullptr) != e.counted
                || (add && strtoul(static_cast<char *>(add->data), nullptr, 10) != e.add))
                abort();
        }
        if (i != got.revs.size())
            abort();
    }
    freercsnode(&full);
    freercsnode(&logs);
}

std::string errors;
void capture_err(const char *s, size_t n) { errors.append(s, n ? n : strlen(s)); }
const struct output_hooks capture_hooks = {sink, capture_err, sink, sink_tagged, sink_flush,
                                           sink_flush};

// The second pass with or without the fast path for plain delta nodes:
// the tree, the description and the messages as one text; "FATAL" and the
// messages when the pass ended the program.
std::string tree_as_text(int plain)
{
    rcs_plain_nodes = plain;
    errors.clear();
    trk_output_hooks = &capture_hooks;
    std::string out;
    RCSNode *rcs = nullptr;
    guarded([&] {
        rcs = RCS_parsercsfile(rcs_path().c_str());
        if (rcs == nullptr)
            return;
        RCS_reparsercsfile(rcs, nullptr, nullptr);
        auto str = [](const char *p) { return p ? "[" + std::string(p) + "]" : std::string("-"); };
        for (Node *n = rcs->versions->list->next; n != rcs->versions->list; n = n->next) {
            RCSVers *v = static_cast<RCSVers *>(n->data);
            out += str(n->key) + str(v->version) + str(v->date) + str(v->author) + str(v->state)
                   + str(v->next) + (v->dead ? "D" : "");
            for (List *l : {v->branches, v->other_delta, v->hardlinks}) {
                out += l ? "{" : "-";
                if (l)
                    for (Node *b = l->list->next; b != l->list; b = b->next)
                        out += str(b->key) + str(static_cast<char *>(b->data));
            }
            out += "\n";
        }
        out += str(rcs->desc) + std::to_string(rcs->delta_pos) + "\n";
    });
    rcsbuf_cache_close();
    freercsnode(&rcs);
    rcs_plain_nodes = 1;
    trk_output_hooks = &quiet_hooks;
    return out + "\n" + errors;
}

void exercise_file(void)
{
    if (tree_as_text(1) != tree_as_text(0))
        abort();
    RCSNode *rcs = nullptr;
    guarded([&] { rcs = RCS_parse(rcs_name().c_str(), rcs_dir().c_str()); });
    if (rcs == nullptr)
        return;
    checkout_all(rcs);
    guarded([&] {
        RCS_symbols(rcs);
        RCS_getlocks(rcs);
        int simple;
        free(RCS_getversion(rcs, "HEAD", nullptr, 1, &simple));
        free(RCS_getversion(rcs, nullptr, "2000.01.01.00.00.00", 0, nullptr));
        free(RCS_getversion(rcs, "1.2.2", "99.01.01.00.00.00", 1, nullptr));
        free(RCS_gettag(rcs, "1.1.0.2", 0, nullptr));
        for (Node *p = rcs->versions->list->next; p != rcs->versions->list; p = p->next)
            free(RCS_getbranch(rcs, p->key, 0));
        if (rcs->head)
            RCS_deltas(rcs, nullptr, nullptr, rcs->head, RCS_ANNOTATE, nullptr, nullptr, nullptr,
                       nullptr);
    });
    rcsbuf_cache_close();
    freercsnode(&rcs);
    guarded([&] {
        rcs = RCS_parsercsfile(rcs_path().c_str());
        if (rcs != nullptr)
            RCS_fully_parse(rcs);
    });
    rcsbuf_cache_close();
    freercsnode(&rcs);
    check_revlogs();
}

void exercise_script(const uint8_t *data, size_t size)
{
    const uint8_t *nul = static_cast<const uint8_t *>(memchr(data, 0, size));
    size_t textlen = nul ? (size_t)(nul - data) : 0;
    const char *script = reinterpret_cast<const char *>(nul ? nul + 1 : data);
    size_t scriptlen = nul ? size - textlen - 1 : size;
    std::string text(reinterpret_cast<const char *>(data), textlen);
    char *out = nullptr;
    size_t outlen = 0;
    try {
        rcs_change_text("fuzz", text.data(), text.size(), script, scriptlen, &out, &outlen);
    } catch (fatal &) {
    }
    free(out);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    program_name = const_cast<char *>("trk");
    error_exit_hook = throw_fatal;
    trk_output_hooks = &quiet_hooks;
    FILE *f = fopen(rcs_path().c_str(), "wb");
    if (f == nullptr)
        return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    exercise_file();
    exercise_script(data, size);
    unlink(rcs_path().c_str());
    return 0;
}
