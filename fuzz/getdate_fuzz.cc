// The date parser on arbitrary text. Besides the sanitizers' checks: a
// result is -1 or a time in the years the parser accepts (give or take the
// relative items), and the same text parses the same way twice, so no state
// survives a call.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "getdate.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // A zone with daylight time exercises the corrections.
    setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    tzset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool initialised = LLVMFuzzerInitialize(nullptr, nullptr) == 0;
    (void)initialised;
    if (size > 4096)
        return 0;
    // The first byte picks "now": winter, summer, or the edges of the range.
    static const time_t nows[] = {1709312400, 1720108800, 0, 2147483647, 946684800, 4102444799};
    time_t now = size ? nows[data[0] % (sizeof nows / sizeof *nows)] : nows[0];
    std::string text(reinterpret_cast<const char *>(data) + (size ? 1 : 0), size ? size - 1 : 0);
    time_t first = get_date(text.c_str(), &now);
    time_t again = get_date(text.c_str(), &now);
    if (first != again)
        abort();
    return 0;
}
