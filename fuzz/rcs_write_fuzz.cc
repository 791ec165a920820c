// Fuzz target for the revision-file writer: the input is a small program of
// check-ins, tags, deletions, default-branch changes and locks, applied
// through the real entries to one revision file. A model keeps the text of
// every live revision; after each step the file is read again from disk and
// every revision must check out exactly as it was checked in. abort() marks
// a finding.
//
// Invariants checked after each step:
//  1. The set of revisions on disk is the model's set; every one is
//     reachable from the head and checks out (-ko) to its model text.
//  2. A successful check-in adds exactly one revision (the number asked
//     for, when a revision number was given; the new head, on the trunk).
//  3. A successful deletion removes exactly the revisions it announced.
//  4. A step that fails, quietly or fatally, leaves the file's bytes as
//     they were, and no lock file or temporary file stays behind.
//  5. Tags and the default branch are what the edits set; every lock names
//     a live revision. A rewrite of an unchanged node keeps the bytes.
//
// Fatal errors arrive as an exception thrown from error_exit_hook. Only
// the ones the model expects (deleting every revision, another user's
// lock) are accepted; the node they interrupted is freed, where the program
// would simply exit, so that the default leak check stays meaningful.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "error.h"
#include "rcs.h"
#include "subr.h"
#include "trk.h"

namespace {

struct fatal {};

std::string out_text, err_text;

void throw_fatal(void)
{
    throw fatal();
}
void cap_out(const char *s, size_t n)
{
    out_text.append(s, n ? n : strlen(s));
}
void cap_err(const char *s, size_t n)
{
    err_text.append(s, n ? n : strlen(s));
}
void cap_tagged(const char *, const char *) {}
void cap_flush(void) {}
const struct output_hooks capture_hooks = {cap_out, cap_err, cap_out, cap_tagged, cap_flush,
                                           cap_flush};

struct Paths {
    std::string dir, rcsfile, lockfile, work, tmp;
};

void remove_dir(void);

const Paths &paths()
{
    static Paths p;
    if (p.dir.empty()) {
        const char *t = getenv("TMPDIR");
        p.dir = std::string(t ? t : "/tmp") + "/trk-rcsw-fuzz-" + std::to_string(getpid());
        p.rcsfile = p.dir + "/f,v";
        p.lockfile = p.dir + "/,f,";
        p.work = p.dir + "/f";
        p.tmp = p.dir + "/tmp";
        mkdir(p.dir.c_str(), 0700);
        mkdir(p.tmp.c_str(), 0700);
        atexit(remove_dir);
    }
    return p;
}

[[noreturn]] void finding(const std::string &what)
{
    fprintf(stderr, "rcs_write_fuzz: %s\n", what.c_str());
    if (!err_text.empty())
        fprintf(stderr, "diagnostics:\n%s", err_text.c_str());
    abort();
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
    FILE *fp = fopen(path.c_str(), "wb");
    if (fp == nullptr)
        finding("cannot write " + path);
    fwrite(text.data(), 1, text.size(), fp);
    fclose(fp);
}

bool exists(const std::string &path)
{
    struct stat sb;
    return lstat(path.c_str(), &sb) == 0;
}

// Names left in the temporary directory (removed).
int sweep_tmp(void)
{
    int n = 0;
    DIR *d = opendir(paths().tmp.c_str());
    if (d == nullptr)
        return 0;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        unlink((paths().tmp + "/" + e->d_name).c_str());
        ++n;
    }
    closedir(d);
    return n;
}

void remove_dir(void)
{
    const Paths &p = paths();
    sweep_tmp();
    rmdir(p.tmp.c_str());
    for (const std::string *f : {&p.rcsfile, &p.lockfile, &p.work})
        unlink(f->c_str());
    rmdir(p.dir.c_str());
}

struct Model {
    std::map<std::string, std::string> texts;   // live revision -> checked-in text
    std::map<std::string, std::string> tags;    // tag -> value
    std::string branch;                         // default branch, or ""
    std::string head;                           // as last read from disk
};

struct Input {
    const uint8_t *p;
    size_t n;
    bool empty() const { return n == 0; }
    unsigned byte()
    {
        if (n == 0)
            return 0;
        --n;
        return *p++;
    }
};

// ---- choosing arguments ----

std::vector<std::string> live(const Model &m)
{
    std::vector<std::string> v;
    for (auto &kv : m.texts)
        v.push_back(kv.first);
    return v;
}

std::string pick_rev(const Model &m, Input &in)
{
    std::vector<std::string> v = live(m);
    unsigned b = in.byte();
    return v.empty() ? std::string("1.1") : v[b % v.size()];
}

std::string cut_last(const std::string &rev)
{
    size_t dot = rev.rfind('.');
    return dot == std::string::npos ? rev : rev.substr(0, dot);
}

// A branch number that exists (the line of a branch revision) or a new one
// off a live revision.
std::string pick_branch(const Model &m, Input &in)
{
    std::string rev = pick_rev(m, in);
    unsigned b = in.byte();
    if ((b & 1) && numdots(rev.c_str()) >= 3)
        return cut_last(rev);
    return rev + "." + std::to_string(2 + 2 * ((b >> 1) % 3));
}

const char *const tag_names[] = {"t0", "t1", "t2", "HEAD"};

// A revision argument of any form: a number, a tag, a branch, or nothing.
std::string pick_spec(const Model &m, Input &in, bool *null)
{
    *null = false;
    switch (in.byte() % 6) {
    case 0: *null = true; return "";
    case 1: return tag_names[in.byte() % 3];
    case 2: return pick_branch(m, in);
    case 3: return "9.9";
    default: return pick_rev(m, in);
    }
}

std::string make_text(const Model &m, Input &in)
{
    static const std::string pool[] = {
        "a\n", "b\n", "c\n", "@\n", "@@ at @\n", "$Id$\n", "\n", "line with \r\n",
        std::string("nul\0byte\n", 9), "d\n", "\t tab\n", "e\n",
    };
    const size_t npool = sizeof pool / sizeof pool[0];
    std::vector<std::string> lines;
    unsigned mode = in.byte();
    if ((mode & 3) != 0 && !m.texts.empty()) {
        // An edit of an existing text, as real check-ins are.
        std::string base = m.texts.at(pick_rev(m, in));
        for (size_t s = 0, e; s < base.size(); s = e) {
            e = base.find('\n', s);
            e = e == std::string::npos ? base.size() : e + 1;
            lines.push_back(base.substr(s, e - s));
        }
        for (unsigned k = (mode >> 2) % 4 + 1; k > 0; --k) {
            unsigned b = in.byte();
            size_t at = lines.empty() ? 0 : in.byte() % (lines.size() + 1);
            if ((b & 1) && at < lines.size())
                lines.erase(lines.begin() + at);
            else
                lines.insert(lines.begin() + at, pool[(b >> 1) % npool]);
        }
    } else {
        for (unsigned k = (mode >> 2) % 8; k > 0; --k)
            lines.push_back(pool[in.byte() % npool]);
    }
    std::string text;
    for (auto &l : lines)
        text += l;
    if ((mode & 0x80) && !text.empty() && text.back() == '\n')
        text.pop_back();                // a last line without a newline
    return text;
}

// ---- reading back ----

void collect(void *closure, const char *text, size_t len)
{
    static_cast<std::string *>(closure)->append(text, len);
}

struct Seen {
    std::set<std::string> revs;
    std::map<std::string, std::string> tags;
    std::set<std::string> locks;
    std::string head, branch;
};

void reach(RCSNode *rcs, const char *rev, std::set<std::string> &seen)
{
    for (int guard = 0; rev != nullptr && guard < 100000; ++guard) {
        if (!seen.insert(rev).second)
            finding(std::string("revision tree has a cycle at ") + rev);
        Node *p = findnode(rcs->versions, rev);
        if (p == nullptr)
            finding(std::string("link to missing revision ") + rev);
        RCSVers *v = static_cast<RCSVers *>(p->data);
        if (v->branches != nullptr)
            for (Node *b = v->branches->list->next; b != v->branches->list; b = b->next)
                reach(rcs, b->key, seen);
        rev = v->next;
    }
}

// Reads the file from disk and checks it against the model. `why` names
// the step for the report.
Seen read_back(const Model &m, const std::string &why)
{
    Seen s;
    RCSNode *rcs = nullptr;
    try {
        rcs = RCS_parsercsfile(paths().rcsfile.c_str());
        if (rcs == nullptr)
            finding(why + ": file cannot be parsed");
        RCS_reparsercsfile(rcs, nullptr, nullptr);
        for (Node *p = rcs->versions->list->next; p != rcs->versions->list; p = p->next)
            s.revs.insert(p->key);
        List *sym = RCS_symbols(rcs);
        for (Node *p = sym->list->next; p != sym->list; p = p->next)
            s.tags[p->key] = static_cast<char *>(p->data);
        List *locks = RCS_getlocks(rcs);
        for (Node *p = locks->list->next; p != locks->list; p = p->next)
            s.locks.insert(p->key);
        s.head = rcs->head ? rcs->head : "";
        s.branch = rcs->branch ? rcs->branch : "";
        std::set<std::string> reached;
        reach(rcs, rcs->head, reached);
        if (reached != s.revs)
            finding(why + ": revisions unreachable from the head");
        for (auto &[rev, text] : m.texts) {
            if (!s.revs.count(rev))
                finding(why + ": revision " + rev + " is gone");
            std::string got;
            if (RCS_checkout(rcs, nullptr, rev.c_str(), nullptr, "-ko", nullptr, collect, &got)
                != 0)
                finding(why + ": revision " + rev + " does not check out");
            if (got != text)
                finding(why + ": revision " + rev + " reads back wrong");
        }
        freercsnode(&rcs);
        rcsbuf_cache_close();
        rcs = RCS_parsercsfile(paths().rcsfile.c_str());
        if (rcs == nullptr)
            finding(why + ": file cannot be parsed a second time");
        RCS_fully_parse(rcs);
        freercsnode(&rcs);
        rcsbuf_cache_close();
    } catch (fatal &) {
        finding(why + ": reading the file back is fatal");
    }
    for (auto &l : s.locks)
        if (!s.revs.count(l))
            finding(why + ": lock on missing revision " + l);
    return s;
}

// Optional, for replays (a process per revision is too slow for fuzzing):
// the standard RCS tools must read the final file the same way.
std::string command_output(const std::string &cmd, int *status)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        finding("cannot run " + cmd);
    char buf[8192];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    *status = pclose(p);
    return out;
}

void judge_with_rcs_tools(const Model &m)
{
    if (m.texts.empty())
        return;
    int status;
    const std::string file = "'" + paths().rcsfile + "'";
    command_output("rlog " + file + " >/dev/null 2>&1", &status);
    if (status != 0)
        finding("rlog refuses the file");
    for (auto &[rev, text] : m.texts) {
        std::string got = command_output("co -q -p -ko -r" + rev + " " + file + " 2>/dev/null",
                                         &status);
        if (status != 0 || got != text)
            finding("co reads revision " + rev + " differently");
    }
}

// ---- the steps ----

time_t stamp = 1704164645;

struct Step {
    Model &m;
    Input &in;
    RCSNode *node = nullptr;            // kept between steps when the input says so
    std::string name;                   // for the report

    RCSNode *get_node()
    {
        if (node != nullptr && (in.byte() & 1))
            return node;
        freercsnode(&node);
        rcsbuf_cache_close();
        node = RCS_parsercsfile(paths().rcsfile.c_str());
        if (node == nullptr)
            finding(name + ": file cannot be parsed");
        return node;
    }
    int checkin(RCSNode *rcs, std::set<std::string> &before, std::string &asked)
    {
        std::string rev;
        unsigned how = in.byte();
        switch (how % 6) {
        case 0: case 1: break;                                  // the lock or the tip
        case 2: rev = pick_branch(m, in); break;
        case 3: rev = cut_last(pick_rev(m, in)) + "." + std::to_string(in.byte() % 12); break;
        case 4: rev = std::to_string(1 + in.byte() % 3); break;  // a trunk level
        default: rev = pick_rev(m, in); break;                  // too low or taken
        }
        std::string text = make_text(m, in);
        int flags = CI_KEEP_WORKFILE | CI_QUIET | CI_USE_MTIME | ((how & 0x40) ? CI_DEAD : 0);
        spit(paths().work, text);
        stamp += 3600;
        struct utimbuf ut = {stamp, stamp};
        utime(paths().work.c_str(), &ut);
        name = "checkin -r'" + rev + "'" + ((flags & CI_DEAD) ? " dead" : "");
        asked = rev;
        for (Node *p = rcs->versions ? rcs->versions->list->next : nullptr;
             p != nullptr && p != rcs->versions->list; p = p->next)
            before.insert(p->key);
        int r = RCS_checkin(rcs, paths().work.c_str(), "log", rev.empty() ? nullptr : rev.c_str(),
                            flags);
        if (r == 0)
            m.texts["?new"] = text;     // numbered once the file is read back
        return r;
    }
    int settag(RCSNode *rcs)
    {
        const char *tag = tag_names[in.byte() % 4];
        // Callers resolve tags first: the value is always a number.
        bool null = false;
        std::string rev;
        switch (in.byte() % 4) {
        case 0: null = true; break;
        case 1: rev = pick_branch(m, in); break;
        case 2: rev = pick_rev(m, in) + ".0." + std::to_string(2 + 2 * (in.byte() % 3)); break;
        default: rev = pick_rev(m, in); break;
        }
        // Without a head or a default branch there is nothing to tag.
        bool refused = strcmp(tag, "HEAD") == 0 || (null && m.head.empty() && m.branch.empty());
        name = std::string("settag ") + tag + " " + (null ? "(none)" : rev);
        int r = RCS_settag(rcs, tag, null ? nullptr : rev.c_str());
        if ((r != 0) != refused)
            finding(name + ": unexpected result");
        if (r == 0)
            m.tags[tag] = null ? (m.branch.empty() ? m.head : m.branch) : rev;
        return r;
    }
    int deltag(RCSNode *rcs)
    {
        const char *tag = tag_names[in.byte() % 3];
        name = std::string("deltag ") + tag;
        int r = RCS_deltag(rcs, tag);
        if ((r == 0) != (m.tags.count(tag) == 1))
            finding(name + ": unexpected result");
        m.tags.erase(tag);
        return r;
    }
    int setbranch(RCSNode *rcs)
    {
        std::string b = (in.byte() & 1) ? pick_branch(m, in) : std::string();
        name = "setbranch " + b;
        int r = RCS_setbranch(rcs, b.c_str());
        if (r != 0)
            finding(name + ": unexpected result");
        m.branch = b;
        return r;
    }
    int lock(RCSNode *rcs, bool unlock)
    {
        bool null;
        std::string rev = pick_spec(m, in, &null);
        TRK_Username = const_cast<char *>((in.byte() & 3) == 0 ? "ann" : "joe");
        name = std::string(unlock ? "unlock " : "lock ") + (null ? "(none)" : rev) + " as "
               + TRK_Username;
        std::vector<char> arg(rev.begin(), rev.end());
        arg.push_back('\0');
        return unlock ? RCS_unlock(rcs, null ? nullptr : arg.data(), 1)
                      : RCS_lock(rcs, null ? nullptr : rev.c_str(), 1);
    }
    int delete_revs(RCSNode *rcs)
    {
        bool null1, null2;
        std::string a = pick_spec(m, in, &null1), b = pick_spec(m, in, &null2);
        int inclusive = in.byte() & 1;
        name = "delete_revs " + a + (inclusive ? ":" : "::") + b;
        std::vector<char> a1(a.begin(), a.end()), b1(b.begin(), b.end());
        a1.push_back('\0');
        b1.push_back('\0');
        return RCS_delete_revs(rcs, null1 ? nullptr : a1.data(), null2 ? nullptr : b1.data(),
                               inclusive);
    }
};

// Equal bytes, except for the white space of the administrative section:
// a lock list that was never built is written back as read, on one line.
bool same_layout(const std::string &a, const std::string &b)
{
    auto norm = [](const std::string &s) {
        size_t end = s.find("\n\n");
        end = end == std::string::npos ? s.size() : end;
        std::string out;
        for (size_t i = 0; i < end; ++i) {
            bool ws = s[i] == ' ' || s[i] == '\t' || s[i] == '\n';
            if (!ws)
                out += s[i];
            else if (out.empty() || out.back() != ' ')
                out += ' ';
        }
        return out + s.substr(end);
    };
    return a == b || norm(a) == norm(b);
}

bool expected_fatal(const std::string &err)
{
    return err.find("attempt to delete all revisions") != std::string::npos
           || err.find("is already locked by") != std::string::npos;
}

// Revisions announced by "deleting revision X" lines.
std::set<std::string> announced(const std::string &out)
{
    std::set<std::string> s;
    static const std::string key = "deleting revision ";
    for (size_t at = 0; (at = out.find(key, at)) != std::string::npos;) {
        at += key.size();
        size_t e = out.find('\n', at);
        s.insert(out.substr(at, e - at));
    }
    return s;
}

void run(Input &in)
{
    Model m;
    Step st{m, in, nullptr, ""};
    int steps = 0;
    bool trk_wrote = false;             // the seed file is not in the written layout
    static const bool trace = getenv("RCS_WRITE_FUZZ_TRACE") != nullptr;   // steps on stderr
    while (!in.empty() && steps++ < 32) {
        std::string bytes_before = slurp(paths().rcsfile);
        std::set<std::string> before;
        std::string asked;
        unsigned op = in.byte() % 9;
        out_text.clear();
        err_text.clear();
        TRK_Username = const_cast<char *>("joe");
        int r = 1;
        bool rewrite = false;
        try {
            RCSNode *rcs = st.get_node();
            switch (op) {
            case 0: case 1: case 2: r = st.checkin(rcs, before, asked); break;
            case 3: r = st.settag(rcs); rewrite = true; break;
            case 4: r = st.deltag(rcs); rewrite = true; break;
            case 5: r = st.setbranch(rcs); rewrite = true; break;
            case 6: r = st.lock(rcs, (in.byte() & 1) != 0); rewrite = true; break;
            case 7: r = st.delete_revs(rcs); rewrite = true; break;
            default:
                st.name = "rewrite unchanged";
                RCS_rewrite(rcs, nullptr, nullptr);
                if (trk_wrote && !same_layout(slurp(paths().rcsfile), bytes_before)) {
                    if (trace)
                        spit(paths().dir + ".before", bytes_before);
                    finding("a rewrite of an unchanged node changed the file");
                }
                r = 0;
                break;
            }
            if (rewrite && r == 0)
                RCS_rewrite(rcs, nullptr, nullptr);
        } catch (fatal &) {
            if (!expected_fatal(err_text))
                finding(st.name + ": unexpected fatal error");
            rcs_reader_reset();
            rcs_cleanup();              // what the exit path does
            sweep_tmp();
            freercsnode(&st.node);
            m.texts.erase("?new");
            if (slurp(paths().rcsfile) != bytes_before)
                finding(st.name + ": a fatal error changed the file");
            r = -1;
        }
        if (trace)
            fprintf(stderr, "step %d: %s -> %d\n%s", steps, st.name.c_str(), r, err_text.c_str());
        if (exists(paths().lockfile))
            finding(st.name + ": lock file left behind");
        if (r >= 0 && sweep_tmp() != 0)
            finding(st.name + ": temporary files left behind");
        if (r != 0) {
            if (r > 0 && slurp(paths().rcsfile) != bytes_before)
                finding(st.name + ": a failed step changed the file");
            if (r > 0)
                freercsnode(&st.node);
            read_back(m, st.name);
            continue;
        }

        if (op == 7) {
            std::set<std::string> gone = announced(out_text);
            for (auto &g : gone)
                if (!m.texts.erase(g))
                    finding(st.name + ": announced deletion of unknown revision " + g);
        }
        std::string fresh;
        if (m.texts.count("?new")) {
            fresh = m.texts["?new"];
            m.texts.erase("?new");
        }
        // The new revision is the one on disk that the model lacks.
        Model probe = m;
        probe.texts.clear();
        Seen s = read_back(probe, st.name);
        std::vector<std::string> extra;
        for (auto &rev : s.revs)
            if (!m.texts.count(rev))
                extra.push_back(rev);
        if (op <= 2) {
            if (extra.size() != 1)
                finding(st.name + ": check-in added " + std::to_string(extra.size())
                        + " revisions");
            const std::string &nr = extra[0];
            if (before.count(nr))
                finding(st.name + ": check-in reused " + nr);
            if (!asked.empty() && (numdots(asked.c_str()) & 1) && asked != nr)
                finding(st.name + ": asked for " + asked + ", got " + nr);
            int adots = asked.empty() ? 0 : numdots(asked.c_str());
            if (adots >= 2 && !(adots & 1)
                && (nr.compare(0, asked.size() + 1, asked + ".") != 0
                    || numdots(nr.c_str()) != adots + 1))
                finding(st.name + ": asked for branch " + asked + ", got " + nr);
            if (numdots(nr.c_str()) == 1 && s.head != nr)
                finding(st.name + ": new trunk revision " + nr + " is not the head");
            m.texts[nr] = fresh;
        } else if (!extra.empty()) {
            finding(st.name + ": revision " + extra[0] + " kept or appeared");
        }
        if (s.revs.size() != m.texts.size())
            finding(st.name + ": revisions lost");
        read_back(m, st.name);
        if (s.tags != m.tags) {
            std::string want, got;
            for (auto &[t, v] : m.tags)
                want += " " + t + ":" + v;
            for (auto &[t, v] : s.tags)
                got += " " + t + ":" + v;
            finding(st.name + ": tags on disk" + got + ", set" + want);
        }
        if (s.branch != m.branch)
            finding(st.name + ": default branch differs");
        m.head = s.head;
        trk_wrote = true;
    }
    freercsnode(&st.node);
    rcsbuf_cache_close();
    if (getenv("RCS_WRITE_FUZZ_CO") != nullptr)
        judge_with_rcs_tools(m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    program_name = const_cast<char *>("trk");
    error_exit_hook = throw_fatal;
    trk_output_hooks = &capture_hooks;
    const Paths &p = paths();
    static std::string tmpdir = p.tmp;
    Tmpdir = tmpdir.data();
    quiet = 1;
    rcsbuf_cache_close();
    unlink(p.lockfile.c_str());
    unlink(p.work.c_str());
    sweep_tmp();
    spit(p.rcsfile, "head\t;\naccess;\nsymbols;\nlocks; strict;\ncomment\t@# @;\n\n\ndesc\n@fuzz\n@\n");
    Input in{data, size};
    run(in);
    return 0;
}
