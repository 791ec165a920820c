// The history log: the writer. (The history command's reader and report
// belong beside it.)
#include "history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "entries.h"
#include "trk.h"

// Length of the prefix of `dir` that is directory `prefix` itself, or 0.
static size_t dir_prefix_len(const char *dir, std::string prefix)
{
    while (prefix.size() > 1 && prefix.back() == '/')
        prefix.pop_back();
    if (prefix.empty() || prefix == "/")
        return 0;                       // "/" as home would turn every path into "~"
    size_t n = prefix.size();
    if (strncmp(dir, prefix.c_str(), n) != 0 || (dir[n] != '/' && dir[n] != '\0'))
        return 0;
    return n;
}

char *history_dir_field(const char *curdir, const char *home, const char *update_dir,
                        const char *repos)
{
    std::string field;
    const char *rest = curdir;
    if (home) {
        size_t n = dir_prefix_len(curdir, home);
        if (n == 0) {
            // The home directory may be reached through a symbolic link;
            // its physical path is found without changing directory. A
            // home that does not exist simply gives no "~".
            char phys[PATH_MAX];
            if (realpath(home, phys))
                n = dir_prefix_len(curdir, phys);
        }
        if (n > 0) {
            field = "~";
            rest = curdir + n;
        }
    }
    field += rest;
    if (update_dir && *update_dir) {
        field += '/';
        field += update_dir;
    }

    // The working directory often ends like the repository directory; the
    // shared tail is stored once, in the repository field.
    size_t wlen = field.size(), rlen = strlen(repos);
    size_t common = 0;
    while (common < rlen && common + 1 < wlen
           && field[wlen - 1 - common] == repos[rlen - 1 - common])
        common++;
    if (common > 2) {
        char offset[32];
        snprintf(offset, sizeof offset, "*%x", (unsigned)(rlen - common));
        field.replace(wlen - common, common, offset);
    }
    return xstrdup(field.c_str());
}

void history_write(int type, const char *update_dir, const char *revs, const char *name,
                   const char *repository)
{
    if (logoff || !TRKroot_directory)
        return;
    std::string fname = std::string(TRKroot_directory) + "/" TRKROOTADM "/" TRKROOTADM_HISTORY;
    if (!isfile(fname.c_str())) {
        logoff = 1;                     // no log in this repository: stop looking
        return;
    }
    if (trace) {
        std::string t = std::string(server_active ? "S" : " ") + "-> fopen(" + fname + ",a)\n";
        trk_outerr(t.data(), t.size());
    }
    if (noexec)
        return;

    const char *repos;
    if (type == 'T') {
        repos = update_dir ? update_dir : "";
        update_dir = "";
    } else {
        repos = Short_Repository(repository);
    }
    if (!repos)
        repos = "";
    char *workdir = history_dir_field(CurDir ? CurDir : "", get_homedir(), update_dir, repos);
    std::string line;
    char head[32];
    snprintf(head, sizeof head, "%c%08lx|", type, (unsigned long)time(nullptr));
    line = std::string(head) + getcaller() + "|" + workdir + "|" + repos + "|" + (revs ? revs : "")
           + "|" + (name ? name : "") + "\n";
    free(workdir);

    int fd = open(fname.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0666);
    if (fd < 0)
        error(1, errno, "cannot open history file: %s", fname.c_str());
    if (lseek(fd, 0, SEEK_END) == (off_t)-1)
        error(1, errno, "cannot seek to end of history file: %s", fname.c_str());
    // One write call, so that concurrent writers do not interleave records.
    ssize_t n = write(fd, line.data(), line.size());
    if (n < 0 || (size_t)n != line.size())
        error(1, n < 0 ? errno : ENOSPC, "cannot write to history file: %s", fname.c_str());
    if (close(fd) != 0)
        error(1, errno, "cannot close history file: %s", fname.c_str());
}
