// Normal output: "range letter range", then < and > lines.
#include "diff.h"

// Prints a script hunk by hunk as a range line followed by the old and new lines. print_script
// cuts the script into single changes and passes each to the hunk printer, which calls
// begin_output only once analyze_hunk finds something to show.
static void print_normal_hunk(struct change *hunk)
{
    int first0, last0, first1, last1, deletes, inserts;
    analyze_hunk(hunk, &first0, &last0, &first1, &last1, &deletes, &inserts);
    if (!deletes && !inserts)
        return;
    begin_output();
    print_number_range(',', &dg.files[0], first0, last0);
    printf_output("%c", change_letter(inserts, deletes));
    print_number_range(',', &dg.files[1], first1, last1);
    printf_output("\n");
    if (deletes)
        for (int i = first0; i <= last0; i++)
            print_1_line("<", &dg.files[0].linbuf[i]);
    if (inserts && deletes)
        printf_output("---\n");
    if (inserts)
        for (int i = first1; i <= last1; i++)
            print_1_line(">", &dg.files[1].linbuf[i]);
}

void print_normal_script(struct change *script)
{
    print_script(script, find_change, print_normal_hunk);
}
