// The history report over arbitrary log files: the first two bytes choose
// the report and its options, the rest is the history file.
//
// Invariants checked:
//  1. The report never ends the program (a log of any bytes reads).
//  2. Every output line is a record line of a type the report selects,
//     or one of the messages for an empty selection.
//  3. Record lines hold only printable bytes.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "history_report.h"
#include "trk.h"

namespace {

std::string out_text;
void cap_out(const char *s, size_t n)
{
    out_text.append(s, n ? n : strlen(s));
}
void drop(const char *, size_t) {}
void drop_tagged(const char *, const char *) {}
const struct output_hooks hooks = {cap_out, drop, drop, drop_tagged, nullptr, nullptr};

void fatal(void)
{
    abort();                            // invariant 1
}

history_query query_for(uint8_t a, uint8_t b)
{
    static const struct {
        char report;
        const char *types;
    } reports[] = {
        {'o', "OF"}, {'c', "MAR"}, {'T', "T"}, {'m', HISTORY_REPORT_TYPES},
        {'x', "UGCW"}, {'e', HISTORY_REPORT_TYPES},
    };
    history_query q;
    q.report = reports[a % 6].report;
    q.types = reports[a % 6].types;
    q.last = a & 0x08;
    q.working = a & 0x10;
    if (a & 0x20) {
        q.users = {"bob"};
        q.users_given = true;
    }
    switch (b % 5) {
    case 1: q.since = HISTORY_SINCE_DATE; q.since_date = 0x5e000000; break;
    case 2: q.since = HISTORY_SINCE_TAG; q.since_text = "REL"; break;
    case 3: q.since = HISTORY_SINCE_BACKTO; q.since_text = "c"; break;
    default: break;
    }
    if (b & 0x08)
        q.files = {"a", "x/y"};
    if (b & 0x10)
        q.repos = {{"proj", "proj"}};
    if (b & 0x20)
        q.modules = {"proj"};
    if (b & 0x40) {
        q.zone_offset = -3600;
        q.zone_name = "-0100";
    }
    return q;
}

bool is_message(const std::string &line)
{
    return line == "No records selected." || line.rfind("No tag found: ", 0) == 0
           || line.rfind("No module, file or repository with: ", 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static std::string path = [] {
        trk_output_hooks = &hooks;
        error_exit_hook = fatal;
        const char *tmp = getenv("TMPDIR");
        return std::string(tmp && *tmp ? tmp : "/tmp") + "/history-fuzz." +
               std::to_string((long)getpid());
    }();
    if (size < 2)
        return 0;
    history_query q = query_for(data[0], data[1]);
    FILE *fp = fopen(path.c_str(), "wb");
    if (!fp)
        return 0;
    fwrite(data + 2, 1, size - 2, fp);
    fclose(fp);

    out_text.clear();
    history_report(path.c_str(), &q);
    unlink(path.c_str());

    size_t start = 0;
    while (start < out_text.size()) {
        size_t nl = out_text.find('\n', start);
        if (nl == std::string::npos)
            abort();                    // every line ends
        std::string line = out_text.substr(start, nl - start);
        start = nl + 1;
        if (is_message(line))
            continue;
        bool tag_marker = q.since == HISTORY_SINCE_TAG && line[0] == 'T';
        if (line.size() < 2 || line[1] != ' '
            || (!strchr(q.types.c_str(), line[0]) && !tag_marker))
            abort();                    // invariant 2
        for (unsigned char c : line)
            if (c < 0x20 || c >= 0x7f)
                abort();                // invariant 3
    }
    return 0;
}
