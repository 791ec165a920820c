// Revision files in the RCS format: reading, resolving revisions, checkout
// with keyword expansion, and the declarations of the writing side.
//
// Reading is lazy. RCS_parse does a first pass over the header only (head,
// branch, expand) and leaves RCS_HEADER_ONLY set; every accessor that needs
// more runs the second pass (the rest of the administrative section, the
// revision tree, the description) first. Delta texts are read only by a
// checkout, RCS_deltas, RCS_getdeltatext and RCS_fully_parse.
//
// Invariants of the reader:
//  1. At most one reader (struct rcsbuffer) is open at a time; the open-file
//     cache may hold it between calls. Every function that opens a revision
//     file closes the cache first.
//  2. A reader sees the whole file at once (mapped or read in one go); keys
//     and values come back in place, NUL-terminated, valid until the reader
//     is closed or moved backwards. Callers copy with rcsbuf_valcopy. The
//     one exception lives inside rcs.cc: the reader that the first pass
//     leaves in the cache may hold only the first block, and whatever takes
//     it from the cache gets the whole file (the second pass keeps the
//     block when the revision tree ends inside it).
//  3. A damaged file ends the program through error(1, ...); warnings use
//     error(0, ...). Nothing here calls an upper layer.
//
// Strings returned as "new" are malloc'd and owned by the caller (free()).
#ifndef TRK_RCS_H
#define TRK_RCS_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <ctime>

#include "hash.h"

#define RCSEXT ",v"
#define RCSPAT "*,v"
#define RCSHEAD "head"
#define RCSBRANCH "branch"
#define RCSSYMBOLS "symbols"
#define RCSDATE "date"
#define RCSDESC "desc"
#define RCSEXPAND "expand"
#define RCSDEAD "dead"
#define TRKATTIC "Attic"
#define TAG_HEAD "HEAD"
#define TAG_BASE "BASE"
#define RCS_MAGIC_BRANCH 0

// RCSNode flags.
#define RCS_IN_ATTIC 0x2        // the file lives in Attic
#define RCS_HEADER_ONLY 0x4     // only the first pass has been done

struct deltatext;

// One revision file.
struct rcsnode {
    int refcount;               // freed when it drops to 0; the cache holds one
    int flags;                  // RCS_IN_ATTIC | RCS_HEADER_ONLY
    char *path;                 // full path of the revision file
    char *head;                 // trunk head revision, or null
    char *branch;               // default branch (a branch number), or null
    char *symbols_data;         // raw `symbols` value until the list is built
    char *expand;               // default expansion mode without "-k", or null
    List *symbols;              // tag -> revision, built on first use
    List *versions;             // revision -> RCSVers (RCSVERS nodes)
    char *access;               // names separated by single blanks, or null
    char *locks_data;           // raw `locks` value until the list is built
    List *locks;                // revision -> user, built on first use
    int strict_locks;           // `strict` was present
    char *comment;              // comment leader, or null
    char *desc;                 // description, or null
    long delta_pos;             // offset of the first delta text
    List *other;                // unknown administrative keywords (RCSFIELD)
};
typedef struct rcsnode RCSNode;

// One revision's record from the revision tree.
struct rcsversnode {
    char *version;
    char *date;                 // YY.MM.DD.hh.mm.ss (YYYY from 2000 on), UTC
    char *author;
    char *state;                // or null
    char *next;                 // or null
    int dead;
    int outdated;               // marked for deletion by RCS_delete_revs
    struct deltatext *text;     // pending or read log/text, or null
    List *branches;             // first revisions of branches (keys only), or null
    List *other;                // delta-text fields other than text (RCS_fully_parse)
    List *other_delta;          // newphrases of the delta node, or null
    List *hardlinks;            // values of `hardlinks`, or null
    int strings_inline;         // version, date, author and state share the
                                // record's own allocation: never freed alone
};
typedef struct rcsversnode RCSVers;

// One revision's log and text.
struct deltatext {
    char *version;
    char *log;                  // or null
    char *text;                 // edit script, or the whole text for the head; any bytes
    size_t len;
    List *other;                // unknown fields (RCSFIELD)
};
typedef struct deltatext Deltatext;

// The reader's state. The file is held whole in memory (mapped where the
// system allows, small files read into one shared area), so moving inside it
// never reads again; moving backwards over bytes written in place restores
// only those bytes.
struct rcsbuffer {
    char *ptr;                  // next unread byte
    char *ptrend;               // end of the data
    FILE *fp;                   // the open stream (its own offset is not used)
    const char *filename;       // not owned; once cached, the node's path
    unsigned long pos;          // file offset of the start of the data (always 0)
    size_t vlen;                // length of the last value
    int at_string;              // the last value was, or contained, an @-string
    int embedded_at;            // number of "@@" in it
    char *base;                 // start of the file's bytes
    size_t size;                // file size
    int holding;                // 0 nothing, 1 mapped, 2 malloc'd, 3 the shared area
    size_t dirty_end;           // bytes below this offset may have been written in place
    int partial;                // only the first block is in memory (base..ptrend);
                                // holding 3 or 4 (a block read ahead, malloc'd)
    int have_stat;              // st is the open file's status, taken when it was read
    struct stat st;
};

// The first pass reads this much of a file at once; most files' header and
// revision tree fit in it.
#define RCS_FIRST_BLOCK 8192

// ---- Reader (rcs.cc) ----

// Opens repos/file,v, else repos/Attic/file,v (setting RCS_IN_ATTIC).
// Returns the node after the first pass, or null (missing: silently).
RCSNode *RCS_parse(const char *file, const char *repos);
RCSNode *RCS_parsercsfile(const char *rcsfile);
// Second pass. With pfp null the reader goes back into the cache; otherwise
// the stream and reader are handed over, positioned at the first delta text.
void RCS_reparsercsfile(RCSNode *rdata, FILE **pfp, struct rcsbuffer *rcsbufp);
// Second pass, then every delta text into each RCSVers's `other` list,
// with ";add" and ";delete" line counts for non-head revisions.
void RCS_fully_parse(RCSNode *rcs);
// Next delta text from an open reader; null at the end of the file.
Deltatext *RCS_getdeltatext(RCSNode *rcs, FILE *fp, struct rcsbuffer *rcsbuf);
void freedeltatext(Deltatext *d);
// Lowers the count, frees at 0, always clears *rnodep.
void freercsnode(RCSNode **rnodep);
// Builds the node's symbols/locks list on first use; the node owns it.
List *RCS_symbols(RCSNode *rcs);
List *RCS_getlocks(RCSNode *rcs);
// Moves the file into (toattic 1) or out of Attic; 0, or 1 after a message.
int RCS_setattic(RCSNode *rcs, int toattic);

// The open-file cache.
void rcsbuf_cache(RCSNode *rcs, struct rcsbuffer *rcsbuf);
void rcsbuf_cache_open(RCSNode *rcs, long pos, FILE **pfp, struct rcsbuffer *prcsbuf);
void rcsbuf_cache_close(void);

// Low-level reading, for the writer that copies delta texts.
void rcsbuf_open(struct rcsbuffer *rcsbuf, FILE *fp, const char *filename, unsigned long pos);
void rcsbuf_close(struct rcsbuffer *rcsbuf);
int rcsbuf_getkey(struct rcsbuffer *rcsbuf, char **keyp, char **valp);   // 0 at EOF
int rcsbuf_getrevnum(struct rcsbuffer *rcsbuf, char **revp);             // 0 at EOF
int rcsbuf_getstring(struct rcsbuffer *rcsbuf, char **strp);
// Copies the last value (null gives null): "@@" becomes "@" when the value
// held strings, else with polish each run of white space becomes one blank.
char *rcsbuf_valcopy(struct rcsbuffer *rcsbuf, char *val, int polish, size_t *lenp);
void rcsbuf_valpolish(struct rcsbuffer *rcsbuf, char *val, int polish, size_t *lenp);
long rcsbuf_ftell(struct rcsbuffer *rcsbuf);
// Every unread byte, in place; the read point moves to the end of the file.
void rcsbuf_get_buffered(struct rcsbuffer *rcsbuf, char **datap, size_t *lenp);

// For harnesses that survive error(1, ...) through error_exit_hook: forgets
// any reader left open by the interrupted call, so the next open works.
void rcs_reader_reset(void);

// ---- Revision and tag resolution (rcsrev.cc) ----

// The revision a request for tag and/or date selects (new string) or null.
char *RCS_getversion(RCSNode *rcs, const char *tag, const char *date,
                     int force_tag_match, int *simple_tag);
char *RCS_head(RCSNode *rcs);
char *RCS_gettag(RCSNode *rcs, const char *symtag, int force_tag_match, int *simple_tag);
char *RCS_getbranch(RCSNode *rcs, const char *tag, int force_tag_match);
char *RCS_branch_head(RCSNode *rcs, char *rev);
char *RCS_getbranchpoint(RCSNode *rcs, char *target);
char *RCS_whatbranch(RCSNode *rcs, const char *tag);
int RCS_nodeisbranch(RCSNode *rcs, const char *rev);
int RCS_isbranch(RCSNode *rcs, const char *rev);
char *RCS_magicrev(RCSNode *rcs, char *rev);
char *RCS_getdate(RCSNode *rcs, const char *date, int force_tag_match);
char *RCS_getdatebranch(RCSNode *rcs, const char *date, const char *branch);
// Seconds since the epoch minus fudge, or -1; writes the date form to
// `date` (at least MAXDATELEN bytes) when given.
time_t RCS_getrevtime(RCSNode *rcs, const char *rev, char *date, int fudge);
char *translate_symtag(RCSNode *rcs, const char *tag);
char *RCS_tag2rev(RCSNode *rcs, char *tag);
int RCS_exist_rev(RCSNode *rcs, char *rev);
int RCS_exist_tag(RCSNode *rcs, char *tag);
int RCS_isdead(RCSNode *rcs, const char *rev);
int RCS_valid_rev(const char *rev);
void RCS_check_tag(const char *tag);
int RCS_datecmp(const char *date1, const char *date2);
char *RCS_getexpand(RCSNode *rcs);                  // not a copy
void RCS_setexpand(RCSNode *rcs, const char *mode);
int findtag(Node *node, void *arg);                 // walklist: symbol value == (char *)arg
#define MAXDATELEN 50

// ---- Checkout and keyword expansion (rcsco.cc) ----

typedef void (*RCSCHECKOUTPROC)(void *callerdat, const char *text, size_t len);

enum kflag { KFLAG_KV = 0, KFLAG_KVL, KFLAG_K, KFLAG_V, KFLAG_O, KFLAG_B };
extern const char *const kflags[];          // "kv" ... "b", null-terminated

enum keyword {
    KEYWORD_AUTHOR = 0, KEYWORD_DATE, KEYWORD_HEADER, KEYWORD_ID, KEYWORD_LOCKER,
    KEYWORD_LOG, KEYWORD_NAME, KEYWORD_RCSFILE, KEYWORD_REVISION, KEYWORD_SOURCE,
    KEYWORD_STATE
};
struct rcs_keyword {
    const char *string;
    size_t len;
};
extern const struct rcs_keyword keywords[]; // in enum keyword order, null-terminated

enum rcs_delta_op { RCS_ANNOTATE = 0, RCS_FETCH = 1 };

struct line {
    const char *text;           // without the newline; any bytes
    size_t len;
    RCSVers *vers;              // annotation attribution, or null
    int has_newline;            // 0 only for a last line without one
    int refcount;
};
struct linevector {
    unsigned int nlines;
    unsigned int lines_alloced;
    struct line **vector;
};

// Writes revision `rev` (null: head; a branch: its newest revision) to the
// work file, the file sout, the function pfn, or standard output when all
// are null. `options` is null/empty or "-k" and a mode. 0, or 1 after a
// reported failure.
int RCS_checkout(RCSNode *rcs, const char *workfile, const char *rev, const char *nametag,
                 const char *options, const char *sout, RCSCHECKOUTPROC pfn, void *callerdat);
// As RCS_checkout to a work file, but the file is left writable wherever it is
// readable (less the umask), as xchmod (workfile, 1) would make it.
int RCS_checkout_writable(RCSNode *rcs, const char *workfile, const char *rev,
                          const char *nametag, const char *options);
// Rebuilds `version`: RCS_FETCH returns a new text (and the log if `log`),
// RCS_ANNOTATE prints the annotated lines. fp null: opened at delta_pos.
int RCS_deltas(RCSNode *rcs, FILE *fp, struct rcsbuffer *rcsbuf, const char *version,
               enum rcs_delta_op op, char **text, size_t *len, char **log, size_t *loglen);
// 1, or 0 if a command does not fit the text; a malformed script is fatal.
int apply_rcs_changes(struct linevector *lines, const char *diffbuf, size_t difflen,
                      const char *name, RCSVers *addvers, RCSVers *delvers);
// Applies one script to a whole text: 1 and a new *retbuf, or 0 after a message.
int rcs_change_text(const char *name, char *textbuf, size_t textlen, const char *diffbuf,
                    size_t difflen, char **retbuf, size_t *retlen);
// *retbuf is buf itself when nothing changed in length, else a new buffer.
void expand_keywords(RCSNode *rcs, RCSVers *ver, const char *name, const char *log,
                     size_t loglen, enum kflag expand, char *buf, size_t len,
                     char **retbuf, size_t *retlen);
int RCS_cmp_file(RCSNode *rcs, const char *rev, const char *options, const char *filename);
char *RCS_check_kflag(const char *arg);                    // "-k" + arg, or usage and exit
char *escape_keyword_value(const char *value, int *free_value);
char *printable_date(const char *rcs_date);                 // new string
const char *month_printname(const char *month);

void linevector_init(struct linevector *vec);
int linevector_add(struct linevector *vec, const char *text, size_t len, RCSVers *vers,
                   unsigned int pos);
void linevector_delete(struct linevector *vec, unsigned int pos, unsigned int nlines);
void linevector_copy(struct linevector *to, struct linevector *from);
void linevector_free(struct linevector *vec);

// ---- Writing side: check-in, rewriting, administrative edits, and the
// bridge to the diff engine (declared here, built in the writer's rcs*.cc
// files and rcscmds.cc) ----

#define CI_DEAD 2
#define CI_QUIET 4
#define CI_USE_MTIME 8
#define CI_KEEP_WORKFILE 16

extern char *rcs_lockfile;
int RCS_checkin(RCSNode *rcs, const char *workfile, const char *message, const char *rev,
                int flags);
void RCS_rewrite(RCSNode *rcs, Deltatext *newdtext, char *insertpt);
// RCS_rewrite for a change of the administrative section alone (tags,
// locks, access list, default branch, comment leader, strict locking,
// expansion mode): that section is written anew and the rest of the old
// file is carried over byte for byte. A node with pending revision changes
// gets a full RCS_rewrite instead.
void RCS_rewrite_admin(RCSNode *rcs);
// While on, RCS_rewrite_admin holds each finished lock file instead of
// renaming it (up to a small batch): RCS_rewrite_flush waits once for all
// their data and then renames them. Until then the revision files keep
// their old contents, so a caller flushes before anyone may read them (a
// command holding a directory's write lock flushes before releasing it).
// Turning it off flushes. A fatal error drops the held files.
void RCS_rewrite_defer(int on);
void RCS_rewrite_flush(void);
char *RCS_addbranch(RCSNode *rcs, const char *branch);
int RCS_settag(RCSNode *rcs, const char *tag, const char *rev);
int RCS_deltag(RCSNode *rcs, const char *tag);
int RCS_setbranch(RCSNode *rcs, const char *rev);
// Gives revision `rev` (a number) the state `state`, which the caller has
// checked to be one word of the format; "dead" makes it dead. 0, or 1 when
// the file has no such revision. Other pointers to the revision's record
// may not survive the call.
int RCS_setstate(RCSNode *rcs, const char *rev, const char *state);
int RCS_lock(RCSNode *rcs, const char *rev, int lock_quiet);
int RCS_unlock(RCSNode *rcs, char *rev, int unlock_quiet);
void RCS_addaccess(RCSNode *rcs, char *user);
void RCS_delaccess(RCSNode *rcs, char *user);
char *RCS_getaccess(RCSNode *rcs);
int RCS_delete_revs(RCSNode *rcs, char *tag1, char *tag2, int inclusive);
int RCS_merge(RCSNode *rcs, const char *path, const char *workfile, const char *options,
              const char *rev1, const char *rev2);
int RCS_exec_rcsdiff(RCSNode *rcsfile, const char *opts, const char *options,
                     const char *rev1, const char *rev2, const char *label1,
                     const char *label2, const char *workfile);
int diff_exec(const char *file1, const char *file2, const char *options, const char *out);
int diff_execv(const char *file1, const char *file2, const char *label1, const char *label2,
               const char *options, const char *out);
// diff_exec with the output in a new NUL-terminated buffer (*textp, *lenp)
// instead of a file; the same results. *textp is set whatever the result.
int diff_exec_text(const char *file1, const char *file2, const char *options, char **textp,
                   size_t *lenp);

// ---- Writing side, further entries (rcswrite.cc, rcsci.cc, rcsadmin.cc,
// rcscmds.cc) ----

// The lock file ",name," beside rcsfile (new string).
char *rcs_lockfilename(const char *rcsfile);
// Creates the lock file exclusively with rcsfile's permission bits and
// registers its removal (signals, exit); a failure ends the program.
FILE *rcs_internal_lockfile(const char *rcsfile);
// Flushes, syncs and closes the lock file and renames it over rcsfile; on
// any failure the lock file is removed and the program ends.
void rcs_internal_unlockfile(FILE *fp, const char *rcsfile);
// Removes a lock file in progress (also what the signal chain runs).
void rcs_cleanup(void);
// The sections of the written layout.
void RCS_putadmin(RCSNode *rcs, FILE *fp);
void RCS_putdtree(RCSNode *rcs, const char *rev, FILE *fp);
void RCS_putdesc(RCSNode *rcs, FILE *fp);
void RCS_putdeltatext(FILE *fp, Deltatext *d);
// Writes len bytes with every "@" doubled: 1, or -1 on a write error.
int expand_at_signs(const char *buf, size_t len, FILE *fp);
// Test seam, null in the program: called with "written" after the lock
// file is complete and synced, and "renamed" after the rename.
extern void (*rcs_rewrite_test_hook)(const char *stage);
// Set by the upper layer to notify_do: tells a user that their lock was
// broken (type 'C', file name, caller, null, null, repository directory).
extern void (*rcs_notify_hook)(int type, const char *filename, const char *who,
                               const char *val, const char *watches, const char *repository);

// The argument vector for the diff engine (rcscmds.cc).
void call_diff_setup(const char *prog);
void call_diff_arg(const char *s);
int call_diff(const char *out);
int call_diff3(const char *out);
void RCS_output_diff_options(const char *opts, const char *rev1, const char *rev2,
                             const char *workfile);

#endif
