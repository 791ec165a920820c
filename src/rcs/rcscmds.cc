// The bridge to the diff engine: argument vectors built from option
// strings, callbacks that route the engine's output and diagnostics into
// the program's channels, and merges and diffs of revisions.
#include "rcs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "diffrun.h"
#include "trk.h"

// One argument vector serves all the engine runs here: call_diff_setup empties it, call_diff_arg
// extends it, and call_diff, call_diff3 or diff_exec_text hands it over. The vector owns copies of
// its strings until the next setup, so two command lines cannot be prepared side by side.
static char **call_diff_argv;
static int call_diff_argc;
static size_t call_diff_argc_allocated;

static void call_diff_add_arg(const char *s)
{
    // One slot past the new argument stays reserved for the closing null pointer: with 49
    // arguments stored, 49 + 1 >= 50 makes the vector grow to 100 before the next is added.
    if ((size_t)call_diff_argc + 1 >= call_diff_argc_allocated) {
        call_diff_argc_allocated += 50;
        call_diff_argv = static_cast<char **>(
            xrealloc(call_diff_argv, call_diff_argc_allocated * sizeof(char *)));
    }
    call_diff_argv[call_diff_argc++] = s ? xstrdup(s) : nullptr;
    call_diff_argv[call_diff_argc] = nullptr;
}

// Starts a new command line and drops the old one. File names and labels must go through
// call_diff_arg instead, since a blank inside them would split them here.
void call_diff_setup(const char *prog)
{
    for (int i = 0; i < call_diff_argc; ++i)
        free(call_diff_argv[i]);
    call_diff_argc = 0;
    // No quoting: each run of non-blanks is one argument.
    std::string words = prog;
    size_t i = 0;
    while (i < words.size()) {
        while (i < words.size() && (words[i] == ' ' || words[i] == '\t'))
            ++i;
        size_t j = i;
        while (j < words.size() && words[j] != ' ' && words[j] != '\t')
            ++j;
        if (j > i)
            call_diff_add_arg(words.substr(i, j - i).c_str());
        i = j;
    }
}

void call_diff_arg(const char *s)
{
    call_diff_add_arg(s);
}

static void call_diff_write_output(const char *text, size_t length)
{
    // An empty piece is dropped, because a length of 0 is what the calls in this file pass along
    // with NUL-terminated strings.
    if (length > 0)
        trk_output(text, length);
}

static void call_diff_flush_output(void)
{
    trk_flushout();
}

static void call_diff_write_stdout(const char *text)
{
    trk_output(text, 0);
}

static void call_diff_error(const char *format, const char *a1, const char *a2)
{
    // The engine's formats hold %s conversions only.
    error(0, 0, format, a1, a2);
}

static const struct diff_callbacks call_diff_stdout_callbacks = {
    call_diff_write_output, call_diff_flush_output, call_diff_write_stdout, call_diff_error};
// Used when the engine is given an output file by name: the two output callbacks are null, while
// messages still reach the program's channels.
static const struct diff_callbacks call_diff_file_callbacks = {
    nullptr, nullptr, call_diff_write_stdout, call_diff_error};

// Runs the prepared command line; a null out sends the result through trk_output, otherwise it
// goes to the file named out. Call call_diff_setup and call_diff_arg first.
int call_diff(const char *out)
{
    if (out == nullptr)
        return diff_run(call_diff_argc, call_diff_argv, nullptr, &call_diff_stdout_callbacks);
    return diff_run(call_diff_argc, call_diff_argv, out, &call_diff_file_callbacks);
}

int call_diff3(const char *out)
{
    if (out == nullptr)
        return diff3_run(call_diff_argc, call_diff_argv, nullptr, &call_diff_stdout_callbacks);
    return diff3_run(call_diff_argc, call_diff_argv, out, &call_diff_file_callbacks);
}

// A device node or link has no comparable content: it is compared as an
// empty file when special files are kept.
static const char *comparable(const char *file)
{
    if (!preserve_perms || strcmp(file, "/dev/null") == 0)
        return file;
    struct stat sb;
    // lstat looks at the link itself; stat would follow it and report the target's type, so a link
    // would pass for a regular file.
    if (lstat(file, &sb) < 0)
        error(1, errno, "cannot get file information for %s", file);
    if (S_ISREG(sb.st_mode) || S_ISDIR(sb.st_mode))
        return file;
    return "/dev/null";
}

// Returns the engine's status unchanged. The names from comparable are the caller's strings or a
// literal, so there is nothing to free.
int diff_exec(const char *file1, const char *file2, const char *options, const char *out)
{
    const char *f1 = comparable(file1), *f2 = comparable(file2);
    call_diff_setup((std::string("diff ") + (options ? options : "")).c_str());
    call_diff_arg(f1);
    call_diff_arg(f2);
    return call_diff(out);
}

// Unlike diff_exec, no blank is put after "diff", so non-empty options must begin with one: " -u"
// gives the arguments "diff" and "-u". A label is added as a single argument, ahead of the file
// names, and may contain blanks.
int diff_execv(const char *file1, const char *file2, const char *label1, const char *label2,
               const char *options, const char *out)
{
    const char *f1 = comparable(file1), *f2 = comparable(file2);
    call_diff_setup((std::string("diff") + (options ? options : "")).c_str());
    if (label1)
        call_diff_arg(label1);
    if (label2)
        call_diff_arg(label2);
    call_diff_arg(f1);
    call_diff_arg(f2);
    return call_diff(out);
}

// The engine's output gathered in memory, for diff_exec_text.
static std::string *diff_text_out;

static void call_diff_write_text(const char *text, size_t length)
{
    diff_text_out->append(text, length);
}

static void call_diff_no_flush(void)
{
}

static const struct diff_callbacks call_diff_text_callbacks = {
    call_diff_write_text, call_diff_no_flush, call_diff_write_stdout, call_diff_error};

// Collects the diff in memory. The caller gets a malloc'd buffer whatever the returned status is,
// and must free it; lenp gives the true length, as the text itself may contain NUL bytes.
int diff_exec_text(const char *file1, const char *file2, const char *options, char **textp,
                   size_t *lenp)
{
    const char *f1 = comparable(file1), *f2 = comparable(file2);
    call_diff_setup((std::string("diff ") + (options ? options : "")).c_str());
    call_diff_arg(f1);
    call_diff_arg(f2);
    std::string text;
    // The write callback has no parameter for a destination, so it finds the string through this
    // static pointer; it must be set before the run, and it is cleared before text goes out of
    // scope.
    diff_text_out = &text;
    int r = diff_run(call_diff_argc, call_diff_argv, nullptr, &call_diff_text_callbacks);
    diff_text_out = nullptr;
    char *buf = static_cast<char *>(xmalloc(text.size() + 1));
    memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    *textp = buf;
    *lenp = text.size();
    return r;
}

static void remove_temps(char **names, int n)
{
    int save_noexec = noexec;
    // unlink_file is called with the flag off, and the caller's setting is put back at the end.
    noexec = 0;                             // temporary files go even under -n
    for (int i = 0; i < n; ++i) {
        if (names[i] == nullptr)
            continue;
        if (unlink_file(names[i]) < 0 && errno != ENOENT)
            error(0, errno, "cannot remove temp file %s", names[i]);
        free(names[i]);
        // A cleared slot makes a second call on the same array harmless, and callers may pass
        // slots that were not filled yet.
        names[i] = nullptr;
    }
    noexec = save_noexec;
}

static void out3(const char *a, const char *b, const char *c)
{
    trk_output(a, 0);
    trk_output(b, 0);
    trk_output(c, 0);
}

// Applies the changes between rev1 and rev2 to workfile. Both revisions go to temporary files,
// diff3 merges them with the work file, and the result replaces it. Returns 0 for a merge without
// conflicts and 1 with conflicts; status 2 ends through error_exit with the work file untouched.
int RCS_merge(RCSNode *rcs, const char *path, const char *workfile, const char *options,
              const char *rev1, const char *rev2)
{
    (void)path;
    out3("RCS file: ", rcs->path, "\n");
    char *xrev1 = RCS_gettag(rcs, rev1, 0, nullptr);
    char *xrev2 = RCS_gettag(rcs, rev2, 0, nullptr);
    if (xrev1 == nullptr || xrev2 == nullptr) {
        trk_outerr("rcsmerge: co failed\n", 0);
        error_exit();
    }
    char *temps[3] = {nullptr, nullptr, nullptr};

    out3("retrieving revision ", xrev1, "\n");
    temps[0] = trk_temp_name();
    if (RCS_checkout(rcs, nullptr, xrev1, rev1, options, temps[0], nullptr, nullptr) != 0) {
        trk_outerr("rcsmerge: co failed\n", 0);
        remove_temps(temps, 3);
        error_exit();
    }
    out3("retrieving revision ", xrev2, "\n");
    temps[1] = trk_temp_name();
    if (RCS_checkout(rcs, nullptr, xrev2, rev2, options, temps[1], nullptr, nullptr) != 0) {
        trk_outerr("rcsmerge: co failed\n", 0);
        remove_temps(temps, 3);
        error_exit();
    }
    out3("Merging differences between ", xrev1, " and ");
    out3(xrev2, " into ", workfile);
    trk_output("\n", 0);

    temps[2] = trk_temp_name();
    // The three labels stand in the same order as the three files: work file, older revision,
    // newer revision. Swapping the last two would undo the change instead of applying it.
    call_diff_setup("diff3");
    const char *args[] = {"-E", "-am", "-L", workfile, "-L", xrev1, "-L", xrev2, workfile,
                          temps[0], temps[1]};
    for (const char *a : args)
        call_diff_arg(a);
    // The output goes to a third temporary file because the work file is itself an input of this
    // run.
    int retval = call_diff3(temps[2]);
    if (retval == 1)
        trk_outerr("rcsmerge: warning: conflicts during merge\n", 0);
    else if (retval == 2) {
        remove_temps(temps, 3);
        error_exit();
    }
    copy_file(temps[2], workfile);
    remove_temps(temps, 3);
    free(xrev1);
    free(xrev2);
    return retval;
}

// Prints the command line shown above a diff. With opts " -u", rev1 "1.1" and rev2 "1.2" it prints
// "diff -u -r1.1 -r1.2"; without rev2 the work file's name takes the place of the second -r.
void RCS_output_diff_options(const char *opts, const char *rev1, const char *rev2,
                             const char *workfile)
{
    std::string line = "diff";
    line += opts ? opts : "";
    line += " -r";
    line += rev1;
    if (rev2) {
        line += " -r";
        line += rev2;
    } else {
        line += " ";
        line += workfile;
    }
    line += "\n";
    trk_output(line.c_str(), 0);
}

// Checks rev out into a new temporary file: 0, a positive checkout result,
// or 1 after a message for a negative one.
static int checkout_temp(RCSNode *rcs, const char *rev, const char *options, char **name)
{
    out3("retrieving revision ", rev, "\n");
    *name = trk_temp_name();
    // The name is already stored for the caller, who must therefore clean up with remove_temps
    // even when this checkout fails.
    int r = RCS_checkout(rcs, nullptr, rev, nullptr, options, *name, nullptr, nullptr);
    if (r > 0)
        return r;
    if (r < 0) {
        error(0, errno, "cannot check out revision %s of %s", rev, rcs->path);
        return 1;
    }
    return 0;
}

// Compares rev1 with rev2, or with the work file when rev2 is null. Returns the first failing
// checkout's result, else the engine's status, with a negative one reported and turned into 1.
int RCS_exec_rcsdiff(RCSNode *rcsfile, const char *opts, const char *options,
                     const char *rev1, const char *rev2, const char *label1,
                     const char *label2, const char *workfile)
{
    trk_output("==================================================================="
               "\nRCS file: ",
               0);
    trk_output(rcsfile->path, 0);
    trk_output("\n", 0);

    char *temps[2] = {nullptr, nullptr};
    int r = checkout_temp(rcsfile, rev1, options, &temps[0]);
    if (r == 0 && rev2 != nullptr)
        r = checkout_temp(rcsfile, rev2, options, &temps[1]);
    if (r != 0) {
        remove_temps(temps, 2);
        return r;
    }
    // When the work file is the second side, temps[1] stays null, so the cleanup below cannot
    // remove the work file.
    const char *second = rev2 ? temps[1] : workfile;
    RCS_output_diff_options(opts, rev1, rev2, workfile);
    r = diff_execv(temps[0], second, label1, label2, opts, nullptr);
    if (r < 0) {
        error(0, errno, "cannot diff %s and %s", temps[0], second);
        r = 1;
    }
    remove_temps(temps, 2);
    return r;
}
