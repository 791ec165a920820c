// Side-by-side output.
#include "diff.h"

// Prints two files in parallel columns with a mark between them. Before each printed hunk, and
// once after the last, the lines up to that point are printed as common. dg.next0 and dg.next1 are
// the shared cursor for this and must end each step at the first line not yet handled. A row is
// the cut left half, padding to the mark, then the right half.
static unsigned tab_from_to(unsigned from, unsigned to)
{
    if (!dg.tab_expand_flag) {
        // A tab is used while the next stop is not past the target: with a TAB_WIDTH of 8, going
        // from 3 to 18 writes tabs to 8 and 16, then two blanks.
        for (unsigned tab = from + TAB_WIDTH - from % TAB_WIDTH; tab <= to; tab += TAB_WIDTH) {
            write_output("\t", 1);
            from = tab;
        }
    }
    while (from++ < to)
        write_output(" ", 1);
    return to;
}

static void put(char c)
{
    write_output(&c, 1);
}

// Prints a line cut to OUT_BOUND columns; returns the last output column.
static unsigned print_half_line(const char *const *line, unsigned indent, unsigned out_bound)
{
    // in_position is the column the text has reached, out_position the column printed. They part
    // once text is cut; the input column keeps counting so that backspaces can return into view.
    unsigned in_position = 0, out_position = 0;
    const char *text_pointer = line[0], *text_limit = line[1];
    while (text_pointer < text_limit) {
        unsigned char c = *text_pointer++;
        switch (c) {
        case '\t': {
            unsigned spaces = TAB_WIDTH - in_position % TAB_WIDTH;
            if (in_position == out_position) {
                unsigned tabstop = out_position + spaces;
                if (dg.tab_expand_flag) {
                    if (out_bound < tabstop)
                        tabstop = out_bound;
                    for (; out_position < tabstop; out_position++)
                        put(' ');
                } else if (tabstop < out_bound) {
                    // A tab whose stop reaches the bound is dropped, but in_position still moves,
                    // so the text after it is cut too.
                    out_position = tabstop;
                    put(c);
                }
            }
            in_position += spaces;
            break;
        }
        case '\r':
            put(c);
            tab_from_to(0, indent);
            in_position = out_position = 0;
            break;
        case '\b':
            if (in_position != 0 && --in_position < out_bound) {
                if (out_position <= in_position) {
                    // A dropped tab left the output behind: with bound 12, output at 8 and input
                    // at 16, five backspaces give 11, so three blanks are needed.
                    for (; out_position < in_position; out_position++)
                        put(' ');
                } else {
                    out_position = in_position;
                    put(c);
                }
            }
            break;
        case '\n':
            return out_position;
        default:
            if (c == ' ' || (c > ' ' && c < 0x7f)) {
                if (in_position++ < out_bound) {
                    out_position = in_position;
                    put(c);
                }
            } else if (in_position < out_bound) {
                put(c);                 // control bytes take no column
            }
            break;
        }
    }
    return out_position;
}

static void print_1sdiff_line(const char *const *left, int sep, const char *const *right)
{
    unsigned hw = dg.sdiff_half_width, c2o = dg.sdiff_column2_offset;
    unsigned col = 0;
    bool put_newline = false;
    if (left) {
        if (left[1][-1] == '\n')
            put_newline = true;
        col = print_half_line(left, 0, hw);
    }
    if (sep != ' ') {
        col = tab_from_to(col, (hw + c2o - 1) / 2) + 1;
        // put_newline still describes only the left line here: a slash means that only the left
        // line ends in a newline, a backslash only the right.
        if (sep == '|' && right && put_newline != (right[1][-1] == '\n'))
            sep = put_newline ? '/' : '\\';
        put((char) sep);
    }
    if (right) {
        if (right[1][-1] == '\n')
            put_newline = true;
        if (**right != '\n') {
            col = tab_from_to(col, c2o);
            print_half_line(right, col, hw);
        }
    }
    if (put_newline)
        write_output("\n", 1);
}

static void print_sdiff_common_lines(int limit0, int limit1)
{
    int i0 = dg.next0, i1 = dg.next1;
    if (!dg.sdiff_skip_common_lines && (i0 != limit0 || i1 != limit1)) {
        if (dg.sdiff_help_sdiff)
            printf_output("i%d,%d\n", limit0 - i0, limit1 - i1);
        if (!dg.sdiff_left_only) {
            while (i0 != limit0 && i1 != limit1)
                print_1sdiff_line(&dg.files[0].linbuf[i0++], ' ', &dg.files[1].linbuf[i1++]);
            // The counts can differ, because hunks with neither deletes nor inserts leave the
            // cursor where it was.
            while (i1 != limit1)
                print_1sdiff_line(nullptr, ')', &dg.files[1].linbuf[i1++]);
        }
        while (i0 != limit0)
            print_1sdiff_line(&dg.files[0].linbuf[i0++], '(', nullptr);
    }
    dg.next0 = limit0;
    dg.next1 = limit1;
}

static void print_sdiff_hunk(struct change *hunk)
{
    int first0, last0, first1, last1, deletes, inserts;
    analyze_hunk(hunk, &first0, &last0, &first1, &last1, &deletes, &inserts);
    if (!deletes && !inserts)
        return;
    print_sdiff_common_lines(first0, first1);
    if (dg.sdiff_help_sdiff)
        printf_output("c%d,%d\n", last0 - first0 + 1, last1 - first1 + 1);
    if (inserts && deletes) {
        int i, j;
        for (i = first0, j = first1; i <= last0 && j <= last1; i++, j++)
            print_1sdiff_line(&dg.files[0].linbuf[i], '|', &dg.files[1].linbuf[j]);
        // The counts become flags for what the pairing left over: 3 deletes against 1 insert give
        // one '|' row, then two '<' rows.
        deletes = i <= last0;
        inserts = j <= last1;
        dg.next0 = first0 = i;
        dg.next1 = first1 = j;
    }
    if (inserts) {
        int j;
        for (j = first1; j <= last1; j++)
            print_1sdiff_line(nullptr, '>', &dg.files[1].linbuf[j]);
        dg.next1 = j;
    }
    if (deletes) {
        int i;
        for (i = first0; i <= last0; i++)
            print_1sdiff_line(&dg.files[0].linbuf[i], '<', nullptr);
        dg.next0 = i;
    }
}

void print_sdiff_script(struct change *script)
{
    begin_output();
    // Lines of the common prefix have negative indexes; -prefix_lines is the one
    // translate_line_number turns into 1.
    dg.next0 = dg.next1 = -dg.files[0].prefix_lines;
    print_script(script, find_change, print_sdiff_hunk);
    print_sdiff_common_lines(dg.files[0].valid_lines, dg.files[1].valid_lines);
}
