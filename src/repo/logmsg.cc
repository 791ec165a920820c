// The log-message service of commit and import.
//
// The editor session writes the current message, the templates and a
// "TRK:" block into a temporary file, runs the editor on it and keeps every
// line that does not begin with "TRK:". The loginfo feed hands each filter
// a header, the file list and the message on a pipe; the filters' command
// lines get the changes as one quoted shell word.
#include "logmsg.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "entries.h"
#include "parseinfo.h"
#include "sighandle.h"
#include "trk.h"
#include "xgetwd.h"

// ---- per-process state ----

static int reuse_log_message;           // "!" answered: later sessions keep the message
static char *last_template;             // the last rcsinfo template inserted
static char *editinfo_editor;           // this directory's editinfo program, or null
static char *verifymsg_script;          // this directory's verifymsg program, or null
static FILE *template_fp;               // where rcsinfo_proc inserts templates

static bool template_was_last(const char *name)
{
    return last_template && strcmp(last_template, name) == 0;
}

static void remember_template(const char *name)
{
    free(last_template);
    last_template = xstrdup(name);
}

void logmsg_reset(void)
{
    reuse_log_message = 0;
    free(last_template);
    last_template = nullptr;
}

// ---- the temporary file of a session ----

// At most one exists at a time (the editor's, then the verifier's). Its name
// is written before it is armed, so the handler only ever unlinks a whole
// name that this process created.
static char pending_temp[PATH_MAX];
static volatile sig_atomic_t pending_armed;

static void pending_temp_sig(int)
{
    if (pending_armed)
        unlink(pending_temp);
}

static void pending_temp_exit()
{
    pending_temp_sig(0);
}

static void register_cleanup_once()
{
    static bool done;
    if (done)
        return;
    done = true;
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM})
        SIG_register(sig, pending_temp_sig);
    atexit(pending_temp_exit);
}

struct file_closer {
    void operator()(FILE *fp) const { fclose(fp); }
};
using unique_file = std::unique_ptr<FILE, file_closer>;

// Creates the session's file with mkstemp (new, mode 0600) and registers it
// for removal before anyone else can learn its name. Fatal on failure.
static unique_file create_temp(std::string *name)
{
    const char *dir = Tmpdir && *Tmpdir ? Tmpdir : "/tmp";
    std::string templ = std::string(dir) + "/trkXXXXXX";
    if (templ.size() >= sizeof pending_temp)
        error(1, ENAMETOOLONG, "cannot create temporary file %s", templ.c_str());
    register_cleanup_once();
    SIG_beginCrSect();
    int fd = mkstemp(templ.data());
    int save_errno = errno;
    if (fd >= 0) {
        memcpy(pending_temp, templ.c_str(), templ.size() + 1);
        pending_armed = 1;
    }
    SIG_endCrSect();
    if (fd < 0)
        error(1, save_errno, "cannot create temporary file %s", templ.c_str());
    FILE *fp = fdopen(fd, "w");
    if (!fp) {
        save_errno = errno;
        close(fd);
        pending_armed = 0;
        unlink(templ.c_str());
        error(1, save_errno, "cannot create temporary file %s", templ.c_str());
    }
    *name = templ;
    return unique_file(fp);
}

// Removes the session's file; `warning` (with "%s" for the name) reports a
// failure, null keeps quiet.
static void remove_temp(const std::string &name, const char *warning)
{
    pending_armed = 0;
    if (unlink(name.c_str()) < 0 && warning)
        error(0, errno, warning, name.c_str());
}

// Writes the message as the editor and the verifier show it: a missing
// final newline is added, and no message at all is one empty line.
static void put_message(FILE *fp, const char *message)
{
    if (message)
        fputs(message, fp);
    size_t len = message ? strlen(message) : 0;
    if (len == 0 || message[len - 1] != '\n')
        putc('\n', fp);
}

// Closes the session's file after writing it; fatal when the text did not
// reach it whole.
static void finish_temp(unique_file fp, const std::string &name)
{
    bool failed = ferror(fp.get()) != 0;
    if (fclose(fp.release()) == EOF || failed) {
        int save_errno = errno;
        remove_temp(name, nullptr);
        error(1, save_errno, "cannot close %s", name.c_str());
    }
}

// ---- the file list ----

static bool list_has_type(List *changes, Ctype type)
{
    for (Node *p = changes->list->next; p != changes->list; p = p->next)
        if (((logfile_info *)p->data)->type == type)
            return true;
    return false;
}

// One section's names, grouped by branch tag: a change of tag (null and
// non-null differ) starts a "Tag:" or "No tag" line, which then counts as
// full; a name that would take a line with names past column 70 starts a
// new one.
static void append_names(std::string &out, const char *prefix, List *changes, Ctype type)
{
    const size_t prefix_len = strlen(prefix);
    size_t col = 0;
    const char *tag = nullptr;
    for (Node *p = changes->list->next; p != changes->list; p = p->next) {
        const logfile_info *li = (const logfile_info *)p->data;
        if (li->type != type)
            continue;
        bool new_tag = li->tag ? !tag || strcmp(tag, li->tag) != 0 : tag != nullptr;
        if (new_tag) {
            if (col > 0)
                out += '\n';
            out += prefix;
            for (col = prefix_len; col < 6; col++)
                out += ' ';
            if (li->tag)
                out.append("Tag: ").append(li->tag);
            else
                out += "No tag";
            tag = li->tag;
            col = 70;
        }
        if (col == 0) {
            out.append(prefix).append("\t");
            col = 8;
        }
        size_t len = strlen(p->key);
        if (col > 8 && col + len > 70) {
            out.append("\n").append(prefix).append("\t");
            col = 8;
        }
        out.append(p->key).append(" ");
        col += len + 1;
    }
}

static std::string file_list(const char *prefix, List *changes)
{
    static const struct {
        Ctype type;
        const char *header;
    } sections[] = {
        {T_MODIFIED, "Modified Files:\n"},
        {T_ADDED, "Added Files:\n"},
        {T_REMOVED, "Removed Files:\n"},
    };
    std::string out;
    if (!changes)
        return out;
    for (const auto &s : sections) {
        if (!list_has_type(changes, s.type))
            continue;
        out.append(prefix).append(s.header);
        append_names(out, prefix, changes, s.type);
        out += '\n';
    }
    return out;
}

void setup_tmpfile(FILE *fp, const char *prefix, List *changes)
{
    std::string text = file_list(prefix, changes);
    fwrite(text.data(), 1, text.size(), fp);
}

// ---- the editor session ----

// Copies an open template into the session's file and closes it; "cannot
// read" (fatal for the client's file) and "cannot close" as usual.
static void copy_template(FILE *tfp, FILE *fp, const char *name)
{
    char buf[8192];
    for (size_t n; (n = fread(buf, 1, sizeof buf, tfp)) > 0;)
        fwrite(buf, 1, n, fp);
    if (ferror(tfp))
        error(1, errno, "cannot read %s", name);
    if (fclose(tfp) == EOF)
        error(0, errno, "cannot close %s", name);
    remember_template(name);
}

static int rcsinfo_proc(const char *, const char *template_name)
{
    if (template_was_last(template_name))
        return 0;                       // a multi-directory commit shows it once
    FILE *tfp = fopen(template_name, "r");
    if (!tfp) {
        error(0, errno, "Couldn't open rcsinfo template file %s", template_name);
        return 1;
    }
    copy_template(tfp, template_fp, template_name);
    return 0;
}

// The client's template, sent by the server into TRK/Template; once per
// process as for rcsinfo, so that an "e" answer does not add it again.
static void insert_client_template(FILE *fp)
{
    const char *name = TRKADM "/Template";
    if (template_was_last(name))
        return;
    FILE *tfp = fopen(name, "r");
    if (!tfp) {
        if (errno != ENOENT)
            error(1, errno, "cannot read %s", name);
        return;
    }
    copy_template(tfp, fp, name);
}

static int editinfo_proc(const char *, const char *editor)
{
    free(editinfo_editor);
    editinfo_editor = xstrdup(editor);
    return 0;
}

// The "TRK:" block below the message and templates.
static std::string trk_block(const char *dir, List *changes)
{
    const std::string prefix = "TRK: ";
    const std::string dashes = prefix + std::string(70, '-') + "\n";
    std::string out = dashes;
    out += prefix + "Enter Log.  Lines beginning with `" + prefix.substr(0, 4)
           + "' are removed automatically\n" + prefix + "\n";
    if (dir && *dir)
        out += prefix + "Committing in " + dir + "\n" + prefix + "\n";
    out += file_list(prefix.c_str(), changes);
    out += dashes;
    return out;
}

static struct timespec modification_time(const std::string &name)
{
    struct stat st;
    if (stat(name.c_str(), &st) < 0)
        return {0, 0};
    return st.st_mtim;
}

// The edited text without its "TRK:" lines; null for an empty file.
static char *read_message(const std::string &name)
{
    struct stat st;
    if (stat(name.c_str(), &st) < 0) {
        int save_errno = errno;
        remove_temp(name, nullptr);
        error(1, save_errno, "cannot find size of temp file %s", name.c_str());
    }
    if (st.st_size == 0)
        return nullptr;
    unique_file fp(fopen(name.c_str(), "r"));
    if (!fp) {
        int save_errno = errno;
        remove_temp(name, nullptr);
        error(1, save_errno, "cannot open temp file %s", name.c_str());
    }
    std::string message;
    char *line = nullptr;
    size_t size = 0;
    for (ssize_t n; (n = getline(&line, &size, fp.get())) >= 0;)
        if (strncmp(line, "TRK:", 4) != 0)
            message.append(line, (size_t)n);
    if (ferror(fp.get()))
        error(0, errno, "warning: cannot read %s", name.c_str());
    free(line);
    if (fclose(fp.release()) == EOF)
        error(0, errno, "warning: cannot close %s", name.c_str());
    return xstrdup(message.c_str());
}

// One line from standard input into *answer; false at its end.
static bool read_answer(std::string *answer)
{
    char *line = nullptr;
    size_t size = 0;
    ssize_t n = getline(&line, &size, stdin);
    if (n >= 0)
        answer->assign(line, (size_t)n);
    free(line);
    return n >= 0;
}

enum prompt_result { PROMPT_CONTINUE, PROMPT_EDIT };

// Asks what to do with an unchanged or empty message. Ends the program on
// "a" and at the end of input, after removing the session's file.
static prompt_result ask_unchanged(const std::string &name)
{
    for (;;) {
        trk_output("\nLog message unchanged or not specified\n"
                   "a)bort, c)ontinue, e)dit, !)reuse this message unchanged for remaining dirs\n"
                   "Action: (continue) ", 0);
        trk_flushout();
        std::string answer;
        if (!read_answer(&answer)) {
            error(0, 0, "cannot read from stdin");
            remove_temp(name, nullptr);
            error(1, 0, "aborting");
        }
        switch (answer[0]) {
        case '\n':
        case 'c':
        case 'C':
            return PROMPT_CONTINUE;
        case 'a':
        case 'A':
            remove_temp(name, nullptr);
            error(1, 0, "aborted by user");
            return PROMPT_CONTINUE;     // not reached
        case 'e':
        case 'E':
            return PROMPT_EDIT;
        case '!':
            reuse_log_message = 1;
            return PROMPT_CONTINUE;
        default:
            trk_output("Unknown input\n", 0);
        }
    }
}

// Runs the editinfo program or the editor on the file; fatal when an
// editinfo program refuses.
static void run_editor(const std::string &name, const char *repository)
{
    free(editinfo_editor);
    editinfo_editor = nullptr;
    if (!client_active && repository)
        Parse_Info(TRKROOTADM_EDITINFO, repository, editinfo_proc, 0);
    const char *program = editinfo_editor ? editinfo_editor : Editor;
    if (!program || !*program) {
        remove_temp(name, nullptr);
        error(1, 0, "no editor defined, must use -e or -m");
    }
    run_setup(program);
    run_arg(name.c_str());
    // The editor owns the terminal: an interrupt there is the editor's.
    int rc = run_exec(RUN_TTY, RUN_TTY, RUN_TTY, RUN_IGNORE_SIGNALS);
    if (rc == 0)
        return;
    if (editinfo_editor) {
        remove_temp(name, nullptr);
        error(1, rc == -1 ? errno : 0, "Logfile verification failed");
    }
    error(0, rc == -1 ? errno : 0, "warning: editor session failed");
}

static bool message_is_empty(const char *message)
{
    return !message || message[0] == '\0' || strcmp(message, "\n") == 0;
}

void do_editor(const char *dir, char **messagep, const char *repository, List *changes)
{
    if (noexec || reuse_log_message)
        return;
    if ((!Editor || !*Editor) && !editinfo_editor)
        error(1, 0, "no editor defined, must use -e or -m");
    for (;;) {
        std::string name;
        unique_file fp = create_temp(&name);
        put_message(fp.get(), *messagep);
        if (repository) {
            template_fp = fp.get();
            Parse_Info(TRKROOTADM_RCSINFO, repository, rcsinfo_proc, 1);
            template_fp = nullptr;
        } else {
            insert_client_template(fp.get());
        }
        std::string block = trk_block(dir, changes);
        fwrite(block.data(), 1, block.size(), fp.get());
        finish_temp(std::move(fp), name);
        struct timespec before = modification_time(name);

        run_editor(name, repository);

        char *message = read_message(name);
        free(*messagep);
        *messagep = message;
        struct timespec after = modification_time(name);
        bool unchanged = before.tv_sec == after.tv_sec && before.tv_nsec == after.tv_nsec;
        if ((unchanged || message_is_empty(message)) && ask_unchanged(name) == PROMPT_EDIT) {
            remove_temp(name, "warning: cannot remove temp file %s");
            continue;
        }
        remove_temp(name, "warning: cannot remove temp file %s");
        return;
    }
}

// ---- verifymsg ----

static int verifymsg_proc(const char *, const char *script)
{
    free(verifymsg_script);
    verifymsg_script = xstrdup(script);
    return 0;
}

void do_verify(const char *message, const char *repository)
{
    if (client_active || noexec)
        return;                         // the server verifies
    if (!message) {
        trk_output("No message to verify\n", 0);
        return;
    }
    free(verifymsg_script);
    verifymsg_script = nullptr;
    if (repository)
        Parse_Info(TRKROOTADM_VERIFYMSG, repository, verifymsg_proc, 0);
    if (!verifymsg_script)
        return;
    std::string name;
    unique_file fp = create_temp(&name);
    put_message(fp.get(), message);
    finish_temp(std::move(fp), name);
    run_setup(verifymsg_script);
    run_arg(name.c_str());
    int rc = run_exec(RUN_TTY, RUN_TTY, RUN_TTY, RUN_IGNORE_SIGNALS);
    if (rc != 0) {
        int save_errno = errno;
        remove_temp(name, nullptr);
        error(1, rc == -1 ? save_errno : 0, "Message verification failed");
    }
    remove_temp(name, "cannot remove %s");
}

// ---- loginfo ----

// The changes for the command line: a blank before each, a title as it is,
// a file as one comma-separated field per format character.
static std::string format_changes(const std::string &format, List *changes)
{
    static const Ctype order[] = {T_TITLE, T_ADDED, T_MODIFIED, T_REMOVED};
    std::string out;
    for (Ctype type : order) {
        for (Node *p = changes->list->next; p != changes->list; p = p->next) {
            const logfile_info *li = (const logfile_info *)p->data;
            if (li->type != type)
                continue;
            out += ' ';
            if (type == T_TITLE) {
                out += p->key;
                continue;
            }
            for (size_t i = 0; i < format.size(); i++) {
                if (i > 0)
                    out += ',';
                switch (format[i]) {
                case 's': out += p->key; break;
                case 'V': out += li->rev_old ? li->rev_old : "NONE"; break;
                case 'v': out += li->rev_new ? li->rev_new : "NONE"; break;
                default: break;
                }
            }
        }
    }
    return out;
}

char *loginfo_command(const char *filter, const char *srepos, List *changes)
{
    const char *pct = strchr(filter, '%');
    if (!pct)
        return xstrdup(filter);
    std::string format;
    const char *after;
    if (pct[1] == '\0' || pct[1] == ' ' || pct[1] == '\t') {
        error(0, 0, "loginfo: '%%' not followed by formatting character");
        after = pct + 1;
    } else if (pct[1] == '{') {
        const char *close = strchr(pct + 2, '}');
        if (close) {
            format.assign(pct + 2, close);
            after = close + 1;
        } else {
            error(0, 0, "loginfo: '}' missing");
            format = pct + 2;
            after = pct + strlen(pct);
        }
    } else {
        format = pct[1];
        after = pct + 2;
    }
    std::string word = srepos;
    if (!format.empty() && changes)
        word += format_changes(format, changes);
    // Directory and file names come from users: whatever quotes they hold,
    // they stay inside this one word.
    std::string before(filter, pct);
    char *quoted = shell_quote_for(shell_context_after(before.c_str()), word.c_str());
    std::string cmd = before + quoted + after;
    free(quoted);
    return xstrdup(cmd.c_str());
}

// Writes all of [data, data+len) to fd; 0 or the error number.
static int write_all(int fd, const char *data, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        data += n;
        len -= (size_t)n;
    }
    return 0;
}

// The text a filter reads: header, file list, message, and the status
// report when there is one. 0 or the error number of the first failed write.
static int feed_filter(int fd, const char *repository, const char *message, FILE *logfp,
                       List *changes)
{
    std::string text = std::string("Update of ") + repository + "\n";
    text += std::string("In directory ") + hostname + ":";
    if (char *cwd = xgetwd()) {
        text += cwd;
        free(cwd);
    } else {
        text += std::string("<cannot get working directory: ") + strerror(errno) + ">";
    }
    text += "\n\n";
    text += file_list("", changes);
    text += std::string("Log Message:\n") + (message ? message : "") + "\n";
    if (logfp)
        text += "Status:\n";
    if (int err = write_all(fd, text.data(), text.size()))
        return err;
    if (!logfp)
        return 0;
    rewind(logfp);
    char buf[8192];
    for (size_t n; (n = fread(buf, 1, sizeof buf, logfp)) > 0;)
        if (int err = write_all(fd, buf, n))
            return err;
    return 0;
}

// Runs one loginfo line. 1 when the filter could not be run, could not be
// fed, or did not succeed (each after a warning), else 0.
static int logfile_write(const char *repository, const char *filter, const char *message,
                         FILE *logfp, List *changes)
{
    const char *srepos = Short_Repository(repository);
    char *cmd = loginfo_command(filter, srepos ? srepos : "", changes);
    FILE *pipefp = run_popen(cmd, "w");
    if (!pipefp) {
        if (!noexec)
            error(0, 0, "cannot write entry to log filter: %s", cmd);
        free(cmd);
        return 1;
    }
    free(cmd);
    // A filter that stops reading must not end the command: its pipe then
    // gives EPIPE instead of the signal. The filter itself was started
    // before, with the usual disposition.
    struct sigaction ignore, saved;
    memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &saved);
    int write_err = feed_filter(fileno(pipefp), repository, message, logfp, changes);
    int status = pclose(pipefp);
    int close_errno = errno;
    sigaction(SIGPIPE, &saved, nullptr);

    int failed = 0;
    if (write_err) {
        error(0, write_err, "cannot write to log filter: %s", filter);
        failed = 1;
    }
    if (status == -1) {
        error(0, close_errno, "cannot wait for log filter: %s", filter);
        return 1;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        error(0, 0, "log filter exited with status %d: %s", WEXITSTATUS(status), filter);
        failed = 1;
    } else if (WIFSIGNALED(status)) {
        error(0, 0, "log filter killed by signal %d: %s", WTERMSIG(status), filter);
        failed = 1;
    }
    return failed;
}

static struct {
    const char *message;
    FILE *logfp;
    List *changes;
} feed;

static int update_logfile_proc(const char *repository, const char *filter)
{
    return logfile_write(repository, filter, feed.message, feed.logfp, feed.changes);
}

void Update_Logfile(const char *repository, const char *xmessage, FILE *xlogfp, List *xchanges)
{
    if (!xchanges || list_isempty(xchanges))
        return;
    feed.message = xmessage;
    feed.logfp = xlogfp;
    feed.changes = xchanges;
    Parse_Info(TRKROOTADM_LOGINFO, repository, update_logfile_proc, 1);
    feed.message = nullptr;
    feed.logfp = nullptr;
    feed.changes = nullptr;
}
