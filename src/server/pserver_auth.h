// The password server's start-up: the handshake a TCP client opens its
// connection with, the checks of the password, and the switch to the system
// user the session then runs as.
//
// The handshake, client to server, five lines:
//   BEGIN AUTH REQUEST      (or BEGIN VERIFICATION REQUEST: check only)
//   root directory          (one of the --allow-root roots, byte for byte)
//   repository user name
//   scrambled password      ("A" + substituted bytes, net/scramble.cc)
//   END AUTH REQUEST        (or END VERIFICATION REQUEST, matching line 1)
// answered "I LOVE YOU" or "I HATE YOU". A refusal never says which of
// root, user or password was wrong, except for the two "no such user"
// answers of check_password.
//
// Trust: everything before "I LOVE YOU" comes from a peer nobody has
// authenticated yet. So each line is bounded (PSERVER_MAX_LINE), the whole
// exchange has a time limit (pserver_timeout), a user name that could
// stand for another line of TRKROOT/passwd is refused, hashes are compared
// in constant time, and the session never runs as uid 0. The time limit
// ends at "I LOVE YOU": an authenticated session may sit idle (an editor
// for the log message, a question of release).
#ifndef TRK_PSERVER_AUTH_H
#define TRK_PSERVER_AUTH_H

#include <string>

// The longest handshake line, without its newline. A root is a path, so it
// must also fit in PATH_MAX with its NUL: this bound does both.
#define PSERVER_MAX_LINE 4095

// The environment variable that sets the handshake's time limit in whole
// seconds, and the limit without it.
#define PSERVER_TIMEOUT_ENV "TRK_PSERVER_TIMEOUT"
#define PSERVER_DEFAULT_TIMEOUT 60

// The five lines, as read.
struct pserver_request {
    int verify_only = 0;                // BEGIN VERIFICATION REQUEST
    std::string root;
    std::string user;
    std::string password;               // still scrambled
};

// Called by the driver for the command "pserver" before the server runs:
// reads the handshake on standard input and answers on standard output.
// Returns only after a successful AUTH request, running as the mapped
// system user with Pserver_Repos and TRK_Username set; a verification
// ends the process with status 0, a refusal or a protocol error with 1.
void pserver_authenticate_connection(void);

// The handshake's time limit: PSERVER_TIMEOUT_ENV when it holds a positive
// decimal number, else PSERVER_DEFAULT_TIMEOUT.
int pserver_timeout(void);

// Reads the five lines from `fd` within `timeout` seconds into *req.
// Protocol errors are fatal with the message for the client: "bad auth
// protocol start: %s", "GSSAPI authentication not supported by this
// server", "bad auth protocol end: %s", and for a line past the bound, a
// NUL byte, the end of the input or the time limit their own messages.
// Reads a byte at a time, so that nothing after the request is consumed.
void pserver_read_request(int fd, int timeout, struct pserver_request *req);

// 1 when `name` may name a repository user: not empty, and free of ':',
// blanks and control characters (any of which could make it match another
// line of TRKROOT/passwd, or the end of one).
int pserver_valid_username(const char *name);

// Checks `password` (clear text) of repository user `username` for the
// root directory `repository`. Returns the system user to run as (new
// string) and sets TRK_Username, or null when refused (always for a system
// account with uid 0, whose password is never checked). With SystemAuth off,
// a user missing from TRKROOT/passwd ends the process with "error 0 no
// such user %s in TRKROOT/passwd"; with it on, a user unknown to the
// system too ends it with "error 0 %s: no such user".
char *check_password(const char *username, const char *password, const char *repository);

// Looks `username` up in <repository>/TRKROOT/passwd: 0 not listed (or no
// file), 1 accepted (the system user in *host_user_ptr, new string), 2
// wrong password. A line's hash field is the MD5 form of trk_md5_crypt, or
// a crypt(3) hash when it begins with "$"; an empty field accepts any
// password.
int check_repository_password(const char *username, const char *password,
                              const char *repository, char **host_user_ptr);

// Takes the identity of system user `username`: groups, group id, user id,
// then the configured umask (trkumask) and LOGNAME and USER. A user that
// does not exist or has uid 0 stops the server; failures are answered to
// the client on standard output and are fatal.
void switch_to_user(const char *username);

// The password-file hash of `key`: its MD5 digest as 32 lowercase
// hexadecimal digits, in a static buffer. `salt` is ignored. (Named apart
// from the system's crypt, which checks system and "$" hashes.)
char *trk_md5_crypt(const char *key, const char *salt);

// Equal strings, in a time that depends on their lengths only.
int pserver_hash_equal(const char *a, const char *b);

// Test seam: where the answers go (standard output in the program).
extern int pserver_out_fd;

#endif
