/*
 * Reads one answer and consumes its whole line, so the next question starts fresh.
 */
#include "yesno.h"

#include <cstdio>

int yesno(void)
{
    fflush(stderr);
    fflush(stdout);
    int c = getchar();
    int yes = c == 'y' || c == 'Y';
    while (c != EOF && c != '\n')
        c = getchar();
    return yes;
}
