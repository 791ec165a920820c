// The responses for files and entries: the hooks the command code calls in
// the command process turn each change of the mirror into the response
// that makes the same change in the client's working directory.
//
// State machine per file: server_register leaves an Entries line waiting,
// server_scratch a removal; the next file hook (updated, checked_in,
// update_entries) consumes what waits and sends one counted packet. A
// Checksum, Mode or Mod-time response goes into the same packet, right
// before the file response it belongs to.
#include "server_impl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "buffer.h"
#include "client.h"
#include "entries.h"
#include "parseinfo.h"
#include "rcs.h"
#include "recurse.h"
#include "server_hooks.h"
#include "trk.h"
#include "update.h"
#include "vers_ts.h"

// Builds the text of each response in the protocol buffer, or in response_buffer() for the two
// static-directory responses, and passes it on with protocol_send. The register and scratch hooks
// only fill the variables here; a later file hook looks at which one is set, chooses the response
// word from that and from what the client supports, and empties the one it used. Register and
// scratch each clear what the other left, so at most one of the two waits at a time. Directory,
// sticky and template responses do not touch this state. The static functions are reached through
// the pointers that server_responses_install sets.
static std::optional<std::string> entries_line;     // from the last server_register
static std::optional<std::string> scratched_file;   // from server_scratch
static int kill_scratched_file = 0;                 // the client deletes the file too

// Drops whatever is still waiting, so that the next file hook cannot send an Entries line or a
// removal that belongs to earlier work.
void server_responses_reset(void)
{
    entries_line.reset();
    scratched_file.reset();
    kill_scratched_file = 0;
}

// The two directory lines: "[server_dir/]update_dir/" and "repository/";
// the caller completes the second.
static void output_dir(struct buffer *buf, const char *update_dir, const char *repository)
{
    // With server_dir "s", an empty update_dir and repository "/r/m" the result is "s/./", a
    // newline and "/r/m/". File responses then add the file name and a newline, directory
    // responses only the newline.
    if (server_dir != nullptr) {
        buf_output0(buf, server_dir);
        buf_append_char(buf, '/');
    }
    buf_output0(buf, update_dir == nullptr || update_dir[0] == '\0' ? "." : update_dir);
    buf_output0(buf, "/\n");
    buf_output0(buf, repository);
    buf_append_char(buf, '/');
}

// Consumes the waiting line, so one server_register serves one response. If none waits, a
// diagnostic takes its place, which keeps the number of lines in the response the same.
static void new_entries_line(struct buffer *buf)
{
    if (entries_line) {
        buf_output(buf, entries_line->data(), entries_line->size());
        entries_line.reset();
    } else {
        buf_output0(buf, "TRK server internal error: Register missing");
    }
    buf_append_char(buf, '\n');
}

// Only the latest registration is kept: a second call before a file hook replaces the first. Apart
// from name, a null argument stands for an empty field.
static void server_register(const char *name, const char *version, const char *timestamp,
                            const char *options, const char *tag, const char *date,
                            const char *conflict)
{
    auto nz = [](const char *s) { return s != nullptr ? s : ""; };
    if (trace) {
        std::string line = std::string(server_active ? "S" : " ") + "-> server_register("
                           + nz(name) + ", " + nz(version) + ", " + nz(timestamp) + ", "
                           + nz(options) + ", " + nz(tag) + ", " + nz(date) + ", "
                           + nz(conflict) + ")\n";
        trk_outerr(line.data(), line.size());
    }
    // A registration cancels a waiting removal; with both set, server_updated would end in its
    // fatal error.
    scratched_file.reset();
    // The timestamp is the client's to take: it stays out of the line.
    std::string line = std::string("/") + name + "/" + nz(version) + "/";
    // The field between version and options is empty unless there is a conflict. For a.c, version
    // 1.2, options -kb and tag REL the line is "/a.c/1.2//-kb/TREL", and with a conflict
    // "/a.c/1.2/+=/-kb/TREL".
    if (conflict != nullptr)
        line += "+=";
    line += "/";
    line += nz(options);
    line += "/";
    // A tag wins over a date when both are given; with neither, the line ends in the slash after
    // the options.
    if (tag != nullptr)
        line += std::string("T") + tag;
    else if (date != nullptr)
        line += std::string("D") + date;
    entries_line = line;
}

static void server_scratch(const char *fname)
{
    // The removal cancels a waiting Entries line, even when the call then fails as a duplicate.
    entries_line.reset();
    // Only one removal can wait. A second one is reported to the client and dropped, and the first
    // file name stays in force.
    if (scratched_file) {
        buf_output0(protocol, "E TRK server internal error: duplicate Scratch_Entry\n");
        protocol_send();
        return;
    }
    scratched_file = fname;
    // Deleting the client's file is the default, so server_scratch_entry_only has an effect only
    // when it is called after server_scratch and before the file hook.
    kill_scratched_file = 1;
}

static void server_scratch_entry_only(void)
{
    kill_scratched_file = 0;
}

// Reads exactly 16 bytes and writes each as two lowercase digits, high half first: the byte 0xa5
// becomes "a5". The 33rd character of the text holds the terminating null.
static void output_checksum(struct buffer *buf, const unsigned char *checksum)
{
    static const char hex[] = "0123456789abcdef";
    char text[33];
    for (int i = 0; i < 16; i++) {
        text[2 * i] = hex[checksum[i] >> 4];
        text[2 * i + 1] = hex[checksum[i] & 15];
    }
    text[32] = '\0';
    buf_output0(buf, "Checksum ");
    buf_output0(buf, text);
    buf_append_char(buf, '\n');
}

static void output_mode(struct buffer *buf, mode_t mode)
{
    char *text = mode_to_string(mode);
    buf_output0(buf, text);
    buf_append_char(buf, '\n');
    // The string from mode_to_string belongs to this function and is freed once its text is in the
    // buffer.
    free(text);
}

// The prefix is "" for plain data and "z" for gzipped data, so 57 compressed bytes are announced
// as "z57".
static void output_count(struct buffer *buf, const char *prefix, unsigned long n)
{
    char text[40];
    snprintf(text, sizeof text, "%s%lu\n", prefix, n);
    buf_output0(buf, text);
}

// The response word for a whole file, and the mirror's own entry marked
// unmodified, in case the command looks at the file again.
static const char *updated_word(struct file_info *finfo, Vers_TS *vers)
{
    // The list or the node may be missing, in which case there is no entry to mark and only the
    // word is chosen.
    if (finfo->entries != nullptr) {
        Node *node = findnode_fn(finfo->entries, finfo->file);
        if (node != nullptr) {
            auto *ent = static_cast<Entnode *>(node->data);
            free(ent->timestamp);
            ent->timestamp = xstrdup("=");
        }
    }
    // Both words must be supported, because the choice between them tells the client whether it
    // should already have the file. A client that lacks either one gets the older "Updated".
    if (!(supported_response("Created") && supported_response("Update-existing")))
        return "Updated ";
    // A null vers or a null ts_user counts as a file the client does not have, which gives
    // "Created".
    return vers != nullptr && vers->ts_user != nullptr ? "Update-existing " : "Created ";
}

// The file's bytes after the length line: whole from filebuf or the
// mirror file, or gzipped.
static void output_file_data(struct buffer *buf, struct file_info *finfo, size_t size,
                             struct buffer *filebuf)
{
    // An empty file is just the count line; neither filebuf nor the mirror file is read.
    if (size == 0) {
        buf_output0(buf, "0\n");
        return;
    }
    // Compression starts at 101 bytes; a file of 100 bytes goes out plain. Above that limit the
    // data must come from the mirror file, as a filebuf here ends the run.
    if (file_gzip_level > 0 && size > 100) {
        if (filebuf != nullptr)
            error(1, 0, "TRK server internal error: unhandled case in server_updated");
        int fd = open(finfo->file, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            error(1, errno, "reading %s", finfo->fullname);
        unsigned char *zbuf = nullptr;
        size_t zsize = 0, zlen = 0;
        if (read_and_gzip(fd, finfo->fullname, &zbuf, &zsize, &zlen, file_gzip_level) != 0)
            error(1, 0, "aborting due to compression error");
        close(fd);
        // The count is the compressed length, not the file's size, since it must match the number
        // of bytes that follow.
        output_count(buf, "z", static_cast<unsigned long>(zlen));
        buf_output(buf, reinterpret_cast<char *>(zbuf), zlen);
        free(zbuf);
        return;
    }
    // The count is written before the file is opened, so a later read failure cannot simply
    // return: it would leave a count without its data. The error calls below end the run instead.
    output_count(buf, "", static_cast<unsigned long>(size));
    if (filebuf != nullptr) {
        buf_append_buffer(buf, filebuf);
        return;
    }
    FILE *f = fopen(finfo->file, "rb");
    if (f == nullptr)
        error(1, errno, "reading %s", finfo->fullname);
    struct buffer_data *list = nullptr, *last = nullptr;
    int status = buf_read_file(f, static_cast<long>(size), &list, &last);
    if (status == -2)
        (*protocol->memory_error)(protocol);
    else if (status != 0)
        error(1, status, "reading %s", finfo->fullname);
    fclose(f);
    buf_append_data(buf, list, last);
}

// Sends one of three things: the file's contents if an Entries line waits, a removal if a scratch
// waits, or just the buffered protocol text if neither does. It takes over filebuf and frees it on
// the paths that return. A mode of -1 means that the mode comes from the mirror file.
static void server_updated(struct file_info *finfo, Vers_TS *vers,
                           enum server_updated_arg4 updated, int mode,
                           const unsigned char *checksum, struct buffer *filebuf)
{
    struct buffer *buf = protocol;
    if (noexec) {
        scratched_file.reset();
        // With noexec nothing is written, but filebuf was handed over and still has to be
        // released.
        if (filebuf != nullptr)
            buf_free(filebuf);
        return;
    }
    if (entries_line && !scratched_file) {
        size_t size;
        struct stat sb;
        // The buffer gives the size but no permissions, and sb stays unfilled on this path, so the
        // caller must supply a mode.
        if (filebuf != nullptr) {
            size = buf_length(filebuf);
            if (mode == -1)
                error(1, 0, "TRK server internal error: no mode in server_updated");
        } else {
            if (stat(finfo->file, &sb) < 0) {
                // A file dead on a sticky branch: nothing to send.
                if (errno == ENOENT) {
                    // The waiting line has to be dropped with the file, or it would go out with
                    // the next file's response.
                    entries_line.reset();
                    return;
                }
                error(1, errno, "reading %s", finfo->fullname);
            }
            size = static_cast<size_t>(sb.st_size);
        }
        if (checksum != nullptr && supported_response("Checksum"))
            output_checksum(buf, checksum);
        // The parts follow in a fixed order: response word, two directory lines ending in the file
        // name, Entries line, mode, count, data. With the word "Merged" and file a.c in repository
        // /r/m, the second line is "/r/m/a.c".
        switch (updated) {
        case SERVER_UPDATED: buf_output0(buf, updated_word(finfo, vers)); break;
        case SERVER_MERGED: buf_output0(buf, "Merged "); break;
        case SERVER_PATCHED: buf_output0(buf, "Patched "); break;
        case SERVER_RCS_DIFF: buf_output0(buf, "Rcs-diff "); break;
        }
        output_dir(buf, finfo->update_dir, finfo->repository);
        buf_output0(buf, finfo->file);
        buf_append_char(buf, '\n');
        new_entries_line(buf);
        output_mode(buf, mode != -1 ? static_cast<mode_t>(mode) : sb.st_mode);
        output_file_data(buf, finfo, size, filebuf);
        if (filebuf != nullptr) {
            // Contents that came from a buffer have no mirror file to clean up. Otherwise the
            // mirror file is removed, except after a merge or while joining() holds; a failed
            // removal is reported but does not stop the run.
            buf_free(filebuf);
        } else if (updated != SERVER_MERGED && !joining()) {
            // The client has the file now; a later request sends it again.
            if (unlink_file(finfo->file) < 0)
                error(0, errno, "cannot remove temp file for %s", finfo->fullname);
        }
        protocol_send();
        return;
    }
    // From here on no contents are sent, so a buffer that was passed in is released before the
    // removal is handled.
    if (filebuf != nullptr)
        buf_free(filebuf);
    if (scratched_file && !entries_line) {
        // The removal must be for the file this hook was called for; a mismatch means the hooks
        // were called out of step and ends the run before the wrong name is sent.
        if (*scratched_file != finfo->file)
            error(1, 0, "TRK server internal error: `%s' vs. `%s' scratched",
                  scratched_file->c_str(), finfo->file);
        // "Removed " deletes the client's file along with its entry, "Remove-entry " leaves the
        // file alone.
        buf_output0(buf, kill_scratched_file ? "Removed " : "Remove-entry ");
        output_dir(buf, finfo->update_dir, finfo->repository);
        buf_output0(buf, finfo->file);
        buf_append_char(buf, '\n');
        scratched_file.reset();
        protocol_send();
        return;
    }
    // Register and scratch clear each other, so this is a check on that rule rather than a state
    // to expect.
    if (scratched_file && entries_line)
        error(1, 0, "TRK server internal error: Register *and* Scratch_Entry.\n");
    protocol_send();
}

// Reports a file whose contents the client already has: only its entry changes, with a Mode line
// first if the client knows that response. A waiting removal always becomes "Remove-entry",
// whatever kill_scratched_file says.
static void server_checked_in(const char *file, const char *update_dir, const char *repository)
{
    if (noexec)
        return;
    struct buffer *buf = protocol;
    if (scratched_file && !entries_line) {
        buf_output0(buf, "Remove-entry ");
        output_dir(buf, update_dir, repository);
        buf_output0(buf, file);
        buf_append_char(buf, '\n');
        scratched_file.reset();
    } else {
        if (supported_response("Mode")) {
            struct stat sb;
            if (stat(file, &sb) == 0) {
                buf_output0(buf, "Mode ");
                // The Mode line has to precede "Checked-in", as it applies to the file response
                // after it. A missing file just gets no Mode line; another stat failure is
                // reported and the response still goes out.
                output_mode(buf, sb.st_mode);
            } else if (errno != ENOENT) {
                error(0, errno, "cannot stat %s", file);
            }
        }
        buf_output0(buf, "Checked-in ");
        output_dir(buf, update_dir, repository);
        buf_output0(buf, file);
        buf_append_char(buf, '\n');
        new_entries_line(buf);
    }
    protocol_send();
}

// The vers_ts hook's form: merged 0 for an entry of an unchanged file.
static void server_update_entries(const char *file, const char *update_dir,
                                  const char *repository, int merged)
{
    if (noexec)
        return;
    // An unchanged file can use "Checked-in". A changed one needs "New-entry", so that the client
    // does not take its modified file for the registered revision.
    if (!merged) {
        server_checked_in(file, update_dir, repository);
        return;
    }
    if (!supported_response("New-entry"))
        return;
    struct buffer *buf = protocol;
    buf_output0(buf, "New-entry ");
    output_dir(buf, update_dir, repository);
    buf_output0(buf, file);
    buf_append_char(buf, '\n');
    new_entries_line(buf);
    protocol_send();
}

// Does not call protocol_send: the text stays in the protocol buffer and leaves with the next
// response that does.
static void server_copy_file(const char *file, const char *update_dir, const char *repository,
                             const char *newfile)
{
    if (!supported_response("Copy-file"))
        return;
    struct buffer *buf = protocol;
    buf_output0(buf, "Copy-file ");
    output_dir(buf, update_dir, repository);
    buf_output0(buf, file);
    buf_append_char(buf, '\n');
    buf_output0(buf, newfile);
    buf_append_char(buf, '\n');
}

static void server_modtime(struct file_info *finfo, Vers_TS *vers_ts)
{
    // Both fields are required, and this is checked before the client's support, so a wrong call
    // fails with every client.
    if (vers_ts->vn_rcs == nullptr || vers_ts->srcfile == nullptr)
        error(1, 0, "internal error: server_modtime without a revision for %s", finfo->fullname);
    if (!supported_response("Mod-time"))
        return;
    char date[MAXDATELEN];
    // Without a usable revision time no Mod-time line is written. With one, the line is left
    // unsent so that it travels with the file response that follows.
    if (RCS_getrevtime(vers_ts->srcfile, vers_ts->vn_rcs, date, 0) == (time_t)-1)
        return;
    char text[MAXDATELEN + 20];
    date_to_internet(text, date);
    buf_output0(protocol, "Mod-time ");
    buf_output0(protocol, text);
    buf_append_char(protocol, '\n');
}

static int server_use_rcs_diff(void)
{
    return supported_response("Rcs-diff");
}

// The two directory lines are the whole response, so output_dir's closing slash is followed
// directly by a newline.
void server_set_entstat(const char *update_dir, const char *repository)
{
    if (!supported_response("Set-static-directory"))
        return;
    struct buffer *buf = response_buffer();
    buf_output0(buf, "Set-static-directory ");
    output_dir(buf, update_dir, repository);
    buf_append_char(buf, '\n');
    // response_buffer may return a buffer other than protocol; then the text is only added to it,
    // and sending it is left to others.
    if (buf == protocol)
        protocol_send();
}

void server_clear_entstat(const char *update_dir, const char *repository)
{
    if (noexec || !supported_response("Clear-static-directory"))
        return;
    struct buffer *buf = response_buffer();
    buf_output0(buf, "Clear-static-directory ");
    output_dir(buf, update_dir, repository);
    buf_append_char(buf, '\n');
    if (buf == protocol)
        protocol_send();
}

// One call either sets or clears: with a tag or a date it sends "Set-sticky", with neither
// "Clear-sticky". Support for "Set-sticky" is taken to cover both.
static void server_set_sticky(const char *update_dir, const char *repository, const char *tag,
                              const char *date, int nonbranch)
{
    if (update_dir == nullptr)
        error(1, 0, "internal error: server_set_sticky without a directory");
    if (noexec || !supported_response("Set-sticky"))
        return;
    struct buffer *buf = protocol;
    if (tag != nullptr || date != nullptr) {
        buf_output0(buf, "Set-sticky ");
        output_dir(buf, update_dir, repository);
        buf_append_char(buf, '\n');
        if (tag != nullptr) {
            // The letter gives the kind: a nonbranch tag REL is sent as "NREL", a branch tag as
            // "TREL". A tag wins over a date, and nonbranch has no effect on a date.
            buf_output0(buf, nonbranch ? "N" : "T");
            buf_output0(buf, tag);
        } else {
            buf_output0(buf, "D");
            buf_output0(buf, date);
        }
        buf_append_char(buf, '\n');
    } else {
        buf_output0(buf, "Clear-sticky ");
        output_dir(buf, update_dir, repository);
        buf_append_char(buf, '\n');
    }
    protocol_send();
}

// The directory a template is being sent for.
static struct {
    // Borrowed pointers, set by server_template right before Parse_Info is given template_proc.
    // The callback's own parameters have no place for update_dir.
    const char *update_dir;
    const char *repository;
} tpd;

// The whole template is read before anything is written, so that a
// template that cannot be read sends nothing rather than half a response.
static int template_proc(const char *, const char *template_file)
{
    if (!supported_response("Template"))
        return 0;
    FILE *fp = fopen(template_file, "rb");
    if (fp == nullptr) {
        error(0, errno, "Couldn't open rcsinfo template file %s", template_file);
        return 1;
    }
    struct buffer_data *list = nullptr, *last = nullptr;
    int status = buf_read_file_to_eof(fp, &list, &last);
    if (status != 0) {
        // A status of -2 stands for lack of memory and is turned into ENOMEM, so that the message
        // has a proper errno value.
        error(0, status == -2 ? ENOMEM : status, "cannot read rcsinfo template file %s",
              template_file);
        fclose(fp);
        return 1;
    }
    if (fclose(fp) < 0)
        error(0, errno, "cannot close rcsinfo template file %s", template_file);
    struct buffer *buf = protocol;
    buf_output0(buf, "Template ");
    output_dir(buf, tpd.update_dir, tpd.repository);
    buf_append_char(buf, '\n');
    size_t size = 0;
    // The count goes out before the data, so the sizes of all chunks are added up first: chunks of
    // 4096 and 10 bytes give 4106, and an empty template gives 0.
    for (struct buffer_data *d = list; d != nullptr; d = d->next)
        size += static_cast<size_t>(d->size);
    output_count(buf, "", static_cast<unsigned long>(size));
    buf_append_data(buf, list, last);
    protocol_send();
    return 0;
}

static void server_template(const char *update_dir, const char *repository)
{
    if (protocol == nullptr)
        return;
    tpd.update_dir = update_dir;
    tpd.repository = repository;
    Parse_Info(TRKROOTADM_RCSINFO, repository, template_proc, 1);
}

// Writes directly to buf_to_net rather than to protocol, and does not flush. The response is two
// lines, the word with dir and then name; a client without support gets a warning line instead.
void server_prog(const char *dir, const char *name, enum progs which)
{
    if (!supported_response("Set-checkin-prog")) {
        buf_output0(buf_to_net,
                    "E warning: this client does not support -i or -u flags in the modules file.\n");
        return;
    }
    buf_output0(buf_to_net, which == PROG_CHECKIN ? "Set-checkin-prog " : "Set-update-prog ");
    buf_output0(buf_to_net, dir);
    buf_append_char(buf_to_net, '\n');
    buf_output0(buf_to_net, name);
    buf_append_char(buf_to_net, '\n');
}

static int server_prog_allowed(enum server_prog_kind which, const char *prog)
{
    return modules_name_program(which == SERVER_PROG_CHECKIN ? 0 : 1, prog);
}

static void server_check_repository(const char *repository, const char *update_dir)
{
    std::string root = TRKroot_directory != nullptr ? TRKroot_directory : "";
    // Trailing slashes are dropped so that "/r/" and "/r" compare alike, but a root of "/" keeps
    // its only character.
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    std::string repos = repository;
    if (!root.empty() && repos == root)
        return;
    // The added slash stops a sibling from matching: for root "/r" the prefix is "/r/", which
    // "/r/a" has and "/rx" lacks. Root "/" is used as it stands, since "//" would match no
    // ordinary path.
    std::string prefix = root == "/" ? root : root + "/";
    // The part after the prefix must also have a pathname_levels of 0; a matching prefix alone is
    // not enough. With an empty root neither test can succeed, so the call ends in the fatal
    // error.
    if (!root.empty() && repos.compare(0, prefix.size(), prefix) == 0
        && pathname_levels(repos.c_str() + prefix.size()) == 0)
        return;
    error(0, 0, "in directory %s:", update_dir != nullptr && *update_dir ? update_dir : ".");
    error(1, 0, "protocol error: repository %s is not within root %s", repository, root.c_str());
}

static void vers_update_entries(const char *file, const char *update_dir,
                                const char *repository, int merged)
{
    server_update_entries(file, update_dir, repository, merged);
}

// The entries are matched to the fields of struct server_hooks by position. Functions with the
// same signature, such as server_set_entstat and server_clear_entstat, could be swapped without a
// complaint from the compiler.
static const struct server_hooks hooks = {
    server_register,
    server_scratch,
    server_scratch_entry_only,
    server_updated,
    server_checked_in,
    server_copy_file,
    server_use_rcs_diff,
    server_set_entstat,
    server_clear_entstat,
    server_set_sticky,
    server_template,
    server_prog_allowed,
    server_check_repository,
};

// Mod-time and entry updates have their own hook variables outside the table, so all three
// assignments are needed.
void server_responses_install(void)
{
    server_hooks = &hooks;
    vers_server_modtime_hook = server_modtime;
    vers_server_update_entries_hook = vers_update_entries;
}
