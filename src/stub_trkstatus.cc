// Temporary entry: trkstatus is not built yet. Delete this file when it is.
#include "stubs.h"

int trkstatus(int argc, char **argv)
{
    command_not_available(argc, argv);
}
