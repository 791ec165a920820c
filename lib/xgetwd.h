// The current directory as a new string.
#ifndef TRK_XGETWD_H
#define TRK_XGETWD_H

// malloc'd absolute path of the current directory, or null with errno set.
char *xgetwd(void);

#endif
