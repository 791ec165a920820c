// status: the classification of each working file in words, with its
// working, repository and sticky information and optionally its tags.
#include <getopt.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ignore.h"
#include "recurse.h"
#include "trk.h"
#include "vers_ts.h"
#include "client.h"

// Prints one block of text per file, comparing what the entry records with what the repository
// holds. trkstatus parses the options and either sends the request through status_as_client or
// walks the directories. For each file status_fileproc gets a classification and a Vers_TS from
// Classify_File, builds the block in a string with the help of status_word and print_sticky, and
// writes it through out. With -v it then walks the file's symbols with tag_line_proc. The options
// reach the walk through callerdat, so no file-level state is shared.
static const char *const status_usage[] = {
    "Usage: %s %s [-vlR] [files...]\n",
    "\t-v\tVerbose format; includes tag information for the file\n",
    "\t-l\tProcess this directory only (not recursive).\n",
    "\t-R\tProcess directories recursively.\n",
    "(Specify the --help global option for a list of other help options)\n",
    nullptr,
};

struct status_options {
    int long_format;                    // -v
    int local;                          // -l
};

static void out(const std::string &s)
{
    trk_output(s.data(), s.size());
}

// A conflict mark matters only for T_MODIFIED; with another status the plain name from Ctype_name
// is used even if ts_conflict is set. The caller does not free the result.
static const char *status_word(Ctype status, const Vers_TS *vers)
{
    if (status == T_MODIFIED && vers->ts_conflict)
        return "File had conflicts on merge";
    return Ctype_name(status);
}

// Appends to s and prints nothing itself. The caller must have checked that entdata is not null.
// With really_quiet the "(none)" lines are dropped, while values that are set still appear.
static void print_sticky(const Vers_TS *vers, std::string &s)
{
    const Entnode *edata = vers->entdata;
    if (!edata->tag) {
        if (!really_quiet)
            s += "   Sticky Tag:\t\t(none)\n";
    } else if (!vers->vn_rcs) {
        // The entry has a tag but no repository revision was found. This test precedes the branch
        // lookup below, which needs srcfile and falls back on vn_rcs.
        s += std::string("   Sticky Tag:\t\t") + edata->tag + " - MISSING from RCS file!\n";
    } else if (isdigit((unsigned char)edata->tag[0])) {
        s += std::string("   Sticky Tag:\t\t") + edata->tag + "\n";
    } else {
        // Stays null for a tag that is not a branch, and then vn_rcs is shown. A tag REL at
        // revision 1.4 gives "REL (revision: 1.4)"; on branch 1.4.2 it gives "REL (branch:
        // 1.4.2)". The string is ours to free, and freeing null does nothing.
        char *branch = nullptr;
        if (RCS_nodeisbranch(vers->srcfile, edata->tag))
            branch = RCS_whatbranch(vers->srcfile, edata->tag);
        s += std::string("   Sticky Tag:\t\t") + edata->tag + " (" +
             (branch ? "branch" : "revision") + ": " + (branch ? branch : vers->vn_rcs) +
             ")\n";
        free(branch);
    }
    if (edata->date)
        s += std::string("   Sticky Date:\t\t") + edata->date + "\n";
    else if (!really_quiet)
        s += "   Sticky Date:\t\t(none)\n";
    // An empty options string counts as none, just like a null one.
    if (edata->options && edata->options[0])
        s += std::string("   Sticky Options:\t") + edata->options + "\n";
    else if (!really_quiet)
        s += "   Sticky Options:\t(none)\n";
}

// Called by walklist for each symbol: the key is the tag name, the data its revision, and closure
// the RCSNode that status_fileproc passes in. Returning 0 lets the walk continue.
static int tag_line_proc(Node *p, void *closure)
{
    RCSNode *rcs = (RCSNode *)closure;
    const char *rev = (const char *)p->data;
    char *branch = nullptr;
    if (RCS_nodeisbranch(rcs, p->key))
        branch = RCS_whatbranch(rcs, p->key);
    char buf[64];
    std::string line = "\t" + std::string(p->key);
    // The count includes the leading tab: REL1 makes 5 characters and gets 21 spaces. A name of 25
    // characters or more gets none, and the tab in buf still separates the columns.
    if (line.size() < 26)
        line.append(26 - line.size(), ' ');
    snprintf(buf, sizeof buf, "\t(%s: ", branch ? "branch" : "revision");
    line += buf;
    line += branch ? branch : rev;
    line += ")\n";
    free(branch);
    out(line);
    return 0;
}

static int status_fileproc(void *callerdat, struct file_info *finfo)
{
    const struct status_options *opt = (const struct status_options *)callerdat;
    Vers_TS *vers = nullptr;
    // Fills vers, which the rest of the function reads and freevers_ts releases at the end;
    // nothing from it may be kept beyond that.
    Ctype status = Classify_File(finfo, nullptr, nullptr, nullptr, 1, 0, &vers, 0);
    const char *sstat = status_word(status, vers);

    std::string s(67, '=');
    s += "\n";
    if (!vers->ts_user) {
        s += std::string("File: no file ") + finfo->file + "\t\tStatus: " + sstat + "\n\n";
    } else {
        char buf[64];
        snprintf(buf, sizeof buf, "File: %-17s\tStatus: ", finfo->file);
        s += buf;
        s += std::string(sstat) + "\n\n";
    }

    // Null must be tested before the characters are read. The "0" of an added file is matched in
    // full, so it is reported as new and not as a revision. When server_active is set the ts_rcs
    // column is left out, so the line ends after the revision.
    if (!vers->vn_user)
        s += std::string("   Working revision:\tNo entry for ") + finfo->file + "\n";
    else if (vers->vn_user[0] == '0' && vers->vn_user[1] == '\0')
        s += "   Working revision:\tNew file!\n";
    else if (server_active)
        s += std::string("   Working revision:\t") + vers->vn_user + "\n";
    else
        s += std::string("   Working revision:\t") + vers->vn_user + "\t" + vers->ts_rcs + "\n";

    if (!vers->vn_rcs)
        s += "   Repository revision:\tNo revision control file\n";
    else
        s += std::string("   Repository revision:\t") + vers->vn_rcs + "\t" +
             vers->srcfile->path + "\n";

    // These tests are what allows print_sticky to use entdata unchecked; a file without an entry
    // gets no sticky lines.
    if (vers->entdata && vers->entdata->type == ENT_FILE && vers->vn_user)
        print_sticky(vers, s);
    // The block goes out before the tags, because tag_line_proc writes directly instead of adding
    // to s.
    out(s);

    if (opt->long_format && vers->srcfile) {
        out("\n   Existing Tags:\n");
        List *symbols = RCS_symbols(vers->srcfile);
        // A null list and an empty one both lead to the "No Tags Exist" line.
        if (symbols && !list_isempty(symbols))
            walklist(symbols, tag_line_proc, vers->srcfile);
        else
            out("\tNo Tags Exist\n");
    }
    out("\n");
    freevers_ts(&vers);
    return 0;
}

static Dtype status_dirproc(void *, const char *, const char *, const char *update_dir,
                            List *)
{
    if (!quiet)
        error(0, 0, "Examining %s", update_dir);
    return R_PROCESS;
}

static int status_as_client(int argc, char **argv, const struct status_options *opt)
{
    start_server();
    ign_setup();
    if (opt->long_format)
        send_arg("-v");
    if (opt->local)
        send_arg("-l");
    send_files(argc, argv, opt->local, 0, 0);
    send_file_names(argc, argv, SEND_EXPAND_WILD);
    // Sent last, after the options, file states and names it applies to; the answers are read
    // next.
    send_to_server("status\n", 0);
    return get_responses_and_close();
}

int trkstatus(int argc, char **argv)
{
    if (argc == -1)
        usage(status_usage);
    // Lives on this stack frame, which is enough because both users of its address finish before
    // trkstatus returns.
    struct status_options opt = {0, 0};
    optind = 0;
    for (int c; (c = getopt(argc, argv, "+vlR")) != -1;) {
        switch (c) {
        case 'v': opt.long_format = 1; break;
        case 'l': opt.local = 1; break;
        // Undoes an earlier -l, so the later of the two options wins.
        case 'R': opt.local = 0; break;
        default: usage(status_usage);
        }
    }
    argc -= optind;
    argv += optind;
    wrap_setup();
    if (client_active)
        return status_as_client(argc, argv, &opt);
    return start_recursion(status_fileproc, nullptr, status_dirproc, nullptr, &opt, argc,
                           argv, opt.local, SCAN_LOCAL, 0, 1, nullptr, 1);
}
