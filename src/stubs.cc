// Temporary entries for the commands and services that are not built yet.
//
// Each block below stands alone: when the real code arrives, delete its
// block (and nothing else). A command stub ends the run with a fatal error
// that names the command, also for -H (argc == -1), which shows that the
// driver reached the entry.
#include "trk.h"

#include <string>

// Shared by the command stubs; command_name tells checkout from export.
// The message shows the argument vector the driver handed over (the word
// as typed, then the ~/.trkrc options, then the user's), so that the
// driver's part can be seen before the command exists.
[[noreturn]] static void command_not_available(int argc, char **argv)
{
    if (argc == -1)
        error(1, 0, "the %s command is not available yet", command_name);
    std::string words;
    for (int i = 0; i < argc; i++) {
        if (i > 0)
            words += ' ';
        words += argv[i];
    }
    error(1, 0, "the %s command is not available yet (called as: %s)", command_name,
          words.c_str());
    error_exit();                       // not reached: status 1 exits
}

// ---- stub: add ----
int add(int argc, char **argv)
{
    command_not_available(argc, argv);
}

// ---- stub: admin ----
int admin(int argc, char **argv)
{
    command_not_available(argc, argv);
}

// ---- stub: annotate ----
int annotate(int argc, char **argv)
{
    command_not_available(argc, argv);
}

// ---- stub: checkout ----
int checkout(int argc, char **argv)
{
    command_not_available(argc, argv);
}

// ---- stub: commit ----
int commit(int argc, char **argv)
{
    command_not_available(argc, argv);
}

// ---- stub: diff ----
int diff(int argc, char **argv)
{
    command_not_available(argc, argv);
}

// ---- stub: edit ----
int edit(int argc, char **argv)
{
    command_not_available(argc, argv);
}

// ---- stub: editors ----
int editors(int argc, char **argv)
{
    command_not_available(argc, argv);
}

// ---- stub: history ----
int history(int argc, char **argv)
{
    command_not_available(argc, argv);
}

// ---- stub: import ----
int import(int argc, char **argv)
{
    command_not_available(argc, argv);
}

// ---- stub: init ----
int init(int argc, char **argv)
{
    command_not_available(argc, argv);
}

// ---- stub: server ----
int server(int argc, char **argv)
{
    command_not_available(argc, argv);
}

// ---- stub: trklog ----
int trklog(int argc, char **argv)
{
    command_not_available(argc, argv);
}

// ---- stub: login ----
int login(int argc, char **argv)
{
    command_not_available(argc, argv);
}

// ---- stub: logout ----
int logout(int argc, char **argv)
{
    command_not_available(argc, argv);
}

// ---- stub: patch ----
int patch(int argc, char **argv)
{
    command_not_available(argc, argv);
}

// ---- stub: release ----
int release(int argc, char **argv)
{
    command_not_available(argc, argv);
}

// ---- stub: trkremove ----
int trkremove(int argc, char **argv)
{
    command_not_available(argc, argv);
}

// ---- stub: trkstatus ----
int trkstatus(int argc, char **argv)
{
    command_not_available(argc, argv);
}

// ---- stub: rtag ----
int rtag(int argc, char **argv)
{
    command_not_available(argc, argv);
}

// ---- stub: trktag ----
int trktag(int argc, char **argv)
{
    command_not_available(argc, argv);
}

// ---- stub: unedit ----
int unedit(int argc, char **argv)
{
    command_not_available(argc, argv);
}

// ---- stub: update ----
int update(int argc, char **argv)
{
    command_not_available(argc, argv);
}

// ---- stub: watch ----
int watch(int argc, char **argv)
{
    command_not_available(argc, argv);
}

// ---- stub: watchers ----
int watchers(int argc, char **argv)
{
    command_not_available(argc, argv);
}

// ---- stub: pserver_authenticate_connection (until login.cc) ----
// Refuses the connection: serving a peer that was not authenticated
// would hand the repository to anyone who can reach the port.
void pserver_authenticate_connection(void)
{
    error(1, 0, "password-server authentication is not available yet");
}
