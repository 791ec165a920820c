// The command table, the command attributes and the driver's usage texts.
#ifndef TRK_CMDS_H
#define TRK_CMDS_H

struct cmd {
    const char *fullname;
    const char *nick1;
    const char *nick2;
    int (*func)(int argc, char **argv);
};
extern const struct cmd cmds[];         // closed by a row with a null fullname

#define CMD_READS_ROOT_FILE 1u
#define CMD_IN_WORKDIR 2u
#define CMD_WRITES_REPOSITORY 4u
unsigned lookup_command_attribute(const char *cmd_name);
const char *const *cmd_synonyms(void);  // new table
extern const char *const usg[];
extern const char *const cmd_usage[];
extern const char *const opt_usage[];

#endif
