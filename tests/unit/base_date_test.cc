// Revision-file dates: from user text, from time_t, and to the protocol's
// internet form.
#include "trk.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string captured;
// A length of 0 means that the text runs to its terminating NUL.
void capture_text(const char *str, size_t len) { captured.append(str, len ? len : strlen(str)); }
const struct output_hooks capture_hooks = {capture_text, capture_text, capture_text,
                                           nullptr, nullptr, nullptr};

std::string take(char *s)
{
    // A null result becomes visible text, so the comparison fails instead of building a string
    // from null.
    std::string r = s ? s : "(null)";
    free(s);
    return r;
}

class Date : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_hooks = trk_output_hooks;
        // The old value is copied into old_tz because setenv may invalidate the pointer getenv
        // returned.
        const char *tz = getenv("TZ");
        had_tz = tz != nullptr;
        if (tz)
            old_tz = tz;
        // Revision-file dates are UTC whatever the local zone.
        setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
        tzset();
    }
    void TearDown() override
    {
        trk_output_hooks = saved_hooks;
        if (had_tz)
            setenv("TZ", old_tz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    const struct output_hooks *saved_hooks = nullptr;
    bool had_tz = false;
    std::string old_tz;
};

} // namespace

TEST_F(Date, FromTimeT)
{
    // The second and third cases are one second apart: years up to 1999 are written with two
    // digits, later ones with four.
    struct {
        time_t t;
        const char *want;
    } cases[] = {
        {0, "70.01.01.00.00.00"},
        {946684799, "99.12.31.23.59.59"},
        {946684800, "2000.01.01.00.00.00"},
        {1710506096, "2024.03.15.12.34.56"},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.want, take(date_from_time_t(c.t))) << c.t;
}

TEST_F(Date, ToInternet)
{
    struct {
        const char *rcs, *want;
    } cases[] = {
        {"99.12.31.23.59.59", "31 Dec 1999 23:59:59 -0000"},
        {"2000.01.01.00.00.00", "1 Jan 2000 00:00:00 -0000"},
        {"2024.03.05.07.08.09", "5 Mar 2024 07:08:09 -0000"},
        {"2000.13.01.00.00.00", "1 ??? 2000 00:00:00 -0000"},
        {"2000.00.01.00.00.00", "1 ??? 2000 00:00:00 -0000"},
    };
    char dest[50];
    for (auto &c : cases) {
        date_to_internet(dest, c.rcs);
        EXPECT_STREQ(c.want, dest) << c.rcs;
    }
    EXPECT_STREQ("Jan", month_names[0]);
    EXPECT_STREQ("Dec", month_names[11]);
}

TEST_F(Date, ToInternetReportsABadDateAndGoesOn)
{
    // The first three strings do not hold six numbers; the last one does, but its seven-digit year
    // is refused as well.
    for (const char *bad : {"2000.01.01", "garbage", "2000.01.01.00.00.x", "9999999.1.1.1.1.1"}) {
        captured.clear();
        trk_output_hooks = &capture_hooks;
        char dest[50];
        date_to_internet(dest, bad);
        // The hooks go back before the checks, so that a failure report cannot end up in captured.
        trk_output_hooks = saved_hooks;
        EXPECT_NE(std::string::npos, captured.find(std::string("internal error: bad date ") + bad))
            << captured;
        // The fallback text is that of a date whose fields are all zero, so dest is filled in even
        // after an error.
        EXPECT_STREQ("0 ??? 1900 00:00:00 -0000", dest) << bad;
    }
}

// The zone set by the fixture is five hours behind UTC in winter and four in summer, hence 05:00
// for December and 04:00 for July.
TEST_F(Date, MakeDate)
{
    EXPECT_EQ("2000.01.01.00.00.00", take(Make_Date("2000-01-01 00:00 GMT")));
    EXPECT_EQ("99.12.31.05.00.00", take(Make_Date("1999-12-31")));     // local midnight, in UTC
    EXPECT_EQ("2000.07.01.04.00.00", take(Make_Date("2000-07-01")));
    // This style runs the test program afresh for the child instead of only forking it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(Make_Date("Decembr 31, 1999"), testing::ExitedWithCode(1),
                "Can't parse date/time: Decembr 31, 1999");
}
