// history: the report of the repository's history log.
#include <getopt.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client.h"
#include "getdate.h"
#include "ignore.h"
#include "history.h"
#include "history_report.h"
#include "modules.h"
#include "trk.h"

// Turns the history command line into a single query and either has it reported here or passes the
// options on to a server. history() parses first in both cases, so a bad option ends the command
// before any connection is opened. On the client, the untouched argument vector is then scanned
// again and sent option by option. Otherwise the remaining arguments become files, the user list
// and module directories are completed, and history_report gets the query with the log's path. The
// getopt scans share one option string and the global optind, which each scan resets and leaves at
// the first file argument.
static const char *const history_usage[] = {
    "Usage: %s %s [-report] [-flags] [-options args] [files...]\n",
    "  One report (the default is -o):\n",
    "\t-T\t\tAll tag records.\n",
    "\t-c\t\tCommitted files (modified, added, removed).\n",
    "\t-o\t\tModules checked out and not released.\n",
    "\t-m module\tEverything about a module (repeatable).\n",
    "\t-x types\tRecords of the given types, from TOEFWUCGMAR.\n",
    "\t-e\t\tEverything: records of every type.\n",
    "  Flags:\n",
    "\t-a\t\tEvery user (the default is only you).\n",
    "\t-l\t\tOnly the last record per file (-c) or module (-m).\n",
    "\t-w\t\tThe working directory must match as well.\n",
    "  Options:\n",
    "\t-D date\t\tSince the date.\n",
    "\t-b text\t\tBack to the last record with text in its module, file or\n",
    "\t\t\trepository.\n",
    "\t-f file\t\tFor the file (repeatable; also the plain arguments).\n",
    "\t-n module\tIn the module (repeatable).\n",
    "\t-p repository\tIn the repository directory (repeatable).\n",
    "\t-r rev\t\tSince that revision or tag of each file.\n",
    "\t-t tag\t\tSince the last tag record for the tag.\n",
    "\t-u user\t\tFor the user (repeatable).\n",
    "\t-z zone\t\tTimes in the zone (LT: local time; e.g. -z -0700).\n",
    "\t-X file\t\tRead another history file.\n",
    "(Specify the --help global option for a list of other help options)\n",
    nullptr,
};

struct history_options {
    history_query q;
    int reports = 0;                    // report selectors given
    bool module_report = false;         // -m seen (it may repeat)
    const char *other_file = nullptr;   // -X
    // Letters of repeated -x options add up here: -x T -x O gives "TO".
    std::string extract_types;          // -x
    // Kept apart from q.modules, which -n fills too, because only modules named by -m have their
    // directories looked up.
    std::vector<std::string> report_modules;   // -m
    bool all_users = false;
};

// Another history file named by the user (-X). The one place where a
// file of the user's choice is read: a server must refuse it here.
static void history_other_file(history_options *o, const char *file)
{
    if (server_active)
        error(1, 0, "history -X cannot read another history file on the server");
    o->other_file = file;
}

// The leading + stops getopt at the first argument that is not an option, so everything from there
// on is a file name. A ? is accepted as an option only to reach the usage text.
static const char history_options_string[] = "+Tacelow?D:b:f:m:n:p:r:t:u:x:X:z:";

// The result points either at the -X argument or into *buf, so buf must outlive every use of it.
static const char *history_file_name(const history_options &o, std::string *buf)
{
    if (o.other_file)
        return o.other_file;
    *buf = std::string(TRKroot_directory ? TRKroot_directory : "") + "/" TRKROOTADM "/"
           TRKROOTADM_HISTORY;
    return buf->c_str();
}

static void select_report(history_options *o, char report, const char *types)
{
    // A repeated -m counts as one report, so -m a -m b passes the check for a single report type.
    // Any other selector counts each time it gets here, and even -c -c is refused.
    if (report == 'm') {
        if (o->module_report)
            return;
        o->module_report = true;
    }
    o->reports++;
    o->q.report = report;
    o->q.types = types;
}

// The since-options exclude each other: the last one given wins.
static void set_since(history_query *q, history_since since, const char *warning)
{
    // Only a change of kind draws the warning; a second -D silently replaces the first. The caller
    // stores the value afterwards, and since tells how since_text is to be read, as -b, -r and -t
    // share it.
    if (q->since != HISTORY_SINCE_NONE && q->since != since)
        error(0, 0, "%s", warning);
    q->since = since;
}

static void set_zone(history_query *q, const char *zone)
{
    // LT matches in either case. The tests run left to right and stop at the first mismatch, so a
    // shorter string is not read past its terminator.
    if (toupper((unsigned char)zone[0]) == 'L' && toupper((unsigned char)zone[1]) == 'T'
        && zone[2] == '\0') {
        q->zone_local = true;
        q->zone_name = zone;
        return;
    }
    long offset;
    // An unknown zone is reported but does not end the command; the zone set before it stays in
    // force.
    if (!history_zone_offset(zone, &offset)) {
        error(0, 0, "%s is not a known time zone", zone);
        return;
    }
    q->zone_local = false;
    q->zone_offset = offset;
    q->zone_name = zone;
}

static void parse_options(int argc, char **argv, history_options *o)
{
    history_query *q = &o->q;
    // Zero, rather than one, makes GNU getopt start afresh and read the leading + again, whatever
    // an earlier scan left behind.
    optind = 0;
    for (int c; (c = getopt(argc, argv, history_options_string)) != -1;) {
        switch (c) {
        case 'T': select_report(o, 'T', "T"); break;
        case 'c': select_report(o, 'c', "MAR"); break;
        case 'o': select_report(o, 'o', "OF"); break;
        case 'e': select_report(o, 'e', HISTORY_REPORT_TYPES); break;
        case 'm':
            select_report(o, 'm', HISTORY_REPORT_TYPES);
            q->modules.push_back(optarg);
            o->report_modules.push_back(optarg);
            break;
        case 'x':
            // Each letter is checked before the query changes, and one bad letter ends the
            // command.
            for (const char *p = optarg; *p; p++)
                if (!strchr(HISTORY_REPORT_TYPES, *p))
                    error(1, 0, "%c is not a valid report type", *p);
            // Only the first -x counts as a report; later ones just extend the letters. The test
            // on reports makes that first one count whatever letter the query started with.
            if (q->report != 'x' || o->reports == 0)
                select_report(o, 'x', "");
            o->extract_types += optarg;
            q->types = o->extract_types;
            break;
        case 'a': o->all_users = true; break;
        case 'l': q->last = true; break;
        case 'w': q->working = true; break;
        case 'D': {
            time_t t = get_date(optarg, nullptr);
            // get_date signals failure with -1, so that value cannot be used as a date.
            if (t == (time_t)-1)
                error(1, 0, "Can't parse date/time: %s", optarg);
            set_since(q, HISTORY_SINCE_DATE, "date overriding rev/tag/backto");
            q->since_date = t;
            break;
        }
        case 'b':
            set_since(q, HISTORY_SINCE_BACKTO, "backto overriding date/rev/tag");
            q->since_text = optarg;
            break;
        case 'r':
            set_since(q, HISTORY_SINCE_REV, "rev overriding date/tag/backto");
            q->since_text = optarg;
            break;
        case 't':
            set_since(q, HISTORY_SINCE_TAG, "tag overriding date/marker/file/repos");
            q->since_text = optarg;
            break;
        case 'f': q->files.push_back(optarg); break;
        case 'n': q->modules.push_back(optarg); break;
        case 'p': q->repos.push_back({optarg, ""}); break;
        case 'u':
            q->users.push_back(optarg);
            // Tells names given with -u from the caller's own name, which history() adds to the
            // same list by default.
            q->users_given = true;
            break;
        case 'X': history_other_file(o, optarg); break;
        case 'z': set_zone(q, optarg); break;
        default: usage(history_usage);
        }
    }
    if (o->reports > 1)
        error(1, 0, "Only one report type allowed from: \"-Tcomxe\".");
}

// -m: the module's records are also those in its repository directories.
static history_query *module_query;
// The callback has no parameter for the caller's own data, so these two statics carry the query
// and the current module name to it. They are set only while add_module_directories runs.
static const char *module_reported;

static int module_dir_proc(int *pargc, char **argv, const char *, const char *, const char *,
                           int, int, const char *, const char *)
{
    if (*pargc > 0 && argv[0] && argv[0][0])
        module_query->repos.push_back({argv[0], module_reported});
    return 0;
}

// Adds a directory entry for each -m module, paired with the module's name, whereas -p entries
// carry an empty name. Without a modules database, every name is taken as a directory.
static void add_module_directories(history_query *q, const std::vector<std::string> &mods)
{
    DBM *db = open_module();
    module_query = q;
    for (const std::string &m : mods) {
        // The key length leaves out the terminating null.
        datum key = {const_cast<char *>(m.data()), (int)m.size()};
        module_reported = m.c_str();
        if (db && mydbm_fetch(db, key).dptr)
            do_module(db, m.c_str(), PATCH, "History", module_dir_proc, nullptr, 0, 0, 0,
                      nullptr);
        else
            q->repos.push_back({m, m});   // no definition: a directory of that name
    }
    module_query = nullptr;
    module_reported = nullptr;
    close_module(db);
}

// The client's half: the options go to the server as arguments, in the
// order given (the last since-option wins there as here), a date in the
// client's own reading of it. argc and argv are the whole command line,
// already checked by parse_options.
static int history_as_client(int argc, char **argv)
{
    // This scan comes before start_server so that -X is refused without opening a connection.
    optind = 0;
    for (int c; (c = getopt(argc, argv, history_options_string)) != -1;)
        if (c == 'X')
            error(1, 0, "-X option not useful with client/server");
    start_server();
    ign_setup();
    optind = 0;
    for (int c; (c = getopt(argc, argv, history_options_string)) != -1;) {
        // client_senddate replaces both sends below, and the string from Make_Date is freed here.
        if (c == 'D') {
            char *date = Make_Date(optarg);
            client_senddate(date);
            free(date);
            continue;
        }
        // Options are sent in separated form: -ac goes as -a and -c, and -uann as -u followed by
        // ann.
        char opt[3] = {'-', static_cast<char>(c), '\0'};
        send_arg(opt);
        if (optarg != nullptr)
            send_arg(optarg);
    }
    // Ends the options, so a file name starting with a dash is not parsed as one by the server.
    send_arg("--");
    for (int i = optind; i < argc; i++)
        send_arg(argv[i]);
    send_to_server("history\n", 0);
    return get_responses_and_close();
}

int history(int argc, char **argv)
{
    if (argc == -1)
        usage(history_usage);
    history_options o;
    parse_options(argc, argv, &o);
    if (client_active)
        return history_as_client(argc, argv);
    // Must follow the client branch, which needs the whole vector. For "history -c a b", argc is 4
    // and optind 2, leaving the two files a and b.
    argc -= optind;
    argv += optind;

    history_query *q = &o.q;
    for (int i = 0; i < argc; i++)
        q->files.push_back(argv[i]);
    // With -a the caller's name is not added, but names from -u stay in the list.
    if (o.all_users)
        q->users.push_back("");
    else if (q->users.empty())
        q->users.push_back(getcaller());
    if (o.module_report)
        add_module_directories(q, o.report_modules);
    // Declared here so that the path built in it lasts through the history_report call.
    std::string buf;
    return history_report(history_file_name(o, &buf), q);
}
