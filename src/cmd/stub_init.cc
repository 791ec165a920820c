// Temporary entry: init is not built yet. Delete this file when it is.
#include "stubs.h"

int init(int argc, char **argv)
{
    command_not_available(argc, argv);
}
