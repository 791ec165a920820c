// Reading the repository configuration and the trigger tables.
#include "parseinfo.h"

#include <pwd.h>
#include <regex.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "entries.h"
#include "trk.h"

// Loads the repository's settings into globals and runs its trigger tables against a directory.
// Parse_Info reads a table line by line and hands each line to info_line, which expands the value,
// decides by keyword or regular expression whether the line applies, and passes the value to the
// caller's callback. For tables whose commands go to the shell, the value passes through
// expand_command_line, which follows the quoting state of the text and has quoted() write each
// substituted value to suit it. Parse_Info depends on TRKroot_directory being set first.
int system_auth = 1;
// Holds null or a malloc'd string, since config_setting frees it before storing a new copy.
char *lock_dir = nullptr;

// A yes/no setting; any other value leaves *flag as it is.
static void set_yes_no(int *flag, const char *keyword, const char *value)
{
    // The match is exact and parse_config trims no blanks, so "Yes" or "yes " draws the message
    // and changes nothing.
    if (strcmp(value, "yes") == 0)
        *flag = 1;
    else if (strcmp(value, "no") == 0)
        *flag = 0;
    else
        error(0, 0, "unrecognized value '%s' for %s", value, keyword);
}

// An unknown keyword or a bad value is only reported; it does not make parse_config return -1.
static void config_setting(const char *path, const char *keyword, const char *value)
{
    if (strcmp(keyword, "RCSBIN") == 0)
        return;                     // accepted for old configuration files
    if (strcmp(keyword, "SystemAuth") == 0)
        set_yes_no(&system_auth, keyword, value);
    else if (strcmp(keyword, "PreservePermissions") == 0)
        set_yes_no(&preserve_perms, keyword, value);
    else if (strcmp(keyword, "TopLevelAdmin") == 0)
        set_yes_no(&top_level_admin, keyword, value);
    else if (strcmp(keyword, "LockDir") == 0) {
        // The value points into parse_config's line buffer, hence the copy. With several LockDir
        // lines the last one wins.
        free(lock_dir);
        lock_dir = xstrdup(value);
    } else
        error(0, 0, "%s: unrecognized keyword '%s'", path, keyword);
}

// Returns 0 after reading the file or when there is none, and -1 on a failure. Settings from lines
// before a failing one stay in force.
int parse_config(const char *trkroot)
{
    static int parsed = 0;
    if (parsed)
        return 0;
    // Set before the file is opened, so a failed first call is not retried: later calls return 0,
    // whatever trkroot they are given.
    parsed = 1;
    std::string path = std::string(trkroot) + "/" TRKROOTADM "/" TRKROOTADM_CONFIG;
    FILE *fp = fopen(path.c_str(), "r");
    if (!fp) {
        if (errno == ENOENT)
            return 0;
        error(0, errno, "cannot open %s", path.c_str());
        return -1;
    }
    int result = 0;
    char *line = nullptr;
    size_t size = 0;
    ssize_t n;
    while ((n = getline(&line, &size, fp)) >= 0) {
        if (n > 0 && line[n - 1] == '\n')
            line[--n] = '\0';
        // The '#' must stand in the first column. A line of blanks alone is not skipped: it has no
        // '=' and ends the reading as a syntax error.
        if (line[0] == '#' || line[0] == '\0')
            continue;
        // The first '=' divides the line and nothing is trimmed: "LockDir=/a=b" gives the value
        // "/a=b", while "LockDir =/a" gives the unknown keyword "LockDir ".
        char *eq = strchr(line, '=');
        if (!eq) {
            error(0, 0, "syntax error in %s: line '%s' is missing '='", path.c_str(), line);
            result = -1;
            break;
        }
        *eq = '\0';
        config_setting(path.c_str(), line, eq + 1);
    }
    // getline returns -1 at the end of the file and on an error alike, so ferror has to tell them
    // apart.
    if (result == 0 && ferror(fp)) {
        error(0, errno, "cannot read %s", path.c_str());
        result = -1;
    }
    free(line);
    if (fclose(fp) == EOF)
        error(0, errno, "cannot close %s", path.c_str());
    return result;
}

// ---- the regular-expression matcher ----

struct trk_regex {
    re_pattern_buffer buf;
};

// The GNU interface with the classic syntax, which is what the old
// re_comp/re_exec pair gave; re_syntax_options is shared with the diff
// engine, so it is restored at once.
struct trk_regex *trk_re_comp(const char *pattern, const char **errmsg)
{
    if (pattern[0] == '\0') {
        *errmsg = "No previous regular expression";
        return nullptr;
    }
    trk_regex *re = (trk_regex *)xmalloc(sizeof *re);
    // re_compile_pattern reads these fields before filling them: a null buffer of size zero makes
    // it allocate its own, and a null translate table leaves characters unmapped.
    memset(&re->buf, 0, sizeof re->buf);
    // One byte for each possible character; re_search uses the map to skip starting points where
    // no match can begin.
    re->buf.fastmap = (char *)xmalloc(256);
    reg_syntax_t saved = re_syntax_options;
    re_syntax_options = RE_SYNTAX_EMACS;
    const char *msg = re_compile_pattern(pattern, strlen(pattern), &re->buf);
    re_syntax_options = saved;
    // The message is the library's own string, so it stays valid after the buffer is freed.
    if (msg) {
        trk_re_free(re);
        *errmsg = msg;
        return nullptr;
    }
    return re;
}

int trk_re_exec(const struct trk_regex *re, const char *text)
{
    regoff_t len = (regoff_t)strlen(text);
    // re_search gives the offset of the match, so 0 is a hit, and a negative number for no match
    // or an internal error; both of those count as no match here. The range of len lets a match
    // start at any offset up to the end of the text. The cast is needed because re_search takes a
    // non-const buffer.
    return re_search(const_cast<re_pattern_buffer *>(&re->buf), text, len, 0, len, nullptr) >= 0;
}

void trk_re_free(struct trk_regex *re)
{
    if (!re)
        return;
    regfree(&re->buf);                  // frees the fastmap too
    free(re);
}

// ---- shell quoting ----

enum shell_context shell_context_after(const char *text)
{
    // For the text a "b\" c the result is SHELL_DOUBLE: the first quote opens, the escaped one is
    // stepped over, and nothing closes it.
    shell_context ctx = SHELL_PLAIN;
    for (const char *s = text; *s; s++) {
        switch (ctx) {
        // A backslash takes the next character with it, so an escaped quote opens nothing. The
        // test of s[1] keeps a lone backslash at the end from moving s past the terminating null.
        case SHELL_PLAIN:
            if (*s == '\'')
                ctx = SHELL_SINGLE;
            else if (*s == '"')
                ctx = SHELL_DOUBLE;
            else if (*s == '\\' && s[1])
                s++;
            break;
        // A backslash is an ordinary character here, so only the next single quote ends the state.
        case SHELL_SINGLE:
            if (*s == '\'')
                ctx = SHELL_PLAIN;
            break;
        case SHELL_DOUBLE:
            if (*s == '"')
                ctx = SHELL_PLAIN;
            else if (*s == '\\' && s[1])
                s++;
            break;
        }
    }
    return ctx;
}

// Outside quotes the value brings its own pair; inside quotes it relies on the pair already open.
// Either way the state afterwards is ctx again, which expand_command_line needs because it does
// not rescan the inserted text.
static std::string quoted(shell_context ctx, const char *value)
{
    std::string out;
    // The quotes are written even for an empty value, so it still makes a word of its own. The
    // value it's becomes 'it'\''s'.
    if (ctx == SHELL_PLAIN)
        out += '\'';
    for (const char *s = value; *s; s++) {
        if (ctx == SHELL_DOUBLE) {
            // These four characters keep a meaning inside double quotes, so a$b becomes a\$b
            // there; a single quote needs no escape.
            if (strchr("\\\"$`", *s))
                out += '\\';
            out += *s;
        } else if (*s == '\'') {
            out += "'\\''";             // close, a quoted quote, reopen
        } else if (*s == '$') {
            // The same outside the quotes, so that a second expansion of
            // the line (the notify filter has one) leaves the value alone.
            out += "'\\$'";
        } else {
            out += *s;
        }
    }
    if (ctx == SHELL_PLAIN)
        out += '\'';
    return out;
}

char *shell_quote_for(enum shell_context ctx, const char *value)
{
    return xstrdup(quoted(ctx, value).c_str());
}

char *shell_quote(const char *value)
{
    return shell_quote_for(SHELL_PLAIN, value);
}

void shell_append_quoted(char **cmd, const char *value)
{
    // The state is worked out from the whole command on each call, so a value may land inside a
    // quote the table left open. The new text is complete before the old string is freed.
    std::string out = *cmd ? *cmd : "";
    out += quoted(shell_context_after(out.c_str()), value);
    free(*cmd);
    *cmd = xstrdup(out.c_str());
}

// Fixed ranges keep the set of name characters independent of the locale.
static bool is_name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

static void place_error(const char *file, int line, const char *what, const char *name)
{
    const char *f = file ? file : "";
    if (line != 0)
        error(0, 0, "%s:%d: %s%s", f, line, what, name);
    else
        error(0, 0, "%s: %s%s", f, what, name);
}

// The home directory a leading "~" or "~user" names; *len gets the length
// of that prefix. Null after a message.
static const char *tilde_home(const char *cmd, size_t *len, const char *file, int line)
{
    // The count includes the "~" itself: a bare "~" gives 1, and "~ann/bin" gives 4 with the user
    // "ann".
    size_t end = strcspn(cmd, "/ \t'\"");
    *len = end;
    if (end == 1) {
        const char *home = get_homedir();
        if (!home)
            error(1, 0, "cannot find home directory");
        return home;
    }
    std::string user(cmd + 1, end - 1);
    struct passwd *pw = getpwnam(user.c_str());
    if (!pw) {
        place_error(file, line, "no such user ", user.c_str());
        return nullptr;
    }
    // This points into getpwnam's static storage, so the caller must copy it before another
    // password lookup.
    return pw->pw_dir;
}

// Copies table text while tracking the shell's quoting state, so that each
// substituted value is quoted for the place where it lands.
char *expand_command_line(const char *cmd, const char *file, int line)
{
    std::string out;
    const char *s = cmd;
    if (*s == '~') {
        size_t len;
        const char *home = tilde_home(s, &len, file, line);
        if (!home)
            return nullptr;
        out += quoted(SHELL_PLAIN, home);
        s += len;
    }
    shell_context ctx = SHELL_PLAIN;
    while (*s) {
        char c = *s;
        // The pair is copied whole, so an escaped quote leaves ctx alone and an escaped "$" is not
        // expanded. Within single quotes the backslash is literal and a "$" after it is still
        // expanded.
        if (c == '\\' && ctx != SHELL_SINGLE && s[1]) {
            out += c;
            out += s[1];
            s += 2;
            continue;
        }
        if (c != '$') {
            if (ctx == SHELL_PLAIN && c == '\'')
                ctx = SHELL_SINGLE;
            else if (ctx == SHELL_PLAIN && c == '"')
                ctx = SHELL_DOUBLE;
            else if ((ctx == SHELL_SINGLE && c == '\'') || (ctx == SHELL_DOUBLE && c == '"'))
                ctx = SHELL_PLAIN;
            out += c;
            s++;
            continue;
        }
        s++;
        std::string var;
        if (*s == '{') {
            const char *close = strchr(++s, '}');
            // Without a closing brace the rest of the text is taken as the name, and s stops at
            // the terminating null.
            size_t n = close ? (size_t)(close - s) : strlen(s);
            var.assign(s, n);
            s += close ? n + 1 : n;
        } else {
            while (is_name_char(*s))
                var += *s++;
        }
        // One failed variable gives up the whole line, so a partly expanded command is never
        // returned.
        const char *value = expand_variable(var.c_str(), file, line);
        if (!value)
            return nullptr;
        out += quoted(ctx, value);
    }
    return xstrdup(out.c_str());
}

// ---- the trigger tables ----

int infofile_is_shell_command(const char *infofile)
{
    // Their callers hand the command line to run_popen; the others split
    // it into words themselves, or (rcsinfo) name a file.
    static const char *const shell_tables[] = {TRKROOTADM_LOGINFO, TRKROOTADM_NOTIFY};
    for (const char *name : shell_tables)
        if (strcmp(infofile, name) == 0)
            return 1;
    return 0;
}

namespace {

// What one Parse_Info call carries from line to line. The pointers are borrowed from that call and
// must not outlive it.
struct info_state {
    const char *infofile;
    const char *repository;
    const char *srepos;                 // the repository relative to the root
    CALLPROC callproc;
    int all;
    bool shell;
    bool matched = false;               // a regular-expression line has run
    std::string default_value;
    bool have_default = false;
    int err = 0;
};

}  // namespace

// Cuts the line in place into a pattern and the rest, which may itself contain blanks. A line that
// is dropped here does not stop the reading of the table.
static void info_line(info_state &st, char *line, int line_number)
{
    char *cp = line;
    while (*cp == ' ' || *cp == '\t' || *cp == '\f' || *cp == '\v' || *cp == '\r')
        cp++;
    if (*cp == '\0' || *cp == '#')
        return;
    char *pattern = cp;
    while (*cp && !strchr(" \t\f\v\r", *cp))
        cp++;
    if (*cp)
        *cp++ = '\0';
    while (*cp == ' ' || *cp == '\t' || *cp == '\f' || *cp == '\v' || *cp == '\r')
        cp++;
    if (*cp == '\0') {
        error(0, 0, "syntax error at line %d file %s; ignored", line_number, st.infofile);
        return;
    }
    // Expansion comes before the pattern is looked at, so a bad variable is reported even on a
    // line that would not apply, and a DEFAULT line with one is not remembered.
    char *value = st.shell ? expand_command_line(cp, st.infofile, line_number)
                           : expand_path(cp, st.infofile, line_number);
    if (!value)
        return;
    std::string expanded = value;
    free(value);

    if (strcmp(pattern, "DEFAULT") == 0) {
        // Only stored, because a matching line may still follow; a later DEFAULT replaces this
        // one.
        st.default_value = expanded;
        st.have_default = true;
        return;
    }
    // ALL neither sets matched nor depends on it, so such a line runs in addition to a match or
    // the DEFAULT.
    if (strcmp(pattern, "ALL") == 0) {
        if (st.all)
            st.err += st.callproc(st.repository, expanded.c_str());
        else
            error(0, 0, "Keyword `ALL' is ignored at line %d in %s file", line_number,
                  st.infofile);
        return;
    }
    if (st.matched)
        return;                         // only the first match counts: not even compiled
    const char *msg = nullptr;
    trk_regex *re = trk_re_comp(pattern, &msg);
    if (!re) {
        error(0, 0, "bad regular expression at line %d file %s: %s", line_number, st.infofile,
              msg);
        return;
    }
    bool hit = trk_re_exec(re, st.srepos);
    trk_re_free(re);
    if (!hit)
        return;
    // The match counts whatever the callback returns: a failing command does not let a later line
    // or the DEFAULT run.
    st.err += st.callproc(st.repository, expanded.c_str());
    st.matched = true;
}

int Parse_Info(const char *infofile, const char *repository, CALLPROC callproc, int all)
{
    if (!TRKroot_directory) {
        error(0, 0, "TRKROOT variable not set");
        return 1;
    }
    std::string path = std::string(TRKroot_directory) + "/" TRKROOTADM "/" + infofile;
    FILE *fp = fopen(path.c_str(), "r");
    if (!fp) {
        if (errno != ENOENT)
            error(0, errno, "cannot open %s", path.c_str());
        return 0;
    }
    const char *srepos = Short_Repository(repository);
    if (!srepos)
        srepos = "";
    if (trace) {
        std::string t = " -> ParseInfo(" + path + ", " + srepos + ", "
                        + (all ? "ALL" : "not ALL") + ")\n";
        trk_outerr(t.data(), t.size());
    }
    info_state st;
    st.infofile = infofile;
    st.repository = repository;
    st.srepos = srepos;
    st.callproc = callproc;
    st.all = all;
    st.shell = infofile_is_shell_command(infofile) != 0;

    char *line = nullptr;
    size_t size = 0;
    ssize_t n;
    int line_number = 0;
    while ((n = getline(&line, &size, fp)) >= 0) {
        // Blank and comment lines are counted too, so the numbers in messages agree with the file.
        line_number++;
        if (n > 0 && line[n - 1] == '\n')
            line[n - 1] = '\0';
        info_line(st, line, line_number);
    }
    if (ferror(fp))
        error(0, errno, "cannot read %s", path.c_str());
    free(line);
    if (fclose(fp) == EOF)
        error(0, errno, "cannot close %s", path.c_str());
    if (!st.matched && st.have_default)
        st.err += callproc(repository, st.default_value.c_str());
    return st.err;
}
