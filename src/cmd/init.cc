// init: create a repository, or complete one that is already there.
#include <sys/stat.h>

#include "client.h"
#include "commands.h"
#include "ignore.h"
#include "mkmodules.h"
#include "trk.h"

static const char *const init_usage[] = {
    "Usage: %s %s\n",
    "(Specify the --help global option for a list of other help options)\n",
    nullptr,
};

// The client's half: the server creates the repository (the request
// carries the root, since there is no Root request before init).
static int init_as_client(void)
{
    start_server();
    ign_setup();
    send_init_command();
    return get_responses_and_close();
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
