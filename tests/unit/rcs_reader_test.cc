// The revision-file reader: both passes, values, newphrases, delta texts,
// symbols and locks, the attic, and the diagnostics for damaged files.
#include "rcs_testutil.h"

#include <cstring>

using rcstest::RcsTest;
using rcstest::captured_err;

namespace {

std::string field_of(List *list, const char *key)
{
    Node *n = list ? findnode(list, key) : nullptr;
    return n && n->data ? static_cast<char *>(n->data) : "<none>";
}

// The result points into the tree that rcs owns, so it must not be used after freercsnode.
// rcs->versions is still null after the first pass, so callers run the second pass before they
// come here. An unknown revision gives null.
RCSVers *vers_of(RCSNode *rcs, const char *rev)
{
    Node *n = findnode(rcs->versions, rev);
    return n ? static_cast<RCSVers *>(n->data) : nullptr;
}

TEST_F(RcsTest, FirstPassReadsHeaderOnlyAndSecondPassTheRest)
{
    RCSNode *rcs = parse("f,v", rcstest::sample_rcs);
    ASSERT_NE(rcs, nullptr);
    // RCS_HEADER_ONLY marks a node on which only the first pass has run. The null fields below are
    // therefore "not read yet", not "absent from the file", and code that needs them must complete
    // the node first.
    EXPECT_TRUE(rcs->flags & RCS_HEADER_ONLY);
    EXPECT_STREQ(rcs->head, "1.3");
    EXPECT_EQ(rcs->versions, nullptr);
    EXPECT_EQ(rcs->access, nullptr);

    List *syms = RCS_symbols(rcs);              // completes the second pass
    EXPECT_FALSE(rcs->flags & RCS_HEADER_ONLY);
    EXPECT_EQ(field_of(syms, "REL"), "1.2");    // the first of a repeated name wins
    EXPECT_EQ(field_of(syms, "BR"), "1.2.0.2");
    EXPECT_STREQ(rcs->access, "joe ann");
    EXPECT_STREQ(rcs->comment, "# ");
    // An at sign inside an RCS string is doubled in the file, and the reader hands it back single.
    EXPECT_STREQ(rcs->desc, "a @ description\n");
    EXPECT_EQ(rcs->strict_locks, 1);
    // The lock list is keyed by revision with the locker as the data, the reverse of the
    // name:revision order in the file.
    EXPECT_EQ(field_of(RCS_getlocks(rcs), "1.2.2.2"), "joe");

    RCSVers *v = vers_of(rcs, "1.2");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v->date, "99.12.31.23.59.59");
    EXPECT_STREQ(v->author, "ann");
    // On the trunk, next leads to the older revision, so a walk from the head goes back in time.
    EXPECT_STREQ(v->next, "1.1");
    ASSERT_NE(v->branches, nullptr);
    EXPECT_NE(findnode(v->branches, "1.2.2.1"), nullptr);
    EXPECT_STREQ(vers_of(rcs, "1.2.2.2")->state, "Rel");
    EXPECT_EQ(captured_err(), "");
    freercsnode(&rcs);
    // freercsnode takes the address of the pointer and nulls it, which lets the tests below reuse
    // one variable for several files.
    EXPECT_EQ(rcs, nullptr);
}

TEST_F(RcsTest, HeaderValues)
{
    const char *tail = "\n\ndesc\n@@\n";
    RCSNode *rcs = parse("a,v", std::string("head\t;\nbranch 1.3.2.1;\nexpand @b@;\n") + tail);
    ASSERT_NE(rcs, nullptr);
    EXPECT_EQ(rcs->head, nullptr);
    EXPECT_STREQ(rcs->branch, "1.3.2");             // a revision keeps its branch
    // Checked before the second pass is requested, so expand has to come from the first one.
    EXPECT_STREQ(rcs->expand, "b");
    // Both out parameters are null because nothing is read beyond this pass. A caller that wants
    // the delta texts passes a FILE pointer and a buffer instead.
    RCS_reparsercsfile(rcs, nullptr, nullptr);
    EXPECT_EQ(rcs->desc, nullptr);                  // "@@" is no value
    freercsnode(&rcs);

    rcs = parse("b,v", std::string("head 1.1;\nsymbols a:1.1 b:1.1.0.2;\nstrange @x@@y@;\n") + tail);
    ASSERT_NE(rcs, nullptr);
    RCS_reparsercsfile(rcs, nullptr, nullptr);
    // A phrase the reader has no field for is kept in rcs->other under its keyword, with the
    // quoting removed: @x@@y@ becomes x@y.
    EXPECT_EQ(field_of(rcs->other, "strange"), "x@y");
    char *t = translate_symtag(rcs, "b");           // read from the raw text
    EXPECT_STREQ(t, "1.1.0.2");
    // The translated revision belongs to the caller and has to be freed.
    free(t);
    // The symbol list is still unbuilt after the lookup, and the text it would be built from is
    // untouched. Nothing above may call RCS_symbols, or this would no longer show that one tag can
    // be found without the list.
    EXPECT_EQ(rcs->symbols, nullptr);
    EXPECT_STREQ(rcs->symbols_data, "a:1.1 b:1.1.0.2");
    freercsnode(&rcs);
}

TEST_F(RcsTest, NewphrasesAreKeptAndMissingNextWarns)
{
    // The owner phrase stands both in the header and in the delta node, so the checks below can
    // tell that each goes to its own list. The mode phrase mixes a quoted string, a colon and a
    // bare word in one value.
    RCSNode *rcs = parse("n,v",
                         "head 1.1;\naccess;\nsymbols;\nlocks;\nowner joe;\n\n"
                         "1.1\ndate 2000.01.01.00.00.00; author joe; state Exp;\nbranches;\n"
                         "next ;\nowner joe;\npermissions 644;\nhardlinks @a b@ c;\n"
                         "mode @x@@y@ : z;\n\ndesc\n@d@\n\n1.1\nlog\n@l@\ntext\n@t\n@\n");
    ASSERT_NE(rcs, nullptr);
    RCS_reparsercsfile(rcs, nullptr, nullptr);
    EXPECT_EQ(field_of(rcs->other, "owner"), "joe");
    RCSVers *v = vers_of(rcs, "1.1");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(field_of(v->other_delta, "owner"), "joe");
    EXPECT_EQ(field_of(v->other_delta, "permissions"), "644");
    // The parts of a mixed value are joined into one text, and only the quoted part is unquoted:
    // @x@@y@ : z gives "x@y : z".
    EXPECT_EQ(field_of(v->other_delta, "mode"), "x@y : z");
    // Hardlinks is not kept as one text but split into a list of names. Quoting holds a name with
    // a space together, so @a b@ c makes two entries, "a b" and "c".
    ASSERT_NE(v->hardlinks, nullptr);
    EXPECT_NE(findnode(v->hardlinks, "a b"), nullptr);
    EXPECT_NE(findnode(v->hardlinks, "c"), nullptr);
    EXPECT_STREQ(rcs->desc, "d");
    freercsnode(&rcs);

    rcs = parse("m,v", "head 1.1;\n\n1.1\ndate 2000.01.01.00.00.00; author joe; state dead;\n"
                       "branches;\n\ndesc\n@@\n\n1.1\nlog\n@@\ntext\n@@\n");
    // The first pass does not look at the delta nodes, so a missing next phrase cannot fail here.
    // The warning belongs to the second pass, which is why that call alone is wrapped in outcome.
    ASSERT_NE(rcs, nullptr);
    EXPECT_EQ(outcome([&] { RCS_reparsercsfile(rcs, nullptr, nullptr); }),
              "trk: warning: 'next' keyword missing from " + dir + "/m,v\n");
    // The warning does not stop the pass: the state read before the gap is still there to be used.
    EXPECT_TRUE(RCS_isdead(rcs, "1.1"));
    freercsnode(&rcs);
}

TEST_F(RcsTest, FullParseKeepsDeltaFieldsAndLineCounts)
{
    RCSNode *rcs = parse("f,v", rcstest::sample_rcs);
    // Goes beyond the second pass and reads the delta texts too, storing the log and the line
    // counts in each revision's other list.
    RCS_fully_parse(rcs);
    RCSVers *v11 = vers_of(rcs, "1.1");
    EXPECT_EQ(field_of(v11->other, "log"), "first\n");
    // The counts describe the script that turns the newer trunk revision into the older one. The
    // head has three lines, the step to 1.2 deletes one, and the step to 1.1 deletes one and adds
    // one, which leaves the two lines of 1.1. The semicolon in the key keeps it apart from phrase
    // names, since a semicolon ends a phrase.
    EXPECT_EQ(field_of(v11->other, ";add"), "1");
    EXPECT_EQ(field_of(v11->other, ";delete"), "1");
    EXPECT_EQ(field_of(vers_of(rcs, "1.2")->other, ";delete"), "1");
    EXPECT_EQ(field_of(vers_of(rcs, "1.3")->other, ";add"), "<none>");   // the head has none
    freercsnode(&rcs);
}

TEST_F(RcsTest, DeltaTextsReadOneByOne)
{
    RCSNode *rcs = parse("f,v", rcstest::sample_rcs);
    FILE *fp;
    struct rcsbuffer rb;
    // Fills fp and rb so that reading can go on where the second pass stopped, at the first delta
    // text.
    RCS_reparsercsfile(rcs, &fp, &rb);
    std::string order;
    // A null result marks the end of the file. Each text returned before that is owned by the loop
    // and freed in it.
    while (Deltatext *d = RCS_getdeltatext(rcs, fp, &rb)) {
        order += std::string(d->version) + " ";
        if (strcmp(d->version, "1.3") == 0) {
            // The text is taken with its length, not as a terminated string.
            EXPECT_EQ(std::string(d->text, d->len), "one\ntwo\nthree\n");
        }
        freedeltatext(d);
    }
    // Texts come in file order, not in revision order: the branch of 1.2 is read before the older
    // trunk revision 1.1.
    EXPECT_EQ(order, "1.3 1.2 1.2.2.1 1.2.2.2 1.1 ");
    // Hands the buffer to the cache while the node still exists. The test does not close fp
    // itself.
    rcsbuf_cache(rcs, &rb);
    freercsnode(&rcs);
}

TEST_F(RcsTest, AtticLookupAndMovesKeepTheFlagInStep)
{
    // The directory has to exist before write can put a file into it.
    ASSERT_EQ(mkdir((dir + "/Attic").c_str(), 0777), 0);
    write("Attic/gone.c,v", rcstest::sample_rcs);
    write("here.c,v", rcstest::sample_rcs);
    // A file in neither place gives null without a message, unlike RCS_parsercsfile on a missing
    // path, which reports it.
    EXPECT_EQ(RCS_parse("missing.c", dir.c_str()), nullptr);
    EXPECT_EQ(captured_err(), "");

    RCSNode *rcs = RCS_parse("gone.c", dir.c_str());
    ASSERT_NE(rcs, nullptr);
    EXPECT_TRUE(rcs->flags & RCS_IN_ATTIC);
    EXPECT_EQ(std::string(rcs->path), dir + "/Attic/gone.c,v");
    // Zero means success. A move has three parts that must agree: the file on disk, rcs->path and
    // the RCS_IN_ATTIC flag.
    ASSERT_EQ(RCS_setattic(rcs, 0), 0);
    EXPECT_EQ(std::string(rcs->path), dir + "/gone.c,v");
    EXPECT_FALSE(rcs->flags & RCS_IN_ATTIC);
    EXPECT_EQ(RCS_setattic(rcs, 0), 0);             // already out: nothing to do
    ASSERT_EQ(RCS_setattic(rcs, 1), 0);             // and back in again
    EXPECT_EQ(std::string(rcs->path), dir + "/Attic/gone.c,v");
    EXPECT_TRUE(rcs->flags & RCS_IN_ATTIC);
    // Reads the file's contents after two moves, so a stale path or a lost buffer would show up
    // here.
    EXPECT_EQ(checkout(rcs, "1.1"), "one\nTWO\n");
    freercsnode(&rcs);

    rcs = RCS_parse("here.c", dir.c_str());
    ASSERT_NE(rcs, nullptr);
    EXPECT_FALSE(rcs->flags & RCS_IN_ATTIC);
    ASSERT_EQ(RCS_setattic(rcs, 1), 0);
    // Asks the disk rather than the node, since the flag and path could change without the file
    // having moved.
    EXPECT_TRUE(isreadable((dir + "/Attic/here.c,v").c_str()));
    freercsnode(&rcs);
}

TEST_F(RcsTest, OpenFailuresAreReportedNotFatal)
{
    // The expected text has no "FATAL" in front, which is how outcome shows that the call returned
    // normally instead of ending the program.
    EXPECT_EQ(outcome([&] { EXPECT_EQ(RCS_parsercsfile((dir + "/no,v").c_str()), nullptr); }),
              "trk: Couldn't open rcs file `" + dir + "/no,v': No such file or directory\n");
    // This file starts at desc and has no head phrase. The empty file below gets the same message.
    std::string bad = write("bad,v", "desc\n@@\n");
    EXPECT_EQ(outcome([&] { EXPECT_EQ(RCS_parsercsfile(bad.c_str()), nullptr); }),
              "trk: `" + bad + "' does not appear to be a valid rcs file\n");
    std::string empty = write("empty,v", "");
    EXPECT_EQ(outcome([&] { EXPECT_EQ(RCS_parsercsfile(empty.c_str()), nullptr); }),
              "trk: `" + empty + "' does not appear to be a valid rcs file\n");
}

// Damaged files: each ends the program with its own message.
TEST_F(RcsTest, DamagedFilesGiveTheirMessages)
{
    // The good parts are joined in file order, and a case leaves out, cuts short or replaces one
    // of them, so that the reader gets as far as the damage and no other message comes first.
    const std::string good_admin = "head 1.1;\naccess;\nsymbols;\nlocks;\n\n";
    const std::string good_delta =
        "1.1\ndate 2000.01.01.00.00.00; author joe; state Exp;\nbranches;\nnext ;\n\n";
    const std::string good_desc = "desc\n@@\n\n";
    // The rev column picks how deep the reading goes, because some damage is not noticed until the
    // delta texts are read. In the script case the head is the single line "a", so "d5 1" deletes
    // a line that is not there.
    struct {
        const char *what;
        std::string text;
        const char *rev;            // checked out after parsing (null: head; "full": every
                                    // delta text; "texts": RCS_getdeltatext)
        const char *message;        // after "trk: "; %s is the file's path
    } cases[] = {
        {"truncated key", "head 1.1;\naccess", nullptr, "EOF in key in RCS file %s"},
        {"truncated value", "head 1.1;\naccess joe", nullptr,
         "EOF in value in RCS file %s"},
        {"unterminated string", good_admin + "comment @# ;\n", nullptr,
         "EOF while looking for end of string in RCS file %s"},
        {"no desc", good_admin + good_delta, nullptr, "unexpected end of file reading %s"},
        {"author misplaced",
         good_admin + "1.1\ndate 2000.01.01.00.00.00; state Exp;\n" + good_desc, nullptr,
         "unable to parse %s; `author' not in the expected place"},
        {"state misplaced",
         good_admin + "1.1\ndate 2000.01.01.00.00.00; author joe; next ;\n" + good_desc, nullptr,
         "unable to parse %s; `state' not in the expected place"},
        {"bad revision number in a delta text",
         good_admin + good_delta + good_desc + "1.x\nlog\n@@\ntext\n@@\n", nullptr,
         "unexpected 'x78' reading revision number in RCS file %s"},
        {"delta text of an unknown revision",
         good_admin + good_delta + good_desc + "1.9\nlog\n@@\ntext\n@@\n", "full",
         "mismatch in rcs file %s between deltas and deltatexts"},
        {"delta text missing",
         "head 1.2;\n\n1.2\ndate 2000.01.02.00.00.00; author joe; state Exp;\nbranches;\n"
         "next 1.1;\n\n"
             + good_delta + good_desc + "1.2\nlog\n@@\ntext\n@a\n@\n",
         "1.1", "unexpected EOF reading RCS file %s"},
        {"script that does not fit",
         "head 1.2;\n\n1.2\ndate 2000.01.02.00.00.00; author joe; state Exp;\nbranches;\n"
         "next 1.1;\n\n"
             + good_delta + good_desc + "1.2\nlog\n@@\ntext\n@a\n@\n1.1\nlog\n@@\ntext\n@d5 1\n@\n",
         "1.1", "invalid change text in %s"},
        {"unknown edit command",
         "head 1.2;\n\n1.2\ndate 2000.01.02.00.00.00; author joe; state Exp;\nbranches;\n"
         "next 1.1;\n\n"
             + good_delta + good_desc + "1.2\nlog\n@@\ntext\n@a\n@\n1.1\nlog\n@@\ntext\n@x1 1\n@\n",
         "1.1", "unrecognized operation 'x78' in %s"},
        {"log missing", good_admin + good_delta + good_desc + "1.1\ntext\n@@\n", "texts",
         "%s, delta 1.1: expected `log', got `text'"},
        {"text missing", good_admin + good_delta + good_desc + "1.1\nlog\n@@\n", "full",
         "%s: unexpected EOF"},
    };
    for (auto &c : cases) {
        std::string path = write("damaged,v", c.text);
        std::string expect = c.message;
        size_t at = expect.find("%s");
        expect.replace(at, 2, path);
        // The table writes 'x78' without its backslash, and this puts it back: the message shows
        // '\x78', the code of the letter x. Just the first match is changed.
        size_t x = expect.find("'x");
        if (x != std::string::npos)
            expect.replace(x, 2, "'\\x");
        // Parsing and reading share one outcome call, since the error may come from the first pass
        // or from a later one.
        std::string got = outcome([&] {
            RCSNode *rcs = RCS_parsercsfile(path.c_str());
            if (rcs == nullptr)
                return;
            struct holder {
                RCSNode *r;
                ~holder() { freercsnode(&r); }
            } hold{rcs};                            // releases it on every path
            std::string out;
            if (c.rev && strcmp(c.rev, "full") == 0) {
                RCS_fully_parse(rcs);
            } else if (c.rev && strcmp(c.rev, "texts") == 0) {
                FILE *fp;
                struct rcsbuffer rb;
                RCS_reparsercsfile(rcs, &fp, &rb);
                // The texts are read just to reach the damage, so each is freed at once.
                while (Deltatext *d = RCS_getdeltatext(rcs, fp, &rb))
                    freedeltatext(d);
            } else {
                // A null revision checks out the head. Asking for 1.1 in a file whose head is 1.2
                // makes the reader find and apply the script of 1.1.
                RCS_checkout(rcs, nullptr, c.rev, nullptr, "-ko", RUN_TTY, rcstest::collect, &out);
            }
        });
        EXPECT_EQ(got, "FATAL trk: " + expect + "\n") << c.what;
    }
}

// The first pass keeps the file open in the cache; the passes that follow
// later must still name the file when the caller's string is long gone.
TEST_F(RcsTest, LaterPassesNameTheFileAfterTheCallersStringIsGone)
{
    // Header and delta node are sound, so the first pass succeeds in each case and the damage is
    // left for the later passes.
    const std::string head = "head 1.1;\naccess;\nsymbols;\nlocks;\n\n"
                             "1.1\ndate 2000.01.01.00.00.00; author joe; state Exp;\n"
                             "branches;\nnext ;\n\n";
    // The damage sits in a delta text, in the description and after a revision number. In the last
    // case "1.1;" stops at the semicolon, whose code is 3b.
    struct {
        const char *what;
        std::string text;
        const char *message;        // after "trk: "; %s is the file's path
    } cases[] = {
        {"delta text ends inside its string", head + "desc\n@@\n\n1.1\nlog\n@@\ntext\n@one\n",
         "EOF while looking for end of string in RCS file %s"},
        {"description never closed", head + "desc\n@never closed\n",
         "EOF while looking for end of string in RCS file %s"},
        {"bad revision number in the text part", head + "desc\n@@\n\n1.1;\nlog\n@@\ntext\n@@\n",
         "unexpected '\\x3b' reading revision number in RCS file %s"},
    };
    for (auto &c : cases) {
        std::string path = write("d.c,v", c.text);
        std::string expect = c.message;
        expect.replace(expect.find("%s"), 2, path);
        // Runs each case twice, first with a path string from the caller and then with RCS_parse,
        // where the caller supplies just a name and a directory.
        for (int via_parse = 0; via_parse < 2; via_parse++) {
            std::string got = outcome([&] {
                RCSNode *rcs;
                if (via_parse) {
                    rcs = RCS_parse("d.c", dir.c_str());    // builds the name itself
                } else {
                    // A separate copy, because path itself is still needed for the expected
                    // message. Overwriting it with as many X characters keeps its length, so a
                    // pointer kept by the reader would put a row of X into the message.
                    std::string name = path;
                    rcs = RCS_parsercsfile(name.c_str());
                    name.assign(name.size(), 'X');          // the caller reuses its buffer
                }
                // On failure this leaves the lambda, not the test, so the comparison below still
                // runs.
                ASSERT_NE(rcs, nullptr);
                struct holder {
                    RCSNode *r;
                    ~holder() { freercsnode(&r); }
                } hold{rcs};
                std::string out;
                // The checkout triggers the passes that meet the damage, after the name has been
                // overwritten.
                RCS_checkout(rcs, nullptr, nullptr, nullptr, "-ko", RUN_TTY, rcstest::collect,
                             &out);
            });
            EXPECT_EQ(got, "FATAL trk: " + expect + "\n")
                << c.what << (via_parse ? " (RCS_parse)" : "");
        }
    }
}

} // namespace
