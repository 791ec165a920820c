// Ifdef output: both files merged, each group printed by a format.
#include "diff.h"

#include <cstring>
#include <string>

// Prints both files as one merged text, driven by format strings. dg.next_line holds the first
// line of file 0 not yet printed: each hunk first prints the unchanged run before it, then itself,
// and print_ifdef_script finishes with the run after the last hunk. format_group interprets a
// group format, calling itself for the branches of a conditional, and print_ifdef_lines applies a
// line format to the lines of one group.
struct group {
    const struct file_data *file;
    // linbuf[upto] is read as the end of the last line, so that entry must be valid too.
    int from, upto;                     // half-open range of line indexes
};

static const char *format_group(bool doit, const char *format, int endchar,
                                const struct group *groups);

// Lowercase letters read the first group and uppercase ones the second, so g must point at a pair.
// If from and upto translate to 4 and 7, then e, f, l and m give 3, 4, 6 and 7. Callers take a
// negative result as "not a letter".
static int groups_letter_value(const struct group *g, int letter)
{
    if (letter >= 'A' && letter <= 'Z') {
        g++;
        letter += 'a' - 'A';
    }
    switch (letter) {
    case 'e': return translate_line_number(g->file, g->from) - 1;
    case 'f': return translate_line_number(g->file, g->from);
    case 'l': return translate_line_number(g->file, g->upto) - 1;
    case 'm': return translate_line_number(g->file, g->upto);
    case 'n': return g->upto - g->from;
    default: return -1;
    }
}

// A printf conversion starting at its '%': "-"*, digits, [. digits], then
// one of c d o x X. Returns the byte after the conversion letter, or null.
static const char *scan_printf_conv(const char *fmt)
{
    unsigned char c;
    while ((c = *++fmt) == '-')
        continue;
    while (c >= '0' && c <= '9')
        c = *++fmt;
    if (c == '.')
        while ((c = *++fmt) >= '0' && c <= '9')
            continue;
    switch (c) {
    case 'c': case 'd': case 'o': case 'x': case 'X':
        return fmt + 1;
    default:
        return nullptr;
    }
}

// A character literal 'c' or '\ooo' starting at its opening quote.
static const char *scan_char_literal(const char *lit, int *valuep)
{
    const char *p = lit;
    if (*p++ != '\'')
        return nullptr;
    int value;
    char c = *p++;
    switch (c) {
    case 0:
    case '\'':
        return nullptr;
    case '\\': {
        value = 0;
        int digits = 0;
        while ((c = *p++) != '\'') {
            // The unsigned subtraction turns bytes below '0' into huge values, so one test rejects
            // every non-octal byte and also stops at the end of the string. '\101' gives (1 * 8 +
            // 0) * 8 + 1 = 65.
            unsigned digit = (unsigned char) c - '0';
            if (8 <= digit)
                return nullptr;
            value = 8 * value + digit;
            if (++digits > 3)
                return nullptr;
        }
        if (digits < 1)
            return nullptr;
        break;
    }
    default:
        value = (unsigned char) c;
        if (*p++ != '\'')
            return nullptr;
        break;
    }
    *valuep = value;
    return p;
}

// The range must be one that scan_printf_conv accepted, so that it takes exactly one int. It is
// copied because the format string runs on: "%3dn" must reach printf_output as "%3d".
static void print_conv(const char *fmt, const char *conv_end, int value)
{
    std::string f(fmt, conv_end);
    printf_output(f.c_str(), value);
}

static void print_ifdef_lines(bool doit, const char *format, const struct group *group)
{
    const struct file_data *file = group->file;
    const char *const *linbuf = file->linbuf;
    int from = group->from, upto = group->upto;
    if (!doit || from >= upto)
        return;
    if (!dg.tab_expand_flag && format[0] == '%') {
        // The common formats need one write for the whole group.
        if (format[1] == 'l' && format[2] == '\n' && !format[3]) {
            // For a last line without a newline, linbuf[upto] can point at the newline that
            // prepare_text_end added; the extra byte then includes it, as this format ends each
            // line with one.
            write_output(linbuf[from], linbuf[upto] + (linbuf[upto][-1] != '\n') - linbuf[from]);
            return;
        }
        if (format[1] == 'L' && !format[2]) {
            write_output(linbuf[from], linbuf[upto] - linbuf[from]);
            return;
        }
    }
    for (; from < upto; from++) {
        const char *f = format;
        char c;
        while ((c = *f++) != 0) {
            if (c == '%') {
                const char *fmt = f - 1;
                c = *f++;
                switch (c) {
                case '%':
                    break;
                case 'l':
                    output_1_line(linbuf[from], linbuf[from + 1] - (linbuf[from + 1][-1] == '\n'),
                                  nullptr, nullptr);
                    continue;
                case 'L':
                    output_1_line(linbuf[from], linbuf[from + 1], nullptr, nullptr);
                    continue;
                default: {
                    const char *conv = scan_printf_conv(fmt);
                    if (conv) {
                        int value;
                        const char *after;
                        if (*conv == 'n') {
                            value = translate_line_number(file, from);
                            after = conv + 1;
                        } else {
                            after = scan_char_literal(conv, &value);
                        }
                        if (after) {
                            print_conv(fmt, conv, value);
                            f = after;
                            continue;
                        }
                    }
                    c = '%';            // malformed: printed literally
                    // Scanning resumes right after the '%', so the rest prints as plain text. For
                    // a '%' that ends the format this also brings f back onto the null it had
                    // stepped over.
                    f = fmt + 1;
                    break;
                }
                }
            }
            write_output(&c, 1);
        }
    }
}

// Interprets a group format up to ENDCHAR; prints only when DOIT. Returns
// the address of the terminating character.
static const char *format_group(bool doit, const char *format, int endchar,
                                const struct group *groups)
{
    const char *f = format;
    char c;
    // The null test also ends an unterminated branch, so a caller must check what the returned
    // pointer points at before stepping past it.
    while ((c = *f) != endchar && c != 0) {
        f++;
        if (c == '%') {
            const char *fmt = f - 1;
            c = *f;
            if (c)
                f++;
            switch (c) {
            case '%':
                break;
            case '(': {
                // A conditional has the form %(A=B?T:E), where A and B are numbers or group
                // letters. With three lines in the first group, "%(n=1?one:many)" compares 3 with
                // 1 and prints "many".
                int value[2];
                bool bad = false;
                for (int i = 0; i < 2 && !bad; i++) {
                    unsigned char f0 = *f;
                    if (f0 >= '0' && f0 <= '9') {
                        long v = 0;
                        while (*f >= '0' && *f <= '9') {
                            // Digits stop counting once v reaches 100000000, so it never exceeds
                            // 999999999 and fits an int.
                            if (v < 100000000)
                                v = v * 10 + (*f - '0');
                            f++;
                        }
                        value[i] = (int) v;
                    } else {
                        value[i] = groups_letter_value(groups, f0);
                        if (value[i] < 0) {
                            bad = true;
                            break;
                        }
                        f++;
                    }
                    // The string is indexed by operand: '=' must follow the first and '?' the
                    // second.
                    if (*f++ != "=?"[i])
                        bad = true;
                }
                if (bad)
                    goto bad_format;
                // Both branches are always parsed, since that is how f gets past them; the flags
                // only decide which one prints. Including doit keeps everything nested in a
                // suppressed branch silent.
                bool thendoit = value[0] == value[1] && doit;
                bool elsedoit = value[0] != value[1] && doit;
                f = format_group(thendoit, f, ':', groups);
                if (*f) {
                    f = format_group(elsedoit, f + 1, ')', groups);
                    if (*f)
                        f++;
                }
                continue;
            }
            case '<':
                print_ifdef_lines(doit, dg.line_format[OLD], &groups[0]);
                continue;
            case '=':
                print_ifdef_lines(doit, dg.line_format[UNCHANGED], &groups[0]);
                continue;
            case '>':
                print_ifdef_lines(doit, dg.line_format[NEW], &groups[1]);
                continue;
            default: {
                const char *conv = scan_printf_conv(fmt);
                if (conv) {
                    // A group letter is tried first, and a negative value leaves the character
                    // literal as the only other operand.
                    int value = groups_letter_value(groups, (unsigned char) *conv);
                    const char *after = conv + 1;
                    if (value < 0)
                        after = scan_char_literal(conv, &value);
                    if (after) {
                        if (doit)
                            print_conv(fmt, conv, value);
                        f = after;
                        continue;
                    }
                }
                goto bad_format;
            }
            }
            goto literal;
        // Only the '%' is consumed, whatever had been scanned, so the bytes after it are read
        // again as ordinary format text.
        bad_format:
            c = '%';
            f = fmt + 1;
        }
    literal:
        if (doit)
            write_output(&c, 1);
    }
    return f;
}

// Ends are exclusive. With a null as the end character, ':' and ')' outside a conditional are
// plain text.
static void format_ifdef(const char *format, int beg0, int end0, int beg1, int end1)
{
    struct group groups[2] = {{&dg.files[0], beg0, end0}, {&dg.files[1], beg1, end1}};
    format_group(true, format, '\0', groups);
}

static void print_ifdef_hunk(struct change *hunk)
{
    int first0, last0, first1, last1, deletes, inserts;
    analyze_hunk(hunk, &first0, &last0, &first1, &last1, &deletes, &inserts);
    const char *format;
    if (inserts)
        format = deletes ? dg.group_format[CHANGED] : dg.group_format[NEW];
    else if (deletes)
        format = dg.group_format[OLD];
    else
        return;
    begin_output();
    if (dg.next_line < first0)
        format_ifdef(dg.group_format[UNCHANGED], dg.next_line, first0,
                     dg.next_line - first0 + first1, first1);
    // last0 is inclusive, so the next line is one further; the same value serves as the exclusive
    // end of the hunk's first group.
    dg.next_line = last0 + 1;
    format_ifdef(format, first0, dg.next_line, first1, last1 + 1);
}

void print_ifdef_script(struct change *script)
{
    // Index 0 is the first line after the identical prefix, so a negative start takes in the
    // prefix lines. This needs the whole prefix to be present in linbuf, not just the context
    // before the first change.
    dg.next_line = -dg.files[0].prefix_lines;
    print_script(script, find_change, print_ifdef_hunk);
    // Lines left after the last hunk are matched from the ends of the files: with 20 and 23 valid
    // lines and next_line 15, the second range starts at 18.
    if (dg.next_line < dg.files[0].valid_lines) {
        begin_output();
        format_ifdef(dg.group_format[UNCHANGED], dg.next_line, dg.files[0].valid_lines,
                     dg.next_line - dg.files[0].valid_lines + dg.files[1].valid_lines,
                     dg.files[1].valid_lines);
    }
}
