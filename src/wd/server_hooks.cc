// The server's hooks record, null until the server installs it.
#include "server_hooks.h"

const struct server_hooks *server_hooks = nullptr;
char *Pserver_Repos = nullptr;
