// The date parser: a scanner with word tables, a recursive-descent parser
// for the date grammar, and the conversion to seconds since the epoch.
//
// Design notes.
//  1. The grammar is LALR(1) with shift/reduce conflicts that a parser
//     generator resolves by shifting. The parser below makes the same
//     choices: after a number it always takes the longest item the next
//     token allows ("10:30 -0500" is a time with a zone, "17 jun 1992" a
//     date with a year), and only when nothing continues is the number an
//     item on its own. So "1 -2 days" fails just as the tables would.
//  2. Items may come in any order; each kind is counted, and more than one
//     time, zone, date or weekday fails the whole parse.
//  3. All state lives in one struct made afresh per call; nothing is static
//     except the constant tables.
//  4. Every sum and product on user numbers is checked: an overflow is a
//     parse failure (-1), never a wrapped value.
#include "getdate.h"

#include <climits>
#include <cstring>

namespace {

// Turns free-form text such as "17 jun 1992 10:30 est" or "2 days ago" into seconds since the
// epoch. get_date seeds a DateParser with the current local date and zone; parse then pulls tokens
// through peek and next, which rest on scan and lookup_word, and the item functions overwrite or
// add to its fields. Nothing is computed until the whole text is consumed. Then convert makes an
// absolute start, and relative seconds, months and the weekday are applied in that order, each
// working from the result before it. Failures travel up as false or -1.
constexpr long SECSPERDAY = 24L * 60L * 60L;
constexpr int EPOCH_YEAR = 1970;

enum Meridian { MERam, MERpm, MER24 };
// DSTmaybe means the text named no zone, so convert asks the local zone rules whether daylight
// time holds at that moment.
enum DSTmode { DSTon, DSToff, DSTmaybe };

// Token kinds; single characters stand for themselves, 0 ends the input.
enum Token {
    tEND = 0,
    // Named kinds start at 256 so that they cannot collide with a single character, which scan
    // returns as a value from 1 to 255.
    tAGO = 256, tDAY, tDAYZONE, tID, tMERIDIAN, tMINUTE_UNIT, tMONTH,
    tMONTH_UNIT, tSEC_UNIT, tSNUMBER, tUNUMBER, tZONE, tDST, tERROR
};

// One word of the scanner. The meaning of value follows type: a month number, a weekday, a count
// of minutes or months, or minutes west of UTC. A null name ends each table.
struct TABLE {
    const char *name;
    int type;
    long value;
};

// Hours to minutes, the unit in which zones are kept.
constexpr long HOUR(long x) { return x * 60; }

// Three-letter abbreviations match on the first three letters and the first hit wins, so entries
// that share those letters must share a value, as "september" and "sept" do. Weekdays count from
// Sunday as 0 to agree with tm_wday.
const TABLE MonthDayTable[] = {
    {"january", tMONTH, 1},    {"february", tMONTH, 2}, {"march", tMONTH, 3},
    {"april", tMONTH, 4},      {"may", tMONTH, 5},      {"june", tMONTH, 6},
    {"july", tMONTH, 7},       {"august", tMONTH, 8},   {"september", tMONTH, 9},
    {"sept", tMONTH, 9},       {"october", tMONTH, 10}, {"november", tMONTH, 11},
    {"december", tMONTH, 12},
    {"sunday", tDAY, 0},       {"monday", tDAY, 1},     {"tuesday", tDAY, 2},
    {"tues", tDAY, 2},         {"wednesday", tDAY, 3},  {"wednes", tDAY, 3},
    {"thursday", tDAY, 4},     {"thur", tDAY, 4},       {"thurs", tDAY, 4},
    {"friday", tDAY, 5},       {"saturday", tDAY, 6},
    {nullptr, 0, 0},
};

// Names are singular, since lookup_word takes off a final "s" itself. A tMONTH_UNIT value counts
// months and a tMINUTE_UNIT value counts minutes; months stay apart because their length varies.
const TABLE UnitsTable[] = {
    {"year", tMONTH_UNIT, 12},   {"month", tMONTH_UNIT, 1},
    {"fortnight", tMINUTE_UNIT, 14 * 24 * 60}, {"week", tMINUTE_UNIT, 7 * 24 * 60},
    {"day", tMINUTE_UNIT, 1 * 24 * 60},        {"hour", tMINUTE_UNIT, 60},
    {"minute", tMINUTE_UNIT, 1}, {"min", tMINUTE_UNIT, 1},
    {"second", tSEC_UNIT, 1},    {"sec", tSEC_UNIT, 1},
    {nullptr, 0, 0},
};

// "second" is the unit, so there is no ordinal for two.
const TABLE OtherTable[] = {
    {"tomorrow", tMINUTE_UNIT, 1 * 24 * 60}, {"yesterday", tMINUTE_UNIT, -1 * 24 * 60},
    {"today", tMINUTE_UNIT, 0}, {"now", tMINUTE_UNIT, 0},
    {"last", tUNUMBER, -1},     {"this", tMINUTE_UNIT, 0},
    {"next", tUNUMBER, 2},      {"first", tUNUMBER, 1},
    {"third", tUNUMBER, 3},     {"fourth", tUNUMBER, 4},
    {"fifth", tUNUMBER, 5},     {"sixth", tUNUMBER, 6},
    {"seventh", tUNUMBER, 7},   {"eighth", tUNUMBER, 8},
    {"ninth", tUNUMBER, 9},     {"tenth", tUNUMBER, 10},
    {"eleventh", tUNUMBER, 11}, {"twelfth", tUNUMBER, 12},
    {"ago", tAGO, 1},
    {nullptr, 0, 0},
};

// Minutes west of UTC.
const TABLE TimezoneTable[] = {
    {"gmt", tZONE, HOUR(0)},      {"ut", tZONE, HOUR(0)},
    {"utc", tZONE, HOUR(0)},      {"wet", tZONE, HOUR(0)},
    {"bst", tDAYZONE, HOUR(0)},   {"wat", tZONE, HOUR(1)},
    {"at", tZONE, HOUR(2)},       {"ast", tZONE, HOUR(4)},
    {"adt", tDAYZONE, HOUR(4)},   {"est", tZONE, HOUR(5)},
    {"edt", tDAYZONE, HOUR(5)},   {"cst", tZONE, HOUR(6)},
    {"cdt", tDAYZONE, HOUR(6)},   {"mst", tZONE, HOUR(7)},
    {"mdt", tDAYZONE, HOUR(7)},   {"pst", tZONE, HOUR(8)},
    {"pdt", tDAYZONE, HOUR(8)},   {"yst", tZONE, HOUR(9)},
    {"ydt", tDAYZONE, HOUR(9)},   {"hst", tZONE, HOUR(10)},
    {"hdt", tDAYZONE, HOUR(10)},  {"cat", tZONE, HOUR(10)},
    {"ahst", tZONE, HOUR(10)},    {"nt", tZONE, HOUR(11)},
    {"idlw", tZONE, HOUR(12)},    {"cet", tZONE, -HOUR(1)},
    {"met", tZONE, -HOUR(1)},     {"mewt", tZONE, -HOUR(1)},
    {"mest", tDAYZONE, -HOUR(1)}, {"swt", tZONE, -HOUR(1)},
    {"sst", tDAYZONE, -HOUR(1)},  {"fwt", tZONE, -HOUR(1)},
    {"fst", tDAYZONE, -HOUR(1)},  {"eet", tZONE, -HOUR(2)},
    {"bt", tZONE, -HOUR(3)},      {"zp4", tZONE, -HOUR(4)},
    {"zp5", tZONE, -HOUR(5)},     {"zp6", tZONE, -HOUR(6)},
    {"wast", tZONE, -HOUR(7)},    {"wadt", tDAYZONE, -HOUR(7)},
    {"cct", tZONE, -HOUR(8)},     {"jst", tZONE, -HOUR(9)},
    {"east", tZONE, -HOUR(10)},   {"eadt", tDAYZONE, -HOUR(10)},
    {"gst", tZONE, -HOUR(10)},    {"nzt", tZONE, -HOUR(12)},
    {"nzst", tZONE, -HOUR(12)},   {"nzdt", tDAYZONE, -HOUR(12)},
    {"idle", tZONE, -HOUR(12)},
    {nullptr, 0, 0},
};

// Reached only by words of one letter. There is no "j", so that letter becomes tID and fails the
// parse.
const TABLE MilitaryTable[] = {
    {"a", tZONE, HOUR(1)},   {"b", tZONE, HOUR(2)},   {"c", tZONE, HOUR(3)},
    {"d", tZONE, HOUR(4)},   {"e", tZONE, HOUR(5)},   {"f", tZONE, HOUR(6)},
    {"g", tZONE, HOUR(7)},   {"h", tZONE, HOUR(8)},   {"i", tZONE, HOUR(9)},
    {"k", tZONE, HOUR(10)},  {"l", tZONE, HOUR(11)},  {"m", tZONE, HOUR(12)},
    {"n", tZONE, HOUR(-1)},  {"o", tZONE, HOUR(-2)},  {"p", tZONE, HOUR(-3)},
    {"q", tZONE, HOUR(-4)},  {"r", tZONE, HOUR(-5)},  {"s", tZONE, HOUR(-6)},
    {"t", tZONE, HOUR(-7)},  {"u", tZONE, HOUR(-8)},  {"v", tZONE, HOUR(-9)},
    {"w", tZONE, HOUR(-10)}, {"x", tZONE, HOUR(-11)}, {"y", tZONE, HOUR(-12)},
    {"z", tZONE, HOUR(0)},
    {nullptr, 0, 0},
};

struct Lexeme {
    int type;
    long value;                         // number, table value or meridian
};

// State of one call: the scanner position, one token of lookahead and what the items have said so
// far. init_state presets the date and zone, so an item needs to write only the parts it names.
struct DateParser {
    const char *input;
    Lexeme look;
    bool have_look;

    long year, month, day;
    long hour, minutes, seconds;
    Meridian meridian;
    long timezone;                      // minutes west of UTC
    DSTmode dstmode;
    // The weekday asked for and which one: 1 is the first on or after the start, 2 the one a week
    // later, -1 the one a week earlier.
    long day_ordinal, day_number;
    // Running sums over the relative items, which may occur more than once.
    long rel_seconds, rel_month;
    int have_time, have_zone, have_date, have_day, have_rel;
};

// Plain ASCII tests, which do not depend on the locale and take a negative char without trouble,
// unlike the <cctype> functions.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// True on success. The operands are passed by value, so r may point at one of them. On overflow
// the builtin still stores a wrapped number, so a caller must give up on false and not use the
// result.
bool mul(long a, long b, long *r) { return !__builtin_mul_overflow(a, b, r); }
bool add(long a, long b, long *r) { return !__builtin_add_overflow(a, b, r); }
bool neg(long *v)
{
    // LONG_MIN has no positive counterpart, so negating it would overflow.
    if (*v == LONG_MIN)
        return false;
    *v = -*v;
    return true;
}

const TABLE *find(const TABLE *tp, const char *word)
{
    for (; tp->name; tp++)
        if (strcmp(word, tp->name) == 0)
            return tp;
    return nullptr;
}

// Classifies one word by trying the tables in a fixed order, where the first match wins. It lowers
// the case and edits the word in place, so buff must be writable. A word found nowhere becomes
// tID, which no item accepts.
Lexeme lookup_word(char *buff)
{
    for (char *p = buff; *p; p++)
        if (*p >= 'A' && *p <= 'Z')
            *p = static_cast<char>(*p - 'A' + 'a');

    // Compared before any dots are removed: the dotless form made at the end is looked up only
    // among the zones, where "am" and "pm" do not occur.
    if (strcmp(buff, "am") == 0 || strcmp(buff, "a.m.") == 0)
        return {tMERIDIAN, MERam};
    if (strcmp(buff, "pm") == 0 || strcmp(buff, "p.m.") == 0)
        return {tMERIDIAN, MERpm};

    // "dec" and "dec." match "december"; the dot stays off for the rest.
    size_t len = strlen(buff);
    bool abbrev = len == 3;
    if (len == 4 && buff[3] == '.') {
        abbrev = true;
        buff[3] = '\0';
    }
    for (const TABLE *tp = MonthDayTable; tp->name; tp++) {
        if (abbrev ? strncmp(buff, tp->name, 3) == 0 : strcmp(buff, tp->name) == 0)
            return {tp->type, tp->value};
    }

    if (const TABLE *tp = find(TimezoneTable, buff))
        return {tp->type, tp->value};
    if (strcmp(buff, "dst") == 0)
        return {tDST, 0};
    if (const TABLE *tp = find(UnitsTable, buff))
        return {tp->type, tp->value};

    // The length is taken again because the dot of an abbreviation may have been cut off above.
    len = strlen(buff);
    if (len > 0 && buff[len - 1] == 's') {
        buff[len - 1] = '\0';
        const TABLE *tp = find(UnitsTable, buff);
        // The letter goes back before the result is tested, so the later lookups see the whole
        // word.
        buff[len - 1] = 's';            // "this" is looked up whole below
        if (tp)
            return {tp->type, tp->value};
    }

    if (const TABLE *tp = find(OtherTable, buff))
        return {tp->type, tp->value};

    if (buff[0] && buff[1] == '\0')
        if (const TABLE *tp = find(MilitaryTable, buff))
            return {tp->type, tp->value};

    // "e.s.t." and the like.
    char *d = buff;
    int dots = 0;
    for (const char *q = buff; *q; q++) {
        if (*q == '.')
            dots++;
        else
            *d++ = *q;
    }
    *d = '\0';
    // Without dots the word is unchanged, and the zone table has already been searched for it.
    if (dots)
        if (const TABLE *tp = find(TimezoneTable, buff))
            return {tp->type, tp->value};

    return {tID, 0};
}

// Returns the next token and leaves input just after it. At the end of the text input stays on the
// NUL, so further calls give tEND again.
Lexeme scan(DateParser *pc)
{
    for (;;) {
        while (is_space(*pc->input))
            pc->input++;
        char c = *pc->input;
        if (is_digit(c) || c == '-' || c == '+') {
            int sign = 0;
            if (c == '-' || c == '+') {
                // A plus sign also yields tSNUMBER. The grammar needs to know that a sign was
                // written, because "+0100" after a time is a zone while a bare number is not.
                sign = c == '-' ? -1 : 1;
                if (!is_digit(*++pc->input))
                    continue;           // a lone sign is skipped
            }
            long n = 0;
            // Accumulates digit by digit with a check at each step. On overflow tERROR comes back,
            // which no item accepts, so the parse fails. The sum is at most LONG_MAX, so negating
            // it below cannot overflow.
            for (; is_digit(*pc->input); pc->input++)
                if (!mul(n, 10, &n) || !add(n, *pc->input - '0', &n))
                    return {tERROR, 0};
            if (sign < 0)
                n = -n;
            return {sign ? tSNUMBER : tUNUMBER, n};
        }
        if (is_alpha(c)) {
            // Longer than any table name: unknown, without truncating into
            // something that might match.
            char buff[32];
            size_t len = 0;
            bool too_long = false;
            for (; is_alpha(*pc->input) || *pc->input == '.'; pc->input++) {
                if (len < sizeof buff - 1)
                    buff[len++] = *pc->input;
                else
                    too_long = true;
            }
            buff[len] = '\0';
            if (too_long)
                return {tID, 0};
            return lookup_word(buff);
        }
        if (c == '\0')
            return {tEND, 0};
        pc->input++;
        // The cast keeps bytes above 127 positive and below 256, clear of the named token kinds.
        if (c != '(')
            return {static_cast<unsigned char>(c), 0};
        // Text in parentheses is a comment and may nest. The increment runs before the depth test,
        // so the loop ends just past the closing parenthesis and scanning goes on there. A comment
        // left open runs to the end of the text and counts as the end of input.
        for (int depth = 1; depth > 0; pc->input++) {
            if (*pc->input == '\0')
                return {tEND, 0};
            if (*pc->input == '(')
                depth++;
            else if (*pc->input == ')')
                depth--;
        }
    }
}

// Gives the kind of the coming token without consuming it. The scan happens once, and its result
// is kept until next takes it.
int peek(DateParser *pc)
{
    if (!pc->have_look) {
        pc->look = scan(pc);
        pc->have_look = true;
    }
    return pc->look.type;
}

// Consumes the token and returns its value only, so a caller that needs the kind must peek first.
long next(DateParser *pc)
{
    peek(pc);
    pc->have_look = false;
    return pc->look.value;
}

// Consumes the token only if it has the wanted kind; otherwise the token stays for another rule
// and *value is untouched.
bool accept(DateParser *pc, int type, long *value)
{
    if (peek(pc) != type)
        return false;
    *value = next(pc);
    return true;
}

bool is_unit(int type)
{
    return type == tMINUTE_UNIT || type == tSEC_UNIT || type == tMONTH_UNIT;
}

// relunit with a count `n` (1 for a unit alone), then an optional "ago".
bool parse_rel(DateParser *pc, long n)
{
    int type = peek(pc);
    long unit = next(pc);
    long amount;
    switch (type) {
    case tMINUTE_UNIT:
        // The table counts minutes, so "2 weeks" is 2 * 10080 * 60 = 1209600 seconds.
        if (!mul(n, unit, &amount) || !mul(amount, 60, &amount)
            || !add(pc->rel_seconds, amount, &pc->rel_seconds))
            return false;
        break;
    case tSEC_UNIT:
        if (!add(pc->rel_seconds, n, &pc->rel_seconds))
            return false;
        break;
    // Callers check is_unit first, so only tMONTH_UNIT is left here. "2 years" adds 24 months.
    default:
        if (!mul(n, unit, &amount) || !add(pc->rel_month, amount, &pc->rel_month))
            return false;
        break;
    }
    if (peek(pc) == tAGO) {
        next(pc);
        // "ago" turns round the whole sums, not just the last item: "1 month 2 days ago" ends with
        // -1 month and -172800 seconds.
        if (!neg(&pc->rel_seconds) || !neg(&pc->rel_month))
            return false;
    }
    pc->have_rel++;
    return true;
}

// A numeric zone after a time: +hhmm east of UTC, -hhmm west.
void numeric_zone(DateParser *pc, long z)
{
    pc->meridian = MER24;
    pc->dstmode = DSToff;
    // Division and remainder truncate toward zero, so both parts carry the sign of z. For -0500
    // this is -(0 + -300) = 300 minutes west, and for +0530 it is -(30 + 300) = -330.
    pc->timezone = -(z % 100 + (z / 100) * 60);
}

// After "hh:": mm, optionally ":ss", then a meridian or a numeric zone.
bool parse_clock(DateParser *pc, long h)
{
    long m, s = 0, v;
    if (!accept(pc, tUNUMBER, &m))
        return false;
    if (peek(pc) == ':') {
        next(pc);
        if (!accept(pc, tUNUMBER, &s))
            return false;
    }
    // Values are stored unchecked, here and in the other items; convert and to_seconds test the
    // ranges once parsing is over.
    pc->hour = h;
    pc->minutes = m;
    pc->seconds = s;
    pc->meridian = MER24;
    if (accept(pc, tMERIDIAN, &v))
        pc->meridian = static_cast<Meridian>(v);
    else if (accept(pc, tSNUMBER, &v))
        numeric_zone(pc, v);
    pc->have_time++;
    return true;
}

// A number that no following token continues.
void lone_number(DateParser *pc, long n)
{
    // After a complete date and time the number is a year, as in "jun 17 10:30 1992".
    if (pc->have_time && pc->have_date && !pc->have_rel) {
        pc->year = n;
        return;
    }
    // Read as yyyymmdd: 19920617 gives day 17, month 6 and year 1992.
    if (n > 10000) {
        pc->have_date++;
        pc->day = n % 100;
        pc->month = (n / 100) % 100;
        pc->year = n / 10000;
        return;
    }
    pc->have_time++;
    if (n < 100) {
        pc->hour = n;
        pc->minutes = 0;
    } else {
        // Read as hhmm: 1030 gives 10:30.
        pc->hour = n / 100;
        pc->minutes = n % 100;
    }
    pc->seconds = 0;
    pc->meridian = MER24;
}

// An item that starts with an unsigned number `n` (already consumed).
bool parse_after_number(DateParser *pc, long n)
{
    long v, w;
    int type = peek(pc);
    switch (type) {
    case tMERIDIAN:
        pc->hour = n;
        pc->minutes = 0;
        pc->seconds = 0;
        pc->meridian = static_cast<Meridian>(next(pc));
        pc->have_time++;
        return true;
    // The hour has been consumed already and is handed on; parse_clock reads from the minutes.
    case ':':
        next(pc);
        return parse_clock(pc, n);
    case tDAY:
        pc->day_ordinal = n;
        pc->day_number = next(pc);
        pc->have_day++;
        return true;
    // Month comes first: "6/17/92" is June 17. Without a second slash the year stays the current
    // one from init_state.
    case '/':
        next(pc);
        if (!accept(pc, tUNUMBER, &v))
            return false;
        pc->month = n;
        pc->day = v;
        if (peek(pc) == '/') {
            next(pc);
            if (!accept(pc, tUNUMBER, &w))
                return false;
            pc->year = w;
        }
        pc->have_date++;
        return true;
    case tSNUMBER:                      // yyyy-mm-dd
        v = next(pc);
        if (!accept(pc, tSNUMBER, &w))
            return false;
        pc->year = n;
        // The scanner takes each hyphen as a sign, so "1992-06-17" arrives as 1992, -6 and -17,
        // and the minus is undone here. With plus signs the month turns negative and convert
        // refuses it.
        pc->month = -v;
        pc->day = -w;
        pc->have_date++;
        return true;
    case tMONTH:
        pc->day = n;
        pc->month = next(pc);
        // In "17-jun-1992" the first hyphen stands before a letter and is skipped by the scanner,
        // while the second makes the year -1992.
        if (accept(pc, tSNUMBER, &v))   // 17-jun-1992
            pc->year = -v;
        else if (accept(pc, tUNUMBER, &v))
            pc->year = v;
        pc->have_date++;
        return true;
    default:
        if (is_unit(type))
            return parse_rel(pc, n);
        lone_number(pc, n);
        return true;
    }
}

bool parse_item(DateParser *pc)
{
    long v, w;
    int type = peek(pc);
    switch (type) {
    case tUNUMBER:
        return parse_after_number(pc, next(pc));
    case tSNUMBER:
        v = next(pc);
        // A signed number that starts an item can only count a unit, as in "-2 days". Zones and
        // hyphenated dates take theirs inside the item they belong to.
        return is_unit(peek(pc)) && parse_rel(pc, v);
    case tZONE:
        pc->timezone = next(pc);
        pc->dstmode = DSToff;
        if (peek(pc) == tDST) {
            next(pc);
            pc->dstmode = DSTon;
        }
        pc->have_zone++;
        return true;
    case tDAYZONE:
        pc->timezone = next(pc);
        pc->dstmode = DSTon;
        pc->have_zone++;
        return true;
    case tDAY:
        pc->day_ordinal = 1;
        pc->day_number = next(pc);
        // The comma is optional, for forms like "Wed, 17 Jun 1992".
        if (peek(pc) == ',')
            next(pc);
        pc->have_day++;
        return true;
    case tMONTH:
        pc->month = next(pc);
        if (!accept(pc, tUNUMBER, &v))
            return false;
        pc->day = v;
        // Only a comma brings a year here. Without one a following number is left as an item of
        // its own, so that "jun 17 10:30" keeps its time.
        if (peek(pc) == ',') {
            next(pc);
            if (!accept(pc, tUNUMBER, &w))
                return false;
            pc->year = w;
        }
        pc->have_date++;
        return true;
    default:
        if (is_unit(type))
            return parse_rel(pc, 1);
        return false;
    }
}

bool parse(DateParser *pc)
{
    // parse_item either consumes at least one token or returns false, so the loop ends.
    while (peek(pc) != tEND)
        if (!parse_item(pc))
            return false;
    return true;
}

// Seconds into the day, or -1.
long to_seconds(long hours, long minutes, long seconds, Meridian meridian)
{
    // Negative numbers can get this far, since the word "last" is an unsigned number with the
    // value -1.
    if (minutes < 0 || minutes > 59 || seconds < 0 || seconds > 59)
        return -1;
    if (meridian == MER24) {
        if (hours < 0 || hours > 23)
            return -1;
    } else {
        if (hours < 1 || hours > 12)
            return -1;
        // 12 am is hour 0 and 12 pm is hour 12, so 12 becomes 0 before the afternoon hours are
        // added.
        if (hours == 12)
            hours = 0;
        if (meridian == MERpm)
            hours += 12;
    }
    return (hours * 60L + minutes) * 60L + seconds;
}

bool is_dst_at(time_t t)
{
    struct tm tm;
    return localtime_r(&t, &tm) && tm.tm_isdst > 0;
}

time_t convert(long month, long day, long year, long hours, long minutes,
               long seconds, Meridian meridian, DSTmode dstmode, long timezone)
{
    static const int DaysInMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Years below 100 are widened: 92 becomes 1992 and 38 becomes 2038.
    if (year < 0 && !neg(&year))
        return -1;
    if (year < 69)
        year += 2000;
    else if (year < 100)
        year += 1900;
    // This check also keeps the month a valid index into DaysInMonth and bounds the loop over the
    // years.
    if (year < EPOCH_YEAR || year > 2038 || month < 1 || month > 12)
        return -1;
    bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    long mdays = DaysInMonth[month - 1] + (month == 2 && leap);
    if (day < 1 || day > mdays)
        return -1;

    // Counts days first and becomes seconds below. For 1992-06-17 it is 168 days within the year
    // plus 8035 for the years before, 8203 in all, or 708739200 seconds.
    long julian = day - 1;
    for (int i = 0; i < month - 1; i++)
        julian += DaysInMonth[i] + (i == 1 && leap);
    for (long y = EPOCH_YEAR; y < year; y++)
        julian += 365 + (y % 4 == 0 && (y % 100 != 0 || y % 400 == 0));
    julian *= SECSPERDAY;
    long zone;
    // Zones are minutes west, so adding them turns local time into UTC. The product is checked
    // because a numeric zone can be any number the user typed.
    if (!mul(timezone, 60, &zone) || !add(julian, zone, &julian))
        return -1;
    long tod = to_seconds(hours, minutes, seconds, meridian);
    if (tod < 0)
        return -1;
    julian += tod;
    // The zone is the standard offset even under daylight time, so the extra hour comes off here:
    // "edt" is stored as 300 minutes and takes effect as 240.
    if (dstmode == DSTon || (dstmode == DSTmaybe && is_dst_at(julian)))
        julian -= 60 * 60;
    return julian;
}

// Future - start, corrected by the change of the local hour between them,
// so that crossing a daylight-time boundary keeps the wall-clock time.
bool dst_correct(time_t start, time_t future, long *delta)
{
    struct tm s, f;
    if (!localtime_r(&start, &s) || !localtime_r(&future, &f))
        return false;
    long start_hour = (s.tm_hour + 1) % 24;
    long future_hour = (f.tm_hour + 1) % 24;
    long d;
    if (__builtin_sub_overflow(static_cast<long>(future), static_cast<long>(start), &d))
        return false;
    return add(d, (start_hour - future_hour) * 60L * 60L, delta);
}

bool relative_date(time_t start, long ordinal, long number, long *delta)
{
    struct tm tm;
    if (!localtime_r(&start, &tm))
        return false;
    long t = start, weeks;
    // Days until the wanted weekday, 0 to 6. From a Wednesday (3), "friday" (5) is (5 - 3 + 7) % 7
    // = 2 days ahead, and the same weekday gives 0.
    t += SECSPERDAY * ((number - tm.tm_wday + 7) % 7);
    // An ordinal of 1 adds no week. From that Wednesday "last friday" is 2 - 7 = -5 days.
    if (!mul(7 * SECSPERDAY, ordinal <= 0 ? ordinal : ordinal - 1, &weeks) || !add(t, weeks, &t))
        return false;
    return dst_correct(start, t, delta);
}

bool relative_month(const DateParser *pc, time_t start, long rel_month, long *delta)
{
    *delta = 0;
    if (rel_month == 0)
        return true;
    struct tm tm;
    if (!localtime_r(&start, &tm))
        return false;
    long month;
    // Counts months from year 0 so that carrying into another year is plain division. November
    // 1992 plus 3 is 23917, which splits into year 1993 and remainder 1, February.
    if (!add(12L * (tm.tm_year + 1900L) + tm.tm_mon, rel_month, &month))
        return false;
    // A full year here: convert must not read it as a two-digit one.
    if (month < 12L * EPOCH_YEAR || month / 12 > 2038)
        return false;
    // A day the target month lacks (Jan 31 + 1 month) cannot be converted.
    time_t future = convert(month % 12 + 1, tm.tm_mday, month / 12, tm.tm_hour, tm.tm_min,
                            tm.tm_sec, MER24, DSTmaybe, pc->timezone);
    if (future == -1)
        return false;
    return dst_correct(start, future, delta);
}

// a - b in seconds, for two broken-down times of one moment.
long difftm(const struct tm *a, const struct tm *b)
{
    // These are the years already completed, so the leap days counted from them leave out the
    // current year, whose own leap day is in tm_yday. For 02:00 on 1 January 1993 against 21:00 on
    // 31 December 1992 days comes to 1, and the result is 5 hours.
    long ay = a->tm_year + 1899L, by = b->tm_year + 1899L;
    long days = a->tm_yday - b->tm_yday + ((ay >> 2) - (by >> 2)) - (ay / 100 - by / 100)
                + ((ay / 100 >> 2) - (by / 100 >> 2)) + (ay - by) * 365;
    return 60 * (60 * (24 * days + (a->tm_hour - b->tm_hour)) + (a->tm_min - b->tm_min))
           + (a->tm_sec - b->tm_sec);
}

// Fills in today's local date with a time of midnight, so that "10:30" means today and a bare date
// means its first moment. The broken-down local time is also handed back, for get_date to find
// midnight.
bool init_state(DateParser *pc, const char *p, time_t now, struct tm *local)
{
    *pc = DateParser{};
    pc->input = p;
    struct tm gmt;
    if (!gmtime_r(&now, &gmt) || !localtime_r(&now, local))
        return false;
    pc->year = local->tm_year + 1900L;
    pc->month = local->tm_mon + 1;
    pc->day = local->tm_mday;
    pc->meridian = MER24;
    pc->timezone = difftm(&gmt, local) / 60;
    // Under daylight time the measured offset is an hour short of the standard one. Adding it back
    // gives the form convert expects, in which it takes the hour off itself.
    if (local->tm_isdst > 0)
        pc->timezone += 60;
    pc->dstmode = DSTmaybe;
    return true;
}

} // namespace

// Returns -1 for any failure, a null text included. A null now means the current time.
time_t get_date(const char *p, const time_t *now)
{
    if (!p)
        return -1;
    time_t base = now ? *now : time(nullptr);
    DateParser pc;
    struct tm tm;
    if (!init_state(&pc, p, base, &tm))
        return -1;
    // have_rel has no limit, because relative items add up.
    if (!parse(&pc) || pc.have_time > 1 || pc.have_zone > 1 || pc.have_date > 1
        || pc.have_day > 1)
        return -1;

    long start;
    if (pc.have_date || pc.have_time || pc.have_day) {
        start = convert(pc.month, pc.day, pc.year, pc.hour, pc.minutes, pc.seconds,
                        pc.meridian, pc.dstmode, pc.timezone);
        if (start < 0)
            return -1;
    } else {
        start = base;
        // Text with no time, date, weekday or relative item, such as an empty string, means the
        // start of today. "now" and "today" count as relative items of zero, so they keep the
        // current time.
        if (!pc.have_rel)
            start -= (tm.tm_hour * 60L + tm.tm_min) * 60L + tm.tm_sec;
    }

    long delta;
    // Seconds go first, and the month step then starts from the moved time. The || chain
    // guarantees that order, since start is read again for each call.
    if (!add(start, pc.rel_seconds, &start) || !relative_month(&pc, start, pc.rel_month, &delta)
        || !add(start, delta, &start))
        return -1;
    // Beside an explicit date the weekday moves nothing and is not compared with it. This runs
    // last, so the weekday is sought from the already shifted time.
    if (pc.have_day && !pc.have_date) {
        if (!relative_date(start, pc.day_ordinal, pc.day_number, &delta)
            || !add(start, delta, &start))
            return -1;
    }
    return start;
}
