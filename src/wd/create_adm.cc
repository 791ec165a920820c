// Creating a working directory's administrative directory.
#include "entries.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "server_hooks.h"
#include "trk.h"

// The name of administrative file `adm` in messages.
static std::string adm_name(const char *update_dir, const char *adm)
{
    // A null or empty update_dir leaves the bare name, so messages carry no leading slash.
    if (update_dir && *update_dir)
        return std::string(update_dir) + "/" + adm;
    return adm;
}

// The value written to TRK/Repository: relative to the root when below it.
static std::string repository_line(const char *repository)
{
    // Sanitize_Repository_Name edits in place, so it works on a copy and the caller's string stays
    // intact.
    char *repos = xstrdup(repository);
    Sanitize_Repository_Name(repos);
    std::string value = repos;
    free(repos);
    if (TRKroot_directory) {
        std::string root = TRKroot_directory;
        // The root itself gets "/." so that the next step leaves "." rather than an empty value:
        // with root "/r", "/r" becomes "/r/." and then ".".
        if (value == root)
            value += "/.";
        // Testing for the slash keeps siblings whole: with root "/r", "/r/mod" becomes "mod" but
        // "/r2/mod" is unchanged.
        if (value.size() > root.size() && value.compare(0, root.size(), root) == 0 &&
            value[root.size()] == '/')
            value.erase(0, root.size() + 1);
    }
    return value;
}

static void write_adm_file(const std::string &path, const char *adm, const char *text,
                           const char *update_dir)
{
    std::string name = adm_name(update_dir, adm);
    FILE *fp = fopen(path.c_str(), "w+");
    if (!fp)
        error(1, errno, "cannot open %s", name.c_str());
    if (fputs(text, fp) == EOF)
        error(1, errno, "write to %s failed", name.c_str());
    // Buffered text may only reach the file here, so a full disk can first show up at the close.
    if (fclose(fp) == EOF)
        error(1, errno, "cannot close %s", name.c_str());
}

int Create_Admin(const char *dir, const char *update_dir, const char *repository,
                 const char *tag, const char *date, int nonbranch, int warn)
{
    if (trace) {
        char *line = nullptr;
        if (asprintf(&line, "%c-> Create_Admin (%s, %s, %s, %s, %s, %d, %d)\n",
                     server_active ? 'S' : ' ', dir, update_dir, repository,
                     tag ? tag : "", date ? date : "", nonbranch, warn) >= 0) {
            trk_outerr(line, 0);
            free(line);
        }
    }
    if (noexec)
        return 0;
    std::string base = dir ? std::string(dir) + "/" : std::string();
    std::string adm = base + TRKADM;
    // This is fatal even with warn set; warn softens only a failing mkdir.
    if (isfile(adm.c_str()))
        error(1, 0, "there is a version in %s already", update_dir);
    if (mkdir(adm.c_str(), 0777) < 0) {
        if (warn) {
            error(0, errno, "warning: cannot make directory %s in %s", TRKADM, update_dir);
            return 1;
        }
        error(1, errno, "cannot make directory %s in %s", TRKADM, update_dir);
    }
    Create_Root(dir, TRKroot_original);
    std::string value = repository_line(repository) + "\n";
    write_adm_file(base + TRKADM_REP, TRKADM_REP, value.c_str(), update_dir);
    // Entries_Open reports a missing file, while an empty one reads as no entries and, without a
    // "D" line, as subdirectories not yet known.
    write_adm_file(base + TRKADM_ENT, TRKADM_ENT, "", update_dir);
    // With neither tag nor date this removes TRK/Tag and accepts that none exists.
    WriteTag(dir, tag, date, nonbranch, update_dir, repository);
    if (server_active && server_hooks)
        server_hooks->send_template(update_dir, repository);
    if (trace) {
        // An array, because the leading blank is overwritten with the server mark.
        char line[] = " <- Create_Admin\n";
        line[0] = server_active ? 'S' : ' ';
        trk_outerr(line, 0);
    }
    return 0;
}
