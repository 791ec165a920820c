// Long histories: every revision rebuilt from a long chain of edit scripts,
// with branches, empty deltas, texts without a final newline and "@" signs,
// must check out as `co -p` gives it; and the log's reading of delta texts
// must agree with the full parse, warnings and failures included.
#include "rcs_testutil.h"

#include <cstring>
#include <string>
#include <vector>

#include "rcslog.h"
#include "rcsseam.h"

using rcstest::RcsTest;

namespace {

// Returns what the command writes to its standard output. The exit status is dropped, and a failed
// popen looks like a command that printed nothing.
std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

bool have_rcs_tools()
{
    return system("ci -V >/dev/null 2>&1 && co -V >/dev/null 2>&1") == 0;
}

// `edit K TAG FILE` changes FILE in a way that depends on K: three lines
// inserted at one place and two deleted at another, some with "@" signs; a
// text of at least 600 lines spans several of the rebuilder's blocks.
// `rev K TAG CO-ARGS` checks out with a lock, edits and checks in; K
// divisible by 11 checks in unchanged (an empty delta), by 13 without the
// final newline, by 29 an empty text.
const char *const helpers = R"SH(
set -e
export TZ=UTC
edit() {
	awk -v k="$1" -v tag="$2" '{ l[NR] = $0 }
	END {
		n = NR; p = (k * 37) % (n + 1); q = (k * 53) % (n + 1)
		if (p == 0) for (j = 0; j < 3; j++) print tag " top " k "." j
		for (i = 1; i <= n; i++) {
			if (i == q || i == q + 1) continue
			print l[i]
			if (i == p)
				for (j = 0; j < 3; j++)
					print tag " line " k "." j ((k + j) % 4 == 0 ? " mail@host @@ end@" : "")
		}
	}' "$3" >"$3.new"
	mv "$3.new" "$3"
}
rev() {
	k=$1 tag=$2; shift 2
	co -q -l "$@" f
	chmod u+w f
	if [ $((k % 29)) -eq 0 ]; then : >f
	elif [ $((k % 11)) -ne 0 ]; then
		if [ ! -s f ]; then seq 1 700 | sed 's/^/again /' >f; fi
		edit "$k" "$tag" f
		if [ $((k % 13)) -eq 0 ]; then printf %s "$(cat f)" >f.new; mv f.new f; fi
	fi
	ci -q -f -m"log $tag $k" f </dev/null
}
seq 1 600 | sed 's/^/base line /' >f
ci -q -i -t-long f </dev/null
)SH";

struct History {
    const char *name;
    const char *script;             // after the helpers, in a directory with f,v
};

// The trunk case makes 130 revisions: 1.1 from the helpers and one for each k from 2 to 130. The
// branch case makes 88: 40 on the trunk, 25 on 1.10.1, 12 on 1.10.1.5.1 and 11 on 1.1.1. The first
// rev of a branch names the branch point, so that ci opens the branch; later ones add .1 to take
// the branch's tip.
const History histories[] = {
    {"a long trunk", R"SH(
for k in $(seq 2 130); do rev $k trunk; done
)SH"},
    {"branches and a branch of a branch", R"SH(
for k in $(seq 2 40); do rev $k trunk; done
for k in $(seq 1 25); do rev $k br -r1.10$([ $k -gt 1 ] && echo .1); done
for k in $(seq 1 12); do rev $k sub -r1.10.1.5$([ $k -gt 1 ] && echo .1); done
for k in $(seq 30 40); do rev $k old -r1.1$([ $k -gt 30 ] && echo .1); done
)SH"},
};

class LongHistory : public RcsTest {
protected:
    void SetUp() override
    {
        RcsTest::SetUp();
        if (!have_rcs_tools())
            GTEST_SKIP() << "the RCS tools (ci, co) are not installed";
    }
    // Writes helpers and script into the test's directory, runs them there and returns the path of
    // f,v. A failing script is reported with its log, but the path is returned all the same, so
    // the caller checks the parse itself.
    std::string build(const History &h)
    {
        std::string script = write("script.sh", std::string(helpers) + h.script);
        // Both histories are built in one directory. The old f,v has to go first, since ci -i
        // refuses a revision file that exists and set -e would then end the script.
        int rc = system(("cd '" + dir + "' && rm -f f f,v && sh script.sh >build.log 2>&1").c_str());
        EXPECT_EQ(rc, 0) << h.name << ":\n" << run("cat '" + dir + "/build.log'");
        return dir + "/f,v";
    }
};

// Gets each revision from co and from checkout in the order of the parsed list and compares the
// two runs as single strings. If they differ, the revisions are compared one by one to name the
// first that is wrong.
TEST_F(LongHistory, EveryRevisionChecksOutAsCoDoes)
{
    for (const History &h : histories) {
        std::string rcsfile = build(h);
        RCSNode *rcs = RCS_parsercsfile(rcsfile.c_str());
        ASSERT_NE(rcs, nullptr) << h.name;
        RCS_reparsercsfile(rcs, nullptr, nullptr);
        std::vector<std::string> revs;
        for (Node *n = rcs->versions->list->next; n != rcs->versions->list; n = n->next)
            revs.push_back(n->key);
        // A build cut short would leave few revisions and an easy comparison; 80 lies below both
        // 130 and 88.
        EXPECT_GT(revs.size(), 80u) << h.name;
        // One shell loop over the revision numbers needs a single pipe for the lot. With -ko co
        // leaves keyword strings as they are stored, so no expansion gets into the comparison.
        std::string all = run("cd '" + dir + "' && for r in " + [&] {
            std::string s;
            for (auto &r : revs)
                s += r + " ";
            return s;
        }() + "; do co -q -p -ko -r$r f,v; echo =====; done");
        std::string mine;
        // The marker must match the loop's echo byte for byte. After a text without a final
        // newline it continues that text's last line, on both sides alike.
        for (auto &r : revs)
            mine += checkout(rcs, r.c_str()) + "=====\n";
        // One comparison for the lot; on a difference, the first revision that differs.
        if (mine != all) {
            // Counts the revisions found equal. The loop breaks at the first difference, so
            // reaching revs.size() means that the single checkouts agree although the joined runs
            // did not, which the last check reports.
            size_t at = 0;
            for (auto &r : revs) {
                std::string theirs = run("co -q -p -ko -r" + r + " '" + rcsfile + "'");
                std::string got = checkout(rcs, r.c_str());
                if (got != theirs) {
                    ADD_FAILURE() << h.name << ": revision " << r << " differs from co: "
                                  << got.size() << " bytes, co gives " << theirs.size();
                    break;
                }
                ++at;
            }
            EXPECT_LT(at, revs.size()) << h.name << ": the whole run differs, no revision does";
        }
        // The next history is written to the same path, so neither the node nor the cached reader
        // may live on into it.
        freercsnode(&rcs);
        rcsbuf_cache_close();
    }
}

// "@@" straddling the first block the reader takes (8192 bytes) and the
// size up to which files are read rather than mapped (32 KiB), in the head
// text and in an older revision's script.
TEST_F(RcsTest, DoubledAtSignsAcrossReaderBlocksUnescape)
{
    // Only 8191 and 32767 split the pair: the first sign is the last byte before the boundary at
    // 8192 or 32768, the second the first byte after it. The values beside them put the pair
    // wholly before or wholly after the boundary.
    for (size_t target : {8190u, 8191u, 8192u, 32766u, 32767u, 32768u}) {
        std::string prefix = "head\t1.2;\naccess;\nsymbols;\nlocks;\n\n"
                             "1.2\ndate\t2000.01.01.00.00.00;\tauthor a;\tstate Exp;\n"
                             "branches;\nnext\t1.1;\n\n"
                             "1.1\ndate\t99.01.01.00.00.00;\tauthor a;\tstate Exp;\n"
                             "branches;\nnext\t;\n\ndesc\n@@\n\n"
                             "1.2\nlog\n@two@\ntext\n@";
        // Filler lines, then a line whose "@@" starts at byte `target`.
        std::string stored, head;
        // The reserve of 40 is longer than a filler line, so the loop stops with at least one byte
        // to go and the subtraction for pad can't wrap round.
        while (prefix.size() + stored.size() + 40 < target) {
            stored += "filler line of forty bytes, no signs..\n";
            head += "filler line of forty bytes, no signs..\n";
        }
        size_t pad = target - prefix.size() - stored.size();
        stored += std::string(pad, 'x') + "@@ sign\n";
        head += std::string(pad, 'x') + "@ sign\n";
        // The script a0 1 puts one line before the head's first, so 1.1 is that line, its doubled
        // sign undone, followed by the whole head.
        std::string older = "old @ first\n" + head;
        std::string file = prefix + stored + "@\n\n1.1\nlog\n@one @@ log@\ntext\n@a0 1\nold @@ first\n@\n";
        ASSERT_EQ(file.compare(target, 2, "@@"), 0) << target;
        RCSNode *rcs = parse("at,v", file);
        ASSERT_NE(rcs, nullptr);
        // The older revision comes first, then the head, then the older one again, so that a
        // checkout which altered text kept for later use would spoil the next.
        EXPECT_EQ(checkout(rcs, "1.1"), older) << "at " << target;
        EXPECT_EQ(checkout(rcs, nullptr), head) << "at " << target;
        EXPECT_EQ(checkout(rcs, "1.1"), older) << "at " << target << ", again";
        freercsnode(&rcs);
        rcsbuf_cache_close();
    }
}

// A revision number that the tree gives twice keeps its first record, in a
// tree long enough for the second pass's table of numbers to grow.
TEST_F(RcsTest, RepeatedRevisionNumberKeepsTheFirstRecord)
{
    std::string file = "head\t1.300;\naccess;\nsymbols;\nlocks;\n\n";
    for (int r = 300; r >= 1; --r)
        file += "1." + std::to_string(r) + "\ndate\t2000.01.01.00.00.00;\tauthor first;\tstate Exp;\n"
                "branches;\nnext\t" + (r > 1 ? "1." + std::to_string(r - 1) : std::string()) + ";\n\n";
    for (int r : {150, 1, 300})
        file += "1." + std::to_string(r) + "\ndate\t2001.01.01.00.00.00;\tauthor second;\tstate Exp;\n"
                "branches;\nnext\t;\n\n";
    file += "desc\n@@\n";
    RCSNode *rcs = parse("rep,v", file);
    ASSERT_NE(rcs, nullptr);
    RCS_reparsercsfile(rcs, nullptr, nullptr);
    int count = 0;
    // The count must come to 300, not 303: a repeat adds no node to the list.
    for (Node *n = rcs->versions->list->next; n != rcs->versions->list; n = n->next, ++count)
        EXPECT_STREQ(static_cast<RCSVers *>(n->data)->author, "first") << n->key;
    EXPECT_EQ(count, 300);
    for (const char *r : {"1.1", "1.150", "1.300", "1.77"}) {
        Node *n = findnode(rcs->versions, r);
        ASSERT_NE(n, nullptr) << r;
        EXPECT_STREQ(static_cast<RCSVers *>(n->data)->author, "first") << r;
    }
    freercsnode(&rcs);
}

// Delta nodes in the usual form are read by a fast path; every form, usual
// or not, must give what the phrase-by-phrase reading gives, messages and
// failures included.
TEST_F(RcsTest, PlainDeltaNodesReadAsPhraseByPhrase)
{
    // Renders what the reader makes of a file as one string: the fields of the nodes, then the
    // messages. The second argument switches the fast path on or off through the global
    // rcs_plain_nodes, so two calls on the same text can be compared directly.
    auto tree_text = [&](const std::string &file, int plain) {
    rcs_plain_nodes = plain;
    std::string out;
    // Declared outside the inner lambda so that the node can still be freed when a fatal error
    // ends the reading halfway.
    RCSNode *rcs = nullptr;
    std::string diag = outcome([&] {
        rcs = RCS_parsercsfile(write("nodes,v", file).c_str());
        if (rcs == nullptr)
            return;
        RCS_reparsercsfile(rcs, nullptr, nullptr);
        // A null pointer prints as - and an empty string as [], so a missing value isn't mistaken
        // for an empty one.
        auto str = [](const char *p) { return p ? "[" + std::string(p) + "]" : std::string("-"); };
        for (Node *n = rcs->versions->list->next; n != rcs->versions->list; n = n->next) {
            RCSVers *v = static_cast<RCSVers *>(n->data);
            out += str(n->key) + str(v->date) + str(v->author) + str(v->state) + str(v->next)
                   + (v->dead ? "D" : "");
            for (List *l : {v->branches, v->other_delta, v->hardlinks}) {
                out += l ? "{" : "-";
                if (l)
                    for (Node *b = l->list->next; b != l->list; b = b->next)
                        out += str(b->key) + str(static_cast<char *>(b->data));
            }
            out += "\n";
        }
        out += str(rcs->desc) + std::to_string(rcs->delta_pos);
    });
    // The next call rewrites nodes,v, so nothing cached from this one may remain.
    rcsbuf_cache_close();
    freercsnode(&rcs);
    rcs_plain_nodes = 1;
    return out + "\n" + diag;
    };
    const std::string head = "head\t1.2;\naccess;\nsymbols;\nlocks;\n\n";
    // The first node is the usual form; the later ones depart from it, for example in spacing, a
    // string in @ signs, two words, an empty value, a misspelt key or a cut-off end. The one with
    // a NUL gives its length, 74 bytes, because a string built from the literal alone would stop
    // at the NUL.
    const std::string nodes[] = {
        "1.2\ndate\t2000.01.01.00.00.00;\tauthor joe;\tstate Exp;\nbranches;\nnext\t1.1;\n",
        "1.2\ndate 2000.01.01.00.00.00 ; author\tjoe\t; state\r\nExp\n;\n branches\n\t1.2.1.1\n\t1.2.2.1\n\t1.2.1.1;\nnext 1.1 ;\n",
        "1.2\ndate\t2000.01.01.00.00.00;\tauthor joe;\tstate dead;\nbranches;\nnext\t;\n",
        "1.2\ndate\t2000.01.01.00.00.00;\tauthor joe;\tstate Exp;\nbranches;\nnext\t1.1;\ndead;\nowner @me@;\n",
        "1.2\ndate\t2000.01.01.00.00.00;\tauthor @joe@;\tstate Exp;\nbranches;\nnext\t1.1;\n",
        "1.2\ndate\t2000.01.01.00.00.00;\tauthor joe smith;\tstate Exp;\nbranches;\nnext\t1.1 1.0;\n",
        "1.2\ndate\t2000.01.01.00.00.00;\tauthor;\tstate;\nbranches;\nnext;\n",
        "1.2\ndate\t2000.01.01.00.00.00;\tauthor joe;\tstate Exp;\ndesc\n@early@\n",
        "1.2\ndate\t2000.01.01.00.00.00;\tauthor joe;\tstate Exp;\nbranches;\ndesc\n@early@\n",
        "1.2\ndate\t2000.01.01.00.00.00;\tauthor joe;\tstate Exp;\nbranch 1.3;\nnext\t1.1;\n",
        "1.2\ndate\t2000.01.01.00.00.00;\tauthorx joe;\tstate Exp;\nbranches;\nnext\t1.1;\n",
        "1.2\ndate\t2000.01.01.00.00.00;\tauthor joe;\tstatus Exp;\nbranches;\nnext\t1.1;\n",
        std::string("1.2\ndate\t2000.01.01.00.00.00;\tauthor jo\0e;\tstate Exp;\nbranches;\nnext\t1.1;\n", 74),
        "1.2\ndate\t2000.01.01.00.00.00;\tauthor joe;\tstate Exp;\nbranches;\nnext\t1.1;\nhardlinks a @b c@;\n",
        "1.2\ndate\t2000.01.01.00.00.00;\tauthor joe;\tstate Exp;\nbranches;\nnext\t1.1",
        "1.2\ndate\t2000.01.01.00.00.00;\tauthor joe;\tstate Exp;\nbranches 1.2.1.1",
    };
    for (const std::string &node : nodes) {
        // Each node is tried with a second node and a description after it, and again at the very
        // end of the file. Where a node lacks its last semicolon, the first variant makes its
        // value run on into the next record.
        for (const char *rest : {"\n1.1\ndate\t99.01.01.00.00.00;\tauthor ann;\tstate Exp;\nbranches;\nnext\t;\n\ndesc\n@d@\n",
                                 ""}) {
            std::string file = head + node + rest;
            std::string fast = tree_text(file, 1), slow = tree_text(file, 0);
            EXPECT_EQ(fast, slow) << file;
        }
    }
}

// ---- the log's reading of delta texts ----

std::string other_field(RCSVers *v, const char *key, bool *present)
{
    // No list, no such field and a field without data are all reported as not present, with an
    // empty string.
    Node *n = v->other ? findnode(v->other, key) : nullptr;
    *present = n != nullptr && n->data != nullptr;
    return *present ? static_cast<const char *>(n->data) : "";
}

const char *const tree =
    "head\t1.3;\naccess;\nsymbols;\nlocks; strict;\n\n"
    "1.3\ndate\t2001.01.01.00.00.00;\tauthor a;\tstate Exp;\nbranches;\nnext\t1.2;\n\n"
    "1.2\ndate\t2000.01.01.00.00.00;\tauthor a;\tstate Exp;\nbranches\n\t1.2.1.1;\nnext\t1.1;\n\n"
    "1.1\ndate\t99.01.01.00.00.00;\tauthor a;\tstate Exp;\nbranches;\nnext\t;\n\n"
    "1.2.1.1\ndate\t2000.02.01.00.00.00;\tauthor b;\tstate Exp;\nbranches;\nnext\t;\n\n"
    "desc\n@@\n";

struct TextsCase {
    const char *what;
    const char *texts;          // the delta texts after `tree`
};

// In the first case d3 1 turns a, b, c into a, b for 1.2; d1 1 and a1 2 then give x, y, b for 1.1;
// and a2 1 adds z to 1.2 for the branch, without a final newline. Later cases break the form: x1 1
// is no edit command, and a1 3 promises three lines but brings one.
const TextsCase texts_cases[] = {
    {"plain, in tree order", "\n1.3\nlog\n@three@\ntext\n@a\nb\nc\n@\n"
                             "\n1.2\nlog\n@two@\ntext\n@d3 1\n@\n"
                             "\n1.1\nlog\n@one@\ntext\n@d1 1\na1 2\nx\ny\n@\n"
                             "\n1.2.1.1\nlog\n@br@\ntext\n@a2 1\nz@\n"},
    {"branch text before the older trunk, as ci writes it",
     "\n1.3\nlog\n@three@\ntext\n@a\nb\nc\n@\n\n1.2\nlog\n@two@\ntext\n@d3 1\n@\n"
     "\n1.2.1.1\nlog\n@br@\ntext\n@a2 1\nz\n@\n\n1.1\nlog\n@one@\ntext\n@d1 1\n@\n"},
    {"doubled @, an empty log, a log that is no string, a missing text",
     "\n1.3\nlog\n@mail @@ me\n@\ntext\n@a\n@@b\n@\n\n1.2\nlog\n@@\ntext\n@a1 1\n@@\n@\n"
     "\n1.1\nlog\nnostring;\ntext\n@@\n"},
    {"another field before text", "\n1.3\nlog\n@three@\ntext\n@a\n@\n"
                                  "\n1.2\nlog\n@two@\nowner joe;\ntext\n@d1 1\n@\n"
                                  "\n1.1\nlog\n@one@\ntext\n@@\n"},
    {"a duplicate log", "\n1.3\nlog\n@three@\ntext\n@a\n@\n"
                        "\n1.2\nlog\n@two@\nlog\n@again@\ntext\n@d1 1\n@\n"},
    {"a revision's text twice", "\n1.3\nlog\n@three@\ntext\n@a\n@\n"
                                "\n1.2\nlog\n@two@\ntext\n@d1 1\n@\n"
                                "\n1.2\nlog\n@two again@\ntext\n@a1 1\nq\n@\n"},
    {"text before log", "\n1.3\nlog\n@three@\ntext\n@a\n@\n\n1.2\ntext\n@d1 1\n@\nlog\n@two@\n"},
    {"a text of no revision", "\n1.3\nlog\n@three@\ntext\n@a\n@\n\n1.9\nlog\n@x@\ntext\n@@\n"},
    {"a bad script", "\n1.3\nlog\n@three@\ntext\n@a\n@\n\n1.2\nlog\n@two@\ntext\n@x1 1\n@\n"},
    {"a short script", "\n1.3\nlog\n@three@\ntext\n@a\n@\n\n1.2\nlog\n@two@\ntext\n@a1 3\nq\n@\n"},
    {"the end inside a text", "\n1.3\nlog\n@three@\ntext\n@a\n@\n\n1.2\nlog\n@two@\n"},
};

// Reads the same bytes as full,v through RCS_fully_parse and as logs,v through RCS_read_revlogs,
// and takes the full parse as the reference for messages, log texts and line counts.
TEST_F(RcsTest, LogTextsAgreeWithTheFullParse)
{
    for (const TextsCase &c : texts_cases) {
        std::string file = std::string(tree) + c.texts;
        RCSNode *full = parse("full,v", file);
        ASSERT_NE(full, nullptr) << c.what;
        std::string full_diag = outcome([&] { RCS_fully_parse(full); });
        rcsbuf_cache_close();
        RCSNode *logs = parse("logs,v", file);
        ASSERT_NE(logs, nullptr) << c.what;
        struct rcs_revlogs got;
        std::string logs_diag = outcome([&] { RCS_read_revlogs(logs, &got); });
        rcsbuf_cache_close();
        // The same diagnostics, the file's name aside.
        size_t at;
        // The new name doesn't contain the old one, so each replacement uses up one match and the
        // loop ends.
        while ((at = full_diag.find("full,v")) != std::string::npos)
            full_diag.replace(at, 6, "logs,v");
        EXPECT_EQ(logs_diag, full_diag) << c.what;
        // After a fatal error the reading is incomplete, so the messages are the whole comparison.
        if (full_diag.rfind("FATAL", 0) == 0) {
            freercsnode(&full);
            freercsnode(&logs);
            continue;
        }
        size_t i = 0;
        // The entries of revs must follow the order of the version list. The bound is asserted
        // before the index is used, and the check after the loop catches surplus entries.
        for (Node *n = full->versions->list->next; n != full->versions->list; n = n->next, ++i) {
            ASSERT_LT(i, got.revs.size()) << c.what;
            RCSVers *v = static_cast<RCSVers *>(n->data);
            const rcs_revlog &e = got.revs[i];
            EXPECT_STREQ(e.vers->version, v->version) << c.what;
            bool has_log, has_add, has_del;
            std::string log = other_field(v, "log", &has_log);
            std::string add = other_field(v, ";add", &has_add);
            std::string del = other_field(v, ";delete", &has_del);
            EXPECT_EQ(e.log != std::string::npos, has_log) << c.what << " " << v->version;
            if (e.log != std::string::npos && has_log) {
                // e.log is an offset into the buffer that the logs share; the text there ends at a
                // NUL.
                EXPECT_EQ(std::string(got.logs.data() + e.log), log) << c.what << " " << v->version;
            }
            // The full parse keeps the two counts as decimal text; counted stands for both being
            // there, and the numbers are turned into text to compare.
            EXPECT_EQ(e.counted, has_add && has_del) << c.what << " " << v->version;
            if (e.counted) {
                EXPECT_EQ(std::to_string(e.add), add) << c.what << " " << v->version;
                EXPECT_EQ(std::to_string(e.del), del) << c.what << " " << v->version;
            }
        }
        EXPECT_EQ(i, got.revs.size()) << c.what;
        freercsnode(&full);
        freercsnode(&logs);
    }
}

} // namespace
