// The server's side of the commands. The command code runs unchanged in the
// server, in a mirror of the client's working directory; wherever it changes
// the working directory (an entry, a file, a sticky tag, a static-directory
// marker) it also calls one of these hooks, which turn the change into a
// response for the client. The server layer, which sits above every command,
// installs the record when it starts; outside the server it stays null and
// every caller checks `server_active && server_hooks` first.
//
// Order: server_register or server_scratch always comes before the hook that
// sends the response carrying it (updated, checked_in, update_entries).
#ifndef TRK_SERVER_HOOKS_H
#define TRK_SERVER_HOOKS_H

struct file_info;
struct vers_ts;
struct buffer;

// Which response a file update uses.
enum server_updated_arg4 {
    SERVER_UPDATED = 0,                 // Updated, Created or Update-existing
    SERVER_MERGED = 1,                  // Merged
    SERVER_PATCHED = 2,                 // Patched
    SERVER_RCS_DIFF = 3                 // Rcs-diff
};

// Which module program a Checkin-prog/Update-prog file names.
enum server_prog_kind { SERVER_PROG_CHECKIN = 0, SERVER_PROG_UPDATE = 1 };

struct server_hooks {
    // Register: remembers the Entries line for the next response.
    void (*register_entry)(const char *name, const char *version, const char *timestamp,
                           const char *options, const char *tag, const char *date,
                           const char *conflict);
    // Scratch_Entry: the client is to drop the entry and its file.
    void (*scratch)(const char *fname);
    // ... or only the entry: the client has no working file.
    void (*scratch_entry_only)(void);
    // Sends the file (the mirror's file, or `filebuf` with its contents,
    // which the hook frees). mode -1: the mirror file's own bits.
    // checksum: 16-byte MD5 of the text the client ends with, or null.
    void (*updated)(struct file_info *finfo, struct vers_ts *vers, enum server_updated_arg4 updated,
                    int mode, const unsigned char *checksum, struct buffer *filebuf);
    // The entry changed, the client's file is already right.
    void (*checked_in)(const char *file, const char *update_dir, const char *repository);
    // The client copies its file to `newfile` (a merge's backup).
    void (*copy_file)(const char *file, const char *update_dir, const char *repository,
                      const char *newfile);
    // 1 when the client applies RCS change texts (update -u sends them).
    int (*use_rcs_diff)(void);
    void (*set_entstat)(const char *update_dir, const char *repository);
    void (*clear_entstat)(const char *update_dir, const char *repository);
    // WriteTag: the client's TRK/Tag follows.
    void (*set_sticky)(const char *update_dir, const char *repository, const char *tag,
                       const char *date, int nonbranch);
    // Create_Admin: the directory's log-message template.
    void (*send_template)(const char *update_dir, const char *repository);
    // 1 when `prog`, read from the mirror's TRK/Checkin.prog or
    // TRK/Update.prog, is a program the modules file names for that role:
    // a program file is run only then.
    int (*prog_allowed)(enum server_prog_kind which, const char *prog);
    // Fatal unless `repository`, read from a mirror's TRK/Repository, names
    // the root or a directory inside it.
    void (*check_repository)(const char *repository, const char *update_dir);
};
extern const struct server_hooks *server_hooks;

// The root the password server authenticated, or null (set by the
// password-server start-up; the server refuses any other root).
extern char *Pserver_Repos;

#endif
