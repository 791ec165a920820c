// diff_run: options, the output destination and the comparison of one pair
// of names (files, directories, or a file and a directory).
#include "diff.h"

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#define DIFF_VERSION "1.0"

enum {
    LEFT_COLUMN = 129,
    SUPPRESS_COMMON_LINES,
    SDIFF_MERGE_ASSIST,
    OLD_LINE_FORMAT,
    NEW_LINE_FORMAT,
    UNCHANGED_LINE_FORMAT,
    LINE_FORMAT,
    OLD_GROUP_FORMAT,
    NEW_GROUP_FORMAT,
    UNCHANGED_GROUP_FORMAT,
    CHANGED_GROUP_FORMAT,
    HORIZON_LINES,
    HELP,
    BINARY,
};

static const char diff_optstring[] = "0123456789abBcC:dD:efF:hHiI:lL:nNpPqrsS:tTuU:vwW:x:X:y";

static const struct option longopts[] = {
    {"ignore-blank-lines", no_argument, nullptr, 'B'},
    {"context", optional_argument, nullptr, 'C'},
    {"ifdef", required_argument, nullptr, 'D'},
    {"show-function-line", required_argument, nullptr, 'F'},
    {"speed-large-files", no_argument, nullptr, 'H'},
    {"ignore-matching-lines", required_argument, nullptr, 'I'},
    {"label", required_argument, nullptr, 'L'},
    {"file-label", required_argument, nullptr, 'L'},
    {"new-file", no_argument, nullptr, 'N'},
    {"entire-new-file", no_argument, nullptr, 'N'},
    {"unidirectional-new-file", no_argument, nullptr, 'P'},
    {"starting-file", required_argument, nullptr, 'S'},
    {"initial-tab", no_argument, nullptr, 'T'},
    {"width", required_argument, nullptr, 'W'},
    {"text", no_argument, nullptr, 'a'},
    {"ascii", no_argument, nullptr, 'a'},
    {"ignore-space-change", no_argument, nullptr, 'b'},
    {"minimal", no_argument, nullptr, 'd'},
    {"ed", no_argument, nullptr, 'e'},
    {"forward-ed", no_argument, nullptr, 'f'},
    {"ignore-case", no_argument, nullptr, 'i'},
    {"paginate", no_argument, nullptr, 'l'},
    {"print", no_argument, nullptr, 'l'},
    {"rcs", no_argument, nullptr, 'n'},
    {"show-c-function", no_argument, nullptr, 'p'},
    {"brief", no_argument, nullptr, 'q'},
    {"recursive", no_argument, nullptr, 'r'},
    {"report-identical-files", no_argument, nullptr, 's'},
    {"expand-tabs", no_argument, nullptr, 't'},
    {"version", no_argument, nullptr, 'v'},
    {"ignore-all-space", no_argument, nullptr, 'w'},
    {"exclude", required_argument, nullptr, 'x'},
    {"exclude-from", required_argument, nullptr, 'X'},
    {"side-by-side", no_argument, nullptr, 'y'},
    {"unified", optional_argument, nullptr, 'U'},
    {"left-column", no_argument, nullptr, LEFT_COLUMN},
    {"suppress-common-lines", no_argument, nullptr, SUPPRESS_COMMON_LINES},
    {"sdiff-merge-assist", no_argument, nullptr, SDIFF_MERGE_ASSIST},
    {"old-line-format", required_argument, nullptr, OLD_LINE_FORMAT},
    {"new-line-format", required_argument, nullptr, NEW_LINE_FORMAT},
    {"unchanged-line-format", required_argument, nullptr, UNCHANGED_LINE_FORMAT},
    {"line-format", required_argument, nullptr, LINE_FORMAT},
    {"old-group-format", required_argument, nullptr, OLD_GROUP_FORMAT},
    {"new-group-format", required_argument, nullptr, NEW_GROUP_FORMAT},
    {"unchanged-group-format", required_argument, nullptr, UNCHANGED_GROUP_FORMAT},
    {"changed-group-format", required_argument, nullptr, CHANGED_GROUP_FORMAT},
    {"horizon-lines", required_argument, nullptr, HORIZON_LINES},
    {"help", no_argument, nullptr, HELP},
    {"binary", no_argument, nullptr, BINARY},
    {nullptr, 0, nullptr, 0},
};

static const char *const option_help[] = {
    "-i  --ignore-case  Consider upper- and lower-case to be the same.",
    "-w  --ignore-all-space  Ignore all white space.",
    "-b  --ignore-space-change  Ignore changes in the amount of white space.",
    "-B  --ignore-blank-lines  Ignore changes whose lines are all blank.",
    "-I RE  --ignore-matching-lines=RE  Ignore changes whose lines all match RE.",
    "--binary  Read and write data in binary mode.",
    "-a  --text  Treat all files as text.",
    "-c  -C NUM  --context[=NUM]  Output NUM (default 3) lines of copied context.",
    "-u  -U NUM  --unified[=NUM]  Output NUM (default 3) lines of unified context.",
    "  -NUM  Use NUM context lines.",
    "  -L LABEL  --label LABEL  Use LABEL instead of file name.",
    "  -p  --show-c-function  Show which C function each change is in.",
    "  -F RE  --show-function-line=RE  Show the most recent line matching RE.",
    "-q  --brief  Output only whether files differ.",
    "-e  --ed  Output an ed script.",
    "-f  --forward-ed  Output something like an ed script in forward order.",
    "-n  --rcs  Output an RCS format diff.",
    "-y  --side-by-side  Output in two columns.",
    "  -W NUM  --width=NUM  Output at most NUM (default 130) characters per line.",
    "  --left-column  Output only the left column of common lines.",
    "  --suppress-common-lines  Do not output common lines.",
    "-DNAME  --ifdef=NAME  Output merged file to show `#ifdef NAME' diffs.",
    "--GTYPE-group-format=GFMT  Similar, but format GTYPE input groups with GFMT.",
    "--line-format=LFMT  Similar, but format all input lines with LFMT.",
    "--LTYPE-line-format=LFMT  Similar, but format LTYPE input lines with LFMT.",
    "  LTYPE is `old', `new', or `unchanged'.  GTYPE is LTYPE or `changed'.",
    "-l  --paginate  Pass the output through `pr' to paginate it.",
    "-t  --expand-tabs  Expand tabs to spaces in output.",
    "-T  --initial-tab  Make tabs line up by prepending a tab.",
    "-r  --recursive  Recursively compare any subdirectories found.",
    "-N  --new-file  Treat absent files as empty.",
    "-P  --unidirectional-new-file  Treat absent first files as empty.",
    "-s  --report-identical-files  Report when two files are the same.",
    "-x PAT  --exclude=PAT  Exclude files that match PAT.",
    "-X FILE  --exclude-from=FILE  Exclude files that match any pattern in FILE.",
    "-S FILE  --starting-file=FILE  Start with FILE when comparing directories.",
    "--horizon-lines=NUM  Keep NUM lines of the common prefix and suffix.",
    "-d  --minimal  Try hard to find a smaller set of changes.",
    "-H  --speed-large-files  Assume large files and many scattered small changes.",
    "-v  --version  Output version info.",
    "--help  Output this help.",
    nullptr,
};

static void write_stdout(const char *text)
{
    if (dg.callbacks && dg.callbacks->write_stdout)
        dg.callbacks->write_stdout(text);
    else
        fputs(text, stdout);
}

static int check_stdout(void)
{
    if (dg.callbacks && dg.callbacks->write_stdout)
        return 0;
    if (ferror(stdout) || fflush(stdout) != 0) {
        diff_error("%s", "write error", nullptr);
        return 2;
    }
    return 0;
}

static int usage(void)
{
    std::string text = "Usage: ";
    text += dg.diff_program_name;
    text += " [OPTION]... FILE1 FILE2\n\n";
    write_stdout(text.c_str());
    for (const char *const *p = option_help; *p; p++) {
        write_stdout("  ");
        write_stdout(*p);
        write_stdout("\n");
    }
    write_stdout("\nIf FILE1 or FILE2 is `-', read standard input.\n");
    return check_stdout();
}

static void try_help(const char *reason)
{
    if (reason)
        diff_error("%s", reason, nullptr);
    diff_error("Try `%s --help' for more information.", dg.diff_program_name, nullptr);
}

// Reports getopt's complaint through the engine's diagnostics, not stderr.
static void report_bad_option(char **argv, const char *optstring)
{
    char opt[2] = {(char) optopt, 0};
    const char *word = optind > 0 ? argv[optind - 1] : "";
    if (optopt > 0 && optopt < 128 && !strchr(optstring, optopt))
        diff_error("invalid option -- '%s'", opt, nullptr);
    else if (optopt > 0 && optopt < 128 && word[0] == '-' && word[1] != '-')
        diff_error("option requires an argument -- '%s'", opt, nullptr);
    else if (optopt != 0)
        diff_error("option '%s' requires an argument", word, nullptr);
    else
        diff_error("unrecognized option '%s'", word, nullptr);
}

static void specify_style(enum output_style style)
{
    if (dg.output_style != OUTPUT_NORMAL && dg.output_style != style)
        diff_error("conflicting specifications of output style", nullptr, nullptr);
    dg.output_style = style;
}

static int specify_format(const char **var, const char *value)
{
    int err = *var ? strcmp(*var, value) : 0;
    *var = value;
    return err;
}

// The platform matcher's compile time and memory grow exponentially with
// stacked repetition operators ("a++++..."), which a client could send to
// the server; such patterns are refused. Brackets and escapes are skipped.
static bool stacked_repetitions(const char *p)
{
    int run = 0;
    for (; *p; p++) {
        if (*p == '\\') {
            if (!*++p)
                break;
            run = 0;
        } else if (*p == '[') {
            const char *q = p + 1;
            if (*q == '^')
                q++;
            if (*q == ']')
                q++;
            while (*q && *q != ']')
                q++;
            if (!*q)
                break;
            p = q;
            run = 0;
        } else if (*p == '*' || *p == '+' || *p == '?') {
            if (++run > 3)
                return true;
        } else {
            run = 0;
        }
    }
    return false;
}

static void add_regexp(struct regexp_list **reglist, const char *pattern)
{
    if (stacked_repetitions(pattern)) {
        diff_error("%s: %s", pattern, "Regular expression too big");
        return;
    }
    struct regexp_list *r = new regexp_list{};
    r->buf.fastmap = (char *) malloc(256);
    reg_syntax_t saved = re_syntax_options;
    re_syntax_options = 0;
    const char *m = re_compile_pattern(pattern, strlen(pattern), &r->buf);
    re_syntax_options = saved;
    if (m) {
        diff_error("%s: %s", pattern, m);
        regfree(&r->buf);
        delete r;
        return;                         // a broken pattern takes no part
    }
    r->next = *reglist;
    *reglist = r;
}

static bool all_digits(const char *s)
{
    if (!*s)
        return false;
    for (; *s; s++)
        if (*s < '0' || *s > '9')
            return false;
    return true;
}

// Decimal value of a digits-only string, capped where larger means nothing.
static int capped_atoi(const char *s)
{
    long long v = 0;
    for (; *s; s++) {
        v = v * 10 + (*s - '0');
        if (v > INT_MAX / 4)
            return INT_MAX / 4;
    }
    return (int) v;
}

static int add_exclude_file(const char *name)
{
    int fd = strcmp(name, "-") == 0 ? STDIN_FILENO : open(name, O_RDONLY);
    if (fd < 0)
        return -1;
    std::string data;
    char buf[8192];
    ssize_t r;
    while ((r = read(fd, buf, sizeof buf)) != 0) {
        if (r < 0) {
            if (errno == EINTR)
                continue;
            int e = errno;
            if (fd != STDIN_FILENO)
                close(fd);
            errno = e;
            return -1;
        }
        data.append(buf, r);
    }
    if (fd != STDIN_FILENO && close(fd) != 0)
        return -1;
    size_t start = 0;
    while (start < data.size()) {
        size_t nl = data.find('\n', start);
        if (nl == std::string::npos)
            nl = data.size();
        dg.exclusions.push_back(data.substr(start, nl - start));
        start = nl + 1;
    }
    return 0;
}

static void set_ifdef_formats(const char *name)
{
    std::string n = name;
    std::string f[4] = {
        "#ifndef " + n + "\n%<#endif /* not " + n + " */\n",
        "#ifdef " + n + "\n%>#endif /* " + n + " */\n",
        "%=",
        "#ifndef " + n + "\n%<#else /* " + n + " */\n%>#endif /* " + n + " */\n",
    };
    // One storage string with the four pieces separated by NULs.
    dg.ifdef_formats.clear();
    size_t offs[4];
    for (int i = 0; i < 4; i++) {
        offs[i] = dg.ifdef_formats.size();
        dg.ifdef_formats += f[i];
        dg.ifdef_formats += '\0';
    }
    int err = 0;
    for (int i = 0; i < 4; i++)
        err |= specify_format(&dg.group_format[i], dg.ifdef_formats.c_str() + offs[i]);
    if (err)
        diff_error("conflicting #ifdef formats", nullptr, nullptr);
}

// Parses the options into dg; returns -1 to go on, else the call's result.
static int parse_options(int argc, char **argv, int *width)
{
    int prev = 0, prev_word_open = 0;
    int show_c_function = 0;
    for (;;) {
        int before = optind ? optind : 1;
        int c = getopt_long(argc, argv, diff_optstring, longopts, nullptr);
        if (c == -1)
            break;
        int word_open = optind == before;   // more options follow in this word
        switch (c) {
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9':
            if (dg.context == -1)
                dg.context = 0;
            else if (!(prev >= '0' && prev <= '9' && prev_word_open))
                fatal("context length specified twice");
            dg.context = dg.context > INT_MAX / 40 ? INT_MAX / 4 : dg.context * 10 + c - '0';
            break;
        case 'a': dg.always_text_flag = 1; break;
        case 'b':
            dg.ignore_space_change_flag = 1;
            dg.ignore_some_line_changes = dg.ignore_some_changes = 1;
            break;
        case 'B': dg.ignore_blank_lines_flag = 1; dg.ignore_some_changes = 1; break;
        case 'C':
        case 'U':
            if (optarg) {
                if (dg.context >= 0)
                    fatal("context length specified twice");
                if (!all_digits(optarg))
                    fatal("invalid context length argument");
                dg.context = capped_atoi(optarg);
            }
            specify_style(c == 'U' ? OUTPUT_UNIFIED : OUTPUT_CONTEXT);
            break;
        case 'c': specify_style(OUTPUT_CONTEXT); break;
        case 'd': dg.no_discards = 1; break;
        case 'D':
            specify_style(OUTPUT_IFDEF);
            set_ifdef_formats(optarg);
            break;
        case 'e': specify_style(OUTPUT_ED); break;
        case 'f': specify_style(OUTPUT_FORWARD_ED); break;
        case 'F': add_regexp(&dg.function_regexp_list, optarg); break;
        case 'h': break;
        case 'H': dg.heuristic = 1; break;
        case 'i':
            dg.ignore_case_flag = 1;
            dg.ignore_some_line_changes = dg.ignore_some_changes = 1;
            break;
        case 'I':
            add_regexp(&dg.ignore_regexp_list, optarg);
            dg.ignore_some_changes = 1;
            break;
        case 'l':
            dg.paginate_flag = 1;
            signal(SIGCHLD, SIG_DFL);   // waiting for the pager needs it
            break;
        case 'L':
            if (!dg.file_label[0])
                dg.file_label[0] = optarg;
            else if (!dg.file_label[1])
                dg.file_label[1] = optarg;
            else
                fatal("too many file label options");
            break;
        case 'n': specify_style(OUTPUT_RCS); break;
        case 'N': dg.entire_new_file_flag = 1; break;
        case 'p':
            show_c_function = 1;
            add_regexp(&dg.function_regexp_list, "^[_a-zA-Z$]");
            break;
        case 'P': dg.unidirectional_new_file_flag = 1; break;
        case 'q': dg.no_details_flag = 1; break;
        case 'r': dg.recursive = 1; break;
        case 's': dg.print_file_same_flag = 1; break;
        case 'S': dg.dir_start_file = optarg; break;
        case 't': dg.tab_expand_flag = 1; break;
        case 'T': dg.tab_align_flag = 1; break;
        case 'u': specify_style(OUTPUT_UNIFIED); break;
        case 'v': {
            std::string banner = "diff - trk diff engine version " DIFF_VERSION "\n";
            write_stdout(banner.c_str());
            return check_stdout();
        }
        case 'w':
            dg.ignore_all_space_flag = 1;
            dg.ignore_some_line_changes = dg.ignore_some_changes = 1;
            break;
        case 'x': dg.exclusions.emplace_back(optarg); break;
        case 'X':
            if (add_exclude_file(optarg) != 0)
                pfatal_with_name(optarg);
            break;
        case 'y': specify_style(OUTPUT_SDIFF); break;
        case 'W':
            if (!all_digits(optarg) || (*width = capped_atoi(optarg)) <= 0)
                fatal("column width must be a positive integer");
            break;
        case LEFT_COLUMN: dg.sdiff_left_only = 1; break;
        case SUPPRESS_COMMON_LINES: dg.sdiff_skip_common_lines = 1; break;
        case SDIFF_MERGE_ASSIST:
            specify_style(OUTPUT_SDIFF);
            dg.sdiff_help_sdiff = 1;
            break;
        case OLD_LINE_FORMAT:
        case NEW_LINE_FORMAT:
        case UNCHANGED_LINE_FORMAT:
            specify_style(OUTPUT_IFDEF);
            if (specify_format(&dg.line_format[c - OLD_LINE_FORMAT], optarg) != 0)
                diff_error("conflicting line format", nullptr, nullptr);
            break;
        case LINE_FORMAT: {
            specify_style(OUTPUT_IFDEF);
            int err = 0;
            for (int i = 0; i < 3; i++)
                err |= specify_format(&dg.line_format[i], optarg);
            if (err)
                diff_error("conflicting line format", nullptr, nullptr);
            break;
        }
        case OLD_GROUP_FORMAT:
        case NEW_GROUP_FORMAT:
        case UNCHANGED_GROUP_FORMAT:
        case CHANGED_GROUP_FORMAT:
            specify_style(OUTPUT_IFDEF);
            if (specify_format(&dg.group_format[c - OLD_GROUP_FORMAT], optarg) != 0)
                diff_error("conflicting group format", nullptr, nullptr);
            break;
        case HORIZON_LINES:
            if (!all_digits(optarg))
                fatal("horizon must be a nonnegative integer");
            dg.horizon_lines = capped_atoi(optarg);
            break;
        case HELP:
            return usage();
        case BINARY: dg.binary_I_O = 1; break;
        default:
            report_bad_option(argv, diff_optstring);
            try_help(nullptr);
            return 2;
        }
        prev = c;
        prev_word_open = word_open;
    }
    if (show_c_function && dg.output_style != OUTPUT_UNIFIED)
        specify_style(OUTPUT_CONTEXT);
    return -1;
}

// Applies the defaults that depend on the style once all options are known.
static void settle_options(int argc, char **argv, int width)
{
    int t = dg.tab_expand_flag ? 1 : TAB_WIDTH;
    int off = (width + t + 3) / (2 * t) * t;
    dg.sdiff_half_width = std::max(0, std::min(off - 3, width - off));
    dg.sdiff_column2_offset = dg.sdiff_half_width ? off : width;

    if (dg.output_style != OUTPUT_CONTEXT && dg.output_style != OUTPUT_UNIFIED)
        dg.context = 0;
    else if (dg.context == -1)
        dg.context = 3;

    if (dg.output_style == OUTPUT_IFDEF) {
        for (auto &lf : dg.line_format)
            if (!lf)
                lf = "%l\n";
        const char **g = dg.group_format;
        if (!g[OLD])
            g[OLD] = g[UNCHANGED] ? g[UNCHANGED] : "%<";
        if (!g[NEW])
            g[NEW] = g[UNCHANGED] ? g[UNCHANGED] : "%>";
        if (!g[UNCHANGED])
            g[UNCHANGED] = "%=";
        if (!g[CHANGED]) {
            dg.changed_group_default = std::string(g[OLD]) + g[NEW];
            g[CHANGED] = dg.changed_group_default.c_str();
        }
    }

    if (dg.output_style == OUTPUT_IFDEF)
        dg.no_diff_means_no_output
            = !*dg.group_format[UNCHANGED]
              || (strcmp(dg.group_format[UNCHANGED], "%=") == 0 && !*dg.line_format[UNCHANGED]);
    else if (dg.output_style == OUTPUT_SDIFF)
        dg.no_diff_means_no_output = dg.sdiff_skip_common_lines;
    else
        dg.no_diff_means_no_output = 1;

    dg.switch_string.clear();
    for (int i = 1; i < optind && i < argc; i++) {
        dg.switch_string += ' ';
        dg.switch_string += argv[i];
    }
}

// Ends whatever an abandoned call left running or open.
static void abandon_output(FILE *opened)
{
    if (dg.pr_pid > 0) {
        if (dg.outfile)
            fclose(dg.outfile);
        waitpid(dg.pr_pid, nullptr, 0);
        dg.pr_pid = 0;
        dg.outfile = dg.saved_outfile;
    }
    if (opened)
        fclose(opened);
}

int diff_run(int argc, char **argv, const char *out, const struct diff_callbacks *callbacks)
{
    dg_reset();
    dg.callbacks = callbacks;
    dg.diff_program_name = argc > 0 && argv[0] ? argv[0] : "diff";
    int optind_old = optind;
    int opterr_old = opterr;
    optind = 0;
    opterr = 0;
    FILE *opened = nullptr;
    int val;
    try {
        int width = 130;
        val = parse_options(argc, argv, &width);
        if (val < 0) {
            if (argc - optind != 2) {
                try_help(argc - optind < 2 ? "missing operand" : "extra operand");
                val = 2;
            } else {
                settle_options(argc, argv, width);
                if (dg.binary_I_O && !out)
                    diff_error("warning: did not set stdout to binary mode", nullptr, nullptr);
                val = -1;
                if (dg.callbacks && dg.callbacks->write_output) {
                    if (out) {
                        diff_error("write callback with output file", nullptr, nullptr);
                        val = 2;
                    }
                } else if (!out) {
                    dg.outfile = stdout;
                } else {
                    opened = fopen(out, dg.binary_I_O ? "wb" : "w");
                    if (!opened) {
                        perror_with_name("could not open output file");
                        val = 2;
                    }
                    dg.outfile = opened;
                }
                if (val < 0) {
                    val = compare_files(nullptr, argv[optind], nullptr, argv[optind + 1], 0);
                    print_message_queue();
                    if (!(dg.callbacks && dg.callbacks->write_output)
                        && (ferror(dg.outfile) || fflush(dg.outfile) != 0))
                        fatal("write error");
                    if (opened) {
                        FILE *f = opened;
                        opened = nullptr;
                        if (fclose(f) != 0)
                            perror_with_name("close error on output file");
                    }
                }
            }
        }
    } catch (const diff_abort &a) {
        abandon_output(opened);
        val = a.status;
    } catch (const std::bad_alloc &) {
        abandon_output(opened);
        diff_error("%s", "memory exhausted", nullptr);
        val = 2;
    }
    optind = optind_old;
    opterr = opterr_old;
    dg_reset();
    return val;
}

// --- One pair of names ------------------------------------------------------

static std::string dir_file_pathname(const char *dir, const char *file)
{
    std::string s = dir;
    if (s.empty() || s.back() != '/')
        s += '/';
    s += file;
    return s;
}

// Closes the descriptors compare_files opened, on every path out; standard
// input belongs to the caller.
struct desc_guard {
    struct file_data *inf;
    bool opened[2] = {false, false};
    int close_all()
    {
        int failed = 0;
        for (int i = 0; i < 2; i++) {
            if (opened[i] && close(inf[i].desc) != 0) {
                perror_with_name(inf[i].name);
                failed = 1;
            }
            opened[i] = false;
        }
        return failed;
    }
    ~desc_guard()
    {
        for (int i = 0; i < 2; i++)
            if (opened[i])
                close(inf[i].desc);
    }
};

static int stat_files(struct file_data inf[2])
{
    int failed = 0;
    for (int i = 0; i <= 1; i++) {
        if (inf[i].desc == -1)
            continue;
        int stat_result;
        if (i && strcmp(inf[i].name, inf[0].name) == 0) {
            inf[i].stat = inf[0].stat;
            stat_result = 0;
        } else if (strcmp(inf[i].name, "-") == 0) {
            inf[i].desc = STDIN_FILENO;
            stat_result = fstat(STDIN_FILENO, &inf[i].stat);
            if (stat_result == 0 && S_ISREG(inf[i].stat.st_mode)) {
                off_t pos = lseek(STDIN_FILENO, 0, SEEK_CUR);
                if (pos == -1) {
                    stat_result = -1;
                } else {
                    inf[i].stat.st_size = pos <= inf[i].stat.st_size ? inf[i].stat.st_size - pos : 0;
                    inf[i].stat.st_mtime = time(nullptr);
                }
            }
        } else {
            stat_result = stat(inf[i].name, &inf[i].stat);
        }
        if (stat_result != 0) {
            perror_with_name(inf[i].name);
            failed = 1;
            continue;
        }
        inf[i].dir_p = S_ISDIR(inf[i].stat.st_mode) && inf[i].desc != 0;
        if (inf[1 - i].desc == -1) {
            inf[1 - i].dir_p = inf[i].dir_p;
            inf[1 - i].stat.st_mode = inf[i].stat.st_mode;
        }
    }
    return failed;
}
// Whether two regular files of one size hold the same bytes. Read side by
// side in blocks that stay in the cache: one pass over each file costs less
// than mapping them, and a pair that is equal needs nothing else.
static bool same_contents(const struct file_data inf[2])
{
    if (!S_ISREG(inf[0].stat.st_mode) || !S_ISREG(inf[1].stat.st_mode)
        || inf[0].stat.st_size != inf[1].stat.st_size || inf[0].desc < 0 || inf[1].desc < 0)
        return false;
    const size_t block = 64 * 1024;
    static char *buf;
    if (!buf && !(buf = (char *) malloc(2 * block)))
        return false;
    off_t size = inf[0].stat.st_size;
    for (off_t off = 0; off < size;) {
        size_t want = (size_t) std::min<off_t>((off_t) block, size - off);
        ssize_t a = pread(inf[0].desc, buf, want, off);
        ssize_t b = pread(inf[1].desc, buf + block, want, off);
        if (a <= 0 || a != b || memcmp(buf, buf + block, (size_t) a) != 0)
            return false;
        off += a;
    }
    // A file that grew meanwhile has more to say.
    char extra;
    return pread(inf[0].desc, &extra, 1, size) == 0 && pread(inf[1].desc, &extra, 1, size) == 0;
}


int compare_files(const char *dir0, const char *name0, const char *dir1, const char *name1,
                  int depth)
{
    if (!((name0 && name1) || (dg.unidirectional_new_file_flag && name1)
          || dg.entire_new_file_flag)) {
        const char *name = name0 ? name0 : name1;
        const char *dir = name0 ? dir0 : dir1;
        message("Only in %s: %s\n", dir, name);
        return 1;
    }

    struct file_data inf[2];
    memset(inf, 0, sizeof inf);
    inf[0].desc = name0 ? -2 : -1;
    inf[1].desc = name1 ? -2 : -1;
    if (!name0)
        name0 = name1;
    if (!name1)
        name1 = name0;
    std::string full0 = dir0 ? dir_file_pathname(dir0, name0) : name0;
    std::string full1 = dir1 ? dir_file_pathname(dir1, name1) : name1;
    inf[0].name = full0.c_str();
    inf[1].name = full1.c_str();

    desc_guard guard{inf};
    int failed = stat_files(inf);

    std::string looked_up;
    if (!failed && depth == 0 && inf[0].dir_p != inf[1].dir_p) {
        // A directory and a file: use the file's base name in the directory.
        int fnm_arg = inf[0].dir_p;
        int dir_arg = 1 - fnm_arg;
        const char *fnm = inf[fnm_arg].name;
        if (strcmp(fnm, "-") == 0)
            fatal("can't compare - to a directory");
        const char *slash = strrchr(fnm, '/');
        looked_up = dir_file_pathname(inf[dir_arg].name, slash ? slash + 1 : fnm);
        inf[dir_arg].name = looked_up.c_str();
        if (stat(looked_up.c_str(), &inf[dir_arg].stat) != 0) {
            perror_with_name(looked_up.c_str());
            failed = 1;
        } else {
            inf[dir_arg].dir_p = S_ISDIR(inf[dir_arg].stat.st_mode);
        }
    }

    int val;
    bool same_files = false;
    if (failed) {
        val = 2;
    } else if ((same_files = inf[0].desc != -1 && inf[1].desc != -1
                             && inf[0].stat.st_ino == inf[1].stat.st_ino
                             && inf[0].stat.st_dev == inf[1].stat.st_dev)
               && dg.no_diff_means_no_output) {
        val = 0;
    } else if (inf[0].dir_p && inf[1].dir_p) {
        if (dg.output_style == OUTPUT_IFDEF)
            fatal("-D option not supported with directories");
        if (depth > 0 && !dg.recursive) {
            message("Common subdirectories: %s and %s\n", inf[0].name, inf[1].name);
            val = 0;
        } else {
            val = diff_dirs(inf, depth);
        }
    } else if (inf[0].dir_p || inf[1].dir_p
               || (depth > 0
                   && (!S_ISREG(inf[0].stat.st_mode) || !S_ISREG(inf[1].stat.st_mode)))) {
        if (inf[0].desc == -1 || inf[1].desc == -1) {
            if ((inf[0].dir_p || inf[1].dir_p) && dg.recursive
                && (dg.entire_new_file_flag
                    || (dg.unidirectional_new_file_flag && inf[0].desc == -1))) {
                val = diff_dirs(inf, depth);
            } else {
                const char *dir = inf[0].desc == -1 ? dir1 : dir0;
                message("Only in %s: %s\n", dir, name0);
                val = 1;
            }
        } else {
            message5("File %s is a %s while file %s is a %s\n", inf[0].name,
                     filetype(&inf[0].stat), inf[1].name, filetype(&inf[1].stat));
            val = 1;
        }
    } else if (dg.no_details_flag && !dg.ignore_some_changes
               && inf[0].stat.st_size != inf[1].stat.st_size
               && (inf[0].desc == -1 || S_ISREG(inf[0].stat.st_mode))
               && (inf[1].desc == -1 || S_ISREG(inf[1].stat.st_mode))) {
        message("Files %s and %s differ\n", inf[0].name, inf[1].name);
        val = 1;
    } else {
        if (inf[0].desc == -2) {
            if ((inf[0].desc = open(inf[0].name, O_RDONLY)) < 0) {
                perror_with_name(inf[0].name);
                failed = 1;
            } else {
                guard.opened[0] = true;
            }
        }
        if (inf[1].desc == -2) {
            if (same_files && inf[0].desc >= 0) {
                inf[1].desc = inf[0].desc;
            } else if ((inf[1].desc = open(inf[1].name, O_RDONLY)) < 0) {
                perror_with_name(inf[1].name);
                failed = 1;
            } else {
                guard.opened[1] = true;
            }
        }
        if (failed)
            val = 2;
        else if (dg.no_diff_means_no_output && same_contents(inf))
            val = 0;
        else
            val = diff_2_files(inf, depth);
        if (guard.close_all())
            val = 2;
    }

    if (val == 0 && !inf[0].dir_p) {
        if (dg.print_file_same_flag)
            message("Files %s and %s are identical\n", inf[0].name, inf[1].name);
    } else {
        flush_output();
    }
    return val;
}
