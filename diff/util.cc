// Output channel, messages, diagnostics and the helpers every format uses.
#include "diff.h"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

// Carries the text of every output format to a callback, a stream or a pager, and holds the line
// comparison, numbering and hunk walking they share. Everything works on the global dg. Text
// passes through write_output or printf_output, so replacing dg.outfile is enough to redirect it
// into the pager's pipe. setup_output records the names, the first begin_output opens the pager
// and prints headers, and finish_output closes the pager and allows the next pair to begin. Fatal
// errors print the queued messages, report, and leave by throwing diff_abort.
extern char **environ;

struct diff_state dg;
// Must be a path: posix_spawn does not search PATH.
const char *diff_pager_program = "/bin/pr";

static void free_regexp_list(struct regexp_list *r)
{
    while (r) {
        struct regexp_list *next = r->next;
        regfree(&r->buf);               // also frees the fast map
        delete r;
        r = next;
    }
}

// Clears both list heads after freeing them, so a second call finds empty lists. dg_reset depends
// on this running before it overwrites dg.
void dg_release(void)
{
    free_regexp_list(dg.ignore_regexp_list);
    free_regexp_list(dg.function_regexp_list);
    dg.ignore_regexp_list = dg.function_regexp_list = nullptr;
}

void dg_reset(void)
{
    dg_release();
    dg = diff_state{};
    dg.context = -1;
}

// --- Output channel -------------------------------------------------------

void write_output(const char *text, size_t length)
{
    if (dg.callbacks && dg.callbacks->write_output)
        dg.callbacks->write_output(text, length);
    else if (length)
        fwrite(text, 1, length, dg.outfile);
}

// With a write callback only %s, %d and %c are known, so that a caller's
// sink never has to interpret a format.
static void callback_vprintf(const char *format, va_list ap)
{
    static const char bad[] = "\ninternal error: bad % in printf_output\n";
    const char *p = format;
    const char *q;
    char buf[32];
    // Text between conversions goes out as separate pieces. The letter must directly follow the
    // percent sign, so "%5d" or "%%" ends in the error text.
    while ((q = strchr(p, '%')) != nullptr) {
        dg.callbacks->write_output(p, q - p);
        switch (q[1]) {
        case 's': {
            const char *s = va_arg(ap, const char *);
            dg.callbacks->write_output(s, strlen(s));
            break;
        }
        case 'd':
            snprintf(buf, sizeof buf, "%d", va_arg(ap, int));
            dg.callbacks->write_output(buf, strlen(buf));
            break;
        case 'c':
            buf[0] = (char) va_arg(ap, int);
            dg.callbacks->write_output(buf, 1);
            break;
        default:
            // q + 1 may be the terminating NUL: stop here.
            dg.callbacks->write_output(bad, sizeof bad - 1);
            return;
        }
        p = q + 2;
    }
    dg.callbacks->write_output(p, strlen(p));
}

void printf_output(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    if (dg.callbacks && dg.callbacks->write_output)
        callback_vprintf(format, ap);
    else
        vfprintf(dg.outfile, format, ap);
    va_end(ap);
}

void flush_output(void)
{
    if (dg.callbacks && dg.callbacks->flush_output)
        dg.callbacks->flush_output();
    else if (dg.outfile)
        fflush(dg.outfile);
}

// --- Messages and diagnostics ---------------------------------------------

void message(const char *format, const char *arg1, const char *arg2)
{
    message5(format, arg1, arg2, nullptr, nullptr);
}

// With pagination the message is held back until print_message_queue runs. The arguments are
// copied, with null stored as an empty string, but the format is kept as a pointer and must
// outlive the queue.
void message5(const char *format, const char *arg1, const char *arg2, const char *arg3,
              const char *arg4)
{
    if (dg.paginate_flag) {
        msg m;
        m.format = format;
        const char *args[4] = {arg1, arg2, arg3, arg4};
        for (int i = 0; i < 4; i++)
            m.arg[i] = args[i] ? args[i] : "";
        dg.msg_queue.push_back(std::move(m));
        return;
    }
    if (dg.sdiff_help_sdiff)
        write_output(" ", 1);
    printf_output(format, arg1, arg2, arg3, arg4);
}

void print_message_queue(void)
{
    for (auto &m : dg.msg_queue)
        printf_output(m.format, m.arg[0].c_str(), m.arg[1].c_str(), m.arg[2].c_str(),
                      m.arg[3].c_str());
    dg.msg_queue.clear();
}

void diff_error(const char *format, const char *arg1, const char *arg2)
{
    if (dg.callbacks && dg.callbacks->error) {
        dg.callbacks->error(format, arg1, arg2);
        return;
    }
    fprintf(stderr, "%s: ", dg.diff_program_name ? dg.diff_program_name : "diff");
    fprintf(stderr, format, arg1, arg2);
    fputc('\n', stderr);
}

void perror_with_name(const char *name)
{
    int e = errno;
    diff_error("%s: %s", name, strerror(e));
}

void pfatal_with_name(const char *name)
{
    // Saved first, because printing the queue can change errno before strerror needs it.
    int e = errno;
    print_message_queue();
    diff_error("%s: %s", name, strerror(e));
    throw diff_abort{2};
}

void fatal(const char *m)
{
    print_message_queue();
    diff_error("%s", m, nullptr);
    throw diff_abort{2};
}

// --- Line helpers ---------------------------------------------------------

// The POSIX locale's space class, without consulting the current locale.
static inline bool is_space(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

static inline unsigned char lower(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

// Returns 0 if the lines match under the ignore flags, otherwise 1. Both lines must end in a
// newline, the only thing that stops the scan. White space is looked at only where the bytes
// differ.
int line_cmp(const char *s1, const char *s2)
{
    const unsigned char *t1 = (const unsigned char *) s1;
    const unsigned char *t2 = (const unsigned char *) s2;
    for (;;) {
        unsigned char c1 = *t1++;
        unsigned char c2 = *t2++;
        if (c1 != c2) {
            if (dg.ignore_all_space_flag) {
                // Stopping at the newline keeps the scan inside the line. For "a b" against "ab",
                // the blank is skipped and b meets b.
                while (is_space(c1) && c1 != '\n')
                    c1 = *t1++;
                while (is_space(c2) && c2 != '\n')
                    c2 = *t2++;
            } else if (dg.ignore_space_change_flag) {
                // A run of white space is one blank, or nothing at the end.
                if (is_space(c1)) {
                    // Ends with c1 as one blank, the next byte put back, or as the newline, which
                    // makes trailing white space vanish.
                    while (c1 != '\n') {
                        c1 = *t1++;
                        if (!is_space(c1)) {
                            --t1;
                            c1 = ' ';
                            break;
                        }
                    }
                }
                if (is_space(c2)) {
                    while (c2 != '\n') {
                        c2 = *t2++;
                        if (!is_space(c2)) {
                            --t2;
                            c2 = ' ';
                            break;
                        }
                    }
                }
                if (c1 != c2) {
                    // The byte-equal scan may have passed the start of a
                    // run on one side: step back and compare again.
                    if (c2 == ' ' && c1 != '\n' && (const unsigned char *) s1 + 1 < t1
                        && is_space(t1[-2])) {
                        // Example: "a b" against "a  b". The first blanks match, then b meets the
                        // second blank. The byte before b was white space, so b is put back and
                        // the second line's extra blank is dropped; next b meets b. The pointer
                        // test keeps t1[-2] inside the line.
                        --t1;
                        continue;
                    }
                    if (c1 == ' ' && c2 != '\n' && (const unsigned char *) s2 + 1 < t2
                        && is_space(t2[-2])) {
                        --t2;
                        continue;
                    }
                }
            }
            if (dg.ignore_case_flag) {
                c1 = lower(c1);
                c2 = lower(c2);
            }
            if (c1 != c2)
                return 1;
        }
        if (c1 == '\n')
            return 0;
    }
}

// An empty list matches nothing. A negative result from re_search, whether no match or an internal
// error, counts as no match.
int regexp_matches(const struct regexp_list *r, const char *line, size_t len)
{
    for (; r; r = r->next)
        if (0 <= re_search(const_cast<struct re_pattern_buffer *>(&r->buf), line, (int) len, 0,
                           (int) len, nullptr))
            return 1;
    return 0;
}

int translate_line_number(const struct file_data *file, int lnum)
{
    return lnum + file->prefix_lines + 1;
}

void translate_range(const struct file_data *file, int a, int b, int *aptr, int *bptr)
{
    *aptr = translate_line_number(file, a - 1) + 1;
    *bptr = translate_line_number(file, b + 1) - 1;
}

int change_letter(int inserts, int deletes)
{
    if (!inserts)
        return 'd';
    if (!deletes)
        return 'a';
    return 'c';
}

// With no prefix, indexes 3 to 5 print "4,6" and 3 to 3 prints "4". The empty range 3 to 2 becomes
// 4 and 3 and prints "3".
void print_number_range(int sepchar, const struct file_data *file, int a, int b)
{
    int trans_a, trans_b;
    translate_range(file, a, b, &trans_a, &trans_b);
    // An empty range prints the line before it.
    if (trans_b > trans_a)
        printf_output("%d%c%d", trans_a, sepchar, trans_b);
    else
        printf_output("%d", trans_b);
}

const char *filetype(const struct stat *st)
{
    if (S_ISREG(st->st_mode))
        return st->st_size == 0 ? "regular empty file" : "regular file";
    if (S_ISDIR(st->st_mode))
        return "directory";
    if (S_ISBLK(st->st_mode))
        return "block special file";
    if (S_ISCHR(st->st_mode))
        return "character special file";
    if (S_ISFIFO(st->st_mode))
        return "fifo";
    if (S_ISSOCK(st->st_mode))
        return "socket";
    return "weird file";
}

// --- Hunks and lines ------------------------------------------------------

void print_script(struct change *script, struct change *(*hunkfun)(struct change *),
                  void (*printfun)(struct change *))
{
    struct change *next = script;
    while (next) {
        struct change *self = next;
        // hunkfun returns the last change of the hunk. The list is cut behind it so that printfun
        // sees this hunk alone, and joined again afterwards.
        struct change *end = hunkfun(next);
        next = end->link;
        end->link = nullptr;
        printfun(self);
        end->link = next;
    }
}

struct change *find_change(struct change *start)
{
    return start;
}

struct change *find_reverse_change(struct change *start)
{
    return start;
}

void print_1_line(const char *line_flag, const char *const *line)
{
    const char *text = line[0], *limit = line[1];
    const char *flag_format = nullptr;
    if (line_flag && *line_flag) {
        flag_format = dg.tab_align_flag ? "%s\t" : "%s ";
        printf_output(flag_format, line_flag);
    }
    output_1_line(text, limit, flag_format, line_flag);
    // An empty but non-null flag suppresses this notice. The line must hold at least one byte,
    // since the last one is read.
    if ((!line_flag || line_flag[0]) && limit[-1] != '\n')
        printf_output("\n\\ No newline at end of file\n");
}

void output_1_line(const char *text, const char *limit, const char *flag_format,
                   const char *line_flag)
{
    if (!dg.tab_expand_flag) {
        write_output(text, limit - text);
        return;
    }
    unsigned column = 0;
    for (const char *t = text; t < limit;) {
        unsigned char c = *t++;
        switch (c) {
        case '\t': {
            unsigned spaces = TAB_WIDTH - column % TAB_WIDTH;
            column += spaces;
            static const char blanks[] = "        ";
            write_output(blanks, spaces);
            break;
        }
        case '\r':
            write_output("\r", 1);
            // The carriage return goes back over the flag, so it is printed again, unless the line
            // ends here.
            if (flag_format && t < limit && *t != '\n')
                printf_output(flag_format, line_flag);
            column = 0;
            break;
        case '\b':
            // Dropped at column 0, where it would back up into the flag.
            if (column == 0)
                continue;
            column--;
            write_output("\b", 1);
            break;
        default: {
            if (c >= ' ' && c < 0x7f)
                column++;
            char cc = (char) c;
            write_output(&cc, 1);
            break;
        }
        }
    }
}

// --- Per-pair header and the pager -----------------------------------------

void setup_output(const char *name0, const char *name1, int depth)
{
    dg.current_name0 = name0;
    dg.current_name1 = name1;
    dg.current_depth = depth;
}

// Starts the pager on a pipe; its standard output is the stream the diff
// would have written to.
static void start_pager(const std::string &title)
{
    int pipes[2];
    if (pipe(pipes) < 0)
        pfatal_with_name("pipe");
    FILE *dest = dg.outfile ? dg.outfile : stdout;
    // The pager writes to the same descriptor, so text still buffered here has to go out first to
    // keep its place.
    fflush(dest);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // If the pager kept its own copy of the write end, it would never see end of file on its
    // input.
    posix_spawn_file_actions_addclose(&fa, pipes[1]);
    int dest_fd = fileno(dest);
    if (dest_fd != STDOUT_FILENO && dest_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, dest_fd, STDOUT_FILENO);
    // If the read end already is standard input, closing it would take away the pager's input.
    if (pipes[0] != STDIN_FILENO) {
        posix_spawn_file_actions_adddup2(&fa, pipes[0], STDIN_FILENO);
        posix_spawn_file_actions_addclose(&fa, pipes[0]);
    }
    const char *prog = diff_pager_program;
    char *args[] = {const_cast<char *>(prog), const_cast<char *>("-f"),
                    const_cast<char *>("-h"), const_cast<char *>(title.c_str()), nullptr};
    pid_t pid;
    int rc = posix_spawn(&pid, prog, &fa, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(pipes[0]);
    if (rc != 0) {
        close(pipes[1]);
        // posix_spawn returns its error code, while pfatal_with_name reads errno.
        errno = rc;
        pfatal_with_name(prog);
    }
    dg.pr_pid = pid;
    FILE *f = fdopen(pipes[1], "w");
    if (!f) {
        int e = errno;
        // Closing the write end gives the pager end of file; without that, the wait below could
        // block forever.
        close(pipes[1]);
        waitpid(pid, nullptr, 0);
        dg.pr_pid = 0;
        errno = e;
        pfatal_with_name("fdopen");
    }
    dg.saved_outfile = dg.outfile;
    dg.outfile = f;
}

void begin_output(void)
{
    // Printers may call this for each hunk; only the first call after finish_output has an effect.
    if (dg.output_in_progress)
        return;
    dg.output_in_progress = 1;

    std::string name = "diff";
    // Appended without a blank, so a non-empty switch_string has to bring its own: " -u" gives
    // "diff -u a b".
    name += dg.switch_string;
    name += ' ';
    name += dg.current_name0;
    name += ' ';
    name += dg.current_name1;

    // write_output prefers the callback, so the text would bypass the pager's pipe.
    if (dg.paginate_flag && dg.callbacks && dg.callbacks->write_output)
        fatal("can't paginate when using library callbacks");
    if (dg.paginate_flag)
        start_pager(name);
    else if (dg.current_depth > 0)
        printf_output("%s\n", name.c_str());

    if (dg.output_style == OUTPUT_CONTEXT)
        print_context_header(dg.files, 0);
    else if (dg.output_style == OUTPUT_UNIFIED)
        print_context_header(dg.files, 1);
}

void finish_output(void)
{
    if (dg.paginate_flag && dg.pr_pid > 0 && dg.outfile && dg.outfile != stdout) {
        FILE *f = dg.outfile;
        pid_t pid = dg.pr_pid;
        // Restored before the checks below, since fatal prints queued messages to dg.outfile and f
        // is closed by then.
        dg.outfile = dg.saved_outfile;
        dg.pr_pid = 0;
        int err = ferror(f);
        // Flushes the rest and closes the pipe, which lets the pager finish, so it must precede
        // waitpid. ferror has to be read earlier, while f still exists.
        int closed = fclose(f);
        int wstatus = 0;
        pid_t w = waitpid(pid, &wstatus, 0);
        if (err)
            fatal("write error");
        if (closed != 0)
            pfatal_with_name("write error");
        if (w < 0)
            pfatal_with_name("waitpid");
        // Nonzero covers both a failing exit status and death by a signal.
        if (wstatus != 0)
            fatal("subsidiary pr failed");
    }
    dg.output_in_progress = 0;
}
