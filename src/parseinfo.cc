// Reading the repository configuration.
#include "parseinfo.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "trk.h"

// Loads the repository's config file into global settings, at most once per process. parse_config
// splits each line at its first '=' and hands both halves to config_setting, which picks the
// variable by keyword. Unknown keywords and bad yes/no values are only reported, while a line
// without '=' stops the reading; settings from earlier lines stay in force.
int system_auth = 1;
char *lock_dir = nullptr;

// A yes/no setting; any other value leaves *flag as it is.
static void set_yes_no(int *flag, const char *keyword, const char *value)
{
    if (strcmp(value, "yes") == 0)
        *flag = 1;
    else if (strcmp(value, "no") == 0)
        *flag = 0;
    else
        error(0, 0, "unrecognized value '%s' for %s", value, keyword);
}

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
        // A repeated LockDir replaces the earlier copy; free accepts the initial null.
        free(lock_dir);
        lock_dir = xstrdup(value);
    } else
        error(0, 0, "%s: unrecognized keyword '%s'", path, keyword);
}

int parse_config(const char *trkroot)
{
    static int parsed = 0;
    if (parsed)
        return 0;
    // Set before the file is opened, so a failed first call is not retried and later calls return
    // 0.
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
        if (line[0] == '#' || line[0] == '\0')
            continue;
        // Nothing is trimmed: "LockDir=/a=b" gives the value "/a=b", but "SystemAuth = no" gives
        // the keyword "SystemAuth " with its blank, which is not recognized.
        char *eq = strchr(line, '=');
        if (!eq) {
            error(0, 0, "syntax error in %s: line '%s' is missing '='", path.c_str(), line);
            result = -1;
            break;
        }
        *eq = '\0';
        config_setting(path.c_str(), line, eq + 1);
    }
    // getline returns -1 both at the end of the file and on a read error; ferror tells them apart.
    if (result == 0 && ferror(fp)) {
        error(0, errno, "cannot read %s", path.c_str());
        result = -1;
    }
    // getline reuses this one buffer for each line, so a value that must outlive the loop has to
    // be copied, as LockDir is.
    free(line);
    if (fclose(fp) == EOF)
        error(0, errno, "cannot close %s", path.c_str());
    return result;
}
