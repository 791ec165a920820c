// The history command's reader and report: selects the records of a
// history file (history.h has the record format) and prints them as a table.
//
// Memory grows with the records selected, not with the file: the file is
// read in blocks, a record is copied out of the block only when it is
// kept, and a line of any length is read whole.
#ifndef TRK_HISTORY_REPORT_H
#define TRK_HISTORY_REPORT_H

#include <ctime>
#include <string>
#include <vector>

// The record types a report can select (P records are kept but never shown).
#define HISTORY_REPORT_TYPES "TOEFWUCGMAR"

// The one "since" option in force: the last one given wins.
enum history_since {
    HISTORY_SINCE_NONE,
    HISTORY_SINCE_DATE,                 // -D: records from since_date on
    HISTORY_SINCE_REV,                  // -r: from the time of that revision of each file
    HISTORY_SINCE_TAG,                  // -t: from the last T record naming the tag
    HISTORY_SINCE_BACKTO                // -b: from the last record naming the text
};

// A repository prefix (-p, or a module's directory for -m) and the module
// a matching record is then reported under ("" for -p: none).
struct history_repos_entry {
    std::string prefix;
    std::string module;
};

struct history_query {
    char report = 'o';                  // the report: 'T', 'c', 'o', 'm', 'x' or 'e'
    std::string types = "OF";           // the record types it selects
    std::vector<std::string> users;     // "" matches every user; no entries: every user
    bool users_given = false;           // -u was given: reports sort by user first
    bool last = false;                  // -l
    bool working = false;               // -w
    history_since since = HISTORY_SINCE_NONE;
    time_t since_date = 0;              // for HISTORY_SINCE_DATE
    std::string since_text;             // the revision, tag or text of -r, -t, -b
    std::vector<std::string> files;     // -f and the plain arguments
    std::vector<history_repos_entry> repos;
    std::vector<std::string> modules;   // -n and -m
    bool zone_local = false;            // -z LT
    long zone_offset = 0;               // seconds east of UTC otherwise
    std::string zone_name = "+0000";    // shown on every line
};

// Reads history file `fname`, selects, sorts and prints the report through
// trk_output. A missing or unreadable file is fatal ("cannot open history
// file: %s", "error reading history file"); an empty one selects nothing.
// Returns 0.
int history_report(const char *fname, const struct history_query *q);

// The offset east of UTC, in seconds, of a zone the date parser knows
// ("+0100", "EST", "UTC"); false when it knows no such zone.
bool history_zone_offset(const char *zone, long *offset);

#endif
