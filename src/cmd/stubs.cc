// Shared by the temporary entries (stub_*.cc) of the commands and services
// that are not built yet: when the real code arrives, its stub file goes. A command stub ends the run with a fatal error
// that names the command, also for -H (argc == -1), which shows that the
// driver reached the entry.
#include "stubs.h"

#include <string>

// Shared by the command stubs; command_name tells checkout from export.
// The message shows the argument vector the driver handed over (the word
// as typed, then the ~/.trkrc options, then the user's), so that the
// driver's part can be seen before the command exists.
void command_not_available(int argc, char **argv)
{
    if (argc == -1)
        error(1, 0, "the %s command is not available yet", command_name);
    std::string words;
    for (int i = 0; i < argc; i++) {
        if (i > 0)
            words += ' ';
        words += argv[i];
    }
    error(1, 0, "the %s command is not available yet (called as: %s)", command_name,
          words.c_str());
    error_exit();                       // not reached: status 1 exits
}
