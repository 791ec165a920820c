// Saving the current directory and coming back to it.
#ifndef TRK_SAVECWD_H
#define TRK_SAVECWD_H

struct saved_cwd {
    int desc;                           // always -1: no descriptor is kept
    char *name;                         // absolute path, malloc'd
};

// Both return 0, or 1 after reporting the failure through savecwd_report.
int save_cwd(struct saved_cwd *cwd);
int restore_cwd(const struct saved_cwd *cwd, const char *dest);
void free_cwd(struct saved_cwd *cwd);

// How a failure is reported: message (a format with one %s taking arg, or
// none when arg is null) and the error number. The program points it at its
// diagnostics; while null, a plain line goes to standard error.
extern void (*savecwd_report)(int errnum, const char *message, const char *arg);

#endif
