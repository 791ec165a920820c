// Gathering a file's entry, working-file time stamp and revision into one
// record, and comparing the working file with its revision.
#include "vers_ts.h"

#include <sys/stat.h>
#include <utime.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "trk.h"

void (*vers_server_modtime_hook)(struct file_info *finfo, Vers_TS *vers);
void (*vers_server_update_entries_hook)(const char *file, const char *update_dir,
                                        const char *repository, int merged);
int (*vers_special_file_mismatch_hook)(struct file_info *finfo, const char *rev);

static char *concat(const char *a, const char *b)
{
    size_t la = strlen(a), lb = strlen(b);
    char *s = (char *)xmalloc(la + lb + 1);
    memcpy(s, a, la);
    memcpy(s + la, b, lb + 1);
    return s;
}

// Step 1: what the entry says. The "D" timestamp only tells the server's
// time_stamp_server that the client reported the file modified without an
// entry; the rest of the program must not see an entry there.
static void take_entry(Vers_TS *vers, Entnode *ent, const struct stickydirtag *sdtp,
                       const char *options, const char *tag, const char *date)
{
    int aflag = sdtp && sdtp->aflag;
    if (ent->type == ENT_SUBDIR) {
        vers->entdata = ent;
    } else if (strcmp(ent->timestamp, "D") != 0) {
        vers->vn_user = xstrdup(ent->version);
        vers->ts_rcs = xstrdup(ent->timestamp);
        vers->ts_conflict = xstrdup(ent->conflict);
        if (!tag && !aflag)
            vers->tag = xstrdup(ent->tag);
        if (!date && !aflag)
            vers->date = xstrdup(ent->date);
        vers->entdata = ent;
    }
    if ((!options || !*options) && !aflag)
        vers->options = xstrdup(ent->options);
}

// Sets the working file's times to the revision's date; a read-only file
// is made writable for the moment, as some systems require.
static void set_file_time(struct file_info *finfo, Vers_TS *vers)
{
    if (server_active) {
        if (vers_server_modtime_hook)
            vers_server_modtime_hook(finfo, vers);
        return;
    }
    time_t t = RCS_getrevtime(vers->srcfile, vers->vn_rcs, nullptr, 0);
    if (t == (time_t)-1)
        return;
    struct utimbuf ut = {t, t};
    // Setting explicit times needs ownership, not write permission, here:
    // the detour through the mode is only for systems that refuse it.
    if (utime(finfo->file, &ut) == 0)
        return;
    struct stat sb;
    bool made_writable = false;
    if (stat(finfo->file, &sb) == 0 && !(sb.st_mode & S_IWUSR)) {
        made_writable = chmod(finfo->file, sb.st_mode | S_IWUSR) == 0;
    }
    (void)utime(finfo->file, &ut);
    if (made_writable)
        (void)chmod(finfo->file, sb.st_mode & 07777);
}

Vers_TS *Version_TS(struct file_info *finfo, const char *options, const char *tag,
                    const char *date, int force_tag_match, int set_time)
{
    Vers_TS *vers = (Vers_TS *)xmalloc(sizeof *vers);
    memset(vers, 0, sizeof *vers);

    Node *p = nullptr;
    struct stickydirtag *sdtp = nullptr;
    if (finfo->entries) {
        p = findnode_fn(finfo->entries, finfo->file);
        sdtp = (struct stickydirtag *)finfo->entries->list->data;
    }
    Entnode *entdata = p ? (Entnode *)p->data : nullptr;
    if (entdata)
        take_entry(vers, entdata, sdtp, options, tag, date);

    if (options && *options) {
        free(vers->options);
        vers->options = xstrdup(options);
    } else if ((!vers->options || !*vers->options) && finfo->rcs) {
        // The file's own mode is how the server tells a client that a file is binary.
        if (const char *mode = RCS_getexpand(finfo->rcs)) {
            free(vers->options);
            vers->options = concat("-k", mode);
        }
    }
    if (!vers->options)
        vers->options = xstrdup("");

    if (tag || date) {
        free(vers->tag);
        free(vers->date);
        vers->tag = xstrdup(tag);
        vers->date = xstrdup(date);
    } else if (!vers->entdata && sdtp && !sdtp->aflag) {
        if (!vers->tag) {
            vers->tag = xstrdup(sdtp->tag);
            vers->nonbranch = sdtp->nonbranch;
        }
        if (!vers->date)
            vers->date = xstrdup(sdtp->date);
    }

    RCSNode *rcsdata = nullptr;
    if (finfo->rcs) {
        rcsdata = finfo->rcs;
        rcsdata->refcount++;
    } else if (finfo->repository && !client_active) {
        // A client's repository is the server's: a local file of that name is not it.
        rcsdata = RCS_parse(finfo->file, finfo->repository);
    }
    if (rcsdata) {
        vers->srcfile = rcsdata;
        if (vers->tag && strcmp(vers->tag, TAG_BASE) == 0) {
            vers->vn_rcs = xstrdup(vers->vn_user);
            vers->vn_tag = xstrdup(vers->vn_user);
        } else {
            int simple = 0;
            vers->vn_rcs = RCS_getversion(rcsdata, vers->tag, vers->date, force_tag_match,
                                          &simple);
            if (vers->vn_rcs)
                vers->vn_tag = xstrdup(simple ? vers->tag : vers->vn_rcs);
        }
        if (set_time && vers->vn_rcs)
            set_file_time(finfo, vers);
    }

    if (finfo->entries) {
        if (server_active)
            time_stamp_server(finfo->file, vers, entdata);
        else
            vers->ts_user = time_stamp(finfo->file);
    }
    return vers;
}

void time_stamp_server(const char *file, Vers_TS *vers_ts, Entnode *entdata)
{
    struct stat sb;
    if (lstat(file, &sb) == 0) {
        vers_ts->ts_user = time_stamp(file);
        return;
    }
    if (errno != ENOENT)
        error(1, errno, "cannot stat temp file");
    // Not sent by the client: its entry says unchanged, modified, or lost.
    if (!entdata)
        vers_ts->ts_user = nullptr;
    else if (entdata->timestamp[0] == '=')
        vers_ts->ts_user = xstrdup(vers_ts->ts_rcs);
    else if (strcmp(entdata->timestamp, "M") == 0 || strcmp(entdata->timestamp, "D") == 0)
        vers_ts->ts_user = xstrdup("Is-modified");
    else
        vers_ts->ts_user = nullptr;
}

void freevers_ts(Vers_TS **versp)
{
    Vers_TS *v = *versp;
    if (!v)
        return;
    if (v->srcfile)
        freercsnode(&v->srcfile);
    free(v->vn_user);
    free(v->vn_rcs);
    free(v->vn_tag);
    free(v->ts_user);
    free(v->ts_rcs);
    free(v->options);
    free(v->ts_conflict);
    free(v->tag);
    free(v->date);
    free(v);
    *versp = nullptr;
}

int No_Difference(struct file_info *finfo, Vers_TS *vers)
{
    if ((vers->ts_user && strcmp(vers->ts_user, "Is-modified") == 0) || !vers->srcfile)
        return 1;
    // Without an entry the question is whether the file is the revision
    // the caller is deciding about, not whatever the head happens to be.
    const char *rev = vers->vn_user ? vers->vn_user : vers->vn_rcs;
    if (preserve_perms && vers_special_file_mismatch_hook &&
        vers_special_file_mismatch_hook(finfo, rev))
        return 1;
    const char *options = vers->entdata && vers->entdata->type == ENT_FILE
                              ? vers->entdata->options : "";
    char *opts = xstrdup(options);
    int differs = RCS_cmp_file(vers->srcfile, rev, opts, finfo->file);
    if (differs != 0) {
        free(opts);
        return 1;
    }
    if (finfo->entries) {
        char *ts = time_stamp(finfo->file);
        Register(finfo->entries, finfo->file, rev, ts, opts, vers->tag, vers->date, nullptr);
        free(ts);
        if (server_active && vers_server_update_entries_hook)
            vers_server_update_entries_hook(finfo->file, finfo->update_dir,
                                            finfo->repository, 0);
        Node *p = findnode_fn(finfo->entries, finfo->file);
        vers->entdata = p ? (Entnode *)p->data : nullptr;
    }
    free(opts);
    return 0;
}
