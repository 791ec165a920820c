// Free-form dates and times written by people ("yesterday", "2 weeks ago",
// "1999-12-31 23:00 GMT", "12/31/99 11pm") turned into seconds since the epoch.
#ifndef TRK_GETDATE_H
#define TRK_GETDATE_H

#include <ctime>

// Parses `p` relative to *now (null: the current time) and returns seconds
// since the epoch, or -1 for text that does not parse or a date that cannot
// be converted (years outside 1970-2038, impossible fields, overflow).
// Dates without a zone are taken in the local zone (TZ); every call starts
// from a fresh state, so calls are independent of each other.
time_t get_date(const char *p, const time_t *now);

#endif
