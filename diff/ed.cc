// The ed, forward-ed and RCS scripts.
#include "diff.h"

// Last change first, so that each command's line numbers are still valid.
static void print_ed_hunk(struct change *hunk)
{
    int f0, l0, f1, l1, deletes, inserts;
    analyze_hunk(hunk, &f0, &l0, &f1, &l1, &deletes, &inserts);
    if (!deletes && !inserts)
        return;
    begin_output();
    print_number_range(',', &dg.files[0], f0, l0);
    printf_output("%c\n", change_letter(inserts, deletes));
    if (!inserts)
        return;
    int base = translate_line_number(&dg.files[0], f0);
    bool inserting = true;
    for (int i = f1; i <= l1; i++) {
        if (!inserting)
            printf_output("%da\n", i - f1 + base - 1);
        inserting = true;
        const char *line = dg.files[1].linbuf[i];
        if (line[0] == '.' && line[1] == '\n') {
            // A lone dot would end ed's input: write two and fix it up.
            printf_output("..\n");
            printf_output(".\n");
            printf_output("%ds/^\\.\\././\n", i - f1 + base);
            inserting = false;
        } else {
            print_1_line("", &dg.files[1].linbuf[i]);
        }
    }
    if (inserting)
        printf_output(".\n");
}

void print_ed_script(struct change *script)
{
    print_script(script, find_reverse_change, print_ed_hunk);
}

// Line numbers refer to the unmodified file; not meant for ed itself.
static void pr_forward_ed_hunk(struct change *hunk)
{
    int f0, l0, f1, l1, deletes, inserts;
    analyze_hunk(hunk, &f0, &l0, &f1, &l1, &deletes, &inserts);
    if (!deletes && !inserts)
        return;
    begin_output();
    printf_output("%c", change_letter(inserts, deletes));
    print_number_range(' ', &dg.files[0], f0, l0);
    printf_output("\n");
    if (!inserts)
        return;
    for (int i = f1; i <= l1; i++)
        print_1_line("", &dg.files[1].linbuf[i]);
    printf_output(".\n");
}

void pr_forward_ed_script(struct change *script)
{
    print_script(script, find_change, pr_forward_ed_hunk);
}

// The delta format of revision files: "dN COUNT" and "aN COUNT" + lines,
// every number relative to the original file.
static void print_rcs_hunk(struct change *hunk)
{
    int f0, l0, f1, l1, deletes, inserts;
    analyze_hunk(hunk, &f0, &l0, &f1, &l1, &deletes, &inserts);
    if (!deletes && !inserts)
        return;
    begin_output();
    int tf0, tl0, tf1, tl1;
    translate_range(&dg.files[0], f0, l0, &tf0, &tl0);
    if (deletes)
        printf_output("d%d %d\n", tf0, tf0 <= tl0 ? tl0 - tf0 + 1 : 1);
    if (inserts) {
        translate_range(&dg.files[1], f1, l1, &tf1, &tl1);
        printf_output("a%d %d\n", tl0, tf1 <= tl1 ? tl1 - tf1 + 1 : 1);
        for (int i = f1; i <= l1; i++)
            print_1_line("", &dg.files[1].linbuf[i]);
    }
}

void print_rcs_script(struct change *script)
{
    print_script(script, find_change, print_rcs_hunk);
}
