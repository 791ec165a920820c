// Temporary entry: history is not built yet. Delete this file when it is.
#include "stubs.h"

int history(int argc, char **argv)
{
    command_not_available(argc, argv);
}
