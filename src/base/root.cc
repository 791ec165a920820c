// Root specifications "[:method:][[user]@host:]path", the TRK/Root file,
// the server's allowed roots, and user variables with expand_path.
#include "root.h"

#include <pwd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "trk.h"

// Indexed by a TRKmethod value, so the order must follow the enum in root.h: pserver_method is 2
// and finds "pserver" here. Parsing does not use these strings; method_from_name has its own
// table, where server_method is spelled "server".
const char *const method_names[] = {
    "local", "server (rsh)", "pserver", "kserver", "gserver", "ext", "fork",
};

// These six describe one current root and change together, in parse_trkroot or set_local_trkroot.
// The strings are heap copies, so a pointer kept from one of them goes stale at the next call of
// either function.
char *TRKroot_original = nullptr;
enum TRKmethod TRKroot_method = local_method;
char *TRKroot_username = nullptr;
char *TRKroot_hostname = nullptr;
char *TRKroot_directory = nullptr;
int client_active = 0;

// root_allow_count strings from strdup, in root_allow_size slots. root_allow_free puts all three
// back to their starting values, so adding can begin again.
char **root_allow_vector = nullptr;
int root_allow_count = 0;
int root_allow_size = 0;

// Null until variable_set adds the first variable, which is why the readers below test it first.
static List *variable_list = nullptr;

// Frees the old value before copying the new one, so value must not point into the string being
// replaced. A null value leaves the global null.
static void set_string(char **global, const char *value)
{
    free(*global);
    *global = value ? xstrdup(value) : nullptr;
}

// The match is exact and case-sensitive. On failure *method is left untouched, so after an unknown
// method TRKroot_method still holds its earlier value.
static bool method_from_name(const std::string &name, enum TRKmethod *method)
{
    static const struct {
        const char *name;
        enum TRKmethod method;
    } methods[] = {
        {"local", local_method},     {"pserver", pserver_method}, {"kserver", kserver_method},
        {"gserver", gserver_method}, {"server", server_method},   {"ext", ext_method},
        {"fork", fork_method},
    };
    for (auto &m : methods)
        if (name == m.name) {
            *method = m.method;
            return true;
        }
    return false;
}

// A user or host name reaches the remote shell's command line; one that
// starts with "-" would be read as an option, and white space or control
// characters would split or corrupt the argument.
static bool safe_login_word(const char *s)
{
    if (*s == '-')
        return false;
    for (; *s; s++) {
        // Where plain char is signed, bytes from 0x80 up, as in UTF-8 names, would be negative
        // without the cast and so be refused by the comparison with ' '.
        unsigned char c = static_cast<unsigned char>(*s);
        if (c <= ' ' || c == 0x7f)
            return false;
    }
    return true;
}

// The checks that follow the split, in their order; 0 or 1 after a message.
static int check_trkroot(const char *TRKroot)
{
    // ":ext:joe@/r" ends here: the split finds a user but no colon after it, so no host is set.
    if (TRKroot_username && !TRKroot_hostname) {
        error(0, 0, "missing hostname in TRKROOT: %s", TRKroot);
        return 1;
    }
    if (TRKroot_username && !safe_login_word(TRKroot_username)) {
        error(0, 0, "invalid user name in TRKROOT: %s", TRKroot);
        return 1;
    }
    if (TRKroot_hostname && !safe_login_word(TRKroot_hostname)) {
        error(0, 0, "invalid host name in TRKROOT: %s", TRKroot);
        return 1;
    }
    bool need_host = false;
    // The kerberos and GSSAPI methods are recognized by the parser and turned down here, which
    // gives them a message of their own instead of "unknown method".
    switch (TRKroot_method) {
    case local_method:
    case fork_method:
        if (!isabsolute(TRKroot_directory))
            error(1, 0, "TRKROOT %s must be an absolute pathname", TRKroot_directory);
        break;
    case kserver_method:
        error(0, 0, "Your TRKROOT is set for a kerberos access method");
        error(0, 0, "but your TRK executable doesn't support it");
        error(0, 0, "(%s)", TRKroot);
        return 1;
    case gserver_method:
        error(0, 0, "Your TRKROOT is set for a GSSAPI access method");
        error(0, 0, "but your TRK executable doesn't support it");
        error(0, 0, "(%s)", TRKroot);
        return 1;
    case server_method:
    case pserver_method:
    case ext_method:
        need_host = true;
        break;
    }
    if (need_host && !TRKroot_hostname) {
        error(0, 0, "didn't specify hostname in TRKROOT: %s", TRKroot);
        return 1;
    }
    // The methods that need a host have no absolute-path test, so this is what catches ":ext:h:",
    // where nothing follows the host.
    if (*TRKroot_directory == '\0') {
        error(0, 0, "missing directory in TRKROOT: %s", TRKroot);
        return 1;
    }
    return 0;
}

int parse_trkroot(const char *TRKroot)
{
    // Resetting everything first means that a return on a bad method leaves user, host and
    // directory null, not left over from the previous root. TRKroot_original then already holds
    // the rejected text.
    set_string(&TRKroot_original, TRKroot);
    set_string(&TRKroot_username, nullptr);
    set_string(&TRKroot_hostname, nullptr);
    set_string(&TRKroot_directory, nullptr);

    std::string rest = TRKroot;
    if (rest[0] == ':') {
        // For ":pserver:joe@h:/r" the second colon is at 8, so substr(1, 7) is "pserver", and
        // erasing 9 characters leaves "joe@h:/r" for the split below.
        size_t colon = rest.find(':', 1);
        if (colon == std::string::npos) {
            error(0, 0, "bad TRKroot: %s", TRKroot);
            return 1;
        }
        if (!method_from_name(rest.substr(1, colon - 1), &TRKroot_method)) {
            error(0, 0, "unknown method in TRKroot: %s", TRKroot);
            return 1;
        }
        rest.erase(0, colon + 1);
    } else {
        // Without a leading ":method:", a colon anywhere makes the root an ext one: "h:/r" is
        // remote, "/r" is local. A local path that itself contains a colon needs the ":local:"
        // prefix.
        TRKroot_method = rest.find(':') != std::string::npos ? ext_method : local_method;
    }
    // A fork root counts as client mode too, although it has no host.
    client_active = TRKroot_method != local_method;

    // For local and fork the whole remaining text is the directory, so "@" and ":" may occur in
    // it.
    if (TRKroot_method != local_method && TRKroot_method != fork_method) {
        // The user is cut off first, then the host: "joe@h:/r" gives "joe", "h" and "/r". An empty
        // part, as in "@h:/r", leaves its global null and not an empty string; check_trkroot
        // relies on that, since it tests the pointers.
        size_t at = rest.find('@');
        if (at != std::string::npos) {
            if (at > 0)
                set_string(&TRKroot_username, rest.substr(0, at).c_str());
            rest.erase(0, at + 1);
        }
        size_t colon = rest.find(':');
        if (colon != std::string::npos) {
            if (colon > 0)
                set_string(&TRKroot_hostname, rest.substr(0, colon).c_str());
            rest.erase(0, colon + 1);
        }
    }
    // A plain assignment leaks nothing, because the old directory was freed and set to null at the
    // top.
    TRKroot_directory = xstrdup(rest.c_str());
    return check_trkroot(TRKroot);
}

// Runs none of the tests in check_trkroot; dir is taken as it stands.
void set_local_trkroot(const char *dir)
{
    set_string(&TRKroot_original, dir);
    set_string(&TRKroot_directory, dir);
    set_string(&TRKroot_username, nullptr);
    set_string(&TRKroot_hostname, nullptr);
    TRKroot_method = local_method;
    client_active = 0;
}

// A null dir gives a path relative to the current directory, without a leading "/"; "sub" gives
// "sub/" followed by the name.
static std::string admin_path(const char *dir, const char *name)
{
    std::string path = dir ? std::string(dir) + "/" : std::string();
    path += name;
    return path;
}

char *Name_Root(const char *dir, const char *update_dir)
{
    const char *where = update_dir && *update_dir ? update_dir : ".";
    const char *root_file = TRKADM "/Root";
    std::string adm = admin_path(dir, TRKADM);
    std::string path = admin_path(dir, root_file);

    // Many working directories have no root file: the driver then falls
    // back to -d or TRKROOT without a word. Opening it answers both
    // questions (is TRK a directory, is its Root readable) at once.
    FILE *fp = fopen(path.c_str(), "r");
    if (fp == nullptr) {
        if (errno != ENOENT && errno != ENOTDIR && errno != EACCES && isdir(adm.c_str()) &&
            isreadable(path.c_str()))
            error(1, errno, "cannot open %s", path.c_str());
        return nullptr;
    }
    char *line = nullptr;
    size_t size = 0;
    // getline returns -1 both at end of file and on a read error, and ferror tells them apart. The
    // errno is saved before fclose can change it; for an empty file read_errno stays 0, so the
    // message names no system error.
    errno = 0;
    ssize_t len = getline(&line, &size, fp);
    int read_errno = ferror(fp) ? errno : 0;
    fclose(fp);
    if (len < 0) {
        error(0, 0, "in directory %s:", where);
        error(0, read_errno, "cannot read %s", root_file);
        error(0, 0, "please correct this problem");
        // getline may have allocated the buffer even though it failed, so this path frees it too.
        free(line);
        return nullptr;
    }
    if (char *nl = strrchr(line, '\n'))
        *nl = '\0';

    char *ret = nullptr;
    // A colon anywhere marks a full root specification, which is returned unparsed; the
    // absolute-path and directory tests apply to a bare path. One line was read, so further lines
    // of the file have no effect.
    bool remote = strchr(line, ':') != nullptr;
    if (!remote && !isabsolute(line)) {
        error(0, 0, "in directory %s:", where);
        error(0, 0, "ignoring %s because it does not contain an absolute pathname.", root_file);
    } else if (!remote && !isdir(line)) {
        error(0, 0, "in directory %s:", where);
        error(0, 0, "ignoring %s because it specifies a non-existent repository %s", root_file,
              line);
    } else {
        strip_trailing_slashes(line);
        ret = xstrdup(line);
    }
    free(line);
    return ret;
}

void Create_Root(const char *dir, const char *rootdir)
{
    if (noexec || !rootdir)
        return;
    std::string path = admin_path(dir, TRKADM "/Root");
    FILE *fp = open_file(path.c_str(), "w+");
    if (fprintf(fp, "%s\n", rootdir) < 0)
        error(1, errno, "write to %s failed", path.c_str());
    // The text may still sit in the stdio buffer after fprintf succeeds, so a full disk can show
    // up here first.
    if (fclose(fp) == EOF)
        error(1, errno, "cannot close %s", path.c_str());
}

// The server calls this before it can report errors through the protocol
// machinery, so running out of memory is answered by hand.
[[noreturn]] static void root_allow_no_memory(void)
{
    fputs("E Fatal server error, aborting.\nerror ENOMEM Virtual memory exhausted.\n", stdout);
    fflush(stdout);
    exit(EXIT_FAILURE);
}

void root_allow_add(const char *arg)
{
    // Capacity goes 1, 2, 4, 8; the first realloc gets a null vector and acts as malloc. Plain
    // realloc and strdup are used, not the x versions, so that a failure reaches
    // root_allow_no_memory.
    if (root_allow_size <= root_allow_count) {
        int size = root_allow_size == 0 ? 1 : root_allow_size * 2;
        void *grown = realloc(root_allow_vector, size * sizeof(char *));
        if (!grown)
            root_allow_no_memory();
        root_allow_vector = static_cast<char **>(grown);
        root_allow_size = size;
    }
    char *copy = strdup(arg);
    if (!copy)
        root_allow_no_memory();
    root_allow_vector[root_allow_count++] = copy;
}

int root_allow_ok(const char *arg)
{
    if (root_allow_count == 0) {
        // Nobody may connect to a server set up like this; saying why
        // tells an outsider nothing useful.
        fputs("error 0 Server configuration missing --allow-root in inetd.conf\n", stdout);
        fflush(stdout);
        error_exit();
    }
    // The comparison is by exact string: "/r/" does not match an allowed "/r".
    for (int i = 0; i < root_allow_count; i++)
        if (strcmp(root_allow_vector[i], arg) == 0)
            return 1;
    return 0;
}

void root_allow_free(void)
{
    for (int i = 0; i < root_allow_count; i++)
        free(root_allow_vector[i]);
    free(root_allow_vector);
    root_allow_vector = nullptr;
    root_allow_count = 0;
    root_allow_size = 0;
}

// Spelled-out ranges keep the answer independent of the locale. The terminating NUL is not a name
// character, which is what stops the scanning loops at the end of a string.
static bool is_name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

static void variable_delproc(Node *node)
{
    free(node->data);
}

void variable_set(const char *nameval)
{
    const char *p = nameval;
    while (is_name_char(*p))
        p++;
    // "A-B=1" stops at the "-" and fails here, while "=1" passes and gets the empty-name message
    // below. The first "=" ends the name, so "A=b=c" sets A to "b=c".
    if (*p != '=')
        error(1, 0, "illegal character in user variable name in %s", nameval);
    if (p == nameval)
        error(1, 0, "empty user variable name in %s", nameval);
    std::string name(nameval, p - nameval);
    const char *value = p + 1;
    if (strchr(value, '\n'))
        error(1, 0, "linefeed in user variable value in %s", nameval);

    if (!variable_list)
        variable_list = getlist();
    if (Node *node = findnode(variable_list, name.c_str())) {
        // Later definitions win: -s on the command line over ~/.trkrc.
        free(node->data);
        // Replacing the value inside the existing node keeps its place in the list, and so the
        // first-set order that walk_user_variables promises.
        node->data = xstrdup(value);
        return;
    }
    Node *node = getnode();
    node->type = VARIABLE;
    node->delproc = variable_delproc;
    node->key = xstrdup(name.c_str());
    node->data = xstrdup(value);
    addnode(variable_list, node);
}

void walk_user_variables(void (*proc)(const char *name, const char *value))
{
    if (!variable_list)
        return;
    // The list is a ring around a header node that carries no variable; coming back to the header
    // ends the walk. The next pointer is read after proc returns, so proc must not delete the node
    // it was called for.
    for (Node *n = variable_list->list->next; n != variable_list->list; n = n->next)
        proc(n->key, static_cast<const char *>(n->data));
}

// Reports a problem with a variable at file[:line].
static void variable_error(const char *file, int line, const char *what, const char *name)
{
    const char *f = file ? file : "";
    if (line != 0)
        error(0, 0, "%s:%d: %s%s", f, line, what, name);
    else
        error(0, 0, "%s: %s%s", f, what, name);
}

char *expand_variable(const char *name, const char *file, int line)
{
    if (strcmp(name, "TRKROOT") == 0)
        return TRKroot_original;
    if (strcmp(name, "RCSBIN") == 0) {
        error(0, 0, "RCSBIN internal variable is no longer supported");
        return nullptr;
    }
    if (strcmp(name, "TRKEDITOR") == 0 || strcmp(name, "VISUAL") == 0
        || strcmp(name, "EDITOR") == 0)
        return Editor;
    if (strcmp(name, "USER") == 0)
        return getcaller();
    // Has to come after the known names above, because it refuses whatever else begins with a
    // letter.
    if ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z')) {
        // Reserved for internal variables to come, so an error today.
        variable_error(file, line, "no such internal variable $", name);
        return nullptr;
    }
    // "${=A}" arrives as "=A" and is looked up under "A". The braces are required: in "$=A" the
    // scan stops at the "=" and an empty name arrives, which ends in the syntax message below.
    if (name[0] == '=') {
        Node *node = variable_list ? findnode(variable_list, name + 1) : nullptr;
        if (!node) {
            std::string braced = std::string(name) + "}";
            variable_error(file, line, "no such user variable ${", braced.c_str());
            return nullptr;
        }
        return static_cast<char *>(node->data);
    }
    variable_error(file, line, "unrecognized variable syntax ", name);
    return nullptr;
}

// Replaces each "$NAME" and "${NAME}"; false after a message.
static bool expand_variables(const char *name, const char *file, int line, std::string *out)
{
    for (const char *s = name; *s;) {
        if (*s != '$') {
            *out += *s++;
            continue;
        }
        s++;
        std::string var;
        if (*s == '{') {
            // For "${=A}/x" n is 2, var becomes "=A" and s moves on 3 characters to "/x". Without
            // a closing brace the rest of the string is taken as the name.
            const char *close = strchr(++s, '}');
            size_t n = close ? close - s : strlen(s);
            var.assign(s, n);
            s += close ? n + 1 : n;
        } else {
            while (is_name_char(*s))
                var += *s++;
        }
        // The value is copied into the output and not scanned again, so a "$" inside it stays as
        // it is.
        const char *value = expand_variable(var.c_str(), file, line);
        if (!value)
            return false;
        *out += value;
    }
    return true;
}

char *expand_path(const char *name, const char *file, int line)
{
    std::string text;
    if (!expand_variables(name, file, line, &text))
        return nullptr;
    // Tested after the variables are replaced, so a value that begins with "~" at the start of the
    // text is expanded as well. For empty text text[0] is NUL, and an empty string is returned.
    if (text[0] != '~')
        return xstrdup(text.c_str());

    // "~joe/src" gives end 4, user "joe" and the tail "/src"; "~" or "~/src" gives end 1 and the
    // caller's own home.
    size_t slash = text.find('/');
    size_t end = slash == std::string::npos ? text.size() : slash;
    const char *home;
    if (end == 1) {
        home = get_homedir();
    } else {
        std::string user = text.substr(1, end - 1);
        struct passwd *pw = getpwnam(user.c_str());
        if (!pw) {
            const char *f = file ? file : "";
            if (line != 0)
                error(0, 0, "%s:%d: no such user %s", f, line, user.c_str());
            else
                error(0, 0, "%s: no such user %s", f, user.c_str());
            return nullptr;
        }
        // This points into storage that getpwnam may reuse at its next call; it is copied into
        // result before then.
        home = pw->pw_dir;
    }
    if (!home)
        error(1, 0, "cannot find home directory");
    std::string result = home + text.substr(end);
    return xstrdup(result.c_str());
}
