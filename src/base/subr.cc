// Memory, strings, revision numbers, users and file names.
#include "subr.h"

#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "trk.h"

// Supplies the low-level helpers that commands build on: allocation that ends the program instead
// of returning null, string and argument-vector handling, revision-number arithmetic, user and
// home lookup, and file-name comparison. Two globals steer later calls: TRK_Username, once set,
// overrides what getcaller works out, and ign_case switches fncmp from exact to folded comparison.
// getcaller and get_homedir keep their answer in a static pointer, so those results are shared
// between callers.
char *TRK_Username = nullptr;
int ign_case = 0;

// A-Z fold to a-z and the backslash to the slash; every other byte is itself.
const unsigned char WNT_filename_classes[256] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
    0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
    0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,
    0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27,
    0x28, 0x29, 0x2a, 0x2b, 0x2c, 0x2d, 0x2e, 0x2f,
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3a, 0x3b, 0x3c, 0x3d, 0x3e, 0x3f,
    0x40, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67,
    0x68, 0x69, 0x6a, 0x6b, 0x6c, 0x6d, 0x6e, 0x6f,
    0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77,
    0x78, 0x79, 0x7a, 0x5b, 0x2f, 0x5d, 0x5e, 0x5f,
    0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67,
    0x68, 0x69, 0x6a, 0x6b, 0x6c, 0x6d, 0x6e, 0x6f,
    0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77,
    0x78, 0x79, 0x7a, 0x7b, 0x7c, 0x7d, 0x7e, 0x7f,
    0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87,
    0x88, 0x89, 0x8a, 0x8b, 0x8c, 0x8d, 0x8e, 0x8f,
    0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
    0x98, 0x99, 0x9a, 0x9b, 0x9c, 0x9d, 0x9e, 0x9f,
    0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
    0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf,
    0xb0, 0xb1, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7,
    0xb8, 0xb9, 0xba, 0xbb, 0xbc, 0xbd, 0xbe, 0xbf,
    0xc0, 0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7,
    0xc8, 0xc9, 0xca, 0xcb, 0xcc, 0xcd, 0xce, 0xcf,
    0xd0, 0xd1, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7,
    0xd8, 0xd9, 0xda, 0xdb, 0xdc, 0xdd, 0xde, 0xdf,
    0xe0, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
    0xe8, 0xe9, 0xea, 0xeb, 0xec, 0xed, 0xee, 0xef,
    0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7,
    0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff,
};

void *xmalloc(size_t n)
{
    // malloc(0) may return null, which the check below would take for exhausted memory, so a zero
    // request becomes one byte.
    if (n == 0)
        n = 1;
    void *p = malloc(n);
    if (p == nullptr)
        error(1, 0, "out of memory; can not allocate %lu bytes", (unsigned long)n);
    return p;
}

void *xrealloc(void *p, size_t n)
{
    // realloc with size 0 may free p and return null; asking for one byte keeps the result a live
    // block the caller can still free or grow.
    if (n == 0)
        n = 1;
    void *q = realloc(p, n);
    if (q == nullptr)
        error(1, 0, "out of memory; can not reallocate %lu bytes", (unsigned long)n);
    return q;
}

char *xstrdup(const char *s)
{
    if (s == nullptr)
        return nullptr;
    size_t n = strlen(s) + 1;
    char *p = (char *)xmalloc(n);
    memcpy(p, s, n);
    return p;
}

// Capacities below 1024 jump to 1024, then double up to 2 MiB, then rise by 2 MiB at a time. From
// *n = 0 with newsize 3000 the steps are 1024, 2048, 4096. The block may move, so pointers into
// the old one become invalid.
void expand_string(char **strptr, size_t *n, size_t newsize)
{
    const size_t min_incr = 1024;
    const size_t max_incr = 2 * 1024 * 1024;
    if (*n >= newsize)
        return;
    while (*n < newsize) {
        if (*n < min_incr)
            *n = min_incr;
        else if (*n >= max_incr)
            *n += max_incr;
        else
            *n = std::min(*n * 2, max_incr);
    }
    *strptr = (char *)xrealloc(*strptr, *n);
}

void strip_trailing_newlines(char *s)
{
    size_t len = strlen(s);
    while (len > 0 && s[len - 1] == '\n')
        s[--len] = '\0';
}

void strip_trailing_slashes(char *s)
{
    size_t len = strlen(s);
    while (len > 1 && s[len - 1] == '/')
        s[--len] = '\0';
}

// Splits line into separately allocated words. strtok_r writes terminators into line and skips
// runs of separators, so no empty word appears. The vector has no closing null; *pargc alone
// records its length, which free_names needs.
void line2argv(int *pargc, char ***argv, char *line, const char *sepchars)
{
    int room = 4;
    *argv = (char **)xmalloc(room * sizeof(char *));
    *pargc = 0;
    char *save = nullptr;
    for (char *cp = strtok_r(line, sepchars, &save); cp != nullptr;
         cp = strtok_r(nullptr, sepchars, &save)) {
        if (*pargc == room) {
            room *= 2;
            *argv = (char **)xrealloc(*argv, room * sizeof(char *));
        }
        (*argv)[(*pargc)++] = xstrdup(cp);
    }
}

void free_names(int *pargc, char **argv)
{
    for (int i = 0; i < *pargc; i++)
        free(argv[i]);
    free(argv);
    *pargc = 0;
}

int numdots(const char *s)
{
    int dots = 0;
    for (; *s; s++)
        if (*s == '.')
            dots++;
    return dots;
}

// Tells how many levels above its starting point a path climbs at its highest, not where it ends.
// ../../a gives 2; a/../.. goes 1, 0, -1 and gives 1; a/b/.. gives 0. Single dots and empty
// components from doubled slashes leave the level alone.
int pathname_levels(const char *path)
{
    int level = 0;
    int max_level = 0;
    const char *p = path;
    while (*p != '\0') {
        const char *q = strchr(p, '/');
        size_t len = q != nullptr ? (size_t)(q - p) : strlen(p);
        if (len == 2 && p[0] == '.' && p[1] == '.')
            level--;
        else if (len == 1 && p[0] == '.')
            ;
        else if (len > 0)
            level++;
        if (-level > max_level)
            max_level = -level;
        if (q == nullptr)
            break;
        p = q + 1;
    }
    return max_level;
}

char *make_message_rcslegal(const char *message)
{
    std::string out;
    if (message != nullptr) {
        for (const char *p = message; *p; p++) {
            if (*p == '\n') {
                while (!out.empty() && (out.back() == ' ' || out.back() == '\t'))
                    out.pop_back();
            }
            out.push_back(*p);
        }
    }
    while (!out.empty() && isspace((unsigned char)out.back()))
        out.pop_back();
    if (out.empty())
        return xstrdup("*** empty log message ***");
    return xstrdup(out.c_str());
}

int compare_revnums(const char *rev1, const char *rev2)
{
    const char *sp = rev1;
    const char *tp = rev2;
    for (;;) {
        char *snext;
        char *tnext;
        unsigned long a = strtoul(sp, &snext, 10);
        unsigned long b = strtoul(tp, &tnext, 10);
        if (a != b)
            return a < b ? -1 : 1;
        if (*snext == '\0' || *tnext == '\0')
            return 0;
        sp = snext + 1;
        tp = tnext + 1;
    }
}

// Adds one to the last field, carrying from the right: 1.19 becomes 1.20. When all its digits are
// 9 they turn to 0 and a 1 goes in front, so 1.99 becomes 1.100. Without a dot the result is null.
char *increment_revnum(const char *rev)
{
    const char *dot = strrchr(rev, '.');
    if (dot == nullptr)
        return nullptr;
    // Decimal arithmetic on the text, so that no number is too large.
    std::string s(rev);
    size_t start = (size_t)(dot - rev) + 1;
    size_t i = s.size();
    while (i > start) {
        i--;
        if (s[i] != '9') {
            s[i]++;
            return xstrdup(s.c_str());
        }
        s[i] = '0';
    }
    s.insert(start, "1");
    return xstrdup(s.c_str());
}

// Reads the next number of a revision and steps over the dot after it;
// *more tells whether a number followed.
static unsigned long next_revnum(const char **p, int *more)
{
    char *end;
    unsigned long n = strtoul(*p, &end, 10);
    *more = *end == '.';
    *p = *more ? end + 1 : end;
    return n;
}

char *gca(const char *rev1, const char *rev2)
{
    if (rev1 == nullptr || rev2 == nullptr)
        error(1, 0, "internal error: sanity failure in gca");
    std::string g;
    const char *p1 = rev1;
    const char *p2 = rev2;
    unsigned long r1;
    unsigned long r2;
    for (;;) {
        int more1;
        int more2;
        r1 = next_revnum(&p1, &more1);
        r2 = next_revnum(&p2, &more2);
        g += std::to_string(r1 < r2 ? r1 : r2);
        g += '.';
        if (r1 != r2 || !more1 || !more2) {
            if (!more1)
                p1 = "";
            if (!more2)
                p2 = "";
            break;
        }
    }
    g.pop_back();
    int dots = numdots(g.c_str());
    if (dots == 0) {
        // Split on the trunk: the older trunk revision's next number.
        const char *p = r1 < r2 ? p1 : p2;
        if (*p == '\0')
            error(1, 0, "internal error: bad revisions %s or %s", rev1, rev2);
        // For 1.5 and 2.3 the loop built only 1; the 5 still unread in the older revision
        // completes it to 1.5.
        g += '.';
        while (*p != '.' && *p != '\0')
            g += *p++;
    } else if ((dots & 1) == 0) {
        g.erase(g.rfind('.'));
    }
    return xstrdup(g.c_str());
}

// Checks TRK_Username before the cache, so a login name set after an earlier call still takes
// effect.
char *getcaller(void)
{
    static char *cache = nullptr;
    if (TRK_Username != nullptr)
        return TRK_Username;
    if (cache != nullptr)
        return cache;
    uid_t uid = getuid();
    if (uid == 0) {
        // For uid 0 the login name and environment come first, so the result can name the person
        // behind the root account; other users skip this step.
        const char *names[] = {getlogin(), getenv("LOGNAME"), getenv("USER")};
        for (const char *name : names) {
            if (name != nullptr && name[0] != '\0') {
                cache = xstrdup(name);
                return cache;
            }
        }
    }
    struct passwd *pw = getpwuid(uid);
    if (pw != nullptr && pw->pw_name != nullptr) {
        cache = xstrdup(pw->pw_name);
        return cache;
    }
    cache = xstrdup(("uid" + std::to_string((unsigned long)uid)).c_str());
    return cache;
}

// HOME wins over the password database, even when set to an empty string. Null comes back when
// neither source knows a directory, and as null is not cached the next call looks again.
char *get_homedir(void)
{
    static char *home = nullptr;
    if (home != nullptr)
        return home;
    const char *env = getenv("HOME");
    if (env != nullptr) {
        home = xstrdup(env);
        return home;
    }
    struct passwd *pw = getpwuid(getuid());
    if (pw != nullptr && pw->pw_dir != nullptr)
        home = xstrdup(pw->pw_dir);
    return home;
}

const char *last_component(const char *path)
{
    const char *last = strrchr(path, '/');
    if (last == nullptr || last == path)
        return path;
    return last + 1;
}

int isabsolute(const char *path)
{
    return path[0] == '/';
}

// Replaces *filename, which must be malloc'd, by what the links lead to. A relative target is
// taken from the link's directory: dir/a pointing to b becomes dir/b. If a link cannot be read,
// the name reached so far stays.
void resolve_symlink(char **filename)
{
    // A bound on the chain, so that a loop of links cannot hang us.
    for (int hops = 0; hops < 40 && *filename != nullptr && islink(*filename); hops++) {
        char *target = xreadlink(*filename);
        if (target == nullptr)
            return;
        if (isabsolute(target)) {
            free(*filename);
            *filename = target;
            continue;
        }
        std::string dir(*filename);
        size_t slash = dir.rfind('/');
        std::string full = slash == std::string::npos
                               ? std::string(target)
                               : dir.substr(0, slash + 1) + target;
        free(target);
        free(*filename);
        *filename = xstrdup(full.c_str());
    }
}

void expand_wild(int argc, char **argv, int *pargc, char ***pargv)
{
    *pargc = argc;
    *pargv = (char **)xmalloc((argc + 1) * sizeof(char *));
    for (int i = 0; i < argc; i++)
        (*pargv)[i] = xstrdup(argv[i]);
    (*pargv)[argc] = nullptr;
}

int fncmp(const char *n1, const char *n2)
{
    if (!ign_case)
        return strcmp(n1, n2);
    const unsigned char *a = (const unsigned char *)n1;
    const unsigned char *b = (const unsigned char *)n2;
    // Only the zero byte folds to zero, so a shorter n2 ends the loop at its terminator without a
    // separate test.
    while (*a != '\0' && WNT_filename_classes[*a] == WNT_filename_classes[*b]) {
        a++;
        b++;
    }
    return (int)WNT_filename_classes[*a] - (int)WNT_filename_classes[*b];
}

void fnfold(char *s)
{
    for (unsigned char *p = (unsigned char *)s; *p; p++)
        *p = WNT_filename_classes[*p];
}

int trk_casecmp(const char *a, const char *b)
{
    const unsigned char *p = (const unsigned char *)a;
    const unsigned char *q = (const unsigned char *)b;
    while (*p != '\0' && tolower(*p) == tolower(*q)) {
        p++;
        q++;
    }
    return tolower(*p) - tolower(*q);
}

// Matches only the last component of name regardless of letter case and returns 0 or an errno
// value. A missing directory or no match gives ENOENT and leaves *pathp untouched; once a match is
// found, *pathp receives the real path even if fopen fails.
int fopen_case(const char *name, const char *mode, FILE **fp, char **pathp)
{
    const char *slash = strrchr(name, '/');
    if (slash == nullptr)
        error(1, 0, "internal error: relative pathname in fopen_case");
    std::string dir(name, (size_t)(slash - name));
    const char *base = slash + 1;
    *fp = nullptr;
    DIR *dirp = opendir(dir.empty() ? "/" : dir.c_str());
    if (dirp == nullptr) {
        if (errno == ENOENT)
            return ENOENT;
        error(1, errno, "cannot read directory %s", dir.c_str());
    }
    std::string found;
    // readdir returns null both at the end and on failure; only a cleared errno lets the check
    // after the loop tell them apart.
    errno = 0;
    struct dirent *dp;
    while ((dp = readdir(dirp)) != nullptr) {
        if (trk_casecmp(dp->d_name, base) != 0)
            continue;
        if (!found.empty())
            error(1, 0, "%s is ambiguous; could mean %s or %s", name,
                  found.c_str(), dp->d_name);
        found = dp->d_name;
        errno = 0;
    }
    if (errno != 0)
        error(1, errno, "cannot read directory %s", dir.c_str());
    closedir(dirp);
    if (found.empty())
        return ENOENT;
    std::string path = dir + "/" + found;
    *fp = fopen(path.c_str(), mode);
    int retval = *fp == nullptr ? errno : 0;
    if (pathp != nullptr)
        *pathp = xstrdup(path.c_str());
    return retval;
}

void report_cwd_failure(int errnum, const char *message, const char *arg)
{
    if (arg == nullptr)
        error(0, errnum, "%s", message);
    else
        error(0, errnum, "%s", arg);
}
