// Root parsing and expand_path on arbitrary text: the first line is a root
// text, the rest a path to expand.
//
// parse_trkroot ends the program for a local or fork root that is not an
// absolute path; such inputs are passed over here (that branch is a unit
// test), so any other exit is a finding. Messages go to a sink that drops
// them, to keep the fuzzer fast.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "trk.h"

namespace {

void drop(const char *, size_t) {}
const struct output_hooks quiet_hooks = {drop, drop, drop, nullptr, nullptr, nullptr};

// True when parse_trkroot would reach its fatal branch.
bool relative_local_root(const std::string &root)
{
    std::string rest = root;
    if (!rest.empty() && rest[0] == ':') {
        size_t colon = rest.find(':', 1);
        if (colon == std::string::npos)
            return false;
        std::string method = rest.substr(1, colon - 1);
        if (method != "local" && method != "fork")
            return false;
        rest.erase(0, colon + 1);
    } else if (rest.find(':') != std::string::npos) {
        return false;
    }
    return rest.empty() || rest[0] != '/';
}

bool safe_word(const char *s)
{
    if (!s)
        return true;
    if (*s == '-')
        return false;
    for (; *s; s++)
        if (static_cast<unsigned char>(*s) <= ' ' || *s == 0x7f)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool initialised = [] {
        trk_output_hooks = &quiet_hooks;
        setenv("HOME", "/tmp", 1);
        variable_set("X=value");
        return true;
    }();
    (void)initialised;
    if (size > 4096)
        return 0;
    std::string input(reinterpret_cast<const char *>(data), size);
    input.resize(strlen(input.c_str()));        // C strings end at a NUL
    size_t nl = input.find('\n');
    std::string root = input.substr(0, nl);
    std::string path = nl == std::string::npos ? std::string() : input.substr(nl + 1);

    if (!relative_local_root(root) && parse_trkroot(root.c_str()) == 0) {
        // A root that parsed names a directory, and nothing that could
        // become an option or extra word of the remote shell.
        if (!TRKroot_directory || !*TRKroot_directory || !safe_word(TRKroot_username)
            || !safe_word(TRKroot_hostname)
            || client_active != (TRKroot_method != local_method))
            abort();
    }
    if (char *expanded = expand_path(path.c_str(), "fuzz", 1))
        free(expanded);
    return 0;
}
