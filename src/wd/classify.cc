// Classifying a file from its entry, its working file and its revision,
// with the warnings that belong to the odd states.
#include "vers_ts.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "trk.h"

// Decides what state a working file is in by comparing its entry, its timestamp and contents, and
// the selected revision. Classify_File gathers these in a Vers_TS, and the form of the entry's
// version picks one of four helpers, which return the state and print the warnings for it. Where
// the entry's revision stays the same, the entry's sticky tag and date may be rewritten on the
// way, so classifying can change the entries list. The helpers treat a nonzero result from
// No_Difference as "the contents differ".
static void warn(const char *fmt, const char *name) __attribute__((format(printf, 1, 0)));
static void warn(const char *fmt, const char *name)
{
    if (!really_quiet)
        error(0, 0, fmt, name);
}

// Two nulls are equal, and a null differs from every string, the empty one included. Once one side
// is null, comparing the pointers is enough.
static int differs(const char *a, const char *b)
{
    if (!a || !b)
        return a != b;
    return strcmp(a, b) != 0;
}

static bool is_dead(const Vers_TS *vers)
{
    // No selected revision counts as dead too; testing that first keeps a null revision away from
    // RCS_isdead.
    return !vers->vn_rcs || RCS_isdead(vers->srcfile, vers->vn_rcs);
}

static bool unmodified(const Vers_TS *vers)
{
    // Compares timestamps only, without reading the file. A missing timestamp on either side
    // counts as modified.
    return vers->ts_user && vers->ts_rcs && strcmp(vers->ts_user, vers->ts_rcs) == 0;
}

static const char *entry_options(const Vers_TS *vers)
{
    return vers->entdata && vers->entdata->options ? vers->entdata->options : "";
}

// Keeps the entry's sticky tag and date in line with those in force for a
// revision that does not change.
static void sticky_ck(struct file_info *finfo, int aflag, Vers_TS *vers)
{
    // Without aflag, an entry keeps its old sticky tag or date when none is in force; with aflag,
    // the empty values replace it.
    if (!(aflag || vers->tag || vers->date) || !vers->entdata || !finfo->entries)
        return;
    if (!differs(vers->entdata->tag, vers->tag) && !differs(vers->entdata->date, vers->date))
        return;
    Register(finfo->entries, finfo->file, vers->vn_user, vers->ts_rcs, vers->options,
             vers->tag, vers->date, vers->ts_conflict);
    // Register replaced the node that entdata pointed into.
    Node *p = findnode_fn(finfo->entries, finfo->file);
    vers->entdata = p ? (Entnode *)p->data : nullptr;
    // The last argument is the hook's merged flag: 0 if the timestamps agree, nonzero for a
    // locally changed file, which must not be reported as checked in.
    if (server_active && vers_server_update_entries_hook)
        vers_server_update_entries_hook(finfo->file, finfo->update_dir, finfo->repository,
                                        differs(vers->ts_rcs, vers->ts_user));
}

static Ctype classify_no_entry(struct file_info *finfo, Vers_TS *vers, int force_tag_match,
                               int pipeout)
{
    if (!vers->vn_rcs) {
        // If a forced tag or date selects no revision, the file is simply not part of that
        // selection and no message is given.
        bool silent = force_tag_match && (vers->tag || vers->date);
        if (!silent && vers->ts_user && !really_quiet)
            error(0, 0, "use `%s add' to create an entry for %s", program_name,
                  finfo->fullname);
        else if (!silent && !vers->ts_user)
            warn("nothing known about %s", finfo->fullname);
        return T_UNKNOWN;
    }
    if (RCS_isdead(vers->srcfile, vers->vn_rcs)) {
        if (!vers->ts_user)
            return T_UPTODATE;
        error(0, 0, "use `%s add' to create an entry for %s", program_name, finfo->fullname);
        return T_UNKNOWN;
    }
    // A file in the way is a conflict only if its contents differ from the revision. With pipeout
    // this test is skipped.
    if (vers->ts_user && !pipeout && No_Difference(finfo, vers)) {
        warn("move away %s; it is in the way", finfo->fullname);
        return T_CONFLICT;
    }
    return T_CHECKOUT;
}

// Handles version "0", a file added but not yet committed. A live revision in the repository then
// means that somebody else created the same file.
static Ctype classify_added(struct file_info *finfo, Vers_TS *vers)
{
    if (!vers->ts_user) {
        warn("warning: new-born %s has disappeared", finfo->fullname);
        return T_REMOVE_ENTRY;
    }
    if (is_dead(vers))
        return T_ADDED;
    // The attic flag changes only the wording; both cases are conflicts.
    if (vers->srcfile->flags & RCS_IN_ATTIC)
        warn("conflict: %s has been added, but already exists", finfo->fullname);
    else
        warn("conflict: %s created independently by second party", finfo->fullname);
    return T_CONFLICT;
}

static Ctype classify_removed(struct file_info *finfo, Vers_TS *vers)
{
    if (vers->ts_user) {
        warn("%s should be removed and is still there", finfo->fullname);
        return T_REMOVED;
    }
    if (is_dead(vers))
        return T_REMOVE_ENTRY;
    // The entry's version is the removed revision after a minus sign. "-1.3" against 1.3 is a
    // plain removal; against 1.4 the file was changed after the removal, which is a conflict.
    if (strcmp(vers->vn_rcs, vers->vn_user + 1) == 0)
        return T_REMOVED;
    warn("conflict: removed %s was modified by second party", finfo->fullname);
    return T_CONFLICT;
}

static void warn_lost(struct file_info *finfo)
{
    if (command_name && strcmp(command_name, "update") == 0)
        warn("warning: %s was lost", finfo->fullname);
}

static Ctype classify_entry(struct file_info *finfo, Vers_TS *vers, int aflag)
{
    // A dead revision selected is as good as none: the file was removed there.
    if (is_dead(vers)) {
        // The timestamp test comes first because it is cheap; contents are compared only when it
        // fails. An unchanged file just loses its entry, while local changes make it a conflict.
        if (vers->ts_user && unmodified(vers)) {
            warn("%s is no longer in the repository", finfo->fullname);
            return T_REMOVE_ENTRY;
        }
        if (vers->ts_user && No_Difference(finfo, vers)) {
            warn("conflict: %s is modified but no longer in the repository", finfo->fullname);
            return T_CONFLICT;
        }
        warn("warning: %s is not (any longer) pertinent", finfo->fullname);
        return T_REMOVE_ENTRY;
    }
    if (!vers->ts_user) {
        warn_lost(finfo);
        return T_CHECKOUT;
    }
    if (strcmp(vers->vn_rcs, vers->vn_user) == 0) {
        if (unmodified(vers)) {
            // Changed options call for a new checkout even at the same revision and with an
            // untouched file.
            if (strcmp(entry_options(vers), vers->options) != 0)
                return T_CHECKOUT;
            sticky_ck(finfo, aflag, vers);
            return T_UPTODATE;
        }
        // The timestamps disagree here, so the contents decide: a file that was merely touched is
        // not reported as modified.
        if (No_Difference(finfo, vers)) {
            sticky_ck(finfo, aflag, vers);
            return T_MODIFIED;
        }
        return strcmp(entry_options(vers), vers->options) != 0 ? T_CHECKOUT : T_UPTODATE;
    }
    // The revisions differ from here on. Local changes must be merged, so this comes before the
    // checkout and patch cases, which assume there are none to keep.
    if (!unmodified(vers) && No_Difference(finfo, vers))
        return T_NEEDS_MERGE;
    // A patch is chosen only if the options are unchanged and the file is not in the attic;
    // otherwise the whole file is fetched.
    if (strcmp(entry_options(vers), vers->options) != 0 ||
        (vers->srcfile->flags & RCS_IN_ATTIC))
        return T_CHECKOUT;
    return T_PATCH;
}

Ctype Classify_File(struct file_info *finfo, const char *tag, const char *date,
                    const char *options, int force_tag_match, int aflag, Vers_TS **versp,
                    int pipeout)
{
    Vers_TS *vers = Version_TS(finfo, options, tag, date, force_tag_match, 0);
    Ctype ret;
    // The version selects the helper: null for no entry, "0" for added, "-1.3" for removed, "1.3"
    // for an ordinary entry. Null must be tested first, as the other tests read the string.
    if (!vers->vn_user)
        ret = classify_no_entry(finfo, vers, force_tag_match, pipeout);
    else if (strcmp(vers->vn_user, "0") == 0)
        ret = classify_added(finfo, vers);
    else if (vers->vn_user[0] == '-')
        ret = classify_removed(finfo, vers);
    else
        ret = classify_entry(finfo, vers, aflag);
    // With versp the caller receives the Vers_TS and has to free it; without it the structure is
    // released here.
    if (versp)
        *versp = vers;
    else
        freevers_ts(&vers);
    return ret;
}

const char *Ctype_name(Ctype type)
{
    switch (type) {
    case T_UNKNOWN: return "Unknown";
    case T_CONFLICT: return "Unresolved Conflict";
    case T_NEEDS_MERGE: return "Needs Merge";
    case T_MODIFIED: return "Locally Modified";
    case T_CHECKOUT: return "Needs Checkout";
    case T_ADDED: return "Locally Added";
    case T_REMOVED: return "Locally Removed";
    case T_REMOVE_ENTRY: return "Entry Invalid";
    case T_UPTODATE: return "Up-to-date";
    case T_PATCH: return "Needs Patch";
    default: return "Classify Error";
    }
}

// Returns 1 as soon as one line starts with the marker, else 0. A file that cannot be opened ends
// the run, whereas a read error is only reported and the result so far is returned.
int file_has_markers(const struct file_info *finfo)
{
    FILE *fp = fopen(finfo->file, "r");
    if (!fp)
        error(1, errno, "cannot open %s", finfo->fullname);
    static const char marker[] = ">>>>>>> ";
    // The terminating null is left out, which gives 8: seven ">" and the space. Shorter lines are
    // skipped before the comparison.
    const size_t mlen = sizeof marker - 1;
    int found = 0;
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, fp)) > 0) {
        if ((size_t)n >= mlen && memcmp(line, marker, mlen) == 0) {
            found = 1;
            break;
        }
    }
    if (ferror(fp))
        error(0, errno, "cannot read %s", finfo->fullname);
    if (fclose(fp) == EOF)
        error(0, errno, "cannot close %s", finfo->fullname);
    // getline reuses and grows this one buffer, so a single free after the loop is enough, also
    // after the early break.
    free(line);
    return found;
}
