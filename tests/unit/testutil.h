// Shared by the unit tests of the layers above the revision files: capturing the error channel, and a
// fatal error turned into an exception (through error_exit_hook) so that a
// test can observe it and go on.
#ifndef TRK_TESTS_TESTUTIL_H
#define TRK_TESTS_TESTUTIL_H

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "error.h"

struct Fatal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Everything written to the error channel while capture_hooks is installed.
inline std::string captured;
inline void capture(const char *s, size_t len)
{
    captured.append(s, len ? len : strlen(s));
}
inline void ignore_text(const char *, size_t) {}
inline void ignore_tagged(const char *, const char *) {}
inline void no_flush() {}
inline const struct output_hooks capture_hooks = {ignore_text, capture, ignore_text,
                                                  ignore_tagged, no_flush, no_flush};

// The whole contents of a file ("" when it cannot be read).
inline std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

#endif
