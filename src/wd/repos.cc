// The repository directory that a working directory mirrors.
#include "entries.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "server_hooks.h"
#include "trk.h"

// Gives the context line ahead of a fatal message: status 0 lets error() return, so the caller's
// own error(1, ...) still follows. Null and "" both print as ".".
static void in_directory(const char *update_dir)
{
    error(0, 0, "in directory %s:", update_dir && *update_dir ? update_dir : ".");
}

// Reads the first line of TRK/Repository below `base` (with its separator).
static char *read_repository_file(const std::string &base, const char *update_dir)
{
    std::string path = base + TRKADM_REP;
    FILE *fp = fopen(path.c_str(), "r");
    if (!fp) {
        // Saved at once, because the isdir() check may overwrite errno before it is tested and
        // reported below.
        int e = errno;
        // Tested before ENOENT, so that ENOENT afterwards means the administration directory
        // exists but lacks its Repository file.
        if (!isdir((base + TRKADM).c_str())) {
            in_directory(update_dir);
            error(1, 0, "there is no version here; do '%s checkout' first", program_name);
        }
        if (e == ENOENT) {
            in_directory(update_dir);
            error(1, 0, "*PANIC* administration files missing");
        }
        error(1, e, "cannot open %s", path.c_str());
    }
    char *line = nullptr;
    size_t size = 0;
    // getline() also returns -1 at end of file, without setting errno; a leftover value would be
    // reported as the cause.
    errno = 0;
    if (getline(&line, &size, fp) < 0) {
        in_directory(update_dir);
        error(1, errno, "cannot read %s", path.c_str());
    }
    fclose(fp);
    strip_trailing_newlines(line);
    return line;
}

// Returns an absolute path in malloc'd memory that the caller frees. A null dir means the current
// directory.
char *Name_Repository(const char *dir, const char *update_dir)
{
    std::string base = dir ? std::string(dir) + "/" : std::string();
    char *repos = read_repository_file(base, update_dir);
    // Two comparisons, so that a name such as "..lib" is still accepted.
    if (strcmp(repos, "..") == 0 || strncmp(repos, "../", 3) == 0) {
        free(repos);
        in_directory(update_dir);
        error(0, 0, "`..'-relative repositories are not supported.");
        error(1, 0, "illegal source repository");
    }
    if (!isabsolute(repos)) {
        if (!TRKroot_directory) {
            free(repos);
            error(0, 0, "must set the TRKROOT environment variable\n");
            error(0, 0, "or specify the '-d' option to %s.", program_name);
            error(1, 0, "illegal repository setting");
        }
        // With root /repo, "lib" becomes /repo/lib, and "." becomes "/repo/.", which the
        // sanitizing below cuts to /repo.
        std::string full = std::string(TRKroot_directory) + "/" + repos;
        free(repos);
        repos = xstrdup(full.c_str());
    }
    // Comes before the server's check, so the hook judges the same string the caller receives.
    Sanitize_Repository_Name(repos);
    if (server_active && server_hooks)
        server_hooks->check_repository(repos, update_dir);
    return repos;
}

// Edits the string in place and only ever shortens it.
void Sanitize_Repository_Name(char *repository)
{
    if (!repository) {
        error(1, 0, "internal error: Sanitize_Repository_Name called with a null name");
        return;
    }
    strip_trailing_slashes(repository);
    size_t len = strlen(repository);
    // "/." names the file-system root: keep the separator.
    if (len >= 2 && repository[len - 1] == '.' &&
        (repository[len - 2] == '/' || repository[len - 2] == '\\'))
        repository[len > 2 ? len - 2 : 1] = '\0';
}

// The result points into path and is not a copy, so it must not be freed or outlive path. With
// root /repo, /repo/lib gives "lib" and /repo gives "".
const char *Short_Repository(const char *path)
{
    if (!path || !TRKroot_directory)
        return path;
    size_t n = strlen(TRKroot_directory);
    // Only a whole leading component counts: /repo2 is not below /repo.
    if (strncmp(path, TRKroot_directory, n) != 0 || (path[n] != '/' && path[n] != '\0'))
        return path;
    path += n;
    if (*path == '/')
        ++path;
    return path;
}
