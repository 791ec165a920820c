// The diff engine's shared internal state and declarations.
//
// Design notes:
//  1. All per-call state lives in one static record, `dg`, reset at the entry
//     of every diff_run (dg_reset). Nothing carries over between calls.
//  2. Fatal conditions throw diff_abort; the entry points catch it and return
//     2 after restoring optind, so the engine never ends the process and RAII
//     releases what the abandoned call held.
//  3. Lines are never copied: a file is read whole into one buffer and lines
//     are known by their start pointers (linbuf) and by equivalence-class
//     numbers (equivs), which is all the comparison looks at.
#ifndef TRK_DIFF_DIFF_H
#define TRK_DIFF_DIFF_H

#include "diffrun.h"

#include <regex.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#define TAB_WIDTH 8

enum output_style {
    OUTPUT_NORMAL = 0,
    OUTPUT_CONTEXT = 1,
    OUTPUT_UNIFIED = 2,
    OUTPUT_ED = 3,
    OUTPUT_FORWARD_ED = 4,
    OUTPUT_RCS = 5,
    OUTPUT_IFDEF = 6,
    OUTPUT_SDIFF = 7,
};

// The ed styles cannot express an incomplete last line.
#define ROBUST_OUTPUT_STYLE(s) ((s) != OUTPUT_ED && (s) != OUTPUT_FORWARD_ED)

enum line_class { OLD = 0, NEW = 1, UNCHANGED = 2, CHANGED = 3 };

typedef uint64_t word;                  // unit of the identical-prefix scan

struct file_data {
    int desc;                           // -1 absent (empty), -2 unopened, 0 stdin
    const char *name;                   // as given, or built inside a directory
    struct stat stat;
    int dir_p;
    char *buffer;                       // whole contents + added newline + word
    size_t bufsize;
    size_t maplen;                      // non-zero: buffer is a mapping of this length
    size_t buffered_chars;
    const char **linbuf;                // valid from linbuf_base to valid_lines
    int linbuf_base;                    // 0 or -(saved prefix lines)
    int buffered_lines;                 // compared lines
    int valid_lines;                    // compared + recorded suffix lines
    int alloc_lines;                    // entries from linbuf[0]
    const char *prefix_end;
    int prefix_lines;
    const char *suffix_begin;
    int *equivs;                        // class of each compared line
    int *undiscarded;
    int *realindexes;
    int nondiscarded_lines;
    char *changed_flag;                 // zero byte before index 0 and after end
    int missing_newline;
    int equiv_max;
};

struct change {
    struct change *link;
    int inserted;                       // lines of file 1
    int deleted;                        // lines of file 0
    int line0;
    int line1;
    char ignore;
};

struct regexp_list {
    struct re_pattern_buffer buf;
    struct regexp_list *next;
};

struct msg {
    const char *format;
    std::string arg[4];
};

struct diff_abort {                     // thrown by fatal paths
    int status;
};

// Option and working state of one diff_run call.
struct diff_state {
    // Output channel.
    const struct diff_callbacks *callbacks;
    FILE *outfile;
    const char *diff_program_name;

    // Options.
    enum output_style output_style;
    int context;
    const char *file_label[2];
    int always_text_flag;
    int horizon_lines;
    int ignore_space_change_flag;
    int ignore_all_space_flag;
    int ignore_blank_lines_flag;
    int ignore_case_flag;
    int ignore_some_line_changes;
    int ignore_some_changes;
    struct regexp_list *ignore_regexp_list;
    struct regexp_list *function_regexp_list;
    int no_details_flag;
    int print_file_same_flag;
    int tab_align_flag;
    int tab_expand_flag;
    const char *dir_start_file;
    int entire_new_file_flag;
    int unidirectional_new_file_flag;
    int paginate_flag;
    const char *group_format[4];
    const char *line_format[3];
    int sdiff_help_sdiff;
    int sdiff_left_only;
    int sdiff_skip_common_lines;
    int sdiff_half_width;
    int sdiff_column2_offset;
    std::string switch_string;
    int heuristic;
    int no_discards;
    int recursive;
    int binary_I_O;
    int no_diff_means_no_output;
    std::vector<std::string> exclusions;
    std::string ifdef_formats;          // storage of the -D group formats
    std::string changed_group_default;  // storage of the default changed format

    struct file_data files[2];          // the pair being printed

    // Messages queued while paginating.
    std::vector<msg> msg_queue;

    // Output state.
    int output_in_progress;
    const char *current_name0;
    const char *current_name1;
    int current_depth;
    pid_t pr_pid;
    FILE *saved_outfile;                // the stream the pager replaced
    int find_function_last_search;
    int find_function_last_match;
    int next0, next1;                   // side by side
    int next_line;                      // ifdef

    // Comparison.
    const int *xvec, *yvec;
    int *fdiag, *bdiag;
    int too_expensive;
};

extern struct diff_state dg;

// Resets dg for a new call, releasing anything a previous call left.
void dg_reset(void);
void dg_release(void);

// io.cc: reading and hashing. Returns 1 if the pair is to be compared as
// binary, else 0 with lines, classes and identical ends prepared.
int read_files(struct file_data filevec[2], int pretend_binary);

// analyze.cc
int diff_2_files(struct file_data filevec[2], int depth);
void analyze_hunk(struct change *hunk, int *first0, int *last0, int *first1, int *last1,
                  int *deletes, int *inserts);

// diff.cc
int compare_files(const char *dir0, const char *name0, const char *dir1, const char *name1,
                  int depth);

// dir.cc: merges two sorted directory listings, calling compare_files.
int diff_dirs(struct file_data filevec[2], int depth);

// util.cc: output channel, messages, diagnostics and line helpers.
void write_output(const char *text, size_t length);
void printf_output(const char *format, ...);
void flush_output(void);
void message(const char *format, const char *arg1, const char *arg2);
void message5(const char *format, const char *arg1, const char *arg2, const char *arg3,
              const char *arg4);
void print_message_queue(void);
void diff_error(const char *format, const char *arg1, const char *arg2);
void perror_with_name(const char *name);
[[noreturn]] void pfatal_with_name(const char *name);
[[noreturn]] void fatal(const char *message);
int line_cmp(const char *s1, const char *s2);
void setup_output(const char *name0, const char *name1, int depth);
void begin_output(void);
void finish_output(void);
void print_script(struct change *script, struct change *(*hunkfun)(struct change *),
                  void (*printfun)(struct change *));
struct change *find_change(struct change *start);
struct change *find_reverse_change(struct change *start);
void print_1_line(const char *line_flag, const char *const *line);
void output_1_line(const char *text, const char *limit, const char *flag_format,
                   const char *line_flag);
int translate_line_number(const struct file_data *file, int lnum);
void translate_range(const struct file_data *file, int a, int b, int *aptr, int *bptr);
int change_letter(int inserts, int deletes);
void print_number_range(int sepchar, const struct file_data *file, int a, int b);
int regexp_matches(const struct regexp_list *list, const char *line, size_t len);
const char *filetype(const struct stat *st);

// Output formats.
void print_normal_script(struct change *script);
void print_context_header(struct file_data inf[2], int unidiff_flag);
void print_context_script(struct change *script, int unidiff_flag);
void print_ed_script(struct change *script);
void pr_forward_ed_script(struct change *script);
void print_rcs_script(struct change *script);
void print_ifdef_script(struct change *script);
void print_sdiff_script(struct change *script);

#endif
