// annotate: print each line of a revision with the revision that last
// changed it, its author and its date; and the file labels of the diffs.
#include "trk.h"

#include <getopt.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "rcs.h"
#include "recurse.h"
#include "tag.h"
#include "client.h"
#include "ignore.h"

// Selects one revision per file and has RCS_deltas produce the annotated lines, either in this
// process or through a server. annotate turns the options into a single request, then passes it to
// the client half or to the recursion, which hands it to annotate_fileproc. The request only
// borrows its strings, so the date must stay allocated until either path returns. make_file_label
// shares no state with the command; it builds a -L argument that labels one side of a diff.
static const char *const annotate_usage[] = {
    "Usage: %s %s [-lRf] [-r rev|-D date] [files...]\n",
    "\t-l\tLocal directory only, no recursion.\n",
    "\t-R\tProcess directories recursively.\n",
    "\t-f\tUse head revision if tag/date not found.\n",
    "\t-r rev\tAnnotate file as of specified revision/tag.\n",
    "\t-D date\tAnnotate file as of specified date.\n",
    "(Specify the --help global option for a list of other help options)\n",
    nullptr,
};

// The request of one run, handed to the file callback.
struct annotate_request {
    const char *tag;                    // -r, or null
    const char *date;                   // -D in the revision-file form, or null
    int force_tag_match;                // 0 after -f
};

static int annotate_fileproc(void *callerdat, struct file_info *finfo)
{
    const annotate_request *req = static_cast<const annotate_request *>(callerdat);
    // A file without revision data counts as a failure, whereas one that lacks the requested tag
    // or date is skipped below with status 0 and no header.
    if (finfo->rcs == nullptr)
        return 1;
    char *version = RCS_getversion(finfo->rcs, req->tag, req->date, req->force_tag_match,
                                   nullptr);
    if (version == nullptr)
        return 0;
    // The header goes out through trk_outerr, apart from the annotated lines, so redirecting
    // standard output captures the annotations without it.
    trk_outerr("Annotations for ", 0);
    trk_outerr(finfo->fullname, 0);
    trk_outerr("\n***************\n", 0);
    RCS_deltas(finfo->rcs, nullptr, nullptr, version, RCS_ANNOTATE, nullptr, nullptr,
               nullptr, nullptr);
    free(version);
    return 0;
}

static int annotate_as_client(int argc, char **argv, int local, const annotate_request *req)
{
    // The connection must exist before any argument is sent, and the request name goes last
    // because it makes the server act on what came before.
    start_server();
    ign_setup();
    if (local)
        send_arg("-l");
    if (!req->force_tag_match)
        send_arg("-f");
    option_with_arg("-r", req->tag);
    if (req->date != nullptr)
        client_senddate(req->date);
    send_files(argc, argv, local, 0, SEND_NO_CONTENTS);
    send_file_names(argc, argv, SEND_EXPAND_WILD);
    send_to_server("annotate\n", 0);
    return get_responses_and_close();
}

int annotate(int argc, char **argv)
{
    if (argc == -1)
        usage(annotate_usage);
    int local = 0;
    annotate_request req = {nullptr, nullptr, 1};
    char *date = nullptr;
    // Zero makes getopt start afresh, since an earlier scan in the same process has moved optind.
    optind = 0;
    for (int c; (c = getopt(argc, argv, "+lr:D:fR")) != -1;) {
        switch (c) {
        case 'l': local = 1; break;
        case 'R': break;
        case 'r': req.tag = optarg; break;
        case 'D':
            // A repeated -D replaces the earlier date, so the old string is released first.
            free(date);
            date = Make_Date(optarg);
            break;
        case 'f': req.force_tag_match = 0; break;
        default: usage(annotate_usage);
        }
    }
    argc -= optind;
    argv += optind;
    req.date = date;

    if (client_active) {
        int err = annotate_as_client(argc, argv, local, &req);
        free(date);
        return err;
    }

    if (req.tag != nullptr)
        tag_check_valid(req.tag, argc, argv, local, 0, "");
    int err = start_recursion(annotate_fileproc, nullptr, nullptr, nullptr, &req, argc, argv,
                              local, SCAN_LOCAL, 0, 1, nullptr, 1);
    free(date);
    return err;
}

// Returns a new string that the caller must free. With path a.c and rev 1.2 it is "-La.c", a tab,
// the date, a tab and "1.2"; if the revision's time can't be found, the date is empty but both
// tabs remain.
char *make_file_label(const char *path, const char *rev, RCSNode *rcs)
{
    std::string label = std::string("-L") + path;
    if (rev != nullptr) {
        char datebuf[MAXDATELEN];
        datebuf[0] = '\0';
        std::string when;
        if (rcs != nullptr && RCS_getrevtime(rcs, rev, datebuf, 0) != (time_t)-1) {
            char *printable = printable_date(datebuf);
            when = printable;
            free(printable);
        }
        label += "\t" + when + "\t" + rev;
        return xstrdup(label.c_str());
    }
    // The caller works in the file's directory, where the working file is
    // known by its last component.
    struct stat sb;
    if (stat(last_component(path), &sb) < 0) {
        error(0, 0, "could not get info for `%s'", path);
        return xstrdup(label.c_str());
    }
    struct tm *tm = gmtime(&sb.st_mtime);
    if (tm == nullptr)
        return xstrdup(label.c_str());
    char datebuf[64];
    // struct tm counts years from 1900 and months from 0, so tm_year 100 and tm_mon 0 print as
    // 2000/01.
    snprintf(datebuf, sizeof datebuf, "%04d/%02d/%02d %02d:%02d:%02d", tm->tm_year + 1900,
             tm->tm_mon + 1, tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec);
    label += std::string("\t") + datebuf;
    return xstrdup(label.c_str());
}
