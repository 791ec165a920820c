/*
 * Retries getcwd with a growing buffer until the path fits; the caller frees the result.
 */
#include "xgetwd.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

char *xgetwd(void)
{
    size_t size = 261;
    for (;;) {
        char *buf = (char *)malloc(size);
        if (buf == nullptr) {
            errno = ENOMEM;
            return nullptr;
        }
        if (getcwd(buf, size) != nullptr)
            return buf;
        int save_errno = errno;
        free(buf);
        // Only ERANGE means the buffer was too small; a larger one cures no other failure.
        if (save_errno != ERANGE) {
            errno = save_errno;
            return nullptr;
        }
        size += 32;
    }
}
