// Temporary entry: server is not built yet. Delete this file when it is.
#include "stubs.h"

int server(int argc, char **argv)
{
    command_not_available(argc, argv);
}
