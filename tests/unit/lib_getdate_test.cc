// The date parser against a pinned "now", in UTC and in a zone with
// daylight-saving time.
#include "getdate.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// Pins TZ for one test and puts the old value back afterwards.
class GetDate : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The value is copied into a string because the pointer from getenv need not survive the
        // setenv that follows in zone().
        const char *tz = getenv("TZ");
        had_tz = tz != nullptr;
        if (tz)
            old_tz = tz;
        zone("UTC");
    }
    void TearDown() override
    {
        // A TZ that was unset is removed again, since an empty TZ is a zone setting of its own and
        // not the same as none.
        if (had_tz)
            setenv("TZ", old_tz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    static void zone(const char *tz)
    {
        // setenv changes only the environment; tzset makes the C library take up the new zone at
        // once.
        setenv("TZ", tz, 1);
        tzset();
    }
    bool had_tz = false;
    std::string old_tz;
};

// Expected values for fixed instants. timegm ignores TZ, so these do not move when a test calls
// zone(). struct tm counts years from 1900 and months from 0: utc(2024, 3, 15) stores 124, 2 and
// 15.
time_t utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0)
{
    struct tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return timegm(&tm);
}

// Reads the fields in the zone set at the time of the call, so zone() has to come first.
time_t local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0)
{
    struct tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // With -1 mktime decides by the zone's rules. The 0 left by the initializer would mean
    // standard time and put noon on July 4 at 17:00 UTC instead of 16:00.
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// A want of -1 says that the parser must refuse the text.
struct Case {
    const char *text;
    time_t want;
};

// The input is added to the message because all rows fail on the same line.
void check(const Case *cases, size_t n, time_t now)
{
    for (size_t i = 0; i < n; i++)
        EXPECT_EQ(cases[i].want, get_date(cases[i].text, &now)) << "input \"" << cases[i].text << "\"";
}

// Five hours west of UTC, four from the second Sunday of March to the first Sunday of November; in
// 2024 that is March 10 to November 3. Spelling out the rules avoids a lookup in the zone
// database.
const char *const EST_EDT = "EST5EDT,M3.2.0,M11.1.0";

} // namespace

TEST_F(GetDate, AbsoluteDatesAndTimesInUtc)
{
    const time_t now = utc(2024, 3, 15, 12, 34, 56);    // a Friday
    const time_t eve = utc(1999, 12, 31);
    // A date without a time means midnight, and a time without a date means the day of now, so
    // 12:34:56 shows up in no result. Two-digit years up to 68 fall in the 2000s, from 69 in the
    // 1900s. Offsets east of UTC are subtracted: +0100 gives 3600 seconds less.
    const Case cases[] = {
        {"1999-12-31", eve},
        {"12/31/1999", eve},
        {"12/31/99", eve},
        {"31 December 1999", eve},
        {"31 dec 99", eve},
        {"31-DEC-1999", eve},
        {"Dec 31, 1999", eve},
        {"Dec. 31, 1999", eve},
        {"19991231", eve},
        {"1/1/05", utc(2005, 1, 1)},
        {"1/1/38", utc(2038, 1, 1)},
        {"1/1/68", -1},                                 // 2068: past 2038
        {"1/1/69", -1},                                 // 1969: before the epoch
        {"2038-12-31", utc(2038, 12, 31)},
        {"12/31/99 11pm", utc(1999, 12, 31, 23)},
        {"1999-12-31 23:00 GMT", utc(1999, 12, 31, 23)},
        {"2000-01-01 00:00 GMT", 946684800},
        {"2000-01-01 00:00 +0100", 946684800 - 3600},
        {"2000-01-01 00:00:30 -0530", 946684800 + 5 * 3600 + 30 * 60 + 30},
        {"2000-01-01 00:00 e.s.t.", 946684800 + 5 * 3600},
        {"2000-01-01 00:00 EDT", 946684800 + 4 * 3600},
        {"2000-01-01 00:00 cet dst", 946684800 - 2 * 3600},
        {"2000-01-01 00:00 z", 946684800},
        {"2000-01-01 00:00 a", 946684800 + 3600},
        {"10:30 12/31 1998", utc(1998, 12, 31, 10, 30)},  // a lone number after time and date: the year
        {"Saturday, January 1, 2000 10:30:15 pm", utc(2000, 1, 1, 22, 30, 15)},
        {"(a comment (nested)) 2000-01-01 (more) gmt", 946684800},
        {"10:30", utc(2024, 3, 15, 10, 30)},
        {"1030", utc(2024, 3, 15, 10, 30)},
        {"10", utc(2024, 3, 15, 10)},
        {"12pm", utc(2024, 3, 15, 12)},
        {"12am", utc(2024, 3, 15, 0)},
        {"12:30 a.m.", utc(2024, 3, 15, 0, 30)},
        {"7 PM", utc(2024, 3, 15, 19)},
        {"", utc(2024, 3, 15)},
        {"- ", utc(2024, 3, 15)},                       // a sign without digits is skipped
    };
    check(cases, sizeof cases / sizeof *cases, now);
}

TEST_F(GetDate, RelativeItemsAndWeekdays)
{
    const time_t now = utc(2024, 3, 15, 12, 34, 56);    // a Friday
    // Relative items keep the time of day, while a weekday alone gives midnight. A weekday counts
    // from today on, so "friday" is the 15th itself, and "third monday" is the 18th plus two
    // weeks, April 1. Months and years move the calendar fields, not a fixed number of seconds.
    const Case cases[] = {
        {"now", now},
        {"today", now},
        {"yesterday", now - 86400},
        {"tomorrow", now + 86400},
        {"2 weeks ago", now - 14 * 86400},
        {"1 fortnight", now + 14 * 86400},
        {"3 days", now + 3 * 86400},
        {"-3 days", now - 3 * 86400},
        {"1 day 2 hours ago", now - 26 * 3600},         // ago negates every relative item before it
        {"90 secs", now + 90},
        {"hour", now + 3600},
        {"1 month ago", utc(2024, 2, 15, 12, 34, 56)},
        {"2 years", utc(2026, 3, 15, 12, 34, 56)},
        {"friday", utc(2024, 3, 15)},
        {"monday", utc(2024, 3, 18)},
        {"last friday", utc(2024, 3, 8)},
        {"next friday", utc(2024, 3, 22)},
        {"third monday", utc(2024, 4, 1)},
        {"thurs", utc(2024, 3, 21)},
        {"monday 10:00", utc(2024, 3, 18, 10)},
        {"1/1/2000 2 days", utc(2000, 1, 3)},
    };
    check(cases, sizeof cases / sizeof *cases, now);
}

TEST_F(GetDate, Failures)
{
    const time_t now = utc(2024, 3, 15, 12, 34, 56);
    // The year bound lies right after 2038-12-31, which the first test accepts. The huge day count
    // fits 64 bits by itself but not once it is turned into seconds.
    const char *const bad[] = {
        "2039-01-01", "13/01/2000", "2/30/2000", "2000-00-10", "1969-12-31",
        "Decembr 31 1999", "25:00", "10:60", "10:30:60", "13pm", "0am",
        "10:30 11:30",                  // two times
        "gmt est", "friday monday", "1/1/2000 2/2/2000",
        "ago", "yesterday ago ago", "1 -2 days", "17 jun 10:30",
        "Dec 31 1999",                  // without the comma 1999 reads as the time 19:99
        "1/", "1:", "jan", "2000-01", "@", "10:30 x y",
        "99999999999999999999", "9223372036854775807 days",
        "jan 31, 2000 1 month",         // there is no February 31st
        "-2000 years", "a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p",
    };
    for (const char *text : bad)
        EXPECT_EQ(-1, get_date(text, &now)) << "input \"" << text << "\"";
    // A null text is an error, unlike the empty text, which means midnight today.
    EXPECT_EQ(-1, get_date(nullptr, &now));
}

TEST_F(GetDate, LocalZoneWithDaylightTime)
{
    zone(EST_EDT);
    const time_t winter = local(2024, 3, 1, 12);
    // "1 month" runs from noon EST to noon EDT, which is 31 days less one hour. "1 week" ends on
    // March 8, before the change, so plain seconds agree with the clock there.
    const Case cases[] = {
        {"1999-12-31", utc(1999, 12, 31, 5)},
        {"12/31/1999", utc(1999, 12, 31, 5)},
        {"2000-07-01", utc(2000, 7, 1, 4)},             // daylight time decided by the local rules
        {"2000-07-01 00:00 EST", utc(2000, 7, 1, 5)},
        {"2000-01-01 00:00 GMT", 946684800},
        {"yesterday", winter - 86400},
        {"1 month", local(2024, 4, 1, 12)},             // same wall-clock time across the change
        {"1 week", winter + 7 * 86400},                 // seconds are seconds
        {"", local(2024, 3, 1)},
    };
    check(cases, sizeof cases / sizeof *cases, winter);

    // The step from the 8th to the 15th crosses the change on March 10. Adding 7 * 86400 seconds
    // to midnight would give 01:00, so the weekday has to be found by calendar days.
    const time_t friday = local(2024, 3, 8, 12);
    EXPECT_EQ(local(2024, 3, 15), get_date("next friday", &friday));
    const time_t summer = local(2024, 7, 4, 12);
    EXPECT_EQ(utc(2024, 7, 4, 4), get_date("00:00", &summer));
    EXPECT_EQ(local(2024, 7, 3, 12), get_date("yesterday", &summer));
}

TEST_F(GetDate, DefaultNowAndIndependentCalls)
{
    // Clock readings on both sides allow for a second that ticks over during the call.
    time_t before = time(nullptr);
    time_t t = get_date("now", nullptr);
    EXPECT_GE(t, before);
    EXPECT_LE(t, time(nullptr));
    // A failed call leaves nothing behind for the next one.
    const time_t now = utc(2024, 3, 15, 12);
    EXPECT_EQ(-1, get_date("10:30 11:30", &now));
    // If the two times above were still remembered, this one would be refused as a further time.
    EXPECT_EQ(utc(2024, 3, 15, 11, 30), get_date("11:30", &now));
}
