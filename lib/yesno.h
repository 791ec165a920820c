// A yes-or-no answer from standard input.
#ifndef TRK_YESNO_H
#define TRK_YESNO_H

// Flushes standard error and output, reads one line; 1 if it begins with
// "y" or "Y", else 0 (also at end of input).
int yesno(void);

#endif
