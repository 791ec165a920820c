/*
 * Remembers the working directory as a path string and returns to it with chdir, so save_cwd must
 * succeed before restore_cwd, and free_cwd comes last.
 */
#include "savecwd.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "xgetwd.h"

void (*savecwd_report)(int errnum, const char *message, const char *arg) = nullptr;

static void report(int errnum, const char *message, const char *arg)
{
    if (savecwd_report != nullptr) {
        savecwd_report(errnum, message, arg);
        return;
    }
    fprintf(stderr, "%s: ", program_invocation_short_name);
    if (arg != nullptr)
        fprintf(stderr, "%s", arg);
    else
        fputs(message, stderr);
    fprintf(stderr, ": %s\n", strerror(errnum));
}

int save_cwd(struct saved_cwd *cwd)
{
    cwd->desc = -1;
    cwd->name = xgetwd();
    if (cwd->name == nullptr) {
        report(errno, "cannot get current directory", nullptr);
        return 1;
    }
    return 0;
}

int restore_cwd(const struct saved_cwd *cwd, const char *dest)
{
    // The path is looked up afresh, so this enters whatever directory bears that name now; dest
    // only replaces the name shown in the message.
    if (chdir(cwd->name) < 0) {
        report(errno, "%s", dest != nullptr ? dest : cwd->name);
        return 1;
    }
    return 0;
}

void free_cwd(struct saved_cwd *cwd)
{
    free(cwd->name);
    cwd->name = nullptr;
}
