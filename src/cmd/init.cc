// init: create a repository, or complete one that is already there.
#include <sys/stat.h>

#include "commands.h"
#include "mkmodules.h"
#include "trk.h"

static const char *const init_usage[] = {
    "Usage: %s %s\n",
    "(Specify the --help global option for a list of other help options)\n",
    nullptr,
};

// The client's half: the server creates the repository.
static int init_as_client(void)
{
    error(1, 0, "remote repositories are not supported yet");
    return 1;
}

int init(int argc, char **argv)
{
    (void)argv;
    if (argc == -1 || argc > 1)
        usage(init_usage);
    umask((mode_t)trkumask);
    if (client_active)
        return init_as_client();
    init_repository(TRKroot_directory);
    return 0;
}
