// The command table, the command attributes and the driver's usage texts.
#include "cmds.h"

#include "trk.h"
#include "commands.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Looked up in this order: the first row whose full name or nickname
// equals the typed word wins.
const struct cmd cmds[] = {
    {"add", "ad", "new", add},
    {"admin", "adm", "rcs", admin},
    {"annotate", "ann", nullptr, annotate},
    {"checkout", "co", "get", checkout},
    {"commit", "ci", "com", commit},
    {"diff", "di", "dif", diff},
    {"edit", nullptr, nullptr, edit},
    {"editors", nullptr, nullptr, editors},
    {"export", "exp", "ex", checkout},  // checkout tells the two apart by command_name
    {"history", "hi", "his", history},
    {"import", "im", "imp", import},
    {"init", nullptr, nullptr, init},
    {"kserver", nullptr, nullptr, server},
    {"log", "lo", "rlog", trklog},
    {"login", "logon", "lgn", login},
    {"logout", nullptr, nullptr, logout},
    {"pserver", nullptr, nullptr, server},
    {"rdiff", "patch", "pa", patch},
    {"release", "re", "rel", release},
    {"remove", "rm", "delete", trkremove},
    {"status", "st", "stat", trkstatus},
    {"rtag", "rt", "rfreeze", rtag},
    {"tag", "ta", "freeze", trktag},
    {"unedit", nullptr, nullptr, unedit},
    {"update", "up", "upd", update},
    {"watch", nullptr, nullptr, watch},
    {"watchers", nullptr, nullptr, watchers},
    {"server", nullptr, nullptr, server},
    {nullptr, nullptr, nullptr, nullptr},
};

// The list must end with a null pointer, which is what stops the loop. The comparison is exact and
// knows nothing of nicknames.
static bool is_one_of(const char *name, const char *const *names)
{
    for (; *names != nullptr; names++)
        if (strcmp(name, *names) == 0)
            return true;
    return false;
}

// Expects the full name from cmds. A nickname such as "co" is in none of the lists and would get
// all three attributes, where "checkout" gets CMD_READS_ROOT_FILE alone.
unsigned lookup_command_attribute(const char *cmd_name)
{
    // These lists hold the exceptions. A command added to cmds but not here counts as one that
    // works in a working directory and writes to the repository.
    static const char *const outside_workdir[] = {
        "checkout", "init", "login", "logout", "rdiff", "release", "rtag", nullptr,
    };
    // Being listed concerns the repository only: checkout and update are here although they write
    // files in the working directory.
    static const char *const read_only[] = {
        "annotate", "checkout", "diff", "rdiff", "update", "editors", "export",
        "history", "log", "noop", "watchers", "status", nullptr,
    };
    unsigned attr = 0;
    // import names its repository directory itself; a TRK/Root beside it
    // belongs to some other checkout.
    if (strcmp(cmd_name, "import") != 0)
        attr |= CMD_READS_ROOT_FILE;
    // import is not in the list above, so it gets this attribute even though it does not read the
    // root file; with the next test it ends up with two of the three. commit gets all three.
    if (!is_one_of(cmd_name, outside_workdir))
        attr |= CMD_IN_WORKDIR;
    if (!is_one_of(cmd_name, read_only))
        attr |= CMD_WRITES_REPOSITORY;
    return attr;
}

// An array and not a literal in each place: cmd_usage and opt_usage hold its address, while
// cmd_synonyms copies it.
static const char help_options_line[] =
    "(Specify the --help option for a list of other help options)\n";

// The synonyms table is kept here so that the strings stay reachable until
// usage() exits; a later call replaces it.
static char **synonyms_table = nullptr;

// Relies on the null that cmd_synonyms puts at the end of the table. Resetting the pointer
// afterwards keeps a second call from freeing the same memory again.
static void free_synonyms(void)
{
    if (synonyms_table == nullptr)
        return;
    for (char **p = synonyms_table; *p != nullptr; p++)
        free(*p);
    free(synonyms_table);
    synonyms_table = nullptr;
}

// Builds the text from cmds, so a new nickname shows up without further work. The table remains
// owned by this file: the caller must not free it, and the pointer is good only until the next
// call.
const char *const *cmd_synonyms(void)
{
    free_synonyms();
    // Counts all rows, with or without nicknames, so the size is an upper limit. The 28 rows give
    // 31 slots; 18 rows have a nickname, so 21 slots are used.
    size_t rows = 0;
    for (const struct cmd *c = cmds; c->fullname != nullptr; c++)
        rows++;
    // The heading, one line per row at most, the closing line, the null.
    char **table = static_cast<char **>(xmalloc((rows + 3) * sizeof(char *)));
    size_t n = 0;
    table[n++] = xstrdup("TRK command synonyms are:\n");
    for (const struct cmd *c = cmds; c->fullname != nullptr; c++) {
        if (c->nick1 == nullptr && c->nick2 == nullptr)
            continue;
        // A missing nickname becomes an empty string, since strlen and %s both need a real one. A
        // row like annotate, with one nickname, just ends in a space before the newline.
        const char *nick1 = c->nick1 != nullptr ? c->nick1 : "";
        const char *nick2 = c->nick2 != nullptr ? c->nick2 : "";
        // The 32 covers the eight leading spaces, the padding of the name to 12, two separators,
        // the newline and the terminating null. For "add" that is 3 + 2 + 3 + 32 = 40 bytes, of
        // which 29 are used.
        size_t len = strlen(c->fullname) + strlen(nick1) + strlen(nick2) + 32;
        table[n] = static_cast<char *>(xmalloc(len));
        snprintf(table[n], len, "        %-12s %s %s\n", c->fullname, nick1, nick2);
        n++;
    }
    // Copied, although the text is static, because free_synonyms passes each entry to free().
    table[n++] = xstrdup(help_options_line);
    table[n] = nullptr;
    // Stored only once the closing null is in place, so free_synonyms can always find the end.
    synonyms_table = table;
    return table;
}

// The only conversion is the %s in the first line; watch_usage has two there, for the program and
// the command.
const char *const usg[] = {
    "Usage: %s [trk-options] command [command-options-and-arguments]\n",
    "  where trk-options are -q, -n, etc.\n",
    "    (specify --help-options for a list of options)\n",
    "  where command is add, admin, etc.\n",
    "    (specify --help-commands for a list of commands\n",
    "     or --help-synonyms for a list of command synonyms)\n",
    "  where command-options-and-arguments depend on the specific command\n",
    "    (specify -H followed by a command name for command-specific help)\n",
    "  Specify --help to receive this message\n",
    "\n",
    "TRK keeps the history of a project's files in a central repository,\n",
    "reached directly or through its client/server protocol.\n",
    "The README file of the trk sources tells how to build and use it.\n",
    nullptr,
};

// Kept by hand, not derived from cmds: a new command needs a line here as well as its row there.
// The rows kserver, pserver and server are not listed.
const char *const cmd_usage[] = {
    "TRK commands are:\n",
    "        add          Add a new file/directory to the repository\n",
    "        admin        Administration front end for rcs\n",
    "        annotate     Show last revision where each line was modified\n",
    "        checkout     Checkout sources for editing\n",
    "        commit       Check files into the repository\n",
    "        diff         Show differences between revisions\n",
    "        edit         Get ready to edit a watched file\n",
    "        editors      See who is editing a watched file\n",
    "        export       Export sources from TRK, similar to checkout\n",
    "        history      Show repository access history\n",
    "        import       Import sources into TRK, using vendor branches\n",
    "        init         Create a TRK repository if it doesn't exist\n",
    "        log          Print out history information for files\n",
    "        login        Prompt for password for authenticating server.\n",
    "        logout       Removes entry in .trkpass for remote repository.\n",
    "        rdiff        Create 'patch' format diffs between releases\n",
    "        release      Indicate that a Module is no longer in use\n",
    "        remove       Remove an entry from the repository\n",
    "        rtag         Add a symbolic tag to a module\n",
    "        status       Display status information on checked out files\n",
    "        tag          Add a symbolic tag to checked out version of files\n",
    "        unedit       Undo an edit command\n",
    "        update       Bring work tree in sync with repository\n",
    "        watch        Set watches\n",
    "        watchers     See who is watching a file\n",
    help_options_line,
    nullptr,
};

// These letters count only before the command name. After it the command's own options apply: -l
// here turns history logging off, while "watch on -l" stays in one directory.
const char *const opt_usage[] = {
    "TRK global options (specified before the command name) are:\n",
    "    -H           Displays usage information for command.\n",
    "    -Q           Cause TRK to be really quiet.\n",
    "    -q           Cause TRK to be somewhat quiet.\n",
    "    -r           Make checked-out files read-only.\n",
    "    -w           Make checked-out files read-write (default).\n",
    "    -l           Turn history logging off.\n",
    "    -n           Do not execute anything that will change the disk.\n",
    "    -t           Show trace of program execution -- try with -n.\n",
    "    -v           TRK version and copyright.\n",
    "    -T tmpdir    Use 'tmpdir' for temporary files.\n",
    "    -e editor    Use 'editor' for editing log information.\n",
    "    -d TRK_root  Overrides $TRKROOT as the root of the TRK tree.\n",
    "    -f           Do not use the ~/.trkrc file.\n",
    "    -z #         Use compression level '#' for net traffic.\n",
    "    -a           Authenticate all net traffic.\n",
    "    -s VAR=VAL   Set TRK user variable.\n",
    help_options_line,
    nullptr,
};
