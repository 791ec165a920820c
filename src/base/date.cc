// Dates as users write them, as revision files store them, and as the
// protocol sends them.
#include "trk.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "getdate.h"

const char *const month_names[] = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec",
};

char *Make_Date(const char *rawdate)
{
    time_t unixtime = get_date(rawdate, nullptr);
    if (unixtime == (time_t)-1)
        error(1, 0, "Can't parse date/time: %s", rawdate);
    return date_from_time_t(unixtime);
}

char *date_from_time_t(time_t unixtime)
{
    struct tm tm;
    if (!gmtime_r(&unixtime, &tm) && !localtime_r(&unixtime, &tm))
        error(1, 0, "internal error: cannot convert time %ld", static_cast<long>(unixtime));
    // Revision files keep two-digit years up to 1999.
    int year = tm.tm_year + (tm.tm_year < 100 ? 0 : 1900);
    char date[96];
    snprintf(date, sizeof date, "%02d.%02d.%02d.%02d.%02d.%02d", year, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return xstrdup(date);
}

// Reads "y.m.d.h.m.s" into six fields; false unless all six are there.
// Each field is capped at six digits so that the text written from them
// stays short whatever the revision file holds.
static bool scan_rcs_date(const char *source, int fields[6])
{
    const char *p = source;
    for (int i = 0; i < 6; i++) {
        if (*p < '0' || *p > '9')
            return false;
        char *end;
        errno = 0;
        long v = strtol(p, &end, 10);
        if (errno || v > 999999)
            return false;
        fields[i] = static_cast<int>(v);
        p = end;
        if (i < 5 && *p++ != '.')
            return false;
    }
    return true;
}

// `dest` needs room for 50 bytes.
void date_to_internet(char *dest, const char *source)
{
    int f[6];
    if (!source || !scan_rcs_date(source, f)) {
        // Not fatal: some callers cannot survive a fatal error here.
        error(0, 0, "internal error: bad date %s", source ? source : "");
        for (int &v : f)
            v = 0;
    }
    int year = f[0] < 100 ? f[0] + 1900 : f[0];
    int month = f[1];
    snprintf(dest, 50, "%d %s %d %02d:%02d:%02d -0000", f[2],
             month < 1 || month > 12 ? "???" : month_names[month - 1], year, f[3], f[4], f[5]);
}
