// The password server's handshake, password checks and identity switch.
#include "pserver_auth.h"

#include <crypt.h>
#include <grp.h>
#include <md5.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <shadow.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "client.h"
#include "parseinfo.h"
#include "server_hooks.h"
#include "trk.h"

int pserver_out_fd = STDOUT_FILENO;

// Sends an answer to the client. A peer that went away is no reason to do
// anything else than what follows anyway.
static void answer(const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(pserver_out_fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

// Overwrites a string's text before it is dropped.
static void wipe(std::string &s)
{
    std::fill(s.begin(), s.end(), '\0');
    s.clear();
}

static void wipe(char *s)
{
    if (s != nullptr)
        memset(s, 0, strlen(s));
}

int pserver_timeout(void)
{
    const char *v = getenv(PSERVER_TIMEOUT_ENV);
    if (v == nullptr || *v < '0' || *v > '9')
        return PSERVER_DEFAULT_TIMEOUT;
    char *end;
    long n = strtol(v, &end, 10);
    if (*end != '\0' || n <= 0 || n > 24 * 3600)
        return PSERVER_DEFAULT_TIMEOUT;
    return static_cast<int>(n);
}

// ---- reading the request ----

enum line_status { LINE_OK, LINE_EOF, LINE_TOO_LONG, LINE_NUL, LINE_TIMEOUT };

static long long now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// One line without its newline, a byte at a time, before `deadline`.
static enum line_status read_request_line(int fd, long long deadline, std::string &line)
{
    line.clear();
    for (;;) {
        long long left = deadline - now_ms();
        if (left <= 0)
            return LINE_TIMEOUT;
        struct pollfd pfd = {fd, POLLIN, 0};
        int r = poll(&pfd, 1, static_cast<int>(std::min(left, 60000LL)));
        if (r < 0 && errno == EINTR)
            continue;
        if (r == 0)
            continue;                   // the loop's own check ends it
        char c;
        ssize_t n = r < 0 ? -1 : read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return LINE_EOF;
        if (c == '\n')
            return LINE_OK;
        if (c == '\0')
            return LINE_NUL;
        if (line.size() >= PSERVER_MAX_LINE)
            return LINE_TOO_LONG;
        line += c;
    }
}

// Reads the next line of the request; anything but a whole line is fatal.
static void need_line(int fd, long long deadline, int timeout, std::string &line, bool first)
{
    enum line_status st = read_request_line(fd, deadline, line);
    if (st == LINE_OK)
        return;
    wipe(line);
    if (st == LINE_EOF)
        error(1, 0, first ? "bad auth protocol start: EOF" : "bad auth protocol end: EOF");
    if (st == LINE_TOO_LONG)
        error(1, 0, "authentication request line longer than %d bytes", PSERVER_MAX_LINE);
    if (st == LINE_NUL)
        error(1, 0, "NUL byte in the authentication request");
    error(1, 0, "authentication request not complete within %d s", timeout);
}

void pserver_read_request(int fd, int timeout, struct pserver_request *req)
{
    long long deadline = now_ms() + static_cast<long long>(timeout) * 1000;
    std::string line;
    need_line(fd, deadline, timeout, line, true);
    if (line == "BEGIN VERIFICATION REQUEST")
        req->verify_only = 1;
    else if (line == "BEGIN AUTH REQUEST")
        req->verify_only = 0;
    else if (line == "BEGIN GSSAPI REQUEST")
        error(1, 0, "GSSAPI authentication not supported by this server");
    else
        error(1, 0, "bad auth protocol start: %s", line.c_str());

    need_line(fd, deadline, timeout, req->root, false);
    need_line(fd, deadline, timeout, req->user, false);
    need_line(fd, deadline, timeout, req->password, false);
    need_line(fd, deadline, timeout, line, false);
    const char *end = req->verify_only ? "END VERIFICATION REQUEST" : "END AUTH REQUEST";
    if (line != end) {
        wipe(req->password);
        error(1, 0, "bad auth protocol end: %s", line.c_str());
    }
}

// ---- hashes ----

char *trk_md5_crypt(const char *key, const char *)
{
    static char hex[33];
    MD5_CTX ctx;
    unsigned char digest[16];
    MD5Init(&ctx);
    MD5Update(&ctx, reinterpret_cast<const unsigned char *>(key), strlen(key));
    MD5Final(digest, &ctx);
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 16; i++) {
        hex[2 * i] = digits[digest[i] >> 4];
        hex[2 * i + 1] = digits[digest[i] & 15];
    }
    hex[32] = '\0';
    memset(&ctx, 0, sizeof ctx);
    return hex;
}

int pserver_hash_equal(const char *a, const char *b)
{
    size_t la = strlen(a), lb = strlen(b);
    unsigned char diff = la != lb;
    for (size_t i = 0; i < la; i++)
        diff |= static_cast<unsigned char>(a[i] ^ (i < lb ? b[i] : 0));
    return diff == 0;
}

// Whether crypt(3) of `password` with the setting in `hash` gives `hash`.
// The system's own refusals (an unknown method, "*" results) refuse.
static int system_hash_matches(const char *password, const char *hash)
{
    static struct crypt_data data;
    memset(&data, 0, sizeof data);
    const char *r = crypt_r(password, hash, &data);
    int ok = r != nullptr && r[0] != '*' && pserver_hash_equal(r, hash);
    memset(&data, 0, sizeof data);
    return ok;
}

// ---- the password checks ----

int pserver_valid_username(const char *name)
{
    if (name[0] == '\0')
        return 0;
    for (const char *p = name; *p != '\0'; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == ':' || c == ' ' || c == '\t' || c < 32 || c == 127)
            return 0;
    }
    return 1;
}

int check_repository_password(const char *username, const char *password,
                              const char *repository, char **host_user_ptr)
{
    std::string path = std::string(repository) + "/" TRKROOTADM "/passwd";
    FILE *fp = fopen(path.c_str(), "r");
    if (fp == nullptr) {
        if (errno != ENOENT)
            error(0, errno, "cannot open %s", path.c_str());
        return 0;
    }
    size_t ulen = strlen(username);
    char *line = nullptr;
    size_t size = 0;
    bool found = false;
    while (getline(&line, &size, fp) != -1) {
        if (strncmp(line, username, ulen) == 0 && line[ulen] == ':') {
            found = true;
            break;
        }
    }
    if (!found && ferror(fp))
        error(0, errno, "cannot read %s", path.c_str());
    if (fclose(fp) == EOF)
        error(0, errno, "cannot close %s", path.c_str());
    if (!found) {
        free(line);
        return 0;
    }

    strip_trailing_newlines(line);
    char *rest = line + ulen + 1;
    std::string hash, host_user;
    if (rest[strspn(rest, " \t")] != '\0') {
        char *colon = strchr(rest, ':');
        if (colon == nullptr) {
            hash = rest;
        } else {
            hash.assign(rest, colon);
            host_user.assign(colon + 1, strcspn(colon + 1, ":"));
        }
    }
    memset(line, 0, size);
    free(line);

    int result;
    if (hash.empty())
        result = 1;
    else if (hash[0] == '$')
        result = system_hash_matches(password, hash.c_str()) ? 1 : 2;
    else
        result = pserver_hash_equal(trk_md5_crypt(password, nullptr), hash.c_str()) ? 1 : 2;
    if (result == 1)
        *host_user_ptr = xstrdup(host_user.empty() ? username : host_user.c_str());
    return result;
}

[[noreturn]] static void no_such_user(const std::string &text)
{
    answer(text);
    error_exit();
}

char *check_password(const char *username, const char *password, const char *repository)
{
    // A name with a colon would match the start of another user's line
    // ("anon:" takes "anon::sysuser" while escaping the readers line for
    // "anon"); blanks and control characters name nobody either.
    if (!pserver_valid_username(username))
        return nullptr;
    char *host_user = nullptr;
    switch (check_repository_password(username, password, repository, &host_user)) {
    case 1:
        free(TRK_Username);
        TRK_Username = xstrdup(username);
        return host_user;
    case 2:
        return nullptr;
    default:
        break;
    }
    if (!system_auth)
        no_such_user(std::string("error 0 no such user ") + username + " in TRKROOT/passwd\n");

    struct passwd *pw = getpwnam(username);
    if (pw == nullptr || pw->pw_passwd == nullptr)
        no_such_user(std::string("E Fatal error, aborting.\nerror 0 ") + username
                     + ": no such user\n");
    // A session never runs as the superuser, so the superuser's password
    // is never checked either: the answer would tell it to whoever asks.
    if (pw->pw_uid == 0)
        return nullptr;
    std::string hash = pw->pw_passwd;
    // Today's accounts keep the hash in the shadow file (readable by the
    // superuser, as whom the network service starts this program).
    if (struct spwd *sp = getspnam(username); sp != nullptr && sp->sp_pwdp != nullptr)
        hash = sp->sp_pwdp;
    // An empty hash would let anyone in; "!" and "*" mark locked accounts.
    bool ok = !hash.empty() && hash[0] != '!' && hash[0] != '*'
              && system_hash_matches(password, hash.c_str());
    wipe(hash);
    if (!ok)
        return nullptr;
    free(TRK_Username);
    TRK_Username = xstrdup(username);
    return xstrdup(username);
}

// ---- the identity switch ----

[[noreturn]] static void switch_failed(const char *what, int errnum)
{
    answer(std::string("error 0 ") + what + " failed: " + strerror(errnum) + "\n");
    error_exit();
}

void switch_to_user(const char *username)
{
    struct passwd *pw = getpwnam(username);
    if (pw == nullptr)
        no_such_user(std::string("E Fatal error, aborting.\nerror 0 ") + username
                     + ": no such system user\n");
    // The mapping is the administrator's, but a session as the superuser
    // would let any repository user run anything anywhere.
    if (pw->pw_uid == 0)
        no_such_user(std::string("E Fatal error, aborting.\nerror 0 ") + username
                     + ": the server does not run as the superuser\n");
    std::string name = pw->pw_name;
    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;

    if (initgroups(name.c_str(), gid) < 0 && errno != EPERM)
        switch_failed("initgroups", errno);
    if (setgid(gid) < 0)
        switch_failed("setgid", errno);
    if (setuid(uid) < 0)
        switch_failed("setuid", errno);
    if (getuid() == 0 || geteuid() == 0)
        switch_failed("setuid", EPERM);

    umask(static_cast<mode_t>(trkumask));
    if (setenv("LOGNAME", name.c_str(), 1) != 0 || setenv("USER", name.c_str(), 1) != 0)
        error(1, errno, "cannot set the environment");
}

// ---- the handshake ----

void pserver_authenticate_connection(void)
{
    int on = 1;
    (void)setsockopt(STDIN_FILENO, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    // The server answers in bursts and then waits for the client: with
    // Nagle's delay, a short last piece would wait for the peer's delayed
    // acknowledgement. Neither matters on a pipe, where both calls fail.
    (void)setsockopt(STDOUT_FILENO, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

    // The reads stop at the limit with a message; the alarm, a little
    // later, also ends a check that hangs in the system's user database or
    // a peer that does not read the answer. The network service may have
    // left SIGALRM ignored.
    int timeout = pserver_timeout();
    signal(SIGALRM, SIG_DFL);
    alarm(static_cast<unsigned>(timeout) + 2);

    struct pserver_request req;
    pserver_read_request(STDIN_FILENO, timeout, &req);

    char *host_user = nullptr;
    if (root_allow_ok(req.root.c_str())) {
        parse_config(req.root.c_str());
        char *clear = descramble(req.password.c_str());
        wipe(req.password);
        host_user = check_password(req.user.c_str(), clear, req.root.c_str());
        wipe(clear);
        free(clear);
    }
    wipe(req.password);
    if (host_user == nullptr) {
        answer("I HATE YOU\n");
        error_exit();
    }
    if (req.verify_only) {
        answer("I LOVE YOU\n");
        exit(0);
    }
    Pserver_Repos = xstrdup(req.root.c_str());
    switch_to_user(host_user);
    free(host_user);
    alarm(0);
    answer("I LOVE YOU\n");
}
