// Placeholder until the log-message service is written: commands that need
// an editor session stop clearly; verification and loginfo do nothing.
#include "logmsg.h"

#include "trk.h"

void do_editor(const char *, char **, const char *, List *)
{
    error(1, 0, "log message editing is not available yet: use -m");
}

void do_verify(const char *, const char *) {}

void Update_Logfile(const char *, const char *, FILE *, List *) {}
