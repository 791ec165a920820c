// Wrapper rules: a keyword mode and a merge method per file-name pattern.
//
// Permanent rules (repository, home, environment, -W) come first, in the
// order added; the rules of the directory whose files are being processed
// follow them, until that directory is done. The first matching rule wins.
#include "ignore.h"

#include <fnmatch.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rcsnew.h"
#include "trk.h"

// Never destroyed: the rules live until exit, and a destructor at exit would
// only orphan the entries it points to.
static std::vector<WrapperEntry *> &wrap_list = *new std::vector<WrapperEntry *>;
// Invariant: wrap_list.size() is wrap_count + wrap_tempcount, with the permanent entries at
// indexes 0 to wrap_count - 1. Every change to the list has to update the matching counter,
// because wrap_clean_temp frees whatever lies from wrap_count on.
static size_t wrap_count = 0;           // permanent entries, at the front
static size_t wrap_tempcount = 0;       // then the current directory's
static bool wrap_setup_done = false;

static void wrap_destroy(WrapperEntry *e)
{
    // Fields that were not set are null, which free() ignores. Strings in an entry must therefore
    // come from malloc, not from literals.
    free(e->wildCard);
    free(e->totrkFilter);
    free(e->fromtrkFilter);
    free(e->rcsOption);
    free(e);
}

void wrap_clean_temp(void)
{
    // The vector holds plain pointers, so resize() alone would leak the entries it drops.
    for (size_t i = wrap_count; i < wrap_list.size(); i++)
        wrap_destroy(wrap_list[i]);
    wrap_list.resize(wrap_count);
    wrap_tempcount = 0;
}

void wrap_free(void)
{
    for (WrapperEntry *e : wrap_list)
        wrap_destroy(e);
    wrap_list.clear();
    wrap_count = wrap_tempcount = 0;
    // The next wrap_setup reads the files and the environment again.
    wrap_setup_done = false;
}

void wrap_setup(void)
{
    if (wrap_setup_done)
        return;
    wrap_setup_done = true;
    // A client skips the repository's rules here even if it has a root directory set.
    if (!client_active && TRKroot_directory) {
        std::string file = std::string(TRKroot_directory) + "/" TRKROOTADM "/trkwrappers";
        wrap_add_file(file.c_str(), 0);
    }
    if (const char *home = get_homedir()) {
        std::string file = std::string(home) + "/.trkwrappers";
        wrap_add_file(file.c_str(), 0);
    }
    // The whole variable is parsed as one rule line; if it is unset, wrap_add gets null and
    // returns at once.
    wrap_add(getenv("TRKWRAPPERS"), 0);
}

// The list takes ownership of e, which wrap_destroy later releases with free().
void wrap_add_entry(WrapperEntry *e, int temp)
{
    // A new revision file takes its keyword mode from the rules, once there are any.
    add_rcs_file_wrap_hook = wrap_rcsoption;
    if (temp) {
        wrap_list.push_back(e);
        wrap_tempcount++;
        return;
    }
    // Inserting at wrap_count keeps the temporary rules last: with permanent A, B and temporary T,
    // a new C gives A, B, C, T.
    wrap_list.insert(wrap_list.begin() + wrap_count, e);
    wrap_count++;
}

// Reads the next -x 'value' of a rule from *pp; false at the end of the options.
static bool next_option(const char **pp, char *letter, std::string *value)
{
    const char *p = strchr(*pp, '-');
    if (!p || !p[1])
        return false;
    *letter = p[1];
    p = strchr(p + 1, '\'');
    if (!p)
        return false;
    const char *start = ++p;
    // A quote after a backslash does not end the value, and the backslash stays in it. On the
    // first character p[-1] is the opening quote, so the look back stays inside the string. A
    // value with no closing quote runs to the end of the line.
    while (*p && (*p != '\'' || p[-1] == '\\'))
        ++p;
    // An empty value ends the option list, so options after it are not read.
    if (p == start)
        return false;
    value->assign(start, p - start);
    *pp = *p ? p + 1 : p;
    return true;
}

void wrap_add(const char *line, int temp)
{
    if (!line || line[0] == '#')
        return;
    while (*line && isspace((unsigned char)*line))
        ++line;
    const char *start = line;
    while (*line && !isspace((unsigned char)*line))
        ++line;
    if (line == start)
        return;
    WrapperEntry *e = (WrapperEntry *)xmalloc(sizeof *e);
    memset(e, 0, sizeof *e);
    e->wildCard = (char *)xmalloc(line - start + 1);
    memcpy(e->wildCard, start, line - start);
    e->wildCard[line - start] = '\0';
    e->mergeMethod = WRAP_MERGE;
    char letter;
    std::string value;
    // For *.gif -k 'b' -m 'COPY' the loop sees k with b, then m with COPY, then stops. A repeated
    // option overrides the earlier one.
    while (next_option(&line, &letter, &value)) {
        switch (letter) {
        case 'k':
            free(e->rcsOption);
            e->rcsOption = xstrdup(value.c_str());
            break;
        case 'm':
            // Only the first letter counts: C or c selects copying, and anything else selects
            // merging.
            e->mergeMethod = value[0] == 'C' || value[0] == 'c' ? WRAP_COPY : WRAP_MERGE;
            break;
        case 't':
        case 'f':
            // The entry is not in wrap_list yet, so nothing else would free it.
            wrap_destroy(e);
            error(1, 0, "-t/-f wrappers not supported by this version of TRK");
            return;
        default:
            break;
        }
    }
    wrap_add_entry(e, temp);
}

void wrap_add_file(const char *file, int temp)
{
    // The old directory's rules go before the open, so they are dropped even when the new
    // directory has no file.
    wrap_clean_temp();
    FILE *fp = fopen(file, "r");
    if (!fp) {
        if (errno != ENOENT)
            error(0, errno, "cannot open %s", file);
        return;
    }
    char *line = nullptr;
    size_t size = 0;
    ssize_t n;
    // getline reuses one buffer for all lines; that works because wrap_add copies the parts it
    // keeps.
    while ((n = getline(&line, &size, fp)) >= 0) {
        if (n > 0 && line[n - 1] == '\n')
            line[n - 1] = '\0';
        wrap_add(line, temp);
    }
    if (ferror(fp))
        error(0, errno, "cannot read %s", file);
    free(line);
    if (fclose(fp) == EOF)
        error(0, errno, "cannot close %s", file);
}

WrapperEntry *wrap_matching_entry(const char *name)
{
    // With flags 0, fnmatch lets * match slashes and a leading dot too.
    for (WrapperEntry *e : wrap_list)
        if (fnmatch(e->wildCard, name, 0) == 0)
            return e;
    return nullptr;
}

int wrap_name_has(const char *name, enum WrapMergeHas has)
{
    const WrapperEntry *e = wrap_matching_entry(name);
    if (!e)
        return 0;
    switch (has) {
    case WRAP_TOTRK:
        return e->totrkFilter != nullptr;
    case WRAP_FROMTRK:
        return e->fromtrkFilter != nullptr;
    case WRAP_RCSOPTION:
        return e->rcsOption != nullptr;
    }
    error(1, 0, "internal error: unknown wrapper question %d", (int)has);
    return 0;
}

// The first matching rule decides even if it has no -k; a later match that has one is not
// consulted. For the mode b the result is -kb with asflag and b without it. The caller frees the
// string.
char *wrap_rcsoption(const char *name, int asflag)
{
    const WrapperEntry *e = wrap_matching_entry(name);
    if (!e || !e->rcsOption)
        return nullptr;
    std::string r = asflag ? std::string("-k") + e->rcsOption : std::string(e->rcsOption);
    return xstrdup(r.c_str());
}

int wrap_merge_is_copy(const char *name)
{
    const WrapperEntry *e = wrap_matching_entry(name);
    return e && e->mergeMethod == WRAP_COPY;
}

void wrap_send(void (*send)(const char *text))
{
    for (const WrapperEntry *e : wrap_list) {
        if (e->totrkFilter || e->fromtrkFilter)
            error(0, 0, "-t and -f wrapper options are not supported remotely; ignored");
        if (e->mergeMethod == WRAP_COPY)
            error(0, 0, "-m wrapper option is not supported remotely; ignored");
        if (e->rcsOption) {
            std::string req = std::string("Argument -W\nArgument ") + e->wildCard +
                              " -k '" + e->rcsOption + "'\n";
            send(req.c_str());
        }
    }
}

void wrap_unparse_rcs_options(char **line, int first)
{
    // The position survives between calls: pass first nonzero to start, then zero until *line
    // comes back null. The list must not change in between, or entries could be skipped or
    // repeated. The caller frees each line.
    static size_t next = 0;
    if (first)
        next = 0;
    while (next < wrap_list.size()) {
        const WrapperEntry *e = wrap_list[next++];
        if (!e->rcsOption)
            continue;
        std::string r = std::string(e->wildCard) + " -k '" + e->rcsOption + "'";
        *line = xstrdup(r.c_str());
        return;
    }
    *line = nullptr;
}
