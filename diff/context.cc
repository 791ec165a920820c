// Context and unified output, with hunk grouping and function lines.
#include "diff.h"

#include <algorithm>
#include <ctime>

static void print_context_label(const char *mark, const struct file_data *inf, const char *label)
{
    if (label) {
        printf_output("%s %s\n", mark, label);
        return;
    }
    char buf[64];
    time_t t = inf->stat.st_mtime;
    const char *ct = ctime_r(&t, buf);
    if (!ct)
        ct = "?\n";
    printf_output("%s %s\t%s", mark, inf->name, ct);
}

void print_context_header(struct file_data inf[2], int unidiff_flag)
{
    if (unidiff_flag) {
        print_context_label("---", &inf[0], dg.file_label[0]);
        print_context_label("+++", &inf[1], dg.file_label[1]);
    } else {
        print_context_label("***", &inf[0], dg.file_label[0]);
        print_context_label("---", &inf[1], dg.file_label[1]);
    }
}

// Extends a hunk while the next change starts within the threshold.
static struct change *find_hunk(struct change *start)
{
    struct change *prev;
    do {
        int top0 = start->line0 + start->deleted;
        int top1 = start->line1 + start->inserted;
        prev = start;
        start = start->link;
        int thresh = (prev->ignore || (start && start->ignore)) ? dg.context
                                                                  : 2 * dg.context + 1;
        if (start && start->line0 - top0 != start->line1 - top1)
            fatal("internal error: hunk distances differ between the files");
        if (!start || start->line0 >= top0 + thresh)
            break;
    } while (true);
    return prev;
}

static void mark_ignorable(struct change *script)
{
    while (script) {
        struct change *next = script->link;
        int first0, last0, first1, last1, deletes, inserts;
        script->link = nullptr;
        analyze_hunk(script, &first0, &last0, &first1, &last1, &deletes, &inserts);
        script->link = next;
        script->ignore = (!deletes && !inserts);
        script = next;
    }
}

// Finds the last line before LINENUM that a function pattern matches,
// searching no further back than the previous hunk.
static void find_function(const struct file_data *file, int linenum, const char **linep,
                          size_t *lenp)
{
    int i = linenum;
    int last = dg.find_function_last_search;
    dg.find_function_last_search = i;
    while (--i >= last) {
        const char *line = file->linbuf[i];
        size_t len = file->linbuf[i + 1] - line;
        if (regexp_matches(dg.function_regexp_list, line, len)) {
            *linep = line;
            *lenp = len;
            dg.find_function_last_match = i;
            return;
        }
    }
    if (dg.find_function_last_match >= -file->prefix_lines) {
        i = dg.find_function_last_match;
        *linep = file->linbuf[i];
        *lenp = file->linbuf[i + 1] - *linep;
    }
}

static void write_function(const char *function, size_t function_length)
{
    size_t n = function_length;
    if (n && function[n - 1] == '\n')
        n--;
    write_output(function, std::min<size_t>(n, 40));
}

// Widens the hunk's ranges by the context and finds its function line.
static bool widen_hunk(struct change *hunk, int *first0, int *last0, int *first1, int *last1,
                       int *show_from, int *show_to, const char **function, size_t *flen)
{
    analyze_hunk(hunk, first0, last0, first1, last1, show_from, show_to);
    if (!*show_from && !*show_to)
        return false;
    int lo = -dg.files[0].prefix_lines;
    *first0 = std::max(*first0 - dg.context, lo);
    *first1 = std::max(*first1 - dg.context, lo);
    *last0 = std::min(*last0 + dg.context, dg.files[0].valid_lines - 1);
    *last1 = std::min(*last1 + dg.context, dg.files[1].valid_lines - 1);
    *function = nullptr;
    if (dg.function_regexp_list)
        find_function(&dg.files[0], *first0, function, flen);
    return true;
}

static void print_context_number_range(const struct file_data *file, int a, int b)
{
    int ta, tb;
    translate_range(file, a, b, &ta, &tb);
    if (tb > ta)
        printf_output("%d,%d", ta, tb);
    else
        printf_output("%d", tb);
}

static void pr_context_hunk(struct change *hunk)
{
    int first0, last0, first1, last1, show_from, show_to;
    const char *function;
    size_t function_length = 0;
    if (!widen_hunk(hunk, &first0, &last0, &first1, &last1, &show_from, &show_to, &function,
                    &function_length))
        return;
    begin_output();
    printf_output("***************");
    if (function) {
        printf_output(" ");
        write_function(function, function_length);
    }
    printf_output("\n*** ");
    print_context_number_range(&dg.files[0], first0, last0);
    printf_output(" ****\n");
    if (show_from) {
        struct change *next = hunk;
        for (int i = first0; i <= last0; i++) {
            while (next && next->line0 + next->deleted <= i)
                next = next->link;
            const char *prefix = " ";
            if (next && next->line0 <= i)
                prefix = next->inserted > 0 ? "!" : "-";
            print_1_line(prefix, &dg.files[0].linbuf[i]);
        }
    }
    printf_output("--- ");
    print_context_number_range(&dg.files[1], first1, last1);
    printf_output(" ----\n");
    if (show_to) {
        struct change *next = hunk;
        for (int i = first1; i <= last1; i++) {
            while (next && next->line1 + next->inserted <= i)
                next = next->link;
            const char *prefix = " ";
            if (next && next->line1 <= i)
                prefix = next->deleted > 0 ? "!" : "+";
            print_1_line(prefix, &dg.files[1].linbuf[i]);
        }
    }
}

static void print_unidiff_number_range(const struct file_data *file, int a, int b)
{
    int ta, tb;
    translate_range(file, a, b, &ta, &tb);
    if (tb <= ta)
        printf_output(tb == ta ? "%d" : "%d,0", tb);
    else
        printf_output("%d,%d", ta, tb - ta + 1);
}

static void pr_unidiff_hunk(struct change *hunk)
{
    int first0, last0, first1, last1, show_from, show_to;
    const char *function;
    size_t function_length = 0;
    if (!widen_hunk(hunk, &first0, &last0, &first1, &last1, &show_from, &show_to, &function,
                    &function_length))
        return;
    begin_output();
    printf_output("@@ -");
    print_unidiff_number_range(&dg.files[0], first0, last0);
    printf_output(" +");
    print_unidiff_number_range(&dg.files[1], first1, last1);
    printf_output(" @@");
    if (function) {
        write_output(" ", 1);
        write_function(function, function_length);
    }
    write_output("\n", 1);

    struct change *next = hunk;
    int i = first0, j = first1;
    while (i <= last0 || j <= last1) {
        if (!next || i < next->line0) {
            write_output(dg.tab_align_flag ? "\t" : " ", 1);
            print_1_line(nullptr, &dg.files[0].linbuf[i++]);
            j++;
            continue;
        }
        for (int k = next->deleted; k > 0; k--) {
            write_output(dg.tab_align_flag ? "-\t" : "-", dg.tab_align_flag ? 2 : 1);
            print_1_line(nullptr, &dg.files[0].linbuf[i++]);
        }
        for (int k = next->inserted; k > 0; k--) {
            write_output(dg.tab_align_flag ? "+\t" : "+", dg.tab_align_flag ? 2 : 1);
            print_1_line(nullptr, &dg.files[1].linbuf[j++]);
        }
        next = next->link;
    }
}

void print_context_script(struct change *script, int unidiff_flag)
{
    if (dg.ignore_blank_lines_flag || dg.ignore_regexp_list) {
        mark_ignorable(script);
    } else {
        for (struct change *e = script; e; e = e->link)
            e->ignore = 0;
    }
    dg.find_function_last_search = -dg.files[0].prefix_lines;
    dg.find_function_last_match = dg.find_function_last_search - 1;
    print_script(script, find_hunk, unidiff_flag ? pr_unidiff_hunk : pr_context_hunk);
}
