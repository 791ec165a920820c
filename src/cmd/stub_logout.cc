// Temporary entry: logout is not built yet. Delete this file when it is.
#include "stubs.h"

int logout(int argc, char **argv)
{
    command_not_available(argc, argv);
}
