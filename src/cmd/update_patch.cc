// patch_file: on the server, a file the client has unchanged at an older
// revision is sent as the differences to the new one instead of whole.
// The two revisions are written beside it (TRK/,,<file>-1 and -2), the
// diff engine writes the differences where the mirror's file goes, and the
// server's response hook sends that and removes it.
#include "update.h"

#include <md5.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "entries.h"
#include "fileattr.h"
#include "history.h"
#include "rcs.h"
#include "server_hooks.h"
#include "trk.h"
#include "vers_ts.h"

// Writing one revision to a file while patching.
struct patch_file_data {
    const char *filename;               // for messages
    FILE *fp;
    int compute_checksum;
    MD5_CTX context;
    int final_nl;                       // the text so far ends with a newline
    size_t length;
};

static void patch_file_write(void *callerdat, const char *buffer, size_t len)
{
    auto *data = static_cast<struct patch_file_data *>(callerdat);
    if (len == 0)
        return;
    if (fwrite(buffer, 1, len, data->fp) != len)
        error(1, errno, "cannot write %s", data->filename);
    data->final_nl = buffer[len - 1] == '\n';
    data->length += len;
    if (data->compute_checksum)
        MD5Update(&data->context, reinterpret_cast<const unsigned char *>(buffer), len);
}

// Writes revision rev of the file to `name`; false when the text is no
// base for a patch (the checkout failed, it is empty, or its last line has
// no newline).
static bool write_rev_text(Vers_TS *vers, const char *rev, const char *tag, const std::string &name,
                           unsigned char *checksum)
{
    struct patch_file_data data;
    data.filename = name.c_str();
    data.fp = fopen(name.c_str(), "w");
    if (data.fp == nullptr)
        error(1, errno, "cannot open %s", name.c_str());
    data.compute_checksum = checksum != nullptr;
    if (checksum != nullptr)
        MD5Init(&data.context);
    data.final_nl = 0;
    data.length = 0;
    int status = RCS_checkout(vers->srcfile, nullptr, rev, tag, vers->options, RUN_TTY,
                              patch_file_write, &data);
    if (fclose(data.fp) == EOF)
        error(1, errno, "cannot close %s", name.c_str());
    if (checksum != nullptr)
        MD5Final(checksum, &data.context);
    return status == 0 && data.length > 0 && data.final_nl;
}

static void remove_temp(const std::string &name)
{
    if (unlink_file(name.c_str()) < 0 && errno != ENOENT)
        error(0, errno, "cannot remove %s", name.c_str());
}

static bool watched(const char *file)
{
    return fileattr_get(file, "_watched") != nullptr;
}

int patch_file(struct file_info *finfo, Vers_TS *vers_ts, int *docheckout,
               struct stat *file_info, unsigned char *checksum)
{
    *docheckout = 0;
    if (noexec || upd.pipeout || joining() || strcmp(vers_ts->options, "-kb") == 0
        || vers_ts->srcfile == nullptr || vers_ts->vn_user == nullptr
        || vers_ts->vn_rcs == nullptr || RCS_isdead(vers_ts->srcfile, vers_ts->vn_rcs)) {
        *docheckout = 1;
        return 0;
    }
    char *have = RCS_gettag(vers_ts->srcfile, vers_ts->vn_user, 1, nullptr);
    if (have == nullptr) {
        *docheckout = 1;
        return 0;
    }
    free(have);

    std::string aside = std::string(TRKADM) + "/,," + finfo->file;
    std::string file1 = aside + "-1", file2 = aside + "-2";
    if (isfile(finfo->file))
        rename_file(finfo->file, aside.c_str());
    else
        remove_temp(aside);

    bool fail = !write_rev_text(vers_ts, vers_ts->vn_user, nullptr, file1, nullptr);
    if (!fail)
        fail = !write_rev_text(vers_ts, vers_ts->vn_rcs, vers_ts->vn_tag, file2, checksum);

    int retcode = 0;
    if (!fail) {
        bool rcs_form = server_hooks != nullptr && server_hooks->use_rcs_diff();
        retcode = diff_exec(file1.c_str(), file2.c_str(), rcs_form ? "-n" : "-c", finfo->file);
        if (retcode == 0 || retcode == 1) {
            struct stat sb;
            if (stat(vers_ts->srcfile->path, &sb) < 0)
                error(1, errno, "cannot stat %s", vers_ts->srcfile->path);
            mode_t mode = sb.st_mode & ~(S_IWUSR | S_IWGRP | S_IWOTH) & 07777;
            if (chmod(finfo->file, mode) < 0)
                error(0, errno, "cannot change mode of file %s", finfo->file);
            if (trkwrite && !watched(finfo->file))
                xchmod(finfo->file, 1);
            // The engine says so of texts it does not compare line by line.
            FILE *fp = fopen(finfo->file, "r");
            char head[7] = "";
            if (fp != nullptr) {
                size_t n = fread(head, 1, 6, fp);
                head[n] = '\0';
                fclose(fp);
            }
            fail = strcmp(head, "Binary") == 0;
        } else {
            fail = true;
        }
    }
    if (!fail) {
        Vers_TS *xvers = Version_TS(finfo, upd.options, upd.tag, upd.date,
                                    upd.force_tag_match, 0);
        char *ts = time_stamp(finfo->file);
        Register(finfo->entries, finfo->file, xvers->vn_rcs, ts ? ts : "", xvers->options,
                 xvers->tag, xvers->date, nullptr);
        free(ts);
        if (stat(finfo->file, file_info) < 0)
            error(1, errno, "could not stat %s", finfo->file);
        if (command_name != nullptr && strcmp(command_name, "update") == 0)
            history_write('P', finfo->update_dir, xvers->vn_rcs, finfo->file,
                          finfo->repository);
        freevers_ts(&xvers);
        write_letter(finfo, 'P');
        retcode = 0;
    } else {
        int e = errno;
        if (isfile(aside.c_str()))
            rename_file(aside.c_str(), finfo->file);
        else
            remove_temp(finfo->file);
        if (retcode < 0)
            error(1, e, "could not diff %s", finfo->fullname);
        if (retcode > 1)
            error(0, 0, "could not diff %s", finfo->fullname);
        *docheckout = 1;
    }
    remove_temp(aside);
    remove_temp(file1);
    remove_temp(file2);
    return retcode;
}
