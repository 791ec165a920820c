// The temporary entries of commands that are not built yet.
#ifndef TRK_STUBS_H
#define TRK_STUBS_H

#include "trk.h"
#include "commands.h"

// Ends the run with a fatal error naming the command as not yet available.
[[noreturn]] void command_not_available(int argc, char **argv);

#endif
