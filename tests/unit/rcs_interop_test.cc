// Interoperability with the standard RCS tools: files written by ci and rcs
// are read back; every revision must check out byte for byte as `co -p -ko`
// gives it, and the parsed tree must print as rlog prints it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rcs.h"
#include "trk.h"

namespace {

// Returns what the command writes to standard output, or an empty string if it can't be started.
// The exit status is dropped, so a failing command shows up through its missing output.
std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[8192];
    size_t n;
    // Appending by count keeps NUL bytes, which the binary fixture has in its revisions.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

bool have_rcs_tools()
{
    return system("ci -V >/dev/null 2>&1 && co -V >/dev/null 2>&1 && rlog -V >/dev/null 2>&1") == 0;
}

// Shell functions shared by the fixtures. `put FILE` writes standard input
// as the working file; `next FILE CO-ARGS -- CI-ARGS` checks out with a lock
// and checks the new content in.
const char *const helpers = R"SH(
set -e
export TZ=UTC
put() { cat > "$1"; }
first() { f=$1; shift; ci -q -i -t-"$DESC" "$@" "$f" </dev/null || exit 1; }
next() { f=$1; shift; co -q -l "$1" "$f" || exit 1; shift; shift; cat > "$f"; ci -q -f "$@" "$f" </dev/null || exit 1; }
)SH";

// A script runs after the shell helpers in the same shell. It must set DESC before calling first,
// which passes it to ci as the description.
struct Fixture {
    const char *name;           // the working file's name
    const char *script;         // builds name,v in the current directory
};

// Revision files covering the shapes the format allows.
const Fixture fixtures[] = {
    {"trunk.c", R"SH(
DESC='A long trunk: @ signs, keywords, dates around 2000'
printf 'one\n$Id$\nmail me@example.org\n' | put trunk.c
first trunk.c -d"1989-03-01 12:00:00" -wjoe -m"first @ log"
i=2
while [ $i -le 30 ]; do
  { printf 'one %d\n$Id$\n' $i; seq 1 $((i * 7)) | sed "s/^/line @@ $i /"; printf 'mail me@example.org\n'; } |
    next trunk.c -r -- -d"$((1989 + i))-0$((i % 9 + 1))-15 0$((i % 10)):30:00" -w"u$((i % 3))" -m"change $i
second line of log @ $i"
  i=$((i + 1))
done
)SH"},
    {"tree.txt", R"SH(
DESC='branches off branches, tags, locks, states, access'
printf 'a\nb\nc\nd\ne\n' | put tree.txt
first tree.txt -d"1990-05-01 10:00:00" -wjoe -m"m1"
printf 'a\nb\nC\nd\ne\nf\n' | next tree.txt -r -- -d"1992-05-01 10:00:00" -wjoe -m"m2"
printf 'a\nb\nC\nd\ne\nf\ng\n' | next tree.txt -r -- -d"1993-05-01 10:00:00" -wjoe -m"m3"
printf 'A\nb\nC\nd\nf\ng\n' | next tree.txt -r -- -d"2003-05-01 10:00:00" -wbob -m"m4"
printf 'a\nb\nC\nd\nbranch\ne\nf\n' | next tree.txt -r1.2 -- -r1.2.1 -d"1995-01-01 00:00:00" -wann -m"br1"
printf 'a\nb\nC\nd\nbranch\ne\nf\nmore\n' | next tree.txt -r1.2.1.1 -- -d"1995-02-01 00:00:00" -wann -m"br1 second"
printf 'x\nb\nC\nd\nbranch\ne\nf\nmore\n' | next tree.txt -r1.2.1.1 -- -r1.2.1.1.1 -d"1996-01-01 00:00:00" -wann -m"branch of a branch"
printf 'a\nb\nC\n' | next tree.txt -r1.2 -- -r1.2.2 -d"2001-01-01 00:00:00" -wzed -m"br2"
printf 'a\nb\nC\nzed\n' | next tree.txt -r1.2.2.1 -- -d"2001-02-01 00:00:00" -wzed -m"br2 again"
rcs -q -nREL1:1.2 -nBR1:1.2.0.2 -nBR2:1.2.2 -nNEST:1.2.1.1.0.2 -nEMPTYBR:1.3.0.2 tree.txt,v
rcs -q -l1.3 -ajoe,ann,zed -sRel:1.2.1.1 tree.txt,v
rcs -q -o1.2.2.2 tree.txt,v 2>/dev/null || true
)SH"},
    {"vendor.h", R"SH(
DESC=''
printf 'vendor 1\n' | put vendor.h
first vendor.h -d"2002-01-01 00:00:00" -wjoe -m"import"
printf 'vendor 2\n' | next vendor.h -r1.1 -- -r1.1.1 -d"2002-02-01 00:00:00" -wjoe -m"vendor one"
printf 'vendor 3\n' | next vendor.h -r1.1.1.1 -- -d"2002-03-01 00:00:00" -wjoe -m"vendor two"
rcs -q -b1.1.1 -nVENDOR:1.1.1 vendor.h,v
)SH"},
    {"odd.bin", R"SH(
DESC='binary, empty, no final newline, very long lines'
: | put odd.bin
first odd.bin -d"1999-12-31 23:59:59" -wjoe -m"empty"
rcs -q -kb odd.bin,v
printf 'no newline' | next odd.bin -r -- -d"2000-01-01 00:00:00" -wjoe -m"no final newline"
printf 'a\000b\000\n\000\000@@\n\377\376' | next odd.bin -r -- -d"2000-06-01 00:00:00" -wjoe -m"nul bytes"
{ head -c 200000 /dev/zero | tr '\0' 'x'; printf '\n@\n'; } | next odd.bin -r -- -d"2010-06-01 00:00:00" -wjoe -m"a very long line"
printf 'short\n' | next odd.bin -r -- -d"2011-06-01 00:00:00" -wjoe -m""
)SH"},
    {"gone.c", R"SH(
DESC='revision removed with rcs -o, dead state'
for i in 1 2 3 4 5; do
  if [ $i = 1 ]; then printf 'v1\n' | put gone.c; first gone.c -d"2004-01-0$i" -wjoe -m"r$i";
  else printf 'v%d\n' $i | next gone.c -r -- -d"2004-01-0$i" -wjoe -m"r$i"; fi
done
rcs -q -o1.3 gone.c,v
rcs -q -sdead:1.5 gone.c,v
)SH"},
};

// rlog's order after the trunk: the branches of the oldest revisions
// first, the last branch of a revision first, each branch newest first.
void rlog_branch(RCSNode *rcs, const char *first, std::vector<RCSVers *> *out);
// Recursing into next before looking at this revision's own branches puts the branches of the far
// end of the chain first; on the trunk that end is the oldest revision. The revisions of the chain
// itself are not added here: as_rlog and rlog_branch do that beforehand.
void rlog_tree(RCSNode *rcs, const char *rev, std::vector<RCSVers *> *out)
{
    if (rev == nullptr)
        return;
    Node *p = findnode(rcs->versions, rev);
    // A failed assertion returns from this call alone, and needs a function returning void, so the
    // result goes out through a pointer.
    ASSERT_NE(p, nullptr) << rev;
    RCSVers *v = static_cast<RCSVers *>(p->data);
    rlog_tree(rcs, v->next, out);
    if (v->branches) {
        std::vector<const char *> firsts;
        // The list is circular and its head is not an entry, so the walk starts at the node after
        // the head and ends on coming back to it.
        for (Node *b = v->branches->list->next; b != v->branches->list; b = b->next)
            firsts.push_back(b->key);
        // The index is tested before it is lowered, so the loop ends correctly at 0 although
        // size_t can't go negative. With branches 1.2.1 and 1.2.2, the second is handled first.
        for (size_t i = firsts.size(); i-- > 0;)
            rlog_branch(rcs, firsts[i], out);
    }
}

// On a branch next leads from older to newer, the opposite of the trunk, so the chain is collected
// first and then added backwards. Branches that start from this one follow after it.
void rlog_branch(RCSNode *rcs, const char *first, std::vector<RCSVers *> *out)
{
    std::vector<RCSVers *> line;
    for (const char *r = first; r;) {
        RCSVers *v = static_cast<RCSVers *>(findnode(rcs->versions, r)->data);
        line.push_back(v);
        r = v->next;
    }
    out->insert(out->end(), line.rbegin(), line.rend());
    rlog_tree(rcs, first, out);
}

// A missing list, key or value all give an empty string, so callers need no checks of their own.
std::string field(RCSVers *v, const char *key)
{
    Node *n = v->other ? findnode(v->other, key) : nullptr;
    return n && n->data ? static_cast<char *>(n->data) : "";
}

// The parsed node printed in rlog's layout.
std::string as_rlog(RCSNode *rcs, const std::string &path, const std::string &work)
{
    std::string s = "\nRCS file: " + path + "\nWorking file: " + work + "\n";
    s += std::string("head: ") + (rcs->head ? rcs->head : "") + "\n";
    s += std::string("branch:") + (rcs->branch ? std::string(" ") + rcs->branch : "") + "\n";
    s += std::string("locks:") + (rcs->strict_locks ? " strict" : "") + "\n";
    // Each entry has the revision as its key and the user as its data. The same list is searched
    // again below for the "locked by" note of a revision.
    List *locks = RCS_getlocks(rcs);
    for (Node *n = locks->list->next; n != locks->list; n = n->next)
        s += std::string("\t") + static_cast<char *>(n->data) + ": " + n->key + "\n";
    s += "access list:\n";
    if (rcs->access) {
        std::string a = rcs->access;
        // Splits the names at blanks. For "joe ann" the first pass takes bytes 0 to 2 and moves on
        // to 4; in the second no blank is found, so the end of the string closes the name and the
        // loop.
        for (size_t b = 0, e; b < a.size(); b = e + 1) {
            e = a.find(' ', b);
            if (e == std::string::npos)
                e = a.size();
            s += "\t" + a.substr(b, e - b) + "\n";
        }
    }
    s += "symbolic names:\n";
    List *syms = RCS_symbols(rcs);
    for (Node *n = syms->list->next; n != syms->list; n = n->next)
        s += std::string("\t") + n->key + ": " + static_cast<char *>(n->data) + "\n";
    s += std::string("keyword substitution: ") + (rcs->expand ? rcs->expand : "kv") + "\n";
    std::vector<RCSVers *> order;
    // The trunk comes first, newest to oldest, simply by following next from the head. The
    // branches are added after it by rlog_tree.
    for (const char *r = rcs->head; r;) {
        RCSVers *v = static_cast<RCSVers *>(findnode(rcs->versions, r)->data);
        order.push_back(v);
        r = v->next;
    }
    rlog_tree(rcs, rcs->head, &order);
    s += "total revisions: " + std::to_string(order.size()) + ";\tselected revisions: "
         + std::to_string(order.size()) + "\n";
    s += "description:\n" + std::string(rcs->desc ? rcs->desc : "");
    for (RCSVers *v : order) {
        s += "----------------------------\nrevision " + std::string(v->version);
        Node *lk = findnode(locks, v->version);
        if (lk)
            s += std::string("\tlocked by: ") + static_cast<char *>(lk->data) + ";";
        // The returned string is allocated, so it is freed once it has been copied into the
        // output.
        char *date = printable_date(v->date);
        s += std::string("\ndate: ") + date + ";  author: " + v->author + ";  state: " + v->state
             + ";";
        free(date);
        bool trunk = numdots(v->version) == 1;
        // Trunk deltas run backwards: the script stored with the older revision turns the newer
        // one into it. The lines that script deletes are therefore the ones the newer revision
        // added, and the counts are swapped. If 1.1 has "d3 2" and "a4 1", rlog shows +2 -1 for
        // 1.2. Branch deltas run forwards and need no swap, and the first trunk revision has no
        // older one, so it gets no counts.
        RCSVers *older = trunk && v->next
                             ? static_cast<RCSVers *>(findnode(rcs->versions, v->next)->data)
                             : nullptr;
        if (older)
            s += "  lines: +" + field(older, ";delete") + " -" + field(older, ";add");
        else if (!trunk)
            s += "  lines: +" + field(v, ";add") + " -" + field(v, ";delete");
        s += "\n";
        if (v->branches) {
            s += "branches:";
            for (Node *b = v->branches->list->next; b != v->branches->list; b = b->next)
                s += "  " + std::string(b->key).substr(0, strrchr(b->key, '.') - b->key) + ";";
            s += "\n";
        }
        std::string log = field(v, "log");
        if (log.empty())
            log = "*** empty log message ***\n";
        // The separator must start on a line of its own, so a message without a final newline is
        // given one.
        if (log.back() != '\n')
            log += '\n';
        s += log;
    }
    s += "=============================================================================\n";
    return s;
}

// Receives checkout output; the closure must point to a std::string. Pieces are appended by
// length, so the text may arrive in several calls and may contain NUL bytes.
void capture(void *closure, const char *text, size_t len)
{
    static_cast<std::string *>(closure)->append(text, len);
}

class RcsInterop : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        // Skipping returns before dir is set. TearDown still runs, which is why it checks for an
        // empty dir before removing anything.
        if (!have_rcs_tools())
            GTEST_SKIP() << "the RCS tools (ci, co, rlog, rcs) are not installed";
        // mkdtemp writes the final name into its argument, so this has to be a writable array.
        char tmpl[] = "/tmp/trk-rcs-interop-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // Both settings are inherited by the tools started later. UTC keeps the dates the same on
        // any machine, and RCSINIT could otherwise add default options to the RCS commands.
        setenv("TZ", "UTC", 1);
        unsetenv("RCSINIT");
    }
    void TearDown() override
    {
        rcs_reader_reset();
        if (!dir.empty() && getenv("TRK_TEST_KEEP") == nullptr)
            run("rm -rf '" + dir + "'");
    }
    // Runs the fixture's script in the test directory and returns the full path of the revision
    // file it made. The output goes to a log that is printed if the script fails; "set -e" in the
    // helpers makes it stop at a failing command.
    std::string build(const Fixture &fx)
    {
        std::string script = std::string(helpers) + fx.script;
        std::string path = dir + "/script.sh";
        FILE *f = fopen(path.c_str(), "w");
        fputs(script.c_str(), f);
        fclose(f);
        int rc = system(("cd '" + dir + "' && sh script.sh >build.log 2>&1").c_str());
        EXPECT_EQ(rc, 0) << fx.name << ":\n" << run("cat '" + dir + "/build.log'");
        return dir + "/" + fx.name + ",v";
    }
};

TEST_F(RcsInterop, EveryRevisionChecksOutAsCoDoes)
{
    for (const Fixture &fx : fixtures) {
        std::string rcsfile = build(fx);
        RCSNode *rcs = RCS_parsercsfile(rcsfile.c_str());
        ASSERT_NE(rcs, nullptr) << fx.name;
        // The loop below walks the version list, so the node is fully loaded first.
        RCS_reparsercsfile(rcs, nullptr, nullptr);
        int checked = 0;
        for (Node *n = rcs->versions->list->next; n != rcs->versions->list; n = n->next) {
            // A new string is needed for each revision, because capture appends to what is already
            // there.
            std::string mine;
            ASSERT_EQ(RCS_checkout(rcs, nullptr, n->key, nullptr, "-ko", RUN_TTY, capture, &mine), 0);
            std::string theirs = run("co -q -p -ko -r" + std::string(n->key) + " '" + rcsfile + "'");
            // Comparing inside EXPECT_TRUE keeps the contents out of a failure message, which
            // gives the sizes instead; one fixture has a line of 200000 bytes and another revision
            // holds NUL bytes.
            EXPECT_TRUE(mine == theirs) << fx.name << " revision " << n->key << ": " << mine.size()
                                        << " bytes, co gives " << theirs.size();
            ++checked;
        }
        // Without this a parse that found no revisions would pass, since the loop would have
        // nothing to compare.
        EXPECT_GT(checked, 0) << fx.name;
        freercsnode(&rcs);
    }
}

TEST_F(RcsInterop, ParsedTreeMatchesRlog)
{
    for (const Fixture &fx : fixtures) {
        std::string rcsfile = build(fx);
        RCSNode *rcs = RCS_parsercsfile(rcsfile.c_str());
        ASSERT_NE(rcs, nullptr) << fx.name;
        // The log messages and line counts that as_rlog prints are stored with the deltas, so a
        // parse of the tree alone is not enough.
        RCS_fully_parse(rcs);
        // rlog runs inside the directory with a bare file name, so its "RCS file:" line matches
        // the relative name given to as_rlog.
        std::string theirs = run("cd '" + dir + "' && rlog " + fx.name + ",v");
        EXPECT_EQ(as_rlog(rcs, std::string(fx.name) + ",v", fx.name), theirs) << fx.name;
        freercsnode(&rcs);
    }
}

// Where both agree on the expanded form (no Log, Name or locks involved),
// the default mode must match co as well; that includes keywords that
// follow another one's closing "$" directly.
TEST_F(RcsInterop, DefaultExpansionMatchesCoForPlainKeywords)
{
    const Fixture kw = {"kw.c", R"SH(
DESC='keywords'
printf '$Id$ $Revision$\n$Author$ $Date$ $State$\n$RCSfile$ $Source$\n$Header$\n$Id: old value $\n' | put kw.c
printf '$Id$Revision$ $Id: x $Revision$\n$Revision: 1.1 $Id$ $Id$$State$\n' >>kw.c
first kw.c -d"1999-01-02 03:04:05" -wjoe -m"one"
printf '$Id$ $Revision$\n$Author$ $Date$ $State$\n$RCSfile$ $Source$\n$Header$ two\n' | next kw.c -r -- -d"2001-01-02 03:04:05" -wbob -m"two"
)SH"};
    std::string rcsfile = build(kw);
    RCSNode *rcs = RCS_parsercsfile(rcsfile.c_str());
    ASSERT_NE(rcs, nullptr);
    // Revision 1.1 is rebuilt from the head through a delta and holds the keywords that touch each
    // other; 1.2 is the head and is read directly.
    for (const char *rev : {"1.1", "1.2"}) {
        for (const char *mode : {"-kkv", "-kk", "-kv"}) {
            std::string mine;
            ASSERT_EQ(RCS_checkout(rcs, nullptr, rev, nullptr, mode, RUN_TTY, capture, &mine), 0);
            // co is given the same absolute path as the parser, because $Source$ and $Header$ put
            // that path into the text being compared.
            std::string theirs =
                run("co -q -p " + std::string(mode) + " -r" + rev + " '" + rcsfile + "'");
            EXPECT_EQ(mine, theirs) << rev << " " << mode;
        }
    }
    freercsnode(&rcs);
}

} // namespace
