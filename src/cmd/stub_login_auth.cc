// Temporary: password-server authentication is not built yet (it comes with
// login.cc). Delete this file when it is.
#include "stubs.h"

// Refuses the connection: serving a peer that was not authenticated would
// hand the repository to anyone who can reach the port.
void pserver_authenticate_connection(void)
{
    error(1, 0, "password-server authentication is not available yet");
}
